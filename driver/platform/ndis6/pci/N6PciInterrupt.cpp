// Interrupt registration, the service routines, the DPC and the status
// dispatch.  The service routines only read the status and mask; the
// dispatch runs in the DPC, or on the control thread while the firmware owns
// the chip (the driver-own handshake may wait there).
#include "Common/KqBase.h"

#include "Common/InternalCmd.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Shared body of the line-based and the message service routine. It claims an interrupt by
// queueing the DPC and masking the chip, and leaves the status register unacknowledged for the
// dispatch. With status 0x1 and the gate at 0 it masks, counts and returns TRUE; with status 0 it
// returns FALSE, so on a shared line the system can ask the next driver.
BOOLEAN ServiceCommon(PADAPTER_BLOCK adapter, PBOOLEAN queueDpc) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    *queueDpc = FALSE;
    // Zero is the "not ours" answer, so a read that stores nothing leaves the interrupt unclaimed.
    ULONG status = 0;
    (void)NdisCommonHifReadRegister(adapter, KQ_REG_INT_STATUS, &status);
    // A non-zero gate refuses the interrupt even with status bits pending; the chip is then
    // neither masked nor counted here.
    if (status == 0 || ReadUCharAcquire(&bus->InterruptGate)) return FALSE;
    *queueDpc = TRUE;
    // The sources are still pending at this point. Left unmasked, they could raise the interrupt
    // again before the DPC has acknowledged them.
    N6PciInterruptDisable(adapter);
    InterlockedIncrement(&bus->Counters.InterruptsClaimed);
    return TRUE;
}

BOOLEAN KQ_API N6PciInterruptService(NDIS_HANDLE context, PBOOLEAN queueDpc, PULONG targetProcessors) {
    KQ_UNUSED(targetProcessors);
    return ServiceCommon((PADAPTER_BLOCK)context, queueDpc);
}

// The message id does not matter: whichever message fires, the causes are read from the one status
// register.
BOOLEAN KQ_API N6PciMessageInterruptService(NDIS_HANDLE context, ULONG messageId, PBOOLEAN queueDpc,
                                            PULONG targetProcessors) {
    KQ_UNUSED(messageId);
    KQ_UNUSED(targetProcessors);
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    // Radio off is only traced; the interrupt is still claimed and dispatched in the normal way.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) DBG_VERBOSE(DBG_COMP_BUS, "interrupt in radio off");
    return ServiceCommon(adapter, queueDpc);
}

// Chooses where the dispatch runs: in this DPC when the driver owns the chip, otherwise on the
// control thread.
void KQ_API N6PciHandleInterrupt(NDIS_HANDLE context, PVOID dpcContext, PVOID receiveThrottle, PVOID reserved) {
    KQ_UNUSED(dpcContext);
    KQ_UNUSED(receiveThrottle);
    KQ_UNUSED(reserved);
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    if (ReadUCharAcquire(&adapter->HifPci->FwOwn) == 1) {
        // The chip must be claimed first, which may wait: hand the dispatch to
        // the control thread; interrupts stay masked until it ends.
        NTSTATUS s = KQEnqueueInternalCmd(adapter, adapter->Ports[0], N6PCI_INTERNAL_CMD_HANDLE_INTERRUPT, NULL, 0);
        if (!NT_SUCCESS(s)) DBG_ERROR(DBG_COMP_BUS, "interrupt dispatch not queued 0x%08x", (unsigned)s);
        return;
    }
    N6PciHandleInterruptInternal(adapter);
}

void KQ_API N6PciMessageInterruptDpc(NDIS_HANDLE context, ULONG messageId, PVOID dpcContext, PVOID receiveThrottle,
                                     PVOID reserved) {
    KQ_UNUSED(messageId);
    N6PciHandleInterrupt(context, dpcContext, receiveThrottle, reserved);
}

// One enable register serves the whole chip, so disabling a single message masks every source.
void KQ_API N6PciMessageInterruptDisable(NDIS_HANDLE context, ULONG messageId) {
    KQ_UNUSED(messageId);
    N6PciInterruptDisable(context);
}

