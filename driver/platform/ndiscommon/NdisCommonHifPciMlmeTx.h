// Management-frame hard transmit on PCI Express: every management, action
// and control frame the driver builds leaves on TX ring 2 in one buffer of
// DMA pool 2, behind its 32-byte transmit descriptor.  The sender fills the
// sequence number (one adapter-wide 12-bit counter), the power-management
// bit and the Duration of the frame.
//
// Called from the MLME thread, timer callbacks, WDI task contexts and the
// P2P thread at up to DISPATCH_LEVEL; ring 2 and pool 2 carry their own locks.
#pragma once

#include "Common/KqBase.h"
#include "Common/XmitTxD.h"

typedef struct _HIF_PCI_CONTEXT HIF_PCI_CONTEXT, *PHIF_PCI_CONTEXT;

#define MGMT_TX_RING 2u
#define MGMT_TX_POOL 2u

// One management transmit request (kept in an MLME buffer).
typedef struct _MGMT_TX_REQUEST {
    struct _MGMT_TX_REQUEST* Next;   // while held
    UCHAR Management;                // 1
    UCHAR NdpAnnouncement;           // control subtype 5
    ULONG64 Reserved;
    PUCHAR Frame;                    // MLME buffer, header first
    ULONG FrameLength;
} MGMT_TX_REQUEST, *PMGMT_TX_REQUEST;

// Per-adapter state (ADAPTER_BLOCK::MgmtTx).
typedef struct _MGMT_TX_CONTEXT {
    volatile LONG SequenceCounter;   // next value = (counter + 1) & 0xFFF
    volatile LONG GroupFramesSent;
    volatile LONG FramesSent;
    volatile LONG FramesRefused;
    UCHAR TxStatusPending;           // a management frame asked for its transmit status
} MGMT_TX_CONTEXT, *PMGMT_TX_CONTEXT;

// Owns `frame` (an MLME buffer): it goes back to the MLME pool before the
// call returns.  A frame of length 0 or NULL is refused.
NTSTATUS NdisCommonHifPciMiniportMMRequest(PHIF_PCI_CONTEXT bus, PUCHAR frame, ULONG length, UCHAR packetId);
NTSTATUS NdisCommonHifPciMlmeHardTransmit(PHIF_PCI_CONTEXT bus, PMGMT_TX_REQUEST request, UCHAR packetId);
