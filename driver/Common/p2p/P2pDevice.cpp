// The Wi-Fi Direct device state of a port (see P2pDevice.h).
#include "Common/p2p/P2pDevice.h"

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

struct StateName {
    ULONG Value;
    const char* Name;
};
constexpr StateName kStateNames[] = {
    {P2P_DISABLE, "P2P_DISABLE"},
    {P2P_ENABLE_LISTEN_ONLY, "P2P_ENABLE_LISTEN_ONLY"},
    {P2P_IDLE, "P2P_IDLE"},
    {P2P_SEARCH_COMMAND, "P2P_SEARCH_COMMAND"},
    {P2P_SEARCH, "P2P_SEARCH"},
    {P2P_SEARCH_COMPLETE, "P2P_SEARCH_COMPLETE"},
    {P2P_LISTEN_COMMAND, "P2P_LISTEN_COMMAND"},
    {P2P_LISTEN, "P2P_LISTEN"},
    {P2P_LISTEN_COMPLETE, "P2P_LISTEN_COMPLETE"},
    {P2P_CONNECT_IDLE, "P2P_CONNECT_IDLE"},
    {P2P_INVITE, "P2P_INVITE"},
    {P2P_ANY_IN_FORMATION_AS_GO, "P2P_ANY_IN_FORMATION_AS_GO"},
    {P2P_ANY_IN_FORMATION_AS_CLIENT, "GroupForming as Client"},
    {P2P_DO_GO_NEG_DONE_CLIENT, "P2P_DO_GO_NEG_DONE_CLIENT"},
    {P2P_DO_GO_SCAN_OP_BEGIN, "P2P_DO_GO_SCAN_OP_BEGIN"},
    {P2P_DO_GO_SCAN_OP_DONE, "P2P_DO_GO_SCAN_OP_DONE"},
    {P2P_DO_GO_SCAN_BEGIN, "P2P_DO_GO_SCAN_BEGIN"},
    {P2P_DO_GO_SCAN_DONE, "P2P_DO_GO_SCAN_DONE"},
    {P2P_WPS_REGISTRA, "P2P_WPS_REGISTRA"},
    {P2P_DO_WPS_ENROLLEE, "P2P_DO_WPS_ENROLLEE"},
    {P2P_DO_WPS_DONE_NEED_SETEVENT, "P2P_DO_WPS_DONE_NEED_SETEVENT"},
    {P2P_DO_WPS_ENROLLEE_DONE, "P2P_DO_WPS_ENROLLEE_DONE"},
    {P2P_GO_ASSOC_AUTH, "P2P_GO_ASSOC_AUTH"},
    {P2P_I_AM_CLIENT_ASSOC_AUTH, "P2P_I_AM_CLIENT_ASSOC_AUTH"},
    {P2P_I_AM_CLIENT_OP, "P2P_I_AM_CLIENT_OP"},
    {P2P_I_AM_GO_OP, "P2P_I_AM_GO_OP"},
    {P2pMs_STATE_IDLE, "P2pMs_STATE_IDLE"},
    {P2pMs_STATE_START_PROGRESS, "P2pMs_STATE_START_PROGRESS"},
    {P2pMs_STATE_FORMATION, "P2pMs_STATE_FORMATION"},
    {P2pMs_STATE_INVITATION, "P2pMs_STATE_INVITATION"},
    {P2pMs_STATE_PROVISIONING, "P2pMs_STATE_PROVISIONING"},
};

// "WifiDirectControl" fields.
ULONG ControlIntent(ULONG control) { return (control >> 4) & 0xFu; }
ULONG ControlWpsMethod(ULONG control) { return (control >> 12) & 0x7u; }

BOOLEAN StationConnected(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK station = adapter != NULL ? adapter->Ports[0] : NULL;
    return station != NULL && (PortFlagsWhole(station) & PORT_FLAG_STA_CONNECTED) != 0 ? TRUE : FALSE;
}

}  // namespace

const char* P2pGetStateName(ULONG state) {
    for (const StateName& n : kStateNames) {
        if (n.Value == state) return n.Name;
    }
    return "***UNKNOWN state***";
}

const char* P2pGetConfigMethodName(USHORT method) {
    switch (method) {
    case 0: return "NOT SPECIFY CONFIG METHOD ";
    case 0x0004: return "LABEL  LABEL ";
    case 0x0008: return "DISPLAY  DISPLAY";
    case 0x0080: return "PBC   PBC";
    case 0x0100: return "KEYPAD  KEYPAD";
    default: return "***Multiple ConfigMethod***";
    }
}

const char* P2pGetDevicePasswordIdName(USHORT id) {
    switch (id) {
    case 0: return "DEV_PASS_ID_PIN    ";
    case 1: return "DEV_PASS_ID_USER_SPECIFIED";
    case 4: return "DEV_PASS_ID_PBC";
    case 5: return "DEV_PASS_ID_REGISTRA_SPECIFIED";
    default: return "***UNKNOWN dpid***";
    }
}

void P2pSetDiscoveryMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode) {
    if (port == NULL) return;
    port->P2p.DiscoveryMode = StationConnected(adapter) ? P2P_DISCOVERY_MODE_LISTEN : mode;
    DBG_VERBOSE(DBG_COMP_P2P, "port %u: discovery mode %u", (unsigned)port->PortNumber,
                (unsigned)port->P2p.DiscoveryMode);
}

void P2pDiscoveryInitState(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return;
    port->P2p.DiscoveryTicks = 0;
    port->P2p.DiscoveryState = P2P_IDLE;
    port->P2p.PhaseLength = (ULONG)(RandomLfsrByte(adapter) % 25u) + 10u;
}

