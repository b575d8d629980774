// Simultaneous Authentication of Equals on elliptic-curve group 19 (NIST
// P-256), the dragonfly exchange as a station or access point runs it:
// the password element by hunting and pecking, commit (scalar, element),
// the shared secret, KCK and PMK, the PMKID, and confirm (OpenSSL's EC
// operations underneath).  One SaeSession is one side of one exchange; the
// same object serves the station (the host) and the access point.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/crypto/Wep.h"

namespace sim::crypto {

constexpr uint16_t kSaeGroup19 = 19;
constexpr size_t kSaeScalarBytes = 32;
constexpr size_t kSaeElementBytes = 64;   // x | y, big endian
constexpr size_t kSaeConfirmBytes = 32;

class SaeSession {
public:
    // `own` and `peer` the two MAC addresses; `random` supplies the private
    // values (32 bytes a call) so that tests can fix them.
    SaeSession(const std::string& password, const uint8_t own[6], const uint8_t peer[6],
               std::function<Bytes(size_t)> random);
    ~SaeSession();
    SaeSession(const SaeSession&) = delete;
    SaeSession& operator=(const SaeSession&) = delete;

    // Our commit: scalar (32) and element (64).  Made once; the same values
    // are sent again with a token.
    const Bytes& Scalar() const { return scalar_; }
    const Bytes& Element() const { return element_; }

    // The peer's commit: nothing (and the session unchanged) when the scalar
    // is out of range, the element is not a point of the curve, or the
    // commit reflects ours.  On success the keys are derived.
    bool ProcessPeerCommit(const Bytes& scalar, const Bytes& element, std::string* why = nullptr);

    // After ProcessPeerCommit: our confirm with `sendConfirm`, and the check
    // of the peer's.
    Bytes Confirm(uint16_t sendConfirm) const;
    bool VerifyPeerConfirm(uint16_t peerSendConfirm, const Bytes& confirm) const;

    const Bytes& Pmk() const { return pmk_; }     // 32
    const Bytes& Pmkid() const { return pmkid_; } // 16
    const Bytes& Kck() const { return kck_; }     // 32

private:
    struct Ec;
    std::unique_ptr<Ec> ec_;
    Bytes scalar_, element_, peerScalar_, peerElement_;
    Bytes pmk_, pmkid_, kck_;
};

// The anti-clogging token an access point hands out: HMAC-SHA256 of the
// station's address under the access point's secret.
Bytes SaeAntiCloggingToken(const Bytes& secret, const uint8_t station[6]);

}  // namespace sim::crypto
