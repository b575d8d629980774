// Bus services of an NDIS 6 PCI miniport: configuration space, the
// resources the bus driver assigned, register-window mapping and register
// access, the kernel DMA adapter with its common buffers, and interrupt
// registration.  Implemented in user mode by os/src/ndis_bus.cpp, which
// routes every access to the device model that sim/ plugged in.
#pragma once

#include "os/ndis.h"
#include "os/ndis_miniport.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- device objects ----------------------------------------------------------
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;

// ---- resources ---------------------------------------------------------------
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4

typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Level;
            ULONG Vector;
            ULONG_PTR Affinity;
        } Interrupt;
        struct {
            ULONG Data[3];
        } Generic;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;
typedef CM_PARTIAL_RESOURCE_LIST NDIS_RESOURCE_LIST, *PNDIS_RESOURCE_LIST;

// NDIS_MINIPORT_INIT_PARAMETERS.AllocatedResources points to an
// NDIS_RESOURCE_LIST (os/ndis_miniport.h keeps it as PVOID).

void KQ_API NdisMGetDeviceProperty(NDIS_HANDLE miniport, PDEVICE_OBJECT* physicalDeviceObject,
                                   PDEVICE_OBJECT* functionalDeviceObject, PDEVICE_OBJECT* nextDeviceObject,
                                   PVOID allocatedResources, PVOID allocatedResourcesTranslated);

// ---- configuration space ----------------------------------------------------------
#define PCI_WHICHSPACE_CONFIG 0
// Return the number of bytes transferred (0 when the device does not answer).
ULONG KQ_API NdisMGetBusData(NDIS_HANDLE miniport, ULONG whichSpace, ULONG offset, PVOID buffer, ULONG length);
ULONG KQ_API NdisMSetBusData(NDIS_HANDLE miniport, ULONG whichSpace, ULONG offset, PVOID buffer, ULONG length);

// ---- register window ----------------------------------------------------------------
NDIS_STATUS KQ_API NdisMMapIoSpace(PVOID* virtualAddress, NDIS_HANDLE miniport, PHYSICAL_ADDRESS physicalAddress,
                                   UINT length);
void KQ_API NdisMUnmapIoSpace(NDIS_HANDLE miniport, PVOID virtualAddress, UINT length);

// One 32-bit access to a mapped register.  An address outside every mapped
// window reads all ones (and the verifier reports it).
ULONG KQ_API READ_REGISTER_ULONG(volatile ULONG* registerAddress);
void KQ_API WRITE_REGISTER_ULONG(volatile ULONG* registerAddress, ULONG value);
void KQ_API KeMemoryBarrier(void);
// Keeps a bounds-checked index from being used speculatively.
void KQ_API KeSpeculationBarrier(void);
// A hint that the cache line at `p` is about to be written (no effect on
// what the program does).
#define PrefetchForWrite(p) __builtin_prefetch((const void*)(p), 1)

// ---- DMA adapter ----------------------------------------------------------------------
#define DEVICE_DESCRIPTION_VERSION2 2
typedef enum _INTERFACE_TYPE { Internal = 0, PCIBus = 5 } INTERFACE_TYPE;
typedef enum _DMA_WIDTH { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2, Width64Bits = 3 } DMA_WIDTH;

typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    ULONG DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

typedef struct _DMA_ADAPTER DMA_ADAPTER, *PDMA_ADAPTER;
typedef void KQ_API PUT_DMA_ADAPTER(PDMA_ADAPTER adapter);
typedef PVOID KQ_API ALLOCATE_COMMON_BUFFER(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logicalAddress,
                                            BOOLEAN cacheEnabled);
typedef void KQ_API FREE_COMMON_BUFFER(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                                       PVOID virtualAddress, BOOLEAN cacheEnabled);
typedef struct _DMA_OPERATIONS {
    ULONG Size;
    PUT_DMA_ADAPTER* PutDmaAdapter;
    ALLOCATE_COMMON_BUFFER* AllocateCommonBuffer;
    FREE_COMMON_BUFFER* FreeCommonBuffer;
} DMA_OPERATIONS, *PDMA_OPERATIONS;
struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
};

