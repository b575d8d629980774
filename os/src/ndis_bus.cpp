// The bus stand-in: simulated PCI slots with a device model each,
// configuration space, resources, register windows, DMA common buffers with
// 32-bit bus addresses, and interrupt registration.
//
// Lock order: the bus lock is never held while a device model runs, and a
// slot's interrupt lock is held only around the service routine (and the
// routines synchronised with it), so a model may take its own lock and call
// back into DmaRead/DmaWrite freely.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/ndis_bus.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "sched.h"

namespace {

using namespace osimpl;

// Simulates the bus a network driver sits on: the sim plugs a device model into a slot, and the
// driver then reads configuration space, maps register windows, allocates DMA buffers and
// registers an interrupt on it. All state hangs off one process-wide bus object behind a single
// mutex, and entry points look the slot up there by handle. A register access goes from a made-up
// virtual address, through a per-thread cached window, to the model and a BAR offset. Interrupts
// go the other way: raising one runs the driver's service routine, which may ask for its DPC.
// Unplugging reports what the driver still holds as leaks.
struct Slot;

// One registration. Its address is the handle the driver gets back, and the slot points at it
// until the driver deregisters.
struct InterruptReg {
    Slot* slot = nullptr;
    NDIS_HANDLE context = nullptr;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars{};
    KDPC dpc{};
    ULONG_PTR isrLock = 0;   // the "interrupt spin lock": its holder's thread record
    // Under the bus lock: the callers that hold the record (the registration
    // itself and each service call under way), and whether it was
    // deregistered.  The last one to let go frees it, so a device raising its
    // line while the driver deregisters never calls into a freed record.
    int refs = 1;
    // Read again once the service lock is held, since a deregistration can slip in between finding
    // the record and getting that lock.
    bool gone = false;
};

// Under the bus lock: lets go of one hold on `r`; true when it was the last.
bool ReleaseInterruptLocked(InterruptReg* r) { return --r->refs == 0; }

// Holds an interrupt's service lock: a spin lock the settle sees waited for.
struct IsrLockGuard {
    explicit IsrLockGuard(InterruptReg* r) : word(&r->isrLock) { osimpl::AcquireLockWord(word, osimpl::Current()); }
    // Release order publishes what was written under the lock before the word reads as free.
    ~IsrLockGuard() { __atomic_store_n(word, 0, __ATOMIC_RELEASE); }
    IsrLockGuard(const IsrLockGuard&) = delete;
    IsrLockGuard& operator=(const IsrLockGuard&) = delete;
    ULONG_PTR* word;
};

// Length is the size asked for, not the page-rounded bus range, so a device access past the
// request is refused even inside the same page.
struct CommonBuffer {
    void* va;
    uint32_t length;
};

// An armed refusal of common buffer requests. Only requests of at least minLength bytes count
// towards nth.
struct DmaFault {
    int nth;
    uint32_t minLength;
    bool every;
    int seen = 0;
    int fired = 0;
};

// Like DmaFault, but it carries the status to return and fires once, when seen reaches nth.
struct InterruptFault {
    int nth;
    NDIS_STATUS status;
    int seen = 0;
    int fired = 0;
};

// One plugged device and what the driver holds on it. The object's address is the slot handle, and
// the addresses of its pdo and dma members are handed out as well, so it must stay in place once
// plugged.
struct Slot {
    ossim::DeviceModel* model = nullptr;
    ossim::SlotResources res;
    bool plugged = true;
    // The resource list as the driver gets it (enough room for the entries).
    std::unique_ptr<uint8_t[]> resourceStorage;
    // AllocatedResources points into resourceStorage, so the two must live equally long.
    NDIS_MINIPORT_INIT_PARAMETERS init{};
    char pdo = 0, fdo = 0, next = 0;   // addresses used as device objects
    DMA_OPERATIONS ops{};
    DMA_ADAPTER dma{};
    // Up by one for each successful IoGetDmaAdapter, down by one for each PutDmaAdapter; anything
    // but zero at unplug is a leak.
    int dmaRefs = 0;
    std::map<uint64_t, CommonBuffer> buffers;   // bus address -> buffer
    // Only moves up. Freed ranges are not handed out again, so a stale bus address finds no buffer
    // instead of a newer one.
    uint64_t nextBus = 0x10000000ull;
    std::map<int, DmaFault> dmaFaults;
    std::map<int, InterruptFault> interruptFaults;
    // Shared by both fault maps. It starts at 1, which leaves 0 free to mean that no fault was
    // armed.
    int nextFaultId = 1;
    bool recording = false;
    std::vector<uint32_t> record;
    InterruptReg* interrupt = nullptr;
    // Raises that found a registration, and those of them the service routine claimed.
    uint64_t isrCalls = 0, isrClaimed = 0;
};

// One NdisMMapIoSpace window. Mapping 0xF0001000 of a BAR that starts at 0xF0000000 gives
// barOffset 0x1000, and a register access adds its own offset within the window to that.
struct Mapping {
    Slot* slot;
    uintptr_t va;
    uint32_t length;
    uint32_t barOffset;   // offset of the mapping inside the BAR
};

struct Bus {
    std::mutex lock;
    std::map<NDIS_HANDLE, std::unique_ptr<Slot>> slots;
    std::map<uintptr_t, Mapping> mappings;   // by start address
    // Bumped under the lock whenever a mapping comes or goes: a register
    // access finds the window it used last without the lock while it holds.
    std::atomic<uint64_t> mappingsVersion{1};
    // No memory lies behind these addresses; they mean something only to the register access
    // routines. The value only grows, so the address of an unmapped window does not come back for
    // another one.
    uintptr_t nextVa = 0x00007E0000000000ull;
};

// Inline: every register access asks for it.
[[gnu::always_inline]] inline Bus& B() {
    // Never destroyed, so a call that arrives during static destruction still finds the bus.
    static Bus* b = new Bus();
    return *b;
}

// Searches the map instead of casting the handle, so one that is not plugged gives null. The
// caller holds the bus lock, and the lock is what keeps the slot from being unplugged while the
// pointer is in use.
Slot* SlotLocked(NDIS_HANDLE h) {
    auto it = B().slots.find(h);
    return it == B().slots.end() ? nullptr : it->second.get();
}

// The device object pointer is just the address of the slot's pdo member, so the owner is found by
// comparing addresses.
Slot* SlotByPdoLocked(PDEVICE_OBJECT pdo) {
    for (auto& [h, s] : B().slots) {
        if ((PDEVICE_OBJECT)&s->pdo == pdo) return s.get();
    }
    return nullptr;
}

// The DMA operations receive nothing but the adapter, so the slot is found by the address of its
// embedded dma member.
Slot* SlotByDmaLocked(PDMA_ADAPTER dma) {
    for (auto& [h, s] : B().slots) {
        if (&s->dma == dma) return s.get();
    }
    return nullptr;
}

// Finds the buffer wholly holding [bus, bus+length).
CommonBuffer* FindBufferLocked(Slot* s, uint64_t bus, uint32_t length, uint64_t* offset) {
    // upper_bound gives the first buffer that starts after `bus`. Ranges do not overlap, so the
    // one before it is the only candidate.
    auto it = s->buffers.upper_bound(bus);
    if (it == s->buffers.begin()) return nullptr;
    --it;
    uint64_t off = bus - it->first;
    // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
    // overflowing sum. In a 0x100-byte buffer, offset 0xF0 leaves 0x10 bytes, so a 0x20-byte
    // access is refused.
    if (off > it->second.length || it->second.length - off < length) return nullptr;
    *offset = off;
    return &it->second;
}

// Drops one hold. The adapter is part of the slot, so nothing is freed here, and a put without a
// matching get is reported and changes no count.
void KQ_API PutDma(PDMA_ADAPTER dma) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotByDmaLocked(dma);
    if (s == nullptr || s->dmaRefs == 0) {
        VerifierReport("dma", "PutDmaAdapter of an adapter that is not held");
        return;
    }
    s->dmaRefs--;
}

