// Discovery from beacons and probe responses (see P2pDiscovery.h).
#include "Common/p2p/P2pDiscovery.h"

#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGas.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pIe.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Turns a heard beacon or probe response into the records that discovery and group formation work
// from. PeerP2pBeaconProbeRspAtScan is the entry: P2pCollectScanIes regroups the frame's elements
// in one buffer, ParseFacts reads them into a P2P_SCAN_FACTS, and UpdateDisco and UpdatePeer carry
// those facts into the two tables under adapter->P2p->Tables. UpdatePeer then lets
// P2pParseGroupInfo add the clients a group owner lists, and may start a command waiting for the
// peer. P2pParseGroupInfo depends on the layout P2pCollectScanIes writes, WPS elements first and
// one P2P element with a 16-bit length behind them, so the two must change together.
const UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
const UCHAR kWpsOui[4] = {0x00, 0x50, 0xF2, 0x04};

#define FRAME_ELEMENTS_OFFSET 36u
#define FRAME_SOURCE_OFFSET 10u
#define CAPABILITY_ESS 0x0001u

// Wi-Fi Direct devices search and listen on these three channels, so a response heard there does
// not tell where a group operates. The update routines therefore do not take such a channel from a
// group owner's probe response.
BOOLEAN IsSocialChannel(UCHAR channel) { return channel == 1 || channel == 6 || channel == 11 ? TRUE : FALSE; }

// The length test comes first so that the comparison stays inside a short SSID; an SSID shorter
// than the prefix gives FALSE.
BOOLEAN StartsWithDirect(const UCHAR* ssid, UCHAR length) {
    return length >= P2P_GROUP_SSID_PREFIX_LENGTH && MemoryEqual(ssid, P2P_GROUP_SSID_PREFIX, P2P_GROUP_SSID_PREFIX_LENGTH)
               ? TRUE
               : FALSE;
}

// What the P2P and WPS elements of the frame say.
typedef struct _P2P_SCAN_FACTS {
    UCHAR GroupCapability;
    UCHAR DeviceCapability;
    // Key of the device in the peer table and, for P2P frames, in the discovery table. It comes
    // from the elements and may differ from the frame's source address, which is kept as an
    // interface address.
    UCHAR DeviceAddress[6];
    USHORT ConfigMethods;
    UCHAR DeviceName[32];
    UCHAR DeviceNameLength;
    UCHAR PrimaryDeviceType[8];
    UCHAR SecondaryTypeCount;
    UCHAR SecondaryTypes[32];
    // Used as the frame's channel when the caller passes 255 and OperatingChannel is 0.
    UCHAR ListenChannel;
    UCHAR OperatingChannel;
    UCHAR Channels[59];
    UCHAR GoIntent;
    UCHAR Status;
} P2P_SCAN_FACTS;

// Zeroes the facts before parsing, so an attribute the frame lacks reads as 0 afterwards. The
// update routines count on this when they test DeviceNameLength, SecondaryTypeCount and the
// channels for 0.
void ParseFacts(const UCHAR* elements, ULONG length, BOOLEAN probeResponse, P2P_SCAN_FACTS* f) {
    MemoryZero(f, sizeof *f);
    P2P_IE_PARSE_OUTPUTS o;
    MemoryZero(&o, sizeof o);
    o.GroupCapability = &f->GroupCapability;
    o.DeviceCapability = &f->DeviceCapability;
    o.DeviceAddress = f->DeviceAddress;
    // For a beacon this output stays null and the config methods stay 0, which is why UpdatePeer
    // does not copy them from a beacon.
    if (probeResponse) o.ConfigMethods = &f->ConfigMethods;
    o.DeviceName = f->DeviceName;
    o.DeviceNameLength = &f->DeviceNameLength;
    o.PrimaryDeviceType = f->PrimaryDeviceType;
    o.SecondaryTypeCount = &f->SecondaryTypeCount;
    o.SecondaryTypes = f->SecondaryTypes;
    o.ListenChannel = &f->ListenChannel;
    o.OperatingChannel = &f->OperatingChannel;
    o.Channels = f->Channels;
    o.ChannelsSize = sizeof f->Channels;
    o.GoIntent = &f->GoIntent;
    o.Status = &f->Status;
    P2pParseIeAttributes(elements, length, 0, &o);
}

