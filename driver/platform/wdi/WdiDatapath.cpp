// The WDI data path (see WdiDatapath.h).
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"
#include "Common/mlme/MlmeServices.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/wdi/WdiDatapath.h"
#include "Common/Xmit.h"

namespace {

// The handler table as the host receives it: the table, then zero bytes.
typedef struct _WDI_DATA_HANDLERS_BUFFER {
    NDIS_MINIPORT_WDI_DATA_HANDLERS Table;
    // Fills the table up to the fixed buffer size. The initialise copies the whole 204 bytes to
    // the host, so the host's buffer must have that size and not just that of the table.
    UCHAR Rest[WDI_DATA_HANDLERS_BUFFER_SIZE - sizeof(NDIS_MINIPORT_WDI_DATA_HANDLERS)];
} WDI_DATA_HANDLERS_BUFFER;
static_assert(sizeof(WDI_DATA_HANDLERS_BUFFER) == WDI_DATA_HANDLERS_BUFFER_SIZE, "204-byte handler buffer");
// The initialise copies the host's table with this size, so a structure of another size would read
// too much or leave entries out.
static_assert(sizeof(NDIS_WDI_DATA_API) == 140, "the host's data API is 140 bytes");

// One set for the driver, written by the data-path initialise.
struct WDI_TXRX_GLOBALS {
    NDIS_HANDLE HostHandle;
    NDIS_WDI_DATA_API Api;
    // Set to 1 last in the initialise and to 0 first in the de-initialise. While it is 0, ApiEnter
    // lets no new call through to the table.
    volatile LONG ApiValid;
    WDI_DATA_HANDLERS_BUFFER Handlers;
    // Created by the first initialise that finds it NULL and freed by the de-initialise; it
    // supplies the lists for injected frames.
    NDIS_HANDLE NblPool;
};
WDI_TXRX_GLOBALS g_TalTxRx;

// The value of PowerDeviceD3 in the system's DEVICE_POWER_STATE, used by the flush to choose its
// status.
constexpr ULONG kD3 = 4;

// A look without a hold: the answer may be out of date at once. It serves for early exits; a call
// into the host still needs ApiEnter.
BOOLEAN ApiReady() { return ReadNoFence(&g_TalTxRx.ApiValid) != 0; }

// Each call into the host's data API holds it for the call: the
// de-initialisation waits for the calls under way (a receive indication on
// the MLME thread, a transmit completion on the DPC) before it clears the
// table, so that no call reads it half cleared or calls a host that is gone.
volatile LONG g_ApiUsers;
BOOLEAN ApiEnter() {
    (void)InterlockedIncrement(&g_ApiUsers);
    // The user count is raised before the flag is read, and the order matters. With the flag read
    // first, the de-initialisation could clear it and find no users between the two steps, then
    // clear the table under this call. The compare-exchange of 0 with 0 is a read with a full
    // barrier.
    if (InterlockedCompareExchange(&g_TalTxRx.ApiValid, 0, 0) != 0) return TRUE;
    (void)InterlockedDecrement(&g_ApiUsers);
    return FALSE;
}
void ApiLeave() { (void)InterlockedDecrement(&g_ApiUsers); }
// For giving the host back what it lent (frame metadata): also while another
// call into the host is under way, as the host may return frames from
// inside our indication after the de-initialisation began.  The table stays
// until every user has left, so it is still whole then.
BOOLEAN ApiEnterToGiveBack() {
    // Example: an indication under way holds the count at 1, so this call makes it 2 and may go on
    // although ApiValid is already 0. A call that is alone gets 1 and has to pass the flag test as
    // in ApiEnter.
    if (InterlockedIncrement(&g_ApiUsers) > 1) return TRUE;
    if (InterlockedCompareExchange(&g_TalTxRx.ApiValid, 0, 0) != 0) return TRUE;
    (void)InterlockedDecrement(&g_ApiUsers);
    return FALSE;
}
constexpr ULONG kApiDrainWaits = 1000;   // of 1 ms each

// Returns NULL for a missing adapter, for a number outside the port array and for an empty slot,
// so callers need one test for all three.
PPORT_BLOCK PortOf(PADAPTER_BLOCK adapter, ULONG portNumber) {
    if (adapter == NULL || portNumber >= KQ_MAX_PORTS) return NULL;
    return adapter->Ports[portNumber];
}

// A missing port reads as RX_PORT_STATE_NONE, which the receive hand-off treats as not receiving.
ULONG RxState(PPORT_BLOCK port) {
    return port == NULL ? RX_PORT_STATE_NONE : (ULONG)ReadNoFence((const volatile LONG*)&port->Rx.ReceiveState);
}
// A NULL port is ignored, which lets WdiRxResume set a state without testing the port again.
void SetRxState(PPORT_BLOCK port, ULONG state) {
    if (port != NULL) (void)InterlockedExchange((volatile LONG*)&port->Rx.ReceiveState, (LONG)state);
}

// The count of a host list's NET_BUFFERs still in the transmit path lives
// in its second miniport-reserved pointer.  Adds `delta` atomically and
// returns the new count; a count that would fall below 0 stays and -1 is
// returned.
LONG_PTR InPathAdd(PNET_BUFFER_LIST nbl, LONG_PTR delta) {
    PVOID volatile* slot = &NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1];
    PVOID old = InterlockedCompareExchangePointer(slot, NULL, NULL);
    for (;;) {
        LONG_PTR now = (LONG_PTR)old + delta;
        // The check is made on the new value before it is stored. From 3, a delta of -1 stores and
        // returns 2; from 0 it returns -1 and the slot keeps 0, so a list cannot reach 0 twice.
        if (now < 0) return -1;
        PVOID seen = InterlockedCompareExchangePointer(slot, (PVOID)now, old);
        if (seen == old) return now;
        // Another thread changed the count in between; the sum is worked out again from the value
        // it left.
        old = seen;
    }
}
void InPathSet(PNET_BUFFER_LIST nbl, LONG_PTR value) {
    (void)InterlockedExchangePointer(&NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1], (PVOID)value);
}

// The first failure a list's NET_BUFFERs report stays its status.
void NoteFailure(PNET_BUFFER_LIST nbl, NDIS_STATUS status) {
    if (status != NDIS_STATUS_SUCCESS)
        (void)InterlockedCompareExchange((volatile LONG*)&nbl->Status, (LONG)status, (LONG)NDIS_STATUS_SUCCESS);
}

ULONG CountNetBuffers(PNET_BUFFER_LIST nbl) {
    ULONG n = 0;
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb)) n++;
    return n;
}

// The count is exact only while the lock is held. The send uses it to limit what it asks of the
// host and checks for room again under the lock for each list.
ULONG FreeTxBuffers(PTX_RX_PACKET_BLOCK tx) {
    NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
    ULONG n = tx->TxBufferFree.List.Count;
    NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
    return n;
}

// The record is cleared before it is pushed, because another thread may take it as soon as the
// lock is released.
void PutTxBuffer(PTX_RX_PACKET_BLOCK tx, PTX_BUFFER txb) {
    txb->Status = 0;
    txb->NetBufferList = NULL;
    txb->NetBuffer = NULL;
    txb->FrameRecord = NULL;
    NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
    PacketListPushHead(&tx->TxBufferFree.List, &txb->Link);
    NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
}

