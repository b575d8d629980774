// The peer, discovery and persistent tables of the Wi-Fi Direct block (see
// P2pTables.h).
#include "Common/p2p/P2pTables.h"

#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Keeps fixed-size tables of remote Wi-Fi Direct devices inside the adapter's P2P context: peers,
// discovered devices and persistent records. Inserts and searches scan linearly and hand out a
// record's index, or P2P_TABLE_NONE. A peer record is free when its State is P2PSTATE_NONE, a
// discovery record when its Status is 0. P2pDiscoTabInsert does not set Status, so the caller must
// make it nonzero before P2pDiscoTabStoreFrame accepts a frame and P2pDiscoTabGetBssView can show
// it. No lock is taken here, so callers have to serialise their calls.
P2P_TABLES* TablesOf(PADAPTER_BLOCK adapter) {
    return adapter != NULL && adapter->P2p != NULL ? &adapter->P2p->Tables : NULL;
}

BOOLEAN IsZero(const UCHAR* a) {
    for (ULONG i = 0; i < 6; i++) {
        if (a[i] != 0) return FALSE;
    }
    return TRUE;
}
// Zero, group (and so broadcast) addresses name no device.
BOOLEAN NamesNoDevice(const UCHAR* a) { return a == NULL || IsZero(a) || (a[0] & 0x01) != 0 ? TRUE : FALSE; }

// Covers the states in which a peer has merely been seen. A peer in a later state, such as an
// invitation or a connection, neither ages out nor gives way to a new one.
BOOLEAN Ages(const P2P_PEER_ENTRY* e) {
    return e->State >= P2PSTATE_DISCOVERY && e->State <= P2PSTATE_DISCOVERY_UNKNOWN ? TRUE : FALSE;
}

// An absent or empty name keeps the stored one, so a frame without an SSID does not erase what an
// earlier frame gave. The destination must hold 32 bytes, the longest SSID 802.11 allows.
void StoreSsid(PUCHAR ssid, PUCHAR length, const UCHAR* given, UCHAR givenLength) {
    if (given == NULL || givenLength == 0) return;
    UCHAR n = givenLength <= 32 ? givenLength : 32;
    // Cleared first so that a shorter name leaves no tail: storing 4 bytes over 10 would otherwise
    // keep 6 old ones.
    MemoryZero(ssid, 32);
    MemoryCopy(ssid, given, n);
    *length = n;
}

// Zeroing also frees the record, as P2PSTATE_NONE is 0. The fields set afterwards have defaults
// other than zero; an owner index of 0, for instance, would name the first record.
void ClearPeer(P2P_PEER_ENTRY* e) {
    MemoryZero(e, sizeof *e);
    e->Word16 = 0xFFFF;
    e->GroupOwnerIndex = P2P_TABLE_NONE;
    e->Role = P2P_PEER_ROLE_CLIENT;
}

void ClearDisco(P2P_DISCO_ENTRY* e) {
    // The element areas are cleared only as far as they were used.
    for (ULONG i = 0; i < 2; i++) {
        // The length must be read before it is zeroed, and it is capped so that a wrong value
        // cannot clear past the area.
        ULONG n = e->ElementLength[i] <= P2P_DISCO_ELEMENT_AREA ? e->ElementLength[i] : P2P_DISCO_ELEMENT_AREA;
        MemoryZero(e->Elements[i], n);
        e->ElementLength[i] = 0;
    }
    UCHAR* head = (UCHAR*)e;
    // Clears the fields in front of ElementLength, and the code below those from ReceiveChannel to
    // the end. This relies on the order of the fields: one placed between the two parts would keep
    // its old value.
    MemoryZero(head, (ULONG)((UCHAR*)&e->ElementLength[0] - head));
    UCHAR* tail = (UCHAR*)&e->ReceiveChannel;
    MemoryZero(tail, (ULONG)((UCHAR*)(e + 1) - tail));
}

