// The host-driven Wi-Fi Direct of the device port (see P2pMs.h).
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pClient.h"

#include "Common/FwCmdBuilder.h"
#include "Common/Xmit.h"
#include "Common/ap/ApMlme.h"
#include "Common/ap/MacTable.h"
#include "Common/p2p/MultiChannel.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pNoa.h"
#include "Common/p2p/P2pPublicActionSm.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiGenerator.h"
#include "os/wdi_p2p_discover.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeSyncP2p.h"
#include "Common/p2p/P2pPublicActionSm.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

namespace {

// P2pMsTimeoutAction adds this to the spent time per call, so the discovery budget keeps true time
// only if that function runs every 100 ms: a budget of 1000 ms is spent on the tenth call.
constexpr ULONG kTickMs = 100;
// The test against this limit is strict: enable and tear-down store exactly 300, which does not
// count as timed out yet, while 301 does.
constexpr ULONG kHostDrivenTimeoutTicks = 300;
// The listen a device re-enters after an invitation exchange holds its
// channel this long each time, as the host's listen state asks it.
constexpr ULONG kRestoreListenMs = 4000;
// A discovery pass starts only with this much of the budget left (one
// visit of the social channels takes about this long).
constexpr LONG64 kDiscoveryPassMinMs = 300;
// WPA2-PSK with CCMP, the security of a group.
constexpr ULONG kGroupAuthMode = AP_AUTH_RSNA_PSK;
constexpr ULONG kGroupCipher = AP_CIPHER_CCMP;
// Primary device type of a fresh device: category 1 (computer), the WFA
// OUI, sub-category 1 (PC).
constexpr UCHAR kDefaultPrimaryType[P2P_DEVICE_TYPE_SIZE] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
// Spelled out as characters without a terminator, so that sizeof is the prefix length itself and
// can serve as the compare length.
constexpr UCHAR kDirect[P2P_GROUP_SSID_PREFIX_LENGTH] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

// With n at 0 the loop does not run and the answer is TRUE.
BOOLEAN AllZero(const UCHAR* p, ULONG n) {
    for (ULONG i = 0; i < n; i++) {
        if (p[i] != 0) return FALSE;
    }
    return TRUE;
}

// The type alone is not enough: the port must also be the one registered in
// adapter->P2p->DevicePort. P2pMsEnable registers it there before it calls
// P2PMSSyncListenChannelToPortChannel, which does nothing for a port that fails this test.
BOOLEAN IsDevicePort(const ADAPTER_BLOCK* adapter, const PORT_BLOCK* port) {
    return adapter != NULL && adapter->P2p != NULL && port != NULL && adapter->P2p->DevicePort == port &&
                   PortTypeWhole(port) == PORT_TYPE_P2P_DEVICE
               ? TRUE
               : FALSE;
}

// An empty first slot counts as not connected. P2PMSSyncListenChannelToPortChannel relies on this
// when it reads the station's channel after a TRUE without testing the pointer itself.
BOOLEAN StationConnected(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK station = adapter->Ports[0];
    return station != NULL && (PortFlagsWhole(station) & PORT_FLAG_STA_CONNECTED) != 0 ? TRUE : FALSE;
}

// An SSID the host is told about: none, or a group's "DIRECT-..." one.
BOOLEAN ReportableSsid(const P2P_DISCO_ENTRY* e) {
    if (e->SsidLength == 0) return TRUE;
    // The length is tested before the bytes, so a shorter SSID cannot match on what else lies in
    // the buffer. "DIRECT-" alone, 7 characters, passes; "DIRECT", 6 characters, does not.
    return e->SsidLength >= P2P_GROUP_SSID_PREFIX_LENGTH && MemoryEqual(e->Ssid, kDirect, sizeof kDirect) ? TRUE
                                                                                                          : FALSE;
}

// An entry counts as reportable once elements of a probe response or a beacon are stored for it.
// Without either, both reporting loops pass it over.
BOOLEAN HasBody(const P2P_DISCO_ENTRY* e) {
    return e->ElementLength[P2P_DISCO_PROBE_RSP] != 0 || e->ElementLength[P2P_DISCO_BEACON] != 0 ? TRUE : FALSE;
}

// The wanted type 00 01 followed by six zero bytes matches 00 01 00 50 F2 04 00 01 on its first
// two bytes. The wanted type 00 01 00 50 F2 04 00 02 is compared in full and does not match it.
// The arguments are not interchangeable: the shortening to a category applies to `wanted`.
BOOLEAN TypeMatches(const UCHAR* wanted, const UCHAR* type) {
    // A wanted type with nothing behind its category names the whole category.
    if (AllZero(wanted + 2, P2P_DEVICE_TYPE_SIZE - 2)) return MemoryEqual(wanted, type, 2);
    return MemoryEqual(wanted, type, P2P_DEVICE_TYPE_SIZE);
}

// The device filter entry: device address (6), match bitmask (1, at 6),
// SSID length (32-bit at 8), SSID (32 at 12).
BOOLEAN DeviceFilterEntryMatches(const UCHAR* f, const P2P_DISCO_ENTRY* e) {
    // Bit 0 of the mask asks for the address test, bit 1 for the SSID test, and a low nibble of
    // 0x0F turns on both. The upper four bits are ignored.
    UCHAR mask = f[6];
    BOOLEAN both = (mask & 0x0F) == 0x0F ? TRUE : FALSE;
    BOOLEAN sameAddress = MemoryEqual(f, e->DeviceAddress, 6);
    // With bit 0 set an equal address settles the match, and the SSID fields are not looked at.
    // The SSID branch below also demands the equal address, so an SSID on its own does not match
    // an entry.
    if ((both || (mask & 0x01) != 0) && sameAddress) return TRUE;
    if (both || (mask & 0x02) != 0) {
        // Put together byte by byte, low byte first, so the entry needs no alignment: 07 00 00 00
        // gives 7.
        ULONG length = (ULONG)f[8] | ((ULONG)f[9] << 8) | ((ULONG)f[10] << 16) | ((ULONG)f[11] << 24);
        // The length is part of the filter entry, so it is bounded before it is used as a compare
        // length. An entry that is too long is refused as a whole rather than cut.
        if (length > P2P_SSID_MAX) {
            DBG_WARN(DBG_COMP_P2P, "device filter SSID length %u: no match", (unsigned)length);
            return FALSE;
        }
        const UCHAR* ssid = f + 12;
        // The bare prefix works as a wildcard: a filter SSID of just "DIRECT-" accepts the device
        // at that address whatever SSID its entry holds, even none.
        if (length == P2P_GROUP_SSID_PREFIX_LENGTH && MemoryEqual(ssid, kDirect, sizeof kDirect) && sameAddress) {
            return TRUE;
        }
        // The entry's length must not be zero, since two empty SSIDs would otherwise compare equal
        // over no bytes at all.
        if (e->SsidLength != 0 && sameAddress && length == e->SsidLength && MemoryEqual(ssid, e->Ssid, length)) {
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

// The two criteria are joined by AND: an entry whose address is in the device filter is still
// refused when its types match none of the requested ones. With both criteria off, any entry
// passes on a port in use. The type criterion applies only if types were requested and the entry
// has a primary type.
BOOLEAN P2pMsDeviceAddrAndTypeMatch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BOOLEAN useDeviceFilter,
                                    BOOLEAN useTypes, const P2P_DISCO_ENTRY* e) {
    KQ_UNUSED(adapter);
    if (port == NULL || e == NULL || !PortInUseWhole(port)) return FALSE;
    const P2P_PORT_STATE* p = &port->P2p;
    BOOLEAN hasPrimary = AllZero(e->PrimaryDeviceType, P2P_DEVICE_TYPE_SIZE) ? FALSE : TRUE;
    BOOLEAN deviceMatched = FALSE;
    if (useDeviceFilter) {
        // A device whose primary type is still all zero fails the device filter outright, even if
        // its address is listed. The type criterion below treats the same case the other way and
        // lets it through.
        if (!hasPrimary) return FALSE;
        ULONG n = p->DeviceFilterCount < P2P_DEVICE_FILTER_MAX ? p->DeviceFilterCount : P2P_DEVICE_FILTER_MAX;
        for (ULONG i = 0; i < n && !deviceMatched; i++) deviceMatched = DeviceFilterEntryMatches(p->DeviceFilter[i], e);
    }
    if (useTypes && p->RequestedTypeCount != 0 && hasPrimary) {
        // Both counts are capped before they bound a loop: the requested types at their maximum,
        // the peer's secondary types at four, which is 32 bytes of 8-byte entries.
        ULONG wanted = p->RequestedTypeCount < P2P_REQUESTED_TYPES_MAX ? p->RequestedTypeCount : P2P_REQUESTED_TYPES_MAX;
        ULONG secondary = e->SecondaryTypeCount < 4u ? e->SecondaryTypeCount : 4u;
        BOOLEAN typeMatched = FALSE;
        for (ULONG i = 0; i < wanted && !typeMatched; i++) {
            const UCHAR* w = p->RequestedTypes[i];
            // An all-zero slot must be passed over, because TypeMatches would take it for a
            // request for category 0. If all the requested slots are zero, nothing matches and the
            // entry is refused.
            if (AllZero(w, P2P_DEVICE_TYPE_SIZE)) continue;
            if (TypeMatches(w, e->PrimaryDeviceType)) typeMatched = TRUE;
            for (ULONG j = 0; j < secondary && !typeMatched; j++) {
                if (TypeMatches(w, e->SecondaryTypes + j * P2P_DEVICE_TYPE_SIZE)) typeMatched = TRUE;
            }
        }
        if (!typeMatched) return FALSE;
    }
    return useDeviceFilter ? deviceMatched : TRUE;
}

namespace {

// No filter means that everything passes. That case has to be caught here, because
// P2pMsDiscoEntryFilterMatch answers FALSE when DeviceFilterPresent is 0.
BOOLEAN PassesRequestFilter(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_DISCO_ENTRY* e) {
    if (port->P2p.DeviceFilterPresent == 0) return TRUE;
    return P2pMsDiscoEntryFilterMatch(adapter, port, e);
}

// The Reported mark holds back a second report from P2pMsIndicateWfdDeviceDiscoveryList. The final
// list of P2pMsIndicateDiscoverComplete does not look at it.
void Report(PADAPTER_BLOCK adapter, PPORT_BLOCK port, P2P_DISCO_ENTRY* e) {
    WdiGeneratorP2pBssEntry(adapter, port, e);
    e->Reported = 1;
    // The index comes from pointer subtraction, so `e` must point into the adapter's discovery
    // table; a copy of an entry would give a meaningless number.
    P2PPrintDiscoEntry(adapter, (UCHAR)(e - adapter->P2p->Tables.Disco));
}

}  // namespace

// ---- buffers ---------------------------------------------------------------------------------

void P2pMsAllocateBuffer(PADAPTER_BLOCK adapter, const UCHAR* source, ULONG length, PUCHAR* buffer) {
    // The result is told through *buffer alone: it is set to NULL before anything can fail, so
    // NULL afterwards means no copy was made. A buffer that *buffer pointed to before is not freed
    // here; the caller has to do that first.
    if (buffer == NULL) return;
    *buffer = NULL;
    if (adapter == NULL || source == NULL || length == 0) return;
    PUCHAR copy = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &copy, length, KQ_TAG_P2P_MS_BUFFER))) {
        DBG_WARN(DBG_COMP_P2P, "no %u-byte Wi-Fi Direct buffer", (unsigned)length);
        return;
    }
    MemoryCopy(copy, source, length);
    *buffer = copy;
}