// Gives lists back to the host unsent; each carries `status`.
void CompleteUnsent(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, NDIS_STATUS status) {
    // Works on a whole chain. Each list's result is in its own Status field, while the call itself
    // reports success. Counts and statuses are written before the call, as the lists are the
    // host's again after it.
    KQ_UNUSED(adapter);
    if (chain == NULL) return;
    for (PNET_BUFFER_LIST l = chain; l != NULL; l = NET_BUFFER_LIST_NEXT_NBL(l)) {
        // With the count at 0, a late record return gets -1 from InPathAdd and does not complete
        // the list a second time.
        InPathSet(l, 0);
        l->Status = status;
    }
    if (!ApiEnter()) return;
    if (g_TalTxRx.Api.TxTransferCompleteIndication != NULL)
        g_TalTxRx.Api.TxTransferCompleteIndication(g_TalTxRx.HostHandle, NDIS_STATUS_SUCCESS, chain);
    ApiLeave();
}

// An upcall of 4 pauses the host's sending and 5 restarts it, in both cases for any port and any
// peer. Other values do nothing.
void HostSendPause(ULONG upcall) {
    if (!ApiEnter()) return;
    if (upcall == 4 && g_TalTxRx.Api.TxSendPauseIndication != NULL) {
        g_TalTxRx.Api.TxSendPauseIndication(g_TalTxRx.HostHandle, WDI_PORT_ANY, WDI_PEER_ANY, WDI_TX_PAUSE_TID_MASK,
                                            WDI_TX_PAUSE_REASON);
    } else if (upcall == 5 && g_TalTxRx.Api.TxSendRestartIndication != NULL) {
        g_TalTxRx.Api.TxSendRestartIndication(g_TalTxRx.HostHandle, WDI_PORT_ANY, WDI_PEER_ANY,
                                              WDI_TX_PAUSE_TID_MASK, WDI_TX_PAUSE_REASON);
    }
    ApiLeave();
}

// Every list of the chain gives its receive node back.
void GiveChainBack(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain) {
    Ndis6CommonReturnRecvNetBufferLists(adapter, chain);
}

// Steps back from the embedded link to the node that contains it. NULL stays NULL, so an empty
// list gives no node instead of a bad pointer.
PRX_RECEIVE_NODE NodeOfLink(PPACKET_LINK link) {
    return link == NULL ? NULL : (PRX_RECEIVE_NODE)((PUCHAR)link - KQ_FIELD_OFFSET(RX_RECEIVE_NODE, RxListLink));
}

// One node stands for a whole chain of lists, so a single append queues everything one receive
// hand-off brought. The port number must be below WDI_RX_PORTS, since it indexes the lists and
// their locks.
void RxListAppend(PADAPTER_BLOCK adapter, ULONG portNumber, PRX_RECEIVE_NODE node) {
    PWDI_TXRX_CONTEXT t = &adapter->TalTxRx;
    NdisAcquireSpinLock(&t->RxListLock[portNumber]);
    PacketListAppend(&t->RxList[portNumber], &node->RxListLink);
    NdisReleaseSpinLock(&t->RxListLock[portNumber]);
}

PRX_RECEIVE_NODE RxListRemoveHead(PADAPTER_BLOCK adapter, ULONG portNumber) {
    PWDI_TXRX_CONTEXT t = &adapter->TalTxRx;
    // The de-initialisation frees the spin locks and clears this flag; without the test a later
    // pull would take a freed lock.
    if (!t->RxListLocksReady) return NULL;
    NdisAcquireSpinLock(&t->RxListLock[portNumber]);
    PPACKET_LINK link = PacketListRemoveHead(&t->RxList[portNumber]);
    NdisReleaseSpinLock(&t->RxListLock[portNumber]);
    return NodeOfLink(link);
}

// Tells the host that frames wait on the port; its answer.
NDIS_STATUS RxIndicate(PADAPTER_BLOCK adapter, ULONG portNumber, ULONG level, PWDI_RX_THROTTLE_PARAMS throttle) {
    // Success is also the answer when the host cannot be called, so a caller does not take a
    // missing host for a pause.
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    KQ_UNUSED(adapter);
    if (!ApiEnter()) return status;
    if (g_TalTxRx.Api.RxInorderDataIndication != NULL) {
        // The port number travels in the TID argument, and WdiRxGetMpdus reads it back from its
        // own TID to find the port's list.
        g_TalTxRx.Api.RxInorderDataIndication(g_TalTxRx.HostHandle, level, WDI_PEER_ANY,
                                              (WDI_EXTENDED_TID)portNumber, throttle, &status);
    }
    ApiLeave();
    return status;
}

// Writes only the header and the handlers; the caller has zeroed the buffer, so the bytes behind
// the table reach the host as 0.
void FillHandlerTable(NDIS_MINIPORT_WDI_DATA_HANDLERS* t) {
    t->Header.Type = WDI_DATA_HANDLERS_TYPE;
    t->Header.Revision = WDI_DATA_HANDLERS_REVISION;
    t->Header.Size = (USHORT)sizeof(NDIS_MINIPORT_WDI_DATA_HANDLERS);
    t->TxAbortHandler = WdiTxAbort;
    t->TxTargetDescInitHandler = WdiTxTargetDescInit;
    t->TxTargetDescDeInitHandler = WdiTxTargetDescDeInit;
    t->TxDataSendHandler = WdiTxDataSend;
    t->TxTalSendHandler = WdiTxTalSend;
    t->TxTalSendCompleteHandler = WdiTxTalSendComplete;
    t->TxTalQueueInOrderHandler = WdiTxTalQueueInOrder;
    t->TxPeerBacklogHandler = WdiTxPeerBacklog;
    t->RxStopHandler = WdiRxStop;
    t->RxFlushHandler = WdiRxFlush;
    t->RxRestartHandler = WdiRxRestart;
    t->RxGetMpdusHandler = WdiRxGetMpdus;
    t->RxReturnFramesHandler = WdiRxReturnFrames;
    t->RxResumeHandler = WdiRxResume;
    t->RxThrottleHandler = WdiRxThrottle;
    t->RxPpduRssiHandler = WdiRxPpduRssi;
    t->RxTargetDescInitHandler = WdiRxTargetDescInit;
    t->RxTargetDescDeInitHandler = WdiRxTargetDescDeInit;
    t->TalTxRxAddPortHandler = WdiTalTxRxAddPort;
    t->TalTxRxDeletePortHandler = WdiTalTxRxDeletePort;
    t->TalTxRxSetPortOpModeHandler = WdiTalTxRxSetPortOpMode;
    t->TalTxRxResetPortHandler = WdiTalTxRxResetPort;
    t->TalTxRxPeerConfigHandler = WdiTalTxRxPeerConfig;
    t->TalTxRxPeerDeleteConfirmHandler = WdiTalTxRxPeerDeleteConfirm;
}

}  // namespace

// NULL before the first initialise, after the de-initialise, or when the pool could not be
// created.
NDIS_HANDLE WdiDatapathNblPool(void) { return g_TalTxRx.NblPool; }

