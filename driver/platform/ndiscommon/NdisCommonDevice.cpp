// The private control device: registration, the one dispatch routine and the
// queue of requests that wait for a firmware event.
//
// Ownership of a queued request is decided by one atomic exchange of its
// cancel routine with NULL: whoever gets the routine back completes the
// request.  Every path that unlinks a request points its list entry back at
// itself, so a cancel routine already running for a request another path took
// off the queue finds it unlinked and only completes it.
#include "platform/ndiscommon/NdisCommonDevice.h"

#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonIoctl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiMiniport.h"

// The device is driver-wide: one name, registered by the first adapter.
typedef struct _CONTROL_DEVICE_GLOBALS {
    // Non-NULL exactly while a device is registered. The teardown tests it before it touches
    // DeviceObject, so both fields are set and cleared together.
    NDIS_HANDLE DeviceHandle;
    PDEVICE_OBJECT DeviceObject;
} CONTROL_DEVICE_GLOBALS;
// Static storage starts zeroed, so a teardown before any successful registration finds a NULL
// handle and skips the device removal.
static CONTROL_DEVICE_GLOBALS g_ControlDevice;

// These are writable arrays, not pointers, because UNICODE_STRING takes a non-const buffer and
// because sizeof must give the byte size of the whole text.
static WCHAR g_DeviceName[] = u"\\Device\\KQXWLAN";
// The link in \DosDevices is what makes the device reachable from user mode; the \Device name
// alone cannot be opened through the Win32 file calls.
static WCHAR g_SymbolicName[] = u"\\DosDevices\\KQXWLAN";
// Protected DACL: all access for the local system and the built-in
// administrators, nothing for any other account.
static WCHAR g_DeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// System time counts units of 100 ns, so 10000 of them make one millisecond: 25,000,000 units give
// 2500.
ULONG64 NdisCommonSystemTimeMs(void) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONG64)now.QuadPart / 10000u;
}

// `bytes` is the sizeof of the array and includes the terminator, which Length must leave out and
// MaximumLength may count. The device name has 15 characters: 32 bytes come in, Length becomes 30
// and MaximumLength 32.
static void InitString(UNICODE_STRING* s, WCHAR* text, ULONG bytes) {
    s->Buffer = text;
    s->Length = (USHORT)(bytes - sizeof(WCHAR));
    s->MaximumLength = (USHORT)bytes;
}

// Runs its body once per adapter block. Initialising the list head again would drop requests still
// linked to it, and initialising the lock again could break a holder.
static void QueueInit(PCONTROL_DEVICE_CONTEXT dev) {
    if (dev->QueueReady) return;
    KeInitializeSpinLock(&dev->QueueLock);
    InitializeListHead(&dev->PendingQueue);
    dev->PendingCount = 0;
    // Set last, since the take, idle-check and teardown paths use this flag to decide whether the
    // lock and list may be touched.
    dev->QueueReady = 1;
}

