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
