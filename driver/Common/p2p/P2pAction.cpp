// The Wi-Fi Direct action frames and machine 17 (see P2pAction.h).
#include "Common/p2p/P2pAction.h"

#include "Common/KqEndian.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGas.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pNoa.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// The same four bytes follow the category in the action frame (offset 25) and the length byte in a
// P2P element (offset 2), so the parser and all the builders here share them.
const UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
// A notice of absence descriptor: count/type, duration, interval, start.
#define P2P_NOA_DESCRIPTOR_SIZE 13u
// Inclusive limit: index 30 is accepted, 31 is not.
#define P2P_ACTION_WLAN_INDEX_MAX 30u

// Builds and sends a Wi-Fi Direct action frame.
void SendAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR subtype, UCHAR token,
                const UCHAR* element, ULONG elementLength) {
    // Without a buffer the frame is dropped with a warning, and the caller is not told because
    // this function returns nothing.
    PUCHAR buffer = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(161, __LINE__), &buffer)) || buffer == NULL) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no MLME buffer for Wi-Fi Direct action %u", (unsigned)port->PortNumber,
                 (unsigned)subtype);
        return;
    }
    ULONG n = P2pActionFrameBuild(adapter, port, peer, subtype, token, element, elementLength, buffer,
                                  MLME_BUFFER_SIZE);
    DBG_INFO(DBG_COMP_P2P, "port %u: Wi-Fi Direct action %u (token %u) to %02x:%02x:%02x:%02x:%02x:%02x",
             (unsigned)port->PortNumber, (unsigned)subtype, (unsigned)token, peer[0], peer[1], peer[2], peer[3],
             peer[4], peer[5]);
    (void)NdisCommonHifMiniportMMRequest(adapter, buffer, n, (UCHAR)P2P_ACTION_TX_ID);
}

// The received frame of an element, checked; NULL port or FALSE otherwise.
BOOLEAN Received(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element, PPORT_BLOCK* port, P2P_ACTION_FRAME* frame) {
    *port = MlmeElementPort(adapter, element);
    // The port is tested before the parse, so a handler that gets TRUE has both a port and a fully
    // checked frame.
    if (*port == NULL) return FALSE;
    return NT_SUCCESS(P2pActionFrameParse(element->Msg, element->MsgLen, frame)) ? TRUE : FALSE;
}

// Entries that are invalid or above the index limit are treated like unknown senders, so callers
// need only the NULL test.
PMAC_TABLE_ENTRY SenderEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* sender) {
    PMAC_TABLE_ENTRY e = MacTableLookup(adapter, port, sender);
    if (e == NULL || !e->Valid || e->WlanIndex > P2P_ACTION_WLAN_INDEX_MAX) return NULL;
    return e;
}

}  // namespace

