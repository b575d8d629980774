// EDCA parameters and protection against the firmware command layer's
// transport and the MAC table.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/PhyMode.h"
#include "fwcmd/fw_fixture.h"

namespace {

// Packed fields go to the checks by value (never by a misaligned reference).
template <class T>
T V(T value) {
    return value;
}

// Adds a station port and a MAC table pool to the firmware command fixture. With the command
// thread started, a test can count commands in sends and read the newest one through Last().
class LinkSettingsTest : public fwtest::FwCmdTest {
protected:
    void SetUp() override {
        FwCmdTest::SetUp();
        // AddPeers takes its entries from this pool. If the assertion fails, the test body is
        // skipped but TearDown still runs, with both peer pointers null.
        ASSERT_EQ(MlmeSyncInitMacTabPool(adapter.get()), STATUS_SUCCESS);
        port0.PortType = PORT_TYPE_STATION;
        StartThread();
    }
    void TearDown() override {
        // Entries are deleted before their pool is freed, and the base teardown comes last because
        // both steps still use the adapter. Tests that never call AddPeers leave these pointers
        // null.
        for (PMAC_TABLE_ENTRY e : {ap_, other_}) {
            if (e != nullptr) (void)MacTableDeleteAndResetEntry(adapter.get(), &port0, e->WlanIndex, e->Address, TRUE);
        }
        MlmeSyncFreeMacTabPool(adapter.get());
        FwCmdTest::TearDown();
    }
    // Inserts two peers that differ in role, so a test can tell whether a change hit only the
    // access-point entry. A failed assertion here leaves this helper but does not by itself end
    // the calling test.
    void AddPeers() {
        const UCHAR a[6] = {0x02, 0, 0, 0, 0, 1};
        const UCHAR b[6] = {0x02, 0, 0, 0, 0, 2};
        ap_ = MacTableInsertEntry(adapter.get(), &port0, a, TRUE);
        other_ = MacTableInsertEntry(adapter.get(), &port0, b, TRUE);
        ASSERT_NE(ap_, nullptr);
        ASSERT_NE(other_, nullptr);
        ap_->Role = MAC_ROLE_AP_OR_CLIENT;
        other_->Role = MAC_ROLE_ADHOC;
    }
    // Builds a record with different values per access category; index 3 is voice. The contention
    // windows are exponents: a CwMin of 4 means 2^4-1 = 15 slots. Only the valid argument varies,
    // so an invalid record still carries non-zero parameters.
    EDCA_PARAMETERS Record(UCHAR valid) {
        EDCA_PARAMETERS e{};
        e.Valid = valid;
        const UCHAR aifsn[4] = {3, 7, 2, 2}, cwmin[4] = {4, 4, 3, 2}, cwmax[4] = {10, 10, 4, 3};
        const USHORT txop[4] = {0, 0, 94, 47};
        std::memcpy(e.Aifsn, aifsn, 4);
        std::memcpy(e.CwMin, cwmin, 4);
        std::memcpy(e.CwMax, cwmax, 4);
        std::memcpy(e.Txop, txop, sizeof(txop));
        e.Acm[3] = 1;
        return e;
    }
    PMAC_TABLE_ENTRY ap_ = nullptr;
    PMAC_TABLE_ENTRY other_ = nullptr;
};

TEST_F(LinkSettingsTest, ValidRecordKeptMarkedAndSent) {
    AddPeers();
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    EDCA_PARAMETERS e = Record(1);
    AsicSetEdcaParm(adapter.get(), &port0, &e, 1);
    EXPECT_TRUE(PortFlagsWhole(&port0) & PORT_FLAG_WMM);
    EXPECT_EQ(ap_->FlagWord & MAC_FLAG_WMM, MAC_FLAG_WMM);
    EXPECT_EQ(other_->FlagWord & MAC_FLAG_WMM, 0u);
    // The whole record is compared, so a field lost on the way into the port shows up.
    EXPECT_EQ(std::memcmp(&port0.Link.Edca, &e, sizeof(e)), 0);
    ASSERT_EQ(sends.load(), 1);
    fwtest::SentCmd c = Last();
    ASSERT_EQ(c.payload.size(), 44u);
    // Voice: CWmin 2^2-1, CWmax 2^3-1, TXOP 47, AIFSN 2, ACM 1.
    EXPECT_EQ(c.payload[30], 3);
    EXPECT_EQ(c.payload[32], 7);
    EXPECT_EQ(c.payload[34], 47);
    EXPECT_EQ(c.payload[36], 2);
    EXPECT_EQ(c.payload[39], 1);
    EXPECT_EQ(c.payload[41], 1);   // WMM in use
}

TEST_F(LinkSettingsTest, ConnectedWithoutAccessPointEntryStops) {
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    EDCA_PARAMETERS e = Record(1);
    AsicSetEdcaParm(adapter.get(), &port0, &e, 1);
    // The missing peer is noticed before the record is stored: Valid keeps its initial 0, and no
    // command goes out.
    EXPECT_EQ(port0.Link.Edca.Valid, 0);
    EXPECT_EQ(sends.load(), 0);
}

TEST_F(LinkSettingsTest, InvalidRecordSwitchesWmmOffAndStillReachesFirmware) {
    AddPeers();
    port0.PortFlags |= PORT_FLAG_WMM;
    // The extra bit 0x1000 must survive, which proves that only the WMM bit is cleared.
    ap_->FlagWord = MAC_FLAG_WMM | 0x1000;
    other_->FlagWord = MAC_FLAG_WMM;
    port0.Link.Edca = Record(1);
    EDCA_PARAMETERS bad = Record(0);
    AsicSetEdcaParm(adapter.get(), &port0, &bad, 0);
    EXPECT_FALSE(PortFlagsWhole(&port0) & PORT_FLAG_WMM);
    EXPECT_EQ(ap_->FlagWord, 0x1000u);
    EXPECT_EQ(other_->FlagWord, 0u);
    EXPECT_EQ(port0.Link.Edca.Valid, 0);
    // The rejected record itself has 7 here, so a zero means the stored record was wiped and not
    // overwritten with the bad one.
    EXPECT_EQ(port0.Link.Edca.Aifsn[1], 0);
    EXPECT_EQ(sends.load(), 1);
    EXPECT_EQ(Last().payload[41], 0);

    // NULL: the same clearing, nothing sent.
    AsicSetEdcaParm(adapter.get(), &port0, nullptr, 1);
    EXPECT_EQ(sends.load(), 1);
    AsicSetEdcaParm(adapter.get(), nullptr, &bad, 1);   // traced only
}

TEST_F(LinkSettingsTest, Protection) {
    AddPeers();
    UCHAR htop[22] = {};
    htop[1] = 0x08;   // RIFS permitted
    htop[2] = 0x03;   // non-HT mixed
    port0.WirelessMode = PHY_11BGN_MIXED;
    // ERP flags 0x3F have bit 0 set and no-protection is 0, so ERP protection goes on. The low two
    // bits of htop[2] give HT protection mode 3, and bit 0x08 of htop[1] permits RIFS.
    AsicUpdateProtect(adapter.get(), &port0, htop, 0x3F, 0, 1);
    EXPECT_EQ(port0.Link.NonHtMixed, 1);
    EXPECT_EQ(ap_->ErpProtection, 1);
    EXPECT_EQ(ap_->HtProtectionMode, 3);
    EXPECT_EQ(ap_->DualCtsProtection, 1);
    EXPECT_EQ(ap_->Rifs, 1);
    EXPECT_EQ(other_->HtProtectionMode, 0);   // only the role entry

    // No HT operation, no-protection set: ERP off; legacy mode resets HT values.
    port0.WirelessMode = PHY_11G;
    AsicUpdateProtect(adapter.get(), &port0, nullptr, 0x3F, 1, 0);
    EXPECT_EQ(ap_->ErpProtection, 0);
    EXPECT_EQ(ap_->HtProtectionMode, 0);
    // Legacy mode stores 2 here, while an HT mode stores the argument's 0 or 1.
    EXPECT_EQ(ap_->DualCtsProtection, 2);
    EXPECT_EQ(ap_->Rifs, 0);

    // ERP flags without bit 0 leave the ERP byte.
    ap_->ErpProtection = 1;
    AsicUpdateProtect(adapter.get(), &port0, nullptr, 0x3C, 0, 0);
    EXPECT_EQ(ap_->ErpProtection, 1);
}


// Edge cases of the EDCA record: a valid record without WMM keeps the port
// flag off but is kept and sent; an access-point adapter marks no peer;
// an unconnected station needs no access-point entry.
TEST_F(LinkSettingsTest, EdcaEdgeCases) {
    AddPeers();
    EDCA_PARAMETERS e = Record(1);
    AsicSetEdcaParm(adapter.get(), &port0, &e, 0);
    EXPECT_FALSE(PortFlagsWhole(&port0) & PORT_FLAG_WMM);
    EXPECT_EQ(port0.Link.Edca.Valid, 1);
    EXPECT_EQ(ap_->FlagWord & MAC_FLAG_WMM, 0u);   // not connected: no peer marked
    ASSERT_TRUE(WaitSends(1));
    EXPECT_EQ(Last().payload[41], 0);

    // From here the adapter acts as an access point. The port flag is still set and a second
    // command is sent, but ap_ stays unmarked although the port counts as connected.
    adapter->AdapterMode = 1;
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    AsicSetEdcaParm(adapter.get(), &port0, &e, 1);
    EXPECT_TRUE(PortFlagsWhole(&port0) & PORT_FLAG_WMM);
    EXPECT_EQ(ap_->FlagWord & MAC_FLAG_WMM, 0u);
    EXPECT_EQ(sends.load(), 2);
}

// The fields up to mode are inputs, with op1 and op2 going into bytes 1 and 2 of the HT operation
// body. The last five are the expected results: the port's non-HT-mixed mark, then four bytes of
// the peer entry.
struct ProtectCase {
    const char* name;
    bool withOp;
    UCHAR op1, op2;
    UCHAR erp, noProt, dualCts;
    UCHAR mode;
    UCHAR nonHtMixed, erpByte, htProt, dual, rifs;
};

class ProtectTable : public LinkSettingsTest, public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(ProtectTable, PeerBytes) {
    const ProtectCase& c = GetParam();
    AddPeers();
    // 7 is neither on nor off, so rows whose ERP flags lack bit 0 can show that the byte was left
    // alone.
    ap_->ErpProtection = 7;
    UCHAR op[HT_OP_BODY_BYTES] = {};
    op[1] = c.op1;
    op[2] = c.op2;
    port0.WirelessMode = c.mode;
    AsicUpdateProtect(adapter.get(), &port0, c.withOp ? op : nullptr, c.erp, c.noProt, c.dualCts);
    EXPECT_EQ(port0.Link.NonHtMixed, c.nonHtMixed);
    EXPECT_EQ(ap_->ErpProtection, c.erpByte);
    EXPECT_EQ(ap_->HtProtectionMode, c.htProt);
    EXPECT_EQ(ap_->DualCtsProtection, c.dual);
    EXPECT_EQ(ap_->Rifs, c.rifs);
}

// In TwentyMhzProtection, 0xFE masked to its low two bits gives mode 2. Without a record, the
// no-protection value 0x08 both permits RIFS and turns ERP protection off. In the legacy row the
// port still notes non-HT mixed from 0x03, but the peer's HT values are reset.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectTable,
    ::testing::Values(
        ProtectCase{"NonMemberProtection", true, 0x00, 0x01, 1, 0, 0, PHY_11N, 0, 1, 1, 0, 0},
        ProtectCase{"TwentyMhzProtection", true, 0x08, 0xFE, 0, 0, 1, PHY_11VHT5G_ONLY, 0, 7, 2, 1, 1},
        ProtectCase{"NoRecordRifsFromTheNoProtectionFlag", false, 0, 0, 1, 0x08, 0, PHY_11AN_MIXED, 0, 0, 0, 0, 1},
        ProtectCase{"LegacyModeIgnoresTheRecord", true, 0x08, 0x03, 0, 0, 1, PHY_11A, 1, 7, 0, 2, 0}),
    [](const ::testing::TestParamInfo<ProtectCase>& info) { return std::string(info.param.name); });

