// WDI message dispatch through the simulated host: validation, the busy
// rules, the task and property tables, abort, and direct versus ordinary
// task execution.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "wdi/wdi_fixture.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"

namespace {

using kqtest::kSecond;
using sim::RequestOptions;

class WdiDispatchTest : public kqtest::WdiHostTest {
protected:
    // A create-port task without its required TLV: it is recorded, fails to
    // parse and stays pending until aborted.
    sim::RequestResult SendStuckTask(RequestOptions o = {}) {
        auto r = host.SendRaw(OID_WDI_TASK_CREATE_PORT, {}, o);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        return r;
    }
    // Waits until the work item has run (the port's slot is free again).
    void SettleWorkItem() {
        WdiWaitQueuedTaskRuns(Adapter());
    }
};

TEST_F(WdiDispatchTest, ValidationTable) {
    PADAPTER_BLOCK a = Adapter();
    struct Row {
        const char* name;
        ULONG flags;
        NDIS_PORT_NUMBER port;
        ULONG oid;
        NDIS_STATUS expected;
    } rows[] = {
        {"NDIS port 5", 0, 5, OID_WDI_TASK_SCAN, NDIS_STATUS_INVALID_DATA},
        {"empty port slot", 0, 2, OID_WDI_TASK_SCAN, STATUS_UNSUCCESSFUL},
        {"radio off: scan", ADAPTER_FLAG_RADIO_OFF, 0, OID_WDI_TASK_SCAN, NDIS_STATUS_DOT11_POWER_STATE_INVALID},
        {"radio off: flagged property", ADAPTER_FLAG_RADIO_OFF, 0, OID_WDI_SET_ADD_CIPHER_KEYS,
         NDIS_STATUS_DOT11_POWER_STATE_INVALID},
        // Passes validation and reaches its parser, which finds no power state.
        {"radio off: set power state passes", ADAPTER_FLAG_RADIO_OFF, 0, OID_WDI_SET_POWER_STATE,
         NDIS_STATUS_FILE_NOT_FOUND},
        {"removed: scan", ADAPTER_FLAG_REMOVED, 0, OID_WDI_TASK_SCAN, NDIS_STATUS_ADAPTER_REMOVED},
        {"surprise removed: property", ADAPTER_FLAG_SURPRISE_REMOVED, 0, OID_WDI_GET_STATISTICS,
         NDIS_STATUS_ADAPTER_REMOVED},
        {"surprise removed beats bad port", ADAPTER_FLAG_SURPRISE_REMOVED, 7, OID_WDI_TASK_SCAN,
         NDIS_STATUS_ADAPTER_REMOVED},
        {"non-WDI OID", 0, 0, 0x00010101u, STATUS_UNSUCCESSFUL},
        {"task OID without a row (delete peer state)", 0, 0, OID_WDI_TASK_DELETE_PEER_STATE, STATUS_UNSUCCESSFUL},
    };
    for (const Row& r : rows) {
        AdapterFlagSet(a, r.flags);
        RequestOptions o;
        o.ndisPort = r.port;
        auto res = host.SendRaw(r.oid, {}, o);
        EXPECT_EQ(res.status, r.expected) << r.name;
        bool refusedByValidation = r.expected == NDIS_STATUS_INVALID_DATA ||
                                   r.expected == NDIS_STATUS_ADAPTER_REMOVED ||
                                   r.expected == NDIS_STATUS_DOT11_POWER_STATE_INVALID || r.port == 2;
        if (refusedByValidation) {
            EXPECT_EQ(res.header.Status, 0) << r.name << ": a refused request leaves the header status alone";
        } else {
            EXPECT_EQ(res.header.Status, res.status) << r.name;
        }
        AdapterFlagClear(a, r.flags);
        // The flags were raised on a live chip: an interrupt taken while
        // "removed" was set could not reach the registers, so it stayed
        // masked.  A real device comes back through power-up, which unmasks;
        // do the same here.
        if (r.flags & (ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_SURPRISE_REMOVED)) N6PciInterruptEnable(a);
        host.ForgetOutstandingTask();
    }
    EXPECT_EQ(host.IndicationCount(), 0u);
}

TEST_F(WdiDispatchTest, SurpriseRemovalAdmitsOnlyDeletePortAndClose) {
    chip->FaultAllOnes(true);   // the device is gone
    host.PnpEvent(NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(host.SendRaw(OID_WDI_TASK_SCAN, {}).status, NDIS_STATUS_ADAPTER_REMOVED);
    // Delete-port passes validation and runs: port 0 is only reported
    // deleted, with nothing sent to the missing device.
    WDI_TASK_DELETE_PORT_PARAMETERS dp{};
    auto r = host.Send(OID_WDI_TASK_DELETE_PORT, &g_WdiMsgTaskDeletePort, &dp);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    auto done = host.WaitTaskComplete();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->statusCode, NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE);
    EXPECT_EQ(done->header.Status, NDIS_STATUS_SUCCESS);
    SettleWorkItem();
    // Close passes validation too and completes (the close callback closes).
    auto c = host.SendRaw(OID_WDI_TASK_CLOSE, {});
    EXPECT_EQ(c.status, NDIS_STATUS_SUCCESS);
    auto closed = host.WaitTaskComplete();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->statusCode, NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE);
    SettleWorkItem();
    EXPECT_FALSE(WdiIsTaskPending(Adapter()));
}

