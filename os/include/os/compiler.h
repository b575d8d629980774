// Compiler seams between the Windows target (clang/MSVC, LLP64) and the Linux
// simulation build (gcc/clang, LP64).  Driver code uses these macros only; it
// never spells a compiler-specific keyword itself.
#pragma once

#if defined(_MSC_VER) || defined(_WIN32)
#define KQ_TARGET_WINDOWS 1
#else
#define KQ_TARGET_WINDOWS 0
#endif

// Calling convention of every exported/callback routine.
#if KQ_TARGET_WINDOWS
#define KQ_API __stdcall
#else
#define KQ_API
#endif

// Wire structures: one macro pair around every packed record.
#define KQ_PACK_BEGIN _Pragma("pack(push, 1)")
#define KQ_PACK_END _Pragma("pack(pop)")

#define KQ_FORCEINLINE inline __attribute__((always_inline))
#define KQ_UNUSED(x) ((void)(x))
#define KQ_PRINTF_FMT(f, a) __attribute__((format(printf, f, a)))

// Wide-character literal as a 16-bit unit string on every host (wchar_t is 32
// bits on Linux).
#define KQ_WSTR(s) u##s

#define KQ_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define KQ_FIELD_OFFSET(type, field) __builtin_offsetof(type, field)
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((char*)(address) - __builtin_offsetof(type, field)))