void KQ_API N6PciMessageInterruptEnable(NDIS_HANDLE context, ULONG messageId) {
    KQ_UNUSED(messageId);
    N6PciInterruptEnable(context);
}

// Unmasks at the end of a dispatch.  While the receive path is held the two
// receive-done sources stay pending (they were not acknowledged), so they stay
// masked too: unmasking them would raise the interrupt again at once, over
// and over.  The resume path enables them when it releases the receive path.
BOOLEAN KQ_API SyncEnableAfterDispatch(NDIS_HANDLE context) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    // The flag is tested inside the synchronised callback. N6PciReleaseRxHold clears it first and
    // then unmasks through the same synchronisation, so either this test sees it cleared, or the
    // full unmask comes after the partial one and wins.
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_WAKE_RESUME)) {
        N6PciInterruptEnable(adapter);
    } else {
        (void)NdisCommonHifWriteRegister(adapter, KQ_REG_INT_ENABLE, KQ_INT_ENABLE_VALUE & ~(KQ_INT_RX0 | KQ_INT_RX1));
    }
    return TRUE;
}

ULONG ReadStatus(PADAPTER_BLOCK adapter) {
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter, KQ_REG_INT_STATUS, &v);
    return v;
}

// The re-poll loop's status read at the offset found once an interrupt: the
// answer of ReadStatus (0 while the device is unmapped or removed or register
// access is off, else the register) with nothing more than the read itself.
KQ_FORCEINLINE ULONG ReadStatusAt(PADAPTER_BLOCK adapter, PHIF_PCI_CONTEXT bus, ULONG offset) {
    PUCHAR mapping = bus->RegisterMapping;
    if (mapping == NULL || AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_REGISTERS_OFF)) return 0;
    return READ_REGISTER_ULONG((PULONG)(mapping + offset));
}

}  // namespace

// Fills one table with both the line-based and the message handlers, as NDIS decides which kind
// the device gets. The adapter is the context each handler receives.
NTSTATUS NdisCommonHifPciRegisterInterrupt(PHIF_PCI_CONTEXT bus) {
    PADAPTER_BLOCK adapter = bus->Adapter;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars;
    MemoryZero(&chars, sizeof(chars));
    chars.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT;
    chars.Header.Revision = NDIS_MINIPORT_INTERRUPT_REVISION_1;
    chars.Header.Size = NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1;
    chars.InterruptHandler = N6PciInterruptService;
    chars.InterruptDpcHandler = N6PciHandleInterrupt;
    chars.DisableInterruptHandler = N6PciInterruptDisable;
    chars.EnableInterruptHandler = N6PciInterruptEnable;
    chars.MsiSupported = TRUE;
    // Messages are not serialised against each other; the synchronise calls in this file name
    // message 0.
    chars.MsiSyncWithAllMessages = FALSE;
    chars.MessageInterruptHandler = N6PciMessageInterruptService;
    chars.MessageInterruptDpcHandler = N6PciMessageInterruptDpc;
    chars.DisableMessageInterruptHandler = N6PciMessageInterruptDisable;
    chars.EnableMessageInterruptHandler = N6PciMessageInterruptEnable;
    NDIS_STATUS s = NdisMRegisterInterruptEx(adapter->MiniportAdapterHandle, adapter, &chars, &bus->InterruptHandle);
    if (s != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_BUS, "interrupt registration failed 0x%08x", (unsigned)s);
        // NULL is the sign for "not registered": deregistration then does nothing, and the unmask
        // paths write the register directly.
        bus->InterruptHandle = NULL;
    }
    return s;
}

// The NULL test and the reset at the end let this be called after a failed registration or a
// second time.
void NdisCommonHifPciDeregisterInterrupt(PHIF_PCI_CONTEXT bus) {
    if (bus->InterruptHandle == NULL) return;
    NdisMDeregisterInterruptEx(bus->InterruptHandle);
    bus->InterruptHandle = NULL;
}

// Masks all sources by writing 0. The status register is not touched, so nothing is acknowledged.
void KQ_API N6PciInterruptDisable(NDIS_HANDLE adapter) {
    (void)NdisCommonHifWriteRegister((PADAPTER_BLOCK)adapter, KQ_REG_INT_ENABLE, 0);
}

