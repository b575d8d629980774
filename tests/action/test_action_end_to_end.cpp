// Action frames end to end: the access point's radio measurement and BSS
// transition requests reach the host through the driver, the host answers
// through the send-response task and the answer is on the air; a BSS
// transition request moves the station to the access point it names; the
// send-request task puts the host's frame on the air; malformed or
// unasked-for action frames are refused.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeAction.h"
#include "sim/host/HostAction.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using sim::air::MacAddress;
// Runs the driver against two simulated access points and checks what the host is told, what goes
// on the air and what the driver keeps in its action state. A test connects to the first access
// point, notes the host's indication count, has an access point send a frame and waits for the
// next indication after that count. Frames the driver should drop are followed by a valid request
// as a marker, so a test need not wait out a timeout to show that nothing came. Driver state is
// read under a MachineGate. The fixture's tap records action frames as they pass on the air, under
// its own mutex.
constexpr int64_t kMs = 10'000;
// Times are in units of 100 ns, as SleepFor100ns takes them: 10,000 to the millisecond.
constexpr int64_t kSecond = 10'000'000;

class ActionTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        sim::World w;
        w.name = "action frames";
        // Both access points share the SSID, so the station can roam between them. The numbers
        // 0x40 and 1 show up as the last two bytes of the BSSID, 02:4b:51:00:40:01; the second one
        // ends in 40:02.
        w.accessPoints.push_back(kqtest::OpenAp("first", "KqMove", 0x40, 1, sim::air::Channel::Ghz5(36), 4));
        w.accessPoints.push_back(kqtest::OpenAp("second", "KqMove", 0x40, 2, sim::air::Channel::Ghz5(149), 6));
        OpenStation(w);
        first = station->Air().Find("first");
        second = station->Air().Find("second");
        ASSERT_TRUE(first != nullptr && second != nullptr);
        station->Air().Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            // 0xD0 is the first frame control byte of an action frame, and 24 bytes is the
            // management header, so the body of a recorded frame starts at byte 24. Frames of both
            // directions and repeated copies are recorded alike.
            if (f.frame.size() >= 24 && f.frame[0] == 0xD0) {
                std::lock_guard<std::mutex> g(tapMu);
                actionsOnAir.push_back(f.frame);
            }
        });
    }
    void TearDown() override {
        // The tap captures this fixture, so it must be gone before the fixture's members are.
        // station is null when SetUp did not get as far as opening it.
        if (station) station->Air().Medium().SetTap(nullptr);
        kqtest::StationTest::TearDown();
    }
    sim::ConnectRequest Request(const sim::air::AccessPoint* ap) {
        sim::ConnectRequest r;
        r.ssid = sim::air::ToBytes("KqMove");
        sim::ConnectRequest::Candidate c;
        c.bssid = ap->Config().bssid;
        c.channel = ap->Config().channel.number;
        // With a single candidate, a successful connect or roam can be checked against one known
        // BSSID.
        r.candidates.push_back(c);
        return r;
    }
    void ConnectToFirst() {
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        auto c = station->Connect(Request(first));
        ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(station->ConnectedBssid(), first->Config().bssid);
    }
    // The next action frame the host is told of after `after`.
    std::optional<sim::ReceivedActionFrame> NextAction(size_t after, int64_t timeout = 2 * kSecond) {
        // Passing the count taken before the stimulus keeps an earlier indication from being
        // mistaken for the answer. A timeout and an indication that does not parse both give
        // nothing.
        auto i = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED, timeout, after);
        if (!i) return std::nullopt;
        auto r = sim::ParseActionFrameReceived(i->tlvs);
        // The parser is handed just the TLVs, so the sequence number is copied over from the
        // indication.
        if (r) r->sequence = i->sequence;
        return r;
    }
    // The bodies the access point heard, category first (the transmit
    // status may come back before the air delivers the frame: a short wait
    // for the first one).
    std::vector<std::vector<uint8_t>> HeardBy(const sim::air::AccessPoint* ap, size_t atLeast = 0) {
        // Waits at most 50 times 2 ms, about 100 ms, and then returns what there is, even if that
        // is less than asked for. With atLeast 0 it does not wait at all.
        for (int i = 0; i < 50 && ap->ReceivedActions().size() < atLeast; i++) ossim::SleepFor100ns(2 * kMs);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& a : ap->ReceivedActions()) out.push_back(a.body);
        return out;
    }
    std::vector<std::vector<uint8_t>> AirFrames() {
        // Returns a copy taken under the lock, so the caller can walk it while the tap goes on
        // recording.
        std::lock_guard<std::mutex> g(tapMu);
        return actionsOnAir;
    }
    MacAddress Own() { return MacAddress{station->StationPort()->mac}; }

    sim::air::AccessPoint* first = nullptr;
    sim::air::AccessPoint* second = nullptr;
    std::mutex tapMu;
    std::vector<std::vector<uint8_t>> actionsOnAir;
};

