// The P2P element writer, builder and parser (see P2pIe.h).
#include "Common/p2p/P2pIe.h"

#include "Common/FwReader.h"
#include "Common/RegDomain.h"
#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pPortState.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// The three OUI bytes and the type byte are kept together, so one four-byte compare or copy covers
// both. P2P and WPS elements share element id 221, and these four bytes are what tells them apart.
const UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
const UCHAR kWpsOui[4] = {0x00, 0x50, 0xF2, 0x04};
// Country string of the channel attributes: "GL" and the global table (4).
const UCHAR kCountry[3] = {'G', 'L', 0x04};

// Attributes the element builder writes in one frame, at most.
#define P2P_IE_ATTRS_MAX 8u
// Channels a device port's own scan list may hold.
#define P2P_SOURCE_CHANNELS_MAX 63u
// A Group Info client descriptor: length byte and 28 + 8c + m bytes.
#define P2P_CLIENT_DESCRIPTOR_FIXED 29u

// The answer decides more than a label: it selects the capability source, the secondary types in
// Device Info and whether an Operating Channel source is five ready bytes or one channel number.
BOOLEAN IsWifiDirectPort(const PORT_BLOCK* port) {
    ULONG type = PortTypeWhole(port);
    return (type == PORT_TYPE_P2P_DEVICE || type == PORT_TYPE_P2P_GO || type == PORT_TYPE_P2P_CLIENT) ? TRUE : FALSE;
}
BOOLEAN IsStaOrApPort(const PORT_BLOCK* port) {
    ULONG type = PortTypeWhole(port);
    return (type == PORT_TYPE_STATION || type == PORT_TYPE_SOFT_AP) ? TRUE : FALSE;
}

// WPS fields, including those embedded in Device Info and the client descriptors, go high byte
// first, while P2P attribute lengths go through PutLe16. Mixing the two helpers gives a length the
// receiver reads with its bytes swapped.
void PutBe16(PUCHAR p, USHORT v) {
    p[0] = (UCHAR)(v >> 8);
    p[1] = (UCHAR)v;
}
USHORT GetBe16(const UCHAR* p) { return (USHORT)((p[0] << 8) | p[1]); }

// The length counts the body alone, without the three bytes of id and length.
void WriteHeader(PUCHAR out, UCHAR id, ULONG length) {
    out[0] = id;
    PutLe16(&out[1], (USHORT)length);
}

// The P2P device address of this adapter: the device port's, else the
// port's own (no device port yet, e.g. a soft AP alone).
const UCHAR* OwnDeviceAddress(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // The order of the tests matters, as each pointer is checked before it is followed. Only the
    // final fallback uses `port`, which must therefore not be NULL.
    if (adapter != NULL && adapter->P2p != NULL && adapter->P2p->DevicePort != NULL) {
        return adapter->P2p->DevicePort->OwnMacAddress;
    }
    return port->OwnMacAddress;
}

// Gives NULL for a number outside the port table and also when the table slot itself is empty, so
// callers must test the result before using it.
PPORT_BLOCK LinkedDevicePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    ULONG n = port->P2p.DevicePortNumber;
    if (adapter == NULL || n >= KQ_MAX_PORTS) return NULL;
    return adapter->Ports[n];
}

// Both helpers clamp the stored counts to the array sizes. Length calculation and writing both use
// them, so an oversized count can neither read past the arrays nor make the two disagree.
ULONG NameLength(ULONG length) { return length < P2P_DEVICE_NAME_MAX ? length : P2P_DEVICE_NAME_MAX; }
ULONG SecondaryCount(const PORT_BLOCK* port) {
    ULONG n = port->P2p.SecondaryTypeCount;
    return n < P2P_SECONDARY_TYPES_MAX ? n : P2P_SECONDARY_TYPES_MAX;
}

// P2P Device Info body:
//   device address (6) | config methods (2, high byte first) |
//   primary type (8) | secondary count (1) | secondary types (8 each) |
//   0x1011 (2) | name length (2) | name
ULONG DeviceInfoLength(PPORT_BLOCK port, BOOLEAN withSecondary) {
    // Must match WriteDeviceInfo byte for byte, because the room check relies on this figure
    // alone. The fixed 21 bytes are 6 address, 2 methods, 8 primary type, 1 count and 4 name
    // header. Two secondary types and a 10-byte name give 21 + 16 + 10 = 47.
    ULONG s = withSecondary ? SecondaryCount(port) * P2P_DEVICE_TYPE_SIZE : 0;
    return 21u + s + NameLength(port->P2p.DeviceNameLength);
}

// Does no room check of its own: P2pBuildAttribute has already compared DeviceInfoLength with the
// space left. A field added here must be added there as well.
void WriteDeviceInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, PUCHAR b) {
    const P2P_PORT_STATE* p2p = &port->P2p;
    BOOLEAN wfd = IsWifiDirectPort(port);
    MemoryCopy(b, address, 6);
    PutBe16(b + 6, p2p->ConfigMethods);
    const UCHAR* primary = p2p->PrimaryDeviceType;
    // A port that is not a Wi-Fi Direct port describes itself by a WPS device type, and which of
    // the two depends on whether its linked device port currently has the group owner sub mode.
    // Without a linked port the plain WPS type is used.
    if (!wfd) {
        PPORT_BLOCK linked = LinkedDevicePort(adapter, port);
        primary = (linked != NULL && PortSubModeWhole(linked) == PORT_SUBTYPE_P2P_GO) ? p2p->GoWpsPrimaryDeviceType
                                                                                      : p2p->WpsPrimaryDeviceType;
    }
    MemoryCopy(b + 8, primary, P2P_DEVICE_TYPE_SIZE);
    // The same port test decides the secondary types here and in DeviceInfoLength; other ports
    // send a count of 0 and no list.
    ULONG count = wfd ? SecondaryCount(port) : 0;
    b[16] = (UCHAR)count;
    ULONG at = 17;
    for (ULONG i = 0; i < count; i++, at += P2P_DEVICE_TYPE_SIZE) {
        MemoryCopy(b + at, p2p->SecondaryTypes[i], P2P_DEVICE_TYPE_SIZE);
    }
    ULONG m = NameLength(p2p->DeviceNameLength);
    // `at` now stands behind the last secondary type. With two types it is 17 + 16 = 33, so the
    // name header fills bytes 33 to 36 and the name starts at 37.
    PutBe16(b + at, WPS_ATTR_DEVICE_NAME);
    PutBe16(b + at + 2, (USHORT)m);
    MemoryCopy(b + at + 4, p2p->DeviceName, m);
}

