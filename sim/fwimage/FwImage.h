// Builders of the KQ5210 firmware images in the formats the driver's download
// code parses: the ROM patch (30-byte header, then the body written at
// 0xDC000), the RAM code (region data, 40-byte region records, 36-byte
// trailer) and the EEPROM image.  The build writes the default images into
// ${CMAKE_BINARY_DIR}/firmware; tests build variants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::fwimage {

constexpr uint32_t kRomPatchAddress = 0xDC000;
constexpr size_t kRomHeaderSize = 30;
constexpr size_t kRegionRecordSize = 40;
constexpr size_t kTrailerSize = 36;
constexpr uint8_t kFeatureModeSelect = 0x01;
constexpr uint8_t kFeatureStartAddress = 0x20;
constexpr uint8_t kFeatureSkip = 0x80;

struct Region {
    uint32_t loadAddress = 0;
    std::vector<uint8_t> data;
    uint8_t features = 0;
};

// A counting pattern seeded by `seed` (distinct bytes per image and region).
std::vector<uint8_t> Pattern(size_t length, uint32_t seed);

std::vector<uint8_t> BuildRomPatch(const std::vector<uint8_t>& body, const std::string& build = "20261219093000a");
// `regionCountOverride` >= 0 writes that count in the trailer instead of the real one.
std::vector<uint8_t> BuildRamCode(const std::vector<Region>& regions, int regionCountOverride = -1);

// The images the build ships.
std::vector<uint8_t> DefaultRomPatch(int revision);
std::vector<Region> DefaultRamRegions();
std::vector<uint8_t> DefaultRamCode();
std::vector<uint8_t> DefaultEeprom();

// The four file names.
extern const char* const kRomPatchE1;
extern const char* const kRomPatchE2;
extern const char* const kRamCode;
extern const char* const kEeprom;

// The folder the images are read from: $KQ_FIRMWARE_DIR when set, else the
// folder this build wrote them into.
std::string BuildFirmwareFolder();

// Writes the four default images into `folder` (created when missing).
bool WriteDefaultImages(const std::string& folder);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace sim::fwimage
