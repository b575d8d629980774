// The kernel's system firmware-table query (ACPI tables, SMBIOS data) under
// its Windows names.  Implemented in user mode by os/src/firmware_table.cpp
// over a store that the simulated platform fills (ossim/platform.h).
#pragma once

#include "os/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Provider signatures as the query takes them.
#define FIRMWARE_TABLE_PROVIDER_ACPI 0x41435049u   // 'ACPI'
#define FIRMWARE_TABLE_PROVIDER_RSMB 0x52534D42u   // 'RSMB': raw SMBIOS data
// An ACPI table id is its four signature bytes in table order, read as a
// little-endian 32-bit value ("FACP" -> 'F' in the low byte).
#define FIRMWARE_TABLE_ID(a, b, c, d) \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))

// Initialises the query support; PASSIVE_LEVEL.  Fails when the platform
// offers none.
NTSTATUS KQ_API AuxKlibInitialize(void);

// Copies table `tableId` of `provider` into `buffer`.  *returnLength (when
// given) is the table's size.  No such table: STATUS_NOT_FOUND.  A buffer
// smaller than the table (or NULL): STATUS_BUFFER_TOO_SMALL, nothing copied.
// Before AuxKlibInitialize: STATUS_UNSUCCESSFUL.  PASSIVE_LEVEL.
NTSTATUS KQ_API AuxKlibGetSystemFirmwareTable(ULONG provider, ULONG tableId, PVOID buffer, ULONG bufferLength,
                                              PULONG returnLength);

#ifdef __cplusplus
}
#endif
