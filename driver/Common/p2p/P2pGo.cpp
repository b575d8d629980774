// Start and stop of a host-driven group owner (see P2pGo.h).
#include "Common/p2p/P2pGo.h"

#include "Common/FwCmdBuilder.h"
#include "Common/RegDomain.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/PhyInfo.h"
#include "Common/mlme/PhyMode.h"
#include "Common/mlme/TxRate.h"
#include "Common/p2p/P2pBeacon.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiApIndication.h"
#include "platform/wdi/WdiEvent.h"
#include "Common/ap/ApMlme.h"
#include "Common/mlme/MlmeApFrames.h"
#include "Common/mlme/MlmeSyncP2p.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/p2p/MultiChannel.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pNoa.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndiscommon/NdisCommonHif.h"

namespace {

constexpr UCHAR kOfdmRates[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
// The channel request of a group start.
constexpr UCHAR kChannelRequestKind = 3;

PPORT_BLOCK ConnectedStation(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK sta = adapter->Ports[0];
    return (sta != NULL && (PortFlagsWhole(sta) & PORT_FLAG_STA_CONNECTED) != 0) ? sta : NULL;
}

void SetGroupFlags(PADAPTER_BLOCK adapter, ULONG set, ULONG clear) {
    if (adapter->P2p == NULL) return;
    adapter->P2p->Flags = (adapter->P2p->Flags & ~clear) | set;
}

// The group owner's own entry (role 1) takes the group's rates, HT and VHT
// data, for the BSS information and radio-resource commands.
void FillOwnEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    if (entry == NULL) {
        DBG_WARN(DBG_COMP_P2P, "group owner port %u has no own entry", (unsigned)port->PortNumber);
        return;
    }
    P2P_GO_PORT_STATE* go = &port->Go;
    const BOOLEAN band5 = port->Channel > 14;
    if (band5) {
        MemoryCopy(port->Phy.SupRate, kOfdmRates, sizeof(kOfdmRates));
        port->Phy.SupRateLen = sizeof(kOfdmRates);
        port->Phy.ExtRateLen = 0;
    }
    MlmeInfoSetSupportMCS(adapter, port, go->HtFlag ? 0 : 1, entry, kOfdmRates, sizeof(kOfdmRates), NULL, 0,
                          go->HtCapability, go->HtFlag);
    MemoryCopy(entry->Assoc.HtCapability, go->HtCapability, sizeof(entry->Assoc.HtCapability));
    MemoryCopy(entry->Assoc.HtOperation, go->HtOperation, sizeof(entry->Assoc.HtOperation));
    UCHAR flags = MAC_PHY_TYPE_HT;
    if (port->VhtCapable && port->Cfg.P2PGoBand == 2) {
        MemoryCopy(&entry->Assoc.VhtOperation, go->VhtOperation, sizeof(go->VhtOperation));
        MemoryCopy(&entry->Phy.VhtCap, go->VhtCapability, sizeof(go->VhtCapability));
        entry->Phy.VhtPresent = 1;
        flags |= MAC_PHY_TYPE_VHT;
    }
    // Every rate of the group is OFDM.
    flags |= band5 ? MAC_PHY_TYPE_OFDM_5G : MAC_PHY_TYPE_OFDM_2G;
    entry->Assoc.PhyTypeFlags = flags;
    entry->Assoc.RateClass = 75;
    entry->Assoc.OfdmBand = band5 ? 3 : 1;
    USHORT rates = 0, basic = 0;
    for (ULONG i = 0; i < sizeof(kOfdmRates); i++) {
        UCHAR index;
        if (!PhyLegacyRateIndex((UCHAR)(kOfdmRates[i] & ~PHY_RATE_BASIC), &index)) continue;
        rates = (USHORT)(rates | (1u << index));
        if (kOfdmRates[i] & PHY_RATE_BASIC) basic = (USHORT)(basic | (1u << index));
    }
    entry->Phy.RateBitmap = (USHORT)(rates & 0x3FCFu);
    entry->Phy.BasicRateBitmap = basic;
}

// The Wi-Fi Direct device port, when the host made one.
PPORT_BLOCK DevicePortOf(PADAPTER_BLOCK adapter) {
    return adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
}

// The group channel a GO negotiation of the device port settled (the peer's
// response chose it, or the device answered with it); 0 when none did.
UCHAR NegotiatedChannel(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK d = DevicePortOf(adapter);
    if (d == NULL || d->P2pAction.OperatingChannelChosen == 0) return 0;
    return ChannelInChannelList(adapter, d->P2p.GroupChannel) ? d->P2p.GroupChannel : (UCHAR)0;
}

BOOLEAN WifiDirectType(const PORT_BLOCK* port) {
    const ULONG t = PortTypeWhole(port);
    return t == PORT_TYPE_P2P_DEVICE || t == PORT_TYPE_P2P_GO || t == PORT_TYPE_P2P_CLIENT ? TRUE : FALSE;
}

// A device that listened before the group listens again for as long as
// the host's listen state asks it each time.
constexpr ULONG kListenAgainMs = 4000;

// The group peer state of a group owner that was reset.
constexpr ULONG kGroupPeerStateReset = 31;

// The group's peers a stop leaves behind: its clients' records.
void DeleteGroupPeers(PADAPTER_BLOCK adapter) {
    if (adapter->P2p == NULL) return;
    for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
        const ULONG state = adapter->P2p->Tables.Peer[i].State;
        if (state == P2PSTATE_CLIENT_WPS || state == P2PSTATE_CLIENT_ASSOC || state == P2PSTATE_CLIENT_OPERATING) {
            (void)P2pPeerTabDelete(adapter, i, NULL);
        }
    }
}

