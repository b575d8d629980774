// A roam inside a WPA2-PSK network: the access point the station is keyed
// with fades, the driver asks for a roam, the station goes to the network's
// other access point through the host's roam task, the host's
// supplicant runs the 4-way handshake with the new access point, and the
// echo traffic flows over the new keys (see test_wpa2_fixture.h).
#include "test_wpa2_fixture.h"

namespace {

using Wpa2RoamTest = wpatest::WpaEndToEndTest;

TEST_F(Wpa2RoamTest, RoamRunsTheHandshakeWithTheNewAccessPointAndDataFlows) {
    world = sim::DefaultWorld();
    const wpatest::Case first = {"roam", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp};
    Connect(first);
    if (HasFatalFailure()) return;
    PingAll(1);
    sim::air::AccessPoint* from = station->Air().Find("home-2g");
    sim::air::AccessPoint* to = station->Air().Find("home-5g");
    sim::air::ApData* toData = station->Air().DataOf("home-5g");
    ASSERT_TRUE(from != nullptr && to != nullptr && toData != nullptr);
    EXPECT_FALSE(to->KeyStatus(Own()).has_value());

    // The first access point fades to a signal the station barely hears
    // (-91 dBm) and stays there: the driver asks the host to roam.
    int32_t rssi = 0;
    for (const auto& e : station->QueryBssList()) {
        if (e.bssid == Ap("home-2g").bssid) rssi = e.rssi;
    }
    ASSERT_GT(rssi + 91, 0);
    const size_t before = station->Host().IndicationCount();
    from->Fade(-10, (uint64_t)(rssi + 91) * 100);
    ASSERT_TRUE(station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED, 30 * 10000000LL, before).has_value())
        << "no roaming-needed indication";

    const sim::air::ApConfig target = Ap("home-5g");
    sim::ConnectRequest req;
    req.ssid = target.ssid;
    sim::ConnectRequest::Candidate cand;
    cand.bssid = target.bssid;
    cand.channel = target.channel.number;
    req.candidates.push_back(cand);
    req.auth = sim::kAuthRsnaPsk;
    req.unicast = req.multicast = sim::kCipherCcmp;
    req.passphrase = *target.rsnPassphrase;
    auto r = station->Roam(req);
    ASSERT_TRUE(r.completion.has_value()) << "no roam completion";
    ASSERT_EQ(r.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_FALSE(r.events.associations.empty());
    EXPECT_EQ(r.events.associations.back().bssid, target.bssid);
    EXPECT_EQ(station->ConnectedBssid(), target.bssid);

    // The host's handshake with the new access point, its keys installed.
    ASSERT_TRUE(r.keys.has_value()) << "no handshake after the roam";
    ASSERT_EQ(r.keys->state, sim::SupplicantState::Done) << r.keys->error;
    EXPECT_EQ(r.keys->keysInstalled, 2u);
    auto status = to->KeyStatus(Own());
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->pairwiseDone);
    EXPECT_TRUE(toData->PairwiseInstalled());
    EXPECT_TRUE(ServeUntil([&] { return from->AssociatedCount() == 0; }));

    // Data flows through the new access point, protected both ways.
    PingAll(1 + wpatest::kPings);
    auto counters = toData->Counters();
    EXPECT_EQ(counters.echoReplies, (uint64_t)wpatest::kPings);
    EXPECT_GE(counters.decrypted, (uint64_t)wpatest::kPings);
    EXPECT_EQ(counters.decryptFailures, 0u);
    EXPECT_EQ(counters.droppedUnkeyed, 0u);

    auto d = station->Disconnect(target.bssid);
    ASSERT_TRUE(d.completion.has_value());
    EXPECT_EQ(d.headerStatus, NDIS_STATUS_SUCCESS);
}

}  // namespace
