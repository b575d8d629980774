// The access point's clients end to end: simulated client stations join
// over the air (probe, authentication, association), send data, leave; the
// answers' bytes are checked against the 802.11 layouts.
#include "Common/mlme/Keys.h"
#include "ap/ap_peers_fixture.h"

namespace kqtest {
namespace {

TEST_F(ApPeersTest, OpenClientJoinsSendsDataAndLeaves) {
    Open();
    auto& c = Client(1);
    c.ProbeRequest(kSsid);
    Run();
    auto probe = c.Received(MGMT_SUBTYPE_PROBE_RSP);
    ASSERT_EQ(probe.size(), 1u);
    // Probe response: header, timestamp, interval 100, capability 0x0421, SSID "kq-ap".
    EXPECT_EQ(probe[0][0], 0x50);
    EXPECT_EQ(std::memcmp(&probe[0][16], bssid.b.data(), 6), 0);
    EXPECT_EQ(Le16At(probe[0], 32), 100);
    EXPECT_EQ(Le16At(probe[0], 34), 0x0421);
    EXPECT_EQ(Bytes(probe[0].begin() + 36, probe[0].begin() + 43), (Bytes{0, 5, 'k', 'q', '-', 'a', 'p'}));

    c.Authenticate();
    Run();
    auto auth = c.Received(MGMT_SUBTYPE_AUTH);
    ASSERT_EQ(auth.size(), 1u);
    ASSERT_EQ(auth[0].size(), 30u);
    EXPECT_EQ(auth[0][0], 0xB0);
    EXPECT_EQ(std::memcmp(&auth[0][4], c.Address().b.data(), 6), 0);
    EXPECT_EQ(std::memcmp(&auth[0][10], bssid.b.data(), 6), 0);
    EXPECT_EQ(Bytes(auth[0].begin() + 24, auth[0].end()), (Bytes{0, 0, 2, 0, 0, 0}));

    c.Associate(sim::air::ClientStation::AssocElements(kSsid));
    Run();
    auto rsp = c.Received(MGMT_SUBTYPE_ASSOC_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    UCHAR wlan = 0;
    ASSERT_TRUE(Associated(c, &wlan));
    // Association response: capability, status 0, AID = the WLAN index with bits 14-15 set,
    // then the supported and extended rates.
    const Bytes& r = rsp[0];
    EXPECT_EQ(r[0], 0x10);
    EXPECT_EQ(Le16At(r, 24), 0x0421);
    EXPECT_EQ(Le16At(r, 26), 0);
    EXPECT_EQ(Le16At(r, 28), (uint16_t)(0xC000 | wlan));
    EXPECT_EQ(Bytes(r.begin() + 30, r.begin() + 40), (Bytes{1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}));
    EXPECT_EQ(Bytes(r.begin() + 40, r.begin() + 46), (Bytes{50, 4, 0x30, 0x48, 0x60, 0x6C}));

    // Data to the DS goes up to the host with the client as its source.
    size_t before = station->Host().Datapath().ReceivedCount();
    sim::air::MacAddress dest{{0x02, 0x77, 0, 0, 0, 1}};
    c.Send(c.Data(dest, 0x0800, Bytes(40, 0x5A), false, 1));
    ASSERT_TRUE(station->Host().Datapath().WaitReceivedBeyond(before, 500 * kMs));
    auto got = station->Host().Datapath().Received();
    ASSERT_FALSE(got.empty());
    // The host takes 802.11 frames: address 1 the destination, address 2
    // the client, address 3 the access point, no DS bits, then LLC/SNAP.
    const Bytes& f = got.back().bytes;
    ASSERT_EQ(f.size(), 24u + 8u + 40u);
    EXPECT_EQ(f[0], 0x08);
    EXPECT_EQ(f[1] & 0x03, 0);
    EXPECT_EQ(std::memcmp(&f[4], dest.b.data(), 6), 0);
    EXPECT_EQ(std::memcmp(&f[10], c.Address().b.data(), 6), 0);
    EXPECT_EQ(std::memcmp(&f[16], bssid.b.data(), 6), 0);
    EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 32), (Bytes{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}));

    // A second association request of an associated client is ignored.
    c.Associate(sim::air::ClientStation::AssocElements(kSsid), true);
    Run();
    EXPECT_TRUE(c.Received(MGMT_SUBTYPE_REASSOC_RSP).empty());

