// Device objects the driver registers beside its miniport (the private
// control device), the I/O requests that reach them, and the security
// descriptor that says who may open them.  Implemented in user mode by
// os/src/ndis_device.cpp; tools reach a registered device through
// ossim/devio.h.
#pragma once

#include "os/ndis.h"
#include "os/ndis_bus.h"
#include "os/ndis_nbl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Who may open a device is given as an SDDL string (a DACL of the form
// "D:P(A;;GA;;;SY)(A;;GA;;;BA)"); the stand-in checks every open against it.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

// ---- I/O requests ---------------------------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define CTL_CODE(type, function, method, access) \
    (((ULONG)(type) << 16) | ((ULONG)(access) << 14) | ((ULONG)(function) << 2) | (ULONG)(method))

typedef struct _IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    struct {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

struct _IRP;
typedef void KQ_API DRIVER_CANCEL(PDEVICE_OBJECT deviceObject, struct _IRP* irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef NTSTATUS KQ_API DRIVER_DISPATCH(PDEVICE_OBJECT deviceObject, struct _IRP* irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;

typedef struct _IRP {
    IO_STATUS_BLOCK IoStatus;
    PMDL MdlAddress;                 // the output buffer (METHOD_OUT_DIRECT)
    union {
        PVOID SystemBuffer;          // a copy of the input buffer
    } AssociatedIrp;
    volatile BOOLEAN Cancel;
    KIRQL CancelIrql;
    BOOLEAN PendingReturned;
    PDRIVER_CANCEL volatile CancelRoutine;
    struct {
        struct {
            LIST_ENTRY ListEntry;    // for the current owner of the request
        } Overlay;
    } Tail;
    IO_STACK_LOCATION CurrentStackLocation;
} IRP, *PIRP;

static KQ_FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return &irp->CurrentStackLocation;
}
static KQ_FORCEINLINE void IoMarkIrpPending(PIRP irp) { irp->CurrentStackLocation.Control |= 0x01; }
// Atomic exchange of the request's cancel routine; returns the previous one.
PDRIVER_CANCEL KQ_API IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
// Completes the request: its status block is final and the requester is woken.
// A second completion of one request is a verifier report.
void KQ_API IoCompleteRequest(PIRP irp, CHAR priorityBoost);
void KQ_API IoAcquireCancelSpinLock(PKIRQL irql);
void KQ_API IoReleaseCancelSpinLock(KIRQL irql);

// Mapping of a request buffer's descriptor (the stand-in maps at build time).
#define NormalPagePriority 16
#define MdlMappingNoExecute 0x40000000

// ---- device registration -----------------------------------------------------------------
#define NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES 0x85
#define NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 1
#define NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 56

typedef struct _NDIS_DEVICE_OBJECT_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    PUNICODE_STRING DeviceName;
    PUNICODE_STRING SymbolicName;
    PDRIVER_DISPATCH* MajorFunctions;   // IRP_MJ_MAXIMUM_FUNCTION + 1 entries
    ULONG ExtensionSize;
    PCUNICODE_STRING DefaultSDDLString;   // NULL: anyone may open the device
    const GUID* DeviceClassGuid;
} NDIS_DEVICE_OBJECT_ATTRIBUTES, *PNDIS_DEVICE_OBJECT_ATTRIBUTES;
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
static_assert(sizeof(NDIS_DEVICE_OBJECT_ATTRIBUTES) == NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1,
              "NDIS_DEVICE_OBJECT_ATTRIBUTES");
#endif

// Creates the named device and its symbolic link.  A name already in use
// fails with STATUS_OBJECT_NAME_COLLISION; the attributes' header must be of
// the device-attributes type; an SDDL string the stand-in cannot read fails
// with STATUS_INVALID_PARAMETER.
NDIS_STATUS KQ_API NdisRegisterDeviceEx(NDIS_HANDLE driverHandle, PNDIS_DEVICE_OBJECT_ATTRIBUTES attributes,
                                        PDEVICE_OBJECT* deviceObject, PNDIS_HANDLE deviceHandle);
// Removes the device: no new open reaches it; requests still queued inside
// the driver stay the driver's to complete.
void KQ_API NdisDeregisterDeviceEx(NDIS_HANDLE deviceHandle);
// The driver's extension of the device (ExtensionSize bytes, zeroed).
PVOID KQ_API NdisGetDeviceReservedExtension(PDEVICE_OBJECT deviceObject);

#ifdef __cplusplus
}
#endif
