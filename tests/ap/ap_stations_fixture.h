// The host's soft AP with simulated client stations joining it over the
// air: the host starts the access point (group-owner port, operation mode,
// start-AP task) and runs it (HostApSession: the association requests, the
// authenticator of a WPA2 network, the relay between stations); each client
// station sits on its own radio on the group's channel and, on a WPA2
// network, runs its supplicant and CCMP (ClientStationWpa).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ossim/control.h"
#include "sim/air/ClientStation.h"
#include "sim/air/ClientStationWpa.h"
#include "sim/host/HostApSession.h"
#include "support/station_fixture.h"

namespace kqtest {

class ApStationsTest : public StationTest {
protected:
    using Bytes = std::vector<uint8_t>;
    using Mac = sim::HostApSession::Mac;
    static constexpr int64_t kMs = 10000;
    static constexpr uint8_t kChannel = 6;
    static constexpr uint16_t kEtherType = 0x88B5;   // local experimental: tshark shows it as data

    struct Client {
        std::shared_ptr<sim::air::Radio> radio;
        std::unique_ptr<sim::air::ClientStation> station;
        std::unique_ptr<sim::air::ClientStationWpa> wpa;
        std::vector<Bytes> data;   // data frames it received (decrypted), EAPOL left out
        uint16_t aid = 0;
        bool silent = false;       // neither reads nor sends
        bool deaf = false;         // keeps what it hears as it came, answers nothing
        bool dozing = false;       // its keep-alive null frames carry the power-management bit
        int64_t lastSent100ns = 0;
        Mac Address() const {
            Mac m;
            std::copy(station->Address().b.begin(), station->Address().b.end(), m.begin());
            return m;
        }
    };

    // Opens the adapter in an empty world with a capture, starts the access
    // point (`passphrase` empty: open) and the host's side of it.
    void StartNetwork(const std::string& ssid, const std::string& passphrase) {
        ssid_ = ssid;
        passphrase_ = passphrase;
        sim::World w;
        w.name = "ap-stations";
        world = w;
        station = std::make_unique<sim::SimStation>(world);
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        capture = testing::TempDir() + "kq_ap_stations_" + std::to_string(getpid()) + "_" + name + "_" +
                  std::to_string(runs_++) + ".pcap";
        std::string error;
        ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        request = {};
        request.ssid.assign(ssid.begin(), ssid.end());
        request.channel = kChannel;
        if (!passphrase.empty()) {
            request.auth = sim::kAuthRsnaPsk;
            request.unicast = request.multicast = sim::kCipherCcmp;
            request.passphrase = passphrase;
        }
        // The group-owner role port after the Wi-Fi Direct device port, as a system host places it.
        auto started = station->StartAp(request, 2);
        ASSERT_TRUE(started.started);
        bssid = sim::air::MacAddress{started.port.mac};
        session = std::make_unique<sim::HostApSession>(*station, request,
                                                       sim::HostApSession::DriverResponder(*station));
        ASSERT_TRUE(session->Begin(&error)) << error;
    }
    // Stops the access point and closes the adapter; the capture stays.
    void StopNetwork() {
        for (auto& c : clients) c->silent = true;   // the stations fall quiet first
        auto stopped = station->StopAp();
        EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
        session.reset();
        clients.clear();
        std::string error;
        EXPECT_TRUE(station->StopCapture(&error)) << error;
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
        station.reset();
    }
    void TearDown() override {
        session.reset();
        clients.clear();
        StationTest::TearDown();
        if (!capture.empty()) ::unlink(capture.c_str());
    }

