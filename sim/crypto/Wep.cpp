// WEP (see Wep.h).
#include "sim/crypto/Wep.h"

#include <utility>

namespace sim::crypto {

// Encrypts and checks frame bodies with RC4 under a per-frame seed, the 3 IV bytes followed by the
// key. Encryption appends a CRC-32 of the plain data before ciphering; decryption undoes the
// cipher and recomputes that CRC to accept or reject the body. An Rc4 object keeps its stream
// position between Apply calls, so each body gets a newly keyed one.
Rc4::Rc4(const uint8_t* key, size_t length) {
    for (int k = 0; k < 256; ++k) s_[k] = (uint8_t)k;
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
        j = (uint8_t)(j + s_[k] + (length ? key[k % length] : 0));
        std::swap(s_[k], s_[j]);
    }
}

void Rc4::Apply(uint8_t* data, size_t length) {
    for (size_t n = 0; n < length; ++n) {
        i_ = (uint8_t)(i_ + 1);
        j_ = (uint8_t)(j_ + s_[i_]);
        std::swap(s_[i_], s_[j_]);
        data[n] ^= s_[(uint8_t)(s_[i_] + s_[j_])];
    }
}

uint32_t Crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t n = 0; n < length; ++n) {
        crc ^= data[n];
        // The mask 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, which
        // applies the polynomial without a branch.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static Bytes SeedOf(const uint8_t* iv, const Bytes& key) {
    Bytes seed;
    seed.reserve(3 + key.size());
    seed.insert(seed.end(), iv, iv + 3);
    seed.insert(seed.end(), key.begin(), key.end());
    return seed;
}

Bytes WepEncrypt(const Bytes& key, const uint8_t* iv, uint8_t keyId, const Bytes& plain) {
    Bytes data = plain;
    uint32_t icv = Crc32(plain.data(), plain.size());
    for (int k = 0; k < 4; ++k) data.push_back((uint8_t)(icv >> (8 * k)));
    Rc4(SeedOf(iv, key)).Apply(data);
    Bytes body;
    body.reserve(4 + data.size());
    body.insert(body.end(), iv, iv + 3);
    body.push_back((uint8_t)((keyId & 3) << 6));
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

std::optional<Bytes> WepDecrypt(const Bytes& key, const Bytes& body) {
    // The header and the ICV take 4 bytes each, so an empty plain text gives exactly 8, and n
    // below cannot wrap under zero.
    if (body.size() < 8) return std::nullopt;
    Bytes data(body.begin() + 4, body.end());
    Rc4(SeedOf(body.data(), key)).Apply(data);
    size_t n = data.size() - 4;
    uint32_t icv = Crc32(data.data(), n);
    for (int k = 0; k < 4; ++k) {
        if (data[n + k] != (uint8_t)(icv >> (8 * k))) return std::nullopt;
    }
    data.resize(n);
    return data;
}

}  // namespace sim::crypto
