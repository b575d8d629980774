// Ring service: the two receive rings, transmit completion on the four
// transmit rings, the command send and the frame send with its doorbell rule.
#include "Common/KqBase.h"
#include "Common/KqEndian.h"

#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

namespace {

// Marks an index or register value as invalid; it is also what a read from an absent PCIe device
// returns.
constexpr ULONG kAllOnes = 0xFFFFFFFFu;
constexpr ULONG kDoneChecks = 100;       // DMA-done waits: 100 checks 100 us apart
// Waits that needed 30 checks or more, about 3 ms, succeed but leave a warning.
constexpr ULONG kDoneTraceChecks = 30;
constexpr ULONG kDoorbellBatchMax = 20;  // the 21st frame rings the doorbell
// This command and the next one are still sent while the adapter is halting or in low power.
constexpr UCHAR kCmdIdNicPowerCtrl = 0x04;
constexpr UCHAR kCmdIdSwDbgCtrl = 0xC4;
constexpr ULONG kCmdIdOffset = 36;

// Starts from all ones, so a read that stores nothing looks like a device that no longer answers,
// and the index checks of the callers catch both cases.
ULONG ReadReg(PADAPTER_BLOCK adapter, ULONG reg) {
    ULONG v = kAllOnes;
    (void)NdisCommonHifReadRegister(adapter, reg, &v);
    return v;
}

// The device changes Dw1 behind the compiler's back. The volatile access makes each check in a
// wait loop read memory again.
ULONG LoadDw1(const DMA_DESCRIPTOR* d) { return (ULONG)ReadNoFence((const volatile LONG*)&d->Dw1); }
void StoreDw1(DMA_DESCRIPTOR* d, ULONG v) { WriteNoFence((volatile LONG*)&d->Dw1, (LONG)v); }

// Waits for the descriptor's DMA-done bit; FALSE when it never comes.
BOOLEAN WaitDmaDone(PDMA_DESCRIPTOR d, const char* what, ULONG ring, ULONG slot) {
    // Counts failed checks. The hundredth gives up before its delay, so the longest wait is 99
    // delays of 100 us, about 9.9 ms.
    ULONG checks = 0;
    while ((LoadDw1(d) & DMA_DW1_DMA_DONE) == 0) {
        if (++checks >= kDoneChecks) {
            DBG_ERROR(DBG_COMP_BUS, "%s ring %u slot %u: DMA done never came", what, (unsigned)ring, (unsigned)slot);
            return FALSE;
        }
        PlatformDelayMicroseconds(100);
    }
    if (checks >= kDoneTraceChecks) {
        DBG_WARN(DBG_COMP_BUS, "%s ring %u slot %u: DMA done after %u checks", what, (unsigned)ring, (unsigned)slot,
                 (unsigned)checks);
    }
    return TRUE;
}

// Download mode is the command layer's firmware mode 0 (set by the download
// steps): one state, read where the command layer keeps it.
BOOLEAN DownloadMode(PADAPTER_BLOCK adapter) { return adapter->FwCmd.FirmwareMode == FW_CMD_MODE_DOWNLOAD; }

// Refusals shared by command and frame sends. Halting and low power are tested by the senders
// themselves, because two commands are exempt from them.
BOOLEAN SendRefused(PADAPTER_BLOCK adapter) {
    return AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF | ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_SURPRISE_REMOVED);
}

}  // namespace

// ---- receive rings ------------------------------------------------------------------------------