// Listen Channel body, also the Operating Channel of a port that is not a
// Wi-Fi Direct port: "GL", 4, class, channel.
void WriteChannelBody(PUCHAR b, UCHAR channel) {
    MemoryCopy(b, kCountry, 3);
    b[3] = P2pChannelToOperatingClass(channel);
    b[4] = channel;
}

}  // namespace

// The tests run upward, so each upper bound relies on the ones before it. Channel 6 gives 81, 36
// gives 115, 52 gives 118, 100 gives 121, 149 gives 124 and 165 gives 125.
UCHAR P2pChannelToOperatingClass(UCHAR channel) {
    if (channel >= 1 && channel <= 13) return 81;
    if (channel == 14) return 82;
    if (channel <= 48) return 115;
    if (channel <= 64) return 118;
    if (channel <= 140) return 121;
    if (channel == 165 || channel == 169) return 125;
    return 124;
}

// Bodies as written ("source" is the caller's pointer):
//   0 Status, 4 GO Intent, 18 Invitation Flags   1   the source byte
//   2 Capability                                 2   device, group capability
//   3 Device ID, 7 Group BSSID, 9 Intended Intf  6   the source address
//   5 Configuration Timeout                      2   GO, client (10 ms units)
//   6 Listen Channel                             5   "GL" 4, class, channel
//   8 Extended Listen Timing                     4   1000, 4000 (no source)
//   11 Channel List                          3 + n   "GL" 4, entries
//   13 Device Info                      21 + s + m   see WriteDeviceInfo
//   15 Group ID                              6 + k   address, group SSID
//   16 P2P Interface                            13   address, 1, address
//   17 Operating Channel                         5   Wi-Fi Direct ports: the
//        5 source bytes; other ports: as Listen Channel from the source byte
ULONG P2pBuildAttribute(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR id, const UCHAR* source, PUCHAR out,
                        ULONG room) {
    // Returns the bytes written including the three-byte header, or 0 when no attribute was made.
    // Add treats 0 as a failure of the whole element, so a new attribute id needs an entry in the
    // length switch below, or its use suppresses the frame's P2P element.
    if (out == NULL || port == NULL || room < P2P_ATTR_HEADER_SIZE) return 0;
    PUCHAR b = out + P2P_ATTR_HEADER_SIZE;
    ULONG bodyRoom = room - P2P_ATTR_HEADER_SIZE;
    ULONG length = 0;
    // The first switch only fixes the body length, so that a single room check can come before any
    // body byte is written. The second switch fills the body.
    switch (id) {
    case P2P_ATTR_STATUS:
    case P2P_ATTR_GO_INTENT:
    case P2P_ATTR_INVITATION_FLAGS:
        length = 1;
        break;
    case P2P_ATTR_CAPABILITY:
    case P2P_ATTR_CONFIG_TIMEOUT:
        length = 2;
        break;
    case P2P_ATTR_DEVICE_ID:
    case P2P_ATTR_GROUP_BSSID:
    case P2P_ATTR_INTENDED_INTERFACE:
        length = 6;
        break;
    case P2P_ATTR_LISTEN_CHANNEL:
    case P2P_ATTR_OPERATING_CHANNEL:
        length = 5;
        break;
    case P2P_ATTR_EXT_LISTEN_TIMING:
        length = 4;
        break;
    case P2P_ATTR_INTERFACE:
        length = 13;
        break;
    case P2P_ATTR_DEVICE_INFO:
        length = DeviceInfoLength(port, IsWifiDirectPort(port));
        break;
    case P2P_ATTR_GROUP_ID:
        // The clamp also bounds the later copy, which takes `length - 6` bytes of the SSID. An
        // empty group SSID gives a body of just the address.
        length = 6u + (port->P2p.GroupSsidLength <= P2P_SSID_MAX ? port->P2p.GroupSsidLength : P2P_SSID_MAX);
        break;
    // The length of this list is known only after it has been built, so the case does its own room
    // checks and returns early. It also passes a NULL source on, which the entry builder accepts.
    case P2P_ATTR_CHANNEL_LIST: {
        if (bodyRoom < 3) return 0;
        ULONG n = 0;
        if (!P2pBuildChannelListEntries(adapter, port, source, &n, b + 3, bodyRoom - 3)) return 0;
        MemoryCopy(b, kCountry, 3);
        WriteHeader(out, id, 3 + n);
        return P2P_ATTR_HEADER_SIZE + 3 + n;
    }
    case P2P_ATTR_MINOR_REASON:
    case P2P_ATTR_MANAGEABILITY:
    case P2P_ATTR_NOA:
    case P2P_ATTR_GROUP_INFO:
        out[0] = id;
        return 0;
    default:
        WriteHeader(out, id, 0);
        return 0;
    }
    if (length > bodyRoom) {
        DBG_WARN(DBG_COMP_P2P, "port %u: attribute %u (%u bytes) does not fit in %u", (unsigned)port->PortNumber,
                 (unsigned)id, (unsigned)length, (unsigned)bodyRoom);
        return 0;
    }
    // Extended Listen Timing is built from constants; the remaining attributes that reach this
    // point read from `source`.
    if (source == NULL && id != P2P_ATTR_EXT_LISTEN_TIMING) return 0;
    switch (id) {
    case P2P_ATTR_LISTEN_CHANNEL:
        WriteChannelBody(b, source[0]);
        break;
    case P2P_ATTR_OPERATING_CHANNEL:
        // The source has a different size per port type. Passing a pointer to a lone channel byte
        // for a Wi-Fi Direct port would copy four bytes that do not belong to it.
        if (IsWifiDirectPort(port)) {
            MemoryCopy(b, source, 5);
        } else {
            WriteChannelBody(b, source[0]);
        }
        break;
    case P2P_ATTR_EXT_LISTEN_TIMING:
        PutLe16(b, (USHORT)P2P_EXT_LISTEN_PERIOD);
        PutLe16(b + 2, (USHORT)P2P_EXT_LISTEN_INTERVAL);
        break;
    case P2P_ATTR_INTERFACE:
        MemoryCopy(b, source, 6);
        // The count of the interface address list: one entry, which repeats the address given as
        // the device address. Together 6 + 1 + 6 = 13 bytes.
        b[6] = 1;
        MemoryCopy(b + 7, source, 6);
        break;
    case P2P_ATTR_DEVICE_INFO:
        WriteDeviceInfo(adapter, port, source, b);
        break;
    case P2P_ATTR_GROUP_ID:
        MemoryCopy(b, source, 6);
        MemoryCopy(b + 6, port->P2p.GroupSsid, length - 6);
        break;
    default:
        MemoryCopy(b, source, length);
        break;
    }
    WriteHeader(out, id, length);
    return P2P_ATTR_HEADER_SIZE + length;
}

