// MAC (peer) table and block-ack tables.
#include <array>

#include "mlme/mlme_fixture.h"

namespace {

std::array<UCHAR, 6> Mac(UCHAR a, UCHAR b = 0) { return {0x00, 0x10, 0x20, 0x30, b, a}; }

class MacTableTest : public kqtest::MlmeFixture {
protected:
    ULONG FreeCount() { return A->Mlme.MacTable.FreeList.Count; }
    PMAC_TABLE_ENTRY Insert(PPORT_BLOCK p, UCHAR id) { return MacTableInsertEntry(A, p, Mac(id).data(), 1); }
};

TEST_F(MacTableTest, PoolHandsOutThirtyEntriesInOrder) {
    EXPECT_EQ(FreeCount(), 30u);
    EXPECT_EQ(A->Mlme.MacTable.FreeList.Placed, 30);
    // Free entries leave the pool in index order, 1 to 30, so the loop counter is also the
    // expected WLAN index. The block-ack tests rely on this when they address peers by number.
    for (UCHAR i = 1; i <= 30; i++) {
        PMAC_TABLE_ENTRY e = Insert(P(0), i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->WlanIndex, i);
        EXPECT_EQ(e->Role, MAC_ROLE_AP_OR_CLIENT);
        EXPECT_EQ(e->ConnectionType, 0x41u);
        EXPECT_EQ(e->Valid, 1);
        EXPECT_EQ(e->SequenceValue, MAC_SEQ_UNSET);
        EXPECT_EQ(e->Port, P(0));
    }
    EXPECT_EQ(Insert(P(0), 31), nullptr);
    EXPECT_EQ(P(0)->Mlme.Peers.Taken, 30);
    EXPECT_EQ(MacTableInsertEntry(A, nullptr, Mac(1).data(), 1), nullptr);
    // Entry 0 is never handed out.
    EXPECT_EQ(A->Mlme.MacTable.Entry[0].Role, MAC_ROLE_NONE);
}

TEST_F(MacTableTest, RolesAndConnectionTypesByPortType) {
    struct Row {
        ULONG type;
        USHORT role;
        ULONG conn;
    } rows[] = {{PORT_TYPE_STATION, 1, 0x41}, {PORT_TYPE_SOFT_AP, 1, 0x21}, {PORT_TYPE_P2P_GO, 2, 0x22},
                {PORT_TYPE_P2P_CLIENT, 9, 0x42}, {PORT_TYPE_P2P_DEVICE, 1, 0}};
    UCHAR id = 1;
    for (const Row& r : rows) {
        PPORT_BLOCK p = AddPort(1, r.type, PORT_SUBTYPE_STATION);
        // With 1 as the second argument, as in the next test, set-up also takes a group entry and
        // one for the port itself. MlmeSyncDeInitMacTab has to run before RemovePort so that the
        // port's entries go back to the pool; the count after the loop checks it.
        MlmeSyncInitMacTab(p, 0);
        PMAC_TABLE_ENTRY e = Insert(p, id++);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Role, r.role) << r.type;
        EXPECT_EQ(e->ConnectionType, r.conn) << r.type;
        MlmeSyncDeInitMacTab(p);
        RemovePort(1);
    }
    EXPECT_EQ(FreeCount(), 30u);
}

