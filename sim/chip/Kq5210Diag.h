// The KQ5210 firmware's diagnostics commands, as the control device reaches
// them: register access beyond the host window (CMD_ID_ACCESS_REG), the
// coexistence and chip-configuration queries, and software debug control.
// Each query is answered with its event, sequence number echoed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "sim/chip/Kq5210Model.h"

namespace sim {

class Kq5210Diag {
public:
    static constexpr uint8_t kCmdCoexCtrl = 0x7C;
    static constexpr uint8_t kCmdAccessReg = 0xC0;
    static constexpr uint8_t kCmdSwDbgCtrl = 0xC4;
    static constexpr uint8_t kCmdChipConfig = 0xCA;
    static constexpr uint8_t kEventAccessReg = 0x05;
    static constexpr uint8_t kEventSwDbgCtrl = 0x17;
    static constexpr uint8_t kEventChipConfig = 0x44;
    static constexpr uint8_t kEventCoexCtrl = 0x7C;

    // Hooks the diagnostics onto the chip's command ring.
    void Attach(Kq5210& chip);

    // Firmware-side registers (addresses above 0xFFFF) read and written by
    // CMD_ID_ACCESS_REG.
    void SetRegister(uint32_t address, uint32_t value);
    uint32_t Register(uint32_t address);
    // The next `count` queries get no answer (a silent firmware).
    void Silence(int count);
    int Answered();

private:
    void OnCommand(Kq5210& chip, const Kq5210::TxRecord& rec);
    std::mutex mu_;
    std::map<uint32_t, uint32_t> registers_;
    int silent_ = 0;
    int answered_ = 0;
};

}  // namespace sim