// Returns FALSE when the entries do not fit, with the byte count still 0, though `out` may already
// hold some of them. Otherwise the count covers the entries alone, without the country string the
// caller puts in front.
BOOLEAN P2pBuildChannelListEntries(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* sourceList,
                                   PULONG byteCount, PUCHAR out, ULONG room) {
    *byteCount = 0;
    UCHAR channels[P2P_SOURCE_CHANNELS_MAX];
    ULONG count = 0;
    if (PortTypeWhole(port) == PORT_TYPE_P2P_DEVICE) {
        if (sourceList != NULL) {
            // The source list carries its channel count in byte 1 and its channels from byte 2 on.
            // The count is cut to the size of the local array before the copy.
            count = sourceList[1] <= P2P_SOURCE_CHANNELS_MAX ? sourceList[1] : P2P_SOURCE_CHANNELS_MAX;
            MemoryCopy(channels, sourceList + 2, count);
        }
    } else if (adapter != NULL) {
        CHANNEL_LIST list;
        DomainCopyChannelList(adapter, &list);
        for (ULONG i = 0; i < list.Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) channels[count++] = list.Entries[i].Channel;
    }
    // Each entry: class, count, channels; a new entry whenever the class
    // changes from the previous channel's.
    ULONG at = 0;
    ULONG countAt = 0;
    UCHAR previous = 0;
    for (ULONG i = 0; i < count; i++) {
        UCHAR cls = P2pChannelToOperatingClass(channels[i]);
        // Channels 1, 6, 36, 40 give 81, 2, 1, 6, 115, 2, 36, 40: eight bytes. Only neighbours are
        // compared, so the order 1, 36, 6 opens a second entry for class 81.
        if (i == 0 || cls != previous) {
            // A new entry needs three bytes: class, count and its first channel. `at` never passes
            // `room`, so the unsigned subtraction cannot wrap.
            if (room - at < 3) return FALSE;
            out[at] = cls;
            // Remembers where the count byte of the open entry lies; it starts at 0 and grows with
            // each channel appended.
            countAt = at + 1;
            out[countAt] = 0;
            at += 2;
            previous = cls;
        } else if (room - at < 1) {
            return FALSE;
        }
        out[at++] = channels[i];
        out[countAt]++;
    }
    // With no channels, one entry of class 0 and count 0 is written, so the attribute still has a
    // body and the caller does not see a failure.
    if (count == 0) {
        if (room < 2) return FALSE;
        out[0] = 0;
        out[1] = 0;
        at = 2;
    }
    *byteCount = at;
    return TRUE;
}

