// The MLME queue, the receive classification and filters, the handler, the
// thread and the idle wait.
#include <atomic>
#include <string>

#include "mlme/mlme_fixture.h"

namespace {

using kqtest::MgmtFrame;

class MlmeQueueTest : public kqtest::MlmeFixture {};

// ---- capacity ------------------------------------------------------------------------
void FillInternal(PADAPTER_BLOCK a, PPORT_BLOCK p, ULONG n) {
    UCHAR body[4] = {1, 2, 3, 4};
    // A failed ASSERT in this helper ends the helper alone and not the calling test, which then
    // goes on with a queue that is shorter than expected.
    for (ULONG i = 0; i < n; i++) ASSERT_TRUE(MlmeEnqueue(a, p, SYNC_STATE_MACHINE, 0, sizeof body, body));
}

// Of the 200 places, received frames may use the first 197, so a burst of frames cannot take the
// last three from internal messages. With 196 queued a frame still fits, with 197 it does not, and
// internal messages go on until 200.
TEST_F(MlmeQueueTest, CapacityLimitsOfInternalAndReceivedMessages) {
    auto beacon = MgmtFrame(MGMT_SUBTYPE_BEACON, std::vector<UCHAR>(12, 0));
    struct Row {
        const char* name;
        ULONG prefill;
        bool recvAccepted;
        bool internalAccepted;
    } rows[] = {
        {"empty", 0, true, true},
        {"196 queued: the 197th may be a frame", 196, true, true},
        {"197 queued: frames stop, internal goes on", 197, false, true},
        {"199 queued: frames refused, one internal left", 199, false, true},
        {"200 queued: both refused", 200, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MlmeQueueReset(&A->Mlme.Queue);
        // Clears the busy mark of all elements by hand, so that each row starts on a wholly free
        // ring whatever the row before left behind.
        for (auto& e : A->Mlme.Queue.Entry) e.Occupied = 0;
        FillInternal(A, P(0), r.prefill);
        // The filling may have set the wake event. Resetting it here makes the wait below see just
        // the wake-up caused by the refused frame.
        NdisResetEvent(&A->MlmeThread.WakeEvent);
        BOOLEAN recv = MlmeEnqueueForRecv(A, P(0), 1, -40, -41, -42, 0, (ULONG)beacon.size(), beacon.data());
        EXPECT_EQ(recv != FALSE, r.recvAccepted);
        if (!r.recvAccepted) {
            // A refused frame still wakes the thread so that the backlog drains.
            EXPECT_TRUE(NdisWaitEvent(&A->MlmeThread.WakeEvent, 1));
        }
        // An accepted frame has taken a place, so the queue no longer holds the row's prefill and
        // the internal check would test another count.
        if (recv) continue;
        EXPECT_EQ(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr) != FALSE, r.internalAccepted);
    }
}

TEST_F(MlmeQueueTest, MessageLengthLimit) {
    std::vector<UCHAR> big(MAX_MLME_MSG_LEN + 1, 0xAB);
    EXPECT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, MAX_MLME_MSG_LEN, big.data()));
    EXPECT_FALSE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, MAX_MLME_MSG_LEN + 1, big.data()));
    // The 24-byte header plus this body is exactly MAX_MLME_MSG_LEN. The byte added later takes
    // the frame one over the limit.
    auto frame = MgmtFrame(MGMT_SUBTYPE_BEACON, std::vector<UCHAR>(MAX_MLME_MSG_LEN - 24, 0));
    EXPECT_TRUE(MlmeEnqueueForRecv(A, P(0), 1, 0, 0, 0, 0, (ULONG)frame.size(), frame.data()));
    frame.push_back(0);
    EXPECT_FALSE(MlmeEnqueueForRecv(A, P(0), 1, 0, 0, 0, 0, (ULONG)frame.size(), frame.data()));
    // One internal message and one frame were accepted. The two refused ones left nothing behind
    // in the queue.
    EXPECT_EQ(Queued().size(), 2u);
    EXPECT_EQ(Queued()[0]->MsgLen, MAX_MLME_MSG_LEN);
}