TEST_F(MacTableTest, CreatedPortHoldsGroupAndOwnEntries) {
    PPORT_BLOCK p = AddPort(1, PORT_TYPE_SOFT_AP, PORT_SUBTYPE_SOFT_AP);
    MlmeSyncInitMacTab(p, 1);
    EXPECT_EQ(p->Mlme.Peers.Count, 2u);
    PMAC_TABLE_ENTRY group = MlmeSyncMacTabMatchedRoleType(p, MAC_ROLE_GROUP);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(p->GroupWlanIndex, group->WlanIndex);
    EXPECT_EQ(group->ConnectionType, 0x21u);
    PMAC_TABLE_ENTRY own = MlmeSyncMacTabMatchedPort(p, MAC_ROLE_AP_OR_CLIENT);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->ConnectionType, 0x41u);
    EXPECT_EQ(memcmp(own->Address, p->OwnMacAddress, 6), 0);
    // Finders.
    EXPECT_EQ(MlmeSyncGetWlanIdxByRoleType(p, MAC_ROLE_GROUP), group->WlanIndex);
    // Not found looks different for each finder: 0xFF for an index, MAC_ROLE_NONE for a role, null
    // for a port or an entry. Index 29 is still in the pool here, as this port took just two
    // entries.
    EXPECT_EQ(MlmeSyncGetWlanIdxByRoleType(p, MAC_ROLE_GO_CLIENT), 0xFF);
    EXPECT_EQ(MlmeSyncGetRoleTypeByWlanIdx(p, own->WlanIndex), MAC_ROLE_AP_OR_CLIENT);
    EXPECT_EQ(MlmeSyncGetRoleTypeByWlanIdx(p, 29), MAC_ROLE_NONE);
    EXPECT_EQ(MlmeSyncGetPortByWlanIdx(A, own->WlanIndex), p);
    EXPECT_EQ(MlmeSyncGetPortByWlanIdx(A, 29), nullptr);
    EXPECT_EQ(MlmeSyncMacTabMatchedStaRecIdx(A, own->WlanIndex), own);
    // This finder searches the given port's list, and port 0 does not hold the entry; the one
    // above finds the same index through the adapter.
    EXPECT_EQ(MlmeSyncMacTabMatchedWlanIdx(P(0), own->WlanIndex), nullptr);
    MlmeSyncDeInitMacTab(p);
}

TEST_F(MacTableTest, LookupAndDeletePerPort) {
    PPORT_BLOCK p1 = AddPort(1, PORT_TYPE_SOFT_AP, PORT_SUBTYPE_SOFT_AP);
    MlmeSyncInitMacTab(p1, 0);
    PMAC_TABLE_ENTRY ap = Insert(P(0), 7);
    PMAC_TABLE_ENTRY client = Insert(p1, 8);
    ASSERT_NE(ap, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(MacTableLookup(A, P(0), Mac(7).data()), ap);
    EXPECT_EQ(MacTableLookup(A, p1, Mac(7).data()), nullptr);
    EXPECT_EQ(MacTableLookup(A, p1, Mac(8).data()), client);

    EXPECT_FALSE(MacTableDeleteAndResetEntry(A, P(0), 31, Mac(7).data(), TRUE));
    EXPECT_FALSE(MacTableDeleteAndResetEntry(A, P(0), client->WlanIndex, Mac(8).data(), TRUE));   // not this port's
    // Right index, other address: TRUE and nothing changes.
    EXPECT_TRUE(MacTableDeleteAndResetEntry(A, P(0), ap->WlanIndex, Mac(99).data(), TRUE));
    EXPECT_EQ(MacTableLookup(A, P(0), Mac(7).data()), ap);
    EXPECT_TRUE(ControlCommands().empty());

    // Reset in place: stays on the port with a zero address.
    P(0)->HtInformationArea[2] = 0xFF;
    UCHAR wlan = ap->WlanIndex;
    // With FALSE the entry is reset but stays on the port's list, so Taken drops to 0 while the
    // WLAN index remains in use. TRUE, as for the client below, also gives the entry back to the
    // pool.
    EXPECT_TRUE(MacTableDeleteAndResetEntry(A, P(0), wlan, Mac(7).data(), FALSE));
    EXPECT_EQ(MlmeSyncMacTabMatchedWlanIdx(P(0), wlan), ap);
    EXPECT_EQ(ap->Address[5], 0);
    EXPECT_EQ(ap->Bandwidth, 0xFF);
    EXPECT_EQ(P(0)->Mlme.Peers.Taken, 0);
    auto cmds = ControlCommands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].first, 0x10000029u);
    EXPECT_EQ(cmds[0].second, wlan);
    EXPECT_EQ(P(0)->HtInformationArea[2], 0xFC);   // no peer left: HT protection field cleared

    ULONG before = FreeCount();
    EXPECT_TRUE(MacTableDeleteAndResetEntry(A, p1, client->WlanIndex, Mac(8).data(), TRUE));
    EXPECT_EQ(FreeCount(), before + 1);
    EXPECT_EQ(MacTableLookup(A, p1, Mac(8).data()), nullptr);
    MlmeSyncDeInitMacTab(p1);
    MlmeSyncDeInitMacTab(P(0));
}

