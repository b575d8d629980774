// Firmware-hardware-software bring-up and teardown.
//
// The progress record is the adapter's own: with two adapters open, one
// adapter's teardown must never see (or clear) what the other acquired.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonDevice.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/RegDomain.h"
#include "Common/ap/MacTable.h"
#include "hal/chip/Kq5210Chip.h"
#include "hal/common/HalHwCtrl.h"
#include "hal/common/SmBios.h"
#include "Common/mlme/DefaultConfig.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndiscommon/NdisCommonRegistry.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/wdi/WdiBringUp.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pMs.h"
#include "os/wdi_p2p_props.h"
#include "hal/common/Sar.h"
#include "Common/WoWLAN.h"

// The TLV stream's pool entries (its header's TLV ids collide with the WDI
// message header's, so the two are not included together).
ULONG TlvMemInitWrapper(ULONG streams, ULONG streamExtras, ULONG buffers, ULONG bufferExtras, ULONG bufferSize);
ULONG TlvMemDeInit(void);

#define BRINGUP_REG_LP_CTRL 0x000F0188u
#define BRINGUP_REG_LP_CTRL_VALUE 15u
#define BRINGUP_REG_OWN 0x7000u
#define BRINGUP_REG_DMA_BUSY 0x168u
#define BRINGUP_REG_DMA_BUSY_BIT 0x80000000u

static constexpr const char* kStepNames[BRINGUP_STEP_COUNT] = {
    "none",          "entry",       "bus start",    "software control", "hardware control", "registry",
    "smbios",        "platform",    "link power",   "tlv memory",       "mask interrupts",  "datapath",
    "mlme",          "tx/rx",       "port 0",       "interrupt",        "registers",        "firmware",
    "vht",           "device",      "open",         "radio state",      "phy mode",         "sar",
    "domain",        "configured",  "wowlan",
};

const char* BringUpStepName(BRINGUP_STEP step) {
    return (ULONG)step < BRINGUP_STEP_COUNT ? kStepNames[step] : "?";
}

// Laptops whose link must run with the conservative ASPM setting whatever
// the registry holds.  A product name matches an entry that it starts with.
typedef struct _BRINGUP_LAPTOP_MODEL {
    char Name[BRINGUP_MODEL_NAME_CHARS];
} BRINGUP_LAPTOP_MODEL;
static constexpr BRINGUP_LAPTOP_MODEL kLaptopModels[BRINGUP_LAPTOP_MODELS] = {
    {"KQ Book 14"}, {"KQ Book 15"}, {"KQ Slate 12"}, {"KQ Slate 13"}, {"Quill Air 13"},
    {"Quill Air 14"}, {"Quill Pro 15"}, {"Nimbus X1"}, {"Nimbus X2"}, {"Fennec 360"},
};

BOOLEAN BringUpIsLaptopModel(const UCHAR* product) {
    for (ULONG i = 0; i < BRINGUP_LAPTOP_MODELS; i++) {
        const char* name = kLaptopModels[i].Name;
        ULONG n = 0;
        while (n < BRINGUP_MODEL_NAME_CHARS && name[n] != 0) n++;
        ULONG k = 0;
        while (k < n && product[k] == (UCHAR)name[k]) k++;
        if (n > 0 && k == n) return TRUE;
    }
    return FALSE;
}

static void BringUpLog(PBRINGUP_CONTEXT ctx, BRINGUP_STEP step) {
    if (ctx->StepCount < BRINGUP_STEP_LOG_SIZE) ctx->StepLog[ctx->StepCount] = (UCHAR)step;
    ctx->StepCount++;
    DBG_INFO(DBG_COMP_INIT, "bring-up step %u: %s", (unsigned)step, BringUpStepName(step));
}

NTSTATUS KQ5210WaitRegBitClear(PADAPTER_BLOCK adapter, ULONG address, ULONG bit, ULONG polls) {
    // Bounded: a chip that never clears the bit (or is gone and reads all
    // ones) must not hold the teardown forever.
    for (ULONG i = 0; i < polls; i++) {
        ULONG value = 0;
        NTSTATUS status = NdisCommonHifReadRegister(adapter, address, &value);
        if (!NT_SUCCESS(status)) return status;
        if ((value & bit) == 0) return STATUS_SUCCESS;
        KeStallExecutionProcessor(10);
    }
    DBG_WARN(DBG_COMP_CHIP, "register 0x%x bit 0x%08x still set after %u polls", (unsigned)address, (unsigned)bit,
             (unsigned)polls);
    return STATUS_IO_TIMEOUT;
}

