// The sync machine's scan and the control machine's scan states, with the
// firmware command layer answering through the fake command transport.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/FwEventHandler.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "support/standin_trace.h"
#include "fwcmd/mlme_fw_fixture.h"
#include "scan/beacon_builder.h"

namespace {

using fwtest::SentCmd;
using kqtest::BeaconBuilder;

// Drives scans from request to completion. A request is only queued; a MlmeHandler pass then runs
// the state machines, so each test makes that pass itself before looking at the states, the
// counters in A->Sync or the commands sent.
class SyncScanTest : public fwtest::MlmeFwTest {
public:
    void SetUp() override {
        MlmeFwTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be
        // checked here before the thread is started on a half-built fixture.
        if (HasFatalFailure()) return;
        StartThread();
    }

    // A DOT11_SCAN_REQUEST_V2 with the given SSIDs (and elements).
    static std::vector<UCHAR> Request(std::vector<std::string> ssids, uint32_t scanType = 1, uint32_t bssType = 3,
                                      std::vector<UCHAR> ies = {}) {
        // The fixed part takes 56 bytes: BSS type at 0, scan type at 12, SSID offset and count at
        // 20 and 24, element offset and length at 48 and 52. Each SSID record adds 36 bytes, a
        // 4-byte length and a 32-byte field. Both offsets count from byte 56, so the first SSID
        // has offset 0.
        std::vector<UCHAR> r(56, 0);
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++) r[at + i] = (UCHAR)(v >> (8 * i));
        };
        put32(0, bssType);
        put32(12, scanType);
        put32(20, 0);
        put32(24, (uint32_t)ssids.size());
        for (auto& s : ssids) {
            size_t at = r.size();
            r.resize(at + 36, 0);
            // The length is written as given while the copy below stops at 32 bytes. A test can
            // thus claim a 33-byte SSID without the builder overrunning the record.
            for (int i = 0; i < 4; i++) r[at + i] = (UCHAR)(s.size() >> (8 * i));
            memcpy(r.data() + at + 4, s.data(), std::min<size_t>(s.size(), 32));
        }
        // Set only after the SSID records are in place, because the elements follow them: one SSID
        // makes the request 92 bytes and the offset 36.
        put32(48, (uint32_t)(r.size() - 56));
        put32(52, (uint32_t)ies.size());
        r.insert(r.end(), ies.begin(), ies.end());
        // 60 bytes is the least the request check accepts. Without the padding, a request with no
        // SSIDs would be refused for its length and never reach the check of its count.
        if (r.size() < 60) r.resize(60, 0);
        return r;
    }
    NTSTATUS Scan(const std::vector<UCHAR>& req) {
        ULONG read = 0, needed = 0;
        return MlmeScanRequest(A, &port0, req.data(), (ULONG)req.size(), &read, &needed);
    }
    // Takes the lock that guards the list of sent commands and returns copies, so a test can
    // inspect them after the lock is released. Command id 0x03 is the scan.
    std::vector<SentCmd> ScanCommands() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<SentCmd> out;
        for (auto& c : sent)
            if (c.cmdId == 0x03) out.push_back(c);
        return out;
    }
    // Plays the firmware's end of a scan: event 0x0D with the token in its first byte. The handler
    // pass is part of it, so the states can be checked as soon as this returns.
    void ScanDone(UCHAR token) {
        std::vector<uint8_t> p(84, 0);
        p[0] = token;
        Deliver(fwtest::MakeEvent(0x0D, p));
        MlmeHandler(A);
    }
    ULONG SyncState() { return port0.Mlme.SyncMachine.CurrState; }
    ULONG CntlState() { return port0.Mlme.CntlMachine.CurrState; }
};

