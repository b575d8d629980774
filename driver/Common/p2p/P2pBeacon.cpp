// The group owner's beacon template and its updates (see P2pBeacon.h).
#include "Common/p2p/P2pBeacon.h"

#include "Common/FwCmdBuilder.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pProbe.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "platform/wdi/Wdi.h"

// 6, 9, 12, 18, 24, 36, 48 and 54 Mb/s; 6, 12 and 24 basic.  No rate of 1
// to 11 Mb/s is offered.
const UCHAR P2pGoRates[P2P_GO_RATE_COUNT] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

namespace {

constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

#define EID_SSID 0
#define EID_SUPPORTED_RATES 1
#define EID_DS_PARAMETER 3
#define EID_TIM 5
#define EID_ERP 42
#define EID_HT_CAPABILITY 45
#define EID_RSN 48
#define EID_VENDOR 221
#define EID_HT_OPERATION 61
#define EID_VHT_CAPABILITY 191
#define EID_VHT_OPERATION 192
#define EID_VENDOR 221

// Appends within the beacon buffer; once something does not fit nothing
// more is written and the writer reports it.
struct BEACON_WRITER {
    PUCHAR Buffer;
    ULONG At;
    BOOLEAN Full;
};

void PutBytes(BEACON_WRITER* w, const void* data, ULONG length) {
    if (w->Full || length > P2P_BEACON_BUFFER_SIZE - w->At) {
        w->Full = TRUE;
        return;
    }
    if (length != 0) MemoryCopy(w->Buffer + w->At, data, length);
    w->At += length;
}

void PutElement(BEACON_WRITER* w, UCHAR id, const void* body, ULONG length) {
    if (length > 255) {
        w->Full = TRUE;
        return;
    }
    UCHAR head[2] = {id, (UCHAR)length};
    PutBytes(w, head, 2);
    PutBytes(w, body, length);
}

BOOLEAN GroupRuns(PPORT_BLOCK port) {
    return port != NULL && port->PortType == PORT_TYPE_P2P_GO && port->SubMode == PORT_SUBTYPE_P2P_GO &&
           port->Mlme.GoStarted == 1;
}

// The WMM parameter element: QoS information, then per access category
// {AIFSN | ACM << 4 | ACI << 5, ECWmin | ECWmax << 4, TXOP limit}.
void PutWmmParameters(BEACON_WRITER* w, PPORT_BLOCK port) {
    // A group announces the set its start chose for its clients.
    const EDCA_PARAMETERS* e = port->Go.BeaconEdca.Valid ? &port->Go.BeaconEdca : &port->Link.Edca;
    UCHAR b[24] = {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01};
    b[6] = (UCHAR)(e->Copied[EDCA_COPIED_SET_COUNT] & 0x0Fu);
    if (port->Cfg.ApsdCapable == 1) b[6] |= 0x80;
    b[7] = 0;
    for (ULONG i = 0; i < EDCA_AC_COUNT; i++) {
        PUCHAR r = b + 8 + 4 * i;
        r[0] = (UCHAR)((e->Aifsn[i] & 0x0Fu) | ((e->Acm[i] & 1u) << 4) | (i << 5));
        r[1] = (UCHAR)((e->CwMin[i] & 0x0Fu) | (e->CwMax[i] << 4));
        r[2] = (UCHAR)e->Txop[i];
        r[3] = (UCHAR)(e->Txop[i] >> 8);
    }
    PutElement(w, EID_VENDOR, b, sizeof(b));
}

// Partial virtual bitmap of the TIM: from the first non-zero pair of bytes
// to the last non-zero byte (bit 0 of byte 0, group traffic, left out of the
// search and carried in the bitmap control).
void PutTim(BEACON_WRITER* w, PPORT_BLOCK port) {
    const UCHAR* b = port->Go.TimBitmap;
    UCHAR masked[8];
    MemoryCopy(masked, b, 8);
    masked[0] = (UCHAR)(masked[0] & ~1u);
    ULONG first = 8;
    for (ULONG pair = 0; pair < 8; pair += 2) {
        if (masked[pair] != 0 || masked[pair + 1] != 0) {
            first = pair;
            break;
        }
    }
    UCHAR body[3 + 8];
    body[0] = port->Go.DtimCount;
    body[1] = port->Go.DtimPeriod;
    ULONG count;
    if (first == 8) {
        body[2] = (UCHAR)(b[0] & 1u);
        body[3] = 0;
        count = 1;
    } else {
        ULONG last = first;
        for (ULONG i = first; i < 8; i++) {
            if (masked[i] != 0) last = i;
        }
        body[2] = (UCHAR)(first | (b[0] & 1u));
        count = last - first + 1;
        MemoryCopy(body + 3, masked + first, count);
    }
    PutElement(w, EID_TIM, body, 3 + count);
}

BOOLEAN PhyModeHasErp(UCHAR mode) {
    switch (mode) {
    case PHY_11BG_MIXED:
    case PHY_11G:
    case PHY_11N:
    case PHY_11GN_MIXED:
    case PHY_11BGN_MIXED:
        return TRUE;
    default:
        return mode > PHY_11VHT5G_ONLY;
    }
}

// The WPS element (the host's beacon elements in its place when it gave
// some) and the P2P element {Capability, Device ID}.  The firmware takes at
// most P2P_BEACON_FW_ELEMENTS_MAX element bytes: host elements that would
// take the beacon past that are left out (traced) and the built WPS element
// goes in their place.
void PutWpsAndP2p(BEACON_WRITER* w, PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    P2P_GO_PORT_STATE* go = &port->Go;
    const ULONG p2pLength = P2P_IE_HEADER_SIZE + 5 + 9;
    const PORT_VAR_BUFFER* host = &port->Ie[WDI_PORT_IE_BEACON];
    const ULONG used = w->At > P2P_BEACON_ELEMENT_OFFSET ? w->At - P2P_BEACON_ELEMENT_OFFSET : 0;
    const UCHAR* wps = NULL;
    ULONG wpsLength = 0;
    UCHAR built[P2P_WPS_IE_MAX];
    if (host->Buffer != NULL && host->Length != 0) {
        if (host->Length <= P2P_BEACON_FW_ELEMENTS_MAX && used + host->Length + p2pLength <= P2P_BEACON_FW_ELEMENTS_MAX) {
            wps = host->Buffer;
            wpsLength = host->Length;
        } else {
            DBG_WARN(DBG_COMP_P2P, "port %u: the host's %u beacon element bytes do not fit the beacon; WPS element built",
                     (unsigned)port->PortNumber, (unsigned)host->Length);
        }
    }
    if (wps == NULL) {
        P2pBuildBeaconWpsIE(adapter, port, built, &wpsLength);
        wps = built;
    }
    PutBytes(w, wps, wpsLength);
    if (wpsLength != go->LastWpsLength) DBGDumpHex("WSCIE in beacon", wpsLength, wps, FALSE);
    go->LastWpsLength = wpsLength;

    PPORT_BLOCK device = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    UCHAR element[P2P_IE_HEADER_SIZE + 5 + 9];
    UCHAR capability[2] = {port->P2p.DeviceCapability, port->P2p.GroupCapability};
    element[0] = EID_VENDOR;
    element[1] = (UCHAR)(sizeof element - 2);
    element[2] = 0x50;
    element[3] = 0x6F;
    element[4] = 0x9A;
    element[5] = 0x09;
    ULONG at = P2P_IE_HEADER_SIZE;
    at += P2pBuildAttribute(adapter, port, P2P_ATTR_CAPABILITY, capability, element + at, sizeof element - at);
    at += P2pBuildAttribute(adapter, port, P2P_ATTR_DEVICE_ID,
                            device != NULL ? device->OwnMacAddress : port->OwnMacAddress, element + at,
                            sizeof element - at);
    PutBytes(w, element, at);
}

}  // namespace

