// Sleep on a WPA2-PSK link: the host hands the firmware its KCK, KEK and
// replay counter (the group-key rekey offload), an ARP and a neighbour-
// solicitation offload, a TCP SYN and an EAPOL pattern, and sleeps with
// those wake events.  While it sleeps the firmware renews the group key with
// the access point by itself and answers ARP and neighbour solicitations
// under the pairwise key; a TCP SYN, an EAP request/identity and the access
// point's new 4-way handshake wake it with their frame.  The capture
// decrypts in tshark with the passphrase alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../air/tshark.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/Keys.h"
#include "ossim/control.h"
#include "sim/air/Pcap.h"
#include "sim/crypto/Ccmp.h"
#include "sim/host/HostPower.h"
#include "sim/wpa/WpaHandshake.h"
#include "support/station_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kD0 = 1, kD3 = 4;
constexpr NDIS_STATUS kWakeReasonIndication = (NDIS_STATUS)0x40050039;
constexpr int64_t kSecond = 10'000'000;
constexpr uint32_t kSynId = 21, kEapolId = 22, kArpId = 30, kRekeyId = 31;
constexpr uint16_t kSshPort = 22;
const std::array<uint8_t, 4> kOwnIp{{192, 168, 77, 20}};
const std::array<uint8_t, 16> kOwnIp6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x4b, 0x51, 0xff, 0xfe, 0x52, 0x10, 0x01}};
const std::array<uint8_t, 16> kPeerIp6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x50, 0x45, 0xff, 0xfe, 0x45, 0x52, 0x01}};
constexpr uint32_t kSyn6Id = 23;
constexpr uint16_t kHttpsPort = 443;
constexpr uint32_t kNsId = 32;
// The neighbour-solicitation record's second target: the firmware takes one.
const std::array<uint8_t, 16> kOwnGlobalIp6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0x00, 0x4b, 0x51, 0xff, 0xfe, 0x52,
                                             0x10, 0x01}};
const std::array<uint8_t, 16> kOtherIp6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x4b, 0x51, 0xff, 0xfe, 0x52, 0x10, 0x99}};

// The 802.11 frames of a capture (the radiotap header dropped).
std::vector<Bytes> CapturedFrames(const std::string& path) {
    std::vector<Bytes> frames;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return frames;
    uint8_t header[sim::air::kPcapFileHeaderSize];
    if (std::fread(header, 1, sizeof(header), f) == sizeof(header)) {
        uint8_t rec[sim::air::kPcapRecordHeaderSize];
        while (std::fread(rec, 1, sizeof(rec), f) == sizeof(rec)) {
            const uint32_t length = rec[8] | (rec[9] << 8) | (rec[10] << 16) | ((uint32_t)rec[11] << 24);
            Bytes b(length);
            if (std::fread(b.data(), 1, length, f) != length) break;
            const size_t radiotap = b.size() >= 4 ? (size_t)(b[2] | (b[3] << 8)) : b.size();
            if (radiotap <= b.size()) frames.emplace_back(b.begin() + (long)radiotap, b.end());
        }
    }
    std::fclose(f);
    return frames;
}

// An IPv6 TCP segment from the peer to us with the flags byte given (0x02
// SYN, 0x12 SYN+ACK); the firmware looks at the flags, not the checksum.
Bytes Tcp6Msdu(uint16_t toPort, uint8_t flags) {
    Bytes m = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x86, 0xDD, 0x60, 0, 0, 0, 0, 20, 6, 64};
    m.insert(m.end(), kPeerIp6.begin(), kPeerIp6.end());
    m.insert(m.end(), kOwnIp6.begin(), kOwnIp6.end());
    Bytes tcp = {0x9C, 0x40, (uint8_t)(toPort >> 8), (uint8_t)toPort, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags, 0xFA, 0xF0,
                 0, 0, 0, 0};
    m.insert(m.end(), tcp.begin(), tcp.end());
    return m;
}

