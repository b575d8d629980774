// The driver-run answers to received P2P public action frames and the
// group owner's device discoverability (see P2pPublicActionRx.h).
#include "Common/p2p/P2pPublicActionRx.h"

#include "Common/ap/ApMlme.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/p2p/P2pAction.h"
#include "Common/p2p/P2pAnswerStatus.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pGroupChannel.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pPublicAction.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Size of the channel array in RxAttrs. Zero ends the list, but a full array has no zero, so
// readers also stop at this count.
constexpr ULONG kChannelsMax = 64;
// Counted in runs of P2pDeviceDiscoverabilityPass, not in time. From a wait of 0, twenty passes
// raise the count to 20 and the next one gives up.
constexpr UCHAR kDiscoverabilityWaitPasses = 20;
// Nine characters without a terminating zero, so that sizeof gives the SSID length to store.
const UCHAR kDirectBb[9] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'b', 'b'};

// What a handler reads of a frame's attributes.
struct RxAttrs {
    // Preset to P2P_PASSWORD_ID_NONE, because 0 is itself a valid WPS password id and could not
    // stand for a missing one.
    USHORT PasswordId;
    UCHAR GroupCapability;
    UCHAR DeviceCapability;
    UCHAR Name[P2P_DEVICE_NAME_MAX];
    UCHAR NameLength;
    // The sender's address 2 when the frame gives no device address, so a handler can search the
    // peer table with it directly.
    UCHAR DeviceAddress[6];
    UCHAR InterfaceAddress[6];
    UCHAR GroupBssid[6];
    UCHAR SsidLength;
    UCHAR Ssid[P2P_SSID_MAX];
    // Kept apart from WpsConfigMethods: the negotiation and invitation handlers store this one in
    // the peer record, while the provision discovery request is judged by the WPS one.
    USHORT ConfigMethods;
    USHORT WpsConfigMethods;
    UCHAR PrimaryType[P2P_DEVICE_TYPE_SIZE];
    UCHAR ListenChannel;
    UCHAR OperatingChannel;
    UCHAR Channels[kChannelsMax];
    ULONG ChannelCount;
    // The raw attribute byte: the intent value sits above bit 0, the tie breaker. Intent 15
    // arrives as 30 or 31, so shift right by one before comparing it with an intent.
    UCHAR Intent;
    UCHAR Status;                  // P2P_STATUS_NONE without a Status attribute
    UCHAR InvitationFlags;
};

const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};

// Stands for "attribute absent" on the address fields, which Begin zeroes before the parse.
BOOLEAN IsZero(const UCHAR* a) { return MemoryEqual(a, kZero, 6) ? TRUE : FALSE; }

// NULL for a port number outside the table as well as for an empty slot. Whether the port is in
// use is left to the caller.
PPORT_BLOCK PortOf(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* e) {
    return e->PortNum < KQ_MAX_PORTS ? adapter->Ports[e->PortNum] : NULL;
}

// The port and the frame of an element, checked again (the element may
// come from a path other than P2PPublicAction); the attributes parsed.
BOOLEAN Begin(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* e, PPORT_BLOCK* port, P2P_PA_FRAME* f, RxAttrs* a,
              const char* what) {
    // Handlers may use `port`, `f` and `a` only after TRUE. The early returns leave some or all of
    // them unset.
    if (adapter == NULL || adapter->P2p == NULL || e == NULL) return FALSE;
    *port = PortOf(adapter, e);
    if (*port == NULL || !PortInUseWhole(*port)) {
        DBG_INFO(DBG_COMP_P2P, "%s on port %u dropped: no such port", what, (unsigned)e->PortNum);
        return FALSE;
    }
    // A length above the message buffer becomes 0, which the parser refuses because it wants at
    // least 32 bytes. Nothing is then read past Msg.
    ULONG length = e->MsgLen <= MAX_MLME_MSG_LEN ? e->MsgLen : 0;
    if (!NT_SUCCESS(P2pPublicActionParse(e->Msg, length, f))) return FALSE;
    // Comes before the handlers read or write P2pForm, so each of them can rely on it without a
    // call of its own.
    P2pFormationInit(*port);
    MemoryZero(a, sizeof *a);
    a->PasswordId = P2P_PASSWORD_ID_NONE;
    // Zero means success in P2P, so a frame without a Status attribute would read as accepted if
    // this stayed zero.
    a->Status = P2P_STATUS_NONE;
    P2P_IE_PARSE_OUTPUTS out;
    // Outputs that are not set below stay NULL. An attribute wanted by a new handler needs a field
    // in RxAttrs and a pointer here.
    MemoryZero(&out, sizeof out);
    out.WpsDevicePasswordId = &a->PasswordId;
    out.GroupCapability = &a->GroupCapability;
    out.DeviceCapability = &a->DeviceCapability;
    out.DeviceName = a->Name;
    out.DeviceNameLength = &a->NameLength;
    out.DeviceAddress = a->DeviceAddress;
    out.InterfaceAddress = a->InterfaceAddress;
    out.GroupBssid = a->GroupBssid;
    out.GroupSsidLength = &a->SsidLength;
    out.GroupSsid = a->Ssid;
    out.ConfigMethods = &a->ConfigMethods;
    out.WpsConfigMethods = &a->WpsConfigMethods;
    out.PrimaryDeviceType = a->PrimaryType;
    out.ListenChannel = &a->ListenChannel;
    out.OperatingChannel = &a->OperatingChannel;
    out.Channels = a->Channels;
    out.ChannelsSize = sizeof a->Channels;
    out.GoIntent = &a->Intent;
    out.Status = &a->Status;
    out.InvitationFlags = &a->InvitationFlags;
    // The output pointers lead into `a`, so attributes the frame lacks keep the zero or the preset
    // given above.
    P2pParseIeAttributes(f->Elements, f->ElementsLength, 0, &out);
    // The lengths are cut to the array sizes here once. StoreName and the SSID copies in the
    // handlers rely on this and do not check again.
    if (a->NameLength > P2P_DEVICE_NAME_MAX) a->NameLength = P2P_DEVICE_NAME_MAX;
    if (a->SsidLength > P2P_SSID_MAX) a->SsidLength = P2P_SSID_MAX;
    while (a->ChannelCount < kChannelsMax && a->Channels[a->ChannelCount] != 0) a->ChannelCount++;
    // A frame without a Device Info or Device ID names its sender.
    if (IsZero(a->DeviceAddress)) MemoryCopy(a->DeviceAddress, f->Sender, 6);
    DBG_INFO(DBG_COMP_P2P, "port %u: %s (token %u) from %02x:%02x:%02x:%02x:%02x:%02x", (unsigned)(*port)->PortNumber,
             what, (unsigned)f->DialogToken, f->Sender[0], f->Sender[1], f->Sender[2], f->Sender[3], f->Sender[4],
             f->Sender[5]);
    return TRUE;
}

// Turns a failed search or a full table into NULL, since both give an index outside the table.
// Search results can be passed in unchecked, but the pointer must be tested.
PP2P_PEER_ENTRY PeerAt(PADAPTER_BLOCK adapter, UCHAR index) {
    return index < P2P_PEER_TABLE_SIZE ? &adapter->P2p->Tables.Peer[index] : NULL;
}

// Bits add up until someone clears them, so raising an event twice before it is read leaves one
// event.
void RaiseEvent(PPORT_BLOCK port, ULONG flag) { port->P2pForm.EventFlags |= flag; }

// Code 0 leaves an earlier failure as it stands. Callers can therefore pass the result of a check
// without testing it first.
void Fail(PPORT_BLOCK port, ULONG code) {
    if (code == 0) return;
    port->P2pForm.FailureCode = code;
    port->P2pForm.FailureFlag = 1;
}

