// WDI indication generators (see WdiGenerator.h).
#include "Common/KqBase.h"
#include "os/wdi_power.h"
#include "platform/wdi/WdiGenerator.h"
#include "os/wdi_connect.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "Common/FwNeighbours.h"
#include "Common/mlme/PhyMode.h"
#include "os/wdi_scan.h"
#include "os/wdi_p2p_action.h"

// Radio status TLVs: one WDI_TLV_RADIO_STATE of two bytes.
#define RADIO_STATUS_TLV_BUFFER 16u

// Goes out as unsolicited even when it borrows the pending task's header, so that task stays
// pending. The transaction id is passed as 0 and replaces the one in the borrowed header, which
// keeps the host from taking the status for the task's completion.
void WdiGeneratorRadioStatus(PADAPTER_BLOCK adapter, ULONG portNumber) {
    WDI_INDICATION_RADIO_STATUS_PARAMETERS params;
    MemoryZero(&params, sizeof(params));
    // Any nonzero setting is reported as 1.
    params.RadioState.HardwareRadioState = adapter->Defaults.HardwareRadioState != 0 ? 1 : 0;
    params.RadioState.SoftwareRadioState = adapter->Defaults.SoftwareRadioState != 0 ? 1 : 0;
    UCHAR tlvs[RADIO_STATUS_TLV_BUFFER];
    ULONG written = 0;
    NDIS_STATUS status =
        WdiTlvGenerateIndicationRadioStatus(&params, &adapter->Wdi.TlvContext, tlvs, sizeof(tlvs), &written);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_WDI, "radio status not generated 0x%08x", (unsigned)status);
        return;
    }
    // The pending task's header (and the port it names) when there is one.
    WDI_MESSAGE_HEADER header;
    BOOLEAN haveTask = FALSE;
    // Header and flags are read in one locked step, so a task that is being cleared or recorded at
    // the same time cannot leave a half-written header here.
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    if (adapter->Wdi.TaskCb.Pending && adapter->Wdi.TaskCb.Valid) {
        MemoryCopy(&header, &adapter->Wdi.TaskCb.Header, sizeof(header));
        haveTask = TRUE;
    }
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    // Without a task there is no header to copy, and the port given by the caller names the
    // message instead.
    WdiEventIndicateStatus(adapter, haveTask ? &header : NULL, haveTask ? header.PortId : (USHORT)portNumber, NULL,
                           NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, 0, NDIS_STATUS_SUCCESS, tlvs, written, 1);
}

// Copies the pending task's header and request id; FALSE when none is pending.
static BOOLEAN PendingTaskHeader(PADAPTER_BLOCK adapter, WDI_MESSAGE_HEADER* header, PVOID* requestId) {
    BOOLEAN have = FALSE;
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    if (adapter->Wdi.TaskCb.Pending && adapter->Wdi.TaskCb.Valid) {
        MemoryCopy(header, &adapter->Wdi.TaskCb.Header, sizeof(*header));
        if (requestId != NULL) *requestId = adapter->Wdi.TaskCb.RequestId;
        have = TRUE;
    }
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    return have;
}

// Completes the create-port task with the new port's MAC address and number. Unlike the status
// indications here, it needs a pending task, because header, request id and transaction id are all
// taken from it.
void WdiGeneratorCreatePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS params;
    MemoryZero(&params, sizeof(params));
    MemoryCopy(params.PortAttributes.MacAddress.Address, port->OwnMacAddress, 6);
    params.PortAttributes.PortNumber = (USHORT)port->PortNumber;
    // Holds a four-byte TLV header, the six-byte address and the two-byte port number: 12 of the
    // 16 bytes.
    UCHAR tlvs[16];
    ULONG written = 0;
    NDIS_STATUS status =
        WdiTlvGenerateIndicationCreatePortComplete(&params, &adapter->Wdi.TlvContext, tlvs, sizeof(tlvs), &written);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_WDI, "create-port completion not generated 0x%08x", (unsigned)status);
        return;
    }
    WDI_MESSAGE_HEADER header;
    PVOID requestId = NULL;
    if (!PendingTaskHeader(adapter, &header, &requestId)) {
        DBG_WARN(DBG_COMP_WDI, "create-port completion without a pending task");
        return;
    }
    // The final 0 marks this as a task completion. WdiEventIndicateStatus sends it only if the
    // code equals the completion status in the pending task's row, and then clears the record.
    WdiEventIndicateStatus(adapter, &header, header.PortId, requestId, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE,
                           header.TransactionId, NDIS_STATUS_SUCCESS, tlvs, written, 0);
}

