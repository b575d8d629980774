// Stand-in for the rest of the scan and connect requests (radio on and
// off) until they are built.
#pragma once

#include "Common/KqBase.h"

// MlmeRestartStateMachine is the MLME core's (Common/mlme/Mlme.h).
#include "Common/mlme/Mlme.h"
// The power-management bit of outgoing frames: nothing is sent yet.
void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value);
