// The host-driven Wi-Fi Direct of the device port: what the host's tasks
// and the device tick call.  (Its enable, listen, discovery completion and
// group-owner routines come with the host-driven work; until then the
// routines here are traced and do nothing.)
#pragma once

#include "Common/KqBase.h"

// The host-driven time-outs of the device port, once a tick on NDIS 6.30 and
// later.
void P2pMsTimeoutAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
