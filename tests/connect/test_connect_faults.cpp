// The fault table of the station connection: every allocation and every
// firmware command of a connect, and of a disconnect, fails in turn.  Each
// failure must end in a clean state (the control and sync machines idle,
// no pool block held beyond what the port held before, the channel grant
// back where it was) and the next connect must work.
//
// The points come from a clean run: the allocations the platform counts and
// the command ids the chip sees between the request and the settled state.
// A failed allocation is failed as often as the driver's allocator asks; a
// failed command is taken by the chip and never answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeAuth.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "support/station_fixture.h"

namespace {

// The driver's allocator asks the pool this many times before it gives up.
constexpr int kAllocatorTries = 6;
// A table stops after this many failed points.
constexpr int kMaxFailedPoints = 20;
// The longest the machines may take to rest after a fault, on the virtual
// clock: a connect scan the firmware never ends is given up after 8 s.
constexpr int kSettleMs = 12'000;

class ConnectFaults : public kqtest::StationTest {
protected:
    void SetUp() override {
        kqtest::StationTest::SetUp();
        OpenStation(sim::DefaultWorld());
        if (HasFatalFailure()) return;
        station->Chip().AddCommandHook([this](sim::Kq5210&, const sim::Kq5210::TxRecord& rec) {
            if (rec.ring != 3 || rec.bytes.size() < 0x28) return;
            if ((rec.bytes[0x22] | (rec.bytes[0x23] << 8)) != 0x8000) return;
            std::lock_guard<std::mutex> g(mu_);
            if (recording_) commands_.push_back(rec.bytes[0x24]);
        });
        auto outcome = station->Scan(sim::SimStation::WildcardScan());
        ASSERT_TRUE(outcome.completion.has_value());
        p_ = A()->Ports[0];
        ASSERT_NE(p_, nullptr);
        ASSERT_TRUE(MlmeWaitHandlerIdle(A()));
        baseGrant_ = station->Firmware().GrantedChannel();
        base_ = ossim::PoolOutstanding();
    }

