// KQ5210 chip support: records, identification, sync value, sleep
// protection and the SER handshake.
#include "Common/KqBase.h"

#include "Common/FwCmd.h"
#include "Common/FwCmdBuilder.h"
#include "hal/chip/Kq5210Chip.h"
#include "Common/mlme/PhyCfg.h"
#include "hal/common/HalPdma.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

constexpr WCHAR kRamCodeName[] = u"WIFI_RAM_CODE_KQ5210.bin";
constexpr WCHAR kRomPatchE1[] = u"kq5210_patch_e1_hdr.bin";
constexpr WCHAR kRomPatchE2[] = u"kq5210_patch_e2_hdr.bin";

// Hardware numbers of the command, management and two data rings.
constexpr UCHAR kHwRingCommand = 3;
constexpr UCHAR kHwRingManagement = 15;

constexpr ULONG kSleepProtectRequestBits = 0xFu;
constexpr ULONG kSerTxStopPollMs = 5;

// Driver-wide: sleep protection is one switch of the chip's system bus,
// not of an adapter.
volatile LONG g_SleepProtectOn;

ULONG Read(PADAPTER_BLOCK adapter, ULONG reg) {
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter, reg, &v);
    return v;
}

void Update(PADAPTER_BLOCK adapter, ULONG reg, ULONG set, ULONG clear) {
    (void)NdisCommonHifWriteRegister(adapter, reg, (Read(adapter, reg) & ~clear) | set);
}

constexpr const char* kSerStateNames[] = {
    "idle", "tx-stopped-ack", "dma-reset", "tx-stopped", "wait-done", "restarted",
};
const char* SerStateName(UCHAR state) {
    return state < sizeof(kSerStateNames) / sizeof(kSerStateNames[0]) ? kSerStateNames[state] : "unknown";
}

// The 0x04 action of states 0 and 5: stop transmission and wait for the
// queues to drain.  Called with the SER lock held.
void SerStartRecovery(PADAPTER_BLOCK adapter) {
    PKQ5210_CHIP_CONTEXT chip = &adapter->Chip;
    if (chip->SerInProgress) {
        DBG_INFO(DBG_COMP_CHIP, "SER stop request while a recovery runs: ignored");
        return;
    }
    KQ5210EnableSleepProtect(adapter, TRUE);
    chip->SerInProgress = 1;
    InterlockedExchange(&chip->TxHold, KQ5210_TX_HOLD_SER);
    TxNBLDequeTimerCancel(adapter);
    if (chip->SerTimerInitialised) {
        PlatformSetTimer(adapter->Ports[0], &chip->SerTxStopTimer, kSerTxStopPollMs);
    } else {
        DBG_ERROR(DBG_COMP_CHIP, "SER transmit-stop timer missing: recovery cannot proceed");
    }
}