// Backs the request with zeroed host memory and gives it a page-aligned bus address below 4 GB.
// Null comes back for a zero length, an armed fault, a used-up bus range or failed host memory.
PVOID KQ_API AllocCommon(PDMA_ADAPTER dma, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotByDmaLocked(dma);
    if (s == nullptr || length == 0 || logical == nullptr) return nullptr;
    // Recorded before the faults are applied, so refused requests show up in the record too.
    if (s->recording) s->record.push_back(length);
    // Every armed fault counts the request, whichever of them refuses it.
    bool refused = false;
    for (auto& [id, f] : s->dmaFaults) {
        if (length < f.minLength) continue;
        f.seen++;
        // With nth 3, request 3 alone is refused; with `every` set as well, requests 1 and 2 pass
        // and 3, 4, 5 and so on fail.
        if (f.seen == f.nth || (f.every && f.seen > f.nth)) {
            f.fired++;
            refused = true;
        }
    }
    if (refused) return nullptr;
    // Rounds up to whole 4 KB pages: 0x1001 becomes 0x2000. The 64-bit constant keeps lengths
    // close to 4 GB from wrapping to zero.
    uint64_t aligned = (length + 0xFFFull) & ~0xFFFull;
    if (s->nextBus + aligned > 0x100000000ull) return nullptr;   // a 32-bit adapter
    void* va = std::calloc(1, length);
    if (va == nullptr) return nullptr;
    uint64_t bus = s->nextBus;
    // A first buffer of 0x1800 bytes takes 0x10000000 to 0x10001FFF, and the next one starts at
    // 0x10003000. A device running past its buffer thus hits a hole, which DmaAccess reports.
    s->nextBus += aligned + 0x1000;   // a guard page between buffers
    s->buffers[bus] = CommonBuffer{va, length};
    logical->QuadPart = (LONGLONG)bus;
    return va;
}

