// The host's Wi-Fi Direct group owner with Wi-Fi Direct clients of the air
// joining it: the host makes the device port and the group-owner port and
// starts the group (HostP2pGo), runs the access point's host side
// (HostApSession: association answers, the authenticator's 4-way
// handshakes) and answers pings; each client (P2pClientPeer) sits on its
// own radio on the group's channel with the group's passphrase.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ossim/control.h"
#include "sim/air/P2pClientPeer.h"
#include "sim/host/HostApSession.h"
#include "sim/host/HostP2pGo.h"
#include "support/station_fixture.h"

namespace kqtest {

class P2pGroupTest : public StationTest {
protected:
    using Bytes = std::vector<uint8_t>;
    using Ip = std::array<uint8_t, 4>;
    static constexpr int64_t kMs = 10000;
    static constexpr uint8_t kChannel = 6;
    static constexpr Ip kHostIp{192, 168, 49, 1};
    static Ip ClientIp(uint8_t n) { return {192, 168, 49, (uint8_t)(10 + n)}; }

    struct Peer {
        std::shared_ptr<sim::air::Radio> radio;
        std::unique_ptr<sim::air::P2pClientPeer> p2p;
        uint8_t n = 0;
        bool silent = false;
    };

    // Opens the adapter in an empty world, with a capture when `capture`.
    void OpenAdapter(bool capture) {
        sim::World w;
        w.name = "p2p-group";
        world = w;
        station = std::make_unique<sim::SimStation>(world);
        if (capture) {
            std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
            std::replace(name.begin(), name.end(), '/', '_');
            capturePath = testing::TempDir() + "kq_p2p_group_" + std::to_string(getpid()) + "_" + name + ".pcap";
            std::string error;
            ASSERT_TRUE(station->StartCapture(capturePath, &error)) << error;
        } else {
            station->Chip().SetTxRecording(false);
        }
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    }
    // Starts the group and the host's side of it; the peers of an earlier
    // group get new clients on their radios.
    void StartGroup() {
        request.channel = kChannel;
        started = sim::StartGroupOwner(*station, request);
        ASSERT_TRUE(started.ok) << "device 0x" << std::hex << started.device.port.headerStatus << ", start "
                                << started.ap.started << ", WPS 0x" << started.wpsOn << "/0x" << started.wpsOff;
        bssid = sim::air::MacAddress{started.groupAddress};
        station->Host().ClearIndications();
        session = std::make_unique<sim::HostApSession>(*station, sim::GroupApRequest(request),
                                                       sim::HostApSession::DriverResponder(*station));
        std::string error;
        ASSERT_TRUE(session->Begin(&error)) << error;
        hostFramesSeen = 0;
        for (auto& p : peers) NewClient(*p);
    }
    // Stops the group and deletes both ports.
    void StopGroup() {
        for (auto& p : peers) p->silent = true;
        auto stopped = sim::StopGroupOwner(*station, started.device.port.portNumber);
        EXPECT_TRUE(stopped.ok);
        session.reset();
        (void)station->Host().Datapath().ForgetRecords();
        station->Host().ClearIndications();
    }
    void TearDown() override {
        session.reset();
        peers.clear();
        StationTest::TearDown();
        if (!capturePath.empty() && !HasFailure()) ::unlink(capturePath.c_str());
    }

    // Client n: interface address 02:C2:00:00:00:nn, device address 02:D2:00:00:00:nn.
    Peer& AddPeer(uint8_t n) {
        auto p = std::make_unique<Peer>();
        p->n = n;
        p->radio = station->Air().AddStationRadio("p2p-client" + std::to_string(n));
        EXPECT_TRUE(p->radio->Tune(sim::air::Channel::Ghz24(kChannel)));
        NewClient(*p);
        peers.push_back(std::move(p));
        return *peers.back();
    }
    void NewClient(Peer& p) {
        sim::air::P2pClientIdentity id;
        id.interfaceAddress = sim::air::MacAddress{{0x02, 0xC2, 0x00, 0x00, 0x00, p.n}};
        id.deviceAddress = sim::air::MacAddress{{0x02, 0xD2, 0x00, 0x00, 0x00, p.n}};
        id.name = "KqPhone-" + std::to_string(p.n);
        p.p2p = std::make_unique<sim::air::P2pClientPeer>(p.radio, id, bssid, request.ssid, request.passphrase);
        p.p2p->SetIp(ClientIp(p.n));
        p.silent = false;
    }
    static sim::HostApSession::Mac MacOf(const Peer& p) { return p.p2p->Identity().interfaceAddress.b; }

