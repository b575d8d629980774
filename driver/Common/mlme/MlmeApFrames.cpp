// Beacon, probe response and (re)association response of an access-point
// port (see MlmeApFrames.h).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeApFrames.h"
#include "Common/p2p/P2pBeacon.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pProbe.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/Wdi.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/PhyCfg.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Used as the first address of the beacons, access point and ad hoc alike; probe and association
// responses go to the one station that asked.
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Shared by access-point and ad hoc frames: above channel 14 this fixed set is announced and the
// port's own SupRate and ExtRate are not consulted.
const UCHAR kRates5G[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
const UCHAR kBroadcomOui[3] = {0x00, 0x90, 0x4C};
// The capability vendor element's OUI (our own, locally administered).
const UCHAR kCapabilityOui[3] = {0x02, 0x4B, 0x51};

// Default EDCA of an access point, ACI order BE, BK, VI, VO.
const UCHAR kApAifsn[4] = {3, 7, 2, 2};
// Contention windows are held as exponents, not slot counts, because the WMM parameter element
// packs the minimum and the maximum into four bits each. A value above 15 would be cut by the
// masks in WmmParameter.
const UCHAR kApCwMin[4] = {4, 4, 3, 2};
const UCHAR kApCwMax[4] = {6, 10, 4, 3};
const USHORT kApTxop[4] = {0, 0, 94, 47};

// A bounded writer over a frame buffer of MLME_BUFFER_SIZE bytes: a write
// that would not fit marks the frame failed and writes nothing more.
struct Writer {
    // Must point to at least MLME_BUFFER_SIZE bytes: no size is passed in, and the bounds check
    // below relies on that constant alone.
    PUCHAR buf;
    // Offset of the next write. The P2P element builders write at buf + len themselves and then
    // advance it by hand, so it must stay at or below MLME_BUFFER_SIZE for the unsigned
    // subtraction in Bytes not to wrap.
    ULONG len;
    // Sticky: once set, later writes do nothing and Finish reports 0. The frame builders can
    // therefore chain their writes without testing each one.
    BOOLEAN failed;
    void Bytes(const void* p, ULONG n) {
        if (failed || n > MLME_BUFFER_SIZE - len) {
            failed = TRUE;
            return;
        }
        // An empty body may come with a null pointer, so nothing is copied for a length of 0.
        if (n != 0) MemoryCopy(buf + len, p, n);
        len += n;
    }
    void U8(UCHAR v) { Bytes(&v, 1); }
    // Stores the low byte first, the order of 802.11 fields, whatever the byte order of the host.
    void U16(USHORT v) {
        UCHAR b[2] = {(UCHAR)v, (UCHAR)(v >> 8)};
        Bytes(b, 2);
    }
    // Writes id, length and body. The length field is one byte, so a body over 255 bytes fails the
    // frame. If the two header bytes fit but the body does not, they stay in the buffer, which is
    // harmless because Finish then returns 0.
    void Element(UCHAR id, const void* body, ULONG n) {
        if (n > 255) {
            failed = TRUE;
            return;
        }
        U8(id);
        U8((UCHAR)n);
        Bytes(body, n);
    }
    // Gives all or nothing: a frame that failed anywhere has length 0, so a cut-off frame is never
    // reported as usable. The out pointer is optional.
    ULONG Finish(PULONG out) {
        ULONG l = failed ? 0 : len;
        if (out != NULL) *out = l;
        return l;
    }
};

// True for modes 5 to 12. The cast to UCHAR makes a smaller mode wrap high: mode 4 becomes 255 and
// fails the test, where a plain signed -1 would pass it.
BOOLEAN HtMode(const PORT_BLOCK* port) { return (UCHAR)(port->WirelessMode - 5) <= 7; }
BOOLEAN Is5G(const PORT_BLOCK* port) { return port->Channel > 14; }

// Passes the port's own address as the last address of the header. Ad hoc frames need CurrentBssid
// there, so AdhocCommon builds its header itself.
void Header(PADAPTER_BLOCK adapter, PPORT_BLOCK port, Writer* w, UCHAR subtype, const UCHAR* addr1) {
    HEADER_802_11 h;
    MgntFrameHeaderInit(adapter, port, &h, subtype, 0, addr1, port->OwnMacAddress);
    w->Bytes(&h, sizeof h);
}

// Eight zero timestamp bytes, the beacon interval (100 when none is configured) and the capability
// field, in the order that beacons and probe responses share. The association response has other
// fixed fields and does not use this.
void FixedFields(PPORT_BLOCK port, Writer* w) {
    UCHAR ts[8] = {0};
    w->Bytes(ts, 8);
    w->U16(port->Ap.BeaconInterval != 0 ? port->Ap.BeaconInterval : 100);
    w->U16(port->Ap.Capability);
}

void Rates(PPORT_BLOCK port, Writer* w) {
    const AP_PORT_STATE* ap = &port->Ap;
    if (Is5G(port)) {
        w->Element(1, kRates5G, sizeof kRates5G);
        return;
    }
    // Caps the element at 8 rates whatever length the port holds; further rates belong in the
    // extended rates element.
    UCHAR n = ap->SupRateLen > 8 ? 8 : ap->SupRateLen;
    w->Element(1, ap->SupRate, n);
}

// Besides gating the extended rates, this decides whether the probe response carries the ERP
// element; the beacon asks ErpMode for that instead.
BOOLEAN HasExtRates(const PORT_BLOCK* port) { return !Is5G(port) && port->Ap.ExtRateLen != 0; }

void ExtRates(PPORT_BLOCK port, Writer* w) {
    if (!HasExtRates(port)) return;
    UCHAR n = port->Ap.ExtRateLen > 12 ? 12 : port->Ap.ExtRateLen;
    w->Element(50, port->Ap.ExtRate, n);
}

BOOLEAN ErpMode(const PORT_BLOCK* port) {
    UCHAR m = port->WirelessMode;
    return m == PHY_11BG_MIXED || m == PHY_11G || m == PHY_11N || m == PHY_11GN_MIXED || m == PHY_11BGN_MIXED;
}

// Chooses the stored elements by authentication mode. RsnIe[0] holds the only element of a pure
// WPA or pure RSN port; in the mixed modes slot 0 is the WPA one (vendor id 221) and slot 1 the
// RSN one (id 48). The stored bytes are bodies only, since Element adds id and length. Other modes
// write nothing.
void Security(PPORT_BLOCK port, Writer* w) {
    const AP_PORT_STATE* ap = &port->Ap;
    ULONG mode = ap->AuthMode;
    if (mode == AP_AUTH_WPA || mode == AP_AUTH_WPA_PSK) {
        w->Element(221, ap->RsnIe[0], ap->RsnIeLen[0]);
    } else if (mode == AP_AUTH_RSNA || mode == AP_AUTH_RSNA_PSK) {
        w->Element(48, ap->RsnIe[0], ap->RsnIeLen[0]);
    } else if (mode == AP_AUTH_WPA_RSN || mode == AP_AUTH_WPA_RSN_PSK) {
        w->Element(221, ap->RsnIe[0], ap->RsnIeLen[0]);
        w->Element(48, ap->RsnIe[1], ap->RsnIeLen[1]);
    }
}

void WmmParameter(PPORT_BLOCK port, Writer* w) {
    UCHAR body[24] = {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01};
    body[6] = 0;   // QoS info: parameter-set count 0, no U-APSD advertised
    body[7] = 0;
    // A Wi-Fi Direct group announces the set its start chose for its clients.
    const EDCA_PARAMETERS* e = port->Go.BeaconEdca.Valid ? &port->Go.BeaconEdca : &port->Link.Edca;
    // The index doubles as the access category number written into each record, so the parameter
    // arrays must stay in the order BE, BK, VI, VO. Valid switches the whole set: configured and
    // default values are never mixed.
    for (ULONG ac = 0; ac < 4; ac++) {
        UCHAR aifsn = e->Valid ? e->Aifsn[ac] : kApAifsn[ac];
        UCHAR cwmin = e->Valid ? e->CwMin[ac] : kApCwMin[ac];
        UCHAR cwmax = e->Valid ? e->CwMax[ac] : kApCwMax[ac];
        USHORT txop = e->Valid ? e->Txop[ac] : kApTxop[ac];
        UCHAR acm = e->Valid ? e->Acm[ac] : 0;
        PUCHAR r = body + 8 + ac * 4;
        // With the defaults for VO (ac 3: AIFSN 2, windows 2 and 3, TXOP 47) the record is 0x62,
        // 0x32, 0x2F, 0x00.
        r[0] = (UCHAR)((ac << 5) | ((acm & 1u) << 4) | (aifsn & 0xFu));
        r[1] = (UCHAR)(((cwmax & 0xFu) << 4) | (cwmin & 0xFu));
        r[2] = (UCHAR)txop;
        r[3] = (UCHAR)(txop >> 8);
    }
    w->Element(221, body, sizeof body);
}

// HT operation on the port's channel, and with `secondaryOffset` the
// secondary channel offset element (the low two bits of the operation's
// information byte).
void HtOperation(PPORT_BLOCK port, Writer* w, BOOLEAN secondaryOffset) {
    UCHAR op[22];
    // Works on a copy, so the current channel replaces the first byte in the frame without
    // changing the port's stored area.
    MemoryCopy(op, port->HtInformationArea, 22);
    op[0] = port->Channel;
    w->Element(61, op, 22);
    if (secondaryOffset) {
        UCHAR off = (UCHAR)(op[1] & 3u);
        w->Element(62, &off, 1);
    }
}

void HtElements(PPORT_BLOCK port, Writer* w, BOOLEAN secondaryOffset) {
    w->Element(45, port->HtCapabilityArea, 26);
    HtOperation(port, w, secondaryOffset);
}

// Repeats the HT capability and operation bodies inside vendor elements for peers that know only
// the earlier form. Three OUI bytes and a type byte come first, hence 26 + 4 = 30 and 22 + 4 = 26
// bytes, and the channel goes to offset 4 instead of 0.
void PreStandardHt(PPORT_BLOCK port, Writer* w) {
    UCHAR cap[30];
    MemoryCopy(cap, kBroadcomOui, 3);
    cap[3] = 0x33;
    MemoryCopy(cap + 4, port->HtCapabilityArea, 26);
    w->Element(221, cap, sizeof cap);
    UCHAR op[26];
    MemoryCopy(op, kBroadcomOui, 3);
    op[3] = 0x34;
    MemoryCopy(op + 4, port->HtInformationArea, 22);
    op[4] = port->Channel;
    w->Element(221, op, sizeof op);
}

void CapabilityVendor(Writer* w) {
    UCHAR body[7];
    MemoryCopy(body, kCapabilityOui, 3);
    MemoryZero(body + 3, 4);
    w->Element(221, body, sizeof body);
}

// Hiding keeps the element but gives it length 0, as receivers expect an SSID element in any case.
// Only the access-point beacon hides; probe responses pass FALSE and carry the name.
void Ssid(PPORT_BLOCK port, Writer* w, BOOLEAN hide) {
    UCHAR n = port->Ap.SsidLen > 32 ? 32 : port->Ap.SsidLen;
    w->Element(0, port->Ap.Ssid, hide ? 0 : n);
}

}  // namespace