// A frame without a name empties the stored one, since the length is copied even when it is 0.
void StoreName(PP2P_PEER_ENTRY peer, const RxAttrs* a) {
    MemoryCopy(peer->DeviceName, a->Name, a->NameLength);
    peer->DeviceNameLength = a->NameLength;
}

BOOLEAN IsWifiDirectPort(const PORT_BLOCK* port) {
    ULONG type = PortTypeWhole(port);
    return (type == PORT_TYPE_P2P_DEVICE || type == PORT_TYPE_P2P_GO || type == PORT_TYPE_P2P_CLIENT) ? TRUE : FALSE;
}
// Code that changes a group capability must go through this pointer, otherwise it may change the
// byte the frame makers do not read for this port type.
PUCHAR GroupCapabilityOf(PPORT_BLOCK port) {
    return IsWifiDirectPort(port) ? &port->P2p.GroupCapability : &port->P2p.OwnGroupCapability;
}

// The Wi-Fi Direct device port linked to `port` (itself when it is one).
PPORT_BLOCK LinkedPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (PortTypeWhole(port) == PORT_TYPE_P2P_DEVICE) return port;
    // The link is a port number, so it is checked against the table and for a port in use. If it
    // leads nowhere, the port itself is returned and callers never get NULL.
    UCHAR n = port->P2p.DevicePortNumber;
    if (n < KQ_MAX_PORTS && adapter->Ports[n] != NULL && PortInUseWhole(adapter->Ports[n])) return adapter->Ports[n];
    return port;
}

// Ready means present, in use and with discovery not disabled. The result is one of the facts that
// decide the answer to a GO negotiation request.
BOOLEAN DevicePortReady(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK d = adapter->P2p->DevicePort;
    return d != NULL && PortInUseWhole(d) && d->P2p.DiscoveryState.Load() != P2P_DISABLE ? TRUE : FALSE;
}

// Group capability bit 0x08 and the intra-BSS byte after a GO decision.
void SetIntraBss(PPORT_BLOCK port, const PP2P_PEER_ENTRY peer) {
    // Reads peer->Role, so it must run after P2pDecideGoRole. Before that it would act on the role
    // left from an earlier exchange.
    PUCHAR group = GroupCapabilityOf(port);
    // The bit is set only when the peer is the client, which makes this device the group owner,
    // and the configuration allows traffic between clients.
    if (peer->Role == P2P_PEER_ROLE_CLIENT && (port->Cfg.WifiDirectControl & P2P_CONTROL_INTRA_BSS) != 0) {
        *group |= P2P_GROUP_CAP_INTRA_BSS;
        // This byte runs opposite to the capability bit: 0 when the bit is set, 1 when it is
        // cleared. The two must change together.
        port->P2pForm.IntraBss = 0;
    } else {
        *group = (UCHAR)(*group & ~P2P_GROUP_CAP_INTRA_BSS);
        port->P2pForm.IntraBss = 1;
    }
}

// Takes over the buffer: it is freed here when the maker returned length 0, and otherwise handed
// to the send path. The caller must not touch it afterwards.
void SendBuffer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR buffer, ULONG length, const char* what) {
    if (length == 0) {
        DBG_WARN(DBG_COMP_P2P, "port %u: %s does not fit: not sent", (unsigned)port->PortNumber, what);
        MlmeFreeMemory(adapter, buffer);
        return;
    }
    NTSTATUS s = NdisCommonHifMiniportMMRequest(adapter, buffer, length, 0);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "port %u: %s not sent: 0x%08x", (unsigned)port->PortNumber, what, (unsigned)s);
}

// Peer record of the sender, by address 2 (device, interface or group
// address).
UCHAR SenderIndex(PADAPTER_BLOCK adapter, const P2P_PA_FRAME* f) { return P2pPeerTabSearch(adapter, f->Sender); }

}  // namespace

// TRUE only for a P2P device port in use under NDIS 6.30 or later, where the host runs Wi-Fi
// Direct itself. Without an NDIS 6 layer the answer is FALSE.
BOOLEAN P2pIsHostDrivenDevicePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || !PortInUseWhole(port) || PortTypeWhole(port) != PORT_TYPE_P2P_DEVICE) {
        return FALSE;
    }
    return adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->NdisVersion >= NDIS_VERSION_6_30 ? TRUE : FALSE;
}

// ---- GO negotiation --------------------------------------------------------------------------