// ---- HT check ----------------------------------------------------------------------------

class HtCheckTest : public LinkSettingsTest {
protected:
    // The baseline is a 40 MHz link: primary channel 36, secondary 40 above it, centre 38. Each
    // test then changes one side of it, such as the channel list, the antennas or the peer's
    // capabilities.
    void SetUp() override {
        LinkSettingsTest::SetUp();
        AddPeers();
        adapter->Defaults.AntennaConfig = 0x22;
        port0.WirelessMode = PHY_11AN_MIXED;
        port0.Channel = 36;
        port0.CentralChannel = 38;
        // Own: wide channel, greenfield, SGI 20/40, TX STBC, RX STBC 1, 7935, LDPC.
        port0.HtCapabilityInfo[1] = 0x0001 | 0x0010 | 0x0020 | 0x0040 | 0x0080 | 0x0100 | 0x0800 | 0x2000;
        // The length exponent 3 sits in bits 0-1 and the density 4 starts at bit 2, which makes
        // 0x13.
        port0.AmpduParameters[1] = 0x03 | (4u << 2);
        peerCap_[0] = 0x00;
        peerCap_[1] = 0x00;
        peerOp_[1] = HT_OP_WIDTH | HT_OP_OFFSET_ABOVE;
        Channels({36, 40, 44});
    }
    // Replaces the regulatory channel list. The HT check needs the secondary channel in it before
    // it keeps 40 MHz.
    void Channels(std::initializer_list<UCHAR> list) {
        CHANNEL_LIST* l = &adapter->RegDomain.ChannelList;
        l->Count = 0;
        for (UCHAR ch : list) l->Entries[l->Count++].Channel = ch;
    }
    // Fills the HT capabilities body in its over-the-air layout, low byte first. Bytes 3 to 18,
    // the MCS set, stay zero, so the active MCS values the tests expect come from the port's own
    // settings.
    void PeerCap(USHORT cap, UCHAR ampdu, USHORT ext) {
        peerCap_[0] = (UCHAR)cap;
        peerCap_[1] = (UCHAR)(cap >> 8);
        peerCap_[2] = ampdu;
        peerCap_[19] = (UCHAR)ext;
        peerCap_[20] = (UCHAR)(ext >> 8);
    }
    BOOLEAN Check(UCHAR wlan) {
        return LXMPCheckHt(adapter.get(), &port0, wlan, peerCap_, peerOp_, 0, nullptr);
    }
    UCHAR peerCap_[HT_CAP_BODY_BYTES] = {};
    UCHAR peerOp_[HT_OP_BODY_BYTES] = {};
};

