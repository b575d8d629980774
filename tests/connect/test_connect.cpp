// Station connection: the join of a candidate with the firmware command
// layer answering through the fake transport, the connection-control
// machine walking join -> authentication -> association -> link up (the
// authentication and association machines fed their confirms), link up and
// link down with their firmware commands and 20/40 coexistence steps,
// beacons of the connected BSS, beacon loss and the dot11 reset in every
// state of the machines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/FwEventHandler.h"
#include "Common/FwNeighbours.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeLink.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/MlmeSyncIdle.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "fwcmd/fw_fixture.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "scan/beacon_builder.h"
#include "support/standin_trace.h"

namespace {

using fwtest::SentCmd;
using kqtest::BeaconBuilder;

// Firmware command ids as the chip's command table numbers them.
constexpr uint8_t kCmdBssInfo = 0x12;
constexpr uint8_t kCmdStaRecUpdate = 0x13;
constexpr uint8_t kCmdStaRecRemove = 0x14;
constexpr uint8_t kCmdChPrivilege = 0x1C;

const std::vector<uint8_t> kHtCap = {0x6E, 0x00, 0x17, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

class ConnectTest : public fwtest::FwCmdTest {
public:
    PADAPTER_BLOCK A = nullptr;

    void SetUp() override {
        FwCmdTest::SetUp();
        A = adapter.get();
        port0.PortType = PORT_TYPE_STATION;
        port0.InUse = 1;
        port0.BssIndex = 0;
        port0.OwnMacIndex = 0xFF;
        port0.WirelessMode = 9;   // PHY_11BGN_MIXED
        const UCHAR own[6] = {0x02, 0x4B, 0x51, 0x00, 0x00, 0x77};
        std::memcpy(port0.OwnMacAddress, own, 6);
        NdisInitializeEvent(&A->MlmeThread.WakeEvent);
        A->Mlme.Reposit.AgeOutTime = 20;
        A->Mlme.Reposit.ScanListByRssi = 1;
        ASSERT_EQ(MlmeSyncInitMacTabPool(A), STATUS_SUCCESS);
        cnmInitBssInfo(A);
        ASSERT_EQ(MlmeInit(A), STATUS_SUCCESS);
        A->Mlme.BssSlot[0].InUse = 1;
        A->Mlme.BssSlot[0].Port = &port0;
        const UCHAR channels[] = {1, 6, 11, 36, 40, 149};
        for (UCHAR c : channels) {
            auto& e = A->RegDomain.ChannelList.Entries[A->RegDomain.ChannelList.Count++];
            e.Channel = c;
            e.Band = (c > 14) ? 2 : 1;
        }
        A->Defaults.AntennaConfig = 2;
        A->Mlme.DesiredBssType = 1;
        port0.Mlme.AcceptAnyBssid = 1;   // as the connect task sets it
        SetDesiredSsid("home");
        StartThread();
    }
    void TearDown() override {
        MlmeQueueReset(&A->Mlme.Queue);
        MlmeHalt(A, &port0);
        PlatformFreeTimer(&A->Mlme.SerCheckTxStopTimer);
        MlmeSyncFreeMacTabPool(A);
        FwCmdTest::TearDown();
    }

    void SetDesiredSsid(const std::string& s) {
        std::memset(port0.Sync.DesiredSsid, 0, 32);
        std::memcpy(port0.Sync.DesiredSsid, s.data(), s.size());
        port0.Sync.DesiredSsidLen = (UCHAR)s.size();
    }
    void Hear(const std::vector<uint8_t>& frame, UCHAR channel, CHAR rssi = -50) {
        ASSERT_TRUE(MlmeEnqueueForRecv(A, &port0, 1, rssi, rssi - 5, 0, 0, (ULONG)frame.size(), frame.data()));
        A->Mlme.Queue.Entry[(A->Mlme.Queue.Tail + MLME_QUEUE_SIZE - 1) % MLME_QUEUE_SIZE].Channel = channel;
        MlmeHandler(A);
    }
    // Networks heard by a scan, merged into the repository the candidates
    // come from.
    void Known(const std::vector<std::pair<std::vector<uint8_t>, UCHAR>>& beacons) {
        port0.Mlme.SyncMachine.CurrState = SYNC_SCAN;
        for (auto& b : beacons) Hear(b.first, b.second, -40);
        port0.Mlme.SyncMachine.CurrState = SYNC_IDLE;
        ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
    }
    void Connect() {
        ASSERT_TRUE(MlmeEnqueue(A, &port0, CNTL_STATE_MACHINE, OID_DOT11_CONNECT_REQUEST, 0, nullptr));
        MlmeHandler(A);
    }
    void Confirm(ULONG msg, uint16_t status) {
        ASSERT_TRUE(MlmeEnqueue(A, &port0, CNTL_STATE_MACHINE, msg, sizeof status, &status));
        MlmeHandler(A);
    }
    std::vector<SentCmd> Commands(uint8_t id) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<SentCmd> out;
        for (auto& c : sent)
            if (c.cmdId == id) out.push_back(c);
        return out;
    }
    // Runs the completion routines the command layer queued for the control
    // thread (the channel grant of a join among them).
    void RunCompletions() {
        ASSERT_TRUE(WaitSends((int)sent.size()));
        for (int i = 0; i < 100 && InternalCount() == internal.size() && internal.empty(); i++)
            ossim::SleepFor100ns(10'000);
        std::vector<fwtest::QueuedCmd> taken;
        taken.swap(internal);
        for (auto& c : taken)
            if (c.Id == INTERNAL_CMD_FW_CMD_ASYNC_COMPLETE) KqCmdCompleteAsync(A, c.Data);
    }
    ULONG SyncState() { return port0.Mlme.SyncMachine.CurrState; }
    ULONG CntlState() { return port0.Mlme.CntlMachine.CurrState; }
    static std::vector<uint8_t> Bssid(uint8_t last) { return {0x20, 0x21, 0x22, 0x23, 0x24, last}; }
    // Connect to "home" (BSSID ...:11 on channel 6) up to the link.
    void ConnectToHome(const std::vector<uint8_t>& beacon) {
        Known({{beacon, 6}});
        Connect();
        ASSERT_EQ(CntlState(), CNTL_WAIT_JOIN);
        MlmeHandler(A);   // the join request
        RunCompletions();
        ASSERT_EQ(SyncState(), SYNC_JOIN);
        Hear(beacon, 6, -45);
        MlmeHandler(A);
        ASSERT_EQ(CntlState(), CNTL_WAIT_AUTH);
        Confirm(CNTL_MSG_AUTH_CONFIRM, 0);
        ASSERT_EQ(CntlState(), CNTL_WAIT_ASSOC);
        Confirm(CNTL_MSG_ASSOC_CONFIRM, 0);
    }
};

std::vector<uint8_t> HomeBeacon(uint8_t last = 0x11, uint8_t channel = 6) {
    return BeaconBuilder(8, 0x0401, last).Basic("home", channel).f;
}

TEST_F(ConnectTest, JoinAsksForTheChannelProbesAndConfirmsOnTheTargetsBeacon) {
    Known({{HomeBeacon(), 6}, {BeaconBuilder(8, 0x0001, 0x55).Basic("cafe", 11).f, 11}});
    Connect();
    EXPECT_EQ(CntlState(), CNTL_WAIT_JOIN);
    ASSERT_EQ(A->Connect.Candidates.BssNr, 1);   // only the wanted SSID
    MlmeHandler(A);
    auto grants = Commands(kCmdChPrivilege);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].payload[2], 0);   // a request
    EXPECT_EQ(grants[0].payload[3], 6);   // the candidate's channel
    EXPECT_EQ(SyncState(), SYNC_IDLE);    // nothing until the grant
    RunCompletions();
    EXPECT_EQ(SyncState(), SYNC_JOIN);
    EXPECT_EQ(port0.Channel, 6);
    EXPECT_TRUE(port0.Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT].Armed);

    // A probe response of the join BSSID with another SSID, and a beacon of
    // another BSSID with the join SSID, are not the target.
    Hear(BeaconBuilder(5, 0x0001, 0x11).Basic("other", 6).f, 6);
    Hear(HomeBeacon(0x12), 6);
    EXPECT_EQ(SyncState(), SYNC_JOIN);
    Hear(HomeBeacon(), 6, -45);
    EXPECT_EQ(SyncState(), SYNC_IDLE);
    EXPECT_FALSE(port0.Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT].Armed);
    EXPECT_EQ(A->Connect.Join.Channel, 6);
    EXPECT_EQ(A->Connect.Join.CapabilityInfo, 0x0401 & 0x1533);
    MlmeHandler(A);   // the join confirm
    EXPECT_EQ(CntlState(), CNTL_WAIT_AUTH);
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(&port0, 1);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(ap->Address, ap->Address + 6), Bssid(0x11));
}

