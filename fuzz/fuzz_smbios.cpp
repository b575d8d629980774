// The SMBIOS walks (system product name, processor manufacturer) over
// arbitrary structure tables in a buffer of exactly the input's size.  A
// found text is terminated inside its buffer and holds no NUL before its
// end; a text not found stays empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_adapter.h"
#include "hal/common/SmBios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t len = 0;
    UCHAR* table = kqfuzz::ExactCopy(data, size, 0, &len);
    for (int processor = 0; processor < 2; processor++) {
        UCHAR text[SMBIOS_TEXT_CHARS];
        memset(text, 0xCC, sizeof(text));
        BOOLEAN found = processor ? SmBiosProcessorInfoType(table, (ULONG)len, text)
                                  : SmBiosSysInfoType(table, (ULONG)len, text);
        if (text[SMBIOS_TEXT_CHARS - 1] != 0) abort();
        if (!found && text[0] != 0) abort();
    }
    free(table);
    kqfuzz::EndInput();
    return 0;
}