TEST_F(HtCheckTest, IndexOutOfTheTableChangesNothing) {
    ap_->FlagWord = 0x40000000;
    adapter->Phy.ActiveMcs[0] = 0x11;
    EXPECT_FALSE(LXMPCheckHt(adapter.get(), &port0, 31, peerCap_, peerOp_, 0, nullptr));
    EXPECT_FALSE(LXMPCheckHt(adapter.get(), &port0, 200, peerCap_, peerOp_, 0, nullptr));
    // A valid index with no capability body is refused in the same way, before the entry or the
    // active MCS set changes.
    EXPECT_FALSE(LXMPCheckHt(adapter.get(), &port0, ap_->WlanIndex, nullptr, peerOp_, 0, nullptr));
    EXPECT_EQ(ap_->FlagWord, 0x40000000u);
    EXPECT_EQ(adapter->Phy.ActiveMcs[0], 0x11);
}

TEST_F(HtCheckTest, SharedCapabilitiesAndEntryFlags) {
    port0.Phy.HtcOption = 1;
    // Peer: greenfield, SGI 20, SGI 40, TX STBC, RX STBC 1; A-MPDU factor 1, density 6; +HTC, bit 10.
    PeerCap(0x0010 | 0x0020 | 0x0040 | 0x0080 | 0x0100, 0x01 | (6u << 2), 0x0C00);
    ASSERT_TRUE(Check(ap_->WlanIndex));
    // Only the low 16 bits are compared. The greenfield bit the peer sends adds nothing here,
    // though it does appear in ActiveHtCap below.
    EXPECT_EQ(ap_->FlagWord & 0xFFFFu,
              MAC_FLAG_HT_SGI_20 | MAC_FLAG_HT_SGI_40 | MAC_FLAG_HT_TX_STBC | MAC_FLAG_HT_RX_STBC | MAC_FLAG_HT_HTC);
    // The peer asks for density 6 and the port has 4; the larger value, meaning the wider spacing,
    // is kept.
    EXPECT_EQ(ap_->Phy.AmpduDensity, 6);
    // The peer's exponent 1 stands for 2^(13+1)-1 bytes, about 16 KB, and it wins over the port's
    // 3.
    EXPECT_EQ(ap_->Phy.MaxAmpduSize, 16);
    const PHY_CONTEXT& a = adapter->Phy;
    EXPECT_EQ(a.ActiveMcs[0], 0xFF);
    EXPECT_EQ(a.ActiveMcs[1], 0xFF);
    EXPECT_EQ(a.ActiveMcs[2], 0x00);
    EXPECT_EQ(a.Bw40InUse, 1);
    // 40 MHz, greenfield, 7935, SGI 20/40, TX STBC (peer receives), RX STBC (peer sends).
    EXPECT_EQ(a.ActiveHtCap, 0x0002 | 0x0010 | 0x0800 | 0x0020 | 0x0040 | 0x0080 | 0x0100);
    // This is the port's own A-MPDU byte, unchanged by the smaller limit the peer sent.
    EXPECT_EQ(a.ActiveAmpdu, 0x03 | (4u << 2));
    EXPECT_EQ(a.ActiveExtHtCap, 0x0C00);
    EXPECT_EQ(ap_->Phy.ExtHtCap & 0x0400, 0x0400);
    EXPECT_EQ(port0.CentralChannel, 38);
}