TEST_F(MacTableTest, GroupOwnerResendsBssInfoWhenItsLastClientLeaves) {
    PPORT_BLOCK go = AddPort(1, PORT_TYPE_P2P_GO, PORT_SUBTYPE_P2P_GO);
    MlmeSyncInitMacTab(go, 0);
    PMAC_TABLE_ENTRY c1 = Insert(go, 1);
    PMAC_TABLE_ENTRY c2 = Insert(go, 2);
    ossim::SetTraceLevel(DBG_COMP_AP, TRACE_LEVEL_INFORMATION);
    const char* resend = "port 1: last client gone, BSS information sent again";
    // c2 is still there after this delete, so the message must be absent. Without this first
    // check, a resend on every delete would pass too.
    EXPECT_TRUE(MacTableDeleteAndResetEntry(A, go, c1->WlanIndex, Mac(1).data(), TRUE));
    EXPECT_FALSE(ossim::TraceContains(resend));
    EXPECT_TRUE(MacTableDeleteAndResetEntry(A, go, c2->WlanIndex, Mac(2).data(), TRUE));
    EXPECT_TRUE(ossim::TraceContains(resend));
    MlmeSyncDeInitMacTab(go);
}

TEST_F(MacTableTest, RemovingPortZeroGroupEntryKeepsItWithThePort) {
    MlmeSyncInitMacTab(P(0), 1);
    PMAC_TABLE_ENTRY group = MlmeSyncMacTabMatchedRoleType(P(0), MAC_ROLE_GROUP);
    PMAC_TABLE_ENTRY own = MlmeSyncMacTabMatchedRoleType(P(0), MAC_ROLE_AP_OR_CLIENT);
    PMAC_TABLE_ENTRY peer = Insert(P(0), 5);
    ULONG before = FreeCount();
    MlmeSyncRemoveMacTab(P(0), group);
    EXPECT_EQ(FreeCount(), before);
    EXPECT_EQ(MlmeSyncMacTabMatchedRoleType(P(0), MAC_ROLE_GROUP), group);
    // Removing from the middle keeps the others in rotated order.
    peer->DatapathPeerAdded = 1;
    MlmeSyncRemoveMacTab(P(0), own);
    EXPECT_EQ(FreeCount(), before + 1);
    EXPECT_EQ(P(0)->Mlme.Peers.Count, 2u);
    MlmeSyncRemoveMacTab(P(0), peer);
    // Exactly one: DatapathPeerAdded was set on peer alone, so removing it is reported to the data
    // path and removing own is not.
    EXPECT_EQ(kqtest::TraceCount("data path: peer"), 1u);
    MlmeSyncDeInitMacTab(P(0));
}

TEST_F(MacTableTest, HundredPortCreateDeleteCyclesLeaveThePoolFull) {
    // Each round takes three entries, the group, the port's own and one client: 300 in all from a
    // pool of 30. Losing a single entry per round would exhaust the pool long before the end.
    for (int cycle = 0; cycle < 100; cycle++) {
        PPORT_BLOCK p = AddPort(2, cycle % 2 ? PORT_TYPE_P2P_GO : PORT_TYPE_SOFT_AP,
                                cycle % 2 ? PORT_SUBTYPE_P2P_GO : PORT_SUBTYPE_SOFT_AP);
        MlmeSyncInitMacTab(p, 1);
        ASSERT_EQ(p->Mlme.Peers.Count, 2u) << "cycle " << cycle;
        ASSERT_NE(Insert(p, (UCHAR)cycle), nullptr);
        MlmeSyncDeInitMacTab(p);
        RemovePort(2);
    }
    EXPECT_EQ(FreeCount(), 30u);
}