void P2pSetGoApState(PPORT_BLOCK port) {
    if (port == NULL) return;
    const P2P_GO_PORT_STATE* go = &port->Go;
    PAP_PORT_STATE ap = &port->Ap;
    const UCHAR n = port->Sync.DesiredSsidLen > 32 ? 32 : port->Sync.DesiredSsidLen;
    MemoryZero(ap->Ssid, sizeof(ap->Ssid));
    MemoryCopy(ap->Ssid, port->Sync.DesiredSsid, n);
    ap->SsidLen = n;
    ap->BeaconInterval = go->BeaconInterval != 0 ? go->BeaconInterval : 100;
    ap->DtimPeriod = go->DtimPeriod != 0 ? go->DtimPeriod : 1;
    ap->Capability = (USHORT)(ap->RsnIeLen[0] != 0 ? 0x0011u : 0x0001u);
    MemoryZero(ap->SupRate, sizeof(ap->SupRate));
    MemoryCopy(ap->SupRate, P2pGoRates, P2P_GO_RATE_COUNT);
    ap->SupRateLen = P2P_GO_RATE_COUNT;
    ap->ExtRateLen = 0;
    ap->Wmm = 1;
    // No driver-run group formation asked for a password: the group's WPS
    // element must not announce a registrar (0 would be the PIN's id).
    if (port->P2p.P2pState == 0) port->P2p.RequestedPasswordId = 0xFFFF;
    port->Go.FirstClientDone = 0;
    port->Xmit.ApStarted = 1;
}

