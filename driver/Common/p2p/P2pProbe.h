// Probe requests and probe responses of the Wi-Fi Direct ports: the parser
// of a received probe request, the device port's answer to device
// discovery, the WPS elements of the group owner's beacon and of probe
// responses, the peer-state moves when a Wi-Fi Direct action frame is
// handed to the hardware, and the group owner's books when a client leaves.
//
// All run on the MLME thread (the transmit hook in whatever context sends
// the frame) and take no lock: the machine gate keeps Wi-Fi Direct work on
// one thread at a time.
#pragma once

#include "Common/KqBase.h"

struct _MLME_QUEUE_ELEMENT;
struct _MAC_TABLE_ENTRY;

// Work buffers of a probe request's elements.
#define P2P_PROBE_P2P_BUFFER_SIZE 2048u
#define P2P_PROBE_WPS_BUFFER_SIZE 1024u
// A WPS element this code builds is at most one element (2 + 255 bytes).
#define P2P_WPS_IE_MAX 257u
// Element bytes the firmware's beacon command takes.
#define P2P_BEACON_FW_ELEMENTS_MAX 600u

// Reads a probe request (24-byte header first): the transmitter, the SSID
// (the caller clears `ssid`), the P2P attributes of every P2P element (into
// `p2pBuffer` when given, at most P2P_PROBE_P2P_BUFFER_SIZE bytes) and the
// WPS elements (into `wpsBuffer` when given, at most
// P2P_PROBE_WPS_BUFFER_SIZE bytes; what does not fit is left out, traced).
// TRUE only for a request from a device that offers a rate above 11 Mb/s,
// carries a P2P element and asks for an SSID beginning with "DIRECT-".
BOOLEAN P2pParseProbeReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG frameLength,
                         PUCHAR transmitter, PUCHAR ssid, PUCHAR ssidLength, PULONG p2pLength, PUCHAR p2pBuffer,
                         PULONG wpsLength, PUCHAR wpsBuffer);

// The device port's answer to a Wi-Fi Direct probe request; `answer` 0 only
// parses (while the device searches).  Nothing is reported: a request that
// is not answered is traced.
void PeerP2pProbeReq(PADAPTER_BLOCK adapter, struct _MLME_QUEUE_ELEMENT* element, UCHAR answer);

// Builds the probe response to `element`'s request into `buffer` (an
// MLME_BUFFER); *outLength takes its length, 0 when it could not be built.
// `role` 3 for a running group owner, else 1; `channel` 0 chooses it.
void P2PMakeProbe(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const struct _MLME_QUEUE_ELEMENT* element, ULONG role,
                  UCHAR channel, USHORT kind, PUCHAR buffer, PULONG outLength);

// The WPS element of the group owner's beacon and of a probe response at
// `out` (P2P_WPS_IE_MAX bytes of room); *outLength takes its length.
void P2pBuildBeaconWpsIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR out, PULONG outLength);
void P2pBuildProbeRspWpsIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT kind, PUCHAR out, PULONG outLength);

// A Wi-Fi Direct action frame to `receiver` was handed to the hardware: the
// peer record of that receiver moves on from the state that waited for the
// hand-over.  Other records stay as they are.
void P2PTxDoneUpdatePeerState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* receiver);

// A client (`entry`, or only its `address` without one) left the group of
// `port`: its peer record goes, the group-formation timer is re-armed.
void GoClientLeave(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _MAC_TABLE_ENTRY* entry, const UCHAR* address);
// The Wi-Fi Direct context marks a client as associated to the group.
BOOLEAN P2pGoClientAssociated(PADAPTER_BLOCK adapter);
