// The PCIe host interface: the bus context of an adapter (HIF_PCI_CONTEXT),
// bus start and stop, register and configuration-space access with the chip
// address map and the remap window, driver and firmware ownership, the four
// DMA buffer pools with their tokens, the six descriptor rings, the
// interrupt service and the ring services.
//
// Locks, outermost first: the own gate (OwnLock, held only to test and set
// the handshake gate, never across a wait), a TX ring's lock, a pool's lock,
// the remap lock.  Ring and pool locks are spin locks taken at up to
// DISPATCH_LEVEL and held only for index and list updates.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"
#include "os/ndis_bus.h"

// ---- identity --------------------------------------------------------------------
#define KQ_PCI_VENDOR_ID 0x1FAEu
#define KQ_PCI_DEVICE_ID_5210 0x5210u
#define KQ_PCI_DEVICE_ID_5270 0x5270u
#define KQ_PCI_CONFIG_HEADER_SIZE 64u

// ---- chip registers (chip addresses) ---------------------------------------------------
#define KQ_REG_OWN 0x7000u                  // 1: to firmware, 2: to driver; bit 0 = firmware owns
#define KQ_CFG_DRIVER_OWN 0x484u            // configuration space: write 2 to ask for the chip
#define KQ_REG_INT_STATUS 0x4200u
#define KQ_REG_INT_ENABLE 0x4204u
#define KQ_REG_WPDMA_GLO_CFG 0x50000208u
#define KQ_REG_MCU_SIGNAL 0x41F0u
#define KQ_REG_MCU_EVENT_ENABLE 0x41F4u
#define KQ_REG_DEEP_SLEEP_KEEP 0x500000A8u  // bits 5-7
#define KQ_REG_DMA_BUSY 0x50000168u         // bits 1, 2
#define KQ_REG_SLEEP_REQ 0x50000154u        // bit 0 request, bit 16 ack
#define KQ_REG_SLEEP_PROTECT 0x820680B4u    // bits 16-19
#define KQ_REG_SLEEP_COUNT_A 0x82060114u    // bits 16-27
#define KQ_REG_SLEEP_COUNT_B 0x82068194u    // bits 16-27
#define KQ_REG_REMAP 0x80000504u
#define KQ_BAR_REMAP_WINDOW 0x80000u
#define KQ_REMAP_WINDOW_SIZE 0x80000u
#define KQ_DIRECT_LIMIT 0x40000u            // chip addresses below are BAR offsets

#define KQ_INT_ENABLE_VALUE 0x200800F3u
#define KQ_INT_RX0 (1u << 0)
#define KQ_INT_RX1 (1u << 1)
#define KQ_INT_TX0 (1u << 4)
#define KQ_INT_TX1 (1u << 5)
#define KQ_INT_TX_HW2 (1u << 6)
#define KQ_INT_TX3 (1u << 7)
#define KQ_INT_TX_HW15 (1u << 19)
#define KQ_INT_RX_FAULT (1u << 20)
#define KQ_INT_MCU (1u << 29)
#define KQ_INT_BIT31 (1u << 31)
#define KQ_MCU_SER_BITS 0x3Cu

// ---- rings and pools ----------------------------------------------------------------------
#define N6PCI_TX_RINGS 4u
#define N6PCI_RX_RINGS 2u
#define N6PCI_POOLS 4u
#define N6PCI_TX_SLOTS_MAX 4096u
#define N6PCI_RX_SLOTS_MAX 512u
#define DMA_TOKEN_COUNT 8194u
#define N6PCI_CMD_BUFFER_SIZE 4352u
#define N6PCI_TX_RING_REG 0x4300u
#define N6PCI_RX_RING_REG 0x4400u
#define N6PCI_HW_RING_TX2 15u                // chip byte default for TX ring 2
#define KQ_TAG_DMA_ELEMENT KQ_POOL_TAG('Q', 'K', '2', '2')

#define DMA_DW1_LENGTH_SHIFT 16
#define DMA_DW1_LENGTH_MASK 0x3FFFu
#define DMA_DW1_LAST_SEGMENT 0x40000000u
#define DMA_DW1_DMA_DONE 0x80000000u

