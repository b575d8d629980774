// The host-driven Wi-Fi Direct frames and indications (see P2pMsFrame.h).
#include "Common/p2p/P2pMsFrame.h"

#include "Common/RegDomain.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pPublicAction.h"
#include "Common/p2p/P2pPublicActionRx.h"
#include "Common/p2p/P2pTables.h"
#include "os/wdi_p2p_action.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/Wdi.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiGenerator.h"

// Builds the Wi-Fi Direct public action frames the host asks for, tracks their sends and passes
// the peer's frames up to the host. A maker gathers attributes in a Builder, which splits them
// into P2P elements behind the 32-byte header; a reported length of 0 means no frame. The makers
// also settle the port's operating and group channels and share its channel-list area, so what one
// leaves there steers a later one. P2pMsAckRequiredCheck has to mark a frame pending before its
// send ends, because P2pMsIndicateFrameSendComplete reports nothing for a subtype without a bit in
// the pending mask. Received frames are dispatched by subtype, and a repeated sequence number is
// dropped before the host sees it.
#define KQ_TAG_P2P_KEPT_ACTION KQ_POOL_TAG('Q', 'K', '8', '4')

namespace {

// Used in both directions: matched at bytes 26 to 29 of a public action frame, and written after
// the id and length of each P2P element built here.
const UCHAR kWfaOui[4] = {0x50, 0x6F, 0x9A, 0x09};
// The subtype is byte 30, the dialog token byte 31, and the elements start at byte 32.
const ULONG kHeader = P2P_PA_HEADER_SIZE;   // to the dialog token
const UCHAR kBandChannel = 157;             // the band preference's channel without an operating channel

// The pending bits each completed subtype consumes.
ULONG ConsumedBits(UCHAR subtype) {
    // A request can also be marked as held, and a GO negotiation request as a host task as well.
    // Its completion clears these together with the pending bit, so no stale mark outlives the
    // send. A subtype that yields 0 leaves the mask untouched.
    switch (subtype) {
    case P2P_PA_GO_NEG_REQ: return P2P_MS_PENDING_GO_NEG_REQ | P2P_MS_HELD_GO_NEG_REQ | P2P_MS_TASK_GO_NEG_REQ;
    case P2P_PA_GO_NEG_RSP: return P2P_MS_PENDING_GO_NEG_RSP;
    case P2P_PA_GO_NEG_CONFIRM: return P2P_MS_PENDING_GO_NEG_CONFIRM;
    case P2P_PA_INVITE_REQ: return P2P_MS_PENDING_INVITE_REQ | P2P_MS_HELD_INVITE_REQ;
    case P2P_PA_INVITE_RSP: return P2P_MS_PENDING_INVITE_RSP;
    case P2P_PA_PROVISION_REQ: return P2P_MS_PENDING_PROVISION_REQ | P2P_MS_HELD_PROVISION_REQ;
    case P2P_PA_PROVISION_RSP: return P2P_MS_PENDING_PROVISION_RSP;
    default: return 0;
    }
}

// The exchanges the host runs itself: negotiation, invitation and provision discovery. The device
// discoverability pair falls between the two ranges and is left out. P2pMsAckRequiredCheck relies
// on this test to keep its table index in range.
BOOLEAN HostDrivenSubtype(UCHAR subtype) {
    return subtype <= P2P_PA_INVITE_RSP || subtype == P2P_PA_PROVISION_REQ || subtype == P2P_PA_PROVISION_RSP;
}

// The length is tested before the bytes are read, so after TRUE a caller may read the subtype and
// the token without a check of its own.
BOOLEAN IsP2pPublicAction(const UCHAR* frame, ULONG length) {
    return frame != NULL && length >= kHeader && frame[24] == P2P_PA_CATEGORY_PUBLIC &&
           frame[25] == P2P_PA_ACTION_VENDOR && MemoryEqual(frame + 26, kWfaOui, 4);
}

// The station link is that of port 0, whichever port the caller works on. The makers ask this
// because a connected station pins the radio to its channel.
BOOLEAN StationConnected(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK sta = adapter->Ports[0];
    return sta != NULL && (PortFlagsWhole(sta) & PORT_FLAG_STA_CONNECTED) != 0 ? TRUE : FALSE;
}

// The port counts as busy while the station link is up.
BOOLEAN PortBusy(PADAPTER_BLOCK adapter) { return StationConnected(adapter); }

// Peers are told the address of the device port even when another port builds the frame. Without a
// P2P block or a device port, the port's own address stands in.
const UCHAR* DeviceAddress(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PPORT_BLOCK dev = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    return dev != NULL ? dev->OwnMacAddress : port->OwnMacAddress;
}

// Fills the five bytes of a channel attribute: three fixed bytes, the operating class derived from
// the channel, and the channel itself. The invitation makers rely on this layout when they read
// the channel back from byte 4.
void ChannelBody(UCHAR channel, PUCHAR body) {
    body[0] = 'G';
    body[1] = 'L';
    body[2] = 0x04;
    body[3] = P2pChannelToOperatingClass(channel);
    body[4] = channel;
}

// Refills the port's channel-list area with every channel of the adapter.
void RefillChannelArea(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // The area holds a zero byte, the number of channels, then the channels. Channels 1, 6 and 11
    // give 0, 3, 1, 6, 11. This overwrites a list reduced to one channel, so a maker that needs
    // the old list must read it first.
    CHANNEL_LIST list;
    DomainCopyChannelList(adapter, &list);
    PUCHAR area = port->P2pMs.ChannelArea;
    UCHAR n = 0;
    for (ULONG i = 0; i < list.Count && i < MAX_CHANNEL_LIST_ENTRIES && n < P2P_MS_CHANNEL_AREA; i++) {
        area[2 + n++] = list.Entries[i].Channel;
    }
    area[0] = 0;
    area[1] = n;
}

// Leaves one channel in the list, so that the peer cannot pick a channel the station link does not
// use. The count of 1 is also what P2pMsMakeGONegoConfirm looks for.
void ReduceChannelArea(PPORT_BLOCK port, UCHAR channel) {
    port->P2pMs.ChannelArea[1] = 1;
    port->P2pMs.ChannelArea[2] = channel;
}

// A frame under construction: attributes gathered, then put into P2P
// elements of at most 251 attribute bytes each behind the header.
struct Builder {
    // `attrs` is not cleared by Begin; its first `used` bytes are the valid ones. A full buffer of
    // 768 bytes spreads over four elements, since three carry 753.
    PADAPTER_BLOCK adapter;
    PPORT_BLOCK port;
    UCHAR attrs[768];
    ULONG used;
    BOOLEAN failed;

