// The air at scale: a full scan by the firmware's scan engine over crowded
// worlds of 125 to 1,000 access points.  Every access point is heard, the
// frames handed to radios grow with the access points (not their square),
// the access points cost no thread each, and a 1,000-AP scan takes well
// under a second of wall time.
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "air_fixture.h"
#include "chip/scan_command.h"
#include "sim/chip/Kq5210Scan.h"
#include "sim/world/CrowdedWorld.h"

namespace airtest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

size_t ProcessThreads() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct ScanCost {
    uint64_t frames = 0, deliveries = 0;
    size_t heard = 0;
    double wallMs = 0;
};

ScanCost ScanCrowd(size_t count) {
    sim::World world = sim::CrowdedWorld(count);
    sim::WorldAir air(world);
    sim::Kq5210Scan::Options o;
    o.radio.position = world.station.position;
    sim::Kq5210Scan engine(air.Medium(), o);
    engine.SetSink([](int, std::vector<uint8_t>) {});
    air.StartAll();
    kqtest::ScanCommand cmd;
    cmd.listType = 0;   // the firmware's full list: both bands
    cmd.ssids = {""};
    const auto wall = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine.OnCommand(3, cmd.Bytes()));
    EXPECT_TRUE(engine.WaitScansEnded(1, 10LL * 10000000));
    ScanCost c;
    c.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    air.StopAll();
    c.frames = air.Medium().FramesOnAir();
    c.deliveries = air.Medium().Deliveries();
    std::vector<MacAddress> heard;
    const auto scans = engine.Scans();
    if (scans.empty()) return c;
    for (const auto& v : scans[0].visits) heard.insert(heard.end(), v.bssids.begin(), v.bssids.end());
    std::sort(heard.begin(), heard.end(), [](const auto& a, const auto& b) { return a.b < b.b; });
    c.heard = (size_t)(std::unique(heard.begin(), heard.end()) - heard.begin());
    return c;
}

class AirScaleTest : public AirTest {};

TEST_F(AirScaleTest, DoublingTheAccessPointsAtMostDoublesTheScansCost) {
    std::map<size_t, ScanCost> cost;
    for (size_t n : {125, 250, 500, 1000}) {
        cost[n] = ScanCrowd(n);
        SCOPED_TRACE(n);
        EXPECT_EQ(cost[n].heard, n) << "every access point is within reach";
        // Per access point: its probe request copies on the channels scanned
        // actively, its answer and the beacons the station hears.
        EXPECT_LE(cost[n].deliveries, 3 * n);
    }
    for (size_t n : {125, 250, 500}) {
        SCOPED_TRACE(n);
        EXPECT_LE(cost[2 * n].deliveries, cost[n].deliveries * 21 / 10);
        EXPECT_LE(cost[2 * n].frames, cost[n].frames * 21 / 10);
    }
    // Wall time stands for the square a per-radio walk would cost: under a
    // sanitizer it says nothing.
    if (!kSanitized) {
        EXPECT_LT(cost[1000].wallMs, 1000.0);
    }
    RecordProperty("wall_ms_1000", std::to_string((int)cost[1000].wallMs));
}

TEST_F(AirScaleTest, AThousandAccessPointsCostNoThreadEach) {
    const size_t threadsBefore = ProcessThreads();
    const size_t heapBefore = mallinfo2().uordblks;
    {
        sim::WorldAir air(sim::CrowdedWorld(1000));
        air.StartAll();
        ossim::SleepFor100ns(300 * kMs);   // three beacons each
        // One queue thread for all of them (a sanitizer may start one of its own).
        EXPECT_LE(ProcessThreads(), threadsBefore + 3) << "threads for 1,000 access points";
        const size_t heapAfter = mallinfo2().uordblks;
        if (heapAfter > heapBefore) {
            EXPECT_LT((heapAfter - heapBefore) / 1000, 8u * 1024) << "bytes of heap per access point";
        }
        EXPECT_EQ(air.Medium().FramesOnAir(), 3000u);
        EXPECT_EQ(air.Medium().Deliveries(), 0u) << "no station: nobody hears a beacon";
        air.StopAll();
        EXPECT_EQ(air.Medium().Events().Pending(), 0u);
    }
}

}  // namespace
}  // namespace airtest
