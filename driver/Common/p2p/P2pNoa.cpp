// Notice of absence (see P2pNoa.h).
#include "Common/p2p/P2pNoa.h"

#include "Common/InternalCmd.h"
#include "Common/Xmit.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/p2p/P2pGoState.h"
#include "Common/p2p/P2pIe.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

const UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
const UCHAR kWpsOui[4] = {0x00, 0x50, 0xF2, 0x04};
// Count/type written by a cancel (past every real count but the endless 255).
const UCHAR kCancelledCount = 243;
const ULONG kCancelledInterval = 102400;   // one beacon interval of 100 TU, in microseconds
const ULONG kCtWindowTimerMax = 89;
// Slack of the software schedule against the group owner's clock, microseconds.
const ULONG kScheduleSlack = 512;
const ULONG kShortestPhase = 819;

ULONG Le32(const UCHAR* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24); }
void PutLe32(PUCHAR p, ULONG v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
    p[3] = (UCHAR)(v >> 24);
}

PPORT_BLOCK StationPort(PADAPTER_BLOCK adapter) { return adapter != NULL ? adapter->Ports[0] : NULL; }

PPLATFORM_TIMER NoaTimer(PPORT_BLOCK port, ULONG id) {
    if (port == NULL) return NULL;
    PPLATFORM_TIMER t = &port->Mlme.Timers.Timer[id];
    return t->Allocated ? t : NULL;
}
void Arm(PPORT_BLOCK port, ULONG id, ULONG ms) {
    PPLATFORM_TIMER t = NoaTimer(port, id);
    if (t != NULL) PlatformSetTimer(port, t, ms);
}
void Cancel(PPORT_BLOCK port, ULONG id) {
    PPLATFORM_TIMER t = NoaTimer(port, id);
    if (t != NULL) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(t, &cancelled);
    }
}

void Notify(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, P2P_CMD_NOA_NOTIFY, NULL, 0))) {
        DBG_WARN(DBG_COMP_P2P, "absence notification not queued");
    }
}

void ReleaseHeldTransmissions(PADAPTER_BLOCK adapter) {
    if (adapter->TxRx != NULL) KeSetEvent(&adapter->TxRx->TxEvent, IO_NO_INCREMENT, FALSE);
}

// The group owner's entry of `wlanIndex`: on the station port, else on the
// port that holds it.
PMAC_TABLE_ENTRY GoEntry(PADAPTER_BLOCK adapter, UCHAR wlanIndex) {
    PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedWlanIdx(StationPort(adapter), wlanIndex);
    for (ULONG n = 1; e == NULL && n < KQ_MAX_PORTS; n++) {
        if (adapter->Ports[n] != NULL) e = MlmeSyncMacTabMatchedWlanIdx(adapter->Ports[n], wlanIndex);
    }
    return e;
}

BOOLEAN Append(PUCHAR out, PULONG at, ULONG room, const UCHAR* element, ULONG size) {
    if (*at + size > room) {
        DBG_WARN(DBG_COMP_P2P, "beacon elements past %u bytes left out", (unsigned)room);
        return FALSE;
    }
    MemoryCopy(out + *at, element, size);
    *at += size;
    return TRUE;
}

}  // namespace

