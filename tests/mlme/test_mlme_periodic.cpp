// The 100 ms heartbeat on a hand-built adapter: the passes are run as the
// control thread runs them, and the WDI indications the driver raises (read
// back with the reference tables) show the roaming decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Common/mlme/MlmePeriodic.h"
#include "mlme/mlme_fixture.h"
#include "ossim/wdi.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/wdi/Wdi.h"
#include "support/wdi_reference.h"

namespace kqtest {
namespace {

class PeriodicTest : public MlmeFixture {
protected:
    // Runs after the base set-up, which has already built the adapter and armed the heartbeat
    // timer. Tests change single registry values after this, before their first pass.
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
        NdisAllocateSpinLock(&A->Wdi.IndicationLock);
        // The sink captures this fixture, so it must be removed before the fixture's members go
        // away. TearDown does that first.
        ossim::SetStatusIndicationSink([this](NDIS_HANDLE, const NDIS_STATUS_INDICATION& s) {
            const auto* b = static_cast<const uint8_t*>(s.StatusBuffer);
            std::vector<uint8_t> tlvs;
            // Keeps just the bytes behind the message header. A missing or shorter buffer is still
            // recorded, with an empty TLV list.
            if (b != nullptr && s.StatusBufferSize >= sizeof(WDI_MESSAGE_HEADER)) {
                tlvs.assign(b + sizeof(WDI_MESSAGE_HEADER), b + s.StatusBufferSize);
            }
            // The bytes are copied before the lock is taken, so the lock covers just the shared
            // list, which the readers below lock as well.
            std::lock_guard<std::mutex> g(mu_);
            indicated_.push_back({(uint32_t)s.StatusCode, std::move(tlvs)});
        });
        ossim::ClearTrace();
    }
    void TearDown() override {
        ossim::SetStatusIndicationSink(nullptr);
        NdisFreeSpinLock(&A->Wdi.IndicationLock);
        MlmeFixture::TearDown();
    }
    // `n` passes through the control command, as the control thread runs them.
    void Passes(int n) {
        // One pass stands for 100 ms, so ten passes make one second of the heartbeat. The tests
        // count time in passes, not by the clock.
        for (int i = 0; i < n; i++) NdisCommonHifControlThreadHandler(P(0), INTERNAL_CMD_MLME_PERIODIC, nullptr);
    }
    void Connect(UCHAR linkQuality) {
        // Sets just the connected flag and the quality figure. No association takes place, so a
        // test fills in any other connection state it needs.
        P(0)->PortFlags |= PORT_FLAG_STA_CONNECTED;
        P(0)->Mlme.Sta.LinkQuality = linkQuality;
    }
    // The indications of `status` raised so far, their TLVs decoded.
    std::vector<std::vector<wdiref::Node>> Indicated(const std::string& status) {
        std::vector<std::vector<wdiref::Node>> out;
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [code, tlvs] : indicated_) {
            if (code != wdiref::Value(status)) continue;
            std::vector<std::string> errors;
            out.push_back(wdiref::Decode(tlvs, wdiref::MessageTlvs(status), &errors));
            // A TLV that does not decode fails the running test here, so the callers may rely on
            // decoded nodes.
            EXPECT_TRUE(errors.empty()) << status << ": " << (errors.empty() ? "" : errors[0]);
        }
        return out;
    }
    // Roaming-needed indications, with `reason` only when given.
    int RoamingNeeded(int reason = -1) {
        // The default reason of -1 counts all of them. Comparing the count for one reason with the
        // total proves that no indication with another reason was raised.
        int n = 0;
        for (auto& tlvs : Indicated("NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED")) {
            const wdiref::Node* r = wdiref::Find(tlvs, "WDI_TLV_ROAMING_NEEDED_PARAMETERS");
            n += r != nullptr && (reason < 0 || r->U("ReasonRoamTrigger") == (uint64_t)reason) ? 1 : 0;
        }
        return n;
    }
    // Disassociation indications: (peer, reason) of each.
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> Disassociations() {
        std::vector<std::pair<std::vector<uint8_t>, uint64_t>> out;
        for (auto& tlvs : Indicated("NDIS_STATUS_WDI_INDICATION_DISASSOCIATION")) {
            const wdiref::Node* d = wdiref::Find(tlvs, "WDI_TLV_DISASSOCIATION_INDICATION_PARAMETERS");
            if (d != nullptr) out.push_back({d->Bytes("PeerMacAddress"), d->U("DisassociationReason")});
        }
        return out;
    }
    PMLME_PERIODIC_CONTEXT Pc() { return &A->Mlme.Periodic; }
    // As the data paths count their bytes.
    void AddTx(ULONG n) { (void)InterlockedExchangeAdd(&Pc()->TxByteCount, (LONG)n); }
    // The interlocked add works on a signed LONG, and the cast keeps the bit pattern, so counts
    // above 0x7FFFFFFF still add up modulo 2^32.
    void AddRx(ULONG n) { (void)InterlockedExchangeAdd(&Pc()->RxByteCount, (LONG)n); }

