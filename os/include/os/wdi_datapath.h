// The WDI host's data path (TAL TxRx): the table of data upcalls the host
// gives the driver at data-path initialisation, the table of data handlers
// the driver gives back, the frame metadata the host allocates for a
// received frame, and the receive throttle record.  Our own layouts, sized
// as the driver copies them (4-byte object header, then pointers packed on
// 4 bytes: the upcall table is 140 bytes, the handler table 196 bytes in a
// 204-byte buffer).
#pragma once

#include "os/ndis.h"
#include "os/ndis_nbl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef USHORT WDI_PORT_ID;
typedef USHORT WDI_PEER_ID;
typedef UCHAR WDI_EXTENDED_TID;

#define WDI_PEER_ANY 0xFFFFu
#define WDI_PORT_ANY 0xFFFFu
#define WDI_DATA_HANDLERS_TYPE 0xC1u
#define WDI_DATA_HANDLERS_REVISION 2u
#define WDI_DATA_HANDLER_COUNT 24u
#define WDI_DATA_UPCALL_COUNT 17u

// Receive indication levels.
#define WDI_RX_INDICATION_DISPATCH_NO_THROTTLE 0x80000000u
#define WDI_RX_INDICATION_FIRST 1u
#define WDI_RX_INDICATION_PASSIVE 0u
#define WDI_RX_INDICATION_RESUME 2u

// What the host allocates per received frame (and per transmitted one).
typedef struct _WDI_FRAME_METADATA {
    PVOID Linkage[2];
    PNET_BUFFER_LIST NetBufferList;   // the frame this record describes
    ULONG FrameId;
    USHORT PortId;
    USHORT PeerId;
    ULONG RxFlags;                    // zeroed by the driver for a received frame
    ULONG ExtendedTid;
    ULONG Reserved;
    USHORT NetBufferCount;            // transmit: NET_BUFFERs of the frame
    USHORT Reserved2;
    ULONG Reserved3;
} WDI_FRAME_METADATA, *PWDI_FRAME_METADATA;
static_assert(KQ_FIELD_OFFSET(WDI_FRAME_METADATA, NetBufferList) == 0x10, "metadata NBL");
static_assert(KQ_FIELD_OFFSET(WDI_FRAME_METADATA, RxFlags) == 0x20, "metadata 32-bit field at 0x20");
static_assert(KQ_FIELD_OFFSET(WDI_FRAME_METADATA, NetBufferCount) == 0x2C, "metadata 16-bit field at 0x2C");

// The first receive indication's throttle record.
typedef struct _WDI_RX_THROTTLE_PARAMS {
    ULONG MaxNblsToIndicate;
    ULONG MorePending : 1;
    ULONG Reserved : 31;
} WDI_RX_THROTTLE_PARAMS, *PWDI_RX_THROTTLE_PARAMS;

// ---- host upcalls (by position in the table) ---------------------------------------------------
// 0: up to `maxFrames` frames of at most `quantum` bytes together, no more
// than `credit`; the chain in *frames (NULL: none queued).
typedef void KQ_API WDI_TX_DEQUEUE_IND(NDIS_HANDLE host, ULONG quantum, UCHAR maxFrames, USHORT credit,
                                      PNET_BUFFER_LIST* frames);
// 1: the driver is done with the chain (each list's status set).
typedef void KQ_API WDI_TX_TRANSFER_COMPLETE_IND(NDIS_HANDLE host, NDIS_STATUS status, PNET_BUFFER_LIST frames);
// 2: send complete (not used by this driver).
typedef void KQ_API WDI_TX_SEND_COMPLETE_IND(NDIS_HANDLE host, NDIS_STATUS status, PNET_BUFFER_LIST frames);
// 3: queue in order (not used).
typedef void KQ_API WDI_TX_QUEUE_IND(NDIS_HANDLE host, PNET_BUFFER_LIST frames);
// 4, 5: pause and restart the host's transmit for (port, peer, TID mask).
typedef void KQ_API WDI_TX_SEND_PAUSE_IND(NDIS_HANDLE host, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG tidMask,
                                         ULONG reason);
