// NEIGHBOUR STUBS (MLME work) -- delete on merge.
// Declarations of services that other components are building now; the
// matching minimal bodies are in NeighbourStubs_mlme.cpp.  Each names its
// owner.  Where a real header exists already, it is included instead.
#pragma once

#include "Common/KqBase.h"

// Firmware command builders: the real ones.
#include "Common/FwCmdBuilder.h"
// Receive indication: the real one (platform/ndiscommon).
#include "platform/ndiscommon/NdisCommonDatapath.h"
// WDI data-path peers (owner: platform/wdi TAL TxRx).
void WdiInjectDatapathFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex);
void WdiDeleteDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex);
// Platform status indications (owner: platform/ndis6 status indications).
void PlatformIndicateResetAllStatus(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Management-frame send (owner: data path, transmit).
NTSTATUS MiniportMMRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length);

// What the stubs saw, for the MLME tests.
typedef struct _MLME_STUB_RECORD {
    ULONG DatapathPeerDeleted;
    ULONG MgmtFramesSent;
    ULONG ResetAllStatusCount;
} MLME_STUB_RECORD;
extern MLME_STUB_RECORD g_MlmeStubRecord;
