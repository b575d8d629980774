// The own VHT elements, VHT negotiation, and the rate updates of a port.
#include <gtest/gtest.h>

#include <string>

#include "phy/phy_fixture.h"

namespace {

// Packed fields go to the checks by value (never by a misaligned reference).
template <class T>
T V(T value) {
    return value;
}

using phytest::HtConfig;

// Builds the port's own VHT elements with VhtInitCtrl and then lets LXMPCheckVht intersect them
// with a peer's. The order matters: negotiation starts from the bodies that the init call left in
// the port.
class VhtTest : public phytest::PhyTest {};

// The wireless mode decides the outcome: a VHT mode fills the elements and sets VhtEnabled, and a
// later call under 11AN mixed clears it again. Two versions are kept, the full own one and an
// advertised one.
TEST_F(VhtTest, InitBuildsTheOwnElements) {
    port0.WirelessMode = PHY_11VHT;
    VhtInitCtrl(A(), &port0);
    EXPECT_EQ(port0.Mlme.VhtEnabled, 1);
    EXPECT_EQ(port0.Phy.VhtFlag2, 1);
    const VHT_CAP_BODY& c = port0.Phy.VhtCap;
    // 7991, SGI 80, SU beamformee STS 3 / sounding 1, MU beamformee, A-MPDU 7,
    // antenna consistency; no STBC (flags 2, 3 clear in 0x33); no LDPC
    // without the firmware's report.
    const ULONG expected = VHT_CAP_MAX_MPDU_7991 | VHT_CAP_SGI_80 | VHT_CAP_SU_BFEE | (3u << 13) | (1u << 16) |
                           VHT_CAP_MU_BFEE | (7u << 23) | VHT_CAP_RX_ANT_CONSISTENT | VHT_CAP_TX_ANT_CONSISTENT;
    EXPECT_EQ(V(c.CapInfo), expected);
    // The map has two bits per stream, starting at the lowest: 0 is MCS 0-7, 1 is 0-8, 2 is 0-9
    // and 3 is no support. 0xFFFA therefore means MCS 9 on streams 1 and 2 and nothing above.
    EXPECT_EQ(V(c.RxMcsMap), 0xFFFAu);
    // The top rate in Mbit/s of two streams at MCS 9, 80 MHz and short GI, with the fraction
    // dropped.
    EXPECT_EQ(V(c.RxHighest), 866u);
    EXPECT_EQ(V(c.TxMcsMap), 0xFFFAu);
    // The advertised copy passes through a mask, so it may carry fewer bits than the own
    // capabilities. The two operation bodies differ as well: width 1 in the own one, 0 in the
    // advertised one.
    EXPECT_EQ(V(port0.Phy.VhtCapAdvertised.CapInfo), expected & VHT_CAP_ADVERTISED_MASK);
    EXPECT_EQ(V(port0.Phy.VhtCapAdvertised.TxHighest), 866u);
    EXPECT_EQ(V(port0.Phy.VhtOp.ChannelWidth), 1);
    EXPECT_EQ(V(port0.Phy.VhtOpAdvertised.ChannelWidth), 0);
    EXPECT_EQ(V(port0.Phy.VhtOp.BasicMcsMap), 0xFFFAu);
    EXPECT_EQ(V(port0.Phy.VhtOpAdvertised.BasicMcsMap), 0xFFFAu);
    EXPECT_EQ(std::memcmp(port0.VhtCapabilityArea, &c, sizeof(c)), 0);   // what the frame builders send

    // Other modes switch VHT off.
    port0.WirelessMode = PHY_11AN_MIXED;
    VhtInitCtrl(A(), &port0);
    EXPECT_EQ(port0.Mlme.VhtEnabled, 0);
}

// One row combines the configuration flags, the stream word and the LDPC inputs with the bits that
// must or must not appear.
struct CapCase {
    const char* name;
    UCHAR flags;            // "Config_11AC"
    USHORT streams;         // receive low nibble, transmit high nibble
    UCHAR fwLdpc0, fwLdpc1, disableLdpc;
    ULONG set, clear;       // capability bits that must be set / clear
    USHORT rxMap, txMap;
    UCHAR ldpcWord;
};

class VhtCaps : public VhtTest, public ::testing::WithParamInterface<CapCase> {};

// set and clear name only the bits of interest. A mask of 0 passes by itself, so a row can leave
// either side open.
TEST_P(VhtCaps, FromFlagsStreamsAndLdpc) {
    const CapCase& c = GetParam();
    adapter->Registry.Config11AC = c.flags;
    adapter->Defaults.AntennaConfig = c.streams;
    adapter->Phy.FwLdpc[0] = c.fwLdpc0;
    adapter->Phy.FwLdpc[1] = c.fwLdpc1;
    port0.Cfg.DisableTxRxLdpc = c.disableLdpc;
    port0.WirelessMode = PHY_11VHT5G_ONLY;
    VhtInitCtrl(A(), &port0);
    EXPECT_EQ(V(port0.Phy.VhtCap.CapInfo) & c.set, c.set);
    EXPECT_EQ(V(port0.Phy.VhtCap.CapInfo) & c.clear, 0u);
    EXPECT_EQ(V(port0.Phy.VhtCap.RxMcsMap), c.rxMap);
    EXPECT_EQ(V(port0.Phy.VhtCap.TxMcsMap), c.txMap);
    EXPECT_EQ(port0.Phy.VhtLdpc, c.ldpcWord);
}

// The flag value 0x0C brings STBC in both directions and no beamformee. With the stream word 0x12,
// one transmit and two receive streams, the maps part into 0xFFFE and 0xFFFA. LDPC needs the
// firmware's report, flags that permit it and no disabling: 0x33 permits it, 0x03 does not, and
// the setting 0x0C turns it off, leaving the LDPC word at 0 instead of 3.
INSTANTIATE_TEST_SUITE_P(
    Flags, VhtCaps,
    ::testing::Values(
        CapCase{"NoBeamformee", 0x00, 0x22, 0, 0, 0, 0, VHT_CAP_SU_BFEE_BITS | VHT_CAP_MU_BFEE | VHT_CAP_RX_LDPC, 0xFFFA,
                0xFFFA, 0},
        CapCase{"Stbc", 0x0C, 0x22, 0, 0, 0, VHT_CAP_TX_STBC | VHT_CAP_RX_STBC_1, VHT_CAP_SU_BFEE_BITS, 0xFFFA, 0xFFFA,
                0},
        CapCase{"OneByTwo", 0x33, 0x12, 0, 0, 0, VHT_CAP_SU_BFEE, 0, 0xFFFA, 0xFFFE, 0},
        CapCase{"LdpcBoth", 0x33, 0x22, 1, 1, 0, VHT_CAP_RX_LDPC, 0, 0xFFFA, 0xFFFA, 3},
        CapCase{"LdpcDisabledBySetting", 0x33, 0x22, 1, 1, 0x0C, 0, VHT_CAP_RX_LDPC, 0xFFFA, 0xFFFA, 0},
        CapCase{"LdpcNotPermitted", 0x03, 0x22, 1, 1, 0, 0, VHT_CAP_RX_LDPC, 0xFFFA, 0xFFFA, 0}),
    [](const ::testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

TEST_F(VhtTest, NegotiationIntersectsWithThePeer) {
    port0.WirelessMode = PHY_11VHT;
    VhtInitCtrl(A(), &port0);
    VHT_CAP_BODY peer{};
    // The own side offers 3 for the beamformee STS and this peer sounds 2, so the smaller value,
    // 2, must survive.
    peer.CapInfo = VHT_CAP_SU_BFER | (2u << VHT_CAP_SOUNDING_SHIFT);   // no LDPC, no MU beamformer
    // One stream up to MCS 9 for receive. The transmit map below has one stream with code 0, MCS
    // 0-7, and no second one.
    peer.RxMcsMap = 0xFFFE;
    peer.TxMcsMap = 0xFFFC;
    VHT_OP_BODY op{};
    op.ChannelWidth = 1;
    op.Centre0 = 42;
    op.Centre1 = 50;
    op.BasicMcsMap = 0xFFFC;

    // 31 is refused and 30 accepted as the third argument, which pins the upper limit. The refusal
    // must also leave VhtActive at 0.
    EXPECT_FALSE(LXMPCheckVht(A(), &port0, 31, &peer, &op));
    EXPECT_EQ(adapter->Phy.VhtActive, 0);
    ASSERT_TRUE(LXMPCheckVht(A(), &port0, 30, &peer, &op));
    EXPECT_EQ(adapter->Phy.VhtActive, 1);
    const VHT_CAP_BODY& n = adapter->Phy.NegotiatedVhtCap;
    EXPECT_EQ(V(n.RxMcsMap), 0xFFFEu);          // stream 2 dropped, stream 1 keeps the own value
    EXPECT_EQ(V(n.TxMcsMap), 0xFFFEu);
    EXPECT_TRUE(V(n.CapInfo) & VHT_CAP_SU_BFEE);
    EXPECT_EQ((V(n.CapInfo) & VHT_CAP_BFEE_STS_MASK) >> VHT_CAP_BFEE_STS_SHIFT, 2u);   // the peer sounds 2
    EXPECT_FALSE(V(n.CapInfo) & VHT_CAP_MU_BFEE);
    EXPECT_EQ(V(adapter->Phy.NegotiatedVhtOp.ChannelWidth), 1);
    EXPECT_EQ(V(adapter->Phy.NegotiatedVhtOp.Centre0), 42);
    // The peer's second centre of 50 is not taken over into the negotiated operation body.
    EXPECT_EQ(V(adapter->Phy.NegotiatedVhtOp.Centre1), 0);

    // A peer that is no beamformer: the beamformee bits go.
    peer.CapInfo = VHT_CAP_MU_BFER;
    // The operation element is optional: with a null pointer the negotiation still succeeds. The
    // peer is now an MU beamformer, so that beamformee bit stays while the SU ones go.
    ASSERT_TRUE(LXMPCheckVht(A(), &port0, 1, &peer, nullptr));
    EXPECT_EQ(V(adapter->Phy.NegotiatedVhtCap.CapInfo) & (VHT_CAP_SU_BFEE | VHT_CAP_BFEE_STS_MASK), 0u);
    EXPECT_TRUE(V(adapter->Phy.NegotiatedVhtCap.CapInfo) & VHT_CAP_MU_BFEE);

    // The same kind of peer passed a moment ago, so the refusal comes from the port's own VHT
    // byte.
    port0.Mlme.VhtEnabled = 0;
    EXPECT_FALSE(LXMPCheckVht(A(), &port0, 1, &peer, &op));
}

// Covers the two rate updates, MlmeUpdateTxRates for legacy rates and MlmeUpdateHtVhtTxRates for
// HT and VHT, by the words they leave in the port and its table entries.
class TxRateTest : public phytest::PhyTest {};

// The highest rate is the best one found in both the desired and the own list, here 11 Mbit/s as
// CCK MCS 3. Rate indexes run through 1, 2, 5.5 and 11 Mbit/s as 0-3 and then 6 to 54 Mbit/s as
// 4-11.
TEST_F(TxRateTest, LegacyWordsFromDesiredAndOwnRates) {
    // Desired CCK only, own rates the 2.4 GHz mixed set.
    const UCHAR desired[4] = {0x02, 0x04, 0x0B, 0x16};
    std::memcpy(port0.Phy.DesiredRates, desired, 4);
    const UCHAR sup[4] = {0x82, 0x84, 0x0B, 0x16};
    // 0xE0 is 48 Mbit/s (0x60) with the basic mark 0x80, which puts index 10 into the basic
    // bitmap.
    const UCHAR ext[4] = {0x0C, 0x18, 0x30, 0xE0};
    std::memcpy(port0.Phy.SupRate, sup, 4);
    port0.Phy.SupRateLen = 4;
    std::memcpy(port0.Phy.ExtRate, ext, 4);
    port0.Phy.ExtRateLen = 4;
    port0.WirelessMode = PHY_11BG_MIXED;
    // The group entry is added before the update so that it can receive the management rate.
    PMAC_TABLE_ENTRY group = AddGroup();
    ASSERT_NE(group, nullptr);
    MlmeUpdateTxRates(A(), &port0, 0);
    EXPECT_EQ(Mode(port0.Phy.HighestRate), PHY_CFG_MODE_CCK);
    EXPECT_EQ(Mcs(port0.Phy.HighestRate), 3u);
    EXPECT_EQ(port0.Phy.DataRate, port0.Phy.HighestRate);
    EXPECT_EQ(Mcs(port0.Phy.LowestRate), 0u);
    EXPECT_EQ(port0.Phy.TwoOrMoreDesired, 1);
    // 0x13F, 12 Mbit/s (bit 6, not marked but always basic), 48 Mbit/s marked (bit 10).
    EXPECT_EQ(port0.Phy.BasicRateBitmap, 0x13Fu | (1u << 6) | (1u << 10));
    // A response uses the highest basic rate not above the received one: 18 Mbit/s (7) is answered
    // at 12 (6), 36 (9) at 24 (8), and 54 (11) at 48 (10).
    EXPECT_EQ(port0.Phy.ResponseRate[7], 6);
    EXPECT_EQ(port0.Phy.ResponseRate[9], 8);
    EXPECT_EQ(port0.Phy.ResponseRate[11], 10);
    EXPECT_EQ(Mode(port0.Phy.MgmtRate), PHY_CFG_MODE_CCK);
    EXPECT_EQ(port0.Phy.MgmtRateIndex, 0);
    EXPECT_EQ(group->Phy.DataRate, port0.Phy.MgmtRate);
}

TEST_F(TxRateTest, ConnectedUsesTheBssRatesAndTheDesiredLimit) {
    const UCHAR desired[12] = {0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    std::memcpy(port0.Phy.DesiredRates, desired, 12);
    const UCHAR bss[3] = {0x8C, 0x98, 0x30};   // 6, 12 basic, 24
    std::memcpy(adapter->Phy.BssSupRate, bss, 3);
    adapter->Phy.BssSupRateLen = 3;
    // Once connected, the update takes the BSS rates from the adapter in place of the port's own
    // list, so 24 Mbit/s is the top although 54 is desired.
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    port0.WirelessMode = PHY_11VHT;
    port0.Channel = 149;
    MlmeUpdateTxRates(A(), &port0, 0);
    EXPECT_EQ(Mode(port0.Phy.HighestRate), PHY_CFG_MODE_OFDM);
    EXPECT_EQ(Mcs(port0.Phy.HighestRate), 4u);   // 24 Mbit/s
    EXPECT_EQ(Mcs(port0.Phy.LowestRate), 0u);    // 6 Mbit/s
    EXPECT_EQ(Mode(port0.Phy.MgmtRate), PHY_CFG_MODE_OFDM);   // 5 GHz
    // Index 4 is 6 Mbit/s, the lowest OFDM rate, since CCK does not exist at 5 GHz.
    EXPECT_EQ(port0.Phy.MgmtRateIndex, 4);

    // The channel-14 rule caps the desired index at 11 Mbit/s.
    port0.Phy.Channel14Rule = 1;
    port0.Channel = 14;
    MlmeUpdateTxRates(A(), &port0, 0);
    EXPECT_EQ(port0.Phy.HighestDesiredIndex, 3);
    EXPECT_EQ(Mode(port0.Phy.HighestRate), PHY_CFG_MODE_CCK);
    EXPECT_EQ(Mcs(port0.Phy.HighestRate), 3u);
}

TEST_F(TxRateTest, SingleDesiredRateIsPushedToTheAccessPoint) {
    PMAC_TABLE_ENTRY ap = AddAp();
    ASSERT_NE(ap, nullptr);
    // The entry's bandwidth is set beforehand to show that the legacy push replaces mode and MCS
    // and leaves this field alone.
    WRITE_PHY_CFG_BW(A(), ap->Phy.HighestRate, 1);
    port0.Phy.DesiredRates[0] = 0x0C;
    port0.Phy.SupRate[0] = 0x8C;
    port0.Phy.SupRateLen = 1;
    MlmeUpdateTxRates(A(), &port0, 1);
    EXPECT_EQ(Mode(ap->Phy.DataRate), PHY_CFG_MODE_OFDM);
    EXPECT_EQ(Mcs(ap->Phy.HighestRate), 0u);
    EXPECT_EQ(Bw(ap->Phy.HighestRate), 1u);   // the entry's bandwidth stays
}

TEST_F(TxRateTest, HtWordFromTheOwnSettings) {
    port0.Channel = 6;
    // The automatic MCS resolves to 15, the top of the two streams set up by the fixture, and 0
    // becomes the lowest rate. Width, guard interval and STBC are carried into the word.
    port0.Cfg.TransmitSetting = HtConfig(33, 1, 1, 1, 0, 1);
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);   // builds the HT word on the way
    const ULONG w = port0.Phy.HighestRate;
    EXPECT_EQ(Mode(w), PHY_CFG_MODE_HT_MIX);
    EXPECT_EQ(Mcs(w), 15u);
    EXPECT_EQ(Bw(w), 1u);
    EXPECT_EQ(Sgi(w), 1u);
    EXPECT_EQ(READ_PHY_CFG_STBC(A(), w), 1u);
    EXPECT_EQ(port0.Phy.DataRate, w);
    EXPECT_EQ(Mcs(port0.Phy.LowestRate), 0u);

    // A fixed MCS is the highest and the lowest rate.
    port0.Cfg.TransmitSetting = HtConfig(5, 0, 0, 0, 0, 0);
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);
    EXPECT_EQ(Mcs(port0.Phy.HighestRate), 5u);
    EXPECT_EQ(Mcs(port0.Phy.LowestRate), 5u);
    EXPECT_EQ(Bw(port0.Phy.HighestRate), 0u);

    // Connected without HT negotiated: nothing changes.
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    // HtActive is 0 here. The desired bitmap is changed after this snapshot, so an update that did
    // run would have new input to act on.
    const ULONG before = port0.Phy.HighestRate;
    port0.Phy.DesiredMcs[0] = 0xFF;
    MlmeUpdateHtVhtTxRates(A(), &port0, 1);
    EXPECT_EQ(port0.Phy.HighestRate, before);
}

// One row holds three MCS maps and the rate expected from them. streamField is streams minus one,
// as stored in the rate word.
struct VhtMcsCase {
    const char* name;
    USHORT peerBasic, negotiatedTx, ownBasic;
    ULONG mcs, streamField;
};

class VhtRateMcs : public TxRateTest, public ::testing::WithParamInterface<VhtMcsCase> {};

// The state that association and negotiation would leave is written by hand. HtActive and
// VhtActive must both be set along with the connected flag, because a connected port without HT
// keeps its old word. Operation width 1 becomes bandwidth value 2, 80 MHz, in the rate word, and
// the access point's entry must end up with the port's data rate.
TEST_P(VhtRateMcs, FromTheMaps) {
    const VhtMcsCase& c = GetParam();
    port0.Mlme.VhtEnabled = 1;
    port0.HtCapable = 1;
    port0.Phy.VhtOp.BasicMcsMap = c.ownBasic;
    adapter->Phy.VhtActive = 1;
    adapter->Phy.HtActive = 1;
    adapter->Phy.NegotiatedVhtOp.BasicMcsMap = c.peerBasic;
    adapter->Phy.NegotiatedVhtOp.ChannelWidth = 1;
    adapter->Phy.NegotiatedVhtCap.TxMcsMap = c.negotiatedTx;
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    PMAC_TABLE_ENTRY ap = AddAp();
    ASSERT_NE(ap, nullptr);
    MlmeUpdateHtVhtTxRates(A(), &port0, ap->WlanIndex);
    EXPECT_EQ(Mcs(port0.Phy.HighestRate), c.mcs);
    // The KQ5210's layout 2: mode bits 14-16 (VHT 4), streams - 1 at 17-18,
    // bandwidth 7-9 (80 MHz 2).
    EXPECT_EQ((port0.Phy.DataRate >> 14) & 7u, 4u);
    EXPECT_EQ((port0.Phy.HighestRate >> 17) & 3u, (ULONG)c.streamField);
    EXPECT_EQ((port0.Phy.HighestRate >> 7) & 7u, 2u);
    EXPECT_EQ(ap->Phy.DataRate, port0.Phy.DataRate);
}

// The second stream decides first. Peer code 1 in 0xFFF5 against own code 2 gives MCS 8, and own
// code 0 in 0xFFF0 gives MCS 7. If the peer's basic map has no second stream, the negotiated
// transmit map is used: 0xFFF6 has code 1 there, so MCS 8. If that lacks it too, the rate drops to
// one stream at MCS 9. With no second stream in the own map, MCS 0 is expected and the stream
// field stays 1.
INSTANTIATE_TEST_SUITE_P(
    Maps, VhtRateMcs,
    ::testing::Values(VhtMcsCase{"TwoStreamsMcs9", 0xFFFA, 0xFFFA, 0xFFFA, 9, 1},
                      VhtMcsCase{"PeerLimitsTo8", 0xFFF5, 0xFFFA, 0xFFFA, 8, 1},
                      VhtMcsCase{"OwnLimitsTo7", 0xFFFA, 0xFFFA, 0xFFF0, 7, 1},
                      VhtMcsCase{"PeerNoSecondUsesNegotiated", 0xFFFE, 0xFFF6, 0xFFFA, 8, 1},
                      VhtMcsCase{"SingleStream", 0xFFFE, 0xFFFE, 0xFFFA, 9, 0},
                      VhtMcsCase{"OwnHasNoSecond", 0xFFFA, 0xFFFA, 0xFFFE, 0, 1}),
    [](const ::testing::TestParamInfo<VhtMcsCase>& info) { return std::string(info.param.name); });

}  // namespace
