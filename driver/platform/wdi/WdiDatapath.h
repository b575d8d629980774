// The WDI data path (TAL TxRx): the driver's side of the host's data API.
//
// At data-path initialisation the driver keeps the host's handle and a copy
// of its upcalls and hands back its 24 data handlers.  Transmit is pulled:
// the host calls the send handler, the driver dequeues the host's lists,
// describes each NET_BUFFER in a TX_BUFFER and passes it to the transmit
// path; a list goes back through the host's transfer-complete upcall once
// its last NET_BUFFER has come back (NdisCommonReturnTxPacket).  Receive is
// pushed then pulled: the receive indication's chains are queued per port
// and announced to the host, which pulls one queued chain per get-MPDUs call
// and later returns the lists.  Peers are reported to the host as
// connections come and go; the host's transmit can be paused and restarted.
//
// The host calls the handlers at passive or dispatch level from its own
// threads; the receive hand-off runs in the receive DPC.  Each receive list
// has its own lock; counters shared with other threads are interlocked.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_nbl.h"
#include "os/wdi_datapath.h"
#include "platform/ndis6/Ndis6Packet.h"

#define KQ_TAG_WDI_NBL_POOL KQ_POOL_TAG('Q', 'K', '1', '4')
#define WDI_TXRX_INIT_VALUE 27u
#define WDI_RX_TARGET_DESC_VALUE 100u
#define WDI_INJECT_TID 17u
#define WDI_INJECT_DATA_BYTES 20u
#define WDI_INJECT_RETREAT 16u
#define WDI_TX_PAUSE_TID_MASK 31u
#define WDI_TX_PAUSE_REASON 1u
#define WDI_TX_DEQUEUE_QUANTUM 0xFFFFFFFFu
#define WDI_TX_DEQUEUE_MAX_FRAMES 255u
#define WDI_TAL_SEND_QUANTUM 20000u
#define WDI_TAL_SEND_MAX_FRAMES 8u
#define WDI_RX_PORTS 5u

typedef void WDI_TRANSFER_COMPLETE_ROUTINE(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST list, NDIS_STATUS status);

// Per adapter (ADAPTER_BLOCK.TalTxRx).
typedef struct _WDI_TXRX_CONTEXT {
    PACKET_LIST RxList[WDI_RX_PORTS];           // chain head nodes, by port number
    NDIS_SPIN_LOCK RxListLock[WDI_RX_PORTS];
    UCHAR RxListLocksReady;
    WDI_TRANSFER_COMPLETE_ROUTINE* TransferComplete;   // WdiTxTransferCompleteIndication
    PVOID volatile LastFailedNbl;               // the last list the send handler completed itself
    volatile LONG TxInFlight;                   // host transmit work in flight
    volatile LONG FirstIndicationMade;          // the first receive indication carried a throttle record
} WDI_TXRX_CONTEXT, *PWDI_TXRX_CONTEXT;

// ---- data-path lifetime (the WDI characteristics' two entries) ----------------------------
MINIPORT_WDI_TAL_TXRX_INITIALIZE WdiTalTxRxInitialize;
MINIPORT_WDI_TAL_TXRX_DEINITIALIZE WdiTalTxRxDeinitialize;

// ---- the 24 data handlers, in table order ------------------------------------------------------
MINIPORT_WDI_TX_ABORT WdiTxAbort;
MINIPORT_WDI_TX_TARGET_DESC_INIT WdiTxTargetDescInit;
MINIPORT_WDI_TX_TARGET_DESC_DEINIT WdiTxTargetDescDeInit;
MINIPORT_WDI_TX_DATA_SEND WdiTxDataSend;
MINIPORT_WDI_TX_TAL_SEND WdiTxTalSend;
MINIPORT_WDI_TX_TAL_SEND_COMPLETE WdiTxTalSendComplete;
MINIPORT_WDI_TX_TAL_QUEUE_IN_ORDER WdiTxTalQueueInOrder;
MINIPORT_WDI_TX_PEER_BACKLOG WdiTxPeerBacklog;
MINIPORT_WDI_RX_STOP WdiRxStop;
MINIPORT_WDI_RX_FLUSH WdiRxFlush;
MINIPORT_WDI_RX_RESTART WdiRxRestart;
MINIPORT_WDI_RX_GET_MPDUS WdiRxGetMpdus;
MINIPORT_WDI_RX_RETURN_FRAMES WdiRxReturnFrames;
MINIPORT_WDI_RX_RESUME WdiRxResume;
MINIPORT_WDI_RX_THROTTLE WdiRxThrottle;
MINIPORT_WDI_RX_PPDU_RSSI WdiRxPpduRssi;
MINIPORT_WDI_RX_TARGET_DESC_INIT WdiRxTargetDescInit;
MINIPORT_WDI_RX_TARGET_DESC_DEINIT WdiRxTargetDescDeInit;
MINIPORT_WDI_TAL_TXRX_ADD_PORT WdiTalTxRxAddPort;
MINIPORT_WDI_TAL_TXRX_DELETE_PORT WdiTalTxRxDeletePort;
MINIPORT_WDI_TAL_TXRX_SET_PORT_OPMODE WdiTalTxRxSetPortOpMode;
MINIPORT_WDI_TAL_TXRX_RESET_PORT WdiTalTxRxResetPort;
MINIPORT_WDI_TAL_TXRX_PEER_CONFIG WdiTalTxRxPeerConfig;
MINIPORT_WDI_TAL_TXRX_PEER_DELETE_CONFIRM WdiTalTxRxPeerDeleteConfirm;

// ---- peers, frame injection, pause ---------------------------------------------------------------
// A peer of `port` is there: the port's receive runs and the host learns
// the peer.
void WdiAddDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerId, const UCHAR address[6]);
void WdiDeleteDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerId);
// Hands the host one frame of the driver's own for the peer (nothing
// without the driver's list pool); it comes back through WdiTxTalSendComplete.
void WdiInjectDatapathFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerId);
// pause TRUE: the host's transmit pauses and the transmit-paused byte
// becomes `value`; FALSE: the byte is cleared and the host restarts.
void WdiTxSetPauseState(PADAPTER_BLOCK adapter, BOOLEAN pause, UCHAR value);

// ---- transmit completion and receive hand-off ------------------------------------------------
void WdiTxTransferCompleteIndication(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST list, NDIS_STATUS status);
// The receive hand-off of a chain of `count` lists for `portNumber` (DPC).
void N6PlatformIndicateRecvPktToNdis(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, ULONG portNumber, ULONG count);
void PlatformIndicateRecvPktToNdis(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, ULONG portNumber, ULONG count);

// The driver's own list pool (NULL when it could not be created).
NDIS_HANDLE WdiDatapathNblPool(void);