ULONG N6PciGetRxPendingCount(PHIF_PCI_CONTEXT bus, ULONG r) {
    // Computes from the chip's registers how many slots hold received data. Any implausible
    // register value gives 0, so the caller's pass walks nothing.
    PADAPTER_BLOCK adapter = bus->Adapter;
    PDMA_RING ring = &bus->RxRing[r];
    ULONG count = ReadReg(adapter, ring->RegCount);
    ULONG cpu = ReadReg(adapter, ring->RegCpu);
    ULONG dma = ReadReg(adapter, ring->RegDma);
    if (r == 0) bus->RxRing0Count = count;
    if (count < 1 || count > N6PCI_RX_SLOTS_MAX) return 0;
    // The chip's indexes must fit the ring this driver built, or the pass
    // would walk slots that do not exist.
    if (count != ring->Count || dma >= ring->Count || cpu >= ring->Count) {
        InterlockedIncrement(&bus->Counters.RxBadIndex);
        DBG_ERROR(DBG_COMP_BUS, "RX ring %u: count %u, CPU %u, DMA %u do not fit a ring of %u", (unsigned)r,
                  (unsigned)count, (unsigned)cpu, (unsigned)dma, (unsigned)ring->Count);
        return 0;
    }
    // The shadow is refreshed only after the checks, so it never takes a rejected value here.
    ring->DmaIndex = dma;
    // The CPU index stays one slot behind the next one to read, so equal indexes mean that all
    // slots but one are filled.
    if (dma == cpu) return count - 1;
    // With count 8, CPU 7 and DMA 3 this is (3 + 16 - 7 - 1) % 8 = 3 frames; with CPU 2 and DMA 3
    // it is 0. The added multiple of the count keeps the unsigned sum from wrapping.
    return (dma + 2u * count - cpu - 1u) % count;
}

// Frames of a pass over RX ring 0 go up in batches: the pass sets the
// receive pool's batching flag here and hands the batches up at its end.
void N6PciRxPacketIndicateCheck(PHIF_PCI_CONTEXT bus, ULONG count, ULONG r) {
    PRX_PACKET_POOL_BLOCK pool = bus->Adapter->RxPool;
    if (r == 0 && count > 0 && pool != NULL) WriteUCharRelease(&pool->BatchAllowed, 1);
}

// Makes one pass over a receive ring. The number of frames is taken once at the start, so later
// arrivals wait for another pass. Each frame is handled in its DMA buffer, the descriptor is
// reset, and at the end a single index write gives the slots back to the chip.
void N6PciRxDoneInterrupt(PHIF_PCI_CONTEXT bus, ULONG r) {
    if (bus == NULL || bus->Adapter == NULL || r >= N6PCI_RX_RINGS) return;
    PADAPTER_BLOCK adapter = bus->Adapter;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_NLO_SUSPEND)) {
        DBG_VERBOSE(DBG_COMP_BUS, "RX ring %u: suspend with network-list offload", (unsigned)r);
        return;
    }
    PDMA_RING ring = &bus->RxRing[r];
    if (ring->DescBlockVa == NULL || ring->Count == 0) return;
    ULONG n = N6PciGetRxPendingCount(bus, r);
    // Checked before batching is switched on, so leaving here does not strand the pool's flag.
    if (ring->ReclaimIndex == kAllOnes || ring->DmaIndex == kAllOnes || ring->CpuIndex == kAllOnes ||
        ring->ReclaimIndex >= ring->Count || ring->CpuIndex >= ring->Count) {
        DBG_ERROR(DBG_COMP_BUS, "RX ring %u: invalid indexes", (unsigned)r);
        return;
    }
    N6PciRxPacketIndicateCheck(bus, n, r);
    ULONG next = ring->ReclaimIndex;
    ULONG cpu = ring->CpuIndex;
    for (ULONG i = 0; i < n; i++) {
        PDMA_RING_SLOT slot = &ring->Slots[next];
        // A slot that never finishes ends the pass, as the ring must be consumed in order. The
        // index stays on that slot: after two good frames and a timeout, two slots are given back
        // and the next pass starts at the third.
        if (!WaitDmaDone(slot->DescVa, "RX", r, next)) {
            InterlockedIncrement(&bus->Counters.RxDmaDoneTimeout);
            break;
        }
        ULONG length = (LoadDw1(slot->DescVa) >> DMA_DW1_LENGTH_SHIFT) & DMA_DW1_LENGTH_MASK;
        // The received length comes from the chip: it is used only when it
        // fits the buffer and holds at least the classification word.
        if (length > slot->BufferSize || length < 4) {
            InterlockedIncrement(&bus->Counters.RxBadLength);
            DBG_ERROR(DBG_COMP_BUS, "RX ring %u slot %u: length %u for a %u-byte buffer; dropped", (unsigned)r,
                      (unsigned)next, (unsigned)length, (unsigned)slot->BufferSize);
        } else {
            // The buffer stays attached to its slot and returns to the chip after this pass, so
            // whatever is needed from it must be taken out before then.
            N6PciRxPacketHandler(bus, slot->BufferVa, length, r);
        }
        // Restores the full buffer size and drops the DMA-done bit. A stale bit would make the
        // wait succeed at once on the next lap, before new data has arrived. Frames with a bad
        // length come through here too, so the ring keeps moving.
        StoreDw1(slot->DescVa, (slot->BufferSize & DMA_DW1_LENGTH_MASK) << DMA_DW1_LENGTH_SHIFT);
        next = (next + 1) % ring->Count;
        cpu = (cpu + 1) % ring->Count;
    }
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    // N6PciRxPacketIndicateCheck sets this flag for a ring 0 pass with frames. It is cleared
    // before the flush that hands up what the pass collected.
    if (r == 0 && pool != NULL && ReadUCharAcquire(&pool->BatchAllowed) != 0) {
        WriteUCharRelease(&pool->BatchAllowed, 0);
        RecvFlushPendingIndications(adapter, 0);
    }
    // The index is published last, after the descriptors are reset, because this write lets the
    // chip fill those slots again. A pass without frames writes the old value back.
    NdisAcquireSpinLock(&ring->Lock);
    ring->ReclaimIndex = next;
    ring->CpuIndex = cpu;
    (void)NdisCommonHifWriteRegister(adapter, ring->RegCpu, cpu);
    NdisReleaseSpinLock(&ring->Lock);
}