// Works in two passes with the bus lock dropped between them, because the model's callback may
// call DmaRead, which takes that same non-recursive lock. Slot and buffer are looked up again
// afterwards, as either may have gone in the meantime.
void KQ_API FreeCommon(PDMA_ADAPTER dma, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN) {
    ossim::DeviceModel* model = nullptr;
    {
        std::lock_guard<std::mutex> g(B().lock);
        Slot* s = SlotByDmaLocked(dma);
        if (s == nullptr) return;
        // For an unknown bus address the model hears nothing, and the second pass reports the
        // call.
        if (s->buffers.count((uint64_t)logical.QuadPart) != 0) model = s->model;
    }
    // The model looks before the memory goes (it may read it back through DmaRead).
    if (model != nullptr) model->CommonBufferFreeing((uint64_t)logical.QuadPart, length);
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotByDmaLocked(dma);
    if (s == nullptr) return;
    auto it = s->buffers.find((uint64_t)logical.QuadPart);
    // Bus address, pointer and length must all be those of the allocation. On a mismatch the
    // buffer stays allocated.
    if (it == s->buffers.end() || it->second.va != va || it->second.length != length) {
        VerifierReport("dma", "FreeCommonBuffer of a buffer that was not allocated so (bus 0x" +
                                  std::to_string((uint64_t)logical.QuadPart) + ", length " + std::to_string(length) + ")");
        return;
    }
    std::free(it->second.va);
    s->buffers.erase(it);
}

// Bridges the kernel DPC signature to the driver's handler, passing the context given at
// registration. A driver may register without a DPC handler, hence the test.
void KQ_API InterruptDpcThunk(PKDPC, PVOID context, PVOID, PVOID) {
    InterruptReg* r = (InterruptReg*)context;
    if (r->chars.InterruptDpcHandler != nullptr) r->chars.InterruptDpcHandler(r->context, nullptr, nullptr, nullptr);
}

}  // namespace