// ---- the connection indications ------------------------------------------------------------
#define KQ_TAG_ASSOC_RESULT KQ_POOL_TAG('Q', 'K', '2', '1')
#define ASSOC_RESULT_FIXED 128u   // the container, BSSID, parameters, phy list and frame headers

// Shared way out for indications that belong to no task: no header, no request id, transaction id
// 0 and status success. A NULL port is reported as port 0.
static void IndicateUnsolicited(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS code, const UCHAR* tlvs,
                                ULONG length) {
    WdiEventIndicateStatus(adapter, NULL, (USHORT)(port != NULL ? port->PortNumber : 0), NULL, code, 0,
                           NDIS_STATUS_SUCCESS, tlvs, length, 1);
}

// Reports the outcome of an association together with the frames behind it. It is sent as
// unsolicited so that the connect or roam task stays pending for its own completion. The sanity
// check still applies to this code: with neither task pending, or with its mark already set, the
// result is not sent.
void WdiGeneratorAssociationResult(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_ASSOCIATION_RESULT_RECORD* r) {
    // The three frame lengths come on top of the fixed part: a 100-byte request, a 150-byte
    // response and a 300-byte beacon give 128 + 550 = 678 bytes. A field added to the generated
    // TLVs must also fit in the fixed part.
    ULONG capacity = ASSOC_RESULT_FIXED + r->AssocRequestLength + r->AssocResponseLength + r->BeaconProbeLength;
    PUCHAR buf = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buf, capacity, KQ_TAG_WDI_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the association result");
        return;
    }
    // The generator returns the number of bytes used, and 0 means failure; that count, not the
    // capacity, is what gets sent.
    ULONG n = WdiTlvGenerateAssociationResult(r, buf, capacity);
    if (n == 0) {
        DBG_ERROR(DBG_COMP_WDI, "association result not generated");
    } else {
        WDI_MESSAGE_HEADER header;
        BOOLEAN task = PendingTaskHeader(adapter, &header, NULL);
        // The header status only tells success from failure; the exact association status is left
        // to the record given to the TLV generator.
        NDIS_STATUS completion = r->AssocStatus != 0 ? STATUS_UNSUCCESSFUL : NDIS_STATUS_SUCCESS;
        WdiEventIndicateStatus(adapter, task ? &header : NULL,
                               task ? header.PortId : (USHORT)(port != NULL ? port->PortNumber : 0), NULL,
                               NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT, 0, completion, buf, n, 1);
    }
    // Reached on both outcomes. WdiEventIndicateStatus copies the TLVs into its own buffer, so
    // this one is no longer needed. The same capacity must be passed as at allocation.
    FreeMemoryWithMetaData(buf, capacity);
}

// Called before the disconnect completion, while the disconnect task's record still exists. It
// does not end that task itself.
void WdiGeneratorDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG reason) {
    // Six bytes of address and four of reason behind a four-byte TLV header take 14 of the 16
    // bytes.
    UCHAR tlvs[16];
    ULONG n = WdiTlvGenerateDisassociation(peer, reason, tlvs, sizeof(tlvs));
    if (n == 0) {
        DBG_ERROR(DBG_COMP_WDI, "disassociation not generated");
        return;
    }
    // On the disconnect task's header while it is pending; else a header
    // naming only the port.
    WDI_MESSAGE_HEADER header;
    BOOLEAN task = PendingTaskHeader(adapter, &header, NULL) && adapter->Wdi.TaskCb.PendingOid == OID_WDI_TASK_DISCONNECT;
    if (!task) {
        // The header may already hold another task's contents, for instance those of a pending
        // connect, so it is cleared before the port is filled in.
        MemoryZero(&header, sizeof(header));
        header.PortId = (USHORT)(port != NULL ? port->PortNumber : 0);
    }
    // Unsolicited: the host tells it from the task's completion by its
    // transaction id 0.
    WdiEventIndicateStatus(adapter, &header, header.PortId, NULL, NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 0,
                           NDIS_STATUS_SUCCESS, tlvs, n, 1);
}

