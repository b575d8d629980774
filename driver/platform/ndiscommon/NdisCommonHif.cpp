// The host-interface facade over the PCIe host interface.
#include "Common/KqBase.h"

#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPciMlmeTx.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"

// The result is zeroed first, so `value` must point to valid storage and a read that stores
// nothing leaves 0 there. A NULL adapter is passed down as a NULL bus context instead of being
// dereferenced.
NTSTATUS NdisCommonHifReadRegister(PADAPTER_BLOCK adapter, ULONG chipAddress, PULONG value) {
    *value = 0;
    return NdisCommonHifPciReadRegister(adapter == NULL ? NULL : adapter->HifPci, chipAddress, value);
}

// Handles a NULL adapter as the register read does: the PCIe layer gets a NULL context and its
// status comes back unchanged.
NTSTATUS NdisCommonHifWriteRegister(PADAPTER_BLOCK adapter, ULONG chipAddress, ULONG value) {
    return NdisCommonHifPciWriteRegister(adapter == NULL ? NULL : adapter->HifPci, chipAddress, value);
}

// Start and stop go straight to the N6Pci layer, without the NdisCommonHifPci step that most other
// entries take.
NTSTATUS NdisCommonHifInterfaceStart(PADAPTER_BLOCK adapter, PNDIS_MINIPORT_INIT_PARAMETERS init) {
    return N6PciInterfaceStart(adapter, init);
}

NTSTATUS NdisCommonHifInterfaceStop(PADAPTER_BLOCK adapter) { return N6PciInterfaceStop(adapter); }

// Set-up and release of the transmit and receive resources pass through two layers: this entry
// calls the NdisCommonHifPci function of the same purpose, defined further down, which calls
// N6Pci. `allocate` is handed on unchanged at both steps.
NTSTATUS NdisCommonHifInitTransmit(PHIF_PCI_CONTEXT bus, BOOLEAN allocate) {
    return NdisCommonHifPciInitTransmit(bus, allocate);
}

NTSTATUS NdisCommonHifInitRecv(PHIF_PCI_CONTEXT bus, BOOLEAN allocate) { return NdisCommonHifPciInitRecv(bus, allocate); }

void NdisCommonHifFreeTransmit(PHIF_PCI_CONTEXT bus) { NdisCommonHifPciFreeTransmit(bus); }

void NdisCommonHifFreeRecv(PHIF_PCI_CONTEXT bus) { NdisCommonHifPciFreeRecv(bus); }

// Second step of the chain. These four are callable on their own, so code that already works on
// the PCIe level can skip the facade.
NTSTATUS NdisCommonHifPciInitTransmit(PHIF_PCI_CONTEXT bus, BOOLEAN allocate) { return N6PciInitTransmit(bus, allocate); }

NTSTATUS NdisCommonHifPciInitRecv(PHIF_PCI_CONTEXT bus, BOOLEAN allocate) { return N6PciInitRecv(bus, allocate); }

void NdisCommonHifPciFreeTransmit(PHIF_PCI_CONTEXT bus) { N6PciFreeTransmit(bus); }

void NdisCommonHifPciFreeRecv(PHIF_PCI_CONTEXT bus) { N6PciFreeRecv(bus); }

NTSTATUS NdisCommonHifStartTxRx(PHIF_PCI_CONTEXT bus) { return NdisCommonHifPciStartTxRx(bus); }

NTSTATUS NdisCommonHifStopTxRx(PHIF_PCI_CONTEXT bus) { return NdisCommonHifPciStopTxRx(bus); }

// Can be called without an adapter; the PCIe layer then receives a NULL context.
NTSTATUS NdisCommonHifUnInitialize(PADAPTER_BLOCK adapter) {
    return NdisCommonHifPciUnInitialize(adapter == NULL ? NULL : adapter->HifPci);
}

// Takes the adapter rather than the bus context, as do the other two ownership calls. The erase
// routines below call the PCIe version of this one before they send their power command.
NTSTATUS NdisCommonHifPmSetDriverOwn(PADAPTER_BLOCK adapter) { return NdisCommonHifPciPmSetDriverOwn(adapter); }

void NdisCommonHifPmSetFwOwn(PADAPTER_BLOCK adapter) { NdisCommonHifPciPmSetFwOwn(adapter); }

NTSTATUS NdisCommonHifForceDriverOwn(PADAPTER_BLOCK adapter) { return NdisCommonHifPciForceDriverOwn(adapter); }

