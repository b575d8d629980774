// The P2P public action frames (see P2pPublicAction.h).
#include "Common/p2p/P2pPublicAction.h"

#include "Common/RegDomain.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pPublicActionRx.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Three OUI bytes and a type byte. The same four bytes mark a P2P element and, at offset 26 of the
// frame, the vendor action itself, so the builders and the parser both depend on them.
const UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
const UCHAR kWpsOui[4] = {0x00, 0x50, 0xF2, 0x04};
// Leads the five-byte Operating Channel body, before the operating class and the channel number.
const UCHAR kCountry[3] = {'G', 'L', 0x04};

// Decides which set of capability fields applies and which source form P2pBuildAttribute is given
// for an operating channel.
BOOLEAN IsWifiDirectPort(const PORT_BLOCK* port) {
    ULONG type = PortTypeWhole(port);
    return (type == PORT_TYPE_P2P_DEVICE || type == PORT_TYPE_P2P_GO || type == PORT_TYPE_P2P_CLIENT) ? TRUE : FALSE;
}

// The capability pair the port announces, and where its group capability
// is kept.
PUCHAR StoredGroupCapability(PPORT_BLOCK port) {
    // Returns the address, not the value, because AnswerCapabilityAttr sets and clears the
    // formation bit in place. Callers that only announce the capability read through the pointer.
    return IsWifiDirectPort(port) ? &port->P2p.GroupCapability : &port->P2p.OwnGroupCapability;
}
UCHAR DeviceCapability(const PORT_BLOCK* port) {
    return IsWifiDirectPort(port) ? port->P2p.DeviceCapability : port->P2p.OwnDeviceCapability;
}

// WPS attribute ids, lengths and values go out high byte first, unlike the P2P attribute lengths,
// which RawAttr writes with PutLe16. The value 0x1012 becomes the bytes 10 12.
void PutBe16(PUCHAR p, USHORT v) {
    p[0] = (UCHAR)(v >> 8);
    p[1] = (UCHAR)v;
}

// Writes P2P elements attribute by attribute: an attribute that would take
// the element past 251 bytes opens the next element.
typedef struct _P2P_PA_WRITER {
    // Adapter and Port are kept only to be handed on to the attribute builders and to the trace in
    // Finish.
    PADAPTER_BLOCK Adapter;
    PPORT_BLOCK Port;
    PUCHAR Out;
    // Room counts from Out, as At does, so it is the size of the whole frame buffer and not what
    // remains. While Failed is clear, At never exceeds Room, which keeps Room - At from wrapping.
    ULONG Room;
    ULONG At;                      // next byte
    // Offset of the element's id byte; CloseElement needs it to fill in the length. It means
    // something only while Open is TRUE.
    ULONG ElementStart;            // of the open element
    BOOLEAN Open;
    // Once set it stays set: later writes do nothing and Finish returns 0. A builder can therefore
    // run through its attributes without testing each one.
    BOOLEAN Failed;
} P2P_PA_WRITER;

// Starts behind bytes that are already in place, usually the 32-byte action header, and opens no
// element. A start beyond the room fails at once, because Room - At would wrap to a huge number.
void WriterInit(P2P_PA_WRITER* w, PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR out, ULONG room, ULONG at) {
    MemoryZero(w, sizeof *w);
    w->Adapter = adapter;
    w->Port = port;
    w->Out = out;
    w->Room = room;
    w->At = at;
    if (at > room) w->Failed = TRUE;
}

void OpenElement(P2P_PA_WRITER* w) {
    if (w->Failed) return;
    if (w->Room - w->At < P2P_IE_HEADER_SIZE) {
        w->Failed = TRUE;
        return;
    }
    PUCHAR h = w->Out + w->At;
    h[0] = P2P_IE_ID;
    // Provisional length that covers only the four OUI bytes; CloseElement replaces it once the
    // attributes are in.
    h[1] = 4;
    MemoryCopy(h + 2, kP2pOui, 4);
    w->ElementStart = w->At;
    w->At += P2P_IE_HEADER_SIZE;
    w->Open = TRUE;
}

// Does nothing without an open element, so Finish can call it after a builder has already closed
// its element to append a WPS element.
void CloseElement(P2P_PA_WRITER* w) {
    if (!w->Open) return;
    // The length byte leaves out the id and itself: an element that starts at 32 with the next
    // free byte at 61 gets 61 - 32 - 2 = 27.
    w->Out[w->ElementStart + 1] = (UCHAR)(w->At - w->ElementStart - 2);
    w->Open = FALSE;
}

// Places `n` attribute bytes just written at w->At.
void Placed(P2P_PA_WRITER* w, ULONG n) {
    // The attribute is already in the buffer behind the open element, but At still points at its
    // first byte. With 240 body bytes and n = 20 the sum is 260, over 251, so the 20 bytes move up
    // by one element header, the old element closes with length 244 and the new one starts with
    // this attribute.
    ULONG body = w->At - w->ElementStart - P2P_IE_HEADER_SIZE;
    if (body + n > P2P_IE_BODY_MAX) {
        if (w->Room - w->At - n < P2P_IE_HEADER_SIZE) {
            w->Failed = TRUE;
            return;
        }
        PUCHAR a = w->Out + w->At;
        // Copies from the last byte down, because source and target overlap and an upward copy
        // would overwrite bytes not yet moved.
        for (ULONG i = n; i-- > 0;) a[i + P2P_IE_HEADER_SIZE] = a[i];
        // Must come before OpenElement, which overwrites ElementStart and puts the new header
        // where the attribute stood.
        CloseElement(w);
        OpenElement(w);
    }
    w->At += n;
}

