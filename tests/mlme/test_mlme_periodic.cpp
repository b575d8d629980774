// The 100 ms heartbeat on a hand-built adapter: the passes are run as the
// control thread runs them, and the stand-ins of the indications show the
// roaming decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common/mlme/MlmePeriodic.h"
#include "mlme/mlme_fixture.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "support/standin_trace.h"

namespace kqtest {
namespace {

class PeriodicTest : public MlmeFixture {
protected:
    void SetUp() override {
        MlmeFixture::SetUp();
        // The registry defaults the pass reads.
        REGISTRY_PARAMETERS* r = &A->Registry;
        r->LinkQualityThreshold = 15;
        r->CountForLinkQuality = 10;
        r->CountForIndRoam = 20;
        r->RoamingAffinity = 1;
        r->AvgTputDuration = 120;
        r->TputThreshold = 2;
        r->N6PciMaxLoopCount = 254;
        r->N6PciMaxLoopCountMod = 1500;
        // The first pass's timer would run a pass of its own on the timer thread.
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(&P(0)->Mlme.Timers.Timer[MLME_TIMER_PERIODIC_EXEC], &cancelled);
        ossim::ClearTrace();
    }
    // `n` passes through the control command, as the control thread runs them.
    void Passes(int n) {
        for (int i = 0; i < n; i++) NdisCommonHifControlThreadHandler(P(0), INTERNAL_CMD_MLME_PERIODIC, nullptr);
    }
    void Connect(UCHAR linkQuality) {
        P(0)->PortFlags |= PORT_FLAG_STA_CONNECTED;
        P(0)->Mlme.Sta.LinkQuality = linkQuality;
    }
    int Count(const std::string& name, const std::string& text = "") {
        int n = 0;
        for (auto& c : StandInCalls()) n += (c.name == name && c.text.find(text) != std::string::npos) ? 1 : 0;
        return n;
    }
    PMLME_PERIODIC_CONTEXT Pc() { return &A->Mlme.Periodic; }
    // As the data paths count their bytes.
    void AddTx(ULONG n) { (void)InterlockedExchangeAdd(&Pc()->TxByteCount, (LONG)n); }
    void AddRx(ULONG n) { (void)InterlockedExchangeAdd(&Pc()->RxByteCount, (LONG)n); }
};

TEST_F(PeriodicTest, FirstSecondIsTickTenAndTheTimerIsReArmed) {
    Passes(9);
    EXPECT_EQ(Pc()->PeriodicTick, 9u);
    EXPECT_EQ(Pc()->PeriodicSeconds, 0u);
    Passes(1);
    EXPECT_EQ(Pc()->PeriodicSeconds, 1u);
    EXPECT_NE(Pc()->LastSecondTime, 0u);
    EXPECT_EQ(MlmeGetPeriodicTimeStamp(A), Pc()->PassTime);
    EXPECT_TRUE(P(0)->Mlme.Timers.Timer[MLME_TIMER_PERIODIC_EXEC].Armed);
    // Every second queues the station's once-a-second work.
    auto cmds = ControlCommands();
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& c) { return c.first == INTERNAL_CMD_STA_PERIODIC; }), 1);
}

TEST_F(PeriodicTest, HeartbeatStopsWhileHalting) {
    AdapterFlagSet(A, ADAPTER_FLAG_HALTING);
    Passes(1);
    AdapterFlagClear(A, ADAPTER_FLAG_HALTING);
    EXPECT_EQ(Pc()->PeriodicTick, 0u);
    EXPECT_FALSE(P(0)->Mlme.Timers.Timer[MLME_TIMER_PERIODIC_EXEC].Armed);
}

TEST_F(PeriodicTest, ThroughputDeltasSurviveACounterWrap) {
    AddRx(0xFFFFFFF0u);
    Pc()->LastRxByteCount = 0xFFFFFFF0u;
    Passes(9);
    AddRx(2000000u);   // wraps
    AddTx(1000000u);
    Passes(1);
    EXPECT_EQ(Pc()->RxBytesDelta, 2000000u);
    EXPECT_EQ(Pc()->TxBytesDelta, 1000000u);
    EXPECT_EQ(Pc()->RxMbps, 16u);
    EXPECT_EQ(Pc()->TxMbps, 8u);
    EXPECT_EQ(Pc()->TotalMbps, 24u);
    EXPECT_EQ(Pc()->TotalMBytes, 3u);
}

TEST_F(PeriodicTest, AveragesEveryAveragingPeriodAndNoneForZero) {
    A->Registry.AvgTputDuration = 2;
    
    for (int s = 1; s <= 2; s++) {
        AddTx(1000000u);   // 8 Mbps each second
        Passes(10);
    }
    EXPECT_EQ(Pc()->AvgTxMbps, 8u);
    EXPECT_EQ(Pc()->TxMbpsSum, 0u);
    A->Registry.AvgTputDuration = 0;   // no division by zero, no averages
    AddTx(3000000u);
    Passes(10);
    EXPECT_EQ(Pc()->AvgTxMbps, 8u);
}

