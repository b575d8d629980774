// Action frames on a channel other than the station's: the host's send task
// names another channel (or the station has no connection), the driver asks
// the firmware for that channel, the frame goes out there, the peer's answer
// heard there reaches the host, and the radio comes back to the access point
// with the link intact.  Requests the driver must refuse, a grant that never
// comes and a frame never acknowledged on the other channel each end the
// task with a failure and leave the radio at home, and a send the host aborts
// before its channel was granted puts nothing on the air.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Common/mlme/MlmeAction.h"
#include "sim/host/HostAction.h"
#include "support/station_fixture.h"

namespace {

using sim::air::MacAddress;
using Bytes = std::vector<uint8_t>;
constexpr int64_t kMs = 10'000;
constexpr int64_t kSecond = 10'000'000;

// A GAS Initial Request for the ANQP Venue Name (query list 0x0100 asking
// for 0x0102), and the answer the access points of sim/air give to it.
const Bytes kGasRequest = {0x04, 0x0A, 0x31, 0x6C, 0x02, 0x7F, 0x00, 0x06, 0x00, 0x00, 0x01, 0x02, 0x00, 0x02, 0x01};
const Bytes kGasAnswer = {0x04, 0x0B, 0x31, 0x00, 0x00, 0x00, 0x00, 0x6C, 0x02, 0x7F, 0x00, 0x0C,
                          0x00, 0x02, 0x01, 0x08, 0x00, 0x02, 0x08, 0x05, 'e',  'n',  0x00, 'K', 'Q'};

const MacAddress kHome{{0x02, 0x4b, 0x51, 0x00, 0x70, 0x01}};
const MacAddress kAway{{0x02, 0x4b, 0x51, 0x00, 0x70, 0x02}};

sim::air::ApConfig Ap(const char* name, const MacAddress& bssid, sim::air::Channel channel, double x) {
    sim::air::ApConfig a;
    a.name = name;
    a.ssid = sim::air::ToBytes(name);
    a.bssid = bssid;
    a.channel = channel;
    a.position = {x, 0, 0};
    return a;
}

class OffChannelTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        sim::World w;
        w.name = "off-channel action frames";
        w.accessPoints.push_back(Ap("KqHome", kHome, sim::air::Channel::Ghz5(36), 4));
        w.accessPoints.push_back(Ap("KqAway", kAway, sim::air::Channel::Ghz5(149), 6));
        OpenStation(w);
        home = station->Air().Find("KqHome");
        away = station->Air().Find("KqAway");
        ASSERT_TRUE(home != nullptr && away != nullptr);
        station->Air().Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            if (f.frame.size() >= 24 && f.frame[0] == 0xD0) {
                std::lock_guard<std::mutex> g(tapMu);
                onAir.push_back(f);
            }
        });
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    }
    void TearDown() override {
        if (station) station->Air().Medium().SetTap(nullptr);
        kqtest::StationTest::TearDown();
    }
    void ConnectHome() {
        sim::ConnectRequest r;
        r.ssid = sim::air::ToBytes("KqHome");
        sim::ConnectRequest::Candidate c;
        c.bssid = kHome;
        c.channel = 36;
        r.candidates.push_back(c);
        auto done = station->Connect(r);
        ASSERT_EQ(done.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(station->ConnectedBssid(), kHome);
    }
    sim::ActionSend GasTo(const MacAddress& peer, uint32_t channel) {
        sim::ActionSend s;
        s.channel = channel;
        s.band = channel > 14 ? 2 : 1;
        s.peer = peer;
        s.sendTimeoutMs = 300;
        s.postAckDwellMs = 100;
        s.body = kGasRequest;
        return s;
    }
    // The action frames of the station on the air (address 2 its own).
    std::vector<sim::air::RxFrame> StationFrames() {
        const auto own = station->StationPort()->mac;
        std::lock_guard<std::mutex> g(tapMu);
        std::vector<sim::air::RxFrame> out;
        for (const auto& f : onAir) {
            if (std::equal(own.begin(), own.end(), f.frame.begin() + 10)) out.push_back(f);
        }
        return out;
    }
    // Waits until the firmware has released the last off-channel stay.
    std::vector<sim::Kq5210Scan::OffChannelVisit> VisitsWhenBack() {
        for (int i = 0; i < 200 && station->Firmware().OffChannel(); i++) ossim::SleepFor100ns(5 * kMs);
        return station->Firmware().OffChannelVisits();
    }
    std::vector<Bytes> HeardBy(const sim::air::AccessPoint* ap, size_t atLeast) {
        for (int i = 0; i < 50 && ap->ReceivedActions().size() < atLeast; i++) ossim::SleepFor100ns(2 * kMs);
        std::vector<Bytes> out;
        for (const auto& a : ap->ReceivedActions()) out.push_back(a.body);
        return out;
    }
    // The GAS answer the host is told of after indication `after`.
    std::optional<sim::ReceivedActionFrame> Answer(size_t after) {
        auto i = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED, 2 * kSecond, after);
        if (!i) return std::nullopt;
        return sim::ParseActionFrameReceived(i->tlvs);
    }

    sim::air::AccessPoint* home = nullptr;
    sim::air::AccessPoint* away = nullptr;
    std::mutex tapMu;
    std::vector<sim::air::RxFrame> onAir;
};

