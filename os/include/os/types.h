// Windows basic types with their Windows (LLP64) widths on every host.
// Only freestanding C headers are used here: this file is compiled into the
// driver for both the Linux simulation and the x86_64-pc-windows-msvc check.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

#include "os/compiler.h"

// Gives the driver fixed-width Windows type names, counted strings, intrusive lists and atomic
// helpers built on the compiler's __atomic builtins. List links live inside the caller's own
// structures, so the list functions allocate nothing and only rewire pointers; a doubly linked
// head must go through InitializeListHead before anything else touches it. The list functions take
// no lock, so callers serialise changes themselves, while the atomic helpers cover values shared
// without one. Static assertions at the end stop the build when a width or the pointer size is not
// what the code relies on.
typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;

typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef int8_t CHAR;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint16_t WORD;
typedef uint32_t ULONG;    // 32 bits on Windows; never `unsigned long`
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef uint32_t DWORD;
typedef uint64_t ULONG64;
typedef int64_t LONG64;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
// Signed on every host, unlike plain char, whose sign depends on the target.
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t SIZE_T;
typedef intptr_t SSIZE_T;
// One byte wide, so storing a masked flag directly can lose it: 0x100 becomes 0. Compare with zero
// first. BOOL below is 32 bits and not interchangeable in a structure.
typedef UCHAR BOOLEAN;
typedef INT BOOL;
typedef char16_t WCHAR;    // 16-bit UTF-16 unit on every host
typedef UCHAR KIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef LONG NTSTATUS;
typedef int NDIS_STATUS_T_UNUSED;
typedef ULONG ACCESS_MASK;

typedef UCHAR* PUCHAR;
typedef const UCHAR* PCUCHAR;
typedef CHAR* PCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef ULONG64* PULONG64;
typedef BOOLEAN* PBOOLEAN;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef char* PSTR;
typedef const char* PCSTR;
typedef KIRQL* PKIRQL;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

#define IN
#define OUT
#define OPTIONAL

// The halves overlay QuadPart in little-endian order: 0x100000002 reads as LowPart 2 and HighPart
// 1. The sign sits in HighPart, so -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;

// Counted UTF-16 and ANSI strings.
typedef struct _UNICODE_STRING {
    USHORT Length;          // bytes, without terminator
    USHORT MaximumLength;   // bytes
    // Bound reads by Length, not by a terminator: a Length of 6 means three WCHAR units.
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
// The const covers the structure only; the characters behind Buffer stay writable through it.
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING;

// Doubly linked list with a sentinel head.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// An empty list is a head linked to itself. A zero-filled head does not count as empty, and
// inserting into it would follow a null link.
static KQ_FORCEINLINE void InitializeListHead(PLIST_ENTRY head) {
    head->Flink = head->Blink = head;
}
static KQ_FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* head) {
    return head->Flink == head;
}
// Returns TRUE when both neighbours are the same node, meaning only the head remains. With head, A
// and B, removing A finds B and the head and gives FALSE; removing B then gives TRUE. The entry is
// left linked to itself, so removing it again changes no list, and also returns TRUE.
static KQ_FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    entry->Flink = entry->Blink = entry;
    return next == prev;
}
// Check IsListEmpty first: on an empty list this returns the head itself, not NULL.
static KQ_FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
// As with RemoveHeadList, an empty list yields the head itself.
static KQ_FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
// The entry must not be on a list already, since its old links are overwritten without unhooking
// its neighbours. On an empty list the last node is the head, so the same four stores also set the
// head's Flink.
static KQ_FORCEINLINE void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
static KQ_FORCEINLINE void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}
static KQ_FORCEINLINE void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
    entry->Next = head->Next;
    head->Next = entry;
}
// Last in, first out; NULL when empty. The popped entry keeps its old Next link.
static KQ_FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
    PSINGLE_LIST_ENTRY first = head->Next;
    if (first != NULL) head->Next = first->Next;
    return first;
}

