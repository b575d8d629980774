// The Wi-Fi Direct properties through the host with TLV bytes from the WDI
// reference tables: the listen state (its values and its required TLVs),
// WPS enabled (refused on a station port, the group owner's state moves),
// the advertisement information (the three IE copies, the device info in
// WPS byte order, the device name capped, a list too long refused), and a
// property table in which every row has its own handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiDispatch.h"
#include "sim/host/HostAp.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wdiref::Cat;
using wdiref::TlvBytes;
using wdiref::U32;

// Separate codes let the listen-state table tell a TLV that is present but malformed from one that
// is absent.
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr NDIS_STATUS kMissingTlv = (NDIS_STATUS)0xC001001B;   // NDIS_STATUS_FILE_NOT_FOUND: a required TLV absent

// Puts the state TLV first and appends the duration TLV, built from the two values 500 and 100.
// Passing false for withDuration leaves out only the duration, which gives the missing-TLV case
// while the state itself stays acceptable.
Bytes Listen(uint32_t state, bool withDuration = true) {
    Bytes b = TlvBytes("WDI_TLV_P2P_LISTEN_STATE", U32(state));
    if (withDuration) b = Cat({b, TlvBytes("WDI_TLV_P2P_LISTEN_DURATION", Cat({U32(500), U32(100)}))});
    return b;
}

// Each test starts with a freshly opened station, so port 0 is a station port unless the test
// changes it.
class P2pPropertyTest : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
    sim::SimHost& Host() { return station->Host(); }
    // Looks the property up by name and returns the status of the request itself, so callers can
    // check the port right afterwards. The port defaults to 0, and the group owner rows pass their
    // own number.
    NDIS_STATUS Set(const char* oid, const Bytes& tlvs, USHORT port = 0) {
        sim::RequestOptions o;
        o.wdiPortId = port;
        return Host().SendRaw(wdiref::Value(oid), tlvs, o).status;
    }
    // Returns the adapter's own port block rather than a copy, so a test can read state after a
    // request and also write it beforehand. The index is the same port number that Set takes.
    PPORT_BLOCK Port(USHORT n) { return A()->Ports[n]; }
};

TEST_F(P2pPropertyTest, EveryPropertyRowHasItsOwnHandler) {
    for (ULONG i = 0; i < WDI_PROPERTY_TABLE_ROWS; i++) {
        // The row name goes into the failure message, because the pointer comparison alone would
        // not tell which property lacks a handler.
        SCOPED_TRACE(WdiPropertyTable[i].Name);
        EXPECT_NE(WdiPropertyTable[i].SetHandler, nullptr);
    }
}

TEST_F(P2pPropertyTest, ListenStateTakesTheWdiValuesAndNeedsItsTlvs) {
    struct Row {
        const char* what;
        Bytes tlvs;
        NDIS_STATUS status;
    } rows[] = {
        {"off", Listen(0), NDIS_STATUS_SUCCESS},
        {"passive", Listen(8), NDIS_STATUS_SUCCESS},
        {"automatic", Listen(16), NDIS_STATUS_SUCCESS},
        {"high availability with a channel",
         Cat({Listen(24), TlvBytes("WDI_TLV_P2P_CHANNEL_NUMBER", Cat({{'X', 'X', 0x04, 81}, U32(6)}))}),
         NDIS_STATUS_SUCCESS},
        {"a value that is no listen state", Listen(5), kInvalidData},
        {"no listen duration", Listen(8, false), kMissingTlv},
        {"a listen state of two bytes", Cat({TlvBytes("WDI_TLV_P2P_LISTEN_STATE", {8, 0}),
                                             TlvBytes("WDI_TLV_P2P_LISTEN_DURATION", Cat({U32(1), U32(1)}))}),
         kInvalidData},
    };
    // The rows run in order against one open station, so a row's expected status must not depend
    // on the state an earlier row left.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Set("OID_WDI_SET_P2P_LISTEN_STATE", r.tlvs), r.status);
    }
}

