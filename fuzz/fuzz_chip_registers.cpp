// The chip's register values, as a faulty or hostile device could answer
// them, while the driver services an interrupt: the interrupt status, the
// receive and transmit rings' DMA indices and sizes, the ownership and sleep
// registers and the firmware signal.  The chip then hands up an event and a
// frame as usual, and the driver's interrupt, ring service and event
// dispatch run on whatever the registers said.
// Input: records of 5 bytes {register selector, u32 value}: the selector
// (modulo the table below) picks the register, and the value answers its
// next read (the values of one register in input order; once they are used
// up, the register reads as the chip has it).
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "fuzz/fuzz_adapter.h"
#include "fuzz/fuzz_hif_rig.h"

namespace {

constexpr uint32_t kRegisters[] = {
    sim::kqreg::kIntStatus,
    sim::kqreg::kIntEnable,
    sim::kqreg::kOwn,
    sim::kqreg::kMcuSignal,
    sim::kqreg::kSleepReq,
    sim::kqreg::kDmaBusy,
    sim::kqreg::kRxRingBase + 0x04,   // RX ring 0 size
    sim::kqreg::kRxRingBase + 0x0C,   // RX ring 0 DMA index
    sim::kqreg::kRxRingBase + 0x14,   // RX ring 1 size
    sim::kqreg::kRxRingBase + 0x1C,   // RX ring 1 DMA index
    sim::kqreg::kTxRingBase + 0x0C,   // TX hardware ring 0 DMA index
    sim::kqreg::kTxRingBase + 0x1C,   // ring 1
    sim::kqreg::kTxRingBase + 0x3C,   // ring 3 (commands)
    sim::kqreg::kTxRingBase + 0xFC,   // ring 15 (management)
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kqfuzz::HifRig* rig = kqfuzz::SetupHifRig();
    std::map<uint32_t, std::deque<uint32_t>> answers;
    for (size_t at = 0; at + 5 <= size && at < 5 * 64; at += 5) {
        uint32_t value;
        memcpy(&value, data + at + 1, 4);
        answers[kRegisters[data[at] % (sizeof(kRegisters) / sizeof(kRegisters[0]))]].push_back(value);
    }
    rig->chip->FaultReadOverride([&answers](uint32_t offset, uint32_t* value) {
        auto it = answers.find(offset);
        if (it == answers.end() || it->second.empty()) return false;
        *value = it->second.front();
        it->second.pop_front();
        return true;
    });
    // An event (an unknown id: traced and dropped) and a short data frame.
    rig->chip->InjectRx(1, sim::Kq5210::BuildEvent(0x7E, 0, std::vector<uint8_t>(8, 0)));
    std::vector<uint8_t> frame(24 + 8, 0);
    frame[0] = 0x08;
    rig->chip->InjectRx(0, sim::Kq5210::BuildRxFrame(frame));
    rig->chip->WaitIdle();
    KeFlushQueuedDpcs();
    rig->chip->FaultReadOverride(nullptr);
    // Whatever the values left behind is drained with the chip's own.
    rig->chip->WaitIdle();
    KeFlushQueuedDpcs();
    rig->chip->ClearFaults();
    kqfuzz::EndInput();
    return 0;
}
