// The data side of a simulated access point on the medium: the peer behind
// it answers an echo request, and the A-MSDU, fragment and reordering cases
// leave as well-formed 802.11 frames (read back by tshark from the capture).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "air/air_fixture.h"
#include "air/tshark.h"
#include "sim/air/ApData.h"

namespace airtest {
namespace {

// First octet 0x02 has the locally administered bit set and the group bit clear, so this is a
// valid unicast address outside vendor-assigned space.
const MacAddress kBssid{{0x02, 0x4b, 0x51, 0x00, 0x10, 0x42}};

// One radio and one simulated access point share a medium on channel 6. The tests play the station
// by hand: frames from FromStation go out through the radio, and Drain returns what the radio
// heard back.
class ApDataTest : public AirTest {
protected:
    void SetUp() override {
        AirTest::SetUp();
        RadioOptions o;
        o.name = "sta";
        sta = medium.AddRadio(o);
        sta->Tune(Channel::Ghz24(6));
        ApDataConfig c;
        c.bssid = kBssid;
        c.channel = Channel::Ghz24(6);
        c.station = StationMac();
        ap = std::make_unique<ApData>(medium, c);
    }
    // The access point was built on the medium, so it and the radio are released before the base
    // class tears down.
    void TearDown() override {
        ap.reset();
        sta.reset();
        AirTest::TearDown();
    }
    // A ToDS data frame from the station to the peer.
    Bytes FromStation(const Bytes& msdu, const MacAddress& to) {
        // 24 bytes is the three-address header without QoS control. The zero fill leaves duration
        // and sequence control at 0.
        Bytes f(24 + msdu.size(), 0);
        f[0] = 0x08;
        // ToDS fixes the address order used below: BSSID at offset 4, source at 10, final
        // destination at 16.
        f[1] = 0x01;
        std::copy(kBssid.b.begin(), kBssid.b.end(), f.begin() + 4);
        const MacAddress station = StationMac();
        std::copy(station.b.begin(), station.b.end(), f.begin() + 10);
        std::copy(to.b.begin(), to.b.end(), f.begin() + 16);
        std::copy(msdu.begin(), msdu.end(), f.begin() + 24);
        return f;
    }
    // Process id and test name keep parallel runs from writing the same file.
    std::string Capture() {
        return ::testing::TempDir() + "ap_data_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
    }