// One step on `events`; returns TRUE when the step asks for another at once
// (the restart from state 4).  Called with the SER lock held.
BOOLEAN SerStep(PADAPTER_BLOCK adapter, ULONG events) {
    PKQ5210_CHIP_CONTEXT chip = &adapter->Chip;
    UCHAR state = chip->SerState;
    DBG_INFO(DBG_COMP_CHIP, "SER step in %s with events 0x%02x", SerStateName(state), (unsigned)events);
    switch (state) {
    case KQ5210_SER_IDLE:
    case KQ5210_SER_RESTARTED:
        if (events & KQ5210_SER_EVENT_STOP) {
            SerStartRecovery(adapter);
        } else {
            DBG_INFO(DBG_COMP_CHIP, "SER events 0x%02x dropped in %s", (unsigned)events, SerStateName(state));
        }
        return FALSE;
    case KQ5210_SER_TX_STOPPED:
        chip->SerState = KQ5210_SER_TX_STOPPED_ACK;
        return FALSE;
    case KQ5210_SER_TX_STOPPED_ACK:
        if (events & KQ5210_SER_EVENT_RESET) {
            KQ5210EnableSleepProtect(adapter, FALSE);
            N6PciReleaseAllDataTokens(adapter);
            (void)N6PciRestartDma(adapter->HifPci);
            (void)NdisCommonHifWriteRegister(adapter, KQ5210_REG_SER_CLEAR, 0);
            chip->SerState = KQ5210_SER_DMA_RESET;
            (void)NdisCommonHifWriteRegister(adapter, KQ5210_REG_SER_ANSWER, 2);
            DBG_INFO(DBG_COMP_CHIP, "SER status 0x%08x", (unsigned)Read(adapter, KQ5210_REG_SER_STATUS));
        } else {
            DBG_INFO(DBG_COMP_CHIP, "SER events 0x%02x dropped in %s", (unsigned)events, SerStateName(state));
        }
        return FALSE;
    case KQ5210_SER_DMA_RESET:
        if (events & KQ5210_SER_EVENT_RECOVER) {
            chip->SerState = KQ5210_SER_WAIT_DONE;
            (void)NdisCommonHifWriteRegister(adapter, KQ5210_REG_SER_ANSWER, 8);
            DBG_INFO(DBG_COMP_CHIP, "SER status 0x%08x", (unsigned)Read(adapter, KQ5210_REG_SER_STATUS));
        } else {
            DBG_INFO(DBG_COMP_CHIP, "SER events 0x%02x dropped in %s", (unsigned)events, SerStateName(state));
        }
        return FALSE;
    case KQ5210_SER_WAIT_DONE:
        if (events & KQ5210_SER_EVENT_DONE) {
            TxNBLDequeTimerFire(adapter);
            chip->SerInProgress = 0;
            InterlockedExchange(&chip->TxHold, KQ5210_TX_HOLD_NONE);
            chip->SerState = KQ5210_SER_IDLE;
        } else if (events & KQ5210_SER_EVENT_STOP) {
            // A new error before the old recovery finished.  The recovery
            // still counts as running and the 0x04 has been taken, so state 5
            // alone would wait for a stop request that never comes while the
            // transmit hold stays set: end the old recovery here and let the
            // next step act on this stop request as a fresh one.
            chip->SerState = KQ5210_SER_RESTARTED;
            chip->SerInProgress = 0;
            chip->SerRestarts++;
            return TRUE;
        } else {
            DBG_INFO(DBG_COMP_CHIP, "SER events 0x%02x dropped in %s", (unsigned)events, SerStateName(state));
        }
        return FALSE;
    default:
        DBG_WARN(DBG_COMP_CHIP, "SER state %u unknown; events 0x%02x dropped", (unsigned)state, (unsigned)events);
        return FALSE;
    }
}

ULONG SerTakeEvents(PADAPTER_BLOCK adapter) {
    return (ULONG)InterlockedExchange((volatile LONG*)&adapter->HifPci->McuSignal, 0);
}

// The operations table hands the wake request untyped; the builder reads the
// host's 176-byte request.
NTSTATUS KQ5210WowRequest(PADAPTER_BLOCK adapter, PVOID wowRequest) {
    return KqCmdSetWowPacketFilter(adapter, (const UCHAR*)wowRequest);
}

}  // namespace

PCWSTR Kq5210RomPatchName(ULONG chipRevision) {
    switch (chipRevision & 0xFFu) {
    case 0: return kRomPatchE1;
    case 1: return kRomPatchE2;
    }
    return NULL;
}

// The rate-word layout of the chip description (2 selects PHY_CFG layout 2).
UCHAR PhyCfgGetLayoutValue(PADAPTER_BLOCK adapter) {
    return (UCHAR)adapter->Chip.FwInfo.RateWordLayout;
}

