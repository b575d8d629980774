// EDCA parameters and protection of the link.
#include "Common/KqBase.h"

#include "Common/FwCmdBuilder.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/PhyMode.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Translates one record into the firmware's layout, entry by entry over the access categories. The
// request is zeroed first, so a field not set here goes out as 0. A failed command is only logged:
// the caller gets no status, and the state it has already stored on the port stays.
void SendEdca(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const EDCA_PARAMETERS* edca, UCHAR useWmm) {
    FW_EDCA_PARAMS fw;
    MemoryZero(&fw, sizeof(fw));
    for (ULONG ac = 0; ac < EDCA_AC_COUNT; ac++) {
        fw.Aifsn[ac] = edca->Aifsn[ac];
        fw.EcwMin[ac] = edca->CwMin[ac];
        fw.EcwMax[ac] = edca->CwMax[ac];
        fw.Txop[ac] = edca->Txop[ac];
        fw.Acm[ac] = edca->Acm[ac];
    }
    fw.UseWmm = useWmm ? 1 : 0;
    NTSTATUS status = KqCmdSetEdcaParms(adapter, port, &fw);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_MLME, "EDCA command failed 0x%08x", (unsigned)status);
    }
}

}  // namespace

// Keeps the port's WMM flag, the peers' WMM flags and the stored record in step, then passes the
// record to the firmware. A valid record is stored. An invalid one clears all three but is still
// sent, while a NULL one clears them and sends nothing.
void AsicSetEdcaParm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const EDCA_PARAMETERS* edca, UCHAR useWmm) {
    if (port == NULL) {
        DBG_WARN(DBG_COMP_MLME, "EDCA without a port");
        return;
    }
    if (edca != NULL && edca->Valid) {
        if (useWmm) PortFlagsSet(port, PORT_FLAG_WMM);
        if (adapter->AdapterMode == 0 && (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0) {
            PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
            // A connected station needs its access-point entry here. Without it the function
            // leaves before the record is stored or sent.
            if (ap == NULL) {
                DBG_WARN(DBG_COMP_MLME, "port %u: no access-point entry for WMM", (unsigned)port->PortNumber);
                return;
            }
            ap->FlagWord |= MAC_FLAG_WMM;
        }
        MemoryCopy(&port->Link.Edca, edca, sizeof(*edca));
    } else {
        PortFlagsClear(port, PORT_FLAG_WMM);
        // WMM is withdrawn from the whole peer list, not just the access point, so no entry keeps
        // the flag after the port has lost it.
        for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL; e = e->Next) e->FlagWord &= ~MAC_FLAG_WMM;
        MemoryZero(&port->Link.Edca, sizeof(port->Link.Edca));
    }
    // The firmware hears of every record given, valid or not, so that it
    // drops parameters the port no longer uses.
    if (edca != NULL) SendEdca(adapter, port, edca, useWmm);
}

// Derives the protection settings of the entry matching the port's own role. Byte 1 of htOperation
// carries the RIFS bit (bit 3) and byte 2 the HT protection mode in its low two bits, so a mode of
// 0 to 3 results; NULL gives mode 0.
void AsicUpdateProtect(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* htOperation, UCHAR erpFlags,
                       UCHAR noProtection, UCHAR dualCts) {
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    const UCHAR htProtection = htOperation != NULL ? (UCHAR)(htOperation[2] & 3u) : 0;
    const UCHAR htInfo = htOperation != NULL ? htOperation[1] : noProtection;
    // Set before the entry lookup, so the port learns of non-HT mixed mode even when no entry
    // matches. Nothing in this function clears it again.
    if (htProtection == 3) port->Link.NonHtMixed = 1;
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    if (entry == NULL) return;
    // noProtection wins over the ERP bit. When neither is set, the entry keeps its earlier
    // ErpProtection.
    if (noProtection) {
        entry->ErpProtection = 0;
    } else if (erpFlags & 1u) {
        entry->ErpProtection = 1;
    }
    // The range test relies on the numeric order of the PHY mode constants. Outside it
    // DualCtsProtection becomes 2, a value distinct from the 0 and 1 used in HT modes.
    if (port->WirelessMode >= PHY_11ABGN_MIXED && port->WirelessMode <= PHY_11VHT5G_ONLY) {
        entry->HtProtectionMode = htProtection;
        entry->DualCtsProtection = dualCts ? 1 : 0;
        entry->Rifs = (UCHAR)((htInfo >> 3) & 1u);
    } else {
        entry->HtProtectionMode = 0;
        entry->DualCtsProtection = 2;
        entry->Rifs = 0;
    }
}

