// Beacon and probe-response parsing, the receive-chain RSSI and the probe
// request, on a hand-built adapter with a regulatory channel list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "scan/beacon_builder.h"
#include "support/verifier.h"

namespace {

using kqtest::BeaconBuilder;

// The adapter and port are zeroed heap blocks with a few fields set by hand, so a test must set
// any further state the parser depends on, such as the join channel or the connected flag.
class BeaconParseTest : public kqtest::MachineTest {
protected:
    PADAPTER_BLOCK A = nullptr;
    PPORT_BLOCK Port = nullptr;
    // Parse hands these to the parser through R, so the pointers and contents in R hold until the
    // next Parse.
    UCHAR Wps1[BEACON_IE_BUFFER_SIZE], Wps2[BEACON_IE_BUFFER_SIZE], Var[BEACON_IE_BUFFER_SIZE];
    BEACON_PARSE_RESULT R;

    void SetUp() override {
        A = static_cast<PADAPTER_BLOCK>(calloc(1, sizeof(ADAPTER_BLOCK)));
        Port = static_cast<PPORT_BLOCK>(calloc(1, sizeof(PORT_BLOCK)));
        Port->Adapter = A;
        Port->PortType = PORT_TYPE_STATION;
        Port->WirelessMode = 9;     // an HT mode
        Port->Mlme.VhtEnabled = 1;
        A->Ports[0] = Port;
        const UCHAR channels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 36, 40, 44, 48, 149, 153, 157, 161};
        // Count serves as the index and grows with each entry. Channel 14 is left out on purpose:
        // the tests use it as the channel that must be refused.
        for (UCHAR c : channels) A->RegDomain.ChannelList.Entries[A->RegDomain.ChannelList.Count++].Channel = c;
        A->Defaults.AntennaConfig = 2;
    }
    void TearDown() override {
        free(Port);
        free(A);
        // This override replaces the base class's TearDown, so that one has to be called by hand.
        MachineTest::TearDown();
    }
    bool Parse(const std::vector<uint8_t>& f, UCHAR rxChannel = 6, bool withBuffers = true) {
        // The 0xA5 fill makes a field the parser never wrote stand out: a 0 or 0xFF expected by a
        // test must have been stored by the parser. The buffer pointers are set after the fill,
        // which would otherwise overwrite them.
        memset(&R, 0xA5, sizeof R);
        R.WpsBeaconIE = withBuffers ? Wps1 : nullptr;
        R.WpsProbeRspIE = withBuffers ? Wps2 : nullptr;
        R.VarIEs = withBuffers ? Var : nullptr;
        return MlmeSyncPeerBeaconAndProbeRspSanity(A, Port, f.data(), (ULONG)f.size(), rxChannel, &R) != FALSE;
    }
    // The counters add up over the Parse calls of one test; a test that wants a count for a single
    // frame has to clear them first.
    ULONG Drops(BEACON_DROP_REASON r) { return A->Sync.BeaconDrops[r]; }
};

