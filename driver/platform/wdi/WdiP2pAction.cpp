// The host's Wi-Fi Direct action-frame send tasks (see WdiP2pAction.h).
#include "platform/wdi/WdiP2pAction.h"

#include "Common/FwCmdBuilder.h"
#include "Common/RegDomain.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeSyncP2p.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/p2p/MultiChannel.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pPublicAction.h"
#include "Common/p2p/P2pPublicActionSm.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/Wdi.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"

namespace {

// The table search reports a hit as an index into the discovery table. An index at or past the
// table size therefore means that no record matched, and it must not be used to read the table.
const ULONG kDiscoveryNotFound = P2P_DISCO_TABLE_SIZE;

// The host's elements, when the parser kept them.
void TakeIes(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, const UCHAR** ies, ULONG* length) {
    *ies = w->Ie != NULL && w->IeLength != 0 ? w->Ie : NULL;
    *length = *ies != NULL ? w->IeLength : 0;
}

// Leaves an absent group id as zeros with SSID length 0, and `use` tells the caller whether it was
// given. The SSID length is cut to 32 before the copy, so a host length of 40 copies 32 bytes and
// stores 32.
void TakeGroupId(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_MS_GROUP_ID* g, PUCHAR use) {
    MemoryZero(g, sizeof *g);
    *use = w->GroupId.Present ? 1 : 0;
    if (!w->GroupId.Present) return;
    MemoryCopy(g->DeviceAddress, w->GroupId.DeviceAddress, 6);
    g->SsidLength = w->GroupId.SsidLength <= 32 ? w->GroupId.SsidLength : 32;
    MemoryCopy(g->Ssid, w->GroupId.Ssid, g->SsidLength);
}

// Packs the channel into five bytes: three of country or region, then the operating class, then
// the channel number. An absent channel gives five zeros and `use` 0, so the body holds no
// leftover bytes.
void TakeChannel(const WDI_P2P_CHANNEL_NUMBER* c, PUCHAR body, PUCHAR use) {
    *use = c->Present ? 1 : 0;
    MemoryZero(body, 5);
    if (!c->Present) return;
    MemoryCopy(body, c->CountryRegion, 3);
    body[3] = c->OperatingClass;
    // The host's number is wider than a byte. One that does not fit becomes 0 and is not
    // truncated: 300 gives 0, where a plain cast would give channel 44.
    body[4] = c->ChannelNumber <= 255 ? (UCHAR)c->ChannelNumber : 0;
}

P2P_MS_FRAME_STATE* Ms(PPORT_BLOCK port) { return &port->P2pMs; }

// Forgets the peer when an exchange ends in refusal. ResetCurrentPeer also starts from here, so a
// new peer does not inherit the discovery index of the one before.
void ClearCurrentPeer(PPORT_BLOCK port) {
    MemoryZero(Ms(port)->CurrentPeerDevice, 6);
    MemoryZero(Ms(port)->CurrentPeerInterface, 6);
    Ms(port)->CurrentPeerDiscoIndex = 255;
}

// Device and interface address both start as the one address the host gave. The discovery index
// stays at 255, because no table lookup is made here.
void ResetCurrentPeer(PPORT_BLOCK port, const UCHAR* peer) {
    ClearCurrentPeer(port);
    MemoryCopy(Ms(port)->CurrentPeerDevice, peer, 6);
    MemoryCopy(Ms(port)->CurrentPeerInterface, peer, 6);
}

// Callers pass TRUE when a request, or a response that keeps the exchange alive, starts a new
// wait. They pass FALSE for a confirm and on the way to idle, so time already counted is kept.
void SetState(PPORT_BLOCK port, ULONG state, BOOLEAN clearCounter) {
    port->Wdi.P2p.MsState = state;
    if (clearCounter) {
        // The device tick counts the exchange's time from here.
        port->Wdi.P2p.ProgressCounter = 0;
        port->P2p.MsTicks = 0;
    }
}

// Turns the host's milliseconds into units of 10 ms held in one byte, limited to 255: 1500 gives
// 150, and 3000 gives 255 instead of wrapping. With `certRaw` set and bit 0 of the CertReg setting
// on, the value is stored undivided. The negotiation request and response pass TRUE, the
// invitations FALSE.
void StoreTimeouts(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT go, USHORT client, BOOLEAN certRaw) {
    if (certRaw && (adapter->Registry.CertReg & 1u) != 0) {
        Ms(port)->GoConfigTimeout = (UCHAR)go;
        Ms(port)->ClientConfigTimeout = (UCHAR)client;
        return;
    }
    Ms(port)->GoConfigTimeout = (UCHAR)((go / 10u) > 255u ? 255u : go / 10u);
    Ms(port)->ClientConfigTimeout = (UCHAR)((client / 10u) > 255u ? 255u : client / 10u);
}

// Splits the group id over two places: the device address goes to the frame state, the SSID to the
// port's P2P context. The length is limited to P2P_SSID_MAX before the copy, and the stored length
// is the limited one.
void StoreGroupId(PPORT_BLOCK port, const P2P_MS_GROUP_ID* g) {
    MemoryCopy(Ms(port)->GroupIdDeviceAddress, g->DeviceAddress, 6);
    UCHAR n = g->SsidLength <= P2P_SSID_MAX ? g->SsidLength : (UCHAR)P2P_SSID_MAX;
    MemoryCopy(port->P2p.GroupSsid, g->Ssid, n);
    port->P2p.GroupSsidLength = n;
}

// The listen channel of a discovered peer (0 unknown).
UCHAR PeerListenChannel(PADAPTER_BLOCK adapter, const UCHAR* peer) {
    UCHAR hits[8];
    // The search gets this array prefilled with 255. Only the returned index is used afterwards.
    MemoryFill(hits, sizeof hits, 255);
    UCHAR i = P2pDiscoTabSearch(adapter, NULL, peer, hits);
    // This test must come before the table read below, since the not-found value lies outside the
    // table. The caller sees 0, the same value that means no channel throughout these sends.
    if (i >= kDiscoveryNotFound) return 0;
    return adapter->P2p->Tables.Disco[i].DeviceChannel;
}

// A group the peer owns, found by its interface address among its
// discovery records (and, when given, by the group's device address and
// SSID): its operating channel; its interface address becomes the current
// peer's.
UCHAR PeerGroupChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, const P2P_MS_GROUP_ID* g) {
    const P2P_TABLES* t = &adapter->P2p->Tables;
    ULONG seen = 0;
    // Stops after six records sent from the peer's address, wherever they lie in the table.
    // Returns 0 when none of them qualifies.
    for (ULONG i = 0; i < P2P_DISCO_TABLE_SIZE && seen < 6; i++) {
        const P2P_DISCO_ENTRY* e = &t->Disco[i];
        if (e->Status == 0 || !MemoryEqual(e->TransmitterAddress, peer, 6)) continue;
        // Counted before the filters below, so a record that is skipped still uses up one of the
        // six. If the peer's first six records all fail the filters, a seventh that would match is
        // not reached.
        seen++;
        // A record with both element lengths zero carries nothing to identify a group, so its
        // channel is not taken.
        if (e->ElementLength[0] == 0 && e->ElementLength[1] == 0) continue;
        // The SSID lengths are compared before the bytes, so the byte compare runs only over a
        // length both sides share. With `g` NULL, the first record that has elements wins.
        if (g != NULL && (!MemoryEqual(e->DeviceAddress, g->DeviceAddress, 6) || e->SsidLength != g->SsidLength ||
                          !MemoryEqual(e->Ssid, g->Ssid, g->SsidLength))) {
            continue;
        }
        MemoryCopy(Ms(port)->CurrentPeerInterface, e->TransmitterAddress, 6);
        UCHAR channel = e->DeviceChannel;
        // The port's group channel changes only when the record's capability marks its sender as
        // group owner. The channel is returned to the caller either way.
        if ((e->GroupCapability & P2P_GROUP_CAP_GO) != 0) port->P2p.GroupChannel = channel;
        return channel;
    }
    return 0;
}