TEST_F(HtCheckTest, MissingSecondaryChannelFallsBackTo20) {
    // The peer still announces 40 MHz, but channel 40 is gone, so the centre falls back to the
    // primary channel and the port's own width bits are cleared as well.
    Channels({36, 44});
    ASSERT_TRUE(Check(ap_->WlanIndex));
    EXPECT_EQ(adapter->Phy.ActiveHtCap & 0x0002, 0);
    EXPECT_EQ(adapter->Phy.Bw40InUse, 0);
    EXPECT_EQ(port0.CentralChannel, 36);
    EXPECT_EQ(port0.HtCapabilityInfo[1] & 0x0003, 0);
}

struct HtLimitCase {
    const char* name;
    USHORT antenna;
    UCHAR mcsLimit, streamSetting, bwLimit, restrict013;
    USHORT fixedFlags;
    UCHAR m1, m2, bw40, sgi40;
    UCHAR density;          // peer's density field
    UCHAR expectDensity;
};

class HtLimits : public HtCheckTest, public ::testing::WithParamInterface<HtLimitCase> {};

TEST_P(HtLimits, McsWidthAndDensity) {
    const HtLimitCase& c = GetParam();
    adapter->Defaults.AntennaConfig = c.antenna;
    port0.Phy.McsLimit = c.mcsLimit;
    port0.Phy.StreamSetting = c.streamSetting;
    port0.Phy.Restrict013 = c.restrict013;
    port0.Phy.FixedMcsFlags = c.fixedFlags;
    // These three bytes are filled for every row but should count only where the fixed flags
    // contain 0x100; the other rows would expose a leak.
    port0.Phy.FixedMcs[0] = 0x0F;
    port0.Phy.FixedMcs[1] = 0x03;
    port0.Phy.FixedMcs[2] = 0x01;
    adapter->Phy.BandwidthLimit = c.bwLimit;
    PeerCap(0x0040, (UCHAR)(c.density << 2), 0);
    ASSERT_TRUE(Check(ap_->WlanIndex));
    EXPECT_EQ(adapter->Phy.ActiveMcs[1], c.m1);
    EXPECT_EQ(adapter->Phy.ActiveMcs[2], c.m2);
    EXPECT_EQ(adapter->Phy.Bw40InUse, c.bw40);
    EXPECT_EQ((adapter->Phy.ActiveHtCap & 0x0040) != 0, c.sgi40 != 0);
    // The result never drops below 5 in these rows: a peer value of 0 becomes 5 even though the
    // port's own density is 4, while 7 stays 7.
    EXPECT_EQ(ap_->Phy.AmpduDensity, c.expectDensity);
}