// Ring descriptor: four little-endian dwords.
//  DW0 buffer bus address (low 32)   DW1 bits 16-29 length, 30 last segment, 31 DMA done
//  DW2 0                             DW3 bits 0-3 bus address bits 32-35
KQ_PACK_BEGIN
typedef struct _DMA_DESCRIPTOR {
    ULONG Dw0;
    ULONG Dw1;
    ULONG Dw2;
    ULONG Dw3;
} DMA_DESCRIPTOR, *PDMA_DESCRIPTOR;
KQ_PACK_END
static_assert(sizeof(DMA_DESCRIPTOR) == 16, "ring descriptor is 16 bytes");
static_assert(KQ_FIELD_OFFSET(DMA_DESCRIPTOR, Dw1) == 4, "DW1 at 4");
static_assert(KQ_FIELD_OFFSET(DMA_DESCRIPTOR, Dw3) == 12, "DW3 at 12");

typedef struct _DMA_BUFFER_ELEMENT {
    LIST_ENTRY Link;
    ULONG RingSlot;
    ULONG PoolNumber;
    ULONG TokenId;            // valid while in use, 0 otherwise
    UCHAR OwnsCommonBuffer;
    ULONG BufferSize;
    PUCHAR BufferVa;
    ULONG64 BufferBus;
    ULONG FrameLength;
    PVOID TxRecord;           // TX_BUFFER the frame came from, or NULL
    ULONG CommonLength;       // owner only: bytes of the common buffer it frees
    UCHAR InUse;              // on the in-use list
} DMA_BUFFER_ELEMENT, *PDMA_BUFFER_ELEMENT;

typedef struct _DMA_TOKEN_ENTRY {
    UCHAR InUse;
    ULONG TokenId;
    PDMA_BUFFER_ELEMENT Element;
} DMA_TOKEN_ENTRY, *PDMA_TOKEN_ENTRY;

typedef struct _DMA_BUFFER_POOL {
    LIST_ENTRY FreeList;
    LIST_ENTRY InUseList;
    LIST_ENTRY ReleaseList;
    DMA_TOKEN_ENTRY Tokens[DMA_TOKEN_COUNT];
    ULONG NextToken;
    NDIS_SPIN_LOCK Lock;
    ULONG Total;
    ULONG FreeCount;
    ULONG InUseCount;
    ULONG ReleaseCount;
    volatile UCHAR Initialised;
    // Returns refused because the token was not outstanding in this pool (interlocked).
    volatile LONG StaleReturns;
} DMA_BUFFER_POOL, *PDMA_BUFFER_POOL;

typedef struct _DMA_RING_SLOT {
    ULONG DescSize;
    PDMA_DESCRIPTOR DescVa;
    ULONG64 DescBus;
    PDMA_BUFFER_ELEMENT Element;   // transmit
    ULONG CmdSlotIndex;            // command ring: the firmware command slot
    ULONG BufferSize;              // receive
    PUCHAR BufferVa;
    ULONG64 BufferBus;
} DMA_RING_SLOT, *PDMA_RING_SLOT;

typedef struct _DMA_RING {
    PDMA_RING_SLOT Slots;
    ULONG SlotCapacity;
    ULONG CpuIndex;
    // The chip's DMA index as last read (under Lock): transmit rings read it
    // on their transmit-free report and when the ring looks full, not per frame.
    ULONG DmaIndex;
    ULONG ReclaimIndex;       // receive: next to read
    ULONG Count;
    ULONG BufferSize;         // receive
    ULONG Pending;            // transmit
    ULONG RegBase;
    ULONG RegCpu;
    ULONG RegDma;
    ULONG RegCount;
    ULONG DescBlockLength;
    PUCHAR DescBlockVa;
    ULONG64 DescBlockBus;
    NDIS_SPIN_LOCK Lock;
    UCHAR LockInitialised;
} DMA_RING, *PDMA_RING;

// Counters of what the bus code refused or dropped (diagnostics; interlocked).
typedef struct _HIF_PCI_COUNTERS {
    volatile LONG RegisterOutOfWindow;
    volatile LONG RxBadIndex;
    volatile LONG RxBadLength;
    volatile LONG RxDropped;
    volatile LONG RxDmaDoneTimeout;
    volatile LONG TxBadIndex;
    volatile LONG TxDmaDoneTimeout;
    volatile LONG InterruptsClaimed;
} HIF_PCI_COUNTERS;

struct _HIF_PCI_CONTEXT {
    // A buffer the bus code keeps; released with the adapter block.
    PUCHAR Buffer;
    ULONG BufferLength;