TEST_F(BeaconParseTest, BasicBeaconFillsTheEntryAndAbsentValues) {
    // Capability 0x0011 has bit 0 (ESS) set, which makes the entry an infrastructure one; the
    // 0x0002 further down has the IBSS bit instead and gives an independent one.
    auto f = BeaconBuilder(8, 0x0011).Basic("home", 6).Ie(42, {0x04}).f;
    ASSERT_TRUE(Parse(f));
    EXPECT_EQ(std::string((char*)R.Ssid, R.SsidLen), "home");
    EXPECT_EQ(R.Channel, 6);
    EXPECT_EQ(R.BssType, BSS_TYPE_INFRA);
    EXPECT_EQ(R.BeaconPeriod, 100);
    EXPECT_EQ(R.CapabilityInfo, 0x0011);
    // The builder writes the timestamp bytes as 1 to 8, and read with the low byte first they give
    // this number.
    EXPECT_EQ(R.TimeStamp, 0x0807060504030201ull);
    EXPECT_EQ(R.SupRateLen, 8);
    EXPECT_EQ(R.Erp, 0x04);
    EXPECT_EQ(R.Bssid[5], 0x10);
    // An absent element is reported as 0xFF where 0 could be a real value, for example a power
    // constraint of 0 dB.
    EXPECT_EQ(R.NewExtChannelOffset, 0xFF);
    EXPECT_EQ(R.WideBwChannelSwitch[0], 0xFF);
    EXPECT_EQ(R.CountryPower, 0xFF);
    EXPECT_EQ(R.PowerConstraint, 0xFF);
    EXPECT_EQ(R.HtCapabilityLen, 0);
    EXPECT_EQ(R.VendorValue, 0);
    // The elements are copied unchanged and in order: 6 bytes of SSID, 10 of rates, 3 of DS and 3
    // of ERP make 22.
    EXPECT_EQ(R.VarIELen, f.size() - 36);
    EXPECT_EQ(memcmp(R.VarIEs, f.data() + 36, R.VarIELen), 0);
    EXPECT_EQ(R.WalkFlags, (ULONG)BEACON_WALK_CLEAN);
    // Checks the builder itself: 2 + 5 bytes of SSID, 2 + 8 of rates and 2 + 1 of DS follow the
    // fixed fields.
    EXPECT_EQ(BeaconBuilder(8, 0x0002).Basic("adhoc", 1).f.size(), 36u + 7 + 10 + 3);
    ASSERT_TRUE(Parse(BeaconBuilder(8, 0x0002).Basic("adhoc", 1).f));
    EXPECT_EQ(R.BssType, BSS_TYPE_INDEPENDENT);
}

// Malformed and boundary frames: each is refused (with its counter) or taken
// as the rules say; none reads past the frame (ASan runs these too).
struct MalformedCase {
    const char* name;
    std::vector<uint8_t> frame;
    bool usable;
    int dropReason;           // -1: accepted
    // Compared for accepted frames; bits beyond these may be set as well.
    ULONG walkFlags;          // bits that must be set
};

