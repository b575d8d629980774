// The chip's firmware for a Wi-Fi Direct device, with the test playing the
// driver: a Wi-Fi Direct scan's probe requests offer OFDM rates only (the
// driver's P2P element appended), and a listen is a channel grant held until
// the release, after which the radio is back on the station's channel.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "chip/scan_command.h"
#include "ossim/control.h"
#include "sim/air/Medium.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210Scan.h"
#include "support/verifier.h"

namespace kqtest {
namespace {

using namespace sim::air;
using sim::Kq5210Scan;

constexpr int64_t kMs = 10000;

class P2pFirmwareTest : public MachineTest {
protected:
    void SetUp() override {
        ossim::MarkCurrentThreadAsHost();
        engine = std::make_unique<Kq5210Scan>(medium);
        engine->SetSink([this](int ring, std::vector<uint8_t> b) {
            std::lock_guard<std::mutex> g(mu);
            if (ring == 1) events.push_back(b[0x14]);
        });
        engine->SetFrameWrapper([this](const RxFrame& rx, const sim::RxMeta& meta) {
            std::lock_guard<std::mutex> g(mu);
            delivered.push_back(rx.channel);
            return sim::Kq5210::BuildRxFrame(rx.frame, meta);
        });
    }
    void TearDown() override {
        engine.reset();
        MachineTest::TearDown();
    }
    std::shared_ptr<Radio> Listener(Channel c) {
        RadioOptions o;
        o.name = "listener";
        auto r = medium.AddRadio(o);
        r->Tune(c);
        return r;
    }
    // CMD_ID_CH_PRIVILEGE: BSS, token, action, channel, ..., request kind at 9.
    std::vector<uint8_t> ChannelCommand(uint8_t action, uint8_t channel, uint8_t kind, uint8_t seq) {
        std::vector<uint8_t> p(24, 0);
        p[0] = 1;
        p[1] = seq;
        p[2] = action;
        p[3] = channel;
        p[5] = channel <= 14 ? 1 : 2;
        p[9] = kind;
        p[10] = 4;
        return FwCommand(0x1C, p, seq);
    }

    Medium medium;
    std::unique_ptr<Kq5210Scan> engine;
    std::mutex mu;
    std::vector<uint8_t> events;
    std::vector<Channel> delivered;
};

TEST_F(P2pFirmwareTest, WiFiDirectScanOffersOfdmRatesOnlyWithTheDriversElement) {
    auto on1 = Listener(Channel::Ghz24(1)), on6 = Listener(Channel::Ghz24(6)), on11 = Listener(Channel::Ghz24(11));
    // The driver's P2P element: Capability, Listen Channel XX\x04 81/6.
    const std::vector<uint8_t> p2p = {0xdd, 0x11, 0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00,
                                      0x06, 0x05, 0x00, 0x58, 0x58, 0x04, 0x51, 0x06};
    struct Case {
        uint8_t ssidType;
        std::vector<std::string> ssids;
        const char* ssid;
        const char* rates;
        bool extended;
    } cases[] = {
        {2, {"DIRECT-"}, "DIRECT-", "8c129824b048606c", false},
        {1, {}, "", "82848b960c121824", true},   // a station's wildcard scan keeps 802.11b rates
    };
    uint8_t token = 1;
    for (const Case& c : cases) {
        ScanCommand s;
        s.token = token;
        s.ssidType = c.ssidType;
        s.ssids = c.ssids;
        s.listType = 3;   // the social channels
        s.activeDwellMs = 20;
        s.ie = p2p;
        ASSERT_TRUE(engine->OnCommand(3, s.Bytes()));
        ASSERT_TRUE(engine->WaitScansEnded(token, 1000 * kMs));
        token++;
        for (auto* r : {on1.get(), on6.get(), on11.get()}) {
            auto frames = r->Drain();
            ASSERT_EQ(frames.size(), 1u) << r->Tuned().ToString();
            auto p = ParseMgmt(frames[0].frame);
            ASSERT_TRUE(p);
            ASSERT_EQ(p->subtype, subtype::kProbeRequest);
            EXPECT_EQ(p->walk.end, WalkEnd::Clean);
            EXPECT_EQ(ToText(p->walk.Find(eid::kSsid)->data), c.ssid);
            const ElementView* rates = p->walk.Find(eid::kSupportedRates);
            ASSERT_NE(rates, nullptr);
            EXPECT_EQ(ToHex(rates->data), c.rates) << c.ssid;
            EXPECT_EQ(p->walk.Find(eid::kExtendedRates) != nullptr, c.extended) << c.ssid;
            ASSERT_NE(p->walk.Find(eid::kDsParameterSet), nullptr);
            EXPECT_EQ(p->walk.Find(eid::kDsParameterSet)->data[0], r->Tuned().number);
            // The driver's element, last and whole.
            const Bytes& f = frames[0].frame;
            ASSERT_GE(f.size(), p2p.size());
            EXPECT_EQ(ToHex(Bytes(f.end() - (long)p2p.size(), f.end())), ToHex(p2p));
        }
    }
}

TEST_F(P2pFirmwareTest, ListenGrantHoldsTheListenChannelUntilTheReleaseThenReturnsHome) {
    engine->SetHomeChannel(Channel::Ghz24(11));   // the station's channel
    auto on6 = Listener(Channel::Ghz24(6)), on11 = Listener(Channel::Ghz24(11));
    ASSERT_TRUE(engine->OnCommand(3, ChannelCommand(0, 6, Kq5210Scan::kListen, 5)));
    EXPECT_EQ(engine->GrantedChannel(), 6);
    EXPECT_TRUE(engine->OffChannel());
    EXPECT_EQ(engine->Radio()->Tuned(), Channel::Ghz24(6));
    {
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], Kq5210Scan::kEventChPrivilege);
    }
    // Held for as long as the driver listens: frames on 6 are heard, the
    // driver's answers go out there.
    ossim::SleepFor100ns(500 * kMs);
    EXPECT_EQ(engine->Radio()->Tuned(), Channel::Ghz24(6));
    ProbeRequestParams request;
    request.sa = MacAddress{{2, 0, 0, 0, 0, 7}};
    ASSERT_TRUE(on6->Transmit(BuildProbeRequest(request)));
    ProbeRequestParams answer;
    answer.sa = engine->OwnAddress();
    ASSERT_TRUE(engine->TransmitFromDriver(BuildProbeRequest(answer), 11));
    EXPECT_EQ(on6->Drain().size(), 1u);
    EXPECT_TRUE(on11->Drain().empty());
    {
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], Channel::Ghz24(6));
    }
    // The release: back on the station's channel.
    ASSERT_TRUE(engine->OnCommand(3, ChannelCommand(1, 6, 0, 6)));
    EXPECT_FALSE(engine->OffChannel());
    EXPECT_EQ(engine->GrantedChannel(), 0);
    EXPECT_EQ(engine->Radio()->Tuned(), Channel::Ghz24(11));
    auto visits = engine->OffChannelVisits();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].channel, Channel::Ghz24(6));
    EXPECT_EQ(visits[0].returnTo, Channel::Ghz24(11));
    EXPECT_GE(visits[0].left100ns - visits[0].tuned100ns, 500 * kMs);
    // A request of the join's kind (0) moves home for good.
    ASSERT_TRUE(engine->OnCommand(3, ChannelCommand(0, 1, 0, 7)));
    ASSERT_TRUE(engine->OnCommand(3, ChannelCommand(1, 1, 0, 8)));
    EXPECT_EQ(engine->Radio()->Tuned(), Channel::Ghz24(1));
}

}  // namespace
}  // namespace kqtest