    // A failure sticks: later attributes are skipped and Finish returns 0, so a frame with an
    // attribute missing from its middle is never handed out. The value is written into `attrs` at
    // once, which lets the makers reuse one small array for several attributes.
    void Add(UCHAR id, const UCHAR* source) {
        if (failed) return;
        ULONG n = P2pBuildAttribute(adapter, port, id, source, attrs + used, sizeof(attrs) - used);
        if (n == 0) {
            DBG_WARN(DBG_COMP_P2P, "port %u: attribute %u not written", (unsigned)port->PortNumber, (unsigned)id);
            failed = TRUE;
            return;
        }
        used += n;
    }
    void AddByte(UCHAR id, UCHAR value) { Add(id, &value); }

    // Writes header and elements; the frame length, 0 when it does not fit.
    ULONG Finish(const UCHAR* peer, const UCHAR* addr3, UCHAR subtype, UCHAR token, PUCHAR out, ULONG room) {
        // `room` is at least the header here, and every element is checked before it is written,
        // so `at` never passes `room` and the unsigned `room - at` below cannot wrap. When 0 is
        // returned later on, `out` may already hold the header and some elements.
        if (failed || out == NULL || room < kHeader) return 0;
        P2pPublicActionHeader(adapter, port, peer, addr3, subtype, token, out);
        ULONG at = kHeader;
        ULONG done = 0;
        while (done < used) {
            // The cut ignores attribute borders, so an attribute may continue in the next element.
            // With 300 bytes gathered, the first element takes 251 and the second 49.
            ULONG chunk = used - done > P2P_IE_BODY_MAX ? P2P_IE_BODY_MAX : used - done;
            if (room - at < P2P_IE_HEADER_SIZE + chunk) return 0;
            out[at] = P2P_IE_ID;
            // The element's length byte also counts the four identifier bytes: 251 + 4 = 255, the
            // most one byte can hold, and 49 + 4 = 53 for the second element of that example.
            out[at + 1] = (UCHAR)(chunk + 4);
            MemoryCopy(out + at + 2, kWfaOui, 4);
            MemoryCopy(out + at + P2P_IE_HEADER_SIZE, attrs + done, chunk);
            at += P2P_IE_HEADER_SIZE + chunk;
            done += chunk;
        }
        return at;
    }
};

Builder Begin(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    Builder b;
    b.adapter = adapter;
    b.port = port;
    b.used = 0;
    b.failed = FALSE;
    return b;
}

// A length of 0 stands for either cause, an attribute that could not be written or a buffer too
// small; the attribute case has had its own warning from Add.
void Done(PPORT_BLOCK port, const char* what, ULONG length, PULONG outLength) {
    if (length == 0) DBG_WARN(DBG_COMP_P2P, "port %u: %s does not fit", (unsigned)port->PortNumber, what);
    *outLength = length;
}

// The device half comes from the port, while the group half is the caller's choice for this frame.
void CapabilityPair(PPORT_BLOCK port, UCHAR groupCapability, PUCHAR pair) {
    pair[0] = port->P2p.DeviceCapability;
    pair[1] = groupCapability;
}

void Timeouts(PPORT_BLOCK port, PUCHAR pair) {
    pair[0] = port->P2pMs.GoConfigTimeout;
    pair[1] = port->P2pMs.ClientConfigTimeout;
}

// Clears the length before judging the other arguments, so a maker that returns early, also for
// its own missing peer or record, leaves 0 rather than an old length.
BOOLEAN MakerArgs(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR out, PULONG outLength) {
    if (outLength != NULL) *outLength = 0;
    return adapter != NULL && port != NULL && out != NULL && outLength != NULL ? TRUE : FALSE;
}

}  // namespace