// Writes one discovery record from the frame. A beacon is taken as the group's own word on SSID,
// address and channel; a probe response replaces these under conditions, since a device can answer
// away from its group's channel.
void UpdateDisco(PP2P_DISCO_ENTRY d, const P2P_SCAN_FACTS* f, BOOLEAN beacon, USHORT capability, UCHAR channel,
                 const UCHAR* source, const UCHAR* ssid, UCHAR ssidLength) {
    d->FoundWithoutP2p = 0;
    BOOLEAN groupOwner = (f->GroupCapability & P2P_GROUP_CAP_GO) != 0 ? TRUE : FALSE;
    if (beacon) {
        MemoryZero(d->Ssid, sizeof d->Ssid);
        MemoryCopy(d->Ssid, ssid, ssidLength);
        d->SsidLength = ssidLength;
        MemoryCopy(d->SourceAddress, source, 6);
        d->DeviceChannel = channel;
    } else {
        if (groupOwner) {
            // The first channel outside 1, 6 and 11 is kept. With DeviceChannel 0, a response on 6
            // leaves it 0, one on 36 sets 36, and a later one on 40 leaves 36.
            if (d->DeviceChannel == 0 && !IsSocialChannel(channel)) d->DeviceChannel = channel;
            // The ESS bit marks a response sent for the group itself, so its source address and
            // SSID belong to the group. Without the bit the record keeps the address and SSID it
            // has.
            if (capability & CAPABILITY_ESS) {
                MemoryCopy(d->SourceAddress, source, 6);
                MemoryZero(d->Ssid, sizeof d->Ssid);
                MemoryCopy(d->Ssid, ssid, ssidLength);
                d->SsidLength = ssidLength;
            }
        } else if ((capability & CAPABILITY_ESS) == 0) {
            MemoryCopy(d->SourceAddress, source, 6);
        }
        MemoryCopy(d->PrimaryDeviceType, f->PrimaryDeviceType, 8);
        // A response without secondary types leaves the list from an earlier frame in place.
        if (f->SecondaryTypeCount != 0) {
            d->SecondaryTypeCount = f->SecondaryTypeCount;
            MemoryCopy(d->SecondaryTypes, f->SecondaryTypes, sizeof d->SecondaryTypes);
        }
    }
    d->ReceiveChannel = channel;
    d->DeviceCapability = f->DeviceCapability;
    d->GroupCapability = f->GroupCapability;
    d->Lifetime = P2P_DISCO_LIFETIME;
}