// A dequeued element leaves the count at once but stays Occupied until its action has finished.
// Both full tests must therefore look at the element at Tail as well as at the count, or a new
// message would overwrite the one being worked on.
TEST_F(MlmeQueueTest, ElementStillRunningAtTailMakesBothFullTestsTrue) {
    FillInternal(A, P(0), MLME_QUEUE_SIZE);
    // After 200 messages Tail has wrapped round to element 0, the very element that is dequeued
    // next.
    EXPECT_EQ(A->Mlme.Queue.Tail, 0u);
    PMLME_QUEUE_ELEMENT e = nullptr;
    ASSERT_TRUE(MlmeDequeue(&A->Mlme.Queue, &e));   // element 0 taken, its action "runs"
    EXPECT_EQ(e, &A->Mlme.Queue.Entry[0]);
    EXPECT_EQ(A->Mlme.Queue.Num, 199u);
    EXPECT_TRUE(MlmeQueueFull(&A->Mlme.Queue));
    EXPECT_TRUE(MlmeQueueFullForRecv(&A->Mlme.Queue));
    // The count is 199, which alone would allow another message. The refusal comes from the busy
    // element at Tail.
    EXPECT_FALSE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr));
    e->Occupied = 0;   // the handler released it
    EXPECT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr));
    EXPECT_EQ(A->Mlme.Queue.Tail, 1u);
}

TEST_F(MlmeQueueTest, ResetGivesUpQueuedMessagesButNotARunningOne) {
    FillInternal(A, P(0), 10);
    PMLME_QUEUE_ELEMENT running = nullptr;
    ASSERT_TRUE(MlmeDequeue(&A->Mlme.Queue, &running));   // element 0: its action "runs"
    // Puts Tail back at element 0 and drops the nine messages still waiting. The action running on
    // element 0 still reads it, so its busy mark has to survive the reset.
    MlmeQueueReset(&A->Mlme.Queue);
    EXPECT_TRUE(MlmeQueueEmpty(&A->Mlme.Queue));
    EXPECT_EQ(running->Occupied, 1);
    // Element 0 is still busy: the ring fills up to it and no further.
    EXPECT_FALSE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr));
    running->Occupied = 0;
    // All 200 places can be filled again, so the reset also released the elements of the nine
    // messages it gave up.
    FillInternal(A, P(0), MLME_QUEUE_SIZE);
    EXPECT_FALSE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr));
}

// Restarting shuts out received frames but lets internal messages through. Halting, low power and
// removal stop both, while scanning and a radio that is off stop neither for port 0.
TEST_F(MlmeQueueTest, AdapterFlagsGateTheProducers) {
    auto beacon = MgmtFrame(MGMT_SUBTYPE_BEACON, std::vector<UCHAR>(12, 0));
    struct Row {
        ULONG flag;
        bool internal;
        bool recv;
    } rows[] = {
        {0, true, true},
        {ADAPTER_FLAG_RESTARTING, true, false},
        {ADAPTER_FLAG_HALTING, false, false},
        {ADAPTER_FLAG_LOW_POWER, false, false},
        {ADAPTER_FLAG_REMOVED, false, false},
        {ADAPTER_FLAG_SCANNING, true, true},
        {ADAPTER_FLAG_RADIO_OFF, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flag);
        // Overwrites the whole flag word, so a row tests its own flag with none left over from the
        // row before.
        A->AdapterFlags = (LONG)r.flag;
        EXPECT_EQ(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr) != FALSE, r.internal);
        EXPECT_EQ(MlmeEnqueueForRecv(A, P(0), 1, 0, 0, 0, 0, (ULONG)beacon.size(), beacon.data()) != FALSE, r.recv);
    }
    A->AdapterFlags = 0;
}

// ---- classification ------------------------------------------------------------------
enum : ULONG { kOwnMfpc = 1, kPeerMfpc = 2, kCcmp = 4, kSecured = 8, kConnected = 16, kPmfAll = 31 };

struct ClassRow {
    const char* name;
    std::vector<UCHAR> frame;
    // The pmf bits stand for five separate conditions. The rows start from kPmfAll and clear one
    // at a time to show that each is needed.
    bool sae;
    ULONG pmf;          // which SA-query conditions hold on the port
    bool accepted;
    // Compared only when the frame is accepted. Rejected rows carry 0 here as filler.
    ULONG machine;
    ULONG msg;
};

// The body is algorithm, sequence number and status, two bytes each. The sequence goes low byte
// first, so it sits at body offset 2.
std::vector<UCHAR> Auth(USHORT seq) {
    return MgmtFrame(MGMT_SUBTYPE_AUTH, {0, 0, (UCHAR)seq, (UCHAR)(seq >> 8), 0, 0});
}
// The reason takes two bytes, low byte first. The high one is fixed at 0, so the helper suits
// reasons up to 255.
std::vector<UCHAR> Deauth(USHORT reason, bool prot = false, bool group = false) {
    return MgmtFrame(MGMT_SUBTYPE_DEAUTH, {(UCHAR)reason, 0}, 0, prot, group);
}
// The third body byte, 7, lands at frame offset 26 behind the 24-byte header. For public action
// frames that is the dialog token.
std::vector<UCHAR> Action(UCHAR cat, UCHAR act, UCHAR subtype = MGMT_SUBTYPE_ACTION) {
    return MgmtFrame(subtype, {cat, act, 7});
}

