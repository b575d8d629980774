// Notice of absence (see P2pNoa.h).
#include "Common/p2p/P2pNoa.h"

#include "Common/InternalCmd.h"
#include "Common/KqEndian.h"
#include "Common/Xmit.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGoState.h"
#include "Common/p2p/P2pIe.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPciMlmeTx.h"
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
// CTWindow values from 1 to this arm the window timer in PeerP2pBeacon; 0 and values above it arm
// none.
const ULONG kCtWindowTimerMax = 89;
// Slack of the software schedule against the group owner's clock, microseconds.
const ULONG kScheduleSlack = 512;
// A client phase shorter than this, in microseconds, ends the schedule in P2pGPTimeOutHandle
// instead of being timed.
const ULONG kShortestPhase = 819;

// The client's absence state and its timers are kept on port 0, whichever port holds the group
// owner's entry, so the routines here go through this lookup. It gives NULL for a missing adapter,
// and callers test for that.
PPORT_BLOCK StationPort(PADAPTER_BLOCK adapter) { return adapter != NULL ? adapter->Ports[0] : NULL; }

// Gives NULL for a timer not yet allocated, which turns Arm and Cancel into no-ops on a port whose
// timers are not set up.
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

// The command carries no data, so callers change the state flags first and queue the notification
// afterwards.
void Notify(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, P2P_CMD_NOA_NOTIFY, NULL, 0))) {
        DBG_WARN(DBG_COMP_P2P, "absence notification not queued");
    }
}

// Wakes what waits on the transmit event; the held management frames are a separate list, which
// KQDeQueueNoAMgmtPacket sends.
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

// Copies an element whole or not at all. On a refusal *at stays as it was, so the buffer remains a
// clean run of elements that P2pParseNoASubElmt can walk, and a later, shorter element may still
// fit.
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

// Copies the beacon's WPS and P2P vendor elements to `out` in frame order. The result is TRUE only
// when a P2P element was stored: with WPS elements alone *outLength is not 0 but the result is
// FALSE. The address and SSID outputs are optional and may be NULL.
BOOLEAN P2pCollectBeaconIes(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                            PUCHAR sourceAddress, PUCHAR ssid, PUCHAR ssidLength, PUCHAR out, PULONG outLength,
                            ULONG room) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    if (outLength != NULL) *outLength = 0;
    if (frame == NULL || out == NULL || outLength == NULL || length < P2P_BEACON_ELEMENT_OFFSET) return FALSE;
    // Offset 10 of an 802.11 management header is the second address, the transmitter's.
    if (sourceAddress != NULL) MemoryCopy(sourceAddress, frame + 10, 6);
    BOOLEAN p2p = FALSE;
    ULONG at = 0;
    // Both tests are needed: the first makes the length byte readable, the second keeps the body
    // inside the frame. With 5 bytes left and an element length of 4, 6 bytes would be needed, so
    // the walk ends there and keeps what it has gathered so far.
    for (ULONG i = P2P_BEACON_ELEMENT_OFFSET; i + 2 <= length && i + 2 + frame[i + 1] <= length;
         i += 2u + frame[i + 1]) {
        const UCHAR* e = frame + i;
        const ULONG len = e[1];
        // The 32-byte limit is what lets a caller pass a 32-byte SSID buffer. The SSID is copied
        // without a terminator, so its length has to be taken from ssidLength.
        if (e[0] == 0 && len <= 32) {
            if (ssid != NULL) MemoryCopy(ssid, e + 2, len);
            if (ssidLength != NULL) *ssidLength = (UCHAR)len;
        } else if (e[0] == P2P_IE_ID && len > 3 && MemoryEqual(e + 2, kWpsOui, 4)) {
            (void)Append(out, &at, room, e, 2 + len);
        } else if (e[0] == P2P_IE_ID && len > 3 && MemoryEqual(e + 2, kP2pOui, 4)) {
            // The first P2P element is taken even if it holds nothing but its four identifying
            // bytes (length 4); after one has been stored, such empty ones are skipped and those
            // with a body are still added.
            if ((!p2p || len > 4) && Append(out, &at, room, e, 2 + len)) p2p = TRUE;
        }
    }
    *outLength = at;
    return p2p;
}

