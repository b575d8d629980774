// Our WDI TLV parser and generator: one table-driven engine, and the message
// descriptors of the tasks, properties and indications we handle.
#include <stdlib.h>
#include <string.h>

#include "os/wdi.h"
#include "wdi_tlv_internal.h"

namespace {

// Bounded reader over one TLV stream: every read is checked against the
// bytes that remain.
struct Reader {
    const UCHAR* p;
    // Falls by what Take hands out, so p plus remaining is at every moment the end of the stream;
    // the two have to change together.
    ULONG remaining;
    bool Take(ULONG n, const UCHAR** out) {
        // Compares counts instead of forming p + n, so a length from the wire cannot carry a
        // pointer past the buffer. On failure p, remaining and *out are left as they were.
        if (remaining < n) return false;
        *out = p;
        p += n;
        remaining -= n;
        return true;
    }
};

using Writer = wditlv::SizingWriter;

// The record is untyped memory addressed by byte offsets out of the descriptor, so counts go
// through memcpy, here and in WriteCount, and not through a cast pointer that would assume
// alignment and type.
ULONG ReadCount(const UCHAR* record, ULONG offset) {
    ULONG v;
    memcpy(&v, record + offset, sizeof(v));
    return v;
}
void WriteCount(UCHAR* record, ULONG offset, ULONG v) { memcpy(record + offset, &v, sizeof(v)); }

// The message itself is depth 0 and each container adds one, so depths 0 to 4 are accepted.
// Parsing, generating and cleanup use the same bound and have to agree on it.
constexpr ULONG kMaxDepth = 4;
// ParseStream keeps one bit per field index, formed as 1u << i. A table with more than 32 fields
// would need an undefined shift, so it is refused there.
constexpr ULONG kMaxFields = 32;

NDIS_STATUS ParseStream(const WDI_TLV_MESSAGE* msg, const UCHAR* buffer, ULONG length, UCHAR* record, ULONG depth);
void CleanupRecord(const WDI_TLV_MESSAGE* msg, UCHAR* record, ULONG depth);

WDI_TLV_LIST_REF* ListRef(UCHAR* record, const WDI_TLV_FIELD& f) { return (WDI_TLV_LIST_REF*)(record + f.Offset); }
const WDI_TLV_LIST_REF* ListRef(const UCHAR* record, const WDI_TLV_FIELD& f) {
    return (const WDI_TLV_LIST_REF*)(record + f.Offset);
}

// The packed size of a struct's (or an element's) pieces; 0 for a layout
// whose pieces do not fit the record they describe.
ULONG PiecesWireSize(const WDI_TLV_MESSAGE* pieces, ULONG recordSize) {
    // With pieces of 1 byte at offset 0 and 4 bytes at offset 4 in an 8-byte record, the packed
    // size is 5: the gap between them does not travel.
    ULONG total = 0;
    for (ULONG i = 0; i < pieces->FieldCount; ++i) {
        const WDI_TLV_FIELD& p = pieces->Fields[i];
        // The subtraction comes second because the first test has shown that it cannot wrap. A
        // 4-byte piece at offset 6 of an 8-byte record fails, 4 being more than 2, and the 0 makes
        // callers refuse the layout.
        if (p.Offset > recordSize || p.Size > recordSize - p.Offset) return 0;
        total += p.Size;
    }
    return total;
}
// Spreads `wire` (at least the pieces' packed size) over the record.
void UnpackPieces(const WDI_TLV_MESSAGE* pieces, const UCHAR* wire, UCHAR* record) {
    // Record bytes that no piece covers keep their earlier content, which is zero because callers
    // unpack into a record or element array that was cleared first.
    for (ULONG i = 0; i < pieces->FieldCount; ++i) {
        const WDI_TLV_FIELD& p = pieces->Fields[i];
        memcpy(record + p.Offset, wire, p.Size);
        wire += p.Size;
    }
}
ULONG ElementWireSize(const WDI_TLV_FIELD& f) {
    // An element without a piece table is packed exactly as it lies in memory. A result of 0 means
    // a layout that cannot be used, and callers test for it before they divide by it.
    return f.Children != NULL ? PiecesWireSize(f.Children, f.Size) : f.Size;
}

NDIS_STATUS ParseListRef(const WDI_TLV_FIELD& f, const UCHAR* value, ULONG len, UCHAR* record, bool seen) {
    ULONG wire = ElementWireSize(f);
    // The zero test has to stand before the modulo, which would otherwise divide by zero. With
    // 6-byte elements a length of 18 gives three of them and 20 is refused.
    if (seen || wire == 0 || len % wire != 0) return NDIS_STATUS_INVALID_DATA;
    ULONG count = len / wire;
    // A MaxCount of 0 means no limit here. The in-record kinds take it literally, and there it
    // would admit nothing.
    if (f.MaxCount != 0 && count > f.MaxCount) return NDIS_STATUS_INVALID_DATA;
    WDI_TLV_LIST_REF* ref = ListRef(record, f);
    // An empty list is valid: the reference stays as the cleared record left it, with no elements
    // and no memory to free.
    if (count == 0) return NDIS_STATUS_SUCCESS;
    // calloc checks the product for overflow and clears the array, so the padding between unpacked
    // pieces is zero. The allocation is sized by f.Size, the size in memory, which can be larger
    // than the wire size.
    UCHAR* elements = (UCHAR*)calloc(count, f.Size);
    if (elements == NULL) return NDIS_STATUS_RESOURCES;
    for (ULONG k = 0; k < count; ++k) {
        if (f.Children != NULL) UnpackPieces(f.Children, value + k * wire, elements + k * f.Size);
        else memcpy(elements + k * f.Size, value + k * wire, wire);
    }
    // The reference is filled in after the last step that can fail, so an error leaves it empty.
    // OwnsMemory tells CleanupRecord that the array is the parser's to free; an array with the
    // flag clear is left alone.
    ref->Elements = elements;
    ref->ElementCount = count;
    ref->OwnsMemory = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ParseRepeatedContainerRef(const WDI_TLV_FIELD& f, const UCHAR* value, ULONG len, UCHAR* record,
                                      ULONG depth) {
    // Runs once per TLV of this type and appends one element each time, so the count in the
    // reference doubles as the write position and must start at zero.
    WDI_TLV_LIST_REF* ref = ListRef(record, f);
    if (f.Children == NULL || f.Size == 0 || (f.MaxCount != 0 && ref->ElementCount >= f.MaxCount))
        return NDIS_STATUS_INVALID_DATA;
    // If realloc fails, the old block stays valid and is still held by the reference, so the
    // cleanup of the refused message frees it. On the first element the pointer is NULL and
    // realloc acts as malloc.
    UCHAR* grown = (UCHAR*)realloc(ref->Elements, (size_t)(ref->ElementCount + 1) * f.Size);
    if (grown == NULL) return NDIS_STATUS_RESOURCES;
    // Stored before anything else can fail, since the old address may be gone by now. Nested
    // references inside moved elements stay good, because they point to heap blocks of their own.
    ref->Elements = grown;
    ref->OwnsMemory = 1;
    UCHAR* child = grown + (size_t)ref->ElementCount * f.Size;
    // realloc leaves the new tail undefined, whereas the nested parse reads counts and list
    // references from the record and relies on finding zeros there.
    memset(child, 0, f.Size);
    // Counted before the parse so that a child that fails half-way is
    // cleaned up with the others.
    ref->ElementCount++;
    return ParseStream(f.Children, value, len, child, depth + 1);
}

NDIS_STATUS ParseField(const WDI_TLV_FIELD& f, const UCHAR* value, ULONG len, UCHAR* record, bool seen,
                       ULONG depth) {
    // `seen` refuses a second occurrence for the kinds that hold a single value. The repeated
    // kinds ignore it and are bounded by their counts instead.
    switch ((WDI_TLV_FIELD_KIND)f.Kind) {
    case WdiTlvFixed:
        // A longer value is accepted and a shorter one refused: with Size 4, a 6-byte value gives
        // its first 4 bytes and a 3-byte value is invalid.
        if (seen || len < f.Size) return NDIS_STATUS_INVALID_DATA;
        memcpy(record + f.Offset, value, f.Size);   // bytes beyond Size are skipped
        return NDIS_STATUS_SUCCESS;
    case WdiTlvBytes:
        // Over-long data is refused rather than cut, so the count written below is the length that
        // was on the wire, zero included.
        if (seen || len > f.Size) return NDIS_STATUS_INVALID_DATA;
        if (len != 0) memcpy(record + f.Offset, value, len);
        WriteCount(record, f.CountOffset, len);
        return NDIS_STATUS_SUCCESS;
    case WdiTlvRepeated: {
        // The count kept in the record is also the index of the next free slot, which works
        // because the record was cleared before parsing.
        ULONG count = ReadCount(record, f.CountOffset);
        if (count >= f.MaxCount || len < f.Size) return NDIS_STATUS_INVALID_DATA;
        memcpy(record + f.Offset + count * f.Size, value, f.Size);
        WriteCount(record, f.CountOffset, count + 1);
        return NDIS_STATUS_SUCCESS;
    }
    case WdiTlvList: {
        // Unlike WdiTlvListRef, an empty list is refused here. The Size test stands before the
        // modulo and the division, which both need it to be nonzero.
        if (seen || f.Size == 0 || len == 0 || len % f.Size != 0 || len / f.Size > f.MaxCount)
            return NDIS_STATUS_INVALID_DATA;
        memcpy(record + f.Offset, value, len);
        WriteCount(record, f.CountOffset, len / f.Size);
        return NDIS_STATUS_SUCCESS;
    }
    case WdiTlvContainer:
        if (seen || f.Children == NULL) return NDIS_STATUS_INVALID_DATA;
        // The child lives inside the parent's record and was cleared along with it. The nested
        // call sees just this value's bytes and checks the child's own required fields.
        return ParseStream(f.Children, value, len, record + f.Offset, depth + 1);
    case WdiTlvRepeatedContainer: {
        ULONG count = ReadCount(record, f.CountOffset);
        if (count >= f.MaxCount || f.Children == NULL) return NDIS_STATUS_INVALID_DATA;
        NDIS_STATUS st = ParseStream(f.Children, value, len, record + f.Offset + count * f.Size, depth + 1);
        if (st == NDIS_STATUS_SUCCESS) WriteCount(record, f.CountOffset, count + 1);
        return st;
    }
    case WdiTlvStruct: {
        ULONG wire = f.Children != NULL ? PiecesWireSize(f.Children, f.Size) : 0;
        if (seen || wire == 0 || len < wire) return NDIS_STATUS_INVALID_DATA;
        UnpackPieces(f.Children, value, record + f.Offset);   // bytes beyond the pieces are skipped
        return NDIS_STATUS_SUCCESS;
    }
    case WdiTlvListRef:
        return ParseListRef(f, value, len, record, seen);
    case WdiTlvRepeatedContainerRef:
        return ParseRepeatedContainerRef(f, value, len, record, depth);
    }
    // Reached by a Kind that the switch does not name, so a bad table entry refuses the message
    // instead of being passed over.
    return NDIS_STATUS_INVALID_DATA;
}

NDIS_STATUS ParseStream(const WDI_TLV_MESSAGE* msg, const UCHAR* buffer, ULONG length, UCHAR* record, ULONG depth) {
    // `record` has to be zeroed by the caller. TLVs may come in any order, as they are matched by
    // type and the required ones are checked at the end.
    if (depth > kMaxDepth || msg->FieldCount > kMaxFields) return NDIS_STATUS_INVALID_DATA;
    ULONG seenMask = 0;
    Reader r{buffer, length};
    while (r.remaining != 0) {
        const UCHAR* h;
        if (!r.Take(sizeof(WDI_TLV_HEADER), &h)) return NDIS_STATUS_BUFFER_OVERFLOW;   // a partial header
        // Put together byte by byte, little-endian, so neither the alignment of the buffer nor the
        // byte order of the machine matters. The bytes 42 00 06 00 give type 0x42 and length 6.
        USHORT type = (USHORT)(h[0] | (h[1] << 8));
        ULONG len = (ULONG)(h[2] | (h[3] << 8));
        const UCHAR* value;
        // A length that reaches past the stream is refused before the value is looked at. For a
        // nested stream the limit is the end of its container, not that of the whole message.
        if (!r.Take(len, &value)) return NDIS_STATUS_BUFFER_OVERFLOW;
        for (ULONG i = 0; i < msg->FieldCount; ++i) {
            const WDI_TLV_FIELD& f = msg->Fields[i];
            if (f.Type != type) continue;
            NDIS_STATUS st = ParseField(f, value, len, record, (seenMask & (1u << i)) != 0, depth);
            // The first error ends the parse with the record half filled. WdiTlvParseMessage then
            // frees and clears it, so nested calls need not undo their work.
            if (st != NDIS_STATUS_SUCCESS) return st;
            seenMask |= 1u << i;
            // A negative offset means the field has no presence flag. The flag is set in a single
            // byte of the record, so the mask has to fit in that byte.
            if (f.PresentOffset >= 0) record[f.PresentOffset] |= f.PresentMask;
            break;
        }
        // A type no field names is skipped.
    }
    for (ULONG i = 0; i < msg->FieldCount; ++i) {
        // A missing field has a status of its own, apart from BUFFER_OVERFLOW for a truncated
        // stream and INVALID_DATA for a bad value.
        if (msg->Fields[i].Required && (seenMask & (1u << i)) == 0) return NDIS_STATUS_FILE_NOT_FOUND;
    }
    return NDIS_STATUS_SUCCESS;
}

bool FieldPresent(const WDI_TLV_FIELD& f, const UCHAR* record) {
    // Where a field has a presence flag, the flag alone decides and the count is not looked at.
    if (f.PresentOffset >= 0) return (record[f.PresentOffset] & f.PresentMask) != 0;
    switch ((WDI_TLV_FIELD_KIND)f.Kind) {
    case WdiTlvFixed:
    case WdiTlvContainer:
    case WdiTlvStruct:
        // These kinds have no count that could show them empty, so without a flag they are always
        // written.
        return true;
    case WdiTlvBytes:
    case WdiTlvRepeated:
    case WdiTlvList:
    case WdiTlvRepeatedContainer:
        // A required field passes with a count of zero. WdiTlvBytes then writes a header with
        // length 0, while the repeated kinds loop over the count and write nothing.
        return f.Required || ReadCount(record, f.CountOffset) != 0;
    case WdiTlvListRef:
    case WdiTlvRepeatedContainerRef:
        return f.Required || ListRef(record, f)->ElementCount != 0;
    }
    return false;
}

// Writes the record's pieces packed, in the layout's order.
void PutPieces(const WDI_TLV_MESSAGE* pieces, const UCHAR* record, Writer* w) {
    for (ULONG i = 0; i < pieces->FieldCount; ++i) w->Put(record + pieces->Fields[i].Offset, pieces->Fields[i].Size);
}

bool GenerateStream(const WDI_TLV_MESSAGE* msg, const UCHAR* record, Writer* w, ULONG depth);

// Writes a container as header + nested stream; the length is patched after.
bool GenerateContainer(const WDI_TLV_FIELD& f, const UCHAR* child, Writer* w, ULONG depth) {
    ULONG at = w->used;
    // The length is unknown until the children are written, so a zero holds its place. If the
    // header is at 10 and the children take 20 bytes, used ends at 34 and the length is 34 - 10 -
    // 4 = 20.
    w->PutHeader(f.Type, 0);
    if (!GenerateStream(f.Children, child, w, depth + 1)) return false;
    ULONG len = w->used - at - 4;
    if (len > 0xFFFF) return false;
    // After an overflow the header may lie outside the buffer, and in a measuring run there is no
    // buffer, so the length is patched only while everything has fitted.
    if (!w->overflow) {
        w->p[at + 2] = (UCHAR)(len & 0xFF);
        w->p[at + 3] = (UCHAR)(len >> 8);
    }
    return true;
}

bool GenerateStream(const WDI_TLV_MESSAGE* msg, const UCHAR* record, Writer* w, ULONG depth) {
    if (depth > kMaxDepth) return false;
    for (ULONG i = 0; i < msg->FieldCount; ++i) {
        const WDI_TLV_FIELD& f = msg->Fields[i];
        // Fields go out in table order, whatever their order was on arrival. A false result means
        // that the record or its layout is unusable; lack of room shows in w->overflow instead,
        // and writing goes on so that the full size is counted.
        if (!FieldPresent(f, record)) continue;
        switch ((WDI_TLV_FIELD_KIND)f.Kind) {
        case WdiTlvFixed:
            w->PutHeader(f.Type, f.Size);
            w->Put(record + f.Offset, f.Size);
            break;
        case WdiTlvBytes: {
            ULONG len = ReadCount(record, f.CountOffset);
            // The count comes from the caller's record, so it is held against the array it
            // describes before that many bytes are read, and then against the 16-bit length field.
            if (len > f.Size || len > 0xFFFF) return false;
            w->PutHeader(f.Type, len);
            w->Put(record + f.Offset, len);
            break;
        }
        case WdiTlvRepeated: {
            ULONG count = ReadCount(record, f.CountOffset);
            if (count > f.MaxCount) return false;
            for (ULONG k = 0; k < count; ++k) {
                w->PutHeader(f.Type, f.Size);
                w->Put(record + f.Offset + k * f.Size, f.Size);
            }
            break;
        }
        case WdiTlvList: {
            ULONG count = ReadCount(record, f.CountOffset);
            if (count > f.MaxCount || count * f.Size > 0xFFFF) return false;
            w->PutHeader(f.Type, count * f.Size);
            w->Put(record + f.Offset, count * f.Size);
            break;
        }
        case WdiTlvContainer:
            if (!GenerateContainer(f, record + f.Offset, w, depth)) return false;
            break;
        case WdiTlvRepeatedContainer: {
            ULONG count = ReadCount(record, f.CountOffset);
            if (count > f.MaxCount) return false;
            for (ULONG k = 0; k < count; ++k) {
                if (!GenerateContainer(f, record + f.Offset + k * f.Size, w, depth)) return false;
            }
            break;
        }
        case WdiTlvStruct: {
            ULONG wire = f.Children != NULL ? PiecesWireSize(f.Children, f.Size) : 0;
            if (wire == 0) return false;
            w->PutHeader(f.Type, wire);
            PutPieces(f.Children, record + f.Offset, w);
            break;
        }
        case WdiTlvListRef: {
            const WDI_TLV_LIST_REF* ref = ListRef(record, f);
            ULONG wire = ElementWireSize(f);
            if (wire == 0 || (f.MaxCount != 0 && ref->ElementCount > f.MaxCount)) return false;
            if (ref->ElementCount != 0 && ref->Elements == NULL) return false;
            // Dividing avoids a product that could wrap. With 6-byte elements the limit is 10922,
            // which makes 65532 bytes and still fits the 16-bit length.
            if (ref->ElementCount > 0xFFFFu / wire) return false;
            w->PutHeader(f.Type, ref->ElementCount * wire);
            const UCHAR* e = (const UCHAR*)ref->Elements;
            for (ULONG k = 0; k < ref->ElementCount; ++k) {
                // The source advances by the size in memory, while the packed pieces are what goes
                // out; the two differ when the struct has padding.
                if (f.Children != NULL) PutPieces(f.Children, e + (size_t)k * f.Size, w);
                else w->Put(e + (size_t)k * f.Size, wire);
            }
            break;
        }
        case WdiTlvRepeatedContainerRef: {
            const WDI_TLV_LIST_REF* ref = ListRef(record, f);
            if (f.MaxCount != 0 && ref->ElementCount > f.MaxCount) return false;
            if (ref->ElementCount != 0 && ref->Elements == NULL) return false;
            for (ULONG k = 0; k < ref->ElementCount; ++k) {
                if (!GenerateContainer(f, (const UCHAR*)ref->Elements + (size_t)k * f.Size, w, depth)) return false;
            }
            break;
        }
        }
    }
    return true;
}

// Frees what the parser allocated below `record` (children first).
void CleanupRecord(const WDI_TLV_MESSAGE* msg, UCHAR* record, ULONG depth) {
    // ParseStream refuses the same depths, so nothing was allocated below this one. The NULL test
    // covers a container whose table entry has no children.
    if (msg == NULL || depth > kMaxDepth) return;
    for (ULONG i = 0; i < msg->FieldCount; ++i) {
        const WDI_TLV_FIELD& f = msg->Fields[i];
        switch ((WDI_TLV_FIELD_KIND)f.Kind) {
        case WdiTlvFixed:
        case WdiTlvBytes:
        case WdiTlvRepeated:
        case WdiTlvList:
        case WdiTlvStruct:
            break;
        case WdiTlvContainer:
            CleanupRecord(f.Children, record + f.Offset, depth + 1);
            break;
        case WdiTlvRepeatedContainer: {
            ULONG count = ReadCount(record, f.CountOffset);
            // The second condition keeps the walk inside the array even if the count in the record
            // is larger than the table allows.
            for (ULONG k = 0; k < count && k < f.MaxCount; ++k)
                CleanupRecord(f.Children, record + f.Offset + k * f.Size, depth + 1);
            break;
        }
        case WdiTlvRepeatedContainerRef: {
            WDI_TLV_LIST_REF* ref = ListRef(record, f);
            if (ref->OwnsMemory && ref->Elements != NULL) {
                // The children's own references sit inside this array, so they have to be released
                // before the array is.
                for (ULONG k = 0; k < ref->ElementCount; ++k)
                    CleanupRecord(f.Children, (UCHAR*)ref->Elements + (size_t)k * f.Size, depth + 1);
                free(ref->Elements);
            }
            // Clearing the reference makes a second cleanup of the same record harmless: it finds
            // no pointer and no ownership.
            memset(ref, 0, sizeof(*ref));
            break;
        }
        case WdiTlvListRef: {
            WDI_TLV_LIST_REF* ref = ListRef(record, f);
            if (ref->OwnsMemory) free(ref->Elements);
            memset(ref, 0, sizeof(*ref));
            break;
        }
        }
    }
}

// The member's size in memory is also the shortest value accepted on the wire, so changing the
// type of a record member changes the message. The -1 says that there is no presence flag.
#define FIXED(type, rec, member, req) \
    {(USHORT)(type), WdiTlvFixed, (req), (ULONG)offsetof(rec, member), (ULONG)sizeof(((rec*)0)->member), 0, 0, -1, 0, NULL}
// The record type must have a member named Present. The field is not required, and a reader has to
// test the mask before using the member, which is zero when the TLV was absent.
#define OPTIONAL_FIXED(type, rec, member, presentMask)                                                         \
    {(USHORT)(type), WdiTlvFixed, 0, (ULONG)offsetof(rec, member), (ULONG)sizeof(((rec*)0)->member), 0, 0, \
     (LONG)offsetof(rec, Present), (presentMask), NULL}

}  // namespace

extern "C" {

NDIS_STATUS KQ_API WdiTlvParseMessage(const WDI_TLV_MESSAGE* message, ULONG length, const UCHAR* buffer,
                                      PWDI_TLV_CONTEXT context, PVOID record) {
    // A NULL buffer is accepted with length 0. Such a message has no fields, so it succeeds if its
    // table requires none and gives FILE_NOT_FOUND otherwise.
    if (message == NULL || context == NULL || record == NULL || (buffer == NULL && length != 0))
        return NDIS_STATUS_INVALID_PARAMETER;
    // Parsing depends on zeroed counts and references. The old content is dropped without being
    // freed, so a record that still holds lists has to go through WdiTlvCleanupMessage before it
    // is used again.
    memset(record, 0, message->RecordSize);
    NDIS_STATUS status = ParseStream(message, buffer, length, (UCHAR*)record, 0);
    if (status != NDIS_STATUS_SUCCESS) {
        // Nothing of a refused message stays allocated.
        CleanupRecord(message, (UCHAR*)record, 0);
        memset(record, 0, message->RecordSize);
    }
    return status;
}

NDIS_STATUS KQ_API WdiTlvGenerateMessage(const WDI_TLV_MESSAGE* message, const VOID* record,
                                         PWDI_TLV_CONTEXT context, PUCHAR buffer, ULONG capacity,
                                         PULONG written) {
    if (message == NULL || record == NULL || context == NULL || written == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    // With a NULL buffer the capacity counts as 0 and the writer just measures. The call then
    // returns BUFFER_OVERFLOW with the needed size in *written, and the caller can allocate that
    // and call again.
    Writer w{buffer, buffer == NULL ? 0 : capacity, 0, false};
    bool ok = GenerateStream(message, (const UCHAR*)record, &w, 0);
    *written = w.used;
    // A record that cannot be encoded gives the same status as a buffer that is too small. In that
    // case *written covers only what came before the stop.
    if (!ok || w.overflow) return NDIS_STATUS_BUFFER_OVERFLOW;
    return NDIS_STATUS_SUCCESS;
}

void KQ_API WdiTlvCleanupMessage(const WDI_TLV_MESSAGE* message, PVOID record) {
    if (message == NULL || record == NULL) return;
    CleanupRecord(message, (UCHAR*)record, 0);
    // Leaves an empty record, so calling this twice, or after a refused parse, does no harm.
    memset(record, 0, message->RecordSize);
}

// ---- message descriptors ----------------------------------------------------------------
static const WDI_TLV_FIELD kAbortFields[] = {
    FIXED(WDI_TLV_CANCEL_PARAMETERS, WDI_ABORT_TASK_PARAMETERS, Cancel, 1),
};
// The field count is written by hand and has to match the array: a smaller number would hide the
// last fields, and a larger one would read past the table.
const WDI_TLV_MESSAGE g_WdiMsgAbortTask = {"OID_WDI_ABORT_TASK", kAbortFields, 1,
                                           sizeof(WDI_ABORT_TASK_PARAMETERS)};

static const WDI_TLV_FIELD kCreatePortFields[] = {
    FIXED(WDI_TLV_CREATE_PORT_PARAMETERS, WDI_TASK_CREATE_PORT_PARAMETERS, Parameters, 1),
    OPTIONAL_FIXED(WDI_TLV_CREATE_PORT_MAC_ADDRESS, WDI_TASK_CREATE_PORT_PARAMETERS, MacAddress,
                   WDI_CREATE_PORT_PRESENT_MAC),
};
const WDI_TLV_MESSAGE g_WdiMsgTaskCreatePort = {"OID_WDI_TASK_CREATE_PORT", kCreatePortFields, 2,
                                                sizeof(WDI_TASK_CREATE_PORT_PARAMETERS)};

static const WDI_TLV_FIELD kDeletePortFields[] = {
    FIXED(WDI_TLV_DELETE_PORT_PARAMETERS, WDI_TASK_DELETE_PORT_PARAMETERS, PortNumber, 1),
};
const WDI_TLV_MESSAGE g_WdiMsgTaskDeletePort = {"OID_WDI_TASK_DELETE_PORT", kDeletePortFields, 1,
                                                sizeof(WDI_TASK_DELETE_PORT_PARAMETERS)};

static const WDI_TLV_FIELD kDot11ResetFields[] = {
    FIXED(WDI_TLV_DOT11_RESET_PARAMETERS, WDI_TASK_DOT11_RESET_PARAMETERS, SetDefaultMib, 1),
    OPTIONAL_FIXED(WDI_TLV_CONFIGURED_MAC_ADDRESS, WDI_TASK_DOT11_RESET_PARAMETERS, ConfiguredMacAddress,
                   WDI_DOT11_RESET_PRESENT_MAC),
};
const WDI_TLV_MESSAGE g_WdiMsgTaskDot11Reset = {"OID_WDI_TASK_DOT11_RESET", kDot11ResetFields, 2,
                                                sizeof(WDI_TASK_DOT11_RESET_PARAMETERS)};

static const WDI_TLV_FIELD kOpModeFields[] = {
    FIXED(WDI_TLV_OPERATION_MODE, WDI_TASK_CHANGE_OPERATION_MODE_PARAMETERS, OperationMode, 1),
};
const WDI_TLV_MESSAGE g_WdiMsgTaskChangeOperationMode = {"OID_WDI_TASK_CHANGE_OPERATION_MODE", kOpModeFields, 1,
                                                         sizeof(WDI_TASK_CHANGE_OPERATION_MODE_PARAMETERS)};

static const WDI_TLV_FIELD kRadioFields[] = {
    FIXED(WDI_TLV_RADIO_STATE_PARAMETERS, WDI_TASK_SET_RADIO_STATE_PARAMETERS, DesiredRadioState, 1),
};
const WDI_TLV_MESSAGE g_WdiMsgTaskSetRadioState = {"OID_WDI_TASK_SET_RADIO_STATE", kRadioFields, 1,
                                                   sizeof(WDI_TASK_SET_RADIO_STATE_PARAMETERS)};

static const WDI_TLV_FIELD kDisconnectFields[] = {
    FIXED(WDI_TLV_DISCONNECT_PARAMETERS, WDI_TASK_DISCONNECT_PARAMETERS, Parameters, 1),
};
const WDI_TLV_MESSAGE g_WdiMsgTaskDisconnect = {"OID_WDI_TASK_DISCONNECT", kDisconnectFields, 1,
                                                sizeof(WDI_TASK_DISCONNECT_PARAMETERS)};

static const WDI_TLV_FIELD kPacketFilterFields[] = {
    FIXED(WDI_TLV_PACKET_FILTER_PARAMETERS, WDI_SET_RECEIVE_PACKET_FILTER_PARAMETERS, PacketFilter, 1),
};
const WDI_TLV_MESSAGE g_WdiMsgSetReceivePacketFilter = {"OID_WDI_SET_RECEIVE_PACKET_FILTER", kPacketFilterFields, 1,
                                                        sizeof(WDI_SET_RECEIVE_PACKET_FILTER_PARAMETERS)};

static const WDI_TLV_FIELD kDefaultKeyIdFields[] = {
    FIXED(WDI_TLV_DEFAULT_TX_KEY_ID_PARAMETERS, WDI_SET_DEFAULT_KEY_ID_PARAMETERS, DefaultKeyId, 1),
};
const WDI_TLV_MESSAGE g_WdiMsgSetDefaultKeyId = {"OID_WDI_SET_DEFAULT_KEY_ID", kDefaultKeyIdFields, 1,
                                                 sizeof(WDI_SET_DEFAULT_KEY_ID_PARAMETERS)};

static const WDI_TLV_FIELD kDialogTokenFields[] = {
    FIXED(WDI_TLV_NEXT_DIALOG_TOKEN, WDI_NEXT_DIALOG_TOKEN_REPLY, DialogToken, 1),
};
const WDI_TLV_MESSAGE g_WdiMsgNextDialogTokenReply = {"OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN",
                                                      kDialogTokenFields, 1, sizeof(WDI_NEXT_DIALOG_TOKEN_REPLY)};

static const WDI_TLV_FIELD kCreatePortCompleteFields[] = {
    FIXED(WDI_TLV_PORT_ATTRIBUTES, WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS, PortAttributes, 1),
};
const WDI_TLV_MESSAGE g_WdiMsgIndicationCreatePortComplete = {
    "NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE", kCreatePortCompleteFields, 1,
    sizeof(WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS)};

static const WDI_TLV_FIELD kRadioStatusFields[] = {
    FIXED(WDI_TLV_RADIO_STATE, WDI_INDICATION_RADIO_STATUS_PARAMETERS, RadioState, 1),
};
const WDI_TLV_MESSAGE g_WdiMsgIndicationRadioStatus = {"NDIS_STATUS_WDI_INDICATION_RADIO_STATUS",
                                                       kRadioStatusFields, 1,
                                                       sizeof(WDI_INDICATION_RADIO_STATUS_PARAMETERS)};

// ---- per-message routines --------------------------------------------------------------
#define KQ_WDI_PARSE_PAIR(Name, Msg)                                                                       \
    NDIS_STATUS KQ_API WdiTlvParse##Name(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,   \
                                         PVOID parsed) {                                                \
        return WdiTlvParseMessage(&(Msg), length, buffer, context, parsed);                             \
    }                                                                                                   \
    void KQ_API WdiTlvCleanup##Name(PVOID parsed) { WdiTlvCleanupMessage(&(Msg), parsed); }

// Each line defines a parse and a cleanup function bound to one descriptor. The PVOID hides the
// record type, so the caller has to pass the very struct whose size that descriptor states, as
// that many bytes are cleared.
KQ_WDI_PARSE_PAIR(AbortTask, g_WdiMsgAbortTask)
KQ_WDI_PARSE_PAIR(TaskCreatePort, g_WdiMsgTaskCreatePort)
KQ_WDI_PARSE_PAIR(TaskDeletePort, g_WdiMsgTaskDeletePort)
KQ_WDI_PARSE_PAIR(TaskDot11Reset, g_WdiMsgTaskDot11Reset)
KQ_WDI_PARSE_PAIR(TaskChangeOperationMode, g_WdiMsgTaskChangeOperationMode)
KQ_WDI_PARSE_PAIR(TaskSetRadioState, g_WdiMsgTaskSetRadioState)
KQ_WDI_PARSE_PAIR(TaskDisconnect, g_WdiMsgTaskDisconnect)
KQ_WDI_PARSE_PAIR(SetReceivePacketFilter, g_WdiMsgSetReceivePacketFilter)
KQ_WDI_PARSE_PAIR(SetDefaultKeyId, g_WdiMsgSetDefaultKeyId)

NDIS_STATUS KQ_API WdiTlvGenerateNextDialogTokenReply(const WDI_NEXT_DIALOG_TOKEN_REPLY* reply,
                                                      PWDI_TLV_CONTEXT context, PUCHAR buffer, ULONG capacity,
                                                      PULONG written) {
    return WdiTlvGenerateMessage(&g_WdiMsgNextDialogTokenReply, reply, context, buffer, capacity, written);
}
NDIS_STATUS KQ_API WdiTlvGenerateIndicationCreatePortComplete(
    const WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS* params, PWDI_TLV_CONTEXT context, PUCHAR buffer,
    ULONG capacity, PULONG written) {
    return WdiTlvGenerateMessage(&g_WdiMsgIndicationCreatePortComplete, params, context, buffer, capacity, written);
}
NDIS_STATUS KQ_API WdiTlvGenerateIndicationRadioStatus(const WDI_INDICATION_RADIO_STATUS_PARAMETERS* params,
                                                       PWDI_TLV_CONTEXT context, PUCHAR buffer, ULONG capacity,
                                                       PULONG written) {
    return WdiTlvGenerateMessage(&g_WdiMsgIndicationRadioStatus, params, context, buffer, capacity, written);
}

}  // extern "C"
