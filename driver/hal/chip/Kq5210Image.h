// Parsers of the two firmware images, over the mapped file and its length
// only: the ROM patch (a 30-byte header, then the body for 0xDC000) and the
// RAM code (region data, then N 40-byte region records, then a 36-byte
// trailer that ends the file).  Nothing outside [file, file + length) is
// read; a file that does not hold what it declares is refused.
#pragma once

#include "Common/KqBase.h"

#define KQ5210_ROM_PATCH_ADDRESS 0xDC000u
#define KQ5210_ROM_HEADER_SIZE 30u
#define KQ5210_ROM_HEADER_COPY 32u
#define KQ5210_RAM_TRAILER_SIZE 36u
#define KQ5210_RAM_RECORD_SIZE 40u
#define KQ5210_RAM_MAX_REGIONS 10u
#define KQ5210_CHUNK_MAX 2048u

#define KQ5210_FEATURE_MODE_SELECT 0x01u
#define KQ5210_FEATURE_START_ADDRESS 0x20u
#define KQ5210_FEATURE_SKIP 0x80u

KQ_PACK_BEGIN
typedef struct _KQ5210_ROM_PATCH_HEADER {
    CHAR BuildDate[16];
    CHAR Platform[4];
    ULONG HwSwVersion;
    ULONG PatchVersion;
    USHORT Reserved;
} KQ5210_ROM_PATCH_HEADER;

typedef struct _KQ5210_RAM_REGION_RECORD {
    ULONG Word0;
    ULONG Word4;
    ULONG Word8;
    ULONG Reserved12;
    ULONG LoadAddress;
    ULONG Length;
    UCHAR Features;
    UCHAR Reserved25[15];
} KQ5210_RAM_REGION_RECORD;

typedef struct _KQ5210_RAM_TRAILER {
    UCHAR ChipInfo;
    UCHAR EcoVersion;
    UCHAR RegionCount;
    UCHAR Reserved3[4];
    CHAR Version[10];
    CHAR BuildDate[15];
    UCHAR Reserved32[4];
} KQ5210_RAM_TRAILER;
KQ_PACK_END
static_assert(sizeof(KQ5210_ROM_PATCH_HEADER) == KQ5210_ROM_HEADER_SIZE, "ROM patch header is 30 bytes");
static_assert(KQ_FIELD_OFFSET(KQ5210_ROM_PATCH_HEADER, HwSwVersion) == 20, "words at 20 and 24");
static_assert(sizeof(KQ5210_RAM_REGION_RECORD) == KQ5210_RAM_RECORD_SIZE, "region record is 40 bytes");
static_assert(KQ_FIELD_OFFSET(KQ5210_RAM_REGION_RECORD, LoadAddress) == 16, "load address at 16");
static_assert(KQ_FIELD_OFFSET(KQ5210_RAM_REGION_RECORD, Features) == 24, "feature bits at 24");
static_assert(sizeof(KQ5210_RAM_TRAILER) == KQ5210_RAM_TRAILER_SIZE, "trailer is 36 bytes");
static_assert(KQ_FIELD_OFFSET(KQ5210_RAM_TRAILER, Version) == 7, "version text at 7");
static_assert(KQ_FIELD_OFFSET(KQ5210_RAM_TRAILER, BuildDate) == 17, "date text at 17");

typedef struct _KQ5210_ROM_PATCH {
    const UCHAR* Body;          // file + 30
    ULONG BodyLength;           // file size - 30 (at least 1)
    KQ5210_ROM_PATCH_HEADER Header;
    // The first 32 bytes of the file; a file shorter than 32 bytes leaves the
    // rest zero (it is never read past its end).
    UCHAR HeaderCopy[KQ5210_ROM_HEADER_COPY];
} KQ5210_ROM_PATCH;

typedef struct _KQ5210_RAM_REGION {
    ULONG LoadAddress;
    ULONG Length;
    ULONG FileOffset;           // where its data start in the file
    UCHAR Features;
    ULONG ModeWord;             // the target request's mode word
} KQ5210_RAM_REGION;

typedef struct _KQ5210_RAM_IMAGE {
    ULONG RegionCount;
    KQ5210_RAM_REGION Regions[KQ5210_RAM_MAX_REGIONS];
    ULONG StartOption;          // bit 1 always; bit 0 with a start address
    ULONG StartAddress;
    KQ5210_RAM_TRAILER Trailer;
} KQ5210_RAM_IMAGE;

// STATUS_UNSUCCESSFUL for a file of 30 bytes or less.
KQ_NODISCARD NTSTATUS Kq5210ParseRomPatch(const UCHAR* file, ULONG length, KQ5210_ROM_PATCH* patch);
// STATUS_UNSUCCESSFUL (traced) when the file cannot hold the trailer and the
// records, declares more than 10 regions, or its region data run past the
// records.
KQ_NODISCARD NTSTATUS Kq5210ParseRamCode(const UCHAR* file, ULONG length, KQ5210_RAM_IMAGE* image);
// 0x80000000, or 0x80000009 with feature bits 1-2 when bit 0 is set.
ULONG Kq5210RegionModeWord(UCHAR features);

// A firmware file opened and mapped with the NDIS file services.
typedef struct _FW_FILE {
    NDIS_HANDLE Handle;
    const UCHAR* Data;
    ULONG Length;
    UCHAR Mapped;
} FW_FILE;
// Opens and maps `name` in the firmware folder; an empty file is refused.
// STATUS_UNSUCCESSFUL leaves nothing open.
KQ_NODISCARD NTSTATUS FileOpen(PCWSTR name, FW_FILE* f);
// Unmaps and closes (once; a closed file is left alone).
void FileClose(FW_FILE* f);
