// NDIS packet descriptors and their pools (see os/ndis_nbl.h, ossim/nbl.h).
#include "os/ndis_nbl.h"

#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "ossim/nbl.h"
#include "pool.h"
#include "sched.h"

namespace {

// Hands out simulated NDIS packet descriptors as tagged ospool blocks and counts them per pool. A
// pool is a small handle block plus a record in a shared map. An allocation looks up the record
// for its tag, gets the block and only then counts it; a free finds the pool through the handle
// stored in the descriptor. One mutex guards the map, the MDL count and the receive sink. A pool
// must outlive its descriptors, because a descriptor whose pool is gone is reported and not freed.
constexpr uint32_t kMdlTag = 0x4C444D4E;   // "NMDL"

struct PoolRec {
    ossim::NblPoolInfo info;
    USHORT contextSize = 0;
    ULONG dataSize = 0;          // data each list's NET_BUFFER brings (lists without an MDL chain)
};

struct State {
    std::mutex mu;
    std::map<NDIS_HANDLE, PoolRec> pools;
    int64_t mdls = 0;
    ossim::ReceiveSink sink;
};
State& S() {
    static State* s = new State();
    return *s;
}

// Revision and size are minimums, so a newer, larger structure is accepted while a shorter one is
// refused.
bool HeaderOk(const NDIS_OBJECT_HEADER& h, UCHAR revision, USHORT size) {
    return h.Type == NDIS_OBJECT_TYPE_DEFAULT && h.Revision >= revision && h.Size >= size;
}

// The block is allocated before the mutex is taken, because ospool::Alloc may run an armed action
// that calls in here, and the mutex is not recursive. A failed allocation leaves no record.
NDIS_HANDLE NewPool(bool lists, bool withNetBuffer, uint32_t tag, USHORT contextSize, ULONG dataSize = 0) {
    // The pool handle is a tracked block of its own, so a pool never freed
    // shows under its tag.
    void* handle = ospool::Alloc(16, tag, "NdisAllocateNetBufferListPool");
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(S().mu);
    PoolRec& r = S().pools[handle];
    r.info.handle = handle;
    r.info.tag = tag;
    r.info.lists = lists;
    r.info.withNetBuffer = withNetBuffer;
    r.contextSize = contextSize;
    r.dataSize = dataSize;
    return handle;
}

// Erases the record first and frees the handle block last. In the other order a new pool could get
// the same address at once and lose its record to this erase.
void FreePool(NDIS_HANDLE handle, bool lists, const char* who) {
    if (handle == nullptr) {
        osimpl::VerifierReport("nbl", std::string(who) + " of NULL");
        return;
    }
    uint32_t tag = 0;
    {
        std::lock_guard<std::mutex> g(S().mu);
        auto it = S().pools.find(handle);
        if (it == S().pools.end() || it->second.info.lists != lists) {
            osimpl::VerifierReport("nbl", std::string(who) + " of a handle that is not such a pool");
            return;
        }
        // Live descriptors are reported but do not stop the free. Freeing one of them later finds
        // no pool and leaves its block allocated.
        if (it->second.info.outstanding != 0) {
            osimpl::VerifierReport("nbl", std::string(who) + " with " + std::to_string(it->second.info.outstanding) +
                                              " descriptor(s) still allocated");
        }
        tag = it->second.info.tag;
        S().pools.erase(it);
    }
    ospool::Free(handle, tag, 0);
}

// Counts one descriptor out of `pool`; false when the pool is unknown.
bool Take(NDIS_HANDLE pool, bool lists, uint32_t* tag, bool* withNetBuffer, ULONG* dataSize = nullptr) {
    // Only checks the pool's kind and copies its settings. The outstanding count changes in Count,
    // which allocators call once they have a block, so a failed allocation is not counted.
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().pools.find(pool);
    if (it == S().pools.end() || it->second.info.lists != lists) return false;
    *tag = it->second.info.tag;
    if (withNetBuffer != nullptr) *withNetBuffer = it->second.info.withNetBuffer;
    if (dataSize != nullptr) *dataSize = it->second.dataSize;
    return true;
}

// Takes +1 for an allocation and -1 for a free. Three allocations, one free and one more
// allocation give outstanding 3, allocated 4 and peak 3. An unknown pool is ignored.
void Count(NDIS_HANDLE pool, int delta) {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().pools.find(pool);
    if (it == S().pools.end()) return;
    ossim::NblPoolInfo& i = it->second.info;
    i.outstanding += delta;
    if (delta > 0) i.allocated += delta;
    if (i.outstanding > i.peak) i.peak = i.outstanding;
}

void InitNetBuffer(PNET_BUFFER nb, NDIS_HANDLE pool, PMDL mdlChain, ULONG dataOffset, SIZE_T dataLength) {
    std::memset(nb, 0, sizeof(*nb));
    nb->NdisPoolHandle = pool;
    nb->MdlChain = mdlChain;
    // The position is kept twice, from the start of the chain and within the current MDL. Both
    // begin equal because the current MDL is the head of the chain, and a retreat must move them
    // together.
    nb->CurrentMdl = mdlChain;
    nb->DataOffset = dataOffset;
    nb->CurrentMdlOffset = dataOffset;
    nb->stDataLength = 0;
    nb->DataLength = (ULONG)dataLength;
}

// A list with its NET_BUFFER behind it in one block; a list of a pool with
// a data size has an MDL and that many data bytes behind them.
struct ListBlock {
    // Must stay the first member: callers get this address, and NdisFreeNetBufferList hands it to
    // ospool::Free as the start of the block. ListDataBlock keeps its ListBlock first for the same
    // reason.
    NET_BUFFER_LIST list;
    NET_BUFFER nb;
};
struct ListDataBlock {
    ListBlock block;
    MDL mdl;
    // data follows
};

}  // namespace

