// NDIS file services over the firmware folder, and the image parsers on the
// images the build writes and on hand-made ones.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "hal/chip/Kq5210Image.h"
#include "os/ndis_file.h"
#include "ossim/firmware.h"
#include "sim/fwimage/FwImage.h"
#include "support/verifier.h"

namespace kqtest {
namespace {

// Opens firmware files through the NDIS calls and checks which names and files are accepted, then
// runs the image parsers on built and hand-made images. Open() packs a name into an NDIS string
// and returns status, handle and length together, so a test can check all three after a refusal.
// The file tests share the firmware folder set for the process and the count of open files, so
// each handle opened must be closed before the test ends. The parser tests need no machine: they
// work on byte buffers alone.
struct Opened {
    NDIS_STATUS status = 0;
    NDIS_HANDLE handle = nullptr;
    UINT length = 0;
};

Opened Open(const std::u16string& name) {
    Opened o;
    NDIS_STRING s;
    // The string points into the caller's buffer without a copy. Its length is in bytes, not
    // characters: a name of 5 UTF-16 units has length 10.
    s.Buffer = (PWSTR)name.c_str();
    s.Length = (USHORT)(name.size() * 2);
    s.MaximumLength = s.Length;
    NDIS_PHYSICAL_ADDRESS highest;
    // All bits set: no upper limit on the physical address of the file's memory.
    highest.QuadPart = -1;
    NdisOpenFile(&o.status, &o.handle, &o.length, &s, highest);
    return o;
}

class FwFileTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ossim::SetFirmwareFolder(KQ_FIRMWARE_DIR);
    }
    void TearDown() override {
        // Checked first, while the machine still stands: a test that forgets to close a handle
        // fails here.
        EXPECT_EQ(ossim::FilesOpen(), 0);
        ossim::SetFirmwareFolder("");
        MachineTest::TearDown();
    }
};

TEST_F(FwFileTest, OpensMapsAndClosesAFileOfTheFolder) {
    Opened o = Open(u"WIFI_RAM_CODE_KQ5210.bin");
    ASSERT_EQ(o.status, NDIS_STATUS_SUCCESS);
    std::vector<uint8_t> want = sim::fwimage::DefaultRamCode();
    EXPECT_EQ(o.length, want.size());
    PVOID map = nullptr;
    NDIS_STATUS st = 0;
    NdisMapFile(&st, &map, o.handle);
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, memcmp(map, want.data(), want.size()));
    // A file can be mapped once at a time; the second try must fail and leave the first mapping as
    // it is.
    PVOID again = nullptr;
    NdisMapFile(&st, &again, o.handle);
    EXPECT_EQ(st, NDIS_STATUS_FAILURE);   // mapped already
    NdisUnmapFile(o.handle);
    EXPECT_EQ(ossim::FilesMapped(), 0);
    NdisCloseFile(o.handle);
}

TEST_F(FwFileTest, NamesThatAreNotPlainFileNamesAreRefused) {
    // The counter runs on across tests, so only the difference counts.
    int before = ossim::FileNamesRefused();
    for (const std::u16string& n : {std::u16string(u"../firmware/EEPROM_KQ5230.bin"), std::u16string(u"a/b.bin"),
                                    std::u16string(u"..\\x.bin"), std::u16string(u"C:EEPROM_KQ5230.bin"),
                                    std::u16string(u".."), std::u16string(u"")}) {
        Opened o = Open(n);
        EXPECT_EQ(o.status, NDIS_STATUS_FILE_NOT_FOUND);
        EXPECT_EQ(o.handle, nullptr);
    }
    EXPECT_EQ(ossim::FileNamesRefused() - before, 6);
    // A plain name that does not exist gives the same status, but it comes after the count, which
    // covers only the six names refused for their form.
    EXPECT_EQ(Open(u"missing.bin").status, NDIS_STATUS_FILE_NOT_FOUND);
    ossim::SetFirmwareFolder("");
    EXPECT_EQ(Open(u"EEPROM_KQ5230.bin").status, NDIS_STATUS_FILE_NOT_FOUND);
}