// Client Info Descriptor:
//   length | device address (6) | interface address (6) | device capability |
//   config methods (2, high byte first) | primary type (8) | count c |
//   secondary types (8 x c) | 0x1011 (2) | name length m (2) | name (m)
ULONG P2pBuildGroupInfoAttribute(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR out, ULONG room) {
    // The first port of the adapter stands in when the caller gives none.
    if (port == NULL && adapter != NULL) port = adapter->Ports[0];
    if (port == NULL || out == NULL || room < P2P_ATTR_HEADER_SIZE) return 0;
    // The attribute stays inside one element: receivers that read each
    // element on its own (and packet analysers) see every descriptor whole.
    if (room > P2P_IE_BODY_MAX) room = P2P_IE_BODY_MAX;
    ULONG at = P2P_ATTR_HEADER_SIZE;
    ULONG steps = 0;
    // The step limit ends the walk even if the list links were to form a loop.
    for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL && steps < MAC_TABLE_SIZE; e = e->Next, steps++) {
        const P2P_CLIENT_INFO* c = &e->P2pClient;
        // Listed are the valid entries that joined this group as clients and are marked as P2P
        // clients; legacy stations in the same table are passed over.
        if (!e->Valid || e->Role != MAC_ROLE_GO_CLIENT || !c->IsP2pClient) continue;
        ULONG types = c->SecondaryTypeCount <= P2P_CLIENT_SECONDARY_MAX ? c->SecondaryTypeCount : P2P_CLIENT_SECONDARY_MAX;
        ULONG m = NameLength(c->DeviceNameLength);
        ULONG size = P2P_CLIENT_DESCRIPTOR_FIXED + types * P2P_DEVICE_TYPE_SIZE + m;
        // The size is known before a byte is written, so a client goes in whole or not at all. The
        // walk continues after a miss, since a later client with a shorter name or fewer types may
        // still fit.
        if (room - at < size) {
            DBG_WARN(DBG_COMP_P2P, "port %u: client %02x:%02x:%02x:%02x:%02x:%02x left out of the group info (%u bytes left)",
                     (unsigned)port->PortNumber, c->DeviceAddress[0], c->DeviceAddress[1], c->DeviceAddress[2],
                     c->DeviceAddress[3], c->DeviceAddress[4], c->DeviceAddress[5], (unsigned)(room - at));
            continue;
        }
        PUCHAR d = out + at;
        // The length byte does not count itself. Two secondary types and a 10-byte name make a
        // descriptor of 29 + 16 + 10 = 55 bytes, with 54 stored here.
        d[0] = (UCHAR)(size - 1);
        MemoryCopy(d + 1, c->DeviceAddress, 6);
        MemoryCopy(d + 7, e->Address, 6);
        d[13] = (UCHAR)(c->DeviceCapability |
                        ((c->Flags & P2P_CLIENT_FLAG_DISCOVERABLE) ? P2P_DEVICE_CAP_CLIENT_DISCOVERABILITY : 0));
        PutBe16(d + 14, c->ConfigMethods);
        MemoryCopy(d + 16, c->PrimaryDeviceType, P2P_DEVICE_TYPE_SIZE);
        d[24] = (UCHAR)types;
        ULONG p = 25;
        for (ULONG i = 0; i < types; i++, p += P2P_DEVICE_TYPE_SIZE) {
            MemoryCopy(d + p, c->SecondaryTypes[i], P2P_DEVICE_TYPE_SIZE);
        }
        PutBe16(d + p, WPS_ATTR_DEVICE_NAME);
        PutBe16(d + p + 2, (USHORT)m);
        MemoryCopy(d + p + 4, c->DeviceName, m);
        at += size;
    }
    // The header goes in last, when the total is known. With no clients the result is a bare
    // header and a return value of 3, which AddGroupInfo does not take for a failure.
    WriteHeader(out, P2P_ATTR_GROUP_INFO, at - P2P_ATTR_HEADER_SIZE);
    return at;
}

// 221 | 22 | OUI | 9 | 12 | 15 | index | 0 | count/type | duration |
//   interval | start time       (a schedule: 24 bytes)
// 221 | 9 | OUI | 9 | 12 | 2 | index | CTWindow/OppPS  (OppPS only: 11)
ULONG P2pBuildNoAIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR out, ULONG room) {
    (void)adapter;
    // Returns the size of a complete element with its own header, or 0 when there is neither a
    // schedule nor opportunistic power save to announce, or no room. Nothing is written in the 0
    // cases.
    if (port == NULL || out == NULL) return 0;
    const P2P_NOA_STATE* noa = &port->P2p.Noa;
    BOOLEAN schedule = noa->DescriptorCount == 1 ? TRUE : FALSE;
    if (!schedule && (noa->CtWindowOppPs & P2P_NOA_OPP_PS) == 0) return 0;
    ULONG total = schedule ? 24u : 11u;
    if (room < total) return 0;
    out[0] = P2P_IE_ID;
    out[1] = (UCHAR)(total - 2);
    MemoryCopy(out + 2, kP2pOui, 4);
    // Nine bytes come before the attribute body: six of element header and three of attribute
    // header. That leaves 15 for a schedule and 2 for the short form.
    WriteHeader(out + 6, P2P_ATTR_NOA, total - 9);
    out[9] = noa->Index;
    if (schedule) {
        out[10] = 0;
        out[11] = noa->CountType;
        PUCHAR v = out + 12;
        // The three times go out as four bytes each, low byte first, in the order duration,
        // interval, start time. They fill bytes 12 to 23, the end of the 24-byte form.
        const ULONG values[3] = {noa->Duration, noa->Interval, noa->StartTime};
        for (ULONG i = 0; i < 3; i++, v += 4) {
            v[0] = (UCHAR)values[i];
            v[1] = (UCHAR)(values[i] >> 8);
            v[2] = (UCHAR)(values[i] >> 16);
            v[3] = (UCHAR)(values[i] >> 24);
        }
    } else {
        out[10] = noa->CtWindowOppPs;
    }
    return total;
}

