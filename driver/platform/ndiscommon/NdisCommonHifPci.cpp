// PCIe bus start and stop, register and configuration-space access, and the
// driver/firmware ownership handshakes.
#include "Common/KqBase.h"

#include "hal/common/HalPdma.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonRegistry.h"

// PciSetAspmL0sAndLtr sets this when bit 0x20 of the link control value is on, and nothing below
// clears it. Under LowPowerEnable the chip is handed to the firmware only while it is set, and
// taking the chip back then includes the ring repair.
volatile UCHAR g_N6PciDeepSleep;

namespace {

// Chip address ranges with a fixed place in the BAR, searched in order; the
// last row (base + size == 0) ends the table.  Rows 4 and 33 share a base:
// the first 4 KB go to 0x7000 because row 4 is found first.
struct CHIP_ADDRESS_MAP {
    // An address matches when its distance from ChipBase is below Size, and that distance is added
    // to BarOffset. Chip address 0x820D0010 matches the row at 0x820D0000 and becomes BAR offset
    // 0xAE010.
    ULONG ChipBase;
    ULONG BarOffset;
    ULONG Size;
};
constexpr CHIP_ADDRESS_MAP kChipAddressMap[] = {
    {0x80000000u, 0x2000u, 0x1000u},   {0x50000000u, 0x4000u, 0x4000u},   {0x50005000u, 0x5000u, 0x1000u},
    {0x5000A000u, 0x6000u, 0x1000u},   {0x000E0000u, 0x7000u, 0x1000u},   {0x82060000u, 0x8000u, 0x4000u},
    {0x82068000u, 0xC000u, 0x2000u},   {0x8206C000u, 0xE000u, 0x2000u},   {0x82070000u, 0x10000u, 0x10000u},
    {0x820F0000u, 0x20000u, 0x10000u}, {0x820E0000u, 0x30000u, 0x10000u}, {0x81000000u, 0x50000u, 0x10000u},
    {0x80070000u, 0x60000u, 0x10000u}, {0x40000000u, 0x70000u, 0x10000u}, {0x00300000u, 0x80000u, 0x10000u},
    {0x80010000u, 0xA1000u, 0x1000u},  {0x80030000u, 0xA2000u, 0x1000u},  {0x81030000u, 0xA3000u, 0x1000u},
    {0x80050000u, 0xA4000u, 0x1000u},  {0x81040000u, 0xA5000u, 0x1000u},  {0x81050000u, 0xA6000u, 0x1000u},
    {0x81060000u, 0xA7000u, 0x1000u},  {0x81080000u, 0xA8000u, 0x1000u},  {0x81090000u, 0xA9000u, 0x1000u},
    {0x810A0000u, 0xAA000u, 0x1000u},  {0x810B0000u, 0xAB000u, 0x1000u},  {0x810C0000u, 0xAC000u, 0x1000u},
    {0x810D0000u, 0xAD000u, 0x1000u},  {0x820D0000u, 0xAE000u, 0x1000u},  {0x60000000u, 0xAF000u, 0x1000u},
    {0x80020000u, 0xB0000u, 0x10000u}, {0x81020000u, 0xC0000u, 0x10000u}, {0x7C030000u, 0xF0000u, 0x10000u},
    {0x000E0000u, 0xE0000u, 0x10000u}, {0, 0, 0},
};
// Adding a row means raising this count. The zero row must stay last, because the search in
// NdisCommonHifPciTranslateAddress has no other bound.
static_assert(KQ_ARRAY_SIZE(kChipAddressMap) == 35, "34 rows and the end row");

constexpr LONGLONG kMs = 10000;   // 100-ns units

// A missing mapping counts as removed, so register access before N6PciInterfaceStart has mapped
// the window, or after N6PciInterfaceStop, ends in STATUS_DEVICE_REMOVED instead of touching a
// null base. The pointer tests must come first, since the flag is read through the adapter.
BOOLEAN Removed(PHIF_PCI_CONTEXT bus) {
    return bus == NULL || bus->Adapter == NULL || bus->RegisterMapping == NULL ||
           AdapterFlagTest(bus->Adapter, ADAPTER_FLAG_REMOVED);
}

// TRUE when the 4 bytes at `offset` lie inside the mapped window.
BOOLEAN InWindow(PHIF_PCI_CONTEXT bus, ULONG offset) {
    // The length is tested first so that the subtraction cannot wrap. With 0x100000 bytes mapped
    // the last accepted offset is 0xFFFFC; 0xFFFFE fails both the range and the alignment test.
    return bus->RegisterLength >= 4 && offset <= bus->RegisterLength - 4 && (offset & 3u) == 0;
}

// Read, change and write back: a bit given in both masks ends up set. The read and the write are
// two separate accesses with no lock around them, so updates of the same register must not
// overlap.
void RegUpdate(PADAPTER_BLOCK adapter, ULONG reg, ULONG set, ULONG clear) {
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter, reg, &v);
    (void)NdisCommonHifWriteRegister(adapter, reg, (v & ~clear) | set);
}

// The status is dropped, so a caller cannot tell a failed read from a register value. Use
// NdisCommonHifReadRegister directly where that difference matters, as the driver-own poll does.
ULONG RegRead(PADAPTER_BLOCK adapter, ULONG reg) {
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter, reg, &v);
    return v;
}

void DelayMs(ULONG ms) { PlatformDelayMicroseconds(ms * 1000u); }

