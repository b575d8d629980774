// The access point's beacon and TIM, the ad hoc beacon and probe response
// (literal bytes of the 802.11 layouts, read back by tshark) and the removal
// of idle clients of a group owner.
#include "Common/FwNeighbours.h"
#include "Common/ap/ApMlme.h"
#include "Common/mlme/MlmeApFrames.h"
#include "Common/mlme/PhyCfg.h"
#include "air/tshark.h"
#include "mlme/mlme_fixture.h"

#include <unistd.h>

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Each bit of the 64-bit map is one AID, bit 0 standing for group traffic. The element carries
// only the bytes from the first to the last used one, with the start rounded down to an even byte.
// AID 40 is bit 0 of byte 5: the start is byte 4, written as 0x04 in the control byte, and the
// bitmap is 00 01. Group traffic sets bit 0 of the control byte and leaves the bitmap alone. With
// no AID set, one zero byte remains.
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
        // The longest element for 64 AIDs is 2 + 3 + 8 = 13 bytes, so 16 are enough.
        UCHAR out[16] = {};
        // DTIM count 1 and period 3 are fixed for all rows. The returned length includes the two
        // bytes of id and length.
        ULONG n = ApBuildTimElement(r.bitmap, 1, 3, out);
        EXPECT_EQ(Bytes(out, out + n), r.tim) << r.name;
    }
}

// Sets up the port's access point fields by hand and then calls the beacon builder directly, so
// each expected byte can be traced to a value in Ap() or in the test.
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
        // Bit 0 marks an infrastructure BSS and bit 10 short slot time. On the air it reads 01 04.
        p->Ap.Capability = 0x0401;
        p->Ap.DtimPeriod = 2;
        // Rates are in units of 500 kb/s with the top bit marking a basic rate: 0x82 is basic 1
        // Mb/s, 0x0C is 6 Mb/s. The 5 GHz test leaves these in place to show that its beacon does
        // not use them.
        const UCHAR rates[4] = {0x82, 0x84, 0x8B, 0x96};
        const UCHAR ext[4] = {0x0C, 0x12, 0x18, 0x24};
        memcpy(p->Ap.SupRate, rates, 4);
        p->Ap.SupRateLen = 4;
        memcpy(p->Ap.ExtRate, ext, 4);
        p->Ap.ExtRateLen = 4;
        return p;
    }
    // Not a plain getter: each call builds the next beacon and moves the DTIM count on. The result
    // is a copy, so an earlier frame stays intact when the template is rewritten.
    Bytes Beacon(PPORT_BLOCK p) {
        ULONG len = MgntPktSendBeacon(A, p);
        return Bytes(p->Ap.BeaconTemplate, p->Ap.BeaconTemplate + len);
    }
};

TEST_F(ApFramesTest, HiddenBeaconOn24GHz) {
    PPORT_BLOCK p = Ap(6, PHY_11G);
    // Hiding keeps the SSID element but gives it length 0, which moves all later elements five
    // bytes forward compared with a visible "kq-ap".
    p->Ap.HideSsid = 1;
    p->Ap.ErpByte = 0x04;
    Bytes f = Beacon(p);
    // Broadcast destination; the port's own address then appears twice, as transmitter and as
    // BSSID.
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
    // Offset of the DTIM count: 36 bytes of header and fixed fields, 2 of empty SSID, 6 of rates,
    // 3 of channel, then the TIM's id and length, 49 in all. It holds only while the SSID is
    // hidden and there are four supported rates.
    EXPECT_EQ(again[36 + 2 + 6 + 3 + 2], 0x00);
    EXPECT_EQ(Beacon(p)[36 + 2 + 6 + 3 + 2], 0x01);
}

