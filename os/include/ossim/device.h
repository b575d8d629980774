// The sim-facing side of the bus stand-in: a device model plugs into a
// simulated PCI slot and sees the driver's configuration-space and register
// accesses; it reaches host memory only through bus addresses of the DMA
// common buffers the driver allocated, and raises its interrupt line.
#pragma once

#include <cstdint>
#include <vector>

#include "os/ndis_bus.h"

namespace ossim {

class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    // One dword of configuration space (offset is dword aligned).  A device
    // that is gone answers all ones.
    virtual uint32_t ConfigRead32(uint32_t offset) = 0;
    virtual void ConfigWrite32(uint32_t offset, uint32_t value) = 0;
    // One 32-bit register access at a byte offset inside the memory BAR.
    virtual uint32_t MmioRead32(uint32_t barOffset) = 0;
    virtual void MmioWrite32(uint32_t barOffset, uint32_t value) = 0;
    // The driver is about to free the common buffer [busAddress, +length):
    // a device that may still reach it through DMA should say so (the buffer
    // is still readable during the call).  Called without any bus lock held.
    virtual void CommonBufferFreeing(uint64_t busAddress, uint32_t length) {
        (void)busAddress;
        (void)length;
    }
};

// The resources the simulated bus driver assigns to the slot.
struct SlotResources {
    struct Memory {
        uint64_t start;
        uint32_t length;
    };
    std::vector<Memory> memory{{0xF0000000ull, 0x100000u}};
    bool interrupt = true;
    uint32_t interruptLevel = 17;
    bool dmaAdapter = true;        // false: IoGetDmaAdapter returns NULL
    bool nextDeviceObject = true;  // false: NdisMGetDeviceProperty gives no next object
    uint32_t configBytes = 4096;   // bytes of configuration space that answer (PCIe extended)
};

// Plugs `model` into a new slot; the returned handle is the miniport adapter
// handle the driver is given.  The model must outlive the slot.
NDIS_HANDLE PlugDevice(DeviceModel* model, const SlotResources& resources = SlotResources());
// Removes the slot; every later access through its handle reads all ones.
void UnplugDevice(NDIS_HANDLE slot);
// The initialisation parameters (with the resource list) of the slot.
PNDIS_MINIPORT_INIT_PARAMETERS SlotInitParameters(NDIS_HANDLE slot);

// Raises the device's interrupt: the registered line service routine runs
// on the calling thread at KQ_DEVICE_LEVEL and its DPC is queued when it asks
// for one.  Returns true when the routine claimed the interrupt; false when
// no interrupt is registered.
bool RaiseInterrupt(NDIS_HANDLE slot);
bool InterruptRegistered(NDIS_HANDLE slot);
// Number of service-routine calls and of claimed interrupts so far.
uint64_t InterruptCount(NDIS_HANDLE slot, bool claimedOnly = false);

// Host memory behind a bus address of one of the slot's common buffers.
// An access that does not fall wholly inside one allocation files a "dma"
// verifier report and fails.
bool DmaRead(NDIS_HANDLE slot, uint64_t busAddress, void* destination, uint32_t length);
bool DmaWrite(NDIS_HANDLE slot, uint64_t busAddress, const void* source, uint32_t length);
// Common buffers still allocated on the slot (blocks).
size_t DmaOutstanding(NDIS_HANDLE slot);
// Makes the nth (1-based, counted from now) common-buffer allocation of
// at least `minLength` bytes fail; every=true fails all from the nth on.
// Returns an id for DmaFaultFired.
int FailCommonBuffer(NDIS_HANDLE slot, int nth, uint32_t minLength = 0, bool every = false);
int DmaFaultFired(NDIS_HANDLE slot, int id);
// Drops the slot's armed common-buffer faults.
void ClearCommonBufferFaults(NDIS_HANDLE slot);
// Common-buffer allocations (of at least its length) the fault has seen.
int DmaFaultSeen(NDIS_HANDLE slot, int id);
// The lengths of every common-buffer request on the slot between start and
// stop (refused ones too), in order: the points a fault sweep can fail.
void StartCommonBufferRecord(NDIS_HANDLE slot);
std::vector<uint32_t> StopCommonBufferRecord(NDIS_HANDLE slot);
// The nth (1-based, counted from now) NdisMRegisterInterruptEx on the slot
// fails with `status`.  Returns an id for InterruptFaultFired.
int FailInterruptRegistration(NDIS_HANDLE slot, int nth = 1, NDIS_STATUS status = NDIS_STATUS_RESOURCE_CONFLICT);
int InterruptFaultFired(NDIS_HANDLE slot, int id);

}  // namespace ossim