// Takes a group owner's beacon through its checks, gathers its vendor elements, lets
// P2pParseNoASubElmt update the absence schedule, and then acts on the opportunistic power save
// state that the parse left on the station port. That order matters: the CTWindow byte read at the
// end is the one this beacon may just have changed.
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
    // The sender has to be station record 1 or the entry in the GO client role, and be marked as a
    // P2P peer as well; a beacon from another station must not change the schedule.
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
    // Bounds the element walk by the message buffer's limit, whatever length the queue element
    // gives.
    ULONG msgLen = element->MsgLen <= MAX_MLME_MSG_LEN ? element->MsgLen : MAX_MLME_MSG_LEN;
    // Without a P2P element the parser is not called, so such a beacon leaves a running schedule
    // alone. A beacon with a P2P element but no absence attribute does reach the parser, which
    // then ends the schedule.
    if (P2pCollectBeaconIes(adapter, port, element->Msg, msgLen, source, NULL, NULL, buffer, &collected,
                            P2P_NOA_BEACON_BUFFER_SIZE)) {
        P2pParseNoASubElmt(adapter, buffer, collected, entry->WlanIndex);
    }
    PPORT_BLOCK sta = StationPort(adapter);
    if (sta != NULL) {
        P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
        // A beacon shows the group owner awake, so the opportunistic absence ends here and held
        // frames may go. ScheduleAbsent is left alone: during a scheduled absence
        // KQDeQueueNoAMgmtPacket still sends nothing.
        if (c->CtWindowOppPs & P2P_NOA_OPP_PS) {
            // OppPsNotify remembers what was last reported, so a run of beacons with the same
            // setting gives one notification when power save turns on and one when it turns off.
            if (!c->OppPsNotify) {
                c->OppPsNotify = 1;
                Notify(adapter, sta);
            }
            c->ClientAbsent = 0;
            ReleaseHeldTransmissions(adapter);
            (void)KQDeQueueNoAMgmtPacket(adapter, sta);
            // The low seven bits are the window length. A length of 10 arms a 10 ms timer; 0 or 90
            // arms none.
            ULONG ctWindow = c->CtWindowOppPs & 0x7Fu;
            if (ctWindow >= 1 && ctWindow <= kCtWindowTimerMax) Arm(sta, MLME_TIMER_P2P_CTWINDOW, ctWindow);
        } else if (c->OppPsNotify) {
            c->OppPsNotify = 0;
            Notify(adapter, sta);
        }
    }
    FreeMemoryWithMetaData(buffer, P2P_NOA_BEACON_BUFFER_SIZE);
}

