// Power by port, the wake-on-WLAN variant (see NdisCommonHifPower.h).
#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "Common/FwCmd.h"
#include "Common/FwNeighbours.h"
#include "Common/WoWLAN.h"
#include "Common/mlme/Mlme.h"
#include "Common/RecvDatapath.h"
#include "hal/chip/Kq5210Chip.h"
#include "hal/common/HalHwCtrl.h"
#include "hal/common/HalPdma.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonHifPower.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// The interrupt and transmit paths read the state while a transition runs.
void SetDeviceState(PHIF_PCI_CONTEXT bus, ULONG state) {
    (void)InterlockedExchange((volatile LONG*)&bus->DevicePowerState, (LONG)state);
}

ULONG Connection(PPORT_BLOCK p) { return (ULONG)ReadNoFence((const volatile LONG*)&p->ConnectionFlags); }

// Without wake-on-WLAN the links go down: the firmware will not keep them.
void TakeLinksDown(PADAPTER_BLOCK adapter) {
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    BOOLEAN gate = MlmeActionEnter(adapter);
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL || (Connection(p) & PORT_CONN_DATA_ENABLED) == 0) continue;
        if (Connection(p) & PORT_CONN_INFRA) {
            DBG_INFO(DBG_COMP_POWER, "port %u: link down for the sleep", (unsigned)i);
            MlmeCntLinkDown(p, 0);
        }
        (void)InterlockedAnd((volatile LONG*)&p->ConnectionFlags, (LONG)~PORT_CONN_DATA_ENABLED);
    }
    if (gate) MlmeActionLeave(adapter);
    AdapterFlagSet(adapter, ADAPTER_FLAG_LOW_POWER);
    if (adapter->AdapterMode == 2) adapter->AdapterMode = 0;
}

NTSTATUS ToD3(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHIF_PCI_CONTEXT bus, ULONG state) {
    SetDeviceState(bus, state);
    BOOLEAN armed = WoWLANArmed(adapter) == 1;
    // The transmit side stops first: host frames still queued complete now,
    // each once, with the low-power status, and no dequeue pass is left
    // sending on a link that goes down next.
    TxNBLDequeTimerCancel(adapter);
    NdisCommonFlushTxQueues(adapter);
    PlatformDelayMicroseconds(5000);
    if (!armed) TakeLinksDown(adapter);
    if (!armed && !AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        (void)NdisCommonHifStopTxRx(bus);
        if (!AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED)) PlatformDelayMicroseconds(1000);
    }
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

NTSTATUS ToD0(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHIF_PCI_CONTEXT bus) {
    AdapterFlagClear(adapter, ADAPTER_FLAG_REGISTERS_OFF);
    AdapterFlagSet(adapter, ADAPTER_FLAG_WAKE_RESUME);
    SetDeviceState(bus, NDIS_DEVICE_D0);
    if (adapter->Registry.LowPowerEnable != 0 && !NdisCommonCheckDriverOwn(adapter)) {
        DBG_WARN(DBG_COMP_POWER, "resume: driver ownership not confirmed");
    }
    AdapterFlagClear(adapter, ADAPTER_FLAG_RESTARTING | ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_LOW_POWER |
                                  ADAPTER_FLAG_NLO_SUSPEND);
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
        status = NdisCommonHifStartTxRx(bus);
        if (!NT_SUCCESS(status)) return status;
        NdisCommonHifEnableInterrupt(adapter);
        status = HalDownloadPatchFirmware(adapter);
        if (!NT_SUCCESS(status)) {
            DBG_ERROR(DBG_COMP_POWER, "resume: firmware download failed: 0x%08x", (unsigned)status);
            return status;
        }
        PlatformDelayMicroseconds(5000);
    }
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF_SAVED)) {
        AdapterFlagClear(adapter, ADAPTER_FLAG_RADIO_OFF_SAVED);
        AdapterFlagSet(adapter, ADAPTER_FLAG_RADIO_OFF);
    }
    KQ_UNUSED(port);
    return status;
}

}  // namespace

NTSTATUS NdisCommonHifPciSetPowerbyPortWOWLan(PPORT_BLOCK port, ULONG powerState) {
    if (port == NULL || port->Adapter == NULL || port->Adapter->HifPci == NULL) return STATUS_UNSUCCESSFUL;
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

BOOLEAN PowerTransitionPending(PADAPTER_BLOCK adapter) { return ReadUCharAcquire(&adapter->PowerTransition) != 0; }
