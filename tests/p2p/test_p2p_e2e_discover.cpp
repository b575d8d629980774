// Wi-Fi Direct discovery as the host runs it: the device port, the
// advertisement and listen-state settings, the discover task with its TLVs,
// its refusals, its abort and the state it leaves in the device port.
// Expected TLV bytes come from the WDI reference tables.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "Common/mlme/MlmeBuffer.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pMs.h"
#include "kq_build_paths.h"
#include "os/wdi_ids.h"
#include "os/wdi_p2p_discover.h"
#include "sim/host/HostP2p.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;
using wdiref::Cat;
using wdiref::TlvBytes;
using wdiref::U32;

constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr NDIS_STATUS kMissingTlv = (NDIS_STATUS)0xC001001B;
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;
constexpr NDIS_STATUS kInvalidOid = (NDIS_STATUS)0xC0010017;
constexpr NDIS_STATUS kDiscoveryComplete = (NDIS_STATUS)0x4005003D;

// WDI_TLV_P2P_DISCOVER_MODE in its table's field order: discover type u32,
// complete-discovery u8, scan type u32, service discovery u32, repeat u8,
// time between scans u32.
Bytes Mode(uint32_t type, uint32_t scanType) {
    Bytes v = Cat({U32(type), {1}, U32(scanType), U32(1), {2}, U32(250)});
    return TlvBytes("WDI_TLV_P2P_DISCOVER_MODE", v);
}
Bytes Dwell(uint32_t maxMs) { return TlvBytes("WDI_TLV_SCAN_DWELL_TIME", Cat({U32(30), U32(110), U32(maxMs)})); }
Bytes BandChannels(uint32_t band, std::initializer_list<uint32_t> channels) {
    Bytes list;
    for (uint32_t c : channels) list = Cat({list, U32(c)});
    return TlvBytes("WDI_TLV_BAND_CHANNEL",
                    Cat({TlvBytes("WDI_TLV_BANDID", U32(band)), TlvBytes("WDI_TLV_CHANNEL_INFO_LIST", list)}));
}
Bytes Ssid(const std::string& s) { return TlvBytes("WDI_TLV_SSID", Bytes(s.begin(), s.end())); }

struct Parsed {
    NDIS_STATUS status;
    WDI_TASK_P2P_DISCOVER_PARAMETERS p{};
};
Parsed Parse(const Bytes& tlvs) {
    Parsed out;
    WDI_TLV_CONTEXT ctx{};
    out.status = WdiTlvParseTaskP2pDiscover((ULONG)tlvs.size(), tlvs.data(), &ctx, &out.p);
    return out;
}

