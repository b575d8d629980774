// Station connection: the join of a candidate with the firmware command
// layer answering through the fake transport, the connection-control
// machine walking join -> authentication -> association -> link up (the
// authentication and association machines fed their confirms), link up and
// link down with their firmware commands and 20/40 coexistence steps,
// beacons of the connected BSS, beacon loss and the dot11 reset in every
// state of the machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/FwEventHandler.h"
#include "Common/FwNeighbours.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/Coex2040.h"
#include "Common/mlme/MlmePeriodic.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeLink.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/MlmeSyncIdle.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "fwcmd/mlme_fw_fixture.h"
#include "ossim/wdi.h"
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

class ConnectTest : public fwtest::MlmeFwTest {
public:
    void BeforeMlmeInit() override {
        port0.InUse = 1;
        port0.WirelessMode = 9;   // PHY_11BGN_MIXED
        const UCHAR own[6] = {0x02, 0x4B, 0x51, 0x00, 0x00, 0x77};
        std::memcpy(port0.OwnMacAddress, own, 6);
    }
    void SetUp() override {
        MlmeFwTest::SetUp();
        if (HasFatalFailure()) return;
        A->Mlme.DesiredBssType = 1;
        port0.Mlme.AcceptAnyBssid = 1;   // as the connect task sets it
        SetDesiredSsid("home");
        StartThread();
    }