// ---- sim-facing ---------------------------------------------------------------------------
namespace ossim {

// Builds the slot completely before the map makes it visible to other threads. The model is not
// owned: the slot keeps a plain pointer and unplugging does not delete it, so it must outlive the
// slot.
NDIS_HANDLE PlugDevice(DeviceModel* model, const SlotResources& resources) {
    auto s = std::make_unique<Slot>();
    s->model = model;
    s->res = resources;
    ULONG count = (ULONG)resources.memory.size() + (resources.interrupt ? 1 : 0);
    size_t bytes = sizeof(CM_PARTIAL_RESOURCE_LIST) + (count + 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    // The trailing parentheses zero the storage, so descriptor fields not set below read as zero.
    s->resourceStorage.reset(new uint8_t[bytes]());
    auto* list = (PCM_PARTIAL_RESOURCE_LIST)s->resourceStorage.get();
    list->Version = 1;
    list->Revision = 1;
    list->Count = count;
    ULONG i = 0;
    // The interrupt descriptor comes first and the memory ranges follow in their given order. A
    // slot with an interrupt and two ranges gets three entries.
    if (resources.interrupt) {
        list->PartialDescriptors[i].Type = CmResourceTypeInterrupt;
        list->PartialDescriptors[i].u.Interrupt.Level = resources.interruptLevel;
        list->PartialDescriptors[i].u.Interrupt.Vector = resources.interruptLevel;
        i++;
    }
    for (auto& m : resources.memory) {
        list->PartialDescriptors[i].Type = CmResourceTypeMemory;
        list->PartialDescriptors[i].u.Memory.Start.QuadPart = (LONGLONG)m.start;
        list->PartialDescriptors[i].u.Memory.Length = m.length;
        i++;
    }
    s->init.Header.Type = 0x81;
    s->init.Header.Revision = 1;
    s->init.Header.Size = sizeof(NDIS_MINIPORT_INIT_PARAMETERS);
    s->init.AllocatedResources = list;
    // The driver reaches the DMA routines through this table, by way of the adapter's
    // DmaOperations pointer.
    s->ops.Size = sizeof(DMA_OPERATIONS);
    s->ops.PutDmaAdapter = PutDma;
    s->ops.AllocateCommonBuffer = AllocCommon;
    s->ops.FreeCommonBuffer = FreeCommon;
    s->dma.Version = 2;
    s->dma.Size = sizeof(DMA_ADAPTER);
    s->dma.DmaOperations = &s->ops;
    // Taken before the move below empties `s`. Moving the unique_ptr leaves the slot itself where
    // it is, so the handle stays good.
    NDIS_HANDLE h = (NDIS_HANDLE)s.get();
    std::lock_guard<std::mutex> g(B().lock);
    B().slots[h] = std::move(s);
    return h;
}

// Takes the slot out of the map first, so later lookups miss it, and then checks what the driver
// left behind. An unknown handle is ignored.
void UnplugDevice(NDIS_HANDLE slot) {
    std::unique_ptr<Slot> s;
    {
        std::lock_guard<std::mutex> g(B().lock);
        auto it = B().slots.find(slot);
        if (it == B().slots.end()) return;
        s = std::move(it->second);
        B().slots.erase(it);
        // Windows hold plain pointers to the slot, so they must go with it. The version bump makes
        // threads drop a cached route to its model.
        for (auto m = B().mappings.begin(); m != B().mappings.end();) {
            if (m->second.slot == s.get()) {
                VerifierReport("leak", "register window still mapped at unplug");
                m = B().mappings.erase(m);
                B().mappingsVersion.fetch_add(1, std::memory_order_release);
            } else {
                ++m;
            }
        }
    }
    if (!s->buffers.empty()) {
        VerifierReport("leak", std::to_string(s->buffers.size()) + " DMA common buffers still allocated at unplug");
        for (auto& [bus, b] : s->buffers) std::free(b.va);
    }
    if (s->dmaRefs != 0) VerifierReport("leak", "DMA adapter not put back at unplug");
    if (s->interrupt != nullptr) {
        VerifierReport("leak", "interrupt still registered at unplug");
        // The DPC's context is this record, so it has to be off the queue, and any run under way
        // finished, before the delete.
        KeRemoveQueueDpc(&s->interrupt->dpc);
        KeFlushQueuedDpcs();
        delete s->interrupt;
    }
}

// The pointer leads into the slot and is good only until the slot is unplugged.
PNDIS_MINIPORT_INIT_PARAMETERS SlotInitParameters(NDIS_HANDLE slot) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    return s == nullptr ? nullptr : &s->init;
}

// Runs the driver's service routine on the calling thread and tells whether it claimed the
// interrupt. False also means that nothing was registered or that the registration went away
// first.
bool RaiseInterrupt(NDIS_HANDLE slot) {
    InterruptReg* r;
    {
        std::lock_guard<std::mutex> g(B().lock);
        Slot* s = SlotLocked(slot);
        if (s == nullptr || s->interrupt == nullptr) return false;
        r = s->interrupt;
        // This hold keeps the record alive after the bus lock is dropped, even if the driver
        // deregisters meanwhile.
        r->refs++;
        s->isrCalls++;
    }
    KIRQL old;
    // The service routine expects device IRQL, so the level goes up before its lock is taken and
    // comes down after the lock is released.
    KeRaiseIrql(KQ_DEVICE_LEVEL, &old);
    BOOLEAN queueDpc = FALSE;
    ULONG target = 0;
    BOOLEAN claimed = FALSE;
    {
        // The deregistration waits for this lock once it marked the record
        // gone: a call that gets it after that calls nothing, and the DPC is
        // queued before the lock goes, so the deregistration's flush sees it.
        IsrLockGuard g(r);
        bool gone;
        {
            // Here the bus lock is taken inside the service lock. Code that holds the bus lock
            // must therefore not wait for a service lock, or the two could deadlock.
            std::lock_guard<std::mutex> b(B().lock);
            gone = r->gone;
        }
        if (!gone) claimed = r->chars.InterruptHandler(r->context, &queueDpc, &target);
        // The driver decides through queueDpc; a claim without it runs no DPC.
        if (claimed && queueDpc) osimpl::QueueInterruptDpc(&r->dpc);
    }
    KeLowerIrql(old);
    bool last;
    {
        std::lock_guard<std::mutex> g(B().lock);
        if (claimed) {
            // Looked up afresh, because the slot may have been unplugged while the service routine
            // ran.
            if (Slot* s = SlotLocked(slot)) s->isrClaimed++;
        }
        last = ReleaseInterruptLocked(r);
    }
    // True here when the driver deregistered during the call and let go of its own hold first.
    if (last) delete r;
    return claimed != FALSE;
}

bool InterruptRegistered(NDIS_HANDLE slot) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    return s != nullptr && s->interrupt != nullptr;
}