// ---- makers ------------------------------------------------------------------------------------

void P2pMsMakeGONegoReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, UCHAR intent,
                        UCHAR tieBreaker, const UCHAR* intendedInterface, UCHAR groupCapability, PUCHAR out,
                        PULONG outLength, ULONG room) {
    // The request opens a negotiation: it withdraws the earlier channel choice, and a connected
    // station then decides the operating and group channels. Both steps come before the
    // attributes, which read these fields.
    if (!MakerArgs(adapter, port, out, outLength) || peer == NULL || intendedInterface == NULL) return;
    port->P2pAction.OperatingChannelChosen = 0;   // a new negotiation settles the channel again
    if (StationConnected(adapter)) {
        port->P2p.OperatingChannel = adapter->Ports[0]->Channel;
        port->P2p.GroupChannel = adapter->Ports[0]->Channel;
    }
    Builder b = Begin(adapter, port);
    UCHAR pair[2];
    CapabilityPair(port, groupCapability, pair);
    b.Add(P2P_ATTR_CAPABILITY, pair);
    // The tie breaker sits in bit 0 and the intent above it: intent 7 with tie breaker 1 gives 15.
    // The mask keeps a larger tie-breaker value out of the intent bits.
    b.AddByte(P2P_ATTR_GO_INTENT, (UCHAR)((intent << 1) | (tieBreaker & 1u)));
    Timeouts(port, pair);
    b.Add(P2P_ATTR_CONFIG_TIMEOUT, pair);
    b.AddByte(P2P_ATTR_LISTEN_CHANNEL, port->P2p.ListenChannel);
    b.Add(P2P_ATTR_INTENDED_INTERFACE, intendedInterface);
    // The request offers the full list even with a station connected; the response and the
    // confirmation reduce theirs in that case.
    RefillChannelArea(adapter, port);
    b.Add(P2P_ATTR_CHANNEL_LIST, port->P2pMs.ChannelArea);
    b.Add(P2P_ATTR_DEVICE_INFO, DeviceAddress(adapter, port));
    UCHAR channel = port->P2p.OperatingChannel;
    // The preferred channel goes into the frame alone. The port's operating channel stays 0, so
    // nothing is settled until a later step of the negotiation.
    if (adapter->Registry.Working.AutoWfdBandEnable == 1 && channel == 0 && !StationConnected(adapter)) {
        channel = kBandChannel;
    }
    UCHAR body[5];
    ChannelBody(channel, body);
    b.Add(P2P_ATTR_OPERATING_CHANNEL, body);
    Done(port, "GO negotiation request", b.Finish(peer, peer, P2P_PA_GO_NEG_REQ, token, out, room), outLength);
}