NTSTATUS P2pActionFrameParse(const UCHAR* frame, ULONG length, P2P_ACTION_FRAME* out) {
    // Zeroing first makes Noa == NULL mean "no notice of absence" after a successful parse.
    if (out != NULL) MemoryZero(out, sizeof *out);
    if (frame == NULL || out == NULL) return STATUS_INVALID_PARAMETER;
    // The lower bound of 31 bytes makes the fixed reads below, up to the dialog token at offset
    // 30, stay inside the frame.
    if (length < P2P_ACTION_HEADER_SIZE || length > P2P_ACTION_FRAME_MAX) {
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "Wi-Fi Direct action frame of %u bytes refused", (unsigned)length);
        return STATUS_INVALID_PARAMETER;
    }
    // Bits 2-3 of the first byte must be 0 (management) and its high nibble one of the two action
    // subtypes. The category's top bit is masked off, so 255 passes as well as 127.
    if ((frame[0] & 0x0Cu) != 0 || ((frame[0] >> 4) != MGMT_SUBTYPE_ACTION && (frame[0] >> 4) != MGMT_SUBTYPE_ACTION_NO_ACK) ||
        (frame[24] & 0x7Fu) != P2P_ACTION_CATEGORY || !MemoryEqual(frame + 25, kP2pOui, 4) ||
        frame[29] > P2P_ACTION_GO_DISC_REQ) {
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "not a Wi-Fi Direct action frame (category %u, subtype %u)",
                  (unsigned)frame[24], (unsigned)frame[29]);
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN firstP2p = TRUE;
    ULONG at = P2P_ACTION_HEADER_SIZE;
    while (at < length) {
        // The two-byte test has to come first, because the length byte is read only after it. With
        // 24 bytes left, a length byte of 22 just fits (22 + 2 = 24) and 23 refuses the whole
        // frame.
        if (length - at < 2 || (ULONG)frame[at + 1] + 2 > length - at) {
            DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "element at %u runs past the frame (%u bytes)", (unsigned)at,
                      (unsigned)length);
            return STATUS_INVALID_PARAMETER;
        }
        const UCHAR* e = frame + at;
        ULONG end = (ULONG)e[1] + 2;
        // The minimum length of 4 ensures the OUI and type lie inside the element before they are
        // compared. Elements with another id or OUI are skipped, not refused.
        if (e[0] == P2P_IE_ID && e[1] >= 4 && MemoryEqual(e + 2, kP2pOui, 4)) {
            ULONG p = P2P_IE_HEADER_SIZE;
            while (p < end) {
                // A tail too short for an attribute header yields 0 here instead of reading past
                // the element. The next test then refuses it, checking the header size before the
                // unsigned subtraction so that this cannot wrap.
                ULONG len = end - p >= P2P_ATTR_HEADER_SIZE ? (ULONG)(e[p + 1] | (e[p + 2] << 8)) : 0;
                if (end - p < P2P_ATTR_HEADER_SIZE || len > end - p - P2P_ATTR_HEADER_SIZE) {
                    DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "P2P attribute at %u runs past its element",
                              (unsigned)(at + p));
                    return STATUS_INVALID_PARAMETER;
                }
                if (e[p] == P2P_ATTR_NOA) {
                    // The body is two bytes plus whole 13-byte descriptors: 2 and 15 bytes pass
                    // (none and one descriptor), 16 is refused. This applies to each such
                    // attribute in the frame, not just the one that is returned.
                    if (len < 2 || (len - 2) % P2P_NOA_DESCRIPTOR_SIZE != 0) {
                        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "notice of absence attribute of %u bytes refused",
                                  (unsigned)len);
                        return STATUS_INVALID_PARAMETER;
                    }
                    // Only an attribute that comes first in the first P2P element is handed out;
                    // later ones are checked and otherwise ignored.
                    if (firstP2p && p == P2P_IE_HEADER_SIZE) {
                        out->Noa = e + p + P2P_ATTR_HEADER_SIZE;
                        out->NoaLength = len;
                    }
                }
                p += P2P_ATTR_HEADER_SIZE + len;
            }
            firstP2p = FALSE;
        }
        at += end;
    }
    // Filled in only after every element has passed. A refusal further up can leave Noa already
    // set, so callers must go by the status. Sender and Noa point into the caller's frame and are
    // valid only as long as that buffer is.
    out->Sender = frame + 10;
    out->Subtype = frame[29];
    out->DialogToken = frame[30];
    return STATUS_SUCCESS;
}

ULONG P2pActionFrameBuild(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR subtype, UCHAR token,
                          const UCHAR* element, ULONG elementLength, PUCHAR out, ULONG room) {
    if (port == NULL || peer == NULL || out == NULL || room < P2P_ACTION_HEADER_SIZE) return 0;
    // A NULL element counts as empty whatever length was passed.
    if (element == NULL) elementLength = 0;
    // Too long an element gives 0 rather than a truncated frame. The subtraction cannot wrap,
    // since `room` was just checked to be at least the header size.
    if (elementLength > room - P2P_ACTION_HEADER_SIZE) return 0;
    HEADER_802_11 header;
    // The body offsets below are fixed from 24 on, so they rely on HEADER_802_11 being exactly 24
    // bytes.
    ActionFrameHeaderInit(adapter, port, &header, peer, peer);
    MemoryCopy(out, &header, sizeof header);
    out[24] = P2P_ACTION_CATEGORY;
    MemoryCopy(out + 25, kP2pOui, 4);
    out[29] = subtype;
    out[30] = token;
    if (elementLength != 0) MemoryCopy(out + P2P_ACTION_HEADER_SIZE, element, elementLength);
    return P2P_ACTION_HEADER_SIZE + elementLength;
}

