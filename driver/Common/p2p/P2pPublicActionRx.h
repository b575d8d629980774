// The driver-run answers to received P2P public action frames: the nine
// handlers P2PPublicAction calls by OUI subtype for a frame heard on a port
// that is not a host-driven Wi-Fi Direct device port (a group owner's or a
// client's interface address, or the device port of a host older than
// NDIS 6.30).  They parse the frame, check it against the peer table and
// the port's P2P state, move both, answer with the frames of
// P2pPublicAction.h from the port the request was heard on, and raise the
// port's event flags (P2pFormationState.h).  The statuses come from
// P2pAnswerStatus.h, whose header lists the choices of this driver.
//
// Every handler takes a frame that P2pPublicActionParse passed (length,
// elements and attributes inside the frame).  A response, confirmation or
// discoverability response from a sender that is not in the peer table is
// dropped; a GO Negotiation Response (whatever its status) is taken only
// from the peer this device sent its own request to.
//
// MLME thread, inside the machine gate; no lock of their own.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"

void P2pReceGoNegoReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pReceGoNegoRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pReceGoNegoConfirmAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pReceInviteReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pReceInviteRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pReceDevDisReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pReceDevDisRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pReceProvisionReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pReceProvisionRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);

// TRUE when `port` is a Wi-Fi Direct device port of the host-driven mode
// (in use, PORT_TYPE 3, on an NDIS 6.30 or later host): its P2P public
// action frames go to the host, not to these handlers.
BOOLEAN P2pIsHostDrivenDevicePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// The device discoverability of a group owner: the 100 ms pass that answers
// a kept Device Discoverability Request once the client acknowledged the GO
// Discoverability Request (status 0) or after 20 passes without (status 2),
// and the acknowledgement hook of the firmware's transmit-done event.
void P2pDeviceDiscoverabilityPass(PADAPTER_BLOCK adapter);
// TRUE for an acknowledged frame while a GO Discoverability Request is
// outstanding (the transmit-done handling stops there); the peer that waits
// for it moves at the next pass.  Firmware event path: touches only the
// Wi-Fi Direct block's two counters.
BOOLEAN MlmeP2PTxDoneGoDiscoAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status);

// Device discoverability in the host-driven mode: both act only in the
// certification mode (bit 0 of "CertReg"); otherwise they trace and stop.
// The request (this device is group owner) asks the client the request
// names to show itself, or answers status 2 at once; the response moves
// the peer that waited for it.  P2P command thread.
void P2pMsIndicateDevDisReqAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
void P2pMsIndicateDevDisRspAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