TEST_F(SyncScanTest, HostScanRunsTheFirmwareScanAndEndsOnItsToken) {
    ASSERT_EQ(Scan(Request({"home"})), STATUS_SUCCESS);
    MlmeHandler(A);
    auto cmds = ScanCommands();
    ASSERT_EQ(cmds.size(), 1u);
    const auto& p = cmds[0].payload;
    EXPECT_EQ(p[0], 1);   // first token
    EXPECT_EQ(p[2], 1);   // active
    EXPECT_EQ(p[3], 4);   // listed SSIDs
    EXPECT_EQ(p[4], 4);   // one SSID named: four identical slots
    // The SSID text of slot i lies at 12 + 36 * i, so at 12, 48, 84 and 120.
    for (int i = 0; i < 4; i++) EXPECT_EQ(memcmp(p.data() + 12 + 36 * i, "home", 4), 0) << i;
    EXPECT_EQ(SyncState(), SYNC_SCAN);
    EXPECT_EQ(CntlState(), CNTL_WAIT_OID_LIST_SCAN);
    EXPECT_TRUE(AdapterFlagTest(A, ADAPTER_FLAG_SCANNING));

    // The first builder argument is the frame subtype, 8 for a beacon and 5 for a probe response.
    // Of the four frames heard here three are stored; the one with 13 rates is only counted as a
    // drop.
    Hear(BeaconBuilder(8, 0x0011, 0x01).Basic("home", 6).f, 6, -40);
    Hear(BeaconBuilder(5, 0x0001, 0x02).Basic("cafe", 36).f, 36, -70);
    Hear(BeaconBuilder(8, 0x0001, 0x03).Ssid("bad").Ie(1, std::vector<uint8_t>(13, 2)).Ds(6).f, 6);   // refused
    Hear(BeaconBuilder(8, 0x0001, 0x04).Ie(0, std::vector<uint8_t>(5, 0)).Rates().Ds(11).f, 11);   // hidden
    ASSERT_EQ(A->Mlme.ScanTab.BssNr, 3);
    EXPECT_EQ(A->Sync.BeaconDrops[BeaconDropRatesTooLong], 1u);
    EXPECT_EQ(A->Mlme.ScanTab.BssEntry[0].Rssi, -40);
    EXPECT_EQ(A->Mlme.ScanTab.BssEntry[0].HiddenSsid, 0);
    EXPECT_EQ(A->Mlme.ScanTab.BssEntry[1].HiddenSsid, 0);   // a probe response never marks it
    EXPECT_EQ(A->Mlme.ScanTab.BssEntry[2].HiddenSsid, 1);

    // The running scan has token 1, so 0 does not match. The scan must go on, or a late event of
    // an earlier scan could end a newer one.
    ScanDone(0);   // a stale token ends nothing
    EXPECT_EQ(A->Sync.ScanCompletions, 0u);
    EXPECT_EQ(SyncState(), SYNC_SCAN);
    ScanDone(1);
    EXPECT_EQ(A->Sync.ScanCompletions, 1u);
    EXPECT_EQ(A->Sync.LastScanStatus, 0);
    EXPECT_EQ(SyncState(), SYNC_IDLE);
    EXPECT_EQ(CntlState(), CNTL_IDLE);
    // The end of the scan fills the repository with the three networks heard, and returns both
    // machines to idle.
    EXPECT_EQ(A->Mlme.Reposit.RepositNr, 3);
    EXPECT_FALSE(AdapterFlagTest(A, ADAPTER_FLAG_SCANNING));
    // A second scan takes the next token.
    ASSERT_EQ(Scan(Request({""}, 2)), STATUS_SUCCESS);
    MlmeHandler(A);
    ASSERT_EQ(ScanCommands().size(), 2u);
    EXPECT_EQ(ScanCommands()[1].payload[0], 2);
}

