// TKIP Michael MIC computed by the driver for keys of cipher
// "CIPHER_TKIP_NO_MIC" (12): the chip computes it itself for cipher 3.
//
// One state per adapter (XMIT_CONTEXT::Michael); the caller holds
// XMIT_CONTEXT::MichaelLock from before MichaelMicCompute until it has
// copied the 8-byte result.
#pragma once

#include "Common/KqBase.h"

typedef struct _TX_BUFFER TX_BUFFER, *PTX_BUFFER;

typedef struct _MICHAEL_STATE {
    ULONG K0;
    ULONG K1;
    ULONG L;
    ULONG R;
    ULONG M;
    ULONG Count;       // bytes in M (0-3)
    UCHAR Mic[8];      // the result: L then R, little-endian
} MICHAEL_STATE, *PMICHAEL_STATE;

// The internal steps (also what the test vectors drive).
void MichaelSetKey(PMICHAEL_STATE state, const UCHAR key[8]);
void MichaelAppendByte(PMICHAEL_STATE state, UCHAR byte);
void MichaelAppend(PMICHAEL_STATE state, const UCHAR* bytes, ULONG length);
void MichaelFinish(PMICHAEL_STATE state);

// MIC over {DA, SA, priority, 0, 0, 0, MSDU body of `txBuffer`} with the
// 8-byte MIC key `micKey` (bytes 24-31 of the TKIP key material); the
// result lands in the adapter's state (Mic).  A record without a body
// leaves the state unchanged (FALSE).  For a record of kind 0xCB
// `llcSource` (6 bytes or NULL) precedes the EtherType and payload.
BOOLEAN MichaelMicCompute(PADAPTER_BLOCK adapter, const UCHAR* da, const UCHAR* sa, PTX_BUFFER txBuffer,
                          const UCHAR micKey[8], UCHAR priority, const UCHAR* llcSource);
// The same on a given state (the adapter form calls it).
BOOLEAN MichaelMicComputeState(PMICHAEL_STATE state, const UCHAR* da, const UCHAR* sa, PTX_BUFFER txBuffer,
                               const UCHAR micKey[8], UCHAR priority, const UCHAR* llcSource);
