// The Wi-Fi Direct books of a client associating with a group owner the
// host drives (see P2pGo.h).
#include "Common/ap/MacTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pGoState.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Sorts a client associating with a group owner into Wi-Fi Direct or legacy and records what it
// told of itself. P2pMsApAssocGoBuildAssociation tests for a P2P element with HasP2pElement; when
// one is there, TakeClientData parses it into the client's MAC entry, the peer table is searched
// by the device address just parsed, and UpdatePeerRecord copies the entry's data into the peer
// record. The parse has to come first, because the search and the copy both read its results. The
// peer state depends on the RSN element, the port's WpsEnabled and, for a known peer, the state in
// its record.
constexpr UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};

// Whether the elements hold a P2P element; a truncated element ends the walk.
BOOLEAN HasP2pElement(const UCHAR* elements, ULONG length) {
    if (elements == NULL) return FALSE;
    // The id and length bytes must lie inside `length` before elements[at + 1] is read, and the
    // body before it is compared. With the 6 bytes DD 04 50 6F 9A 09, at is 0, 2 <= 6 and 0 + 2 +
    // 4 <= 6, so the element is examined and matches.
    for (ULONG at = 0; at + 2 <= length && at + 2 + elements[at + 1] <= length; at += 2u + elements[at + 1]) {
        if (elements[at] == 221 && elements[at + 1] >= 4 && MemoryEqual(elements + at + 2, kP2pOui, 4)) return TRUE;
    }
    return FALSE;
}

// What the client's P2P element tells of it, into the entry.
void TakeClientData(PMAC_TABLE_ENTRY entry, const UCHAR* elements, ULONG length, PUCHAR groupCapability) {
    P2P_CLIENT_INFO* c = &entry->P2pClient;
    UCHAR secondary[P2P_CLIENT_SECONDARY_MAX * P2P_DEVICE_TYPE_SIZE];
    UCHAR secondaryCount = 0, nameLength = 0;
    UCHAR deviceCapability = 0;
    MemoryZero(secondary, sizeof secondary);
    // The entry may hold data of an earlier association; clearing it first means an attribute
    // missing from this request leaves zeros, not old values.
    MemoryZero(c->DeviceAddress, sizeof c->DeviceAddress);
    MemoryZero(c->PrimaryDeviceType, sizeof c->PrimaryDeviceType);
    MemoryZero(c->DeviceName, sizeof c->DeviceName);
    c->ConfigMethods = 0;
    P2P_IE_PARSE_OUTPUTS o;
    MemoryZero(&o, sizeof o);
    o.GroupCapability = groupCapability;
    o.DeviceCapability = &deviceCapability;
    o.DeviceName = c->DeviceName;
    o.DeviceNameLength = &nameLength;
    o.DeviceAddress = c->DeviceAddress;
    o.ConfigMethods = &c->ConfigMethods;
    o.PrimaryDeviceType = c->PrimaryDeviceType;
    o.SecondaryTypeCount = &secondaryCount;
    o.SecondaryTypes = secondary;
    P2pParseIeAttributes(elements, length, 0, &o);
    c->DeviceCapability = deviceCapability;
    // Both counts are capped before they are stored, since later copies, here and in
    // UpdatePeerRecord, take their size from them.
    c->DeviceNameLength = nameLength <= P2P_DEVICE_NAME_MAX ? nameLength : (UCHAR)P2P_DEVICE_NAME_MAX;
    c->SecondaryTypeCount = secondaryCount <= P2P_CLIENT_SECONDARY_MAX ? secondaryCount : (UCHAR)P2P_CLIENT_SECONDARY_MAX;
    // Types beyond the count are not cleared in the entry, so readers must go by
    // SecondaryTypeCount.
    MemoryCopy(c->SecondaryTypes, secondary, (ULONG)c->SecondaryTypeCount * P2P_DEVICE_TYPE_SIZE);
    c->Flags = (UCHAR)((deviceCapability & P2P_DEVICE_CAP_CLIENT_DISCOVERABILITY) ? P2P_CLIENT_FLAG_DISCOVERABLE : 0);
}

BOOLEAN AllZero(const UCHAR* p, ULONG n) {
    for (ULONG i = 0; i < n; i++) {
        if (p[i] != 0) return FALSE;
    }
    return TRUE;
}