// Channel grant of the start: the command layer's completion.
NTSTATUS StartGoGranted(ULONG64 context, ULONG argument, NTSTATUS status) {
    KQ_UNUSED(argument);
    return P2pMsStartGoHdlr((PPORT_BLOCK)(ULONG_PTR)context, status);
}

}  // namespace

// The access point's set, for the firmware's queues.
void P2pSetGoEdcaParameters(PADAPTER_BLOCK adapter, PPORT_BLOCK port) { InstallDefaultEdca(adapter, port); }

namespace {

// A group-owner port keeps its channels in its group-owner record; a
// device port that became the group owner itself, in its Wi-Fi Direct one.
PUCHAR OperatingChannelOf(PPORT_BLOCK port) {
    return PortTypeWhole(port) == PORT_TYPE_P2P_GO ? &port->Go.OperatingChannel : &port->P2p.OperatingChannel;
}
PUCHAR GroupChannelOf(PPORT_BLOCK port) {
    return PortTypeWhole(port) == PORT_TYPE_P2P_GO ? &port->Go.GroupOperatingChannel : &port->P2p.GroupChannel;
}

// HT capability info bit 1 (40 MHz) and the HT operation's second byte.
constexpr USHORT kHtCap40 = 0x0002u;
constexpr UCHAR kHtOpOffsetAbove = 0x01u;
constexpr UCHAR kHtOpOffsetBelow = 0x03u;
constexpr UCHAR kHtOpWidth = 0x04u;

USHORT HtCapInfo(const P2P_GO_PORT_STATE* go) { return (USHORT)(go->HtCapability[0] | (go->HtCapability[1] << 8)); }
void SetHtCapInfo(P2P_GO_PORT_STATE* go, USHORT v) {
    go->HtCapability[0] = (UCHAR)v;
    go->HtCapability[1] = (UCHAR)(v >> 8);
}
void SetCap40(P2P_GO_PORT_STATE* go, BOOLEAN on) {
    SetHtCapInfo(go, (USHORT)(on ? (HtCapInfo(go) | kHtCap40) : (HtCapInfo(go) & ~kHtCap40)));
}
void SetSecondary(P2P_GO_PORT_STATE* go, UCHAR offset) {
    go->HtOperation[1] = (UCHAR)((go->HtOperation[1] & ~0x07u) | offset | (offset != 0 ? kHtOpWidth : 0));
}

// 5 GHz primaries whose 40 MHz partner lies above; 20 MHz only.
BOOLEAN SecondaryAbove(UCHAR ch) {
    static const UCHAR kAbove[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157};
    for (UCHAR c : kAbove) {
        if (c == ch) return TRUE;
    }
    return FALSE;
}
BOOLEAN TwentyOnly5(UCHAR ch) { return ch == 140 || ch == 165 || ch == 169 || ch == 173 ? TRUE : FALSE; }

// The group follows a connected station link on a channel it may beacon on.
PPORT_BLOCK StationToFollow(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PPORT_BLOCK sta = adapter->Ports[0];
    if (sta == NULL || sta == port || (PortFlagsWhole(sta) & PORT_FLAG_STA_CONNECTED) == 0) return NULL;
    if (PortSubModeWhole(sta) != PORT_SUBTYPE_STATION) return NULL;
    const UCHAR ch = sta->Channel;
    if ((ch >= 50 && ch <= 64) || (ch >= 100 && ch <= 144)) return NULL;
    // Channels 12 to 14 only where the domain has them.
    if (ch >= 12 && ch <= 14 && !ChannelInChannelList(adapter, ch)) return NULL;
    return sta;
}

}  // namespace