// Most rows change one thing in an otherwise usable beacon, and limits come in pairs: 32 and 33
// bytes of SSID, 12 and 13 rates. A new drop rule needs a row on either side of its limit.
std::vector<MalformedCase> MalformedCases() {
    std::vector<MalformedCase> c;
    // One byte less than the 36 of header and fixed fields; the next row has exactly 36 and gets
    // past the length check, to fail for want of elements.
    c.push_back({"shorter than fixed fields", std::vector<uint8_t>(35, 0), false, BeaconDropShortFrame, 0});
    c.push_back({"fixed fields only", BeaconBuilder().f, false, BeaconDropMissingElements, 0});
    c.push_back({"SSID 32 bytes", BeaconBuilder().Ssid(std::string(32, 'x')).Rates().Ds(6).f, true, -1, 0});
    c.push_back({"SSID 33 bytes", BeaconBuilder().Ssid(std::string(33, 'x')).Rates().Ds(6).f, false,
                 BeaconDropSsidTooLong, 0});
    c.push_back({"rates 12", BeaconBuilder().Ssid("a").Ie(1, std::vector<uint8_t>(12, 0x82)).Ds(6).f, true, -1, 0});
    c.push_back({"rates 13", BeaconBuilder().Ssid("a").Ie(1, std::vector<uint8_t>(13, 0x82)).Ds(6).f, false,
                 BeaconDropRatesTooLong, 0});
    c.push_back({"DS length 2", BeaconBuilder().Ssid("a").Rates().Ie(3, {6, 6}).f, false, BeaconDropBadDsParam, 0});
    c.push_back({"DS channel outside the list", BeaconBuilder().Basic("a", 14).f, false,
                 BeaconDropChannelNotAllowed, 0});
    c.push_back({"DS channel 0", BeaconBuilder().Basic("a", 0).f, false, BeaconDropChannelNotAllowed, 0});
    c.push_back({"CF length 5", BeaconBuilder().Basic("a", 6).Ie(4, {1, 2, 3, 4, 5}).f, false,
                 BeaconDropBadCfParam, 0});
    c.push_back({"IBSS length 3", BeaconBuilder().Basic("a", 6).Ie(6, {1, 2, 3}).f, false,
                 BeaconDropBadIbssParam, 0});
    // An element id with no length byte behind it. The elements before it are complete, so the
    // beacon stays usable and the bad tail is just flagged.
    c.push_back({"truncated element header", BeaconBuilder().Basic("a", 6).Raw({45}).f, true, -1,
                 BEACON_WALK_MALFORMED_TAIL});
    c.push_back({"element running past the frame", BeaconBuilder().Basic("a", 6).Raw({45, 26, 1, 2, 3}).f, true, -1,
                 BEACON_WALK_MALFORMED_TAIL});
    // The walk stops at the bad element: an SSID behind it is never seen.
    c.push_back({"SSID behind a bad element", BeaconBuilder().Rates().Ds(6).Raw({7, 200, 'U', 'S'}).f, false,
                 BeaconDropMissingElements, BEACON_WALK_MALFORMED_TAIL});
    // Length 33 is over the SSID limit too, but the overrun is found first, so the reason is
    // missing elements and not a long SSID.
    c.push_back({"SSID length past the frame", BeaconBuilder().Raw({0, 33, 'a'}).f, false,
                 BeaconDropMissingElements, BEACON_WALK_MALFORMED_TAIL});
    c.push_back({"duplicate SSID", BeaconBuilder().Basic("first", 6).Ssid("second").f, true, -1,
                 BEACON_WALK_DUPLICATE});
    // A DS element of length 2 refuses the beacon when it comes first, as in the row above; as a
    // duplicate its content is not judged.
    c.push_back({"duplicate DS, second bad", BeaconBuilder().Basic("a", 6).Ie(3, {6, 6}).f, true, -1,
                 BEACON_WALK_DUPLICATE});
    c.push_back({"short HT capabilities ignored", BeaconBuilder().Basic("a", 6).Ie(45, {1, 2, 3}).f, true, -1,
                 BEACON_WALK_WRONG_SIZE});
    // Empty HT capabilities, HT operation, vendor, country and TIM elements: none of them may
    // refuse the beacon or make the parser read a body that is not there.
    c.push_back({"zero-length everything", BeaconBuilder().Basic("a", 6).Raw({45, 0, 61, 0, 221, 0, 7, 0, 5, 0}).f,
                 true, -1, 0});
    return c;
}

TEST_F(BeaconParseTest, MalformedBeaconTable) {
    for (const auto& tc : MalformedCases()) {
        SCOPED_TRACE(tc.name);
        // Cleared for each row, so that the sum below proves that exactly one reason was counted
        // for a refused frame and none for an accepted one.
        memset(A->Sync.BeaconDrops, 0, sizeof A->Sync.BeaconDrops);
        // Copy into an exact-size heap block so ASan catches any over-read.
        std::vector<uint8_t> exact(tc.frame);
        exact.shrink_to_fit();
        EXPECT_EQ(Parse(exact), tc.usable);
        ULONG total = 0;
        for (ULONG n : A->Sync.BeaconDrops) total += n;
        if (tc.dropReason >= 0) {
            EXPECT_EQ(Drops((BEACON_DROP_REASON)tc.dropReason), 1u);
            EXPECT_EQ(total, 1u);
        } else {
            EXPECT_EQ(total, 0u);
            EXPECT_EQ(R.WalkFlags & tc.walkFlags, tc.walkFlags);
        }
    }
    // The first SSID wins over a duplicate.
    ASSERT_TRUE(Parse(BeaconBuilder().Basic("first", 6).Ssid("second").f));
    EXPECT_EQ(std::string((char*)R.Ssid, R.SsidLen), "first");
}

