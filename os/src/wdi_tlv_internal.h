// Internal to os/: the TLV reading and writing pieces the WDI message
// parsers and generators share.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "os/status.h"
#include "os/types.h"

namespace wditlv {

struct Tlv {
    USHORT type;
    USHORT length;
    const UCHAR* value;
};

// Reads the next TLV header and value; false at the end or when it runs past
// (then *status is NDIS_STATUS_BUFFER_OVERFLOW).
inline bool NextTlv(const UCHAR* buf, ULONG len, ULONG* pos, Tlv* out, NDIS_STATUS* status) {
    if (len - *pos == 0) return false;
    if (len - *pos < 4) {
        *status = NDIS_STATUS_BUFFER_OVERFLOW;
        return false;
    }
    out->type = (USHORT)(buf[*pos] | (buf[*pos + 1] << 8));
    out->length = (USHORT)(buf[*pos + 2] | (buf[*pos + 3] << 8));
    if (len - *pos - 4 < out->length) {
        *status = NDIS_STATUS_BUFFER_OVERFLOW;
        return false;
    }
    out->value = buf + *pos + 4;
    *pos += 4u + out->length;
    return true;
}

inline ULONG U32(const UCHAR* p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// The low `n` bytes of `v`, little-endian.
inline void Le(UCHAR* o, ULONG64 v, int n) {
    for (int i = 0; i < n; i++) o[i] = (UCHAR)(v >> (8 * i));
}

// Takes a copy of a once-only variable-length TLV (the host's vendor
// elements, say) into *out / *outLength, at most `max` bytes. A second one or
// an over-long one is invalid data; the copy is the caller's to free.
inline NDIS_STATUS CopyOnce(const Tlv& t, ULONG max, PUCHAR* out, USHORT* outLength) {
    if (t.length > max || *out != nullptr) return NDIS_STATUS_INVALID_DATA;
    if (t.length == 0) return NDIS_STATUS_SUCCESS;
    *out = static_cast<PUCHAR>(malloc(t.length));
    if (*out == nullptr) return NDIS_STATUS_RESOURCES;
    memcpy(*out, t.value, t.length);
    *outLength = t.length;
    return NDIS_STATUS_SUCCESS;
}

// A writer that stops at the first TLV that does not fit: Done() is then 0.
struct Writer {
    PUCHAR buf;
    ULONG cap;
    ULONG at = 0;
    bool ok = true;
    void Put(USHORT type, const void* v, ULONG n) {
        if (!ok || n > 0xFFFF || cap - at < 4 || cap - at - 4 < n) {
            ok = false;
            return;
        }
        buf[at] = (UCHAR)type;
        buf[at + 1] = (UCHAR)(type >> 8);
        buf[at + 2] = (UCHAR)n;
        buf[at + 3] = (UCHAR)(n >> 8);
        if (n) memcpy(buf + at + 4, v, n);
        at += 4 + n;
    }
    // Opens a container: returns where its header is.
    ULONG Open(USHORT type) {
        ULONG start = at;
        Put(type, nullptr, 0);
        return start;
    }
    void Close(ULONG start) {
        if (!ok) return;
        ULONG inner = at - start - 4;
        if (inner > 0xFFFF) {
            ok = false;
            return;
        }
        buf[start + 2] = (UCHAR)inner;
        buf[start + 3] = (UCHAR)(inner >> 8);
    }
    ULONG Done() const { return ok ? at : 0; }
};

// A writer that counts every byte and copies only while they fit: `used` is
// the size the whole message needs, `overflow` says it did not fit (a
// writer over no buffer only measures).
struct SizingWriter {
    PUCHAR p;
    ULONG capacity;
    ULONG used;
    bool overflow;
    void Put(const void* data, ULONG n) {
        if (!overflow && capacity - used >= n) {
            if (n != 0) memcpy(p + used, data, n);
        } else {
            overflow = true;
        }
        used += n;
    }
    void PutHeader(USHORT type, ULONG length) {
        UCHAR h[4] = {(UCHAR)type, (UCHAR)(type >> 8), (UCHAR)length, (UCHAR)(length >> 8)};
        Put(h, 4);
    }
    void PutValue(USHORT type, const void* data, ULONG n) {
        PutHeader(type, n);
        Put(data, n);
    }
};

}  // namespace wditlv
