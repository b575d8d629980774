// Phy-mode helpers.
#include "Common/KqBase.h"

#include "Common/RegDomain.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/PhyMode.h"
#include "Common/mlme/TxRate.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Units of 500 kbit/s. The order matters: LXMPFilterSupportedRates takes the first 4 entries as
// the CCK rates and the first 12 as CCK plus OFDM.
const USHORT kMlmeRateTable[MLME_RATE_TABLE_ENTRIES] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108, 144, 200};

namespace {

// One primary channel with the centre of its block; Bandwidth is 0, 1 or 2 for 20, 40 or 80 MHz,
// the same values the rate word uses.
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
// Adding or removing a row means changing this count as well.
static_assert(sizeof(kCentralChannels) / sizeof(kCentralChannels[0]) == 81, "81 centre-channel rows");

}  // namespace

// Looks up the exact pair of primary channel and width: 44 at 80 MHz gives 42. A result of 0 means
// there is no such block, as for 140 at 40 MHz.
void VhtGetCentralCh(PADAPTER_BLOCK adapter, UCHAR primary, UCHAR bandwidth, PUCHAR central) {
    KQ_UNUSED(adapter);
    *central = 0;
    // The table has no 2.4 GHz rows; SetBandwidth works out those 40 MHz centres itself.
    if (primary < 15) return;
    for (const CentralRow& row : kCentralChannels) {
        if (row.Primary == primary && row.Bandwidth == bandwidth) {
            *central = row.Central;
            return;
        }
    }
}

// Intersects two VHT MCS maps, which hold a two-bit field for each of eight streams. The values 0
// to 2 stand for a rising top MCS, so the smaller one is what both sides can do, while 3 means the
// stream is not supported and therefore wins over the others. 0xFFF8 with 0xFFFD gives 0xFFFC:
// stream one becomes 0, stream two 3.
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

// Ten MCS values per stream count, four stream counts per width and four widths per guard interval
// make up the 320 entries. `streamField` is streams minus one. MCS 7, two streams, 80 MHz, short
// GI: 7 + 10 + 80 + 160 = 257, which kLinkSpeedVht lists as 1300, or 650 Mbit/s.
ULONG GetVhtRateTableIdx(PADAPTER_BLOCK adapter, UCHAR bandwidth, UCHAR streamField, UCHAR shortGi, UCHAR mcs) {
    KQ_UNUSED(adapter);
    const ULONG index = (ULONG)mcs + 10u * streamField + 40u * bandwidth + 160u * shortGi;
    // Only the sum is checked, and a sum past the table gives entry 0, the slowest rate.
    return index < VHT_RATE_TABLE_ENTRIES ? index : 0;
}

// Turns a signal level in dBm into 0-100 percent, on one of two scales chosen by the registry.
ULONG MlmeInfoGetLinkQuality(PADAPTER_BLOCK adapter, CHAR rssi) {
    LONG quality;
    if (adapter->Registry.AggressiveLinkQuality) {
        const LONG m = -(LONG)rssi;
        // Two slopes that meet at 75 for -70 dBm: a gentle fall above that level, 3 points per dB
        // below it. -35 gives 100 - 12 = 88 and -80 gives 75 - 30 = 45.
        quality = (m <= 70) ? 100 - (25 * m) / 70 : 75 - 3 * (m - 70);
    } else {
        // Linear from -100 dBm (0) to -20 dBm (100), so -60 gives 50.
        quality = (((LONG)rssi + 100) * 100) / 80;
    }
    // The aggressive scale never reports less than 5, even for a signal its slope would put at or
    // below zero. This test has to come before the clamp to 0.
    if (adapter->Registry.AggressiveLinkQuality && quality <= 0) return 5;
    if (quality > 100) return 100;
    if (quality < 0) return 0;
    return (ULONG)quality;
}

// Steps of 20 counted from 1, with 0 kept for no quality at all: 19 gives 1, 20 gives 2 and 100
// gives 6.
ULONG MlmeInfoGetLinkQualityLevel(ULONG quality) { return quality == 0 ? 0 : quality / 20 + 1; }

// Finds the position of the primary channel inside its block from its distance to the centre. At
// 80 MHz the positions 0-3 run from the lowest channel to the highest: primary 44 with centre 42
// gives -2, position 2. At 40 MHz the lower channel is 1 and the upper one 3. For another width or
// distance *location is not written, so the caller's old value stands.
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