// Only a regular file up to the cap opens; each refusal is logged with the
// path and the reason, and nothing is read into memory for it.
TEST_F(FwFileTest, DevicesDirectoriesAndHugeFilesAreRefusedWithTheReason) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's folder;
    // leftovers under the same name are removed first.
    fs::path dir = fs::path(testing::TempDir()) / ("kq_fw_cap_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder.bin");
    // The link has a harmless name but leads to a device, so the check has to look at what the
    // link points to. A device like this would never reach an end when read.
    fs::create_symlink("/dev/zero", dir / "zero.bin");
    {
        std::FILE* f = std::fopen((dir / "huge.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        // One byte over the cap: 16 x 1024 x 1024 + 1 = 16777217, the number in the expected
        // message. The file of exactly the cap must open.
        fs::resize_file(dir / "huge.bin", ossim::kMaxFirmwareFileBytes + 1);   // sparse
        f = std::fopen((dir / "limit.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        fs::resize_file(dir / "limit.bin", ossim::kMaxFirmwareFileBytes);
    }
    ossim::SetFirmwareFolder(dir.string());
    // From here the log has one entry per open, in order: entries 0 to 3 match the rows and entry
    // 4 is the file at the limit.
    ossim::ClearFileOpenLog();
    struct Row {
        std::u16string name;
        const char* problem;
    } rows[] = {
        {u"zero.bin", "is not a regular file"},
        {u"folder.bin", "is a directory"},
        {u"huge.bin", "16777217 bytes, more than the 16 MiB a firmware file may have"},
        {u"absent.bin", "not found (No such file or directory)"},
    };
    for (const Row& r : rows) {
        Opened o = Open(r.name);
        EXPECT_EQ(o.status, NDIS_STATUS_FILE_NOT_FOUND);
        EXPECT_EQ(o.handle, nullptr);
        EXPECT_EQ(o.length, 0u);
    }
    Opened limit = Open(u"limit.bin");
    EXPECT_EQ(limit.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(limit.length, ossim::kMaxFirmwareFileBytes);
    // The checks above do not stop the test, so the handle may be null here; if it is open it must
    // be closed, or TearDown reports it.
    if (limit.handle != nullptr) NdisCloseFile(limit.handle);

    auto log = ossim::FileOpenLog();
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_FALSE(log[i].opened);
        EXPECT_EQ(log[i].path, (dir / std::string(rows[i].name.begin(), rows[i].name.end())).string());
        EXPECT_NE(log[i].problem.find(rows[i].problem), std::string::npos) << log[i].problem;
    }
    EXPECT_TRUE(log[4].opened);
    EXPECT_EQ(log[4].bytes, ossim::kMaxFirmwareFileBytes);
    fs::remove_all(dir);
}

TEST(FwImageTest, DefaultImagesParseAsTheBuildWroteThem) {
    std::vector<uint8_t> ram = sim::fwimage::DefaultRamCode();
    KQ5210_RAM_IMAGE image;
    ASSERT_EQ(Kq5210ParseRamCode(ram.data(), (ULONG)ram.size(), &image), STATUS_SUCCESS);
    auto regions = sim::fwimage::DefaultRamRegions();
    ASSERT_EQ(image.RegionCount, regions.size());
    // Region data lies back to back from the start of the file. The sum takes in skipped regions
    // too, as their bytes are in the file.
    ULONG offset = 0;
    for (size_t k = 0; k < regions.size(); k++) {
        EXPECT_EQ(image.Regions[k].LoadAddress, regions[k].loadAddress);
        EXPECT_EQ(image.Regions[k].Length, regions[k].data.size());
        EXPECT_EQ(image.Regions[k].FileOffset, offset);
        offset += (ULONG)regions[k].data.size();
    }
    std::vector<uint8_t> rom = sim::fwimage::DefaultRomPatch(1);
    KQ5210_ROM_PATCH patch;
    ASSERT_EQ(Kq5210ParseRomPatch(rom.data(), (ULONG)rom.size(), &patch), STATUS_SUCCESS);
    EXPECT_EQ(patch.BodyLength, rom.size() - 30);
    // The body is a pointer into the caller's buffer, not a copy, so the file must stay mapped for
    // as long as the parsed patch is in use.
    EXPECT_EQ(patch.Body, rom.data() + 30);
}

TEST(FwImageTest, StartAddressAndModeWords) {
    using sim::fwimage::Region;
    KQ5210_RAM_IMAGE image;
    // Feature bit 0x20 makes a region's load address the start address. Two regions carry it here,
    // so 0x1000 is replaced by 0x3000; the middle one, without the bit, does not count.
    std::vector<uint8_t> two = sim::fwimage::BuildRamCode(
        {Region{0x1000, {1, 2}, 0x20}, Region{0x2000, {3}, 0x07}, Region{0x3000, {4}, 0x20}});
    ASSERT_EQ(Kq5210ParseRamCode(two.data(), (ULONG)two.size(), &image), STATUS_SUCCESS);
    EXPECT_EQ(image.StartOption, 3u);
    EXPECT_EQ(image.StartAddress, 0x3000u);   // the later one wins
    // The top bit is set in each mode word. Feature 0x20 adds nothing to it, while 0x07 adds 0xF
    // and 0x01 adds 0x9.
    EXPECT_EQ(image.Regions[0].ModeWord, 0x80000000u);
    EXPECT_EQ(image.Regions[1].ModeWord, 0x8000000Fu);
    std::vector<uint8_t> none = sim::fwimage::BuildRamCode({Region{0x1000, {1}, 0x01}});
    ASSERT_EQ(Kq5210ParseRamCode(none.data(), (ULONG)none.size(), &image), STATUS_SUCCESS);
    EXPECT_EQ(image.StartOption, 2u);
    EXPECT_EQ(image.StartAddress, 0u);
    EXPECT_EQ(image.Regions[0].ModeWord, 0x80000009u);
    // Ten regions are the most the table holds; eleven are refused.
    std::vector<Region> ten(10, Region{0x1000, {9}, 0});
    std::vector<uint8_t> tenImage = sim::fwimage::BuildRamCode(ten);
    EXPECT_EQ(Kq5210ParseRamCode(tenImage.data(), (ULONG)tenImage.size(), &image), STATUS_SUCCESS);
    ten.push_back(Region{0x1000, {9}, 0});
    std::vector<uint8_t> eleven = sim::fwimage::BuildRamCode(ten);
    EXPECT_EQ(Kq5210ParseRamCode(eleven.data(), (ULONG)eleven.size(), &image), STATUS_UNSUCCESSFUL);
    // The same record held ten regions from the parse before, so a refused image must also reset
    // the count.
    EXPECT_EQ(image.RegionCount, 0u);
}

TEST(FwImageTest, RomPatchOfThirtyOneBytesCopiesOnlyWhatTheFileHolds) {
    // The file sits at the end of a guarded buffer so an over-read would show
    // under the address sanitizer, and in the copy as the guard byte.
    std::vector<uint8_t> buf(31 + 1, 0xAB);
    std::vector<uint8_t> rom = sim::fwimage::BuildRomPatch({0x5A});
    std::copy(rom.begin(), rom.end(), buf.begin());
    KQ5210_ROM_PATCH patch;
    ASSERT_EQ(Kq5210ParseRomPatch(buf.data(), 31, &patch), STATUS_SUCCESS);
    EXPECT_EQ(patch.BodyLength, 1u);
    EXPECT_EQ(patch.Body[0], 0x5A);
    EXPECT_EQ(patch.HeaderCopy[30], 0x5A);
    EXPECT_EQ(patch.HeaderCopy[31], 0);
    // With 30 bytes there is a header but no body, which is refused, as is a null buffer whatever
    // length is given.
    EXPECT_EQ(Kq5210ParseRomPatch(buf.data(), 30, &patch), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Kq5210ParseRomPatch(nullptr, 100, &patch), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace kqtest
