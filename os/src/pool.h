// Internal to os/: tagged pool accounting and allocation fault injection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ospool {

// Allocates with accounting under `tag`; NULL when a fault fires.
void* Alloc(size_t bytes, uint32_t tag, const char* who);
// Frees a block from Alloc; `length` non-zero must match the allocation.
void Free(void* p, uint32_t tag, size_t length);
// Accounts an object allocated elsewhere (timers, work items) under `tag`;
// false when an armed fault fires.
bool Track(const void* key, size_t bytes, uint32_t tag, const char* who);
void Untrack(const void* key, uint32_t tag);

}  // namespace ospool
