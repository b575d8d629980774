// Management-frame hard transmit (see NdisCommonHifPciMlmeTx.h).
#include "Common/KqBase.h"

#include "Common/KqEndian.h"
#include "platform/ndiscommon/NdisCommonHifPciMlmeTx.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/P2pProbe.h"
#include "Common/p2p/P2pMsFrame.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pNoa.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

constexpr ULONG kMinFrame = 16;        // frame control to address 2 (a PS-Poll)
constexpr ULONG kMinSequenced = 24;    // frames that get a sequence number
constexpr ULONG kBarMin = 20;          // BlockAckReq through its starting sequence control
constexpr USHORT kFcPowerMgmt = 0x1000;
constexpr ULONG kCtrlPsPoll = 10;
constexpr ULONG kCtrlBar = 8;
constexpr ULONG kCtrlNdpAnnouncement = 5;
constexpr ULONG kDataNull = 4;
constexpr ULONG kDataQosNull = 12;
constexpr UCHAR kQueueDefault = 4;
constexpr UCHAR kQueueManagement = 1;
constexpr UCHAR kQueueBeacon = 7;
constexpr ULONG kAckLength = 14;

// Port 0, or with more than one port the first active one whose address is
// the frame's transmitter.
PPORT_BLOCK SendingPort(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, BOOLEAN fallBackToPort0) {
    // With a single port the address is not compared, so the transmitter address decides only when
    // the adapter has two or more ports.
    if (adapter->NumberOfPorts <= 1) return adapter->Ports[0];
    if (length >= kMinFrame) {
        for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
            PPORT_BLOCK p = adapter->Ports[i];
            // Address 2 occupies bytes 10 to 15, which the 16-byte minimum checked above covers.
            if (p != NULL && p->InUse != 0 && MemoryEqual(p->OwnMacAddress, frame + 10, 6)) return p;
        }
    }
    // The hard transmit passes FALSE and refuses a frame that no active port owns. The request
    // wrapper passes TRUE, so there an unknown transmitter counts as port 0.
    return fallBackToPort0 ? adapter->Ports[0] : NULL;
}

constexpr UCHAR kWfaP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};

// A probe request for the Wi-Fi Direct wildcard SSID "DIRECT-" leaves from
// the sending port's related Wi-Fi Direct port while the device discovers.
// The SSID's seven bytes must lie inside the frame.
PPORT_BLOCK P2pWildcardProbePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                 ULONG type, ULONG subtype) {
    // Element id 0 and length 7 are part of the comparison, so only an SSID of exactly seven bytes
    // matches. "DIRECT-ab" carries length 9 and stays on its own port.
    static const UCHAR kWildcard[9] = {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    if (type != 0 || subtype != 4 || length < 24 + sizeof kWildcard || adapter->P2p == NULL) return port;
    PPORT_BLOCK device = adapter->P2p->DevicePort;
    if (device == NULL || device->P2p.DiscoveryState.Load() < 1) return port;
    // Number 0 means that no related port is set, and the upper bound keeps the index inside the
    // port table.
    UCHAR n = port->P2p.DevicePortNumber;
    PPORT_BLOCK related = n != 0 && n < KQ_MAX_PORTS ? adapter->Ports[n] : NULL;
    if (related == NULL || related->InUse == 0 || !MemoryEqual(frame + 24, kWildcard, sizeof kWildcard)) return port;
    return related;
}

}  // namespace