// P2pBuildAttribute writes straight into the buffer at At and returns the bytes used; Placed then
// accepts them or moves them into a new element. A return of 0 fails the whole frame rather than
// leaving one attribute out. What `source` must hold depends on the attribute id and, for some, on
// the port type.
void Attr(P2P_PA_WRITER* w, UCHAR id, const UCHAR* source) {
    if (w->Failed || !w->Open) return;
    ULONG n = P2pBuildAttribute(w->Adapter, w->Port, id, source, w->Out + w->At, w->Room - w->At);
    if (n == 0) {
        w->Failed = TRUE;
        return;
    }
    Placed(w, n);
}

// An attribute whose body the caller gives whole.
void RawAttr(P2P_PA_WRITER* w, UCHAR id, const UCHAR* body, ULONG length) {
    // Used where the body describes another device, such as a peer's Group ID, and so cannot be
    // derived from this port. The three header bytes are the id and the length, low byte first.
    if (w->Failed || !w->Open) return;
    if (w->Room - w->At < P2P_ATTR_HEADER_SIZE + length) {
        w->Failed = TRUE;
        return;
    }
    PUCHAR a = w->Out + w->At;
    a[0] = id;
    PutLe16(a + 1, (USHORT)length);
    MemoryCopy(a + 3, body, length);
    Placed(w, P2P_ATTR_HEADER_SIZE + length);
}

// Operating Channel: a Wi-Fi Direct port takes the whole body from its
// source, any other port the channel number alone.
void OperatingChannelAttr(P2P_PA_WRITER* w, UCHAR channel) {
    // Both forms are prepared and the port type selects one, since P2pBuildAttribute reads a
    // different source for each. Passing the wrong form would make it take a country byte for the
    // channel or read past the single channel byte.
    UCHAR body[5];
    MemoryCopy(body, kCountry, 3);
    body[3] = P2pChannelToOperatingClass(channel);
    body[4] = channel;
    Attr(w, P2P_ATTR_OPERATING_CHANNEL, IsWifiDirectPort(w->Port) ? body : &channel);
}

// Channel List of the adapter's channels (a device port lists its source
// list, which is filled from the adapter's channel list here).
void ChannelListAttr(P2P_PA_WRITER* w) {
    // Byte 0 stays zero, byte 1 is the count and the channels follow from byte 2. Without an
    // adapter the count stays 0.
    UCHAR source[2 + MAX_CHANNEL_LIST_ENTRIES];
    MemoryZero(source, sizeof source);
    if (w->Adapter != NULL) {
        CHANNEL_LIST list;
        DomainCopyChannelList(w->Adapter, &list);
        ULONG count = 0;
        for (ULONG i = 0; i < list.Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) source[2 + count++] = list.Entries[i].Channel;
        // The count byte stops at 63; channels copied beyond that are in the buffer but not
        // counted.
        source[1] = (UCHAR)(count <= 63 ? count : 63);
    }
    Attr(w, P2P_ATTR_CHANNEL_LIST, source);
}

// The group byte comes from the caller because each frame type adjusts it differently; the device
// byte is always the port's stored one.
void CapabilityAttr(P2P_PA_WRITER* w, UCHAR groupCapability) {
    const UCHAR pair[2] = {DeviceCapability(w->Port), groupCapability};
    Attr(w, P2P_ATTR_CAPABILITY, pair);
}

// Capability of a response or confirmation: group capability 0 (and the
// formation bit taken off the stored value) unless the status is 0 and this
// device forms a group as its owner.
void AnswerCapabilityAttr(P2P_PA_WRITER* w, UCHAR status) {
    // Reads P2pState, so the role has to be settled before a response or confirmation is built.
    // The stored byte changes here as a side effect of building the frame.
    PUCHAR stored = StoredGroupCapability(w->Port);
    UCHAR written = 0;
    if (status != 0 || w->Port->P2p.P2pState != P2P_ANY_IN_FORMATION_AS_GO) {
        *stored = (UCHAR)(*stored & ~P2P_GROUP_CAP_FORMATION);
    } else {
        // The owner bit goes only into the frame; the stored value gains just the formation bit.
        written = (UCHAR)(*stored | P2P_GROUP_CAP_GO | P2P_GROUP_CAP_FORMATION);
        *stored = (UCHAR)(*stored | P2P_GROUP_CAP_FORMATION);
    }
    CapabilityAttr(w, written);
}

void ConfigTimeoutAttr(P2P_PA_WRITER* w, UCHAR go, UCHAR client) {
    const UCHAR body[2] = {go, client};
    Attr(w, P2P_ATTR_CONFIG_TIMEOUT, body);
}

// Ends each builder that uses the writer. The result counts from the start of the buffer, action
// header included, so it is the frame length to send; 0 tells the caller to drop the buffer.
ULONG Finish(P2P_PA_WRITER* w, const char* what) {
    CloseElement(w);
    if (w->Failed) {
        DBG_WARN(DBG_COMP_P2P, "port %u: %s does not fit in %u bytes", (unsigned)w->Port->PortNumber, what,
                 (unsigned)w->Room);
        return 0;
    }
    return w->At;
}

// Appends the short WPS element at w->At.
void WpsElement(P2P_PA_WRITER* w, USHORT type, USHORT value) {
    // Runs only while no P2P element is open. Inside one, CloseElement would count the WPS bytes
    // into the P2P element's length.
    if (w->Failed) return;
    ULONG n = P2pBuildShortWpsElement(w->Adapter, type, value, w->Out + w->At, w->Room - w->At);
    if (n == 0) {
        w->Failed = TRUE;
        return;
    }
    w->At += n;
}

// Guards only the fixed 32-byte header, which P2pPublicActionHeader writes without knowing the
// room. The writer checks everything behind it.
BOOLEAN Fits(PUCHAR out, ULONG room) { return out != NULL && room >= P2P_PA_HEADER_SIZE ? TRUE : FALSE; }

