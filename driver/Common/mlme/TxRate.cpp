// Rate updates of a port and its peer.
#include "Common/KqBase.h"

#include "Common/ap/MacTable.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/PhyMode.h"
#include "Common/mlme/TxRate.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Entries are in units of 500 kbit/s. The order matters: the four CCK rates sit at indexes 0 to 3
// and the OFDM rates at 4 to 11, which LegacyWord and the limits to index 3 rely on, and an index
// is also the rate's bit number in the basic-rate bitmap.
constexpr UCHAR kLegacyRates[PHY_LEGACY_RATES] = {0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12,
                                                   0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

// 6, 12 and 24 Mbit/s: basic whatever the BSS marks.
BOOLEAN AlwaysBasic(UCHAR rate) { return rate == 0x0C || rate == 0x18 || rate == 0x30; }

// Writes only the mode and MCS fields, so a caller wanting a clean word zeroes it first. The MCS
// counts from 0 within each mode: index 3 gives CCK MCS 3, index 4 gives OFDM MCS 0 and index 11
// gives OFDM MCS 7.
void LegacyWord(PADAPTER_BLOCK adapter, PULONG word, UCHAR index) {
    if (index >= 4) {
        WRITE_PHY_CFG_MODE(adapter, *word, PHY_CFG_MODE_OFDM);
        WRITE_PHY_CFG_MCS(adapter, *word, index - 4u);
    } else {
        WRITE_PHY_CFG_MODE(adapter, *word, PHY_CFG_MODE_CCK);
        WRITE_PHY_CFG_MCS(adapter, *word, index);
    }
}

// Port 0 counts for the other ports too: while it is a connected station, any port is treated as
// connected and works from the adapter's BSS data instead of its own.
BOOLEAN PortConnected(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if ((PortFlagsWhole(port) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_OTHER_CONNECTED)) != 0) return TRUE;
    PPORT_BLOCK port0 = adapter->Ports[0];
    return port0 != NULL && (PortFlagsWhole(port0) & PORT_FLAG_STA_CONNECTED) != 0;
}

// Replaces `word`'s fields with `from`'s, keeping `word`'s bandwidth.
ULONG KeepBandwidth(PADAPTER_BLOCK adapter, ULONG word, ULONG from) {
    // `from` is a by-value copy, so the caller's source word stays unchanged.
    const ULONG bw = READ_PHY_CFG_BW(adapter, word);
    WRITE_PHY_CFG_BW(adapter, from, bw);
    return from;
}

// MCS 9 is bit 1 of byte 1. There is no range check, so a search starting at 23 needs bitmaps of
// at least three bytes.
BOOLEAN HasMcs(const UCHAR* bitmap, ULONG mcs) { return (bitmap[mcs / 8] & (1u << (mcs % 8))) != 0; }

// Highest MCS in both bitmaps, searching `from` down to `to`.
BOOLEAN CommonMcs(const UCHAR* a, const UCHAR* b, ULONG from, ULONG to, PULONG mcs) {
    // The counter is signed because `to` may be 0: an unsigned one would wrap below zero and the
    // loop would not end.
    for (LONG m = (LONG)from; m >= (LONG)to; m--) {
        if (HasMcs(a, (ULONG)m) && HasMcs(b, (ULONG)m)) {
            *mcs = (ULONG)m;
            return TRUE;
        }
    }
    // `*mcs` is left as it was, so callers preset it to the value they want when nothing is
    // common.
    return FALSE;
}

// `stream` counts from 1, and each stream has two bits. For the map 0xFFFA, streams 1 and 2 give 2
// and stream 3 gives 3, which means the stream is not supported.
UCHAR MapField(USHORT map, ULONG stream) { return (UCHAR)((map >> (2 * (stream - 1))) & 3u); }

