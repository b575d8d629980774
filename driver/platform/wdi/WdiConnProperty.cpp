// The connection-support properties (see WdiConnProperty.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiConnProperty.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwEventHandler.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeConnect.h"
#include "os/wdi_connect.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiStaTask.h"

#define NDIS_STATUS_INVALID_DATA_VALUE ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_INVALID_OID_VALUE ((NDIS_STATUS)0xC0010017L)
#define KQ_TAG_CONN_PROPERTY KQ_POOL_TAG('Q', 'K', '3', '4')
#define POWER_SAVE_FAST 2u
#define POWER_SAVE_OFF 0u
#define FT_RSN_COPY 40u

static BOOLEAN SameBssid(const UCHAR* a, const UCHAR* b) {
    for (ULONG i = 0; i < 6; i++) {
        if (a[i] != b[i]) return FALSE;
    }
    return TRUE;
}

static PVOID Parsed(PNDIS_OID_REQUEST request) { return request->MiniportReserved[1]; }

NDIS_STATUS WdiPropertySetAssociationParameters(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_ASSOCIATION_PARAMETERS* p = (const WDI_SET_ASSOCIATION_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA_VALUE;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (p->BssCount == 0 || p->Bss == NULL) return NDIS_STATUS_SUCCESS;
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    const WDI_CONNECT_BSS_ENTRY* e = &p->Bss[0];
    NTSTATUS last = STATUS_SUCCESS;
    if (e->Present & WDI_CONNECT_BSS_PMKID) {
        WdiEmptyPmkidCache(adapter);
        MemoryCopy(adapter->Wdi.Conn.Pmkid[0].Bssid, e->Bssid, 6);
        MemoryCopy(adapter->Wdi.Conn.Pmkid[0].Pmkid, e->Pmkid, 16);
        adapter->Wdi.Conn.PmkidCount = 1;
    }
    if (e->Present & WDI_CONNECT_BSS_EXTRA_IES) {
        MemoryCopy(port->Wdi.Conn.AssocBssid, e->Bssid, 6);
        MemoryCopy(port->IeAddress, e->Bssid, 6);
        last = WdiReplacePortElements(adapter, port, WDI_PORT_IE_EXTRA_ASSOC, e->ExtraIes, e->ExtraIesLength,
                                      KQ_TAG_CONN_PROPERTY);
    }
    if (SameBssid(e->Bssid, adapter->Wdi.Conn.JoinBssid)) {
        if ((e->Present & WDI_CONNECT_BSS_FT_INITIAL) && !(e->Present & WDI_CONNECT_BSS_FT_REASSOC) &&
            e->Mde != NULL) {
            last = WdiReplacePortElements(adapter, port, WDI_PORT_IE_MDE, e->Mde, e->MdeLength, KQ_TAG_CONN_PROPERTY);
        }
        if ((e->Present & WDI_CONNECT_BSS_FT_REASSOC) && e->Mde != NULL && e->Fte != NULL) {
            last = WdiReplacePortElements(adapter, port, WDI_PORT_IE_MDE, e->Mde, e->MdeLength, KQ_TAG_CONN_PROPERTY);
            NTSTATUS fte =
                WdiReplacePortElements(adapter, port, WDI_PORT_IE_FTE, e->Fte, e->FteLength, KQ_TAG_CONN_PROPERTY);
            if (!NT_SUCCESS(fte)) last = fte;
            MemoryCopy(port->Wdi.Conn.PmkR0Name, e->PmkR0Name, 16);
        }
    } else if (e->Present & (WDI_CONNECT_BSS_FT_INITIAL | WDI_CONNECT_BSS_FT_REASSOC)) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "fast-transition elements for another BSS: ignored");
    }
    return NT_SUCCESS(last) ? NDIS_STATUS_SUCCESS : (NDIS_STATUS)last;
}

