// PHY queries: link speed, PHY type index, power-management mode, peer rates.
#include "Common/KqBase.h"

#include "Common/ap/MacTable.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/PhyInfo.h"
#include "Common/mlme/PhyMode.h"
#include "Common/mlme/TxRate.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// 500 kbit/s units.  0-11 legacy, 12-15 filler, then MCS 0-15 and MCS 16-31
// in blocks of 16 for (long GI, 20 MHz), (long, 40), (short, 20), (short,
// 40), then filler.
const USHORT kLinkSpeedHt[161] = {
    2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108, 109, 110, 111, 112,
    13, 26, 39, 52, 78, 104, 117, 130, 26, 52, 78, 104, 156, 208, 234, 260,
    27, 54, 81, 108, 162, 216, 243, 270, 54, 108, 162, 216, 324, 432, 486, 540,
    14, 29, 43, 57, 87, 115, 130, 144, 29, 59, 87, 115, 173, 230, 260, 288,
    30, 60, 90, 120, 180, 240, 270, 300, 60, 120, 180, 240, 360, 480, 540, 600,
    39, 78, 117, 156, 234, 312, 351, 390, 52, 104, 156, 208, 312, 416, 468, 520,
    81, 162, 243, 324, 486, 648, 729, 810, 108, 216, 324, 432, 648, 864, 972, 1080,
    43, 87, 130, 173, 260, 347, 390, 433, 58, 116, 173, 231, 347, 462, 520, 578,
    90, 180, 270, 360, 540, 720, 810, 900, 120, 240, 360, 480, 720, 960, 1080, 1200,
    64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,
    80,
};
// Indexed by GetVhtRateTableIdx; 0 for the combinations 802.11ac excludes.
const USHORT kLinkSpeedVht[320] = {
    13, 26, 39, 52, 78, 104, 117, 130, 156, 0, 26, 52, 78, 104, 156, 208,
    234, 260, 312, 0, 39, 78, 117, 156, 234, 312, 351, 390, 468, 520, 52, 104,
    156, 208, 312, 416, 468, 520, 624, 0, 27, 54, 81, 108, 162, 216, 243, 270,
    324, 360, 54, 108, 162, 216, 324, 432, 486, 540, 648, 720, 81, 162, 243, 324,
    486, 648, 729, 810, 972, 1080, 108, 216, 324, 432, 648, 864, 972, 1080, 1296, 1440,
    59, 117, 176, 234, 351, 468, 527, 585, 702, 780, 117, 234, 351, 468, 702, 936,
    1053, 1170, 1404, 1560, 176, 351, 527, 702, 1053, 1404, 0, 1755, 2106, 2340, 234, 468,
    702, 936, 1404, 1872, 2106, 2340, 2808, 3120, 117, 234, 351, 468, 702, 936, 1053, 1170,
    1404, 1560, 234, 468, 702, 936, 1404, 1872, 2106, 2340, 2808, 3120, 351, 702, 1053, 1404,
    2106, 2808, 3159, 3510, 4212, 0, 468, 936, 1404, 1872, 2808, 3744, 4212, 4680, 5616, 6240,
    14, 29, 43, 58, 87, 116, 130, 144, 173, 0, 29, 58, 87, 116, 173, 231,
    260, 289, 347, 0, 43, 87, 130, 173, 260, 347, 390, 433, 520, 578, 58, 116,
    173, 231, 347, 462, 520, 578, 693, 0, 30, 60, 90, 120, 180, 240, 270, 300,
    360, 400, 60, 120, 180, 240, 360, 480, 540, 600, 720, 800, 90, 180, 270, 360,
    540, 720, 810, 900, 1080, 1200, 120, 240, 360, 480, 720, 960, 1080, 1200, 1440, 1600,
    65, 130, 195, 260, 390, 520, 585, 650, 780, 867, 130, 260, 390, 520, 780, 1040,
    1170, 1300, 1560, 1733, 195, 390, 585, 780, 1170, 1560, 0, 1950, 2340, 2600, 260, 520,
    780, 1040, 1560, 2080, 2340, 2600, 3120, 3467, 130, 260, 390, 520, 780, 1040, 1170, 1300,
    1560, 1733, 260, 520, 780, 1040, 1560, 2080, 2340, 2600, 3120, 3467, 390, 780, 1170, 1560,
    2340, 3120, 3510, 3900, 4680, 0, 520, 1040, 1560, 2080, 3120, 4160, 4680, 5200, 6240, 6933,
};