namespace {

// Appends one attribute to the element being built and records where it
// starts (for the cut into elements).
typedef struct _P2P_IE_BUILD {
    PADAPTER_BLOCK Adapter;
    PPORT_BLOCK Port;
    PUCHAR Attributes;             // first attribute byte
    ULONG Room;                    // bytes from Attributes on
    ULONG Length;                  // attribute bytes written
    ULONG Starts[P2P_IE_ATTRS_MAX];
    ULONG Count;
    // Once set, later additions do nothing, so callers can add attributes in a row and test for
    // failure once at the end.
    BOOLEAN Failed;
} P2P_IE_BUILD;

void Add(P2P_IE_BUILD* b, UCHAR id, const UCHAR* source) {
    if (b->Failed || b->Count >= P2P_IE_ATTRS_MAX) return;
    // The room passed is what remains behind the attributes already written, so an attribute
    // cannot overrun the element buffer.
    ULONG n = P2pBuildAttribute(b->Adapter, b->Port, id, source, b->Attributes + b->Length, b->Room - b->Length);
    if (n == 0) {
        b->Failed = TRUE;
        return;
    }
    // The start is recorded before the length grows; CutIntoElements depends on these offsets
    // rising in the order of writing.
    b->Starts[b->Count++] = b->Length;
    b->Length += n;
}

void AddGroupInfo(P2P_IE_BUILD* b) {
    if (b->Failed || b->Count >= P2P_IE_ATTRS_MAX) return;
    ULONG n = P2pBuildGroupInfoAttribute(b->Adapter, b->Port, b->Attributes + b->Length, b->Room - b->Length);
    if (n == 0) {
        b->Failed = TRUE;
        return;
    }
    b->Starts[b->Count++] = b->Length;
    b->Length += n;
}

// Cuts the attribute run into elements of at most P2P_IE_BODY_MAX bytes at
// attribute boundaries, and writes the element headers; the run is moved up
// in place, last piece first.  (No attribute the driver writes is longer
// than one element; one that were would continue into the next element.)
// Returns the bytes of all elements, 0 when the extra headers do not fit.
ULONG CutIntoElements(P2P_IE_BUILD* b, PUCHAR element, ULONG room) {
    ULONG ends[16];
    ULONG pieces = 0;
    ULONG start = 0;
    // The first test makes the loop run once even for an empty run. An element without attributes
    // is then still written as a six-byte header.
    while (pieces == 0 || start < b->Length) {
        ULONG end = b->Length;
        if (b->Length - start > P2P_IE_BODY_MAX) {
            end = start + P2P_IE_BODY_MAX;
            // Searches from the last attribute back for the furthest start that still keeps the
            // piece within the limit. Starts at 0, 100 and 200, a total of 300 and a limit between
            // 200 and 299 give a cut at 200. If no start qualifies, the cut at the limit stands.
            for (ULONG i = b->Count; i-- > 0;) {
                if (b->Starts[i] > start && b->Starts[i] <= start + P2P_IE_BODY_MAX) {
                    end = b->Starts[i];
                    break;
                }
            }
        }
        if (pieces == sizeof ends / sizeof ends[0]) return 0;
        ends[pieces++] = end;
        start = end;
    }
    // The run was written behind space for one header. Every piece needs its own, so the total is
    // checked before anything is moved.
    ULONG total = b->Length + pieces * P2P_IE_HEADER_SIZE;
    if (total > room) return 0;
    // Piece k moves up by k headers. In a run of 300 cut at 200, piece 1 moves from offset 206 to
    // 212 and its header takes 206 to 211. Going from the last piece down keeps a piece from
    // overwriting one not yet moved.
    for (ULONG k = pieces; k-- > 0;) {
        ULONG from = k == 0 ? 0 : ends[k - 1];
        ULONG size = ends[k] - from;
        PUCHAR src = element + P2P_IE_HEADER_SIZE + from;
        PUCHAR dst = element + from + (k + 1) * P2P_IE_HEADER_SIZE;
        // Source and destination can overlap with the destination higher, so the bytes are copied
        // from the end downward; a forward copy would read bytes it had already replaced.
        for (ULONG i = size; i-- > 0;) dst[i] = src[i];
        PUCHAR h = dst - P2P_IE_HEADER_SIZE;
        h[0] = P2P_IE_ID;
        // The element length counts the four bytes of OUI and type as well as the attributes, but
        // not the id and length bytes.
        h[1] = (UCHAR)(size + 4);
        MemoryCopy(h + 2, kP2pOui, 4);
    }
    return total;
}

}  // namespace

