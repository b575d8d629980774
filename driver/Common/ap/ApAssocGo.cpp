// The association of a client to the driver-run group owner (a running
// group owner whose PORT_TYPE is not the host's group owner port): the
// client's Wi-Fi Direct attributes go into the peer table, and the port's
// WPS state, the adapter's EAPOL-to-MLME word and the port's P2P state
// follow whether a WPS exchange or the 4-way handshake comes next.
//
// The driver-run group owner has no authenticator of its own: the EAPOL
// frames this sends to the MLME queue reach a machine that nothing serves
// (the WPA machine of the group-owner port).  MLME thread.
#include "Common/KqBase.h"
#include "Common/RecvEntry.h"
#include "Common/ap/ApMlme.h"
#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Prepares the group owner for what a newly associated client will do next. One walk over the
// request's elements finds out whether WPS and Wi-Fi Direct data are present. A client without
// Wi-Fi Direct only gets its table entry marked; for others the attributes are parsed into locals
// and merged into the client's slot of the adapter's peer table. Both ways call Expect, which
// switches the port and adapter state. ApAssocPeerAssocReqAction calls this after a successful
// build and before the response is sent.
constexpr UCHAR kWpsRunning = 5;
// OUI and type as they stand at the start of a vendor element's body: type 4 is WPS, and type 9
// below is Wi-Fi Direct.
const UCHAR kWpsOui[4] = {0x00, 0x50, 0xF2, 0x04};
const UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};

// The three states are switched together, so that port and adapter agree on whether WPS or the
// handshake is next.
void Expect(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BOOLEAN wps) {
    port->Mlme.WpsState = wps ? kWpsRunning : 0;
    adapter->Recv.GoAssociationWord = wps ? 0u : 1u;
    port->P2p.P2pState = wps ? P2P_WPS_REGISTRA : P2P_GO_ASSOC_AUTH;
}

}  // namespace

void ApAssocGoBuildAssociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, const UCHAR* body,
                               ULONG bodyLength, BOOLEAN hasRsn) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL || entry == NULL) return;
    // The request's P2P elements and whether it carries a WPS element.
    BOOLEAN hasWps = FALSE, hasP2p = FALSE;
    ULONG at = 0;
    // The second condition keeps the unsigned subtraction meaningful; two bytes are needed for an
    // id and a length.
    while (body != NULL && bodyLength - at >= 2 && at < bodyLength) {
        ULONG n = body[at + 1];
        // An element that runs past the end stops the walk at its start, so walked covers complete
        // elements only. In 10 bytes, a first element of 6 followed by one claiming 5 more leaves
        // walked at 6.
        if (bodyLength - at - 2 < n) break;
        if (body[at] == 221 && n >= 4) {
            if (MemoryEqual(body + at + 2, kWpsOui, 4)) hasWps = TRUE;
            if (MemoryEqual(body + at + 2, kP2pOui, 4) && n > 3) hasP2p = TRUE;
        }
        at += 2 + n;
    }
    const ULONG walked = at;
    // A client without a security element is taken for a WPS client even if it sent no WPS
    // element.
    const BOOLEAN wps = !hasRsn || hasWps;
    // 0xFF stands for a capability the request did not carry and is tested for below.
    UCHAR group = 0xFF, device = 0xFF, nameLength = 0, secondaryCount = 0;
    UCHAR address[6] = {0, 0, 0, 0, 0, 0}, name[P2P_DEVICE_NAME_MAX], primary[8], secondary[32];
    USHORT methods = 0;
    MemoryZero(name, sizeof name);
    MemoryZero(primary, sizeof primary);
    MemoryZero(secondary, sizeof secondary);
    if (!hasP2p) {
        entry->P2pClient.IsP2pClient = 0;
        if (wps) {
            entry->AuthMode = 1;
            entry->P2pPeer = P2PSTATE_NONP2P_WPS;
        } else {
            entry->P2pPeer = P2PSTATE_NONP2P_PSK;
            UCHAR found = 0;
            if (!P2pPersistentTabSearch(adapter, entry->Address, &found)) {
                DBG_VERBOSE(DBG_COMP_AP, "no persistent group of the client");
            }
            (void)P2pPeerTabDelete(adapter, P2P_TABLE_NONE, entry->Address);
        }
        Expect(adapter, port, wps);
        DBG_INFO(DBG_COMP_AP, "port %u: a client without Wi-Fi Direct joined the group (%s next)",
                 (unsigned)port->PortNumber, wps ? "WPS" : "the 4-way handshake");
        return;
    }
    P2P_IE_PARSE_OUTPUTS out;
    // Outputs that are not wanted stay NULL; the others point to the locals above.
    MemoryZero(&out, sizeof out);
    out.DeviceAddress = address;
    out.GroupCapability = &group;
    out.DeviceCapability = &device;
    out.ConfigMethods = &methods;
    out.PrimaryDeviceType = primary;
    out.SecondaryTypeCount = &secondaryCount;
    out.SecondaryTypes = secondary;
    out.DeviceName = name;
    out.DeviceNameLength = &nameLength;
    P2pParseIeAttributes(body, walked, 0, &out);
    // The lengths come from the request and drive copies from fixed buffers, so they are limited:
    // 32 bytes hold four device types of 8 bytes.
    if (nameLength > P2P_DEVICE_NAME_MAX) nameLength = P2P_DEVICE_NAME_MAX;
    if (secondaryCount > 4) secondaryCount = 4;
    static const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};
    // The table is searched by the device address; if the request had none, the client's address
    // in the group takes its place.
    const UCHAR* key = MemoryEqual(address, kZero, 6) ? entry->Address : address;
    UCHAR index = P2pPeerTabSearch(adapter, key);
    const ULONG state = wps ? P2PSTATE_CLIENT_WPS : P2PSTATE_CLIENT_ASSOC;
    if (index >= P2P_PEER_TABLE_SIZE) {
        index = P2pPeerTabInsert(adapter, key, state, port->Ap.Ssid, port->Ap.SsidLen);
        // One more try after a failed insert. If that fails too, the index stays out of range and
        // the table update below is skipped.
        if (index >= P2P_PEER_TABLE_SIZE) index = P2pPeerTabInsert(adapter, key, state, port->Ap.Ssid, port->Ap.SsidLen);
        if (!wps) {
            UCHAR found = 0;
            if (!P2pPersistentTabSearch(adapter, key, &found)) DBG_VERBOSE(DBG_COMP_AP, "no persistent group of the client");
        }
    } else {
        entry->P2pClient.IsP2pClient = 1;
        // The absent mark 0xFF also has bit 1 set, so it must be excluded.
        if ((device & 0x02u) != 0 && device != 0xFF) adapter->P2p->Tables.Peer[index].Flags |= 0x04u;
        adapter->P2p->Tables.Peer[index].State = state;
    }
    Expect(adapter, port, wps);
    if (index < P2P_PEER_TABLE_SIZE) {
        P2P_PEER_ENTRY* p = &adapter->P2p->Tables.Peer[index];
        // A capability that was not sent leaves the stored one as it is.
        if (group != 0xFF) p->GroupCapability = group;
        if (device != 0xFF) p->DeviceCapability = device;
        if (nameLength != 0) {
            MemoryCopy(p->DeviceName, name, nameLength);
            p->DeviceNameLength = nameLength;
        }
        // An address that was not sent must not overwrite the stored one with zeros.
        if (!MemoryEqual(address, kZero, 6)) MemoryCopy(p->DeviceAddress, address, 6);
        MemoryCopy(p->InterfaceAddress, entry->Address, 6);
        MemoryCopy(p->GroupInterfaceAddress, entry->Address, 6);
        MemoryCopy(p->PrimaryDeviceType, primary, 8);
        MemoryCopy(p->SecondaryTypes, secondary, sizeof secondary);
        p->SecondaryTypeCount = secondaryCount;
        p->ConfigMethods = methods;
        // The entry mirrors the slot's state, so this follows the insert or the state change
        // above.
        entry->P2pPeer = (UCHAR)p->State;
    }
    DBG_INFO(DBG_COMP_AP, "port %u: Wi-Fi Direct client %02x:%02x:%02x:%02x:%02x:%02x joined the group (%s next)",
             (unsigned)port->PortNumber, entry->Address[0], entry->Address[1], entry->Address[2], entry->Address[3],
             entry->Address[4], entry->Address[5], wps ? "WPS" : "the 4-way handshake");
}
