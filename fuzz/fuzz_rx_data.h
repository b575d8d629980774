// The receive data path's fuzz setup, shared by the data and EAPOL targets:
// a hand-built adapter (fuzz_adapter.h, reused between inputs) whose station port is linked up to
// an access point peer, with a receive pool of its own (defragmentation
// slots, one reorder buffer group, the locks) but no receive nodes, so that
// every MSDU that gets through is counted at the receive indication and
// goes no further.  Frames enter as the chip writes them into RX ring 0.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/RecvEntry.h"
#include "Common/mlme/BaTable.h"
#include "fuzz/fuzz_adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "sim/chip/Kq5210RxData.h"

namespace kqfuzz {

inline const UCHAR kFuzzAp[6] = {0x06, 0x11, 0x22, 0x33, 0x44, 0xA0};

struct RxDataAdapter {
    PADAPTER_BLOCK a = nullptr;
    PMAC_TABLE_ENTRY ap = nullptr;
};

// The reorder buffers: one block for the process unless every input builds
// its own adapter.
inline PUCHAR ReorderBlock() {
    if (FreshPerInput()) return static_cast<PUCHAR>(calloc(RX_REORDER_ENTRIES, RX_REORDER_BUFFER_SIZE));
    static PUCHAR block = static_cast<PUCHAR>(calloc(RX_REORDER_ENTRIES, RX_REORDER_BUFFER_SIZE));
    return block;
}

// The receive pool of the hand-built adapter: defragmentation slots, one
// reorder buffer group and the locks, no receive nodes.
inline void AttachRxPool(PADAPTER_BLOCK a, bool firstEapolExpected) {
    auto* pool = static_cast<PRX_PACKET_POOL_BLOCK>(calloc(1, sizeof(RX_PACKET_POOL_BLOCK)));
    pool->Reorder[0].Block = ReorderBlock();
    for (ULONG e = 0; e < RX_REORDER_ENTRIES; e++) {
        pool->Reorder[0].Entry[e].Length = RX_REORDER_BUFFER_SIZE;
        pool->Reorder[0].Entry[e].Buffer = pool->Reorder[0].Block + (size_t)e * RX_REORDER_BUFFER_SIZE;
    }
    NdisAllocateSpinLock(&pool->FragLock);
    NdisAllocateSpinLock(&pool->NodeFree.Lock);
    for (ULONG p = 0; p < RX_BATCH_PORTS; p++) NdisAllocateSpinLock(&pool->BatchLock[p]);
    pool->FirstEapolExpected = firstEapolExpected ? 1 : 0;
    a->RxPool = pool;
    a->Datapath.LocksInitialised = 1;
    a->Registry.Reorder = 1;
    a->Registry.Ageout = 20;
    a->Registry.EnableKrack = 1;
}

// Undoes AttachRxPool (the reorder agreements must be gone already).
inline void DetachRxPool(PADAPTER_BLOCK a) {
    PRX_PACKET_POOL_BLOCK pool = a->RxPool;
    if (pool->HeldEapol != nullptr) MlmeFreeMemory(a, pool->HeldEapol);
    NdisFreeSpinLock(&pool->FragLock);
    NdisFreeSpinLock(&pool->NodeFree.Lock);
    for (ULONG p = 0; p < RX_BATCH_PORTS; p++) NdisFreeSpinLock(&pool->BatchLock[p]);
    if (FreshPerInput()) free(pool->Reorder[0].Block);
    free(pool);
    a->RxPool = nullptr;
}

inline RxDataAdapter BuildRxDataAdapter(UCHAR cfg) {
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    const UCHAR channels[] = {1, 6, 36};
    RxDataAdapter r;
    r.a = AcquireMlmeAdapter(1, channels, sizeof(channels), [](PPORT_BLOCK p) {
        const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x50};
        memcpy(p->OwnMacAddress, mac, 6);
        memcpy(p->CurrentBssid, kFuzzAp, 6);
        p->Mlme.PhyMode = 9;
    });
    PADAPTER_BLOCK a = r.a;
    PPORT_BLOCK port = a->Ports[0];
    AttachRxPool(a, (cfg & 0x40) != 0);
    port->ConnectionFlags = 0x81 | ((cfg & 0x80) ? 0x200 : 0);
    port->Defaults.AuthAlgorithm = (cfg & 0x01) ? 7 : 1;
    port->Recv.HostEncryption = (cfg & 0x02) ? 1 : 0;
    port->Cfg.RxCheckDupFrame = (cfg & 0x04) ? 1 : 0;
    port->Mlme.WpsState = (UCHAR)((cfg >> 3) & 7);
    port->Recv.HoldIdentity = 1;
    r.ap = MacTableInsertEntry(a, port, kFuzzAp, 1);
    if (r.ap != nullptr) {
        r.ap->Role = 1;
        r.ap->AssocState = 2;
        r.ap->KeyInstalled = (cfg & 0x01) ? 1 : 0;
        r.ap->EncryptionState = 6;
        // Agreements on TIDs 0 and 5, both in reorder buffer group 0 (the
        // one the pool holds): the second one shares it.
        BATableInsertEntry(a, port, r.ap->WlanIndex, 0, 0, 0, 64, 0, 1);
        BATableInsertEntry(a, port, r.ap->WlanIndex, 0, 0, 5, 16, 0, 1);
        for (UCHAR tid : {0, 5}) {
            UCHAR idx = r.ap->BaRecIndex[tid];
            if (idx != 0) port->Mlme.Ba.Rec[idx].ReorderBuffer = 0;
        }
    }
    return r;
}