// Channel 0 means unknown and is refused before the list is searched. The senders turn a refusal
// into channel 0, which Launch takes as a send without a channel request.
BOOLEAN Requestable(PADAPTER_BLOCK adapter, UCHAR channel) {
    return channel != 0 && ChannelInChannelList(adapter, channel) ? TRUE : FALSE;
}

// Steps 6, 8 and 9 of every send: the host's elements behind the frame,
// the port's copy, the channel and the send machine.
NDIS_STATUS Launch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR buffer, ULONG frameLength, const UCHAR* ies,
                   ULONG ieLength, UCHAR subtype, UCHAR token, UCHAR channel) {
    // The copy has no bounds check of its own: Fits must have accepted this frame length and
    // element length first. Either a NULL pointer or a zero length means no elements.
    if (ieLength != 0 && ies != NULL) {
        MemoryCopy(buffer + frameLength, ies, ieLength);
        frameLength += ieLength;
    }
    // The port holds one pending frame. The older copy is released before its pointer is
    // overwritten, otherwise it would leak.
    P2pMsFreeBuffer(&port->P2pSendBuffer, &port->P2pSendBufferLength);
    PUCHAR copy = NULL;
    if (NT_SUCCESS(KQ_ALLOC(adapter, &copy, frameLength, KQ_TAG_P2P_PENDING_FRAME))) {
        MemoryCopy(copy, buffer, frameLength);
        port->P2pSendBuffer = copy;
        port->P2pSendBufferLength = frameLength;
    } else {
        // The send machine sends from the copy: without it the machine
        // would find no frame and the host's task would never complete.
        MlmeFreeMemory(adapter, buffer);
        DBG_WARN(DBG_COMP_P2P, "port %u: no copy of the %u-byte frame: not sent", (unsigned)port->PortNumber,
                 (unsigned)frameLength);
        // The port's state and current peer are already set by now and are not rolled back here.
        // The status goes up to SendRequest or SendResponse, which stops the timer, and then to
        // RunTask, which completes the host's task.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Launch owns the frame buffer from the moment it is called and frees it on both paths, so a
    // caller must not touch or free it afterwards.
    MlmeFreeMemory(adapter, buffer);
    // The token and the port number are stored before the send machine is started at the end, so
    // they already describe this frame when it runs.
    port->P2pAction.OutgoingDialogToken = token;
    if (adapter->P2p != NULL) adapter->P2p->CurrentPortNumber = (UCHAR)port->PortNumber;
    // Cleared first, so that a nonzero value means the channel request for this very frame was
    // accepted, and not one left from an earlier send.
    Ms(port)->SendChannel = 0;
    if (channel != 0) {
        NTSTATUS s = KqCmdChPrivilage(adapter, port, channel, 0, 2, 1000, NULL, 0, 0);
        if (NT_SUCCESS(s)) {
            Ms(port)->SendChannel = channel;
        } else {
            // A refused channel request does not stop the send: the frame still goes to the send
            // machine, with SendChannel left at 0.
            DBG_WARN(DBG_COMP_P2P, "port %u: channel %u not requested: 0x%08x", (unsigned)port->PortNumber,
                     (unsigned)channel, (unsigned)s);
        }
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: %s of %u bytes, token %u, channel %u", (unsigned)port->PortNumber,
             P2pGetSignalName(subtype), (unsigned)frameLength, (unsigned)token, (unsigned)channel);
    // Success from here means only that the frame was handed to the send machine. The host's task
    // stays open, and RunTask does not complete it in that case.
    MlmeP2pMsPublicActionFrameSend(adapter, port, subtype);
    return NDIS_STATUS_SUCCESS;
}

// Steps 1 and 2: a frame buffer, and the multichannel grant unless
// `noWait`.
PUCHAR TakeBuffer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BOOLEAN noWait) {
    // The caller owns the returned buffer until Fits refuses the frame or Launch takes it. NULL
    // means nothing was taken and the port is unchanged.
    PUCHAR buffer = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(142, __LINE__), &buffer)) || buffer == NULL) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no frame buffer for the host's frame", (unsigned)port->PortNumber);
        return NULL;
    }
    // Only the negotiation confirm skips this wait. The wait comes after the allocation, so a
    // shortage of buffers is reported without waiting first.
    if (!noWait) MultiChannelWaitForChannelGrant(adapter, port);
    return buffer;
}

