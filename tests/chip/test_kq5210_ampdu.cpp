// The firmware's transmit aggregation against a peer played by hand: its
// ADDBA request as 802.11 lays it out, frames alone until the peer agrees,
// refused or unanswered agreements, and A-MPDUs no longer than the buffer
// the peer gave.
#include <vector>

#include "air/air_fixture.h"
#include "sim/chip/Kq5210Ampdu.h"

namespace airtest {
namespace {

const MacAddress kPeer{{0x02, 0x4b, 0x51, 0x00, 0x30, 0x01}};

class AmpduTest : public AirTest {
protected:
    void SetUp() override {
        AirTest::SetUp();
        medium.SetAirtime(true);
        RadioOptions o;
        o.name = "ap";
        o.position = {3, 0, 0};
        o.bssid = kPeer;
        peer = medium.AddRadio(o);
        peer->Tune(Channel::Ghz5(36));
        sta = Station(Channel::Ghz5(36));
        ampdu = std::make_unique<sim::Kq5210Ampdu>(sta);
        caps.ht = caps.vht = true;
        caps.vhtCapInfo = 7u << 23;
    }
    void TearDown() override { ampdu.reset(); }
    // QoS data of TID 0 to the peer, marked in its last byte.
    static Bytes Qos(uint8_t mark) {
        Bytes f(26 + 200, 0);
        f[0] = 0x88;
        f[1] = 0x01;
        std::copy(kPeer.b.begin(), kPeer.b.end(), f.begin() + 4);
        const MacAddress own = StationMac();
        std::copy(own.b.begin(), own.b.end(), f.begin() + 10);
        std::copy(kPeer.b.begin(), kPeer.b.end(), f.begin() + 16);
        f.back() = mark;
        return f;
    }
    // Sends `n` frames through the aggregation; the ones it did not take go alone.
    void Send(int n) {
        for (int i = 0; i < n; i++) {
            Bytes f = Qos((uint8_t)i);
            if (!ampdu->Take(f, rate, caps, StationMac())) {
                ASSERT_TRUE(sta->Transmit(f, rate));
            }
        }
    }
    // What the peer heard, drained.
    std::vector<RxFrame> Heard(size_t atLeast) {
        std::vector<RxFrame> got;
        while (got.size() < atLeast && peer->WaitReceive(100 * kMs)) {
            while (auto f = peer->Pop()) got.push_back(*f);
        }
        return got;
    }
    // The peer's ADDBA response: token, status, parameters (TID 0, immediate, buffer).
    Bytes Response(uint8_t token, uint16_t status, int buffer) {
        const uint16_t params = (uint16_t)(0x0002 | buffer << 6);
        Bytes f = {0xD0, 0, 0, 0};
        const MacAddress own = StationMac();
        f.insert(f.end(), own.b.begin(), own.b.end());
        f.insert(f.end(), kPeer.b.begin(), kPeer.b.end());
        f.insert(f.end(), kPeer.b.begin(), kPeer.b.end());
        f.insert(f.end(), {0, 0, 3, 1, token, (uint8_t)status, (uint8_t)(status >> 8), (uint8_t)params,
                           (uint8_t)(params >> 8), 0, 0});
        return f;
    }

    std::shared_ptr<Radio> peer, sta;
    std::unique_ptr<sim::Kq5210Ampdu> ampdu;
    sim::LinkCaps caps;
    const AirRate rate = AirRate::VhtMcs(9, 2, 80, true);
};

TEST_F(AmpduTest, FramesGoAloneUntilThePeerAgreesThenInAmpdusOfItsBuffer) {
    Send(3);
    auto got = Heard(4);
    ASSERT_EQ(got.size(), 4u) << "the ADDBA request and three frames alone";
    // Action, category 3 (block ack), 0 (ADDBA request), token 1,
    // parameters 0x1002 (immediate, TID 0, buffer 64), timeout 0, starting
    // sequence 1 (the one after the frame that asked).
    const Bytes body(got[0].frame.begin() + 24, got[0].frame.end());
    EXPECT_EQ(got[0].frame[0], 0xD0);
    EXPECT_EQ(body, (Bytes{3, 0, 1, 0x02, 0x10, 0, 0, 0x10, 0}));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[1 + i].frame[22], i << 4) << "the chip's sequence numbers 0, 1, 2";
    }
    EXPECT_FALSE(ampdu->Agreed(kPeer, 0));
    EXPECT_FALSE(ampdu->Heard(Response(9, 0, 8))) << "another token is not the answer";
    EXPECT_TRUE(ampdu->Heard(Response(1, 0, 8)));
    EXPECT_TRUE(ampdu->Agreed(kPeer, 0));

    Send(20);
    got = Heard(20);
    ASSERT_EQ(got.size(), 20u);
    // A buffer of 8: the 20 go as A-MPDUs of 8, 8 and 4, in order.
    EXPECT_EQ(medium.LastCharge().exchangeUs,
              AmpduExchangeUs(rate, std::vector<uint32_t>(4, (uint32_t)Qos(0).size()), Band::Ghz5));
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(got[i].frame.back(), i);
        EXPECT_EQ(got[i].time100ns, got[i / 8 * 8].time100ns) << "one PPDU per eight";
    }
    EXPECT_NE(got[0].time100ns, got[8].time100ns);
    const auto c = ampdu->GetCounters();
    EXPECT_EQ(c.requests, 1u);
    EXPECT_EQ(c.agreements, 1u);
    EXPECT_EQ(c.ampdus, 3u);
    EXPECT_EQ(c.mpdus, 20u);
    EXPECT_EQ(ampdu->Queued(), 0u);
}

TEST_F(AmpduTest, ARefusedOrUnansweredAgreementLeavesTheFramesAlone) {
    Send(1);
    ASSERT_EQ(Heard(2).size(), 2u);
    EXPECT_TRUE(ampdu->Heard(Response(1, 37, 64))) << "status 37: refused";
    Send(5);
    EXPECT_EQ(Heard(5).size(), 5u);
    EXPECT_EQ(ampdu->GetCounters().ampdus, 0u);
    EXPECT_EQ(ampdu->GetCounters().refusals, 1u);
    EXPECT_EQ(ampdu->GetCounters().requests, 1u) << "a refusal is not asked again";

    // Another peer record: the firmware forgets the refusal and asks again;
    // unanswered, it asks again a second later, three times in all.
    ampdu->Forget(kPeer);
    for (int i = 0; i < 5; i++) {
        Send(1);
        ossim::SleepFor100ns(sim::Kq5210Ampdu::kRequestRetry100ns);
    }
    EXPECT_EQ(ampdu->GetCounters().requests, 4u);
    EXPECT_FALSE(ampdu->Agreed(kPeer, 0));
    EXPECT_EQ(ampdu->GetCounters().ampdus, 0u);
}

}  // namespace
}  // namespace airtest