    // The clients' side of a step, and the host answering pings.
    void Serve() {
        for (auto& p : peers) {
            if (!p->silent) (void)p->p2p->Poll();
        }
        const auto& frames = session->HostFrames();
        for (; hostFramesSeen < frames.size(); hostFramesSeen++) {
            const Bytes& f = frames[hostFramesSeen];
            auto packet = sim::air::Ipv4OfDataFrame(f);
            auto echo = packet ? sim::air::ReadIcmpEcho(*packet) : std::nullopt;
            if (!echo || echo->to != kHostIp) continue;
            if (!echo->request) {
                hostEchoReplies.push_back(echo->seq);
                continue;
            }
            sim::HostApSession::Mac sa;
            std::copy(f.begin() + 10, f.begin() + 16, sa.begin());
            (void)session->SendTo(sa, 0x0800, sim::air::IcmpEchoPacket(kHostIp, echo->from, false, echo->id, echo->seq,
                                                                       echo->data));
        }
    }
    void Run(int64_t ms) { session->Run(ms * kMs, [this] { Serve(); }); }
    template <class F>
    bool RunUntil(F done, int64_t ms = 3000) {
        for (int64_t t = 0; t < ms && !done(); t += 10) Run(10);
        return done();
    }
    // Authentication, association with the P2P element and the 4-way
    // handshake; true once the host has the client ready and it is keyed.
    bool Join(Peer& p) {
        p.p2p->Authenticate();
        Run(20);
        p.p2p->Associate();
        const auto m = MacOf(p);
        const bool ok = RunUntil([&] { return session->Ready(m) && p.p2p->Keyed(); });
        why.clear();
        if (!ok) {
            auto at = session->Stations().find(m);
            why = "associated " + std::to_string(at != session->Stations().end() && at->second.associated) +
                  ", host ready " + std::to_string(session->Ready(m)) + ", keyed " + std::to_string(p.p2p->Keyed()) +
                  ", refused " + std::to_string(p.p2p->Wpa().Refused()) + ", dropped " +
                  std::to_string(p.p2p->Wpa().Dropped()) + ", host events " + std::to_string(session->Events().size());
            if (session->Authenticator()) why += ", authenticator: " + session->Authenticator()->ErrorOf(m);
        }
        return ok;
    }
    bool Leave(Peer& p) {
        p.p2p->Leave(3);
        const auto m = MacOf(p);
        const bool gone = RunUntil([&] { return !session->Stations().at(m).associated; });
        p.silent = true;
        return gone;
    }
    // The group owner's probe response to the client's P2P probe request.
    Bytes Probe(Peer& p) {
        (void)p.p2p->TakeProbeResponses();
        p.p2p->SendProbeRequest();
        Bytes got;
        RunUntil([&] {
            auto r = p.p2p->TakeProbeResponses();
            if (!r.empty()) got = r.back();
            return !got.empty();
        }, 500);
        return got;
    }
    // The Group Info of a probe response (nullopt: none).
    static std::optional<std::vector<sim::air::GroupInfoClient>> GroupInfoOf(const Bytes& probeResponse) {
        if (probeResponse.size() < 36) return std::nullopt;
        return sim::air::ReadGroupInfo(
            sim::air::JoinedP2pAttributes(Bytes(probeResponse.begin() + 36, probeResponse.end())));
    }
    // Pings from the client to the host and back: true when each of `count` came back.
    bool PingHost(Peer& p, uint16_t count) {
        (void)p.p2p->TakeEchoReplies();
        for (uint16_t s = 1; s <= count; s++) p.p2p->Ping(bssid, kHostIp, s);
        std::vector<uint16_t> got;
        RunUntil([&] {
            for (uint16_t s : p.p2p->TakeEchoReplies()) got.push_back(s);
            return got.size() >= count;
        });
        return got.size() == count;
    }
    bool PingClient(Peer& p, uint16_t count) {
        hostEchoReplies.clear();
        for (uint16_t s = 1; s <= count; s++) {
            if (!session->SendTo(MacOf(p), 0x0800, sim::air::IcmpEchoPacket(kHostIp, ClientIp(p.n), true, 0x484F, s))) {
                return false;
            }
        }
        return RunUntil([&] { return hostEchoReplies.size() >= count; }) && hostEchoReplies.size() == count;
    }

    sim::GroupOwnerRequest request;
    sim::GroupOwnerOutcome started;
    sim::air::MacAddress bssid;
    std::unique_ptr<sim::HostApSession> session;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<uint16_t> hostEchoReplies;
    size_t hostFramesSeen = 0;
    std::string capturePath;
    std::string why;   // what the last Join missed
};

}  // namespace kqtest