// Indexed by state number, so the order must match the P2PSTATE values. The assertion below checks
// the number of names, not their order.
constexpr const char* kPeerStateNames[] = {
    "P2PSTATE_NONE", "P2PSTATE_DISCOVERY", "P2PSTATE_DISCOVERY_GO", "P2PSTATE_DISCOVERY_CLIENT",
    "P2PSTATE_DISCOVERY_UNKNOWN", "P2PSTATE_CLIENT_DISCO_COMMAND", "P2PSTATE_WAIT_GO_DISCO_ACK",
    "P2PSTATE_WAIT_GO_DISCO_ACK_SUCCESS", "P2PSTATE_GO_DISCO_COMMAND", "P2PSTATE_INVITE_COMMAND",
    "P2PSTATE_CONNECT_COMMAND", "P2PSTATE_PROVISION_COMMAND", "P2PSTATE_SERVICE_DISCO_COMMAND",
    "P2PSTATE_SERVICE_COMEBACK_COMMAND", "P2PSTATE_SENT_INVITE_REQ", "P2PSTATE_SENT_PROVISION_REQ",
    "P2PSTATE_WAIT_REVOKEINVITE_RSP_ACK", "P2PSTATE_REVOKEINVITE_RSP_ACK_SUCCESS", "P2PSTATE_SENT_GO_NEG_REQ",
    "P2PSTATE_GOT_GO_RSP_INFO_UNAVAI", "P2PSTATE_WAIT_GO_COMFIRM", "P2PSTATE_WAIT_GO_COMFIRM_ACK",
    "P2PSTATE_GOT_GO_COMFIRM", "P2PSTATE_GO_COMFIRM_ACK_SUCCESS", "P2PSTATE_REINVOKEINVITE_TILLCONFIGTIME",
    "P2PSTATE_GO_DONE", "P2PSTATE_GO_WPS", "P2PSTATE_GO_AUTH", "P2PSTATE_GO_ASSOC", "P2PSTATE_CLIENT_WPS",
    "P2PSTATE_CLIENT_WPS_DONE", "P2PSTATE_CLIENT_AUTH", "P2PSTATE_CLIENT_ASSOC", "P2PSTATE_CLIENT_OPERATING",
    "P2PSTATE_GO_OPERATING", "P2PSTATE_NONP2P_PSK", "P2PSTATE_NONP2P_WPS"};
static_assert(sizeof kPeerStateNames / sizeof kPeerStateNames[0] == P2PSTATE_NONP2P_WPS + 1, "one name a state");

}  // namespace

const char* P2pGetPeerStateName(ULONG state) {
    return state <= P2PSTATE_NONP2P_WPS ? kPeerStateNames[state] : "***UNKNOWN state***";
}

void P2pPeerTabInit(PADAPTER_BLOCK adapter) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL) return;
    for (ULONG i = 0; i < P2P_PEER_TABLE_SIZE; i++) ClearPeer(&t->Peer[i]);
    t->PeerCount = 0;
}

