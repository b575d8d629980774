// The simulated platform's ACPI methods and WMI blocks (os/acpi_wmi.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/acpi_wmi.h"

namespace ossim {

// An ACPI method answering with integer arguments (each one byte of data is
// what the driver keeps; they are sent as 4-byte integers).
void AcpiSetMethod(const std::string& name, const std::vector<uint32_t>& integers);
// An answer given byte for byte (for malformed answers).
void AcpiSetMethodRaw(const std::string& name, const std::vector<uint8_t>& answer);
void AcpiRemoveMethod(const std::string& name);
int AcpiEvaluations(const std::string& name);

// A WMI block with methods answering 32-bit values and one instance name.
struct WmiTimedValue {
    uint64_t atMs;       // from this virtual time on (KeQueryInterruptTime)
    uint32_t value;
};
void WmiSetBlock(const GUID& guid, const std::string& instanceName);
void WmiSetRawData(const GUID& guid, const std::vector<uint8_t>& data);   // query-all-data answer instead
// Method `id` answers `values` by time: the last entry whose time has come.
void WmiSetMethod(const GUID& guid, uint32_t id, const std::vector<WmiTimedValue>& values);
void WmiFailMethod(const GUID& guid, uint32_t id, NTSTATUS status);
void WmiRemoveBlock(const GUID& guid);
// Runs the callbacks registered for `guid` on the calling thread; returns
// how many ran.
int WmiNotify(const GUID& guid);
// Blocks open now (each must be released).
int WmiBlocksOpen();
// The system lacks IoWMIOpenBlock (MmGetSystemRoutineAddress gives NULL).
void WmiSetAvailable(bool available);
void AcpiWmiReset();

}  // namespace ossim