// Receive buffer layout read here: the 16-bit word at offset 2 holds the
// packet type in bits 13-15 and the packet flag in bits 0-3.
void N6PciRxPacketHandler(PHIF_PCI_CONTEXT bus, PUCHAR buffer, ULONG length, ULONG r) {
    PADAPTER_BLOCK adapter = bus->Adapter;
    if (buffer == NULL || length < 4) {
        InterlockedIncrement(&bus->Counters.RxDropped);
        return;
    }
    // The word is little-endian. Bytes 0x00, 0xE0 give 0xE000: type 7, flag 0, a firmware event.
    // Bytes 0x01, 0xE0 have flag 1 and go up as a frame.
    USHORT word = (USHORT)(buffer[2] | (buffer[3] << 8));
    ULONG type = word >> 13;
    ULONG flag = word & 0xFu;
    switch (type) {
    case 2:
        N6PciProcessRxPacket(adapter, buffer, length);
        return;
    case 6:
        N6PciProcessMsduReport(bus, buffer, length);
        return;
    case 7:
        if (flag == 0) {
            (void)RecvFwEventPacket(adapter, buffer, length);
        } else if (flag == 1) {
            N6PciProcessRxPacket(adapter, buffer, length);
        } else {
            InterlockedIncrement(&bus->Counters.RxDropped);
            DBG_INFO(DBG_COMP_BUS, "RX ring %u: packet type 7 flag %u dropped", (unsigned)r, (unsigned)flag);
        }
        return;
    default:
        InterlockedIncrement(&bus->Counters.RxDropped);
        DBG_INFO(DBG_COMP_BUS, "RX ring %u: packet type %u dropped", (unsigned)r, (unsigned)type);
        return;
    }
}