// Answers with the port's present operating channel and records that choice on the port when the
// answer accepts. The third address is the port's own, as in the other responses, where the
// requests and the confirmation put the peer's.
void P2pMsMakeGONegoRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, UCHAR status,
                        UCHAR intent, UCHAR tieBreaker, const UCHAR* intendedInterface, BOOLEAN groupOwner,
                        const P2P_MS_GROUP_ID* groupId, UCHAR groupCapability, PUCHAR out, PULONG outLength,
                        ULONG room) {
    if (!MakerArgs(adapter, port, out, outLength) || peer == NULL || intendedInterface == NULL) return;
    Builder b = Begin(adapter, port);
    b.AddByte(P2P_ATTR_STATUS, status);
    UCHAR pair[2];
    CapabilityPair(port, groupCapability, pair);
    b.Add(P2P_ATTR_CAPABILITY, pair);
    b.AddByte(P2P_ATTR_GO_INTENT, (UCHAR)((intent << 1) | (tieBreaker & 1u)));
    Timeouts(port, pair);
    b.Add(P2P_ATTR_CONFIG_TIMEOUT, pair);
    UCHAR body[5];
    ChannelBody(port->P2p.OperatingChannel, body);
    b.Add(P2P_ATTR_OPERATING_CHANNEL, body);
    b.Add(P2P_ATTR_INTENDED_INTERFACE, intendedInterface);
    RefillChannelArea(adapter, port);
    // With the station up, the peer is offered just the channel named in the operating-channel
    // attribute. The reduced list stays on the port after this maker returns.
    if (StationConnected(adapter)) ReduceChannelArea(port, port->P2p.OperatingChannel);
    b.Add(P2P_ATTR_CHANNEL_LIST, port->P2pMs.ChannelArea);
    b.Add(P2P_ATTR_DEVICE_INFO, DeviceAddress(adapter, port));
    // The group is named only by the side that becomes its owner.
    if (groupOwner && groupId != NULL) b.Add(P2P_ATTR_GROUP_ID, groupId->DeviceAddress);
    // Cleared first, so a refusal or an unknown channel leaves no choice standing. A status of 0
    // with operating channel 36 makes 36 the group channel and sets the mark; a non-zero status
    // leaves the group channel as it was.
    port->P2pAction.OperatingChannelChosen = 0;
    if (status == 0 && port->P2p.OperatingChannel != 0) {
        port->P2p.GroupChannel = port->P2p.OperatingChannel;
        port->P2pAction.OperatingChannelChosen = 1;   // the channel our answer names
    }
    Done(port, "GO negotiation response",
         b.Finish(peer, port->OwnMacAddress, P2P_PA_GO_NEG_RSP, token, out, room), outLength);
}

// Closes the negotiation: takes over a channel list already narrowed to one entry, names the
// resulting channel, and on success makes it the group channel.
void P2pMsMakeGONegoConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, UCHAR status,
                            BOOLEAN groupOwner, const P2P_MS_GROUP_ID* groupId, UCHAR groupCapability, PUCHAR out,
                            PULONG outLength, ULONG room) {
    if (!MakerArgs(adapter, port, out, outLength) || peer == NULL) return;
    Builder b = Begin(adapter, port);
    b.AddByte(P2P_ATTR_STATUS, status);
    UCHAR pair[2];
    CapabilityPair(port, groupCapability, pair);
    b.Add(P2P_ATTR_CAPABILITY, pair);
    const BOOLEAN busy = StationConnected(adapter);
    // This must run before RefillChannelArea below, which would replace the single entry. While
    // the station is connected, the entry is adopted only if it is the port's own channel: on
    // channel 36 an entry of 6 is ignored and the earlier operating channel stays.
    if (port->P2pMs.ChannelArea[1] == 1) {
        UCHAR only = port->P2pMs.ChannelArea[2];
        if (!(busy && only != port->Channel)) {
            port->P2p.OperatingChannel = only;
            port->P2p.GroupChannel = only;
        }
    }
    UCHAR channel = port->P2p.OperatingChannel;
    // As in the request, the operating channel field stays 0. Here the preference can still take
    // hold, because with status 0 the end of this maker stores 157 as the group channel.
    if (adapter->Registry.Working.AutoWfdBandEnable == 1 && channel == 0 && !busy) channel = kBandChannel;
    UCHAR body[5];
    ChannelBody(channel, body);
    b.Add(P2P_ATTR_OPERATING_CHANNEL, body);
    RefillChannelArea(adapter, port);
    if (busy) ReduceChannelArea(port, port->P2p.OperatingChannel);
    b.Add(P2P_ATTR_CHANNEL_LIST, port->P2pMs.ChannelArea);
    if (groupOwner && groupId != NULL) b.Add(P2P_ATTR_GROUP_ID, groupId->DeviceAddress);
    // A refusal, or a channel still unknown, leaves the group channel alone.
    if (status == 0 && channel != 0) port->P2p.GroupChannel = channel;
    Done(port, "GO negotiation confirmation", b.Finish(peer, peer, P2P_PA_GO_NEG_CONFIRM, token, out, room),
         outLength);
}

