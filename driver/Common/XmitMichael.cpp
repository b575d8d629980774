// TKIP Michael MIC (see XmitMichael.h).
#include "Common/KqBase.h"
#include "Common/KqEndian.h"

#include "Common/XmitMichael.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// The count must stay between 1 and 31, because a count of 0 would shift a 32-bit value by 32,
// which C++ leaves undefined. Block uses 17, 3 and 2.
ULONG Rol(ULONG v, ULONG n) { return (v << n) | (v >> (32 - n)); }
ULONG Ror(ULONG v, ULONG n) { return (v >> n) | (v << (32 - n)); }
// Swaps the two bytes inside each 16-bit half: 0x11223344 becomes 0x22114433.
ULONG Xswap(ULONG v) { return ((v & 0xFF00FF00u) >> 8) | ((v & 0x00FF00FFu) << 8); }

// Mixes one full message word into L and R. Each step reads what the step before wrote, so the
// order is part of the result; the additions wrap modulo 2^32.
void Block(PMICHAEL_STATE s) {
    s->L ^= s->M;
    s->R ^= Rol(s->L, 17);
    s->L += s->R;
    s->R ^= Xswap(s->L);
    s->L += s->R;
    s->R ^= Rol(s->L, 3);
    s->L += s->R;
    s->R ^= Ror(s->L, 2);
    s->L += s->R;
}

}  // namespace

void MichaelSetKey(PMICHAEL_STATE s, const UCHAR key[8]) {
    s->K0 = GetLe32(key);
    s->K1 = GetLe32(key + 4);
    s->L = s->K0;
    s->R = s->K1;
    s->M = 0;
    s->Count = 0;
}

void MichaelAppendByte(PMICHAEL_STATE s, UCHAR byte) {
    // Bytes enter lowest first, so 1, 2, 3, 4 give 0x04030201. The OR relies on M being cleared
    // after each Block.
    s->M |= (ULONG)byte << (8 * s->Count);
    s->Count++;
    if (s->Count == 4) {
        Block(s);
        s->M = 0;
        s->Count = 0;
    }
}

void MichaelAppend(PMICHAEL_STATE s, const UCHAR* bytes, ULONG length) {
    for (ULONG i = 0; i < length; i++) MichaelAppendByte(s, bytes[i]);
}

// The padding ends on a word boundary. With Count 0 on entry it is 0x5A and seven zeros (two
// blocks); with Count 3 it is 0x5A and four zeros.
void MichaelFinish(PMICHAEL_STATE s) {
    MichaelAppendByte(s, 0x5A);
    for (ULONG i = 0; i < 3; i++) MichaelAppendByte(s, 0);
    // At least one more: four to seven zero bytes in all.
    do {
        MichaelAppendByte(s, 0);
    } while (s->Count != 0);
    for (ULONG i = 0; i < 4; i++) {
        s->Mic[i] = (UCHAR)(s->L >> (8 * i));
        s->Mic[4 + i] = (UCHAR)(s->R >> (8 * i));
    }
}

BOOLEAN MichaelMicComputeState(PMICHAEL_STATE s, const UCHAR* da, const UCHAR* sa, PTX_BUFFER t,
                               const UCHAR micKey[8], UCHAR priority, const UCHAR* llcSource) {
    if (s == NULL || t == NULL || da == NULL || sa == NULL || micKey == NULL) return FALSE;
    // Checked before the key is set, so a refused record leaves an earlier result in place.
    if (t->FragmentCount < 2) return FALSE;
    MichaelSetKey(s, micKey);
    MichaelAppend(s, da, 6);
    MichaelAppend(s, sa, 6);
    MichaelAppendByte(s, priority);
    // Brings the prefix to 6 + 6 + 1 + 3 = 16 bytes, four whole blocks, so the body starts with
    // Count 0.
    for (ULONG i = 0; i < 3; i++) MichaelAppendByte(s, 0);
    // Bounds the walk to the Fragment array, whatever count the record carries.
    ULONG n = t->FragmentCount > TX_BUFFER_MAX_FRAGMENTS ? TX_BUFFER_MAX_FRAGMENTS : t->FragmentCount;
    if (t->Kind == TX_BUFFER_KIND_ETHERNET) {
        // The Ethernet header of the copy is not protected: the LLC source,
        // the EtherType (bytes 12-13 of fragment 2) and the payload are.
        if (llcSource != NULL) MichaelAppend(s, llcSource, 6);
        if (n > 2) {
            const UCHAR* f2 = (const UCHAR*)(ULONG_PTR)t->Fragment[2].Address;
            ULONG len2 = t->Fragment[2].Length;
            if (f2 != NULL && len2 >= 14) {
                MichaelAppend(s, f2 + 12, 2);
                MichaelAppend(s, f2 + 14, len2 - 14);
            }
            for (ULONG i = 3; i < n; i++) {
                const UCHAR* f = (const UCHAR*)(ULONG_PTR)t->Fragment[i].Address;
                if (f != NULL) MichaelAppend(s, f, t->Fragment[i].Length);
            }
        }
    } else {
        // Other kinds are hashed from fragment 1 on; fragment 0 stays out of the MIC.
        for (ULONG i = 1; i < n; i++) {
            const UCHAR* f = (const UCHAR*)(ULONG_PTR)t->Fragment[i].Address;
            if (f != NULL) MichaelAppend(s, f, t->Fragment[i].Length);
        }
    }
    MichaelFinish(s);
    return TRUE;
}

BOOLEAN MichaelMicCompute(PADAPTER_BLOCK adapter, const UCHAR* da, const UCHAR* sa, PTX_BUFFER t,
                          const UCHAR micKey[8], UCHAR priority, const UCHAR* llcSource) {
    if (adapter == NULL) return FALSE;
    return MichaelMicComputeState(&adapter->Xmit.Michael, da, sa, t, micKey, priority, llcSource);
}
