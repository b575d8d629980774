// WPA3-SAE end to end: the host's connect task on a WPA3-only network (SAE,
// PMF required); the host computes the SAE commit and confirm and the
// driver carries them to the access point, which checks them; the 4-way
// handshake runs with the PMK of the exchange and the host pings the echo
// peer over the link.  An access point that demands an anti-clogging token
// gets the commit again with it; a wrong password never authenticates.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include <unistd.h>

#include "air/tshark.h"
#include "sim/air/SaeAccessPoint.h"
#include "sim/world/SimWorld.h"
#include "support/station_fixture.h"

namespace {

class Wpa3EndToEndTest : public kqtest::StationTest {
protected:
    void Load(bool demandToken = false) {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/wpa3.json");
        ASSERT_TRUE(r.world.has_value()) << r.error;
        world = *r.world;
        ASSERT_EQ(world.accessPoints.size(), 1u);
        world.accessPoints[0].saeDemandToken = demandToken;
        ap = world.accessPoints[0];
        station = std::make_unique<sim::SimStation>(world);
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    }
    sim::SimStation::TaskOutcome Connect(const std::string& password) {
        sim::ConnectRequest req;
        req.ssid = ap.ssid;
        sim::ConnectRequest::Candidate cand;
        cand.bssid = ap.bssid;
        cand.channel = ap.channel.number;
        req.candidates.push_back(cand);
        req.auth = sim::kAuthSae;
        req.unicast = req.multicast = sim::kCipherCcmp;
        req.mfp = true;
        req.passphrase = password;
        return station->Connect(req);
    }
    sim::air::SaeAccessPoint* Air() { return dynamic_cast<sim::air::SaeAccessPoint*>(station->Air().Find(ap.name)); }
    sim::air::MacAddress Own() { return sim::air::MacAddress{station->StationPort()->mac}; }

    sim::air::ApConfig ap;
};

TEST_F(Wpa3EndToEndTest, SaeConnectThenFourWayHandshakeAndPing) {
    for (bool token : {false, true}) {
        SCOPED_TRACE(token ? "with an anti-clogging token" : "without a token");
        Load(token);
        auto out = Connect(*ap.rsnPassphrase);
        ASSERT_TRUE(out.sae.has_value());
        EXPECT_TRUE(out.sae->done) << out.sae->error;
        EXPECT_EQ(out.sae->tokensUsed, token ? 1 : 0);
        ASSERT_TRUE(out.completion.has_value());
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(out.events.associations.size(), 1u);
        EXPECT_EQ(out.events.associations[0].assocStatus, 0u);
        EXPECT_EQ(out.events.associations[0].authAlgorithm, sim::kAuthSae);
        // The association request names SAE (AKM 00-0F-AC:8) and PMF capable.
        const auto& req = out.events.associations[0].assocRequest;
        const std::vector<uint8_t> saeAkm = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x08};
        EXPECT_NE(std::search(req.begin(), req.end(), saeAkm.begin(), saeAkm.end()), req.end());

        sim::air::SaeAccessPoint* air = Air();
        ASSERT_NE(air, nullptr);
        auto stats = air->SaeStats();
        EXPECT_EQ(stats.authenticated, 1u);
        EXPECT_EQ(stats.tokensSent, token ? 1u : 0u);
        EXPECT_EQ(stats.confirmsFailed, 0u);
        EXPECT_EQ(air->StationPmk(Own()).size(), 32u);
        auto sta = air->FindStation(Own());
        ASSERT_TRUE(sta.has_value());
        EXPECT_EQ(sta->algorithm, sim::air::auth::kSae);
        EXPECT_TRUE(sta->associated);

        ASSERT_TRUE(out.keys.has_value());
        ASSERT_EQ(out.keys->state, sim::SupplicantState::Done) << out.keys->error;
        auto status = air->KeyStatus(Own());
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->pairwiseDone) << "the handshake ran with the SAE PMK on both sides";
        for (uint16_t seq = 1; seq <= 3; seq++) {
            auto r = station->Ping(seq, 64);
            EXPECT_TRUE(r.answered) << "ping " << seq;
        }
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
        station.reset();
    }
}

