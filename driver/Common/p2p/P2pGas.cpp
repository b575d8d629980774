// GAS service discovery of Wi-Fi Direct (see P2pGas.h).
#include "Common/p2p/P2pGas.h"

#include "Common/KqEndian.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/P2pAction.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Runs the GAS exchange that Wi-Fi Direct service discovery uses, both asking and answering. A
// received frame passes its check; a request then leads QueueAnswer to post a message to the P2P
// action state machine, whose handler goes through Send to a P2pGasBuild routine and on to the
// hardware. P2pGasInitialReqQueue starts our own query the same way. Responses are not answered
// here but leave their result in the peer's state and in port->P2pFrames, which also holds the
// token, the transaction ids and the comeback peer. Each answer sent reports success without
// service data.
const UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
// Advertisement Protocol element: ANQP.
const UCHAR kAdvertisementProtocol[4] = {0x6C, 0x02, 0x00, 0x00};
#define GAS_CATEGORY_PUBLIC 4u
#define ANQP_VENDOR_SPECIFIC 0xDDDDu
#define P2P_SERVICE_ALL 0u

// Writes the 27 bytes that open every GAS frame here and returns that offset for the body. It does
// not check the room, so each builder does so before calling it.
ULONG Header(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR action, UCHAR token, PUCHAR out) {
    HEADER_802_11 header;
    ActionFrameHeaderInit(adapter, port, &header, peer, peer);
    MemoryCopy(out, &header, sizeof header);
    out[24] = GAS_CATEGORY_PUBLIC;
    out[25] = action;
    out[26] = token;
    return 27;
}

// The ANQP vendor-specific element from `out` on: query (without status) or
// answer (with the status byte 0).  Returns its bytes (14 or 15).
ULONG AnqpElement(PUCHAR out, UCHAR transactionId, BOOLEAN answer) {
    ULONG tlv = answer ? 3u : 2u;
    PutLe16(out, (USHORT)ANQP_VENDOR_SPECIFIC);
    // The length counts what follows it: OUI 4, indicator 2, TLV length 2 and the TLV. A query
    // gives 10 and an answer 11, and with the id and length fields in front the element takes 14
    // or 15 bytes.
    PutLe16(out + 2, (USHORT)(4 + 2 + 2 + tlv));
    MemoryCopy(out + 4, kP2pOui, 4);
    PutLe16(out + 8, 1);           // service update indicator
    PutLe16(out + 10, (USHORT)tlv);
    out[12] = P2P_SERVICE_ALL;
    out[13] = transactionId;
    if (answer) out[14] = 0;       // success, no service data
    return 12 + tlv;
}

// Advertisement Protocol element, length and the answer from `out` on.
ULONG AnswerBody(PUCHAR out, UCHAR transactionId) {
    MemoryCopy(out, kAdvertisementProtocol, 4);
    // Written first, six bytes in, because its size is needed for the length field at offset 4. An
    // answer takes 6 + 15 = 21 bytes.
    ULONG n = AnqpElement(out + 6, transactionId, TRUE);
    PutLe16(out + 4, (USHORT)n);
    return 6 + n;
}

// Shared first test of the received GAS frames. It reads frame[25], so a caller's minimum has to
// be at least 26; the checks behind it rely on that minimum for their own fixed offsets.
BOOLEAN CommonCheck(const UCHAR* frame, ULONG length, ULONG minimum, UCHAR action) {
    if (frame == NULL || length < minimum || length > GAS_FRAME_MAX) {
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "GAS action %u: frame of %u bytes refused", (unsigned)action,
                  (unsigned)length);
        return FALSE;
    }
    // Type bits of 0 mean a management frame, and the upper four bits are the subtype: an action
    // frame begins with 0xD0. The two version bits are not compared.
    return (frame[0] & 0x0Cu) == 0 && (frame[0] >> 4) == MGMT_SUBTYPE_ACTION && frame[24] == GAS_CATEGORY_PUBLIC &&
                   frame[25] == action
               ? TRUE
               : FALSE;
}

// Gives a pointer into the table, so a caller's write changes the live record; NULL for an index
// outside the table.
PP2P_PEER_ENTRY PeerAt(PADAPTER_BLOCK adapter, UCHAR index) {
    if (adapter == NULL || adapter->P2p == NULL || index >= P2P_PEER_TABLE_SIZE) return NULL;
    return &adapter->P2p->Tables.Peer[index];
}

