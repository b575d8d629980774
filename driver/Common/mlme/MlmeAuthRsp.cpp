// The authentication-response machine (machine 3): deauthentication by the
// access point.
#include "Common/KqBase.h"
#include "Common/mlme/MlmeAuthRsp.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeFrame.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "Common/mlme/MlmeCntl.h"

// Handles a deauthentication frame on the MLME thread and installs that handler in the machine's
// table. A frame that parses stamps the association phase, but goes further only if its sender is
// the BSSID this port is connected to. It then drops cached PMKIDs, takes the link down, and
// indicates the loss to the platform last.
void MlmeAuthRspPeerDeauthAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = (e->PortNum < KQ_MAX_PORTS) ? adapter->Ports[e->PortNum] : NULL;
    if (port == NULL) return;
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    UCHAR addr2[6];
    USHORT reason = 0;
    if (!PeerDisassocSanity(adapter, port, e->Msg, e->MsgLen, addr2, &reason)) return;
    ac->AssocPhase = 1;
    KeQuerySystemTime(&ac->AssocPhaseTime);
    // Only our own access point ends our link; anyone can forge the rest.
    if (!port->InUse || (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0 || !MemoryEqual(addr2, sta->Bssid, 6)) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: deauthentication (reason %u) not from our access point ignored",
                 (unsigned)port->PortNumber, (unsigned)reason);
        return;
    }
    if (ac->PmkidCache.Count != 0) {
        MemoryZero(sta->AssocParamsBssid, sizeof sta->AssocParamsBssid);
        MemoryZero(&ac->PmkidCache, sizeof ac->PmkidCache);
    }
    const BOOLEAN wps = port->Mlme.WpsState != 0;
    // WpsRestart is raised only across the link-down call, for a port with no WPS running or done,
    // and is cleared again below.
    if (!wps && sta->WpsDone == 0) sta->WpsRestart = 1;
    // Either guard being set means a link-down is already under way, so a nested one is skipped;
    // the indication below is still sent.
    if (port->PortType == PORT_TYPE_STATION && sta->LinkDownGuard[0] == 0 && sta->LinkDownGuard[1] == 0) {
        sta->LinkDownGuard[1] = 1;
        MlmeCntLinkDown(port, 1);
        sta->LinkDownGuard[1] = 0;
    }
    KeQuerySystemTime(&ac->LastDisassocTime);
    sta->WpsRestart = 0;
    DBG_INFO(DBG_COMP_CONNECT, "port %u: deauthenticated by the access point, reason %u", (unsigned)port->PortNumber,
             (unsigned)reason);
    PlatformIndicateDisassociation(adapter, port, addr2, DISASSOC_SOURCE_PEER_DEAUTH, reason);
}

void MlmeAuthRspStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE sm, PSTATE_MACHINE_FUNC* table) {
    StateMachineInit(sm, table, AUTH_RSP_NR_STATE, AUTH_RSP_NR_MSG, Drop, 0, 0);
    StateMachineSetNames(sm, AUTH_RSP_STATE_MACHINE, MlmeMachineNames(AUTH_RSP_STATE_MACHINE));
    StateMachineSetAction(sm, 0, MT2_PEER_DEAUTH, MlmeAuthRspPeerDeauthAction);
    StateMachineSetAction(sm, 1, MT2_PEER_DEAUTH, MlmeAuthRspPeerDeauthAction);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // The seed is the low 32 bits of a 100 ns clock, which wrap about every 429 seconds.
    LfsrSetSeed(adapter, (ULONG)now.QuadPart);
}
