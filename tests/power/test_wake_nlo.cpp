// The network-list offload while the host sleeps: the host's list set
// through its property, D3 with the discovery wake armed and no link; the
// firmware runs the scheduled scan on its intervals, the listed network
// appears on the air during the sleep, the firmware wakes the host, and
// back in D0 the host gets the wake reason with the network's frame and the
// discovery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/wdi_ids.h"
#include "ossim/control.h"
#include "sim/chip/Kq5210Download.h"
#include "sim/host/HostPower.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using wdiref::Cat;
using wdiref::TlvBytes;
using wdiref::U32;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kD0 = 1, kD3 = 4;
constexpr uint32_t kOidNlo = 0xE4400029;
constexpr NDIS_STATUS kWakeReasonIndication = (NDIS_STATUS)0x40050039;
constexpr NDIS_STATUS kNloDiscoveryIndication = (NDIS_STATUS)0x40050038;
constexpr int64_t kSecond = 10'000'000;

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One network of the host's list (WPA2-PSK CCMP as the pair) on `channel`;
// the list with fast scans `fast` s apart for `iterations`, then every `slow` s.
Bytes NloMessage(const std::string& ssid, uint32_t channel, uint32_t fast, uint32_t iterations, uint32_t slow) {
    Bytes net = TlvBytes("WDI_TLV_SSID_OFFLOAD",
                         Cat({TlvBytes("WDI_TLV_SSID", Str(ssid)),
                              TlvBytes("WDI_TLV_UNICAST_ALGORITHM_LIST", Cat({U32(1), U32(0)})),
                              TlvBytes("WDI_TLV_CHANNEL_LIST", Cat({U32(channel), U32(0)}))}));
    Bytes config = TlvBytes("WDI_TLV_NETWORK_LIST_OFFLOAD_CONFIG",
                            Cat({U32(0), U32(0), U32(fast), U32(iterations), U32(slow)}));
    return TlvBytes("WDI_TLV_NETWORK_LIST_OFFLOAD_PARAMETERS", Cat({config, net}));
}

class NloWakeTest : public kqtest::StationTest {
protected:
    void Open() {
        sim::World w = sim::DefaultWorld();
        // Bit 8: network-list offload; 0x400: the receive path released at D0.
        w.platform.registry["Hlk_feature_optional"] = std::to_string(0x100 | 0x400 | 0x3F);
        OpenStation(w);
        for (const auto& a : world.accessPoints)
            if (a.name == "guest-5g") ap = &a;
        ASSERT_NE(ap, nullptr);
    }
    sim::SimHost& H() { return station->Host(); }
    void SleepForDiscovery() {
        sim::WakeEvents ev;
        ev.media = 0x1;   // network-list-offload discovery
        ASSERT_EQ(sim::SetPowerState(H(), kD3, ev).status, NDIS_STATUS_SUCCESS);
    }
    // Back to D0: the wake reason is the network-list-offload discovery.
    void WakeForDiscovery(size_t before, std::optional<sim::WakeReasonRecord>* w) {
        ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
        auto rec = H().WaitFor(kWakeReasonIndication, 20 * kSecond, before);
        ASSERT_TRUE(rec.has_value()) << "no wake reason";
        *w = sim::DecodeWakeReason(*rec);
        ASSERT_TRUE(w->has_value());
        EXPECT_EQ((*w)->reason, 0x1000u) << "network-list-offload discovery";
    }
    const sim::air::ApConfig* ap = nullptr;
};

