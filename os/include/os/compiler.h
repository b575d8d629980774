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
#define KQ_NOINLINE __attribute__((noinline))
#define KQ_UNUSED(x) ((void)(x))
#define KQ_PRINTF_FMT(f, a) __attribute__((format(printf, f, a)))

// Wide-character literal as a 16-bit unit string on every host (wchar_t is 32
// bits on Linux).
#define KQ_WSTR(s) u##s

#define KQ_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define KQ_FIELD_OFFSET(type, field) __builtin_offsetof(type, field)
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((char*)(address) - __builtin_offsetof(type, field)))

// Thread-safety rules the compiler checks.  Under clang they are its
// thread-safety attributes (CI compiles every driver/ file with
// -Wthread-safety -Werror); elsewhere they expand to nothing.
//   KQ_CAPABILITY(name)     a type that is a lock (or a role: a context a
//                           routine runs in, such as the MLME machine gate)
//   KQ_GUARDED_BY(c)        a field read and written only while c is held
//   KQ_PT_GUARDED_BY(c)     the object a pointer field points to, likewise
//   KQ_REQUIRES(c...)       a routine entered with c held, left with it held
//   KQ_EXCLUDES(c...)       a routine that takes c itself: entered without it
//   KQ_ACQUIRE(c...)        a routine that returns with c taken
//   KQ_RELEASE(c...)        a routine that returns with c given back
//   KQ_TRY_ACQUIRE(ok, c)   takes c when it returns ok
//   KQ_ASSERT_HELD(c)       a check at run time that c is held; the compiler
//                           assumes it from there on
//   KQ_ACQUIRED_AFTER(c...) the lock order: this lock is taken after c
//   KQ_NO_THREAD_SAFETY_ANALYSIS  a routine whose rule the compiler cannot
//                           follow (its comment says why)
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define KQ_THREAD_ATTR(x) __attribute__((x))
#endif
#endif
#ifndef KQ_THREAD_ATTR
#define KQ_THREAD_ATTR(x)
#endif
#define KQ_CAPABILITY(name) KQ_THREAD_ATTR(capability(name))
#define KQ_GUARDED_BY(c) KQ_THREAD_ATTR(guarded_by(c))
#define KQ_PT_GUARDED_BY(c) KQ_THREAD_ATTR(pt_guarded_by(c))
#define KQ_REQUIRES(...) KQ_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define KQ_REQUIRES_SHARED(...) KQ_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define KQ_EXCLUDES(...) KQ_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define KQ_ACQUIRE(...) KQ_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define KQ_ACQUIRE_SHARED(...) KQ_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define KQ_RELEASE(...) KQ_THREAD_ATTR(release_capability(__VA_ARGS__))
#define KQ_RELEASE_GENERIC(...) KQ_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
#define KQ_TRY_ACQUIRE(...) KQ_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define KQ_ASSERT_HELD(c) KQ_THREAD_ATTR(assert_capability(c))
#define KQ_ACQUIRED_AFTER(...) KQ_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define KQ_ACQUIRED_BEFORE(...) KQ_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define KQ_RETURN_CAPABILITY(c) KQ_THREAD_ATTR(lock_returned(c))
#define KQ_NO_THREAD_SAFETY_ANALYSIS KQ_THREAD_ATTR(no_thread_safety_analysis)
