// The send-association-response task and the disassociation of an access
// point's client (see WdiApAssocTask.h).
#include "platform/wdi/WdiApAssocTask.h"

#include "Common/FwCmdBuilder.h"
#include "Common/ap/ApMlme.h"
#include "Common/mlme/Mlme.h"
#include "os/wdi_ap.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiApIndication.h"
#include "platform/wdi/WdiEvent.h"

namespace {

// Carries out two host decisions about an access point's clients: answering a waiting association
// request and disassociating a client. An answer is checked step by step under the machine gate,
// its elements are stored in the port's group-owner block, and the response path then sends the
// frame. A refusal completes the task at once through the same completion indication the response
// path uses. Disassociation checks the port type and passes the peer address to the access-point
// code.
BOOLEAN RunsAccessPoint(const PORT_BLOCK* port) {
    return port->PortType == PORT_TYPE_P2P_GO || port->PortType == PORT_TYPE_SOFT_AP;
}

// Completes the task without TLVs and hands the status back, so a caller can return the result
// directly. The indication goes out only while this task is still the pending one.
NDIS_STATUS Refuse(PADAPTER_BLOCK adapter, NDIS_STATUS status, const char* why) {
    DBG_WARN(DBG_COMP_AP, "association response: %s: 0x%08x", why, (unsigned)status);
    WdiEventIndicationSendApAssociationResponseComplete(adapter, NULL, status);
    return status;
}

NDIS_STATUS SendApAssociationResponse(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return Refuse(adapter, STATUS_UNSUCCESSFUL, "no port");
    if (!RunsAccessPoint(port)) return Refuse(adapter, STATUS_NOT_SUPPORTED, "the port runs no access point");
    const WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS* p =
        (const WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS*)adapter->Wdi.TaskCb.TaskParamBuffer;
    if (p == NULL) return Refuse(adapter, NDIS_STATUS_INVALID_DATA, "no parameters");
    UCHAR peer[6];
    MemoryCopy(peer, p->PeerMacAddress, 6);
    UCHAR accept = p->AcceptRequest ? 1 : 0;
    USHORT status = p->ReasonCode;
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, peer);
    if (entry == NULL) return Refuse(adapter, STATUS_UNSUCCESSFUL, "no entry for the peer");
    // This check comes before the elements are stored, so an answer nobody waits for leaves the
    // port's stored response elements as they were.
    if (!ApPeerOf(port, entry)->HostPending) {
        return Refuse(adapter, STATUS_INVALID_DEVICE_STATE, "the peer's request is not waiting for the host");
    }
    // The elements of the answer go into the response (a group owner's).
    ULONG ies = (p->Present & WDI_AP_ASSOC_RSP_PRESENT_IES) ? p->ResponseIesLength : 0;
    if (ies > sizeof(port->Go.AssocRspIes)) return Refuse(adapter, NDIS_STATUS_INVALID_LENGTH, "response elements too long");
    if (ies != 0) MemoryCopy(port->Go.AssocRspIes, p->ResponseIes, ies);
    // The length is written even when it is 0. Without that, an answer that brings no elements
    // would send those of the previous one.
    port->Go.AssocRspIesLength = (USHORT)ies;
    DBG_INFO(DBG_COMP_AP, "port %u: host %s %02x:%02x:%02x:%02x:%02x:%02x (status %u)", (unsigned)port->PortNumber,
             accept ? "accepts" : "refuses", peer[0], peer[1], peer[2], peer[3], peer[4], peer[5], (unsigned)status);
    // The response path completes the task with the frame it sent; the
    // parameters (in the task's copy of the message) are not read after it.
    NTSTATUS result = ApAssocHostResponse(adapter, port, peer, accept, status);
    // These two results are completed here, as refusals. An invalid parameter is reported as
    // STATUS_UNSUCCESSFUL, the same status a peer without an entry gets.
    if (result == STATUS_INVALID_PARAMETER || result == STATUS_INVALID_DEVICE_STATE) {
        return Refuse(adapter, result == STATUS_INVALID_PARAMETER ? STATUS_UNSUCCESSFUL : result, "not answered");
    }
    if (accept && NT_SUCCESS(result)) {
        // The client's station record went out with the association; the
        // group's first client also brings the BSS information.
        PortFlagsSet(port, PORT_FLAG_CLEARED_AT_RESET);
        // Later acceptances skip the command while the flag is set. A failed command is only
        // logged, because the client has already been accepted.
        if (!port->Go.FirstClientDone) {
            NTSTATUS bss = KqCmdSetBssInfo(adapter, port);
            if (!NT_SUCCESS(bss)) DBG_WARN(DBG_COMP_AP, "BSS information for the first client: 0x%08x", (unsigned)bss);
            port->Go.FirstClientDone = 1;
        }
    }
    // Every NT success code becomes NDIS_STATUS_SUCCESS. STATUS_PENDING (0x103), for example,
    // passes NT_SUCCESS and would otherwise reach the caller as a pending request.
    return NT_SUCCESS(result) ? NDIS_STATUS_SUCCESS : (NDIS_STATUS)result;
}

}  // namespace

NDIS_STATUS WdiTaskSendApAssociationResponse(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    // The gate spans the whole handler, so the peer's entry, its waiting state and the response
    // belong to one machine action. It is left only when this call actually entered it.
    BOOLEAN gated = MlmeActionEnter(adapter);
    NDIS_STATUS status = SendApAssociationResponse(adapter, request);
    if (gated) MlmeActionLeave(adapter);
    return status;
}

NDIS_STATUS NdisWdiSetOidDot11DisassociatePeerRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                                      USHORT reason) {
    if (port == NULL || peer == NULL) return STATUS_UNSUCCESSFUL;
    // Port type 0 is let through to the access-point code together with the two access-point
    // types; the other types end here with success.
    if (!RunsAccessPoint(port) && port->PortType != 0) {
        // A station or Wi-Fi Direct port has no clients to let go.
        return NDIS_STATUS_SUCCESS;
    }
    DBG_INFO(DBG_COMP_AP, "port %u: host disassociates %02x:%02x:%02x:%02x:%02x:%02x, reason %u",
             (unsigned)port->PortNumber, peer[0], peer[1], peer[2], peer[3], peer[4], peer[5], (unsigned)reason);
    NTSTATUS status = ApOidDisassociatePeerRequest(adapter, port, peer);
    return NT_SUCCESS(status) ? NDIS_STATUS_SUCCESS : (NDIS_STATUS)status;
}
