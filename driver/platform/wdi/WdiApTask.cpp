// Operation-mode change, start-AP and stop-AP tasks (see WdiApTask.h).
#include "platform/wdi/WdiApTask.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

#include "Common/FwCmdBuilder.h"
#include "Common/RegDomain.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/DefaultConfig.h"
#include "Common/mlme/Mlme.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pMs.h"
#include "os/wdi_p2p_props.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "os/wdi_ap.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiDatapath.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiStaTask.h"

namespace {

// The internal modes a WDI operation mode may name.
constexpr ULONG kModes[] = {KQ_OPMODE_STA, KQ_OPMODE_MONITOR, KQ_OPMODE_AP, KQ_OPMODE_P2P_DEVICE, KQ_OPMODE_P2P_GO,
                            KQ_OPMODE_P2P_CLIENT};

BOOLEAN ChannelAllowed(PADAPTER_BLOCK adapter, ULONG channel) {
    CHANNEL_ENTRY entry;
    return channel != 0 && channel <= 0xFF && DomainFindChannel(adapter, (UCHAR)channel, &entry);
}

// The first allowed channel of the band: the host's channels for it first,
// then the domain's.
UCHAR FirstCandidate(PADAPTER_BLOCK adapter, const WDI_START_AP_BAND* band, BOOLEAN five) {
    for (ULONG i = 0; band != NULL && i < band->ChannelCount && i < WDI_START_AP_MAX_BAND_CHANNELS; i++) {
        ULONG ch = band->Channels[i];
        if ((five ? ch > 14 : ch <= 14) && ChannelAllowed(adapter, ch) && !DomainChannelNeedsRadar((UCHAR)ch)) {
            return (UCHAR)ch;
        }
    }
    CHANNEL_LIST list;
    DomainCopyChannelList(adapter, &list);
    for (ULONG i = 0; i < list.Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) {
        UCHAR ch = list.Entries[i].Channel;
        if ((five ? ch > 14 : ch <= 14) && !DomainChannelNeedsRadar(ch)) return ch;
    }
    return 0;
}

// The group's channel from the host's channel or its one band.  The adapter
// reports no radar detection: a channel that needs it is refused
// (STATUS_NOT_SUPPORTED) and never chosen.
NDIS_STATUS ChooseChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_TASK_START_AP_PARAMETERS* p) {
    P2P_GO_PORT_STATE* go = &port->Go;
    const BOOLEAN named = (p->Present & WDI_START_AP_PRESENT_CHANNEL) != 0;
    go->HostChannel = (UCHAR)(named && p->ChannelNumber <= 0xFF ? p->ChannelNumber : 0);
    if (named && p->ChannelNumber <= 0xFF && DomainChannelNeedsRadar((UCHAR)p->ChannelNumber)) {
        DBG_WARN(DBG_COMP_AP, "start AP: channel %u needs radar detection, which the adapter does not have",
                 (unsigned)p->ChannelNumber);
        return STATUS_NOT_SUPPORTED;
    }
    if (named && ChannelAllowed(adapter, p->ChannelNumber)) {
        go->GroupOperatingChannel = (UCHAR)p->ChannelNumber;
    } else if ((p->Present & WDI_START_AP_PRESENT_BANDS) && p->BandCount == 1) {
        const WDI_START_AP_BAND* band = &p->Bands[0];
        UCHAR preferred = go->GroupOperatingChannel;
        UCHAR chosen = 0;
        if (band->BandId == WDI_BAND_ID_5000) {
            chosen = (preferred > 14 && ChannelAllowed(adapter, preferred) && !DomainChannelNeedsRadar(preferred))
                         ? preferred
                         : FirstCandidate(adapter, band, TRUE);
            if (chosen > 14) go->GoBand = (UCHAR)port->Cfg.P2PGoBand;
        } else if (band->BandId == WDI_BAND_ID_2400) {
            if (preferred != 0 && preferred <= 14 && ChannelAllowed(adapter, preferred)) {
                chosen = preferred;
            } else if (ChannelAllowed(adapter, 11)) {
                chosen = 11;
            } else {
                chosen = FirstCandidate(adapter, band, FALSE);
            }
        }
        if (chosen != 0) go->GroupOperatingChannel = chosen;
    } else if (named) {
        DBG_WARN(DBG_COMP_AP, "start AP: channel %u is not in the domain", (unsigned)p->ChannelNumber);
    }
    return NDIS_STATUS_SUCCESS;
}