TEST_F(P2pPropertyTest, WpsEnabledIsRefusedOnAStationAndMovesTheGroupOwner) {
    EXPECT_EQ(Set("OID_WDI_SET_P2P_WPS_ENABLED", TlvBytes("WDI_TLV_P2P_WPS_ENABLED", {1})), STATUS_UNSUCCESSFUL);
    // A refused request must leave the flag clear as well as return the error.
    EXPECT_EQ(Port(0)->Wdi.P2p.WpsEnabled, 0u);
    EXPECT_NE(Set("OID_WDI_SET_P2P_WPS_ENABLED", {}), NDIS_STATUS_SUCCESS) << "the TLV is required";

    // Port 0 refuses the property, so the accepting cases need a group owner port, which starting
    // the access point provides.
    sim::ApRequest req;
    req.ssid = {'K', 'q', 'G', 'o'};
    req.channel = 6;
    auto started = station->StartAp(req);
    ASSERT_TRUE(started.started);
    // The port number comes from the start result, so the test does not rely on which slot the new
    // port was given.
    const USHORT go = started.port.portNumber;
    PPORT_BLOCK p = Port(go);
    ASSERT_EQ(p->PortType, PORT_TYPE_P2P_GO);
    // Each row is the state placed in the port, the value sent and the state expected afterwards.
    // Enabling from formation, idle or invitation ends in provisioning, and disabling from
    // provisioning falls back to idle.
    struct Row {
        uint32_t before;
        uint8_t value;
        uint32_t after;
    } rows[] = {
        {P2PMS_STATE_FORMATION, 1, P2PMS_STATE_PROVISIONING},
        {P2PMS_STATE_IDLE, 1, P2PMS_STATE_PROVISIONING},
        {P2PMS_STATE_INVITATION, 1, P2PMS_STATE_PROVISIONING},
        {P2PMS_STATE_PROVISIONING, 1, P2PMS_STATE_PROVISIONING},
        {P2PMS_STATE_PROVISIONING, 0, P2PMS_STATE_IDLE},
        {0, 1, 0},   // not a host-driven state: left alone
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.before) + " with " + std::to_string(r.value));
        // The group formation that sets these states is not built: the
        // fixture places the port in them.
        p->Wdi.P2p.MsState = r.before;
        // Any nonzero value works here: a counter that reads 0 afterwards was then reset by the
        // request and was not zero already.
        p->Wdi.P2p.ProgressCounter = 7;
        EXPECT_EQ(Set("OID_WDI_SET_P2P_WPS_ENABLED", TlvBytes("WDI_TLV_P2P_WPS_ENABLED", {r.value}), go),
                  NDIS_STATUS_SUCCESS);
        // Holds for the last row too: the flag is stored even when the state is left alone.
        EXPECT_EQ(p->Wdi.P2p.WpsEnabled, r.value);
        EXPECT_EQ(p->Wdi.P2p.MsState, r.after);
        // The reset is expected only on a real move into provisioning, which is the first three
        // rows. Enabling while already provisioning and the move to idle make no claim about the
        // counter.
        if (r.before != r.after && r.after == P2PMS_STATE_PROVISIONING) {
            EXPECT_EQ(p->Wdi.P2p.ProgressCounter, 0u);
        }
    }
}

