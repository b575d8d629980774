// Wi-Fi Direct discovery end to end in the world with Wi-Fi Direct peers
// (sim/world/worlds/p2p.json): the host's discover task finds each peer, with
// its P2P and WPS elements, during the discovery and again at its end, and
// no legacy network; the driver's probe requests carry the P2P element with
// its listen channel; a searching peer gets the device's probe response with
// the host's name; a close in the middle of a discovery completes it; a
// connected station keeps its channel through the listen periods; tshark
// reads every frame on the air.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "Common/mlme/MlmeBuffer.h"
#include "air/tshark.h"
#include "kq_build_paths.h"
#include "os/wdi_ids.h"
#include "sim/host/HostP2p.h"
#include "support/station_fixture.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kHostName = "KqTestHost";
constexpr NDIS_STATUS kDiscoveryComplete = (NDIS_STATUS)0x4005003D;

// The frames on the air, as the medium's tap hands them over.
class AirLog {
public:
    void Attach(sim::WorldAir& air) {
        air.Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            std::lock_guard<std::mutex> g(mu_);
            frames_.push_back(f);
        });
    }
    void Detach(sim::WorldAir& air) { air.Medium().SetTap(nullptr); }
    // Management frames of `subtype` sent by `sa`.
    std::vector<sim::air::RxFrame> From(uint8_t subtype, const uint8_t* sa) {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<sim::air::RxFrame> out;
        for (const auto& f : frames_) {
            if (f.frame.size() >= 24 && f.frame[0] == (uint8_t)(subtype << 4) &&
                std::equal(sa, sa + 6, f.frame.begin() + 10)) {
                out.push_back(f);
            }
        }
        return out;
    }

private:
    std::mutex mu_;
    std::vector<sim::air::RxFrame> frames_;
};

// The elements of a probe request (after its header) or a probe response
// (after the header and 12 bytes of fixed fields), as a scan result so that
// DecodeP2pDevice reads them.
sim::ScanResult AsEntry(const Bytes& frame, bool request) {
    sim::ScanResult r;
    Bytes body(frame.begin() + 24, frame.end());
    if (request) body.insert(body.begin(), 12, 0);   // DecodeP2pDevice walks after fixed fields
    r.probeResponse = body;
    return r;
}

bool HasElevenBRate(const Bytes& frame, size_t at) {
    while (at + 2 <= frame.size()) {
        uint8_t id = frame[at], len = frame[at + 1];
        if (at + 2 + len > frame.size()) break;
        if (id == 1 || id == 50) {
            for (size_t i = 0; i < len; i++) {
                uint8_t rate = frame[at + 2 + i] & 0x7F;
                if (rate == 2 || rate == 4 || rate == 11 || rate == 22) return true;
            }
        }
        at += 2 + len;
    }
    return false;
}