// The handshake gate: set when this caller may run a handshake.
BOOLEAN TryEnterOwnGate(PHIF_PCI_CONTEXT bus, BOOLEAN markDriverOwn) {
    BOOLEAN entered = FALSE;
    // Busy flag, event and in-progress mark change together under the lock. If the event were
    // reset outside it, a reset could land after another caller's LeaveOwnGate and leave waiters
    // asleep on a free gate.
    NdisAcquireSpinLock(&bus->OwnLock);
    if (bus->OwnBusy == 0) {
        bus->OwnBusy = 1;
        NdisResetEvent(&bus->OwnGateFree);
        // Set only for driver-own handshakes under low power; it tells other low-power callers
        // that somebody is already fetching the chip.
        if (markDriverOwn) WriteUCharRelease(&bus->DriverOwnInProgress, 1);
        entered = TRUE;
    }
    NdisReleaseSpinLock(&bus->OwnLock);
    return entered;
}

// Call this exactly once after each successful TryEnterOwnGate, on every return path. FwOwn must
// hold its final value by then, because low-power waiters stop waiting when DriverOwnInProgress
// drops and then judge the outcome by FwOwn.
void LeaveOwnGate(PHIF_PCI_CONTEXT bus) {
    NdisAcquireSpinLock(&bus->OwnLock);
    bus->OwnBusy = 0;
    WriteUCharRelease(&bus->DriverOwnInProgress, 0);
    NdisSetEvent(&bus->OwnGateFree);
    NdisReleaseSpinLock(&bus->OwnLock);
}

// Waits up to a millisecond for the gate to be left: at passive level on
// its event, so the waiter goes on as the running handshake ends whichever
// caller ran it; above it, a stall.
void WaitForOwnGate(PHIF_PCI_CONTEXT bus) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        (void)NdisWaitEvent(&bus->OwnGateFree, 1);
    } else {
        DelayMs(1);
    }
}

}  // namespace

// ---- context ------------------------------------------------------------------------------

void NdisCommonHifPciInitContext(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    // LocksInitialised makes a repeated call do nothing, so the locks are not initialised twice
    // and the registry values below are not put back to their defaults.
    if (bus == NULL || bus->LocksInitialised) return;
    bus->Adapter = adapter;
    NdisAllocateSpinLock(&bus->RemapLock);
    NdisAllocateSpinLock(&bus->OwnLock);
    NdisInitializeEvent(&bus->OwnGateFree);
    // An NDIS event starts out not signalled, while the gate starts out free, so it is signalled
    // here to match.
    NdisSetEvent(&bus->OwnGateFree);
    bus->ChipBytes[0] = N6PCI_HW_RING_TX2;
    bus->DevicePowerState = 1;
    adapter->Registry.N6PciMaxLoopCount = 254;
    adapter->Registry.TxCnt = 100;
    // 0x3E is bits 1 to 5: ASPM L1 (0x2), the two L1 substate pairs (0x4 and 0x8), latency
    // reporting (0x10) and deep sleep (0x20). Bit 0, which is L0s, stays off.
    adapter->Registry.PciLinkCtrl = 0x3E;
    adapter->Registry.PciLtrLatency = 0x10031003u;
    // Set last: the ownership handshakes take this flag as their sign that the locks and the event
    // can be used.
    bus->LocksInitialised = 1;
}

void NdisCommonHifPciFreeContext(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    // Nobody may hold or wait for either lock when this runs. A second call returns here, and a
    // later NdisCommonHifPciInitContext can set the context up again.
    if (bus == NULL || !bus->LocksInitialised) return;
    NdisFreeSpinLock(&bus->RemapLock);
    NdisFreeSpinLock(&bus->OwnLock);
    bus->LocksInitialised = 0;
}

// ---- bus start and stop -------------------------------------------------------------------