// The rates are in kbit/s, as WdiEventIndicateLinkStateChange converts them. The stack buffer is
// enough because the message holds fixed-size fields and no frame.
void WdiGeneratorLinkStateChange(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG txKbps,
                                 ULONG rxKbps, UCHAR linkQuality) {
    UCHAR tlvs[24];
    ULONG n = WdiTlvGenerateLinkStateChange(peer, txKbps, rxKbps, linkQuality, tlvs, sizeof(tlvs));
    if (n == 0) {
        DBG_ERROR(DBG_COMP_WDI, "link state change not generated");
        return;
    }
    IndicateUnsolicited(adapter, port, NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE, tlvs, n);
}

void WdiGeneratorRoamingNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason) {
    // One TLV: a four-byte header and the four-byte reason fill these 8 bytes exactly, so a
    // further field needs a larger buffer.
    UCHAR tlvs[8];
    ULONG n = WdiTlvGenerateRoamingNeeded(reason, tlvs, sizeof(tlvs));
    if (n == 0) return;
    IndicateUnsolicited(adapter, port, NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED, tlvs, n);
}

// The code selects which access point the request is about. Code 159 names the stored
// fast-transition target, while 64, 261 and 262 name the current BSSID. Other codes send nothing,
// so a new one needs a case here.
void WdiGeneratorAssociationParametersRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG code) {
    if (port == NULL) return;
    const UCHAR* bssid = NULL;
    switch (code) {
    case 159:
        bssid = port->Wdi.Conn.FtTarget;
        // Recorded before the request is sent, so the mark is already in place if the host answers
        // while the indication is still running.
        port->Wdi.Conn.FtRequested = 1;
        break;
    case 261:
    case 262:
    case 64:
        bssid = port->CurrentBssid;
        break;
    default:
        DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_VERBOSE, "association-parameters request %u: nothing to ask",
                  (unsigned)code);
        return;
    }
    UCHAR tlvs[80];
    // `code == 159` hands the generator the same distinction as the switch above; a change to one
    // must be made in the other.
    ULONG n = WdiTlvGenerateAssociationParametersRequest((USHORT)code, bssid, 0, port->Wdi.Conn.LastLinkQuality,
                                                         port->Channel, 0, code == 159, 10, 1, tlvs, sizeof(tlvs));
    if (n == 0) return;
    IndicateUnsolicited(adapter, port, NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST, tlvs, n);
}

// 4 + 6 bytes for the BSSID TLV and 4 for each of the two frame headers: 10 + 8 = 18.
#define FT_PARAMS_NEEDED_FIXED 18u   // the BSSID TLV and two TLV headers

void WdiGeneratorFTAssocParamsNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid) {
    if (port == NULL || bssid == NULL) return;
    const MLME_STA_PORT* sta = &port->Mlme.Sta;
    // Sized for the stored authentication request and response: with 90 and 120 bytes this gives
    // 18 + 210 = 228. The lengths are read again for the generator call below, which is bounded by
    // this capacity.
    ULONG capacity = FT_PARAMS_NEEDED_FIXED + sta->FtAuthReqLen + sta->FtAuthRspLen;
    PUCHAR buf = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buf, capacity, KQ_TAG_WDI_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the FT parameters request");
        return;
    }
    ULONG n = WdiTlvGenerateFtAssocParamsNeeded(bssid, sta->FtAuthReq, sta->FtAuthReqLen, sta->FtAuthRsp,
                                                sta->FtAuthRspLen, buf, capacity);
    if (n == 0) {
        DBG_ERROR(DBG_COMP_WDI, "FT parameters request not generated");
    } else {
        IndicateUnsolicited(adapter, port, NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED, buf, n);
    }
    FreeMemoryWithMetaData(buf, capacity);
}

#define SAE_PARAMS_NEEDED_FIXED 32u   // BSSID, type, status and their headers
#define SAE_STATUS_INTERNAL_AUTH_FAILURE 3u

