// Phy-mode helpers: VHT centre channels and rate-table index, MCS-map
// intersection, link quality, where the primary channel lies in a wide
// block, whether a 40 MHz pair is allowed by the regulatory channel list,
// and the rate-set filter of the current PHY mode.
#pragma once

#include "Common/KqBase.h"

#define PHY_11BG_MIXED 0u
#define PHY_11B 1u
#define PHY_11A 2u
#define PHY_11ABG_MIXED 3u
#define PHY_11G 4u
#define PHY_11ABGN_MIXED 5u
#define PHY_11N 6u
#define PHY_11GN_MIXED 7u
#define PHY_11AN_MIXED 8u
#define PHY_11BGN_MIXED 9u
#define PHY_11AGN_MIXED 10u
#define PHY_11VHT 11u
#define PHY_11VHT5G_ONLY 12u

#define PHY_BW_20 0u
#define PHY_BW_40 1u
#define PHY_BW_80 2u

#define VHT_RATE_TABLE_ENTRIES 320u
#define MLME_RATE_TABLE_ENTRIES 14u

// 500 kbit/s units: 0-3 CCK, 4-11 OFDM, then two further values.
extern const USHORT kMlmeRateTable[MLME_RATE_TABLE_ENTRIES];

// *central = the centre channel of `primary` at `bandwidth` (0 below channel
// 15 or when no block holds the channel).
void VhtGetCentralCh(PADAPTER_BLOCK adapter, UCHAR primary, UCHAR bandwidth, PUCHAR central);
// Per 2-bit field: 3 (not supported) when either map has 3, else the smaller.
void VhtGetMcsMapIntersection(PUSHORT out, USHORT a, USHORT b);
// MCS + 10 x stream field + 40 x bandwidth + 160 x short GI; 0 from 320 on.
ULONG GetVhtRateTableIdx(PADAPTER_BLOCK adapter, UCHAR bandwidth, UCHAR streamField, UCHAR shortGi, UCHAR mcs);
// 0..100 from an RSSI in dBm.
ULONG MlmeInfoGetLinkQuality(PADAPTER_BLOCK adapter, CHAR rssi);
ULONG MlmeInfoGetLinkQualityLevel(ULONG quality);
// Position of the primary channel in its 40 or 80 MHz block (0 lowest);
// leaves *location unchanged for any other bandwidth or distance.
void GetPrimaryChannelLocation(PADAPTER_BLOCK adapter, UCHAR primary, UCHAR bandwidth, UCHAR central,
                               PUCHAR location);
// TRUE when both channels of the 40 MHz pair are in the regulatory list.
BOOLEAN LXMPCheckBw40ChannelPair(PADAPTER_BLOCK adapter, UCHAR central, UCHAR primary);
// Keeps, in order, the rates the current PHY mode allows; *length updated.
void LXMPFilterSupportedRates(PADAPTER_BLOCK adapter, PUCHAR rates, PUCHAR length);