    std::mutex mu_;
    // Pairs of status code and TLV bytes, in the order raised, guarded by mu_.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> indicated_;
};

// WDI_ASSOC_STATUS values the indications carry.
constexpr int kRoamingAssociationLost = 11, kPeerDisassociated = 14, kRoamingLowLinkQuality = 15;

TEST_F(PeriodicTest, FirstSecondIsTickTenAndTheTimerIsReArmed) {
    // Nine passes move the tick but not the seconds. The tenth completes the first second and does
    // the once-a-second work.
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
    // SetUp cancelled the timer, so finding it unarmed shows that the pass did not arm it again.
    // The unchanged tick shows that it stopped before counting.
    EXPECT_FALSE(P(0)->Mlme.Timers.Timer[MLME_TIMER_PERIODIC_EXEC].Armed);
}

TEST_F(PeriodicTest, ThroughputDeltasSurviveACounterWrap) {
    AddRx(0xFFFFFFF0u);
    // The last sample is set to the same value as the counter, so the first 0xFFFFFFF0 bytes do
    // not count as traffic of this second.
    Pc()->LastRxByteCount = 0xFFFFFFF0u;
    Passes(9);
    AddRx(2000000u);   // wraps
    AddTx(1000000u);
    Passes(1);
    // The counter wraps to 1,999,984, and the unsigned difference from 0xFFFFFFF0 is still
    // 2,000,000. Times 8 bits that is 16 Mbps, and the 1,000,000 bytes sent give 8 Mbps.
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
    // Two seconds at 8 Mbps sum to 16, and 16 / 2 gives 8. The sum starts again from 0 for the
    // next period.
    EXPECT_EQ(Pc()->AvgTxMbps, 8u);
    EXPECT_EQ(Pc()->TxMbpsSum, 0u);
    A->Registry.AvgTputDuration = 0;   // no division by zero, no averages
    AddTx(3000000u);
    Passes(10);
    // The last second ran at 24 Mbps, so an average still at 8 shows that a period of 0 leaves the
    // old figure in place.
    EXPECT_EQ(Pc()->AvgTxMbps, 8u);
}

TEST_F(PeriodicTest, PoorLinkRaisesRoamingNeededAfterTenSeconds) {
    Connect(10);
    // Quality 10 is below the threshold of 15, and ten poor seconds in a row are needed. Ninety
    // passes are nine seconds, so nothing is raised yet.
    Passes(90);
    EXPECT_EQ(RoamingNeeded(), 0);
    Passes(10);
    EXPECT_EQ(RoamingNeeded(kRoamingLowLinkQuality), 1);
    EXPECT_EQ(RoamingNeeded(), 1);
    EXPECT_EQ(P(0)->Mlme.Sta.Roaming, 1);
    EXPECT_EQ(P(0)->Mlme.Sta.RoamIndications, 1u);
    // The tally of poor seconds starts over after the indication, so another one needs a full new
    // run.
    EXPECT_EQ(P(0)->Mlme.Sta.LinkQualitySeconds, 0u);
}

TEST_F(PeriodicTest, GoodLinkOrTrafficRestartsTheCount) {
    Connect(10);
    // Five poor seconds are on the tally before the quality recovers, half of what an indication
    // needs.
    Passes(50);
    P(0)->Mlme.Sta.LinkQuality = 15;   // at the threshold: the count starts again
    Passes(10);
    EXPECT_EQ(P(0)->Mlme.Sta.LinkQualitySeconds, 0u);
    P(0)->Mlme.Sta.LinkQuality = 10;
    // Traffic above "RoamingAffinity" (1 Mbps) holds the count.
    for (int s = 0; s < 12; s++) {
        // 1,000,000 bytes in a second are 8 Mbps, above the limit of 1. Twelve such seconds exceed
        // the ten needed on a quiet link, yet nothing is raised.
        AddTx(1000000u);
        Passes(10);
    }
    EXPECT_EQ(RoamingNeeded(), 0);
}

TEST_F(PeriodicTest, RoamingIndicationsStopAtTheLimit) {
    A->Registry.CountForIndRoam = 2;
    Connect(5);
    // Sixty seconds have room for six runs of ten poor seconds, but the limit of 2 ends the
    // indications early.
    Passes(10 * 60);
    EXPECT_EQ(RoamingNeeded(kRoamingLowLinkQuality), 2);
    EXPECT_EQ(RoamingNeeded(), 2);
}

