// Power by port: the plain variant and the wake-on-WLAN variant (see
// NdisCommonHifPower.h).
#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "Common/FwCmd.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/RegDomain.h"
#include "Common/WoWLAN.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeWps.h"
#include "Common/mlme/PhyMode.h"
#include "Common/BlockAckReorder.h"
#include "Common/RecvCheck.h"
#include "Common/RecvDatapath.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/Keys.h"
#include "hal/chip/Kq5210Chip.h"
#include "hal/common/HalHwCtrl.h"
#include "hal/common/HalPdma.h"
#include "hal/common/Sar.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonHifPower.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"

#define KQ_TAG_POWER_MESSAGE KQ_POOL_TAG('Q', 'K', '9', '2')

// Chip register written after each DMA start on the return to D0.
#define POWER_REG_RESUME 0xF0188u
#define POWER_REG_RESUME_VALUE 15u
// The control machine's state while a power change takes the link down.
#define POWER_CNTL_STATE_LEAVING 9u
#define POWER_DISASSOC_REASON 8u
// The reconnect offer waits this many times 5 ms for the saved network.
#define POWER_RECONNECT_WAITS 10u

namespace {

// The interrupt and transmit paths read the state while a transition runs.
void SetDeviceState(PHIF_PCI_CONTEXT bus, ULONG state) {
    (void)InterlockedExchange((volatile LONG*)&bus->DevicePowerState, (LONG)state);
}

ULONG Connection(PPORT_BLOCK p) { return (ULONG)ReadNoFence((const volatile LONG*)&p->ConnectionFlags); }

BOOLEAN SurpriseRemoved(PADAPTER_BLOCK adapter) { return AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED); }

// The access point hears the station leave: a disassociation and a
// deauthentication with reason 8, sent as the power-change request.
void LeaveForPowerChange(PADAPTER_BLOCK adapter, PPORT_BLOCK p) {
    PMLME_QUEUE_ELEMENT element = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &element, sizeof(*element), KQ_TAG_POWER_MESSAGE))) {
        DBG_ERROR(DBG_COMP_POWER, "port %u: no memory for the disassociation; the link goes down all the same",
                  (unsigned)p->PortNumber);
        return;
    }
    MemoryZero(element, sizeof(*element));
    element->Machine = ASSOC_STATE_MACHINE;
    element->MsgType = MT2_MLME_DISASSOC_REQ;
    element->MsgLen = 8;
    element->PortNum = p->PortNumber;
    MemoryCopy(element->Msg, p->CurrentBssid, 6);
    element->Msg[6] = (UCHAR)POWER_DISASSOC_REASON;
    MlmeAssocDisassocForPowerChange(adapter, element);
    FreeMemoryWithMetaData(element, sizeof(*element));
}

// Keeps the scan-table entry of the port's network for the reconnect offer.
BOOLEAN SaveNetwork(PADAPTER_BLOCK adapter, PPORT_BLOCK p) {
    PBSS_TABLE table = &adapter->Mlme.ScanTab;
    LONG i = BssTableSearch(adapter, p, table, p->CurrentBssid, p->Channel);
    if (i < 0 || i >= (LONG)table->BssNr) {
        DBG_INFO(DBG_COMP_POWER, "port %u: its network is not in the scan table, nothing to offer at resume",
                 (unsigned)p->PortNumber);
        return FALSE;
    }
    MemoryCopy(&p->SavedNetwork.Entry, &table->BssEntry[i], sizeof(BSS_ENTRY));
    WriteULong64Release(&p->SavedNetwork.LastSeen, 0);
    return TRUE;
}

// A secured port's key slots stop naming their peer before the link goes
// down; the static keys of an open or shared-key port (and of the IHV
// algorithm) stay whole for the next join.
#define POWER_AUTH_IHV 0x80000004u
void ForgetKeyPeers(PPORT_BLOCK p) {
    ULONG auth = p->Defaults.AuthAlgorithm;
    if (auth > BSS_AUTH_SHARED && auth != POWER_AUTH_IHV) MlmeInfoForgetKeySlotPeers(p);
}

