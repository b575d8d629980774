// The access point's receive path: every frame received on a soft-AP or
// group-owner port.  Data from clients that are not associated is refused
// (class 2 and class 3 errors), power-management changes reach the
// power-save code and U-APSD triggers start a service period, A-MSDU
// subframes and fragments go through the station side's checks and
// reassembly, frames for another client of a driver-run group are
// relayed, the rest goes up; management frames go to the MLME queue,
// BlockAckReq and PS-Poll to their handlers.
#include "Common/KqBase.h"
#include "Common/ap/ApMlme.h"
#include "Common/BlockAckReorder.h"
#include "Common/InternalCmd.h"
#include "Common/RecvCheck.h"
#include "Common/RecvDatapath.h"
#include "Common/Xmit.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeServices.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"

namespace {

constexpr USHORT kFcToDs = 0x0100;
constexpr USHORT kFcFromDs = 0x0200;
constexpr USHORT kFcMoreFrag = 0x0400;
constexpr USHORT kFcRetry = 0x0800;
constexpr USHORT kFcPwrMgt = 0x1000;
constexpr USHORT kFcProtected = 0x4000;
constexpr USHORT kFcOrder = 0x8000;

BOOLEAN IsGroup(const UCHAR* a) { return (a[0] & 1u) != 0; }

// The access category (transmit queue) of a user priority.
const UCHAR kUpAccessCategory[8] = {XMIT_QUEUE_BE, XMIT_QUEUE_BK, XMIT_QUEUE_BK, XMIT_QUEUE_BE,
                                    XMIT_QUEUE_VI, XMIT_QUEUE_VI, XMIT_QUEUE_VO, XMIT_QUEUE_VO};

// A QoS Null with EOSP: a service period with nothing to deliver ends.
void SendEospNull(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, UCHAR tid) {
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(605, __LINE__), &frame)) || frame == NULL) {
        DBG_WARN(DBG_COMP_AP, "no buffer for the end of a service period");
        return;
    }
    MemoryZero(frame, 26);
    ApWr16(frame, (USHORT)(0x00C8u | kFcFromDs));   // QoS Null, from the DS
    MemoryCopy(frame + 4, addr, 6);
    MemoryCopy(frame + 10, port->OwnMacAddress, 6);
    MemoryCopy(frame + 16, port->OwnMacAddress, 6);
    ApWr16(frame + 24, (USHORT)((tid & 7u) | 0x0010u));   // EOSP
    (void)MlmeSendMgmtFrame(adapter, frame, 26);
}

void DropFrame(PADAPTER_BLOCK adapter, const char* why) {
    InterlockedIncrement(&adapter->Recv.Counters.ErrorDrops);
    DBG_VERBOSE(DBG_COMP_AP, "access-point frame dropped: %s", why);
}

// The header of a frame that goes up: source in address 2, the port's own
// address in address 3, no DS bits.
void RewriteForHost(PPORT_BLOCK port, PHEADER_802_11 h) {
    UCHAR sa[6];
    MemoryCopy(sa, h->Addr2, 6);
    UCHAR da[6];
    MemoryCopy(da, h->Addr3, 6);
    MemoryCopy(h->Addr1, da, 6);
    MemoryCopy(h->Addr2, sa, 6);
    MemoryCopy(h->Addr3, port->OwnMacAddress, 6);
    h->FrameControl = (USHORT)(h->FrameControl & ~(kFcToDs | kFcFromDs | kFcProtected | kFcOrder));
}

