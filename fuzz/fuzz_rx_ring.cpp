// Arbitrary receive buffers (descriptor, groups, payload) delivered by the
// chip model on a receive ring and serviced by the driver's ring service;
// frames go on to the receive entry (its descriptor parser reads only what
// the ring length covers), events to the firmware event dispatcher.
// Input: byte 0 bit 0 selects the ring, bit 1 makes the chip report a length
// taken from bytes 1-2 instead of the real one; the rest is the buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_adapter.h"
#include "fuzz/fuzz_hif_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kqfuzz::HifRig* rig = kqfuzz::SetupHifRig();
    if (size < 3) return 0;
    int ring = data[0] & 1;
    if (data[0] & 2) rig->chip->FaultRxLength(ring, (uint32_t)(data[1] | (data[2] << 8)));
    std::vector<uint8_t> content(data + 3, data + size);
    if (content.size() > 4096) content.resize(4096);
    rig->chip->InjectRx(ring, std::move(content));
    rig->chip->WaitIdle();
    KeFlushQueuedDpcs();
    rig->chip->ClearFaults();
    kqfuzz::EndInput();
    return 0;
}
