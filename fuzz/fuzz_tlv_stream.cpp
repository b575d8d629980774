// Fuzzes the driver's TLV reader: reads every record, steps into each one as
// if it were a container, and checks that every value lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Common/TlvStream.h"
#include "fuzz/fuzz_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The stream and buffer pools of one input, destroyed after it.
    if (TlvMemInit(4, 0, 1, 1, 0x1000) != 0) abort();
    // An exact-size copy so that the address sanitizer sees any overrun.
    std::vector<uint8_t> copy(data, data + size);
    PTLV_STREAM s = TlvsOpen(copy.data(), (ULONG)copy.size(), 0);
    if (s == nullptr) abort();
    USHORT type = 0, length = 0;
    PUCHAR value = nullptr;
    ULONG steps = 0;
    while (TlvRead(s, &type, &length, &value) != 0) {
        if (value < copy.data() || value + length > copy.data() + copy.size()) abort();
        // Enter whatever looks like a container (odd types), skip the others.
        if ((type & 1) != 0) TlvsEnterNested(s);
        if (++steps > size) abort();   // every read consumes at least its header
    }
    TlvsClose(s);
    if (TlvMemDeInit() != 0) abort();
    kqfuzz::EndInput();
    return 0;
}
