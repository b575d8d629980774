// The Wi-Fi Direct discover task (see WdiP2pDiscover.h).
#include "platform/wdi/WdiP2pDiscover.h"

#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/RecvDatapath.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pTables.h"
#include "os/wdi_p2p_discover.h"
#include "os/wdi_scan.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiGenerator.h"
#include "platform/wdi/WdiScan.h"
#include "Common/p2p/P2pGo.h"
#include "os/wdi_p2p_props.h"

// Turns the host's parsed discover parameters into a scan of a Wi-Fi Direct port, aborts such a
// discovery, and reports found devices as BSS entries. The handler checks the adapter and port,
// resets the previous discovery, packs SSIDs and elements into one flat scan record, and leaves
// the target filter in the port's state before it asks the MLME for the scan. A request that
// starts nothing completes the pending task itself; a started one leaves the task open for the
// scan's end. The abort completes the task directly when no scan runs, otherwise it passes on to
// the scan abort.
#define KQ_TAG_SCAN_RECORD KQ_POOL_TAG('Q', 'K', '6', '4')
#define KQ_TAG_P2P_BSS_INDICATION KQ_POOL_TAG('Q', 'K', '6', '5')
#define NDIS_STATUS_INVALID_OID_VALUE ((NTSTATUS)0xC0010017L)
#define P2P_DISCOVER_HOST_CHANNELS 62u
#define P2P_WILDCARD_SSID "DIRECT-"
#define P2P_WILDCARD_SSID_LENGTH 7u
#define DOT11_SCAN_TYPE_ACTIVE 1u
#define DOT11_SCAN_TYPE_PASSIVE 2u
// An indicated frame body is at most P2P_DISCO_ELEMENT_AREA bytes, because WdiGeneratorP2pBssEntry
// drops longer ones, so this size leaves room for it and the fields around it.
#define P2P_BSS_INDICATION_BUFFER_SIZE (64u + 2u * P2P_DISCO_ELEMENT_AREA)

static_assert(sizeof(WDI_TASK_P2P_DISCOVER_PARAMETERS) <= WDI_TASK_PARAM_BUFFER_SIZE,
              "the discover task's parameters fit the task parameter buffer");

namespace {

// Writes the value byte by byte, lowest byte first, so the offset needs no alignment: 0x01020304
// is stored as 04 03 02 01.
void Put32(PUCHAR p, ULONG at, ULONG v) {
    for (ULONG i = 0; i < 4; i++) p[at + i] = (UCHAR)(v >> (8 * i));
}

BOOLEAN IsZeroAddress(const UCHAR* a) {
    for (ULONG i = 0; i < 6; i++) {
        if (a[i] != 0) return FALSE;
    }
    return TRUE;
}

// The pending task is recognised by the completion status it waits for, so a discover completion
// is not sent for a task of another kind.
BOOLEAN DiscoverTaskPending(PADAPTER_BLOCK adapter) {
    return WdiIsTaskPending(adapter) && WdiGetPendingTaskCompletionStatus(adapter) ==
                                            (ULONG)NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE;
}

// The first Wi-Fi Direct client port, connected.
BOOLEAN ClientPortConnected(PADAPTER_BLOCK adapter) {
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK q = adapter->Ports[i];
        if (q != NULL && q->PortType == PORT_TYPE_P2P_CLIENT) {
            // The first client port found decides, connected or not; the loop does not go on to
            // later ones.
            return (PortFlagsWhole(q) & PORT_FLAG_STA_CONNECTED) != 0;
        }
    }
    return FALSE;
}

// System time counts in units of 100 ns, so an interval of 30 seconds becomes 300,000,000 units. A
// negative difference, as after the clock was set back, counts as not recent.
BOOLEAN LastScanIsRecent(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG since = now.QuadPart - port->Wdi.Conn.LastScanCompletion.QuadPart;
    return since >= 0 && since < (LONGLONG)adapter->Registry.BckScanInterval * 10000000LL;
}