void P2pReceGoNegoReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    // The handler finds or makes the peer record, collects facts, lets P2pGoNegReqAnswer choose
    // between silence and a status, and then builds the response. Every silent return comes before
    // a frame buffer is taken, so none of them has to free one.
    PPORT_BLOCK port = NULL;
    P2P_PA_FRAME f;
    RxAttrs a;
    if (!Begin(adapter, element, &port, &f, &a, "GO negotiation request")) return;
    P2P_PORT_STATE* p2p = &port->P2p;
    P2P_FORMATION_STATE* form = &port->P2pForm;
    // Checked before the peer table or the group channel is touched, so a request dropped in these
    // two states changes neither.
    if (p2p->P2pState == P2P_WPS_REGISTRA || p2p->P2pState == P2P_GO_ASSOC_AUTH) {
        DBG_INFO(DBG_COMP_P2P, "port %u: GO negotiation request dropped in P2P state %s", (unsigned)port->PortNumber,
                 P2pGetStateName(p2p->P2pState));
        return;
    }
    P2pCheckAndUpdateGroupChannel(adapter, port, a.Channels, a.ChannelCount);
    // The record is sought by the device address from the attributes, not by address 2. The two
    // can differ, and the response still goes to address 2.
    UCHAR index = P2pPeerTabSearch(adapter, a.DeviceAddress);
    if (index >= P2P_PEER_TABLE_SIZE) {
        // A full table gives an index outside the range. The request is still judged, with
        // PeerKnown FALSE and `peer` NULL, so each later use of the record is guarded.
        index = P2pPeerTabInsert(adapter, a.DeviceAddress, P2PSTATE_DISCOVERY, NULL, 0);
        PP2P_PEER_ENTRY peer = PeerAt(adapter, index);
        if (peer != NULL) {
            StoreName(peer, &a);
            peer->ConfigMethods = a.ConfigMethods;
            form->NegotiationPeer = index;
        } else {
            DBG_INFO(DBG_COMP_P2P, "port %u: peer table full: the request is answered without a record",
                     (unsigned)port->PortNumber);
        }
    }
    PP2P_PEER_ENTRY peer = PeerAt(adapter, index);
    // Once provision discovery has settled a method, the record's methods are frozen. Before that,
    // each request that carries some refreshes them.
    if (peer != NULL && a.ConfigMethods != 0 && (peer->Flags & P2P_PEER_FLAG_METHOD_CHOSEN) == 0) {
        peer->ConfigMethods = a.ConfigMethods;
    }
    // The decision sees nothing but these values. PeerAddress and OwnAddress point into `a` and
    // the port, so the structure must not outlive this call.
    P2P_GO_NEG_REQ_FACTS facts;
    MemoryZero(&facts, sizeof facts);
    facts.P2pState = p2p->P2pState;
    // A port the driver-run formation never set up (P2P state 0: the group
    // owner the host drives) has no password chosen.
    facts.PasswordId = p2p->P2pState == P2P_DISABLE ? (USHORT)P2P_PASSWORD_ID_NONE : p2p->RequestedPasswordId;
    facts.Deferred = form->Deferred;
    facts.OwnIntent = p2p->GoIntent;
    facts.RequestIntent = a.Intent;
    facts.ChannelCommon = P2pChannelsCommon(adapter, a.Channels, a.ChannelCount);
    facts.DevicePortReady = DevicePortReady(adapter);
    facts.PeerKnown = peer != NULL ? TRUE : FALSE;
    facts.PeerState = peer != NULL ? peer->State : 0;
    facts.PeerAddress = a.DeviceAddress;
    facts.OwnAddress = port->OwnMacAddress;
    UCHAR status = P2P_STATUS_SUCCESS;
    // FALSE means no answer at all, which differs from an answer with a failure status. In that
    // case `status` is not used.
    if (!P2pGoNegReqAnswer(&facts, &status)) {
        DBG_INFO(DBG_COMP_P2P, "port %u: GO negotiation request from peer %u dropped (peer state %s)",
                 (unsigned)port->PortNumber, (unsigned)index, peer != NULL ? P2pGetPeerStateName(peer->State) : "-");
        return;
    }
    // Information unavailable: the user is asked; the peer waits for it.
    if (peer != NULL && p2p->P2pState < P2P_I_AM_GO_OP && (facts.PasswordId == P2P_PASSWORD_ID_NONE || form->Deferred)) {
        form->NegotiationPeer = index;
        StoreName(peer, &a);
        // A peer once seen as a group owner is now negotiating as a plain device, so its old role
        // is taken back. Otherwise it would still be treated as a group to join.
        if (peer->State == P2PSTATE_DISCOVERY_GO) {
            P2pSetPeerState(peer, index, P2PSTATE_DISCOVERY);
            peer->Role = P2P_PEER_ROLE_CLIENT;
        }
        peer->Flags |= P2P_PEER_FLAG_IN_NEGOTIATION;
        // No second prompt is raised while the last reported event is already a shown PIN.
        if (form->LastEventCode != P2P_EVENT_CODE_PIN_SHOWN) RaiseEvent(port, P2P_EVENT_PIN_PROVISIONING);
        MemoryZero(form->PendingPeer, sizeof form->PendingPeer);
        MemoryCopy(form->PendingPeer, a.DeviceAddress, 6);
        // The pending peer is kept by address. Its index is reset so that a slot from an earlier
        // pending peer is not paired with this address.
        form->PendingPeerIndex = P2P_TABLE_NONE;
    }
    if (status == P2P_STATUS_BOTH_GO_INTENT_15) form->LastNegotiationStatus = status;

    PUCHAR buffer = NULL;
    // Taken before the role decision, so a missing buffer does not leave the peer waiting for a
    // confirmation to a response that was never sent.
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(144, __LINE__), &buffer)) || buffer == NULL) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no frame buffer: GO negotiation request not answered", (unsigned)port->PortNumber);
        return;
    }
    UCHAR answerChannel = a.OperatingChannel;
    if (status == P2P_STATUS_SUCCESS && peer != NULL) {
        // P2pReceGoNegoConfirmAction passes this state to the check that accepts the confirmation,
        // so it is set before the response leaves.
        P2pSetPeerState(peer, index, P2PSTATE_WAIT_GO_COMFIRM);
        peer->NegotiationWord = 0;
        P2pRestartSearch(adapter, port);
        peer->ListenChannel = a.ListenChannel;
        peer->OperatingChannel = a.OperatingChannel;
        // The role comes first, because the intra-BSS setting and the choice of channel below both
        // read peer->Role.
        P2pDecideGoRole(adapter, index, port, a.DeviceAddress, a.Intent, a.OperatingChannel, a.InterfaceAddress);
        SetIntraBss(port, peer);
        // The group owner's channel counts. If the peer names 6 and this port has 11, the response
        // says 11 when the peer becomes the client and 6 otherwise.
        if (peer->Role == P2P_PEER_ROLE_CLIENT) answerChannel = p2p->OperatingChannel;
        *GroupCapabilityOf(port) |= P2P_GROUP_CAP_FORMATION;
        form->NegotiationPeer = index;
    }
    // Without a chosen method, or without a record, the request's own password id is the remaining
    // input to the answer.
    USHORT passwordId = P2pGoNegAnswerPasswordId(
        peer != NULL && (peer->Flags & P2P_PEER_FLAG_METHOD_CHOSEN) != 0 ? TRUE : FALSE, form->ChosenConfigMethods,
        a.PasswordId);
    // The answer names the channel chosen above; the port keeps its own.
    const UCHAR own = p2p->OperatingChannel;
    // The maker has no channel parameter and reads the port's record, so the value is swapped in
    // for one call. Zero, from a request without an operating channel, leaves the port's own in
    // the frame.
    if (answerChannel != 0) p2p->OperatingChannel = answerChannel;
    ULONG length = P2PMakeGONegoRsp(adapter, port, f.Sender, passwordId, f.DialogToken, a.Intent, status, buffer,
                                    MLME_BUFFER_SIZE);
    // Must directly follow the build. A return between the swap and this line would leave the port
    // on the peer's channel.
    p2p->OperatingChannel = own;
    DBG_INFO(DBG_COMP_P2P, "port %u: GO negotiation response, status %u", (unsigned)port->PortNumber, (unsigned)status);
    SendBuffer(adapter, port, buffer, length, "GO negotiation response");
}

// Sorts the response in order: was it asked for, did both sides insist on ownership, is it another
// refusal, does the password id fit. Only then is the role decided and the confirmation sent.
void P2pReceGoNegoRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = NULL;
    P2P_PA_FRAME f;
    RxAttrs a;
    if (!Begin(adapter, element, &port, &f, &a, "GO negotiation response")) return;
    P2P_PORT_STATE* p2p = &port->P2p;
    P2P_FORMATION_STATE* form = &port->P2pForm;
    // A response without a Status attribute is treated as a refusal and takes the failure path
    // below.
    const UCHAR status = a.Status == P2P_STATUS_NONE ? (UCHAR)P2P_STATUS_UNKNOWN_GROUP : a.Status;
    P2pCheckAndUpdateGroupChannel(adapter, port, a.Channels, a.ChannelCount);
    UCHAR index = SenderIndex(adapter, &f);
    PP2P_PEER_ENTRY peer = PeerAt(adapter, index);
    // Only a port that is forming a group goes back to idle after a refusal. A port in another
    // state, such as one already running a group, keeps it.
    const BOOLEAN forming = p2p->P2pState == P2P_ANY_IN_FORMATION_AS_GO || p2p->P2pState == P2P_ANY_IN_FORMATION_AS_CLIENT;
    // Only the peer this device sent its own request to answers it: a
    // response nobody asked for neither starts nor ends a formation.
    if (peer == NULL || peer->State != P2PSTATE_SENT_GO_NEG_REQ || index != form->NegotiationPeer) {
        DBG_INFO(DBG_COMP_P2P, "port %u: GO negotiation response (status %u) from %s, not asked: dropped",
                 (unsigned)port->PortNumber, (unsigned)status, peer == NULL ? "a stranger" : "a peer");
        return;
    }
    // Handled apart from the other refusals: it has its own failure code and returns without
    // starting the negotiation countdown.
    if (status == P2P_STATUS_BOTH_GO_INTENT_15) {
        P2pSetPeerState(peer, index, P2PSTATE_DISCOVERY);
        if (forming) P2pSetState(port, P2P_CONNECT_IDLE);
        form->LastNegotiationStatus = status;
        Fail(port, P2P_FAIL_BOTH_INTENT_15);
        return;
    }
    if (status != P2P_STATUS_SUCCESS) {
        form->LastNegotiationStatus = status;
        P2pSetPeerState(peer, index, P2PSTATE_DISCOVERY);
        if (forming) P2pSetState(port, P2P_CONNECT_IDLE);
        Fail(port, P2pNegotiationFailureCode(status));
        // Password id 1 is a PIN entered by the user. When the peer lacks its information and this
        // side uses the keypad, the negotiation is deferred: the peer stays the negotiation peer
        // and is marked as the one that displays the PIN.
        if (status == P2P_STATUS_INFO_UNAVAILABLE && p2p->RequestedPasswordId == 1 &&
            form->ChosenConfigMethods == P2P_CONFIG_KEYPAD) {
            form->NegotiationPeer = index;
            peer->ChosenMethod = P2P_CONFIG_DISPLAY;
            form->Deferred = 1;
        }
        // Reached for each refusal except the double intent of 15, whether or not the negotiation
        // was deferred just above.
        form->NegotiationCountdown = P2P_NEGOTIATION_COUNTDOWN;
        return;
    }
    peer->ListenChannel = a.ListenChannel;
    peer->OperatingChannel = a.OperatingChannel;
    // Drops the tie breaker: bytes 30 and 31 both give intent 15, and byte 14 gives 7.
    peer->PeerIntent = (UCHAR)(a.Intent >> 1);
    // A response without a Group ID keeps the SSID already stored for this peer.
    if (a.SsidLength != 0) {
        MemoryCopy(peer->Ssid, a.Ssid, a.SsidLength);
        peer->SsidLength = a.SsidLength;
    }
    peer->NegotiationWord = 0;
    // Checked only when a method was chosen before. On a mismatch no confirmation is sent and the
    // peer stays in P2PSTATE_SENT_GO_NEG_REQ, though its channels and SSID have been updated.
    if ((peer->Flags & P2P_PEER_FLAG_METHOD_CHOSEN) != 0 && !P2pResponsePasswordIdMatches(peer->ChosenMethod, a.PasswordId)) {
        DBG_INFO(DBG_COMP_P2P, "port %u: GO negotiation response with password id %u against method 0x%04x: dropped",
                 (unsigned)port->PortNumber, (unsigned)a.PasswordId, (unsigned)peer->ChosenMethod);
        return;
    }
    P2pDecideGoRole(adapter, index, port, a.DeviceAddress, a.Intent, a.OperatingChannel, a.InterfaceAddress);
    SetIntraBss(port, peer);
    peer->DialogToken = f.DialogToken;
    // The token of the response is echoed, as the three frames form one exchange. Building the
    // confirmation moves the peer to waiting for its acknowledgement, so no state is set here.
    NTSTATUS s = P2PSendGONegoConfirm(adapter, port, f.DialogToken, index, f.Sender, P2P_STATUS_SUCCESS);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "GO negotiation confirmation not sent: 0x%08x", (unsigned)s);
}