NTSTATUS NdisCommonHifRegisterInterrupt(PHIF_PCI_CONTEXT bus) { return NdisCommonHifPciRegisterInterrupt(bus); }

void NdisCommonHifDeregisterInterrupt(PHIF_PCI_CONTEXT bus) { NdisCommonHifPciDeregisterInterrupt(bus); }

void NdisCommonHifEnableInterrupt(PADAPTER_BLOCK adapter) { N6PciInterruptEnable(adapter); }

void NdisCommonHifDisableInterrupt(PADAPTER_BLOCK adapter) { N6PciInterruptDisable(adapter); }

NTSTATUS NdisCommonHifCmdSendMsg(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg, ULONG ringSelect) {
    return NdisCommonHifPciCmdSendMsg(adapter, msg, ringSelect);
}

// Maps to the PCIe layer's context init, and the next function to its context free, so the two
// belong together as a pair.
void NdisCommonHifAllocateSpinLock(PADAPTER_BLOCK adapter) { NdisCommonHifPciInitContext(adapter); }

void NdisCommonHifDeallocateSpinLock(PADAPTER_BLOCK adapter) { NdisCommonHifPciFreeContext(adapter); }

// Picks the ring from the channel mode and the queue. In mode 1 only queue 4 uses ring 1; in mode
// 0 queues 0 and 2 do; any other mode puts everything on ring 0. Queue 2 thus moves from ring 1 to
// ring 0 when the mode goes from 0 to 1.
ULONG NdisCommonHifTxRingOfQueue(UCHAR multiChannel, ULONG queue) {
    if (multiChannel == 1) return queue == 4 ? 1 : 0;
    if (multiChannel == 0) return (queue == 0 || queue == 2) ? 1 : 0;
    return 0;
}

// The mode is read on each call, so the ring follows a channel mode change. Unlike the register
// accessors, this needs a non-NULL adapter.
NTSTATUS NdisCommonHifFreeDescriptorRequest(PADAPTER_BLOCK adapter, ULONG unused, ULONG queue, ULONG needed) {
    KQ_UNUSED(unused);
    ULONG ring = NdisCommonHifTxRingOfQueue(MultiChannelGetActiveByte(adapter), queue);
    return NdisCommonHifPciFreeDescriptorRequest(adapter->HifPci, ring, needed);
}

// Sends nothing and returns FALSE in every case; the adapter flags are read for the trace message
// only.
BOOLEAN NdisCommonHifSendMlmeCmdPkt(PADAPTER_BLOCK adapter) {
    DBG_VERBOSE(DBG_COMP_BUS, "MLME command packet: nothing on PCIe (flags 0x%08x)",
                (unsigned)(AdapterFlagsRead(adapter) &
                           (ADAPTER_FLAG_RADIO_OFF | ADAPTER_FLAG_HALTING | ADAPTER_FLAG_REMOVED |
                            ADAPTER_FLAG_SURPRISE_REMOVED | ADAPTER_FLAG_LOW_POWER)));
    return FALSE;
}

NTSTATUS NdisCommonHifEraseFirmware(PADAPTER_BLOCK adapter) { return NdisCommonHifPciEraseFirmware(adapter); }

NTSTATUS NdisCommonHifEraseFirmwareDisable(PADAPTER_BLOCK adapter) {
    return NdisCommonHifPciEraseFirmwareDisable(adapter);
}

// Polls the firmware sync state up to 500 times, 1 ms apart, for 0 or 1.
static NTSTATUS WaitFirmwareErased(PADAPTER_BLOCK adapter, BOOLEAN checkOwnOnZero) {
    // Bounds the wait: 500 rounds of 1 ms give about half a second, plus the time the register
    // reads take.
    for (ULONG i = 0; i < 500; i++) {
        ULONG sync = KQ5210GetFwSyncValue(adapter);
        if (sync == 0) {
            // Only the plain erase asks for this check, and only with low power enabled. A failed
            // ownership check is logged but does not change the result, since the firmware has
            // already reached state 0.
            if (checkOwnOnZero && adapter->Registry.LowPowerEnable != 0) {
                if (!NdisCommonCheckDriverOwn(adapter)) DBG_WARN(DBG_COMP_CHIP, "driver own after erase failed");
                DBG_INFO(DBG_COMP_CHIP, "sync state after erase %u", (unsigned)KQ5210GetFwSyncValue(adapter));
            }
            return STATUS_SUCCESS;
        }
        // State 1 ends the wait as a success too, but without the ownership check made for state
        // 0.
        if (sync == 1) return STATUS_SUCCESS;
        // 20 delays of 50 microseconds make the 1 ms between two polls.
        for (ULONG s = 0; s < 20; s++) PlatformDelayMicroseconds(50);
    }
    DBG_ERROR(DBG_COMP_CHIP, "firmware never left the running state");
    return STATUS_UNSUCCESSFUL;
}