// Indexed by the frame subtype, so the order has to follow the subtype values, as it does in
// kHandlers.
const char* kSubtypeNames[] = {"GO negotiation request",  "GO negotiation response",
                               "GO negotiation confirmation", "invitation request",
                               "invitation response",     "device discoverability request",
                               "device discoverability response", "provision discovery request",
                               "provision discovery response"};

// Sends a frame built in an MLME buffer by `build`.
typedef ULONG (*P2P_PA_BUILD)(PADAPTER_BLOCK, PPORT_BLOCK, const void*, PUCHAR, ULONG);
// Common path of the senders: take an MLME buffer, let `build` fill it, hand it over. `args` may
// point to the caller's stack, because the builder finishes before this returns. The length is
// reported even when the hand-over then returns an error.
NTSTATUS SendBuilt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, P2P_PA_BUILD build, const void* args,
                   PULONG outLength) {
    if (outLength != NULL) *outLength = 0;
    if (adapter == NULL || port == NULL) return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = NULL;
    NTSTATUS status = MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(141, __LINE__), &buffer);
    if (!NT_SUCCESS(status) || buffer == NULL) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no MLME buffer for the %s", (unsigned)port->PortNumber,
                 kSubtypeNames[subtype]);
        // A success status with no buffer is turned into an error, so the caller never sees
        // success for a frame that was not built.
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    ULONG length = build(adapter, port, args, buffer, MLME_BUFFER_SIZE);
    // The builders return 0 for a missing address or a bad peer index as well as for lack of room,
    // so STATUS_BUFFER_TOO_SMALL covers all of these. Nothing has been handed over yet, so the
    // buffer is released here.
    if (length == 0) {
        MlmeFreeMemory(adapter, buffer);
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (outLength != NULL) *outLength = length;
    // Bytes 4 to 9 are the first address of the 802.11 header, the receiver.
    DBG_INFO(DBG_COMP_P2P, "port %u: %s (%u bytes) to %02x:%02x:%02x:%02x:%02x:%02x", (unsigned)port->PortNumber,
             kSubtypeNames[subtype], (unsigned)length, buffer[4], buffer[5], buffer[6], buffer[7], buffer[8],
             buffer[9]);
    // After this call the buffer is neither touched nor freed here, whatever status comes back.
    return NdisCommonHifMiniportMMRequest(adapter, buffer, length, 0);
}

}  // namespace

// Checks the whole frame before filling `out`, which is cleared first and so stays all zero on
// refusal. Sender and Elements point into `frame`, so the result is usable only as long as that
// buffer.
NTSTATUS P2pPublicActionParse(const UCHAR* frame, ULONG length, P2P_PA_FRAME* out) {
    if (out != NULL) MemoryZero(out, sizeof *out);
    if (frame == NULL || out == NULL) return STATUS_INVALID_PARAMETER;
    // Has to come first: the checks below read up to byte 30, and byte 31 is taken as the dialog
    // token.
    if (length < P2P_PA_HEADER_SIZE || length > P2P_PA_FRAME_MAX) {
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "P2P public action frame of %u bytes refused", (unsigned)length);
        return STATUS_INVALID_PARAMETER;
    }
    // In the first frame control byte, bits 2 and 3 are the type (0 for management) and the high
    // four bits the subtype, so an action frame starts with 0xD0. The upper bound on byte 30 is
    // also what keeps the handler index in P2PPublicAction inside its table.
    if ((frame[0] & 0x0Cu) != 0 || (frame[0] >> 4) != MGMT_SUBTYPE_ACTION || frame[24] != P2P_PA_CATEGORY_PUBLIC ||
        frame[25] != P2P_PA_ACTION_VENDOR || !MemoryEqual(frame + 26, kP2pOui, 4) || frame[30] > P2P_PA_PROVISION_RSP) {
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "not a P2P public action frame (category %u, action %u, subtype %u)",
                  (unsigned)frame[24], (unsigned)frame[25], (unsigned)frame[30]);
        return STATUS_INVALID_PARAMETER;
    }
    // Every element inside the frame, every attribute inside its element.
    ULONG at = P2P_PA_HEADER_SIZE;
    while (at < length) {
        // The two-byte test comes first, so that the length byte is inside the frame before it is
        // read. Comparing with what is left avoids a sum that could overflow: with 10 bytes left,
        // a length byte of 9 needs 11 and is refused.
        if (length - at < 2 || (ULONG)frame[at + 1] + 2 > length - at) {
            DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "element at %u runs past the frame (%u bytes)", (unsigned)at,
                      (unsigned)length);
            return STATUS_INVALID_PARAMETER;
        }
        const UCHAR* e = frame + at;
        ULONG elementLength = e[1];
        // The length test keeps the OUI comparison inside the element. Elements of other kinds are
        // only checked against the end of the frame and then stepped over.
        if (e[0] == P2P_IE_ID && elementLength >= 4 && MemoryEqual(e + 2, kP2pOui, 4)) {
            ULONG p = P2P_IE_HEADER_SIZE;
            ULONG end = elementLength + 2;
            while (p < end) {
                // An attribute is an id byte, a two-byte length with the low byte first, and the
                // body. With 10 bytes left in the element a body of 7 still fits and 8 is refused.
                // An empty body is accepted, and the header size alone still moves the loop
                // forward.
                if (end - p < P2P_ATTR_HEADER_SIZE || (ULONG)(e[p + 1] | (e[p + 2] << 8)) > end - p - P2P_ATTR_HEADER_SIZE) {
                    DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "P2P attribute %u at %u runs past its element",
                              (unsigned)e[p], (unsigned)(at + p));
                    return STATUS_INVALID_PARAMETER;
                }
                p += P2P_ATTR_HEADER_SIZE + (ULONG)(e[p + 1] | (e[p + 2] << 8));
            }
        }
        at += elementLength + 2;
    }
    // Offset 10 is the second address of the 802.11 header, the transmitter.
    out->Sender = frame + 10;
    out->Subtype = frame[30];
    out->DialogToken = frame[31];
    out->Elements = frame + P2P_PA_HEADER_SIZE;
    out->ElementsLength = length - P2P_PA_HEADER_SIZE;
    return STATUS_SUCCESS;
}

