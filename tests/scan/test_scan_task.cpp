// The WDI scan task through the simulated host: the task starts the MLME
// scan, the test plays the firmware's scan-done event, and the task
// completes; refusals complete at once; abort ends a running scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Common/FwEvent.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "platform/wdi/WdiEvent.h"
#include "os/wdi_scan.h"
#include "scan/beacon_builder.h"
#include "wdi/wdi_fixture.h"

namespace {

using kqtest::kSecond;

class ScanTaskTest : public kqtest::WdiHostTest {
protected:
    // The bring-up has started the MLME layer; the test runs passes itself
    // as well, on a short channel list.
    void SetUp() override {
        WdiHostTest::SetUp();
        PADAPTER_BLOCK a = Adapter();
        a->Mlme.Reposit.AgeOutTime = 20;
        if ((a->Defaults.AntennaConfig & 0x0F) == 0) a->Defaults.AntennaConfig = 1;   // one receive path
        a->RegDomain.ChannelList.Count = 0;
        const UCHAR channels[] = {1, 6, 11, 36};
        for (UCHAR c : channels) a->RegDomain.ChannelList.Entries[a->RegDomain.ChannelList.Count++].Channel = c;
    }
    // One MLME pass here; the MLME thread of the open adapter may be in a
    // pass of its own, so wait until the queue is drained and it is idle.
    void Pump() {
        PADAPTER_BLOCK a = Adapter();
        for (int i = 0; i < 100; i++) {
            MlmeHandler(a);
            (void)MlmeWaitHandlerIdle(a);
            if (MlmeQueueEmpty(&a->Mlme.Queue)) break;
        }
        (void)MlmeWaitHandlerIdle(a);
    }
    // Lets the task's work item run, then one MLME pass.
    void RunTask() {
        (void)host.WaitFor(0x7FFFFFFF, kSecond / 100);
        Pump();
    }
    // Ends the running scan as the firmware would: scan-done with its token,
    // or, when the command path refused the scan, the short time-out.
    void FinishScan() {
        PADAPTER_BLOCK a = Adapter();
        if (a->Sync.ScanRefusals == 0) {
            FirmwareScanDone(a->Mlme.ScanToken);
        } else {
            ossim::SleepFor100ns(60 * 10000);
        }
        Pump();
    }
    static std::vector<uint8_t> ScanTlvs(const char* ssid = "home", std::vector<UCHAR> channels = {1, 6, 36}) {        WDI_TASK_SCAN_PARAMETERS p{};
        p.SsidCount = 1;
        p.SsidLength[0] = (UCHAR)strlen(ssid);
        memcpy(p.Ssid[0], ssid, p.SsidLength[0]);
        p.ScanModePresent = 1;
        p.ScanType = 1;
        p.ScanTrigger = 1;
        p.ActiveDwellMs = 20;
        p.ChannelCount = (ULONG)channels.size();
        for (size_t i = 0; i < channels.size(); i++) {
            p.Channel[i] = channels[i];
            p.ChannelBand[i] = (UCHAR)(channels[i] > 14 ? 2 : 1);
        }
        std::vector<uint8_t> out(1024);
        out.resize(WdiTlvGenerateTaskScan(&p, out.data(), (ULONG)out.size()));
        return out;
    }
    // What the firmware sends when the scan of `token` is done.
    void FirmwareScanDone(UCHAR token) {
        std::vector<uint8_t> e(0x1C + 84, 0);
        e[2] = 0x00;
        e[3] = 0xE0;
        e[0x10] = (uint8_t)(84 + 12);
        e[0x12] = 0x00;
        e[0x13] = 0xE0;
        e[0x14] = 0x0D;
        e[0x1C] = token;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        (void)RecvFwEventPacket(Adapter(), e.data(), (ULONG)e.size());
        KeLowerIrql(old);
    }
};

TEST_F(ScanTaskTest, RadioOffIsRefusedAndLeavesNoTaskPending) {
    AdapterFlagSet(Adapter(), ADAPTER_FLAG_RADIO_OFF);
    auto r = host.SendRaw(OID_WDI_TASK_SCAN, ScanTlvs());
    EXPECT_EQ(r.status, (NDIS_STATUS)0xC0232002L);
    AdapterFlagClear(Adapter(), ADAPTER_FLAG_RADIO_OFF);
    EXPECT_FALSE(WdiIsTaskPending(Adapter()));
}

TEST_F(ScanTaskTest, UnparsableTaskStaysPendingUntilAborted) {
    // No scan mode: the parser refuses the message and the task waits.
    std::vector<uint8_t> tlvs = {0x3B, 0x00, 0x01, 0x00, 'a'};
    auto r = host.SendRaw(OID_WDI_TASK_SCAN, tlvs);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    (void)host.WaitFor(0x7FFFFFFF, kSecond / 100);
    EXPECT_TRUE(WdiIsTaskPending(Adapter()));
    (void)host.Abort(OID_WDI_TASK_SCAN, r.transactionId, 0);
    auto done = host.WaitTaskComplete(kSecond);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->header.TransactionId, r.transactionId);
}