// Walks the P2P elements and, inside them, the attributes, and hands a notice of absence to
// P2pApplyNoAAttribute. `elements` must be a plain run of elements as P2pCollectBeaconIes writes
// it. Empty input returns before the clean-up at the end, so it does not count as a withdrawn
// notice.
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
        // WPS elements gathered from the same beacon are passed over here; the length test comes
        // first so that the four compared bytes lie inside the element.
        if (e[1] < 4 || !MemoryEqual(e + 2, kP2pOui, 4)) continue;
        for (ULONG a = P2P_IE_HEADER_SIZE; a + P2P_ATTR_HEADER_SIZE <= end;) {
            const ULONG alen = (ULONG)e[a + 1] | ((ULONG)e[a + 2] << 8);
            // An attribute that overruns ends the walk of this element only; the outer loop goes
            // on with the next one.
            if (a + P2P_ATTR_HEADER_SIZE + alen > end) {
                DBG_INFO(DBG_COMP_P2P, "attribute %u of %u bytes runs past its element", (unsigned)e[a],
                         (unsigned)alen);
                break;
            }
            if (e[a] == P2P_ATTR_NOA) {
                // Set before the attribute is judged: a repeated or refused notice is still a
                // notice, and must not trigger the clean-up below that ends a running schedule.
                found = TRUE;
                DBG_INFO(DBG_COMP_P2P, "notice of absence from WLAN index %u: %u bytes, index %u", (unsigned)wlanIndex,
                         (unsigned)alen, alen > 0 ? (unsigned)e[a + 3] : 0u);
                // TRUE means a new schedule was started. The WLAN index is then stored because
                // P2pGPTimeOutHandle finds the group owner's entry through it when the timer
                // fires.
                if (P2pApplyNoAAttribute(adapter, sta, entry, e + a, P2P_ATTR_HEADER_SIZE + alen)) {
                    c->GoWlanIndex = wlanIndex;
                    // Reports the start once; the flag stays set until P2pCancelSwNoA clears it
                    // and reports the end. With opportunistic power save on, PeerP2pBeacon does
                    // the reporting instead.
                    if (!c->AbsenceNotify && (c->CtWindowOppPs & P2P_NOA_OPP_PS) == 0) {
                        c->AbsenceNotify = 1;
                        Notify(adapter, sta);
                    }
                }
            }
            a += P2P_ATTR_HEADER_SIZE + alen;
        }
    }
    // The group owner no longer announces an absence. Power save and the schedule are ended first
    // and both absence flags cleared, because the held frames can be sent only once the flags are
    // 0.
    if (!found) {
        if (c->CtWindowOppPs & P2P_NOA_OPP_PS) P2pClearOppPsState(adapter, sta);
        if (entry->P2pNoa.AbsenceActive == 1) P2pCancelSwNoA(adapter, entry);
        c->ClientAbsent = 0;
        c->ScheduleAbsent = 0;
        (void)KQDeQueueNoAMgmtPacket(adapter, sta);
    }
}