// Builds a complete TIM element, id and length included, and returns its size. `out` needs room
// for 13 bytes. Bit n of aidBitmap stands for association id n, and bit 0 for buffered group
// traffic. With bits 0 and 20 set, only byte 2 is nonzero (0x10): the element is 5, 4, count,
// period, 0x03, 0x10, and 6 is returned.
ULONG ApBuildTimElement(const ULONG64 aidBitmap, UCHAR dtimCount, UCHAR dtimPeriod, PUCHAR out) {
    UCHAR bytes[8];
    for (ULONG i = 0; i < 8; i++) bytes[i] = (UCHAR)(aidBitmap >> (8 * i));
    UCHAR group = (UCHAR)(bytes[0] & 1u);
    // Id 0 belongs to no station; its bit is reported in the control byte, so it must not also
    // lengthen the partial bitmap.
    bytes[0] &= (UCHAR)~1u;
    ULONG first = 8;
    ULONG last = 0;
    for (ULONG i = 0; i < 8; i++) {
        if (bytes[i] == 0) continue;
        if (first == 8) first = i;
        last = i;
    }
    ULONG n1 = 0;
    // With no station waiting, one zero bitmap byte is still sent, because the partial bitmap may
    // not be empty here: the element is then 6 bytes long.
    if (first == 8) {
        first = 0;
        last = 0;
    } else {
        // The bitmap's start is rounded down to an even byte because bit 0 of the control byte is
        // taken by the group flag. If byte 3 is the first one set, n1 is 2 and the zero byte 2 is
        // sent along with it.
        n1 = first & ~1u;
    }
    ULONG count = last - n1 + 1;
    out[0] = 5;
    out[1] = (UCHAR)(3 + count);
    out[2] = dtimCount;
    out[3] = dtimPeriod;
    out[4] = (UCHAR)(n1 | group);
    for (ULONG i = 0; i < count; i++) out[5 + i] = bytes[n1 + i];
    return 5 + count;
}

