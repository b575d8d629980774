// The WPA-PSK end-to-end road shared by the CCMP and TKIP tests: the host's
// connect task associates with an access point of the world, the host's
// supplicant runs the 4-way handshake over the driver's data path and
// installs the keys through the add-key property, the host pings the echo
// peer behind the access point over the encrypted link, the access point
// rekeys its group and the pings go on, and the host disconnects.  The
// capture of the whole run decrypts in tshark with the passphrase alone.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../air/tshark.h"
#include "support/station_fixture.h"

namespace wpatest {

constexpr int kPings = 5;

struct Case {
    const char* what;
    const char* ap;          // the access point of the world
    uint32_t unicast;        // the host's pairwise cipher
    uint32_t multicast;      // and group cipher
    uint32_t auth = sim::kAuthRsnaPsk;
    // tshark takes the key data of a TKIP-version (1) key message for a bare
    // GTK, as WPA sends it: behind an RSN handshake with TKIP pairwise it
    // cannot open the group's frames.
    bool tsharkOpensGroup = true;
};

class WpaEndToEndTest : public kqtest::StationTest {
protected:
    const sim::air::ApConfig& Ap(const std::string& name) {
        for (const auto& ap : world.accessPoints)
            if (ap.name == name) return ap;
        ADD_FAILURE() << name;
        return world.accessPoints.front();
    }
    sim::air::MacAddress Own() { return sim::air::MacAddress{station->StationPort()->mac}; }
    // Serves the host's side until `done` or `limit100ns` of virtual time.
    template <typename F>
    bool ServeUntil(F done, int64_t limit100ns = 3 * 10000000LL) {
        for (int64_t t = 0; t < limit100ns && !done(); t += 100000) station->Service(100000);
        return done();
    }
    void PingAll(uint16_t first) {
        for (uint16_t seq = first; seq < first + kPings; seq++) {
            auto r = station->Ping(seq, 64);
            EXPECT_TRUE(r.sent) << "ping " << seq;
            EXPECT_TRUE(r.answered) << "ping " << seq << " lost";
            EXPECT_EQ(r.bytes, 64u);
        }
    }
    // tshark over the capture with the passphrase as its key.
    static std::string Decrypted(const std::string& path, const std::string& passphrase, const std::string& ssid,
                                 const std::string& args) {
        return airtest::RunTshark("-r '" + path + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                                  passphrase + ":" + ssid + "\"' " + args);
    }
    static int Count(const std::string& path, const std::string& passphrase, const std::string& ssid,
                     const std::string& filter) {
        return Frames(Decrypted(path, passphrase, ssid, "-Y '" + filter + "' -T fields -e frame.number"));
    }
    // The frame numbers among tshark's lines (its notes on stderr left out).
    static int Frames(const std::string& out) {
        int n = 0;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(at, end - at);
            n += !line.empty() && std::all_of(line.begin(), line.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
            at = end + 1;
        }
        return n;
    }
    // The lines of the decrypted capture's full decode that say a frame is
    // malformed or carries an expert error or warning.
    static std::vector<std::string> Problems(const std::string& path, const std::string& passphrase,
                                             const std::string& ssid) {
        return airtest::ProblemLines(Decrypted(path, passphrase, ssid, "-V"));
    }

    // Opens a station in `world` (with a capture at `path` unless it is
    // empty) and connects to the case's access point through the host's
    // 4-way handshake.
    // The host's connect request for the case: the access point as the one
    // candidate, the case's algorithms and the access point's passphrase.
    static sim::ConnectRequest RequestFor(const Case& c, const sim::air::ApConfig& ap) {
        sim::ConnectRequest req;
        req.ssid = ap.ssid;
        sim::ConnectRequest::Candidate cand;
        cand.bssid = ap.bssid;
        cand.channel = ap.channel.number;
        req.candidates.push_back(cand);
        req.auth = c.auth;
        req.unicast = c.unicast;
        req.multicast = c.multicast;
        req.passphrase = *ap.rsnPassphrase;
        return req;
    }

    void Connect(const Case& c, const std::string& path = "") {
        const sim::air::ApConfig ap = Ap(c.ap);
        ASSERT_TRUE(ap.rsnPassphrase.has_value());
        station = std::make_unique<sim::SimStation>(world);
        std::string error;
        if (!path.empty()) {
            ASSERT_TRUE(station->StartCapture(path, &error)) << error;
        }
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());

        auto connect = station->Connect(RequestFor(c, ap));
        ASSERT_TRUE(connect.completion.has_value());
        ASSERT_EQ(connect.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(connect.events.associations.size(), 1u);
        EXPECT_EQ(connect.events.associations[0].authAlgorithm, c.auth);
        EXPECT_EQ(connect.events.associations[0].unicastCipher, c.unicast);
        ASSERT_TRUE(connect.keys.has_value());
        ASSERT_EQ(connect.keys->state, sim::SupplicantState::Done) << connect.keys->error;
        EXPECT_EQ(connect.keys->keysInstalled, 2u);   // the pairwise and the group key
        EXPECT_LT(connect.keys->elapsed100ns, sim::SimStation::kHandshakeTime100ns);

        // The access point's side: its handshake done, its data side keyed.
        sim::air::AccessPoint* air = station->Air().Find(c.ap);
        sim::air::ApData* data = station->Air().DataOf(c.ap);
        ASSERT_NE(air, nullptr);
        ASSERT_NE(data, nullptr);
        auto status = air->KeyStatus(Own());
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->pairwiseDone);
        EXPECT_EQ(air->Counters().handshakeFailures, 0u);
        EXPECT_TRUE(data->PairwiseInstalled());
    }

