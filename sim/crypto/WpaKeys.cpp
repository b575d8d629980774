// The WPA2 key hierarchy (see WpaKeys.h).
#include "sim/crypto/WpaKeys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <memory>

namespace sim::crypto {

// Derives the WPA2 keys in a chain and then puts the parts to use. A passphrase and SSID give the
// PMK, which is expanded with both addresses and nonces into one block of key bytes and cut into
// KCK, KEK and TK. The KCK then keys the frame MICs, while the KEK protects key data through RC4
// or AES key wrap. No state outlives a call, so the caller carries each result to the next step.
Bytes PassphraseToPmk(const std::string& passphrase, const Bytes& ssid) {
    Bytes pmk(32);
    // 64 hexadecimal digits are the key itself.
    bool hex = passphrase.size() == 64;
    // A 64-character string with even one non-hexadecimal character is still hashed as a
    // passphrase below.
    for (char c : passphrase) hex = hex && std::isxdigit((unsigned char)c);
    if (hex) {
        for (size_t i = 0; i < 32; i++) pmk[i] = (uint8_t)std::stoul(passphrase.substr(2 * i, 2), nullptr, 16);
        return pmk;
    }
    // The SSID is the salt, so the same passphrase gives a different PMK on each network name.
    if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), (int)passphrase.size(), ssid.data(), (int)ssid.size(), 4096,
                               (int)pmk.size(), pmk.data()) != 1) {
        return {};
    }
    return pmk;
}

Bytes HmacSha1(const Bytes& key, const Bytes& data) {
    Bytes out(20);
    unsigned int len = 0;
    if (HMAC(EVP_sha1(), key.data(), (int)key.size(), data.data(), data.size(), out.data(), &len) == nullptr) {
        return {};
    }
    out.resize(len);
    return out;
}