BOOLEAN P2pCollectBeaconIes(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                            PUCHAR sourceAddress, PUCHAR ssid, PUCHAR ssidLength, PUCHAR out, PULONG outLength,
                            ULONG room) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    if (outLength != NULL) *outLength = 0;
    if (frame == NULL || out == NULL || outLength == NULL || length < P2P_BEACON_ELEMENT_OFFSET) return FALSE;
    if (sourceAddress != NULL) MemoryCopy(sourceAddress, frame + 10, 6);
    BOOLEAN p2p = FALSE;
    ULONG at = 0;
    for (ULONG i = P2P_BEACON_ELEMENT_OFFSET; i + 2 <= length && i + 2 + frame[i + 1] <= length;
         i += 2u + frame[i + 1]) {
        const UCHAR* e = frame + i;
        const ULONG len = e[1];
        if (e[0] == 0 && len <= 32) {
            if (ssid != NULL) MemoryCopy(ssid, e + 2, len);
            if (ssidLength != NULL) *ssidLength = (UCHAR)len;
        } else if (e[0] == P2P_IE_ID && len > 3 && MemoryEqual(e + 2, kWpsOui, 4)) {
            (void)Append(out, &at, room, e, 2 + len);
        } else if (e[0] == P2P_IE_ID && len > 3 && MemoryEqual(e + 2, kP2pOui, 4)) {
            if ((!p2p || len > 4) && Append(out, &at, room, e, 2 + len)) p2p = TRUE;
        }
    }
    *outLength = at;
    return p2p;
}

void PeerP2pBeacon(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reserved, const MLME_QUEUE_ELEMENT* element) {
    KQ_UNUSED(reserved);
    if (adapter == NULL || port == NULL || element == NULL) return;
    if (element->MsgLen > 0 && (element->Msg[0] & 0xF0u) == 0x50u) return;   // a probe response
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedWlanIdx(port, element->Wcid);
    if (entry == NULL) {
        DBG_INFO(DBG_COMP_P2P, "port %u: beacon from WLAN index %u without an entry", (unsigned)port->PortNumber,
                 (unsigned)element->Wcid);
        return;
    }
    PMAC_TABLE_ENTRY goEntry = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GO_CLIENT);
    if (!(entry->StaRecIndex == 1 || (goEntry != NULL && goEntry->WlanIndex == entry->WlanIndex)) ||
        !entry->P2pPeer) {
        DBG_INFO(DBG_COMP_P2P, "port %u: beacon of WLAN index %u is not the group owner's", (unsigned)port->PortNumber,
                 (unsigned)entry->WlanIndex);
        return;
    }
    PUCHAR buffer = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buffer, P2P_NOA_BEACON_BUFFER_SIZE, KQ_TAG_P2P_NOA_BEACON))) {
        DBG_WARN(DBG_COMP_P2P, "no buffer for the group owner's beacon");
        return;
    }
    ULONG collected = 0;
    UCHAR source[6];
    ULONG msgLen = element->MsgLen <= MAX_MLME_MSG_LEN ? element->MsgLen : MAX_MLME_MSG_LEN;
    if (P2pCollectBeaconIes(adapter, port, element->Msg, msgLen, source, NULL, NULL, buffer, &collected,
                            P2P_NOA_BEACON_BUFFER_SIZE)) {
        P2pParseNoASubElmt(adapter, buffer, collected, entry->WlanIndex);
    }
    PPORT_BLOCK sta = StationPort(adapter);
    if (sta != NULL) {
        P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
        if (c->CtWindowOppPs & P2P_NOA_OPP_PS) {
            if (!c->OppPsNotify) {
                c->OppPsNotify = 1;
                Notify(adapter, sta);
            }
            c->ClientAbsent = 0;
            ReleaseHeldTransmissions(adapter);
            ULONG ctWindow = c->CtWindowOppPs & 0x7Fu;
            if (ctWindow >= 1 && ctWindow <= kCtWindowTimerMax) Arm(sta, MLME_TIMER_P2P_CTWINDOW, ctWindow);
        } else if (c->OppPsNotify) {
            c->OppPsNotify = 0;
            Notify(adapter, sta);
        }
    }
    FreeMemoryWithMetaData(buffer, P2P_NOA_BEACON_BUFFER_SIZE);
}

