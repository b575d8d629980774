// Group management frames on a WPA3 link (SAE, PMF required): the access
// point's IGTK arrives in the group handshake, the host installs it through
// the add-key property and the driver hands it to the chip, which checks
// the BIP MIC of broadcast deauthentications and disassociations.  Only a
// frame with a good MIC and a new IPN ends the link: one in the clear, one
// with a flipped MIC bit and one replayed from before the key came are
// ignored.  The capture of such a run decrypts in tshark with the PMK of
// the SAE exchange: the handshake runs key descriptor version 0 (CMAC MIC,
// SHA-256 KDF), tshark opens the key data to the GTK and IGTK we know, every
// data frame opens, and the broadcast deauthentication shows its MIC element.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "../air/tshark.h"
#include "sim/air/SaeAccessPoint.h"
#include "sim/world/SimWorld.h"
#include "support/station_fixture.h"

namespace {

using Form = sim::air::SaeAccessPoint::BipForm;

class Wpa3BipTest : public kqtest::StationTest {
protected:
    void Load(const std::string& capture = "") {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/wpa3.json");
        ASSERT_TRUE(r.world.has_value()) << r.error;
        world = *r.world;
        ap = world.accessPoints.at(0);
        station = std::make_unique<sim::SimStation>(world);
        std::string error;
        if (!capture.empty()) {
            ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        }
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    }
    void Connect() {
        sim::ConnectRequest req;
        req.ssid = ap.ssid;
        sim::ConnectRequest::Candidate cand;
        cand.bssid = ap.bssid;
        cand.channel = ap.channel.number;
        req.candidates.push_back(cand);
        req.auth = sim::kAuthSae;
        req.unicast = req.multicast = sim::kCipherCcmp;
        req.mfp = true;
        req.passphrase = *ap.rsnPassphrase;
        auto out = station->Connect(req);
        ASSERT_TRUE(out.keys.has_value());
        ASSERT_EQ(out.keys->state, sim::SupplicantState::Done) << out.keys->error;
        Serve(300);   // the host opens its port
    }
    sim::air::SaeAccessPoint* Air() { return dynamic_cast<sim::air::SaeAccessPoint*>(station->Air().Find(ap.name)); }
    sim::air::MacAddress Own() { return sim::air::MacAddress{station->StationPort()->mac}; }
    void Serve(int64_t ms) { station->Service(ms * 10000); }
    bool DisassociatedSince(size_t after) { return !station->Events(after).disassociations.empty(); }
    // The chip's BIP key (cipher 6) of key id 4, if any.
    std::optional<sim::Kq5210Cipher::Key> ChipIgtk() {
        station->Chip().WaitIdle();
        for (const auto& k : station->Cipher().Keys()) {
            if (k.cipher == sim::Kq5210Cipher::kCipherBip && k.keyIndex == 4) return k;
        }
        return std::nullopt;
    }