// McsLimit leaves 63, binary 00111111, so MCS 14 and 15 drop out of the second byte. Bandwidth
// limit 0x02 blocks 40 MHz on channel 36, while 0x01 does not. Losing 40 MHz does not remove the
// 40 MHz short guard interval bit; only the Restrict013 row does that.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtLimits,
    ::testing::Values(HtLimitCase{"OnePath", 0x11, 0, 0, 0, 0, 0, 0x00, 0x00, 1, 1, 7, 7},
                      HtLimitCase{"McsLimit", 0x22, 1, 0, 0, 0, 0, 63, 0x00, 1, 1, 0, 5},
                      HtLimitCase{"ThreeStreams", 0x33, 0, 3, 0, 0, 0, 0xFF, 0xFF, 1, 1, 5, 5},
                      HtLimitCase{"FixedMcsThreePaths", 0x33, 0, 0, 0, 0, 0x100, 0x03, 0x01, 1, 1, 5, 5},
                      HtLimitCase{"FixedFlagNo40", 0x22, 0, 0, 0, 0, 0x400, 0xFF, 0x00, 0, 1, 5, 5},
                      HtLimitCase{"BandLimit5GHz", 0x22, 0, 0, 0x02, 0, 0, 0xFF, 0x00, 0, 1, 5, 5},
                      HtLimitCase{"BandLimit24GHzOnly", 0x22, 0, 0, 0x01, 0, 0, 0xFF, 0x00, 1, 1, 5, 5},
                      HtLimitCase{"Restrict013NoSgi40", 0x22, 0, 0, 0, 1, 0, 0xFF, 0x00, 1, 0, 5, 5}),
    [](const ::testing::TestParamInfo<HtLimitCase>& info) { return std::string(info.param.name); });

