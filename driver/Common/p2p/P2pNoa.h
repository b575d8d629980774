// Notice of absence, client side of a peer group owner: the group owner's
// beacons carry, in the Notice of Absence attribute of their P2P element,
// the periods it is away from the channel and its opportunistic power-save
// window.  The schedule is recorded in the group owner's entry and in the
// station port, the OppPS state kept, and everything cleared when the
// attribute goes.  With bit 31 of "WifiDirectControl" the driver runs the
// schedule in software (the NoA timer, then command 0x20000004).  Also the
// attribute a group owner port writes from its own schedule.
//
//   attribute: 12 | length (2 or 15, low byte first) | index |
//              CTWindow/OppPS | count/type | duration | interval | start
//
// The beacon path runs on the MLME thread, the cancel also on the P2P
// command thread and in WDI requests; the fields are plain bytes and words.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "Common/p2p/P2pNoaState.h"

#define P2P_NOA_ATTRIBUTE_SIZE 18u
#define P2P_NOA_BEACON_BUFFER_SIZE 2048u
#define KQ_TAG_P2P_NOA_BEACON KQ_POOL_TAG('Q', 'K', '9', '2')
// "WifiDirectControl" bit 31: run the absence schedule in software.
#define P2P_CONTROL_SW_NOA 0x80000000u
#define P2P_CMD_NOA_TIMEOUT 0x20000004u
#define P2P_CMD_NOA_NOTIFY 0x2000000Eu

// The P2P elements of a beacon from the port's own group (probe responses are
// ignored); `element` names the sender's WLAN index.
void PeerP2pBeacon(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reserved, const MLME_QUEUE_ELEMENT* element);
// Copies from a beacon (elements from offset 36): the source address, the
// SSID (at most 32 bytes) and, whole and in order, its WPS elements and its
// P2P elements (the first, then later ones longer than 4) into `out`.
// TRUE when a P2P element was copied.  Stops at what `room` holds.
BOOLEAN P2pCollectBeaconIes(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                            PUCHAR sourceAddress, PUCHAR ssid, PUCHAR ssidLength, PUCHAR out, PULONG outLength,
                            ULONG room);
// Walks the P2P elements in `elements` for Notice of Absence attributes of
// the group owner of `wlanIndex` and applies them; without one the absence
// and OppPS state is cleared.
void P2pParseNoASubElmt(PADAPTER_BLOCK adapter, const UCHAR* elements, ULONG length, UCHAR wlanIndex);
// Records one attribute (`attribute` points at its id; `available` bytes
// may be read there).  TRUE when a schedule was started.  An attribute
// whose length is neither 2 nor at least 15 is refused.
BOOLEAN P2pApplyNoAAttribute(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, const UCHAR* attribute,
                             ULONG available);
// Arms the NoA timer at `time` (microseconds, >> 10 gives ms); FALSE when
// the software schedule is off or the time is under a millisecond.
BOOLEAN P2pResetNoATimer(PADAPTER_BLOCK adapter, ULONG time, UCHAR flag);
void P2pCancelSwNoA(PADAPTER_BLOCK adapter, PMAC_TABLE_ENTRY entry);
void P2pClearOppPsState(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Writes the 18-byte attribute of the port's own schedule at `out`.
void P2pBuildNoAAttributeFromPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG startTime, PUCHAR out);
// A new port: no group owner's absence followed.
void P2pNoaInitPort(PPORT_BLOCK port);
// The link of `port` went down: the group owner's schedule the station
// port followed ends with it (timers cancelled, held frames released).
void P2pNoaLinkDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Command 0x20000004: the NoA timer expired.  As a client the station port
// alternates absence and presence by its group owner's schedule; as a group
// owner (P2P state 16 or 30 and up) by the port's own schedule.  Held frames
// go out at each presence.
void P2pGPTimeOutHandle(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// A group owner's own schedule at a presence: when `time` (microseconds) has
// passed the next absence start and at least a quarter of the present phase
// (interval - duration) is left, the schedule is re-applied with its start
// moved on to (count - 1) * interval + start.  TRUE when it was moved.
BOOLEAN P2pAdjustSwNoATimer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG time, ULONG value);

// ---- management frames held during an absence ----
struct _MGMT_TX_REQUEST;
// At most this many frames wait for the group owner's return; more are
// dropped (traced).
#define P2P_NOA_HELD_MAX 32u
// Frames one release sends when no CTWindow limits it.
#define P2P_NOA_RELEASE_MAX 16u
// The management transmit path: TRUE when `request` (from `port`) was put on
// the held list because the group owner is absent; the list owns the
// request and its frame from then on.
BOOLEAN P2pNoaHoldMgmtRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _MGMT_TX_REQUEST* request);
// Sends held frames while the group owner is present and the radio can
// (see P2pNoa.cpp for the conditions), at most CTWindow / 10 with OppPS on
// (at least 1), else P2P_NOA_RELEASE_MAX; stops at the first absence.
// Returns the frames sent.
ULONG KQDeQueueNoAMgmtPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Frees every held frame unsent (tear-down of the group or the adapter).
void P2pNoaDropHeldFrames(PADAPTER_BLOCK adapter);
ULONG P2pNoaHeldCount(PADAPTER_BLOCK adapter);
