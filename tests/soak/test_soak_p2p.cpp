// Soak: Wi-Fi Direct discoveries of the peers of p2p.json, one after another
// on one device port, as `kqsim p2p find` runs them: each completes, finds
// every peer of the world, and leaves the driver at rest as after the first;
// memory and the cost of a discovery stay flat.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kq_build_paths.h"
#include "os/wdi_ids.h"
#include "ossim/control.h"
#include "sim/host/HostP2p.h"
#include "sim/world/SimWorld.h"
#include "soak/soak.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace {

constexpr NDIS_STATUS kDiscoveryComplete = (NDIS_STATUS)0x4005003D;

class SoakP2pTest : public kqtest::StationTest {};

TEST_F(SoakP2pTest, DiscoveriesOfTheWifiDirectWorldLeaveTheDriverAtRest) {
    const uint64_t discoveries = soak::Scaled(100);
    auto loaded = sim::LoadWorld(KQ_WORLDS_DIR "/p2p.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    // The devices that answer every search: those always in listen and the
    // group owners (a device that runs find or searches only is found when
    // its listen periods meet the discovery's search).
    std::set<std::string> always;
    for (const auto& d : loaded.world->p2pDevices) {
        if (d.group || d.find == sim::air::P2pFindMode::Listen) always.insert(d.deviceAddress.ToString());
    }
    ASSERT_FALSE(always.empty());
    OpenStation(*loaded.world);
    if (HasFatalFailure()) return;
    station->Chip().SetTxRecording(false);
    sim::DevicePortOutcome device = sim::CreateDevicePort(*station);
    ASSERT_TRUE(device.ok);
    const USHORT port = device.port.portNumber;
    sim::P2pAdvertisement adv;
    adv.deviceAddress = device.port.mac;
    adv.name = "KqSoak";
    ASSERT_EQ(sim::SetAdvertisement(station->Host(), port, adv), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(sim::SetListenState(station->Host(), port, sim::kP2pListenOff), NDIS_STATUS_SUCCESS);

    kqtest::RestState rest;
    soak::Pace pace(discoveries);
    uint64_t midKiB = 0;
    const double wallStart = soak::WallSeconds();
    for (uint64_t n = 1; n <= discoveries; n++) {
        sim::P2pDiscoverRequest req;
        req.timeMs = 1000;
        sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), port, req);
        ASSERT_EQ(out.request.status, NDIS_STATUS_SUCCESS) << "discovery " << n;
        ASSERT_TRUE(out.completion.has_value()) << "discovery " << n << ": never completed";
        ASSERT_EQ(out.completion->statusCode, kDiscoveryComplete) << "discovery " << n;
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS) << "discovery " << n;
        std::set<std::string> found;
        for (const sim::ScanResult& e : out.entries) {
            if (auto d = sim::DecodeP2pDevice(e)) found.insert(d->deviceAddress.ToString());
        }
        for (const std::string& a : always) ASSERT_EQ(found.count(a), 1u) << "discovery " << n << ": " << a << " not found";
        // A one-shot timer of the discovery may live on a little: up to 5 s.
        const std::string why = kqtest::SettleToRest(A(), n == 1 ? nullptr : &rest, 40000);
        ASSERT_TRUE(why.empty()) << "after discovery " << n << ":" << why;
        if (n == 1) rest = kqtest::TakeSettledRestState(A());
        // The history of the discovery goes (the chip model keeps the record
        // of a scan the device port's search still runs).
        ASSERT_TRUE(station->ForgetHistory()) << "discovery " << n;
        pace.At(n);
        if (n == discoveries / 10) midKiB = soak::ResidentKiB();
        if (n % (discoveries / 10 == 0 ? 1 : discoveries / 10) == 0) soak::Progress("discoveries", n, discoveries);
    }
    const double wall = soak::WallSeconds() - wallStart;
    const uint64_t endKiB = soak::ResidentKiB();
    std::printf("soak: %llu Wi-Fi Direct discoveries in %.1f s wall (%.1f cycles/s), memory %llu KiB after a tenth, "
                "%llu KiB at the end, first tenth %.2f s, last tenth %.2f s\n",
                (unsigned long long)discoveries, wall, (double)discoveries / wall, (unsigned long long)midKiB,
                (unsigned long long)endKiB, pace.FirstTenth(), pace.LastTenth());
    if (discoveries >= 10) {
        // A tenth this short is within what a loaded machine adds now and
        // then: a tenth of a second of slack.
        EXPECT_TRUE(pace.Flat(0.1)) << "the cost per discovery grew: " << pace.Describe();
        std::printf("soak: %s\n", pace.DescribeHeap().c_str());
        EXPECT_TRUE(pace.HeapFlat()) << "the heap grew: " << pace.DescribeHeap();
    }
}

}  // namespace