// Runs the classifier directly, without the queue. Plain authentication goes by sequence: 1 and 3
// to machine 3, 2 and 4 to machine 2. With the SAE flag all four go to machine 19, the odd ones as
// message 1 and the even ones as message 3.
TEST_F(MlmeQueueTest, StationClassificationTable) {
    // A deauthentication starts an SA query, machine 18, when it is unprotected, sent to an
    // individual address, has reason 6 or 7 and all five port conditions hold. If one fails it is
    // an ordinary message 2 for machine 3. For the last rows bit 7 of the category is an error
    // mark that is dropped from the message number, so 0x88 gives 8.
    std::vector<ClassRow> rows = {
        {"assoc request", MgmtFrame(0), false, 0, true, 1, 4},
        {"assoc response", MgmtFrame(1), false, 0, true, 1, 5},
        {"reassoc request", MgmtFrame(2), false, 0, true, 1, 6},
        {"reassoc response", MgmtFrame(3), false, 0, true, 1, 7},
        {"probe request", MgmtFrame(4), false, 0, true, 4, 9},
        {"probe response", MgmtFrame(5), false, 0, true, 4, 4},
        {"subtype 6", MgmtFrame(6), false, 0, false, 0, 0},
        {"subtype 7", MgmtFrame(7), false, 0, false, 0, 0},
        {"beacon", MgmtFrame(8), false, 0, true, 4, 3},
        {"ATIM", MgmtFrame(9), false, 0, true, 4, 5},
        {"disassociation", MgmtFrame(10), false, 0, true, 1, 3},
        {"subtype 15", MgmtFrame(15), false, 0, false, 0, 0},
        {"data frame", MgmtFrame(0, {}, 2), false, 0, false, 0, 0},
        {"control frame", MgmtFrame(8, {}, 1), false, 0, false, 0, 0},
        {"truncated header", std::vector<UCHAR>(10, 0), false, 0, false, 0, 0},
        {"auth seq 1", Auth(1), false, 0, true, 3, 1},
        {"auth seq 2", Auth(2), false, 0, true, 2, 1},
        {"auth seq 3", Auth(3), false, 0, true, 3, 1},
        {"auth seq 4", Auth(4), false, 0, true, 2, 1},
        {"auth seq 5", Auth(5), false, 0, false, 0, 0},
        {"auth seq 0", Auth(0), false, 0, false, 0, 0},
        {"SAE auth seq 1", Auth(1), true, 0, true, 19, 1},
        {"SAE auth seq 2", Auth(2), true, 0, true, 19, 3},
        {"SAE auth seq 3", Auth(3), true, 0, true, 19, 1},
        {"SAE auth seq 4", Auth(4), true, 0, true, 19, 3},
        {"SAE auth seq 5", Auth(5), true, 0, false, 0, 0},
        {"auth without sequence", MgmtFrame(11, {0, 0}), false, 0, false, 0, 0},
        {"deauth, SA query, reason 6", Deauth(6), false, kPmfAll, true, 18, 0},
        {"deauth, SA query, reason 7", Deauth(7), false, kPmfAll, true, 18, 0},
        {"deauth, no PMF link", Deauth(6), false, 0, true, 3, 2},
        {"deauth, reason 3", Deauth(3), false, kPmfAll, true, 3, 2},
        {"deauth, protected", Deauth(6, true), false, kPmfAll, true, 3, 2},
        {"deauth, group address 1", Deauth(6, false, true), false, kPmfAll, true, 3, 2},
        {"deauth, own MFPC clear", Deauth(6), false, kPmfAll & ~kOwnMfpc, true, 3, 2},
        {"deauth, peer MFPC clear", Deauth(6), false, kPmfAll & ~kPeerMfpc, true, 3, 2},
        {"deauth, not CCMP", Deauth(6), false, kPmfAll & ~kCcmp, true, 3, 2},
        {"deauth, port not secured", Deauth(6), false, kPmfAll & ~kSecured, true, 3, 2},
        {"deauth, not connected", Deauth(6), false, kPmfAll & ~kConnected, true, 3, 2},
        {"deauth without reason", MgmtFrame(12), false, kPmfAll, true, 3, 2},
        {"block ack request", Action(2, 0), false, 0, true, 7, 1},
        {"block ack response", Action(2, 1), false, 0, true, 7, 2},
        {"DELBA", Action(2, 2), false, 0, true, 7, 4},
        {"block ack, action 3", Action(2, 3), false, 0, false, 0, 0},
        {"SA query request", Action(8, 0), false, 0, true, 18, 1},
        {"SA query response", Action(8, 1), false, 0, true, 18, 2},
        {"SA query, action 2", Action(8, 2), false, 0, false, 0, 0},
        {"vendor specific", Action(127, 0), false, 0, true, 0, 0},
        {"vendor specific, error bit", Action(255, 0), false, 0, true, 0, 0},
        {"public action", Action(4, 9), false, 0, true, 8, 4},
        {"category 21", Action(21, 0), false, 0, true, 8, 21},
        {"category 22", Action(22, 0), false, 0, true, 8, 13},
        {"category 0x88", Action(0x88, 0), false, 0, true, 8, 8},
        {"category 0x82", Action(0x82, 0), false, 0, true, 8, 2},
        {"action no ack", Action(5, 0, MGMT_SUBTYPE_ACTION_NO_ACK), false, 0, true, 8, 5},
        {"action without category", MgmtFrame(13), false, 0, false, 0, 0},
    };
    PPORT_BLOCK port = P(0);
    for (const ClassRow& r : rows) {
        SCOPED_TRACE(r.name);
        port->Conn.SaeFlag = r.sae ? 1 : 0;
        // Bit 7 of the RSN capabilities, 0x80, says that the side is capable of management frame
        // protection.
        port->Mlme.OwnRsnCapability = (r.pmf & kOwnMfpc) ? 0x80 : 0x00;
        // Bit 6, 0x40, stays set in both cases. The row with the peer's bit clear would fail if
        // the classifier accepted bit 6 in place of bit 7.
        port->Mlme.PeerRsnCapability = (r.pmf & kPeerMfpc) ? 0xC0 : 0x40;
        port->Mlme.PairwiseCipher = (r.pmf & kCcmp) ? BSS_CIPHER_CCMP : BSS_CIPHER_TKIP;
        // The secured mark is kept per adapter, unlike the other four conditions, which are fields
        // of the port.
        A->Mlme.PortSecured = (r.pmf & kSecured) ? 1 : 0;
        port->PortFlags = (r.pmf & kConnected) ? PORT_FLAG_STA_CONNECTED : 0;
        ULONG machine = 0, msg = 0;
        BOOLEAN ok = StaClassifyRxMgmtFrame(A, port, r.frame.data(), (ULONG)r.frame.size(), &machine, &msg);
        EXPECT_EQ(ok != FALSE, r.accepted);
        if (ok) {
            EXPECT_EQ(machine, r.machine);
            EXPECT_EQ(msg, r.msg);
        }
    }
}

