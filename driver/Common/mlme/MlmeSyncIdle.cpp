// The sync machine's idle state (see MlmeSyncIdle.h).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeSyncIdle.h"
#include "Common/FwCmdBuilder.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeLink.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/RegDomain.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pProbe.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonHifPower.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pNoa.h"

// Gathers one parsed beacon into the parameter block that BssTableSetEntry takes. The block
// borrows its pointers: they lead into `r`, into the caller's `md` bytes and into the queued
// frame, so all three must outlive `p`. Absent elements are passed as NULL.
static void FillParams(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* e, const BEACON_PARSE_RESULT* r,
                       ULONG len, BSS_ENTRY_PARAMS* p, UCHAR md[4]) {
    MemoryZero(p, sizeof(*p));
    p->Bssid = r->Bssid;
    p->Ssid = r->Ssid;
    p->SsidLen = r->SsidLen;
    p->BssType = r->BssType;
    p->BeaconPeriod = r->BeaconPeriod;
    p->CfValid = r->CfPresent;
    p->CfpCount = r->CfpCount;
    p->CfpPeriod = r->CfpPeriod;
    p->CfpMaxDuration = r->CfpMaxDuration;
    p->CfpDurRemaining = r->CfpDurRemaining;
    p->AtimWin = r->AtimWin;
    p->CapabilityInfo = r->CapabilityInfo;
    p->SupRate = r->SupRate;
    p->SupRateLen = r->SupRateLen;
    p->ExtRate = r->ExtRate;
    p->ExtRateLen = r->ExtRateLen;
    // Either form of the HT capability, standard or pre-N, fills the same array, so one non-zero
    // length is enough to pass it on.
    p->HtCapability = (r->HtCapabilityLen != 0 || r->PreNHtCapabilityLen != 0) ? r->HtCapability : NULL;
    p->AddHtInfo = (r->AddHtInfoLen != 0) ? r->AddHtInfo : NULL;
    p->VhtCapability = r->VhtPresent ? r->VhtCapability : NULL;
    p->VhtOperation = r->VhtPresent ? r->VhtOperation : NULL;
    p->Channel = r->Channel;
    p->NewExtChannelOffset = r->NewExtChannelOffset;
    // The overall value is the strongest of the three chains. The two per-chain fields are
    // numbered from 1, so Rssi1 takes chain 0 and Rssi2 takes chain 1.
    p->Rssi = MlmeSyncStrongestChainRssi(adapter, e->Rssi0, e->Rssi1, e->Rssi2);
    p->Rssi1 = e->Rssi0;
    p->Rssi2 = e->Rssi1;
    // The signal counts as an update only when the frame was received on the BSS's own channel. A
    // beacon of a channel 6 BSS picked up while tuned to channel 5 gives 0.
    p->RssiUpdate = (r->Channel == e->Channel) ? 1 : 0;
    p->TimeStamp = r->TimeStamp;
    p->WpsBeaconIE = r->WpsBeaconIELen ? r->WpsBeaconIE : NULL;
    p->WpsBeaconIELen = r->WpsBeaconIELen;
    p->WpsProbeRspIE = r->WpsProbeRspIELen ? r->WpsProbeRspIE : NULL;
    p->WpsProbeRspIELen = r->WpsProbeRspIELen;
    p->VarIEs = r->VarIEs;
    p->VarIELen = r->VarIELen;
    // Four bytes: present flag, domain id low byte first, FT capability. An Mdid of 0x1234 is
    // stored as 0x34, 0x12.
    md[0] = r->MdPresent;
    md[1] = (UCHAR)r->Mdid;
    md[2] = (UCHAR)(r->Mdid >> 8);
    md[3] = r->FtCapability;
    p->MobilityDomain = r->MdPresent ? md : NULL;
    p->IsBeacon = (r->Subtype == MGMT_SUBTYPE_BEACON) ? 1 : 0;
    p->CountryCode = r->Country;
    p->Frame = e->Msg;
    p->FrameLen = len;
}