// Builds the access-point beacon from the port's current state. Each call also moves the DTIM
// countdown one step, even if the frame then fails, so an extra call shifts the DTIM beacons.
ULONG MgntPktConstructAPBeaconFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, PULONG length) {
    Writer w = {frame, 0, FALSE};
    PAP_PORT_STATE ap = &port->Ap;
    Header(adapter, port, &w, MGMT_SUBTYPE_BEACON, kBroadcast);
    FixedFields(port, &w);
    Ssid(port, &w, ap->HideSsid != 0);
    Rates(port, &w);
    w.Element(3, &port->Channel, 1);
    UCHAR period = ap->DtimPeriod != 0 ? ap->DtimPeriod : 1;
    // Counts down and restarts after 0. For a period of 3 the successive values are 2, 1, 0, 2;
    // for a period of 1 the count stays 0 and every beacon is a DTIM.
    UCHAR count = (UCHAR)((ap->DtimCount != 0 ? ap->DtimCount : period) - 1);
    ap->DtimCount = count;
    ULONG64 aid = (ULONG64)port->Xmit.TimBitmap[0] | ((ULONG64)port->Xmit.TimBitmap[1] << 32);
    UCHAR tim[2 + 3 + 8];
    ULONG timLen = ApBuildTimElement(aid, count, period, tim);
    // The TIM already has its id and length, so it is appended as raw bytes; Element would add a
    // second header.
    w.Bytes(tim, timLen);
    if (!Is5G(port) && ErpMode(port)) {
        UCHAR erp = ap->ErpByte;
        w.Element(42, &erp, 1);
    }
    ExtRates(port, &w);
    Security(port, &w);
    if (HtMode(port)) {
        HtElements(port, &w, FALSE);
        PreStandardHt(port, &w);
    }
    // An HT port announces WMM even with Wmm off, since HT operation builds on QoS. The probe
    // response follows the Wmm setting alone.
    if (ap->Wmm || HtMode(port)) WmmParameter(port, &w);
    ULONG len = w.Finish(length);
    return len;
}

