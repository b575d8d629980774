// Stand-ins for services of other components that the adapter-open code
// calls, until their owners' work lands.  Each names its owner and does the
// "nothing configured" thing, recording what it was handed.
#include "Common/KqBase.h"

#include "Common/RegDomain.h"
#include "NeighbourStubs_open.h"
#include "platform/ndis6/Ndis6Adapter.h"

OPEN_STUB_STATE g_OpenStub;

// ---- firmware command layer: the domain and power-limit commands ---------------------
NTSTATUS KqCmdSendDomainInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // As the real builder does, select the group each time the command is built.
    PCDOMAIN_GROUP group = DomainSelectCountryGroup(adapter);
    g_OpenStub.DomainSends++;
    g_OpenStub.DomainPort = port;
    g_OpenStub.DomainCountryKey = KQ_COUNTRY_KEY(adapter->Registry.Working.CountryCode);
    g_OpenStub.DomainGroup = group;
    g_OpenStub.DomainChannelCount = adapter->RegDomain.ChannelList.Count;
    return g_OpenStub.DomainStatus;
}

NTSTATUS KqCmdSendPwrLimit(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    g_OpenStub.PwrLimitSends++;
    return g_OpenStub.PwrLimitStatus;
}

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