class Wpa2WakeTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        kqtest::StationTest::SetUp();
        capture = testing::TempDir() + "kq_wake_wpa2_" + std::to_string(getpid()) + ".pcap";
    }
    void TearDown() override {
        ::unlink(capture.c_str());
        kqtest::StationTest::TearDown();
    }
    // Connects to the home network through the host's 4-way handshake.
    void Connect() {
        sim::World w = sim::DefaultWorld();
        w.platform.registry["Hlk_feature_optional"] = "1087";   // the receive path released at D0
        world = w;
        station = std::make_unique<sim::SimStation>(world);
        std::string error;
        ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        for (const auto& a : world.accessPoints)
            if (a.name == "home-2g") ap = a;
        ASSERT_TRUE(ap.rsnPassphrase.has_value());
        sim::ConnectRequest req;
        req.ssid = ap.ssid;
        sim::ConnectRequest::Candidate cand;
        cand.bssid = ap.bssid;
        cand.channel = ap.channel.number;
        req.candidates.push_back(cand);
        req.auth = sim::kAuthRsnaPsk;
        req.unicast = sim::kCipherCcmp;
        req.multicast = sim::kCipherCcmp;
        req.passphrase = *ap.rsnPassphrase;
        auto out = station->Connect(req);
        ASSERT_TRUE(out.completion.has_value());
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(out.keys.has_value());
        ASSERT_EQ(out.keys->state, sim::SupplicantState::Done) << out.keys->error;
        access = station->Air().Find("home-2g");
        data = station->Air().DataOf("home-2g");
        ASSERT_NE(access, nullptr);
        ASSERT_NE(data, nullptr);
        own = station->Firmware().OwnAddress();
    }
    sim::SimHost& H() { return station->Host(); }
    // The host's offloads and patterns, from its supplicant's keys.
    void Arm() {
        const sim::HostSupplicant* sup = station->Supplicant();
        ASSERT_NE(sup, nullptr);
        const auto& ptk = sup->Handshake().Ptk();
        ASSERT_EQ(ptk.kck.size(), 16u);
        WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS o{};
        o.Present = WDI_OFFLOAD_PRESENT_ARP | WDI_OFFLOAD_PRESENT_RSN | WDI_OFFLOAD_PRESENT_NS;
        o.Arp.Id = kArpId;
        std::memcpy(o.Arp.HostAddress, kOwnIp.data(), 4);
        o.Ns.Id = kNsId;
        const std::array<uint8_t, 16> solicited{
            {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, kOwnIp6[13], kOwnIp6[14], kOwnIp6[15]}};
        std::memcpy(o.Ns.SolicitedNodeAddress, solicited.data(), 16);
        std::memcpy(o.Ns.TargetAddress[0], kOwnIp6.data(), 16);
        std::memcpy(o.Ns.TargetAddress[1], kOwnGlobalIp6.data(), 16);
        std::memcpy(o.Ns.MacAddress, own.b.data(), 6);
        o.Rsn.Id = kRekeyId;
        o.Rsn.ReplayCounter = sup->Handshake().ReplayCounter();
        std::memcpy(o.Rsn.Kck, ptk.kck.data(), 16);
        std::memcpy(o.Rsn.Kek, ptk.kek.data(), 16);
        ASSERT_EQ(sim::AddProtocolOffload(H(), o).status, NDIS_STATUS_SUCCESS);
        WDI_SET_ADD_WOL_PATTERN_PARAMETERS p{};
        p.Present = WDI_WOL_PRESENT_IPV4_SYN | WDI_WOL_PRESENT_IPV6_SYN | WDI_WOL_PRESENT_EAPOL;
        p.Ipv6Count = 1;
        p.Ipv6[0].Id = kSyn6Id;
        std::memcpy(p.Ipv6[0].Destination, kOwnIp6.data(), 16);
        p.Ipv6[0].DestinationPort = kHttpsPort;
        p.Ipv4Count = 1;
        p.Ipv4[0].Id = kSynId;
        std::memcpy(p.Ipv4[0].Destination, kOwnIp.data(), 4);
        p.Ipv4[0].DestinationPort = kSshPort;
        p.EapolId = kEapolId;
        ASSERT_EQ(sim::AddWolPatterns(H(), p).status, NDIS_STATUS_SUCCESS);
    }
    void Sleep() {
        sim::WakeEvents ev;
        ev.patterns = 0x4 | 0x8 | 0x10000;   // IPv4 and IPv6 TCP SYN, EAPOL request identity
        ev.offloads = 0x1 | 0x2 | 0x80;   // ARP, neighbour solicitation, RSN rekey
        ev.media = 0x8;                // 4-way handshake request
        ASSERT_EQ(sim::SetPowerState(H(), kD3, ev).status, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(station->Wake().GetState().wakeMode);
    }
    template <typename F>
    bool WaitUntil(F done, int64_t limit100ns = 5 * kSecond) {
        for (int64_t t = 0; t < limit100ns && !done(); t += 100'000) ossim::SleepFor100ns(100'000);
        return done();
    }
    std::string Decrypted(const std::string& args) {
        return airtest::TsharkFields("-r '" + capture + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                                     *ap.rsnPassphrase + ":KqHome\"' " + args);
    }

    PADAPTER_BLOCK A() { return (PADAPTER_BLOCK)H().AdapterContext(); }
    bool HostGot(const Bytes& msdu) {
        for (const auto& f : H().Received())
            if (std::search(f.bytes.begin(), f.bytes.end(), msdu.begin(), msdu.end()) != f.bytes.end()) return true;
        return false;
    }
    // A tagged frame from the host to the peer behind the access point
    // (not an echo request: the peer answers nothing).
    PNET_BUFFER_LIST SendToPeer(uint8_t tag) {
        sim::air::ApDataConfig peer;
        Bytes f = {0x08, 0x01, 0, 0};
        f.insert(f.end(), ap.bssid.b.begin(), ap.bssid.b.end());
        f.insert(f.end(), own.b.begin(), own.b.end());
        f.insert(f.end(), peer.peer.b.begin(), peer.peer.b.end());
        f.insert(f.end(), {0, 0});
        Bytes m = sim::air::ApData::TaggedMsdu(tag);
        f.insert(f.end(), m.begin(), m.end());
        auto& dp = H().Datapath();
        PNET_BUFFER_LIST l = dp.Queue({f});
        dp.Send(0, WDI_PEER_ANY, 0);
        return l;
    }

    std::string capture;
    sim::air::ApConfig ap;
    sim::air::AccessPoint* access = nullptr;
    sim::air::ApData* data = nullptr;
    sim::air::MacAddress own{};
};

