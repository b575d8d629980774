// The transmit descriptor writer (see XmitTxD.h).
#include "Common/KqBase.h"

#include "Common/XmitTxD.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

void StoreLe32(PUCHAR p, ULONG v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
    p[3] = (UCHAR)(v >> 24);
}

// Rates in units of 500 kb/s by rate index.
constexpr ULONG kRate500k[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
constexpr ULONG kShortPreambleFlag = 0x10u;   // port flag bit 4
constexpr ULONG kOfdmRateCode6M = 0x0Bu;
constexpr ULONG kModeOfdm = 1u;
constexpr UCHAR kQueueBeacon = 7;
constexpr UCHAR kTxStatusSubtypesSkipped[3] = {4, 5, 8};   // probe request, probe response, beacon

}  // namespace

USHORT XmitGetTxDuration(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG rate, ULONG length) {
    KQ_UNUSED(adapter);
    if (rate > 11) return 26;
    ULONG r = kRate500k[rate];
    if (rate < 4) {
        BOOLEAN shortPreamble = rate != 0 && port != NULL && (port->PortFlags & kShortPreambleFlag) != 0;
        return (USHORT)((16 * length + r - 1) / r + (shortPreamble ? 96 : 192));
    }
    return (USHORT)(4 * ((4 * length + 11 + r - 1) / r) + 26);
}

// Management frames (the only callers so far) always take the fixed
// management rate; data frames come with the data transmit path.
void XmitWriteTxD(PADAPTER_BLOCK adapter, PUCHAR descriptor, const TXD_REQUEST* q) {
    BOOLEAN shortForm = q->ShortDescriptor != 0;
    ULONG size = shortForm ? TXD_SHORT_SIZE : TXD_LONG_SIZE;
    BOOLEAN data = q->ManagementRate == 0;
    MemoryZero(descriptor, size);
    ULONG dw0 = ((ULONG)(q->FrameLength + size) & 0xFFFFu) | ((ULONG)(q->SecondFlag & 1u) << 25) |
                ((ULONG)(q->QueueIndex & 0x1Fu) << 26) | ((ULONG)(q->PortIndex & 1u) << 31);
    ULONG headerLength = data ? (ULONG)q->HeaderLength / 2 : q->HeaderLength;
    ULONG dw1 = q->WlanIndex | ((headerLength & 0x1Fu) << 8) | (2u << 13) | (shortForm ? 0 : (1u << 15)) |
                (q->Padding != 0 ? (1u << 17) : 0) | ((ULONG)(q->Tid & 7u) << 21) | (data ? 0 : (1u << 25)) |
                ((ULONG)(q->OwnMacIndex & 0x3Fu) << 26);
    StoreLe32(descriptor, dw0);
    StoreLe32(descriptor + 4, dw1);
    if (shortForm) return;

    BOOLEAN fixedRate = q->ManagementRate != 0 || q->FixedRate != 0 || q->Eapol != 0;
    ULONG dw2 = ((ULONG)(q->GroupAddressed & 1u) << 10) | ((ULONG)(q->FragmentPosition & 3u) << 14);
    if (q->ManagementRate != 0) dw2 |= (q->FrameSubtype & 0xFu) | ((ULONG)(q->FrameType & 3u) << 4);
    if (!data && (q->ManagementRate != 0 || q->GroupFlag != 0 || q->FixedRate != 0 || q->Eapol != 0) &&
        q->BlockAck != 0) {
        dw2 |= 1u << 29;
    }
    if (fixedRate) dw2 |= 1u << 31;
    ULONG dw3 = (q->AckExpected == 0 && !data ? 1u : 0) | (q->Cipher != 0 ? 2u : 0) |
                ((ULONG)(q->QueueIndex == kQueueBeacon ? 15 : 30) << 11);
    ULONG dw5 = 0;
    if (q->TxStatusId != 0 && !data) {
        BOOLEAN skipped = FALSE;
        for (ULONG i = 0; i < KQ_ARRAY_SIZE(kTxStatusSubtypesSkipped); i++) {
            if (q->FrameSubtype == kTxStatusSubtypesSkipped[i]) skipped = TRUE;
        }
        if (!skipped) dw5 = q->TxStatusId | (1u << 9) | (1u << 10);
    }
    ULONG dw6 = 0;
    if (fixedRate) {
        // Management rate: OFDM 6 Mb/s on 5 GHz and on Wi-Fi Direct ports,
        // CCK 1 Mb/s on 2.4 GHz.
        if (q->OfdmOnly != 0) dw6 = (kModeOfdm << 22) | (kOfdmRateCode6M << 16);
    }
    ULONG dw7 = data ? (((ULONG)(q->FrameSubtype & 0xFu) << 16) | ((ULONG)(q->FrameType & 0xFu) << 20)) : 0;
    StoreLe32(descriptor + 8, dw2);
    StoreLe32(descriptor + 12, dw3);
    StoreLe32(descriptor + 20, dw5);
    StoreLe32(descriptor + 24, dw6);
    StoreLe32(descriptor + 28, dw7);
    if (data) MemoryZero(descriptor + TXD_LONG_SIZE, TXD_LONG_SIZE);
    if (!data && q->TxStatusId != 0 && adapter->Registry.LowPowerEnable != 0) {
        adapter->MgmtTx.TxStatusPending = 1;
    }
}