// Pointer and length are cleared together, so a second call finds NULL and frees nothing. Without
// a length pointer the buffer is left as it is.
void P2pMsFreeBuffer(PUCHAR* buffer, PULONG length) {
    if (buffer == NULL || length == NULL) return;
    if (*buffer != NULL) FreeMemoryWithMetaData(*buffer, *length);
    *buffer = NULL;
    *length = 0;
}

// ---- enable and tear-down --------------------------------------------------------------------

void P2pMsEnable(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // Also the last step of a device port's tear-down, so it must work on a port that was in use
    // before as well as on a fresh one: it sets the fields back instead of relying on their being
    // zero.
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    P2P_PORT_STATE* p = &port->P2p;
    PP2P_CONTEXT c = adapter->P2p;
    MultiChannelClearPendingSwitch(adapter);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(c->EnableStamps); i++) c->EnableStamps[i] = (ULONG64)now.QuadPart;
    P2pPublicActionFrameReset(port);
    port->Wdi.P2p.ListenEnabled = 0;
    port->Channel = (UCHAR)adapter->Registry.WfdListenChannel;
    MemoryCopy(p->PrimaryDeviceType, kDefaultPrimaryType, sizeof kDefaultPrimaryType);
    // A configured version below 0x20 becomes 1, everything from 0x20 up becomes 2: 0x10 gives 1,
    // 0x20 gives 2.
    port->Wdi.P2p.WpsVersion = adapter->Registry.WscVersion2 < 0x20 ? 1 : 2;
    p->MsTicks = kHostDrivenTimeoutTicks;
    p->Bandwidth = 0;
    // The security a group formed from this device starts with: WPA2-PSK
    // with CCMP.  On the adapter's first port unless that port runs an
    // access point of its own, whose elements it would replace.
    PPORT_BLOCK first = adapter->Ports[0];
    if (first != NULL) {
        const ULONG sub = PortSubModeWhole(first);
        // ApStarted is tested next to the two sub-modes, so a first port with a started access
        // point is spared whatever its sub-mode says.
        if (sub == PORT_SUBTYPE_SOFT_AP || sub == PORT_SUBTYPE_P2P_GO || first->Xmit.ApStarted) {
            DBG_INFO(DBG_COMP_P2P, "port 0 runs an access point: its security is kept");
        } else {
            ApSetRsnIE(adapter, first, kGroupAuthMode, kGroupCipher);
        }
    }
    P2pDiscoTabClear(adapter);
    port->Wdi.P2p.MsState = P2pMs_STATE_IDLE;
    // The send machine and the host-driven frames start afresh.
    P2pPublicActionFrameReset(port);
    (void)InterlockedExchange(&port->P2pMs.PendingFrameMask, 0);
    port->P2pMs.AwaitingTxStatus = 0;
    port->P2pMs.ChannelArea[1] = 0;
    port->P2pMs.LastSequenceValid = 0;
    port->P2pMs.ListenLeft = 0;
    port->P2pMs.SendChannel = 0;
    port->P2pMs.GoConfigTimeout = 40;
    port->P2pMs.ClientConfigTimeout = 30;
    port->P2pMs.CurrentPeerDiscoIndex = 255;
    // A group that runs on another port keeps its flags (its client-leave
    // books read them).
    if (adapter->Go.GoPort == NULL || adapter->Go.GoPort == port) c->Flags = 0;
    P2pDiscoveryInitState(adapter, port);
    // This must come before the channel sync below, which returns at once for a port that is not
    // the registered device port.
    if (PortTypeWhole(port) == PORT_TYPE_P2P_DEVICE) c->DevicePort = port;
    P2PMSSyncListenChannelToPortChannel(adapter, port);
    DBG_INFO(DBG_COMP_P2P, "port %u: Wi-Fi Direct enabled, listen channel %u", (unsigned)port->PortNumber,
             (unsigned)p->ListenChannel);
}