// Transmit-free report:
//   0 u16 byte count   2 u16 bits 0-6 entries, 13-15 type 6   6 u16 bits 0-2 format
//   8 entries: format 0 {u16 token}; else {u16 token, u16 bits 11-15 queue index}
void N6PciProcessMsduReport(PHIF_PCI_CONTEXT bus, PUCHAR report, ULONG length) {
    // Gives data buffers back by token once the chip reports them free, then fires the dequeue
    // timer so that waiting frames can use them.
    PADAPTER_BLOCK adapter = bus->Adapter;
    if (report == NULL || length < 8) {
        InterlockedIncrement(&bus->Counters.RxDropped);
        return;
    }
    ULONG entries = (ULONG)(report[2] | (report[3] << 8)) & 0x7Fu;
    ULONG format = (ULONG)(report[6] | (report[7] << 8)) & 0x7u;
    ULONG entrySize = format == 0 ? 2 : 4;
    // The length check above keeps this subtraction from wrapping.
    ULONG remaining = length - 8;
    // The entry count comes from the chip and is cut to what the buffer holds. A 20-byte report
    // that claims 5 four-byte entries has 12 bytes left after the header, so 3 are processed.
    if (remaining < entries * entrySize) {
        DBG_ERROR(DBG_COMP_TX, "transmit-free report: %u entries do not fit %u bytes", (unsigned)entries,
                  (unsigned)length);
        entries = remaining / entrySize;
    }
    // Format 0 names no queue, so its tokens go to pool 0.
    ULONG pool = 0;
    for (ULONG i = 0; i < entries; i++) {
        PUCHAR e = report + 8 + i * entrySize;
        ULONG token = (ULONG)(e[0] | (e[1] << 8));
        if (format != 0) {
            // Bytes 0x00, 0x10 give 0x1000, and shifted right by 11 that is queue 2, which maps to
            // pool 1. Even queues up to 4 use pool 1, queues 1 and 3 use pool 0.
            ULONG queue = ((ULONG)(e[2] | (e[3] << 8)) >> 11) & 0x1Fu;
            if (queue == 0 || queue == 2 || queue == 4) {
                pool = 1;
            } else if (queue == 1 || queue == 3) {
                pool = 0;
            }
        }
        // A token id of 8,194 or more names no buffer here (the element form
        // of the return is for the driver's own callers).
        if (token >= DMA_TOKEN_COUNT) {
            DBG_WARN(DBG_COMP_TX, "transmit-free report: token %u out of range", (unsigned)token);
            continue;
        }
        N6PciFreeToken(adapter, pool, NULL, token);
    }
    // Fired once per report, after the whole list, rather than for each token.
    TxNBLDequeTimerFire(adapter);
}

// ---- transmit completion -------------------------------------------------------------------------

void N6PciTxRingDataDmaDoneInterrupt(PHIF_PCI_CONTEXT bus, ULONG r) {
    // Only moves the indexes of a data ring. The buffers are not released here: the ring
    // descriptor covers just their first 64 bytes, and they come back by token in the
    // transmit-free report.
    PADAPTER_BLOCK adapter = bus->Adapter;
    PDMA_RING ring = &bus->TxRing[r];
    if (!ring->LockInitialised) return;
    NdisAcquireSpinLock(&ring->Lock);
    ULONG dma = ReadReg(adapter, ring->RegDma);
    if (dma == kAllOnes || ring->ReclaimIndex == kAllOnes || ring->CpuIndex == kAllOnes || dma >= ring->Count) {
        InterlockedIncrement(&bus->Counters.TxBadIndex);
        NdisReleaseSpinLock(&ring->Lock);
        DBG_ERROR(DBG_COMP_TX, "TX ring %u: DMA index 0x%x invalid", (unsigned)r, (unsigned)dma);
        return;
    }
    // Distance on the ring from the old reclaim index. With count 256, reclaim 250 and DMA 4 it is
    // (4 + 256 - 250) % 256 = 10 finished slots.
    ULONG done = (dma + ring->Count - ring->ReclaimIndex) % ring->Count;
    // Distance 0 means either no progress or a full lap; a pending count equal to the ring size
    // tells the two apart.
    if (done == 0 && ring->Pending == ring->Count) {
        ring->Pending = 0;
    } else {
        // Clamped at 0, since an unsigned count would wrap to a huge value.
        ring->Pending = done > ring->Pending ? 0 : ring->Pending - done;
    }
    ring->ReclaimIndex = dma;
    ring->DmaIndex = dma;
    NdisReleaseSpinLock(&ring->Lock);
    // Fired after the lock is dropped, because frame sends take the same lock.
    TxNBLDequeTimerFire(adapter);
}