// A beacon of the connected BSS (step 12 of the idle-state handling).
static void OwnBssBeacon(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const BEACON_PARSE_RESULT* r, LONG cand) {
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    BOOLEAN changed = FALSE;
    LARGE_INTEGER heard;
    KeQuerySystemTime(&heard);
    // Stamped before the access point's entry is looked up, so the beacon counts as heard even
    // when that lookup gives NULL.
    WriteULong64Release(&adapter->Recv.LastBeaconTime, (ULONG64)heard.QuadPart);
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, 1);
    // The access point's operating mode notification, on a VHT link.
    if (port->Mlme.VhtEnabled == 1 && r->OpModeNotifPresent && (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0 &&
        ap != NULL && ap->Phy.VhtPresent != 0) {
        // The notification byte splits into width (bits 0-1), stream field (bits 4-6) and type
        // (bit 7): 0x91 gives 1, 1 and 1.
        PeerVHTOperatingModeNotificationAction(adapter, port, (UCHAR)(r->OpModeNotif & 3u),
                                               (UCHAR)((r->OpModeNotif >> 4) & 7u), (UCHAR)(r->OpModeNotif >> 7));
    }
    UCHAR newCh = r->ChannelSwitch[1];
    // Only the last three counts of an announced switch are acted on; at a count of 5 the beacon
    // is handled as an ordinary one. Once port->Channel holds the new channel, further
    // announcements of it no longer match.
    BOOLEAN pending = newCh != 0 && newCh != port->Channel && r->ChannelSwitch[2] <= 3;
    if (pending) {
        if (ap != NULL) {
            if (cand >= 0) c->Candidates.BssEntry[cand].Channel = newCh;
            port->Channel = newCh;
            // The stored operation elements describe the old channel. With them zeroed, the first
            // beacon carrying a non-zero width or offset there differs from the stored value and
            // is taken over below.
            MemoryZero(ap->Assoc.HtOperation, sizeof(ap->Assoc.HtOperation));
            MemoryZero(&ap->Assoc.VhtOperation, sizeof(ap->Assoc.VhtOperation));
            // A width of 0xFF selects the plain case, where the centre is the announced channel
            // itself; otherwise segment 0 is the centre.
            if (r->WideBwChannelSwitch[0] != 0xFF) {
                port->CentralChannel = r->WideBwChannelSwitch[1];
                ap->Assoc.VhtOperation.ChannelWidth = r->WideBwChannelSwitch[0];
            } else {
                port->CentralChannel = newCh;
            }
            port->Conn.DfsResumeTime = 90;
            (void)KqCmdSetBssRlmParam(adapter, port);
        }
        // Leaves even when no access point entry was found, because the rest of this beacon still
        // describes the channel being left.
        return;
    }
    // The low three bits of this byte are the secondary channel offset and the channel width. XOR
    // leaves only differing bits: stored 0x05 against a received 0x00 gives 5, so those bits are
    // replaced and the upper five kept.
    if (ap != NULL && r->AddHtInfoLen != 0 &&
        ((ap->Assoc.HtOperation[1] ^ r->AddHtInfo[1]) & 0x07u) != 0) {
        ap->Assoc.HtOperation[1] = (UCHAR)((ap->Assoc.HtOperation[1] & ~0x07u) | (r->AddHtInfo[1] & 0x07u));
        changed = TRUE;
    }
    // Whole-entry copy, so ConnectedBss also receives the RSSI, beacon period and ATIM window the
    // caller wrote into the candidate just before.
    if (cand >= 0) MemoryCopy(&port->Conn.ConnectedBss, &c->Candidates.BssEntry[cand], sizeof(BSS_ENTRY));
    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0 && ap != NULL) {
        // ERP protection on 2.4 GHz channels.
        if (port->Channel <= 14) {
            // A setting of 1 forces protection, 0 follows the access point's use-protection bit
            // (0x02), and other values keep it off.
            BOOLEAN want = adapter->Registry.BgProtection == 1 ||
                           (adapter->Registry.BgProtection == 0 && (r->Erp & 0x02u) != 0);
            BOOLEAN have = (PortFlagsWhole(port) & PORT_FLAG_ERP_PROTECTION) != 0;
            if (want != have) {
                if (want) {
                    PortFlagsSet(port, PORT_FLAG_ERP_PROTECTION);
                } else {
                    // The non-ERP flag has meaning only under protection, so both go together.
                    // Further down it is only ever set; this is the place in this routine where it
                    // is cleared.
                    PortFlagsClear(port, PORT_FLAG_ERP_PROTECTION | PORT_FLAG_NON_ERP_PRESENT);
                }
                AsicUpdateProtect(adapter, port, c->Join.AddHtInfo, 0x3F, 0, 0);
                changed = TRUE;
            }
            if ((PortFlagsWhole(port) & PORT_FLAG_ERP_PROTECTION) != 0 && (r->Erp & 0x01u) != 0) {
                PortFlagsSet(port, PORT_FLAG_NON_ERP_PRESENT);
            }
        }
        // HT protection mode and non-greenfield stations.
        if (r->AddHtInfoLen != 0 && ((c->Join.AddHtInfo[2] ^ r->AddHtInfo[2]) & 0x07u) != 0) {
            // Remembering the new bits is what stops the next identical beacon from programming
            // protection again. Bits 0-1 are the HT protection mode and bit 2 reports
            // non-greenfield stations; bit 2 is also passed on its own as the last argument.
            c->Join.AddHtInfo[2] = (UCHAR)((c->Join.AddHtInfo[2] & ~0x07u) | (r->AddHtInfo[2] & 0x07u));
            AsicUpdateProtect(adapter, port, c->Join.AddHtInfo, 0x3C, 0, (UCHAR)((r->AddHtInfo[2] >> 2) & 1u));
            changed = TRUE;
        }
        // The set count is four bits wide and wraps, so any difference, including 15 to 0, means
        // new parameters. The count is stored first, so one change programs the queues once.
        if ((PortFlagsWhole(port) & PORT_FLAG_WMM_IN_USE) != 0 && r->Edca.Valid &&
            r->Edca.Copied[EDCA_COPIED_SET_COUNT] != port->Conn.EdcaSetCount) {
            port->Conn.EdcaSetCount = r->Edca.Copied[EDCA_COPIED_SET_COUNT];
            AsicSetEdcaParm(adapter, port, &r->Edca, 1);
        }
        // A 40 MHz link whose access point went back to 20 MHz.
        if (r->AddHtInfoLen != 0 && port->WirelessMode >= 5 && port->Phy.Bandwidth == PHY_BW_40 &&
            (r->AddHtInfo[1] & 0x07u) == 0) {
            // Rate control, port and connection state must all drop to 20 MHz together, and the
            // centre returns to the primary channel. Setting port->Phy.Bandwidth also keeps this
            // branch from running again on the next beacon.
            WRITE_PHY_CFG_BW(adapter, ap->Phy.DataRate, PHY_BW_20);
            port->Phy.Bandwidth = PHY_BW_20;
            port->Conn.Bandwidth = PHY_BW_20;
            port->CentralChannel = port->Channel;
            c->ActiveHtWord &= (USHORT)~0x0001u;
            c->ActiveHtByte &= (UCHAR)~0xE0u;
            changed = TRUE;
        }
    }
    // One command covers every change gathered above, so it has to come after the last block that
    // edits the link state.
    if (changed) (void)KqCmdSetBssRlmParam(adapter, port);
}