TEST_F(NloWakeTest, AListedNetworkAppearingDuringTheSleepWakesTheHost) {
    ASSERT_NO_FATAL_FAILURE(Open());
    sim::air::AccessPoint* guest = station->Air().Find("guest-5g");
    ASSERT_NE(guest, nullptr);
    guest->GoOffAir();
    // Two fast scans 2 s apart, then one every 7 s.
    ASSERT_EQ(H().SendRaw(kOidNlo, NloMessage("KqGuest", ap->channel.number, 2, 2, 7)).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(station->Wake().GetState().nlo.running) << "the schedule waits for the sleep";
    const size_t before = H().IndicationCount();
    ASSERT_NO_FATAL_FAILURE(SleepForDiscovery());
    auto s = station->Wake().GetState();
    ASSERT_TRUE(s.nlo.running) << "the driver starts the schedule on the way to sleep";
    ASSERT_EQ(s.nlo.ssids.size(), 1u);
    EXPECT_EQ(s.nlo.ssids[0], Str("KqGuest"));
    ASSERT_EQ(s.nlo.channels.size(), 1u);
    EXPECT_EQ(s.nlo.channels[0].number, ap->channel.number);

    // The network is off the air: the scans find nothing and the host sleeps on.
    ossim::SleepFor100ns(10 * kSecond);
    s = station->Wake().GetState();
    ASSERT_EQ(s.nlo.scans.size(), 3u);
    EXPECT_EQ(s.nlo.scans[1] - s.nlo.scans[0], 2 * kSecond) << "fast period";
    EXPECT_EQ(s.nlo.scans[2] - s.nlo.scans[1], 7 * kSecond) << "slow period after the fast iterations";
    EXPECT_EQ(station->Wake().GetCounters().wakeSignals, 0u);
    EXPECT_EQ(H().IndicationCount(), before + 0) << "nothing reaches the sleeping host";

    guest->ComeOnAir();
    ASSERT_TRUE(sim::WaitWakeSignal(*station, 1, 10 * kSecond)) << "no wake at the next scan";
    s = station->Wake().GetState();
    EXPECT_EQ(s.nlo.scans.size(), 4u) << "the match came in the scan after the network appeared";
    EXPECT_FALSE(s.nlo.running) << "a match ends the schedule";
    EXPECT_EQ(station->Wake().GetCounters().nloMatches, 1u);

    std::optional<sim::WakeReasonRecord> w;
    ASSERT_NO_FATAL_FAILURE(WakeForDiscovery(before, &w));
    ASSERT_TRUE(w->packet.has_value());
    // The wake packet is the network's frame body: its SSID element is in it.
    const Bytes ssidElement = Cat({Bytes{0, 7}, Str("KqGuest")});
    EXPECT_NE(std::search(w->packet->begin(), w->packet->end(), ssidElement.begin(), ssidElement.end()),
              w->packet->end());
    auto discovery = H().WaitFor(kNloDiscoveryIndication, 5 * kSecond, before);
    ASSERT_TRUE(discovery.has_value()) << "no discovery";
    const Bytes bssid(ap->bssid.b.begin(), ap->bssid.b.end());
    EXPECT_NE(std::search(discovery->tlvs.begin(), discovery->tlvs.end(), bssid.begin(), bssid.end()),
              discovery->tlvs.end())
        << "the discovery names the network's BSSID";
}

// The chip loses its power during a sleep with the schedule running: the
// firmware downloaded again at the return to full power knows no schedule,
// and the next sleep starts it again from the host's list (the host does
// not send it again), so the listed network appearing still wakes the host.
TEST_F(NloWakeTest, TheScheduleRunsAgainInTheSleepAfterTheFirmwareWasLost) {
    ASSERT_NO_FATAL_FAILURE(Open());
    sim::air::AccessPoint* guest = station->Air().Find("guest-5g");
    ASSERT_NE(guest, nullptr);
    guest->GoOffAir();
    ASSERT_EQ(H().SendRaw(kOidNlo, NloMessage("KqGuest", ap->channel.number, 2, 2, 7)).status, NDIS_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SleepForDiscovery());
    ASSERT_TRUE(station->Wake().GetState().nlo.running);
    ossim::SleepFor100ns(3 * kSecond);
    const size_t chunks = station->Chip().Firmware().ChunksReceived();
    station->Wake().FirmwareLost();
    ASSERT_FALSE(station->Wake().GetState().nlo.configured);
    ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
    EXPECT_GT(station->Chip().Firmware().ChunksReceived(), chunks) << "the firmware was downloaded again";
    EXPECT_FALSE(station->Wake().GetState().nlo.running);

    const size_t before = H().IndicationCount();
    ASSERT_NO_FATAL_FAILURE(SleepForDiscovery());
    auto s = station->Wake().GetState();
    ASSERT_TRUE(s.nlo.running) << "the schedule starts again at the next sleep";
    ASSERT_EQ(s.nlo.ssids.size(), 1u);
    EXPECT_EQ(s.nlo.ssids[0], Str("KqGuest"));
    const uint64_t wakes = station->Wake().GetCounters().wakeSignals;
    guest->ComeOnAir();
    ASSERT_TRUE(sim::WaitWakeSignal(*station, wakes + 1, 10 * kSecond)) << "no wake on the listed network";
    EXPECT_EQ(station->Wake().GetCounters().nloMatches, 1u);
    std::optional<sim::WakeReasonRecord> w;
    ASSERT_NO_FATAL_FAILURE(WakeForDiscovery(before, &w));
}

// A sleep whose list the host emptied, or without the discovery wake, runs
// no schedule.
TEST_F(NloWakeTest, NoScheduleWithoutAListOrTheDiscoveryWake) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(H().SendRaw(kOidNlo, NloMessage("KqGuest", ap->channel.number, 2, 2, 7)).status, NDIS_STATUS_SUCCESS);
    sim::WakeEvents none;
    none.media = 0x2;   // access point lost only: no link, so nothing to arm
    ASSERT_EQ(sim::SetPowerState(H(), kD3, none).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(station->Wake().GetState().nlo.running);
    ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);

    ASSERT_EQ(H().SendRaw(kOidNlo, TlvBytes("WDI_TLV_NETWORK_LIST_OFFLOAD_PARAMETERS",
                                            TlvBytes("WDI_TLV_NETWORK_LIST_OFFLOAD_CONFIG",
                                                     Cat({U32(0), U32(0), U32(2), U32(2), U32(7)}))))
                  .status,
              NDIS_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SleepForDiscovery());
    EXPECT_FALSE(station->Wake().GetState().nlo.running) << "an empty list";
    ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
}

}  // namespace
