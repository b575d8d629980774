// Sleep and wake-on-WLAN end to end: the host stores wake patterns and
// protocol offloads through its properties, sets D3 with wake events while
// connected, the firmware answers ARP and neighbour solicitations on the air
// while the host sleeps and wakes it on a magic packet, a matching pattern
// or the access point's deauthentication; back in D0 the host gets the wake
// reason with the wake packet.  The property rows' refusals are a table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "os/wdi_scan.h"
#include "ossim/control.h"
#include "hal/common/HalHwCtrl.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/host/HostPower.h"
#include "support/station_fixture.h"
#include "Common/ap/MacTable.h"
#include "sim/chip/Kq5210Model.h"
#include "support/wdi_reference.h"
#include "air/tshark.h"

namespace {

using wdiref::Cat;
using wdiref::TlvBytes;
using wdiref::U32;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kD0 = 1, kD3 = 4;
// NDIS statuses (the NDIS reference's status table).
constexpr NDIS_STATUS kInvalidLength = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr NDIS_STATUS kInvalidParameter = (NDIS_STATUS)0xC000000D;
constexpr NDIS_STATUS kPatternListFull = (NDIS_STATUS)0xC0232003;
constexpr NDIS_STATUS kOffloadListFull = (NDIS_STATUS)0xC0232004;
constexpr uint32_t kOidPowerState = 0xE4400013, kOidAddPattern = 0xE440004F, kOidRemovePattern = 0xE4400050,
                   kOidAddOffload = 0xE4400052, kOidRemoveOffload = 0xE4400053;
constexpr NDIS_STATUS kWakeReasonIndication = (NDIS_STATUS)0x40050039;

const std::array<uint8_t, 4> kOwnIp{{192, 168, 77, 20}};
const std::array<uint8_t, 16> kOwnIp6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x4b, 0x51, 0xff, 0xfe, 0x52, 0x10, 0x01}};
const std::array<uint8_t, 16> kPeerIp6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x50, 0x45, 0xff, 0xfe, 0x45, 0x52, 0x01}};

Bytes Llc(uint16_t type) { return {0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(type >> 8), (uint8_t)type}; }