NTSTATUS N6PciInterfaceStart(PADAPTER_BLOCK adapter, PNDIS_MINIPORT_INIT_PARAMETERS init) {
    DBG_FUNC_ENTRY();
    PHIF_PCI_CONTEXT bus = adapter == NULL ? NULL : adapter->HifPci;
    // Every failure below returns without undoing earlier steps. The DMA adapter and the mapping
    // stay recorded in the context, and N6PciInterfaceStop gives back whichever of them is
    // present.
    if (bus == NULL) return STATUS_INVALID_PARAMETER;
    bus->Adapter = adapter;

    // The physical device object filled in here is what IoGetDmaAdapter needs below, so this call
    // has to come first.
    NdisMGetDeviceProperty(adapter->MiniportAdapterHandle, &bus->Pdo, &bus->Fdo, &bus->NextDo, NULL, NULL);
    if (bus->NextDo == NULL) {
        DBG_ERROR(DBG_COMP_BUS, "no next device object");
        return NDIS_STATUS_DEVICE_FAILED;
    }

    DEVICE_DESCRIPTION desc;
    MemoryZero(&desc, sizeof(desc));
    desc.Version = DEVICE_DESCRIPTION_VERSION2;
    desc.Master = TRUE;
    desc.ScatterGather = FALSE;
    // Only 32-bit bus addresses are asked for. This fits the ring base register, which
    // N6PciRecoverCRAfterDeepSleep writes as a single ULONG.
    desc.Dma32BitAddresses = TRUE;
    desc.Dma64BitAddresses = FALSE;
    desc.InterfaceType = PCIBus;
    desc.DmaWidth = Width32Bits;
    desc.MaximumLength = 4096;
    ULONG mapRegisters = 0;
    bus->DmaAdapter = IoGetDmaAdapter(bus->Pdo, &desc, &mapRegisters);
    if (bus->DmaAdapter == NULL) {
        DBG_ERROR(DBG_COMP_BUS, "no DMA adapter");
        return STATUS_UNSUCCESSFUL;
    }

    UCHAR header[KQ_PCI_CONFIG_HEADER_SIZE];
    ULONG got = NdisMGetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, 0, header, sizeof(header));
    // Configuration space is little-endian, so the lower offset holds the low byte: bytes 0x34,
    // 0x12 give 0x1234. Building the value from bytes also avoids any alignment demand on the
    // buffer.
    USHORT vendor = (USHORT)(header[0] | (header[1] << 8));
    USHORT device = (USHORT)(header[2] | (header[3] << 8));
    // The two IDs above were formed whatever the read returned; they mean something only once the
    // full header is known to have arrived.
    if (got != sizeof(header)) {
        DBG_ERROR(DBG_COMP_BUS, "configuration header: %u of %u bytes", (unsigned)got, (unsigned)sizeof(header));
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (vendor != KQ_PCI_VENDOR_ID || (device != KQ_PCI_DEVICE_ID_5210 && device != KQ_PCI_DEVICE_ID_5270)) {
        DBG_ERROR(DBG_COMP_BUS, "not our device: vendor 0x%04x device 0x%04x", vendor, device);
        return STATUS_NOT_SUPPORTED;
    }
    bus->RevisionId = header[8];
    bus->VendorId = vendor;
    bus->DeviceId = device;
    bus->SubsystemVendorId = (USHORT)(header[0x2C] | (header[0x2D] << 8));
    bus->SubsystemId = (USHORT)(header[0x2E] | (header[0x2F] << 8));
    DBG_INFO(DBG_COMP_BUS, "vendor 0x%04x device 0x%04x revision 0x%02x subsystem 0x%04x/0x%04x", vendor, device,
             bus->RevisionId, bus->SubsystemVendorId, bus->SubsystemId);

    // This forgets any earlier mapping without unmapping it, so a restart has to go through
    // N6PciInterfaceStop first.
    bus->RegisterMapping = NULL;
    BOOLEAN interruptFound = FALSE;
    PNDIS_RESOURCE_LIST list = init == NULL ? NULL : (PNDIS_RESOURCE_LIST)init->AllocatedResources;
    // Without init parameters or a resource list the count is 0, the loop is skipped, and the
    // start fails below for want of an interrupt and a window.
    ULONG count = list == NULL ? 0 : list->Count;
    for (ULONG i = 0; i < count; i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &list->PartialDescriptors[i];
        switch (d->Type) {
        case CmResourceTypeInterrupt:
            // If the list holds several interrupt resources, the level of the last one stays.
            bus->InterruptLevel = d->u.Generic.Data[0];
            interruptFound = TRUE;
            break;
        case CmResourceTypeMemory: {
            // Ranges under 64 KB are passed over as not being the register window. The size
            // accepted here can still be smaller than the address table reaches: with exactly
            // 0x10000 bytes, InWindow later refuses every offset above 0xFFFC. The break leaves
            // the switch, so the search goes on with the next resource.
            if (d->u.Memory.Length < 0x10000u) {
                DBG_WARN(DBG_COMP_BUS, "memory range of 0x%x bytes skipped", (unsigned)d->u.Memory.Length);
                break;
            }
            // A second large range would leak the first mapping: keep the first.
            if (bus->RegisterMapping != NULL) {
                DBG_WARN(DBG_COMP_BUS, "second memory range skipped");
                break;
            }
            PVOID va = NULL;
            NDIS_STATUS s = NdisMMapIoSpace(&va, adapter->MiniportAdapterHandle, d->u.Memory.Start, d->u.Memory.Length);
            if (s != NDIS_STATUS_SUCCESS || va == NULL) {
                DBG_ERROR(DBG_COMP_BUS, "mapping the register window failed 0x%08x", (unsigned)s);
                break;
            }
            bus->RegisterPhysical = (ULONG64)d->u.Memory.Start.QuadPart;
            bus->RegisterLength = d->u.Memory.Length;
            // The mapping is published after its length, because a non-null mapping is what lets
            // register access through, and InWindow then relies on the length.
            bus->RegisterMapping = (PUCHAR)va;
            break;
        }
        default:
            DBG_INFO(DBG_COMP_BUS, "resource type %u skipped", (unsigned)d->Type);
            break;
        }
    }
    if (!interruptFound || bus->RegisterMapping == NULL) {
        DBG_ERROR(DBG_COMP_BUS, "resources: interrupt %u, window %s", (unsigned)interruptFound,
                  bus->RegisterMapping != NULL ? "mapped" : "missing");
        return NDIS_STATUS_RESOURCE_CONFLICT;
    }
    DBG_FUNC_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// Works after a complete start, after a partly failed one, and when called twice, because each
// resource is tested and its pointer cleared. It does not wait for register accesses already under
// way, so they must have ended before the call.
NTSTATUS N6PciInterfaceStop(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter == NULL ? NULL : adapter->HifPci;
    if (bus == NULL) return STATUS_SUCCESS;
    if (bus->RegisterMapping != NULL) {
        NdisMUnmapIoSpace(adapter->MiniportAdapterHandle, bus->RegisterMapping, bus->RegisterLength);
        bus->RegisterMapping = NULL;
    }
    if (bus->DmaAdapter != NULL) {
        bus->DmaAdapter->DmaOperations->PutDmaAdapter(bus->DmaAdapter);
        bus->DmaAdapter = NULL;
    }
    return STATUS_SUCCESS;
}

// ---- address translation and register access ------------------------------------------------

BOOLEAN NdisCommonHifPciTranslateAddress(ULONG chipAddress, PULONG barOffset) {
    // Low chip addresses are BAR offsets already and bypass the table. The result is not checked
    // against the mapped length here; callers must run InWindow on it.
    if (chipAddress < KQ_DIRECT_LIMIT) {
        *barOffset = chipAddress;
        return TRUE;
    }
    for (ULONG i = 0; kChipAddressMap[i].ChipBase + kChipAddressMap[i].Size != 0; i++) {
        const CHIP_ADDRESS_MAP& row = kChipAddressMap[i];
        // Testing the distance instead of ChipBase + Size keeps the comparison correct even for a
        // range that would end at the top of the 32-bit space.
        if (chipAddress >= row.ChipBase && chipAddress - row.ChipBase < row.Size) {
            *barOffset = row.BarOffset + (chipAddress - row.ChipBase);
            return TRUE;
        }
    }
    // Not an error: FALSE tells the register accessors to go through the remap window. The output
    // is left untouched.
    return FALSE;
}

// Reaches an address that has no fixed place in the BAR by pointing a movable window at it. The
// high part of the address goes into the remap register and the low part becomes the offset in the
// window; a 64 KB window, for instance, would split 0x12345678 into 0x12340000 and 0x5678. The
// masks need a window size that is a power of two. A non-null readValue selects a read, otherwise
// writeValue is written.
static NTSTATUS RemapAccess(PHIF_PCI_CONTEXT bus, ULONG chipAddress, PULONG readValue, ULONG writeValue) {
    ULONG remapOffset = 0;
    if (!NdisCommonHifPciTranslateAddress(KQ_REG_REMAP, &remapOffset)) return STATUS_UNSUCCESSFUL;
    ULONG windowOffset = KQ_BAR_REMAP_WINDOW + (chipAddress & (KQ_REMAP_WINDOW_SIZE - 1));
    if (!InWindow(bus, remapOffset) || !InWindow(bus, windowOffset)) {
        InterlockedIncrement(&bus->Counters.RegisterOutOfWindow);
        DBG_ERROR(DBG_COMP_BUS, "chip address 0x%08x: window 0x%x outside the mapped 0x%x bytes", (unsigned)chipAddress,
                  (unsigned)windowOffset, (unsigned)bus->RegisterLength);
        return STATUS_INVALID_PARAMETER;
    }
    // Selecting the window and using it must be one unit. Without the lock a second caller could
    // move the window in between, and this access would hit a different chip address.
    NdisAcquireSpinLock(&bus->RemapLock);
    WRITE_REGISTER_ULONG((volatile ULONG*)(bus->RegisterMapping + remapOffset), chipAddress & ~(KQ_REMAP_WINDOW_SIZE - 1));
    // Keeps the selection ahead of the access that depends on it.
    KeMemoryBarrier();
    if (readValue != NULL) {
        *readValue = READ_REGISTER_ULONG((volatile ULONG*)(bus->RegisterMapping + windowOffset));
    } else {
        WRITE_REGISTER_ULONG((volatile ULONG*)(bus->RegisterMapping + windowOffset), writeValue);
        KeMemoryBarrier();
    }
    NdisReleaseSpinLock(&bus->RemapLock);
    return STATUS_SUCCESS;
}

// The value pointer must not be NULL, since RemapAccess takes NULL as a request to write and would
// store 0 at the address. Neither wrapper checks for a removed device or for switched-off
// registers; the register accessors do so before calling.
NTSTATUS NdisCommonHifPciReadRemapWindow(PHIF_PCI_CONTEXT bus, ULONG chipAddress, PULONG value) {
    return RemapAccess(bus, chipAddress, value, 0);
}

NTSTATUS NdisCommonHifPciWriteRemapWindow(PHIF_PCI_CONTEXT bus, ULONG chipAddress, ULONG value) {
    return RemapAccess(bus, chipAddress, NULL, value);
}

BOOLEAN NdisCommonHifPciMappedOffset(PHIF_PCI_CONTEXT bus, ULONG chipAddress, PULONG barOffset) {
    ULONG offset = 0;
    // Succeeds only for addresses with a fixed place inside the mapping. An address that needs the
    // remap window gets FALSE, because its offset would be valid only while RemapLock is held.
    if (bus == NULL || !NdisCommonHifPciTranslateAddress(chipAddress, &offset) || !InWindow(bus, offset)) return FALSE;
    *barOffset = offset;
    return TRUE;
}

NTSTATUS NdisCommonHifPciReadRegister(PHIF_PCI_CONTEXT bus, ULONG chipAddress, PULONG value) {
    if (Removed(bus)) return STATUS_DEVICE_REMOVED;
    // Reports success without storing anything, so the caller's preset value is what it sees.
    if (AdapterFlagTest(bus->Adapter, ADAPTER_FLAG_REGISTERS_OFF)) {
        DBG_VERBOSE(DBG_COMP_BUS, "register access off: read of 0x%08x skipped", (unsigned)chipAddress);
        return STATUS_SUCCESS;
    }
    ULONG offset = 0;
    ULONG v = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (NdisCommonHifPciTranslateAddress(chipAddress, &offset)) {
        if (!InWindow(bus, offset)) {
            InterlockedIncrement(&bus->Counters.RegisterOutOfWindow);
            DBG_ERROR(DBG_COMP_BUS, "read of 0x%08x: BAR offset 0x%x outside the mapped 0x%x bytes",
                      (unsigned)chipAddress, (unsigned)offset, (unsigned)bus->RegisterLength);
            return STATUS_INVALID_PARAMETER;
        }
        v = READ_REGISTER_ULONG((volatile ULONG*)(bus->RegisterMapping + offset));
    } else {
        status = NdisCommonHifPciReadRemapWindow(bus, chipAddress, &v);
        if (!NT_SUCCESS(status)) return status;
    }
    *value = v;
    // A PCI Express read from a device that no longer answers returns all ones, so that value is
    // reported as removal. It is stored all the same, and a register that really holds 0xFFFFFFFF
    // gives the same status.
    return v == 0xFFFFFFFFu ? STATUS_DEVICE_REMOVED : status;
}

NTSTATUS NdisCommonHifPciWriteRegister(PHIF_PCI_CONTEXT bus, ULONG chipAddress, ULONG value) {
    if (Removed(bus)) return STATUS_DEVICE_REMOVED;
    if (AdapterFlagTest(bus->Adapter, ADAPTER_FLAG_REGISTERS_OFF)) return STATUS_SUCCESS;
    ULONG offset = 0;
    if (NdisCommonHifPciTranslateAddress(chipAddress, &offset)) {
        if (!InWindow(bus, offset)) {
            InterlockedIncrement(&bus->Counters.RegisterOutOfWindow);
            DBG_ERROR(DBG_COMP_BUS, "write of 0x%08x: BAR offset 0x%x outside the mapped 0x%x bytes",
                      (unsigned)chipAddress, (unsigned)offset, (unsigned)bus->RegisterLength);
            return STATUS_INVALID_PARAMETER;
        }
        WRITE_REGISTER_ULONG((volatile ULONG*)(bus->RegisterMapping + offset), value);
        KeMemoryBarrier();
    } else {
        // There is no fixed BAR offset on this path; the chip address takes its place for the
        // trace below.
        offset = chipAddress;
        KQ_RETURN_IF_FAILED(NdisCommonHifPciWriteRemapWindow(bus, chipAddress, value));
    }
    DBG_VERBOSE(DBG_COMP_BUS, "write 0x%08x (BAR 0x%x) = 0x%08x", (unsigned)chipAddress, (unsigned)offset,
                (unsigned)value);
    return STATUS_SUCCESS;
}

// All ones stands for a failed read, and ConfigUpdate relies on this to leave the register alone.
ULONG PciReadConfigDword(PADAPTER_BLOCK adapter, ULONG offset) {
    ULONG v = 0;
    if (NdisMGetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, offset, &v, 4) != 4) {
        DBG_WARN(DBG_COMP_BUS, "configuration read at 0x%x failed", (unsigned)offset);
        return 0xFFFFFFFFu;
    }
    return v;
}

