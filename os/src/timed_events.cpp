// Callbacks at deadlines on the machine's clock, per owner (see ossim/timed.h).
#include "ossim/timed.h"

#include <utility>

namespace ossim {

namespace {

uint64_t CurrentThreadId() { return (uint64_t)(ULONG_PTR)PsGetCurrentThreadId(); }

}  // namespace

TimedEvents::TimedEvents(std::string name, bool background, Runner runner)
    : name_(std::move(name)), background_(background), own_(runner == Runner::Own) {
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    KeInitializeEvent(&done_, NotificationEvent, TRUE);
}

TimedEvents::~TimedEvents() {
    std::vector<uint64_t> events;
    {
        std::lock_guard<std::mutex> g(mu_);
        quit_ = true;
        for (const auto& [key, entry] : entries_) {
            if (entry.event != 0) events.push_back(entry.event);
        }
        if (!own_ && running_ != nullptr) events.push_back(runningEvent_);
        entries_.clear();
        byOwner_.clear();
        ready_.clear();
    }
    // Waits for a callback running on the event thread (ours or one only
    // handing over); after this none of them touches the queue.
    for (uint64_t id : events) CancelScheduled(id);
    if (own_) {
        KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
        thread_.Join();
    }
}

void TimedEvents::At(int64_t due100ns, const void* owner, Callback callback) {
    std::lock_guard<std::mutex> g(mu_);
    if (quit_) return;
    if (own_ && !thread_.Joinable()) thread_ = Thread(name_, [this] { RunOwn(); });
    const uint64_t key = nextKey_++;
    // Under the lock: a callback due at once waits in Due until it is entered.
    const uint64_t event = ScheduleAt(due100ns, 0, [this, key] { Due(key); }, background_);
    OwnerKeys& keys = byOwner_[owner];
    keys.push_back(key);
    entries_.emplace(key, Entry{owner, event, std::move(callback), std::prev(keys.end())});
}

TimedEvents::Callback TimedEvents::TakeLocked(Entries::iterator it) {
    const void* owner = it->second.owner;
    Callback callback = std::move(it->second.callback);
    // The owner's list stays (a beaconing owner fills it again at once);
    // Cancel drops it.
    auto o = byOwner_.find(owner);
    if (o != byOwner_.end()) o->second.erase(it->second.inOwner);
    running_ = owner;
    runningEvent_ = it->second.event;
    entries_.erase(it);
    return callback;
}

void TimedEvents::Due(uint64_t key) {
    std::unique_lock<std::mutex> lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;   // cancelled while it came due
    if (own_) {
        it->second.event = 0;
        ready_.push_back(key);
        KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
        return;
    }
    Callback callback = TakeLocked(it);
    lk.unlock();
    callback();
    callback = nullptr;   // what it captured goes before Cancel returns
    lk.lock();
    running_ = nullptr;
    runningEvent_ = 0;
}

void TimedEvents::Cancel(const void* owner) {
    std::vector<uint64_t> events;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto o = byOwner_.find(owner);
        if (o != byOwner_.end()) {
            for (uint64_t key : o->second) {
                auto it = entries_.find(key);
                if (it->second.event != 0) events.push_back(it->second.event);
                entries_.erase(it);   // a handed-over key is skipped by the own thread
            }
            byOwner_.erase(o);
        }
        // A callback running on the event thread: CancelScheduled waits for
        // it, or returns at once when called from that callback.
        if (!own_ && owner != nullptr && running_ == owner) events.push_back(runningEvent_);
    }
    for (uint64_t id : events) CancelScheduled(id);
    if (!own_) return;
    std::unique_lock<std::mutex> lk(mu_);
    const uint64_t self = CurrentThreadId();
    while (running_ == owner && owner != nullptr && ownThread_ != self) {
        KeClearEvent(&done_);
        lk.unlock();
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        lk.lock();
    }
}

size_t TimedEvents::Pending() const {
    std::lock_guard<std::mutex> g(mu_);
    return entries_.size();
}

void TimedEvents::RunOwn() {
    MarkCurrentThreadAsBackground(background_);
    std::unique_lock<std::mutex> lk(mu_);
    ownThread_ = CurrentThreadId();
    for (;;) {
        if (quit_) return;
        if (ready_.empty()) {
            lk.unlock();
            KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, nullptr);
            lk.lock();
            continue;
        }
        const uint64_t key = ready_.front();
        ready_.pop_front();
        auto it = entries_.find(key);
        if (it == entries_.end()) continue;   // cancelled after it was handed over
        Callback callback = TakeLocked(it);
        lk.unlock();
        callback();
        callback = nullptr;
        lk.lock();
        running_ = nullptr;
        KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace ossim
