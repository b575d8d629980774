// Feeds arbitrary control-device requests to an adapter opened through the
// simulated host: the sub-command, the input and output lengths and the
// output buffer's bytes come from the input, then firmware completion events
// with fuzzed bodies; every request left pending is cancelled.
//
// One adapter serves every input while it comes back to its start: after
// each input every pool tag's block count, the MAC table's free entries and
// the armed timers must be what they were once the adapter had opened.  An
// input that leaves any of them moved gets its adapter closed and unloaded
// (blocks left at the unload are a fault) and the next input a new one.
// With KQ_FUZZ_FRESH=1 every input opens its own adapter and closes it, so
// that a crash reproduces from its single input whatever ran before.
//
// Input: [u32 sub-command][u8 input length][u16 output length][u8 events]
//        then the output buffer's bytes, then the event bodies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_adapter.h"
#include "fuzz/fuzz_rest.h"
#include "ossim/control.h"
#include "ossim/devio.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"

namespace {

struct World {
    std::unique_ptr<sim::Kq5210> chip;
    std::unique_ptr<sim::SimHost> host;
    std::shared_ptr<ossim::DeviceFile> file;
    bool ok = false;
    kqfuzz::RestState start;
    World() {
        ossim::SetTraceOutput(ossim::TraceOutput::None);
        chip = std::make_unique<sim::Kq5210>();
        host = std::make_unique<sim::SimHost>();
        host->AttachDevice(chip->Slot());
        ok = host->Load() == STATUS_SUCCESS && host->Allocate() == NDIS_STATUS_SUCCESS &&
             host->Open() == NDIS_STATUS_SUCCESS &&
             ossim::OpenDevice("\\\\.\\KQXWLAN", ossim::Caller::Administrator, &file) == STATUS_SUCCESS;
        (void)chip->WaitIdle();
        start = kqfuzz::TakeRestState(Adapter());
    }
    PADAPTER_BLOCK Adapter() const { return static_cast<PADAPTER_BLOCK>(host->AdapterContext()); }
    // Closes and unloads; the number of pool tags still holding blocks.
    int TearDown() {
        if (file) ossim::CloseDevice(file);
        (void)host->Close();
        host->Free();
        int left = host->Unload();
        host.reset();
        chip.reset();
        return left;
    }
};

// Never destroyed at exit: the os layer may be gone before it.
std::unique_ptr<World>& Current() {
    static auto* w = new std::unique_ptr<World>();
    return *w;
}

World& TakeWorld() {
    if (!Current()) Current() = std::make_unique<World>();
    return *Current();
}

void GiveBackWorld() {
    World& w = *Current();
    if (!kqfuzz::FreshPerInput() && w.ok && kqfuzz::TakeRestState(w.Adapter()) == w.start) return;
    // What the adapter kept must go at its unload.
    if (w.TearDown() != 0) __builtin_trap();
    Current().reset();
}

// Sub-commands that rewrite the chip's own registers or configuration space
// at an address the caller picks: an administrator's power by design, and
// they would take the simulated chip apart rather than test the driver.
bool Excluded(uint32_t sub) { return sub == 0xFFFCF002 || sub == 0xFFFCF00C || sub == 0xFFFCF00D; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    World& w = TakeWorld();
    if (!w.ok) {
        GiveBackWorld();
        return 0;
    }
    uint32_t sub;
    std::memcpy(&sub, data, 4);
    // Most inputs name a real sub-command: the low byte picks one of them.
    static constexpr uint32_t kKnown[] = {0x0FFFC204, 0xFFFCF001, 0xFFFCF003, 0xFFFCF004, 0xFFFCF005, 0xFFFCF006,
                                          0xFFFCF007, 0xFFFCF008, 0xFFFCF009, 0xFFFCF00A, 0xFFFCF00B, 0xFFFCF00E,
                                          0xFFFCF00F, 0xFFFCF010, 0xFFFCF011, 0xFFFCF012, 0xFFFCF013, 0xFFFCF014,
                                          0xFFFCF016, 0xFFFCF017, 0xFFFCF100, 0xFFFCF101, 0xFFFCF102, 0xFFFCF105,
                                          0xFFFCF106};
    if ((sub >> 8) == 0) sub = kKnown[sub % (sizeof(kKnown) / sizeof(kKnown[0]))];
    if (Excluded(sub)) {
        GiveBackWorld();
        return 0;
    }
    size_t inputLength = data[4] % 9;
    size_t outputLength = (size_t)(data[5] | (data[6] << 8)) % 1024;
    int events = data[7] % 4;
    data += 8;
    size -= 8;
    std::vector<uint8_t> input(inputLength, 0);
    for (size_t i = 0; i < inputLength && i < 4; ++i) input[i] = (uint8_t)(sub >> (8 * i));
    std::vector<uint8_t> output(outputLength, 0);
    size_t take = size < outputLength ? size : outputLength;
    if (take) std::memcpy(output.data(), data, take);
    data += take;
    size -= take;

    auto request = ossim::DeviceIoControl(w.file.get(), 0x00170002, input, output);
    static constexpr uint8_t kEvents[] = {0x05, 0x17, 0x44, 0x7C};
    for (int e = 0; e < events && size >= 2; ++e) {
        uint8_t id = kEvents[data[0] % 4];
        size_t bodyLength = data[1] % 2 == 0 ? (id == 0x05 ? 8 : id == 0x7C ? 464 : 264) : data[1];
        data += 2;
        size -= 2;
        std::vector<uint8_t> body(bodyLength, 0);
        size_t n = size < bodyLength ? size : bodyLength;
        if (n) std::memcpy(body.data(), data, n);
        data += n;
        size -= n;
        w.chip->InjectRx(1, sim::Kq5210::BuildEvent(id, 0, body));
    }
    (void)w.chip->WaitIdle();
    if (!request->Done()) request->Cancel();
    // A request still queued now is cancelled; one a firmware event already
    // took completes on the event's path: either way it ends.
    if (!request->Wait(100'000'000)) __builtin_trap();
    // An overrun of a request's buffer or a request completed twice is a fault.
    for (const ossim::Report& r : ossim::Reports())
        if (r.kind == "ioctl") __builtin_trap();
    // Nothing kept from one input to the next: the verifier's reports, the
    // trace ring and the chip's record of what the driver sent.
    ossim::ClearReports();
    ossim::ClearTrace();
    (void)w.chip->TakeTx();
    GiveBackWorld();
    return 0;
}