TEST_F(BeaconParseTest, ChannelSources) {
    std::vector<uint8_t> htOp(22, 0);
    htOp[0] = 44;
    // A 5 GHz beacon without DS takes the HT operation's primary channel on a 5 GHz join.
    A->Sync.JoinChannel = 36;
    // Received on 36 while the element names 44, so the result shows which source was used.
    ASSERT_TRUE(Parse(BeaconBuilder().Ssid("a").Rates().Ie(61, htOp).f, 36));
    EXPECT_EQ(R.Channel, 44);
    EXPECT_EQ(R.AddHtInfoLen, 22);
    // Not on a 2.4 GHz join: the receive channel.
    A->Sync.JoinChannel = 6;
    // Received on 40, not 44, so the two sources can be told apart here as well.
    ASSERT_TRUE(Parse(BeaconBuilder().Ssid("a").Rates().Ie(61, htOp).f, 40));
    EXPECT_EQ(R.Channel, 40);
    // Neither: the receive channel; a receive channel outside the list refuses.
    ASSERT_TRUE(Parse(BeaconBuilder().Ssid("a").Rates().f, 11));
    EXPECT_EQ(R.Channel, 11);
    EXPECT_FALSE(Parse(BeaconBuilder().Ssid("a").Rates().f, 14));
    EXPECT_EQ(Drops(BeaconDropChannelNotAllowed), 1u);
    // VHT operation centred 7 or more channels from the receive channel.
    std::vector<uint8_t> vhtCap(12, 0), vhtOp = {1, 42, 0, 0, 0};
    EXPECT_FALSE(Parse(BeaconBuilder().Ssid("a").Rates().Ie(191, vhtCap).Ie(192, vhtOp).f, 149));
    EXPECT_EQ(Drops(BeaconDropVhtChannelMismatch), 1u);
    ASSERT_TRUE(Parse(BeaconBuilder().Ssid("a").Rates().Ie(191, vhtCap).Ie(192, vhtOp).f, 36));
    EXPECT_EQ(R.VhtPresent, 1);
    EXPECT_EQ(R.VhtOperation[1], 42);
    // Without a VHT port the VHT elements are ignored.
    Port->Mlme.VhtEnabled = 0;
    // The same frame and receive channel that were refused above, so it is the port's VHT setting
    // that makes the difference.
    ASSERT_TRUE(Parse(BeaconBuilder().Ssid("a").Rates().Ie(191, vhtCap).Ie(192, vhtOp).f, 149));
    EXPECT_EQ(R.VhtPresent, 0);
}