// A whole MSDU of a client (24-byte header, no QoS control; a reassembled
// one under the fragment slots' lock): relayed to another client on a
// driver-run group, kept from the host between isolated clients, else up.
void ApDeliverMsdu(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length, UCHAR tid, UCHAR wlan,
                   PRX_SIGNAL_INFO signal) {
    PHEADER_802_11 fh = (PHEADER_802_11)frame;
    // While WPS runs, or the driver-run group owner takes a client's 4-way
    // handshake itself, EAPOL frames go to the MLME queue, not to the host.
    if (length >= sizeof(HEADER_802_11) + RECV_LLC_SIZE &&
        MemoryEqual(frame + sizeof(HEADER_802_11), g_RecvEapolLlc, RECV_LLC_SIZE) &&
        (port->Mlme.WpsState >= 5 || adapter->Recv.GoAssociationWord != 0)) {
        fh->FrameControl = (USHORT)(fh->FrameControl & ~0x00F0u);
        CHAR r0 = signal != NULL ? signal->Rssi[0] : 0;
        if (!MlmeEnqueueForRecv(adapter, port, wlan, r0, 0, 0, 0, length, frame)) {
            DropFrame(adapter, "EAPOL frame: MLME queue full");
        }
        return;
    }
    if (port->SubMode == PORT_SUBTYPE_P2P_GO && port->PortType != PORT_TYPE_P2P_GO &&
        ApDataBridgeToWdsAndWirelessSta(adapter, port, frame, length, 0, tid)) {
        return;
    }
    if (port->SubMode == PORT_SUBTYPE_SOFT_AP || port->SubMode == PORT_SUBTYPE_P2P_GO) {
        // The isolation byte also keeps a client's frame for another client
        // from the host, which would relay it.
        PMAC_TABLE_ENTRY dest = IsGroup(fh->Addr3) ? NULL : MlmeSyncMacTabMatchedBssid(port, fh->Addr3);
        if (dest != NULL && dest->AssocState == 2 && port->Ap.Isolation != 0) {
            DropFrame(adapter, "client to client while isolated");
            return;
        }
    }
    RewriteForHost(port, fh);
    RecvIndicateMsdu(adapter, port, frame, length, tid);
}

void ManagementFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d, USHORT length,
                     PRX_SIGNAL_INFO signal) {
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    ULONG subtype = (h->FrameControl >> 4) & 0xFu;
    if (port->Ap.Countermeasure == 1 && (subtype == MGMT_SUBTYPE_ASSOC_REQ || subtype == MGMT_SUBTYPE_AUTH)) {
        DBG_INFO(DBG_COMP_AP, "countermeasures: request (subtype %u) dropped", (unsigned)subtype);
        return;
    }
    if (!IsGroup(h->Addr1) && !MemoryEqual(h->Addr1, port->OwnMacAddress, 6)) {
        DropFrame(adapter, "management frame for another station");
        return;
    }
    if (!adapter->Mlme.Initialised) return;
    UCHAR wlan = (UCHAR)RXD_WLAN_INDEX(d);
    if (wlan == RX_WLAN_INDEX_NONE || wlan == 0) wlan = MacTableLookupWlanIndex(adapter, port, h->Addr2);
    if (MlmeEnqueueForRecv(adapter, port, wlan, signal->Rssi[0], signal->Rssi[1], signal->Rssi[2], 0, length,
                           header)) {
        InterlockedIncrement(&adapter->Recv.Counters.MgmtQueued);
    } else {
        InterlockedIncrement(&adapter->Recv.Counters.MgmtDropped);
    }
}

void ControlFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d, USHORT length) {
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    ULONG subtype = (h->FrameControl >> 4) & 0xFu;
    if (subtype == 8 && length >= sizeof(HEADER_802_11)) {
        (void)CntlEnqueueForRecv(adapter, port, (UCHAR)RXD_WLAN_INDEX(d), length, header);
    } else if (subtype == 10 && length >= 16) {
        USHORT aid = (USHORT)(h->Duration & 0x3FFFu);
        if (aid < 31) ApDataHandleRxPsPoll(adapter, port, header + 10, aid, 0);
    }
}

}  // namespace

void ApDataCheckUapsdTrigger(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, UCHAR tid, UCHAR pm) {
    if (adapter == NULL || port == NULL || entry == NULL) return;
    // Only a frame that keeps the client dozing triggers (one that wakes it
    // released everything already).
    if (pm == 0 || entry->PsMode != 1 || entry->UapsdAc == 0) return;
    UCHAR ac = kUpAccessCategory[tid & 7u];
    if ((entry->UapsdAc & (1u << ac)) == 0) return;
    ULONG max = entry->UapsdMaxSp != 0 ? entry->UapsdMaxSp : AP_PS_QUEUE_LIMIT;
    ULONG n = XmitApReleasePsFrames(adapter, port, entry, max, entry->UapsdAc, TRUE);
    DBG_VERBOSE(DBG_COMP_AP, "U-APSD trigger of WLAN index %u on TID %u: %u frames delivered",
                (unsigned)entry->WlanIndex, (unsigned)tid, (unsigned)n);
    if (n == 0) SendEospNull(adapter, port, entry->Address, tid);
}

