// U-APSD on the access point: a client that asks for it in its WMM
// information element gets the frames parked for its delivery-enabled
// access categories when it sends a trigger (QoS data or QoS Null of a
// trigger-enabled category while it dozes), as many as its service period
// allows, the last one with EOSP; a trigger with nothing parked gets a QoS
// Null with EOSP.  The other categories stay with the TIM and PS-Poll, and a
// legacy client beside it sees no change.  An A-MSDU triggers once.  tshark reads EOSP and More Data
// from the capture.
#include "../air/tshark.h"
#include "ap/ap_peers_fixture.h"
#include "Common/mlme/LinkSettings.h"
#include "sim/chip/Kq5210RxData.h"

namespace kqtest {
namespace {

using sim::air::ClientStation;

// User priorities of the four access categories.
constexpr uint8_t kUpBe = 0, kUpVi = 5, kUpVo = 6;

struct Delivered {
    int tag;          // last payload byte; -1 for a QoS Null
    bool moreData;
    bool eosp;
    bool operator==(const Delivered&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Delivered& d) {
    return o << "{tag " << d.tag << (d.moreData ? ", more data" : "") << (d.eosp ? ", EOSP" : "") << "}";
}

class ApUapsdTest : public ApPeersTest {
protected:
    // An access point that offers U-APSD ("APSDCapable") on a WMM link.
    void OpenUapsd() {
        Open();
        MachineGate g(A());
        P0()->Cfg.ApsdCapable = 1;
        P0()->PortFlags |= PORT_FLAG_WMM;
        P0()->Ap.Wmm = 1;
    }
    Bytes JoinUapsd(ClientStation& c, uint8_t qosInfo) {
        Bytes e = ClientStation::AssocElements(kSsid);
        Bytes wmm = ClientStation::WmmInfoElement(qosInfo);
        e.insert(e.end(), wmm.begin(), wmm.end());
        return Join(c, e);
    }
    // Frames from the host to the client at priority `up`, `tag` in the payload.
    void ToClient(const ClientStation& c, const std::vector<std::pair<uint8_t, uint8_t>>& tagAndUp) {
        auto& dp = station->Host().Datapath();
        for (auto [tag, up] : tagAndUp) {
            Bytes f = {0x08, 0x02, 0, 0};
            f.insert(f.end(), c.Address().b.begin(), c.Address().b.end());
            f.insert(f.end(), bssid.b.begin(), bssid.b.end());
            const uint8_t sa[6] = {0x02, 0x77, 0, 0, 0, 1};
            f.insert(f.end(), sa, sa + 6);
            f.push_back(0);
            f.push_back(0);
            Bytes llc = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5};   // local experimental EtherType
            f.insert(f.end(), llc.begin(), llc.end());
            for (int i = 0; i < 30; i++) f.push_back(tag);
            PNET_BUFFER_LIST list = dp.Queue({f});
            NDIS_NET_BUFFER_LIST_8021Q_INFO q;
            q.Value = nullptr;
            q.WLanTagHeader.WMMInfo = up;
            NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo) = q.Value;
        }
        dp.Send(0, WDI_PEER_ANY, 0);
        Run();
    }
    // What the access point sent the client since the last call.
    std::vector<Delivered> Got(ClientStation& c) {
        std::vector<Delivered> out;
        for (auto& f : c.Received(-2)) {
            const uint8_t subtype = f[0] >> 4;
            const bool qos = (subtype & 0x8) != 0;
            Delivered d;
            d.tag = (subtype & 0x4) != 0 ? -1 : (f.size() > 40 ? f.back() : -2);
            d.moreData = (f[1] & 0x20) != 0;
            d.eosp = qos && f.size() >= 26 && (f[24] & 0x10) != 0;
            out.push_back(d);
        }
        return out;
    }
    // A doze announced with null data (no trigger).
    void Doze(ClientStation& c) {
        c.Send(c.NullData(true));
        Run();
    }
};

TEST_F(ApUapsdTest, TriggerDeliversTheDeliveryEnabledCategoriesUpToTheServicePeriod) {
    OpenUapsd();
    ClientStation& c = Client(1);
    // Voice and video trigger- and delivery-enabled, service periods of 2 frames.
    ASSERT_FALSE(JoinUapsd(c, 0x01 | 0x02 | (1 << 5)).empty());
    UCHAR wlan = 0;
    ASSERT_TRUE(Associated(c, &wlan));
    Doze(c);
    ToClient(c, {{1, kUpVo}, {2, kUpBe}, {3, kUpVi}, {4, kUpVo}});
    EXPECT_TRUE(Got(c).empty()) << "frames sent to a dozing client";

    // A trigger on voice: the first two of the voice and video frames; the
    // period's last says EOSP and that more wait.
    c.Send(c.QosNull(kUpVo, true));
    Run();
    EXPECT_EQ(Got(c), (std::vector<Delivered>{{1, true, false}, {3, true, true}}));
    // The next period delivers the last one: EOSP, nothing more.
    c.Send(c.QosNull(kUpVi, true));
    Run();
    EXPECT_EQ(Got(c), (std::vector<Delivered>{{4, false, true}}));
    // Nothing of voice or video left: a QoS Null with EOSP ends the period.
    c.Send(c.QosNull(kUpVo, true));
    Run();
    EXPECT_EQ(Got(c), (std::vector<Delivered>{{-1, false, true}}));
    // Best effort is no trigger and keeps its frame for the PS-Poll.
    c.Send(c.QosNull(kUpBe, true));
    Run();
    EXPECT_TRUE(Got(c).empty());
    c.Send(c.PsPoll(wlan));
    Run();
    EXPECT_EQ(Got(c), (std::vector<Delivered>{{2, false, false}}));

    // QoS data triggers too (and goes up); the frame that announces the
    // doze does not, and a PS-Poll leaves the delivery-enabled frames alone.
    c.Send(c.NullData(false));
    Run();
    ToClient(c, {{5, kUpVo}});
    EXPECT_EQ(Got(c), (std::vector<Delivered>{{5, false, false}})) << "awake: at once";
    c.Send(c.QosNull(kUpVo, true));
    Run();
    EXPECT_TRUE(Got(c).empty()) << "the doze announcement served as a trigger";
    ToClient(c, {{6, kUpVi}});
    c.Send(c.PsPoll(wlan));
    Run();
    EXPECT_TRUE(Got(c).empty()) << "a PS-Poll took a delivery-enabled frame";
    const size_t before = station->Host().Datapath().ReceivedCount();
    sim::air::MacAddress dest{{0x02, 0x77, 0, 0, 0, 1}};
    c.Send(c.QosData(dest, 0x88B5, Bytes(20, 0x5A), kUpVo, true, 7));
    Run();
    EXPECT_EQ(Got(c), (std::vector<Delivered>{{6, false, true}}));
    EXPECT_EQ(station->Host().Datapath().ReceivedCount(), before + 1);

    // An A-MSDU of three subframes (each its own receive buffer, as the chip
    // splits it) is one trigger: one service period of two frames.
    ToClient(c, {{7, kUpVo}, {8, kUpVo}, {9, kUpVo}});
    Bytes amsdu = c.QosData(c.Bssid(), 0x88B5, {}, kUpVo, true, 8);
    amsdu.resize(26);
    amsdu[24] |= 0x80;
    for (int i = 0; i < 3; i++) {
        amsdu.insert(amsdu.end(), dest.b.begin(), dest.b.end());
        amsdu.insert(amsdu.end(), c.Address().b.begin(), c.Address().b.end());
        const Bytes msdu = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, (uint8_t)i, 0x5A};
        amsdu.push_back(0);
        amsdu.push_back((uint8_t)msdu.size());
        amsdu.insert(amsdu.end(), msdu.begin(), msdu.end());
        if (i < 2)
            while ((amsdu.size() - 26) % 4 != 0) amsdu.push_back(0);
    }
    sim::RxMeta m;
    m.unicastToMe = true;
    m.channel = kChannel;
    for (auto& b : sim::BuildRxDataBuffers(amsdu, m)) station->Chip().InjectRx(0, b);
    Run();
    EXPECT_EQ(Got(c), (std::vector<Delivered>{{7, true, false}, {8, true, true}}));
    EXPECT_EQ(station->Host().Datapath().ReceivedCount(), before + 4);

    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (airtest::HaveTshark()) {
        // tshark's reading of the frames to the client: EOSP and More Data per frame.
        const std::string out = airtest::RunTshark(
            "-r '" + capture + "' -Y 'wlan.fc.type == 2 && wlan.da == " + c.Address().ToString() +
            " && wlan.qos' -T fields -e wlan.fc.type_subtype -e wlan.fc.moredata -e wlan.qos.eosp");
        EXPECT_NE(out.find("0x0028\t1\t0"), std::string::npos) << out;   // tag 1
        EXPECT_NE(out.find("0x0028\t1\t1"), std::string::npos) << out;   // tag 3
        EXPECT_NE(out.find("0x0028\t0\t1"), std::string::npos) << out;   // tags 4, 6
        EXPECT_NE(out.find("0x002c\t0\t1"), std::string::npos) << out;   // the QoS Null
        EXPECT_EQ(airtest::TsharkProblems(capture), std::vector<std::string>{});
    }
}