void Send(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element, UCHAR action) {
    PPORT_BLOCK port = MlmeElementPort(adapter, element);
    // The size is tested before the copy, since a shorter message would be read past its end.
    if (port == NULL || element->MsgLen < sizeof(P2P_GAS_MSG)) return;
    P2P_GAS_MSG m;
    MemoryCopy(&m, element->Msg, sizeof m);
    PUCHAR buffer = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(160, __LINE__), &buffer)) || buffer == NULL) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no MLME buffer for GAS action %u", (unsigned)port->PortNumber, (unsigned)action);
        return;
    }
    P2P_FRAME_PORT_STATE* f = &port->P2pFrames;
    ULONG n = 0;
    switch (action) {
    case GAS_ACTION_INITIAL_REQ:
        // Our own query gets a new transaction id and token from the port's counters, which go
        // from 255 back to 0. The other actions use the token in the message, as they continue an
        // exchange already begun.
        f->ServiceTransactionId = (UCHAR)(f->ServiceTransactionId + 1);
        f->GasDialogToken = (UCHAR)(f->GasDialogToken + 1);
        n = P2pGasBuildInitialReq(adapter, port, m.Address, f->GasDialogToken, f->ServiceTransactionId, buffer,
                                  MLME_BUFFER_SIZE);
        break;
    case GAS_ACTION_INITIAL_RSP:
        n = P2pGasBuildInitialRsp(adapter, port, m.Address, m.DialogToken, m.TransactionId, buffer, MLME_BUFFER_SIZE);
        break;
    case GAS_ACTION_COMEBACK_REQ:
        n = P2pGasBuildComebackReq(adapter, port, m.Address, m.DialogToken, buffer, MLME_BUFFER_SIZE);
        break;
    default:
        n = P2pGasBuildComebackRsp(adapter, port, m.Address, m.DialogToken, m.TransactionId, buffer, MLME_BUFFER_SIZE);
        break;
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: GAS action %u (token %u) to %02x:%02x:%02x:%02x:%02x:%02x", (unsigned)port->PortNumber,
             (unsigned)action, (unsigned)buffer[26], m.Address[0], m.Address[1], m.Address[2], m.Address[3],
             m.Address[4], m.Address[5]);
    (void)NdisCommonHifMiniportMMRequest(adapter, buffer, n, 0);
}

// Queues a machine message for a received frame's sender.
void QueueAnswer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG msg, UCHAR transactionId) {
    P2P_GAS_MSG m;
    MemoryZero(&m, sizeof m);
    // The requester is answered without a peer record of its own: a flood of
    // made-up senders fills nothing.
    m.PeerIndex = P2pPeerTabSearch(adapter, frame + 10);
    MemoryCopy(m.Address, frame + 10, 6);
    m.DialogToken = frame[26];
    m.TransactionId = transactionId;
    if (!MlmeEnqueue(adapter, port, P2P_ACTION_STATE_MACHINE, msg, sizeof m, &m)) {
        DBG_WARN(DBG_COMP_P2P, "port %u: GAS answer %u not queued", (unsigned)port->PortNumber, (unsigned)msg);
    }
}

}  // namespace

// Returns 47 bytes: 27 of header, 6 for the advertisement protocol and query length, 14 for the
// query. A null pointer or too little room gives 0.
ULONG P2pGasBuildInitialReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token,
                            UCHAR transactionId, PUCHAR out, ULONG room) {
    if (port == NULL || peer == NULL || out == NULL || room < GAS_INITIAL_REQ_SIZE) return 0;
    ULONG at = Header(adapter, port, peer, GAS_ACTION_INITIAL_REQ, token, out);
    MemoryCopy(out + at, kAdvertisementProtocol, 4);
    ULONG n = AnqpElement(out + at + 6, transactionId, FALSE);
    PutLe16(out + at + 4, (USHORT)n);
    return at + 6 + n;
}

ULONG P2pGasBuildInitialRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token,
                            UCHAR transactionId, PUCHAR out, ULONG room) {
    if (port == NULL || peer == NULL || out == NULL || room < GAS_INITIAL_RSP_SIZE) return 0;
    ULONG at = Header(adapter, port, peer, GAS_ACTION_INITIAL_RSP, token, out);
    PutLe16(out + at, 0);          // status
    // A delay of 0 tells the requester that the answer is in this frame. The frame comes to 27 + 4
    // + 21 = 52 bytes, with the protocol element at 31 and the ANQP element at 37, where
    // GasInitialRspCheck looks for them.
    PutLe16(out + at + 2, 0);      // comeback delay
    return at + 4 + AnswerBody(out + at + 4, transactionId);
}

