// The receive entry (see RecvEntry.h).
#include "Common/KqBase.h"
#include "Common/KqEndian.h"

#include "Common/RecvEntry.h"
#include "Common/RecvDispatch.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/ap/ApMlme.h"
#include "Common/ap/ApMlme.h"
#include "Common/BlockAckReorder.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/mlme/Keys.h"
#include "Common/RecvDatapath.h"
#include "Common/WoWLAN.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// The stride between records; the traced byte at offset 19 is the last of its record.
constexpr ULONG kStatusRecordSize = 20;

// Transmit-status buffers only get their records traced: the byte at record
// offset 19 of each record that lies inside the byte count.
void TraceStatusRecords(const UCHAR* buffer, ULONG byteCount, ULONG count) {
    // The parser has already refused byte counts below 16, so this cannot wrap. With a byte count
    // of 100, (100 - 16) / 20 leaves room for 4 records, and an announced 6 is cut to 4.
    ULONG room = (byteCount - RX_DESC_FIXED_SIZE) / kStatusRecordSize;
    if (count > room) {
        DBG_WARN(DBG_COMP_RX, "transmit status: %u records announced, %u fit", (unsigned)count, (unsigned)room);
        count = room;
    }
    for (ULONG i = 0; i < count; i++) {
        DBG_VERBOSE(DBG_COMP_RX, "transmit status record %u: 0x%02x", (unsigned)i,
                    (unsigned)buffer[RX_DESC_FIXED_SIZE + i * kStatusRecordSize + 19]);
    }
}

// The lowest bit of the first address byte marks multicast, and broadcast with it.
BOOLEAN IsGroupAddress(const UCHAR* address) { return (address[0] & 1u) != 0; }

// A counter only the receive entry writes (one buffer at a time): a whole
// load and a whole store, no locked add; readers on other threads see each
// value whole.
void CountEntry(volatile LONG* counter) { WriteNoFence(counter, ReadNoFence(counter) + 1); }

}  // namespace

// The cap keeps the result between -110 and 0, which fits a CHAR. 100 gives -60, and so does 101,
// because the halving drops the remainder.
CHAR RecvRcpiToRssi(UCHAR rcpi) {
    ULONG r = rcpi > 220 ? 220 : rcpi;
    return (CHAR)((LONG)(r / 2) - 110);
}

