/*
 * Simulates the PCI chip the driver talks to: configuration space, registers, DMA rings,
 * interrupts and ownership, with faults a test can arm. Register writes change state and call
 * Wake; one engine thread then moves descriptors through StepLocked until a pass makes no
 * progress, and raises at most one interrupt for that run. Transmitted buffers go to command hooks
 * or to the air hooks, and answers return through the receive queues. State is guarded by mu_,
 * while ring indices, interrupt status and a few flags are atomics so that common register
 * accesses can skip the lock. Hooks for commands and air run with mu_ released, so they may call
 * back into the model.
 */
#include "sim/chip/Kq5210Model.h"

#include <cstdio>
#include <cstring>

#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "sim/chip/Kq5210Diag.h"
#include "sim/chip/Kq5210Download.h"
#include "sim/fwimage/FwImage.h"

namespace sim {

namespace {

// Little-endian reads that give 0 when the field would run past the buffer, so short descriptors
// and commands decode as zeros. The Put helpers have no such check: their callers size the buffer
// first.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    if (b.size() < at + 4) return 0;
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
    if (b.size() < at + 2) return 0;
    return (uint16_t)(b[at] | (b[at + 1] << 8));
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

// BAR ranges inside the window area that fixed address-map rows reach.
bool FixedWindowRow(uint32_t off) {
    // What stays with the movable window here is 0x90000 to 0xA0FFF and 0xD0000 to 0xDFFFF;
    // offsets matched by this test are kept in regs_ by BAR offset instead.
    return (off >= 0x80000 && off < 0x90000) || (off >= 0xA1000 && off < 0xD0000) || off >= 0xE0000;
}

constexpr int kRxRingId = 4;   // fault ring ids: tx 0..3, rx 4 + ring

// Chips by slot, for the host that is handed only the slot.
std::mutex g_slotsMu;
std::map<NDIS_HANDLE, Kq5210*> g_slots;

constexpr uint32_t kChipIdAddress = 0x80021008;
constexpr uint32_t kChipRevisionAddress = 0x80021004;
constexpr uint32_t kFwSyncAddress = 0x81021140;

}  // namespace

Kq5210* Kq5210::FromSlot(NDIS_HANDLE slot) {
    std::lock_guard<std::mutex> g(g_slotsMu);
    auto it = g_slots.find(slot);
    return it == g_slots.end() ? nullptr : it->second;
}

bool Kq5210::HasFirmware() { return firmware_ != nullptr; }

// The diagnostics object is created inside Firmware(), so that call has to come before the
// dereference.
Kq5210Diag& Kq5210::Diagnostics() {
    (void)Firmware();
    return *diag_;
}

// Built on first use. It takes mu_ through the hook and register calls, so it must not be called
// with mu_ held.
Kq5210Download& Kq5210::Firmware() {
    if (firmware_) return *firmware_;
    // Registers by chip address through the same address map the driver's
    // bus code uses, so the driver reads what is set here.
    auto set = [this](uint32_t chipAddress, uint32_t value) { SetChipRegister(chipAddress, value); };
    auto get = [this](uint32_t chipAddress) { return ChipRegister(chipAddress); };
    // The download side compares what was written at the patch address with the image body alone,
    // so the header is cut off before it is handed over.
    std::vector<uint8_t> rom = fwimage::DefaultRomPatch(0);
    firmware_ = std::make_unique<Kq5210Download>(
        set, std::vector<uint8_t>(rom.begin() + fwimage::kRomHeaderSize, rom.end()), fwimage::DefaultRamRegions());
    firmware_->Attach(*this);
    diag_ = std::make_unique<Kq5210Diag>();
    diag_->Attach(*this);
    // Defaults are filled in only where the register still reads 0, so a value a test set before
    // the first call survives.
    if (get(kChipIdAddress) == 0) set(kChipIdAddress, 0x5210);
    if (get(kChipRevisionAddress) == 0) set(kChipRevisionAddress, 0);
    if (get(kFwSyncAddress) == 0) set(kFwSyncAddress, 0x2);   // the ROM waits for a download
    return *firmware_;
}

// The order matters: registers and the wake event are ready before the device is plugged in, since
// an access may call Wake, and the engine thread starts last because it uses slot_ for DMA.
Kq5210::Kq5210(const ossim::SlotResources& resources) {
    config_[0x00] = (uint32_t)kKqVendorId | ((uint32_t)kKqDeviceId << 16);
    config_[0x04] = 0x00100006;
    config_[0x08] = 0x02800001;   // network controller, revision 1
    config_[0x2C] = (uint32_t)kKqVendorId | (0x0001u << 16);
    config_[0x34] = 0x80;
    regs_[0x8000] = 0x4;   // 0x82060000 bit 2: reset done
    regs_[0xC000] = 0x4;   // 0x82068000 bit 2
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    slot_ = ossim::PlugDevice(this, resources);
    {
        std::lock_guard<std::mutex> g(g_slotsMu);
        g_slots[slot_] = this;
    }
    thread_ = ossim::Thread("kq5210", [this] { Run(); });
}

// Delayed management frames go first, because their callbacks lock mu_ and queue into this object.
// The thread is joined before the slot is unplugged, since a pass may still be doing DMA through
// it.
Kq5210::~Kq5210() {
    late_.reset();
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    // The event is set directly, since Wake skips it when a pass is already owed.
    KeSetEvent(&wake_, 0, FALSE);
    thread_.Join();
    {
        std::lock_guard<std::mutex> g(g_slotsMu);
        g_slots.erase(slot_);
    }
    ossim::UnplugDevice(slot_);
}

// ---- configuration space ------------------------------------------------------------

uint32_t Kq5210::ConfigRead32(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    if (allOnes_) return 0xFFFFFFFFu;
    auto it = config_.find(offset);
    return it == config_.end() ? 0 : it->second;
}

void Kq5210::ConfigWrite32(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    if (allOnes_) return;
    // An ownership request is counted but not stored in config_. The hand-over itself is completed
    // by a later read of the ownership register, once driverOwnAt_ has passed; a negative latency
    // means it never starts.
    if (offset == kqreg::kCfgDriverOwn && value == 2) {
        driverOwnRequests_++;
        // The first request starts the chip's hand-over; repeats do not restart it.
        if (fwOwn_ && driverOwnLatency100ns_ >= 0 && driverOwnAt_ < 0) {
            driverOwnAt_ = (int64_t)KeQueryInterruptTime() + driverOwnLatency100ns_;
        }
        return;
    }
    config_[offset] = value;
}

// Shows the stored value even while the chip answers all ones.
uint32_t Kq5210::PeekConfig(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = config_.find(offset);
    return it == config_.end() ? 0 : it->second;
}

// ---- registers ---------------------------------------------------------------------------

Kq5210::Ring& Kq5210::TxRingLocked(uint32_t hw) { return tx_[hw & 15]; }

// Counts one access and runs the removal countdown. Armed with 3, the counter goes 3, 2, 1 for
// three normal accesses; the fourth finds 0, and that access already sees the chip gone.
void Kq5210::CountAccessLocked() {
    mmioAccesses_.fetch_add(1, std::memory_order_relaxed);
    if (removeAfter_ < 0) return;
    if (removeAfter_-- == 0) {
        allOnes_ = true;
        faults_[removeFault_].fired++;
    }
    UpdatePlainLocked();
}

// Call after changing one of these three conditions. While plain_ is true, index and status
// accesses skip mu_, so an all-ones state, a countdown or an override they must obey has to turn
// it off.
void Kq5210::UpdatePlainLocked() {
    plain_.store(!allOnes_ && removeAfter_ < 0 && !readOverride_, std::memory_order_release);
}

void Kq5210::FaultReadOverride(ReadOverride hook) {
    std::lock_guard<std::mutex> g(mu_);
    readOverride_ = std::move(hook);
    UpdatePlainLocked();
}

// Mirrors the transmit DMA enable bit for the doorbell path, which does not take mu_ and so cannot
// read regs_.
void Kq5210::GloCfgWrittenLocked() {
    txDmaOn_.store((regs_[kqreg::kWpdmaGloCfg] & 1u) != 0, std::memory_order_seq_cst);
}

// Finds the ring whose CPU index (field 0x8) or DMA index (above it) lives at this offset. Base
// and count fields give nullptr, because they are not atomic and have to be accessed under mu_.
Kq5210::Ring* Kq5210::IndexRegister(uint32_t off, uint32_t* field) {
    *field = off & 0xF;
    if (*field < 0x8) return nullptr;
    if (off >= kqreg::kTxRingBase && off < kqreg::kTxRingBase + 0x100) return &TxRingLocked((off - kqreg::kTxRingBase) / 16);
    if (off >= kqreg::kRxRingBase && off < kqreg::kRxRingBase + 0x20) return &rx_[(off - kqreg::kRxRingBase) / 16];
    return nullptr;
}

uint32_t Kq5210::MmioRead32(uint32_t off) {
    // A ring index is a bus read of what the engine last published.
    uint32_t field;
    Ring* ring = IndexRegister(off, &field);
    // The lock-free path: a driver polling its index does not wait for an engine pass that holds
    // mu_.
    if (ring != nullptr && plain_.load(std::memory_order_acquire)) {
        mmioAccesses_.fetch_add(1, std::memory_order_relaxed);
        return field == 0x8 ? ring->cpu.load(std::memory_order_seq_cst) : ring->dma.load(std::memory_order_seq_cst);
    }
    // So is the interrupt status: a snapshot of the bits the engine has set.
    if (off == kqreg::kIntStatus && plain_.load(std::memory_order_acquire)) {
        mmioAccesses_.fetch_add(1, std::memory_order_relaxed);
        statusReads_.fetch_add(1, std::memory_order_relaxed);
        const uint32_t status = intStatus_.load(std::memory_order_seq_cst);
        if (status != 0) statusPending_.fetch_add(1, std::memory_order_relaxed);
        return status;
    }
    std::lock_guard<std::mutex> g(mu_);
    CountAccessLocked();
    // Comes before the override and each register, so a removed chip has no readable state left.
    // Each such read counts as a firing of the armed all-ones faults.
    if (allOnes_) {
        for (auto& [id, f] : faults_) {
            if (f.what == "all-ones") f.fired++;
        }
        return 0xFFFFFFFFu;
    }
    if (readOverride_) {
        uint32_t value = 0;
        // The hook runs with mu_ held, so it must not call the model's locking methods. Returning
        // false lets the normal value through.
        if (readOverride_(off, &value)) return value;
    }
    if (off == kqreg::kIntStatus) {
        statusReads_.fetch_add(1, std::memory_order_relaxed);
        const uint32_t status = intStatus_.load(std::memory_order_seq_cst);
        if (status != 0) statusPending_.fetch_add(1, std::memory_order_relaxed);
        return status;
    }
    if (off == kqreg::kIntEnable) return intEnable_;
    if (off == kqreg::kOwn) {
        // A hand-over has no timer: the first read at or after the deadline makes it happen. The
        // register reads 1 while the firmware owns the chip and 0 once the driver does.
        if (driverOwnAt_ >= 0 && (int64_t)KeQueryInterruptTime() >= driverOwnAt_) {
            fwOwn_ = false;
            driverOwnAt_ = -1;
        }
        return fwOwn_ ? 1u : 0u;
    }
    if (off >= kqreg::kTxRingBase && off < kqreg::kTxRingBase + 0x100) {
        Ring& r = TxRingLocked((off - kqreg::kTxRingBase) / 16);
        switch (off & 0xF) {
        case 0x0: return r.base;
        case 0x4: return r.count;
        case 0x8: return r.cpu;
        default: return r.dma;
        }
    }
    if (off >= kqreg::kRxRingBase && off < kqreg::kRxRingBase + 0x20) {
        Ring& r = rx_[(off - kqreg::kRxRingBase) / 16];
        switch (off & 0xF) {
        case 0x0: return r.base;
        case 0x4: return r.count;
        case 0x8: return r.cpu;
        default: return r.dma;
        }
    }
    if (off == kqreg::kSleepReq) {
        // Bit 0 is the request and bit 16 the acknowledgement: after writing 0x1 the register
        // reads 0x10001. An armed sleep-no-ack fault makes it read 0x1 for its number of reads.
        uint32_t v = regs_[off];
        if ((v & 1) && FaultHitLocked("sleep-no-ack", -1, nullptr)) return v & ~0x10000u;
        return (v & 1) ? (v | 0x10000u) : (v & ~0x10000u);   // acknowledged at once
    }
    if (off >= kqreg::kWindow && off < 0x100000 && !FixedWindowRow(off)) {
        // The remap register supplies the top 13 bits of the chip address and the window offset
        // the rest: a remap value of 0x81021140 gives the base 0x81000000.
        uint32_t chip = (regs_[kqreg::kRemap] & 0xFFF80000u) + (off - kqreg::kWindow);
        lastWindowChip_ = chip;
        return chipRegs_[chip];
    }
    auto it = regs_.find(off);
    return it == regs_.end() ? 0 : it->second;
}

void Kq5210::SetDoorbellObserver(DoorbellObserver observer) {
    std::lock_guard<std::mutex> g(observerMu_);
    doorbellObserver_ = std::move(observer);
    doorbellObserved_.store(doorbellObserver_ != nullptr, std::memory_order_release);
}

// Copies the observer and calls it with no lock held, so it may use the model or replace itself. A
// call already under way can therefore finish after SetDoorbellObserver returns. The ring number
// passed is the hardware's, 15 for driver ring 2.
void Kq5210::DoorbellWritten(uint32_t off, uint32_t value) {
    DoorbellObserver observer;
    {
        std::lock_guard<std::mutex> g(observerMu_);
        observer = doorbellObserver_;
    }
    if (observer) observer((off - kqreg::kTxRingBase) / 16, value);
}

void Kq5210::MmioWrite32(uint32_t off, uint32_t value) {
    // The transmit doorbell is a posted write: the engine is kicked only
    // when it can fetch and no pass is owed already.
    uint32_t field;
    Ring* ring = IndexRegister(off, &field);
    const bool txRing = off >= kqreg::kTxRingBase && off < kqreg::kTxRingBase + 0x100;
    if (txRing && field == 0x8 && plain_.load(std::memory_order_acquire)) {
        mmioAccesses_.fetch_add(1, std::memory_order_relaxed);
        // The index is stored before the enable flag is read, while a write to the DMA
        // configuration sets the flag before it wakes the engine. Whichever comes second sees the
        // other, so a doorbell racing with the enable is not lost.
        ring->cpu.store(value, std::memory_order_seq_cst);
        if (value != ring->dma.load(std::memory_order_seq_cst) && txDmaOn_.load(std::memory_order_seq_cst)) Wake();
        if (doorbellObserved_.load(std::memory_order_acquire)) DoorbellWritten(off, value);
        return;
    }
    bool wake = false;
    bool doorbell = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        CountAccessLocked();
        if (allOnes_) return;
        if (off == kqreg::kIntStatus) {
            // Writing a 1 clears that bit: status 0x13 with 0x12 written leaves 0x01. The atomic
            // operation is needed because status is also read without the lock.
            intStatus_.fetch_and(~value, std::memory_order_seq_cst);
        } else if (off == kqreg::kIntEnable) {
            intEnable_ = value;
            // An interrupt already pending is raised by the engine.
            wake = (intStatus_.load(std::memory_order_relaxed) & value) != 0;
        } else if (off == kqreg::kMcuSignal) {
            regs_[off] &= ~value;
        } else if (off == kqreg::kOwn) {
            // By register, value 2 gives the driver ownership at once, unless the latency is
            // negative; only the configuration-space request waits. Value 1 also cancels a
            // hand-over in progress.
            if (value == 1 && acceptFwOwn_) {
                fwOwn_ = true;
                driverOwnAt_ = -1;
            } else if (value == 2 && driverOwnLatency100ns_ >= 0) {
                fwOwn_ = false;
                driverOwnAt_ = -1;
            }
        } else if (off >= kqreg::kTxRingBase && off < kqreg::kTxRingBase + 0x100) {
            Ring& r = TxRingLocked((off - kqreg::kTxRingBase) / 16);
            switch (off & 0xF) {
            case 0x0: r.base = value; break;
            case 0x4: r.count = value; break;
            case 0x8:   // descriptors to fetch, for an engine that fetches
                r.cpu.store(value, std::memory_order_seq_cst);
                // Index equal to DMA means an empty ring, and with DMA off the later enabling
                // write wakes the engine, so neither case needs a pass now.
                wake = value != r.dma.load(std::memory_order_relaxed) && (regs_[kqreg::kWpdmaGloCfg] & 1u) != 0;
                doorbell = true;
                break;
            default: break;   // the DMA index is the chip's
            }
        } else if (off >= kqreg::kRxRingBase && off < kqreg::kRxRingBase + 0x20) {
            int ring = (int)((off - kqreg::kRxRingBase) / 16);
            Ring& r = rx_[ring];
            switch (off & 0xF) {
            case 0x0: r.base = value; break;
            case 0x4: r.count = value; break;
            case 0x8: r.cpu.store(value, std::memory_order_seq_cst); wake = !rxQueue_[ring].empty(); break;   // room for what waits
            default: break;
            }
        } else if (off == kqreg::kPdmaReset) {
            regs_[off] = value;
            if (value & 0x10) {
                // Only the indices go back to 0; base and count stay as the driver programmed
                // them.
                for (auto& r : tx_) r.dma = r.cpu = 0u;
                for (auto& r : rx_) r.dma = r.cpu = 0u;
            }
        } else if (off >= kqreg::kWindow && off < 0x100000 && !FixedWindowRow(off)) {
            uint32_t chip = (regs_[kqreg::kRemap] & 0xFFF80000u) + (off - kqreg::kWindow);
            lastWindowChip_ = chip;
            chipRegs_[chip] = value;
        } else {
            regs_[off] = value;
            // Descriptors posted or receive buffers queued while DMA was off are picked up by this
            // wake.
            wake = off == kqreg::kWpdmaGloCfg;
            if (wake) GloCfgWrittenLocked();
        }
    }
    if (wake) Wake();
    // Both calls come after mu_ is released, so an observer may read registers.
    if (doorbell && doorbellObserved_.load(std::memory_order_acquire)) DoorbellWritten(off, value);
}

