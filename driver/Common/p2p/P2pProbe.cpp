// Probe requests and responses of the Wi-Fi Direct ports (see P2pProbe.h).
#include "Common/p2p/P2pProbe.h"

#include "Common/ap/MacTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeWps.h"
#include "Common/mlme/PhyMode.h"
#include "Common/p2p/P2pBeacon.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "platform/wdi/Wdi.h"

// Answers Wi-Fi Direct probe requests and builds the WPS elements that beacons and probe responses
// carry. A received request passes the port and state checks of PeerP2pProbeReq, then
// P2pParseProbeReq decides whether it is a Wi-Fi Direct one, and P2PMakeProbe composes the answer
// from the port's group, WPS and discovery state. The builders set their output length to 0 first
// and store the real length last, so 0 tells a caller that nothing usable was built. The remaining
// routines move a peer's table state on after a transmit and clean up when a client leaves a
// group.
#define KQ_TAG_P2P_PROBE KQ_POOL_TAG('Q', 'K', '7', '0')

namespace {

constexpr UCHAR kWpsOui[4] = {0x00, 0x50, 0xF2, 0x04};
constexpr UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
// Serves both ways: the SSID prefix a request must carry, and the whole SSID answered by a port
// that is not a group owner.
constexpr UCHAR kDirect[P2P_GROUP_SSID_PREFIX_LENGTH] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
constexpr UCHAR kTestAttribute[8] = {'V', '5', '.', '7', 'T', 'E', 'S', 'T'};
constexpr USHORT kSelectedRegistrarMethods = 0x0108;

// Rates count in units of 500 kb/s and bit 7 only marks a basic rate, so it is masked off first:
// 0x8B becomes 11, which is 5.5 Mb/s and an 802.11b rate; 0x0C is 6 Mb/s and is not.
BOOLEAN Is11bRate(UCHAR rate) {
    rate &= 0x7F;
    return rate == 2 || rate == 4 || rate == 11 || rate == 22;
}

// Without an NDIS layer the version reads as 0, so each "at least this version" test in the
// callers fails and the oldest behaviour is taken.
ULONG NdisVersion(PADAPTER_BLOCK adapter) {
    return adapter != NULL && adapter->Ndis6Layer != NULL ? adapter->Ndis6Layer->NdisVersion : 0;
}

// WPS attributes: type and length high byte first.
struct WPS_WRITER {
    PUCHAR Out;
    // Offset of the next attribute from the element's id byte; WpsHeader must set it before the
    // first attribute is written.
    ULONG At;
    // Nothing here checks for room: the caller's buffer must hold the whole element. An attribute
    // takes 4 bytes plus its body, so type 0x103B with the value 2 goes out as 10 3B 00 01 02.
    void Attr(USHORT type, const void* body, USHORT length) {
        Out[At] = (UCHAR)(type >> 8);
        Out[At + 1] = (UCHAR)type;
        Out[At + 2] = (UCHAR)(length >> 8);
        Out[At + 3] = (UCHAR)length;
        // An empty body, such as a device name of length 0, still leaves its four-byte attribute
        // header in the element.
        if (length != 0) MemoryCopy(Out + At + 4, body, length);
        At += 4u + length;
    }
    void Byte(USHORT type, UCHAR v) { Attr(type, &v, 1); }
    void Word(USHORT type, USHORT v) {
        UCHAR b[2] = {(UCHAR)(v >> 8), (UCHAR)v};
        Attr(type, b, 2);
    }
};

// Starts the element with a length byte of 0 that WpsTail fills in, so the two calls must frame
// each element. Six header bytes and two five-byte attributes leave At at 16.
void WpsHeader(WPS_WRITER* w, UCHAR version) {
    w->Out[0] = 0xDD;
    w->Out[1] = 0;
    MemoryCopy(w->Out + 2, kWpsOui, 4);
    w->At = 6;
    w->Byte(0x104A, version);
    w->Byte(0x1044, 2);
}

// Announces an active registrar. The callers skip it when the port's password id is 0xFFFF, which
// stands for none.
void WpsSelectedRegistrar(WPS_WRITER* w, USHORT passwordId) {
    w->Byte(0x1041, 1);
    w->Word(0x1012, passwordId);
    w->Word(0x1053, kSelectedRegistrarMethods);
}

void WpsDeviceName(WPS_WRITER* w, PPORT_BLOCK port) {
    // The stored length is a ULONG of its own, so it is held to the 32 bytes the name array has.
    ULONG n = port->P2p.DeviceNameLength > P2P_DEVICE_NAME_MAX ? P2P_DEVICE_NAME_MAX : port->P2p.DeviceNameLength;
    w->Attr(0x1011, port->P2p.DeviceName, (USHORT)n);
}

// Version2 extension, and the test-bed attribute that goes with it.
void WpsTail(WPS_WRITER* w, PADAPTER_BLOCK adapter, PULONG outLength) {
    const UCHAR version = adapter->Registry.Working.WscVersion;
    if (version >= WSC_VERSION_2) {
        // The last byte repeats the configured version, so the extension states the version that
        // let it be written.
        UCHAR ext[6] = {0x00, 0x37, 0x2A, 0x00, 0x01, version};
        w->Attr(0x1049, ext, sizeof ext);
        if ((adapter->Registry.Working.Wsc20Testbed & 1u) != 0) w->Attr(0x10FE, kTestAttribute, sizeof kTestAttribute);
    }
    // The id and length bytes do not count: an element ending at offset 207 gets the length 205.
    // The field is a single byte, so the attributes together must stay within 255.
    w->Out[1] = (UCHAR)(w->At - 2);
    *outLength = w->At;
}

BOOLEAN RegistrarSide(const PORT_BLOCK* port) {
    // The last comparison relies on the numeric order of the P2P states: everything from
    // P2P_I_AM_GO_OP up counts as group owner. An autonomous owner's intent of 16 counts as well,
    // whatever the state is.
    ULONG s = port->P2p.P2pState;
    return s == P2P_ANY_IN_FORMATION_AS_GO || s == P2P_WPS_REGISTRA || s >= P2P_I_AM_GO_OP ||
           port->P2p.GoIntent == P2P_AUTONOMOUS_GO_INTENT;
}

// A bounded writer over an MLME_BUFFER.
struct FRAME_WRITER {
    // Must point at a buffer of MLME_BUFFER_SIZE bytes, the limit the checks below use.
    PUCHAR Buffer;
    ULONG At;
    // Stays set once a piece did not fit. Later, smaller pieces are then refused too, so a frame
    // with a gap is not taken for a complete one; the user tests this once at the end.
    BOOLEAN Full;
    ULONG Room() const { return Full ? 0 : MLME_BUFFER_SIZE - At; }
    void Bytes(const void* data, ULONG n) {
        // Comparing with the remaining room instead of adding n to At keeps a huge n from wrapping
        // round; At itself does not pass MLME_BUFFER_SIZE.
        if (Full || n > MLME_BUFFER_SIZE - At) {
            Full = TRUE;
            return;
        }
        if (n != 0) MemoryCopy(Buffer + At, data, n);
        At += n;
    }
    void Element(UCHAR id, const void* body, ULONG n) {
        UCHAR h[2] = {id, (UCHAR)n};
        // An element's length field is one byte, so a longer body cannot be expressed and fails
        // the whole frame rather than being cut.
        if (n > 255) {
            Full = TRUE;
            return;
        }
        Bytes(h, 2);
        Bytes(body, n);
    }
};

UCHAR ChooseChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR channel) {
    // The channel the request came in on wins; the rest only matters when that is 0.
    if (channel != 0) return channel;
    const ULONG version = NdisVersion(adapter);
    PPORT_BLOCK sta = adapter->Ports[0];
    const BOOLEAN staConnected = sta != NULL && (sta->ConnectionFlags & 1u) != 0;
    const ULONG flags = adapter->P2p != NULL ? adapter->P2p->Flags : 0;
    // From NDIS 6.30 on, a connected station port or either of the group flags in 0x0C makes the
    // station port's channel the answer, ahead of any discovery state.
    if (version >= NDIS_VERSION_6_30 && ((flags & 0x0Cu) != 0 || staConnected) && sta != NULL) {
        channel = sta->Channel;
    } else if (version >= 0x00060014u && (port->P2p.P2pState > P2P_I_AM_CLIENT_ASSOC_AUTH || staConnected)) {
        channel = port->Channel;
    } else {
        // With no link to follow, the discovery phase tells where the radio is: the listen channel
        // while idle or listening, the channel being scanned during a search.
        switch (port->P2p.DiscoveryState.Load()) {
        case P2P_ENABLE_LISTEN_ONLY:
        case P2P_IDLE:
        case P2P_SEARCH_COMPLETE:
        case P2P_LISTEN: channel = port->P2p.ListenChannel; break;
        case P2P_SEARCH: channel = adapter->Sync.JoinChannel; break;
        default: channel = MlmeCurrentChannel(adapter); break;
        }
    }
    // The chosen source may itself hold 0, for instance a listen channel not set yet; the port's
    // own channel is the last resort.
    if (channel == 0) {
        DBG_INFO(DBG_COMP_P2P, "port %u: probe response on the port's channel %u", (unsigned)port->PortNumber,
                 (unsigned)port->Channel);
        channel = port->Channel;
    }
    return channel;
}

}  // namespace