ULONG P2pBuildPresenceReqElement(UCHAR token, ULONG duration, ULONG interval, PUCHAR out, ULONG room) {
    if (out == NULL || room < 24) return 0;
    out[0] = P2P_IE_ID;
    // 22 = 4 (OUI and type) + 3 (attribute id and length) + 15 (index, CTWindow byte and one
    // 13-byte descriptor). The id and length bytes themselves make it 24.
    out[1] = 22;
    MemoryCopy(out + 2, kP2pOui, 4);
    out[6] = P2P_ATTR_NOA;
    PutLe16(out + 7, 15);
    out[9] = token;
    out[10] = 0;
    out[11] = 1;
    PutLe32(out + 12, duration);
    PutLe32(out + 16, interval);
    PutLe32(out + 20, 0);
    return 24;
}

ULONG P2pBuildPresenceRspElement(BOOLEAN accepted, UCHAR index, UCHAR ctWindowOppPs, PUCHAR out, ULONG room) {
    // Both forms hold 2 bytes of id and length, 4 of OUI and type, and a 4-byte Status attribute,
    // 10 in all. Acceptance adds a 5-byte Notice of Absence without descriptors, 15 in all. The
    // element's length byte is therefore 8 or 13.
    ULONG total = accepted ? 15u : 10u;
    if (out == NULL || room < total) return 0;
    out[0] = P2P_IE_ID;
    out[1] = (UCHAR)(total - 2);
    MemoryCopy(out + 2, kP2pOui, 4);
    out[6] = P2P_ATTR_STATUS;
    PutLe16(out + 7, 1);
    out[9] = accepted ? 0 : 4;
    if (accepted) {
        out[10] = P2P_ATTR_NOA;
        PutLe16(out + 11, 2);
        out[13] = index;
        out[14] = ctWindowOppPs;
    }
    return total;
}

// ---- machine 17 ---------------------------------------------------------------------

void P2pActionStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table) {
    StateMachineInit(machine, table, P2P_ACTION_NR_STATE, P2P_ACTION_NR_MSG, Drop, 0, 0);
    StateMachineSetNames(machine, P2P_ACTION_STATE_MACHINE, MlmeMachineNames(P2P_ACTION_STATE_MACHINE));
    // The position in this array is the message number, so the order must follow the
    // P2P_ACTION_MSG_* values; slot 4 is P2P_ACTION_MSG_NONE.
    const PSTATE_MACHINE_FUNC actions[P2P_ACTION_NR_MSG] = {
        P2pActionPeerNoaAction,       P2pActionPeerPresReqAction,   P2pActionPeerPresRspAction,
        P2pActionPeerGoDiscoReqAction, StateMachineNoAction,        P2pActionPresReqAction,
        P2pActionPresRspAction,       P2pActionGoDiscoReqAction,    P2pActionGasIntialReqAction,
        P2pActionGasIntialRspAction,  P2pActionGasComebackReqAction, P2pActionGasComebackRspAction};
    for (ULONG m = 0; m < P2P_ACTION_NR_MSG; m++) StateMachineSetAction(machine, 0, m, actions[m]);
}