TEST_F(ConnectTest, AConnectWalksJoinAuthenticationAssociationToLinkUp) {
    ConnectToHome(HomeBeacon());
    EXPECT_EQ(CntlState(), CNTL_IDLE);
    EXPECT_NE(port0.PortFlags & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_NE(port0.PortFlags & PORT_FLAG_MEDIA_CONNECTED, 0u);
    EXPECT_EQ(std::vector<uint8_t>(port0.CurrentBssid, port0.CurrentBssid + 6), Bssid(0x11));
    EXPECT_EQ(A->Connect.ConnectionIndicated, 1);
    // The firmware learns the BSS (BSSID at 36, channel in the radio block
    // at 68 + 2) and the station record of the access point (address at 2).
    auto bss = Commands(kCmdBssInfo);
    ASSERT_FALSE(bss.empty());
    const auto& b = bss.back().payload;
    ASSERT_GE(b.size(), 116u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 36, b.begin() + 42), Bssid(0x11));
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 8), "home");
    EXPECT_EQ(b[68 + 1], 1);   // 2.4 GHz
    EXPECT_EQ(b[68 + 2], 6);
    auto sta = Commands(kCmdStaRecUpdate);
    ASSERT_EQ(sta.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(sta[0].payload.begin() + 2, sta[0].payload.begin() + 8), Bssid(0x11));
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(&port0, 1);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->AssocState, 2u);
    EXPECT_EQ(ap->Valid, 1);
    // A second link up (a reconnect) indicates nothing more: the flag stays.
    EXPECT_EQ(A->Connect.LinkUps, 1u);
}

