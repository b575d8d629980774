// Hard transmit of data frames on PCI Express: the station and access-point
// paths copy a queued TX_BUFFER into one DMA buffer of pool 0 or 1 behind
// the 64-byte descriptor area (transmit descriptor, payload descriptor),
// decide receiver, acknowledgement, block ack, QoS form and protection, and
// put it on TX ring 0 or 1.  Transmission is copy-based: a sent record is
// completed and returned before the chip sends the frame.
//
// Results: 0 sent and returned; STATUS_UNSUCCESSFUL refused and
// STATUS_INSUFFICIENT_RESOURCES no descriptor or buffer (the record stays
// the caller's); XMIT_STATUS_DROPPED (0x10003) protected unicast frame
// without a valid key (the caller completes it); a pool or ring status when
// the send failed (the token is back in its pool).
//
// Called from the dequeue pass only (one pass per queue at a time).
#pragma once

#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Packet.h"

typedef struct _HIF_PCI_CONTEXT HIF_PCI_CONTEXT, *PHIF_PCI_CONTEXT;
typedef struct _TX_BUFFER TX_BUFFER, *PTX_BUFFER;
typedef struct _DMA_BUFFER_ELEMENT DMA_BUFFER_ELEMENT, *PDMA_BUFFER_ELEMENT;

// What a dequeue pass carries from frame to frame, so that its frames share
// lock sections: DMA buffers taken from one pool together for the frames the
// pass still has (Wanted), and the records sent, given back together by
// NdisCommonHifXmitPassFlush.  Zeroed before the pass; a NULL pass sends
// frame by frame.
#define XMIT_PASS_BATCH 32u
typedef struct _XMIT_PASS {
    ULONG Wanted;                     // frames still to go, this one included
    ULONG Pool;                       // the pool the held buffers are of
    ULONG BufferCount;
    ULONG BufferNext;                 // Buffer[BufferNext..BufferCount-1] unused
    PDMA_BUFFER_ELEMENT Buffer[XMIT_PASS_BATCH];
    PACKET_LIST Sent;                 // sent records not yet given back
    // Counts of the frames sent, added to the adapter's and the port's
    // counters by the flush (one interlocked add each, not one per frame).
    LONG Bytes;
    LONG Frames;
    PPORT_BLOCK CountPort;
    LONG Unicast;
    LONG Group;
} XMIT_PASS, *PXMIT_PASS;

#define XMIT_DMA_AREA 64u              // transmit descriptor + payload descriptor
#define XMIT_ETHERTYPE_ARP 0x0806u
#define XMIT_ETHERTYPE_EAPOL 0x888Eu

NTSTATUS NdisCommonHifPciXmitHardTransmit(PHIF_PCI_CONTEXT bus, PTX_BUFFER txBuffer, PXMIT_PASS pass);
NTSTATUS NdisCommonHifPciApXmitHardTransmit(PHIF_PCI_CONTEXT bus, PTX_BUFFER txBuffer, PXMIT_PASS pass);
// The facade entries (the dequeue pass calls these).  A record sent in a
// pass is given back (completed) by the pass's flush.
NTSTATUS NdisCommonHifXmitHardTransmit(PADAPTER_BLOCK adapter, PTX_BUFFER txBuffer, PXMIT_PASS pass);
NTSTATUS NdisCommonHifApXmitHardTransmit(PADAPTER_BLOCK adapter, PTX_BUFFER txBuffer, PXMIT_PASS pass);
// Gives the pass's sent records back and its unused buffers to their pool;
// the pass may go on after it.
void NdisCommonHifXmitPassFlush(PADAPTER_BLOCK adapter, PXMIT_PASS pass);
// TRUE for a DHCP or ARP frame; *etherType gets the frame's EtherType.
// An EAPOL-Start sets the adapter's EAPOL-Start-seen flag.
BOOLEAN N6XmitCheckSpecialFrame(PADAPTER_BLOCK adapter, PTX_BUFFER txBuffer, PUSHORT etherType);
BOOLEAN XmitCheckSpecialFrame(PADAPTER_BLOCK adapter, PTX_BUFFER txBuffer, PUSHORT etherType);