// MCS and stream field from the VHT maps (see MlmeUpdateHtVhtTxRates).
void VhtMcs(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PULONG mcs, PULONG streamField) {
    const USHORT peer = adapter->Phy.NegotiatedVhtOp.BasicMcsMap;
    const USHORT negotiated = adapter->Phy.NegotiatedVhtCap.TxMcsMap;
    const USHORT own = port->Phy.VhtOp.BasicMcsMap;
    ULONG streams = 2;
    UCHAR value;
    // Two streams are tried first, in the BSS's basic map and then in the negotiated transmit map.
    // With 0xFFFC in the first and 0xFFFA in the second, stream 2 reads 3 and then 2, so two
    // streams are used with value 2.
    if (MapField(peer, 2) != 3) {
        value = MapField(peer, 2);
    } else if (MapField(negotiated, 2) != 3) {
        value = MapField(negotiated, 2);
    } else {
        streams = 1;
        value = MapField(peer, 1) != 3 ? MapField(peer, 1) : MapField(negotiated, 1);
    }
    // The port's own map, read at the chosen stream count, can only lower the value. Values 0, 1
    // and 2 stand for a top MCS of 7, 8 and 9: a value of 2 against an own value of 1 ends as MCS
    // 8. An own value of 3 ends as MCS 0.
    const UCHAR mine = MapField(own, streams);
    if (mine == 3) {
        value = 3;
    } else if (value != 3 && mine < value) {
        value = mine;
    }
    *mcs = value == 3 ? 0u : 7u + value;
    *streamField = streams == 2 ? 1u : 0u;
}

}  // namespace

// Masks off the basic bit and searches the table, so 0x0B gives index 2 with or without that bit.
// On FALSE `*index` is not written, and callers must not read it.
BOOLEAN PhyLegacyRateIndex(UCHAR rate, PUCHAR index) {
    const UCHAR r = (UCHAR)(rate & ~PHY_RATE_BASIC);
    for (UCHAR i = 0; i < PHY_LEGACY_RATES; i++) {
        if (kLegacyRates[i] == r) {
            *index = i;
            return TRUE;
        }
    }
    return FALSE;
}

