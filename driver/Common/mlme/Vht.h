// The own VHT elements of a port (built at bring-up and when a port changes
// mode) and VHT negotiation with a peer.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/PhyMode.h"

// VHT modes: VHT enabled and the three bodies built; other modes: VHT off.
void VhtInitCtrl(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// With `clear` both capability bodies start from zero.
void VhtInitCapIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR clear);
void VhtInitOpIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR clear);
void VhtInitExtBssLoadIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void VhtInittMimoCtrlField(void);
// FALSE for a WLAN index above 30 or a port without VHT; else the
// negotiated VHT settings of the adapter are updated from the peer's bodies
// (either may be NULL) and TRUE returned.
BOOLEAN LXMPCheckVht(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, const VHT_CAP_BODY* peerCap,
                     const VHT_OP_BODY* peerOp);
