// The Wi-Fi Direct device state of a port (see P2pDevice.h).
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pNoa.h"
#include "Common/p2p/MultiChannel.h"

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeWps.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pGo.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/RegDomain.h"
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiAdapterServices.h"

namespace {

// Pairs a state value with the text the trace prints for it. P2pGetStateName walks the table from
// the top, so if two entries had the same value the earlier name would be printed.
struct StateName {
    ULONG Value;
    const char* Name;
};
// Discovery states, group states and the host-driven P2pMs states share one table, which lets the
// trace routines pass either the DiscoveryState or the P2pState of a port to the same lookup.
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
// Takes bits 12 to 14, so the result is 0 to 7; the intent above comes from bits 4 to 7 and is 0
// to 15. A control word of 0x3070 gives method 3 and intent 7.
ULONG ControlWpsMethod(ULONG control) { return (control >> 12) & 0x7u; }

// Port 0 is read as the station port. A NULL adapter or an empty slot counts as not connected,
// which is why P2pSetDiscoveryMode can be called without an adapter.
BOOLEAN StationConnected(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK station = adapter != NULL ? adapter->Ports[0] : NULL;
    return station != NULL && (PortFlagsWhole(station) & PORT_FLAG_STA_CONNECTED) != 0 ? TRUE : FALSE;
}

}  // namespace

// The result is a constant string even for an unknown value, so callers may hand it straight to a
// %s format.
const char* P2pGetStateName(ULONG state) {
    for (const StateName& n : kStateNames) {
        if (n.Value == state) return n.Name;
    }
    return "***UNKNOWN state***";
}

// Compares the whole word, not single bits. The combined 0x0188 that P2pSetConfigMethods sets by
// default therefore prints as multiple methods, and so does a value not listed here.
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

// Ids without a case print as unknown, among them the 0xFFFF that the reset paths store in
// RequestedPasswordId.
const char* P2pGetDevicePasswordIdName(USHORT id) {
    switch (id) {
    case 0: return "DEV_PASS_ID_PIN    ";
    case 1: return "DEV_PASS_ID_USER_SPECIFIED";
    case 4: return "DEV_PASS_ID_PBC";
    case 5: return "DEV_PASS_ID_REGISTRA_SPECIFIED";
    default: return "***UNKNOWN dpid***";
    }
}

// A connected station overrides the mode asked for: P2pInitPortDefaults and P2pRestartSearch both
// request scan mode, yet the port gets listen mode while port 0 has its link.
void P2pSetDiscoveryMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode) {
    if (port == NULL) return;
    port->P2p.DiscoveryMode = StationConnected(adapter) ? P2P_DISCOVERY_MODE_LISTEN : mode;
    DBG_VERBOSE(DBG_COMP_P2P, "port %u: discovery mode %u", (unsigned)port->PortNumber,
                (unsigned)port->P2p.DiscoveryMode);
}

void P2pDiscoveryInitState(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return;
    port->P2p.DiscoveryTicks = 0;
    port->P2p.DiscoveryState.Store(P2P_IDLE);
    // The remainder is 0 to 24, so the phase lasts 10 to 34 ticks; a random byte of 60 gives 60 %
    // 25 + 10 = 20. The varying length keeps two searching devices from staying in step with each
    // other.
    port->P2p.PhaseLength = (ULONG)(RandomLfsrByte(adapter) % 25u) + 10u;
}

// Fills the whole social list by repeating 1, 6, 11. A configured listen channel takes the place
// of every entry, but not before ScanListReady is set, which HandOver does when it first passes a
// list to the scan request.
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
    // This dwell holds for direct callers such as P2pInitPortDefaults; P2pScanChannelUpdate sets
    // its own value after the call returns.
    p->ScanDwell = 25;
}

// Maps the configured method number to one config-method bit. Numbers without a case, 0 and 5 to
// 7, offer 0x0100 | 0x0080 | 0x0008 = 0x0188, which leaves the label method out.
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