// Reduces the desired rates to a highest index, scans the rate lists for basic, lowest and highest
// rates, and builds the rate words from the result. MlmeUpdateHtVhtTxRates starts from the
// HighestRate and LowestRate words written here, so this has to run before it.
void MlmeUpdateTxRates(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR updatePeer) {
    if (adapter == NULL || port == NULL) return;
    PHY_PORT_STATE* p = &port->Phy;
    UCHAR highestDesired = 0;
    ULONG recognised = 0;
    // Bytes outside the rate table are skipped. `recognised` counts entries, not distinct rates,
    // so a rate listed twice counts as two. With no known rate the highest index stays 0, which is
    // 1 Mbit/s.
    for (ULONG i = 0; i < PHY_RATE_AREA_BYTES; i++) {
        UCHAR index;
        if (!PhyLegacyRateIndex(p->DesiredRates[i], &index)) continue;
        recognised++;
        if (index > highestDesired) highestDesired = index;
    }
    // Indexes 0 to 5 and 8 are basic from the start. The list scan below only adds bits.
    ULONG basic = 0x13F;
    if (port->SubMode == PORT_SUBTYPE_STATION && adapter->Mlme.DesiredBssType == 2 &&
        port->WirelessMode == PHY_11BG_MIXED && adapter->Phy.PhyMode == PHY_11BG_MIXED && highestDesired > 3) {
        highestDesired = 3;
    }
    // Index 3 is 11 Mbit/s, the fastest CCK rate, so under this rule channel 14 gets no OFDM rate.
    if (p->Channel14Rule && port->Channel == 14 && highestDesired > 3) highestDesired = 3;
    p->HighestDesiredIndex = highestDesired;

    // LegacyWord fills in two fields only. Zeroing the words first keeps bandwidth, STBC or guard
    // interval bits of an earlier HT or VHT update out of them.
    p->DataRate = p->HighestRate = p->LowestRate = 0;
    p->TwoOrMoreDesired = recognised >= 2 ? 1 : 0;
    p->ConnectionFlags = p->TwoOrMoreDesired ? (p->ConnectionFlags | 0x40u) : (p->ConnectionFlags & ~0x40u);

    const UCHAR* lists[2];
    UCHAR lengths[2];
    // While connected, the BSS's supported and extended rates decide; otherwise the port's own
    // lists do.
    if (PortConnected(adapter, port)) {
        lists[0] = adapter->Phy.BssSupRate;
        lengths[0] = adapter->Phy.BssSupRateLen;
        lists[1] = adapter->Phy.BssExtRate;
        lengths[1] = adapter->Phy.BssExtRateLen;
    } else {
        lists[0] = p->SupRate;
        lengths[0] = p->SupRateLen;
        lists[1] = p->ExtRate;
        lengths[1] = p->ExtRateLen;
    }
    UCHAR lowest = 0xFF, highest = 0;
    for (ULONG l = 0; l < 2; l++) {
        // The stored length is clamped so that the loop cannot run past the rate area.
        const ULONG n = lengths[l] < PHY_RATE_AREA_BYTES ? lengths[l] : PHY_RATE_AREA_BYTES;
        for (ULONG i = 0; i < n; i++) {
            const UCHAR rate = lists[l][i];
            UCHAR index;
            if (!PhyLegacyRateIndex(rate, &index)) continue;
            // A listed 12 Mbit/s rate sets bit 6 even without its basic mark, turning 0x13F into
            // 0x17F.
            if (AlwaysBasic((UCHAR)(rate & ~PHY_RATE_BASIC)) || (rate & PHY_RATE_BASIC) != 0) basic |= 1u << index;
            if (index < lowest) lowest = index;
            if (index > highest) highest = index;
        }
    }
    // No list held a known rate. Both ends of the range then fall to index 0.
    if (lowest == 0xFF) lowest = 0;
    p->BasicRateBitmap = basic;
    for (ULONG n = 0; n < PHY_LEGACY_RATES; n++) {
        // Each rate is answered at the nearest basic rate at or below it. With 0x13F, indexes 6
        // and 7 get 5, and 9 to 11 get 8. The loop must run upwards because an entry may copy the
        // one before it.
        p->ResponseRate[n] = (basic & (1u << n)) != 0 ? (UCHAR)n : (n == 0 ? 0 : p->ResponseRate[n - 1]);
    }
    p->HighestUsableIndex = highest < highestDesired ? highest : highestDesired;
    p->LowestUsableIndex = lowest;
    LegacyWord(adapter, &p->HighestRate, p->HighestUsableIndex);
    LegacyWord(adapter, &p->LowestRate, lowest);
    p->DataRate = p->HighestRate;

    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    // Fewer than two desired rates amounts to a fixed rate, which is pushed into the peer's entry.
    if (!p->TwoOrMoreDesired && ap != NULL) {
        const ULONG mode = READ_PHY_CFG_MODE(adapter, ap->Phy.DataRate);
        // An entry already in an HT or VHT mode keeps its data rate here; only a legacy one is
        // overwritten, bandwidth included.
        if (mode == PHY_CFG_MODE_CCK || mode == PHY_CFG_MODE_OFDM) ap->Phy.DataRate = p->DataRate;
        // This path returns early, so the management rate and the group entry keep their earlier
        // values.
        if (updatePeer && port->SubMode == PORT_SUBTYPE_STATION) {
            ap->Phy.DataRate = KeepBandwidth(adapter, ap->Phy.DataRate, p->DataRate);
            ap->Phy.HighestRate = KeepBandwidth(adapter, ap->Phy.HighestRate, p->HighestRate);
            ap->Phy.LowestRate = KeepBandwidth(adapter, ap->Phy.LowestRate, p->LowestRate);
            return;
        }
    }

    BOOLEAN cck;
    // Modes with 11b rates use CCK for management frames. Modes that span both bands decide by
    // channel: up to 14 is 2.4 GHz and may use CCK, while 5 GHz has OFDM only.
    switch (port->WirelessMode) {
    case PHY_11BG_MIXED:
    case PHY_11B:
    case PHY_11BGN_MIXED:
        cck = TRUE;
        break;
    case PHY_11ABG_MIXED:
    case PHY_11ABGN_MIXED:
    case PHY_11VHT:
        cck = port->Channel < 15;
        break;
    default:
        cck = FALSE;
        break;
    }
    WRITE_PHY_CFG_MODE(adapter, p->MgmtRate, cck ? PHY_CFG_MODE_CCK : PHY_CFG_MODE_OFDM);
    WRITE_PHY_CFG_MCS(adapter, p->MgmtRate, 0);
    PMAC_TABLE_ENTRY group = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GROUP);
    if (group != NULL) group->Phy.DataRate = p->MgmtRate;
    // The old index is saved before it is overwritten. Index 0 is 1 Mbit/s and index 4 is 6
    // Mbit/s, matching MCS 0 of the mode just written.
    p->PrevMgmtRateIndex = p->MgmtRateIndex;
    p->MgmtRateIndex = cck ? 0 : 4;
}

