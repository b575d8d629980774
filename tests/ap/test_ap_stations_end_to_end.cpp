// Client stations use the host's soft AP end to end, open and WPA2-PSK:
// three join (the host answers each association request; on WPA2 its
// authenticator runs the 4-way handshake over the driver's data path and
// installs the keys through the add-key property, the chip protects the
// frames with CCMP), pass data to the host and from it, to each other and
// to all through the host's relay, one dozes and gets its buffered frames
// by PS-Poll and on waking, one goes silent and is aged out, one leaves;
// the access point stops and nothing is left in the pools.  The WPA2 capture decrypts in tshark with the
// passphrase and every data frame in it decodes.
#include "ap/ap_stations_fixture.h"

#include <cctype>

#include "../air/tshark.h"

namespace kqtest {
namespace {

TEST_F(ApStationsTest, StationsJoinPassDataDozeAndLeave) {
    struct Case {
        const char* what;
        const char* ssid;
        const char* passphrase;
    };
    const Case cases[] = {{"open", "KqOpenAp", ""}, {"WPA2-PSK", "KqSoftAp", "kq-soft-ap-wpa2"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        StartNetwork(k.ssid, k.passphrase);
        if (HasFatalFailure()) return;
        Client& a = AddClient(1);
        Client& b = AddClient(2);
        Client& c = AddClient(3);
        for (Client* x : {&a, &b, &c}) ASSERT_TRUE(Join(*x)) << "client " << (int)x->Address()[5] << ": " << why;
        // The host saw three joins, one an address.
        ASSERT_EQ(session->Events().size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(session->Events()[i].kind, sim::HostApSession::Event::Kind::Join);
            EXPECT_EQ(session->Events()[i].address, clients[i]->Address());
        }
        EXPECT_NE(a.aid, b.aid);

        // To the host and from it.
        for (Client* x : {&a, &b, &c}) {
            Send(*x, bssid, 0x10);
            Send(*x, bssid, 0x11);
            ASSERT_TRUE(session->SendTo(x->Address(), kEtherType, Bytes(30, 0x20)));
        }
        Run(100);
        for (Client* x : {&a, &b, &c}) {
            const auto& s = session->Stations().at(x->Address());
            EXPECT_EQ(s.toHost, 2u);
            EXPECT_EQ(s.fromHost, 1u);
            EXPECT_EQ(TakeTags(*x, bssid), (std::vector<uint8_t>{0x20}));
        }
        // Every frame the host took carries a client as its source, the access point in address 3.
        for (const auto& f : session->HostFrames()) {
            ASSERT_GE(f.size(), 24u + 8u + 40u);
            EXPECT_EQ(f[1] & 0x03, 0) << "no DS bits";
            EXPECT_TRUE(std::equal(bssid.b.begin(), bssid.b.end(), f.begin() + 16));
            EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 32), (Bytes{0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5}));
        }

        // Station to station: the host routes a's frame for b on; b gets it
        // from the access point (the host's frames all come from it), c nothing.
        const size_t hostBefore = session->HostFrames().size();
        Send(a, AddressOf(b.Address()), 0x30);
        Run(100);
        EXPECT_EQ(TakeTags(b, bssid), (std::vector<uint8_t>{0x30}));
        EXPECT_TRUE(TakeTags(c, bssid).empty());
        EXPECT_TRUE(TakeTags(a, bssid).empty());
        EXPECT_EQ(session->HostFrames().size(), hostBefore) << "a frame for another station is not the host's";
        EXPECT_EQ(session->Stations().at(a.Address()).relayedFrom, 1u);
        EXPECT_EQ(session->Stations().at(b.Address()).relayedTo, 1u);
        // A station's broadcast is the host's; the host's broadcast reaches
        // every station (under the group key on WPA2).
        Send(c, sim::air::MacAddress::Broadcast(), 0x31);
        Run(100);
        EXPECT_EQ(session->HostFrames().size(), hostBefore + 1);
        session->SendToAll(kEtherType, Bytes(30, 0x32));
        Run(100);
        for (Client* x : {&a, &b, &c}) EXPECT_EQ(TakeTags(*x, bssid), (std::vector<uint8_t>{0x32}));

        // b dozes: the host's frames wait; a PS-Poll releases one, waking the rest.
        b.dozing = true;
        b.station->Send(b.station->NullData(true));
        Run(50);
        for (uint8_t t = 0x40; t < 0x43; t++) ASSERT_TRUE(session->SendTo(b.Address(), kEtherType, Bytes(30, t)));
        Run(100);
        EXPECT_TRUE(TakeTags(b, bssid).empty()) << "frames sent to a dozing station";
        b.station->Send(b.station->PsPoll(b.aid));
        Run(50);
        EXPECT_EQ(TakeTags(b, bssid), (std::vector<uint8_t>{0x40}));
        b.dozing = false;
        b.station->Send(b.station->NullData(false));
        Run(50);
        EXPECT_EQ(TakeTags(b, bssid), (std::vector<uint8_t>{0x41, 0x42}));


        // c goes silent: the firmware reports it idle until the driver ages
        // it out (a deauthentication with reason 4, inactivity) and tells
        // the host; the others, which keep saying they are there, stay.
        c.silent = true;
        const int64_t silentFrom = ossim::Now100ns();
        ASSERT_TRUE(RunUntil([&] { return !session->Stations().at(c.Address()).associated; }, 10000));
        EXPECT_GE(ossim::Now100ns() - silentFrom, 3 * 10000000LL) << "aged out before the threshold of reports";
        ASSERT_EQ(session->Events().size(), 4u);
        EXPECT_EQ(session->Events()[3].kind, sim::HostApSession::Event::Kind::Leave);
        EXPECT_EQ(session->Events()[3].address, c.Address());
        EXPECT_EQ(session->Events()[3].reason, 0u);
        Run(50);   // the deauthentication may still be on its way out
        auto deauth = c.station->Received(MGMT_SUBTYPE_DEAUTH);
        ASSERT_EQ(deauth.size(), 1u);
        EXPECT_EQ(deauth[0][24] | (deauth[0][25] << 8), 4);
        EXPECT_TRUE(session->Stations().at(a.Address()).associated);
        EXPECT_TRUE(session->Stations().at(b.Address()).associated);

        // a leaves: the host is told (a received disassociation, reason 8).
        a.station->Disassociate(8);
        Run(100);
        ASSERT_EQ(session->Events().size(), 5u);
        EXPECT_EQ(session->Events()[4].kind, sim::HostApSession::Event::Kind::Leave);
        EXPECT_EQ(session->Events()[4].address, a.Address());
        EXPECT_EQ(session->Events()[4].reason, 0x20008u);
        EXPECT_FALSE(session->SendTo(a.Address(), kEtherType, Bytes(30, 0x50)));
        // The others go on.
        Send(b, bssid, 0x51);
        Run(50);
        EXPECT_EQ(session->Stations().at(b.Address()).toHost, 3u);

        if (k.passphrase[0] != 0) {
            for (auto& x : clients) {
                EXPECT_EQ(x->wpa->Dropped(), 0u) << "frames that failed to decrypt";
                EXPECT_EQ(x->wpa->ClearDropped(), 0u) << "data in the clear on a keyed link";
            }
            EXPECT_EQ(session->Authenticator()->Refused(), 0u);
        }
        const std::string path = capture;
        StopNetwork();
        if (k.passphrase[0] != 0 && airtest::HaveTshark()) {
            const std::string keys = std::string("-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"") +
                                     k.passphrase + ":" + k.ssid + "\"' ";
            // Protected data frames that tshark could not open show no payload protocol.
            const std::string all = airtest::RunTshark("-r '" + path + "' " + keys +
                                                       "-Y 'wlan.fc.type == 2 && wlan.fc.protected == 1' -T fields "
                                                       "-e frame.number -e frame.protocols");
            size_t frames = 0, open = 0;
            for (size_t at = 0; at < all.size();) {
                size_t end = all.find('\n', at);
                if (end == std::string::npos) end = all.size();
                const std::string line = all.substr(at, end - at);
                if (!line.empty() && std::isdigit((unsigned char)line[0])) {
                    frames++;
                    open += line.find("llc") != std::string::npos;
                }
                at = end + 1;
            }
            EXPECT_GE(frames, 15u) << all;
            EXPECT_EQ(open, frames) << all;
            // Nothing but EAPOL and null frames went in the clear.
            const std::string clear = airtest::RunTshark(
                "-r '" + path + "' -Y 'wlan.fc.type_subtype == 0x0020 && wlan.fc.protected == 0 && !eapol' "
                "-T fields -e frame.number");
            EXPECT_EQ(clear.find_first_of("0123456789"), std::string::npos) << clear;
            EXPECT_EQ(airtest::ProblemLines(airtest::RunTshark("-r '" + path + "' " + keys + "-V")),
                      std::vector<std::string>{});
        }
        ::unlink(path.c_str());
    }
}

}  // namespace
}  // namespace kqtest