void P2pMsDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // The port type decides the path. A client is handed over whole to P2pMsDownClient, a group
    // owner stops its group, and a device port ends its discovery, drops its buffers, timers,
    // tables and filters and is then enabled afresh.
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    // The port's Wi-Fi Direct state is the machines' and the P2P commands'.
    MlmeActionAssertHeld(adapter);
    ULONG type = PortTypeWhole(port);
    if (type != PORT_TYPE_P2P_DEVICE && type != PORT_TYPE_P2P_GO && type != PORT_TYPE_P2P_CLIENT) return;
    if (type == PORT_TYPE_P2P_CLIENT) {
        P2pMsDownClient(adapter, port);
        return;
    }
    if (type == PORT_TYPE_P2P_GO) {
        // The group is taken down only if it was started. The group flags after this block are
        // cleared either way, so a group owner that did not get as far as starting leaves none of
        // them behind.
        if (ReadUCharAcquire(&port->Mlme.GoStarted) != 0) {
            P2pCancelSwNoA(adapter, NULL);
            P2pClearOppPsState(adapter, port);
            MacTableReset(adapter, port->PortNumber);
            P2pMsStopGo(adapter, port);
            if (port->Wdi.P2p.MsState == P2pMs_STATE_PROVISIONING) port->Wdi.P2p.MsState = P2pMs_STATE_IDLE;
        }
        adapter->P2p->Flags &= ~(P2P_GROUP_FLAG_CLIENT | P2P_GROUP_FLAG_BIT3);
        DBG_INFO(DBG_COMP_P2P, "port %u: group owner torn down", (unsigned)port->PortNumber);
        return;
    }
    P2P_PORT_STATE* p = &port->P2p;
    // A discovery of this port ends with it.
    if (P2pMsIsDiscoveryRunning(adapter) && adapter->P2p->DiscoverPortNumber == port->PortNumber) {
        // This goes before the tables and filters are cleared below: ending the discovery reports
        // the entries found so far, chosen by the port's filter. After P2pDiscoTabClear there
        // would be nothing left to report.
        P2pMsStopDiscovery(adapter, port);
    }
    port->Wdi.P2p.MsState = 0;
    p->DiscoveryState.Store(P2P_IDLE);
    P2pMsFreeBuffer(&port->P2pSendBuffer, &port->P2pSendBufferLength);
    P2pMsFreeBuffer(&port->P2pMs.KeptFrame, &port->P2pMs.KeptLength);
    // No send of the host's exchange outlives the tear-down.
    PPLATFORM_TIMER timers[2] = {&port->Mlme.Timers.Timer[MLME_TIMER_P2P_PUBLIC_ACTION_SEND],
                                 &port->Mlme.Timers.Timer[MLME_TIMER_SWITCH_P2P_LISTEN]};
    for (PPLATFORM_TIMER t : timers) {
        // Timers that were not allocated are passed over, since a port can be torn down before its
        // timers were set up.
        if (t->Allocated) PlatformCancelTimer(t, NULL);
    }
    P2pPeerTabInit(adapter);
    P2pDiscoTabClear(adapter);
    // Zero here means that no filter is set, so PassesRequestFilter lets entries through until a
    // new request brings a filter.
    p->DeviceFilterPresent = 0;
    p->DeviceFilterCount = 0;
    MemoryZero(p->DeviceFilter, sizeof p->DeviceFilter);
    p->RequestedTypeCount = 0;
    MemoryZero(p->RequestedTypes, sizeof p->RequestedTypes);
    p->MsTicks = kHostDrivenTimeoutTicks;
    // The tear-down of a device port is a reset, not a disable: the port stays registered as the
    // device port and goes back to its listen channel defaults, ready for the next request.
    P2pMsEnable(adapter, port);
}