// The order matters: take ownership, send the power command, then poll. The results of the first
// two are dropped because the sync state alone decides the outcome, so a command that failed shows
// up as a timeout unless the state is already 0 or 1.
NTSTATUS NdisCommonHifPciEraseFirmware(PADAPTER_BLOCK adapter) {
    (void)NdisCommonHifPciPmSetDriverOwn(adapter);
    (void)KqCmdSendNicPowerCtrl(adapter, 1);
    return WaitFirmwareErased(adapter, TRUE);
}

// Same sequence as the plain erase, but it never checks ownership after state 0. For a
// surprise-removed chip it reports success at once, so the caller does not wait out the polling
// time.
NTSTATUS NdisCommonHifPciEraseFirmwareDisable(PADAPTER_BLOCK adapter) {
    // A surprise-removed chip is not touched at teardown.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED)) return STATUS_SUCCESS;
    (void)NdisCommonHifPciPmSetDriverOwn(adapter);
    (void)KqCmdSendNicPowerCtrl(adapter, 1);
    return WaitFirmwareErased(adapter, FALSE);
}

// Defines a complete function that only traces its own name, through `#name`, and returns
// STATUS_SUCCESS. A caller that checks the status of each bus step can therefore carry on.
#define KQ_HIF_TRACE_HOOK(name, argType, arg)               \
    NTSTATUS name(argType arg) {                            \
        KQ_UNUSED(arg);                                     \
        DBG_VERBOSE(DBG_COMP_BUS, "%s: nothing on PCIe", #name); \
        return STATUS_SUCCESS;                              \
    }
// None of these six starts, stops or kicks anything. The start and stop that reach the PCIe layer
// are NdisCommonHifStartTxRx and NdisCommonHifStopTxRx.
KQ_HIF_TRACE_HOOK(NdisCommonHifCreateThread, PHIF_PCI_CONTEXT, bus)
KQ_HIF_TRACE_HOOK(NdisCommonHifStartRx, PADAPTER_BLOCK, adapter)
KQ_HIF_TRACE_HOOK(NdisCommonHifStartTx, PADAPTER_BLOCK, adapter)
KQ_HIF_TRACE_HOOK(NdisCommonHifStopTx, PADAPTER_BLOCK, adapter)
KQ_HIF_TRACE_HOOK(NdisCommonHifStopRx, PADAPTER_BLOCK, adapter)
KQ_HIF_TRACE_HOOK(NdisCommonHifKickTx, PADAPTER_BLOCK, adapter)

NTSTATUS NdisCommonHifMiniportMMRequest(PADAPTER_BLOCK adapter, PUCHAR frame, ULONG length, UCHAR packetId) {
    // Reads the bus context from the adapter without a check, so the adapter must not be NULL.
    return NdisCommonHifPciMiniportMMRequest(adapter->HifPci, frame, length, packetId);
}

// Passes a prepared request instead of the raw frame and length of the function above; the packet
// id goes down unchanged in both, and the adapter must be non-NULL here too.
NTSTATUS NdisCommonHifMlmeHardTransmit(PADAPTER_BLOCK adapter, PMGMT_TX_REQUEST request, UCHAR packetId) {
    return NdisCommonHifPciMlmeHardTransmit(adapter->HifPci, request, packetId);
}

// Written out by hand because the macro above can only produce functions that return NTSTATUS.
void NdisCommonHifExitThread(PHIF_PCI_CONTEXT bus) {
    KQ_UNUSED(bus);
    DBG_VERBOSE(DBG_COMP_BUS, "NdisCommonHifExitThread: nothing on PCIe");
}

// Leaves both arguments untouched, so nothing done here needs undoing in the unload entry below.
void NdisCommonHifDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
    KQ_UNUSED(driverObject);
    KQ_UNUSED(registryPath);
    DBG_VERBOSE(DBG_COMP_BUS, "NdisCommonHifDriverEntry: nothing on PCIe");
}

void NdisCommonHifDriverUnload(PDRIVER_OBJECT driverObject) {
    KQ_UNUSED(driverObject);
    DBG_VERBOSE(DBG_COMP_BUS, "NdisCommonHifDriverUnload: nothing on PCIe");
}