TEST_F(ApFramesTest, BeaconOnChannel36CarriesThe5GHzRatesOnly) {
    PPORT_BLOCK p = Ap(36, PHY_11A);
    Bytes f = Beacon(p);
    ASSERT_GT(f.size(), 36u);
    // Skips the 24-byte header and the 12 bytes of timestamp, interval and capability. The size
    // assertion above keeps this range valid.
    Bytes body(f.begin() + 36, f.end());
    // The port was given 2.4 GHz rates, yet the element lists the eight OFDM rates from 6 to 54
    // Mb/s, with 6, 12 and 24 marked basic (0x8C, 0x98, 0xB0). There is neither an ERP nor an
    // extended rates element.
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
    // The ageout request names a client by this index and not by its address, so the two entries
    // need different ones.
    e->StaRecIndex = 17;
    // A soft AP's client (another role) is left alone.
    const UCHAR other[6] = {0x02, 0xC1, 0, 0, 0, 10};
    PMAC_TABLE_ENTRY soft = MacTableInsertEntry(A, A->Ports[0], other, 1);
    ASSERT_NE(soft, nullptr);
    soft->AssocState = 2;
    soft->StaRecIndex = 18;
    // Three requests only reach the threshold of 3; removal takes one more. An off-by-one in the
    // comparison would already drop the client here.
    for (int i = 0; i < 3; i++) ApAgeoutPeerRequest(A, 17);
    ApAgeoutPeerRequest(A, 18);
    EXPECT_NE(MacTableLookup(A, go, client), nullptr);
    EXPECT_NE(MacTableLookup(A, A->Ports[0], other), nullptr);
    // Cleared just before the deciding request, so the single trace line counted below must come
    // from it.
    ossim::ClearTrace();
    ApAgeoutPeerRequest(A, 17);
    EXPECT_EQ(MacTableLookup(A, go, client), nullptr);
    EXPECT_EQ(TraceCount("02:c1:00:00:00:09 left, status 0x0"), 1u);
}

// A station port with an ad hoc link beacons for its BSS.
class AdhocFramesTest : public MlmeFixture {
protected:
    PPORT_BLOCK Adhoc(UCHAR channel, UCHAR mode) {
        PPORT_BLOCK p = A->Ports[0];
        p->PortType = PORT_TYPE_STATION;
        p->Mlme.AdhocLink = 1;
        p->Channel = channel;
        p->WirelessMode = mode;
        // Unlike an access point, the ad hoc port has a BSSID that differs from its own address,
        // so mixing up the two address fields would show in the header.
        memcpy(p->CurrentBssid, kBssid, 6);
        memcpy(p->Ap.Ssid, "kq-ibss", 7);
        p->Ap.SsidLen = 7;
        p->Ap.BeaconInterval = 100;
        // Two different bytes, so that the byte order in the ATIM element is visible: 02 01.
        A->Mlme.AtimWindow = 0x0102;
        A->Phy.PhyMode = mode;
        // Beacons of an ad hoc port need a group entry. One test calls this helper repeatedly on
        // the same port, hence the lookup before inserting.
        if (MlmeSyncMacTabMatchedRoleType(p, MAC_ROLE_GROUP) == nullptr) {
            PMAC_TABLE_ENTRY g = MacTableInsertEntry(A, p, kBssid, 1);
            if (g != nullptr) g->Role = MAC_ROLE_GROUP;
        }
        return p;
    }
    Bytes Beacon(PPORT_BLOCK p) {
        ULONG len = MgntPktSendBeacon(A, p);
        return Bytes(p->Ap.BeaconTemplate, p->Ap.BeaconTemplate + len);
    }
    Bytes ProbeResponse(PPORT_BLOCK p) {
        // The builder writes into a full-size buffer, which is then cut to the length it reported.
        // That length comes back twice, as return value and through n, and the two must agree.
        Bytes out(MLME_BUFFER_SIZE, 0);
        ULONG n = 0;
        EXPECT_EQ(MgntPktConstructIBSSProbRspFrame(A, p, nullptr, kRequester, out.data(), &n), n);
        out.resize(n);
        return out;
    }
    // The header: `subtype`, to `to`, from the port, BSSID the ad hoc BSS's.
    Bytes Header(uint8_t subtype, const UCHAR* to, PPORT_BLOCK p) {
        // Frame control of a management frame: type 0 with the subtype in the upper four bits, so
        // 8 gives 0x80 for a beacon and 5 gives 0x50 for a probe response.
        Bytes h = {(uint8_t)(subtype << 4), 0x00, 0x00, 0x00};
        h.insert(h.end(), to, to + 6);
        h.insert(h.end(), p->OwnMacAddress, p->OwnMacAddress + 6);
        h.insert(h.end(), kBssid, kBssid + 6);
        h.insert(h.end(), {0x00, 0x00});
        return h;
    }
    static constexpr UCHAR kBssid[6] = {0x0A, 0x1B, 0x2C, 0x00, 0x00, 0x01};
    static constexpr UCHAR kRequester[6] = {0x02, 0xAD, 0x00, 0x00, 0x00, 0x07};
    static constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
};