// Peer, dialog token, group and flags come from the host's record; the channel does so only if the
// adapter can use it now.
void P2pMsMakeInviteReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_MS_INVITE_RECORD* invite, PUCHAR out,
                        PULONG outLength, ULONG room) {
    if (!MakerArgs(adapter, port, out, outLength) || invite == NULL) return;
    Builder b = Begin(adapter, port);
    UCHAR pair[2];
    Timeouts(port, pair);
    b.Add(P2P_ATTR_CONFIG_TIMEOUT, pair);
    // Kept on the port as well as sent, so the flags of the latest invitation remain readable
    // there.
    port->P2pMs.InvitationFlags = invite->InvitationFlags;
    b.AddByte(P2P_ATTR_INVITATION_FLAGS, invite->InvitationFlags);
    UCHAR body[5];
    // The host's channel needs three things: it is present, the adapter lists it, and no station
    // link holds the radio. Its five bytes are then sent unchanged and byte 4 becomes the port's
    // operating and group channel. Otherwise the frame names the group channel already set, and
    // the port's channels do not change.
    if (invite->OperatingChannelPresent && ChannelInChannelList(adapter, invite->OperatingChannel[4]) &&
        !PortBusy(adapter)) {
        MemoryCopy(body, invite->OperatingChannel, 5);
        port->P2p.OperatingChannel = body[4];
        port->P2p.GroupChannel = body[4];
    } else {
        ChannelBody(port->P2p.GroupChannel, body);
    }
    b.Add(P2P_ATTR_OPERATING_CHANNEL, body);
    if (invite->GroupBssidPresent) b.Add(P2P_ATTR_GROUP_BSSID, invite->GroupBssid);
    RefillChannelArea(adapter, port);
    b.Add(P2P_ATTR_CHANNEL_LIST, port->P2pMs.ChannelArea);
    b.Add(P2P_ATTR_GROUP_ID, invite->GroupId.DeviceAddress);
    b.Add(P2P_ATTR_DEVICE_INFO, DeviceAddress(adapter, port));
    Done(port, "invitation request",
         b.Finish(invite->PeerAddress, invite->PeerAddress, P2P_PA_INVITE_REQ, invite->DialogToken, out, room),
         outLength);
}

// A refusal carries no operating channel and changes no channel of the port. An acceptance names
// the host's channel if usable, else the group channel, moved to the port's channel while the
// station is up.
void P2pMsMakeInviteRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, UCHAR status,
                        BOOLEAN operatingChannelPresent, const UCHAR* operatingChannel, BOOLEAN groupBssidPresent,
                        const UCHAR* groupBssid, PUCHAR out, PULONG outLength, ULONG room) {
    if (!MakerArgs(adapter, port, out, outLength) || peer == NULL) return;
    Builder b = Begin(adapter, port);
    b.AddByte(P2P_ATTR_STATUS, status);
    UCHAR pair[2];
    Timeouts(port, pair);
    b.Add(P2P_ATTR_CONFIG_TIMEOUT, pair);
    if (status == 0) {
        static const UCHAR kZero[5] = {0, 0, 0, 0, 0};
        UCHAR body[5];
        const BOOLEAN busy = PortBusy(adapter);
        // Five zero bytes count as no channel given, so a blank value from the host falls through
        // to the group channel.
        if (operatingChannelPresent && operatingChannel != NULL && !MemoryEqual(operatingChannel, kZero, 5) &&
            ChannelInChannelList(adapter, operatingChannel[4]) && !busy) {
            MemoryCopy(body, operatingChannel, 5);
            port->P2p.OperatingChannel = body[4];
            port->P2p.GroupChannel = body[4];
        } else {
            // With the port on channel 44 and a group channel of 6, both fields become 44 before
            // the body is built, so the answer names the channel the radio is on.
            if (busy && port->Channel != port->P2p.GroupChannel) {
                port->P2p.GroupChannel = port->Channel;
                port->P2p.OperatingChannel = port->Channel;
            }
            ChannelBody(port->P2p.GroupChannel, body);
        }
        b.Add(P2P_ATTR_OPERATING_CHANNEL, body);
    }
    if (groupBssidPresent && groupBssid != NULL) b.Add(P2P_ATTR_GROUP_BSSID, groupBssid);
    // The list as the previous maker left it; a port that made none yet
    // lists the adapter's channels.
    if (port->P2pMs.ChannelArea[1] == 0) RefillChannelArea(adapter, port);
    b.Add(P2P_ATTR_CHANNEL_LIST, port->P2pMs.ChannelArea);
    Done(port, "invitation response", b.Finish(peer, port->OwnMacAddress, P2P_PA_INVITE_RSP, token, out, room),
         outLength);
}