// The peer behind the access point asks who has the station's address.
Bytes ArpRequestForOwnAddress() {
    sim::air::ApDataConfig peer;
    Bytes arp = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1};
    arp.insert(arp.end(), peer.peer.b.begin(), peer.peer.b.end());
    arp.insert(arp.end(), peer.peerIp.begin(), peer.peerIp.end());
    arp.insert(arp.end(), 6, 0);
    arp.insert(arp.end(), kOwnIp.begin(), kOwnIp.end());
    return arp;
}

// The access point's group rekey while the host sleeps is answered by the
// firmware: the access point takes its message 2, the chip decrypts the
// group's frames under the new key, and the host, awake again, receives them.
TEST_F(Wpa2WakeTest, TheGroupKeyIsRenewedInTheSleepAndGroupTrafficFollowsIt) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(Arm());
    const uint8_t oldIndex = access->CurrentGtkIndex();
    const int rekeysBefore = access->KeyStatus(own)->groupRekeys;
    ASSERT_NO_FATAL_FAILURE(Sleep());
    const auto requests = station->Wake().Requests();
    auto rekey = std::find_if(requests.begin(), requests.end(), [](const Bytes& r) { return r[0] == 3; });
    ASSERT_NE(rekey, requests.end()) << "the rekey offload reached the firmware";
    EXPECT_EQ((*rekey)[4], 1) << "RSNA-PSK";

    access->RekeyGroup();
    ASSERT_TRUE(WaitUntil([&] { return access->KeyStatus(own)->groupRekeys == rekeysBefore + 1; }))
        << "the access point never got message 2";
    EXPECT_FALSE(access->KeyStatus(own)->awaiting);
    const auto c = station->Wake().GetCounters();
    EXPECT_EQ(c.rekeys, 1u);
    EXPECT_EQ(c.rekeysRefused, 0u);
    EXPECT_EQ(c.wakeSignals, 0u) << "a rekey does not wake the host";
    const uint8_t newIndex = access->CurrentGtkIndex();
    ASSERT_NE(newIndex, oldIndex);
    auto s = station->Wake().GetState();
    EXPECT_EQ(s.gtkIndex, newIndex);
    EXPECT_EQ(s.gtk, access->CurrentGtk());
    bool installed = false;
    for (const auto& k : station->Cipher().Keys())
        if (!k.pairwise && k.keyIndex == newIndex && k.key == access->CurrentGtk()) installed = true;
    EXPECT_TRUE(installed) << "the new group key in the chip's table";

    ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
    ossim::SleepFor100ns(kSecond);
    const size_t received = H().Received().size();
    data->SendGroupMsdu(sim::air::ApData::TaggedMsdu(0x77));
    ASSERT_TRUE(WaitUntil([&] { return H().Received().size() > received; })) << "the group frame never arrived";
    const Bytes tagged = sim::air::ApData::TaggedMsdu(0x77);
    bool found = false;
    for (const auto& f : H().Received())
        found = found || std::search(f.bytes.begin(), f.bytes.end(), tagged.begin(), tagged.end()) != f.bytes.end();
    EXPECT_TRUE(found) << "the host got the group frame sent under the new key";

    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (airtest::HaveTshark()) {
        // tshark follows the rekey from the handshake it saw: the group
        // message 2 from the station and the tagged group frame both open.
        EXPECT_EQ(Decrypted("-Y 'eapol.keydes.key_info == 0x0302 && wlan.sa == " + own.ToString() +
                            "' -T fields -e eapol.keydes.replay_counter")
                      .empty(),
                  false);
        EXPECT_NE(Decrypted("-Y 'llc.type == 0x88b5 && wlan.da == ff:ff:ff:ff:ff:ff' -T fields -e frame.number"), "");
    }
}

