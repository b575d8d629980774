// The Wi-Fi Direct peers of the world file p2p.json against the real driver
// and the chip model: a host scan for the P2P wildcard SSID "DIRECT-" with
// the host's P2P element goes out from the chip with OFDM rates only and that
// element, the listening peers answer it on their listen channels, the chip
// hands their answers to the driver, and the legacy access point beside them
// keeps quiet.
#include "kq_build_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/wdi_scan.h"
#include "ossim/control.h"
#include "sim/air/P2pDevice.h"
#include "sim/host/SimStation.h"
#include "support/verifier.h"

namespace kqtest {
namespace {

using namespace sim::air;

class P2pPeersDriverScanTest : public MachineTest {
protected:
    void SetUp() override {
        ossim::SetNdisVersion(0x0006001E);
        auto r = sim::LoadWorld(std::string(KQ_WORLDS_DIR) + "/p2p.json");
        ASSERT_TRUE(r.ok()) << r.error;
        world = *r.world;
        station = std::make_unique<sim::SimStation>(world);
        station->Air().Medium().SetTap([this](const std::string&, const RxFrame& rx) {
            std::lock_guard<std::mutex> g(mu);
            onAir.push_back(rx);
        });
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (station) {
            station->Air().Medium().SetTap(nullptr);
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
            station.reset();
        }
        MachineTest::TearDown();
    }
    std::vector<RxFrame> OnAir() {
        std::lock_guard<std::mutex> g(mu);
        return onAir;
    }

    sim::World world;
    std::unique_ptr<sim::SimStation> station;
    std::mutex mu;
    std::vector<RxFrame> onAir;
};

TEST_F(P2pPeersDriverScanTest, ListeningPeersAnswerTheDriversWiFiDirectScanOnTheirChannels) {
    // The host's P2P element: Capability, Listen Channel XX\x04 81/11.
    static uint8_t hostP2p[] = {0xdd, 0x11, 0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00,
                                0x06, 0x05, 0x00, 0x58, 0x58, 0x04, 0x51, 0x0b};
    WDI_TASK_SCAN_PARAMETERS p = sim::SimStation::WildcardScan();
    p.SsidLength[0] = 7;
    std::copy_n("DIRECT-", 7, p.Ssid[0]);
    p.ChannelCount = 3;
    const uint8_t social[] = {1, 6, 11};
    for (int i = 0; i < 3; i++) {
        p.Channel[i] = social[i];
        p.ChannelBand[i] = 1;
    }
    p.Ie = hostP2p;
    p.IeLength = sizeof hostP2p;
    auto outcome = station->Scan(p);
    ASSERT_TRUE(outcome.completion.has_value());
    EXPECT_EQ(outcome.completion->header.Status, NDIS_STATUS_SUCCESS);

    const MacAddress own = station->Firmware().OwnAddress();
    size_t requests = 0;
    for (const RxFrame& rx : OnAir()) {
        auto f = ParseMgmt(rx.frame);
        if (!f || f->subtype != subtype::kProbeRequest || !(f->sa == own)) continue;
        requests++;
        EXPECT_EQ(ToText(f->walk.Find(eid::kSsid)->data), "DIRECT-");
        for (uint8_t id : {eid::kSupportedRates, eid::kExtendedRates}) {
            if (const ElementView* e = f->walk.Find(id)) {
                for (uint8_t rate : e->data) {
                    const uint8_t r = rate & 0x7f;
                    EXPECT_TRUE(r != 2 && r != 4 && r != 11 && r != 22) << "an 802.11b rate " << (int)r;
                }
            }
        }
        auto attrs = JoinP2pAttributes(f->walk);
        ASSERT_TRUE(attrs.has_value());
        auto listen = FindP2pAttribute(*attrs, p2pattr::kListenChannel);
        ASSERT_TRUE(listen.has_value());
        EXPECT_EQ(ToHex(*listen), "585804510b");
    }
    EXPECT_GE(requests, 3u);

    // The phone listens on 6: it answered the driver's request there.
    P2pDevice* phone = station->Air().FindP2p("phone");
    ASSERT_NE(phone, nullptr);
    bool answered = false;
    for (const auto& h : phone->HeardRequests()) answered = answered || (h.from == own && h.answered);
    EXPECT_TRUE(answered);
    // Its answer reached the driver on channel 6, as did the group owner's;
    // the legacy access point's SSID is not "DIRECT-": no answer of it.
    const auto scans = station->Firmware().Scans();
    ASSERT_EQ(scans.size(), 1u);
    std::vector<std::string> heardOn6;
    for (const auto& v : scans[0].visits) {
        if (!(v.channel == Channel::Ghz24(6))) continue;
        for (const auto& b : v.bssids) heardOn6.push_back(b.ToString());
    }
    EXPECT_NE(std::find(heardOn6.begin(), heardOn6.end(), "02:4b:50:00:00:01"), heardOn6.end());
    EXPECT_NE(std::find(heardOn6.begin(), heardOn6.end(), "02:4b:50:00:01:04"), heardOn6.end());
    size_t cafeAnswers = 0;
    for (const RxFrame& rx : OnAir()) {
        auto f = ParseMgmt(rx.frame);
        cafeAnswers += f && f->subtype == subtype::kProbeResponse && f->sa.ToString() == "02:4b:51:00:00:41";
    }
    EXPECT_EQ(cafeAnswers, 0u);
}

}  // namespace
}  // namespace kqtest