// TRUE needs four things: a complete first element, at least one rate that is not 802.11b, a P2P
// element and an SSID starting with "DIRECT-". The lengths, and the transmitter once the header is
// whole, are filled in even when the answer is FALSE. `ssid` must hold 32 bytes.
BOOLEAN P2pParseProbeReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG frameLength,
                         PUCHAR transmitter, PUCHAR ssid, PUCHAR ssidLength, PULONG p2pLength, PUCHAR p2pBuffer,
                         PULONG wpsLength, PUCHAR wpsBuffer) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    *p2pLength = 0;
    *wpsLength = 0;
    *ssidLength = 0;
    if (frame == NULL || frameLength < 24) return FALSE;
    // Offset 10 is the second address of the management header, the sender; the length check above
    // guarantees its six bytes.
    MemoryCopy(transmitter, frame + 10, 6);
    BOOLEAN firstFits = FALSE;
    BOOLEAN offersOfdm = FALSE;
    BOOLEAN p2pSeen = FALSE;
    BOOLEAN wpsSeen = FALSE;
    BOOLEAN wpsCut = FALSE;
    // A probe request has no fixed fields, so its elements start right behind the 24-byte header.
    ULONG at = 24;
    // Both the two header bytes and the body must lie within the frame. The walk ends at the first
    // element that runs over, and what was gathered before it still counts.
    while (at + 2 <= frameLength && at + 2u + frame[at + 1] <= frameLength) {
        if (at == 24) firstFits = TRUE;
        const UCHAR id = frame[at];
        const UCHAR n = frame[at + 1];
        const UCHAR* body = frame + at + 2;
        // A longer SSID is ignored rather than cut; if the element is repeated, the last valid one
        // stands.
        if (id == 0 && n <= 32) {
            MemoryCopy(ssid, body, n);
            *ssidLength = n;
        } else if (id == 1 || id == 50) {
            // Supported and extended rates are judged together, and one OFDM rate in either is
            // enough. A sender listing only 2, 4, 11 and 22 gets no answer.
            for (ULONG i = 0; i < n; i++) {
                if (!Is11bRate(body[i])) offersOfdm = TRUE;
            }
        } else if (id == 221 && n > 4 && MemoryEqual(body, kWpsOui, 4)) {
            if (wpsBuffer != NULL) {
                // The first WPS element is kept with its id and length; later ones add only what
                // follows their OUI, so the attributes run on. Bodies of 100 and 50 bytes give 102
                // + 46 = 148 bytes, while the length byte at the front stays 100.
                const UCHAR* piece = wpsSeen ? body + 4 : frame + at;
                const ULONG pieceLength = wpsSeen ? n - 4u : n + 2u;
                // The length stored so far never exceeds the buffer size, so the subtraction
                // cannot wrap. A piece that does not fit is left out whole.
                if (pieceLength <= P2P_PROBE_WPS_BUFFER_SIZE - *wpsLength) {
                    MemoryCopy(wpsBuffer + *wpsLength, piece, pieceLength);
                    *wpsLength += pieceLength;
                } else {
                    wpsCut = TRUE;
                }
            }
            wpsSeen = TRUE;
        } else if (id == 221 && n > 4 && MemoryEqual(body, kP2pOui, 4)) {
            // Unlike the WPS copy, the first P2P piece starts at its OUI, without id and length;
            // later pieces lose the OUI too.
            const UCHAR* piece = p2pSeen ? body + 4 : body;
            const ULONG pieceLength = p2pSeen ? n - 4u : n;
            // Without a buffer the length is still added up, so a caller can ask for the size
            // alone.
            if (p2pBuffer == NULL) {
                *p2pLength += pieceLength;
            } else if (pieceLength <= P2P_PROBE_P2P_BUFFER_SIZE - *p2pLength) {
                MemoryCopy(p2pBuffer + *p2pLength, piece, pieceLength);
                *p2pLength += pieceLength;
            }
            p2pSeen = TRUE;
        }
        at += 2u + n;
    }
    if (wpsCut) {
        DBG_WARN(DBG_COMP_P2P, "probe request from %02x:%02x:%02x:%02x:%02x:%02x: WPS elements beyond %u bytes left out",
                 transmitter[0], transmitter[1], transmitter[2], transmitter[3], transmitter[4], transmitter[5],
                 (unsigned)P2P_PROBE_WPS_BUFFER_SIZE);
    }
    if (!firstFits || !offersOfdm || !p2pSeen) return FALSE;
    // The length is tested first so that the comparison reads only bytes that were copied.
    // "DIRECT-" alone passes, and so does any group name beginning with it.
    if (*ssidLength < P2P_GROUP_SSID_PREFIX_LENGTH || !MemoryEqual(ssid, kDirect, P2P_GROUP_SSID_PREFIX_LENGTH)) {
        DBGDumpSsid("P2P SSID", ssid, *ssidLength);
        return FALSE;
    }
    return TRUE;
}