// The peer table's view of the frame.
void UpdatePeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_SCAN_FACTS* f, BOOLEAN beacon,
                USHORT capability, UCHAR channel, const UCHAR* source, const UCHAR* ssid, UCHAR ssidLength,
                const UCHAR* elements, ULONG elementsLength) {
    P2P_TABLES* t = &adapter->P2p->Tables;
    const P2P_PORT_STATE* p2p = &port->P2p;
    BOOLEAN clientOp = p2p->P2pState == P2P_I_AM_CLIENT_OP ? TRUE : FALSE;
    // While this port is an operating client whose group owner has no peer record yet, frames from
    // other sources are dropped, so the owner is recorded before others.
    if (clientOp && P2pPeerTabSearch(adapter, p2p->GoDeviceAddress) == P2P_TABLE_NONE &&
        !MemoryEqual(source, p2p->GoDeviceAddress, 6)) {
        return;
    }
    BOOLEAN groupOwner = (f->GroupCapability & P2P_GROUP_CAP_GO) != 0 ? TRUE : FALSE;
    // Taken before any insert, so that the comparison at the end also notices clients added by
    // P2pParseGroupInfo.
    UCHAR countBefore = t->PeerCount;
    UCHAR i = P2pPeerTabSearch(adapter, f->DeviceAddress);
    if (i == P2P_TABLE_NONE) {
        // A beacon refreshes a known peer but does not create one; a new record needs a probe
        // response, which also brings the config methods.
        if (beacon) return;
        // The first match decides: the owner of the group this port has joined starts as
        // GO_OPERATING, another group owner as DISCOVERY_GO, and a device without the group owner
        // bit as DISCOVERY.
        ULONG state = (clientOp && MemoryEqual(f->DeviceAddress, p2p->GoDeviceAddress, 6)) ? P2PSTATE_GO_OPERATING
                      : groupOwner                                                        ? P2PSTATE_DISCOVERY_GO
                                                                                          : P2PSTATE_DISCOVERY;
        i = P2pPeerTabInsert(adapter, f->DeviceAddress, state, NULL, 0);
        if (i == P2P_TABLE_NONE) return;
        MemoryCopy(t->Peer[i].PrimaryDeviceType, f->PrimaryDeviceType, 8);
    }
    P2P_PEER_ENTRY* e = &t->Peer[i];
    e->Lifetime = P2P_PEER_LIFETIME;
    e->DeviceCapability = f->DeviceCapability;
    e->GroupCapability = f->GroupCapability;
    // Only a beacon lifts a record from DISCOVERY or DISCOVERY_CLIENT to DISCOVERY_GO. A probe
    // response with the group owner bit changes the role further down but leaves such a state as
    // it is.
    if (beacon && (e->State == P2PSTATE_DISCOVERY || e->State == P2PSTATE_DISCOVERY_CLIENT)) {
        e->Role = P2P_PEER_ROLE_GO;
        e->State = P2PSTATE_DISCOVERY_GO;
    } else if (e->State == P2PSTATE_DISCOVERY_GO && !groupOwner) {
        e->Role = P2P_PEER_ROLE_CLIENT;
        e->State = P2PSTATE_DISCOVERY;
    }
    // Besides the beacon case, a record whose flag bit 0x01 is set keeps the config methods it
    // already holds.
    if (!beacon && (e->Flags & 0x01) == 0) e->ConfigMethods = f->ConfigMethods;
    // An empty name in the frame does not erase a name learned earlier.
    if (f->DeviceNameLength != 0) {
        MemoryZero(e->DeviceName, sizeof e->DeviceName);
        MemoryCopy(e->DeviceName, f->DeviceName, f->DeviceNameLength);
        e->DeviceNameLength = f->DeviceNameLength;
    }
    if (beacon) {
        e->Role = P2P_PEER_ROLE_GO;
        MemoryZero(e->Ssid, sizeof e->Ssid);
        MemoryCopy(e->Ssid, ssid, ssidLength);
        e->SsidLength = ssidLength;
        MemoryCopy(e->InterfaceAddress, source, 6);
        MemoryCopy(e->GroupInterfaceAddress, source, 6);
        e->Channel = channel;
    } else if (groupOwner) {
        e->Role = P2P_PEER_ROLE_GO;
        // Same rule as for the discovery record: the first channel outside 1, 6 and 11 stays.
        // P2pParseGroupInfo hands this channel on to the listed clients.
        if (e->Channel == 0 && !IsSocialChannel(channel)) e->Channel = channel;
        if (capability & CAPABILITY_ESS) {
            MemoryCopy(e->InterfaceAddress, source, 6);
            MemoryCopy(e->GroupInterfaceAddress, source, 6);
            MemoryZero(e->Ssid, sizeof e->Ssid);
            MemoryCopy(e->Ssid, ssid, ssidLength);
            e->SsidLength = ssidLength;
        }
    } else {
        e->Role = P2P_PEER_ROLE_CLIENT;
        // Compares states by their numeric order, so the values from DISCOVERY to DISCOVERY_CLIENT
        // must stay together. A record outside that range is in some other step and keeps its
        // state.
        if (e->State >= P2PSTATE_DISCOVERY && e->State <= P2PSTATE_DISCOVERY_CLIENT) e->State = P2PSTATE_DISCOVERY;
    }
    MemoryCopy(e->PrimaryDeviceType, f->PrimaryDeviceType, 8);
    e->ReceiveChannel = channel;
    // Must run after the channel is stored above, because each listed client copies it from record
    // i. Broken elements do not stop the peer's own handling: P2pParseGroupInfo returns TRUE for
    // them too.
    if (!P2pParseGroupInfo(adapter, port, i, elements, elementsLength)) return;
    // Another test on the numeric order of the states: a record past GO_DONE has been refreshed
    // above but starts no command here.
    if (e->State <= P2PSTATE_GO_DONE) {
        if ((f->DeviceCapability & 0x20) != 0) e->Flags |= 0x02;
        // The peer was just heard, so the waiting service query is queued now. Going back to
        // DISCOVERY afterwards keeps the peer's next frame from queueing a second one.
        if (e->State == P2PSTATE_SERVICE_DISCO_COMMAND) {
            P2pGasInitialReqQueue(adapter, port, i, e->DeviceAddress);
            P2pRestartSearch(adapter, port);
            P2pSetPeerState(e, i, P2PSTATE_DISCOVERY);
        } else if (e->State == P2PSTATE_GO_DISCO_COMMAND) {
            (void)P2pStartDeviceDiscoverability(adapter, port, e->DeviceAddress, i);
            P2pRestartSearch(adapter, port);
        } else if (P2pPeerIsTarget(adapter, port, i)) {
            (void)P2pPeerCommandDispatch(adapter, port, 0, i);
        }
    }
    // Below ten peers the tick count restarts on every frame that gets here. From ten on it
    // restarts when the count changed or its two low bits are set: an unchanged 11 or 15 restarts
    // it, 12, 13 and 14 do not.
    if (t->PeerCount != countBefore || t->PeerCount < 10 || (t->PeerCount & 0x03) == 0x03) {
        port->P2p.PeerChangeTicks = 0;
    }
}

}  // namespace