// Ends the exchange on the side that answered the request. The two branches fill in the group's
// data for a client and for an owner, and both finish in P2pGoNegotiationComplete.
void P2pReceGoNegoConfirmAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = NULL;
    P2P_PA_FRAME f;
    RxAttrs a;
    if (!Begin(adapter, element, &port, &f, &a, "GO negotiation confirmation")) return;
    P2P_PORT_STATE* p2p = &port->P2p;
    UCHAR index = SenderIndex(adapter, &f);
    PP2P_PEER_ENTRY peer = PeerAt(adapter, index);
    P2P_GO_NEG_CONFIRM_FACTS facts;
    facts.P2pState = p2p->P2pState;
    // Passed on unchanged, so the check sees P2P_STATUS_NONE for a frame without a Status
    // attribute.
    facts.Status = a.Status;
    facts.SenderIndex = index;
    facts.NegotiationPeerIndex = port->P2pForm.NegotiationPeer;
    facts.PeerState = peer != NULL ? peer->State : 0;
    // Preset to 0, so Fail does nothing unless the check reports a reason.
    ULONG failure = 0;
    BOOLEAN taken = P2pGoNegConfirmTaken(&facts, &failure);
    // Recorded before the test below, because a confirmation that is not taken can still carry the
    // reason why the negotiation failed.
    Fail(port, failure);
    if (!taken || peer == NULL) {
        DBG_INFO(DBG_COMP_P2P, "port %u: GO negotiation confirmation not taken", (unsigned)port->PortNumber);
        return;
    }
    if (a.SsidLength != 0) {
        MemoryCopy(peer->Ssid, a.Ssid, a.SsidLength);
        peer->SsidLength = a.SsidLength;
    }
    // As the client this device takes channel and SSID from the owner's confirmation. As the owner
    // it uses its own channel.
    if (p2p->P2pState == P2P_ANY_IN_FORMATION_AS_CLIENT) {
        peer->OperatingChannel = a.OperatingChannel;
        peer->Role = P2P_PEER_ROLE_GO;
        P2pSetPeerState(peer, index, P2PSTATE_GO_WPS);
        // A confirmation without an operating channel must not wipe the channel settled earlier.
        if (a.OperatingChannel != 0) {
            p2p->OperatingChannel = a.OperatingChannel;
            port->P2pFrames.GroupOperatingChannel = a.OperatingChannel;
        }
        // Copied from the record rather than the frame, so an SSID learned earlier is used when
        // the confirmation has none. The length is limited here because other code also fills the
        // record.
        MemoryCopy(p2p->GroupSsid, peer->Ssid, peer->SsidLength <= P2P_SSID_MAX ? peer->SsidLength : P2P_SSID_MAX);
        p2p->GroupSsidLength = peer->SsidLength <= P2P_SSID_MAX ? peer->SsidLength : (UCHAR)P2P_SSID_MAX;
    } else {
        peer->Role = P2P_PEER_ROLE_CLIENT;
        port->P2pFrames.GroupOperatingChannel = p2p->OperatingChannel;
        P2pSetPeerState(peer, index, P2PSTATE_GOT_GO_COMFIRM);
    }
    // Comes last, since role, peer state, channel and SSID must be in place before the group is
    // set up from them.
    P2pGoNegotiationComplete(adapter, port, index);
}

// ---- invitation --------------------------------------------------------------------------------

