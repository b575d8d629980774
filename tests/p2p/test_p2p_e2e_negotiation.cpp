// The host-driven Wi-Fi Direct exchanges end to end: the host sends GO
// negotiation, invitation and provision discovery frames through the send
// tasks, the driver's device port puts them on the air to a peer of the
// world (sim/world/worlds/p2p.json, the "phone" listening on channel 6),
// each task completes once its frame was acknowledged (STATUS_UNSUCCESSFUL
// when it never is), and every frame of the peer reaches the host once as
// an incoming-frame indication.  Both ways: the driver's device as the
// initiator and as the responder.  The peer's own log gives what it heard
// and sent; tshark reads every frame; a dot11 reset, a delete-port and a
// close in the middle of a negotiation leave nothing running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "air/tshark.h"
#include <algorithm>
#include "kq_build_paths.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pMs.h"
#include "os/wdi_ids.h"
#include "sim/host/HostP2p.h"
#include "sim/host/HostP2pAction.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::air::MacAddress;
namespace frame = sim::air::p2pframe;

constexpr NDIS_STATUS kIncoming = (NDIS_STATUS)0x40050036;
constexpr NDIS_STATUS kRequestDone = (NDIS_STATUS)0x40050041;
constexpr NDIS_STATUS kResponseDone = (NDIS_STATUS)0x40050042;

class AirFrames {
public:
    void Attach(sim::WorldAir& air) {
        air.Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            std::lock_guard<std::mutex> g(mu_);
            if (f.frame.size() >= 31 && f.frame[0] == 0xD0 && f.frame[24] == 4 && f.frame[25] == 9) {
                frames_.push_back(f.frame);
            }
        });
    }
    void Detach(sim::WorldAir& air) {
        air.Medium().SetTap(nullptr);
        std::lock_guard<std::mutex> g(mu_);
        frames_.clear();
    }
    std::vector<Bytes> All() {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }

private:
    std::mutex mu_;
    std::vector<Bytes> frames_;
};

