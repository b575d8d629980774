// `kqsim info` on a firmware folder with one damaged file: what the user is
// told.  Each case copies the build's folder, damages one file and reads
// what the runner prints.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/fwimage/FwImage.h"
#include "support/run_command.h"

namespace {

namespace fs = std::filesystem;

class KqsimDamagedFileTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = (fs::temp_directory_path() / ("kqsim-damaged-" + std::to_string(::getpid()) + "-" +
                                                testing::UnitTest::GetInstance()->current_test_info()->name()))
                      .string();
        fs::remove_all(folder_);
        fs::copy(KQ_FIRMWARE_DIR, folder_, fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::vector<uint8_t> Read(const std::string& name) {
        std::ifstream f(folder_ + "/" + name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(sim::fwimage::WriteFile(folder_ + "/" + name, bytes));
    }
    kqtest::CommandRun Info() { return kqtest::RunKqsim("info --firmware " + folder_); }
    std::string folder_;
};

TEST_F(KqsimDamagedFileTest, ARomPatchTheChipRefusesFailsTheOpenAndIsNamed) {
    const std::vector<uint8_t> good = Read(sim::fwimage::kRomPatchE1);
    ASSERT_GT(good.size(), 3100u);
    std::vector<uint8_t> flipped = good;
    for (size_t i = 3000; i < 3016; i++) flipped[i] ^= 0xFF;
    std::vector<uint8_t> half(good.begin(), good.begin() + (long)good.size() / 2);
    for (const auto& damaged : {flipped, half}) {
        Write(sim::fwimage::kRomPatchE1, damaged);
        auto r = Info();
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("Open adapter             0xc0000001: FAILED"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("kqsim: firmware file kq5210_patch_e1_hdr.bin: " + folder_ +
                                "/kq5210_patch_e1_hdr.bin: the chip refused this ROM patch"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("the chip refused this ROM patch", r.output.find("refused this ROM patch") + 1),
                  std::string::npos)
            << "only the patch is named";
        EXPECT_NE(r.output.find("Pool                     every tag at zero"), std::string::npos) << r.output;
    }
}

// The encrypted power-limit file with the block holding "<ht20" flipped
// (16 bytes of marker and 32 dropped bytes before the text): the driver
// skips the section, as the file's grammar allows, and info says so.
TEST_F(KqsimDamagedFileTest, APowerLimitFileThatLostASectionIsSaidOutLoud) {
    const std::vector<uint8_t> plain = Read("pwrlimit/plain.dat");
    const std::string text(plain.begin(), plain.end());
    std::vector<uint8_t> file = Read("kqxwl0.dat");
    size_t block = (48 + text.find("<ht20")) / 16 * 16;
    ASSERT_LE(block + 16, file.size());
    for (size_t i = block; i < block + 16; i++) file[i] ^= 0xFF;
    Write("kqxwl0.dat", file);
    // The example world turns "CountryRoamingEn" on: the limits follow the country.
    const std::string world = std::string(KQ_REFERENCE_DIR) + "/../../sim/world/worlds/example.json";
    auto r = kqtest::RunKqsim("info --world " + world + " --firmware " + folder_);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("kqxwl0.dat (encrypted), 4 command(s) for US"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("WARNING                  section(s) ht20 not found in kqxwl0.dat (damaged?): ht20 rates "
                            "have no limit on any of the 59 channels"),
              std::string::npos)
        << r.output;
    for (const char* ch : {"ch 36", "ch 100"}) {
        size_t at = r.output.find(std::string("  ") + ch + " ");
        ASSERT_NE(at, std::string::npos) << ch;
        size_t none = r.output.find("no limit", at);
        ASSERT_NE(none, std::string::npos) << ch;
        std::string line = r.output.substr(none, r.output.find('\n', none) - none);
        EXPECT_NE(line.find("ht20 (section not found)"), std::string::npos) << ch << ": " << line;
    }

    // The whole file: no warning.
    fs::copy_file(std::string(KQ_FIRMWARE_DIR) + "/kqxwl0.dat", folder_ + "/kqxwl0.dat",
                  fs::copy_options::overwrite_existing);
    r = kqtest::RunKqsim("info --world " + world + " --firmware " + folder_);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("not found"), std::string::npos) << r.output;
}

// The ROM patch header is only traced and shown: bytes that are not
// printable text reach the terminal escaped, and the patch still runs.
TEST_F(KqsimDamagedFileTest, RawPatchHeaderBytesAreShownEscaped) {
    std::vector<uint8_t> patch = Read(sim::fwimage::kRomPatchE1);
    ASSERT_GT(patch.size(), 30u);
    const uint8_t date[16] = {'2', '0', 0x1B, '[', '2', 'J', 0x07, 0xFF, '\\', '\r', '\n', 'x', 0, 'h', 'i', 0};
    std::copy(date, date + 16, patch.begin());
    Write(sim::fwimage::kRomPatchE1, patch);
    auto r = Info();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ROM patch                built 20\\x1b[2J\\x07\\xff\\x5c\\x0d\\x0ax, platform"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.output.find('\x07'), std::string::npos);
}

}  // namespace