// The access point renews its group key twice while the host sleeps, so
// that the key index in force after the wake is the one it had before, with
// packet numbers starting again from 1.  The host's group frames under it
// are new frames, not replays of those it took before the sleep.  Unicast
// both ways goes on after the firmware used the pairwise key in the sleep.
TEST_F(Wpa2WakeTest, GroupFramesUnderTheKeyRenewedInTheSleepAreNotReplays) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(Arm());
    const uint8_t index = access->CurrentGtkIndex();
    for (uint8_t tag = 0x60; tag < 0x64; tag++) {
        data->SendGroupMsdu(sim::air::ApData::TaggedMsdu(tag));
        ASSERT_TRUE(WaitUntil([&] { return HostGot(sim::air::ApData::TaggedMsdu(tag)); })) << (int)tag;
    }
    ASSERT_NO_FATAL_FAILURE(Sleep());
    const int rekeys = access->KeyStatus(own)->groupRekeys;
    for (int i = 1; i <= 2; i++) {
        access->RekeyGroup();
        ASSERT_TRUE(WaitUntil([&] { return access->KeyStatus(own)->groupRekeys == rekeys + i; })) << i;
    }
    ASSERT_EQ(access->CurrentGtkIndex(), index) << "back at the index of before the sleep";
    ASSERT_EQ(station->Wake().GetCounters().rekeys, 2u);
    // The firmware answers an ARP under the pairwise key meanwhile.
    const uint64_t decrypted = data->Counters().decrypted;
    data->SendMsdu(ArpRequestForOwnAddress());
    ASSERT_EQ(data->Counters().decrypted, decrypted + 1);

    ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
    ossim::SleepFor100ns(kSecond);
    const Bytes group = sim::air::ApData::TaggedMsdu(0x71);
    data->SendGroupMsdu(group);
    EXPECT_TRUE(WaitUntil([&] { return HostGot(group); })) << "the first group frame under the renewed key";
    const Bytes unicast = sim::air::ApData::TaggedMsdu(0x72);
    data->SendMsdu(unicast);
    EXPECT_TRUE(WaitUntil([&] { return HostGot(unicast); })) << "unicast from the access point after the wake";
    const auto before = data->Counters();
    PNET_BUFFER_LIST sent = SendToPeer(0x73);
    EXPECT_TRUE(WaitUntil([&] { return data->Counters().decrypted == before.decrypted + 1; }))
        << "the access point took the host's frame under the pairwise key";
    EXPECT_EQ(data->Counters().decryptFailures, before.decryptFailures) << "no replay at the access point";
    EXPECT_TRUE(WaitUntil([&] { return H().Datapath().CompletionsOf(sent) == 1; }));
}