// Reports memory that is about to be freed while an enabled ring still points into it. For
// transmit rings only the descriptor table is checked; for receive rings also the start address of
// each buffer. Findings are collected under mu_ and reported after it is released.
void Kq5210::CommonBufferFreeing(uint64_t bus, uint32_t length) {
    std::vector<std::string> live;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (allOnes_) return;   // a removed chip reaches nothing
        const uint32_t glo = regs_[kqreg::kWpdmaGloCfg];
        const uint64_t end = bus + length;
        // Half-open ranges, so neighbours do not count: a buffer at 0x1000 of 0x100 bytes does not
        // overlap a ring that starts at 0x1100.
        auto overlaps = [&](uint64_t at, uint64_t bytes) { return at < end && bus < at + bytes; };
        if ((glo & 1u) != 0) {
            for (uint32_t hw = 0; hw < 16; hw++) {
                const Ring& r = tx_[hw];
                // The same limits as in the engine's step functions: a ring they would refuse to
                // run cannot reach the memory.
                if (r.base == 0 || r.count == 0 || r.count > 4096) continue;
                if (overlaps(r.base, 16ull * r.count)) live.push_back("TX ring " + std::to_string(hw) + " descriptors");
            }
        }
        if ((glo & 4u) != 0) {
            for (int ring = 0; ring < 2; ring++) {
                const Ring& r = rx_[ring];
                if (r.base == 0 || r.count == 0 || r.count > 512) continue;
                if (overlaps(r.base, 16ull * r.count)) {
                    live.push_back("RX ring " + std::to_string(ring) + " descriptors");
                    continue;
                }
                std::vector<uint8_t> desc(16ull * r.count);
                if (!ossim::DmaRead(slot_, r.base, desc.data(), (uint32_t)desc.size())) continue;
                for (uint32_t i = 0; i < r.count; i++) {
                    if (overlaps(Get32(desc, 16 * i), 1)) {
                        live.push_back("RX ring " + std::to_string(ring) + " buffer " + std::to_string(i));
                        // One report per ring is enough; the remaining buffers are not examined.
                        break;
                    }
                }
            }
        }
    }
    for (const std::string& what : live) {
        char at[32];
        std::snprintf(at, sizeof(at), "0x%llx", (unsigned long long)bus);
        ossim::AddReport("dma", std::string("common buffer at bus ") + at + " freed while " + what +
                                    " still has the DMA engine enabled on it");
    }
}

