// Hard transmit of data frames (see NdisCommonHifPciXmit.h).
#include "Common/KqBase.h"
#include "Common/KqEndian.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"

#include "platform/ndiscommon/NdisCommonHifPciXmit.h"
#include "Common/Xmit.h"
#include "Common/XmitMichael.h"
#include "Common/XmitTxD.h"
#include "Common/InternalCmd.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BaTable.h"
#include "Common/mlme/PhyCfg.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/Keys.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pMs.h"
#include "os/wdi_p2p_props.h"
#include "platform/wdi/WdiDatapath.h"

namespace {

// Unused buffers of the pass back to their pool (last taken first: the
// pool's free list ends as it was).
void ReleaseBuffers(PADAPTER_BLOCK adapter, PXMIT_PASS pass) {
    // Entries below BufferNext were already handed to frames and are left alone. With 8 taken and
    // 5 used, entries 7, 6 and 5 go back, in that order.
    while (pass->BufferCount > pass->BufferNext) {
        N6PciFreeToken(adapter, pass->Pool, pass->Buffer[--pass->BufferCount], DMA_TOKEN_COUNT);
    }
    // With both at 0 the next TakeBuffer sees an empty set and fetches a fresh one.
    pass->BufferCount = pass->BufferNext = 0;
}

// The pass's unicast and group counts to the port they were counted for.
void AddPortCounts(PXMIT_PASS pass) {
    // A pass counts for one port at a time with plain additions. The shared port counters are
    // touched only here, when the port changes or the pass is flushed.
    if (pass->CountPort != NULL) {
        if (pass->Unicast != 0) InterlockedExchangeAdd(&pass->CountPort->Xmit.UnicastSent, pass->Unicast);
        if (pass->Group != 0) InterlockedExchangeAdd(&pass->CountPort->Xmit.GroupSent, pass->Group);
    }
    pass->CountPort = NULL;
    pass->Unicast = pass->Group = 0;
}

constexpr USHORT kFcToDs = 0x0100;
constexpr USHORT kFcFromDs = 0x0200;
constexpr USHORT kFcMoreFrag = 0x0400;
constexpr USHORT kFcPowerMgmt = 0x1000;
constexpr USHORT kFcProtected = 0x4000;
constexpr USHORT kFcOrder = 0x8000;
constexpr USHORT kFcQosSubtype = 0x0080;
constexpr ULONG kPortFlagLinkIndicated = 0x80u;
constexpr ULONG kPortFlagWmmLink = 0x100u;
constexpr USHORT kFcMoreData = 0x2000u;
constexpr USHORT kQosEosp = 0x0010u;   // end of a U-APSD service period
constexpr ULONG kEntryFlagHtc = 0x1000u;      // reverse-direction capable
constexpr ULONG kEntryFlagVendor = 0x2000u;
constexpr UCHAR kCipherTkipNoMic = 12;
constexpr ULONG kAckLength = 14;
constexpr UCHAR kBaOriStart = 4;
constexpr ULONG kSeqCounterTxStatus = 3;
constexpr UCHAR kEapolStart = 1;

BOOLEAN IsWep(ULONG c) {
    return c == DOT11_CIPHER_ALGO_WEP40 || c == DOT11_CIPHER_ALGO_WEP104 || c == DOT11_CIPHER_ALGO_WEP;
}

BOOLEAN P2pPortType(PPORT_BLOCK port) {
    return port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
           port->PortType == PORT_TYPE_P2P_CLIENT;
}

// The exemption action of the record's send context (0 without one).
ULONG ExemptionAction(PTX_BUFFER t) {
    if (t->SendContext == NULL) return DOT11_EXEMPT_NO_EXEMPTION;
    return GetLe16((const UCHAR*)t->SendContext + XMIT_SEND_CONTEXT_EXEMPTION_OFFSET);
}

BOOLEAN FixedRateCckOfdm(PADAPTER_BLOCK adapter) {
    // Port 0's rate decides, whichever port the frame leaves from. Modes below 2 are the CCK and
    // OFDM ones, for which the station and access-point paths do without block ack or the order
    // bit.
    return adapter->ControlDevice.FixedRate != 0 && adapter->Ports[0] != NULL &&
           READ_PHY_CFG_MODE(adapter, adapter->Ports[0]->TxRate) < 2;
}

// What both hard transmits decided, for the copy and the descriptor.
struct FramePlan {
    // The ring number also selects the DMA pool: CopyAndSend takes and frees its buffer with the
    // same number.
    ULONG ring;
    UCHAR wlan;
    UCHAR qos;
    UCHAR qosPad;             // 2 zero bytes behind the QoS control (access point)
    USHORT qosControl;
    UCHAR cipher;
    UCHAR keyIndex;           // 0xFF none
    UCHAR eapol;
    UCHAR fixedRate;
    UCHAR blockAck;
    UCHAR groupFlag;
    UCHAR ackExpected;
    UCHAR txStatusId;
    UCHAR ackRateIndex;
    UCHAR kick;
    UCHAR connected;
    // Points into micKeyBytes of this same plan, so a plan copied by value would still refer to
    // the original's key.
    const UCHAR* micKey;
    UCHAR micKeyBytes[8];
    // Points into the caller's local header, so it is valid only until the hard transmit returns.
    const UCHAR* micDa;
};

// The frame control of the QoS data form: the order bit for an HTC-capable
// peer when block ack may be used at the chosen rate; the plain data subtype
// again for a fixed-rate or EAPOL frame to a vendor peer.
USHORT QosDataFc(PADAPTER_BLOCK adapter, PMAC_TABLE_ENTRY entry, USHORT fc, BOOLEAN mayBa, const FramePlan& p) {
    // Clears subtype bits 4 to 6 and sets bit 7, so 0x0108 becomes 0x0188, subtype 8. The 0xFF0F
    // masks below clear the whole subtype and turn 0x0188 back into 0x0108. The callers therefore
    // derive `qos` from the returned value and not from the request for QoS.
    fc = (USHORT)((fc & 0xFF8F) | 0x80);
    ULONG mode = READ_PHY_CFG_MODE(adapter, entry->Phy.DataRate);
    if ((entry->FlagWord & kEntryFlagHtc) != 0 && mayBa && !p.fixedRate) {
        fc |= kFcOrder;
    } else if ((entry->FlagWord & (kEntryFlagHtc | kEntryFlagVendor)) == (kEntryFlagHtc | kEntryFlagVendor) &&
               (p.fixedRate || p.eapol)) {
        fc &= 0xFF0F;
    } else if ((entry->FlagWord & kEntryFlagVendor) != 0 && (p.fixedRate || p.eapol) && mode >= 2) {
        fc &= 0xFF0F;
    }
    return fc;
}

// A DMA buffer of pool `pool` for the next frame: the pass's next held one,
// else a fresh set for the frames the pass still has.
NTSTATUS TakeBuffer(PADAPTER_BLOCK adapter, PXMIT_PASS pass, ULONG pool, PDMA_BUFFER_ELEMENT* e) {
    if (pass == NULL) {
        ULONG token = 0;
        return N6PciAllocateToken(adapter, pool, e, &token);
    }
    // A set belongs to one pool. When the next frame goes to another ring, the unused buffers
    // return to their old pool first, since a token is accepted only by the pool it came from.
    if (pass->BufferNext >= pass->BufferCount || pass->Pool != pool) {
        ReleaseBuffers(adapter, pass);
        // At least one buffer is asked for, and at most XMIT_PASS_BATCH. The pool may hand out
        // fewer; the pass then works with what it got and asks again later, and only a count of
        // zero fails the frame.
        ULONG wanted = pass->Wanted == 0 ? 1 : (pass->Wanted > XMIT_PASS_BATCH ? XMIT_PASS_BATCH : pass->Wanted);
        pass->BufferCount = N6PciAllocateTokens(adapter, pool, wanted, pass->Buffer);
        pass->BufferNext = 0;
        pass->Pool = pool;
        if (pass->BufferCount == 0) return STATUS_INSUFFICIENT_RESOURCES;
    }
    *e = pass->Buffer[pass->BufferNext++];
    // The chip read the buffers on its own core: the descriptor area and
    // the first frame lines of the one after next are fetched for writing
    // now, while this frame and the next are built.
    if (pass->BufferNext + 1 < pass->BufferCount) {
        PUCHAR ahead = pass->Buffer[pass->BufferNext + 1]->BufferVa;
        PrefetchForWrite(ahead);
        PrefetchForWrite(ahead + 64);
        PrefetchForWrite(ahead + 128);
    }
    return STATUS_SUCCESS;
}

// Copies the record behind the descriptor area, writes the descriptor and
// puts the buffer on the ring.  `hdr` is the final 802.11 header.
NTSTATUS CopyAndSend(PHIF_PCI_CONTEXT bus, PTX_BUFFER t, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, PUCHAR hdr,
                     FramePlan* p, PXMIT_PASS pass) {
    // Every failing exit after the buffer is taken returns its token and leaves the record with
    // the caller. On success the record is either queued on the pass, to be completed by the
    // flush, or completed at once when there is no pass.
    PADAPTER_BLOCK adapter = bus->Adapter;
    // A ring without room is found by the send, in the ring's own lock
    // section; what this frame left in its record and its peer is written
    // only once it is on the ring, so a frame kept for later goes again as
    // it came.
    if (p->ring >= N6PCI_TX_RINGS || !bus->TxRing[p->ring].LockInitialised) return STATUS_INSUFFICIENT_RESOURCES;
    BOOLEAN ethernet = t->Kind == TX_BUFFER_KIND_ETHERNET;
    ULONG n = t->FragmentCount > TX_BUFFER_MAX_FRAGMENTS ? TX_BUFFER_MAX_FRAGMENTS : t->FragmentCount;
    // Starts at fragment 1 because the header comes from `hdr` and not from fragment 0.
    for (ULONG i = 1; i < n; i++) {
        if (t->Fragment[i].Address == 0 && t->Fragment[i].Length != 0) return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDMA_BUFFER_ELEMENT e = NULL;
    NTSTATUS status = TakeBuffer(adapter, pass, p->ring, &e);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_TX, "no buffer in pool %u: 0x%08x", (unsigned)p->ring, (unsigned)status);
        return status;
    }
    // The subtraction is unsigned, so a host record must be at least as long as the header. The
    // hard transmits check DataLength before they come here.
    ULONG bodyLength = ethernet ? (t->DataLength >= 14 ? t->DataLength - 14 : 0)
                                : t->DataLength - TX_HEADER_COPY_SIZE;
    ULONG headerLength = TX_HEADER_COPY_SIZE + (p->qos ? 2u : 0u);
    ULONG llc = (ethernet && t->HasLlcSource) ? 8u : 0u;
    // Adds up everything behind the descriptor area. An Ethernet record of 114 bytes has a body of
    // 100; with QoS control, 2 pad bytes, LLC and a software MIC it takes the header plus 2 + 2 +
    // 8 + 100 + 8, that is 120 bytes more than the header.
    ULONG frameLength = headerLength + (p->qos ? p->qosPad : 0u) + llc + bodyLength +
                        (p->cipher == kCipherTkipNoMic ? 8u : 0u);
    if (e->BufferSize < XMIT_DMA_AREA + frameLength) {
        N6PciFreeToken(adapter, p->ring, e, DMA_TOKEN_COUNT);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The descriptor area is cleared and written by XmitWriteTxD below (the
    // long form and the payload descriptor: all of its 64 bytes).
    PUCHAR f = e->BufferVa + XMIT_DMA_AREA;
    // The record leaves as one whole frame, so no further fragment may be announced.
    PutLe16(hdr, (USHORT)(GetLe16(hdr) & ~kFcMoreFrag));
    MemoryCopy(f, hdr, TX_HEADER_COPY_SIZE);
    ULONG at = TX_HEADER_COPY_SIZE;
    if (p->qos) {
        PutLe16(f + at, p->qosControl);
        at += 2;
        for (ULONG i = 0; i < p->qosPad; i++) f[at++] = 0;
    }
    // An Ethernet frame has no LLC header, so six bytes come from the record's LLC source and the
    // EtherType from bytes 12 and 13 of the Ethernet header.
    if (llc != 0) {
        MemoryCopy(f + at, t->LlcSource, 6);
        const UCHAR* f2 = (const UCHAR*)(ULONG_PTR)t->Fragment[n > 2 ? 2 : 1].Address;
        f[at + 6] = f2 != NULL ? f2[12] : 0;
        f[at + 7] = f2 != NULL ? f2[13] : 0;
        at += 8;
    }
    ULONG bodyStart = at;
    if (ethernet) {
        for (ULONG i = 2; i < n; i++) {
            const UCHAR* src = (const UCHAR*)(ULONG_PTR)t->Fragment[i].Address;
            ULONG len = t->Fragment[i].Length;
            // Fragment 2 begins with the 14-byte Ethernet header, which the 802.11 header and the
            // LLC bytes replace.
            if (i == 2) {
                if (len < 14) continue;
                src += 14;
                len -= 14;
            }
            MemoryCopy(f + at, src, len);
            at += len;
        }
    } else {
        for (ULONG i = 1; i < n; i++) {
            MemoryCopy(f + at, (const UCHAR*)(ULONG_PTR)t->Fragment[i].Address, t->Fragment[i].Length);
            at += t->Fragment[i].Length;
        }
    }
    if (at - bodyStart != bodyLength) {
        // The fragment table and DataLength disagree.
        N6PciFreeToken(adapter, p->ring, e, DMA_TOKEN_COUNT);
        DBG_ERROR(DBG_COMP_TX, "record %u: fragments hold %u body bytes, %u expected", (unsigned)t->Index,
                  (unsigned)(at - bodyStart), (unsigned)bodyLength);
        return STATUS_UNSUCCESSFUL;
    }
    if (p->cipher == kCipherTkipNoMic && p->micKey != NULL && adapter->Xmit.MichaelLockReady) {
        // Software Michael: the MIC goes behind the body.
        NdisAcquireSpinLock(&adapter->Xmit.MichaelLock);
        if (MichaelMicCompute(adapter, p->micDa, hdr + 10, t, p->micKey, t->Tid,
                              t->HasLlcSource ? t->LlcSource : NULL)) {
            MemoryCopy(f + at, adapter->Xmit.Michael.Mic, 8);
        } else {
            // A failed computation still leaves defined bytes here, since the buffer may hold data
            // of an earlier frame.
            MemoryZero(f + at, 8);
        }
        NdisReleaseSpinLock(&adapter->Xmit.MichaelLock);
        at += 8;
    }

    USHORT fc = GetLe16(hdr);
    TXD_REQUEST q;
    MemoryZero(&q, sizeof q);
    q.FrameLength = (USHORT)frameLength;
    // Counts the QoS control but not the pad bytes, which the descriptor gets separately as
    // Padding.
    q.HeaderLength = (UCHAR)headerLength;
    q.QueueIndex = t->Queue;
    q.PortIndex = 0;
    q.WlanIndex = p->wlan;
    q.AckExpected = p->ackExpected;
    q.Tid = t->Tid;
    q.OwnMacIndex = port->OwnMacIndex;
    q.Cipher = p->cipher;
    q.Padding = p->qos ? p->qosPad : 0;
    q.TxStatusId = p->txStatusId;
    q.FrameType = (USHORT)((fc >> 2) & 3u);
    q.FrameSubtype = (USHORT)((fc >> 4) & 0xFu);
    q.PortNumber = (UCHAR)t->PortIndex;
    q.P2pPort = P2pPortType(port) ? 1 : 0;
    // Decided by the station index and not by the address, so it can differ from GroupFlag, which
    // follows the destination.
    q.GroupAddressed = p->wlan == MlmeSyncGetWlanIdxByRoleType(port, MAC_ROLE_GROUP) ? 1 : 0;
    q.AckRateIndex = p->ackRateIndex;
    q.Eapol = p->eapol;
    q.GroupFlag = p->groupFlag;
    q.BlockAck = p->blockAck;
    q.FixedRate = p->fixedRate;
    q.OfdmOnly = (MlmeCurrentChannel(adapter) > 14 || P2pPortType(port)) ? 4 : 0;
    XmitWriteTxD(adapter, e->BufferVa, &q);

    e->FrameLength = XMIT_DMA_AREA + frameLength;
    // Set only for the duration of the send. It is cleared afterwards so the element keeps no
    // pointer to a record that may soon be completed and reused.
    e->TxRecord = t;
    BOOLEAN ringFull = FALSE;
    status = N6PciTxSendPktEx(bus, e, p->ring, p->kick ? TRUE : FALSE, &ringFull);
    e->TxRecord = NULL;
    // Nothing has been written to the record or the peer yet, so the caller can keep the frame and
    // send it again unchanged.
    if (ringFull) {
        N6PciFreeToken(adapter, p->ring, e, DMA_TOKEN_COUNT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MemoryCopy(t->Header80211, hdr, TX_HEADER_COPY_SIZE);
    // Ad hoc or four-address frames keep the peer's per-TID counter.
    if (entry != NULL && ((PortFlagsWhole(port) & PORT_FLAG_OTHER_CONNECTED) != 0 || (fc & (kFcToDs | kFcFromDs)) != 0) &&
        (GetLe16(hdr + 22) & 0xFu) == 0) {
        // Only a frame with fragment number 0 moves the counter on, and it wraps from 0xFFF to 0.
        entry->TxSeq[t->Tid & 0xFu] = (USHORT)((entry->TxSeq[t->Tid & 0xFu] + 1) & 0xFFFu);
    }
    if (!NT_SUCCESS(status)) {
        N6PciFreeToken(adapter, p->ring, e, DMA_TOKEN_COUNT);
        DBG_WARN(DBG_COMP_TX, "TX ring %u send failed: 0x%08x", (unsigned)p->ring, (unsigned)status);
        return status;
    }
    BOOLEAN group = (hdr[4] & 1u) != 0;
    if (pass != NULL) {
        if (pass->CountPort != port) {
            AddPortCounts(pass);
            pass->CountPort = port;
        }
        pass->Bytes += (LONG)e->FrameLength;
        pass->Frames++;
        if (group) pass->Group++;
        else pass->Unicast++;
        // The record is completed later, together with the rest of the pass, so a pass that sent
        // frames must end in NdisCommonHifXmitPassFlush.
        PacketListAppend(&pass->Sent, &t->Link);
        return STATUS_SUCCESS;
    }
    InterlockedExchangeAdd(&adapter->Xmit.BytesSent, (LONG)e->FrameLength);
    InterlockedIncrement(&adapter->Xmit.FramesSent);
    if (group) {
        InterlockedIncrement(&port->Xmit.GroupSent);
    } else {
        InterlockedIncrement(&port->Xmit.UnicastSent);
    }
    // Gives the record back, so it must not be touched after this call.
    NdisCommonReturnTxPacket(adapter, t, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// Duration of a unicast frame: SIFS plus the air time of the acknowledgement.
USHORT AckDuration(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR ackRateIndex) {
    return (USHORT)(port->Xmit.SifsTime + XmitGetTxDuration(adapter, port, ackRateIndex, kAckLength));
}

}  // namespace

// ---- the frame classifier -----------------------------------------------------------------------

namespace {

// The classifier's bytes: frame offsets 30 to 55 (past the QoS control) lie
// in one fragment in nearly every frame; each byte is looked up on its own
// only when they do not.
struct ClassifierBytes {
    PADAPTER_BLOCK adapter;
    PTX_BUFFER t;
    ULONG base;
    const UCHAR* span;   // bytes base..base+25, or NULL
    BOOLEAN Get(ULONG offset, PUCHAR value) const {
        if (span != NULL) {
            *value = span[offset - base];
            return TRUE;
        }
        return N6XmitGetByteFromMdl(adapter, t, offset, value);
    }
};

const UCHAR* FragmentSpan(PTX_BUFFER t, ULONG offset, ULONG length) {
    // Walks the table, subtracting each fragment's length until the offset falls inside one. For
    // offset 30 and length 26 with fragments of 24 and 100 bytes, the rest is 6 and 94 bytes
    // follow, so the pointer is valid. With a second fragment of 20 bytes only 14 follow, and the
    // result is NULL.
    ULONG n = t->FragmentCount > TX_BUFFER_MAX_FRAGMENTS ? TX_BUFFER_MAX_FRAGMENTS : t->FragmentCount;
    for (ULONG i = 0; i < n; i++) {
        if (offset < t->Fragment[i].Length) {
            const UCHAR* p = (const UCHAR*)(ULONG_PTR)t->Fragment[i].Address;
            return p != NULL && t->Fragment[i].Length - offset >= length ? p + offset : NULL;
        }
        offset -= t->Fragment[i].Length;
    }
    return NULL;
}

// The frame's EtherType at `base` (offset 30, or 32 behind a QoS control)
// and what it says: an EAPOL-Start is noted; an ARP frame traced when asked.
KQ_FORCEINLINE USHORT NoteEtherType(PADAPTER_BLOCK adapter, PTX_BUFFER t, UCHAR hi, UCHAR lo) {
    // The EtherType is in network byte order: 0x08 then 0x06 gives 0x0806, ARP.
    USHORT type = (USHORT)((hi << 8) | lo);
    if (type == XMIT_ETHERTYPE_ARP && adapter->Xmit.ArpTrace) {
        DBG_INFO(DBG_COMP_TX, "ARP frame of %u bytes, record %u", (unsigned)t->DataLength, (unsigned)t->Index);
    }
    return type;
}

// DHCP (UDP ports 67 and 68 either way, bytes 53 and 55 past the header) and
// ARP are special.
KQ_FORCEINLINE BOOLEAN SpecialOf(USHORT type, UCHAR a, UCHAR b) {
    // Behind a 24-byte header and 8 LLC bytes, an IPv4 header without options ends at offset 52,
    // so the UDP ports fill bytes 52 to 55. Only the low byte of each is compared.
    if ((a == 68 && b == 67) || (a == 67 && b == 68)) return TRUE;
    return type == XMIT_ETHERTYPE_ARP;
}

// The classifier over bytes looked up one at a time: the frame's bytes 30 to
// 55 do not lie in one fragment.
KQ_NOINLINE BOOLEAN CheckSpecialByteByByte(PADAPTER_BLOCK adapter, PTX_BUFFER t, ULONG extra, PUSHORT etherType) {
    const ClassifierBytes bytes = {adapter, t, 30 + extra, NULL};
    UCHAR hi = 0, lo = 0;
    // A frame too short for an EtherType is not special, and *etherType keeps the 0 its caller
    // stored.
    if (!bytes.Get(30 + extra, &hi) || !bytes.Get(31 + extra, &lo)) {
        return FALSE;
    }
    USHORT type = NoteEtherType(adapter, t, hi, lo);
    if (etherType != NULL) *etherType = type;
    if (type == XMIT_ETHERTYPE_EAPOL) {
        UCHAR packetType = 0;
        // Byte 32 is the EAPOL version and byte 33 the packet type, each 2 further on behind a QoS
        // control.
        if (bytes.Get(33 + extra, &packetType) && packetType == kEapolStart) {
            WriteUCharRelease(&adapter->Xmit.EapolStartSeen, 1);
        }
        // EAPOL is not reported as special; the callers recognise it by the EtherType.
        return FALSE;
    }
    UCHAR a = 0, b = 0;
    // Both bytes must exist, even for ARP. A complete ARP body of 28 bytes reaches offset 59, so
    // it passes.
    BOOLEAN both = bytes.Get(53 + extra, &a) && bytes.Get(55 + extra, &b);
    if (!both) return FALSE;
    return SpecialOf(type, a, b);
}

}  // namespace

BOOLEAN N6XmitCheckSpecialFrame(PADAPTER_BLOCK adapter, PTX_BUFFER t, PUSHORT etherType) {
    if (etherType != NULL) *etherType = 0;
    if (adapter == NULL || t == NULL) return FALSE;
    USHORT fc = GetLe16(t->Header80211);
    // The two bytes of a QoS control push every later offset back by 2.
    ULONG extra = (fc & kFcQosSubtype) != 0 ? 2 : 0;
    // Bytes 30 to 55 lie in one fragment in nearly every frame: read there.
    const UCHAR* span = FragmentSpan(t, 30 + extra, 26);
    if (span == NULL) return CheckSpecialByteByByte(adapter, t, extra, etherType);
    USHORT type = NoteEtherType(adapter, t, span[0], span[1]);
    if (etherType != NULL) *etherType = type;
    if (type == XMIT_ETHERTYPE_EAPOL) {
        // Indexes count from frame byte 30, so 3 is byte 33, and 23 and 25 below are bytes 53 and
        // 55.
        if (span[3] == kEapolStart) WriteUCharRelease(&adapter->Xmit.EapolStartSeen, 1);
        return FALSE;
    }
    return SpecialOf(type, span[23], span[25]);
}

BOOLEAN XmitCheckSpecialFrame(PADAPTER_BLOCK adapter, PTX_BUFFER t, PUSHORT etherType) {
    return N6XmitCheckSpecialFrame(adapter, t, etherType);
}

// ---- station hard transmit ---------------------------------------------------------------------

NTSTATUS NdisCommonHifPciXmitHardTransmit(PHIF_PCI_CONTEXT bus, PTX_BUFFER t, PXMIT_PASS pass) {
    // Decides ring, peer, rate, block ack, key and protection into a local plan and a local header
    // copy, then lets CopyAndSend do the rest. The order matters: the classifier's result drives
    // the block-ack choice, that one the acknowledgement and the cipher, and the header fields are
    // stored last.
    if (bus == NULL || bus->Adapter == NULL || t == NULL) return STATUS_UNSUCCESSFUL;
    PADAPTER_BLOCK adapter = bus->Adapter;
    PPORT_BLOCK port = t->Port;
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    if (!NdisCommonCheckDriverOwn(adapter)) return STATUS_UNSUCCESSFUL;
    // Cleared before the classifier runs, so that the later check does not act on an EAPOL-Start
    // noted for an earlier frame.
    WriteUCharRelease(&adapter->Xmit.EapolStartSeen, 0);

    FramePlan p;
    MemoryZero(&p, sizeof p);
    p.keyIndex = 0xFF;
    UCHAR mc = MultiChannelGetActiveByte(adapter);
    // While the multi-channel byte is set, rings are split by port role, with the Wi-Fi Direct
    // client on ring 1. Otherwise the queue decides, and BK and VI use ring 1.
    if (mc != 0) {
        p.ring = port->PortType == PORT_TYPE_P2P_CLIENT ? 1 : 0;
    } else {
        p.ring = (t->Queue == XMIT_QUEUE_BK || t->Queue == XMIT_QUEUE_VI) ? 1 : 0;
    }
    BOOLEAN p2pClient = (port->InUse && port->PortType == PORT_TYPE_P2P_CLIENT) ||
                        (port->PortNumber != 0 &&
                         (port->PortType == PORT_TYPE_STATION || port->PortType == PORT_TYPE_SOFT_AP) &&
                         port->SubMode == PORT_SUBTYPE_P2P_CLIENT && adapter->Registry.OpMode == 3);
    PMAC_TABLE_ENTRY entry = NULL;
    // A Wi-Fi Direct client has its own peer entry and takes the secured state from it. Other
    // ports use the adapter-wide state, and their entry is looked up further down, once the index
    // is final.
    if (p2pClient) {
        p.wlan = P2pGetClientWcid(adapter, port);
        entry = MlmeSyncMacTabMatchedWlanIdx(port, p.wlan);
        if (entry == NULL) return STATUS_UNSUCCESSFUL;
        p.connected = entry->PortSecured == 1 ? 1 : 0;
    } else {
        p.wlan = MlmeSyncGetWlanIdxByRoleType(port, MAC_ROLE_AP_OR_CLIENT);
        p.connected = adapter->Mlme.PortSecured == 1 ? 1 : 0;
    }
    if ((port->Mlme.Ieee80211H != 0 && port->Xmit.SpectrumHold) ||
        (port->Cfg.CarrierDetect != 0 && port->Xmit.CarrierHold) ||
        (port->SubMode == PORT_SUBTYPE_STATION &&
         (PortFlagsWhole(port) & (PORT_FLAG_STA_CONNECTED | kPortFlagLinkIndicated)) == 0) ||
        t->DataLength < XMIT_MIN_FRAME || t->DataLength > XMIT_MAX_FRAME) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR hdr[TX_HEADER_COPY_SIZE];
    // All header changes go to this copy, so a frame that finds the ring full can be sent again
    // from an untouched record.
    MemoryCopy(hdr, t->Header80211, sizeof hdr);
    USHORT fc = GetLe16(hdr);
    // With the to-DS bit set, address 1 is the access point and the destination is address 3 at
    // byte 16.
    const UCHAR* da = (fc & kFcToDs) != 0 ? hdr + 16 : hdr + 4;
    BOOLEAN groupDa = (da[0] & 1u) != 0;
    BOOLEAN adhoc = (PortFlagsWhole(port) & PORT_FLAG_OTHER_CONNECTED) != 0;
    // In an ad hoc network each peer has an index of its own. Without an entry the role index
    // stays, except for group frames under RSNA-PSK with CCMP, which take the index of role 7.
    if (adhoc) {
        PMAC_TABLE_ENTRY peer = MacTableLookup(adapter, port, da);
        if (peer != NULL) {
            p.wlan = peer->WlanIndex;
        } else if (groupDa && port->Defaults.AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK &&
                   port->Xmit.UnicastCipher == DOT11_CIPHER_ALGO_CCMP) {
            p.wlan = MlmeSyncGetWlanIdxByRoleType(port, 7);
        }
    }

    // Classification.
    USHORT etherType = 0;
    BOOLEAN special = N6XmitCheckSpecialFrame(adapter, t, &etherType);
    p.ackRateIndex = port->Xmit.AckRateIndex;
    if (special && groupDa) {
        p.fixedRate = 1;
        p.txStatusId = KqGetCmdSeqNum(adapter, kSeqCounterTxStatus, 1);
    }
    if (ReadUCharAcquire(&adapter->Xmit.EapolStartSeen) && adapter->Registry.BlockEAPStart == 1) return STATUS_UNSUCCESSFUL;
    // Fixed-rate frames take index 0 on channels up to 14 and index 4 above, where CCK does not
    // exist.
    if (p.fixedRate) p.ackRateIndex = MlmeCurrentChannel(adapter) <= 14 ? 0 : 4;
    if (etherType == XMIT_ETHERTYPE_EAPOL) {
        p.eapol = 1;
        p.ackExpected = 1;
    }
    if (entry == NULL) entry = MlmeSyncMacTabMatchedWlanIdx(port, p.wlan);
    if (entry == NULL) return STATUS_UNSUCCESSFUL;
    // Applies to unicast ARP too. It comes after the acknowledgement rate was chosen, so such a
    // frame keeps the port's index.
    if (etherType == XMIT_ETHERTYPE_ARP) p.fixedRate = 1;
    if (p.eapol) p.ackRateIndex = 0;

    // Block ack.
    UCHAR tid = (UCHAR)(t->Tid & 7u);
    USHORT tidBit = (USHORT)(1u << tid);
    BOOLEAN mayBa = !p.fixedRate && !p.eapol && !FixedRateCckOfdm(adapter);
    // In infrastructure mode address 1 is the access point even when the final destination is a
    // group, so block ack remains possible.
    BOOLEAN infraOrUnicast = (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0 || !groupDa;
    ULONG mcs = READ_PHY_CFG_MCS(adapter, entry->Phy.DataRate);
    UCHAR bw = port->Phy.Bandwidth;
    if ((entry->BaOriReSetupBitmap & tidBit) != 0 && mayBa && infraOrUnicast) {
        // A session is started only at rates that the teardown test below would not end again: any
        // rate at bandwidth 2, MCS 1 and up at bandwidth 1, MCS 2 and up at bandwidth 0. At a
        // slower rate the bit stays set, and a later frame tries again.
        if (bw == 2 || (bw == 1 && mcs != 0) || (bw == 0 && mcs >= 2)) {
            entry->BaOriReSetupBitmap = (USHORT)(entry->BaOriReSetupBitmap & ~tidBit);
            UCHAR ori = entry->BaOriIndex[tid];
            // The index can lie outside the table, so it is checked before the entry is used.
            if (ori < BA_TABLE_SIZE) port->Mlme.Ba.Ori[ori].State = kBaOriStart;
        }
    }
    if ((entry->BaOriTidBitmap & tidBit) != 0 && mayBa && infraOrUnicast) {
        p.blockAck = 1;
        // The counterpart of the start rule: at bandwidth 0 with MCS 1 the session is torn down
        // and this frame goes without block ack.
        if ((bw == 1 && mcs == 0) || (bw == 0 && mcs <= 1)) {
            BATableTearORIEntry(adapter, port, 0, entry->WlanIndex, 0, 1);
            p.blockAck = 0;
        }
    }

    // Acknowledgement.
    BOOLEAN fourAddr = (fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs);
    p.ackExpected = 1;
    // A running block-ack session takes precedence: its frames keep the acknowledgement and the
    // unicast cipher even for a group destination.
    if ((groupDa || fourAddr) && !p.blockAck) {
        p.ackExpected = 0;
        InterlockedIncrement(&adapter->Xmit.GroupFrames);
        p.groupFlag = 1;
    }
    ULONG cipherAlgo = p.groupFlag ? port->Xmit.GroupCipher : port->Xmit.UnicastCipher;

    // Power management.
    BOOLEAN wmmPs = (port->Cfg.WmmCapable != 0 && adapter->Registry.PsMode != 0) || (port->Xmit.PowerMgmtState & 1u);
    if (!(wmmPs && !p.eapol) && adapter->Registry.PsMode == 1) MlmeSetPwrMgtBit(adapter, 0);
    if (port->Xmit.PowerMgmtState & 1u) fc |= kFcPowerMgmt;

    // QoS form.
    if ((PortFlagsWhole(port) & kPortFlagWmmLink) != 0 && port->Xmit.WmmActive == 1) {
        fc = QosDataFc(adapter, entry, fc, mayBa, p);
    }
    // Read back from fc because QosDataFc may have returned to the plain data subtype, and then no
    // QoS control may be written.
    p.qos = (fc & kFcQosSubtype) != 0 ? 1 : 0;
    p.qosControl = (USHORT)(t->Tid & 0xFu);

    // Key index.
    BOOLEAN groupA1 = (hdr[4] & 1u) != 0;
    // EAPOL gets a key only once the port is secured and slot 0 holds a cipher, so the first key
    // handshake goes out in clear and a later one protected. For TKIP and CCMP, unicast frames
    // prefer slot 0 and fall back to the default key; 0xFF means no key was chosen.
    if (p.eapol) {
        if (PortKeySlotCipher(port, 0) != 0 && adapter->Mlme.PortSecured == 1) p.keyIndex = 0;
    } else if (IsWep(cipherAlgo)) {
        p.keyIndex = port->Keys.DefaultKeyIndex.Load() & 3u;
    } else if (cipherAlgo == DOT11_CIPHER_ALGO_TKIP || cipherAlgo == DOT11_CIPHER_ALGO_CCMP) {
        if (groupA1) p.keyIndex = port->Keys.DefaultKeyIndex.Load() & 3u;
        else p.keyIndex = PortKeySlotCipher(port, 0) != 0 ? 0 : (port->Keys.DefaultKeyIndex.Load() & 3u);
    }

    // Protection.
    ULONG exemption = ExemptionAction(t);
    if (port->Xmit.UnicastCipher != DOT11_CIPHER_ALGO_NONE && ((fc >> 2) & 3u) == 2 &&
        port->Recv.HostEncryption == 0) {
        // Exemption values of 3 and above are treated like no exemption, so an unknown value leads
        // to protection.
        if (exemption == DOT11_EXEMPT_NO_EXEMPTION || exemption >= 3) {
            fc |= kFcProtected;
        } else if (exemption == DOT11_EXEMPT_ALWAYS) {
            fc &= (USHORT)~kFcProtected;
        } else {
            // The remaining exemption asks for protection only when a key exists: the frame is
            // protected if the receiver has a key mapping and the chosen slot holds a cipher.
            if (adhoc && port->Defaults.AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK) p.keyIndex = 0;
            BOOLEAN keyOk = MlmeInfoFindKeyMappingKey(adapter, port, hdr + 4) && p.keyIndex != 0xFF &&
                            PortKeySlotCipher(port, p.keyIndex) != 0;
            if (p.eapol && p2pClient) keyOk = FALSE;
            fc = keyOk ? (USHORT)(fc | kFcProtected) : (USHORT)(fc & ~kFcProtected);
        }
        // On a connected TKIP or CCMP port a chosen key sets the bit again, whatever the
        // key-mapping test above decided. Only the "always" exemption is respected.
        if (p.keyIndex != 0xFF && p.connected == 1 &&
            (port->Xmit.UnicastCipher == DOT11_CIPHER_ALGO_TKIP || port->Xmit.UnicastCipher == DOT11_CIPHER_ALGO_CCMP) &&
            exemption != DOT11_EXEMPT_ALWAYS) {
            fc |= kFcProtected;
        }
    }
    // The bit must not be set without a usable key. A unicast host record is then dropped, while
    // group frames and other record kinds lose the bit and go out unprotected.
    if ((fc & kFcProtected) != 0 && (p.keyIndex == 0xFF || PortKeySlotCipher(port, p.keyIndex) == 0)) {
        if (!groupA1 && t->Kind == TX_BUFFER_KIND_HOST) {
            InterlockedIncrement(&adapter->Xmit.FramesDropped);
            DBG_WARN(DBG_COMP_TX, "protected unicast frame without a valid key dropped");
            return XMIT_STATUS_DROPPED;
        }
        fc &= (USHORT)~kFcProtected;
    }
    p.cipher = (fc & kFcProtected) != 0 ? PortKeySlotCipher(port, p.keyIndex) : 0;
    if (p.cipher == kCipherTkipNoMic) {
        if (PortKeySlotTxMicKey(port, p.keyIndex, p.micKeyBytes)) p.micKey = p.micKeyBytes;
        p.micDa = da;
    }

    // Duration and sequence control.
    PutLe16(hdr + 2, groupA1 ? 0 : AckDuration(adapter, port, p.ackRateIndex));
    // Clears the fragment number and keeps the sequence number: 0x1235 becomes 0x1230.
    if (p.blockAck) PutLe16(hdr + 22, (USHORT)(GetLe16(hdr + 22) & 0xFFF0));
    PutLe16(hdr, fc);
    UCHAR phyType = entry->Assoc.PhyTypeFlags;
    // Frames to peers without HT or VHT, and fixed-rate or EAPOL frames, ask for the doorbell at
    // once. Other frames leave the moment of the doorbell to the ring code.
    p.kick = ((phyType & (MAC_PHY_TYPE_HT | MAC_PHY_TYPE_VHT)) == 0 || p.fixedRate || p.eapol) ? 1 : 0;
    return CopyAndSend(bus, t, port, entry, hdr, &p, pass);
}

// ---- access-point hard transmit ----------------------------------------------------------------

NTSTATUS NdisCommonHifPciApXmitHardTransmit(PHIF_PCI_CONTEXT bus, PTX_BUFFER t, PXMIT_PASS pass) {
    // Same outline as the station path, but the peer comes from the record's first station index,
    // and a host frame has its addresses turned to the from-DS form.
    if (bus == NULL || bus->Adapter == NULL || t == NULL) return STATUS_UNSUCCESSFUL;
    PADAPTER_BLOCK adapter = bus->Adapter;
    PPORT_BLOCK port = t->Port;
    if (port == NULL || port->Xmit.SpectrumHold) return STATUS_UNSUCCESSFUL;
    if (!NdisCommonCheckDriverOwn(adapter)) return STATUS_UNSUCCESSFUL;
    WriteUCharRelease(&adapter->Xmit.EapolStartSeen, 0);
    FramePlan p;
    MemoryZero(&p, sizeof p);
    p.keyIndex = 0xFF;
    UCHAR mc = MultiChannelGetActiveByte(adapter);
    if (mc != 0) {
        p.ring = port->PortType == PORT_TYPE_P2P_GO ? 1 : 0;
    } else {
        p.ring = (t->Queue == XMIT_QUEUE_BK || t->Queue == XMIT_QUEUE_VI) ? 1 : 0;
    }
    p.wlan = t->WlanIndex[0];
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedWlanIdx(port, p.wlan);
    // The length test also protects CopyAndSend, which subtracts the header size from DataLength
    // without a check of its own.
    if (entry == NULL || entry->TxBlocked.Load() != 0 || t->DataLength <= TX_HEADER_COPY_SIZE) return STATUS_UNSUCCESSFUL;
    p.connected = entry->PortSecured == 1 ? 1 : 0;

    USHORT etherType = 0;
    BOOLEAN special = N6XmitCheckSpecialFrame(adapter, t, &etherType);
    p.eapol = etherType == XMIT_ETHERTYPE_EAPOL ? 1 : 0;
    p.fixedRate = special ? 1 : 0;
    p.ackRateIndex = t->AckRateIndex;
    UCHAR tid = (UCHAR)(t->Tid & 7u);
    USHORT tidBit = (USHORT)(1u << tid);
    BOOLEAN mayBa = READ_PHY_CFG_MODE(adapter, entry->Phy.DataRate) > 1 && port->Xmit.P2pCertValue < 0x20 &&
                    !special && !p.eapol;
    if (mayBa && (entry->BaOriTidBitmap & tidBit) != 0) {
        p.blockAck = 1;
    } else if ((entry->BaOriReSetupBitmap & tidBit) != 0) {
        entry->BaOriReSetupBitmap = (USHORT)(entry->BaOriReSetupBitmap & ~tidBit);
        UCHAR ori = entry->BaOriIndex[tid];
        if (ori < BA_TABLE_SIZE) port->Mlme.Ba.Ori[ori].State = kBaOriStart;
    }
    // Comes after the block-ack choice, so it affects only the QoS form of the frame control.
    if (FixedRateCckOfdm(adapter)) mayBa = FALSE;

    UCHAR hdr[TX_HEADER_COPY_SIZE];
    MemoryCopy(hdr, t->Header80211, sizeof hdr);
    USHORT fc = GetLe16(hdr);
    if (t->Status == TX_BUFFER_HOST_FRAME) {
        // Swaps to-DS for from-DS: 0x0108 becomes 0x0208.
        fc = (USHORT)((fc & 0xFEFF) | kFcFromDs);
        if (port->PortNumber != 0 && port->InUse &&
            (port->PortType == PORT_TYPE_STATION || port->PortType == PORT_TYPE_SOFT_AP) &&
            port->SubMode == PORT_SUBTYPE_P2P_GO && adapter->Registry.OpMode == 3) {
            // Saves the destination from address 3 into address 1. It must run before the next
            // copy, which overwrites address 3 with the port's own address.
            MemoryCopy(hdr + 4, hdr + 16, 6);
        }
        MemoryCopy(hdr + 16, port->OwnMacAddress, 6);
    }
    // Evaluated after the rewrite, because address 1 may have changed from the access point to a
    // group.
    BOOLEAN groupA1 = (hdr[4] & 1u) != 0;
    p.ackExpected = 1;
    if (groupA1) {
        p.ackExpected = 0;
        InterlockedIncrement(&adapter->Xmit.GroupFrames);
        p.groupFlag = 1;
        PutLe16(hdr + 22, 0);
    }
    if ((PortFlagsWhole(port) & kPortFlagWmmLink) != 0 && !groupA1 && (mayBa || (entry->FlagWord & MAC_FLAG_WMM) != 0)) {
        fc = QosDataFc(adapter, entry, fc, mayBa, p);
    }
    p.qos = (fc & kFcQosSubtype) != 0 ? 1 : 0;
    if (p.qos) {
        // The policy table covers four queues, and any other queue uses policy 0. A block-ack
        // frame carries 0 as well.
        UCHAR policy = t->Queue < 4 ? port->Xmit.QueueAckPolicy[t->Queue] : 0;
        p.qosControl = (USHORT)((t->Tid & 0xFu) | (p.blockAck ? 0 : policy));
        if ((t->PsFlags & TX_PS_EOSP) != 0) p.qosControl |= kQosEosp;
        // The 24-byte header and the QoS control make 26 bytes, and two more bring the body to a
        // multiple of four.
        p.qosPad = 2;
    }
    // A frame released to a dozing client tells it whether more wait.
    if ((t->PsFlags & TX_PS_MORE_DATA) != 0) fc |= kFcMoreData;

    // Keys.
    ULONG algo = port->Xmit.UnicastCipher;
    BOOLEAN go = port->PortType == PORT_TYPE_P2P_GO;
    UCHAR keyCipher = 0;
    if (algo == DOT11_CIPHER_ALGO_TKIP || algo == DOT11_CIPHER_ALGO_CCMP || algo == XMIT_CIPHER_ALGO_AP_ANY ||
        (p.eapol && !go)) {
        // Group frames use the port's default key slot. A unicast frame takes the client's own
        // pairwise cipher, and its key index stays 0xFF.
        if (groupA1) {
            p.keyIndex = port->Keys.DefaultKeyIndex.Load() & 3u;
            keyCipher = PortKeySlotCipher(port, p.keyIndex);
        } else {
            keyCipher = entry->PairwiseCipherCode;
        }
    } else if (IsWep(algo)) {
        p.keyIndex = port->Keys.DefaultKeyIndex.Load() & 3u;
        keyCipher = PortKeySlotCipher(port, p.keyIndex);
    }
    // A Wi-Fi Direct group owner sends EAPOL in clear, even to a client that already has a
    // pairwise cipher.
    if (p.eapol && go) keyCipher = 0;
    if (ExemptionAction(t) == DOT11_EXEMPT_ALWAYS) keyCipher = 0;
    // Header bit and descriptor cipher follow the same value, so the two cannot disagree.
    if (keyCipher != 0) fc |= kFcProtected;
    else fc &= (USHORT)~kFcProtected;
    p.cipher = keyCipher;
    if (p.cipher == kCipherTkipNoMic) {
        if (!groupA1 && entry->StaRecIndex == 8 && entry->Valid == 1) {
            MemoryCopy(p.micKeyBytes, entry->TxMicKey, 8);
            p.micKey = p.micKeyBytes;
        } else if (PortKeySlotTxMicKey(port, p.keyIndex, p.micKeyBytes)) {
            p.micKey = p.micKeyBytes;
        }
        // In the from-DS form address 1 is the final destination, which the MIC covers.
        p.micDa = hdr + 4;
    }
    WriteNoFence((volatile LONG*)&port->Xmit.LinkSpeedRateWord, (LONG)entry->Phy.DataRate);
    PutLe16(hdr + 2, groupA1 ? 0 : AckDuration(adapter, port, p.ackRateIndex));
    PutLe16(hdr, fc);
    p.kick = 1;
    return CopyAndSend(bus, t, port, entry, hdr, &p, pass);
}

// ---- facade ------------------------------------------------------------------------------------

NTSTATUS NdisCommonHifXmitHardTransmit(PADAPTER_BLOCK adapter, PTX_BUFFER t, PXMIT_PASS pass) {
    // Without an adapter the bus is NULL, which the transmit refuses with STATUS_UNSUCCESSFUL.
    return NdisCommonHifPciXmitHardTransmit(adapter != NULL ? adapter->HifPci : NULL, t, pass);
}

NTSTATUS NdisCommonHifApXmitHardTransmit(PADAPTER_BLOCK adapter, PTX_BUFFER t, PXMIT_PASS pass) {
    return NdisCommonHifPciApXmitHardTransmit(adapter != NULL ? adapter->HifPci : NULL, t, pass);
}

void NdisCommonHifXmitPassFlush(PADAPTER_BLOCK adapter, PXMIT_PASS pass) {
    // Ends a pass: the unused buffers go back, the collected totals are posted with one
    // interlocked addition each, and the sent records are completed together.
    if (adapter == NULL || pass == NULL) return;
    if (pass->BufferCount != 0) ReleaseBuffers(adapter, pass);
    if (pass->Frames != 0) {
        InterlockedExchangeAdd(&adapter->Xmit.BytesSent, pass->Bytes);
        InterlockedExchangeAdd(&adapter->Xmit.FramesSent, pass->Frames);
        // Zeroed after posting, so a second flush of the same pass does not count its frames
        // twice.
        pass->Bytes = pass->Frames = 0;
    }
    AddPortCounts(pass);
    if (pass->Sent.Head != NULL) NdisCommonReturnTxPackets(adapter, &pass->Sent, STATUS_SUCCESS);
}
