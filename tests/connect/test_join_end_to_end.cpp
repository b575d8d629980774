// The join end to end: the adapter open on the chip model in the built-in
// world, the host's scan fills the repository, and a connect request for an
// open network joins it: the chip's firmware grants the channel, the join's
// probe requests go out on the air to the access point, its answer confirms
// the join; the station then authenticates and associates with the access
// point and the link comes up.  The access point's deauthentication takes
// the link down again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "air/tshark.h"
#include "support/station_fixture.h"

namespace {

// The 802.11 frames of a pcap file with radiotap headers.
std::vector<std::vector<uint8_t>> PcapFrames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> out;
    size_t at = 24;
    while (at + 16 <= b.size()) {
        uint32_t incl = b[at + 8] | (b[at + 9] << 8) | (b[at + 10] << 16) | ((uint32_t)b[at + 11] << 24);
        at += 16;
        if (at + incl > b.size() || incl < 4) break;
        size_t rt = b[at + 2] | (b[at + 3] << 8);
        if (rt < incl) out.emplace_back(b.begin() + at + rt, b.begin() + at + incl);
        at += incl;
    }
    return out;
}

class JoinEndToEndTest : public kqtest::StationTest {
protected:
    // Waits (virtual time, at most 30 s) for `done`.
    template <typename F>
    static bool WaitFor(F done) {
        for (int i = 0; i < 3000 && !done(); i++) ossim::SleepFor100ns(10'000);
        return done();
    }
};

TEST_F(JoinEndToEndTest, OpenNetworkIsJoinedAuthenticatedAssociatedAndLeftOnDeauthentication) {
    sim::World w = sim::DefaultWorld();
    const sim::air::ApConfig* guest = nullptr;
    for (const auto& ap : w.accessPoints)
        if (ap.name == "guest-5g") guest = &ap;
    ASSERT_NE(guest, nullptr);
    ASSERT_FALSE(guest->rsn.has_value());
    const auto bssid = guest->bssid.b;
    const uint8_t channel = guest->channel.number;
    OpenStation(w);
    const std::string capture = testing::TempDir() + "kq_join_e2e_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
    auto outcome = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(outcome.completion.has_value());

    PADAPTER_BLOCK a = A();
    PPORT_BLOCK p = a->Ports[0];
    ASSERT_NE(p, nullptr);
    // What the host's connect task sets, then its call of the connection
    // control.  The port state is read and set under the machine gate.
    {
        kqtest::MachineGate g(a);
        std::memset(p->Sync.DesiredSsid, 0, 32);
        std::memcpy(p->Sync.DesiredSsid, "KqGuest", 7);
        p->Sync.DesiredSsidLen = 7;
        p->Mlme.AcceptAnyBssid = 1;
        a->Mlme.DesiredBssType = 1;
        ASSERT_TRUE(MlmeEnqueue(a, p, CNTL_STATE_MACHINE, OID_DOT11_CONNECT_REQUEST, 0, nullptr));
    }
    auto connected = [&] {
        kqtest::MachineGate g(a);
        return (PortFlagsWhole(p) & PORT_FLAG_STA_CONNECTED) != 0;
    };
    ASSERT_TRUE(WaitFor(connected)) << "the connect did not come up";
    ASSERT_TRUE(MlmeWaitHandlerIdle(a));
    std::optional<kqtest::MachineGate> gate(std::in_place, a);
    EXPECT_EQ(p->Mlme.CntlMachine.CurrState, CNTL_IDLE);
    EXPECT_NE(PortFlagsWhole(p) & PORT_FLAG_MEDIA_CONNECTED, 0u);
    // The join's channel privilege is given back at link up; the radio stays.
    EXPECT_EQ(station->Firmware().GrantedChannel(), 0);
    EXPECT_EQ(station->Firmware().Radio()->Tuned().number, channel);
    EXPECT_EQ(p->Channel, channel);
    EXPECT_EQ(std::memcmp(a->Connect.Join.Bssid, bssid.data(), 6), 0);
    EXPECT_EQ(std::memcmp(p->CurrentBssid, bssid.data(), 6), 0);
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedRoleType(p, 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::memcmp(entry->Address, bssid.data(), 6), 0);

    // The access point holds the station as associated, with open
    // authentication and an AID.
    sim::air::AccessPoint* ap = station->Air().Find("guest-5g");
    ASSERT_NE(ap, nullptr);
    sim::air::MacAddress own{};
    std::memcpy(own.b.data(), p->OwnMacAddress, 6);
    auto rec = ap->FindStation(own);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->associated);
    EXPECT_EQ(rec->algorithm, 0);
    EXPECT_NE(rec->aid, 0);