uint32_t Kq5210::Peek(uint32_t off) {
    bool saved;
    {
        std::lock_guard<std::mutex> g(mu_);
        saved = allOnes_;
        allOnes_ = false;
    }
    uint32_t v = MmioRead32(off);
    std::lock_guard<std::mutex> g(mu_);
    allOnes_ = saved;
    return v;
}

// Changes state behind the driver's back: nothing is counted, the engine is not woken, no
// interrupt is raised, and even the DMA index can be moved, which MmioWrite32 ignores.
void Kq5210::Poke(uint32_t off, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    Ring* ring = nullptr;
    if (off >= kqreg::kTxRingBase && off < kqreg::kTxRingBase + 0x100) ring = &TxRingLocked((off - kqreg::kTxRingBase) / 16);
    if (off >= kqreg::kRxRingBase && off < kqreg::kRxRingBase + 0x20) ring = &rx_[(off - kqreg::kRxRingBase) / 16];
    if (ring != nullptr) {
        switch (off & 0xF) {
        case 0x0: ring->base = value; break;
        case 0x4: ring->count = value; break;
        case 0x8: ring->cpu.store(value); break;
        default: ring->dma.store(value); break;
        }
    } else if (off == kqreg::kIntStatus) {
        intStatus_.store(value, std::memory_order_seq_cst);
    } else {
        regs_[off] = value;
        if (off == kqreg::kWpdmaGloCfg) GloCfgWrittenLocked();
    }
}

uint32_t Kq5210::LastWindowChipAddress() {
    std::lock_guard<std::mutex> g(mu_);
    return lastWindowChip_;
}

uint32_t Kq5210::PeekChip(uint32_t chip) {
    std::lock_guard<std::mutex> g(mu_);
    return chipRegs_[chip];
}

void Kq5210::PokeChip(uint32_t chip, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    chipRegs_[chip] = value;
}

