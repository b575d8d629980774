// Stand-ins for services of other components that the adapter-open code
// calls, until their owners' work lands.  Each names its owner and does the
// "nothing configured" thing, recording what it was handed.
#include "Common/KqBase.h"

#include "Common/RegDomain.h"
#include "NeighbourStubs_open.h"
#include "platform/ndis6/Ndis6Adapter.h"

OPEN_STUB_STATE g_OpenStub;

// ---- MLME core: the 5 GHz non-DFS list and the scan table -----------------------------
void MlmeCreateABChannelList(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    g_OpenStub.ABListBuilds++;
}

BOOLEAN MlmeScanTableGetCountryKey(PADAPTER_BLOCK adapter, ULONG index, PUSHORT countryKey) {
    KQ_UNUSED(adapter);
    if (index >= g_OpenStub.ScanKeyCount || index >= OPEN_STUB_SCAN_KEYS) return FALSE;
    *countryKey = g_OpenStub.ScanKeys[index];
    return TRUE;
}

// ---- phy mode settings: the own VHT elements (not built yet: nothing advertised) -------
void VhtInitCtrl(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}
