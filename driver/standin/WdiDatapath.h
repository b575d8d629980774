// Stand-in for the WDI data path (the host's data API: peers, the receive
// hand-off), not built yet.  Each routine does the least: see WdiDatapath.cpp.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_nbl.h"

// Tells the host data path that the peer of `wlanIndex` is to be flushed,
// and that it is gone.
void WdiInjectDatapathFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex);
void WdiDeleteDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex);
// The receive hand-off of a chain of `count` lists for `portNumber`.
void PlatformIndicateRecvPktToNdis(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, ULONG portNumber, ULONG count);