namespace kqtest {
namespace {

// The host's authenticator sends a message that stays unanswered again each
// second with the next replay counter: a station that missed message 1
// still completes, one that never answers is given up after three tries
// and never counts as ready for data.
TEST_F(ApStationsTest, AuthenticatorRetriesThenGivesUp) {
    StartNetwork("KqSoftAp", "kq-soft-ap-wpa2");
    if (HasFatalFailure()) return;
    Client& late = AddClient(1);
    Client& mute = AddClient(2);
    late.silent = true;   // hears nothing for now
    mute.deaf = true;     // says it is there, answers no EAPOL-Key message
    for (Client* c : {&late, &mute}) {
        c->station->Authenticate();
        Run(20);
        ASSERT_EQ(c->station->Received(MGMT_SUBTYPE_AUTH).size(), 1u);
        c->station->Associate(sim::air::ClientStation::AssocElements("KqSoftAp", true));
        Run(20);
        auto rsp = c->station->Received(MGMT_SUBTYPE_ASSOC_RSP);
        ASSERT_EQ(rsp.size(), 1u);
        c->aid = (uint16_t)((rsp[0][28] | (rsp[0][29] << 8)) & 0x3FFF);
    }
    // The first message 1 is lost to `late` (its radio's queue dropped).
    (void)late.station->Received(-2);
    Run(500);
    EXPECT_FALSE(session->Ready(late.Address()));
    late.silent = false;
    ASSERT_TRUE(RunUntil([&] { return session->Ready(late.Address()) && late.wpa->Keyed(); }, 2000));
    EXPECT_EQ(late.wpa->Refused(), 0u);
    // `mute` never answers: three retries a second apart, then the host
    // gives up and sends it away (a deauthentication on the air, the entry gone).
    Run(5000);
    EXPECT_FALSE(session->Ready(mute.Address()));
    EXPECT_EQ(mute.station->Received(MGMT_SUBTYPE_DEAUTH).size(), 1u);
    ASSERT_EQ(session->Stations().count(mute.Address()), 1u);
    EXPECT_TRUE(session->Stations().at(mute.Address()).sentAway);
    EXPECT_FALSE(session->Stations().at(mute.Address()).associated);
    EXPECT_TRUE(session->Stations().at(late.Address()).associated) << "the keyed station stays";
    EXPECT_FALSE(session->SendTo(mute.Address(), kEtherType, Bytes(30, 1)));
    // Four copies of message 1 reached it (the first and three retries), each with a new replay counter.
    std::vector<uint64_t> counters;
    for (auto& f : mute.data) {
        if (f.size() < 24 + 8 + 17) continue;
        auto key = sim::wpa::ParseEapolKey(Bytes(f.begin() + 32, f.end()));
        if (key) counters.push_back(key->replayCounter);
    }
    EXPECT_EQ(counters, (std::vector<uint64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kqtest