void P2pBuildBeaconWpsIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR out, PULONG outLength) {
    *outLength = 0;
    if (adapter == NULL || port == NULL || out == NULL) return;
    // A beacon describes the registrar whatever WPS role the port has now, unlike the probe
    // response, which picks the record by role.
    const WSC_DEVICE_RECORD* r = &port->Mlme.Wsc.Records[WSC_RECORD_REGISTRAR];
    // No WPS run stored a record (its version is never 0): the device's own,
    // rather than a zero UUID and no RF band.
    WSC_DEVICE_RECORD fresh;
    if (r->Version == 0) {
        WscSetDevInfo(adapter, port, &fresh);
        r = &fresh;
    }
    WPS_WRITER w = {out, 0};
    WpsHeader(&w, r->Version);
    if (port->P2p.RequestedPasswordId != 0xFFFF) WpsSelectedRegistrar(&w, port->P2p.RequestedPasswordId);
    w.Attr(0x1047, r->Uuid, WSC_UUID_LEN);
    w.Byte(0x103C, r->RfBands);
    w.Attr(0x1054, r->PrimaryDeviceType, 8);
    WpsDeviceName(&w, port);
    WpsTail(&w, adapter, outLength);
}

void P2pBuildProbeRspWpsIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT kind, PUCHAR out, PULONG outLength) {
    KQ_UNUSED(kind);
    *outLength = 0;
    if (adapter == NULL || port == NULL || out == NULL) return;
    const WSC_PORT_STATE* wsc = &port->Mlme.Wsc;
    WSC_DEVICE_RECORD fresh;
    const WSC_DEVICE_RECORD* r = NULL;
    // The stored records count only while WPS is active on the port; otherwise, or with another
    // role, the device information is made afresh in the local record.
    if (port->Mlme.WpsState != 0 && wsc->Role == WSC_ROLE_ENROLLEE) {
        r = &wsc->Records[WSC_RECORD_ENROLLEE];
    } else if (port->Mlme.WpsState != 0 && (wsc->Role == 2 || wsc->Role == 3)) {
        r = &wsc->Records[WSC_RECORD_REGISTRAR];
    } else {
        WscSetDevInfo(adapter, port, &fresh);
        r = &fresh;
    }
    const BOOLEAN registrar = RegistrarSide(port);
    WPS_WRITER w = {out, 0};
    WpsHeader(&w, r->Version);
    // A password id alone is not enough here: a port on the enrollee side must not announce itself
    // as a selected registrar.
    if (port->P2p.RequestedPasswordId != 0xFFFF && registrar) WpsSelectedRegistrar(&w, port->P2p.RequestedPasswordId);
    w.Byte(0x103B, registrar ? 2 : 0);
    w.Attr(0x1047, r->Uuid, WSC_UUID_LEN);
    w.Byte(0x103C, r->RfBands);
    // These four texts go out at fixed lengths of 13, 25, 6 and 8 bytes, whatever text they hold,
    // so the record's arrays must be at least that long.
    w.Attr(0x1021, r->Manufacturer, 13);
    w.Attr(0x1023, r->ModelName, 25);
    w.Attr(0x1024, r->ModelNumber, 6);
    w.Attr(0x1042, r->SerialNumber, 8);
    w.Attr(0x1054, r->PrimaryDeviceType, 8);
    WpsDeviceName(&w, port);
    w.Word(0x1008, PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO ? 0x0108 : 0x0188);
    // With every optional attribute, a 32-byte name and a 16-byte UUID, the element comes to 207
    // bytes, which its one-byte length can still express.
    WpsTail(&w, adapter, outLength);
}