void P2pActionPeerNoaAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = NULL;
    P2P_ACTION_FRAME f;
    if (!Received(adapter, element, &port, &f)) return;
    // Notices are taken only while this port is an operating client; in other states they are
    // ignored.
    if (port->P2p.P2pState != P2P_I_AM_CLIENT_OP) return;
    PMAC_TABLE_ENTRY e = SenderEntry(adapter, port, f.Sender);
    if (e == NULL) return;
    port->P2pFrames.NoaWlanIndex = e->WlanIndex;
    // A notice carrying the token already taken is not applied again. The valid flag is needed
    // because 0 is a possible token and could not itself mark "none yet".
    if (e->P2pNoa.LastNoaTokenValid && e->P2pNoa.LastNoaToken == f.DialogToken) {
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "port %u: notice of absence %u repeated", (unsigned)port->PortNumber,
                  (unsigned)f.DialogToken);
        return;
    }
    // Leaving before the token is stored means a frame without a notice does not block a later one
    // that has the same token and does carry a notice.
    if (f.Noa == NULL) return;
    e->P2pNoa.LastNoaToken = f.DialogToken;
    e->P2pNoa.LastNoaTokenValid = 1;
    // Byte 1 of the body, after the index. The apply call below gets the whole attribute, so the
    // pointer is moved back over the attribute header and the length grows by the same amount.
    e->P2pNoa.CtWindowOppPs = f.Noa[1];
    (void)P2pApplyNoAAttribute(adapter, port, e, f.Noa - P2P_ATTR_HEADER_SIZE, P2P_ATTR_HEADER_SIZE + f.NoaLength);
}

// Answers in two steps: the request is stored in the sender's MAC table entry, then a message to
// this same machine makes P2pActionPresRspAction build the response from it.
void P2pActionPeerPresReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = NULL;
    P2P_ACTION_FRAME f;
    if (!Received(adapter, element, &port, &f)) return;
    PMAC_TABLE_ENTRY e = SenderEntry(adapter, port, f.Sender);
    if (e == NULL) {
        DBG_INFO(DBG_COMP_P2P, "port %u: presence request from a sender without an entry: no answer",
                 (unsigned)port->PortNumber);
        return;
    }
    P2P_ACTION_ENTRY_STATE* s = &e->P2pAction;
    s->PresenceToken = f.DialogToken;
    // Cleared first so that a request without a descriptor is refused later, instead of being
    // judged by the count of an earlier request.
    s->PresenceCountType = 0;
    // At least 2 + 13 = 15 bytes are needed for one descriptor. Only the first is kept: count at
    // 0, duration at 1, interval at 5, start time at 9, all little-endian.
    if (f.Noa != NULL && f.NoaLength >= 2 + P2P_NOA_DESCRIPTOR_SIZE) {
        const UCHAR* d = f.Noa + 2;
        s->PresenceCountType = d[0];
        s->PresenceDuration = GetLe32(d + 1);
        s->PresenceInterval = GetLe32(d + 5);
        s->PresenceStartTime = GetLe32(d + 9);
    }
    P2P_ACTION_MSG m;
    // Index and address both travel with the message, so the handler can tell whether the entry
    // still belongs to this peer.
    m.Index = e->WlanIndex;
    MemoryCopy(m.Address, f.Sender, 6);
    (void)MlmeEnqueue(adapter, port, P2P_ACTION_STATE_MACHINE, P2P_ACTION_MSG_SEND_PRESENCE_RSP, sizeof m, &m);
}

void P2pActionPeerPresRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    DBG_INFO(DBG_COMP_P2P, "port %u: presence response (%u bytes)", (unsigned)element->PortNum,
             (unsigned)element->MsgLen);
    (void)adapter;
}

void P2pActionPeerGoDiscoReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    DBG_INFO(DBG_COMP_P2P, "port %u: GO discoverability request (%u bytes)", (unsigned)element->PortNum,
             (unsigned)element->MsgLen);
    (void)adapter;
}

