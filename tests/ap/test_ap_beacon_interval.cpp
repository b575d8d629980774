// The access point's beacon interval: the host's start request names a
// beacon period; the firmware beacons at that period on the air (spacing
// and the interval field), and a period of 0 falls back to 100 TU.  tshark
// reads the interval field and the spacing from the capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../air/tshark.h"
#include "ossim/control.h"
#include "support/station_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t k100nsPerTu = 10240;

class ApBeaconIntervalTest : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
};

TEST_F(ApBeaconIntervalTest, BeaconsGoOutAtTheHostsPeriod) {
    struct Row {
        uint32_t period;     // the host's beacon period
        uint16_t expectTu;   // what goes on the air
    };
    const Row rows[] = {{50, 50}, {300, 300}, {0, 100}};
    for (const Row& r : rows) {
        SCOPED_TRACE("beacon period " + std::to_string(r.period));
        const std::string path = testing::TempDir() + "kq_ap_interval_" + std::to_string(getpid()) + ".pcap";
        std::string error;
        ASSERT_TRUE(station->StartCapture(path, &error)) << error;
        const size_t before = station->Beacon().Beacons().size();

        sim::ApRequest req;
        req.ssid = {'K', 'q', 'B', 'e', 'a', 'c', 'o', 'n'};
        req.auth = sim::kAuthOpen;
        req.unicast = req.multicast = sim::kCipherNone;
        req.channel = 6;
        req.beaconPeriod = r.period;
        req.dtimPeriod = 1;
        auto started = station->StartAp(req);
        ASSERT_TRUE(started.started);
        const sim::air::MacAddress own{started.port.mac};
        // Twelve intervals and a half: at least twelve beacons before the stop.
        ossim::SleepFor100ns((int64_t)r.expectTu * k100nsPerTu * 25 / 2);
        auto stopped = station->StopAp();
        ASSERT_TRUE(stopped.stop.completion.has_value());
        ASSERT_TRUE(station->StopCapture(&error)) << error;

        auto sent = station->Beacon().Beacons();
        sent.erase(sent.begin(), sent.begin() + (long)before);
        ASSERT_GE(sent.size(), 12u);
        for (size_t i = 0; i < sent.size(); i++) {
            const Bytes& f = sent[i].frame;
            ASSERT_GE(f.size(), 36u);
            EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 34), (Bytes{(uint8_t)r.expectTu, (uint8_t)(r.expectTu >> 8)}))
                << "beacon " << i;
            if (i > 0) {
                EXPECT_EQ(sent[i].time100ns - sent[i - 1].time100ns, (int64_t)r.expectTu * k100nsPerTu)
                    << "beacon " << i;
            }
        }
        if (airtest::HaveTshark()) {
            // The interval field and the spacing (microseconds) as tshark reads them.
            const std::string out =
                airtest::RunTshark("-r '" + path + "' -Y 'wlan.fc.type_subtype == 0x0008 && wlan.bssid == " +
                                   own.ToString() + "' -T fields -e wlan.fixed.beacon -e frame.time_epoch");
            std::istringstream lines(out);
            std::string line;
            size_t n = 0;
            double last = -1;
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::string interval, epoch;
                if (line.empty() || !std::isdigit((unsigned char)line[0]) || !(fields >> interval >> epoch)) continue;
                n++;
                EXPECT_EQ(std::strtoul(interval.c_str(), nullptr, 0), r.expectTu) << line;
                const double t = std::strtod(epoch.c_str(), nullptr);
                if (last >= 0) {
                    EXPECT_NEAR((t - last) * 1e6, r.expectTu * 1024.0, 1.0) << line;
                }
                last = t;
            }
            EXPECT_EQ(n, sent.size()) << out;
        }
        unlink(path.c_str());
    }
}

}  // namespace