void KQ_API N6PciInterruptEnable(NDIS_HANDLE adapter) {
    (void)NdisCommonHifWriteRegister((PADAPTER_BLOCK)adapter, KQ_REG_INT_ENABLE, 0xFFFFFFFFu);
    (void)NdisCommonHifWriteRegister((PADAPTER_BLOCK)adapter, KQ_REG_INT_ENABLE, KQ_INT_ENABLE_VALUE);
}

namespace {

// Gives the plain unmask the BOOLEAN callback form that NdisMSynchronizeWithInterruptEx needs.
BOOLEAN KQ_API SyncEnableAll(NDIS_HANDLE context) {
    N6PciInterruptEnable(context);
    return TRUE;
}

}  // namespace

// Ends the receive hold. The flag must be cleared before the unmask: an interrupt dispatched in
// between would otherwise still find the ring held and mask the receive sources again.
void N6PciReleaseRxHold(PADAPTER_BLOCK adapter) {
    AdapterFlagClear(adapter, ADAPTER_FLAG_WAKE_RESUME);
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (bus != NULL && bus->InterruptHandle != NULL) {
        (void)NdisMSynchronizeWithInterruptEx(bus->InterruptHandle, 0, SyncEnableAll, adapter);
    } else {
        N6PciInterruptEnable(adapter);
    }
}

