// Stand-in for the soft AP's start and stop not built yet: the per-BSS-index
// record of a deactivated network is not kept.  (The access point's receive
// entry, ApDataCommonRxPacket, is Common/ap/ApMlme.h's.)
#pragma once

#include "Common/KqBase.h"
#include "Common/ap/ApMlme.h"
