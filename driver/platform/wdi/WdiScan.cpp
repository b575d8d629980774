// The WDI scan task, its abort and the scan completion (see WdiScan.h).
#include "Common/KqBase.h"
#include "Common/RecvDatapath.h"
#include "platform/wdi/WdiScan.h"
#include "Common/FwCmdBuilder.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/ap/MacTable.h"
#include "Common/FwNeighbours.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "hal/common/Sar.h"
#include "os/wdi_scan.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"

#define KQ_TAG_SCAN_RECORD KQ_POOL_TAG('Q', 'K', '6', '4')
#define WDI_SCAN_TRIGGER_BACKGROUND 2u
#define WDI_SCAN_TRIGGER_BSS_TRANSITION 3u
#define WDI_SCAN_TRIGGER_ROAM 6u
#define NDIS_STATUS_INVALID_OID_VALUE ((NTSTATUS)0xC0010017L)

static PPORT_BLOCK RequestPort(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return (request != NULL && request->PortNumber < KQ_MAX_PORTS) ? adapter->Ports[request->PortNumber] : NULL;
}

static void Put32(PUCHAR p, ULONG at, ULONG v) {
    for (ULONG i = 0; i < 4; i++) p[at + i] = (UCHAR)(v >> (8 * i));
}

// The scan task ends here for every road: the MLME scan end (through the
// platform indication), a request that starts no scan, and the abort.
void WdiTaskScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status) {
    adapter->Sync.ScanCompletions++;
    adapter->Sync.LastScanStatus = status;
    if (!NT_SUCCESS(status)) {
        AdapterFlagClear(adapter, ADAPTER_FLAG_HOST_SCAN);
    }
    if (WdiIsTaskPending(adapter) &&
        WdiGetPendingTaskCompletionStatus(adapter) == (ULONG)NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) {
        WdiScanComplete(adapter, port, status);
    } else {
        DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "scan complete 0x%08x with no scan task pending",
                  (unsigned)status);
    }
}

// The port's last scan completed less than "BckScanInterval" seconds ago.
static BOOLEAN LastScanIsRecent(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG since = now.QuadPart - port->Wdi.Conn.LastScanCompletion.QuadPart;
    return since >= 0 && since < (LONGLONG)adapter->Registry.BckScanInterval * 10000000LL;
}

static BOOLEAN AtLeastOneSecondOld(const LARGE_INTEGER& then) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart - then.QuadPart >= 10000000LL;
}

// The repository holds an entry (with `ssid` when it is not NULL).
static BOOLEAN RepositoryHolds(PADAPTER_BLOCK adapter, const UCHAR* ssid, ULONG ssidLength) {
    PBSS_REPOSITORY r = &adapter->Mlme.Reposit;
    if (r->Entry == NULL || InterlockedCompareExchange(&r->RepositBusy, 1, 0) != 0) return FALSE;
    BOOLEAN found = FALSE;
    for (ULONG i = 0; i < r->RepositNr && i < MAX_LEN_OF_BSS_TABLE && !found; i++) {
        const BSS_ENTRY* b = &r->Entry[i];
        found = ssid == NULL || (b->SsidLen == ssidLength && MemoryEqual(b->Ssid, ssid, ssidLength));
    }
    InterlockedExchange(&r->RepositBusy, 0);
    return found;
}

// A connected station whose access point's pairwise key the firmware has
// not confirmed yet: a scan now would take the station off its channel in
// the middle of the key handshake.
static BOOLEAN KeyHandshakeRunning(PPORT_BLOCK port) {
    if (port->SubMode != PORT_SUBTYPE_STATION || (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0) return FALSE;
    ULONG auth = port->Defaults.AuthAlgorithm;
    if (auth == BSS_AUTH_OPEN || auth == BSS_AUTH_SHARED) return FALSE;
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedPortRole(port);
    return ap != NULL && ap->KeyInstalled != 1;
}

// Port 0 is connected while the Wi-Fi Direct device port keeps its listen
// state: a scan would take both off their channels.
static BOOLEAN StationListensForWifiDirect(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0 || adapter->P2p == NULL) return FALSE;
    PPORT_BLOCK d = adapter->P2p->DevicePort;
    return d != NULL && d != port && PortInUseWhole(d) && d->Wdi.P2p.ListenEnabled == 1 ? TRUE : FALSE;
}