    Medium medium;
    std::shared_ptr<Radio> sta;
    std::unique_ptr<ApData> ap;
};

TEST_F(ApDataTest, PeerAnswersAnEchoRequest) {
    std::string path = Capture();
    ASSERT_TRUE(medium.StartCapture(path, nullptr));
    Bytes data = {'k', 'q', '5', '2', '1', '0'};
    auto req = ApData::EchoRequest({192, 168, 77, 2}, ap->Config().peerIp, 0x1234, 7, data);
    ASSERT_TRUE(sta->Transmit(FromStation(req, ap->Config().peer)));
    // Not for the peer: counted, unanswered.
    ASSERT_TRUE(sta->Transmit(FromStation(ApData::TaggedMsdu(1), MacAddress{{0x02, 0, 0, 0, 0, 0x77}})));
    // There is no wait before this, so the reply must already be queued when Transmit returns.
    auto heard = sta->Drain();
    ASSERT_TRUE(medium.StopCapture());
    // Fatal, because heard[0] is read next.
    ASSERT_EQ(heard.size(), 1u);
    const Bytes& r = heard[0].frame;
    // QoS data, FromDS, to the station from the BSSID, source the peer.
    EXPECT_EQ(r[0], 0x88);
    EXPECT_EQ(r[1], 0x02);
    const MacAddress station = StationMac();
    const MacAddress peer = ap->Config().peer;
    EXPECT_TRUE(std::equal(station.b.begin(), station.b.end(), r.begin() + 4));
    EXPECT_TRUE(std::equal(kBssid.b.begin(), kBssid.b.end(), r.begin() + 10));
    EXPECT_TRUE(std::equal(peer.b.begin(), peer.b.end(), r.begin() + 16));
    auto c = ap->Counters();
    EXPECT_EQ(c.echoRequests, 1u);
    EXPECT_EQ(c.echoReplies, 1u);
    EXPECT_EQ(c.notForPeer, 1u);
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    // Checksum status 1: tshark found both checksums good.
    std::string out = RunTshark("-r '" + path +
                                "' -Y icmp.type==0 -o ip.check_checksum:TRUE -T fields -e ip.src -e ip.dst -e icmp.ident "
                                "-e icmp.seq -e icmp.checksum.status -e ip.checksum.status -e data.data");
    std::remove(path.c_str());
    // 4660 is 0x1234, and 6b7135323130 is the hex of "kq5210": the reply must echo identifier,
    // sequence and data unchanged.
    EXPECT_NE(out.find("192.168.77.1\t192.168.77.2\t4660\t7\t1\t1\t6b7135323130\n"), std::string::npos) << out;
}

TEST_F(ApDataTest, CasesLeaveAsWellFormedFrames) {
    std::string path = Capture();
    ASSERT_TRUE(medium.StartCapture(path, nullptr));
    uint16_t a = ap->SendAmsdu({ApData::TaggedMsdu(1), ApData::TaggedMsdu(2, 33), ApData::TaggedMsdu(3)});
    uint16_t f = ap->SendFragmented(ApData::TaggedMsdu(4, 90), 3);
    uint16_t o = ap->SendReorderCase(ApData::ReorderCase::OutOfOrder);
    uint16_t d = ap->SendReorderCase(ApData::ReorderCase::Duplicate);
    uint16_t m = ap->SendReorderCase(ApData::ReorderCase::MissingThenBar);
    auto heard = sta->Drain();
    ASSERT_TRUE(medium.StopCapture());
    // 1 A-MSDU, 3 fragments, 4 + 5 + 3 data frames and a BAR.
    EXPECT_EQ(heard.size(), 1u + 3 + 4 + 5 + 3 + 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(f, 0);     // fragments number on their own
    // Each call returns the first sequence number of its case. The A-MSDU took 0, so this case
    // uses 1 to 4, sent as 1, 3, 2, 4.
    EXPECT_EQ(o, 1);
    // Five frames but four numbers, 5 to 8, since 6 is sent twice; the next case therefore starts
    // at 9.
    EXPECT_EQ(d, 5);
    EXPECT_EQ(m, 9);
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_TRUE(TsharkProblems(path).empty());
    std::string seqs = RunTshark("-r '" + path + "' -T fields -e wlan.seq -e wlan.frag -e wlan.qos.amsdupresent");
    // The comparison below is exact, so a leading banner line has to go first.
    if (seqs.rfind("Running as user", 0) == 0) seqs = seqs.substr(seqs.find('\n') + 1);   // tshark's banner
    // Columns are sequence, fragment and A-MSDU flag. The flag is empty for the fragments, which
    // carry no QoS control, and the BAR's row is empty throughout. Number 10 is the one left out.
    EXPECT_EQ(seqs,
              "0\t0\t1\n0\t0\t\n0\t1\t\n0\t2\t\n"
              "1\t0\t0\n3\t0\t0\n2\t0\t0\n4\t0\t0\n"
              "5\t0\t0\n6\t0\t0\n6\t0\t0\n7\t0\t0\n8\t0\t0\n"
              "9\t0\t0\n11\t0\t0\n12\t0\t0\n\t\t\n");
    // Subtype 0x0018 is the block ack request. Its starting sequence 13 follows the last frame,
    // 12, telling the receiver to stop waiting for 10 and release 11 and 12.
    std::string bar = RunTshark("-r '" + path +
                                "' -Y wlan.fc.type_subtype==0x0018 -T fields -e wlan.ba.control.ba_type "
                                "-e wlan.ba.basic.tidinfo -e wlan.fixed.ssc.sequence");
    std::remove(path.c_str());
    EXPECT_NE(bar.find("0x0002\t0x0000\t13\n"), std::string::npos) << bar;   // compressed, TID 0, SSN 13
}

}  // namespace
}  // namespace airtest
