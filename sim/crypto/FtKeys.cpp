// The fast BSS transition key hierarchy (see FtKeys.h).
#include "sim/crypto/FtKeys.h"

#include <openssl/sha.h>

#include "sim/crypto/Bip.h"

namespace sim::crypto {

namespace {

// The first 16 bytes of SHA-256 over `data`.
Bytes Sha256Truncated128(const Bytes& data) {
    uint8_t h[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), h);
    return Bytes(h, h + 16);
}

// The overloads add raw bytes without a length prefix; the text one stops before the terminating
// zero, so labels enter the hashes without it.
void Append(Bytes& to, const uint8_t* p, size_t n) { to.insert(to.end(), p, p + n); }
void Append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }
void Append(Bytes& to, const char* text) {
    for (const char* c = text; *c != 0; c++) to.push_back((uint8_t)*c);
}

}  // namespace

FtPmkR0 DeriveFtPmkR0(const Bytes& xxKey, const Bytes& ssid, uint16_t mdid, const Bytes& r0khId,
                      const uint8_t s0khId[6]) {
    // Both lengths are written as one byte below and have fixed upper limits. Bad input gives a
    // result with empty fields, which DeriveFtPmkR1 then refuses by its size check.
    if (ssid.size() > 32 || r0khId.empty() || r0khId.size() > 48) return {};
    Bytes context;
    context.push_back((uint8_t)ssid.size());
    Append(context, ssid);
    // The mobility domain id goes in low byte first: 0x1234 becomes 34 12.
    context.push_back((uint8_t)mdid);
    context.push_back((uint8_t)(mdid >> 8));
    context.push_back((uint8_t)r0khId.size());
    Append(context, r0khId);
    Append(context, s0khId, 6);
    // 384 bits give 48 bytes: 0 to 31 become the key, 32 to 47 only salt the name.
    const Bytes data = KdfSha256(xxKey, "FT-R0", context, 384);
    if (data.size() != 48) return {};
    Bytes salt;
    Append(salt, "FT-R0N");
    Append(salt, data.data() + 32, 16);
    return FtPmkR0{Bytes(data.begin(), data.begin() + 32), Sha256Truncated128(salt)};
}

FtPmkR1 DeriveFtPmkR1(const FtPmkR0& r0, const uint8_t r1khId[6], const uint8_t s1khId[6]) {
    // An empty FtPmkR0 from a failed derivation stops here and yields an empty FtPmkR1, so a
    // failure passes down the chain as empty keys.
    if (r0.pmkR0.size() != 32 || r0.pmkR0Name.size() != 16) return {};
    Bytes context;
    Append(context, r1khId, 6);
    Append(context, s1khId, 6);
    Bytes name;
    Append(name, "FT-R1N");
    Append(name, r0.pmkR0Name);
    Append(name, context);
    return FtPmkR1{KdfSha256(r0.pmkR0, "FT-R1", context, 256), Sha256Truncated128(name)};
}

namespace {
// Shared by DeriveFtPtk and FtPtkName so that the key and its name are bound to the same nonces
// and addresses. The SNonce comes first; swapping the two nonces gives a different key without any
// error.
Bytes PtkContext(const Bytes& snonce, const Bytes& anonce, const uint8_t bssid[6], const uint8_t sta[6]) {
    Bytes c;
    Append(c, snonce);
    Append(c, anonce);
    Append(c, bssid, 6);
    Append(c, sta, 6);
    return c;
}
}  // namespace

Ptk DeriveFtPtk(const Bytes& pmkR1, const Bytes& snonce, const Bytes& anonce, const uint8_t bssid[6],
                const uint8_t sta[6]) {
    if (pmkR1.size() != 32 || snonce.size() != 32 || anonce.size() != 32) return {};
    const Bytes k = KdfSha256(pmkR1, "FT-PTK", PtkContext(snonce, anonce, bssid, sta), 384);
    if (k.size() != 48) return {};
    // Bytes 0 to 15 are the KCK, 16 to 31 the KEK and 32 to 47 the TK.
    return Ptk{Bytes(k.begin(), k.begin() + 16), Bytes(k.begin() + 16, k.begin() + 32), Bytes(k.begin() + 32, k.end())};
}

Bytes FtPtkName(const Bytes& pmkR1Name, const Bytes& snonce, const Bytes& anonce, const uint8_t bssid[6],
                const uint8_t sta[6]) {
    Bytes in;
    Append(in, pmkR1Name);
    Append(in, "FT-PTKN");
    Append(in, PtkContext(snonce, anonce, bssid, sta));
    return Sha256Truncated128(in);
}

std::optional<std::array<uint8_t, 16>> FtMic(const Bytes& kck, const uint8_t sta[6], const uint8_t bssid[6],
                                             uint8_t sequence, const Bytes& rsne, const Bytes& mde, const Bytes& fte) {
    // `fte` must be one whole element: id 55, a length byte that matches its size, and at least 84
    // bytes (2 of id and length, 82 fixed). This also keeps the MIC field inside the buffer for
    // the fill below.
    if (kck.size() != 16 || fte.size() < 2 + kFtFixedBytes || fte[0] != 55 || (size_t)fte[1] + 2 != fte.size()) {
        return std::nullopt;
    }
    Bytes in;
    Append(in, sta, 6);
    Append(in, bssid, 6);
    in.push_back(sequence);
    Append(in, rsne);
    Append(in, mde);
    // Taken before `fte` is appended, so it counts from the element's start. With a 22-byte `rsne`
    // and a 5-byte `mde`, 40 bytes come first and the MIC field starts at 44.
    const size_t micAt = in.size() + 2 + kFtMicOffset;
    Append(in, fte);
    std::fill(in.begin() + (ptrdiff_t)micAt, in.begin() + (ptrdiff_t)micAt + 16, 0);
    return AesCmac(kck.data(), in);
}

std::optional<Bytes> FtWithMic(const Bytes& kck, const uint8_t sta[6], const uint8_t bssid[6], uint8_t sequence,
                               const Bytes& rsne, const Bytes& mde, const Bytes& fte) {
    auto mic = FtMic(kck, sta, bssid, sequence, rsne, mde, fte);
    if (!mic) return std::nullopt;
    Bytes out = fte;
    // Only the MIC field is replaced. The MIC covers the rest of the element, so the element count
    // and subelements must be final before this call.
    std::copy(mic->begin(), mic->end(), out.begin() + 2 + kFtMicOffset);
    return out;
}

bool FtMicValid(const Bytes& kck, const uint8_t sta[6], const uint8_t bssid[6], uint8_t sequence, const Bytes& rsne,
                const Bytes& mde, const Bytes& fte) {
    auto mic = FtMic(kck, sta, bssid, sequence, rsne, mde, fte);
    // A malformed `fte` gives no MIC, and the short circuit then keeps the comparison from reading
    // past its end.
    return mic && std::equal(mic->begin(), mic->end(), fte.begin() + 2 + kFtMicOffset);
}

}  // namespace sim::crypto
