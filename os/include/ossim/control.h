// Control of the simulated machine, for sim/, tools/ and tests (never for
// driver/): the virtual clock, participating threads, the verifier, pool
// accounting and fault injection, and the trace ring.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os/kernel.h"
#include "os/trace.h"

namespace ossim {

// ---- the clock ---------------------------------------------------------------
enum class ClockMode { Virtual, RealTime };
// Selects the clock mode; call before any thread of the machine runs.
void SetClockMode(ClockMode mode);
ClockMode GetClockMode();
// Runs this process's threads on one CPU, the first it may use (threads
// started later inherit it): on the virtual clock time moves only when
// every thread is blocked, so nothing needs two CPUs, and a hand-off
// between threads then costs what it costs on one core instead of a
// cross-core wake.  Call before any thread starts.  False when the
// process may not change its affinity (it then keeps every CPU).
bool RunOnOneCpu();
// Interrupt time in 100-ns units (the one clock behind every time query).
int64_t Now100ns();
// Sleeps the calling (participating) thread on the machine's clock.
void SleepFor100ns(int64_t duration);

// ---- timed events -------------------------------------------------------------
// A callback at a time on the machine's clock (interrupt time, 100 ns),
// without a thread of its own: every timed event runs on os/'s one event
// thread ("SimEvents") at PASSIVE_LEVEL, in due order (ties in the order
// scheduled), with the clock reading its due time.  With period > 0 it runs
// again every period after that until cancelled.  A callback must not wait
// for long (it holds up every other event); it may schedule and cancel
// events, its own included.
// background: periodic simulation work (an access point's beacon): like a
// background thread, its due time alone never keeps the machine alive, so
// when every other thread is blocked with nothing else due the machine
// reports a deadlock.
// Returns the event's id (never 0).
uint64_t ScheduleAt(int64_t due100ns, int64_t period100ns, std::function<void()> callback, bool background = false);
// Cancels the event.  Once it returns the callback is not running and will
// not run again (called from the callback itself, it only stops later
// runs).  False when the event had already run its last time or was never
// scheduled.
bool CancelScheduled(uint64_t id);

// ---- threads of the machine ------------------------------------------------------
// Starts a participating thread; the returned handle joins it (Join) or is
// released to run free (Detach).
class Thread {
public:
    Thread() = default;
    Thread(std::string name, std::function<void()> body);
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();
    void Join();
    bool Joinable() const { return impl_ != nullptr; }

private:
    void* impl_ = nullptr;
};
// On the virtual clock: returns once every other thread of the machine has
// done what it can at the present instant: each is blocked, settling too,
// or waiting for a lock whose holder is; a thread that stalls is waited for
// until its stall is over (the clock moves by the stall only).  The wait
// follows the threads' state, however slowly they run.  A host that acts
// only on a settled machine acts on the same state run after run, not on
// whatever the threads beside it have got to by then.
void Settle();
// Names the calling thread (it takes part from its first os call anyway).
void NameCurrentThread(const std::string& name);
std::string CurrentThreadName();
// The caller is a "host" thread: on a deadlock its blocked wait returns
// STATUS_POSSIBLE_DEADLOCK instead of the process aborting.
void MarkCurrentThreadAsHost(bool host = true);
// The caller does periodic background work (an access point beaconing): when
// every other thread is blocked with nothing due, the machine is deadlocked
// even though the background thread still has a due time.
void MarkCurrentThreadAsBackground(bool background = true);

// ---- verifier ----------------------------------------------------------------------
struct Report {
    std::string kind;     // "irql", "lock", "pool", "leak", "deadlock", ...
    std::string text;
};
std::vector<Report> Reports();
void ClearReports();
// Adds a report (used by os/ itself and by sim models, e.g. a DMA fault).
void AddReport(const std::string& kind, const std::string& text);
// The last deadlock report (empty when none happened).
std::string LastDeadlockReport();

// ---- scheduler counters ---------------------------------------------------------------
// Counted since the process started; benchmarks and tests take differences.
struct SchedulerStats {
    uint64_t blocks = 0;       // waits that blocked (not satisfied at once)
    uint64_t handoffs = 0;     // blocked threads woken by another thread: a signal, or a clock step
    uint64_t clockSteps = 0;   // jumps of the virtual clock to the earliest due time
};
SchedulerStats GetSchedulerStats();

// ---- timers ------------------------------------------------------------------------------
// An NDIS timer object armed now: its allocation tag, its callback and its
// period (0: once).  What a driver at rest keeps armed is its idle set.
struct ArmedTimer {
    uint32_t tag;
    const void* function;
    int32_t periodMs;
};
std::vector<ArmedTimer> ArmedTimers();

// ---- pool ----------------------------------------------------------------------------
struct TagUsage {
    uint32_t tag;
    int64_t blocks;
    int64_t bytes;
};
std::string TagName(uint32_t tag);
// Blocks and bytes still allocated with `tag`.
TagUsage PoolUsage(uint32_t tag);
// Every tag with blocks outstanding.
std::vector<TagUsage> PoolOutstanding();
int64_t PoolOutstandingBlocks();
// Blocks allocated since the process started (failed attempts not counted):
// a figure of the work done that a loaded machine does not move.
uint64_t PoolAllocationCount();
// Files a "leak" report per tag still allocated; returns the number of tags.
int CheckLeaks(const std::string& when);
// Forgets every outstanding block (between tests in one process).
void PoolForgetAll();

// ---- fault injection -------------------------------------------------------------------
// Arms a failure of the nth (1-based) allocation counted from now that
// matches `tag` (0 matches every tag); every=true fails all matching ones
// from the nth on.  Returns an id for Fired().
int FailAllocation(int nth, uint32_t tag = 0, bool every = false);
// Fails `count` matching allocations in a row from the nth (the driver's
// allocator asks the pool several times before it gives up).
int FailAllocations(int nth, int count, uint32_t tag = 0);
// Arms nothing that fires: only counts the matching allocations (SeenCount).
int CountAllocations(uint32_t tag = 0);
// Runs `action` on the allocating thread, after the pool lock is dropped and
// before the nth matching allocation returns (which succeeds): an outside
// event (a surprise removal) at a known point of the driver's work.  Counted
// as fired once the action ran.
int OnAllocation(int nth, uint32_t tag, std::function<void()> action);
int FiredCount(int id);
// Matching allocations the fault has seen since it was armed.
int SeenCount(int id);
// The nth (1-based, counted from now) PsCreateSystemThread fails with
// `status`; every=true fails all from the nth on.  Returns an id for
// ThreadFaultFired.
int FailThreadCreation(int nth, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES, bool every = false);
int ThreadFaultFired(int id);
// Threads created since the fault was armed.
int ThreadFaultSeen(int id);
// Drops every armed pool and thread-creation fault.
void ClearFaults();
// Every allocation attempt between start and stop (failed ones too), in
// order: the points a fault sweep can fail.
struct AllocationRecord {
    uint32_t tag;
    size_t bytes;
};
void StartAllocationRecord();
std::vector<AllocationRecord> StopAllocationRecord();

// ---- trace -------------------------------------------------------------------------------
enum class TraceOutput { None, Stderr, File };
void SetTraceOutput(TraceOutput out, const std::string& path = "");
// How the output (not the ring, which keeps "[flags:level]" in hex) names a
// message's flags and level, e.g. "CONNECT:INFO"; nullptr puts the hex back.
using TraceLabeler = std::string (*)(uint32_t flags, uint8_t level);
void SetTraceLabeler(TraceLabeler labeler);
// Messages above the level (or of no flag in `flags`) are dropped before
// they are formatted.  The default is what a driver ships with: errors and
// warnings (TRACE_LEVEL_WARNING); a test that reads informational or verbose
// lines raises it, and ResetForTest puts the default back.
constexpr uint8_t kDefaultTraceLevel = TRACE_LEVEL_WARNING;
void SetTraceLevel(uint32_t flags, uint8_t level);
uint8_t TraceLevel();
// Lines kept in the trace ring (oldest first).
std::vector<std::string> TraceLines();
void ClearTrace();
bool TraceContains(const std::string& needle);

// Resets verifier reports, faults, pool accounting, the trace ring and the
// trace level.
void ResetForTest();

}  // namespace ossim