// Checks the frame, picks the port, takes one buffer of pool 2, finishes the frame in that buffer
// and puts it on ring 2. Request and frame stay the caller's on every path. Once the token is
// taken, each failing exit must give it back; after a successful send this function no longer
// frees it.
NTSTATUS NdisCommonHifPciMlmeHardTransmit(PHIF_PCI_CONTEXT bus, PMGMT_TX_REQUEST request, UCHAR packetId) {
    if (bus == NULL || bus->Adapter == NULL || request == NULL || request->Frame == NULL) {
        DBG_ERROR(DBG_COMP_TX, "management transmit without bus, request or frame");
        return STATUS_UNSUCCESSFUL;
    }
    PADAPTER_BLOCK adapter = bus->Adapter;
    const UCHAR* frame = request->Frame;
    ULONG length = request->FrameLength;
    if (length < kMinFrame || length > MLME_BUFFER_SIZE) {
        DBG_ERROR(DBG_COMP_TX, "management frame of %u bytes refused", (unsigned)length);
        return STATUS_UNSUCCESSFUL;
    }
    PPORT_BLOCK port = SendingPort(adapter, frame, length, FALSE);
    if (port == NULL) {
        DBG_ERROR(DBG_COMP_TX, "no port sends from the frame's transmitter address");
        return STATUS_UNSUCCESSFUL;
    }
    if (!NdisCommonCheckDriverOwn(adapter)) {
        DBG_ERROR(DBG_COMP_TX, "chip not owned; adapter flags 0x%08x", (unsigned)AdapterFlagsRead(adapter));
        return STATUS_UNSUCCESSFUL;
    }
    // Bits 2 and 3 hold the type and bits 4 to 7 the subtype. 0x00A4 gives type 1, subtype 10, a
    // PS-Poll; 0x00D0 gives type 0, subtype 13, an action frame.
    USHORT fc = GetLe16(frame);
    ULONG type = (fc >> 2) & 3u;
    ULONG subtype = (fc >> 4) & 0xFu;
    // Management and data frames have bytes 22 and 23 rewritten below, so they need the full 24
    // bytes. Control frames may be shorter.
    if (type != 1 && length < kMinSequenced) {
        DBG_ERROR(DBG_COMP_TX, "frame of type %u with %u bytes has no sequence control", (unsigned)type,
                  (unsigned)length);
        return STATUS_UNSUCCESSFUL;
    }
    // The port may change here, so the port fields of the descriptor request are filled only
    // afterwards. The addresses inside the frame stay as they were.
    port = P2pWildcardProbePort(adapter, port, frame, length, type, subtype);
    BOOLEAN group = (frame[4] & 1u) != 0;
    PMAC_TABLE_ENTRY receiver = group ? NULL : MlmeSyncMacTabMatchedBssid(port, frame + 4);

    TXD_REQUEST q;
    MemoryZero(&q, sizeof q);
    q.FrameLength = (USHORT)length;
    q.HeaderLength = (UCHAR)sizeof(HEADER_802_11);
    q.QueueIndex = kQueueDefault;
    q.PortIndex = 1;
    q.OwnMacIndex = port->OwnMacIndex;
    q.TxStatusId = packetId;
    q.FrameType = (USHORT)type;
    q.FrameSubtype = (USHORT)subtype;
    q.PortNumber = (UCHAR)port->PortNumber;
    q.P2pPort = (port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
                 port->PortType == PORT_TYPE_P2P_CLIENT)
                    ? 1
                    : 0;
    q.ManagementRate = 1;
    q.NdpAnnouncement = request->NdpAnnouncement;
    q.NotNdpAnnouncement = request->NdpAnnouncement ? 0 : 1;

    // Looked at before a token is taken, so a full ring costs no pool buffer. Another sender can
    // still fill the ring before the send, which is why that result is checked too.
    if (NdisCommonHifPciGetFreeDescriptorCount(bus, MGMT_TX_RING) == 0) {
        DBG_WARN(DBG_COMP_TX, "TX ring 2 full");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDMA_BUFFER_ELEMENT e = NULL;
    ULONG token = 0;
    NTSTATUS status = N6PciAllocateToken(adapter, MGMT_TX_POOL, &e, &token);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_TX, "no buffer in pool 2: 0x%08x", (unsigned)status);
        return status;
    }
    // The buffer holds the descriptor and the frame back to back: behind a 32-byte descriptor, a
    // 100-byte frame needs 132 bytes. Passing DMA_TOKEN_COUNT as the id frees the element's own
    // token.
    if (e->BufferSize < length + TXD_LONG_SIZE) {
        N6PciFreeToken(adapter, MGMT_TX_POOL, e, DMA_TOKEN_COUNT);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A unicast receiver without a table entry, such as a peer not yet associated, is sent under
    // index 0.
    q.WlanIndex = group ? MlmeSyncGetWlanIdxByRoleType(port, 0) : (receiver != NULL ? receiver->WlanIndex : 0);
    q.GroupAddressed = group ? 1 : 0;
    MemoryZero(e->BufferVa, TXD_LONG_SIZE);
    BOOLEAN p2pSub = port->SubMode == PORT_SUBTYPE_P2P_CLIENT || port->SubMode == PORT_SUBTYPE_P2P_GO ||
                     port->PortType == PORT_TYPE_P2P_DEVICE;
    // Channels above 14 have no CCK rates, and Wi-Fi Direct ports avoid them on the lower channels
    // as well.
    q.OfdmOnly = (MlmeCurrentChannel(adapter) > 14 || p2pSub) ? 4 : 0;

    // The frame is finished in its DMA copy; the caller's buffer is not changed.
    PUCHAR f = e->BufferVa + TXD_LONG_SIZE;
    // From here on, header changes go to f or to the local fc. Code further down that reads
    // `frame` still sees the caller's header, without the new sequence number, duration or
    // power-management bit.
    MemoryCopy(f, frame, length);
    if (type != 2 && !(type == 0 && subtype == MGMT_SUBTYPE_PROBE_REQ) && (fc & kFcPowerMgmt) == 0 &&
        adapter->Registry.PsMode == 1) {
        fc |= kFcPowerMgmt;
    }
    // Control frames take neither the sequence number nor the duration written in the other
    // branch. A PS-Poll carries its association id in bytes 2 and 3, which a duration would
    // overwrite.
    if (type == 1) {
        q.AckExpected = 0;
        if (subtype == kCtrlPsPoll) {
            fc |= kFcPowerMgmt;
            q.AckExpected = 1;
        } else if (subtype == kCtrlBar && length >= kBarMin) {
            q.BarFlag = 1;
            // The starting sequence control sits behind the 16 address bytes and the 2-byte BAR
            // control. Its upper 12 bits are the number: 0x1230 gives 0x123.
            q.BarStartSequence = (USHORT)(GetLe16(f + 18) >> 4);
        }
    } else {
        // Beacons use their own queue unless the registry's BeaconType is 2. Data frames keep the
        // default queue set above.
        if (type == 0) q.QueueIndex = subtype == MGMT_SUBTYPE_BEACON
                                          ? (adapter->Registry.BeaconType == 2 ? kQueueDefault : kQueueBeacon)
                                          : kQueueManagement;
        if (type == 2 && subtype != kDataNull && subtype != kDataQosNull &&
            (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0) {
            // A data frame keeps the sequence number of its access point's
            // entry, which must exist.
            if (MlmeSyncMacTabMatchedRoleType(port, 1) == NULL) {
                N6PciFreeToken(adapter, MGMT_TX_POOL, e, DMA_TOKEN_COUNT);
                DBG_WARN(DBG_COMP_TX, "data frame without an access-point entry dropped");
                return STATUS_UNSUCCESSFUL;
            }
        } else {
            // The interlocked increment gives concurrent senders different numbers, and the mask
            // wraps 0xFFF to 0. The low four bits, the fragment number, are kept: number 5 with
            // fragment 2 is stored as 0x0052.
            ULONG seq = (ULONG)InterlockedIncrement(&adapter->MgmtTx.SequenceCounter) & 0xFFFu;
            PutLe16(f + 22, (USHORT)((GetLe16(f + 22) & 0xFu) | (seq << 4)));
        }
        USHORT duration = 0;
        // Nobody acknowledges a group frame, so its duration stays 0 and no acknowledgement is
        // awaited.
        if (group) {
            InterlockedIncrement(&adapter->MgmtTx.GroupFramesSent);
            q.AckExpected = 0;
        } else {
            duration = XmitGetTxDuration(adapter, port, q.OfdmOnly != 0 ? 4 : 0, kAckLength);
            BOOLEAN noAck = (type == 0 && (subtype == MGMT_SUBTYPE_PROBE_RSP || subtype == MGMT_SUBTYPE_PROBE_REQ)) ||
                            (type == 2 && subtype == kDataQosNull);
            q.AckExpected = noAck ? 0 : 1;
        }
        PutLe16(f + 2, duration);
    }
    if (type == 1 && subtype == kCtrlNdpAnnouncement) q.NdpAnnouncement = 1;
    // A Wi-Fi Direct frame of the host's exchanges from the device port asks
    // for its transmit status, and the port keeps a copy.
    if (type == 0 && subtype == MGMT_SUBTYPE_ACTION && port->PortType == PORT_TYPE_P2P_DEVICE) {
        UCHAR p2pStatusId = 0;
        P2pMsAckRequiredCheck(adapter, port, frame, length, &p2pStatusId);
        if (p2pStatusId == P2P_MS_TX_STATUS_ID) {
            q.P2pTxStatusId = p2pStatusId;
            q.AckExpected = 1;
            // The flag and the copy are in place before the frame reaches the ring, so a transmit
            // status that comes at once finds both.
            port->P2pMs.AwaitingTxStatus = 1;
            P2pMsKeepActionFrame(adapter, port, frame, length);
        }
    }
    // The branches above only changed the local fc, so the frame control is stored once, after the
    // last of them.
    PutLe16(f, fc);
    XmitWriteTxD(adapter, e->BufferVa, &q);
    e->FrameLength = length + TXD_LONG_SIZE;
    status = N6PciTxSendPkt(bus, e, MGMT_TX_RING, FALSE);
    if (!NT_SUCCESS(status)) {
        N6PciFreeToken(adapter, MGMT_TX_POOL, e, DMA_TOKEN_COUNT);
        DBG_WARN(DBG_COMP_TX, "TX ring 2 send failed: 0x%08x", (unsigned)status);
        return status;
    }
    // A Wi-Fi Direct action frame from any port but the device port (whose
    // frames wait for their transmit status) moves its receiver's peer
    // record on once it is on the ring.
    if (type == 0 && subtype == MGMT_SUBTYPE_ACTION && port->PortType != PORT_TYPE_P2P_DEVICE &&
        length >= sizeof(HEADER_802_11) + 6 &&
        (MemoryEqual(frame + sizeof(HEADER_802_11) + 2, kWfaP2pOui, 4) ||
         MemoryEqual(frame + sizeof(HEADER_802_11) + 1, kWfaP2pOui, 4))) {
        P2PTxDoneUpdatePeerState(adapter, port, frame + 4);
    }
    // Counts frames placed on the ring, whether or not a receiver acknowledges them later.
    InterlockedIncrement(&adapter->MgmtTx.FramesSent);
    return STATUS_SUCCESS;
}

NTSTATUS NdisCommonHifPciMiniportMMRequest(PHIF_PCI_CONTEXT bus, PUCHAR frame, ULONG length, UCHAR packetId) {
    if (bus == NULL || bus->Adapter == NULL) return STATUS_UNSUCCESSFUL;
    PADAPTER_BLOCK adapter = bus->Adapter;
    PMGMT_TX_REQUEST request = NULL;
    // Failures in this block do not return early. They leave the request NULL, or its Frame NULL
    // from the clearing, and the hard transmit refuses either, so counting and freeing stay in one
    // place below.
    if (frame == NULL || length == 0) {
        DBG_ERROR(DBG_COMP_TX, "management request without a frame");
    } else {
        PUCHAR block = NULL;
        if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(107, __LINE__), &block))) {
            DBG_ERROR(DBG_COMP_TX, "no MLME buffer for the transmit request");
        } else {
            request = (PMGMT_TX_REQUEST)block;
            MemoryZero(request, sizeof *request);
            if (SendingPort(adapter, frame, length, TRUE) == NULL) {
                DBG_ERROR(DBG_COMP_TX, "management request without a port");
            } else {
                request->Management = 1;
                ULONG fc = length >= 2 ? GetLe16(frame) : 0;
                request->NdpAnnouncement =
                    (((fc >> 2) & 3u) == 1 && ((fc >> 4) & 0xFu) == kCtrlNdpAnnouncement) ? 1 : 0;
                request->Frame = frame;
                request->FrameLength = length;
            }
        }
    }
    // While a peer group owner is absent its group's frames wait on the
    // held list, which owns them from here on.
    if (request != NULL && request->Frame != NULL &&
        P2pNoaHoldMgmtRequest(adapter, SendingPort(adapter, frame, length, TRUE), request)) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = NdisCommonHifPciMlmeHardTransmit(bus, request, packetId);
    if (!NT_SUCCESS(status)) InterlockedIncrement(&adapter->MgmtTx.FramesRefused);
    // Both buffers can go back at once because the hard transmit copied the frame into its DMA
    // buffer.
    if (request != NULL) MlmeFreeMemory(adapter, request);
    if (frame != NULL) MlmeFreeMemory(adapter, frame);
    return status;
}