TEST_F(ActionTest, ABssTransitionRequestMovesTheStationToTheAccessPointItNames) {
    ConnectToFirst();
    // Taken before the request is sent: an indication that arrived between the two would otherwise
    // be missed.
    const size_t before = station->Host().IndicationCount();
    first->SendBssTransitionRequest(std::nullopt, second->Config().bssid, second->Config().channel);
    auto got = NextAction(before);
    ASSERT_TRUE(got.has_value()) << "the host was not told of the request";
    EXPECT_EQ(got->sender, first->Config().bssid);
    EXPECT_EQ(got->channel, 36u);
    // Band 2 is 5 GHz, the band of channel 36.
    EXPECT_EQ(got->band, 2u);
    // The fixed part of the request: category, action, dialog token, mode, two bytes of
    // disassociation timer and the validity interval.
    ASSERT_GE(got->body.size(), 7u);
    // Category 10 is wireless network management, and its action 7 the BSS transition request.
    EXPECT_EQ(got->body[0], 10);
    EXPECT_EQ(got->body[1], 7);
    const uint8_t token = got->body[2];
    // The answer must carry this token, so it is compared with the one the access point used.
    EXPECT_EQ(token, first->LastDialogToken());
    auto target = sim::BtmPreferredCandidate(got->body);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->bssid, second->Config().bssid);
    EXPECT_EQ(target->channel, 149);
    EXPECT_EQ(ReadUCharAcquire(&A()->Ports[0]->Mlme.Action.BtmPending), 1) << "the transition is pending";

    // The host accepts, naming the target, then roams there.
    sim::ActionSend answer;
    answer.response = true;
    answer.channel = 36;
    answer.band = 2;
    answer.peer = first->Config().bssid;
    answer.body = sim::BtmResponseBody(token, 0, second->Config().bssid);
    auto sent = sim::SendActionFrame(station->Host(), answer);
    ASSERT_TRUE(sent.completion.has_value()) << "no send-response completion";
    // A response completes with an indication of its own, different from the one for a request.
    EXPECT_EQ((uint32_t)sent.completion->statusCode,
              (uint32_t)NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE);
    EXPECT_EQ(sent.headerStatus, NDIS_STATUS_SUCCESS);
    // Category 10, action 8 (transition response), the request's token, status 0 (accepted), no
    // termination delay, then the BSSID of the second access point.
    const std::vector<uint8_t> expected = {0x0A, 0x08, token, 0x00, 0x00, 0x02, 0x4b, 0x51, 0x00, 0x40, 0x02};
    // Waits for the first frame, since the completion may come before delivery; the next line can
    // then read it without waiting.
    ASSERT_FALSE(HeardBy(first, 1).empty()) << "the response is not on the air";
    EXPECT_EQ(HeardBy(first).front(), expected);
    EXPECT_EQ(ReadUCharAcquire(&A()->Ports[0]->Mlme.Action.BtmPending), 0) << "the response ends the pending transition";

    // Sending the answer does not move the station: the host starts the roam itself.
    auto r = station->Roam(Request(second));
    ASSERT_TRUE(r.completion.has_value());
    EXPECT_EQ(r.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(station->ConnectedBssid(), second->Config().bssid);
    EXPECT_TRUE(second->FindStation(Own()).has_value() && second->FindStation(Own())->associated);
}

