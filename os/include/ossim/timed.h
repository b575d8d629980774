// Callbacks at deadlines on the machine's clock, grouped by owner, for
// simulation models that need no thread of their own (an access point
// beaconing).  A queue sits on os/'s timed events (ScheduleAt in
// ossim/control.h): it keeps the ids it scheduled per owner, so that Cancel
// drops one owner's callbacks and Pending counts them, and a thousand models
// cost a thousand entries on the one deadline heap, not a thousand threads.
//
// Threads: At and Cancel may come from any thread, a callback included.  A
// shared queue (the default) runs its callbacks on os/'s event thread
// ("SimEvents") with every other timed event of the machine: while one
// runs, the others wait, so a callback that blocks in an os wait delays all
// of them.  A model that must block takes a queue with a thread of its own
// (Runner::Own; the thread is named `name` and starts at the first At): the
// event thread only hands each due callback over, and the queue's thread
// runs them in due order.  A background queue (the default) is periodic
// simulation work to the deadlock check: its due times alone never keep the
// machine alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "os/kernel.h"
#include "ossim/control.h"

namespace ossim {

class TimedEvents {
public:
    using Callback = std::function<void()>;
    enum class Runner {
        Shared,   // callbacks on the event thread: they must not block
        Own,      // callbacks on the queue's own thread
    };

    explicit TimedEvents(std::string name, bool background = true, Runner runner = Runner::Shared);
    TimedEvents(const TimedEvents&) = delete;
    TimedEvents& operator=(const TimedEvents&) = delete;
    // Drops what is still pending and waits for a running callback to
    // return (an own thread is joined).
    ~TimedEvents();

    // Runs `callback` on the queue's thread once the clock reaches `due100ns`
    // (interrupt time; at once when it has passed).  Callbacks due at the
    // same time run in the order they were scheduled.  `owner` groups them
    // for Cancel.
    void At(int64_t due100ns, const void* owner, Callback callback);
    // Drops the owner's callbacks not yet run; when one of them is running,
    // waits (an os wait) until it has returned, unless called from that very
    // callback.  Afterwards none of the owner's callbacks runs until it
    // schedules new ones.
    void Cancel(const void* owner);
    // Callbacks scheduled and not yet run (the running one excluded).
    size_t Pending() const;

private:
    using OwnerKeys = std::list<uint64_t>;   // an owner's keys, in the order they were filed
    struct Entry {
        const void* owner;
        uint64_t event;   // the timed event's id; 0 once handed to the own thread
        Callback callback;
        OwnerKeys::iterator inOwner;   // its place in the owner's keys: taken out in O(1)
    };
    using Entries = std::unordered_map<uint64_t, Entry>;

    void Due(uint64_t key);   // on the event thread
    Callback TakeLocked(Entries::iterator it);
    void RunOwn();

    const std::string name_;
    const bool background_;
    const bool own_;
    mutable std::mutex mu_;
    Entries entries_;   // by key: scheduled and not yet run
    std::unordered_map<const void*, OwnerKeys> byOwner_;   // keys
    uint64_t nextKey_ = 1;
    const void* running_ = nullptr;   // owner of the callback running now
    uint64_t runningEvent_ = 0;       // its timed event (shared queue)
    bool quit_ = false;
    // Runner::Own only.
    std::deque<uint64_t> ready_;   // keys handed over, in due order
    uint64_t ownThread_ = 0;       // os thread id of the queue's thread
    KEVENT wake_;                  // synchronisation: something handed over, or quit
    KEVENT done_;                  // notification: the running callback returned
    Thread thread_;
};

}  // namespace ossim
