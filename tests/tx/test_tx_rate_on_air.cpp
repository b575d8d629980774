// The air charges each frame of the driver at the rate its transmit
// descriptor fixes, else at the chip's pick for the link, and the capture's
// radiotap header says which: tshark reads the legacy rate, the HT MCS
// field and the VHT field of frames the real driver sent through the host's
// data path, with port 0's fixed rate set through the private control device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "air/tshark.h"
#include "ossim/devio.h"
#include "support/data_frames.h"
#include "support/station_fixture.h"

namespace {

constexpr uint32_t kIoctl = 0x00170002;
constexpr uint32_t kFixedRate = 0xFFFCF00F;

class TxRateOnAirTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        capture = testing::TempDir() + "kq_tx_rate_" + std::to_string(getpid()) + ".pcap";
        world = sim::DefaultWorld();
        station = std::make_unique<sim::SimStation>(world);
        station->Air().Medium().SetAirtime(true);
        std::string error;
        ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (file) ossim::CloseDevice(file);
        StationTest::TearDown();
        ::unlink(capture.c_str());
    }
    // One frame of `etherType` to the peer behind the access point, its
    // first payload byte `mark`; true once the host has it back.
    bool Send(const sim::air::MacAddress& bssid, uint16_t etherType, uint8_t mark) {
        const sim::air::ApDataConfig peer;
        std::vector<uint8_t> f = kqtest::ToDsDataHeader(bssid, station->StationPort()->mac, peer.peer);
        const uint8_t llc[] = {0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(etherType >> 8), (uint8_t)etherType};
        f.insert(f.end(), llc, llc + sizeof llc);
        f.push_back(mark);
        f.resize(f.size() + 99, mark);
        sim::HostDatapath& dp = station->Host().Datapath();
        const size_t before = dp.CompletedCount();
        dp.Queue({f});
        dp.Send(0, WDI_PEER_ANY, 0);
        for (int i = 0; i < 2000 && dp.CompletedCount() == before; i++) ossim::SleepFor100ns(10000);
        if (dp.CompletedCount() == before || !station->Chip().WaitIdle()) return false;
        // A QoS frame under a block-ack agreement waits in the firmware's
        // aggregation queue after the host has it back: it is on the air
        // (and in the capture) only once that queue is empty.
        for (int i = 0; i < 2000 && station->Firmware().Aggregation().Queued() != 0; i++) ossim::SleepFor100ns(10000);
        return station->Firmware().Aggregation().Queued() == 0;
    }
    // Port 0's fixed transmit rate (enable, mode, bandwidth, MCS, streams, short GI).
    void FixRate(uint32_t mode, uint32_t bandwidth, uint32_t mcs, uint32_t streams, uint32_t shortGi) {
        if (!file) {
            ASSERT_EQ(ossim::OpenDevice("\\\\.\\KQXWLAN", ossim::Caller::Administrator, &file), STATUS_SUCCESS);
        }
        std::vector<uint8_t> in = {(uint8_t)kFixedRate, (uint8_t)(kFixedRate >> 8), (uint8_t)(kFixedRate >> 16),
                                   (uint8_t)(kFixedRate >> 24)};
        std::vector<uint8_t> out(40, 0);
        const uint32_t fields[] = {1, mode, bandwidth, mcs, streams, shortGi};
        for (size_t k = 0; k < 6; k++) {
            for (int i = 0; i < 4; i++) out[4 * k + i] = (uint8_t)(fields[k] >> (8 * i));
        }
        auto r = ossim::DeviceIoControl(file.get(), kIoctl, in, out);
        ASSERT_TRUE(r->Done());
        ASSERT_EQ(r->Status(), STATUS_SUCCESS);
    }

    std::string capture;
    std::shared_ptr<ossim::DeviceFile> file;
};

TEST_F(TxRateOnAirTest, FramesGoAtTheirDescriptorsRateAndRadiotapSaysIt) {
    auto c = ScanAndConnect("guest-5g");
    ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    const sim::air::MacAddress bssid = WorldAp("guest-5g").bssid;
    ASSERT_TRUE(Send(bssid, 0x88B5, 0xA1)) << "plain data: the chip's pick for the link";
    ASSERT_TRUE(Send(bssid, 0x0806, 0xA2)) << "ARP: the descriptor fixes OFDM 6 Mbit/s on 5 GHz";
    FixRate(2, 0, 7, 0, 1);
    ASSERT_TRUE(Send(bssid, 0x88B5, 0xA3)) << "port 0's fixed rate: HT MCS 7, short GI";
    FixRate(4, 1, 8, 1, 0);
    ASSERT_TRUE(Send(bssid, 0x88B5, 0xA4)) << "port 0's fixed rate: VHT MCS 8, two streams, 40 MHz";
    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed: the capture is not read";

    // Per marked frame: tshark's data rate, HT MCS, GI and width, VHT MCS, streams and width.
    const std::string out = airtest::TsharkFields(
        "-r '" + capture + "' -Y 'wlan.fc.type == 2 && wlan.ta == " + sim::air::MacAddress{station->StationPort()->mac}.ToString() +
        "' -T fields -E separator=, -E occurrence=f -e llc.type -e data.data -e wlan_radio.data_rate -e radiotap.mcs.index "
        "-e radiotap.mcs.gi -e radiotap.mcs.bw -e radiotap.vht.mcs.0 -e radiotap.vht.nss.0 -e radiotap.vht.bw");
    auto fields = [](const std::string& line) {
        std::vector<std::string> f;
        std::istringstream s(line);
        for (std::string x; std::getline(s, x, ',');) f.push_back(x);
        f.resize(9);
        return f;
    };
    // The mark is the first payload byte; tshark decodes the ARP frame as
    // ARP (no data field): it is the one of EtherType 0x0806.
    std::map<std::string, std::string> byMark;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto f = fields(line);
        const std::string mark = f[0] == "0x0806" ? "a2" : f[1].substr(0, 2);
        if (!mark.empty() && !byMark.count(mark)) byMark[mark] = line;
    }
    ASSERT_EQ(byMark.size(), 4u) << out;
    const auto plain = fields(byMark["a1"]), arp = fields(byMark["a2"]), ht = fields(byMark["a3"]),
               vht = fields(byMark["a4"]);
    // The chip's pick for the 2-stream 80 MHz link at -63 dBm: VHT MCS 7,
    // 2 streams, 80 MHz (radiotap bandwidth 4), short GI: 650 Mbit/s.
    EXPECT_EQ(plain[2], "650") << byMark["a1"];
    EXPECT_EQ(plain[6], "7") << byMark["a1"];
    EXPECT_EQ(plain[7], "2") << byMark["a1"];
    EXPECT_EQ(plain[8], "4") << byMark["a1"];
    EXPECT_EQ(arp[2], "6") << byMark["a2"];
    EXPECT_EQ(ht[3], "7") << byMark["a3"];
    EXPECT_EQ(ht[4], "1") << "short guard interval: " << byMark["a3"];
    EXPECT_EQ(ht[5], "0") << "20 MHz: " << byMark["a3"];
    EXPECT_NEAR(std::atof(ht[2].c_str()), 72.2, 0.1) << byMark["a3"];
    EXPECT_EQ(vht[6], "8") << byMark["a4"];
    EXPECT_EQ(vht[7], "2") << byMark["a4"];
    EXPECT_EQ(vht[8], "1") << "40 MHz: " << byMark["a4"];
    EXPECT_NEAR(std::atof(vht[2].c_str()), 324.0, 0.1) << byMark["a4"];
}

}  // namespace