TEST_F(ActionTest, ABeaconMeasurementRequestIsAnswered) {
    ConnectToFirst();
    const size_t before = station->Host().IndicationCount();
    first->SendRadioMeasurementRequest();
    auto got = NextAction(before);
    ASSERT_TRUE(got.has_value());
    // Three bytes of header and two of repetitions put the request element at byte 5: its id
    // there, then length, token and mode, and the measurement type at byte 9.
    ASSERT_GE(got->body.size(), 10u);
    EXPECT_EQ(got->body[0], 5);
    EXPECT_EQ(got->body[1], 0);
    EXPECT_EQ(got->body[5], 38) << "a measurement request element";
    EXPECT_EQ(got->body[9], 5) << "of a beacon measurement";

    sim::ActionSend report;
    report.response = true;
    report.channel = 36;
    report.band = 2;
    report.peer = first->Config().bssid;
    // Built from the request's body because the report has to echo its tokens.
    report.body = sim::BeaconReportBody(got->body, second->Config().bssid, 149, -60);
    auto sent = sim::SendActionFrame(station->Host(), report);
    ASSERT_TRUE(sent.completion.has_value());
    EXPECT_EQ(sent.headerStatus, NDIS_STATUS_SUCCESS);
    auto heard = HeardBy(first, 1);
    // An acknowledged response must not go out again; a second copy would show up here.
    ASSERT_EQ(heard.size(), 1u) << "a report is sent once";
    ASSERT_GE(heard[0].size(), 8u);
    EXPECT_EQ(heard[0][0], 5);
    EXPECT_EQ(heard[0][1], 1);
    // The token ties the report to its request at the access point.
    EXPECT_EQ(heard[0][2], got->body[2]) << "the request's dialog token";
    EXPECT_EQ(heard[0][3], 39) << "a measurement report element";
}

TEST_F(ActionTest, TheSendRequestTaskPutsTheHostsFrameOnTheAir) {
    ConnectToFirst();
    // A neighbor report request with the token the host drew from the
    // driver (the reply as the tables lay it out).
    auto draw = station->Host().SendRaw(wdiref::Value("OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN"), {});
    ASSERT_EQ(draw.status, NDIS_STATUS_SUCCESS);
    std::vector<std::string> errors;
    // The reply is decoded by the message tables and not by the simulator's own parser, so its
    // layout is checked as well as its value.
    auto nodes = wdiref::Decode(draw.reply, wdiref::MessageTlvs("OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN", true),
                                &errors);
    // errors[0] is evaluated only when the assertion fails, and then the list is not empty.
    ASSERT_TRUE(errors.empty()) << errors[0];
    const wdiref::Node* tokenTlv = wdiref::Find(nodes, "WDI_TLV_NEXT_DIALOG_TOKEN");
    ASSERT_NE(tokenTlv, nullptr);
    const uint8_t token = (uint8_t)tokenTlv->U("DialogToken");
    EXPECT_NE(token, 0);
    sim::ActionSend req;
    req.channel = 36;
    req.band = 2;
    req.peer = first->Config().bssid;
    req.sendTimeoutMs = 300;
    // After the acknowledgement the driver stays 50 ms for an answer. That wait has to be over
    // before the refusal at the end is tried.
    req.postAckDwellMs = 50;
    req.body = {0x05, 0x04, token};
    auto sent = sim::SendActionFrame(station->Host(), req);
    ASSERT_TRUE(sent.completion.has_value());
    EXPECT_EQ((uint32_t)sent.completion->statusCode,
              (uint32_t)NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE);
    EXPECT_EQ(sent.headerStatus, NDIS_STATUS_SUCCESS);
    // The result is not needed: the call waits for delivery so that the tap has the frame.
    HeardBy(first, 1);
    auto air = AirFrames();
    ASSERT_FALSE(air.empty());
    const std::vector<uint8_t>& f = air.front();
    // 24 bytes of header and the 3 of the body, so nothing was added to either.
    ASSERT_EQ(f.size(), 27u);
    const MacAddress own = Own();
    std::vector<uint8_t> expected = {0xD0, 0x00};
    const std::vector<uint8_t> ap = {0x02, 0x4b, 0x51, 0x00, 0x40, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 2), expected);
    // The three addresses follow frame control and duration: receiver at 4, sender at 10, BSSID at
    // 16. Bytes 22 and 23 are the sequence control, which has no fixed value to compare.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 4, f.begin() + 10), ap);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 10, f.begin() + 16), std::vector<uint8_t>(own.b.begin(), own.b.end()));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 16, f.begin() + 22), ap);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 24, f.end()), (std::vector<uint8_t>{0x05, 0x04, token}));
    // The first transmission and its repeats; the tap sees each copy that went out.
    EXPECT_LE(air.size(), 1u + ACTION_RESEND_MAX) << "repeats are bounded";

    ossim::SleepFor100ns(100 * kMs);   // the wait for an answer ends
    // Refused at once: a unicast frame to a peer the station is not
    // associated with (frames for other channels: test_offchannel_action).
    sim::ActionSend bad = req;
    // A unicast address that belongs to neither access point. The rest of the request is the one
    // that just succeeded, so the peer alone can cause the refusal.
    bad.peer = MacAddress{{0x02, 0, 0, 0, 0, 0x77}};
    auto r = sim::SendActionFrame(station->Host(), bad);
    ASSERT_TRUE(r.completion.has_value());
    EXPECT_NE(r.headerStatus, NDIS_STATUS_SUCCESS);
}