void P2pMsInfoResetRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    // Read once, before P2pMsDown, so that the last step below goes by the role the port had on
    // entry.
    ULONG type = PortTypeWhole(port);
    if (type != PORT_TYPE_P2P_DEVICE && type != PORT_TYPE_P2P_GO && type != PORT_TYPE_P2P_CLIENT) return;
    if (type == PORT_TYPE_P2P_GO) port->P2p.GoIntent = 5;
    P2pMsDown(adapter, port);
    // This has to follow the tear-down, because P2pMsDefaultListenChannel refuses to move a port
    // whose group is still started.
    if (type == PORT_TYPE_P2P_GO) P2pMsDefaultListenChannel(adapter, port);
}

// ---- listen channel --------------------------------------------------------------------------

void P2PMSSyncListenChannelToPortChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (!IsDevicePort(adapter, port)) {
        DBG_VERBOSE(DBG_COMP_P2P, "port %u: not the Wi-Fi Direct device, listen channel kept",
                    port != NULL ? (unsigned)port->PortNumber : 0u);
        return;
    }
    P2P_PORT_STATE* p = &port->P2p;
    PPORT_BLOCK station = adapter->Ports[0];
    if (StationConnected(adapter)) {
        // While the station is linked, its channel sets the operating channel for the port and for
        // a group. The listen channel keeps its value, and no port is retuned.
        p->OperatingChannel = station->Channel;
        port->Go.GroupOperatingChannel = station->Channel;
        return;
    }
    const UCHAR configured = (UCHAR)adapter->Registry.WfdListenChannel;
    // A configured value of 0 stands for no choice and gives channel 8.
    p->ListenChannel = configured != 0 ? configured : 8;
    const ULONG wfa = adapter->Registry.Working.Win8WfdWfaControl;
    // Bit 31 switches the test set-up on. The low four bits are then the listen channel and the
    // next eight the operating channel, the cast dropping everything above: 0x800000B6 gives
    // listen channel 6 and operating channel 11.
    if (wfa & 0x80000000u) {
        // A test set-up names both channels.
        p->ListenChannel = (UCHAR)(wfa & 0x0Fu);
        p->OperatingChannel = (UCHAR)(wfa >> 4);
        port->Go.GroupOperatingChannel = (UCHAR)(wfa >> 4);
        if (station != NULL) station->Channel = p->ListenChannel;
    } else {
        // The first port is moved along with the device port; this branch is reached only when its
        // station is not connected, so no link is pulled off its channel.
        if (station != NULL) {
            station->Channel = p->ListenChannel;
            station->CentralChannel = p->ListenChannel;
        }
        port->Channel = p->ListenChannel;
        port->CentralChannel = p->ListenChannel;
        p->Bandwidth = 0;
        // The copy goes from the group's channel to the port's here, so an operating channel set
        // for the group earlier survives the sync.
        p->OperatingChannel = port->Go.GroupOperatingChannel;
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: listen channel %u, operating channel %u", (unsigned)port->PortNumber,
             (unsigned)p->ListenChannel, (unsigned)p->OperatingChannel);
}

