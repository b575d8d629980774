// Link up and link down (see MlmeLink.h).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeLink.h"
#include "Common/RecvDatapath.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/RecvDatapath.h"
#include "Common/Xmit.h"
#include "Common/mlme/Coex2040.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/TxRate.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "Common/mlme/Keys.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pMs.h"
#include "os/wdi_p2p_props.h"
#include "Common/p2p/P2pNoa.h"
#include "Common/p2p/MultiChannel.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pContext.h"

// Switches a port between connected and not connected. Link up moves the join result into the port
// and the adapter's active record, settles bandwidth and rates, informs the firmware and the P2P
// and multichannel code, and indicates the connection to the host last. Link down stops timers and
// held frames, clears the connected flags, removes BSS entries, keys and table entries while the
// BSSID and SSID are still known, and then wipes those names. Both work on adapter->Connect, whose
// join record belongs to the adapter and not to one port. PORT_FLAG_STA_CONNECTED decides whether
// link down has a link to undo.
#define LINK_RSSI_RESET ((CHAR)-100)

// Counts just the ports in use with the client role, so the index is a rank among clients and not
// a slot in Ports. With a single client port, index 0 finds it wherever it sits and index 1 gives
// NULL.
PPORT_BLOCK MlmeSyncGetP2pRolePort(PADAPTER_BLOCK adapter, ULONG index) {
    if (adapter == NULL || index > 1) return NULL;
    ULONG seen = 0;
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p != NULL && p->InUse && p->PortType == PORT_TYPE_P2P_CLIENT) {
            if (seen == index) return p;
            seen++;
        }
    }
    return NULL;
}

// The cancelled result is dropped, so a caller does not learn whether the timer was still pending.
static void CancelTimer(PPORT_BLOCK port, ULONG which) {
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(&port->Mlme.Timers.Timer[which], &cancelled);
}

// System time in units of 100 ns, the unit in which the last beacon time is stored.
static ULONG64 Now(void) {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return (ULONG64)t.QuadPart;
}

