// Timed events of the simulated machine: callbacks at due times on the
// clock, all run by one os/ thread that sleeps until the earliest is due.
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "ossim/control.h"
#include "sched.h"

namespace {

using namespace osimpl;

struct TimedEvent {
    uint64_t id = 0;
    int64_t due = 0;
    int64_t period = 0;
    bool background = false;
    bool cancelled = false;
    std::function<void()> callback;
};

struct EventState {
    bool started = false;
    KEVENT wake;     // synchronisation: the schedule changed
    KEVENT done;     // notification: no callback running
    std::unordered_map<uint64_t, TimedEvent> byId;   // the events themselves (nodes stay put)
    std::set<std::pair<int64_t, uint64_t>> order;   // (due, id) of the events not running
    int foreground = 0;                             // events without the background mark
    uint64_t nextId = 1;
    TimedEvent* running = nullptr;
    ThreadRec* thread = nullptr;
};

EventState& E() {
    static EventState* e = new EventState();
    return *e;
}

void SetLocked(KEVENT* e) {
    __atomic_store_n(&e->Header.SignalState, 1, __ATOMIC_RELAXED);
    SignalLocked(&e->Header);
}

void ForgetLocked(TimedEvent* ev) {
    EventState& e = E();
    if (!ev->background) e.foreground--;
    e.byId.erase(ev->id);
}

void EventThreadBody(void*) {
    EventState& e = E();
    ThreadRec* self = Current();
    std::unique_lock<SchedMutex> lk(Lock());
    e.thread = self;
    for (;;) {
        if (!e.order.empty() && e.order.begin()->first <= NowLocked()) {
            TimedEvent* ev = &e.byId.find(e.order.begin()->second)->second;
            e.order.erase(e.order.begin());
            e.running = ev;
            __atomic_store_n(&e.done.Header.SignalState, 0, __ATOMIC_RELAXED);
            lk.unlock();
            ev->callback();
            lk.lock();
            e.running = nullptr;
            SetLocked(&e.done);
            if (ev->period > 0 && !ev->cancelled) {
                ev->due += ev->period;
                e.order.insert({ev->due, ev->id});
            } else {
                ForgetLocked(ev);
            }
            continue;
        }
        int64_t next = e.order.empty() ? kNoDeadline : e.order.begin()->first;
        // The thread's due time counts as background work unless some
        // foreground event is waiting.
        SetBackgroundLocked(self, e.foreground == 0);
        BlockOnLocked(lk, self, &e.wake.Header, next, "timed events");
    }
}

}  // namespace

namespace ossim {

uint64_t ScheduleAt(int64_t due100ns, int64_t period100ns, std::function<void()> callback, bool background) {
    EventState& e = E();
    bool start = false;
    uint64_t id;
    {
        std::lock_guard<SchedMutex> g(Lock());
        if (!e.started) {
            e.started = true;
            start = true;
            KeInitializeEvent(&e.wake, SynchronizationEvent, FALSE);
            KeInitializeEvent(&e.done, NotificationEvent, TRUE);
        }
        id = e.nextId++;
        TimedEvent* ev = &e.byId.try_emplace(id).first->second;
        ev->id = id;
        ev->due = due100ns;
        ev->period = period100ns > 0 ? period100ns : 0;
        ev->background = background;
        ev->callback = std::move(callback);
        e.order.insert({ev->due, ev->id});
        if (!background) e.foreground++;
        // The thread wakes for a new earliest due time, or to stop counting
        // as background work; a later one it finds on its next pass.
        if (e.order.begin()->second == id || (!background && e.foreground == 1)) SetLocked(&e.wake);
    }
    if (start) StartInternalThread("SimEvents", EventThreadBody, nullptr);
    return id;
}

bool CancelScheduled(uint64_t id) {
    EventState& e = E();
    ThreadRec* self = Current();
    std::unique_lock<SchedMutex> lk(Lock());
    auto it = e.byId.find(id);
    if (it == e.byId.end() || it->second.cancelled) return false;
    TimedEvent* ev = &it->second;
    if (ev != e.running) {
        e.order.erase({ev->due, ev->id});
        ForgetLocked(ev);
        SetLocked(&e.wake);
        return true;
    }
    ev->cancelled = true;
    if (self == e.thread) return true;   // from the callback itself
    while (e.running == ev) {
        BlockOnLocked(lk, self, &e.done.Header, kNoDeadline, "CancelScheduled");
    }
    return true;
}

}  // namespace ossim