// Every port with data enabled leaves its network; connected networks are
// kept for the reconnect offer.  Not for a removed adapter: there is no
// chip to send through.
void TakeLinksDown(PADAPTER_BLOCK adapter) {
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    BOOLEAN gate = MlmeActionBegin(adapter);
    ULONG saved = 0;
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL || (Connection(p) & PORT_CONN_DATA_ENABLED) == 0) continue;
        if (Connection(p) & PORT_CONN_INFRA) {
            DBG_INFO(DBG_COMP_POWER, "port %u: link down for the sleep", (unsigned)i);
            LeaveForPowerChange(adapter, p);
            p->Mlme.CntlMachine.CurrState = POWER_CNTL_STATE_LEAVING;
            PlatformDelayMicroseconds(1000);
            if (SaveNetwork(adapter, p)) saved++;
        }
        ForgetKeyPeers(p);
        if (Connection(p) & PORT_CONN_INFRA) MlmeCntLinkDown(p, 0);
        (void)InterlockedAnd((volatile LONG*)&p->ConnectionFlags, (LONG)~PORT_CONN_DATA_ENABLED);
    }
    if (saved != 0 && adapter->Ports[0] != NULL) adapter->Ports[0]->SavedNetwork.Saved = 1;
    MlmeActionEnd(adapter, gate);
    AdapterFlagSet(adapter, ADAPTER_FLAG_LOW_POWER);
    if (adapter->AdapterMode == 2) adapter->AdapterMode = 0;
}

void CancelTimer(PPORT_BLOCK port, ULONG id) {
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(&port->Mlme.Timers.Timer[id], &cancelled);
}

// The transmit side stops first: host frames still queued complete now,
// each once, with the low-power status, and no dequeue pass is left sending
// on a link that goes down next.  Then the timers of the port and of the
// adapter that would run work while the chip sleeps.
void QuiesceForSleep(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    TxNBLDequeTimerCancel(adapter);
    NdisCommonFlushTxQueues(adapter);
    static const ULONG kPortTimers[] = {
        MLME_TIMER_ASSOC_TIMEOUT,       MLME_TIMER_REASSOC_TIMEOUT,   MLME_TIMER_DISASSOC_TIMEOUT,
        MLME_TIMER_AUTH_TIMEOUT,        MLME_TIMER_SAE_TIMEOUT,       MLME_TIMER_BEACON_TIMEOUT,
        MLME_TIMER_CONNECTION_COMPLETE, MLME_TIMER_CONNECTION_START,  MLME_TIMER_CONNECTION_REQ_DELAY,
        MLME_TIMER_PMF_REQ_TIMEOUT,     MLME_TIMER_PMF_CONFIRM_TIMEOUT,
    };
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kPortTimers); i++) CancelTimer(port, kPortTimers[i]);
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 != NULL) {
        CancelTimer(port0, MLME_TIMER_PERIODIC_EXEC);
        CancelTimer(port0, MLME_TIMER_SCAN_REQUEST_TIMEOUT);
    }
}

void ResetMachinesForSleep(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PlatformDelayMicroseconds(5000);
    BOOLEAN gate = MlmeActionEnter(adapter);
    WscStop(adapter, port);
    MlmeRestartStateMachine(adapter, port);
    if (gate) MlmeActionLeave(adapter);
}

void StopDataPath(PADAPTER_BLOCK adapter, PHIF_PCI_CONTEXT bus) {
    NdisCommonStopTxRxHook();
    (void)NdisCommonHifStopTxRx(bus);
    if (!SurpriseRemoved(adapter)) PlatformDelayMicroseconds(1000);
}