TEST_F(PeriodicTest, BeaconLossRoamRetriesThenGivesUp) {
    // A quality of 80 keeps the low-quality rule out of the way, so the indications come from the
    // pending roam alone.
    Connect(80);
    PMLME_STA_PORT sta = &P(0)->Mlme.Sta;
    sta->PendingRoam = 1;
    const UCHAR bssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    std::memcpy(sta->PendingRoamBssid, bssid, 6);
    Passes(100);
    // A pending roam raises one indication a second, ten in ten seconds. The eleventh second gives
    // up: it reports the saved BSSID as disassociated and clears the pending flag.
    EXPECT_EQ(RoamingNeeded(kRoamingAssociationLost), 10);
    EXPECT_TRUE(Disassociations().empty());
    Passes(10);
    auto d = Disassociations();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].first, std::vector<uint8_t>(bssid, bssid + 6));
    EXPECT_EQ(d[0].second, 2u);   // unreachable
    EXPECT_EQ(RoamingNeeded(), 10);
    EXPECT_EQ(sta->PendingRoam, 0);
}

TEST_F(PeriodicTest, PmkidTimerFiresOnceAtThirtySeconds) {
    A->Registry.Wpa3Pmkid = 1;
    Connect(80);
    P(0)->Mlme.Sta.PmkidConnect = 1;
    const UCHAR bssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x07};
    std::memcpy(P(0)->CurrentBssid, bssid, 6);
    const UCHAR before = P(0)->Wdi.Conn.HistoryIndex;
    // 290 passes are 29 seconds, one short of the limit. The next ten complete the thirtieth
    // second and raise the disassociation.
    Passes(290);
    EXPECT_TRUE(Disassociations().empty());
    Passes(10);
    auto d = Disassociations();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].first, std::vector<uint8_t>(bssid, bssid + 6));
    EXPECT_EQ(d[0].second, (uint64_t)kPeerDisassociated);
    const WDI_PORT_CONNECTION& c = P(0)->Wdi.Conn;
    // The port's history holds the milestone once, let through.
    ASSERT_EQ(c.HistoryIndex, (UCHAR)((before + 1) % WDI_INDICATION_HISTORY));
    EXPECT_EQ(c.History[before].IndicationState, WDI_MILESTONE_DISASSOCIATION);
    EXPECT_EQ(c.History[before].Code, 0u);
    EXPECT_EQ(c.History[before].Passed, 1);
    EXPECT_EQ(std::memcmp(P(0)->LastBssid, bssid, 6), 0);
    EXPECT_EQ(A->Mlme.PmkidRetry, 1);
    // Another sixty seconds, twice the waiting time, show that the timer does not fire again on
    // the same connection.
    Passes(600);
    EXPECT_EQ(Disassociations().size(), 1u);
}

TEST_F(PeriodicTest, LoopBudgetFollowsTraffic) {
    Connect(80);
    P(0)->Channel = 6;
    P(0)->HtCapable = 1;
    
    AddTx(1000000u);   // 8 Mbps: busy
    // 8 Mbps is above the threshold of 2, so the budget takes the value of N6PciMaxLoopCountMod,
    // 1500. A second without traffic puts back 254.
    Passes(10);
    EXPECT_EQ(A->Registry.N6PciMaxLoopCount, 1500u);
    Passes(10);                      // idle again
    EXPECT_EQ(A->Registry.N6PciMaxLoopCount, 254u);
    // On an AMD platform the budget stays where the registry put it.
    std::memcpy(A->PlatformVendor, "AMD", 3);
    // The same load that raised the budget to 1500 above, so an unchanged 254 comes from the
    // platform check.
    AddTx(1000000u);
    Passes(10);
    EXPECT_EQ(A->Registry.N6PciMaxLoopCount, 254u);
}

TEST_F(PeriodicTest, ThroughputModeNeedsTwoBusySeconds) {
    // Two 16-bit halves, each 0x0010 = 16. The 24 Mbps sent below are above the transmit limit.
    A->Registry.HLegacy11g = 0x00100010;   // 16 Mbps TX / RX
    A->Registry.HSignal = 45;
    A->Registry.MSignal = 32;
    A->Registry.IdleThreshold = 3;
    A->Registry.IdleThresholdCont = 15;
    Connect(80);
    P(0)->Channel = 6;
    AddTx(3000000u);   // 24 Mbps
    // One busy second is not enough to enter the mode. The second one in a row switches it on.
    Passes(10);
    EXPECT_EQ(P(0)->Mlme.Sta.ThroughputMode, 0);
    AddTx(3000000u);
    Passes(10);
    EXPECT_EQ(P(0)->Mlme.Sta.ThroughputMode, 1);
    EXPECT_EQ(P(0)->Mlme.Sta.ThroughputModeChanged, 0);   // sent to the firmware and cleared
    // Sixteen seconds without traffic, one more than the limit of 15, so the mode must be off
    // again at the end.
    Passes(10 * 16);                                       // idle seconds beyond "IdleThresholdCont"
    EXPECT_EQ(P(0)->Mlme.Sta.ThroughputMode, 0);
}

}  // namespace
}  // namespace kqtest