// An address with a fixed place in the BAR is kept by offset, another one by chip address, where
// the movable window finds it. ChipRegister makes the same choice, so the two agree.
void Kq5210::SetChipRegister(uint32_t chipAddress, uint32_t value) {
    ULONG off = 0;
    if (NdisCommonHifPciTranslateAddress(chipAddress, &off)) Poke(off, value);
    else PokeChip(chipAddress, value);
}

uint32_t Kq5210::ChipRegister(uint32_t chipAddress) {
    ULONG off = 0;
    if (NdisCommonHifPciTranslateAddress(chipAddress, &off)) return Peek(off);
    return PeekChip(chipAddress);
}

// Adds bits to those already pending, then raises the interrupt after releasing mu_, because
// MaybeRaise locks it again.
void Kq5210::SetIntStatus(uint32_t bits) {
    {
        std::lock_guard<std::mutex> g(mu_);
        intStatus_.fetch_or(bits, std::memory_order_seq_cst);
    }
    MaybeRaise();
}

void Kq5210::SignalFirmware(uint32_t mcuBits) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Only bits 2 to 5 can be signalled. The cause goes in before status bit 29, since a
        // lock-free status read can see that bit at once.
        regs_[kqreg::kMcuSignal] |= mcuBits & 0x3Cu;
        intStatus_.fetch_or(1u << 29, std::memory_order_seq_cst);
    }
    MaybeRaise();
}

// ---- ownership -------------------------------------------------------------------------

void Kq5210::SetFirmwareOwn(bool fwOwn) {
    std::lock_guard<std::mutex> g(mu_);
    fwOwn_ = fwOwn;
    driverOwnAt_ = -1;
}

// Reading through the register also completes a hand-over whose deadline has passed.
bool Kq5210::FirmwareOwn() { return (Peek(kqreg::kOwn) & 1) != 0; }

void Kq5210::SetDriverOwnLatencyUs(int64_t us) {
    std::lock_guard<std::mutex> g(mu_);
    // Microseconds become 100 ns units, so 50 gives 500; a negative value is normalised to -1,
    // which stands for a chip that does not hand over.
    driverOwnLatency100ns_ = us < 0 ? -1 : us * 10;
}

void Kq5210::SetAcceptFirmwareOwn(bool accept) {
    std::lock_guard<std::mutex> g(mu_);
    acceptFwOwn_ = accept;
}

uint32_t Kq5210::DriverOwnRequests() {
    std::lock_guard<std::mutex> g(mu_);
    return driverOwnRequests_;
}

// ---- rings ---------------------------------------------------------------------------------

std::vector<Kq5210::TxRecord> Kq5210::TakeTx() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<TxRecord> out;
    // Swapping empties the record, so each transmission is returned by one call only.
    out.swap(tx_seen_);
    return out;
}

void Kq5210::SetTxRecording(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    txRecording_ = on;
    if (!on) tx_seen_.clear();
}

void Kq5210::ForgetTx() {
    std::lock_guard<std::mutex> g(mu_);
    tx_seen_.clear();
}

size_t Kq5210::TxCount() {
    std::lock_guard<std::mutex> g(mu_);
    return tx_seen_.size();
}

// Replaces the whole list, so hooks added earlier, the firmware's among them, stop receiving
// commands; a null hook just empties it. AddCommandHook keeps the others.
void Kq5210::SetCommandHook(CommandHook hook) {
    std::lock_guard<std::mutex> g(mu_);
    hooks_.clear();
    if (hook) hooks_.push_back(std::move(hook));
}

void Kq5210::AddCommandHook(CommandHook hook) {
    std::lock_guard<std::mutex> g(mu_);
    if (hook) hooks_.push_back(std::move(hook));
}

void Kq5210::InjectRx(int ring, std::vector<uint8_t> content) {
    std::vector<std::pair<int, std::vector<uint8_t>>> one;
    one.emplace_back(ring, std::move(content));
    InjectRxTogether(std::move(one));
}

// Queues the buffers under one lock and wakes the engine once, so no pass sees half of the group.
// Only the lowest bit of the ring number is used.
void Kq5210::InjectRxTogether(std::vector<std::pair<int, std::vector<uint8_t>>> buffers) {
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [ring, content] : buffers) {
            // The descriptor's DW0 length is 16 bits: a buffer of 64 KiB or
            // more cannot be described, so the chip drops it instead of
            // handing the driver a wrapped length.
            if (content.size() > kMaxRxBufferBytes) {
                rxDroppedTooLong_++;
                continue;
            }
            rxQueue_[ring & 1].push_back(std::move(content));
        }
    }
    Wake();
}

uint64_t Kq5210::RxDroppedTooLong() {
    std::lock_guard<std::mutex> g(mu_);
    return rxDroppedTooLong_;
}

size_t Kq5210::PendingRx(int ring) {
    std::lock_guard<std::mutex> g(mu_);
    return rxQueue_[ring & 1].size();
}

// A 0x1C-byte header, then the payload. The length at 0x10 leaves out the first 16 bytes: a 4-byte
// payload makes 32 bytes in all, DW0 0xE0000020 and an inner length of 16.
std::vector<uint8_t> Kq5210::BuildEvent(uint8_t eventId, uint8_t seq, const std::vector<uint8_t>& payload,
                                        uint8_t statusOrExtId) {
    std::vector<uint8_t> b(0x1C + payload.size(), 0);
    Put32(b, 0, (uint32_t)(b.size() & 0xFFFF) | (7u << 29));
    Put16(b, 0x10, (uint16_t)(b.size() - 0x10));
    Put16(b, 0x12, 0xE000);
    b[0x14] = eventId;
    b[0x15] = seq;
    b[0x18] = statusOrExtId;
    if (!payload.empty()) std::memcpy(&b[0x1C], payload.data(), payload.size());
    return b;
}

std::vector<uint8_t> Kq5210::BuildRxFrame(const std::vector<uint8_t>& frame, uint8_t type, uint8_t flag) {
    RxMeta m;
    m.type = type;
    m.flag = flag;
    m.rxVector = false;
    m.wlanIndex = 0;
    m.bssidIndex = 0;
    // With no RX vector and no bits derived from the address, the caller's frame is described only
    // by the type and flag given.
    m.groupFromAddress = false;
    return BuildRxFrame(frame, m);
}

