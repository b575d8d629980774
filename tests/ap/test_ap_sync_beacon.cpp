// The access point's reading of a neighbour's beacon: the sanity check of
// its fields and elements, and the protection a neighbour asks for.
#include "Common/ap/ApMlme.h"
#include "mlme/mlme_fixture.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;

// A beacon from 02:BB:00:00:00:01: timestamp 1..8, interval 100, then `capability` and `elements`.
Bytes Beacon(uint16_t capability, const Bytes& elements) {
    // The fixed part is 36 bytes: a 24-byte management header sent to broadcast, with the
    // neighbour as both sender and BSSID, then 8 timestamp bytes, the interval and the capability.
    // Two-byte fields go low byte first, so capability 0x0401 becomes 0x01, 0x04.
    Bytes f = {0x80, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0xBB, 0, 0, 0, 1,
               0x02, 0xBB, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 100, 0,
               (uint8_t)capability, (uint8_t)(capability >> 8)};
    f.insert(f.end(), elements.begin(), elements.end());
    return f;
}

// Elements are written as id, length, body; the length must match the body, or the walk over the
// elements goes astray.
const Bytes kSsid = {0, 3, 'n', 'b', 'r'};
// Rates are in units of 500 kb/s with the top bit marking a basic rate: 0x82 is 1 Mb/s and 0x96 is
// 11 Mb/s.
const Bytes kRates = {1, 4, 0x82, 0x84, 0x8B, 0x96};
const Bytes kDs6 = {3, 1, 6};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ApSyncBeaconTest : public MlmeFixture {
protected:
    PPORT_BLOCK Ap() {
        PPORT_BLOCK p = A->Ports[0];
        p->SubMode = PORT_SUBTYPE_SOFT_AP;
        p->Channel = 6;
        // Channel 6 matches kDs6, so a beacon carrying that element counts as on the port's own
        // channel.
        p->WirelessMode = 9;   // B/G/N mixed
        return p;
    }
    void Feed(PPORT_BLOCK p, const Bytes& frame) {
        static MLME_QUEUE_ELEMENT e;
        // The element is static and keeps the previous call's frame, so it is cleared before each
        // use.
        memset(&e, 0, sizeof e);
        e.PortNum = (UCHAR)p->PortNumber;
        e.MsgLen = (ULONG)frame.size();
        e.Rssi0 = -40;
        memcpy(e.Msg, frame.data(), frame.size());
        // The handler is called directly, not through a queue, so a test can check the port as
        // soon as Feed returns.
        ApSyncMlmeSyncPeerBeaconAction(A, &e);
    }
};

