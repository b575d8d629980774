// A field shared between contexts without a lock: read and written whole,
// only through these members.  `KQ_ATOMIC<UCHAR> Flag;` has no conversion and
// no assignment from its value type, so a plain `Flag == 1` or `Flag = 0`
// does not compile; the reader says Load() and the writer Store().  Loads
// acquire, stores release, the read-modify-writes are full barriers.  The
// record stays as big as its value and zeroed memory is a zero value, so it
// sits in the driver's zero-filled blocks like the plain field it replaces.
#pragma once

#include "os/types.h"

template <typename T>
class KQ_ATOMIC {
public:
    KQ_FORCEINLINE T Load() const {
        T v;
        __atomic_load(&Value, &v, __ATOMIC_ACQUIRE);
        return v;
    }
    KQ_FORCEINLINE void Store(T v) { __atomic_store(&Value, &v, __ATOMIC_RELEASE); }
    // The value before.
    KQ_FORCEINLINE T Exchange(T v) {
        T old;
        __atomic_exchange(&Value, &v, &old, __ATOMIC_SEQ_CST);
        return old;
    }
    // TRUE when the value was `expected` and is now `desired`.
    KQ_FORCEINLINE BOOLEAN CompareExchange(T expected, T desired) {
        return __atomic_compare_exchange(&Value, &expected, &desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
                   ? TRUE
                   : FALSE;
    }
    // Integer values only: the value after.
    KQ_FORCEINLINE T Add(T n) { return __atomic_add_fetch(&Value, n, __ATOMIC_SEQ_CST); }
    KQ_FORCEINLINE T Or(T n) { return __atomic_or_fetch(&Value, n, __ATOMIC_SEQ_CST); }
    KQ_FORCEINLINE T And(T n) { return __atomic_and_fetch(&Value, n, __ATOMIC_SEQ_CST); }

private:
    T Value;
};

static_assert(sizeof(KQ_ATOMIC<UCHAR>) == 1 && sizeof(KQ_ATOMIC<ULONG>) == 4, "an atomic field keeps its size");