typedef void KQ_API WDI_TX_SEND_RESTART_IND(NDIS_HANDLE host, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG tidMask,
                                           ULONG reason);
// 6: release frames (not used).
typedef void KQ_API WDI_TX_RELEASE_FRAMES_IND(NDIS_HANDLE host, PNET_BUFFER_LIST frames);
// 7: a frame of the driver's own handed to the host for (port, peer, TID);
// the host gives it back through the driver's TAL send-complete handler.
typedef void KQ_API WDI_TX_INJECT_FRAME_IND(NDIS_HANDLE host, WDI_PORT_ID port, WDI_PEER_ID peer,
                                           WDI_EXTENDED_TID tid, PNET_BUFFER_LIST frame, BOOLEAN isUnicast,
                                           BOOLEAN useLegacyRates, BOOLEAN flush, BOOLEAN isLast);
// 8: abort confirm (not used).
typedef void KQ_API WDI_TX_ABORT_CONFIRM(NDIS_HANDLE host);
// 9: frames are queued for (peer, TID); the host pulls them with the
// get-MPDUs handler.  *status STATUS_NDIS_PAUSED: the host takes no more
// until it resumes receive.
typedef void KQ_API WDI_RX_INORDER_DATA_IND(NDIS_HANDLE host, ULONG level, WDI_PEER_ID peer, WDI_EXTENDED_TID tid,
                                           PWDI_RX_THROTTLE_PARAMS throttle, NDIS_STATUS* status);
// 10: stop confirm (not used).
typedef void KQ_API WDI_RX_STOP_CONFIRM(NDIS_HANDLE host);
// 11: the receive flush is done.
typedef void KQ_API WDI_RX_FLUSH_CONFIRM(NDIS_HANDLE host);
// 12, 13: a peer of (port) appears or is gone.
typedef void KQ_API WDI_PEER_CREATE_IND(NDIS_HANDLE host, WDI_PORT_ID port, WDI_PEER_ID peer, const UCHAR* address);
typedef void KQ_API WDI_PEER_DELETE_IND(NDIS_HANDLE host, WDI_PORT_ID port, WDI_PEER_ID peer, NDIS_STATUS* status);
// 14, 15: frame metadata for a frame the driver hands up.
typedef PWDI_FRAME_METADATA KQ_API WDI_ALLOCATE_FRAME_METADATA(NDIS_HANDLE host);
typedef void KQ_API WDI_FREE_FRAME_METADATA(NDIS_HANDLE host, PWDI_FRAME_METADATA metadata);
// 16: receive frames returned (not used).
typedef void KQ_API WDI_RX_RELEASE_IND(NDIS_HANDLE host);

#pragma pack(push, 4)
typedef struct _NDIS_WDI_DATA_API {
    NDIS_OBJECT_HEADER Header;
    WDI_TX_DEQUEUE_IND* TxDequeueIndication;              // 0
    WDI_TX_TRANSFER_COMPLETE_IND* TxTransferCompleteIndication;   // 1
    WDI_TX_SEND_COMPLETE_IND* TxSendCompleteIndication;   // 2
    WDI_TX_QUEUE_IND* TxQueueIndication;                  // 3
    WDI_TX_SEND_PAUSE_IND* TxSendPauseIndication;         // 4
    WDI_TX_SEND_RESTART_IND* TxSendRestartIndication;     // 5
    WDI_TX_RELEASE_FRAMES_IND* TxReleaseFramesIndication; // 6
    WDI_TX_INJECT_FRAME_IND* TxInjectFrameIndication;     // 7
    WDI_TX_ABORT_CONFIRM* TxAbortConfirm;                 // 8
    WDI_RX_INORDER_DATA_IND* RxInorderDataIndication;     // 9
    WDI_RX_STOP_CONFIRM* RxStopConfirm;                   // 10
    WDI_RX_FLUSH_CONFIRM* RxFlushConfirm;                 // 11
    WDI_PEER_CREATE_IND* PeerCreateIndication;            // 12
    WDI_PEER_DELETE_IND* PeerDeleteIndication;            // 13
    WDI_ALLOCATE_FRAME_METADATA* AllocateWiFiFrameMetaData;   // 14
    WDI_FREE_FRAME_METADATA* FreeWiFiFrameMetaData;       // 15
    WDI_RX_RELEASE_IND* RxReleaseIndication;              // 16
} NDIS_WDI_DATA_API, *PNDIS_WDI_DATA_API;
#pragma pack(pop)
static_assert(sizeof(NDIS_WDI_DATA_API) == 4 + WDI_DATA_UPCALL_COUNT * sizeof(void*), "header + 17 upcalls");