// Parses only to validate the frame and find its subtype; the handler gets the queue element
// itself, not the parsed result.
void P2PPublicAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    if (adapter == NULL || element == NULL) return;
    P2P_PA_FRAME f;
    // A length larger than the message buffer becomes 0, which the parser refuses, so bytes
    // outside Msg are never read.
    ULONG length = element->MsgLen <= MAX_MLME_MSG_LEN ? element->MsgLen : 0;
    if (!NT_SUCCESS(P2pPublicActionParse(element->Msg, length, &f))) {
        DBG_INFO(DBG_COMP_P2P, "port %u: P2P public action frame of %u bytes dropped", (unsigned)element->PortNum,
                 (unsigned)element->MsgLen);
        return;
    }
    typedef void (*P2P_PA_HANDLER)(PADAPTER_BLOCK, PMLME_QUEUE_ELEMENT);
    static constexpr P2P_PA_HANDLER kHandlers[] = {
        P2pReceGoNegoReqAction,  P2pReceGoNegoRspAction,  P2pReceGoNegoConfirmAction,
        P2pReceInviteReqAction,  P2pReceInviteRspAction,  P2pReceDevDisReqAction,
        P2pReceDevDisRspAction,  P2pReceProvisionReqAction, P2pReceProvisionRspAction};
    // Catches a subtype added without a handler, but not a wrong order: entry n must handle
    // subtype n.
    static_assert(sizeof kHandlers / sizeof kHandlers[0] == P2P_PA_PROVISION_RSP + 1, "one handler a subtype");
    kHandlers[f.Subtype](adapter, element);
}

// Writes 32 bytes unchecked, so callers test the room first. The third address is the caller's
// choice: a GO negotiation request passes the peer, its response this port's own address, and a
// discoverability request the BSSID.
void P2pPublicActionHeader(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, const UCHAR* addr3,
                           UCHAR subtype, UCHAR token, PUCHAR out) {
    HEADER_802_11 header;
    ActionFrameHeaderInit(adapter, port, &header, peer, addr3);
    MemoryCopy(out, &header, sizeof header);
    out[24] = P2P_PA_CATEGORY_PUBLIC;
    out[25] = P2P_PA_ACTION_VENDOR;
    MemoryCopy(out + 26, kP2pOui, 4);
    out[30] = subtype;
    out[31] = token;
}

// Builds the element in one piece, and writes nothing if it does not fit. The base is 17 bytes:
// id, length, four OUI bytes, a five-byte version attribute and the six-byte attribute asked for.
// A configured version of 0x20 or more adds 10, and the test option 12 more, giving 27 or 39.
ULONG P2pBuildShortWpsElement(PADAPTER_BLOCK adapter, USHORT type, USHORT value, PUCHAR out, ULONG room) {
    UCHAR version2 = adapter != NULL ? adapter->Registry.WscVersion2 : 0;
    ULONG testbed = adapter != NULL ? adapter->Registry.Wsc20Testbed : 0;
    BOOLEAN extension = version2 >= 0x20 ? TRUE : FALSE;
    // The test attribute goes out only together with the version extension, whatever the registry
    // bit says.
    BOOLEAN test = extension && (testbed & 1u) != 0 ? TRUE : FALSE;
    ULONG total = 2u + 15u + (extension ? 10u : 0u) + (test ? 12u : 0u);
    if (out == NULL || room < total) return 0;
    // WPS and P2P elements share the vendor-specific id; a receiver tells them apart by the OUI
    // and type that follow.
    out[0] = P2P_IE_ID;
    out[1] = (UCHAR)(total - 2);
    MemoryCopy(out + 2, kWpsOui, 4);
    PutBe16(out + 6, WPS_ATTR_VERSION);
    PutBe16(out + 8, 1);
    out[10] = 0x10;
    PutBe16(out + 11, type);
    PutBe16(out + 13, 2);
    PutBe16(out + 15, value);
    ULONG at = 17;
    if (extension) {
        const UCHAR ext[10] = {0x10, 0x49, 0x00, 0x06, 0x00, 0x37, 0x2A, 0x00, 0x01, version2};
        MemoryCopy(out + at, ext, sizeof ext);
        at += sizeof ext;
    }
    if (test) {
        const UCHAR t[12] = {0x10, 0xFE, 0x00, 0x08, 'V', '5', '.', '7', 'T', 'E', 'S', 'T'};
        MemoryCopy(out + at, t, sizeof t);
        at += sizeof t;
    }
    return at;
}