// The access point's receive state from before the sleep says nothing of
// its frames now: the firmware took them meanwhile and may have renewed the
// group key (whose packet numbers start again from 1).  The peer is that of
// the connection kept across the sleep, else that of the saved network.
// The receive path is held (ADAPTER_FLAG_WAKE_RESUME) while this runs.
void ResetPeerReceiveState(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    BOOLEAN gate = MlmeActionEnter(adapter);
    const UCHAR* bssid = NULL;
    if (Connection(port) & PORT_CONN_INFRA) {
        bssid = port->CurrentBssid;
    } else if (port->SavedNetwork.Saved) {
        bssid = port->SavedNetwork.Entry.Bssid;
    }
    PMAC_TABLE_ENTRY peer = bssid != NULL ? MlmeSyncMacTabMatchedBssid(port, bssid) : NULL;
    if (peer != NULL) RecvCheckResetPeerReplay(peer);
    if (gate) MlmeActionLeave(adapter);
}

// Back in D0: the saved network is looked for anew, the scan table and the
// repository start empty, the machines start from their first state and the
// heartbeat runs again.
void RestartMachines(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BOOLEAN restoreSaved) {
    PPORT_SAVED_NETWORK s = &port->SavedNetwork;
    BOOLEAN gate = MlmeActionEnter(adapter);
    if (restoreSaved && s->Saved) {
        WriteULong64Release(&s->LastSeen, 0);
        port->Conn.SsidLen = s->Entry.SsidLen;
    }
    BssTableInit(&adapter->Mlme.ScanTab);
    MlmeRepositTableReset(adapter);
    if (gate) MlmeActionLeave(adapter);
}

void RestartHeartbeat(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    MlmeQueueReset(&adapter->Mlme.Queue);
    BOOLEAN gate = MlmeActionEnter(adapter);
    port->Mlme.CntlMachine.CurrState = 0;
    if (gate) MlmeActionLeave(adapter);
    adapter->Mlme.Periodic.PeriodicTick = 0;
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 != NULL) {
        PlatformSetTimer(port0, &port0->Mlme.Timers.Timer[MLME_TIMER_PERIODIC_EXEC], MLME_PERIODIC_INTERVAL_MS);
    }
}

void ReloadRegulatory(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    NTSTATUS s = DomainConfigureDomainInfo(adapter, port);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_POWER, "resume: regulatory domain 0x%08x", (unsigned)s);
}

// The host's next BSS-list query finds the network the port left at D3,
// when its beacon was heard again within 50 ms of the resume.
void OfferSavedNetwork(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_JOIN_INFO j = &adapter->Connect.Join;
    PPORT_SAVED_NETWORK s = &port->SavedNetwork;
    BOOLEAN ssidValid = j->LastSsidLen != 0 && j->LastSsidLen <= 32;
    if (ssidValid) {
        ssidValid = FALSE;
        for (ULONG i = 0; i < j->LastSsidLen; i++) ssidValid |= j->LastSsid[i] != 0;
    }
    // "AutoReconnect" is the adapter's choice to reconnect after a resume.
    if (adapter->Registry.AutoReconnect != 1 || !ssidValid) return;
    for (ULONG i = 0; i < POWER_RECONNECT_WAITS && ReadULong64Acquire(&s->LastSeen) == 0; i++) {
        PlatformDelayMicroseconds(5000);
    }
    if (!s->Saved || ReadULong64Acquire(&s->LastSeen) == 0) {
        DBG_INFO(DBG_COMP_POWER, "resume: the saved network was not heard again; nothing offered");
        return;
    }
    BOOLEAN gate = MlmeActionEnter(adapter);
    PBSS_TABLE table = &adapter->Mlme.ScanTab;
    MemoryCopy(&table->BssEntry[0], &s->Entry, sizeof(BSS_ENTRY));
    if (table->BssNr == 0) table->BssNr = 1;
    s->Saved = 0;
    if (gate) MlmeActionLeave(adapter);
    DBG_INFO(DBG_COMP_POWER, "resume: the saved network is offered to the host");
}

