// The WPS element of the association request, as the access point hears
// it: the host's own (among the extra elements of its connect), sent once
// and ahead of the host's other elements, or the one the driver builds
// while a WPS run is active; none otherwise.  tshark's reading of the
// capture agrees.
#include <gtest/gtest.h>

#include <unistd.h>

#include "Common/mlme/MlmeWps.h"
#include "air/tshark.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/air/AccessPoint.h"
#include "support/station_fixture.h"

namespace {

using sim::air::MacAddress;
using Bytes = std::vector<uint8_t>;

const MacAddress kAp{{0x02, 0x4b, 0x51, 0x00, 0x71, 0x01}};
// An enrollee's element as a host builds it: version 1.0, request type 1.
const Bytes kHostWps = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x3A, 0x00, 0x01, 0x01};
// Another vendor element of the host.
const Bytes kHostOther = {0xDD, 0x05, 0x00, 0x0A, 0x0B, 0x01, 0x07};
// The driver's element for an enrollee of WPS 2.0.
const Bytes kOwnWps = {0xDD, 0x18, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x3A,
                       0x00, 0x01, 0x01, 0x10, 0x49, 0x00, 0x06, 0x00, 0x37, 0x2A, 0x00, 0x01, 0x20};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class WpsAssocTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        sim::World w;
        w.name = "wps association";
        sim::air::ApConfig a;
        a.name = "KqWps";
        a.ssid = sim::air::ToBytes("KqWps");
        a.bssid = kAp;
        a.channel = sim::air::Channel::Ghz5(36);
        a.position = {4, 0, 0};
        w.accessPoints.push_back(a);
        OpenStation(w);
        ap = station->Air().Find("KqWps");
        ASSERT_NE(ap, nullptr);
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    }
    // Connects with `extraIes`, returns the WPS elements the access point
    // heard in the association request, and disconnects again.
    std::vector<Bytes> AssociateWith(const Bytes& extraIes) {
        const size_t before = ap->AssocWpsElements().size();
        sim::ConnectRequest r;
        r.ssid = sim::air::ToBytes("KqWps");
        sim::ConnectRequest::Candidate c;
        c.bssid = kAp;
        c.channel = 36;
        r.candidates.push_back(c);
        r.extraIes = extraIes;
        auto done = station->Connect(r);
        EXPECT_EQ(done.headerStatus, NDIS_STATUS_SUCCESS);
        auto heard = ap->AssocWpsElements();
        std::vector<Bytes> out;
        if (heard.size() == before + 1) {
            out = heard.back().elements;
        } else {
            ADD_FAILURE() << heard.size() - before << " association requests heard";
        }
        EXPECT_EQ(station->Disconnect(kAp).headerStatus, NDIS_STATUS_SUCCESS);
        return out;
    }
    // The last association request the station sent, from the capture tap.
    Bytes LastAssocRequest() {
        std::lock_guard<std::mutex> g(tapMu);
        return lastAssoc;
    }
    void Tap() {
        station->Air().Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            if (f.frame.size() >= 24 && f.frame[0] == 0x00) {
                std::lock_guard<std::mutex> g(tapMu);
                lastAssoc = f.frame;
            }
        });
    }
    void TearDown() override {
        if (station) station->Air().Medium().SetTap(nullptr);
        kqtest::StationTest::TearDown();
    }
    void SetRun(bool active, UCHAR testbed = 8) {
        kqtest::MachineGate g(A());
        PPORT_BLOCK port = A()->Ports[0];
        port->Mlme.WpsState = active ? WSC_STATE_RUNNING : 0;
        port->Mlme.Wsc.Role = WSC_ROLE_ENROLLEE;
        port->Mlme.Wsc.Version[0] = 0x10;
        port->Mlme.Wsc.Version2[0] = 0x20;
        A()->Registry.Working.Wsc20Testbed = testbed;
    }

    sim::air::AccessPoint* ap = nullptr;
    std::mutex tapMu;
    Bytes lastAssoc;
};

TEST_F(WpsAssocTest, TheAccessPointHearsTheWpsElementItShould) {
    Tap();
    struct Case {
        const char* what;
        bool run;
        UCHAR testbed;
        Bytes extra;
        std::vector<Bytes> expected;
    };
    const std::vector<Case> cases = {
        {"no WPS: none", false, 8, {}, {}},
        {"the host's element, behind another of its elements", false, 8, Cat({kHostOther, kHostWps}), {kHostWps}},
        {"a run active: the driver's element", true, 8, {}, {kOwnWps}},
        {"a run active and the host's element: the host's alone", true, 8, kHostWps, {kHostWps}},
        {"a later connect without elements: the earlier ones are gone", false, 8, {}, {}},
        {"a run active without the test-bed bit 3: none", true, 0, {}, {}},
        {"an element of the host cut short: the rest stays out", false, 8,
         Cat({kHostWps, Bytes{0xDD, 0x09, 0x00, 0x0A}}), {kHostWps}},
    };
    for (const auto& c : cases) {
        SetRun(c.run, c.testbed);
        EXPECT_EQ(AssociateWith(c.extra), c.expected) << c.what;
        if (c.extra == Cat({kHostOther, kHostWps})) {
            // WPS first, once; the other element right behind it.
            Bytes f = LastAssocRequest();
            auto at = std::search(f.begin(), f.end(), kHostWps.begin(), kHostWps.end());
            ASSERT_NE(at, f.end()) << c.what;
            EXPECT_EQ(Bytes(at + kHostWps.size(), std::min(f.end(), at + kHostWps.size() + kHostOther.size())),
                      kHostOther);
            EXPECT_EQ(std::search(at + 1, f.end(), kHostWps.begin(), kHostWps.end()), f.end()) << "sent once";
        }
        if (c.extra.size() > kHostWps.size() && c.extra[kHostWps.size() + 1] == 0x09) {
            Bytes f = LastAssocRequest();
            const Bytes cut = {0xDD, 0x09, 0x00, 0x0A};
            EXPECT_EQ(std::search(f.begin(), f.end(), cut.begin(), cut.end()), f.end()) << c.what;
        }
    }
    SetRun(false);
}

TEST_F(WpsAssocTest, TsharkReadsTheWpsElementOfTheRun) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "no tshark";
    const std::string capture = testing::TempDir() + "kq_wps_assoc_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
    SetRun(true);
    EXPECT_EQ(AssociateWith({}), std::vector<Bytes>{kOwnWps});
    SetRun(false);
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    EXPECT_EQ(airtest::TsharkProblems(capture), std::vector<std::string>{});
    // tshark prints the vendor id 00 37 2A in decimal.
    std::string fields = airtest::RunTshark("-r '" + capture +
                                            "' -Y 'wlan.fc.type_subtype == 0' -T fields -e wps.version -e "
                                            "wps.request_type -e wps.vendor_id -e wps.ext.version2");
    EXPECT_NE(fields.find("0x10\t0x01\t14122\t0x20"), std::string::npos) << fields;
    ::unlink(capture.c_str());
}

}  // namespace