TEST_F(ApUapsdTest, LegacyAndUapsdClientsSideBySide) {
    OpenUapsd();
    ClientStation& u = Client(1);
    ClientStation& legacy = Client(2);
    // Every category delivery-enabled, no limit on the period: the PS-Poll
    // then serves them all too.
    ASSERT_FALSE(JoinUapsd(u, 0x0F).empty());
    ASSERT_FALSE(Join(legacy).empty());
    UCHAR wu = 0, wl = 0;
    ASSERT_TRUE(Associated(u, &wu));
    ASSERT_TRUE(Associated(legacy, &wl));
    Doze(u);
    Doze(legacy);
    ToClient(u, {{1, kUpBe}, {2, kUpVo}, {3, kUpVi}});
    ToClient(legacy, {{11, kUpVo}, {12, kUpBe}});
    EXPECT_TRUE(Got(u).empty());
    EXPECT_TRUE(Got(legacy).empty());

    // A legacy client's QoS Null triggers nothing; its PS-Poll gets one frame
    // with More Data, its wake the rest.
    legacy.Send(legacy.QosNull(kUpVo, true));
    Run();
    EXPECT_TRUE(Got(legacy).empty());
    legacy.Send(legacy.PsPoll(wl));
    Run();
    EXPECT_EQ(Got(legacy), (std::vector<Delivered>{{11, true, false}}));
    EXPECT_TRUE(Got(u).empty()) << "another client's PS-Poll served this one";

    u.Send(u.PsPoll(wu));
    Run();
    EXPECT_EQ(Got(u), (std::vector<Delivered>{{1, true, false}}));
    u.Send(u.QosNull(kUpBe, true));
    Run();
    EXPECT_EQ(Got(u), (std::vector<Delivered>{{2, true, false}, {3, false, true}}));
    EXPECT_TRUE(Got(legacy).empty());

    legacy.Send(legacy.NullData(false));
    Run();
    EXPECT_EQ(Got(legacy), (std::vector<Delivered>{{12, false, false}}));
}

}  // namespace
}  // namespace kqtest
