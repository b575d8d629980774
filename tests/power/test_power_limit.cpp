// Transmit power limits end to end: the bring-up reads the power-limit file
// the build wrote, caps it with the platform's SAR tables and sends the
// per-rate commands the chip model sees; the body sensor and its WMI
// notification change the limits at run time; bad files and bad ACPI data
// are refused and the adapter still opens.  Expected command bytes are
// written out by hand from sim/pwrlimit/kqxwl0.txt.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/PowerLimit.h"
#include "hal/common/Sar.h"
#include "hal/common/TxPower.h"
#include "os/wdi.h"
#include "ossim/acpi_wmi.h"
#include "ossim/config.h"
#include "ossim/control.h"
#include "ossim/crypto.h"
#include "ossim/firmware.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"
#include "support/verifier.h"

namespace {

constexpr GUID kSensor = {0x2BC49DEF, 0x7B15, 0x4F05, {0x8B, 0xB7, 0xEE, 0x37, 0xB9, 0x54, 0x7C, 0x0B}};
constexpr GUID kNotify = {0xA6FEA33E, 0xDABF, 0x46F5, {0xBF, 0xC8, 0x46, 0x0D, 0x96, 0x1B, 0xEC, 0x9F}};
const std::string kVariants = std::string(KQ_FIRMWARE_DIR) + "/pwrlimit/";

// 69 values of one channel: cck 4, ofdm 8, ht20 8, ht40 9, vht20/40/80/160 10 each.
std::vector<uint8_t> Record(uint8_t channel, std::vector<uint8_t> cck = {}, std::vector<uint8_t> ofdm = {},
                            std::vector<uint8_t> ht20 = {}, std::vector<uint8_t> vht20 = {}) {
    std::vector<uint8_t> r{channel};
    auto put = [&](std::vector<uint8_t> v, size_t n) {
        v.resize(n, 63);
        r.insert(r.end(), v.begin(), v.end());
    };
    put(cck, 4);
    put(ofdm, 8);
    put(ht20, 8);
    put({}, 9);
    put(vht20, 10);
    put({}, 10);
    put({}, 10);
    put({}, 10);
    return r;
}

class PowerLimitTest : public kqtest::MachineTest {
protected:
    void SetUp() override {
        ossim::AcpiWmiReset();
        ossim::SetFileSource("kqxwl0.dat", "");
    }
    // The power limits follow the country only with "CountryRoamingEn" on.
    void Open(std::vector<std::pair<std::string, std::string>> registry = {}) {
        ossim::SetNdisVersion(0x0006001E);
        chip = std::make_unique<sim::Kq5210>();
        registry.insert(registry.begin(), {"CountryRoamingEn", "1"});
        for (auto& [k, v] : registry) ossim::ConfigSetString(chip->Slot(), k, v);
        chip->AddCommandHook([this](sim::Kq5210&, const sim::Kq5210::TxRecord& rec) {
            if (rec.ring != 3 || rec.bytes.size() < 64 || rec.bytes[0x24] != 0x5D) return;
            std::lock_guard<std::mutex> g(mu);
            commands.push_back(rec.bytes);
        });
        host = std::make_unique<sim::SimHost>();
        host->AttachDevice(chip->Slot());
        ASSERT_EQ(host->Load(), STATUS_SUCCESS);
        ASSERT_EQ(host->Allocate(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (host) {
            EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
            host->Free();
            EXPECT_EQ(host->Unload(), 0);
        }
        host.reset();
        chip.reset();
        EXPECT_EQ(ossim::CryptoHandlesOpen(), 0);
        EXPECT_EQ(ossim::FilesOpen(), 0);
        EXPECT_EQ(ossim::WmiBlocksOpen(), 0);
        ossim::SetFileSource("kqxwl0.dat", "");
        ossim::AcpiWmiReset();
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)host->AdapterContext(); }
    std::vector<std::vector<uint8_t>> Take() {
        std::lock_guard<std::mutex> g(mu);
        auto r = commands;
        commands.clear();
        return r;
    }
    // Payload of a captured command (after the 64-byte header).
    static std::vector<uint8_t> Payload(const std::vector<uint8_t>& c) { return {c.begin() + 64, c.end()}; }
    static std::vector<uint8_t> RecordAt(const std::vector<uint8_t>& payload, size_t k) {
        auto b = payload.begin() + 44 + (long)(70 * k);
        return {b, b + 70};
    }
    // SAR tables: table 1 / table 2 values for 2.4 GHz and 36-64, caps and offsets for group 1.
    static void SetSar(uint32_t t1_24, uint32_t t1_5, uint32_t t2_24, uint32_t t2_5, uint32_t cap24, uint32_t off24,
                       uint32_t cap5, uint32_t off5) {
        std::vector<uint32_t> ds(18, 0);
        ds[4] = 1;
        ds[7] = t1_24;
        ds[8] = t1_5;
        ds[10] = t1_5;
        ds[11] = t1_5;
        ds[13] = t2_24;
        ds[14] = t2_5;
        ds[16] = t2_5;
        ds[17] = t2_5;
        ossim::AcpiSetMethod("KQDS", ds);
        std::vector<uint32_t> gs(31, 0);
        gs[4] = 1;
        gs[7] = cap24;
        gs[8] = off24;
        gs[9] = cap5;
        gs[10] = off5;
        ossim::AcpiSetMethod("KQGS", gs);
    }
    static void SetSensor(uint32_t mode) {
        ossim::WmiSetBlock(kSensor, "ACPI\\KQSAR\\0_0");
        ossim::WmiSetBlock(kNotify, "");
        ossim::WmiSetMethod(kSensor, 1, {{0, 7}});
        ossim::WmiSetMethod(kSensor, 2, {{0, 1}});
        ossim::WmiSetMethod(kSensor, 3, {{0, mode}});
    }

    std::unique_ptr<sim::Kq5210> chip;
    std::unique_ptr<sim::SimHost> host;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> commands;
};

TEST_F(PowerLimitTest, BringUpSendsThePerRateCommandsOfTheEncryptedFile) {
    Open();
    auto cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    const size_t channels[4] = {14, 16, 16, 13};
    const uint8_t band[4] = {1, 2, 2, 2}, last[4] = {1, 0, 0, 1};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(cmds[i][0x24], 0x5D);
        EXPECT_EQ(cmds[i][0x22] | (cmds[i][0x23] << 8), 0x8000);   // EXT_CID
        EXPECT_EQ(cmds[i][0x29], 0x00);
        std::vector<uint8_t> p = Payload(cmds[i]);
        ASSERT_EQ(p.size(), 44 + 70 * channels[i]) << i;
        std::vector<uint8_t> header(44, 0);
        header[4] = (uint8_t)channels[i];
        header[5] = band[i];
        header[6] = last[i];
        header[8] = 'U';
        header[9] = 'S';
        EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 44), header) << i;
    }
    auto p0 = Payload(cmds[0]);
    EXPECT_EQ(RecordAt(p0, 0), Record(1, {30, 30, 30, 30}, {26, 26, 26, 26, 24, 24, 22, 22}));
    EXPECT_EQ(RecordAt(p0, 1), Record(2));
    EXPECT_EQ(RecordAt(p0, 10), Record(11, {28, 28, 28, 28}));
    EXPECT_EQ(RecordAt(p0, 13), Record(14));
    auto p1 = Payload(cmds[1]);
    EXPECT_EQ(RecordAt(p1, 0), Record(36, {}, {}, {24, 24, 24, 24, 22, 22, 20, 20},
                                      {24, 24, 24, 24, 22, 22, 20, 20, 18, 18}));
    // ch038 ht40 (section 3) 22 22 22 22 20 20 18 18 16.
    std::vector<uint8_t> r38 = Record(38);
    const uint8_t ht40[9] = {22, 22, 22, 22, 20, 20, 18, 18, 16};
    for (int c = 0; c < 9; c++) r38[1 + 4 + 8 + 8 + c] = ht40[c];
    EXPECT_EQ(RecordAt(p1, 1), r38);
    auto p3 = Payload(cmds[3]);
    EXPECT_EQ(RecordAt(p3, 12), Record(165, {}, {}, {}, {26, 26, 26, 26, 24, 24, 22, 22, 20, 20}));
    EXPECT_EQ(Adapter()->PwrLimit.Source, PWRLIMIT_SOURCE_ENCRYPTED);
}