// A request that starts no discovery ends the host's task at once.
NDIS_STATUS EndWithoutDiscovery(PADAPTER_BLOCK adapter, NDIS_STATUS status, const char* why) {
    DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_INFORMATION, "discover request not started (%s): 0x%08x", why,
              (unsigned)status);
    // The discover handler sets this flag on entry; a request that fails takes it back here.
    if (!NT_SUCCESS(status)) AdapterFlagClear(adapter, ADAPTER_FLAG_HOST_SCAN);
    if (DiscoverTaskPending(adapter)) {
        WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE, status);
    }
    return status;
}

// Step 4: the previous discovery's state goes.
void ResetDiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PPORT_BLOCK p0 = adapter->Ports[0];
    // The listen-phase timer is cancelled on port 0, whichever port the discovery is for.
    if (p0 != NULL) PlatformCancelTimer(&p0->Mlme.Timers.Timer[MLME_TIMER_P2P_LISTEN_PHASE], NULL);
    if (adapter->FwEvent.Grant.GrantFlag.Load() == 1) {
        // A channel still held from the firmware's grant is given back before the new discovery; a
        // failure is logged and the reset goes on.
        NTSTATUS release = KqCmdChPrivilage(adapter, port, adapter->FwEvent.Grant.ReleaseChannel, 1, 0, 0, NULL, 0, 0);
        if (!NT_SUCCESS(release)) DBG_WARN(DBG_COMP_P2P, "held channel not released: 0x%08x", (unsigned)release);
    }
    P2pPeerTabInit(adapter);
    PPORT_BLOCK p2 = adapter->Ports[2];
    // The discovery table is cleared here only while port 2 is in P2P state 0; the table init
    // below runs in either case.
    if (p2 != NULL && p2->P2p.P2pState == 0) P2pDiscoTabClear(adapter);
    P2pDiscoTabInit(adapter);
    port->Wdi.P2p.ListenEnabled = 0;
    port->P2p.HostListen = 0;
    port->P2p.ListenSuspended = 0;
    // Drops the previous request's channel list. StoreHostChannels runs only when the host names
    // channels, so without this a request with none would inherit the old ones.
    adapter->Sync.ScanReq.TotalCount = 0;
    adapter->Sync.ScanReq.ChannelType = 0;
}

void StoreHostChannels(PADAPTER_BLOCK adapter, const WDI_TASK_P2P_DISCOVER_PARAMETERS* p) {
    FW_SCAN_REQUEST* b = &adapter->Sync.ScanReq;
    b->TotalCount = 0;
    // Bounded by the host's count and by P2P_DISCOVER_HOST_CHANNELS; channels beyond the limit are
    // left out without an error.
    for (ULONG i = 0; i < p->ChannelCount && i < P2P_DISCOVER_HOST_CHANNELS; i++) {
        // The band follows from the channel number alone: channel 6 gives band 1, channel 36 gives
        // band 2.
        b->Channels[b->TotalCount].Band = p->Channel[i] <= 14 ? 1 : 2;
        b->Channels[b->TotalCount].Channel = p->Channel[i];
        b->TotalCount++;
    }
    b->ChannelType = 4;
}

