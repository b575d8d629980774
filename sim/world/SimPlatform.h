// The simulated platform: the machine the adapter sits in, as its ACPI tables
// and SMBIOS data describe it.  Apply() puts the tables into the os/
// firmware-table store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct PlatformSpec {
    std::string vendor = "INTEL";          // "INTEL" or "AMD": an AMD machine has an IVRS table
    bool lowPowerIdle = true;              // FADT flag bit 21 (low-power S0 idle)
    std::string manufacturer = "Kestrel";  // SMBIOS system manufacturer
    std::string laptopModel = "KQ Book 14";  // SMBIOS system product name
    bool hasFadt = true;
};

// The raw tables, for tests that alter them.
std::vector<uint8_t> BuildFadt(const PlatformSpec& spec);
std::vector<uint8_t> BuildIvrs(const PlatformSpec& spec);
std::vector<uint8_t> BuildSmbios(const PlatformSpec& spec);

// Replaces the store's tables with those of `spec`.
void ApplyPlatform(const PlatformSpec& spec);

}  // namespace sim