    // A client station 02:C1:00:00:00:nn on the group's channel.
    Client& AddClient(uint8_t n) {
        auto c = std::make_unique<Client>();
        c->radio = station->Air().AddStationRadio("client" + std::to_string(n));
        EXPECT_TRUE(c->radio->Tune(sim::air::Channel::Ghz24(kChannel)));
        c->station = std::make_unique<sim::air::ClientStation>(
            c->radio, sim::air::MacAddress{{0x02, 0xC1, 0x00, 0x00, 0x00, n}}, bssid);
        if (!passphrase_.empty()) {
            c->wpa = std::make_unique<sim::air::ClientStationWpa>(*c->station, ssid_, passphrase_,
                                                                  sim::air::ClientStationWpa::RsnElement());
        }
        clients.push_back(std::move(c));
        return *clients.back();
    }
    // The stations' side of a step: each reads what the air brought it and,
    // once associated, every half second sends a null frame to say it is
    // still there.
    void ServeClients() {
        const int64_t now = ossim::Now100ns();
        for (auto& c : clients) {
            if (c->silent) continue;
            std::vector<Bytes> got = c->wpa && !c->deaf ? c->wpa->Poll() : c->station->Received(-2);
            for (auto& f : got) c->data.push_back(std::move(f));
            if (c->aid != 0 && now - c->lastSent100ns >= 500 * kMs) {
                c->station->Send(c->station->NullData(c->dozing));
                c->lastSent100ns = now;
            }
        }
    }
    void Run(int64_t ms) {
        session->Run(ms * kMs, [this] { ServeClients(); });
    }
    template <class F>
    bool RunUntil(F done, int64_t ms = 3000) {
        for (int64_t t = 0; t < ms && !done(); t += 10) Run(10);
        return done();
    }
    // Open-system authentication, association and (WPA2) the 4-way
    // handshake; true once the host has the station ready for data.
    bool Join(Client& c) {
        why.clear();
        c.station->Authenticate();
        Run(20);
        if (c.station->Received(MGMT_SUBTYPE_AUTH).size() != 1) {
            why = "no authentication answer";
            return false;
        }
        c.station->Associate(sim::air::ClientStation::AssocElements(ssid_, c.wpa != nullptr));
        const Mac m = c.Address();
        bool ready = RunUntil([&] { return session->Ready(m) && (!c.wpa || c.wpa->Keyed()); });
        auto rsp = c.station->Received(MGMT_SUBTYPE_ASSOC_RSP);
        if (rsp.size() == 1 && rsp[0].size() >= 30) c.aid = (uint16_t)((rsp[0][28] | (rsp[0][29] << 8)) & 0x3FFF);
        if (!ready || c.aid == 0) {
            why = "association responses " + std::to_string(rsp.size()) + ", host ready " +
                  std::to_string(session->Ready(m)) + (c.wpa ? ", keyed " + std::to_string(c.wpa->Keyed()) +
                                                               ", refused " + std::to_string(c.wpa->Refused()) +
                                                               ", dropped " + std::to_string(c.wpa->Dropped())
                                                         : "");
            if (session->Authenticator()) why += ", authenticator: " + session->Authenticator()->ErrorOf(m);
            why += ", host events " + std::to_string(session->Events().size());
        }
        return ready && c.aid != 0;
    }
    // A data frame of `c` to `dest` whose payload is `tag` repeated.
    void Send(Client& c, const sim::air::MacAddress& dest, uint8_t tag, size_t length = 40) {
        Bytes payload(length, tag);
        if (c.wpa) {
            ASSERT_TRUE(c.wpa->SendData(dest, kEtherType, payload));
        } else {
            ASSERT_TRUE(c.station->Send(c.station->Data(dest, kEtherType, payload, false, seq_++)));
        }
    }
    static sim::air::MacAddress AddressOf(const Mac& m) { return sim::air::MacAddress{m}; }
    // The tags (last payload byte) of the data frames `c` received from
    // `sa` (address 3 of a FromDS frame) since the last call.
    std::vector<uint8_t> TakeTags(Client& c, const sim::air::MacAddress& sa) {
        std::vector<uint8_t> tags;
        std::vector<Bytes> keep;
        for (auto& f : c.data) {
            if (f.size() > 32 && std::equal(sa.b.begin(), sa.b.end(), f.begin() + 16)) {
                tags.push_back(f.back());
            } else {
                keep.push_back(f);
            }
        }
        c.data = std::move(keep);
        return tags;
    }

    sim::ApRequest request;
    sim::air::MacAddress bssid;
    std::unique_ptr<sim::HostApSession> session;
    std::vector<std::unique_ptr<Client>> clients;
    std::string capture;
    std::string why;   // what the last Join missed
    std::string ssid_, passphrase_;
    uint16_t seq_ = 1;
    int runs_ = 0;
};

}  // namespace kqtest