    PADAPTER_BLOCK Adapter;
    UCHAR RevisionId;
    USHORT VendorId;
    USHORT DeviceId;
    USHORT SubsystemVendorId;
    USHORT SubsystemId;
    ULONG InterruptLevel;
    ULONG64 RegisterPhysical;
    ULONG RegisterLength;
    PUCHAR RegisterMapping;        // NULL while unmapped
    NDIS_HANDLE InterruptHandle;
    volatile LONG LastInterruptStatus;
    PDMA_ADAPTER DmaAdapter;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT NextDo;
    NDIS_SPIN_LOCK RemapLock;
    UCHAR LocksInitialised;

    DMA_BUFFER_POOL Pools[N6PCI_POOLS];
    DMA_RING TxRing[N6PCI_TX_RINGS];
    DMA_RING RxRing[N6PCI_RX_RINGS];
    DMA_RING_SLOT TxSlots[N6PCI_TX_RINGS][N6PCI_TX_SLOTS_MAX];
    DMA_RING_SLOT RxSlots[N6PCI_RX_RINGS][N6PCI_RX_SLOTS_MAX];
    // Data frames placed since the last doorbell, shared by TX rings 0 and 1
    // (changed with interlocked operations only).
    volatile LONG DoorbellBatch;
    // Chip bytes written by chip support; [0] is the hardware ring of TX ring 2.
    UCHAR ChipBytes[4];
    ULONG RxRing0Count;            // last count read from RX ring 0

    // Ownership: 1 while the firmware owns the chip.
    volatile UCHAR FwOwn;
    // The gate of the two handshakes: held only to test and set OwnBusy.
    NDIS_SPIN_LOCK OwnLock;
    volatile UCHAR OwnBusy;
    // Signalled while the gate is free: a passive-level caller waiting for
    // the running handshake wakes as it ends.
    NDIS_EVENT OwnGateFree;
    // A driver-own handshake of this adapter runs (per adapter).
    volatile UCHAR DriverOwnInProgress;
    ULONG DevicePowerState;        // 1 = D0

    // The settings ("LowPowerEnable", "PciLinkCtrl", "PciLtrLatency",
    // "N6PCiMaxLoopCount", "TxCnt") are read from the registry block.
    UCHAR L1ssCapable;             // the chip supports L1 substates

    volatile UCHAR InterruptGate;  // power paths: service routine claims nothing
    volatile UCHAR TeardownFlag;   // set by the teardown
    ULONG McuSignal;               // last 0x41F0 value that carried signals
    volatile LONG HifState;        // host-interface state (hardware control)
    HIF_PCI_COUNTERS Counters;
};

// The driver-wide deep-sleep flag, from "PciLinkCtrl" bit 5.
extern volatile UCHAR g_N6PciDeepSleep;

// Locks and defaults of the bus context; called with the adapter's other
// spin locks at bring-up (before the bus starts) and undone at teardown.
void NdisCommonHifPciInitContext(PADAPTER_BLOCK adapter);
void NdisCommonHifPciFreeContext(PADAPTER_BLOCK adapter);

// ---- bus start and register access --------------------------------------------------------
KQ_NODISCARD NTSTATUS N6PciInterfaceStart(PADAPTER_BLOCK adapter, PNDIS_MINIPORT_INIT_PARAMETERS init);
NTSTATUS N6PciInterfaceStop(PADAPTER_BLOCK adapter);
BOOLEAN NdisCommonHifPciTranslateAddress(ULONG chipAddress, PULONG barOffset);
NTSTATUS NdisCommonHifPciReadRegister(PHIF_PCI_CONTEXT bus, ULONG chipAddress, PULONG value);
// The BAR offset of a register read directly (not through the remap window)
// and inside the mapped window: TRUE and *barOffset set, for a caller that
// reads it again and again (NdisCommonHifPciReadMapped); FALSE otherwise.
BOOLEAN NdisCommonHifPciMappedOffset(PHIF_PCI_CONTEXT bus, ULONG chipAddress, PULONG barOffset);
NTSTATUS NdisCommonHifPciWriteRegister(PHIF_PCI_CONTEXT bus, ULONG chipAddress, ULONG value);
NTSTATUS NdisCommonHifPciReadRemapWindow(PHIF_PCI_CONTEXT bus, ULONG chipAddress, PULONG value);
NTSTATUS NdisCommonHifPciWriteRemapWindow(PHIF_PCI_CONTEXT bus, ULONG chipAddress, ULONG value);
// 0xFFFFFFFF when the dword cannot be read.
ULONG PciReadConfigDword(PADAPTER_BLOCK adapter, ULONG offset);
ULONG PciWriteConfigDword(PADAPTER_BLOCK adapter, ULONG offset, ULONG value);