TEST_F(HtCheckTest, VhtCopyOnlyWithVhtOnBothSides) {
    VHT_CAP_BODY peer{};
    peer.CapInfo = 0x1234;
    ASSERT_TRUE(LXMPCheckHt(adapter.get(), &port0, ap_->WlanIndex, peerCap_, peerOp_, 1, &peer));
    // The check still succeeds; only the copy of the VHT body is skipped until VhtEnabled is set.
    EXPECT_EQ(ap_->Phy.VhtPresent, 0);   // the port has no VHT
    port0.Mlme.VhtEnabled = 1;
    ASSERT_TRUE(LXMPCheckHt(adapter.get(), &port0, ap_->WlanIndex, peerCap_, peerOp_, 1, &peer));
    EXPECT_EQ(ap_->Phy.VhtPresent, 1);
    EXPECT_EQ(V(ap_->Phy.VhtCap.CapInfo), 0x1234u);
}

// ---- management rate --------------------------------------------------------------------

struct MlmeRateCase {
    // Rates are raw element bytes: the top bit marks a basic rate and the rest counts 500 kbit/s
    // units, so 0x8C is 6 Mbit/s. Index 0-3 are the CCK rates and 4-11 the OFDM rates from 6 to 54
    // Mbit/s.
    const char* name;
    UCHAR mode, channel;
    std::vector<UCHAR> sup, ext;
    UCHAR index;
};

