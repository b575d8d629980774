// Callbacks at deadlines on the machine's clock (see ossim/timed.h).
#include "ossim/timed.h"

namespace ossim {

namespace {

uint64_t CurrentThreadId() { return (uint64_t)(ULONG_PTR)PsGetCurrentThreadId(); }

}  // namespace

TimedEvents::TimedEvents(std::string threadName, bool background)
    : name_(std::move(threadName)), background_(background) {
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    KeInitializeEvent(&done_, NotificationEvent, TRUE);
}

TimedEvents::~TimedEvents() {
    {
        std::lock_guard<std::mutex> g(mu_);
        quit_ = true;
        heap_.clear();
        byOwner_.clear();
    }
    KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
    thread_.Join();
}

void TimedEvents::At(int64_t due100ns, const void* owner, Callback callback) {
    bool start = false, earliest = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (quit_) return;
        auto it = heap_.emplace(due100ns, Entry{owner, std::move(callback)});
        byOwner_.emplace(owner, it);
        earliest = it == heap_.begin();
        if (!thread_.Joinable()) {
            start = true;
            thread_ = Thread(name_, [this] { Run(); });
        }
    }
    // Only a new earliest deadline changes what the thread waits for.
    if (earliest && !start) KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
}

void TimedEvents::EraseLocked(Heap::iterator it) {
    auto range = byOwner_.equal_range(it->second.owner);
    for (auto o = range.first; o != range.second; ++o) {
        if (o->second == it) {
            byOwner_.erase(o);
            break;
        }
    }
    heap_.erase(it);
}

void TimedEvents::Cancel(const void* owner) {
    std::unique_lock<std::mutex> lk(mu_);
    auto range = byOwner_.equal_range(owner);
    for (auto o = range.first; o != range.second; ++o) heap_.erase(o->second);
    byOwner_.erase(owner);
    const uint64_t self = CurrentThreadId();
    while (running_ == owner && owner != nullptr && runningThread_ != self) {
        KeClearEvent(&done_);
        lk.unlock();
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        lk.lock();
    }
}

size_t TimedEvents::Pending() const {
    std::lock_guard<std::mutex> g(mu_);
    return heap_.size();
}

void TimedEvents::Run() {
    MarkCurrentThreadAsBackground(background_);
    std::unique_lock<std::mutex> lk(mu_);
    runningThread_ = CurrentThreadId();
    for (;;) {
        if (quit_) return;
        const int64_t now = Now100ns();
        if (!heap_.empty() && heap_.begin()->first <= now) {
            auto it = heap_.begin();
            Callback callback = std::move(it->second.callback);
            running_ = it->second.owner;
            EraseLocked(it);
            lk.unlock();
            callback();
            callback = nullptr;   // what it captured goes before Cancel returns
            lk.lock();
            running_ = nullptr;
            KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
            continue;
        }
        LARGE_INTEGER timeout;
        const bool bounded = !heap_.empty();
        if (bounded) timeout.QuadPart = -(heap_.begin()->first - now);
        lk.unlock();
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, bounded ? &timeout : nullptr);
        lk.lock();
    }
}

}  // namespace ossim
