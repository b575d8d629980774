// Receive dispatch (see RecvDispatch.h).
#include "Common/KqBase.h"

#include "Common/RecvCheck.h"
#include "Common/RecvDispatch.h"
#include "Common/RecvMgmt.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/ap/ApMlme.h"
#include "Common/BlockAckReorder.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/mlme/Keys.h"
#include "Common/RecvDatapath.h"
#include "Common/WoWLAN.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Applies the refusals in a fixed order: receive error, low power, length, then the four-address
// body. A frame that fails the error check counts in ErrorDrops even while the adapter enters low
// power, and PastErrorCheck grows only for frames that passed both of the first two tests.
void RecvProcessPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR d, PUCHAR header, PUCHAR body,
                       USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal, ULONG64 packetNumber) {
    KQ_UNUSED(padding);
    PRECV_CONTEXT rx = &adapter->Recv;
    rx->Received++;
    if (!NT_SUCCESS(RecvCheckRxError(adapter, port, header, d))) {
        InterlockedIncrement(&rx->Counters.ErrorDrops);
        return;
    }
    if (ReadUCharAcquire(&rx->LowPowerEntering) != 0) {
        DBG_VERBOSE(DBG_COMP_RX, "entering low power: frame dropped");
        return;
    }
    rx->PastErrorCheck++;
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    ULONG fc = h->FrameControl;
    ULONG type = (fc >> 2) & 3u;
    ULONG subtype = (fc >> 4) & 0xFu;
    USHORT bodyLength = 0;
    // A frame of exactly 24 bytes takes the other branch, so bodyLength is at least 1 here and the
    // subtraction cannot wrap.
    if (length > sizeof(HEADER_802_11)) {
        bodyLength = (USHORT)(length - sizeof(HEADER_802_11));
    } else if (!(type == 1 && ((subtype & 4u) != 0 || (subtype == 8 && MemoryEqual(h->Addr1, port->OwnMacAddress, 6))))) {
        DBG_VERBOSE(DBG_COMP_RX, "frame of %u bytes (type %u subtype %u) dropped", (unsigned)length, (unsigned)type,
                    (unsigned)subtype);
        return;
    }
    UCHAR headerLength = (UCHAR)sizeof(HEADER_802_11);
    // Both distribution-system bits set means a fourth address follows the 24-byte header. A
    // 16-byte body becomes 10 bytes with headerLength 30, while length still covers the whole
    // frame.
    if ((fc & 0x0300u) == 0x0300u) {
        if (bodyLength <= 6) {
            DBG_VERBOSE(DBG_COMP_RX, "four-address frame with a %u-byte body dropped", (unsigned)bodyLength);
            return;
        }
        body += 6;
        bodyLength = (USHORT)(bodyLength - 6);
        headerLength = 30;
    }
    // Runs ahead of the duplicate check, so a repeated data frame is still seen here.
    RecvUpdateLastRxBeaconTimeSamp(adapter, port, header, d);
    switch (type) {
    case 0:
        RecvProcessMgntPkt(adapter, port, header, d, body, length, bodyLength, signal);
        return;
    case 1:
        RecvProcessControlPkt(adapter, port, header, d, length);
        return;
    case 2:
        if (RecvCheckDuplicatePkt(adapter, port, d, header)) {
            DBG_VERBOSE(DBG_COMP_RX, "duplicate data frame dropped");
            return;
        }
        RecvProcessDataPkt(adapter, port, header, d, body, length, bodyLength, headerLength, buffer, signal,
                           packetNumber);
        return;
    default:
        DBG_INFO(DBG_COMP_RX, "frame of type 3 dropped");
        return;
    }
}