void P2pMakeP2pIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG role, UCHAR kind, PUCHAR out, PULONG outLength,
                  ULONG room) {
    *outLength = 0;
    // `*outLength` stays 0 until everything has succeeded. The header bytes written next, and
    // partial attributes after a failure, may sit in `out`, so callers must go by the length and
    // not by the buffer contents.
    if (out == NULL || room < P2P_IE_HEADER_SIZE) return;
    out[0] = P2P_IE_ID;
    out[1] = 0;
    MemoryCopy(out + 2, kP2pOui, 4);
    if (port == NULL) return;

    const P2P_PORT_STATE* p2p = &port->P2p;
    BOOLEAN wfd = IsWifiDirectPort(port);
    BOOLEAN staOrAp = IsStaOrApPort(port);
    ULONG type = PortTypeWhole(port);
    ULONG subMode = PortSubModeWhole(port);
    ULONG control = port->Cfg.WifiDirectControl;
    ULONG contextFlags = adapter != NULL && adapter->P2p != NULL ? adapter->P2p->Flags : 0;
    UCHAR capability[2];
    // Wi-Fi Direct ports announce the capabilities of their P2P state, other ports a separate
    // pair. They are copied to a local array because the bits changed below apply to this frame
    // only.
    capability[0] = wfd ? p2p->DeviceCapability : p2p->OwnDeviceCapability;
    capability[1] = wfd ? p2p->GroupCapability : p2p->OwnGroupCapability;

    P2P_IE_BUILD b;
    MemoryZero(&b, sizeof b);
    b.Adapter = adapter;
    b.Port = port;
    b.Attributes = out + P2P_IE_HEADER_SIZE;
    b.Room = room - P2P_IE_HEADER_SIZE;
    BOOLEAN withNoa = FALSE;

    if (kind == P2P_IE_KIND_ASSOC_RESPONSE) {
        // The timing attribute needs both stored values nonzero, the control bit and a station or
        // soft AP port. If one is missing, the response carries an element with no attributes.
        if (p2p->ExtListenPeriod != 0 && p2p->ExtListenInterval != 0 && (control & P2P_CONTROL_EXT_LISTEN_TIMING) &&
            staOrAp) {
            Add(&b, P2P_ATTR_EXT_LISTEN_TIMING, NULL);
        }
    } else if (kind == P2P_IE_KIND_ASSOC_REQUEST && role == 0) {
        Add(&b, P2P_ATTR_CAPABILITY, capability);
        // A Wi-Fi Direct port gives its own address, another port that of its linked device port.
        // Without a linked port the attribute is left out and the element still goes out with the
        // capability.
        PPORT_BLOCK linked = wfd ? port : LinkedDevicePort(adapter, port);
        if (linked != NULL) {
            Add(&b, P2P_ATTR_INTERFACE, linked->OwnMacAddress);
        } else {
            DBG_WARN(DBG_COMP_P2P, "port %u: no linked Wi-Fi Direct port for the interface attribute",
                     (unsigned)port->PortNumber);
        }
    } else {
        if (staOrAp && (control & P2P_CONTROL_CLIENT_DISCOVERABILITY)) {
            capability[0] |= P2P_DEVICE_CAP_CLIENT_DISCOVERABILITY;
        }
        // Requests sent through this branch carry no group capability bits. The association
        // request with role 0 took the branch above and keeps them.
        if (kind == P2P_IE_KIND_ASSOC_REQUEST || kind == P2P_IE_KIND_PROBE_REQUEST) capability[1] = 0;
        Add(&b, P2P_ATTR_CAPABILITY, capability);
        // In a probe request the Device ID names the device being looked for, the first entry of
        // the filter, and not the sender. Without a filter a probe request has no Device ID.
        if (kind == P2P_IE_KIND_PROBE_REQUEST && wfd && p2p->DeviceFilterPresent && p2p->DeviceFilterCount != 0) {
            Add(&b, P2P_ATTR_DEVICE_ID, p2p->DeviceFilter[0]);
        } else if (role != 1 && kind != P2P_IE_KIND_PROBE_REQUEST) {
            Add(&b, P2P_ATTR_DEVICE_ID, OwnDeviceAddress(adapter, port));
        }
        if (kind == P2P_IE_KIND_PROBE_REQUEST) {
            Add(&b, P2P_ATTR_LISTEN_CHANNEL, &p2p->ListenChannel);
            if (subMode == PORT_SUBTYPE_P2P_GO) {
                UCHAR operating[5];
                WriteChannelBody(operating, p2p->OperatingChannel);
                // Matches the two source forms P2pBuildAttribute expects: five ready bytes for a
                // Wi-Fi Direct port, a single channel byte for others.
                Add(&b, P2P_ATTR_OPERATING_CHANNEL, wfd ? operating : &p2p->OperatingChannel);
            }
        }
        if (kind == P2P_IE_KIND_ASSOC_REQUEST || kind == P2P_IE_KIND_PROBE_RESPONSE) {
            Add(&b, P2P_ATTR_DEVICE_INFO, OwnDeviceAddress(adapter, port));
        }
        if ((kind == P2P_IE_KIND_PROBE_REQUEST || kind == P2P_IE_KIND_PROBE_RESPONSE) && staOrAp &&
            (control & P2P_CONTROL_EXT_LISTEN_TIMING)) {
            Add(&b, P2P_ATTR_EXT_LISTEN_TIMING, NULL);
        }
        // An ordered comparison: P2P_I_AM_GO_OP and all states numbered above it count as a
        // running group, so a new state's number decides whether Group Info and the absence notice
        // are sent.
        BOOLEAN groupRuns = p2p->P2pState >= P2P_I_AM_GO_OP ? TRUE : FALSE;
        BOOLEAN goPort = PortInUseWhole(port) && type == PORT_TYPE_P2P_GO ? TRUE : FALSE;
        if (kind == P2P_IE_KIND_PROBE_RESPONSE && (groupRuns || (goPort && subMode == PORT_SUBTYPE_P2P_GO))) {
            AddGroupInfo(&b);
        }
        withNoa = (groupRuns || (goPort && (contextFlags & P2P_GROUP_FLAG_BIT3))) ? TRUE : FALSE;
    }
    // One attribute that could not be built drops the whole element; a shortened set is not sent.
    if (b.Failed) {
        DBG_WARN(DBG_COMP_P2P, "port %u: P2P element of kind %u does not fit in %u bytes", (unsigned)port->PortNumber,
                 (unsigned)kind, (unsigned)room);
        return;
    }
    ULONG written = CutIntoElements(&b, out, room);
    if (written == 0) {
        DBG_WARN(DBG_COMP_P2P, "port %u: P2P elements of kind %u do not fit in %u bytes", (unsigned)port->PortNumber,
                 (unsigned)kind, (unsigned)room);
        return;
    }
    // The absence notice is a separate element placed after the cut, so it takes no part in
    // splitting. It is optional: with no room left it adds 0 bytes and the rest still goes out.
    if (withNoa) written += P2pBuildNoAIE(adapter, port, out + written, room - written);
    *outLength = written;
}

