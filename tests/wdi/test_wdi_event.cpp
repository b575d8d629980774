// The pending-task record and indication sending: the sanity table of
// completions, unsolicited indications, and the header-only fallback.
#include <gtest/gtest.h>

#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "wdi/wdi_fixture.h"

namespace {

// Drives the adapter's single task record directly: Record fills it, Indicate raises a status
// against it, and Clear empties it when no completion has done so. The tests then compare what the
// host received with what is still pending. Each test gets a fresh fixture, so indication counts
// and transaction ids start over.
class WdiEventTest : public kqtest::WdiHostTest {
protected:
    // Records a task straight into the control block (no handler runs).
    ULONG Record(ULONG oid) {
        // The control block is filled by table row, not by OID, so the row is looked up first. The
        // bound stops the search when the OID is not in the table.
        USHORT row = 0;
        while (row < WDI_TASK_TABLE_ROWS && WdiTaskTable[row].Oid != oid) ++row;
        // An ASSERT would not compile here, because it returns without a value and this method
        // returns the transaction id.
        EXPECT_LT(row, WDI_TASK_TABLE_ROWS);
        WDI_MESSAGE_HEADER header{};
        // Ids rise with each call, so two tasks in one test can be told apart: the first is 1001,
        // with request id 0x500 + 1001 = 2281.
        header.TransactionId = ++txn_;
        NDIS_OID_REQUEST req{};
        req.RequestType = NdisRequestMethod;
        req.RequestId = (PVOID)(uintptr_t)(0x500 + txn_);
        req.DATA.METHOD_INFORMATION.Oid = oid;
        // The message is a local that is gone when this method returns. Later reads of the record
        // therefore depend on what the control block has stored itself.
        req.DATA.METHOD_INFORMATION.InformationBuffer = &header;
        req.DATA.METHOD_INFORMATION.InputBufferLength = sizeof(header);
        EXPECT_EQ(WdiUpdateCntlBlock(Adapter(), &req, row), NDIS_STATUS_SUCCESS);
        return txn_;
    }
    void Indicate(NDIS_STATUS status, UCHAR unsolicited = 0) {
        PWDI_TASK_CONTROL_BLOCK cb = &Adapter()->Wdi.TaskCb;
        // The header is copied out first because a completion empties the record while the
        // indication is being sent.
        WDI_MESSAGE_HEADER h = cb->Header;
        WdiEventIndicateStatus(Adapter(), &h, 0, cb->RequestId, status, 0, NDIS_STATUS_SUCCESS, nullptr, 0,
                               unsolicited);
    }
    // A null request together with the "none" row empties the record instead of filling it.
    void Clear() { (void)WdiUpdateCntlBlock(Adapter(), nullptr, WDI_TASK_ROW_NONE); }
    ULONG txn_ = 1000;
};

TEST_F(WdiEventTest, SanityTableOfCompletions) {
    const NDIS_STATUS scan = NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE;
    const NDIS_STATUS connect = NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE;
    const NDIS_STATUS assoc = NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT;
    const NDIS_STATUS p2p = NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE;
    struct Row {
        const char* name;
        ULONG pending;                   // 0: none
        // A row such as connect's raises four indications and expects three: both early
        // association results pass, the connect completes the task, and the last result is dropped
        // because nothing is pending any more.
        std::vector<NDIS_STATUS> sent;   // indications raised, in order
        std::vector<NDIS_STATUS> seen;   // what the host receives
    } rows[] = {
        {"scan complete without a scan task", 0, {scan}, {}},
        {"scan complete for a connect task", OID_WDI_TASK_CONNECT, {scan}, {}},
        {"scan complete completes the scan", OID_WDI_TASK_SCAN, {scan}, {scan}},
        {"association results until connect completes", OID_WDI_TASK_CONNECT, {assoc, assoc, connect, assoc},
         {assoc, assoc, connect}},
        {"association result for a roam", OID_WDI_TASK_ROAM, {assoc}, {assoc}},
        {"association result for a scan", OID_WDI_TASK_SCAN, {assoc}, {}},
        {"P2P discovery complete", OID_WDI_TASK_P2P_DISCOVER, {p2p}, {p2p}},
        {"P2P discovery complete for a scan", OID_WDI_TASK_SCAN, {p2p}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PWDI_TASK_CONTROL_BLOCK cb = &Adapter()->Wdi.TaskCb;
        // The marks live in the adapter, which all rows share. Clearing them makes a row's outcome
        // depend on its own task and indications only.
        cb->ScanIndicated = 0;
        cb->ConnectIndicated = 0;
        cb->RoamIndicated = 0;
        cb->P2pDiscoverIndicated = 0;
        ULONG txn = r.pending != 0 ? Record(r.pending) : 0;
        // The host's log keeps growing across rows, so a row looks only at the entries after this
        // count.
        size_t before = host.IndicationCount();
        // Association results are not completions: they go out unsolicited,
        // passing only the sanity table.
        for (NDIS_STATUS s : r.sent) Indicate(s, s == assoc ? 1 : 0);
        auto all = host.Indications();
        // This has to stop the test on a mismatch, since the loop below indexes the log by the
        // expected size.
        ASSERT_EQ(all.size() - before, r.seen.size());
        for (size_t i = 0; i < r.seen.size(); ++i) {
            EXPECT_EQ(all[before + i].statusCode, r.seen[i]);
            if (r.seen[i] != assoc) {
                EXPECT_EQ(all[before + i].header.TransactionId, txn);
            }
        }
        // A row such as the roam's raises no completion, so its task is still recorded here and
        // would otherwise run into the next row.
        Clear();
    }
}

TEST_F(WdiEventTest, SecondCompletionOfOneTaskIsRefused) {
    ULONG txn = Record(OID_WDI_TASK_CONNECT);
    Indicate(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_EQ(host.IndicationCount(), 1u);
    EXPECT_EQ(host.Indications()[0].header.TransactionId, txn);
    // The first completion has already ended the task, which is why the repeat below is refused.
    EXPECT_FALSE(WdiIsTaskPending(Adapter()));
    // The same completion again has no task to complete.
    Indicate(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    EXPECT_EQ(host.IndicationCount(), 1u);
}

TEST_F(WdiEventTest, UnsolicitedCompletionGoesOutAndLeavesTheTaskPending) {
    Record(OID_WDI_TASK_SET_RADIO_STATE);
    // The status is the one that would complete the recorded task, so only the last argument, 1
    // for unsolicited, keeps it from doing so. With no header passed, the host sees the port
    // argument, 3, and transaction id 0 rather than the pending task's.
    WdiEventIndicateStatus(Adapter(), nullptr, 3, nullptr, NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, 0,
                           NDIS_STATUS_SUCCESS, nullptr, 0, 1);
    ASSERT_EQ(host.IndicationCount(), 1u);
    EXPECT_EQ(host.Indications()[0].header.PortId, 3);
    EXPECT_EQ(host.Indications()[0].header.TransactionId, 0u);
    EXPECT_TRUE(WdiIsTaskPending(Adapter()));
    // A solicited indication that completes nothing is dropped.
    Indicate(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
    EXPECT_EQ(host.IndicationCount(), 1u);
    Clear();
}

// The host waits for a completion for each task, so running out of memory may cost the payload but
// not the indication itself.
TEST_F(WdiEventTest, IndicationWithoutMemoryStillCompletesTheTask) {
    ULONG txn = Record(OID_WDI_TASK_CREATE_PORT);
    WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS p{};
    p.PortAttributes.PortNumber = 1;
    UCHAR tlvs[32];
    ULONG len = 0;
    ASSERT_EQ(WdiTlvGenerateIndicationCreatePortComplete(&p, &Adapter()->Wdi.TlvContext, tlvs, sizeof(tlvs), &len),
              NDIS_STATUS_SUCCESS);
    // Failing every allocation with this tag, not just the first, means that a second attempt
    // cannot succeed either.
    int id = ossim::FailAllocation(1, KQ_TAG_WDI_INDICATION, /*every=*/true);
    PWDI_TASK_CONTROL_BLOCK cb = &Adapter()->Wdi.TaskCb;
    WDI_MESSAGE_HEADER h = cb->Header;
    WdiEventIndicateStatus(Adapter(), &h, 0, cb->RequestId, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, 0,
                           NDIS_STATUS_SUCCESS, tlvs, len, 0);
    EXPECT_GE(ossim::FiredCount(id), 1);
    ossim::ClearFaults();
    ASSERT_EQ(host.IndicationCount(), 1u);
    auto rec = host.Indications()[0];
    // The caller passed success; the fallback replaces it with the allocation failure, so the host
    // does not take the missing TLVs for a good reply. The transaction id is kept so the host can
    // match the task.
    EXPECT_EQ(rec.header.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rec.header.TransactionId, txn);
    EXPECT_TRUE(rec.tlvs.empty());
    EXPECT_FALSE(WdiIsTaskPending(Adapter()));

    // With memory the TLVs reach the host and decode.
    Record(OID_WDI_TASK_CREATE_PORT);
    // The header must be read again, because the second task has a new transaction id. The block
    // pointer stays good, as the block is part of the adapter.
    h = cb->Header;
    WdiEventIndicateStatus(Adapter(), &h, 0, cb->RequestId, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, 0,
                           NDIS_STATUS_SUCCESS, tlvs, len, 0);
    ASSERT_EQ(host.IndicationCount(), 2u);
    WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS out{};
    EXPECT_EQ(sim::SimHost::Decode(host.Indications()[1], &g_WdiMsgIndicationCreatePortComplete, &out),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(out.PortAttributes.PortNumber, 1);
}

TEST_F(WdiEventTest, ATaskRecordedRightAfterACompletionSurvivesIt) {
    // The completion empties the record in the same locked step that
    // clears the pending flag, so the next task's record is never wiped.
    Record(OID_WDI_TASK_SCAN);
    Indicate(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    // The scan was 1001 and this task is 1002, so a record left over from the scan would show up
    // in the id check below.
    ULONG next = Record(OID_WDI_TASK_CONNECT);
    PWDI_TASK_CONTROL_BLOCK cb = &Adapter()->Wdi.TaskCb;
    EXPECT_TRUE(WdiIsTaskPending(Adapter()));
    ULONG recorded = cb->Header.TransactionId;   // a packed field: read by value
    EXPECT_EQ(recorded, next);
    EXPECT_EQ(cb->PendingOid, (ULONG)OID_WDI_TASK_CONNECT);
    // The stored message has to survive along with the header, so a late cleanup for the scan must
    // not release it.
    EXPECT_NE(cb->MessageCopy, nullptr);
    Clear();
}

}  // namespace