// Step 11: the host's WFD IEs, and the device types its WPS element asks for.
void KeepWfdIes(PPORT_BLOCK port, const WDI_TASK_P2P_DISCOVER_PARAMETERS* p) {
    WDI_P2P_PORT_PROPERTIES* w = &port->Wdi.P2p;
    // Elements that are missing, empty or too long for the port's buffer clear the stored copy; a
    // list that is too long is not cut to fit, since that could split an element.
    if (p->Ie == NULL || p->IeLength == 0 || p->IeLength > sizeof(w->WfdIe)) {
        if (p->IeLength > sizeof(w->WfdIe)) {
            DBG_WARN(DBG_COMP_P2P, "WFD IEs of %u bytes not kept", (unsigned)p->IeLength);
        }
        MemoryZero(w->WfdIe, sizeof(w->WfdIe));
        w->WfdIeLength = 0;
        w->WfdIeParsed = 0;
        return;
    }
    MemoryCopy(w->WfdIe, p->Ie, p->IeLength);
    w->WfdIeLength = p->IeLength;
    DBGDumpHex("WFDProprietaryIEs", p->IeLength, w->WfdIe, FALSE);
    // The WPS element among the IEs, each element checked against the area.
    w->WfdIeParsed = 0;
    // Walks the elements as ID, length, body. The loop condition guarantees that the two header
    // bytes are there, and the check inside stops at a body that runs past the end. An element of
    // length 10 at offset 0 takes 12 bytes, so the next one starts at 12.
    for (ULONG at = 0; at + 2 <= w->WfdIeLength;) {
        ULONG len = w->WfdIe[at + 1];
        if (at + 2 + len > w->WfdIeLength) break;
        // 221 is the vendor-specific element ID; its body needs at least the three OUI bytes and
        // one type byte.
        if (w->WfdIe[at] == 221 && len >= 4) {
            UCHAR count = 0;
            UCHAR types[40];
            MemoryZero(types, sizeof types);
            // The parser gets the whole element, hence length plus two for the header. A vendor
            // element it does not accept lets the walk go on; the first one accepted ends it.
            if (P2PParseWPSIE(&w->WfdIe[at], (USHORT)(len + 2), NULL, NULL, NULL, NULL, NULL, &count, types)) {
                w->WfdIeParsed = 1;
                // The local array has room for five types of 8 bytes each, so a larger count would
                // make the copy below read past its 40 bytes.
                if (count > 5) count = 5;
                if (count != 0) {
                    w->TargetFlags |= WDI_P2P_TARGET_DEVICE_TYPES;
                    w->TargetDeviceTypeCount = count;
                    MemoryCopy(w->TargetDeviceTypes, types, 8u * count);
                }
                break;
            }
        }
        at += 2 + len;
    }
}

}  // namespace

// Worked values: 500 gives 400, 1000 gives 800, 5000 gives 4800 and 6000 gives 5000. A time no
// longer than its margin, such as 80, gives 0 instead of wrapping below zero, and 70000 leaves
// 69000, which is capped at 65535 to fit the return type.
USHORT WdiP2pDiscoveryCountdown(ULONG discoveryTimeMs) {
    ULONG margin = discoveryTimeMs < 1000 ? 100u : (discoveryTimeMs <= 5000 ? 200u : 1000u);
    ULONG left = discoveryTimeMs > margin ? discoveryTimeMs - margin : 0;
    return (USHORT)(left > 0xFFFFu ? 0xFFFFu : left);
}

