// Phy-mode helpers.
#include "Common/KqBase.h"

#include "Common/RegDomain.h"
#include "Common/mlme/PhyMode.h"
#include "platform/ndis6/Ndis6Adapter.h"

const USHORT kMlmeRateTable[MLME_RATE_TABLE_ENTRIES] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108, 144, 200};

namespace {

struct CentralRow {
    UCHAR Primary;
    UCHAR Central;
    UCHAR Bandwidth;
};

// The 5 GHz blocks: every 20 MHz channel is its own centre; 40 and 80 MHz
// blocks as the channel plan pairs them (no 40 MHz row for 140 or 144).
constexpr CentralRow kCentralChannels[] = {
    {36, 36, 0}, {40, 40, 0}, {44, 44, 0}, {48, 48, 0}, {52, 52, 0}, {56, 56, 0}, {60, 60, 0}, {64, 64, 0},
    {100, 100, 0}, {104, 104, 0}, {108, 108, 0}, {112, 112, 0}, {116, 116, 0}, {120, 120, 0}, {124, 124, 0},
    {128, 128, 0}, {132, 132, 0}, {136, 136, 0}, {140, 140, 0},
    {149, 149, 0}, {153, 153, 0}, {157, 157, 0}, {161, 161, 0}, {165, 165, 0}, {169, 169, 0}, {173, 173, 0},
    {177, 177, 0},
    {36, 38, 1}, {40, 38, 1}, {44, 46, 1}, {48, 46, 1}, {52, 54, 1}, {56, 54, 1}, {60, 62, 1}, {64, 62, 1},
    {100, 102, 1}, {104, 102, 1}, {108, 110, 1}, {112, 110, 1}, {116, 118, 1}, {120, 118, 1}, {124, 126, 1},
    {128, 126, 1}, {132, 134, 1}, {136, 134, 1}, {149, 151, 1}, {153, 151, 1}, {157, 159, 1}, {161, 159, 1},
    {165, 167, 1}, {169, 167, 1}, {173, 175, 1}, {177, 175, 1},
    {36, 42, 2}, {40, 42, 2}, {44, 42, 2}, {48, 42, 2}, {52, 58, 2}, {56, 58, 2}, {60, 58, 2}, {64, 58, 2},
    {100, 106, 2}, {104, 106, 2}, {108, 106, 2}, {112, 106, 2}, {116, 122, 2}, {120, 122, 2}, {124, 122, 2},
    {128, 122, 2}, {132, 138, 2}, {136, 138, 2}, {140, 138, 2}, {144, 138, 2}, {149, 155, 2}, {153, 155, 2},
    {157, 155, 2}, {161, 155, 2}, {165, 171, 2}, {169, 171, 2}, {173, 171, 2}, {177, 171, 2},
};
static_assert(sizeof(kCentralChannels) / sizeof(kCentralChannels[0]) == 81, "81 centre-channel rows");

}  // namespace

void VhtGetCentralCh(PADAPTER_BLOCK adapter, UCHAR primary, UCHAR bandwidth, PUCHAR central) {
    KQ_UNUSED(adapter);
    *central = 0;
    if (primary < 15) return;
    for (const CentralRow& row : kCentralChannels) {
        if (row.Primary == primary && row.Bandwidth == bandwidth) {
            *central = row.Central;
            return;
        }
    }
}

void VhtGetMcsMapIntersection(PUSHORT out, USHORT a, USHORT b) {
    USHORT r = 0;
    for (ULONG i = 0; i < 8; i++) {
        const USHORT fa = (USHORT)((a >> (2 * i)) & 3u);
        const USHORT fb = (USHORT)((b >> (2 * i)) & 3u);
        const USHORT f = (fa == 3 || fb == 3) ? 3 : (fa < fb ? fa : fb);
        r = (USHORT)(r | (f << (2 * i)));
    }
    *out = r;
}

ULONG GetVhtRateTableIdx(PADAPTER_BLOCK adapter, UCHAR bandwidth, UCHAR streamField, UCHAR shortGi, UCHAR mcs) {
    KQ_UNUSED(adapter);
    const ULONG index = (ULONG)mcs + 10u * streamField + 40u * bandwidth + 160u * shortGi;
    return index < VHT_RATE_TABLE_ENTRIES ? index : 0;
}

ULONG MlmeInfoGetLinkQuality(PADAPTER_BLOCK adapter, CHAR rssi) {
    LONG quality;
    if (adapter->Registry.AggressiveLinkQuality) {
        const LONG m = -(LONG)rssi;
        quality = (m <= 70) ? 100 - (25 * m) / 70 : 75 - 3 * (m - 70);
    } else {
        quality = (((LONG)rssi + 100) * 100) / 80;
    }
    if (adapter->Registry.AggressiveLinkQuality && quality <= 0) return 5;
    if (quality > 100) return 100;
    if (quality < 0) return 0;
    return (ULONG)quality;
}

ULONG MlmeInfoGetLinkQualityLevel(ULONG quality) { return quality == 0 ? 0 : quality / 20 + 1; }

void GetPrimaryChannelLocation(PADAPTER_BLOCK adapter, UCHAR primary, UCHAR bandwidth, UCHAR central,
                               PUCHAR location) {
    KQ_UNUSED(adapter);
    const LONG d = (LONG)central - (LONG)primary;
    if (bandwidth == PHY_BW_40) {
        if (d == 2) *location = 1;
        else if (d == -2) *location = 3;
    } else if (bandwidth == PHY_BW_80) {
        if (d == 6) *location = 0;
        else if (d == 2) *location = 1;
        else if (d == -2) *location = 2;
        else if (d == -6) *location = 3;
    }
}

BOOLEAN LXMPCheckBw40ChannelPair(PADAPTER_BLOCK adapter, UCHAR central, UCHAR primary) {
    if (central == primary) return FALSE;
    UCHAR second;
    if (central < primary) {
        second = central < 3 ? 0 : (UCHAR)(central - 2);
    } else {
        second = (UCHAR)(central + 2);
    }
    const CHANNEL_LIST* list = &adapter->RegDomain.ChannelList;
    ULONG matches = 0;
    for (ULONG i = 0; i < list->Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) {
        const UCHAR ch = list->Entries[i].Channel;
        if (ch == primary || ch == second) matches++;
    }
    return matches == 2;
}

void LXMPFilterSupportedRates(PADAPTER_BLOCK adapter, PUCHAR rates, PUCHAR length) {
    PPORT_BLOCK port0 = adapter->Ports[0];
    const UCHAR mode = port0 != NULL ? port0->WirelessMode : PHY_11BG_MIXED;
    const UCHAR channel = port0 != NULL ? port0->Channel : 0;
    const BOOLEAN cckOnly = mode == PHY_11B || (adapter->Registry.NetworkType == 2 &&
                                                adapter->Registry.AdhocOfdm == 0 && channel <= 14);
    const ULONG allowed = cckOnly ? 4u : 12u;
    UCHAR kept = 0;
    for (ULONG i = 0; i < *length; i++) {
        const UCHAR rate = (UCHAR)(rates[i] & 0x7Fu);
        for (ULONG j = 0; j < allowed; j++) {
            if (kMlmeRateTable[j] == rate) {
                rates[kept++] = rates[i];
                break;
            }
        }
    }
    *length = kept;
}