// Takes the attribute's first descriptor and starts the software schedule from it. Offsets: index
// 3, CTWindow 4, count 5, duration 6, interval 10, start 14, the numbers little-endian. FALSE
// covers more than bad input: an index already applied, a notice without a descriptor and a timer
// that could not be armed also give it, though the CTWindow byte may have been stored.
BOOLEAN P2pApplyNoAAttribute(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, const UCHAR* attribute,
                             ULONG available) {
    if (adapter == NULL || port == NULL || entry == NULL || attribute == NULL || available < P2P_ATTR_HEADER_SIZE ||
        attribute[0] != P2P_ATTR_NOA) {
        return FALSE;
    }
    const ULONG len = (ULONG)attribute[1] | ((ULONG)attribute[2] << 8);
    // The body is index and CTWindow (2 bytes), followed by descriptors of 13 bytes. So 2 means no
    // descriptor and 15 is the least that holds one; lengths between them, and those below 2, are
    // refused.
    if (P2P_ATTR_HEADER_SIZE + len > available || (len != 2 && len < 15)) {
        DBG_WARN(DBG_COMP_P2P, "notice of absence of length %u refused", (unsigned)len);
        return FALSE;
    }
    P2P_NOA_PEER_STATE* n = &entry->P2pNoa;
    P2P_NOA_CLIENT_STATE* c = &port->P2pNoaClient;
    const UCHAR index = attribute[3];
    n->CtWindowOppPs = attribute[4];
    // A notice without a descriptor withdraws the schedule but still carries the power save
    // setting, which is kept for PeerP2pBeacon.
    if (len == 2) {
        if (n->AbsenceActive == 1) P2pCancelSwNoA(adapter, entry);
        c->CtWindowOppPs = attribute[4];
        return FALSE;
    }
    c->CtWindowOppPs = attribute[4];
    n->Count = attribute[5];
    n->Duration = GetLe32(attribute + 6);
    n->Interval = GetLe32(attribute + 10);
    n->StartTime = GetLe32(attribute + 14);
    // Beacons repeat the same notice, and arming again for each would restart the running phase.
    // The index is recorded before the checks below, so a refused schedule is not tried again
    // until the index changes or a cancel steps LastIndex back.
    if (index == n->LastIndex) return FALSE;   // already applied
    n->LastIndex = index;
    if (n->Duration <= 64 || n->Interval <= 64) return FALSE;
    // With two or more absences a duration that reaches the interval would leave no time in which
    // the group owner is present. For a count of 0 or 1 the test does not apply.
    if (n->Duration >= n->Interval && n->Count >= 2) {
        DBG_WARN(DBG_COMP_P2P, "absence schedule refused: duration %u not below interval %u with count %u",
                 (unsigned)n->Duration, (unsigned)n->Interval, (unsigned)n->Count);
        return FALSE;
    }
    c->NextAbsenceStart = n->StartTime;
    if (n->StartTime != 0) {
        // The timer armed here is for the start of the absence; NextEventTime already holds the
        // event after it, the absence's end.
        n->NextEventTime = n->StartTime + n->Duration;
        c->NextEventTime = n->NextEventTime;
        c->LastEventTime = n->StartTime;
        if (!P2pResetNoATimer(adapter, n->StartTime, 0)) return FALSE;
    } else {
        // Without this control bit P2pResetNoATimer refuses whatever time it is given, so the loop
        // below leaves at its first refusal instead of stepping on until the time wraps.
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
    // AbsenceActive is what makes P2pGPTimeOutHandle act on the timeout, so it is set only after
    // the timer has been armed.
    n->AbsenceActive = 1;
    n->InAbsence = 1;
    n->LastIndex = index;
    return TRUE;
}

// Arms the phase timer `time` microseconds ahead and returns FALSE when software absence is off or
// the time is below 1024. Callers treat FALSE as the end of the schedule. A `flag` of 0 also asks
// for the early warning; the timeout handlers pass 1 for the phases that follow.
BOOLEAN P2pResetNoATimer(PADAPTER_BLOCK adapter, ULONG time, UCHAR flag) {
    PPORT_BLOCK sta = StationPort(adapter);
    if (sta == NULL || (sta->Cfg.WifiDirectControl & P2P_CONTROL_SW_NOA) == 0) return FALSE;
    // Divides by 1024 and rounds down, and the extra millisecond below makes up for the rounding:
    // 102400 gives 100, so the timer is set to 101 ms.
    const ULONG ms = time >> 10;
    if (ms == 0) return FALSE;
    P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
    Arm(sta, MLME_TIMER_P2P_NOA, ms + 1);
    c->TimerArmCount++;
    // The warning comes 10 ms before the main timer, at 91 ms in the example of 101. The test for
    // more than 9 keeps the subtraction above 0.
    if (!c->OwnSchedulePending && flag == 0 && ms > 9) Arm(sta, MLME_TIMER_P2P_NOA_SECOND, ms - 9);
    return TRUE;
}

// Ends the absence schedule and puts the station port back to present: timers stopped, flags
// cleared, held frames released. `entry` may be NULL, as when the port's own schedule ends or the
// group owner's entry is gone; then only the port's side is reset.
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
        // The cast lets an index of 0 step back to 255, which still differs from the index last
        // applied.
        n->LastIndex = (UCHAR)(n->LastIndex - 1);   // the next attribute is applied again
        n->Count = kCancelledCount;
        n->AbsenceActive = 0;
        n->InAbsence = 1;
    }
    Cancel(sta, MLME_TIMER_P2P_NOA);
    Cancel(sta, MLME_TIMER_P2P_CTWINDOW);
    // With no descriptor left, GroupOwnerTimeout and P2pAdjustSwNoATimer do nothing for the port's
    // own schedule.
    sta->P2p.Noa.DescriptorCount = 0;
    c->OwnSchedulePending = 1;
    c->OwnScheduleByte = 0;
    if (c->OwnScheduleKind == 0) {
        sta->P2p.Noa.CountType = 1;
        sta->P2p.Noa.Interval = kCancelledInterval;
    }
    c->TimerArmCount = 0;
    // Both absence flags have to be 0 by this point, since the call that follows sends nothing
    // while either is set.
    c->ScheduleAbsent = 0;
    (void)KQDeQueueNoAMgmtPacket(adapter, sta);
}