// The built frame and the host's elements must fit in one frame buffer.
BOOLEAN Fits(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR buffer, ULONG frameLength, ULONG ieLength) {
    // A zero frame length means the builder produced nothing. The elements are compared with the
    // room left instead of adding the two lengths, so a huge element length cannot wrap the sum.
    // This relies on the builder keeping to the MLME_BUFFER_SIZE limit it is given, since a longer
    // frame would wrap the subtraction.
    if (frameLength != 0 && ieLength <= MLME_BUFFER_SIZE - frameLength) return TRUE;
    DBG_WARN(DBG_COMP_P2P, "port %u: frame of %u bytes with %u bytes of the host's elements does not fit",
             (unsigned)port->PortNumber, (unsigned)frameLength, (unsigned)ieLength);
    // The buffer is freed here, so the senders simply return on FALSE. They call this before
    // changing the exchange state or the current peer, which a refused frame therefore leaves as
    // they were.
    MlmeFreeMemory(adapter, buffer);
    return FALSE;
}

// The P2P context is required because the discovery lookups read its tables without a check of
// their own.
BOOLEAN Args(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const void* r) {
    return adapter != NULL && adapter->P2p != NULL && port != NULL && r != NULL ? TRUE : FALSE;
}

}  // namespace

// ---- conversions -------------------------------------------------------------------------------

NTSTATUS NdisWdiP2PConvertWdiGONegReq(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_GO_NEG_REQ_PARAMS* r) {
    // The result is zeroed after the pointer check, so fields that are not filled below read as
    // absent.
    if (w == NULL || r == NULL) return STATUS_UNSUCCESSFUL;
    MemoryZero(r, sizeof *r);
    r->DialogToken = w->DialogToken;
    MemoryCopy(r->PeerDeviceAddress, w->PeerDeviceAddress, 6);
    r->SendTimeout = w->SendTimeoutMs;
    r->GroupOwnerIntent = w->GoIntent;
    r->TieBreaker = w->TieBreaker;
    r->GoConfigTimeout = w->GoConfigTimeoutMs;
    r->ClientConfigTimeout = w->ClientConfigTimeoutMs;
    MemoryCopy(r->IntendedInterfaceAddress, w->IntendedInterfaceAddress, 6);
    r->GroupCapability = w->GroupCapability;
    // The elements are borrowed, not copied: the result points into the host parameters, which
    // must stay alive until the send has returned.
    TakeIes(w, &r->AdditionalIes, &r->AdditionalIeLength);
    return STATUS_SUCCESS;
}

// Beyond what the request carries, a response has a status and an optional group id. UseGroupId
// decides whether the sender stores that id and passes it to the frame builder.
NTSTATUS NdisWdiP2PConvertWdiGONegRsp(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_GO_NEG_RSP_PARAMS* r) {
    if (w == NULL || r == NULL) return STATUS_UNSUCCESSFUL;
    MemoryZero(r, sizeof *r);
    r->DialogToken = w->DialogToken;
    MemoryCopy(r->PeerDeviceAddress, w->PeerDeviceAddress, 6);
    r->SendTimeout = w->SendTimeoutMs;
    r->Status = w->Status;
    r->GroupOwnerIntent = w->GoIntent;
    r->TieBreaker = w->TieBreaker;
    r->GoConfigTimeout = w->GoConfigTimeoutMs;
    r->ClientConfigTimeout = w->ClientConfigTimeoutMs;
    MemoryCopy(r->IntendedInterfaceAddress, w->IntendedInterfaceAddress, 6);
    r->GroupCapability = w->GroupCapability;
    TakeGroupId(w, &r->GroupId, &r->UseGroupId);
    TakeIes(w, &r->AdditionalIes, &r->AdditionalIeLength);
    return STATUS_SUCCESS;
}

