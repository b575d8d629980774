// The private control device "\Device\KQXWLAN": registered as the last step
// of the bring-up, removed by the teardown.  Maintenance tools reach the
// driver through its one device-control code; requests that wait for a
// firmware answer queue here until an event, a cancel or the periodic check
// completes them.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_device.h"

#define KQX_CONTROL_IOCTL 0x00170002u   // device type 0x17, function 0, METHOD_OUT_DIRECT, any access
#define CONTROL_DEVICE_SIGNATURE 0x4B51582Bu   // 'KQX+', first character in the most significant byte
#define CONTROL_DEVICE_EXTENSION_SIZE 32u
// A queued request is cancelled by the periodic pass once this long passed
// since the last device-control request.
#define CONTROL_DEVICE_IDLE_CANCEL_MS 2000u

typedef struct _CONTROL_DEVICE_EXTENSION {
    ULONG Signature;
    NDIS_HANDLE DeviceHandle;
    PDEVICE_OBJECT DeviceObject;
    PADAPTER_BLOCK Adapter;
} CONTROL_DEVICE_EXTENSION, *PCONTROL_DEVICE_EXTENSION;
static_assert(sizeof(CONTROL_DEVICE_EXTENSION) <= CONTROL_DEVICE_EXTENSION_SIZE, "extension size");

// Per-adapter state of the control device (in the adapter block).
typedef struct _CONTROL_DEVICE_CONTEXT {
    KSPIN_LOCK QueueLock;           // guards PendingQueue and PendingCount
    KIRQL QueueIrql;                // the IRQL saved while QueueLock is held
    UCHAR QueueReady;               // the lock and list are initialised
    LIST_ENTRY PendingQueue;        // IRPs linked through Tail.Overlay.ListEntry
    volatile LONG PendingCount;
    ULONG64 LastRequestMs;          // system time of the last device-control request, ms
    // Sub-command state.
    UCHAR VersionCache[36 + 32];    // RAM-code tail, ROM-patch head
    UCHAR PatchHeaderFlag;          // 2 once the ROM-patch head is cached
    UCHAR CountryChangeAllowed;
    UCHAR PrivateScan;
    UCHAR DebugLevel;               // port 0's firmware debug level
    UCHAR FixedRate;                // port 0's fixed-rate flag
    USHORT ScanType;                // port 0's scan-type word (2 during a private scan)
} CONTROL_DEVICE_CONTEXT, *PCONTROL_DEVICE_CONTEXT;

// Passive level, last step of the bring-up.  Registers the device with the
// access rule "system and administrators only" and fills its extension.
// Returns the registration status unchanged.
KQ_NODISCARD NDIS_STATUS NdisCommonRegisterDevice(PADAPTER_BLOCK adapter);
// Passive level, teardown.  Completes every request still queued with
// STATUS_CANCELLED (no caller waits forever for a firmware answer that will
// not come), then removes the device if this adapter registered it.
void NdisCommonDeregisterDevice(PADAPTER_BLOCK adapter);
// The dispatch routine of create, close, read, write, device control and
// cleanup.
DRIVER_DISPATCH NdisCommonDeviceIoDispatch;
// Queues a request that waits for a firmware event: STATUS_PENDING, or
// STATUS_CANCELLED when it was cancelled before it could be queued.
KQ_NODISCARD NTSTATUS NdisCommonPendIoctlIrp(PADAPTER_BLOCK adapter, PIRP irp);
DRIVER_CANCEL NdisCommonCancelIoctlIrp;
// Cancels the oldest queued request (the periodic pass, when requests wait
// and the device has been idle long enough).
void NdisCommonCancelOldestIoctlIrp(PADAPTER_BLOCK adapter);
// The periodic pass's check: cancels the oldest request when one waits and
// CONTROL_DEVICE_IDLE_CANCEL_MS passed since the last device-control request.
void NdisCommonCheckIdleIoctlIrps(PADAPTER_BLOCK adapter);
// Takes the oldest queued request for completion: NULL when there is none or
// a cancel routine already owns it.  The caller completes what it gets.
PIRP NdisCommonTakeOldestIoctlIrp(PADAPTER_BLOCK adapter);
// The system address of a request's output buffer (NULL when it has none or
// it cannot be mapped).
PUCHAR NdisCommonIrpOutputBuffer(PIRP irp);
// Current system time in milliseconds.
ULONG64 NdisCommonSystemTimeMs(void);