void KQ5210InitChipOps(PADAPTER_BLOCK adapter) {
    PKQ5210_CHIP_CONTEXT chip = &adapter->Chip;
    const FIRMWARE_INFO info = {kRamCodeName, Kq5210RomPatchName(chip->ChipRevision), 0, 2, 2};
    static const CHIP_OPS kOps = {
        KQ5210PreFirmwareDownloadInit,
        KQ5210LoadRomPatch,
        NULL,
        KQ5210LoadFirmware,
        KQ5210EraseFirmware,
        KQ5210EraseFirmwareDisable,
        KQ5210UnsupportedOp,
        KQ5210SendMlmeCmdPkt,
        NdisCommonHifCmdSendMsg,
        KQ5210PostFwDownloadInit,
        KQ5210WowRequest,
    };
    MemoryCopy(&chip->FwInfo, &info, sizeof(info));
    MemoryCopy(&adapter->ChipOps, &kOps, sizeof(kOps));
    if (!chip->SerLockInitialised) {
        KeInitializeSpinLock(&chip->SerLock);
        chip->SerLockInitialised = 1;
    }
    chip->SerEnabled = 1;
    chip->SerInProgress = 0;
    chip->SerState = KQ5210_SER_IDLE;
    if (adapter->HifPci != NULL) {
        InterlockedExchange((volatile LONG*)&adapter->HifPci->McuSignal, 0);
        // The bus code reads the management ring's hardware number here; the
        // command ring (3) and the data rings (0, 1) keep their own numbers.
        adapter->HifPci->ChipBytes[0] = kHwRingManagement;
    }
    KQ_UNUSED(kHwRingCommand);
    if (!chip->SerTimerInitialised && adapter->Ports[0] != NULL) {
        // Without it error recovery stays off (SerTimerInitialised clear): traced by the wrapper.
        (void)PlatformInitTimer(adapter->Ports[0], &chip->SerTxStopTimer, SerCheckTxStopTimeOut, 0, "SerTxStopTimer");
        chip->SerTimerInitialised = chip->SerTxStopTimer.Allocated;
    }
    DBG_INFO(DBG_COMP_CHIP, "chip 0x%04x revision %u: ROM patch %s", (unsigned)chip->ChipId,
             (unsigned)chip->ChipRevision, info.RomPatchFileName != NULL ? "known" : "none");
}

void KQ5210FreeChipOps(PADAPTER_BLOCK adapter) {
    PKQ5210_CHIP_CONTEXT chip = &adapter->Chip;
    if (chip->SerTimerInitialised) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(&chip->SerTxStopTimer, &cancelled);
        PlatformFreeTimer(&chip->SerTxStopTimer);
        chip->SerTimerInitialised = 0;
    }
}

