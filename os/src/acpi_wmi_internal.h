// Between the kernel object code and the WMI store.
#pragma once

#include "os/types.h"

namespace oswmi {
// Releases `object` when it is an open WMI block (waiting for a running
// notification callback); FALSE when it is none.
bool ReleaseBlock(PVOID object);
}  // namespace oswmi