// Reads the method from the configuration again, so a method chosen at run time does not outlive a
// reset or a tear-down.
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
    // Zero means no device port is linked yet. LinkedPort then returns port 0, which is why its
    // callers also test the port number, and P2pDown leaves a port with another number alone until
    // the link is set.
    p->DevicePortNumber = 0;
    p->GoPortNumber = 0;
    p->Vht80 = 0;
    P2pSetDiscoveryMode(adapter, port, P2P_DISCOVERY_MODE_SCAN);
    MemoryZero(p->DeviceName, sizeof p->DeviceName);
    // The name is stored without a terminator; DeviceNameLength marks its end and the zeroing
    // above clears what an earlier, longer name left.
    MemoryCopy(p->DeviceName, P2P_DEFAULT_DEVICE_NAME, sizeof(P2P_DEFAULT_DEVICE_NAME) - 1);
    p->DeviceNameLength = sizeof(P2P_DEFAULT_DEVICE_NAME) - 1;
    p->OwnWlanIndex = MlmeSyncGetWlanIdxByRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    // With discovery disabled, P2pDeviceTick, P2pResumeAfterScan and P2pDefaultListenChannel
    // return early for this device port, and P2PIsScanAllowed no longer weighs the host-driven
    // state.
    p->DiscoveryState.Store(P2P_DISABLE);
    p->P2pState = 0;
    p->GroupPeerState = 31;
    port->Wdi.P2p.MsState = 0;
    // The flag word belongs to the adapter, not to this port: setting the defaults of one port
    // clears it for the others as well.
    if (adapter != NULL && adapter->P2p != NULL) adapter->P2p->Flags = 0;
    p->RequestedPasswordId = 0xFFFF;
    p->Manageability = 0xFF;
    p->ScanDwell = 25;
    // The operation mode the host asked for (the sub-mode follows only
    // after these defaults, at a port's first change to the device mode).
    if (port->Wdi.OperationMode == KQ_OPMODE_P2P_DEVICE) {
        // These tables are shared by the adapter's ports. Clearing them for a client or group
        // owner port would wipe the records that the device port has gathered.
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
    // Four bits reach at most 15, so the configuration alone cannot select the autonomous group
    // owner intent of 16; that value has to be set on the port later, as ResetGroup can do.
    p->GoIntent = (UCHAR)ControlIntent(control);
    p->MsTicks = 300;
    MemoryZero(&p->Noa, sizeof p->Noa);
    p->GoHtFlag = 1;
    p->SplitScanBudget = 150;
    p->ScanType = 3;
    p->SavedScanType = 3;
    P2pResetWpsState(adapter, port);
    // ResumeAfterSwitch and ResumeAfterTimer resume listening for a value of 1, so after these
    // defaults the host has to ask for listening again.
    p->HostListen = 0;
    p->DeviceFilterPresent = 0;
    p->DeviceFilterCount = 0;
    DBG_INFO(DBG_COMP_P2P, "port %u: Wi-Fi Direct defaults, listen %u, operating %u, intent %u",
             (unsigned)port->PortNumber, (unsigned)p->ListenChannel, (unsigned)p->OperatingChannel,
             (unsigned)p->GoIntent);
}

// Runs from the tick command inside the machine gate. DiscoveryTicks restarts when a discovery
// phase is reset, while DiscoveryCycles runs on across phases and steers the channel choice in
// P2pScanChannelUpdate. The counters advance before the timeout action, which therefore sees the
// current tick.
void P2pDeviceTick(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL || PortTypeWhole(port) != PORT_TYPE_P2P_DEVICE || port->P2p.DiscoveryState.Load() < 1) return;
    P2P_PORT_STATE* p = &port->P2p;
    p->DiscoveryTicks++;
    p->DiscoveryCycles++;
    p->MsTicks++;
    p->PeerChangeTicks++;
    P2pPeerTabAge(adapter);
    // A missing NDIS layer counts as version 0, so the host-driven timeouts are skipped instead of
    // reading through a NULL pointer.
    ULONG version = adapter != NULL && adapter->Ndis6Layer != NULL ? adapter->Ndis6Layer->NdisVersion : 0;
    if (version >= NDIS_VERSION_6_30) P2pMsTimeoutAction(adapter, port);
}

void P2pRestartGroupFormationTimer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG milliseconds) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_P2P, "port %u: group-formation timer re-armed for %u ms (no callback)",
                port != NULL ? (unsigned)port->PortNumber : 0u, (unsigned)milliseconds);
}

// ---- discovery, scan permission and the scan channel list ------------------------------------