TEST_F(MlmeQueueTest, StationPortFilters) {
    PPORT_BLOCK p1 = AddPort(1, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    auto probeReq = MgmtFrame(MGMT_SUBTYPE_PROBE_REQ);
    auto cat9 = Action(9, 0);
    auto beacon = MgmtFrame(MGMT_SUBTYPE_BEACON, std::vector<UCHAR>(12, 0));
    // The distinct values for station index, signal levels and the last signal field let the
    // checks at the end tell the copied fields apart.
    auto send = [&](PPORT_BLOCK p, const std::vector<UCHAR>& f) {
        return MlmeEnqueueForRecv(A, p, 3, -50, -51, -52, 9, (ULONG)f.size(), f.data()) != FALSE;
    };
    // Port 0 is refused both a probe request and a category 9 action frame. The P2P client port
    // takes both.
    EXPECT_FALSE(send(P(0), probeReq));
    EXPECT_FALSE(send(P(0), cat9));
    EXPECT_TRUE(send(p1, probeReq));
    EXPECT_TRUE(send(p1, cat9));

    AdapterFlagSet(A, ADAPTER_FLAG_SCANNING);
    A->Mlme.ScanPortNumber = 0;
    EXPECT_FALSE(send(p1, beacon));           // port 0 scans: others' idle sync machines skip beacons
    EXPECT_TRUE(send(P(0), beacon));
    // State 0 is idle. With any other state the port is waiting for beacons itself, so the scan
    // filter must not drop them.
    p1->Mlme.SyncMachine.CurrState = 1;
    EXPECT_TRUE(send(p1, beacon));            // a joining port still sees them
    p1->Mlme.SyncMachine.CurrState = 0;
    // Now port 1 is the one that scans, so its beacons pass although its sync machine is idle.
    A->Mlme.ScanPortNumber = 1;
    EXPECT_TRUE(send(p1, beacon));
    AdapterFlagClear(A, ADAPTER_FLAG_SCANNING);

    // The receive fields travel with the frame.
    A->Mlme.CurrentChannel = 36;
    ASSERT_TRUE(send(p1, beacon));
    // No handler runs in this test, so the earlier messages are still queued and the newest is at
    // the back.
    MLME_QUEUE_ELEMENT* last = Queued().back();
    EXPECT_EQ(last->Rssi0, -50);
    EXPECT_EQ(last->Rssi2, -52);
    EXPECT_EQ(last->Signal3, 9);
    EXPECT_EQ(last->Wcid, 3);
    EXPECT_EQ(last->Channel, 36);
    EXPECT_EQ(last->PortNum, 1u);
    EXPECT_EQ(last->MsgLen, beacon.size());
    EXPECT_EQ(memcmp(last->Msg, beacon.data(), beacon.size()), 0);
}

// While a request of our own is in the sent state, a public action with a different dialog token
// is not its answer and becomes message 19. With token 7, the same as in the frame, or in the
// other two states it stays the ordinary message 4.
TEST_F(MlmeQueueTest, PublicActionWithAnotherDialogTokenWhileSentBecomesMessage19) {
    PPORT_BLOCK p = P(0);
    auto pub = Action(4, 9);   // dialog token 7 at offset 26
    struct Row {
        ULONG actionState;
        UCHAR token;
        ULONG msg;
    } rows[] = {{ACTION_STATE_SENT, 5, 19}, {ACTION_STATE_SENT, 7, 4}, {ACTION_STATE_IDLE, 5, 4},
                {ACTION_STATE_WAIT_RESPONSE, 5, 4}};
    for (const Row& r : rows) {
        MlmeQueueReset(&A->Mlme.Queue);
        p->Mlme.ActionMachine.CurrState = r.actionState;
        p->Mlme.ActionDialogToken = r.token;
        ASSERT_TRUE(MlmeEnqueueForRecv(A, p, 1, 0, 0, 0, 0, (ULONG)pub.size(), pub.data()));
        // The token is cast to int because a UCHAR would be printed as a character in the failure
        // text.
        EXPECT_EQ(Queued().back()->MsgType, r.msg) << r.actionState << "/" << (int)r.token;
        // The handler would release the element after its action. None runs here, so the test does
        // it.
        A->Mlme.Queue.Entry[A->Mlme.Queue.Head].Occupied = 0;
    }
    p->Mlme.ActionMachine.CurrState = 0;
    MlmeQueueReset(&A->Mlme.Queue);
}

// A soft AP port has its own classifier: authentication sequence 1 goes to the access point's
// machine, and sequence 2, which a station port accepts, is refused here.
TEST_F(MlmeQueueTest, ApSidePortTakesOnlyRequestsOfClients) {
    PPORT_BLOCK ap = AddPort(1, PORT_TYPE_SOFT_AP, PORT_SUBTYPE_SOFT_AP);
    ap->Mlme.BeaconStarted = 1;
    // An access point answers sequences 1 and 3; a client's sequence 2 or 4 is not queued.
    auto seq2 = Auth(2);
    EXPECT_FALSE(MlmeEnqueueForRecv(A, ap, 1, 0, 0, 0, 0, (ULONG)seq2.size(), seq2.data()));
    EXPECT_EQ(A->Mlme.Queue.Num, 0u);
    auto auth = Auth(1);
    EXPECT_TRUE(MlmeEnqueueForRecv(A, ap, 1, 0, 0, 0, 0, (ULONG)auth.size(), auth.data()));
    ASSERT_EQ(A->Mlme.Queue.Num, 1u);
    const MLME_QUEUE_ELEMENT& e = A->Mlme.Queue.Entry[A->Mlme.Queue.Head];
    EXPECT_EQ(e.Machine, (ULONG)AP_AUTH_STATE_MACHINE);
    EXPECT_EQ(e.MsgType, 1u);
}

// ---- handler -----------------------------------------------------------------------------
struct Recorder {
    std::vector<std::pair<ULONG, ULONG>> ran;   // (port, msg)
    // How many messages a nested handler call took from the queue, one entry for each nested call.
    // It has to be 0.
    std::vector<ULONG> nestedNum;
    PADAPTER_BLOCK adapter = nullptr;
};
// State machine actions are plain function pointers without a context argument, so they reach the
// running test's recorder through this pointer.
Recorder* g_rec = nullptr;

void RecordAction(PADAPTER_BLOCK, PMLME_QUEUE_ELEMENT e) { g_rec->ran.push_back({e->PortNum, e->MsgType}); }

// Records its own message before calling the handler again. Had the nested call run the next
// message, the queue count would have dropped by one and nestedNum would hold 1.
void ReenterAction(PADAPTER_BLOCK a, PMLME_QUEUE_ELEMENT e) {
    g_rec->ran.push_back({e->PortNum, e->MsgType});
    ULONG before = a->Mlme.Queue.Num;
    MlmeHandler(a);   // must return at once: one pass at a time
    g_rec->nestedNum.push_back(before - a->Mlme.Queue.Num);
}

class MlmeHandlerTest : public kqtest::MlmeFixture {
protected:
    Recorder rec;
    void SetUp() override {
        MlmeFixture::SetUp();
        g_rec = &rec;
    }
    void TearDown() override {
        g_rec = nullptr;
        MlmeFixture::TearDown();
    }
};

TEST_F(MlmeHandlerTest, SecondCallDuringAPassReturnsWithoutTakingAMessage) {
    PSTATE_MACHINE sync = &P(0)->Mlme.SyncMachine;
    StateMachineSetAction(sync, 0, 0, ReenterAction);
    StateMachineSetAction(sync, 0, 1, RecordAction);
    ASSERT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr));
    ASSERT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 1, 0, nullptr));
    MlmeHandler(A);
    // One outer call ran both messages in order. The nested call returned early and did not end
    // the pass that was under way.
    ASSERT_EQ(rec.ran.size(), 2u);
    EXPECT_EQ(rec.ran[0].second, 0u);
    EXPECT_EQ(rec.ran[1].second, 1u);
    ASSERT_EQ(rec.nestedNum.size(), 1u);
    EXPECT_EQ(rec.nestedNum[0], 0u);
    // The running mark has to be cleared at the end of the pass, or later calls would return
    // without doing anything.
    EXPECT_EQ(A->Mlme.HandlerRunning, 0);
    // After its action the element is free again and its length is 0, ready for the next message.
    EXPECT_EQ(A->Mlme.Queue.Entry[0].Occupied, 0);
    EXPECT_EQ(A->Mlme.Queue.Entry[0].MsgLen, 0u);
}