// The active BSS record takes what the join learnt (step 3 of link up).
static void TakeActiveRecord(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    const MLME_JOIN_INFO* j = &c->Join;
    port->Conn.SsidLen = j->SsidLen;
    // Cleared first because the copy writes just SsidLen bytes; the tail of a longer, earlier SSID
    // would otherwise stay behind the new one.
    MemoryZero(port->Conn.Ssid, sizeof(port->Conn.Ssid));
    MemoryCopy(port->Conn.Ssid, j->Ssid, j->SsidLen);
    PortSetBssid(port, j->Bssid);
    c->ActiveAid = j->Aid;
    c->ActiveCapability = j->CapabilityInfo;
    port->Conn.BeaconPeriod = j->BeaconPeriod;
    MemoryCopy(c->ActiveRates, j->SupRate, sizeof(c->ActiveRates));
    c->ActiveRatesLen = j->SupRateLen;
    MemoryCopy(c->ActiveExtRates, j->ExtRate, sizeof(c->ActiveExtRates));
    c->ActiveExtRatesLen = j->ExtRateLen;
    // The rate update of the link reads the BSS's rates from the PHY record.
    {
        PHY_CONTEXT* phy = &adapter->Phy;
        // Lengths are cut to the size of the PHY arrays, and the cut value is what gets stored, so
        // a reader that trusts the stored length stays inside the array.
        const UCHAR sup = j->SupRateLen <= sizeof(phy->BssSupRate) ? j->SupRateLen : (UCHAR)sizeof(phy->BssSupRate);
        const UCHAR ext = j->ExtRateLen <= sizeof(phy->BssExtRate) ? j->ExtRateLen : (UCHAR)sizeof(phy->BssExtRate);
        MemoryZero(phy->BssSupRate, sizeof(phy->BssSupRate));
        MemoryZero(phy->BssExtRate, sizeof(phy->BssExtRate));
        MemoryCopy(phy->BssSupRate, j->SupRate, sup);
        MemoryCopy(phy->BssExtRate, j->ExtRate, ext);
        phy->BssSupRateLen = sup;
        phy->BssExtRateLen = ext;
    }
    MemoryCopy(port->Conn.QosRecord, j->QosRecord, sizeof(port->Conn.QosRecord));
    MemoryCopy(port->Conn.QbssLoad, j->QbssLoad, sizeof(port->Conn.QbssLoad));
    // The HT capability bytes arrive low byte first, as 802.11 sends them.
    USHORT cap = (USHORT)(j->HtCapability[0] | (j->HtCapability[1] << 8));
    // The top six bits of the word are kept and the low ten rebuilt. With cap 0x016E, bit 1 moves
    // down to bit 0, the mask 0x03FC leaves 0x016C, and the low part becomes 0x016D.
    USHORT w = (USHORT)(c->ActiveHtWord & 0xFC00u);
    w |= (USHORT)((cap >> 1) & 0x1u);     // 40 MHz supported
    w |= (USHORT)(cap & 0x03FCu);         // SM power save, greenfield, short GI, STBC
    c->ActiveHtWord = w;
    // The low three bits of AddHtInfo[1] go to bits 5 to 7, and the low five bits of the byte
    // stay: 0x05 gives 0xA0 in the upper part.
    c->ActiveHtByte = (UCHAR)((c->ActiveHtByte & 0x1Fu) | ((j->AddHtInfo[1] & 0x07u) << 5));
    port->Conn.MultiChannelCopy = port->Channel;
    // VHT counts when both sides have it. Otherwise just the flag is cleared; the VHT arrays keep
    // older bytes, so a reader has to test the flag first.
    if (port->VhtCapable == 1 && j->VhtFlag) {
        c->ActiveVhtFlag = 1;
        MemoryCopy(c->ActiveVhtCapability, j->VhtCapability, sizeof(c->ActiveVhtCapability));
        MemoryCopy(c->ActiveVhtOperation, j->VhtOperation, sizeof(c->ActiveVhtOperation));
        // Bytes 3 and 4 of the VHT operation element hold the basic MCS map, low byte first: 0xFC,
        // 0xFF reads as 0xFFFC. It is then combined with the port's own receive map.
        USHORT basic = (USHORT)(j->VhtOperation[3] | (j->VhtOperation[4] << 8));
        VhtGetMcsMapIntersection(&c->ActiveVhtMcsMap, port->Phy.VhtCap.RxMcsMap, basic);
    } else {
        c->ActiveVhtFlag = 0;
    }
}

// Bandwidth and central channel of the link (step 7).
static void DecideBandwidth(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY ap) {
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    const MLME_JOIN_INFO* j = &c->Join;
    // Bit 1 of the HT capability says that the access point supports 40 MHz.
    BOOLEAN forty = (j->HtCapability[0] & 0x02u) != 0;
    UCHAR bw = PHY_BW_20;
    if (j->VhtFlag) {
        UCHAR width = j->VhtOperation[0];
        // For a VHT access point the width byte decides. Width 1 gives 80 MHz, with the centre
        // channel taken from the next byte. Width 0 gives 40 MHz if the HT bit allows it and
        // leaves CentralChannel as the join set it. Without that bit the link is 20 MHz and the
        // centre is the primary channel.
        if (width == 1) {
            bw = PHY_BW_80;
            port->CentralChannel = j->VhtOperation[1];
        } else if (width == 0 && forty) {
            bw = PHY_BW_40;
        } else {
            port->CentralChannel = port->Channel;
        }
        WRITE_PHY_CFG_BW(adapter, ap->Phy.DataRate, bw);
        ap->Phy.VhtBandwidth = bw;
    } else if (forty) {
        // With both low bits of FortyMhzWord set, the bandwidth the port already has is kept; in
        // the other cases an HT access point with 40 MHz support gives 40 MHz.
        bw = ((c->FortyMhzWord & 0x03u) == 0x03u) ? port->Phy.Bandwidth : (UCHAR)PHY_BW_40;
    } else {
        port->CentralChannel = port->Channel;
    }
    port->Phy.Bandwidth = bw;
    port->Conn.Bandwidth = bw;
    // Bit 1 is cleared after the test above has read it. Cleared earlier, that test could not find
    // both bits set, and the port's own bandwidth would not be kept.
    c->FortyMhzWord &= (UCHAR)~0x02u;
}