namespace {

constexpr UCHAR kSocialChannels[3] = {1, 6, 11};

BOOLEAN AllZero(const UCHAR* p, ULONG n) {
    for (ULONG i = 0; i < n; i++) {
        if (p[i] != 0) return FALSE;
    }
    return TRUE;
}

BOOLEAN IsSocial(UCHAR channel) { return channel == 1 || channel == 6 || channel == 11 ? TRUE : FALSE; }

// Follows DevicePortNumber to its port. NULL comes back for a number out of range or an empty
// slot, and the port found may no longer be in use, so callers check both.
PPORT_BLOCK LinkedPort(PADAPTER_BLOCK adapter, const PORT_BLOCK* port) {
    UCHAR n = port->P2p.DevicePortNumber;
    return n < KQ_MAX_PORTS ? adapter->Ports[n] : NULL;
}

// The list := the adapter's channels, at most `limit` of them and never
// more than the list holds.
void WholeChannelList(PADAPTER_BLOCK adapter, P2P_PORT_STATE* p, ULONG limit) {
    // Channels are taken in the order of the regulatory list until the limit: with a limit of 11
    // and 13 channels in the list, the last two are left out. An empty list gives a count of 0.
    CHANNEL_LIST list;
    DomainCopyChannelList(adapter, &list);
    ULONG n = 0;
    for (ULONG i = 0; i < list.Count && n < limit && n < P2P_SCAN_CHANNELS_MAX; i++) {
        p->ScanChannels[n++] = list.Entries[i].Channel;
    }
    p->ScanChannelCount = (UCHAR)n;
}

// Copies the port's list into the scan request that the whole adapter shares, replacing the list
// there. An empty list sets ChannelType to 0, and the count is clamped so that the loop stays
// inside ScanChannels.
void HandOver(PADAPTER_BLOCK adapter, P2P_PORT_STATE* p) {
    FW_SCAN_REQUEST* b = &adapter->Sync.ScanReq;
    ULONG n = p->ScanChannelCount <= P2P_SCAN_CHANNELS_MAX ? p->ScanChannelCount : P2P_SCAN_CHANNELS_MAX;
    for (ULONG i = 0; i < n; i++) {
        b->Channels[i].Channel = p->ScanChannels[i];
        // Channel numbers below 15 go to band 1 and the others to band 2, so 11 gives band 1 and
        // 36 gives band 2.
        b->Channels[i].Band = p->ScanChannels[i] < 15 ? 1 : 2;
    }
    b->TotalCount = (UCHAR)n;
    b->StartIndex = 0;   // a new list is split from its start
    b->ChannelType = n != 0 ? 4 : 0;
    p->ScanListReady = 1;
}

}  // namespace

// A phase length of 0 is raised to 2. DiscoveryCycles is left alone here; a caller that wants the
// early-cycle channel choice again must clear it first, as ResetGroup does while the station is
// not connected.
void P2pResetDiscoveryState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG scanType, ULONG phaseLength) {
    if (port == NULL) return;
    P2P_PORT_STATE* p = &port->P2p;
    p->PhaseLength = phaseLength != 0 ? phaseLength : 2;
    p->ScanType = scanType;
    p->ScanPassCount = 0;
    // Must follow the three assignments above: the update reads ScanType and raises ScanPassCount.
    // With scan type 3 the count is 1 afterwards, with type 0 it stays 0.
    P2pScanChannelUpdate(adapter, port);
    p->DiscoveryTicks = 0;
    p->DiscoveryState.Store(P2P_IDLE);
    p->DiscoveryRestarted = 1;
}

// Works on the adapter's device port whichever port is passed in. A finished scan puts discovery
// back to idle and moves a group formation that waited for the scan to its next state.
void P2pResumeAfterScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    if (adapter == NULL || adapter->P2p == NULL) return;
    PPORT_BLOCK d = adapter->P2p->DevicePort;
    if (d == NULL || !PortInUseWhole(d) || d->P2p.DiscoveryState.Load() == P2P_DISABLE) return;
    P2P_PORT_STATE* p = &d->P2p;
    // Tested before the store below overwrites the state. A search or listen phase that the scan
    // interrupted keeps its tick count; a port that was idle or listen-only starts counting from
    // zero.
    if (p->DiscoveryState.Load() == P2P_ENABLE_LISTEN_ONLY || p->DiscoveryState.Load() == P2P_IDLE) p->DiscoveryTicks = 0;
    p->DiscoveryState.Store(P2P_IDLE);
    // Other group states pass through unchanged. The second branch also restarts the ticks, so the
    // state after the operating-channel scan is timed from here.
    if (p->P2pState == P2P_DO_GO_NEG_DONE_CLIENT || p->P2pState == P2P_DO_GO_SCAN_BEGIN) {
        p->P2pState = P2P_DO_GO_SCAN_DONE;
    } else if (p->P2pState == P2P_DO_GO_SCAN_OP_BEGIN) {
        p->P2pState = P2P_DO_GO_SCAN_OP_DONE;
        p->DiscoveryTicks = 0;
    }
}

