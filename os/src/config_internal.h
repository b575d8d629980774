// Internal to os/: lets ZwClose recognise registry key handles.
#pragma once

#include "os/types.h"

namespace oscfg {

// True when `handle` was a key handle of ZwOpenKey (it is now closed).
bool CloseKeyHandle(HANDLE handle);

}  // namespace oscfg