    sim::air::ApConfig ap;
};

TEST_F(Wpa3BipTest, BroadcastDeauthenticationNeedsAGoodMicAndANewIpn) {
    Load();
    ASSERT_NO_FATAL_FAILURE(Connect());
    sim::air::SaeAccessPoint* air = Air();
    ASSERT_NE(air, nullptr);
    ASSERT_EQ(air->CurrentIgtk().size(), 16u);
    auto igtk = ChipIgtk();
    ASSERT_TRUE(igtk.has_value()) << "the IGTK reached the chip under key id 4";
    EXPECT_EQ(igtk->key, air->CurrentIgtk());

    struct Case {
        const char* what;
        uint8_t subtype;
        Form form;
    };
    for (const Case& c : {Case{"deauthentication in the clear", sim::air::subtype::kDeauth, Form::Unprotected},
                          Case{"disassociation in the clear", sim::air::subtype::kDisassoc, Form::Unprotected},
                          Case{"deauthentication with a bad MIC", sim::air::subtype::kDeauth, Form::BadMic},
                          Case{"disassociation with a bad MIC", sim::air::subtype::kDisassoc, Form::BadMic}}) {
        size_t before = station->Host().IndicationCount();
        air->BroadcastGroupFrame(c.subtype, 3, c.form);
        Serve(500);
        EXPECT_FALSE(DisassociatedSince(before)) << c.what << " is ignored";
    }
    EXPECT_TRUE(station->Ping(1, 64).answered) << "the link still carries data";

    size_t before = station->Host().IndicationCount();
    air->BroadcastGroupFrame(sim::air::subtype::kDeauth, 3, Form::Protected);
    Serve(500);
    EXPECT_TRUE(DisassociatedSince(before)) << "a broadcast deauthentication with a good BIP MIC is obeyed";

    // A new link: the IGTK comes again with the IPN the access point has
    // reached, so the frame that ended the last link does not end this one.
    ASSERT_NO_FATAL_FAILURE(Connect());
    before = station->Host().IndicationCount();
    air->BroadcastGroupFrame(sim::air::subtype::kDeauth, 3, Form::Replayed);
    Serve(500);
    EXPECT_FALSE(DisassociatedSince(before)) << "a replayed broadcast deauthentication is ignored";
    EXPECT_TRUE(station->Ping(2, 64).answered);
    air->BroadcastGroupFrame(sim::air::subtype::kDisassoc, 8, Form::Protected);
    Serve(500);
    EXPECT_TRUE(DisassociatedSince(before)) << "a new protected broadcast disassociation is obeyed";
    NDIS_STATUS closed = NDIS_STATUS_FAILURE;
    EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
    station.reset();
}

std::string Hex(const std::vector<uint8_t>& b) {
    std::string s;
    char x[4];
    for (uint8_t v : b) {
        std::snprintf(x, sizeof x, "%02x", v);
        s += x;
    }
    return s;
}

// The lines of tshark's output that are not its own notes.
std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (!line.empty() && line.find("Running as user") == std::string::npos) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

TEST_F(Wpa3BipTest, CaptureDecryptsWithThePmkAndShowsTheMicElement) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string path = testing::TempDir() + "kq_wpa3_bip_" + std::to_string(getpid()) + ".pcap";
    Load(path);
    ASSERT_NO_FATAL_FAILURE(Connect());
    sim::air::SaeAccessPoint* air = Air();
    ASSERT_NE(air, nullptr);
    const std::string pmkHex = Hex(air->StationPmk(Own()));
    const std::string gtk = Hex(air->CurrentGtk());
    const std::string igtk = Hex(air->CurrentIgtk());
    for (uint16_t seq = 1; seq <= 3; seq++) EXPECT_TRUE(station->Ping(seq, 64).answered) << "ping " << seq;
    size_t before = station->Host().IndicationCount();
    air->BroadcastGroupFrame(sim::air::subtype::kDeauth, 3, Form::Protected);
    Serve(500);
    EXPECT_TRUE(DisassociatedSince(before));
    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    NDIS_STATUS closed = NDIS_STATUS_FAILURE;
    EXPECT_EQ(station->Close(&closed), 0);
    station.reset();

    auto run = [&](const std::string& args) {
        return Lines(airtest::RunTshark("-r '" + path + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-psk\",\"" +
                                        pmkHex + "\"' " + args));
    };
    // Every key message carries descriptor version 0.
    auto versions = run("-Y eapol -T fields -e wlan_rsna_eapol.keydes.key_info.keydes_version");
    EXPECT_GE(versions.size(), 4u);
    for (const auto& v : versions) EXPECT_EQ(v, "0");
    // tshark derived the PTK itself (SHA-256 KDF, CMAC MIC) and opened the key data of message 3.
    auto keys = run("-Y 'wlan.rsn.ie.igtk.kde.igtk' -T fields -e wlan.rsn.ie.gtk_kde.gtk -e wlan.rsn.ie.igtk.kde.keyid "
                    "-e wlan.rsn.ie.igtk.kde.igtk");
    ASSERT_FALSE(keys.empty()) << "no key data opened";
    EXPECT_EQ(keys[0], gtk + "\t4\t" + igtk);
    // Every data frame opens: the echo traffic both ways, nothing left sealed.
    EXPECT_EQ(run("-Y 'icmp.type == 8' -T fields -e frame.number").size(), 3u);
    EXPECT_EQ(run("-Y 'icmp.type == 0' -T fields -e frame.number").size(), 3u);
    auto sealed = run("-Y 'wlan.fc.type == 2 && wlan.fc.protected == 1 && !ip && !eapol && !llc' -T fields -e frame.number");
    EXPECT_TRUE(sealed.empty()) << sealed.size() << " data frames stay sealed, the first " << sealed.front();
    // The broadcast deauthentication: key id 4 and an IPN in its MIC element.
    auto mmie = run("-Y 'wlan.fc.type_subtype == 0x000c && wlan.da == ff:ff:ff:ff:ff:ff' -T fields -e wlan.mmie.keyid "
                    "-e wlan.fixed.reason_code");
    ASSERT_EQ(mmie.size(), 1u);
    EXPECT_EQ(mmie[0], "4\t0x0003");
    std::vector<std::string> problems = airtest::ProblemLines(airtest::RunTshark(
        "-r '" + path + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-psk\",\"" + pmkHex + "\"' -V"));
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front();
    std::remove(path.c_str());
}

}  // namespace