// ---- lifetime ----------------------------------------------------------------------------------------
NDIS_STATUS KQ_API WdiTalTxRxInitialize(NDIS_HANDLE adapterContext, NDIS_HANDLE hostHandle,
                                        const NDIS_WDI_DATA_API* hostApi, NDIS_HANDLE* dataContext,
                                        NDIS_MINIPORT_WDI_DATA_HANDLERS* handlers, PULONG value) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)adapterContext;
    // Tested before anything is written, so a refused call leaves the globals and the outputs as
    // they were.
    if (adapter == NULL || hostApi == NULL || dataContext == NULL || handlers == NULL || value == NULL) {
        DBG_ERROR(DBG_COMP_WDI, "data path initialise without adapter, host API or outputs");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The host's handle and table are stored while ApiValid does not yet announce them; the
    // exchange near the end does that.
    g_TalTxRx.HostHandle = hostHandle;
    MemoryCopy(&g_TalTxRx.Api, hostApi, sizeof(NDIS_WDI_DATA_API));
    *dataContext = adapter;
    MemoryZero(&g_TalTxRx.Handlers, sizeof(g_TalTxRx.Handlers));
    FillHandlerTable(&g_TalTxRx.Handlers.Table);
    MemoryCopy(handlers, &g_TalTxRx.Handlers, sizeof(g_TalTxRx.Handlers));

    // A missing pool does not fail the initialise. Sending and receiving go on, and
    // WdiInjectDatapathFrame returns at once when it finds no pool.
    if (g_TalTxRx.NblPool == NULL) {
        g_TalTxRx.NblPool = NdisCommonAllocateNblPool(adapter, KQ_TAG_WDI_NBL_POOL, WDI_INJECT_DATA_BYTES);
        if (g_TalTxRx.NblPool == NULL) DBG_ERROR(DBG_COMP_WDI, "data path: no list pool; frames are not injected");
    }
    *value = WDI_TXRX_INIT_VALUE;

    PWDI_TXRX_CONTEXT t = &adapter->TalTxRx;
    // Lists and locks are set up once and kept if the initialise runs again without a
    // de-initialise, so chains already queued are not lost. The flag is set after the last lock is
    // ready.
    if (!t->RxListLocksReady) {
        for (ULONG i = 0; i < WDI_RX_PORTS; i++) {
            MemoryZero(&t->RxList[i], sizeof(t->RxList[i]));
            NdisAllocateSpinLock(&t->RxListLock[i]);
        }
        t->RxListLocksReady = 1;
    }
    // Must be in place before the next statement sets ApiValid to 1, since sends can start from
    // then on and complete their lists through this pointer.
    t->TransferComplete = WdiTxTransferCompleteIndication;
    (void)InterlockedExchange(&g_TalTxRx.ApiValid, 1);
    DBG_INFO(DBG_COMP_WDI, "data path initialised");
    return NDIS_STATUS_SUCCESS;
}

// Undoes the initialise in a fixed order: stop new calls, wait for those under way, give queued
// receive chains back, free the locks and the pool, and clear the host's table last. Clearing the
// table before the wait would pull it from under a running call.
void KQ_API WdiTalTxRxDeinitialize(NDIS_HANDLE adapterContext) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)adapterContext;
    (void)InterlockedExchange(&g_TalTxRx.ApiValid, 0);
    for (ULONG i = 0; InterlockedCompareExchange(&g_ApiUsers, 0, 0) != 0; i++) {
        // The wait has a limit: 1000 passes of 1000 microseconds, about one second. After that an
        // error is logged and the teardown goes on.
        if (i == kApiDrainWaits) {
            DBG_ERROR(DBG_COMP_WDI, "data path de-initialise: a call into the host's data API does not end");
            break;
        }
        PlatformDelayMicroseconds(1000);
    }
    if (adapter != NULL) {
        PWDI_TXRX_CONTEXT t = &adapter->TalTxRx;
        if (t->RxListLocksReady) {
            // Chains the host never pulled go back to the node pool.
            for (ULONG i = 0; i < WDI_RX_PORTS; i++) {
                PRX_RECEIVE_NODE node;
                while ((node = RxListRemoveHead(adapter, i)) != NULL) GiveChainBack(adapter, node->NetBufferList);
                // The chains these indications stood for have just been given back, so nothing is
                // owed for them any more.
                if (adapter->RxPool != NULL) (void)InterlockedExchange(&adapter->RxPool->OwedIndications[i], 0);
            }
            // The locks can go only after the loop above, because RxListRemoveHead takes them to
            // empty the lists.
            for (ULONG i = 0; i < WDI_RX_PORTS; i++) NdisFreeSpinLock(&t->RxListLock[i]);
            t->RxListLocksReady = 0;
        }
        t->TransferComplete = NULL;
    }
    if (g_TalTxRx.NblPool != NULL) {
        NdisFreeNetBufferListPool(g_TalTxRx.NblPool);
        g_TalTxRx.NblPool = NULL;
    }
    g_TalTxRx.HostHandle = NULL;
    MemoryZero(&g_TalTxRx.Api, sizeof(g_TalTxRx.Api));
    DBG_INFO(DBG_COMP_WDI, "data path de-initialised");
}

// ---- transmit --------------------------------------------------------------------------------------
void KQ_API WdiTxAbort(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer, NDIS_STATUS* status) {
    DBG_INFO(DBG_COMP_TX, "transmit abort (port %u, peer 0x%04x)", (unsigned)port, (unsigned)peer);
    // The flush covers the adapter's transmit queues as a whole; the port and peer the host names
    // are only logged.
    if (context != NULL) NdisCommonFlushTxQueues((PADAPTER_BLOCK)context);
    if (status != NULL) *status = NDIS_STATUS_SUCCESS;
}

void KQ_API WdiTxTargetDescInit(NDIS_HANDLE context, PNET_BUFFER_LIST frame, NDIS_STATUS* status) {
    KQ_UNUSED(context);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    // Slot 0 of the list's miniport-reserved area holds the frame metadata; slot 1 is the in-path
    // count that InPathAdd works on.
    PWDI_FRAME_METADATA md = frame != NULL ? (PWDI_FRAME_METADATA)NET_BUFFER_LIST_MINIPORT_RESERVED(frame)[0] : NULL;
    if (md == NULL) {
        DBG_ERROR(DBG_COMP_TX, "transmit descriptor init: list %p has no frame metadata", frame);
        result = NDIS_STATUS_INVALID_DATA;
    } else {
        md->NetBufferCount = (USHORT)CountNetBuffers(frame);
    }
    if (status != NULL) *status = result;
}

void KQ_API WdiTxTargetDescDeInit(NDIS_HANDLE context, PNET_BUFFER_LIST frames) {
    KQ_UNUSED(context);
    DBG_VERBOSE(DBG_COMP_TX, "transmit descriptor de-init (%p)", frames);
}

