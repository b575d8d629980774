// The authentication-response machine (machine 3): a deauthentication from
// the station's access point brings the link down and tells the host the
// peer deauthenticated us.  Two states, three messages; message 2 (peer
// deauthentication) has the same action in both states, every other pair
// drops.  Building the machine seeds the adapter's random generator.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"

#define MT2_PEER_DEAUTH 2u
// The source word of the disassociation indication for a peer's deauthentication.
#define DISASSOC_SOURCE_PEER_DEAUTH 0x10000u
#define DISASSOC_SOURCE_PEER_DISASSOC 0x20000u

void MlmeAuthRspStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
STATE_MACHINE_FUNC MlmeAuthRspPeerDeauthAction;