// A record whose address matches is updated wherever it lies; a new peer
// takes the first free record (a freed record before the match must not
// give the peer a second one).
UCHAR P2pPeerTabInsert(PADAPTER_BLOCK adapter, const UCHAR* address, ULONG state, const UCHAR* ssid,
                       UCHAR ssidLength) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL || NamesNoDevice(address)) return P2P_TABLE_NONE;
    ULONG free = P2P_TABLE_NONE;
    ULONG oldest = P2P_TABLE_NONE;
    // One pass looks for a match, the first free record and the ageing record with the least
    // lifetime. A free record is only noted, because the peer may still be found further on.
    for (ULONG i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
        P2P_PEER_ENTRY* e = &t->Peer[i];
        if (e->State == P2PSTATE_NONE) {
            if (free == P2P_TABLE_NONE) free = i;
            continue;
        }
        if (MemoryEqual(e->DeviceAddress, address, 6)) {
            // Passing P2PSTATE_NONE for a known peer keeps its state but still renews its
            // lifetime.
            if (state != P2PSTATE_NONE) e->State = state;
            StoreSsid(e->Ssid, &e->SsidLength, ssid, ssidLength);
            e->Lifetime = P2P_PEER_LIFETIME;
            return (UCHAR)i;
        }
        // The strict comparison keeps the first of equals: with lifetimes 5, 3 and 3, the second
        // record is chosen.
        if (Ages(e) && (oldest == P2P_TABLE_NONE || e->Lifetime < t->Peer[oldest].Lifetime)) oldest = i;
    }
    if (state == P2PSTATE_NONE) {
        // A record in state 0 is a free one: nothing to keep.
        return P2P_TABLE_NONE;
    }
    // A full table gives up its oldest ageing record. If no record ages, the new peer is refused
    // rather than an exchange in progress being broken.
    if (free == P2P_TABLE_NONE) {
        if (oldest == P2P_TABLE_NONE) {
            DBG_WARN(DBG_COMP_P2P, "peer table full: %02x:%02x:%02x:%02x:%02x:%02x not recorded", address[0],
                     address[1], address[2], address[3], address[4], address[5]);
            return P2P_TABLE_NONE;
        }
        DBG_INFO(DBG_COMP_P2P, "peer table full: record %u (%u ticks left) gives way", (unsigned)oldest,
                 (unsigned)t->Peer[oldest].Lifetime);
        (void)P2pPeerTabDelete(adapter, (UCHAR)oldest, NULL);
        free = oldest;
    }
    P2P_PEER_ENTRY* e = &t->Peer[free];
    ClearPeer(e);
    // After an eviction the count stays right, because P2pPeerTabDelete has already taken one off.
    t->PeerCount++;
    MemoryCopy(e->DeviceAddress, address, 6);
    e->State = state;
    StoreSsid(e->Ssid, &e->SsidLength, ssid, ssidLength);
    UCHAR token = RandomLfsrByte(adapter);
    // Keeps the token within 1 to 245: a random 0 or 250 becomes 6, while 245 is used as it is.
    e->DialogToken = (token == 0 || token > 245) ? 6 : token;
    e->Role = state == P2PSTATE_DISCOVERY_GO ? P2P_PEER_ROLE_GO : P2P_PEER_ROLE_CLIENT;
    e->Lifetime = P2P_PEER_LIFETIME;
    return (UCHAR)free;
}

// Matches any of a peer's three addresses. Refusing the zero address matters here, since records
// whose interface addresses are not yet set would all match it. If several records match, the last
// one is returned.
UCHAR P2pPeerTabSearch(PADAPTER_BLOCK adapter, const UCHAR* address) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL || NamesNoDevice(address)) return P2P_TABLE_NONE;
    UCHAR found = P2P_TABLE_NONE;
    for (ULONG i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
        const P2P_PEER_ENTRY* e = &t->Peer[i];
        if (e->State == P2PSTATE_NONE) continue;
        if (MemoryEqual(e->GroupInterfaceAddress, address, 6) || MemoryEqual(e->InterfaceAddress, address, 6) ||
            MemoryEqual(e->DeviceAddress, address, 6)) {
            found = (UCHAR)i;
        }
    }
    return found;
}

UCHAR P2pPeerTabDelete(PADAPTER_BLOCK adapter, UCHAR index, const UCHAR* address) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL) return P2P_TABLE_NONE;
    // The address is used only when the index lies outside the table; a valid index wins, and the
    // address is then not checked against it.
    if (index >= P2P_PEER_TABLE_SIZE && address != NULL) index = P2pPeerTabSearch(adapter, address);
    if (index >= P2P_PEER_TABLE_SIZE) return P2P_TABLE_NONE;
    P2P_PEER_ENTRY* e = &t->Peer[index];
    // Deleting a record that is already free leaves the count alone.
    if (e->State != P2PSTATE_NONE && t->PeerCount != 0) t->PeerCount--;
    ClearPeer(e);
    return index;
}