// Pulls one chain from the host and turns each NET_BUFFER into a transmit record. The records are
// queued as a batch, and what cannot be sent is completed with an error. The TID and the three
// limits are only logged; the dequeue uses fixed limits and the free record count. Each list stays
// counted in TxInFlight until it completes.
void KQ_API WdiTxDataSend(NDIS_HANDLE context, WDI_PORT_ID portId, WDI_PEER_ID peer, WDI_EXTENDED_TID tid,
                          ULONG quantum, ULONG maxFrames, ULONG credit) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    DBG_VERBOSE(DBG_COMP_TX, "send: port %u peer 0x%04x TID %u (%u, %u, %u)", (unsigned)portId, (unsigned)peer,
                (unsigned)tid, (unsigned)quantum, (unsigned)maxFrames, (unsigned)credit);
    // ApiEnter stands last in the test, so a hold is taken only when the other conditions have
    // passed and none is left over on this exit.
    if (adapter == NULL || adapter->TxRx == NULL || !ApiEnter()) {
        DBG_ERROR(DBG_COMP_TX, "send: the data path is not initialised; nothing taken");
        return;
    }
    if (g_TalTxRx.Api.TxDequeueIndication == NULL) {
        ApiLeave();
        DBG_ERROR(DBG_COMP_TX, "send: the data path is not initialised; nothing taken");
        return;
    }
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    PWDI_TXRX_CONTEXT t = &adapter->TalTxRx;

    ULONG freeCount = FreeTxBuffers(tx);
    PNET_BUFFER_LIST chain = NULL;
    // The host is told how many records are free, cut to what a USHORT can carry: 70000 free
    // records are reported as 65535. The hold covers just this call.
    g_TalTxRx.Api.TxDequeueIndication(g_TalTxRx.HostHandle, WDI_TX_DEQUEUE_QUANTUM, (UCHAR)WDI_TX_DEQUEUE_MAX_FRAMES,
                                      (USHORT)(freeCount > 0xFFFFu ? 0xFFFFu : freeCount), &chain);
    ApiLeave();
    if (chain == NULL) {
        // The host had nothing to give. It is told to pause, then TxPaused is set, and the dequeue
        // timer is armed so that sending is tried again.
        HostSendPause(4);
        WriteUCharRelease(&tx->TxPaused, 1);
        XmitRearmDequeueTimer(adapter);
        return;
    }

    PPORT_BLOCK port = PortOf(adapter, portId);
    // The 0 for a missing port is a placeholder; the number is used only in the walk, which a
    // refusal skips.
    ULONG portNumber = port != NULL ? port->PortNumber : 0;
    NDIS_STATUS refusal = XmitCheckTxCondition(adapter, port);
    // The port's own flags are read only after XmitCheckTxCondition has accepted the port. A
    // disconnect in progress or a blocked port then refuses the whole chain.
    if (refusal == NDIS_STATUS_SUCCESS && (port->DisconnectInProgress.Load() != 0 || port->TxBlocked.Load() != 0)) {
        refusal = STATUS_UNSUCCESSFUL;
    }
    if (refusal != NDIS_STATUS_SUCCESS) {
        DBG_WARN(DBG_COMP_TX, "send on port %u refused (0x%08x); lists given back", (unsigned)portId,
                 (unsigned)refusal);
    }

    BOOLEAN sentAny = FALSE;
    // Exactly one of the two pointers takes the chain: a refused chain goes to unsent and skips
    // the walk, an accepted one is walked and unsent starts empty.
    PNET_BUFFER_LIST unsent = refusal != NDIS_STATUS_SUCCESS ? chain : NULL;
    PNET_BUFFER_LIST nbl = unsent == NULL ? chain : NULL;
    // One hold for the whole walk (not one per NET_BUFFER): the NET_BUFFERs
    // are handed on while it is held, so no waiter sees the count reach 0
    // before this send is through with all of them.
    const BOOLEAN walked = nbl != NULL;
    if (walked) (void)InterlockedIncrement(&t->TxInFlight);
    // Records for the chain are taken off the free list in one lock section
    // (topped up when a list needs more than are left) and the ones not used
    // go back at the end: not one lock section per NET_BUFFER.
    PACKET_LIST taken;
    MemoryZero(&taken, sizeof taken);
    // The records filled go onto their queues together, after the walk.
    XMIT_SEND_BATCH queued;
    MemoryZero(&queued, sizeof queued);
    ULONG chainLeft = 0;   // NET_BUFFERs of this list and the ones behind it
    for (PNET_BUFFER_LIST l = nbl; l != NULL; l = NET_BUFFER_LIST_NEXT_NBL(l)) chainLeft += CountNetBuffers(l);
    while (nbl != NULL) {
        ULONG count = CountNetBuffers(nbl);
        // The room check: the records this send holds and the free ones.
        ULONG freeNow = taken.Count;
        // The lock is taken only when the records in hand do not cover this list. Example: 2 in
        // hand, 10 free, a list of 5 and 8 NET_BUFFERs left in the chain: freeNow is 12, want is
        // 6, and 8 are in hand afterwards, enough for the lists behind it too.
        if (count != 0 && taken.Count < count) {
            NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
            freeNow = taken.Count + tx->TxBufferFree.List.Count;
            if (count <= freeNow) {
                ULONG want = chainLeft > taken.Count ? chainLeft - taken.Count : 0;
                for (ULONG i = 0; i < want && tx->TxBufferFree.List.Count != 0; i++) {
                    PacketListAppend(&taken, PacketListRemoveHead(&tx->TxBufferFree.List));
                }
            }
            NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
        }
        chainLeft = chainLeft > count ? chainLeft - count : 0;
        // An empty list or one that does not fit ends the walk. It is still linked to the lists
        // behind it, so unsent takes this list and the rest of the chain in one piece.
        if (count == 0 || count > freeNow) {
            DBG_WARN(DBG_COMP_TX, "send: list of %u NET_BUFFERs, too few free records; the rest given back",
                     (unsigned)count);
            InPathSet(nbl, 0);
            unsent = nbl;
            refusal = count == 0 ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_RESOURCES;
            break;
        }
        // Read before the list is cut and handed on: once its last record comes back, the list
        // belongs to the host and its links may not be read.
        PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        // The full count is stored before the first NET_BUFFER goes out. Counting up along the way
        // would let an early return reach 0 and complete the list too soon.
        InPathSet(nbl, (LONG_PTR)count);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        nbl->Status = NDIS_STATUS_SUCCESS;
        (void)InterlockedIncrement(&t->TxInFlight);   // the list, until it completes

        ULONG sent = 0;
        NDIS_STATUS failure = NDIS_STATUS_SUCCESS;
        for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != NULL;) {
            // Taken in advance for the same reason: after the hand-over the NET_BUFFER may already
            // be on its way back.
            PNET_BUFFER nextNb = NET_BUFFER_NEXT_NB(nb);
            MemoryZero(NET_BUFFER_MINIPORT_RESERVED(nb), sizeof(NET_BUFFER_MINIPORT_RESERVED(nb)));
            PTX_BUFFER txb = (PTX_BUFFER)PacketListRemoveHead(&taken);
            // Off the free list the record is this send's alone: it is filled
            // without the list's lock.
            NTSTATUS fill = STATUS_UNSUCCESSFUL;
            if (txb != NULL) {
                fill = N6XmitGetTxbufToXcu(adapter, portNumber, nbl, nb, txb);
                // This mark makes the return path count the record against its list; a record
                // without it is not treated as a host frame there.
                if (NT_SUCCESS(fill)) txb->Status = TX_BUFFER_HOST_FRAME;
            }
            if (txb == NULL) {
                failure = NDIS_STATUS_RESOURCES;
            } else if (!NT_SUCCESS(fill)) {
                // The record was not passed on, so it is still owned here and goes straight back
                // to the free list.
                PutTxBuffer(tx, txb);
                failure = NDIS_STATUS_FAILURE;
            } else if (XmitSendPacketBatched(adapter, portNumber, txb, &queued) != 0) {
                PutTxBuffer(tx, txb);
                failure = NDIS_STATUS_FAILURE;
            } else {
                sent++;
                sentAny = TRUE;
            }
            // The first failure ends the list; the NET_BUFFERs behind it are not tried, and the
            // count is corrected for them below.
            if (failure != NDIS_STATUS_SUCCESS) break;
            nb = nextNb;
        }
        if (failure != NDIS_STATUS_SUCCESS) {
            DBG_WARN(DBG_COMP_TX, "send: NET_BUFFER %u of %u not sent (0x%08x)", (unsigned)(sent + 1),
                     (unsigned)count, (unsigned)failure);
            // The status is noted before the count is lowered, so whichever thread completes the
            // list finds it. Example: of 5 NET_BUFFERs 3 were passed on, so 2 are taken off. If
            // the 3 have come back already, the count reaches 0 here and this thread completes the
            // list; otherwise the last return does.
            NoteFailure(nbl, failure);
            if (sent == 0) {
                // Nothing of it went out: it completes now, once.
                (void)InterlockedExchangePointer(&t->LastFailedNbl, nbl);
                // Sets the list's count to 0 and its status to the failure. The list's own
                // TxInFlight hold is dropped after that.
                CompleteUnsent(adapter, nbl, failure);
                (void)InterlockedDecrement(&t->TxInFlight);
            } else if (InPathAdd(nbl, -(LONG_PTR)(count - sent)) == 0) {
                // What was sent has come back already.
                if (t->TransferComplete != NULL) t->TransferComplete(adapter->MiniportAdapterHandle, nbl, 0);
                (void)InterlockedDecrement(&t->TxInFlight);
            }
        }
        nbl = next;
    }
    // Runs before the walk's hold is released, so the records still in the batch are queued while
    // this send counts as in flight.
    XmitFlushSendBatch(adapter, &queued);
    if (taken.Count != 0) {
        // Records not used go back at the head, in the order they were taken.
        NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
        PacketListPrepend(&tx->TxBufferFree.List, &taken);
        NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
    }
    if (walked) (void)InterlockedDecrement(&t->TxInFlight);   // the walk's hold

    // The timer is armed only after something was sent and while none of these adapter flags is
    // set.
    if (sentAny && !AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF | 0x80u | ADAPTER_FLAG_HALTING)) {
        XmitRearmDequeueTimer(adapter);
    }
    if (unsent != NULL) {
        // The lists given back here were refused at the start or left over when the walk stopped;
        // refusal holds the matching reason.
        CompleteUnsent(adapter, unsent, refusal);
    } else {
        // A pass is the stall and one flag read: the count and the flag's
        // place are taken once, not again behind every stall.
        const ULONG passes = adapter->Registry.TxHandlerLoopCount;
        const volatile UCHAR* noFree = &tx->NoFreeDescriptor;
        // Reached only when no list had to be given back. The loop ends early once
        // NoFreeDescriptor is set, and a loop count of 0 skips it.
        for (ULONG i = 0; i < passes; i++) {
            KeStallExecutionProcessor(0);
            if (ReadUCharAcquire(noFree) != 0) break;
        }
    }
}