// ---- ownership ---------------------------------------------------------------------------------
NTSTATUS NdisCommonHifPciPmSetDriverOwn(PADAPTER_BLOCK adapter);
void NdisCommonHifPciPmSetFwOwn(PADAPTER_BLOCK adapter);
BOOLEAN NdisCommonCheckDriverOwn(PADAPTER_BLOCK adapter);
NTSTATUS NdisCommonHifPciForceDriverOwn(PADAPTER_BLOCK adapter);
BOOLEAN N6PciSetCRBeforeDeepSleep(PADAPTER_BLOCK adapter);
void N6PciRecoverCRAfterDeepSleep(PADAPTER_BLOCK adapter);

// ---- link power ----------------------------------------------------------------------------------
// Configuration offsets of the link-power registers.
#define KQ_CFG_LINK_CONTROL 0x90u       // bit 0 ASPM L0s, bit 1 ASPM L1
#define KQ_CFG_DEVICE_CONTROL2 0xA8u    // bit 10 LTR mechanism enable
#define KQ_CFG_LTR_LATENCY 0x10Cu
#define KQ_CFG_L1SS_CONTROL1 0x118u     // 0 PCI-PM L1.2, 1 PCI-PM L1.1, 2 ASPM L1.2, 3 ASPM L1.1
#define KQ_REG_L1SS_CAP_A 0x7C030150u   // bit 13
#define KQ_REG_L1SS_CAP_B 0x7C031118u   // bit 2
#define KQ_REG_L1SS_CHIP 0x7C030198u    // bit 8
// Set after the first programming of the chip's L1-substate bit (driver-wide).
extern volatile UCHAR g_N6PciL1ssChipProgrammed;
void AutoDetectL1ssCap(PADAPTER_BLOCK adapter);
void PciSetL1ss(PADAPTER_BLOCK adapter, BOOLEAN enable);
void PciSetAspmL0sAndLtr(PADAPTER_BLOCK adapter);

// ---- pools and tokens ---------------------------------------------------------------------------
KQ_NODISCARD NTSTATUS N6PciInitMemoryHandler(PADAPTER_BLOCK adapter, ULONG count, ULONG bufferSize, ULONG pool);
void N6PciFreeMemoryHandler(PADAPTER_BLOCK adapter, ULONG pool);
KQ_NODISCARD NTSTATUS N6PciAllocateToken(PADAPTER_BLOCK adapter, ULONG pool, PDMA_BUFFER_ELEMENT* element,
                                         PULONG tokenId);
// Takes up to `wanted` buffers with their tokens in one lock section, in the
// order single takes would hand them out; returns how many were taken.
ULONG N6PciAllocateTokens(PADAPTER_BLOCK adapter, ULONG pool, ULONG wanted, PDMA_BUFFER_ELEMENT* elements);
// A token id of DMA_TOKEN_COUNT or more means "the element's own token".  A
// token that is not outstanding in this pool (or an element that does not
// hold it) is refused with a trace.
void N6PciFreeToken(PADAPTER_BLOCK adapter, ULONG pool, PDMA_BUFFER_ELEMENT element, ULONG tokenId);
void N6PciReleaseAllDataTokens(PADAPTER_BLOCK adapter);

// ---- rings -----------------------------------------------------------------------------------------
KQ_NODISCARD NTSTATUS N6PciInitTransmit(PHIF_PCI_CONTEXT bus, BOOLEAN allocate);
KQ_NODISCARD NTSTATUS N6PciInitRecv(PHIF_PCI_CONTEXT bus, BOOLEAN allocate);
KQ_NODISCARD NTSTATUS N6PciInitTransmitRing(PHIF_PCI_CONTEXT bus, ULONG ring, ULONG count, BOOLEAN allocate);
KQ_NODISCARD NTSTATUS N6PciInitRecvRing(PHIF_PCI_CONTEXT bus, ULONG ring, ULONG count, ULONG bufferSize,
                                        BOOLEAN allocate);