// A confirm takes no intent, configuration timeouts or interface address from the host, which is
// why its sender does not store timeouts.
NTSTATUS NdisWdiP2PConvertWdiGONegConf(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_GO_NEG_CONF_PARAMS* r) {
    if (w == NULL || r == NULL) return STATUS_UNSUCCESSFUL;
    MemoryZero(r, sizeof *r);
    MemoryCopy(r->PeerDeviceAddress, w->PeerDeviceAddress, 6);
    r->DialogToken = w->DialogToken;
    r->SendTimeout = w->SendTimeoutMs;
    r->Status = w->Status;
    r->GroupCapability = w->GroupCapability;
    TakeGroupId(w, &r->GroupId, &r->UseGroupId);
    TakeIes(w, &r->AdditionalIes, &r->AdditionalIeLength);
    return STATUS_SUCCESS;
}

NTSTATUS NdisWdiP2PConvertWdiInvitationRequestParameters(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w,
                                                         P2P_INVITE_REQ_PARAMS* r) {
    if (w == NULL || r == NULL) return STATUS_UNSUCCESSFUL;
    MemoryZero(r, sizeof *r);
    r->Invite.DialogToken = w->DialogToken;
    MemoryCopy(r->Invite.PeerAddress, w->PeerDeviceAddress, 6);
    r->SendTimeout = w->SendTimeoutMs;
    r->GoConfigTimeout = w->GoConfigTimeoutMs;
    r->ClientConfigTimeout = w->ClientConfigTimeoutMs;
    r->Invite.InvitationFlags = w->InvitationFlags;
    r->Invite.GroupBssidPresent = w->GroupBssidPresent;
    // Copied even when the host gave no BSSID. GroupBssidPresent is what tells the two cases
    // apart, so read the flag before the address.
    MemoryCopy(r->Invite.GroupBssid, w->GroupBssid, 6);
    TakeChannel(&w->OperatingChannel, r->Invite.OperatingChannel, &r->Invite.OperatingChannelPresent);
    UCHAR use = 0;
    TakeGroupId(w, &r->Invite.GroupId, &use);   // always copied
    r->LocalGroupOwner = w->NotOutgoingInvitation;
    // The pointer may be non-NULL with length 0 here, unlike after TakeIes. Launch tests both, so
    // nothing is appended in that case.
    r->AdditionalIes = w->Ie;
    r->AdditionalIeLength = w->Ie != NULL ? w->IeLength : 0;
    return STATUS_SUCCESS;
}

// As in the request, the BSSID is copied regardless and UseGroupBssid says whether it counts.
// There is no group id, so sending an invitation response leaves the stored group alone.
NTSTATUS NdisWdiP2PConvertWdiInvitationResponseParameters(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w,
                                                          P2P_INVITE_RSP_PARAMS* r) {
    if (w == NULL || r == NULL) return STATUS_UNSUCCESSFUL;
    MemoryZero(r, sizeof *r);
    r->DialogToken = w->DialogToken;
    MemoryCopy(r->PeerDeviceAddress, w->PeerDeviceAddress, 6);
    r->Status = w->Status;
    r->SendTimeout = w->SendTimeoutMs;
    r->GoConfigTimeout = w->GoConfigTimeoutMs;
    r->ClientConfigTimeout = w->ClientConfigTimeoutMs;
    r->UseGroupBssid = w->GroupBssidPresent;
    MemoryCopy(r->GroupBssid, w->GroupBssid, 6);
    TakeChannel(&w->OperatingChannel, r->OperatingChannel, &r->UseOperatingChannel);
    r->AdditionalIes = w->Ie;
    r->AdditionalIeLength = w->Ie != NULL ? w->IeLength : 0;
    return STATUS_SUCCESS;
}

NTSTATUS NdisWdiP2PConvertWdiProvDiscoReq(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_PROV_DISC_REQ_PARAMS* r) {
    if (w == NULL || r == NULL) return STATUS_UNSUCCESSFUL;
    MemoryZero(r, sizeof *r);
    r->DialogToken = w->DialogToken;
    MemoryCopy(r->PeerDeviceAddress, w->PeerDeviceAddress, 6);
    r->SendTimeout = w->SendTimeoutMs;
    r->GroupCapability = w->GroupCapability;
    // The presence flag matters more than usual here: it also selects how the sender looks up the
    // peer's channel and whether a running invitation keeps its state.
    TakeGroupId(w, &r->GroupId, &r->UseGroupId);
    TakeIes(w, &r->AdditionalIes, &r->AdditionalIeLength);
    return STATUS_SUCCESS;
}

// Carries only the peer, token, timeout and elements. It has no status, so its sender has no
// refusal branch.
NTSTATUS NdisWdiP2PConvertWdiProvDiscoRsp(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_PROV_DISC_RSP_PARAMS* r) {
    if (w == NULL || r == NULL) return STATUS_UNSUCCESSFUL;
    MemoryZero(r, sizeof *r);
    MemoryCopy(r->PeerDeviceAddress, w->PeerDeviceAddress, 6);
    r->DialogToken = w->DialogToken;
    r->SendTimeout = w->SendTimeoutMs;
    TakeIes(w, &r->AdditionalIes, &r->AdditionalIeLength);
    return STATUS_SUCCESS;
}

// ---- sends -------------------------------------------------------------------------------------

