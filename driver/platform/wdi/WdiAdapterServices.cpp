// Small services the WDI handlers share.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeConnect.h"

#define KQ_TAG_BSS_FLUSH KQ_POOL_TAG('Q', 'K', '6', '4')

PPORT_BLOCK NdisWdiGetMpPortPtr(PADAPTER_BLOCK adapter, const NDIS_OID_REQUEST* request) {
    if (request == NULL || request->DATA.METHOD_INFORMATION.InformationBuffer == NULL ||
        request->DATA.METHOD_INFORMATION.InputBufferLength < sizeof(WDI_MESSAGE_HEADER)) {
        DBG_WARN(DBG_COMP_WDI, "request without a WDI header");
        return NULL;
    }
    USHORT portId = ((const WDI_MESSAGE_HEADER*)request->DATA.METHOD_INFORMATION.InformationBuffer)->PortId;
    // Ids above the last port (WDI_PORT_ANY among them) address port 0.
    if (portId >= KQ_MAX_PORTS) portId = 0;
    return adapter->Ports[portId];
}

typedef struct _OPMODE_MAP {
    ULONG Internal;
    ULONG WdiNew;   // NDIS 6.40 (0x60028) and later
    ULONG WdiOld;   // older NDIS: the 802.11 operation-mode bits
    const char* Name;
} OPMODE_MAP;

static constexpr OPMODE_MAP kOpModes[] = {
    {KQ_OPMODE_AP, 0, 8, "access point"},
    {KQ_OPMODE_STA, 1, 4, "station"},
    {KQ_OPMODE_MONITOR, 0, 0x80000000u, "network monitor"},
    {KQ_OPMODE_P2P_DEVICE, 8, 16, "Wi-Fi Direct device"},
    {KQ_OPMODE_P2P_GO, 32, 32, "Wi-Fi Direct group owner"},
    {KQ_OPMODE_P2P_CLIENT, 16, 64, "Wi-Fi Direct client"},
};

static BOOLEAN WdiNewOpModes(PADAPTER_BLOCK adapter) {
    return adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->NdisVersion >= WDI_OPMODE_NDIS_VERSION_MIN;
}

ULONG NdisWdiGetOpModeValue(PADAPTER_BLOCK adapter, ULONG internalMode) {
    BOOLEAN newer = WdiNewOpModes(adapter);
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kOpModes); ++i) {
        if (kOpModes[i].Internal != internalMode) continue;
        ULONG v = newer ? kOpModes[i].WdiNew : kOpModes[i].WdiOld;
        if (v == 0) DBG_INFO(DBG_COMP_WDI, "%s has no WDI operation mode", kOpModes[i].Name);
        return v;
    }
    DBG_WARN(DBG_COMP_WDI, "internal operation mode 0x%x unknown", (unsigned)internalMode);
    return 0;
}

ULONG NdisWdiGetKqxOpModeValue(PADAPTER_BLOCK adapter, ULONG wdiValue) {
    BOOLEAN newer = WdiNewOpModes(adapter);
    // A client-and-group-owner request is served by the group owner.
    if (newer && wdiValue == 48) return KQ_OPMODE_P2P_GO;
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kOpModes); ++i) {
        ULONG v = newer ? kOpModes[i].WdiNew : kOpModes[i].WdiOld;
        if (v != 0 && v == wdiValue) return kOpModes[i].Internal;
    }
    DBG_WARN(DBG_COMP_WDI, "WDI operation mode 0x%x unknown", (unsigned)wdiValue);
    return 0;
}

UCHAR NdisWdiGenerateActionDialogToken(PPORT_BLOCK port) {
    if (port == NULL) {
        DBG_WARN(DBG_COMP_WDI, "no port: token 1");
        return 1;
    }
    // 0 means "no token" to peers, so the sequence wraps from 255 to 1.
    // The transmit-done path reads the token from its own thread.
    UCHAR token = ReadUCharAcquire((volatile UCHAR*)&port->Wdi.ActionDialogToken);
    token = (token == 255) ? 1 : (UCHAR)(token + 1);
    WriteUCharRelease((volatile UCHAR*)&port->Wdi.ActionDialogToken, token);
    return token;
}

UCHAR NdisWdiGetCurrentActionDialogToken(PPORT_BLOCK port) {
    if (port == NULL) return 1;
    return ReadUCharAcquire((volatile UCHAR*)&port->Wdi.ActionDialogToken);
}