TEST(P2pDiscoverTlvs, TheTasksTlvsAsTheTablesLayThemOut) {
    Bytes ie = {221, 6, 0x50, 0x6F, 0x9A, 0x0A, 0x00, 0x00};
    Bytes full = Cat({Mode(3, 2), Dwell(3000),
                      TlvBytes("WDI_TLV_P2P_DISCOVERY_CHANNEL_SETTINGS",
                               Cat({TlvBytes("WDI_TLV_P2P_LISTEN_DURATION", Cat({U32(500), U32(100)})),
                                    BandChannels(1, {1, 6, 11}), BandChannels(2, {36, 149})})),
                      Ssid("DIRECT-ab"), Ssid("DIRECT-cd"), TlvBytes("WDI_TLV_VENDOR_SPECIFIC_IE", ie),
                      TlvBytes("WDI_TLV_P2P_INCLUDE_LISTEN_CHANNEL", {1})});
    Parsed r = Parse(full);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.p.DiscoverType, 3u);
    EXPECT_EQ(r.p.ScanType, 2u);
    EXPECT_EQ(r.p.CompleteDeviceDiscovery, 1u);
    EXPECT_EQ(r.p.ServiceDiscoveryType, 1u);
    EXPECT_EQ(r.p.ScanRepeatCount, 2u);
    EXPECT_EQ(r.p.TimeBetweenScans, 250u);
    EXPECT_EQ(r.p.DiscoveryTimeMs, 3000u);
    EXPECT_EQ(r.p.ListenCycleMs, 500u);
    EXPECT_EQ(r.p.ListenExpectedMs, 100u);
    ASSERT_EQ(r.p.ChannelCount, 5u);
    EXPECT_EQ(Bytes(r.p.Channel, r.p.Channel + 5), (Bytes{1, 6, 11, 36, 149}));
    ASSERT_EQ(r.p.SsidCount, 2u);
    EXPECT_EQ(std::string((const char*)r.p.Ssid[1], r.p.SsidLength[1]), "DIRECT-cd");
    ASSERT_EQ(r.p.IeLength, ie.size());
    EXPECT_EQ(Bytes(r.p.Ie, r.p.Ie + r.p.IeLength), ie);
    EXPECT_EQ(r.p.IncludeListenChannel, 1u);
    WdiTlvCleanupTaskP2pDiscover(&r.p);

    // What the simulated host generates reads back the same.
    WDI_TASK_P2P_DISCOVER_PARAMETERS copy = r.p;
    copy.Ie = ie.data();
    copy.IeLength = (USHORT)ie.size();
    Bytes again(4096);
    again.resize(WdiTlvGenerateTaskP2pDiscover(&copy, again.data(), (ULONG)again.size()));
    Parsed back = Parse(again);
    ASSERT_EQ(back.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(back.p.ChannelCount, 5u);
    EXPECT_EQ(back.p.DiscoveryTimeMs, 3000u);
    WdiTlvCleanupTaskP2pDiscover(&back.p);
}

TEST(P2pDiscoverTlvs, RefusedStreams) {
    Bytes mode17 = TlvBytes("WDI_TLV_P2P_DISCOVER_MODE", Bytes(17, 0));
    Bytes truncated = Cat({Mode(3, 1), Dwell(1000)});
    truncated.resize(truncated.size() - 3);
    const struct {
        const char* name;
        Bytes tlvs;
        NDIS_STATUS status;
    } cases[] = {
        {"no discover mode", Dwell(1000), kMissingTlv},
        {"no dwell time", Mode(3, 1), kMissingTlv},
        {"a discover mode of 17 bytes", Cat({mode17, Dwell(1000)}), kInvalidData},
        {"two discover modes", Cat({Mode(3, 1), Mode(3, 1), Dwell(1000)}), kInvalidData},
        {"an SSID of 33 bytes", Cat({Mode(3, 1), Dwell(1000), Ssid(std::string(33, 'x'))}), kInvalidData},
        {"vendor IEs of 1,025 bytes",
         Cat({Mode(3, 1), Dwell(1000), TlvBytes("WDI_TLV_VENDOR_SPECIFIC_IE", Bytes(1025, 0xDD))}), kInvalidData},
        {"a band entry without its band",
         Cat({Mode(3, 1), Dwell(1000),
              TlvBytes("WDI_TLV_P2P_DISCOVERY_CHANNEL_SETTINGS",
                       TlvBytes("WDI_TLV_BAND_CHANNEL", TlvBytes("WDI_TLV_CHANNEL_INFO_LIST", U32(6))))}),
         kInvalidData},
        {"a TLV running past the stream", truncated, kOverflow},
    };
    for (const auto& c : cases) {
        Parsed r = Parse(c.tlvs);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.p.Ie, nullptr) << c.name << ": a refused parse keeps nothing";
    }
}