// Each call is one tick. A record with one tick left drops to 0 and is deleted in the same call;
// P2pPeerTabInsert restores the full lifetime when the peer is seen again. Records do not move, so
// deleting during the loop skips none.
void P2pPeerTabAge(PADAPTER_BLOCK adapter) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL) return;
    for (ULONG i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
        P2P_PEER_ENTRY* e = &t->Peer[i];
        if (!Ages(e)) continue;
        if (e->Lifetime > 0) e->Lifetime--;
        if (e->Lifetime == 0) {
            DBG_INFO(DBG_COMP_P2P, "peer %u (%02x:%02x:%02x:%02x:%02x:%02x) aged out", (unsigned)i,
                     e->DeviceAddress[0], e->DeviceAddress[1], e->DeviceAddress[2], e->DeviceAddress[3],
                     e->DeviceAddress[4], e->DeviceAddress[5]);
            (void)P2pPeerTabDelete(adapter, (UCHAR)i, NULL);
        }
    }
}

// The records start free: a device is recorded from its first frame on.
void P2pDiscoTabInit(PADAPTER_BLOCK adapter) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL) return;
    for (ULONG i = 0; i < P2P_DISCO_TABLE_SIZE; i++) {
        // The rest of the record may keep old contents, because P2pDiscoTabInsert clears a record
        // before using it.
        t->Disco[i].Status = 0;
        t->Disco[i].Reported = 0;
    }
}

void P2pDiscoTabClear(PADAPTER_BLOCK adapter) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL) return;
    for (ULONG i = 0; i < P2P_DISCO_TABLE_SIZE; i++) ClearDisco(&t->Disco[i]);
    t->DiscoCount = 0;
}

// Records are keyed by transmitter address, so one device sending from two addresses gets two
// records. That is why a search by device address can find several.
UCHAR P2pDiscoTabInsert(PADAPTER_BLOCK adapter, const UCHAR* transmitter, const UCHAR* deviceAddress,
                        const UCHAR* ssid, UCHAR ssidLength) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL || NamesNoDevice(transmitter)) return P2P_TABLE_NONE;
    ULONG index = P2P_TABLE_NONE;
    for (ULONG i = 0; i < P2P_DISCO_TABLE_SIZE && index == P2P_TABLE_NONE; i++) {
        P2P_DISCO_ENTRY* e = &t->Disco[i];
        if (e->Status != 0 && MemoryEqual(e->TransmitterAddress, transmitter, 6)) index = i;
    }
    if (index != P2P_TABLE_NONE) {
        P2P_DISCO_ENTRY* e = &t->Disco[index];
        // A known transmitter may report a new device address, which replaces the old one. NULL
        // leaves it as it is.
        if (deviceAddress != NULL && !MemoryEqual(e->DeviceAddress, deviceAddress, 6)) {
            DBG_INFO(DBG_COMP_P2P, "disco %u: device address now %02x:%02x:%02x:%02x:%02x:%02x", (unsigned)index,
                     deviceAddress[0], deviceAddress[1], deviceAddress[2], deviceAddress[3], deviceAddress[4],
                     deviceAddress[5]);
            MemoryCopy(e->DeviceAddress, deviceAddress, 6);
        }
    } else {
        for (ULONG i = 0; i < P2P_DISCO_TABLE_SIZE && index == P2P_TABLE_NONE; i++) {
            if (t->Disco[i].Status == 0) index = i;
        }
        // Unlike the peer table, this one evicts nothing: a new device is refused until a record
        // is freed.
        if (index == P2P_TABLE_NONE) {
            DBG_WARN(DBG_COMP_P2P, "discovery table full: %02x:%02x:%02x:%02x:%02x:%02x not recorded",
                     transmitter[0], transmitter[1], transmitter[2], transmitter[3], transmitter[4], transmitter[5]);
            return P2P_TABLE_NONE;
        }
        P2P_DISCO_ENTRY* e = &t->Disco[index];
        ClearDisco(e);
        t->DiscoCount++;
        MemoryCopy(e->TransmitterAddress, transmitter, 6);
        if (deviceAddress != NULL) MemoryCopy(e->DeviceAddress, deviceAddress, 6);
    }
    P2P_DISCO_ENTRY* e = &t->Disco[index];
    StoreSsid(e->Ssid, &e->SsidLength, ssid, ssidLength);
    return (UCHAR)index;
}