class P2pNegotiationTest : public StationTest {
protected:
    void SetUp() override { OpenDevice(); }
    // The adapter in the phone's world with the device port listening.
    void OpenDevice() {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p.json");
        if (!r.ok()) GTEST_SKIP() << "no Wi-Fi Direct world: " << r.error;
        sim::World w = *r.world;
        // The phone alone: it listens on channel 6, as the device does.
        std::vector<sim::air::P2pDeviceConfig> keep;
        for (auto& d : w.p2pDevices) {
            if (d.name == "phone") {
                d.negotiation.intent = kPeerIntent;
                keep.push_back(d);
            }
        }
        w.p2pDevices = keep;
        w.accessPoints.clear();
        OpenStation(w);
        peer = station->Air().FindP2p("phone");
        ASSERT_NE(peer, nullptr);
        sim::DevicePortOutcome d = sim::CreateDevicePort(*station);
        ASSERT_TRUE(d.ok);
        port = d.port.portNumber;
        sim::P2pAdvertisement adv;
        adv.deviceAddress = d.port.mac;
        ASSERT_EQ(sim::SetAdvertisement(station->Host(), port, adv), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(sim::SetListenState(station->Host(), port, sim::kP2pListenHigh), NDIS_STATUS_SUCCESS);
        std::copy(d.port.mac.begin(), d.port.mac.end(), own.b.begin());
        air.Attach(station->Air());
        ossim::SleepFor100ns(200LL * 10000);   // the listen channel granted
    }
    void TearDown() override {
        if (station) air.Detach(station->Air());
        StationTest::TearDown();
    }
    // Closes the adapter (after a removal: its DMA buffers stay with the chip).
    void CloseDevice() {
        air.Detach(station->Air());
        station->Host().Datapath().ReturnHeldReceives();
        ExpectDriverPoolsIdle(A(), 2000, !AdapterFlagTest(A(), ADAPTER_FLAG_SURPRISE_REMOVED));
        EXPECT_EQ(station->Close(), 0) << "pool blocks left at unload";
        station.reset();
    }
    std::array<uint8_t, 6> PeerAddress() const {
        std::array<uint8_t, 6> a{};
        std::copy(peer->Config().deviceAddress.b.begin(), peer->Config().deviceAddress.b.end(), a.begin());
        return a;
    }
    sim::P2pActionSend Frame(uint32_t type, uint8_t token) {
        sim::P2pActionSend s;
        s.frameType = type;
        s.peer = PeerAddress();
        s.token = token;
        s.intent = kOurIntent;
        s.tieBreaker = 1;
        std::copy(own.b.begin(), own.b.end(), s.intendedInterface.begin());
        // The host's WPS element behind the driver's frame.
        s.ies = {221, 15, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x12, 0x00, 0x02, 0x00, 0x04};
        return s;
    }
    // Waits for the next incoming-frame indication after `after` records.
    std::optional<sim::P2pIncomingFrame> NextIncoming(size_t after) {
        auto r = station->Host().WaitFor(kIncoming, 3LL * 10000000, after);
        if (!r) return std::nullopt;
        return sim::DecodeP2pIncomingFrame(*r);
    }
    std::vector<sim::P2pIncomingFrame> AllIncoming() {
        std::vector<sim::P2pIncomingFrame> out;
        for (const auto& r : station->Host().Indications()) {
            if (auto f = sim::DecodeP2pIncomingFrame(r)) out.push_back(*f);
        }
        return out;
    }
    // The peer's log entry of `subtype` (sent or heard), waiting for it.
    std::optional<sim::air::P2pExchangeFrame> PeerLogged(uint8_t subtype, bool sent) {
        for (int i = 0; i < 300; i++) {
            for (const auto& f : peer->Negotiation().Log()) {
                if (f.subtype == subtype && f.sent == sent) return f;
            }
            ossim::SleepFor100ns(10000);
        }
        return std::nullopt;
    }
    void ExpectTsharkReadsEveryFrame() {
        auto frames = air.All();
        ASSERT_FALSE(frames.empty());
        if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark not available";
        std::string path = testing::TempDir() + "kq_p2p_neg_" + std::to_string(getpid()) + ".pcap";
        ASSERT_NO_FATAL_FAILURE(airtest::WriteFramesPcap(path, frames));
        EXPECT_EQ(airtest::TsharkProblems(path), std::vector<std::string>{});
        // Every frame is a P2P public action frame to tshark as well.
        std::string subtypes = airtest::TsharkFields("-r '" + path + "' -T fields -e wifi_p2p.public_action.subtype");
        EXPECT_EQ((size_t)std::count(subtypes.begin(), subtypes.end(), '\n'), frames.size()) << subtypes;
        unlink(path.c_str());
    }
    // The dot11 reset task on the device port; its completion's status.
    NDIS_STATUS ResetDevice() {
        WDI_TASK_DOT11_RESET_PARAMETERS p{};
        p.SetDefaultMib = 1;
        Bytes tlvs(64);
        ULONG written = 0;
        WDI_TLV_CONTEXT ctx{};
        if (WdiTlvGenerateMessage(&g_WdiMsgTaskDot11Reset, &p, &ctx, tlvs.data(), (ULONG)tlvs.size(), &written) !=
            NDIS_STATUS_SUCCESS) {
            return NDIS_STATUS_FAILURE;
        }
        tlvs.resize(written);
        sim::RequestOptions o;
        o.wdiPortId = port;
        if (station->Host().SendRaw(OID_WDI_TASK_DOT11_RESET, tlvs, o).status != NDIS_STATUS_SUCCESS) {
            return NDIS_STATUS_FAILURE;
        }
        auto done = station->Host().WaitTaskComplete(10LL * 10000000);
        return done ? done->header.Status : NDIS_STATUS_FAILURE;
    }

    static constexpr uint8_t kOurIntent = 10;
    static constexpr uint8_t kPeerIntent = 4;
    sim::air::P2pDevice* peer = nullptr;
    USHORT port = 0;
    MacAddress own;
    AirFrames air;
};

TEST_F(P2pNegotiationTest, AsInitiatorRequestResponseAndConfirmationShareTheTokenAndTheIntentsDecide) {
    const size_t before = station->Host().IndicationCount();
    sim::P2pSendOutcome req = sim::SendP2pAction(station->Host(), port,
                                                 Frame(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST, 7));
    ASSERT_TRUE(req.result.has_value()) << "the request task completed";
    EXPECT_EQ(req.result->completion, kRequestDone);
    EXPECT_EQ(req.result->status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(req.result->hasResult);
    EXPECT_EQ(req.result->peer, PeerAddress());
    EXPECT_EQ(req.result->token, 7);
    EXPECT_EQ(req.result->ies.back(), 4) << "the host's elements went out behind the driver's";

    auto heard = PeerLogged(frame::kGoNegRequest, false);
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->token, 7);
    EXPECT_EQ(heard->intent, (uint8_t)(kOurIntent << 1 | 1));

    auto rsp = NextIncoming(before);
    ASSERT_TRUE(rsp.has_value()) << "the peer's response reached the host";
    EXPECT_EQ(rsp->frameType, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE);
    EXPECT_EQ(rsp->token, 7);
    auto status = sim::P2pAttributeOf(rsp->ies, 0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)[0], 0);
    auto intent = sim::P2pAttributeOf(rsp->ies, 4);
    ASSERT_TRUE(intent.has_value());
    auto weGo = sim::WeAreGroupOwner(kOurIntent, (uint8_t)((*intent)[0] >> 1), true);
    ASSERT_TRUE(weGo.has_value());
    EXPECT_TRUE(*weGo) << "intent 10 over 4";