// Reclaims rings whose buffers belong to their slots: each slot between the reclaim index and the
// chip's DMA index gives its element back, and the firmware commands among them are reported as
// transmitted.
void N6PciTxRingCmdDmaDoneInterrupt(PHIF_PCI_CONTEXT bus, ULONG r) {
    PADAPTER_BLOCK adapter = bus->Adapter;
    PDMA_RING ring = &bus->TxRing[r];
    if (!ring->LockInitialised) return;
    // Command slots are completed after the ring lock is dropped: the command
    // layer may send its next command from the completion.
    ULONG completed[N6PCI_TX_SLOTS_MAX < 128 ? N6PCI_TX_SLOTS_MAX : 128];
    ULONG nCompleted = 0;
    NdisAcquireSpinLock(&ring->Lock);
    ULONG dma = ReadReg(adapter, ring->RegDma);
    if (dma == kAllOnes || ring->ReclaimIndex == kAllOnes || ring->CpuIndex == kAllOnes || dma >= ring->Count) {
        InterlockedIncrement(&bus->Counters.TxBadIndex);
        NdisReleaseSpinLock(&ring->Lock);
        DBG_ERROR(DBG_COMP_TX, "TX ring %u: DMA index 0x%x invalid", (unsigned)r, (unsigned)dma);
        return;
    }
    for (ULONG i = ring->ReclaimIndex; i != dma; i = (i + 1) % ring->Count) {
        PDMA_RING_SLOT slot = &ring->Slots[i];
        PDMA_BUFFER_ELEMENT e = slot->Element;
        // A slot without an element has nothing to free and does not lower the pending count.
        if (e == NULL) {
            DBG_WARN(DBG_COMP_TX, "TX ring %u slot %u: no element", (unsigned)r, (unsigned)i);
            continue;
        }
        if (e->BufferVa == NULL) {
            DBG_ERROR(DBG_COMP_TX, "TX ring %u slot %u: element without buffer", (unsigned)r, (unsigned)i);
            break;
        }
        // A timeout is only counted. The chip's DMA index has already passed this slot, so it is
        // reclaimed all the same.
        if (!WaitDmaDone(slot->DescVa, "TX", r, i)) InterlockedIncrement(&bus->Counters.TxDmaDoneTimeout);
        StoreDw1(slot->DescVa, LoadDw1(slot->DescVa) & ~DMA_DW1_DMA_DONE);
        // Frames sent on ring 2 carry FW_CMD_NO_SLOT and have no command to complete. The index is
        // copied out here because the slot is reset just below.
        if (slot->CmdSlotIndex != FW_CMD_NO_SLOT && nCompleted < KQ_ARRAY_SIZE(completed)) {
            completed[nCompleted++] = slot->CmdSlotIndex;
        }
        // Detached from the slot before it is freed, so a later walk cannot free the element
        // twice.
        slot->Element = NULL;
        slot->CmdSlotIndex = FW_CMD_NO_SLOT;
        // The element form of the return: the ring number doubles as the pool, and
        // DMA_TOKEN_COUNT, one past the last token, stands for "no token given".
        N6PciFreeToken(adapter, r, e, DMA_TOKEN_COUNT);
        if (ring->Pending != 0) ring->Pending--;
    }
    ring->ReclaimIndex = dma;
    ring->DmaIndex = dma;
    NdisReleaseSpinLock(&ring->Lock);
    for (ULONG i = 0; i < nCompleted; i++) {
        (void)KqCmdEventCompleteWaitingFwCmd(adapter, N6PCI_FW_EVENT_TX_DONE, completed[i], STATUS_SUCCESS);
    }
}

