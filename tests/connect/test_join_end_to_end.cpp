// The join end to end: the adapter open on the chip model in the built-in
// world, the host's scan fills the repository, and a connect request for an
// open network joins it: the chip's firmware grants the channel, the join's
// probe requests go out on the air to the access point, its answer confirms
// the join and the control machine moves on to authentication (whose
// machine is not built, so the connect stops there).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "platform/ndis6/Ndis6Adapter.h"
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

class JoinEndToEndTest : public kqtest::StationTest {};

TEST_F(JoinEndToEndTest, OpenNetworkOfTheScanIsJoinedOnItsChannel) {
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
    // What the host's connect task would set.
    std::memset(p->Sync.DesiredSsid, 0, 32);
    std::memcpy(p->Sync.DesiredSsid, "KqGuest", 7);
    p->Sync.DesiredSsidLen = 7;
    p->Mlme.AcceptAnyBssid = 1;
    a->Mlme.DesiredBssType = 1;
    ASSERT_TRUE(MlmeEnqueue(a, p, CNTL_STATE_MACHINE, OID_DOT11_CONNECT_REQUEST, 0, nullptr));
    for (int i = 0; i < 3000 && p->Mlme.CntlMachine.CurrState != CNTL_WAIT_AUTH; i++) ossim::SleepFor100ns(10'000);
    ASSERT_EQ(p->Mlme.CntlMachine.CurrState, CNTL_WAIT_AUTH)
        << "sync " << p->Mlme.SyncMachine.CurrState << " granted " << (int)station->Firmware().GrantedChannel()
        << " seq " << (ULONG)p->Conn.JoinSequence << "/" << p->Conn.GrantedSequence << " sent " << a->MgmtTx.FramesSent
        << " cand " << (int)a->Connect.Candidates.BssNr << " ch " << (int)p->Channel;
    EXPECT_EQ(station->Firmware().GrantedChannel(), channel);
    EXPECT_EQ(p->Channel, channel);
    EXPECT_EQ(std::memcmp(a->Connect.Join.Bssid, bssid.data(), 6), 0);
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(p, 1);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(std::memcmp(ap->Address, bssid.data(), 6), 0);
    ASSERT_TRUE(station->StopCapture(&error)) << error;

    // On the air: probe requests (subtype 4) to the access point's BSSID
    // (address 1 and 3) naming "KqGuest", at most three.
    int probes = 0;
    for (const auto& f : PcapFrames(capture)) {
        if (f.size() < 24 + 2 + 7 || f[0] != 0x40) continue;
        if (std::memcmp(f.data() + 4, bssid.data(), 6) != 0 || std::memcmp(f.data() + 16, bssid.data(), 6) != 0) continue;
        EXPECT_EQ(std::memcmp(f.data() + 10, p->OwnMacAddress, 6), 0);
        EXPECT_EQ(f[24], 0);
        EXPECT_EQ(f[25], 7);
        EXPECT_EQ(std::string(f.begin() + 26, f.begin() + 33), "KqGuest");
        probes++;
    }
    EXPECT_GE(probes, 1);
    EXPECT_LE(probes, 3);
    ::unlink(capture.c_str());
}

}  // namespace