// Layout: DW0-DW3, then the groups present in the order 4, 1, 2, 3, two
// bytes of padding when DW1 bit 22 is set, then the frame.
std::vector<uint8_t> Kq5210::BuildRxFrame(const std::vector<uint8_t>& frame, const RxMeta& m) {
    // The size has to match the groups flagged in DW0, because their presence bits are what place
    // the frame. PN, vector and padding together put it at 16 + 16 + 24 + 2 = 58.
    size_t groups = (m.group4 ? 16 : 0) + (m.hasPn ? 16 : 0) + (m.group2 ? 8 : 0) + (m.rxVector ? 24 : 0);
    size_t pad = m.padding ? 2 : 0;
    std::vector<uint8_t> b(16 + groups + pad + frame.size(), 0);
    uint32_t dw0 = (uint32_t)(b.size() & 0xFFFF) | ((uint32_t)(m.flag & 0xF) << 16) | ((uint32_t)(m.type & 7) << 29);
    if (m.hasPn) dw0 |= 1u << 25;
    if (m.group2) dw0 |= 1u << 26;
    if (m.rxVector) dw0 |= 1u << 27;
    if (m.group4) dw0 |= 1u << 28;
    uint32_t dw1 = m.dw1 | ((uint32_t)(m.keyIndex & 3) << 6) | ((uint32_t)m.channel << 8) |
                   ((uint32_t)(m.amsdu & 3) << 24) | ((uint32_t)(m.bssidIndex & 0x3F) << 26);
    if (m.unicastToMe) dw1 |= 1u << 1;
    if (m.padding) dw1 |= 1u << 22;
    // The lowest bit of the first destination octet marks a group address. Six 0xFF octets set the
    // broadcast bit 3, others the multicast bit 2; frames under 10 bytes hold no full address and
    // set neither.
    if (m.groupFromAddress && frame.size() >= 10 && (frame[4] & 1)) {
        bool broadcast = true;
        for (int i = 4; i < 10; i++) broadcast = broadcast && frame[i] == 0xFF;
        dw1 |= broadcast ? (1u << 3) : (1u << 2);
    }
    uint32_t dw2 = m.dw2 | m.wlanIndex | ((uint32_t)(m.tid & 0xF) << 8) | ((uint32_t)(m.secMode & 0xF) << 12);
    Put32(b, 0, dw0);
    Put32(b, 4, dw1);
    Put32(b, 8, dw2);
    Put32(b, 12, m.dw3);
    size_t at = 16;
    if (m.group4) at += 16;
    if (m.hasPn) {
        // The packet number takes 48 bits, the low 32 first; the rest of the 16-byte group stays
        // zero.
        Put32(b, at, (uint32_t)m.pn);
        Put32(b, at + 4, (uint32_t)((m.pn >> 32) & 0xFFFF));
        at += 16;
    }
    if (m.group2) at += 8;
    if (m.rxVector) {
        auto rcpi = [](int8_t dbm) -> uint8_t {
            // Half-dB steps above -110 dBm: -60 gives 100. Weaker signals stop at 0 and those
            // above 0 dBm at 220.
            int v = (dbm + 110) * 2;
            return (uint8_t)(v < 0 ? 0 : v > 220 ? 220 : v);
        };
        // An explicit band wins; otherwise channels above 14 count as band 2.
        uint8_t band = m.band != 0 ? m.band : (m.channel > 14 ? 2 : 1);
        b[at + 0] = m.phyMode;
        b[at + 1] = m.rate;
        b[at + 2] = m.bandwidth;
        b[at + 3] = band;
        b[at + 12] = rcpi(m.rssi0);
        b[at + 13] = rcpi(m.rssi1);
        b[at + 14] = m.rxv14;
        b[at + 15] = m.rxv15;
        at += 24;
    }
    at += pad;
    if (!frame.empty()) std::memcpy(&b[at], frame.data(), frame.size());
    return b;
}

// With this hook set, a management frame that asked for status gets no automatic transmit-done.
// Whoever carries the frame has to answer through ReportTxDone with the same status id.
void Kq5210::SetAirTransmitWithStatus(AirTransmitWithStatus hook) {
    std::lock_guard<std::mutex> g(mu_);
    airStatus_ = std::move(hook);
}

void Kq5210::ReportTxDone(uint8_t statusId, uint8_t status) {
    {
        std::lock_guard<std::mutex> g(mu_);
        rxQueue_[1].push_back(BuildEvent(0x0F /* transmit done */, 0, {statusId, status, 0, 0, 0, 1, 0, 0}));
    }
    Wake();
}

void Kq5210::SetAirTransmit(AirTransmit hook) {
    AirFrameTransmit framed;
    // The wrapper drops the rate for hooks that take only the frame. A null hook is not wrapped,
    // since the lambda would test as set and then call an empty function.
    if (hook) framed = [hook = std::move(hook)](const AirFrame& f, uint8_t channel) { hook(f.frame, channel); };
    SetAirFrameTransmit(std::move(framed));
}

void Kq5210::SetAirFrameTransmit(AirFrameTransmit hook) {
    std::lock_guard<std::mutex> g(mu_);
    air_ = std::move(hook);
}

void Kq5210::SetAirChannel(uint8_t channel) {
    std::lock_guard<std::mutex> g(mu_);
    airChannel_ = channel;
}

void Kq5210::SetDataTxCipher(DataTxCipher cipher) {
    std::lock_guard<std::mutex> g(mu_);
    dataCipher_ = std::move(cipher);
}

void Kq5210::SetMgmtTxCipher(MgmtTxCipher cipher) {
    std::lock_guard<std::mutex> g(mu_);
    mgmtCipher_ = std::move(cipher);
}

// While held, freed tokens pile up in unreported_; switching the hold off reports the whole
// backlog at once.
void Kq5210::FaultHoldTxFree(bool on) {
    {
        std::lock_guard<std::mutex> g(mu_);
        holdTxFree_ = on;
    }
    if (!on) ReportFreedTokens();
}

size_t Kq5210::UnreportedTokens() {
    std::lock_guard<std::mutex> g(mu_);
    return unreported_.size();
}

// The report of every freed token not yet reported, 127 entries a buffer,
// queued for RX ring 1.
void Kq5210::QueueTxFreeLocked() {
    // The report's count field has 7 bits, so 127 is the most one buffer can state: 300 tokens
    // become reports of 127, 127 and 46.
    for (size_t i = 0; i < unreported_.size(); i += 127) {
        std::vector<std::pair<uint16_t, uint8_t>> part(unreported_.begin() + i,
                                                       unreported_.begin() + std::min(unreported_.size(), i + 127));
        rxQueue_[1].push_back(BuildTxFreeReport(part));
    }
    unreported_.clear();
}

uint64_t Kq5210::DataTxDropped() {
    std::lock_guard<std::mutex> g(mu_);
    return dataTxDropped_;
}

// Turns a recorded data transmission into the frame as it goes on the air, or returns an empty
// vector and counts a drop. The token was queued for release when the descriptor was fetched, so a
// dropped frame still gives its buffer back to the driver.
std::vector<uint8_t> Kq5210::DataFrameToAirLocked(const TxRecord& rec) {
    if (rec.bytes.size() < 64 || rec.frame.size() < 24) {
        dataTxDropped_++;
        return {};
    }
    uint32_t dw0 = Get32(rec.bytes, 0), dw1 = Get32(rec.bytes, 4), dw3 = Get32(rec.bytes, 12);
    DataTxInfo info;
    info.wlanIndex = (uint8_t)(dw1 & 0xFF);
    info.tid = (uint8_t)((dw1 >> 21) & 7);
    info.queueIndex = (uint8_t)((dw0 >> 26) & 0x1F);
    info.protectedFrame = (dw3 & 2u) != 0;
    info.noAck = (dw3 & 1u) != 0;
    info.txd.assign(rec.bytes.begin(), rec.bytes.begin() + 32);
    // The byte count covers the frame and the long descriptor.
    if ((dw0 & 0xFFFF) != rec.frame.size() + 32 || ((dw1 >> 13) & 3) != 2) {
        dataTxDropped_++;
        return {};
    }
    std::vector<uint8_t> f = rec.frame;
    uint32_t headerBytes = ((dw1 >> 8) & 0x1F) * 2;   // data frames: 2-byte units
    // Bit 17 says the driver put two bytes behind the header to align the body. A length field of
    // 13 means a 26-byte header, so bytes 26 and 27 are removed, before the cipher works on the
    // frame.
    if ((dw1 & (1u << 17)) != 0 && f.size() >= headerBytes + 2) {
        f.erase(f.begin() + headerBytes, f.begin() + headerBytes + 2);
    }
    if (info.protectedFrame) {
        // The cipher place: the key of the WLAN index encrypts the frame.
        if (!dataCipher_ || !dataCipher_(f, info)) {
            dataTxDropped_++;
            return {};
        }
    }
    return f;
}

uint8_t Kq5210::AirChannel() {
    std::lock_guard<std::mutex> g(mu_);
    return airChannel_;
}