NTSTATUS RearmRings(PADAPTER_BLOCK adapter, PHIF_PCI_CONTEXT bus) {
    NTSTATUS status = NdisCommonHifInitTransmit(bus, FALSE);
    if (NT_SUCCESS(status)) {
        adapter->BringUp.Progress.TxResources = 1;
        status = NdisCommonHifInitRecv(bus, FALSE);
    }
    if (NT_SUCCESS(status)) adapter->BringUp.Progress.RxResources = 1;
    if (!NT_SUCCESS(status)) DBG_ERROR(DBG_COMP_POWER, "resume: ring re-arm failed: 0x%08x", (unsigned)status);
    return status;
}

NTSTATUS StartDmaAndDownload(PADAPTER_BLOCK adapter, PHIF_PCI_CONTEXT bus, BOOLEAN clearDmaDone) {
    NTSTATUS status = NdisCommonHifStartTxRx(bus);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_POWER, "resume: DMA start failed: 0x%08x", (unsigned)status);
        return status;
    }
    if (clearDmaDone) kq5210_reset_dmadone_bit(adapter);
    NdisCommonHifEnableInterrupt(adapter);
    (void)NdisCommonHifWriteRegister(adapter, POWER_REG_RESUME, POWER_REG_RESUME_VALUE);
    return STATUS_SUCCESS;
}

NTSTATUS Download(PADAPTER_BLOCK adapter) {
    NTSTATUS status = HalDownloadPatchFirmware(adapter);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_POWER, "resume: firmware download failed: 0x%08x", (unsigned)status);
        return status;
    }
    adapter->BringUp.Progress.FwDownloaded = 1;
    return STATUS_SUCCESS;
}

void ApplyPhyMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    MlmeInfoSetPhyMode(adapter, port, adapter->Registry.Working.WirelessMode, 1);
}

// ---- the plain variant ----------------------------------------------------

NTSTATUS PlainToD3(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHIF_PCI_CONTEXT bus, ULONG state) {
    SetDeviceState(bus, state);
    SarCloseSensorObject(adapter);
    QuiesceForSleep(adapter, port);
    TakeLinksDown(adapter);
    if (adapter->AdapterMode == 2) adapter->AdapterMode = 0;
    ResetMachinesForSleep(adapter, port);
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) StopDataPath(adapter, bus);
    NdisCommonHifDisableInterrupt(adapter);
    DBG_INFO(DBG_COMP_POWER, "D%u through port %u", (unsigned)(state - 1), (unsigned)port->PortNumber);
    return STATUS_SUCCESS;
}

NTSTATUS PlainToD0(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHIF_PCI_CONTEXT bus) {
    SetDeviceState(bus, NDIS_DEVICE_D0);
    RestartMachines(adapter, port, TRUE);
    NTSTATUS status = RearmRings(adapter, bus);
    if (!NT_SUCCESS(status)) return status;
    MlmeQueueReset(&adapter->Mlme.Queue);
    AdapterFlagClear(adapter, ADAPTER_FLAG_RESTARTING | ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_LOW_POWER);
    status = StartDmaAndDownload(adapter, bus, FALSE);
    if (!NT_SUCCESS(status)) return status;
    status = Download(adapter);
    if (!NT_SUCCESS(status)) return status;
    RestartHeartbeat(adapter, port);
    ApplyPhyMode(adapter, port);
    ReloadRegulatory(adapter, port);
    PlatformDelayMicroseconds(5000);
    OfferSavedNetwork(adapter, port);
    DBG_INFO(DBG_COMP_POWER, "D0 through port %u", (unsigned)port->PortNumber);
    return STATUS_SUCCESS;
}

// ---- the wake-on-WLAN variant ---------------------------------------------