TEST_F(MlmeHandlerTest, StopFlagsLeaveMessagesQueued) {
    StateMachineSetAction(&P(0)->Mlme.SyncMachine, 0, 0, RecordAction);
    ASSERT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr));
    // Restarting is in this list although it still lets internal messages be queued. They wait in
    // the queue and run once the flag is gone.
    for (ULONG flag : {ADAPTER_FLAG_RESTARTING, ADAPTER_FLAG_HALTING, ADAPTER_FLAG_LOW_POWER, ADAPTER_FLAG_REMOVED}) {
        A->AdapterFlags = (LONG)flag;
        MlmeHandler(A);
        EXPECT_TRUE(rec.ran.empty()) << flag;
        EXPECT_EQ(A->Mlme.Queue.Num, 1u) << flag;
        A->AdapterFlags = 0;
    }
    MlmeHandler(A);
    EXPECT_EQ(rec.ran.size(), 1u);
    EXPECT_EQ(A->Mlme.Queue.Num, 0u);
}

TEST_F(MlmeHandlerTest, MissingPortStopsThePassAndReleasesTheElement) {
    AddPort(2, PORT_TYPE_STATION, PORT_SUBTYPE_STATION);
    StateMachineSetAction(&P(0)->Mlme.SyncMachine, 0, 0, RecordAction);
    ASSERT_TRUE(MlmeEnqueue(A, P(2), SYNC_STATE_MACHINE, 0, 0, nullptr));
    ASSERT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr));
    // The port goes away while a message for it is still queued, ahead of the one for port 0.
    RemovePort(2);
    MlmeHandler(A);
    EXPECT_TRUE(rec.ran.empty());
    // The pass ended at the message without a port, so the message for port 0 was left for the
    // next call. Element 0 must still be released, or it would block the ring when Tail comes
    // round to it.
    EXPECT_EQ(A->Mlme.Queue.Num, 1u);
    EXPECT_EQ(A->Mlme.Queue.Entry[0].Occupied, 0);
    MlmeHandler(A);
    EXPECT_EQ(rec.ran.size(), 1u);
}