TEST_F(BeaconParseTest, FixedElementsAndCountryPower) {
    std::vector<uint8_t> ht(26, 0x11);
    // Multi-byte fields arrive low byte first: 0x34, 0x12 is the CF maximum duration 0x1234, and
    // 0xAA, 0xBB is the mobility domain 0xBBAA. The country element has two triplets; the first
    // covers channels 1 to 13, so the parser must go on to the second to find channel 40.
    auto f = BeaconBuilder()
                 .Basic("a", 40)
                 .Ie(4, {1, 2, 0x34, 0x12, 0x78, 0x56})
                 .Ie(7, {'D', 'E', ' ', 1, 13, 20, 36, 4, 23})
                 .Ie(11, {5, 0, 77, 0x10, 0x00})
                 .Ie(32, {3})
                 .Ie(37, {1, 44, 5})
                 .Ie(45, ht)
                 .Ie(50, {0x30, 0x48, 0x60, 0x6C})
                 .Ie(54, {0xAA, 0xBB, 0x01})
                 .Ie(62, {3})
                 .Ie(127, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
                 .Ie(194, {1, 42, 0})
                 .Ie(199, {0x12})
                 .f;
    ASSERT_TRUE(Parse(f, 40));
    EXPECT_EQ(R.CfPresent, 1);
    EXPECT_EQ(R.CfpMaxDuration, 0x1234);
    EXPECT_EQ(R.CfpDurRemaining, 0x5678);
    // The country code keeps its first letter in the high byte, unlike the little-endian fields
    // around it.
    EXPECT_EQ(R.Country, ('D' << 8) | 'E');
    EXPECT_EQ(R.CountryPower, 23);   // 36 + 4 x 4 - 4 = 48 covers 40
    EXPECT_EQ(R.QbssPresent, 1);
    EXPECT_EQ(R.QbssStaCount, 5);
    EXPECT_EQ(R.QbssChannelUtil, 77);
    EXPECT_EQ(R.QbssAvailCapacity, 0x10);
    EXPECT_EQ(R.PowerConstraint, 3);
    EXPECT_EQ(R.ChannelSwitch[1], 44);
    EXPECT_EQ(R.HtCapabilityLen, 26);
    EXPECT_EQ(R.ExtRateLen, 4);
    EXPECT_EQ(R.MdPresent, 1);
    EXPECT_EQ(R.Mdid, 0xBBAA);
    EXPECT_EQ(R.NewExtChannelOffset, 3);
    EXPECT_EQ(R.ExtCapability[7], 8);
    EXPECT_EQ(R.WideBwChannelSwitch[0], 1);
    EXPECT_EQ(R.OpModeNotifPresent, 1);
    // 2.4 GHz triplet: 1..13 holds 6.
    ASSERT_TRUE(Parse(BeaconBuilder().Basic("a", 6).Ie(7, {'D', 'E', ' ', 1, 13, 20}).f));
    EXPECT_EQ(R.CountryPower, 20);
}

TEST_F(BeaconParseTest, VendorElements) {
    // WMM information element: the fixed defaults (ECWmax 10,10,10,9; TXOP 0,0,94,47).
    ASSERT_TRUE(Parse(BeaconBuilder().Basic("a", 6).Ie(221, {0x00, 0x50, 0xF2, 2, 0, 1, 0x83}).f));
    EXPECT_EQ(R.Edca.Valid, 1);
    EXPECT_EQ(R.Edca.Copied[EDCA_COPIED_UAPSD], 1);
    EXPECT_EQ(R.Edca.Copied[EDCA_COPIED_SET_COUNT], 3);
    const UCHAR cwmax[4] = {10, 10, 10, 9};
    const USHORT txop[4] = {0, 0, 94, 47};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(R.Edca.CwMax[i], cwmax[i]);
        EXPECT_EQ(R.Edca.Txop[i], txop[i]);
    }
    // WMM parameter element: records placed by their ACI bits.
    ASSERT_TRUE(Parse(BeaconBuilder()
                          .Basic("a", 6)
                          .Ie(221, {0x00, 0x50, 0xF2, 2, 1, 1, 0x01, 0, 0x03 | 0x60 | 0x10, 0x32, 0x2F, 0x00, 0x27,
                                    0xA4, 0, 0, 0x42, 0x43, 0x5E, 0, 0x03, 0xA4, 0, 0})
                          .f));
    EXPECT_EQ(R.Edca.Aifsn[3], 3);
    EXPECT_EQ(R.Edca.Acm[3], 1);
    EXPECT_EQ(R.Edca.CwMin[3], 2);
    EXPECT_EQ(R.Edca.CwMax[3], 3);
    EXPECT_EQ(R.Edca.Txop[3], 0x2F);
    EXPECT_EQ(R.Edca.Aifsn[1], 7);
    EXPECT_EQ(R.Edca.Txop[2], 0x5E);
    // Own vendor value: 0 becomes 0xF0000000.
    ASSERT_TRUE(Parse(BeaconBuilder().Basic("a", 6).Ie(221, {0x02, 0x4B, 0x51, 0, 0, 0, 0}).f));
    EXPECT_EQ(R.VendorValue, BEACON_VENDOR_VALUE_ZERO);
    ASSERT_TRUE(Parse(BeaconBuilder().Basic("a", 6).Ie(221, {0x02, 0x4B, 0x51, 0xFE, 0, 0, 0}).f));
    // The result is -2, which is 0xFE read as a signed byte; an unsigned little-endian reading of
    // the four bytes would give 254.
    EXPECT_EQ(R.VendorValue, -2);
    // Pre-standard HT capability and operation (only without element 45/61).
    std::vector<uint8_t> preHt = {0x00, 0x90, 0x4C, 0x33};
    // Four bytes of OUI and type plus the 26-byte capability make 30; the operation element below
    // is 4 + 22 = 26.
    preHt.resize(30, 0x77);
    std::vector<uint8_t> preOp = {0x00, 0x90, 0x4C, 0x34};
    preOp.resize(26, 0x66);
    ASSERT_TRUE(Parse(BeaconBuilder().Basic("a", 6).Ie(221, preHt).Ie(221, preOp).f));
    EXPECT_EQ(R.PreNHtCapabilityLen, 26);
    // The capability bytes land in the same field as those of element 45, but this length stays 0
    // and PreNHtCapabilityLen is set instead, which tells the two origins apart.
    EXPECT_EQ(R.HtCapabilityLen, 0);
    EXPECT_EQ(R.HtCapability[0], 0x77);
    EXPECT_EQ(R.AddHtInfoLen, 22);
    // A type-5 element of 255 bytes is cut to 238 in its output.
    std::vector<uint8_t> w5 = {0x00, 0x50, 0xF2, 5, 0, 1};
    w5.resize(255, 0x55);
    ASSERT_TRUE(Parse(BeaconBuilder().Basic("a", 6).Ie(221, w5).f));
    // The output starts with the element's header, so the 238 bytes include the id and length;
    // index 237 is the last one kept. The 0 at index 238 was written by the parser, since Parse
    // filled R with 0xA5.
    EXPECT_EQ(R.Wsc5Element[0], 221);
    EXPECT_EQ(R.Wsc5Element[237], 0x55);
    EXPECT_EQ(R.Wsc5Element[238], 0);   // nothing past the cut
}