// Eight header bytes, then four per entry: the token, and the queue index in bits 11 to 15 of the
// next half-word. Two entries make 16 bytes with 0xC002 at offset 2.
std::vector<uint8_t> Kq5210::BuildTxFreeReport(const std::vector<std::pair<uint16_t, uint8_t>>& entries) {
    std::vector<uint8_t> b(8 + 4 * entries.size(), 0);
    Put16(b, 0, (uint16_t)b.size());
    Put16(b, 2, (uint16_t)((entries.size() & 0x7F) | (6u << 13)));
    Put16(b, 6, 1);
    for (size_t i = 0; i < entries.size(); i++) {
        Put16(b, 8 + 4 * i, entries[i].first);
        Put16(b, 10 + 4 * i, (uint16_t)((entries[i].second & 0x1F) << 11));
    }
    return b;
}

void Kq5210::ReportFreedTokens() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // With nothing to report, the engine is not woken for an empty pass.
        if (unreported_.empty()) return;
        QueueTxFreeLocked();
    }
    Wake();
}

// Polls every 100 microseconds, ten times per millisecond asked for, so 0 returns false without
// looking. Idle means no pass is running or owed; a receive buffer waiting for ring space does not
// count as work.
bool Kq5210::WaitIdle(int ms) {
    for (int i = 0; i < ms * 10; i++) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!busy_ && !pending_.load(std::memory_order_seq_cst)) return true;
        }
        ossim::SleepFor100ns(1000);
    }
    return false;
}

// ---- faults ------------------------------------------------------------------------------------

void Kq5210::FaultAllOnes(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    allOnes_ = on;
    UpdatePlainLocked();
    // Each switch-on adds its own record, which stays after switching off so that its firings can
    // still be read.
    if (on) faults_[nextFault_++] = Fault{"all-ones"};
}

// Zero accesses removes the chip at once, without waiting for a read to notice. Otherwise the
// countdown in CountAccessLocked does it, which needs the lock-free paths off.
int Kq5210::FaultRemoveAfterAccesses(uint64_t accesses) {
    std::lock_guard<std::mutex> g(mu_);
    removeFault_ = nextFault_++;
    faults_[removeFault_] = Fault{"removal"};
    removeAfter_ = (int64_t)accesses;
    if (accesses == 0) {
        removeAfter_ = -1;
        allOnes_ = true;
        faults_[removeFault_].fired++;
    }
    UpdatePlainLocked();
    return removeFault_;
}

uint64_t Kq5210::MmioAccesses() {
    std::lock_guard<std::mutex> g(mu_);
    return mmioAccesses_.load(std::memory_order_relaxed);
}

Kq5210::StatusReads Kq5210::IntStatusReads() {
    StatusReads r;
    r.reads = statusReads_.load(std::memory_order_relaxed);
    r.pending = statusPending_.load(std::memory_order_relaxed);
    return r;
}

// Driver transmit rings are 0 to 3 and receive rings start at 4, the numbering the step functions
// use when they look for the fault.
int Kq5210::FaultWithholdDmaDone(int ringId, int count) {
    std::lock_guard<std::mutex> g(mu_);
    int id = nextFault_++;
    faults_[id] = Fault{"withhold-dma-done", ringId, count};
    return id;
}

// Affects one receive descriptor: the data written is unchanged and only the reported length is
// replaced, cut to its 14 bits.
int Kq5210::FaultRxLength(int ring, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    int id = nextFault_++;
    faults_[id] = Fault{"rx-length", kRxRingId + ring, 1, length};
    return id;
}

int Kq5210::FaultSilentCommand(uint8_t cid, int count) {
    std::lock_guard<std::mutex> g(mu_);
    int id = nextFault_++;
    faults_[id] = Fault{"silent-command", 3, count, cid};
    return id;
}

int Kq5210::FaultUnacknowledged(int count) {
    std::lock_guard<std::mutex> g(mu_);
    int id = nextFault_++;
    faults_[id] = Fault{"unacknowledged", 2, count};
    return id;
}

int Kq5210::FaultLateManagement(uint8_t subtype, int count, int64_t delay100ns) {
    std::lock_guard<std::mutex> g(mu_);
    // The timer is created on first use, so a chip without this fault carries none.
    if (!late_) late_ = std::make_unique<ossim::TimedEvents>("kq5210-late-mgmt");
    int id = nextFault_++;
    Fault f{"late-management", 2, count, subtype};
    f.delay100ns = delay100ns;
    faults_[id] = f;
    return id;
}

int Kq5210::FaultLoseStateOnSleep() {
    std::lock_guard<std::mutex> g(mu_);
    int id = nextFault_++;
    faults_[id] = Fault{"lose-state", -1, 1};
    return id;
}

int Kq5210::FaultSleepProtectNoAck(int reads) {
    std::lock_guard<std::mutex> g(mu_);
    int id = nextFault_++;
    faults_[id] = Fault{"sleep-no-ack", -1, reads};
    return id;
}

int Kq5210::FaultFired(int id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = faults_.find(id);
    return it == faults_.end() ? 0 : it->second.fired;
}

void Kq5210::ClearFaults() {
    std::lock_guard<std::mutex> g(mu_);
    faults_.clear();
}

std::vector<std::string> Kq5210::UnfiredFaults() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto& [id, f] : faults_) {
        if (f.fired == 0) out.push_back(f.what + " #" + std::to_string(id));
    }
    return out;
}

// Removes commands before the hooks see them, so nobody answers. Their descriptors were already
// completed, so the driver finds the command sent but unanswered. Only ring 3 buffers in the
// runtime format qualify; download commands pass.
void Kq5210::DropSilencedLocked(std::vector<TxRecord>* commands) {
    for (auto it = commands->begin(); it != commands->end();) {
        bool drop = false;
        if (it->ring == 3 && it->bytes.size() >= 0x28 && (it->bytes[0x22] | (it->bytes[0x23] << 8)) == 0x8000) {
            for (auto& [id, f] : faults_) {
                if (f.what == "silent-command" && f.remaining > 0 && f.value == it->bytes[0x24]) {
                    f.remaining--;
                    f.fired++;
                    drop = true;
                    break;
                }
            }
        }
        // erase returns the next element, so the iterator moves on by itself only when nothing was
        // removed.
        it = drop ? commands->erase(it) : it + 1;
    }
}

// Uses up one firing of an armed fault of this name and ring; faults tied to no ring use -1. The
// pointer given back leads into faults_, so it may be used only while mu_ is still held.
bool Kq5210::FaultHitLocked(const char* what, int ringId, Fault** out) {
    for (auto& [id, f] : faults_) {
        if (f.what == what && f.ringId == ringId && f.remaining > 0) {
            f.remaining--;
            f.fired++;
            if (out != nullptr) *out = &f;
            return true;
        }
    }
    return false;
}

// Nothing happens unless the lose-state fault is armed; then the transmit rings are cleared and
// the keep bits 0xE0 drop.
void Kq5210::DeepSleepCycle() {
    std::lock_guard<std::mutex> g(mu_);
    Fault* f = nullptr;
    if (FaultHitLocked("lose-state", -1, &f)) {
        for (auto& r : tx_) r.Clear();
        regs_[kqreg::kDeepSleepKeep] &= ~0xE0u;
    }
}

// ---- the engine ----------------------------------------------------------------------------------

void Kq5210::Wake() {
    // Only the change from false to true sets the event. If a pass is already owed, it will clear
    // pending_ before it reads the rings and so sees what the caller just wrote.
    if (!pending_.exchange(true, std::memory_order_seq_cst)) KeSetEvent(&wake_, 0, FALSE);
}