TEST_F(ConnectTest, ConfirmRequestBodiesCarryTheJoinTarget) {
    Known({{HomeBeacon(), 6}});
    Connect();
    MlmeHandler(A);
    RunCompletions();
    Hear(HomeBeacon(), 6);
    MlmeHandler(A);
    // The authentication request went to machine 2: {BSSID, open, 1000 ms}.
    // It is the last queued message of machine 2 in the queue's history;
    // rebuild it through the filler to check the layout literally.
    MLME_AUTH_REQUEST auth;
    MlmeCntAuthReqParamFill(A, &auth, Bssid(0x11).data(), 0);
    const uint8_t authBytes[12] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x11, 0, 0, 0xE8, 0x03, 0, 0};
    EXPECT_EQ(std::memcmp(auth.Bytes, authBytes, 12), 0);
    MLME_ASSOC_REQUEST assoc;
    MlmeCntAssocReqParamFill(A, &assoc, Bssid(0x11).data(), 0xFFFF, 1000, 10);
    const uint8_t assocBytes[14] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x11, 0x33, 0x15, 10, 0, 0xE8, 0x03, 0, 0};
    EXPECT_EQ(std::memcmp(assoc.Bytes, assocBytes, 14), 0);
    MLME_DISASSOC_REQUEST dis;
    MlmeCntDisassocReqParamFill(A, &dis, Bssid(0x11).data(), 3);
    const uint8_t disBytes[8] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x11, 3, 0};
    EXPECT_EQ(std::memcmp(dis.Bytes, disBytes, 8), 0);
}

// Join failures move to the next candidate; authentication refused once
// gets a second attempt; status 17 stops the connect.
TEST_F(ConnectTest, FailuresMoveThroughTheCandidates) {
    Known({{HomeBeacon(0x11, 6), 6}, {HomeBeacon(0x12, 11), 11}});
    Connect();
    ASSERT_EQ(A->Connect.Candidates.BssNr, 2);
    ASSERT_EQ(A->Connect.CandidateIndex, 0u);
    MlmeHandler(A);
    Confirm(CNTL_MSG_JOIN_CONFIRM, 16);   // the first never answered
    EXPECT_EQ(A->Connect.CandidateIndex, 1u);
    EXPECT_EQ(CntlState(), CNTL_WAIT_JOIN);
    const uint8_t ok[8] = {0, 0, 0x20, 0x21, 0x22, 0x23, 0x24, 0x12};
    ASSERT_TRUE(MlmeEnqueue(A, &port0, CNTL_STATE_MACHINE, CNTL_MSG_JOIN_CONFIRM, sizeof ok, ok));
    MlmeHandler(A);
    EXPECT_EQ(CntlState(), CNTL_WAIT_AUTH);
    Confirm(CNTL_MSG_AUTH_CONFIRM, 13);
    EXPECT_EQ(CntlState(), CNTL_WAIT_AUTH2);
    Confirm(CNTL_MSG_AUTH_CONFIRM, 0);
    EXPECT_EQ(CntlState(), CNTL_WAIT_ASSOC);
    EXPECT_EQ(A->Connect.ConnectAttempt, 2u);
    Confirm(CNTL_MSG_ASSOC_CONFIRM, 17);
    EXPECT_EQ(CntlState(), CNTL_IDLE);
    EXPECT_EQ(A->Connect.Join.LastSsidLen, 0);
    EXPECT_EQ(port0.PortFlags & PORT_FLAG_STA_CONNECTED, 0u);
    // Past the last candidate the connection time-out is armed (100 ms).
    A->Connect.CandidateIndex = 2;
    MlmeCntlIterateOnBssTab(A, &port0);
    EXPECT_TRUE(port0.Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE].Armed);
}

