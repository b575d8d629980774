// Firmware image parsers.  Every read goes through the bounded reader below;
// the lengths are summed in 64 bits so a hostile record cannot wrap them.
#include "Common/KqBase.h"

#include "hal/chip/Kq5210Image.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Copies `n` bytes at `offset`; FALSE (and nothing copied) when the file
// does not hold them.
BOOLEAN ReadAt(const UCHAR* file, ULONG length, ULONG64 offset, VOID* out, ULONG n) {
    if (offset > length || (ULONG64)length - offset < n) return FALSE;
    const UCHAR* src = file + offset;
    UCHAR* dst = (UCHAR*)out;
    for (ULONG i = 0; i < n; i++) dst[i] = src[i];
    return TRUE;
}

}  // namespace

ULONG Kq5210RegionModeWord(UCHAR features) {
    if ((features & KQ5210_FEATURE_MODE_SELECT) == 0) return 0x80000000u;
    return 0x80000009u | ((ULONG)features & 0x6u);
}

NTSTATUS Kq5210ParseRomPatch(const UCHAR* file, ULONG length, KQ5210_ROM_PATCH* patch) {
    MemoryZero(patch, sizeof(*patch));
    if (file == NULL || length <= KQ5210_ROM_HEADER_SIZE) {
        DBG_ERROR(DBG_COMP_CHIP, "ROM patch of %u bytes holds no body", (unsigned)length);
        return STATUS_UNSUCCESSFUL;
    }
    (void)ReadAt(file, length, 0, &patch->Header, sizeof(patch->Header));
    // The control device wants 32 bytes; a 31-byte file gives 31 of them.
    ULONG copy = length < KQ5210_ROM_HEADER_COPY ? length : KQ5210_ROM_HEADER_COPY;
    (void)ReadAt(file, length, 0, patch->HeaderCopy, copy);
    patch->Body = file + KQ5210_ROM_HEADER_SIZE;
    patch->BodyLength = length - KQ5210_ROM_HEADER_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS Kq5210ParseRamCode(const UCHAR* file, ULONG length, KQ5210_RAM_IMAGE* image) {
    MemoryZero(image, sizeof(*image));
    if (file == NULL || length <= 32u || length < KQ5210_RAM_TRAILER_SIZE) {
        DBG_ERROR(DBG_COMP_CHIP, "RAM code of %u bytes holds no trailer", (unsigned)length);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG trailerAt = length - KQ5210_RAM_TRAILER_SIZE;
    (void)ReadAt(file, length, trailerAt, &image->Trailer, sizeof(image->Trailer));
    ULONG count = image->Trailer.RegionCount;
    if (count > KQ5210_RAM_MAX_REGIONS) {
        DBG_ERROR(DBG_COMP_CHIP, "RAM code declares %u regions, the table holds %u", (unsigned)count,
                  (unsigned)KQ5210_RAM_MAX_REGIONS);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG recordBytes = count * KQ5210_RAM_RECORD_SIZE;
    if (trailerAt < recordBytes) {
        DBG_ERROR(DBG_COMP_CHIP, "RAM code of %u bytes cannot hold %u region records", (unsigned)length,
                  (unsigned)count);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG recordsAt = trailerAt - recordBytes;
    ULONG64 dataAt = 0;
    image->StartOption = 0x2u;
    for (ULONG k = 0; k < count; k++) {
        KQ5210_RAM_REGION_RECORD rec;
        (void)ReadAt(file, length, (ULONG64)recordsAt + (ULONG64)k * KQ5210_RAM_RECORD_SIZE, &rec, sizeof(rec));
        // The region data lie in front of the records; a region reaching into
        // them (or past the file) would have the sender read what is not data.
        if (dataAt + rec.Length > recordsAt) {
            DBG_ERROR(DBG_COMP_CHIP, "RAM region %u (%u bytes at %u) lies outside the data", (unsigned)k,
                      (unsigned)rec.Length, (unsigned)dataAt);
            MemoryZero(image, sizeof(*image));
            return STATUS_UNSUCCESSFUL;
        }
        KQ5210_RAM_REGION* r = &image->Regions[k];
        r->LoadAddress = rec.LoadAddress;
        r->Length = rec.Length;
        r->FileOffset = (ULONG)dataAt;
        r->Features = rec.Features;
        r->ModeWord = Kq5210RegionModeWord(rec.Features);
        if (rec.Features & KQ5210_FEATURE_START_ADDRESS) {
            image->StartOption |= 0x1u;
            image->StartAddress = rec.LoadAddress;
        }
        DBG_INFO(DBG_COMP_CHIP, "RAM region %u: 0x%08x 0x%08x 0x%08x at 0x%08x, %u bytes, features 0x%02x",
                 (unsigned)k, (unsigned)rec.Word0, (unsigned)rec.Word4, (unsigned)rec.Word8,
                 (unsigned)rec.LoadAddress, (unsigned)rec.Length, (unsigned)rec.Features);
        dataAt += rec.Length;
    }
    image->RegionCount = count;
    return STATUS_SUCCESS;
}