TEST_F(MlmeHandlerTest, OutOfRangeAndUnknownMessagesGoToDrop) {
    // The checks on trace text at the end need the verbose level, as drops are traced there.
    ossim::SetTraceLevel(DBG_COMP_MLME, TRACE_LEVEL_VERBOSE);
    PSTATE_MACHINE sync = &P(0)->Mlme.SyncMachine;
    StateMachineSetAction(sync, 0, 3, RecordAction);
    // Slots the builder leaves alone are Drop: all of the never-entered
    // state 4 and the idle state's start request and timeout.
    for (ULONG m = 0; m < sync->NrMsg; m++) EXPECT_EQ(sync->TransFunc[4 * sync->NrMsg + m], &Drop);
    for (ULONG m : {2u, 5u, 6u, 7u, 8u, 10u}) EXPECT_EQ(sync->TransFunc[m], &Drop);
    ULONG dropped = A->Mlme.DroppedMessages;
    ASSERT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, SYNC_NR_MSG, 0, nullptr));     // message past the table
    // The largest possible number catches a range check that first adds to the message or treats
    // it as signed.
    ASSERT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0xFFFFFFFFu, 0, nullptr));
    ASSERT_TRUE(MlmeEnqueue(A, P(0), 9, 0, 0, nullptr));                              // no such machine
    ASSERT_TRUE(MlmeEnqueue(A, P(0), ACTION_CAT2_STATE_MACHINE, 1, 0, nullptr));
    ASSERT_TRUE(MlmeEnqueue(A, P(0), ASSOC_STATE_MACHINE, 4, 0, nullptr));            // builder left Drop
    MlmeHandler(A);
    // Two messages out of range, two for machines that are not there and one in an unfilled slot:
    // each counts as one drop.
    EXPECT_EQ(A->Mlme.DroppedMessages - dropped, 5u);
    sync->CurrState = SYNC_NR_STATE + 2;                                              // state past the table
    // Message 3 has an action in state 0, set above. It must not run here, since the state lies
    // outside the table.
    ASSERT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 3, 0, nullptr));
    MlmeHandler(A);
    EXPECT_EQ(A->Mlme.DroppedMessages - dropped, 6u);
    EXPECT_TRUE(rec.ran.empty());
    sync->CurrState = 0;
    auto vendor = Action(127, 1);
    // The classifier accepts vendor action frames with machine 0, so the frame is queued and
    // counted as dropped when the handler reaches it.
    ASSERT_TRUE(MlmeEnqueueForRecv(A, P(0), 1, 0, 0, 0, 0, (ULONG)vendor.size(), vendor.data()));
    MlmeHandler(A);
    EXPECT_EQ(A->Mlme.DroppedMessages - dropped, 7u);
    EXPECT_TRUE(ossim::TraceContains("drop: port 0, ASSOC (1), state ASSOC_IDLE, msg MT2_PEER_ASSOC_REQ (4)"));
    EXPECT_TRUE(ossim::TraceContains("drop: port 0, NONE (0)"));
}

