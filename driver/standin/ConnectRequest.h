// Stand-in for the scan and connect requests (radio on and off,
// disconnect) until they are built.  (DisconnectRequest is declared with the
// control commands, platform/ndiscommon/NdisCommonControl.h.)
#pragma once

#include "Common/KqBase.h"

// MlmeRestartStateMachine is the MLME core's (Common/mlme/Mlme.h).
#include "Common/mlme/Mlme.h"
// The power-management bit of outgoing frames: nothing is sent yet.
void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value);
