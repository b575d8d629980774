// The host starts and stops an access point end to end: the group-owner
// port, the operation-mode and start-AP tasks, the firmware's beacon on the
// air at the interval with the elements the host's settings call for (the
// bytes written out below), tshark reading the capture clean, the stop
// silencing the beacon and nothing left in the pools.  And the starts the
// driver refuses: on a station port, on a group that already runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../air/tshark.h"
#include "ossim/control.h"
#include "support/station_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t k100nsPerTu = 10240;

// The elements of a beacon (after the 36 bytes of header and fixed fields).
std::vector<std::pair<uint8_t, Bytes>> Elements(const Bytes& frame) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    for (size_t at = 36; at + 2 <= frame.size() && at + 2 + frame[at + 1] <= frame.size(); at += 2 + frame[at + 1]) {
        out.emplace_back(frame[at], Bytes(frame.begin() + at + 2, frame.begin() + at + 2 + frame[at + 1]));
    }
    return out;
}
// The lines of tshark's output that hold a field value (its notes left out).
size_t ValueLines(const std::string& out, const std::string& value) {
    size_t n = 0, at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (out.compare(at, end - at, value) == 0) n++;
        at = end + 1;
    }
    return n;
}

std::optional<Bytes> Element(const Bytes& frame, uint8_t id) {
    for (auto& [eid, body] : Elements(frame))
        if (eid == id) return body;
    return std::nullopt;
}

struct Case {
    const char* what;
    uint32_t auth, cipher;
    std::optional<uint32_t> channel, band;
    uint8_t expectChannel;
    bool fiveGhz;
};

class ApStartTest : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
    sim::ApRequest Request(const Case& c) {
        sim::ApRequest r;
        r.ssid = {'K', 'q', 'S', 'o', 'f', 't', 'A', 'p'};
        r.auth = c.auth;
        r.unicast = r.multicast = c.cipher;
        r.channel = c.channel;
        r.band = c.band;
        r.beaconPeriod = 100;
        r.dtimPeriod = 2;
        return r;
    }
    std::vector<sim::Kq5210Beacon::Sent> Beacons() { return station->Beacon().Beacons(); }
};

