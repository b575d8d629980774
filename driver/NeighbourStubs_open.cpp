// Stand-ins for services of other components that the adapter-open code
// calls, until their owners' work lands.  Each names its owner and does the
// "nothing configured" thing, recording what it was handed.
#include "Common/KqBase.h"

#include "Common/RegDomain.h"
#include "NeighbourStubs_open.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "Common/ap/MacTable.h"

OPEN_STUB_STATE g_OpenStub;

// ---- the control-command handlers of other components ---------------------------------
static void Record(const char* name, PPORT_BLOCK port, ULONG value) {
    if (g_OpenStub.CallCount < OPEN_STUB_CALLS) {
        g_OpenStub.Calls[g_OpenStub.CallCount].Name = name;
        g_OpenStub.Calls[g_OpenStub.CallCount].Port = port;
        g_OpenStub.Calls[g_OpenStub.CallCount].Value = value;
    }
    g_OpenStub.CallCount++;
}

// Owner: keys.
void MlmeInfoStaOidSetWEPDefaultKeyID(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    Record("MlmeInfoStaOidSetWEPDefaultKeyID", port, 0);
}
// Owner: periodic execution.
void STAMlmePeriodicExec(PADAPTER_BLOCK adapter) { Record("STAMlmePeriodicExec", adapter->Ports[0], 0); }
void MlmePeriodicExecPassivLevel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    Record("MlmePeriodicExecPassivLevel", port, 0);
}
// Owner: trace name tables.
// Owner: station connection (link down).
void MlmeCntLinkDown(PPORT_BLOCK port, UCHAR flag) { Record("MlmeCntLinkDown", port, flag); }
// Owner: wake-on-WLAN.
void WoWLANIndicateWakeReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    Record("WoWLANIndicateWakeReason", port, 0);
}
// Owner: platform status indications.
void PlatformIndicateDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, ULONG reason,
                                    ULONG code) {
    KQ_UNUSED(adapter);
    Record("PlatformIndicateDisassociation", port, (reason << 16) | code | ((ULONG)bssid[5] << 24));
}
// Owner: Wi-Fi Direct multichannel.
void MultiChannelSwitchExec(PPORT_BLOCK port, PUCHAR data) { Record("MultiChannelSwitchExec", port, data[0]); }
// Owner: scan and connect requests (host disconnect).
void DisconnectRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PULONG result1, PULONG result2, ULONG flag,
                       PUCHAR data) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(result1);
    KQ_UNUSED(result2);
    KQ_UNUSED(data);
    Record("DisconnectRequest", port, flag);
}


// ---- what the dot11 reset of a port calls ----------------------------------------------
// Owner: station connection (association machine): no association to leave.
void MlmeAssocDisassocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    KQ_UNUSED(adapter);
    Record("MlmeAssocDisassocReqAction", NULL,
           ((ULONG)element->Machine << 24) | ((ULONG)element->MsgType << 16) | ((ULONG)element->Msg[6] << 8) |
               element->MsgLen);
}
// Owner: Wi-Fi Direct: no group-owner entry is made.
UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    Record("P2pGetClientWcid", port, 0);
    return MAC_ROLE_NONE;
}
// Owner: Wi-Fi Direct: no Wi-Fi Direct state to reset.
void P2pMsInfoResetRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    Record("P2pMsInfoResetRequest", port, 0);
}
void P2pSetDiscoveryMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode) {
    KQ_UNUSED(adapter);
    Record("P2pSetDiscoveryMode", port, mode);
}
void P2pMsIndicateDiscoverComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    Record("P2pMsIndicateDiscoverComplete", port, 0);
}
// Owner: scan and connect requests: no machine to restart.
void MlmeRestartStateMachine(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    Record("MlmeRestartStateMachine", port, 0);
}
// Owner: keys: no keys installed.
void MlmeInfoWPARemoveAllKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    Record("MlmeInfoWPARemoveAllKeys", port, 0);
}
// Owner: platform status indications (a trace point).
void PlatformIndicateRoamingCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status) {
    KQ_UNUSED(adapter);
    Record("PlatformIndicateRoamingCompletion", port, status);
}
// Owner: scan and connect requests: the power-management bit of outgoing frames.
void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value) { Record("MlmeSetPwrMgtBit", adapter->Ports[0], value); }