void Kq5210::MaybeRaise() {
    bool raise;
    {
        std::lock_guard<std::mutex> g(mu_);
        raise = !allOnes_ && (intStatus_.load(std::memory_order_relaxed) & intEnable_) != 0;
    }
    // Raised with mu_ released, so that an interrupt routine reading registers does not wait for a
    // lock its own caller holds.
    if (raise) ossim::RaiseInterrupt(slot_);
}

void Kq5210::Run() {
    for (;;) {
        // The outer loop sleeps until work is owed, the inner one repeats passes until one moves
        // nothing.
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, nullptr);
        for (;;) {
            std::vector<TxRecord> commands;
            std::vector<AirOut> air;
            std::vector<CommandHook> hooks;
            AirFrameTransmit airHook;
            AirTransmitWithStatus airStatusHook;
            uint8_t channel;
            bool progress;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (stop_) return;
                // The pass sees every write made before this point; one made
                // after it owes another pass (and sets the event).
                busy_ = true;
                pending_.store(false, std::memory_order_seq_cst);
                progress = StepLocked(&commands, &air);
                DropSilencedLocked(&commands);
                // Hooks are copied so they can run without mu_; replacing them meanwhile affects
                // the next pass, not this one.
                if (!commands.empty()) hooks = hooks_;
                airHook = air_;
                airStatusHook = airStatus_;
                channel = airChannel_;
            }
            for (auto& c : commands) {
                for (auto& hook : hooks) hook(*this, c);
            }
            for (auto& f : air) {
                // A frame whose sender wants a status goes to the hook that can report one;
                // without it, it is carried like the others.
                if (f.statusId != 0 && airStatusHook) {
                    airStatusHook(f.air, channel, f.statusId);
                } else if (airHook) {
                    airHook(f.air, channel);
                }
            }
            // One interrupt once the pass has nothing more to move: a
            // command's transmit-done and its answer reach one service pass.
            if (!progress) {
                MaybeRaise();
                break;
            }
        }
        std::lock_guard<std::mutex> g(mu_);
        // If something woke the engine after the last pass, busy_ stays true, so WaitIdle does not
        // report idle between two passes; the event is set and the loop goes round again.
        if (!pending_.load(std::memory_order_seq_cst)) busy_ = false;
    }
}

// One pass: at most one descriptor from each transmit ring and one buffer into each receive ring.
// Returning true makes Run call again, which shares the engine between rings and drains them step
// by step.
bool Kq5210::StepLocked(std::vector<TxRecord>* commands, std::vector<AirOut>* air) {
    // Driver ring 2, used for management frames and download data, is hardware ring 15; the others
    // keep their numbers.
    static const uint32_t kHw[4] = {0, 1, 15, 3};
    bool progress = false;
    bool data = false;
    if (!lateReleased_.empty()) {
        for (auto& f : lateReleased_) air->push_back(AirOut{std::move(f), 0});
        lateReleased_.clear();
        progress = true;
    }
    for (int ring = 0; ring < 4; ring++) {
        size_t before = tx_seen_.size();
        if (TxStepLocked(ring, kHw[ring])) {
            progress = true;
            // TxStepLocked appends to tx_seen_, so back() is the descriptor just fetched from this
            // ring.
            if (tx_seen_.size() > before && ring < 2 && !tx_seen_.back().frame.empty()) {
                data = true;
                std::vector<uint8_t> f = DataFrameToAirLocked(tx_seen_.back());
                if (!f.empty()) air->push_back(AirOut{{std::move(f), ReadTxRate(tx_seen_.back().bytes)}, 0});
            } else if (tx_seen_.size() > before && ring == 2 && !tx_seen_.back().frame.empty()) {
                TxRecord& rec = tx_seen_.back();
                if (rec.late && late_) {
                    // The frame and its transmit-done come back together.
                    auto frame = std::make_shared<AirFrame>(AirFrame{rec.frame, ReadTxRate(rec.bytes)});
                    auto done = std::make_shared<std::vector<uint8_t>>(std::move(rec.lateEvent));
                    // Nothing of the frame goes out now. When the time comes, the callback puts
                    // the frame and its event under one lock for the next pass and wakes the
                    // engine.
                    late_->At((int64_t)KeQueryInterruptTime() + rec.lateDelay100ns, this, [this, frame, done] {
                        {
                            std::lock_guard<std::mutex> g(mu_);
                            lateReleased_.push_back(std::move(*frame));
                            rxQueue_[1].push_back(std::move(*done));
                        }
                        Wake();
                    });
                    continue;
                }
                std::vector<uint8_t> f = rec.frame;
                // Robust management frames (disassociation, deauthentication,
                // action) with the protected bit are the cipher's; a shared-key
                // authentication frame comes encrypted by the driver already.
                const uint8_t sub = f.size() >= 24 ? (uint8_t)(f[0] >> 4) : 0;
                // Type bits 0 mean management, and the upper four bits the subtype: a first byte
                // of 0xC0 gives 12. Frames shorter than a 24-byte header go out unprotected.
                const bool protect = f.size() >= 24 && (f[0] & 0x0C) == 0 && (f[1] & 0x40) != 0 &&
                                     (sub == 10 || sub == 12 || sub == 13);
                if (!protect || (mgmtCipher_ && mgmtCipher_(f))) {
                    air->push_back(AirOut{{std::move(f), ReadTxRate(rec.bytes)}, rec.airStatusId});
                } else {
                    dataTxDropped_++;
                    // Never sent: the transmit-done the air would have given says so.
                    if (rec.airStatusId != 0) {
                        rxQueue_[1].push_back(BuildEvent(0x0F /* transmit done */, 0,
                                                         {rec.airStatusId, 1, 0, 0, 0, 1, 0, 0}));
                    }
                }
            } else if ((ring == 3 || ring == 2) && tx_seen_.size() > before) {
                // Ring 3 buffers, and ring 2 buffers not recognised as a management frame, are
                // commands or download data for the hooks.
                commands->push_back(tx_seen_.back());
            }
        }
    }
    // Queued before the receive step below, so a token report can reach the driver in the pass
    // that fetched the data.
    if (data && !holdTxFree_ && !unreported_.empty()) QueueTxFreeLocked();
    // The record is cleared only here, because the loop above reads the frames from it even when
    // recording is off.
    if (!txRecording_) tx_seen_.clear();
    for (int ring = 0; ring < 2; ring++) progress |= RxStepLocked(ring);
    return progress;
}

