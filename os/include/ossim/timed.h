// Callbacks at deadlines on the machine's clock, for simulation models that
// need no thread of their own (an access point beaconing): one thread per
// queue runs every callback in deadline order, so a thousand models cost a
// thousand heap entries, not a thousand threads.
//
// Threads: At and Cancel may come from any thread, a callback included.  A
// callback runs on the queue's thread ("name" given at construction, started
// at the first At) and may schedule more; while it runs, later callbacks of
// the queue wait, so a callback that blocks in an os wait delays every one
// of them (a model that must block takes a queue of its own).  A background
// queue (the default) is periodic simulation work to the deadlock check: its
// due times alone never keep the machine alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "os/kernel.h"
#include "ossim/control.h"

namespace ossim {

class TimedEvents {
public:
    using Callback = std::function<void()>;

    explicit TimedEvents(std::string threadName, bool background = true);
    TimedEvents(const TimedEvents&) = delete;
    TimedEvents& operator=(const TimedEvents&) = delete;
    // Drops what is still pending and joins the thread (waiting for a
    // running callback to return).
    ~TimedEvents();

    // Runs `callback` on the queue's thread once the clock reaches `due100ns`
    // (interrupt time; at once when it has passed).  Callbacks due at the
    // same time run in the order they were scheduled.  `owner` groups them
    // for Cancel.
    void At(int64_t due100ns, const void* owner, Callback callback);
    // Drops the owner's callbacks not yet run; when one of them is running on
    // the queue's thread, waits (an os wait) until it has returned, unless
    // called from that very callback.  Afterwards none of the owner's
    // callbacks runs until it schedules new ones.
    void Cancel(const void* owner);
    // Callbacks scheduled and not yet run (the running one excluded).
    size_t Pending() const;

private:
    struct Entry {
        const void* owner;
        Callback callback;
    };
    using Heap = std::multimap<int64_t, Entry>;

    void Run();
    void EraseLocked(Heap::iterator it);

    const std::string name_;
    const bool background_;
    mutable std::mutex mu_;
    Heap heap_;   // by due time; equal times in insertion order
    std::unordered_multimap<const void*, Heap::iterator> byOwner_;
    const void* running_ = nullptr;   // owner of the callback running now
    uint64_t runningThread_ = 0;      // os thread id of the queue's thread
    bool quit_ = false;
    KEVENT wake_;   // synchronisation: an earlier deadline or quit
    KEVENT done_;   // notification: the running callback returned
    Thread thread_;
};

}  // namespace ossim
