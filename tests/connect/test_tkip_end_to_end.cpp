// WPA-PSK and WPA2-PSK with TKIP end to end through the host (see
// test_wpa2_fixture.h): the handshake runs key descriptor version 1
// (HMAC-MD5 MIC, RC4 key data),
// the chip and the access point protect the data with TKIP and Michael, and
// the capture opens in tshark with the passphrase.  A frame whose Michael MIC
// fails reaches the host as the TKIP MIC-failure indication, never as data.
#include "test_wpa2_fixture.h"

#include "support/wdi_reference.h"

namespace {

// The default world's WPA/WPA2 mixed network (TKIP group, TKIP pairwise
// offered beside CCMP) with a passphrase: the host asks for TKIP.
sim::World TkipWorld() {
    sim::World w = sim::DefaultWorld();
    for (auto& ap : w.accessPoints) {
        if (ap.name == "legacy-5g") ap.rsnPassphrase = "kq-legacy-tkip";
    }
    return w;
}

// WPA (the vendor element, key descriptor 254) and WPA2 with TKIP pairwise.
const wpatest::Case kTkip = {"WPA-TKIP", "legacy-5g", sim::kCipherTkip, sim::kCipherTkip, sim::kAuthWpaPsk};
const wpatest::Case kRsnTkip = {"WPA2-TKIP", "legacy-5g", sim::kCipherTkip, sim::kCipherTkip, sim::kAuthRsnaPsk, false};

using TkipEndToEndTest = wpatest::WpaEndToEndTest;

TEST_F(TkipEndToEndTest, HandshakePingRekeyAndDisconnectWithADecryptableCapture) {
    for (const wpatest::Case& c : {kTkip, kRsnTkip}) {
        SCOPED_TRACE(c.what);
        world = TkipWorld();
        RunRoad(c);
        if (HasFatalFailure()) return;
    }
}

// The access point sends a unicast and a broadcast frame whose ICV holds but
// whose Michael MIC does not: each is dropped and reported to the host with
// the key it came under (pairwise key 0; the group key's index, a default
// key) and the transmitter, while good frames still arrive.
TEST_F(TkipEndToEndTest, BadMichaelMicIsReportedToTheHostAndDropped) {
    world = TkipWorld();
    Connect(kTkip);
    if (HasFatalFailure()) return;
    sim::air::AccessPoint* air = station->Air().Find(kTkip.ap);
    sim::air::ApData* data = station->Air().DataOf(kTkip.ap);
    const auto bssid = Ap(kTkip.ap).bssid;
    PingAll(1);

    constexpr NDIS_STATUS kMicFailure = 0x4005003B;   // NDIS_STATUS_WDI_INDICATION_TKIP_MIC_FAILURE
    struct Row {
        const char* what;
        bool group;
        uint8_t tag;
    };
    const Row rows[] = {{"pairwise", false, 0x61}, {"group", true, 0x62}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t indicationsBefore = station->Host().IndicationCount();
        const size_t receivedBefore = station->Host().Received().size();
        ASSERT_TRUE(data->SendMsduWithBadMic(sim::air::ApData::TaggedMsdu(r.tag), r.group));
        std::vector<sim::IndicationRecord> reports;
        ASSERT_TRUE(ServeUntil([&] {
            reports.clear();
            auto all = station->Host().Indications();
            for (size_t i = indicationsBefore; i < all.size(); i++) {
                if (all[i].statusCode == kMicFailure) reports.push_back(all[i]);
            }
            return !reports.empty();
        }, 10000000LL)) << "no MIC-failure indication";
        ASSERT_EQ(reports.size(), 1u);
        const uint8_t keyIndex = r.group ? air->CurrentGtkIndex() : 0;
        // Default-key flag (1), key index (4, little-endian), peer (6).
        std::vector<uint8_t> info(11, 0);
        info[0] = r.group ? 1 : 0;
        info[1] = keyIndex;
        std::copy(bssid.b.begin(), bssid.b.end(), info.begin() + 5);
        EXPECT_EQ(reports[0].tlvs, wdiref::TlvBytes("WDI_TLV_TKIP_MIC_FAILURE_INFO", info));
        // The forged frame never reaches the host.
        auto all = station->Host().Received();
        for (size_t i = receivedBefore; i < all.size(); i++) {
            const auto& b = all[i].bytes;
            EXPECT_FALSE(b.size() > 32 && b[b.size() - 1] == r.tag && b[b.size() - 2] == r.tag) << "frame " << i;
        }
    }
    // A good broadcast under the same group key still arrives.
    const size_t before = station->Host().Received().size();
    data->SendGroupMsdu(sim::air::ApData::TaggedMsdu(0x77));
    EXPECT_TRUE(ServeUntil([&] {
        auto all = station->Host().Received();
        for (size_t i = before; i < all.size(); i++) {
            const auto& b = all[i].bytes;
            if (b.size() > 33 && b[4] == 0xFF && b[32] == 0x77) return true;
        }
        return false;
    })) << "a good broadcast after the forged ones";
    auto d = station->Disconnect(bssid);
    EXPECT_TRUE(d.completion.has_value());
}

}  // namespace
