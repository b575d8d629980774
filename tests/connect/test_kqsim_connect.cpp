// `kqsim connect` and `kqsim ping` as a user runs them: the milestones they
// print for a connect to an open network and to the WPA2-PSK network of the
// built-in world (the host's 4-way handshake, the pings over the encrypted
// link, the disconnect), a link the world's timeline takes down while it is
// held, and the refusals (a network not in reach, a secured network without
// its passphrase or with a wrong one, which never shows in the output).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
// GCC 12 reports a false maybe-uninitialized inside libstdc++'s <regex>
// when the sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>
#include <vector>

#include "air/tshark.h"
#include "support/run_command.h"

namespace {

using KqsimRun = kqtest::CommandRun;
using kqtest::RunKqsim;

// Each pattern matches a line of `output`, in this order.
void ExpectLinesInOrder(const std::string& output, const std::vector<std::string>& patterns) {
    size_t at = 0;
    for (const auto& p : patterns) {
        std::regex re(p);
        bool found = false;
        while (at < output.size()) {
            size_t end = output.find('\n', at);
            if (end == std::string::npos) end = output.size();
            std::string line = output.substr(at, end - at);
            at = end + 1;
            if (std::regex_search(line, re)) {
                found = true;
                break;
            }
        }
        ASSERT_TRUE(found) << "no line matching \"" << p << "\" (in order) in:\n" << output;
    }
}

// KqGuest of the built-in world: open, 02:4b:51:00:00:04 on channel 149.
TEST(KqsimConnectTest, OpenNetworkMilestonesHoldAndDisconnect) {
    KqsimRun r = RunKqsim("connect KqGuest --hold 3");
    EXPECT_EQ(r.status, 0) << r.output;
    ExpectLinesInOrder(r.output, {
        "^open: 0x00000000",
        "^scan: done after [0-9]+ ms, [0-9]+ networks, found \"KqGuest\" 02:4b:51:00:00:04 on channel 149 \\(5 GHz\\), -[0-9]+ dBm, Open",
        "^authenticate: request to 02:4b:51:00:00:04, open system, sequence 1",
        "^authenticate: 02:4b:51:00:00:04 answers open system sequence 2, status 0",
        "^associate: 02:4b:51:00:00:04, status 0",
        "^link up: 02:4b:51:00:00:04, tx [0-9.]+ Mbit/s, rx [0-9.]+ Mbit/s, -[0-9]+ dBm",
        "^connect: status 0x00000000",
        "^hold: link up for 3\\.[0-9] s",
        "^disassociated: 02:4b:51:00:00:04, reason [0-9]+",
        "^disconnect: status 0x00000000",
        "^close: 0x00000000, pool tags left: 0",
        "^kqsim: OK",
    });
}

// KqHome of the built-in world: WPA2-PSK with CCMP, its passphrase the world's.
TEST(KqsimConnectTest, Wpa2NetworkConnectHoldAndPing) {
    KqsimRun c = RunKqsim("connect KqHome --passphrase kq-home-wpa2 --hold 2");
    EXPECT_EQ(c.status, 0) << c.output;
    ExpectLinesInOrder(c.output, {
        "^scan: done after [0-9]+ ms, [0-9]+ networks, found \"KqHome\" 02:4b:51:00:00:01 on channel 1 \\(2.4 GHz\\), -[0-9]+ dBm, WPA2-PSK",
        "^connect: \"KqHome\", 2 candidate\\(s\\), best 02:4b:51:00:00:01",
        "^associate: 02:4b:51:00:00:01, status 0",
        "^connect: status 0x00000000",
        "^keys: 4-way handshake with 02:4b:51:00:00:01 done after [0-9]+ ms, CCMP pairwise and CCMP group key installed",
        "^hold: link up for 2\\.[0-9] s",
        "^disconnect: status 0x00000000",
        "^close: 0x00000000, pool tags left: 0",
        "^kqsim: OK",
    });
    EXPECT_EQ(c.output.find("kq-home-wpa2"), std::string::npos) << "the passphrase is never printed";

    KqsimRun p = RunKqsim("ping KqHome --passphrase kq-home-wpa2 --count 3 --size 100");
    EXPECT_EQ(p.status, 0) << p.output;
    ExpectLinesInOrder(p.output, {
        "^keys: 4-way handshake with 02:4b:51:00:00:01 done",
        "^ping: 192\\.168\\.77\\.1 \\(the echo peer behind 02:4b:51:00:00:01\\), 3 echo requests of 100 data bytes",
        "^reply from 192\\.168\\.77\\.1: seq=1 bytes=100 time=[0-9.]+ ms",
        "^reply from 192\\.168\\.77\\.1: seq=2 bytes=100 time=[0-9.]+ ms",
        "^reply from 192\\.168\\.77\\.1: seq=3 bytes=100 time=[0-9.]+ ms",
        "^ping: 3/3 received, 0 lost, 0% packet loss, round trip min/avg/max/mdev [0-9.]+/[0-9.]+/[0-9.]+/[0-9.]+ ms",
        "^disconnect: status 0x00000000",
        "^close: 0x00000000, pool tags left: 0",
        "^kqsim: OK",
    });
    // The open network pings the same way, without a passphrase.
    KqsimRun open = RunKqsim("ping KqGuest --count 2");
    EXPECT_EQ(open.status, 0) << open.output;
    ExpectLinesInOrder(open.output, {"^ping: 2/2 received, 0 lost", "^kqsim: OK"});
}

// The association request of `kqsim connect KqGuest` (an 11ac access point on
// channel 149) carries HT capabilities (45) and VHT capabilities (191), as
// tshark reads the capture; the link is reported at more than 54 Mbit/s.
TEST(KqsimConnectTest, GuestAssociationRequestOffersHtAndVht) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark missing";
    const std::string pcap = testing::TempDir() + "kq_kqsim_guest_" + std::to_string(getpid()) + ".pcap";
    KqsimRun r = RunKqsim("connect KqGuest --hold 1 --pcap " + pcap);
    EXPECT_EQ(r.status, 0) << r.output;
    std::regex speed("link up: 02:4b:51:00:00:04, tx ([0-9.]+) Mbit/s");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, speed)) << r.output;
    EXPECT_GT(std::stod(m[1].str()), 54.0);
    std::string tags = airtest::TsharkFields("-r '" + pcap + "' -Y 'wlan.fc.type_subtype == 0' -T fields -e wlan.tag.number");
    ::unlink(pcap.c_str());
    ASSERT_NE(tags.find('\n'), std::string::npos) << tags;
    std::string row = "," + tags.substr(0, tags.find('\n')) + ",";
    EXPECT_NE(row.find(",45,"), std::string::npos) << row;
    EXPECT_NE(row.find(",191,"), std::string::npos) << row;
}