// Dispatches one interrupt: claim the chip if needed, read and acknowledge the status, serve each
// set bit, poll briefly for quiet, then unmask. The early returns leave interrupts masked.
void N6PciHandleInterruptInternal(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    // On the control-thread path this is where the chip is claimed; in the DPC the caller has just
    // seen the driver as owner.
    if (ReadUCharAcquire(&bus->FwOwn) == 1) {
        NTSTATUS s = NdisCommonHifPciPmSetDriverOwn(adapter);
        if (!NT_SUCCESS(s)) DBG_ERROR(DBG_COMP_BUS, "driver own failed 0x%08x; dispatching anyway", (unsigned)s);
    }
    ULONG status = 0;
    (void)NdisCommonHifReadRegister(adapter, KQ_REG_INT_STATUS, &status);
    // A PCIe read that no device answers returns all ones. In low power that is only logged;
    // otherwise the adapter is marked removed. Neither case acknowledges or unmasks.
    if (status == 0xFFFFFFFFu) {
        if (AdapterFlagTest(adapter, ADAPTER_FLAG_LOW_POWER)) {
            DBG_WARN(DBG_COMP_BUS, "interrupt status all ones in low power");
        } else {
            DBG_ERROR(DBG_COMP_BUS, "interrupt status all ones: the device is gone");
            AdapterFlagSet(adapter, ADAPTER_FLAG_REMOVED);
        }
        return;
    }
    // Sampled once, so the acknowledgement and the ring loop agree. If the hold ends midway, the
    // receive bits are still pending and raise a new interrupt after the unmask.
    BOOLEAN rxHeld = AdapterFlagTest(adapter, ADAPTER_FLAG_WAKE_RESUME);
    // Acknowledged before the handlers run, so an event that arrives during them shows up as a new
    // one. With RX0 and TX0 set during a hold, only TX0 is written back.
    ULONG ack = rxHeld ? (status & ~(KQ_INT_RX0 | KQ_INT_RX1)) : status;
    (void)NdisCommonHifWriteRegister(adapter, KQ_REG_INT_STATUS, ack);
    InterlockedExchange(&bus->LastInterruptStatus, (LONG)status);

    if (status & KQ_INT_BIT31) DBG_INFO(DBG_COMP_BUS, "interrupt bit 31");
    if (status & KQ_INT_TX3) N6PciTxRingCmdDmaDoneInterrupt(bus, 3);
    if (status & KQ_INT_TX_HW2) N6PciTxRingCmdDmaDoneInterrupt(bus, 2);
    if (status & KQ_INT_MCU) {
        ULONG mcu = 0;
        (void)NdisCommonHifReadRegister(adapter, KQ_REG_MCU_SIGNAL, &mcu);
        // Other signals are read and left alone. The recovery bits are stored and written back
        // before the handshake starts.
        if (mcu & KQ_MCU_SER_BITS) {
            InterlockedExchange((volatile LONG*)&bus->McuSignal, (LONG)mcu);
            (void)NdisCommonHifWriteRegister(adapter, KQ_REG_MCU_SIGNAL, KQ_MCU_SER_BITS);
            KQ5210SerHandshake(adapter);
        }
    }
    if (status & KQ_INT_TX0) {
        // Completion precedes the restart check, so resumed sends meet the refreshed reclaim index
        // instead of judging the ring full by the old one.
        N6PciTxRingDataDmaDoneInterrupt(bus, 0);
        XmitCheckSendRestart(adapter);
    }
    if (status & KQ_INT_TX1) {
        N6PciTxRingDataDmaDoneInterrupt(bus, 1);
        XmitCheckSendRestart(adapter);
    }
    // This source also serves ring index 2. If the TX_HW2 branch has already reclaimed the ring,
    // the walk finds nothing left and ends at once.
    if (status & KQ_INT_TX_HW15) N6PciTxRingCmdDmaDoneInterrupt(bus, 2);
    BOOLEAN skipRest = FALSE;
    // Bit r of the status belongs to receive ring r: 0x2 serves ring 1 alone. A held ring ends the
    // loop and also skips the fault handling below.
    for (ULONG r = 0; r < N6PCI_RX_RINGS && !skipRest; r++) {
        if ((status & (1u << r)) == 0) continue;
        if (adapter->AdapterMode == 1) {
            DBG_VERBOSE(DBG_COMP_BUS, "RX ring %u event in operation mode 1", (unsigned)r);
        } else if (rxHeld) {
            DBG_INFO(DBG_COMP_BUS, "RX ring %u event held", (unsigned)r);
            skipRest = TRUE;
        } else {
            N6PciRxDoneInterrupt(bus, r);
        }
    }
    if (!skipRest && (status & KQ_INT_RX_FAULT)) {
        kq5210_show_rx_ring_info(adapter);
        kq5210_reset_dmadone_bit(adapter);
    }

    BOOLEAN lowPower = adapter->Registry.LowPowerEnable != 0;
    // With low power enabled, the poll may touch the chip only while the driver owns it and no
    // hand-over to the firmware is pending.
    if (!lowPower || (ReadUCharAcquire(&bus->FwOwn) == 0 && !AdapterFlagTest(adapter, ADAPTER_FLAG_FW_OWN_PENDING))) {
        // The status register is translated and checked against the window
        // once; a register the window does not hold is read the long way.
        ULONG statusOffset = 0;
        const BOOLEAN mapped = NdisCommonHifPciMappedOffset(bus, KQ_REG_INT_STATUS, &statusOffset);
        for (ULONG i = 0; i < adapter->Registry.N6PciMaxLoopCount; i++) {
            // The power state is written by the power paths on other threads.
            if (ReadNoFence((const volatile LONG*)&bus->DevicePowerState) != 1 || ReadUCharAcquire(&bus->TeardownFlag)) {
                break;
            }
            if (lowPower && (ReadUCharAcquire(&bus->FwOwn) == 1 || AdapterFlagTest(adapter, ADAPTER_FLAG_FW_OWN_PENDING))) {
                break;
            }
            // A transmit backlog above TxCnt ends the poll early, so the unmask is not delayed
            // further.
            if (XmitGetLongestQueueLength(adapter) > adapter->Registry.TxCnt) break;
            // A new event is not served here; it stays pending and raises the interrupt once the
            // mask opens.
            if ((mapped ? ReadStatusAt(adapter, bus, statusOffset) : ReadStatus(adapter)) != 0) break;
        }
    }
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_LOW_POWER) && ReadUCharAcquire(&bus->TeardownFlag)) {
        DBG_INFO(DBG_COMP_BUS, "tearing down in low power: interrupts stay masked");
        return;
    }
    // Synchronised with the service routine, so this unmask cannot interleave with its masking.
    if (bus->InterruptHandle != NULL) {
        (void)NdisMSynchronizeWithInterruptEx(bus->InterruptHandle, 0, SyncEnableAfterDispatch, adapter);
    } else {
        (void)SyncEnableAfterDispatch(adapter);
    }
}