namespace {

// The Wi-Fi Direct part of a group owner's probe response: the host's
// probe-response elements or the WPS element, then the P2P element when the
// request carried one.  Host elements that would leave no room for the P2P
// element are left out (traced) and the WPS element is built instead.
void GroupOwnerProbeElements(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* request, ULONG requestLength,
                             Writer* w) {
    // Both pointers start as NULL so that the failure path can tell which buffer was obtained and
    // free only that one. Without memory the response goes out without these elements.
    PUCHAR p2p = NULL;
    PUCHAR wps = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &p2p, P2P_PROBE_P2P_BUFFER_SIZE, KQ_POOL_TAG('Q', 'K', '7', '0'))) ||
        p2p == NULL ||
        !NT_SUCCESS(KQ_ALLOC(adapter, &wps, P2P_PROBE_WPS_BUFFER_SIZE, KQ_POOL_TAG('Q', 'K', '7', '0'))) ||
        wps == NULL) {
        DBG_WARN(DBG_COMP_AP, "port %u: no memory for the Wi-Fi Direct probe elements", (unsigned)port->PortNumber);
        if (p2p != NULL) FreeMemoryWithMetaData(p2p, P2P_PROBE_P2P_BUFFER_SIZE);
        if (wps != NULL) FreeMemoryWithMetaData(wps, P2P_PROBE_WPS_BUFFER_SIZE);
        return;
    }
    UCHAR transmitter[6];
    UCHAR ssid[32];
    UCHAR ssidLength = 0;
    // A nonzero value after the parse is the sign that the request carried a P2P element, and it
    // gates the P2P element of the answer below.
    ULONG p2pLength = 0;
    ULONG wpsLength = 0;
    MemoryZero(ssid, sizeof ssid);
    (void)P2pParseProbeReq(adapter, port, request, requestLength, transmitter, ssid, &ssidLength, &p2pLength, p2p,
                           &wpsLength, wps);
    const PORT_VAR_BUFFER* host = &port->Ie[WDI_PORT_IE_PROBE_RESPONSE];
    // The largest P2P element is reserved before the host's bytes are accepted, even if the
    // request turns out to need none.
    const ULONG p2pRoom = P2P_IE_HEADER_SIZE + P2P_IE_BODY_MAX;
    if (host->Buffer != NULL && host->Length != 0 && !w->failed && host->Length + p2pRoom <= MLME_BUFFER_SIZE - w->len) {
        // The host supplies finished elements, so they are copied as they stand, in full or not at
        // all.
        w->Bytes(host->Buffer, host->Length);
    } else {
        if (host->Buffer != NULL && host->Length != 0) {
            DBG_WARN(DBG_COMP_AP, "port %u: the host's %u probe-response element bytes do not fit; WPS element built",
                     (unsigned)port->PortNumber, (unsigned)host->Length);
        }
        UCHAR element[P2P_WPS_IE_MAX];
        ULONG n = 0;
        P2pBuildProbeRspWpsIE(adapter, port, P2P_IE_KIND_PROBE_RESPONSE, element, &n);
        w->Bytes(element, n);
    }
    if (p2pLength != 0 && !w->failed) {
        ULONG n = 0;
        // Writes straight into the frame, past the checks in Bytes. That is why a failed writer is
        // excluded above, the remaining room is handed over, and len is advanced by hand
        // afterwards.
        P2pMakeP2pIE(adapter, port, 3, P2P_IE_KIND_PROBE_RESPONSE, w->buf + w->len, &n, MLME_BUFFER_SIZE - w->len);
        w->len += n;
    }
    FreeMemoryWithMetaData(p2p, P2P_PROBE_P2P_BUFFER_SIZE);
    FreeMemoryWithMetaData(wps, P2P_PROBE_WPS_BUFFER_SIZE);
}

}  // namespace

