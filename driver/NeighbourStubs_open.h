// What the stand-ins of NeighbourStubs_open.cpp recorded, for the tests, and
// the stand-ins other code calls.
// The lead removes both files' entries as their owners' work lands.
#pragma once

#include "Common/KqBase.h"
#include "Common/RegDomain.h"
#include "Common/mlme/Mlme.h"

#define OPEN_STUB_CALLS 16u

typedef struct _OPEN_STUB_STATE {
    // Calls of the control-command handlers' stand-ins, in order.
    struct {
        const char* Name;
        PPORT_BLOCK Port;
        ULONG Value;
    } Calls[OPEN_STUB_CALLS];
    ULONG CallCount;
    NTSTATUS NicCapabilityStatus;
} OPEN_STUB_STATE;

extern OPEN_STUB_STATE g_OpenStub;

// Services the dot11 reset of a port uses, until their owners' work lands.
void MlmeAssocDisassocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);   // station connection
UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port);                        // Wi-Fi Direct
void P2pMsInfoResetRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);                    // Wi-Fi Direct
void P2pSetDiscoveryMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode);          // Wi-Fi Direct
void P2pMsIndicateDiscoverComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port);            // Wi-Fi Direct
void MlmeRestartStateMachine(PADAPTER_BLOCK adapter, PPORT_BLOCK port);                  // scan and connect requests
void MlmeInfoWPARemoveAllKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port);                 // keys
void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value);                             // scan and connect requests
void PlatformIndicateRoamingCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status);   // indications