TEST_F(WdiDispatchTest, ShortBuffersAreRefusedBeforeTheHeaderIsRead) {
    RequestOptions o;
    o.inputOverride = 15;
    EXPECT_EQ(host.SendRaw(OID_WDI_TASK_SCAN, {}, o).status, NDIS_STATUS_INVALID_LENGTH);
    RequestOptions p;
    p.outputCapacity = 15;
    p.inputOverride = 15;
    EXPECT_EQ(host.SendRaw(OID_WDI_GET_STATISTICS, {}, p).status, NDIS_STATUS_INVALID_LENGTH);
    host.ForgetOutstandingTask();
}

TEST_F(WdiDispatchTest, BusyRulesWhileATaskIsPending) {
    auto stuck = SendStuckTask();
    SettleWorkItem();
    ASSERT_TRUE(WdiIsTaskPending(Adapter()));
    EXPECT_EQ(host.IndicationCount(), 0u) << "a task whose TLVs fail to parse is neither run nor completed";

    RequestOptions second;
    second.allowSecondTask = true;
    auto r2 = host.SendRaw(OID_WDI_TASK_SCAN, {}, second);
    EXPECT_EQ(r2.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r2.header.Status, STATUS_UNSUCCESSFUL);
    second.direct = true;
    EXPECT_EQ(host.SendRaw(OID_WDI_TASK_SCAN, {}, second).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(host.SendRaw(OID_WDI_SET_ADD_CIPHER_KEYS, {}).status, STATUS_UNSUCCESSFUL);

    // An unflagged property is served.
    auto token = host.SendRaw(OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, {});
    EXPECT_EQ(token.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(token.reply.empty());

    // Abort of another task does nothing; abort of the pending one
    // completes it at once (no abort handler) with its transaction id.
    EXPECT_EQ(host.Abort(OID_WDI_TASK_SCAN, stuck.transactionId, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(WdiIsTaskPending(Adapter()));
    EXPECT_EQ(host.IndicationCount(), 0u);
    EXPECT_EQ(host.Abort(OID_WDI_TASK_CREATE_PORT, stuck.transactionId, 0).status, NDIS_STATUS_SUCCESS);
    auto done = host.WaitTaskComplete();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->statusCode, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE);
    EXPECT_EQ(done->header.TransactionId, stuck.transactionId);
    EXPECT_EQ(done->header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(done->requestId, stuck.requestId);
    EXPECT_FALSE(WdiIsTaskPending(Adapter()));
}

TEST_F(WdiDispatchTest, AbortOfAScanRunsItsAbortHandler) {
    auto stuck = SendStuckTask({});
    SettleWorkItem();
    // Make the pending record a scan so the row's abort handler is taken.
    PADAPTER_BLOCK a = Adapter();
    a->Wdi.TaskCb.PendingOid = OID_WDI_TASK_SCAN;
    a->Wdi.TaskCb.RowIndex = 7;
    ASSERT_EQ(WdiTaskTable[7].Oid, (ULONG)OID_WDI_TASK_SCAN);
    EXPECT_EQ(host.Abort(OID_WDI_TASK_SCAN, stuck.transactionId, 0).status, NDIS_STATUS_SUCCESS);
    auto done = host.WaitFor(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, kSecond);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->header.TransactionId, stuck.transactionId);
    EXPECT_FALSE(AdapterFlagTest(a, ADAPTER_FLAG_SCANNING));
    host.ForgetOutstandingTask();
}

TEST_F(WdiDispatchTest, EveryTaskRowCompletesWithItsStatusAndTransactionId) {
    // Parameters for the rows whose TLVs we parse.
    WDI_TASK_CREATE_PORT_PARAMETERS cp{};
    cp.Parameters.OpModeMask = 1;
    WDI_TASK_DELETE_PORT_PARAMETERS dp{};
    WDI_TASK_DOT11_RESET_PARAMETERS rs{};
    WDI_TASK_CHANGE_OPERATION_MODE_PARAMETERS om{1};
    WDI_TASK_SET_RADIO_STATE_PARAMETERS rad{1};
    WDI_TASK_DISCONNECT_PARAMETERS dc{};
    struct Params {
        ULONG oid;
        const WDI_TLV_MESSAGE* msg;
        const void* rec;
    } params[] = {
        {OID_WDI_TASK_CREATE_PORT, &g_WdiMsgTaskCreatePort, &cp},
        {OID_WDI_TASK_DELETE_PORT, &g_WdiMsgTaskDeletePort, &dp},
        {OID_WDI_TASK_DOT11_RESET, &g_WdiMsgTaskDot11Reset, &rs},
        {OID_WDI_TASK_CHANGE_OPERATION_MODE, &g_WdiMsgTaskChangeOperationMode, &om},
        {OID_WDI_TASK_SET_RADIO_STATE, &g_WdiMsgTaskSetRadioState, &rad},
        {OID_WDI_TASK_DISCONNECT, &g_WdiMsgTaskDisconnect, &dc},
    };
    HANDLE self = PsGetCurrentThreadId();
    for (ULONG i = 0; i + 1 < WDI_TASK_TABLE_ROWS; ++i) {
        const WDI_TASK_ROW& row = WdiTaskTable[i];
        SCOPED_TRACE(row.Name);
        // Rows with their own handler have their own tests.
        if (row.SetHandler != WdiTaskNotYetSupported) continue;
        RequestOptions o;
        o.direct = (i % 2) == 1;
        const WDI_TLV_MESSAGE* msg = nullptr;
        const void* rec = nullptr;
        for (const auto& p : params) {
            if (p.oid == row.Oid) {
                msg = p.msg;
                rec = p.rec;
            }
        }
        size_t before = host.IndicationCount();
        auto r = host.Send(row.Oid, msg, rec, o);
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
        auto done = host.WaitTaskComplete();
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ((ULONG)done->statusCode, row.CompletionStatus);
        EXPECT_EQ(done->header.TransactionId, r.transactionId);
        EXPECT_EQ(done->requestId, r.requestId);
        EXPECT_EQ(done->header.Status, NDIS_STATUS_NOT_SUPPORTED);
        EXPECT_EQ(done->source, (NDIS_HANDLE)Adapter());
        EXPECT_EQ(done->portNumber, 0u);
        // A direct task runs in the requester's thread, an ordinary one in
        // the port's work item.
        if (o.direct) {
            EXPECT_EQ(done->thread, self);
        } else {
            EXPECT_NE(done->thread, self);
        }
        EXPECT_EQ(host.IndicationCount(), before + 1);
        SettleWorkItem();
    }
}

TEST_F(WdiDispatchTest, OnlyOneOfTwoConcurrentTasksBecomesPending) {
    // An ordinary and a direct request racing for the one pending slot:
    // exactly one is recorded, every time.
    PADAPTER_BLOCK a = Adapter();
    auto reg = host.Registration();
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> accepted{0};
        auto send = [&](bool direct) {
            uint8_t buffer[64] = {};
            NDIS_OID_REQUEST req{};
            req.RequestType = NdisRequestMethod;
            req.DATA.METHOD_INFORMATION.Oid = OID_WDI_TASK_CREATE_PORT;
            req.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
            req.DATA.METHOD_INFORMATION.InputBufferLength = sizeof(WDI_MESSAGE_HEADER);
            req.DATA.METHOD_INFORMATION.OutputBufferLength = sizeof(buffer);
            auto entry = direct ? reg.miniport.DirectOidRequestHandler : reg.miniport.OidRequestHandler;
            if (entry(a, &req) == NDIS_STATUS_SUCCESS) accepted++;
        };
        ossim::Thread t1("ordinary", [&] { send(false); });
        ossim::Thread t2("direct", [&] { send(true); });
        t1.Join();
        t2.Join();
        EXPECT_EQ(accepted.load(), 1) << "round " << round;
        SettleWorkItem();
        EXPECT_EQ(host.Abort(OID_WDI_TASK_CREATE_PORT, 0, 0).status, NDIS_STATUS_SUCCESS);
        ASSERT_FALSE(WdiIsTaskPending(a));
    }
    host.ForgetOutstandingTask();
}

// A second task that reaches the recording after the first one took the
// slot (both passed the pending check) is refused there: its message copy
// is freed and the first task's record stays whole.
TEST_F(WdiDispatchTest, TaskRecordedWhileAnotherIsBeingRecordedIsRefusedAndFreesItsCopy) {
    PADAPTER_BLOCK a = Adapter();
    ASSERT_EQ(host.SendRaw(OID_WDI_TASK_CREATE_PORT, {}).status, NDIS_STATUS_SUCCESS);
    SettleWorkItem();
    ASSERT_TRUE(WdiIsTaskPending(a));
    const auto copies = ossim::PoolUsage(KQ_TAG_WDI_TASK_COPY);
    PUCHAR firstCopy = a->Wdi.TaskCb.MessageCopy;
    uint8_t buffer[64] = {};
    NDIS_OID_REQUEST req{};
    req.RequestType = NdisRequestMethod;
    req.DATA.METHOD_INFORMATION.Oid = OID_WDI_TASK_SCAN;
    req.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
    req.DATA.METHOD_INFORMATION.InputBufferLength = sizeof(WDI_MESSAGE_HEADER);
    req.DATA.METHOD_INFORMATION.OutputBufferLength = sizeof(buffer);
    EXPECT_EQ(WdiUpdateCntlBlock(a, &req, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_WDI_TASK_COPY).blocks, copies.blocks);
    EXPECT_EQ(a->Wdi.TaskCb.MessageCopy, firstCopy);
    EXPECT_EQ(a->Wdi.TaskCb.PendingOid, (ULONG)OID_WDI_TASK_CREATE_PORT);
    EXPECT_EQ(host.Abort(OID_WDI_TASK_CREATE_PORT, 0, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(WdiIsTaskPending(a));
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_WDI_TASK_COPY).blocks, 0);
    host.ForgetOutstandingTask();
}

TEST_F(WdiDispatchTest, RecordingWithoutMemoryRefusesTheTask) {
    // The allocator retries, so every attempt must fail.
    int id = ossim::FailAllocation(1, KQ_TAG_WDI_TASK_COPY, /*every=*/true);
    EXPECT_EQ(host.SendRaw(OID_WDI_TASK_SCAN, {}).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_GE(ossim::FiredCount(id), 1);
    ossim::ClearFaults();
    EXPECT_FALSE(WdiIsTaskPending(Adapter()));
    host.ForgetOutstandingTask();
}

TEST_F(WdiDispatchTest, WdiPortIdAboveFourAddressesPortZero) {
    RequestOptions o;
    o.wdiPortId = 7;
    auto first = host.SendRaw(OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, {}, o);
    ASSERT_EQ(first.status, NDIS_STATUS_SUCCESS);
    WDI_NEXT_DIALOG_TOKEN_REPLY reply{};
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    ASSERT_EQ(WdiTlvParseMessage(&g_WdiMsgNextDialogTokenReply, (ULONG)first.reply.size(), first.reply.data(), &ctx,
                                 &reply),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reply.DialogToken, 1);
    EXPECT_EQ(NdisWdiGetCurrentActionDialogToken(Adapter()->Ports[0]), 1);
    // The token wraps from 255 to 1, never 0.
    Adapter()->Ports[0]->Wdi.ActionDialogToken = 255;
    EXPECT_EQ(NdisWdiGenerateActionDialogToken(Adapter()->Ports[0]), 1);
    EXPECT_EQ(NdisWdiGenerateActionDialogToken(nullptr), 1);
}

TEST_F(WdiDispatchTest, QueryReplyTooLongForTheBuffer) {
    // The reply is 5 bytes (one TLV of one byte); 20 bytes of room is one short.
    RequestOptions o;
    o.outputCapacity = 20;
    auto r = host.SendRaw(OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, {}, o);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.bytesNeeded, 21u);
    EXPECT_EQ(r.bytesWritten, 16u);

    // Below the header's own size nothing is written at all.
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof(buffer));
    NDIS_OID_REQUEST req{};
    req.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
    req.DATA.METHOD_INFORMATION.OutputBufferLength = sizeof(buffer);
    UCHAR data[3] = {1, 2, 3};
    EXPECT_EQ(WdiEventCopyToOidBuffer(Adapter(), &req, data, sizeof(data)), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(req.DATA.METHOD_INFORMATION.BytesNeeded, 19u);
    EXPECT_EQ(req.DATA.METHOD_INFORMATION.BytesWritten, 0u);
    for (uint8_t b : buffer) EXPECT_EQ(b, 0xEE);
}

TEST_F(WdiDispatchTest, SmallServices) {
    PADAPTER_BLOCK a = Adapter();
    ULONG written = 99;
    EXPECT_EQ(WdiResetRecoveryDiagnose(a, 2, 64, nullptr, &written), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    struct {
        ULONG internal, newer, older;
    } modes[] = {{KQ_OPMODE_AP, 0, 8},         {KQ_OPMODE_STA, 1, 4},         {KQ_OPMODE_MONITOR, 0, 0x80000000u},
                 {KQ_OPMODE_P2P_DEVICE, 8, 16}, {KQ_OPMODE_P2P_GO, 32, 32},    {KQ_OPMODE_P2P_CLIENT, 16, 64}};
    for (ULONG version : {0x00060028u, 0x0006001Eu}) {
        a->Ndis6Layer->NdisVersion = version;
        bool newer = version >= 0x00060028u;
        for (const auto& m : modes) {
            ULONG wdi = newer ? m.newer : m.older;
            EXPECT_EQ(NdisWdiGetOpModeValue(a, m.internal), wdi) << version << " " << m.internal;
            if (wdi != 0) {
                EXPECT_EQ(NdisWdiGetKqxOpModeValue(a, wdi), m.internal);
            }
        }
    }
    a->Ndis6Layer->NdisVersion = 0x00060028u;
    EXPECT_EQ(NdisWdiGetKqxOpModeValue(a, 48), (ULONG)KQ_OPMODE_P2P_GO);
    struct {
        ULONG in, out;
    } assoc[] = {{0, 0}, {6, 6}, {7, 7}, {10, 7}, {11, 10}, {12, 11}, {0x10000, 13}, {0x1FFFF, 13},
                 {0x20000, 14}, {0x2FFFF, 14}, {0x30000, 15}, {0x3FFFF, 15}, {13, 1}, {0x40000, 1}};
    for (const auto& s : assoc) EXPECT_EQ(WdiEventAssocStatusFromDot11(s.in), s.out) << s.in;
}

}  // namespace

namespace {

class WdiPropertyTest : public kqtest::WdiHostTest {};

TEST_F(WdiPropertyTest, ParseFailureIsTheRequestsStatus) {
    // Missing the required TLV: the parser's status comes back and the
    // handler does not run.
    EXPECT_EQ(host.SendRaw(OID_WDI_SET_RECEIVE_PACKET_FILTER, {}).status, NDIS_STATUS_FILE_NOT_FOUND);
    // A length running past the message.
    EXPECT_EQ(host.SendRaw(OID_WDI_SET_RECEIVE_PACKET_FILTER, {0x47, 0x00, 0x08, 0x00, 1, 0, 0, 0}).status,
              NDIS_STATUS_BUFFER_OVERFLOW);
    // Parsed: the handler runs and the firmware takes the filter.
    WDI_SET_RECEIVE_PACKET_FILTER_PARAMETERS pf{3};
    EXPECT_EQ(host.Send(OID_WDI_SET_RECEIVE_PACKET_FILTER, &g_WdiMsgSetReceivePacketFilter, &pf).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_WDI_PARAM).blocks, 1) << "only the task buffer stays allocated";
}

TEST_F(WdiPropertyTest, ConcurrentPropertiesParseIntoTheirOwnBuffers) {
    // Ordinary and direct properties in flight together never share a
    // parameter buffer (TSan and the results show it).
    PADAPTER_BLOCK a = Adapter();
    auto reg = host.Registration();
    // The neighbor report entries property only traces what it parsed, so
    // the two threads share nothing but the road.
    auto run = [&](bool direct, ULONG key) {
        for (int i = 0; i < 200; ++i) {
            // One WDI_TLV_NEIGHBOR_REPORT_ENTRY holding its WDI_TLV_BSSID.
            uint8_t buffer[64] = {};
            const uint8_t tlvs[] = {0x23, 0x01, 10, 0, 0x02, 0x00, 6, 0, 2, 0, 0, 0, 0, (uint8_t)key};
            std::memcpy(buffer + 16, tlvs, sizeof(tlvs));
            ULONG len = sizeof(tlvs);
            NDIS_OID_REQUEST req{};
            req.RequestType = NdisRequestMethod;
            req.DATA.METHOD_INFORMATION.Oid = OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES;
            req.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
            req.DATA.METHOD_INFORMATION.InputBufferLength = 16 + len;
            req.DATA.METHOD_INFORMATION.OutputBufferLength = sizeof(buffer);
            auto entry = direct ? reg.miniport.DirectOidRequestHandler : reg.miniport.OidRequestHandler;
            EXPECT_EQ(entry(a, &req), NDIS_STATUS_SUCCESS);
        }
    };
    ossim::Thread t1("ordinary", [&] { run(false, 1); });
    ossim::Thread t2("direct", [&] { run(true, 2); });
    t1.Join();
    t2.Join();
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_WDI_PARAM).blocks, 1);
}

}  // namespace

