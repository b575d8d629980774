// The system information the bring-up reads from the platform's SMBIOS
// data: the system product name (type 1) and the processor manufacturer
// (type 4), each a text of at most SMBIOS_TEXT_CHARS - 1 characters.
// Passive level.
#pragma once

#include "Common/KqBase.h"

#define SMBIOS_TEXT_CHARS 64u
#define SMBIOS_RAW_HEADER_BYTES 8u   // calling method, major, minor, DMI revision, 32-bit table size
#define KQ_TAG_SMBIOS KQ_POOL_TAG('Q', 'K', '2', '5')

// Fills the adapter's product name and processor manufacturer
// (adapter->BringUp.SmbiosProduct, .SmbiosProcessor); both are zeroed first
// and stay empty when the data has no such text.  STATUS_SUCCESS when the
// SMBIOS data was read, else the query's failure.
KQ_NODISCARD NTSTATUS SmBiosGetSysInfo(PADAPTER_BLOCK adapter);

// The walks over `size` bytes of SMBIOS structures (the table without the
// raw-data header): the string of the first structure of type 1 (at least
// 27 bytes, string number at 5) or type 4 (at least 35 bytes, string number
// at 7) into `text` (SMBIOS_TEXT_CHARS bytes, zeroed first).  FALSE when no
// such structure or string exists, a structure or string runs past the end,
// or the string does not fit.
BOOLEAN SmBiosSysInfoType(const UCHAR* table, ULONG size, PUCHAR text);
BOOLEAN SmBiosProcessorInfoType(const UCHAR* table, ULONG size, PUCHAR text);