void P2pActionPresReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    // Works on the adapter's first port, whatever port the element names, and finds the group
    // owner by the address in the message; the index is not used.
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL || element->MsgLen < sizeof(P2P_ACTION_MSG)) return;
    P2P_ACTION_MSG m;
    MemoryCopy(&m, element->Msg, sizeof m);
    // The group owner of this client.
    PMAC_TABLE_ENTRY e = MacTableLookup(adapter, port, m.Address);
    if (e == NULL || !e->Valid || e->Role != MAC_ROLE_GO_CLIENT) {
        DBG_INFO(DBG_COMP_P2P, "port %u: no group owner entry for a presence request", (unsigned)port->PortNumber);
        return;
    }
    P2P_ACTION_ENTRY_STATE* s = &e->P2pAction;
    s->DialogToken = (UCHAR)(s->DialogToken + 1);
    if (s->DialogToken == 0) s->DialogToken = 1;
    s->DialogToken = (UCHAR)(s->DialogToken + 1);
    UCHAR body[24];
    ULONG n = P2pBuildPresenceReqElement(s->DialogToken, P2P_PRESENCE_DURATION, P2P_PRESENCE_INTERVAL, body, sizeof body);
    P2P_FRAME_PORT_STATE* f = &port->P2pFrames;
    // Keeps a copy of the descriptor about to be sent; the start time of 0 matches the one
    // P2pBuildPresenceReqElement writes.
    f->PresenceRequestPending = 1;
    f->PresenceDuration = P2P_PRESENCE_DURATION;
    f->PresenceInterval = P2P_PRESENCE_INTERVAL;
    f->PresenceStartTime = 0;
    SendAction(adapter, port, e->Address, P2P_ACTION_PRESENCE_REQ, s->DialogToken, body, n);
}

void P2pActionPresRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = MlmeElementPort(adapter, element);
    if (port == NULL || element->MsgLen < sizeof(P2P_ACTION_MSG)) return;
    P2P_ACTION_MSG m;
    MemoryCopy(&m, element->Msg, sizeof m);
    if (m.Index > P2P_ACTION_WLAN_INDEX_MAX) return;
    PMAC_TABLE_ENTRY e = SenderEntry(adapter, port, m.Address);
    // The entry is looked up afresh and may have changed since the message was queued. If the
    // address now has another index, no response is sent.
    if (e == NULL || e->WlanIndex != m.Index) return;
    const P2P_ACTION_ENTRY_STATE* s = &e->P2pAction;
    // Only a count of 1 or 2 is accepted. 0, which also stands for a request without a descriptor,
    // and 3 or more get the refusal element.
    BOOLEAN accepted = (s->PresenceCountType == 1 || s->PresenceCountType == 2) ? TRUE : FALSE;
    UCHAR body[15];
    // The request's token serves as the notice index here and again as the frame's dialog token
    // below, while the CTWindow byte is this port's own.
    ULONG n = P2pBuildPresenceRspElement(accepted, s->PresenceToken, port->P2p.Noa.CtWindowOppPs, body, sizeof body);
    if (accepted) port->P2pFrames.PresenceResponseSent = 1;
    SendAction(adapter, port, e->Address, P2P_ACTION_PRESENCE_RSP, s->PresenceToken, body, n);
}

void P2pActionGoDiscoReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = MlmeElementPort(adapter, element);
    if (port == NULL || adapter->P2p == NULL || element->MsgLen < sizeof(P2P_ACTION_MSG)) return;
    P2P_ACTION_MSG m;
    MemoryCopy(&m, element->Msg, sizeof m);
    // The index comes from the message and selects a table slot directly, so it must be checked
    // before the peer entry is touched.
    if (m.Index >= P2P_PEER_TABLE_SIZE) return;
    PP2P_PEER_ENTRY peer = &adapter->P2p->Tables.Peer[m.Index];
    // The peer is put into its waiting state before the frame is handed over. The frame itself has
    // token 0 and no element, so it is just the 31 header bytes.
    peer->State = P2PSTATE_WAIT_GO_DISCO_ACK;
    peer->DiscoverabilityWait = 0;
    SendAction(adapter, port, m.Address, P2P_ACTION_GO_DISC_REQ, 0, NULL, 0);
}