void KQ_API WdiTxTalSend(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid) {
    DBG_VERBOSE(DBG_COMP_TX, "TAL send (port %u, peer 0x%04x, TID %u)", (unsigned)port, (unsigned)peer,
                (unsigned)tid);
    if (context == NULL || !ApiEnter()) return;
    PNET_BUFFER_LIST chain = NULL;
    if (g_TalTxRx.Api.TxDequeueIndication != NULL) {
        g_TalTxRx.Api.TxDequeueIndication(g_TalTxRx.HostHandle, WDI_TAL_SEND_QUANTUM, (UCHAR)WDI_TAL_SEND_MAX_FRAMES,
                                          (USHORT)WDI_TAL_SEND_MAX_FRAMES, &chain);
    }
    ApiLeave();
    // This path sends nothing: the frames go back unsent, completed with
    // status 0 as the host expects of this upcall (the host sends through
    // the data-send handler).
    if (chain != NULL) DBG_WARN(DBG_COMP_TX, "TAL send: frames handed back unsent");
    CompleteUnsent((PADAPTER_BLOCK)context, chain, NDIS_STATUS_SUCCESS);
}

void KQ_API WdiTxTalSendComplete(NDIS_HANDLE context, PNET_BUFFER_LIST frames) {
    KQ_UNUSED(context);
    while (frames != NULL) {
        // The link is read before the list is freed or cut, as it cannot be read afterwards.
        PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(frames);
        NET_BUFFER_LIST_NEXT_NBL(frames) = NULL;
        // Only lists from the driver's own pool may be freed here. After the de-initialise the
        // pool is NULL, so each list is then left alone.
        if (g_TalTxRx.NblPool == NULL || frames->NdisPoolHandle != g_TalTxRx.NblPool) {
            DBG_ERROR(DBG_COMP_TX, "TAL send complete: list %p is not one of the driver's; left alone", frames);
        } else {
            NdisFreeNetBufferList(frames);
        }
        frames = next;
    }
}

void KQ_API WdiTxTalQueueInOrder(NDIS_HANDLE context) {
    KQ_UNUSED(context);
    DBG_VERBOSE(DBG_COMP_TX, "TAL queue in order");
}

void KQ_API WdiTxPeerBacklog(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG backlog) {
    KQ_UNUSED(context);
    DBG_VERBOSE(DBG_COMP_TX, "peer backlog (port %u, peer 0x%04x, %u)", (unsigned)port, (unsigned)peer,
                (unsigned)backlog);
}

void WdiTxTransferCompleteIndication(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST list, NDIS_STATUS status) {
    KQ_UNUSED(adapterHandle);
    if (list == NULL) return;
    // A list with no flags set is logged and never reaches the host's completion routine.
    if (list->NblFlags == 0) {
        DBG_WARN(DBG_COMP_TX, "transfer complete: list %p carries no NDIS flags; not handed back", list);
        return;
    }
    if (!ApiEnter()) return;
    if (g_TalTxRx.Api.TxTransferCompleteIndication != NULL)
        g_TalTxRx.Api.TxTransferCompleteIndication(g_TalTxRx.HostHandle, status, list);
    ApiLeave();
}

// The two orders mirror each other: a pause tells the host first and then sets TxPaused, a restart
// clears TxPaused first. A host that sends from inside the restart call then finds the flag
// already cleared.
void WdiTxSetPauseState(PADAPTER_BLOCK adapter, BOOLEAN pause, UCHAR value) {
    if (adapter == NULL || adapter->TxRx == NULL) return;
    if (pause) {
        HostSendPause(4);
        WriteUCharRelease(&adapter->TxRx->TxPaused, value);
    } else {
        WriteUCharRelease(&adapter->TxRx->TxPaused, 0);
        HostSendPause(5);
    }
}

// ---- receive ----------------------------------------------------------------------------------------
void PlatformIndicateRecvPktToNdis(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, ULONG portNumber, ULONG count) {
    N6PlatformIndicateRecvPktToNdis(adapter, chain, portNumber, count);
}