// Runs once the access point has a MAC table entry; without one it logs an error and returns
// before the connected flags are set. Firmware command failures are logged and do not stop the
// sequence, so the port counts as connected even when a command failed.
void MlmeCntLinkUp(PPORT_BLOCK port, ULONG linkKind) {
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    PMLME_JOIN_INFO j = &c->Join;
    port->TxBlocked.Store(0);
    if (linkKind != LINK_KIND_INFRA) {
        DBG_WARN(DBG_COMP_CONNECT, "link kind %u not brought up", (unsigned)linkKind);
        return;
    }
    port->Conn.HtCapChanged = 0;
    // A time-out left from an earlier leave would otherwise expire while the new link is up.
    CancelTimer(port, MLME_TIMER_DISASSOC_TIMEOUT);
    port->Conn.FtProgress[1] = port->Conn.FtProgress[2] = 0;
    // A P2P client finds its entry's index through the P2P code, a station through its role type.
    // The same index serves the HT/VHT rate update and the block-ack entries further down.
    UCHAR wlan = (port->SubMode == PORT_SUBTYPE_P2P_CLIENT) ? P2pGetClientWcid(adapter, port)
                                                             : MlmeSyncGetWlanIdxByRoleType(port, 1);
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedWlanIdx(port, wlan);
    if (ap == NULL) {
        DBG_ERROR(DBG_COMP_CONNECT, "link up of port %u without the access point's entry", (unsigned)port->PortNumber);
        return;
    }
    PPORT_BLOCK first = adapter->Ports[0];
    // The active record is shared by the adapter, so another port may take it only if port 0 is
    // absent or not connected, or if port 0 has a station link and this port is a P2P client. A
    // second station port, for example, leaves the record of a connected port 0 alone.
    if (port->PortNumber == 0 || first == NULL ||
        (PortFlagsWhole(first) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_OTHER_CONNECTED)) == 0 ||
        ((PortFlagsWhole(first) & PORT_FLAG_STA_CONNECTED) != 0 && port->PortType == PORT_TYPE_P2P_CLIENT)) {
        TakeActiveRecord(adapter, port);
    }
    P2pCopySettingsWhenLinkup(adapter, port);
    j->ConnectSortFlag = 0;
    // The block bit depends on the band: channel 6 tests 0x100, channel 36 tests 0x200. When it is
    // set, the port's centre falls back to the primary channel and the two low HT capability bits
    // are dropped, before the bandwidth is decided.
    if (port->WirelessMode >= 5 && port->WirelessMode <= 12 &&
        (c->FortyMhzBlock & ((port->Channel <= 14) ? 0x100u : 0x200u)) != 0) {
        port->CentralChannel = port->Channel;
        port->HtCapabilityInfo[0] &= (USHORT)~0x0003u;
    }
    // The two connected flags stand for different kinds of link, so the other one is taken off
    // before the station flag goes on.
    PortFlagsClear(port, PORT_FLAG_OTHER_CONNECTED);
    PortFlagsSet(port, PORT_FLAG_STA_CONNECTED);
    // The receive path (on the interrupt's thread) takes the link's data from here on.
    (void)InterlockedOr((volatile LONG*)&port->ConnectionFlags, (LONG)(PORT_CONN_INFRA | PORT_CONN_DATA_ENABLED));
    DecideBandwidth(adapter, port, ap);
    ap->Valid = 1;
    AsicSetEdcaParm(adapter, port, &j->Edca, 1);
    AsicUpdateProtect(adapter, port, NULL, 0x3F, 1, 0);
    // Power save is set just for a plain station port and when the registry enables it. The
    // argument is 2 if the connection allows power save, else 0.
    if (adapter->Registry.PsEnable != 0 && port->SubMode == PORT_SUBTYPE_STATION) {
        NTSTATUS s = KqCmdSetPowerCtrl(adapter, port, c->PsAllowed ? 2 : 0);
        if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_CONNECT, "link up: power-save command failed: 0x%08x", (unsigned)s);
    }
    // The rate updates come after the join record was copied and the bandwidth fixed, since they
    // build on both.
    MlmeUpdateTxRates(adapter, port, 1);
    MlmeUpdateHtVhtTxRates(adapter, port, wlan);
    // A Wi-Fi Direct client lets the channel held for its join go unless a
    // second connection starts on it in a while.  (The station's own link
    // keeps its grant: the multichannel work decides that side.)
    if (port->PortType == PORT_TYPE_P2P_CLIENT && MultiChannelPrivAbortDecision(adapter, port) &&
        adapter->FwEvent.Grant.GrantFlag.Load() == 1) {
        NTSTATUS released = KqCmdChPrivilage(adapter, port, adapter->FwEvent.Grant.ReleaseChannel, 1, 0, 0, NULL, 0, 0);
        if (!NT_SUCCESS(released)) DBG_WARN(DBG_COMP_CONNECT, "link up: channel not released: 0x%08x", (unsigned)released);
    }
    P2pClientLinkUp(adapter, port);
    // Beacon loss is counted from this moment. With the time of an earlier link still in place,
    // the check could report a loss at once.
    WriteULong64Release(&adapter->Recv.LastBeaconTime, Now());   // read by the beacon-loss check
    PortFlagsSet(port, PORT_FLAG_MEDIA_CONNECTED);
    MultiChannelLinkUpPending(adapter, port);
    // The firmware learns the BSS and the station; failures are traced and
    // the link goes on as the host expects.
    NTSTATUS status = KqCmdSetBssInfo(adapter, port);
    if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_CONNECT, "link up: BSS information failed: 0x%08x", (unsigned)status);
    status = KqCmdSendStaRecUpdate(adapter, port, ap, NULL);
    if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_CONNECT, "link up: station record failed: 0x%08x", (unsigned)status);
    // The join reset the access point's entry: the host's static WEP keys
    // serve the new access point.
    MlmeInfoInstallStaticWepKeys(adapter, port);
    if (port->PortType == PORT_TYPE_STATION && port->Cfg.ApsdCapable && j->Edca.Copied[EDCA_COPIED_UAPSD]) {
        status = KqCmdSetWmmPsTestParms(adapter, port);
        if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_CONNECT, "link up: WMM power-save test failed: 0x%08x", (unsigned)status);
    }
    MultiChannelLinkUp(adapter, port);
    {
        // Address and states change under the table's write lock, so a reader holding the lock
        // does not meet a half-filled entry.
        LOCK_STATE_EX state;
        MacTableWriteEnter(adapter, &state);
        MacTableStoreAddress(ap, port->CurrentBssid);
        ap->Valid = 1;
        ap->Adapter = adapter;
        ap->AssocState = 2;
        ap->StaRecState = 2;
        // Bits 8 to 15 of BaCapability are the buffer size. The value 0x14000 gives 0x40, or 64,
        // and its bit 16 also passes the block-ack test below.
        ap->BaBufferSize = (UCHAR)(port->Cfg.BaCapability >> 8);
        MacTableWriteLeave(adapter, &state);
    }
    if ((port->Cfg.BaCapability & 0x10000u) != 0 && j->HtFlag == 1) {
        // The session set names all sixteen TIDs; the tables hold agreements
        // for the eight user priorities, so only those get an entry.
        for (UCHAR tid = 0; tid < 16; tid++) {
            if (tid < BA_TID_COUNT) BATableInsertEntry(adapter, port, wlan, 0, 1, tid, ap->BaBufferSize, 3, 0);
            // The bitmap gets a bit for every pass, so it ends as 0xFFFF even though the table
            // receives fewer entries.
            ap->BaRecTidBitmap |= (USHORT)(1u << tid);
        }
    }
    if (j->VendorValue != 0) ap->FlagWord |= 0x2000u;
    // Second protection update, now with the access point's HT information; the first one, above,
    // passed none. Bit 2 of AddHtInfo[2] goes along as 0 or 1.
    if (j->HtFlag == 1) {
        AsicUpdateProtect(adapter, port, j->AddHtInfo, 0x3C, 0, (UCHAR)((j->AddHtInfo[2] >> 2) & 1u));
    }
    // The entry's rate word from the port's, with the limits of the link.
    ULONG rate = ap->Phy.DataRate;
    // The new rate word is built in a local variable and stored once at the end, so the entry does
    // not show a mixture of old and new fields.
    ULONG own = port->TxRate;
    WRITE_PHY_CFG_MODE(adapter, rate, READ_PHY_CFG_MODE(adapter, own));
    WRITE_PHY_CFG_MCS(adapter, rate, READ_PHY_CFG_MCS(adapter, own));
    WRITE_PHY_CFG_BW(adapter, rate, READ_PHY_CFG_BW(adapter, own));
    WRITE_PHY_CFG_SHORT_GI(adapter, rate, READ_PHY_CFG_SHORT_GI(adapter, own));
    ULONG stbc = READ_PHY_CFG_STBC(adapter, own);
    // MCS 32 is sent without short GI. This has to follow the copy of the port's short GI bit,
    // which would set it again.
    if (READ_PHY_CFG_MCS(adapter, rate) == 32) WRITE_PHY_CFG_SHORT_GI(adapter, rate, 0);
    // STBC needs two transmit antennas, counted in the high nibble of AntennaConfig: 0x11 means
    // one and turns it off, 0x22 means two and leaves it.
    if (stbc == 1 && ((adapter->Defaults.AntennaConfig >> 4) & 0x0Fu) < 2) stbc = 0;
    // Without VHT, STBC survives for MCS 0 to 7, the single-stream rates, and is dropped from 8
    // on. A VHT port is judged by its NSS field instead.
    if (port->VhtCapable == 1 ? READ_PHY_CFG_NSS(adapter, rate) == 0 : READ_PHY_CFG_MCS(adapter, rate) > 7) stbc = 0;
    WRITE_PHY_CFG_STBC(adapter, rate, stbc);
    ap->Phy.DataRate = rate;
    c->AssocRetry = 0;
    // A new link reports its own quality and speed, whatever the last link left.
    port->Conn.LastLinkQuality = 0;
    port->Wdi.Conn.LastLinkQuality = 0;
    port->Phy.LinkQuality = 0;
    (void)PlatformIndicateLinkQuality(adapter, port);
    port->Conn.LastLinkSpeed = 0;
    port->Wdi.Conn.LinkSpeed = 0;
    (void)PlatformIndicateLinkSpeed(adapter, port, 1);
    WdiEventIndicateLinkStateChange(adapter, port);
    MemoryCopy(port->Conn.PrevApAddress, port->CurrentBssid, 6);
    if (port->Mlme.WpsState == 2) port->Mlme.WpsState = 5;
    // A WPS identity request that came before the link goes to the MLME now.
    RecvReleaseHeldIdentity(adapter, port);
    // 20/40 coexistence: a 2.4 GHz HT link whose access point manages it
    // records the overlapping BSSs the scans hear.
    if ((port->Cfg.BaCapability & 0x08000000u) != 0 && port->Channel <= 14 && j->HtFlag == 1 &&
        (j->ExtCapability[0] & 0x01u) != 0 && (PortFlagsWhole(port) & PORT_FLAG_COEX_2040) == 0) {
        // The flag limits this to once per link. Link down tests the same flag to remove the
        // channel marks and reset the table, so flag and marks have to be set together.
        PortFlagsSet(port, PORT_FLAG_COEX_2040);
        MlmeSyncSetCoexScanChannels(adapter);
    }
    status = KqCmdSetPmIndicateBssConnected(adapter, port);
    if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_CONNECT, "link up: BSS-connected failed: 0x%08x", (unsigned)status);
    // A Wi-Fi Direct link the host asked to keep responsive keeps the
    // station out of power save too.
    if (port->SubMode == PORT_SUBTYPE_STATION && (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0 &&
        IsPortConnectionQualitySet(adapter)) {
        // Sent after the earlier power-save command, so this 0 replaces a 2 sent there.
        status = KqCmdSetPowerCtrl(adapter, port, 0);
        if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_CONNECT, "link up: power save not left: 0x%08x", (unsigned)status);
    }
    c->LinkUps++;
    DBG_INFO(DBG_COMP_CONNECT, "link up on port %u: channel %u, central %u, bandwidth %u", (unsigned)port->PortNumber,
             (unsigned)port->Channel, (unsigned)port->CentralChannel, (unsigned)port->Phy.Bandwidth);
    // Last: once the host hears of the connection it may drop it at once.
    if (c->ConnectionIndicated == 0) {
        // The flags change before the call, because the host may react from within it; set
        // afterwards, they could overwrite what that reaction stored. A link up that finds the
        // connection already indicated skips this.
        c->ConnectionIndicated = 1;
        c->ConnectPending = 0;
        c->ConnectAttemptCounter = 0;
        PlatformIndicateConnectionCompletion(adapter, port, 0, 0x4E);
    }
}