TEST_F(MlmeHandlerTest, StateChangesTraceByName) {
    ossim::SetTraceLevel(DBG_COMP_MLME, TRACE_LEVEL_VERBOSE);
    // The port number and the message are passed for the trace line. The state that changes is the
    // one in the machine, here from 0 to 2.
    StateMachineSetState(A, &P(0)->Mlme.SyncMachine, 0, 2, SYNC_MSG_BEACON);
    EXPECT_EQ(P(0)->Mlme.SyncMachine.CurrState, 2u);
    EXPECT_TRUE(ossim::TraceContains("port 0, SYNC, SYNC_IDLE -> SYNC_SCAN, SYNC_MSG_BEACON"));
    P(0)->Mlme.SyncMachine.CurrState = 0;
}

// The row callbacks have no context argument either, so they append to the running test's list
// through this pointer.
std::vector<std::string>* g_actionCalls = nullptr;
void RowEntry1(PADAPTER_BLOCK, PPORT_BLOCK) { g_actionCalls->push_back("entry1"); }
void RowExit1(PADAPTER_BLOCK, PPORT_BLOCK) { g_actionCalls->push_back("exit1"); }
void RowEntry2(PADAPTER_BLOCK, PPORT_BLOCK) { g_actionCalls->push_back("entry2"); }
void RowExit2(PADAPTER_BLOCK, PPORT_BLOCK) { g_actionCalls->push_back("exit2"); }
void RowHandler2a(PADAPTER_BLOCK, PMLME_QUEUE_ELEMENT) { g_actionCalls->push_back("handler2a"); }
void RowHandler2b(PADAPTER_BLOCK, PMLME_QUEUE_ELEMENT) { g_actionCalls->push_back("handler2b"); }