// `buffer` must be a full MLME buffer. On any failure `outLength` stays 0 and the caller keeps the
// buffer. The request must hold a whole header because its sender becomes the receiver of the
// answer.
void P2PMakeProbe(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const MLME_QUEUE_ELEMENT* element, ULONG role,
                  UCHAR channel, USHORT kind, PUCHAR buffer, PULONG outLength) {
    *outLength = 0;
    if (adapter == NULL || port == NULL || element == NULL || buffer == NULL || element->MsgLen < 24) return;
    const P2P_GO_PORT_STATE* go = &port->Go;
    const BOOLEAN groupOwner = PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO;
    channel = ChooseChannel(adapter, port, channel);

    FRAME_WRITER w = {buffer, 0, FALSE};
    HEADER_802_11 header;
    MgntFrameHeaderInit(adapter, port, &header, MGMT_SUBTYPE_PROBE_RSP, 0, element->Msg + 10, port->OwnMacAddress);
    w.Bytes(&header, sizeof header);
    // Eight timestamp bytes left at zero, then beacon interval and capability, both low byte
    // first: an interval of 100 is written as 64 00.
    UCHAR fixed[12];
    MemoryZero(fixed, sizeof fixed);
    const USHORT interval = go->BeaconInterval != 0 ? go->BeaconInterval : 100;
    // Bit 0 marks an infrastructure network, so only a group owner sets it; both values carry the
    // privacy bit.
    const USHORT capability = groupOwner ? 0x0011 : 0x0010;
    fixed[8] = (UCHAR)interval;
    fixed[9] = (UCHAR)(interval >> 8);
    fixed[10] = (UCHAR)capability;
    fixed[11] = (UCHAR)(capability >> 8);
    w.Bytes(fixed, sizeof fixed);
    if (groupOwner) {
        UCHAR n = port->P2p.GroupSsidLength > P2P_SSID_MAX ? (UCHAR)P2P_SSID_MAX : port->P2p.GroupSsidLength;
        w.Element(0, port->P2p.GroupSsid, n);
    } else {
        w.Element(0, kDirect, sizeof kDirect);
    }
    w.Element(1, P2pGoRates, P2P_GO_RATE_COUNT);
    w.Element(3, &channel, 1);
    const UCHAR* rsn = port->Ap.RsnIe[0];
    // The stored bytes lack an element id, so it is worked out from the first two: 00 50 begins
    // the vendor OUI of WPA (221), anything else is taken as RSN (48).
    if (port->Ap.RsnIeLen[0] != 0) w.Element(rsn[0] == 0x00 && rsn[1] == 0x50 ? 221 : 48, rsn, port->Ap.RsnIeLen[0]);
    if (go->HtFlag) {
        UCHAR cap[26];
        // Changed in a copy so that the port's stored capability stays as it is. Byte 4 is the
        // second byte of the MCS set, rates 8 to 15, offered only with two or more receive
        // streams.
        MemoryCopy(cap, go->HtCapability, sizeof cap);
        cap[4] = PhyRxStreams(PhyStreamWord(adapter)) >= 2 ? 0xFF : 0x00;
        w.Element(45, cap, sizeof cap);
        w.Element(61, go->HtOperation, sizeof go->HtOperation);
        // The secondary channel offset is the low two bits of the second HT operation byte, so
        // both elements agree.
        UCHAR offset = (UCHAR)(go->HtOperation[1] & 3u);
        w.Element(62, &offset, 1);
        // VHT is limited to the channels above 2.4 GHz. The test uses the port's channel, not the
        // one chosen for the answer.
        if (port->Channel > 14 && go->VhtEnabled[0] == 1 && go->VhtEnabled[1] == 1) {
            w.Element(191, go->VhtCapability, sizeof go->VhtCapability);
            w.Element(192, go->VhtOperation, sizeof go->VhtOperation);
        }
    }
    // The host's probe-response elements stand for the WPS element; ones
    // that would not leave room for the P2P element are left out.
    const PORT_VAR_BUFFER* host = &port->Ie[WDI_PORT_IE_PROBE_RESPONSE];
    BOOLEAN hostTaken = FALSE;
    if (NdisVersion(adapter) >= NDIS_VERSION_6_30 && host->Buffer != NULL && host->Length != 0) {
        // Room for the largest P2P element is set aside first, because that element is written
        // last and the answer needs it.
        if (host->Length + P2P_IE_HEADER_SIZE + P2P_IE_BODY_MAX <= w.Room()) {
            DBG_VERBOSE(DBG_COMP_P2P, "port %u: the host's %u probe-response element bytes", (unsigned)port->PortNumber,
                        (unsigned)host->Length);
            w.Bytes(host->Buffer, host->Length);
            hostTaken = TRUE;
        } else {
            DBG_WARN(DBG_COMP_P2P, "port %u: the host's %u probe-response element bytes do not fit; WPS element built",
                     (unsigned)port->PortNumber, (unsigned)host->Length);
        }
    }
    if (!hostTaken) {
        UCHAR wps[P2P_WPS_IE_MAX];
        ULONG wpsLength = 0;
        P2pBuildProbeRspWpsIE(adapter, port, kind, wps, &wpsLength);
        w.Bytes(wps, wpsLength);
    }
    // Must come before the P2P element: that one is written straight into the buffer, past the
    // writer's own checks, and `At` is only meaningful while everything has fitted.
    if (w.Full) {
        DBG_ERROR(DBG_COMP_P2P, "port %u: probe response does not fit its buffer", (unsigned)port->PortNumber);
        return;
    }
    ULONG p2pLength = 0;
    P2pMakeP2pIE(adapter, port, role, (UCHAR)kind, buffer + w.At, &p2pLength, w.Room());
    w.At += p2pLength;
    *outLength = w.At;
}