void P2pRestartSearch(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return;
    P2P_PORT_STATE* p = &port->P2p;
    if (p->ScanChannelCount != 0) {
        // The clamp keeps the index inside ScanChannels. A list of 1, 6, 11 leaves CurrentChannel
        // at 11; with an empty list the channel stays as it was.
        UCHAR last = p->ScanChannelCount <= P2P_SCAN_CHANNELS_MAX ? p->ScanChannelCount : P2P_SCAN_CHANNELS_MAX;
        p->CurrentChannel = p->ScanChannels[last - 1];
    }
    p->ScanDwell = 40;
    P2pSetDiscoveryMode(adapter, port, P2P_DISCOVERY_MODE_SCAN);
}

// Active multi-channel operation refuses a scan before anything else is looked at. Without a
// running device port nothing on the Wi-Fi Direct side can object, so the scan is allowed.
BOOLEAN P2PIsScanAllowed(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    if (adapter == NULL) return TRUE;
    if (MultiChannelGetActiveByte(adapter) != 0) return FALSE;
    PPORT_BLOCK d = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    if (d == NULL || !PortInUseWhole(d) || d->P2p.DiscoveryState.Load() == P2P_DISABLE) return TRUE;
    PPORT_BLOCK busy = MlmeSyncGetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
    // The group owner port is looked at when no device port is found; if both exist, the device
    // port's host-driven state decides.
    if (busy == NULL) busy = MlmeSyncGetPortByType(adapter, PORT_TYPE_P2P_GO);
    if (busy != NULL && busy->Wdi.P2p.MsState > P2pMs_STATE_IDLE) return FALSE;
    return TRUE;
}

