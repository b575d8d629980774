// NDIS configuration access (the adapter's registry key) and the kernel's
// registry-by-path routines, under their Windows names, plus the counted
// string helpers the driver uses with them.  Implemented in user mode by
// os/src/ndis_config.cpp over a store that tests and the runner fill
// (ossim/config.h).
#pragma once

#include "os/ndis.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef UNICODE_STRING NDIS_STRING, *PNDIS_STRING;

// ---- counted strings ---------------------------------------------------------------
// Points `destination` at the terminated UTF-16 text (no copy); NULL gives an
// empty string.
void KQ_API RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Converts to ANSI (characters above 0x7F become '?').  With allocate TRUE the
// buffer comes from the pool (free it with RtlFreeAnsiString); otherwise the
// result must fit destination->MaximumLength including the terminator, else
// STATUS_BUFFER_OVERFLOW.
NTSTATUS KQ_API RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                             BOOLEAN allocateDestination);
void KQ_API RtlFreeAnsiString(PANSI_STRING string);
// Copies as much of `source` as fits destination->MaximumLength.
void KQ_API RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// ---- adapter configuration -----------------------------------------------------------
#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT 0xA9
#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
#define NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 24

typedef struct _NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE NdisHandle;   // the miniport adapter handle
    ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;
static_assert(sizeof(NDIS_CONFIGURATION_OBJECT) == NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1,
              "configuration object is 24 bytes");

typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4
} NDIS_PARAMETER_TYPE, *PNDIS_PARAMETER_TYPE;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// A NULL handle with success is possible (the store can be told to answer so).
NDIS_STATUS KQ_API NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT configObject,
                                           PNDIS_HANDLE configurationHandle);
// Reads `keyword` (case-insensitive).  A number stored as text is parsed as
// decimal (integer) or hexadecimal (hex integer); text that is not a number
// fails.  A number read as a string comes back as NdisParameterInteger, as on
// Windows, so the caller checks ParameterType.  The parameter stays valid
// until NdisCloseConfiguration.  Missing: NDIS_STATUS_FAILURE.
void KQ_API NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameterValue,
                                  NDIS_HANDLE configurationHandle, PNDIS_STRING keyword,
                                  NDIS_PARAMETER_TYPE parameterType);
void KQ_API NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE configurationHandle, PNDIS_STRING keyword,
                                   PNDIS_CONFIGURATION_PARAMETER parameterValue);
void KQ_API NdisCloseConfiguration(NDIS_HANDLE configurationHandle);

// ---- registry keys by absolute path --------------------------------------------------
#define KEY_QUERY_VALUE 0x0001
#define KEY_ALL_ACCESS 0xF003F
#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(KQ_FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "partial information data at 12");

// The key path is taken from attributes->ObjectName ("\REGISTRY\MACHINE\...",
// case-insensitive).  Missing key: STATUS_OBJECT_NAME_NOT_FOUND.  The handle
// is closed with ZwClose.
NTSTATUS KQ_API ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes);
// KeyValuePartialInformation only.  *resultLength is the size needed; a
// buffer smaller than the header gives STATUS_BUFFER_TOO_SMALL, one that holds
// the header but not the data STATUS_BUFFER_OVERFLOW (header filled).
NTSTATUS KQ_API ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                                KEY_VALUE_INFORMATION_CLASS informationClass, PVOID keyValueInformation,
                                ULONG length, PULONG resultLength);

#ifdef __cplusplus
}
#endif
