// The driver-run road reaches the devices the host names: a host older
// than NDIS 6.30 (read once, at the driver's entry) sends the discover task
// with a device filter list, and the driver, finding that device in its
// discovery, forms the group itself.  A device that listens gets the
// driver's own GO negotiation request; a client listed in a group owner's
// Group Info is reached through its group owner with a device
// discoverability request.  The world is sim/world/worlds/p2p.json (the
// "phone" listening on channel 6, the "printer" group owner on channel 6
// with the "camera" as its client); the frames are read off the air with
// tshark.  A newer host keeps the formation: the same request leaves the
// target list empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pTables.h"
#include "air/tshark.h"
#include "kq_build_paths.h"
#include "os/wdi_ids.h"
#include "os/wdi_p2p_discover.h"
#include "ossim/control.h"
#include "sim/air/Pcap.h"
#include "sim/host/HostP2p.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::air::MacAddress;

constexpr uint32_t kNdis620 = 0x00060014;
constexpr uint32_t kNdis630 = 0x0006001E;
const MacAddress kPhone{{0x02, 0x4b, 0x50, 0x00, 0x00, 0x01}};
const MacAddress kPrinterGroup{{0x02, 0x4b, 0x50, 0x00, 0x01, 0x04}};
const MacAddress kCamera{{0x02, 0x4b, 0x50, 0x00, 0x00, 0x05}};

// P2P public action frames the device sends, as the air carried them.
class SentFrames {
public:
    void Attach(sim::WorldAir& air, const MacAddress& from) {
        from_ = from;
        air.Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            const Bytes& b = f.frame;
            if (b.size() < 32 || b[0] != 0xD0 || b[24] != 4 || b[25] != 9) return;
            if (!std::equal(from_.b.begin(), from_.b.end(), b.begin() + 10)) return;
            std::lock_guard<std::mutex> g(mu_);
            frames_.push_back(b);
        });
    }
    void Detach(sim::WorldAir& air) { air.Medium().SetTap(nullptr); }
    // The first frame of `subtype`, waiting on the virtual clock.
    std::optional<Bytes> WaitFor(uint8_t subtype, int64_t timeout100ns) {
        int64_t end = ossim::Now100ns() + timeout100ns;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mu_);
                for (const Bytes& b : frames_) {
                    if (b[30] == subtype) return b;
                }
            }
            if (ossim::Now100ns() >= end) return std::nullopt;
            ossim::SleepFor100ns(100000);
        }
    }
    // The `n`-th (from 0) frame of `subtype`, waiting on the virtual clock.
    std::optional<Bytes> WaitForNth(uint8_t subtype, size_t n, int64_t timeout100ns) {
        int64_t end = ossim::Now100ns() + timeout100ns;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mu_);
                size_t seen = 0;
                for (const Bytes& b : frames_) {
                    if (b[30] == subtype && seen++ == n) return b;
                }
            }
            if (ossim::Now100ns() >= end) return std::nullopt;
            ossim::SleepFor100ns(100000);
        }
    }
    size_t Count(uint8_t subtype) {
        std::lock_guard<std::mutex> g(mu_);
        return (size_t)std::count_if(frames_.begin(), frames_.end(), [&](const Bytes& b) { return b[30] == subtype; });
    }

private:
    MacAddress from_;
    std::mutex mu_;
    std::vector<Bytes> frames_;
};