// The header is the whole frame. It carries no transaction id, so the answering side has to
// remember the one from the initial request.
ULONG P2pGasBuildComebackReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, PUCHAR out,
                             ULONG room) {
    if (port == NULL || peer == NULL || out == NULL || room < GAS_COMEBACK_REQ_SIZE) return 0;
    return Header(adapter, port, peer, GAS_ACTION_COMEBACK_REQ, token, out);
}

ULONG P2pGasBuildComebackRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token,
                             UCHAR transactionId, PUCHAR out, ULONG room) {
    if (port == NULL || peer == NULL || out == NULL || room < GAS_COMEBACK_RSP_SIZE) return 0;
    ULONG at = Header(adapter, port, peer, GAS_ACTION_COMEBACK_RSP, token, out);
    PutLe16(out + at, 0);          // status
    // Besides status and delay, this response has a fragment byte, which moves the protocol
    // element from 31 to 32 and makes the frame 53 bytes.
    out[at + 2] = 0;               // fragment 0, the last
    PutLe16(out + at + 3, 0);      // comeback delay
    return at + 5 + AnswerBody(out + at + 5, transactionId);
}

BOOLEAN GasComebackReqCheck(const UCHAR* frame, ULONG length) {
    return CommonCheck(frame, length, GAS_COMEBACK_REQ_SIZE, GAS_ACTION_COMEBACK_REQ);
}

// More than a test: on success it also moves the peer to SERVICE_COMEBACK_COMMAND.
BOOLEAN GasComebackRspCheck(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, UCHAR peerIndex) {
    // Status (2), fragment id, comeback delay (2), then the advertisement
    // protocol element and the response length.
    if (!CommonCheck(frame, length, 38, GAS_ACTION_COMEBACK_RSP)) return FALSE;
    // The protocol element may be longer than 2, so the response length is found behind it: with
    // length 2 it lies at 36. Both of its bytes must be inside the frame before they are read.
    if (frame[32] != 0x6C || frame[33] < 2 || 34u + frame[33] + 2u > length) return FALSE;
    ULONG at = 34u + frame[33];
    if (GetLe16(frame + at) > length - at - 2) return FALSE;
    // Only a fragment with more to follow goes on. After a last one the peer's state and the
    // comeback index stay as they are.
    if ((frame[29] & GAS_MORE_FRAGMENTS) == 0) return FALSE;
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer != NULL) peer->State = P2PSTATE_SERVICE_COMEBACK_COMMAND;
    return TRUE;
}

BOOLEAN GasInitialReqCheck(const UCHAR* frame, ULONG length, PUCHAR transactionId) {
    if (!CommonCheck(frame, length, GAS_INITIAL_REQ_SIZE, GAS_ACTION_INITIAL_REQ)) return FALSE;
    // 27: 6C 02 x x | 31: query length | 33: DD DD | 35: length | 37: OUI ...
    if (frame[27] != 0x6C || frame[28] != 2) return FALSE;
    ULONG query = GetLe16(frame + 31);
    // The query length counts from offset 33. 14 is the smallest query that AnqpElement writes.
    if (query > length - 33 || query < 14) return FALSE;
    // The ANQP length leaves out its own id and length fields, hence the 4: a length of 10 just
    // fits a query of 14.
    if (frame[33] != 0xDD || frame[34] != 0xDD || GetLe16(frame + 35) + 4u > query) return FALSE;
    if (!MemoryEqual(frame + 37, kP2pOui, 4)) return FALSE;
    // Service TLV: its length must cover protocol type and transaction id
    // and lie inside the ANQP element.
    ULONG tlv = GetLe16(frame + 43);
    // The 8 bytes are OUI, update indicator and TLV length. The smallest TLV of 2 needs an ANQP
    // length of 10; it holds the protocol type at 45 and the transaction id at 46.
    if (tlv < 2 || tlv + 8u > GetLe16(frame + 35)) return FALSE;
    if (transactionId != NULL) *transactionId = frame[46];
    return TRUE;
}