// A device port on an open station, and what the host sets on it.
class P2pDiscoverTest : public StationTest {
protected:
    void SetUp() override { OpenStation(WorldWithPeers()); }
    static sim::World WorldWithPeers() {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p.json");
        return r.ok() ? *r.world : sim::DefaultWorld();
    }
    USHORT MakeDevice() {
        sim::DevicePortOutcome d = sim::CreateDevicePort(*station);
        EXPECT_TRUE(d.ok) << "device port";
        return d.port.portNumber;
    }
    PPORT_BLOCK Port(USHORT n) { return A()->Ports[n]; }
    // Sends a discover task of 10 s on device port `n` and waits until the
    // discovery runs.
    ::testing::AssertionResult StartLongDiscovery(USHORT n) {
        sim::P2pDiscoverRequest req;
        req.timeMs = 10000;
        sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), n, req, false);
        if (out.request.status != NDIS_STATUS_SUCCESS) {
            return ::testing::AssertionFailure() << "the discover task's status 0x" << std::hex << out.request.status;
        }
        for (int i = 0; i < 100 && !P2pMsIsDiscoveryRunning(A()); i++) ossim::SleepFor100ns(100000);
        if (!P2pMsIsDiscoveryRunning(A())) return ::testing::AssertionFailure() << "the discovery never runs";
        return ::testing::AssertionSuccess();
    }
    NDIS_STATUS Set(ULONG oid, const Bytes& tlvs, USHORT port) {
        sim::RequestOptions o;
        o.wdiPortId = port;
        return station->Host().SendRaw(oid, tlvs, o).status;
    }
    // Aborts the outstanding discover task and waits for its completion.
    std::optional<sim::IndicationRecord> Abort(const sim::DiscoverOutcome& out, USHORT port) {
        station->Host().Abort(OID_WDI_TASK_P2P_DISCOVER, out.request.transactionId, port);
        return station->Host().WaitTaskComplete(10LL * 10000000);
    }
    // Whether the timer is still armed 100 ms of virtual time on (the
    // abort's own 1 ms end of the scan may still be due when the task has
    // completed).
    bool TimerArmed(ULONG timer) {
        PPORT_BLOCK p0 = Port(0);
        for (int i = 0; i < 100; i++) {
            if (p0 == nullptr || ReadUCharAcquire(&p0->Mlme.Timers.Timer[timer].Armed) == 0) return false;
            ossim::SleepFor100ns(10000);
        }
        return true;
    }
};

TEST_F(P2pDiscoverTest, TheDeviceModeMakesADevicePortWithItsOwnBss) {
    USHORT n = MakeDevice();
    PPORT_BLOCK d = Port(n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->PortType, PORT_TYPE_P2P_DEVICE);
    EXPECT_EQ(d->SubMode, PORT_SUBTYPE_P2P_DEVICE);
    EXPECT_EQ(d->P2p.DevicePortNumber, n);
    EXPECT_NE(d->BssIndex, Port(0)->BssIndex) << "the device has a BSS slot of its own";
    EXPECT_TRUE(d->BssActive);
}