TEST_F(OffChannelTest, AGasExchangeWithAnAccessPointOnAnotherChannelLeavesTheLinkIntact) {
    ConnectHome();
    ASSERT_TRUE(station->Ping(1).answered) << "the link works before";
    const size_t before = station->Host().IndicationCount();
    const int64_t start = ossim::Now100ns();
    auto sent = sim::SendActionFrame(station->Host(), GasTo(kAway, 149));
    ASSERT_TRUE(sent.completion.has_value());
    EXPECT_EQ((uint32_t)sent.completion->statusCode,
              (uint32_t)NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE);
    EXPECT_EQ(sent.headerStatus, NDIS_STATUS_SUCCESS);

    // The answer the access point on 149 gave, heard there, with the
    // channel it was heard on.
    auto got = Answer(before);
    ASSERT_TRUE(got.has_value()) << "the answer did not reach the host";
    EXPECT_EQ(got->sender, kAway);
    EXPECT_EQ(got->channel, 149u);
    EXPECT_EQ(got->band, 2u);
    EXPECT_EQ(got->body, kGasAnswer);

    // The request went out on 149 (repeated until its acknowledgement was
    // seen, a bounded number of times) and reached the access point there.
    auto heard = HeardBy(away, 1);
    ASSERT_GE(heard.size(), 1u);
    EXPECT_LE(heard.size(), 1u + ACTION_RESEND_MAX);
    for (const auto& h : heard) EXPECT_EQ(h, kGasRequest);
    EXPECT_TRUE(home->ReceivedActions().empty());
    auto frames = StationFrames();
    ASSERT_EQ(frames.size(), heard.size());
    for (const auto& f : frames) EXPECT_EQ(f.channel.number, 149);
    EXPECT_EQ(Bytes(frames[0].frame.begin(), frames[0].frame.begin() + 2), (Bytes{0xD0, 0x00}));
    EXPECT_EQ(Bytes(frames[0].frame.begin() + 4, frames[0].frame.begin() + 10),
              (Bytes{0x02, 0x4b, 0x51, 0x00, 0x70, 0x02}));
    EXPECT_EQ(Bytes(frames[0].frame.begin() + 16, frames[0].frame.begin() + 22),
              (Bytes{0x02, 0x4b, 0x51, 0x00, 0x70, 0x02}));
    EXPECT_EQ(Bytes(frames[0].frame.begin() + 24, frames[0].frame.end()), kGasRequest);

    // One stay on 149, back on 36, no longer than the stay asked for
    // (send timeout + wait for the answer + margin).
    auto visits = VisitsWhenBack();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].channel.number, 149);
    EXPECT_EQ(visits[0].returnTo.number, 36);
    ASSERT_NE(visits[0].left100ns, 0) << "the radio did not come back";
    EXPECT_GE(visits[0].tuned100ns, start);
    EXPECT_LE(visits[0].left100ns - visits[0].tuned100ns, (300 + 100 + 200) * kMs);
    EXPECT_EQ(station->Firmware().Radio()->Tuned().number, 36);

    EXPECT_EQ(station->ConnectedBssid(), kHome);
    EXPECT_TRUE(station->Ping(2).answered) << "the link works after";
    // And the next frame on the station's own channel needs no stay.
    sim::ActionSend onHome = GasTo(kHome, 36);
    auto again = sim::SendActionFrame(station->Host(), onHome);
    ASSERT_TRUE(again.completion.has_value());
    EXPECT_EQ(again.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(HeardBy(home, 1).empty());
    EXPECT_EQ(station->Firmware().OffChannelVisits().size(), 1u);
}