// A group-owner port's start state and group channel as a new group owner has them.
void InitGoDefaults(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    MemoryZero(&port->Go, sizeof(port->Go));
    port->Go.ApStartState = P2P_AP_START_READY;
    ULONG ch = port->Cfg.WfdGOOperatingChannel;
    port->Go.GroupOperatingChannel = ChannelAllowed(adapter, ch) ? (UCHAR)ch : 0;
    port->Go.AuthMode = 1;
}

NDIS_STATUS Refuse(PADAPTER_BLOCK adapter, NDIS_STATUS indication, NDIS_STATUS status, const char* why) {
    DBG_WARN(DBG_COMP_AP, "%s: 0x%08x", why, (unsigned)status);
    WdiEventCompletePendingTask(adapter, indication, status);
    return status;
}

NDIS_STATUS ChangeOperationMode(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const NDIS_STATUS done = NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return Refuse(adapter, done, STATUS_UNSUCCESSFUL, "operation mode: no port");
    const WDI_TASK_CHANGE_OPERATION_MODE_PARAMETERS* p =
        (const WDI_TASK_CHANGE_OPERATION_MODE_PARAMETERS*)adapter->Wdi.TaskCb.TaskParamBuffer;
    if (p == NULL) return Refuse(adapter, done, NDIS_STATUS_INVALID_DATA, "operation mode: no parameters");
    BOOLEAN known = FALSE;
    for (ULONG i = 0; i < sizeof(kModes) / sizeof(kModes[0]); i++) {
        if (NdisWdiGetOpModeValue(adapter, kModes[i]) == p->OperationMode) known = TRUE;
    }
    NDIS_STATUS status = NDIS_STATUS_INVALID_DATA;
    if (known) {
        status = NdisWdiSetCurrentOperationMode(adapter, port, p->OperationMode);
    } else {
        DBG_WARN(DBG_COMP_WDI, "operation mode 0x%x refused on port %u", (unsigned)p->OperationMode,
                 (unsigned)port->PortNumber);
    }
    WdiEventCompletePendingTask(adapter, done, status);
    return status;
}

NDIS_STATUS StartAp(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const NDIS_STATUS done = NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return Refuse(adapter, done, STATUS_UNSUCCESSFUL, "start AP: no port");
    if (port->PortType != PORT_TYPE_P2P_GO) {
        return Refuse(adapter, done, STATUS_NOT_SUPPORTED, "start AP: not a group-owner port");
    }
    const WDI_TASK_START_AP_PARAMETERS* p = (const WDI_TASK_START_AP_PARAMETERS*)adapter->Wdi.TaskCb.TaskParamBuffer;
    if (p == NULL) return Refuse(adapter, done, NDIS_STATUS_INVALID_DATA, "start AP: no parameters");
    P2P_GO_PORT_STATE* go = &port->Go;
    if (go->ApStartState != P2P_AP_START_READY) {
        // A running group keeps its settings.
        return Refuse(adapter, done, STATUS_INVALID_DEVICE_STATE, "start AP: the group already runs");
    }

    // Security and SSID as the connect task stores them.
    if (p->AuthCount != 0) WdiSetAuthAlgorithm(adapter, port, p->Auth[0]);
    if (p->UnicastCount != 0) WdiSetUnicastCipherAlgorithm(adapter, port, p->Unicast[0]);
    WdiSetMulticastCipherAlgorithm(adapter, port, p->MulticastCount, p->Multicast);
    UCHAR record[36];
    MemoryZero(record, sizeof(record));
    record[0] = (UCHAR)p->SsidLength;
    MemoryCopy(record + 4, p->Ssid, p->SsidLength);
    WdiSetDesiredSsidList(adapter, port, record);
    MemoryZero(port->Sync.DesiredSsid, sizeof(port->Sync.DesiredSsid));
    MemoryCopy(port->Sync.DesiredSsid, p->Ssid, p->SsidLength);
    port->Sync.DesiredSsidLen = (UCHAR)p->SsidLength;
    go->AuthMode = p->AuthCount != 0 ? p->Auth[0] : 1;
    ULONG cipher = p->UnicastCount != 0 ? p->Unicast[0] : 0;
    go->Cipher = cipher == DOT11_CIPHER_ALGO_IHV_CCMP ? 4 : cipher;

    NDIS_STATUS channel = ChooseChannel(adapter, port, p);
    if (channel != NDIS_STATUS_SUCCESS) return Refuse(adapter, done, channel, "start AP: channel refused");

    go->HostBeaconPeriod = p->BeaconPeriod;
    go->HostDtimPeriod = p->DtimPeriod;
    go->HostExcludeUnencrypted = p->ExcludeUnencrypted;
    // A beacon interval of 0 TU or above the 16-bit field is no interval.
    go->BeaconInterval = (USHORT)((p->BeaconPeriod == 0 || p->BeaconPeriod > 0xFFFF) ? 100 : p->BeaconPeriod);
    go->DtimPeriod = (UCHAR)((p->DtimPeriod == 0 || p->DtimPeriod > 255) ? 1 : p->DtimPeriod);

    NDIS_STATUS status = NdisWdiSetOidDot11WfdStartGoRequest(adapter, port);
    if (status != NDIS_STATUS_SUCCESS) return Refuse(adapter, done, status, "start AP: group owner not started");
    return status;
}