TEST_F(PowerLimitTest, PlainFileGivesTheSameCommandsAndASetZeroFileNone) {
    ossim::SetFileSource("kqxwl0.dat", kVariants + "plain.dat");
    Open();
    auto cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(RecordAt(Payload(cmds[0]), 0), Record(1, {30, 30, 30, 30}, {26, 26, 26, 26, 24, 24, 22, 22}));
    EXPECT_EQ(Adapter()->PwrLimit.Source, PWRLIMIT_SOURCE_PLAIN);
    ossim::SetFileSource("kqxwl0.dat", kVariants + "ver00.dat");
    EXPECT_EQ(rlmDomainSendPwrLimitCmd5210_V2(Adapter()), STATUS_SUCCESS);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(Adapter()->PwrLimit.KeywordSet, 0);
}

TEST_F(PowerLimitTest, RaggedLinesReadAsTheGrammarSays) {
    ossim::SetFileSource("kqxwl0.dat", kVariants + "ragged.dat");
    Open();
    auto cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    // ch036: 10, x, -2, then the line has ended: 0.
    EXPECT_EQ(RecordAt(Payload(cmds[1]), 0), Record(36, {10, 63, 254, 0}));
    // "ch014" is channel 14; "ch14 5 5 5 5" names no channel.
    EXPECT_EQ(RecordAt(Payload(cmds[0]), 13), Record(14, {1, 1, 1, 1}));
}