TEST_F(ScanTaskTest, ParserBounds) {
    WDI_TLV_CONTEXT ctx{};
    WDI_TASK_SCAN_PARAMETERS p{};
    std::vector<uint8_t> big = {0x3B, 0x00, 33, 0x00};
    big.resize(4 + 33, 'x');
    EXPECT_EQ(WdiTlvParseTaskScan((ULONG)big.size(), big.data(), &ctx, &p), NDIS_STATUS_INVALID_DATA);
    std::vector<uint8_t> past = {0x3B, 0x00, 10, 0x00, 'a'};
    EXPECT_EQ(WdiTlvParseTaskScan((ULONG)past.size(), past.data(), &ctx, &p), NDIS_STATUS_BUFFER_OVERFLOW);
    std::vector<uint8_t> header3 = {0x3B, 0x00, 0x00};
    EXPECT_EQ(WdiTlvParseTaskScan((ULONG)header3.size(), header3.data(), &ctx, &p), NDIS_STATUS_BUFFER_OVERFLOW);
    auto good = ScanTlvs();
    ASSERT_EQ(WdiTlvParseTaskScan((ULONG)good.size(), good.data(), &ctx, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.ChannelCount, 3u);
    EXPECT_EQ(p.Channel[2], 36);
    EXPECT_EQ(p.ChannelBand[2], 2);
    WdiTlvCleanupTaskScan(&p);
}

TEST_F(ScanTaskTest, ScanCompletesWhenTheFirmwareSaysSo) {
    PADAPTER_BLOCK a = Adapter();
    auto r = host.SendRaw(OID_WDI_TASK_SCAN, ScanTlvs());
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    RunTask();
    EXPECT_TRUE(WdiIsTaskPending(a));   // still scanning
    EXPECT_EQ(a->Sync.ScanReq.TotalCount, 3);
    EXPECT_EQ(a->Sync.ScanReq.Channels[2].Channel, 36);
    if (a->Sync.ScanRefusals == 0) {
        FirmwareScanDone((UCHAR)(a->Mlme.ScanToken + 1));   // stale: ignored
        Pump();
        EXPECT_TRUE(WdiIsTaskPending(a));
    }
    FinishScan();
    auto done = host.WaitTaskComplete(kSecond);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->statusCode, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    EXPECT_EQ(done->header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(done->header.TransactionId, r.transactionId);
    EXPECT_FALSE(AdapterFlagTest(a, ADAPTER_FLAG_HOST_SCAN));
}

TEST_F(ScanTaskTest, AbortEndsARunningScanAndTheNextScanRuns) {
    PADAPTER_BLOCK a = Adapter();
    auto r = host.SendRaw(OID_WDI_TASK_SCAN, ScanTlvs());
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    RunTask();
    (void)host.Abort(OID_WDI_TASK_SCAN, r.transactionId, 0);
    ossim::SleepFor100ns(5 * 10000);   // the 1 ms time-out
    Pump();
    auto done = host.WaitTaskComplete(kSecond);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->statusCode, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    EXPECT_EQ(done->header.TransactionId, r.transactionId);
    EXPECT_FALSE(AdapterFlagTest(a, ADAPTER_FLAG_HOST_SCAN));
    auto again = host.SendRaw(OID_WDI_TASK_SCAN, ScanTlvs("", {}));
    ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS);
    RunTask();
    FinishScan();
    auto second = host.WaitTaskComplete(kSecond);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->header.TransactionId, again.transactionId);
}

}  // namespace