// On failure the payload length is 0 and the group pointers are left as they were, so the caller
// sets them to NULL beforehand to tell an absent group from a present one.
PUCHAR RecvParseRxDescriptor(PADAPTER_BLOCK adapter, PUCHAR buffer, ULONG dmaLength, PUSHORT payloadLength,
                             PRX_DESCRIPTOR d, PUCHAR* group3, PUCHAR* group1) {
    PRECV_COUNTERS c = &adapter->Recv.Counters;
    *payloadLength = 0;
    if (buffer == NULL || dmaLength < RX_DESC_FIXED_SIZE) {
        InterlockedIncrement(&c->ShortBuffer);
        DBG_WARN(DBG_COMP_RX, "receive buffer of %u bytes holds no descriptor", (unsigned)dmaLength);
        return NULL;
    }
    d->Dw0 = GetLe32(buffer);
    d->Dw1 = GetLe32(buffer + 4);
    d->Dw2 = GetLe32(buffer + 8);
    d->Dw3 = GetLe32(buffer + 12);
    ULONG byteCount = RXD_BYTE_COUNT(d);
    // The lower bound keeps the later subtractions of 16 from wrapping, the upper one keeps every
    // offset inside the buffer. From here on the byte count is the limit, not the DMA length.
    if (byteCount < RX_DESC_FIXED_SIZE || byteCount > dmaLength) {
        InterlockedIncrement(&c->BadByteCount);
        DBG_WARN(DBG_COMP_RX, "receive byte count %u for a %u-byte buffer", (unsigned)byteCount, (unsigned)dmaLength);
        return NULL;
    }
    ULONG type = RXD_PKT_TYPE(d);
    // Types are only traced here. Parsing goes on for all of them, and N6PciProcessRxPacket
    // refuses the ones it does not take.
    if (type == 0) {
        TraceStatusRecords(buffer, byteCount, RXD_STATUS_COUNT(d));
    } else if (type >= 1 && type <= 4) {
        DBG_VERBOSE(DBG_COMP_RX, "receive buffer of packet type %u", (unsigned)type);
    }
    // The groups are laid out in the order 4, 1, 2, 3 behind the fixed dwords.
    ULONG offset = 0;
    // 0 stands for an absent group; a present one never starts below 16.
    ULONG at1 = 0;
    ULONG at3 = 0;
    if (RXD_GROUP4(d)) offset += RX_GROUP4_SIZE;
    if (RXD_GROUP1(d)) {
        at1 = RX_DESC_FIXED_SIZE + offset;
        offset += RX_GROUP1_SIZE;
    }
    if (RXD_GROUP2(d)) offset += RX_GROUP2_SIZE;
    if (RXD_GROUP3(d)) {
        at3 = RX_DESC_FIXED_SIZE + offset;
        offset += RX_GROUP3_SIZE;
    }
    ULONG padding = RXD_PADDING(d) ? RX_HEADER_PADDING : 0;
    ULONG headerAt = RX_DESC_FIXED_SIZE + offset + padding;
    // Compared without adding to the byte count, so nothing can overflow. With groups 1 and 3 and
    // padding, group 1 starts at 16, group 3 at 32 and the header at 58, so a byte count of 158
    // leaves 100 bytes of frame. Ending exactly at the byte count passes with a payload of 0,
    // which the caller's length check has to catch.
    if (byteCount - RX_DESC_FIXED_SIZE < offset + padding) {
        InterlockedIncrement(&c->BadOffset);
        DBG_WARN(DBG_COMP_RX, "receive groups and padding end at %u, past the byte count %u", (unsigned)headerAt,
                 (unsigned)byteCount);
        return NULL;
    }
    *payloadLength = (USHORT)(byteCount - headerAt);
    if (at1 != 0) *group1 = buffer + at1;
    if (at3 != 0) *group3 = buffer + at3;
    return buffer + headerAt;
}

// Reads group3 without a length check: it relies on the parser having placed all 24 bytes inside
// the byte count.
void ParseRxVGroup(PADAPTER_BLOCK adapter, ULONG unused, PRX_SIGNAL_INFO signal, const UCHAR* group3) {
    KQ_UNUSED(unused);
    PPORT_BLOCK port0 = adapter->Ports[0];
    // Port 0 keeps the vector whichever port the frame belongs to.
    if (port0 != NULL) RecvStoreLastRxVector(&port0->Recv, group3);
    signal->Rssi[0] = RecvRcpiToRssi(group3[12]);
    signal->Rssi[1] = RecvRcpiToRssi(group3[13]);
    signal->Rssi[2] = RX_RSSI_UNUSED_CHAIN;
    MemoryCopy(signal->RxVector, group3 + 12, 4);
}

// Port 0 is the answer when no address matches, and it may be NULL, so the caller must test the
// result.
void RecvGetMacContext(PADAPTER_BLOCK adapter, const UCHAR* header, PPORT_BLOCK* out) {
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    *out = adapter->Ports[0];
    if (IsGroupAddress(h->Addr1)) {
        // All ports are tried against the transmitter address before any is tried against address
        // 3, so a transmitter match on a later port wins over an address 3 match on an earlier
        // one.
        for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
            PPORT_BLOCK p = adapter->Ports[i];
            if (PortUsable(p) && PortBssidIs(p, h->Addr2)) {
                *out = p;
                return;
            }
        }
        for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
            PPORT_BLOCK p = adapter->Ports[i];
            if (PortUsable(p) && PortBssidIs(p, h->Addr3)) {
                *out = p;
                return;
            }
        }
        return;
    }
    // The lowest-numbered usable port wins if two share an address.
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (PortUsable(p) && SameMacAddress(p->OwnMacAddress, h->Addr1)) {
            *out = p;
            return;
        }
    }
}