TEST_F(P2pDiscoverTest, AdvertisementAndListenStateReachTheDevice) {
    USHORT n = MakeDevice();
    sim::P2pAdvertisement adv;
    adv.name = "Living Room";
    adv.configMethods = 0x0080;
    adv.primaryType = {7, {0x00, 0x50, 0xF2, 0x04}, 1};
    adv.secondaryTypes = {{0x0001, {0x00, 0x50, 0xF2, 0x04}, 0x0005}};
    adv.groupCapability = 0x0A;   // persistent group, intra-BSS distribution
    adv.maxClients = 0;
    adv.wpsVersions = 3;
    ASSERT_EQ(Set(OID_WDI_SET_ADVERTISEMENT_INFORMATION, sim::AdvertisementTlvs(adv), n), NDIS_STATUS_SUCCESS);
    PPORT_BLOCK d = Port(n);
    EXPECT_EQ(std::string((const char*)d->P2p.DeviceName, d->P2p.DeviceNameLength), "Living Room");
    EXPECT_EQ(d->P2p.ConfigMethods, 0x0080);
    EXPECT_EQ(Bytes(d->P2p.PrimaryDeviceType, d->P2p.PrimaryDeviceType + 8),
              (Bytes{0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01}));
    ASSERT_EQ(d->P2p.SecondaryTypeCount, 1u);
    EXPECT_EQ(Bytes(d->P2p.SecondaryTypes[0], d->P2p.SecondaryTypes[0] + 8),
              (Bytes{0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05}));
    EXPECT_EQ(d->P2p.GroupCapability, 0x0A | 0x04) << "no group size: the group limit bit";
    EXPECT_EQ(d->P2p.DeviceCapability, 0x25);
    EXPECT_EQ(d->Wdi.P2p.WpsVersion, 2u) << "bit 1 of the WPS versions: version 2";

    const struct {
        uint32_t state;
        NDIS_STATUS status;
        UCHAR listen;
        ULONG discovery;
    } listens[] = {
        {sim::kP2pListenHigh, NDIS_STATUS_SUCCESS, 1, P2P_ENABLE_LISTEN_ONLY},
        {sim::kP2pListenOff, NDIS_STATUS_SUCCESS, 0, P2P_IDLE},
        {sim::kP2pListenAutomatic, NDIS_STATUS_SUCCESS, 1, P2P_ENABLE_LISTEN_ONLY},
        {sim::kP2pListenOff, NDIS_STATUS_SUCCESS, 0, P2P_IDLE},
        {sim::kP2pListenPassive, NDIS_STATUS_SUCCESS, 1, P2P_ENABLE_LISTEN_ONLY},
        {4, kInvalidData, 1, P2P_ENABLE_LISTEN_ONLY},   // refused: nothing changes
    };
    for (const auto& l : listens) {
        EXPECT_EQ(Set(OID_WDI_SET_P2P_LISTEN_STATE, sim::ListenStateTlvs(l.state, 6), n), l.status) << l.state;
        EXPECT_EQ(d->Wdi.P2p.ListenEnabled, l.listen) << l.state;
        EXPECT_EQ(d->P2p.DiscoveryState.Load(), l.discovery) << l.state;
    }
}

TEST_F(P2pDiscoverTest, ARequestTheDeviceCannotRunCompletesAtOnceWithItsStatus) {
    MakeDevice();
    // The station port is no Wi-Fi Direct port.
    sim::P2pDiscoverRequest req;
    sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), 0, req);
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ(out.completion->statusCode, kDiscoveryComplete);
    EXPECT_EQ(out.headerStatus, kInvalidOid);
    EXPECT_FALSE(AdapterFlagTest(A(), ADAPTER_FLAG_HOST_SCAN));
}