static NTSTATUS BringUpFail(PADAPTER_BLOCK adapter, BRINGUP_STEP step, NTSTATUS status) {
    adapter->BringUp.FailedStep = step;
    DBG_ERROR(DBG_COMP_INIT, "bring-up failed at step %u (%s) 0x%08x", (unsigned)step, BringUpStepName(step),
              (unsigned)status);
    (void)NdisWdiDeInitFwHwSw(adapter);
    DBG_FUNC_EXIT(status);
    return status;
}

NDIS_STATUS NdisWdiInitFwHwSw(PADAPTER_BLOCK adapter, PNDIS_MINIPORT_INIT_PARAMETERS init) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) return STATUS_UNSUCCESSFUL;
    PBRINGUP_CONTEXT ctx = &adapter->BringUp;
    PBRINGUP_PROGRESS progress = &ctx->Progress;
    ctx->StepCount = 0;
    ctx->FailedStep = BRINGUP_STEP_NONE;
    ctx->InterruptStopped = 0;
    BringUpLog(ctx, BRINGUP_STEP_ENTRY);
    progress->Entered = 1;
    // A close (or a failed open) leaves the adapter halting, with its threads
    // told to stop and firmware commands blocked.  The host may open the same
    // adapter again without freeing it: the threads, timers and commands of
    // this open must run.
    AdapterFlagClear(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_FW_CMD_BLOCKED);
    WriteUCharRelease(&adapter->HaltFlag, 0);

    BringUpLog(ctx, BRINGUP_STEP_BUS_START);
    // The bus context's locks guard register access, which the steps before
    // the datapath resources already use.
    NdisCommonHifAllocateSpinLock(adapter);
    progress->SpinLocks = 1;
    // Flagged before the start: a start that fails half-way has mapped the
    // registers or taken the DMA adapter, and the stop releases exactly what
    // is there.
    progress->BusStarted = 1;
    NTSTATUS status = NdisCommonHifInterfaceStart(adapter, init);
    if (!NT_SUCCESS(status)) return BringUpFail(adapter, BRINGUP_STEP_BUS_START, status);

    BringUpLog(ctx, BRINGUP_STEP_SW_CTRL);
    status = NdisCommonInitializeSWCtrl(adapter);
    if (!NT_SUCCESS(status)) return BringUpFail(adapter, BRINGUP_STEP_SW_CTRL, status);

    BringUpLog(ctx, BRINGUP_STEP_HW_CTRL);
    status = HalInitHwCtrl(adapter);
    if (!NT_SUCCESS(status)) return BringUpFail(adapter, BRINGUP_STEP_HW_CTRL, status);

    BringUpLog(ctx, BRINGUP_STEP_REGISTRY);
    status = NdisCommonInitNICReadRegParameters(adapter);
    if (!NT_SUCCESS(status)) return BringUpFail(adapter, BRINGUP_STEP_REGISTRY, status);

    BringUpLog(ctx, BRINGUP_STEP_SMBIOS);
    // Without SMBIOS data both texts stay empty and no laptop model matches.
    (void)SmBiosGetSysInfo(adapter);
    DBG_INFO(DBG_COMP_INIT, "system \"%s\" \"%s\"", (const char*)ctx->SmbiosProduct,
             (const char*)ctx->SmbiosProcessor);
    if (BringUpIsLaptopModel(ctx->SmbiosProduct)) adapter->Registry.PciLinkCtrl = BRINGUP_LAPTOP_LINK_CTRL;

    BringUpLog(ctx, BRINGUP_STEP_PLATFORM_CAPS);
    AutoDetectPlatformCapabilities(adapter);
    AutoDetectL1ssCap(adapter);

    BringUpLog(ctx, BRINGUP_STEP_LINK_POWER);
    if (adapter->Registry.LowPowerEnable != 0) {
        PciSetAspmL0sAndLtr(adapter);
        PciSetL1ss(adapter, TRUE);
    }

    BringUpLog(ctx, BRINGUP_STEP_TLV_MEMORY);
    // Without the preallocated containers the TLV stream allocates as it goes.
    (void)TlvMemInitWrapper(adapter->Registry.TlvPreAllocDescriptors, adapter->Registry.TlvExtraDescriptors,
                            adapter->Registry.TlvPreAllocBuffers, adapter->Registry.TlvExtraBuffers,
                            adapter->Registry.TlvBufferSize);

    BringUpLog(ctx, BRINGUP_STEP_MASK_INTERRUPTS);
    NdisCommonHifDisableInterrupt(adapter);

    BringUpLog(ctx, BRINGUP_STEP_DATAPATH);
    status = NdisCommonInitDatapathResources(adapter, progress);
    if (!NT_SUCCESS(status)) return BringUpFail(adapter, BRINGUP_STEP_DATAPATH, status);

    BringUpLog(ctx, BRINGUP_STEP_MLME);
    // Flagged before the call: a buffer-pool fill that fails half-way keeps
    // the blocks it got, and port 0's timers and work items are built either
    // way; the halt frees exactly what is there.
    progress->MlmeUp = 1;
    status = MlmeInit(adapter);
    if (!NT_SUCCESS(status)) return BringUpFail(adapter, BRINGUP_STEP_MLME, status);

    BringUpLog(ctx, BRINGUP_STEP_TX_RX);
    status = NdisCommonHifStartTxRx(adapter->HifPci);
    if (!NT_SUCCESS(status)) return BringUpFail(adapter, BRINGUP_STEP_TX_RX, status);
    progress->TxRunning = 1;
    progress->RxRunning = 1;

    BringUpLog(ctx, BRINGUP_STEP_PORT0);
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 == NULL) return BringUpFail(adapter, BRINGUP_STEP_PORT0, STATUS_UNSUCCESSFUL);

    BringUpLog(ctx, BRINGUP_STEP_INTERRUPT);
    status = NdisCommonHifRegisterInterrupt(adapter->HifPci);
    if (!NT_SUCCESS(status)) return BringUpFail(adapter, BRINGUP_STEP_INTERRUPT, status);
    progress->InterruptRegistered = 1;
    NdisCommonHifEnableInterrupt(adapter);

    BringUpLog(ctx, BRINGUP_STEP_REGISTERS);
    (void)NdisCommonHifWriteRegister(adapter, BRINGUP_REG_LP_CTRL, BRINGUP_REG_LP_CTRL_VALUE);
    ULONG own = 0;
    (void)NdisCommonHifReadRegister(adapter, BRINGUP_REG_OWN, &own);
    ctx->LowPowerOwn = (UCHAR)(own & 1u);

    BringUpLog(ctx, BRINGUP_STEP_FIRMWARE);
    status = HalDownloadPatchFirmware(adapter);
    if (!NT_SUCCESS(status)) return BringUpFail(adapter, BRINGUP_STEP_FIRMWARE, status);
    progress->FwDownloaded = 1;
    ctx->FirmwareReady = 1;

    BringUpLog(ctx, BRINGUP_STEP_VHT);
    (void)InitVhtSettings(adapter, port0);
    ctx->RadioOn = (UCHAR)(adapter->Defaults.HardwareRadioState != 0 && adapter->Defaults.SoftwareRadioState != 0);

    BringUpLog(ctx, BRINGUP_STEP_DEVICE);
    status = NdisCommonRegisterDevice(adapter);
    if (status != NDIS_STATUS_SUCCESS) return BringUpFail(adapter, BRINGUP_STEP_DEVICE, status);

    BringUpLog(ctx, BRINGUP_STEP_OPEN);
    adapter->RunState = 0;
    ctx->Initialised = 1;
    port0->InUse = 1;

    // Nothing after this point can fail the open.
    BringUpLog(ctx, BRINGUP_STEP_RADIO_STATE);
    PlatformIndicateRadioState(adapter, 0, 0);
    BringUpLog(ctx, BRINGUP_STEP_PHY_MODE);
    MlmeInfoSetPhyMode(adapter, port0, adapter->Registry.Working.WirelessMode, 1);
    BringUpLog(ctx, BRINGUP_STEP_SAR);
    SarGetSarPwrTbl(adapter);
    if (adapter->Registry.SmbiosSar != 0) {
        NTSTATUS sar = SmBiosSarOpenObject(adapter);
        if (!NT_SUCCESS(sar)) DBG_WARN(DBG_COMP_INIT, "SMBIOS SAR object 0x%08x", (unsigned)sar);
    }
    BringUpLog(ctx, BRINGUP_STEP_DOMAIN);
    NTSTATUS domain = DomainConfigureDomainInfo(adapter, port0);
    if (!NT_SUCCESS(domain)) DBG_WARN(DBG_COMP_INIT, "regulatory domain 0x%08x", (unsigned)domain);
    // A radio the host switched off before the last close is reported off
    // again (the software radio state came from "Radio"); the radio-state
    // task's own record follows it.
    if (!ctx->RadioOn) adapter->Defaults.RadioTaskState = 0;
    BringUpLog(ctx, BRINGUP_STEP_CONFIGURED);
    ctx->Port0Configured = 1;
    BringUpLog(ctx, BRINGUP_STEP_WOWLAN);
    WoWLANInitialization(adapter);
    DBG_INFO(DBG_COMP_MEMORY, "memory blocks allocated %d freed %d",
              (int)g_MemoryCounters.BlocksAllocated, (int)g_MemoryCounters.BlocksFreed);
    DBG_FUNC_EXIT(0);
    return NDIS_STATUS_SUCCESS;
}