// NULL when the device has no DMA adapter to give.
PDMA_ADAPTER KQ_API IoGetDmaAdapter(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_DESCRIPTION description,
                                    PULONG numberOfMapRegisters);

// ---- interrupts ---------------------------------------------------------------------------
#define NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT 0x84
#define NDIS_MINIPORT_INTERRUPT_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1 96

typedef BOOLEAN KQ_API MINIPORT_ISR(NDIS_HANDLE context, PBOOLEAN queueDefaultInterruptDpc,
                                    PULONG targetProcessors);
typedef void KQ_API MINIPORT_INTERRUPT_DPC(NDIS_HANDLE context, PVOID miniportDpcContext, PVOID receiveThrottle,
                                           PVOID ndisReserved2);
typedef void KQ_API MINIPORT_DISABLE_INTERRUPT(NDIS_HANDLE context);
typedef void KQ_API MINIPORT_ENABLE_INTERRUPT(NDIS_HANDLE context);
typedef BOOLEAN KQ_API MINIPORT_MESSAGE_INTERRUPT(NDIS_HANDLE context, ULONG messageId,
                                                  PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors);
typedef void KQ_API MINIPORT_MESSAGE_INTERRUPT_DPC(NDIS_HANDLE context, ULONG messageId, PVOID miniportDpcContext,
                                                   PVOID receiveThrottle, PVOID ndisReserved2);
typedef void KQ_API MINIPORT_DISABLE_MESSAGE_INTERRUPT(NDIS_HANDLE context, ULONG messageId);
typedef void KQ_API MINIPORT_ENABLE_MESSAGE_INTERRUPT(NDIS_HANDLE context, ULONG messageId);
typedef BOOLEAN KQ_API MINIPORT_SYNCHRONIZE_INTERRUPT(NDIS_HANDLE context);

typedef enum _NDIS_INTERRUPT_TYPE { NDIS_CONNECT_LINE_BASED = 1, NDIS_CONNECT_MESSAGE_BASED = 2 } NDIS_INTERRUPT_TYPE;

typedef struct _NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    MINIPORT_ISR* InterruptHandler;
    MINIPORT_INTERRUPT_DPC* InterruptDpcHandler;
    MINIPORT_DISABLE_INTERRUPT* DisableInterruptHandler;
    MINIPORT_ENABLE_INTERRUPT* EnableInterruptHandler;
    BOOLEAN MsiSupported;
    BOOLEAN MsiSyncWithAllMessages;
    MINIPORT_MESSAGE_INTERRUPT* MessageInterruptHandler;
    MINIPORT_MESSAGE_INTERRUPT_DPC* MessageInterruptDpcHandler;
    MINIPORT_DISABLE_MESSAGE_INTERRUPT* DisableMessageInterruptHandler;
    MINIPORT_ENABLE_MESSAGE_INTERRUPT* EnableMessageInterruptHandler;
    NDIS_INTERRUPT_TYPE InterruptType;   // written by NDIS
    PVOID MessageInfoTable;              // written by NDIS
} NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS, *PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS;
static_assert(sizeof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS) ==
                  NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1,
              "interrupt characteristics revision 1 size");

// The line service routine runs at KQ_DEVICE_LEVEL on the thread that raised
// the line; when it claims the interrupt and asks for it, the DPC is queued.
NDIS_STATUS KQ_API NdisMRegisterInterruptEx(NDIS_HANDLE miniport, NDIS_HANDLE context,
                                            PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS characteristics,
                                            PNDIS_HANDLE interruptHandle);
void KQ_API NdisMDeregisterInterruptEx(NDIS_HANDLE interruptHandle);
// Runs `routine` at KQ_DEVICE_LEVEL, serialised with the service routine.
BOOLEAN KQ_API NdisMSynchronizeWithInterruptEx(NDIS_HANDLE interruptHandle, ULONG messageId,
                                               MINIPORT_SYNCHRONIZE_INTERRUPT* routine, PVOID context);

#ifdef __cplusplus
}
#endif