TEST_F(ApStartTest, BeaconsAtTheIntervalWithTheElementsAndStopWithTheAccessPoint) {
    const Case cases[] = {
        {"open on channel 6", sim::kAuthOpen, sim::kCipherNone, 6, std::nullopt, 6, false},
        {"WPA2 on channel 36", sim::kAuthRsnaPsk, sim::kCipherCcmp, 36, std::nullopt, 36, true},
        // One 2.4 GHz band and no channel: channel 11.
        {"WPA2 on the 2.4 GHz band", sim::kAuthRsnaPsk, sim::kCipherCcmp, std::nullopt, WDI_BAND_ID_2400, 11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = testing::TempDir() + "kq_ap_start_" + std::to_string(getpid()) + ".pcap";
        std::string error;
        ASSERT_TRUE(station->StartCapture(path, &error)) << error;
        const size_t before = Beacons().size();

        auto started = station->StartAp(Request(c));
        ASSERT_TRUE(started.started) << "port 0x" << std::hex << started.port.headerStatus << " start 0x"
                                     << (started.start ? started.start->headerStatus : 0);
        const sim::air::MacAddress own{started.port.mac};
        ossim::SleepFor100ns(1050 * 10000LL);   // 1.05 s: ten or eleven beacons

        std::vector<sim::Kq5210Beacon::Sent> sent = Beacons();
        sent.erase(sent.begin(), sent.begin() + (long)before);
        ASSERT_GE(sent.size(), 10u);
        ASSERT_LE(sent.size(), 11u);
        for (size_t i = 1; i < sent.size(); i++) {
            EXPECT_EQ(sent[i].time100ns - sent[i - 1].time100ns, 100 * k100nsPerTu) << "beacon " << i;
        }
        const Bytes ssid = {0x4B, 0x71, 0x53, 0x6F, 0x66, 0x74, 0x41, 0x70};   // "KqSoftAp"
        const Bytes rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        const Bytes rsn = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                           0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
        int lastDtim = -1;
        for (const auto& b : sent) {
            const Bytes& f = b.frame;
            ASSERT_GE(f.size(), 36u);
            EXPECT_EQ(b.channel, c.expectChannel);
            EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x80, 0x00, 0x00, 0x00}));
            EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 10), Bytes(6, 0xFF));
            EXPECT_EQ(Bytes(f.begin() + 10, f.begin() + 16), Bytes(own.b.begin(), own.b.end()));
            EXPECT_EQ(Bytes(f.begin() + 16, f.begin() + 22), Bytes(own.b.begin(), own.b.end()));
            EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 34), (Bytes{100, 0}));   // 100 TU
            // ESS, and Privacy with WPA2 only.
            EXPECT_EQ(Bytes(f.begin() + 34, f.begin() + 36),
                      (c.auth == sim::kAuthOpen ? Bytes{0x01, 0x00} : Bytes{0x11, 0x00}));
            EXPECT_EQ(Element(f, 0), ssid);
            EXPECT_EQ(Element(f, 1), rates);
            if (c.fiveGhz) {
                EXPECT_FALSE(Element(f, 3).has_value());
            } else {
                EXPECT_EQ(Element(f, 3), (Bytes{c.expectChannel}));
            }
            if (c.auth == sim::kAuthOpen) {
                EXPECT_FALSE(Element(f, 48).has_value());
            } else {
                EXPECT_EQ(Element(f, 48), rsn);
            }
            // WMM parameter element: OUI 00:50:F2, type 2, subtype 1, version 1.
            auto wmm = Element(f, 221);
            ASSERT_TRUE(wmm.has_value());
            ASSERT_EQ(wmm->size(), 24u);
            EXPECT_EQ(Bytes(wmm->begin(), wmm->begin() + 6), (Bytes{0x00, 0x50, 0xF2, 0x02, 0x01, 0x01}));
            // TIM: DTIM period 2, nothing buffered.
            auto tim = Element(f, 5);
            ASSERT_TRUE(tim.has_value());
            ASSERT_EQ(tim->size(), 4u);
            EXPECT_EQ(Bytes(tim->begin() + 1, tim->end()), (Bytes{0x02, 0x00, 0x00}));
            if (lastDtim >= 0) {
                EXPECT_EQ((*tim)[0], lastDtim == 0 ? 1 : 0) << "DTIM count goes 1, 0, 1, 0";
            }
            lastDtim = (*tim)[0];
            // HT as the port is configured: capabilities and operation on the group's channel.
            auto htCap = Element(f, 45);
            auto htOp = Element(f, 61);
            ASSERT_TRUE(htCap.has_value());
            ASSERT_TRUE(htOp.has_value());
            EXPECT_EQ(htCap->size(), 26u);
            ASSERT_EQ(htOp->size(), 22u);
            EXPECT_EQ((*htOp)[0], c.expectChannel);
            EXPECT_EQ(Element(f, 191).has_value(), c.fiveGhz);
            EXPECT_EQ(Element(f, 192).has_value(), c.fiveGhz);
            if (c.fiveGhz) {
                EXPECT_EQ(Element(f, 191)->size(), 12u);
                EXPECT_EQ(Element(f, 192)->size(), 5u);
            }
        }

        auto stopped = station->StopAp();
        ASSERT_TRUE(stopped.stop.completion.has_value());
        EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(stopped.deleted.has_value());
        EXPECT_EQ(stopped.deleted->headerStatus, NDIS_STATUS_SUCCESS);
        const size_t atStop = Beacons().size();
        ossim::SleepFor100ns(500 * 10000LL);
        EXPECT_EQ(Beacons().size(), atStop) << "beacons after the stop";
        for (uint8_t bss = 0; bss < sim::Kq5210Beacon::kBssCount; bss++) EXPECT_FALSE(station->Beacon().Beaconing(bss));
        ASSERT_TRUE(station->StopCapture(&error)) << error;

        if (airtest::HaveTshark()) {
            EXPECT_EQ(airtest::TsharkProblems(path), std::vector<std::string>{});
            const std::string filter = "wlan.fc.type_subtype == 0x0008 && wlan.bssid == " + own.ToString() +
                                       " && wlan.ssid == \"KqSoftAp\"";
            const std::string out = airtest::RunTshark("-r '" + path + "' -Y '" + filter + "' -T fields -e wlan.ssid");
            EXPECT_EQ(ValueLines(out, "4b71536f66744170"), sent.size()) << out;
            // tshark reads the RSN element's AKM as PSK (2) in every WPA2 beacon.
            const std::string rsnOut = airtest::RunTshark("-r '" + path + "' -Y 'wlan.bssid == " + own.ToString() +
                                                          " && wlan.rsn.akms.type == 2' -T fields -e wlan.ssid");
            EXPECT_EQ(ValueLines(rsnOut, "4b71536f66744170"), c.auth == sim::kAuthOpen ? 0u : sent.size()) << rsnOut;
        }
        unlink(path.c_str());
    }
    EXPECT_EQ(station->Beacon().GetCounters().refused, 0u);
}

