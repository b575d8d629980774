// Management frame header, frame assembly, TIM parsing and the LFSR.
#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

#include <stdarg.h>

// Lays out 802.11 management headers, joins separate fields into one frame buffer, reads a
// station's traffic bits from a TIM element and produces pseudo-random bytes. Header and frame
// building work purely on the caller's memory, and an action header is the general management
// header with its subtype fixed. Only the random generator keeps state between calls, in the
// adapter, and nothing here locks it.
void MgntFrameHeaderInit(PADAPTER_BLOCK, PPORT_BLOCK port, PHEADER_802_11 header, UCHAR subtype, UCHAR toDs,
                         const UCHAR* addr1, const UCHAR* addr3) {
    MemoryZero(header, sizeof *header);
    // Type bits 2-3 stay 0, which means management; subtype 13 gives 0x00D0.
    header->FrameControl = (USHORT)(((subtype & 0xF) << 4) | ((toDs & 0x1) << 8));
    MemoryCopy(header->Addr1, addr1, 6);
    MemoryCopy(header->Addr2, port->OwnMacAddress, 6);
    MemoryCopy(header->Addr3, addr3, 6);
}

void ActionFrameHeaderInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHEADER_802_11 header, const UCHAR* addr1,
                           const UCHAR* addr3) {
    MgntFrameHeaderInit(adapter, port, header, MGMT_SUBTYPE_ACTION, 0, addr1, addr3);
}

ULONG MakeFrameFromFields(PUCHAR buffer, PULONG totalLength, ...) {
    va_list args;
    va_start(args, totalLength);
    ULONG total = 0;
    for (;;) {
        // Lengths and the end marker must be passed as 32-bit values, since variadic arguments are
        // not converted to ULONG.
        ULONG length = va_arg(args, ULONG);
        if (length == END_OF_ARGS) {
            break;
        }
        const VOID* field = va_arg(args, const VOID*);
        // Subtracting cannot wrap because total never exceeds the buffer size; adding a huge
        // length could.
        if (length > MLME_BUFFER_SIZE - total) {
            // The frame would not fit its 2,048-byte buffer: build nothing.
            DBG_ERROR(DBG_COMP_MLME, "frame overflows buffer: %u + %u > %u", (unsigned)total, (unsigned)length,
                      (unsigned)MLME_BUFFER_SIZE);
            total = 0;
            break;
        }
        // An empty field still uses up its pointer argument, but the pointer is not read.
        if (length > 0) {
            MemoryCopy(buffer + total, field, length);
            total += length;
        }
    }
    va_end(args);
    *totalLength = total;
    return total;
}

BOOLEAN GetTimIEInfo(const UCHAR* tim, USHORT aid, PUCHAR elementLength, PUCHAR groupTraffic, PUCHAR dtimCount,
                     PUCHAR dtimPeriod, PUCHAR ownBit) {
    *elementLength = tim[1];
    *groupTraffic = 0;
    *ownBit = 0;
    *dtimCount = 0;
    *dtimPeriod = 0;
    UCHAR len = tim[1];
    // DTIM count, DTIM period and bitmap control are the element's fixed
    // bytes; a TIM without them carries no information we may read.
    if (len < 3) {
        DBG_WARN(DBG_COMP_MLME, "short TIM (length %u)", (unsigned)len);
        return TRUE;
    }
    *dtimCount = tim[2];
    *dtimPeriod = tim[3];
    UCHAR control = tim[4];
    *groupTraffic = (tim[2] == 0 && (control & 0x01) != 0) ? 1 : 0;
    // Bit 0 is the group traffic flag; clearing it leaves the offset already in bytes.
    ULONG n1 = control & 0xFE;               // bitmap offset, in bytes
    ULONG bitmapBytes = (ULONG)len - 3;      // partial virtual bitmap bytes present
    ULONG id = aid;
    ULONG byteIndex = id / 8;
    // AID 35 with control 0x02: byte 4, offset 2, so bit 3 of tim[7], which needs a length of at
    // least 6.
    if (byteIndex >= n1 && byteIndex - n1 < bitmapBytes) {
        *ownBit = (tim[5 + (byteIndex - n1)] >> (id % 8)) & 0x01;
    }
    return TRUE;
}

// Zero is replaced because shifting and feedback would leave a zero state at zero forever.
void LfsrSetSeed(PADAPTER_BLOCK adapter, ULONG seed) { adapter->Mlme.LfsrState = (seed == 0) ? 1 : seed; }

UCHAR RandomLfsrByte(PADAPTER_BLOCK adapter) {
    ULONG state = adapter->Mlme.LfsrState;
    if (state == 0) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        state = (ULONG)now.QuadPart;
        if (state == 0) state = 1;
    }
    UCHAR result = 0;
    // The first bit drawn ends up as the top bit; state 1 yields 0xDB.
    for (ULONG i = 0; i < 8; i++) {
        ULONG bit = state & 1u;
        result = (UCHAR)((result << 1) | bit);
        state >>= 1;
        if (bit) {
            state ^= LFSR_FEEDBACK_MASK;
        }
    }
    adapter->Mlme.LfsrState = state;
    return result;
}
