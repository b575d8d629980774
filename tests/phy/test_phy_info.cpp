// Link speed of a rate word, the PHY type index, the host's power mode and
// the rates a peer shares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/PhyInfo.h"
#include "Common/mlme/PhyMode.h"
#include "hal/chip/Kq5210Chip.h"
#include "support/standin_trace.h"
#include "registry/adapter_fixture.h"

namespace {

// Checks what the MLME reports about a link: speed of a rate word, PHY index, power mode and peer
// rates. SetUp joins a zeroed member port to the adapter and installs the chip operations, and the
// tests then set fields directly and read the result back. Word() packs a rate word through the
// chip's own field macros and Speed() hands it to the query, so packing and decoding are tested
// against each other.
class PhyInfoTest : public kqtest::AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        // The link is made both ways. The power-mode test passes only the adapter and still
        // expects flags to change on port0_, so Ports[0] must point here.
        port0_.Adapter = adapter_;
        port0_.InUse = 1;
        adapter_->Ports[0] = &port0_;
        // The strong-signal cases sit around this number: qualities 81 and 90 count as strong, 80
        // itself does not.
        adapter_->Registry.SignalStrengthThreshold = 80;
        // Chip support describes the KQ5210: rate-word layout 2.
        KQ5210InitChipOps(adapter_);
        const ULONG layout = adapter_->Chip.FwInfo.RateWordLayout;   // a byte-packed record: read by value
        // A fatal failure here makes gtest skip the test body but still run TearDown. The literal
        // rate words below hold for this layout alone.
        ASSERT_EQ(layout, 2u);
    }
    void TearDown() override {
        KQ5210FreeChipOps(adapter_);
        AdapterTest::TearDown();
    }
    // Starts from zero because the macros each fill one field of an existing word. nss is stored
    // raw as streams minus one, so 1 means two streams and the default 0 means one.
    ULONG Word(ULONG mode, ULONG mcs, ULONG bw, ULONG sgi, ULONG nss = 0) {
        ULONG w = 0;
        WRITE_PHY_CFG_MODE(adapter_, w, mode);
        WRITE_PHY_CFG_MCS(adapter_, w, mcs);
        WRITE_PHY_CFG_BW(adapter_, w, bw);
        WRITE_PHY_CFG_SHORT_GI(adapter_, w, sgi);
        WRITE_PHY_CFG_NSS(adapter_, w, nss);
        return w;
    }
    ULONG64 Speed(ULONG w) { return MlmeInfoQueryLinkSpeed(adapter_, &port0_, w); }
    PORT_BLOCK port0_{};
};

// Entries count units of 500 kbit/s, so 13 is 6.5 Mbit/s. The first HT blocks hold 16 MCS each: 16
// long GI 20 MHz, 32 long GI 40 MHz, 48 short GI 20 MHz, 64 short GI 40 MHz. The VHT index is MCS
// + 10 * (streams - 1) + 40 * bandwidth + 160 * short GI, and a zero entry marks a combination
// that VHT excludes.
TEST_F(PhyInfoTest, TablesHoldTheStandardRates) {
    EXPECT_EQ(kLinkSpeedHt[16], 13);      // MCS 0, long GI, 20 MHz: 6.5 Mbit/s
    EXPECT_EQ(kLinkSpeedHt[31], 260);     // MCS 15
    EXPECT_EQ(kLinkSpeedHt[47], 540);     // MCS 15, 40 MHz
    EXPECT_EQ(kLinkSpeedHt[63], 288);     // MCS 15, short GI, 20 MHz
    EXPECT_EQ(kLinkSpeedHt[79], 600);     // MCS 15, short GI, 40 MHz
    EXPECT_EQ(kLinkSpeedHt[143], 1200);   // MCS 31, short GI, 40 MHz
    EXPECT_EQ(kLinkSpeedHt[160], 80);
    EXPECT_EQ(kLinkSpeedVht[9], 0);                          // 20 MHz MCS 9, one stream
    EXPECT_EQ(kLinkSpeedVht[9 + 20], 520);                   // three streams: 260 Mbit/s
    EXPECT_EQ(kLinkSpeedVht[6 + 20 + 80], 0);                // 80 MHz MCS 6, three streams
    EXPECT_EQ(kLinkSpeedVht[9 + 10 + 80 + 160], 1733);       // 866.7 Mbit/s
    EXPECT_EQ(kLinkSpeedVht[9 + 20 + 120], 0);               // 160 MHz MCS 9, three streams
}

struct SpeedCase {
    const char* name;
    ULONG mode, mcs, bw, sgi;
    UCHAR quality, shortGiReport;
    ULONG64 bps;
};

class LinkSpeed : public PhyInfoTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(LinkSpeed, OfTheRateWord) {
    const SpeedCase& c = GetParam();
    port0_.Phy.LinkQuality = c.quality;
    adapter_->Phy.ShortGiReport = c.shortGiReport;
    EXPECT_EQ(Speed(Word(c.mode, c.mcs, c.bw, c.sgi)), c.bps);
}