// Builds one rate word field by field: STBC, mode, bandwidth, guard interval, MCS. The guard
// interval depends on the bandwidth, so that order has to hold. The word is then stored in the
// port and, for a connected station, in the peer's entry.
void MlmeUpdateHtVhtTxRates(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex) {
    if (adapter == NULL || port == NULL) return;
    PHY_PORT_STATE* p = &port->Phy;
    const PHY_CONTEXT* a = &adapter->Phy;
    const USHORT desiredCap = port->HtCapabilityInfo[1];
    const BOOLEAN connected = PortConnected(adapter, port);
    USHORT negCap;
    const UCHAR* negMcs;
    UCHAR negOp40;
    if (connected) {
        // Without active HT the legacy words from MlmeUpdateTxRates stay in force.
        if (!a->HtActive) return;
        negCap = a->ActiveHtCap;
        negMcs = a->ActiveMcs;
        negOp40 = a->ActiveHtOp40;
    } else {
        if (!port->HtCapable) return;
        negCap = desiredCap;
        negMcs = p->DesiredMcs;
        negOp40 = (port->HtInformationArea[1] & HT_OP_WIDTH) != 0 ? 1 : 0;
    }
    const BOOLEAN vht = port->Mlme.VhtEnabled == 1;
    ULONG w = p->HighestRate;

    ULONG stbc;
    if (connected) {
        stbc = (desiredCap & HT_CAP_TX_STBC) && (negCap & HT_CAP_TX_STBC);
    } else {
        stbc = vht ? (p->VhtCap.CapInfo & VHT_CAP_TX_STBC) != 0 : (desiredCap & HT_CAP_TX_STBC) != 0;
    }
    // STBC spreads one spatial stream over two transmit chains, so a single transmit stream rules
    // it out.
    if (PhyTxStreams(PhyStreamWord(adapter)) < 2) stbc = 0;
    WRITE_PHY_CFG_STBC(adapter, w, stbc ? 1 : 0);

    ULONG mode = PHY_CFG_MODE_HT_MIX;
    if (vht) {
        mode = PHY_CFG_MODE_VHT;
    } else if ((negCap & HT_CAP_GREENFIELD) && (desiredCap & HT_CAP_GREENFIELD)) {
        mode = PHY_CFG_MODE_HT_GF;
    }
    WRITE_PHY_CFG_MODE(adapter, w, mode);

    if (vht) {
        const ULONG own = (p->VhtCap.CapInfo & VHT_CAP_WIDTH_MASK) >> 2;
        const ULONG peer = connected ? (a->NegotiatedVhtCap.CapInfo & VHT_CAP_WIDTH_MASK) >> 2 : own;
        // The smaller of both width sets counts. Only 0, no 160 MHz support, is handled; any other
        // value leaves the bandwidth already in the word.
        const ULONG least = own < peer ? own : peer;
        if (least != 0) {
            DBG_WARN(DBG_COMP_MLME, "port %u: VHT width set %u not handled", (unsigned)port->PortNumber,
                     (unsigned)least);
        } else if (connected && a->NegotiatedVhtOp.ChannelWidth == 0) {
            // A VHT operation width of 0 means 20 or 40 MHz, and the HT operation element tells
            // which.
            WRITE_PHY_CFG_BW(adapter, w, negOp40 ? PHY_BW_40 : PHY_BW_20);
        } else {
            WRITE_PHY_CFG_BW(adapter, w, PHY_BW_80);
        }
    } else {
        WRITE_PHY_CFG_BW(adapter, w, (port->HtCapable && negOp40) ? PHY_BW_40 : PHY_BW_20);
    }
    // For an access point the configured bandwidth replaces the one worked out above, and an
    // automatic setting takes the port's bandwidth.
    if (port->SubMode == PORT_SUBTYPE_SOFT_AP || port->SubMode == PORT_SUBTYPE_AP_BY_OPMODE) {
        const ULONG configured = HT_CFG_BW(port->Cfg.TransmitSetting);
        WRITE_PHY_CFG_BW(adapter, w, HT_CFG_BW_IS_AUTO(configured) ? p->Bandwidth : configured);
    }

    ULONG sgi = 0;
    // The bandwidth is read back from the word so that an access point's override is taken into
    // account.
    switch (READ_PHY_CFG_BW(adapter, w)) {
    case PHY_BW_20:
        sgi = (negCap & HT_CAP_SGI_20) && (desiredCap & HT_CAP_SGI_20);
        break;
    case PHY_BW_40:
        sgi = (negCap & HT_CAP_SGI_40) && (desiredCap & HT_CAP_SGI_40);
        break;
    case PHY_BW_80:
        sgi = (p->VhtCap.CapInfo & VHT_CAP_SGI_80) != 0;
        break;
    default:
        break;
    }
    WRITE_PHY_CFG_SHORT_GI(adapter, w, sgi ? 1 : 0);

    ULONG mcs = 0;
    // This tests negotiated VHT, not the port's own setting. The HT search prefers two streams:
    // when both bitmaps hold MCS 0 to 23 the result is 15, not 23. Without a common MCS it stays
    // 0.
    if (a->VhtActive) {
        ULONG streamField = 0;
        VhtMcs(adapter, port, &mcs, &streamField);
        WRITE_PHY_CFG_NSS(adapter, w, streamField);
    } else if (!CommonMcs(negMcs, p->DesiredMcs, 15, 8, &mcs) && !CommonMcs(negMcs, p->DesiredMcs, 23, 16, &mcs)) {
        (void)CommonMcs(negMcs, p->DesiredMcs, 7, 0, &mcs);
    }
    WRITE_PHY_CFG_MCS(adapter, w, mcs);

    ULONG low = p->LowestRate;
    WRITE_PHY_CFG_BW(adapter, low, 0);
    WRITE_PHY_CFG_MCS(adapter, low, 0);
    WRITE_PHY_CFG_STBC(adapter, low, 0);
    WRITE_PHY_CFG_SHORT_GI(adapter, low, 0);
    // A first byte other than 0xFF means that not all of MCS 0 to 7 are desired, which is taken as
    // a fixed MCS.
    if (port->SubMode == PORT_SUBTYPE_STATION && p->DesiredMcs[0] != 0xFF) {
        // A fixed MCS: it is both the highest and the lowest rate.
        ULONG fixed = 0;
        BOOLEAN found = TRUE;
        // MCS 32 lies outside the 0 to 23 search, so it is taken from the setting without
        // comparing the bitmaps.
        if (HT_CFG_MCS(port->Cfg.TransmitSetting) == HT_MCS_32) {
            fixed = HT_MCS_32;
        } else {
            found = CommonMcs(negMcs, p->DesiredMcs, 23, 0, &fixed);
        }
        if (found) {
            WRITE_PHY_CFG_MCS(adapter, w, fixed);
            WRITE_PHY_CFG_MCS(adapter, low, fixed);
        }
    }
    p->HighestRate = w;
    p->LowestRate = low;
    p->DataRate = w;
    // Without negotiated VHT, data goes out in HT mixed mode, while HighestRate keeps the
    // greenfield or VHT mode chosen above.
    if (!a->VhtActive) WRITE_PHY_CFG_MODE(adapter, p->DataRate, PHY_CFG_MODE_HT_MIX);

    // The port's own connection is required here; PortConnected may have been satisfied by port 0
    // alone.
    if (wlanIndex > 30 || (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0) return;
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (entry == NULL) return;
    entry->Phy.DataRate = p->DataRate;
    entry->Phy.HighestRate = p->HighestRate;
    entry->Phy.LowestRate = p->LowestRate;
    if (!a->VhtActive && entry->Phy.VhtPresent) {
        const USHORT map = p->VhtCap.RxMcsMap;
        // The stream count comes from the port's own receive map: 0xFFFA gives 2, 0xFFFE gives 1
        // and 0xFFFF gives 0.
        entry->Phy.VhtStreams = MapField(map, 1) == 3 ? 0 : (MapField(map, 2) == 3 ? 1 : 2);
        entry->Phy.VhtRxMcsMap[0] = (UCHAR)(map & 0xFFu);
        entry->Phy.VhtRxMcsMap[1] = (UCHAR)(map >> 8);
        entry->Phy.VhtBandwidth = p->Bandwidth;
    }
}