void P2pReceInviteReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    // Handles both kinds of invitation: running a stored group again, and joining one that exists.
    // Every path past Begin ends in the response at the bottom, so a refusal is a status and not
    // an early return.
    PPORT_BLOCK port = NULL;
    P2P_PA_FRAME f;
    RxAttrs a;
    if (!Begin(adapter, element, &port, &f, &a, "invitation request")) return;
    P2P_PORT_STATE* p2p = &port->P2p;
    P2P_FORMATION_STATE* form = &port->P2pForm;
    MemoryCopy(a.DeviceAddress, f.Sender, 6);
    // The event of an earlier invitation is withdrawn first. Unless this one is accepted for
    // joining, none is left pending.
    form->EventFlags &= ~P2P_EVENT_INVITATION;
    // The starting point is a refusal with the owner's role. Only an accepted join changes the
    // role to client.
    UCHAR status = P2P_STATUS_INVALID_PARAMETERS;
    UCHAR role = P2P_GROUP_ROLE_GO;
    UCHAR channel = a.OperatingChannel;
    // Bit 0 of the invitation flags is 1 for a persistent group started again and 0 for a group
    // that is already running.
    if ((a.InvitationFlags & 1u) != 0) {
        // Re-invocation: only a filled persistent record naming the inviter
        // is taken, and nothing fills the records yet.
        const P2P_PERSISTENT_RECORD* record = &adapter->P2p->Tables.Persistent[0];
        status = P2PStatusForReinvoke(adapter, record->Valid ? TRUE : FALSE, record->Address, NULL, 0, a.Channels,
                                      a.ChannelCount, f.Sender, a.Ssid, a.SsidLength);
        if (status == P2P_STATUS_SUCCESS) {
            // The record would be accepted, but the port is busy with another invitation, an
            // association or a deferred negotiation. The inviter gets "information unavailable"
            // and nothing is changed here.
            if (p2p->P2pState == P2P_INVITE || p2p->P2pState == P2P_GO_ASSOC_AUTH || form->Deferred) {
                status = P2P_STATUS_INFO_UNAVAILABLE;
            } else {
                form->Deferred = 1;
                form->ReinvokeWait = P2P_REINVOKE_WAIT;
                port->P2pFrames.GroupOperatingChannel = p2p->OperatingChannel;
                // The restarted group runs on this port's channel, so the response names that
                // instead of the one in the request.
                channel = p2p->OperatingChannel;
                P2pCopyPersistentEntry(adapter, port, 0);
                UCHAR i = P2pPeerTabInsert(adapter, f.Sender, P2PSTATE_CLIENT_WPS, a.Ssid, a.SsidLength);
                PP2P_PEER_ENTRY peer = PeerAt(adapter, i);
                if (peer == NULL) {
                    status = P2P_STATUS_LIMIT_REACHED;
                } else {
                    MemoryCopy(peer->PrimaryDeviceType, a.PrimaryType, 8);
                    peer->NegotiationWord = 5;
                    P2pSetPeerState(peer, i, P2PSTATE_WAIT_REVOKEINVITE_RSP_ACK);
                }
            }
        }
    } else if (IsZero(a.GroupBssid)) {
        // There is no group to join without a BSSID.
        status = P2P_STATUS_INVALID_PARAMETERS;
    } else if (p2p->P2pState < P2P_CONNECT_IDLE || p2p->P2pState > P2P_INVITE) {
        status = P2P_STATUS_INVALID_PARAMETERS;
    } else {
        // An invitation to join a running group: taken only from the peer
        // a connection of this device is pending with (its record in the
        // invite or connect command).
        UCHAR known = P2pPeerTabSearch(adapter, f.Sender);
        const P2P_PEER_ENTRY* inviter = PeerAt(adapter, known);
        // The sender's record must already be in the invite or connect command, so an unexpected
        // invitation cannot pull this device into a group. The flag is only an input:
        // P2PStatusForJoin makes the decision.
        BOOLEAN solicited = inviter != NULL && (inviter->State == P2PSTATE_INVITE_COMMAND ||
                                                inviter->State == P2PSTATE_CONNECT_COMMAND);
        status = P2PStatusForJoin(adapter, a.Channels, a.ChannelCount, a.OperatingChannel, a.SsidLength, solicited);
        if (status == P2P_STATUS_SUCCESS) {
            // In certification mode only the group's address is kept as pending. Otherwise the
            // group gets a peer record of its own.
            if (P2pCertModeByte(adapter) >= P2P_CERT_MODE_BYTE) {
                MemoryCopy(form->PendingPeer, a.GroupBssid, 6);
                form->PendingPeerIndex = P2P_TABLE_NONE;
            } else {
                // Keyed by the group's BSSID, not by the sender, so the inviter and the group may
                // hold two records. With a full table the join goes on without the second.
                UCHAR i = P2pPeerTabInsert(adapter, a.GroupBssid, P2PSTATE_DISCOVERY_GO, a.Ssid, a.SsidLength);
                PP2P_PEER_ENTRY go = PeerAt(adapter, i);
                if (go != NULL) {
                    go->ConfigMethods = a.ConfigMethods;
                    go->Flags |= P2P_PEER_FLAG_INVITED_TO_GROUP;
                    MemoryCopy(go->InterfaceAddress, a.GroupBssid, 6);
                    MemoryCopy(go->GroupInterfaceAddress, a.GroupBssid, 6);
                    form->NegotiationPeer = i;
                }
            }
            // The join target goes to the linked device port, while the BSSID and channel for
            // later frames stay with the port that heard the invitation. On a device port both are
            // the same port.
            PPORT_BLOCK linked = LinkedPort(adapter, port);
            MemoryCopy(linked->P2pForm.JoinBssid, a.GroupBssid, 6);
            MemoryCopy(linked->P2pForm.JoinSsid, a.Ssid, a.SsidLength);
            linked->P2pForm.JoinSsidLength = a.SsidLength;
            MemoryCopy(port->P2pFrames.GroupBssid, a.GroupBssid, 6);
            MemoryCopy(p2p->GoDeviceAddress, f.Sender, 6);
            port->P2pFrames.GroupOperatingChannel = a.OperatingChannel;
            RaiseEvent(port, P2P_EVENT_INVITATION);
            MemoryCopy(form->InviterAddress, f.Sender, 6);
            form->ConnectRequest = 2;
            // This device would enter the group as a client, and the response is laid out by that
            // role.
            role = P2P_GROUP_ROLE_CLIENT;
        }
    }
    ULONG length = 0;
    NTSTATUS s = P2PMakeInviteRsp(adapter, port, role, f.DialogToken, f.Sender, port->OwnMacAddress, channel, status,
                                  &length);
    DBG_INFO(DBG_COMP_P2P, "port %u: invitation response, status %u", (unsigned)port->PortNumber, (unsigned)status);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "invitation response not sent: 0x%08x", (unsigned)s);
}

// Refusals are dealt with first, then an acceptance is read according to what this port had asked
// for: a persistent group again, a client for its own group, or one for the group it belongs to.
void P2pReceInviteRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = NULL;
    P2P_PA_FRAME f;
    RxAttrs a;
    if (!Begin(adapter, element, &port, &f, &a, "invitation response")) return;
    P2P_FORMATION_STATE* form = &port->P2pForm;
    form->EventFlags &= ~P2P_EVENT_INVITATION;
    UCHAR index = SenderIndex(adapter, &f);
    PP2P_PEER_ENTRY peer = PeerAt(adapter, index);
    if (a.Status == P2P_STATUS_NO_COMMON_CHANNELS) {
        Fail(port, P2P_FAIL_NO_COMMON_CHANNEL);
    } else if (a.Status == P2P_STATUS_INVALID_PARAMETERS) {
        (void)P2pDisconnectOneConnection(adapter, port, 6, f.Sender);
        if (peer != NULL) P2pSetPeerState(peer, index, P2PSTATE_DISCOVERY);
        Fail(port, P2P_FAIL_INVITATION_REFUSED);
    }
    // Any other refusal, and a response without a Status attribute, ends here without a failure
    // code.
    if (a.Status != P2P_STATUS_SUCCESS) return;
    if (peer == NULL) {
        DBG_INFO(DBG_COMP_P2P, "port %u: invitation response from a stranger dropped", (unsigned)port->PortNumber);
        return;
    }
    // These are the flags of this port's own request, kept when it was built. The response does
    // not say which kind of invitation it answers.
    if ((port->P2pFrames.InvitationFlags & 1u) != 0) {
        port->P2p.ExtListenPeriod = 1000;
        port->P2p.ExtListenInterval = 4000;
        if (!adapter->P2p->Tables.Persistent[0].Valid) {
            DBG_INFO(DBG_COMP_P2P, "port %u: re-invocation answered, but no persistent group is kept",
                     (unsigned)port->PortNumber);
            return;
        }
        // The stored group's data must be on the port before P2pStartAutoGo starts it.
        P2pCopyPersistentEntry(adapter, port, 0);
        MemoryCopy(peer->PrimaryDeviceType, a.PrimaryType, 8);
        P2pSetPeerState(peer, index, P2PSTATE_CLIENT_WPS);
        P2pStartAutoGo(adapter, port);
    } else if (PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO) {
        // The invited peer gets the state of one that confirmed a negotiation with this device as
        // owner, so both kinds of client go on alike.
        P2pSetPeerState(peer, index, P2PSTATE_GOT_GO_COMFIRM);
        // The owner leaves its search and only listens. The state is stored before the mode is
        // set.
        port->P2p.DiscoveryState.Store(P2P_ENABLE_LISTEN_ONLY);
        P2pSetDiscoveryMode(adapter, port, P2P_DISCOVERY_MODE_LISTEN);
    } else if (port->P2p.P2pState == P2P_I_AM_CLIENT_OP) {
        DBG_INFO(DBG_COMP_P2P, "port %u: invitation accepted by peer %u", (unsigned)port->PortNumber, (unsigned)index);
    }
    // Reached only after an acceptance from a known peer, so a refused invitation raises no event.
    RaiseEvent(port, P2P_EVENT_INVITATION);
    MemoryCopy(form->InviterAddress, a.DeviceAddress, 6);
}