// Needs a valid peer table index, because the password id can come from that record. The dialog
// token is always 1. Unlike the answers, the request leaves the stored group capability unchanged
// and works on a copy.
ULONG P2PMakeGONegoReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex, const UCHAR* peerAddress,
                       PUCHAR out, ULONG room) {
    if (peerIndex >= P2P_PEER_TABLE_SIZE || adapter == NULL || adapter->P2p == NULL || port == NULL ||
        peerAddress == NULL || !Fits(out, room)) {
        return 0;
    }
    const P2P_PEER_ENTRY* peer = &adapter->P2p->Tables.Peer[peerIndex];
    P2P_PORT_STATE* p2p = &port->P2p;
    P2pPublicActionHeader(adapter, port, peerAddress, peerAddress, P2P_PA_GO_NEG_REQ, 1, out);
    P2P_PA_WRITER w;
    WriterInit(&w, adapter, port, out, room, P2P_PA_HEADER_SIZE);
    OpenElement(&w);
    UCHAR group = *StoredGroupCapability(port);
    group = p2p->P2pState == P2P_ANY_IN_FORMATION_AS_GO ? (UCHAR)(group | P2P_GROUP_CAP_GO)
                                                        : (UCHAR)(group & ~P2P_GROUP_CAP_GO);
    CapabilityAttr(&w, (UCHAR)(group | P2P_GROUP_CAP_FORMATION));
    // Bits 1 and up carry the intent, bit 0 the tie-breaker. Intent 7 gives 0x0E or, when the
    // random byte is even, 0x0F; intent 15 always gives 0x1E.
    UCHAR intent = (UCHAR)(p2p->GoIntent << 1);
    if (p2p->GoIntent != 15 && (RandomLfsrByte(adapter) & 1u) == 0) intent |= 1;
    Attr(&w, P2P_ATTR_GO_INTENT, &intent);
    ConfigTimeoutAttr(&w, port->P2pFrames.GoConfigTimeout, port->P2pFrames.ClientConfigTimeout);
    Attr(&w, P2P_ATTR_LISTEN_CHANNEL, &p2p->ListenChannel);
    Attr(&w, P2P_ATTR_INTENDED_INTERFACE, port->OwnMacAddress);
    ChannelListAttr(&w);
    Attr(&w, P2P_ATTR_DEVICE_INFO, port->OwnMacAddress);
    OperatingChannelAttr(&w, p2p->OperatingChannel);
    // Left out if either time is zero or the control bit is off. No source is passed, so
    // P2pBuildAttribute has only the port and adapter to work from.
    if (p2p->ExtListenPeriod != 0 && p2p->ExtListenInterval != 0 &&
        (port->Cfg.WifiDirectControl & P2P_CONTROL_EXT_LISTEN_TIMING) != 0) {
        Attr(&w, P2P_ATTR_EXT_LISTEN_TIMING, NULL);
    }
    // Closed early, so that the WPS element below stands beside the P2P element and not inside it.
    CloseElement(&w);
    // The device password id: from the config method chosen with the peer,
    // else the one chosen for the connection.
    USHORT passwordId = p2p->RequestedPasswordId;
    // With the flag set, the peer's method replaces the requested id even when it maps to 0. The
    // match is on the whole value and not on single bits: 8 gives 1 and 128 gives 4, but 12 (4 and
    // 8 together) gives 0.
    if ((peer->Flags & 0x01u) != 0) {
        USHORT m = peer->ConfigMethods;
        passwordId = (m == 4 || m == 8) ? 1 : (m == 128 ? 4 : 0);
    }
    WpsElement(&w, WPS_ATTR_DEVICE_PASSWORD_ID, passwordId);
    return Finish(&w, "GO negotiation request");
}

// The token and the intent byte come from the request being answered. P2pState must already say
// whether this device becomes the owner, since the capability and the Group ID depend on it.
ULONG P2PMakeGONegoRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, USHORT passwordId,
                       UCHAR token, UCHAR requestIntent, UCHAR status, PUCHAR out, ULONG room) {
    if (port == NULL || peerAddress == NULL || !Fits(out, room)) return 0;
    P2P_PORT_STATE* p2p = &port->P2p;
    P2pPublicActionHeader(adapter, port, peerAddress, port->OwnMacAddress, P2P_PA_GO_NEG_RSP, token, out);
    P2P_PA_WRITER w;
    WriterInit(&w, adapter, port, out, room, P2P_PA_HEADER_SIZE);
    OpenElement(&w);
    Attr(&w, P2P_ATTR_STATUS, &status);
    AnswerCapabilityAttr(&w, status);
    // Equal intents: the requester's tie-breaker inverted.
    UCHAR intent = (UCHAR)(requestIntent >> 1) != p2p->GoIntent ? (UCHAR)(p2p->GoIntent << 1)
                                                                : (UCHAR)(requestIntent ^ 1u);
    Attr(&w, P2P_ATTR_GO_INTENT, &intent);
    ConfigTimeoutAttr(&w, port->P2pFrames.GoConfigTimeout, port->P2pFrames.ClientConfigTimeout);
    OperatingChannelAttr(&w, p2p->OperatingChannel);
    Attr(&w, P2P_ATTR_LISTEN_CHANNEL, &p2p->ListenChannel);
    Attr(&w, P2P_ATTR_INTENDED_INTERFACE, port->OwnMacAddress);
    ChannelListAttr(&w);
    Attr(&w, P2P_ATTR_DEVICE_INFO, port->OwnMacAddress);
    if (p2p->P2pState == P2P_ANY_IN_FORMATION_AS_GO) Attr(&w, P2P_ATTR_GROUP_ID, port->OwnMacAddress);
    CloseElement(&w);
    WpsElement(&w, WPS_ATTR_DEVICE_PASSWORD_ID, passwordId);
    return Finish(&w, "GO negotiation response");
}

// Also serves as the room and address check of P2pBuildGONegoConfirm. Byte 33, the element length,
// is not written here: that builder opens the element again at offset 32 and CloseElement fills it
// in.
ULONG P2PMakeGONegoConfirmHeader(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, UCHAR token,
                                 PUCHAR out, ULONG room) {
    if (port == NULL || peerAddress == NULL || out == NULL || room < P2P_PA_HEADER_SIZE + P2P_IE_HEADER_SIZE) return 0;
    P2pPublicActionHeader(adapter, port, peerAddress, peerAddress, P2P_PA_GO_NEG_CONFIRM, token, out);
    out[32] = P2P_IE_ID;
    MemoryCopy(out + 34, kP2pOui, 4);
    return P2P_PA_HEADER_SIZE + P2P_IE_HEADER_SIZE;
}