class P2pPeersTest : public StationTest {
protected:
    void SetUp() override {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p.json");
        if (!r.ok()) GTEST_SKIP() << "no Wi-Fi Direct world: " << r.error;
        OpenStation(*r.world);
    }
    void TearDown() override {
        if (station) air.Detach(station->Air());
        StationTest::TearDown();
    }
    USHORT MakeDevice(uint32_t listen = sim::kP2pListenOff) {
        sim::DevicePortOutcome d = sim::CreateDevicePort(*station);
        EXPECT_TRUE(d.ok);
        sim::P2pAdvertisement adv;
        adv.deviceAddress = d.port.mac;
        adv.name = kHostName;
        EXPECT_EQ(sim::SetAdvertisement(station->Host(), d.port.portNumber, adv), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(sim::SetListenState(station->Host(), d.port.portNumber, listen), NDIS_STATUS_SUCCESS);
        return d.port.portNumber;
    }
    const UCHAR* Own(USHORT port) { return A()->Ports[port]->OwnMacAddress; }
    // The BSSIDs of the world's access points (legacy networks).
    std::set<std::string> LegacyBssids() {
        std::set<std::string> out;
        for (const auto& ap : world.accessPoints) out.insert(ap.bssid.ToString());
        return out;
    }
    std::string Path(const char* name) { return testing::TempDir() + "kq_p2p_e2e_" + std::to_string(getpid()) + name; }
    AirLog air;
};

TEST_F(P2pPeersTest, EachPeerIsIndicatedDuringAndAtTheEndWithItsElementsAndNoLegacyNetwork) {
    USHORT n = MakeDevice();
    air.Attach(station->Air());
    sim::P2pDiscoverRequest req;
    req.timeMs = 3000;
    sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), n, req);
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ(out.completion->statusCode, kDiscoveryComplete);
    EXPECT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_LE(out.elapsed100ns, 3000LL * 10000 + 10000000) << "within its time (and a second of slack)";

    std::map<std::string, int> seen;
    const std::set<std::string> legacy = LegacyBssids();
    for (const sim::ScanResult& e : out.entries) {
        EXPECT_EQ(legacy.count(e.bssid.ToString()), 0u) << e.bssid.ToString() << ": a legacy network indicated";
        std::optional<sim::P2pDevice> d = sim::DecodeP2pDevice(e);
        ASSERT_TRUE(d.has_value()) << e.bssid.ToString();
        EXPECT_TRUE(d->hasP2p) << e.bssid.ToString();
        EXPECT_TRUE(d->hasWps) << e.bssid.ToString();
        EXPECT_FALSE(d->name.empty()) << e.bssid.ToString();
        seen[d->deviceAddress.ToString()]++;
    }
    ASSERT_FALSE(seen.empty()) << "no peer found";
    for (const auto& [address, count] : seen) EXPECT_GE(count, 2) << address << ": during and at the end";
    // The phone always listens and the printer's group beacons: both are
    // found in every discovery; the 802.11b-only phone only searches.
    for (const char* address : {"02:4b:50:00:00:01", "02:4b:50:00:00:04"}) {
        EXPECT_EQ(seen.count(address), 1u) << address << " not found";
    }
    EXPECT_EQ(seen.count("02:4b:50:00:00:06"), 0u) << "the searching 802.11b-only phone found";

    // The driver's probe requests search for "DIRECT-" at OFDM rates with
    // the P2P element naming its listen channel.
    auto probes = air.From(4, Own(n));
    ASSERT_FALSE(probes.empty());
    for (const auto& p : probes) {
        ASSERT_GE(p.frame.size(), 33u);
        EXPECT_EQ(std::string(p.frame.begin() + 26, p.frame.begin() + 26 + p.frame[25]), "DIRECT-");
        EXPECT_FALSE(HasElevenBRate(p.frame, 24));
        std::optional<sim::P2pDevice> d = sim::DecodeP2pDevice(AsEntry(p.frame, true));
        ASSERT_TRUE(d.has_value() && d->hasP2p);
        EXPECT_EQ(d->listenChannel, A()->Ports[n]->P2p.ListenChannel);
    }
}

// The laptop and the tablet are in find: they listen on their channel for
// a random 100 to 300 TU between search passes.  The host's discovery runs
// for its time (less the margin its countdown keeps, and less the last
// listen phase that no longer fits with 100 ms to spare), searching the
// social channels again after the first full pass, so one discovery meets
// both within its first seconds, and the phone and the printer besides.
TEST_F(P2pPeersTest, OneDiscoveryRunsItsTimeAndMeetsEveryPeerInFind) {
    USHORT n = MakeDevice();
    sim::P2pDiscoverRequest req;
    req.timeMs = 10000;
    sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), n, req);
    ASSERT_TRUE(out.completion.has_value());
    ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_GE(out.elapsed100ns, 8500LL * 10000) << "ended before its countdown of 9,000 ms";
    EXPECT_LE(out.elapsed100ns, 10000LL * 10000) << "ran past the host's time";
    std::set<std::string> missing = {"02:4b:50:00:00:01", "02:4b:50:00:00:02", "02:4b:50:00:00:03",
                                     "02:4b:50:00:00:04"};
    for (const sim::ScanResult& e : out.entries) {
        std::optional<sim::P2pDevice> d = sim::DecodeP2pDevice(e);
        if (d) missing.erase(d->deviceAddress.ToString());
    }
    EXPECT_TRUE(missing.empty()) << "not met: " << *missing.begin();
}

TEST_F(P2pPeersTest, ASearchingPeerGetsTheProbeResponseWithTheHostsName) {
    USHORT n = MakeDevice(sim::kP2pListenHigh);
    air.Attach(station->Air());
    ossim::SleepFor100ns(5LL * 10000000);
    auto answers = air.From(5, Own(n));
    ASSERT_FALSE(answers.empty()) << "no searching peer answered";
    for (const auto& a : answers) {
        std::optional<sim::P2pDevice> d = sim::DecodeP2pDevice(AsEntry(a.frame, false));
        ASSERT_TRUE(d.has_value() && d->hasP2p);
        EXPECT_EQ(d->name, kHostName);
        EXPECT_EQ(a.frame[4] & 1, 0) << "sent to the searcher";
    }
}

