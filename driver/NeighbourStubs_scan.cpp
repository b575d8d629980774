// Stand-ins for the scan code's neighbours until their owners land.
#include "Common/KqBase.h"
#include "NeighbourStubs_scan.h"
#include "Common/mlme/MlmeSyncScan.h"

SCAN_STUB_RECORD g_ScanStub;

// Owner: WDI indications.  Records the completion only.
void PlatformIndicateScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    g_ScanStub.ScanCompletes++;
    g_ScanStub.LastScanStatus = status;
}