NDIS_STATUS NdisWdiP2PSendGONegReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_GO_NEG_REQ_PARAMS* r) {
    if (!Args(adapter, port, r)) return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = TakeBuffer(adapter, port, FALSE);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The timeouts are not among the builder's arguments, so they are put in the port's state
    // before the frame is built.
    StoreTimeouts(adapter, port, r->GoConfigTimeout, r->ClientConfigTimeout, TRUE);
    ULONG length = 0;
    P2pMsMakeGONegoReq(adapter, port, r->PeerDeviceAddress, r->DialogToken, r->GroupOwnerIntent, r->TieBreaker,
                       r->IntendedInterfaceAddress, r->GroupCapability, buffer, &length, MLME_BUFFER_SIZE);
    if (!Fits(adapter, port, buffer, length, r->AdditionalIeLength)) return STATUS_INVALID_PARAMETER;
    SetState(port, P2pMs_STATE_FORMATION, TRUE);
    ResetCurrentPeer(port, r->PeerDeviceAddress);
    // The peer's listen channel, unless the radio is there already or holds
    // another channel.
    UCHAR channel = 0;
    BOOLEAN waitDiscovery = FALSE;
    // A port in listen-only state has nothing to wait for. Otherwise the send may have to wait,
    // either for a scan in progress or, when this port is idle, for a discovery running on the
    // adapter.
    if (port->P2p.DiscoveryState.Load() != P2P_ENABLE_LISTEN_ONLY) {
        if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
            Ms(port)->DiscoveryCountdownEnd = 1;
            waitDiscovery = TRUE;
        } else if (port->P2p.DiscoveryState.Load() == P2P_IDLE && P2pMsIsDiscoveryRunning(adapter)) {
            Ms(port)->DiscoveryCountdownEnd = 1;
            waitDiscovery = TRUE;
        }
    }
    UCHAR listen = PeerListenChannel(adapter, r->PeerDeviceAddress);
    UCHAR current = MlmeCurrentChannel(adapter);
    // An unknown current channel (0) always leads to a request. Otherwise the request is made only
    // to move, and only if no channel is held: radio on 1 and peer on 6 gives 6, both on 6 gives
    // none, and radio on 1 with a channel held gives none.
    if (listen != 0 && Requestable(adapter, listen) &&
        (current == 0 || (current != listen && Ms(port)->ChannelHeld == 0))) {
        channel = listen;
    }
    // A channel request takes the place of waiting. Only with no channel to ask for is the frame
    // marked to wait for the end of discovery, with the send-now flag dropped in the same
    // assignment. This must precede Launch, which starts the send machine.
    if (waitDiscovery && channel == 0) {
        Ms(port)->Flags = (Ms(port)->Flags | P2P_MS_FLAG_WAIT_DISCOVERY_END) & ~P2P_MS_FLAG_SEND_NOW;
    }
    (void)InterlockedOr(&Ms(port)->PendingFrameMask, (LONG)P2P_MS_TASK_GO_NEG_REQ);
    return Launch(adapter, port, buffer, length, r->AdditionalIes, r->AdditionalIeLength, P2P_GO_NEGO_REQ,
                  r->DialogToken, channel);
}

NDIS_STATUS NdisWdiP2PSendGONegRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_GO_NEG_RSP_PARAMS* r) {
    if (!Args(adapter, port, r)) return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = TakeBuffer(adapter, port, FALSE);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    StoreTimeouts(adapter, port, r->GoConfigTimeout, r->ClientConfigTimeout, TRUE);
    if (r->UseGroupId) StoreGroupId(port, &r->GroupId);
    ULONG length = 0;
    P2pMsMakeGONegoRsp(adapter, port, r->PeerDeviceAddress, r->DialogToken, r->Status, r->GroupOwnerIntent,
                       r->TieBreaker, r->IntendedInterfaceAddress, r->UseGroupId ? TRUE : FALSE,
                       r->UseGroupId ? &r->GroupId : NULL, r->GroupCapability, buffer, &length, MLME_BUFFER_SIZE);
    if (!Fits(adapter, port, buffer, length, r->AdditionalIeLength)) return STATUS_INVALID_PARAMETER;
    // Status 0 or 1 keeps the formation going and restarts its clock. From 2 up the exchange is
    // over, so the port goes idle and forgets the peer, though the frame carrying the refusal is
    // still sent.
    if (r->Status <= 1) {
        SetState(port, P2pMs_STATE_FORMATION, TRUE);
    } else {
        SetState(port, P2pMs_STATE_IDLE, FALSE);
        ClearCurrentPeer(port);
    }
    return Launch(adapter, port, buffer, length, r->AdditionalIes, r->AdditionalIeLength, P2P_GO_NEGO_RSP,
                  r->DialogToken, 0);
}

NDIS_STATUS NdisWdiP2PSendGONegConf(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_GO_NEG_CONF_PARAMS* r) {
    if (!Args(adapter, port, r)) return STATUS_INVALID_PARAMETER;
    // The confirm is built and sent without waiting for the multichannel grant.
    PUCHAR buffer = TakeBuffer(adapter, port, TRUE);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (r->UseGroupId) StoreGroupId(port, &r->GroupId);
    ULONG length = 0;
    P2pMsMakeGONegoConfirm(adapter, port, r->PeerDeviceAddress, r->DialogToken, r->Status,
                           r->UseGroupId ? TRUE : FALSE, r->UseGroupId ? &r->GroupId : NULL, r->GroupCapability,
                           buffer, &length, MLME_BUFFER_SIZE);
    if (!Fits(adapter, port, buffer, length, r->AdditionalIeLength)) return STATUS_INVALID_PARAMETER;
    // Stricter than the response: only status 0 continues. The counters are not restarted, so the
    // time of the negotiation runs on through the confirm.
    if (r->Status == 0) {
        SetState(port, P2pMs_STATE_FORMATION, FALSE);
    } else {
        SetState(port, P2pMs_STATE_IDLE, FALSE);
        ClearCurrentPeer(port);
        UCHAR current = MlmeCurrentChannel(adapter);
        // After a failed negotiation the radio may sit away from the port's own channel. With the
        // port's two channel fields at 6 and the radio on 11, a return is marked, unless a channel
        // is held or a return is already under way, whose counter must not restart.
        if (port->P2p.CurrentChannel != current && port->P2p.CurrentChannel == port->Channel &&
            Ms(port)->ChannelHeld == 0 && Ms(port)->ChannelReturn == 0) {
            Ms(port)->ChannelReturn = 1;
            Ms(port)->ChannelReturnCounter = 0;
        }
    }
    return Launch(adapter, port, buffer, length, r->AdditionalIes, r->AdditionalIeLength, P2P_GO_NEGO_CONFIRM,
                  r->DialogToken, 0);
}

