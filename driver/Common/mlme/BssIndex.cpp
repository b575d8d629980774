// BSS index slots, command index getters and the two small converters.
#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Hands out the BSS index and own-MAC index that a port uses, and converts rate sets and
// authentication modes for firmware commands. The slot array in the adapter's MLME context is the
// shared state. Initialisation clears it before the first request, a request records the port in a
// slot and writes both indexes into the port, and the getters go back from port to slot through
// port->BssIndex. The converters touch none of this state and work on their arguments alone.
void cnmInitBssInfo(PADAPTER_BLOCK adapter) {
    for (ULONG i = 0; i < BSS_INDEX_SLOT_COUNT; i++) {
        adapter->Mlme.BssSlot[i].InUse = 0;
        adapter->Mlme.BssSlot[i].Port = NULL;
    }
}

void ResetBssIndexRecord(PADAPTER_BLOCK adapter, UCHAR recordNumber) {
    if (recordNumber >= BSS_INDEX_RECORD_COUNT) {
        DBG_WARN(DBG_COMP_MLME, "BSS record %u out of range", (unsigned)recordNumber);
        return;
    }
    MemoryZero(adapter->Mlme.BssIndexRecord[recordNumber], BSS_INDEX_RECORD_BYTES);
}

// Returns NULL for a null port or when indexes run out, and in those cases neither the port nor a
// slot has been changed.
PBSS_INDEX_SLOT cnmInitAndGetBssIndexForPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR networkType,
                                             UCHAR reserved) {
    PBSS_INDEX_SLOT slots = adapter->Mlme.BssSlot;
    if (port == NULL) {
        return NULL;
    }
    // The reserved port gets 4 for both indexes, which keeps its own-MAC index outside the 0..3
    // range searched below.
    if (reserved) {
        slots[BSS_INDEX_RESERVED].Port = port;
        slots[BSS_INDEX_RESERVED].InUse = 1;
        port->BssIndex = BSS_INDEX_RESERVED;
        port->OwnMacIndex = BSS_INDEX_RESERVED;
        port->NetworkType = networkType;
        return &slots[BSS_INDEX_RESERVED];
    }
    // A port that already holds a slot gets it back with only the network type renewed. The match
    // is by index value, so a port without a slot must come in with an index above 4, such as
    // BSS_INDEX_NONE.
    if (port->BssIndex <= BSS_INDEX_RESERVED) {
        for (ULONG i = 0; i < BSS_INDEX_RESERVED; i++) {
            if (slots[i].InUse && slots[i].Port != NULL && slots[i].Port->BssIndex == port->BssIndex) {
                slots[i].Port->NetworkType = networkType;
                return &slots[i];
            }
        }
    }
    // Lowest own-MAC index that no port sitting in its own slot uses.
    ULONG ownMac = BSS_INDEX_RESERVED;
    // If the ports in slots 0 and 1 use own-MAC indexes 0 and 2, j = 0 is found used, j = 1 is
    // free and ownMac becomes 1, which ends the loop.
    for (ULONG j = 0; j < BSS_INDEX_RESERVED && ownMac == BSS_INDEX_RESERVED; j++) {
        BOOLEAN used = FALSE;
        for (ULONG i = 0; i < BSS_INDEX_RESERVED; i++) {
            PPORT_BLOCK p = slots[i].Port;
            if (slots[i].InUse && p != NULL && p->BssIndex == i && p->OwnMacIndex == j) {
                used = TRUE;
            }
        }
        if (!used) ownMac = j;
    }
    if (ownMac == BSS_INDEX_RESERVED) {
        DBG_WARN(DBG_COMP_MLME, "port %u: all own-MAC indexes in use", (unsigned)port->PortNumber);
        return NULL;
    }
    for (ULONG l = 0; l < BSS_INDEX_RESERVED; l++) {
        if (!slots[l].InUse) {
            slots[l].Port = port;
            slots[l].InUse = 1;
            port->BssIndex = (UCHAR)l;
            port->NetworkType = networkType;
            port->OwnMacIndex = (UCHAR)ownMac;
            return &slots[l];
        }
    }
    DBG_WARN(DBG_COMP_MLME, "port %u: no free BSS slot", (unsigned)port->PortNumber);
    return NULL;
}

// Port stays set, so a lookup by slot still returns the last port; code that needs a live slot
// must test InUse.
void cnmFreeBssInfo(PADAPTER_BLOCK, PBSS_INDEX_SLOT slot) {
    if (slot != NULL) {
        slot->InUse = 0;
    }
}

UCHAR cnmGetPortBssIndex(PADAPTER_BLOCK, PPORT_BLOCK port) {
    return (port != NULL && port->BssIndex < BSS_INDEX_SLOT_COUNT) ? port->BssIndex : 255;
}

PBSS_INDEX_SLOT cnmGetBssSlot(PADAPTER_BLOCK adapter, ULONG index) {
    return index < BSS_INDEX_SLOT_COUNT ? &adapter->Mlme.BssSlot[index] : NULL;
}

PBSS_INDEX_SLOT cnmGetPortBssSlot(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    return port != NULL ? cnmGetBssSlot(adapter, port->BssIndex) : NULL;
}

PPORT_BLOCK cnmGetBssSlotPort(PADAPTER_BLOCK adapter, ULONG index) {
    return index < BSS_INDEX_SLOT_COUNT ? adapter->Mlme.BssSlot[index].Port : NULL;
}

static constexpr UCHAR kRateTable[16] = {2, 4, 11, 22, 44, 66, 12, 18, 24, 36, 48, 72, 96, 108, 126, 127};

// Bit 7 of a rate byte marks a basic rate. For example, 0x96 gives rate 22, entry 3, so bit 3 is
// set in both bitmaps. A basic rate that the table lacks only raises unlistedBasic.
static void RatesToBits(const UCHAR* rates, ULONG count, PUSHORT rateBitmap, PUSHORT basicBitmap,
                        PUCHAR unlistedBasic) {
    if (rates == NULL) return;
    for (ULONG i = 0; i < count; i++) {
        UCHAR r = rates[i] & 0x7F;
        BOOLEAN basic = (rates[i] & 0x80) != 0;
        BOOLEAN found = FALSE;
        for (ULONG n = 0; n < KQ_ARRAY_SIZE(kRateTable); n++) {
            if (kRateTable[n] == r) {
                *rateBitmap |= (USHORT)(1u << n);
                if (basic) *basicBitmap |= (USHORT)(1u << n);
                found = TRUE;
                break;
            }
        }
        if (!found && basic) *unlistedBasic = 1;
    }
}

void RateSetToBitmap(const UCHAR* supRates, ULONG supCount, const UCHAR* extRates, ULONG extCount,
                     PUSHORT rateBitmap, PUSHORT basicBitmap, PUCHAR unlistedBasic) {
    *rateBitmap = 0;
    *basicBitmap = 0;
    *unlistedBasic = 0;
    RatesToBits(supRates, supCount, rateBitmap, basicBitmap, unlistedBasic);
    RatesToBits(extRates, extCount, rateBitmap, basicBitmap, unlistedBasic);
}

UCHAR AuthModeToFwAuthMode(ULONG authMode) {
    if (authMode == 2) return 1;
    if (authMode >= 3 && authMode <= 7) return (UCHAR)authMode;
    return 0;
}