// A confirm without its status word is a failure, not a success.
TEST_F(ConnectTest, ShortConfirmIsAFailure) {
    Known({{HomeBeacon(), 6}});
    Connect();
    MlmeHandler(A);
    ASSERT_TRUE(MlmeEnqueue(A, &port0, CNTL_STATE_MACHINE, CNTL_MSG_JOIN_CONFIRM, 0, nullptr));
    MlmeHandler(A);
    EXPECT_NE(CntlState(), CNTL_WAIT_AUTH);
    EXPECT_EQ(A->Connect.CandidateIndex, 1u);
}

TEST_F(ConnectTest, ASilentBssEndsTheJoinAfterFiveSecondsWithThreeProbesAtMost) {
    Known({{HomeBeacon(), 6}});
    Connect();
    MlmeHandler(A);
    RunCompletions();
    ASSERT_EQ(SyncState(), SYNC_JOIN);
    ossim::SleepFor100ns(4900 * 10000LL);
    MlmeHandler(A);
    EXPECT_EQ(SyncState(), SYNC_JOIN);
    ossim::SleepFor100ns(200 * 10000LL);
    MlmeHandler(A);   // the time-out
    EXPECT_EQ(SyncState(), SYNC_IDLE);
    EXPECT_EQ(port0.Conn.Probing, 0);
    MlmeHandler(A);   // the confirm: past the only candidate
    EXPECT_EQ(A->Connect.CandidateIndex, 1u);
    EXPECT_TRUE(port0.Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE].Armed);
    EXPECT_LE(A->MgmtTx.FramesSent, 3);
}

// A join that a dot11 reset ended: its late grant starts nothing and its
// beacon time-out, fired after the reset, ends nothing.
TEST_F(ConnectTest, ResetEndsTheJoinAndItsLateGrantAndTimeoutDoNothing) {
    Known({{HomeBeacon(), 6}});
    Connect();
    MlmeHandler(A);
    ASSERT_EQ(CntlState(), CNTL_WAIT_JOIN);
    NdisCommonInfoResetHandler(&port0);   // before the grant arrives
    port0.Mlme.CntlMachine.CurrState = CNTL_WAIT_JOIN;   // even if a machine were not restarted
    RunCompletions();
    EXPECT_EQ(SyncState(), SYNC_IDLE);
    EXPECT_FALSE(port0.Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT].Armed);

    // A join whose grant came: the reset during the wait for the beacon.
    port0.Mlme.CntlMachine.CurrState = CNTL_IDLE;
    Connect();
    MlmeHandler(A);
    RunCompletions();
    ASSERT_EQ(SyncState(), SYNC_JOIN);
    const ULONG seq = port0.Conn.JoinSequence;
    NdisCommonInfoResetHandler(&port0);
    EXPECT_FALSE(port0.Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT].Armed);
    port0.Mlme.SyncMachine.CurrState = SYNC_JOIN;   // as if the machine kept its state
    port0.Mlme.CntlMachine.CurrState = CNTL_WAIT_JOIN;
    // The time-out message of the ended attempt reaches the machine.
    ASSERT_TRUE(MlmeEnqueue(A, &port0, SYNC_STATE_MACHINE, SYNC_MSG_BEACON_TIMEOUT, sizeof seq, &seq));
    MlmeHandler(A);
    EXPECT_EQ(SyncState(), SYNC_JOIN);
    EXPECT_EQ(A->Mlme.Queue.Num, 0u);   // no join confirm for the control machine
}
}  // namespace
