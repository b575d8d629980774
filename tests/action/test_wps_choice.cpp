// The WPS access-point choice: access points that advertise WPS in their
// beacons and probe responses (the world file's "wps"), scanned by the
// driver, and the push-button and PIN searches over what the scan kept;
// the association request's WPS element and the EAP message mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Common/mlme/BssTable.h"
#include "Common/mlme/MlmeWps.h"
#include "sim/air/AccessPoint.h"
#include "support/station_fixture.h"

namespace {

using sim::air::MacAddress;

// Builds two-access-point worlds as JSON text, has a simulated station scan them and runs the
// driver's push-button and PIN searches directly on the scan table that results. ScanWorld has to
// come first, since it opens the station whose adapter the searches and table reads use, and those
// reads happen under the machine gate. Some tests then overwrite table entries or run state by
// hand to reach cases the world text does not describe. The world round trip and the last test
// open no station: one works on the parsed world alone, the other on zeroed driver blocks.
const MacAddress kA{{0x02, 0x4b, 0x51, 0x00, 0x60, 0x01}};
const MacAddress kB{{0x02, 0x4b, 0x51, 0x00, 0x60, 0x02}};
const MacAddress kAny = MacAddress::Broadcast();

// Returns a fragment that starts with a comma, because TwoAps pastes it behind the position inside
// an access point's object. pushButton goes in unquoted and so must be the JSON word true or
// false; a null uuid leaves the key out altogether.
std::string Wps(const char* pushButton, const char* uuid) {
    std::string s = std::string(R"(, "wps": {"pushButton": )") + pushButton;
    if (uuid != nullptr) s += std::string(R"(, "uuid": ")") + uuid + "\"";
    return s + "}";
}

// An empty string for a or b gives an access point without a "wps" object.
std::string TwoAps(const std::string& a, const std::string& b) {
    return std::string(R"({"name": "wps", "accessPoints": [
      {"name": "a", "ssid": "KqWpsA", "bssid": "02:4b:51:00:60:01", "channel": 36, "position": [3, 0])") + a +
           R"(},
      {"name": "b", "ssid": "KqWpsB", "bssid": "02:4b:51:00:60:02", "channel": 149, "position": [5, 0])" + b +
           "}]}";
}

constexpr const char* kUuid1 = "00112233445566778899aabbccddeeff";
constexpr const char* kUuid2 = "ffeeddccbbaa99887766554433221100";

TEST(WpsWorld, ThePushButtonFlagIsAdvertisedAndWrittenBack) {
    auto r = sim::ParseWorld(TwoAps(Wps("true", kUuid1), Wps("false", nullptr)), "wps.json");
    ASSERT_TRUE(r.ok()) << r.error;
    const auto& a = r.world->accessPoints[0];
    ASSERT_TRUE(a.wps.has_value());
    EXPECT_TRUE(a.wps->pushButton);
    // The WPS element: OUI 00 50 F2 04, Version 1.0, configured, Selected
    // Registrar, Device Password ID 4 (push button), its config methods,
    // UUID-E, the WFA vendor extension with Version2 2.0.
    const std::string expected =
        "0050f204" "104a000110" "104400010 2" "104100010 1" "101200020004" "105300020080"
        "10470010" "00112233445566778899aabbccddeeff" "1049000600372a000120";
    std::string want;
    // The spaces in the literal only set values apart for the reader, so "104400010 2" is compared
    // as 1044000102.
    for (char c : expected)
        if (c != ' ') want += c;
    bool found = false;
    for (const auto& e : sim::air::BuildApElements(a, sim::air::ElementsFor::Beacon)) {
        // Vendor elements share id 221, so the type byte behind the three OUI bytes tells WPS (4)
        // from the others. The size test comes first to keep data[3] in range.
        if (e.id == 221 && e.data.size() > 4 && e.data[3] == 4) {
            EXPECT_EQ(sim::air::ToHex(e.data), want);
            found = true;
        }
    }
    // Without this the test would pass if the beacon carried no WPS element, as the comparison in
    // the loop would never run.
    EXPECT_TRUE(found);
    auto back = sim::ParseWorld(sim::WorldToJson(*r.world), "back.json");
    ASSERT_TRUE(back.ok()) << back.error;
    ASSERT_TRUE(back.world->accessPoints[0].wps.has_value());
    EXPECT_TRUE(back.world->accessPoints[0].wps->pushButton);
    EXPECT_EQ(sim::air::ToHex(back.world->accessPoints[0].wps->uuid), kUuid1);
    EXPECT_FALSE(back.world->accessPoints[1].wps->pushButton);
    // "0011" is two bytes, where a UUID has sixteen; the parse must fail rather than pad it.
    EXPECT_FALSE(sim::ParseWorld(TwoAps(R"(, "wps": {"uuid": "0011"})", ""), "bad.json").ok()) << "a short UUID";
}

class WpsChoiceTest : public kqtest::StationTest {
protected:
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    void ScanWorld(const std::string& json) {
        auto r = sim::ParseWorld(json, "wps.json");
        ASSERT_TRUE(r.ok()) << r.error;
        OpenStation(*r.world);
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    }
    // The push-button search over the scan table: the BSSID chosen, if any.
    std::optional<MacAddress> Pbc(const MacAddress& bssid = kAny, UCHAR channel = 0) {
        kqtest::MachineGate g(A());
        WSC_CANDIDATES c;
        // Starts at a value that means neither an entry nor "none", so the check for -1 below
        // proves that the search itself wrote the result.
        LONG index = -2;
        BOOLEAN chosen = WscPBCModeAPSearch(A(), bssid.b.data(), channel, &c, &index);
        if (!chosen || index < 0) {
            EXPECT_EQ(index, -1);
            return std::nullopt;
        }
        MacAddress m;
        // Copied out while the gate is still held; the caller gets an address that no longer
        // depends on the table.
        std::memcpy(m.b.data(), A()->Mlme.ScanTab.BssEntry[index].Bssid, 6);
        return m;
    }
};

TEST_F(WpsChoiceTest, ThePushButtonAccessPointIsChosenWhenTwoAdvertiseWps) {
    ScanWorld(TwoAps(Wps("true", kUuid1), Wps("false", kUuid2)));
    EXPECT_EQ(Pbc(), kA) << "the one whose registrar runs push button";
    EXPECT_EQ(Pbc(kA, 36), kA);
    EXPECT_FALSE(Pbc(kB, 149).has_value()) << "the PIN access point never qualifies for push button";
    {
        kqtest::MachineGate g(A());
        PBSS_TABLE scan = &A()->Mlme.ScanTab;
        for (ULONG i = 0; i < scan->BssNr; i++) {
            EXPECT_EQ(scan->BssEntry[i].WpsAp, 1) << i;
            EXPECT_EQ(scan->BssEntry[i].WpsVersion2, 0x20) << "Version2 from the vendor extension";
        }
        // While a push-button run goes on the connect's search asks the
        // push-button search first: the chosen access point when it is
        // the one asked for, and without a choice the plain search.
        PPORT_BLOCK port = A()->Ports[0];
        // These three fields put the port into a push-button run without any exchange on the air,
        // which is what makes BssTableSearch ask the push-button search.
        port->Mlme.WpsState = WSC_STATE_RUNNING;
        port->Mlme.Wsc.Mode = WSC_MODE_RUNNING;
        port->Mlme.Wsc.Method = WSC_METHOD_PBC;
        LONG ia = BssTableSearch(A(), port, scan, kA.b.data(), 36);
        ASSERT_GE(ia, 0);
        EXPECT_EQ(std::memcmp(scan->BssEntry[ia].Bssid, kA.b.data(), 6), 0);
        EXPECT_EQ(port->Mlme.Wsc.Candidates.ResultFlag, 1);
        EXPECT_EQ(port->Mlme.Wsc.Candidates.Count, 1u);
        // B is still found although it does not run push button: the index comes from the plain
        // search, and ResultFlag 0 below shows that the push-button search chose nothing.
        LONG ib = BssTableSearch(A(), port, scan, kB.b.data(), 149);
        ASSERT_GE(ib, 0);
        EXPECT_EQ(port->Mlme.Wsc.Candidates.ResultFlag, 0) << "no registrar of B qualified";
        // Stopping must also empty the candidate list, so that nothing found in this run is left
        // for the next one.
        WscStop(A(), port);
        EXPECT_EQ(port->Mlme.WpsState, 0);
        EXPECT_EQ(port->Mlme.Wsc.Status, 1);
        EXPECT_EQ(port->Mlme.Wsc.Candidates.Count, 0u);
    }
}

// A WPS 2.0 PIN registrar must name the station among its authorized
// addresses (the WPS 2.0 rules on); a WPS 1.0 one needs only its password id.
TEST_F(WpsChoiceTest, APinAccessPointOfWps2MustAuthorizeTheStation) {
    // Only A advertises WPS here; its scanned element is replaced for each case below.
    ScanWorld(TwoAps(Wps("false", kUuid1), ""));
    kqtest::MachineGate g(A());
    PPORT_BLOCK port = A()->Ports[0];
    PBSS_TABLE scan = &A()->Mlme.ScanTab;
    LONG at = -1;
    // The entry is looked up by BSSID, so the test does not depend on the order in which the scan
    // filled the table.
    for (ULONG i = 0; i < scan->BssNr; i++) {
        if (std::memcmp(scan->BssEntry[i].Bssid, kA.b.data(), 6) == 0) at = (LONG)i;
    }
    ASSERT_GE(at, 0);
    PBSS_ENTRY e = &scan->BssEntry[at];
    // Writes a whole WPS element into the entry as its beacon element and clears the probe
    // response length, so no scanned element competes with it. The lengths are filled in once the
    // parts are known: with two addresses ext is 8 + 12 = 20 bytes, the element 22 + 4 + 20 = 46,
    // and ie[1] becomes 44.
    auto withMacs = [&](uint8_t version2, uint8_t selected, const std::vector<uint8_t>& macs) {
        std::vector<uint8_t> ie = {0xDD, 0, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0, 1, 0x10, 0x10, 0x12, 0, 2, 0, 0,
                                   0x10, 0x41, 0, 1, selected};
        std::vector<uint8_t> ext = {0x00, 0x37, 0x2A, 0x00, 0x01, version2, 0x01, (uint8_t)macs.size()};
        ext.insert(ext.end(), macs.begin(), macs.end());
        ie.insert(ie.end(), {0x10, 0x49, 0x00, (uint8_t)ext.size()});
        ie.insert(ie.end(), ext.begin(), ext.end());
        ie[1] = (uint8_t)(ie.size() - 2);
        std::memcpy(e->WpsBeaconIE, ie.data(), ie.size());
        e->WpsBeaconIELen = (USHORT)ie.size();
        e->WpsProbeRspIELen = 0;
    };
    std::vector<uint8_t> own(port->OwnMacAddress, port->OwnMacAddress + 6);
    std::vector<uint8_t> other = {0x02, 0, 0, 0, 0, 0x33};
    std::vector<uint8_t> both = other;
    both.insert(both.end(), own.begin(), own.end());
    struct Case {
        const char* what;
        uint8_t version2, selected, configMode;
        std::vector<uint8_t> macs;
        bool chosen;
    };
    // The second to fourth rows each change one value of the first, so each shows a condition that
    // alone is enough to refuse the access point.
    const std::vector<Case> cases = {
        {"own address second of two", 0x20, 1, 1, both, true},
        {"only another station", 0x20, 1, 1, other, false},
        {"registrar not selected", 0x20, 0, 1, both, false},
        {"WPS 2.0 rules off", 0x20, 1, 0, both, false},
        {"WPS 1.0: the password id is enough", 0x10, 1, 0, {}, true},
    };
    for (const auto& c : cases) {
        withMacs(c.version2, c.selected, c.macs);
        // Set anew for each case, since the port keeps the value of the case before.
        port->Mlme.Wsc.ConfigMode = c.configMode;
        WSC_CANDIDATES cand;
        LONG index = -2;
        BOOLEAN chosen = WscPINModeAPSearch(A(), port, kA.b.data(), 36, &cand, &index);
        EXPECT_EQ(chosen != 0, c.chosen) << c.what;
        EXPECT_EQ(index, c.chosen ? at : -1) << c.what;
    }
}

struct OverlapCase {
    const char* what;
    const char* uuidA;
    const char* uuidB;
    bool chosen;
};

class WpsOverlapTest : public WpsChoiceTest, public ::testing::WithParamInterface<OverlapCase> {};

// Both access points run push button, so only the UUIDs decide: different ones mean two registrars
// and no choice, equal ones a single registrar. Which of the two is then chosen is left open.
TEST_P(WpsOverlapTest, TwoPushButtonAccessPoints) {
    const OverlapCase& c = GetParam();
    ScanWorld(TwoAps(Wps("true", c.uuidA), Wps("true", c.uuidB)));
    auto got = Pbc();
    EXPECT_EQ(got.has_value(), c.chosen) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Registrars, WpsOverlapTest,
                         ::testing::Values(OverlapCase{"two registrars: an overlap, none chosen", kUuid1, kUuid2, false},
                                           OverlapCase{"one registrar behind both", kUuid1, kUuid1, true}));

TEST(WpsElements, TheAssociationRequestElementAndTheEapMapping) {
    // 16, 26 and 38 bytes: version 1 only; with Version2; with the test bed attribute.
    static PORT_BLOCK port;
    static ADAPTER_BLOCK adapter;
    // The zeroed Version2 is what keeps the first element at 16 bytes, with length byte 0x0E = 14.
    std::memset((void*)&port, 0, sizeof port);
    std::memset((void*)&adapter, 0, sizeof adapter);
    port.Mlme.Wsc.Role = WSC_ROLE_ENROLLEE;
    port.Mlme.Wsc.Version[0] = 0x10;
    UCHAR buf[64];
    ULONG n = 0;
    WscBuildAssocReqIE(&adapter, &port, buf, &n);
    const std::vector<uint8_t> v1 = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10,
                                     0x10, 0x3A, 0x00, 0x01, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), v1);
    port.Mlme.Wsc.Version2[0] = 0x20;
    WscBuildAssocReqIE(&adapter, &port, buf, &n);
    EXPECT_EQ(n, 26u);
    EXPECT_EQ(std::vector<uint8_t>(buf + 16, buf + 26),
              (std::vector<uint8_t>{0x10, 0x49, 0x00, 0x06, 0x00, 0x37, 0x2A, 0x00, 0x01, 0x20}));
    // Adds a 12-byte attribute to the 26 bytes: a 4-byte header at 26 and its text from 30 to 37,
    // hence 38 in all and 36 in the length byte.
    adapter.Registry.Working.Wsc20Testbed = 1;
    port.Mlme.Wsc.Role = 2;   // registrar
    port.Mlme.Wsc.Version[1] = 0x10;
    port.Mlme.Wsc.Version2[1] = 0x20;
    WscBuildAssocReqIE(&adapter, &port, buf, &n);
    ASSERT_EQ(n, 38u);
    EXPECT_EQ(buf[1], 36);
    EXPECT_EQ(buf[15], 3) << "request type: registrar";
    EXPECT_EQ(std::string((const char*)buf + 30, 8), "V5.7TEST");

    struct Eap {
        UCHAR type, code;
        bool ok;
        ULONG msg;
    };
    // The code counts only together with the type: code 1 gives 34 under type 0 but is refused
    // under type 3. The 0 in refused rows is a filler that is not compared.
    for (const Eap& e : {Eap{1, 0, true, 34}, Eap{0, 1, true, 34}, Eap{0, 2, true, 35}, Eap{0, 4, true, 36},
                         Eap{0, 3, false, 0}, Eap{3, 1, false, 0}, Eap{2, 2, false, 0}}) {
        ULONG m = 0;
        EXPECT_EQ(WscMsgTypeSubst(e.type, e.code, &m) != 0, e.ok) << (int)e.type << "/" << (int)e.code;
        if (e.ok) {
            EXPECT_EQ(m, e.msg);
        }
    }
}

}  // namespace