// A client descriptor: length (1), device address (6), interface address
// (6), device capability (1), config methods (2, big-endian), primary
// type (8), secondary count (1), the secondary types, the WPS device name
// attribute (type 0x1011, length, name; both big-endian).
BOOLEAN P2pParseGroupInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR goIndex, const UCHAR* elements,
                          ULONG length) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL || elements == NULL) return TRUE;
    P2P_TABLES* t = &adapter->P2p->Tables;
    // The long-form P2P element behind the WPS elements.
    ULONG o = 0;
    while (length - o >= 2 && elements[o] == P2P_IE_ID && MemoryEqual(elements + o + 2, kWpsOui, 4)) {
        o += 2u + elements[o + 1];
        // Offsets are unsigned: with o past length, length - o would wrap to a huge value and the
        // next test would read beyond the buffer.
        if (o > length) return TRUE;
    }
    // Seven bytes are the least a P2P element here can have: id, 16-bit length and the four OUI
    // bytes.
    if (length - o < 7 || elements[o] != P2P_IE_ID) return TRUE;
    ULONG body = (ULONG)elements[o + 1] | ((ULONG)elements[o + 2] << 8);
    // The length counts the OUI, hence at least 4. A body of 40 leaves 36 bytes of attributes,
    // starting 7 bytes into the element.
    if (body > length - o - 3 || body < 4) return TRUE;
    const UCHAR* a = elements + o + 3 + 4;
    ULONG left = body - 4;
    while (left >= 3) {
        UCHAR id = a[0];
        ULONG n = (ULONG)a[1] | ((ULONG)a[2] << 8);
        // An attribute that claims more than is left ends the whole walk, since the start of the
        // next one can no longer be found. Clients already recorded stay.
        if (n > left - 3) return TRUE;
        if (id == P2P_ATTR_GROUP_INFO) {
            const UCHAR* d = a + 3;
            ULONG rest = n;
            while (rest >= 1) {
                ULONG dl = d[0];
                // The length byte does not count itself, so a descriptor takes dl + 1 bytes. The
                // break leaves this attribute only; the outer loop goes on with the next.
                if (dl < 23 || dl > rest - 1) break;
                const UCHAR* dev = d + 1;
                UCHAR cap = d[13];
                USHORT methods = (USHORT)((d[14] << 8) | d[15]);
                const UCHAR* primary = d + 16;
                ULONG secondary = d[24];
                // Offsets count from the length byte, so the descriptor ends at dl + 1. Two
                // secondary types need 25 + 16 = 41 bytes, that is a dl of at least 40.
                if (25 + secondary * 8 > dl + 1) {
                    DBG_WARN(DBG_COMP_P2P, "group info: %u secondary types do not fit the descriptor", (unsigned)secondary);
                    break;
                }
                const UCHAR* name = NULL;
                ULONG nameLength = 0;
                ULONG at = 25 + secondary * 8;
                if (at + 4 <= dl + 1 && d[at] == 0x10 && d[at + 1] == 0x11) {
                    nameLength = (ULONG)((d[at + 2] << 8) | d[at + 3]);
                    // Cuts the name to the descriptor. With dl 40 and no secondary types, 41 - 25
                    // - 4 leaves 12 bytes, so a stated length of 20 becomes 12.
                    if (nameLength > dl + 1 - at - 4) nameLength = dl + 1 - at - 4;
                    name = d + at + 4;
                }
                UCHAR i = P2pPeerTabSearch(adapter, dev);
                // Search result and state together decide: a record still in one of the two client
                // states is refreshed, and an unknown device is added while the table holds at
                // most 28 peers. This port's own address is passed over, as a group owner lists us
                // too once we have joined.
                if (i != P2P_TABLE_NONE && t->Peer[i].State != P2PSTATE_DISCOVERY_CLIENT &&
                    t->Peer[i].State != P2PSTATE_CLIENT_DISCO_COMMAND) {
                    // A device in another exchange with us keeps its record.
                    i = P2P_TABLE_NONE;
                } else if (i == P2P_TABLE_NONE && t->PeerCount <= 28 && !MemoryEqual(dev, port->OwnMacAddress, 6)) {
                    i = P2pPeerTabInsert(adapter, dev, P2PSTATE_DISCOVERY_CLIENT, NULL, 0);
                }
                if (i != P2P_TABLE_NONE) {
                    P2P_PEER_ENTRY* e = &t->Peer[i];
                    e->Flags = cap;
                    // A client with a discoverability command waiting keeps that state, or the
                    // command would be lost before the dispatch below.
                    if (e->State != P2PSTATE_CLIENT_DISCO_COMMAND) e->State = P2PSTATE_DISCOVERY_CLIENT;
                    e->ConfigMethods = methods;
                    MemoryCopy(e->PrimaryDeviceType, primary, 8);
                    // The record keeps at most four secondary types.
                    ULONG kept = secondary <= sizeof e->SecondaryTypes / 8 ? secondary : sizeof e->SecondaryTypes / 8;
                    e->SecondaryTypeCount = (UCHAR)kept;
                    MemoryZero(e->SecondaryTypes, sizeof e->SecondaryTypes);
                    MemoryCopy(e->SecondaryTypes, d + 25, kept * 8);
                    // A name too long for the record is left out rather than cut, and the record
                    // keeps the name it had.
                    if (name != NULL && nameLength <= sizeof e->DeviceName) {
                        MemoryZero(e->DeviceName, sizeof e->DeviceName);
                        MemoryCopy(e->DeviceName, name, nameLength);
                        e->DeviceNameLength = nameLength;
                    }
                    e->GroupOwnerIndex = goIndex;
                    // The clients of a group share its owner's channel. The range test covers a
                    // caller that has no record for the owner.
                    if (goIndex < P2P_PEER_TABLE_SIZE) e->Channel = t->Peer[goIndex].Channel;
                    if (P2pPeerIsTarget(adapter, port, i)) (void)P2pPeerCommandDispatch(adapter, port, 0, i);
                }
                d += dl + 1;
                rest -= dl + 1;
            }
        }
        a += 3 + n;
        left -= 3 + n;
    }
    return TRUE;
}