namespace {

// Takes the P2P attributes of one element body (from the OUI type's next
// byte to the element's end).  An attribute that does not lie wholly inside
// ends the walk; one with an unexpected length is skipped.
void ParseP2pAttributes(const UCHAR* body, ULONG length, const P2P_IE_PARSE_OUTPUTS* out) {
    FW_READER r;
    FwReaderInit(&r, body, length);
    BOOLEAN deviceIdSeen = FALSE;
    // Each output pointer may be NULL, meaning the caller does not want that value. Outputs whose
    // attribute is absent keep what the caller put there, so callers must set defaults first.
    while (FwReaderRemaining(&r) >= P2P_ATTR_HEADER_SIZE) {
        UCHAR id = 0;
        USHORT len = 0;
        (void)FwReaderU8(&r, &id);
        (void)FwReaderU16(&r, &len);
        // Checked before the body pointer is used, so the cases below only need to compare `len`
        // with the offsets they read.
        if (FwReaderRemaining(&r) < len) {
            DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "attribute %u (%u bytes) runs past its element",
                      (unsigned)id, (unsigned)len);
            return;
        }
        const UCHAR* a = r.Data + r.Pos;
        (void)FwReaderSkip(&r, len);
        switch (id) {
        case P2P_ATTR_STATUS:
            if (len == 1 && out->Status != NULL) *out->Status = a[0];
            break;
        case P2P_ATTR_GO_INTENT:
            if (len == 1 && out->GoIntent != NULL) *out->GoIntent = a[0];
            break;
        case P2P_ATTR_INVITATION_FLAGS:
            if (len == 1 && out->InvitationFlags != NULL) *out->InvitationFlags = a[0];
            break;
        case P2P_ATTR_CAPABILITY:
            if (len == 2) {
                if (out->DeviceCapability != NULL) *out->DeviceCapability = a[0];
                if (out->GroupCapability != NULL) *out->GroupCapability = a[1];
            }
            break;
        case P2P_ATTR_DEVICE_ID:
            if (len == 6) {
                if (out->DeviceAddress != NULL) MemoryCopy(out->DeviceAddress, a, 6);
                deviceIdSeen = TRUE;
            }
            break;
        case P2P_ATTR_LISTEN_CHANNEL:
            // Bytes 0 to 2 are the country string and byte 3 the operating class; the channel is
            // byte 4.
            if (len == 5 && out->ListenChannel != NULL) *out->ListenChannel = a[4];
            break;
        case P2P_ATTR_OPERATING_CHANNEL:
            if (len == 5 && out->OperatingChannel != NULL) *out->OperatingChannel = a[4];
            break;
        case P2P_ATTR_GROUP_BSSID:
            if (len == 6 && out->GroupBssid != NULL) MemoryCopy(out->GroupBssid, a, 6);
            break;
        case P2P_ATTR_INTENDED_INTERFACE:
            if (len == 6 && out->InterfaceAddress != NULL) MemoryCopy(out->InterfaceAddress, a, 6);
            break;
        case P2P_ATTR_CHANNEL_LIST:
            // A useful list has at least six bytes: country string, class, count and one channel.
            // The five-byte body built for an empty list is therefore ignored here.
            if (len > 5 && out->Channels != NULL) {
                // "GL" 4, then {class, count, channels} entries.
                ULONG stored = 0;
                ULONG p = 3;
                while (p + 2 <= len) {
                    ULONG n = a[p + 1];
                    p += 2;
                    // A count larger than the attribute is cut at its end, and channels beyond
                    // ChannelsSize are stepped over without being stored. The number stored is not
                    // returned; the rest of the array stays as the caller left it.
                    for (ULONG i = 0; i < n && p < len; i++, p++) {
                        if (stored < out->ChannelsSize) out->Channels[stored++] = a[p];
                    }
                }
            }
            break;
        case P2P_ATTR_DEVICE_INFO: {
            // Each field is taken as soon as the body is long enough to hold it, so a truncated
            // Device Info still gives its address, methods and primary type.
            if (len >= 6 && out->DeviceAddress != NULL) MemoryCopy(out->DeviceAddress, a, 6);
            if (len >= 8 && out->ConfigMethods != NULL) *out->ConfigMethods = GetBe16(a + 6);
            if (len >= 16 && out->PrimaryDeviceType != NULL) MemoryCopy(out->PrimaryDeviceType, a + 8, 8);
            if (len < 17) break;
            ULONG full = a[16];
            ULONG taken = full <= P2P_CLIENT_SECONDARY_MAX ? full : P2P_CLIENT_SECONDARY_MAX;
            if (17 + taken * P2P_DEVICE_TYPE_SIZE <= len) {
                if (out->SecondaryTypeCount != NULL) *out->SecondaryTypeCount = (UCHAR)taken;
                if (out->SecondaryTypes != NULL) MemoryCopy(out->SecondaryTypes, a + 17, taken * P2P_DEVICE_TYPE_SIZE);
            }
            // The name follows the full list as sent, not the part that was kept, so its offset
            // uses `full`. With two types it is 17 + 16 = 33.
            ULONG name = 17 + full * P2P_DEVICE_TYPE_SIZE;
            if (name + 4 <= len && GetBe16(a + name) == WPS_ATTR_DEVICE_NAME) {
                ULONG m = GetBe16(a + name + 2);
                // A name above the maximum is dropped whole, with name and length left unchanged.
                // The WPS parser shortens such a name instead.
                if (m <= P2P_DEVICE_NAME_MAX && name + 4 + m <= len) {
                    if (out->DeviceName != NULL) MemoryCopy(out->DeviceName, a + name + 4, m);
                    if (out->DeviceNameLength != NULL) *out->DeviceNameLength = (UCHAR)m;
                }
            }
            break;
        }
        case P2P_ATTR_GROUP_ID:
            // The body is an address of six bytes and an SSID of 1 to P2P_SSID_MAX bytes; an empty
            // or overlong SSID makes the whole attribute ignored.
            if (out->GroupSsid != NULL && len >= 7 && len <= 6 + P2P_SSID_MAX) {
                MemoryCopy(out->GroupSsid, a + 6, len - 6u);
                if (out->GroupSsidLength != NULL) *out->GroupSsidLength = (UCHAR)(len - 6);
                // The group's address serves as the device address only if no Device ID came
                // earlier in the same element. A Device Info does not set that mark, so a Group ID
                // after it replaces the address.
                if (!deviceIdSeen && out->DeviceAddress != NULL) MemoryCopy(out->DeviceAddress, a, 6);
            }
            break;
        default:
            // 5, 8, 10, 12, 14 carry nothing the callers take; 1, 16 and
            // 19 on are not read.
            break;
        }
    }
}

}  // namespace