// The connected BSS announced that it moves: the link goes down, the tables
// are emptied, and after a second the port follows to the new channel when
// the regulatory list has it.  (Messages of the machines stay queued: a
// confirm some machine waits for is not thrown away.)
static void ChannelSwitchLinkDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR newCh, LONG cand) {
    DBG_INFO(DBG_COMP_CONNECT, "port %u: the access point moves to channel %u", (unsigned)port->PortNumber,
             (unsigned)newCh);
    MlmeCntLinkDown(port, 0);
    BssTableInit(&adapter->Mlme.ScanTab);
    MlmeRepositTableReset(adapter);
    PlatformDelayMicroseconds(SYNC_CHANNEL_SWITCH_WAIT_US);
    // When the new channel is not permitted, the port keeps its old channel number and stays
    // disconnected.
    if (ChannelInChannelList(adapter, newCh)) {
        // `cand` indexes the Candidates table, not the scan table emptied above.
        if (cand >= 0 && cand < (LONG)MAX_LEN_OF_BSS_TABLE) adapter->Connect.Candidates.BssEntry[cand].Channel = newCh;
        port->Channel = newCh;
    }
}

// Handles a beacon heard outside a scan. After parsing, only frames from the connected BSS or with
// the port's SSID go on to the candidate table; the connected BSS's then update the link, and the
// others are also entered in the scan table.
void MlmeSyncPeerBeacon(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL || port->PortType == PORT_TYPE_SOFT_AP) return;
    if (adapter->ControlDevice.PrivateScan) {
        // The maintenance tool's SSID scan runs the firmware scan without the
        // sync machine: what it hears goes to the scan table as a scan's would.
        MlmeSyncPeerBeaconAtScanAction(adapter, e);
        return;
    }
    // From here on each way out must hand `r` back through MlmeSyncFreeParseBuffers, including the
    // early return of the channel switch. Without buffers the beacon is dropped.
    PBEACON_PARSE_RESULT r = MlmeSyncTakeParseBuffers(adapter);
    if (r == NULL) return;
    ULONG len = (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN;
    if (MlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, e->Msg, len, e->Channel, r)) {
        NdisCommonHifPowerNoteBeacon(adapter, r->Bssid);
        // A client of a Wi-Fi Direct group follows its group owner's absence.
        const BOOLEAN clientLink = adapter->P2p != NULL && (adapter->P2p->Flags & P2P_GROUP_FLAG_CLIENT_LINK) != 0;
        if ((port->P2p.P2pState == P2P_I_AM_CLIENT_OP || clientLink) &&
            (port->SubMode == PORT_SUBTYPE_P2P_CLIENT || port->SubMode == PORT_SUBTYPE_P2P_GO)) {
            PeerP2pBeacon(adapter, port, 0, e);
        }
        PMLME_CONNECT_CONTEXT c = &adapter->Connect;
        BOOLEAN own = MemoryEqual(r->Bssid, port->CurrentBssid, 6);
        // The length test keeps a port with no SSID from matching beacons that hide theirs with
        // length 0.
        BOOLEAN sameSsid = port->Conn.SsidLen != 0 && r->SsidLen == port->Conn.SsidLen &&
                           MemoryEqual(r->Ssid, port->Conn.Ssid, r->SsidLen);
        static const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};
        // An all-zero CurrentBssid means no BSS is joined, so a frame with a zero BSSID must not
        // pass for our own.
        if (MemoryEqual(port->CurrentBssid, kZero, 6)) own = FALSE;
        if (own || sameSsid) {
            // The primary channel in the HT operation element overrides the parsed one, with 0
            // ignored. This must precede FillParams and the table search, which both use
            // r->Channel.
            if (r->AddHtInfoLen != 0) r->Channel = r->AddHtInfo[0] ? r->AddHtInfo[0] : r->Channel;
            BSS_ENTRY_PARAMS p;
            UCHAR md[4];
            FillParams(adapter, e, r, len, &p, md);
            // The lookup needs both BSSID and channel to match; only a BSS not yet listed is
            // added. A negative result after that means there is no entry to work on.
            LONG cand = BssTableSearch(adapter, port, &c->Candidates, r->Bssid, r->Channel);
            if (cand < 0) cand = BssTableSetEntry(adapter, port, &c->Candidates, &p);
            if (cand >= 0 && cand < (LONG)MAX_LEN_OF_BSS_TABLE) {
                UCHAR newCh = r->ChannelSwitch[1];
                // A switch announced with "IEEE80211H" on takes the link down
                // and moves the port.  Only the connected BSS may do that: a
                // beacon that merely carries our SSID does not.
                if (own && port->Mlme.Ieee80211H == 1 && newCh != 0 && newCh != r->Channel) {
                    ChannelSwitchLinkDown(adapter, port, newCh, cand);
                    MlmeSyncFreeParseBuffers(r);
                    return;
                }
                PBSS_ENTRY ce = &c->Candidates.BssEntry[cand];
                // An entry that already existed gets just these three values refreshed here.
                ce->Rssi = p.Rssi;
                ce->BeaconPeriod = r->BeaconPeriod;
                ce->AtimWin = r->AtimWin;
                if (!own) {
                    (void)BssTableSetEntry(adapter, port, &adapter->Mlme.ScanTab, &p);
                } else {
                    OwnBssBeacon(adapter, port, r, cand);
                }
            }
        }
    }
    MlmeSyncFreeParseBuffers(r);
}