// The firmware's scheduled scan must not outlive the adapter; a removed
// device, or one whose firmware never ran, has no schedule left to stop.
static void BringUpStopNlo(PADAPTER_BLOCK adapter, PPORT_BLOCK port0) {
    FW_NLO_REQUEST* nlo = &adapter->Wdi.Nlo;
    if ((KqRegHlkFeatureOptional(adapter) & 0x100u) == 0 || nlo->Running != 1) return;
    nlo->Running = 0;
    if (!adapter->BringUp.Progress.FwDownloaded || AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    NTSTATUS status = KqCmdEnableNLO(adapter, port0, nlo, 1);
    if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_INIT, "scheduled scan stop 0x%08x", (unsigned)status);
}

// The firmware-stop step: the teardown's only status.
static NTSTATUS BringUpStopFirmware(PADAPTER_BLOCK adapter) {
    PBRINGUP_CONTEXT ctx = &adapter->BringUp;
    if (adapter->Registry.N9FWEraseMode != 0 && IsFirmwareRunning(adapter)) {
        // The erased firmware answers no sleepy-info timer any more.
        if (adapter->Registry.LowPowerEnable != 0) WriteUCharRelease(&adapter->FwEvent.SleepyTimerExpired, 0);
        ctx->DownloadMode = 1;
        NTSTATUS erase = adapter->ChipOps.EraseFirmwareDisable != NULL ? adapter->ChipOps.EraseFirmwareDisable(adapter)
                                                                      : STATUS_NOT_SUPPORTED;
        // A firmware left running is erased at the next download anyway.
        if (!NT_SUCCESS(erase)) DBG_WARN(DBG_COMP_CHIP, "firmware erase 0x%08x (forgiven)", (unsigned)erase);
        return STATUS_SUCCESS;
    }
    AdapterFlagSet(adapter, ADAPTER_FLAG_FW_CMD_BLOCKED);
    return KqCmdResetPdma(adapter);
}