// ---- command send ------------------------------------------------------------------------------------

NTSTATUS NdisCommonHifPciCmdSendMsg(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg, ULONG ringSelect) {
    // Chooses the ring and sends. On a failure the command slot is also completed with the error
    // status, so that its waiter is not left waiting for a transmission that never happened.
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    // Normal mode: every command on the command ring.  While the firmware is
    // downloaded the download data (selector 1) goes on TX ring 2.
    ULONG r = 3;
    NTSTATUS status = STATUS_SUCCESS;
    // Outside download mode the selector is ignored. In download mode a selector that is neither
    // data nor command is refused.
    if (DownloadMode(adapter)) {
        if (ringSelect == FW_CMD_RING_DOWNLOAD_DATA) {
            r = 2;
        } else if (ringSelect != FW_CMD_RING_COMMAND) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) status = N6PciTxSendCmd(bus, msg, r);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_FWCMD, "command not sent 0x%08x", (unsigned)status);
        (void)KqCmdEventCompleteWaitingFwCmd(adapter, N6PCI_FW_EVENT_TX_DONE, msg->SlotIndex, status);
    }
    return status;
}

// Copies a command into a DMA buffer and puts it on ring 2 or 3. The caller keeps its own message
// buffer. Each failure after the allocation gives the element back.
NTSTATUS N6PciTxSendCmd(PHIF_PCI_CONTEXT bus, PFW_CMD_MSG msg, ULONG r) {
    PADAPTER_BLOCK adapter = bus->Adapter;
    if (msg == NULL || msg->Buffer == NULL || msg->BufferSize < FW_CMD_HEADER_SIZE || r < 2 || r >= N6PCI_TX_RINGS) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR cmdId = msg->Buffer[kCmdIdOffset];
    if (SendRefused(adapter)) return STATUS_UNSUCCESSFUL;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_LOW_POWER) && cmdId != kCmdIdNicPowerCtrl &&
        cmdId != kCmdIdSwDbgCtrl) {
        return STATUS_UNSUCCESSFUL;
    }
    if (DownloadMode(adapter) && r != 2) DBG_INFO(DBG_COMP_FWCMD, "command 0x%02x on ring %u in download mode", cmdId, (unsigned)r);

    PDMA_BUFFER_ELEMENT e = NULL;
    ULONG token = 0;
    // Allocated before the ring lock is taken, so the pool work stays outside the locked section.
    KQ_RETURN_IF_FAILED(N6PciAllocateToken(adapter, r, &e, &token));
    if (msg->BufferSize > e->BufferSize) {
        N6PciFreeToken(adapter, r, e, DMA_TOKEN_COUNT);
        return STATUS_INVALID_PARAMETER;
    }
    PDMA_RING ring = &bus->TxRing[r];
    NdisAcquireSpinLock(&ring->Lock);
    ULONG dma = kAllOnes;
    // Read only to learn whether the device still answers; the value is not stored. An all-ones
    // answer fails with STATUS_INVALID_PARAMETER, a failed read with its own status.
    NTSTATUS s = NdisCommonHifReadRegister(adapter, ring->RegDma, &dma);
    if (!NT_SUCCESS(s) || dma == kAllOnes || ring->ReclaimIndex == kAllOnes || ring->CpuIndex == kAllOnes) {
        NdisReleaseSpinLock(&ring->Lock);
        N6PciFreeToken(adapter, r, e, DMA_TOKEN_COUNT);
        return NT_SUCCESS(s) ? STATUS_INVALID_PARAMETER : s;
    }
    // The room check and the fill share one lock section.
    if (N6PciRingFree(ring->ReclaimIndex, ring->CpuIndex, ring->Count) == 0) {
        NdisReleaseSpinLock(&ring->Lock);
        N6PciFreeToken(adapter, r, e, DMA_TOKEN_COUNT);
        return STATUS_UNSUCCESSFUL;
    }
    MemoryCopy(e->BufferVa, msg->Buffer, msg->BufferSize);
    e->FrameLength = msg->BufferSize;
    ULONG at = ring->CpuIndex;
    PDMA_RING_SLOT slot = &ring->Slots[at];
    // The completion walk needs both fields: the index to complete the command, the element to
    // free the buffer.
    slot->CmdSlotIndex = msg->SlotIndex;
    slot->Element = e;
    e->RingSlot = at;
    PDMA_DESCRIPTOR d = slot->DescVa;
    d->Dw0 = (ULONG)e->BufferBus;
    d->Dw2 = 0;
    d->Dw3 = 0;
    StoreDw1(d, (((ULONG)msg->BufferSize & DMA_DW1_LENGTH_MASK) | 0x4000u) << DMA_DW1_LENGTH_SHIFT);
    ring->CpuIndex = (at + 1) % ring->Count;
    ring->Pending++;
    // Marked before the index write: from that write on the chip may run the command, and its
    // answer arrives on a receive ring, which this lock does not hold back.
    KqCmdMarkSlotSent(adapter, msg->SlotIndex);
    (void)NdisCommonHifWriteRegister(adapter, ring->RegCpu, ring->CpuIndex);
    NdisReleaseSpinLock(&ring->Lock);
    return STATUS_SUCCESS;
}

