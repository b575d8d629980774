// A fault table of one road: the points a clean run of the road reaches
// (each allocation the platform counts, each runtime firmware command id the
// chip sees), then the road again with each point failed in turn: an
// allocation failed as often as the driver's allocator asks for it, a
// command taken by the chip and never answered.  After each faulted run the
// road's own check says what must hold (the status the host saw, a trace of
// the failure, the pools back at rest, the next attempt working).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ossim/control.h"
#include "sim/chip/Kq5210Model.h"

namespace kqtest {

// The driver's allocator asks the pool this many times before it gives up.
constexpr int kFaultAllocatorTries = 6;

struct FaultPoints {
    std::vector<ossim::AllocationRecord> allocations;   // in order
    std::vector<uint8_t> commands;                      // distinct command ids, first seen first
};

// Records the points of one clean run.  The chip's hook outlives the
// recorder harmlessly (it shares the record).
class FaultRecorder {
public:
    explicit FaultRecorder(sim::Kq5210& chip) : state_(std::make_shared<State>()) {
        std::shared_ptr<State> s = state_;
        chip.AddCommandHook([s](sim::Kq5210&, const sim::Kq5210::TxRecord& rec) {
            if (rec.ring != 3 || rec.bytes.size() < 0x28) return;
            if ((rec.bytes[0x22] | (rec.bytes[0x23] << 8)) != 0x8000) return;
            std::lock_guard<std::mutex> g(s->mu);
            if (!s->on) return;
            const uint8_t cid = rec.bytes[0x24];
            if (std::find(s->commands.begin(), s->commands.end(), cid) == s->commands.end()) {
                s->commands.push_back(cid);
            }
        });
    }
    void Start() {
        ossim::StartAllocationRecord();
        std::lock_guard<std::mutex> g(state_->mu);
        state_->commands.clear();
        state_->on = true;
    }
    FaultPoints Stop() {
        FaultPoints p;
        p.allocations = ossim::StopAllocationRecord();
        std::lock_guard<std::mutex> g(state_->mu);
        state_->on = false;
        p.commands = state_->commands;
        return p;
    }

private:
    struct State {
        std::mutex mu;
        bool on = false;
        std::vector<uint8_t> commands;
    };
    std::shared_ptr<State> state_;
};

// One failed point, as the road's step and check see it.
struct FaultPoint {
    std::string what;
    bool command = false;   // a command left unanswered (else an allocation failed)
    uint32_t tag = 0;       // the allocation's tag
    uint8_t cid = 0;        // the command's id
};

// Runs the table: `prepare` (when given) brings the road to its start, then
// `step` runs once per point with the point armed, then `check`.
// A point whose fault never fired is a failure unless `mayMiss` says the
// point is the world's timing (a beacon heard in the clean run's window).
// Stops after `maxFailed` failed points.  Returns the points that fired.
inline int RunFaultTable(sim::Kq5210& chip, const std::string& road, const FaultPoints& points,
                         const std::function<void()>& prepare, const std::function<void(const FaultPoint&)>& step,
                         const std::function<void(const FaultPoint&)>& check,
                         const std::function<bool(const FaultPoint&)>& mayMiss = nullptr, int maxFailed = 8) {
    auto failures = [] {
        const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
        int n = 0;
        for (int i = 0; i < r->total_part_count(); i++) n += r->GetTestPartResult(i).failed() ? 1 : 0;
        return n;
    };
    int fired = 0, failed = 0, missed = 0;
    auto one = [&](const FaultPoint& p, const std::function<int()>& arm, const std::function<int(int)>& firedOf) {
        SCOPED_TRACE(p.what);
        const int before = failures();
        if (prepare) prepare();
        ossim::ClearTrace();
        const int id = arm();
        step(p);
        const int n = firedOf(id);
        ossim::ClearFaults();
        chip.ClearFaults();
        if (n > 0) {
            fired++;
        } else if (mayMiss && mayMiss(p)) {
            missed++;
        } else {
            ADD_FAILURE() << "the fault never fired";
        }
        check(p);
        if (failures() == before) return true;
        std::printf("%s: failed point: %s\n", road.c_str(), p.what.c_str());
        return ++failed < maxFailed;
    };
    std::vector<int> seenOfTag;
    for (size_t i = 0; i < points.allocations.size(); i++) {
        const ossim::AllocationRecord& a = points.allocations[i];
        // The nth allocation of its tag: the allocator's further tries ask
        // for the same tag.
        int nth = 1;
        for (size_t j = 0; j < i; j++) nth += points.allocations[j].tag == a.tag ? 1 : 0;
        FaultPoint p;
        char what[160];
        std::snprintf(what, sizeof what, "%s: allocation %zu (tag %s #%d, %zu bytes)", road.c_str(), i + 1,
                      ossim::TagName(a.tag).c_str(), nth, a.bytes);
        p.what = what;
        p.tag = a.tag;
        if (!one(p, [&] { return ossim::FailAllocations(nth, kFaultAllocatorTries, a.tag); },
                 [](int id) { return ossim::FiredCount(id); })) {
            return fired;
        }
    }
    for (uint8_t cid : points.commands) {
        FaultPoint p;
        char what[96];
        std::snprintf(what, sizeof what, "%s: command 0x%02X unanswered", road.c_str(), cid);
        p.what = what;
        p.command = true;
        p.cid = cid;
        if (!one(p, [&] { return chip.FaultSilentCommand(cid, 1); }, [&](int id) { return chip.FaultFired(id); })) {
            return fired;
        }
    }
    std::printf("%s: %zu allocations, %zu commands, %d points fired, %d were the world's timing\n", road.c_str(),
                points.allocations.size(), points.commands.size(), fired, missed);
    return fired;
}

// Whether the driver traced a fault (a warning or an error) since the
// trace was last cleared; the ring keeps warnings and errors at the
// default level.
inline bool FaultTraced() {
    for (const std::string& l : ossim::TraceLines()) {
        if (l.find(":2]") != std::string::npos || l.find(":3]") != std::string::npos ||
            l.find(":1]") != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace kqtest