class P2pTargetTest : public StationTest {
protected:
    void Open(uint32_t ndisVersion) {
        ossim::SetNdisVersion(ndisVersion);
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p.json");
        if (!r.ok()) GTEST_SKIP() << "no Wi-Fi Direct world: " << r.error;
        sim::World w = *r.world;
        w.accessPoints.clear();
        OpenStation(w);
        sim::DevicePortOutcome d = sim::CreateDevicePort(*station);
        ASSERT_TRUE(d.ok);
        port = d.port.portNumber;
        sim::P2pAdvertisement adv;
        adv.deviceAddress = d.port.mac;
        adv.name = "KqTargetHost";
        ASSERT_EQ(sim::SetAdvertisement(station->Host(), port, adv), NDIS_STATUS_SUCCESS);
        std::copy(d.port.mac.begin(), d.port.mac.end(), own.b.begin());
        sent.Attach(station->Air(), own);
        attached = true;
    }
    void TearDown() override {
        if (attached) sent.Detach(station->Air());
        StationTest::TearDown();
        ossim::SetNdisVersion(kNdis630);
    }
    PPORT_BLOCK Device() { return A()->Ports[port]; }
    sim::DiscoverOutcome Discover(std::vector<MacAddress> filter) {
        sim::P2pDiscoverRequest req;
        req.timeMs = 3000;
        req.deviceFilter = std::move(filter);
        return sim::RunDiscover(station->Host(), port, req, false);
    }
    std::string Fields(const Bytes& frame, const std::string& fields) {
        std::string path = testing::TempDir() + "kq_p2p_targets_" + std::to_string(getpid()) + ".pcap";
        airtest::WriteFramesPcap(path, {frame});
        std::string out = airtest::TsharkFields("-r '" + path + "' -T fields -E separator=, " + fields);
        EXPECT_TRUE(airtest::TsharkProblems(path).empty()) << out;
        unlink(path.c_str());
        return out;
    }

    USHORT port = 0;
    MacAddress own;
    SentFrames sent;
    bool attached = false;
};