NDIS_STATUS NdisWdiP2pSendInviteReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_INVITE_REQ_PARAMS* r) {
    if (!Args(adapter, port, r)) return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = TakeBuffer(adapter, port, FALSE);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    StoreTimeouts(adapter, port, r->GoConfigTimeout, r->ClientConfigTimeout, FALSE);
    // Stored unconditionally, unlike in the other sends. If the host gave no group id, the zeroed
    // one replaces the previous group's address and SSID.
    StoreGroupId(port, &r->Invite.GroupId);
    ULONG length = 0;
    P2pMsMakeInviteReq(adapter, port, &r->Invite, buffer, &length, MLME_BUFFER_SIZE);
    if (!Fits(adapter, port, buffer, length, r->AdditionalIeLength)) return STATUS_INVALID_PARAMETER;
    SetState(port, P2pMs_STATE_INVITATION, TRUE);
    const UCHAR* peer = r->Invite.PeerAddress;
    ResetCurrentPeer(port, peer);
    UCHAR channel = 0;
    // The peer is normally reached on its listen channel. Only with InvitationFlags equal to 1 and
    // no group BSSID is it looked for on the channel of a group it runs.
    if (r->Invite.GroupBssidPresent || r->Invite.InvitationFlags != 1) {
        channel = PeerListenChannel(adapter, peer);
    } else {
        // A persistent group re-invoked with the peer as its owner.
        channel = PeerGroupChannel(adapter, port, peer, NULL);
    }
    // No request is made for a channel that is unknown, not in the adapter's list or already
    // current. Peer on 6 with the radio on 6 thus gives 0, and the frame goes without a channel
    // request.
    if (!Requestable(adapter, channel) || channel == MlmeCurrentChannel(adapter)) channel = 0;
    return Launch(adapter, port, buffer, length, r->AdditionalIes, r->AdditionalIeLength, P2P_INVITE_REQ,
                  r->Invite.DialogToken, channel);
}

NDIS_STATUS NdisWdiP2pSendInviteRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_INVITE_RSP_PARAMS* r) {
    if (!Args(adapter, port, r)) return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = TakeBuffer(adapter, port, FALSE);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    StoreTimeouts(adapter, port, r->GoConfigTimeout, r->ClientConfigTimeout, FALSE);
    ULONG length = 0;
    P2pMsMakeInviteRsp(adapter, port, r->PeerDeviceAddress, r->DialogToken, r->Status,
                       r->UseOperatingChannel ? TRUE : FALSE, r->OperatingChannel, r->UseGroupBssid ? TRUE : FALSE,
                       r->GroupBssid, buffer, &length, MLME_BUFFER_SIZE);
    if (!Fits(adapter, port, buffer, length, r->AdditionalIeLength)) return STATUS_INVALID_PARAMETER;
    // Same split as for the negotiation response: 0 and 1 carry on with fresh counters, higher
    // values end the exchange and clear the peer.
    if (r->Status <= 1) {
        SetState(port, P2pMs_STATE_INVITATION, TRUE);
    } else {
        SetState(port, P2pMs_STATE_IDLE, FALSE);
        ClearCurrentPeer(port);
    }
    return Launch(adapter, port, buffer, length, r->AdditionalIes, r->AdditionalIeLength, P2P_INVITE_RSP,
                  r->DialogToken, 0);
}

NDIS_STATUS NdisWdiP2PSendProvDiscoReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_PROV_DISC_REQ_PARAMS* r) {
    if (!Args(adapter, port, r)) return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = TakeBuffer(adapter, port, FALSE);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (r->UseGroupId) StoreGroupId(port, &r->GroupId);
    ULONG length = 0;
    P2pMsMakeProvDiscoReq(adapter, port, r->PeerDeviceAddress, r->DialogToken, r->UseGroupId ? TRUE : FALSE,
                          &r->GroupId, r->GroupCapability, buffer, &length, MLME_BUFFER_SIZE);
    if (!Fits(adapter, port, buffer, length, r->AdditionalIeLength)) return STATUS_INVALID_PARAMETER;
    // Provision discovery for a named group during an invitation is part of that invitation, so
    // its state and counters are left to run. In the other cases a new exchange starts.
    if (!(r->UseGroupId && port->Wdi.P2p.MsState == P2pMs_STATE_INVITATION)) {
        SetState(port, P2pMs_STATE_START_PROGRESS, TRUE);
    }
    ResetCurrentPeer(port, r->PeerDeviceAddress);
    // With a group id, the record must match the group's device address and SSID as well as the
    // peer. Without one, the peer is looked up by its address for its listen channel.
    UCHAR channel = r->UseGroupId ? PeerGroupChannel(adapter, port, r->PeerDeviceAddress, &r->GroupId)
                                  : PeerListenChannel(adapter, r->PeerDeviceAddress);
    if (!Requestable(adapter, channel) || channel == MlmeCurrentChannel(adapter)) channel = 0;
    return Launch(adapter, port, buffer, length, r->AdditionalIes, r->AdditionalIeLength, P2P_PROVISION_REQ,
                  r->DialogToken, channel);
}