// Changes no channel and leaves the channel-list area alone, so it can be sent between the steps
// of another exchange without disturbing them.
void P2pMsMakeProvDiscoReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token,
                           BOOLEAN groupIdPresent, const P2P_MS_GROUP_ID* groupId, UCHAR groupCapability,
                           PUCHAR out, PULONG outLength, ULONG room) {
    if (!MakerArgs(adapter, port, out, outLength) || peer == NULL) return;
    Builder b = Begin(adapter, port);
    UCHAR pair[2];
    CapabilityPair(port, groupCapability, pair);
    b.Add(P2P_ATTR_CAPABILITY, pair);
    b.Add(P2P_ATTR_DEVICE_INFO, DeviceAddress(adapter, port));
    if (groupIdPresent && groupId != NULL) b.Add(P2P_ATTR_GROUP_ID, groupId->DeviceAddress);
    Done(port, "provision discovery request", b.Finish(peer, peer, P2P_PA_PROVISION_REQ, token, out, room),
         outLength);
}

// Adds no attributes, so Finish writes no element and the result is the bare header of 32 bytes.
// P2pMsIndicateFrameSendComplete therefore has to accept a frame of exactly that length.
void P2pMsMakeProvDiscoRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, PUCHAR out,
                           PULONG outLength, ULONG room) {
    if (!MakerArgs(adapter, port, out, outLength) || peer == NULL) return;
    Builder b = Begin(adapter, port);
    Done(port, "provision discovery response",
         b.Finish(peer, port->OwnMacAddress, P2P_PA_PROVISION_RSP, token, out, room), outLength);
}

// ---- acknowledgement and completion ------------------------------------------------------------

void P2pMsAckRequiredCheck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           PUCHAR txStatusId) {
    // Marks a host-driven frame as pending and asks for a transmit status through the returned id.
    // Other frames get id 0 and leave the mask as it is.
    KQ_UNUSED(adapter);
    if (txStatusId != NULL) *txStatusId = 0;
    if (port == NULL || !IsP2pPublicAction(frame, length) || !HostDrivenSubtype(frame[30])) return;
    // Indexed by the subtype byte, so the order must follow the subtype values. The nine entries
    // cover 0 to 8; the two zeros at 5 and 6 fill places that the test above never lets through.
    static const ULONG kPendingBit[9] = {P2P_MS_PENDING_GO_NEG_REQ,     P2P_MS_PENDING_GO_NEG_RSP,
                                         P2P_MS_PENDING_GO_NEG_CONFIRM, P2P_MS_PENDING_INVITE_REQ,
                                         P2P_MS_PENDING_INVITE_RSP,     0,
                                         0,                             P2P_MS_PENDING_PROVISION_REQ,
                                         P2P_MS_PENDING_PROVISION_RSP};
    (void)InterlockedOr(&port->P2pMs.PendingFrameMask, (LONG)kPendingBit[frame[30]]);
    if (txStatusId != NULL) *txStatusId = P2P_MS_TX_STATUS_ID;
}