// A sleep without wake-on-WLAN takes the link down, and no key slot names
// the access point any more.  (With wake-on-WLAN armed the keys stay whole:
// the host's frames after the wake go under them, as the test above shows.)
TEST_F(Wpa2WakeTest, ASleepWithoutWakeLeavesNoKeySlotNamingTheAccessPoint) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    PPORT_BLOCK port = A()->Ports[0];
    std::string slots;   // each slot's peer address and key length, as last read
    auto naming = [&] {
        int n = 0;
        kqtest::MachineGate g(A());
        slots.clear();
        NdisAcquireSpinLock(&port->Keys.SlotLock);
        for (const auto& slot : port->Keys.Slot) {
            n += std::equal(ap.bssid.b.begin(), ap.bssid.b.end(), slot.PeerAddress);
            char text[40];
            std::snprintf(text, sizeof text, " %02x:%02x:%02x:%02x:%02x:%02x/%u", slot.PeerAddress[0],
                          slot.PeerAddress[1], slot.PeerAddress[2], slot.PeerAddress[3], slot.PeerAddress[4],
                          slot.PeerAddress[5], (unsigned)slot.KeyLength);
            slots += text;
        }
        NdisReleaseSpinLock(&port->Keys.SlotLock);
        return n;
    };
    ASSERT_EQ(naming(), 1) << "the pairwise key names the access point:" << slots;
    ASSERT_EQ(sim::SetPowerState(H(), kD3).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(naming(), 0) << "slots:" << slots;
    {
        kqtest::MachineGate g(A());
        EXPECT_FALSE(MlmeInfoFindKeyMappingKey(A(), port, ap.bssid.b.data()));
    }
    ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
}

// ARP is answered while asleep on the encrypted link: under the pairwise
// key, as tshark shows with the passphrase.
TEST_F(Wpa2WakeTest, ArpIsAnsweredUnderThePairwiseKeyWhileAsleep) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(Arm());
    ASSERT_NO_FATAL_FAILURE(Sleep());
    const uint64_t decrypted = data->Counters().decrypted;
    data->SendMsdu(ArpRequestForOwnAddress());
    EXPECT_EQ(station->Wake().GetCounters().arpAnswered, 1u);
    EXPECT_EQ(data->Counters().decrypted, decrypted + 1) << "the answer came under the pairwise key";
    EXPECT_EQ(data->Counters().droppedUnkeyed, 0u);
    EXPECT_EQ(station->Wake().GetCounters().wakeSignals, 0u);
    ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (airtest::HaveTshark()) {
        EXPECT_EQ(Decrypted("-Y 'arp.opcode == 2 && wlan.fc.protected == 1' -T fields -e arp.src.hw_mac "
                            "-e arp.src.proto_ipv4 -e arp.dst.proto_ipv4"),
                  own.ToString() + "\t192.168.77.20\t192.168.77.1\n");
    }
}