TEST_F(ApSyncBeaconTest, SanityCheckOfANeighboursBeacon) {
    PPORT_BLOCK p = Ap();
    // Ten extended rates on top of the four in kRates would make 14; with room for 12, the
    // trailing 0x01 and 0x02 must be dropped.
    const Bytes ext = {50, 10, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C, 0x01, 0x02};
    struct Row {
        const char* name;
        uint16_t capability;
        Bytes elements;
        UCHAR currentChannel;
        bool ok;
    };
    // The oversized rows sit one past the limit: 33 SSID bytes against 32, and 13 rates against
    // 12.
    const Row rows[] = {
        {"SSID, rates and channel", 0x0401, Cat({kSsid, kRates, kDs6}), 6, true},
        {"independent network", 0x0002, Cat({kSsid, kRates, kDs6}), 6, true},
        {"no SSID", 0x0401, Cat({kRates, kDs6}), 6, false},
        {"no rates", 0x0401, Cat({kSsid, kDs6}), 6, false},
        {"no channel on 2.4 GHz", 0x0401, Cat({kSsid, kRates}), 6, false},
        {"5 GHz: the adapter's channel stands in", 0x0401, Cat({kSsid, kRates}), 36, true},
        {"SSID of 33 bytes", 0x0401, Cat({Bytes{0, 33}, Bytes(33, 'x'), kRates, kDs6}), 6, false},
        {"13 supported rates", 0x0401, Cat({kSsid, Bytes{1, 13}, Bytes(13, 0x82), kDs6}), 6, false},
        {"DS element of 2 bytes", 0x0401, Cat({kSsid, kRates, Bytes{3, 2, 6, 0}}), 6, false},
        {"element past the end ends the walk", 0x0401, Cat({kSsid, kRates, kDs6, Bytes{221, 40, 0}}), 6, true},
    };
    for (const Row& r : rows) {
        // The adapter's current channel decides whether a missing DS element is fatal (6) or is
        // replaced by that channel (36).
        A->Mlme.CurrentChannel = r.currentChannel;
        const Bytes f = Beacon(r.capability, r.elements);
        AP_BEACON_INFO info;
        // The 0xEE fill makes a field the parser never wrote differ from the values expected
        // below.
        memset(&info, 0xEE, sizeof info);
        EXPECT_EQ(ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(A, p, f.data(), (ULONG)f.size(), &info) != FALSE, r.ok)
            << r.name;
        // For a rejected beacon only the return value is checked, not what was left in info.
        if (!r.ok) continue;
        // Capability bit 0 marks an infrastructure network: 0x0401 gives type 1, 0x0002 gives type
        // 2.
        EXPECT_EQ(info.BssType, (r.capability & 1) ? 1 : 2) << r.name;
        EXPECT_EQ(info.Channel, r.currentChannel > 14 ? r.currentChannel : 6) << r.name;
        EXPECT_EQ(Bytes(info.Ssid, info.Ssid + info.SsidLen), (Bytes{'n', 'b', 'r'})) << r.name;
        EXPECT_EQ(Bytes(info.Timestamp, info.Timestamp + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8})) << r.name;
        EXPECT_EQ(info.BeaconInterval, 100) << r.name;
    }

    // Extended rates are appended up to 12; ERP, HT and VHT are noted.
    A->Mlme.CurrentChannel = 6;
    const Bytes f = Beacon(0x0401, Cat({kSsid, kRates, kDs6, Bytes{42, 1, 0x03}, ext, Bytes{45, 26},
                                        Bytes(26, 0), Bytes{191, 12}, Bytes(12, 0)}));
    AP_BEACON_INFO info;
    // This has to be an ASSERT, because info is not initialised and the checks below read it.
    ASSERT_TRUE(ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(A, p, f.data(), (ULONG)f.size(), &info));
    EXPECT_EQ(Bytes(info.Rates, info.Rates + info.RateCount),
              (Bytes{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C}));
    EXPECT_EQ(info.HasErp, 1);
    EXPECT_EQ(info.Erp, 0x03);
    EXPECT_EQ(info.HasHtCap, 1);
    EXPECT_EQ(info.HasVhtCap, 1);
}

TEST_F(ApSyncBeaconTest, ALegacyNeighbourAsksForProtection) {
    PPORT_BLOCK p = Ap();
    A->Mlme.CurrentChannel = 6;
    // A neighbour on another channel changes nothing.
    Feed(p, Beacon(0x0401, Cat({kSsid, kRates, Bytes{3, 1, 11}})));
    EXPECT_EQ(p->Ap.LastNonErpTime, 0);
    // The low two bits of this byte hold the HT protection mode; 0 means no protection.
    EXPECT_EQ(p->HtInformationArea[2] & 3, 0);
    // An 802.11b neighbour (4 rates, no HT) on the channel: the time is
    // noted and the HT protection becomes non-member protection.
    Feed(p, Beacon(0x0401, Cat({kSsid, kRates, kDs6})));
    // The value is a time stamp, so the test only asks that it is no longer zero.
    EXPECT_NE(p->Ap.LastNonErpTime, 0);
    EXPECT_EQ(p->HtInformationArea[2] & 3, 1);

    // An HT neighbour with OFDM rates and no non-ERP stations asks for nothing.
    p->Ap.LastNonErpTime = 0;
    // Both marks of the previous beacon are reset; otherwise the checks below would see its
    // protection, not this neighbour's answer.
    p->HtInformationArea[2] = 0;
    // The last four rates, from 0x0C (6 Mb/s) to 0x18 and 0x24 (12 and 18 Mb/s), are OFDM rates,
    // which kRates lacks.
    const Bytes ofdm = {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
    Feed(p, Beacon(0x0401, Cat({kSsid, ofdm, kDs6, Bytes{42, 1, 0x00}, Bytes{45, 26}, Bytes(26, 0)})));
    EXPECT_EQ(p->Ap.LastNonErpTime, 0);
    EXPECT_EQ(p->HtInformationArea[2] & 3, 0);
}

}  // namespace
}  // namespace kqtest
