// Block-ack receive reordering: the frames of one TID of an agreement are
// put back in sequence before they go up (QosBADataParse), buffers whose
// window stopped moving are flushed by the port's age-out timer, and a
// received BlockAckReq moves the window (CntlEnqueueForRecv).  The
// originator side re-sends ADDBA requests and gives up after a number of
// tries (ORIBATimerTimeout).
//
// A frame waiting for its turn is a copy (802.11 header first) in one of the
// 4 KB buffers of the agreement's reorder buffer group; positions are a
// 100-slot ring indexed by distance from the head, each with 12 extra slots
// for A-MSDU subframes that share a sequence number.
//
// Locks: the receive path holds the port's block-ack lock around
// QosBADataParse; each recipient entry's reorder lock is taken inside it.
// Frames go up with the reorder lock released on the in-order path and held
// on the flush paths.  Runs at DISPATCH_LEVEL.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"
#include "Common/mlme/BaTable.h"

#define BA_SEQ_MODULO 4096u
#define BA_SEQ_LAST_NONE 4095u     // "last indicated" before the first frame
#define BA_MAX_AHEAD 128u

// Result of QosBADataParse.
#define BA_RESULT_PASS_UP 0u       // the caller passes the frame up
#define BA_RESULT_TAKEN 1u         // passed up, stored or dropped here

// `frame` is the MSDU with its 24-byte header (sequence control at 22).
// The A-MSDU state of the frame is the adapter's (RECV_CONTEXT::AmsduFlag
// and AmsduFormat).
ULONG QosBADataParse(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR amsduIndication, PUCHAR frame, ULONG length,
                     UCHAR wlanIndex, UCHAR tid);
// Passes every buffered frame of the entry up in sequence and empties it.
void RxReorderPacketIndicateToOS(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBA_RECIPIENT_ENTRY entry, UCHAR tid);
// TRUE when the BlockAckReq (20 bytes) was applied.
BOOLEAN CntlEnqueueForRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, ULONG length, PUCHAR frame);
// Every reorder buffer group empties (its main and extra slots free, the
// frames held in them dropped, never passed up) and each of the port's
// active recipient agreements starts its window afresh: the next frame of
// the peer defines it.  For the return from a sleep, when the peer's
// numbers went on without us.  Takes the port's block-ack lock and each
// entry's reorder lock.
void RxReorderResetForResume(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// ADDBA retry of the port's originator entries.
void ORIBATimerTimeout(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The frame was dropped before reordering saw it: when it was the next one
// expected, the window moves past it.
void UpdateLastIndSeqForDroppedFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, UCHAR tid,
                                     PUCHAR header);