// The unclaimed total also includes raises that then found the record already gone.
uint64_t InterruptCount(NDIS_HANDLE slot, bool claimedOnly) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    if (s == nullptr) return 0;
    return claimedOnly ? s->isrClaimed : s->isrCalls;
}

// Shared body of DmaRead and DmaWrite; whichever of rd and wr is set gives the direction. The
// range must fit in one buffer, otherwise nothing is copied and the access is reported. Copying
// under the bus lock keeps FreeCommon from releasing the memory halfway through.
static bool DmaAccess(NDIS_HANDLE slot, uint64_t bus, void* rd, const void* wr, uint32_t length) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    uint64_t off = 0;
    CommonBuffer* b = s == nullptr ? nullptr : FindBufferLocked(s, bus, length, &off);
    if (b == nullptr) {
        char text[128];
        std::snprintf(text, sizeof(text), "device %s of %u bytes at bus address 0x%llx outside every common buffer",
                      rd != nullptr ? "read" : "write", (unsigned)length, (unsigned long long)bus);
        VerifierReport("dma", text);
        return false;
    }
    if (rd != nullptr) std::memcpy(rd, (uint8_t*)b->va + off, length);
    if (wr != nullptr) std::memcpy((uint8_t*)b->va + off, wr, length);
    return true;
}

bool DmaRead(NDIS_HANDLE slot, uint64_t busAddress, void* destination, uint32_t length) {
    return DmaAccess(slot, busAddress, destination, nullptr, length);
}
bool DmaWrite(NDIS_HANDLE slot, uint64_t busAddress, const void* source, uint32_t length) {
    return DmaAccess(slot, busAddress, nullptr, source, length);
}

size_t DmaOutstanding(NDIS_HANDLE slot) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    return s == nullptr ? 0 : s->buffers.size();
}

// Returns the id for DmaFaultFired and DmaFaultSeen, or 0 for an unknown slot. Counting starts at
// 1, so an nth of 0 refuses nothing by itself, but refuses each large enough request when `every`
// is set.
int FailCommonBuffer(NDIS_HANDLE slot, int nth, uint32_t minLength, bool every) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    if (s == nullptr) return 0;
    int id = s->nextFaultId++;
    s->dmaFaults[id] = DmaFault{nth, minLength, every};
    return id;
}

int DmaFaultFired(NDIS_HANDLE slot, int id) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    if (s == nullptr) return 0;
    auto it = s->dmaFaults.find(id);
    return it == s->dmaFaults.end() ? 0 : it->second.fired;
}

// Counts the matching requests, refused or not, which tells a fault that was never reached from
// one still waiting for its turn.
int DmaFaultSeen(NDIS_HANDLE slot, int id) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    if (s == nullptr) return 0;
    auto it = s->dmaFaults.find(id);
    return it == s->dmaFaults.end() ? 0 : it->second.seen;
}

// Numbering carries on after this, so an old id reads as 0 and does not alias a new fault.
void ClearCommonBufferFaults(NDIS_HANDLE slot) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    if (s != nullptr) s->dmaFaults.clear();
}

void StartCommonBufferRecord(NDIS_HANDLE slot) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    if (s == nullptr) return;
    s->record.clear();
    s->recording = true;
}

std::vector<uint32_t> StopCommonBufferRecord(NDIS_HANDLE slot) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    if (s == nullptr) return {};
    s->recording = false;
    // Hands the list over without a copy; the next StartCommonBufferRecord clears whatever is
    // left.
    return std::move(s->record);
}

int FailInterruptRegistration(NDIS_HANDLE slot, int nth, NDIS_STATUS status) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    if (s == nullptr) return 0;
    int id = s->nextFaultId++;
    // An nth below 1 would never match and a success status would not look like a failure, so both
    // are replaced.
    s->interruptFaults[id] = InterruptFault{nth < 1 ? 1 : nth, status == NDIS_STATUS_SUCCESS ? NDIS_STATUS_FAILURE : status};
    return id;
}

int InterruptFaultFired(NDIS_HANDLE slot, int id) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(slot);
    if (s == nullptr) return 0;
    auto it = s->interruptFaults.find(id);
    return it == s->interruptFaults.end() ? 0 : it->second.fired;
}

}  // namespace ossim