// Tells whether both 20 MHz halves of a 40 MHz block are in the current channel list. The second
// half lies on the far side of the centre from the primary: centre 38 with primary 36 gives 40.
BOOLEAN LXMPCheckBw40ChannelPair(PADAPTER_BLOCK adapter, UCHAR central, UCHAR primary) {
    if (central == primary) return FALSE;
    UCHAR second;
    if (central < primary) {
        // Keeps the subtraction from wrapping below zero; the 0 then stands for a second channel
        // that does not exist.
        second = central < 3 ? 0 : (UCHAR)(central - 2);
    } else {
        second = (UCHAR)(central + 2);
    }
    CHANNEL_LIST copy;
    // The walk below reads this local copy rather than the domain's own list.
    DomainCopyChannelList(adapter, &copy);
    const CHANNEL_LIST* list = &copy;
    ULONG matches = 0;
    for (ULONG i = 0; i < list->Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) {
        const UCHAR ch = list->Entries[i].Channel;
        if (ch == primary || ch == second) matches++;
    }
    // One match for each half. This relies on the list naming a channel once, since a repeated
    // entry would be counted again.
    return matches == 2;
}

// Drops the rates the port may not use, compacting the list in place. Writing at `kept` is
// harmless to unread entries because it never runs ahead of `i`. The basic bit is masked for the
// comparison only and survives in the kept byte. With CCK only, 0x82 0x8C 0x96 becomes 0x82 0x96
// and *length 2.
void LXMPFilterSupportedRates(PADAPTER_BLOCK adapter, PUCHAR rates, PUCHAR length) {
    PPORT_BLOCK port0 = adapter->Ports[0];
    const UCHAR mode = port0 != NULL ? port0->WirelessMode : PHY_11BG_MIXED;
    // Without port 0 the channel counts as 0, which the ad hoc test below treats as 2.4 GHz.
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

// ---- applying a PHY mode ------------------------------------------------------------

namespace {

// In these lists bit 7 marks a basic rate, in units of 500 kbit/s; the desired lists hold the same
// rates without that bit. Of the OFDM rates 6, 12 and 24 Mbit/s are basic (0x8C, 0x98, 0xB0).
constexpr UCHAR kCckSupported[] = {0x82, 0x84, 0x8B, 0x96};
constexpr UCHAR kCckDesired[] = {0x02, 0x04, 0x0B, 0x16};
constexpr UCHAR kOfdmSupported[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
constexpr UCHAR kOfdmDesired[] = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
// The mixed set is split because the supported-rates element holds eight rates; the other four go
// into the extended one.
constexpr UCHAR kMixedSupported[] = {0x82, 0x84, 0x8B, 0x96, 0x12, 0x24, 0x48, 0x6C};
constexpr UCHAR kMixedExtended[] = {0x0C, 0x18, 0x30, 0x60};
constexpr UCHAR kMixedDesired[] = {0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

// The PHY mode a WEP or TKIP port may run instead of an HT one.
UCHAR LegacyCipherMode(UCHAR mode) {
    // Modes without an HT part pass through unchanged, so applying the mapping twice gives the
    // same result as once.
    switch (mode) {
    case PHY_11ABGN_MIXED:
    case PHY_11VHT:
        return PHY_11ABG_MIXED;
    case PHY_11N:
    case PHY_11GN_MIXED:
    case PHY_11AGN_MIXED:
        return PHY_11G;
    case PHY_11AN_MIXED:
    case PHY_11VHT5G_ONLY:
        return PHY_11A;
    case PHY_11BGN_MIXED:
        return PHY_11BG_MIXED;
    default:
        return mode;
    }
}

// The cipher values for which MlmeInfoSetPhyMode gives up HT when ProhibitTkipOnHt is set.
BOOLEAN IsLegacyCipher(ULONG cipher) { return cipher == 1 || cipher == 2 || cipher == 5 || cipher == 0x101; }

// Installs one rate set in the port's PHY state and again in its sync state. The lengths are not
// checked against the PHY arrays, so callers must pass lists that fit them.
void FillRates(PPORT_BLOCK port, const UCHAR* sup, UCHAR supLen, const UCHAR* ext, UCHAR extLen, const UCHAR* des,
               UCHAR desLen) {
    PHY_PORT_STATE* p = &port->Phy;
    MemoryCopy(p->SupRate, sup, supLen);
    p->SupRateLen = supLen;
    if (extLen != 0) MemoryCopy(p->ExtRate, ext, extLen);
    p->ExtRateLen = extLen;
    MemoryCopy(p->DesiredRates, des, desLen);
    p->DesiredRateLen = desLen;
    // The join's probe request carries the same rate set.
    MLME_SYNC_PORT_STATE* s = &port->Sync;
    // The sync arrays have their own sizes, so here the length is cut to what fits and the stored
    // length agrees with the bytes copied.
    s->SupRateLen = supLen <= sizeof(s->SupRate) ? supLen : (UCHAR)sizeof(s->SupRate);
    MemoryCopy(s->SupRate, sup, s->SupRateLen);
    s->ExtRateLen = extLen <= sizeof(s->ExtRate) ? extLen : (UCHAR)sizeof(s->ExtRate);
    if (s->ExtRateLen != 0) MemoryCopy(s->ExtRate, ext, s->ExtRateLen);
}

// Little-endian, the byte order of 802.11 elements, written bytewise so that the target may lie at
// an odd offset such as 19.
void StoreU16(PUCHAR at, USHORT v) {
    at[0] = (UCHAR)(v & 0xFFu);
    at[1] = (UCHAR)(v >> 8);
}

// Both HT capability copies: the element's word (mirrored into the body)
// and the desired word.
#define HT_ELEMENT_CAP(port) ((port)->HtCapabilityInfo[0])
#define HT_DESIRED_CAP(port) ((port)->HtCapabilityInfo[1])

// Changes only the two words. The element body gets them when MlmeInfoSetHtVht stores the element
// word, so calls to this function and to ClearBoth must come before that store.
void SetBoth(PPORT_BLOCK port, USHORT bits) {
    HT_ELEMENT_CAP(port) = (USHORT)(HT_ELEMENT_CAP(port) | bits);
    HT_DESIRED_CAP(port) = (USHORT)(HT_DESIRED_CAP(port) | bits);
}
void ClearBoth(PPORT_BLOCK port, USHORT bits) {
    HT_ELEMENT_CAP(port) = (USHORT)(HT_ELEMENT_CAP(port) & ~bits);
    HT_DESIRED_CAP(port) = (USHORT)(HT_DESIRED_CAP(port) & ~bits);
}

// Transmit streams for the desired MCS bitmap: the firmware's stream word
// when it names 1-3 streams, else the adapter's own word (3, 2, or 1).
UCHAR BitmapStreams(PADAPTER_BLOCK adapter, UCHAR first) {
    if (first >= 1 && first <= 3) return first;
    const UCHAR second = PhyTxStreams(PhyStreamWord(adapter));
    return second == 3 ? 3 : (second == 2 ? 2 : 1);
}

// Fills the three-byte MCS bitmap, one byte per stream. An MCS below the limit leaves just its own
// bit: MCS 9 with two streams sets m[1] to 0x02. Higher values open all MCS of the available
// streams, except HT_MCS_32, which leaves the bitmap empty.
void SetDesiredMcs(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const HT_SETTINGS* ht, BOOLEAN vht) {
    PUCHAR m = port->Phy.DesiredMcs;
    const UCHAR mcs = ht->Mcs;
    const UCHAR streams = BitmapStreams(adapter, ht->TxStream);
    // VHT numbers its MCS 0-9 whatever the stream count, while HT counts on through the streams,
    // so two streams end at MCS 15.
    const UCHAR single = vht ? 10 : (UCHAR)(8 * streams);
    if (mcs < single) {
        m[0] = m[1] = m[2] = 0;
        m[mcs / 8] = (UCHAR)(1u << (mcs % 8));
        return;
    }
    switch (streams) {
    case 3:
        if (mcs == HT_MCS_32) {
            m[0] = m[1] = m[2] = 0;
        } else {
            m[0] = m[1] = m[2] = 0xFF;
        }
        break;
    case 2:
        if (mcs == HT_MCS_32) {
            m[0] = m[1] = 0;
        } else {
            m[0] = m[1] = 0xFF;
        }
        m[2] = 0;
        break;
    default:
        m[1] = 0;
        m[0] = mcs == HT_MCS_32 ? 0 : 0xFF;
        m[2] = 0;
        break;
    }
}

// The secondary channel of a 40 MHz block.  Without a configured side the
// channel's own pair decides: on 5 GHz the lower channel of a pair (36, 44,
// ..., 149, 157) has its secondary above and the upper one below; on
// 2.4 GHz channels 1-7 above and 8-13 below.
UCHAR ExtensionOffset(UCHAR extChannel, UCHAR channel) {
    if (extChannel == HT_EXTCHA_BELOW) return HT_OP_OFFSET_BELOW;
    if (extChannel == HT_EXTCHA_ABOVE || channel == 0) return HT_OP_OFFSET_ABOVE;
    if (channel <= 14) return channel <= 7 ? HT_OP_OFFSET_ABOVE : HT_OP_OFFSET_BELOW;
    const UCHAR base = channel >= 149 ? 149 : 36;
    if (channel < base) return HT_OP_OFFSET_ABOVE;
    // Counts 20 MHz steps from the start of the group; an even step is the lower half of a pair.
    // Channel 44 gives (44 - 36) / 4 = 2, so above, and 48 gives 3, so below.
    return ((channel - base) / 4u) % 2u == 0 ? HT_OP_OFFSET_ABOVE : HT_OP_OFFSET_BELOW;
}

void SetWideHtBits(PPORT_BLOCK port, UCHAR extChannel) {
    PUCHAR op = port->HtInformationArea;
    // The low three bits of this HT operation byte are the secondary channel offset and the width
    // bit. They are cleared first so that an earlier offset does not mix with the new one.
    op[1] = (UCHAR)((op[1] & ~0x07u) | HT_OP_WIDTH | ExtensionOffset(extChannel, port->Channel));
    HT_ELEMENT_CAP(port) = (USHORT)(HT_ELEMENT_CAP(port) | HT_CAP_SUPPORTED_WIDTH);
    // The two words mark a wide channel with different bits: the element word with the standard
    // width bit, the desired word with HT_CAP_WIDE_CHANNEL and the standard bit off.
    HT_DESIRED_CAP(port) = (USHORT)((HT_DESIRED_CAP(port) | HT_CAP_WIDE_CHANNEL) & ~HT_CAP_SUPPORTED_WIDTH);
}

// Writes the chosen width into the HT and VHT operation data, the capability words and the port's
// centre channel and primary position. MlmeInfoSetHtVht must have resolved an automatic width
// before this call, since any value other than 80 or 40 MHz is handled as 20.
void SetBandwidth(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const HT_SETTINGS* ht, BOOLEAN vht) {
    const UCHAR ch = port->Channel;
    PHY_PORT_STATE* p = &port->Phy;
    if (ht->Bandwidth == PHY_BW_80) {
        p->Bandwidth = PHY_BW_80;
        // Only a warning: the 80 MHz settings are still built.
        if (ch <= 14 || !vht) {
            DBG_WARN(DBG_COMP_MLME, "port %u: 80 MHz on channel %u in %s", (unsigned)port->PortNumber,
                     (unsigned)ch, vht ? "a VHT mode" : "a non-VHT mode");
        }
        SetWideHtBits(port, ht->ExtChannel);
        p->VhtOp.ChannelWidth = 1;
        UCHAR central = 0;
        VhtGetCentralCh(adapter, ch, PHY_BW_80, &central);
        p->VhtOp.Centre0 = central;
        port->CentralChannel = central;
        // Needs the centre found just above: channel 36 has centre 42, a distance of 6, so
        // position 0.
        GetPrimaryChannelLocation(adapter, ch, PHY_BW_80, central, &p->PrimaryLocation);
    } else if (ht->Bandwidth == PHY_BW_40) {
        p->Bandwidth = PHY_BW_40;
        SetWideHtBits(port, ht->ExtChannel);
        if (vht) {
            // The VHT operation element's width 0 is "20 or 40 MHz" (the HT
            // operation tells which); 1 would announce 80 MHz.
            p->VhtOp.ChannelWidth = 0;
            UCHAR central = 0;
            // On 2.4 GHz the centre lies two channels from the primary, on the side of the
            // secondary: channel 6 with the secondary above gives 8, channel 11 with it below
            // gives 9.
            if (ch < 15) {
                if (ExtensionOffset(ht->ExtChannel, ch) == HT_OP_OFFSET_BELOW) {
                    central = ch == 14 ? 13 : (UCHAR)(ch - 2);
                } else {
                    central = (UCHAR)(ch + 2);
                }
            } else {
                VhtGetCentralCh(adapter, ch, PHY_BW_40, &central);
            }
            p->VhtOp.Centre0 = central;
            port->CentralChannel = central;
        }
        // Outside VHT the centre is not worked out here; the position follows from the
        // CentralChannel the port already has.
        GetPrimaryChannelLocation(adapter, ch, PHY_BW_40, port->CentralChannel, &p->PrimaryLocation);
    } else {
        port->HtInformationArea[1] = (UCHAR)(port->HtInformationArea[1] & ~0x07u);
        HT_ELEMENT_CAP(port) = (USHORT)(HT_ELEMENT_CAP(port) & ~HT_CAP_SUPPORTED_WIDTH);
        HT_DESIRED_CAP(port) = (USHORT)(HT_DESIRED_CAP(port) & ~(HT_CAP_WIDE_CHANNEL | HT_CAP_SUPPORTED_WIDTH));
        if (vht) p->VhtOp.ChannelWidth = 0;
        // Only an access point or an ad hoc port takes the 20 MHz width here; other ports keep
        // their Bandwidth value.
        if (port->SubMode == PORT_SUBTYPE_AP_BY_OPMODE || port->Mlme.AdhocLink) p->Bandwidth = PHY_BW_20;
        // A connected station keeps the centre of its running link.
        if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0) port->CentralChannel = port->Channel;
    }
}

}  // namespace

// The access point's default EDCA set (best effort, background, video, voice).
void InstallDefaultEdca(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // The WMM flag is set on every call, but the parameters go to the hardware only once per port,
    // guarded by EdcaInstalled. Parameters set later are therefore not overwritten when the PHY
    // mode is applied again.
    PortFlagsSet(port, PORT_FLAG_WMM);
    if (port->Phy.EdcaInstalled) return;
    static constexpr EDCA_PARAMETERS kDefault = {1, {0, 0, 0, 0, 0}, {3, 7, 1, 1}, {4, 4, 3, 2}, {6, 10, 4, 3},
                                             {0, 0, 94, 47}, {0, 0, 0, 0}};
    EDCA_PARAMETERS e;
    MemoryCopy(&e, &kDefault, sizeof(e));
    port->Phy.EdcaInstalled = 1;
    AsicSetEdcaParm(adapter, port, &e, 1);
}

namespace {

// The rate word's mode for an HT mode value of the configuration word.
BOOLEAN RateModeOfHtMode(UCHAR htMode, PULONG mode) {
    // An unlisted value returns FALSE and leaves *mode alone; SetPortRateWord then keeps the mode
    // already in the rate word.
    switch (htMode) {
    case 0: *mode = PHY_CFG_MODE_HT_MIX; return TRUE;
    case 1: *mode = PHY_CFG_MODE_HT_GF; return TRUE;
    case 2: *mode = PHY_CFG_MODE_CCK; return TRUE;
    case 3: *mode = PHY_CFG_MODE_OFDM; return TRUE;
    case 4: *mode = PHY_CFG_MODE_VHT; return TRUE;
    default: return FALSE;
    }
}

// Builds the port's transmit rate word from the settings, starting from the current word so that
// fields not written here, such as LDPC, survive. A station then passes the result on to the table
// entry of its access point.
void SetPortRateWord(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const HT_SETTINGS* ht, UCHAR configuredBw, BOOLEAN vht) {
    ULONG w = port->TxRate;
    WRITE_PHY_CFG_STBC(adapter, w, ht->Stbc);
    WRITE_PHY_CFG_SHORT_GI(adapter, w, ht->ShortGi);
    if (vht) {
        // In a VHT mode the configured MCS carries two values: the low four bits are the MCS and
        // the bits above are streams minus one, so 0x17 means MCS 7 on two streams.
        WRITE_PHY_CFG_MCS(adapter, w, ht->Mcs & 0x0Fu);
        WRITE_PHY_CFG_NSS(adapter, w, ht->Mcs >> 4);
    } else {
        WRITE_PHY_CFG_MCS(adapter, w, ht->Mcs);
        // Streams minus one: MCS 0-7 one stream, 8-15 two, 16-23 three.
        WRITE_PHY_CFG_NSS(adapter, w, ht->Mcs < HT_MCS_32 ? ht->Mcs / 8u : 0u);
    }
    ULONG mode = 0;
    if (RateModeOfHtMode(ht->HtMode, &mode)) WRITE_PHY_CFG_MODE(adapter, w, mode);
    // A configured width goes into the word; the automatic one leaves the
    // width the rate update negotiated.
    WRITE_PHY_CFG_BW(adapter, w, HT_CFG_BW_IS_AUTO(configuredBw) ? READ_PHY_CFG_BW(adapter, port->Phy.HighestRate)
                                                                  : ht->Bandwidth);
    port->TxRate = w;
    if (port->SubMode != PORT_SUBTYPE_STATION) return;
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    if (ap == NULL) return;
    // Copied field by field rather than as a whole word, so the entry keeps its own LDPC bit and
    // whatever else lies outside these six fields.
    ULONG e = ap->Phy.DataRate;
    WRITE_PHY_CFG_STBC(adapter, e, READ_PHY_CFG_STBC(adapter, w));
    WRITE_PHY_CFG_SHORT_GI(adapter, e, READ_PHY_CFG_SHORT_GI(adapter, w));
    WRITE_PHY_CFG_MCS(adapter, e, READ_PHY_CFG_MCS(adapter, w));
    WRITE_PHY_CFG_NSS(adapter, e, READ_PHY_CFG_NSS(adapter, w));
    WRITE_PHY_CFG_MODE(adapter, e, READ_PHY_CFG_MODE(adapter, w));
    WRITE_PHY_CFG_BW(adapter, e, READ_PHY_CFG_BW(adapter, w));
    ap->Phy.DataRate = e;
}

}  // namespace

// The stream counts are packed in the low byte of the antenna configuration; PhyTxStreams and
// PhyRxStreams take them out.
USHORT PhyStreamWord(PADAPTER_BLOCK adapter) { return (USHORT)(adapter->Defaults.AntennaConfig & 0xFFu); }

// Settles the mode the port can really run, records it, installs the matching rate set, then
// unpacks the port's transmit setting for MlmeInfoSetHtVht, which builds the HT and VHT parts.
void MlmeInfoSetPhyMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR phyMode, UCHAR force) {
    if (port == NULL) {
        DBG_WARN(DBG_COMP_MLME, "phy mode %u without a port", (unsigned)phyMode);
        return;
    }
    UCHAR mode = phyMode;
    // This must come before the cipher test, which has to see the mode that will really be used.
    if (PHY_IS_VHT_MODE(mode) && port->Mlme.VhtEnabled != 1) mode = PHY_11ABGN_MIXED;
    if (mode > PHY_11VHT5G_ONLY) mode = PHY_11BGN_MIXED;
    // The downgrade applies to an access point or to a port whose first connect flag is set; any
    // other port keeps its HT mode despite the cipher.
    if (IsLegacyCipher(port->Mlme.PairwiseCipher) && port->Cfg.ProhibitTkipOnHt &&
        (port->ConnectFlags[0] != 0 || port->SubMode == PORT_SUBTYPE_AP_BY_OPMODE)) {
        mode = LegacyCipherMode(mode);
    }
    // With the same mode there is nothing to rebuild, unless the caller forces it because
    // something else changed, such as the channel.
    if (mode == port->WirelessMode && !force) return;
    DBG_INFO(DBG_COMP_MLME, "port %u: phy mode %u (asked %u)", (unsigned)port->PortNumber, (unsigned)mode,
             (unsigned)phyMode);

    port->WirelessMode = mode;
    port->Mlme.PhyMode = mode;
    // The adapter has a single copy for all its ports, so it shows the mode applied last.
    adapter->Phy.PhyMode = mode;
    PHY_PORT_STATE* p = &port->Phy;
    MemoryZero(p->SupRate, sizeof(p->SupRate));
    MemoryZero(p->ExtRate, sizeof(p->ExtRate));
    MemoryZero(p->DesiredRates, sizeof(p->DesiredRates));
    switch (mode) {
    case PHY_11B:
        FillRates(port, kCckSupported, 4, NULL, 0, kCckDesired, 4);
        break;
    case PHY_11A:
    case PHY_11AN_MIXED:
    case PHY_11AGN_MIXED:
    case PHY_11VHT5G_ONLY:
        FillRates(port, kOfdmSupported, 8, NULL, 0, kOfdmDesired, 8);
        break;
    default:
        FillRates(port, kMixedSupported, 8, kMixedExtended, 4, kMixedDesired, 12);
        break;
    }

    const ULONG cfg = port->Cfg.TransmitSetting;
    HT_SETTINGS ht;
    ht.PhyMode = mode;
    // Taken from the firmware's stream word; if it names no count from 1 to 3, BitmapStreams falls
    // back to the antenna configuration.
    ht.TxStream = PhyTxStreams(adapter->FwEvent.StreamCap[0]);
    ht.HtMode = (UCHAR)HT_CFG_HTMODE(cfg);
    ht.ExtChannel = (UCHAR)HT_CFG_EXTCHA(cfg);
    ht.Mcs = (UCHAR)HT_CFG_MCS(cfg);
    ht.Bandwidth = (UCHAR)HT_CFG_BW(cfg);
    ht.Stbc = (UCHAR)HT_CFG_STBC(cfg);
    ht.ShortGi = (UCHAR)HT_CFG_SGI(cfg);
    if (PHY_IS_HT_MODE(mode)) {
        MlmeInfoSetHtVht(adapter, port, &ht);
    } else {
        // A legacy mode has no HT part: nothing may build an HT rate word
        // or advertise HT from what an earlier mode left behind.
        port->HtCapable = 0;
    }
}

// Rebuilds the HT and VHT settings when a channel change has moved a VHT port with automatic width
// between the bands. A fixed width is left alone, as are ports outside VHT.
void MlmeInfoFitWidthToChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    if (!PHY_IS_VHT_MODE(port->WirelessMode) || port->Mlme.VhtEnabled != 1) return;
    if (!HT_CFG_BW_IS_AUTO(HT_CFG_BW(port->Cfg.TransmitSetting))) return;
    // The 80 MHz build announces VHT width 1, the 40 MHz one width 0.
    const UCHAR wanted = port->Channel > 14 ? 1 : 0;
    // The announced width shows which band the settings were built for: channel 36 wants 1,
    // channel 6 wants 0. If it already fits, no rebuild is needed.
    if (port->Phy.VhtOp.ChannelWidth == wanted) return;
    DBG_INFO(DBG_COMP_MLME, "port %u: HT and VHT settings built again for channel %u", (unsigned)port->PortNumber,
             (unsigned)port->Channel);
    // The rebuild sets the port up for the widest width of its mode, while the link may be running
    // on a narrower one. The centre and widths in use are therefore saved and put back.
    const UCHAR central = port->CentralChannel, bandwidth = port->Phy.Bandwidth, connBw = port->Conn.Bandwidth;
    // Forced, because the mode is unchanged and the call would otherwise return at once.
    MlmeInfoSetPhyMode(adapter, port, port->WirelessMode, 1);
    port->CentralChannel = central;
    port->Phy.Bandwidth = bandwidth;
    port->Conn.Bandwidth = connBw;
}

