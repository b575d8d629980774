// A bounded little-endian reader over firmware-supplied bytes.  Every read
// checks Remaining() first and fails (returns FALSE, leaves the output
// zeroed) on a short buffer; nothing is ever read past the end.
#pragma once

#include "Common/KqBase.h"

// A cursor over bytes it does not own, so the buffer must outlive the reader. FwReaderInit sets it
// up, the sequential reads all end in FwReaderBytes, which checks the bounds and advances Pos, and
// the At forms run the same code on a copy. Pos never passes Size, which keeps the unsigned
// subtraction in FwReaderRemaining from wrapping.
typedef struct _FW_READER {
    const UCHAR* Data;
    ULONG Size;
    ULONG Pos;
} FW_READER;

static KQ_FORCEINLINE void FwReaderInit(FW_READER* r, const VOID* data, ULONG size) {
    r->Data = (const UCHAR*)data;
    r->Size = (data != NULL) ? size : 0;
    r->Pos = 0;
}
static KQ_FORCEINLINE ULONG FwReaderRemaining(const FW_READER* r) { return r->Size - r->Pos; }
static KQ_FORCEINLINE BOOLEAN FwReaderSeek(FW_READER* r, ULONG offset) {
    // An offset equal to Size is accepted and leaves nothing to read.
    if (offset > r->Size) {
        return FALSE;
    }
    r->Pos = offset;
    return TRUE;
}
static KQ_FORCEINLINE BOOLEAN FwReaderSkip(FW_READER* r, ULONG n) {
    // Comparing n with what is left, not Pos + n with Size, cannot overflow for a huge n.
    if (FwReaderRemaining(r) < n) {
        return FALSE;
    }
    r->Pos += n;
    return TRUE;
}
static KQ_FORCEINLINE BOOLEAN FwReaderBytes(FW_READER* r, VOID* out, ULONG n) {
    UCHAR* o = (UCHAR*)out;
    if (FwReaderRemaining(r) < n) {
        // A short read consumes nothing: with 3 bytes left, a 32-bit read gives 0 and Pos stays.
        for (ULONG i = 0; i < n; i++) {
            o[i] = 0;
        }
        return FALSE;
    }
    for (ULONG i = 0; i < n; i++) {
        o[i] = r->Data[r->Pos + i];
    }
    r->Pos += n;
    return TRUE;
}
static KQ_FORCEINLINE BOOLEAN FwReaderU8(FW_READER* r, UCHAR* v) { return FwReaderBytes(r, v, 1); }
static KQ_FORCEINLINE BOOLEAN FwReaderU16(FW_READER* r, USHORT* v) {
    UCHAR b[2];
    // Bytes 34 12 give 0x1234, whatever the buffer's alignment.
    BOOLEAN ok = FwReaderBytes(r, b, 2);
    *v = (USHORT)(b[0] | (b[1] << 8));
    return ok;
}
static KQ_FORCEINLINE BOOLEAN FwReaderU32(FW_READER* r, ULONG* v) {
    UCHAR b[4];
    BOOLEAN ok = FwReaderBytes(r, b, 4);
    *v = (ULONG)b[0] | ((ULONG)b[1] << 8) | ((ULONG)b[2] << 16) | ((ULONG)b[3] << 24);
    return ok;
}
// Reads at an absolute offset without moving the cursor.
static KQ_FORCEINLINE BOOLEAN FwReaderU8At(const FW_READER* r, ULONG off, UCHAR* v) {
    FW_READER c = *r;
    return FwReaderSeek(&c, off) && FwReaderU8(&c, v);
}
static KQ_FORCEINLINE BOOLEAN FwReaderU16At(const FW_READER* r, ULONG off, USHORT* v) {
    FW_READER c = *r;
    *v = 0;
    return FwReaderSeek(&c, off) && FwReaderU16(&c, v);
}
static KQ_FORCEINLINE BOOLEAN FwReaderU32At(const FW_READER* r, ULONG off, ULONG* v) {
    FW_READER c = *r;
    *v = 0;
    return FwReaderSeek(&c, off) && FwReaderU32(&c, v);
}
static KQ_FORCEINLINE BOOLEAN FwReaderBytesAt(const FW_READER* r, ULONG off, VOID* out, ULONG n) {
    FW_READER c = *r;
    if (!FwReaderSeek(&c, off)) {
        // Parking the copy at the end makes FwReaderBytes zero the output and fail for any nonzero
        // n.
        c.Pos = c.Size;
    }
    return FwReaderBytes(&c, out, n);
}
