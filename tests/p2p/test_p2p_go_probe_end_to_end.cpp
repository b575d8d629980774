// The group owner the host starts, end to end: a Wi-Fi Direct device's
// probe request for "DIRECT-" gets a probe response with the group's WPS
// element and a P2P element, a plain station's probe request one without
// the P2P element, and the firmware's beacons carry the WPS element and the
// 20-byte P2P element.  tshark reads the capture with no malformed field.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../air/tshark.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pTables.h"
#include "ossim/control.h"
#include "support/station_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kMs = 10000;
const char* const kSsid = "DIRECT-kq-group";
const Bytes kP2pOui = {0x50, 0x6F, 0x9A, 0x09};
const Bytes kWpsOui = {0x00, 0x50, 0xF2, 0x04};

// The vendor element of `oui` among the elements from `at` on (empty: none).
Bytes VendorElement(const Bytes& f, size_t at, const Bytes& oui) {
    while (at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size()) {
        if (f[at] == 221 && f[at + 1] >= 4 && std::equal(oui.begin(), oui.end(), f.begin() + (long)at + 2)) {
            return Bytes(f.begin() + (long)at, f.begin() + (long)at + 2 + f[at + 1]);
        }
        at += 2u + f[at + 1];
    }
    return {};
}

class P2pGoProbeEndToEndTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        OpenStation(sim::DefaultWorld());
        capture = testing::TempDir() + "kq_p2p_go_probe_" + std::to_string(getpid()) + ".pcap";
        std::string error;
        ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        sim::ApRequest r;
        r.ssid.assign(kSsid, kSsid + std::strlen(kSsid));
        r.channel = 6;
        r.dtimPeriod = 1;
        auto started = station->StartAp(r);
        ASSERT_TRUE(started.started);
        std::memcpy(bssid.data(), started.port.mac.data(), 6);
        sim::air::RadioOptions o;
        o.name = "p2p-device";
        radio = station->Air().Medium().AddRadio(o);
        ASSERT_TRUE(radio->Tune(sim::air::Channel::Ghz24(6)));
    }
    void TearDown() override {
        radio.reset();
        if (station && station->ApPort()) {
            auto stopped = station->StopAp();
            EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
        }
        if (station) {
            std::string error;
            (void)station->StopCapture(&error);
        }
        if (!HasFailure()) unlink(capture.c_str());
        StationTest::TearDown();
    }
    Bytes ProbeRequest(uint8_t last, const char* ssid, bool p2p) {
        Bytes f = {0x40, 0x00, 0x00, 0x00};
        f.insert(f.end(), 6, 0xFF);
        f.insert(f.end(), {0x02, 0xAA, 0x00, 0x00, 0x00, last});
        f.insert(f.end(), 6, 0xFF);
        f.insert(f.end(), {0x10, 0x00, 0x00, (uint8_t)std::strlen(ssid)});
        f.insert(f.end(), ssid, ssid + std::strlen(ssid));
        f.insert(f.end(), {0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
        if (p2p) {
            f.insert(f.end(), {0xDD, 0x11, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00, 0x06, 0x05, 0x00,
                               'X', 'X', 0x04, 0x51, 0x06});
        }
        return f;
    }
    // Sends the request and waits (virtual time) for the probe response to it.
    Bytes Ask(const Bytes& request) {
        radio->Drain();
        EXPECT_TRUE(radio->Transmit(request));
        for (int i = 0; i < 200; i++) {
            for (const auto& rx : radio->Drain()) {
                const Bytes& f = rx.frame;
                if (f.size() > 36 && f[0] == 0x50 && std::equal(request.begin() + 10, request.begin() + 16,
                                                                 f.begin() + 4)) {
                    return f;
                }
            }
            ossim::SleepFor100ns(kMs);
        }
        ADD_FAILURE() << "no probe response";
        return {};
    }

    std::string capture;
    std::array<uint8_t, 6> bssid{};
    std::shared_ptr<sim::air::Radio> radio;
};

TEST_F(P2pGoProbeEndToEndTest, ProbeResponsesAndBeaconsCarryTheGroupsElements) {
    const Bytes own(bssid.begin(), bssid.end());
    // A Wi-Fi Direct device's request: the WPS element of the group (no WPS
    // run: the device's defaults, Response Type 0, Config Methods 0x0108 of
    // a running group owner) and a P2P element.
    const Bytes rsp = Ask(ProbeRequest(1, "DIRECT-", true));
    ASSERT_FALSE(rsp.empty());
    EXPECT_EQ(Bytes(rsp.begin() + 16, rsp.begin() + 22), own);
    const Bytes wps = VendorElement(rsp, 36, kWpsOui);
    const Bytes uuid = [&] {
        Bytes u = {'T', 'e', 'r', 'v', 'a', 'n', 'W', 'P', 'S', '-'};
        u.insert(u.end(), own.begin(), own.end());
        return u;
    }();
    ASSERT_GE(wps.size(), 6u + 5 + 5 + 5 + 20);
    EXPECT_EQ(Bytes(wps.begin() + 6, wps.begin() + 21),
              (Bytes{0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02, 0x10, 0x3B, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Bytes(wps.begin() + 25, wps.begin() + 41), uuid);
    const Bytes tail = {0x10, 0x08, 0x00, 0x02, 0x01, 0x08, 0x10, 0x49, 0x00, 0x06, 0x00, 0x37, 0x2A, 0x00, 0x01, 0x20};
    EXPECT_EQ(Bytes(wps.end() - (long)tail.size(), wps.end()), tail);
    EXPECT_FALSE(VendorElement(rsp, 36, kP2pOui).empty());

    // A plain station asking for the group's SSID: the WPS element, no P2P
    // element.
    const Bytes plain = Ask(ProbeRequest(2, kSsid, false));
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(VendorElement(plain, 36, kWpsOui), wps);
    EXPECT_TRUE(VendorElement(plain, 36, kP2pOui).empty());

    // The firmware's beacons: the WPS element, then the P2P element
    // {Capability, Device ID}.
    ossim::SleepFor100ns(300 * kMs);
    auto beacons = station->Beacon().Beacons();
    ASSERT_FALSE(beacons.empty());
    const Bytes& b = beacons.back().frame;
    const Bytes p2p = VendorElement(b, 36, kP2pOui);
    ASSERT_EQ(p2p.size(), 20u);
    EXPECT_EQ(Bytes(p2p.begin(), p2p.begin() + 9), (Bytes{0xDD, 0x12, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00}));
    EXPECT_EQ(Bytes(p2p.begin() + 11, p2p.begin() + 14), (Bytes{0x03, 0x06, 0x00}));
    const Bytes bwps = VendorElement(b, 36, kWpsOui);
    ASSERT_FALSE(bwps.empty());
    EXPECT_TRUE(std::search(b.begin(), b.end(), bwps.begin(), bwps.end()) < std::search(b.begin(), b.end(),
                                                                                         p2p.begin(), p2p.end()));
    // No WPS run stored a record: the device's own UUID-E and RF band.
    EXPECT_NE(std::search(bwps.begin(), bwps.end(), uuid.begin(), uuid.end()), bwps.end());
    const Bytes rfBand = {0x10, 0x3C, 0x00, 0x01};
    auto band = std::search(bwps.begin(), bwps.end(), rfBand.begin(), rfBand.end());
    ASSERT_LT(band + 4, bwps.end());
    EXPECT_TRUE(band[4] == 1 || band[4] == 2) << (int)band[4];
    // No password was asked for: no registrar is announced.
    const Bytes selectedRegistrar = {0x10, 0x41};
    EXPECT_EQ(std::search(bwps.begin(), bwps.end(), selectedRegistrar.begin(), selectedRegistrar.end()), bwps.end());

    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (airtest::HaveTshark()) {
        auto problems = airtest::TsharkProblems(capture);
        EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
        const std::string f = airtest::TsharkFields(
            "-r '" + capture + "' -Y 'wlan.fc.type_subtype == 5 && wlan.sa == " + sim::air::MacAddress{bssid}.ToString() +
            "' -T fields -E 'separator=;' -e wps.response_type -e wps.config_methods -e wps.ext.version2 "
            "-e wifi_p2p.device_id");
        EXPECT_EQ(f, "0x00;0x0108;0x20;" + sim::air::MacAddress{bssid}.ToString() + "\n0x00;0x0108;0x20;\n") << f;
    }
}

// A Wi-Fi Direct action frame the group owner sends goes on the air, and on
// its way to the ring moves the peer record of its receiver, and only that
// one, from waiting for the hand-over on.
TEST_F(P2pGoProbeEndToEndTest, ActionFrameMovesOnlyItsReceiversPeerRecord) {
    const UCHAR receiver[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x09};
    const UCHAR other[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x0A};
    PADAPTER_BLOCK a = A();
    UCHAR r = P2P_TABLE_NONE, o = P2P_TABLE_NONE;
    {
        kqtest::MachineGate gate(a);
        r = P2pPeerTabInsert(a, receiver, P2PSTATE_WAIT_GO_COMFIRM_ACK, nullptr, 0);
        o = P2pPeerTabInsert(a, other, P2PSTATE_WAIT_GO_COMFIRM_ACK, nullptr, 0);
    }
    ASSERT_LT(r, P2P_PEER_TABLE_SIZE);
    ASSERT_LT(o, P2P_PEER_TABLE_SIZE);
    // A public action frame of the WFA: category 4, action 9, OUI 50-6F-9A
    // type 9, subtype 4 (a group negotiation confirmation), dialog token 1.
    Bytes f = {0xD0, 0x00, 0x00, 0x00};
    f.insert(f.end(), receiver, receiver + 6);
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0x00, 0x00, 0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x01});
    {
        kqtest::MachineGate gate(a);
        PUCHAR frame = nullptr;
        ASSERT_EQ(MlmeAllocateMemoryEx(a, 0, &frame), STATUS_SUCCESS);
        std::memcpy(frame, f.data(), f.size());
        EXPECT_EQ(MlmeSendMgmtFrame(a, frame, (ULONG)f.size()), STATUS_SUCCESS);
    }
    bool heard = false;
    for (int i = 0; i < 200 && !heard; i++) {
        for (const auto& rx : radio->Drain()) {
            if (rx.frame.size() == f.size() && rx.frame[0] == 0xD0 &&
                std::equal(f.begin() + 24, f.end(), rx.frame.begin() + 24)) {
                heard = true;
            }
        }
        if (!heard) ossim::SleepFor100ns(kMs);
    }
    EXPECT_TRUE(heard) << "the action frame did not reach the air";
    kqtest::MachineGate gate(a);
    EXPECT_EQ(a->P2p->Tables.Peer[r].State, (ULONG)P2PSTATE_GO_COMFIRM_ACK_SUCCESS);
    EXPECT_EQ(a->P2p->Tables.Peer[o].State, (ULONG)P2PSTATE_WAIT_GO_COMFIRM_ACK);
}

}  // namespace