    template <typename F>
    static bool WaitFor(F done) {
        for (int i = 0; i < kSettleMs && !done(); i++) ossim::SleepFor100ns(10'000);
        return done();
    }
    // The test reads and sets machine state under the machine gate.
    using Gate = kqtest::MachineGate;
    bool Connected() {
        Gate g(A());
        return (PortFlagsWhole(p_) & PORT_FLAG_STA_CONNECTED) != 0;
    }
    bool Idle() {
        Gate g(A());
        return p_->Mlme.CntlMachine.CurrState == CNTL_IDLE && p_->Mlme.SyncMachine.CurrState == SYNC_IDLE &&
               p_->Mlme.AssocMachine.CurrState == ASSOC_IDLE && p_->Mlme.AuthMachine.CurrState == AUTH_REQ_IDLE;
    }
    // Waits until the machines rest (a connect ends connected or given up).
    bool Settle() {
        // The machine may not have taken the request yet: give it a moment first.
        ossim::SleepFor100ns(1'000'000);
        if (!MlmeWaitHandlerIdle(A())) return false;
        bool ok = WaitFor([&] { return Idle() && MlmeWaitHandlerIdle(A()) && Idle(); });
        return ok && MlmeWaitHandlerIdle(A());
    }

    // What the host's connect task sets, then its call of the connection control.
    void StartConnect() {
        PADAPTER_BLOCK a = A();
        Gate g(a);
        std::memset(p_->Sync.DesiredSsid, 0, 32);
        std::memcpy(p_->Sync.DesiredSsid, "KqGuest", 7);
        p_->Sync.DesiredSsidLen = 7;
        p_->Mlme.AcceptAnyBssid = 1;
        a->Mlme.DesiredBssType = 1;
        p_->Wdi.Conn.ConnectProgress = MLME_CONNECT_PROGRESS_CONNECTING;
        ASSERT_TRUE(MlmeEnqueue(a, p_, CNTL_STATE_MACHINE, OID_DOT11_CONNECT_REQUEST, 0, nullptr));
    }
    void Connect() {
        StartConnect();
        ASSERT_TRUE(WaitFor([&] { return Connected(); })) << "the connect did not come up";
        ASSERT_TRUE(Settle());
        ASSERT_NE(PortFlagsWhole(p_) & PORT_FLAG_MEDIA_CONNECTED, 0u);
    }
    // The disconnect task's call of the connection control, for the access
    // point the port is with.
    void StartDisconnect() {
        Gate g(A());
        UCHAR record[8] = {};
        std::memcpy(record, p_->CurrentBssid, 6);
        record[6] = 3;
        ULONG r1 = 0, r2 = 0;
        (void)DisconnectRequest(A(), p_, &r1, &r2, 1, record);
    }
    void Disconnect() {
        StartDisconnect();
        ASSERT_TRUE(WaitFor([&] { return !Connected(); })) << "the disconnect did not take the link down";
        ASSERT_TRUE(Settle());
    }

    // Tags holding more or fewer blocks than before the first connect, as "TAG:n ...".
    // Read under the machine gate: a beacon parsed by a machine action at that
    // moment holds its block only while the action runs.
    std::string HeldBeyondBase() {
        Gate g(A());
        std::string held;
        std::set<uint32_t> tags;
        for (const auto& u : ossim::PoolOutstanding()) tags.insert(u.tag);
        for (const auto& b : base_) tags.insert(b.tag);
        for (uint32_t tag : tags) {
            if (tag == KQ_TAG_WDI_PARAM) continue;
            int64_t now = ossim::PoolUsage(tag).blocks, before = 0;
            for (const auto& b : base_)
                if (b.tag == tag) before = b.blocks;
            if (now != before) held += ossim::TagName(tag) + ":" + std::to_string(now - before) + " ";
        }
        return held;
    }
    // Where the port must be once a connect failed, or a disconnect ended.
    // `releaseLost`: the firmware never took the channel release, a command
    // it never answers, so no driver can see it was lost: the driver must
    // have let its grant go, and the next connect's own request and release
    // put the firmware's grant back (the check that follows it).
    void ExpectDisconnectedAndClean(bool releaseLost = false) {
        EXPECT_TRUE(Idle()) << "cntl " << p_->Mlme.CntlMachine.CurrState << " sync "
                            << p_->Mlme.SyncMachine.CurrState << " assoc " << p_->Mlme.AssocMachine.CurrState
                            << " auth " << p_->Mlme.AuthMachine.CurrState;
        EXPECT_FALSE(Connected());
        EXPECT_EQ(PortFlagsWhole(p_) & PORT_FLAG_MEDIA_CONNECTED, 0u);
        if (releaseLost) {
            Gate g(A());
            EXPECT_EQ(A()->FwEvent.Grant.GrantFlag.Load(), 0) << "the driver still holds the channel grant";
        } else {
            EXPECT_EQ(station->Firmware().GrantedChannel(), baseGrant_) << "the channel grant is still held";
        }
        EXPECT_EQ(HeldBeyondBase(), "");
    }

    void StartRecord() {
        ossim::StartAllocationRecord();
        std::lock_guard<std::mutex> g(mu_);
        commands_.clear();
        recording_ = true;
    }
    std::vector<uint8_t> StopRecord(std::vector<ossim::AllocationRecord>* allocations) {
        *allocations = ossim::StopAllocationRecord();
        std::lock_guard<std::mutex> g(mu_);
        recording_ = false;
        return commands_;
    }
    static std::vector<uint8_t> Distinct(const std::vector<uint8_t>& ids) {
        std::vector<uint8_t> out;
        for (uint8_t id : ids)
            if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        return out;
    }
    static int FailedParts() {
        const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
        int failed = 0;
        for (int i = 0; i < r->total_part_count(); i++) failed += r->GetTestPartResult(i).failed() ? 1 : 0;
        return failed;
    }

    // One point of a table: `arm` arms the fault and returns its fired
    // count; `run` is the faulted step and `check` what must hold after it.
    // Stops the table after kMaxFailedPoints failed points.  A beacon's
    // parse block is the air's timing, not a step of the driver's: a beacon
    // heard in the clean run's window may not come in the faulted run's, so
    // such a point may not fire (it is counted, and its checks still hold).
    bool Point(const std::string& what, const std::function<std::function<int()>()>& arm,
               const std::function<void()>& run, const std::function<void()>& check, bool airTiming = false) {
        SCOPED_TRACE(what);
        const int before = FailedParts();
        std::function<int()> fired = arm();
        run();
        if (fired() == 0 && airTiming) {
            std::printf("point not reached (no beacon in the window): %s\n", what.c_str());
            unreached_++;
        } else {
            EXPECT_GE(fired(), 1) << "the fault never fired";
        }
        ossim::ClearFaults();
        station->Chip().ClearFaults();
        check();
        if (FailedParts() == before) return true;
        std::printf("failed point: %s\n", what.c_str());
        return ++failedPoints_ < kMaxFailedPoints;
    }

    PPORT_BLOCK p_ = nullptr;
    uint8_t baseGrant_ = 0;
    std::vector<ossim::TagUsage> base_;
    std::mutex mu_;
    bool recording_ = false;
    std::vector<uint8_t> commands_;
    int failedPoints_ = 0;
    int unreached_ = 0;
};


// The disconnect's leave waits on its time-out, which the link down
// cancels: the association machine must still come back to idle, or the
// next connect's association request is never sent.
TEST_F(ConnectFaults, DisconnectLeavesEveryMachineIdleAndTheNextConnectWorks) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Connect();
        Disconnect();
        ExpectDisconnectedAndClean();
        ASSERT_FALSE(HasFailure());
    }
}