// The peer record takes what the client told of itself.
void UpdatePeerRecord(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR index, PMAC_TABLE_ENTRY entry,
                      UCHAR groupCapability) {
    // An index outside the table means there is no record to fill, for example when the peer was
    // neither found nor inserted; the MAC entry still keeps the client's data.
    if (adapter->P2p == NULL || index >= P2P_PEER_TABLE_SIZE) return;
    P2P_PEER_ENTRY* peer = &adapter->P2p->Tables.Peer[index];
    const P2P_CLIENT_INFO* c = &entry->P2pClient;
    peer->GroupCapability = groupCapability;
    if (c->DeviceCapability != 0xFF) peer->DeviceCapability = c->DeviceCapability;
    // A request without a name or device address leaves the record's known ones in place, while
    // the device types and config methods below are overwritten even with zeros.
    if (c->DeviceNameLength != 0) {
        MemoryZero(peer->DeviceName, sizeof peer->DeviceName);
        MemoryCopy(peer->DeviceName, c->DeviceName, c->DeviceNameLength);
        peer->DeviceNameLength = c->DeviceNameLength;
    }
    if (!AllZero(c->DeviceAddress, 6)) MemoryCopy(peer->DeviceAddress, c->DeviceAddress, 6);
    MemoryCopy(peer->InterfaceAddress, entry->Address, 6);
    MemoryCopy(peer->GroupInterfaceAddress, port->OwnMacAddress, 6);
    MemoryCopy(peer->PrimaryDeviceType, c->PrimaryDeviceType, sizeof peer->PrimaryDeviceType);
    peer->SecondaryTypeCount = c->SecondaryTypeCount;
    MemoryZero(peer->SecondaryTypes, sizeof peer->SecondaryTypes);
    MemoryCopy(peer->SecondaryTypes, c->SecondaryTypes, (ULONG)c->SecondaryTypeCount * P2P_DEVICE_TYPE_SIZE);
    peer->ConfigMethods = c->ConfigMethods;
}

}  // namespace

void P2pMsApAssocGoBuildAssociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry,
                                    BOOLEAN hasRsn, const UCHAR* elements, ULONG elementsLength) {
    if (adapter == NULL || port == NULL || entry == NULL) return;
    port->Mlme.WpsState = 0;
    P2P_CLIENT_INFO* c = &entry->P2pClient;
    WDI_P2P_PORT_PROPERTIES* w = &port->Wdi.P2p;
    // Read once, before the branch below that may clear WpsEnabled.
    const BOOLEAN wpsEnabled = w->WpsEnabled == 1 ? TRUE : FALSE;
    ULONG state;
    if (HasP2pElement(elements, elementsLength)) {
        UCHAR groupCapability = 0;
        TakeClientData(entry, elements, elementsLength, &groupCapability);
        UCHAR index = P2pPeerTabSearch(adapter, c->DeviceAddress);
        if (index >= P2P_PEER_TABLE_SIZE) {
            // A peer not yet in the table counts as associated only with an RSN element and WPS
            // off; otherwise its WPS run is still expected. The record is inserted with this
            // state, which a later association of the same peer tests.
            state = (!hasRsn || wpsEnabled) ? P2PSTATE_CLIENT_WPS : P2PSTATE_CLIENT_ASSOC;
            index = P2pPeerTabInsert(adapter, c->DeviceAddress, state, port->Sync.DesiredSsid,
                                     port->Sync.DesiredSsidLen);
        } else if (!hasRsn) {
            state = P2PSTATE_CLIENT_WPS;
        } else if (!wpsEnabled) {
            state = P2PSTATE_CLIENT_ASSOC;
        } else if (adapter->P2p->Tables.Peer[index].State == P2PSTATE_CLIENT_WPS) {
            // The client's WPS run is over: it comes back with its keys.
            w->WpsEnabled = 0;
            state = P2PSTATE_CLIENT_ASSOC;
        } else {
            state = P2PSTATE_CLIENT_WPS;
        }
        c->IsP2pClient = 1;
        UpdatePeerRecord(adapter, port, index, entry, groupCapability);
    } else {
        c->IsP2pClient = 0;
        if (!hasRsn || wpsEnabled) {
            state = P2PSTATE_NONP2P_WPS;
        } else {
            // A legacy client that brings its RSN element with WPS off needs no peer record, so
            // one stored under its address is dropped.
            state = P2PSTATE_NONP2P_PSK;
            (void)P2pPeerTabDelete(adapter, P2P_TABLE_NONE, entry->Address);
        }
    }
    c->PeerState = (UCHAR)state;
    // Each branch above assigns a nonzero state, so the flag is set for legacy and Wi-Fi Direct
    // clients alike.
    if (state != 0 && adapter->P2p != NULL) adapter->P2p->Flags |= P2P_GROUP_FLAG_CLIENT;
    DBG_INFO(DBG_COMP_P2P, "port %u: client %02x:%02x:%02x:%02x:%02x:%02x, %s, peer state %u",
             (unsigned)port->PortNumber, entry->Address[0], entry->Address[1], entry->Address[2], entry->Address[3],
             entry->Address[4], entry->Address[5], c->IsP2pClient ? "Wi-Fi Direct client" : "legacy client",
             (unsigned)state);
}