namespace {

class WdiHostRulesTest : public kqtest::WdiHostTest {};

TEST_F(WdiHostRulesTest, TheHostFailsATaskThatNeverCompletes) {
    // A task whose TLVs fail to parse stays pending.
    auto stuck = host.SendRaw(OID_WDI_TASK_CREATE_PORT, {});
    ASSERT_EQ(stuck.status, NDIS_STATUS_SUCCESS);
    // A second task while one is outstanding is a test error the host
    // reports (and the driver refuses it).
    EXPECT_EQ(host.SendRaw(OID_WDI_TASK_SCAN, {}).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kqtest::TakeReports("host").size(), 1u);
    // The host gives up after its hang limit (30 s of virtual time, no wall
    // time) and files a report.
    int64_t start = ossim::Now100ns();
    EXPECT_FALSE(host.WaitTaskComplete().has_value());
    EXPECT_GE(ossim::Now100ns() - start, sim::SimHost::kTaskSlack100ns);
    EXPECT_EQ(kqtest::TakeReports("host").size(), 1u);
    EXPECT_EQ(host.Abort(OID_WDI_TASK_CREATE_PORT, stuck.transactionId, 0).status, NDIS_STATUS_SUCCESS);
    host.ForgetOutstandingTask();
}

}  // namespace
