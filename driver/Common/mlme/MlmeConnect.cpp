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
#include "standin/ConnectRequest.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeCntl.h"

#define MLME_ASSOC_MACHINE 1u
#define MLME_ASSOC_MSG_DISASSOC_REQ 2u
#define DISCONNECT_STALLS 2000u   // 100 ms of 50 us stalls

NTSTATUS MlmeConnectRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return STATUS_UNSUCCESSFUL;
    PWDI_ADAPTER_CONNECTION c = &adapter->Wdi.Conn;
    c->ConnectionSsid[0] = 0;   // the connect SSID is taken anew
    if (port->Mlme.CntlMachine.CurrState != 0 && !AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        MlmeRestartStateMachine(adapter, port);
    }
    c->ConnectionPending = 1;
    c->ConnectionIndicated = 0;
    KeQuerySystemTime(&c->LastScanOrConnect);
    PPLATFORM_TIMER timer = &port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_START];
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(timer, &cancelled);
    PlatformSetTimer(port, timer, MLME_CONNECT_START_TIMEOUT_MS);
    if (!MlmeEnqueue(adapter, port, MLME_CNTL_MACHINE, MLME_CNTL_MSG_CONNECT, 0, NULL)) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: connect message not queued", (unsigned)port->PortNumber);
    }
    port->Wdi.Conn.ConnectProgress = MLME_CONNECT_PROGRESS_CONNECTING;
    DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "port %u: connection requested", (unsigned)port->PortNumber);
    return STATUS_SUCCESS;
}

NTSTATUS DisconnectRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PULONG result1, PULONG result2, ULONG flag,
                           PUCHAR data) {
    if (result1 != NULL) *result1 = 0;
    if (result2 != NULL) *result2 = 0;
    if (adapter == NULL || port == NULL) return STATUS_UNSUCCESSFUL;
    adapter->Wdi.Conn.ConnectionSsid[0] = 0;
    if (port->Wdi.Conn.ConnectProgress != MLME_CONNECT_PROGRESS_CONNECTING) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "port %u: no connection to drop",
                  (unsigned)port->PortNumber);
        return STATUS_INVALID_DEVICE_STATE;
    }
    port->Wdi.Conn.ConnectProgress = MLME_CONNECT_PROGRESS_DISCONNECTING;
    ULONG status = (flag == 1) ? 3u : 7u;
    ULONG reasonBase = (flag == 1) ? 0x6Eu : 0x6Fu;
    if (port->PortFlags & PORT_FLAG_STA_CONNECTED) {
        if (port->Mlme.CntlMachine.CurrState != 0) MlmeRestartStateMachine(adapter, port);
        // The disassociation request: the BSSID, then the 16-bit reason
        // (the record's, else 8: the station leaves).
        USHORT reason = 8;
        if (data != NULL) reason = (USHORT)(data[6] | (data[7] << 8));
        if (reason == 0) reason = 8;
        MLME_QUEUE_ELEMENT element;
        MemoryZero(&element, sizeof(element));
        element.Machine = MLME_ASSOC_MACHINE;
        element.MsgType = MLME_ASSOC_MSG_DISASSOC_REQ;
        element.MsgLen = 8;
        element.PortNum = port->PortNumber;
        MemoryCopy(element.Msg, port->CurrentBssid, 6);
        element.Msg[6] = (UCHAR)reason;
        element.Msg[7] = (UCHAR)(reason >> 8);
        MlmeAssocDisassocReqAction(adapter, &element);
        for (ULONG i = 0; i < DISCONNECT_STALLS; i++) KeStallExecutionProcessor(50);
        UCHAR left[6];   // the link down clears the port's BSSID; the host is told the one left
        MemoryCopy(left, port->CurrentBssid, 6);
        MlmeCntLinkDown(port, 0);
        PlatformIndicateDisassociation(adapter, port, left, status, reasonBase);
    } else if (port->PortFlags & PORT_FLAG_OTHER_CONNECTED) {
        static const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        MlmeCntLinkDown(port, 0);
        PlatformIndicateDisassociation(adapter, port, broadcast, status, reasonBase + 2);
    }
    return STATUS_SUCCESS;
}
