// VHT elements and negotiation.
#include "Common/KqBase.h"

#include "Common/mlme/PhyMode.h"
#include "Common/mlme/Vht.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// The bodies are packed: their fields are written by value, never through
// a pointer to a possibly unaligned member.
USHORT MapForStreams(UCHAR streams) { return streams >= 2 ? VHT_MCS_MAP_2SS_0_9 : VHT_MCS_MAP_1SS_0_9; }
// Uses the same threshold as MapForStreams, so the map and the highest rate always describe the
// same stream count. A count of 0 is treated as one stream, and more than two as two.
USHORT HighestForStreams(UCHAR streams) { return streams >= 2 ? VHT_HIGHEST_RATE_2SS : VHT_HIGHEST_RATE_1SS; }

// Per 2-bit field: 3 when either field is 3, else the own value.
USHORT LimitMap(USHORT own, USHORT peer) {
    // Bits are only added, so an own 3 stays 3. Own 0xFFFA against peer 0xFFFE gives 0xFFFE,
    // dropping stream 2; against peer 0xFFF5 it stays 0xFFFA, because a lower peer value does not
    // reduce the own one.
    USHORT r = own;
    for (ULONG i = 0; i < 8; i++) {
        if (((peer >> (2 * i)) & 3u) == 3) r = (USHORT)(r | (3u << (2 * i)));
    }
    return r;
}

}  // namespace

void VhtInitCtrl(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return;
    if (PHY_IS_VHT_MODE(port->WirelessMode)) {
        port->Mlme.VhtEnabled = 1;
        port->Phy.VhtFlag2 = 1;
        // The capability body has to be built before the operation body, which copies its receive
        // map.
        VhtInitCapIE(adapter, port, 1);
        VhtInitOpIE(adapter, port, 1);
        VhtInitExtBssLoadIE(adapter, port);
    } else {
        // Only the enable flag is cleared and the bodies keep their contents. LXMPCheckVht tests
        // this flag before it negotiates.
        port->Mlme.VhtEnabled = 0;
    }
}

// Builds the capability word from registry flags, firmware abilities and port settings, and the
// MCS maps from the stream counts. `VhtCap` holds the full set used for negotiation,
// `VhtCapAdvertised` the same maps with a masked capability word.
void VhtInitCapIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR clear) {
    PHY_PORT_STATE* p = &port->Phy;
    if (clear) {
        MemoryZero(&p->VhtCap, sizeof(p->VhtCap));
        MemoryZero(&p->VhtCapAdvertised, sizeof(p->VhtCapAdvertised));
    }
    const ULONG flags = adapter->Registry.Config11AC;
    const UCHAR noLdpc = port->Cfg.DisableTxRxLdpc;
    // 7991-byte MPDUs, short GI at 80 MHz, no 160 MHz, no beamformer roles.
    ULONG cap = VHT_CAP_MAX_MPDU_7991 | VHT_CAP_SGI_80;
    if (flags & VHT_FLAG_SU_BFEE) {
        // The stream field starts at 3; LXMPCheckVht lowers it to 2 for a peer whose sounding
        // field is 2.
        cap |= VHT_CAP_SU_BFEE | (3u << VHT_CAP_BFEE_STS_SHIFT) | (1u << VHT_CAP_SOUNDING_SHIFT);
    }
    if (flags & VHT_FLAG_MU_BFEE) cap |= VHT_CAP_MU_BFEE;
    if (flags & VHT_FLAG_TX_STBC) cap |= VHT_CAP_TX_STBC;
    if (flags & VHT_FLAG_RX_STBC) cap |= VHT_CAP_RX_STBC_1;
    // Exponent 7 allows A-MPDUs of up to 2^(13+7) - 1 = 1048575 bytes.
    cap |= (7u << VHT_CAP_AMPDU_EXP_SHIFT) | VHT_CAP_RX_ANT_CONSISTENT | VHT_CAP_TX_ANT_CONSISTENT;
    p->VhtLdpc = 0;
    // LDPC needs the firmware's ability, the registry flag and a clear disable bit in the port's
    // settings. This case also sets a capability bit; the next one is recorded in `VhtLdpc` only.
    // With both, `VhtLdpc` is 3.
    if (adapter->Phy.FwLdpc[0] && (flags & VHT_FLAG_LDPC_A) && (noLdpc & 4u) == 0) {
        cap |= VHT_CAP_RX_LDPC;
        p->VhtLdpc |= 2;
    }
    if (adapter->Phy.FwLdpc[1] && (flags & VHT_FLAG_LDPC_B) && (noLdpc & 8u) == 0) p->VhtLdpc |= 1;
    p->VhtCap.CapInfo = cap;

    const USHORT streams = PhyStreamWord(adapter);
    p->VhtCap.RxMcsMap = MapForStreams(PhyRxStreams(streams));
    p->VhtCap.RxHighest = HighestForStreams(PhyRxStreams(streams));
    p->VhtCap.TxMcsMap = MapForStreams(PhyTxStreams(streams));
    p->VhtCap.TxHighest = HighestForStreams(PhyTxStreams(streams));
    p->VhtCapAdvertised.RxMcsMap = p->VhtCap.RxMcsMap;
    p->VhtCapAdvertised.RxHighest = p->VhtCap.RxHighest;
    p->VhtCapAdvertised.TxMcsMap = p->VhtCap.TxMcsMap;
    p->VhtCapAdvertised.TxHighest = p->VhtCap.TxHighest;
    p->VhtCapAdvertised.CapInfo = cap & VHT_CAP_ADVERTISED_MASK;
    // The frame builders read the station-side body from here.
    MemoryCopy(port->VhtCapabilityArea, &p->VhtCap, sizeof(p->VhtCap));
}

