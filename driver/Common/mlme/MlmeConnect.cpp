// The connect and disconnect requests (see MlmeConnect.h).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"

#define DISCONNECT_STALLS 2000u   // 100 ms of 50 us stalls

// The host's connection settings (the connect or roam task's record) become
// what the connection control joins: the SSID, the BSS type, the BSSIDs it
// may choose and the algorithm and cipher its candidates must offer.
static void TakeHostSettings(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PWDI_PORT_CONNECTION w = &port->Wdi.Conn;
    // An access point's port keeps the SSID text it announces; a station's
    // is the host's SSID record of the connect (length word, then the text).
    const UCHAR* ssid = w->DesiredSsid;
    ULONG ssidLen = w->DesiredSsidLength;
    if (ssidLen == 0) {
        ssidLen = (ULONG)w->SsidRecord[0] | ((ULONG)w->SsidRecord[1] << 8) | ((ULONG)w->SsidRecord[2] << 16) |
                  ((ULONG)w->SsidRecord[3] << 24);
        ssid = w->SsidRecord + 4;
    }
    if (ssidLen > sizeof(port->Sync.DesiredSsid) || ssidLen > sizeof(w->SsidRecord) - 4) ssidLen = 0;
    MemoryZero(port->Sync.DesiredSsid, sizeof(port->Sync.DesiredSsid));
    MemoryCopy(port->Sync.DesiredSsid, ssid, ssidLen);
    port->Sync.DesiredSsidLen = (UCHAR)ssidLen;
    adapter->Mlme.DesiredBssType = adapter->Wdi.Conn.NetworkType != 0 ? adapter->Wdi.Conn.NetworkType
                                                                       : (UCHAR)BSS_TYPE_INFRA;
    PMLME_PORT_STATE m = &port->Mlme;
    ULONG count = w->AllowedBssidCount;
    if (count > sizeof(m->DesiredBssid) / 6) count = sizeof(m->DesiredBssid) / 6;
    m->AcceptAnyBssid = (w->AnyBssid || count == 0) ? 1 : 0;
    m->DesiredBssidCount = (UCHAR)count;
    for (ULONG i = 0; i < count; i++) MemoryCopy(m->DesiredBssid[i], w->AllowedBssids[i], 6);
    if (port->Defaults.AuthAlgorithm <= 0xFFu) {
        m->AuthAlgorithm = (UCHAR)port->Defaults.AuthAlgorithm;
    } else {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: vendor algorithm 0x%x leaves the candidate filter's as it was",
                 (unsigned)port->PortNumber, (unsigned)port->Defaults.AuthAlgorithm);
    }
    m->PairwiseCipher = port->Conn.ConfiguredCipher;
    // SAE is the host's unless a cached PMKID lets the station reuse its PMK.
    // The receive path reads the flag while the host's connect sets it.
    WriteUCharRelease(&port->Conn.SaeFlag,
                      (port->Defaults.AuthAlgorithm == BSS_AUTH_SAE && port->Wdi.Conn.SaeNeeded) ? 1 : 0);
}

NTSTATUS MlmeConnectRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return STATUS_UNSUCCESSFUL;
    TakeHostSettings(adapter, port);
    PWDI_ADAPTER_CONNECTION c = &adapter->Wdi.Conn;
    c->ConnectionSsid[0] = 0;   // the connect SSID is taken anew
    if (port->Mlme.CntlMachine.CurrState != 0 && !AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        MlmeRestartStateMachine(adapter, port);
    }
    c->ConnectionPending = 1;
    c->ConnectionIndicated = 0;
    adapter->Connect.ConnectPending = 1;
    // This connect's link up is the one that completes it (a roam's too).
    adapter->Connect.ConnectionIndicated = 0;
    KeQuerySystemTime(&c->LastScanOrConnect);
    // The Wi-Fi Direct device's discovery state comes back at disconnect.
    PPORT_BLOCK device = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    if (device != NULL) device->P2p.SavedDiscoveryState = device->P2p.DiscoveryState.Load();
    PPLATFORM_TIMER timer = &port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_START];
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(timer, &cancelled);
    PlatformSetTimer(port, timer, MLME_CONNECT_START_TIMEOUT_MS);
    if (!MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, OID_DOT11_CONNECT_REQUEST, 0, NULL)) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: connect message not queued", (unsigned)port->PortNumber);
    }
    port->Wdi.Conn.ConnectProgress = MLME_CONNECT_PROGRESS_CONNECTING;
    DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "port %u: connection requested", (unsigned)port->PortNumber);
    return STATUS_SUCCESS;
}