// Neighbour solicitations while asleep on the encrypted link, from the peer
// behind the access point: one for the offloaded address, to the station
// under the pairwise key or to its solicited-node group under the group
// key, is answered with the advertisement under the pairwise key; the
// record's second target (the firmware holds one address) and an address
// not offloaded get nothing.  None wakes the host or reaches it.
TEST_F(Wpa2WakeTest, NeighbourSolicitationsAreAnsweredUnderThePairwiseKeyWhileAsleep) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(own.ToString(), "02:4b:51:52:10:01");
    ASSERT_NO_FATAL_FAILURE(Arm());
    ASSERT_NO_FATAL_FAILURE(Sleep());
    sim::air::ApDataConfig peer;
    struct Case {
        const char* what;
        std::array<uint8_t, 16> target;
        bool group;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"the offloaded address, to the station", kOwnIp6, false, true},
        {"the offloaded address, to its solicited-node group", kOwnIp6, true, true},
        {"the record's second target", kOwnGlobalIp6, true, false},
        {"an address not offloaded", kOtherIp6, false, false},
    };
    const size_t received = H().Received().size();
    const uint64_t protectedSent = data->Counters().protectedSent;
    uint64_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t decrypted = data->Counters().decrypted;
        const Bytes msdu = sim::air::ApData::NeighbourSolicitationMsdu(kPeerIp6, peer.peer, c.target);
        if (c.group) {
            data->SendGroupMsdu(msdu, sim::air::ApData::SolicitedNodeGroup(c.target));
        } else {
            data->SendMsdu(msdu);
        }
        if (c.answered) answers++;
        EXPECT_EQ(station->Wake().GetCounters().nsAnswered, answers);
        EXPECT_EQ(data->Counters().decrypted, decrypted + (c.answered ? 1 : 0))
            << "the answer came under the pairwise key";
    }
    EXPECT_EQ(data->Counters().protectedSent, protectedSent + cases.size()) << "each solicitation went protected";
    EXPECT_EQ(data->Counters().droppedUnkeyed, 0u);
    EXPECT_EQ(station->Wake().GetCounters().wakeSignals, 0u);
    ossim::SleepFor100ns(kSecond);
    EXPECT_EQ(H().Received().size(), received) << "a solicitation reached the sleeping host";
    ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;

    // The advertisements as the air carried them, opened with the pairwise
    // key: from the station to the asker through the access point, for the
    // target with the solicited and override flags and the station's
    // link-layer address, the checksum right (0x5eaf).
    const Bytes expected = {
        0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x86, 0xDD,                               // LLC, IPv6
        0x60, 0x00, 0x00, 0x00, 0x00, 0x20, 0x3A, 0xFF,                               // 32 bytes, ICMPv6, hop limit 255
        0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x4b, 0x51, 0xff, 0xfe, 0x52, 0x10, 0x01,  // the target
        0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x50, 0x45, 0xff, 0xfe, 0x45, 0x52, 0x01,  // the asker
        0x88, 0x00, 0x5E, 0xAF, 0x60, 0x00, 0x00, 0x00,                               // type 136, S and O
        0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x4b, 0x51, 0xff, 0xfe, 0x52, 0x10, 0x01,  // the target
        0x02, 0x01, 0x02, 0x4b, 0x51, 0x52, 0x10, 0x01,                               // target link-layer address
    };
    const Bytes& tk = station->Supplicant()->Handshake().Ptk().tk;
    ASSERT_EQ(tk.size(), 16u);
    size_t advertisements = 0;
    for (const Bytes& f : CapturedFrames(capture)) {
        // Protected ToDS data from the station: BSSID, station, destination.
        if (f.size() < 24 + 16 || (f[0] & 0x0C) != 0x08 || (f[1] & 0x43) != 0x41) continue;
        if (!std::equal(own.b.begin(), own.b.end(), f.begin() + 10)) continue;
        const size_t hdr = (f[0] & 0x80) ? 26 : 24;
        auto plain = sim::crypto::CcmpDecrypt(tk.data(), Bytes(f.begin(), f.begin() + (long)hdr),
                                              Bytes(f.begin() + (long)hdr, f.end()));
        ASSERT_TRUE(plain.has_value()) << "a protected frame of the station's that the pairwise key does not open";
        if (plain->plain.size() < 8 + 40 + 1 || plain->plain[6] != 0x86 || plain->plain[8 + 40] != 136) continue;
        advertisements++;
        EXPECT_EQ(plain->plain, expected);
        EXPECT_TRUE(std::equal(ap.bssid.b.begin(), ap.bssid.b.end(), f.begin() + 4));
        EXPECT_TRUE(std::equal(peer.peer.b.begin(), peer.peer.b.end(), f.begin() + 16)) << "to the asker";
    }
    EXPECT_EQ(advertisements, 2u);
    if (airtest::HaveTshark()) {
        const std::string line =
            "1\t02:50:45:45:52:01\tfe80::4b:51ff:fe52:1001\tfe80::50:45ff:fe45:5201\tfe80::4b:51ff:fe52:1001\t0\t1\t1"
            "\t02:4b:51:52:10:01\t1\n";
        EXPECT_EQ(Decrypted("-Y 'icmpv6.type == 136' -T fields -e wlan.fc.protected -e wlan.da -e ipv6.src "
                            "-e ipv6.dst -e icmpv6.nd.na.target_address -e icmpv6.nd.na.flag.r "
                            "-e icmpv6.nd.na.flag.s -e icmpv6.nd.na.flag.o -e icmpv6.opt.linkaddr "
                            "-e icmpv6.checksum.status"),
                  line + line);
        EXPECT_TRUE(airtest::ProblemLines(Decrypted("-V -Y 'icmpv6.type == 136'")).empty());
        EXPECT_EQ(Decrypted("-Y 'icmpv6.type == 135' -T fields -e icmpv6.checksum.status"), "1\n1\n1\n1\n")
            << "the four solicitations, opened under their keys";
        EXPECT_EQ(Decrypted("-Y 'icmpv6 && wlan.fc.protected == 0' -T fields -e frame.number"), "")
            << "nothing of the exchange went in the clear";
    }
}