// Answers one requester. Unlike the beacon it has no TIM, leaves the DTIM count alone and adds the
// secondary channel offset. A group owner skips the pre-standard HT elements and ends with its
// Wi-Fi Direct ones, for which the request must be passed in.
ULONG MgntPktConstructAPProbRspFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* request,
                                     ULONG requestLength, const UCHAR* requester, PUCHAR frame, PULONG length) {
    Writer w = {frame, 0, FALSE};
    PAP_PORT_STATE ap = &port->Ap;
    Header(adapter, port, &w, MGMT_SUBTYPE_PROBE_RSP, requester);
    FixedFields(port, &w);
    Ssid(port, &w, FALSE);
    Rates(port, &w);
    w.Element(3, &port->Channel, 1);
    if (HasExtRates(port)) {
        UCHAR erp = ap->ErpByte;
        w.Element(42, &erp, 1);
        ExtRates(port, &w);
    }
    if (ap->AuthMode > AP_AUTH_SHARED && ap->AuthMode != AP_AUTH_OPEN_IHV) Security(port, &w);
    if (ap->Wmm) WmmParameter(port, &w);
    CapabilityVendor(&w);
    if (HtMode(port)) {
        HtElements(port, &w, TRUE);
        if (port->SubMode != PORT_SUBTYPE_P2P_GO) PreStandardHt(port, &w);
    }
    if (port->SubMode == PORT_SUBTYPE_P2P_GO) GroupOwnerProbeElements(adapter, port, request, requestLength, &w);
    return w.Finish(length);
}

// The status is only written into the frame, never tested: a refusal carries the same elements as
// a success. The wmmPeer, htPeer, vhtPeer and p2pPeer flags keep out elements the station did not
// show it understands.
ULONG MgntPktConstructAPAsscRspFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT status, USHORT aid,
                                     const UCHAR* peer, UCHAR reassoc, UCHAR wmmPeer, UCHAR htPeer, UCHAR vhtPeer,
                                     ULONG peerVendorFlags, UCHAR p2pPeer, PUCHAR frame, PULONG length) {
    Writer w = {frame, 0, FALSE};
    PAP_PORT_STATE ap = &port->Ap;
    Header(adapter, port, &w, reassoc ? MGMT_SUBTYPE_REASSOC_RSP : MGMT_SUBTYPE_ASSOC_RSP, peer);
    w.U16(ap->Capability);
    w.U16(status);
    // The AID field carries the two top bits set.
    w.U16((USHORT)(aid | 0xC000u));
    Rates(port, &w);
    ExtRates(port, &w);
    if (ap->Wmm && wmmPeer) WmmParameter(port, &w);
    if (HtMode(port) && htPeer) {
        HtElements(port, &w, FALSE);
        const VHT_CAP_BODY* vc = &port->Phy.VhtCapAdvertised;
        // An all-zero capability and MCS map means no VHT body was prepared, so neither VHT
        // element is sent. Both sit inside the HT branch, so a peer without HT gets none either.
        const BOOLEAN advertised = vc->CapInfo != 0 || vc->RxMcsMap != 0;
        if (port->Channel > 14 && port->Mlme.VhtEnabled && vhtPeer && advertised) {
            w.Element(191, (const UCHAR*)vc, sizeof(VHT_CAP_BODY));
            w.Element(192, (const UCHAR*)&port->Phy.VhtOpAdvertised, sizeof(VHT_OP_BODY));
        }
        if (peerVendorFlags == 0) PreStandardHt(port, &w);
    }
    if (p2pPeer && !w.failed) {
        ULONG n = 0;
        P2pMakeP2pIE(adapter, port, 3, P2P_IE_KIND_ASSOC_RESPONSE, w.buf + w.len, &n, MLME_BUFFER_SIZE - w.len);
        w.len += n;
    }
    // These stored elements are added to association responses only, not to reassociation
    // responses, and only when their length fits the port's array.
    if (!reassoc && port->PortType == PORT_TYPE_P2P_GO && port->Go.AssocRspIesLength != 0 &&
        port->Go.AssocRspIesLength <= sizeof(port->Go.AssocRspIes)) {
        w.Bytes(port->Go.AssocRspIes, port->Go.AssocRspIesLength);
    }
    CapabilityVendor(&w);
    return w.Finish(length);
}

