// The host's side of an access point's clients: the association-request
// indication that hands a client's request to the host, and the completion
// of the host's answer (the send-association-response task).
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

// NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED: the client's
// address, the reassociation byte and the request body (after its header).
void WdiGeneratorApAssociationRequestReceived(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                              UCHAR reassoc, const UCHAR* body, ULONG bodyLength);
// A client's association request to the host (the generator above, traced).
void WdiEventIndicationApAssociationRequestReceived(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                                    UCHAR reassoc, const UCHAR* body, ULONG bodyLength);

// NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL: the channel the
// group owner of `port` runs on, said when it is not the one the host asked
// for.
void WdiEventIndicationGroupOperatingChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR channel);

// The completion of the send-association-response task.  Its TLVs are
// built from the response frame before the frame goes to the transmit path
// (which takes it), and indicated once it went: Prepare, send, Indicate.
typedef struct _WDI_AP_ASSOC_RSP_DONE {
    PUCHAR Tlvs;
    ULONG Length;
    ULONG Capacity;
} WDI_AP_ASSOC_RSP_DONE;
// The peer's address and security values (the WDI authentication algorithm
// and unicast cipher), the reassociation flag, the whole response frame.
void WdiGeneratorSendApAssociationResponseComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                                   UCHAR reassoc, ULONG authAlgorithm, ULONG unicastCipher,
                                                   const UCHAR* frame, ULONG frameLength, WDI_AP_ASSOC_RSP_DONE* done);
// Completes the pending task with `status` (the TLVs when they were built)
// and frees them.  `done` may be NULL: the completion without TLVs.
void WdiEventIndicationSendApAssociationResponseComplete(PADAPTER_BLOCK adapter, WDI_AP_ASSOC_RSP_DONE* done,
                                                         NDIS_STATUS status);

// The task completes when its frame went: the caller arms the wait with the
// transmit-status id it sends the frame with (before the send: the
// transmit-done may come first) and the TLVs, which the wait then owns.
// An earlier wait whose transmit-done never came is dropped (its task is
// gone).  The transmit-done of that id completes the task: success when
// the client acknowledged the frame, NDIS_STATUS_FAILURE when not.
void WdiApAssocRspAwaitTxDone(PADAPTER_BLOCK adapter, UCHAR statusId, WDI_AP_ASSOC_RSP_DONE* done);
// A send that failed takes its TLVs back (FALSE: the wait was completed or
// replaced meanwhile and `done` stays empty).
BOOLEAN WdiApAssocRspCancelWait(PADAPTER_BLOCK adapter, UCHAR statusId, WDI_AP_ASSOC_RSP_DONE* done);
// From the transmit-done event: TRUE when it completed the waiting task.
BOOLEAN WdiApAssocRspTxDone(PADAPTER_BLOCK adapter, UCHAR statusId, UCHAR txStatus);
// Teardown: frees what a wait still holds.
void WdiApAssocRspDropWait(PADAPTER_BLOCK adapter);