    sim::P2pActionSend conf = Frame(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM, 7);
    sim::P2pSendOutcome c = sim::SendP2pAction(station->Host(), port, conf);
    ASSERT_TRUE(c.result.has_value());
    EXPECT_EQ(c.result->completion, kResponseDone);
    EXPECT_EQ(c.result->status, NDIS_STATUS_SUCCESS);
    auto confirmed = PeerLogged(frame::kGoNegConfirm, false);
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ(confirmed->token, 7);
    EXPECT_EQ(peer->Negotiation().GroupOwner(), std::optional<bool>(false)) << "the peer agrees it is the client";

    // The peer's one frame reached the host once.
    size_t responses = 0;
    for (const auto& f : AllIncoming()) responses += f.frameType == WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE;
    EXPECT_EQ(responses, 1u);
    ExpectTsharkReadsEveryFrame();
}

TEST_F(P2pNegotiationTest, AsResponderTheHostAnswersWithThePeersTokenAndHearsItsConfirmation) {
    const size_t before = station->Host().IndicationCount();
    peer->Negotiation().StartGoNegotiation(own, 33, false);
    auto req = NextIncoming(before);
    ASSERT_TRUE(req.has_value()) << "the peer's request reached the host";
    EXPECT_EQ(req->frameType, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST);
    EXPECT_EQ(req->token, 33);
    EXPECT_EQ(req->sender, PeerAddress());
    auto intent = sim::P2pAttributeOf(req->ies, 4);
    ASSERT_TRUE(intent.has_value());
    // Equal intents: the request's tie-breaker bit (clear) makes the
    // responder the group owner.
    sim::P2pActionSend rsp = Frame(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE, 33);
    rsp.intent = kPeerIntent;
    rsp.tieBreaker = 1;
    const bool peerTie = ((*intent)[0] & 1) != 0;
    auto weGo = sim::WeAreGroupOwner(kPeerIntent, (uint8_t)((*intent)[0] >> 1), !peerTie);
    ASSERT_TRUE(weGo.has_value());
    EXPECT_TRUE(*weGo) << "equal intents, the peer's tie-breaker clear";
    const size_t mid = station->Host().IndicationCount();
    sim::P2pSendOutcome out = sim::SendP2pAction(station->Host(), port, rsp);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completion, kResponseDone);
    EXPECT_EQ(out.result->status, NDIS_STATUS_SUCCESS);
    auto sent = PeerLogged(frame::kGoNegResponse, false);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->token, 33);
    auto conf = NextIncoming(mid);
    ASSERT_TRUE(conf.has_value()) << "the confirmation reached the host";
    EXPECT_EQ(conf->frameType, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM);
    EXPECT_EQ(conf->token, 33);
    EXPECT_EQ(peer->Negotiation().GroupOwner(), std::optional<bool>(false)) << "the peer agrees: its tie-breaker was clear";
    ExpectTsharkReadsEveryFrame();
}