// Protected management frames on the keyed link: the access point's SA
// query is answered, a forged deauthentication in the clear starts the
// station's own SA query (answered: the link stays), one with another
// reason is ignored outright, and a protected one ends the link.
TEST_F(Wpa3EndToEndTest, SaQueryRoundTripAndDeauthenticationsUnderPmf) {
    Load();
    auto out = Connect(*ap.rsnPassphrase);
    ASSERT_TRUE(out.keys.has_value());
    ASSERT_EQ(out.keys->state, sim::SupplicantState::Done) << out.keys->error;
    sim::air::SaeAccessPoint* air = Air();
    ASSERT_NE(air, nullptr);
    auto disassociated = [&](size_t after) { return !station->Events(after).disassociations.empty(); };
    auto serve = [&](int64_t ms) { station->Service(ms * 10000); };
    serve(300);   // the host opens its port

    air->SendSaQuery(Own(), 0x4242);
    serve(50);
    EXPECT_EQ(air->SaQueryResponses(), std::vector<uint16_t>{0x4242}) << "answered protected, with its transaction";

    size_t before = station->Host().IndicationCount();
    air->ForgeUnprotectedDeauth(Own(), 7);
    serve(1500);
    EXPECT_FALSE(disassociated(before)) << "the SA query was answered: the link stays";
    EXPECT_FALSE(air->SaQueriesAnswered().empty()) << "the station asked before believing the deauthentication";
    air->ForgeUnprotectedDeauth(Own(), 3);
    serve(1500);
    EXPECT_FALSE(disassociated(before)) << "a clear deauthentication of another reason is dropped";
    auto r = station->Ping(1, 64);
    EXPECT_TRUE(r.answered) << "the link still carries data";

    air->DeauthenticateProtected(Own(), 3);
    serve(500);
    EXPECT_TRUE(disassociated(before)) << "a protected deauthentication is obeyed";
}

TEST_F(Wpa3EndToEndTest, WrongPasswordNeverAuthenticates) {
    Load();
    auto out = Connect("not-the-password");
    ASSERT_TRUE(out.sae.has_value());
    EXPECT_FALSE(out.sae->done);
    EXPECT_FALSE(out.sae->error.empty());
    EXPECT_TRUE(out.events.associations.empty() || out.events.associations[0].assocStatus != 0);
    sim::air::SaeAccessPoint* air = Air();
    ASSERT_NE(air, nullptr);
    EXPECT_GE(air->SaeStats().confirmsFailed, 1u);
    EXPECT_EQ(air->SaeStats().authenticated, 0u);
    auto sta = air->FindStation(Own());
    EXPECT_TRUE(!sta.has_value() || !sta->associated);
}

// After the failed SAE exchange the driver tries open system once more; the
// SAE-only access point does not offer it and answers status 13 (algorithm
// not supported), and the connect fails without an association request.
// The connect's completion can come before the open-system exchange has
// reached the air, so the capture is stopped only once the access point has
// refused an authentication (on the machine's clock, at most 2 s).
TEST_F(Wpa3EndToEndTest, WrongPasswordThenOpenSystemIsRefusedWithThirteen) {
    Load();
    const std::string capture = testing::TempDir() + "kq_wpa3_open13_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
    auto out = Connect("not-the-password");
    sim::air::SaeAccessPoint* air = Air();
    ASSERT_NE(air, nullptr);
    for (int i = 0; i < 2000 && air->Counters().authRefused == 0; i++) ossim::SleepFor100ns(10000);
    ossim::SleepFor100ns(100000);   // the refusal's own frame reaches the capture
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    EXPECT_TRUE(out.events.associations.empty() || out.events.associations[0].assocStatus != 0);
    EXPECT_TRUE(!out.completion.has_value() || out.headerStatus != NDIS_STATUS_SUCCESS);
    EXPECT_EQ(air->Counters().assocRequests, 0u);
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark missing";
    // Open-system authentication frames (algorithm 0): sequence and status.
    std::string rows = airtest::TsharkFields("-r '" + capture +
                                             "' -Y 'wlan.fc.type_subtype == 11 && wlan.fixed.auth.alg == 0' -T fields "
                                             "-e wlan.fixed.auth_seq -e wlan.fixed.status_code");
    ::unlink(capture.c_str());
    EXPECT_EQ(rows, "0x0001\t0x0000\n0x0002\t0x000d\n") << rows;
}

}  // namespace