TEST_F(BeaconParseTest, TwoWpsElementsBecomeOne) {
    std::vector<uint8_t> w1 = {0x00, 0x50, 0xF2, 4, 0x10, 0x4A, 0x00, 0x01, 0x10};
    std::vector<uint8_t> w2 = {0x00, 0x50, 0xF2, 4, 0x10, 0x44, 0x00, 0x01, 0x02};
    // Subtype 5 makes this a probe response, so the result goes to the probe-response buffer and
    // the beacon length stays 0.
    auto f = BeaconBuilder(5).Basic("a", 6).Ie(221, w1).Ie(221, w2).f;
    ASSERT_TRUE(Parse(f));
    EXPECT_EQ(R.WpsBeaconIELen, 0);
    // The first element goes in whole, 2 + 9 bytes; the second adds its 5 attribute bytes without
    // its header, OUI and type. A reader must therefore use this length, 16, and not the length
    // octet in the buffer.
    ASSERT_EQ(R.WpsProbeRspIELen, 2 + 9 + 5);
    EXPECT_EQ(Wps2[0], 221);
    EXPECT_EQ(Wps2[1], 9);   // the first element's own length, as received
    EXPECT_EQ(memcmp(Wps2 + 11, w2.data() + 4, 5), 0);
    // WPS elements are not copied into the copied elements.
    EXPECT_EQ(R.VarIELen, f.size() - 36 - 22);
    // Many WPS elements never overflow the 1,024-byte buffer.
    BeaconBuilder big(8);
    big.Basic("a", 6);
    std::vector<uint8_t> wl = {0x00, 0x50, 0xF2, 4};
    wl.resize(250, 0x33);
    for (int i = 0; i < 8; i++) big.Ie(221, wl);
    ASSERT_TRUE(Parse(big.f));
    EXPECT_LE(R.WpsBeaconIELen, BEACON_IE_BUFFER_SIZE);
    // The first element takes 252 bytes and a further one 250 - 4 = 246. Four of them make 990; a
    // fifth would need 1,236, so the rest are dropped whole.
    EXPECT_EQ(R.WpsBeaconIELen, 252 + 3 * 246);
}