extern "C" {

// Splits the address into page start and offset; with 4 KiB pages 0x12345 gives StartVa 0x12000
// and ByteOffset 0x345.
void KQ_API MmInitializeMdl(PMDL mdl, PVOID va, SIZE_T length) {
    mdl->Next = nullptr;
    mdl->Size = (CSHORT)sizeof(MDL);
    mdl->MdlFlags = 0;
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    mdl->StartVa = PAGE_ALIGN(va);
    mdl->ByteOffset = BYTE_OFFSET(va);
    mdl->ByteCount = (ULONG)length;
}

void KQ_API MmBuildMdlForNonPagedPool(PMDL mdl) {
    mdl->MappedSystemVa = (PUCHAR)mdl->StartVa + mdl->ByteOffset;
    mdl->MdlFlags = (CSHORT)(mdl->MdlFlags | MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA);
}

// Describes the caller's memory without copying it, so that memory has to outlive the MDL. The MDL
// built into a list block is not part of this count.
PMDL KQ_API NdisAllocateMdl(NDIS_HANDLE, PVOID virtualAddress, UINT length) {
    PMDL mdl = (PMDL)ospool::Alloc(sizeof(MDL), kMdlTag, "NdisAllocateMdl");
    if (mdl == nullptr) return nullptr;
    MmInitializeMdl(mdl, virtualAddress, length);
    MmBuildMdlForNonPagedPool(mdl);
    std::lock_guard<std::mutex> g(S().mu);
    S().mdls++;
    return mdl;
}

void KQ_API NdisFreeMdl(PMDL mdl) {
    if (mdl == nullptr) {
        osimpl::VerifierReport("nbl", "NdisFreeMdl of NULL");
        return;
    }
    {
        std::lock_guard<std::mutex> g(S().mu);
        S().mdls--;
    }
    ospool::Free(mdl, kMdlTag, sizeof(MDL));
}

NDIS_HANDLE KQ_API NdisAllocateNetBufferListPool(NDIS_HANDLE, const NET_BUFFER_LIST_POOL_PARAMETERS* p) {
    if (p == nullptr ||
        !HeaderOk(p->Header, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                  NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1) ||
        p->PoolTag == 0) {
        osimpl::VerifierReport("nbl", "NdisAllocateNetBufferListPool with malformed parameters");
        return nullptr;
    }
    return NewPool(true, p->fAllocateNetBuffer != 0, p->PoolTag, p->ContextSize, p->DataSize);
}

void KQ_API NdisFreeNetBufferListPool(NDIS_HANDLE pool) { FreePool(pool, true, "NdisFreeNetBufferListPool"); }

NDIS_HANDLE KQ_API NdisAllocateNetBufferPool(NDIS_HANDLE, const NET_BUFFER_POOL_PARAMETERS* p) {
    if (p == nullptr ||
        !HeaderOk(p->Header, NET_BUFFER_POOL_PARAMETERS_REVISION_1, NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1) ||
        p->PoolTag == 0) {
        osimpl::VerifierReport("nbl", "NdisAllocateNetBufferPool with malformed parameters");
        return nullptr;
    }
    return NewPool(false, false, p->PoolTag, 0);
}

void KQ_API NdisFreeNetBufferPool(NDIS_HANDLE pool) { FreePool(pool, false, "NdisFreeNetBufferPool"); }

// Returns a list with one NET_BUFFER attached, in a single block. Without an MDL chain, and with a
// pool data size, the block carries its own MDL and buffer, and dataOffset and dataLength are
// ignored.
PNET_BUFFER_LIST KQ_API NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, USHORT, USHORT, PMDL mdlChain,
                                                              ULONG dataOffset, SIZE_T dataLength) {
    uint32_t tag = 0;
    bool withNb = false;
    if (!Take(pool, true, &tag, &withNb) || !withNb) {
        osimpl::VerifierReport("nbl", "NdisAllocateNetBufferAndNetBufferList from a pool without NET_BUFFERs");
        return nullptr;
    }
    ULONG dataSize = 0;
    (void)Take(pool, true, &tag, &withNb, &dataSize);
    if (mdlChain == nullptr && dataSize != 0) {
        // The pool's own data: the NET_BUFFER starts empty at its end, so
        // the caller retreats into it.
        size_t bytes = sizeof(ListDataBlock) + dataSize;
        auto* d = (ListDataBlock*)ospool::Alloc(bytes, tag, "NdisAllocateNetBufferAndNetBufferList");
        if (d == nullptr) return nullptr;
        std::memset(d, 0, bytes);
        ListBlock* b = &d->block;
        b->list.NdisPoolHandle = pool;
        MmInitializeMdl(&d->mdl, (PUCHAR)(d + 1), dataSize);
        MmBuildMdlForNonPagedPool(&d->mdl);
        // With a dataSize of 256 the offset starts at 256 and the length at 0; a retreat by 42
        // then leaves offset 214 and length 42.
        InitNetBuffer(&b->nb, pool, &d->mdl, dataSize, 0);
        b->list.FirstNetBuffer = &b->nb;
        Count(pool, 1);
        return &b->list;
    }
    auto* b = (ListBlock*)ospool::Alloc(sizeof(ListBlock), tag, "NdisAllocateNetBufferAndNetBufferList");
    if (b == nullptr) return nullptr;
    std::memset(&b->list, 0, sizeof(b->list));
    b->list.NdisPoolHandle = pool;
    InitNetBuffer(&b->nb, pool, mdlChain, dataOffset, dataLength);
    b->list.FirstNetBuffer = &b->nb;
    Count(pool, 1);
    return &b->list;
}

