// The peer, discovery and persistent tables of the Wi-Fi Direct block: the
// insert, search and delete rules, a table at its limit, and the ageing that
// keeps the peer table open to a real peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace {

struct Address {
    UCHAR b[6];
};
Address Peer(UCHAR n, UCHAR kind = 0x02) { return Address{{kind, 0x50, 0x00, 0x00, 0x00, n}}; }

class P2pTablesTest : public testing::Test {
protected:
    PADAPTER_BLOCK A = nullptr;
    P2P_TABLES* T = nullptr;
    void SetUp() override {
        A = static_cast<PADAPTER_BLOCK>(calloc(1, sizeof(ADAPTER_BLOCK)));
        A->P2p = static_cast<PP2P_CONTEXT>(calloc(1, sizeof(P2P_CONTEXT)));
        T = &A->P2p->Tables;
        P2pPeerTabInit(A);
        P2pDiscoTabInit(A);
    }
    void TearDown() override {
        free(A->P2p);
        free(A);
    }
    UCHAR InsertPeer(UCHAR n, ULONG state) { return P2pPeerTabInsert(A, Peer(n).b, state, nullptr, 0); }
    UCHAR InsertDisco(UCHAR n, UCHAR device) {
        UCHAR i = P2pDiscoTabInsert(A, Peer(n).b, Peer(device, 0x06).b, nullptr, 0);
        if (i < P2P_DISCO_TABLE_SIZE) T->Disco[i].Status = 1;
        return i;
    }
};

TEST_F(P2pTablesTest, PeerInsertSearchAndDelete) {
    UCHAR a = InsertPeer(1, P2PSTATE_DISCOVERY);
    ASSERT_EQ(a, 0);
    const P2P_PEER_ENTRY& e = T->Peer[a];
    EXPECT_EQ(e.Role, P2P_PEER_ROLE_CLIENT);
    EXPECT_EQ(e.GroupOwnerIndex, P2P_TABLE_NONE);
    EXPECT_EQ(e.Word16, 0xFFFF);
    EXPECT_GE(e.DialogToken, 1);
    EXPECT_LE(e.DialogToken, 245);
    EXPECT_EQ(T->PeerCount, 1);
    // A group owner's record; the same address again updates it.
    UCHAR go = InsertPeer(2, P2PSTATE_DISCOVERY_GO);
    EXPECT_EQ(T->Peer[go].Role, P2P_PEER_ROLE_GO);
    const UCHAR ssid[] = "DIRECT-ab";
    EXPECT_EQ(P2pPeerTabInsert(A, Peer(1).b, P2PSTATE_NONE, ssid, 9), a);
    EXPECT_EQ(e.State, (ULONG)P2PSTATE_DISCOVERY) << "state 0 leaves it";
    EXPECT_EQ(std::string((const char*)e.Ssid, e.SsidLength), "DIRECT-ab");
    EXPECT_EQ(T->PeerCount, 2);
    // Found by any of its three addresses.
    memcpy(T->Peer[go].GroupInterfaceAddress, Peer(9).b, 6);
    memcpy(T->Peer[a].InterfaceAddress, Peer(8).b, 6);
    EXPECT_EQ(P2pPeerTabSearch(A, Peer(9).b), go);
    EXPECT_EQ(P2pPeerTabSearch(A, Peer(8).b), a);
    EXPECT_EQ(P2pPeerTabSearch(A, Peer(2).b), go);
    EXPECT_EQ(P2pPeerTabSearch(A, Peer(7).b), P2P_TABLE_NONE);
    // No record for zero, group or broadcast addresses.
    const UCHAR zero[6] = {}, group[6] = {0x01, 0, 0x5E, 0, 0, 1}, all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const UCHAR* bad : {zero, group, all}) {
        EXPECT_EQ(P2pPeerTabInsert(A, bad, P2PSTATE_DISCOVERY, nullptr, 0), P2P_TABLE_NONE);
        EXPECT_EQ(P2pPeerTabSearch(A, bad), P2P_TABLE_NONE);
    }
    // Delete by address (index above 29), then nothing is left of it.
    EXPECT_EQ(P2pPeerTabDelete(A, 30, Peer(2).b), go);
    EXPECT_EQ(P2pPeerTabSearch(A, Peer(2).b), P2P_TABLE_NONE);
    EXPECT_EQ(T->Peer[go].Role, P2P_PEER_ROLE_CLIENT);
    EXPECT_EQ(T->PeerCount, 1);
    EXPECT_EQ(P2pPeerTabDelete(A, 30, Peer(2).b), P2P_TABLE_NONE);
    EXPECT_EQ(P2pPeerTabDelete(A, go, nullptr), go) << "a free record deletes again";
    EXPECT_EQ(T->PeerCount, 1);
}