PPORT_BLOCK ApPortOfAddress(PADAPTER_BLOCK adapter, const UCHAR* addr) {
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL || !p->InUse) continue;
        if (p->SubMode != PORT_SUBTYPE_SOFT_AP && p->SubMode != PORT_SUBTYPE_P2P_GO) continue;
        if (MemoryEqual(p->OwnMacAddress, addr, 6)) return p;
    }
    return NULL;
}

PMAC_TABLE_ENTRY APSearchDestEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* dest, PULONG assocState,
                                   PUCHAR wlanIndex, PUCHAR psMode, PUCHAR rate) {
    PMAC_TABLE_ENTRY entry = IsGroup(dest) ? NULL : MacTableLookup(adapter, port, dest);
    *psMode = 0;
    if (entry != NULL) {
        *assocState = entry->AssocState;
        *wlanIndex = entry->WlanIndex;
        *psMode = entry->PsMode;
        // Until its keys are in place a client of a secured network is sent
        // at the group's rate.
        if (entry->AuthMode < AP_AUTH_WPA || entry->AuthMode == AP_AUTH_OPEN_IHV || entry->KeyInstalled == 1) {
            *rate = entry->LegacyRateIndex;
            return entry;
        }
    } else {
        *assocState = IsGroup(dest) ? 2u : 0u;
    }
    // What a group destination (or an unknown station) is sent with: the
    // port's group entry.
    PMAC_TABLE_ENTRY group = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GROUP);
    if (entry == NULL) *wlanIndex = group != NULL ? group->WlanIndex : (UCHAR)RX_WLAN_INDEX_NONE;
    *rate = group != NULL ? group->LegacyRateIndex : 0;
    return entry;
}

BOOLEAN ApDataBridgeToWdsAndWirelessSta(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, ULONG length,
                                        ULONG unused, UCHAR up) {
    KQ_UNUSED(unused);
    if (port == NULL) {
        DBG_WARN(DBG_COMP_AP, "client frame to relay without its port");
        return FALSE;
    }
    PHEADER_802_11 h = (PHEADER_802_11)header;
    UCHAR sa[6];
    UCHAR da[6];
    MemoryCopy(sa, h->Addr2, 6);
    MemoryCopy(da, h->Addr3, 6);
    if (MemoryEqual(da, port->OwnMacAddress, 6)) return FALSE;
    BOOLEAN group = IsGroup(da);
    ULONG state = 0;
    UCHAR wlan = 0;
    UCHAR ps = 0;
    UCHAR rate = 0;
    PMAC_TABLE_ENTRY dest = APSearchDestEntry(adapter, port, da, &state, &wlan, &ps, &rate);
    BOOLEAN toClient = dest != NULL && state == 2;
    if (port->Ap.Isolation == 0 && (group || toClient)) {
        HEADER_802_11 saved;
        MemoryCopy(&saved, header, sizeof saved);
        MemoryCopy(h->Addr1, da, 6);
        MemoryCopy(h->Addr2, port->OwnMacAddress, 6);
        MemoryCopy(h->Addr3, sa, 6);
        h->FrameControl = (USHORT)((h->FrameControl & ~(kFcToDs | kFcRetry | kFcPwrMgt | kFcOrder)) | kFcFromDs);
        PTX_BUFFER t = NdisCommonAllocateNetBufferList(adapter, port->PortNumber, header, length);
        MemoryCopy(header, &saved, sizeof saved);
        if (t == NULL) {
            DBG_WARN(DBG_COMP_AP, "no transmit record for a relayed frame");
        } else {
            t->UserPriority = (UCHAR)(up & 0xFu);
            if (!NT_SUCCESS(XmitApSendPacket(adapter, port->PortNumber, t))) {
                NdisCommonReturnTxPacket(adapter, t, STATUS_UNSUCCESSFUL);
            } else {
                DequeueDataAllQueues(adapter, port);
            }
        }
    }
    return toClient && !group;
}