// The port owns one copy at a time. The earlier copy is freed before the new one is allocated, so
// a failed allocation leaves none. A call with no frame or with length 0 returns first and keeps
// the earlier copy.
void P2pMsKeepActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    if (adapter == NULL || port == NULL || frame == NULL || length == 0) return;
    P2pMsFreeKeptActionFrame(port);
    PUCHAR copy = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &copy, length, KQ_TAG_P2P_KEPT_ACTION))) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no copy of the %u-byte action frame kept", (unsigned)port->PortNumber,
                 (unsigned)length);
        return;
    }
    MemoryCopy(copy, frame, length);
    port->P2pMs.KeptFrame = copy;
    port->P2pMs.KeptLength = length;
}

// Can be called when nothing is kept. P2pMsFreeBuffer clears pointer and length together, so they
// never describe different buffers.
void P2pMsFreeKeptActionFrame(PPORT_BLOCK port) {
    if (port == NULL) return;
    P2pMsFreeBuffer(&port->P2pMs.KeptFrame, &port->P2pMs.KeptLength);
}

// Ends the life of a pending bit: the bits of the frame's subtype are taken out of the mask, and
// the host is told only if one of them was set. A port other than the device port, a short frame
// or an empty mask ends in a trace, with the state unchanged.
void P2pMsIndicateFrameSendComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                    NTSTATUS status) {
    if (adapter == NULL || port == NULL) return;
    // A frame of exactly the 32 header bytes (a provision discovery response
    // the host gave no elements) completes as well.
    if (PortTypeWhole(port) != PORT_TYPE_P2P_DEVICE || frame == NULL || length < kHeader ||
        ReadNoFence(&port->P2pMs.PendingFrameMask) == 0) {
        DBG_INFO(DBG_COMP_P2P, "port %u: send of %u bytes ended 0x%08x, not indicated", (unsigned)port->PortNumber,
                 (unsigned)length, (unsigned)status);
        return;
    }
    port->P2pMs.AwaitingTxStatus = 0;
    const UCHAR subtype = frame[30];
    const ULONG bits = ConsumedBits(subtype);
    // InterlockedAnd clears the bits and returns the former mask in one step. If two completions
    // of one subtype arrive together, just one finds the bits set, so the host gets a single
    // indication. Bits of other subtypes stay pending.
    const ULONG before = (ULONG)InterlockedAnd(&port->P2pMs.PendingFrameMask, ~(LONG)bits);
    if ((before & bits) != 0) {
        DBG_INFO(DBG_COMP_P2P, "port %u: subtype %u complete, status 0x%08x", (unsigned)port->PortNumber,
                 (unsigned)subtype, (unsigned)status);
        WdiEventIndicationP2PSendFrameComplete(adapter, port, frame, length, status);
    } else {
        DBG_INFO(DBG_COMP_P2P, "port %u: subtype %u had no pending send", (unsigned)port->PortNumber,
                 (unsigned)subtype);
    }
    // A failed send of a host-driven subtype ends the exchange and puts the state back to idle,
    // even if no bit was pending for it. States outside this range, and successful sends, are left
    // alone. The range test depends on the order of the state values.
    ULONG state = port->Wdi.P2p.MsState;
    if (status != STATUS_SUCCESS && state >= P2pMs_STATE_START_PROGRESS && state <= P2pMs_STATE_INVITATION &&
        HostDrivenSubtype(subtype)) {
        port->Wdi.P2p.MsState = P2pMs_STATE_IDLE;
    }
}

// ---- received frames ---------------------------------------------------------------------------

