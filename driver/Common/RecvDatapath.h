// The station receive data path: QoS, A-MSDU and two-MSDU framing is
// stripped, the data-frame checks run, EAPOL and WPS frames go where the
// connection state wants them, fragments are reassembled, unicast frames go
// through block-ack reordering and every MSDU goes up through the receive
// indication (batched per port until the end of the receive-ring pass).
//
// Every length the frame carries (A-MSDU subframe, EAPOL body, reassembled
// fragments) is checked against the bytes the frame holds before use.
// Fragments are joined only under one key, one protection state and
// consecutive packet numbers.
//
// Runs in the receive DPC, one frame at a time.  The defragmentation slots
// are shared with ClearRxFrag callers (key installation, station-record
// removal), which take the slots' lock; the receive path takes it too.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

// Port connection flags read here (PORT_BLOCK::ConnectionFlags).
#define PORT_CONN_INFRA 0x001u
#define PORT_CONN_ADHOC 0x002u
#define PORT_CONN_DATA_ENABLED 0x080u
#define PORT_CONN_TWO_MSDU_AGG 0x200u

#define RECV_FRAG_AGEOUT_100NS 40000000ull   // 4 s
#define RECV_MAX_UNICAST_BODY 4072u

void RecvProcessDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                        PUCHAR body, USHORT length, USHORT bodyLength, UCHAR headerLength, PUCHAR buffer,
                        PRX_SIGNAL_INFO signal, ULONG64 packetNumber);
void RecvProcessGroupDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                             USHORT bodyLength, UCHAR tid);
void RecvProcessUnicastDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PUCHAR body,
                               PRX_DESCRIPTOR descriptor, UCHAR subtype, USHORT length, USHORT bodyLength, UCHAR tid,
                               USHORT aggregationLength, BOOLEAN eapol, BOOLEAN amsdu, BOOLEAN firstEapol,
                               ULONG unused, ULONG64 packetNumber, PRX_SIGNAL_INFO signal);
// all non-zero: every slot in use; else slot `index`.
void ClearRxFrag(PADAPTER_BLOCK adapter, UCHAR all, ULONG index);
// Hands every port's pending receive list up.
void RecvFlushPendingIndications(PADAPTER_BLOCK adapter, ULONG unused);
// Turns receive batching off for an MSDU that must go up at once; returns
// the earlier setting for RecvBatchingRestore.
UCHAR RecvBatchingOff(PADAPTER_BLOCK adapter);
void RecvBatchingRestore(PADAPTER_BLOCK adapter, UCHAR was);
// TRUE when a Wi-Fi Direct group owner or client port holds the host's
// connection-quality hint (its connection-quality byte): background scans,
// the idle hand-over to the firmware and power save at link up then wait.
// Reads the ports without a lock (a byte each).
BOOLEAN IsPortConnectionQualitySet(PADAPTER_BLOCK adapter);
// One MSDU (24-byte header first) to the receive indication, counted.
void RecvIndicateMsdu(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length, UCHAR tid);

// The first EAPOL frame of an association: `expect` non-zero from the
// (re)association request on, so that a frame the access point sends right
// behind its response is held rather than dropped before the port knows its
// BSSID.  RecvReleaseHeldEapol ends the wait: a held frame whose sender is
// the port's BSSID goes up (`indicate` non-zero), any other is freed.
void RecvExpectFirstEapol(PADAPTER_BLOCK adapter, UCHAR expect);
void RecvReleaseHeldEapol(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR indicate);
// The WPS identity request held until link up: `hold` arms or ends the
// hold; RecvReleaseHeldIdentity hands a held frame to the MLME and disarms.
void RecvHoldIdentity(PPORT_BLOCK port, UCHAR hold);
void RecvReleaseHeldIdentity(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// An A-MSDU subframe the chip split out: `subframe` is its 14-byte header
// (DA, SA, length), `available` the bytes from there to the frame's end.
// FALSE when the header or the MSDU length it announces runs past them;
// else *msduLength is that length.
BOOLEAN RecvAmsduSubframeFits(const UCHAR* subframe, ULONG available, PULONG msduLength);

// What the defragmentation hands a reassembled frame (24-byte header, no
// QoS control, then the joined bodies) to; called under the slots' lock,
// the slot emptied afterwards.
typedef void RECV_DEFRAG_DELIVER(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length, UCHAR tid,
                                 UCHAR wlan, PRX_SIGNAL_INFO signal);
// Fragments of a unicast data frame from `wlan` (24-byte header directly
// before `body`): a first fragment is held, a continuation appended when it
// continues the held frame (same sender, sequence number, TID, protection,
// key and the next packet number; total at most 2,346 bytes), the last
// one's whole frame handed to `deliver`.  TRUE when the frame was taken
// (held, delivered or dropped); FALSE for a frame that is no fragment,
// which the caller goes on with: the fragments still held are dropped
// first, every sender's with `clearAll`, else the sender's.  With host
// encryption every frame is handed back (the host joins fragments).
BOOLEAN RecvDefragment(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PUCHAR body, PRX_DESCRIPTOR d,
                       USHORT bodyLength, ULONG64 packetNumber, UCHAR tid, UCHAR wlan, PRX_SIGNAL_INFO signal,
                       BOOLEAN clearAll, RECV_DEFRAG_DELIVER* deliver);