void P2pSetDefaultGOHt(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    P2P_GO_PORT_STATE* go = &port->Go;
    P2P_PORT_STATE* p = &port->P2p;
    go->HtSaved = 1;
    go->SavedHtCapable = port->HtCapable;
    MemoryCopy(go->HtCapability, port->HtCapabilityArea, sizeof(go->HtCapability));
    MemoryCopy(go->HtOperation, port->HtInformationArea, sizeof(go->HtOperation));
    const BOOLEAN vht = port->VhtCapable || port->Mlme.VhtEnabled;
    go->VhtEnabled[0] = vht ? 1 : 0;
    go->VhtEnabled[1] = vht ? 1 : 0;
    MemoryCopy(go->VhtCapability, &port->Phy.VhtCapAdvertised, sizeof(go->VhtCapability));
    MemoryZero(go->VhtOperation, sizeof(go->VhtOperation));
    // Width 0 (20 or 40 MHz, as the HT operation says); basic MCS 0-7 on one stream.
    go->VhtOperation[3] = 0xFC;
    go->VhtOperation[4] = 0xFF;

    BOOLEAN mark40 = FALSE, markVht = FALSE;
    PUCHAR operating = OperatingChannelOf(port);
    PUCHAR group = GroupChannelOf(port);
    p->Vht80 = 0;
    if (*operating != 0) *group = *operating;
    // A group owner's HT defaults: 20 MHz on the operating channel.
    go->HtOperation[0] = *operating;
    go->HtOperation[1] = (UCHAR)(go->HtOperation[1] & ~0x07u);
    p->GoHtFlag = 1;
    const UCHAR exponent = (UCHAR)(go->HtCapability[2] & 0x03u);
    UCHAR spacing = (UCHAR)((go->HtCapability[2] >> 2) & 0x07u);
    if (spacing < 5) spacing = 5;
    go->HtCapability[2] = (UCHAR)(exponent | (spacing << 2) | (go->HtCapability[2] & 0xE0u));
    go->HtCapability[20] = (UCHAR)(go->HtCapability[20] | 0x0Cu);   // extended HT capability bits 10 and 11
    go->HtCapability[3] = 0xFF;
    SetHtCapInfo(go, (USHORT)((HtCapInfo(go) | 0x01ECu) & ~0x0202u));
    // The station set, announced to the group's clients.
    static constexpr EDCA_PARAMETERS kStation = {1, {0, 0, 0, 0, 0}, {3, 7, 2, 2}, {4, 4, 3, 2}, {10, 10, 4, 3},
                                                 {0, 0, 94, 47}, {0, 0, 0, 0}};
    MemoryCopy(&go->BeaconEdca, &kStation, sizeof(go->BeaconEdca));

    ULONG request = p->BandwidthRequest;
    PPORT_BLOCK sta = StationToFollow(adapter, port);
    if (sta != NULL) {
        // The group runs where the station link runs, as wide as it does.
        *group = *operating = sta->Channel;
        port->Channel = sta->Channel;
        port->CentralChannel = sta->CentralChannel;
        go->HtOperation[0] = sta->Channel;
        if (adapter->Phy.HtActive) {
            const PMLME_CONNECT_CONTEXT c = &adapter->Connect;
            const BOOLEAN forty = (c->ActiveHtWord & 0x0001u) != 0;
            SetCap40(go, forty);
            go->HtOperation[1] = (UCHAR)((go->HtOperation[1] & ~0x07u) | ((c->ActiveHtByte >> 5) & 0x03u) |
                                         (forty ? kHtOpWidth : 0));
            request = 0;
            if (forty) {
                p->GoHtFlag = 2;
                p->Bandwidth = 1;
                request = 1;
                mark40 = TRUE;
            }
            if (*operating > 14 && c->ActiveVhtFlag) {
                MemoryCopy(go->VhtCapability, c->ActiveVhtCapability, sizeof(go->VhtCapability));
                MemoryCopy(go->VhtOperation, c->ActiveVhtOperation, sizeof(go->VhtOperation));
                p->GoHtFlag = 2;
                p->Vht80 = 1;
                if (go->VhtOperation[0] == 1) {
                    p->Bandwidth = 2;
                    request = 2;
                } else if (go->VhtOperation[0] == 0) {
                    p->Bandwidth = (UCHAR)((HtCapInfo(go) & kHtCap40) ? 1 : 0);
                    request = p->Bandwidth;
                }
                markVht = TRUE;
            }
        } else {
            request = sta->Phy.Bandwidth;
        }
        p->BandwidthRequest = request;
    } else {
        // The group owner's own choice.
        const UCHAR ch = *operating;
        if (request != 0 && ch > 14) {
            if (request == 2) {
                markVht = TRUE;
            } else {
                mark40 = TRUE;
            }
        }
        port->Channel = port->CentralChannel = ch;
        p->Bandwidth = 0;
        const USHORT block = adapter->Connect.FortyMhzBlock;
        if (ch > 14 && (block & 0x0200u) == 0) {
            if (!TwentyOnly5(ch)) {
                const BOOLEAN above = SecondaryAbove(ch);
                SetSecondary(go, above ? kHtOpOffsetAbove : kHtOpOffsetBelow);
                port->CentralChannel = (UCHAR)(above ? ch + 2 : ch - 2);
                SetCap40(go, TRUE);
                p->GoHtFlag = 2;
                p->Bandwidth = 1;
            }
            if (markVht) {
                p->Vht80 = 1;
                p->GoHtFlag = 2;
                p->Bandwidth = 2;
                go->VhtOperation[0] = 1;
                UCHAR central = ch;
                VhtGetCentralCh(adapter, ch, 2, &central);
                port->CentralChannel = central;
                go->VhtOperation[1] = central;
            }
        } else if (ch != 0 && ch <= 11 && (block & 0x0100u) == 0) {
            if (LXMPCheckBw40ChannelPair(adapter, (UCHAR)(ch + 2), ch)) {
                SetSecondary(go, kHtOpOffsetAbove);
                port->CentralChannel = (UCHAR)(ch + 2);
                SetCap40(go, TRUE);
                p->GoHtFlag = 2;
            } else if (ch >= 3 && LXMPCheckBw40ChannelPair(adapter, (UCHAR)(ch - 2), ch)) {
                SetSecondary(go, kHtOpOffsetBelow);
                port->CentralChannel = (UCHAR)(ch - 2);
                SetCap40(go, TRUE);
                p->GoHtFlag = 2;
            }
        }
    }
    // The MCS set by the adapter's spatial streams.
    const UCHAR streams = (UCHAR)(PhyStreamWord(adapter) & 0x0Fu);
    if (streams >= 3) {
        go->HtCapability[4] = 0xFF;
        go->HtCapability[5] = 0xFF;
    } else if (streams == 2) {
        go->HtCapability[4] = 0xFF;
    }
    if (P2pCertModeByte(adapter) >= P2P_CERT_MODE_BYTE || (!mark40 && !markVht)) {
        // A 20 MHz group on the operating channel; what the choice above
        // set is saved for the stop.
        P2pDefaultGOHtSaveRestore(port, 0);
        SetCap40(go, FALSE);
        go->HtCapability[3] = 0xFF;
        go->HtOperation[0] = *group;
        go->HtOperation[1] = (UCHAR)(go->HtOperation[1] & ~0x07u);
        p->GoHtFlag = 1;
        // The group's transmit width back to 20 MHz.
        p->Bandwidth = 0;
        port->Channel = port->CentralChannel = *operating;
    }
    // A port without HT announces none.
    go->HtFlag = port->HtCapable ? p->GoHtFlag : 0;
    DBG_INFO(DBG_COMP_P2P, "port %u: group HT flag %u, channel %u, central %u, bandwidth %u%s",
             (unsigned)port->PortNumber, (unsigned)p->GoHtFlag, (unsigned)port->Channel,
             (unsigned)port->CentralChannel, (unsigned)p->Bandwidth, sta != NULL ? " (following the station)" : "");
}

