// The user-mode side of the devices a driver registers (sim/, tools/ and
// tests, never driver/): open a device by name as a given account, send it
// device-control requests with METHOD_OUT_DIRECT buffers, wait for a pending
// request on the machine's clock, cancel it, close the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/ndis_device.h"

namespace ossim {

// The account a request comes from.  SYSTEM and administrators hold the
// built-in administrators group; every account is a member of Users and
// Everyone.
enum class Caller { System, Administrator, User };

class DeviceFile;

// One device-control request.  Done() once the driver completed it; the
// status and information are then final.
class IoRequest {
public:
    virtual ~IoRequest() = default;
    virtual bool Done() const = 0;
    virtual NTSTATUS Status() const = 0;
    virtual size_t Information() const = 0;
    // The output buffer as the driver left it (all of it, not only the
    // information count).
    virtual std::vector<uint8_t> Output() const = 0;
    // Waits on the machine's clock; false when the time ran out first.
    virtual bool Wait(int64_t timeout100ns) = 0;
    // Cancels the request as the I/O manager does (no effect once done).
    virtual void Cancel() = 0;
};

struct IoOptions {
    // The output buffer's descriptor is not mapped to system space and the
    // mapping fails (the driver must refuse the request).
    bool unmappableOutput = false;
};

// Opens "\\.\NAME", "\DosDevices\NAME" or "\Device\NAME".  STATUS_SUCCESS and
// a handle; STATUS_OBJECT_NAME_NOT_FOUND when no such device is registered;
// STATUS_ACCESS_DENIED when the device's DACL grants the caller nothing.
// The create request reaches the driver's dispatch routine.
NTSTATUS OpenDevice(const std::string& path, Caller caller, std::shared_ptr<DeviceFile>* file);
// Sends cleanup and close (when the device is still registered) and drops the
// handle.  Requests still pending stay the driver's to complete.
void CloseDevice(std::shared_ptr<DeviceFile>& file);
// Sends one device-control request.  `input` is the system buffer; the output
// buffer holds `output` (its size is the output length).  The dispatch runs
// on the calling thread; a request it leaves pending completes later.
std::shared_ptr<IoRequest> DeviceIoControl(DeviceFile* file, uint32_t code, const std::vector<uint8_t>& input,
                                           const std::vector<uint8_t>& output, const IoOptions& options = {});

// Whether a device (by its device name without "\Device\") is registered.
bool DeviceRegistered(const std::string& name);
// Makes the nth (1-based, from now) device registration fail with
// STATUS_INSUFFICIENT_RESOURCES; returns an id for DeviceFaultFired.
int FailDeviceRegistration(int nth);
int DeviceFaultFired(int id);
// Requests completed since start (for tests that count completions).
uint64_t CompletedRequests();

}  // namespace ossim