TEST_F(MacTableTest, GroupOwnerResetRemovesClientsAndKeepsOwnEntries) {
    PPORT_BLOCK go = AddPort(1, PORT_TYPE_P2P_GO, PORT_SUBTYPE_P2P_GO);
    MlmeSyncInitMacTab(go, 1);
    // Taken after the port's two own entries and before the clients, so an equal count after the
    // reset means that both clients went back and the own entries did not.
    ULONG before = FreeCount();
    for (UCHAR i = 1; i <= 2; i++) {
        PMAC_TABLE_ENTRY c = Insert(go, i);
        c->AssocState = 2;
    }
    int64_t start = ossim::Now100ns();
    MacTableReset(A, 1);
    // The clock counts units of 100 ns, 10,000 to the millisecond, so the bound is 200,000 units,
    // or 20 ms for two clients.
    EXPECT_GE(ossim::Now100ns() - start, 2 * 10 * 10000);   // 10 ms stall per removed peer
    EXPECT_EQ(FreeCount(), before);
    // The 26 bytes are the 24-byte 802.11 management header plus the 2-byte reason code.
    EXPECT_EQ(kqtest::TraceCount("management frame of 26 bytes on port 1"), 2u);   // a disassociation per client
    EXPECT_EQ(go->Mlme.Peers.Count, 2u);
    PMAC_TABLE_ENTRY own = MlmeSyncMacTabMatchedRoleType(go, MAC_ROLE_AP_OR_CLIENT);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(memcmp(own->Address, go->OwnMacAddress, 6), 0);
    MacTableReset(A, 4);   // no such port
    MlmeSyncDeInitMacTab(go);
}