// ---- driver-facing ---------------------------------------------------------------------------

extern "C" void KQ_API NdisMGetDeviceProperty(NDIS_HANDLE miniport, PDEVICE_OBJECT* pdo, PDEVICE_OBJECT* fdo,
                                              PDEVICE_OBJECT* next, PVOID, PVOID) {
    // Each output pointer is optional, and an unknown handle yields null device objects.
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(miniport);
    if (pdo != nullptr) *pdo = s == nullptr ? nullptr : (PDEVICE_OBJECT)&s->pdo;
    if (fdo != nullptr) *fdo = s == nullptr ? nullptr : (PDEVICE_OBJECT)&s->fdo;
    if (next != nullptr) *next = (s == nullptr || !s->res.nextDeviceObject) ? nullptr : (PDEVICE_OBJECT)&s->next;
}

// Serves byte-wise configuration accesses on a model that only takes aligned 32-bit ones. Returns
// the number of bytes done, which falls short of the request at the end of configuration space and
// is 0 when the access is refused.
static ULONG BusData(NDIS_HANDLE miniport, ULONG space, ULONG offset, PVOID buffer, ULONG length, bool write) {
    ossim::DeviceModel* model;
    uint32_t limit;
    {
        std::lock_guard<std::mutex> g(B().lock);
        Slot* s = SlotLocked(miniport);
        if (s == nullptr || !s->plugged || space != PCI_WHICHSPACE_CONFIG || buffer == nullptr) return 0;
        model = s->model;
        limit = s->res.configBytes;
    }
    ULONG done = 0;
    auto* p = (uint8_t*)buffer;
    while (done < length && offset + done < limit) {
        ULONG at = offset + done;
        ULONG dword = at & ~3u;
        ULONG shift = (at & 3u) * 8;
        // Bytes to handle in this dword. Four bytes at offset 6 take two rounds: dword 4 with
        // shift 16 and two bytes, then dword 8 with shift 0 and two bytes.
        ULONG take = 4 - (at & 3u);
        if (take > length - done) take = length - done;
        // A dword that crosses the limit is not touched at all: with a limit of 0x42, an access at
        // 0x40 does nothing.
        if (dword + 4 > limit) break;
        uint32_t v = model->ConfigRead32(dword);
        if (write) {
            for (ULONG b = 0; b < take; b++) {
                uint32_t bitPos = shift + b * 8;
                // Replaces one byte lane and keeps the others as just read. The model therefore
                // sees a read before each configuration write, even when the whole dword is
                // replaced.
                v = (v & ~(0xFFu << bitPos)) | ((uint32_t)p[done + b] << bitPos);
            }
            model->ConfigWrite32(dword, v);
        } else {
            for (ULONG b = 0; b < take; b++) p[done + b] = (uint8_t)(v >> (shift + b * 8));
        }
        done += take;
    }
    return done;
}

extern "C" ULONG KQ_API NdisMGetBusData(NDIS_HANDLE miniport, ULONG whichSpace, ULONG offset, PVOID buffer,
                                        ULONG length) {
    return BusData(miniport, whichSpace, offset, buffer, length, false);
}

extern "C" ULONG KQ_API NdisMSetBusData(NDIS_HANDLE miniport, ULONG whichSpace, ULONG offset, PVOID buffer,
                                        ULONG length) {
    return BusData(miniport, whichSpace, offset, buffer, length, true);
}

// Maps part of one of the slot's memory ranges; a request that spans two ranges is refused. Every
// failure returns the same status, with the output set to null if there is one.
extern "C" NDIS_STATUS KQ_API NdisMMapIoSpace(PVOID* virtualAddress, NDIS_HANDLE miniport,
                                              PHYSICAL_ADDRESS physicalAddress, UINT length) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(miniport);
    if (virtualAddress == nullptr) return NDIS_STATUS_RESOURCE_CONFLICT;
    *virtualAddress = nullptr;
    if (s == nullptr || length == 0) return NDIS_STATUS_RESOURCE_CONFLICT;
    uint64_t pa = (uint64_t)physicalAddress.QuadPart;
    for (auto& m : s->res.memory) {
        // Written with subtractions so that large addresses cannot wrap. For a 0x20000-byte range
        // at 0xF0000000, a request at 0xF001F000 has 0x1000 bytes left, so a length of 0x2000
        // fails.
        if (pa >= m.start && pa - m.start < m.length && m.length - (pa - m.start) >= length) {
            uintptr_t va = B().nextVa;
            // Advances in whole megabytes: a 0x20000-byte window moves the next one up by
            // 0x100000.
            B().nextVa += ((uintptr_t)length + 0xFFFFF) & ~(uintptr_t)0xFFFFF;
            B().mappings[va] = Mapping{s, va, length, (uint32_t)(pa - m.start)};
            B().mappingsVersion.fetch_add(1, std::memory_order_release);
            *virtualAddress = (PVOID)va;
            return NDIS_STATUS_SUCCESS;
        }
    }
    return NDIS_STATUS_RESOURCE_CONFLICT;
}

