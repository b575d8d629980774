// The commands the driver sends to the chip's scan firmware: scan requests,
// cancels, domains and BSS activations of any bytes are read within their
// bounds; every scan that starts is ended by the cancel that follows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_adapter.h"
#include "ossim/control.h"
#include "sim/chip/Kq5210Scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::air::Medium* medium = new sim::air::Medium();
    static sim::Kq5210Scan* engine = [] {
        ossim::MarkCurrentThreadAsHost();
        auto* e = new sim::Kq5210Scan(*medium);
        e->SetSink([](int, std::vector<uint8_t>) {});
        return e;
    }();
    if (size < 1) return 0;
    static const uint8_t kIds[] = {0x03, 0x1B, 0x0F, 0x11, 0x1A};
    std::vector<uint8_t> command(64 + size - 1, 0);
    command[0] = (uint8_t)command.size();
    command[1] = (uint8_t)(command.size() >> 8);
    command[0x23] = 0x80;
    command[0x24] = kIds[data[0] % sizeof(kIds)];
    for (size_t i = 1; i < size; i++) command[64 + i - 1] = data[i];
    (void)engine->OnCommand((data[0] & 0x80) ? 2 : 3, command);
    std::vector<uint8_t> cancel(68, 0);
    cancel[0] = 68;
    cancel[0x23] = 0x80;
    cancel[0x24] = 0x1B;
    (void)engine->OnCommand(3, cancel);
    while (engine->Scanning()) ossim::SleepFor100ns(10000);
    kqfuzz::EndInput();
    return 0;
}