// Joins the parts in the order given, so an expected frame can be written element by element.
// Empty parts add nothing.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST_F(AdhocFramesTest, BeaconOfAnOpenPortAndItsRatesByBand) {
    PPORT_BLOCK p = Adhoc(6, PHY_11BGN_MIXED);
    const Bytes common = {0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0x00};   // timestamp, interval 100
    const Bytes ssid = {0x00, 0x07, 'k', 'q', '-', 'i', 'b', 's', 's'};
    const Bytes cck = {0x01, 0x04, 0x82, 0x84, 0x8B, 0x96};
    const Bytes ibss = {0x06, 0x02, 0x02, 0x01};                  // ATIM window 0x0102
    // The eight OFDM rates, none of them marked basic on 2.4 GHz.
    const Bytes ext = {0x32, 0x08, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    // Capability 0x0002: an IBSS, no privacy, long preamble.
    EXPECT_EQ(Beacon(p), Cat({Header(8, kBroadcast, p), common, {0x02, 0x00}, ssid, cck, {0x03, 0x01, 6}, ibss, ext}));
    // The BSS's rates and the management rate (CCK, MCS 0) follow.
    EXPECT_EQ(Bytes(A->Phy.BssSupRate, A->Phy.BssSupRate + A->Phy.BssSupRateLen), Bytes(cck.begin() + 2, cck.end()));
    // Building the beacon also stores the rate set in the adapter, so these checks depend on the
    // call above.
    EXPECT_EQ(A->Phy.BssExtRateLen, 8);
    EXPECT_EQ(READ_PHY_CFG_MODE(A, p->Phy.MgmtRate), PHY_CFG_MODE_CCK);
    // The group entry must take over the management rate too, and it is looked up by role because
    // the helper does not return it.
    EXPECT_EQ(MlmeSyncMacTabMatchedRoleType(p, MAC_ROLE_GROUP)->Phy.DataRate, p->Phy.MgmtRate);

    // Short preamble: 0x0022.
    PortFlagsSet(p, PORT_FLAG_BIT4);
    // Byte 34 is the low byte of the capability: 24 of header, 8 of timestamp and 2 of interval
    // come before it. Short preamble adds 0x20 to 0x02.
    EXPECT_EQ(Beacon(p)[34], 0x22);
    // The rows below reuse this port and expect capability 0x0002 again.
    PortFlagsClear(p, PORT_FLAG_BIT4);

    struct Row {
        const char* name;
        UCHAR channel;
        UCHAR mode;
        UCHAR ch14Rule;
        Bytes rates;   // supported, then extended when any, as in the frame
    };
    // Extended rates disappear when the adapter mode is 11b/g or when channel 14 is under its
    // rule, and on 5 GHz all eight rates fit in the supported rates element.
    const Row rows[] = {
        {"11b/g adapter: CCK alone", 6, PHY_11BG_MIXED, 0, cck},
        {"channel 14 under its rule", 14, PHY_11BGN_MIXED, 1, cck},
        {"channel 14 without the rule", 14, PHY_11BGN_MIXED, 0, Cat({cck, ext})},
        {"5 GHz", 36, PHY_11A, 0, {0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C}},
    };
    for (const Row& r : rows) {
        p = Adhoc(r.channel, r.mode);
        p->Phy.Channel14Rule = r.ch14Rule;
        const Bytes f = Beacon(p);
        const Bytes ds = {0x03, 0x01, r.channel};
        Bytes expect = Cat({Header(8, kBroadcast, p), common, {0x02, 0x00}, ssid});
        // Splits the row's bytes after the supported rates element: 2 + 4 = 6 for CCK and 2 + 8 =
        // 10 for 5 GHz. What is left over, if anything, is the extended rates element.
        const size_t supEnd = 2 + r.rates[1];
        expect.insert(expect.end(), r.rates.begin(), r.rates.begin() + supEnd);
        // The channel and ATIM elements stand between the two rate elements. Without extended
        // rates the last part is empty and the frame ends with the ATIM window.
        expect = Cat({expect, ds, ibss, Bytes(r.rates.begin() + supEnd, r.rates.end())});
        EXPECT_EQ(f, expect) << r.name;
        // There is no CCK above channel 14, so the management rate has to change to OFDM along
        // with the rate set.
        if (r.channel > 14) {
            EXPECT_EQ(READ_PHY_CFG_MODE(A, p->Phy.MgmtRate), PHY_CFG_MODE_OFDM) << r.name;
        }
    }
    p->Phy.Channel14Rule = 0;
}