// A hidden network named by the user: the first scan lists it without its
// name, a second one names it and finds it; the connect and the handshake run.
TEST(KqsimConnectTest, HiddenNetworkIsJoinedThroughTheConnectScan) {
    const std::string path = testing::TempDir() + "kq_kqsim_hidden_" + std::to_string(getpid()) + ".json";
    {
        std::ofstream w(path);
        w << R"({ "name": "hidden", "station": { "position": [0, 0] },
  "accessPoints": [
    { "name": "secret", "ssid": "KqSecret", "hidden": true, "bssid": "02:4b:51:00:00:51", "channel": 11,
      "position": [6, -4], "ht": {}, "rsn": { "akm": ["PSK"], "passphrase": "kq-secret-wpa2" }, "wmm": true } ] })";
    }
    KqsimRun r = RunKqsim("connect KqSecret --passphrase kq-secret-wpa2 --hold 1 --world " + path);
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << r.output;
    ExpectLinesInOrder(r.output, {
        "^scan: done after [0-9]+ ms, 1 networks, found \"KqSecret\" \\(hidden\\) 02:4b:51:00:00:51 on channel 11",
        "^associate: 02:4b:51:00:00:51, status 0",
        "^connect: status 0x00000000",
        "^keys: 4-way handshake with 02:4b:51:00:00:51 done",
        "^kqsim: OK",
    });
}

