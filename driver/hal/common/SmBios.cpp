// SMBIOS system information from the platform's raw SMBIOS data.
#include "Common/KqBase.h"

#include "hal/common/SmBios.h"
#include "os/firmware_table.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Pulls two texts out of the platform's raw SMBIOS data and leaves them in the adapter's bring-up
// record. SmBiosGetSysInfo drives the flow: it reads the data into a temporary buffer, bounds the
// table behind the raw header, and runs the two public walks over it. Those walks share FindText
// and differ only in the structure type, minimum length and string position they pass. FindText
// moves from structure to structure with SkipStrings and hands the first match to CopyString. The
// walks keep no state between calls.
constexpr UCHAR kTypeSystem = 1;
constexpr UCHAR kTypeProcessor = 4;
constexpr UCHAR kTypeEnd = 127;
constexpr ULONG kSystemMinLength = 27;
constexpr ULONG kSystemProductOffset = 5;
constexpr ULONG kProcessorMinLength = 35;
constexpr ULONG kProcessorManufacturerOffset = 7;
constexpr ULONG kMaxStrings = 9;
constexpr ULONG kMaxStringChars = 127;

// Offset of the byte after the string set that starts at `at` (after its
// double NUL), or 0 when the set runs past `size`.
ULONG SkipStrings(const UCHAR* table, ULONG size, ULONG at) {
    // A set without strings is two NULs as well.
    for (ULONG i = at; i + 1 < size; i++) {
        // With "abc" at offset 10 and NULs at 13 and 14, this returns 15, where the next structure
        // starts.
        if (table[i] == 0 && table[i + 1] == 0) return i + 2;
    }
    // 0 cannot be mistaken for a real result, since a complete set ends at offset 2 or later.
    return 0;
}

// String `number` (1-based) of the set at `at` into `text`.
BOOLEAN CopyString(const UCHAR* table, ULONG size, ULONG at, UCHAR number, PUCHAR text) {
    // SMBIOS uses string number 0 for a field that has no string.
    if (number == 0 || number > kMaxStrings) return FALSE;
    ULONG p = at;
    for (UCHAR n = 1;; n++) {
        ULONG length = 0;
        while (p + length < size && table[p + length] != 0 && length <= kMaxStringChars) length++;
        // A zero length is the set's closing NUL, so the set holds fewer strings than `number`.
        // Reaching `size` means the string has no terminator.
        if (p + length >= size || length > kMaxStringChars || length == 0) return FALSE;
        if (n == number) {
            // Strings of 64 to 127 characters can be stepped over but not returned. The longest
            // accepted, 63, leaves the last byte of `text` as the terminator that FindText zeroed.
            if (length >= SMBIOS_TEXT_CHARS) return FALSE;
            MemoryCopy(text, table + p, length);
            return TRUE;
        }
        p += length + 1;
    }
}

BOOLEAN FindText(const UCHAR* table, ULONG size, UCHAR type, ULONG minLength, ULONG stringOffset, PUCHAR text) {
    MemoryZero(text, SMBIOS_TEXT_CHARS);
    if (table == NULL) return FALSE;
    ULONG at = 0;
    // Every structure opens with a 4-byte header: type, length and a 16-bit handle.
    while (at + 4 <= size) {
        UCHAR structType = table[at];
        ULONG length = table[at + 1];
        // The length counts the header too, so less than 4 is malformed. `size - at` cannot wrap
        // because of the loop condition.
        if (length < 4 || length > size - at) {
            DBG_WARN(DBG_COMP_INIT, "SMBIOS structure at %u: length %u outside the table", (unsigned)at,
                     (unsigned)length);
            return FALSE;
        }
        ULONG strings = at + length;
        // The minimum length keeps the string-number byte inside the structure. A shorter one of
        // the same type is passed over, but a failed copy ends the search.
        if (structType == type && length >= minLength) {
            return CopyString(table, size, strings, table[at + stringOffset], text);
        }
        if (structType == kTypeEnd) return FALSE;
        ULONG next = SkipStrings(table, size, strings);
        if (next == 0) {
            DBG_WARN(DBG_COMP_INIT, "SMBIOS structure at %u: strings run past the table", (unsigned)at);
            return FALSE;
        }
        at = next;
    }
    return FALSE;
}