void P2pMsDefaultListenChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // Two ports are involved: the registered device port takes the new listen channel, while the
    // channel, operating channel and bandwidth go to the port that was passed, which can be a
    // former group owner.
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    PPORT_BLOCK device = adapter->P2p->DevicePort;
    if (device == NULL || !PortInUseWhole(device) || device->P2p.DiscoveryState.Load() == 0 || adapter->Ports[0] == NULL) {
        return;
    }
    // Not while a link or a group needs its own channel.
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK other = adapter->Ports[i];
        if (other == NULL || !PortInUseWhole(other)) continue;
        // The first port counts whatever its type, the others only as Wi-Fi Direct clients. A
        // group owner is covered by the test after the loop, and there only for the port that was
        // passed.
        if (i != 0 && PortTypeWhole(other) != PORT_TYPE_P2P_CLIENT) continue;
        if ((PortFlagsWhole(other) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_OTHER_CONNECTED)) != 0) return;
    }
    if (ReadUCharAcquire(&port->Mlme.GoStarted) != 0 || port->Xmit.ApStarted != 0) return;
    const UCHAR configured = (UCHAR)adapter->Registry.WfdListenChannel;
    const UCHAR listen = configured != 0 ? configured : 8;
    device->P2p.ListenChannel = listen;
    port->Channel = listen;
    port->CentralChannel = listen;
    port->P2p.OperatingChannel = listen;
    port->Go.GroupOperatingChannel = listen;
    port->P2p.Bandwidth = 0;
    DBG_INFO(DBG_COMP_P2P, "port %u: back on the listen channel %u", (unsigned)port->PortNumber, (unsigned)listen);
}

// ---- host-driven time-outs -------------------------------------------------------------------

