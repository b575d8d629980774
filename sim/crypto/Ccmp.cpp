// CCMP (see Ccmp.h).
#include "sim/crypto/Ccmp.h"

#include <openssl/evp.h>

#include <memory>

namespace sim::crypto {
namespace {

// Encrypts and decrypts CCMP bodies through one shared routine. CcmpEncrypt and CcmpDecrypt both
// call Ccm, which builds the nonce and the AAD from the header and packet number, so a body opens
// only with a header whose covered bits match those used to seal it. The packet number travels
// unencrypted in the first 8 bytes of the body, and CcmpDecrypt reads it back before it can form
// the nonce. Packet numbers are not compared with earlier ones here; the caller gets the number in
// the result.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool IsQos(const Bytes& h) { return h.size() >= 26 && (h[0] & 0x0C) == 0x08 && (h[0] & 0x80) != 0; }
bool HasA4(const Bytes& h) { return h.size() >= 2 && (h[1] & 0x03) == 0x03; }

// Bits that may change when a frame is sent again are cleared, and the duration field (bytes 2 and
// 3) is left out, so the MIC still matches on a retry. The result is 22 bytes for a plain header,
// 24 with QoS control, 28 with a fourth address and 30 with both.
Bytes Aad(const Bytes& h) {
    Bytes a;
    uint8_t fc0 = h[0], fc1 = h[1];
    if ((fc0 & 0x0C) == 0x08) fc0 &= 0x8F;   // data: subtype bits 4-6 masked
    fc1 &= 0xC7;                             // retry, power management, more data masked
    fc1 |= 0x40;                             // protected
    a.push_back(fc0);
    a.push_back(fc1);
    a.insert(a.end(), h.begin() + 4, h.begin() + 22);   // A1, A2, A3
    a.push_back((uint8_t)(h[22] & 0x0F));               // fragment number only
    a.push_back(0);
    size_t at = 24;
    if (HasA4(h)) {
        a.insert(a.end(), h.begin() + 24, h.begin() + 30);
        at = 30;
    }
    if (IsQos(h) && h.size() >= at + 2) {
        a.push_back((uint8_t)(h[at] & 0x0F));
        a.push_back(0);
    }
    return a;
}

// The packet number goes in high byte first, unlike in the body. CCM must not see a nonce twice
// under one key, so the caller has to give each frame a fresh `pn`.
void Nonce(const Bytes& h, uint64_t pn, uint8_t out[13]) {
    size_t qosAt = HasA4(h) ? 30 : 24;
    out[0] = (IsQos(h) && h.size() >= qosAt + 1) ? (uint8_t)(h[qosAt] & 0x0F) : 0;
    if ((h[0] & 0x0C) == 0x00) out[0] |= 0x10;   // a management frame (protected management frames)
    for (int i = 0; i < 6; ++i) out[1 + i] = h[10 + i];
    for (int i = 0; i < 6; ++i) out[7 + i] = (uint8_t)(pn >> (8 * (5 - i)));
}

bool Ccm(bool encrypt, const uint8_t tk[16], const Bytes& header, uint64_t pn, const uint8_t* in, size_t n,
         uint8_t* out, uint8_t tag[8]) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    uint8_t nonce[13];
    Nonce(header, pn, nonce);
    Bytes aad = Aad(header);
    int len = 0;
    // CCM needs this order: nonce and tag lengths before the key, then the total payload length
    // (the call with null buffers), then the AAD.
    bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 8, encrypt ? nullptr : tag) == 1 &&
              EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, tk, nonce, -1) == 1 &&
              EVP_CipherUpdate(ctx.get(), nullptr, &len, nullptr, (int)n) == 1 &&
              EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), (int)aad.size()) == 1;
    if (!ok) return false;
    // An empty payload still runs the update so that the tag is computed.
    uint8_t dummy = 0;
    if (EVP_CipherUpdate(ctx.get(), n ? out : &dummy, &len, n ? in : &dummy, (int)n) != 1) return false;
    if (encrypt) {
        if (EVP_CipherFinal_ex(ctx.get(), out + len, &len) != 1) return false;
        return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 8, tag) == 1;
    }
    // When decrypting, OpenSSL's CCM checks the tag inside the payload update above, so there is
    // no final call and reaching this line means the MIC matched.
    return true;
}

}  // namespace

Bytes CcmpEncrypt(const uint8_t tk[16], const Bytes& header, uint64_t pn, uint8_t keyId, const Bytes& plain) {
    // For pn 0x010203040506 and key id 1 these bytes are 06 05 00 60 04 03 02 01.
    Bytes body = {(uint8_t)pn, (uint8_t)(pn >> 8), 0, (uint8_t)(((keyId & 3) << 6) | 0x20),
                  (uint8_t)(pn >> 16), (uint8_t)(pn >> 24), (uint8_t)(pn >> 32), (uint8_t)(pn >> 40)};
    if (header.size() < 24) return {};
    Bytes enc(plain.size() + 16);
    uint8_t tag[8];
    if (!Ccm(true, tk, header, pn, plain.data(), plain.size(), enc.data(), tag)) return {};
    body.insert(body.end(), enc.begin(), enc.begin() + plain.size());
    body.insert(body.end(), tag, tag + 8);
    return body;
}

uint64_t CcmpBodyPn(const Bytes& b) {
    if (b.size() < 8) return 0;
    return (uint64_t)b[0] | (uint64_t)b[1] << 8 | (uint64_t)b[4] << 16 | (uint64_t)b[5] << 24 | (uint64_t)b[6] << 32 |
           (uint64_t)b[7] << 40;
}

std::optional<CcmpResult> CcmpDecrypt(const uint8_t tk[16], const Bytes& header, const Bytes& body) {
    if (header.size() < 24 || body.size() < 16 || (body[3] & 0x20) == 0) return std::nullopt;
    CcmpResult r;
    r.pn = CcmpBodyPn(body);
    // 16 is the 8-byte CCMP header plus the 8-byte MIC; a 16-byte body therefore holds an empty
    // payload.
    size_t n = body.size() - 16;
    uint8_t tag[8];
    std::copy(body.end() - 8, body.end(), tag);
    r.plain.resize(n + 16);
    if (!Ccm(false, tk, header, r.pn, body.data() + 8, n, r.plain.data(), tag)) return std::nullopt;
    r.plain.resize(n);
    return r;
}

}  // namespace sim::crypto
