// CCMP (AES-CCM, 8-byte MIC, 2-byte length field) over an 802.11 MPDU
// through OpenSSL: the nonce {priority, A2, PN5..PN0}, the AAD from the
// masked header, and the body {PN0, PN1, 0, key id | ExtIV, PN2..PN5,
// encrypted data, MIC}.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/crypto/Wep.h"

namespace sim::crypto {

// `header` is the MAC header as sent (protected bit set or not; it is masked
// into the AAD), `pn` the 48-bit packet number.
Bytes CcmpEncrypt(const uint8_t tk[16], const Bytes& header, uint64_t pn, uint8_t keyId, const Bytes& plain);

struct CcmpResult {
    uint64_t pn = 0;
    Bytes plain;
};
// Nothing for a short body, a missing ExtIV bit or a MIC that does not verify.
std::optional<CcmpResult> CcmpDecrypt(const uint8_t tk[16], const Bytes& header, const Bytes& body);
// The packet number of a CCMP body (0 when it is too short).
uint64_t CcmpBodyPn(const Bytes& body);

}  // namespace sim::crypto
