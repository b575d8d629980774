// The transmit descriptor writer (see XmitTxD.h).
#include "Common/KqBase.h"
#include "Common/KqEndian.h"

#include "Common/XmitTxD.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/PhyCfg.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"

namespace {

// Rates in units of 500 kb/s by rate index.
constexpr ULONG kRate500k[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
constexpr ULONG kShortPreambleFlag = 0x10u;   // port flag bit 4
constexpr ULONG kOfdmRateCode6M = 0x0Bu;
constexpr ULONG kModeOfdm = 1u;
constexpr UCHAR kQueueBeacon = 7;
constexpr UCHAR kTxStatusSubtypesSkipped[3] = {4, 5, 8};   // probe request, probe response, beacon
// RATE field of the OFDM SIGNAL for 6, 9, 12, 18, 24, 36, 48, 54 Mb/s.
constexpr UCHAR kOfdmRateCode[8] = {0x0B, 0x0F, 0x0A, 0x0E, 0x09, 0x0D, 0x08, 0x0C};

// DW6 of a data frame that goes at a fixed rate.
ULONG DataFixedRate(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PPORT_BLOCK port0 = adapter->Ports[0];
    // Port 0's fixed-rate setting and rate word, as the private control device set them.
    BOOLEAN fixed = port0 != NULL && adapter->ControlDevice.FixedRate == 1;
    // Without the fixed setting the sending port's management rate word is used; a missing port
    // gives word 0.
    ULONG word = fixed ? port0->TxRate : (port != NULL ? port->Phy.MgmtRate : 0);
    ULONG mode = READ_PHY_CFG_MODE(adapter, word);
    ULONG mcs = READ_PHY_CFG_MCS(adapter, word);
    ULONG dw6 = (mode & 7u) << 22;
    if (mode == kModeOfdm) {
        // OFDM needs the SIGNAL code instead of the index: index 4 (24 Mb/s) gives 0x09 in bits
        // 16-21. The mask keeps the index inside the eight-entry table.
        dw6 |= (ULONG)kOfdmRateCode[mcs & 7u] << 16;
    } else if (mode <= 4) {
        dw6 |= (mcs & 0x3Fu) << 16;
    } else {
        DBG_WARN(DBG_COMP_TX, "rate word mode %u has no rate field", (unsigned)mode);
    }
    // Only the fixed setting adds bandwidth, guard interval, STBC, stream count and LDPC, and it
    // returns before the band rule below can replace the rate.
    if (fixed) {
        dw6 |= READ_PHY_CFG_BW(adapter, word) & 7u;
        dw6 |= (READ_PHY_CFG_SHORT_GI(adapter, word) & 1u) << 30;
        dw6 |= (READ_PHY_CFG_STBC(adapter, word) & 1u) << 27;
        dw6 |= (READ_PHY_CFG_NSS(adapter, word) & 3u) << 25;
        dw6 |= (READ_PHY_CFG_LDPC(adapter, word) & 1u) << 29;
        return dw6;
    }
    BOOLEAN p2p = port != NULL && (port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
                                   port->PortType == PORT_TYPE_P2P_CLIENT);
    // Channels above 14 and Wi-Fi Direct ports get OFDM 6 Mb/s whatever the rate word says:
    // 0x004B0000.
    if (MlmeCurrentChannel(adapter) > 14 || p2p) return (kModeOfdm << 22) | (kOfdmRateCode6M << 16);
    if (mode == 0) return 0;
    // Keeps the mode bits but replaces the word's own rate code with 0x0B.
    return (dw6 & ~(0x3Fu << 16)) | (kOfdmRateCode6M << 16);
}

}  // namespace

USHORT XmitGetTxDuration(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG rate, ULONG length) {
    KQ_UNUSED(adapter);
    // A rate index beyond the table returns just the fixed OFDM overhead, without regard to
    // length.
    if (rate > 11) return 26;
    ULONG r = kRate500k[rate];
    if (rate < 4) {
        BOOLEAN shortPreamble = rate != 0 && port != NULL && (PortFlagsWhole(port) & kShortPreambleFlag) != 0;
        // 16 * length / r is 8 * length bits at r * 500 kb/s, rounded up. 14 bytes at index 1 with
        // the long preamble take 56 + 192 = 248. Index 0 always gets the long preamble, and there
        // the 16-bit result holds lengths up to 8167.
        return (USHORT)((16 * length + r - 1) / r + (shortPreamble ? 96 : 192));
    }
    // Each 4-microsecond symbol carries 2 * r bits, and 8 * length + 22 bits must fit; both sides
    // are halved here. 14 bytes at index 4 (r = 12) need 6 symbols: 24 + 26 = 50.
    return (USHORT)(4 * ((4 * length + 11 + r - 1) / r) + 26);
}

// Management frames take the fixed management rate (OFDM 6 Mb/s on 5 GHz
// and Wi-Fi Direct ports, CCK 1 Mb/s on 2.4 GHz); data frames at a fixed
// rate take port 0's fixed rate word or the port's management rate word.
void XmitWriteTxD(PADAPTER_BLOCK adapter, PUCHAR descriptor, const TXD_REQUEST* q) {
    BOOLEAN shortForm = q->ShortDescriptor != 0;
    ULONG size = shortForm ? TXD_SHORT_SIZE : TXD_LONG_SIZE;
    // ManagementRate alone decides between data and management handling below; FrameType is not
    // consulted.
    BOOLEAN data = q->ManagementRate == 0;
    PPORT_BLOCK port = q->PortNumber < KQ_MAX_PORTS ? adapter->Ports[q->PortNumber] : NULL;
    // Stays NULL for a port number out of range, which also rules out the block-ack mark and the
    // data status request further down.
    PMAC_TABLE_ENTRY receiver = port != NULL ? MlmeSyncMacTabMatchedWlanIdx(port, q->WlanIndex) : NULL;
    BOOLEAN txBa = receiver != NULL && receiver->TxAggActive[q->Tid & 0xFu] != 0;
    // Clearing first matters: DW4 is not written below, nor is the third word of the short form.
    MemoryZero(descriptor, size);
    ULONG queueIndex = q->QueueIndex;
    // With multi-channel active, data frames leave their own queue: 4 for Wi-Fi Direct group owner
    // and client ports, 1 for the others. Only DW0 sees this; the retry limit still goes by the
    // request's QueueIndex.
    if (data && MultiChannelGetActiveByte(adapter) != 0) {
        queueIndex = (port != NULL && (port->PortType == PORT_TYPE_P2P_GO || port->PortType == PORT_TYPE_P2P_CLIENT))
                         ? 4
                         : 1;
    }
    // The byte count includes the descriptor itself: a 1500-byte frame counts 1532 in the long
    // form and 1512 in the short one.
    ULONG dw0 = ((ULONG)(q->FrameLength + size) & 0xFFFFu) | ((ULONG)(q->SecondFlag & 1u) << 25) |
                ((queueIndex & 0x1Fu) << 26) | ((ULONG)(q->PortIndex & 1u) << 31);
    // Data frames give the header length in 2-byte units, so 26 bytes become 13; management frames
    // pass their value unchanged. The field holds five bits.
    ULONG headerLength = data ? (ULONG)q->HeaderLength / 2 : q->HeaderLength;
    ULONG dw1 = q->WlanIndex | ((headerLength & 0x1Fu) << 8) | (2u << 13) | (shortForm ? 0 : (1u << 15)) |
                (q->Padding != 0 ? (1u << 17) : 0) | ((ULONG)(q->Tid & 7u) << 21) | (data ? 0 : (1u << 25)) |
                ((ULONG)(q->OwnMacIndex & 0x3Fu) << 26);
    PutLe32(descriptor, dw0);
    PutLe32(descriptor + 4, dw1);
    if (shortForm) return;

    // Any nonzero control-device setting fixes the rate here, but DataFixedRate takes port 0's
    // rate word only when the setting is exactly 1.
    BOOLEAN fixedRate = q->ManagementRate != 0 || q->FixedRate != 0 || q->Eapol != 0 || adapter->ControlDevice.FixedRate != 0;
    ULONG dw2 = ((ULONG)(q->GroupAddressed & 1u) << 10) | ((ULONG)(q->FragmentPosition & 3u) << 14);
    if (q->ManagementRate != 0) dw2 |= (q->FrameSubtype & 0xFu) | ((ULONG)(q->FrameType & 3u) << 4);
    if (!data && (q->ManagementRate != 0 || q->GroupFlag != 0 || q->FixedRate != 0 || q->Eapol != 0) &&
        q->BlockAck != 0) {
        dw2 |= 1u << 29;
    }
    if (fixedRate) dw2 |= 1u << 31;
    // The no-acknowledgement bit is limited to management frames; a data frame leaves it clear
    // even with AckExpected 0. The retry limit is 15 on the beacon queue and 30 elsewhere.
    ULONG dw3 = (q->AckExpected == 0 && !data ? 1u : 0) | (q->Cipher != 0 ? 2u : 0) |
                ((ULONG)(q->QueueIndex == kQueueBeacon ? 15 : 30) << 11);
    ULONG dw5 = 0;
    if (q->TxStatusId != 0 && !data) {
        BOOLEAN skipped = FALSE;
        for (ULONG i = 0; i < KQ_ARRAY_SIZE(kTxStatusSubtypesSkipped); i++) {
            if (q->FrameSubtype == kTxStatusSubtypesSkipped[i]) skipped = TRUE;
        }
        // Management frames ask for a status under their id by setting bits 9 and 10. The data
        // branch below sets bit 9 alone, without an id, and only for a known receiver with no
        // active aggregation on this TID.
        if (!skipped) dw5 = q->TxStatusId | (1u << 9) | (1u << 10);
    } else if (data && receiver != NULL && !txBa) {
        dw5 = 1u << 9;
    }
    ULONG dw6 = 0;
    if (fixedRate && data) {
        dw6 = DataFixedRate(adapter, port);
    } else if (fixedRate) {
        // Management rate: OFDM 6 Mb/s on 5 GHz and on Wi-Fi Direct ports,
        // CCK 1 Mb/s on 2.4 GHz.
        if (q->OfdmOnly != 0) dw6 = (kModeOfdm << 22) | (kOfdmRateCode6M << 16);
    }
    ULONG dw7 = data ? (((ULONG)(q->FrameSubtype & 0xFu) << 16) | ((ULONG)(q->FrameType & 0xFu) << 20)) : 0;
    if (data && txBa) dw7 |= 0x40u << 24;
    PutLe32(descriptor + 8, dw2);
    PutLe32(descriptor + 12, dw3);
    PutLe32(descriptor + 20, dw5);
    PutLe32(descriptor + 24, dw6);
    PutLe32(descriptor + 28, dw7);
    // A long-form data descriptor therefore needs 64 writable bytes, and anything placed in the
    // second 32 beforehand is lost.
    if (data) MemoryZero(descriptor + TXD_LONG_SIZE, TXD_LONG_SIZE);
    if (!data && q->TxStatusId != 0 && adapter->Registry.LowPowerEnable != 0) {
        adapter->MgmtTx.TxStatusPending = 1;
    }
}