// ---- HT check --------------------------------------------------------------------------

namespace {

// Reads little-endian byte by byte, so the address need not be aligned: bytes 6E 01 give 0x016E.
USHORT LoadU16(const UCHAR* at) { return (USHORT)(at[0] | (at[1] << 8)); }

USHORT Bit(USHORT word, ULONG bit) { return (USHORT)((word >> bit) & 1u); }

}  // namespace

// Combines the port's own HT capabilities with the peer's. Results about the peer go to its table
// entry, and those for the active link go to the adapter's PHY context, where each successful call
// replaces the previous one's. FALSE is returned before anything is changed.
BOOLEAN LXMPCheckHt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, const UCHAR* peerHtCap,
                    const UCHAR* peerHtOp, UCHAR vht, const VHT_CAP_BODY* peerVhtCap) {
    if (adapter == NULL || port == NULL || peerHtCap == NULL || wlanIndex >= MAC_TABLE_SIZE) return FALSE;
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (entry == NULL) return FALSE;
    PHY_CONTEXT* a = &adapter->Phy;
    const PHY_PORT_STATE* p = &port->Phy;
    USHORT own = port->HtCapabilityInfo[1];
    // The peer's element body holds the capability word at 0, the A-MPDU parameters at 2, the
    // extended capabilities at 19 and the beamforming field from 21, so the caller must supply a
    // full body.
    const USHORT peer = LoadU16(&peerHtCap[0]);
    const UCHAR peerAmpdu = peerHtCap[2];
    const USHORT peerExt = LoadU16(&peerHtCap[19]);
    const UCHAR h1 = peerHtOp != NULL ? peerHtOp[1] : 0;

    // The HT flags are dropped first and rebuilt from this element, so a capability the peer no
    // longer announces does not linger. Other flags in the word survive.
    ULONG flags = entry->FlagWord & ~(MAC_FLAG_HT_DELAYED_BA | MAC_FLAG_HT_SGI_20 | MAC_FLAG_HT_SGI_40 |
                                      MAC_FLAG_HT_TX_STBC | MAC_FLAG_HT_RX_STBC | MAC_FLAG_HT_HTC);
    if (Bit(own, 10)) flags |= MAC_FLAG_HT_DELAYED_BA;
    if (Bit(peer, 5)) flags |= MAC_FLAG_HT_SGI_20;
    if (Bit(peer, 6)) flags |= MAC_FLAG_HT_SGI_40;
    if (Bit(peer, 7)) flags |= MAC_FLAG_HT_TX_STBC;
    if ((peer & HT_CAP_RX_STBC_MASK) != 0) flags |= MAC_FLAG_HT_RX_STBC;
    if (p->HtcOption && Bit(peerExt, 11)) flags |= MAC_FLAG_HT_HTC;
    entry->FlagWord = flags;

    // Bits 2 to 4 hold the density, raised to at least 5. For 0x0B the field is 2 and 5 is stored;
    // for 0x1B it is 6 and stays 6.
    const UCHAR density = (UCHAR)((peerAmpdu >> 2) & 7u);
    entry->Phy.AmpduDensity = density >= 5 ? density : 5;
    if ((port->SubMode == PORT_SUBTYPE_STATION &&
         MlmeSyncGetRoleTypeByWlanIdx(port, wlanIndex) == MAC_ROLE_AP_OR_CLIENT) ||
        port->SubMode == PORT_SUBTYPE_P2P_CLIENT) {
        // The low two bits are an exponent: 0 to 3 give 8, 16, 32 or 64. With exponent 3 and a
        // port limit of 32, 32 is stored; a limit of 0 counts as 64.
        const UCHAR peerMax = (UCHAR)(8u << (peerAmpdu & 3u));
        const UCHAR limit = p->MaxAmpduLimit != 0 ? p->MaxAmpduLimit : 64;
        entry->Phy.MaxAmpduSize = peerMax < limit ? peerMax : limit;
    }

    const ULONG paths = adapter->Defaults.AntennaConfig & 0x0Fu;
    // One mask byte per group of eight MCS values, starting with MCS 0 to 7. A single path leaves
    // the second and third bytes 0.
    a->ActiveMcs[0] = 0xFF;
    a->ActiveMcs[2] = 0;
    if (paths < 2) {
        a->ActiveMcs[1] = 0;
    } else if (p->McsLimit) {
        a->ActiveMcs[1] = 63;   // MCS 8 to 13
    } else {
        a->ActiveMcs[1] = 0xFF;
        if (p->StreamSetting == 3) a->ActiveMcs[2] = 0xFF;
    }
    // Fixed masks replace the computed ones, but the second and third only where the path count
    // allows them.
    if (p->FixedMcsFlags & 0x100u) {
        a->ActiveMcs[0] = p->FixedMcs[0];
        if (paths >= 2) a->ActiveMcs[1] = p->FixedMcs[1];
        if (paths > 2) a->ActiveMcs[2] = p->FixedMcs[2];
    }
    // Provisional: it is cleared further down if 40 MHz does not end up active.
    a->Bw40InUse = (p->FixedMcsFlags & 0x400u) ? 0 : 1;

    USHORT active = 0;
    if (a->LdpcOption == 1 && Bit(own, 13)) active |= 0x0001;

    // 40 MHz needs both the peer's operation element and own bit 0. Without that element h1 is 0,
    // which means 20 MHz.
    BOOLEAN wide = ((h1 & HT_OP_WIDTH) != 0) && Bit(own, 0);
    if (wide && PHY_IS_HT_MODE(port->WirelessMode)) {
        // Bit 0 of the limit bars 40 MHz on channels up to 14, bit 1 on those above.
        const UCHAR forbid = port->Channel <= 14 ? 0x01 : 0x02;
        if (a->BandwidthLimit & forbid) wide = FALSE;
    }
    if (wide && !LXMPCheckBw40ChannelPair(adapter, port->CentralChannel, port->Channel)) {
        DBG_INFO(DBG_COMP_MLME, "port %u: 40 MHz pair %u/%u not allowed, 20 MHz", (unsigned)port->PortNumber,
                 (unsigned)port->Channel, (unsigned)port->CentralChannel);
        wide = FALSE;
        // Unlike the band limit above, this fallback outlasts the call: the port's capability word
        // loses its wide bits and the central channel moves onto the control channel.
        own = (USHORT)(own & ~(HT_CAP_WIDE_CHANNEL | HT_CAP_SUPPORTED_WIDTH));
        port->HtCapabilityInfo[1] = own;
        port->CentralChannel = port->Channel;
    }
    if (wide) active |= 0x0002;

    if (Bit(peer, 4) && Bit(own, 4)) active |= 0x0010;
    active |= (USHORT)(own & (0x0800u | 0x000Cu));
    if (Bit(peer, 5) && Bit(own, 5)) active |= 0x0020;
    if (Bit(peer, 6) && Bit(own, 6) && !p->Restrict013) active |= 0x0040;
    if (Bit(peer, 8) && Bit(own, 7)) active |= 0x0080;   // we send STBC to a peer that receives it
    if (Bit(peer, 7) && Bit(own, 8)) active |= 0x0100;   // we receive STBC from a peer that sends it
    a->ActiveHtCap = active;

    const UCHAR ownAmpdu = port->AmpduParameters[1];
    a->ActiveAmpdu = (UCHAR)((ownAmpdu & 0x03u) | (ownAmpdu & 0x1Cu));
    USHORT ext = (USHORT)(Bit(peerExt, 10) << 10);
    // Only bit 10 is replaced; the entry's other extended capability bits are kept.
    entry->Phy.ExtHtCap = (USHORT)((entry->Phy.ExtHtCap & ~0x0400u) | ext);
    a->ActiveTxBf = (ULONG)port->HtCapabilityArea[21] | ((ULONG)port->HtCapabilityArea[22] << 8) |
                    ((ULONG)port->HtCapabilityArea[23] << 16) | ((ULONG)port->HtCapabilityArea[24] << 24);
    MemoryCopy(entry->Phy.TxBf, &peerHtCap[21], sizeof(entry->Phy.TxBf));
    if (p->HtcOption && Bit(peerExt, 11)) {
        ext |= 0x0800;
        entry->Phy.ExtHtCap |= 0x0400;
    }
    a->ActiveExtHtCap = ext;

    if ((active & 0x0002) == 0) a->Bw40InUse = 0;
    a->ActiveHtOp40 = (active & 0x0002) != 0 ? 1 : 0;

    // If any of the three conditions fails, the entry's VHT fields keep their previous contents.
    if (port->Mlme.VhtEnabled && vht && peerVhtCap != NULL) {
        entry->Phy.VhtPresent = 1;
        MemoryCopy(&entry->Phy.VhtCap, peerVhtCap, sizeof(entry->Phy.VhtCap));
    }
    a->HtActive = 1;   // the link's rate words take HT from here
    return TRUE;
}