namespace {

const UCHAR kCckRates[4] = {0x82, 0x84, 0x8B, 0x96};
const UCHAR kOfdmExtRates[8] = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

// The rates of an ad hoc BSS: the four CCK rates alone on channel 14 under
// its rule and for an 11b/g adapter; the CCK rates and the OFDM rates as
// extended rates on other 2.4 GHz channels; the 5 GHz set above 14.
struct AdhocRates {
    // Both pointers refer to the constant tables, so the struct can be returned by value and owns
    // nothing. With extLen 0 the ext pointer is NULL, so callers test the length before using it.
    const UCHAR* sup;
    UCHAR supLen;
    const UCHAR* ext;
    UCHAR extLen;
};

BOOLEAN Channel14Rule(const PORT_BLOCK* port) { return port->Phy.Channel14Rule && port->Channel == 14; }

AdhocRates AdhocRatesOf(PADAPTER_BLOCK adapter, const PORT_BLOCK* port) {
    if (port->Channel > 14) return {kRates5G, (UCHAR)sizeof kRates5G, NULL, 0};
    // The 11b/g test reads the adapter's PhyMode, not the port's WirelessMode that HtMode and
    // ErpMode look at.
    if (Channel14Rule(port) || adapter->Phy.PhyMode == PHY_11BG_MIXED) return {kCckRates, 4, NULL, 0};
    return {kCckRates, 4, kOfdmExtRates, (UCHAR)sizeof kOfdmExtRates};
}

// Decides the privacy bit of the ad hoc capability field; any other cipher value leaves the bit
// clear.
BOOLEAN PrivacyCipher(ULONG cipher) {
    return cipher == BSS_CIPHER_WEP40 || cipher == BSS_CIPHER_TKIP || cipher == BSS_CIPHER_CCMP ||
           cipher == BSS_CIPHER_WEP104 || cipher == BSS_CIPHER_WEP;
}

// WPA-None (authentication mode 5) with TKIP or CCMP, or RSN (mode 7) with CCMP.
void AdhocSecurity(const PORT_BLOCK* port, Writer* w) {
    const ULONG mode = port->Mlme.PortAuthMode;
    const ULONG cipher = port->Mlme.PairwiseCipher;
    if (mode == 5 && (cipher == BSS_CIPHER_TKIP || cipher == BSS_CIPHER_CCMP)) {
        // The same suite is used for group and pairwise traffic, so it is placed twice in the
        // body, at offsets 9 and 15.
        const UCHAR suite = cipher == BSS_CIPHER_TKIP ? 0x02 : 0x04;
        const UCHAR wpa[22] = {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, suite, 0x01,
                               0x00, 0x00, 0x50, 0xF2, suite, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x00};
        w->Element(221, wpa, sizeof wpa);
    } else if (mode == 7 && cipher == BSS_CIPHER_CCMP) {
        const UCHAR rsn[20] = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                               0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
        w->Element(48, rsn, sizeof rsn);
    }
}

// Everything of the ad hoc beacon and probe response up to their HT part:
// header, fixed fields, SSID, rates, DS and IBSS parameter sets, extended
// rates, security and the host's beacon elements.
void AdhocCommon(PADAPTER_BLOCK adapter, PPORT_BLOCK port, Writer* w, UCHAR subtype, const UCHAR* addr1,
                 const AdhocRates& rates) {
    HEADER_802_11 h;
    MgntFrameHeaderInit(adapter, port, &h, subtype, 0, addr1, port->CurrentBssid);
    w->Bytes(&h, sizeof h);
    UCHAR ts[8] = {0};
    w->Bytes(ts, 8);
    w->U16(port->Ap.BeaconInterval != 0 ? port->Ap.BeaconInterval : 100);
    // Built here from scratch rather than from Ap.Capability. With the preamble flag set and CCMP
    // as the cipher it comes to 0x0002 + 0x0020 + 0x0010 = 0x0032.
    USHORT capability = 0x0002;
    if ((PortFlagsWhole(port) & PORT_FLAG_BIT4) != 0) capability |= 0x0020;   // short preamble
    if (PrivacyCipher(port->Mlme.PairwiseCipher)) capability |= 0x0010;
    w->U16(capability);
    Ssid(port, w, FALSE);
    w->Element(1, rates.sup, rates.supLen);
    w->Element(3, &port->Channel, 1);
    const UCHAR atim[2] = {(UCHAR)adapter->Mlme.AtimWindow, (UCHAR)(adapter->Mlme.AtimWindow >> 8)};
    w->Element(6, atim, 2);
    if (rates.extLen != 0) w->Element(50, rates.ext, rates.extLen);
    AdhocSecurity(port, w);
    const PORT_VAR_BUFFER* host = &port->Ie[WDI_PORT_IE_BEACON];
    // Host elements come complete and go in raw. If they do not fit, the writer fails and the
    // whole frame is given up, not just these elements.
    if (host->Buffer != NULL && host->Length != 0) w->Bytes(host->Buffer, host->Length);
}

BOOLEAN AdhocHt(PADAPTER_BLOCK adapter, const PORT_BLOCK* port) {
    return adapter->Registry.AdhocNMode != 0 && HtMode(port) && !Channel14Rule(port);
}

// HT capabilities with the desired MCS set in the MCS field's receive
// bitmap (MCS 0-23; the rest of the bitmap clear).
void AdhocHtCapabilities(PPORT_BLOCK port, Writer* w) {
    UCHAR cap[26];
    // A copy again, so that narrowing the MCS set does not touch the port's area. The ten bytes
    // from offset 3 are cleared first; the three desired bytes then leave no other receive rate
    // announced.
    MemoryCopy(cap, port->HtCapabilityArea, 26);
    MemoryZero(cap + 3, 10);
    MemoryCopy(cap + 3, port->Phy.DesiredMcs, 3);
    w->Element(45, cap, 26);
}

}  // namespace

