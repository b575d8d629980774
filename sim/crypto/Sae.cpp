// SAE on group 19 (see Sae.h).
#include "sim/crypto/Sae.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace sim::crypto {
namespace {

// Runs one side of an SAE exchange on P-256. The constructor turns the password and both addresses
// into a secret curve point, then draws the private values and makes the commit. ProcessPeerCommit
// checks the other side's commit and combines it with the stored private value to fill `kck_`,
// `pmk_` and `pmkid_`; it has to succeed before Confirm or VerifyPeerConfirm is of use, as both
// key their HMAC with `kck_`. The OpenSSL objects live in Ec for the life of the session, while
// the byte strings sent or hashed are kept beside it.
Bytes HmacSha256(const Bytes& key, const Bytes& data) {
    Bytes out(32);
    unsigned len = 0;
    if (HMAC(EVP_sha256(), key.data(), (int)key.size(), data.data(), data.size(), out.data(), &len) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

// KDF-Hash-Length: HMAC(key, i | label | context | length) for i = 1..,
// i and the length in bits 16-bit little endian, cut to `bits`.
Bytes KdfSha256(const Bytes& key, const std::string& label, const Bytes& context, size_t bits) {
    Bytes out;
    // Each round adds 32 bytes, so 256 bits take one round and 512 take two. The length is hashed
    // too: 512 (0x0200) goes in as 00 02, so a shorter output is not a prefix of a longer one.
    for (uint16_t i = 1; out.size() * 8 < bits; i++) {
        Bytes m;
        m.reserve(4 + label.size() + context.size());
        m.push_back((uint8_t)i);
        m.push_back((uint8_t)(i >> 8));
        for (char ch : label) m.push_back((uint8_t)ch);
        m.insert(m.end(), context.begin(), context.end());
        m.push_back((uint8_t)bits);
        m.push_back((uint8_t)(bits >> 8));
        Bytes h = HmacSha256(key, m);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize((bits + 7) / 8);
    return out;
}

Bytes Append(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Owns every OpenSSL object that outlives a call. Pointers start null and the free functions
// accept null, so a constructor that throws midway still releases what was stored here. The
// numbers are wiped on release because `rand` is private.
struct SaeSession::Ec {
    EC_GROUP* group = nullptr;
    BN_CTX* ctx = nullptr;
    BIGNUM *p = nullptr, *a = nullptr, *b = nullptr, *r = nullptr;
    BIGNUM *rand = nullptr, *scalar = nullptr, *peerScalar = nullptr;
    EC_POINT *pwe = nullptr, *element = nullptr, *peerElement = nullptr;
    ~Ec() {
        EC_POINT_free(pwe);
        EC_POINT_free(element);
        EC_POINT_free(peerElement);
        for (BIGNUM* n : {p, a, b, r, rand, scalar, peerScalar}) BN_clear_free(n);
        BN_CTX_free(ctx);
        EC_GROUP_free(group);
    }
    Bytes Num(const BIGNUM* n) const {
        // Pads with leading zeros to 32 bytes. A plain conversion would drop them, and hashes and
        // fixed-size fields would then differ from the peer's for small values.
        Bytes out(32);
        BN_bn2binpad(n, out.data(), 32);
        return out;
    }
    Bytes Point(const EC_POINT* pt) const {
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        EC_POINT_get_affine_coordinates(group, pt, x, y, ctx);
        Bytes out = Num(x);
        Bytes yb = Num(y);
        out.insert(out.end(), yb.begin(), yb.end());
        BN_free(x);
        BN_free(y);
        return out;
    }
};

SaeSession::SaeSession(const std::string& password, const uint8_t own[6], const uint8_t peer[6],
                       std::function<Bytes(size_t)> random)
    : ec_(std::make_unique<Ec>()) {
    Ec& e = *ec_;
    e.group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    e.ctx = BN_CTX_new();
    e.p = BN_new();
    e.a = BN_new();
    e.b = BN_new();
    e.r = BN_new();
    EC_GROUP_get_curve(e.group, e.p, e.a, e.b, e.ctx);
    EC_GROUP_get_order(e.group, e.r, e.ctx);
    const Bytes prime = e.Num(e.p);

    // The password element: hunting and pecking, 40 rounds whatever is found.
    Bytes maxMin(12);
    // The larger address goes first, so both sides build the same HMAC key whichever of them is
    // `own`.
    const bool ownFirst = std::memcmp(own, peer, 6) > 0;
    std::memcpy(maxMin.data(), ownFirst ? own : peer, 6);
    std::memcpy(maxMin.data() + 6, ownFirst ? peer : own, 6);
    BIGNUM* x = BN_new();
    BIGNUM* rhs = BN_new();
    BIGNUM* t = BN_new();
    BIGNUM* y = BN_new();
    bool found = false;
    Bytes foundSeed;
    BIGNUM* foundX = BN_new();
    for (uint8_t counter = 1; counter <= 40; counter++) {
        Bytes msg(password.begin(), password.end());
        msg.push_back(counter);
        Bytes seed = HmacSha256(maxMin, msg);
        Bytes value = KdfSha256(seed, "SAE Hunting and Pecking", prime, 256);
        BN_bin2bn(value.data(), (int)value.size(), x);
        // A candidate has to be a field element, so values from p upwards are dropped, not
        // reduced.
        if (BN_cmp(x, e.p) >= 0) continue;
        // y^2 = x^3 + ax + b
        BN_mod_sqr(t, x, e.p, e.ctx);
        BN_mod_mul(rhs, t, x, e.p, e.ctx);
        BN_mod_mul(t, e.a, x, e.p, e.ctx);
        BN_mod_add(rhs, rhs, t, e.p, e.ctx);
        BN_mod_add(rhs, rhs, e.b, e.p, e.ctx);
        // Only an x whose right-hand side has a square root lies on the curve, which holds for
        // about half the candidates. The root is squared again below to confirm it.
        if (BN_mod_sqrt(y, rhs, e.p, e.ctx) == nullptr) continue;
        BN_mod_sqr(t, y, e.p, e.ctx);
        if (BN_cmp(t, rhs) != 0) continue;
        // The first hit is kept and later ones ignored; both sides must settle on the same counter
        // to get the same point.
        if (!found) {
            found = true;
            foundSeed = seed;
            BN_copy(foundX, x);
        }
    }
    if (!found) throw std::runtime_error("no SAE password element");
    // y again for the chosen x, with the parity of the seed's last bit.
    BN_mod_sqr(t, foundX, e.p, e.ctx);
    BN_mod_mul(rhs, t, foundX, e.p, e.ctx);
    BN_mod_mul(t, e.a, foundX, e.p, e.ctx);
    BN_mod_add(rhs, rhs, t, e.p, e.ctx);
    BN_mod_add(rhs, rhs, e.b, e.p, e.ctx);
    BN_mod_sqrt(y, rhs, e.p, e.ctx);
    // Each x has two roots, y and p - y, and p is odd, so exactly one of them is odd. The seed's
    // last bit selects which, and both sides pick the same one.
    if ((foundSeed.back() & 1) != (BN_is_odd(y) ? 1 : 0)) BN_sub(y, e.p, y);
    e.pwe = EC_POINT_new(e.group);
    EC_POINT_set_affine_coordinates(e.group, e.pwe, foundX, y, e.ctx);

    // Commit: scalar = (rand + mask) mod r, element = -(mask * PWE); both
    // private values in (1, r).
    auto draw = [&](BIGNUM* out) {
        // Draws until the reduced value is above 1. A fixed `random` in a test must therefore
        // yield such a value at some point, or this loop does not end.
        do {
            Bytes raw = random(32);
            BN_bin2bn(raw.data(), (int)raw.size(), out);
            BN_mod(out, out, e.r, e.ctx);
        } while (BN_cmp(out, BN_value_one()) <= 0);
    };
    e.rand = BN_new();
    BIGNUM* mask = BN_new();
    e.scalar = BN_new();
    // Both values are drawn again when their sum mod r is 0 or 1, because ProcessPeerCommit on the
    // other side refuses such a scalar.
    do {
        draw(e.rand);
        draw(mask);
        BN_mod_add(e.scalar, e.rand, mask, e.r, e.ctx);
    } while (BN_cmp(e.scalar, BN_value_one()) <= 0);
    e.element = EC_POINT_new(e.group);
    // Multiplying by `mask` and negating lets the peer cancel it. With rand 5 and mask 3 the
    // scalar is 8 and the element -3 * PWE, so 8 * PWE plus the element is 5 * PWE. The peer
    // multiplies that by its own rand, and both sides reach the same point.
    EC_POINT_mul(e.group, e.element, nullptr, e.pwe, mask, e.ctx);
    EC_POINT_invert(e.group, e.element, e.ctx);
    scalar_ = e.Num(e.scalar);
    element_ = e.Point(e.element);
    // `mask` is wiped here as it is not needed again; `rand` stays in Ec for ProcessPeerCommit.
    for (BIGNUM* n : {x, rhs, t, y, foundX, mask}) BN_clear_free(n);
}

SaeSession::~SaeSession() = default;

bool SaeSession::ProcessPeerCommit(const Bytes& scalar, const Bytes& element, std::string* why) {
    auto fail = [&](const char* w) {
        if (why) *why = w;
        return false;
    };
    Ec& e = *ec_;
    if (scalar.size() != kSaeScalarBytes || element.size() != kSaeElementBytes) return fail("wrong sizes");
    // A reflected commit would otherwise let the other end answer without showing that it knows
    // the password.
    if (scalar == scalar_ && element == element_) return fail("our own commit reflected");
    BIGNUM* s = BN_bin2bn(scalar.data(), 32, nullptr);
    BIGNUM* x = BN_bin2bn(element.data(), 32, nullptr);
    BIGNUM* y = BN_bin2bn(element.data() + 32, 32, nullptr);
    EC_POINT* pe = EC_POINT_new(e.group);
    EC_POINT* k = EC_POINT_new(e.group);
    BIGNUM* kx = BN_new();
    bool ok = false;
    // Accepts only 1 < s < r, the same range our own scalar is drawn to meet.
    if (BN_cmp(s, BN_value_one()) <= 0 || BN_cmp(s, e.r) >= 0) {
        fail("scalar out of range");
    } else if (BN_cmp(x, e.p) >= 0 || BN_cmp(y, e.p) >= 0 ||
               EC_POINT_set_affine_coordinates(e.group, pe, x, y, e.ctx) != 1 ||
               EC_POINT_is_on_curve(e.group, pe, e.ctx) != 1) {
        fail("element not on the curve");
    } else {
        // K = rand * (peer scalar * PWE + peer element); k its x coordinate.
        EC_POINT_mul(e.group, k, nullptr, e.pwe, s, e.ctx);
        EC_POINT_add(e.group, k, k, pe, e.ctx);
        EC_POINT_mul(e.group, k, nullptr, k, e.rand, e.ctx);
        if (EC_POINT_is_at_infinity(e.group, k) ||
            EC_POINT_get_affine_coordinates(e.group, k, kx, nullptr, e.ctx) != 1) {
            fail("shared secret at infinity");
        } else {
            Bytes keyseed = HmacSha256(Bytes(32, 0), e.Num(kx));
            BIGNUM* ctxSum = BN_new();
            // The sum is the same on both sides whatever the order, so each derives equal keys.
            // Its first 16 bytes also serve as the PMKID.
            BN_mod_add(ctxSum, e.scalar, s, e.r, e.ctx);
            Bytes context = e.Num(ctxSum);
            BN_free(ctxSum);
            Bytes keys = KdfSha256(keyseed, "SAE KCK and PMK", context, 512);
            // Members are written only once every check has passed, so a refused commit leaves
            // earlier keys in place. A second accepted commit replaces them.
            kck_.assign(keys.begin(), keys.begin() + 32);
            pmk_.assign(keys.begin() + 32, keys.end());
            pmkid_.assign(context.begin(), context.begin() + 16);
            peerScalar_ = scalar;
            peerElement_ = element;
            ok = true;
        }
    }
    BN_free(s);
    BN_free(x);
    BN_free(y);
    BN_clear_free(kx);
    EC_POINT_free(pe);
    EC_POINT_clear_free(k);
    return ok;
}

Bytes SaeSession::Confirm(uint16_t sendConfirm) const {
    Bytes m = {(uint8_t)sendConfirm, (uint8_t)(sendConfirm >> 8)};
    m = Append(Append(Append(Append(m, scalar_), peerScalar_), element_), peerElement_);
    return HmacSha256(kck_, m);
}

bool SaeSession::VerifyPeerConfirm(uint16_t peerSendConfirm, const Bytes& confirm) const {
    // `kck_` is empty until a peer commit is accepted, so a confirm that arrives too early is
    // refused.
    if (kck_.empty() || confirm.size() != kSaeConfirmBytes) return false;
    Bytes m = {(uint8_t)peerSendConfirm, (uint8_t)(peerSendConfirm >> 8)};
    m = Append(Append(Append(Append(m, peerScalar_), scalar_), peerElement_), element_);
    return HmacSha256(kck_, m) == confirm;
}

// The token depends only on the secret and the address, so it can be recomputed when the station
// returns it and nothing need be stored per station. A new `secret` makes earlier tokens stop
// matching.
Bytes SaeAntiCloggingToken(const Bytes& secret, const uint8_t station[6]) {
    return HmacSha256(secret, Bytes(station, station + 6));
}

}  // namespace sim::crypto