void P2pMsTimeoutAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // The periodic work has three parts: expiry of the host-driven state, ageing of the discovery
    // table and the discovery budget. The table belongs to the adapter, so it ages by one on each
    // call whichever port is passed, while the budget advances only on calls for the port that
    // runs the discovery.
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    if (port->Wdi.P2p.MsState > P2pMs_STATE_IDLE && port->P2p.MsTicks > kHostDrivenTimeoutTicks) {
        DBG_INFO(DBG_COMP_P2P, "port %u: host-driven state %u timed out", (unsigned)port->PortNumber,
                 (unsigned)port->Wdi.P2p.MsState);
        port->Wdi.P2p.MsState = P2pMs_STATE_IDLE;
    }
    P2P_TABLES* t = &adapter->P2p->Tables;
    for (UCHAR i = 0; i < P2P_DISCO_TABLE_SIZE; i++) {
        P2P_DISCO_ENTRY* e = &t->Disco[i];
        if (e->Status == 0) continue;
        // The test keeps a lifetime that is already zero from being counted below it. An entry at
        // 1 drops to 0 here and is deleted in the same call.
        if (e->Lifetime > 0) e->Lifetime--;
        if (e->Lifetime == 0) (void)P2pDiscoTabDelete(adapter, i, NULL);
    }
    // The budget of a discover task.
    PP2P_CONTEXT c = adapter->P2p;
    if (P2pMsIsDiscoveryRunning(adapter) && c->DiscoverPortNumber == port->PortNumber) {
        c->DiscoverSpentMs += kTickMs;
        // The budget is checked after the tick is added, so it is rounded up to whole ticks: 250
        // ms ends on the third call, with 300 ms counted.
        if (c->DiscoverSpentMs >= c->DiscoverBudgetMs) {
            DBG_INFO(DBG_COMP_P2P, "port %u: discovery budget of %u ms spent", (unsigned)port->PortNumber,
                     (unsigned)c->DiscoverBudgetMs);
            // The pass under way stops with the task: no scan runs on
            // after the host was told the discovery is over.  The cancel
            // goes first: the completion clears the scanning flag, and a
            // cancel sent after it would find no scan to cancel.
            if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
                NTSTATUS abort = KqCmdSendAbortScan(adapter);
                if (!NT_SUCCESS(abort)) DBG_WARN(DBG_COMP_P2P, "discovery scan not aborted 0x%08x", (unsigned)abort);
            }
            P2pMsIndicateDiscoverComplete(adapter, port);
        }
    }
}

// ---- discovery -------------------------------------------------------------------------------