TEST_F(P2pDiscoverTest, TheRequestSetsTheDiscoveryAndAnAbortEndsIt) {
    USHORT n = MakeDevice();
    PPORT_BLOCK d = Port(n);
    // Discovery time -> countdown: 100 ms less below a second, 200 ms up to
    // five, a second above.
    const struct {
        uint32_t timeMs;
        USHORT countdown;
        std::vector<std::string> ssids;
    } cases[] = {
        {3000, 2800, {}},
        {800, 700, {"DIRECT-"}},
        {10000, 9000, {"DIRECT-xy-Printer"}},
    };
    for (const auto& c : cases) {
        std::mutex mu;
        std::set<std::string> probeSsids;
        const sim::air::MacAddress self{{d->OwnMacAddress[0], d->OwnMacAddress[1], d->OwnMacAddress[2],
                                         d->OwnMacAddress[3], d->OwnMacAddress[4], d->OwnMacAddress[5]}};
        station->Air().Medium().SetTap([&](const std::string&, const sim::air::RxFrame& f) {
            if (f.frame.size() < 26 || f.frame[0] != 0x40) return;
            if (!std::equal(self.b.begin(), self.b.end(), f.frame.begin() + 10)) return;
            std::lock_guard<std::mutex> g(mu);
            if (f.frame[24] == 0) probeSsids.insert(std::string(f.frame.begin() + 26, f.frame.begin() + 26 + f.frame[25]));
        });
        sim::P2pDiscoverRequest req;
        req.timeMs = c.timeMs;
        req.ssids = c.ssids;
        sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), n, req, false);
        ASSERT_EQ(out.request.status, NDIS_STATUS_SUCCESS);
        // The request has run once its discovery runs (the last one's ended
        // with its completion).
        for (int i = 0; i < 100 && !P2pMsIsDiscoveryRunning(A()); i++) ossim::SleepFor100ns(100000);
        ASSERT_TRUE(P2pMsIsDiscoveryRunning(A())) << c.timeMs;
        // The request's search command, which the scan it started turns
        // into the search.
        const ULONG state = d->P2p.DiscoveryState.Load();
        EXPECT_TRUE(state == P2P_SEARCH_COMMAND || state == P2P_SEARCH) << c.timeMs << ": " << state;
        EXPECT_EQ(d->Wdi.P2p.DiscoveryCountdownMs, c.countdown) << c.timeMs;
        EXPECT_EQ(d->Wdi.P2p.DiscoverType, (ULONG)WDI_P2P_DISCOVER_TYPE_AUTO);
        // Let the firmware go through some channels, then the host gives up.
        ossim::SleepFor100ns(300LL * 10000);
        std::optional<sim::IndicationRecord> done = Abort(out, n);
        station->Air().Medium().SetTap(nullptr);
        ASSERT_TRUE(done.has_value()) << c.timeMs << ": the abort completes the task";
        EXPECT_EQ(done->statusCode, kDiscoveryComplete);
        EXPECT_FALSE(TimerArmed(MLME_TIMER_SCAN_REQUEST_TIMEOUT)) << c.timeMs;
        EXPECT_FALSE(TimerArmed(MLME_TIMER_P2P_LISTEN_PHASE)) << c.timeMs;
        EXPECT_FALSE(AdapterFlagTest(A(), ADAPTER_FLAG_SCANNING));
        std::lock_guard<std::mutex> g(mu);
        // The driver searches for "DIRECT-" unless the host names a group.
        const std::string want = c.ssids.empty() || c.ssids[0] == "DIRECT-" ? "DIRECT-" : c.ssids[0];
        for (const std::string& s : probeSsids) EXPECT_EQ(s, want) << c.timeMs;
    }
}

}  // namespace
}  // namespace kqtest