NTSTATUS ToD3(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHIF_PCI_CONTEXT bus, ULONG state) {
    SetDeviceState(bus, state);
    BOOLEAN armed = WoWLANArmed(adapter) == 1;
    // The transmit side stops before the links go down (see QuiesceForSleep).
    QuiesceForSleep(adapter, port);
    PlatformDelayMicroseconds(5000);
    if (!armed) TakeLinksDown(adapter);
    ResetMachinesForSleep(adapter, port);
    if (!armed && !AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) StopDataPath(adapter, bus);
    WoWLANNloSuspend(adapter, port);
    (void)KqCmdFlushFWCmds(adapter, port);
    HalSuspendPCI(adapter);
    if (adapter->Registry.LowPowerEnable == 0) {
        HalWpdmaEnable(adapter, FALSE);
        if (!HalWaitWpdmaIdle(adapter, 100, 1000)) DBG_WARN(DBG_COMP_POWER, "suspend: DMA never went idle");
        NdisCommonHifDisableInterrupt(adapter);
    }
    AdapterFlagSet(adapter, ADAPTER_FLAG_REGISTERS_OFF);
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        AdapterFlagSet(adapter, ADAPTER_FLAG_RADIO_OFF_SAVED);
        AdapterFlagClear(adapter, ADAPTER_FLAG_RADIO_OFF);
    }
    AdapterFlagClear(adapter, ADAPTER_FLAG_NLO_SUSPEND);
    DBG_INFO(DBG_COMP_POWER, "D%u: %s", (unsigned)(state - 1), armed ? "wake-on-WLAN armed" : "links down");
    return STATUS_SUCCESS;
}

// Ports 0 and 1 are activated again when they are not; port 2 when it was.
NTSTATUS ActivateNetworks(PADAPTER_BLOCK adapter, const UCHAR wasActive[3]) {
    for (ULONG i = 0; i < 3; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL || p->BssIndex == 0xFF) continue;
        BOOLEAN want = i < 2 ? p->BssActive == 0 : wasActive[i] != 0;
        if (!want) continue;
        NTSTATUS s = KqCmdActivateDeactivateNetwork(adapter, p->BssIndex, 1);
        if (!NT_SUCCESS(s)) {
            DBG_WARN(DBG_COMP_POWER, "resume: port %u network not activated: 0x%08x", (unsigned)i, (unsigned)s);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ToD0(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHIF_PCI_CONTEXT bus) {
    AdapterFlagClear(adapter, ADAPTER_FLAG_REGISTERS_OFF);
    AdapterFlagSet(adapter, ADAPTER_FLAG_WAKE_RESUME);
    SetDeviceState(bus, NDIS_DEVICE_D0);
    if (adapter->Registry.LowPowerEnable != 0 && !NdisCommonCheckDriverOwn(adapter)) {
        DBG_WARN(DBG_COMP_POWER, "resume: driver ownership not confirmed");
    }
    BOOLEAN armed = WoWLANArmed(adapter) == 1;
    ResetPeerReceiveState(adapter, port);
    RestartMachines(adapter, port, !armed);
    RxReorderResetForResume(adapter, port);
    AdapterFlagClear(adapter, ADAPTER_FLAG_RESTARTING | ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_LOW_POWER |
                                  ADAPTER_FLAG_NLO_SUSPEND);
    RestartHeartbeat(adapter, port);
    NTSTATUS status = STATUS_SUCCESS;
    if (IsFirmwareRunning(adapter)) {
        if (adapter->Registry.LowPowerEnable == 0) {
            NdisCommonHifEnableInterrupt(adapter);
            HalWpdmaEnable(adapter, TRUE);
        }
        HalResumePCI(adapter);
        WoWLANNloResume(adapter, port);
    } else {
        DBG_WARN(DBG_COMP_POWER, "resume: the firmware was lost; downloading it again");
        AdapterFlagClear(adapter, ADAPTER_FLAG_WAKE_RESUME);
        WoWLANClearArmed(adapter);
        armed = FALSE;
        UCHAR wasActive[3] = {0, 0, 0};
        for (ULONG i = 0; i < 3; i++) {
            PPORT_BLOCK p = adapter->Ports[i];
            if (p == NULL) continue;
            wasActive[i] = p->BssActive;
            if (i < 2) p->BssActive = 0;
        }
        status = StartDmaAndDownload(adapter, bus, TRUE);
        if (!NT_SUCCESS(status)) return status;
        if (adapter->Registry.LowPowerEnable != 0) {
            PciSetAspmL0sAndLtr(adapter);
            PciSetL1ss(adapter, TRUE);
        }
        status = Download(adapter);
        if (!NT_SUCCESS(status)) return status;
        ApplyPhyMode(adapter, port);
        if (adapter->Ports[2] != NULL) adapter->Ports[2]->BssActive = 0;
        (void)ActivateNetworks(adapter, wasActive);
        PlatformDelayMicroseconds(5000);
    }
    // As at bring-up: the read traces its own faults, and a platform without
    // SAR tables leaves the limits to the power file.
    (void)SarGetSarPwrTbl(adapter);
    ReloadRegulatory(adapter, port);
    (void)KqCmdPcieLinkStateCounterCtrl(adapter, 2);
    (void)KqCmdPcieLinkStateCounterCtrl(adapter, 5);
    if (!armed) OfferSavedNetwork(adapter, port);
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF_SAVED)) {
        AdapterFlagClear(adapter, ADAPTER_FLAG_RADIO_OFF_SAVED);
        AdapterFlagSet(adapter, ADAPTER_FLAG_RADIO_OFF);
    }
    return status;
}