// The low four bits of ScanType choose how the list is built: one known channel or the whole list,
// the social channels, or, for type 0, a choice by cycle count. Unless handOver was cleared or the
// early return is taken, the result goes into the adapter's scan request.
void P2pScanChannelUpdate(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    P2P_PORT_STATE* p = &port->P2p;
    FW_SCAN_REQUEST* b = &adapter->Sync.ScanReq;
    const BOOLEAN fwBuilds = adapter->Registry.FwBuildScnChList != 0 ? TRUE : FALSE;
    BOOLEAN handOver = TRUE;
    switch (p->ScanType & 0x0Fu) {
    case 1: {
        UCHAR found = 0;
        // The one-channel shortcut needs filter bit 0 set, bit 3 clear, exactly one device in the
        // filter and a scan request that holds no list yet.
        if ((p->DiscoveryFilter & 0x01u) != 0 && (p->DiscoveryFilter & 0x08u) == 0 && p->DeviceFilterCount == 1 &&
            b->TotalCount == 0) {
            // Layout of a filter record as read here: address in bytes 0 to 5, kind in byte 6,
            // SSID length in bytes 8 and 9 with the low byte first, SSID from byte 12. Length
            // bytes 07 00 mean 7 characters.
            const UCHAR* target = p->DeviceFilter[0];
            UCHAR kind = target[6];
            if (kind == 1 || kind == 2) {
                UCHAR hits[P2P_DISCO_SEARCH_HITS];
                // Prefilled so that a search without a hit leaves a value that the range check
                // below rejects. The first hit is the one used.
                MemoryFill(hits, sizeof hits, (UCHAR)P2P_TABLE_NONE);
                (void)P2pDiscoTabSearch(adapter, NULL, target, hits);
                UCHAR i = hits[0];
                if (i < P2P_DISCO_TABLE_SIZE) {
                    const P2P_DISCO_ENTRY* e = &adapter->P2p->Tables.Disco[i];
                    ULONG ssidLength = (ULONG)target[8] | ((ULONG)target[9] << 8);
                    BOOLEAN ok = e->FoundWithoutP2p == 0 ? TRUE : FALSE;
                    if (ok && kind == 2) {
                        // The length is checked against P2P_SSID_MAX and the record's own length
                        // before the bytes are compared, so a bad length in the filter cannot make
                        // the compare read past the SSID.
                        ok = ssidLength <= P2P_SSID_MAX && ssidLength == e->SsidLength &&
                                     MemoryEqual(target + 12, e->Ssid, ssidLength)
                                 ? TRUE
                                 : FALSE;
                    }
                    // A record with device channel 0 gives no channel to aim at, so the choice
                    // falls back as if the device had not been found.
                    if (ok && e->DeviceChannel != 0) {
                        b->Channels[0].Channel = e->DeviceChannel;
                        b->Channels[0].Band = e->DeviceChannel < 15 ? 1 : 2;
                        b->TotalCount = 1;
                        found = e->DeviceChannel;
                    }
                }
            }
        }
        if (found != 0) {
            // Repeating the channel keeps the whole pass on the one where the wanted device was
            // found. HandOver writes the request again from this list, so the count of 1 set above
            // does not last.
            for (ULONG i = 0; i < 32; i++) p->ScanChannels[i] = found;
            p->ScanChannelCount = 32;
        } else if (!fwBuilds) {
            WholeChannelList(adapter, p, P2P_SCAN_CHANNELS_MAX);
        } else {
            // Firmware builds the list in this configuration, so the scan request must keep what
            // it holds.
            handOver = FALSE;
        }
        break;
    }
    case 2:
    case 4: P2pSetSocialChannels(adapter, port); break;
    case 3:
        if (fwBuilds) {
            handOver = FALSE;
        } else {
            WholeChannelList(adapter, p, P2P_SCAN_CHANNELS_MAX);
        }
        break;
    default: {
        // For the first 40 cycles the list stays short if the station is connected and a Wi-Fi
        // Direct port is linked, so that scanning takes little time from the station's link.
        // Without that pair the list in place is kept and handed over again.
        if (p->DiscoveryCycles <= 40) {
            PPORT_BLOCK linked = LinkedPort(adapter, port);
            if (linked != NULL && PortInUseWhole(linked) && linked->PortNumber != 0 && StationConnected(adapter)) {
                for (ULONG i = 0; i < 3; i++) p->ScanChannels[i] = kSocialChannels[i];
                p->ScanChannelCount = 3;
                // The port's own channel is added when it is not a social one: on channel 36 the
                // list is 1, 6, 11, 36 with count 4, on channel 6 the count stays 3.
                if (!IsSocial(port->Channel)) p->ScanChannels[p->ScanChannelCount++] = port->Channel;
                p->ScanDwell = 25;
                // Leaves before the pass count, the dwell choice and the hand-over below, so the
                // adapter's scan request is not changed on this path.
                return;
            }
        } else if (p->ScanChannelCount == 3 || p->ScanChannelCount == 4) {
            // The traffic counters the choice also weighs are not kept by
            // this driver: they count as quiet.
            WholeChannelList(adapter, p, p->P2pState >= P2P_I_AM_GO_OP ? 11u : P2P_SCAN_CHANNELS_MAX);
        } else if (p->ScanChannelCount >= 5 && p->P2pState != P2P_I_AM_CLIENT_OP) {
            // After 40 cycles a list of five or more channels gives way to the social one, while a
            // list of three or four grows to the whole list above. An operating client keeps the
            // list it has.
            P2pSetSocialChannels(adapter, port);
        }
        break;
    }
    }
    if ((p->ScanType & 0x0Fu) != 0) {
        p->ScanPassCount++;
        p->ScanDwell = 20;
    } else {
        // Longer lists dwell longer per channel: 3 channels give 20, 4 to 11 give 25 and 12 or
        // more give 40.
        p->ScanDwell = p->ScanChannelCount < 4 ? 20 : p->ScanChannelCount <= 11 ? 25 : 40;
    }
    if (handOver) HandOver(adapter, p);
}

void P2pDefaultListenChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    PPORT_BLOCK d = adapter->P2p->DevicePort;
    if (d == NULL || !PortInUseWhole(d) || d->P2p.DiscoveryState.Load() == P2P_DISABLE) return;
    PPORT_BLOCK linked = LinkedPort(adapter, port);
    if (linked == NULL) return;
    PPORT_BLOCK station = adapter->Ports[0];
    // In this adapter mode a station port with either of the two low flag bits set blocks the
    // change, so the linked port stays on its present channel.
    if (adapter->AdapterMode == 3 && PortInUseWhole(linked) && linked->PortNumber != 0 && station != NULL &&
        (PortFlagsWhole(station) & 0x3u) != 0) {
        return;
    }
    ULONG s = linked->P2p.P2pState;
    // A port that forms or runs a group as owner must keep its channel, because its clients expect
    // the group there. An autonomous owner is exempt in whatever state it is.
    BOOLEAN forming = s == P2P_ANY_IN_FORMATION_AS_GO || s == P2P_WPS_REGISTRA || s == P2P_GO_ASSOC_AUTH ||
                      s >= P2P_I_AM_GO_OP;
    if (forming || linked->P2p.GoIntent == P2P_AUTONOMOUS_GO_INTENT) return;
    // Both channel fields and the bandwidth change together, so that no central channel of an
    // earlier, wider group stays beside the new listen channel.
    linked->Channel = linked->P2p.ListenChannel;
    linked->CentralChannel = linked->P2p.ListenChannel;
    linked->P2p.Bandwidth = 0;
}