NDIS_STATUS NdisWdiSetOidDot11P2PDiscoverRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = request != NULL ? NdisWdiGetMpPortPtr(adapter, request) : NULL;
    WDI_TASK_P2P_DISCOVER_PARAMETERS* p = (WDI_TASK_P2P_DISCOVER_PARAMETERS*)adapter->Wdi.TaskCb.TaskParamBuffer;
    // A buffer too short for the structure counts as no parameters, so no field is read past its
    // end.
    if (p != NULL && adapter->Wdi.TaskCb.TaskParamBufferLength < sizeof *p) p = NULL;
    AdapterFlagSet(adapter, ADAPTER_FLAG_HOST_SCAN);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    const char* refused = NULL;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        status = STATUS_NDIS_DOT11_POWER_STATE_INVALID;
        refused = "radio off";
    } else if (port == NULL) {
        status = STATUS_UNSUCCESSFUL;
        refused = "no port";
    } else if (port->PortType < PORT_TYPE_P2P_DEVICE) {
        // Port types are compared by their order: those with a value below PORT_TYPE_P2P_DEVICE
        // are refused.
        status = NDIS_STATUS_INVALID_OID_VALUE;
        refused = "not a Wi-Fi Direct port";
    } else if (port->SubMode == PORT_SUBTYPE_AP_BY_OPMODE) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        refused = "access point by operation mode";
    } else if (port->Wdi.OperationMode == KQ_OPMODE_MONITOR) {
        status = STATUS_NDIS_DOT11_MEDIA_IN_USE;
        refused = "network monitor";
    }
    if (refused != NULL) {
        // EndWithoutDiscovery does not touch the parsed parameters, so they are cleaned up before
        // it is called.
        if (p != NULL) WdiTlvCleanupTaskP2pDiscover(p);
        return EndWithoutDiscovery(adapter, status, refused);
    }

    // A connected client port, a good connection with a recent scan, or a scan already running
    // keeps a new discovery from starting. This comes before ResetDiscovery, so the state in use
    // is left alone.
    if (ClientPortConnected(adapter) || (IsPortConnectionQualitySet(adapter) && LastScanIsRecent(adapter, port)) ||
        AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
        // The next scan's completion reports to this port.  With no scan
        // running there is none to wait for: the task ends now.
        adapter->Wdi.ScanReportPort = (UCHAR)port->PortNumber;
        adapter->Wdi.ScanRequested = 1;
        if (p != NULL) WdiTlvCleanupTaskP2pDiscover(p);
        // The flag is read again after the request was stored. If the scan ended in between, there
        // is nothing left to wait for, so the request is withdrawn and the task ends here.
        if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
            DBG_INFO(DBG_COMP_P2P, "discover request on port %u waits for the running scan",
                     (unsigned)port->PortNumber);
            // Success with the task still pending: the running scan has to complete it.
            return NDIS_STATUS_SUCCESS;
        }
        adapter->Wdi.ScanRequested = 0;
        return EndWithoutDiscovery(adapter, NDIS_STATUS_SUCCESS, "a Wi-Fi Direct link is kept");
    }

    // From here on the previous discovery is gone, even if the request then fails for lack of
    // parameters or memory.
    ResetDiscovery(adapter, port);
    P2pPeerTargetReset(port);
    if (p == NULL) return EndWithoutDiscovery(adapter, NDIS_STATUS_INVALID_DATA, "no parameters");
    // Below NDIS 6.30 the driver forms the group itself: the devices the
    // host asks to reach become the peer target list.  A newer host drives
    // the formation and the list stays empty.
    if (p->DeviceFilterCount != 0) {
        // A missing NDIS 6 layer counts as version 0 and so takes the path of the older hosts.
        ULONG version = adapter->Ndis6Layer != NULL ? adapter->Ndis6Layer->NdisVersion : 0;
        if (version < NDIS_VERSION_6_30) {
            P2pPeerTargetSet(port, p->DeviceFilter[0], p->DeviceFilterCount);
            // A device port that never formed a group is idle from now on:
            // the formation with a target starts from P2P state 13.
            if (port->P2p.P2pState == 0) P2pSetState(port, P2P_CONNECT_IDLE);
        } else {
            DBG_INFO(DBG_COMP_P2P, "port %u: %u device filter address(es) left to the host", (unsigned)port->PortNumber,
                     (unsigned)p->DeviceFilterCount);
        }
    }
    if (p->ChannelCount != 0) StoreHostChannels(adapter, p);

    WDI_P2P_PORT_PROPERTIES* w = &port->Wdi.P2p;
    const PORT_VAR_BUFFER* probeIes = &port->Ie[WDI_PORT_IE_PROBE_REQUEST];
    // The port's stored probe request elements are added only when bit 0 of CertReg is set and a
    // buffer exists; otherwise the length is 0 and the copy further down is skipped.
    ULONG certIes = ((adapter->Registry.CertReg & 1u) != 0 && probeIes->Buffer != NULL) ? probeIes->Length : 0;
    // Wildcard means no SSID at all, or a first SSID of exactly the seven characters DIRECT-. A
    // longer name such as DIRECT-ab is a specific SSID. Only the first entry is compared.
    BOOLEAN wildcard = p->SsidCount == 0 || (p->SsidLength[0] == P2P_WILDCARD_SSID_LENGTH &&
                                             MemoryEqual(p->Ssid[0], P2P_WILDCARD_SSID, P2P_WILDCARD_SSID_LENGTH));
    ULONG ssidCount = wildcard ? 1 : p->SsidCount;
    ULONG ssidArea = DOT11_SCAN_SSID_RECORD * ssidCount;
    ULONG ieLength = (p->Ie != NULL ? p->IeLength : 0) + certIes;
    // The record is a fixed part, then the SSID slots, then the elements. With no SSID, 30 bytes
    // of host elements and 20 stored bytes, it has one slot and an ieLength of 50.
    ULONG total = DOT11_SCAN_REQ_VAR_START + ssidArea + ieLength;
    PUCHAR rec = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &rec, total, KQ_TAG_SCAN_RECORD))) {
        WdiTlvCleanupTaskP2pDiscover(p);
        return EndWithoutDiscovery(adapter, STATUS_INSUFFICIENT_RESOURCES, "no scan request record");
    }
    // Fields not written below must read as zero, and so must SSID slots after the first, since
    // only the first one is filled.
    MemoryZero(rec, total);
    Put32(rec, 0, 3);
    Put32(rec, 12, p->ScanType == WDI_P2P_SCAN_TYPE_PASSIVE ? DOT11_SCAN_TYPE_PASSIVE : DOT11_SCAN_TYPE_ACTIVE);
    Put32(rec, 24, ssidCount);
    // Cleared before the SSID branch and KeepWfdIes, which both add flags for this request.
    w->TargetFlags = 0;
    w->TargetMatchType = 0;
    if (wildcard) {
        // An SSID slot is a four-byte length followed by the characters.
        Put32(rec, DOT11_SCAN_REQ_VAR_START, P2P_WILDCARD_SSID_LENGTH);
        MemoryCopy(rec + DOT11_SCAN_REQ_VAR_START + 4, P2P_WILDCARD_SSID, P2P_WILDCARD_SSID_LENGTH);
    } else {
        if (p->SsidCount > 1) DBG_INFO(DBG_COMP_P2P, "Use only 1 SSID (of %u)", (unsigned)p->SsidCount);
        Put32(rec, DOT11_SCAN_REQ_VAR_START, p->SsidLength[0]);
        MemoryCopy(rec + DOT11_SCAN_REQ_VAR_START + 4, p->Ssid[0], p->SsidLength[0]);
        if (!IsZeroAddress(w->CurrentPeerAddress)) {
            // The host looks for the group of the peer it deals with.
            w->TargetFlags |= WDI_P2P_TARGET_DEVICE;
            MemoryCopy(w->TargetDeviceAddress, w->CurrentPeerAddress, 6);
            // Eight characters or more means that something follows a seven-character prefix,
            // which gives match type 2; a shorter SSID gives 1. Type 2 also allows the group's
            // operating channel to be set below.
            w->TargetMatchType = p->SsidLength[0] >= 8 ? 2 : 1;
            MemoryCopy(w->TargetSsid, p->Ssid[0], p->SsidLength[0]);
            w->TargetSsidLength = p->SsidLength[0];
        }
    }
    // ssidArea is the size of the SSID slots and also the offset of the elements within the
    // variable part, as the copies below use it.
    Put32(rec, 48, ssidArea);
    Put32(rec, 52, ieLength);
    if (p->Ie != NULL && p->IeLength != 0) MemoryCopy(rec + DOT11_SCAN_REQ_VAR_START + ssidArea, p->Ie, p->IeLength);
    if (certIes != 0) {
        // ieLength minus certIes is the length of the host's elements, so the stored ones follow
        // directly: 50 minus 20 puts them at offset 30 of the element area.
        MemoryCopy(rec + DOT11_SCAN_REQ_VAR_START + ssidArea + (ieLength - certIes), probeIes->Buffer, certIes);
    }

    w->DiscoverType = p->DiscoverType;
    w->DiscoverModeCompleteDiscovery = p->CompleteDeviceDiscovery;
    w->DiscoverModeServiceDiscovery = p->ServiceDiscoveryType;
    w->DiscoveryCountdownMs = WdiP2pDiscoveryCountdown(p->DiscoveryTimeMs);
    w->DiscoveryCounter = 0;
    // Without a target device, the address and SSID length left by an earlier discovery must not
    // stay behind.
    if ((w->TargetFlags & WDI_P2P_TARGET_DEVICE) == 0) {
        MemoryZero(w->TargetDeviceAddress, 6);
        w->TargetSsidLength = 0;
    } else if (w->TargetMatchType == 0) {
        w->TargetMatchType = 1;
    }
    // Has to come before KeepWfdIes, which sets the count again when the host's WPS element names
    // device types.
    w->TargetDeviceTypeCount = 0;
    // The host's first channel is taken as the group's channel only for match type 2; otherwise
    // the stored value stays as it was.
    if (p->ChannelCount != 0 && w->TargetMatchType == 2) w->GroupOperatingChannel = p->Channel[0];
    port->P2p.DiscoveryState.Store(P2P_SEARCH_COMMAND);
    // Has to run before the filter below is built, because it can add the device-types flag that
    // the filter tests.
    KeepWfdIes(port, p);

    // The discovery's filter: the target device and the device types asked for.
    port->P2p.DeviceFilterPresent = 0;
    port->P2p.DeviceFilterCount = 0;
    port->P2p.RequestedTypeCount = 0;
    if (w->TargetFlags & WDI_P2P_TARGET_DEVICE) {
        // The whole entry is zeroed first, so that nothing from an earlier filter remains beyond
        // the six address bytes.
        MemoryZero(port->P2p.DeviceFilter[0], P2P_DEVICE_FILTER_ENTRY_SIZE);
        MemoryCopy(port->P2p.DeviceFilter[0], w->TargetDeviceAddress, 6);
        port->P2p.DeviceFilterCount = 1;
        port->P2p.DeviceFilterPresent |= P2P_FILTER_DEVICE;
    }
    if (w->TargetFlags & WDI_P2P_TARGET_DEVICE_TYPES) {
        // Limits the copy to the slots the port has for requested types.
        ULONG n = w->TargetDeviceTypeCount < P2P_REQUESTED_TYPES_MAX ? w->TargetDeviceTypeCount : P2P_REQUESTED_TYPES_MAX;
        for (ULONG i = 0; i < n; i++) MemoryCopy(port->P2p.RequestedTypes[i], w->TargetDeviceTypes[i], 8);
        port->P2p.RequestedTypeCount = (UCHAR)n;
        port->P2p.DeviceFilterPresent |= P2P_FILTER_DEVICE_TYPES;
    }

    // A discovery that finds searches and listens for the host's whole
    // discovery time: that is its split scan's budget.
    port->P2p.SplitScanBudget = w->DiscoveryCountdownMs;
    P2pScanChannelUpdate(adapter, port);
    ULONG read = 0, needed = 0;
    status = MlmeScanRequest(adapter, port, rec, total, &read, &needed);
    // The record is freed as soon as the scan request returns, so the scan must not keep a pointer
    // into it.
    FreeMemoryWithMetaData(rec, total);
    WdiTlvCleanupTaskP2pDiscover(p);
    if (!NT_SUCCESS(status)) return EndWithoutDiscovery(adapter, status, "the scan was refused");
    // The discovery runs for its countdown; its end completes the task.
    NDIS_STATUS started = P2pMsStartDiscovery(adapter, port, w->DiscoveryCountdownMs);
    // The scan was already accepted, so a failure here is only logged and the task is not
    // completed at this point.
    if (!NT_SUCCESS(started)) {
        DBG_WARN(DBG_COMP_P2P, "port %u: discovery not started 0x%08x", (unsigned)port->PortNumber, (unsigned)started);
    }
    // The start time is taken only for a discovery with a target device or target device types.
    if (w->TargetFlags != 0) KeQuerySystemTime(&w->DiscoveryStart);
    DBG_INFO(DBG_COMP_P2P, "port %u: discovery of %u ms started (type %u, %s scan, %u host channel(s))",
             (unsigned)port->PortNumber, (unsigned)w->DiscoveryCountdownMs, (unsigned)p->DiscoverType,
             p->ScanType == WDI_P2P_SCAN_TYPE_PASSIVE ? "passive" : "active", (unsigned)p->ChannelCount);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiTaskP2pDiscover(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    // Cleared before the handler runs, because the handler may complete the task before it
    // returns.
    WdiEventClearCompletionMark(adapter, OID_WDI_TASK_P2P_DISCOVER);
    return WdiRunGated(adapter, request, NdisWdiSetOidDot11P2PDiscoverRequest);
}

