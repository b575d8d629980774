// Stand-in for the MLME core's scan table until its owner's work lands.
#include "Common/KqBase.h"

#include "Common/RegDomain.h"
#include "NeighbourStubs_open.h"

OPEN_STUB_STATE g_OpenStub;

// ---- MLME core: the 5 GHz non-DFS list and the scan table -----------------------------

BOOLEAN MlmeScanTableGetCountryKey(PADAPTER_BLOCK adapter, ULONG index, PUSHORT countryKey) {
    KQ_UNUSED(adapter);
    if (index >= g_OpenStub.ScanKeyCount || index >= OPEN_STUB_SCAN_KEYS) return FALSE;
    *countryKey = g_OpenStub.ScanKeys[index];
    return TRUE;
}
