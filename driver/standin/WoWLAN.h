// Stand-in for the firmware's sleepy-info timer until the sleepy-info
// handling is built: nothing is armed.  (Wake-on-WLAN: Common/WoWLAN.h.)
#pragma once

#include "Common/KqBase.h"