void P2pDefaultGOHtSaveRestore(PPORT_BLOCK port, UCHAR restore) {
    if (port == NULL) return;
    P2P_GO_PORT_STATE* go = &port->Go;
    if (!restore) {
        go->HtSave.HtFlag = port->P2p.GoHtFlag;
        go->HtSave.Mcs0 = go->HtCapability[3];
        go->HtSave.Cap40 = (UCHAR)((HtCapInfo(go) & kHtCap40) ? 1 : 0);
        go->HtSave.Primary = go->HtOperation[0];
        go->HtSave.OffsetWidth = (UCHAR)(go->HtOperation[1] & 0x07u);
        go->HtSave.Bandwidth = port->P2p.Bandwidth;
        go->HtSave.Channel = port->Channel;
        go->HtSave.CentralChannel = port->CentralChannel;
        go->HtSave.Valid = 1;
        return;
    }
    if (go->HtSave.Valid) {
        port->P2p.GoHtFlag = go->HtSave.HtFlag;
        go->HtCapability[3] = go->HtSave.Mcs0;
        SetCap40(go, go->HtSave.Cap40 != 0);
        go->HtOperation[0] = go->HtSave.Primary;
        go->HtOperation[1] = (UCHAR)((go->HtOperation[1] & ~0x07u) | go->HtSave.OffsetWidth);
        port->P2p.Bandwidth = go->HtSave.Bandwidth;
        port->Channel = go->HtSave.Channel;
        port->CentralChannel = go->HtSave.CentralChannel;
        go->HtSave.Valid = 0;
    }
    if (!go->HtSaved) return;
    port->HtCapable = go->SavedHtCapable;
    go->HtSaved = 0;
}