// ---- frame send ------------------------------------------------------------------------------------------

// Payload descriptor of a data buffer (bytes 32-63, behind the transmit descriptor):
//   0x20 u16 token | 0x8000   0x28 u32 frame bus address (buffer + 64)   0x2C u32 (len & 0xFFF) | 0x8000
void N6PciUpdateAppendTxD(PADAPTER_BLOCK adapter, PDMA_BUFFER_ELEMENT e, BOOLEAN shortForm) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(shortForm);
    // A buffer too small for both descriptors is left untouched.
    if (e == NULL || e->BufferVa == NULL || e->BufferSize < 64) return;
    PUCHAR p = e->BufferVa;
    // FrameLength includes the 64 descriptor bytes. A total of 1,578 leaves a frame of 1,514
    // (0x5EA), which is written as 0x85EA.
    ULONG frameLength = e->FrameLength >= 64 ? e->FrameLength - 64 : 0;
    // Token 5 becomes 0x8005. The chip names the buffer by this token when it reports it free.
    USHORT token = (USHORT)((e->TokenId & 0x7FFFu) | 0x8000u);
    ULONG frameBus = (ULONG)(e->BufferBus + 64);
    ULONG lengthWord = (frameLength & 0xFFFu) | 0x8000u;
    PutLe16(p + 0x20, token);
    PutLe32(p + 0x28, frameBus);
    PutLe32(p + 0x2C, lengthWord);
}

// For callers that need not tell a full ring from other failures.
NTSTATUS N6PciTxSendPkt(PHIF_PCI_CONTEXT bus, PDMA_BUFFER_ELEMENT e, ULONG r, BOOLEAN kick) {
    return N6PciTxSendPktEx(bus, e, r, kick, NULL);
}