// ---- driver data handlers (by position in the table) ---------------------------------------------
typedef void KQ_API MINIPORT_WDI_TX_ABORT(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer,
                                         NDIS_STATUS* status);
typedef void KQ_API MINIPORT_WDI_TX_TARGET_DESC_INIT(NDIS_HANDLE context, PNET_BUFFER_LIST frame,
                                                    NDIS_STATUS* status);
typedef void KQ_API MINIPORT_WDI_TX_TARGET_DESC_DEINIT(NDIS_HANDLE context, PNET_BUFFER_LIST frames);
typedef void KQ_API MINIPORT_WDI_TX_DATA_SEND(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer,
                                             WDI_EXTENDED_TID tid, ULONG quantum, ULONG maxFrames, ULONG credit);
typedef void KQ_API MINIPORT_WDI_TX_TAL_SEND(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer,
                                            WDI_EXTENDED_TID tid);
typedef void KQ_API MINIPORT_WDI_TX_TAL_SEND_COMPLETE(NDIS_HANDLE context, PNET_BUFFER_LIST frames);
typedef void KQ_API MINIPORT_WDI_TX_TAL_QUEUE_IN_ORDER(NDIS_HANDLE context);
typedef void KQ_API MINIPORT_WDI_TX_PEER_BACKLOG(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer,
                                                ULONG backlog);
typedef void KQ_API MINIPORT_WDI_RX_STOP(NDIS_HANDLE context, WDI_PORT_ID port, NDIS_STATUS* status);
typedef void KQ_API MINIPORT_WDI_RX_FLUSH(NDIS_HANDLE context, WDI_PORT_ID port);
typedef void KQ_API MINIPORT_WDI_RX_RESTART(NDIS_HANDLE context, WDI_PORT_ID port);
typedef void KQ_API MINIPORT_WDI_RX_GET_MPDUS(NDIS_HANDLE context, WDI_PEER_ID peer, WDI_EXTENDED_TID tid,
                                             PNET_BUFFER_LIST* frames);
typedef void KQ_API MINIPORT_WDI_RX_RETURN_FRAMES(NDIS_HANDLE context, PNET_BUFFER_LIST frames);
typedef void KQ_API MINIPORT_WDI_RX_RESUME(NDIS_HANDLE context);
typedef void KQ_API MINIPORT_WDI_RX_THROTTLE(NDIS_HANDLE context, ULONG level);
typedef void KQ_API MINIPORT_WDI_RX_PPDU_RSSI(NDIS_HANDLE context, PNET_BUFFER_LIST frame, LONG* rssi);
typedef NDIS_STATUS KQ_API MINIPORT_WDI_RX_TARGET_DESC_INIT(NDIS_HANDLE context, PVOID reserved,
                                                          USHORT* value);