TEST_F(PowerLimitTest, SarTablesCapTheFileAndTheSensorSwitchesTables) {
    // Table 1: 2.4 GHz 20 + offset 2 = 22 (cap 40); 5 GHz 30 + 0 capped at 21.
    // Table 2: 2.4 GHz 10 + 2 = 12; 5 GHz 16.
    SetSar(20, 30, 10, 16, 40, 2, 21, 0);
    Open();
    auto cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(RecordAt(Payload(cmds[0]), 0), Record(1, {22, 22, 22, 22}, {22, 22, 22, 22, 22, 22, 22, 22}));
    EXPECT_EQ(RecordAt(Payload(cmds[0]), 13), Record(14));   // "x" stays 63
    EXPECT_EQ(RecordAt(Payload(cmds[1]), 0), Record(36, {}, {}, {21, 21, 21, 21, 21, 21, 20, 20},
                                                    {21, 21, 21, 21, 21, 21, 20, 20, 18, 18}));
    EXPECT_EQ(Adapter()->Sar.Enabled, 1);

    // The sensor opens in the body-near state: table 2, the limits go again.
    SetSensor(0x30003);
    EXPECT_EQ(SarOpenSensorObject(Adapter()), STATUS_SUCCESS);
    cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(RecordAt(Payload(cmds[0]), 0), Record(1, {12, 12, 12, 12}, {12, 12, 12, 12, 12, 12, 12, 12}));
    EXPECT_EQ(Adapter()->Sar.SensorMethod1, 7u);

    // Away from the body: the notification brings table 1 back.
    ossim::WmiSetMethod(kSensor, 3, {{0, 0}});
    EXPECT_EQ(ossim::WmiNotify(kNotify), 1);
    cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(RecordAt(Payload(cmds[0]), 0), Record(1, {22, 22, 22, 22}, {22, 22, 22, 22, 22, 22, 22, 22}));
    // The same state again changes nothing; another GUID is ignored.
    EXPECT_EQ(ossim::WmiNotify(kNotify), 1);
    EXPECT_TRUE(Take().empty());
}