TEST_F(OffChannelTest, WithoutAConnectionEveryFrameAsksForItsChannel) {
    for (const auto& [peer, channel] : {std::pair{kAway, 149u}, std::pair{kHome, 36u}}) {
        const size_t before = station->Host().IndicationCount();
        auto sent = sim::SendActionFrame(station->Host(), GasTo(peer, channel));
        ASSERT_TRUE(sent.completion.has_value()) << channel;
        EXPECT_EQ(sent.headerStatus, NDIS_STATUS_SUCCESS) << channel;
        auto got = Answer(before);
        ASSERT_TRUE(got.has_value()) << channel;
        EXPECT_EQ(got->sender, peer);
        EXPECT_EQ(got->channel, channel);
        EXPECT_EQ(got->body, kGasAnswer);
        VisitsWhenBack();
    }
    auto visits = station->Firmware().OffChannelVisits();
    ASSERT_EQ(visits.size(), 2u);
    EXPECT_EQ(visits[0].channel.number, 149);
    EXPECT_EQ(visits[1].channel.number, 36);
    for (const auto& v : visits) EXPECT_NE(v.left100ns, 0);
    EXPECT_FALSE(HeardBy(away, 1).empty());
    EXPECT_FALSE(HeardBy(home, 1).empty());
    EXPECT_EQ(sim::ActionFramesReceived(station->Host()).size(), 2u) << "one answer each";
}

// Requests refused before anything is asked of the firmware: the task
// completes at once with the failure (through the control thread, as every
// send that cannot start), nothing goes on the air and the radio stays.
TEST_F(OffChannelTest, RequestsThatCannotBeServedAreRefused) {
    ConnectHome();
    struct Case {
        const char* what;
        uint32_t channel;
        uint32_t sendTimeoutMs;
        uint32_t postAckDwellMs;
    };
    const std::vector<Case> cases = {
        {"channel 0", 0, 300, 100},
        {"not a channel of the domain", 200, 300, 100},
        {"beyond a channel number", 0x10095, 300, 100},   // 149 in its low byte
        {"no time on the channel", 149, 0, 100},
        {"longer than the link allows", 149, 1000, 301},
        {"a sum that wraps around", 149, 0xFFFFFFF0u, 0x20},
    };
    for (const auto& c : cases) {
        sim::ActionSend s = GasTo(kAway, 149);
        s.channel = c.channel;
        s.sendTimeoutMs = c.sendTimeoutMs;
        s.postAckDwellMs = c.postAckDwellMs;
        const int64_t start = ossim::Now100ns();
        auto r = sim::SendActionFrame(station->Host(), s);
        ASSERT_TRUE(r.completion.has_value()) << c.what;
        EXPECT_EQ((uint32_t)r.headerStatus, (uint32_t)STATUS_UNSUCCESSFUL) << c.what;
        EXPECT_LT(ossim::Now100ns() - start, 100 * kMs) << c.what << ": refused at once";
    }
    EXPECT_TRUE(station->Firmware().OffChannelVisits().empty());
    EXPECT_TRUE(StationFrames().empty());
    EXPECT_EQ(station->Firmware().Radio()->Tuned().number, 36);

    // The longest stay allowed is taken.
    sim::ActionSend longest = GasTo(kAway, 149);
    longest.sendTimeoutMs = 1000;
    longest.postAckDwellMs = 300;
    auto ok = sim::SendActionFrame(station->Host(), longest);
    ASSERT_TRUE(ok.completion.has_value());
    EXPECT_EQ(ok.headerStatus, NDIS_STATUS_SUCCESS);
    auto visits = VisitsWhenBack();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_NE(visits[0].left100ns, 0);
    EXPECT_TRUE(station->Ping(1).answered);
}

