// Discovery from frames: a beacon or probe response heard while the device
// port discovers updates the discovery table (what the host is told of)
// and the peer table (what group formation works with).
//
// Runs on the MLME thread (the sync machines hand the frames over); takes no
// lock (see P2pTables.h).
#pragma once

#include "Common/KqBase.h"
#include "Common/p2p/P2pTables.h"

#define KQ_TAG_P2P_SCAN_IES KQ_POOL_TAG('Q', 'K', '9', '2')
#define P2P_SCAN_IES_SIZE 2048u
// Bits of the host's discovery filter (the discover request) read here.
#define P2P_DISCOVERY_FILTER_LEGACY_GROUPS 0x08u

// Collects the elements of a beacon or probe response (`frame`, 24-byte
// header and 12 bytes of fixed fields first): the source address, the SSID
// (at most 32 bytes), every WPS element whole and then the frame's P2P
// elements joined into one long-form element (221, 16-bit length, OUI and
// every attribute in frame order).  TRUE when the frame carried a P2P
// element; *elementsLength is 0 without either kind of element, and the
// collection stops (traced) at what `elements` (`room` bytes) holds.
BOOLEAN P2pCollectScanIes(const UCHAR* frame, ULONG frameLength, PUCHAR sourceAddress, PUCHAR ssid,
                          PUCHAR ssidLength, PUCHAR elements, PULONG elementsLength, ULONG room);

// A beacon or probe response heard during discovery on `channel`
// (`capability`: the frame's capability field).  Records the device in the
// discovery table (index and record through the outputs, 255 and NULL when
// none) and the peer table; a plain group without a P2P element is recorded
// only when the host asked for such groups.  TRUE when the frame carried a
// P2P element.
BOOLEAN PeerP2pBeaconProbeRspAtScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG frameLength,
                                    USHORT capability, UCHAR channel, PUCHAR index, PP2P_DISCO_ENTRY* record);

// The clients a group owner lists in its Group Info attribute (in
// `elements`, as P2pCollectScanIes joined them) go into the peer table as
// clients of record `goIndex`; a client's secondary types are kept up to
// what the record holds, and a descriptor that does not fit ends the walk.
// FALSE when the frame's handling is to end.
BOOLEAN P2pParseGroupInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR goIndex, const UCHAR* elements,
                          ULONG length);