TEST_F(ConnectFaults, EachAllocationAndCommandOfTheConnect) {
    // The clean run (a second connect: the first one makes what the port
    // keeps for good), and that a connect and a disconnect give back all.
    Connect();
    Disconnect();
    ExpectDisconnectedAndClean();
    ASSERT_FALSE(HasFailure()) << "the first clean connect failed";
    std::vector<ossim::AllocationRecord> allocations;
    StartRecord();
    Connect();
    std::vector<uint8_t> commands = Distinct(StopRecord(&allocations));
    ASSERT_FALSE(HasFailure()) << "the clean connect failed";
    Disconnect();
    ExpectDisconnectedAndClean();
    ASSERT_FALSE(HasFailure()) << "the clean disconnect failed";
    std::printf("connect: %zu allocations, %zu command ids\n", allocations.size(), commands.size());

    auto afterwards = [this] {
        EXPECT_TRUE(Settle()) << "the machines never came to rest";
        if (Connected()) {
            Disconnect();
        }
        ExpectDisconnectedAndClean();
        Connect();
        Disconnect();
        ExpectDisconnectedAndClean();
    };
    for (size_t nth = 1; nth <= allocations.size(); nth++) {
        char what[128];
        std::snprintf(what, sizeof what, "allocation %zu of the connect (tag %s, %zu bytes)", nth,
                      ossim::TagName(allocations[nth - 1].tag).c_str(), allocations[nth - 1].bytes);
        if (!Point(
                what,
                [nth] {
                    int id = ossim::FailAllocations((int)nth, kAllocatorTries);
                    return std::function<int()>([id] { return ossim::FiredCount(id); });
                },
                [this] {
                    StartConnect();
                    (void)Settle();
                },
                afterwards, allocations[nth - 1].tag == KQ_TAG_BEACON_IE))
            return;
    }
    EXPECT_LT(unreached_, (int)allocations.size() / 2) << "most points never reached";
    for (uint8_t cid : commands) {
        char what[64];
        std::snprintf(what, sizeof what, "command 0x%02X of the connect unanswered", cid);
        if (!Point(
                what,
                [this, cid] {
                    int id = station->Chip().FaultSilentCommand(cid, 1);
                    return std::function<int()>([this, id] { return station->Chip().FaultFired(id); });
                },
                [this] {
                    StartConnect();
                    (void)Settle();
                },
                afterwards))
            return;
    }
}

TEST_F(ConnectFaults, EachAllocationAndCommandOfTheDisconnect) {
    std::vector<ossim::AllocationRecord> allocations;
    Connect();
    ASSERT_FALSE(HasFailure()) << "the clean connect failed";
    StartRecord();
    Disconnect();
    std::vector<uint8_t> commands = Distinct(StopRecord(&allocations));
    ExpectDisconnectedAndClean();
    ASSERT_FALSE(HasFailure()) << "the clean disconnect failed";
    std::printf("disconnect: %zu allocations, %zu command ids\n", allocations.size(), commands.size());

    auto faulted = [this] {
        StartDisconnect();
        (void)WaitFor([&] { return !Connected(); });
        (void)Settle();
    };
    bool releaseLost = false;
    auto afterwards = [this, &releaseLost] {
        EXPECT_TRUE(Settle()) << "the machines never came to rest";
        EXPECT_FALSE(Connected()) << "a failed step kept the link up";
        if (Connected()) Disconnect();
        ExpectDisconnectedAndClean(releaseLost);
        Connect();
        Disconnect();
        ExpectDisconnectedAndClean();
    };
    for (size_t nth = 1; nth <= allocations.size(); nth++) {
        char what[128];
        std::snprintf(what, sizeof what, "allocation %zu of the disconnect (tag %s, %zu bytes)", nth,
                      ossim::TagName(allocations[nth - 1].tag).c_str(), allocations[nth - 1].bytes);
        Connect();
        if (!Point(
                what,
                [nth] {
                    int id = ossim::FailAllocations((int)nth, kAllocatorTries);
                    return std::function<int()>([id] { return ossim::FiredCount(id); });
                },
                faulted, afterwards, allocations[nth - 1].tag == KQ_TAG_BEACON_IE))
            return;
    }
    for (uint8_t cid : commands) {
        char what[64];
        std::snprintf(what, sizeof what, "command 0x%02X of the disconnect unanswered", cid);
        releaseLost = cid == 0x1C;   // the disconnect's only channel command is the release
        Connect();
        if (!Point(
                what,
                [this, cid] {
                    int id = station->Chip().FaultSilentCommand(cid, 1);
                    return std::function<int()>([this, id] { return station->Chip().FaultFired(id); });
                },
                faulted, afterwards))
            return;
    }
}

}  // namespace