    // The whole road; `middle` runs on the keyed link after the rekey, before
    // the disconnect.
    void RunRoad(const Case& c, const std::function<void()>& middle = nullptr) {
        const sim::air::ApConfig ap = Ap(c.ap);
        const std::string passphrase = ap.rsnPassphrase.value_or("");
        const std::string ssid(ap.ssid.begin(), ap.ssid.end());
        const std::string path = testing::TempDir() + "kq_wpa_" + c.what + "_" + std::to_string(getpid()) + ".pcap";
        Connect(c, path);
        if (HasFatalFailure()) return;
        sim::air::AccessPoint* air = station->Air().Find(c.ap);
        sim::air::ApData* data = station->Air().DataOf(c.ap);

        PingAll(1);
        auto counters = data->Counters();
        EXPECT_EQ(counters.echoReplies, (uint64_t)kPings);
        EXPECT_GE(counters.decrypted, (uint64_t)kPings);      // the echo requests came protected
        EXPECT_GE(counters.protectedSent, (uint64_t)kPings);  // and the replies went so
        EXPECT_EQ(counters.decryptFailures, 0u);
        EXPECT_EQ(counters.droppedUnkeyed, 0u);

        // The group rekey: a new group key at the other index, installed by the host.
        const uint8_t oldIndex = air->CurrentGtkIndex();
        air->RekeyGroup();
        ASSERT_TRUE(ServeUntil([&] { return air->KeyStatus(Own())->groupRekeys == 1; }));
        const uint8_t newIndex = air->CurrentGtkIndex();
        EXPECT_NE(newIndex, oldIndex);
        ASSERT_TRUE(ServeUntil([&] { return data->GroupKeyIndex() == newIndex; }));
        EXPECT_EQ(station->Supplicant()->KeysInstalled(), 3u);
        // A broadcast under the new group key reaches the host.
        const size_t before = station->Host().Received().size();
        data->SendGroupMsdu(sim::air::ApData::TaggedMsdu(0x77));
        ASSERT_TRUE(ServeUntil([&] {
            auto all = station->Host().Received();
            for (size_t i = before; i < all.size(); i++) {
                const auto& b = all[i].bytes;
                if (b.size() > 33 && b[4] == 0xFF && b[32] == 0x77) return true;
            }
            return false;
        })) << "the broadcast under the new group key";
        PingAll(1 + kPings);
        EXPECT_EQ(data->Counters().echoReplies, (uint64_t)(2 * kPings));
        if (middle) middle();

        auto d = station->Disconnect(ap.bssid);
        ASSERT_TRUE(d.completion.has_value());
        EXPECT_EQ(d.headerStatus, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(station->Supplicant(), nullptr);
        EXPECT_FALSE(station->ConnectedBssid().has_value());
        EXPECT_TRUE(ServeUntil([&] { return air->AssociatedCount() == 0; }));
        std::string error;
        ASSERT_TRUE(station->StopCapture(&error)) << error;
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0);
        station.reset();

        // The capture: the four messages and the group pair in the clear, every
        // protected data frame opened with the passphrase into the echo
        // traffic or EAPOL, and no frame tshark calls malformed or in error.
        if (!airtest::HaveTshark()) {
            std::remove(path.c_str());
            GTEST_SKIP() << "tshark is not installed";
        }
        EXPECT_GE(Count(path, passphrase, ssid, "eapol"), 6);
        EXPECT_EQ(Count(path, passphrase, ssid, "icmp.type == 8"), 2 * kPings);
        EXPECT_EQ(Count(path, passphrase, ssid, "icmp.type == 0"), 2 * kPings);
        EXPECT_GE(Count(path, passphrase, ssid, "wlan.fc.type == 2 && wlan.fc.protected == 1"), 4 * kPings);
        const std::string unopened = std::string("wlan.fc.type == 2 && wlan.fc.protected == 1 && !ip && !eapol && !llc") +
                                     (c.tsharkOpensGroup ? "" : " && wlan.da != ff:ff:ff:ff:ff:ff");
        EXPECT_EQ(Count(path, passphrase, ssid, unopened), 0)
            << Decrypted(path, passphrase, ssid, "-Y '" + unopened + "' -T fields -e frame.number -e wlan.da -e wlan.sa -e wlan.seq");
        auto problems = Problems(path, passphrase, ssid);
        EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front();
        // Without the passphrase the echo traffic stays hidden.
        EXPECT_EQ(Frames(airtest::RunTshark("-r '" + path + "' -Y icmp -T fields -e frame.number")), 0);
        std::remove(path.c_str());
    }
};

}  // namespace wpatest
