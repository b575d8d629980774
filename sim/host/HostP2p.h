// The host's side of Wi-Fi Direct discovery: the device port, the
// advertisement (device info, name, config methods, types, capabilities),
// the listen state, the discover task with its device filter, its abort, and
// the Wi-Fi Direct BSS entries read back into the devices found (device
// address, P2P and WPS elements).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/wdi_p2p_discover.h"
#include "sim/host/ScanResults.h"
#include "sim/host/SimHost.h"
#include "sim/host/SimStation.h"

namespace sim {

// The Wi-Fi Direct device's operation mode as the host (NDIS 6.30) sends it: the
// 802.11 operation-mode bit 16 (WDI 8 from NDIS 6.40 on).
// WDI listen states.
constexpr uint32_t kP2pListenOff = 0;
constexpr uint32_t kP2pListenPassive = 8;
constexpr uint32_t kP2pListenAutomatic = 16;
constexpr uint32_t kP2pListenHigh = 24;

// The device port as the host makes it: create-port with the device's mode,
// then the operation-mode task.  ok when both completed with success.
struct DevicePortOutcome {
    SimStation::PortOutcome port;
    SimStation::TaskOutcome opMode;
    bool ok = false;
};
DevicePortOutcome CreateDevicePort(SimStation& station, ULONG ndisPort = 1);
// The interface address the host gives the group-owner or client port it
// makes from the device `deviceAddress` (and names as the Intended P2P
// Interface Address of its negotiations): the device address with bit 2 of
// its first byte flipped, still locally administered.
std::array<uint8_t, 6> P2pInterfaceAddress(const std::array<uint8_t, 6>& deviceAddress);

struct P2pDeviceType {
    uint16_t category = 1;                                  // computer
    std::array<uint8_t, 4> oui{0x00, 0x50, 0xF2, 0x04};
    uint16_t subcategory = 1;
};

struct P2pAdvertisement {
    std::array<uint8_t, 6> deviceAddress{};
    uint16_t configMethods = 0x0188;                        // display, push button, keypad
    P2pDeviceType primaryType;
    std::string name = "KqHost";
    uint8_t deviceCapability = 0x25;                        // service discovery, concurrent, invitation
    uint32_t wpsVersions = 2;                               // bit 1: WPS 2.0
    uint8_t groupCapability = 0;
    uint32_t maxClients = 8;
    std::vector<P2pDeviceType> secondaryTypes;
};
// OID_WDI_SET_ADVERTISEMENT_INFORMATION's TLVs.
std::vector<uint8_t> AdvertisementTlvs(const P2pAdvertisement& adv);
// The WPS elements a host adds to its Wi-Fi Direct frames, as real devices
// send them (Version 1.0 and the WFA vendor extension with Version2 2.0 in
// each): a GO negotiation frame's with the Device Password ID it settles
// (WPS device password ids: 1 user-specified, the peer's PIN entered here;
// 4 push button; 5 registrar-specified, this side shows its PIN), a
// provision discovery request's with the Config Methods it asks for, and a
// P2P probe request's (the discover task's vendor elements) with the
// enrollee's request type, config methods, primary device type, RF bands,
// association state, configuration error, device password id and name.
std::vector<uint8_t> P2pNegotiationWps(uint16_t devicePasswordId);
std::vector<uint8_t> P2pProvisionWps(uint16_t configMethods);
std::vector<uint8_t> P2pProbeRequestWps(const P2pAdvertisement& adv);
constexpr uint16_t kWpsPasswordUserSpecified = 0x0001;
constexpr uint16_t kWpsPasswordPushButton = 0x0004;
constexpr uint16_t kWpsPasswordRegistrarSpecified = 0x0005;
// OID_WDI_SET_P2P_LISTEN_STATE's TLVs (a listen channel when `channel` is not 0).
std::vector<uint8_t> ListenStateTlvs(uint32_t state, uint32_t channel = 0, uint32_t cycleMs = 500,
                                     uint32_t expectedMs = 100);
// The two properties set on the port `port`; their request status.
NDIS_STATUS SetAdvertisement(SimHost& host, USHORT port, const P2pAdvertisement& adv);
NDIS_STATUS SetListenState(SimHost& host, USHORT port, uint32_t state);

struct P2pDiscoverRequest {
    uint32_t type = WDI_P2P_DISCOVER_TYPE_AUTO;
    uint32_t scanType = WDI_P2P_SCAN_TYPE_ACTIVE;
    uint32_t timeMs = 3000;
    std::vector<uint8_t> channels;                          // none: the driver's
    std::vector<std::string> ssids;                         // group SSIDs looked for
    std::vector<uint8_t> ies;                               // vendor IEs
    std::vector<air::MacAddress> deviceFilter;              // devices the host asks to reach
};
std::vector<uint8_t> DiscoverTlvs(const P2pDiscoverRequest& req);

// A device as its BSS entry shows it.
struct P2pDevice {
    air::MacAddress bssid;                                  // the entry's address
    air::MacAddress deviceAddress;                          // P2P Device Info / Device ID
    bool hasP2p = false;
    bool hasWps = false;
    bool groupOwner = false;                                // group capability bit 0
    uint8_t deviceCapability = 0;
    uint8_t groupCapability = 0;
    std::string name;                                       // Device Info, else the WPS device name
    uint16_t configMethods = 0;
    std::array<uint8_t, 8> primaryType{};
    uint8_t listenChannel = 0;
    uint8_t operatingChannel = 0;
    uint32_t channel = 0;                                   // where the entry says it was heard
    int32_t rssi = 0;
    std::string ssid;
    uint32_t deviceContext = 0;
    std::string PrimaryTypeText() const;                    // "1-0050F204-1"
};
// Reads the P2P (all P2P elements of the body joined) and WPS elements of
// an entry; nullopt when it carries neither.
std::optional<P2pDevice> DecodeP2pDevice(const ScanResult& entry);

struct DiscoverOutcome {
    RequestResult request;
    std::optional<IndicationRecord> completion;
    NDIS_STATUS headerStatus = NDIS_STATUS_FAILURE;
    int64_t elapsed100ns = 0;
    size_t startRecord = 0;                                 // indication records before the request
    std::vector<ScanResult> entries;                        // BSS entries from the request to the completion
};
// Sends the discover task on `port`; with `wait` waits for its completion
// (the discovery time plus the host's slack).
DiscoverOutcome RunDiscover(SimHost& host, USHORT port, const P2pDiscoverRequest& req, bool wait = true);
// Waits for the outstanding discover task's completion and fills the outcome.
void FinishDiscover(SimHost& host, DiscoverOutcome& out, int64_t taskTime100ns);

}  // namespace sim
