// TKIP (see Tkip.h).
#include "sim/crypto/Tkip.h"

namespace sim::crypto {
namespace {

// Builds and opens TKIP bodies. The 48-bit sequence counter is split in two: its upper 32 bits go
// with the transmitter address into TkipPhase1, and its lower 16 bits into TkipPhase2, which
// yields the RC4 key for one frame. TkipEncrypt appends the Michael MIC, then the CRC over data
// and MIC, then encrypts both along with the data. TkipDecrypt rebuilds the key from the clear
// bytes of the body and undoes those steps in reverse, checking the CRC before the MIC. The S-box
// both phases use is computed once, on first use.
uint8_t Mul2(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// The AES S-box, computed: multiplicative inverse in GF(2^8) and the affine map.
std::array<uint8_t, 256> AesSbox() {
    std::array<uint8_t, 256> s{};
    uint8_t p = 1, q = 1;
    // 3 generates all 255 nonzero field elements, so stepping p by 3 and q by its inverse keeps q
    // = 1/p and fills each nonzero index once before p returns to 1.
    do {
        p = (uint8_t)(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));   // p *= 3
        q ^= (uint8_t)(q << 1);                                    // q /= 3
        q ^= (uint8_t)(q << 2);
        q ^= (uint8_t)(q << 4);
        if (q & 0x80) q ^= 0x09;
        uint8_t x = (uint8_t)(q ^ (uint8_t)((q << 1) | (q >> 7)) ^ (uint8_t)((q << 2) | (q >> 6)) ^
                              (uint8_t)((q << 3) | (q >> 5)) ^ (uint8_t)((q << 4) | (q >> 4)));
        s[p] = (uint8_t)(x ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and the loop never reaches it; the affine map of 0 is 0x63.
    s[0] = 0x63;
    return s;
}

// TKIP's 16-bit S-box: the AES S-box entry times {2, 3} (high, low byte).
const std::array<uint16_t, 256>& TkipSbox() {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        auto s = AesSbox();
        for (int i = 0; i < 256; ++i) {
            uint8_t m2 = Mul2(s[i]);
            // For entry 0 the S-box gives 0x63, doubled 0xC6, and 0xC6 ^ 0x63 = 0xA5, so t[0] is
            // 0xC6A5.
            t[i] = (uint16_t)((m2 << 8) | (uint8_t)(m2 ^ s[i]));
        }
        return t;
    }();
    return table;
}

// One table serves both bytes: the high byte's entry is swapped before the XOR. S(0) is 0xC6A5 ^
// 0xA5C6 = 0x6363.
uint16_t S(uint16_t v) {
    const auto& t = TkipSbox();
    uint16_t hi = t[v >> 8];
    return (uint16_t)(t[v & 0xFF] ^ (uint16_t)((hi >> 8) | (hi << 8)));
}
// `n` counts 16-bit little-endian words of the key, 0 to 7.
uint16_t Tk16(const uint8_t* tk, int n) { return (uint16_t)(tk[2 * n] | (tk[2 * n + 1] << 8)); }
uint16_t RotR1(uint16_t v) { return (uint16_t)((v >> 1) | (v << 15)); }
// `n` must be 1 to 31 here and in Ror, since a shift by 32 bits is undefined.
uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
uint32_t Ror(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
uint32_t Le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// The MIC covers a 16-byte prefix (both addresses, the priority, three zeros) that ties the data
// to its addresses and priority.
Bytes MicInput(const uint8_t da[6], const uint8_t sa[6], uint8_t priority, const Bytes& data) {
    Bytes m;
    m.reserve(16 + data.size());
    m.insert(m.end(), da, da + 6);
    m.insert(m.end(), sa, sa + 6);
    m.push_back(priority);
    m.insert(m.end(), 3, 0);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

}  // namespace

// The result depends only on the key, the address and `iv32`, so it stays the same for 65536
// consecutive counter values.
std::array<uint16_t, 5> TkipPhase1(const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32) {
    std::array<uint16_t, 5> p{};
    p[0] = (uint16_t)iv32;
    p[1] = (uint16_t)(iv32 >> 16);
    p[2] = (uint16_t)(ta[0] | (ta[1] << 8));
    p[3] = (uint16_t)(ta[2] | (ta[3] << 8));
    p[4] = (uint16_t)(ta[4] | (ta[5] << 8));
    for (int i = 0; i < 8; ++i) {
        // Even rounds use key words 0, 2, 4 and 6 and odd rounds 1, 3, 5 and 7. Each step reads
        // the word just updated, so the lines cannot be reordered.
        int j = i & 1;
        p[0] = (uint16_t)(p[0] + S(p[4] ^ Tk16(tk, j + 0)));
        p[1] = (uint16_t)(p[1] + S(p[0] ^ Tk16(tk, j + 2)));
        p[2] = (uint16_t)(p[2] + S(p[1] ^ Tk16(tk, j + 4)));
        p[3] = (uint16_t)(p[3] + S(p[2] ^ Tk16(tk, j + 6)));
        p[4] = (uint16_t)(p[4] + S(p[3] ^ Tk16(tk, j + 0)));
        p[4] = (uint16_t)(p[4] + i);
    }
    return p;
}

std::array<uint8_t, 16> TkipPhase2(const std::array<uint16_t, 5>& ttak, const uint8_t tk[16], uint16_t iv16) {
    // The low counter bits enter through the sixth word, and the chain below spreads them into the
    // others.
    uint16_t k[6] = {ttak[0], ttak[1], ttak[2], ttak[3], ttak[4], (uint16_t)(ttak[4] + iv16)};
    k[0] = (uint16_t)(k[0] + S(k[5] ^ Tk16(tk, 0)));
    k[1] = (uint16_t)(k[1] + S(k[0] ^ Tk16(tk, 1)));
    k[2] = (uint16_t)(k[2] + S(k[1] ^ Tk16(tk, 2)));
    k[3] = (uint16_t)(k[3] + S(k[2] ^ Tk16(tk, 3)));
    k[4] = (uint16_t)(k[4] + S(k[3] ^ Tk16(tk, 4)));
    k[5] = (uint16_t)(k[5] + S(k[4] ^ Tk16(tk, 5)));
    k[0] = (uint16_t)(k[0] + RotR1(k[5] ^ Tk16(tk, 6)));
    k[1] = (uint16_t)(k[1] + RotR1(k[0] ^ Tk16(tk, 7)));
    k[2] = (uint16_t)(k[2] + RotR1(k[1]));
    k[3] = (uint16_t)(k[3] + RotR1(k[2]));
    k[4] = (uint16_t)(k[4] + RotR1(k[3]));
    k[5] = (uint16_t)(k[5] + RotR1(k[4]));
    std::array<uint8_t, 16> out{};
    out[0] = (uint8_t)(iv16 >> 8);
    // The first three key bytes are also sent in the clear. The middle one is derived from the
    // high byte with bit 5 set and bit 7 cleared: for `iv16` 0x1234 they are 12 32 34.
    out[1] = (uint8_t)(((iv16 >> 8) | 0x20) & 0x7F);
    out[2] = (uint8_t)iv16;
    out[3] = (uint8_t)((k[5] ^ Tk16(tk, 0)) >> 1);
    for (int i = 0; i < 6; ++i) {
        out[4 + 2 * i] = (uint8_t)k[i];
        out[5 + 2 * i] = (uint8_t)(k[i] >> 8);
    }
    return out;
}

std::array<uint8_t, 8> Michael(const uint8_t key[8], const uint8_t* data, size_t length) {
    uint32_t l = Le32(key), r = Le32(key + 4);
    Bytes m;
    m.reserve(length + 8);
    m.insert(m.end(), data, data + length);
    m.push_back(0x5A);   // then 4 to 7 zero bytes to a multiple of four
    m.insert(m.end(), 7, 0);
    // Rounding down leaves 4 to 7 of the zeros. Three data bytes give 3 + 1 + 7 = 11, cut to 8;
    // four give 12, which stays.
    m.resize(m.size() & ~(size_t)3);
    for (size_t i = 0; i < m.size(); i += 4) {
        l ^= Le32(&m[i]);
        r ^= Rol(l, 17);
        l += r;
        // Swaps the two bytes within each 16-bit half of `l`: 0x11223344 becomes 0x22114433.
        r ^= ((l & 0xFF00FF00u) >> 8) | ((l & 0x00FF00FFu) << 8);
        l += r;
        r ^= Rol(l, 3);
        l += r;
        r ^= Ror(l, 2);
        l += r;
    }
    std::array<uint8_t, 8> mic{};
    for (int i = 0; i < 4; ++i) {
        mic[i] = (uint8_t)(l >> (8 * i));
        mic[4 + i] = (uint8_t)(r >> (8 * i));
    }
    return mic;
}

std::array<uint8_t, 8> TkipMsduMic(const uint8_t micKey[8], const uint8_t da[6], const uint8_t sa[6],
                                   uint8_t priority, const Bytes& data) {
    Bytes m = MicInput(da, sa, priority, data);
    return Michael(micKey, m.data(), m.size());
}

Bytes TkipEncrypt(const TkipFrameKeys& keys, const uint8_t ta[6], const uint8_t da[6], const uint8_t sa[6],
                  uint8_t priority, uint64_t tsc, uint8_t keyId, const Bytes& plain) {
    // A counter of 0x11234 splits into `iv16` 0x1234 and `iv32` 1. The caller must not reuse a
    // counter under one key, as that would repeat the RC4 key.
    uint16_t iv16 = (uint16_t)tsc;
    uint32_t iv32 = (uint32_t)(tsc >> 16);
    auto rc4key = TkipPhase2(TkipPhase1(keys.tk, ta, iv32), keys.tk, iv16);
    Bytes data = plain;
    auto mic = TkipMsduMic(keys.micKey, da, sa, priority, plain);
    data.insert(data.end(), mic.begin(), mic.end());
    // The CRC is taken after the MIC is appended and before encryption; TkipDecrypt relies on that
    // order.
    uint32_t icv = Crc32(data.data(), data.size());
    for (int k = 0; k < 4; ++k) data.push_back((uint8_t)(icv >> (8 * k)));
    Rc4(rc4key.data(), rc4key.size()).Apply(data);
    Bytes body = {rc4key[0], rc4key[1], rc4key[2], (uint8_t)(((keyId & 3) << 6) | 0x20)};
    for (int k = 0; k < 4; ++k) body.push_back((uint8_t)(iv32 >> (8 * k)));
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

std::optional<TkipResult> TkipDecrypt(const TkipFrameKeys& keys, const uint8_t ta[6], const uint8_t da[6],
                                      const uint8_t sa[6], uint8_t priority, const Bytes& body) {
    // The least size is 8 clear bytes, 8 of MIC and 4 of CRC, which is a body with no payload.
    if (body.size() < 8 + 8 + 4 || (body[3] & 0x20) == 0) return std::nullopt;
    TkipResult r;
    // Byte 1 is skipped because it only repeats bits of byte 0.
    uint16_t iv16 = (uint16_t)((body[0] << 8) | body[2]);
    uint32_t iv32 = Le32(&body[4]);
    r.tsc = ((uint64_t)iv32 << 16) | iv16;
    auto rc4key = TkipPhase2(TkipPhase1(keys.tk, ta, iv32), keys.tk, iv16);
    Bytes data(body.begin() + 8, body.end());
    Rc4(rc4key.data(), rc4key.size()).Apply(data);
    size_t n = data.size() - 4;
    uint32_t icv = Crc32(data.data(), n);
    r.icvOk = true;
    for (int k = 0; k < 4; ++k) r.icvOk = r.icvOk && data[n + k] == (uint8_t)(icv >> (8 * k));
    // A failed CRC returns a result with the counter and `icvOk` false, not an empty optional, so
    // callers can tell it from a malformed body and from a MIC failure.
    if (!r.icvOk) return r;
    data.resize(n);
    Bytes plain(data.begin(), data.end() - 8);
    auto mic = TkipMsduMic(keys.micKey, da, sa, priority, plain);
    r.micOk = std::equal(mic.begin(), mic.end(), data.end() - 8);
    // The payload is handed over only when the MIC matches, so callers must look at `micOk`: an
    // empty `plain` can also be a valid empty payload.
    if (r.micOk) r.plain = std::move(plain);
    return r;
}

}  // namespace sim::crypto