TEST_F(P2pNegotiationTest, AFrameNeverAcknowledgedGoesAgainUntilTheTaskTimeLimit) {
    // A confirmation (no answer comes back to complete it) that is never
    // acknowledged.
    station->Chip().FaultUnacknowledged(1000000);
    sim::P2pActionSend s = Frame(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM, 9);
    s.sendTimeoutMs = 2000;
    const int64_t start = ossim::Now100ns();
    sim::P2pSendOutcome out = sim::SendP2pAction(station->Host(), port, s);
    const int64_t took = ossim::Now100ns() - start;
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completion, kResponseDone);
    EXPECT_EQ(out.result->status, (NDIS_STATUS)STATUS_UNSUCCESSFUL);
    // No count gave up early: the host's time limit ended the tries, and
    // the failure says what went unanswered where.
    EXPECT_GE(took, 2000LL * 10000);
    EXPECT_LT(took, 2200LL * 10000);
    EXPECT_TRUE(ossim::TraceContains("GO_NEGOCIATION_CONFIRM to " + sim::air::MacAddress{PeerAddress()}.ToString() +
                                     " unacknowledged on channel"));
    station->Chip().ClearFaults();
}

TEST_F(P2pNegotiationTest, APeerBackFromItsSearchGetsTheFrameWithinTheTimeLimit) {
    // Unacknowledged for a while (the peer off its listen channel), then
    // heard: the paced resends get through and the task succeeds.
    station->Chip().FaultUnacknowledged(12);
    sim::P2pActionSend s = Frame(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM, 10);
    s.sendTimeoutMs = 500;
    sim::P2pSendOutcome out = sim::SendP2pAction(station->Host(), port, s);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->status, NDIS_STATUS_SUCCESS);
    station->Chip().ClearFaults();
}

TEST_F(P2pNegotiationTest, InvitationAndProvisionDiscoveryBothWays) {
    struct Case {
        const char* name;
        uint32_t request, response;
        uint8_t peerRequest, peerResponse;
    } cases[] = {
        {"invitation", WDI_P2P_ACTION_FRAME_INVITATION_REQUEST, WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE,
         frame::kInviteRequest, frame::kInviteResponse},
        {"provision discovery", WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST,
         WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE, frame::kProvisionRequest, frame::kProvisionResponse},
    };
    uint8_t token = 40;
    for (const Case& c : cases) {
        // We ask.
        token++;
        size_t before = station->Host().IndicationCount();
        sim::P2pActionSend s = Frame(c.request, token);
        s.invitationFlags = 1;   // re-invoke a persistent group
        sim::P2pActionSend::GroupId g;
        g.deviceAddress = PeerAddress();
        g.ssid = "DIRECT-kq-Phone";
        s.groupId = g;
        s.operatingChannel = 6;
        sim::P2pSendOutcome out = sim::SendP2pAction(station->Host(), port, s);
        ASSERT_TRUE(out.result.has_value()) << c.name;
        EXPECT_EQ(out.result->status, NDIS_STATUS_SUCCESS) << c.name;
        auto answer = NextIncoming(before);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->frameType, c.response) << c.name;
        EXPECT_EQ(answer->token, token) << c.name;

        // The peer asks.
        token++;
        before = station->Host().IndicationCount();
        if (c.peerRequest == frame::kInviteRequest) {
            peer->Negotiation().StartInvitation(own, token, 0, peer->Config().deviceAddress,
                                                sim::air::ToBytes("DIRECT-kq-Phone"), sim::air::Channel::Ghz24(6));
        } else {
            peer->Negotiation().StartProvisionDiscovery(own, token, sim::air::wpsmethod::kDisplay);
        }
        auto asked = NextIncoming(before);
        ASSERT_TRUE(asked.has_value()) << c.name;
        EXPECT_EQ(asked->frameType, c.request) << c.name;
        EXPECT_EQ(asked->token, token) << c.name;
        sim::P2pActionSend r = Frame(c.response, token);
        r.groupId.reset();
        // A provision discovery response the host gives no elements is the
        // bare 32 bytes: it completes all the same.
        if (c.response == WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE) r.ies.clear();
        sim::P2pSendOutcome ans = sim::SendP2pAction(station->Host(), port, r);
        ASSERT_TRUE(ans.result.has_value()) << c.name;
        EXPECT_EQ(ans.result->completion, kResponseDone) << c.name;
        EXPECT_EQ(ans.result->status, NDIS_STATUS_SUCCESS) << c.name;
        auto got = PeerLogged(c.peerResponse, false);
        ASSERT_TRUE(got.has_value()) << c.name;
    }
    ExpectTsharkReadsEveryFrame();
}