// Returns the number of bytes written, 4 on success, and not a status code.
ULONG PciWriteConfigDword(PADAPTER_BLOCK adapter, ULONG offset, ULONG value) {
    return NdisMSetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, offset, &value, 4);
}

// ---- link power ------------------------------------------------------------------------------

volatile UCHAR g_N6PciL1ssChipProgrammed;

static void ConfigUpdate(PADAPTER_BLOCK adapter, ULONG offset, ULONG set, ULONG clear) {
    ULONG v = PciReadConfigDword(adapter, offset);
    // Merging bits into all ones and writing that back would switch on nearly everything in the
    // register, so the update is dropped.
    if (v == 0xFFFFFFFFu) {
        DBG_WARN(DBG_COMP_POWER, "configuration 0x%x unreadable; left alone", (unsigned)offset);
        return;
    }
    (void)PciWriteConfigDword(adapter, offset, (v & ~clear) | set);
}

void AutoDetectL1ssCap(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter, KQ_REG_L1SS_CAP_A, &v);
    // Either of two chip registers can report support; the second is consulted only when bit 13 of
    // the first is clear.
    BOOLEAN capable = (v & (1u << 13)) != 0;
    if (!capable) {
        (void)NdisCommonHifReadRegister(adapter, KQ_REG_L1SS_CAP_B, &v);
        capable = (v & (1u << 2)) != 0;
    }
    bus->L1ssCapable = capable ? 1 : 0;
    // 0x32 is the default 0x3E without the substate bits 0x4 and 0x8. The whole value is replaced,
    // so any other setting made before is lost as well.
    if (!capable && adapter->LowPowerIdle == 0) adapter->Registry.PciLinkCtrl = 0x32;
    DBG_INFO(DBG_COMP_POWER, "L1 substates %s; link control 0x%x", capable ? "supported" : "not supported",
             (unsigned)adapter->Registry.PciLinkCtrl);
}