NDIS_STATUS StopAp(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const NDIS_STATUS done = NDIS_STATUS_WDI_INDICATION_STOP_AP_COMPLETE;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return Refuse(adapter, done, STATUS_UNSUCCESSFUL, "stop AP: no port");
    if (port->PortType != PORT_TYPE_P2P_GO) {
        return Refuse(adapter, done, STATUS_NOT_SUPPORTED, "stop AP: not a group-owner port");
    }
    P2P_GO_PORT_STATE* go = &port->Go;
    if (go->ConcurrentOperation) WdiTxSetPauseState(adapter, TRUE, 0);
    MacTableReset(adapter, port->PortNumber);
    P2pMsStopGo(adapter, port);
    P2pDefaultGOHtSaveRestore(port, 1);
    if (go->ConcurrentOperation) {
        NdisCommonFlushTxQueues(adapter);
        WdiTxSetPauseState(adapter, FALSE, 0);
        go->ConcurrentOperation = 0;
    }
    WdiEventCompletePendingTask(adapter, done, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS NdisWdiSetCurrentOperationMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG wdiMode) {
    ULONG mode = NdisWdiGetKqxOpModeValue(adapter, wdiMode);
    port->Wdi.OperationMode = mode;
    switch (mode) {
    case KQ_OPMODE_AP:
        PortSetType(port, PORT_TYPE_SOFT_AP);
        PortSetSubMode(port, PORT_SUBTYPE_SOFT_AP);
        MemoryZero(port->Sync.DesiredSsid, sizeof(port->Sync.DesiredSsid));
        port->Sync.DesiredSsidLen = 0;
        PortSetBssid(port, port->OwnMacAddress);
        break;
    case KQ_OPMODE_STA:
        P2pClientSlotRelease(adapter, port);
        if (adapter->Go.GoPort == port) {
            // The group cannot outlive the role.
            MacTableReset(adapter, port->PortNumber);
            P2pMsStopGo(adapter, port);
            P2pDefaultGOHtSaveRestore(port, 1);
        }
        port->InUse = 1;
        PortSetType(port, PORT_TYPE_STATION);
        if (port->SubMode != PORT_SUBTYPE_AP_BY_OPMODE && adapter->AdapterMode != 3) PortSetSubMode(port, PORT_SUBTYPE_STATION);
        break;
    case KQ_OPMODE_MONITOR:
        DBG_INFO(DBG_COMP_WDI, "port %u: network monitor mode", (unsigned)port->PortNumber);
        break;
    case KQ_OPMODE_P2P_GO: {
        NTSTATUS vht = InitVhtSettings(adapter, port);
        if (!NT_SUCCESS(vht)) DBG_WARN(DBG_COMP_P2P, "VHT settings 0x%08x", (unsigned)vht);
        InitGoDefaults(adapter, port);
        port->Go.GoBand = (UCHAR)(port->Go.GroupOperatingChannel > 14 ? port->Cfg.P2PGoBand : 0);
        PMAC_TABLE_ENTRY own = MlmeSyncMacTabMatchedPort(port, MAC_ROLE_AP_OR_CLIENT);
        if (own != NULL) own->ConnectionType = MAC_CONN_PEER_STA | MAC_CONN_P2P;
        // A port created without a BSS of its own still carries index 0,
        // which names port 0's slot: it gets a slot of its own here.
        if (cnmGetBssSlotPort(adapter, port->BssIndex) != port) {
            port->BssIndex = BSS_INDEX_NONE;
            port->OwnMacIndex = BSS_INDEX_NONE;
        }
        if (cnmInitAndGetBssIndexForPort(adapter, port, 1, 0) == NULL) {
            DBG_ERROR(DBG_COMP_P2P, "port %u: no BSS slot for the group", (unsigned)port->PortNumber);
        }
        if (!port->BssActive) {
            NTSTATUS act = KqCmdActivateDeactivateNetwork(adapter, port->BssIndex, 1);
            if (!NT_SUCCESS(act)) DBG_WARN(DBG_COMP_P2P, "group BSS not activated 0x%08x", (unsigned)act);
        }
        MemoryZero(port->Sync.DesiredSsid, sizeof(port->Sync.DesiredSsid));
        port->Sync.DesiredSsidLen = 0;
        PortSetBssid(port, port->OwnMacAddress);
        port->InUse = 1;
        PortSetType(port, PORT_TYPE_P2P_GO);
        break;
    }
    case KQ_OPMODE_P2P_DEVICE: {
        P2pInitPortDefaults(adapter, port);
        NTSTATUS vht = InitVhtSettings(adapter, port);
        if (!NT_SUCCESS(vht)) DBG_WARN(DBG_COMP_P2P, "VHT settings 0x%08x", (unsigned)vht);
        // The device keeps a BSS slot of its own (its probe responses and
        // listen periods go out from it).
        if (cnmGetBssSlotPort(adapter, port->BssIndex) != port) {
            port->BssIndex = BSS_INDEX_NONE;
            port->OwnMacIndex = BSS_INDEX_NONE;
        }
        if (cnmInitAndGetBssIndexForPort(adapter, port, 1, 1) == NULL) {
            DBG_ERROR(DBG_COMP_P2P, "port %u: no BSS slot for the device", (unsigned)port->PortNumber);
        } else if (!port->BssActive) {
            NTSTATUS act = KqCmdActivateDeactivateNetwork(adapter, port->BssIndex, 1);
            if (!NT_SUCCESS(act)) DBG_WARN(DBG_COMP_P2P, "device BSS not activated 0x%08x", (unsigned)act);
        }
        port->P2p.DevicePortNumber = port->PortNumber;
        port->InUse = 1;
        PortSetType(port, PORT_TYPE_P2P_DEVICE);
        PortSetSubMode(port, PORT_SUBTYPE_P2P_DEVICE);
        P2pMsEnable(adapter, port);
        break;
    }
    case KQ_OPMODE_P2P_CLIENT: {
        P2pInitPortDefaults(adapter, port);
        NTSTATUS vht = InitVhtSettings(adapter, port);
        if (!NT_SUCCESS(vht)) DBG_WARN(DBG_COMP_P2P, "VHT settings 0x%08x", (unsigned)vht);
        PMAC_TABLE_ENTRY own = MlmeSyncMacTabMatchedPort(port, MAC_ROLE_AP_OR_CLIENT);
        if (own != NULL) own->ConnectionType = MAC_CONN_PEER_AP | MAC_CONN_P2P;
        if (cnmGetBssSlotPort(adapter, port->BssIndex) != port) {
            port->BssIndex = BSS_INDEX_NONE;
            port->OwnMacIndex = BSS_INDEX_NONE;
        }
        if (cnmInitAndGetBssIndexForPort(adapter, port, 1, 0) == NULL) {
            DBG_ERROR(DBG_COMP_P2P, "port %u: no BSS slot for the client", (unsigned)port->PortNumber);
        } else if (!port->BssActive) {
            NTSTATUS act = KqCmdActivateDeactivateNetwork(adapter, port->BssIndex, 1);
            if (!NT_SUCCESS(act)) DBG_WARN(DBG_COMP_P2P, "client BSS not activated 0x%08x", (unsigned)act);
        }
        port->InUse = 1;
        PortSetType(port, PORT_TYPE_P2P_CLIENT);
        P2pClientSlotTake(adapter, port);
        PortSetSubMode(port, PORT_SUBTYPE_P2P_CLIENT);
        PlatformIndicationsStartPort(port);
        break;
    }
    default:
        DBG_WARN(DBG_COMP_WDI, "port %u: operation mode 0x%x has no role", (unsigned)port->PortNumber,
                 (unsigned)wdiMode);
        break;
    }
    Ndis6CommonPortFreeVariableIE(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisWdiSetOidDot11WfdStartGoRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port->PortType == 0 || port->PortType == PORT_TYPE_SOFT_AP) return NDIS_STATUS_INVALID_OID;
    return P2pMsStartGOReq(adapter, port);
}

NDIS_STATUS WdiTaskChangeOperationMode(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return WdiRunGated(adapter, request, ChangeOperationMode);
}

NDIS_STATUS WdiTaskStartAp(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return WdiRunGated(adapter, request, StartAp);
}

NDIS_STATUS WdiTaskStopAp(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return WdiRunGated(adapter, request, StopAp);
}
