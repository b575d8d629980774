// An access point that authenticates with SAE (algorithm 3, group 19) on
// its passphrase: it answers a station's commit with its own, demands an
// anti-clogging token first when told to, refuses other groups (status 77
// naming the group), checks the station's confirm and answers with its
// own, and then admits the station as authenticated; the 4-way handshake
// after the association runs with the PMK of that exchange.  Every other
// frame goes to the plain access point.  A commit or confirm shorter than
// its fields is refused with status 1 and counted.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "sim/air/AccessPoint.h"
#include "sim/crypto/Sae.h"

namespace sim::air {

namespace auth {
constexpr uint16_t kSae = 3;
}
namespace status {
constexpr uint16_t kAntiCloggingTokenRequired = 76;
constexpr uint16_t kUnsupportedGroup = 77;
}  // namespace status

struct SaeOptions {
    bool demandToken = false;   // every first commit is answered with a token request
};

struct SaeCounters {
    uint64_t commits = 0;          // commits heard
    uint64_t tokensSent = 0;
    uint64_t groupsRejected = 0;
    uint64_t malformed = 0;
    uint64_t confirmsFailed = 0;
    uint64_t authenticated = 0;
};

class SaeAccessPoint : public AccessPoint {
public:
    SaeAccessPoint(Medium& medium, ApConfig config, SaeOptions options = {});
    ~SaeAccessPoint() override;

    SaeCounters SaeStats() const;
    // The PMK of a station's last completed exchange (empty when none).
    Bytes StationPmk(const MacAddress& station) const;

protected:
    void OnManagementFrame(const ParsedMgmt& frame, const RxFrame& rx) override;
    Bytes PmkFor(const MacAddress& station) const override;

private:
    struct Peer {
        MacAddress address;
        std::unique_ptr<crypto::SaeSession> session;
        bool committed = false;   // the station's commit processed
        Bytes pmk;                // set once the confirms matched
    };
    void HandleSae(const ParsedMgmt& frame);
    void SendSae(const MacAddress& to, uint16_t transaction, uint16_t st, const Bytes& body);
    Peer* FindLocked(const MacAddress& station);

    SaeOptions options_;
    Bytes tokenSecret_;
    uint64_t random_;
    mutable std::mutex saeMu_;
    std::vector<Peer> peers_;
    SaeCounters stats_;
};

}  // namespace sim::air
