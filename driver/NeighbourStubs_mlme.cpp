// NEIGHBOUR STUBS (MLME work) -- delete on merge.
// Minimal working bodies of services that other components are building,
// so that the MLME core links and its tests run.  Nothing here is the real
// behaviour of its owner.
#include "Common/KqBase.h"
#include "NeighbourStubs_mlme.h"
#include "platform/ndis6/Ndis6Adapter.h"

MLME_STUB_RECORD g_MlmeStubRecord;

// ---- commands, indications, data path -------------------------------------------------
void WdiInjectDatapathFrame(PADAPTER_BLOCK, PPORT_BLOCK, UCHAR) {}
void WdiDeleteDatapathPeer(PADAPTER_BLOCK, PPORT_BLOCK, UCHAR) { g_MlmeStubRecord.DatapathPeerDeleted++; }
void PlatformIndicateResetAllStatus(PADAPTER_BLOCK, PPORT_BLOCK) { g_MlmeStubRecord.ResetAllStatusCount++; }
NTSTATUS MiniportMMRequest(PADAPTER_BLOCK, PPORT_BLOCK, PUCHAR, ULONG) {
    g_MlmeStubRecord.MgmtFramesSent++;
    return STATUS_SUCCESS;
}