extern "C" void KQ_API NdisMUnmapIoSpace(NDIS_HANDLE, PVOID virtualAddress, UINT length) {
    std::lock_guard<std::mutex> g(B().lock);
    auto it = B().mappings.find((uintptr_t)virtualAddress);
    if (it == B().mappings.end() || it->second.length != length) {
        VerifierReport("bus", "NdisMUnmapIoSpace of a window that is not mapped with that length");
        return;
    }
    B().mappings.erase(it);
    // Sends threads that cached this window back to RouteLocked on their next register access.
    B().mappingsVersion.fetch_add(1, std::memory_order_release);
}

// The window a thread's last register access went through, as of a version
// of the mappings.
struct RouteCache {
    // The bus version starts at 1, so a thread's fresh cache cannot match.
    uint64_t version = 0;
    uintptr_t va = 0;
    uint32_t length = 0;
    uint32_t barOffset = 0;
    ossim::DeviceModel* model = nullptr;
};
// Constant initialisation spares each register access a check for whether the thread's copy has
// been set up.
constinit thread_local RouteCache tRoute;

// The mappings' walk when the cached window does not hold the address.
[[gnu::noinline]] static ossim::DeviceModel* RouteLocked(uintptr_t a, uint32_t* barOffset) {
    RouteCache& c = tRoute;
    std::lock_guard<std::mutex> g(B().lock);
    auto it = B().mappings.upper_bound(a);
    if (it != B().mappings.begin()) {
        --it;
        Mapping& m = it->second;
        // All four bytes must lie inside the window and be aligned: a 0x100-byte window accepts
        // offset 0xFC but not 0x100 or 0xFE.
        if (a - m.va < m.length && m.length - (a - m.va) >= 4 && (a & 3) == 0 && m.slot->plugged) {
            *barOffset = m.barOffset + (uint32_t)(a - m.va);
            // A relaxed load is enough, because the version changes only under the lock held here.
            // Failed lookups are not cached, so each bad access is reported.
            c = RouteCache{B().mappingsVersion.load(std::memory_order_relaxed), m.va, m.length, m.barOffset,
                           m.slot->model};
            return m.slot->model;
        }
    }
    VerifierReport("bus", "register access outside every mapped window");
    return nullptr;
}

// Finds the device and BAR offset behind a register address: the window the
// thread used last, while the mappings are as they were, inline.
static inline ossim::DeviceModel* Route(volatile ULONG* address, uint32_t* barOffset) {
    uintptr_t a = (uintptr_t)address;
    const RouteCache& c = tRoute;
    // An address below the cached window wraps to a huge unsigned difference, so one comparison
    // covers both ends. Misaligned accesses fail here as well and reach RouteLocked, which reports
    // them.
    if (c.version == B().mappingsVersion.load(std::memory_order_acquire) && a - c.va < c.length &&
        c.length - (a - c.va) >= 4 && (a & 3) == 0) {
        *barOffset = c.barOffset + (uint32_t)(a - c.va);
        return c.model;
    }
    return RouteLocked(a, barOffset);
}

// Returns all ones when no device answers, as a PCI read does. The bus lock is not held while the
// model runs.
extern "C" ULONG KQ_API READ_REGISTER_ULONG(volatile ULONG* registerAddress) {
    uint32_t off = 0;
    ossim::DeviceModel* model = Route(registerAddress, &off);
    return model == nullptr ? 0xFFFFFFFFu : model->MmioRead32(off);
}

extern "C" void KQ_API WRITE_REGISTER_ULONG(volatile ULONG* registerAddress, ULONG value) {
    uint32_t off = 0;
    ossim::DeviceModel* model = Route(registerAddress, &off);
    if (model != nullptr) model->MmioWrite32(off, value);
}

// A full barrier as a locked read-modify-write (fences are opaque to TSan).
static long g_barrier;
extern "C" void KQ_API KeMemoryBarrier(void) { __atomic_fetch_add(&g_barrier, 0, __ATOMIC_SEQ_CST); }
extern "C" void KQ_API KeSpeculationBarrier(void) { __atomic_fetch_add(&g_barrier, 0, __ATOMIC_SEQ_CST); }

