// Stand-in for Wi-Fi Direct until it is built: no Wi-Fi Direct port, group
// or discovery exists.  (P2PCmdHandler is declared in Common/p2p/P2pContext.h.)
#pragma once

#include "Common/KqBase.h"
#include "os/wdi_p2p_props.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pClient.h"