// Checks that a probe request opens with an SSID element (id 0) and then a supported rates element
// (id 1), both inside the frame. The address and SSID are written before the rates are checked, so
// the outputs may be filled even when the result is FALSE.
BOOLEAN MlmeSyncPeerProbeReqSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, UCHAR address[6],
                                   UCHAR ssid[32], PUCHAR ssidLen) {
    if (frame == NULL || length < 24 + 2) return FALSE;
    MemoryCopy(address, frame + 10, 6);
    ULONG at = 24;
    // The earlier length test makes both header bytes readable. An empty SSID is accepted; more
    // than 32 bytes would overrun the caller's array.
    if (frame[at] != 0 || frame[at + 1] > 32 || at + 2 + frame[at + 1] > length) return FALSE;
    *ssidLen = frame[at + 1];
    MemoryCopy(ssid, frame + at + 2, *ssidLen);
    at += 2u + frame[at + 1];
    // The bounds test must stay first, since it guards the two reads after it. With a 4-byte SSID
    // the rates element starts at 30, and eight rates need a frame of at least 40 bytes.
    if (at + 2 > length || frame[at] != 1 || at + 2 + frame[at + 1] > length) return FALSE;
    PPORT_BLOCK p0 = adapter->Ports[0];
    // 802.11a defines eight OFDM rates, so on such a port a shorter list is refused.
    if (p0 != NULL && p0->WirelessMode == PHY_11A && frame[at + 1] < 8) return FALSE;
    return TRUE;
}

void MlmeSyncPeerProbeReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    // Wi-Fi Direct device discovery: only parsed while the device searches,
    // answered while it listens.
    const ULONG discovery = port->P2p.DiscoveryState.Load();
    // Without a Wi-Fi Direct context the flags read as 0, so the flag test below simply fails.
    const ULONG p2pFlags = adapter->P2p != NULL ? adapter->P2p->Flags : 0;
    PPORT_BLOCK first = adapter->Ports[0];
    const BOOLEAN firstConnected = first != NULL && (first->ConnectionFlags & 1u) != 0;
    // Searching is tested first and wins over every answering condition. The last argument is 0 to
    // parse only and 1 to let the request be answered.
    if (discovery == P2P_SEARCH) {
        PeerP2pProbeReq(adapter, e, 0);
    } else if (discovery == P2P_LISTEN ||
               ((discovery == P2P_ENABLE_LISTEN_ONLY || discovery == P2P_IDLE) &&
                !AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) ||
               (p2pFlags & 0x00800000u) != 0 ||
               (firstConnected && (port->P2p.P2pState == P2P_CONNECT_IDLE || port->P2p.P2pState == 14))) {
        PeerP2pProbeReq(adapter, e, 1);
    }
    // Independent networks are not started by this driver, so no probe
    // request is answered by a station port; Wi-Fi Direct answers its own.
    if ((PortFlagsWhole(port) & PORT_FLAG_OTHER_CONNECTED) != 0) {
        UCHAR addr[6], ssid[32], ssidLen = 0;
        ULONG len = (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN;
        (void)MlmeSyncPeerProbeReqSanity(adapter, e->Msg, len, addr, ssid, &ssidLen);
    }
    DBG_VERBOSE(DBG_COMP_CONNECT, "probe request on port %u not answered", (unsigned)port->PortNumber);
}