Bytes PrfSha1(const Bytes& key, const std::string& label, const Bytes& data, size_t bits) {
    // Whole 20-byte blocks are produced and the surplus is cut: 384 bits need 48 bytes, so three
    // blocks make 60 and the last 12 are dropped.
    size_t need = (bits + 7) / 8;
    Bytes out;
    for (uint8_t i = 0; out.size() < need; ++i) {
        Bytes in(label.begin(), label.end());
        in.push_back(0);
        in.insert(in.end(), data.begin(), data.end());
        // The counter comes last and starts at 0, while KdfSha256 puts its counter first and
        // starts at 1.
        in.push_back(i);
        Bytes h = HmacSha1(key, in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(need);
    return out;
}

namespace {

// Min(AA, SPA) | Max(AA, SPA) | Min(ANonce, SNonce) | Max(ANonce, SNonce).
Bytes PtkContext(const uint8_t aa[6], const uint8_t spa[6], const Bytes& anonce, const Bytes& snonce) {
    Bytes a(aa, aa + 6), s(spa, spa + 6);
    // Vectors compare byte by byte from the front, so both ends build the same context whichever
    // of them is the authenticator. Concatenating by role instead would need both sides to agree
    // on who is who.
    Bytes data = std::min(a, s);
    Bytes hi = std::max(a, s);
    data.insert(data.end(), hi.begin(), hi.end());
    const Bytes& n1 = std::min(anonce, snonce);
    const Bytes& n2 = std::max(anonce, snonce);
    data.insert(data.end(), n1.begin(), n1.end());
    data.insert(data.end(), n2.begin(), n2.end());
    return data;
}

Ptk SplitPtk(const Bytes& k) {
    // Needs at least 32 bytes. The TK takes whatever follows them, so its length is set by how
    // much the caller asked the expansion for.
    Ptk p;
    p.kck.assign(k.begin(), k.begin() + 16);
    p.kek.assign(k.begin() + 16, k.begin() + 32);
    p.tk.assign(k.begin() + 32, k.end());
    return p;
}

}  // namespace

Ptk DerivePtk(const Bytes& pmk, const uint8_t aa[6], const uint8_t spa[6], const Bytes& anonce, const Bytes& snonce,
              size_t tkBytes) {
    return SplitPtk(PrfSha1(pmk, "Pairwise key expansion", PtkContext(aa, spa, anonce, snonce), (32 + tkBytes) * 8));
}

Bytes KdfSha256(const Bytes& key, const std::string& label, const Bytes& context, size_t bits) {
    const size_t need = (bits + 7) / 8;
    Bytes out;
    for (uint16_t i = 1; out.size() < need; ++i) {
        Bytes in;
        in.reserve(4 + label.size() + context.size());
        in.push_back((uint8_t)i);
        in.push_back((uint8_t)(i >> 8));
        in.insert(in.end(), label.begin(), label.end());
        in.insert(in.end(), context.begin(), context.end());
        // The requested length is hashed into each block, so asking for another length changes all
        // the output instead of only cutting it. For 384 bits (0x0180) the bytes are 80 01.
        in.push_back((uint8_t)bits);
        in.push_back((uint8_t)(bits >> 8));
        Bytes h(32);
        unsigned int len = 0;
        if (HMAC(EVP_sha256(), key.data(), (int)key.size(), in.data(), in.size(), h.data(), &len) == nullptr) return {};
        out.insert(out.end(), h.begin(), h.begin() + len);
    }
    out.resize(need);
    return out;
}

Ptk DerivePtkSha256(const Bytes& pmk, const uint8_t aa[6], const uint8_t spa[6], const Bytes& anonce,
                    const Bytes& snonce, size_t tkBytes) {
    Bytes k = KdfSha256(pmk, "Pairwise key expansion", PtkContext(aa, spa, anonce, snonce), (32 + tkBytes) * 8);
    // KdfSha256 returns an empty result when HMAC fails, and SplitPtk would then form iterators
    // past the end.
    if (k.size() < 32 + tkBytes) return {};
    return SplitPtk(k);
}

std::array<uint8_t, 16> EapolMicSha1(const Bytes& kck, const Bytes& frame) {
    Bytes h = HmacSha1(kck, frame);
    std::array<uint8_t, 16> mic{};
    if (h.size() >= 16) std::copy(h.begin(), h.begin() + 16, mic.begin());
    return mic;
}

std::array<uint8_t, 16> EapolMicMd5(const Bytes& kck, const Bytes& frame) {
    std::array<uint8_t, 16> mic{};
    unsigned int len = 0;
    uint8_t out[EVP_MAX_MD_SIZE];
    if (HMAC(EVP_md5(), kck.data(), (int)kck.size(), frame.data(), frame.size(), out, &len) != nullptr && len >= 16) {
        std::copy(out, out + 16, mic.begin());
    }
    return mic;
}

Bytes Rc4KeyData(const uint8_t iv[16], const Bytes& kek, const Bytes& data) {
    Bytes key(iv, iv + 16);
    key.insert(key.end(), kek.begin(), kek.end());
    Rc4 rc4(key);
    // Ciphering a dummy buffer moves the key stream on by 256 bytes, so the data must go through
    // this same rc4 object afterwards.
    uint8_t skip[256] = {};
    rc4.Apply(skip, sizeof skip);
    Bytes out = data;
    rc4.Apply(out);
    return out;
}

namespace {
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::optional<Bytes> Wrap(bool wrap, const Bytes& kek, const Bytes& in) {
    const EVP_CIPHER* cipher = kek.size() == 16 ? EVP_aes_128_wrap() : kek.size() == 32 ? EVP_aes_256_wrap() : nullptr;
    // Wrapping adds one 8-byte block, so the smallest plain input of 16 bytes corresponds to a
    // wrapped input of 24.
    if (cipher == nullptr || in.size() % 8 != 0 || in.size() < (wrap ? 16u : 24u)) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    // OpenSSL refuses wrap ciphers through the EVP interface unless this flag is set before the
    // init call.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes out(in.size() + 16);
    int len = 0, fin = 0;
    // A wrong KEK or altered input fails the integrity check of the unwrap, which surfaces here as
    // a failed call.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr, wrap ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), (int)in.size()) != 1 || len <= 0 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
        return std::nullopt;
    }
    out.resize((size_t)(len + fin));
    return out;
}
}  // namespace

// A successful wrap is at least 24 bytes long, so an empty result can only mean failure.
Bytes AesKeyWrap(const Bytes& kek, const Bytes& plain) { return Wrap(true, kek, plain).value_or(Bytes{}); }
std::optional<Bytes> AesKeyUnwrap(const Bytes& kek, const Bytes& wrapped) { return Wrap(false, kek, wrapped); }

}  // namespace sim::crypto