ULONG P2pMakeBssBeacon(PPORT_BLOCK port, ULONG reserved, PULONG length) {
    KQ_UNUSED(reserved);
    if (length != NULL) *length = 0;
    if (!GroupRuns(port)) {
        DBG_WARN(DBG_COMP_P2P, "beacon build: no group runs on port %u", port != NULL ? (unsigned)port->PortNumber : 0u);
        return 0;
    }
    PADAPTER_BLOCK adapter = port->Adapter;
    P2P_GO_ADAPTER_STATE* store = &adapter->Go;
    P2P_GO_PORT_STATE* go = &port->Go;
    BEACON_WRITER w = {store->BeaconBuffer, 0, FALSE};
    MemoryZero(store->BeaconBuffer, sizeof(store->BeaconBuffer));

    HEADER_802_11 header;
    MgntFrameHeaderInit(adapter, port, &header, MGMT_SUBTYPE_BEACON, 0, kBroadcast, port->CurrentBssid);
    PutBytes(&w, &header, sizeof(header));
    // ESS, and Privacy only when the group is secured: an open access point
    // that announced Privacy would turn every station away.
    go->CapabilityInfo = (USHORT)(port->Ap.RsnIeLen[0] != 0 ? 0x0011u : 0x0001u);
    UCHAR fixed[12];
    MemoryZero(fixed, sizeof(fixed));
    fixed[8] = (UCHAR)go->BeaconInterval;
    fixed[9] = (UCHAR)(go->BeaconInterval >> 8);
    fixed[10] = (UCHAR)go->CapabilityInfo;
    fixed[11] = (UCHAR)(go->CapabilityInfo >> 8);
    PutBytes(&w, fixed, sizeof(fixed));
    store->ElementOffset = P2P_BEACON_ELEMENT_OFFSET;

    UCHAR ssidLength = port->Sync.DesiredSsidLen > 32 ? 32 : port->Sync.DesiredSsidLen;
    PutElement(&w, EID_SSID, port->Sync.DesiredSsid, ssidLength);
    PutElement(&w, EID_SUPPORTED_RATES, P2pGoRates, P2P_GO_RATE_COUNT);
    if (port->Channel <= 14) PutElement(&w, EID_DS_PARAMETER, &port->Channel, 1);
    PutWmmParameters(&w, port);
    // An open group has no RSN body; an empty RSN element would be malformed.
    // The first security body (ApSetRsnIE): RSN for WPA2, or WPA's own
    // vendor element for WPA only.
    const UCHAR* rsn = port->Ap.RsnIe[0];
    if (port->Ap.RsnIeLen[0] != 0) PutElement(&w, rsn[0] == 0x00 && rsn[1] == 0x50 ? EID_VENDOR : EID_RSN, rsn, port->Ap.RsnIeLen[0]);
    go->TimPos = w.At;
    PutWpsAndP2p(&w, adapter, port);
    if (w.Full) {
        DBG_ERROR(DBG_COMP_P2P, "beacon of port %u does not fit its buffer", (unsigned)port->PortNumber);
        store->BeaconLength = 0;
        return 0;
    }
    store->BeaconLength = w.At;
    go->CapabilityPos = P2P_BEACON_CAPABILITY_POS;
    if (length != NULL) *length = w.At;
    return w.At;
}