// Why a request is answered with success without scanning (NULL: scan).
static const char* ScanSkipReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_TASK_SCAN_PARAMETERS* p) {
    if (p->ScanTrigger == WDI_SCAN_TRIGGER_BACKGROUND) {
        if (IsPortConnectionQualitySet(adapter)) {
            if (LastScanIsRecent(adapter, port)) return "background scan while a Wi-Fi Direct link is kept responsive";
        } else if (adapter->Go.GoPort != NULL && adapter->P2p != NULL && (adapter->P2p->Flags & 0x10u) != 0 &&
                   AtLeastOneSecondOld(adapter->Sync.LastBssListFlush) &&
                   AtLeastOneSecondOld(adapter->Sync.LastBssListQuery) && RepositoryHolds(adapter, NULL, 0)) {
            return "background scan while the group owner runs and the host's list is fresh";
        }
    }
    if (KeyHandshakeRunning(port)) return "the access point's key is not installed yet";
    PMLME_ACTION_PORT a = &port->Mlme.Action;
    if (ReadUCharAcquire(&a->BtmPending) == 1 &&
        ((p->ScanTrigger != WDI_SCAN_TRIGGER_BSS_TRANSITION && p->ScanTrigger != WDI_SCAN_TRIGGER_ROAM) ||
         a->BtmChannels[0] == 0)) {
        return "a BSS transition is pending";
    }
    if (p->ScanTrigger == WDI_SCAN_TRIGGER_BSS_TRANSITION && p->SsidCount != 0 && p->SsidLength[0] != 0 &&
        RepositoryHolds(adapter, p->Ssid[0], p->SsidLength[0])) {
        return "the network asked for is in the repository";
    }
    if ((PortFlagsWhole(port) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_MEDIA_CONNECTED)) ==
            (PORT_FLAG_STA_CONNECTED | PORT_FLAG_MEDIA_CONNECTED) &&
        MlmeIgnoreScanByThroughput(adapter, READ_PHY_CFG_MODE(adapter, port->TxRate))) {
        return "the link carries traffic";
    }
    return NULL;
}

// The host's channels (band by channel number); with a BSS transition
// pending, the candidates' channels when the host's list is empty or long.
static void BuildHostChannelTable(PPORT_BLOCK port, FW_SCAN_REQUEST* b, const WDI_TASK_SCAN_PARAMETERS* p) {
    b->TotalCount = 0;
    for (ULONG i = 0; i < p->ChannelCount && i < WDI_SCAN_MAX_CHANNELS; i++) {
        b->Channels[b->TotalCount].Band = p->Channel[i] <= 14 ? 1 : 2;
        b->Channels[b->TotalCount].Channel = p->Channel[i];
        b->TotalCount++;
    }
    const MLME_ACTION_PORT* a = &port->Mlme.Action;
    if (ReadUCharAcquire(&a->BtmPending) == 1 &&
        (p->ScanTrigger == WDI_SCAN_TRIGGER_BSS_TRANSITION || p->ScanTrigger == WDI_SCAN_TRIGGER_ROAM) &&
        (b->TotalCount == 0 || b->TotalCount > ACTION_BTM_CHANNELS)) {
        b->TotalCount = 0;
        for (ULONG i = 0; i < ACTION_BTM_CHANNELS && a->BtmChannels[i] != 0; i++) {
            b->Channels[b->TotalCount].Band = a->BtmChannels[i] <= 14 ? 1 : 2;
            b->Channels[b->TotalCount].Channel = a->BtmChannels[i];
            b->TotalCount++;
        }
        DBG_INFO(DBG_COMP_SCAN, "scan narrowed to %u BSS transition candidate channel(s)", (unsigned)b->TotalCount);
    }
    b->ChannelType = 4;
}

