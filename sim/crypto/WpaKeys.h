// The WPA2 key hierarchy: PBKDF2-SHA1 passphrase -> PMK, the PRF-SHA1 key
// expansion (PTK = KCK | KEK | TK; the SHA-256 KDF for the SHA-256 AKMs,
// SAE's among them), the EAPOL-Key MICs (HMAC-MD5 for key descriptor
// version 1, HMAC-SHA1 for version 2; SAE's AES-CMAC is in Bip.h) and the key data's
// protection: RC4 keyed with the key IV then the KEK, the first 256 bytes of
// key stream thrown away (version 1), or the RFC 3394 AES key wrap
// (version 2).  OpenSSL underneath, but for RC4 (sim/crypto/Wep).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/crypto/Wep.h"

namespace sim::crypto {

// PMK (32 bytes) of a passphrase (8..63 characters) and an SSID; 64
// hexadecimal digits are the PMK itself.
Bytes PassphraseToPmk(const std::string& passphrase, const Bytes& ssid);
// PRF-n: HMAC-SHA1(key, label | 0 | data | i) for i = 0.., `bits` long.
Bytes PrfSha1(const Bytes& key, const std::string& label, const Bytes& data, size_t bits);

struct Ptk {
    Bytes kck;   // 16
    Bytes kek;   // 16
    Bytes tk;    // 16 (CCMP) or 32 (TKIP: key, authenticator-to-supplicant MIC, supplicant-to-authenticator MIC)
};
// "Pairwise key expansion" over min/max of the addresses and nonces.
Ptk DerivePtk(const Bytes& pmk, const uint8_t aa[6], const uint8_t spa[6], const Bytes& anonce, const Bytes& snonce,
              size_t tkBytes);
// KDF-Hash-Length with SHA-256: HMAC-SHA256(key, i | label | context |
// bits) for i = 1.. (i and bits 16-bit little-endian), `bits` long.
Bytes KdfSha256(const Bytes& key, const std::string& label, const Bytes& context, size_t bits);
// The same expansion through KdfSha256 (the SHA-256 AKMs, SAE among them).
Ptk DerivePtkSha256(const Bytes& pmk, const uint8_t aa[6], const uint8_t spa[6], const Bytes& anonce,
                    const Bytes& snonce, size_t tkBytes);

// The first 16 bytes of HMAC-SHA1 (the EAPOL-Key MIC of key descriptor version 2).
std::array<uint8_t, 16> EapolMicSha1(const Bytes& kck, const Bytes& frame);
Bytes HmacSha1(const Bytes& key, const Bytes& data);
// HMAC-MD5 (16 bytes): the EAPOL-Key MIC of key descriptor version 1.
std::array<uint8_t, 16> EapolMicMd5(const Bytes& kck, const Bytes& frame);

// Key descriptor version 1's key data cipher: RC4 keyed with IV | KEK, the
// first 256 key-stream bytes discarded.  Its own inverse.
Bytes Rc4KeyData(const uint8_t iv[16], const Bytes& kek, const Bytes& data);

// RFC 3394 with the default IV; `plain` a multiple of 8 bytes, at least 16.
Bytes AesKeyWrap(const Bytes& kek, const Bytes& plain);
// Nothing when the integrity check fails or the input is malformed.
std::optional<Bytes> AesKeyUnwrap(const Bytes& kek, const Bytes& wrapped);

}  // namespace sim::crypto