NTSTATUS KQ5210QueryHwVersion(PADAPTER_BLOCK adapter) {
    ULONG id = 0;
    NTSTATUS status = NdisCommonHifReadRegister(adapter, KQ5210_REG_CHIP_ID, &id);
    if (id == 0xFFFFFFFFu) {
        DBG_ERROR(DBG_COMP_CHIP, "chip id reads all ones: device gone");
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    adapter->Chip.ChipId = (USHORT)(id & 0xFFFFu);
    adapter->Chip.ChipRevision = Read(adapter, KQ5210_REG_CHIP_REVISION) & 0xFFu;
    adapter->Chip.HwVersion = Read(adapter, KQ5210_REG_HW_VERSION);
    DBG_INFO(DBG_COMP_CHIP, "chip id 0x%04x revision %u hardware version 0x%08x", (unsigned)adapter->Chip.ChipId,
             (unsigned)adapter->Chip.ChipRevision, (unsigned)adapter->Chip.HwVersion);
    return status;
}

ULONG KQ5210GetFwSyncValue(PADAPTER_BLOCK adapter) { return (Read(adapter, KQ5210_REG_FW_SYNC) >> 1) & 7u; }

BOOLEAN IsFirmwareRunning(PADAPTER_BLOCK adapter) {
    return KQ5210GetFwSyncValue(adapter) == KQ5210_FW_SYNC_RUNNING;
}

BOOLEAN KQ5210SleepProtectOn(void) { return ReadNoFence(&g_SleepProtectOn) != 0; }

void KQ5210EnableSleepProtect(PADAPTER_BLOCK adapter, BOOLEAN enable) {
    BOOLEAN on = KQ5210SleepProtectOn();
    if (enable && !on) {
        Update(adapter, KQ5210_REG_SLEEP_PROTECT, kSleepProtectRequestBits, 0);
        if (!HalPollRegisterField(adapter, KQ5210_REG_SLEEP_PROTECT, 16, 16, 1)) {
            // Leaving the request bits set with the flag clear would keep the
            // bus protected with nobody to release it; withdraw the request.
            Update(adapter, KQ5210_REG_SLEEP_PROTECT, 0, kSleepProtectRequestBits);
            DBG_ERROR(DBG_COMP_CHIP, "sleep protection never acknowledged; request withdrawn");
            return;
        }
        InterlockedExchange(&g_SleepProtectOn, 1);
        Update(adapter, KQ5210_REG_SLEEP_PROTECT, 0, 0xEu);
    } else if (!enable && on) {
        InterlockedExchange(&g_SleepProtectOn, 0);
        Update(adapter, KQ5210_REG_SLEEP_PROTECT, 0, 0x1u);
    }
}

void KQ5210SerHandshake(PADAPTER_BLOCK adapter) {
    PKQ5210_CHIP_CONTEXT chip = &adapter->Chip;
    if (!chip->SerLockInitialised || adapter->HifPci == NULL) return;
    KIRQL irql;
    KeAcquireSpinLock(&chip->SerLock, &irql);
    ULONG events = SerTakeEvents(adapter);
    if (chip->SerEnabled) {
        ULONG pendingStop = 0;
        while (SerStep(adapter, events | pendingStop)) {
            // The restart acts on the stop request that ended the last
            // recovery and on whatever the interrupt path latched meanwhile.
            pendingStop = KQ5210_SER_EVENT_STOP;
            events = SerTakeEvents(adapter);
        }
    }
    KeReleaseSpinLock(&chip->SerLock, irql);
}

void KQ_API SerCheckTxStopTimeOut(PVOID systemSpecific1, PVOID context, PVOID timer, PVOID systemSpecific3) {
    KQ_UNUSED(systemSpecific1);
    KQ_UNUSED(timer);
    KQ_UNUSED(systemSpecific3);
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    PKQ5210_CHIP_CONTEXT chip = &adapter->Chip;
    if (CheckAllQStop(adapter) != 0) {
        PlatformSetTimer(port, &chip->SerTxStopTimer, kSerTxStopPollMs);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&chip->SerLock, &irql);
    (void)NdisCommonHifWriteRegister(adapter, KQ5210_REG_SER_ANSWER, 1);
    DBG_INFO(DBG_COMP_CHIP, "SER transmit stopped; status 0x%08x", (unsigned)Read(adapter, KQ5210_REG_SER_STATUS));
    chip->SerState = KQ5210_SER_TX_STOPPED;
    KeReleaseSpinLock(&chip->SerLock, irql);
    KQ5210SerHandshake(adapter);
}

void KQ5210WaitRegBitClear(PADAPTER_BLOCK adapter) {
    for (ULONG i = 0; i < 201; i++) {
        if ((Read(adapter, KQ5210_REG_TEARDOWN_BUSY) & 0x80000000u) == 0) return;
        PlatformDelayMicroseconds(100);
    }
    DBG_WARN(DBG_COMP_CHIP, "register 0x168 bit 31 stays set");
}

void kq5210_show_rx_ring_info(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (bus == NULL) return;
    for (ULONG r = 0; r < N6PCI_RX_RINGS; r++) {
        PDMA_RING ring = &bus->RxRing[r];
        for (ULONG i = 0; ring->DescBlockVa != NULL && i < ring->Count; i++) {
            volatile ULONG* d = (volatile ULONG*)(ring->DescBlockVa + 16u * i);
            DBG_VERBOSE(DBG_COMP_CHIP, "rx ring %u descriptor %u dma-done %u", (unsigned)r, (unsigned)i,
                        (unsigned)(d[1] >> 31));
        }
    }
}

void kq5210_reset_dmadone_bit(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (bus == NULL) return;
    for (ULONG r = 0; r < N6PCI_RX_RINGS; r++) {
        PDMA_RING ring = &bus->RxRing[r];
        for (ULONG i = 0; ring->DescBlockVa != NULL && i < ring->Count; i++) {
            volatile ULONG* d = (volatile ULONG*)(ring->DescBlockVa + 16u * i);
            if (d[1] & 0x80000000u) {
                d[1] = d[1] & ~0x80000000u;
                DBG_INFO(DBG_COMP_CHIP, "rx ring %u descriptor %u: dma-done cleared", (unsigned)r, (unsigned)i);
            }
        }
    }
}

// Management frames leave through the management ring, not this slot.
NTSTATUS KQ5210SendMlmeCmdPkt(PADAPTER_BLOCK adapter, PVOID frame, ULONG length) {
    KQ_UNUSED(frame);
    KQ_UNUSED(length);
    return NdisCommonHifSendMlmeCmdPkt(adapter) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS KQ5210EraseFirmware(PADAPTER_BLOCK adapter) { return NdisCommonHifEraseFirmware(adapter); }
NTSTATUS KQ5210EraseFirmwareDisable(PADAPTER_BLOCK adapter) { return NdisCommonHifEraseFirmwareDisable(adapter); }
NTSTATUS KQ5210UnsupportedOp(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return STATUS_UNSUCCESSFUL;
}