TEST_F(BeaconParseTest, CopiedElementsStopBefore1023Bytes) {
    BeaconBuilder b;
    b.Basic("a", 6);
    std::vector<uint8_t> filler(250, 0);
    for (int i = 0; i < 5; i++) b.Ie(200, filler);
    ASSERT_TRUE(Parse(b.f));
    EXPECT_LE(R.VarIELen, BEACON_VAR_IE_LIMIT);
    // SSID, rates and DS take 16 bytes and three fillers 756, together 772. A fourth filler would
    // make it 1,024, so it is left out entirely, not cut.
    EXPECT_EQ(R.VarIELen, 3 + 10 + 3 + 3 * 252);
    EXPECT_NE(R.WalkFlags & BEACON_WALK_COPY_FULL, 0u);
    // Without a copy buffer, nothing is copied and the walk does not stop.
    ASSERT_TRUE(Parse(b.f, 6, false));
    EXPECT_EQ(R.WalkFlags & BEACON_WALK_COPY_FULL, 0u);
}

TEST_F(BeaconParseTest, TimOnlyForAConnectedPortsBeacons) {
    // The AID is in the low bits, below the two top bits that are set in the field as sent on the
    // air; 9 = 8 x 1 + 1 gives the byte and bit.
    A->Sync.JoinAid = 0xC009;   // AID 9: byte 1 bit 1 of the bitmap
    // The TIM body is DTIM count 0, period 3, bitmap control 0x01 (group traffic waiting, bitmap
    // offset 0) and two bitmap bytes, the second with bit 1 set for AID 9.
    auto f = BeaconBuilder().Basic("a", 6).Ie(5, {0, 3, 0x01, 0x00, 0x02}).f;
    ASSERT_TRUE(Parse(f));
    // The TIM is present in the frame, yet the period reads 0 until the port is connected.
    EXPECT_EQ(R.DtimPeriod, 0);
    Port->PortFlags |= PORT_FLAG_STA_CONNECTED;
    ASSERT_TRUE(Parse(f));
    EXPECT_EQ(R.DtimPeriod, 3);
    EXPECT_EQ(R.GroupTrafficBuffered, 1);
    EXPECT_EQ(R.OwnTraffic, 1);
}

TEST_F(BeaconParseTest, Sanity2ReadsOperatingClassAndObssParameters) {
    UCHAR obss[14];
    UCHAR opClass = 0;
    std::vector<uint8_t> p(14);
    for (int i = 0; i < 14; i++) p[i] = (uint8_t)(i + 1);
    // Element 59 starts with the current operating class, 81, followed by the list of supported
    // ones; the first byte is the one reported.
    auto f = BeaconBuilder().Basic("a", 6).Ie(59, {81, 83}).Ie(74, p).f;
    EXPECT_TRUE(MlmeSyncPeerBeaconAndProbeRspSanity2(A, f.data(), (ULONG)f.size(), obss, &opClass));
    EXPECT_EQ(opClass, 81);
    EXPECT_EQ(obss[13], 14);
    // One element 74 is too short and the other claims 14 bytes but has one, so neither may be
    // used. With no element 59 either, opClass must go back from 81 to 0 and not keep the earlier
    // answer.
    f = BeaconBuilder().Basic("a", 6).Ie(74, {1, 2}).Raw({74, 14, 1}).f;
    EXPECT_FALSE(MlmeSyncPeerBeaconAndProbeRspSanity2(A, f.data(), (ULONG)f.size(), obss, &opClass));
    EXPECT_EQ(opClass, 0);
}

TEST_F(BeaconParseTest, StrongestChainRssi) {
    // Readings from chains beyond the path count are ignored: with one path, -40 stands although
    // the others are stronger. A 0 on the third chain is skipped, so -40, -50, 0 gives -40, while
    // a 0 on the second counts as the largest and gives 0. No paths give 0.
    struct {
        USHORT paths;
        CHAR r0, r1, r2, want;
    } cases[] = {
        {1, -40, -30, -20, -40}, {1, 0, -30, 0, 0},     {2, -40, -30, -20, -30}, {2, -40, 0, -20, 0},
        {3, -40, -50, -20, -20}, {3, -40, -50, 0, -40}, {3, -40, 0, -20, 0},     {0, -40, -30, -20, 0},
    };
    for (const auto& c : cases) {
        A->Defaults.AntennaConfig = c.paths;
        EXPECT_EQ(MlmeSyncStrongestChainRssi(A, c.r0, c.r1, c.r2), c.want) << c.paths << " " << (int)c.r1;
    }
}

