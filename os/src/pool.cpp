// Pool memory with tags: every block counted per tag, double and unknown
// frees reported, allocation faults injected on demand.
#include "pool.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "os/kernel.h"
#include "os/ndis.h"
#include "sched.h"

namespace {

// Wraps malloc with an account of live blocks by address and of totals per tag. Alloc and Track
// both pass through RecordLocked, which logs the request, lets armed faults refuse it and
// otherwise adds the block; Free and Untrack take it out again and report mismatches. The kernel
// and NDIS entry points are thin calls into these, while the ossim functions arm faults and read
// totals. One mutex guards this state, and reports of bad frees and armed actions run after it is
// released.
struct Block {
    size_t bytes;
    uint32_t tag;
};

struct Fault {
    int id;
    int nth;
    int count;   // matching allocations failed in a row from the nth
    uint32_t tag;
    std::function<void()> action;   // run (outside the lock) instead of failing
    int seen = 0;
    int fired = 0;
};

struct Pool {
    std::mutex lock;
    std::unordered_map<const void*, Block> blocks;
    std::map<uint32_t, ossim::TagUsage> usage;
    std::vector<Fault> faults;
    int nextFaultId = 1;
    bool recording = false;
    std::vector<ossim::AllocationRecord> record;
    uint64_t allocations = 0;   // every block kept since the process started
};

Pool& P() {
    static Pool* p = new Pool();
    return *p;
}

// Lock held.  True when an armed fault fails this allocation; an action due
// now is handed back in `action`.
bool FaultFiresLocked(uint32_t tag, std::function<void()>* action) {
    bool fail = false;
    for (Fault& f : P().faults) {
        // A fault with tag 0 matches every allocation.
        if (f.tag != 0 && f.tag != tag) continue;
        f.seen++;
        // An action runs once, at the nth match, and does not fail the allocation.
        if (f.action && f.seen == f.nth) {
            f.fired++;
            if (!*action) *action = f.action;
        } else if (!f.action && f.seen >= f.nth && f.seen - f.nth < f.count) {
            // With nth 3 and count 2, matches 3 and 4 fail. Comparing the difference, not the sum
            // of nth and count, keeps a count of INT_MAX from overflowing.
            f.fired++;
            fail = true;
        }
    }
    return fail;
}

// Lock held. Requests are logged before the fault check, so the record also lists those that then
// fail.
bool RecordLocked(const void* key, size_t bytes, uint32_t tag, std::function<void()>* action) {
    if (P().recording) P().record.push_back(ossim::AllocationRecord{tag, bytes});
    if (FaultFiresLocked(tag, action)) return false;
    P().blocks[key] = Block{bytes, tag};
    P().allocations++;
    auto& u = P().usage[tag];
    u.tag = tag;
    u.blocks++;
    u.bytes += (int64_t)bytes;
    return true;
}

void CheckLevel(const char* who) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        osimpl::VerifierReport("irql", std::string("pool allocation above DISPATCH_LEVEL in ") + who);
    }
}

}  // namespace

namespace ospool {

// A zero size still gets a one-byte block, so it has an address of its own, but it is accounted as
// 0 bytes.
void* Alloc(size_t bytes, uint32_t tag, const char* who) {
    CheckLevel(who);
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) return nullptr;
    std::function<void()> action;
    bool kept;
    {
        std::lock_guard<std::mutex> g(P().lock);
        kept = RecordLocked(p, bytes, tag, &action);
    }
    if (!kept) std::free(p);
    // Run after the lock is released, as the action may allocate or free and the mutex is not
    // recursive.
    if (action) action();
    return kept ? p : nullptr;
}

// Removes the record and returns true if the block was known. A wrong tag or length is only
// reported and the block still counts as released; zero for either skips that check.
static bool UntrackChecked(const void* p, uint32_t tag, size_t length, const char* who) {
    std::unique_lock<std::mutex> g(P().lock);
    auto it = P().blocks.find(p);
    if (it == P().blocks.end()) {
        g.unlock();
        char text[160];
        std::snprintf(text, sizeof text, "%s of %p, which is not an allocated block (double free?)", who, p);
        osimpl::VerifierReport("pool", text);
        return false;
    }
    Block b = it->second;
    P().blocks.erase(it);
    // The totals use the tag from the allocation, so a free with the wrong tag does not skew
    // another tag's count.
    auto& u = P().usage[b.tag];
    u.blocks--;
    u.bytes -= (int64_t)b.bytes;
    g.unlock();
    if (tag != 0 && tag != b.tag) {
        osimpl::VerifierReport("pool", std::string(who) + " with tag " + ossim::TagName(tag) +
                                           " of a block allocated with " + ossim::TagName(b.tag));
    }
    if (length != 0 && length != b.bytes) {
        osimpl::VerifierReport("pool", std::string(who) + ": length " + std::to_string(length) +
                                           " differs from the allocated " + std::to_string(b.bytes));
    }
    return true;
}

void Free(void* p, uint32_t tag, size_t length) {
    if (p == nullptr) {
        osimpl::VerifierReport("pool", "free of NULL");
        return;
    }
    // An address without a record is not passed to std::free.
    if (UntrackChecked(p, tag, length, "free")) std::free(p);
}