// A given transmitter decides the search alone; deviceAddress and hits are then ignored. Otherwise
// the device address is looked up and hits, if given, receives the matching indexes. Their number
// is not returned, so the caller should fill hits beforehand with a value that is no index.
UCHAR P2pDiscoTabSearch(PADAPTER_BLOCK adapter, const UCHAR* transmitter, const UCHAR* deviceAddress,
                        PUCHAR hits) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL) return P2P_TABLE_NONE;
    UCHAR found = P2P_TABLE_NONE;
    if (transmitter != NULL) {
        if (NamesNoDevice(transmitter)) return P2P_TABLE_NONE;
        for (ULONG i = 0; i < P2P_DISCO_TABLE_SIZE; i++) {
            if (t->Disco[i].Status != 0 && MemoryEqual(t->Disco[i].TransmitterAddress, transmitter, 6)) {
                found = (UCHAR)i;
            }
        }
        return found;
    }
    if (NamesNoDevice(deviceAddress)) return P2P_TABLE_NONE;
    ULONG count = 0;
    for (ULONG i = 0; i < P2P_DISCO_TABLE_SIZE; i++) {
        if (t->Disco[i].Status == 0 || !MemoryEqual(t->Disco[i].DeviceAddress, deviceAddress, 6)) continue;
        found = (UCHAR)i;
        // hits holds at most P2P_DISCO_SEARCH_HITS entries. One further match ends the loop and
        // becomes the return value without being listed.
        if (count == P2P_DISCO_SEARCH_HITS) break;
        if (hits != NULL) hits[count] = (UCHAR)i;
        count++;
    }
    return found;
}

// Works like P2pPeerTabDelete: an index outside the table falls back to the transmitter address,
// and the count drops only for a record in use.
UCHAR P2pDiscoTabDelete(PADAPTER_BLOCK adapter, UCHAR index, const UCHAR* transmitter) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL) return P2P_TABLE_NONE;
    if (index >= P2P_DISCO_TABLE_SIZE && transmitter != NULL) index = P2pDiscoTabSearch(adapter, transmitter, NULL, NULL);
    if (index >= P2P_DISCO_TABLE_SIZE) return P2P_TABLE_NONE;
    P2P_DISCO_ENTRY* e = &t->Disco[index];
    if (e->Status != 0 && t->DiscoCount != 0) t->DiscoCount--;
    ClearDisco(e);
    return index;
}

// The view points into the record and copies no bodies, so it holds only while the record is
// unchanged. It is zeroed first: after FALSE it is empty, and a frame kind never received shows
// NULL and length 0.
BOOLEAN P2pDiscoTabGetBssView(const P2P_DISCO_ENTRY* entry, P2P_DISCO_BSS_VIEW* view) {
    if (view == NULL) return FALSE;
    MemoryZero(view, sizeof *view);
    if (entry == NULL || entry->Status == 0) return FALSE;
    ULONG probe = entry->ElementLength[P2P_DISCO_PROBE_RSP];
    ULONG beacon = entry->ElementLength[P2P_DISCO_BEACON];
    if (probe > P2P_DISCO_ELEMENT_AREA) probe = P2P_DISCO_ELEMENT_AREA;
    if (beacon > P2P_DISCO_ELEMENT_AREA) beacon = P2P_DISCO_ELEMENT_AREA;
    if (probe == 0 && beacon == 0) return FALSE;
    view->DeviceAddress = entry->DeviceAddress;
    if (probe != 0) {
        view->ProbeResponseBody = entry->Elements[P2P_DISCO_PROBE_RSP];
        view->ProbeResponseLength = probe;
        view->ProbeResponseTime = entry->StoredTime[P2P_DISCO_PROBE_RSP];
    }
    if (beacon != 0) {
        view->BeaconBody = entry->Elements[P2P_DISCO_BEACON];
        view->BeaconLength = beacon;
        view->BeaconTime = entry->StoredTime[P2P_DISCO_BEACON];
    }
    view->Rssi = entry->Rssi;
    view->ReceiveChannel = entry->ReceiveChannel;
    view->DeviceChannel = entry->DeviceChannel;
    return TRUE;
}