TEST_F(P2pPeersTest, ACloseInTheMiddleOfADiscoveryCompletesItAndLeavesNothing) {
    USHORT n = MakeDevice();
    sim::P2pDiscoverRequest req;
    req.timeMs = 10000;
    sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), n, req, false);
    ASSERT_EQ(out.request.status, NDIS_STATUS_SUCCESS);
    ossim::SleepFor100ns(500LL * 10000);
    NDIS_STATUS closed = NDIS_STATUS_FAILURE;
    EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left";
    EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
    bool completed = false;
    for (const auto& r : station->Host().Indications()) completed |= r.statusCode == kDiscoveryComplete;
    EXPECT_TRUE(completed) << "the close completes the discover task";
    station->Host().ForgetOutstandingTask();
    station.reset();
}

// The station joins the world's open network on channel 36; the device's
// listen periods on its social channel each end back there.
TEST_F(P2pPeersTest, AConnectedStationKeepsItsChannelThroughTheListenPeriods) {
    const sim::air::ApConfig* home = nullptr;
    for (const auto& ap : world.accessPoints) {
        if (!ap.rsnPassphrase && !ap.rsn && !ap.wpa) home = &ap;
    }
    ASSERT_NE(home, nullptr) << "no open network in the world";
    ASSERT_EQ(station->Connect(sim::SingleBssRequest(home->ssid, home->bssid, home->channel.number)).headerStatus,
              NDIS_STATUS_SUCCESS);
    USHORT n = MakeDevice(sim::kP2pListenHigh);
    ossim::SleepFor100ns(5LL * 10000000);
    // The host ends the listen state; the period under way, if any, ends
    // with it (waited for on the machine's clock).
    ASSERT_EQ(sim::SetListenState(station->Host(), n, sim::kP2pListenOff), NDIS_STATUS_SUCCESS);
    auto visits = station->Firmware().OffChannelVisits();
    for (int ms = 0; ms < 2000 && !visits.empty() && visits.back().left100ns == 0; ms++) {
        ossim::SleepFor100ns(10000);
        visits = station->Firmware().OffChannelVisits();
    }
    ASSERT_FALSE(visits.empty()) << "no listen period off the station's channel";
    for (const auto& v : visits) {
        EXPECT_NE(v.channel.number, home->channel.number);
        EXPECT_EQ(v.returnTo.number, home->channel.number) << "back on the station's channel";
        EXPECT_NE(v.left100ns, 0) << "every listen period ends";
    }
    EXPECT_EQ(station->Air().Find(home->name)->AssociatedCount(), 1u) << "still associated";
}

TEST_F(P2pPeersTest, TsharkReadsTheDiscoveryOnTheAirWithoutAMalformedField) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string pcap = Path("discover.pcap");
    std::string error;
    ASSERT_TRUE(station->StartCapture(pcap, &error)) << error;
    USHORT n = MakeDevice(sim::kP2pListenAutomatic);
    sim::P2pDiscoverRequest req;
    req.timeMs = 3000;
    sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), n, req);
    ASSERT_TRUE(out.completion.has_value());
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    EXPECT_TRUE(airtest::TsharkProblems(pcap).empty());
    const std::string self = sim::air::MacAddress{{Own(n)[0], Own(n)[1], Own(n)[2], Own(n)[3], Own(n)[4], Own(n)[5]}}
                                 .ToString();
    std::string listen = airtest::TsharkFields("-r " + pcap + " -Y 'wlan.fc.type_subtype==4 && wlan.sa==" + self +
                                               "' -T fields -e wifi_p2p.listen_channel.channel_number");
    EXPECT_NE(listen.find(std::to_string(A()->Ports[n]->P2p.ListenChannel)), std::string::npos) << listen;
    unlink(pcap.c_str());
}

// p2p-crowd.json: 41 devices in listen on the social channels, more than
// the 30 records of the discovery table.  Each discovery indicates at most
// 30 distinct devices, all of them the world's, completes with success;
// a second one does the same, and the close leaves nothing behind.
class P2pCrowdTest : public StationTest {
protected:
    void SetUp() override {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p-crowd.json");
        ASSERT_TRUE(r.ok()) << r.error;
        OpenStation(*r.world);
    }
};

