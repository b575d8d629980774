// AES-CMAC and BIP (see Bip.h).
#include "sim/crypto/Bip.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>

namespace sim::crypto {

// Appends and checks the integrity element that ends a management frame's body. BipProtect writes
// the element and BipVerify finds it through FindMmie. Both take the MIC over the masked header
// followed by the body with its last 8 bytes zero, so sender and receiver hash identical input.
std::array<uint8_t, 16> AesCmac(const uint8_t key[16], const Bytes& data) {
    std::array<uint8_t, 16> out{};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
    size_t len = 0;
    if (ctx != nullptr && EVP_MAC_init(ctx, key, 16, params) == 1 && EVP_MAC_update(ctx, data.data(), data.size()) == 1) {
        (void)EVP_MAC_final(ctx, out.data(), &len, out.size());
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

Bytes BipAad(const Bytes& header) {
    if (header.size() < 24) return {};
    // A retransmission can change these bits, so they stay out of the MIC: a second byte of 0x79
    // becomes 0x41.
    Bytes aad = {header[0], (uint8_t)(header[1] & ~0x38u)};   // Retry, Power Management, More Data
    // Skips duration (bytes 2-3) and sequence control (22-23), leaving 20 bytes in all.
    aad.insert(aad.end(), header.begin() + 4, header.begin() + 22);
    return aad;
}

namespace {
std::array<uint8_t, 8> Mic(const uint8_t igtk[16], const Bytes& header, const Bytes& bodyMicZero) {
    Bytes in = BipAad(header);
    in.insert(in.end(), bodyMicZero.begin(), bodyMicZero.end());
    auto full = AesCmac(igtk, in);
    std::array<uint8_t, 8> mic{};
    // Keeps the first half of the 16-byte CMAC.
    std::copy(full.begin(), full.begin() + 8, mic.begin());
    return mic;
}
}  // namespace

Bytes BipProtect(const uint8_t igtk[16], uint16_t keyId, uint64_t ipn, const Bytes& header, const Bytes& body) {
    Bytes out = body;
    out.push_back(kMmieId);
    out.push_back(16);
    out.push_back((uint8_t)keyId);
    out.push_back((uint8_t)(keyId >> 8));
    // Low byte first: 0x010203 goes out as 03 02 01 00 00 00, and bits above 47 are dropped.
    for (int i = 0; i < 6; ++i) out.push_back((uint8_t)(ipn >> (8 * i)));
    // The MIC field must exist as zeros before Mic runs, then is overwritten in place.
    out.insert(out.end(), 8, 0);
    auto mic = Mic(igtk, header, out);
    std::copy(mic.begin(), mic.end(), out.end() - 8);
    return out;
}

std::optional<Mmie> FindMmie(const Bytes& body) {
    if (body.size() < kMmieBytes) return std::nullopt;
    // Looks only at the body's tail, so an element followed by anything else isn't found.
    const uint8_t* e = body.data() + body.size() - kMmieBytes;
    if (e[0] != kMmieId || e[1] != 16) return std::nullopt;
    Mmie m;
    m.keyId = (uint16_t)(e[2] | (e[3] << 8));
    for (int i = 0; i < 6; ++i) m.ipn |= (uint64_t)e[4 + i] << (8 * i);
    std::copy(e + 10, e + 18, m.mic.begin());
    return m;
}

bool BipVerify(const uint8_t igtk[16], const Bytes& header, const Bytes& body) {
    auto m = FindMmie(body);
    if (!m || header.size() < 24) return false;
    Bytes zeroed = body;
    // Works on a copy; the received MIC stays in m for the comparison.
    std::fill(zeroed.end() - 8, zeroed.end(), 0);
    auto mic = Mic(igtk, header, zeroed);
    return std::equal(mic.begin(), mic.end(), m->mic.begin());
}

}  // namespace sim::crypto