// Besides building the frame, this moves the peer record on, so it should be called only for a
// confirmation that is really going out.
ULONG P2pBuildGONegoConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR token, UCHAR peerIndex,
                            const UCHAR* peerAddress, UCHAR status, PUCHAR out, ULONG room) {
    if (peerIndex >= P2P_PEER_TABLE_SIZE || adapter == NULL || adapter->P2p == NULL || port == NULL) return 0;
    P2P_PEER_ENTRY* peer = &adapter->P2p->Tables.Peer[peerIndex];
    if (P2PMakeGONegoConfirmHeader(adapter, port, peerAddress, token, out, room) == 0) return 0;
    P2P_PA_WRITER w;
    WriterInit(&w, adapter, port, out, room, P2P_PA_HEADER_SIZE);
    OpenElement(&w);
    Attr(&w, P2P_ATTR_STATUS, &status);
    AnswerCapabilityAttr(&w, status);
    // A peer in the client role makes this device the owner, which names its own operating channel
    // and the group. Otherwise the channel kept in the peer's record is repeated and no Group ID
    // is sent.
    if (peer->Role == P2P_PEER_ROLE_CLIENT) {
        OperatingChannelAttr(&w, port->P2p.OperatingChannel);
        ChannelListAttr(&w);
        Attr(&w, P2P_ATTR_GROUP_ID, port->OwnMacAddress);
    } else {
        OperatingChannelAttr(&w, peer->Channel);
        ChannelListAttr(&w);
    }
    ULONG length = Finish(&w, "GO negotiation confirmation");
    // The record changes only when the frame was built. It happens before SendBuilt hands the
    // frame over, so the record is already waiting when the transmit hook looks for it.
    if (length != 0) {
        peer->State = P2PSTATE_WAIT_GO_COMFIRM_ACK;
        peer->NegotiationWord = 0;
    }
    return length;
}

ULONG P2pBuildInviteReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR flags, const UCHAR* peerAddress,
                        PUCHAR out, ULONG room) {
    if (port == NULL || peerAddress == NULL || !Fits(out, room)) return 0;
    P2P_PORT_STATE* p2p = &port->P2p;
    P2P_FRAME_PORT_STATE* f = &port->P2pFrames;
    // Each request takes a new token, 255 wrapping to 0. The counter is shared with the
    // discoverability request, and a token is used up even if the build fails later.
    f->DialogToken = (UCHAR)(f->DialogToken + 1);
    P2pPublicActionHeader(adapter, port, peerAddress, peerAddress, P2P_PA_INVITE_REQ, f->DialogToken, out);
    P2P_PA_WRITER w;
    WriterInit(&w, adapter, port, out, room, P2P_PA_HEADER_SIZE);
    OpenElement(&w);
    BOOLEAN client = p2p->P2pState == P2P_I_AM_CLIENT_OP ? TRUE : FALSE;
    // No owner timeout is announced when the group already runs or this device is an autonomous
    // owner. The `>=` depends on the order of the state values: each state from P2P_I_AM_GO_OP
    // upward counts as running.
    UCHAR go = (p2p->GoIntent == P2P_AUTONOMOUS_GO_INTENT || p2p->P2pState >= P2P_I_AM_GO_OP) ? 0 : f->GoConfigTimeout;
    ConfigTimeoutAttr(&w, go, client ? 0 : f->ClientConfigTimeout);
    // Kept in the port as well as sent, so the flags of the last invitation remain available after
    // the frame is gone.
    f->InvitationFlags = flags;
    Attr(&w, P2P_ATTR_INVITATION_FLAGS, &flags);
    // A client names the channel it is on, and role 1 the stored group channel. In the other cases
    // the attribute is left out.
    if (client) {
        OperatingChannelAttr(&w, port->Channel);
    } else if (role == 1) {
        OperatingChannelAttr(&w, f->GroupOperatingChannel);
    }
    // Only role 2 with flags 1 goes without a BSSID. A client gives the BSSID of the group it
    // belongs to, any other inviter its own address.
    if (!(role == 2 && flags == 1)) Attr(&w, P2P_ATTR_GROUP_BSSID, client ? f->GroupBssid : port->OwnMacAddress);
    ChannelListAttr(&w);
    Attr(&w, P2P_ATTR_GROUP_ID, p2p->GoDeviceAddress);
    Attr(&w, P2P_ATTR_DEVICE_INFO, port->OwnMacAddress);
    return Finish(&w, "invitation request");
}

ULONG P2pBuildInviteRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR token, const UCHAR* peerAddress,
                        const UCHAR* groupBssid, UCHAR operatingChannel, UCHAR status, PUCHAR out, ULONG room) {
    if (port == NULL || peerAddress == NULL || !Fits(out, room)) return 0;
    P2pPublicActionHeader(adapter, port, peerAddress, port->OwnMacAddress, P2P_PA_INVITE_RSP, token, out);
    P2P_PA_WRITER w;
    WriterInit(&w, adapter, port, out, room, P2P_PA_HEADER_SIZE);
    OpenElement(&w);
    Attr(&w, P2P_ATTR_STATUS, &status);
    ConfigTimeoutAttr(&w, port->P2pFrames.GoConfigTimeout, port->P2pFrames.ClientConfigTimeout);
    // The channel and BSSID are given only when role 1 accepts; a refusal carries neither. Without
    // a BSSID from the caller, the port's own address stands in.
    if (role == 1 && status == 0) {
        OperatingChannelAttr(&w, operatingChannel);
        Attr(&w, P2P_ATTR_GROUP_BSSID, groupBssid != NULL ? groupBssid : port->OwnMacAddress);
    }
    ChannelListAttr(&w);
    return Finish(&w, "invitation response");
}

