// The verifier's report list and the WPP-style trace provider with its ring.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "os/trace.h"
#include "sched.h"

namespace {

// Keeps two process-wide logs, each behind its own lock: the verifier's reports and the trace
// lines. A trace message first passes the flag and level test, is formatted into stack buffers,
// then goes into a bounded ring and, if an output is chosen, to stderr or a file. The filter and
// the labeler are atomics, so they can change at run time and a filtered message takes no lock. A
// report is stored and then printed to stderr. Readers get copies or a yes/no answer, not
// references into the shared state.
struct Verifier {
    std::mutex lock;
    std::vector<ossim::Report> reports;
};
Verifier& V() {
    // Allocated on first use and not deleted, so a report made while static objects are being
    // destroyed still finds a live list and mutex.
    static Verifier* v = new Verifier();
    return *v;
}

constexpr size_t kRingLines = 8192;

struct Trace {
    std::mutex lock;
    std::deque<std::string> ring;
    ossim::TraceOutput out = ossim::TraceOutput::None;
    // Owned here and guarded by `lock`. It stays null when the open in SetTraceOutput fails, and
    // Emit then writes to the ring alone.
    FILE* file = nullptr;
    // Read without the lock: a message below the level costs a comparison
    // (the level is KqTraceLevelKept).
    std::atomic<uint32_t> flags{0xFFFFFFFFu};
    bool registered = false;
    GUID provider{};
    std::atomic<ossim::TraceLabeler> labeler{nullptr};
};
Trace& T() {
    static Trace* t = new Trace();
    return *t;
}

// `line` goes to the ring, `shown` (the same line with its labels named,
// when a labeler is set) to the output.
void Emit(const std::string& line, const std::string& shown) {
    // The lock is held across the write as well, so the output shows lines in the same order as
    // the ring.
    Trace& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    if (t.ring.size() == kRingLines) t.ring.pop_front();
    t.ring.push_back(line);
    if (t.out == ossim::TraceOutput::Stderr) {
        std::fprintf(stderr, "%s\n", shown.c_str());
    } else if (t.out == ossim::TraceOutput::File && t.file != nullptr) {
        std::fprintf(t.file, "%s\n", shown.c_str());
        // Flushed per line, so the file holds everything up to the last message if the process
        // dies.
        std::fflush(t.file);
    }
}

}  // namespace

extern "C" {
UCHAR KqTraceLevelKept = ossim::kDefaultTraceLevel;
}

namespace osimpl {

void VerifierReport(const char* kind, const std::string& text) { ossim::AddReport(kind, text); }

}  // namespace osimpl

extern "C" void KQ_API WppInitTracing(PVOID, PCUNICODE_STRING, const GUID* provider) {
    std::lock_guard<std::mutex> g(T().lock);
    T().registered = true;
    // A null provider keeps the GUID from an earlier call.
    if (provider != nullptr) T().provider = *provider;
}

extern "C" void KQ_API WppCleanup(PVOID) {
    std::lock_guard<std::mutex> g(T().lock);
    T().registered = false;
}

extern "C" BOOLEAN KQ_API WppIsProviderRegistered(void) {
    std::lock_guard<std::mutex> g(T().lock);
    return T().registered ? TRUE : FALSE;
}

// One shared bit is enough: flag 0x6 passes a mask of 0x2. A flag of 0 never passes.
extern "C" BOOLEAN KQ_API KqTraceEnabled(ULONG flag, UCHAR level) {
    Trace& t = T();
    return KqTraceLevelOn(level) && (t.flags.load(std::memory_order_relaxed) & flag) != 0
               ? TRUE
               : FALSE;
}

extern "C" void KQ_API KqTraceMessageV(ULONG flag, UCHAR level, const char* function, const char* format,
                                       va_list args) {
    if (!KqTraceEnabled(flag, level)) return;
    // Text beyond 511 characters is cut. `args` is consumed by this one call, which is why both
    // line forms below reuse `body`.
    char body[512];
    std::vsnprintf(body, sizeof body, format, args);
    char line[700];
    ULONGLONG now = KeQueryInterruptTime();
    // The time is in 100 ns units, printed as seconds and microseconds: 12345678 gives 1.234567.
    std::snprintf(line, sizeof line, "[%llu.%06llu] [%s] [%x:%u] %s: %s", now / 10000000ULL,
                  (now % 10000000ULL) / 10ULL, osimpl::CurrentThreadName(), (unsigned)flag, (unsigned)level,
                  function ? function : "?", body);
    // Loaded once, so a concurrent SetTraceLabeler(nullptr) cannot slip in between the null test
    // and the call.
    const ossim::TraceLabeler labeler = T().labeler.load(std::memory_order_relaxed);
    if (labeler == nullptr) {
        Emit(line, line);
        return;
    }
    char shown[760];
    std::snprintf(shown, sizeof shown, "[%llu.%06llu] [%s] [%s] %s: %s", now / 10000000ULL, (now % 10000000ULL) / 10ULL,
                  osimpl::CurrentThreadName(), labeler(flag, level).c_str(), function ? function : "?", body);
    Emit(line, shown);
}

extern "C" void KQ_API KqTraceMessage(ULONG flag, UCHAR level, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    KqTraceMessageV(flag, level, function, format, args);
    va_end(args);
}

namespace ossim {

std::vector<Report> Reports() {
    std::lock_guard<std::mutex> g(V().lock);
    return V().reports;
}

void ClearReports() {
    std::lock_guard<std::mutex> g(V().lock);
    V().reports.clear();
}

void AddReport(const std::string& kind, const std::string& text) {
    {
        std::lock_guard<std::mutex> g(V().lock);
        V().reports.push_back(Report{kind, text});
    }
    // Printed after the lock is released, so slow stderr output does not hold up other reporters.
    std::fprintf(stderr, "verifier: [%s] %s\n", kind.c_str(), text.c_str());
}

void SetTraceOutput(TraceOutput out, const std::string& path) {
    Trace& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    // The old file is closed under the lock Emit writes under, so no line can reach a closed file.
    // Reopening the same path truncates it.
    if (t.file != nullptr) {
        std::fclose(t.file);
        t.file = nullptr;
    }
    t.out = out;
    if (out == TraceOutput::File) t.file = std::fopen(path.c_str(), "w");
}

void SetTraceLabeler(TraceLabeler labeler) { T().labeler.store(labeler, std::memory_order_relaxed); }

void SetTraceLevel(uint32_t flags, uint8_t level) {
    T().flags.store(flags, std::memory_order_relaxed);
    __atomic_store_n(&KqTraceLevelKept, level, __ATOMIC_RELAXED);
}

uint8_t TraceLevel() { return __atomic_load_n(&KqTraceLevelKept, __ATOMIC_RELAXED); }

std::vector<std::string> TraceLines() {
    std::lock_guard<std::mutex> g(T().lock);
    return std::vector<std::string>(T().ring.begin(), T().ring.end());
}

void ClearTrace() {
    std::lock_guard<std::mutex> g(T().lock);
    T().ring.clear();
}

bool TraceContains(const std::string& needle) {
    std::lock_guard<std::mutex> g(T().lock);
    for (auto& l : T().ring) {
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The trace output and the provider registration are left as they are.
void ResetForTest() {
    ClearReports();
    ClearFaults();
    PoolForgetAll();
    ClearTrace();
    SetTraceLevel(0xFFFFFFFFu, kDefaultTraceLevel);
    SetTraceLabeler(nullptr);
}

}  // namespace ossim
