// `kqsim info` on a firmware folder with one damaged file: what the user is
// told.  Each case copies the build's folder, damages one file and reads
// what the runner prints.
#include <gtest/gtest.h>

#include <unistd.h>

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

}  // namespace