// Clears the power save byte but leaves OppPsNotify set, so that PeerP2pBeacon sees the change and
// reports it. A NULL port stands for the station port.
void P2pClearOppPsState(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) port = StationPort(adapter);
    if (port == NULL) return;
    P2P_NOA_CLIENT_STATE* c = &port->P2pNoaClient;
    // With an own descriptor the flag may belong to a scheduled absence that is still running, so
    // it is left to the timeout handler.
    if (port->P2p.Noa.DescriptorCount == 0) c->ClientAbsent = 0;
    if (c->CtWindowOppPs & P2P_NOA_OPP_PS) c->OppPsWasOn = 1;
    c->CtWindowOppPs = 0;
}

// Writes 18 bytes, a 3-byte header and a body of 15 with one descriptor, so `out` must have that
// much room. The start time is the caller's, not the one stored in the port, and the CTWindow byte
// is written as 0.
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

// The marker means that no group owner is known. It has to be set before P2pNoaLinkDown or
// P2pGPTimeOutHandle runs, as both look up an entry by whatever other value they find.
void P2pNoaInitPort(PPORT_BLOCK port) {
    if (port != NULL) port->P2pNoaClient.GoWlanIndex = P2P_NOA_NO_GO_WLAN_INDEX;
}

void P2pNoaLinkDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PPORT_BLOCK sta = StationPort(adapter);
    if (sta == NULL || port == NULL) return;
    P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
    // No group owner and no absence flag: there is nothing to undo, and a cancel would disturb the
    // port's own schedule fields.
    if (c->GoWlanIndex == P2P_NOA_NO_GO_WLAN_INDEX && !c->ClientAbsent && !c->ScheduleAbsent) return;
    PMAC_TABLE_ENTRY entry = c->GoWlanIndex != P2P_NOA_NO_GO_WLAN_INDEX ? GoEntry(adapter, c->GoWlanIndex) : NULL;
    // The client state is shared on the station port, so a link lost on one port must not end the
    // schedule of a group that belongs to another. If the entry is already gone, the cancel still
    // runs to clear the flags.
    if (entry != NULL && entry->Port != port) return;   // another port's group
    P2pCancelSwNoA(adapter, entry);
}

namespace {

// Relies on the order of the state values: P2P_I_AM_GO_OP and those above it count as group owner,
// plus the one formation state named.
BOOLEAN GroupOwnerState(const PORT_BLOCK* port) {
    return port->P2p.P2pState >= P2P_I_AM_GO_OP || port->P2p.P2pState == P2P_ANY_IN_FORMATION_AS_GO ? TRUE : FALSE;
}

// The group owner's side: the port's own schedule, announced in its beacons.
void GroupOwnerTimeout(PADAPTER_BLOCK adapter, PPORT_BLOCK sta) {
    // Each timeout ends one phase and starts the other, with ScheduleAbsent telling which one has
    // just ended.
    P2P_NOA_STATE* own = &sta->P2p.Noa;
    P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
    // Beside an empty schedule this refuses an interval not above the duration, which keeps the
    // unsigned subtraction for the present phase from wrapping.
    if (own->DescriptorCount == 0 || own->Interval <= own->Duration) {
        DBG_INFO(DBG_COMP_P2P, "port %u: no own absence schedule to run", (unsigned)sta->PortNumber);
        return;
    }
    ULONG next;
    if (c->ScheduleAbsent == 0) {
        // The count drops as an absence begins, so a count of 1 gives one absence, then a present
        // phase, and the next timeout finds 0 and cancels. 255 is endless and is not counted down.
        if (own->CountType != 255) {
            if (own->CountType == 0) {
                P2pCancelSwNoA(adapter, NULL);
                return;
            }
            own->CountType--;
        }
        c->ClientAbsent = 1;
        c->ScheduleAbsent = 1;
        next = own->Duration;
    } else {
        c->ClientAbsent = 0;
        c->ScheduleAbsent = 0;
        ReleaseHeldTransmissions(adapter);
        next = own->Interval - own->Duration;
        if ((sta->Cfg.WifiDirectControl & P2P_CONTROL_SW_NOA) != 0 && (own->CtWindowOppPs & 0x7Fu) > 100) {
            (void)P2pAdjustSwNoATimer(adapter, sta, c->NextEventTime, 0);
        }
        if (sta->P2p.GroupPeerState == P2PSTATE_GO_OPERATING) {
            sta->P2p.GroupPeerState = P2PSTATE_NONP2P_PSK;
            // (The station-connection message that follows belongs to the
            // driver-run group owner.)
            DBG_INFO(DBG_COMP_P2P, "port %u: the group's client may connect now", (unsigned)sta->PortNumber);
        }
    }
    c->LastEventTime = c->NextEventTime;
    c->NextEventTime += next;
    // Fails when the phase is under 1024 us or software absence has been turned off. The flags
    // were already switched above, so the cancel is needed to avoid staying absent with no timer
    // running.
    if (!P2pResetNoATimer(adapter, next, 1)) {
        DBG_INFO(DBG_COMP_P2P, "port %u: own absence schedule ended (phase %u us)", (unsigned)sta->PortNumber,
                 (unsigned)next);
        P2pCancelSwNoA(adapter, NULL);
        return;
    }
    if (c->ScheduleAbsent == 0) (void)KQDeQueueNoAMgmtPacket(adapter, sta);
}

}  // namespace

