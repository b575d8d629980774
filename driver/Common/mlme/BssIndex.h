// BSS index slots: which firmware BSS index and own-MAC index a port uses.
// Slots 0..3 serve ordinary ports, slot 4 a port that asks for the reserved
// one.  No lock: slots change only on create, delete and operation-mode
// paths, which the host serialises.  Also the rate-set and authentication
// converters that firmware command builders use.
#pragma once

#include "Common/KqBase.h"

#define BSS_INDEX_SLOT_COUNT 5u
#define BSS_INDEX_RESERVED 4u
#define BSS_INDEX_NONE 0xFFu

typedef struct _BSS_INDEX_SLOT {
    UCHAR InUse;
    PPORT_BLOCK Port;    // kept after the slot is freed
} BSS_INDEX_SLOT, *PBSS_INDEX_SLOT;

// The adapter's per-BSS-index records, one a network the firmware knows,
// numbered by the port's record number.
#define BSS_INDEX_RECORD_COUNT 32u
#define BSS_INDEX_RECORD_BYTES 11u

void cnmInitBssInfo(PADAPTER_BLOCK adapter);
PBSS_INDEX_SLOT cnmInitAndGetBssIndexForPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR networkType,
                                             UCHAR reserved);
void cnmFreeBssInfo(PADAPTER_BLOCK adapter, PBSS_INDEX_SLOT slot);
UCHAR cnmGetPortBssIndex(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Clears the per-BSS-index record `recordNumber` of a deactivated network
// (a number past the records is traced and ignored).
void ResetBssIndexRecord(PADAPTER_BLOCK adapter, UCHAR recordNumber);
PBSS_INDEX_SLOT cnmGetBssSlot(PADAPTER_BLOCK adapter, ULONG index);
PBSS_INDEX_SLOT cnmGetPortBssSlot(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
PPORT_BLOCK cnmGetBssSlotPort(PADAPTER_BLOCK adapter, ULONG index);

// Rate table in 500 kb/s units; bit n of a rate bitmap stands for entry n.
void RateSetToBitmap(const UCHAR* supRates, ULONG supCount, const UCHAR* extRates, ULONG extCount,
                     PUSHORT rateBitmap, PUSHORT basicBitmap, PUCHAR unlistedBasic);
UCHAR AuthModeToFwAuthMode(ULONG authMode);