TEST_F(ApStartTest, StartsTheDriverRefuses) {
    const Case open = {"open", sim::kAuthOpen, sim::kCipherNone, 6, std::nullopt, 6, false};
    // The station port is no group-owner port: not supported, and completed
    // so that the host does not wait.
    auto onStation = station->StartApTask(station->StationPort()->portNumber, Request(open));
    ASSERT_TRUE(onStation.completion.has_value());
    EXPECT_EQ(onStation.headerStatus, STATUS_NOT_SUPPORTED);
    auto stopOnStation = station->StopApTask(station->StationPort()->portNumber);
    ASSERT_TRUE(stopOnStation.completion.has_value());
    EXPECT_EQ(stopOnStation.headerStatus, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Beacons().empty());

    // A group that runs refuses a second start and keeps beaconing.
    auto started = station->StartAp(Request(open));
    ASSERT_TRUE(started.started);
    auto again = station->StartApTask(started.port.portNumber, Request(open));
    ASSERT_TRUE(again.completion.has_value());
    EXPECT_EQ(again.headerStatus, STATUS_INVALID_DEVICE_STATE);
    const size_t n = Beacons().size();
    ossim::SleepFor100ns(300 * 10000LL);
    EXPECT_GE(Beacons().size(), n + 2);
    auto stopped = station->StopAp();
    EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);

    // Stopped, the port takes a new start again.
    auto restarted = station->StartAp(Request(open));
    EXPECT_TRUE(restarted.started);
    EXPECT_EQ(station->StopAp().stop.headerStatus, NDIS_STATUS_SUCCESS);
}

// The adapter reports no radar detection: a start on a radar channel is
// refused with a status and sends no beacon; a band's candidates skip them;
// a channel the driver takes instead of the host's is said to the host
// before the start completes.
TEST_F(ApStartTest, NoBeaconOnARadarChannelAndASubstituteIsSaidAtOnce) {
    for (uint32_t radar : {52u, 64u, 100u, 144u}) {
        SCOPED_TRACE(radar);
        ossim::ClearTrace();
        const size_t before = Beacons().size();
        auto started = station->StartAp(Request({"radar", sim::kAuthOpen, sim::kCipherNone, radar, std::nullopt, 0, true}));
        ASSERT_TRUE(started.start.has_value());
        ASSERT_TRUE(started.start->completion.has_value()) << "the host was left waiting";
        EXPECT_EQ(started.start->headerStatus, STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(ossim::TraceContains("needs radar detection"));
        ossim::SleepFor100ns(300 * 10000LL);
        EXPECT_EQ(Beacons().size(), before) << "a beacon on a radar channel";
        (void)station->StopAp();
    }

    // The 5 GHz band with the host's channels 52, 100 and 149: 149.
    {
        sim::ApRequest r = Request({"band", sim::kAuthOpen, sim::kCipherNone, std::nullopt, WDI_BAND_ID_5000, 0, true});
        r.bandChannels = {52, 100, 149};
        auto started = station->StartAp(r);
        ASSERT_TRUE(started.started);
        ossim::SleepFor100ns(300 * 10000LL);
        auto sent = Beacons();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().channel, 149);
        EXPECT_FALSE(started.substitutedChannel.has_value()) << "no channel was asked for";
        EXPECT_EQ(station->StopAp().stop.headerStatus, NDIS_STATUS_SUCCESS);
    }

    // Channel 14 is outside the built-in world's domain (US): the driver runs
    // the group elsewhere and the host hears where before the completion.
    const size_t indications = station->Host().Indications().size();
    auto started = station->StartAp(Request({"14", sim::kAuthOpen, sim::kCipherNone, 14u, std::nullopt, 0, false}));
    ASSERT_TRUE(started.started);
    ASSERT_TRUE(started.substitutedChannel.has_value());
    EXPECT_TRUE(started.substituteBeforeCompletion);
    ossim::SleepFor100ns(300 * 10000LL);
    auto sent = Beacons();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().channel, *started.substitutedChannel);
    EXPECT_NE(*started.substitutedChannel, 14u);
    // The indication's TLVs as WDI lays them out: WDI_TLV_P2P_CHANNEL_NUMBER
    // (0x82: "GL", 4 for the global classes, the class, the channel) and
    // WDI_TLV_P2P_CHANNEL_INDICATE_REASON (0x102: 1, a new connection).
    const uint8_t ch = (uint8_t)*started.substitutedChannel;
    const uint8_t cls = ch <= 13 ? 81 : ch <= 48 ? 115 : ch >= 149 && ch <= 161 ? 124 : 125;
    std::optional<Bytes> tlvs;
    auto all = station->Host().Indications();
    for (size_t i = indications; i < all.size(); i++)
        if (all[i].statusCode == (NDIS_STATUS)0x40050054) tlvs = all[i].tlvs;
    ASSERT_TRUE(tlvs.has_value());
    EXPECT_EQ(*tlvs, (Bytes{0x82, 0x00, 0x08, 0x00, 'G', 'L', 0x04, cls, ch, 0, 0, 0, 0x02, 0x01, 0x04, 0x00, 1, 0, 0, 0}));
    EXPECT_EQ(station->StopAp().stop.headerStatus, NDIS_STATUS_SUCCESS);

    // A channel the driver takes as asked is not said again.
    auto six = station->StartAp(Request({"6", sim::kAuthOpen, sim::kCipherNone, 6u, std::nullopt, 6, false}));
    ASSERT_TRUE(six.started);
    EXPECT_FALSE(six.substitutedChannel.has_value());
    EXPECT_EQ(station->StopAp().stop.headerStatus, NDIS_STATUS_SUCCESS);
}

}  // namespace

