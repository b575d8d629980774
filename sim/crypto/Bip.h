// AES-128-CMAC (RFC 4493) and BIP-CMAC-128, the integrity protection of
// group-addressed robust management frames: the body carries, as its last
// element, the management MIC element {76, 16, key id (2), IPN (6), MIC (8)}
// (key id and IPN little-endian); the MIC is the first 8 bytes of
// AES-128-CMAC(IGTK, AAD | body with the MIC field zero), the AAD the frame
// control with Retry, Power Management and More Data cleared, then
// addresses 1, 2 and 3.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/crypto/Wep.h"

namespace sim::crypto {

constexpr uint8_t kMmieId = 76;
constexpr size_t kMmieBytes = 18;   // the whole element

std::array<uint8_t, 16> AesCmac(const uint8_t key[16], const Bytes& data);

// The 20-byte AAD of a management frame's 24-byte header.
Bytes BipAad(const Bytes& header);
// `body` with the element appended, its MIC computed.
Bytes BipProtect(const uint8_t igtk[16], uint16_t keyId, uint64_t ipn, const Bytes& header, const Bytes& body);

struct Mmie {
    uint16_t keyId = 0;
    uint64_t ipn = 0;
    std::array<uint8_t, 8> mic{};
};
// The element at the end of `body` (nothing: the body does not end in one).
std::optional<Mmie> FindMmie(const Bytes& body);
// True when the element's MIC verifies under `igtk`.
bool BipVerify(const uint8_t igtk[16], const Bytes& header, const Bytes& body);

}  // namespace sim::crypto