// The frame goes to `destination`, while `target` is the device named in the Device ID attribute.
// The token comes from the port's counter, so the caller does not supply one.
ULONG P2pBuildDeviceDiscoverabilityReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* destination,
                                       const UCHAR* bssid, const UCHAR* target, PUCHAR out, ULONG room) {
    if (port == NULL || destination == NULL || bssid == NULL || target == NULL || !Fits(out, room)) return 0;
    P2P_FRAME_PORT_STATE* f = &port->P2pFrames;
    f->DialogToken = (UCHAR)(f->DialogToken + 1);
    P2pPublicActionHeader(adapter, port, destination, bssid, P2P_PA_DEV_DISC_REQ, f->DialogToken, out);
    P2P_PA_WRITER w;
    WriterInit(&w, adapter, port, out, room, P2P_PA_HEADER_SIZE);
    OpenElement(&w);
    Attr(&w, P2P_ATTR_DEVICE_ID, target);
    return Finish(&w, "device discoverability request");
}

// Carries nothing but the status; `token` has to be that of the request for the other side to
// match the two.
ULONG P2pBuildDeviceDiscoverabilityRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status, UCHAR token,
                                       const UCHAR* destination, PUCHAR out, ULONG room) {
    if (port == NULL || destination == NULL || !Fits(out, room)) return 0;
    P2pPublicActionHeader(adapter, port, destination, destination, P2P_PA_DEV_DISC_RSP, token, out);
    P2P_PA_WRITER w;
    WriterInit(&w, adapter, port, out, room, P2P_PA_HEADER_SIZE);
    OpenElement(&w);
    Attr(&w, P2P_ATTR_STATUS, &status);
    return Finish(&w, "device discoverability response");
}

ULONG P2pBuildProvisionReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT method, UCHAR token,
                           const UCHAR* peerAddress, PUCHAR out, ULONG room) {
    if (port == NULL || peerAddress == NULL || !Fits(out, room)) return 0;
    P2pPublicActionHeader(adapter, port, peerAddress, peerAddress, P2P_PA_PROVISION_REQ, token, out);
    P2P_PA_WRITER w;
    WriterInit(&w, adapter, port, out, room, P2P_PA_HEADER_SIZE);
    // The WPS element comes first here, which works because no P2P element is open yet.
    WpsElement(&w, WPS_ATTR_CONFIG_METHODS, method);
    OpenElement(&w);
    CapabilityAttr(&w, *StoredGroupCapability(port));
    Attr(&w, P2P_ATTR_DEVICE_INFO, port->OwnMacAddress);
    // To a peer group owner: its Group ID, from the peer record.
    UCHAR index = adapter != NULL && adapter->P2p != NULL ? P2pPeerTabSearch(adapter, peerAddress) : P2P_TABLE_NONE;
    if (index < P2P_PEER_TABLE_SIZE) {
        const P2P_PEER_ENTRY* peer = &adapter->P2p->Tables.Peer[index];
        if (peer->Role == P2P_PEER_ROLE_GO) {
            UCHAR body[6 + P2P_SSID_MAX];
            // The stored length is capped so that the copy stays inside `body`. A nine-character
            // SSID gives a 15-byte body, 18 bytes with the attribute header.
            ULONG k = peer->SsidLength <= P2P_SSID_MAX ? peer->SsidLength : P2P_SSID_MAX;
            MemoryCopy(body, peer->DeviceAddress, 6);
            MemoryCopy(body + 6, peer->Ssid, k);
            RawAttr(&w, P2P_ATTR_GROUP_ID, body, 6 + k);
        }
    }
    return Finish(&w, "provision discovery request");
}

// The response has no P2P element, only a WPS one. A method of 0 yields a WPS element with just
// its OUI, which ends the frame at 32 + 6 = 38 bytes; any other method is put into the short
// element.
ULONG P2pBuildProvisionRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT method, UCHAR token,
                           const UCHAR* peerAddress, PUCHAR out, ULONG room) {
    if (port == NULL || peerAddress == NULL || !Fits(out, room)) return 0;
    P2pPublicActionHeader(adapter, port, peerAddress, port->OwnMacAddress, P2P_PA_PROVISION_RSP, token, out);
    P2P_PA_WRITER w;
    WriterInit(&w, adapter, port, out, room, P2P_PA_HEADER_SIZE);
    if (method == 0) {
        if (room - w.At < 6) return 0;
        out[w.At] = P2P_IE_ID;
        out[w.At + 1] = 4;
        MemoryCopy(out + w.At + 2, kWpsOui, 4);
        return w.At + 6;
    }
    WpsElement(&w, WPS_ATTR_CONFIG_METHODS, method);
    return Finish(&w, "provision discovery response");
}

// ---- senders ------------------------------------------------------------------------

namespace {

// Each argument block lets a builder with its own parameter list fit the single P2P_PA_BUILD
// signature. The pointers are borrowed, and need to stay valid only until SendBuilt returns.
typedef struct _CONFIRM_ARGS {
    UCHAR Token;
    UCHAR PeerIndex;
    const UCHAR* Peer;
    UCHAR Status;
} CONFIRM_ARGS;
ULONG BuildConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const void* a, PUCHAR out, ULONG room) {
    const CONFIRM_ARGS* c = (const CONFIRM_ARGS*)a;
    return P2pBuildGONegoConfirm(adapter, port, c->Token, c->PeerIndex, c->Peer, c->Status, out, room);
}