NDIS_STATUS P2pMsStartDiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG budgetMs) {
    // Opens the books of a discovery and nothing more: no scan is sent from here. The port, budget
    // and start time are all written before DiscoverRunning is raised, so whoever sees the running
    // byte set finds them filled in.
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return STATUS_INVALID_PARAMETER;
    if (!IsDevicePort(adapter, port)) {
        DBG_WARN(DBG_COMP_P2P, "discovery on port %u, which is not the Wi-Fi Direct device",
                 (unsigned)port->PortNumber);
        return STATUS_INVALID_DEVICE_STATE;
    }
    PP2P_CONTEXT c = adapter->P2p;
    c->DiscoverPortNumber = (UCHAR)port->PortNumber;
    c->DiscoverBudgetMs = budgetMs;
    c->DiscoverSpentMs = 0;
    // The first pass is counted here; P2pMsDiscoveryNextPass adds one for each pass it grants.
    c->DiscoverPasses = 1;
    // Cleared while the running byte is not yet raised for this discovery. A mark left by an
    // earlier one would make P2pMsDiscoveryAborted report the new one as aborted and
    // P2pMsDiscoveryNextPass refuse it.
    WriteUCharRelease(&c->DiscoverFinished, 0);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    c->DiscoverStart100ns = now.QuadPart;
    (void)InterlockedExchange8((volatile CHAR*)&c->DiscoverRunning, 1);
    DBG_INFO(DBG_COMP_P2P, "port %u: discovery of %u ms", (unsigned)port->PortNumber, (unsigned)budgetMs);
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN P2pMsDiscoveryNextPass(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // TRUE means that the scan type, channels and discovery state are set for one more pass, which
    // the caller then has to run. On FALSE none of them has been touched.
    if (adapter == NULL || port == NULL || !P2pMsIsDiscoveryRunning(adapter)) return FALSE;
    PP2P_CONTEXT c = adapter->P2p;
    if (c->DiscoverPortNumber != port->PortNumber || ReadUCharAcquire(&c->DiscoverFinished) != 0) return FALSE;
    // The host must still be waiting for this discovery: a pending task of another kind, which
    // completes with another indication, does not keep the passes going.
    if (!WdiIsTaskPending(adapter) ||
        WdiGetPendingTaskCompletionStatus(adapter) != (ULONG)NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE) {
        return FALSE;
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts in units of 100 ns, so dividing by 10000 gives milliseconds. It can be
    // set back while the discovery runs; the elapsed time is then negative, and no further pass
    // starts.
    LONG64 elapsed = (now.QuadPart - c->DiscoverStart100ns) / 10000;
    // With a budget of 1000 ms a pass may still start at 700 ms, since 700 + 300 does not exceed
    // it, but not at 701 ms.
    if (elapsed < 0 || elapsed + kDiscoveryPassMinMs > (LONG64)c->DiscoverBudgetMs) return FALSE;
    // The first pass looked at every channel; a device in find then
    // searches the social channels, where the others listen.
    port->P2p.ScanType =
        port->Wdi.P2p.DiscoverType == WDI_P2P_DISCOVER_TYPE_SCAN_ONLY ? P2P_SCAN_TYPE_FULL : P2P_SCAN_TYPE_SOCIAL;
    P2pScanChannelUpdate(adapter, port);
    port->P2p.DiscoveryState.Store(P2P_SEARCH);
    c->DiscoverPasses++;
    DBG_INFO(DBG_COMP_P2P, "port %u: discovery pass %u at %u of %u ms", (unsigned)port->PortNumber,
             (unsigned)c->DiscoverPasses, (unsigned)elapsed, (unsigned)c->DiscoverBudgetMs);
    return TRUE;
}

// The discovery state alone does not show a find: P2pMsDiscoveryNextPass stores P2P_SEARCH for a
// scan-only request too. So the mode must lie between listen and scan, and the two pure scan types
// are ruled out.
BOOLEAN P2pDiscoveryFinds(const PORT_BLOCK* port) {
    if (port == NULL || port->PortType != PORT_TYPE_P2P_DEVICE || port->P2p.DiscoveryState.Load() != P2P_SEARCH) {
        return FALSE;
    }
    const ULONG mode = port->P2p.DiscoveryMode;
    if (mode < P2P_DISCOVERY_MODE_LISTEN || mode > P2P_DISCOVERY_MODE_SCAN) return FALSE;
    const ULONG type = port->Wdi.P2p.DiscoverType;
    return type != WDI_P2P_DISCOVER_TYPE_SCAN_ONLY && type != WDI_P2P_DISCOVER_TYPE_SCAN_SOCIAL_CHANNELS ? TRUE
                                                                                                        : FALSE;
}

void P2pMsFinishDiscovery(PADAPTER_BLOCK adapter) {
    // Only marks the discovery as finished. The running byte stays up, so no new pass is granted,
    // yet the report and completion to the host are still owed and come from
    // P2pMsIndicateDiscoverComplete.
    if (adapter == NULL || adapter->P2p == NULL) return;
    WriteUCharRelease(&adapter->P2p->DiscoverFinished, 1);
}

// TRUE from the finish mark until the completion clears the running byte. The mark itself stays
// set until the next start, which is why it means nothing without the running byte.
BOOLEAN P2pMsDiscoveryAborted(const ADAPTER_BLOCK* adapter) {
    return P2pMsIsDiscoveryRunning(adapter) && ReadUCharAcquire(&adapter->P2p->DiscoverFinished) != 0 ? TRUE : FALSE;
}

// TRUE also vouches that the adapter and its P2P context exist, so callers go on to use
// adapter->P2p without a test of their own.
BOOLEAN P2pMsIsDiscoveryRunning(const ADAPTER_BLOCK* adapter) {
    return adapter != NULL && adapter->P2p != NULL && ReadUCharAcquire(&adapter->P2p->DiscoverRunning) != 0 ? TRUE
                                                                                                            : FALSE;
}

void P2pMsStopDiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (!P2pMsIsDiscoveryRunning(adapter)) return;
    DBG_INFO(DBG_COMP_P2P, "discovery stopped early");
    P2pMsIndicateDiscoverComplete(adapter, port);
}

BOOLEAN P2pMsDiscoEntryFilterMatch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_DISCO_ENTRY* entry) {
    if (port == NULL || entry == NULL) return FALSE;
    // The valid values are 1 to 7; zero and anything above match no entry. The two flag bits then
    // choose which criteria P2pMsDeviceAddrAndTypeMatch applies.
    UCHAR flags = port->P2p.DeviceFilterPresent;
    if (flags < 1 || flags > 7) return FALSE;
    return P2pMsDeviceAddrAndTypeMatch(adapter, port, (flags & P2P_FILTER_DEVICE) != 0 ? TRUE : FALSE,
                                       (flags & P2P_FILTER_DEVICE_TYPES) != 0 ? TRUE : FALSE, entry);
}