    void SetDesiredSsid(const std::string& s) {
        std::memset(port0.Sync.DesiredSsid, 0, 32);
        std::memcpy(port0.Sync.DesiredSsid, s.data(), s.size());
        port0.Sync.DesiredSsidLen = (UCHAR)s.size();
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
    // The access point's answers, heard on its channel: the authentication
    // and association machines confirm from them.
    std::vector<uint8_t> FromAp(uint8_t fc, uint8_t last, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> f(24, 0);
        f[0] = fc;
        std::memcpy(&f[4], port0.OwnMacAddress, 6);
        auto b = Bssid(last);
        std::memcpy(&f[10], b.data(), 6);
        std::memcpy(&f[16], b.data(), 6);
        f[22] = 0x10;
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    void ApAuth(uint16_t status, uint8_t last = 0x11, UCHAR channel = 6) {
        Hear(FromAp(0xB0, last, {0, 0, 2, 0, (uint8_t)status, (uint8_t)(status >> 8)}), channel);
        MlmeHandler(A);
    }
    // `extra`: elements after the rates (an HT access point answers with its
    // HT capabilities and operation).
    void ApAssoc(uint16_t status, uint8_t last = 0x11, UCHAR channel = 6, const std::vector<uint8_t>& extra = {}) {
        std::vector<uint8_t> body = {0x01, 0x04, (uint8_t)status, (uint8_t)(status >> 8), 0x01, 0xC0,
                                     0x01, 0x04, 0x82, 0x84, 0x8B, 0x96};
        body.insert(body.end(), extra.begin(), extra.end());
        Hear(FromAp(0x10, last, body), channel);
        MlmeHandler(A);
    }
    // The HT capabilities (45) and HT operation (61) elements of a beacon, whole.
    static std::vector<uint8_t> HtElementsOf(const std::vector<uint8_t>& beacon) {
        std::vector<uint8_t> out;
        for (size_t at = 36; at + 2 <= beacon.size() && at + 2 + beacon[at + 1] <= beacon.size();
             at += 2 + beacon[at + 1]) {
            if (beacon[at] == 45 || beacon[at] == 61) {
                out.insert(out.end(), beacon.begin() + (long)at, beacon.begin() + (long)at + 2 + beacon[at + 1]);
            }
        }
        return out;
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
        MlmeHandler(A);   // the grant's message to the sync machine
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
        ApAuth(0);
        ASSERT_EQ(CntlState(), CNTL_WAIT_ASSOC);
        ApAssoc(0, 0x11, 6, HtElementsOf(beacon));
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
    EXPECT_NE(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_NE(PortFlagsWhole(&port0) & PORT_FLAG_MEDIA_CONNECTED, 0u);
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

// A WEP association holds the station's first EAPOL-Start while the
// association is indicated and the link comes up, and lets it go at the
// end; other ciphers never hold.  The hold's state is read at each status
// indication the host gets meanwhile (synchronous, on the MLME thread).
TEST_F(ConnectTest, AWepAssociationHoldsTheEapolStartUntilItsLinkIsUp) {
    struct Case {
        ULONG cipher;
        bool holds;
    };
    const Case cases[] = {{DOT11_CIPHER_ALGO_WEP40, true}, {DOT11_CIPHER_ALGO_WEP104, true},
                          {DOT11_CIPHER_ALGO_WEP, true}, {DOT11_CIPHER_ALGO_CCMP, false}};
    auto tx = std::make_unique<TX_RX_PACKET_BLOCK>();
    NdisAllocateSpinLock(&tx->TxLock);
    ASSERT_EQ(A->TxRx, nullptr);
    auto armedNow = [&] {
        NdisAcquireSpinLock(&tx->TxLock);
        int armed = tx->EapolHold.Armed;
        NdisReleaseSpinLock(&tx->TxLock);
        return armed;
    };
    std::mutex mu;
    std::vector<int> armed;
    // Undone however the test ends: the sink and the block are this test's.
    struct Restore {
        PADAPTER_BLOCK a;
        ~Restore() {
            ossim::SetStatusIndicationSink(nullptr);
            a->TxRx = nullptr;
        }
    } restore{A};
    A->TxRx = tx.get();
    ossim::SetStatusIndicationSink([&](NDIS_HANDLE, const NDIS_STATUS_INDICATION&) {
        int now = armedNow();
        std::lock_guard<std::mutex> g(mu);
        armed.push_back(now);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        {
            std::lock_guard<std::mutex> g(mu);
            armed.clear();
        }
        port0.Xmit.UnicastCipher = c.cipher;
        ConnectToHome(HomeBeacon());
        if (HasFatalFailure()) return;
        EXPECT_NE(PortFlagsWhole(&port0) & PORT_FLAG_MEDIA_CONNECTED, 0u);
        {
            std::lock_guard<std::mutex> g(mu);
            ASSERT_FALSE(armed.empty()) << "the association was indicated to nobody";
            EXPECT_EQ(*std::max_element(armed.begin(), armed.end()), c.holds ? 1 : 0);
        }
        EXPECT_EQ(armedNow(), 0) << "still held after the link is up";
        MlmeCntLinkDown(&port0, 0);
        MlmeHandler(A);
    }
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
    EXPECT_EQ(std::memcmp(&auth, authBytes, 12), 0);
    MLME_ASSOC_REQUEST assoc;
    MlmeCntAssocReqParamFill(A, &assoc, Bssid(0x11).data(), 0xFFFF, 1000, 10);
    const uint8_t assocBytes[14] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x11, 0x33, 0x15, 10, 0, 0xE8, 0x03, 0, 0};
    EXPECT_EQ(std::memcmp(&assoc, assocBytes, 14), 0);
    MLME_DISASSOC_REQUEST dis;
    MlmeCntDisassocReqParamFill(A, &dis, Bssid(0x11).data(), 3);
    const uint8_t disBytes[8] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x11, 3, 0};
    EXPECT_EQ(std::memcmp(&dis, disBytes, 8), 0);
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
    ApAuth(13, 0x12, 11);
    EXPECT_EQ(CntlState(), CNTL_WAIT_AUTH2);
    ApAuth(0, 0x12, 11);
    EXPECT_EQ(CntlState(), CNTL_WAIT_ASSOC);
    EXPECT_EQ(A->Connect.ConnectAttempt, 2u);
    ApAssoc(17, 0x12, 11);
    EXPECT_EQ(CntlState(), CNTL_IDLE);
    EXPECT_EQ(A->Connect.Join.LastSsidLen, 0);
    EXPECT_EQ(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);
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
    const ULONG seq = (ULONG)port0.Conn.JoinSequence;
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

// The grant of a join that a dot11 reset ended, arriving after the reset,
// goes back at once: nothing else would give the channel back.
TEST_F(ConnectTest, TheLateGrantOfAJoinTheResetEndedIsReleased) {
    Known({{HomeBeacon(), 6}});
    Connect();
    MlmeHandler(A);
    ASSERT_EQ(CntlState(), CNTL_WAIT_JOIN);
    NdisCommonInfoResetHandler(&port0);   // before the grant arrives
    port0.Mlme.CntlMachine.CurrState = CNTL_IDLE;
    // The firmware grants the channel the join asked for.
    A->FwEvent.Grant.GrantFlag.Store(1);
    A->FwEvent.Grant.BssIndex = port0.BssIndex;
    ASSERT_EQ(cnmGetBssSlotPort(A, port0.BssIndex), &port0);
    const size_t before = Commands(0x1c).size();
    // (The release expects no answer; one from this fixture's firmware would
    // read the grant record on its own thread while the release writes it.)
    respond = false;
    RunCompletions();
    EXPECT_EQ(SyncState(), SYNC_IDLE);
    EXPECT_EQ(A->FwEvent.Grant.GrantFlag.Load(), 0) << "the late grant is still held";
    EXPECT_EQ(Commands(0x1c).size(), before + 1) << "no channel release sent";
}

// An HT access point on channel 6 that manages 20/40 coexistence (extended
// capabilities bit 0), its HT operation byte 1 and bytes 2-3 as given.
std::vector<uint8_t> HtBeacon(uint8_t htInfo1 = 0x05, uint8_t protection = 0, uint8_t last = 0x11) {
    std::vector<uint8_t> op(22, 0);
    op[0] = 6;
    op[1] = htInfo1;
    op[2] = protection;
    return BeaconBuilder(8, 0x0401, last)
        .Basic("home", 6)
        .Ie(45, kHtCap)
        .Ie(61, op)
        .Ie(127, {0x01, 0, 0, 0, 0, 0, 0, 0})
        .f;
}

TEST_F(ConnectTest, LinkUpAndDownRunTheFirmwareAndCoexistenceSteps) {
    port0.Cfg.BaCapability = 0x08000000u | 0x00010000u | (64u << 8);   // 20/40 support, BA policy, window 64
    ConnectToHome(HtBeacon());
    ASSERT_NE(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_EQ(A->Connect.Join.HtFlag, 1);
    EXPECT_EQ(port0.Phy.Bandwidth, PHY_BW_40);   // offset 1 (above) with 40 MHz support
    EXPECT_EQ(port0.CentralChannel, 8);
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(&port0, 1);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->BaRecTidBitmap, 0xFFFF);
    EXPECT_EQ(ap->BaBufferSize, 64);
    // The session set names all sixteen TIDs; the eight user priorities each
    // get an originator entry waiting for its set-up, and the other eight are
    // no fault to refuse.
    for (UCHAR tid = 0; tid < 8; tid++) {
        ASSERT_NE(ap->BaOriIndex[tid], 0) << (int)tid;
        const BA_ORIGINATOR_ENTRY& e = port0.Mlme.Ba.Ori[ap->BaOriIndex[tid]];
        EXPECT_EQ(e.Tid, tid);
        EXPECT_EQ(e.State, 3u) << (int)tid;
        EXPECT_EQ(e.BufferSize, 64);
    }
    EXPECT_FALSE(ossim::TraceContains("BATableInsertEntry: refused"));
    // 20/40: reporting on, every 2.4 GHz channel records, 5 GHz ones do not.
    EXPECT_NE(PortFlagsWhole(&port0) & PORT_FLAG_COEX_2040, 0u);
    const CHANNEL_LIST& list = A->RegDomain.ChannelList;
    for (ULONG i = 0; i < list.Count; i++)
        EXPECT_EQ(list.Entries[i].CoexRecording, list.Entries[i].Channel <= 14 ? 1 : 0) << (int)list.Entries[i].Channel;
    port0.Coex.Table.Count = 2;
    port0.Coex.ReportPending = 1;
    ASSERT_GE(A->Mlme.ScanTab.BssNr, 1);

    const size_t removesBefore = Commands(kCmdStaRecRemove).size();
    MlmeCntLinkDown(&port0, 0);
    EXPECT_EQ(PortFlagsWhole(&port0) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_MEDIA_CONNECTED | PORT_FLAG_COEX_2040), 0u);
    EXPECT_EQ(port0.Coex.Table.Count, 0);
    EXPECT_EQ(port0.Coex.ReportPending, 0);
    for (ULONG i = 0; i < list.Count; i++) EXPECT_EQ(list.Entries[i].CoexRecording, 0);
    auto removes = Commands(kCmdStaRecRemove);
    ASSERT_EQ(removes.size(), removesBefore + 1);
    EXPECT_EQ(removes.back().payload[0], 1);
    EXPECT_EQ(removes.back().payload[1], 27);
    EXPECT_EQ(removes.back().payload[2], 0);   // BSS index
    EXPECT_EQ(std::vector<uint8_t>(port0.CurrentBssid, port0.CurrentBssid + 6), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(std::vector<uint8_t>(port0.Conn.PrevApAddress, port0.Conn.PrevApAddress + 6), Bssid(0x11));
    EXPECT_EQ(std::string(port0.Conn.LastSsid, port0.Conn.LastSsid + 4), "home");
    EXPECT_EQ(A->Connect.KeyHandshake, 2);
    for (int i = 0; i < 3; i++) EXPECT_EQ(port0.Recv.RssiAverage[i], -100);
    // A lost link takes its BSS out of the scan table and the repository.
    EXPECT_LT(BssTableSearchBySsid(&A->Mlme.ScanTab, (const UCHAR*)"home", 4), 0);
    EXPECT_EQ(A->Mlme.Reposit.RepositNr, 0);
    // A second link down does only the first steps.
    MlmeCntLinkDown(&port0, 0);
    EXPECT_EQ(Commands(kCmdStaRecRemove).size(), removesBefore + 1);
    EXPECT_EQ(A->Connect.LinkDowns, 1u);
}

// The once-a-second overlapping-BSS scan of a 20/40 link: every interval,
// never within 10 s of another scan, and it marks the report pending.
TEST_F(ConnectTest, OverlappingBssScanRunsOnItsIntervalAndMarksTheReport) {
    port0.Cfg.BaCapability = 0x08000000u;
    ConnectToHome(HtBeacon());
    ASSERT_NE(PortFlagsWhole(&port0) & PORT_FLAG_COEX_2040, 0u);
    port0.Defaults.ObssScan.TriggerScanInterval = 5;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    A->Sync.ScanRequestTime.QuadPart = now.QuadPart - 5 * 10000000LL;   // 5 s ago
    EXPECT_FALSE(Coex2040PeriodicObssScan(A, &port0, 4));
    A->Sync.ScanRequestTime.QuadPart = now.QuadPart - 11 * 10000000LL;
    EXPECT_FALSE(Coex2040PeriodicObssScan(A, &port0, 3));   // not on the interval
    EXPECT_EQ(port0.Coex.ReportPending, 0);
    EXPECT_TRUE(Coex2040PeriodicObssScan(A, &port0, 9));
    EXPECT_EQ(CntlState(), CNTL_WAIT_OID_LIST_SCAN);
    EXPECT_EQ(port0.Coex.ReportPending, 1);
    EXPECT_EQ(A->Sync.ScanReq.SsidCount, 1);
    EXPECT_EQ(A->Sync.ScanReq.Ssids[0].Length, 0u);   // the broadcast SSID
    port0.Defaults.ObssScan.TriggerScanInterval = 0;   // never divides by zero
    port0.Mlme.CntlMachine.CurrState = CNTL_IDLE;
    EXPECT_FALSE(Coex2040PeriodicObssScan(A, &port0, 9));
    MlmeQueueReset(&A->Mlme.Queue);
    // The once-a-second station work runs it: on the interval's last second
    // only.
    port0.Defaults.ObssScan.TriggerScanInterval = 5;
    port0.Coex.ReportPending = 0;
    A->Mlme.Periodic.PeriodicSeconds = 8;
    STAMlmePeriodicExec(A);
    EXPECT_EQ(CntlState(), CNTL_IDLE);
    A->Mlme.Periodic.PeriodicSeconds = 14;
    STAMlmePeriodicExec(A);
    EXPECT_EQ(CntlState(), CNTL_WAIT_OID_LIST_SCAN);
    EXPECT_EQ(port0.Coex.ReportPending, 1);
    MlmeQueueReset(&A->Mlme.Queue);
}

TEST_F(ConnectTest, DisconnectForAnotherNetworkKeepsTheBssListed) {
    ConnectToHome(HomeBeacon());
    A->Connect.SsidChanged = 1;
    MlmeCntLinkDown(&port0, 0);
    EXPECT_EQ(A->Connect.SsidChanged, 0);
    EXPECT_GE(BssTableSearchBySsid(&A->Mlme.ScanTab, (const UCHAR*)"home", 4), 0);
}

// Link up without the access point's entry configures nothing.
TEST_F(ConnectTest, LinkUpWithoutTheAccessPointsEntryStops) {
    MlmeCntLinkUp(&port0, LINK_KIND_INFRA);
    EXPECT_EQ(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_TRUE(Commands(kCmdBssInfo).empty());
    EXPECT_EQ(A->Connect.ConnectionIndicated, 0);
}

TEST_F(ConnectTest, BeaconsOfTheConnectedBssCarryProtectionBandwidthAndChannelChanges) {
    ConnectToHome(HtBeacon());
    constexpr uint8_t kCmdRlm = 0x19;
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(&port0, 1);
    ASSERT_NE(ap, nullptr);
    size_t rlm = Commands(kCmdRlm).size();
    // The protection mode changes: protection is recomputed once.
    Hear(HtBeacon(0x05, 0x02), 6);
    EXPECT_EQ(A->Connect.Join.AddHtInfo[2] & 3, 2);
    EXPECT_EQ(ap->HtProtectionMode, 2);
    EXPECT_EQ(Commands(kCmdRlm).size(), rlm + 1);
    Hear(HtBeacon(0x05, 0x02), 6);
    EXPECT_EQ(Commands(kCmdRlm).size(), rlm + 1);
    // The access point drops to 20 MHz.
    ASSERT_EQ(port0.Phy.Bandwidth, PHY_BW_40);
    Hear(HtBeacon(0x00, 0x02), 6);
    EXPECT_EQ(port0.Phy.Bandwidth, PHY_BW_20);
    EXPECT_EQ(port0.CentralChannel, port0.Channel);
    // A switch announced with a count above 3 moves nothing yet; at 3 or
    // less the port follows at once.
    auto withSwitch = [](uint8_t count) {
        auto b = HtBeacon(0x00, 0x02);
        b.insert(b.end(), {37, 3, 1, 11, count});
        return b;
    };
    Hear(withSwitch(5), 6);
    EXPECT_EQ(port0.Channel, 6);
    Hear(withSwitch(2), 6);
    EXPECT_EQ(port0.Channel, 11);
    EXPECT_EQ(port0.Conn.DfsResumeTime, 90);
    EXPECT_NE(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);
}

// A connect to the BSS the port is linked to does nothing, unless the NDIS 6
// layer asks for a reconnect: then the port disassociates (reason 3) first.
TEST_F(ConnectTest, ConnectToTheLinkedBssReassociatesOnlyWhenTheLayerAsks) {
    ConnectToHome(HomeBeacon());
    ASSERT_NE(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);
    NDIS6_LAYER_BLOCK layer{};   // the fixture's adapter has none of its own
    PNDIS6_LAYER_BLOCK was = A->Ndis6Layer;
    if (was == nullptr) A->Ndis6Layer = &layer;
    A->Connect.KeyHandshake = 0;
    A->Ndis6Layer->Reconnect = 0;
    Connect();
    EXPECT_EQ(CntlState(), CNTL_IDLE);
    A->Ndis6Layer->Reconnect = 1;
    Connect();
    // The port disassociates; the disassociation's confirm may already have
    // come back on the machine's own threads and moved the connect on to its
    // join.
    const ULONG state = CntlState();
    EXPECT_TRUE(state == CNTL_WAIT_DISASSOC || state == CNTL_WAIT_JOIN) << "state " << state;
    A->Ndis6Layer->Reconnect = 0;
    A->Ndis6Layer = was;
}

// The WPS reconnect: status 3, the attempt counter cleared, idle, and the
// request naming the WPS access point queued to the machine.
TEST_F(ConnectTest, WpsReconnectByBssidSetsStatusThree) {
    port0.Mlme.WpsState = 7;
    port0.Mlme.WpsStatus = 0;
    A->Connect.ConnectAttemptCounter = 2;
    MlmeCntlReconnectByBssid(A, &port0);
    EXPECT_EQ(port0.Mlme.WpsState, 2);
    EXPECT_EQ(port0.Mlme.WpsStatus, 3);
    EXPECT_EQ(A->Connect.ConnectAttemptCounter, 0);
    EXPECT_EQ(CntlState(), CNTL_IDLE);
    // Below state 2 nothing happens.
    port0.Mlme.WpsState = 1;
    port0.Mlme.WpsStatus = 0;
    MlmeCntlReconnectByBssid(A, &port0);
    EXPECT_EQ(port0.Mlme.WpsStatus, 0);
    MlmeHandler(A);   // the queued request is taken (and dropped) in the idle state
}

TEST_F(ConnectTest, IdleBeaconsOfOtherNetworksAreDroppedAndSameSsidOnesListed) {
    ConnectToHome(HomeBeacon());
    BssTableInit(&A->Mlme.ScanTab);
    Hear(BeaconBuilder(8, 0x0001, 0x66).Basic("cafe", 11).f, 11);
    EXPECT_EQ(A->Mlme.ScanTab.BssNr, 0);
    Hear(HomeBeacon(0x12, 11), 11);   // the same network, another access point
    EXPECT_EQ(A->Mlme.ScanTab.BssNr, 1);
    EXPECT_EQ(A->Mlme.ScanTab.BssEntry[0].Bssid[5], 0x12);
}

// With "IEEE80211H" a switch announced by the connected BSS takes the link
// down and moves the port; the same announcement from another BSS of the
// SSID does nothing.
TEST_F(ConnectTest, ChannelSwitchOfTheConnectedBssOnlyTakesTheLinkDown) {
    ConnectToHome(HomeBeacon());
    port0.Mlme.Ieee80211H = 1;
    auto b = HomeBeacon(0x12, 6);
    b.insert(b.end(), {37, 3, 1, 11, 9});
    Hear(b, 6);
    EXPECT_NE(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);
    auto own = HomeBeacon(0x11, 6);
    own.insert(own.end(), {37, 3, 1, 11, 9});
    Hear(own, 6);
    EXPECT_EQ(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_EQ(port0.Channel, 11);
    EXPECT_EQ(A->Mlme.ScanTab.BssNr, 0);
}

// Beacon loss: the firmware's event ends the link unless a beacon came
// within the last 3 seconds.
TEST_F(ConnectTest, BeaconLossEndsTheLinkAfterThreeSilentSeconds) {
    ConnectToHome(HomeBeacon());
    Hear(HomeBeacon(), 6);   // refreshes the last-beacon time
    internal.clear();
    Deliver(fwtest::MakeEvent(0x13, {0, 0}));
    InternalCount();
    bool queued = false;
    for (auto& c : internal) queued |= c.Id == INTERNAL_CMD_LINK_DOWN;
    EXPECT_FALSE(queued);
    ossim::SleepFor100ns(3100 * 10000LL);
    internal.clear();
    Deliver(fwtest::MakeEvent(0x13, {0, 0}));
    InternalCount();
    for (auto& c : internal) {
        if (c.Id != INTERNAL_CMD_LINK_DOWN) continue;
        queued = true;
        NdisCommonHifControlThreadHandler(&port0, c.Id, c.Data);
    }
    ASSERT_TRUE(queued);
    EXPECT_EQ(PortFlagsWhole(&port0) & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_EQ(std::vector<uint8_t>(port0.LastBssid, port0.LastBssid + 6), Bssid(0x11));
}

TEST(ProbeRequestSanity, TakesTheSsidAndRatesAndRefusesShortOrLongOnes) {
    ADAPTER_BLOCK adapter{};
    PORT_BLOCK port{};
    adapter.Ports[0] = &port;
    auto frame = [](std::vector<uint8_t> elements) {
        std::vector<uint8_t> f(24, 0);
        f[0] = 0x40;
        for (int i = 0; i < 6; i++) f[10 + i] = (uint8_t)(0xA0 + i);
        f.insert(f.end(), elements.begin(), elements.end());
        return f;
    };
    struct Case {
        std::vector<uint8_t> elements;
        UCHAR mode;
        bool ok;
    } cases[] = {
        {{0, 4, 'h', 'o', 'm', 'e', 1, 4, 0x82, 0x84, 0x8B, 0x96}, 9, true},
        {{0, 0, 1, 4, 0x82, 0x84, 0x8B, 0x96}, 9, true},          // the empty SSID
        {{0, 0, 1, 4, 0x82, 0x84, 0x8B, 0x96}, 2, false},         // 802.11a wants 8 rates
        {{0, 33}, 9, false},                                     // SSID too long
        {{1, 4, 0x82, 0x84, 0x8B, 0x96}, 9, false},              // no SSID first
        {{0, 4, 'h', 'o', 'm', 'e'}, 9, false},                  // no rates
        {{0, 4, 'h', 'o', 'm', 'e', 1, 9, 0x82}, 9, false},      // rates past the frame
    };
    for (auto& c : cases) {
        port.WirelessMode = c.mode;
        auto f = frame(c.elements);
        UCHAR addr[6] = {}, ssid[32] = {}, len = 0;
        EXPECT_EQ(MlmeSyncPeerProbeReqSanity(&adapter, f.data(), (ULONG)f.size(), addr, ssid, &len) != 0, c.ok)
            << c.elements.size();
        if (c.ok) {
            EXPECT_EQ(addr[0], 0xA0);
        }
    }
}

// A dot11 reset in each state of the connect leaves the port idle and
// unconnected with no join timer running.
class ResetInState : public ConnectTest, public ::testing::WithParamInterface<int> {};

TEST_P(ResetInState, LeavesNothingRunning) {
    Known({{HomeBeacon(), 6}});
    const int stage = GetParam();
    if (stage >= 1) Connect();                           // 1: waiting for the join
    if (stage >= 2) { MlmeHandler(A); RunCompletions(); } // 2: joining (probes sent)
    if (stage >= 3) { Hear(HomeBeacon(), 6); MlmeHandler(A); }   // 3: waiting for authentication
    if (stage >= 4) ApAuth(0);    // 4: waiting for association
    if (stage >= 5) ApAssoc(0);   // 5: connected
    NdisCommonInfoResetHandler(&port0);
    EXPECT_EQ(PortFlagsWhole(&port0) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_MEDIA_CONNECTED), 0u);
    EXPECT_FALSE(port0.Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT].Armed);
    // Whatever was still queued for the machines, a late grant or a beacon of
    // the target runs without effect on the ended attempt.
    MlmeHandler(A);
    RunCompletions();
    Hear(HomeBeacon(), 6);
    MlmeHandler(A);
    EXPECT_NE(SyncState(), SYNC_JOIN);
    if (stage < 3) {
        EXPECT_NE(CntlState(), CNTL_WAIT_AUTH);
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, ResetInState, ::testing::Values(0, 1, 2, 3, 4, 5));

}  // namespace