// A bad CCK or OFDM MCS falls back to 1 Mbit/s. The short-GI report raises HT MCS 7 from 65 to 72
// Mbit/s, which is 144 units, although the word's own short-GI bit is clear. Above the quality
// threshold the MCS is ignored and the mode's top rate is reported, as with MCS 0 giving 11, 54 or
// 300 Mbit/s.
INSTANTIATE_TEST_SUITE_P(
    Words, LinkSpeed,
    ::testing::Values(SpeedCase{"Cck55", PHY_CFG_MODE_CCK, 2, 0, 0, 50, 0, 5500000},
                      SpeedCase{"CckBadMcs", PHY_CFG_MODE_CCK, 9, 0, 0, 50, 0, 1000000},
                      SpeedCase{"Ofdm54", PHY_CFG_MODE_OFDM, 7, 0, 0, 50, 0, 54000000},
                      SpeedCase{"OfdmBadMcs", PHY_CFG_MODE_OFDM, 8, 0, 0, 50, 0, 1000000},
                      SpeedCase{"HtMcs7", PHY_CFG_MODE_HT_MIX, 7, 0, 0, 50, 0, 65000000},
                      SpeedCase{"HtMcs7ShortGiReport", PHY_CFG_MODE_HT_MIX, 7, 0, 0, 50, 1, 72000000},
                      SpeedCase{"HtMcs15Sgi40", PHY_CFG_MODE_HT_GF, 15, 1, 1, 50, 0, 300000000},
                      SpeedCase{"HtMcs16", PHY_CFG_MODE_HT_MIX, 16, 0, 0, 50, 0, 19500000},
                      SpeedCase{"StrongCck", PHY_CFG_MODE_CCK, 0, 0, 0, 81, 0, 11000000},
                      SpeedCase{"StrongOfdm", PHY_CFG_MODE_OFDM, 0, 0, 0, 90, 0, 54000000},
                      SpeedCase{"StrongHt40", PHY_CFG_MODE_HT_MIX, 0, 1, 0, 81, 0, 300000000},
                      SpeedCase{"AtThresholdNotStrong", PHY_CFG_MODE_OFDM, 0, 0, 0, 80, 0, 6000000}),
    [](const ::testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

TEST_F(PhyInfoTest, VhtExcludedCombinationReportsTheMcsBelow) {
    // Layout 2: MCS bits 0-6, bandwidth 7-9, short GI 10, mode 14-16, streams - 1 at 17-18.
    EXPECT_EQ(Word(PHY_CFG_MODE_VHT, 9, 2, 1, 1), 0x00030509u);
    // Bit 16 is mode value 4 in bits 14-16, the low bits are MCS 9, and bandwidth and stream
    // fields are 0. Table index 9 is zero, so the answer comes from index 8.
    EXPECT_EQ(Speed(0x00010009u), (ULONG64)kLinkSpeedVht[8] * 500000u);   // VHT MCS 9, 20 MHz, one stream
    // Index 9 + 10 + 80 + 160 = 259 holds 1733, and 1733 * 500000 gives this value.
    EXPECT_EQ(Speed(0x00030509u), 866500000u);                            // MCS 9, 80 MHz, short GI, two streams
}

// OFDM MCS 7 would be 54 Mbit/s on the default sub mode. Under this one the word is not consulted
// and 1 Mbit/s comes back, while a null port gives 0.
TEST_F(PhyInfoTest, OtherSubModesReportEntryZero) {
    port0_.SubMode = PORT_SUBTYPE_SOFT_AP;
    EXPECT_EQ(Speed(Word(PHY_CFG_MODE_OFDM, 7, 0, 0)), 1000000u);
    EXPECT_EQ(MlmeInfoQueryLinkSpeed(adapter_, nullptr, 0), 0u);
}

// The result is a position in the adapter's list, not a PHY type. Channel 36 finds OFDM at 0,
// channel 6 with 8 BSS rates finds ERP at 1, and active HT finds position 2.
TEST_F(PhyInfoTest, PhyIdOfTheLink) {
    SUPPORTED_PHY_TYPE_LIST list{};
    list.Count = 3;
    list.PhyTypes[0] = DOT11_PHY_TYPE_OFDM;
    list.PhyTypes[1] = DOT11_PHY_TYPE_ERP;
    list.PhyTypes[2] = DOT11_PHY_TYPE_HT;
    adapter_->SupportedPhyTypes = &list;
    adapter_->Registry.Working.PhyMode = PHY_11BGN_MIXED;
    adapter_->Phy.BssSupRateLen = 8;
    EXPECT_EQ(MlmeInfoGetPhyId(adapter_, 36), 0u);
    EXPECT_EQ(MlmeInfoGetPhyId(adapter_, 6), 1u);
    adapter_->Phy.HtActive = 1;
    EXPECT_EQ(MlmeInfoGetPhyId(adapter_, 6), 2u);
    // HtActive is still 1 from the step above, so it is the 11G mode that rules out HT here, and
    // the short rate list of 4 that rules out ERP.
    adapter_->Registry.Working.PhyMode = PHY_11G;
    adapter_->Phy.BssSupRateLen = 4;
    EXPECT_EQ(MlmeInfoGetPhyId(adapter_, 6), PHY_ID_ABSENT);   // HR-DSSS is not in the list
    // The list lives on this test's stack, so the pointer is cleared before it goes out of scope.
    // The same step covers the case of no list.
    adapter_->SupportedPhyTypes = nullptr;
    EXPECT_EQ(MlmeInfoGetPhyId(adapter_, 36), PHY_ID_ABSENT);
}

TEST_F(PhyInfoTest, PowerManagementMode) {
    MlmeInfoPnpSetPowerMgmtMode(adapter_, POWER_MODE_MAX);
    EXPECT_EQ(adapter_->Phy.PsModeEffective, POWER_MODE_MAX);
    EXPECT_EQ(adapter_->Mlme.ListenInterval, 5);
    EXPECT_TRUE(kqtest::StandInCalls().empty());
    EXPECT_EQ(port0_.Phy.ConnectionFlags & 0x20u, 0x20u);
    // With the lock held, the requested mode and the listen interval still follow the call, and
    // the effective mode stays at its old value.
    adapter_->Phy.PsLock = 1;
    MlmeInfoPnpSetPowerMgmtMode(adapter_, POWER_MODE_FAST);
    EXPECT_EQ(adapter_->Phy.PsModeRequested, POWER_MODE_FAST);
    EXPECT_EQ(adapter_->Phy.PsModeEffective, POWER_MODE_MAX);   // locked
    EXPECT_EQ(adapter_->Mlme.ListenInterval, 3);
    adapter_->Phy.PsLock = 0;
    port0_.PortFlags |= PORT_FLAG_STA_CONNECTED;
    // The bit is raised first so that its clearing by the next mode change can be seen.
    MlmeSetPwrMgtBit(adapter_, 1);
    EXPECT_EQ(adapter_->Mlme.PwrMgtBit, 1);
    MlmeInfoPnpSetPowerMgmtMode(adapter_, POWER_MODE_MAX);
    EXPECT_EQ(adapter_->Phy.PsModeEffective, POWER_MODE_OFF);
    EXPECT_EQ(adapter_->Mlme.PwrMgtBit, 0) << "a connected station sends with the power-management bit clear";
}

TEST_F(PhyInfoTest, PeerRatesAndSharedMcs) {
    MAC_TABLE_ENTRY entry{};
    const UCHAR sup[4] = {0x82, 0x84, 0x0B, 0x16};
    const UCHAR ext[10] = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C, 0x30, 0x48};
    UCHAR htCap[26] = {};
    // The receive MCS set starts at byte 3, one bit per MCS. 0xF0 is MCS 4-7 and the 0x01 after it
    // is MCS 8. Masked with the port's 0x3F and 0xFF, this leaves 0x30 and 0x01, so MCS 4, 5 and 8
    // are shared.
    htCap[3] = 0xF0;
    htCap[4] = 0x01;
    port0_.Phy.DesiredMcs[0] = 0x3F;
    port0_.Phy.DesiredMcs[1] = 0xFF;
    MlmeInfoSetSupportMCS(adapter_, &port0_, 0, &entry, sup, 4, ext, 10, htCap, 1);
    EXPECT_EQ(entry.Phy.SupRateLen, 12);   // 4 + the first 8 extended rates
    EXPECT_EQ(entry.Phy.SupRate[11], 0x6C);
    EXPECT_EQ(entry.Phy.LegacyRateKind[0], PHY_RATE_KIND_CCK);
    EXPECT_EQ(entry.Phy.LegacyRateKind[11], PHY_RATE_KIND_OFDM);
    // Only 0x82 and 0x84 carry the basic-rate mark 0x80, which gives bits 0 and 1.
    EXPECT_EQ(entry.Phy.BasicRateBitmap & 0x3u, 0x3u);
    for (int m = 0; m < 24; m++) {
        const bool shared = (m >= 4 && m <= 5) || m == 8;
        EXPECT_EQ(entry.Phy.McsKind[m], shared ? PHY_RATE_KIND_HT : 0) << m;
    }
    // Too many supported rates: the defaults; no HT without useHt.
    UCHAR many[14] = {};
    // The entry from the first call is reused on purpose: McsKind[4] was HT and has to be cleared
    // when useHt is 0.
    MlmeInfoSetSupportMCS(adapter_, &port0_, 0, &entry, many, 14, nullptr, 0, htCap, 0);
    EXPECT_EQ(entry.Phy.SupRateLen, 8);
    EXPECT_EQ(entry.Phy.SupRate[0], 0x82);
    EXPECT_EQ(entry.Phy.McsKind[4], 0);
}

}  // namespace