void PciSetL1ss(PADAPTER_BLOCK adapter, BOOLEAN enable) {
    ULONG ctrl = adapter->Registry.PciLinkCtrl;
    // The substate bits change only while ASPM L1 is off.
    ConfigUpdate(adapter, KQ_CFG_LINK_CONTROL, 0, 0x2u);
    // Bit 0x4 of the link control asks for substate bits 0xA and bit 0x8 for 0x5, both only
    // together with L1 itself (0x2). With 0x3E the result is 0xF and nothing is cleared; with
    // 0x32, or when disabling, it is 0 and all four bits are cleared.
    ULONG set = 0;
    if (enable && (ctrl & 0x2u) && (ctrl & 0x4u)) set |= 0x2u | 0x8u;
    if (enable && (ctrl & 0x2u) && (ctrl & 0x8u)) set |= 0x1u | 0x4u;
    ConfigUpdate(adapter, KQ_CFG_L1SS_CONTROL1, set, 0xFu & ~set);
    // L1 comes back only when enabling and only if configured; after a disable it stays off until
    // the next enable.
    if (enable && (ctrl & 0x2u)) ConfigUpdate(adapter, KQ_CFG_LINK_CONTROL, 0x2u, 0);
    // The chip side follows the configured substate bits, not the enable argument, and is left
    // alone once the flag is set. A later change of PciLinkCtrl therefore does not reach this
    // register.
    if (!ReadUCharAcquire(&g_N6PciL1ssChipProgrammed)) {
        ULONG v = 0;
        (void)NdisCommonHifReadRegister(adapter, KQ_REG_L1SS_CHIP, &v);
        v = (ctrl & 0xCu) ? (v | 0x100u) : (v & ~0x100u);
        (void)NdisCommonHifWriteRegister(adapter, KQ_REG_L1SS_CHIP, v);
        WriteUCharRelease(&g_N6PciL1ssChipProgrammed, 1);
    }
}