TEST_F(AdhocFramesTest, SecurityElementsPrivacyAndTheHostsElements) {
    PPORT_BLOCK p = Adhoc(6, PHY_11BGN_MIXED);
    struct Row {
        const char* name;
        ULONG authMode;
        ULONG cipher;
        uint8_t capability;
        Bytes element;
    };
    // Layout after id and length: the WPA identifier, version 1, the group cipher, one pairwise
    // cipher, and one key management suite of type 0, meaning none. That makes 22 = 0x16 bytes.
    const Bytes wpaNone = {0xDD, 0x16, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x04, 0x01, 0x00,
                           0x00, 0x50, 0xF2, 0x04, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x00};
    Bytes wpaNoneTkip = wpaNone;
    // The type bytes of the group and the pairwise cipher suite; 2 is TKIP, 4 is CCMP.
    wpaNoneTkip[11] = wpaNoneTkip[17] = 0x02;
    // Version 1, CCMP for group and pairwise, pre-shared key as key management, and zero
    // capabilities: 20 = 0x14 bytes.
    const Bytes rsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                       0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
    // Privacy adds 0x10 to the capability for every cipher, even where no element is sent. The
    // open row comes last and leaves the port without security for the vendor element check after
    // the loop.
    const Row rows[] = {
        {"WEP", 1, BSS_CIPHER_WEP40, 0x12, {}},
        {"WPA-None, CCMP", 5, BSS_CIPHER_CCMP, 0x12, wpaNone},
        {"WPA-None, TKIP", 5, BSS_CIPHER_TKIP, 0x12, wpaNoneTkip},
        {"RSN, CCMP", 7, BSS_CIPHER_CCMP, 0x12, rsn},
        {"RSN with TKIP: no element", 7, BSS_CIPHER_TKIP, 0x12, {}},
        {"open", 0, BSS_CIPHER_NONE, 0x02, {}},
    };
    // Header, fixed fields, SSID, supported rates, channel, ATIM window and extended rates: 68
    // bytes. Whatever follows is the security element, so a change to the SSID or the rates in the
    // helper changes this sum.
    const size_t afterRates = 24 + 12 + 9 + 6 + 3 + 4 + 10;
    for (const Row& r : rows) {
        p->Mlme.PortAuthMode = r.authMode;
        p->Mlme.PairwiseCipher = r.cipher;
        const Bytes f = Beacon(p);
        ASSERT_GE(f.size(), afterRates) << r.name;
        EXPECT_EQ(f[34], r.capability) << r.name;
        EXPECT_EQ(Bytes(f.begin() + afterRates, f.end()), r.element) << r.name;
    }
    // The host's beacon elements come last.
    UCHAR vendor[] = {0xDD, 0x04, 0x00, 0x11, 0x22, 0x33};
    p->Ie[WDI_PORT_IE_BEACON].Buffer = vendor;
    p->Ie[WDI_PORT_IE_BEACON].Length = sizeof vendor;
    const Bytes f = Beacon(p);
    // The port was given a pointer to an array local to this test, so it is taken back as soon as
    // the beacon is built.
    p->Ie[WDI_PORT_IE_BEACON].Buffer = nullptr;
    p->Ie[WDI_PORT_IE_BEACON].Length = 0;
    EXPECT_EQ(Bytes(f.end() - sizeof vendor, f.end()), Bytes(vendor, vendor + sizeof vendor));
    p->Mlme.PortAuthMode = 0;
    p->Mlme.PairwiseCipher = 0;
}