class MlmeRate : public LinkSettingsTest, public ::testing::WithParamInterface<MlmeRateCase> {};

TEST_P(MlmeRate, IndexAndWords) {
    const MlmeRateCase& c = GetParam();
    AddPeers();
    // The group entry carries the broadcast rate; without one the update only leaves a trace, as
    // the last test shows.
    other_->Role = MAC_ROLE_GROUP;
    port0.WirelessMode = c.mode;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!c.sup.empty()) std::memcpy(adapter->Phy.BssSupRate, c.sup.data(), c.sup.size());
    adapter->Phy.BssSupRateLen = (UCHAR)c.sup.size();
    if (!c.ext.empty()) std::memcpy(adapter->Phy.BssExtRate, c.ext.data(), c.ext.size());
    adapter->Phy.BssExtRateLen = (UCHAR)c.ext.size();
    LXMPUpdateMlmeRate(adapter.get(), c.channel);
    EXPECT_EQ(port0.Phy.MgmtRateIndex, c.index);
    const ULONG w = port0.Phy.MgmtRate;
    EXPECT_EQ(READ_PHY_CFG_MODE(adapter.get(), w), c.index < 4 ? PHY_CFG_MODE_CCK : PHY_CFG_MODE_OFDM);
    // OFDM numbering starts again at 0, so index 7 becomes MCS 3.
    EXPECT_EQ(READ_PHY_CFG_MCS(adapter.get(), w), c.index < 4 ? c.index : c.index - 4u);
    EXPECT_EQ(READ_PHY_CFG_MODE(adapter.get(), other_->Phy.DataRate), READ_PHY_CFG_MODE(adapter.get(), w));
    // The group entry takes the mode of the management rate but always MCS 0, even in the row
    // where the port itself uses MCS 3.
    EXPECT_EQ(READ_PHY_CFG_MCS(adapter.get(), other_->Phy.DataRate), 0u);
}

// In LowestWhenPreferredMissing the smallest rate is 0x24, 18 Mbit/s, found in the extended list,
// which is index 7. With no rates at all the index ends at 11. In the last row 0x0C ends the
// search, so the lower 0x02 after it is not chosen.
INSTANTIATE_TEST_SUITE_P(
    Cases, MlmeRate,
    ::testing::Values(MlmeRateCase{"FiveGhzOfdm", PHY_11ABGN_MIXED, 36, {0x8C, 0x18, 0x30}, {}, 4},
                      MlmeRateCase{"TwoGhzCck", PHY_11BGN_MIXED, 6, {0x82, 0x84, 0x8B, 0x96}, {0x0C}, 0},
                      MlmeRateCase{"OfdmOnlyOn2GhzInG", PHY_11G, 6, {0x0C, 0x12}, {}, 4},
                      MlmeRateCase{"LowestWhenPreferredMissing", PHY_11A, 36, {0x48, 0x30, 0x6C}, {0x24}, 7},
                      MlmeRateCase{"NoRates", PHY_11A, 36, {}, {}, 11},
                      MlmeRateCase{"PreferredStopsTheWalk", PHY_11N, 6, {0x0C, 0x02}, {}, 4}),
    [](const ::testing::TestParamInfo<MlmeRateCase>& info) { return std::string(info.param.name); });

// AddPeers is not called, so port 0 exists but no entry has the group role.
TEST_F(LinkSettingsTest, MlmeRateWithoutBroadcastEntryIsTraced) {
    ossim::ClearTrace();
    LXMPUpdateMlmeRate(adapter.get(), 6);
    EXPECT_TRUE(ossim::TraceContains("no port 0 broadcast entry"));
}

}  // namespace