// The device filter list of the discover task: 6-byte addresses (the first
// 8 kept); a list of another length or a second list is refused.
TEST(P2pDiscoverDeviceFilter, TheListIsReadAndABadOneRefused) {
    using wdiref::Cat;
    using wdiref::TlvBytes;
    using wdiref::U32;
    const Bytes mode = TlvBytes("WDI_TLV_P2P_DISCOVER_MODE", Cat({U32(3), {1}, U32(1), U32(1), {0}, U32(0)}));
    const Bytes dwell = TlvBytes("WDI_TLV_SCAN_DWELL_TIME", Cat({U32(30), U32(110), U32(3000)}));
    Bytes addresses;
    for (uint8_t n = 1; n <= 9; n++) addresses = Cat({addresses, {0x02, 0x4b, 0x50, 0x00, 0x00, n}});
    // The list's id is WiFiCx's 0xC5: the WDI pages give it 0xCE, which
    // two other TLVs share.
    auto filterList = [](const Bytes& v) {
        return Cat({{0xC5, 0x00, (uint8_t)(v.size() & 0xFF), (uint8_t)(v.size() >> 8)}, v});
    };
    const Bytes list = filterList(addresses);
    const Bytes lame = filterList(Bytes(7, 0x02));
    struct Row {
        const char* name;
        Bytes tlvs;
        NDIS_STATUS status;
        ULONG kept;
    };
    const Row rows[] = {
        {"nine addresses", Cat({mode, dwell, list}), NDIS_STATUS_SUCCESS, 8},
        {"none", Cat({mode, dwell}), NDIS_STATUS_SUCCESS, 0},
        {"seven bytes", Cat({mode, dwell, lame}), (NDIS_STATUS)0xC0010015, 0},
        {"two lists", Cat({mode, dwell, list, list}), (NDIS_STATUS)0xC0010015, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WDI_TASK_P2P_DISCOVER_PARAMETERS p{};
        WDI_TLV_CONTEXT ctx{};
        ASSERT_EQ(WdiTlvParseTaskP2pDiscover((ULONG)r.tlvs.size(), r.tlvs.data(), &ctx, &p), r.status);
        if (r.status != NDIS_STATUS_SUCCESS) continue;
        EXPECT_EQ(p.DeviceFilterCount, r.kept);
        if (r.kept != 0) {
            EXPECT_EQ(p.DeviceFilter[7][5], 8);
        }
        WdiTlvCleanupTaskP2pDiscover(&p);
    }
}

constexpr int64_t kFindWait = 40000000;   // 4 s of virtual time: the discovery and its slack

TEST_F(P2pTargetTest, ADiscoveredTargetGetsTheDriversOwnGoNegotiationRequest) {
    Open(kNdis620);
    sim::DiscoverOutcome d = Discover({kPhone});
    ASSERT_EQ(d.request.status, NDIS_STATUS_SUCCESS);
    auto request = sent.WaitFor(0, kFindWait);
    ASSERT_TRUE(request.has_value()) << "no GO negotiation request on the air";
    EXPECT_TRUE(std::equal(kPhone.b.begin(), kPhone.b.end(), request->begin() + 4)) << "sent to the phone";
    {
        MachineGate gate(A());
        UCHAR i = P2pPeerTabSearch(A(), kPhone.b.data());
        ASSERT_LT(i, P2P_PEER_TABLE_SIZE);
        // The phone answers: the negotiation goes on from the request.
        EXPECT_GE(A()->P2p->Tables.Peer[i].State, (ULONG)P2PSTATE_SENT_GO_NEG_REQ);
        EXPECT_LE(A()->P2p->Tables.Peer[i].State, (ULONG)P2PSTATE_GO_WPS);
        EXPECT_GE(Device()->P2p.P2pState, (ULONG)P2P_ANY_IN_FORMATION_AS_GO);
    }
    sim::FinishDiscover(station->Host(), d, kFindWait);
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    // Dialog token 1 and the device's intent (7, WifiDirectControl bits 4-7).
    EXPECT_EQ(Fields(*request, "-e wifi_p2p.public_action.subtype -e wifi_p2p.public_action.dialog_token -e "
                               "wifi_p2p.go_intent -e wlan.da"),
              "0,1,7,02:4b:50:00:00:01\n");
}

TEST_F(P2pTargetTest, AClientOfAGroupOwnerIsReachedThroughItsGroupOwner) {
    Open(kNdis620);
    sim::DiscoverOutcome d = Discover({kCamera});
    ASSERT_EQ(d.request.status, NDIS_STATUS_SUCCESS);
    auto request = sent.WaitFor(5, kFindWait);
    ASSERT_TRUE(request.has_value()) << "no device discoverability request on the air";
    EXPECT_TRUE(std::equal(kPrinterGroup.b.begin(), kPrinterGroup.b.end(), request->begin() + 4))
        << "sent to the group owner's interface";
    {
        MachineGate gate(A());
        UCHAR c = P2pPeerTabSearch(A(), kCamera.b.data());
        ASSERT_LT(c, P2P_PEER_TABLE_SIZE);
        EXPECT_EQ(A()->P2p->Tables.Peer[c].State, (ULONG)P2PSTATE_CLIENT_DISCO_COMMAND);
        UCHAR g = A()->P2p->Tables.Peer[c].GroupOwnerIndex;
        ASSERT_LT(g, P2P_PEER_TABLE_SIZE);
        EXPECT_EQ(A()->P2p->Tables.Peer[g].State, (ULONG)P2PSTATE_GO_DISCO_COMMAND);
    }
    EXPECT_EQ(sent.Count(0), 0u) << "no negotiation with a client of a group";
    sim::FinishDiscover(station->Host(), d, kFindWait);
    // The list outlives the discovery; a dot11 reset of the device port empties it.
    {
        MachineGate gate(A());
        EXPECT_EQ(Device()->P2pForm.PeerTargetCount, 1u);
        EXPECT_EQ(Device()->P2pForm.PeerTargetIndex, 0u);
    }
    EXPECT_TRUE(station->Dot11Reset(true, port).completion.has_value());
    {
        MachineGate gate(A());
        EXPECT_EQ(Device()->P2pForm.PeerTargetCount, 0u);
        EXPECT_EQ(Device()->P2pForm.PeerTargetIndex, P2P_TABLE_NONE);
    }
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    // Address 3 the group's BSSID; the P2P Device ID of the client looked for.
    EXPECT_EQ(Fields(*request, "-e wifi_p2p.public_action.subtype -e wlan.bssid -e wifi_p2p.device_id"),
              "5,02:4b:50:00:01:04,02:4b:50:00:00:05\n");
}

TEST_F(P2pTargetTest, ANewerHostKeepsTheFormationAndTheTargetListStaysEmpty) {
    Open(kNdis630);
    sim::DiscoverOutcome d = Discover({kPhone});
    ASSERT_EQ(d.request.status, NDIS_STATUS_SUCCESS);
    sim::FinishDiscover(station->Host(), d, kFindWait);
    {
        MachineGate gate(A());
        EXPECT_EQ(Device()->P2pForm.PeerTargetCount, 0u);
        EXPECT_EQ(Device()->P2pForm.PeerTargetIndex, P2P_TABLE_NONE);
    }
    EXPECT_EQ(sent.Count(0), 0u);
    EXPECT_EQ(sent.Count(5), 0u);
}

// A provision command: the driver asks the peer for the method its table
// gives (the requested device password id against the methods the peer
// offers; in test-bed mode the port's own WPS method mapped), with the
// peer's next dialog token; without a method the peer's own methods go
// and the peer stays commanded.  The dispatch runs under the machine gate,
// as the MLME thread runs it; the request is read off the air.
TEST_F(P2pTargetTest, AProvisionCommandAsksForTheMethodOfTheTable) {
    Open(kNdis620);
    struct Row {
        const char* name;
        USHORT passwordId;
        USHORT offered;
        bool testbed;
        UCHAR wpsMethod;          // WifiDirectControl bits 12-14: 2 display, 3 keypad, 4 push button
        const char* method;       // tshark's wps.config_methods
        ULONG state;              // the peer after the request
    };
    const Row rows[] = {
        {"none asked: display first", 0xFFFF, 0x0188, false, 0, "0x0008", P2PSTATE_SENT_PROVISION_REQ},
        {"none asked: label before keypad", 0xFFFF, 0x0104, false, 0, "0x0004", P2PSTATE_SENT_PROVISION_REQ},
        {"none asked: keypad last", 0xFFFF, 0x0180, false, 0, "0x0100", P2PSTATE_SENT_PROVISION_REQ},
        {"push button asked", 4, 0x0188, false, 0, "0x0080", P2PSTATE_SENT_PROVISION_REQ},
        {"keypad asked", 5, 0x0188, false, 0, "0x0100", P2PSTATE_SENT_PROVISION_REQ},
        {"display asked, not offered: the peer's own", 1, 0x0080, false, 0, "0x0080", P2PSTATE_PROVISION_COMMAND},
        {"test bed, display here: keypad", 0xFFFF, 0x0188, true, 2, "0x0100", P2PSTATE_SENT_PROVISION_REQ},
        {"test bed, keypad here: display", 4, 0x0080, true, 3, "0x0008", P2PSTATE_SENT_PROVISION_REQ},
    };
    std::vector<Bytes> requests;
    std::vector<UCHAR> tokens;
    for (size_t n = 0; n < std::size(rows); n++) {
        const Row& r = rows[n];
        SCOPED_TRACE(r.name);
        UCHAR i = P2P_TABLE_NONE;
        {
            MachineGate gate(A());
            P2pPeerTabInit(A());
            i = P2pPeerTabInsert(A(), kPhone.b.data(), P2PSTATE_PROVISION_COMMAND, nullptr, 0);
            ASSERT_LT(i, P2P_PEER_TABLE_SIZE);
            P2P_PEER_ENTRY& e = A()->P2p->Tables.Peer[i];
            e.ConfigMethods = r.offered;
            e.DialogToken = (UCHAR)(40 + n);
            Device()->P2p.RequestedPasswordId = r.passwordId;
            Device()->P2p.WpsMethod = r.wpsMethod;
            A()->Registry.CertReg = r.testbed ? 1u : 0u;
            EXPECT_TRUE(P2pPeerCommandDispatch(A(), Device(), 0, i));
            EXPECT_EQ(e.State, r.state);
            EXPECT_EQ(e.DialogToken, (UCHAR)(41 + n));
            A()->Registry.CertReg = 0;
        }
        auto request = sent.WaitForNth(7, n, kFindWait);
        ASSERT_TRUE(request.has_value()) << "no provision discovery request";
        EXPECT_EQ((*request)[31], (UCHAR)(41 + n)) << "the peer's next token";
        requests.push_back(*request);
    }
    {
        MachineGate gate(A());
        EXPECT_FALSE(P2pPeerCommandDispatch(A(), Device(), 0, 30)) << "an index past the table";
        EXPECT_FALSE(P2pStartDeviceDiscoverability(A(), Device(), kPhone.b.data(), 30));
        EXPECT_FALSE(P2pJoinGroupOfPeer(A(), Device(), 30));
    }
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    for (size_t n = 0; n < requests.size(); n++) {
        SCOPED_TRACE(rows[n].name);
        EXPECT_EQ(Fields(requests[n], "-e wifi_p2p.public_action.subtype -e wps.config_methods"),
                  std::string("7,") + rows[n].method + "\n");
    }
}

}  // namespace
}  // namespace kqtest