NDIS_STATUS WdiTaskAbortP2pDiscover(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // Without a pending discover task the abort changes nothing and reports failure.
    if (!DiscoverTaskPending(adapter)) return STATUS_UNSUCCESSFUL;
    P2pMsFinishDiscovery(adapter);
    if (ReadUCharAcquire(&adapter->Sync.ScanCompletePending) == 0) {
        // No MLME scan runs for this task (it waits for another's scan or
        // already ended): it completes here.
        adapter->Wdi.ScanRequested = 0;
        AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING);
        PPORT_BLOCK target = port;
        // With no port, or one that is not a Wi-Fi Direct port, the port that was to get the scan
        // report is stopped instead. The modulo keeps the index inside the port array.
        if (target == NULL || target->PortType < PORT_TYPE_P2P_DEVICE) {
            target = adapter->Ports[adapter->Wdi.ScanReportPort % KQ_MAX_PORTS];
        }
        if (target != NULL && target->PortType >= PORT_TYPE_P2P_DEVICE) P2pMsStopDiscovery(adapter, target);
        // Asked again, because the task may have been completed since the check at the top and
        // must not be completed twice.
        if (DiscoverTaskPending(adapter)) {
            WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE,
                                        NDIS_STATUS_SUCCESS);
        }
        return NDIS_STATUS_SUCCESS;
    }
    return WdiTaskAbortScanRequest(adapter, port);
}