namespace {

// CCK rates by rate-word MCS 0-3, in kbit/s because 5.5 Mbit/s is not a whole number of Mbit/s;
// the OFDM table below holds Mbit/s.
constexpr ULONG kCckKbps[4] = {1000, 2000, 5500, 11000};
constexpr ULONG kOfdmMbps[8] = {6, 9, 12, 18, 24, 36, 48, 54};
// Rates in 500 kbit/s units with bit 7 marking a basic rate: 0x82 is 1 Mbit/s and basic, 0x6C is
// 108 units, 54 Mbit/s, not basic.
constexpr UCHAR kDefaultRates[8] = {0x82, 0x84, 0x8B, 0x96, 0x12, 0x24, 0x48, 0x6C};

// Index into kLinkSpeedHt. MCS 0-15 start at entry 16 and MCS 16-31 at entry 80, and each step of
// guard interval or width moves on by whole blocks of 16. MCS 7, short GI, 40 MHz: 23 + 16 * 3 =
// 71, which holds 300, or 150 Mbit/s. `bw` must be 0 or 1, or the index leaves its group.
ULONG HtIndex(ULONG mcs, ULONG sgi, ULONG bw) {
    const ULONG base = mcs >= 16 ? mcs + 64 : mcs + 16;
    return base + 16 * (2 * sgi + bw);
}

// The VHT entry, or the entry before it for an excluded combination.
ULONG VhtEntry(PADAPTER_BLOCK adapter, ULONG bw, ULONG nss, ULONG sgi, ULONG mcs) {
    ULONG i = GetVhtRateTableIdx(adapter, (UCHAR)bw, (UCHAR)nss, (UCHAR)sgi, (UCHAR)mcs);
    // 20 MHz, one stream, MCS 9 is entry 9 and holds 0, so entry 8 answers with 156, or 78 Mbit/s.
    // Without the step back such a rate word would report a speed of zero.
    if (kLinkSpeedVht[i] == 0 && i > 0) i--;
    return kLinkSpeedVht[i];
}

}  // namespace

// The PHY mode in the rate word picks the table. When the link quality exceeds the registry
// threshold, a high rate of that mode is reported in place of the rate word's own MCS. Ports that
// are not stations get 2 * 500000, or 1 Mbit/s, and a NULL argument gives 0.
ULONG64 MlmeInfoQueryLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG rateWord) {
    if (adapter == NULL || port == NULL) return 0;
    if (port->SubMode != PORT_SUBTYPE_STATION) return (ULONG64)kLinkSpeedHt[0] * 500000u;
    const ULONG mode = READ_PHY_CFG_MODE(adapter, rateWord);
    const ULONG mcs = READ_PHY_CFG_MCS(adapter, rateWord);
    const ULONG bw = READ_PHY_CFG_BW(adapter, rateWord);
    const ULONG nss = READ_PHY_CFG_NSS(adapter, rateWord);
    ULONG sgi = READ_PHY_CFG_SHORT_GI(adapter, rateWord);
    const BOOLEAN strong = port->Phy.LinkQuality > adapter->Registry.SignalStrengthThreshold;
    switch (mode) {
    case PHY_CFG_MODE_CCK:
        if (strong) return 11000000u;
        // An MCS outside the table falls back to 1 Mbit/s, here and in the OFDM case.
        return (ULONG64)(mcs < 4 ? kCckKbps[mcs] : 1000u) * 1000u;
    case PHY_CFG_MODE_OFDM:
        if (strong) return 54000000u;
        return (ULONG64)(mcs < 8 ? kOfdmMbps[mcs] : 1u) * 1000000u;
    case PHY_CFG_MODE_VHT:
        // Short GI and MCS 9 at the word's own width and stream count; where that combination is
        // excluded, VhtEntry supplies MCS 8.
        if (strong) return (ULONG64)VhtEntry(adapter, bw, nss, 1, 9) * 500000u;
        return (ULONG64)VhtEntry(adapter, bw, nss, sgi, mcs) * 500000u;
    default: {
        // The HT table knows only 20 and 40 MHz, so a wider value counts as 40.
        const ULONG b = bw > 1 ? 1 : bw;
        // Entry 63 is MCS 15 with short GI at 20 MHz (288, or 144 Mbit/s) and entry 79 the same at
        // 40 MHz (600, or 300 Mbit/s).
        if (strong) return (ULONG64)kLinkSpeedHt[63 + 16 * b] * 500000u;
        if (port->Mlme.VhtEnabled != 1 && adapter->Phy.ShortGiReport && (mcs == 7 || mcs == 15)) sgi = 1;
        // The mask keeps the index within the table: MCS 31 with short GI at 40 MHz gives 95 + 48
        // = 143.
        const ULONG i = HtIndex(mcs & 31u, sgi, b);
        return (ULONG64)kLinkSpeedHt[i < LINK_SPEED_HT_ENTRIES ? i : 0] * 500000u;
    }
    }
}

