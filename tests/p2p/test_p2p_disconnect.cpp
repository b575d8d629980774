// The end of one peer's connection on a group owner, a client and another
// port, and the deauthentication of a group owner's clients by selector.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/ap/ApMlme.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pTables.h"
#include "p2p/p2p_ie_fixture.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace {

// A queued message unpacked for comparison. A message too short for an address and a reason leaves
// the address empty and the reason 0.
struct Request {
    ULONG machine, msg;
    std::vector<UCHAR> addr;
    USHORT reason;
};

class P2pDisconnectTest : public kqtest::P2pIeFixture {
protected:
    // The base set-up has to come first, because it provides the adapter whose peer table is
    // initialised here.
    void SetUp() override {
        P2pIeFixture::SetUp();
        P2pPeerTabInit(A);
    }
    std::vector<Request> Requests() {
        std::vector<Request> out;
        for (MLME_QUEUE_ELEMENT* e : Queued()) {
            Request r{e->Machine, e->MsgType, {}, 0};
            if (e->MsgLen >= 8) {
                // Bytes 0 to 5 are the peer's address, bytes 6 and 7 the reason with the low byte
                // first: 0x33, 0x00 is reason 51.
                r.addr.assign(e->Msg, e->Msg + 6);
                r.reason = (USHORT)(e->Msg[6] | (e->Msg[7] << 8));
            }
            out.push_back(r);
        }
        return out;
    }
    // Fills all four fields with values that differ from their cleared state, so each one that a
    // disconnect resets can be seen.
    void SetPin(PPORT_BLOCK p) {
        memset(p->P2p.Wps.Pin, '7', 8);
        memset(p->P2p.Wps.PinCopy, '7', 8);
        p->P2p.Wps.PinLengthCode = 4;
        p->P2p.RequestedPasswordId = 4;
    }
    static bool PinCleared(PPORT_BLOCK p) {
        // Cleared means zero for the PIN, its copy and the length code, but 0xFFFF for the
        // password id, where 0 would not count as reset.
        const UCHAR zero[8] = {};
        return memcmp(p->P2p.Wps.Pin, zero, 8) == 0 && memcmp(p->P2p.Wps.PinCopy, zero, 8) == 0 &&
               p->P2p.Wps.PinLengthCode == 0 && p->P2p.RequestedPasswordId == 0xFFFF;
    }
};

// The address AddClient gives to client number 1; the lookups below only work while the two agree.
const std::vector<UCHAR> kClient1 = {0x02, 0xC1, 0x00, 0x00, 0x00, 0x01};

TEST_F(P2pDisconnectTest, GroupOwnerDropsTheClientAndQueuesBothRequests) {
    struct Case {
        const char* what;
        bool entry;        // the peer has a MAC entry
        bool otherClient;  // another client stays in the group
        ULONG control;     // WifiDirectControl copy
        ULONG cert;        // certification setting
        USHORT deauth, disassoc;
        ULONG state;       // P2P state after (the state before is 30)
    };
    // Both reasons become 51 only for a known client with bit 2 set and certification off;
    // otherwise they are 3 and 8. The state falls from 30 to 16 only in the row where the peer is
    // unknown and no client is left.
    const Case cases[] = {
        {"known client", true, false, 0, 0, 3, 8, 30},
        {"known client, bit 2", true, false, 0x4, 0, 51, 51, 30},
        {"known client, bit 2, certification", true, false, 0x4, 1, 3, 8, 30},
        {"unknown, last client gone", false, false, 0x4, 0, 3, 8, 16},
        {"unknown, a client stays", false, true, 0, 0, 3, 8, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PPORT_BLOCK go = GroupOwner(2);
        go->Cfg.WifiDirectControl = c.control;
        A->Registry.CertReg = c.cert;
        go->P2p.P2pState = 30;
        SetPin(go);
        if (c.entry) AddClient(go, 1, "one", 0);
        if (c.otherClient) AddClient(go, 2, "two", 0);
        // A peer record of the client in negotiation with a chosen method.
        const UCHAR dev[6] = {0x02, 0xC1, 0x00, 0x00, 0x00, 0x01};
        // The record is stored under the same address as the client, so the disconnect can find it
        // from the address it is given.
        UCHAR idx = P2pPeerTabInsert(A, dev, P2PSTATE_DISCOVERY, nullptr, 0);
        ASSERT_LT(idx, P2P_PEER_TABLE_SIZE);
        A->P2p->Tables.Peer[idx].Flags = 0x3F;

        EXPECT_EQ(P2pDisconnectOneConnection(A, go, 6, kClient1.data()), STATUS_SUCCESS);
        EXPECT_EQ(MacTableLookup(A, go, kClient1.data()), nullptr);
        EXPECT_EQ(go->P2p.P2pState, c.state);
        EXPECT_TRUE(PinCleared(go));
        if (c.entry) {
            // The record stays; it leaves the negotiation and its method.
            EXPECT_EQ(A->P2p->Tables.Peer[idx].Flags, 0x36);
        } else {
            // For a peer without a MAC entry the record itself is removed, so the search returns a
            // value outside the table.
            EXPECT_GE(P2pPeerTabSearch(A, dev), P2P_PEER_TABLE_SIZE);
        }
        auto r = Requests();
        // Both requests are queued even when the peer is unknown, the deauthentication ahead of
        // the disassociation.
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].machine, AP_DEAUTH_STATE_MACHINE);
        EXPECT_EQ(r[0].msg, 0u);
        EXPECT_EQ(r[0].addr, kClient1);
        EXPECT_EQ(r[0].reason, c.deauth);
        EXPECT_EQ(r[1].machine, AP_ASSOC_STATE_MACHINE);
        EXPECT_EQ(r[1].msg, 0u);
        EXPECT_EQ(r[1].addr, kClient1);
        EXPECT_EQ(r[1].reason, c.disassoc);

        // Without the reset the next case would find these two requests in front of its own and
        // fail on the size.
        MlmeQueueReset(&A->Mlme.Queue);
        (void)P2pPeerTabDelete(A, P2P_TABLE_NONE, dev);
        RemovePort(2);
    }
}

