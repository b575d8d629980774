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

    // ---- protected management frames (a keyed station: CCMP with its TK) ----
    // A deauthentication in the clear that claims to come from us, the
    // station kept in the table (what a forger sends).
    void ForgeUnprotectedDeauth(const MacAddress& station, uint16_t reason);
    // A protected deauthentication.
    void DeauthenticateProtected(const MacAddress& station, uint16_t reason);
    // A broadcast deauthentication (subtype kDeauth) or disassociation
    // (kDisassoc) with `reason`, sent as `form` says: protected with BIP
    // under our IGTK and the next IPN; the same with one MIC bit flipped;
    // the body of the last BIP frame we sent once more (its IPN again);
    // or in the clear.  Returns at once; it is sent from the queue.
    enum class BipForm { Protected, BadMic, Replayed, Unprotected };
    void BroadcastGroupFrame(uint8_t subtype, uint16_t reason, BipForm form);
    // A protected SA Query request with transaction `id`.
    void SendSaQuery(const MacAddress& station, uint16_t id);
    // Transaction identifiers of the station's SA Query requests we
    // answered, and of its responses to ours, in order.
    std::vector<uint16_t> SaQueriesAnswered() const;
    std::vector<uint16_t> SaQueryResponses() const;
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
    // Sends `body` as a protected frame of `subtype` to a keyed station.
    bool SendProtected(const MacAddress& to, uint8_t subtype, const Bytes& body);
    void HandleProtected(const ParsedMgmt& frame);
    void SendGroupFrame(uint8_t subtype, uint16_t reason, BipForm form);
    uint64_t mgmtPn_ = 1ull << 32;
    MgmtFrame lastBip_;           // the queue's own   // apart from the data side's packet numbers
    std::vector<uint16_t> answered_, responses_;

    SaeOptions options_;
    Bytes tokenSecret_;
    uint64_t random_;
    mutable std::mutex saeMu_;
    std::vector<Peer> peers_;
    SaeCounters stats_;
};

}  // namespace sim::air