NDIS_STATUS KQ_API WdiResetRecoveryDiagnose(NDIS_HANDLE adapterContext, ULONG diagnoseLevel, ULONG bufferSize,
                                            PUCHAR buffer, PULONG written) {
    KQ_UNUSED(adapterContext);
    KQ_UNUSED(diagnoseLevel);
    KQ_UNUSED(bufferSize);
    KQ_UNUSED(buffer);
    DBG_FUNC_ENTRY();
    // No diagnose record exists: the dump is empty.
    if (written != NULL) *written = 0;
    DBG_FUNC_EXIT(0);
    return NDIS_STATUS_SUCCESS;
}

void DeriveGroupOperatingChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK go = adapter->Ports[i];
        if (go == NULL || PortSubModeWhole(go) != PORT_SUBTYPE_P2P_GO) continue;
        if (go == port) return;
        // A group the host started keeps its channel in the group-owner
        // block; one the driver formed in its Wi-Fi Direct state.
        const UCHAR channel = go->Go.GroupOperatingChannel != 0 ? go->Go.GroupOperatingChannel : go->P2p.GroupChannel;
        const UCHAR operating = go->Go.OperatingChannel != 0 ? go->Go.OperatingChannel : go->P2p.OperatingChannel;
        if (channel == 0) return;
        port->P2p.GroupChannel = channel;
        port->P2p.OperatingChannel = operating != 0 ? operating : channel;
        DBG_INFO(DBG_COMP_P2P, "port %u: group channel %u of the group on port %u", (unsigned)port->PortNumber,
                 (unsigned)channel, (unsigned)go->PortNumber);
        return;
    }
}

void NdisWdiFlushBssList(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) {
        DBG_WARN(DBG_COMP_WDI, "BSS list flush without a port");
        return;
    }
    adapter->Wdi.BssListFlushed = 1;
    KeQuerySystemTime(&adapter->Sync.LastBssListFlush);
    PBSS_ENTRY saved = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &saved, sizeof(BSS_ENTRY), KQ_TAG_BSS_FLUSH))) {
        DBG_WARN(DBG_COMP_WDI, "no room to keep the connected network: BSS list not flushed");
        return;
    }
    // The scan table belongs to the machines: the flush runs between their
    // actions.
    BOOLEAN gate = MlmeActionBegin(adapter);
    PBSS_TABLE table = &adapter->Mlme.ScanTab;
    BOOLEAN keep = FALSE;
    if (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) {
        // The connected network is the one entry the host must still see.
        const UCHAR* ssid = port->Conn.Ssid;
        ULONG ssidLength = port->Conn.SsidLen;
        for (ULONG i = 0; i < table->BssNr && i < MAX_LEN_OF_BSS_TABLE && !keep; i++) {
            LONG found = BssTableSearchByBssidSsid(table, port->CurrentBssid, ssid, ssidLength,
                                                   table->BssEntry[i].Channel);
            if (found >= 0 && found < (LONG)MAX_LEN_OF_BSS_TABLE) {
                MemoryCopy(saved, &table->BssEntry[found], sizeof(BSS_ENTRY));
                keep = TRUE;
            }
        }
    }
    MlmeBssTableInit(table);
    if (keep) {
        MemoryCopy(&table->BssEntry[0], saved, sizeof(BSS_ENTRY));
        table->BssNr = 1;
    }
    // The host's next list is read from the repository while it holds
    // entries: it is emptied too, so that the list shows what the scan table
    // kept (the connected network or nothing) until the next scan merges.
    PBSS_REPOSITORY r = &adapter->Mlme.Reposit;
    BOOLEAN held = FALSE;
    for (ULONG tries = 0; r->Entry != NULL && tries < 100 && !held; tries++) {
        held = InterlockedCompareExchange(&r->RepositBusy, 1, 0) == 0;
        if (!held) NdisMSleep(100);
    }
    if (held) {
        MemoryZero(r->Entry, sizeof(BSS_ENTRY) * MAX_LEN_OF_BSS_TABLE);
        MemoryZero(r->RepositTime, sizeof r->RepositTime);
        r->RepositNr = 0;
        InterlockedExchange(&r->RepositBusy, 0);
    } else if (r->Entry != NULL) {
        DBG_WARN(DBG_COMP_WDI, "BSS repository busy: the host's list keeps its entries until the next scan");
    }
    MlmeActionEnd(adapter, gate);
    FreeMemoryWithMetaData(saved, sizeof(BSS_ENTRY));
    if (port->PortNumber == 0) KeQuerySystemTime(&adapter->Wdi.LastBssListFlush);
    DBG_INFO(DBG_COMP_WDI, "BSS list flushed, %u entry kept", (unsigned)(keep ? 1 : 0));
}