NTSTATUS GOUpdateBeaconFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) {
        DBG_WARN(DBG_COMP_P2P, "beacon update without a port");
        return STATUS_UNSUCCESSFUL;
    }
    if (!GroupRuns(port)) return STATUS_UNSUCCESSFUL;
    P2P_GO_ADAPTER_STATE* store = &adapter->Go;
    P2P_GO_PORT_STATE* go = &port->Go;
    if (go->TimPos < P2P_BEACON_ELEMENT_OFFSET || go->TimPos > P2P_BEACON_BUFFER_SIZE ||
        go->CapabilityPos + 2u > P2P_BEACON_ELEMENT_OFFSET) {
        DBG_ERROR(DBG_COMP_P2P, "beacon of port %u was never built", (unsigned)port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    store->BeaconBuffer[go->CapabilityPos] = (UCHAR)go->CapabilityInfo;
    store->BeaconBuffer[go->CapabilityPos + 1] = (UCHAR)(go->CapabilityInfo >> 8);
    go->DtimCount = (UCHAR)((go->DtimCount != 0 ? go->DtimCount : go->DtimPeriod) - 1);

    BEACON_WRITER w = {store->BeaconBuffer, go->TimPos, FALSE};
    if (!(port->Cfg.Ch14BOnly && port->Channel == 14)) {
        PutTim(&w, port);
        if (PhyModeHasErp(port->WirelessMode)) PutElement(&w, EID_ERP, &go->ErpInformation, 1);
        if (go->HtFlag) {
            PutElement(&w, EID_HT_CAPABILITY, go->HtCapability, sizeof(go->HtCapability));
            PutElement(&w, EID_HT_OPERATION, go->HtOperation, sizeof(go->HtOperation));
            if (port->Channel > 14 && go->VhtEnabled[0] == 1 && go->VhtEnabled[1] == 1) {
                PutElement(&w, EID_VHT_CAPABILITY, go->VhtCapability, sizeof(go->VhtCapability));
                PutElement(&w, EID_VHT_OPERATION, go->VhtOperation, sizeof(go->VhtOperation));
            }
        }
    }
    PutWpsAndP2p(&w, adapter, port);
    if (w.Full) {
        DBG_ERROR(DBG_COMP_P2P, "beacon of port %u does not fit its buffer", (unsigned)port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    store->BeaconLength = w.At;
    store->ElementOffset = P2P_BEACON_ELEMENT_OFFSET;
    NTSTATUS status = KqCmdUpdateBeacon(adapter, port, store->BeaconBuffer + store->ElementOffset,
                                        store->BeaconLength - store->ElementOffset,
                                        (USHORT)(go->CapabilityInfo & 0xFFu), 1);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_P2P, "beacon update of port %u: 0x%08x", (unsigned)port->PortNumber, (unsigned)status);
    }
    return status;
}