void MlmeAutoReconnectLastSSID(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL || AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        DBG_INFO(DBG_COMP_CONNECT, "reconnect to the last SSID: radio off or no port");
        return;
    }
    // A WPS run reconnects to the access point it chose; one that has not
    // chosen one yet joins the last SSID as any connect does.
    static const UCHAR kNone[6] = {0, 0, 0, 0, 0, 0};
    if (port->Mlme.WpsState >= 2 && port->Mlme.WpsState <= 17 && !MemoryEqual(port->Mlme.WpsApBssid, kNone, 6)) {
        MlmeCntlReconnectByBssid(adapter, port);
        return;
    }
    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0 || port->Mlme.CntlMachine.CurrState != CNTL_IDLE) {
        DBG_INFO(DBG_COMP_CONNECT, "reconnect to the last SSID: port %u connected or busy", (unsigned)port->PortNumber);
        return;
    }
    // The connect SSID: a length byte, then the text (empty is usable).
    const UCHAR* connect = adapter->Wdi.Conn.ConnectionSsid;
    BOOLEAN usable = MlmeValidateSsid(connect + 1, connect[0]);
    if (!usable && port->PortType == PORT_TYPE_P2P_CLIENT) {
        usable = MlmeValidateSsid(adapter->Mlme.JoinSsid, adapter->Mlme.JoinSsidLen);
    }
    if (!usable) {
        DBG_WARN(DBG_COMP_CONNECT, "reconnect to the last SSID: the connect SSID is not usable");
        return;
    }
    adapter->Connect.Join.ReconnectLastSsid = 1;
    port->Wdi.Conn.ConnectProgress = MLME_CONNECT_PROGRESS_CONNECTING;
    adapter->Mlme.Reposit.RepositRefresh = 1;
    if (!MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, OID_DOT11_CONNECT_REQUEST, 0, NULL)) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: reconnect message not queued", (unsigned)port->PortNumber);
    }
}

NTSTATUS DisconnectRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PULONG result1, PULONG result2, ULONG flag,
                           PUCHAR data) {
    if (result1 != NULL) *result1 = 0;
    if (result2 != NULL) *result2 = 0;
    if (adapter == NULL || port == NULL) return STATUS_UNSUCCESSFUL;
    adapter->Wdi.Conn.ConnectionSsid[0] = 0;
    if (port->Mlme.WpsState != 0) WscStop(adapter, port);
    if (port->Wdi.Conn.ConnectProgress != MLME_CONNECT_PROGRESS_CONNECTING) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "port %u: no connection to drop",
                  (unsigned)port->PortNumber);
        return STATUS_INVALID_DEVICE_STATE;
    }
    port->Wdi.Conn.ConnectProgress = MLME_CONNECT_PROGRESS_DISCONNECTING;
    // The send handler gives every frame back from here until the next connect.
    port->DisconnectInProgress.Store(1);
    ULONG status = (flag == 1) ? 3u : 7u;
    ULONG reasonBase = (flag == 1) ? 0x6Eu : 0x6Fu;
    if (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) {
        if (port->Mlme.CntlMachine.CurrState != 0) MlmeRestartStateMachine(adapter, port);
        // The disassociation request: the BSSID, then the 16-bit reason
        // (the record's, else 8: the station leaves).
        USHORT reason = 8;
        if (data != NULL) reason = (USHORT)(data[6] | (data[7] << 8));
        if (reason == 0) reason = 8;
        MLME_DISASSOC_REQUEST req;
        MemoryCopy(req.Addr, port->CurrentBssid, 6);
        req.Reason = reason;
        MLME_QUEUE_ELEMENT element;
        MemoryZero(&element, sizeof(element));
        element.Machine = ASSOC_STATE_MACHINE;
        element.MsgType = MT2_MLME_DISASSOC_REQ;
        element.MsgLen = sizeof req;
        element.PortNum = port->PortNumber;
        MemoryCopy(element.Msg, &req, sizeof req);
        MlmeAssocDisassocReqAction(adapter, &element);
        for (ULONG i = 0; i < DISCONNECT_STALLS; i++) KeStallExecutionProcessor(50);
        UCHAR left[6];   // the link down clears the port's BSSID; the host is told the one left
        MemoryCopy(left, port->CurrentBssid, 6);
        MlmeCntLinkDown(port, 0);
        PlatformIndicateDisassociation(adapter, port, left, status, reasonBase);
    } else if (PortFlagsWhole(port) & PORT_FLAG_OTHER_CONNECTED) {
        static const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        MlmeCntLinkDown(port, 0);
        PlatformIndicateDisassociation(adapter, port, broadcast, status, reasonBase + 2);
    }
    // A Wi-Fi Direct device that listened before the connection listens again
    // a second after it, unless a channel is still held.
    PPORT_BLOCK device = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    if (device != NULL && PortInUseWhole(device)) {
        device->P2p.DiscoveryState.Store(device->P2p.SavedDiscoveryState);
        PPLATFORM_TIMER t = &device->Mlme.Timers.Timer[MLME_TIMER_SWITCH_P2P_LISTEN];
        if (device->P2p.DiscoveryState.Load() == P2P_ENABLE_LISTEN_ONLY && adapter->FwEvent.Grant.GrantFlag.Load() != 1 &&
            t->Allocated) {
            PlatformSetTimer(device, t, MLME_SWITCH_P2P_LISTEN_MS);
        }
    }
    return STATUS_SUCCESS;
}