// In the middle of a negotiation (the request acknowledged, the answer not
// yet given): each ending leaves no timer, grant or pending task.
TEST_F(P2pNegotiationTest, AResetADeletePortAndACloseInTheMiddleLeaveNothing) {
    // The rest a dot11 reset of the idle device leaves.
    ASSERT_EQ(ResetDevice(), NDIS_STATUS_SUCCESS);
    RestState rest = TakeSettledRestState(A(), 3);
    for (int kind = 0; kind < 3; kind++) {
        if (kind > 0) {
            sim::DevicePortOutcome d = sim::CreateDevicePort(*station);
            ASSERT_TRUE(d.ok);
            port = d.port.portNumber;
        }
        sim::P2pActionSend s = Frame(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST, (uint8_t)(60 + kind));
        s.postAckDwellMs = 200;
        sim::P2pSendOutcome out = sim::SendP2pAction(station->Host(), port, s);
        ASSERT_TRUE(out.result.has_value());
        if (kind == 0) {
            ASSERT_EQ(ResetDevice(), NDIS_STATUS_SUCCESS);
            PPORT_BLOCK p = A()->Ports[port];
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->P2pMs.PendingFrameMask, 0);
            EXPECT_EQ(p->P2pAction.PendingSubtype, P2P_SUBTYPE_NONE);
            EXPECT_EQ(SettleToRest(A(), &rest), "") << "after the dot11 reset";
        } else if (kind == 1) {
            ASSERT_EQ(station->DeletePort(port).headerStatus, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(SettleToRest(A(), nullptr), "") << "after the delete-port";
        } else {
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left after the close";
            EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
            EXPECT_FALSE(station->Host().TaskOutstanding());
            station.reset();
        }
    }
}