// ---- WPS settings ----------------------------------------------------------------------------

void P2pSetWps(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    P2P_PORT_STATE* p = &port->P2p;
    P2P_WPS_STATE* w = &p->Wps;
    // The role follows the formation state: 1 on the client's side, 2 on the owner's. In other
    // states the role set earlier stays, so the caller has to set P2pState before this call.
    if (p->P2pState == P2P_ANY_IN_FORMATION_AS_CLIENT || p->P2pState == P2P_DO_WPS_ENROLLEE) w->Role = 1;
    if (p->P2pState == P2P_ANY_IN_FORMATION_AS_GO || p->P2pState == P2P_WPS_REGISTRA) w->Role = 2;
    ULONG method = w->RequestWord & 0xF0000000u;
    w->Step = 1;
    // The peer is taken from the port's current BSSID, which must therefore be set before WPS
    // starts.
    MemoryCopy(w->PeerAddress, port->CurrentBssid, 6);
    p->CurrentChannel = p->OperatingChannel;
    w->Channel = p->OperatingChannel;
    w->Running = 1;
    // Stays FALSE for a method that matches no branch; WPS is then left at Running 1 and step 1
    // instead of 2 and 4. P2pDown stops it in both cases because it tests Running for nonzero.
    BOOLEAN started = FALSE;
    if (method == P2P_WPS_METHOD_PIN || method == P2P_WPS_METHOD_DISPLAY || method == P2P_WPS_METHOD_KEYPAD) {
        // PinKind is the PIN's length in bytes, 4 bytes for kind 2 and 8 for kind 4 being the
        // sizes copied. A PIN made up of zero bytes counts as not entered and is not copied.
        if (w->PinKind == 2 && !AllZero(w->Pin, 4)) {
            MemoryCopy(w->PinCopy, w->Pin, 4);
            w->PinLengthCode = 2;
        } else if (w->PinKind == 4 && !AllZero(w->Pin, 8)) {
            MemoryCopy(w->PinCopy, w->Pin, 8);
            w->PinLengthCode = 4;
        }
        started = TRUE;
    } else if (method == P2P_WPS_METHOD_PBC) {
        // The push-button method's device password is eight zero digits.
        static const UCHAR kPbcPin[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
        // These are the characters '0' (0x30), not zero bytes, so AllZero does not take this
        // password for a missing PIN.
        MemoryCopy(w->PinCopy, kPbcPin, 8);
        w->PinLengthCode = 4;
        w->PinKind = 4;
        MemoryCopy(w->Pin, w->PinCopy, 8);
        started = TRUE;
    }
    if (started) {
        // The WPS walk timer (120 s) is not created in this driver.
        w->Running = 2;
        w->Step = 4;
    }
    port->P2p.AuthMode = 7;
    port->P2p.Cipher = 4;
    DBG_INFO(DBG_COMP_P2P, "port %u: WPS role %u, method 0x%08x, step %u", (unsigned)port->PortNumber,
             (unsigned)w->Role, (unsigned)method, (unsigned)w->Step);
}

// ---- tear-down -------------------------------------------------------------------------------

void P2pDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    P2P_PORT_STATE* p = &port->P2p;
    // The tear-down belongs to the port that names itself as its device port. ResetGroup therefore
    // follows DevicePortNumber first and passes the linked port.
    if (p->DevicePortNumber != port->PortNumber || !PortInUseWhole(port)) {
        DBG_VERBOSE(DBG_COMP_P2P, "port %u is not its own Wi-Fi Direct device: no tear-down", (unsigned)port->PortNumber);
        return;
    }
    // Peers are disconnected while their MAC entries still exist; MacTableReset further down
    // removes the entries.
    P2pDisconnectAllPeers(adapter, port, 0);
    P2pPeerTargetReset(port);
    p->GroupPeerState = 31;
    p->RequestedPasswordId = 0xFFFF;
    // The WPS and group-formation timers are not created in this driver.
    p->Wps.Role = 0;
    if (p->Wps.Running != 0) WscStop(adapter, port);
    P2pPersistentTabClear(adapter);
    // The station port forgets a group a negotiation formed.
    if (adapter->P2p->GroupFormed == 1) {
        static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (adapter->Ports[0] != NULL) PortSetBssid(adapter->Ports[0], kBroadcast);
        // Cleared so that a second tear-down does not wipe a BSSID the station port has gained
        // since.
        adapter->P2p->GroupFormed = 0;
    }
    // Removes bits 0, 2 and 6 and keeps the rest of the capability: 0x4F becomes 0x0A.
    p->GroupCapability = (UCHAR)(p->GroupCapability & ~0x45u);
    if (PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO) p->GoRunning = 1;
    // Has to run before P2pState returns to idle at the end, as the state is what tells that this
    // port owned a group.
    if (p->P2pState >= P2P_I_AM_GO_OP || p->P2pState == P2P_GO_ASSOC_AUTH) {
        p->WasGroupOwner = 1;
        adapter->P2p->WasGroupOwner = 1;
    }
    P2pResetWpsState(adapter, port);
    P2pSetConfigMethods(adapter, port);
    // No link exists in these states, so the disassociation, the MAC table reset and the absence
    // clean-up below are skipped.
    if (p->P2pState == P2P_CONNECT_IDLE || p->P2pState == 14) {
        // An autonomous owner keeps its SSID: ResetGroup may have stored the host's choice before
        // this tear-down and starts the group with it afterwards. For others the name shrinks to
        // the prefix; GroupSsidLength, not the buffer's content, marks its end.
        if (p->GoIntent != P2P_AUTONOMOUS_GO_INTENT) {
            MemoryCopy(p->GroupSsid, P2P_GROUP_SSID_PREFIX, P2P_GROUP_SSID_PREFIX_LENGTH);
            p->GroupSsidLength = (UCHAR)P2P_GROUP_SSID_PREFIX_LENGTH;
        }
        P2pResetGoState(adapter, port);
        return;
    }
    if (p->P2pState == P2P_I_AM_CLIENT_OP) {
        // The client's link ends: the host is told, the link goes down.
        UCHAR bssid[6];
        // A local copy is taken so that the address given to the host stays the same even if the
        // port's field changes during the indication.
        for (ULONG i = 0; i < 6; i++) bssid[i] = ReadUCharAcquire((const volatile UCHAR*)&port->CurrentBssid[i]);
        PlatformIndicateDisassociation(adapter, port, bssid, 7, 109);
        MlmeCntLinkDown(port, 0);
    }
    MacTableReset(adapter, port->PortNumber);
    P2pResetGoState(adapter, port);
    P2pCancelSwNoA(adapter, NULL);
    P2pClearOppPsState(adapter, port);
    if (p->GoIntent != P2P_AUTONOMOUS_GO_INTENT) {
        MemoryCopy(p->GroupSsid, P2P_GROUP_SSID_PREFIX, P2P_GROUP_SSID_PREFIX_LENGTH);
        p->GroupSsidLength = (UCHAR)P2P_GROUP_SSID_PREFIX_LENGTH;
    }
    // Set before the call below, which refuses a port whose state still says group owner; in the
    // other order a former owner would stay on its group's channel.
    p->P2pState = P2P_CONNECT_IDLE;
    P2pDefaultListenChannel(adapter, port);
}