void P2pParseNoASubElmt(PADAPTER_BLOCK adapter, const UCHAR* elements, ULONG length, UCHAR wlanIndex) {
    if (adapter == NULL) return;
    PPORT_BLOCK sta = StationPort(adapter);
    PMAC_TABLE_ENTRY entry = GoEntry(adapter, wlanIndex);
    if (sta == NULL || entry == NULL) {
        DBG_INFO(DBG_COMP_P2P, "no group owner entry for WLAN index %u", (unsigned)wlanIndex);
        return;
    }
    if (elements == NULL || length == 0) return;
    P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
    BOOLEAN found = FALSE;
    for (ULONG i = 0; i + 2 <= length && i + 2 + elements[i + 1] <= length; i += 2u + elements[i + 1]) {
        const UCHAR* e = elements + i;
        const ULONG end = 2u + e[1];
        if (e[1] < 4 || !MemoryEqual(e + 2, kP2pOui, 4)) continue;
        for (ULONG a = P2P_IE_HEADER_SIZE; a + P2P_ATTR_HEADER_SIZE <= end;) {
            const ULONG alen = (ULONG)e[a + 1] | ((ULONG)e[a + 2] << 8);
            if (a + P2P_ATTR_HEADER_SIZE + alen > end) {
                DBG_INFO(DBG_COMP_P2P, "attribute %u of %u bytes runs past its element", (unsigned)e[a],
                         (unsigned)alen);
                break;
            }
            if (e[a] == P2P_ATTR_NOA) {
                found = TRUE;
                DBG_INFO(DBG_COMP_P2P, "notice of absence from WLAN index %u: %u bytes, index %u", (unsigned)wlanIndex,
                         (unsigned)alen, alen > 0 ? (unsigned)e[a + 3] : 0u);
                if (P2pApplyNoAAttribute(adapter, sta, entry, e + a, P2P_ATTR_HEADER_SIZE + alen)) {
                    c->GoWlanIndex = wlanIndex;
                    if (!c->AbsenceNotify && (c->CtWindowOppPs & P2P_NOA_OPP_PS) == 0) {
                        c->AbsenceNotify = 1;
                        Notify(adapter, sta);
                    }
                }
            }
            a += P2P_ATTR_HEADER_SIZE + alen;
        }
    }
    if (!found) {
        if (c->CtWindowOppPs & P2P_NOA_OPP_PS) P2pClearOppPsState(adapter, sta);
        if (entry->P2pNoa.AbsenceActive == 1) P2pCancelSwNoA(adapter, entry);
        c->ClientAbsent = 0;
        c->ScheduleAbsent = 0;
    }
}

BOOLEAN P2pApplyNoAAttribute(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, const UCHAR* attribute,
                             ULONG available) {
    if (adapter == NULL || port == NULL || entry == NULL || attribute == NULL || available < P2P_ATTR_HEADER_SIZE ||
        attribute[0] != P2P_ATTR_NOA) {
        return FALSE;
    }
    const ULONG len = (ULONG)attribute[1] | ((ULONG)attribute[2] << 8);
    if (P2P_ATTR_HEADER_SIZE + len > available || (len != 2 && len < 15)) {
        DBG_WARN(DBG_COMP_P2P, "notice of absence of length %u refused", (unsigned)len);
        return FALSE;
    }
    P2P_NOA_PEER_STATE* n = &entry->P2pNoa;
    P2P_NOA_CLIENT_STATE* c = &port->P2pNoaClient;
    const UCHAR index = attribute[3];
    n->CtWindowOppPs = attribute[4];
    if (len == 2) {
        if (n->AbsenceActive == 1) P2pCancelSwNoA(adapter, entry);
        c->CtWindowOppPs = attribute[4];
        return FALSE;
    }
    c->CtWindowOppPs = attribute[4];
    n->Count = attribute[5];
    n->Duration = Le32(attribute + 6);
    n->Interval = Le32(attribute + 10);
    n->StartTime = Le32(attribute + 14);
    if (index == n->LastIndex) return FALSE;   // already applied
    n->LastIndex = index;
    if (n->Duration <= 64 || n->Interval <= 64) return FALSE;
    if (n->Duration >= n->Interval && n->Count >= 2) {
        DBG_WARN(DBG_COMP_P2P, "absence schedule refused: duration %u not below interval %u with count %u",
                 (unsigned)n->Duration, (unsigned)n->Interval, (unsigned)n->Count);
        return FALSE;
    }
    c->NextAbsenceStart = n->StartTime;
    if (n->StartTime != 0) {
        n->NextEventTime = n->StartTime + n->Duration;
        c->NextEventTime = n->NextEventTime;
        c->LastEventTime = n->StartTime;
        if (!P2pResetNoATimer(adapter, n->StartTime, 0)) return FALSE;
    } else {
        const BOOLEAN swNoa = (StationPort(adapter)->Cfg.WifiDirectControl & P2P_CONTROL_SW_NOA) != 0;
        BOOLEAN armed = FALSE;
        // The advance ends at the first time of a millisecond or more.
        for (ULONG t = n->Interval; !armed && t >= n->Interval; t += n->Interval) {
            if (t <= 128) continue;
            n->NextEventTime = t + n->Interval - n->Duration;
            c->NextEventTime = n->NextEventTime;
            armed = P2pResetNoATimer(adapter, t, 0);
            if (!armed && !swNoa) return FALSE;
        }
        if (!armed) return FALSE;
    }
    n->AbsenceActive = 1;
    n->InAbsence = 1;
    n->LastIndex = index;
    return TRUE;
}