void PciSetAspmL0sAndLtr(PADAPTER_BLOCK adapter) {
    ULONG ctrl = adapter->Registry.PciLinkCtrl;
    // Bit 0 is passed either as a bit to set or as a bit to clear: a value ending in 1 gives set 1
    // and clear 0, one ending in 0 gives the reverse.
    ConfigUpdate(adapter, KQ_CFG_LINK_CONTROL, ctrl & 0x1u, 0x1u & ~ctrl);
    if (ctrl & 0x10u) {
        (void)PciWriteConfigDword(adapter, KQ_CFG_LTR_LATENCY, adapter->Registry.PciLtrLatency);
        // The latency values are written before reporting is switched on, so that the device does
        // not start out with old ones.
        ConfigUpdate(adapter, KQ_CFG_DEVICE_CONTROL2, 0x400u, 0);
    } else {
        ConfigUpdate(adapter, KQ_CFG_DEVICE_CONTROL2, 0, 0x400u);
    }
    if (ctrl & 0x20u) WriteUCharRelease(&g_N6PciDeepSleep, 1);
}

// ---- ownership -----------------------------------------------------------------------------------

NTSTATUS NdisCommonHifPciPmSetDriverOwn(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (bus == NULL || !bus->LocksInitialised) return STATUS_DEVICE_REMOVED;
    BOOLEAN lowPower = adapter->Registry.LowPowerEnable != 0;
    NTSTATUS result = STATUS_UNSUCCESSFUL;

    // The waits below run without any lock held; the gate serialises the
    // handshakes of this adapter.  Under "LowPowerEnable" a caller that finds
    // a driver-own handshake running returns at once (the ownership check
    // then waits for the outcome); otherwise it waits for the running one.
    for (ULONG waits = 0;; waits++) {
        if (lowPower && ReadUCharAcquire(&bus->DriverOwnInProgress)) return STATUS_SUCCESS;
        if (TryEnterOwnGate(bus, lowPower)) break;
        // Up to 2600 waits of about 1 ms each, some 2.6 seconds, which is longer than the two
        // seconds a running handshake allows itself.
        if (waits >= 2600) {
            DBG_ERROR(DBG_COMP_POWER, "ownership gate still busy");
            return STATUS_UNSUCCESSFUL;
        }
        WaitForOwnGate(bus);
    }

    // Tested with the gate held, so no other handshake can change the answer between the test and
    // the request.
    if (ReadUCharAcquire(&bus->FwOwn) == 0) {
        DBG_VERBOSE(DBG_COMP_POWER, "driver owns the chip already");
        LeaveOwnGate(bus);
        return STATUS_SUCCESS;
    }
    // The counterpart of the enable in NdisCommonHifPciPmSetFwOwn: with low power off, the
    // substates are on only while FwOwn is set.
    if (!lowPower) PciSetL1ss(adapter, FALSE);

    (void)PciWriteConfigDword(adapter, KQ_CFG_DRIVER_OWN, 2);
    ULONGLONG start = KeQueryInterruptTime();
    ULONGLONG lastRequest = start;
    DelayMs(2);
    ULONG polls = 0;
    while (polls < 512) {
        ULONG own = 0xFFFFFFFFu;
        NTSTATUS s = NdisCommonHifReadRegister(adapter, KQ_REG_OWN, &own);
        polls++;
        // The status has to be tested too: the register read presets its value to 0, so a failed
        // read could look like a chip the driver already owns.
        if (NT_SUCCESS(s) && (own & 1u) == 0) {
            result = STATUS_SUCCESS;
            break;
        }
        ULONGLONG now = KeQueryInterruptTime();
        // Times are in 100-ns units, so 2000 * kMs is 20,000,000, or two seconds. At 1 ms a poll
        // the 512-poll limit ends the loop first, after about half a second; the clock takes over
        // when a poll lasts some 4 ms or more.
        if (now - start >= (ULONGLONG)(2000 * kMs)) break;
        // The request is repeated right after the first unsuccessful poll and then every 200 ms.
        if (polls == 1 || now - lastRequest >= (ULONGLONG)(200 * kMs)) {
            (void)PciWriteConfigDword(adapter, KQ_CFG_DRIVER_OWN, 2);
            lastRequest = now;
        }
        DelayMs(1);
    }
    if (NT_SUCCESS(result)) {
        // The repair must run before FwOwn is cleared, because it returns at once when it finds
        // FwOwn at 0. After a failed handshake FwOwn keeps its value, so the next caller tries
        // again.
        if (lowPower && g_N6PciDeepSleep) N6PciRecoverCRAfterDeepSleep(adapter);
        WriteUCharRelease(&bus->FwOwn, 0);
    }
    DBG_INFO(DBG_COMP_POWER, "driver own after %u polls: 0x%08x", (unsigned)polls, (unsigned)result);
    LeaveOwnGate(bus);
    return result;
}