NTSTATUS P2pMsStartGOReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port) { return P2pMsStartGo(adapter, port); }

NTSTATUS P2pMsStartGo(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return STATUS_INVALID_PARAMETER;
    P2P_GO_PORT_STATE* go = &port->Go;
    if (go->ApStartState != P2P_AP_START_READY || port->PortType != PORT_TYPE_P2P_GO) {
        DBG_WARN(DBG_COMP_P2P, "group start on port %u refused: type %u, start state %u", (unsigned)port->PortNumber,
                 (unsigned)port->PortType, (unsigned)go->ApStartState);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        DBG_WARN(DBG_COMP_P2P, "group start on port %u refused: radio off", (unsigned)port->PortNumber);
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    PortSetBssid(port, port->OwnMacAddress);
    go->GroupCapability |= P2P_GROUP_CAP_GO;
    // The P2P element of the group's beacons and answers says it too.
    port->P2p.GroupCapability |= P2P_GROUP_CAP_GO;
    if (go->GroupCapability & P2P_GROUP_CAP_CROSS_CONNECTION) go->CrossConnection = 1;

    // The group's channel.
    PPORT_BLOCK sta = ConnectedStation(adapter);
    BOOLEAN followStation = TRUE;
    if (adapter->Registry.Working.AutoWfdBandEnable == 1 && !go->CrossConnection) {
        if (sta != NULL && sta->Channel >= 12 && sta->Channel <= 14) {
            followStation = FALSE;
            if (go->GroupOperatingChannel == 0) go->GroupOperatingChannel = (UCHAR)port->Cfg.AutoWfdGOOpChannel;
        } else if (NegotiatedChannel(adapter) != 0) {
            go->GroupOperatingChannel = NegotiatedChannel(adapter);
        } else if (go->GroupOperatingChannel == 0) {
            go->GroupOperatingChannel = (UCHAR)port->Cfg.AutoWfdGOOpChannel;
        }
        go->OperatingChannel = go->GroupOperatingChannel;
    }
    if (go->GroupOperatingChannel == 0) go->GroupOperatingChannel = (UCHAR)port->Cfg.AutoWfdGOOpChannel;
    if (sta != NULL && followStation && !DomainChannelNeedsRadar(sta->Channel)) {
        go->GroupOperatingChannel = sta->Channel;
    }
    // No beacon where radar must be watched for: the adapter cannot.
    if (DomainChannelNeedsRadar(go->GroupOperatingChannel)) {
        DBG_WARN(DBG_COMP_P2P, "group start on port %u refused: channel %u needs radar detection, which the adapter "
                 "does not have", (unsigned)port->PortNumber, (unsigned)go->GroupOperatingChannel);
        go->GroupCapability = (UCHAR)(go->GroupCapability & ~P2P_GROUP_CAP_GO);
        port->P2p.GroupCapability = (UCHAR)(port->P2p.GroupCapability & ~P2P_GROUP_CAP_GO);
        go->CrossConnection = 0;
        return STATUS_NOT_SUPPORTED;
    }
    go->OperatingChannel = go->GroupOperatingChannel;
    port->Channel = go->GroupOperatingChannel;
    port->CentralChannel = go->GroupOperatingChannel;

    P2pSetDefaultGOHt(adapter, port);
    // The host's security for the beacon's RSN element (an open group has none).
    ApSetRsnIE(adapter, port, go->AuthMode, go->Cipher);
    PortSetSubMode(port, PORT_SUBTYPE_P2P_GO);
    P2pGoSwitchChannel(adapter, port);
    // The group owner's slot, on itself and on the device it was made from:
    // the host's capability changes on the running group (command
    // 0x20000006) rebuild the beacon of the port this names.
    WriteUCharRelease(&port->P2p.GoPortNumber, (UCHAR)port->PortNumber);
    PPORT_BLOCK owner = DevicePortOf(adapter);
    if (owner != NULL && owner != port && WifiDirectType(owner)) {
        WriteUCharRelease(&owner->P2p.GoPortNumber, (UCHAR)port->PortNumber);
    }

    go->BeaconEnabled = 1;
    WriteUCharRelease(&port->Mlme.GoStarted, 1);
    adapter->Go.GoPort = port;
    if (go->BeaconInterval == 0) go->BeaconInterval = 100;
    if (go->DtimPeriod == 0) go->DtimPeriod = 1;
    go->DtimCount = 0;
    P2pSetGoApState(port);
    // The beacon's WMM element carries the group's EDCA set.
    P2pSetGoEdcaParameters(adapter, port);
    MgntPktSendBeacon(adapter, port);
    go->ApStartState = P2P_AP_START_STARTED;
    SetGroupFlags(adapter, P2P_GROUP_FLAG_GO_RUNS, 0);
    MultiChannelGoStarted(adapter, port);

    // Beside a station link on another channel the adapter serves two.
    if (sta != NULL) {
        ULONG reason = 0;
        if (MultiChannelDecision(port, &reason)) {
            WriteUCharRelease(&adapter->MultiChannel.Active, 1);
            (void)InterlockedExchange(&adapter->MultiChannel.Kind, 2);
            DBG_INFO(DBG_COMP_P2P, "group on port %u beside the station: two channels (reason %u)",
                     (unsigned)port->PortNumber, (unsigned)reason);
        }
    }

    FillOwnEntry(adapter, port);
    // The device's discovery state, back at the stop.
    PPORT_BLOCK device = DevicePortOf(adapter);
    if (device != NULL && WifiDirectType(device)) device->P2p.SavedDiscoveryState = device->P2p.DiscoveryState.Load();
    if (!port->BssActive) {
        NTSTATUS act = KqCmdActivateDeactivateNetwork(adapter, port->BssIndex, 1);
        if (!NT_SUCCESS(act)) DBG_WARN(DBG_COMP_P2P, "group BSS not activated 0x%08x", (unsigned)act);
    }
    if (sta != NULL && go->CrossConnection) {
        NTSTATUS pm = KqCmdSetPowerCtrl(adapter, sta, 0);
        if (!NT_SUCCESS(pm)) DBG_WARN(DBG_COMP_P2P, "station power control 0x%08x", (unsigned)pm);
    }
    DBG_INFO(DBG_COMP_P2P, "group on port %u: channel %u, interval %u TU, DTIM %u", (unsigned)port->PortNumber,
             (unsigned)port->Channel, (unsigned)go->BeaconInterval, (unsigned)go->DtimPeriod);
    NTSTATUS status = KqCmdChPrivilage(adapter, port, port->CentralChannel, 0, kChannelRequestKind, 0, StartGoGranted,
                                       (ULONG64)(ULONG_PTR)port, 0);
    if (!NT_SUCCESS(status)) {
        // Without a channel the group cannot run: indicated like a failed grant.
        DBG_ERROR(DBG_COMP_P2P, "channel request of port %u: 0x%08x", (unsigned)port->PortNumber, (unsigned)status);
        (void)P2pMsStartGoHdlr(port, status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS P2pMsStartGoHdlr(PPORT_BLOCK port, NTSTATUS grant) {
    if (port == NULL || port->Adapter == NULL) return STATUS_INVALID_PARAMETER;
    PADAPTER_BLOCK adapter = port->Adapter;
    BOOLEAN gated = MlmeActionBegin(adapter);
    NTSTATUS status = grant;
    const char* step = "channel grant";
    if (NT_SUCCESS(status)) {
        P2pSetGoEdcaParameters(adapter, port);
        step = "BSS information";
        status = KqCmdSetBssInfo(adapter, port);
    }
    if (NT_SUCCESS(status)) {
        step = "station-record removal";
        status = KqCmdSendStaRecRemove(adapter, 1, 27, port->BssIndex);
    }
    if (NT_SUCCESS(status)) {
        // The whole variable part (TIM, ERP, HT, VHT) goes with the first
        // template: a beacon without a TIM is no beacon.
        step = "beacon";
        status = GOUpdateBeaconFrame(adapter, port);
    }
    if (NT_SUCCESS(status)) {
        step = "BSS created";
        status = KqCmdPmIndicateBssCreated(adapter, port);
    }
    if (NT_SUCCESS(status)) {
        step = "radio resources";
        status = KqCmdSetBssRlmParam(adapter, port);
    }
    if (NT_SUCCESS(status)) {
        if (adapter->FwEvent.Grant.GrantFlag.Load() == 1) {
            NTSTATUS release = KqCmdChPrivilage(adapter, port, adapter->FwEvent.Grant.ReleaseChannel, 1, 0, 0, NULL, 0, 0);
            if (!NT_SUCCESS(release)) DBG_WARN(DBG_COMP_P2P, "channel release 0x%08x", (unsigned)release);
        }
    } else {
        DBG_ERROR(DBG_COMP_P2P, "group start on port %u: %s failed 0x%08x", (unsigned)port->PortNumber, step,
                  (unsigned)status);
    }
    // A channel other than the one the host asked for is said before the
    // start completes, so that the host never learns it from the air.
    const UCHAR asked = port->Go.HostChannel;
    const UCHAR running = (UCHAR)port->Channel;
    MlmeActionEnd(adapter, gated);
    if (NT_SUCCESS(status) && asked != 0 && asked != running) {
        WdiEventIndicationGroupOperatingChannel(adapter, port, running);
    }
    WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE, status);
    return status;
}

void P2pMsStopGo(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || port->PortType != PORT_TYPE_P2P_GO) return;
    P2P_GO_PORT_STATE* go = &port->Go;
    SetGroupFlags(adapter, 0, P2P_GROUP_FLAG_CLIENT | P2P_GROUP_FLAG_BIT3);
    if (adapter->Registry.Working.AutoWfdBandEnable == 1) {
        go->OperatingChannel = 0;
        go->GroupOperatingChannel = 0;
        PPORT_BLOCK device = DevicePortOf(adapter);
        if (device != NULL) device->P2pAction.OperatingChannelChosen = 0;
    }
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING)) {
        go->GroupCapability = (UCHAR)(go->GroupCapability & ~P2P_GROUP_CAP_GO);
        port->P2p.GroupCapability = (UCHAR)(port->P2p.GroupCapability & ~P2P_GROUP_CAP_GO);
        PortSetSubMode(port, PORT_SUBTYPE_P2P_CLIENT);
    }
    // The group's start, negotiation and client-leave timers are never armed
    // for a group the host runs: nothing to cancel.
    DeleteGroupPeers(adapter);
    PortSetBssid(port, NULL);
    MemoryZero(port->Sync.DesiredSsid, sizeof(port->Sync.DesiredSsid));
    port->Sync.DesiredSsidLen = 0;
    go->BeaconEnabled = 0;
    WriteUCharRelease(&port->Mlme.GoStarted, 0);
    port->Xmit.ApStarted = 0;
    if (adapter->Go.GoPort == port) adapter->Go.GoPort = NULL;
    // (read by the P2P command thread, outside the stop's reach)
    WriteUCharRelease(&port->P2p.GoPortNumber, 0);
    PPORT_BLOCK owner = DevicePortOf(adapter);
    if (owner != NULL && owner != port && ReadUCharAcquire(&owner->P2p.GoPortNumber) == port->PortNumber) {
        WriteUCharRelease(&owner->P2p.GoPortNumber, 0);
    }
    go->ApStartState = P2P_AP_START_READY;
    SetGroupFlags(adapter, 0, P2P_GROUP_FLAG_GO_RUNS);
    MultiChannelGoStopped(adapter);

    NTSTATUS s = KqCmdPmIndicateBssAbort(adapter, port);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "BSS abort 0x%08x", (unsigned)s);
    if (port->BssActive) {
        s = KqCmdActivateDeactivateNetwork(adapter, port->BssIndex, 0);
        if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "BSS deactivation 0x%08x", (unsigned)s);
    }
    s = KqCmdSendStaRecRemove(adapter, 1, 27, port->BssIndex);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "station-record removal 0x%08x", (unsigned)s);
    s = KqCmdSetBssInfo(adapter, port);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "BSS information 0x%08x", (unsigned)s);
    // The device goes back to what it did before the group.
    PPORT_BLOCK device = DevicePortOf(adapter);
    if (device != NULL && WifiDirectType(device)) {
        device->P2p.DiscoveryState.Store(device->P2p.SavedDiscoveryState);
        if (device->P2p.DiscoveryState.Load() == P2P_ENABLE_LISTEN_ONLY && adapter->FwEvent.Grant.GrantFlag.Load() != 1) {
            (void)MlmeSyncP2pSetListenState(adapter, device, 0, 0, kListenAgainMs, 1);
        }
    }
    DBG_INFO(DBG_COMP_P2P, "group on port %u stopped", (unsigned)port->PortNumber);
}