NDIS_STATUS NdisWdiP2PSendProvDiscoRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_PROV_DISC_RSP_PARAMS* r) {
    if (!Args(adapter, port, r)) return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = TakeBuffer(adapter, port, FALSE);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG length = 0;
    P2pMsMakeProvDiscoRsp(adapter, port, r->PeerDeviceAddress, r->DialogToken, buffer, &length, MLME_BUFFER_SIZE);
    if (!Fits(adapter, port, buffer, length, r->AdditionalIeLength)) return STATUS_INVALID_PARAMETER;
    // Here the invitation state alone is enough to be kept, since a response carries no group id
    // to test.
    if (port->Wdi.P2p.MsState != P2pMs_STATE_INVITATION) SetState(port, P2pMs_STATE_START_PROGRESS, TRUE);
    return Launch(adapter, port, buffer, length, r->AdditionalIes, r->AdditionalIeLength, P2P_PROVISION_RSP,
                  r->DialogToken, 0);
}

// ---- the task handlers -------------------------------------------------------------------------

namespace {

static_assert(sizeof(WDI_TASK_P2P_SEND_ACTION_PARAMETERS) <= WDI_TASK_PARAM_BUFFER_SIZE,
              "the parsed send parameters fit in the task parameter buffer");

// Takes the parsed parameters whole into `out`, the host's elements with
// them: the send builds its frame from the copy and frees the elements
// itself, whenever the task completes.
BOOLEAN TakeTaskParams(PADAPTER_BLOCK adapter, WDI_TASK_P2P_SEND_ACTION_PARAMETERS* out) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    // The length is checked before the buffer is read as this structure. On FALSE nothing has been
    // moved, and the elements still belong to the task buffer.
    if (cb->TaskParamBuffer == NULL || cb->TaskParamBufferLength < sizeof(WDI_TASK_P2P_SEND_ACTION_PARAMETERS)) {
        return FALSE;
    }
    WDI_TASK_P2P_SEND_ACTION_PARAMETERS* p = (WDI_TASK_P2P_SEND_ACTION_PARAMETERS*)cb->TaskParamBuffer;
    MemoryCopy(out, p, sizeof *out);
    // Clearing the source moves ownership to `out`. Without it the elements would have two owners,
    // and cleaning up both would free them twice.
    p->Ie = NULL;
    p->IeLength = 0;
    return TRUE;
}

// A running send of the port ends now: its timer is armed again for this one.
void ArmSendTimer(PPORT_BLOCK port, ULONG ms) {
    PPLATFORM_TIMER t = &port->Mlme.Timers.Timer[MLME_TIMER_P2P_PUBLIC_ACTION_SEND];
    // A missing timer is only logged: the frame is still sent, but without this time limit.
    if (!t->Allocated) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no send-task timer", (unsigned)port->PortNumber);
        return;
    }
    PlatformSetTimer(port, t, ms);
}

// Used when a send fails to start, so that the timer does not later expire for a frame that was
// never handed over.
void CancelSendTimer(PPORT_BLOCK port) {
    PPLATFORM_TIMER t = &port->Mlme.Timers.Timer[MLME_TIMER_P2P_PUBLIC_ACTION_SEND];
    if (t->Allocated) PlatformCancelTimer(t, NULL);
}

// Lets the timer be armed only for types the switch in SendRequest can send. The default branch
// there returns without cancelling, which is right only because of this test.
BOOLEAN IsRequestType(ULONG t) {
    return t == WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST || t == WDI_P2P_ACTION_FRAME_INVITATION_REQUEST ||
           t == WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST;
}

// The negotiation confirm counts as a response here, and SendResponse handles it along with the
// three real responses.
BOOLEAN IsResponseType(ULONG t) {
    return t == WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE || t == WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM ||
           t == WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE || t == WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE;
}

BOOLEAN IsDevicePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    return adapter->P2p != NULL && adapter->P2p->DevicePort == port && PortTypeWhole(port) == PORT_TYPE_P2P_DEVICE
               ? TRUE
               : FALSE;
}

// The device leaves listen for the exchange, once, unless a group runs.
void LeaveListen(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // Another port in use as group owner or client keeps the device in listen. The port doing the
    // exchange is not counted.
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL || p == port) continue;
        ULONG type = PortTypeWhole(p);
        if ((type == PORT_TYPE_P2P_GO || type == PORT_TYPE_P2P_CLIENT) && PortInUseWhole(p)) return;
    }
    if (port->P2p.DiscoveryState.Load() != P2P_ENABLE_LISTEN_ONLY || Ms(port)->ListenLeft != 0) return;
    // Set before the call and kept even if the call fails, so a failed attempt is logged but not
    // repeated by the next frame.
    Ms(port)->ListenLeft = 1;
    NTSTATUS s = MlmeSyncP2pSetListenState(adapter, port, 0, 0, 4000, 0);
    DBG_INFO(DBG_COMP_P2P, "port %u: listen left for the exchange (0x%08x)", (unsigned)port->PortNumber,
             (unsigned)s);
}

}  // namespace