// Hands one receive buffer to the receive entry, in an allocation of
// exactly its length, at DISPATCH_LEVEL.
inline void DeliverRx(PADAPTER_BLOCK a, const std::vector<uint8_t>& buffer) {
    auto* exact = static_cast<UCHAR*>(malloc(buffer.empty() ? 1 : buffer.size()));
    if (!buffer.empty()) memcpy(exact, buffer.data(), buffer.size());
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    N6PciProcessRxPacket(a, exact, (ULONG)buffer.size());
    KeLowerIrql(old);
    free(exact);
}

// The inputs' records from `at` on, each {u16 frame length, 4 descriptor
// bytes, frame} (the descriptor bytes as fuzz_rx_data.cpp gives them), at
// most 64, delivered as the chip writes them; `wlanIndex` is the sender's.
inline void DeliverRecords(PADAPTER_BLOCK a, const uint8_t* data, size_t size, size_t at, UCHAR wlanIndex) {
    int frames = 0;
    while (at + 6 <= size && frames < 64) {
        size_t len = (size_t)(data[at] | (data[at + 1] << 8));
        const uint8_t* m = data + at + 2;
        at += 6;
        if (len > size - at) len = size - at;
        std::vector<uint8_t> frame(data + at, data + at + len);
        at += len;
        frames++;
        sim::RxMeta meta;
        meta.secMode = m[0] & 0x0F;
        meta.keyIndex = (m[0] >> 4) & 3;
        meta.unicastToMe = (m[0] & 0x40) != 0;
        if (m[0] & 0x80) meta.dw2 |= 1u << 31;
        meta.hasPn = m[1] != 0;
        meta.pn = m[1];
        meta.wlanIndex = (m[2] & 0x08) ? 0xFF : wlanIndex;
        meta.tid = m[2] >> 4;
        meta.bssidIndex = (m[3] & 1) ? 15 : 0;
        std::vector<std::vector<uint8_t>> buffers;
        if (m[2] & 0x04) {
            meta.amsdu = m[2] & 3;
            buffers.push_back(sim::Kq5210::BuildRxFrame(frame, meta));
        } else {
            buffers = sim::BuildRxDataBuffers(frame, meta);
        }
        for (auto& b : buffers) DeliverRx(a, b);
    }
}

inline void FreeRxDataAdapter(RxDataAdapter& r) {
    PADAPTER_BLOCK a = r.a;
    PPORT_BLOCK port = a->Ports[0];
    // Frames still waiting for reordering go up (to no receive node) before the pool goes.
    for (ULONG i = 1; i < BA_TABLE_SIZE; i++) {
        if (port->Mlme.Ba.Rec[i].InUse) BATableDeleteRECEntry(a, port, &port->Mlme.Ba.Rec[i]);
    }
    if (port->Recv.HeldIdentity != nullptr) MlmeFreeMemory(a, port->Recv.HeldIdentity);
    DetachRxPool(a);
    MlmeQueueReset(&a->Mlme.Queue);
    MlmeSyncDeInitMacTab(port);
    ReleaseMlmeAdapter(a);
    EndInput();
}

}  // namespace kqfuzz