// Advances the schedule by one phase at a timeout. A group owner runs its own schedule in
// GroupOwnerTimeout; otherwise the one taken from the group owner's beacon is run here, and each
// successful pass arms the timer for the next.
void P2pGPTimeOutHandle(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    PPORT_BLOCK sta = StationPort(adapter);
    if (sta == NULL) return;
    if (GroupOwnerState(sta)) {
        GroupOwnerTimeout(adapter, sta);
        return;
    }
    P2P_NOA_CLIENT_STATE* c = &sta->P2pNoaClient;
    PMAC_TABLE_ENTRY entry = c->GoWlanIndex != P2P_NOA_NO_GO_WLAN_INDEX ? GoEntry(adapter, c->GoWlanIndex) : NULL;
    // A timeout queued before a cancel may still arrive after it; the cleared WLAN index or
    // AbsenceActive makes it harmless.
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
        n->InAbsence = 1;
        // The slack is taken from the absence and added to the presence, so the period keeps its
        // length. With duration 50000 and interval 102400 the phases are 49488 and 52912, together
        // 102400. A duration of 512 or less gives 0, and the check below then ends the schedule.
        next = n->Duration > kScheduleSlack ? n->Duration - kScheduleSlack : 0;
    } else {
        c->ClientAbsent = 0;
        c->ScheduleAbsent = 0;
        n->InAbsence = 0;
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
        return;
    }
    if (c->ScheduleAbsent == 0) (void)KQDeQueueNoAMgmtPacket(adapter, sta);
}

// Moves the port's own schedule on to its last counted absence when enough of the present phase
// remains. Returns TRUE if it was moved; `value` is only traced.
BOOLEAN P2pAdjustSwNoATimer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG time, ULONG value) {
    KQ_UNUSED(adapter);
    if (port == NULL) return FALSE;
    P2P_NOA_STATE* own = &port->P2p.Noa;
    P2P_NOA_CLIENT_STATE* c = &port->P2pNoaClient;
    if (own->DescriptorCount == 0 || own->Interval <= own->Duration || own->CountType == 0) return FALSE;
    // Also keeps the unsigned difference below from wrapping.
    if (time <= c->NextAbsenceStart) return FALSE;
    const ULONG present = own->Interval - own->Duration;
    const ULONG intoPeriod = (time - c->NextAbsenceStart) % own->Interval;
    // A period starts with the absence. With duration 20000 and interval 100000, present is 80000:
    // at 10000 into the period all 80000 is still ahead, at 85000 only 15000. The latter is under
    // a quarter (20000), so the schedule stays as it is.
    const ULONG left = intoPeriod < own->Duration ? present : own->Interval - intoPeriod;
    if (left < present / 4) return FALSE;
    // A count of 3 with interval 100000 and start 1000000 gives 1200000. The count is not 0 here,
    // so the subtraction cannot wrap.
    const ULONG start = (ULONG)(own->CountType - 1u) * own->Interval + own->StartTime;
    DBG_INFO(DBG_COMP_P2P, "port %u: own absence schedule moved from %u to %u (value %u)", (unsigned)port->PortNumber,
             (unsigned)own->StartTime, (unsigned)start, (unsigned)value);
    own->StartTime = start;
    own->Index = (UCHAR)(own->Index + 1);   // the beacons announce the new schedule
    c->NextAbsenceStart = start;
    return TRUE;
}