// Fetches one descriptor, records its buffer and completes it. Returns false, touching nothing,
// when DMA is off, the ring is not set up, it is empty or an index lies outside it. The caller
// holds mu_.
bool Kq5210::TxStepLocked(int driverRing, uint32_t hw) {
    Ring& r = TxRingLocked(hw);
    if ((regs_[kqreg::kWpdmaGloCfg] & 1u) == 0) return false;
    const uint32_t cpu = r.cpu.load(std::memory_order_seq_cst), dma = r.dma.load(std::memory_order_relaxed);
    if (r.count == 0 || r.count > 4096 || r.base == 0 || dma == cpu) return false;
    if (dma >= r.count) return false;   // a test moved the chip's index: the engine stops
    if (cpu >= r.count) {
        ossim::AddReport("chip", "TX ring " + std::to_string(driverRing) + " CPU index outside the ring");
        return false;
    }
    uint64_t descAddr = (uint64_t)r.base + 16ull * dma;
    std::vector<uint8_t> desc(16);
    bool ok = ossim::DmaRead(slot_, descAddr, desc.data(), 16);
    TxRecord rec;
    rec.ring = driverRing;
    if (ok) {
        // Addresses have 36 bits, the top four from DW3; the length is 14 bits in the upper half
        // of DW1.
        uint64_t addr = Get32(desc, 0) | ((uint64_t)(Get32(desc, 12) & 0xF) << 32);
        uint32_t len = (Get32(desc, 4) >> 16) & 0x3FFF;
        rec.bytes.resize(len);
        // The DMA read inside this condition fills rec.bytes for each ring; the ring test has to
        // stay behind it, or commands and management frames would be recorded as zeros.
        if (len != 0 && ossim::DmaRead(slot_, addr, rec.bytes.data(), len) && (driverRing == 0 || driverRing == 1) &&
            len >= 64) {
            rec.token = Get16(rec.bytes, 0x20) & 0x7FFF;
            rec.queueIndex = (uint8_t)((Get32(rec.bytes, 0) >> 26) & 0x1F);
            // A data buffer holds only descriptors; the frame lies elsewhere, with its address at
            // 0x28 and its 12-bit length at 0x2C.
            uint32_t frameAddr = Get32(rec.bytes, 0x28);
            uint32_t frameLen = Get32(rec.bytes, 0x2C) & 0xFFF;
            rec.frame.resize(frameLen);
            if (frameLen != 0) ossim::DmaRead(slot_, frameAddr, rec.frame.data(), frameLen);
            // From here on the token is owed to the driver, whatever becomes of the frame.
            unreported_.push_back({rec.token, rec.queueIndex});
        } else if (driverRing == 2 && len > 32 && rec.bytes.size() == len) {
            // A management frame behind its 32-byte transmit descriptor:
            // header format 2 and the long form in DW1, the byte count in DW0
            // (a command or download buffer carries header format 1).
            uint32_t dw0 = Get32(rec.bytes, 0), dw1 = Get32(rec.bytes, 4);
            if (((dw1 >> 13) & 3) == 2 && (dw1 & (1u << 15)) != 0 && (dw0 & 0xFFFF) == len) {
                rec.frame.assign(rec.bytes.begin() + 32, rec.bytes.end());
                rec.queueIndex = (uint8_t)((dw0 >> 26) & 0x1F);
                // DW5: a status id with the transmit-status request bits
                // (9, 10) gets a transmit-done event, acknowledged, with
                // the detail-valid flag.
                uint32_t dw5 = Get32(rec.bytes, 20);
                if ((dw5 & (1u << 10)) != 0 && (dw5 & 0xFF) != 0) {
                    const uint8_t status = FaultHitLocked("unacknowledged", 2, nullptr) ? 1 : 0;
                    std::vector<uint8_t> done =
                        BuildEvent(0x0F /* transmit done */, 0, {(uint8_t)(dw5 & 0xFF), status, 0, 0, 0, 1, 0, 0});
                    Fault* late = nullptr;
                    const uint8_t sub = rec.frame.size() >= 24 ? (uint8_t)(rec.frame[0] >> 4) : 0xFF;
                    for (auto& [id, f] : faults_) {
                        if (f.what == "late-management" && f.remaining > 0 && f.value == sub &&
                            (rec.frame[0] & 0x0C) == 0) {
                            f.remaining--;
                            f.fired++;
                            late = &f;
                            break;
                        }
                    }
                    // Exactly one path delivers the transmit-done: the delayed release, the air
                    // hook, or this event at once. An unacknowledged fault skips the air hook's
                    // status, because the result is already decided.
                    if (late != nullptr) {
                        rec.late = true;
                        rec.lateDelay100ns = late->delay100ns;
                        rec.lateEvent = std::move(done);
                    } else if (status == 0 && airStatus_) {
                        rec.airStatusId = (uint8_t)(dw5 & 0xFF);   // the air tells
                    } else {
                        rxQueue_[1].push_back(std::move(done));
                    }
                }
            }
        }
        // The fault holds back only the done bit in the descriptor; index and interrupt status
        // move on as usual, so the driver sees a completion without its mark.
        if (!FaultHitLocked("withhold-dma-done", driverRing, nullptr)) {
            uint32_t dw1 = Get32(desc, 4) | 0x80000000u;
            std::vector<uint8_t> w(4);
            Put32(w, 0, dw1);
            ossim::DmaWrite(slot_, descAddr + 4, w.data(), 4);
        }
    }
    tx_seen_.push_back(std::move(rec));
    // Published after the done bit is written, so a driver that follows the index finds the
    // descriptor finished. In a ring of 256, index 255 is followed by 0.
    r.dma.store((dma + 1) % r.count, std::memory_order_release);
    // Transmit rings use the status bits from 4 up, so hardware ring 15 sets bit 19; receive rings
    // 0 and 1 use bits 0 and 1.
    intStatus_.fetch_or(1u << (4 + hw), std::memory_order_seq_cst);
    return true;
}

// Puts one queued buffer into the next descriptor. The ring checks and the descriptor read come
// before the queue is touched, so content waits there until the driver offers room.
bool Kq5210::RxStepLocked(int ring) {
    if (rxQueue_[ring].empty()) return false;
    if ((regs_[kqreg::kWpdmaGloCfg] & 4u) == 0) return false;
    Ring& r = rx_[ring];
    const uint32_t dma = r.dma.load(std::memory_order_relaxed);
    if (r.count == 0 || r.count > 512 || r.base == 0 || dma >= r.count) return false;
    if (dma == r.cpu.load(std::memory_order_relaxed)) return false;   // every buffer is the driver's: full
    uint64_t descAddr = (uint64_t)r.base + 16ull * dma;
    std::vector<uint8_t> desc(16);
    if (!ossim::DmaRead(slot_, descAddr, desc.data(), 16)) return false;
    uint32_t bufAddr = Get32(desc, 0);
    uint32_t offered = (Get32(desc, 4) >> 16) & 0x3FFF;
    std::vector<uint8_t> content = std::move(rxQueue_[ring].front());
    rxQueue_[ring].pop_front();
    uint32_t len = (uint32_t)content.size();
    // A longer buffer is truncated, and the rest is lost: it has already left the queue.
    if (len > offered) len = offered;   // the chip never writes past the offered size
    if (len != 0) ossim::DmaWrite(slot_, bufAddr, content.data(), len);
    uint32_t reported = len;
    Fault* f = nullptr;
    if (FaultHitLocked("rx-length", kRxRingId + ring, &f)) reported = f->value;
    uint32_t dw1 = ((reported & 0x3FFFu) << 16);
    if (!FaultHitLocked("withhold-dma-done", kRxRingId + ring, nullptr)) dw1 |= 0x80000000u;
    std::vector<uint8_t> w(4);
    Put32(w, 0, dw1);
    ossim::DmaWrite(slot_, descAddr + 4, w.data(), 4);
    r.dma.store((dma + 1) % r.count, std::memory_order_release);
    intStatus_.fetch_or(1u << ring, std::memory_order_seq_cst);
    return true;
}

// Accepts only ring 3 buffers of at least 64 bytes whose own length field equals their size. When
// it returns false, out is unchanged. The payload pointer leads into rec.bytes, so it lasts only
// as long as the record; a bare header gives size 0.
bool ParseRuntimeCommand(const Kq5210::TxRecord& rec, RuntimeCommand* out) {
    constexpr size_t kHeader = 64;
    const std::vector<uint8_t>& b = rec.bytes;
    if (rec.ring != 3 || b.size() < kHeader) return false;
    if ((uint16_t)(b[0] | (b[1] << 8)) != b.size() || (uint16_t)(b[0x22] | (b[0x23] << 8)) != 0x8000) return false;
    out->id = b[0x24];
    out->seq = b[0x27];
    out->payload = b.data() + kHeader;
    out->size = b.size() - kHeader;
    return true;
}

}  // namespace sim