BOOLEAN P2pCollectScanIes(const UCHAR* frame, ULONG frameLength, PUCHAR sourceAddress, PUCHAR ssid,
                          PUCHAR ssidLength, PUCHAR elements, PULONG elementsLength, ULONG room) {
    *elementsLength = 0;
    *ssidLength = 0;
    // 36 bytes are the 24-byte header and 12 bytes of fixed fields. On this return the address and
    // SSID buffers are not written, so the caller clears them beforehand.
    if (frame == NULL || frameLength < FRAME_ELEMENTS_OFFSET) return FALSE;
    MemoryCopy(sourceAddress, frame + FRAME_SOURCE_OFFSET, 6);
    ULONG at = 0;
    // First the WPS elements whole, then one long-form P2P element: the P2P
    // bodies stay together even when a WPS element lies between them.
    for (ULONG pass = 0; pass < 2; pass++) {
        ULONG p2pStart = 0;
        BOOLEAN p2p = FALSE;
        for (ULONG o = FRAME_ELEMENTS_OFFSET; frameLength - o >= 2;) {
            const UCHAR* e = frame + o;
            ULONG length = e[1];
            // An element running past the frame ends the pass. This also keeps o at or below
            // frameLength, so the unsigned difference in the loop condition cannot wrap.
            if (length > frameLength - o - 2) break;
            if (pass == 0 && e[0] == 0 && length <= 32) {
                MemoryCopy(ssid, e + 2, length);
                *ssidLength = (UCHAR)length;
            } else if (pass == 0 && e[0] == P2P_IE_ID && length > 3 && MemoryEqual(e + 2, kWpsOui, 4)) {
                // Since at never passes room, the subtraction cannot wrap. Running out of room
                // ends this pass only; the P2P pass still runs with what is left.
                if (room - at < length + 2) {
                    DBG_WARN(DBG_COMP_P2P, "scan elements: a WPS element of %u bytes does not fit", (unsigned)length);
                    break;
                }
                MemoryCopy(elements + at, e, length + 2);
                at += length + 2;
            } else if (pass == 1 && e[0] == P2P_IE_ID && length > 3 && MemoryEqual(e + 2, kP2pOui, 4)) {
                // The first P2P element gives its OUI and attributes, later ones their attributes
                // alone. Elements of length 100 and 50 add 100 and 46 bytes, so the joined element
                // has length 146.
                ULONG take = p2p ? length - 4 : length;
                const UCHAR* body = p2p ? e + 6 : e + 2;
                ULONG need = take + (p2p ? 0 : 3);
                // Besides the room, the joined body must fit the 16-bit length field of the
                // element.
                if (room - at < need || (at + need - p2pStart - 3) > 0xFFFFu) {
                    DBG_WARN(DBG_COMP_P2P, "scan elements: P2P elements past %u bytes left out", (unsigned)room);
                    break;
                }
                // Leaves three bytes for id and length; the length is known only after the pass
                // and is written then.
                if (!p2p) {
                    p2pStart = at;
                    elements[at] = P2P_IE_ID;
                    at += 3;
                    p2p = TRUE;
                }
                MemoryCopy(elements + at, body, take);
                at += take;
            }
            o += length + 2;
        }
        // Also runs after an early break, so the length matches the bytes really copied.
        if (p2p) PutLe16(elements + p2pStart + 1, (USHORT)(at - p2pStart - 3));
        if (pass == 1) {
            *elementsLength = at;
            return p2p;
        }
    }
    return FALSE;
}