NDIS_STATUS NdisWdiSetOidDot11ScanRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = RequestPort(adapter, request);
    AdapterFlagSet(adapter, ADAPTER_FLAG_HOST_SCAN);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    BOOLEAN started = FALSE;
    const char* skip = NULL;
    const WDI_TASK_SCAN_PARAMETERS* p = (const WDI_TASK_SCAN_PARAMETERS*)adapter->Wdi.TaskCb.TaskParamBuffer;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        status = STATUS_NDIS_DOT11_POWER_STATE_INVALID;
    } else if (port == NULL) {
        status = STATUS_UNSUCCESSFUL;
    } else if (port->PortType == 0) {
        status = NDIS_STATUS_INVALID_OID_VALUE;
    } else if (port->SubMode == 4) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (port->Wdi.OperationMode == KQ_OPMODE_MONITOR) {
        status = STATUS_NDIS_DOT11_MEDIA_IN_USE;
    } else if (port->PortNumber != 0) {
        skip = "not port 0";
    } else if (ReadUCharAcquire(&adapter->ControlDevice.PrivateScan) != 0) {
        skip = "the control device's scan runs";
    } else if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
        skip = "a scan is already running";
    } else if (!P2PIsScanAllowed(adapter, port)) {
        skip = "a Wi-Fi Direct exchange is under way";
    } else if (StationListensForWifiDirect(adapter, port)) {
        skip = "the Wi-Fi Direct device listens beside the connection";
    } else if (p == NULL || adapter->Wdi.TaskCb.TaskParamBufferLength < sizeof *p) {
        status = NDIS_STATUS_INVALID_DATA;
    } else if ((skip = ScanSkipReason(adapter, port, p)) == NULL) {
        BuildHostChannelTable(port, &adapter->Sync.ScanReq, p);
        // Only the first SSID is carried; the others are empty records.
        ULONG ssidCount = p->SsidCount;
        ULONG ssidArea = DOT11_SCAN_SSID_RECORD * (ssidCount != 0 ? ssidCount : 1);
        if (ssidCount > 1) DBG_INFO(DBG_COMP_SCAN, "Use only 1 SSID (of %u)", (unsigned)ssidCount);
        ULONG total = DOT11_SCAN_REQ_VAR_START + ssidArea + (p->Ie != NULL ? p->IeLength : 0);
        PUCHAR rec = NULL;
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &rec, total, KQ_TAG_SCAN_RECORD))) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            MemoryZero(rec, total);
            Put32(rec, 0, 3);
            if (p->BssidPresent) MemoryCopy(rec + 4, p->Bssid, 6);
            Put32(rec, 12, p->ScanType);
            Put32(rec, 20, 0);
            Put32(rec, 24, ssidCount == 0 ? 1 : ssidCount);
            if (ssidCount != 0) {
                Put32(rec, DOT11_SCAN_REQ_VAR_START, p->SsidLength[0]);
                MemoryCopy(rec + DOT11_SCAN_REQ_VAR_START + 4, p->Ssid[0], p->SsidLength[0]);
            }
            Put32(rec, 48, ssidArea);
            Put32(rec, 52, p->Ie != NULL ? p->IeLength : 0);
            if (p->IeLength != 0 && p->Ie != NULL) {
                MemoryCopy(rec + DOT11_SCAN_REQ_VAR_START + ssidArea, p->Ie, p->IeLength);
            }
            (void)MlmeSyncBuildChannelListForScan(adapter, port);
            ULONG read = 0, needed = 0;
            status = MlmeScanRequest(adapter, port, rec, total, &read, &needed);
            started = NT_SUCCESS(status);
            if (started) request->DATA.METHOD_INFORMATION.BytesRead = request->DATA.METHOD_INFORMATION.InputBufferLength;
            FreeMemoryWithMetaData(rec, total);
        }
    }
    if (skip != NULL) {
        DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "scan answered without scanning: %s", skip);
    }
    if (p != NULL) {
        // The parsed elements are the parser's allocation: give them back
        // now, as the task road may skip its cleanup once we completed.
        WdiTlvCleanupTaskScan((PVOID)p);
    }
    if (!started) {
        // A request that starts no scan still ends the host's task, at once.
        DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "scan request not started: 0x%08x", (unsigned)status);
        WdiTaskScanComplete(adapter, port, status);
        if (!NT_SUCCESS(status)) AdapterFlagClear(adapter, ADAPTER_FLAG_HOST_SCAN);
    }
    return status;
}