TEST_F(MlmeHandlerTest, ActionListMachineRunsRowsAndCallsExitThenEntry) {
    std::vector<std::string> calls;
    g_actionCalls = &calls;
    // Each row is a state with its entry, handler and exit callbacks, any of which may be null. A
    // state may span several rows: state 2 has one handler in its first row and the entry, exit
    // and another handler in its second.
    const ACTION_STATE_ENTRY table[] = {
        {0, nullptr, nullptr, nullptr},
        {1, RowEntry1, nullptr, RowExit1},
        {2, nullptr, RowHandler2a, nullptr},
        {2, RowEntry2, RowHandler2b, RowExit2},
    };
    ACTION_STATE_MACHINE m = {P(0), 4, 0, table};
    MLME_QUEUE_ELEMENT e = {};
    ActionStateMachineRunHandler(A, &m, &e);   // state 0: no handler, nothing
    ActionStateMachineSetState(A, &m, 1);
    // Leaving a state comes before entering the next: exit1 runs, then entry2, which is found in
    // the second row of state 2 because the first has none.
    ActionStateMachineSetState(A, &m, 2);
    // Runs the first handler found for the state and stops there, so handler2a is recorded and
    // handler2b is not.
    ActionStateMachineRunHandler(A, &m, &e);
    ActionStateMachineSetState(A, &m, 0);
    EXPECT_EQ(ActionStateMachineGetState(&m), 0u);
    EXPECT_EQ(calls, (std::vector<std::string>{"entry1", "exit1", "entry2", "handler2a", "exit2"}));
    // The list is local to this test, so the pointer must not outlive it.
    g_actionCalls = nullptr;
    // The port's own action machine: idle, three rows, the port as owner.
    EXPECT_EQ(P(0)->Mlme.ActionMachine.RowCount, 3u);
    EXPECT_EQ(P(0)->Mlme.ActionMachine.Owner, P(0));
}

// ---- thread and idle wait ------------------------------------------------------------------
NDIS_EVENT* g_entered = nullptr;
NDIS_EVENT* g_release = nullptr;
std::atomic<int> g_blockingRuns{0};
// Holds -1 until the action has run, then 1 or 0 for what the idle wait returned.
std::atomic<int> g_selfWaitResult{-1};

void BlockingAction(PADAPTER_BLOCK a, PMLME_QUEUE_ELEMENT) {
    g_blockingRuns++;
    // Waiting for the handler to be idle from inside its own pass could never end, so the call has
    // to see that it is on the handler's thread and return at once with success.
    g_selfWaitResult = MlmeWaitHandlerIdle(a) ? 1 : 0;   // from inside a pass: must not wait for itself
    // Set after the result is stored, so the test thread finds the result in place once its wait
    // is over.
    NdisSetEvent(g_entered);
    // A timeout of 0 means waiting without limit for an NDIS event, so the action stays running
    // until the test sets the event.
    NdisWaitEvent(g_release, 0);
}

// Three threads take part: the MLME thread held inside an action, a waiter that must stay blocked
// meanwhile, and the test thread that releases the action. An idle test based on the queue being
// empty would let the waiter through too early.
TEST_F(MlmeHandlerTest, IdleWaitWaitsForTheRunningActionEvenWithAnEmptyQueue) {
    NDIS_EVENT entered, release, waited;
    NdisInitializeEvent(&entered);
    NdisInitializeEvent(&release);
    NdisInitializeEvent(&waited);
    g_entered = &entered;
    g_release = &release;
    g_blockingRuns = 0;
    g_selfWaitResult = -1;
    StateMachineSetAction(&P(0)->Mlme.SyncMachine, 0, 0, BlockingAction);
    ossim::Thread mlme("MlmeThread", [&] { MlmeThread(A); });
    ASSERT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr));
    // From here on the action is known to be running, so the checks below do not depend on how
    // fast the thread starts.
    ASSERT_TRUE(NdisWaitEvent(&entered, 5000));
    EXPECT_EQ(g_selfWaitResult.load(), 1);
    EXPECT_TRUE(MlmeQueueEmpty(&A->Mlme.Queue));   // the last message is out, its action still runs

    std::atomic<bool> returned{false};
    ossim::Thread waiter("restart", [&] {
        MlmeWaitHandlerIdle(A);
        // Stored before the event is set, so the flag is already true for anyone woken by it.
        returned = true;
        NdisSetEvent(&waited);
    });
    EXPECT_FALSE(NdisWaitEvent(&waited, 100));       // 100 ms on the virtual clock
    EXPECT_FALSE(returned.load());
    NdisSetEvent(&release);
    EXPECT_TRUE(NdisWaitEvent(&waited, 5000));
    waiter.Join();

    // The thread stops on the halt flag once woken.
    WriteUCharRelease(&A->HaltFlag, 1);
    // The thread sleeps on this event and looks at the halt flag when it wakes, so the flag has to
    // be set first.
    NdisSetEvent(&A->MlmeThread.WakeEvent);
    // The thread uses the events on this stack frame through the global pointers, so it must have
    // ended before the test returns.
    mlme.Join();
    EXPECT_EQ(g_blockingRuns.load(), 1);
    // Taken back so that the fixture's tear-down does not find the halt flag set by this test.
    A->HaltFlag = 0;
}

}  // namespace