TEST_F(MacTableTest, RoleToLookUpAndPortFinders) {
    EXPECT_EQ(GetWlanRoleType(nullptr), MAC_ROLE_NONE);
    EXPECT_EQ(GetWlanRoleType(P(0)), MAC_ROLE_AP_OR_CLIENT);
    // Either the port's AdhocLink or the adapter's AdapterMode is enough for the ad hoc role. Each
    // goes back to 0 before the next check, so that one cannot hide the other.
    P(0)->Mlme.AdhocLink = 1;
    EXPECT_EQ(GetWlanRoleType(P(0)), MAC_ROLE_ADHOC);
    P(0)->Mlme.AdhocLink = 0;
    A->AdapterMode = 1;
    EXPECT_EQ(GetWlanRoleType(P(0)), MAC_ROLE_ADHOC);
    A->AdapterMode = 0;
    PPORT_BLOCK p1 = AddPort(1, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    PPORT_BLOCK p2 = AddPort(2, PORT_TYPE_P2P_DEVICE, PORT_SUBTYPE_P2P_DEVICE);
    PPORT_BLOCK p3 = AddPort(3, PORT_TYPE_P2P_GO, PORT_SUBTYPE_P2P_GO);
    EXPECT_EQ(GetWlanRoleType(p1), MAC_ROLE_GO_CLIENT);
    EXPECT_EQ(GetWlanRoleType(p2), 3);
    EXPECT_EQ(GetWlanRoleType(p3), MAC_ROLE_AP_OR_CLIENT);
    EXPECT_EQ(MlmeSyncGetConnectedStaPort(A), P(0));   // nobody connected: the default port
    p1->PortFlags = PORT_FLAG_STA_CONNECTED;
    EXPECT_EQ(MlmeSyncGetConnectedStaPort(A), p1);
    EXPECT_EQ(MlmeSyncGetPortByType(A, PORT_TYPE_P2P_GO), p3);
    p3->InUse = 0;
    EXPECT_EQ(MlmeSyncGetPortByType(A, PORT_TYPE_P2P_GO), nullptr);
}

// ---- block-ack tables --------------------------------------------------------------------
class BaTableTest : public MacTableTest {
protected:
    // The four peers get WLAN indices 1 to 4, since a fresh pool hands its entries out in order.
    PMAC_TABLE_ENTRY peer[4] = {};
    void SetUp() override {
        MacTableTest::SetUp();
        for (int i = 0; i < 4; i++) peer[i] = Insert(P(0), (UCHAR)(i + 1));
    }
    void TearDown() override {
        MlmeSyncDeInitMacTab(P(0));
        MacTableTest::TearDown();
    }
    BA_PORT_TABLES& Ba() { return P(0)->Mlme.Ba; }
    // Reads the queue without emptying it, so a test must run MlmeHandler before collecting again,
    // or earlier requests would be counted twice. The requests are copied out and stay valid after
    // the drain. Along the way it checks that every queued message is a DELBA request.
    std::vector<BA_DELBA_REQUEST> DelbasQueued() {
        std::vector<BA_DELBA_REQUEST> out;
        for (auto* e : Queued()) {
            EXPECT_EQ(e->Machine, ACTION_STATE_MACHINE_ID);
            EXPECT_EQ(e->MsgType, MLME_ACTION_MSG_DELBA);
            EXPECT_EQ(e->MsgLen, sizeof(BA_DELBA_REQUEST));
            BA_DELBA_REQUEST r;
            memcpy(&r, e->Msg, sizeof r);
            out.push_back(r);
        }
        return out;
    }
};

TEST_F(BaTableTest, RecipientInsertLimits) {
    // WLAN index 31 refused, 30 accepted (entries 1..30 all on port 0).
    std::vector<PMAC_TABLE_ENTRY> more;
    for (int i = 5; i <= 30; i++) more.push_back(Insert(P(0), (UCHAR)i));
    // After the WLAN index come a 0, the start sequence, the TID, the buffer size, the originator
    // state, and 1 for a recipient or 0 for an originator agreement. Here that is sequence 10, TID
    // 0 and 64 buffers.
    BATableInsertEntry(A, P(0), 31, 0, 10, 0, 64, 0, 1);
    EXPECT_EQ(Ba().RecipientCount, 0u);
    BATableInsertEntry(A, P(0), 30, 0, 10, 0, 64, 0, 1);
    EXPECT_EQ(Ba().RecipientCount, 1u);
    PMAC_TABLE_ENTRY p30 = MlmeSyncMacTabMatchedWlanIdx(P(0), 30);
    ASSERT_NE(p30, nullptr);
    UCHAR idx = p30->BaRecIndex[0];
    // BaRecIndex 0 stands for no agreement, so slot 0 is not handed out and the first agreement
    // lands in slot 1.
    ASSERT_EQ(idx, 1);
    EXPECT_EQ(Ba().Rec[idx].StartSeq, 10);
    EXPECT_EQ(Ba().Rec[idx].WinSeq, 10);
    EXPECT_EQ(p30->BaRecTidBitmap, 0x0001);

    // A second ADDBA for the same peer and TID changes nothing.
    BATableInsertEntry(A, P(0), 30, 0, 99, 0, 8, 0, 1);
    EXPECT_EQ(Ba().Rec[idx].StartSeq, 10);
    EXPECT_EQ(Ba().Rec[idx].BufferSize, 64);

    // Fill to 31 agreements; the 32nd is not stored.
    for (int p = 0; p < 4; p++) {
        // Peer 30 already has slot 1. The first three peers take 24 more, slots 2 to 25, and the
        // last peer's TIDs 0 to 5 take 26 to 31. Its TIDs 6 and 7 find no slot, and their index
        // stays 0.
        for (UCHAR tid = 0; tid < 8; tid++) BATableInsertEntry(A, P(0), peer[p]->WlanIndex, 0, 0, tid, 32, 0, 1);
    }
    EXPECT_EQ(Ba().RecipientCount, 31u);
    EXPECT_EQ(peer[3]->BaRecIndex[5], 31);
    EXPECT_EQ(peer[3]->BaRecIndex[6], 0);
    EXPECT_EQ(peer[3]->BaRecIndex[7], 0);

    // An aggregation setting that refuses agreements.
    BATableTearRECEntry(A, P(0), 0, 30, 1);
    Ba().AggregationSetting = BA_SETTING_POLICY_REFUSE;
    BATableInsertEntry(A, P(0), 30, 0, 10, 1, 64, 0, 1);
    EXPECT_EQ(p30->BaRecIndex[1], 0);
    Ba().AggregationSetting = 0;
    for (int p = 0; p < 4; p++) BATableTearRECEntry(A, P(0), 0, peer[p]->WlanIndex, 1);
    EXPECT_EQ(Ba().RecipientCount, 0u);
    MlmeHandler(A);   // drain (every slot drops)
}

TEST_F(BaTableTest, BufferSizeIsClampedAndNoFreeReorderBufferRefusesTheAgreement) {
    BATableInsertEntry(A, P(0), peer[0]->WlanIndex, 0, 0, 3, 255, 0, 1);
    UCHAR idx = peer[0]->BaRecIndex[3];
    ASSERT_NE(idx, 0);
    EXPECT_EQ(Ba().Rec[idx].BufferSize, BA_REORDER_SLOTS);
    for (auto& b : A->Mlme.Reorder.Buffer) b.Taken = 1;   // every buffer owned elsewhere
    BATableInsertEntry(A, P(0), peer[1]->WlanIndex, 0, 0, 0, 64, 0, 1);
    EXPECT_EQ(peer[1]->BaRecIndex[0], 0);
    EXPECT_EQ(Ba().RecipientCount, 1u);
    // This also clears the mark on the buffer that the first peer's agreement really owns, so the
    // next line sets it again before that agreement is deleted.
    for (auto& b : A->Mlme.Reorder.Buffer) b.Taken = 0;
    A->Mlme.Reorder.Buffer[Ba().Rec[idx].ReorderBuffer].Taken = 1;
    BATableDeleteRECEntry(A, P(0), &Ba().Rec[idx]);
    EXPECT_EQ(Ba().RecipientCount, 0u);
}

TEST_F(BaTableTest, DeleteHandsHeldFramesUpInSlotOrder) {
    BATableInsertEntry(A, P(0), peer[0]->WlanIndex, 0, 0, 5, 100, 0, 1);
    UCHAR idx = peer[0]->BaRecIndex[5];
    PBA_RECIPIENT_ENTRY rec = &Ba().Rec[idx];
    // With the head at 98 and a size of 100, the held frames lie in slots 98 and 99 and, past the
    // wrap, in slot 0. Two whole frames and two A-MSDU subframes make the four drops expected
    // below.
    rec->HeadSlot = 98;
    BA_REORDER_BUFFER& rb = A->Mlme.Reorder.Buffer[rec->ReorderBuffer];
    static int frames[4];
    rb.Slot[98].Whole = {&frames[0], 100, 0};
    rb.Slot[99].Whole = {&frames[1], 100, 0};
    rb.Slot[0].IsAmsdu = 1;
    rb.Slot[0].SubFrame[0] = {&frames[2], 50, 0};
    rb.Slot[0].SubFrame[1] = {&frames[3], 50, 0};
    // This adapter's receive pool has no nodes: each frame handed up is one
    // the receive indication finds no node for.
    A->RxPool = static_cast<PRX_PACKET_POOL_BLOCK>(calloc(1, sizeof(RX_PACKET_POOL_BLOCK)));
    LONG before = A->RxPool->Drops.NoNode;
    BATableDeleteRECEntry(A, P(0), rec);
    EXPECT_EQ(A->RxPool->Drops.NoNode - before, 4);
    EXPECT_EQ(rb.Slot[98].Whole.Frame, nullptr);
    EXPECT_EQ(rb.Taken, 0);
    EXPECT_EQ(rec->InUse, 0u);
    EXPECT_EQ(rec->StartSeq, BA_SEQ_NONE);
    EXPECT_EQ(rec->BufferSize, 0);
    EXPECT_EQ(peer[0]->BaRecIndex[5], 0);
    EXPECT_EQ(peer[0]->BaRecTidBitmap, 0);
    // The entry is already free, so a second delete must not hand frames up again; the drop count
    // stays at 4.
    BATableDeleteRECEntry(A, P(0), rec);   // twice: nothing
    EXPECT_EQ(A->RxPool->Drops.NoNode - before, 4);
    free(A->RxPool);
    A->RxPool = nullptr;
}

TEST_F(BaTableTest, TearDownQueuesTheRightDelbaBodies) {
    PMAC_TABLE_ENTRY p = peer[2];
    // One word is kept per TID. The two values differ, so finding 0x5555 in the request for TID 5
    // shows that the word was picked by the right TID.
    p->BaDelbaWord[0] = 0x1111;
    p->BaDelbaWord[5] = 0x5555;
    BATableInsertEntry(A, P(0), p->WlanIndex, 0, 0, 0, 64, 0, 1);
    BATableInsertEntry(A, P(0), p->WlanIndex, 0, 0, 5, 64, 0, 1);
    BATableTearRECEntry(A, P(0), 0, p->WlanIndex, 1);
    auto delbas = DelbasQueued();
    ASSERT_EQ(delbas.size(), 2u);
    EXPECT_EQ(delbas[0].Tid, 0);
    EXPECT_EQ(delbas[1].Tid, 5);
    for (auto& d : delbas) {
        EXPECT_EQ(d.WlanIndex, p->WlanIndex);
        EXPECT_EQ(memcmp(d.PeerAddress, p->Address, 6), 0);
        EXPECT_EQ(d.Initiator, 0);
        EXPECT_EQ(d.Zero, 0);
    }
    EXPECT_EQ(delbas[1].DelbaWord, 0x5555);
    EXPECT_EQ(Ba().RecipientCount, 0u);
    MlmeHandler(A);   // drain (every slot drops)

    // Originator: established agreements send a DELBA with initiator 1; with
    // automatic re-setup a waiting entry takes the deleted one's place.
    BATableInsertEntry(A, P(0), p->WlanIndex, 0, 0, 5, 64, BA_ORI_REQUESTED, 0);
    UCHAR o = p->BaOriIndex[5];
    ASSERT_NE(o, 0);
    EXPECT_EQ(Ba().Ori[o].State, BA_ORI_REQUESTED);
    EXPECT_EQ(Ba().Ori[o].Pending, 0);
    Ba().Ori[o].State = BA_ORI_ESTABLISHED;   // the ADDBA response handling does this
    // The counter has to match the state set by hand above: the tear-down takes an established
    // entry off it, and 0 is expected afterwards.
    Ba().OriginatorEstablished = 1;
    Ba().AggregationSetting = BA_SETTING_AUTO_RESETUP;
    // The waiting entry takes its size from the peer, 16, and not from the deleted agreement,
    // which had 64.
    p->BaBufferSize = 16;
    BATableTearORIEntry(A, P(0), 0, p->WlanIndex, 0, 1);
    delbas = DelbasQueued();
    ASSERT_EQ(delbas.size(), 1u);
    EXPECT_EQ(delbas[0].Initiator, 1);
    EXPECT_EQ(delbas[0].Tid, 5);
    EXPECT_EQ(Ba().OriginatorEstablished, 0u);
    UCHAR again = p->BaOriIndex[5];
    ASSERT_NE(again, 0);
    EXPECT_EQ(Ba().Ori[again].State, BA_ORI_WAIT_RESETUP);
    EXPECT_EQ(Ba().Ori[again].BufferSize, 16);
    EXPECT_EQ(p->BaOriReSetupBitmap, 1u << 5);
    // A single-TID tear-down without an agreement sends nothing.
    MlmeHandler(A);   // drain (every slot drops)
    BATableTearORIEntry(A, P(0), 2, p->WlanIndex, 1, 0);
    EXPECT_EQ(A->Mlme.Queue.Num, 0u);
    // With automatic re-setup still on, the tear-down below would put another waiting entry in
    // this one's place.
    Ba().AggregationSetting = 0;
    BATableTearORIEntry(A, P(0), 5, p->WlanIndex, 1, 0);
    MlmeHandler(A);   // drain (every slot drops)
}

TEST_F(BaTableTest, OriginatorRefusedAtThirtyTwoEstablished) {
    // The limit is checked against this counter and not against the entries in the table, so 32
    // can be simulated without making one agreement.
    Ba().OriginatorEstablished = 32;
    BATableInsertEntry(A, P(0), peer[0]->WlanIndex, 0, 0, 1, 64, BA_ORI_REQUESTED, 0);
    EXPECT_EQ(peer[0]->BaOriIndex[1], 0);
    Ba().OriginatorEstablished = 0;
    BATableInsertEntry(A, P(0), peer[0]->WlanIndex, 0, 0, 1, 64, BA_ORI_REQUESTED, 0);
    EXPECT_NE(peer[0]->BaOriIndex[1], 0);
    BATableDeleteORIEntry(A, P(0), &Ba().Ori[peer[0]->BaOriIndex[1]]);
    EXPECT_EQ(peer[0]->BaOriIndex[1], 0);
}

TEST_F(BaTableTest, PeerDeleteTearsDownItsAgreements) {
    BATableInsertEntry(A, P(0), peer[1]->WlanIndex, 0, 0, 2, 64, 0, 1);
    EXPECT_EQ(Ba().RecipientCount, 1u);
    // The DELBA carries the peer's address and WLAN index, so the agreements have to be torn down
    // before the entry is cleared. One agreement gives exactly one queued request.
    EXPECT_TRUE(MacTableDeleteAndResetEntry(A, P(0), peer[1]->WlanIndex, peer[1]->Address, TRUE));
    EXPECT_EQ(Ba().RecipientCount, 0u);
    EXPECT_EQ(DelbasQueued().size(), 1u);
    MlmeHandler(A);   // drain (every slot drops)
}

}  // namespace