namespace {

// Each firmware command of the start left unanswered by the chip: the host's
// start-AP task always completes (a lost channel grant with a failure and no
// beacon), the stop and the port's deletion go through, and nothing is left
// in the pools at the close.
TEST_F(ApStartTest, EachStartCommandUnansweredStillCompletesTheTask) {
    const Case open = {"open", sim::kAuthOpen, sim::kCipherNone, 6, std::nullopt, 6, false};
    struct Fault {
        uint8_t cid;
        const char* what;
        bool startFails;
        bool eitherWay = false;   // the outcome depends on which of two waits ends first
    };
    const Fault faults[] = {
        {0x1C, "channel privilege", true},  {0x11, "BSS activation", false, true}, {0x12, "BSS information", false},
        {0x14, "station-record removal", false}, {0x18, "beacon update", false}, {0x15, "BSS created", false},
        {0x19, "radio resources", false},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        const int id = station->Chip().FaultSilentCommand(f.cid, 1);
        // The unanswered command's wait runs past the start task's budget.
        station->Host().AllowOverBudget(OID_WDI_TASK_START_AP, std::string("no answer to the ") + f.what + " command");
        const size_t before = Beacons().size();
        auto started = station->StartAp(Request(open));
        ASSERT_TRUE(started.port.decoded);
        ASSERT_TRUE(started.start.has_value());
        ASSERT_TRUE(started.start->completion.has_value()) << "the start-AP task never completed";
        EXPECT_GE(station->Chip().FaultFired(id), 1) << "the command was never sent";
        if (f.eitherWay) {
            // The activation's wait and the channel grant's run side by side:
            // the start succeeds or fails, but it completes.
        } else if (f.startFails) {
            EXPECT_NE(started.start->headerStatus, NDIS_STATUS_SUCCESS);
            ossim::SleepFor100ns(300 * 10000LL);
            EXPECT_EQ(Beacons().size(), before) << "a group without its channel beacons";
        } else {
            EXPECT_EQ(started.start->headerStatus, NDIS_STATUS_SUCCESS);
        }
        auto stopped = station->StopAp();
        ASSERT_TRUE(stopped.stop.completion.has_value());
        EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(stopped.deleted.has_value());
        EXPECT_EQ(stopped.deleted->headerStatus, NDIS_STATUS_SUCCESS);
        station->Chip().ClearFaults();
        // The unanswered command holds its slot of the command ring until its
        // waiter gives up (10 s); the next row starts on a free ring.
        ossim::SleepFor100ns(11 * 10000000LL);
    }
    // The adapter still starts a group afterwards.
    auto started = station->StartAp(Request(open));
    EXPECT_TRUE(started.started);
    EXPECT_EQ(station->StopAp().stop.headerStatus, NDIS_STATUS_SUCCESS);
}

}  // namespace