// The NET_BUFFER space in the block stays zeroed and unattached, so FirstNetBuffer is null until
// the caller links one.
PNET_BUFFER_LIST KQ_API NdisAllocateNetBufferList(NDIS_HANDLE pool, USHORT, USHORT) {
    uint32_t tag = 0;
    if (!Take(pool, true, &tag, nullptr)) {
        osimpl::VerifierReport("nbl", "NdisAllocateNetBufferList from a handle that is not a list pool");
        return nullptr;
    }
    auto* b = (ListBlock*)ospool::Alloc(sizeof(ListBlock), tag, "NdisAllocateNetBufferList");
    if (b == nullptr) return nullptr;
    std::memset(b, 0, sizeof(*b));
    b->list.NdisPoolHandle = pool;
    Count(pool, 1);
    return &b->list;
}

// Frees one list and does not follow Next. Its embedded NET_BUFFER and any built-in MDL and data
// go with the block, while an MDL chain passed in by the caller is left alone.
void KQ_API NdisFreeNetBufferList(PNET_BUFFER_LIST list) {
    if (list == nullptr) {
        osimpl::VerifierReport("nbl", "NdisFreeNetBufferList of NULL");
        return;
    }
    uint32_t tag = 0;
    NDIS_HANDLE pool = list->NdisPoolHandle;
    if (!Take(pool, true, &tag, nullptr)) {
        osimpl::VerifierReport("nbl", "NdisFreeNetBufferList of a list whose pool is gone");
        return;
    }
    Count(pool, -1);
    // Length 0 turns off the length check, since blocks with and without pool data differ in size.
    ospool::Free(list, tag, 0);
}