void PeerP2pProbeReq(PADAPTER_BLOCK adapter, MLME_QUEUE_ELEMENT* element, UCHAR answer) {
    if (adapter == NULL || element == NULL) return;
    PPORT_BLOCK port = MlmeElementPort(adapter, element);
    PPORT_BLOCK device = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    // Any port may have received the request, but the device port must be usable and its discovery
    // not disabled, or nobody answers.
    if (port == NULL || device == NULL || !PortUsable(device) || device->P2p.DiscoveryState.Load() == P2P_DISABLE) {
        DBG_VERBOSE(DBG_COMP_P2P, "probe request: no discovering Wi-Fi Direct device");
        return;
    }
    const ULONG type = PortTypeWhole(port);
    const ULONG subMode = PortSubModeWhole(port);
    // A Wi-Fi Direct client port is a station port (or the client type)
    // without a running group.
    const BOOLEAN client =
        (type == PORT_TYPE_STATION || type == PORT_TYPE_P2P_CLIENT) && subMode == PORT_SUBTYPE_P2P_CLIENT;
    BOOLEAN goesOn = type == PORT_TYPE_P2P_DEVICE || type == PORT_TYPE_P2P_GO || client;
    PPORT_BLOCK goPort = adapter->Go.GoPort;
    // Once a group owner has started on another port, this port stays silent.
    if (goPort != NULL && goPort->Mlme.GoStarted == 1 && goPort != port) goesOn = FALSE;
    if (!goesOn) {
        DBG_VERBOSE(DBG_COMP_P2P, "port %u (type %u): Wi-Fi Direct probe request not for it", (unsigned)port->PortNumber,
                    (unsigned)type);
        return;
    }
    // Let through above only to end here: the access-point code answers for a group owner port.
    if (type == PORT_TYPE_P2P_GO) {
        DBG_VERBOSE(DBG_COMP_P2P, "port %u: the group owner answers through its access-point machine",
                    (unsigned)port->PortNumber);
        return;
    }
    const ULONG state = port->P2p.P2pState;
    // A client port keeps quiet while it forms a group as client and once it is connected; the
    // range test relies on the order of the state values.
    if (client && (state == P2P_I_AM_CLIENT_OP ||
                                      (state >= P2P_ANY_IN_FORMATION_AS_CLIENT && state <= P2P_DO_GO_SCAN_DONE))) {
        return;
    }
    // Both start as NULL so that the failure path can tell which of the two was allocated; the
    // second is not tried when the first fails.
    PUCHAR p2p = NULL;
    PUCHAR wps = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &p2p, P2P_PROBE_P2P_BUFFER_SIZE, KQ_TAG_P2P_PROBE)) || p2p == NULL ||
        !NT_SUCCESS(KQ_ALLOC(adapter, &wps, P2P_PROBE_WPS_BUFFER_SIZE, KQ_TAG_P2P_PROBE)) || wps == NULL) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no memory to read a probe request", (unsigned)port->PortNumber);
        if (p2p != NULL) FreeMemoryWithMetaData(p2p, P2P_PROBE_P2P_BUFFER_SIZE);
        if (wps != NULL) FreeMemoryWithMetaData(wps, P2P_PROBE_WPS_BUFFER_SIZE);
        return;
    }
    UCHAR transmitter[6];
    UCHAR ssid[P2P_SSID_MAX];
    UCHAR ssidLength = 0;
    ULONG p2pLength = 0;
    ULONG wpsLength = 0;
    MemoryZero(ssid, sizeof ssid);
    // The queued length is held to the message array's size before it is used as the parser's
    // limit.
    const ULONG length = element->MsgLen < MAX_MLME_MSG_LEN ? element->MsgLen : MAX_MLME_MSG_LEN;
    if (!P2pParseProbeReq(adapter, port, element->Msg, length, transmitter, ssid, &ssidLength, &p2pLength, p2p,
                          &wpsLength, wps)) {
        DBG_VERBOSE(DBG_COMP_P2P, "port %u: not a Wi-Fi Direct probe request", (unsigned)port->PortNumber);
    } else if (answer == 1) {
        // Reached only when the caller asked for an answer; with any other value of `answer` the
        // request is parsed and dropped.
        PUCHAR frame = NULL;
        if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(6106, __LINE__), &frame)) || frame == NULL) {
            DBG_WARN(DBG_COMP_P2P, "port %u: no buffer for a probe response", (unsigned)port->PortNumber);
        } else {
            ULONG frameLength = 0;
            P2PMakeProbe(adapter, port, element, subMode == PORT_SUBTYPE_P2P_GO ? 3u : 1u, element->Channel,
                         P2P_IE_KIND_PROBE_RESPONSE, frame, &frameLength);
            // The frame is freed here only when nothing was built. After the send call this
            // routine does not touch it again.
            if (frameLength != 0) {
                (void)MlmeSendMgmtFrame(adapter, frame, frameLength);
            } else {
                MlmeFreeMemory(adapter, frame);
            }
        }
    }
    // Every path after the allocations comes through here, including a refused request and a
    // missing response buffer.
    FreeMemoryWithMetaData(p2p, P2P_PROBE_P2P_BUFFER_SIZE);
    FreeMemoryWithMetaData(wps, P2P_PROBE_WPS_BUFFER_SIZE);
}

