// Management frames of a port that is the access point of its network: the
// beacon (and the beacon template), the probe response and the
// (re)association response; and the beacon and probe response of a station
// port with an ad hoc (IBSS) link.  Each builder writes the 24-byte header
// and then the fixed fields and elements from the port's own BSS record
// (PORT_BLOCK::Ap: SSID, beacon interval) and settings into a buffer of
// MLME_BUFFER_SIZE bytes and returns the frame length (0: nothing to send).
#pragma once

#include "Common/KqBase.h"

// WMM parameter element: 0xDD 0x18, 00-50-F2 type 2 subtype 1 version 1.
#define AP_WMM_PARAM_IE_LEN 26u

ULONG MgntPktConstructAPBeaconFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, PULONG length);
// On a running group owner `request` (the probe request, header first) is
// read for its P2P element: the WPS element (or the host's probe-response
// elements) follows, and the P2P element when the request carried one.
ULONG MgntPktConstructAPProbRspFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* request,
                                     ULONG requestLength, const UCHAR* requester, PUCHAR frame, PULONG length);
// `reassoc` selects subtype 3; `wmmPeer`, `htPeer` add the WMM parameter and
// HT elements for a peer that announced them; `vhtPeer` the VHT elements
// above channel 14 when the port runs and advertises VHT; the pre-standard
// HT elements go only to a peer whose vendor capability flags
// (`peerVendorFlags`) are 0; `p2pPeer` adds the group owner's P2P element.
ULONG MgntPktConstructAPAsscRspFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT status, USHORT aid,
                                     const UCHAR* peer, UCHAR reassoc, UCHAR wmmPeer, UCHAR htPeer, UCHAR vhtPeer,
                                     ULONG peerVendorFlags, UCHAR p2pPeer, PUCHAR frame, PULONG length);
// The ad hoc beacon in `frame`, kept as the port's beacon template:
// capability IBSS (short preamble, privacy for a WEP, TKIP or CCMP
// cipher), the ad hoc rates, the IBSS parameter set with the adapter's ATIM
// window, WPA-None or RSN for an ad hoc RSN port, the host's beacon
// elements, and HT with "AdhocNMode".  It also sets the port's management
// rate (the group entry's too) and the adapter's BSS rates.  0 without the
// port's group entry.
ULONG MgntPktConstructIBSSBeaconFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, PULONG length);
// The ad hoc probe response to `requester`: the beacon's fields and elements
// (no TIM), with "AdhocNMode" the HT elements and the secondary channel
// offset, and above channel 14 with VHT the station-side VHT elements.
// `peer` (the requester's entry, if any) is not read.
ULONG MgntPktConstructIBSSProbRspFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _MAC_TABLE_ENTRY* peer,
                                       const UCHAR* requester, PUCHAR frame, PULONG length);
// Rebuilds the port's beacon template (PORT_BLOCK::Ap.BeaconTemplate): an
// access point's, a started group owner's or an ad hoc station port's.
// While the adapter scans nothing is built.  Returns the template length.
ULONG MgntPktSendBeacon(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The TIM element (id, length, DTIM count, period, bitmap control, bitmap)
// of a 64-bit AID bitmap (bit 0: group traffic) at `out`; returns its length.
ULONG ApBuildTimElement(const ULONG64 aidBitmap, UCHAR dtimCount, UCHAR dtimPeriod, PUCHAR out);