// The close calls it after it set the halting flag.  The P2P command thread
// and the MLME thread may be in the middle of a command or an action on these
// ports: the tear-down waits for them inside the machine gate, and the
// halting flag keeps the commands still queued from running after it.
// Where the machines never started it runs alone.
void P2pShutdownAllPorts(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return;
    BOOLEAN gated = MlmeActionBegin(adapter);
    // The type filter passes over the station port; its link is not part of the Wi-Fi Direct
    // tear-down.
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL || !PortInUseWhole(p)) continue;
        ULONG type = PortTypeWhole(p);
        if (type == PORT_TYPE_P2P_DEVICE || type == PORT_TYPE_P2P_GO || type == PORT_TYPE_P2P_CLIENT) P2pMsDown(adapter, p);
    }
    MlmeActionEnd(adapter, gated);
    // Comes after the ports are down, so a frame put on the held list during their tear-down is
    // dropped too. The list has its own lock and does not need the gate.
    P2pNoaDropHeldFrames(adapter);
}

// ---- trace routines -------------------------------------------------------------------------

void P2PPrintState(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->P2p == NULL) return;
    PPORT_BLOCK sta = adapter->Ports[0];
    if (sta != NULL) {
        DBG_INFO(DBG_COMP_P2P, "P2P station port: %s, P2P state %s, discovery state %s",
                 (PortFlagsWhole(sta) & PORT_FLAG_STA_CONNECTED) != 0 ? "connected" : "not connected",
                 P2pGetStateName(sta->P2p.P2pState), P2pGetStateName(sta->P2p.DiscoveryState.Load()));
    }
    const P2P_TABLES* t = &adapter->P2p->Tables;
    DBG_INFO(DBG_COMP_P2P, "P2P group: flags 0x%08x, %u peers, %u discovered", (unsigned)adapter->P2p->Flags,
             (unsigned)t->PeerCount, (unsigned)t->DiscoCount);
    // The peers past discovery: those the group formation works with.
    for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
        if (t->Peer[i].State > P2PSTATE_DISCOVERY_UNKNOWN) P2PPrintPeerEntry(adapter, i);
    }
    // Starts at 1 because port 0 was printed at the top as the station port.
    for (ULONG i = 1; i < KQ_MAX_PORTS; i++) {
        if (adapter->Ports[i] != NULL && PortInUseWhole(adapter->Ports[i])) P2PPrintPortStates(adapter, adapter->Ports[i]);
    }
}