namespace {

class BssListTest : public ScanTaskTest {
protected:
    void Hear(const std::vector<uint8_t>& frame, UCHAR channel, CHAR rssi) {
        PADAPTER_BLOCK a = Adapter();
        // The element takes the channel the radio is on when it is queued;
        // the MLME thread may run it at once.
        a->Mlme.CurrentChannel = channel;
        // Heard as a scan hears it (an idle port keeps only its own network).
        PSTATE_MACHINE sync = &a->Ports[0]->Mlme.SyncMachine;
        const ULONG was = sync->CurrState;
        sync->CurrState = SYNC_SCAN;
        ASSERT_TRUE(MlmeEnqueueForRecv(a, a->Ports[0], 1, rssi, rssi, 0, 0, (ULONG)frame.size(), frame.data()));
        Pump();
        sync->CurrState = was;
    }
    // The BSSIDs' last bytes of the BSS entry indications, in order.
    std::vector<int> Listed(size_t after) {
        std::vector<int> out;
        auto all = host.Indications();
        for (size_t i = after; i < all.size(); i++) {
            const auto& r = all[i];
            if (r.statusCode != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
            EXPECT_GE(r.tlvs.size(), 14u);
            EXPECT_EQ(r.tlvs[0], 0x08);   // one BSS entry container
            EXPECT_EQ(r.tlvs[4], 0x02);   // starting with its BSSID
            EXPECT_EQ((size_t)(r.tlvs[2] | (r.tlvs[3] << 8)) + 4, r.tlvs.size());
            out.push_back(r.tlvs[13]);
        }
        return out;
    }
};

TEST_F(BssListTest, StrongestFirstWithTheJoinTargetOnTop) {
    PADAPTER_BLOCK a = Adapter();
    Hear(kqtest::BeaconBuilder(8, 1, 0x01).Basic("one", 1).f, 1, -70);
    Hear(kqtest::BeaconBuilder(5, 1, 0x02).Basic("two", 6).f, 6, -40);
    Hear(kqtest::BeaconBuilder(8, 1, 0x03).Basic("three", 36).f, 36, -60);
    ASSERT_EQ(a->Mlme.ScanTab.BssNr, 3);
    ASSERT_EQ(a->Mlme.Reposit.RepositNr, 0);   // empty repository: the scan table answers
    a->Mlme.Reposit.ScanListByRssi = 1;
    size_t before = host.IndicationCount();
    ASSERT_EQ(host.SendRaw(OID_WDI_GET_BSS_ENTRY_LIST, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Listed(before), (std::vector<int>{0x02, 0x03, 0x01}));
    // The join target comes first whatever its signal.
    memcpy(a->Mlme.JoinSsid, "one", 3);
    a->Mlme.JoinSsidLen = 3;
    before = host.IndicationCount();
    ASSERT_EQ(host.SendRaw(OID_WDI_GET_BSS_ENTRY_LIST, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Listed(before), (std::vector<int>{0x01, 0x02, 0x03}));
    // Table order without "ScanListByRssi"; an entry without BSSID is never listed.
    a->Mlme.Reposit.ScanListByRssi = 0;
    memset(a->Mlme.ScanTab.BssEntry[1].Bssid, 0, 6);
    before = host.IndicationCount();
    ASSERT_EQ(host.SendRaw(OID_WDI_GET_BSS_ENTRY_LIST, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Listed(before), (std::vector<int>{0x01, 0x03}));
    EXPECT_NE(a->Sync.LastBssListQuery.QuadPart, 0);
}

TEST_F(BssListTest, AfterAScanTheRepositoryAnswersWithItsElements) {
    PADAPTER_BLOCK a = Adapter();
    auto r = host.SendRaw(OID_WDI_TASK_SCAN, ScanTlvs());
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    RunTask();
    auto beacon = kqtest::BeaconBuilder(8, 1, 0x07).Basic("home", 6).Ie(48, {1, 0, 0, 0x0F, 0xAC, 4}).f;
    Hear(beacon, 6, -45);
    FinishScan();
    ASSERT_TRUE(host.WaitTaskComplete(kSecond).has_value());
    ASSERT_GE(a->Mlme.Reposit.RepositNr, 1);
    size_t before = host.IndicationCount();
    ASSERT_EQ(host.SendRaw(OID_WDI_GET_BSS_ENTRY_LIST, {}).status, NDIS_STATUS_SUCCESS);
    auto all = host.Indications();
    ASSERT_EQ(Listed(before), (std::vector<int>{0x07}));
    const auto& tl = all.back().tlvs;
    // The beacon body (after its 24-byte header) rides in the entry.
    std::vector<uint8_t> body(beacon.begin() + 24, beacon.end());
    auto it = std::search(tl.begin(), tl.end(), body.begin(), body.end());
    EXPECT_NE(it, tl.end());
}

}  // namespace
