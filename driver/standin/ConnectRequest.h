// Stand-in for the scan and connect requests (radio on and off, restart,
// disconnect) until they are built.  (DisconnectRequest is declared with the
// control commands, platform/ndiscommon/NdisCommonControl.h.)
#pragma once

#include "Common/KqBase.h"

// No machine to restart.
void MlmeRestartStateMachine(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The power-management bit of outgoing frames: nothing is sent yet.
void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value);