TEST_F(P2pCrowdTest, ACrowdPastTheTablesLimitFillsThemAndNothingBreaks) {
    constexpr size_t kDiscoveryRecords = 30;
    std::set<std::string> world;
    world.insert("02:4b:50:00:00:01");
    for (size_t i = 0; i < 40; i++) {
        char address[18];
        std::snprintf(address, sizeof address, "02:4b:50:01:%02zx:%02zx", i >> 8, i & 0xff);
        world.insert(address);
    }
    sim::DevicePortOutcome d = sim::CreateDevicePort(*station);
    ASSERT_TRUE(d.ok);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first discovery" : "second discovery");
        sim::P2pDiscoverRequest req;
        req.timeMs = 3000;
        sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), d.port.portNumber, req);
        ASSERT_TRUE(out.completion.has_value());
        EXPECT_EQ(out.completion->statusCode, kDiscoveryComplete);
        EXPECT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
        std::set<std::string> found;
        for (const sim::ScanResult& e : out.entries) {
            std::optional<sim::P2pDevice> p = sim::DecodeP2pDevice(e);
            ASSERT_TRUE(p.has_value()) << e.bssid.ToString();
            found.insert(p->deviceAddress.ToString());
        }
        EXPECT_GE(found.size(), 20u) << "the crowd answered in the open";
        EXPECT_LE(found.size(), kDiscoveryRecords) << "more devices than the discovery table holds";
        for (const auto& address : found) EXPECT_EQ(world.count(address), 1u) << address << ": not of the world";
    }
    NDIS_STATUS closed = NDIS_STATUS_FAILURE;
    EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
    EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
    station.reset();
}

}  // namespace
}  // namespace kqtest

namespace kqtest {
namespace {

// p2p-search.json: two devices in find, each searching the social channels
// and listening 100 to 300 TU on its own channel in turn.  The host's
// discovery, with its listen state off, meets both; and the driver listens
// between its search chunks, so each peer, searching while the driver
// listens, hears the driver's probe response on the driver's listen channel
// and meets it too.
class P2pSearchWorldTest : public StationTest {
protected:
    void SetUp() override {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p-search.json");
        ASSERT_TRUE(r.ok()) << r.error;
        OpenStation(*r.world);
    }
};

TEST_F(P2pSearchWorldTest, TwoDevicesInFindAndTheDriverInFindMeetEachOther) {
    sim::DevicePortOutcome d = sim::CreateDevicePort(*station);
    ASSERT_TRUE(d.ok);
    const USHORT n = d.port.portNumber;
    sim::P2pAdvertisement adv;
    adv.deviceAddress = d.port.mac;
    adv.name = kHostName;
    ASSERT_EQ(sim::SetAdvertisement(station->Host(), n, adv), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(sim::SetListenState(station->Host(), n, sim::kP2pListenOff), NDIS_STATUS_SUCCESS);
    auto& peers = station->Air().P2pDevices();
    ASSERT_EQ(peers.size(), 2u);
    for (const auto& p : peers) ASSERT_EQ(p->Config().find, sim::air::P2pFindMode::Find);

    sim::P2pDiscoverRequest req;
    req.timeMs = 6000;
    sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), n, req);
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ(out.completion->statusCode, kDiscoveryComplete);
    std::set<std::string> found;
    for (const sim::ScanResult& e : out.entries) {
        std::optional<sim::P2pDevice> p = sim::DecodeP2pDevice(e);
        if (p) found.insert(p->deviceAddress.ToString());
    }
    const UCHAR* own = A()->Ports[n]->OwnMacAddress;
    const sim::air::MacAddress self{{own[0], own[1], own[2], own[3], own[4], own[5]}};
    const uint8_t listen = A()->Ports[n]->P2p.ListenChannel;
    for (const auto& p : peers) {
        const std::string name = p->Config().deviceName;
        EXPECT_EQ(found.count(p->Config().deviceAddress.ToString()), 1u) << name << " not met by the driver";
        bool heard = false;
        for (const sim::air::P2pResponder& r : p->Responders()) {
            if (r.deviceAddress != self) continue;
            heard = true;
            EXPECT_EQ(r.deviceName, kHostName) << name;
            EXPECT_EQ(r.channel.number, listen) << name << ": answered off the driver's listen channel";
        }
        EXPECT_TRUE(heard) << name << " never heard the driver answer while it searched";
    }
}

}  // namespace
}  // namespace kqtest