TEST_F(AdhocFramesTest, WithoutAGroupEntryNoBeacon) {
    PPORT_BLOCK p = Adhoc(6, PHY_11BGN_MIXED);
    PMAC_TABLE_ENTRY g = MlmeSyncMacTabMatchedRoleType(p, MAC_ROLE_GROUP);
    ASSERT_NE(g, nullptr);
    g->Role = MAC_ROLE_ADHOC;   // the port has no group entry now
    Bytes out(MLME_BUFFER_SIZE, 0);
    // Starts at a value other than zero, to show that the builder itself reports length 0 when it
    // gives up.
    ULONG n = 7;
    EXPECT_EQ(MgntPktConstructIBSSBeaconFrame(A, p, out.data(), &n), 0u);
    EXPECT_EQ(n, 0u);
    // The sending path passes the refusal on as length 0 too.
    EXPECT_EQ(MgntPktSendBeacon(A, p), 0u);
    g->Role = MAC_ROLE_GROUP;
}

TEST_F(AdhocFramesTest, HtWithAdhocNModeAndTsharkReadsThemClean) {
    PPORT_BLOCK p = Adhoc(36, PHY_11VHT);
    A->Registry.AdhocNMode = 1;
    // 0x01FE contains the greenfield bit 0x0010; with it removed the element carries 0x01EE, seen
    // below as EE 01.
    p->HtCapabilityInfo[0] = 0x01FE;   // greenfield among the bits
    p->HtCapabilityArea[0] = 0xFE;
    p->HtCapabilityArea[1] = 0x01;
    p->HtCapabilityArea[2] = 0x17;     // A-MPDU parameters
    // Claims every MCS and fills the remaining bytes, so the frame shows which of the 16 bytes the
    // builder replaces by the desired set.
    memset(p->HtCapabilityArea + 3, 0xFF, 16);
    p->Phy.DesiredMcs[0] = 0xFF;
    p->Phy.DesiredMcs[1] = 0xFF;
    p->Phy.DesiredMcs[2] = 0x00;
    p->HtInformationArea[1] = 0x01;    // secondary channel above
    p->Mlme.VhtEnabled = 1;
    p->Phy.VhtCap.CapInfo = 0x0F8B69B1;
    // Two bits per spatial stream: 0xFFFA means MCS 0-9 on the first two streams and no support on
    // the other six.
    p->Phy.VhtCap.RxMcsMap = 0xFFFA;
    p->Phy.VhtCap.TxMcsMap = 0xFFFA;
    p->Phy.VhtOp.ChannelWidth = 1;
    // Channel 42 is the centre of the 80 MHz block made up of channels 36 to 48, which fits the
    // port's channel.
    p->Phy.VhtOp.Centre1 = 42;

    const Bytes beacon = Beacon(p);
    // The greenfield bit goes and the operation's width bit is set; the MCS
    // field carries the desired set (MCS 0-15).
    EXPECT_EQ(p->HtCapabilityInfo[0] & HT_CAP_GREENFIELD, 0);
    // The builder writes to the port's own area as well: 0x01 from above plus 0x04, the width bit.
    EXPECT_EQ(p->HtInformationArea[1], 0x05);
    // (the rest of the receive bitmap clear, the highest-rate field kept)
    const Bytes htCap = {0x2D, 0x1A, 0xEE, 0x01, 0x17, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    // Only the beginning of the element is compared, and by search, because its offset depends on
    // the elements before it.
    auto at = std::search(beacon.begin(), beacon.end(), htCap.begin(), htCap.end());
    EXPECT_NE(at, beacon.end()) << "HT capabilities with the desired MCS set";
    const Bytes htOp = {0x3D, 0x16, 36, 0x05};
    EXPECT_NE(std::search(beacon.begin(), beacon.end(), htOp.begin(), htOp.end()), beacon.end());

    const Bytes probe = ProbeResponse(p);
    ASSERT_GT(probe.size(), 36u);
    EXPECT_EQ(Bytes(probe.begin(), probe.begin() + 24), Header(5, kRequester, p));
    // HT capabilities, HT operation, secondary channel offset 1, VHT.
    const Bytes tailIds = {45, 61, 62, 191, 192};
    Bytes ids;
    // Walks the elements from the end of the fixed fields, stepping over id, length and value. The
    // loop condition keeps the length byte inside the frame. Only the last five ids are compared,
    // in order.
    for (size_t i = 36; i + 2 <= probe.size(); i += 2 + probe[i + 1]) ids.push_back(probe[i]);
    ASSERT_GE(ids.size(), tailIds.size());
    EXPECT_EQ(Bytes(ids.end() - tailIds.size(), ids.end()), tailIds);
    const Bytes secondary = {0x3E, 0x01, 0x01};
    EXPECT_NE(std::search(probe.begin(), probe.end(), secondary.begin(), secondary.end()), probe.end());
    // Without "AdhocNMode": no HT elements, VHT still on 5 GHz.
    A->Registry.AdhocNMode = 0;
    const Bytes plain = ProbeResponse(p);
    // Searches for the first two bytes only, id 0x3D and length 0x16, so an HT operation element
    // with other contents would be found as well.
    EXPECT_EQ(std::search(plain.begin(), plain.end(), htOp.begin(), htOp.begin() + 2), plain.end());

    // The byte checks above have run by now; only the reading by tshark is left out.
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    // The process id keeps test processes running side by side from overwriting each other's
    // capture.
    const std::string path = testing::TempDir() + "kq_adhoc_" + std::to_string(getpid()) + ".pcap";
    airtest::WriteFramesPcap(path, {beacon, probe});
    auto problems = airtest::TsharkProblems(path);
    // The message is evaluated only when the check fails, so problems[0] is not touched on an
    // empty list.
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
    const std::string f = airtest::TsharkFields(
        "-r '" + path +
        "' -T fields -E 'separator=;' -e wlan.fc.type_subtype -e wlan.fixed.capabilities.ibss -e wlan.ssid "
        "-e wlan.ds.current_channel -e wlan.ibss.atim_windows -e wlan.ht.info.chanwidth -e wlan.ht.info.secchanoffset");
    // One line per frame, the beacon (0x0008) and then the probe response (0x0005). The SSID is
    // printed in hex: 6b712d69627373 is "kq-ibss".
    EXPECT_EQ(f, "0x0008;1;6b712d69627373;36;0x0102;1;0x01\n0x0005;1;6b712d69627373;36;0x0102;1;0x01\n");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace kqtest
