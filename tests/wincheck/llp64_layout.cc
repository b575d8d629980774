// The same record written with the Windows types holds on both targets.
#include "Common/KqBase.h"

struct LLP64Record {
    ULONG Length;
    ULONG Tag;
};
static_assert(sizeof(LLP64Record) == 8, "ULONG is 32-bit everywhere");