// Interlocked operations (full barriers), on 32-bit LONG as on Windows.
static KQ_FORCEINLINE LONG InterlockedIncrement(volatile LONG* v) {
    // Returns the value after the addition, whereas InterlockedExchangeAdd returns the one before
    // it.
    return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST);
}
// Returns the new value, so when a count drops to zero exactly one caller sees the 0.
static KQ_FORCEINLINE LONG InterlockedDecrement(volatile LONG* v) {
    return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST);
}
static KQ_FORCEINLINE LONG InterlockedExchange(volatile LONG* v, LONG n) {
    return __atomic_exchange_n(v, n, __ATOMIC_SEQ_CST);
}
// With 5 stored, adding 3 returns 5 and leaves 8.
static KQ_FORCEINLINE LONG InterlockedExchangeAdd(volatile LONG* v, LONG n) {
    return __atomic_fetch_add(v, n, __ATOMIC_SEQ_CST);
}
static KQ_FORCEINLINE LONG InterlockedCompareExchange(volatile LONG* v, LONG exchange, LONG comparand) {
    // On a mismatch the builtin writes the current value into comparand; on a match comparand
    // already equals it. The return is therefore the old value either way, and the swap happened
    // only if it equals the comparand passed in. The false argument selects the strong form, which
    // does not fail spuriously.
    __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
static KQ_FORCEINLINE LONG InterlockedOr(volatile LONG* v, LONG n) {
    return __atomic_fetch_or(v, n, __ATOMIC_SEQ_CST);
}
// n is the mask of bits to keep; the return is the value before masking.
static KQ_FORCEINLINE LONG InterlockedAnd(volatile LONG* v, LONG n) {
    return __atomic_fetch_and(v, n, __ATOMIC_SEQ_CST);
}
// Stronger than the name says: an acquire load, which pairs with the release store in
// WriteNoFence.
static KQ_FORCEINLINE LONG ReadNoFence(const volatile LONG* v) {
    return __atomic_load_n(v, __ATOMIC_ACQUIRE);
}
static KQ_FORCEINLINE void WriteNoFence(volatile LONG* v, LONG n) {
    __atomic_store_n(v, n, __ATOMIC_RELEASE);
}
static KQ_FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* v, PVOID n) {
    return __atomic_exchange_n(v, n, __ATOMIC_SEQ_CST);
}
static KQ_FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* v, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Byte-wide atomic load/store for flags shared between threads without a lock.
static KQ_FORCEINLINE CHAR InterlockedExchange8(volatile CHAR* v, CHAR n) {
    return __atomic_exchange_n(v, n, __ATOMIC_SEQ_CST);
}
static KQ_FORCEINLINE UCHAR ReadUCharAcquire(const volatile UCHAR* v) {
    return __atomic_load_n(v, __ATOMIC_ACQUIRE);
}
// Writes made before this store are visible to a thread that reads the new value through
// ReadUCharAcquire.
static KQ_FORCEINLINE void WriteUCharRelease(volatile UCHAR* v, UCHAR n) {
    __atomic_store_n(v, n, __ATOMIC_RELEASE);
}
static KQ_FORCEINLINE USHORT ReadUShortAcquire(const volatile USHORT* v) {
    return __atomic_load_n(v, __ATOMIC_ACQUIRE);
}
static KQ_FORCEINLINE void WriteUShortRelease(volatile USHORT* v, USHORT n) {
    __atomic_store_n(v, n, __ATOMIC_RELEASE);
}
// A pointer a reader follows without the writer's lock (list links).
static KQ_FORCEINLINE PVOID ReadPointerAcquire(PVOID const volatile* v) {
    return __atomic_load_n(v, __ATOMIC_ACQUIRE);
}
// Fill in the pointed-to object before this call; a reader that gets the pointer from
// ReadPointerAcquire then sees it complete.
static KQ_FORCEINLINE void WritePointerRelease(PVOID volatile* v, PVOID n) {
    __atomic_store_n(v, n, __ATOMIC_RELEASE);
}
// A 64-bit value (a time stamp) read and written whole without a lock.
static KQ_FORCEINLINE ULONG64 ReadULong64Acquire(const volatile ULONG64* v) {
    return __atomic_load_n(v, __ATOMIC_ACQUIRE);
}
static KQ_FORCEINLINE void WriteULong64Release(volatile ULONG64* v, ULONG64 n) {
    __atomic_store_n(v, n, __ATOMIC_RELEASE);
}

// The layout guards: a wrong data model fails the build on either target.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG/LONG are 32-bit");
static_assert(sizeof(ULONG64) == 8 && sizeof(LONGLONG) == 8, "64-bit integers");
static_assert(sizeof(ULONG_PTR) == sizeof(void*), "ULONG_PTR is pointer-sized");
static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is 8-bit");
static_assert(sizeof(WCHAR) == 2, "WCHAR is 16-bit");
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER");
static_assert(sizeof(GUID) == 16, "GUID");
static_assert(sizeof(void*) == 8, "the driver targets 64-bit only");
