// The firmware's watch over an access point's clients (see Kq5210Ageing.h).
#include "sim/chip/Kq5210Ageing.h"

#include <algorithm>

#include "os/trace.h"

namespace sim {

// Reports clients of an access point that have fallen silent. Record commands add and drop entries
// in records_, heard frames refresh their timestamps, and a timed Check per record either raises
// the age-out event or waits longer. Attach has to run first, as it connects both inputs. Its
// hooks reach the object through a shared Gate, whose lock is taken before mu_.
Kq5210Ageing::Kq5210Ageing() = default;

Kq5210Ageing::~Kq5210Ageing() {
    {
        // Clearing the gate first waits out a hook that is already running and keeps later ones
        // from arming new checks, so the cancel below catches what is left. The hooks stay
        // registered and find a null pointer.
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->ageing = nullptr;
    }
    events_.Cancel(this);
}

void Kq5210Ageing::Attach(Kq5210& chip, Kq5210Scan& scan) {
    {
        std::lock_guard<std::mutex> g(mu_);
        chip_ = &chip;
    }
    {
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->ageing = this;
    }
    std::shared_ptr<Gate> gate = gate_;
    chip.AddCommandHook([gate](Kq5210&, const Kq5210::TxRecord& rec) {
        std::lock_guard<std::mutex> g(gate->mu);
        if (gate->ageing != nullptr) gate->ageing->OnCommand(rec);
    });
    scan.AddHeardObserver([gate](const air::RxFrame& rx) {
        std::lock_guard<std::mutex> g(gate->mu);
        if (gate->ageing != nullptr) gate->ageing->OnHeard(rx);
    });
}

uint64_t Kq5210Ageing::Reports() {
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
}

void Kq5210Ageing::OnCommand(const Kq5210::TxRecord& rec) {
    RuntimeCommand cmd;
    if (!ParseRuntimeCommand(rec, &cmd)) return;
    const uint8_t* p = cmd.payload;
    std::lock_guard<std::mutex> g(mu_);
    if (cmd.id == kCmdUpdateStaRecord && cmd.size >= 8) {
        if ((p[1] & kConnClient) == 0) return;   // the joined access point's record: the link watch's
        Record& r = records_[p[0]];
        air::MacAddress a;
        std::copy(p + 2, p + 8, a.b.begin());
        // Generation 0 marks a record that operator[] has just made. A repeated update with the
        // same address neither restarts the count nor arms a second check.
        if (!(r.address == a) || r.generation == 0) {
            r.address = a;
            r.lastHeard100ns = (int64_t)KeQueryInterruptTime();
            ArmLocked(p[0], r.lastHeard100ns + kIdle100ns);
        }
    } else if (cmd.id == kCmdRemoveStaRecord && cmd.size >= 2) {
        if (p[0] != 0) {
            records_.clear();
        } else {
            records_.erase(p[1]);
        }
    }
}

void Kq5210Ageing::OnHeard(const air::RxFrame& rx) {
    if (rx.frame.size() < 16) return;
    air::MacAddress sender;
    std::copy(rx.frame.begin() + 10, rx.frame.begin() + 16, sender.b.begin());
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [index, r] : records_) {
        if (r.address == sender) r.lastHeard100ns = (int64_t)KeQueryInterruptTime();
    }
}

// Earlier checks are not cancelled but made stale by the new generation: one for a removed or
// reused index finds no match and ends.
void Kq5210Ageing::ArmLocked(uint8_t index, int64_t due100ns) {
    const uint64_t generation = nextGeneration_++;
    records_[index].generation = generation;
    events_.At(due100ns, this, [this, index, generation] { Check(index, generation); });
}

void Kq5210Ageing::Check(uint8_t index, uint64_t generation) {
    std::vector<uint8_t> event;
    Kq5210* chip = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = records_.find(index);
        if (it == records_.end() || it->second.generation != generation) return;
        const int64_t now = (int64_t)KeQueryInterruptTime();
        // A heard frame only moves the timestamp, and the check catches up here: last heard at 0.4
        // s and checked at 1.0 s, it waits until 1.4 s.
        if (now - it->second.lastHeard100ns < kIdle100ns) {
            ArmLocked(index, it->second.lastHeard100ns + kIdle100ns);
            return;
        }
        reports_++;
        event = Kq5210::BuildEvent(kEventAgingTimeout, 0, {index, 0, 0, 0});
        ArmLocked(index, now + kIdle100ns);
        chip = chip_;
    }
    if (chip != nullptr) chip->InjectRx(1, std::move(event));
}

}  // namespace sim
