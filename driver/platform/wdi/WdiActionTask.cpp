// The host's generic action-frame send tasks (see WdiActionTask.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiActionTask.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAction.h"
#include "os/wdi_action.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/Wdi.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Starts the host's request and response action-frame sends through one shared routine. The parsed
// task parameters are repacked into an ACTION_SEND_PARAMS, and the isRequest flag picks which
// sender receives it. The sender runs inside the machine gate, which is released before a failure
// is handled. A sender that refuses leads to an internal command on the control queue, so the
// task's end is reached from there and not from this call.
static NDIS_STATUS SendTask(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, BOOLEAN isRequest) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    if (cb->TaskParamBuffer == NULL || cb->TaskParamBufferLength < sizeof(WDI_TASK_SEND_ACTION_FRAME_PARAMETERS)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const WDI_TASK_SEND_ACTION_FRAME_PARAMETERS* w = (const WDI_TASK_SEND_ACTION_FRAME_PARAMETERS*)cb->TaskParamBuffer;
    ACTION_SEND_PARAMS p;
    p.Channel = w->ChannelNumber;
    MemoryCopy(p.Peer, w->PeerMacAddress, 6);
    p.DwellMs = w->SendTimeoutMs;
    p.SecondMs = w->PostAckDwellTimeMs;
    // Only the pointer and length are passed on, while the peer address above is copied. The body
    // must therefore stay in place at least until the sender returns.
    p.Body = w->Body;
    p.BodyLength = w->BodyLength;
    // The machine's state and the port's connection are read as one step
    // of the machines.
    BOOLEAN gated = MlmeActionEnter(adapter);
    NDIS_STATUS status = isRequest ? NdisWdiSendRequestActionFrame(adapter, port, &p)
                                   : NdisWdiSendResponseActionFrame(adapter, port, &p);
    if (gated) MlmeActionLeave(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_WARN(DBG_COMP_WDI, "action frame send of %u bytes not started: 0x%08x", (unsigned)p.BodyLength,
                 (unsigned)status);
        // A failed start takes the same command as a send that timed out. The command carries no
        // payload, so the failing status is found only in the log line and the return value.
        NTSTATUS q = KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_ACTION_FRAME_TIMEOUT, NULL, 0);
        if (!NT_SUCCESS(q)) DBG_ERROR(DBG_COMP_WDI, "action frame failure not queued: 0x%08x", (unsigned)q);
    }
    return status;
}

NDIS_STATUS WdiTaskSendRequestActionFrame(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return SendTask(adapter, request, TRUE);
}

NDIS_STATUS WdiTaskSendResponseActionFrame(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return SendTask(adapter, request, FALSE);
}
