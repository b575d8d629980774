// A deliberate LP64 assumption: compiles on Linux, must fail the Windows check.
#include "Common/KqBase.h"

struct LP64Record {
    unsigned long Length;   // 8 bytes on Linux, 4 on Windows
    ULONG Tag;
};
static_assert(sizeof(LP64Record) == 16, "assumes unsigned long is 64-bit");