// The timeline's deauthentication of every station at 5 s ends the link held.
TEST(KqsimConnectTest, TimelineDeauthenticationEndsTheHeldLink) {
    const std::string path = testing::TempDir() + "kq_kqsim_connect_" + std::to_string(getpid()) + ".json";
    {
        std::ofstream w(path);
        w << R"({ "name": "leaving", "station": { "position": [0, 0] },
  "accessPoints": [
    { "name": "cafe", "ssid": "KqCafe", "bssid": "02:4b:51:00:00:33", "channel": 6, "position": [4, 0],
      "timeline": [ { "atMs": 5000, "event": "deauthenticate", "reason": 7 },
                    { "atMs": 8000, "event": "offAir" } ] } ] })";
    }
    KqsimRun r = RunKqsim("connect KqCafe --hold 20 --world " + path);
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << r.output;
    ExpectLinesInOrder(r.output, {
        "^link up: 02:4b:51:00:00:33",
        "^hold: 20 s",
        "^disassociated: 02:4b:51:00:00:33, reason [0-9]+( \\(WDI_ASSOC_STATUS_[A-Z_]+\\))? at [0-9.]+ s; the access point sent a deauthentication, reason 7 \\(CLASS3_FRAME_FROM_NONASSOC_STA: class 3 frame from a station not associated\\)",
        "^link lost while holding",
        "^kqsim: OK",
    });
}

TEST(KqsimConnectTest, RefusalsExitNonZeroWithTheReason) {
    struct Case {
        const char* args;
        int status;
        const char* line;
    } cases[] = {
        {"connect KqNowhere", 1, "^scan: done after [0-9]+ ms, [0-9]+ networks, \"KqNowhere\" not found"},
        {"connect KqGuest --bssid 02:4b:51:00:00:01", 1, "\"KqGuest\" with BSSID 02:4b:51:00:00:01 not found"},
        {"connect KqHome --passphrase s3cret-pass --hold 1", 1,
         "^keys: 4-way handshake with 02:4b:51:00:00:01 failed: disassociated during the 4-way handshake: the access "
         "point sent a deauthentication with reason 15 \\(4WAY_HANDSHAKE_TIMEOUT: 4-way handshake timeout\\): wrong passphrase\\?"},
        {"ping KqHome --passphrase s3cret-pass", 1,
         "^keys: 4-way handshake with 02:4b:51:00:00:01 failed"},
        {"connect KqOffice --passphrase s3cret-pass", 1,
         "^connect: WPA2-802\\.1X networks are not connected yet \\(only WPA2-PSK and WPA3-SAE\\)"},
        {"ping KqHome", 1, "^connect: \"KqHome\" is WPA2-PSK: give --passphrase"},
        {"connect KqOffice", 1,
         "^connect: WPA2-802\\.1X networks are not connected yet .*the simulated host has no EAP supplicant"},
        {"ping KqGuest --count 0", 2, "^kqsim: --count 0: from 1 to 10000"},
        {"ping KqGuest --size 1473", 2, "^kqsim: --size 1473: from 0 to 1472 bytes"},
        {"ping KqGuest --hold 3", 2, "ping does not take --hold"},
        {"connect KqHome", 1, "^connect: \"KqHome\" is WPA2-PSK: give --passphrase"},
        {"connect KqGuest --bssid nonsense", 2, "^kqsim: --bssid nonsense: not a MAC address"},
        {"connect", 2, "ssid is required|SSID is required"},
        {"connect KqGuest --hold -1", 2, "^kqsim: --hold -1: from 0 to 86400 seconds"},
        {"connect KqGuest --hold nan", 2, "^kqsim: --hold nan: from 0 to 86400 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        KqsimRun r = RunKqsim(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        ExpectLinesInOrder(r.output, {c.line});
        EXPECT_EQ(r.output.find("s3cret-pass"), std::string::npos) << r.output;
        if (c.status == 1) ExpectLinesInOrder(r.output, {"^close: 0x00000000, pool tags left: 0", "^kqsim: FAILED"});
    }
}

// An empty SSID names no network: refused before anything runs (it used to
// reach the hidden network).
TEST(KqsimConnectArguments, AnEmptySsidIsRefused) {
    for (const char* job : {"connect", "ping"}) {
        KqsimRun r = RunKqsim(std::string(job) + " ''");
        EXPECT_EQ(r.status, 2) << job << ": " << r.output;
        EXPECT_NE(r.output.find("kqsim: SSID of 0 bytes: 1 to 32"), std::string::npos) << job << ": " << r.output;
        EXPECT_EQ(r.output.find("open:"), std::string::npos) << job << ": " << r.output;
    }
}

}  // namespace