// The tests run from the most specific type down. HT needs both the configured mode and an active
// HT link, a channel above 14 means OFDM, and at most four supported rates with no extended ones
// mean a CCK-only network; the rest is ERP.
ULONG MlmeInfoGetPhyId(PADAPTER_BLOCK adapter, UCHAR channel) {
    const UCHAR configured = adapter->Registry.Working.PhyMode;
    ULONG type;
    if (PHY_IS_HT_MODE(configured) && adapter->Phy.HtActive) {
        type = DOT11_PHY_TYPE_HT;
    } else if (channel > 14) {
        type = DOT11_PHY_TYPE_OFDM;
    } else if (adapter->Phy.BssSupRateLen <= 4 && adapter->Phy.BssExtRateLen == 0) {
        type = DOT11_PHY_TYPE_HRDSSS;
    } else {
        type = DOT11_PHY_TYPE_ERP;
    }
    const SUPPORTED_PHY_TYPE_LIST* list = adapter->SupportedPhyTypes;
    if (list == NULL) return PHY_ID_ABSENT;
    // No more than five list entries are searched, even when Count is larger.
    const ULONG n = list->Count < 5 ? list->Count : 5;
    for (ULONG i = 0; i < n; i++) {
        if (list->PhyTypes[i] == type) return i;
    }
    return PHY_ID_ABSENT;
}

// While port 0 is a connected station, each request is turned into POWER_MODE_OFF. MAX and FAST
// only change the listen interval; the other values clear the power-management bit.
void MlmeInfoPnpSetPowerMgmtMode(PADAPTER_BLOCK adapter, ULONG mode) {
    PHY_CONTEXT* a = &adapter->Phy;
    PPORT_BLOCK port0 = adapter->Ports[0];
    const BOOLEAN infra = port0 != NULL && (PortFlagsWhole(port0) & PORT_FLAG_STA_CONNECTED) != 0;
    ULONG stored = mode;
    if (infra || mode == POWER_MODE_OFF) {
        MlmeSetPwrMgtBit(adapter, 0);
        stored = POWER_MODE_OFF;
    } else if (mode == POWER_MODE_MAX) {
        adapter->Mlme.ListenInterval = 5;
    } else if (mode == POWER_MODE_FAST) {
        adapter->Mlme.ListenInterval = 3;
    } else {
        MlmeSetPwrMgtBit(adapter, 0);
    }
    a->PsModeRequested = stored;
    // While PsLock is set the request is only remembered, and the mode in effect stays as it is.
    if (!a->PsLock) a->PsModeEffective = stored;
    if (port0 != NULL) port0->Phy.ConnectionFlags |= 0x20u;
}

void MlmeInfoSetSupportMCS(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR noHt, PMAC_TABLE_ENTRY entry,
                           const UCHAR* supRates, UCHAR supCount, const UCHAR* extRates, UCHAR extCount,
                           const UCHAR* peerHtCap, UCHAR useHt) {
    KQ_UNUSED(adapter);
    if (port == NULL || entry == NULL) return;
    MAC_PHY_ENTRY* e = &entry->Phy;
    // The entry may hold the rates of an earlier association, and the code below only adds marks,
    // so the old ones must go first.
    MemoryZero(e->SupRate, sizeof(e->SupRate));
    MemoryZero(e->LegacyRateKind, sizeof(e->LegacyRateKind));
    MemoryZero(e->McsKind, sizeof(e->McsKind));
    UCHAR n = 0;
    if (supCount > PHY_RATE_AREA_BYTES || supRates == NULL) {
        // More than the element can hold: the peer is taken to have the defaults.
        MemoryCopy(e->SupRate, kDefaultRates, sizeof(kDefaultRates));
        n = sizeof(kDefaultRates);
    } else {
        MemoryCopy(e->SupRate, supRates, supCount);
        n = supCount;
    }
    // Extended rates go behind the supported ones until the area is full; those left over are
    // dropped.
    for (UCHAR i = 0; extRates != NULL && i < extCount && n < PHY_RATE_AREA_BYTES; i++) e->SupRate[n++] = extRates[i];
    e->SupRateLen = n;
    UCHAR unlisted = 0;
    RateSetToBitmap(e->SupRate, n, NULL, 0, &e->RateBitmap, &e->BasicRateBitmap, &unlisted);
    for (UCHAR i = 0; i < n; i++) {
        UCHAR index;
        // A rate without a legacy index stays in SupRate but gets no kind.
        if (!PhyLegacyRateIndex(e->SupRate[i], &index)) continue;
        e->LegacyRateKind[index] = index < 4 ? PHY_RATE_KIND_CCK : PHY_RATE_KIND_OFDM;
    }
    // McsKind is already zero here, so a peer without usable HT ends up with no MCS.
    if (!useHt || noHt || peerHtCap == NULL) return;
    for (LONG m = 23; m >= 0; m--) {
        const UCHAR bit = (UCHAR)(1u << (m % 8));
        // Byte 3 of the HT capabilities body starts the MCS set, after the two-byte capability
        // word and the A-MPDU byte. MCS 9 is bit 1 of DesiredMcs[1] and of peerHtCap[4].
        if ((port->Phy.DesiredMcs[m / 8] & bit) && (peerHtCap[3 + m / 8] & bit)) e->McsKind[m] = PHY_RATE_KIND_HT;
    }
}