// Assembles the little-endian value bytewise, so `p` needs no alignment: 34 12 00 00 gives 0x1234.
ULONG ReadU32(const UCHAR* p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// FindText zeroes SMBIOS_TEXT_CHARS bytes whatever the destination, so a smaller field would be
// overrun.
static_assert(sizeof(((BRINGUP_CONTEXT*)0)->SmbiosProduct) == SMBIOS_TEXT_CHARS, "product text size");
static_assert(sizeof(((BRINGUP_CONTEXT*)0)->SmbiosProcessor) == SMBIOS_TEXT_CHARS, "processor text size");

}  // namespace

BOOLEAN SmBiosSysInfoType(const UCHAR* table, ULONG size, PUCHAR text) {
    return FindText(table, size, kTypeSystem, kSystemMinLength, kSystemProductOffset, text);
}

BOOLEAN SmBiosProcessorInfoType(const UCHAR* table, ULONG size, PUCHAR text) {
    return FindText(table, size, kTypeProcessor, kProcessorMinLength, kProcessorManufacturerOffset, text);
}

NTSTATUS SmBiosGetSysInfo(PADAPTER_BLOCK adapter) {
    PBRINGUP_CONTEXT ctx = &adapter->BringUp;
    MemoryZero(ctx->SmbiosProduct, sizeof(ctx->SmbiosProduct));
    MemoryZero(ctx->SmbiosProcessor, sizeof(ctx->SmbiosProcessor));
    NTSTATUS status = AuxKlibInitialize();
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_INIT, "firmware-table query unavailable 0x%08x", (unsigned)status);
        return status;
    }
    // The first query passes no buffer and only learns the size. Its status is ignored; a size
    // left at 0 is caught below.
    ULONG size = 0;
    (void)AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_RSMB, 0, NULL, 0, &size);
    if (size <= SMBIOS_RAW_HEADER_BYTES) {
        DBG_WARN(DBG_COMP_INIT, "no SMBIOS data (%u bytes)", (unsigned)size);
        return STATUS_NOT_FOUND;
    }
    PUCHAR raw = NULL;
    status = KQ_ALLOC(adapter, &raw, size, KQ_TAG_SMBIOS);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_INIT, "no memory for the SMBIOS data (%u bytes)", (unsigned)size);
        return status;
    }
    ULONG length = 0;
    status = AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_RSMB, 0, raw, size, &length);
    // The second query reports its own length, which must fit the buffer sized by the first.
    if (NT_SUCCESS(status) && (length <= SMBIOS_RAW_HEADER_BYTES || length > size)) status = STATUS_INVALID_BUFFER_SIZE;
    if (NT_SUCCESS(status)) {
        // The walk stays inside both the size the header states and what was read.
        ULONG tableSize = ReadU32(raw + 4);
        ULONG available = length - SMBIOS_RAW_HEADER_BYTES;
        // With 4104 bytes read, 4096 are available; a header stating 5000 is cut to 4096.
        if (tableSize > available) {
            DBG_WARN(DBG_COMP_INIT, "SMBIOS header states %u bytes, %u present", (unsigned)tableSize,
                     (unsigned)available);
            tableSize = available;
        }
        const UCHAR* table = raw + SMBIOS_RAW_HEADER_BYTES;
        (void)SmBiosSysInfoType(table, tableSize, ctx->SmbiosProduct);
        (void)SmBiosProcessorInfoType(table, tableSize, ctx->SmbiosProcessor);
    } else {
        DBG_WARN(DBG_COMP_INIT, "SMBIOS data not read 0x%08x", (unsigned)status);
    }
    // Takes the allocated size, not the length read.
    FreeMemoryWithMetaData(raw, size);
    return status;
}