// Asks the host for the next SAE step. The peer comes from the received frame when there is one;
// otherwise, as when an exchange is started, `peer` must name it. Without either nothing is sent.
void WdiGeneratorEventIndicateSAEAuthParamsNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame,
                                                  ULONG length, const UCHAR* peer, ULONG type) {
    if (port == NULL) return;
    // 24 bytes are the MAC header. A shorter frame is treated like no frame at all, so neither the
    // address nor the body is read from it.
    const BOOLEAN withFrame = frame != NULL && length >= 24;
    // Offset 10 is address 2, the transmitter of the received frame.
    const UCHAR* bssid = withFrame ? frame + 10 : peer;
    if (bssid == NULL) {
        DBG_WARN(DBG_COMP_WDI, "SAE parameters request without a peer");
        return;
    }
    const UCHAR* body = withFrame ? frame + 24 : NULL;
    // A frame of 128 bytes leaves a body of 104, and the buffer is then 32 + 104 = 136 bytes.
    ULONG bodyLength = withFrame ? length - 24 : 0;
    ULONG capacity = SAE_PARAMS_NEEDED_FIXED + bodyLength;
    PUCHAR buf = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buf, capacity, KQ_TAG_WDI_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the SAE parameters request");
        return;
    }
    // The one body goes into the commit or the confirm slot according to `type`, and the other
    // slot gets NULL. For other types both are NULL. The status value is flagged as present only
    // for the error type.
    ULONG n = WdiTlvGenerateSaeAuthParamsNeeded(
        bssid, type, type == WDI_SAE_INDICATION_COMMIT_RESPONSE ? body : NULL, bodyLength,
        type == WDI_SAE_INDICATION_CONFIRM_RESPONSE ? body : NULL, bodyLength, type == WDI_SAE_INDICATION_ERROR,
        SAE_STATUS_INTERNAL_AUTH_FAILURE, buf, capacity);
    if (n == 0) {
        DBG_ERROR(DBG_COMP_WDI, "SAE parameters request not generated");
    } else {
        IndicateUnsolicited(adapter, port, NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED, buf, n);
    }
    FreeMemoryWithMetaData(buf, capacity);
}

// Note the argument order: the TLV generator takes the key's kind and index before the peer, the
// reverse of this function.
void WdiGeneratorTKIPMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG keyIndex,
                                UCHAR isDefaultKey) {
    UCHAR tlvs[16];
    ULONG n = WdiTlvGenerateTkipMicFailure(isDefaultKey, keyIndex, peer, tlvs, sizeof(tlvs));
    if (n == 0) return;
    IndicateUnsolicited(adapter, port, NDIS_STATUS_WDI_INDICATION_TKIP_MIC_FAILURE, tlvs, n);
}

// ---- network list offload ------------------------------------------------------------------
#define KQ_TAG_NLO_INDICATION KQ_POOL_TAG('Q', 'K', '2', '4')
#define NLO_FRAME_HEADER 24u
#define NLO_FRAME_MAX 2048u

