// ACPI tables and SMBIOS data of the simulated platform.
#include "sim/world/SimPlatform.h"

#include <algorithm>

#include <cstring>

#include "ossim/platform.h"

namespace sim {

namespace {

constexpr size_t kFadtLength = 276;
constexpr size_t kFadtFlagsOffset = 112;
constexpr uint32_t kFadtLowPowerS0Idle = 0x00200000u;
constexpr size_t kIvrsLength = 48;

void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

// The 36-byte ACPI description header; the OEM id is space-padded to 6.
void Header(std::vector<uint8_t>& t, const char* signature, uint8_t revision, const std::string& oemId) {
    std::memcpy(t.data(), signature, 4);
    Put32(t, 4, (uint32_t)t.size());
    t[8] = revision;
    for (size_t i = 0; i < 6; i++) t[10 + i] = i < oemId.size() ? (uint8_t)oemId[i] : ' ';
    std::memcpy(t.data() + 16, "KQSIMTBL", 8);
    Put32(t, 24, 1);
    std::memcpy(t.data() + 28, "KQSM", 4);
    Put32(t, 32, 1);
    uint8_t sum = 0;
    for (uint8_t c : t) sum = (uint8_t)(sum + c);
    t[9] = (uint8_t)(0x100 - sum);
}

bool IsAmd(const PlatformSettings& p) { return p.acpiVendor == "AMD"; }

}  // namespace

std::vector<uint8_t> BuildFadt(const PlatformSettings& platform) {
    std::vector<uint8_t> t(kFadtLength, 0);
    Put32(t, kFadtFlagsOffset, platform.lowPowerIdle ? kFadtLowPowerS0Idle : 0);
    Header(t, "FACP", 6, IsAmd(platform) ? "AMDBRD" : "INTEL");
    return t;
}

std::vector<uint8_t> BuildIvrs(const PlatformSettings& platform) {
    std::vector<uint8_t> t(kIvrsLength, 0);
    Put32(t, 36, 0x00203041u);   // IVinfo: address sizes
    Header(t, "IVRS", 2, platform.acpiVendor);
    return t;
}

std::vector<uint8_t> BuildSmbios(const PlatformSettings& platform, const PlatformTableOptions& options) {
    // Type 1 (system information): formatted area then the string set.
    std::vector<uint8_t> s1 = {1, 0x1B, 0x01, 0x00, 1, 2, 3, 0};
    s1.resize(0x1B, 0);
    s1[0x18] = 6;   // wake-up type: power switch
    for (const std::string& text : {options.manufacturer, platform.smbiosProductName, std::string("1.0")}) {
        s1.insert(s1.end(), text.begin(), text.end());
        s1.push_back(0);
    }
    s1.push_back(0);
    // Type 127: end of table.
    const uint8_t end[] = {127, 4, 0xFF, 0xFF, 0, 0};
    s1.insert(s1.end(), end, end + sizeof(end));
    // The raw-data header the query returns in front of the structures.
    std::vector<uint8_t> raw(8 + s1.size(), 0);
    raw[1] = 3;   // SMBIOS 3.3
    raw[2] = 3;
    Put32(raw, 4, (uint32_t)s1.size());
    std::copy(s1.begin(), s1.end(), raw.begin() + 8);
    return raw;
}

void ApplyPlatform(const PlatformSettings& platform, const PlatformTableOptions& options) {
    ossim::FirmwareTableResetAll();
    if (options.hasFadt) {
        ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_ACPI, FIRMWARE_TABLE_ID('F', 'A', 'C', 'P'),
                                BuildFadt(platform));
    }
    if (IsAmd(platform)) {
        ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_ACPI, FIRMWARE_TABLE_ID('I', 'V', 'R', 'S'),
                                BuildIvrs(platform));
    }
    ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_RSMB, 0, BuildSmbios(platform, options));
}

}  // namespace sim