// Stores the newest beacon or probe response body in a record in use. The two kinds have separate
// areas and times, while signal strength, beacon period and capability come from whichever frame
// arrived last.
void P2pDiscoTabStoreFrame(PADAPTER_BLOCK adapter, UCHAR index, const UCHAR* frame, ULONG frameLength, LONG rssi,
                           ULONG64 now) {
    P2P_TABLES* t = TablesOf(adapter);
    // A body needs the header and the 12 bytes of fixed fields.
    if (t == NULL || index >= P2P_DISCO_TABLE_SIZE || frame == NULL || frameLength < 24 + 12) return;
    P2P_DISCO_ENTRY* e = &t->Disco[index];
    if (e->Status == 0) return;
    // The upper four bits of the first byte are the frame subtype: 0x80 is a beacon. Anything
    // else, such as 0x50, is filed as a probe response, so callers should pass only these two
    // kinds.
    ULONG which = (frame[0] & 0xF0) == 0x80 ? P2P_DISCO_BEACON : P2P_DISCO_PROBE_RSP;
    ULONG body = frameLength - 24;
    if (body > P2P_DISCO_ELEMENT_AREA) {
        DBG_INFO(DBG_COMP_P2P, "discovery record %u: %u-byte body cut to %u", (unsigned)index, (unsigned)body,
                 (unsigned)P2P_DISCO_ELEMENT_AREA);
        body = P2P_DISCO_ELEMENT_AREA;
    }
    const UCHAR* fixed = frame + 24;
    ULONG old = e->ElementLength[which];
    // Clears what a shorter body would leave behind: going from 300 to 200 bytes zeroes 100 bytes
    // from offset 200. ClearDisco depends on this, as it clears only up to the stored length.
    if (old > body && old <= P2P_DISCO_ELEMENT_AREA) MemoryZero(e->Elements[which] + body, old - body);
    MemoryCopy(e->Elements[which], fixed, body);
    e->ElementLength[which] = (USHORT)body;
    // Only a change of length makes the record count as unreported; a body of equal length leaves
    // the flag alone.
    if (old != body) e->Reported = 0;
    e->Rssi = rssi;
    // The fixed fields are an 8-byte timestamp, the beacon interval and the capability, the last
    // two little-endian. Bytes 0x64 0x00 give an interval of 100.
    e->BeaconPeriod = (USHORT)(fixed[8] | (fixed[9] << 8));
    e->Capability = (USHORT)(fixed[10] | (fixed[11] << 8));
    // Bit 0x0002 of the capability marks an ad hoc network: set gives 0, clear gives 1.
    e->BssType = (e->Capability & 0x0002) != 0 ? 0 : 1;
    e->StoredTime[which] = now;
}

// Returns the first valid record with this address. index is written only on success, so the
// caller must test the result before using it.
BOOLEAN P2pPersistentTabSearch(PADAPTER_BLOCK adapter, const UCHAR* address, PUCHAR index) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL || address == NULL) return FALSE;
    for (ULONG i = 0; i < P2P_PERSISTENT_RECORDS; i++) {
        if (t->Persistent[i].Valid && MemoryEqual(t->Persistent[i].Address, address, 6)) {
            if (index != NULL) *index = (UCHAR)i;
            return TRUE;
        }
    }
    return FALSE;
}

// Zeroing also clears the Valid fields, so later searches find nothing.
void P2pPersistentTabClear(PADAPTER_BLOCK adapter) {
    P2P_TABLES* t = TablesOf(adapter);
    if (t == NULL) return;
    MemoryZero(t->Persistent, sizeof t->Persistent);
}