    ossim::ClearTrace();
    c.Disassociate(8);
    Run();
    EXPECT_FALSE(Known(c));
    EXPECT_EQ(TraceCount("left, status 0x20008"), 1u);
}

TEST_F(ApPeersTest, HostDecidesOnTheAssociationOfASoftApClient) {
    Open(AP_AUTH_OPEN, 0, true);
    auto& host = station->Host();
    auto& c = Client(1);
    c.Authenticate();
    Run();
    ASSERT_EQ(c.Received(MGMT_SUBTYPE_AUTH).size(), 1u);
    size_t before = host.IndicationCount();
    Bytes elements = sim::air::ClientStation::AssocElements(kSsid);
    c.Associate(elements);
    Run();
    // No answer on the air yet: the request went to the host.
    EXPECT_TRUE(c.Received().empty());
    auto ind = host.WaitFor(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, 100 * kMs, before);
    ASSERT_TRUE(ind.has_value());
    // INCOMING_ASSOCIATION_REQUEST_INFO (0x8F) { PARAMETERS (0x7D): address,
    // reassociation 0; ASSOCIATION_REQUEST_FRAME (0x2E): the body after the header }.
    Bytes body = {0x21, 0x04, 10, 0};
    body.insert(body.end(), elements.begin(), elements.end());
    Bytes expect = {0x8F, 0x00, (uint8_t)(4 + 7 + 4 + body.size()), 0x00, 0x7D, 0x00, 0x07, 0x00};
    expect.insert(expect.end(), c.Address().b.begin(), c.Address().b.end());
    expect.push_back(0);
    expect.insert(expect.end(), {0x2E, 0x00, (uint8_t)body.size(), 0x00});
    expect.insert(expect.end(), body.begin(), body.end());
    EXPECT_EQ(ind->tlvs, expect);
    // The host's decision sends the response (accepted: the WLAN index as AID).
    {
        MachineGate g(A());
        EXPECT_EQ(ApAssocHostResponse(A(), P0(), c.Address().b.data(), 1, 0), STATUS_SUCCESS);
    }
    Run();
    auto rsp = c.Received(MGMT_SUBTYPE_ASSOC_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    UCHAR wlan = 0;
    ASSERT_TRUE(Associated(c, &wlan));
    EXPECT_EQ(Le16At(rsp[0], 26), 0);
    EXPECT_EQ(Le16At(rsp[0], 28), (uint16_t)(0xC000 | wlan));
    // A refused client gets status 17 and loses its entry.
    auto& d = Client(2);
    d.Authenticate();
    Run();
    d.Associate(elements);
    Run();
    {
        MachineGate g(A());
        EXPECT_EQ(ApAssocHostResponse(A(), P0(), d.Address().b.data(), 0, 0), STATUS_SUCCESS);
    }
    Run();
    rsp = d.Received(MGMT_SUBTYPE_ASSOC_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(Le16At(rsp[0], 26), 17);
    EXPECT_FALSE(Known(d));
}

// A client of a WEP network takes the port's default key into its entry
// (cipher code, length, key bytes); on an open network it gets none.
TEST_F(ApPeersTest, AWepClientTakesThePortsDefaultKey) {
    const Bytes key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};
    struct Case {
        const char* what;
        ULONG cipher;
        UCHAR code;      // in the slot of the default index 2
        UCHAR length;
        UCHAR wantCode;
        UCHAR wantLength;
    };
    const Case cases[] = {
        {"WEP-104", 5, 2, 13, 2, 13},
        {"WEP-40 as 0x101", 0x101, 1, 5, 1, 5},
        {"open network", 0, 1, 5, 0, 0},
    };
    Open();
    uint8_t n = 0x50;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        {
            MachineGate gate(A());
            P0()->Ap.Cipher = k.cipher;
            NdisAcquireSpinLock(&P0()->Keys.SlotLock);
            P0()->Keys.DefaultKeyIndex.Store(2);
            PORT_KEY_ENTRY& s = P0()->Keys.Slot[2];
            s.CipherCode = k.code;
            s.KeyLength = k.length;
            std::memset(s.Key, 0, sizeof s.Key);
            std::memcpy(s.Key, key.data(), k.length);
            NdisReleaseSpinLock(&P0()->Keys.SlotLock);
        }
        sim::air::ClientStation& c = Client(++n);
        ASSERT_FALSE(Join(c).empty());
        MachineGate gate(A());
        PMAC_TABLE_ENTRY entry = MacTableLookup(A(), P0(), c.Address().b.data());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->PairwiseCipherCode, k.wantCode);
        EXPECT_EQ(entry->PairwiseKeyLength, k.wantLength);
        Bytes want(16, 0);
        std::memcpy(want.data(), key.data(), k.wantLength);
        EXPECT_EQ(Bytes(entry->PairwiseKey, entry->PairwiseKey + 16), want);
    }
}