// The area is a run of elements.  A P2P element may come in a long form
// (length in two bytes, low byte first, OUI from offset 3) that ends the
// walk.
void P2pParseIeAttributes(const UCHAR* area, ULONG areaLength, UCHAR takeWpsName, const P2P_IE_PARSE_OUTPUTS* out) {
    if (area == NULL || out == NULL) return;
    ULONG at = 0;
    // `at` grows only by lengths already checked against the remaining bytes, so this unsigned
    // difference cannot wrap.
    while (areaLength - at >= 2) {
        const UCHAR* e = area + at;
        ULONG remaining = areaLength - at;
        ULONG length = e[1];
        // The long form is considered only when neither known OUI stands at the normal place, so
        // ordinary elements take the path below. Seven bytes are one of id, two of length and four
        // of OUI and type.
        if (e[0] == P2P_IE_ID && remaining >= 7 && !MemoryEqual(e + 2, kP2pOui, 4) &&
            !MemoryEqual(e + 2, kWpsOui, 4) && MemoryEqual(e + 3, kP2pOui, 4)) {
            // Long form: the length is unsigned; it must lie within the area.
            ULONG longLength = (ULONG)e[1] | ((ULONG)e[2] << 8);
            // The length counts OUI and type but not the three bytes before them. Bytes 0x2C, 0x01
            // give 300: the area must hold 303 bytes, and 296 of them are attributes starting at
            // offset 7.
            if (longLength < 4 || longLength + 3 > remaining) return;
            ParseP2pAttributes(e + 7, longLength - 4, out);
            return;
        }
        // An element that claims more than the area holds ends the walk; values taken from earlier
        // elements remain.
        if (length + 2 > remaining) return;
        // WPS and P2P elements write into the same outputs in the order they appear, so for a name
        // found in both the later one stands. With `takeWpsName` 1 a WPS element resets the name
        // length to 0 even if it has no name itself.
        if (e[0] == P2P_IE_ID && length >= 4 && MemoryEqual(e + 2, kWpsOui, 4)) {
            UCHAR selected = 0;
            (void)P2PParseWPSIE(e, (USHORT)(length + 2), out->WpsDevicePasswordId, out->WpsConfigMethods,
                                takeWpsName == 1 ? out->DeviceName : NULL,
                                takeWpsName == 1 ? out->DeviceNameLength : NULL, &selected, NULL, NULL);
        } else if (e[0] == P2P_IE_ID && length >= 4 && MemoryEqual(e + 2, kP2pOui, 4)) {
            ParseP2pAttributes(e + P2P_IE_HEADER_SIZE, length - 4, out);
        }
        at += length + 2;
    }
}

// WPS element: 221 | length | 00-50-F2 | 04 | attributes of type (2) and
// length (2), both high byte first.  An attribute whose body runs past the
// element ends the walk.
BOOLEAN P2PParseWPSIE(const UCHAR* element, USHORT elementLength, PUSHORT devicePasswordId, PUSHORT configMethods,
                      PUCHAR deviceName, PUCHAR deviceNameLength, PUCHAR selectedRegistrar, PUCHAR secondaryCounter,
                      PUCHAR deviceTypes) {
    // Cleared before any check, so both are 0 on a FALSE return too. The other outputs change only
    // when their attribute is found.
    if (deviceNameLength != NULL) *deviceNameLength = 0;
    if (secondaryCounter != NULL) *secondaryCounter = 0;
    if (element == NULL || elementLength < 6) return FALSE;
    if (element[0] != P2P_IE_ID || !MemoryEqual(element + 2, kWpsOui, 4)) return FALSE;
    // Six header bytes and less than one attribute header: a valid WPS element with nothing in it,
    // hence TRUE.
    if (elementLength < 10) return TRUE;
    ULONG at = 6;
    while (at + 4 <= elementLength) {
        USHORT type = GetBe16(element + at);
        ULONG len = GetBe16(element + at + 2);
        // Only types 0x1000 to 0x10FF are walked. Any other type ends the walk, and attributes
        // behind it are not read, but the result is still TRUE.
        if ((type & 0xFF00u) != 0x1000u) break;
        // The loop condition guarantees at + 4 <= elementLength, so the subtraction cannot go
        // below zero.
        if (len > elementLength - at - 4u) {
            DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_VERBOSE, "WPS attribute 0x%04x (%u bytes) runs past its element",
                      (unsigned)type, (unsigned)len);
            break;
        }
        const UCHAR* v = element + at + 4;
        switch (type) {
        case WPS_ATTR_CONFIG_METHODS:
            if (len >= 2 && configMethods != NULL) *configMethods = GetBe16(v);
            break;
        case WPS_ATTR_DEVICE_NAME: {
            // A long name is cut to the maximum. No terminator is written, so the name is valid
            // only together with its length, and the buffer must hold P2P_DEVICE_NAME_MAX bytes.
            ULONG m = len < P2P_DEVICE_NAME_MAX ? len : P2P_DEVICE_NAME_MAX;
            if (deviceName != NULL) MemoryCopy(deviceName, v, m);
            if (deviceNameLength != NULL) *deviceNameLength = (UCHAR)m;
            break;
        }
        case WPS_ATTR_DEVICE_PASSWORD_ID:
            if (len >= 2 && devicePasswordId != NULL) *devicePasswordId = GetBe16(v);
            break;
        case WPS_ATTR_SELECTED_REGISTRAR:
            if (len >= 1 && selectedRegistrar != NULL) *selectedRegistrar = v[0];
            break;
        case WPS_ATTR_PRIMARY_DEVICE_TYPE:
            // `secondaryCounter` selects what `deviceTypes` means. Without it the buffer receives
            // the one primary type and needs 8 bytes.
            if (secondaryCounter == NULL && deviceTypes != NULL && len == 8) MemoryCopy(deviceTypes, v, 8);
            break;
        case WPS_ATTR_REQUESTED_DEVICE_TYPE:
            // With a counter, requested types are collected one after another, the third at offset
            // 16. The buffer must hold 8 bytes for each of WPS_REQUESTED_TYPES_MAX types; further
            // ones are ignored.
            if (secondaryCounter != NULL && deviceTypes != NULL && len == 8 && *secondaryCounter < WPS_REQUESTED_TYPES_MAX) {
                MemoryCopy(deviceTypes + 8u * *secondaryCounter, v, 8);
                (*secondaryCounter)++;
            }
            break;
        default:
            break;
        }
        at += 4 + len;
    }
    return TRUE;
}