void P2pMsIndicateWfdDeviceDiscoveryList(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* deviceAddress) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL || deviceAddress == NULL) return;
    P2P_TABLES* t = &adapter->P2p->Tables;
    for (ULONG i = 0; i < P2P_DISCO_TABLE_SIZE; i++) {
        P2P_DISCO_ENTRY* e = &t->Disco[i];
        // The Reported test makes this the early, one-time report of a device; the full list at
        // the end of the discovery tells it again.
        if (e->Status == 0 || e->Reported != 0 || !HasBody(e) || !ReportableSsid(e)) continue;
        // The loop does not stop at the first hit, because several entries of the table may carry
        // the same device address.
        if (!MemoryEqual(e->DeviceAddress, deviceAddress, 6)) continue;
        if (!PassesRequestFilter(adapter, port, e)) continue;
        Report(adapter, port, e);
    }
}

// The one caller that takes the discover-running byte reports and completes;
// a second end (the scan's done after the budget, a reset after an abort)
// finds it clear.
void P2pMsIndicateDiscoverComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    // The scan flags are cleared before the running byte is looked at, so a call that finds no
    // discovery still ends the scanning state.
    AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN);
    if (adapter->P2p == NULL) return;
    PP2P_CONTEXT c = adapter->P2p;
    if (InterlockedExchange8((volatile CHAR*)&c->DiscoverRunning, 0) == 0) {
        DBG_VERBOSE(DBG_COMP_P2P, "port %u: no discovery running", (unsigned)port->PortNumber);
        return;
    }
    // The discovery's own port takes the place of the one passed in, because the filter and the
    // completion belong to the port that started it. The bound keeps a stored number outside the
    // port array from being used as an index.
    PPORT_BLOCK owner = c->DiscoverPortNumber < KQ_MAX_PORTS ? adapter->Ports[c->DiscoverPortNumber] : NULL;
    if (owner != NULL) port = owner;
    XmitResumeTxQueue(adapter, port);
    P2P_TABLES* t = &adapter->P2p->Tables;
    // Counts from the last entry down to 0. The decrement sits in the condition, so the unsigned
    // index does not wrap inside the body.
    for (ULONG i = P2P_DISCO_TABLE_SIZE; i-- > 0;) {
        P2P_DISCO_ENTRY* e = &t->Disco[i];
        if (e->Status == 0 || !HasBody(e) || !ReportableSsid(e)) continue;
        if (!PassesRequestFilter(adapter, port, e)) continue;
        Report(adapter, port, e);
    }
    // Dropped only after the loop, which still needs it. The filter entries and their count stay,
    // but with this at zero PassesRequestFilter does not consult them.
    port->P2p.DeviceFilterPresent = 0;
    DBG_INFO(DBG_COMP_P2P, "port %u: discovery complete after %u of %u ms", (unsigned)port->PortNumber,
             (unsigned)c->DiscoverSpentMs, (unsigned)c->DiscoverBudgetMs);
    // Last, so that the host has been given the whole list by the time it hears that the discovery
    // is over.
    WdiP2pDiscoverComplete(adapter, port);
}

// The device back on its listen channel after an invitation exchange took
// it elsewhere: the exchange's channel privilege goes, the discovery state
// the device saved comes back and a listening device listens again.
void P2pMsRestoreChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR channel) {
    // The channel passed in is only logged; the one released is the grant's own ReleaseChannel.
    if (adapter == NULL || port == NULL) return;
    DBG_INFO(DBG_COMP_P2P, "port %u: back from channel %u", (unsigned)port->PortNumber, (unsigned)channel);
    FW_CHANNEL_GRANT* g = &adapter->FwEvent.Grant;
    if (g->GrantFlag.Load() == 1) {
        NTSTATUS s = KqCmdChPrivilage(adapter, port, g->ReleaseChannel, 1, 0, 0, NULL, 0, 0);
        if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "channel privilege release failed 0x%08x", (unsigned)s);
    }
    PPORT_BLOCK device = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    if (device == NULL) return;
    const ULONG type = PortTypeWhole(port);
    // A device that never saved a state (no scan or group start ran) keeps
    // the one it has.
    if (type >= PORT_TYPE_P2P_DEVICE && type <= PORT_TYPE_P2P_CLIENT && device->P2p.SavedDiscoveryState != 0) {
        // The saved state must be back before the test below, which reads it to decide whether the
        // device was listening.
        device->P2p.DiscoveryState.Store(device->P2p.SavedDiscoveryState);
    }
    // The grant flag is read a second time, after the release: if it is still set, the channel is
    // taken and listening is not entered over it.
    if (device->P2p.DiscoveryState.Load() != P2P_ENABLE_LISTEN_ONLY || g->GrantFlag.Load() != 0) return;
    // The next exchange leaves listen again.
    device->P2pMs.ListenLeft = 0;
    NTSTATUS s = MlmeSyncP2pSetListenState(adapter, device, 0, 0, kRestoreListenMs, 1);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "port %u: listen not entered again (0x%08x)", (unsigned)device->PortNumber,
                                 (unsigned)s);
}
