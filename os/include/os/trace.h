// Event tracing in the style of WPP: a provider registered at driver entry,
// component flag bits and levels 1 (critical) to 5 (verbose).  Messages go to
// a ring buffer and, as the output setting chooses, to stderr or a file.
#pragma once

#include "os/types.h"

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

#ifdef __cplusplus
extern "C" {
#endif

// Registers the driver's trace provider; the GUID names it in the output.
void KQ_API WppInitTracing(PVOID driverObject, PCUNICODE_STRING registryPath, const GUID* provider);
void KQ_API WppCleanup(PVOID driverObject);
BOOLEAN KQ_API WppIsProviderRegistered(void);

// TRUE when a message of this component flag and level would be kept.
BOOLEAN KQ_API KqTraceEnabled(ULONG flag, UCHAR level);

// The most detailed level kept: read without a lock wherever a message is
// written (a relaxed load; the trace settings store it whole), so a message
// above it costs one comparison and no call.
extern UCHAR KqTraceLevelKept;
void KQ_API KqTraceMessage(ULONG flag, UCHAR level, const char* function, const char* format, ...)
    KQ_PRINTF_FMT(4, 5);
void KQ_API KqTraceMessageV(ULONG flag, UCHAR level, const char* function, const char* format, va_list args);

#ifdef __cplusplus
}
#endif

// FALSE when no message of this level is kept, whatever its component.
static inline BOOLEAN KqTraceLevelOn(UCHAR level) {
    return level <= __atomic_load_n(&KqTraceLevelKept, __ATOMIC_RELAXED) ? TRUE : FALSE;
}