NDIS_STATUS WdiPropertySetConnectionQuality(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_CONNECTION_QUALITY_PARAMETERS* p = (const WDI_SET_CONNECTION_QUALITY_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA_VALUE;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    if (p->LowLatencyPresent) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "low-latency parameters %u, %u", p->LowLatency[0],
                  p->LowLatency[1]);
    }
    BOOLEAN connected = (port->PortFlags & PORT_FLAG_STA_CONNECTED) != 0;
    switch (p->Quality) {
    case 1:
        adapter->Wdi.Conn.ConnectionQualityHint = 1;
        if (adapter->Registry.PsEnable != 0 && connected) {
            NTSTATUS s = KqCmdSetPowerCtrl(adapter, port, POWER_SAVE_FAST);
            if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_CONNECT, "power save not set 0x%08x", (unsigned)s);
        } else if (adapter->Registry.LowPowerEnable != 0) {
            (void)ProcessSleepyInfoEvent(adapter, NULL, 0);
        }
        return NDIS_STATUS_SUCCESS;
    case 2: {
        if (port->PortType == 0 || port->PortType == PORT_TYPE_SOFT_AP) return NDIS_STATUS_INVALID_OID_VALUE;
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        PPORT_BLOCK device = MlmeSyncGetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
        if (device != NULL) device->Wdi.Conn.LastScanCompletion = now;
        adapter->Wdi.Conn.LastScanOrConnect = now;
        port->Wdi.Conn.ConnectionQuality = 1;
        return NDIS_STATUS_SUCCESS;
    }
    case 3:
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "connection quality hint 3");
        return NDIS_STATUS_SUCCESS;
    case 4:
        adapter->Wdi.Conn.ConnectionQualityHint = 0;
        if (adapter->Registry.PsEnable != 0 && connected) {
            NTSTATUS s = KqCmdSetPowerCtrl(adapter, port, POWER_SAVE_OFF);
            if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_CONNECT, "power save not cleared 0x%08x", (unsigned)s);
        }
        return NDIS_STATUS_SUCCESS;
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

NDIS_STATUS WdiPropertySetFastBssTransitionParameters(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    if (!(c->FtRoam && c->FtKey && c->AuthResponseSeen && port->Mlme.AuthMachine.CurrState == 1)) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "port %u waits for no fast-transition parameters",
                  (unsigned)port->PortNumber);
        return NDIS_STATUS_SUCCESS;
    }
    const WDI_SET_FAST_BSS_TRANSITION_PARAMETERS* p = (const WDI_SET_FAST_BSS_TRANSITION_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA_VALUE;
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_AUTH_TIMEOUT], &cancelled);
    USHORT result = WDI_FT_RESULT_NOT_READY;
    NTSTATUS last = STATUS_SUCCESS;
    if (p->Status != 0) {
        c->FtReady = 0;
    } else {
        if (p->RsnIe != NULL) {
            MemoryZero(c->RsnIe, sizeof(c->RsnIe));
            MemoryCopy(c->RsnIe, p->RsnIe, p->RsnIeLength < FT_RSN_COPY ? p->RsnIeLength : FT_RSN_COPY);
        }
        if (p->Mde != NULL) {
            last = WdiReplacePortElements(adapter, port, WDI_PORT_IE_MDE, p->Mde, p->MdeLength, KQ_TAG_CONN_PROPERTY);
        }
        if (p->Fte != NULL) {
            NTSTATUS s = WdiReplacePortElements(adapter, port, WDI_PORT_IE_FTE, p->Fte, p->FteLength, KQ_TAG_CONN_PROPERTY);
            if (!NT_SUCCESS(s)) last = s;
        }
        BOOLEAN complete = p->RsnIe != NULL && p->Mde != NULL && p->Fte != NULL &&
                           port->Ie[WDI_PORT_IE_MDE].Buffer != NULL && port->Ie[WDI_PORT_IE_FTE].Buffer != NULL;
        c->FtReady = complete ? 1 : 0;
        result = complete ? WDI_FT_RESULT_READY : WDI_FT_RESULT_NOT_READY;
    }
    port->Mlme.AuthMachine.CurrState = 0;
    if (!MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, WDI_FT_RESULT_MSG, sizeof(result), &result)) {
        DBG_WARN(DBG_COMP_CONNECT, "fast-transition result not queued");
    }
    return NT_SUCCESS(last) ? NDIS_STATUS_SUCCESS : (NDIS_STATUS)last;
}
