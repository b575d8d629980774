// The access point's status records for the platform layer (literal bytes
// of the object-header layouts), the platform's handling of them, and the
// records a refused authentication reports.
#include "Common/ap/ApMlme.h"
#include "Common/mlme/PhyInfo.h"
#include "ap/ap_peers_fixture.h"
#include "mlme/mlme_fixture.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;

const UCHAR kPeer[6] = {0x02, 0xC1, 0x00, 0x00, 0x00, 0x05};

Bytes Le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

TEST(ApIndicationRecords, StartedAndDisassociationRecords) {
    UCHAR started[AP_ASSOC_STARTED_RECORD_SIZE + 2];
    memset(started, 0xEE, sizeof started);
    APPrepareAssocStartedParams(kPeer, started);
    EXPECT_EQ(Bytes(started, started + sizeof started),
              (Bytes{0x80, 0x01, 0x0A, 0x00, 0x02, 0xC1, 0x00, 0x00, 0x00, 0x05, 0xEE, 0xEE}));

    UCHAR dis[AP_DISASSOC_RECORD_SIZE];
    memset(dis, 0xEE, sizeof dis);
    APPrepareDisassocParams(kPeer, 7, dis);
    EXPECT_EQ(Bytes(dis, dis + sizeof dis),
              (Bytes{0x80, 0x01, 0x18, 0x00, 0x02, 0xC1, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
                     0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

class ApIndicationsTest : public MlmeFixture {
protected:
    PPORT_BLOCK SoftAp() {
        PPORT_BLOCK p = A->Ports[0];
        p->SubMode = PORT_SUBTYPE_SOFT_AP;
        p->Channel = 6;
        p->Ap.AuthMode = AP_AUTH_RSNA_PSK;
        p->Ap.Cipher = 4;
        p->Ap.GroupCipher = 4;
        memcpy(p->Ap.Ssid, "kq-ap", 5);
        p->Ap.SsidLen = 5;
        // A beacon: 24-byte header, then a 6-byte body.
        memset(p->Ap.BeaconTemplate, 0, 24);
        p->Ap.BeaconTemplate[0] = 0x80;
        const UCHAR body[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        memcpy(p->Ap.BeaconTemplate + 24, body, 6);
        p->Ap.BeaconTemplateLen = 30;
        return p;
    }
};

TEST_F(ApIndicationsTest, CompletionRecordCarriesFramesPhyAndBeaconBody) {
    PPORT_BLOCK p = SoftAp();
    PVOID buffer = nullptr;
    ULONG capacity = 0;
    ASSERT_EQ(APAllocIndicationBuffer(A, AP_INDICATION_FRAME_MAX, AP_INDICATION_FRAME_MAX, &buffer, &capacity),
              STATUS_SUCCESS);
    EXPECT_EQ(capacity, 2346u + 2346u + 68u);
    const UCHAR request[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const UCHAR response[3] = {0xB1, 0xB2, 0xB3};
    ULONG size = 0;
    ASSERT_EQ(APPrepareAssocCompletionParams(A, p, kPeer, 14, 2, 1, request, 5, response, 3, (PUCHAR)buffer,
                                             capacity, &size),
              STATUS_SUCCESS);
    Bytes expect = {0x80, 0x01, 0x40, 0x00, 0x02, 0xC1, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
                    0x0E, 0x00, 0x00, 0x00,    // status
                    0x02, 0x01, 0x01, 0x00,    // error source, reassociation request and response
                    0x40, 0, 0, 0, 5, 0, 0, 0,     // request at 64
                    0x45, 0, 0, 0, 3, 0, 0, 0,     // response at 69
                    7, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0,   // RSNA-PSK, CCMP, CCMP
                    0x48, 0, 0, 0, 4, 0, 0, 0,     // phy list at 72
                    0x4C, 0, 0, 0, 6, 0, 0, 0,     // beacon body at 76
                    0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB1, 0xB2, 0xB3};
    const Bytes phy = Le32(MlmeInfoGetPhyId(A, 6));
    expect.insert(expect.end(), phy.begin(), phy.end());
    expect.insert(expect.end(), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    ASSERT_EQ(size, expect.size());
    EXPECT_EQ(Bytes((UCHAR*)buffer, (UCHAR*)buffer + size), expect);

    // Without a port: no security values and no beacon.
    ASSERT_EQ(APPrepareAssocCompletionParams(A, nullptr, kPeer, 1, 0, 0, nullptr, 0, nullptr, 0, (PUCHAR)buffer,
                                             capacity, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(size, 68u);
    EXPECT_EQ(Bytes((UCHAR*)buffer + 20, (UCHAR*)buffer + 48), Bytes(28, 0));
    EXPECT_EQ(Bytes((UCHAR*)buffer + 48, (UCHAR*)buffer + 64), (Bytes{64, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    FreeMemoryWithMetaData(buffer, capacity);
}

TEST_F(ApIndicationsTest, RecordsThatWouldNotFitAreRefused) {
    PPORT_BLOCK p = SoftAp();
    PVOID buffer = nullptr;
    ULONG capacity = 0;
    EXPECT_EQ(APAllocIndicationBuffer(A, AP_INDICATION_FRAME_MAX + 1, 0, &buffer, &capacity),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer, nullptr);
    ASSERT_EQ(APAllocIndicationBuffer(A, 0, 0, &buffer, &capacity), STATUS_SUCCESS);
    EXPECT_EQ(capacity, 68u);
    // The port's 6-byte beacon body does not fit in the 68 bytes of a buffer
    // sized for no frames.
    ULONG size = 99;
    EXPECT_EQ(APPrepareAssocCompletionParams(A, p, kPeer, 0, 0, 0, nullptr, 0, nullptr, 0, (PUCHAR)buffer, capacity,
                                             &size),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 0u);
    FreeMemoryWithMetaData(buffer, capacity);
}

TEST_F(ApIndicationsTest, PlatformTurnsOnlyADepartureIntoAnIndication) {
    PPORT_BLOCK p = SoftAp();
    UCHAR dis[AP_DISASSOC_RECORD_SIZE];
    APPrepareDisassocParams(kPeer, 7, dis);
    struct Row {
        const char* name;
        ULONG port;
        ULONG status;
        ULONG length;
        size_t left;
    };
    const Row rows[] = {
        {"a client left", 0, AP_STATUS_PEER_DISASSOCIATED, sizeof dis, 1},
        {"record cut short", 0, AP_STATUS_PEER_DISASSOCIATED, 12, 0},
        {"another status", 0, AP_STATUS_INCOMING_ASSOC_STARTED, sizeof dis, 0},
        {"no such port", 5, AP_STATUS_PEER_DISASSOCIATED, sizeof dis, 0},
    };
    for (const Row& r : rows) {
        ossim::ClearTrace();
        p->Wdi.Conn.IndicationState = 0;
        const UCHAR history = p->Wdi.Conn.HistoryIndex;
        PlatformIndicateAPStatus(A, r.port, r.status, dis, r.length, 1234);
        EXPECT_EQ(TraceCount("02:c1:00:00:00:05 left, status 0x7"), r.left) << r.name;
        EXPECT_EQ(p->Wdi.Conn.HistoryIndex != history, r.left == 1) << r.name;
        if (r.port == 0) {
            EXPECT_EQ(p->Wdi.Conn.IndicationState, 0x8000u) << r.name;
        }
    }
}

TEST_F(ApIndicationsTest, AdapterWideAccessPointReportsStartAndCompletion) {
    PPORT_BLOCK p = SoftAp();
    p->SubMode = PORT_SUBTYPE_AP_BY_OPMODE;
    ossim::ClearTrace();
    APIndicateStaAssociation(A, p, kPeer);
    // The start record, then 96 fixed bytes, the 30-byte beacon and the phy id.
    EXPECT_EQ(TraceCount("802.11 status 0x40030002 (56 bytes)"), 1u);
    EXPECT_EQ(TraceCount("802.11 status 0x40030003 (130 bytes)"), 1u);
}

// A refused authentication on a soft AP reports the attempt: the started
// record and a completion with the refusal's status.
TEST_F(ApPeersTest, RefusedAuthenticationOfASoftApClientIsReported) {
    Open(AP_AUTH_OPEN, 0, true);
    auto& c = Client(1);
    ossim::ClearTrace();
    c.Authenticate(1, 1);   // shared key on an open network
    Run();
    auto auth = c.Received(MGMT_SUBTYPE_AUTH);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(Le16At(auth[0], 28), 13);
    EXPECT_EQ(TraceCount("access-point status 0x4003000d (10 bytes)"), 1u);
    EXPECT_EQ(TraceCount("access-point status 0x4003000f"), 1u);

    // An accepted one reports nothing of the kind.
    ossim::ClearTrace();
    c.Authenticate();
    Run();
    EXPECT_EQ(TraceCount("access-point status 0x4003000d"), 0u);
}

}  // namespace
}  // namespace kqtest