TEST_F(P2pTablesTest, APeerBehindAFreedRecordKeepsItsOne) {
    InsertPeer(1, P2PSTATE_DISCOVERY);
    UCHAR b = InsertPeer(2, P2PSTATE_DISCOVERY);
    (void)P2pPeerTabDelete(A, 0, nullptr);
    EXPECT_EQ(InsertPeer(2, P2PSTATE_DISCOVERY_GO), b);
    EXPECT_EQ(T->PeerCount, 1);
    EXPECT_EQ(T->Peer[0].State, (ULONG)P2PSTATE_NONE);
}

TEST_F(P2pTablesTest, AFullPeerTableGivesWayToARealPeer) {
    // Thirty made-up senders fill the table, each seen once.
    for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) ASSERT_EQ(InsertPeer((UCHAR)(0x80 + i), P2PSTATE_DISCOVERY), i);
    // Time passes; one of them (record 4) is heard again.
    for (int t = 0; t < 10; t++) P2pPeerTabAge(A);
    InsertPeer(0x84, P2PSTATE_DISCOVERY);
    for (int t = 0; t < 5; t++) P2pPeerTabAge(A);
    // A real peer takes the record closest to its end, not record 4.
    UCHAR real = InsertPeer(1, P2PSTATE_DISCOVERY_GO);
    ASSERT_LT(real, P2P_PEER_TABLE_SIZE);
    EXPECT_NE(real, 4);
    EXPECT_EQ(P2pPeerTabSearch(A, Peer(1).b), real);
    EXPECT_EQ(T->PeerCount, P2P_PEER_TABLE_SIZE);
    EXPECT_EQ(P2pPeerTabSearch(A, Peer(0x84).b), 4);

    // Records of a group formation neither give way nor age.
    T->Peer[real].State = P2PSTATE_SENT_GO_NEG_REQ;
    for (int t = 0; t < (int)P2P_PEER_LIFETIME; t++) P2pPeerTabAge(A);
    EXPECT_EQ(P2pPeerTabSearch(A, Peer(1).b), real);
    EXPECT_EQ(T->PeerCount, 1) << "the discovery-state records aged out";
    for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE - 1; i++) ASSERT_LT(InsertPeer((UCHAR)(0xA0 + i), 18), 30);
    EXPECT_EQ(InsertPeer(0x30, P2PSTATE_DISCOVERY), P2P_TABLE_NONE);
    EXPECT_EQ(T->PeerCount, P2P_PEER_TABLE_SIZE);
}