// Turns a beacon or probe response that the offload received into a BSS entry for the host. The
// frame is checked for length and type before its fields are read, and the indication is
// unsolicited, so no pending task is affected.
void WdiGeneratorEventIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                           CHAR rssi) {
    if (frame == NULL || length == 0 || port == NULL) return;
    // With this feature bit clear the discovery is dropped before the frame is looked at.
    if ((KqRegHlkFeatureOptional(adapter) & 0x100u) == 0) {
        DBG_INFO(DBG_COMP_WDI, "offload discovery while network list offload is off: not indicated");
        return;
    }
    // A frame must hold its header; what the air can carry bounds the rest.
    if (length < NLO_FRAME_HEADER || length > NLO_FRAME_MAX) {
        DBG_WARN(DBG_COMP_WDI, "offload discovery of %u bytes dropped", (unsigned)length);
        return;
    }
    // Frame control is little-endian on the air and is put together bytewise, which also avoids an
    // unaligned read.
    USHORT fc = (USHORT)(frame[0] | (frame[1] << 8));
    // Mask 0x0C selects the frame type, where 0 is management, and 0xF0 the subtype. A first byte
    // of 0x50 is thus a probe response and 0x80 a beacon; the flags in the second byte do not
    // matter.
    BOOLEAN probe = (fc & 0x0Cu) == 0 && (fc & 0xF0u) == 0x50u;
    BOOLEAN beacon = (fc & 0x0Cu) == 0 && (fc & 0xF0u) == 0x80u;
    if (!probe && !beacon) {
        DBG_WARN(DBG_COMP_WDI, "offload discovery frame control 0x%04x is no beacon or probe response", (unsigned)fc);
        return;
    }
    WDI_BSS_ENTRY_RECORD rec;
    // Exactly one of the two frame pointers is set below, and the zeroed record leaves the other
    // one NULL with length 0.
    MemoryZero(&rec, sizeof(rec));
    MemoryCopy(rec.Bssid, frame + 16, 6);   // address 3
    if (probe) {
        // The record points into the caller's frame and copies nothing, so the frame must stay
        // valid until the entry has been generated.
        rec.ProbeResponse = frame + NLO_FRAME_HEADER;
        rec.ProbeResponseLength = length - NLO_FRAME_HEADER;
    } else {
        rec.Beacon = frame + NLO_FRAME_HEADER;
        rec.BeaconLength = length - NLO_FRAME_HEADER;
    }
    rec.Rssi = rssi;
    rec.LinkQuality = MlmeInfoGetLinkQuality(adapter, rssi);
    // Taken from the adapter's last reception, not from the elements in the frame.
    rec.Channel = adapter->Recv.LastRxChannel;
    // Channels 1 to 14 are reported as band 1 and higher ones as band 2, so channel 36 gives 2.
    rec.Band = rec.Channel <= 14 ? 1 : 2;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    rec.HostTimestamp = (ULONG64)now.QuadPart;
    // The 128 bytes on top of the whole frame hold the entry's fixed fields and TLV headers.
    ULONG size = length + 128u;
    PUCHAR buf = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buf, size, KQ_TAG_NLO_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the offload discovery");
        return;
    }
    ULONG n = WdiTlvGenerateBssEntry(&rec, buf, size);
    if (n != 0) {
        DBG_INFO(DBG_COMP_WDI, "offload discovery of %u bytes at %d dBm on channel %u indicated", (unsigned)length,
                 (int)rssi, (unsigned)rec.Channel);
        WdiEventIndicateStatus(adapter, NULL, (USHORT)port->PortNumber, NULL, NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY,
                               0, NDIS_STATUS_SUCCESS, buf, n, 1);
    } else {
        DBG_ERROR(DBG_COMP_WDI, "offload discovery not generated");
    }
    FreeMemoryWithMetaData(buf, size);
}

// A wake without a packet is valid: `packet` is then NULL, the generator is told that none is
// present, and the 32 bytes hold the reason and pattern id. The caller empties the adapter's
// stored packet after this returns, so the packet must be fully copied here.
void WdiGeneratorEventIndicateWakeReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason, const UCHAR* packet,
                                         ULONG packetLength, ULONG patternId) {
    ULONG capacity = 32u + packetLength;
    PUCHAR buf = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buf, capacity, KQ_TAG_WDI_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the wake reason");
        return;
    }
    ULONG n = WdiTlvGenerateWakeReason(reason, packet, packetLength, packet != NULL ? 1 : 0, patternId, buf, capacity);
    if (n != 0) {
        DBG_INFO(DBG_COMP_POWER, "wake reason 0x%x, packet %u bytes, pattern id %u", (unsigned)reason,
                 (unsigned)packetLength, (unsigned)patternId);
        IndicateUnsolicited(adapter, port, NDIS_STATUS_WDI_INDICATION_WAKE_REASON, buf, n);
    }
    FreeMemoryWithMetaData(buf, capacity);
}

// Answers the power-state request in its own buffer instead of through an indication. The TLV
// reports 0, that is, no adapter resume required. If the host's buffer is too small, the overflow
// status and needed size from WdiEventCopyToOidBuffer go back unchanged.
NDIS_STATUS WdiGeneratorSetPowerStateResponse(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    UCHAR tlvs[8];
    ULONG n = WdiTlvGenerateAdapterResumeRequired(0, tlvs, sizeof(tlvs));
    return WdiEventCopyToOidBuffer(adapter, request, tlvs, n);
}

// The Wi-Fi Direct BSS entry comes with the host-driven discovery's WDI work.

#define KQ_TAG_P2P_INCOMING KQ_POOL_TAG('Q', 'K', '8', '6')