// The port's running signal averages: sum += sample - average, average = sum >> 3.
static void SetPortSignal(PRECV_PORT_STATE r, ULONG i, CHAR sample, SHORT sum) {
    // Each value is stored whole, but the three are not stored as one unit: a concurrent reader
    // can see the new sum beside the old average.
    WriteUCharRelease((volatile UCHAR*)&r->RssiSample[i], (UCHAR)sample);
    WriteUShortRelease((volatile USHORT*)&r->RssiSum[i], (USHORT)sum);
    WriteUCharRelease((volatile UCHAR*)&r->RssiAverage[i], (UCHAR)(CHAR)(sum >> 3));
}

// Moves each average an eighth of the way to the sample. With sum -480 and average -60, a sample
// of -52 gives sum -472 and average -59.
static void UpdatePortSignal(PPORT_BLOCK port, const RX_SIGNAL_INFO* s) {
    PRECV_PORT_STATE r = &port->Recv;
    MemoryCopy(r->RxVectorRaw, s->RxVector, 4);
    for (ULONG i = 0; i < 3; i++) {
        SHORT sum = (SHORT)ReadUShortAcquire((const volatile USHORT*)&r->RssiSum[i]);
        SetPortSignal(r, i, s->Rssi[i], (SHORT)(sum + s->Rssi[i] - RecvPortRssiAverage(port, i)));
    }
}

// Seeding the sum with eight times the value makes the average equal it at once: -60 stores -480,
// and later samples move on from there.
void RecvResetPortSignal(PPORT_BLOCK port, CHAR rssi) {
    for (ULONG i = 0; i < 3; i++) SetPortSignal(&port->Recv, i, rssi, (SHORT)(rssi * 8));
}

CHAR RecvPortRssiAverage(const PORT_BLOCK* port, ULONG chain) {
    return (CHAR)ReadUCharAcquire((const volatile UCHAR*)&port->Recv.RssiAverage[chain]);
}

// Picks the frames that feed the averages: all data frames, association requests and responses,
// and beacons only from the port's own BSSID, so that neighbouring networks do not pull the
// average.
static BOOLEAN SignalFrame(const PORT_BLOCK* port, const HEADER_802_11* h) {
    ULONG fc = h->FrameControl;
    ULONG type = (fc >> 2) & 3u;
    ULONG subtype = (fc >> 4) & 0xFu;
    if (type == 2) return TRUE;
    if (type != 0) return FALSE;
    if (subtype == MGMT_SUBTYPE_BEACON) return PortBssidIs(port, h->Addr2);
    return subtype == MGMT_SUBTYPE_ASSOC_REQ || subtype == MGMT_SUBTYPE_ASSOC_RSP;
}