// May be called for a port without a link. The first part, which ends a pending leave, a join and
// held frames, runs in any case; the rest needs PORT_FLAG_STA_CONNECTED. As that flag is cleared
// early, a repeated call stops at the test.
void MlmeCntLinkDown(PPORT_BLOCK port, UCHAR flag) {
    if (port == NULL || port->Adapter == NULL) return;
    port->TxBlocked.Store(0);
    PADAPTER_BLOCK adapter = port->Adapter;
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    PMLME_JOIN_INFO j = &c->Join;
    // Role 1 looks up the station's entry and role 2 the P2P client's; other port types use index
    // 1 directly.
    UCHAR wlan = (port->PortType == PORT_TYPE_STATION) ? MlmeSyncGetWlanIdxByRoleType(port, 1)
                 : (port->PortType == PORT_TYPE_P2P_CLIENT) ? MlmeSyncGetWlanIdxByRoleType(port, 2)
                                                            : (UCHAR)1;
    if (port->PortType == PORT_TYPE_STATION) adapter->Mlme.PortSecured = 0;
    // The link is gone: a leave still waiting on its time-out has nothing
    // left to wait for, and the machine must be idle for the next association.
    if (port->Mlme.AssocMachine.CurrState == DISASSOC_WAIT_RSP)
        MlmeAssocRestart(adapter, port);
    else
        CancelTimer(port, MLME_TIMER_DISASSOC_TIMEOUT);
    // A join of this port still under way ends here: its grant and its
    // beacon time-out find nothing to do.
    MlmeSyncJoinAbandon(port);
    c->FortyMhzWord &= (UCHAR)~0x02u;
    // Nothing held for an association outlives the link.
    RecvHoldIdentity(port, 0);
    if (port->PortType == PORT_TYPE_STATION) {
        RecvReleaseHeldEapol(adapter, port, 0);
        XmitReleaseEapolStartHold(adapter);
    }
    // Fetched before the table entry is deleted below; the peer timer and the key state still need
    // to know whether there was one.
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedWlanIdx(port, wlan);
    // The other kind of link has no teardown of its own here: its flag and BSS entry go, and
    // MEDIA_CONNECTED is cleared if the radio is off.
    if ((PortFlagsWhole(port) & PORT_FLAG_OTHER_CONNECTED) != 0) {
        PortFlagsClear(port, PORT_FLAG_OTHER_CONNECTED);
        BssTableDeleteEntry(&adapter->Mlme.ScanTab, port->CurrentBssid, port->Channel);
        if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) PortFlagsClear(port, PORT_FLAG_MEDIA_CONNECTED);
        j->HtFlag = 0;
    }
    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0) {
        DBG_VERBOSE(DBG_COMP_CONNECT, "link down of port %u: not connected", (unsigned)port->PortNumber);
        return;
    }
    // The peer timer is stopped before its entry is reset, so that it does not expire on an entry
    // that no longer describes this peer.
    if (ap != NULL) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(&ap->PeerTimer, &cancelled);
    }
    // Cleared before the multichannel, P2P and firmware steps, so those see the port as
    // disconnected.
    PortFlagsClear(port, PORT_FLAG_STA_CONNECTED | PORT_FLAG_MEDIA_CONNECTED);
    MultiChannelLinkDown(adapter, port);
    P2pNoaLinkDown(adapter, port);
    (void)InterlockedAnd((volatile LONG*)&port->ConnectionFlags, (LONG) ~(PORT_CONN_INFRA | PORT_CONN_DATA_ENABLED));
    // SSID and BSSID are saved here because both are wiped further down.
    MemoryZero(port->Conn.LastSsid, sizeof(port->Conn.LastSsid));
    MemoryCopy(port->Conn.LastSsid, port->Conn.Ssid, port->Conn.SsidLen);
    port->Conn.LastSsidLen = port->Conn.SsidLen;
    MemoryCopy(port->Conn.PrevApAddress, port->CurrentBssid, 6);
    if (c->SsidChanged == 1) {
        c->SsidChanged = 0;   // a disconnect for another network keeps the BSS
    } else if (!(port->Conn.FtFlag == 1 && port->Conn.FtWord == 1)) {
        BssTableDeleteEntryEx(&adapter->Mlme.ScanTab, port->CurrentBssid, port->Channel, port->Conn.Ssid,
                              port->Conn.SsidLen);
        BssRepositTableDeleteEntryEx(adapter, port->CurrentBssid, port->Channel, port->Conn.Ssid, port->Conn.SsidLen);
        (void)MlmeUpdateRepositTabFromScanTab(adapter);
    }
    PortFlagsClear(port, PORT_FLAG_ERP_PROTECTION | PORT_FLAG_NON_ERP_PRESENT);
    static const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};
    // An all-zero BSSID means that no access point is set, and the lookup is skipped.
    if (!MemoryEqual(port->CurrentBssid, kZero, 6)) {
        PMAC_TABLE_ENTRY e = MacTableLookup(adapter, port, port->CurrentBssid);
        if (e != NULL) (void)MacTableDeleteAndResetEntry(adapter, port, e->WlanIndex, port->CurrentBssid, FALSE);
    }
    // The channel is given back just when a grant is held.
    if (adapter->FwEvent.Grant.GrantFlag.Load() == 1) {
        (void)KqCmdChPrivilage(adapter, port, adapter->FwEvent.Grant.ReleaseChannel, 1, 0, 0, NULL, 0, 0);
    }
    (void)KqCmdPmIndicateBssAbort(adapter, port);
    (void)KqCmdSetBssInfo(adapter, port);
    // Open and shared-key links skip this, which leaves static WEP keys to serve the next link.
    if (port->Defaults.AuthAlgorithm > BSS_AUTH_SHARED) MlmeInfoWPARemoveAllKeys(adapter, port);
    if (MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) != NULL) {
        (void)KqCmdSendStaRecRemove(adapter, 1, 27, port->BssIndex);
    } else {
        DBG_VERBOSE(DBG_COMP_CONNECT, "link down: no station record of the port's role");
    }
    if (port->PortType == PORT_TYPE_P2P_CLIENT) P2pMsMlmeCntLinkDown(adapter, port, flag);
    {
        // The device's return to its listen channel after a station switch
        // is not due any more.
        PPORT_BLOCK device = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
        if (device != NULL && device->P2p.ListenSuspended == 1) CancelTimer(device, MLME_TIMER_P2P_LISTEN_STA_SWITCH);
    }
    // From here on the link's identity is gone; steps that need the BSSID or SSID belong above
    // this line.
    PortSetBssid(port, NULL);
    MemoryZero(port->Conn.Ssid, sizeof(port->Conn.Ssid));
    port->Conn.SsidLen = 0;
    port->Conn.DfsResumeTime = 0;
    MemoryZero(j->HtCapability, sizeof(j->HtCapability));
    j->HtCapabilityLen = 0;
    MemoryZero(j->AddHtInfo, sizeof(j->AddHtInfo));
    j->VhtFlag = 0;
    MemoryZero(j->VhtCapability, sizeof(j->VhtCapability));
    MemoryZero(j->VhtOperation, sizeof(j->VhtOperation));
    MemoryZero(j->ExtCapability, sizeof(j->ExtCapability));
    j->ConnectSortFlag = 0;
    j->NewExtChannelOffset = 0xFF;
    c->ActiveVhtFlag = 0;
    MemoryZero(c->ActiveVhtCapability, sizeof(c->ActiveVhtCapability));
    MemoryZero(c->ActiveVhtOperation, sizeof(c->ActiveVhtOperation));
    c->ActiveVhtMcsMap = 0;
    adapter->Phy.HtActive = 0;
    adapter->Phy.VhtActive = 0;
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    // Phases 1 to 5 fall back to 1 with their time cleared, so 3 becomes 1; 0 and values above 5
    // stay as they are.
    if (ac->AssocPhase >= 1 && ac->AssocPhase <= 5) {
        ac->AssocPhase = 1;
        ac->AssocPhaseTime.QuadPart = 0;
    }
    // A P2P client keeps its key state in the port, while other links use the adapter-wide
    // handshake state.
    if (ap != NULL && wlan == MlmeSyncGetWlanIdxByRoleType(port, 2)) {
        port->Conn.KeyState = 2;
    } else {
        c->KeyHandshake = 2;
    }
    for (ULONG i = 0; i < 3; i++) {
        port->Conn.Rssi[i] = LINK_RSSI_RESET;
        // The second array holds the signal times eight: -100 becomes -800, which needs the SHORT.
        port->Conn.RssiX8[i] = (SHORT)(LINK_RSSI_RESET * 8);
    }
    RecvResetPortSignal(port, LINK_RSSI_RESET);
    // The protection registers are not touched while the adapter is in low power.
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_LOW_POWER)) AsicUpdateProtect(adapter, port, NULL, 0x3F, 1, 0);
    port->Conn.JoinInProgress = 1;
    // 20/40 coexistence ends with the link.
    if ((PortFlagsWhole(port) & PORT_FLAG_COEX_2040) != 0) {
        port->Coex.ReportPending = 0;
        PortFlagsClear(port, PORT_FLAG_COEX_2040);
        Coex2040TableReset(adapter, port);
        MlmeSyncClearCoexScanChannels(adapter);
    }
    c->LinkDowns++;
    DBG_INFO(DBG_COMP_CONNECT, "link down on port %u", (unsigned)port->PortNumber);
}

// Just leaves a mark on the port, and does nothing when the bit is 0; the link itself is not taken
// down here.
void MlmeBeaconLossMarkPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR hlkBit20) {
    KQ_UNUSED(adapter);
    if (port == NULL || !hlkBit20) return;
    port->Conn.BeaconLoss = 1;
    port->Conn.BeaconLossValue = 0;
}
