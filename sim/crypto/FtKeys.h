// The fast BSS transition (802.11r) key hierarchy for the SHA-256 FT AKMs
// (FT-802.1X, FT-PSK) and the MIC of the FT element:
//   R0-Key-Data = KDF-384(XXKey, "FT-R0", SSID length | SSID | MDID |
//                 R0KH-ID length | R0KH-ID | S0KH-ID);
//   PMK-R0 its first 32 bytes, PMKR0Name = the first 16 bytes of
//   SHA-256("FT-R0N" | the next 16 bytes);
//   PMK-R1 = KDF-256(PMK-R0, "FT-R1", R1KH-ID | S1KH-ID),
//   PMKR1Name = SHA-256("FT-R1N" | PMKR0Name | R1KH-ID | S1KH-ID), 16 bytes;
//   PTK = KDF-384(PMK-R1, "FT-PTK", SNonce | ANonce | BSSID | STA address)
//   (KCK | KEK | TK for CCMP);
//   MIC = AES-128-CMAC(KCK, STA address | BSSID | transaction sequence (1
//   byte: 5 the reassociation request, 6 its response) | RSN element |
//   mobility domain element | FT element with its MIC field zero).
// XXKey is the PSK for FT-PSK, the second 32 bytes of the MSK for FT-802.1X.
//
// The FT element's body: MIC control (reserved, element count), MIC (16),
// ANonce (32), SNonce (32), then subelements (R1KH-ID 1, GTK 2, R0KH-ID 3).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/crypto/WpaKeys.h"

namespace sim::crypto {

constexpr size_t kFtFixedBytes = 82;           // the FT element's body before its subelements
constexpr size_t kFtMicOffset = 2;             // of the body
constexpr size_t kFtAnonceOffset = 18;
constexpr size_t kFtSnonceOffset = 50;
constexpr uint8_t kFtSubR1khId = 1;
constexpr uint8_t kFtSubGtk = 2;
constexpr uint8_t kFtSubR0khId = 3;
constexpr uint8_t kFtSeqReassocRequest = 5;
constexpr uint8_t kFtSeqReassocResponse = 6;

struct FtPmkR0 {
    Bytes pmkR0;       // 32
    Bytes pmkR0Name;   // 16
};
FtPmkR0 DeriveFtPmkR0(const Bytes& xxKey, const Bytes& ssid, uint16_t mdid, const Bytes& r0khId,
                      const uint8_t s0khId[6]);

struct FtPmkR1 {
    Bytes pmkR1;       // 32
    Bytes pmkR1Name;   // 16
};
FtPmkR1 DeriveFtPmkR1(const FtPmkR0& r0, const uint8_t r1khId[6], const uint8_t s1khId[6]);

// The CCMP PTK (16-byte KCK, KEK and TK).
Ptk DeriveFtPtk(const Bytes& pmkR1, const Bytes& snonce, const Bytes& anonce, const uint8_t bssid[6],
                const uint8_t sta[6]);
// PTKName = SHA-256(PMKR1Name | "FT-PTKN" | SNonce | ANonce | BSSID | STA address), 16 bytes.
Bytes FtPtkName(const Bytes& pmkR1Name, const Bytes& snonce, const Bytes& anonce, const uint8_t bssid[6],
                const uint8_t sta[6]);

// The MIC over the three whole elements (id and length first); `fte`'s
// MIC field is taken as zero whatever it holds.  Nothing when `fte` is no
// FT element of at least the fixed body.
std::optional<std::array<uint8_t, 16>> FtMic(const Bytes& kck, const uint8_t sta[6], const uint8_t bssid[6],
                                             uint8_t sequence, const Bytes& rsne, const Bytes& mde, const Bytes& fte);
// `fte` with its MIC computed (nothing as above).
std::optional<Bytes> FtWithMic(const Bytes& kck, const uint8_t sta[6], const uint8_t bssid[6], uint8_t sequence,
                               const Bytes& rsne, const Bytes& mde, const Bytes& fte);
// True when `fte`'s MIC is the one computed.
bool FtMicValid(const Bytes& kck, const uint8_t sta[6], const uint8_t bssid[6], uint8_t sequence, const Bytes& rsne,
                const Bytes& mde, const Bytes& fte);

}  // namespace sim::crypto