// Linear between the two limits: -75 gives 50 and -60 gives 80. The limits are tested first, so a
// negative result never reaches the unsigned cast.
static ULONG LinkQualityFromRssi(LONG rssi) {
    if (rssi <= -100) return 0;
    if (rssi >= -50) return 100;
    return (ULONG)(2 * (rssi + 100));
}

void WdiGeneratorP2pBssEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const struct _P2P_DISCO_ENTRY* entry) {
    if (adapter == NULL || port == NULL || entry == NULL) return;
    P2P_DISCO_BSS_VIEW v;
    if (!P2pDiscoTabGetBssView(entry, &v)) {
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "discovery record holds no frame: not indicated");
        return;
    }
    const UCHAR* probe = v.ProbeResponseBody;
    const UCHAR* beacon = v.BeaconBody;
    // A body with no length, or one longer than the element area, counts as not stored, which
    // keeps the data within the indication buffer. The beacon is held to the same rule, and with
    // neither left nothing is indicated.
    if (probe != NULL && (v.ProbeResponseLength == 0 || v.ProbeResponseLength > P2P_DISCO_ELEMENT_AREA)) probe = NULL;
    if (beacon != NULL && (v.BeaconLength == 0 || v.BeaconLength > P2P_DISCO_ELEMENT_AREA)) beacon = NULL;
    if (probe == NULL && beacon == NULL) return;
    WDI_BSS_ENTRY_RECORD rec;
    MemoryZero(&rec, sizeof rec);
    MemoryCopy(rec.Bssid, v.DeviceAddress, 6);
    // The probe response when one is stored, else the beacon.
    if (probe != NULL) {
        // The record points at the frame body and does not copy it, so the body must stay valid
        // until the entry has been generated.
        rec.ProbeResponse = probe;
        rec.ProbeResponseLength = v.ProbeResponseLength;
    } else {
        rec.Beacon = beacon;
        rec.BeaconLength = v.BeaconLength;
    }
    // A stored beacon supplies the channel and timestamp, even when the probe response supplies
    // the body.
    BOOLEAN beaconStored = beacon != NULL;
    rec.Rssi = v.Rssi;
    rec.LinkQuality = LinkQualityFromRssi(v.Rssi);
    rec.Channel = beaconStored ? v.DeviceChannel : v.ReceiveChannel;
    // A channel of 0 means the device's own channel is unknown, so the channel the frame was
    // received on is used.
    if (rec.Channel == 0) rec.Channel = v.ReceiveChannel;
    rec.Band = rec.Channel < 15 ? 1 : 2;
    rec.HostTimestamp = beaconStored ? v.BeaconTime : v.ProbeResponseTime;
    rec.IsCached = 1;
    PUCHAR buf = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buf, P2P_BSS_INDICATION_BUFFER_SIZE, KQ_TAG_P2P_BSS_INDICATION))) {
        DBG_ERROR(DBG_COMP_P2P, "no buffer for a Wi-Fi Direct BSS entry");
        return;
    }
    ULONG n = WdiTlvGenerateBssEntry(&rec, buf, P2P_BSS_INDICATION_BUFFER_SIZE);
    // A length of 0 means nothing was generated, so no indication goes out; the buffer is freed
    // either way.
    if (n != 0) {
        WdiEventIndicateStatus(adapter, NULL, (USHORT)port->PortNumber, NULL, NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST,
                               0, NDIS_STATUS_SUCCESS, buf, n, 1);
    }
    FreeMemoryWithMetaData(buf, P2P_BSS_INDICATION_BUFFER_SIZE);
}