// Puts a prepared buffer on ring 0, 1 or 2 and decides whether to ring the doorbell now. On
// failure the element is neither queued nor freed, so it stays with the caller. The ringFull
// output is TRUE only when the ring has no room and the device still answers.
NTSTATUS N6PciTxSendPktEx(PHIF_PCI_CONTEXT bus, PDMA_BUFFER_ELEMENT e, ULONG r, BOOLEAN kick, PBOOLEAN ringFull) {
    PADAPTER_BLOCK adapter = bus->Adapter;
    if (ringFull != NULL) *ringFull = FALSE;
    if (e == NULL || r >= N6PCI_TX_RINGS || r == 3) return STATUS_INVALID_PARAMETER;
    if (SendRefused(adapter) || AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_LOW_POWER)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!NdisCommonCheckDriverOwn(adapter)) return STATUS_UNSUCCESSFUL;
    ULONG length;
    // Ring 2 transfers the whole frame. Rings 0 and 1 transfer just the two descriptors, and the
    // second of them points the chip at the frame behind them.
    if (r == 2) {
        length = e->FrameLength;
    } else {
        N6PciUpdateAppendTxD(adapter, e, FALSE);
        length = 64;
    }
    PDMA_RING ring = &bus->TxRing[r];
    NdisAcquireSpinLock(&ring->Lock);
    // The chip's DMA index is read (a non-posted bus read) only when the
    // ring looks full; otherwise its shadow, refreshed by the transmit-free
    // report, says whether the device still answers.
    if (ring->DmaIndex == kAllOnes || ring->ReclaimIndex == kAllOnes || ring->CpuIndex == kAllOnes) {
        NdisReleaseSpinLock(&ring->Lock);
        return STATUS_UNSUCCESSFUL;
    }
    // The register read only refreshes the shadow and shows whether the device answers. The
    // reclaim index does not move here, so room appears only after a completion interrupt.
    if (N6PciRingFree(ring->ReclaimIndex, ring->CpuIndex, ring->Count) == 0) {
        ULONG dma = kAllOnes;
        NTSTATUS s = NdisCommonHifReadRegister(adapter, ring->RegDma, &dma);
        if (NT_SUCCESS(s)) ring->DmaIndex = dma;
        NdisReleaseSpinLock(&ring->Lock);
        if (!NT_SUCCESS(s)) return s;
        if (dma == kAllOnes) return STATUS_UNSUCCESSFUL;
        if (ringFull != NULL) *ringFull = TRUE;
        return STATUS_UNSUCCESSFUL;
    }
    ULONG at = ring->CpuIndex;
    PDMA_RING_SLOT slot = &ring->Slots[at];
    // Filled under the same lock as the room check, so two senders cannot take one slot.
    slot->Element = e;
    slot->CmdSlotIndex = FW_CMD_NO_SLOT;
    e->RingSlot = at;
    PDMA_DESCRIPTOR d = slot->DescVa;
    d->Dw0 = (ULONG)e->BufferBus;
    d->Dw2 = 0;
    // Bits 32 to 35 of the bus address: 0x123456000 is split into 0x23456000 in Dw0 and 1 here.
    d->Dw3 = (ULONG)((e->BufferBus >> 32) & 0xFu);
    StoreDw1(d, ((length & DMA_DW1_LENGTH_MASK) | 0x4000u) << DMA_DW1_LENGTH_SHIFT);
    ring->CpuIndex = (at + 1) % ring->Count;
    ring->Pending++;
    BOOLEAN ring2 = r == 2;
    // Ring 2 and kicked frames ring the doorbell at once. Earlier frames held back on this ring go
    // out with them, as the index written lies beyond all of them.
    if (ring2 || kick) {
        if (e->TxRecord != NULL) XmitTxBufferClearMoreFollows(e->TxRecord);
        if (kick) InterlockedExchange(&bus->DoorbellBatch, 0);
        (void)NdisCommonHifWriteRegister(adapter, ring->RegCpu, ring->CpuIndex);
    } else if (e->TxRecord == NULL) {
        DBG_VERBOSE(DBG_COMP_TX, "TX ring %u: frame without a record waits for the next doorbell", (unsigned)r);
    } else {
        // Of five frames where the first four announce more, four only advance the software index
        // and the fifth writes it once for all. The batch limit rings even when more frames are
        // announced, so a long run cannot hold the chip off indefinitely.
        LONG batched = InterlockedIncrement(&bus->DoorbellBatch);
        if (!XmitTxBufferMoreFollows(e->TxRecord) || batched > (LONG)kDoorbellBatchMax) {
            InterlockedExchange(&bus->DoorbellBatch, 0);
            (void)NdisCommonHifWriteRegister(adapter, ring->RegCpu, ring->CpuIndex);
        }
    }
    // Released after the doorbell, so a slower sender cannot write an older index over a newer
    // one.
    NdisReleaseSpinLock(&ring->Lock);
    return STATUS_SUCCESS;
}