TEST_F(BeaconParseTest, ProbeRequestElements) {
    UCHAR buf[MLME_BUFFER_SIZE];
    ULONG len = 0;
    PMLME_SYNC_PORT_STATE s = &Port->Sync;
    memcpy(s->DesiredSsid, "home", 4);
    s->DesiredSsidLen = 4;
    const UCHAR rates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
    memcpy(s->SupRate, rates, 8);
    s->SupRateLen = 8;
    s->ExtRate[0] = 0x30;
    s->ExtRateLen = 1;
    s->JoinBssType = BSS_TYPE_INFRA;
    // A recognisable last byte: it shows at offset 9 when address 1 is the join BSSID, and at 21
    // for address 3.
    s->JoinBssid[5] = 0x77;
    s->Coex2040Support = 1;
    Port->WirelessMode = 9;
    Port->Mlme.VhtEnabled = 1;

    auto elements = [&](ULONG n) {
        std::vector<std::pair<int, int>> out;   // (id, length)
        // Probe requests have no fixed fields, so the elements start right after the 24-byte
        // header. Adding 2 plus the length steps to the next one.
        for (ULONG at = 24; at + 2 <= n; at += 2u + buf[at + 1]) out.push_back({buf[at], buf[at + 1]});
        return out;
    };
    MgntPktConstructProbeReqFrame(Port, 6, buf, &len);
    EXPECT_EQ(buf[0], 0x40);
    EXPECT_EQ(buf[9], 0x77);    // address 1: the join BSSID
    EXPECT_EQ(buf[21], 0x77);   // address 3
    // VHT is enabled on the port, but its element 191 does not appear on a 2.4 GHz channel.
    EXPECT_EQ(elements(len), (std::vector<std::pair<int, int>>{{0, 4}, {1, 8}, {50, 1}, {45, 26}, {127, 8}}));
    // 5 GHz: OFDM rates, no extended rates or extended capabilities, VHT.
    MgntPktConstructProbeReqFrame(Port, 36, buf, &len);
    EXPECT_EQ(elements(len), (std::vector<std::pair<int, int>>{{0, 4}, {1, 8}, {45, 26}, {191, 12}}));
    // Past the header, the 6-byte SSID element and the id and length of the rates: 0x8C is 6 Mb/s
    // with the basic-rate bit, in place of the 0x82 set in SupRate.
    EXPECT_EQ(buf[24 + 6 + 2], 0x8C);
    // Channel 14 with "Ch14BOnly": four rates; independent target: broadcast.
    Port->Cfg.Ch14BOnly = 1;
    Port->WirelessMode = 1;
    s->JoinBssType = BSS_TYPE_INDEPENDENT;
    MgntPktConstructProbeReqFrame(Port, 14, buf, &len);
    EXPECT_EQ(elements(len), (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}}));
    EXPECT_EQ(buf[4], 0xFF);
    EXPECT_EQ(buf[21], 0xFF);
    // The host's scan elements with "CertReg" bit 0.
    UCHAR extra[] = {221, 3, 1, 2, 3};
    // The state keeps a pointer to this local array, so the array has to outlive the call that
    // builds the frame. ScanIeLen counts all 5 bytes, header included.
    s->ScanIe = extra;
    s->ScanIeLen = sizeof extra;
    A->Registry.CertReg = 1;
    MgntPktConstructProbeReqFrame(Port, 14, buf, &len);
    // The host's elements are expected at the end, behind those the driver builds itself.
    EXPECT_EQ(elements(len).back(), (std::pair<int, int>{221, 3}));
}

}  // namespace