// Each frame that wakes the host, in its own sleep: the reason, the frame
// (its tail is what the access point sent) and the pattern id the host
// gave; a SYN to another port wakes nobody; a group-key message the
// offloaded keys cannot verify is the group-key handshake error, without a
// packet.
struct WakeCase {
    const char* what;
    Bytes msdu;
    bool wakes;
    uint32_t reason;
    uint32_t patternId;
    bool packet = true;
};

// A group-key message 1 as a forger without the KCK sends it: a replay
// counter above the host's, a MIC of zeros.
Bytes ForgedGroupMessage1(uint64_t replayCounter) {
    sim::wpa::EapolKey k;
    k.keyInfo = 2 | sim::wpa::kKeyInfoAck | sim::wpa::kKeyInfoMic | sim::wpa::kKeyInfoSecure |
                sim::wpa::kKeyInfoEncrypted;
    k.replayCounter = replayCounter;
    k.keyData = Bytes(32, 0x5A);
    Bytes m = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E};
    Bytes eapol = sim::wpa::BuildEapolKey(k);
    m.insert(m.end(), eapol.begin(), eapol.end());
    return m;
}

TEST_F(Wpa2WakeTest, TcpSynAndEapolRequestsWakeTheHostWithTheirFrame) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(Arm());
    sim::air::ApDataConfig peer;
    std::array<uint8_t, 32> anonce{};
    anonce.fill(0xA5);
    const std::vector<WakeCase> cases = {
        {"TCP SYN to another port", sim::air::ApData::TcpSynMsdu(peer.peerIp, 40000, kOwnIp, 23), false, 0, 0},
        {"TCP SYN to the port", sim::air::ApData::TcpSynMsdu(peer.peerIp, 40001, kOwnIp, kSshPort), true, 1, kSynId},
        {"IPv6 SYN+ACK to the port", Tcp6Msdu(kHttpsPort, 0x12), false, 0, 0},
        {"IPv6 TCP SYN to the port", Tcp6Msdu(kHttpsPort, 0x02), true, 1, kSyn6Id},
        {"EAP request/identity", sim::air::ApData::EapIdentityRequestMsdu(7), true, 1, kEapolId},
        {"4-way handshake message 1", sim::air::ApData::FourWayMessage1Msdu(1000, anonce), true, 0x1003, 0},
        {"group-key message 1 with a bad MIC",
         ForgedGroupMessage1(station->Supplicant()->Handshake().ReplayCounter() + 5), true, 0x1002, 0, false},
    };
    uint64_t wakes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Sleep());
        const size_t before = H().IndicationCount();
        data->SendMsdu(c.msdu);
        if (!c.wakes) {
            ossim::SleepFor100ns(kSecond);
            EXPECT_EQ(station->Wake().GetCounters().wakeSignals, wakes);
            ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
            EXPECT_FALSE(H().WaitFor(kWakeReasonIndication, kSecond, before).has_value());
            continue;
        }
        ASSERT_TRUE(sim::WaitWakeSignal(*station, ++wakes, 5 * kSecond));
        ASSERT_EQ(sim::SetPowerState(H(), kD0).status, NDIS_STATUS_SUCCESS);
        auto rec = H().WaitFor(kWakeReasonIndication, 5 * kSecond, before);
        ASSERT_TRUE(rec.has_value()) << "no wake reason";
        auto w = sim::DecodeWakeReason(*rec);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->reason, c.reason);
        if (!c.packet) {
            EXPECT_FALSE(w->packet.has_value());
            EXPECT_EQ(station->Wake().GetCounters().rekeysRefused, 1u);
            continue;
        }
        ASSERT_TRUE(w->packet.has_value());
        ASSERT_GE(w->packet->size(), 24u + c.msdu.size());
        EXPECT_TRUE(std::equal(c.msdu.begin(), c.msdu.end(), w->packet->end() - (long)c.msdu.size()))
            << "the wake packet is the frame as decrypted";
        EXPECT_EQ(w->patternId.value_or(0), c.patternId);
    }
}

}  // namespace