BOOLEAN GasInitialRspCheck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           UCHAR peerIndex) {
    if (!CommonCheck(frame, length, 31, GAS_ACTION_INITIAL_RSP)) return FALSE;
    if (GetLe16(frame + 27) != 0) return FALSE;
    USHORT delay = GetLe16(frame + 29);
    // A delay means the answer is not in this frame. The peer, its token and a countdown are kept
    // for a comeback request, and FALSE is returned although the response was accepted.
    if (delay != 0) {
        PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
        if (peer == NULL || port == NULL) return FALSE;
        peer->State = P2PSTATE_SERVICE_COMEBACK_COMMAND;
        peer->DialogToken = frame[26];
        port->P2pFrames.ComebackPeerIndex = peerIndex;
        // Counts the delay in hundreds, held between 1 and 255 to fit the byte: 50 gives 1, 1000
        // gives 10, 30000 gives 255 instead of 300.
        port->P2pFrames.ComebackCount = (UCHAR)(delay / 100u != 0 ? (delay / 100u > 255u ? 255u : delay / 100u) : 1u);
        return FALSE;
    }
    // The advertisement protocol element at 31, the ANQP element at 37.
    if (length < 45 || frame[31] != 0x6C || frame[32] != 2) return FALSE;
    if (GetLe16(frame + 35) > length - 37) return FALSE;
    return frame[37] == 0xDD && frame[38] == 0xDD && MemoryEqual(frame + 41, kP2pOui, 4) ? TRUE : FALSE;
}

void PeerGasInitialReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = MlmeElementPort(adapter, element);
    UCHAR id = 0;
    if (port == NULL || !GasInitialReqCheck(element->Msg, element->MsgLen, &id)) return;
    // Kept for PeerGasComebackReqAction, whose frame has no id. The port holds one, so a newer
    // initial request replaces it.
    port->P2pFrames.StoredTransactionId = id;
    QueueAnswer(adapter, port, element->Msg, P2P_ACTION_MSG_SEND_GAS_INITIAL_RSP, id);
}

void PeerGasInitialRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = MlmeElementPort(adapter, element);
    // 16 bytes cover the sender's address at 10 to 15, needed for the search; the check tests the
    // full length afterwards. A sender without a peer record is ignored.
    if (port == NULL || element->MsgLen < 16) return;
    UCHAR index = P2pPeerTabSearch(adapter, element->Msg + 10);
    if (index >= P2P_PEER_TABLE_SIZE) return;
    (void)GasInitialRspCheck(adapter, port, element->Msg, element->MsgLen, index);
}

void PeerGasComebackReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = MlmeElementPort(adapter, element);
    if (port == NULL || !GasComebackReqCheck(element->Msg, element->MsgLen)) return;
    QueueAnswer(adapter, port, element->Msg, P2P_ACTION_MSG_SEND_GAS_COMEBACK_RSP, port->P2pFrames.StoredTransactionId);
}

void PeerGasComebackRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = MlmeElementPort(adapter, element);
    if (port == NULL || element->MsgLen < 16) return;
    UCHAR index = P2pPeerTabSearch(adapter, element->Msg + 10);
    if (index >= P2P_PEER_TABLE_SIZE) return;
    // Remembers whom to ask for the next fragment.
    if (GasComebackRspCheck(adapter, element->Msg, element->MsgLen, index)) port->P2pFrames.ComebackPeerIndex = index;
}

// Called by discovery when a peer with a waiting service query is heard. Token and transaction id
// stay 0, as Send picks them when the frame is built, and the address is copied so that the
// message does not depend on the peer record.
void P2pGasInitialReqQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex, const UCHAR* address) {
    if (port == NULL || address == NULL || peerIndex >= P2P_PEER_TABLE_SIZE) return;
    P2P_GAS_MSG m;
    MemoryZero(&m, sizeof m);
    m.PeerIndex = peerIndex;
    MemoryCopy(m.Address, address, 6);
    (void)MlmeEnqueue(adapter, port, P2P_ACTION_STATE_MACHINE, P2P_ACTION_MSG_SEND_GAS_INITIAL_REQ, sizeof m, &m);
}

// This and the three handlers below are the state machine's sending ends. They differ only in the
// action code, by which Send picks the builder.
void P2pActionGasIntialReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    Send(adapter, element, GAS_ACTION_INITIAL_REQ);
}
void P2pActionGasIntialRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    Send(adapter, element, GAS_ACTION_INITIAL_RSP);
}
void P2pActionGasComebackReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    Send(adapter, element, GAS_ACTION_COMEBACK_REQ);
}
void P2pActionGasComebackRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    Send(adapter, element, GAS_ACTION_COMEBACK_RSP);
}
