// The driver's own fixed pools at rest: what "nothing left" means before a
// close.  The teardown takes back whatever is still held (the MLME buffer
// pool traces and releases its blocks, the DMA pools free their in-use
// elements), so a block leaked on a failed path shows only here, before it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/InternalCmd.h"
#include "Common/mlme/Mlme.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"

namespace kqtest {

inline ULONG FreeListCount(PACKET_FREE_LIST* l) {
    NdisAcquireSpinLock(&l->Lock);
    ULONG n = l->List.Count;
    NdisReleaseSpinLock(&l->Lock);
    return n;
}

// The MLME buffer pool's used blocks with their owners ("" when none).
inline std::string HeldMlmeBuffers(PADAPTER_BLOCK a) {
    PMLME_BUFFER_POOL mp = &a->Mlme.BufferPool;
    if (mp->PoolReady) {
        NdisAcquireSpinLock(&mp->Lock);
        ULONG used = mp->UsedBlocks;
        std::string owners;
        for (PLIST_ENTRY e = mp->UsedList.Flink; used != 0 && e != &mp->UsedList; e = e->Flink) {
            PMLME_BUFFER b = CONTAINING_RECORD(e, MLME_BUFFER, Link);
            char tag[32];
            snprintf(tag, sizeof tag, " owner %03x:%u", (unsigned)(b->Owner >> 20), (unsigned)(b->Owner & 0xFFFFF));
            owners += tag;
        }
        NdisReleaseSpinLock(&mp->Lock);
        if (used != 0) return "MLME buffer pool: " + std::to_string(used) + " used," + owners;
    }
    return "";
}

// Each pool of the open adapter `a` that is not back at its idle count,
// one line each (empty: all idle).  Without `withDma` only the MLME buffer
// pool is read (a removed device never hands its DMA buffers back).
inline std::vector<std::string> HeldDriverPools(PADAPTER_BLOCK a, bool withDma = true) {
    std::vector<std::string> held;
    if (a == nullptr) return held;
    auto note = [&](const std::string& what, unsigned long n) {
        held.push_back(what + ": " + std::to_string(n) + " held");
    };
    std::string m = HeldMlmeBuffers(a);
    if (!m.empty()) held.push_back(m);
    if (!withDma) return held;
    if (a->HifPci != nullptr) {
        for (ULONG p = 0; p < N6PCI_POOLS; p++) {
            PDMA_BUFFER_POOL pool = &a->HifPci->Pools[p];
            if (!pool->Initialised) continue;
            NdisAcquireSpinLock(&pool->Lock);
            ULONG inUse = pool->InUseCount, free = pool->FreeCount, total = pool->Total;
            NdisReleaseSpinLock(&pool->Lock);
            if (inUse != 0 || free != total) note("DMA pool " + std::to_string(p), inUse);
        }
    }
    if (a->TxRx != nullptr) {
        ULONG n = FreeListCount(&a->TxRx->TxBufferFree);
        if (n != TX_BUFFER_COUNT) note("TX_BUFFER records", TX_BUFFER_COUNT - n);
        n = FreeListCount(&a->TxRx->FrameFree);
        if (n != a->TxRx->FramesBuilt) note("transmit frame records", a->TxRx->FramesBuilt - n);
    }
    if (a->RxPool != nullptr) {
        ULONG n = FreeListCount(&a->RxPool->NodeFree);
        if (n != RX_NODE_COUNT) note("receive nodes", RX_NODE_COUNT - n);
    }
    {
        INTERNAL_CMD_QUEUE* q = &a->InternalCmd.FreeList;
        NdisAcquireSpinLock(&q->Lock);
        ULONG n = q->Count;
        NdisReleaseSpinLock(&q->Lock);
        if (n != INTERNAL_CMD_POOL_SIZE) note("internal command blocks", INTERNAL_CMD_POOL_SIZE - n);
        FW_CMD_MSG_LIST* m = &a->InternalCmd.MsgFreeList;
        NdisAcquireSpinLock(&m->Lock);
        n = m->Count;
        NdisReleaseSpinLock(&m->Lock);
        if (n != KQ_MSG_CMD_POOL_SIZE) note("firmware command messages", KQ_MSG_CMD_POOL_SIZE - n);
    }
    return held;
}

// Waits (on the machine's clock, at most `ms`) for the pools to come to
// rest, then fails the test for each one still held.
inline void ExpectDriverPoolsIdle(PADAPTER_BLOCK a, int ms = 2000, bool withDma = true) {
    std::vector<std::string> held = HeldDriverPools(a, withDma);
    for (int i = 0; i < ms && !held.empty(); i++) {
        ossim::SleepFor100ns(10000);
        held = HeldDriverPools(a, withDma);
    }
    for (const auto& h : held) ADD_FAILURE() << "before the close, " << h;
}

}  // namespace kqtest
