// libFuzzer target: the RAM-code and ROM-patch parsers over arbitrary files.
// Every region the parser accepts must lie inside the file.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_adapter.h"
#include "hal/chip/Kq5210Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        ossim::SetTraceOutput(ossim::TraceOutput::None);
        return true;
    }();
    (void)quiet;
    if (size > 1u << 20) return 0;
    // A copy of exactly `size` bytes so the sanitizer sees any over-read.
    std::vector<uint8_t> file(data, data + size);
    const UCHAR* p = file.empty() ? nullptr : file.data();
    KQ5210_RAM_IMAGE image;
    if (Kq5210ParseRamCode(p, (ULONG)size, &image) == STATUS_SUCCESS) {
        if (image.RegionCount > KQ5210_RAM_MAX_REGIONS) abort();
        for (ULONG k = 0; k < image.RegionCount; k++) {
            const KQ5210_RAM_REGION& r = image.Regions[k];
            if ((uint64_t)r.FileOffset + r.Length > size) abort();
            volatile uint8_t sink = 0;
            for (ULONG i = 0; i < r.Length; i++) sink = sink + p[r.FileOffset + i];
            (void)sink;
        }
    }
    KQ5210_ROM_PATCH patch;
    if (Kq5210ParseRomPatch(p, (ULONG)size, &patch) == STATUS_SUCCESS) {
        if (patch.Body != p + 30 || patch.BodyLength + 30 != size) abort();
    }
    kqfuzz::EndInput();
    return 0;
}