// ---- held management frames ------------------------------------------------------------------

namespace {

// Either flag is enough: ClientAbsent can be cleared by a beacon while a scheduled absence is
// still running.
BOOLEAN AbsentNow(const PORT_BLOCK* sta) {
    return sta != NULL && (sta->P2pNoaClient.ClientAbsent != 0 || sta->P2pNoaClient.ScheduleAbsent != 0) ? TRUE : FALSE;
}

constexpr ULONG kAdapterFlag80 = 0x80u;

// Takes the oldest request off the list under the lock and hands it to the caller, who must free
// it. The tail is cleared with the last one, or the next hold would link onto a freed request.
PMGMT_TX_REQUEST PopHeld(PP2P_CONTEXT p) {
    NdisAcquireSpinLock(&p->NoaHeldLock);
    PMGMT_TX_REQUEST r = p->NoaHeldHead;
    if (r != NULL) {
        p->NoaHeldHead = r->Next;
        if (p->NoaHeldHead == NULL) p->NoaHeldTail = NULL;
        p->NoaHeldCount--;
        r->Next = NULL;
    }
    NdisReleaseSpinLock(&p->NoaHeldLock);
    return r;
}

// The frame goes first, since its pointer is read from the request.
void FreeHeld(PADAPTER_BLOCK adapter, PMGMT_TX_REQUEST r) {
    if (r->Frame != NULL) MlmeFreeMemory(adapter, r->Frame);
    MlmeFreeMemory(adapter, r);
}

}  // namespace

// TRUE means the request has been taken over, whether queued or dropped because the list is full,
// and the caller must not touch it again. FALSE leaves it with the caller.
BOOLEAN P2pNoaHoldMgmtRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _MGMT_TX_REQUEST* request) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL || request == NULL || request->Frame == NULL) {
        return FALSE;
    }
    if (!AbsentNow(StationPort(adapter))) return FALSE;
    if (port->SubMode != PORT_SUBTYPE_P2P_CLIENT && port->SubMode != PORT_SUBTYPE_P2P_GO) return FALSE;
    // (A current channel of 0 is one the adapter has not recorded: the
    // port's own channel is taken as the radio's.)
    const UCHAR current = MlmeCurrentChannel(adapter);
    // The absence concerns the group's channel, so a port on a channel other than the current one
    // is not held back.
    if (current != 0 && port->Channel != current) return FALSE;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_SURPRISE_REMOVED)) {
        return FALSE;
    }
    PP2P_CONTEXT p = adapter->P2p;
    NdisAcquireSpinLock(&p->NoaHeldLock);
    // Room is checked and used under one hold of the lock, so that two senders cannot both take
    // the last place; the freeing and tracing wait until the lock is released.
    BOOLEAN held = p->NoaHeldCount < P2P_NOA_HELD_MAX ? TRUE : FALSE;
    if (held) {
        request->Next = NULL;
        if (p->NoaHeldTail != NULL) {
            p->NoaHeldTail->Next = request;
        } else {
            p->NoaHeldHead = request;
        }
        p->NoaHeldTail = request;
        p->NoaHeldCount++;
    }
    NdisReleaseSpinLock(&p->NoaHeldLock);
    if (!held) {
        DBG_WARN(DBG_COMP_P2P, "port %u: %u frames already held for the absent group owner; frame dropped",
                 (unsigned)port->PortNumber, (unsigned)P2P_NOA_HELD_MAX);
        FreeHeld(adapter, request);
        return TRUE;
    }
    DBG_VERBOSE(DBG_COMP_P2P, "port %u: frame of %u bytes held while the group owner is absent",
                (unsigned)port->PortNumber, (unsigned)request->FrameLength);
    return TRUE;
}

