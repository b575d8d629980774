// The host's answers on an access point's clients: the send-association-
// response task (the host's decision on a request the association-request
// indication reported) and the disassociation of a client the disconnect
// task asks for on an access-point or group-owner port.
//
// The task runs as handler(adapter, saved request) on the parsed
// parameters, in the task's work item, as one machine action.  It completes
// when the response went out (the response path indicates the completion
// with the frame it sent), or at once with the refusal: no port
// (STATUS_UNSUCCESSFUL), a port that runs no access point
// (STATUS_NOT_SUPPORTED), no parameters (NDIS_STATUS_INVALID_DATA), a peer
// without an entry (STATUS_UNSUCCESSFUL), a peer whose request is not
// waiting for the host (STATUS_INVALID_DEVICE_STATE), response elements
// above P2P_GO_ASSOC_RSP_IES_MAX bytes (NDIS_STATUS_INVALID_LENGTH).  The
// elements of an answer go into the group owner's association response.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

NDIS_STATUS WdiTaskSendApAssociationResponse(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

// Disassociates `peer` (the broadcast address: every client) of an
// access-point or group-owner port with the host's reason; a station or
// Wi-Fi Direct device or client port only reports success.  The client's
// removal indicates its disassociation to the host.
NDIS_STATUS NdisWdiSetOidDot11DisassociatePeerRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                                      USHORT reason);
