// Protected data on the simulated air: keys installed through the host's
// add-key property reach the chip's cipher engine, which encrypts what the
// driver sends on TX rings 0 and 1 and decrypts what the radio hears before
// the RX ring.  What goes on the air is opened with sim/crypto, frames from
// the air are protected with it; the access point's echo peer answers the
// host's echo requests over open, WEP and CCMP links.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "Common/RecvDatapath.h"
#include "Common/Xmit.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/Keys.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/air/ApData.h"
#include "sim/chip/Kq5210RxData.h"
#include "sim/crypto/Ccmp.h"
#include "sim/crypto/Tkip.h"
#include "sim/crypto/Wep.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

using wdiref::Cat;
using wdiref::U32;
Bytes TypeInfo(uint32_t cipher, uint32_t keyType) { return Cat({U32(cipher), U32(3), Bytes{0}, U32(keyType)}); }
Bytes Seq(uint8_t first, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(first + i);
    return b;
}

const Bytes kAp = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kPeer = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};   // the echo peer behind the access point
const std::array<uint8_t, 4> kOwnIp{{192, 168, 77, 20}};
const std::array<uint8_t, 4> kPeerIp{{192, 168, 77, 1}};
const Bytes kTk = Seq(0xA1, 16);
const Bytes kStaTxMic = Seq(0xC1, 8);   // the station's transmit MIC key (the access point checks with it)
const Bytes kStaRxMic = Seq(0xC9, 8);   // the access point's transmit MIC key
const Bytes kWep = Seq(0xE1, 5);
constexpr uint8_t kWepIndex = 2;
constexpr uint32_t kPairwise = 1, kGroup = 2;

enum class Link { Open, Wep, Tkip, Ccmp };
const char* Name(Link l) {
    switch (l) {
    case Link::Open: return "open";
    case Link::Wep: return "WEP";
    case Link::Tkip: return "TKIP";
    case Link::Ccmp: return "CCMP";
    }
    return "?";
}

size_t HeaderLength(const Bytes& f) { return 24 + ((f[0] & 0x80) ? 2 : 0); }

// The access point's side of a link's keys, with sim/crypto.
struct PeerKeys {
    Link link = Link::Open;
    std::atomic<uint64_t> pn{0};
    // The plain frame of a protected one from the station (nothing: it does not open).
    std::optional<Bytes> Open(const Bytes& f) const {
        if (f.size() < 24) return std::nullopt;
        size_t h = HeaderLength(f);
        Bytes header(f.begin(), f.begin() + (long)h);
        Bytes body(f.begin() + (long)h, f.end());
        std::optional<Bytes> plain;
        if (link == Link::Wep) {
            plain = sim::crypto::WepDecrypt(kWep, body);
        } else if (link == Link::Ccmp) {
            auto r = sim::crypto::CcmpDecrypt(kTk.data(), header, body);
            if (r) plain = r->plain;
        } else if (link == Link::Tkip) {
            // ToDS: TA address 2, DA address 3, SA address 2.
            uint8_t priority = (f[0] & 0x80) ? (uint8_t)(f[24] & 0x0F) : 0;
            auto r = sim::crypto::TkipDecrypt({kTk.data(), kStaTxMic.data()}, &f[10], &f[16], &f[10], priority, body);
            if (r && r->icvOk && r->micOk) plain = r->plain;
        }
        if (!plain) return std::nullopt;
        header[1] &= (uint8_t)~0x40;
        header.insert(header.end(), plain->begin(), plain->end());
        return header;
    }
    // A frame to the station as it goes on the air.
    Bytes Protect(const Bytes& f, bool badIntegrity = false) {
        size_t h = HeaderLength(f);
        Bytes header(f.begin(), f.begin() + (long)h);
        header[1] |= 0x40;
        Bytes plain(f.begin() + (long)h, f.end());
        const uint64_t n = ++pn;
        Bytes body;
        if (link == Link::Wep) {
            const uint8_t iv[3] = {(uint8_t)n, 0x10, 0x20};
            body = sim::crypto::WepEncrypt(kWep, iv, kWepIndex, plain);
        } else if (link == Link::Ccmp) {
            body = sim::crypto::CcmpEncrypt(kTk.data(), header, n, 0, plain);
        } else {
            // FromDS: TA address 2, DA address 1, SA address 3.
            uint8_t priority = (f[0] & 0x80) ? (uint8_t)(f[24] & 0x0F) : 0;
            Bytes mic = kStaRxMic;
            if (badIntegrity) mic[0] ^= 0xFF;   // a wrong Michael MIC under a good ICV
            body = sim::crypto::TkipEncrypt({kTk.data(), mic.data()}, &f[10], &f[4], &f[16], priority, n, 0, plain);
            badIntegrity = false;
        }
        if (badIntegrity) body[body.size() / 2] ^= 0x5A;
        header.insert(header.end(), body.begin(), body.end());
        return header;
    }
};

class CipherDatapathTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        OpenStation(sim::DefaultWorld());
        a = A();
        port = a->Ports[0];
        ASSERT_NE(port, nullptr);
        own.assign(port->OwnMacAddress, port->OwnMacAddress + 6);
        // A station port linked up to its access point on channel 1, as the
        // connection leaves it.
        a->RunState = ADAPTER_RUN_STATE_RUNNING;
        a->Mlme.CurrentChannel = 1;
        port->SubMode = PORT_SUBTYPE_STATION;
        port->PortFlags |= PORT_FLAG_STA_CONNECTED | 0x80u;
        port->ConnectionFlags = PORT_CONN_INFRA | PORT_CONN_DATA_ENABLED;
        port->Defaults.AuthAlgorithm = 1;
        std::memcpy(port->CurrentBssid, kAp.data(), 6);
        // The port's own role entry (taken at create-port) takes the BSSID,
        // as the join does; a port without one gets a new entry.
        ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
        if (ap == nullptr) {
            ap = MacTableInsertEntry(a, port, kAp.data(), 1);
            ASSERT_NE(ap, nullptr);
            ap->Role = MAC_ROLE_AP_OR_CLIENT;
        }
        std::memcpy(ap->Address, kAp.data(), 6);
        ap->AssocState = 2;
        group = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GROUP);
        if (group == nullptr) {
            group = MacTableInsertEntry(a, port, port->OwnMacAddress, 1);
            ASSERT_NE(group, nullptr);
            group->Role = MAC_ROLE_GROUP;
        }
        station->Chip().SetAirChannel(1);
        station->Firmware().SetHomeChannel(sim::air::Channel::Ghz24(1));
        // The access point's data side and the station's ear on channel 1:
        // data frames from the station are recorded, those to it go through
        // the chip's cipher engine into RX ring 0 (the chip's receive
        // between scans).
        sim::air::ApDataConfig c;
        std::copy(kAp.begin(), kAp.end(), c.bssid.b.begin());
        std::copy(own.begin(), own.end(), c.station.b.begin());
        c.channel = sim::air::Channel::Ghz24(1);
        apData = std::make_unique<sim::air::ApData>(station->Air().Medium(), c);
        ear = station->Air().AddStationRadio("station ear");
        ear->Tune(sim::air::Channel::Ghz24(1));
        // What the access point sends reaches the station through the chip's
        // own receive on its home channel; the ear records the station's frames.
        ear->SetReceiveCallback([this](const sim::air::RxFrame& rx) { Record(rx.frame); });
        station->Host().Datapath().RestartReceive(0);
    }
    void TearDown() override {
        if (ear) ear->SetReceiveCallback(nullptr);
        ear.reset();   // the radios go before the station's air
        apData.reset();
        if (station) {
            station->Host().ReturnHeldReceives();
        }
        StationTest::TearDown();
    }
    void Record(const Bytes& f) {
        if (f.size() < 24 || ((f[0] >> 2) & 3) != 2) return;
        if (std::equal(own.begin(), own.end(), f.begin() + 10)) {
            std::lock_guard<std::mutex> g(mu);
            sent.push_back(f);
        }
    }
    // A frame to the station from the test itself, through the chip's cipher
    // engine into RX ring 0.
    void Heard(const Bytes& f) {
        if (f.size() < 24 || ((f[0] >> 2) & 3) != 2) return;
        if (!std::equal(own.begin(), own.end(), f.begin() + 4)) return;
        sim::RxMeta m;
        m.wlanIndex = ap->WlanIndex;
        m.bssidIndex = port->BssIndex;
        m.unicastToMe = true;
        m.channel = 1;
        Bytes plain = station->Cipher().DecryptFromAir(f, &m);
        for (auto& b : sim::BuildRxDataBuffers(plain, m)) station->Chip().InjectRx(0, b);
    }
    std::vector<Bytes> Sent() {
        std::lock_guard<std::mutex> g(mu);
        return sent;
    }
    bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
        for (int i = 0; i < ms; i++) {
            if (done()) return true;
            ossim::SleepFor100ns(10000);
        }
        return done();
    }
    NDIS_STATUS AddKeys(const Bytes& containers) {
        return station->Host().SendRaw(wdiref::Value("OID_WDI_SET_ADD_CIPHER_KEYS"), containers).status;
    }
    // The link's keys through the host's property, and the link's cipher.
    void Secure(Link link) {
        peer.link = link;
        switch (link) {
        case Link::Open:
            return;
        case Link::Wep:
            ASSERT_EQ(AddKeys(wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                                  Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(kWepIndex)),
                                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(0x101, kGroup)),
                                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_WEP_KEY", kWep)}))),
                      NDIS_STATUS_SUCCESS);
            port->Xmit.UnicastCipher = port->Xmit.GroupCipher = DOT11_CIPHER_ALGO_WEP40;
            port->Keys.DefaultKeyIndex.Store(kWepIndex);
            port->Mlme.PairwiseCipher = BSS_CIPHER_WEP40;
            break;
        case Link::Tkip:
            ASSERT_EQ(AddKeys(wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                                  Cat({wdiref::TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", kAp),
                                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(2, kPairwise)),
                                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TKIP_INFO",
                                           Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TKIP_KEY", kTk),
                                                wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TKIP_MIC", Cat({kStaTxMic, kStaRxMic}))}))}))),
                      NDIS_STATUS_SUCCESS);
            port->Xmit.UnicastCipher = port->Xmit.GroupCipher = DOT11_CIPHER_ALGO_TKIP;
            port->Mlme.PairwiseCipher = BSS_CIPHER_TKIP;
            break;
        case Link::Ccmp:
            ASSERT_EQ(AddKeys(wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                                  Cat({wdiref::TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", kAp), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(0)),
                                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(4, kPairwise)),
                                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT", Bytes(6, 0)),
                                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_CCMP_KEY", kTk)}))),
                      NDIS_STATUS_SUCCESS);
            port->Xmit.UnicastCipher = port->Xmit.GroupCipher = DOT11_CIPHER_ALGO_CCMP;
            port->Mlme.PairwiseCipher = BSS_CIPHER_CCMP;
            break;
        }
        station->Chip().WaitIdle();
        a->Mlme.PortSecured = 1;
        ASSERT_TRUE(station->Cipher().TxKeyIndex(ap->WlanIndex).has_value()) << Name(link);
        apData->SetProtection({[this](const Bytes& f) { return peer.Open(f); },
                               [this](const Bytes& f) { return peer.Protect(f); }});
    }
    // An echo request of the host to the peer, as an 802.11 frame (ToDS).
    Bytes EchoFrame(uint16_t seq, size_t dataLength = 32) {
        Bytes f = {0x08, 0x01, 0, 0};
        f.insert(f.end(), kAp.begin(), kAp.end());
        f.insert(f.end(), own.begin(), own.end());
        f.insert(f.end(), kPeer.begin(), kPeer.end());
        f.push_back(0);
        f.push_back(0);
        Bytes e = sim::air::ApData::EchoRequest(kOwnIp, kPeerIp, 0x4B51, seq, Seq((uint8_t)seq, dataLength));
        f.insert(f.end(), e.begin(), e.end());
        return f;
    }
    // Received MSDUs (after the 24-byte header the host is given).
    std::vector<Bytes> ReceivedBodies() {
        std::vector<Bytes> out;
        for (auto& r : station->Host().Received()) {
            out.push_back(r.bytes.size() > 24 ? Bytes(r.bytes.begin() + 24, r.bytes.end()) : Bytes{});
        }
        return out;
    }
    void Settle() {
        ASSERT_TRUE(station->Chip().WaitIdle());
        KeFlushQueuedDpcs();
    }

    PADAPTER_BLOCK a = nullptr;
    PPORT_BLOCK port = nullptr;
    PMAC_TABLE_ENTRY ap = nullptr;
    PMAC_TABLE_ENTRY group = nullptr;
    Bytes own;
    PeerKeys peer;
    std::unique_ptr<sim::air::ApData> apData;
    std::shared_ptr<sim::air::Radio> ear;
    std::mutex mu;
    std::vector<Bytes> sent;
};

// ---- transmit: what the driver sends goes on the air encrypted ---------------------------------

TEST_F(CipherDatapathTest, FramesSentUnderEachCipherAreEncryptedOnTheAir) {
    for (Link link : {Link::Ccmp, Link::Tkip, Link::Wep}) {
        SCOPED_TRACE(Name(link));
        Secure(link);
        {
            std::lock_guard<std::mutex> g(mu);
            sent.clear();
        }
        auto& dp = station->Host().Datapath();
        size_t before = dp.Completions().size();
        Bytes frame = EchoFrame(7, 100);
        PNET_BUFFER_LIST l = dp.Queue({frame});
        dp.Send(0, WDI_PEER_ANY, 0);
        ASSERT_TRUE(WaitUntil([&] { return dp.CompletionsOf(l) == 1 && !Sent().empty(); }));
        EXPECT_EQ(dp.Completions().size(), before + 1);
        EXPECT_EQ(dp.Completions().back().listStatus, NDIS_STATUS_SUCCESS);
        Bytes air = Sent().front();
        ASSERT_GT(air.size(), 24u);
        EXPECT_NE(air[1] & 0x40, 0) << "protected bit";
        const Bytes body(frame.begin() + 24, frame.end());
        size_t h = HeaderLength(air);
        // The plaintext is nowhere in the frame on the air.
        EXPECT_EQ(std::search(air.begin(), air.end(), body.begin() + 8, body.begin() + 40), air.end());
        Bytes airBody(air.begin() + (long)h, air.end());
        EXPECT_EQ(sim::crypto::BodyKeyId(airBody), link == Link::Wep ? kWepIndex : 0);
        auto opened = peer.Open(air);
        ASSERT_TRUE(opened.has_value()) << "sim/crypto opens the frame";
        EXPECT_EQ(Bytes(opened->begin() + (long)h, opened->end()), body);
        if (link == Link::Ccmp) {
            EXPECT_EQ(airBody[3] & 0x20, 0x20) << "ExtIV";
            EXPECT_GE(sim::crypto::CcmpBodyPn(airBody), 1u);
        }
        // The key goes, so the next cipher starts from a clean table.
        MlmeInfoWPARemoveAllKeys(a, port);
        station->Chip().WaitIdle();
    }
    EXPECT_EQ(station->Chip().DataTxDropped(), 0u);
}

TEST_F(CipherDatapathTest, ProtectedFrameWithoutAKeyInTheChipIsNotSent) {
    Secure(Link::Ccmp);
    // The chip loses the key the driver still holds.
    auto k = station->Cipher().Find(ap->WlanIndex, 0);
    ASSERT_TRUE(k.has_value());
    Bytes removal(64 + 64, 0);
    removal[0] = (uint8_t)removal.size();
    removal[0x22] = 0x00;
    removal[0x23] = 0x80;
    removal[0x24] = sim::Kq5210Cipher::kCmdAddRemoveKey;
    removal[64 + 12] = 0;
    removal[64 + 14] = ap->WlanIndex;
    ASSERT_TRUE(station->Cipher().OnCommand(station->Chip(), removal));
    ASSERT_FALSE(station->Cipher().TxKeyIndex(ap->WlanIndex).has_value());
    auto& dp = station->Host().Datapath();
    PNET_BUFFER_LIST l = dp.Queue({EchoFrame(1)});
    dp.Send(0, WDI_PEER_ANY, 0);
    ASSERT_TRUE(WaitUntil([&] { return dp.CompletionsOf(l) == 1; }));
    Settle();
    EXPECT_TRUE(Sent().empty()) << "nothing in the clear";
    EXPECT_EQ(station->Chip().DataTxDropped(), 1u);
}

// ---- receive: the air's protected frames reach the host decrypted ---------------------------------

TEST_F(CipherDatapathTest, ProtectedFramesFromTheAirReachTheHostDecrypted) {
    for (Link link : {Link::Ccmp, Link::Tkip, Link::Wep}) {
        SCOPED_TRACE(Name(link));
        Secure(link);
        size_t before = station->Host().Received().size();
        Bytes msdu = sim::air::ApData::TaggedMsdu((uint8_t)link, 40);
        apData->SendMsdu(msdu);
        ASSERT_TRUE(WaitUntil([&] { return station->Host().Received().size() == before + 1; }));
        EXPECT_EQ(ReceivedBodies().back(), msdu);
        MlmeInfoWPARemoveAllKeys(a, port);
        station->Chip().WaitIdle();
    }
}

TEST_F(CipherDatapathTest, FramesFailingTheirIntegrityCheckAreDroppedAndCounted) {
    struct Case {
        Link link;
        ULONG64 RECV_MAC_COUNTERS::*counter;
    } cases[] = {{Link::Ccmp, &RECV_MAC_COUNTERS::CcmpDecryptErrors},
                 {Link::Wep, &RECV_MAC_COUNTERS::WepIcvErrors},
                 {Link::Tkip, &RECV_MAC_COUNTERS::TkipLocalMicFailures}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.link));
        Secure(c.link);
        // A frame of the access point with its MIC or ICV broken, then a good one.
        Bytes plain = {0x88, 0x02, 0, 0};
        plain.insert(plain.end(), own.begin(), own.end());
        plain.insert(plain.end(), kAp.begin(), kAp.end());
        plain.insert(plain.end(), kPeer.begin(), kPeer.end());
        plain.insert(plain.end(), {0x10, 0x00, 0x00, 0x00});
        Bytes msdu = sim::air::ApData::TaggedMsdu(0x77, 30);
        plain.insert(plain.end(), msdu.begin(), msdu.end());
        size_t before = station->Host().Received().size();
        ULONG64 counted = port->Recv.Unicast.*c.counter;
        ULONG64 micFailures = port->Recv.MicFailures;
        station->Host().ClearIndications();
        Heard(peer.Protect(plain, true));
        Settle();
        EXPECT_EQ(station->Host().Received().size(), before) << "dropped";
        EXPECT_EQ(port->Recv.Unicast.*c.counter, counted + 1);
        EXPECT_EQ(port->Recv.MicFailures, micFailures + (c.link == Link::Tkip ? 1ull : 0ull));
        // A TKIP MIC failure reaches the host: WDI_TLV_TKIP_MIC_FAILURE_INFO
        // (0x57, 11 bytes) with the flag 0 (pairwise), key index 0 and the
        // access point's address.
        std::vector<sim::IndicationRecord> mic;
        for (auto& i : station->Host().Indications()) {
            if (i.statusCode == (NDIS_STATUS)0x4005003B) mic.push_back(i);
        }
        if (c.link == Link::Tkip) {
            ASSERT_EQ(mic.size(), 1u);
            EXPECT_EQ(mic[0].portNumber, 0u);
            Bytes expected = {0x57, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
            expected.insert(expected.end(), kAp.begin(), kAp.end());
            EXPECT_EQ(mic[0].tlvs, expected);
        } else {
            EXPECT_TRUE(mic.empty());
        }
        plain[22] = 0x20;   // the next sequence number
        Heard(peer.Protect(plain));
        Settle();
        ASSERT_EQ(station->Host().Received().size(), before + 1);
        EXPECT_EQ(ReceivedBodies().back(), msdu);
        MlmeInfoWPARemoveAllKeys(a, port);
        station->Chip().WaitIdle();
    }
}

// ---- the echo peer end to end ------------------------------------------------------------------------

class CipherEchoTest : public CipherDatapathTest, public ::testing::WithParamInterface<Link> {};

TEST_P(CipherEchoTest, EchoRequestsThroughTheSendHandlerAreAnswered) {
    Secure(GetParam());
    constexpr int kRequests = 40;
    auto& dp = station->Host().Datapath();
    std::vector<PNET_BUFFER_LIST> lists;
    for (int i = 0; i < kRequests; i++) {
        lists.push_back(dp.Queue({EchoFrame((uint16_t)i, 16 + (size_t)i)}));
        if (i % 8 == 7) dp.Send(0, WDI_PEER_ANY, 0);
    }
    dp.Send(0, WDI_PEER_ANY, 0);
    ASSERT_TRUE(WaitUntil([&] { return station->Host().Received().size() >= (size_t)kRequests; }, 10000))
        << "replies " << station->Host().Received().size() << ", requests heard " << apData->Counters().echoRequests;
    ASSERT_TRUE(WaitUntil([&] { return dp.Completions().size() >= (size_t)kRequests; }));
    Settle();
    for (PNET_BUFFER_LIST l : lists) EXPECT_EQ(dp.CompletionsOf(l), 1u);
    for (auto& c : dp.Completions()) EXPECT_EQ(c.listStatus, NDIS_STATUS_SUCCESS);
    auto counters = apData->Counters();
    EXPECT_EQ(counters.echoRequests, (uint64_t)kRequests);
    EXPECT_EQ(counters.echoReplies, (uint64_t)kRequests);
    EXPECT_EQ(counters.undecryptable + counters.unprotected + counters.notForPeer, 0u);
    // Every reply once, in order: ICMP type 0 with the request's sequence and data.
    auto bodies = ReceivedBodies();
    ASSERT_EQ(bodies.size(), (size_t)kRequests);
    for (int i = 0; i < kRequests; i++) {
        const Bytes& b = bodies[(size_t)i];
        ASSERT_EQ(b.size(), 8u + 28 + 16 + (size_t)i);
        EXPECT_EQ(b[8 + 20], 0) << "echo reply";
        EXPECT_EQ((b[8 + 26] << 8) | b[8 + 27], i);
        EXPECT_EQ(Bytes(b.begin() + 8 + 28, b.end()), Seq((uint8_t)i, 16 + (size_t)i));
        EXPECT_TRUE(std::equal(kPeerIp.begin(), kPeerIp.end(), b.begin() + 8 + 12));
    }
    // On a protected link nothing went on the air in the clear.
    if (GetParam() != Link::Open) {
        for (auto& f : Sent()) EXPECT_NE(f[1] & 0x40, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, CipherEchoTest, ::testing::Values(Link::Open, Link::Wep, Link::Ccmp),
                         [](const ::testing::TestParamInfo<Link>& i) { return std::string(Name(i.param)); });

}  // namespace