Bytes Append(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class WakeTest : public kqtest::StationTest {
protected:
    static sim::World WakeWorld() {
        sim::World w = sim::DefaultWorld();
        // The receive path is released at once on the return to D0.
        w.platform.registry["Hlk_feature_optional"] = "1087";
        return w;
    }
    void Connect(sim::World w = WakeWorld()) {
        OpenStation(std::move(w));
        auto out = ScanAndConnect("guest-5g");
        bssid = WorldAp("guest-5g").bssid;
        ASSERT_TRUE(out.completion.has_value());
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
        data = station->Air().DataOf("guest-5g");
        ASSERT_NE(data, nullptr);
        own = station->Firmware().OwnAddress();
    }
    sim::SimHost& H() { return station->Host(); }
    // What the peer behind the access point sends.
    Bytes ArpRequest(const std::array<uint8_t, 4>& target) {
        sim::air::ApDataConfig peer;
        Bytes arp = {0, 1, 8, 0, 6, 4, 0, 1};
        arp.insert(arp.end(), peer.peer.b.begin(), peer.peer.b.end());
        arp.insert(arp.end(), peer.peerIp.begin(), peer.peerIp.end());
        arp.insert(arp.end(), 6, 0);
        arp.insert(arp.end(), target.begin(), target.end());
        return Append(Llc(0x0806), arp);
    }
    Bytes NeighbourSolicitation(const std::array<uint8_t, 16>& target) {
        return sim::air::ApData::NeighbourSolicitationMsdu(kPeerIp6, sim::air::ApDataConfig{}.peer, target);
    }
    Bytes MagicPacket() {
        Bytes m(6, 0xFF);
        for (int i = 0; i < 16; i++) m.insert(m.end(), own.b.begin(), own.b.end());
        return Append(Llc(0x0842), m);
    }
    // Stores a magic packet (id 7), a bitmap pattern (id 9: EtherType 0x88B5
    // and tag byte 0x5A), an ARP and an NS offload (ids 30 and 31).
    void Arm() {
        WDI_SET_ADD_WOL_PATTERN_PARAMETERS p{};
        p.Present = WDI_WOL_PRESENT_MAGIC | WDI_WOL_PRESENT_BITMAP;
        p.MagicPacketId = 7;
        Bytes pattern(15, 0);
        pattern[12] = 0x88;
        pattern[13] = 0xB5;
        pattern[14] = 0x5A;
        p.Bitmaps[0] = sim::BitmapPattern(9, pattern, {0x00, 0x70});   // bytes 12, 13, 14
        p.BitmapCount = 1;
        ASSERT_EQ(sim::AddWolPatterns(H(), p).status, NDIS_STATUS_SUCCESS);
        WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS o{};
        o.Present = WDI_OFFLOAD_PRESENT_ARP | WDI_OFFLOAD_PRESENT_NS;
        o.Arp.Id = 30;
        std::memcpy(o.Arp.HostAddress, kOwnIp.data(), 4);
        o.Ns.Id = 31;
        std::memcpy(o.Ns.TargetAddress[0], kOwnIp6.data(), 16);
        ASSERT_EQ(sim::AddProtocolOffload(H(), o).status, NDIS_STATUS_SUCCESS);
    }
    // ... then sleeps with those wake events.
    void ArmAndSleep() {
        ASSERT_NO_FATAL_FAILURE(Arm());
        Sleep();
    }
    void Sleep() {
        sim::WakeEvents ev;
        ev.patterns = 0x3;
        ev.offloads = 0x3;
        ev.flags = 0x2;
        auto r = sim::SetPowerState(H(), kD3, ev);
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    }
    // Back to D0; the response's TLVs.
    Bytes WakeUp() {
        auto r = sim::SetPowerState(H(), kD0);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        return r.reply;
    }
    std::optional<sim::WakeReasonRecord> WaitWakeReason(size_t after) {
        auto rec = H().WaitFor(kWakeReasonIndication, 20'000'000, after);
        if (!rec) return std::nullopt;
        return sim::DecodeWakeReason(*rec);
    }

    sim::air::MacAddress bssid{}, own{};
    sim::air::ApData* data = nullptr;
};

TEST_F(WakeTest, SleepWithWakeArmedKeepsTheLinkAndProgramsTheFirmware) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(ArmAndSleep());
    auto s = station->Wake().GetState();
    EXPECT_TRUE(s.wakeMode);
    EXPECT_TRUE(s.magic);
    ASSERT_EQ(s.patterns.size(), 1u);
    ASSERT_TRUE(s.arpAddress.has_value());
    EXPECT_EQ(*s.arpAddress, kOwnIp);
    ASSERT_TRUE(s.nsTarget.has_value());
    EXPECT_EQ(*s.nsTarget, kOwnIp6);
    // The requests as the firmware got them: kinds 0 (magic), 1 (bitmap),
    // 2 (ARP, then NS), 5 (wake mode), in that order.
    auto reqs = station->Wake().Requests();
    std::vector<uint32_t> kinds;
    for (const auto& r : reqs) kinds.push_back(r[0]);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{0, 1, 2, 2, 5}));
    if (reqs.size() == 5) {
        const Bytes& bm = reqs[1];
        EXPECT_EQ(bm[8], 1);                 // add
        EXPECT_EQ(bm[16], 255);              // a 15-byte pattern gets no trigger word
        EXPECT_EQ(bm[28], 15);               // pattern size
        EXPECT_EQ(bm[33], 0x70);             // the mask
        EXPECT_EQ(bm[48 + 12], 0x88);
        EXPECT_EQ(Bytes(reqs[2].begin() + 32, reqs[2].begin() + 36), Bytes(kOwnIp.begin(), kOwnIp.end()));
        EXPECT_EQ(reqs[2][20], 7);
        EXPECT_EQ(reqs[3][4], 1);            // NS
        EXPECT_EQ(reqs[4][4], 16);
    }
    // The link stayed: no disassociation reached the host.
    EXPECT_TRUE(station->Events().disassociations.empty());
    // The firmware confirmed the host interface's suspend while the driver
    // waited for it.
    EXPECT_FALSE(ossim::TraceContains("host-interface state never reached"));
    auto reply = WakeUp();
    // The response: WDI_TLV_ADAPTER_RESUME_REQUIRED (0xB7), one byte, 0.
    EXPECT_EQ(reply, (Bytes{0xB7, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_FALSE(station->Wake().GetState().wakeMode);
    EXPECT_TRUE(station->Events().disassociations.empty());
    // Its resume answer waited with the held receive path and is read once
    // the path runs again.
    EXPECT_FALSE(ossim::TraceContains("host-interface state never reached"));
    EXPECT_TRUE(kqtest::WaitGated(A(), [&] { return HalGetHifState(A()) == HAL_HIF_FW_RESUMED; }));
}

// The host takes back a pattern and an offload before the sleep (the remove
// properties by their ids): the firmware is programmed with the rest only,
// and a frame of the removed pattern leaves the host asleep while the magic
// packet still wakes it.
TEST_F(WakeTest, RemovedPatternAndOffloadAreNotProgrammedForTheSleep) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(Arm());
    // The messages as the tables lay them out.
    auto removed = H().SendRaw(kOidRemovePattern, TlvBytes("WDI_TLV_WAKE_PACKET_PATTERN_REMOVE", U32(9)));
    EXPECT_EQ(removed.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(removed.header.Status, NDIS_STATUS_SUCCESS);
    auto offload = H().SendRaw(kOidRemoveOffload, TlvBytes("WDI_TLV_PM_PROTOCOL_OFFLOAD_REMOVE", U32(31)));
    EXPECT_EQ(offload.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(offload.header.Status, NDIS_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Sleep());

    auto s = station->Wake().GetState();
    EXPECT_TRUE(s.wakeMode);
    EXPECT_TRUE(s.magic);
    EXPECT_TRUE(s.patterns.empty()) << "the removed bitmap pattern";
    ASSERT_TRUE(s.arpAddress.has_value());
    EXPECT_EQ(*s.arpAddress, kOwnIp);
    EXPECT_FALSE(s.nsTarget.has_value()) << "the removed NS offload";
    // The firmware heard the removals as they came (kind 1 bitmap, kind 2
    // offload NS, operation 0), then the sleep's magic packet, ARP offload
    // (operation 1) and wake mode.
    auto reqs = station->Wake().Requests();
    std::vector<uint32_t> kinds;
    for (const auto& r : reqs) kinds.push_back(r[0]);
    ASSERT_EQ(kinds, (std::vector<uint32_t>{1, 2, 0, 2, 5}));
    EXPECT_EQ(reqs[0][8], 0);
    EXPECT_EQ(reqs[1][4], 1);
    EXPECT_EQ(reqs[1][8], 0);
    EXPECT_EQ(reqs[3][4], 0);
    EXPECT_EQ(reqs[3][8], 1);

    // A frame the removed pattern would have matched keeps the host asleep.
    const uint64_t wakes = station->Wake().GetCounters().wakeSignals;
    data->SendMsdu(sim::air::ApData::TaggedMsdu(0x5A));
    EXPECT_FALSE(sim::WaitWakeSignal(*station, wakes + 1, 5'000'000));
    data->SendMsdu(MagicPacket());
    ASSERT_TRUE(sim::WaitWakeSignal(*station, wakes + 1, 20'000'000));
    const size_t after = H().IndicationCount();
    WakeUp();
    auto reason = WaitWakeReason(after);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->patternId, std::optional<uint32_t>(7));
}

// A receive block-ack agreement of the access point's: frames held for a
// gap at the sleep are dropped at the wake, never passed up late, and the
// window follows the access point's numbers after it (it went on without
// us while the firmware kept its frames) at once, with no wait for the
// age-out, which is set longer than the test runs.
TEST_F(WakeTest, ReorderWindowStartsAfreshAtTheWake) {
    sim::World w = WakeWorld();
    w.platform.registry["Ageout"] = "255";
    ASSERT_NO_FATAL_FAILURE(Connect(w));
    PPORT_BLOCK port = A()->Ports[0];
    UCHAR staRec = 0;
    {
        kqtest::MachineGate g(A());
        PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedBssid(port, bssid.b.data());
        ASSERT_NE(ap, nullptr);
        staRec = ap->StaRecIndex;
    }
    auto recipients = [&] {
        NdisAcquireSpinLock(&port->Mlme.Ba.Lock);
        ULONG n = port->Mlme.Ba.RecipientCount;
        NdisReleaseSpinLock(&port->Mlme.Ba.Lock);
        return n;
    };
    // The firmware's add-block-ack event: TID 0, 64 slots, no timeout, next number 0.
    const uint16_t param = (uint16_t)(64 << 6);
    station->Chip().InjectRx(1, sim::Kq5210::BuildEvent(0x0A, 0, {staRec, 0, (uint8_t)param, (uint8_t)(param >> 8), 0,
                                                                  0, 0x10, 0}));
    for (int i = 0; i < 1000 && recipients() == 0; i++) ossim::SleepFor100ns(10'000);
    ASSERT_EQ(recipients(), 1u);
    auto got = [&](uint8_t tag) {
        const Bytes m = sim::air::ApData::TaggedMsdu(tag);
        size_t n = 0;
        for (const auto& f : H().Received())
            n += std::search(f.bytes.begin(), f.bytes.end(), m.begin(), m.end()) != f.bytes.end();
        return n;
    };
    auto waitFor = [&](uint8_t tag, int64_t limit100ns) {
        for (int64_t t = 0; t < limit100ns && got(tag) == 0; t += 10'000) ossim::SleepFor100ns(10'000);
        return got(tag);
    };
    // Tags 0, 2, 3 of four numbers: 0 goes up, 2 and 3 wait for the second.
    data->SendReorderCase(sim::air::ApData::ReorderCase::Missing, 0, 4);
    ASSERT_EQ(waitFor(0, 1'000'000), 1u);
    EXPECT_EQ(got(2) + got(3), 0u) << "held behind the gap";
    ASSERT_NO_FATAL_FAILURE(ArmAndSleep());
    // 200 frames of the TID the firmware keeps: the access point's numbers
    // move more than a window on.
    for (int i = 0; i < 200; i++) data->SendMsdu(sim::air::ApData::TaggedMsdu(0x40), 0);
    (void)WakeUp();
    const int64_t woke = (int64_t)KeQueryInterruptTime();
    for (uint8_t tag = 0x61; tag <= 0x63; tag++) data->SendMsdu(sim::air::ApData::TaggedMsdu(tag), 0);
    EXPECT_EQ(waitFor(0x63, 500'000), 1u) << "the window after the wake took the new numbers";
    EXPECT_LT((int64_t)KeQueryInterruptTime() - woke, 100 * 10'000) << "sooner than the age-out";
    EXPECT_EQ(got(0x61), 1u);
    EXPECT_EQ(got(0x62), 1u);
    ossim::SleepFor100ns(4'000'000);   // past the age-out
    EXPECT_EQ(got(2) + got(3), 0u) << "a frame held at the sleep went up after the wake";
    EXPECT_EQ(got(0x40), 0u);
    EXPECT_EQ(recipients(), 1u) << "the agreement stays";
}

TEST_F(WakeTest, OffloadsAnswerWhileAsleepAndOtherFramesStayWithTheFirmware) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::string capture =
        testing::TempDir() + "kq_wake_offload_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(ArmAndSleep());
    size_t received = H().Received().size();
    size_t heard = data->Counters().fromStation;
    data->SendMsdu(ArpRequest(kOwnIp));
    data->SendMsdu(NeighbourSolicitation(kOwnIp6));
    // Another node's duplicate-address check of our address: from ::.
    data->SendMsdu(sim::air::ApData::NeighbourSolicitationMsdu({}, sim::air::ApDataConfig{}.peer, kOwnIp6));
    data->SendMsdu(ArpRequest({{192, 168, 77, 99}}));          // not ours: no answer
    data->SendMsdu(sim::air::ApData::TaggedMsdu(0x11));          // matches nothing
    auto c = station->Wake().GetCounters();
    EXPECT_EQ(c.arpAnswered, 1u);
    EXPECT_EQ(c.nsAnswered, 2u);
    EXPECT_EQ(c.wakeSignals, 0u);
    EXPECT_EQ(data->Counters().fromStation, heard + 3);
    ossim::SleepFor100ns(1'000'000);
    EXPECT_EQ(H().Received().size(), received) << "a frame reached the sleeping host";
    (void)WakeUp();
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (airtest::HaveTshark()) {
        // The answers as the air carried them: the ARP reply from our
        // address for the offloaded IPv4 address, the neighbour
        // advertisement for the offloaded target, both well formed.
        const std::string arp = airtest::TsharkFields("-r '" + capture +
                                                   "' -Y 'arp.opcode == 2' -T fields -e arp.src.hw_mac "
                                                   "-e arp.src.proto_ipv4 -e arp.dst.proto_ipv4");
        EXPECT_EQ(arp, own.ToString() + "\t192.168.77.20\t192.168.77.1\n");
        // The duplicate-address check's answer goes to all nodes, not solicited.
        const std::string na = airtest::TsharkFields(
            "-r '" + capture +
            "' -Y 'icmpv6.type == 136' -T fields -e icmpv6.nd.na.target_address "
            "-e ipv6.dst -e icmpv6.nd.na.flag.s -e icmpv6.checksum.status -e wlan.da");
        EXPECT_EQ(na,
                  "fe80::4b:51ff:fe52:1001\tfe80::50:45ff:fe45:5201\t1\t1\t" + sim::air::ApDataConfig{}.peer.ToString() + "\n"
                  "fe80::4b:51ff:fe52:1001\tff02::1\t0\t1\t33:33:00:00:00:01\n");
        EXPECT_TRUE(airtest::ProblemLines(
                        airtest::RunTshark("-r '" + capture + "' -V -Y 'arp.opcode == 2 || icmpv6.type == 136'"))
                        .empty());
    }
    ::unlink(capture.c_str());
}

// The trigger word the firmware tests first: a 38-byte IPv4 pattern whose
// mask covers the EtherType and byte 36 (the TCP ports differ) gets word 5;
// a pattern its mask does not cover is still sent, with 255.
TEST_F(WakeTest, BitmapTriggersAsTheFirmwareGetsThem) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Bytes tcp(38, 0);
    tcp[12] = 0x08;
    tcp[13] = 0x00;
    tcp[34] = 0x04;   // source port 0x0400
    tcp[35] = 0x00;
    tcp[36] = 0x00;   // destination port 0x0050
    tcp[37] = 0x50;
    WDI_SET_ADD_WOL_PATTERN_PARAMETERS p{};
    p.Present = WDI_WOL_PRESENT_BITMAP;
    p.Bitmaps[0] = sim::BitmapPattern(11, tcp, {0x00, 0x30, 0x00, 0x00, 0x10});
    p.Bitmaps[1] = sim::BitmapPattern(12, Bytes(40, 0x33), {0xFF, 0xFF, 0xFF, 0xFF});   // 32 bits for 40 bytes
    p.BitmapCount = 2;
    ASSERT_EQ(sim::AddWolPatterns(H(), p).status, NDIS_STATUS_SUCCESS);
    sim::WakeEvents ev;
    ev.patterns = 0x1;
    ASSERT_EQ(sim::SetPowerState(H(), kD3, ev).status, NDIS_STATUS_SUCCESS);
    std::vector<Bytes> bitmaps;
    for (const auto& r : station->Wake().Requests())
        if (r[0] == 1) bitmaps.push_back(r);
    ASSERT_EQ(bitmaps.size(), 2u);
    EXPECT_EQ(bitmaps[0][16], 5);
    EXPECT_EQ(Bytes(bitmaps[0].begin() + 17, bitmaps[0].begin() + 20), (Bytes{0, 0, 0}));
    EXPECT_EQ(bitmaps[1][16], 255);
    EXPECT_EQ(bitmaps[1][28], 40);
    (void)WakeUp();
}

TEST_F(WakeTest, EachWakeReasonReachesTheHostWithItsPacket) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    // A magic packet: reason 1 (packet), the frame, the magic packet's id.
    ASSERT_NO_FATAL_FAILURE(ArmAndSleep());
    size_t before = H().IndicationCount();
    data->SendMsdu(MagicPacket());
    ASSERT_TRUE(sim::WaitWakeSignal(*station, 1, 10'000'000));
    (void)WakeUp();
    auto w = WaitWakeReason(before);
    ASSERT_TRUE(w.has_value()) << "no wake reason";
    EXPECT_EQ(w->reason, 1u);
    ASSERT_TRUE(w->packet.has_value());
    Bytes magic = MagicPacket();
    ASSERT_GE(w->packet->size(), 24u + magic.size());
    EXPECT_TRUE(std::equal(magic.begin(), magic.end(), w->packet->end() - (long)magic.size()));
    EXPECT_EQ(w->patternId.value_or(0), 7u);

    // The bitmap pattern, at the next sleep: its id.
    Sleep();
    before = H().IndicationCount();
    data->SendMsdu(sim::air::ApData::TaggedMsdu(0x5A));
    ASSERT_TRUE(sim::WaitWakeSignal(*station, 2, 10'000'000));
    (void)WakeUp();
    w = WaitWakeReason(before);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->reason, 1u);
    EXPECT_TRUE(w->packet.has_value());
    EXPECT_EQ(w->patternId.value_or(0), 9u);

    // The access point's deauthentication: media disconnect, no packet.
    Sleep();
    before = H().IndicationCount();
    station->Air().Find("guest-5g")->Deauthenticate(own, 3);
    ASSERT_TRUE(sim::WaitWakeSignal(*station, 3, 10'000'000));
    (void)WakeUp();
    w = WaitWakeReason(before);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->reason, 2u);
    EXPECT_FALSE(w->packet.has_value());
}

// A wake packet of 2,048 bytes or more is not kept: the reason still
// reaches the host, without the packet.
TEST_F(WakeTest, AWakePacketTooLargeToKeepIsIndicatedWithoutIt) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(ArmAndSleep());
    size_t before = H().IndicationCount();
    Bytes big = MagicPacket();
    big.resize(2100, 0xEE);   // 24-byte header + 2,100 bytes
    data->SendMsdu(big);
    ASSERT_TRUE(sim::WaitWakeSignal(*station, 1, 10'000'000));
    (void)WakeUp();
    auto w = WaitWakeReason(before);
    ASSERT_TRUE(w.has_value()) << "no wake reason";
    EXPECT_EQ(w->reason, 1u);
    EXPECT_FALSE(w->packet.has_value());
}