bool Track(const void* key, size_t bytes, uint32_t tag, const char* who) {
    CheckLevel(who);
    std::function<void()> action;
    bool kept;
    {
        std::lock_guard<std::mutex> g(P().lock);
        kept = RecordLocked(key, bytes, tag, &action);
    }
    if (action) action();
    return kept;
}

void Untrack(const void* key, uint32_t tag) { UntrackChecked(key, tag, 0, "release"); }

}  // namespace ospool

extern "C" PVOID KQ_API ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) {
    return ospool::Alloc(bytes, tag, "ExAllocatePoolWithTag");
}

extern "C" void KQ_API ExFreePoolWithTag(PVOID p, ULONG tag) { ospool::Free(p, tag, 0); }

extern "C" PVOID KQ_API NdisAllocateMemoryWithTagPriority(NDIS_HANDLE, UINT length, ULONG tag, EX_POOL_PRIORITY) {
    return ospool::Alloc(length, tag, "NdisAllocateMemoryWithTagPriority");
}

// Passes tag 0, as the caller gives none, so only the length is checked.
extern "C" void KQ_API NdisFreeMemory(PVOID va, UINT length, UINT) { ospool::Free(va, 0, length); }

extern "C" void KQ_API NdisFreeMemoryWithTagPriority(NDIS_HANDLE, PVOID va, ULONG tag) { ospool::Free(va, tag, 0); }

namespace ossim {

// Reads the low byte first: 0x4C444D4E gives "NMDL". Unprintable bytes become '?'.
std::string TagName(uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; i++) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        s.push_back(c >= 32 && c < 127 ? c : '?');
    }
    return s;
}

TagUsage PoolUsage(uint32_t tag) {
    std::lock_guard<std::mutex> g(P().lock);
    auto it = P().usage.find(tag);
    if (it == P().usage.end()) return TagUsage{tag, 0, 0};
    return it->second;
}

std::vector<TagUsage> PoolOutstanding() {
    std::lock_guard<std::mutex> g(P().lock);
    std::vector<TagUsage> out;
    for (auto& [tag, u] : P().usage) {
        // Tags whose blocks are all freed stay in the map with zero counts and are left out.
        if (u.blocks != 0) out.push_back(u);
    }
    return out;
}

int64_t PoolOutstandingBlocks() {
    std::lock_guard<std::mutex> g(P().lock);
    return (int64_t)P().blocks.size();
}

uint64_t PoolAllocationCount() {
    std::lock_guard<std::mutex> g(P().lock);
    return P().allocations;
}

// Adds one report per tag and returns the number of tags, not of blocks.
int CheckLeaks(const std::string& when) {
    auto out = PoolOutstanding();
    for (auto& u : out) {
        AddReport("leak", when + ": tag " + TagName(u.tag) + " still holds " + std::to_string(u.blocks) +
                              " block(s), " + std::to_string(u.bytes) + " bytes");
    }
    return (int)out.size();
}

// Drops the accounts without freeing memory; freeing an older block afterwards is reported as
// unknown and leaves it allocated. Faults and the running allocation count stay.
void PoolForgetAll() {
    std::lock_guard<std::mutex> g(P().lock);
    P().blocks.clear();
    P().usage.clear();
}

int FailAllocations(int nth, int count, uint32_t tag) {
    std::lock_guard<std::mutex> g(P().lock);
    // Ids start at 1 and are not reused, even after ClearFaults. An nth below 1 becomes 1 and a
    // negative count becomes 0.
    Fault f{P().nextFaultId++, nth < 1 ? 1 : nth, count < 0 ? 0 : count, tag, nullptr};
    P().faults.push_back(f);
    return f.id;
}

int FailAllocation(int nth, uint32_t tag, bool every) { return FailAllocations(nth, every ? INT_MAX : 1, tag); }

// A count of 0 refuses nothing, so the entry just tallies matches for SeenCount.
int CountAllocations(uint32_t tag) { return FailAllocations(1, 0, tag); }

int OnAllocation(int nth, uint32_t tag, std::function<void()> action) {
    std::lock_guard<std::mutex> g(P().lock);
    Fault f{P().nextFaultId++, nth < 1 ? 1 : nth, 0, tag, std::move(action)};
    P().faults.push_back(f);
    return f.id;
}

// Gives 0 for an unknown id too, so a cleared fault looks like one that never fired.
int FiredCount(int id) {
    std::lock_guard<std::mutex> g(P().lock);
    for (auto& f : P().faults) {
        if (f.id == id) return f.fired;
    }
    return 0;
}

int SeenCount(int id) {
    std::lock_guard<std::mutex> g(P().lock);
    for (auto& f : P().faults) {
        if (f.id == id) return f.seen;
    }
    return 0;
}

void StartAllocationRecord() {
    std::lock_guard<std::mutex> g(P().lock);
    P().record.clear();
    P().recording = true;
}

std::vector<AllocationRecord> StopAllocationRecord() {
    std::lock_guard<std::mutex> g(P().lock);
    P().recording = false;
    return std::move(P().record);
}

void ClearFaults() {
    {
        std::lock_guard<std::mutex> g(P().lock);
        P().faults.clear();
    }
    osimpl::ClearThreadFaults();
}

}  // namespace ossim