// Reads the receive map of `VhtCap`, so VhtInitCapIE must have run before.
void VhtInitOpIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR clear) {
    KQ_UNUSED(adapter);
    PHY_PORT_STATE* p = &port->Phy;
    if (clear) {
        MemoryZero(&p->VhtOp, sizeof(p->VhtOp));
        MemoryZero(&p->VhtOpAdvertised, sizeof(p->VhtOpAdvertised));
    }
    // The internal body says 80 MHz and serves as the upper limit in LXMPCheckVht, while the
    // advertised body says 0, leaving the width to the HT element.
    p->VhtOp.ChannelWidth = 1;
    p->VhtOp.Centre0 = 0;
    p->VhtOp.Centre1 = 0;
    p->VhtOpAdvertised.ChannelWidth = 0;
    p->VhtOp.BasicMcsMap = p->VhtCap.RxMcsMap;
    p->VhtOpAdvertised.BasicMcsMap = p->VhtCap.RxMcsMap;
}

void VhtInitExtBssLoadIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    MemoryZero(port->Phy.VhtExtBssLoad, sizeof(port->Phy.VhtExtBssLoad));
}

void VhtInittMimoCtrlField(void) { DBG_VERBOSE(DBG_COMP_MLME, "VHT MIMO control field"); }

// Starts from the own capabilities and removes what the peer lacks. MlmeUpdateHtVhtTxRates reads
// the negotiated bodies and `VhtActive`, so this belongs before it. The WLAN index is only checked
// for range.
BOOLEAN LXMPCheckVht(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, const VHT_CAP_BODY* peerCap,
                     const VHT_OP_BODY* peerOp) {
    if (adapter == NULL || port == NULL || wlanIndex > 30 || port->Mlme.VhtEnabled != 1) return FALSE;
    PHY_CONTEXT* a = &adapter->Phy;
    // Set even when both bodies are NULL, in which case the earlier negotiated bodies stay in use.
    a->VhtActive = 1;
    const ULONG flags = adapter->Registry.Config11AC;
    if (peerCap != NULL) {
        VHT_CAP_BODY n;
        // The work is done on a local copy, so the port's own body stays intact for the next peer.
        MemoryCopy(&n, &port->Phy.VhtCap, sizeof(n));
        n.RxMcsMap = LimitMap(n.RxMcsMap, peerCap->RxMcsMap);
        n.TxMcsMap = LimitMap(n.TxMcsMap, peerCap->TxMcsMap);
        const ULONG peer = peerCap->CapInfo;
        if ((peer & VHT_CAP_RX_LDPC) == 0) n.CapInfo &= ~VHT_CAP_RX_LDPC;
        // Acting as beamformee makes sense only towards a beamformer. Otherwise the role and its
        // stream field are both cleared.
        if ((flags & VHT_FLAG_SU_BFEE) && (peer & VHT_CAP_SU_BFER)) {
            const ULONG sounding = (peer & VHT_CAP_SOUNDING_MASK) >> VHT_CAP_SOUNDING_SHIFT;
            const ULONG sts = (n.CapInfo & VHT_CAP_BFEE_STS_MASK) >> VHT_CAP_BFEE_STS_SHIFT;
            // Example: sounding 2 with an own stream field of 3 gives 2. Other sounding values
            // leave the field alone.
            if (sounding == 2 && sts > 2) {
                n.CapInfo = (n.CapInfo & ~VHT_CAP_BFEE_STS_MASK) | (2u << VHT_CAP_BFEE_STS_SHIFT);
            }
        } else {
            n.CapInfo &= ~(VHT_CAP_SU_BFEE | VHT_CAP_BFEE_STS_MASK);
        }
        if (!((flags & VHT_FLAG_MU_BFEE) && (peer & VHT_CAP_MU_BFER))) n.CapInfo &= ~VHT_CAP_MU_BFEE;
        MemoryCopy(&a->NegotiatedVhtCap, &n, sizeof(n));
    }
    if (peerOp != NULL) {
        MemoryCopy(&a->NegotiatedVhtOp, peerOp, sizeof(*peerOp));
        const UCHAR own = port->Phy.VhtOp.ChannelWidth;
        // The narrower width wins: a peer's 2 against the own 1 becomes 1.
        if (own < a->NegotiatedVhtOp.ChannelWidth) a->NegotiatedVhtOp.ChannelWidth = own;
        // A second centre frequency is needed only for widths above 80 MHz.
        a->NegotiatedVhtOp.Centre1 = 0;
    }
    return TRUE;
}