// ---- device discoverability ------------------------------------------------------------------

namespace {

// One request is kept per port, and a newer one replaces an older one that is still unanswered.
void KeepRequest(PPORT_BLOCK port, const MLME_QUEUE_ELEMENT* e) {
    MemoryCopy(port->P2pForm.KeptRequest, e->Msg, P2P_KEPT_REQUEST_SIZE);
    port->P2pForm.KeptRequestValid = 1;
}
void KeepFrame(PPORT_BLOCK port, const UCHAR* frame) {
    MemoryCopy(port->P2pForm.KeptRequest, frame, P2P_KEPT_REQUEST_SIZE);
    port->P2pForm.KeptRequestValid = 1;
}

// Answers the kept request: its token (byte 31) to its sender (address 2).
void AnswerKept(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status) {
    // Bytes 10 to 15 of an 802.11 management header are address 2, and byte 31 is the dialog
    // token. Both come from the copy, as the received frame may be gone by the time the answer is
    // due.
    const UCHAR* kept = port->P2pForm.KeptRequest;
    ULONG length = 0;
    NTSTATUS s = P2PSendDeviceDiscoverabilityRsp(adapter, port, status, kept[31], kept + 10, &length);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "device discoverability response not sent: 0x%08x", (unsigned)s);
}

// Asks the client of peer record `index` to show itself (machine 17,
// message 7) on `port`'s linked port.
BOOLEAN AskClient(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR index) {
    P2P_ACTION_MSG m;
    m.Index = index;
    MemoryCopy(m.Address, adapter->P2p->Tables.Peer[index].InterfaceAddress, 6);
    // A client inside the group is reached by its interface address. The device address is used
    // only while no interface address is recorded.
    if (IsZero(m.Address)) MemoryCopy(m.Address, adapter->P2p->Tables.Peer[index].DeviceAddress, 6);
    if (!MlmeEnqueue(adapter, LinkedPort(adapter, port), P2P_ACTION_STATE_MACHINE, P2P_ACTION_MSG_SEND_GO_DISC_REQ,
                     sizeof m, &m)) {
        return FALSE;
    }
    // Counted only once the message is queued. MlmeP2PTxDoneGoDiscoAck takes one off for each
    // acknowledgement it claims, so a count without a request would let it claim a foreign one.
    InterlockedIncrement(&adapter->P2p->GoDiscoverabilityPending);
    return TRUE;
}

// The flags word is read once without ordering. The result holds for that moment only and protects
// no other data.
BOOLEAN GoRuns(PADAPTER_BLOCK adapter) {
    return (ReadNoFence((const volatile LONG*)&adapter->P2p->Flags) & P2P_GROUP_FLAG_GO_RUNS) != 0 ? TRUE : FALSE;
}

// The port whose kept request the pass answers.
PPORT_BLOCK KeptRequestPort(PADAPTER_BLOCK adapter) {
    // With requests kept on several ports, the lowest port number is served first.
    for (ULONG n = 0; n < KQ_MAX_PORTS; n++) {
        PPORT_BLOCK p = adapter->Ports[n];
        if (p != NULL && PortInUseWhole(p) && p->P2pForm.KeptRequestValid) return p;
    }
    return NULL;
}

}  // namespace

// The group owner is asked to make one of its clients reachable. If the client can be asked, the
// answer waits for its acknowledgement in P2pDeviceDiscoverabilityPass; otherwise a refusal goes
// out at once.
void P2pReceDevDisReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = NULL;
    P2P_PA_FRAME f;
    RxAttrs a;
    if (!Begin(adapter, element, &port, &f, &a, "device discoverability request")) return;
    P2P_FORMATION_STATE* form = &port->P2pForm;
    UCHAR index = P2pPeerTabSearch(adapter, a.DeviceAddress);
    PP2P_PEER_ENTRY target = PeerAt(adapter, index);
    // Kept before the outcome is known, since the late answer and the immediate refusal both read
    // the kept copy.
    KeepRequest(port, element);
    // In certification mode a port asks a client only while its count is 0. Outside that mode the
    // count sets no limit.
    const BOOLEAN allowed = P2pCertModeByte(adapter) < P2P_CERT_MODE_BYTE || form->ClientDiscoverabilityCount == 0;
    // The comparison relies on the order of the peer states: only those after
    // P2PSTATE_CLIENT_ASSOC count as clients of the group. AskClient stands last because it queues
    // a message, which must not happen when another condition fails.
    if (target != NULL && target->State > P2PSTATE_CLIENT_ASSOC && allowed && AskClient(adapter, port, index)) {
        form->ClientDiscoverabilityCount++;
        DBG_INFO(DBG_COMP_P2P, "port %u: client %u asked to show itself", (unsigned)port->PortNumber, (unsigned)index);
        return;
    }
    // One refusal covers an unknown device, one not yet associated, the certification limit and a
    // full queue.
    AnswerKept(adapter, port, P2P_STATUS_INCOMPATIBLE_PARAMETERS);
}

// Only ends the wait for the group owner's reply. The status in the response is not looked at.
void P2pReceDevDisRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = NULL;
    P2P_PA_FRAME f;
    RxAttrs a;
    if (!Begin(adapter, element, &port, &f, &a, "device discoverability response")) return;
    UCHAR index = SenderIndex(adapter, &f);
    PP2P_PEER_ENTRY peer = PeerAt(adapter, index);
    if (peer != NULL && peer->State == P2PSTATE_GO_DISCO_COMMAND) P2pSetPeerState(peer, index, P2PSTATE_DISCOVERY_GO);
}

// The same service for frames that come by the host's path. It runs only in certification mode and
// asks for a running group owner in place of the client's peer state.
void P2pMsIndicateDevDisReqAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    if ((adapter->Registry.CertReg & 1u) == 0) {
        DBG_INFO(DBG_COMP_P2P, "port %u: device discoverability request outside the certification mode: not answered",
                 (unsigned)port->PortNumber);
        return;
    }
    P2P_PA_FRAME f;
    if (!NT_SUCCESS(P2pPublicActionParse(frame, length, &f))) return;
    P2pFormationInit(port);
    // Stays zero when the frame names no device. Unlike in Begin, the sender is not put in its
    // place.
    UCHAR target[6] = {0, 0, 0, 0, 0, 0};
    P2P_IE_PARSE_OUTPUTS out;
    MemoryZero(&out, sizeof out);
    out.DeviceAddress = target;
    P2pParseIeAttributes(f.Elements, f.ElementsLength, 0, &out);
    UCHAR index = P2pPeerTabSearch(adapter, target);
    KeepFrame(port, frame);
    const BOOLEAN allowed =
        P2pCertModeByte(adapter) < P2P_CERT_MODE_BYTE || port->P2pForm.ClientDiscoverabilityCount == 0;
    if (index < P2P_PEER_TABLE_SIZE && allowed && GoRuns(adapter) && AskClient(adapter, port, index)) {
        port->P2pForm.ClientDiscoverabilityCount++;
        return;
    }
    AnswerKept(adapter, port, P2P_STATUS_INCOMPATIBLE_PARAMETERS);
}