TEST_F(P2pTablesTest, DiscoveryRecordsStartFreeAndFillToTheLimit) {
    // Everything fits after init: no record is taken before a frame.
    for (UCHAR i = 0; i < P2P_DISCO_TABLE_SIZE; i++) ASSERT_EQ(InsertDisco(i + 1, i + 1), i);
    EXPECT_EQ(T->DiscoCount, P2P_DISCO_TABLE_SIZE);
    EXPECT_EQ(InsertDisco(0x40, 0x40), P2P_TABLE_NONE) << "a device past the limit is not recorded";
    EXPECT_EQ(T->DiscoCount, P2P_DISCO_TABLE_SIZE);
    // Search by transmitter and by device address; delete by transmitter.
    EXPECT_EQ(P2pDiscoTabSearch(A, Peer(5).b, nullptr, nullptr), 4);
    EXPECT_EQ(P2pDiscoTabSearch(A, nullptr, Peer(5, 0x06).b, nullptr), 4);
    EXPECT_EQ(P2pDiscoTabDelete(A, 30, Peer(5).b), 4);
    EXPECT_EQ(T->Disco[4].Status, 0);
    EXPECT_EQ(P2pDiscoTabSearch(A, Peer(5).b, nullptr, nullptr), P2P_TABLE_NONE);
    EXPECT_EQ(T->DiscoCount, P2P_DISCO_TABLE_SIZE - 1);
    // A known transmitter behind the freed record keeps its record; a new
    // device address replaces the old one.
    EXPECT_EQ(P2pDiscoTabInsert(A, Peer(9).b, Peer(0x77, 0x06).b, nullptr, 0), 8);
    EXPECT_EQ(P2pDiscoTabSearch(A, nullptr, Peer(0x77, 0x06).b, nullptr), 8);
    EXPECT_EQ(InsertDisco(0x40, 0x40), 4);
    P2pDiscoTabClear(A);
    EXPECT_EQ(T->DiscoCount, 0);
    EXPECT_EQ(P2pDiscoTabSearch(A, Peer(1).b, nullptr, nullptr), P2P_TABLE_NONE);
}

TEST_F(P2pTablesTest, DiscoverySearchByDeviceAddressCollectsSevenHits) {
    // One device heard through nine transmitters (its groups).
    for (UCHAR i = 0; i < 9; i++) ASSERT_EQ(InsertDisco(i + 1, 0x33), i);
    UCHAR hits[P2P_DISCO_SEARCH_HITS + 1];
    memset(hits, 255, sizeof hits);
    EXPECT_EQ(P2pDiscoTabSearch(A, nullptr, Peer(0x33, 0x06).b, hits), 7) << "returns at the eighth hit";
    for (UCHAR i = 0; i < P2P_DISCO_SEARCH_HITS; i++) EXPECT_EQ(hits[i], i);
    EXPECT_EQ(hits[P2P_DISCO_SEARCH_HITS], 255);
    const UCHAR zero[6] = {}, all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(P2pDiscoTabSearch(A, nullptr, zero, hits), P2P_TABLE_NONE);
    EXPECT_EQ(P2pDiscoTabSearch(A, all, nullptr, hits), P2P_TABLE_NONE);
    EXPECT_EQ(P2pDiscoTabInsert(A, zero, nullptr, nullptr, 0), P2P_TABLE_NONE);
}

TEST_F(P2pTablesTest, PersistentRecords) {
    UCHAR index = 9;
    EXPECT_FALSE(P2pPersistentTabSearch(A, Peer(1).b, &index));
    T->Persistent[1].Valid = 1;
    memcpy(T->Persistent[1].Address, Peer(1).b, 6);
    EXPECT_TRUE(P2pPersistentTabSearch(A, Peer(1).b, &index));
    EXPECT_EQ(index, 1);
    P2pPersistentTabClear(A);
    EXPECT_FALSE(P2pPersistentTabSearch(A, Peer(1).b, &index));
}

TEST(P2pPeerStateNames, EdgesOfTheTable) {
    EXPECT_STREQ(P2pGetPeerStateName(0), "P2PSTATE_NONE");
    EXPECT_STREQ(P2pGetPeerStateName(18), "P2PSTATE_SENT_GO_NEG_REQ");
    EXPECT_STREQ(P2pGetPeerStateName(34), "P2PSTATE_GO_OPERATING");
    EXPECT_STREQ(P2pGetPeerStateName(36), "P2PSTATE_NONP2P_WPS");
    EXPECT_STREQ(P2pGetPeerStateName(37), "***UNKNOWN state***");
}

}  // namespace