NDIS_STATUS WdiTaskScan(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    (void)InterlockedExchange(&adapter->Wdi.TaskCb.ScanIndicated, 0);
    // The body sensor opens at the first scan after the SAR objects were
    // closed (the bring-up or the last power-down): by then the limits of
    // the bring-up stand, and table 2 replaces them when the body is near.
    if (adapter->Sar.OpenedByScan == 0) {
        adapter->Sar.OpenedByScan = 1;
        NTSTATUS sar = SarOpenSensorObject(adapter);
        // A platform without the body sensor (or with it switched off) is
        // ordinary: the bring-up's table stands.  A sensor that is there and
        // refuses is a fault of the platform's.
        if (sar == STATUS_NOT_SUPPORTED) {
            DBG_INFO(DBG_COMP_SCAN, "no SAR sensor: table %u stands", (unsigned)adapter->Sar.SelectedTable);
        } else if (!NT_SUCCESS(sar)) {
            DBG_WARN(DBG_COMP_SCAN, "SAR sensor not opened 0x%08x", (unsigned)sar);
        }
    }
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
        (void)KqCmdSendAbortScan(adapter);
    }
    return NdisWdiSetOidDot11ScanRequest(adapter, request);
}

NDIS_STATUS WdiTaskAbortScanRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    BOOLEAN scanTask = WdiIsTaskPending(adapter) &&
                       WdiGetPendingTaskCompletionStatus(adapter) == (ULONG)NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE;
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_HOST_SCAN) && !scanTask) {
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN discover = WdiIsTaskPending(adapter) && adapter->Wdi.TaskCb.PendingOid == OID_WDI_TASK_P2P_DISCOVER;
    PPORT_BLOCK p0 = adapter->Ports[0];
    if (discover && AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
        // The discovery leaves its listen state: the listen channel held is
        // given back and the listen phase's timer stops.
        if (adapter->FwEvent.Grant.GrantFlag.Load() == 1 && port != NULL) {
            NTSTATUS release =
                KqCmdChPrivilage(adapter, port, adapter->FwEvent.Grant.ReleaseChannel, 1, 0, 0, NULL, 0, 0);
            if (!NT_SUCCESS(release)) DBG_WARN(DBG_COMP_SCAN, "listen channel release: 0x%08x", (unsigned)release);
        }
        if (p0 != NULL) PlatformCancelTimer(&p0->Mlme.Timers.Timer[MLME_TIMER_P2P_LISTEN_PHASE], NULL);
    }
    if (ReadUCharAcquire(&adapter->Sync.ScanCompletePending) == 0) {
        // No MLME scan runs for this task (it was answered or already ended):
        // complete it here, as no confirm will come.
        AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING);
        WdiTaskScanComplete(adapter, port, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_SUCCESS;
    }
    // The firmware's scan is cancelled first: the time-out re-armed below
    // ends the scan (and clears the scanning flag the cancel needs) within
    // a millisecond, and its confirm completes the task.
    NTSTATUS status = KqCmdSendAbortScan(adapter);
    if (p0 != NULL) {
        PPLATFORM_TIMER timer = &p0->Mlme.Timers.Timer[MLME_TIMER_SCAN_REQUEST_TIMEOUT];
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(timer, &cancelled);
        AdapterFlagSet(adapter, ADAPTER_FLAG_HOST_SCAN);
        PlatformSetTimer(p0, timer, 1);
    }
    return status;
}

// ---- the BSS list -----------------------------------------------------------------------------
#define KQ_TAG_BSS_INDICATION KQ_POOL_TAG('Q', 'K', '6', '5')
#define BSS_INDICATION_BUFFER_SIZE (64u + 2u * BSS_FRAME_COPY_SIZE + 64u)

// Link quality 0..100 from the RSSI: -100 dBm and below is 0, -50 and above 100.
static ULONG LinkQualityFromRssi(LONG rssi) {
    if (rssi <= -100) return 0;
    if (rssi >= -50) return 100;
    return (ULONG)(2 * (rssi + 100));
}

void WdiGeneratorBssEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBSS_ENTRY entry) {
    BOOLEAN probe = entry->ProbeRspFrameLen > 24 && entry->ProbeRspFrameLen <= BSS_FRAME_COPY_SIZE;
    BOOLEAN beacon = entry->BeaconFrameLen > 24 && entry->BeaconFrameLen <= BSS_FRAME_COPY_SIZE;
    if (!probe && !beacon) {
        return;
    }
    WDI_BSS_ENTRY_RECORD rec;
    MemoryZero(&rec, sizeof rec);
    MemoryCopy(rec.Bssid, entry->Bssid, 6);
    if (probe) {
        rec.ProbeResponse = entry->ProbeRspFrame + 24;
        rec.ProbeResponseLength = entry->ProbeRspFrameLen - 24u;
    }
    if (beacon) {
        rec.Beacon = entry->BeaconFrame + 24;
        rec.BeaconLength = entry->BeaconFrameLen - 24u;
    }
    rec.Rssi = entry->Rssi;
    rec.LinkQuality = LinkQualityFromRssi(entry->Rssi);
    rec.Channel = entry->Channel;
    rec.Band = (entry->Channel < 36) ? 1 : 2;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    rec.HostTimestamp = (ULONG64)now.QuadPart;
    PUCHAR buf = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buf, BSS_INDICATION_BUFFER_SIZE, KQ_TAG_BSS_INDICATION))) {
        DBG_ERROR(DBG_COMP_SCAN, "no buffer for a BSS entry indication");
        return;
    }
    ULONG n = WdiTlvGenerateBssEntry(&rec, buf, BSS_INDICATION_BUFFER_SIZE);
    if (n != 0) {
        WdiEventIndicateStatus(adapter, NULL, (USHORT)port->PortNumber, NULL, NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST,
                               0, NDIS_STATUS_SUCCESS, buf, n, 1);
    }
    FreeMemoryWithMetaData(buf, BSS_INDICATION_BUFFER_SIZE);
}

static BOOLEAN BssidIsZero(const UCHAR* b) {
    for (ULONG i = 0; i < 6; i++) {
        if (b[i] != 0) return FALSE;
    }
    return TRUE;
}

NDIS_STATUS WdiPropertyGetBssEntryList(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    KQ_UNUSED(request);
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL) {
        return NDIS_STATUS_SUCCESS;
    }
    PMLME_CONTEXT m = &adapter->Mlme;
    BOOLEAN locked = FALSE;
    PBSS_ENTRY table = m->ScanTab.BssEntry;
    ULONG count = m->ScanTab.BssNr;
    if (m->Reposit.Entry != NULL && m->Reposit.RepositNr > 0) {
        for (ULONG tries = 0; tries < 100 && !locked; tries++) {
            locked = InterlockedCompareExchange(&m->Reposit.RepositBusy, 1, 0) == 0;
            if (!locked) NdisMSleep(100);
        }
        if (!locked) {
            // The merge holds the repository: answer from the scan table
            // rather than read a table that is being rewritten.
            DBG_WARN(DBG_COMP_SCAN, "repository busy: BSS list from the scan table");
        } else {
            table = m->Reposit.Entry;
            count = m->Reposit.RepositNr;
        }
    }
    if (count > MAX_LEN_OF_BSS_TABLE) count = MAX_LEN_OF_BSS_TABLE;
    UCHAR order[MAX_LEN_OF_BSS_TABLE];
    for (ULONG i = 0; i < MAX_LEN_OF_BSS_TABLE; i++) order[i] = (UCHAR)i;
    if (m->Reposit.ScanListByRssi && (locked || m->Reposit.RepositNr == 0)) {
        MlmeSortBssListByRssi(adapter, order);
    }
    for (ULONG i = 0; i < count; i++) {
        ULONG idx = m->Reposit.ScanListByRssi ? order[i] : i;
        if (idx >= count) continue;
        if (BssidIsZero(table[idx].Bssid)) {
            DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_VERBOSE, "BSS entry %u has no BSSID: skipped", (unsigned)idx);
            continue;
        }
        WdiGeneratorBssEntry(adapter, port, &table[idx]);
    }
    if (locked) InterlockedExchange(&m->Reposit.RepositBusy, 0);
    KeQuerySystemTime(&adapter->Sync.LastBssListQuery);
    return NDIS_STATUS_SUCCESS;
}