// Moves a peer that waits for an acknowledgement on to its success state. A second call for the
// same frame changes nothing, since the success states fall into the default case.
void P2PTxDoneUpdatePeerState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* receiver) {
    if (adapter == NULL || adapter->P2p == NULL || receiver == NULL) return;
    const UCHAR index = P2pPeerTabSearch(adapter, receiver);
    if (index >= P2P_PEER_TABLE_SIZE) return;
    P2P_PEER_ENTRY* peer = &adapter->P2p->Tables.Peer[index];
    ULONG next = peer->State;
    switch (peer->State) {
    case P2PSTATE_WAIT_GO_COMFIRM_ACK: next = P2PSTATE_GO_COMFIRM_ACK_SUCCESS; break;
    case P2PSTATE_WAIT_REVOKEINVITE_RSP_ACK: next = P2PSTATE_REVOKEINVITE_RSP_ACK_SUCCESS; break;
    case P2PSTATE_WAIT_GO_DISCO_ACK: next = P2PSTATE_WAIT_GO_DISCO_ACK_SUCCESS; break;
    // A sent invitation leaves the peer's state alone; only the radio returns to the operating
    // channel.
    case P2PSTATE_SENT_INVITE_REQ: P2pBackToOpChannel(adapter, port); return;
    default: return;
    }
    DBG_INFO(DBG_COMP_P2P, "peer %u: %s -> %s on hand-over", (unsigned)index, P2pGetPeerStateName(peer->State),
             P2pGetPeerStateName(next));
    peer->State = next;
}