// Each way a stay can fail ends the task with the failure and brings the
// radio back: the firmware never grants the channel, the frame is never
// acknowledged there; and a second request while one is out is refused.
TEST_F(OffChannelTest, AStayThatFailsEndsWithTheRadioAtHome) {
    ConnectHome();
    // No grant: the channel-switch timer ends the request.  (The join's
    // channel was given back at link up: the one channel command asks.)
    const int silent = station->Chip().FaultSilentCommand(0x1C, 1);
    // The unanswered channel command's wait runs past the send task's budget.
    station->Host().AllowOverBudget(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, "no answer to the channel command");
    const int64_t start = ossim::Now100ns();
    auto ungranted = sim::SendActionFrame(station->Host(), GasTo(kAway, 149));
    ASSERT_TRUE(ungranted.completion.has_value());
    EXPECT_EQ((uint32_t)ungranted.headerStatus, 0xC0000001u);
    EXPECT_GE(ossim::Now100ns() - start, (300 + 100 + 200) * kMs) << "at the end of the stay asked for";
    EXPECT_EQ(station->Chip().FaultFired(silent), 1);
    EXPECT_TRUE(StationFrames().empty()) << "the held frame was never sent";
    EXPECT_TRUE(station->Firmware().OffChannelVisits().empty());

    // No acknowledgement on 149: every copy lost, failure at the send
    // timeout, and the radio comes back although no answer is waited for.
    const int lost = station->Chip().FaultUnacknowledged(1 + ACTION_RESEND_MAX);
    auto unacked = sim::SendActionFrame(station->Host(), GasTo(kAway, 149));
    ASSERT_TRUE(unacked.completion.has_value());
    EXPECT_EQ((uint32_t)unacked.headerStatus, 0xC0000001u);
    EXPECT_EQ(station->Chip().FaultFired(lost), (int)(1 + ACTION_RESEND_MAX));
    auto visits = VisitsWhenBack();
    ASSERT_EQ(visits.size(), 1u);
    ASSERT_NE(visits[0].left100ns, 0) << "the radio stayed on 149";
    EXPECT_LT(visits[0].left100ns - visits[0].tuned100ns, (300 + 100 + 200) * kMs)
        << "back at the send timeout, not only when the whole stay ran out";
    EXPECT_EQ(station->Firmware().Radio()->Tuned().number, 36);

    // While a stay waits for its answer, a second request is refused.
    sim::ActionSend waiting = GasTo(kAway, 149);
    waiting.body = {0x04, 0x0C, 0x32};   // a comeback request: the access point does not answer it
    waiting.postAckDwellMs = 800;
    auto first = sim::SendActionFrame(station->Host(), waiting);
    ASSERT_EQ(first.headerStatus, NDIS_STATUS_SUCCESS);
    auto busy = sim::SendActionFrame(station->Host(), GasTo(kAway, 149));
    ASSERT_TRUE(busy.completion.has_value());
    EXPECT_EQ((uint32_t)busy.headerStatus, (uint32_t)STATUS_UNSUCCESSFUL);
    visits = VisitsWhenBack();
    ASSERT_EQ(visits.size(), 2u);
    EXPECT_NE(visits[1].left100ns, 0);
    EXPECT_GE(visits[1].left100ns - visits[1].tuned100ns, 800 * kMs) << "the answer was waited for";

    EXPECT_EQ(station->ConnectedBssid(), kHome);
    EXPECT_TRUE(station->Ping(1).answered);
    EXPECT_TRUE(station->Chip().UnfiredFaults().empty());
}

TEST_F(OffChannelTest, ASendAbortedBeforeItsGrantPutsNothingOnTheAir) {
    ConnectHome();
    // The firmware grants the channel only after the host has given up.
    station->Firmware().SetGrantDelay(50 * kMs);
    const auto before = station->Firmware().GetCounters();
    auto send = station->Host().SendRaw(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME,
                                        sim::SendActionFrameTlvs(GasTo(kAway, 149)));
    ASSERT_EQ(send.status, NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 100 && station->Firmware().GetCounters().requests == before.requests; i++) {
        ossim::SleepFor100ns(1 * kMs);
    }
    ASSERT_EQ(station->Firmware().GetCounters().requests, before.requests + 1) << "the channel was asked for";
    ASSERT_EQ(station->Firmware().GetCounters().grants, before.grants) << "and not granted yet";
    EXPECT_EQ(station->Host().Abort(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, send.transactionId, 0).status,
              NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(station->Host().WaitTaskComplete(kSecond).has_value());

    // The grant comes, the stay runs out, and the radio is back home
    // without the frame ever having gone out.
    ossim::SleepFor100ns((300 + 100 + 200) * kMs);
    EXPECT_EQ(station->Firmware().GetCounters().grants, before.grants + 1);
    auto visits = VisitsWhenBack();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_NE(visits[0].left100ns, 0) << "the radio stayed on 149";
    EXPECT_EQ(station->Firmware().Radio()->Tuned().number, 36);
    EXPECT_TRUE(StationFrames().empty()) << "the aborted send's frame went out";
    EXPECT_TRUE(away->ReceivedActions().empty());

    // The next send goes out and is answered.
    station->Firmware().SetGrantDelay(0);
    const size_t indications = station->Host().IndicationCount();
    auto next = sim::SendActionFrame(station->Host(), GasTo(kAway, 149));
    ASSERT_TRUE(next.completion.has_value());
    EXPECT_EQ(next.headerStatus, NDIS_STATUS_SUCCESS);
    auto answer = Answer(indications);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, kGasAnswer);
    auto frames = StationFrames();
    ASSERT_GE(frames.size(), 1u);
    EXPECT_LE(frames.size(), 1u + ACTION_RESEND_MAX);   // repeated until acknowledged
    for (const auto& f : frames) EXPECT_EQ(f.channel.number, 149);
    EXPECT_EQ(station->ConnectedBssid(), kHome);
}

}  // namespace
