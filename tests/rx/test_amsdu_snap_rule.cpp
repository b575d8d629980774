// The A-MSDU guard's own rule beyond the others: a first subframe whose
// destination reads as an LLC/SNAP header (AA AA 03 00 00 00) is an
// ordinary frame whose A-MSDU bit was flipped in flight, and is dropped
// with the rest of its "A-MSDU".  Direct calls on a hand-built adapter: a
// client's ToDS frame whose first subframe carries the client as its
// source, so only this rule decides; the same A-MSDU with a plain
// destination goes up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Common/RecvCheck.h"
#include "Common/RecvEntry.h"
#include "Common/ap/MacTable.h"
#include "mlme/mlme_fixture.h"

namespace kqtest {
namespace {

class AmsduSnapRuleTest : public MlmeFixture {
protected:
    void SetUp() override {
        MlmeFixture::SetUp();
        ap = AddPort(1, PORT_TYPE_SOFT_AP, PORT_SUBTYPE_SOFT_AP);
        client = MacTableInsertEntry(A, ap, kClient, TRUE);
        ASSERT_NE(client, nullptr);
    }
    // A QoS ToDS data header from the client with the A-MSDU bit.
    std::vector<uint8_t> Header(uint16_t seq) {
        std::vector<uint8_t> h(26, 0);
        h[0] = 0x88;
        h[1] = 0x01;
        memcpy(&h[4], ap->OwnMacAddress, 6);
        memcpy(&h[10], kClient, 6);
        memcpy(&h[16], ap->OwnMacAddress, 6);
        h[22] = (uint8_t)(seq << 4);
        h[23] = (uint8_t)(seq >> 4);
        h[24] = 0x80;   // A-MSDU present
        return h;
    }
    // The chip's descriptor of one split subframe: format 3 first, 2 middle, 1 last.
    static RX_DESCRIPTOR Desc(ULONG format) {
        RX_DESCRIPTOR d;
        memset(&d, 0, sizeof d);
        d.Dw1 = format << 24;
        return d;
    }
    BOOLEAN Drop(uint16_t seq, ULONG format, const uint8_t* da) {
        std::vector<uint8_t> h = Header(seq);
        std::vector<uint8_t> sub(14 + 20, 0x5A);
        memcpy(&sub[0], da, 6);
        memcpy(&sub[6], kClient, 6);
        sub[12] = 0;
        sub[13] = 20;
        RX_DESCRIPTOR d = Desc(format);
        return AmsduAttackDetection(A, ap, h.data(), &d, sub.data(), (ULONG)sub.size());
    }

    static constexpr UCHAR kClient[6] = {0x02, 0xC1, 0, 0, 0, 1};
    PPORT_BLOCK ap = nullptr;
    PMAC_TABLE_ENTRY client = nullptr;
};

TEST_F(AmsduSnapRuleTest, AFirstSubframeThatReadsAsSnapDropsTheAmsdu) {
    const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    const uint8_t host[6] = {0x02, 0x77, 0, 0, 0, 1};
    const uint8_t nearSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x01};
    struct Case {
        const char* what;
        const uint8_t* firstDa;
        bool dropped;
    };
    const Case cases[] = {
        {"an ordinary destination", host, false},
        {"a destination that reads as LLC/SNAP", snap, true},
        {"one byte off LLC/SNAP", nearSnap, false},
    };
    uint16_t seq = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(Drop(seq, 3, k.firstDa), k.dropped ? TRUE : FALSE) << "first subframe";
        EXPECT_EQ(Drop(seq, 2, host), k.dropped ? TRUE : FALSE) << "middle subframe of the same A-MSDU";
        EXPECT_EQ(Drop(seq, 1, host), k.dropped ? TRUE : FALSE) << "last subframe";
        seq++;
        // The next A-MSDU is judged afresh.
        EXPECT_FALSE(Drop(seq, 3, host));
        EXPECT_FALSE(Drop(seq, 1, host));
        seq++;
    }
}

}  // namespace
}  // namespace kqtest
