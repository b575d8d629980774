// The soak runs: how long they run and what they print as they go.
//
// KQ_SOAK_SCALE (a factor, default 1) multiplies every scenario's count: the
// CI share runs at 1; a maintainer's long run before a release sets more
// (`ctest -L soak` with the variable set, or the kq_soak binary itself;
// `kqsim soak --minutes M` is the runner's long run of connect cycles).
// Sanitizer builds run a tenth of the counts.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "ossim/control.h"

namespace soak {

inline double Scale() {
    const char* v = std::getenv("KQ_SOAK_SCALE");
    double s = v != nullptr ? std::atof(v) : 1.0;
    if (s <= 0) s = 1.0;
#ifdef KQ_SOAK_SANITIZED
    s /= 10;
#endif
    return s;
}

inline uint64_t Scaled(uint64_t n) {
    const double v = (double)n * Scale();
    return v < 1 ? 1 : (uint64_t)v;
}

// Whether the process's resident memory says anything about the driver: under
// AddressSanitizer freed blocks sit in its quarantine, so the resident size
// grows with every block freed, and the soak's memory check is left to the
// plain build.
inline bool ResidentMemoryTells() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

// The process's resident memory now, in KiB (from /proc/self/statm).
inline uint64_t ResidentKiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? (uint64_t)resident * 4 : 0;
}

// The bytes the process's heap has handed out and not had back, in KiB
// (glibc's count over every arena, the large mapped blocks included): unlike
// the resident size it falls again when blocks are freed, so it shows what a
// run keeps.  Under AddressSanitizer the count is not glibc's: 0.
inline uint64_t HeapInUseKiB() {
    if (!ResidentMemoryTells()) return 0;
    const struct mallinfo2 m = mallinfo2();
    return (uint64_t)(m.uordblks + m.hblkhd) / 1024;
}

inline double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The CPU time of every thread of the process.
inline double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The cost of a run over tenths of it: the last tenth against the first.
// Both are a tenth of the units long; the first starts after unit 1 (which
// carries the run's one-off costs), so that a run of ten units compares its
// second unit with its last, not nothing with the last.
//
// What is judged is what a loaded machine cannot move: the virtual time a
// tenth takes and the blocks the driver allocates over it (a cycle that
// comes to cost more, a timer that fires more often, a walk that allocates
// per entry of a list that grows).  The wall and CPU times of the tenths are
// kept for the printout only: beside CI's other stages a tenth's wall time
// doubled, and its CPU time grew with it, while the run's work stayed the
// same.
class Pace {
public:
    explicit Pace(uint64_t total) : total_(total) {}
    // After unit `done` (1-based).
    void At(uint64_t done) {
        wall_.At(total_, done, WallSeconds());
        cpu_.At(total_, done, CpuSeconds());
        virtual_.At(total_, done, (double)ossim::Now100ns() / 1e7);
        allocations_.At(total_, done, (double)ossim::PoolAllocationCount());
        if (done == total_ && total_ >= 10) std::printf("soak: tenths: %s\n", Describe().c_str());
        if (done == 1 + total_ / 10) heapTenth_ = HeapInUseKiB();
        if (done == total_) heapEnd_ = HeapInUseKiB();
    }
    double FirstTenth() const { return wall_.firstTenth; }
    double LastTenth() const { return wall_.lastTenth; }
    double Total() const { return wall_.end - wall_.start; }
    // The last tenth costs at most 1.5 times the first, plus `slack`
    // seconds of virtual time, and allocates at most 1.5 times as many
    // blocks (plus a few: a timer's work item that falls in one tenth).
    bool Flat(double slack) const {
        return virtual_.Flat(slack) && allocations_.Flat(16);
    }
    // Every figure, for a failure message.
    std::string Describe() const {
        char text[256];
        std::snprintf(text, sizeof text,
                      "virtual %.2f s then %.2f s, blocks allocated %.0f then %.0f (wall %.2f s then %.2f s, cpu "
                      "%.2f s then %.2f s)",
                      virtual_.firstTenth, virtual_.lastTenth, allocations_.firstTenth, allocations_.lastTenth,
                      wall_.firstTenth, wall_.lastTenth, cpu_.firstTenth, cpu_.lastTenth);
        return text;
    }

    // The heap check, from the first tenth's end to the run's end: at most
    // 16 KiB more heap in use per 1,000 units (16 bytes a unit), plus
    // 1.5 MiB for the allocator's own rounding and the records kept to a
    // bound that are still filling (the trace ring's 8,192 lines).  A bound
    // on what the run keeps per unit, which a longer run does not outgrow.
    // Always true where the heap's count says nothing (a sanitizer build) or
    // the run is too short.
    bool HeapFlat() const {
        constexpr uint64_t kPerThousandKiB = 16, kSlackKiB = 1536;
        if (!ResidentMemoryTells() || total_ < 10) return true;
        return heapEnd_ <= heapTenth_ + kSlackKiB + kPerThousandKiB * HeapUnits() / 1000;
    }
    std::string DescribeHeap() const {
        char text[160];
        std::snprintf(text, sizeof text, "heap in use %llu KiB after a tenth, %llu KiB at the end: %.3f KiB a unit over %llu",
                      (unsigned long long)heapTenth_, (unsigned long long)heapEnd_,
                      HeapUnits() > 0 ? ((double)heapEnd_ - (double)heapTenth_) / (double)HeapUnits() : 0.0,
                      (unsigned long long)HeapUnits());
        return text;
    }

private:
    uint64_t HeapUnits() const { return total_ >= 10 ? total_ - 1 - total_ / 10 : 0; }
    uint64_t heapTenth_ = 0, heapEnd_ = 0;
    struct Tenths {
        double start = 0, end = 0, lastStart = 0, firstTenth = 0, lastTenth = 0;
        void At(uint64_t total, uint64_t done, double now) {
            if (done == 1) start = now;
            if (total >= 10 && done == 1 + total / 10) firstTenth = now - start;
            if (total >= 10 && done == total - total / 10) lastStart = now;
            if (done == total) {
                end = now;
                if (total >= 10) lastTenth = now - lastStart;
            }
        }
        bool Flat(double slack) const { return lastTenth <= 1.5 * firstTenth + slack; }
    };
    uint64_t total_;
    Tenths wall_, cpu_, virtual_, allocations_;
};

inline void Progress(const std::string& what, uint64_t done, uint64_t total) {
    std::printf("soak: %s %llu/%llu, %llu KiB resident\n", what.c_str(), (unsigned long long)done,
                (unsigned long long)total, (unsigned long long)ResidentKiB());
    std::fflush(stdout);
}

}  // namespace soak
