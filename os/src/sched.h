// Internal to os/: the simulated machine's scheduler.  Every participating
// thread has a ThreadRec; the clock (virtual by default) advances only when
// every participating thread is blocked in an os wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "os/kernel.h"
#include "ossim/control.h"

struct _KTHREAD {
    DISPATCHER_HEADER Header;   // signalled when the thread has exited
    uint64_t id = 0;
    std::string name;
    KIRQL irql = PASSIVE_LEVEL;
    KPRIORITY priority = 8;
    bool host = false;
    bool background = false;   // periodic simulation work (beacons): its due times alone never keep the machine alive
    bool internal = false;      // DPC or worker thread of os/ itself
    // Wait state, under the scheduler lock.
    bool blocked = false;
    bool woken = false;
    NTSTATUS wakeStatus = STATUS_SUCCESS;
    int64_t deadline = INT64_MAX;
    std::vector<DISPATCHER_HEADER*> waitObjects;
    WAIT_TYPE waitType = WaitAny;
    const char* waitWhat = "";
    std::condition_variable cv;
    int refs = 0;
    bool exited = false;
    NTSTATUS exitStatus = STATUS_SUCCESS;
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
};
typedef struct _KTHREAD ThreadRec;

namespace osimpl {

constexpr int64_t kNoDeadline = INT64_MAX;
// System time at interrupt time 0: 2026-01-01 in 100-ns units since 1601.
constexpr int64_t kSystemTimeBase = 134116992000000000LL;

std::mutex& Lock();
ThreadRec* Current();                       // registers the caller lazily
int64_t NowLocked();
// Blocks the caller until the objects satisfy the wait or the deadline
// passes.  Returns the satisfying index, STATUS_TIMEOUT or
// STATUS_POSSIBLE_DEADLOCK.  Called with the lock held.
NTSTATUS BlockLocked(std::unique_lock<std::mutex>& lk, ThreadRec* self,
                     std::vector<DISPATCHER_HEADER*> objects, WAIT_TYPE type,
                     int64_t deadline, const char* what);
// Wakes every waiter the object now satisfies.  Lock held.
void SignalLocked(DISPATCHER_HEADER* object);
// Deadline (interrupt time) of a Windows timeout value; kNoDeadline for NULL.
int64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout);
// Advances the virtual clock by a stall of `duration`.  Lock held.
void StallLocked(int64_t duration);
// Starts one of os/'s own threads (DPC, workers): participating, internal.
void StartInternalThread(const char* name, void (*body)(void*), void* arg);
void VerifierReport(const char* kind, const std::string& text);
const char* CurrentThreadName();
// Drops the armed thread-creation faults (ossim::ClearFaults).
void ClearThreadFaults();

}  // namespace osimpl