// Moves the data start of each NET_BUFFER in this one list back by delta. No MDL is added, so too
// little room in front gives NDIS_STATUS_RESOURCES.
NDIS_STATUS KQ_API NdisRetreatNetBufferListDataStart(PNET_BUFFER_LIST list, ULONG delta, ULONG backFill,
                                                     PVOID allocateMdlHandler, PVOID freeMdlHandler) {
    (void)backFill;
    (void)allocateMdlHandler;
    (void)freeMdlHandler;
    if (list == nullptr) {
        osimpl::VerifierReport("nbl", "NdisRetreatNetBufferListDataStart of NULL");
        return NDIS_STATUS_FAILURE;
    }
    // All buffers are checked before one is changed, so a failure leaves the whole list as it was.
    for (PNET_BUFFER nb = list->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
        if (nb->DataOffset < delta || nb->CurrentMdlOffset < delta) return NDIS_STATUS_RESOURCES;
    }
    for (PNET_BUFFER nb = list->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
        nb->DataOffset -= delta;
        nb->CurrentMdlOffset -= delta;
        nb->DataLength += delta;
    }
    return NDIS_STATUS_SUCCESS;
}

PNET_BUFFER KQ_API NdisAllocateNetBuffer(NDIS_HANDLE pool, PMDL mdlChain, ULONG dataOffset, SIZE_T dataLength) {
    uint32_t tag = 0;
    if (!Take(pool, false, &tag, nullptr)) {
        osimpl::VerifierReport("nbl", "NdisAllocateNetBuffer from a handle that is not a NET_BUFFER pool");
        return nullptr;
    }
    auto* nb = (PNET_BUFFER)ospool::Alloc(sizeof(NET_BUFFER), tag, "NdisAllocateNetBuffer");
    if (nb == nullptr) return nullptr;
    InitNetBuffer(nb, pool, mdlChain, dataOffset, dataLength);
    Count(pool, 1);
    return nb;
}

void KQ_API NdisFreeNetBuffer(PNET_BUFFER nb) {
    if (nb == nullptr) {
        osimpl::VerifierReport("nbl", "NdisFreeNetBuffer of NULL");
        return;
    }
    uint32_t tag = 0;
    // A NET_BUFFER embedded in a list carries a list pool's handle, so the kind check refuses it;
    // its address is not the start of a block.
    NDIS_HANDLE pool = nb->NdisPoolHandle;
    if (!Take(pool, false, &tag, nullptr)) {
        osimpl::VerifierReport("nbl", "NdisFreeNetBuffer of a NET_BUFFER not from a NET_BUFFER pool");
        return;
    }
    Count(pool, -1);
    ospool::Free(nb, tag, sizeof(NET_BUFFER));
}

