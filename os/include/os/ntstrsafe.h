// Bounded string formatting under the kernel's safe-string names.  The
// destination is always terminated; text that does not fit is cut and the
// call returns STATUS_BUFFER_OVERFLOW.
#pragma once

#include <stdarg.h>

#include "os/status.h"
#include "os/types.h"

#ifdef __cplusplus
extern "C" {
#endif

NTSTATUS KQ_API RtlStringCbVPrintfA(char* destination, SIZE_T bytes, const char* format, va_list args);
NTSTATUS KQ_API RtlStringCbPrintfA(char* destination, SIZE_T bytes, const char* format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
// Length of a string of at most `maxBytes` bytes; STATUS_INVALID_PARAMETER
// when no terminator lies within them.
NTSTATUS KQ_API RtlStringCbLengthA(const char* text, SIZE_T maxBytes, SIZE_T* length);

#ifdef __cplusplus
}
#endif