void NdisCommonHifPciPmSetFwOwn(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (bus == NULL || !bus->LocksInitialised) return;
    BOOLEAN lowPower = adapter->Registry.LowPowerEnable != 0;
    // Handing the chip over is an offer: while another handshake runs it is dropped.
    if (!TryEnterOwnGate(bus, FALSE)) {
        DBG_INFO(DBG_COMP_POWER, "firmware own skipped: a handshake runs");
        return;
    }
    // Under low power the hand-over is done only through deep sleep; without that the driver keeps
    // the chip.
    if (lowPower && !g_N6PciDeepSleep) {
        LeaveOwnGate(bus);
        return;
    }
    if (ReadUCharAcquire(&bus->FwOwn) == 1) {
        DBG_VERBOSE(DBG_COMP_POWER, "firmware owns the chip already");
        LeaveOwnGate(bus);
        return;
    }
    // With low power off the hand-over is bookkeeping plus link substates; the chip's own register
    // is not written.
    if (!lowPower) {
        WriteUCharRelease(&bus->FwOwn, 1);
        PciSetL1ss(adapter, TRUE);
        LeaveOwnGate(bus);
        return;
    }
    if (!N6PciSetCRBeforeDeepSleep(adapter)) {
        DBG_WARN(DBG_COMP_POWER, "chip not ready for deep sleep; the driver keeps it");
        LeaveOwnGate(bus);
        return;
    }
    (void)NdisCommonHifWriteRegister(adapter, KQ_REG_OWN, 1);
    // The read back decides: FwOwn follows what the chip reports, not what was requested. On
    // refusal the steps below withdraw the request, then the sleep request, switch DMA on again
    // and lift the protection.
    if ((RegRead(adapter, KQ_REG_OWN) & 1u) != 0) {
        WriteUCharRelease(&bus->FwOwn, 1);
    } else {
        DBG_WARN(DBG_COMP_POWER, "firmware did not take the chip");
        (void)NdisCommonHifWriteRegister(adapter, KQ_REG_OWN, 2);
        (void)RegRead(adapter, KQ_REG_OWN);
        RegUpdate(adapter, KQ_REG_SLEEP_REQ, 0, 0x1u);
        RegUpdate(adapter, KQ_REG_WPDMA_GLO_CFG, 0x5u, 0);
        RegUpdate(adapter, KQ_REG_SLEEP_PROTECT, 0, 0xF0000u);
    }
    LeaveOwnGate(bus);
}

namespace {

// With low power enabled: waits for a pending hand-over, then takes the chip
// back from the firmware when it owns it.  Out of line, so that the check
// every send makes stays a few instructions when low power is off.
KQ_NOINLINE BOOLEAN CheckDriverOwnLowPower(PADAPTER_BLOCK adapter, PHIF_PCI_CONTEXT bus) {
    // Up to 251 waits of 1 ms. If the hand-over is still pending after that, the answer starts as
    // FALSE.
    for (ULONG i = 0; i < 251 && AdapterFlagTest(adapter, ADAPTER_FLAG_FW_OWN_PENDING); i++) DelayMs(1);
    BOOLEAN answer = !AdapterFlagTest(adapter, ADAPTER_FLAG_FW_OWN_PENDING);
    if (ReadUCharAcquire(&bus->FwOwn) == 1) {
        (void)NdisCommonHifPciPmSetDriverOwn(adapter);
        // The call above returns success at once when another caller's handshake is running, so
        // its status proves nothing. This loop waits for that handshake to end.
        for (ULONG i = 0; i < 251 && ReadUCharAcquire(&bus->FwOwn) == 1 && ReadUCharAcquire(&bus->DriverOwnInProgress);
             i++) {
            DelayMs(1);
        }
        // The ownership outcome replaces the answer taken from the pending flag.
        answer = ReadUCharAcquire(&bus->FwOwn) == 1 ? FALSE : TRUE;
    }
    return answer;
}

}  // namespace

BOOLEAN NdisCommonCheckDriverOwn(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    // No bus (software state only) or low power off: the pending flag alone.
    if (bus == NULL || adapter->Registry.LowPowerEnable == 0) return !AdapterFlagTest(adapter, ADAPTER_FLAG_FW_OWN_PENDING);
    return CheckDriverOwnLowPower(adapter, bus);
}

// Asks once, without the gate and without polling. Success is returned whichever way the chip
// answers, so the status does not tell who owns it.
NTSTATUS NdisCommonHifPciForceDriverOwn(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if ((RegRead(adapter, KQ_REG_OWN) & 1u) == 0) {
        WriteUCharRelease(&bus->FwOwn, 0);
        return STATUS_SUCCESS;
    }
    (void)NdisCommonHifWriteRegister(adapter, KQ_REG_OWN, 2);
    ULONG own = RegRead(adapter, KQ_REG_OWN);
    if (adapter->Registry.LowPowerEnable != 0 && (own & 1u) == 0) WriteUCharRelease(&bus->FwOwn, 0);
    return STATUS_SUCCESS;
}