typedef struct _INVITE_ARGS {
    UCHAR Role;
    // The invitation flags for a request, the dialog token for a response. The senders fill the
    // block by position, and neighbouring UCHAR fields swapped by mistake would still compile.
    UCHAR FlagsOrToken;
    const UCHAR* Peer;
    const UCHAR* Bssid;
    UCHAR Channel;
    UCHAR Status;
} INVITE_ARGS;
ULONG BuildInviteReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const void* a, PUCHAR out, ULONG room) {
    const INVITE_ARGS* i = (const INVITE_ARGS*)a;
    return P2pBuildInviteReq(adapter, port, i->Role, i->FlagsOrToken, i->Peer, out, room);
}
ULONG BuildInviteRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const void* a, PUCHAR out, ULONG room) {
    const INVITE_ARGS* i = (const INVITE_ARGS*)a;
    return P2pBuildInviteRsp(adapter, port, i->Role, i->FlagsOrToken, i->Peer, i->Bssid, i->Channel, i->Status, out,
                             room);
}

// Shared by both discoverability frames: the request uses the three addresses, the response only
// Destination, Status and Token.
typedef struct _DISC_ARGS {
    const UCHAR* Destination;
    const UCHAR* Bssid;
    const UCHAR* Target;
    UCHAR Status;
    UCHAR Token;
} DISC_ARGS;
ULONG BuildDiscReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const void* a, PUCHAR out, ULONG room) {
    const DISC_ARGS* d = (const DISC_ARGS*)a;
    return P2pBuildDeviceDiscoverabilityReq(adapter, port, d->Destination, d->Bssid, d->Target, out, room);
}
ULONG BuildDiscRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const void* a, PUCHAR out, ULONG room) {
    const DISC_ARGS* d = (const DISC_ARGS*)a;
    return P2pBuildDeviceDiscoverabilityRsp(adapter, port, d->Status, d->Token, d->Destination, out, room);
}

typedef struct _PROVISION_ARGS {
    USHORT Method;
    UCHAR Token;
    const UCHAR* Peer;
} PROVISION_ARGS;
ULONG BuildProvisionReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const void* a, PUCHAR out, ULONG room) {
    const PROVISION_ARGS* p = (const PROVISION_ARGS*)a;
    return P2pBuildProvisionReq(adapter, port, p->Method, p->Token, p->Peer, out, room);
}
ULONG BuildProvisionRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const void* a, PUCHAR out, ULONG room) {
    const PROVISION_ARGS* p = (const PROVISION_ARGS*)a;
    return P2pBuildProvisionRsp(adapter, port, p->Method, p->Token, p->Peer, out, room);
}

}  // namespace

// Reports no length, unlike the other senders. The peer record moves to its waiting state while
// the frame is built, so it has changed even if the hand-over then fails.
NTSTATUS P2PSendGONegoConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR token, UCHAR peerIndex,
                              const UCHAR* peerAddress, UCHAR status) {
    const CONFIRM_ARGS a = {token, peerIndex, peerAddress, status};
    return SendBuilt(adapter, port, P2P_PA_GO_NEG_CONFIRM, BuildConfirm, &a, NULL);
}

NTSTATUS P2PMakeInviteReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR flags,
                          const UCHAR* peerAddress, PULONG outLength) {
    // The BSSID, channel and status are placeholders that BuildInviteReq does not read; the
    // request takes its channel and BSSID from the port.
    const INVITE_ARGS a = {role, flags, peerAddress, NULL, 0, 0};
    return SendBuilt(adapter, port, P2P_PA_INVITE_REQ, BuildInviteReq, &a, outLength);
}

NTSTATUS P2PMakeInviteRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR token, const UCHAR* peerAddress,
                          const UCHAR* groupBssid, UCHAR operatingChannel, UCHAR status, PULONG outLength) {
    const INVITE_ARGS a = {role, token, peerAddress, groupBssid, operatingChannel, status};
    return SendBuilt(adapter, port, P2P_PA_INVITE_RSP, BuildInviteRsp, &a, outLength);
}

NTSTATUS P2PSendDeviceDiscoverabilityReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* destination,
                                         const UCHAR* bssid, const UCHAR* target, PULONG outLength) {
    // Status and token are unused for a request, whose token is drawn inside the builder.
    const DISC_ARGS a = {destination, bssid, target, 0, 0};
    return SendBuilt(adapter, port, P2P_PA_DEV_DISC_REQ, BuildDiscReq, &a, outLength);
}

NTSTATUS P2PSendDeviceDiscoverabilityRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status, UCHAR token,
                                         const UCHAR* destination, PULONG outLength) {
    const DISC_ARGS a = {destination, NULL, NULL, status, token};
    return SendBuilt(adapter, port, P2P_PA_DEV_DISC_RSP, BuildDiscRsp, &a, outLength);
}

// The token comes from the caller here, not from the port's counter as with invitations, so the
// caller has to keep it to recognise the response.
NTSTATUS P2PSendProvisionReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT method, UCHAR token,
                             const UCHAR* peerAddress, PULONG outLength) {
    const PROVISION_ARGS a = {method, token, peerAddress};
    return SendBuilt(adapter, port, P2P_PA_PROVISION_REQ, BuildProvisionReq, &a, outLength);
}

// `token` should repeat the one from the request being answered. A `method` of 0 is a valid
// argument and produces the bare WPS element.
NTSTATUS P2PSendProvisionRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT method, UCHAR token,
                             const UCHAR* peerAddress, PULONG outLength) {
    const PROVISION_ARGS a = {method, token, peerAddress};
    return SendBuilt(adapter, port, P2P_PA_PROVISION_RSP, BuildProvisionRsp, &a, outLength);
}
