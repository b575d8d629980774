// Firmware image builders (see FwImage.h).
// The simulation library knows its build's firmware folder; the image tool,
// built from this file too, does not.
#if __has_include("kq_build_paths.h")
#include "kq_build_paths.h"
#endif
#include "sim/fwimage/FwImage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sim::fwimage {

// Builds repeatable firmware images in memory and writes them to a folder under fixed names.
// Bodies come from a seeded generator, so the same seed and length give the same bytes on each
// run. The ROM patch puts its header before the body, whereas the RAM code puts its region records
// and trailer after the data. WriteDefaultImages joins the default builders to WriteFile and stops
// at the first file that fails.
const char* const kRomPatchE1 = "kq5210_patch_e1_hdr.bin";
const char* const kRomPatchE2 = "kq5210_patch_e2_hdr.bin";
const char* const kRamCode = "WIFI_RAM_CODE_KQ5210.bin";
const char* const kEeprom = "EEPROM_KQ5230.bin";

namespace {

// Stores little-endian over existing bytes, so the buffer must already reach at + 4.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// Longer text is cut at the width and shorter text leaves the rest of the field as it was, which
// is zero in the buffers built here. The default 15-character build text leaves one zero byte in
// its 16-byte field.
void PutText(std::vector<uint8_t>& b, size_t at, size_t width, const std::string& text) {
    for (size_t i = 0; i < width && i < text.size(); i++) b[at + i] = (uint8_t)text[i];
}

}  // namespace

std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> r(length);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; i++) {
        // A linear congruential step that relies on unsigned wrap-around. The output takes bits 16
        // to 23 because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        r[i] = (uint8_t)(x >> 16);
    }
    return r;
}

std::vector<uint8_t> BuildRomPatch(const std::vector<uint8_t>& body, const std::string& build) {
    std::vector<uint8_t> b(kRomHeaderSize, 0);
    PutText(b, 0, 16, build);
    PutText(b, 16, 4, "5210");
    Put32(b, 20, 0x00000001);   // patch version word
    Put32(b, 24, 0x00000000);   // subsystem word
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::vector<uint8_t> BuildRamCode(const std::vector<Region>& regions, int regionCountOverride) {
    std::vector<uint8_t> b;
    // The data has no offsets of its own: a region's start is the sum of the lengths before it, so
    // the records below must keep the same order.
    for (const Region& r : regions) b.insert(b.end(), r.data.begin(), r.data.end());
    for (size_t k = 0; k < regions.size(); k++) {
        std::vector<uint8_t> rec(kRegionRecordSize, 0);
        Put32(rec, 0, 0x5210 + (uint32_t)k);   // decompression words (traced only)
        Put32(rec, 4, (uint32_t)regions[k].data.size());
        Put32(rec, 8, 0);
        Put32(rec, 16, regions[k].loadAddress);
        Put32(rec, 20, (uint32_t)regions[k].data.size());
        rec[24] = regions[k].features;
        b.insert(b.end(), rec.begin(), rec.end());
    }
    std::vector<uint8_t> t(kTrailerSize, 0);
    t[0] = 0x52;   // chip byte
    t[1] = 0x00;   // eco version (traced plus one)
    // The override changes this byte alone and the records stay as they are, so a count that
    // disagrees with the contents can be produced; 0 counts as an override too.
    t[2] = (uint8_t)(regionCountOverride >= 0 ? regionCountOverride : (int)regions.size());
    PutText(t, 7, 10, "KQ5210RAM");
    PutText(t, 17, 15, "20261219093000");
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

std::vector<uint8_t> DefaultRomPatch(int revision) {
    // Revision 0 gives 6000 body bytes from seed 0xE1 and revision 1 gives 6017 from 0xE2, so the
    // two patches differ in both size and content.
    return BuildRomPatch(Pattern(6000 + 17 * (size_t)revision, 0xE1 + (uint32_t)revision));
}

std::vector<Region> DefaultRamRegions() {
    std::vector<Region> r(3);
    r[0].loadAddress = 0x00080000;
    r[0].data = Pattern(9000, 0x100);
    r[0].features = kFeatureModeSelect | 0x06;
    r[1].loadAddress = 0x00200000;
    r[1].data = Pattern(1200, 0x200);
    r[1].features = kFeatureSkip;   // a region the driver passes over
    r[2].loadAddress = 0x00900000;
    r[2].data = Pattern(4097, 0x300);
    r[2].features = kFeatureStartAddress;
    return r;
}

// The regions hold 9000 + 1200 + 4097 = 14297 bytes; three 40-byte records and the 36-byte trailer
// bring the image to 14453.
std::vector<uint8_t> DefaultRamCode() { return BuildRamCode(DefaultRamRegions()); }

std::vector<uint8_t> DefaultEeprom() { return Pattern(1024, 0xEE); }

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write,
    // and its result counts because buffered bytes may fail only then.
    return std::fclose(f) == 0 && ok;
}

#ifndef KQ_BUILD_FIRMWARE_DIR
#define KQ_BUILD_FIRMWARE_DIR ""
#endif

std::string BuildFirmwareFolder() {
    const char* env = std::getenv("KQ_FIRMWARE_DIR");
    // A variable that is set but empty is treated as unset.
    if (env != nullptr && env[0] != 0) return env;
    return KQ_BUILD_FIRMWARE_DIR;
}

bool WriteDefaultImages(const std::string& folder) {
    std::error_code ec;
    // The error_code overload does not throw on a file system error; a folder that could not be
    // made shows up as a failed WriteFile.
    std::filesystem::create_directories(folder, ec);
    return WriteFile(folder + "/" + kRomPatchE1, DefaultRomPatch(0)) &&
           WriteFile(folder + "/" + kRomPatchE2, DefaultRomPatch(1)) &&
           WriteFile(folder + "/" + kRamCode, DefaultRamCode()) && WriteFile(folder + "/" + kEeprom, DefaultEeprom());
}

}  // namespace sim::fwimage