// A sleep while the host's frames wait in the queues and the rings: each
// comes back exactly once; a sleep while a task is pending is refused and
// the task completes once.
TEST_F(WakeTest, ASleepWithFramesQueuedAndATaskPendingLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto& dp = H().Datapath();
    sim::air::ApDataConfig peer;
    std::vector<PNET_BUFFER_LIST> lists;
    for (uint16_t seq = 1; seq <= 24; seq++) {
        Bytes f = {0x08, 0x01, 0, 0};
        f.insert(f.end(), bssid.b.begin(), bssid.b.end());
        f.insert(f.end(), own.b.begin(), own.b.end());
        f.insert(f.end(), peer.peer.b.begin(), peer.peer.b.end());
        f.insert(f.end(), {0, 0});
        Bytes echo = sim::air::ApData::EchoRequest(kOwnIp, peer.peerIp, 0x4B51, seq, Bytes(200, (uint8_t)seq));
        f.insert(f.end(), echo.begin(), echo.end());
        lists.push_back(dp.Queue({f}));
    }
    dp.Send(0, WDI_PEER_ANY, 0);
    // No wake events: the link goes down for the sleep.
    ASSERT_EQ(sim::SetPowerState(H(), kD3).status, NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 200; i++) {
        bool all = std::all_of(lists.begin(), lists.end(), [&](PNET_BUFFER_LIST l) { return dp.CompletionsOf(l) != 0; });
        if (all) break;
        ossim::SleepFor100ns(10'000);
    }
    (void)WakeUp();
    ossim::SleepFor100ns(2'000'000);
    for (size_t i = 0; i < lists.size(); i++) EXPECT_EQ(dp.CompletionsOf(lists[i]), 1u) << "frame " << i;

    // A scan task outstanding: the power property is refused, the scan ends once.
    WDI_TASK_SCAN_PARAMETERS scan = sim::SimStation::WildcardScan();
    Bytes tlvs(4096);
    tlvs.resize(WdiTlvGenerateTaskScan(&scan, tlvs.data(), (ULONG)tlvs.size()));
    ASSERT_EQ(H().SendRaw(OID_WDI_TASK_SCAN, tlvs).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::SetPowerState(H(), kD3).status, STATUS_UNSUCCESSFUL);
    auto done = H().WaitTaskComplete(sim::SimStation::kScanTime100ns);
    ASSERT_TRUE(done.has_value());
    size_t completions = 0;
    for (const auto& ind : H().Indications())
        if (ind.statusCode == NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) completions++;
    EXPECT_EQ(completions, 2u);   // the fixture's scan and this one, each once
}

// Each row: a property, its TLVs (from the reference tables), the status.
struct PropertyCase {
    const char* what;
    uint32_t oid;
    Bytes tlvs;
    NDIS_STATUS status;
};

// A TLV by its type id, for the names the reference tables spell in mixed
// case (the ids are the tables' own: IPv4ARP 0x61, IPv4/IPv6 TCP SYN 0x5D/0x5E).
Bytes Raw(uint16_t id, const Bytes& v) {
    Bytes b = {(uint8_t)id, (uint8_t)(id >> 8), (uint8_t)v.size(), (uint8_t)(v.size() >> 8)};
    return Append(b, v);
}
constexpr uint16_t kArpTlv = 0x61, kSyn4Tlv = 0x5D, kSyn6Tlv = 0x5E;

Bytes Bitmap(uint32_t id, size_t patternBytes, size_t maskBytes) {
    return TlvBytes("WDI_TLV_WAKE_PACKET_BITMAP_PATTERN",
                    Cat({TlvBytes("WDI_TLV_WAKE_PACKET_BITMAP_PATTERN_ID", U32(id)),
                         TlvBytes("WDI_TLV_BITMAP_PATTERN", Bytes(patternBytes, 0x11)),
                         TlvBytes("WDI_TLV_BITMAP_PATTERN_MASK", Bytes(maskBytes, 0xFF))}));
}

TEST_F(WakeTest, PropertyRowsRefuseWhatTheyCannotHold) {
    OpenStation(WakeWorld());
    const Bytes arp = Cat({U32(40), Bytes(4, 0), Bytes{192, 168, 77, 20}, Bytes(6, 2)});
    const std::vector<PropertyCase> cases = {
        {"power state 0", kOidPowerState, TlvBytes("WDI_TLV_POWER_STATE", U32(0)), kInvalidData},
        {"power state 5", kOidPowerState, TlvBytes("WDI_TLV_POWER_STATE", U32(5)), kInvalidData},
        {"the state in force", kOidPowerState, TlvBytes("WDI_TLV_POWER_STATE", U32(kD0)), NDIS_STATUS_SUCCESS},
        {"wake events of 12 bytes", kOidPowerState,
         Cat({TlvBytes("WDI_TLV_POWER_STATE", U32(kD3)), TlvBytes("WDI_TLV_ENABLE_WAKE_EVENTS", Bytes(12, 0))}),
         kInvalidData},
        {"pattern of 129 bytes", kOidAddPattern, Bitmap(1, 129, 16), kInvalidLength},
        {"mask of 17 bytes", kOidAddPattern, Bitmap(2, 128, 17), kInvalidLength},
        {"pattern of 128 bytes, mask of 16", kOidAddPattern, Bitmap(3, 128, 16), NDIS_STATUS_SUCCESS},
        {"remove an id no slot holds", kOidRemovePattern, TlvBytes("WDI_TLV_WAKE_PACKET_PATTERN_REMOVE", U32(77)),
         kInvalidParameter},
        {"remove the stored pattern", kOidRemovePattern, TlvBytes("WDI_TLV_WAKE_PACKET_PATTERN_REMOVE", U32(3)),
         NDIS_STATUS_SUCCESS},
        {"ARP record of 17 bytes", kOidAddOffload,
         Raw(kArpTlv, Bytes(arp.begin(), arp.end() - 1)), kInvalidData},
        {"ARP offload", kOidAddOffload, Raw(kArpTlv, arp), NDIS_STATUS_SUCCESS},
        {"ARP offload again, one slot", kOidAddOffload, Raw(kArpTlv, arp),
         NDIS_STATUS_SUCCESS},
        {"RSN key info of 40 bytes", kOidAddOffload,
         TlvBytes("WDI_TLV_PM_PROTOCOL_OFFLOAD_80211RSN_REKEY", TlvBytes("WDI_TLV_RSN_KEY_INFO", Bytes(40, 1))),
         kInvalidData},
        {"RSN rekey", kOidAddOffload,
         TlvBytes("WDI_TLV_PM_PROTOCOL_OFFLOAD_80211RSN_REKEY",
                  TlvBytes("WDI_TLV_RSN_KEY_INFO", Cat({U32(41), Bytes(40, 1)}))),
         NDIS_STATUS_SUCCESS},
        {"a second RSN rekey", kOidAddOffload,
         TlvBytes("WDI_TLV_PM_PROTOCOL_OFFLOAD_80211RSN_REKEY",
                  TlvBytes("WDI_TLV_RSN_KEY_INFO", Cat({U32(42), Bytes(40, 1)}))),
         kOffloadListFull},
        {"remove an offload id no slot holds", kOidRemoveOffload,
         TlvBytes("WDI_TLV_PM_PROTOCOL_OFFLOAD_REMOVE", U32(99)), kInvalidParameter},
        {"remove the ARP offload", kOidRemoveOffload, TlvBytes("WDI_TLV_PM_PROTOCOL_OFFLOAD_REMOVE", U32(40)),
         NDIS_STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        auto r = H().SendRaw(c.oid, c.tlvs);
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

// The power-management part of the capabilities the host receives, from
// "WakeUpCapabilities" (all set by default); the values are the NDIS ones
// (the WDI reference's enums table).
TEST_F(WakeTest, TheHostSeesThePowerManagementCapabilities) {
    OpenStation(WakeWorld());
    ASSERT_EQ(H().QueryCapabilities(), NDIS_STATUS_SUCCESS);
    const auto* caps = H().Capabilities();
    ASSERT_NE(caps, nullptr);
    ASSERT_TRUE(caps->Optional & WDI_CAPS_PRESENT_PM);
    const WDI_PM_CAPABILITIES& pm = caps->Pm;
    EXPECT_EQ(pm.Flags & 0x1u, 0x1u);   // wake packet indication
    EXPECT_EQ(pm.SupportedWolPatterns, 0x1u | 0x2u | 0x4u | 0x8u | 0x200u | 0x800u | 0x10000u);
    EXPECT_EQ(pm.NumTotalWolPatterns, 22u);
    EXPECT_EQ(pm.MaxWolPatternSize, 128u);
    EXPECT_EQ(pm.MaxWolPatternOffset, 1024u);
    EXPECT_EQ(pm.MaxWolPacketSaveBuffer, 1024u);
    EXPECT_EQ(pm.SupportedProtocolOffloads, 0x1u | 0x2u | 0x80u);
    EXPECT_EQ(pm.NumArpOffloadIPv4Addresses, 1u);
    EXPECT_EQ(pm.NumNsOffloadIPv6Addresses, 1u);
    EXPECT_EQ(pm.MinMagicPacketWakeUp, 4u);
    EXPECT_EQ(pm.MinPatternWakeUp, 4u);
    EXPECT_EQ(pm.MinLinkChangeWakeUp, 4u);
    EXPECT_EQ(pm.SupportedWakeUpEvents, 0x1u | 0x2u);
    EXPECT_EQ(pm.MediaSpecificWakeUpEvents, 0x1u | 0x2u | 0x4u | 0x8u);
}

// Without the magic-packet capability a magic-packet add stores nothing and
// succeeds: the firmware never hears of it.
TEST_F(WakeTest, AMagicPacketWithoutItsCapabilityIsNotStored) {
    sim::World w = WakeWorld();
    w.platform.registry["WakeUpCapabilities"] = std::to_string(0xFFFFFFFDu);
    OpenStation(w);
    EXPECT_EQ(H().SendRaw(kOidAddPattern, TlvBytes("WDI_TLV_WAKE_PACKET_MAGIC_PACKET", U32(3))).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(H().SendRaw(kOidRemovePattern, TlvBytes("WDI_TLV_WAKE_PACKET_PATTERN_REMOVE", U32(3))).status,
              kInvalidParameter);
}

TEST_F(WakeTest, TheTwentyThirdPatternIsRefused) {
    OpenStation(WakeWorld());
    // 20 bitmap patterns, then one IPv4 and one IPv6 TCP SYN in their own slots.
    for (uint32_t id = 1; id <= 20; id++) {
        ASSERT_EQ(H().SendRaw(kOidAddPattern, Bitmap(id, 40, 5)).status, NDIS_STATUS_SUCCESS) << id;
    }
    ASSERT_EQ(H().SendRaw(kOidAddPattern, Raw(kSyn4Tlv, Cat({U32(21), Bytes(12, 1)})))
                  .status,
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(H().SendRaw(kOidAddPattern, Raw(kSyn6Tlv, Cat({U32(22), Bytes(36, 1)})))
                  .status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(H().SendRaw(kOidAddPattern, Bitmap(23, 40, 5)).status, kPatternListFull);
    EXPECT_EQ(H().SendRaw(kOidAddPattern, TlvBytes("WDI_TLV_WAKE_PACKET_MAGIC_PACKET", U32(24))).status,
              kPatternListFull);
    // A removal makes room again.
    EXPECT_EQ(H().SendRaw(kOidRemovePattern, TlvBytes("WDI_TLV_WAKE_PACKET_PATTERN_REMOVE", U32(5))).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(H().SendRaw(kOidAddPattern, Bitmap(25, 40, 5)).status, NDIS_STATUS_SUCCESS);
}

}  // namespace

// Without the early release ("Hlk_feature_optional" without 0x400) the
// receive path held at the return to D0 is freed by the resume timer a
// moment after the answer: the wake reason and the frames that follow reach
// the host with no task after the wake.  With wake-on-WLAN switched off
// there is no timer, and the path is freed at once rather than never.
TEST_F(WakeTest, TheReceivePathComesBackWithNoTaskAfterTheWake) {
    struct Case {
        const char* name;
        const char* capabilities;   // "WakeUpCapabilities"
        bool magicWake;
    };
    const Case cases[] = {{"resume timer", "4294967295", true}, {"wake-on-WLAN off", "0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::World w = sim::DefaultWorld();
        w.platform.registry["WakeUpCapabilities"] = c.capabilities;
        ASSERT_NO_FATAL_FAILURE(Connect(w));
        ASSERT_EQ(A()->Registry.HlkFeatureOptional & 0x400u, 0u);
        size_t before = H().IndicationCount();
        if (c.magicWake) {
            ASSERT_NO_FATAL_FAILURE(ArmAndSleep());
            data->SendMsdu(MagicPacket());
            ASSERT_TRUE(sim::WaitWakeSignal(*station, 1, 10'000'000));
        } else {
            ASSERT_EQ(sim::SetPowerState(H(), kD3).status, NDIS_STATUS_SUCCESS);
        }
        (void)WakeUp();
        for (int i = 0; i < 100 && AdapterFlagTest(A(), ADAPTER_FLAG_WAKE_RESUME); i++) ossim::SleepFor100ns(10'000);
        EXPECT_FALSE(AdapterFlagTest(A(), ADAPTER_FLAG_WAKE_RESUME)) << "the receive path is still held";
        if (c.magicWake) {
            auto reason = H().WaitFor(kWakeReasonIndication, 1'000'000, before);
            ASSERT_TRUE(reason.has_value()) << "the wake reason stayed behind the held receive path";
            const Bytes m = sim::air::ApData::TaggedMsdu(0x77);
            data->SendMsdu(m);
            bool delivered = false;
            for (int i = 0; i < 100 && !delivered; i++) {
                for (const auto& f : H().Received())
                    delivered |= std::search(f.bytes.begin(), f.bytes.end(), m.begin(), m.end()) != f.bytes.end();
                if (!delivered) ossim::SleepFor100ns(10'000);
            }
            EXPECT_TRUE(delivered) << "a frame after the wake did not reach the host";
        }
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
        station.reset();
    }
}
