// The host's part of SAE, as a WDI host does it: on the driver's
// SAE-parameters-needed indications it computes the commit and confirm
// (sim/crypto's dragonfly on group 19) and hands them to the driver through
// OID_WDI_SET_SAE_AUTH_PARAMS; the driver carries the frames.  A commit
// answered with an anti-clogging token is sent again with the token; a
// refused group, a bad commit or confirm and the driver's timeout end the
// exchange with a failure request.  The access point's confirm verified,
// the host sends its success status and the PMK is ready for the 4-way
// handshake.  The indications are decoded like any outside input.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/crypto/Sae.h"
#include "sim/host/SimHost.h"

namespace sim {

enum class HostSaeState { Waiting, Running, Done, Failed };

class HostSae {
public:
    HostSae(SimHost& host, std::string password, std::array<uint8_t, 6> self, uint32_t seed = 1);

    // Handles the SAE indications that arrived since the last call.
    void Poll();
    // Indications before record `index` are not the exchange's.
    void SkipTo(size_t index) { seen_ = index; }
    HostSaeState State() const { return state_; }
    const std::string& Why() const { return why_; }
    const std::vector<uint8_t>& Pmk() const { return pmk_; }
    const std::vector<uint8_t>& Pmkid() const { return pmkid_; }
    int TokensUsed() const { return tokens_; }

private:
    void Handle(const std::vector<uint8_t>& tlvs);
    void SendCommit(const std::vector<uint8_t>& token);
    void Fail(const std::string& why);
    NDIS_STATUS Send(uint32_t type, const std::vector<uint8_t>& extra);

    SimHost& host_;
    std::string password_;
    std::array<uint8_t, 6> self_;
    std::array<uint8_t, 6> peer_{};
    uint64_t seed_;
    std::unique_ptr<crypto::SaeSession> session_;
    size_t seen_ = 0;
    HostSaeState state_ = HostSaeState::Waiting;
    std::string why_;
    std::vector<uint8_t> pmk_, pmkid_;
    int tokens_ = 0;
};

}  // namespace sim