// Sends held frames, oldest first, if nothing stands in the way, and returns how many it took off
// the list. Callers may call it freely whenever an absence might have ended: it checks the state
// itself and leaves the list untouched when sending is not possible.
ULONG KQDeQueueNoAMgmtPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return 0;
    PP2P_CONTEXT p = adapter->P2p;
    if (P2pNoaHeldCount(adapter) == 0) return 0;
    const ULONG blocking = ADAPTER_FLAG_RADIO_OFF | kAdapterFlag80 | ADAPTER_FLAG_HALTING | ADAPTER_FLAG_REMOVED |
                           ADAPTER_FLAG_SURPRISE_REMOVED;
    const P2P_NOA_CLIENT_STATE* c = &port->P2pNoaClient;
    const BOOLEAN oppPs = (c->CtWindowOppPs & P2P_NOA_OPP_PS) != 0 ? TRUE : FALSE;
    // Above this state the port must be on the current channel and the group ready, but a scan
    // does not block; at or below it a running scan does.
    if (port->P2p.P2pState > P2P_I_AM_CLIENT_ASSOC_AUTH) {
        const UCHAR current = MlmeCurrentChannel(adapter);
        if (current != 0 && port->CentralChannel != current && port->Channel != current) return 0;
        if (AdapterFlagTest(adapter, blocking) || AbsentNow(StationPort(adapter)) ||
            port->P2p.GroupPeerState == P2PSTATE_NONP2P_PSK || (oppPs && c->OwnSchedulePending == 0 &&
                                                                        port->P2p.Noa.DescriptorCount != 0)) {
            return 0;
        }
    } else if (AdapterFlagTest(adapter, blocking | ADAPTER_FLAG_SCANNING) || AbsentNow(StationPort(adapter))) {
        return 0;
    }
    ULONG limit = P2P_NOA_RELEASE_MAX;
    if (oppPs) {
        // Keeps the burst within the window by allowing one frame for every 10 units: a window of
        // 25 allows 2, and one of 5 gives 0, which is raised to 1 so that the list still drains.
        limit = (c->CtWindowOppPs & 0x7Fu) / 10u;
        if (limit == 0) limit = 1;
    }
    ULONG sent = 0;
    // The absence is tested again before each frame, because one may begin while the list is being
    // sent.
    while (sent < limit && !AbsentNow(StationPort(adapter))) {
        PMGMT_TX_REQUEST r = PopHeld(p);
        if (r == NULL) break;
        // The list lock is not held during the transmit. The request is freed whatever the result,
        // so a frame that fails is not tried again, yet it counts towards the limit.
        NTSTATUS s = NdisCommonHifMlmeHardTransmit(adapter, r, 0);
        if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "held frame not sent: 0x%08x", (unsigned)s);
        FreeHeld(adapter, r);
        sent++;
    }
    if (sent != 0) DBG_INFO(DBG_COMP_P2P, "port %u: %u held frame(s) sent", (unsigned)port->PortNumber, (unsigned)sent);
    return sent;
}

// Empties the list without sending, freeing each request with its frame.
void P2pNoaDropHeldFrames(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->P2p == NULL) return;
    ULONG dropped = 0;
    for (PMGMT_TX_REQUEST r = PopHeld(adapter->P2p); r != NULL; r = PopHeld(adapter->P2p)) {
        FreeHeld(adapter, r);
        dropped++;
    }
    if (dropped != 0) DBG_INFO(DBG_COMP_P2P, "%u held frame(s) dropped", (unsigned)dropped);
}

// The count may change once the lock is released, so it serves as a hint; PopHeld decides whether
// a frame is really there.
ULONG P2pNoaHeldCount(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->P2p == NULL) return 0;
    NdisAcquireSpinLock(&adapter->P2p->NoaHeldLock);
    ULONG n = adapter->P2p->NoaHeldCount;
    NdisReleaseSpinLock(&adapter->P2p->NoaHeldLock);
    return n;
}

// Only queues a command and leaves the schedule alone, so that the phase change is not made in the
// timer's own context.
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