// Works in an order later steps depend on: the descriptor gives the type and length, the length
// check makes the addresses readable, the addresses or WLAN index give the port, and the port
// decides the averages, the packet number and the final path.
void N6PciProcessRxPacket(PADAPTER_BLOCK adapter, PUCHAR buffer, ULONG length) {
    PRECV_CONTEXT rx = &adapter->Recv;
    CountEntry(&rx->Counters.Entered);
    RX_DESCRIPTOR d;
    PUCHAR group3 = NULL;
    PUCHAR group1 = NULL;
    USHORT payload = 0;
    PUCHAR header = RecvParseRxDescriptor(adapter, buffer, length, &payload, &d, &group3, &group1);
    // The parser has already counted and traced the reason.
    if (header == NULL) return;
    ULONG type = RXD_PKT_TYPE(&d);
    if (type != 2 && type != 5 && type != 6 && type != 7) {
        InterlockedIncrement(&rx->Counters.UnknownType);
        DBG_INFO(DBG_COMP_RX, "receive buffer of packet type %u dropped", (unsigned)type);
        return;
    }
    // Everything below reads the frame's addresses: a frame shorter than a
    // whole header carries nothing the receive path uses.
    if (payload < RX_MIN_FRAME_SIZE) {
        // The one short frame taken: a client's PS-Poll (16 bytes) to an
        // access-point port, found by its address 1.
        PPORT_BLOCK ap = payload >= RX_PS_POLL_SIZE && header[0] == 0xA4 ? ApPortOfAddress(adapter, header + 4) : NULL;
        // The body pointer is the frame's end, since nothing lies behind so short a header. The
        // signal record is zeroed because no receive vector has been read yet.
        if (ap != NULL) {
            RX_SIGNAL_INFO none;
            MemoryZero(&none, sizeof none);
            ApDataCommonRxPacket(adapter, ap, &d, header, header + payload, payload, 0, header, &none, 0);
            return;
        }
        InterlockedIncrement(&rx->Counters.ShortFrame);
        DBG_INFO(DBG_COMP_RX, "received frame of %u bytes dropped", (unsigned)payload);
        return;
    }
    // The result is only traced; a wake packet goes on like any other frame.
    if (WoWLANWakePacketCheck(adapter, &d)) {
        DBG_INFO(DBG_COMP_RX, "wake packet, wake flags 0x%04x", (unsigned)RXD_WAKE_FLAGS(&d));
    }

    // Must be set before the packet-number decision below, which reads AmsduFlag.
    ULONG amsdu = RXD_AMSDU_FORMAT(&d);
    rx->AmsduFlag = amsdu != 0 ? 1 : 0;
    rx->AmsduFormat = amsdu;

    PPORT_BLOCK port = NULL;
    UCHAR wlan = (UCHAR)RXD_WLAN_INDEX(&d);
    // Index 0 and those above 31 skip the lookup, and a lookup that finds no port also falls back
    // to the addresses.
    if (wlan >= 1 && wlan <= 31) port = MlmeSyncGetPortByWlanIdx(adapter, wlan);
    if (port == NULL) RecvGetMacContext(adapter, header, &port);
    if (port == NULL) {
        InterlockedIncrement(&rx->Counters.NoPort);
        DBG_INFO(DBG_COMP_RX, "received frame for no port dropped");
        return;
    }
    WriteUCharRelease(&rx->LastRxChannel, (UCHAR)RXD_CHANNEL(&d));

    RX_SIGNAL_INFO signal;
    MemoryZero(&signal, sizeof signal);
    // Without group 3 the record goes on with chains 0 and 1 at 0 and chain 2 marked unused.
    signal.Rssi[2] = RX_RSSI_UNUSED_CHAIN;
    if (group3 != NULL) {
        ParseRxVGroup(adapter, 2, &signal, group3);
        // During a scan the averages stand still, though the signal record and port 0's vector are
        // still filled.
        if (!AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING) && SignalFrame(port, (const HEADER_802_11*)header)) {
            UpdatePortSignal(port, &signal);
        }
    }

    ULONG64 pn = 0;
    // Cleared for each frame, so a frame without a packet number does not inherit the previous
    // one's setting.
    rx->GroupReplayCheck = 0;
    // A non-aggregated frame on a port without host encryption has its number read whatever the
    // security mode; an A-MSDU or a host-encryption port needs a non-zero mode.
    if (group1 != NULL && ((rx->AmsduFlag == 0 && port->Recv.HostEncryption == 0) || RXD_SEC_MODE(&d) != 0)) {
        // The number has 48 bits: the whole first word and the low half of the second. Words
        // 0x00000005 and 0xABCD0001 give 0x100000005.
        pn = (ULONG64)GetLe32(group1) | ((ULONG64)(GetLe32(group1 + 4) & 0xFFFFu) << 32);
        rx->GroupReplayCheck = adapter->Registry.EnableKrack != 0 ? 1 : 0;
    }

    PUCHAR body = header + sizeof(HEADER_802_11);
    UCHAR padding = RXD_PADDING(&d) ? (UCHAR)RX_HEADER_PADDING : 0;
    // The start of the padding (the header when there is none): what lies
    // in front of the frame, taken from the parsed offsets rather than from
    // the DMA length, which may be larger than the byte count.
    PUCHAR front = header - padding;
    // Counted before the hand-off, so frames the chosen path then drops are included.
    CountEntry(&rx->Counters.Dispatched);
    ULONG subMode = PortSubModeWhole(port);
    // Every other sub-mode takes the station path.
    if (subMode == PORT_SUBTYPE_SOFT_AP || subMode == PORT_SUBTYPE_P2P_GO) {
        ApDataCommonRxPacket(adapter, port, &d, header, body, payload, padding, front, &signal, pn);
    } else {
        RecvProcessPacket(adapter, port, &d, header, body, payload, padding, front, &signal, pn);
    }
}
