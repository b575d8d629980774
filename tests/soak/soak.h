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

// Wall time per unit over tenths of a run: the last tenth against the first.
// Both are a tenth of the units long; the first starts after unit 1 (which
// carries the run's one-off costs), so that a run of ten units compares its
// second unit with its last, not nothing with the last.  The process's CPU
// time is kept over the same tenths: on a machine whose other work comes and
// goes (CI runs its stages side by side) the wall time of a tenth can double
// while the run's own cost stays flat, which the CPU time shows.
class Pace {
public:
    explicit Pace(uint64_t total) : total_(total) {}
    // After unit `done` (1-based).
    void At(uint64_t done) {
        wall_.At(total_, done, WallSeconds());
        cpu_.At(total_, done, CpuSeconds());
        if (done == 1 + total_ / 10) heapTenth_ = HeapInUseKiB();
        if (done == total_) heapEnd_ = HeapInUseKiB();
    }
    double FirstTenth() const { return wall_.firstTenth; }
    double LastTenth() const { return wall_.lastTenth; }
    double Total() const { return wall_.end - wall_.start; }
    // The last tenth costs at most 1.5 times the first (plus `slack`
    // seconds) in wall time, or else in CPU time.
    bool Flat(double slack) const { return wall_.Flat(slack) || cpu_.Flat(slack); }
    // Both figures, for a failure message.
    std::string Describe() const {
        char text[160];
        std::snprintf(text, sizeof text, "wall %.2f s then %.2f s, cpu %.2f s then %.2f s", wall_.firstTenth,
                      wall_.lastTenth, cpu_.firstTenth, cpu_.lastTenth);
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
    Tenths wall_, cpu_;
};

inline void Progress(const std::string& what, uint64_t done, uint64_t total) {
    std::printf("soak: %s %llu/%llu, %llu KiB resident\n", what.c_str(), (unsigned long long)done,
                (unsigned long long)total, (unsigned long long)ResidentKiB());
    std::fflush(stdout);
}

}  // namespace soak