#define KQ_TAG_P2P_SEND_RESULT KQ_POOL_TAG('Q', 'K', '8', '5')

// The send-action-frame completion `completion` of the pending task `oid`.
static void P2pSendActionComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS completion, ULONG oid,
                                  const UCHAR result[7], const UCHAR* ies, ULONG ieLength, NDIS_STATUS status) {
    // Elements may be missing only when their length is 0 as well.
    if (adapter == NULL || port == NULL || result == NULL || (ies == NULL && ieLength != 0)) return;
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    WDI_MESSAGE_HEADER header;
    PVOID requestId;
    ULONG pendingOid;
    // Header, request id and OID are copied together so that the check below and the completion
    // concern the same task.
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    MemoryCopy(&header, &cb->Header, sizeof(header));
    requestId = cb->RequestId;
    pendingOid = cb->PendingOid;
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    // The record is zeroed when a task ends, so id 0 means none is pending. The OID comparison
    // keeps a frame sent for another reason from completing an unrelated task.
    if (header.TransactionId == 0 || pendingOid != oid) {
        DBG_INFO(DBG_COMP_WDI, "no Wi-Fi Direct send task 0x%08x pending", (unsigned)oid);
        return;
    }
    const ULONG capacity = ieLength + 64;
    PUCHAR tlvs = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &tlvs, capacity, KQ_TAG_P2P_SEND_RESULT))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the send result: completed without it");
        // The task must end even without memory for its result, or it would stay pending and block
        // the next one. The host then gets the send status without the TLVs.
        WdiEventCompletePendingTask(adapter, completion, status);
        return;
    }
    // `result` holds the peer address in bytes 0 to 5 and the dialog token in byte 6.
    ULONG n = WdiTlvGenerateP2pSendActionResult(result, result[6], ies, ieLength, tlvs, capacity);
    // If nothing was generated, the completion still goes out with the header alone. The final 0
    // makes it end the task.
    WdiEventIndicateStatus(adapter, &header, header.PortId, requestId, completion, header.TransactionId, status,
                           n != 0 ? tlvs : NULL, n, 0);
    FreeMemoryWithMetaData(tlvs, capacity);
}

// Completion code and task OID must be passed as a matching pair: the OID selects the task here,
// and the code must equal that task's completion status before WdiEventIndicateStatus sends it.
void WdiGeneratorP2PSendRequestActionComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR result[7],
                                              const UCHAR* ies, ULONG ieLength, NDIS_STATUS status) {
    P2pSendActionComplete(adapter, port, NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE,
                          OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, result, ies, ieLength, status);
}

void WdiGeneratorP2PSendResponseActionComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR result[7],
                                               const UCHAR* ies, ULONG ieLength, NDIS_STATUS status) {
    P2pSendActionComplete(adapter, port, NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
                          OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, result, ies, ieLength, status);
}

// Hands a received Wi-Fi Direct frame to the host as an unsolicited indication, so a send task
// that is waiting for its own completion stays pending.
void WdiGeneratorP2PIncomingActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG frameType,
                                        const UCHAR* sender, UCHAR token, const UCHAR* ies, ULONG ieLength) {
    if (adapter == NULL || port == NULL || sender == NULL) return;
    // The elements are variable; the 64 extra bytes cover the sender, frame type, token and TLV
    // headers.
    const ULONG capacity = ieLength + 64;
    PUCHAR tlvs = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &tlvs, capacity, KQ_TAG_P2P_INCOMING))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the incoming Wi-Fi Direct frame");
        return;
    }
    ULONG n = WdiTlvGenerateP2pIncomingFrame(frameType, sender, token, ies, ieLength, tlvs, capacity);
    DBG_INFO(DBG_COMP_WDI, "port %u: Wi-Fi Direct frame type %u from %02x:%02x:%02x:%02x:%02x:%02x token %u",
             (unsigned)port->PortNumber, (unsigned)frameType, sender[0], sender[1], sender[2], sender[3], sender[4],
             sender[5], (unsigned)token);
    if (n != 0) {
        WdiEventIndicateStatus(adapter, NULL, (USHORT)port->PortNumber, NULL,
                               NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED, 0, NDIS_STATUS_SUCCESS, tlvs, n,
                               1);
    }
    FreeMemoryWithMetaData(tlvs, capacity);
}