void N6PciProgramRingRegisters(PHIF_PCI_CONTEXT bus);
NTSTATUS N6PciRestartDma(PHIF_PCI_CONTEXT bus);
NTSTATUS NdisCommonHifPciStartTxRx(PHIF_PCI_CONTEXT bus);
// Disables the DMA engine and waits for it to go idle; refused when removed.
NTSTATUS NdisCommonHifPciStopTxRx(PHIF_PCI_CONTEXT bus);
// At teardown, before the rings are freed: the engine off and every ring's
// base and count registers cleared (without the idle wait when surprise-removed).
NTSTATUS NdisCommonHifPciUnInitialize(PHIF_PCI_CONTEXT bus);
NTSTATUS NdisCommonHifPciFreeDescriptorRequest(PHIF_PCI_CONTEXT bus, ULONG ring, ULONG needed);
ULONG NdisCommonHifPciGetFreeDescriptorCount(PHIF_PCI_CONTEXT bus, ULONG ring);
void N6PciFreeTransmit(PHIF_PCI_CONTEXT bus);
void N6PciFreeRecv(PHIF_PCI_CONTEXT bus);
// The PCIe operations behind the facade's ring creation and release.
KQ_NODISCARD NTSTATUS NdisCommonHifPciInitTransmit(PHIF_PCI_CONTEXT bus, BOOLEAN allocate);
KQ_NODISCARD NTSTATUS NdisCommonHifPciInitRecv(PHIF_PCI_CONTEXT bus, BOOLEAN allocate);
void NdisCommonHifPciFreeTransmit(PHIF_PCI_CONTEXT bus);
void NdisCommonHifPciFreeRecv(PHIF_PCI_CONTEXT bus);
ULONG N6PciTxHwRing(PHIF_PCI_CONTEXT bus, ULONG ring);
// (reclaim - cpu - 1) mod count: one slot always stays empty.
ULONG N6PciRingFree(ULONG reclaim, ULONG cpu, ULONG count);

// ---- interrupts -------------------------------------------------------------------------------------
KQ_NODISCARD NTSTATUS NdisCommonHifPciRegisterInterrupt(PHIF_PCI_CONTEXT bus);
void NdisCommonHifPciDeregisterInterrupt(PHIF_PCI_CONTEXT bus);
void KQ_API N6PciInterruptDisable(NDIS_HANDLE adapter);
void KQ_API N6PciInterruptEnable(NDIS_HANDLE adapter);
void N6PciHandleInterruptInternal(PADAPTER_BLOCK adapter);
// Releases the receive path held since a resume (ADAPTER_FLAG_WAKE_RESUME)
// and unmasks the interrupt sources, in step with the interrupt: a dispatch
// that read the flag still set masks the receive sources before this
// unmasks them, never after.
void N6PciReleaseRxHold(PADAPTER_BLOCK adapter);
#define N6PCI_INTERNAL_CMD_HANDLE_INTERRUPT 0x10000600u

// ---- ring service -------------------------------------------------------------------------------------
void N6PciRxDoneInterrupt(PHIF_PCI_CONTEXT bus, ULONG ring);
ULONG N6PciGetRxPendingCount(PHIF_PCI_CONTEXT bus, ULONG ring);
void N6PciRxPacketHandler(PHIF_PCI_CONTEXT bus, PUCHAR buffer, ULONG length, ULONG ring);
void N6PciRxPacketIndicateCheck(PHIF_PCI_CONTEXT bus, ULONG count, ULONG ring);
void N6PciTxRingDataDmaDoneInterrupt(PHIF_PCI_CONTEXT bus, ULONG ring);
void N6PciTxRingCmdDmaDoneInterrupt(PHIF_PCI_CONTEXT bus, ULONG ring);
KQ_NODISCARD NTSTATUS NdisCommonHifPciCmdSendMsg(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg, ULONG ringSelect);
KQ_NODISCARD NTSTATUS N6PciTxSendCmd(PHIF_PCI_CONTEXT bus, PFW_CMD_MSG msg, ULONG ring);
KQ_NODISCARD NTSTATUS N6PciTxSendPkt(PHIF_PCI_CONTEXT bus, PDMA_BUFFER_ELEMENT element, ULONG ring, BOOLEAN kick);
// The same; *ringFull says whether the send failed only for want of a free
// descriptor (the caller may keep the frame for later).
KQ_NODISCARD NTSTATUS N6PciTxSendPktEx(PHIF_PCI_CONTEXT bus, PDMA_BUFFER_ELEMENT element, ULONG ring, BOOLEAN kick,
                                       PBOOLEAN ringFull);
void N6PciUpdateAppendTxD(PADAPTER_BLOCK adapter, PDMA_BUFFER_ELEMENT element, BOOLEAN shortForm);
// Transmit-free report: returns the named data tokens to their pools.
void N6PciProcessMsduReport(PHIF_PCI_CONTEXT bus, PUCHAR report, ULONG length);
