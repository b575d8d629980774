// The simulated platform: the machine the adapter sits in, as its ACPI tables
// and SMBIOS data describe it, built from the world's platform settings.
// ApplyPlatform() puts the tables into the os/ firmware-table store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/world/SimWorld.h"

namespace sim {

// What the world file does not choose.
struct PlatformTableOptions {
    bool hasFadt = true;
    std::string manufacturer = "Kestrel";   // SMBIOS system manufacturer
};

// The raw tables: the FADT ("FACP", flag bit 21 = low-power S0 idle), the
// IVRS table of an AMD machine (OEM id "AMD"), SMBIOS type-1 system data with
// the product name and, when the world names one, a type-4 processor record
// with its manufacturer.
std::vector<uint8_t> BuildFadt(const PlatformSettings& platform);
std::vector<uint8_t> BuildIvrs(const PlatformSettings& platform);
std::vector<uint8_t> BuildSmbios(const PlatformSettings& platform, const PlatformTableOptions& options = {});

// Replaces the store's tables, the ACPI SAR methods and the WMI sensor
// blocks with those of `platform`; a sensor reading that changes later raises
// the sensor's notification at its virtual time.
void ApplyPlatform(const PlatformSettings& platform, const PlatformTableOptions& options = {});
// Cancels the sensor notifications still due and waits for those under way
// (before the world goes away).
void StopPlatformEvents();

}  // namespace sim