// Besides building the frame this sets up the ad hoc BSS: the management rate, the group entry's
// data rate, the adapter's BSS rate sets, the HT bits and the stored template. It needs the port's
// group entry and stops before changing anything but the length when there is none.
ULONG MgntPktConstructIBSSBeaconFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, PULONG length) {
    if (length != NULL) *length = 0;
    if (adapter == NULL || port == NULL || frame == NULL) return 0;
    PMAC_TABLE_ENTRY group = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GROUP);
    if (group == NULL) {
        DBG_WARN(DBG_COMP_MLME, "port %u: no group entry for the ad hoc beacon", (unsigned)port->PortNumber);
        return 0;
    }
    const AdhocRates rates = AdhocRatesOf(adapter, port);
    // Management frames go at the lowest rate of the band, and the BSS's
    // rates are these.
    const BOOLEAN cck = port->Channel <= 14;
    WRITE_PHY_CFG_MODE(adapter, port->Phy.MgmtRate, cck ? PHY_CFG_MODE_CCK : PHY_CFG_MODE_OFDM);
    WRITE_PHY_CFG_MCS(adapter, port->Phy.MgmtRate, 0);
    // Must follow the two writes above, as the group entry takes a copy of the finished rate.
    group->Phy.DataRate = port->Phy.MgmtRate;
    MemoryCopy(adapter->Phy.BssSupRate, rates.sup, rates.supLen);
    adapter->Phy.BssSupRateLen = rates.supLen;
    if (rates.extLen != 0) MemoryCopy(adapter->Phy.BssExtRate, rates.ext, rates.extLen);
    // Stored even when 0, so that extended rates left from an earlier channel no longer count.
    adapter->Phy.BssExtRateLen = rates.extLen;

    Writer w = {frame, 0, FALSE};
    AdhocCommon(adapter, port, &w, MGMT_SUBTYPE_BEACON, kBroadcast, rates);
    if (AdhocHt(adapter, port)) {
        // These changes stay in the port, and they must come before the two calls below, which
        // copy the areas into the frame. The ad hoc probe response reads the same areas without
        // adjusting them.
        port->HtCapabilityInfo[0] &= (USHORT)~HT_CAP_GREENFIELD;
        port->HtCapabilityArea[0] &= (UCHAR)~HT_CAP_GREENFIELD;
        port->HtInformationArea[1] |= 0x04;
        AdhocHtCapabilities(port, &w);
        HtOperation(port, &w, FALSE);
    }
    // The port's template holds AP_BEACON_TEMPLATE_MAX bytes.
    if (w.len > AP_BEACON_TEMPLATE_MAX) w.failed = TRUE;
    const ULONG len = w.Finish(length);
    if (len != 0) MemoryCopy(port->Ap.BeaconTemplate, frame, len);
    // Also stored when the build failed or the frame was too long for the template: the length
    // becomes 0 and the old template no longer counts.
    port->Ap.BeaconTemplateLen = len;
    return len;
}