// Each row gives the host's SSIDs and scan type, then the scan type, SSID kind and slot count
// expected in the firmware request. The firmware scan type is 1 in each row, the passive one
// included. One named SSID or three SSIDs both give four slots, and five are cut to four.
TEST_F(SyncScanTest, SsidKindsAndPassiveBecomesBroadcast) {
    struct Row {
        std::vector<std::string> ssids;
        uint32_t type;
        UCHAR scanType, kind, count;
        const char* first;
    } rows[] = {
        {{"DIRECT-"}, 1, 1, 2, 4, "DIRECT-"},
        {{"a", "", "b"}, 0x80000001u, 1, 4, 4, "a"},
        {{"x"}, 2, 1, 4, 1, ""},          // passive: no SSIDs, then the broadcast SSID
        {{""}, 1, 1, 4, 1, ""},
        {{"1", "2", "3", "4", "5"}, 3, 1, 4, 4, "1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        ASSERT_EQ(Scan(Request(row.ssids, row.type)), STATUS_SUCCESS);
        MlmeHandler(A);
        // This refers to the adapter's single request block, which each scan rewrites. After the
        // loop it still holds the last row.
        const FW_SCAN_REQUEST& b = A->Sync.ScanReq;
        EXPECT_EQ(b.ScanType, row.scanType);
        EXPECT_EQ(b.SsidType, row.kind);
        EXPECT_EQ(b.SsidCount, row.count);
        // Built from the stored length, since the SSID field need not end in a zero byte.
        EXPECT_EQ(std::string((const char*)b.Ssids[0].Ssid, b.Ssids[0].Length), row.first);
        // Ends the scan before the next row starts. Otherwise the next request would replace a
        // running scan and the five completions counted below would not be reached.
        ScanDone(A->Mlme.ScanToken);
    }
    // Slot 3 is the last one, so the fifth SSID was dropped and not written over an earlier one.
    EXPECT_EQ(std::string((const char*)A->Sync.ScanReq.Ssids[3].Ssid, 1), "4");
    EXPECT_EQ(A->Sync.ScanCompletions, 5u);
}

TEST_F(SyncScanTest, RequestIsCheckedAgainstItsLength) {
    ULONG read = 0, needed = 0;
    auto ok = Request({"home"});
    EXPECT_EQ(MlmeScanRequest(A, &port0, ok.data(), 59, &read, &needed), NDIS_STATUS_INVALID_LENGTH_VALUE);
    // On a short request the caller learns both how many bytes were read and how many are needed
    // at least.
    EXPECT_EQ(read, 59u);
    EXPECT_EQ(needed, 60u);
    // The padding brings this request to 60 bytes, so it passes the length check and is refused
    // for naming no SSID at all.
    EXPECT_EQ(Scan(Request({})), NDIS_STATUS_INVALID_DATA_VALUE);
    EXPECT_EQ(Scan(Request({std::string(33, 'x')})), NDIS_STATUS_INVALID_LENGTH_VALUE);
    EXPECT_EQ(Scan(Request({"a"}, 1, 0)), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Scan(Request({"a"}, 4)), STATUS_NOT_SUPPORTED);
    // The SSID offset and count must keep the records inside the request:
    // a 60-byte request claiming 50 SSIDs, or an offset past its end.
    auto lying = Request({"a"});
    // Sets the low byte of the count. Fifty records would need 56 + 50 * 36 = 1856 bytes, while
    // the request has 92.
    lying[24] = 50;
    std::vector<UCHAR> exact(lying.begin(), lying.end());
    EXPECT_EQ(Scan(exact), NDIS_STATUS_INVALID_LENGTH_VALUE);
    lying[24] = 1;
    // These four bytes make the offset 0xFFFFFFF0. Added to 56 in 32 bits it would wrap to 40,
    // which looks like a place inside the request, so the check must not rely on such a sum.
    lying[20] = 0xF0;
    lying[21] = 0xFF;
    lying[22] = 0xFF;
    lying[23] = 0xFF;
    EXPECT_EQ(Scan(lying), NDIS_STATUS_INVALID_LENGTH_VALUE);
    // Two SSIDs make 56 + 2 * 36 = 128 bytes. The byte cut off is only padding behind "b", but a
    // record has to be present in full.
    auto full = Request({"a", "b"});
    std::vector<UCHAR> oneShort(full.begin(), full.end() - 1);
    EXPECT_EQ(Scan(oneShort), NDIS_STATUS_INVALID_LENGTH_VALUE);
    EXPECT_EQ(A->Mlme.Queue.Num, 0u);   // nothing was queued
}

TEST_F(SyncScanTest, ScanRefusedByTheQueueIsNotReportedAsCompleted) {
    // Fill the queue with internal messages.
    while (MlmeEnqueue(A, &port0, ASSOC_STATE_MACHINE, 4, 0, nullptr)) {
    }
    // The refusal comes back from the call itself, so nothing may be left behind that reports an
    // end later: no completion, no pending mark and no armed timer. An armed time-out would
    // complete a scan that never began.
    EXPECT_EQ(Scan(Request({"home"})), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(A->Sync.ScanCompletions, 0u);
    EXPECT_EQ(A->Sync.ScanCompletePending, 0);
    EXPECT_FALSE(port0.Mlme.Timers.Timer[MLME_TIMER_SCAN_REQUEST_TIMEOUT].Armed);
    // Throws away the filler messages so that no later pass hands them to the association machine.
    MlmeQueueReset(&A->Mlme.Queue);
}

TEST_F(SyncScanTest, RefusedFirmwareScanEndsThroughTheShortTimeout) {
    A->Mlme.BssSlot[0].Port = nullptr;   // the command builder finds no port: refused
    ASSERT_EQ(Scan(Request({"home"})), STATUS_SUCCESS);
    MlmeHandler(A);
    EXPECT_EQ(ScanCommands().size(), 0u);
    EXPECT_EQ(A->Sync.ScanRefusals, 1u);
    // The sync machine is idle at once, but the host hears of the end only when the short time-out
    // runs out, so the completion is checked after the sleep.
    EXPECT_EQ(SyncState(), SYNC_IDLE);
    ossim::SleepFor100ns(60 * 10000);   // 60 ms of virtual time
    MlmeHandler(A);
    EXPECT_EQ(A->Sync.ScanCompletions, 1u);
    EXPECT_EQ(CntlState(), CNTL_IDLE);
}

TEST_F(SyncScanTest, TimeoutEndsAScanTheFirmwareNeverFinishes) {
    ASSERT_EQ(Scan(Request({"home"})), STATUS_SUCCESS);
    MlmeHandler(A);
    // Time is counted in units of 100 ns, so 10000 make a millisecond. Nothing ends after 8000 ms,
    // and the scan has ended after 9100 ms, which places the time-out between the two.
    ossim::SleepFor100ns(8000 * 10000LL);
    MlmeHandler(A);
    EXPECT_EQ(A->Sync.ScanCompletions, 0u);
    ossim::SleepFor100ns(1100 * 10000LL);
    MlmeHandler(A);
    EXPECT_EQ(A->Sync.ScanCompletions, 1u);
    // A late scan-done of that scan changes nothing.
    ScanDone(1);
    // The token was the right one for that scan, yet the scan had already been ended by the
    // time-out. The host must get one completion for each scan, not two.
    EXPECT_EQ(A->Sync.ScanCompletions, 1u);
}

// Tokens run from 0 to 99, and a fresh adapter hands out 1 first. The 99th call returns 99, the
// 100th returns 0 and the 101st returns 1 again.
TEST_F(SyncScanTest, TokensWrapAt100) {
    std::vector<UCHAR> seen;
    for (int i = 0; i < 101; i++) seen.push_back(MlmeCntlGetNextScanToken(A));
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[98], 99);
    EXPECT_EQ(seen[99], 0);
    EXPECT_EQ(seen[100], 1);
}

TEST_F(SyncScanTest, ChannelLists) {
    FW_SCAN_REQUEST& b = A->Sync.ScanReq;
    // With this setting and no preferred band the firmware chooses the channels: the list stays
    // empty and the channel type is 1. Type 4 marks a list that the driver wrote out.
    A->Registry.FwBuildScnChList = 1;
    A->Defaults.BandCapability = BAND_CAPABILITY_DUAL;
    EXPECT_EQ(MlmeSyncBuildChannelListForScan(A, &port0), 0);
    EXPECT_EQ(b.ChannelType, 1);
    A->Registry.PreferredBand = 2;   // a short list with 5 GHz first: the driver builds it
    EXPECT_EQ(MlmeSyncBuildChannelListForScan(A, &port0), 6);
    EXPECT_EQ(b.ChannelType, 4);
    const UCHAR order[] = {36, 40, 149, 1, 6, 11};
    for (int i = 0; i < 6; i++) EXPECT_EQ(b.Channels[i].Channel, order[i]) << i;
    EXPECT_EQ(b.Channels[0].Band, 2);
    // Channels the host named are kept.
    b.TotalCount = 2;
    EXPECT_EQ(MlmeSyncBuildChannelListForScan(A, &port0), 2);
    // Cleared because a count other than zero is taken as the host's own list and would be kept,
    // so the next build would not run.
    b.TotalCount = 0;
    A->Registry.PreferredBand = 0;
    A->Registry.FwBuildScnChList = 0;
    EXPECT_EQ(MlmeSyncBuildChannelListForScan(A, &port0), 6);
    // Without a preferred band the list keeps 2.4 GHz first: 1, 6 and 11 fill the first three
    // places, and index 3 is the first 5 GHz channel.
    EXPECT_EQ(b.Channels[0].Channel, 1);
    EXPECT_EQ(b.Channels[3].Band, 2);
}

TEST_F(SyncScanTest, SplitScanChunks) {
    FW_SCAN_REQUEST& b = A->Sync.ScanReq;
    b.TotalCount = 8;
    // The states are set by hand, without a real scan, and put back to idle at the end of the
    // test.
    port0.Mlme.CntlMachine.CurrState = CNTL_WAIT_OID_SPLIT_SCAN;
    port0.Mlme.SyncMachine.CurrState = SYNC_SCAN;
    std::vector<std::pair<int, int>> got;
    // Starts one step before zero. The index is an unsigned byte, so this wraps to a high value
    // and the first advance wraps back to 0.
    b.StartIndex = (UCHAR)(0 - SCAN_CHUNK_STEP);
    for (int i = 0; i < 3; i++) {
        MlmeSyncDecideSplitScanChList(A, &port0);
        got.push_back({b.StartIndex, b.CountThisCommand});
    }
    // Eight channels in chunks of three: 0 to 2, 3 to 5, and the last two from 6.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 3}, {3, 3}, {6, 2}}));
    // Not continued with less than 100 ms of the budget left.
    KeQuerySystemTime(&A->Sync.ScanRequestTime);
    // The budget is in milliseconds and runs from the request time set above. At first 150 are
    // left, which is enough; after the 60 ms sleep only 90 are left, below the limit of 100.
    b.Value9A = 150;
    b.StartIndex = 0;
    EXPECT_TRUE(MlmeSyncIsSplitScanAllowed(A, &port0));
    ossim::SleepFor100ns(60 * 10000);
    EXPECT_FALSE(MlmeSyncIsSplitScanAllowed(A, &port0));
    port0.Mlme.CntlMachine.CurrState = CNTL_IDLE;
    port0.Mlme.SyncMachine.CurrState = SYNC_IDLE;
}

// A split scan that ends while the network-list offload runs in the
// firmware traces it (the host hears nothing of it from here).
TEST_F(SyncScanTest, ASplitScanEndTracesARunningOffload) {
    NDIS6_LAYER_BLOCK layer{};
    layer.NdisVersion = NDIS_VERSION_6_30;
    // The layer block lives on this function's stack, so the adapter's own pointer is kept and put
    // back before the test ends.
    PNDIS6_LAYER_BLOCK saved = A->Ndis6Layer;
    A->Ndis6Layer = &layer;
    kqtest::TraceEverything();
    for (UCHAR running : {0, 1}) {
        A->Wdi.NloConfig.Running = running;
        port0.Mlme.CntlMachine.CurrState = CNTL_WAIT_OID_SPLIT_SCAN;
        port0.Mlme.SyncMachine.CurrState = SYNC_SCAN;
        A->Sync.ScanReq.Value9A = 0;   // no budget left: the scan ends
        // Cleared in each round, so that the check sees only what this scan end traced.
        ossim::ClearTrace();
        const UCHAR status[4] = {};
        // The confirm goes straight into the control machine's queue, with four zero status bytes,
        // so no firmware command or event is needed.
        ASSERT_TRUE(MlmeEnqueue(A, &port0, CNTL_STATE_MACHINE, CNTL_MSG_SCAN_CONFIRM, sizeof status, status));
        MlmeHandler(A);
        EXPECT_EQ(SyncState(), SYNC_IDLE);
        EXPECT_EQ(ossim::TraceContains("network-list offload discovery on port 0"), running == 1);
    }
    A->Wdi.NloConfig.Running = 0;
    A->Ndis6Layer = saved;
    port0.Mlme.CntlMachine.CurrState = CNTL_IDLE;
}

TEST_F(SyncScanTest, ASecondScanReplacesTheRunningOne) {
    ASSERT_EQ(Scan(Request({"first"})), STATUS_SUCCESS);
    MlmeHandler(A);
    ASSERT_EQ(SyncState(), SYNC_SCAN);
    UCHAR firstToken = A->Mlme.ScanToken;
    ASSERT_EQ(Scan(Request({"second"})), STATUS_SUCCESS);
    MlmeHandler(A);
    EXPECT_EQ(ScanCommands().size(), 2u);
    // The new token is what sets the two scans apart: the firmware may still report the end of the
    // first one after the second has started.
    EXPECT_NE(A->Mlme.ScanToken, firstToken);
    ScanDone(firstToken);   // the replaced scan's end ends nothing
    EXPECT_EQ(A->Sync.ScanCompletions, 0u);
    EXPECT_EQ(SyncState(), SYNC_SCAN);
    ScanDone(A->Mlme.ScanToken);
    // The host gets a single completion for the two requests, that of the scan which replaced the
    // other.
    EXPECT_EQ(A->Sync.ScanCompletions, 1u);
    EXPECT_EQ(std::string((const char*)A->Sync.ScanReq.Ssids[0].Ssid, 6), "second");
}

TEST_F(SyncScanTest, WpsElementInProbeRequests) {
    A->Registry.WpsIE = 1;
    A->Registry.WpsRfBand5G = 1;
    // The host gave none: the default element, marked for 5 GHz.
    ASSERT_EQ(Scan(Request({"home"})), STATUS_SUCCESS);
    MlmeHandler(A);
    ASSERT_EQ(ScanCommands().size(), 1u);
    auto p = ScanCommands()[0].payload;
    // The element length is stored low byte first at 0xE0 and the element starts at 0xE2. The
    // total of 157 is the 2-byte element header plus the 155 bytes its length byte announces.
    ASSERT_EQ(p[0xE0] | (p[0xE1] << 8), 157);
    EXPECT_EQ(p[0xE2], 221);
    EXPECT_EQ(p[0xE2 + 1], 155);
    EXPECT_EQ(p[0xE2 + 63], 2);
    // The driver's default is not kept as if the host had given it.
    EXPECT_EQ(A->Sync.SavedWpsValid, 0);
    ScanDone(A->Mlme.ScanToken);
    // The host's own WPS element is saved and used by the next scans.
    std::vector<UCHAR> hostWps = {221, 10, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x42};
    ASSERT_EQ(Scan(Request({"home"}, 1, 3, hostWps)), STATUS_SUCCESS);
    MlmeHandler(A);
    EXPECT_EQ(A->Sync.SavedWpsValid, 1);
    ScanDone(A->Mlme.ScanToken);
    // This request brings no element, so it must carry the saved one from the scan before and not
    // the default of 157 bytes.
    ASSERT_EQ(Scan(Request({"home"})), STATUS_SUCCESS);
    MlmeHandler(A);
    p = ScanCommands().back().payload;
    // Only the low length byte is compared, which is enough for these 12 bytes.
    ASSERT_EQ(p[0xE0], hostWps.size());
    EXPECT_EQ(memcmp(p.data() + 0xE2, hostWps.data(), hostWps.size()), 0);
    ScanDone(A->Mlme.ScanToken);
}

TEST_F(SyncScanTest, RadioOffEmptiesTheTableAndTakesTheLinkDown) {
    MlmeRadioOn(A);   // never switched off: nothing happens
    EXPECT_FALSE(AdapterFlagTest(A, ADAPTER_FLAG_RADIO_OFF));
    // The state of a connected station with two known networks is set up by hand, so that each
    // thing the switch-off has to undo is there to be undone.
    A->Mlme.ScanTab.BssNr = 2;
    A->AdapterMode = 2;
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    ossim::ClearTrace();
    MlmeRadioOff(A, &port0);
    EXPECT_TRUE(AdapterFlagTest(A, ADAPTER_FLAG_RADIO_OFF));
    EXPECT_EQ(A->Mlme.ScanTab.BssNr, 0);
    EXPECT_EQ(A->AdapterMode, 0u);
    EXPECT_EQ(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);   // the link went down
    EXPECT_EQ(A->Connect.LinkDowns, 1u);
    MlmeRadioOn(A);
    EXPECT_FALSE(AdapterFlagTest(A, ADAPTER_FLAG_RADIO_OFF));
    port0.PortFlags = 0;
    // Without a port the call must leave the radio flag alone.
    MlmeRadioOff(A, nullptr);   // no port: traced only
    EXPECT_FALSE(AdapterFlagTest(A, ADAPTER_FLAG_RADIO_OFF));
}

TEST_F(SyncScanTest, StartRequestWhileScanningIsRefused) {
    ASSERT_EQ(Scan(Request({"home"})), STATUS_SUCCESS);
    MlmeHandler(A);
    ASSERT_EQ(SyncState(), SYNC_SCAN);
    UCHAR body[33] = {};
    ASSERT_TRUE(MlmeEnqueue(A, &port0, SYNC_STATE_MACHINE, SYNC_MSG_START_REQ, sizeof body, body));
    MlmeHandler(A);
    // The refusal does not leave the scan running: the sync machine drops to idle and the scanning
    // flag is cleared with it.
    EXPECT_EQ(SyncState(), SYNC_IDLE);
    EXPECT_FALSE(AdapterFlagTest(A, ADAPTER_FLAG_SCANNING));
}

}  // namespace