// Every step of a send that can fail: the machine still busy with the last
// frame, no acknowledgement before the send timeout (each copy reported
// unacknowledged by the chip), and an acknowledgement that comes late.
TEST_F(ActionTest, ASendThatFailsCompletesWithTheFailure) {
    ConnectToFirst();
    sim::ActionSend req;
    req.channel = 36;
    req.band = 2;
    req.peer = first->Config().bssid;
    req.sendTimeoutMs = 280;   // 200 ms after the request's 80
    req.body = {0x05, 0x04, 0x2B};

    // One fault for the first copy and one for each permitted repeat, so that no copy is
    // acknowledged.
    const int never = station->Chip().FaultUnacknowledged(1 + ACTION_RESEND_MAX);
    // The clock starts before the send, so the difference below includes the whole wait.
    const int64_t start = ossim::Now100ns();
    auto lost = sim::SendActionFrame(station->Host(), req);
    ASSERT_TRUE(lost.completion.has_value());
    // This is STATUS_UNSUCCESSFUL, the same status the busy machine gives at the end of the test.
    EXPECT_EQ((uint32_t)lost.headerStatus, 0xC0000001u);
    EXPECT_GE(ossim::Now100ns() - start, 200 * kMs) << "completed at the send timeout";
    EXPECT_EQ(station->Chip().FaultFired(never), (int)(1 + ACTION_RESEND_MAX)) << "every copy went out, no more";
    {
        kqtest::MachineGate g(A());
        // A failed send has to leave the machine idle, or the sends that follow would be refused
        // as busy.
        EXPECT_EQ(ActionStateMachineGetState(&A()->Ports[0]->Mlme.ActionMachine), ACTION_STATE_IDLE);
    }

    // The first copies lost, a later one acknowledged: success.
    const int twice = station->Chip().FaultUnacknowledged(2);
    auto late = sim::SendActionFrame(station->Host(), req);
    ASSERT_TRUE(late.completion.has_value());
    EXPECT_EQ(late.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(station->Chip().FaultFired(twice), 2);

    // While the machine waits for the peer's answer a new send is refused.
    ossim::SleepFor100ns(20 * kMs);   // the last wait (none) is over
    // The dwell of 2 seconds keeps the machine waiting for an answer well past the next call.
    req.postAckDwellMs = 2000;
    auto waiting = sim::SendActionFrame(station->Host(), req);
    ASSERT_EQ(waiting.headerStatus, NDIS_STATUS_SUCCESS);
    auto busy = sim::SendActionFrame(station->Host(), req);
    ASSERT_TRUE(busy.completion.has_value());
    EXPECT_EQ((uint32_t)busy.headerStatus, (uint32_t)STATUS_UNSUCCESSFUL);
    // A fault left over would mean that fewer copies went out than the test planned for.
    EXPECT_TRUE(station->Chip().UnfiredFaults().empty());
}

TEST_F(ActionTest, MalformedOrUnaskedActionFramesAreRefused) {
    ConnectToFirst();
    const MacAddress own = Own();
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        // Set for the one case whose sender is the access point the station is not connected to.
        bool fromOther = false;
    };
    // Bodies start with category, action and a token. Most lengths claim more than is there: in
    // the first case the element at byte 5 announces 40 bytes and 5 follow, in the second the
    // later element announces 20 and 3 follow.
    const std::vector<Case> cases = {
        {"measurement request element past the frame", {5, 0, 9, 0, 0, 38, 40, 1, 0, 5, 0, 0}},
        {"second element of the request past the frame", {5, 0, 9, 0, 0, 38, 3, 1, 0, 5, 38, 20, 1, 0, 5}},
        {"request shorter than its first element", {5, 0, 9, 0, 0, 38, 3, 1}},
        {"channel load request", {5, 0, 9, 0, 0, 38, 3, 1, 0, 3, 0, 0}},
        {"neighbor report response never asked for", {5, 5, 9}},
        {"transition request without its fixed fields", {10, 7, 9, 1, 0}},
        {"neighbor report past the frame", {10, 7, 9, 0x05, 100, 0, 255, 52, 30, 2, 0x4b, 0x51, 0, 0x40, 2}},
        {"termination duration cut short", {10, 7, 9, 0x09, 100, 0, 255, 4, 10, 0, 0}},
        {"session URL past the frame", {10, 7, 9, 0x11, 100, 0, 255, 50, 'h', 't'}},
        {"transition request from another access point", {10, 7, 9, 0, 0, 0, 255}, true},
        {"category 15 (would read as a send)", {15, 0, 9, 1, 2, 3}},
        {"category 17 (would read as an acknowledgement)", {17, 0, 9}},
        {"category only", {5}},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, so that the marker of the case before is not seen again.
        const size_t before = station->Host().IndicationCount();
        (c.fromOther ? second : first)->SendActionFrame(own, c.body);
        // A well-formed request right after it: the host must see that one
        // and nothing before it.
        first->SendRadioMeasurementRequest(own);
        auto got = NextAction(before);
        ASSERT_TRUE(got.has_value()) << c.what << ": the marker did not arrive";
        // 23 bytes is the length of the marker. Each of the bad bodies is shorter, so the size
        // tells which of the two frames the host got.
        EXPECT_EQ(got->body.size(), 23u) << c.what << ": the host was handed the bad frame";
        // Exactly one indication: the bad frame was not delivered along with the marker either.
        EXPECT_EQ(sim::ActionFramesReceived(station->Host(), before).size(), 1u) << c.what;
    }
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(ActionStateMachineGetState(&A()->Ports[0]->Mlme.ActionMachine), ACTION_STATE_IDLE);
    }
    // Covers all the cases at once, as the access point's list is not cleared between them.
    EXPECT_TRUE(HeardBy(first).empty()) << "nothing was sent back";
    EXPECT_EQ(station->ConnectedBssid(), first->Config().bssid) << "the link stood";
}