// Derives PHY kinds from a rate bitmap whose bits 0-3 are the CCK rates and bits 6-13 the OFDM
// ones. CCK does not exist on 5 GHz, so there 0x000F gives no kind at all, while on 2.4 GHz it
// gives CCK.
UCHAR MlmeInfoPhyKindsOfRates(USHORT rateBitmap, BOOLEAN fiveGhz) {
    const BOOLEAN ofdm = (rateBitmap & 0x3FC0u) != 0;
    if (fiveGhz) return ofdm ? (UCHAR)MAC_PHY_TYPE_OFDM_5G : (UCHAR)0;
    UCHAR kinds = 0;
    if (ofdm) kinds |= MAC_PHY_TYPE_OFDM_2G;
    if ((rateBitmap & 0x000Fu) != 0) kinds |= MAC_PHY_TYPE_CCK;
    return kinds;
}

UCHAR MlmeInfoPhyModeOfKinds(UCHAR kinds) {
    // VHT decides alone, whatever other kinds are set.
    if ((kinds & MAC_PHY_TYPE_VHT) != 0) return PHY_11VHT;
    const BOOLEAN a = (kinds & MAC_PHY_TYPE_OFDM_5G) != 0, b = (kinds & MAC_PHY_TYPE_CCK) != 0,
                  g = (kinds & MAC_PHY_TYPE_OFDM_2G) != 0, n = (kinds & MAC_PHY_TYPE_HT) != 0;
    if (n) {
        if (a && b && g) return PHY_11ABGN_MIXED;
        if (b && g) return PHY_11BGN_MIXED;
        if (g || a) return PHY_11AN_MIXED;
        if (!b) return PHY_11N;
        return PHY_11ABGN_MIXED;
    }
    // Without HT only these four combinations have a mode of their own. Any other mix, and no
    // kinds at all, ends as PHY_11ABGN_MIXED.
    if (a && b && g) return PHY_11ABG_MIXED;
    if (b && g) return PHY_11BG_MIXED;
    if (a && !b && !g) return PHY_11A;
    if (b && !a && !g) return PHY_11B;
    return PHY_11ABGN_MIXED;
}