void P2pSetSocialChannels(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    (void)adapter;
    if (port == NULL) return;
    P2P_PORT_STATE* p = &port->P2p;
    static const UCHAR kSocial[3] = {1, 6, 11};
    UCHAR forced = (UCHAR)port->Cfg.WfdListenChannel;
    for (ULONG i = 0; i < P2P_SOCIAL_CHANNEL_ENTRIES; i++) {
        p->ScanChannels[i] = (p->ScanListReady && forced != 0) ? forced : kSocial[i % 3];
    }
    p->ScanChannelCount = (UCHAR)P2P_SOCIAL_CHANNEL_ENTRIES;
    p->ScanDwell = 25;
}

void P2pSetConfigMethods(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    (void)adapter;
    if (port == NULL) return;
    switch (ControlWpsMethod(port->Cfg.WifiDirectControl)) {
    case 1: port->P2p.ConfigMethods = 0x0004; break;   // label
    case 2: port->P2p.ConfigMethods = 0x0008; break;   // display
    case 3: port->P2p.ConfigMethods = 0x0100; break;   // keypad
    case 4: port->P2p.ConfigMethods = 0x0080; break;   // push button
    default: port->P2p.ConfigMethods = 0x0188; break;  // keypad, push button, display
    }
}

void P2pResetWpsState(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    (void)adapter;
    if (port == NULL) return;
    port->P2p.WpsMethod = (UCHAR)ControlWpsMethod(port->Cfg.WifiDirectControl);
    port->P2p.WpsMessageIndex = 0xFFFF;
}

// In the order the defaults depend on each other: the discovery mode reads
// the station's link, the tables belong to the device mode alone.
void P2pInitPortDefaults(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return;
    P2P_PORT_STATE* p = &port->P2p;
    ULONG control = port->Cfg.WifiDirectControl;
    p->ListenChannel = (UCHAR)port->Cfg.WfdListenChannel;
    p->GroupChannel = (UCHAR)port->Cfg.WfdGOOperatingChannel;
    p->OperatingChannel = (UCHAR)port->Cfg.WfdGOOperatingChannel;
    p->DevicePortNumber = 0;
    p->GoPortNumber = 0;
    p->Vht80 = 0;
    P2pSetDiscoveryMode(adapter, port, P2P_DISCOVERY_MODE_SCAN);
    MemoryZero(p->DeviceName, sizeof p->DeviceName);
    MemoryCopy(p->DeviceName, P2P_DEFAULT_DEVICE_NAME, sizeof(P2P_DEFAULT_DEVICE_NAME) - 1);
    p->DeviceNameLength = sizeof(P2P_DEFAULT_DEVICE_NAME) - 1;
    p->OwnWlanIndex = MlmeSyncGetWlanIdxByRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    p->DiscoveryState = P2P_DISABLE;
    p->P2pState = 0;
    p->GroupPeerState = 31;
    port->Wdi.P2p.MsState = 0;
    if (adapter != NULL && adapter->P2p != NULL) adapter->P2p->Flags = 0;
    p->RequestedPasswordId = 0xFFFF;
    p->Manageability = 0xFF;
    p->ScanDwell = 25;
    if (PortSubModeWhole(port) == PORT_SUBTYPE_P2P_DEVICE) {
        P2pPeerTabInit(adapter);
        P2pDiscoTabClear(adapter);
        P2pPersistentTabClear(adapter);
        P2pSetSocialChannels(adapter, port);
    }
    MemoryZero(p->GroupSsid, sizeof p->GroupSsid);
    MemoryCopy(p->GroupSsid, P2P_GROUP_SSID_PREFIX, P2P_GROUP_SSID_PREFIX_LENGTH);
    p->GroupSsidLength = (UCHAR)P2P_GROUP_SSID_PREFIX_LENGTH;
    PPORT_BLOCK port0 = adapter != NULL ? adapter->Ports[0] : NULL;
    if (port0 != NULL) MemoryCopy(p->GoDeviceAddress, port0->OwnMacAddress, 6);
    MemoryZero(p->GoInterfaceAddress, 6);
    p->GoIntent = (UCHAR)ControlIntent(control);
    p->MsTicks = 300;
    MemoryZero(&p->Noa, sizeof p->Noa);
    p->GoHtFlag = 1;
    p->SplitScanBudget = 150;
    p->ScanType = 3;
    p->SavedScanType = 3;
    P2pResetWpsState(adapter, port);
    p->HostListen = 0;
    p->DeviceFilterPresent = 0;
    p->DeviceFilterCount = 0;
    DBG_INFO(DBG_COMP_P2P, "port %u: Wi-Fi Direct defaults, listen %u, operating %u, intent %u",
             (unsigned)port->PortNumber, (unsigned)p->ListenChannel, (unsigned)p->OperatingChannel,
             (unsigned)p->GoIntent);
}

void P2pDeviceTick(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL || PortTypeWhole(port) != PORT_TYPE_P2P_DEVICE || port->P2p.DiscoveryState < 1) return;
    P2P_PORT_STATE* p = &port->P2p;
    p->DiscoveryTicks++;
    p->DiscoveryCycles++;
    p->MsTicks++;
    p->PeerChangeTicks++;
    P2pPeerTabAge(adapter);
    ULONG version = adapter != NULL && adapter->Ndis6Layer != NULL ? adapter->Ndis6Layer->NdisVersion : 0;
    if (version >= NDIS_VERSION_6_30) P2pMsTimeoutAction(adapter, port);
}

void P2pRestartGroupFormationTimer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG milliseconds) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_P2P, "port %u: group-formation timer re-armed for %u ms (no callback)",
                port != NULL ? (unsigned)port->PortNumber : 0u, (unsigned)milliseconds);
}
