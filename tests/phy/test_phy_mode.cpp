// Applying a PHY mode: the coercions, the rate areas, the HT and VHT
// bodies by band and bandwidth, the desired MCS bitmap and the rate word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phy/phy_fixture.h"

namespace {

// Packed fields go to the checks by value (never by a misaligned reference).
template <class T>
T V(T value) {
    return value;
}

using phytest::HtConfig;

// Applies a mode to port 0 and reads back what was derived from it. The tests first fill the port
// and adapter fields that act as input, then call MlmeInfoSetPhyMode, whose last argument of 1
// forces the work even when the mode is unchanged. The fixture's two-stream antenna word 0x22
// holds unless a test replaces it.
class PhyModeApply : public phytest::PhyTest {};

// One row gives the mode asked for with the settings that may lower it, then the mode expected and
// the rates and capability bytes that go with it.
struct ModeCase {
    const char* name;
    UCHAR asked;
    UCHAR vhtAllowed;       // the port's VHT-enabled byte before
    ULONG cipher;           // the port's pairwise cipher
    UCHAR restricted;       // "ProhibitTKIPonHT" and a connect mark
    UCHAR applied;
    UCHAR supLen, extLen, desiredFirst;
    UCHAR ht, vht;          // HT-enabled, VHT-enabled after
};

class PhyModeCoercion : public PhyModeApply, public ::testing::WithParamInterface<ModeCase> {};

// A mode can be lowered before it is applied. VHT asked with the VHT byte at 0 becomes 11ABGN
// mixed, which keeps HT. With the restriction on, 11N with cipher 2 becomes 11G and VHT 5 GHz-only
// with cipher 0x101 becomes 11A. Cipher 4, or cipher 2 without the restriction, keeps 11N.
TEST_P(PhyModeCoercion, AppliesTheModeAndItsRates) {
    const ModeCase& c = GetParam();
    port0.Mlme.VhtEnabled = c.vhtAllowed;
    port0.Mlme.PairwiseCipher = c.cipher;
    // The one case value feeds both the prohibition and the connect mark, so the rows cover both
    // on or both off and no mixture.
    port0.Cfg.ProhibitTkipOnHt = c.restricted;
    port0.ConnectFlags[0] = c.restricted;
    port0.Channel = 36;
    // MCS 33 stands for automatic selection, so no fixed rate takes part in these cases.
    port0.Cfg.TransmitSetting = HtConfig(33, 0, 0, 0, 0, 0);
    MlmeInfoSetPhyMode(A(), &port0, c.asked, 1);
    // The applied mode is kept in three places, two on the port and one on the adapter, and they
    // have to agree after a coercion.
    EXPECT_EQ(port0.WirelessMode, c.applied);
    EXPECT_EQ(port0.Mlme.PhyMode, c.applied);
    EXPECT_EQ(adapter->Phy.PhyMode, c.applied);
    EXPECT_EQ(port0.Phy.SupRateLen, c.supLen);
    EXPECT_EQ(port0.Phy.ExtRateLen, c.extLen);
    EXPECT_EQ(port0.Phy.DesiredRates[0], c.desiredFirst);
    EXPECT_EQ(port0.HtCapable, c.ht);
    EXPECT_EQ(port0.Mlme.VhtEnabled, c.vht);
}

// 0x02: CCK first (2.4 GHz sets), 0x0C: OFDM first (5 GHz-only sets).
INSTANTIATE_TEST_SUITE_P(
    Modes, PhyModeCoercion,
    ::testing::Values(ModeCase{"BgMixed", PHY_11BG_MIXED, 0, 0, 0, PHY_11BG_MIXED, 8, 4, 0x02, 0, 0},
                      ModeCase{"B", PHY_11B, 0, 0, 0, PHY_11B, 4, 0, 0x02, 0, 0},
                      ModeCase{"A", PHY_11A, 0, 0, 0, PHY_11A, 8, 0, 0x0C, 0, 0},
                      ModeCase{"G", PHY_11G, 0, 0, 0, PHY_11G, 8, 4, 0x02, 0, 0},
                      ModeCase{"N", PHY_11N, 0, 0, 0, PHY_11N, 8, 4, 0x02, 1, 0},
                      ModeCase{"AnMixed", PHY_11AN_MIXED, 0, 0, 0, PHY_11AN_MIXED, 8, 0, 0x0C, 1, 0},
                      ModeCase{"AgnMixed", PHY_11AGN_MIXED, 0, 0, 0, PHY_11AGN_MIXED, 8, 0, 0x0C, 1, 0},
                      ModeCase{"Vht", PHY_11VHT, 1, 0, 0, PHY_11VHT, 8, 4, 0x02, 1, 1},
                      ModeCase{"Vht5gOnly", PHY_11VHT5G_ONLY, 1, 0, 0, PHY_11VHT5G_ONLY, 8, 0, 0x0C, 1, 1},
                      ModeCase{"VhtWithoutPermission", PHY_11VHT, 0, 0, 0, PHY_11ABGN_MIXED, 8, 4, 0x02, 1, 0},
                      ModeCase{"Mode13", 13, 0, 0, 0, PHY_11BGN_MIXED, 8, 4, 0x02, 1, 0},
                      ModeCase{"TkipNoN", PHY_11N, 0, 2, 1, PHY_11G, 8, 4, 0x02, 0, 0},
                      ModeCase{"WepNoVht5g", PHY_11VHT5G_ONLY, 1, 0x101, 1, PHY_11A, 8, 0, 0x0C, 0, 1},
                      ModeCase{"WepNoBgn", PHY_11BGN_MIXED, 0, 1, 1, PHY_11BG_MIXED, 8, 4, 0x02, 0, 0},
                      ModeCase{"CcmpKeepsN", PHY_11N, 0, 4, 1, PHY_11N, 8, 4, 0x02, 1, 0},
                      ModeCase{"TkipUnmarkedKeepsN", PHY_11N, 0, 2, 0, PHY_11N, 8, 4, 0x02, 1, 0}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The rate length of 0 shows that the unforced call returned before building anything, since a
// forced call with the same mode writes 8 rates.
TEST_F(PhyModeApply, UnchangedModeWithoutForceChangesNothing) {
    port0.WirelessMode = PHY_11G;
    MlmeInfoSetPhyMode(A(), &port0, PHY_11G, 0);
    EXPECT_EQ(port0.Phy.SupRateLen, 0u);
    MlmeInfoSetPhyMode(A(), &port0, PHY_11G, 1);
    EXPECT_EQ(port0.Phy.SupRateLen, 8u);
    // Rates are in units of 500 kbit/s with 0x80 marking a basic rate. The first four are 1, 2,
    // 5.5 and 11 Mbit/s, marked, followed by 9, 18, 36 and 54. The extended list holds 6, 12, 24
    // and 48.
    const UCHAR sup[8] = {0x82, 0x84, 0x8B, 0x96, 0x12, 0x24, 0x48, 0x6C};
    const UCHAR ext[4] = {0x0C, 0x18, 0x30, 0x60};
    EXPECT_EQ(std::memcmp(port0.Phy.SupRate, sup, 8), 0);
    EXPECT_EQ(std::memcmp(port0.Phy.ExtRate, ext, 4), 0);
    // The trace is emptied so that the message found can come only from the call with a null port.
    ossim::ClearTrace();
    MlmeInfoSetPhyMode(A(), nullptr, PHY_11G, 1);
    EXPECT_TRUE(ossim::TraceContains("without a port"));
}

// A switch from an HT mode to a legacy one leaves no HT part behind.
TEST_F(PhyModeApply, LegacyModeAfterHtDropsHt) {
    // HtCapable has to be seen at 1 first, otherwise the 0 after the switch could be just its
    // starting value.
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);
    EXPECT_EQ(port0.HtCapable, 1);
    MlmeInfoSetPhyMode(A(), &port0, PHY_11G, 1);
    EXPECT_EQ(port0.HtCapable, 0);
}

// One row gives a channel, the width and extension asked for, and the values expected wherever the
// width is recorded: port, HT operation, VHT operation and rate word. In extCha, 1 puts the second
// channel above and 3 below.
struct BandCase {
    const char* name;
    UCHAR mode;
    UCHAR channel;
    ULONG bw, extCha;
    UCHAR subMode;
    UCHAR portBw;           // port bandwidth after (0xEE: not written)
    UCHAR htOp1;            // HT operation byte 1
    UCHAR central;          // port's central channel after
    UCHAR vhtWidth, vhtCentre0;   // VHT operation width: 0 20/40 MHz, 1 80 MHz
    UCHAR location;         // primary position (0xEE: not written)
    ULONG rateBw;           // the port's transmit rate word
};

class PhyModeBands : public PhyModeApply, public ::testing::WithParamInterface<BandCase> {};

// A single mode call has to leave the port fields, both operation bodies, the rate word and the
// configuration word telling the same story about width and centre. The last check ties the 40 MHz
// capability bit to the resulting width, not to the one asked for.
TEST_P(PhyModeBands, WidthsCentresAndRateWord) {
    const BandCase& c = GetParam();
    port0.Mlme.VhtEnabled = 1;
    port0.Channel = c.channel;
    // 0xEE is none of the values the code would write here, so a field still holding it was left
    // alone. A zero could not tell 20 MHz or position 0 from a field that was never written.
    port0.CentralChannel = 0xEE;
    port0.SubMode = c.subMode;
    port0.Phy.Bandwidth = 0xEE;
    port0.Phy.PrimaryLocation = 0xEE;
    port0.Cfg.TransmitSetting = HtConfig(33, c.bw, 1, 0, 0, c.extCha);
    MlmeInfoSetPhyMode(A(), &port0, c.mode, 1);
    EXPECT_EQ(port0.Phy.Bandwidth, c.portBw);
    EXPECT_EQ(port0.HtInformationArea[0], c.channel);
    EXPECT_EQ(port0.HtInformationArea[1], c.htOp1);
    EXPECT_EQ(port0.CentralChannel, c.central);
    EXPECT_EQ(V(port0.Phy.VhtOp.ChannelWidth), c.vhtWidth);
    EXPECT_EQ(V(port0.Phy.VhtOp.Centre0), c.vhtCentre0);
    EXPECT_EQ(port0.Phy.PrimaryLocation, c.location);
    // The KQ5210's layout 2: bandwidth in bits 7-9.
    EXPECT_EQ((port0.TxRate >> 7) & 7u, c.rateBw);
    EXPECT_EQ(Mode(port0.TxRate), PHY_CFG_MODE_HT_MIX);   // HT mode value 0
    // The bandwidth written back into the configuration word.
    EXPECT_EQ(HT_CFG_BW(port0.Cfg.TransmitSetting), c.rateBw);
    // Supported width advertised exactly when wider than 20 MHz.
    EXPECT_EQ((port0.HtCapabilityArea[0] & 0x02) != 0, c.rateBw != 0);
}

// HT operation byte 1 joins the offset in its low two bits with the width bit 4: 0x05 is above,
// 0x07 below. For 80 MHz the location counts from the lowest channel, so 149 is 0 in the block
// around 155 and 48 is 3 in the block around 42. For VHT 40 MHz it is 1 above and 3 below. Channel
// 14 is special: its centre is 13 and its location is not written. The device port asks for 40 MHz
// and gets 20.
INSTANTIATE_TEST_SUITE_P(
    Bands, PhyModeBands,
    ::testing::Values(
        BandCase{"Vht80At149", PHY_11VHT5G_ONLY, 149, 2, 1, 0, 2, 0x05, 155, 1, 155, 0, 2},
        BandCase{"Vht80At48", PHY_11VHT, 48, 2, 3, 0, 2, 0x07, 42, 1, 42, 3, 2},
        BandCase{"Vht40At36Above", PHY_11VHT, 36, 1, 1, 0, 1, 0x05, 38, 0, 38, 1, 1},
        BandCase{"Vht40At14Below", PHY_11VHT, 14, 1, 3, 0, 1, 0x07, 13, 0, 13, 0xEE, 1},
        BandCase{"Vht40At6Below", PHY_11VHT, 6, 1, 3, 0, 1, 0x07, 4, 0, 4, 3, 1},
        BandCase{"Ht40At6Above", PHY_11BGN_MIXED, 6, 1, 1, 0, 1, 0x05, 0xEE, 0, 0, 0xEE, 1},
        BandCase{"Ht20At36", PHY_11AN_MIXED, 36, 0, 0, 0, 0xEE, 0x00, 36, 0, 0, 0xEE, 0},
        BandCase{"Vht20OnAccessPoint", PHY_11VHT, 40, 0, 0, PORT_SUBTYPE_AP_BY_OPMODE, 0, 0x00, 40, 0, 0, 0xEE, 0},
        BandCase{"DevicePortForcedTo20", PHY_11BGN_MIXED, 6, 1, 1, PORT_SUBTYPE_P2P_DEVICE, 0xEE, 0x00, 6, 0, 0, 0xEE,
                 0}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

// The stream counts come from two sources. The firmware byte carries the transmit count in its
// high nibble, while the antenna word has transmit in the high nibble and receive in the low one.
struct McsCase {
    const char* name;
    UCHAR fwStreams;        // firmware stream byte (0: not reported)
    USHORT antenna;         // the adapter's stream word
    UCHAR mode;
    ULONG mcs;
    UCHAR m0, m1, m2;
    UCHAR rx1, rx2;         // HT capabilities body receive MCS bytes 1 and 2
};

class PhyModeMcs : public PhyModeApply, public ::testing::WithParamInterface<McsCase> {};

// Two results are kept apart: the desired bitmap follows the transmit streams and the configured
// MCS, the receive bytes of the HT body follow the receive streams of the antenna word. Byte 3 is
// 0xFF in each case because each one has at least one receive stream.
TEST_P(PhyModeMcs, DesiredBitmapByStreams) {
    const McsCase& c = GetParam();
    adapter->FwEvent.StreamCap[0] = c.fwStreams;
    adapter->Defaults.AntennaConfig = c.antenna;
    port0.Mlme.VhtEnabled = 1;
    port0.Cfg.TransmitSetting = HtConfig(c.mcs, 0, 0, 0, 0, 0);
    MlmeInfoSetPhyMode(A(), &port0, c.mode, 1);
    EXPECT_EQ(port0.Phy.DesiredMcs[0], c.m0);
    EXPECT_EQ(port0.Phy.DesiredMcs[1], c.m1);
    EXPECT_EQ(port0.Phy.DesiredMcs[2], c.m2);
    EXPECT_EQ(port0.HtCapabilityArea[3], 0xFF);
    EXPECT_EQ(port0.HtCapabilityArea[4], c.rx1);
    EXPECT_EQ(port0.HtCapabilityArea[5], c.rx2);
}

// A fixed MCS sets one bit: 12 is bit 4 of byte 1, 20 is bit 4 of byte 2, and 32 sets none. A
// value beyond the possible range counts as automatic: 9 with one HT stream, or 12 in VHT, while 9
// with one VHT stream is valid and gives 0x02 in byte 1. Firmware byte 0x30 opens the third
// desired byte but leaves the third receive byte at 0 with antenna word 0x22. Firmware byte 0x70
// is not accepted, so the antenna word decides.
INSTANTIATE_TEST_SUITE_P(
    Streams, PhyModeMcs,
    ::testing::Values(McsCase{"TwoAuto", 0, 0x22, PHY_11N, 33, 0xFF, 0xFF, 0, 0xFF, 0},
                      McsCase{"TwoFixed12", 0, 0x22, PHY_11N, 12, 0x00, 0x10, 0, 0xFF, 0},
                      McsCase{"TwoMcs32", 0, 0x22, PHY_11N, 32, 0, 0, 0, 0xFF, 0},
                      McsCase{"TwoVhtMcs12IsAuto", 0, 0x22, PHY_11VHT, 12, 0xFF, 0xFF, 0, 0xFF, 0},
                      McsCase{"FirmwareSaysThree", 0x30, 0x22, PHY_11N, 33, 0xFF, 0xFF, 0xFF, 0xFF, 0},
                      McsCase{"ThreeFixed20", 0x30, 0x33, PHY_11N, 20, 0, 0, 0x10, 0xFF, 0xFF},
                      McsCase{"OneAuto", 0, 0x11, PHY_11N, 33, 0xFF, 0, 0, 0, 0},
                      McsCase{"OneMcs32", 0, 0x11, PHY_11N, 32, 0, 0, 0, 0, 0},
                      McsCase{"OneFixed9IsAuto", 0, 0x11, PHY_11N, 9, 0xFF, 0, 0, 0, 0},
                      McsCase{"OneVhtMcs9", 0, 0x11, PHY_11VHT, 9, 0, 0x02, 0, 0, 0},
                      McsCase{"BadFirmwareNibbleFallsBack", 0x70, 0x11, PHY_11N, 33, 0xFF, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<McsCase>& info) { return std::string(info.param.name); });

TEST_F(PhyModeApply, CapabilityBitsFromTheSecondWordStbcAndGuardInterval) {
    // Second word: spacing 5, 7935-byte A-MSDU, SM power save 3, coexistence.
    port0.Cfg.BaCapability = (5u << 19) | (1u << 23) | (3u << 24) | (1u << 27);
    port0.Cfg.TransmitSetting = HtConfig(33, 0, 1, 1, 3, 0);   // SGI, STBC, HT mode 3
    port0.Phy.ReverseDirection = 1;
    port0.Mlme.VhtEnabled = 1;
    MlmeInfoSetPhyMode(A(), &port0, PHY_11VHT, 1);
    // The body is little-endian, so the low byte comes first whatever the host's byte order.
    const USHORT cap = (USHORT)(port0.HtCapabilityArea[0] | (port0.HtCapabilityArea[1] << 8));
    EXPECT_EQ(cap, HT_CAP_AMSDU_7935 | HT_CAP_SM_PS_MASK | HT_CAP_GREENFIELD | HT_CAP_SGI_20 | HT_CAP_SGI_40 |
                       HT_CAP_TX_STBC | HT_CAP_RX_STBC_1);
    EXPECT_EQ(port0.HtCapabilityInfo[0], cap);
    // The low two bits are the largest A-MPDU length exponent, 3, and the spacing of 5 sits above
    // them: 3 + 20 = 0x17. The port keeps the same byte in AmpduParameters.
    EXPECT_EQ(port0.HtCapabilityArea[2], 3u | (5u << 2));
    EXPECT_EQ(port0.AmpduParameters[1], 3u | (5u << 2));
    // Extended HT: bits 9, 10, 11.
    EXPECT_EQ(port0.HtCapabilityArea[19], 0x00);
    // Bytes 19 and 20 form one little-endian field, so bits 9 to 11 land in the second byte as
    // bits 1 to 3, which is 0x0E.
    EXPECT_EQ(port0.HtCapabilityArea[20], 0x0E);
    EXPECT_EQ(port0.Phy.ExtCap[0], 0x01);
    EXPECT_EQ(port0.Phy.ExtCap[7], 0x40);   // operating mode notification
    EXPECT_EQ(Mode(port0.TxRate), PHY_CFG_MODE_OFDM);   // HT mode value 3
    EXPECT_EQ(Sgi(port0.TxRate), 1u);

    // One transmit stream: no transmit STBC; the STBC-off flag: no receive STBC.
    adapter->Defaults.AntennaConfig = 0x12;
    // The antenna word just set has one transmit and two receive streams. STBC stays requested in
    // the next line, so its absence in both directions comes from the stream count and this flag,
    // not from the setting.
    port0.Phy.StbcOff = 1;
    port0.Cfg.TransmitSetting = HtConfig(33, 0, 0, 1, 0, 0);
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);
    EXPECT_EQ(port0.HtCapabilityInfo[0] & (HT_CAP_TX_STBC | HT_CAP_RX_STBC_MASK | HT_CAP_GREENFIELD), 0);
    EXPECT_EQ(port0.HtCapabilityInfo[1] & (HT_CAP_SGI_20 | HT_CAP_SGI_40), 0);
    // The earlier VHT call set this byte to 0x40, so applying 11N must also take the old bit away.
    EXPECT_EQ(port0.Phy.ExtCap[7], 0x00);
}

TEST_F(PhyModeApply, LdpcPermissionsFollowTheFirmwareAndTheSetting) {
    adapter->Phy.FwLdpc[0] = 1;
    adapter->Phy.FwLdpc[1] = 1;
    // The firmware reports LDPC in both places, so the difference between the two bits below comes
    // from this setting: bit 0 removes the second and keeps the first.
    port0.Cfg.DisableTxRxLdpc = 0x01;
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);
    EXPECT_EQ(port0.HtCapabilityInfo[1] & (HT_CAP_LDPC_A | HT_CAP_LDPC_B), HT_CAP_LDPC_A);
    EXPECT_EQ(port0.HtCapabilityInfo[0] & (HT_CAP_LDPC_A | HT_CAP_LDPC_B), 0);   // the desired word only
}

// An ad-hoc station without the 40 MHz permission loses both 40 MHz and the short guard interval.
// With the permission the width stays, but greenfield remains off although HT mode 3 asks for it.
TEST_F(PhyModeApply, AdHocStationLimits) {
    adapter->Mlme.DesiredBssType = 2;
    adapter->Registry.Working.AdhocN40MHzAllowed = 0;
    port0.Channel = 6;
    port0.Cfg.TransmitSetting = HtConfig(33, 1, 1, 0, 3, 1);
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);
    EXPECT_EQ(port0.HtCapabilityInfo[0] & HT_CAP_GREENFIELD, 0);
    EXPECT_EQ(HT_CFG_BW(port0.Cfg.TransmitSetting), 0u);
    EXPECT_EQ(HT_CFG_SGI(port0.Cfg.TransmitSetting), 0u);
    adapter->Registry.Working.AdhocN40MHzAllowed = 1;
    // The first call wrote its limits back into the configuration word, so the request has to be
    // set again. Otherwise the second call would see 20 MHz.
    port0.Cfg.TransmitSetting = HtConfig(33, 1, 1, 0, 3, 1);
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);
    EXPECT_EQ(HT_CFG_BW(port0.Cfg.TransmitSetting), 1u);
    EXPECT_EQ(port0.HtCapabilityInfo[0] & HT_CAP_GREENFIELD, 0);
}

// The access point of "OpMode" 1 gets the default EDCA set once.
TEST_F(PhyModeApply, AccessPointInstallsTheDefaultEdcaOnce) {
    port0.SubMode = PORT_SUBTYPE_AP_BY_OPMODE;
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);
    // The EDCA set goes to the firmware through the worker thread, so the test waits for one send
    // before it looks at the results.
    ASSERT_TRUE(WaitSends(1));
    EXPECT_TRUE(PortFlagsWhole(&port0) & PORT_FLAG_WMM);
    // The order is best effort, background, video, voice. CwMax holds exponents, so 6 means a
    // window of 63 slots and 10 means 1023. The Txop of 94 for video is in units of 32
    // microseconds, about 3 ms.
    const UCHAR aifsn[4] = {3, 7, 1, 1}, cwmax[4] = {6, 10, 4, 3};
    EXPECT_EQ(std::memcmp(port0.Link.Edca.Aifsn, aifsn, 4), 0);
    EXPECT_EQ(std::memcmp(port0.Link.Edca.CwMax, cwmax, 4), 0);
    EXPECT_EQ(port0.Link.Edca.Txop[2], 94);
    // The same mode is forced again, and the send count must stay at 1, because the port already
    // has its EDCA set.
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);
    EXPECT_EQ(sends.load(), 1);
}

// A station port's access-point entry takes the rate fields of the port's word.
TEST_F(PhyModeApply, StationCopiesTheRateWordToItsAccessPoint) {
    // The entry has to exist before the mode is applied, because the copy into it is made during
    // that call.
    PMAC_TABLE_ENTRY ap = AddAp();
    ASSERT_NE(ap, nullptr);
    port0.Channel = 6;
    // MCS 15, 40 MHz, short GI, HT mode 1 and extension above, packed as 0x2448F0. Each rate field
    // differs from zero, so an uncopied field in the entry would show.
    port0.Cfg.TransmitSetting = HtConfig(15, 1, 1, 0, 1, 1);
    MlmeInfoSetPhyMode(A(), &port0, PHY_11N, 1);
    EXPECT_EQ(Mcs(ap->Phy.DataRate), 15u);
    EXPECT_EQ(Bw(ap->Phy.DataRate), 1u);
    EXPECT_EQ(Sgi(ap->Phy.DataRate), 1u);
    EXPECT_EQ(Mode(ap->Phy.DataRate), PHY_CFG_MODE_HT_GF);
}

}  // namespace