// Closes the sender's wait as a group owner, then moves on the client whose discoverability had
// been asked for.
void P2pMsIndicateDevDisRspAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    if ((adapter->Registry.CertReg & 1u) == 0) {
        DBG_INFO(DBG_COMP_P2P, "port %u: device discoverability response outside the certification mode: ignored",
                 (unsigned)port->PortNumber);
        return;
    }
    P2P_PA_FRAME f;
    if (!NT_SUCCESS(P2pPublicActionParse(frame, length, &f))) return;
    UCHAR index = P2pPeerTabSearch(adapter, f.Sender);
    PP2P_PEER_ENTRY sender = PeerAt(adapter, index);
    if (sender == NULL) return;
    if (sender->State == P2PSTATE_GO_DISCO_COMMAND) P2pSetPeerState(sender, index, P2PSTATE_DISCOVERY_GO);
    // A response without a Status attribute takes the refusal branch below.
    UCHAR status = P2P_STATUS_NONE;
    P2P_IE_PARSE_OUTPUTS out;
    MemoryZero(&out, sizeof out);
    out.Status = &status;
    P2pParseIeAttributes(f.Elements, f.ElementsLength, 0, &out);
    UCHAR waiting = P2P_TABLE_NONE;
    for (UCHAR i = index; i < P2P_PEER_TABLE_SIZE; i++) {
        if (adapter->P2p->Tables.Peer[i].State == P2PSTATE_CLIENT_DISCO_COMMAND) waiting = i;
    }
    PP2P_PEER_ENTRY peer = PeerAt(adapter, waiting);
    if (peer == NULL) return;
    if (status != P2P_STATUS_SUCCESS) {
        P2pSetPeerState(peer, waiting, P2PSTATE_DISCOVERY_CLIENT);
    } else if (P2pCertModeByte(adapter) >= P2P_CERT_MODE_BYTE) {
        // The state is set before the request is sent, so that it does not overwrite whatever
        // state the send path gives the peer.
        P2pSetPeerState(peer, waiting, P2PSTATE_CONNECT_COMMAND);
        (void)P2pSendGoNegotiationRequest(adapter, port, peer->DeviceAddress, waiting);
    }
}

// Runs in two steps: acknowledgements counted since the last pass move waiting peers on, then the
// kept request is answered from the peers' states. This order lets an acknowledgement be answered
// in the pass that sees it.
void P2pDeviceDiscoverabilityPass(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->P2p == NULL) return;
    P2P_TABLES* t = &adapter->P2p->Tables;
    // Each acknowledged GO discoverability request moves the first peer
    // that waits for one.
    for (LONG acks = InterlockedExchange(&adapter->P2p->GoDiscoverabilityAcked, 0); acks > 0; acks--) {
        // Peers are served in table order, one for each acknowledgement. An acknowledgement with
        // no peer waiting is used up without effect.
        for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
            if (t->Peer[i].State == P2PSTATE_WAIT_GO_DISCO_ACK) {
                P2pSetPeerState(&t->Peer[i], i, P2PSTATE_WAIT_GO_DISCO_ACK_SUCCESS);
                break;
            }
        }
    }
    PPORT_BLOCK port = KeptRequestPort(adapter);
    if (port == NULL) return;
    // The certification mode's rule, and the requests the driver-run group
    // owner kept itself: those must be answered whatever the mode.
    const BOOLEAN cert = (adapter->Registry.CertReg & 1u) != 0 && GoRuns(adapter);
    if (!cert && PortTypeWhole(port) == PORT_TYPE_P2P_DEVICE && P2pIsHostDrivenDevicePort(adapter, port)) return;
    for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
        PP2P_PEER_ENTRY peer = &t->Peer[i];
        if (peer->State == P2PSTATE_WAIT_GO_DISCO_ACK_SUCCESS) {
            AnswerKept(adapter, port, P2P_STATUS_SUCCESS);
            // Leaving the acknowledged state keeps the next pass from answering the same request
            // again for this peer.
            P2pSetPeerState(peer, i, P2PSTATE_CLIENT_OPERATING);
        } else if (peer->State == P2PSTATE_WAIT_GO_DISCO_ACK) {
            // No acknowledgement came in time. A wait of 19 is still raised to 20; the pass that
            // finds 20 refuses the request, and the peer counts as an operating client again.
            if (peer->DiscoverabilityWait >= kDiscoverabilityWaitPasses) {
                P2pSetPeerState(peer, i, P2PSTATE_CLIENT_OPERATING);
                AnswerKept(adapter, port, P2P_STATUS_INCOMPATIBLE_PARAMETERS);
            } else {
                peer->DiscoverabilityWait++;
            }
        }
    }
}

// Called when a frame has been sent. Status 0 means it was acknowledged, and TRUE tells the caller
// that the acknowledgement belonged to a discoverability request.
BOOLEAN MlmeP2PTxDoneGoDiscoAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status) {
    KQ_UNUSED(port);
    if (adapter == NULL || adapter->P2p == NULL || status != 0) return FALSE;
    // Taken only while a GO discoverability request is outstanding (both
    // the certification mode's and the driver-run group owner's ask through
    // the same path); the peer moves at the next pass.
    volatile LONG* pending = &adapter->P2p->GoDiscoverabilityPending;
    // Takes one off without going below zero, even when completions overlap. With one request
    // pending, the first exchange turns 1 into 0; a second caller fails its exchange, reads 0 and
    // returns FALSE.
    for (LONG n = ReadNoFence(pending); n > 0; n = ReadNoFence(pending)) {
        if (InterlockedCompareExchange(pending, n - 1, n) == n) {
            // Raised only after a pending request was claimed. The pass collects the total by
            // exchanging it for 0, so acknowledgements that arrive meanwhile are kept for the next
            // pass.
            InterlockedIncrement(&adapter->P2p->GoDiscoverabilityAcked);
            return TRUE;
        }
    }
    return FALSE;
}

// ---- provision discovery -----------------------------------------------------------------------

void P2pReceProvisionReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    // The verdict comes first, then the record, then the answer. A refusal also leaves the sender
    // in the peer table, so the user can see who asked.
    PPORT_BLOCK port = NULL;
    P2P_PA_FRAME f;
    RxAttrs a;
    if (!Begin(adapter, element, &port, &f, &a, "provision discovery request")) return;
    P2P_PORT_STATE* p2p = &port->P2p;
    P2P_FORMATION_STATE* form = &port->P2pForm;
    const BOOLEAN groupOwner = PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO ? TRUE : FALSE;
    USHORT answer = 0, peerMethod = 0;
    // Taken from the WPS element, which is where a provision discovery request carries the wanted
    // method.
    const USHORT requested = a.WpsConfigMethods;
    BOOLEAN accepted = P2pProvisionReqAnswer(groupOwner, p2p->RequestedPasswordId, requested, &answer, &peerMethod);
    UCHAR index = SenderIndex(adapter, &f);
    if (index >= P2P_PEER_TABLE_SIZE) {
        index = P2pPeerTabInsert(adapter, f.Sender, P2PSTATE_DISCOVERY, NULL, 0);
        PP2P_PEER_ENTRY fresh = PeerAt(adapter, index);
        if (fresh != NULL) {
            StoreName(fresh, &a);
            RaiseEvent(port, P2P_EVENT_NEW_PEER);
        }
    }
    PP2P_PEER_ENTRY peer = PeerAt(adapter, index);
    ULONG length = 0;
    // Sent before the test for a record, so a refusal goes out even with a full peer table. An
    // accepted request without a record gets no answer, because the chosen method could not be
    // kept.
    if (!accepted) {
        NTSTATUS s = P2PSendProvisionRsp(adapter, port, answer, f.DialogToken, f.Sender, &length);
        DBG_INFO(DBG_COMP_P2P, "port %u: provision discovery for 0x%04x refused (answer 0x%04x)",
                 (unsigned)port->PortNumber, (unsigned)requested, (unsigned)answer);
        if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "provision discovery response not sent: 0x%08x", (unsigned)s);
        return;
    }
    if (peer == NULL) {
        DBG_INFO(DBG_COMP_P2P, "port %u: peer table full: provision discovery not answered", (unsigned)port->PortNumber);
        return;
    }
    if (requested == P2P_CONFIG_LABEL || requested == P2P_CONFIG_DISPLAY) MemoryCopy(form->ProvisioningAddress, f.Sender, 6);
    form->ChosenConfigMethods = requested;
    // The two sides hold opposite parts of one method, for example display here and keypad there,
    // so the port and the peer record each get their own value.
    peer->ChosenMethod = peerMethod;
    if (requested == P2P_CONFIG_KEYPAD) {
        if (groupOwner) {
            form->ProvisioningPeer = index;
            RaiseEvent(port, P2P_EVENT_PIN_PROVISIONING);
        }
    } else if (requested == P2P_CONFIG_PUSHBUTTON) {
        // With the button method the owner's user is asked only while no password is chosen.
        // Otherwise the choice already made stands.
        if (groupOwner && p2p->RequestedPasswordId == P2P_PASSWORD_ID_NONE) {
            form->ProvisioningPeer = index;
            RaiseEvent(port, P2P_EVENT_PBC_PROVISIONING);
        }
    } else if (p2p->P2pState == P2P_CONNECT_IDLE || p2p->P2pState == 14) {
        // The group this device will own for the peer.
        MemoryCopy(p2p->GroupSsid, kDirectBb, sizeof kDirectBb);
        p2p->GroupSsidLength = sizeof kDirectBb;
        ApSetRsnIE(adapter, port, 7, 4);
    }
    form->ReportedConfigMethods = form->ChosenConfigMethods;
    // From now on GO negotiation requests no longer change the record's methods, and responses
    // take their password id from the method chosen here.
    peer->Flags |= P2P_PEER_FLAG_METHOD_CHOSEN;
    RaiseEvent(port, P2P_EVENT_NEW_PEER);
    // Sending back the requested method is the acceptance. It goes out after the records are
    // complete, because the peer may start negotiating as soon as it arrives.
    NTSTATUS s = P2PSendProvisionRsp(adapter, port, requested, f.DialogToken, f.Sender, &length);
    DBG_INFO(DBG_COMP_P2P, "port %u: provision discovery for 0x%04x accepted", (unsigned)port->PortNumber,
             (unsigned)requested);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "provision discovery response not sent: 0x%08x", (unsigned)s);
}