BOOLEAN N6PciSetCRBeforeDeepSleep(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    // These bits double as a marker: if all three read 0 after waking,
    // N6PciRecoverCRAfterDeepSleep concludes that the chip lost its registers.
    RegUpdate(adapter, KQ_REG_DEEP_SLEEP_KEEP, 0xE0u, 0);

    BOOLEAN busy = TRUE;
    // Gives frames in flight about 10 ms to finish. A token still in use means a buffer the chip
    // may yet read, so sleep is refused before DMA is touched.
    for (ULONG i = 0; i < 10; i++) {
        busy = FALSE;
        for (ULONG p = 0; p < 2; p++) {
            PDMA_BUFFER_POOL pool = &bus->Pools[p];
            if (!ReadUCharAcquire(&pool->Initialised)) continue;
            NdisAcquireSpinLock(&pool->Lock);
            if (pool->InUseCount != 0) busy = TRUE;
            NdisReleaseSpinLock(&pool->Lock);
        }
        if (!busy) break;
        DelayMs(1);
    }
    if (busy) {
        DBG_WARN(DBG_COMP_POWER, "data tokens still in use; no deep sleep");
        return FALSE;
    }

    RegUpdate(adapter, KQ_REG_SLEEP_PROTECT, 0xF0000u, 0);
    RegUpdate(adapter, KQ_REG_WPDMA_GLO_CFG, 0, 0x5u);
    // A failed step clears ok but does not stop the sequence; the verdict is drawn once at the
    // end, and the sleep request is then withdrawn.
    BOOLEAN ok = TRUE;
    if (!HalPollRegisterField(adapter, KQ_REG_DMA_BUSY, 1, 1, 0)) ok = FALSE;
    RegUpdate(adapter, KQ_REG_SLEEP_REQ, 0x1u, 0);
    BOOLEAN acked = FALSE;
    for (ULONG i = 0; i < 20 && !acked; i++) {
        if (RegRead(adapter, KQ_REG_SLEEP_REQ) & 0x10000u) {
            acked = TRUE;
        } else {
            DelayMs(1);
        }
    }
    if (!acked) ok = FALSE;
    if (!HalPollRegisterField(adapter, KQ_REG_DMA_BUSY, 2, 2, 0)) ok = FALSE;
    if (!HalPollRegisterField(adapter, KQ_REG_SLEEP_COUNT_A, 16, 27, 0)) ok = FALSE;
    if (!HalPollRegisterField(adapter, KQ_REG_SLEEP_COUNT_B, 16, 27, 0)) ok = FALSE;
    // An interrupt that is both raised and enabled still needs the driver, so the chip must not go
    // to sleep on it.
    if ((RegRead(adapter, KQ_REG_INT_STATUS) & RegRead(adapter, KQ_REG_INT_ENABLE)) != 0) ok = FALSE;
    if (!ok) RegUpdate(adapter, KQ_REG_SLEEP_REQ, 0, 0x1u);
    // Returns with DMA stopped only when every step passed and DevicePowerState is not 1.
    // Otherwise DMA and protection go back to their running state, and ok still reports whether
    // the steps passed.
    if (ok && (ULONG)ReadNoFence((const volatile LONG*)&bus->DevicePowerState) != 1) return TRUE;
    RegUpdate(adapter, KQ_REG_WPDMA_GLO_CFG, 0x5u, 0);
    RegUpdate(adapter, KQ_REG_SLEEP_PROTECT, 0, 0xF0000u);
    return ok;
}

void N6PciRecoverCRAfterDeepSleep(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (ReadUCharAcquire(&bus->FwOwn) == 0) {
        DBG_VERBOSE(DBG_COMP_POWER, "driver owns the chip; nothing to repair");
        return;
    }
    BOOLEAN lost = FALSE;
    for (ULONG r = 0; r < N6PCI_TX_RINGS && !lost; r++) {
        PDMA_RING ring = &bus->TxRing[r];
        // Each hardware ring has 16 bytes of registers: base, count, CPU index, DMA index. For
        // hardware ring 2 the DMA index is at N6PCI_TX_RING_REG + 0x2C. A value different from the
        // one the driver last recorded means the chip lost its ring state.
        ULONG reg = N6PCI_TX_RING_REG + 16u * N6PciTxHwRing(bus, r) + 0xC;
        if (RegRead(adapter, reg) != ring->DmaIndex) lost = TRUE;
    }
    BOOLEAN rearm = lost;
    // Matching indices do not prove that the registers survived, since a reset index can equal the
    // recorded one. The marker bits catch that case.
    if ((RegRead(adapter, KQ_REG_DEEP_SLEEP_KEEP) & 0xE0u) == 0) {
        RegUpdate(adapter, KQ_REG_DEEP_SLEEP_KEEP, 0xE0u, 0);
        rearm = TRUE;
    }
    if (rearm) {
        DBG_WARN(DBG_COMP_POWER, "chip lost its ring state (rings lost: %u); re-arming", (unsigned)lost);
        for (ULONG r = 0; r < N6PCI_TX_RINGS; r++) {
            PDMA_RING ring = &bus->TxRing[r];
            ULONG h = N6PciTxHwRing(bus, r);
            if (ring->Count == 0) continue;
            // Buffers still on the abandoned command and management slots go
            // back to their pools (data tokens are returned below).
            for (ULONG i = 0; i < ring->Count; i++) {
                PDMA_BUFFER_ELEMENT e = ring->Slots[i].Element;
                if (e == NULL) continue;
                // The slot is emptied before the buffer goes back, so the ring keeps no pointer to
                // a buffer its pool may hand out again.
                ring->Slots[i].Element = NULL;
                if (r >= 2) N6PciFreeToken(adapter, r, e, DMA_TOKEN_COUNT);
            }
            ring->CpuIndex = ring->ReclaimIndex = ring->Pending = 0;
            ring->RegBase = N6PCI_TX_RING_REG + 16u * h;
            ring->RegCount = ring->RegBase + 4;
            ring->RegCpu = ring->RegBase + 8;
            ring->RegDma = ring->RegBase + 12;
            // Recording the chip's present index gives the next loss check a fresh value to
            // compare with.
            ring->DmaIndex = RegRead(adapter, ring->RegDma);
            ring->ReclaimIndex = ring->DmaIndex;
            // A chip that lost its state lost the base too: write it again.
            (void)NdisCommonHifWriteRegister(adapter, ring->RegBase, (ULONG)ring->DescBlockBus);
            (void)NdisCommonHifWriteRegister(adapter, ring->RegCpu, 0);
            (void)NdisCommonHifWriteRegister(adapter, ring->RegCount, ring->Count);
            ring->CpuIndex = 0;
        }
    }
    if (lost) N6PciReleaseAllDataTokens(adapter);
    // Runs whether or not anything was lost, undoing the preparation for sleep. It has to follow
    // the re-arming, so that DMA starts on rings whose base and count are already written.
    RegUpdate(adapter, KQ_REG_SLEEP_REQ, 0, 0x1u);
    RegUpdate(adapter, KQ_REG_WPDMA_GLO_CFG, 0x5u, 0);
    RegUpdate(adapter, KQ_REG_SLEEP_PROTECT, 0, 0xF0000u);
}