void P2pGoSwitchChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    P2P_PORT_STATE* p = &port->P2p;
    P2P_GO_PORT_STATE* go = &port->Go;
    if (p->Vht80 == 1) {
        // An 80 MHz group keeps its channels; the width follows the VHT
        // operation, else the HT capability's 40 MHz bit.
        p->Bandwidth = go->VhtOperation[0] == 1 ? 2 : (UCHAR)((go->HtCapability[0] >> 1) & 1u);
    } else if (port->Channel != port->CentralChannel &&
               LXMPCheckBw40ChannelPair(adapter, port->CentralChannel, port->Channel)) {
        const UCHAR offset = port->Channel < port->CentralChannel ? 1 : 3;   // secondary above, below
        p->Bandwidth = 1;
        go->HtOperation[1] = (UCHAR)((go->HtOperation[1] & ~0x03u) | offset);
        MultiChannelSetCentralCh(adapter, port, port->CentralChannel, 1, 1);
    } else {
        // 20 MHz on the operating channel (also a central channel the
        // adapter cannot pair with it).
        const UCHAR operating = PortTypeWhole(port) == PORT_TYPE_P2P_GO ? go->OperatingChannel : p->OperatingChannel;
        p->Bandwidth = 0;
        if (operating != 0) port->Channel = operating;
        port->CentralChannel = port->Channel;
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: group on channel %u, central %u, bandwidth %u", (unsigned)port->PortNumber,
             (unsigned)port->Channel, (unsigned)port->CentralChannel, (unsigned)p->Bandwidth);
}