    // Its deauthentication takes the link down.
    gate.reset();
    ap->Deauthenticate(own, 7);
    ASSERT_TRUE(WaitFor([&] { return !connected(); }));
    ASSERT_TRUE(MlmeWaitHandlerIdle(a));
    gate.emplace(a);
    EXPECT_EQ(PortFlagsWhole(p) & PORT_FLAG_MEDIA_CONNECTED, 0u);
    const uint8_t zero[6] = {};
    EXPECT_EQ(std::memcmp(p->CurrentBssid, zero, 6), 0);
    gate.reset();
    ASSERT_TRUE(station->StopCapture(&error)) << error;

    // On the air, in order: probe requests (subtype 4) to the access point's
    // BSSID naming "KqGuest" (three at most), the open authentication
    // (algorithm 0, sequence 1) and the association request naming it, each
    // answered with status 0, then the deauthentication with reason 7.
    int probes = 0;
    std::vector<int> order;   // 0 probe, 1 auth, 2 auth answer, 3 assoc, 4 assoc answer, 5 deauth
    for (const auto& f : PcapFrames(capture)) {
        if (f.size() < 24) continue;
        const bool fromUs = std::memcmp(f.data() + 10, p->OwnMacAddress, 6) == 0 &&
                            std::memcmp(f.data() + 4, bssid.data(), 6) == 0;
        const bool toUs = std::memcmp(f.data() + 4, p->OwnMacAddress, 6) == 0 &&
                          std::memcmp(f.data() + 10, bssid.data(), 6) == 0;
        if (std::memcmp(f.data() + 16, bssid.data(), 6) != 0 || !(fromUs || toUs)) continue;
        if (f[0] == 0x40 && fromUs && f.size() >= 33) {
            EXPECT_EQ(f[24], 0);
            EXPECT_EQ(f[25], 7);
            EXPECT_EQ(std::string(f.begin() + 26, f.begin() + 33), "KqGuest");
            probes++;
            if (order.empty() || order.back() != 0) order.push_back(0);
        } else if (f[0] == 0xB0 && f.size() >= 30) {
            EXPECT_EQ(f[24] | (f[25] << 8), 0);                    // algorithm
            EXPECT_EQ(f[26] | (f[27] << 8), fromUs ? 1 : 2);       // sequence
            EXPECT_EQ(f[28] | (f[29] << 8), 0);                    // status
            order.push_back(fromUs ? 1 : 2);
        } else if (f[0] == 0x00 && fromUs && f.size() >= 30) {
            ASSERT_EQ(f[28], 0);   // the SSID element after capability and listen interval
            ASSERT_EQ(f[29], 7);
            ASSERT_GE(f.size(), 37u);
            EXPECT_EQ(std::string(f.begin() + 30, f.begin() + 37), "KqGuest");
            order.push_back(3);
        } else if (f[0] == 0x10 && toUs && f.size() >= 30) {
            EXPECT_EQ(f[26] | (f[27] << 8), 0);   // status
            EXPECT_EQ(f[28] | (f[29] << 8), 0xC000 | rec->aid);
            order.push_back(4);
        } else if (f[0] == 0xC0 && toUs && f.size() >= 26) {
            EXPECT_EQ(f[24] | (f[25] << 8), 7);
            order.push_back(5);
        }
    }
    EXPECT_GE(probes, 1);
    EXPECT_LE(probes, 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    if (airtest::HaveTshark()) {
        EXPECT_EQ(airtest::TsharkProblems(capture), std::vector<std::string>{});
        std::string fields = airtest::RunTshark("-r '" + capture +
                                                "' -Y 'wlan.fc.type_subtype <= 1 || wlan.fc.type_subtype == 11 || "
                                                "wlan.fc.type_subtype == 12' -T fields -e "
                                                "wlan.fc.type_subtype -e wlan.fixed.status_code -e wlan.fixed.reason_code");
        // tshark's own reading: type/subtype, status code, reason code.
        std::vector<std::string> rows;
        size_t at = 0;
        while (at < fields.size()) {
            size_t end = fields.find('\n', at);
            if (end == std::string::npos) end = fields.size();
            std::string line = fields.substr(at, end - at);
            if (line.rfind("0x", 0) == 0) rows.push_back(line);
            at = end + 1;
        }
        EXPECT_EQ(rows, (std::vector<std::string>{"0x000b\t0x0000\t", "0x000b\t0x0000\t", "0x0000\t\t",
                                                  "0x0001\t0x0000\t", "0x000c\t\t0x0007"}))
            << fields;
    }
    ::unlink(capture.c_str());
}

}  // namespace