TEST_F(ActionTest, TheCandidateChannelsOfATransitionRequest) {
    ConnectToFirst();
    auto withCandidates = [&](uint8_t mode, uint16_t timer, const std::vector<uint8_t>& channels) {
        // The seven fixed bytes, with the timer low byte first. In the mode, bit 0 says a
        // candidate list is included and bit 2 that disassociation is imminent, so 0x05 sets both.
        std::vector<uint8_t> b = {10, 7, 1, mode, (uint8_t)timer, (uint8_t)(timer >> 8), 255};
        uint8_t n = 0x10;
        for (uint8_t ch : channels) {
            // A neighbor report element (52) of 13 bytes: BSSID 6, BSSID information 4, then
            // operating class, channel and PHY type. Counting n up gives each candidate a BSSID of
            // its own.
            std::vector<uint8_t> nr = {52, 13, 0x02, 0x4b, 0x51, 0x00, 0x50, n++, 0x8F, 0, 0, 0, 115, ch, 9};
            b.insert(b.end(), nr.begin(), nr.end());
        }
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        // The whole channel array, with 0 for an unused slot. In the first case 0 and 200 are
        // passed over, so 40, 44, 48 and 52 fill the four slots and the rest are left out.
        std::vector<uint8_t> expected;
    };
    // Ten candidates on channels no scan heard: the first four that the
    // domain allows.
    const std::vector<Case> cases = {
        {"ten candidates", withCandidates(0x05, 100, {40, 44, 0, 200, 48, 52, 56, 60, 64, 100}), {40, 44, 48, 52}},
        {"no preferred list", withCandidates(0x04, 100, {40, 44}), {0, 0, 0, 0}},
        {"disassociation timer below 10", withCandidates(0x05, 5, {40, 44}), {0, 0, 0, 0}},
        {"neither imminent nor terminating", withCandidates(0x01, 100, {40, 44}), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const size_t before = station->Host().IndicationCount();
        first->SendActionFrame(Own(), c.body);
        auto got = NextAction(before);
        // The host gets the request even when the driver lists no channels from it.
        ASSERT_TRUE(got.has_value()) << c.what << ": a well-formed request goes to the host";
        // Held to the end of the pass, so the driver cannot change the array during the
        // comparison, and released before the next request is sent.
        kqtest::MachineGate g(A());
        const UCHAR* listed = A()->Ports[0]->Mlme.Action.BtmChannels;
        // The first case fills all four slots, so the zeros expected later also show that a new
        // request clears the old list.
        EXPECT_EQ(std::vector<uint8_t>(listed, listed + ACTION_BTM_CHANNELS), c.expected) << c.what;
    }
}

TEST_F(ActionTest, AnOperatingModeNotificationOfTheAccessPointIsTaken) {
    ConnectToFirst();
    const size_t before = station->Host().IndicationCount();
    // 40 MHz, one stream, then 160 MHz (not taken).
    first->SendOperatingModeNotification(std::nullopt, 0x01);
    first->SendOperatingModeNotification(std::nullopt, 0x03);
    // Sent last, so when the host reports it the two notifications before it have been dealt with.
    first->SendRadioMeasurementRequest();
    ASSERT_TRUE(NextAction(before).has_value());
    kqtest::MachineGate g(A());
    const MLME_ACTION_PORT& a = A()->Ports[0]->Mlme.Action;
    EXPECT_EQ(a.PeerOpModeValid, 1);
    // Still 40 MHz from the first notification: the refused 160 MHz one did not overwrite it.
    EXPECT_EQ(a.PeerOpModeWidth, 1);
    // The field holds the number of streams less one, so 0 is one stream.
    EXPECT_EQ(a.PeerOpModeRxNss, 0);
}


// The access point's notifications in turn: what its MAC entry keeps for
// the rates to it.  A drop to one stream does not keep a later two-stream
// notification out (the adapter's own streams, two, are the bound).
TEST_F(ActionTest, TheAccessPointsEntryFollowsItsOperatingModeNotifications) {
    ConnectToFirst();
    struct Step {
        const char* what;
        uint8_t mode;          // width bits 0-1, Rx NSS bits 4-6, type bit 7
        bool taken;
        // What the entry must hold after the step. For a refused mode these are the values of the
        // step before.
        uint8_t width, streams;
    };
    // Reading a mode: 0x12 has width bits 2 (80 MHz) and Rx NSS bits 1 (two streams), 0x21 has Rx
    // NSS bits 2 (three streams), and 0x91 has the type bit set.
    const std::vector<Step> steps = {
        {"20 MHz, one stream", 0x00, true, 0, 1},
        {"80 MHz, two streams", 0x12, true, 2, 2},
        {"160 MHz: not taken", 0x03, false, 2, 2},
        {"Rx NSS type 1: not taken", 0x91, false, 2, 2},
        {"three streams, more than the adapter's: not taken", 0x21, false, 2, 2},
        {"40 MHz, one stream", 0x01, true, 1, 1},
    };
    // The steps build on one another over a single connection, so their order matters.
    for (const auto& s : steps) {
        const size_t before = station->Host().IndicationCount();
        first->SendOperatingModeNotification(std::nullopt, s.mode);
        first->SendRadioMeasurementRequest();   // a marker behind it
        ASSERT_TRUE(NextAction(before).has_value()) << s.what;
        kqtest::MachineGate g(A());
        PPORT_BLOCK port = A()->Ports[0];
        PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedBssid(port, port->CurrentBssid);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Bandwidth, s.width) << s.what;
        EXPECT_EQ(e->SpatialStreams, s.streams) << s.what;
        if (s.taken && s.width == 0) {
            // The low three bits of this HT operation byte hold the secondary channel offset and
            // the channel width; all clear means 20 MHz.
            EXPECT_EQ(e->Assoc.HtOperation[1] & 0x07, 0) << s.what;
        }
        if (s.taken && s.streams == 1) {
            // The MCS set starts at byte 3 of the HT capabilities, after two bytes of capability
            // information and one of A-MPDU parameters. Byte 4 therefore holds MCS 8 to 15, the
            // two stream rates.
            EXPECT_EQ(e->Assoc.HtCapability[4], 0) << s.what << ": no second MCS byte";
            EXPECT_EQ(e->HtMcsSet[1], 0) << s.what;
        }
        EXPECT_EQ(port->Mlme.Action.PeerOpModeWidth, s.width) << s.what;
        // The port keeps the count less one and the entry the count itself, hence the + 1.
        EXPECT_EQ(port->Mlme.Action.PeerOpModeRxNss + 1, s.streams) << s.what;
    }
    EXPECT_EQ(station->ConnectedBssid(), first->Config().bssid);
}

