// The dragonfly exchange of the simulated host and access point: both sides
// of one password agree on PMK and PMKID and accept each other's confirm;
// a wrong password, a reflected commit, an element off the curve and a
// scalar out of range are refused.
#include <gtest/gtest.h>

#include <random>

#include "sim/crypto/Sae.h"

namespace {

using sim::crypto::Bytes;
using sim::crypto::SaeSession;

// A session takes its own address first and the peer's second, so the two ends of one exchange are
// built with these swapped.
const uint8_t kSta[6] = {0x02, 0x4b, 0x51, 0x00, 0x00, 0x10};
const uint8_t kAp[6] = {0x02, 0x4b, 0x51, 0x00, 0x00, 0x01};

// A fixed seed makes a session draw the same bytes on each run, and different seeds keep the two
// sides' values apart. The generator sits behind a shared pointer, so copies of the returned
// function carry on one stream instead of repeating it.
std::function<Bytes(size_t)> Random(uint32_t seed) {
    auto gen = std::make_shared<std::mt19937>(seed);
    return [gen](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = (uint8_t)(*gen)();
        return b;
    };
}

TEST(SaeCrypto, BothSidesOfOnePasswordAgree) {
    SaeSession sta("kq-wpa3-secret", kSta, kAp, Random(1));
    SaeSession ap("kq-wpa3-secret", kAp, kSta, Random(2));
    ASSERT_EQ(sta.Scalar().size(), 32u);
    ASSERT_EQ(sta.Element().size(), 64u);
    ASSERT_TRUE(sta.ProcessPeerCommit(ap.Scalar(), ap.Element()));
    ASSERT_TRUE(ap.ProcessPeerCommit(sta.Scalar(), sta.Element()));
    EXPECT_EQ(sta.Pmk(), ap.Pmk());
    EXPECT_EQ(sta.Pmk().size(), 32u);
    EXPECT_EQ(sta.Pmkid(), ap.Pmkid());
    EXPECT_TRUE(ap.VerifyPeerConfirm(1, sta.Confirm(1)));
    EXPECT_TRUE(sta.VerifyPeerConfirm(1, ap.Confirm(1)));
    EXPECT_FALSE(sta.VerifyPeerConfirm(2, ap.Confirm(1))) << "the counter is part of the confirm";
    // Other random values: another PMK from the same password.
    SaeSession again("kq-wpa3-secret", kSta, kAp, Random(3));
    // The access point's commit is the one used before, so the changed PMK comes from the
    // station's new random values alone.
    ASSERT_TRUE(again.ProcessPeerCommit(ap.Scalar(), ap.Element()));
    EXPECT_NE(again.Pmk(), sta.Pmk());
}

TEST(SaeCrypto, WrongPasswordFailsAtTheConfirm) {
    SaeSession sta("not-the-secret", kSta, kAp, Random(1));
    SaeSession ap("kq-wpa3-secret", kAp, kSta, Random(2));
    // A commit is just a scalar and a curve point, so a wrong password still passes here; the
    // mismatch shows first in the confirm.
    ASSERT_TRUE(sta.ProcessPeerCommit(ap.Scalar(), ap.Element()));
    ASSERT_TRUE(ap.ProcessPeerCommit(sta.Scalar(), sta.Element()));
    EXPECT_NE(sta.Pmk(), ap.Pmk());
    EXPECT_FALSE(ap.VerifyPeerConfirm(1, sta.Confirm(1)));
}

TEST(SaeCrypto, BadCommitsAreRefused) {
    SaeSession sta("kq-wpa3-secret", kSta, kAp, Random(1));
    SaeSession ap("kq-wpa3-secret", kAp, kSta, Random(2));
    Bytes offCurve = ap.Element();
    // Byte 63 is the last byte of y. With x unchanged, the altered y no longer solves the curve
    // equation.
    offCurve[63] ^= 1;
    // Zero and the group order lie outside the valid scalar range, at its low and high ends.
    Bytes zero(32, 0), order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    struct Row {
        const char* name;
        Bytes scalar, element;
    } rows[] = {
        {"reflected", sta.Scalar(), sta.Element()},
        {"element off the curve", ap.Scalar(), offCurve},
        {"scalar zero", zero, ap.Element()},
        {"scalar the group order", order, ap.Element()},
        {"short element", ap.Scalar(), Bytes(ap.Element().begin(), ap.Element().end() - 1)},
    };
    // One session takes the rows in turn, so a refused commit that still set a PMK would be
    // caught.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string why;
        EXPECT_FALSE(sta.ProcessPeerCommit(r.scalar, r.element, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(sta.Pmk().empty());
    }
}

}  // namespace