// Takes a chain of receive lists for one port. The chain is counted and logged in the history,
// then given back if the port does not receive, kept if it is paused, or kept and announced to the
// host. The host fetches it later with WdiRxGetMpdus.
void N6PlatformIndicateRecvPktToNdis(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, ULONG portNumber, ULONG count) {
    if (adapter == NULL || adapter->RxPool == NULL || chain == NULL || count == 0) return;
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    // The first list leads to the node that represents the chain. A list without a node is refused
    // before PendingReceives is raised, so the count stays right.
    PRX_RECEIVE_NODE head = Ndis6CommonRecvNodeOf(adapter, chain);
    if (head == NULL) {
        DBG_ERROR(DBG_COMP_RX, "receive hand-off: list %p is not a receive list; dropped", chain);
        return;
    }
    (void)InterlockedExchangeAdd(&pool->PendingReceives, (LONG)count);
    // The atomic increment gives each hand-off its own number: when the sequence goes from 6 to 7,
    // this one is 6. Taking the remainder of the unsigned value keeps the index in range after the
    // LONG has wrapped to negative.
    LONG at = InterlockedIncrement(&pool->HistorySeq) - 1;
    RX_HANDOFF_ENTRY* h = &pool->History[(ULONG)at % RX_HANDOFF_HISTORY];
    h->NetBufferList = (ULONG64)(ULONG_PTR)chain;
    h->PortNumber = portNumber;
    h->RaisedIrql = KeGetCurrentIrql() > PASSIVE_LEVEL ? 1u : 0u;
    h->Count = count;
    h->NodeIndex = head->Index & 0xFFFFu;
    WriteUCharRelease(&pool->HistoryNext, (UCHAR)(((ULONG)at + 1) % RX_HANDOFF_HISTORY));
    // The first node keeps the length of the chain, because the port's list stores one node for
    // the whole chain.
    head->ChainCount = count;

    // A number with no receive list behind it gives a NULL port, hence the state NONE, and the
    // chain is given back below before it can index a list.
    PPORT_BLOCK port = portNumber < WDI_RX_PORTS ? PortOf(adapter, portNumber) : NULL;
    ULONG state = ApiReady() && adapter->TalTxRx.RxListLocksReady ? RxState(port) : RX_PORT_STATE_NONE;
    if (state != RX_PORT_STATE_RUNNING && state != RX_PORT_STATE_PAUSED) {
        DBG_VERBOSE(DBG_COMP_RX, "receive hand-off: port %u not receiving (state %u); %u lists back",
                    (unsigned)portNumber, (unsigned)state, (unsigned)count);
        GiveChainBack(adapter, chain);
        return;
    }
    // Queued before the host is told, so that a fetch made from inside the indication already
    // finds the chain.
    RxListAppend(adapter, portNumber, head);
    // While the port is paused the host is not called. The owed count remembers one indication for
    // this chain, which WdiRxResume makes later or WdiRxFlush cancels together with the chain.
    if (state == RX_PORT_STATE_PAUSED) {
        (void)InterlockedIncrement(&pool->OwedIndications[portNumber]);
        return;
    }
    ULONG level = WDI_RX_INDICATION_PASSIVE;
    WDI_RX_THROTTLE_PARAMS throttle;
    PWDI_RX_THROTTLE_PARAMS record = NULL;
    // The port cannot be NULL here, since a missing port has the state NONE and left above.
    if (port->ConnectFlags[0] != 0) {
        level = WDI_RX_INDICATION_DISPATCH_NO_THROTTLE;
    } else if (InterlockedCompareExchange(&adapter->TalTxRx.FirstIndicationMade, 1, 0) == 0) {
        // The compare-exchange lets one caller through until FirstIndicationMade is reset, so only
        // that indication carries a throttle record. The record lives on this stack and is valid
        // just for the call.
        MemoryZero(&throttle, sizeof(throttle));
        throttle.MaxNblsToIndicate = 0xFFFFFFFFu;
        throttle.MorePending = 0;
        record = &throttle;
        level = WDI_RX_INDICATION_FIRST;
    }
    // The host may answer that it wants no more for now; later chains are then kept with an owed
    // indication. This one is already on the list.
    if (RxIndicate(adapter, portNumber, level, record) == STATUS_NDIS_PAUSED) {
        SetRxState(port, RX_PORT_STATE_PAUSED);
    }
}

void KQ_API WdiRxStop(NDIS_HANDLE context, WDI_PORT_ID portId, NDIS_STATUS* status) {
    if (context == NULL) {
        DBG_ERROR(DBG_COMP_RX, "receive stop without a context");
        return;
    }
    PPORT_BLOCK port = PortOf((PADAPTER_BLOCK)context, portId);
    if (port == NULL) {
        DBG_ERROR(DBG_COMP_RX, "receive stop for port %u, which does not exist", (unsigned)portId);
        if (status != NULL) *status = NDIS_STATUS_INVALID_DATA;
        return;
    }
    // Only the state changes. Later hand-offs for the port are given back, while chains already
    // queued stay on its list.
    SetRxState(port, RX_PORT_STATE_STOPPED);
    if (status != NULL) *status = NDIS_STATUS_SUCCESS;
}

void KQ_API WdiRxRestart(NDIS_HANDLE context, WDI_PORT_ID portId) {
    PPORT_BLOCK port = PortOf((PADAPTER_BLOCK)context, portId);
    if (port == NULL) {
        DBG_ERROR(DBG_COMP_RX, "receive restart for port %u, which does not exist", (unsigned)portId);
        return;
    }
    // Lets new hand-offs through again; indications owed from a pause are made by WdiRxResume, not
    // here.
    SetRxState(port, RX_PORT_STATE_RUNNING);
}

// Hands the host the oldest chain of one port per call, with the port number passed as the TID.
// Every list that goes out has frame metadata from the host in its reserved slot 0. An empty list
// or a bad argument leaves the output NULL.
void KQ_API WdiRxGetMpdus(NDIS_HANDLE context, WDI_PEER_ID peer, WDI_EXTENDED_TID tid, PNET_BUFFER_LIST* frames) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    if (frames == NULL) return;
    *frames = NULL;
    // Frames are kept per port and not per peer, so only the any-peer value is accepted, and the
    // TID must be a valid list index.
    if (adapter == NULL || peer != WDI_PEER_ANY || tid >= WDI_RX_PORTS) {
        DBG_WARN(DBG_COMP_RX, "get MPDUs for peer 0x%04x TID %u: nothing to hand", (unsigned)peer, (unsigned)tid);
        return;
    }
    PRX_RECEIVE_NODE node = RxListRemoveHead(adapter, tid);
    if (node == NULL) return;
    PNET_BUFFER_LIST head = node->NetBufferList;
    PNET_BUFFER_LIST prev = NULL;
    for (PNET_BUFFER_LIST l = head; l != NULL; l = NET_BUFFER_LIST_NEXT_NBL(l)) {
        PWDI_FRAME_METADATA md = NULL;
        if (ApiEnter()) {
            if (g_TalTxRx.Api.AllocateWiFiFrameMetaData != NULL)
                md = g_TalTxRx.Api.AllocateWiFiFrameMetaData(g_TalTxRx.HostHandle);
            ApiLeave();
        }
        if (md == NULL) {
            // Without metadata the rest cannot be handed over: it goes back.
            DBG_ERROR(DBG_COMP_RX, "get MPDUs: no frame metadata; the rest of the chain is dropped");
            // The chain is cut before the list that got no metadata. If the third of 4 lists
            // fails, the host receives the first two, and the third and fourth go back. If the
            // first fails, the host receives nothing.
            if (prev == NULL) head = NULL;
            else NET_BUFFER_LIST_NEXT_NBL(prev) = NULL;
            GiveChainBack(adapter, l);
            break;
        }
        md->RxFlags = 0;
        // The link goes both ways: the metadata names its list, and the list carries the metadata
        // until WdiRxReturnFrames takes it out.
        md->NetBufferList = l;
        NET_BUFFER_LIST_MINIPORT_RESERVED(l)[0] = md;
        prev = l;
    }
    *frames = head;
}

void KQ_API WdiRxReturnFrames(NDIS_HANDLE context, PNET_BUFFER_LIST frames) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    if (adapter == NULL) return;
    for (PNET_BUFFER_LIST l = frames; l != NULL; l = NET_BUFFER_LIST_NEXT_NBL(l)) {
        if (Ndis6CommonRecvNodeOf(adapter, l) == NULL) continue;   // traced by the return below
        PWDI_FRAME_METADATA md = (PWDI_FRAME_METADATA)NET_BUFFER_LIST_MINIPORT_RESERVED(l)[0];
        // The slot is emptied before the metadata is freed, so a list that comes through again
        // does not free it twice.
        NET_BUFFER_LIST_MINIPORT_RESERVED(l)[0] = NULL;
        if (md != NULL && ApiEnterToGiveBack()) {
            if (g_TalTxRx.Api.FreeWiFiFrameMetaData != NULL)
                g_TalTxRx.Api.FreeWiFiFrameMetaData(g_TalTxRx.HostHandle, md);
            ApiLeave();
        }
    }
    // The lists go back last, after the walk over their links and metadata is finished, because
    // they may be used again from then on.
    GiveChainBack(adapter, frames);
}