// Hands out the slot's embedded adapter, the same pointer each time, and only for a bus-master
// description on a slot that has DMA. Each success needs its own PutDmaAdapter.
extern "C" PDMA_ADAPTER KQ_API IoGetDmaAdapter(PDEVICE_OBJECT pdo, PDEVICE_DESCRIPTION description,
                                               PULONG numberOfMapRegisters) {
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotByPdoLocked(pdo);
    if (s == nullptr || description == nullptr || !s->res.dmaAdapter) return nullptr;
    if (description->Version > DEVICE_DESCRIPTION_VERSION2 || !description->Master) return nullptr;
    if (numberOfMapRegisters != nullptr) *numberOfMapRegisters = 1;
    s->dmaRefs++;
    return &s->dma;
}

extern "C" NDIS_STATUS KQ_API NdisMRegisterInterruptEx(NDIS_HANDLE miniport, NDIS_HANDLE context,
                                                       PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars,
                                                       PNDIS_HANDLE interruptHandle) {
    if (chars == nullptr || interruptHandle == nullptr || chars->InterruptHandler == nullptr ||
        chars->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT ||
        chars->Header.Size < NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> g(B().lock);
    Slot* s = SlotLocked(miniport);
    if (s == nullptr || !s->res.interrupt) return NDIS_STATUS_RESOURCE_CONFLICT;
    // One registration per slot; a second is refused until the first has been deregistered.
    if (s->interrupt != nullptr) return NDIS_STATUS_RESOURCE_CONFLICT;
    for (auto& [id, f] : s->interruptFaults) {
        // Goes by ascending id and stops at the first fault that fires, so faults with higher ids
        // do not count this attempt.
        if (++f.seen == f.nth) {
            f.fired++;
            return f.status;
        }
    }
    auto* r = new InterruptReg();
    r->slot = s;
    r->context = context;
    // Copied, so the driver's structure need not outlive this call.
    r->chars = *chars;
    KeInitializeDpc(&r->dpc, InterruptDpcThunk, r);
    // Written to the caller's structure to tell the driver that it got a line interrupt, not
    // message-signalled ones.
    chars->InterruptType = NDIS_CONNECT_LINE_BASED;
    s->interrupt = r;
    *interruptHandle = (NDIS_HANDLE)r;
    return NDIS_STATUS_SUCCESS;
}

// The order matters: unhook the record, wait out a running service routine, drain the DPC, and
// only then drop the registration's hold. The driver can release the handler's context once this
// returns.
extern "C" void KQ_API NdisMDeregisterInterruptEx(NDIS_HANDLE interruptHandle) {
    auto* r = (InterruptReg*)interruptHandle;
    if (r == nullptr) return;
    {
        std::lock_guard<std::mutex> g(B().lock);
        for (auto& [h, s] : B().slots) {
            // From here on new raises find no registration, and the slot can take another one.
            if (s->interrupt == r) s->interrupt = nullptr;
        }
        r->gone = true;
    }
    // A service routine that already started finishes (and queues its DPC)
    // before this goes on; one that starts later finds the record gone.
    { IsrLockGuard g(r); }
    // Must follow the wait above, since a service routine still running could queue the DPC again.
    KeRemoveQueueDpc(&r->dpc);
    KeFlushQueuedDpcs();
    bool last;
    {
        std::lock_guard<std::mutex> g(B().lock);
        last = ReleaseInterruptLocked(r);
    }
    // If a raise still has a hold, RaiseInterrupt does the delete instead.
    if (last) delete r;
}

// Runs the routine under the service lock at device IRQL, so it cannot overlap the service routine
// and can share state with it.
extern "C" BOOLEAN KQ_API NdisMSynchronizeWithInterruptEx(NDIS_HANDLE interruptHandle, ULONG,
                                                          MINIPORT_SYNCHRONIZE_INTERRUPT* routine, PVOID context) {
    auto* r = (InterruptReg*)interruptHandle;
    if (r == nullptr || routine == nullptr) return FALSE;
    KIRQL old = KeGetCurrentIrql();
    // Only ever raises. If the caller is already at or above device level, `old` keeps the current
    // level and the lowering below changes nothing.
    if (old < KQ_DEVICE_LEVEL) KeRaiseIrql(KQ_DEVICE_LEVEL, &old);
    BOOLEAN result;
    {
        IsrLockGuard g(r);
        result = routine(context);
    }
    KeLowerIrql(old);
    return result;
}