TEST_F(P2pDisconnectTest, ClientGoesBackToIdleUnlessTheStationIsBusy) {
    struct Case {
        const char* what;
        bool staConnected;
        bool staConnecting;
        ULONG state;   // P2P state after (29 before)
        ULONG cycles;  // discovery cycles after (5 before)
        ULONG discovery;  // discovery state after (3 before)
    };
    // Back to idle, the discovery restarts from its reset state.
    const Case cases[] = {
        {"station idle", false, false, P2P_CONNECT_IDLE, 75, P2P_IDLE},
        {"station connected", true, false, P2P_I_AM_CLIENT_OP, 5, P2P_ENABLE_LISTEN_ONLY},
        {"station connecting", false, true, P2P_I_AM_CLIENT_OP, 5, P2P_ENABLE_LISTEN_ONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PPORT_BLOCK cl = AddPort(3, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
        PPORT_BLOCK sta = A->Ports[0];
        sta->PortFlags = c.staConnected ? PORT_FLAG_STA_CONNECTED : 0;
        sta->Wdi.Conn.ConnectProgress = c.staConnecting ? MLME_CONNECT_PROGRESS_CONNECTING : 0;
        cl->P2p.P2pState = P2P_I_AM_CLIENT_OP;
        cl->P2p.DiscoveryState.Store(P2P_SEARCH_COMMAND);
        cl->P2p.DiscoveryCycles = 5;
        SetPin(cl);
        // Records in and out of a connection: only those above state 4 go.
        const UCHAR kept[6] = {0x02, 0xD9, 0, 0, 0, 1};
        const UCHAR gone[6] = {0x02, 0xD9, 0, 0, 0, 2};
        // 4 and 5 lie on either side of the limit. The checks below run in every case, so records
        // are removed even when the station is busy.
        ASSERT_LT(P2pPeerTabInsert(A, kept, 4, nullptr, 0), P2P_PEER_TABLE_SIZE);
        ASSERT_LT(P2pPeerTabInsert(A, gone, 5, nullptr, 0), P2P_PEER_TABLE_SIZE);

        EXPECT_EQ(P2pDisconnectOneConnection(A, cl, 6, kClient1.data()), STATUS_SUCCESS);
        EXPECT_EQ(cl->P2p.P2pState, c.state);
        EXPECT_EQ(cl->P2p.DiscoveryState.Load(), c.discovery);
        EXPECT_EQ(cl->P2p.DiscoveryCycles, c.cycles);
        const UCHAR zero[8] = {};
        EXPECT_EQ(memcmp(cl->P2p.Wps.Pin, zero, 8), 0);
        // The PIN is wiped in each case, but the password id is reset only on the way back to
        // idle, so PinCleared would not fit here.
        EXPECT_EQ(cl->P2p.RequestedPasswordId, c.state == P2P_CONNECT_IDLE ? 0xFFFF : 4);
        EXPECT_LT(P2pPeerTabSearch(A, kept), P2P_PEER_TABLE_SIZE);
        EXPECT_GE(P2pPeerTabSearch(A, gone), P2P_PEER_TABLE_SIZE);
        // Unlike the group owner, a client queues no requests for this call.
        EXPECT_TRUE(Requests().empty());

        (void)P2pPeerTabDelete(A, P2P_TABLE_NONE, kept);
        sta->PortFlags = 0;
        sta->Wdi.Conn.ConnectProgress = 0;
        RemovePort(3);
    }
}

TEST_F(P2pDisconnectTest, OtherPortsAndBadAddressesChangeNothing) {
    SetPin(Device);
    Device->P2p.P2pState = P2P_CONNECT_IDLE;
    // A port that is neither group owner nor client fails as unsuccessful; a wrong address length
    // or a null address on a valid port is an invalid parameter.
    EXPECT_EQ(P2pDisconnectOneConnection(A, Device, 6, kClient1.data()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(P2pDisconnectOneConnection(A, A->Ports[0], 6, kClient1.data()), STATUS_UNSUCCESSFUL);
    PPORT_BLOCK go = GroupOwner(2);
    AddClient(go, 1, "one", 0);
    EXPECT_EQ(P2pDisconnectOneConnection(A, go, 5, kClient1.data()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(P2pDisconnectOneConnection(A, go, 6, nullptr), STATUS_INVALID_PARAMETER);
    // The client is still in the table, so the rejected calls stopped before they touched its
    // entry.
    EXPECT_NE(MacTableLookup(A, go, kClient1.data()), nullptr);
    EXPECT_EQ(Device->P2p.Wps.PinLengthCode, 4);
    EXPECT_TRUE(Requests().empty());
}

class P2pDisconnectAllTest : public P2pDisconnectTest {
protected:
    PPORT_BLOCK Go = nullptr;
    void SetUp() override {
        P2pDisconnectTest::SetUp();
        Go = GroupOwner(2);
        // 1: Wi-Fi Direct client operating; 2: legacy with a key; 3: legacy
        // in WPS; 4: Wi-Fi Direct client still associating.
        Client(1, true, P2PSTATE_CLIENT_OPERATING);
        Client(2, false, P2PSTATE_NONP2P_PSK);
        Client(3, false, P2PSTATE_NONP2P_WPS);
        Client(4, true, P2PSTATE_CLIENT_ASSOC);
    }
    // Adds client n and then overwrites its kind and peer state, the two values that set the
    // clients apart for the selector.
    void Client(uint8_t n, bool p2p, UCHAR state) {
        PMAC_TABLE_ENTRY e = AddClient(Go, n, "c", 0);
        e->P2pClient.IsP2pClient = p2p ? 1 : 0;
        e->P2pClient.PeerState = state;
    }
    static std::string Deauthed() {
        std::string out;
        for (const auto& line : ossim::TraceLines()) {
            // The searched text is 33 characters long and stops before the last digit of the
            // address, so the character at offset 33 is the client's number.
            size_t at = line.find("deauthenticating 02:c1:00:00:00:0");
            if (at != std::string::npos) out += line[at + 33];
        }
        return out;
    }
};

TEST_F(P2pDisconnectAllTest, SelectorPicksTheClients) {
    struct Case {
        UCHAR selector;
        const char* deauthed;  // last address byte of each client deauthenticated
    };
    // Selector 0 takes clients 1 to 3, 1 the Wi-Fi Direct client, 2 the legacy one in WPS and 3
    // the legacy one with a key. Client 4, still associating, is not picked by any of them.
    const Case cases[] = {{0, "123"}, {1, "1"}, {2, "3"}, {3, "2"}, {4, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "selector " << (int)c.selector);
        ossim::ClearTrace();
        // The clients are set up once for all selectors. Selector 1 must still find client 1 after
        // selector 0 has named it, so the call may not remove the entries.
        P2pDisconnectAllPeers(A, Go, c.selector);
        EXPECT_EQ(Deauthed(), c.deauthed);
    }
}

TEST_F(P2pDisconnectAllTest, NothingWhileTheAdapterGoesAway) {
    for (ULONG flag : {ADAPTER_FLAG_HALTING, ADAPTER_FLAG_REMOVED}) {
        SCOPED_TRACE(flag);
        ossim::ClearTrace();
        AdapterFlagSet(A, flag);
        // The operating client state would queue a disassociation request, as the last test shows.
        // State 0 then leads to the client list, so both ways are tried under each flag.
        Go->P2p.P2pState = P2P_I_AM_CLIENT_OP;
        P2pDisconnectAllPeers(A, Go, 0);
        Go->P2p.P2pState = 0;
        P2pDisconnectAllPeers(A, Go, 0);
        AdapterFlagClear(A, flag);
        EXPECT_EQ(Deauthed(), "");
        EXPECT_TRUE(Requests().empty());
    }
}

TEST_F(P2pDisconnectTest, ClientOperatingAsksTheDevicePortToDisassociate) {
    PPORT_BLOCK cl = AddPort(3, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    cl->P2p.P2pState = P2P_I_AM_CLIENT_OP;
    // The client is port 3, but the request has to carry port 1, the device port named here.
    cl->P2p.DevicePortNumber = 1;
    const UCHAR goDev[6] = {0x02, 0xD0, 0, 0, 0, 9};
    memcpy(cl->P2p.GoDeviceAddress, goDev, 6);
    P2pDisconnectAllPeers(A, cl, 0);
    auto q = Queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->Machine, ASSOC_STATE_MACHINE);
    EXPECT_EQ(q[0]->MsgType, MT2_MLME_DISASSOC_REQ);
    EXPECT_EQ(q[0]->PortNum, 1u);
    auto r = Requests();
    // The request is addressed to the group owner's device address stored in the port, with reason
    // 3.
    EXPECT_EQ(r[0].addr, std::vector<UCHAR>(goDev, goDev + 6));
    EXPECT_EQ(r[0].reason, 3);
    // Any other selector leaves the client's group owner alone.
    MlmeQueueReset(&A->Mlme.Queue);
    P2pDisconnectAllPeers(A, cl, 1);
    EXPECT_TRUE(Queued().empty());
}

}  // namespace