namespace kqtest {
namespace {

// The host resets the device port while its discovery runs: the reset is
// refused while the discover task is pending, the discovery still ends
// within its time, and the reset that follows leaves no timer running.
// A discovery whose time runs out while a pass of its scan is on the air:
// the scan is cancelled at the chip as the host is told the discovery is
// over, so no scan runs on after it, and no fault is traced.
TEST_F(P2pDiscoverTest, TheTimeRunningOutMidScanCancelsTheScan) {
    USHORT n = MakeDevice();
    sim::P2pDiscoverRequest req;
    req.timeMs = 1000;
    const uint64_t cancelsBefore = station->Firmware().GetCounters().cancels;
    ossim::ClearTrace();
    sim::DiscoverOutcome out = sim::RunDiscover(station->Host(), n, req);
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ(out.completion->statusCode, kDiscoveryComplete);
    ossim::SleepFor100ns(100LL * 10000);
    EXPECT_EQ(station->Firmware().GetCounters().cancels, cancelsBefore + 1) << "the pass under way is cancelled";
    EXPECT_EQ(TraceCount("discovery scan not aborted"), 0u);
    EXPECT_FALSE(AdapterFlagTest(A(), ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN));
}

TEST_F(P2pDiscoverTest, ADot11ResetDuringADiscoveryWaitsForItsEnd) {
    USHORT n = MakeDevice();
    PPORT_BLOCK d = Port(n);
    ASSERT_TRUE(StartLongDiscovery(n));
    const ULONG state = d->P2p.DiscoveryState.Load();
    EXPECT_TRUE(state == P2P_SEARCH_COMMAND || state == P2P_SEARCH) << state;
    ossim::SleepFor100ns(300LL * 10000);
    WDI_TASK_DOT11_RESET_PARAMETERS p{};
    p.SetDefaultMib = 1;
    std::vector<uint8_t> tlvs(256);
    ULONG written = 0;
    WDI_TLV_CONTEXT ctx{};
    ASSERT_EQ(WdiTlvGenerateMessage(&g_WdiMsgTaskDot11Reset, &p, &ctx, tlvs.data(), (ULONG)tlvs.size(), &written),
              NDIS_STATUS_SUCCESS);
    tlvs.resize(written);
    sim::RequestOptions o;
    o.wdiPortId = n;
    o.allowSecondTask = true;
    sim::RequestResult refused = station->Host().SendRaw(OID_WDI_TASK_DOT11_RESET, tlvs, o);
    EXPECT_NE(refused.status, NDIS_STATUS_SUCCESS) << "a second task while the discovery is pending";
    auto discoverDone = station->Host().WaitTaskComplete(10LL * 10000000);
    ASSERT_TRUE(discoverDone.has_value()) << "the discovery's task completes";
    EXPECT_EQ(discoverDone->statusCode, kDiscoveryComplete);
    o.allowSecondTask = false;
    sim::RequestResult reset = station->Host().SendRaw(OID_WDI_TASK_DOT11_RESET, tlvs, o);
    ASSERT_EQ(reset.status, NDIS_STATUS_SUCCESS);
    auto resetDone = station->Host().WaitTaskComplete(5LL * 10000000);
    ASSERT_TRUE(resetDone.has_value());
    EXPECT_EQ(resetDone->statusCode, NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE);
    EXPECT_FALSE(P2pMsIsDiscoveryRunning(A()));
    EXPECT_FALSE(TimerArmed(MLME_TIMER_SCAN_REQUEST_TIMEOUT));
    EXPECT_FALSE(TimerArmed(MLME_TIMER_P2P_LISTEN_PHASE));
    EXPECT_FALSE(AdapterFlagTest(A(), ADAPTER_FLAG_HOST_SCAN));
}

}  // namespace
}  // namespace kqtest

namespace kqtest {
namespace {

// The close comes while a discovery runs: the P2P command thread is running
// its ticks and listen steps on the device port, and the MLME thread its scan
// passes, when the closing thread tears the device port down.  The tear-down
// runs inside the machine gate, between their commands and actions (the
// verifier reports a tear-down outside it, and under the thread sanitizer the
// threads race on the port's Wi-Fi Direct state without it), and a command
// queued behind it is dropped, not run on the torn-down port.
TEST_F(P2pDiscoverTest, TheCloseTearsTheDeviceDownBetweenTheCommandsOfARunningDiscovery) {
    for (int round = 0; round < 3; round++) {
        if (round > 0) OpenStation(WorldWithPeers());
        USHORT n = MakeDevice();
        ASSERT_TRUE(StartLongDiscovery(n));
        // Each round closes at another point of the discovery's cycle.
        ossim::SleepFor100ns((250LL + 130LL * round) * 10000);
        // Ticks queued right up to the close: each one either runs before
        // the tear-down or is dropped.
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(NT_SUCCESS(KQEnqueueInternalCmd(A(), Port(n), 0x20000003u, nullptr, 0)));
        }
        station->Host().Datapath().ReturnHeldReceives();
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
        EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(ossim::ArmedTimers().empty()) << ossim::ArmedTimers().size() << " timer(s) still armed";
        station.reset();
        for (const auto& r : ossim::Reports()) ADD_FAILURE() << "round " << round << ": [" << r.kind << "] " << r.text;
        ossim::ClearReports();
    }
}

}  // namespace
}  // namespace kqtest
