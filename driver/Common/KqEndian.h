// Little-endian values in frames, descriptors and firmware records: read
// and written a byte at a time, whatever the alignment.  (PutLe16 is in
// KqBase.h.)
#pragma once

#include "Common/KqBase.h"

static KQ_FORCEINLINE USHORT GetLe16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }

static KQ_FORCEINLINE ULONG GetLe32(const UCHAR* p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

static KQ_FORCEINLINE void PutLe32(PUCHAR p, ULONG v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
    p[3] = (UCHAR)(v >> 24);
}

// Two MAC addresses compared as one 4-byte and one 2-byte value, inline:
// the receive path compares addresses per frame.
static KQ_FORCEINLINE BOOLEAN SameMacAddress(const UCHAR* a, const UCHAR* b) {
    return GetLe32(a) == GetLe32(b) && GetLe16(a + 4) == GetLe16(b + 4);
}