typedef void KQ_API MINIPORT_WDI_RX_TARGET_DESC_DEINIT(NDIS_HANDLE context);
typedef void KQ_API MINIPORT_WDI_TAL_TXRX_ADD_PORT(NDIS_HANDLE context, WDI_PORT_ID port, ULONG portType);
typedef void KQ_API MINIPORT_WDI_TAL_TXRX_DELETE_PORT(NDIS_HANDLE context, WDI_PORT_ID port);
typedef void KQ_API MINIPORT_WDI_TAL_TXRX_SET_PORT_OPMODE(NDIS_HANDLE context, WDI_PORT_ID port, ULONG opMode);
typedef void KQ_API MINIPORT_WDI_TAL_TXRX_RESET_PORT(NDIS_HANDLE context, WDI_PORT_ID port);
typedef void KQ_API MINIPORT_WDI_TAL_TXRX_PEER_CONFIG(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer);
typedef void KQ_API MINIPORT_WDI_TAL_TXRX_PEER_DELETE_CONFIRM(NDIS_HANDLE context, WDI_PORT_ID port,
                                                             WDI_PEER_ID peer);

#pragma pack(push, 4)
typedef struct _NDIS_MINIPORT_WDI_DATA_HANDLERS {
    NDIS_OBJECT_HEADER Header;
    MINIPORT_WDI_TX_ABORT* TxAbortHandler;                          // 0
    MINIPORT_WDI_TX_TARGET_DESC_INIT* TxTargetDescInitHandler;      // 1
    MINIPORT_WDI_TX_TARGET_DESC_DEINIT* TxTargetDescDeInitHandler;  // 2
    MINIPORT_WDI_TX_DATA_SEND* TxDataSendHandler;                   // 3
    MINIPORT_WDI_TX_TAL_SEND* TxTalSendHandler;                     // 4
    MINIPORT_WDI_TX_TAL_SEND_COMPLETE* TxTalSendCompleteHandler;    // 5
    MINIPORT_WDI_TX_TAL_QUEUE_IN_ORDER* TxTalQueueInOrderHandler;   // 6
    MINIPORT_WDI_TX_PEER_BACKLOG* TxPeerBacklogHandler;             // 7
    MINIPORT_WDI_RX_STOP* RxStopHandler;                            // 8
    MINIPORT_WDI_RX_FLUSH* RxFlushHandler;                          // 9
    MINIPORT_WDI_RX_RESTART* RxRestartHandler;                      // 10
    MINIPORT_WDI_RX_GET_MPDUS* RxGetMpdusHandler;                   // 11
    MINIPORT_WDI_RX_RETURN_FRAMES* RxReturnFramesHandler;           // 12
    MINIPORT_WDI_RX_RESUME* RxResumeHandler;                        // 13
    MINIPORT_WDI_RX_THROTTLE* RxThrottleHandler;                    // 14
    MINIPORT_WDI_RX_PPDU_RSSI* RxPpduRssiHandler;                   // 15
    MINIPORT_WDI_RX_TARGET_DESC_INIT* RxTargetDescInitHandler;      // 16
    MINIPORT_WDI_RX_TARGET_DESC_DEINIT* RxTargetDescDeInitHandler;  // 17
    MINIPORT_WDI_TAL_TXRX_ADD_PORT* TalTxRxAddPortHandler;          // 18
    MINIPORT_WDI_TAL_TXRX_DELETE_PORT* TalTxRxDeletePortHandler;    // 19
    MINIPORT_WDI_TAL_TXRX_SET_PORT_OPMODE* TalTxRxSetPortOpModeHandler;   // 20
    MINIPORT_WDI_TAL_TXRX_RESET_PORT* TalTxRxResetPortHandler;      // 21
    MINIPORT_WDI_TAL_TXRX_PEER_CONFIG* TalTxRxPeerConfigHandler;    // 22
    MINIPORT_WDI_TAL_TXRX_PEER_DELETE_CONFIRM* TalTxRxPeerDeleteConfirmHandler;   // 23
} NDIS_MINIPORT_WDI_DATA_HANDLERS, *PNDIS_MINIPORT_WDI_DATA_HANDLERS;
#pragma pack(pop)
static_assert(sizeof(NDIS_MINIPORT_WDI_DATA_HANDLERS) == 4 + WDI_DATA_HANDLER_COUNT * sizeof(void*),
              "header + 24 handlers");
// The buffer the host passes for the handler table.
#define WDI_DATA_HANDLERS_BUFFER_SIZE 204u

#ifdef __cplusplus
}
#endif