void KQ_API WdiRxResume(NDIS_HANDLE context) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    if (adapter == NULL || adapter->RxPool == NULL) return;
    for (ULONG i = 0; i < WDI_RX_PORTS; i++) {
        PPORT_BLOCK port = PortOf(adapter, i);
        // Set before the owed indications are made, so a hand-off that arrives meanwhile is
        // announced directly instead of adding to the owed count.
        if (port != NULL) SetRxState(port, RX_PORT_STATE_RUNNING);
        BOOLEAN paused = FALSE;
        // One indication is made per chain kept during the pause, and each is taken off the count
        // even when the host answers with a new pause. With 3 owed and a pause on the second, 1
        // stays owed and the port is paused again.
        while (ReadNoFence(&adapter->RxPool->OwedIndications[i]) > 0) {
            NDIS_STATUS st = RxIndicate(adapter, i, WDI_RX_INDICATION_RESUME, NULL);
            (void)InterlockedDecrement(&adapter->RxPool->OwedIndications[i]);
            if (st == STATUS_NDIS_PAUSED) {
                paused = TRUE;
                break;
            }
        }
        if (paused) SetRxState(port, RX_PORT_STATE_PAUSED);
    }
}

// Drops the chains for which an indication is still owed, on every receive port and not just the
// one named, then confirms to the host. The confirmation comes last, so the frames are gone when
// the host hears of it, and it is made even if nothing was waiting.
void KQ_API WdiRxFlush(NDIS_HANDLE context, WDI_PORT_ID portId) {
    KQ_UNUSED(portId);
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    if (adapter == NULL || adapter->RxPool == NULL) return;
    for (ULONG i = 0; i < WDI_RX_PORTS; i++) {
        // The count goes down even when the list is already empty, which happens if the host
        // fetched a chain without being told; otherwise the loop would not end.
        while (ReadNoFence(&adapter->RxPool->OwedIndications[i]) > 0) {
            PRX_RECEIVE_NODE node = RxListRemoveHead(adapter, i);
            if (node != NULL) GiveChainBack(adapter, node->NetBufferList);
            (void)InterlockedDecrement(&adapter->RxPool->OwedIndications[i]);
        }
    }
    if (ApiEnter()) {
        if (g_TalTxRx.Api.RxFlushConfirm != NULL) g_TalTxRx.Api.RxFlushConfirm(g_TalTxRx.HostHandle);
        ApiLeave();
    }
}

void KQ_API WdiRxThrottle(NDIS_HANDLE context, ULONG level) {
    KQ_UNUSED(context);
    DBG_VERBOSE(DBG_COMP_RX, "receive throttle %u", (unsigned)level);
}

void KQ_API WdiRxPpduRssi(NDIS_HANDLE context, PNET_BUFFER_LIST frame, LONG* rssi) {
    KQ_UNUSED(context);
    KQ_UNUSED(rssi);
    DBG_VERBOSE(DBG_COMP_RX, "PPDU RSSI of %p", frame);
}

NDIS_STATUS KQ_API WdiRxTargetDescInit(NDIS_HANDLE context, PVOID reserved, USHORT* value) {
    KQ_UNUSED(reserved);
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    // Opens the adapter's run state; WdiRxTargetDescDeInit sets it back to 0.
    if (adapter != NULL) (void)InterlockedExchange((volatile LONG*)&adapter->RunState, ADAPTER_RUN_STATE_RUNNING);
    if (value != NULL) *value = (USHORT)WDI_RX_TARGET_DESC_VALUE;
    return NDIS_STATUS_SUCCESS;
}

void KQ_API WdiRxTargetDescDeInit(NDIS_HANDLE context) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    if (adapter != NULL) (void)InterlockedExchange((volatile LONG*)&adapter->RunState, 0);
}

// This and the port and peer handlers that follow only log what the host reports. The receive
// state of a port is not changed by them but by the stop, restart and resume handlers and by
// WdiAddDatapathPeer.
void KQ_API WdiTalTxRxAddPort(NDIS_HANDLE context, WDI_PORT_ID port, ULONG portType) {
    KQ_UNUSED(context);
    DBG_INFO(DBG_COMP_WDI, "data path: add port %u (type %u)", (unsigned)port, (unsigned)portType);
}
void KQ_API WdiTalTxRxDeletePort(NDIS_HANDLE context, WDI_PORT_ID port) {
    KQ_UNUSED(context);
    DBG_INFO(DBG_COMP_WDI, "data path: delete port %u", (unsigned)port);
}
void KQ_API WdiTalTxRxSetPortOpMode(NDIS_HANDLE context, WDI_PORT_ID port, ULONG opMode) {
    KQ_UNUSED(context);
    DBG_INFO(DBG_COMP_WDI, "data path: port %u operation mode 0x%x", (unsigned)port, (unsigned)opMode);
}
void KQ_API WdiTalTxRxResetPort(NDIS_HANDLE context, WDI_PORT_ID port) {
    KQ_UNUSED(context);
    DBG_INFO(DBG_COMP_WDI, "data path: reset port %u", (unsigned)port);
}
void KQ_API WdiTalTxRxPeerConfig(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer) {
    KQ_UNUSED(context);
    DBG_INFO(DBG_COMP_WDI, "data path: peer 0x%04x of port %u configured", (unsigned)peer, (unsigned)port);
}
void KQ_API WdiTalTxRxPeerDeleteConfirm(NDIS_HANDLE context, WDI_PORT_ID port, WDI_PEER_ID peer) {
    KQ_UNUSED(context);
    DBG_INFO(DBG_COMP_WDI, "data path: peer 0x%04x of port %u deleted", (unsigned)peer, (unsigned)port);
}

// ---- peers and injection ----------------------------------------------------------------------------
void WdiAddDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerId, const UCHAR address[6]) {
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    // The port is opened for receiving before the host learns of the peer, so frames that follow
    // the indication are not given back. It happens even when the host cannot be called.
    SetRxState(port, RX_PORT_STATE_RUNNING);
    if (!ApiEnter()) return;
    if (g_TalTxRx.Api.PeerCreateIndication != NULL)
        g_TalTxRx.Api.PeerCreateIndication(g_TalTxRx.HostHandle, (WDI_PORT_ID)port->PortNumber, peerId, address);
    ApiLeave();
}

// Tells the host that a peer is gone and logs an answer other than success. The port's receive
// state is left alone, as the port may have other peers.
void WdiDeleteDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerId) {
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    DBG_INFO(DBG_COMP_WDI, "data path: peer %u of port %u gone", (unsigned)peerId, (unsigned)port->PortNumber);
    // Starts as success so that no warning appears when the host is not called at all.
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (ApiEnter()) {
        if (g_TalTxRx.Api.PeerDeleteIndication != NULL)
            g_TalTxRx.Api.PeerDeleteIndication(g_TalTxRx.HostHandle, (WDI_PORT_ID)port->PortNumber, peerId, &status);
        ApiLeave();
    }
    if (status != NDIS_STATUS_SUCCESS)
        DBG_WARN(DBG_COMP_WDI, "peer %u of port %u: host's delete answered 0x%08x", (unsigned)peerId,
                 (unsigned)port->PortNumber, (unsigned)status);
}

// Builds a list from the driver's pool and hands it to the host, to be queued for the given peer.
// Until the indication is made the list belongs to this function, so each earlier exit frees it.
void WdiInjectDatapathFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerId) {
    KQ_UNUSED(adapter);
    // Spares the allocation when the host is plainly absent; the answer can change meanwhile, so
    // ApiEnter tests again before the call.
    if (port == NULL || g_TalTxRx.NblPool == NULL || !ApiReady()) return;
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(g_TalTxRx.NblPool, 0, 0, NULL, 0, 0);
    if (nbl == NULL) {
        DBG_WARN(DBG_COMP_TX, "inject for peer %u: no list", (unsigned)peerId);
        return;
    }
    // Moves the data start back to make room for the frame's bytes, which the fresh list does not
    // have yet.
    if (NdisRetreatNetBufferListDataStart(nbl, WDI_INJECT_RETREAT, 0, NULL, NULL) != NDIS_STATUS_SUCCESS) {
        DBG_WARN(DBG_COMP_TX, "inject for peer %u: no room in the list", (unsigned)peerId);
        NdisFreeNetBufferList(nbl);
        return;
    }
    if (!ApiEnter()) {
        NdisFreeNetBufferList(nbl);
        return;
    }
    if (g_TalTxRx.Api.TxInjectFrameIndication == NULL) {
        ApiLeave();
        NdisFreeNetBufferList(nbl);
        return;
    }
    // From this call on the list is no longer freed here. Lists from this pool are released when
    // they come back through WdiTxTalSendComplete.
    g_TalTxRx.Api.TxInjectFrameIndication(g_TalTxRx.HostHandle, (WDI_PORT_ID)port->PortNumber, peerId,
                                          (WDI_EXTENDED_TID)WDI_INJECT_TID, nbl, TRUE, TRUE, FALSE, TRUE);
    ApiLeave();
}