BOOLEAN ApDataCheckClass2Class3Error(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex,
                                     const UCHAR* header) {
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    PMAC_TABLE_ENTRY entry = wlanIndex < 31 ? MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex) : NULL;
    if (entry != NULL && !MemoryEqual(entry->Address, h->Addr2, 6)) entry = NULL;
    if (entry == NULL && wlanIndex < 31) {
        // Nothing known of the sender: it is told to authenticate; the frame
        // is dropped later for want of an entry.
        if (MultiChannelGetActiveByte(adapter) == 0) {
            DBG_INFO(DBG_COMP_AP, "data from an unknown station: class 2 rejection");
            ApSendReasonFrame(adapter, port, MGMT_SUBTYPE_DEAUTH, h->Addr2, 6);
        }
        return FALSE;
    }
    if (wlanIndex >= 31) {
        if (port->PortType == PORT_TYPE_P2P_GO) return TRUE;
        ApSendReasonFrame(adapter, port, MGMT_SUBTYPE_DEAUTH, h->Addr2, 6);
        return TRUE;
    }
    if (entry->AssocState == 2) return FALSE;
    if (entry->AssocState == 1) {
        ApAssocKickNonAssociated(adapter, port, wlanIndex, h->Addr2);
        return TRUE;
    }
    DBG_INFO(DBG_COMP_AP, "data from WLAN index %u in state %u", (unsigned)wlanIndex, (unsigned)entry->AssocState);
    ApSendReasonFrame(adapter, port, MGMT_SUBTYPE_DEAUTH, h->Addr2, 6);
    return TRUE;
}

void ApAssocKickNonAssociated(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, const UCHAR* addr) {
    UCHAR a[6];
    MemoryCopy(a, addr, 6);
    (void)MacTableDeleteAndResetEntry(adapter, port, wlanIndex, a, TRUE);
    ApSendReasonFrame(adapter, port, MGMT_SUBTYPE_DISASSOC, a, 7);
    ApSendReasonFrame(adapter, port, MGMT_SUBTYPE_DEAUTH, a, 7);
}

void ApDataCommonRxPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR d, PUCHAR header, PUCHAR body,
                          USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                          ULONG64 packetNumber) {
    KQ_UNUSED(padding);
    KQ_UNUSED(buffer);
    if (adapter == NULL || port == NULL || d == NULL || header == NULL || body == NULL) return;
    DBG_VERBOSE(DBG_COMP_AP, "access-point frame on port %u, %u bytes, PN 0x%llx", (unsigned)port->PortNumber,
                (unsigned)length, (unsigned long long)packetNumber);
    adapter->Recv.Received++;
    if (((ApRd16(header) >> 2) & 3u) == 1) {
        // Control frames: a PS-Poll is 16 bytes, no address 3 to check.
        if (RXD_FRAME_ERRORS(d) != 0 || RXD_FCS_ERROR(d)) {
            DropFrame(adapter, "control frame with errors");
            return;
        }
        ControlFrame(adapter, port, header, d, length);
        return;
    }
    if (length < sizeof(HEADER_802_11)) {
        DropFrame(adapter, "short frame");
        return;
    }
    if (!NT_SUCCESS(RecvCheckRxError(adapter, port, header, d))) {
        InterlockedIncrement(&adapter->Recv.Counters.ErrorDrops);
        return;
    }
    PHEADER_802_11 h = (PHEADER_802_11)header;
    USHORT fc = h->FrameControl;
    ULONG type = (fc >> 2) & 3u;
    ULONG subtype = (fc >> 4) & 0xFu;
    if (type == 0) {
        ManagementFrame(adapter, port, header, d, length, signal);
        return;
    }
    if (type != 2) {
        DropFrame(adapter, "frame of type 3");
        return;
    }
    // The duplicate check reads a QoS frame's control field, behind address
    // 4 when there is one: the frame must hold it.
    if ((subtype & 0x8u) != 0 && length < (((fc & kFcFromDs) != 0 && (fc & kFcToDs) != 0) ? 31u : 25u)) {
        DropFrame(adapter, "QoS data without its control field");
        return;
    }
    if (RecvCheckDuplicatePkt(adapter, port, d, header)) {
        DropFrame(adapter, "duplicate");
        return;
    }
    if ((fc & kFcToDs) == 0) {
        DropFrame(adapter, "data frame without To DS");
        return;
    }
    BOOLEAN fourAddr = (fc & kFcFromDs) != 0;
    UCHAR wlan = (UCHAR)RXD_WLAN_INDEX(d);
    if (wlan == RX_WLAN_INDEX_NONE || wlan == 0) wlan = MacTableLookupWlanIndex(adapter, port, h->Addr2);
    if (!fourAddr && ApDataCheckClass2Class3Error(adapter, port, wlan, header)) return;
    // The hardware decrypts in place and leaves the Protected bit as heard:
    // its descriptor's security mode says whether it did.
    if ((fc & kFcProtected) != 0 && RXD_SEC_MODE(d) == 0) {
        DropFrame(adapter, "still protected");
        return;
    }
    if (port->Ap.Countermeasure == 1) {
        DropFrame(adapter, "countermeasures");
        return;
    }
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedBssid(port, h->Addr2);
    if (entry == NULL || entry->AssocState != 2) {
        DropFrame(adapter, "sender not associated");
        return;
    }
    // Power management: the bit of each frame says whether the client dozes.
    UCHAR pm = (fc & kFcPwrMgt) != 0 ? 1 : 0;
    const UCHAR wasDozing = entry->PsMode;
    if (pm != entry->PsMode) {
        if (pm == 0) InterlockedIncrement(&port->Ap.WakeCount);
        (void)APPsIndicate(adapter, port, h->Addr2, entry->WlanIndex, 0, pm);
    }
    ULONG hdrLen = fourAddr ? 30u : 24u;
    if (length < hdrLen) {
        DropFrame(adapter, "data frame shorter than its header");
        return;
    }
    ULONG payload = (ULONG)length - hdrLen;
    PUCHAR data = header + hdrLen;
    UCHAR tid = 0;
    BOOLEAN qos = (subtype & 0x8u) != 0;
    BOOLEAN amsdu = FALSE;
    if (qos) {
        if (payload < 2) {
            DropFrame(adapter, "QoS data without its control field");
            return;
        }
        tid = (UCHAR)(data[0] & 0x7u);
        amsdu = (data[0] & 0x80u) != 0;
        data += 2;
        payload -= 2;
        // A trigger comes from a client that dozed already, not from the
        // frame that tells of the doze; an A-MSDU triggers once, with its
        // last (or only) subframe.
        if (wasDozing == 1 && (!amsdu || RXD_AMSDU_FORMAT(d) == 1)) {
            ApDataCheckUapsdTrigger(adapter, port, entry, tid, pm);
        }
    }
    if ((subtype & 0x4u) != 0) return;   // (QoS) Null: only its power-management bit and trigger count
    if (fourAddr) {
        DropFrame(adapter, "four-address frame");
        return;
    }
    BOOLEAN fragment = (fc & kFcMoreFrag) != 0 || (h->SequenceControl & 0xFu) != 0;
    PUCHAR msdu = data;
    if (amsdu) {
        // One subframe the chip split out: 2 bytes of padding, the subframe
        // header (DA, SA, length), the MSDU.  Its DA is the frame's
        // destination (address 3 of an aggregate names the access point).
        ULONG msduLength = 0;
        if (fragment) {
            DropFrame(adapter, "fragmented A-MSDU");
            return;
        }
        if (payload < 2 || !RecvAmsduSubframeFits(data + 2, payload - 2, &msduLength)) {
            DropFrame(adapter, "A-MSDU subframe length past the frame");
            return;
        }
        PUCHAR sub = data + 2;
        if (AmsduAttackDetection(adapter, port, header, d, sub, payload)) {
            DropFrame(adapter, "A-MSDU subframe refused");
            return;
        }
        MemoryCopy(h->Addr3, sub, 6);
        msdu = sub + 14;
        payload = msduLength;
    }
    // The header sits directly before the payload, without its QoS bit.
    PUCHAR frame = msdu - sizeof(HEADER_802_11);
    if (frame != header) {
        HEADER_802_11 moved;
        MemoryCopy(&moved, header, sizeof moved);
        MemoryCopy(frame, &moved, sizeof moved);
    }
    PHEADER_802_11 fh = (PHEADER_802_11)frame;
    fh->FrameControl = (USHORT)(fh->FrameControl & ~0x0080u);
    if (payload >= RECV_LLC_SIZE && DetectRxInvalidEAPOL(adapter, port, frame, d, msdu, payload)) {
        DropFrame(adapter, "invalid EAPOL");
        return;
    }
    if (RecvCheckPrivacyExemption(adapter, port, frame, payload, NULL, 0) != 0) {
        DropFrame(adapter, "privacy exemption refused");
        return;
    }
    if (payload > 0xFFFFu - sizeof(HEADER_802_11)) {
        DropFrame(adapter, "data frame longer than a receive buffer");
        return;
    }
    if (RecvDefragment(adapter, port, frame, msdu, d, (USHORT)payload, packetNumber, tid, entry->WlanIndex, signal,
                       FALSE, ApDeliverMsdu)) {
        return;
    }
    ApDeliverMsdu(adapter, port, frame, payload + sizeof(HEADER_802_11), tid, entry->WlanIndex, signal);
}