void P2pBackToOpChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    PPORT_BLOCK device = adapter->P2p->DevicePort != NULL ? adapter->P2p->DevicePort : port;
    if (PortSubModeWhole(device) == PORT_SUBTYPE_P2P_GO) P2pGoSwitchChannel(adapter, device);
}

void P2pResetGoState(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || PortSubModeWhole(port) != PORT_SUBTYPE_P2P_GO) return;
    P2P_PORT_STATE* p = &port->P2p;
    p->GroupPeerState = kGroupPeerStateReset;
    p->GroupCapability = (UCHAR)(p->GroupCapability & ~0x44u);
    // An autonomous group owner (intent 16) keeps its group.
    if (p->GoIntent != 16 && !AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED)) {
        p->GroupCapability = (UCHAR)(p->GroupCapability & ~P2P_GROUP_CAP_GO);
    }
    // The start, negotiation and client-leave timers are never armed.
    MemoryZero(port->Sync.DesiredSsid, sizeof(port->Sync.DesiredSsid));
    P2pResetWpsState(adapter, port);
    P2pCancelSwNoA(adapter, NULL);
    P2pClearOppPsState(adapter, port);
    p->RequestedPasswordId = 0xFFFF;
    if (adapter->P2p != NULL) {
        for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
            if (adapter->P2p->Tables.Peer[i].State > 4) (void)P2pPeerTabDelete(adapter, i, NULL);
        }
    }
    P2pSetConfigMethods(adapter, port);
    p->ListenChannel = port->Channel;
    DBG_INFO(DBG_COMP_P2P, "port %u: group owner state reset (intent %u)", (unsigned)port->PortNumber,
             (unsigned)p->GoIntent);
}