namespace {

// The common path of the received host-driven frames: check, drop repeats, then hand over the
// elements.
void IndicateReceived(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG wdiType, const UCHAR* frame, ULONG length) {
    if (adapter == NULL || port == NULL || frame == NULL || length < kHeader) {
        DBG_WARN(DBG_COMP_P2P, "received Wi-Fi Direct frame of %u bytes not indicated", (unsigned)length);
        return;
    }
    // This comes before the sequence number is stored, so a frame dropped here does not cause its
    // retransmission to be taken for a repeat.
    if (MlmeSyncMacTabMatchedPort(port, MAC_ROLE_AP_OR_CLIENT) == NULL) {
        DBG_INFO(DBG_COMP_P2P, "port %u: no own entry, frame dropped", (unsigned)port->PortNumber);
        return;
    }
    // The low four bits of the sequence control field are the fragment number and are shifted out.
    // Bytes 0x50 and 0x12 form 0x1250, which gives sequence number 0x125.
    const USHORT sequence = (USHORT)((frame[22] | (frame[23] << 8)) >> 4);
    P2P_MS_FRAME_STATE* s = &port->P2pMs;
    // One number is remembered per port, whatever the subtype or sender, so this catches a repeat
    // of the last accepted frame and not an older one. The valid mark lets a first frame with
    // sequence number 0 through.
    if (s->LastSequenceValid && s->LastSequence == sequence) {
        DBG_INFO(DBG_COMP_P2P, "port %u: retransmission %u dropped", (unsigned)port->PortNumber, (unsigned)sequence);
        return;
    }
    s->LastSequence = sequence;
    s->LastSequenceValid = 1;
    // Byte 10 starts the transmitter's address and byte 31 is the dialog token. The host receives
    // the elements without the header; for a frame of 32 bytes their length is 0.
    WdiGeneratorP2PIncomingActionFrame(adapter, port, wdiType, frame + 10, frame[31], frame + kHeader,
                                       length - kHeader);
}

}  // namespace

void P2pMsIndicateWdiGONegoReqRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    IndicateReceived(adapter, port, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST, frame, length);
}
void P2pMsIndicateWdiGONegoRspRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    IndicateReceived(adapter, port, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE, frame, length);
}
void P2pMsIndicateWdiGONegoConfirmRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    IndicateReceived(adapter, port, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM, frame, length);
}
void P2pMsIndicateWdiInviteReqRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    IndicateReceived(adapter, port, WDI_P2P_ACTION_FRAME_INVITATION_REQUEST, frame, length);
}
// The response can arrive while the radio is off the listen channel, so the way back is requested
// before the frame is indicated. That happens even if IndicateReceived then drops the frame as a
// repeat.
void P2pMsIndicateWdiInviteRspRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    if (adapter != NULL && port != NULL && MlmeCurrentChannel(adapter) != port->P2p.ListenChannel) {
        P2pMsRestoreChannel(adapter, port, (UCHAR)MlmeCurrentChannel(adapter));
    }
    IndicateReceived(adapter, port, WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE, frame, length);
}
void P2pMsIndicateWdiProvDiscoReqRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    IndicateReceived(adapter, port, WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST, frame, length);
}
void P2pMsIndicateWdiProvDiscoRspRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    IndicateReceived(adapter, port, WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE, frame, length);
}

// Sends each subtype to its indication. A missing port is tolerated: the trace prints 0 and
// IndicateReceived refuses the frame.
void P2pMsIndicatePublicActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, const UCHAR* frame,
                                    ULONG length) {
    DBG_INFO(DBG_COMP_P2P, "port %u: subtype %u from the peer, %u bytes", port != NULL ? (unsigned)port->PortNumber : 0u,
             (unsigned)subtype, (unsigned)length);
    switch (subtype) {
    case P2P_PA_GO_NEG_REQ: P2pMsIndicateWdiGONegoReqRecv(adapter, port, frame, length); break;
    case P2P_PA_GO_NEG_RSP: P2pMsIndicateWdiGONegoRspRecv(adapter, port, frame, length); break;
    case P2P_PA_GO_NEG_CONFIRM: P2pMsIndicateWdiGONegoConfirmRecv(adapter, port, frame, length); break;
    case P2P_PA_INVITE_REQ: P2pMsIndicateWdiInviteReqRecv(adapter, port, frame, length); break;
    case P2P_PA_INVITE_RSP: P2pMsIndicateWdiInviteRspRecv(adapter, port, frame, length); break;
    // The device discoverability frames go to handlers of their own instead of through
    // IndicateReceived, as they are not among the exchanges the host drives.
    case P2P_PA_DEV_DISC_REQ: P2pMsIndicateDevDisReqAction(adapter, port, frame, length); break;
    case P2P_PA_DEV_DISC_RSP: P2pMsIndicateDevDisRspAction(adapter, port, frame, length); break;
    case P2P_PA_PROVISION_REQ: P2pMsIndicateWdiProvDiscoReqRecv(adapter, port, frame, length); break;
    case P2P_PA_PROVISION_RSP: P2pMsIndicateWdiProvDiscoRspRecv(adapter, port, frame, length); break;
    default:
        DBG_INFO(DBG_COMP_P2P, "received subtype %u not indicated", (unsigned)subtype);
        break;
    }
}