// A VHT access point whose beacons carry an operating mode notification
// (20 MHz, one stream): the connected station's entry for it follows the
// beacons as it follows the notification frame.
class BeaconOpModeTest : public kqtest::StationTest {};

TEST_F(BeaconOpModeTest, TheAccessPointsEntryFollowsTheNotificationOfItsBeacons) {
    sim::World w;
    w.name = "operating mode in beacons";
    auto ap = kqtest::OpenAp("vht", "KqVht", 0x41, 1, sim::air::Channel::Ghz5(36), 4);
    ap.ht = sim::air::HtConfig{};
    ap.vht = sim::air::VhtConfig{};
    // Element 199 is the operating mode notification. Its value 0x00 means 20 MHz and one stream,
    // less than a VHT access point would otherwise be given.
    ap.extraElements.push_back({199, {0x00}, -1});
    w.accessPoints.push_back(ap);
    OpenStation(w);
    auto c = ScanAndConnect("vht");
    ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    // No notification frame is sent in this test, so what the entry holds below can have come from
    // the access point's elements alone.
    ossim::SleepFor100ns(kSecond / 2);   // a few beacons
    kqtest::MachineGate g(A());
    PPORT_BLOCK port = A()->Ports[0];
    // Without VHT on the port the checks below would not be about a VHT link, so the test stops
    // here.
    ASSERT_EQ(port->Mlme.VhtEnabled, 1);
    PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedBssid(port, port->CurrentBssid);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->Phy.VhtPresent, 0);
    EXPECT_EQ(port->Mlme.Action.PeerOpModeValid, 1);
    // Width 0 is 20 MHz, the value from the element and not the wider channel the access point's
    // VHT setup allows.
    EXPECT_EQ(e->Bandwidth, 0);
    EXPECT_EQ(e->SpatialStreams, 1);
}

}  // namespace