// The queue and the cleared statistics come before the registration, because a request can reach
// the dispatch routine as soon as the device exists. A failed registration still leaves the queue
// ready, and the teardown handles that state.
NDIS_STATUS NdisCommonRegisterDevice(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    PCONTROL_DEVICE_CONTEXT dev = &adapter->ControlDevice;
    QueueInit(dev);
    MemoryZero(&adapter->FwEvent.StaStats, sizeof(adapter->FwEvent.StaStats));
    MemoryZero(adapter->FwEvent.WlanInfo, sizeof(adapter->FwEvent.WlanInfo));
    MemoryZero(adapter->FwEvent.MibInfo, sizeof(adapter->FwEvent.MibInfo));
    MemoryZero(&adapter->TxStatistics, sizeof(adapter->TxStatistics));

    // IRP_MJ_MAXIMUM_FUNCTION is the highest valid index, not a count, hence the extra element and
    // the `<=` in the loop.
    PDRIVER_DISPATCH majorFunctions[IRP_MJ_MAXIMUM_FUNCTION + 1];
    // The table is on the stack and holds garbage until cleared; NDIS would otherwise take stray
    // values for dispatch routines.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) majorFunctions[i] = NULL;
    majorFunctions[IRP_MJ_CREATE] = NdisCommonDeviceIoDispatch;
    majorFunctions[IRP_MJ_CLOSE] = NdisCommonDeviceIoDispatch;
    majorFunctions[IRP_MJ_READ] = NdisCommonDeviceIoDispatch;
    majorFunctions[IRP_MJ_WRITE] = NdisCommonDeviceIoDispatch;
    majorFunctions[IRP_MJ_DEVICE_CONTROL] = NdisCommonDeviceIoDispatch;
    majorFunctions[IRP_MJ_CLEANUP] = NdisCommonDeviceIoDispatch;

    UNICODE_STRING deviceName;
    UNICODE_STRING symbolicName;
    UNICODE_STRING sddl;
    InitString(&deviceName, g_DeviceName, sizeof(g_DeviceName));
    InitString(&symbolicName, g_SymbolicName, sizeof(g_SymbolicName));
    InitString(&sddl, g_DeviceSddl, sizeof(g_DeviceSddl));

    NDIS_DEVICE_OBJECT_ATTRIBUTES attributes;
    MemoryZero(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES;
    attributes.Header.Revision = NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attributes.DeviceName = &deviceName;
    attributes.SymbolicName = &symbolicName;
    attributes.MajorFunctions = majorFunctions;
    // Reserves 32 bytes per device for CONTROL_DEVICE_EXTENSION. The header's static_assert stops
    // the build if the structure outgrows them.
    attributes.ExtensionSize = CONTROL_DEVICE_EXTENSION_SIZE;
    attributes.DefaultSDDLString = &sddl;
    attributes.DeviceClassGuid = NULL;

    PDEVICE_OBJECT deviceObject = NULL;
    NDIS_HANDLE deviceHandle = NULL;
    NDIS_STATUS status =
        NdisRegisterDeviceEx(g_WdiDriver.MiniportDriverHandle, &attributes, &deviceObject, &deviceHandle);
    if (status == NDIS_STATUS_SUCCESS) {
        // The extension exists only after a successful registration. Its signature and adapter
        // pointer are what the dispatch and cancel routines use to find their way back to the
        // adapter block.
        PCONTROL_DEVICE_EXTENSION ext = (PCONTROL_DEVICE_EXTENSION)NdisGetDeviceReservedExtension(deviceObject);
        ext->Signature = CONTROL_DEVICE_SIGNATURE;
        ext->DeviceHandle = deviceHandle;
        ext->DeviceObject = deviceObject;
        ext->Adapter = adapter;
        // Written on success only, so a failed attempt by a further adapter leaves the record of
        // the device already registered intact.
        g_ControlDevice.DeviceHandle = deviceHandle;
        g_ControlDevice.DeviceObject = deviceObject;
    } else {
        DBG_ERROR(DBG_COMP_INIT, "control device registration failed: 0x%08x", (unsigned)status);
    }
    DBG_FUNC_EXIT(status);
    return status;
}

// With a NULL adapter no queue is drained and the device is removed whoever registered it.
// Otherwise the adapter's queue is emptied first, and the device goes only if its extension names
// this adapter.
void NdisCommonDeregisterDevice(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    // Requests still waiting for a firmware answer would wait forever once
    // the firmware is gone: complete them as cancelled.
    if (adapter != NULL && adapter->ControlDevice.QueueReady) {
        for (;;) {
            PIRP irp = NdisCommonTakeOldestIoctlIrp(adapter);
            if (irp == NULL) break;
            irp->IoStatus.Status = STATUS_CANCELLED;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
    if (g_ControlDevice.DeviceHandle != NULL) {
        PCONTROL_DEVICE_EXTENSION ext =
            (PCONTROL_DEVICE_EXTENSION)NdisGetDeviceReservedExtension(g_ControlDevice.DeviceObject);
        if (adapter == NULL || ext == NULL || ext->Adapter == adapter) {
            // Detached before the removal, so a control request that reads the extension from here
            // on gets STATUS_DEVICE_REMOVED instead of using an adapter that is being torn down.
            if (ext != NULL) ext->Adapter = NULL;
            NdisDeregisterDeviceEx(g_ControlDevice.DeviceHandle);
            g_ControlDevice.DeviceHandle = NULL;
            g_ControlDevice.DeviceObject = NULL;
        }
    }
    DBG_FUNC_EXIT(STATUS_SUCCESS);
}

PUCHAR NdisCommonIrpOutputBuffer(PIRP irp) {
    PMDL mdl = irp->MdlAddress;
    if (mdl == NULL) return NULL;
    // Either flag means the MDL already has a system address. It is reused, as mapping the pages a
    // second time would be wrong.
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) return (PUCHAR)mdl->MappedSystemVa;
    // Can return NULL when system mapping space is short, so callers must check the result. The
    // mapping is made non-executable.
    return (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
}

// The status goes back from the parameter, not from the IRP, because the IRP may be freed once
// IoCompleteRequest is called. Callers set Information beforehand.
static NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes every request itself except one for which the sub-command handler returns
// STATUS_PENDING. Create and close need no adapter, so a handle can still be closed after the
// adapter has detached.
NTSTATUS NdisCommonDeviceIoDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PCONTROL_DEVICE_EXTENSION ext = (PCONTROL_DEVICE_EXTENSION)NdisGetDeviceReservedExtension(deviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PADAPTER_BLOCK adapter = (ext != NULL && ext->Signature == CONTROL_DEVICE_SIGNATURE) ? ext->Adapter : NULL;

    // Cleared up front so that each early completion below reports zero bytes.
    irp->IoStatus.Information = 0;
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
            return CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MJ_DEVICE_CONTROL:
            break;
        default:
            return CompleteIrp(irp, STATUS_SUCCESS);
    }
    if (stack->Parameters.DeviceIoControl.IoControlCode != KQX_CONTROL_IOCTL) return CompleteIrp(irp, STATUS_SUCCESS);
    if (adapter == NULL) {
        DBG_WARN(DBG_COMP_INIT, "control request without an adapter");
        return CompleteIrp(irp, STATUS_DEVICE_REMOVED);
    }
    // The sub-command code is the first 4 bytes of the input buffer; a shorter
    // input carries no sub-command at all.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) || irp->AssociatedIrp.SystemBuffer == NULL) {
        DBG_WARN(DBG_COMP_INIT, "control request with a %u-byte input: no sub-command",
                 (unsigned)stack->Parameters.DeviceIoControl.InputBufferLength);
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    ULONG subCommand;
    // With METHOD_OUT_DIRECT the input arrives in the system buffer while the output is described
    // by the MDL, which is why the two are fetched in different ways.
    MemoryCopy(&subCommand, irp->AssociatedIrp.SystemBuffer, sizeof(subCommand));

    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = NULL;
    // A zero-length output has no buffer to map, so the handler is then called with a NULL buffer
    // and length 0 rather than the request being failed.
    if (outputLength != 0) {
        buffer = NdisCommonIrpOutputBuffer(irp);
        if (buffer == NULL) {
            DBG_ERROR(DBG_COMP_INIT, "control request output buffer cannot be mapped");
            return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
    }

    ULONG written = 0;
    ULONG needed = 0;
    NTSTATUS status =
        NdisCommonProcessIOCTL(adapter, irp, subCommand, buffer, outputLength, outputLength, &written, &needed);
    // A pending IRP now belongs to the queue and may already have been completed by another
    // thread, so it must not be touched here.
    if (status == STATUS_PENDING) return STATUS_PENDING;
    if (status == STATUS_SUCCESS) {
        // Caps the reported count at the caller's buffer: 80 bytes written against a length of 64
        // is reported as 64.
        irp->IoStatus.Information = written < outputLength ? written : outputLength;
    } else if (status == STATUS_BUFFER_OVERFLOW) {
        // Not capped, unlike the success case: the caller learns the size the handler asked for,
        // which may exceed the buffer it passed.
        irp->IoStatus.Information = needed;
    }
    return CompleteIrp(irp, status);
}

NTSTATUS NdisCommonPendIoctlIrp(PADAPTER_BLOCK adapter, PIRP irp) {
    PCONTROL_DEVICE_CONTEXT dev = &adapter->ControlDevice;
    (void)IoSetCancelRoutine(irp, NdisCommonCancelIoctlIrp);
    // A cancel that came before the routine was installed would not call it, so the flag is read
    // again afterwards. Getting the routine back here means it will not run, and the caller still
    // has to complete the IRP.
    if (ReadUCharAcquire((volatile UCHAR*)&irp->Cancel) && IoSetCancelRoutine(irp, NULL) != NULL) return STATUS_CANCELLED;
    // Must come before the IRP is visible in the queue, since another path can complete it as soon
    // as the lock is released.
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&dev->QueueLock, &irql);
    dev->QueueIrql = irql;
    // Added at the tail and taken from the head, so the queue stays in order of arrival.
    InsertTailList(&dev->PendingQueue, &irp->Tail.Overlay.ListEntry);
    InterlockedIncrement(&dev->PendingCount);
    KeReleaseSpinLock(&dev->QueueLock, dev->QueueIrql);
    return STATUS_PENDING;
}

static PADAPTER_BLOCK AdapterOfDevice(PDEVICE_OBJECT deviceObject) {
    PCONTROL_DEVICE_EXTENSION ext = (PCONTROL_DEVICE_EXTENSION)NdisGetDeviceReservedExtension(deviceObject);
    return (ext != NULL && ext->Signature == CONTROL_DEVICE_SIGNATURE) ? ext->Adapter : NULL;
}

void NdisCommonCancelIoctlIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held. It is released first,
    // so the queue lock is never taken inside it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PADAPTER_BLOCK adapter = AdapterOfDevice(deviceObject);
    if (adapter != NULL) {
        PCONTROL_DEVICE_CONTEXT dev = &adapter->ControlDevice;
        KIRQL irql;
        KeAcquireSpinLock(&dev->QueueLock, &irql);
        dev->QueueIrql = irql;
        PLIST_ENTRY entry = &irp->Tail.Overlay.ListEntry;
        // An entry that points at itself was already unlinked by a taker. Unlinking it again would
        // also lower PendingCount twice for one request.
        if (entry->Flink != entry) {
            RemoveEntryList(entry);
            InitializeListHead(entry);
            InterlockedDecrement(&dev->PendingCount);
        }
        KeReleaseSpinLock(&dev->QueueLock, dev->QueueIrql);
    }
    irp->IoStatus.Information = 0;
    (void)CompleteIrp(irp, STATUS_CANCELLED);
}

// Works in two steps: unlink the head under the queue lock, then claim the IRP by clearing its
// cancel routine. Only a request that passes both is handed to the caller, with no cancel routine
// left on it.
PIRP NdisCommonTakeOldestIoctlIrp(PADAPTER_BLOCK adapter) {
    PCONTROL_DEVICE_CONTEXT dev = &adapter->ControlDevice;
    if (!dev->QueueReady) return NULL;
    PIRP irp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&dev->QueueLock, &irql);
    dev->QueueIrql = irql;
    if (!IsListEmpty(&dev->PendingQueue)) {
        PLIST_ENTRY entry = RemoveHeadList(&dev->PendingQueue);
        InitializeListHead(entry);
        InterlockedDecrement(&dev->PendingCount);
        irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&dev->QueueLock, dev->QueueIrql);
    if (irp == NULL) return NULL;
    // A cancel routine that already took the routine completes the request.
    if (IoSetCancelRoutine(irp, NULL) == NULL) return NULL;
    return irp;
}

// Completes at most one request per call and does nothing when the take yields none.
void NdisCommonCancelOldestIoctlIrp(PADAPTER_BLOCK adapter) {
    PIRP irp = NdisCommonTakeOldestIoctlIrp(adapter);
    if (irp == NULL) return;
    irp->IoStatus.Information = 0;
    (void)CompleteIrp(irp, STATUS_CANCELLED);
}

void NdisCommonCheckIdleIoctlIrps(PADAPTER_BLOCK adapter) {
    PCONTROL_DEVICE_CONTEXT dev = &adapter->ControlDevice;
    // Read without the lock as a cheap early exit. A stale count does no harm, because the take
    // looks at the list again under the lock.
    if (!dev->QueueReady || ReadNoFence(&dev->PendingCount) == 0) return;
    // With the last request at 10000 ms, a pass at 11999 leaves the queue alone and one at 12000
    // cancels. The time stamp is not renewed here, so three waiting requests go one per pass over
    // three passes.
    if (NdisCommonSystemTimeMs() - dev->LastRequestMs < CONTROL_DEVICE_IDLE_CANCEL_MS) return;
    NdisCommonCancelOldestIoctlIrp(adapter);
}