BOOLEAN P2pResetNoATimer(PADAPTER_BLOCK adapter, ULONG time, UCHAR flag) {
    PPORT_BLOCK sta = StationPort(adapter);
    if (sta == NULL || (sta->Cfg.WifiDirectControl & P2P_CONTROL_SW_NOA) == 0) return FALSE;
    const ULONG ms = time >> 10;
    if (ms == 0) return FALSE;
    P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
    Arm(sta, MLME_TIMER_P2P_NOA, ms + 1);
    c->TimerArmCount++;
    if (!c->OwnSchedulePending && flag == 0 && ms > 9) Arm(sta, MLME_TIMER_P2P_NOA_SECOND, ms - 9);
    return TRUE;
}

void P2pCancelSwNoA(PADAPTER_BLOCK adapter, PMAC_TABLE_ENTRY entry) {
    PPORT_BLOCK sta = StationPort(adapter);
    if (sta == NULL) return;
    P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
    Cancel(sta, MLME_TIMER_P2P_NOA_SECOND);
    c->ClientAbsent = 0;
    c->ScheduleAbsent = 0;
    c->GoWlanIndex = P2P_NOA_NO_GO_WLAN_INDEX;
    XmitRearmDequeueTimer(adapter);
    if (c->AbsenceNotify == 1) {
        c->AbsenceNotify = 0;
        Notify(adapter, sta);
    }
    if (entry != NULL) {
        P2P_NOA_PEER_STATE* n = &entry->P2pNoa;
        n->LastIndex = (UCHAR)(n->LastIndex - 1);   // the next attribute is applied again
        n->Count = kCancelledCount;
        n->AbsenceActive = 0;
        n->InAbsence = 1;
    }
    Cancel(sta, MLME_TIMER_P2P_NOA);
    Cancel(sta, MLME_TIMER_P2P_CTWINDOW);
    sta->P2p.Noa.DescriptorCount = 0;
    c->OwnSchedulePending = 1;
    c->OwnScheduleByte = 0;
    if (c->OwnScheduleKind == 0) {
        sta->P2p.Noa.CountType = 1;
        sta->P2p.Noa.Interval = kCancelledInterval;
    }
    c->TimerArmCount = 0;
    c->ScheduleAbsent = 0;
}

void P2pClearOppPsState(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) port = StationPort(adapter);
    if (port == NULL) return;
    P2P_NOA_CLIENT_STATE* c = &port->P2pNoaClient;
    if (port->P2p.Noa.DescriptorCount == 0) c->ClientAbsent = 0;
    if (c->CtWindowOppPs & P2P_NOA_OPP_PS) c->OppPsWasOn = 1;
    c->CtWindowOppPs = 0;
}

void P2pBuildNoAAttributeFromPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG startTime, PUCHAR out) {
    KQ_UNUSED(adapter);
    if (port == NULL || out == NULL) return;
    const P2P_NOA_STATE* noa = &port->P2p.Noa;
    out[0] = P2P_ATTR_NOA;
    out[1] = 15;
    out[2] = 0;
    out[3] = noa->Index;
    out[4] = 0;
    out[5] = noa->CountType;
    PutLe32(out + 6, noa->Duration);
    PutLe32(out + 10, noa->Interval);
    PutLe32(out + 14, startTime);
}

void P2pNoaInitPort(PPORT_BLOCK port) {
    if (port != NULL) port->P2pNoaClient.GoWlanIndex = P2P_NOA_NO_GO_WLAN_INDEX;
}

void P2pNoaLinkDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PPORT_BLOCK sta = StationPort(adapter);
    if (sta == NULL || port == NULL) return;
    P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
    if (c->GoWlanIndex == P2P_NOA_NO_GO_WLAN_INDEX && !c->ClientAbsent && !c->ScheduleAbsent) return;
    PMAC_TABLE_ENTRY entry = c->GoWlanIndex != P2P_NOA_NO_GO_WLAN_INDEX ? GoEntry(adapter, c->GoWlanIndex) : NULL;
    if (entry != NULL && entry->Port != port) return;   // another port's group
    P2pCancelSwNoA(adapter, entry);
}

void P2pGPTimeOutHandle(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    PPORT_BLOCK sta = StationPort(adapter);
    if (sta == NULL) return;
    P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
    PMAC_TABLE_ENTRY entry = c->GoWlanIndex != P2P_NOA_NO_GO_WLAN_INDEX ? GoEntry(adapter, c->GoWlanIndex) : NULL;
    if (entry == NULL || entry->P2pNoa.AbsenceActive == 0) return;
    P2P_NOA_PEER_STATE* n = &entry->P2pNoa;
    ULONG next;
    if (c->ScheduleAbsent == 0) {
        if (n->Count != 255) {
            if (n->Count == 0) {
                P2pCancelSwNoA(adapter, entry);
                return;
            }
            n->Count--;
        }
        c->ClientAbsent = 1;
        c->ScheduleAbsent = 1;
        next = n->Duration > kScheduleSlack ? n->Duration - kScheduleSlack : 0;
    } else {
        c->ClientAbsent = 0;
        c->ScheduleAbsent = 0;
        ReleaseHeldTransmissions(adapter);
        XmitRearmDequeueTimer(adapter);
        next = n->Interval - n->Duration + kScheduleSlack;
    }
    n->PrevEventTime = n->NextEventTime;
    n->NextEventTime += next;
    if (next < kShortestPhase || !P2pResetNoATimer(adapter, next, 1)) {
        DBG_INFO(DBG_COMP_P2P, "absence schedule of WLAN index %u ended (phase %u us)", (unsigned)entry->WlanIndex,
                 (unsigned)next);
        P2pCancelSwNoA(adapter, entry);
    }
}

void KQ_API P2pNoATimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, P2P_CMD_NOA_TIMEOUT, NULL, 0))) {
        DBG_WARN(DBG_COMP_P2P, "absence timer command not queued");
    }
}

// The early warning before an absence and the end of the CTWindow: the
// client has nothing to do at either but to trace it.
void KQ_API P2pNoASecondTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port != NULL) DBG_VERBOSE(DBG_COMP_P2P, "absence of the group owner ahead (port %u)", (unsigned)port->PortNumber);
}
void KQ_API P2pCtWindowTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port != NULL) DBG_VERBOSE(DBG_COMP_P2P, "CTWindow over (port %u)", (unsigned)port->PortNumber);
}