// Settles which side shows and which side types the PIN, then acts by the peer's role: join its
// group, or start a negotiation with it.
void P2pReceProvisionRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    PPORT_BLOCK port = NULL;
    P2P_PA_FRAME f;
    RxAttrs a;
    if (!Begin(adapter, element, &port, &f, &a, "provision discovery response")) return;
    P2P_PORT_STATE* p2p = &port->P2p;
    P2P_FORMATION_STATE* form = &port->P2pForm;
    UCHAR index = SenderIndex(adapter, &f);
    PP2P_PEER_ENTRY peer = PeerAt(adapter, index);
    if (peer == NULL) {
        DBG_INFO(DBG_COMP_P2P, "port %u: provision discovery response from a stranger dropped", (unsigned)port->PortNumber);
        return;
    }
    // Only a peer this device asked answers.
    if (peer->State != P2PSTATE_SENT_PROVISION_REQ) {
        DBG_INFO(DBG_COMP_P2P, "port %u: provision discovery response from peer %u (%s), not asked: dropped",
                 (unsigned)port->PortNumber, (unsigned)index, P2pGetPeerStateName(peer->State));
        return;
    }
    USHORT method = 0;
    // The element's own length byte plus its two header bytes must lie inside the frame. A
    // refusal's empty WPS element has length 4, so 6 bytes are needed, and `method` stays 0.
    if (f.ElementsLength >= 2 && (ULONG)f.Elements[1] + 2u <= f.ElementsLength) {
        (void)P2PParseWPSIE(f.Elements, (USHORT)(f.Elements[1] + 2u), NULL, &method, NULL, NULL, NULL, NULL, NULL);
    }
    // Exactly one of the four methods must come back. Zero, the refusal, and combined bits both
    // end here, and the peer stays in the asked state.
    if (method != P2P_CONFIG_LABEL && method != P2P_CONFIG_DISPLAY && method != P2P_CONFIG_PUSHBUTTON &&
        method != P2P_CONFIG_KEYPAD) {
        DBG_INFO(DBG_COMP_P2P, "port %u: provision discovery refused by peer %u", (unsigned)port->PortNumber,
                 (unsigned)index);
        return;
    }
    // Ends the asked state, so a repeated response is dropped by the check above.
    P2pSetPeerState(peer, index, peer->Role == P2P_PEER_ROLE_GO ? P2PSTATE_DISCOVERY_GO : P2PSTATE_DISCOVERY);
    peer->ChosenMethod = method;
    if (method == P2P_CONFIG_LABEL || method == P2P_CONFIG_DISPLAY) {
        // The peer shows the PIN, so it has to be typed here. The branch below is the reverse.
        form->ChosenConfigMethods = P2P_CONFIG_KEYPAD;
    } else if (method == P2P_CONFIG_KEYPAD) {
        form->ChosenConfigMethods = P2P_CONFIG_LABEL;
        if (peer->Role != P2P_PEER_ROLE_GO) p2p->RequestedPasswordId = 0;
    } else {
        form->ChosenConfigMethods = P2P_CONFIG_PUSHBUTTON;
        // Device password id 4 is the push button in WPS.
        p2p->RequestedPasswordId = 4;
    }
    const BOOLEAN idle = p2p->P2pState == P2P_CONNECT_IDLE || p2p->P2pState == 14;
    if (peer->Role == P2P_PEER_ROLE_GO) {
        // A PIN shown by a group owner whose invitation was accepted needs no further prompt, so
        // only the other cases name a provisioning peer.
        if (!((method == P2P_CONFIG_LABEL || method == P2P_CONFIG_DISPLAY) &&
              (peer->Flags & P2P_PEER_FLAG_INVITED_TO_GROUP) != 0)) {
            form->ProvisioningPeer = index;
            P2pSetPeerState(peer, index, P2PSTATE_DISCOVERY);
        }
        if (idle) {
            P2pSetState(port, P2P_ANY_IN_FORMATION_AS_CLIENT);
            P2pSetPeerState(peer, index, P2PSTATE_GO_WPS);
            PPORT_BLOCK linked = LinkedPort(adapter, port);
            // The join target goes to the linked device port, which is also the port the
            // completion below is started for.
            MemoryCopy(linked->P2pForm.JoinBssid, peer->GroupInterfaceAddress, 6);
            // The record's length is limited to 32, the longest SSID 802.11 allows, before it is
            // copied.
            MemoryCopy(linked->P2pForm.JoinSsid, peer->Ssid, peer->SsidLength <= 32 ? peer->SsidLength : 32u);
            linked->P2pForm.JoinSsidLength = peer->SsidLength <= 32 ? peer->SsidLength : (UCHAR)32;
            MemoryCopy(port->P2pFrames.GroupBssid, peer->GroupInterfaceAddress, 6);
            port->P2pFrames.GroupOperatingChannel = peer->OperatingChannel;
            P2pGoNegotiationComplete(adapter, linked, index);
        }
    } else if (peer->Role == P2P_PEER_ROLE_CLIENT) {
        // The negotiation starts only when no method was chosen for this peer before. The flag is
        // therefore set after this test; set earlier, it would keep the formation from ever
        // starting here.
        if (idle && (peer->Flags & P2P_PEER_FLAG_METHOD_CHOSEN) == 0 && P2pCertModeByte(adapter) < P2P_CERT_MODE_BYTE) {
            P2pSetPeerState(peer, index, P2PSTATE_CONNECT_COMMAND);
            MemoryZero(form->PendingPeer, sizeof form->PendingPeer);
            form->PendingPeerIndex = P2P_TABLE_NONE;
            P2pStartGroupFormation(adapter, port, 0, index);
        }
    } else {
        // With neither role known there is nothing to join or start, and the peer is not marked as
        // having a method. A later GO negotiation request may still refresh its methods.
        return;
    }
    peer->Flags |= P2P_PEER_FLAG_METHOD_CHOSEN;
}