namespace {

// The clean 5 GHz list is each adapter's own: built from its own channel
// list and counted from its own scan table.
TEST(CleanChannelList, PerAdapterAndLeastCrowdedChoice) {
    // make_unique value-initialises the blocks; the loops below append at Count and rely on it
    // starting at zero.
    auto a = std::make_unique<ADAPTER_BLOCK>();
    auto b = std::make_unique<ADAPTER_BLOCK>();
    const UCHAR chA[] = {1, 36, 40, 52, 100, 149, 165};
    const UCHAR chB[] = {6, 44, 48};
    for (UCHAR c : chA) a->RegDomain.ChannelList.Entries[a->RegDomain.ChannelList.Count++].Channel = c;
    for (UCHAR c : chB) b->RegDomain.ChannelList.Entries[b->RegDomain.ChannelList.Count++].Channel = c;
    a->Mlme.ChannelMode = 2;   // 165 is skipped
    MlmeCreateABChannelList(a.get());
    MlmeCreateABChannelList(b.get());
    // Of the seven channels, 36, 40 and 149 stay. Channel 1 is not in the 5 GHz band, 52 and 100
    // are left out as well, and 165 falls to the channel mode set above.
    ASSERT_EQ(a->Sync.CleanChannelCount, 3);
    EXPECT_EQ(a->Sync.CleanChannel[0], 36);
    EXPECT_EQ(a->Sync.CleanChannel[2], 149);
    ASSERT_EQ(b->Sync.CleanChannelCount, 2);
    EXPECT_EQ(b->Sync.CleanChannel[0], 44);
    // Two BSSs on 36, one on 149, none on 40: 40 (lower group, 0) wins.
    a->Mlme.ScanTab.BssNr = 3;
    a->Mlme.ScanTab.BssEntry[0].Channel = 36;
    a->Mlme.ScanTab.BssEntry[1].Channel = 36;
    a->Mlme.ScanTab.BssEntry[2].Channel = 149;
    MlmeUpdateABCleanChannelList(a.get());
    EXPECT_EQ(a->Sync.ChosenCleanChannel, 40);
    // The counts sit at the same index as the channels, so entry 0 belongs to channel 36.
    EXPECT_EQ(a->Sync.CleanChannelBss[0], 2);
    // Moves two networks onto channel 40, one from 149 and one from 36, so the next count must
    // start afresh and not add to the old numbers.
    a->Mlme.ScanTab.BssEntry[2].Channel = 40;
    a->Mlme.ScanTab.BssEntry[1].Channel = 40;
    MlmeUpdateABCleanChannelList(a.get());   // 36:1 40:2 149:0 -> 149
    EXPECT_EQ(a->Sync.ChosenCleanChannel, 149);
    EXPECT_EQ(b->Sync.ChosenCleanChannel, 0);   // b untouched
}

// Membership of the regulatory channel list, and the clean list's trace
// after each build and count.
TEST(CleanChannelList, ChannelListMembershipAndTheCleanListTrace) {
    auto a = std::make_unique<ADAPTER_BLOCK>();
    for (UCHAR c : {1, 36, 149}) a->RegDomain.ChannelList.Entries[a->RegDomain.ChannelList.Count++].Channel = c;
    struct Case {
        UCHAR channel;
        bool listed;
    };
    // Covers both ends of the byte range, 0 and 255, and two real channel numbers that this list
    // does not contain.
    const Case cases[] = {{1, true}, {36, true}, {149, true}, {0, false}, {14, false}, {40, false}, {255, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(ChannelInChannelList(a.get(), c.channel) != FALSE, c.listed) << "channel " << (int)c.channel;
    }
    EXPECT_FALSE(ChannelInChannelList(nullptr, 36));
    // An entry past the count is not in the list.
    a->RegDomain.ChannelList.Entries[3].Channel = 44;
    EXPECT_FALSE(ChannelInChannelList(a.get(), 44));

    kqtest::TraceEverything();
    ossim::ClearTrace();
    MlmeCreateABChannelList(a.get());
    // Channel 1 is dropped from the three, which leaves 36 and 149. The scan table is still empty,
    // so the counts are zero.
    EXPECT_TRUE(ossim::TraceContains("clean A/B channel list: 2 channel(s)"));
    EXPECT_TRUE(ossim::TraceContains("clean channel 149: 0 BSS"));
    a->Mlme.ScanTab.BssNr = 1;
    a->Mlme.ScanTab.BssEntry[0].Channel = 36;
    // The build above traced a line that begins the same way; clearing it makes sure the next
    // checks read the output of the count.
    ossim::ClearTrace();
    MlmeUpdateABCleanChannelList(a.get());
    // Channel 36 has one network and 149 has none, so 149 is chosen.
    EXPECT_TRUE(ossim::TraceContains("clean A/B channel list: 2 channel(s), chosen 149"));
    EXPECT_TRUE(ossim::TraceContains("clean channel 36: 1 BSS"));
}

}  // namespace
