// The firmware's diagnostics commands (sim/chip/Kq5210Diag.h).
#include "sim/chip/Kq5210Diag.h"

#include <cstring>
#include <vector>

namespace sim {

namespace {
// Answers the driver's diagnostics commands from a small register map and from echoes of the
// request. A command arrives through the chip's hook, its answer is built under the lock, and the
// event goes back on ring 1 with the command's sequence number. Tests and commands share the same
// registers, so a value set on one side is seen on the other. Commands that are unknown or too
// short get no answer.
uint32_t Get32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
// Lowest byte first: 0x600D is stored as 0D 60 00 00.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
}  // namespace

void Kq5210Diag::Attach(Kq5210& chip) {
    chip.AddCommandHook([this](Kq5210& c, const Kq5210::TxRecord& rec) { OnCommand(c, rec); });
}

void Kq5210Diag::SetRegister(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    registers_[address] = value;
}

uint32_t Kq5210Diag::Register(uint32_t address) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = registers_.find(address);
    // An address never written reads as 0, and looking it up adds no entry.
    return it == registers_.end() ? 0 : it->second;
}

void Kq5210Diag::Silence(int count) {
    std::lock_guard<std::mutex> g(mu_);
    // Replaces any remaining count rather than adding to it; 0 ends the silence.
    silent_ = count;
}

int Kq5210Diag::Answered() {
    std::lock_guard<std::mutex> g(mu_);
    return answered_;
}

void Kq5210Diag::OnCommand(Kq5210& chip, const Kq5210::TxRecord& rec) {
    RuntimeCommand cmd;
    if (!ParseRuntimeCommand(rec, &cmd)) return;
    const std::vector<uint8_t>& b = rec.bytes;
    const uint8_t id = cmd.id;
    const uint8_t seq = cmd.seq;
    const uint8_t* p = cmd.payload;
    const size_t n = cmd.size;
    std::vector<uint8_t> body;
    uint8_t event = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        switch (id) {
            case kCmdAccessReg: {
                if (n < 8) return;
                uint32_t address = Get32(p), value = Get32(p + 4);
                // A write sends nothing back; a read (query, flag 0 at 0x26) answers.
                bool query = b[0x26] == 0;
                if (!query) {
                    registers_[address] = value;
                    return;
                }
                body.assign(8, 0);
                Put32(body.data(), address);
                auto it = registers_.find(address);
                Put32(body.data() + 4, it == registers_.end() ? 0 : it->second);
                event = kEventAccessReg;
                break;
            }
            case kCmdCoexCtrl:
                // 464 bytes is both the least accepted and the size of the answer; anything beyond
                // is cut off.
                if (n < 464) return;
                body.assign(p, p + 464);
                body[0] ^= 0x80;   // the firmware marks its answer
                event = kEventCoexCtrl;
                break;
            case kCmdChipConfig:
                if (n < 328 || b[0x26] != 0) return;
                body.assign(p, p + 328);
                // Overwrites the first 18 bytes, without a terminator; the other 310 echo the
                // request.
                std::memcpy(body.data(), "KQ5210 chip config", 18);
                event = kEventChipConfig;
                break;
            case kCmdSwDbgCtrl:
                if (n < 8) return;
                body.assign(264, 0);
                std::memcpy(body.data(), p, 8);
                Put32(body.data() + 8, 0x600D);   // "handled"
                event = kEventSwDbgCtrl;
                break;
            default:
                return;
        }
        // Reached only when an answer is ready, so register writes and rejected commands don't use
        // up the count. Swallowed answers aren't counted as answered.
        if (silent_ > 0) {
            --silent_;
            return;
        }
        ++answered_;
    }
    // Sent without the lock, so a command triggered by this event can enter here again.
    chip.InjectRx(1, Kq5210::BuildEvent(event, seq, body));
}

}  // namespace sim