BOOLEAN PowerArgumentsValid(PPORT_BLOCK port) {
    return port != NULL && port->Adapter != NULL && port->Adapter->HifPci != NULL;
}

}  // namespace

NTSTATUS NdisCommonHifPciSetPowerbyPort(PPORT_BLOCK port, ULONG powerState) {
    if (!PowerArgumentsValid(port)) return STATUS_UNSUCCESSFUL;
    PADAPTER_BLOCK adapter = port->Adapter;
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    WriteUCharRelease(&bus->InterruptGate, 0);
    if (powerState == NDIS_DEVICE_D2) {
        SetDeviceState(bus, powerState);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = powerState == NDIS_DEVICE_D0 ? PlainToD0(adapter, port, bus)
                                                   : PlainToD3(adapter, port, bus, powerState);
    WriteUCharRelease(&bus->InterruptGate, 0);
    return status;
}

NTSTATUS NdisCommonHifPciSetPowerbyPortWOWLan(PPORT_BLOCK port, ULONG powerState) {
    if (!PowerArgumentsValid(port)) return STATUS_UNSUCCESSFUL;
    PADAPTER_BLOCK adapter = port->Adapter;
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    WriteUCharRelease(&bus->InterruptGate, 0);
    WriteUCharRelease(&adapter->PowerTransition, 1);
    NTSTATUS status = STATUS_SUCCESS;
    if (powerState == NDIS_DEVICE_D2) {
        SetDeviceState(bus, powerState);
    } else if (powerState == NDIS_DEVICE_D0) {
        status = ToD0(adapter, port, bus);
    } else {
        status = ToD3(adapter, port, bus, powerState);
    }
    WriteUCharRelease(&adapter->PowerTransition, 0);
    return status;
}

NTSTATUS NdisCommonHifSetPowerbyPortWOWLan(PPORT_BLOCK port, ULONG powerState) {
    return NdisCommonHifPciSetPowerbyPortWOWLan(port, powerState);
}

void NdisCommonHifPowerNoteBeacon(PADAPTER_BLOCK adapter, const UCHAR bssid[6]) {
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 == NULL || !port0->SavedNetwork.Saved) return;
    if (ReadULong64Acquire(&port0->SavedNetwork.LastSeen) != 0) return;
    if (!MemoryEqual(port0->SavedNetwork.Entry.Bssid, bssid, 6)) return;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    WriteULong64Release(&port0->SavedNetwork.LastSeen, now.QuadPart != 0 ? (ULONG64)now.QuadPart : 1);
}

BOOLEAN PowerTransitionPending(PADAPTER_BLOCK adapter) { return ReadUCharAcquire(&adapter->PowerTransition) != 0; }
