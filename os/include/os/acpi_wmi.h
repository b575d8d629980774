// ACPI method evaluation on a lower device object and WMI data blocks,
// methods and notifications, under their Windows names.  Implemented in user
// mode by os/src/acpi_wmi.cpp over a store the simulated platform fills
// (ossim/platform.h).  PASSIVE_LEVEL unless said otherwise.
#pragma once

#include "os/kernel.h"
#include "os/ndis_bus.h"
#include "os/ndis_config.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- ACPI ------------------------------------------------------------------------
#define IOCTL_ACPI_EVAL_METHOD_EX 0x0032C018u
#define ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX 0x41696541u   // "AeiA"
#define ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE 0x426F6541u     // "AeoB"
#define ACPI_METHOD_NAME_BYTES 256u
#define ACPI_METHOD_ARGUMENT_INTEGER 0
#define ACPI_METHOD_ARGUMENT_BUFFER 2

typedef struct _ACPI_EVAL_INPUT_BUFFER_EX {
    ULONG Signature;
    CHAR MethodName[ACPI_METHOD_NAME_BYTES];
} ACPI_EVAL_INPUT_BUFFER_EX;

// The answer: Signature, Length (bytes of the whole answer), Count, then
// Count arguments, each {USHORT Type, USHORT DataLength, DataLength bytes}.
#define ACPI_EVAL_OUTPUT_HEADER_BYTES 12u
#define ACPI_METHOD_ARGUMENT_HEADER_BYTES 4u

// Sends a device control request to `device` and waits for its completion
// (what IoBuildDeviceIoControlRequest, IoCallDriver and the wait on its event
// do together).  *information gets the bytes returned.  ACPI evaluation:
// STATUS_OBJECT_NAME_NOT_FOUND when the platform has no such method,
// STATUS_BUFFER_OVERFLOW when the answer does not fit `output`.
NTSTATUS KQ_API IoSynchronousDeviceControl(PDEVICE_OBJECT device, ULONG ioctl, PVOID input, ULONG inputLength,
                                           PVOID output, ULONG outputLength, PULONG information);

// ---- WMI ---------------------------------------------------------------------------
#define WMIGUID_QUERY 0x0001u
#define WMIGUID_NOTIFICATION 0x0004u
#define WMIGUID_EXECUTE 0x0010u

// Query-all-data answer, shortened: ULONG total size, ULONG instance count,
// ULONG offset of the first instance name (a USHORT byte length and UTF-16
// text), ULONG offset and ULONG size of the first instance's data.
#define WMI_ALL_DATA_HEADER_BYTES 20u

typedef VOID(KQ_API* WMI_NOTIFICATION_CALLBACK)(PVOID wnode, PVOID context);

NTSTATUS KQ_API IoWMIOpenBlock(const GUID* guid, ULONG desiredAccess, PVOID* dataBlockObject);
// *bufferSize in: the buffer's size, out: the size needed.  A NULL or short
// buffer: STATUS_BUFFER_TOO_SMALL.
NTSTATUS KQ_API IoWMIQueryAllData(PVOID dataBlockObject, PULONG bufferSize, PVOID buffer);
// Runs `methodId` on instance `instanceName`; the 32-bit result goes to
// the buffer (*outBufferSize 4).
NTSTATUS KQ_API IoWMIExecuteMethod(PVOID dataBlockObject, PUNICODE_STRING instanceName, ULONG methodId,
                                   ULONG inBufferSize, PULONG outBufferSize, PUCHAR inOutBuffer);
// The callback runs in the platform's WMI context, on no thread of the
// driver.  Releasing the block (ObDereferenceObject) waits for a callback
// that is running and lets no further one start.
NTSTATUS KQ_API IoWMISetNotificationCallback(PVOID object, WMI_NOTIFICATION_CALLBACK callback, PVOID context);
// The notification GUID is the first 16 bytes of what the callback gets.

// A kernel routine by name, or NULL when the system lacks it.
PVOID KQ_API MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName);

#ifdef __cplusplus
}
#endif