// Uses the same common part as the ad hoc beacon but leaves rates, HT state and template alone.
// The VHT elements depend on HtMode, not on AdhocHt, so the registry's AdhocNMode does not govern
// them.
ULONG MgntPktConstructIBSSProbRspFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _MAC_TABLE_ENTRY* peer,
                                       const UCHAR* requester, PUCHAR frame, PULONG length) {
    KQ_UNUSED(peer);
    if (length != NULL) *length = 0;
    if (adapter == NULL || port == NULL || requester == NULL || frame == NULL) return 0;
    Writer w = {frame, 0, FALSE};
    AdhocCommon(adapter, port, &w, MGMT_SUBTYPE_PROBE_RSP, requester, AdhocRatesOf(adapter, port));
    if (AdhocHt(adapter, port)) {
        AdhocHtCapabilities(port, &w);
        HtOperation(port, &w, TRUE);
    }
    if (port->Channel > 14 && port->Mlme.VhtEnabled && HtMode(port)) {
        w.Element(191, (const UCHAR*)&port->Phy.VhtCap, sizeof(VHT_CAP_BODY));
        w.Element(192, (const UCHAR*)&port->Phy.VhtOp, sizeof(VHT_OP_BODY));
    }
    return w.Finish(length);
}

// Rebuilds the beacon for the port's role and returns its length; the access-point and ad hoc
// paths only store a template here. Returns 0 without a port, during a scan, and for a port that
// has no beacon to give.
ULONG MgntPktSendBeacon(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return 0;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) return 0;
    if (port->PortType == PORT_TYPE_P2P_GO && port->SubMode != PORT_SUBTYPE_SOFT_AP &&
        port->SubMode != PORT_SUBTYPE_AP_BY_OPMODE) {
        // A group owner's beacon is its own template, in the adapter's beacon store.
        ULONG length = 0;
        // A group owner that has not started keeps length 0, so no beacon is reported for it.
        if (port->Mlme.GoStarted == 1) (void)P2pMakeBssBeacon(port, 0, &length);
        return length;
    }
    const BOOLEAN adhoc = port->PortType == PORT_TYPE_STATION && port->Mlme.AdhocLink;
    // The group-owner clause serves ports whose PortType is not P2P_GO; those with that type have
    // already returned above.
    if (port->SubMode != PORT_SUBTYPE_SOFT_AP && port->SubMode != PORT_SUBTYPE_AP_BY_OPMODE &&
        !(port->SubMode == PORT_SUBTYPE_P2P_GO && port->Mlme.GoStarted) && !adhoc) {
        return 0;
    }
    PUCHAR frame = NULL;
    // The builders write into this scratch buffer, not into the template, so a failed build cannot
    // damage the stored beacon. Both paths below free it before returning.
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(145, __LINE__), &frame))) return 0;
    ULONG len = 0;
    if (adhoc) {
        // The ad hoc builder stores the template itself, so nothing is copied here.
        len = MgntPktConstructIBSSBeaconFrame(adapter, port, frame, &len);
        MlmeFreeMemory(adapter, frame);
        return len;
    }
    (void)MgntPktConstructAPBeaconFrame(adapter, port, frame, &len);
    // If the build failed or the frame is too long, the previous template stays in place, and its
    // length is what the caller gets.
    if (len != 0 && len <= AP_BEACON_TEMPLATE_MAX) {
        MemoryCopy(port->Ap.BeaconTemplate, frame, len);
        port->Ap.BeaconTemplateLen = len;
    }
    MlmeFreeMemory(adapter, frame);
    return port->Ap.BeaconTemplateLen;
}