BOOLEAN P2pGoClientAssociated(PADAPTER_BLOCK adapter) {
    // The flag belongs to the adapter, not to a port, and reads as FALSE while there is no Wi-Fi
    // Direct context.
    return adapter != NULL && adapter->P2p != NULL && (adapter->P2p->Flags & P2P_GROUP_FLAG_CLIENT) != 0;
}

void GoClientLeave(PADAPTER_BLOCK adapter, PPORT_BLOCK port, MAC_TABLE_ENTRY* entry, const UCHAR* address) {
    if (adapter == NULL || port == NULL) {
        DBG_WARN(DBG_COMP_P2P, "client leave without a port");
        return;
    }
    // Without a station entry only the address can identify the peer: its table record goes, if an
    // address was given, and the formation timer restarts. The key and association state below are
    // left as they are.
    if (entry == NULL) {
        if (address != NULL) (void)P2pPeerTabDelete(adapter, P2P_TABLE_NONE, address);
        P2pRestartGroupFormationTimer(adapter, port, 1000);
        return;
    }
    port->Wdi.Conn.ConnectionQuality = 0;
    const UCHAR index = P2pPeerTabSearch(adapter, entry->Address);
    // A peer missing from the table counts as P2PSTATE_NONE, which the next test accepts, so an
    // unknown client is cleaned up like a known one.
    const ULONG state = (index < P2P_PEER_TABLE_SIZE && adapter->P2p != NULL) ? adapter->P2p->Tables.Peer[index].State
                                                                                : (ULONG)P2PSTATE_NONE;
    // Only a client that was associating, operating or never negotiated is removed. In any other
    // state the peer keeps its record, and the formation timer is not restarted.
    if (state == P2PSTATE_NONE || state == P2PSTATE_CLIENT_ASSOC || state == P2PSTATE_CLIENT_OPERATING ||
        state == P2PSTATE_NONP2P_PSK || state == P2PSTATE_NONP2P_WPS) {
        (void)P2pPeerTabDelete(adapter, P2P_TABLE_NONE, entry->Address);
        // A group the host started keeps its own key books.
        const BOOLEAN hostGroup =
            PortTypeWhole(port) == PORT_TYPE_P2P_GO && port->Go.ApStartState == P2P_AP_START_STARTED;
        // Otherwise the port's own entry, found by its role and not the leaving client's, is
        // marked as having no key installed.
        if (!hostGroup) {
            PMAC_TABLE_ENTRY own = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
            if (own != NULL) own->KeyInstalled = 0;
        }
        P2pRestartGroupFormationTimer(adapter, port, 1000);
    }
    // Cleared for every leaving entry, whatever state the peer was in.
    adapter->Recv.GoAssociationWord = 0;
}