namespace {

NDIS_STATUS SendRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w) {
    // Beside a running group the frame names that group's channel.
    DeriveGroupOperatingChannel(adapter, port);
    // Listen is left for an exchange on another channel only: leaving it
    // gives back the listen channel the frame would go out on.
    UCHAR peerChannel = PeerListenChannel(adapter, w->PeerDeviceAddress);
    // With the peer on 6 and this port listening on 11, listen is left. With both on 6, or the
    // peer's channel unknown (0), the port keeps listening.
    if (peerChannel != 0 && peerChannel != port->P2p.ListenChannel) LeaveListen(adapter, port);
    // The dwell and the time limit are set before the frame can go out: its
    // acknowledgement reads the one and ends the other.
    Ms(port)->PostSendWaitMs =
        w->PostAckDwellTimeMs + (w->FrameType == WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST ? 50u : 0u);
    if (IsRequestType(w->FrameType)) ArmSendTimer(port, w->SendTimeoutMs);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (w->FrameType) {
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST: {
        // The conversion result can be ignored in each case, because it fails only on NULL and
        // neither pointer can be NULL here.
        P2P_GO_NEG_REQ_PARAMS r;
        (void)NdisWdiP2PConvertWdiGONegReq(w, &r);
        status = NdisWdiP2PSendGONegReq(adapter, port, &r);
        break;
    }
    case WDI_P2P_ACTION_FRAME_INVITATION_REQUEST: {
        P2P_INVITE_REQ_PARAMS r;
        (void)NdisWdiP2PConvertWdiInvitationRequestParameters(w, &r);
        status = NdisWdiP2pSendInviteReq(adapter, port, &r);
        break;
    }
    case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST: {
        P2P_PROV_DISC_REQ_PARAMS r;
        (void)NdisWdiP2PConvertWdiProvDiscoReq(w, &r);
        status = NdisWdiP2PSendProvDiscoReq(adapter, port, &r);
        break;
    }
    default:
        DBG_WARN(DBG_COMP_P2P, "request frame type %u is not sent", (unsigned)w->FrameType);
        return NDIS_STATUS_INVALID_DATA;
    }
    // The timer was armed before the send was tried, so a failed start must stop it.
    if (status != NDIS_STATUS_SUCCESS) CancelSendTimer(port);
    return status;
}

NDIS_STATUS SendResponse(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w) {
    Ms(port)->PostSendWaitMs = w->PostAckDwellTimeMs;
    // A response's limit also covers the dwell after the acknowledgement: a 200 ms timeout with a
    // 100 ms dwell arms 300 ms. A request's timer runs for the send timeout alone.
    if (IsResponseType(w->FrameType)) ArmSendTimer(port, w->SendTimeoutMs + w->PostAckDwellTimeMs);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (w->FrameType) {
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE: {
        P2P_GO_NEG_RSP_PARAMS r;
        (void)NdisWdiP2PConvertWdiGONegRsp(w, &r);
        status = NdisWdiP2PSendGONegRsp(adapter, port, &r);
        break;
    }
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM: {
        P2P_GO_NEG_CONF_PARAMS r;
        (void)NdisWdiP2PConvertWdiGONegConf(w, &r);
        status = NdisWdiP2PSendGONegConf(adapter, port, &r);
        break;
    }
    case WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE: {
        P2P_INVITE_RSP_PARAMS r;
        (void)NdisWdiP2PConvertWdiInvitationResponseParameters(w, &r);
        status = NdisWdiP2pSendInviteRsp(adapter, port, &r);
        break;
    }
    case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE: {
        P2P_PROV_DISC_RSP_PARAMS r;
        (void)NdisWdiP2PConvertWdiProvDiscoRsp(w, &r);
        status = NdisWdiP2PSendProvDiscoRsp(adapter, port, &r);
        break;
    }
    default:
        DBG_WARN(DBG_COMP_P2P, "response frame type %u is not sent", (unsigned)w->FrameType);
        return NDIS_STATUS_INVALID_DATA;
    }
    if (status != NDIS_STATUS_SUCCESS) CancelSendTimer(port);
    return status;
}

// A send that cannot start completes the host's task with its failure at
// once (a task the driver never completes would wait for the host's abort).
NDIS_STATUS RunTask(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, BOOLEAN isRequest) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    WDI_TASK_P2P_SEND_ACTION_PARAMETERS params;
    if (!TakeTaskParams(adapter, &params)) return NDIS_STATUS_INVALID_DATA;
    NDIS_STATUS status;
    // Checked after the parameters were taken, so a wrong port still reaches the cleanup and the
    // failure completion below.
    if (!IsDevicePort(adapter, port)) {
        DBG_WARN(DBG_COMP_P2P, "port %u is not the Wi-Fi Direct device: no frame sent", (unsigned)port->PortNumber);
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        status = isRequest ? SendRequest(adapter, port, &params) : SendResponse(adapter, port, &params);
    }
    // Safe to free now on success too, because Launch has already copied the elements into the
    // frame. Both the request and the response path, and the wrong-port path, come through here.
    WdiTlvCleanupTaskP2pSendActionFrame(&params);
    // Only a failed start is completed here, with the indication matching the task kind.
    // Completing a successful start as well would end the host's task before the frame is sent.
    if (status != NDIS_STATUS_SUCCESS) {
        WdiEventCompletePendingTask(adapter,
                                    isRequest ? NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE
                                              : NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
                                    status);
    }
    return status;
}

}  // namespace

// The flag given to RunTask picks both the sender and the completion indication, so the two
// handlers must not be swapped.
NDIS_STATUS WdiTaskP2pSendRequestActionFrame(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return RunTask(adapter, request, TRUE);
}

NDIS_STATUS WdiTaskP2pSendResponseActionFrame(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return RunTask(adapter, request, FALSE);
}
