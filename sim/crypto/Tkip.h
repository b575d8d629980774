// TKIP as IEEE 802.11 defines it: the two key-mixing phases that turn the
// temporal key, the transmitter address and the 48-bit TSC into the per-frame
// RC4 key, the Michael MIC over {DA, SA, priority, 0, 0, 0, MSDU}, and the
// TKIP MPDU body {TSC1, WEP seed, TSC0, key id | ExtIV, TSC2..TSC5,
// RC4(data | MIC | ICV)} of an unfragmented MSDU.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/crypto/Wep.h"

namespace sim::crypto {

// Phase 1: TTAK (five 16-bit words) from TK (16 bytes), TA and IV32.
std::array<uint16_t, 5> TkipPhase1(const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32);
// Phase 2: the 16-byte RC4 key from TTAK, TK and IV16.
std::array<uint8_t, 16> TkipPhase2(const std::array<uint16_t, 5>& ttak, const uint8_t tk[16], uint16_t iv16);
// Michael over `data` with the 8-byte MIC key.
std::array<uint8_t, 8> Michael(const uint8_t key[8], const uint8_t* data, size_t length);
// The MSDU MIC: Michael over DA, SA, priority, three zero bytes and the data.
std::array<uint8_t, 8> TkipMsduMic(const uint8_t micKey[8], const uint8_t da[6], const uint8_t sa[6],
                                   uint8_t priority, const Bytes& data);

struct TkipFrameKeys {
    const uint8_t* tk;        // 16 bytes
    const uint8_t* micKey;    // 8 bytes: the sender's transmit MIC key
};

// The protected body of an MSDU sent by `ta` with TSC `tsc` (48 bits).
Bytes TkipEncrypt(const TkipFrameKeys& keys, const uint8_t ta[6], const uint8_t da[6], const uint8_t sa[6],
                  uint8_t priority, uint64_t tsc, uint8_t keyId, const Bytes& plain);

struct TkipResult {
    bool icvOk = false;
    bool micOk = false;
    uint64_t tsc = 0;
    Bytes plain;              // with the MIC removed (valid when both checks passed)
};
// Nothing for a body too short to hold the header, MIC and ICV or without ExtIV.
std::optional<TkipResult> TkipDecrypt(const TkipFrameKeys& keys, const uint8_t ta[6], const uint8_t da[6],
                                      const uint8_t sa[6], uint8_t priority, const Bytes& body);

}  // namespace sim::crypto