void KQ_API NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists,
                                               NDIS_PORT_NUMBER port, ULONG count, ULONG flags) {
    if (lists == nullptr || count == 0) {
        osimpl::VerifierReport("nbl", "NdisMIndicateReceiveNetBufferLists without lists");
        return;
    }
    ULONG n = 0;
    // Counted before the sink runs, as the sink may free the lists. A wrong count is reported but
    // passed on unchanged.
    for (PNET_BUFFER_LIST l = lists; l != nullptr; l = l->Next) n++;
    if (n != count) {
        osimpl::VerifierReport("nbl", "NdisMIndicateReceiveNetBufferLists: " + std::to_string(count) +
                                          " announced, " + std::to_string(n) + " in the chain");
    }
    ossim::ReceiveSink sink;
    {
        std::lock_guard<std::mutex> g(S().mu);
        // Copied so the call happens without the mutex; a sink that frees a list takes the same
        // mutex and would deadlock.
        sink = S().sink;
    }
    if (sink) sink(miniportAdapterHandle, lists, port, count, flags);
}

// Returns zeroed memory and tracks it afterwards, so the ordinary pool free functions can release
// it. A zero-byte request gets a one-byte block accounted as 0 bytes.
PVOID KQ_API ExAllocatePool2(POOL_FLAGS, SIZE_T bytes, ULONG tag) {
    if (tag == 0) {
        osimpl::VerifierReport("pool", "ExAllocatePool2 without a tag");
        return nullptr;
    }
    // calloc: large blocks come as fresh zero pages that cost nothing until
    // used.  A fixed mapping threshold keeps them so after the first free
    // (the allocator would otherwise raise it and clear reused heap instead).
    static const bool kFixedThreshold = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
    (void)kFixedThreshold;
    void* p = std::calloc(1, bytes == 0 ? 1 : bytes);
    if (p == nullptr) return nullptr;
    if (!ospool::Track(p, bytes, tag, "ExAllocatePool2")) {
        std::free(p);
        return nullptr;
    }
    return p;
}

}  // extern "C"

namespace ossim {

std::vector<NblPoolInfo> NblPools() {
    std::lock_guard<std::mutex> g(S().mu);
    std::vector<NblPoolInfo> out;
    for (auto& [h, r] : S().pools) out.push_back(r.info);
    return out;
}

NblPoolInfo NblPool(NDIS_HANDLE handle) {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().pools.find(handle);
    return it == S().pools.end() ? NblPoolInfo{} : it->second.info;
}

int64_t MdlsOutstanding() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().mdls;
}

// An empty sink turns delivery off. An indication that has already copied the old sink still calls
// it.
void SetReceiveSink(ReceiveSink sink) {
    std::lock_guard<std::mutex> g(S().mu);
    S().sink = std::move(sink);
}

// Gathers the described data into one array, ending early if the chain runs out. With offset 20,
// length 50 and MDLs of 14 and 100 bytes, the first MDL is skipped, leaving 6, and the second
// gives 50 bytes from its offset 6.
std::vector<uint8_t> NetBufferBytes(const NET_BUFFER* nb) {
    std::vector<uint8_t> out;
    if (nb == nullptr) return out;
    ULONG skip = nb->CurrentMdlOffset;
    ULONG left = nb->DataLength;
    for (const MDL* m = nb->CurrentMdl; m != nullptr && left > 0; m = m->Next) {
        const uint8_t* va = (const uint8_t*)m->StartVa + m->ByteOffset;
        if (skip >= m->ByteCount) {
            skip -= m->ByteCount;
            continue;
        }
        ULONG take = m->ByteCount - skip;
        if (take > left) take = left;
        out.insert(out.end(), va + skip, va + skip + take);
        left -= take;
        skip = 0;
    }
    return out;
}

}  // namespace ossim
