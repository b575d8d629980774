// WEP as the air carries it: RC4 (our own; OpenSSL 3 keeps RC4 in its legacy
// provider), the CRC-32 integrity check value and the WEP MPDU body
// {IV (3), key id << 6, RC4(IV | key)(data | ICV)}.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim::crypto {

using Bytes = std::vector<uint8_t>;

class Rc4 {
public:
    Rc4(const uint8_t* key, size_t length);
    explicit Rc4(const Bytes& key) : Rc4(key.data(), key.size()) {}
    // XORs the next key-stream bytes into `data`.
    void Apply(uint8_t* data, size_t length);
    void Apply(Bytes& data) { Apply(data.data(), data.size()); }

private:
    uint8_t s_[256];
    uint8_t i_ = 0, j_ = 0;
};

// The IEEE 802.3 CRC-32 (reflected, as the ICV and the FCS use it).
uint32_t Crc32(const uint8_t* data, size_t length);

// The body of a protected frame: IV, key id, encrypted data and ICV.
Bytes WepEncrypt(const Bytes& key, const uint8_t* iv, uint8_t keyId, const Bytes& plain);
// The plain data, or nothing when the body is short or its ICV is wrong.
std::optional<Bytes> WepDecrypt(const Bytes& key, const Bytes& body);
// The key id of a WEP/TKIP/CCMP body (bits 6-7 of byte 3).
inline uint8_t BodyKeyId(const Bytes& body) { return body.size() > 3 ? (uint8_t)(body[3] >> 6) : 0; }

}  // namespace sim::crypto