NDIS_STATUS NdisWdiDeInitFwHwSw(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) return NDIS_STATUS_SUCCESS;
    PBRINGUP_CONTEXT ctx = &adapter->BringUp;
    PBRINGUP_PROGRESS progress = &ctx->Progress;
    PPORT_BLOCK port0 = adapter->Ports[0];
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;

    // First: a sensor notification sends commands through port 0; its release
    // waits for one that is running, and none starts after it.
    SarCloseSensorObject(adapter);
    if (port0 != NULL) PlatformIndicateScanComplete(adapter, port0, NDIS_STATUS_SUCCESS, 1, 1);
    if (port0 != NULL) BringUpStopNlo(adapter, port0);
    if (progress->BusStarted && AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED) == FALSE) {
        (void)KQ5210WaitRegBitClear(adapter, BRINGUP_REG_DMA_BUSY, BRINGUP_REG_DMA_BUSY_BIT,
                                    BRINGUP_REG_BIT_CLEAR_POLLS);
    }
    // Only a downloaded firmware can be stopped; after a failed open there is
    // nothing to talk to.
    // A removed device has nothing left to stop.
    if (progress->FwDownloaded && !AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED)) {
        result = BringUpStopFirmware(adapter);
    }
    NdisMSleep(10000);
    AdapterFlagSet(adapter, ADAPTER_FLAG_HALTING);
    // A task run still in the port's work item uses the port and the record.
    WdiWaitQueuedTaskRuns(adapter);
    P2pShutdownAllPorts(adapter);
    if (progress->MlmeUp) {
        MlmeHalt(adapter, port0);
        progress->MlmeUp = 0;
    }
    // The chip's error-recovery timer runs on port 0; it goes before the port.
    KQ5210FreeChipOps(adapter);
    Ndis6CommonFreeAllPortResources(adapter);
    // Error recovery's timer has no owner at teardown yet; left, it leaks.
    if (adapter->Mlme.SerCheckTxStopTimer.Allocated) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(&adapter->Mlme.SerCheckTxStopTimer, &cancelled);
        PlatformFreeTimer(&adapter->Mlme.SerCheckTxStopTimer);
    }

    // The interrupt goes before anything its DPC uses: rings, threads, locks.
    NdisCommonHifDisableInterrupt(adapter);
    ctx->InterruptStopped = 1;
    if (progress->InterruptRegistered) {
        NdisCommonHifDeregisterInterrupt(adapter->HifPci);
        progress->InterruptRegistered = 0;
    }
    KeFlushQueuedDpcs();

    if (progress->TxRunning || progress->RxRunning) {
        NdisCommonStopTxRxHook();
        (void)NdisCommonHifStopTxRx(adapter->HifPci);
        progress->TxRunning = 0;
        progress->RxRunning = 0;
    }
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED)) NdisMSleep(50000);
    NdisCommonTerminatePlatformThreads(adapter);
    KqCmdFailPendingFWCmds(adapter, STATUS_CANCELLED);
    KqFreeInternalCmdBufferPool(adapter);
    KqFreeMsgCmdBufferPool(adapter);
    // Software control built the MAC table pool; nothing else frees it.
    MlmeSyncFreeMacTabPool(adapter);
    (void)NdisCommonHifUnInitialize(adapter);
    NdisMSleep(100000);
    (void)TlvMemDeInit();

    // A host that closes with a task outstanding still waits for it: the
    // task ends as aborted rather than being forgotten.
    if (WdiIsTaskPending(adapter)) {
        WdiEventCompletePendingTask(adapter, (NDIS_STATUS)WdiGetPendingTaskCompletionStatus(adapter),
                                    NDIS_STATUS_REQUEST_ABORTED);
    }
    (void)WdiUpdateCntlBlock(adapter, NULL, WDI_TASK_ROW_NONE);
    N6FreePortMemory(adapter);
    adapter->NumberOfPorts = 0;

    if (progress->RxResources) {
        NdisCommonHifFreeRecv(adapter->HifPci);
        progress->RxResources = 0;
    }
    if (progress->TxResources) {
        NdisCommonHifFreeTransmit(adapter->HifPci);
        progress->TxResources = 0;
    }
    if (progress->PacketPools) {
        NdisCommonFreePacketPools(adapter);
        progress->PacketPools = 0;
    }
    progress->LastFlag = 0;
    if (adapter->Registry.SmbiosSar != 0) SmBiosSarCloseObject(adapter);
    if (progress->BusStarted) {
        (void)NdisCommonHifInterfaceStop(adapter);
        progress->BusStarted = 0;
    }
    if (progress->SpinLocks) {
        NdisCommonDeallocateAllSpinLock(adapter);
        progress->SpinLocks = 0;
    }
    NdisCommonDeregisterDevice(adapter);
    progress->FwDownloaded = 0;
    progress->Entered = 0;
    ctx->FirmwareReady = 0;
    ctx->Initialised = 0;
    ctx->Port0Configured = 0;
    DBG_FUNC_EXIT(result);
    return result;
}
