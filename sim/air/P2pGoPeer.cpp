// A group owner with a notice of absence (see P2pGoPeer.h).
#include "sim/air/P2pGoPeer.h"

#include "os/kernel.h"

namespace sim::air {

namespace {

constexpr int64_t k100nsPerUs = 10;
constexpr uint32_t kPollUs = 5000;

void PutLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

}  // namespace

Bytes P2pNoaAttributeBody(const P2pNoaSchedule& noa) {
    Bytes b{noa.index, (uint8_t)((noa.ctWindow & 0x7F) | (noa.oppPs ? 0x80 : 0)), noa.count};
    PutLe32(b, noa.durationUs);
    PutLe32(b, noa.intervalUs);
    PutLe32(b, noa.startUs);
    return b;
}

P2pGoPeer::P2pGoPeer(Medium& medium, const P2pDeviceConfig& config)
    : AccessPoint(medium, GroupOwnerApConfig(config)), medium_(medium), device_(config) {
    if (device_.group && device_.group->noa && device_.group->noa->intervalUs > device_.group->noa->durationUs &&
        device_.group->noa->durationUs > 0) {
        medium_.Events().At((int64_t)KeQueryInterruptTime(), this, [this] { Tick(); });
    }
}

P2pGoPeer::~P2pGoPeer() {
    medium_.Events().Cancel(this);
    Stop();
}

uint64_t P2pGoPeer::Absences() const {
    std::lock_guard<std::mutex> g(mu_);
    return absences_;
}

bool P2pGoPeer::Absent() const {
    std::lock_guard<std::mutex> g(mu_);
    return absent_;
}

// Where the schedule stands on the group owner's clock: away for the
// duration from each start, present for the rest of the interval.
void P2pGoPeer::Tick() {
    const P2pNoaSchedule& noa = *device_.group->noa;
    const int64_t now = (int64_t)KeQueryInterruptTime();
    if (!Running()) {
        // Not on the air yet (or stopped): look again soon, within the
        // first absence.
        const uint32_t poll = noa.durationUs < kPollUs ? noa.durationUs : kPollUs;
        medium_.Events().At(now + (int64_t)poll * k100nsPerUs, this, [this] { Tick(); });
        return;
    }
    const uint64_t tsf = TsfMicros() & 0xFFFFFFFFull;
    uint64_t next;
    bool away = false;
    if (tsf < noa.startUs) {
        next = noa.startUs - tsf;
    } else {
        const uint64_t k = (tsf - noa.startUs) / noa.intervalUs;
        const uint64_t into = (tsf - noa.startUs) % noa.intervalUs;
        if (noa.count != 255 && k >= noa.count) {
            std::lock_guard<std::mutex> g(mu_);
            if (absent_) {
                absent_ = false;
                ComeOnAir();
            }
            return;   // the schedule is over
        }
        away = into < noa.durationUs;
        next = away ? noa.durationUs - into : noa.intervalUs - into;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        if (away && !absent_) {
            absent_ = true;
            absences_++;
            GoOffAir();
        } else if (!away && absent_) {
            absent_ = false;
            ComeOnAir();
        }
    }
    medium_.Events().At(now + (int64_t)next * k100nsPerUs, this, [this] { Tick(); });
}

}  // namespace sim::air