// Builds the port's HT capability and operation bodies, capability words, MCS bitmap and VHT
// settings from `ht`, then writes the settings back into TransmitSetting and refreshes the rates.
// `ht` is changed on the way: width and short GI may be reduced. The order matters, because width
// limits must be settled before the MCS and width steps, and the element word must be complete
// before it is stored.
void MlmeInfoSetHtVht(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHT_SETTINGS ht) {
    if (port == NULL || ht == NULL) return;
    PHY_PORT_STATE* p = &port->Phy;
    const ULONG cfg2 = port->Cfg.BaCapability;
    const BOOLEAN vht = PHY_IS_VHT_MODE(ht->PhyMode);

    // These ports stay at 20 MHz. The test precedes the copy into configuredBw, so the limit is
    // also what gets stored back.
    if ((p->Bw20Only && adapter->AdapterMode == 1) || port->SubMode == PORT_SUBTYPE_P2P_DEVICE) {
        ht->Bandwidth = PHY_BW_20;
    }
    // The automatic width is stored back as it came; the steps below build
    // the port's elements for the widest width the mode has.
    UCHAR configuredBw = ht->Bandwidth;
    if (HT_CFG_BW_IS_AUTO(ht->Bandwidth)) ht->Bandwidth = (vht && port->Channel > 14) ? PHY_BW_80 : PHY_BW_40;

    MemoryZero(port->HtCapabilityArea, sizeof(port->HtCapabilityArea));
    MemoryZero(port->HtInformationArea, sizeof(port->HtInformationArea));
    p->HtOpExtra = 0;
    MemoryZero(p->ExtCap, sizeof(p->ExtCap));
    // Only the element word starts from zero. The desired word keeps its bits from the last run,
    // which is why the steps below clear bits in it explicitly.
    HT_ELEMENT_CAP(port) = 0;
    if (cfg2 & (1u << 27)) p->ExtCap[0] |= 0x01;      // 20/40 BSS coexistence management
    if (vht) p->ExtCap[7] |= 0x40;                    // bit 62: operating mode notification
    USHORT extHt = 0x0400;
    if (p->ReverseDirection) extHt |= 0x0800;
    extHt = (USHORT)((extHt | 0x0200) & ~0x0100u);
    // Offset 19 follows the two-byte capability word, the A-MPDU byte and the 16-byte MCS set.
    StoreU16(&port->HtCapabilityArea[19], extHt);
    // Moves the three-bit spacing field to bits 2-4 of the A-MPDU byte, whose low two bits hold
    // the largest length exponent, 3. A field of 5 gives 20 | 3 = 0x17.
    const UCHAR spacing = (UCHAR)(((cfg2 >> 19) & 7u) << 2);
    port->AmpduParameters[0] = (UCHAR)(3u | spacing);
    port->AmpduParameters[1] = (UCHAR)(3u | spacing);
    port->HtCapabilityArea[2] = port->AmpduParameters[0];
    port->HtCapable = PHY_IS_HT_MODE(ht->PhyMode) ? 1 : 0;
    if (vht) port->Mlme.VhtEnabled = 1;
    ClearBoth(port, HT_CAP_AMSDU_7935 | HT_CAP_SM_PS_MASK);
    SetBoth(port, (USHORT)(((cfg2 >> 23) & 1u) ? HT_CAP_AMSDU_7935 : 0));
    // The two-bit SM power save value from bits 24-25 lands in bits 2-3 of the capability word,
    // which were cleared above.
    SetBoth(port, (USHORT)(((cfg2 >> 24) & 3u) << 2));
    if (ht->HtMode > 2) {
        SetBoth(port, HT_CAP_GREENFIELD);
    } else {
        ClearBoth(port, HT_CAP_GREENFIELD);
    }
    const UCHAR noLdpc = port->Cfg.DisableTxRxLdpc;
    // LDPC is decided per direction and only in the desired word: the firmware must report it, and
    // the matching bit of DisableTxRxLdpc must be clear.
    if (adapter->Phy.FwLdpc[0]) {
        HT_DESIRED_CAP(port) = (USHORT)((HT_DESIRED_CAP(port) & ~HT_CAP_LDPC_B) | ((noLdpc & 1u) ? 0 : HT_CAP_LDPC_B));
    }
    if (adapter->Phy.FwLdpc[1]) {
        HT_DESIRED_CAP(port) = (USHORT)((HT_DESIRED_CAP(port) & ~HT_CAP_LDPC_A) | ((noLdpc & 2u) ? 0 : HT_CAP_LDPC_A));
    }

    if (port->SubMode == PORT_SUBTYPE_STATION && adapter->Mlme.DesiredBssType == 2) {
        ClearBoth(port, HT_CAP_GREENFIELD);
        if (adapter->Registry.Working.LinkSpeedStatus == 1 || adapter->Registry.Working.AdhocN40MHzAllowed == 0) {
            ht->Bandwidth = PHY_BW_20;
            ht->ShortGi = 0;
            // The stored width is reduced too; otherwise the write-back below would keep the wide
            // setting for this ad hoc port.
            configuredBw = PHY_BW_20;
        }
    }

    SetDesiredMcs(adapter, port, ht, vht);
    const USHORT streams = PhyStreamWord(adapter);
    const UCHAR rx = PhyRxStreams(streams);
    // Bytes 3 to 5 are the receive MCS set, eight MCS per stream: two receive streams announce MCS
    // 0-15. The first byte is set whatever the stream count.
    port->HtCapabilityArea[3] = 0xFF;
    if (rx >= 2) port->HtCapabilityArea[4] = 0xFF;
    if (rx >= 3) port->HtCapabilityArea[5] = 0xFF;

    SetBandwidth(adapter, port, ht, vht);

    if (ht->Stbc) {
        // Sending STBC takes at least two transmit streams, receiving it just one, so the two bits
        // are decided apart.
        if (PhyTxStreams(streams) >= 2) SetBoth(port, HT_CAP_TX_STBC);
        ClearBoth(port, HT_CAP_RX_STBC_MASK);
        if (rx >= 1 && !p->StbcOff) SetBoth(port, HT_CAP_RX_STBC_1);
    } else {
        HT_DESIRED_CAP(port) = (USHORT)(HT_DESIRED_CAP(port) & ~(HT_CAP_TX_STBC | HT_CAP_RX_STBC_MASK));
    }
    if (ht->ShortGi) {
        SetBoth(port, HT_CAP_SGI_20 | HT_CAP_SGI_40);
    } else {
        // Clearing the desired word is enough, since the element word was zeroed above and has no
        // short GI bits yet.
        HT_DESIRED_CAP(port) = (USHORT)(HT_DESIRED_CAP(port) & ~(HT_CAP_SGI_20 | HT_CAP_SGI_40));
    }
    // Copies the finished element word into the body. A capability bit set after this point would
    // not reach the element.
    StoreU16(&port->HtCapabilityArea[0], HT_ELEMENT_CAP(port));

    port->HtInformationArea[0] = port->Channel;
    ULONG cfg = port->Cfg.TransmitSetting;
    // Clears just the fields written back below: MCS in bits 4-10, width 11-13, short GI 14, STBC
    // 15, HT mode 18-20 and extension channel 21-23. MCS 7, 40 MHz and short GI give 0x70 | 0x800
    // | 0x4000 = 0x4870. The other bits of the setting are kept.
    cfg &= ~((0x7Fu << 4) | (7u << 11) | (1u << 14) | (1u << 15) | (7u << 18) | (7u << 21));
    cfg |= ((ULONG)(ht->Mcs & 0x7Fu) << 4) | ((ULONG)(configuredBw & 7u) << 11) | ((ULONG)(ht->ShortGi & 1u) << 14) |
           ((ULONG)(ht->Stbc & 1u) << 15) | ((ULONG)(ht->HtMode & 7u) << 18) | ((ULONG)(ht->ExtChannel & 7u) << 21);
    port->Cfg.TransmitSetting = cfg;

    if (port->SubMode == PORT_SUBTYPE_AP_BY_OPMODE) InstallDefaultEdca(adapter, port);

    // Must run before SetPortRateWord, which takes an automatic width from the port's HighestRate.
    MlmeUpdateHtVhtTxRates(adapter, port, PHY_WLAN_INDEX_NONE);
    SetPortRateWord(adapter, port, ht, configuredBw, vht);
}