TEST_F(P2pPropertyTest, AdvertisementInformationKeepsTheIesAndTheDeviceInfo) {
    // The three IEs differ in length and content, so a copy landing in the wrong slot would show.
    // In each one the second byte counts the bytes after it: 0x05 here, for 7 bytes in all.
    const Bytes beacon = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x04, 0x10};
    const Bytes probeResponse = {0xDD, 0x03, 0x11, 0x22, 0x33};
    const Bytes probeRequest = {0xDD, 0x02, 0xAA, 0xBB};
    const Bytes ies = TlvBytes("WDI_TLV_ADDITIONAL_IES",
                               Cat({TlvBytes("WDI_TLV_ADDITIONAL_BEACON_IES", beacon),
                                    TlvBytes("WDI_TLV_ADDITIONAL_PROBE_RESPONSE_IES", probeResponse),
                                    TlvBytes("WDI_TLV_ADDITIONAL_PROBE_REQUEST_DEFAULT_IES", probeRequest)}));
    // Address, configuration methods 0x0188, primary type: category 10,
    // OUI 00 50 F2 04, subcategory 5 (little-endian on the wire).
    const Bytes info = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0x01, 0x0A, 0x00,
                        0x00, 0x50, 0xF2, 0x04, 0x05, 0x00};
    // 40 characters, longer than the 32 that the port keeps, to exercise the cap.
    const std::string name(40, 'n');
    const Bytes device = TlvBytes("WDI_TLV_P2P_DEVICE_INFO",
                                  Cat({TlvBytes("WDI_TLV_P2P_DEVICE_INFO_PARAMETERS", info),
                                       TlvBytes("WDI_TLV_P2P_DEVICE_NAME", Bytes(name.begin(), name.end()))}));
    // The secondary list holds one 8-byte type laid out like the primary one: category 01 00, OUI
    // 00 50 F2 04, subcategory 01 00.
    const Bytes caps = Cat({TlvBytes("WDI_TLV_P2P_DEVICE_CAPABILITY", {0x25, 0x00, 0x02, 0, 0, 0}),
                            TlvBytes("WDI_TLV_P2P_GROUP_OWNER_CAPABILITY", {0x0A, 0x00, 12, 0, 0, 0}),
                            TlvBytes("WDI_TLV_P2P_SECONDARY_DEVICE_TYPE_LIST",
                                     {0x01, 0x00, 0x00, 0x50, 0xF2, 0x04, 0x01, 0x00})});
    ASSERT_EQ(Set("OID_WDI_SET_ADVERTISEMENT_INFORMATION", Cat({ies, device, caps})), NDIS_STATUS_SUCCESS);
    PPORT_BLOCK p = Port(0);
    // Copies the slot at the moment of the call, so the same helper shows the new contents after
    // each later message.
    auto held = [&](ULONG slot) {
        return Bytes(p->Ie[slot].Buffer, p->Ie[slot].Buffer + p->Ie[slot].Length);
    };
    EXPECT_EQ(held(WDI_PORT_IE_BEACON), beacon);
    EXPECT_EQ(held(WDI_PORT_IE_PROBE_RESPONSE), probeResponse);
    EXPECT_EQ(held(WDI_PORT_IE_PROBE_REQUEST), probeRequest);
    EXPECT_EQ(p->Wdi.P2p.ConfigMethods, 0x0188u);
    // The category 0A 00 and subcategory 05 00 arrive little-endian and are held big-endian as 00
    // 0A and 00 05, while the four OUI bytes keep their order.
    EXPECT_EQ(Bytes(p->Wdi.P2p.PrimaryDeviceType, p->Wdi.P2p.PrimaryDeviceType + 8),
              (Bytes{0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05}));
    EXPECT_EQ(p->Wdi.P2p.DeviceNameLength, 32u);
    // Compares by explicit length, so the test does not depend on a terminator after the 32
    // characters.
    EXPECT_EQ(std::string((const char*)p->Wdi.P2p.DeviceName, 32), std::string(32, 'n'));

    // A second message replaces only what it carries.
    const Bytes beacon2 = {0xDD, 0x01, 0x7F};
    ASSERT_EQ(Set("OID_WDI_SET_ADVERTISEMENT_INFORMATION",
                  TlvBytes("WDI_TLV_ADDITIONAL_IES", TlvBytes("WDI_TLV_ADDITIONAL_BEACON_IES", beacon2))),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(held(WDI_PORT_IE_BEACON), beacon2);
    // The second message carried only beacon IEs, so the probe response slot must still hold the
    // bytes from the first.
    EXPECT_EQ(held(WDI_PORT_IE_PROBE_RESPONSE), probeResponse);

    // What the parser refuses changes nothing.
    struct Row {
        // Several rows miss an accepted size by one byte: a capability of 5 bytes where 6 passed
        // above, and parameters of 15 where 16 passed. The secondary list is 17 * 8 = 136 bytes.
        const char* what;
        Bytes tlvs;
    } refused[] = {
        {"a device capability of 5 bytes", TlvBytes("WDI_TLV_P2P_DEVICE_CAPABILITY", {0, 0, 0, 0, 0})},
        {"a secondary list of 17 types", TlvBytes("WDI_TLV_P2P_SECONDARY_DEVICE_TYPE_LIST", Bytes(17 * 8, 1))},
        {"device info without its parameters",
         TlvBytes("WDI_TLV_P2P_DEVICE_INFO", TlvBytes("WDI_TLV_P2P_DEVICE_NAME", {'x'}))},
        {"device parameters of 15 bytes",
         TlvBytes("WDI_TLV_P2P_DEVICE_INFO", TlvBytes("WDI_TLV_P2P_DEVICE_INFO_PARAMETERS", Bytes(15, 0)))},
        {"beacon IEs of 2,049 bytes",
         TlvBytes("WDI_TLV_ADDITIONAL_IES", TlvBytes("WDI_TLV_ADDITIONAL_BEACON_IES", Bytes(2049, 0xDD)))},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        // Every refused message starts with the valid IEs of the first one, whose beacon differs
        // from beacon2. If the IEs were applied before the bad TLV was found, the slot would go
        // back to the old beacon and the next check would fail.
        EXPECT_NE(Set("OID_WDI_SET_ADVERTISEMENT_INFORMATION", Cat({ies, r.tlvs})), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(held(WDI_PORT_IE_BEACON), beacon2);
        // The 15-byte row carries only zeros, so a partly applied device info would show here as a
        // changed value.
        EXPECT_EQ(p->Wdi.P2p.ConfigMethods, 0x0188u);
    }
}

}  // namespace
