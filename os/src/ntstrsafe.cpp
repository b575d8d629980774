// Bounded formatting (os/ntstrsafe.h).
#include "os/ntstrsafe.h"

#include <cstdio>
#include <cstring>

// Formats and measures strings within a byte limit, returning an NTSTATUS; the variadic form only
// packs its arguments for the va_list one.
extern "C" NTSTATUS KQ_API RtlStringCbVPrintfA(char* destination, SIZE_T bytes, const char* format, va_list args) {
    if (destination == nullptr || bytes == 0) return STATUS_INVALID_PARAMETER;
    int n = vsnprintf((char*)destination, bytes, format, args);
    if (n < 0) {
        destination[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // vsnprintf returns the full length without the terminator, so 8 characters into 8 bytes
    // overflow, leaving the first 7 and a zero.
    return (size_t)n >= bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API RtlStringCbPrintfA(char* destination, SIZE_T bytes, const char* format, ...) {
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCbVPrintfA(destination, bytes, format, args);
    va_end(args);
    return status;
}

extern "C" NTSTATUS KQ_API RtlStringCbLengthA(const char* text, SIZE_T maxBytes, SIZE_T* length) {
    if (text == nullptr) return STATUS_INVALID_PARAMETER;
    const void* end = memchr(text, 0, maxBytes);
    // No terminator within maxBytes is an error, and *length is left unset.
    if (end == nullptr) return STATUS_INVALID_PARAMETER;
    if (length != nullptr) *length = (SIZE_T)((const char*)end - text);
    return STATUS_SUCCESS;
}