TEST_F(PeriodicTest, PoorLinkRaisesRoamingNeededAfterTenSeconds) {
    Connect(10);
    Passes(90);
    EXPECT_EQ(Count("WdiEventIndicateRoamingNeeded"), 0);
    Passes(10);
    EXPECT_EQ(Count("WdiEventIndicateRoamingNeeded", "reason 15"), 1);
    EXPECT_EQ(P(0)->Mlme.Sta.Roaming, 1);
    EXPECT_EQ(P(0)->Mlme.Sta.RoamIndications, 1u);
    EXPECT_EQ(P(0)->Mlme.Sta.LinkQualitySeconds, 0u);
}

TEST_F(PeriodicTest, GoodLinkOrTrafficRestartsTheCount) {
    Connect(10);
    Passes(50);
    P(0)->Mlme.Sta.LinkQuality = 15;   // at the threshold: the count starts again
    Passes(10);
    EXPECT_EQ(P(0)->Mlme.Sta.LinkQualitySeconds, 0u);
    P(0)->Mlme.Sta.LinkQuality = 10;
    // Traffic above "RoamingAffinity" (1 Mbps) holds the count.
    for (int s = 0; s < 12; s++) {
        AddTx(1000000u);
        Passes(10);
    }
    EXPECT_EQ(Count("WdiEventIndicateRoamingNeeded"), 0);
}

TEST_F(PeriodicTest, RoamingIndicationsStopAtTheLimit) {
    A->Registry.CountForIndRoam = 2;
    Connect(5);
    Passes(10 * 60);
    EXPECT_EQ(Count("WdiEventIndicateRoamingNeeded", "reason 15"), 2);
}

TEST_F(PeriodicTest, BeaconLossRoamRetriesThenGivesUp) {
    Connect(80);
    PMLME_STA_PORT sta = &P(0)->Mlme.Sta;
    sta->PendingRoam = 1;
    const UCHAR bssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    std::memcpy(sta->PendingRoamBssid, bssid, 6);
    Passes(100);
    EXPECT_EQ(Count("WdiEventIndicateRoamingNeeded", "reason 11"), 10);
    EXPECT_EQ(Count("WdiEventIndicationDisassociation"), 0);
    Passes(10);
    EXPECT_EQ(Count("WdiEventIndicationDisassociation", "02:aa:bb:cc:dd:01, reason 2"), 1);
    EXPECT_EQ(sta->PendingRoam, 0);
}

TEST_F(PeriodicTest, PmkidTimerFiresOnceAtThirtySeconds) {
    A->Registry.Wpa3Pmkid = 1;
    Connect(80);
    P(0)->Mlme.Sta.PmkidConnect = 1;
    Passes(290);
    EXPECT_EQ(Count("PlatformIndicateDisassociation"), 0);
    Passes(10);
    EXPECT_EQ(Count("PlatformIndicateDisassociation", "reason 131072"), 1);
    EXPECT_EQ(A->Mlme.PmkidRetry, 1);
    Passes(600);
    EXPECT_EQ(Count("PlatformIndicateDisassociation"), 1);
}

TEST_F(PeriodicTest, LoopBudgetFollowsTraffic) {
    Connect(80);
    P(0)->Channel = 6;
    P(0)->HtCapable = 1;
    
    AddTx(1000000u);   // 8 Mbps: busy
    Passes(10);
    EXPECT_EQ(A->Registry.N6PciMaxLoopCount, 1500u);
    Passes(10);                      // idle again
    EXPECT_EQ(A->Registry.N6PciMaxLoopCount, 254u);
    // On an AMD platform the budget stays where the registry put it.
    std::memcpy(A->PlatformVendor, "AMD", 3);
    AddTx(1000000u);
    Passes(10);
    EXPECT_EQ(A->Registry.N6PciMaxLoopCount, 254u);
}

TEST_F(PeriodicTest, ThroughputModeNeedsTwoBusySeconds) {
    A->Registry.HLegacy11g = 0x00100010;   // 16 Mbps TX / RX
    A->Registry.HSignal = 45;
    A->Registry.MSignal = 32;
    A->Registry.IdleThreshold = 3;
    A->Registry.IdleThresholdCont = 15;
    Connect(80);
    P(0)->Channel = 6;
    AddTx(3000000u);   // 24 Mbps
    Passes(10);
    EXPECT_EQ(P(0)->Mlme.Sta.ThroughputMode, 0);
    AddTx(3000000u);
    Passes(10);
    EXPECT_EQ(P(0)->Mlme.Sta.ThroughputMode, 1);
    EXPECT_EQ(P(0)->Mlme.Sta.ThroughputModeChanged, 0);   // sent to the firmware and cleared
    Passes(10 * 16);                                       // idle seconds beyond "IdleThresholdCont"
    EXPECT_EQ(P(0)->Mlme.Sta.ThroughputMode, 0);
}

}  // namespace
}  // namespace kqtest
