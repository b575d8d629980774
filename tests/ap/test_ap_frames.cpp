// The access point's beacon and TIM (literal bytes of the 802.11 layouts)
// and the removal of idle clients of a group owner.
#include "Common/FwNeighbours.h"
#include "Common/ap/ApMlme.h"
#include "Common/mlme/MlmeApFrames.h"
#include "mlme/mlme_fixture.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ApTimElement, PartialVirtualBitmap) {
    struct Row {
        const char* name;
        ULONG64 bitmap;
        Bytes tim;
    };
    const Row rows[] = {
        {"nothing buffered", 0, {5, 4, 1, 3, 0x00, 0x00}},
        {"AID 9", 1ull << 9, {5, 5, 1, 3, 0x00, 0x00, 0x02}},
        {"AID 40", 1ull << 40, {5, 5, 1, 3, 0x04, 0x00, 0x01}},
        {"group traffic only", 1ull, {5, 4, 1, 3, 0x01, 0x00}},
        {"group, AID 1 and AID 17", 1ull | (1ull << 1) | (1ull << 17), {5, 6, 1, 3, 0x01, 0x02, 0x00, 0x02}},
        {"AID 63", 1ull << 63, {5, 5, 1, 3, 0x06, 0x00, 0x80}},
    };
    for (const Row& r : rows) {
        UCHAR out[16] = {};
        ULONG n = ApBuildTimElement(r.bitmap, 1, 3, out);
        EXPECT_EQ(Bytes(out, out + n), r.tim) << r.name;
    }
}

class ApFramesTest : public MlmeFixture {
protected:
    PPORT_BLOCK Ap(UCHAR channel, UCHAR mode) {
        PPORT_BLOCK p = A->Ports[0];
        p->SubMode = PORT_SUBTYPE_SOFT_AP;
        p->Channel = channel;
        p->WirelessMode = mode;
        memcpy(p->Ap.Ssid, "kq-ap", 5);
        p->Ap.SsidLen = 5;
        p->Ap.BeaconInterval = 100;
        p->Ap.Capability = 0x0401;
        p->Ap.DtimPeriod = 2;
        const UCHAR rates[4] = {0x82, 0x84, 0x8B, 0x96};
        const UCHAR ext[4] = {0x0C, 0x12, 0x18, 0x24};
        memcpy(p->Ap.SupRate, rates, 4);
        p->Ap.SupRateLen = 4;
        memcpy(p->Ap.ExtRate, ext, 4);
        p->Ap.ExtRateLen = 4;
        return p;
    }
    Bytes Beacon(PPORT_BLOCK p) {
        ULONG len = MgntPktSendBeacon(A, p);
        return Bytes(p->Ap.BeaconTemplate, p->Ap.BeaconTemplate + len);
    }
};

TEST_F(ApFramesTest, HiddenBeaconOn24GHz) {
    PPORT_BLOCK p = Ap(6, PHY_11G);
    p->Ap.HideSsid = 1;
    p->Ap.ErpByte = 0x04;
    Bytes f = Beacon(p);
    Bytes expect = {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    expect.insert(expect.end(), p->OwnMacAddress, p->OwnMacAddress + 6);
    expect.insert(expect.end(), p->OwnMacAddress, p->OwnMacAddress + 6);
    Bytes rest = {0x00, 0x00,                                      // sequence control
                  0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0x01, 0x04,  // timestamp, interval 100, capability
                  0x00, 0x00,                                      // SSID hidden
                  0x01, 0x04, 0x82, 0x84, 0x8B, 0x96,              // supported rates
                  0x03, 0x01, 0x06,                                // DS parameter set
                  0x05, 0x04, 0x01, 0x02, 0x00, 0x00,              // TIM: count 1, period 2
                  0x2A, 0x01, 0x04,                                // ERP
                  0x32, 0x04, 0x0C, 0x12, 0x18, 0x24};             // extended rates
    expect.insert(expect.end(), rest.begin(), rest.end());
    EXPECT_EQ(f, expect);
    // The DTIM count runs down to 0 and starts again at the period.
    Bytes again = Beacon(p);
    EXPECT_EQ(again[36 + 2 + 6 + 3 + 2], 0x00);
    EXPECT_EQ(Beacon(p)[36 + 2 + 6 + 3 + 2], 0x01);
}

TEST_F(ApFramesTest, BeaconOnChannel36CarriesThe5GHzRatesOnly) {
    PPORT_BLOCK p = Ap(36, PHY_11A);
    Bytes f = Beacon(p);
    ASSERT_GT(f.size(), 36u);
    Bytes body(f.begin() + 36, f.end());
    Bytes expect = {0x00, 0x05, 'k', 'q', '-', 'a', 'p',
                    0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C,
                    0x03, 0x01, 36,
                    0x05, 0x04, 0x01, 0x02, 0x00, 0x00};
    EXPECT_EQ(body, expect);
}

TEST_F(ApFramesTest, IdleClientOfAGroupOwnerIsRemovedAfterTheThreshold) {
    PPORT_BLOCK go = AddPort(2, PORT_TYPE_P2P_GO, PORT_SUBTYPE_P2P_GO);
    go->Ap.AgeoutThreshold = 3;
    const UCHAR client[6] = {0x02, 0xC1, 0, 0, 0, 9};
    PMAC_TABLE_ENTRY e = MacTableInsertEntry(A, go, client, 1);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->Role, MAC_ROLE_GO_CLIENT);
    e->AssocState = 2;
    e->StaRecIndex = 17;
    // A soft AP's client (another role) is left alone.
    const UCHAR other[6] = {0x02, 0xC1, 0, 0, 0, 10};
    PMAC_TABLE_ENTRY soft = MacTableInsertEntry(A, A->Ports[0], other, 1);
    ASSERT_NE(soft, nullptr);
    soft->AssocState = 2;
    soft->StaRecIndex = 18;
    for (int i = 0; i < 3; i++) ApAgeoutPeerRequest(A, 17);
    ApAgeoutPeerRequest(A, 18);
    EXPECT_NE(MacTableLookup(A, go, client), nullptr);
    EXPECT_NE(MacTableLookup(A, A->Ports[0], other), nullptr);
    ossim::ClearTrace();
    ApAgeoutPeerRequest(A, 17);
    EXPECT_EQ(MacTableLookup(A, go, client), nullptr);
    EXPECT_EQ(TraceCount("02:c1:00:00:00:09 left, status 0x0"), 1u);
}

}  // namespace
}  // namespace kqtest
