// PHY_CFG: the 32-bit transmit rate word, with its two bit layouts.  The chip
// description selects the layout (rate-word layout value 2: layout 2, any
// other value: layout 1).  All code reads and writes the word only through
// these accessors; each setter replaces only its field's bits with the low
// bits of the value.
//
//   field                      layout 2      layout 1
//   MCS                        bits 0-6      bits 0-6
//   bandwidth (0/1/2 = 20/40/80) bits 7-9    bit 7
//   short guard interval       bit 10        bit 8
//   STBC                       bit 11        bits 9-10
//   LDPC                       (not written) bit 13
//   PHY mode (0 CCK .. 4 VHT)  bits 14-16    bits 14-15
//   spatial streams - 1        bits 17-18    (none: read as MCS / 8)
#pragma once

#include "Common/KqBase.h"

// The chip description's rate-word layout value (chip support).
UCHAR PhyCfgGetLayoutValue(PADAPTER_BLOCK adapter);

static KQ_FORCEINLINE BOOLEAN PhyCfgIsLayout2(PADAPTER_BLOCK adapter) {
    return PhyCfgGetLayoutValue(adapter) == 2;
}

static KQ_FORCEINLINE ULONG PhyCfgField(ULONG word, ULONG shift, ULONG bits) {
    return (word >> shift) & ((1u << bits) - 1u);
}
static KQ_FORCEINLINE void PhyCfgSetField(PULONG word, ULONG shift, ULONG bits, ULONG value) {
    const ULONG mask = ((1u << bits) - 1u) << shift;
    *word = (*word & ~mask) | ((value << shift) & mask);
}

static KQ_FORCEINLINE ULONG PhyCfgReadMcs(PADAPTER_BLOCK, ULONG w) { return PhyCfgField(w, 0, 7); }
static KQ_FORCEINLINE ULONG PhyCfgReadBw(PADAPTER_BLOCK a, ULONG w) {
    return PhyCfgIsLayout2(a) ? PhyCfgField(w, 7, 3) : PhyCfgField(w, 7, 1);
}
static KQ_FORCEINLINE ULONG PhyCfgReadShortGi(PADAPTER_BLOCK a, ULONG w) {
    return PhyCfgIsLayout2(a) ? PhyCfgField(w, 10, 1) : PhyCfgField(w, 8, 1);
}
static KQ_FORCEINLINE ULONG PhyCfgReadStbc(PADAPTER_BLOCK a, ULONG w) {
    return PhyCfgIsLayout2(a) ? PhyCfgField(w, 11, 1) : PhyCfgField(w, 9, 2);
}
// Layout 2 has no LDPC field; its getter returns the word shifted right by 19.
static KQ_FORCEINLINE ULONG PhyCfgReadLdpc(PADAPTER_BLOCK a, ULONG w) {
    return PhyCfgIsLayout2(a) ? (w >> 19) : PhyCfgField(w, 13, 1);
}
static KQ_FORCEINLINE ULONG PhyCfgReadMode(PADAPTER_BLOCK a, ULONG w) {
    return PhyCfgIsLayout2(a) ? PhyCfgField(w, 14, 3) : PhyCfgField(w, 14, 2);
}
static KQ_FORCEINLINE ULONG PhyCfgReadNss(PADAPTER_BLOCK a, ULONG w) {
    return PhyCfgIsLayout2(a) ? PhyCfgField(w, 17, 2) : PhyCfgField(w, 3, 4);
}

static KQ_FORCEINLINE void PhyCfgWriteMcs(PADAPTER_BLOCK, PULONG w, ULONG v) { PhyCfgSetField(w, 0, 7, v); }
static KQ_FORCEINLINE void PhyCfgWriteBw(PADAPTER_BLOCK a, PULONG w, ULONG v) {
    if (PhyCfgIsLayout2(a)) PhyCfgSetField(w, 7, 3, v); else PhyCfgSetField(w, 7, 1, v);
}
static KQ_FORCEINLINE void PhyCfgWriteShortGi(PADAPTER_BLOCK a, PULONG w, ULONG v) {
    if (PhyCfgIsLayout2(a)) PhyCfgSetField(w, 10, 1, v); else PhyCfgSetField(w, 8, 1, v);
}
static KQ_FORCEINLINE void PhyCfgWriteStbc(PADAPTER_BLOCK a, PULONG w, ULONG v) {
    if (PhyCfgIsLayout2(a)) PhyCfgSetField(w, 11, 1, v); else PhyCfgSetField(w, 9, 2, v);
}
static KQ_FORCEINLINE void PhyCfgWriteLdpc(PADAPTER_BLOCK a, PULONG w, ULONG v) {
    if (!PhyCfgIsLayout2(a)) PhyCfgSetField(w, 13, 1, v);
}
static KQ_FORCEINLINE void PhyCfgWriteMode(PADAPTER_BLOCK a, PULONG w, ULONG v) {
    if (PhyCfgIsLayout2(a)) PhyCfgSetField(w, 14, 3, v); else PhyCfgSetField(w, 14, 2, v);
}
static KQ_FORCEINLINE void PhyCfgWriteNss(PADAPTER_BLOCK a, PULONG w, ULONG v) {
    if (PhyCfgIsLayout2(a)) PhyCfgSetField(w, 17, 2, v);
}

#define READ_PHY_CFG_DOUBLE_WORD(adapter, word) ((ULONG)(word))
#define READ_PHY_CFG_MCS(adapter, word) PhyCfgReadMcs((adapter), (word))
#define READ_PHY_CFG_BW(adapter, word) PhyCfgReadBw((adapter), (word))
#define READ_PHY_CFG_SHORT_GI(adapter, word) PhyCfgReadShortGi((adapter), (word))
#define READ_PHY_CFG_STBC(adapter, word) PhyCfgReadStbc((adapter), (word))
#define READ_PHY_CFG_LDPC(adapter, word) PhyCfgReadLdpc((adapter), (word))
#define READ_PHY_CFG_MODE(adapter, word) PhyCfgReadMode((adapter), (word))
#define READ_PHY_CFG_NSS(adapter, word) PhyCfgReadNss((adapter), (word))

#define WRITE_PHY_CFG_DOUBLE_WORD(adapter, word, value) ((void)(adapter), (word) = (ULONG)(value))
#define WRITE_PHY_CFG_MCS(adapter, word, value) PhyCfgWriteMcs((adapter), &(word), (ULONG)(value))
#define WRITE_PHY_CFG_BW(adapter, word, value) PhyCfgWriteBw((adapter), &(word), (ULONG)(value))
#define WRITE_PHY_CFG_SHORT_GI(adapter, word, value) PhyCfgWriteShortGi((adapter), &(word), (ULONG)(value))
#define WRITE_PHY_CFG_STBC(adapter, word, value) PhyCfgWriteStbc((adapter), &(word), (ULONG)(value))
#define WRITE_PHY_CFG_LDPC(adapter, word, value) PhyCfgWriteLdpc((adapter), &(word), (ULONG)(value))
#define WRITE_PHY_CFG_MODE(adapter, word, value) PhyCfgWriteMode((adapter), &(word), (ULONG)(value))
#define WRITE_PHY_CFG_NSS(adapter, word, value) PhyCfgWriteNss((adapter), &(word), (ULONG)(value))