// An association recomputes the protection with the client counted: the
// entry's protection trigger, which makes a re-authentication apply it
// again, is cleared.
TEST_F(ApPeersTest, AssociationClearsTheEntrysProtectionTrigger) {
    Open();
    sim::air::ClientStation& c = Client(0x70);
    c.Authenticate();
    Run();
    ASSERT_EQ(c.Received(MGMT_SUBTYPE_AUTH).size(), 1u);
    {
        MachineGate gate(A());
        PMAC_TABLE_ENTRY entry = MacTableLookup(A(), P0(), c.Address().b.data());
        ASSERT_NE(entry, nullptr);
        entry->ProtectionTrigger = 1;
    }
    c.Associate(sim::air::ClientStation::AssocElements(kSsid));
    Run();
    ASSERT_EQ(c.Received(MGMT_SUBTYPE_ASSOC_RSP).size(), 1u);
    MachineGate gate(A());
    PMAC_TABLE_ENTRY entry = MacTableLookup(A(), P0(), c.Address().b.data());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->AssocState, 2u);
    EXPECT_EQ(entry->ProtectionTrigger, 0);
}

// On a group the driver runs, a client's frame for another client goes to
// it over the air (from the DS, the access point as transmitter, the sender
// as source) and not to the host; a group frame goes to both; an isolating
// port relays nothing and still keeps the unicast frame from the host.
TEST_F(ApPeersTest, DriverRunGroupRelaysFramesBetweenClients) {
    Open();
    auto& a = Client(1);
    auto& b = Client(2);
    ASSERT_FALSE(Join(a).empty());
    ASSERT_FALSE(Join(b).empty());
    ASSERT_TRUE(Associated(a));
    ASSERT_TRUE(Associated(b));
    (void)a.Received(-2);
    (void)b.Received(-2);

    size_t before = station->Host().Datapath().ReceivedCount();
    a.Send(a.Data(b.Address(), 0x0800, Bytes(40, 0x5A), false, 1));
    Run(50);
    auto got = b.Received(-2);
    ASSERT_EQ(got.size(), 1u);
    const Bytes& f = got[0];
    EXPECT_EQ(f[0] & 0x0C, 0x08);
    EXPECT_EQ(f[1] & 0x03, 0x02);   // from the DS
    EXPECT_EQ(std::memcmp(&f[4], b.Address().b.data(), 6), 0);
    EXPECT_EQ(std::memcmp(&f[10], bssid.b.data(), 6), 0);
    EXPECT_EQ(std::memcmp(&f[16], a.Address().b.data(), 6), 0);
    EXPECT_EQ(Bytes(f.end() - 40, f.end()), Bytes(40, 0x5A));
    EXPECT_EQ(station->Host().Datapath().ReceivedCount(), before);

    // A broadcast reaches the other client and the host.
    sim::air::MacAddress all{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    a.Send(a.Data(all, 0x0806, Bytes(28, 0x11), false, 2));
    ASSERT_TRUE(station->Host().Datapath().WaitReceivedBeyond(before, 500 * kMs));
    Run(50);
    EXPECT_EQ(b.Received(-2).size(), 1u);

    // Isolated clients: nothing relayed, the unicast frame kept from the host.
    {
        MachineGate g(A());
        P0()->Ap.Isolation = 1;
    }
    before = station->Host().Datapath().ReceivedCount();
    a.Send(a.Data(b.Address(), 0x0800, Bytes(40, 0x5B), false, 3));
    Run(50);
    EXPECT_TRUE(b.Received(-2).empty());
    EXPECT_EQ(station->Host().Datapath().ReceivedCount(), before);
}

}  // namespace
}  // namespace kqtest
