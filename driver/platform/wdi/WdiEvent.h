// The pending WDI task, task completion and indication sending.  Every WDI
// indication of the driver goes out through WdiEventIndicateStatus, from any
// thread at up to DISPATCH_LEVEL; it recognises the completion of the
// pending task, fills in the task's transaction id and clears the record.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

void WdiEventInitialize(PADAPTER_BLOCK adapter);     // locks and an empty record
void WdiEventUninitialize(PADAPTER_BLOCK adapter);

// request != NULL: records it as the pending task (row index given).
// STATUS_INSUFFICIENT_RESOURCES without memory for the private copy,
// STATUS_UNSUCCESSFUL when a task is already pending (checked in the same
// locked step that records, so two requests never both become pending).
// Recording also clears the completion-indicated mark of the task's kind,
// so the task (run, or only aborted after its TLVs failed to parse) can be
// completed once whatever ran before it.
// request == NULL: clears the record; rowIndex is stored (callers pass 255).
KQ_NODISCARD NDIS_STATUS WdiUpdateCntlBlock(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, USHORT rowIndex);
ULONG WdiGetPendingTaskCompletionStatus(PADAPTER_BLOCK adapter);
BOOLEAN WdiIsTaskPending(PADAPTER_BLOCK adapter);

void WdiEventIndicateStatus(PADAPTER_BLOCK adapter, const WDI_MESSAGE_HEADER* header, USHORT portId,
                            PVOID requestId, NDIS_STATUS statusCode, ULONG transactionId, NDIS_STATUS headerStatus,
                            const UCHAR* tlvs, ULONG tlvLength, UCHAR unsolicited);
// Clears the completion-indicated mark of the task `taskOid` (scan, connect,
// roam, P2P discover; other tasks have none).
void WdiEventClearCompletionMark(PADAPTER_BLOCK adapter, ULONG taskOid);
BOOLEAN WdiEventSanityCheck(PADAPTER_BLOCK adapter, NDIS_STATUS statusCode);
KQ_NODISCARD NDIS_STATUS WdiEventCopyToOidBuffer(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, const UCHAR* data,
                                                 ULONG length);
ULONG WdiEventAssocStatusFromDot11(ULONG dot11Status);

// Completes the pending task with the given completion status, its saved
// header, request id and transaction id.
void WdiEventCompletePendingTask(PADAPTER_BLOCK adapter, NDIS_STATUS completionStatus, NDIS_STATUS headerStatus);

// Completion wrappers.
void WdiEventIndicationDisconnectComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void WdiEventIndicationSendActionComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status);
void WdiP2pDiscoverComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void WdiScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status);

// Radio state changed: with `complete` the pending set-radio-state task
// completes; else the unsolicited radio status goes out for `portNumber`.
void WdiEventSetRadioState(PADAPTER_BLOCK adapter, ULONG portNumber, UCHAR complete);

// Connection indication wrappers (each calls its generator).
// Disassociation of `peer`; then the pending disconnect completes when the
// port waits for it.
void WdiEventIndicationDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG reason);
// (WdiEventIndicateLinkStateChange: Common/FwNeighbours.h; WdiEventIndicateRoamingNeeded:
// platform/ndiscommon/NdisCommonIoctl.h.)
void WdiEventIndicationAssociationParametersRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG kind);
// Asks the host for the fast-transition reassociation parameters of `bssid`.
void WdiEventIndicationFTAssocParamsNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid);
void WdiEventIndicateMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG keyIndex,
                                UCHAR isDefaultKey);
// The wake reason to the host, with the wake packet (dumped to the trace
// first) when one is given; afterwards the adapter's stored wake packet is
// emptied so that a later wake cannot report it again.
void WdiEventIndicateWowWakeReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason, const UCHAR* packet,
                                   ULONG packetLength, ULONG patternId);
// Sends the host the send-complete indication of a Wi-Fi Direct frame: the
// send-request task's completion for subtypes 0, 3, 5 and 7, the
// send-response task's for 1, 2, 4, 6 and 8, with {peer, token} and the
// frame's elements.  Nothing for larger subtypes or when no such task is
// pending.
void WdiEventIndicationP2PSendFrameComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame,
                                            ULONG length, NTSTATUS status);