// ---- return of transmit records and the flush ----------------------------------------------------
void NdisCommonReturnTxPacket(PADAPTER_BLOCK adapter, PTX_BUFFER txb, NDIS_STATUS status) {
    if (txb == NULL) return;
    // A single record is wrapped in a list of one, so single and batched returns share the same
    // counting and completion.
    PACKET_LIST one;
    MemoryZero(&one, sizeof one);
    PacketListAppend(&one, &txb->Link);
    NdisCommonReturnTxPackets(adapter, &one, status);
}

void NdisCommonReturnTxPackets(PADAPTER_BLOCK adapter, PPACKET_LIST records, NDIS_STATUS status) {
    // An empty batch ends here, before any lock is taken.
    if (adapter == NULL || adapter->TxRx == NULL || records == NULL || records->Head == NULL) return;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    PWDI_TXRX_CONTEXT t = &adapter->TalTxRx;
    // Lists whose last NET_BUFFER came back, linked through their (unused
    // while in flight) next pointers; they complete once every record is on
    // its free list again.
    PNET_BUFFER_LIST done = NULL;
    PNET_BUFFER_LIST doneTail = NULL;
    PACKET_LIST back;
    MemoryZero(&back, sizeof back);
    for (PPACKET_LINK link = records->Head; link != NULL;) {
        // The cast relies on the link being the first member of the transmit record.
        PTX_BUFFER txb = (PTX_BUFFER)link;
        // Read before the record is pushed onto another list, which overwrites its link.
        link = link->Next;
        PNET_BUFFER_LIST nbl = txb->NetBufferList;
        if (txb->Status == TX_BUFFER_HOST_FRAME && nbl != NULL) {
            // Noted before the count goes down, so the thread that completes the list finds the
            // failure in place. A later failure does not replace an earlier one.
            NoteFailure(nbl, status);
            // Only the return that takes the count from 1 to 0 completes the
            // list; a list already completed (count 0) is not completed again.
            if (InPathAdd(nbl, -1) == 0) {
                PNET_BUFFER last = NET_BUFFER_LIST_FIRST_NB(nbl);
                while (last != NULL && NET_BUFFER_NEXT_NB(last) != NULL) last = NET_BUFFER_NEXT_NB(last);
                if (last != NULL) {
                    // Reserved slots 1 and 2 of the last NET_BUFFER are cleared before the list
                    // goes back to the host.
                    NET_BUFFER_MINIPORT_RESERVED(last)[1] = NULL;
                    NET_BUFFER_MINIPORT_RESERVED(last)[2] = NULL;
                }
                NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
                // Appending at the tail keeps the completions in the order in which the lists ran
                // out of pending NET_BUFFERs.
                if (doneTail == NULL) done = nbl;
                else NET_BUFFER_LIST_NEXT_NBL(doneTail) = nbl;
                doneTail = nbl;
            }
        } else if (txb->FrameRecord != NULL) {
            // A record that is not a host frame may carry a frame record of the driver, which has
            // its own free list and lock.
            NdisAcquireSpinLock(&tx->FrameFree.Lock);
            PacketListAppend(&tx->FrameFree.List, &txb->FrameRecord->Link);
            NdisReleaseSpinLock(&tx->FrameFree.Lock);
        }
        txb->Status = 0;
        txb->NetBufferList = NULL;
        txb->NetBuffer = NULL;
        txb->FrameRecord = NULL;
        // Pushed at the head one by one: the free list ends as single returns
        // in this order would leave it.
        PacketListPushHead(&back, &txb->Link);
    }
    // The records have moved to the local list, so the caller's list is emptied and cannot return
    // them a second time.
    records->Head = records->Tail = NULL;
    records->Count = 0;
    // The records are free again before any list completes, so a host that sends again from inside
    // a completion finds them. One lock section covers the whole batch.
    NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
    PacketListPrepend(&tx->TxBufferFree.List, &back);
    NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
    while (done != NULL) {
        PNET_BUFFER_LIST nbl = done;
        done = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        if (t->TransferComplete != NULL) {
            // The call passes 0; a failure is carried by the list's own Status, which NoteFailure
            // set. The decrement below ends the hold the send took for this list.
            t->TransferComplete(adapter->MiniportAdapterHandle, nbl, 0);
        } else {
            DBG_WARN(DBG_COMP_TX, "transmit return: no transfer-complete routine; list %p left", nbl);
        }
        (void)InterlockedDecrement(&t->TxInFlight);
    }
}

// Empties the transmit queues and returns each record through the normal return path, so host
// lists complete with the flush status. The group power-save queue of port 0 is flushed last.
void NdisCommonFlushTxQueues(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->TxRx == NULL) return;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    NDIS_STATUS status = (adapter->HifPci != NULL &&
                          (ULONG)ReadNoFence((const volatile LONG*)&adapter->HifPci->DevicePowerState) == kD3)
                             ? STATUS_NDIS_LOW_POWER_STATE
                             : STATUS_UNSUCCESSFUL;
    if (!adapter->Datapath.LocksInitialised) return;
    // Stored before any generation changes, so a dequeue pass that notices the new generation also
    // finds the status to complete its frames with.
    WriteNoFence(&tx->FlushStatus, (LONG)status);
    for (ULONG q = 0; q < TX_QUEUE_COUNT; q++) {
        for (;;) {
            // One record is taken per lock section and returned after the release, because the
            // return takes other locks and may call the host. A queue of 3 records takes 4
            // sections, the last finding it empty, and raises the generation by 4.
            NdisAcquireSpinLock(&tx->Queue[q].Lock[0]);
            // Every section, the last (empty) one too: frames a dequeue pass
            // took off the queue before it complete as these do.
            WriteNoFence(&tx->TxQueue[q].FlushGeneration, ReadNoFence(&tx->TxQueue[q].FlushGeneration) + 1);
            PTX_BUFFER txb = (PTX_BUFFER)PacketListRemoveHead(&tx->TxQueue[q].List);
            WriteNoFence(&tx->TxQueue[q].Length, (LONG)tx->TxQueue[q].List.Count);
            NdisReleaseSpinLock(&tx->Queue[q].Lock[0]);
            if (txb == NULL) break;
            (void)InterlockedDecrement(&tx->TxPendingTotal);
            // Every record goes back to its free list, not only host frames.
            NdisCommonReturnTxPacket(adapter, txb, status);
        }
    }
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 != NULL && tx->TxRwLock != NULL) {
        LOCK_STATE_EX state;
        // The queue is emptied under the transmit write lock, which keeps other holders of that
        // lock away from it meanwhile.
        NdisAcquireRWLockWrite(tx->TxRwLock, &state, 0);
        APFlushPsQueue(adapter, &port0->Mlme.Peers.GroupPsQueue);
        NdisReleaseRWLock(tx->TxRwLock, &state);
    }
}