void P2PPrintPortStates(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    PPORT_BLOCK device = adapter->P2p->DevicePort;
    // Prints nothing unless the device port has discovery enabled, whatever state the given port
    // is in.
    if (device == NULL || device->P2p.DiscoveryState.Load() == 0) return;
    const P2P_GROUP_RECORD* g = &port->P2pForm.Group;
    // The SSID has no terminator, so the precision bounds the print, and a stored length larger
    // than the array is cut to the array's size.
    DBG_INFO(DBG_COMP_P2P, "P2P port %u: P2P state %s, discovery state %s, group role %u \"%.*s\"",
             (unsigned)port->PortNumber, P2pGetStateName(port->P2p.P2pState), P2pGetStateName(port->P2p.DiscoveryState.Load()),
             (unsigned)g->Role, (int)(g->SsidLength <= sizeof(g->Ssid) ? g->SsidLength : sizeof(g->Ssid)),
             (const char*)g->Ssid);
}

void P2PPrintDiscoEntry(PADAPTER_BLOCK adapter, UCHAR index) {
    if (adapter == NULL || adapter->P2p == NULL || index >= P2P_DISCO_TABLE_SIZE) return;
    const P2P_DISCO_ENTRY* e = &adapter->P2p->Tables.Disco[index];
    // Status 0 marks a free slot, so a caller can run through the whole table without checking
    // entries itself.
    if (e->Status == 0) return;
    const UCHAR* d = e->DeviceAddress;
    DBG_INFO(DBG_COMP_P2P,
             "disco %u: device %02x:%02x:%02x:%02x:%02x:%02x \"%.*s\", channel %u (heard on %u), capability "
             "0x%02x/0x%02x, lifetime %u%s",
             (unsigned)index, d[0], d[1], d[2], d[3], d[4], d[5],
             (int)(e->SsidLength <= sizeof(e->Ssid) ? e->SsidLength : sizeof(e->Ssid)), (const char*)e->Ssid,
             (unsigned)e->DeviceChannel, (unsigned)e->ReceiveChannel, (unsigned)e->DeviceCapability,
             (unsigned)e->GroupCapability, (unsigned)e->Lifetime, e->Reported != 0 ? ", reported" : "");
}

// Unlike the discovery print, this one does not skip unused entries; P2PPrintState picks the peers
// by state before calling it.
void P2PPrintPeerEntry(PADAPTER_BLOCK adapter, UCHAR index) {
    if (adapter == NULL || adapter->P2p == NULL || index >= P2P_PEER_TABLE_SIZE) return;
    const P2P_PEER_ENTRY* e = &adapter->P2p->Tables.Peer[index];
    const UCHAR* d = e->DeviceAddress;
    const UCHAR* i = e->InterfaceAddress;
    DBG_INFO(DBG_COMP_P2P,
             "peer %u: %s, role %u, device %02x:%02x:%02x:%02x:%02x:%02x, interface %02x:%02x:%02x:%02x:%02x:%02x, "
             "intent %u, channel %u, %s",
             (unsigned)index, P2pGetPeerStateName(e->State), (unsigned)e->Role, d[0], d[1], d[2], d[3], d[4], d[5],
             i[0], i[1], i[2], i[3], i[4], i[5], (unsigned)e->PeerIntent, (unsigned)e->Channel,
             P2pGetConfigMethodName(e->ConfigMethods));
}