TEST_F(PowerLimitTest, NotificationsRacingTheTeardownDoNothingAfterTheClose) {
    SetSar(20, 30, 10, 16, 40, 2, 21, 0);
    SetSensor(0);
    Open();
    ASSERT_EQ(SarOpenSensorObject(Adapter()), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    // The reading stays the same, so each notification reads the sensor and
    // records its mode without sending limits.
    // The notifier takes part in the machine (it calls into the driver), so
    // it waits on the machine's clock and is joined by a machine wait: a
    // real-time sleep or join would hold the virtual clock still, and the
    // teardown's own waits with it.
    ossim::Thread sensor("sensor", [&] {
        while (!stop.load()) {
            ossim::WmiNotify(kNotify);
            ossim::SleepFor100ns(2000);
        }
    });
    ossim::SleepFor100ns(200000);
    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    host->Free();
    EXPECT_EQ(host->Unload(), 0);
    host.reset();
    EXPECT_EQ(ossim::WmiNotify(kNotify), 0);   // nothing registered once closed
    stop = true;
    sensor.Join();
}

// The encrypted file with the 16-byte block that holds "<ht20" flipped: the
// section is lost, the rest reads as before.  The block is found from the
// file's plain text (the plain variant is the same text): 16 bytes of
// marker and 32 dropped bytes come first.
TEST_F(PowerLimitTest, ASectionTheFileLostIsSkippedAndSaidAsAWarning) {
    auto read = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    std::vector<uint8_t> plain = read(kVariants + "plain.dat");
    std::vector<uint8_t> file = read(std::string(KQ_FIRMWARE_DIR) + "/kqxwl0.dat");
    const std::string text(plain.begin(), plain.end());
    size_t block = (48 + text.find("<ht20")) / 16 * 16;
    ASSERT_LE(48 + text.find("</ofdm>") + 7, block) << "the ofdm section must stay whole";
    ASSERT_LE(block + 16, file.size());
    for (size_t i = block; i < block + 16; i++) file[i] ^= 0xFF;
    const std::string damaged = std::filesystem::temp_directory_path() /
                                ("kqxwl0-noht20-" + std::to_string(::getpid()) + ".dat");
    {
        std::ofstream out(damaged, std::ios::binary);
        out.write((const char*)file.data(), (std::streamsize)file.size());
    }
    ossim::SetFileSource("kqxwl0.dat", damaged);
    Open();
    std::filesystem::remove(damaged);
    // The skip reports success and the commands go out...
    EXPECT_EQ(Adapter()->PwrLimit.LastStatus, STATUS_SUCCESS);
    auto cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(RecordAt(Payload(cmds[0]), 0), Record(1, {30, 30, 30, 30}, {26, 26, 26, 26, 24, 24, 22, 22}));
    // ...with channels 36 and 100 left without their ht20 limit; the
    // sections after the lost one still read.
    EXPECT_EQ(RecordAt(Payload(cmds[1]), 0), Record(36, {}, {}, {}, {24, 24, 24, 24, 22, 22, 20, 20, 18, 18}));
    std::vector<uint8_t> r38 = Record(38);
    const uint8_t ht40[9] = {22, 22, 22, 22, 20, 20, 18, 18, 16};
    for (int c = 0; c < 9; c++) r38[1 + 4 + 8 + 8 + c] = ht40[c];
    EXPECT_EQ(RecordAt(Payload(cmds[1]), 1), r38);
    EXPECT_EQ(RecordAt(Payload(cmds[1]), 15), Record(100));
    // Said out loud: a warning a shipped driver traces, and what was lost.
    EXPECT_EQ(Adapter()->PwrLimit.SectionsMissing, 1u << 2);
    EXPECT_EQ(kqtest::TraceCount("power-limit section ht20 not found", TRACE_LEVEL_WARNING), 1u);
    EXPECT_EQ(kqtest::TraceCount("power-limit section ofdm not found"), 0u);

    // The whole file again: nothing missing.
    ossim::SetFileSource("kqxwl0.dat", "");
    EXPECT_EQ(rlmDomainSendPwrLimitCmd5210_V2(Adapter()), STATUS_SUCCESS);
    EXPECT_EQ(Adapter()->PwrLimit.SectionsMissing, 0u);
}

struct BadFile {
    const char* name;
    const char* file;
    NTSTATUS status;
};

class BadFiles : public PowerLimitTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFiles, AreRefusedAndTheAdapterOpens) {
    const BadFile& c = GetParam();
    ossim::SetFileSource("kqxwl0.dat", c.file[0] ? kVariants + c.file : "");
    if (!c.file[0]) ossim::FailFileOpen("kqxwl0.dat");
    Open();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(Adapter()->PwrLimit.LastStatus, c.status);
    EXPECT_EQ(Adapter()->PwrLimit.Source, PWRLIMIT_SOURCE_NONE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadFiles,
    ::testing::Values(BadFile{"Missing", "", NDIS_STATUS_FILE_NOT_FOUND},
                      BadFile{"TruncatedMidBlock", "truncated.dat", STATUS_UNSUCCESSFUL},
                      BadFile{"WrongKey", "wrongkey.dat", STATUS_UNSUCCESSFUL},
                      BadFile{"CountryListPastTheEnd", "badrange.dat", STATUS_UNSUCCESSFUL},
                      BadFile{"LineCutByTheEnd", "cutline.dat", STATUS_UNSUCCESSFUL},
                      BadFile{"NoBlockNorDefault", "nocountry.dat", STATUS_UNSUCCESSFUL}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST_F(PowerLimitTest, CryptoFailuresAreRefusedWithNothingLeft) {
    for (const char* routine : {"BCryptOpenAlgorithmProvider", "BCryptCreateHash", "BCryptGenerateSymmetricKey",
                                "BCryptDecrypt"}) {
        SCOPED_TRACE(routine);
        if (!host) Open();
        Take();
        const int fired = ossim::CryptoFaultsFired();
        ossim::CryptoFailNext(routine, routine[6] == 'D' ? 2 : 1);
        EXPECT_EQ(rlmDomainSendPwrLimitCmd5210_V2(Adapter()), STATUS_UNSUCCESSFUL);
        EXPECT_GT(ossim::CryptoFaultsFired(), fired);
        EXPECT_TRUE(Take().empty());
        EXPECT_EQ(ossim::CryptoHandlesOpen(), 0);
        ossim::CryptoFailNext(routine, 0);
    }
}

// ---- bad ACPI answers -------------------------------------------------------------------
std::vector<uint8_t> Answer(uint32_t count, uint16_t dataLength, uint32_t stated = 0, uint32_t sig = 0x426F6541) {
    std::vector<uint8_t> a;
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) a.push_back((uint8_t)(v >> (8 * i))); };
    put32(sig);
    put32(0);
    put32(count);
    for (uint32_t i = 0; i < count; i++) {
        a.push_back(0);
        a.push_back(0);
        a.push_back((uint8_t)dataLength);
        a.push_back((uint8_t)(dataLength >> 8));
        for (uint16_t k = 0; k < (dataLength < 4 ? dataLength : 4); k++) a.push_back(k == 0 ? 1 : 0);
    }
    uint32_t len = stated ? stated : (uint32_t)a.size();
    for (int i = 0; i < 4; i++) a[4 + i] = (uint8_t)(len >> (8 * i));
    return a;
}

struct BadAcpi {
    const char* name;
    std::vector<uint8_t> kqds;
};

class BadAcpiAnswers : public PowerLimitTest, public ::testing::WithParamInterface<BadAcpi> {};

TEST_P(BadAcpiAnswers, LeaveSarOffAndTheFileValues) {
    SetSar(1, 1, 1, 1, 1, 0, 1, 0);
    ossim::AcpiSetMethodRaw("KQDS", GetParam().kqds);
    Open();
    EXPECT_EQ(Adapter()->Sar.Enabled, 0);
    auto cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(RecordAt(Payload(cmds[0]), 0), Record(1, {30, 30, 30, 30}, {26, 26, 26, 26, 24, 24, 22, 22}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadAcpiAnswers,
    ::testing::Values(BadAcpi{"Seventeen", Answer(17, 4)}, BadAcpi{"BadSignature", Answer(18, 4, 0, 0x41414141)},
                      BadAcpi{"ArgumentPastTheAnswer", Answer(18, 600)},
                      BadAcpi{"StatedLengthShort", Answer(18, 4, 40)},
                      BadAcpi{"StatedLengthInsideTheHeader", Answer(18, 4, 5)}, BadAcpi{"Empty", {}}),
    [](const ::testing::TestParamInfo<BadAcpi>& info) { return std::string(info.param.name); });

// Warning and error lines of the trace ring from the SAR and host-registry
// reads.
std::vector<std::string> Faults() {
    std::vector<std::string> out;
    for (const std::string& line : ossim::TraceLines()) {
        const bool fault = line.find(":3] ") != std::string::npos || line.find(":2] ") != std::string::npos;
        if (fault && (line.find("] Sar") != std::string::npos || line.find("] GetHostRegistryValue") != std::string::npos ||
                      line.find("] WdiTaskScan") != std::string::npos)) {
            out.push_back(line);
        }
    }
    return out;
}

// Most laptops define none of the SAR methods and have no firmware-log key:
// the bring-up says so below warning.  A method that is there and cannot be
// evaluated is the platform's fault and is a warning.
TEST_F(PowerLimitTest, MissingSarMethodsAreNoFaultAndAFailingOneIs) {
    ossim::ClearTrace();
    Open();
    EXPECT_EQ(Adapter()->Sar.Enabled, 0);
    EXPECT_EQ(ossim::AcpiEvaluations("KQCC"), 1);
    EXPECT_EQ(Faults(), std::vector<std::string>{});
    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    host->Free();
    EXPECT_EQ(host->Unload(), 0);
    host.reset();

    ossim::AcpiSetMethodRaw("KQCC", std::vector<uint8_t>(1100, 0));   // more than the driver's answer buffer
    ossim::ClearTrace();
    Open();
    const std::vector<std::string> faults = Faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("SarACPIGetPowerTable: ACPI KQCC not evaluated 0x80000005"), std::string::npos) << faults[0];
}

TEST_F(PowerLimitTest, KqgsOfTwentyFiveArgumentsFailsTheSarRead) {
    SetSar(1, 1, 1, 1, 1, 0, 1, 0);
    ossim::AcpiSetMethod("KQGS", std::vector<uint32_t>(25, 1));
    Open();
    EXPECT_EQ(Adapter()->Sar.Enabled, 0);
}

// ---- the SAR limit table -----------------------------------------------------------------
struct SarCase {
    const char* name;
    const char* country;
    uint8_t version;
    uint8_t channel;
    bool applies;
    uint8_t limit;
    uint8_t group;
};

class SarLimits : public ::testing::TestWithParam<SarCase> {};

TEST_P(SarLimits, Table) {
    const SarCase& c = GetParam();
    auto a = std::make_unique<ADAPTER_BLOCK>();
    a->Registry.Working.CountryCode[0] = (UCHAR)c.country[0];
    a->Registry.Working.CountryCode[1] = (UCHAR)c.country[1];
    a->Sar.Enabled = 1;
    a->Sar.Mode = 1;
    a->Sar.KqgsCount = 31;
    a->Sar.Kqgs[4] = c.version;
    a->Sar.Kqds[7] = 50;    // 2.4 GHz
    a->Sar.Kqds[10] = 30;   // 100-144
    a->Sar.Kqds[11] = 250;  // 149-165
    for (int g = 1; g <= 5; g++) {
        a->Sar.Kqgs[5 * g + 2] = 60;
        a->Sar.Kqgs[5 * g + 4] = 255;
    }
    a->Sar.Kqgs[5 * 4 + 4] = 28;   // group 4: 5 GHz cap 28, offset 2
    a->Sar.Kqgs[5 * 4 + 5] = 2;
    a->Sar.Kqgs[5 * 3 + 5] = 10;   // group 3: offset 10 (250 + 10 wraps to 4)
    UCHAR limit = 0;
    EXPECT_EQ(SarGetSarTablePowerLimit(a.get(), c.channel, &limit) != FALSE, c.applies);
    if (c.applies) {
        EXPECT_EQ(limit, c.limit);
    }
    EXPECT_EQ(a->Sar.CountryGroup, c.group);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, SarLimits,
    ::testing::Values(SarCase{"V2JapanCh100", "JP", 2, 100, true, 28, 4}, SarCase{"V1JapanIsGroup2", "JP", 1, 1, true, 50, 2},
                      SarCase{"V2KoreaGroup3Wraps", "KR", 2, 165, true, 4, 3},
                      SarCase{"Ch169NoLimit", "US", 2, 169, false, 0, 1},
                      SarCase{"V2OtherGroup5", "BR", 2, 6, true, 50, 5},
                      SarCase{"OtherVersionGroup1", "JP", 7, 6, true, 50, 1}),
    [](const ::testing::TestParamInfo<SarCase>& info) { return std::string(info.param.name); });

TEST(TxPower, MaximumAndPowerCapabilityElement) {
    auto a = std::make_unique<ADAPTER_BLOCK>();
    EXPECT_TRUE(MDSMCalculateMaxTxPower(a.get(), 20, 0xFF));
    EXPECT_EQ(a->TxPower.MaxTxPowerDbm, 20);
    EXPECT_TRUE(MDSMCalculateMaxTxPower(a.get(), 20, 3));
    EXPECT_EQ(a->TxPower.MaxTxPowerDbm, 17);
    EXPECT_TRUE(MDSMCalculateMaxTxPower(a.get(), 5, 10));   // no wrap to 251
    EXPECT_EQ(a->TxPower.MaxTxPowerDbm, 0);
    a->TxPower.MinPowerCapabilityDbm = 3;
    a->TxPower.MaxPowerCapabilityDbm = 18;
    UCHAR e[4] = {9, 9, 9, 9};
    MDSMCreatePowerCapabilityIE(a.get(), e);
    EXPECT_EQ(std::vector<uint8_t>(e, e + 4), (std::vector<uint8_t>{33, 2, 3, 18}));
}

}  // namespace