// ---- management rate -------------------------------------------------------------------

void LXMPUpdateMlmeRate(PADAPTER_BLOCK adapter, UCHAR channel) {
    PPORT_BLOCK port0 = adapter->Ports[0];
    PMAC_TABLE_ENTRY group = port0 != NULL ? MlmeSyncMacTabMatchedRoleType(port0, MAC_ROLE_GROUP) : NULL;
    if (group == NULL) {
        DBG_WARN(DBG_COMP_MLME, "management rate: no port 0 broadcast entry");
        return;
    }
    UCHAR preferred;
    switch (port0->WirelessMode) {
    case PHY_11BG_MIXED:
    case PHY_11B:
    case PHY_11BGN_MIXED:
        preferred = 0;
        break;
    case PHY_11ABG_MIXED:
    case PHY_11ABGN_MIXED:
    case PHY_11VHT:
        // These modes span both bands, so the channel decides: CCK index 0 up to channel 14, OFDM
        // index 4 above.
        preferred = channel <= 14 ? 0 : 4;
        break;
    default:
        preferred = port0->WirelessMode > PHY_11VHT5G_ONLY ? 0 : 4;
        break;
    }
    // Starts at the highest index and moves down to the lowest one listed, unless the preferred
    // index turns up, which ends the search. With 4 preferred and matches 2 then 4, it goes 11, 2,
    // 4. If nothing matches, 11 remains.
    UCHAR index = 11;
    const UCHAR* lists[2] = {adapter->Phy.BssSupRate, adapter->Phy.BssExtRate};
    const UCHAR lengths[2] = {adapter->Phy.BssSupRateLen, adapter->Phy.BssExtRateLen};
    for (ULONG l = 0; l < 2; l++) {
        const ULONG n = lengths[l] < PHY_RATE_AREA_BYTES ? lengths[l] : PHY_RATE_AREA_BYTES;
        for (ULONG i = 0; i < n && index != preferred; i++) {
            // The basic-rate mark is removed so that marked and unmarked rates match the same
            // table entry.
            const USHORT rate = (USHORT)(lists[l][i] & ~PHY_RATE_BASIC);
            for (UCHAR j = 0; j < MLME_RATE_TABLE_ENTRIES; j++) {
                if (kMlmeRateTable[j] != rate) continue;
                if (j == preferred) {
                    index = preferred;
                } else if (j < index) {
                    index = j;
                }
                break;
            }
        }
    }
    PHY_PORT_STATE* p = &port0->Phy;
    p->MgmtRateIndex = index;
    if (index < 4) {
        WRITE_PHY_CFG_MODE(adapter, p->MgmtRate, PHY_CFG_MODE_CCK);
        WRITE_PHY_CFG_MCS(adapter, p->MgmtRate, index);
    } else {
        WRITE_PHY_CFG_MODE(adapter, p->MgmtRate, PHY_CFG_MODE_OFDM);
        // OFDM MCS counts from 0, so index 11 becomes 7.
        WRITE_PHY_CFG_MCS(adapter, p->MgmtRate, index - 4u);
    }
    group->Phy.DataRate = p->MgmtRate;
    // The broadcast entry keeps the modulation but drops to its lowest MCS: index 2 leaves
    // management at CCK 2 and broadcast at CCK 0.
    WRITE_PHY_CFG_MCS(adapter, group->Phy.DataRate, 0);
}
