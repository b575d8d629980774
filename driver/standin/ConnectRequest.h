// Stand-in for the rest of the scan and connect requests (radio on and off,
// restart) until they are built.
#pragma once

#include "Common/KqBase.h"

// No machine to restart.
void MlmeRestartStateMachine(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The power-management bit of outgoing frames: nothing is sent yet.
void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value);