// The device gone at the register accesses of a send: the task ends within
// its own time limit with a failure the host sees, before any removal event
// of the host's, and the removal and close that follow leave nothing.
TEST_F(P2pNegotiationTest, RemovalDuringASendEndsTheTaskWithinItsLimit) {
    constexpr uint32_t kLimitMs = 500;
    // A removal is seen by the next register access; the task's end may wait
    // for the step in flight (a firmware command's answer) to be given up.
    constexpr int64_t kSlack100ns = 300LL * 10000;
    auto send = [&](int64_t removeAfter, int64_t* took) -> std::optional<sim::P2pSendResult> {
        sim::P2pActionSend s = Frame(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST, 77);
        s.sendTimeoutMs = kLimitMs;
        sim::RequestOptions o;
        o.wdiPortId = port;
        if (removeAfter >= 0) {
            station->Host().AllowOverBudget(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, "the device removed mid-send");
            station->Chip().FaultRemoveAfterAccesses((uint64_t)removeAfter);
        }
        const int64_t start = ossim::Now100ns();
        auto req = station->Host().SendRaw(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, sim::P2pActionSendTlvs(s), o);
        EXPECT_TRUE(req.status == NDIS_STATUS_SUCCESS || req.status == NDIS_STATUS_PENDING)
            << std::hex << req.status;
        auto done = station->Host().WaitTaskComplete();
        if (!done) return std::nullopt;
        *took = done->time100ns - start;
        return sim::DecodeP2pSendResult(*done);
    };
    int64_t took = 0;
    const uint64_t before = station->Chip().MmioAccesses();
    auto clean = send(-1, &took);
    const uint64_t accesses = station->Chip().MmioAccesses() - before;
    ASSERT_TRUE(clean.has_value());
    ASSERT_EQ(clean->status, NDIS_STATUS_SUCCESS);
    ASSERT_GT(accesses, 0u);
    CloseDevice();
    std::printf("send: %llu register accesses\n", (unsigned long long)accesses);

    // Each access one by one until well past the frame's hand-over to the
    // chip, then points spread over the wait for its acknowledgement.
    std::vector<uint64_t> points;
    for (uint64_t at = 0; at < 24 && at < accesses; at++) points.push_back(at);
    for (uint64_t i = 1; i <= 10; i++) points.push_back(accesses * i / 11);
    points.push_back(accesses - 1);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    int failed = 0;
    for (uint64_t at : points) {
        SCOPED_TRACE("removed after access " + std::to_string(at) + " of " + std::to_string(accesses));
        OpenDevice();
        if (HasFatalFailure()) return;
        auto out = send((int64_t)at, &took);
        ASSERT_TRUE(out.has_value()) << "the send task never completed";
        EXPECT_LE(took, kLimitMs * 10000LL + kSlack100ns) << "past the send's own limit";
        // Success only for a frame that went out before the device did.
        if (out->status == NDIS_STATUS_SUCCESS) {
            EXPECT_FALSE(air.All().empty()) << "a send that never reached the air succeeded";
        } else {
            failed++;
        }
        station->Chip().FaultAllOnes(true);
        station->Host().PnpEvent(NdisDevicePnPEventSurpriseRemoved);
        CloseDevice();
        if (HasFailure()) return;
    }
    std::printf("send: %d of %zu removals failed the task\n", failed, points.size());
    EXPECT_GT(failed, 0);
}

// Back from an invitation exchange on another channel: the exchange's
// channel privilege goes, the device takes back the discovery state it
// saved and, listening, asks the chip for its listen channel again; a
// device that saved no listen state stays off the air.
TEST_F(P2pNegotiationTest, BackFromAnExchangeTheDeviceListensAgainOnItsListenChannel) {
    PADAPTER_BLOCK a = A();
    ASSERT_TRUE(WaitGated(a, [&] { return station->Firmware().GrantedChannel() == 6; })) << "no listen grant at first";
    struct Case {
        const char* name;
        ULONG saved;
        ULONG now;
        uint8_t granted;   // the chip's channel afterwards
        ULONG state;       // the device's discovery state afterwards
    } cases[] = {
        {"a listening device listens again", P2P_ENABLE_LISTEN_ONLY, P2P_IDLE, 6, P2P_ENABLE_LISTEN_ONLY},
        {"a device that saved none keeps its own and stays off", 0, P2P_IDLE, 0, P2P_IDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitGated(a, [&] { return a->FwEvent.Grant.GrantFlag.Load() == 1; })) << "no grant held";
        {
            MachineGate g(a);
            PPORT_BLOCK d = a->P2p->DevicePort;
            ASSERT_NE(d, nullptr);
            d->P2p.SavedDiscoveryState = c.saved;
            d->P2p.DiscoveryState.Store(c.now);
            P2pMsRestoreChannel(a, d, 11);
            EXPECT_EQ(d->P2p.DiscoveryState.Load(), c.state);
        }
        EXPECT_TRUE(WaitGated(a, [&] { return station->Firmware().GrantedChannel() == c.granted; }))
            << "the chip grants channel " << (int)station->Firmware().GrantedChannel();
        if (c.granted == 0) {
            MachineGate g(a);
            EXPECT_EQ(a->FwEvent.Grant.GrantFlag.Load(), 0) << "the exchange's privilege is still held";
        }
        // The next case starts from a listening device again.
        ASSERT_EQ(sim::SetListenState(station->Host(), port, sim::kP2pListenHigh), NDIS_STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace kqtest