// Outputs are set to "none" before any check, so they hold defined values on an early return.
// Without a buffer the result is FALSE, the same as for a frame without a P2P element.
BOOLEAN PeerP2pBeaconProbeRspAtScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG frameLength,
                                    USHORT capability, UCHAR channel, PUCHAR index, PP2P_DISCO_ENTRY* record) {
    if (index != NULL) *index = P2P_TABLE_NONE;
    if (record != NULL) *record = NULL;
    if (adapter == NULL || adapter->P2p == NULL || port == NULL || frame == NULL) return FALSE;
    PUCHAR elements = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &elements, P2P_SCAN_IES_SIZE, KQ_TAG_P2P_SCAN_IES))) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no buffer for the scan elements", (unsigned)port->PortNumber);
        return FALSE;
    }
    // The upper four bits are the frame subtype: a beacon starts with 0x80, a probe response with
    // 0x50. Whatever is not a beacon is handled as a probe response.
    BOOLEAN beacon = (frame[0] & 0xF0) == 0x80 ? TRUE : FALSE;
    UCHAR source[6] = {};
    UCHAR ssid[32] = {};
    UCHAR ssidLength = 0;
    ULONG length = 0;
    BOOLEAN found = P2pCollectScanIes(frame, frameLength, source, ssid, &ssidLength, elements, &length,
                                      P2P_SCAN_IES_SIZE);
    P2P_TABLES* t = &adapter->P2p->Tables;
    UCHAR d = P2P_TABLE_NONE;
    BOOLEAN severalPorts = adapter->NumberOfPorts > 1 ? TRUE : FALSE;
    if (found) {
        P2P_SCAN_FACTS f;
        ParseFacts(elements, length, !beacon, &f);
        // 255 means the caller does not know the channel. An operating channel of 0 with a listen
        // channel of 6 gives 6.
        if (channel == 255) channel = f.OperatingChannel != 0 ? f.OperatingChannel : f.ListenChannel;
        // The discovery table is filled only when the adapter has more than one port; the peer
        // table is updated either way.
        if (severalPorts) {
            d = P2pDiscoTabSearch(adapter, NULL, f.DeviceAddress, NULL);
            if (d == P2P_TABLE_NONE) d = P2pDiscoTabInsert(adapter, source, f.DeviceAddress, ssid, ssidLength);
            if (d != P2P_TABLE_NONE) UpdateDisco(&t->Disco[d], &f, beacon, capability, channel, source, ssid, ssidLength);
        }
        UpdatePeer(adapter, port, &f, beacon, capability, channel, source, ssid, ssidLength, elements, length);
    } else {
        ULONG version = adapter->Ndis6Layer != NULL ? adapter->Ndis6Layer->NdisVersion : 0;
        // Here length counts WPS elements alone, so 0 means the frame had neither kind. The group
        // must also have a visible name without the Wi-Fi Direct prefix, and the host must have
        // asked for such groups on NDIS 6.30 or later.
        if (version >= NDIS_VERSION_6_30 && (port->P2p.DiscoveryFilter & P2P_DISCOVERY_FILTER_LEGACY_GROUPS) &&
            ssidLength != 0 && !StartsWithDirect(ssid, ssidLength) && length == 0 && severalPorts) {
            // A plain group has no P2P device address, so its record is found and made by source
            // address.
            d = P2pDiscoTabSearch(adapter, source, NULL, NULL);
            if (d == P2P_TABLE_NONE) d = P2pDiscoTabInsert(adapter, source, NULL, ssid, ssidLength);
            if (d != P2P_TABLE_NONE) {
                PP2P_DISCO_ENTRY e = &t->Disco[d];
                e->FoundWithoutP2p = 1;
                MemoryZero(e->Ssid, sizeof e->Ssid);
                MemoryCopy(e->Ssid, ssid, ssidLength);
                e->SsidLength = ssidLength;
                MemoryCopy(e->SourceAddress, source, 6);
                e->ReceiveChannel = channel;
                e->DeviceChannel = channel;
                e->Lifetime = P2P_DISCO_LIFETIME;
            }
        }
    }
    if (d != P2P_TABLE_NONE) {
        t->Disco[d].Status = 1;
        if (index != NULL) *index = d;
        // Points into the table itself, not to a copy, so the caller sees later changes to the
        // entry.
        if (record != NULL) *record = &t->Disco[d];
    }
    FreeMemoryWithMetaData(elements, P2P_SCAN_IES_SIZE);
    // Tells whether a P2P element was found, not whether a record was made: with a single port
    // this can be TRUE while the index stays at none.
    return found;
}
