// Firmware download and post-download initialisation against the chip model's
// registers and a firmware played by the test.
#include "fw/fw_fixture.h"

namespace kqtest {
namespace {

using sim::fwimage::Region;

// Drives the firmware download, whole or one step at a time, against a firmware played by the
// test, then compares the recorded commands, the registers and the adapter's state with the
// images. Each test first sets registry values, image files or faults in play_, makes the call,
// then picks commands out by type or id. The sync register is shared state: a finished download
// leaves it at "running", so a case that wants a fresh download writes 0x2 first. The recorded
// commands pile up as well, so loops clear them under the lock before each case.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    // Little-endian: the bytes 00 C0 0D 00 give 0xDC000. The top byte is widened to unsigned
    // before the shift, since as an int a byte of 0x80 or more would run into the sign bit. The
    // caller must make sure that four bytes follow the offset.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

class FwDownloadTest : public FwTest {};

TEST_F(FwDownloadTest, DownloadsBothImagesChunkByChunkAndRunsThePostDownloadSteps) {
    // BinMode 1 makes the buffer command carry the EEPROM file; the two Mcc values come back as
    // the text "mccTime 2 60" checked below.
    adapter_->Registry.BinMode = 1;
    adapter_->Registry.MccQuotaType = 2;
    adapter_->Registry.MccStayTime = 60;
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(IsFirmwareRunning(adapter_));
    EXPECT_EQ(adapter_->FwCmd.FirmwareMode, FW_CMD_MODE_NORMAL);
    EXPECT_EQ(CmdsWithId(CMD_ID_FW_LOG_2_HOST).size(), 1u);

    // What went down is exactly the two images.
    std::vector<uint8_t> rom = sim::fwimage::DefaultRomPatch(0);
    std::vector<Region> regions = sim::fwimage::DefaultRamRegions();
    std::vector<uint8_t> sent;
    for (auto& c : CmdsOfType(KQ_FW_SCATTER)) sent.insert(sent.end(), c.payload.begin(), c.payload.end());
    // The 30-byte header of the patch file is read by the driver but not downloaded; only the body
    // goes to the chip.
    std::vector<uint8_t> expected(rom.begin() + 30, rom.end());
    for (auto& r : regions) {
        // A region flagged as skipped has its data in the file, yet no chunk and no target address
        // may be sent for it.
        if (r.features & sim::fwimage::kFeatureSkip) continue;
        expected.insert(expected.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(sent, expected);
    for (size_t n : ChunkSizes()) EXPECT_LE(n, 2048u);

    // One address command opens each block: the patch body, then the two regions that are not
    // skipped. The payload holds three little-endian words: load address at 0, length at 4, mode
    // at 8.
    auto targets = CmdsOfType(KQ_TARGET_ADDRESS_LEN_REQ);
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].id, 5);
    EXPECT_EQ(Le32(targets[0].payload, 0), 0xDC000u);
    EXPECT_EQ(Le32(targets[0].payload, 4), rom.size() - 30);
    EXPECT_EQ(Le32(targets[0].payload, 8), 0x80000000u);
    EXPECT_EQ(targets[1].id, 1);
    EXPECT_EQ(Le32(targets[1].payload, 0), 0x80000u);
    EXPECT_EQ(Le32(targets[1].payload, 8), 0x8000000Fu);   // mode select with bits 1-2
    EXPECT_EQ(Le32(targets[2].payload, 0), 0x900000u);
    EXPECT_EQ(Le32(targets[2].payload, 4), 4097u);
    auto start = CmdsOfType(KQ_FW_START_REQ);
    ASSERT_EQ(start.size(), 1u);
    // Option 3 says that a start address follows; it is the load address of the last region. An
    // image that names no start address gives option 2 and address 0.
    EXPECT_EQ(Le32(start[0].payload, 0), 3u);
    EXPECT_EQ(Le32(start[0].payload, 4), 0x900000u);

    // Post-download commands in order, in the runtime format.
    std::vector<std::pair<uint8_t, uint8_t>> post;
    for (auto& c : CmdsOfType(EXT_CID)) post.push_back({c.id, c.ext});
    std::vector<std::pair<uint8_t, uint8_t>> want = {{0, 0}, {0x8A, 0}, {2, 0}, {0xED, 0x21}, {0xCA, 0},
                                                      {CMD_ID_FW_LOG_2_HOST, 0}};   // then the firmware log
    EXPECT_EQ(post, want);
    // The indexes follow the order just checked: entry 3 is the buffer command (0xED, 0x21), entry
    // 4 the chip configuration text (0xCA).
    auto ext = CmdsOfType(EXT_CID);
    // Four leading bytes and 1536 bytes of room for the EEPROM. The real file length travels in
    // bytes 2 and 3, low byte first.
    ASSERT_EQ(ext[3].payload.size(), 1540u);
    std::vector<uint8_t> eeprom = sim::fwimage::DefaultEeprom();
    EXPECT_EQ(ext[3].payload[0], 1);
    EXPECT_EQ(ext[3].payload[1], 1);
    EXPECT_EQ(ext[3].payload[2] | (ext[3].payload[3] << 8), (int)eeprom.size());
    EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), ext[3].payload.begin() + 4));
    ASSERT_EQ(ext[4].payload.size(), 328u);
    // The text starts at offset 8 and is read up to its terminating zero.
    EXPECT_EQ(std::string((const char*)ext[4].payload.data() + 8), "mccTime 2 60");
    EXPECT_EQ(ext[4].payload[4], 11);
    EXPECT_EQ(GetReg(0x5000A0D0) & 0x10101u, 0x10101u);
    // The ROM-patch header is kept for the control device.
    EXPECT_EQ(adapter_->Chip.RomPatchHeaderValid, 1);
    // 32 bytes are kept, two more than the header has, so the copy ends with the first two bytes
    // of the patch body.
    EXPECT_EQ(0, memcmp(adapter_->Chip.RomPatchHeader, rom.data(), 32));
}

// Chunks hold at most 2048 bytes and never span two blocks: a 40-byte patch file leaves a body of
// 10 bytes, sent as one chunk, and a region of 4097 bytes goes as 2048 + 2048 + 1. A patch file of
// 30 bytes is all header and is refused before any chunk is sent.
TEST_F(FwDownloadTest, ChunkingTable) {
    struct Case {
        std::string what;
        size_t romLength;   // whole file
        std::vector<size_t> regionLengths;
        std::vector<uint8_t> features;
        bool ok;
        std::vector<size_t> chunks;
    };
    std::vector<Case> cases = {
        {"30-byte ROM fails", 30, {16}, {0}, false, {}},
        {"31-byte ROM sends one byte", 31, {16}, {0}, true, {1, 16}},
        {"4097-byte region", 40, {4097}, {0}, true, {10, 2048, 2048, 1}},
        {"skipped region moves the next", 40, {300, 5}, {0x80, 0}, true, {10, 5}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> rom = sim::fwimage::BuildRomPatch(sim::fwimage::Pattern(c.romLength - 30, 7));
        rom.resize(c.romLength);
        std::vector<Region> regions;
        for (size_t k = 0; k < c.regionLengths.size(); k++) {
            // Each region gets its own pattern seed and load address, so data read from the wrong
            // region's offset would differ from what is expected.
            regions.push_back({0x100000u * (uint32_t)(k + 1), sim::fwimage::Pattern(c.regionLengths[k], 50 + k),
                               c.features[k]});
        }
        UseImage(sim::fwimage::kRomPatchE1, rom);
        UseImage(sim::fwimage::kRamCode, sim::fwimage::BuildRamCode(regions));
        {
            std::lock_guard<std::mutex> g(play_->mu);
            play_->cmds.clear();
        }
        // The case before may have left the firmware running, and then the download would try an
        // erase first instead of loading the new images.
        SetReg(KQ5210_REG_FW_SYNC, 0x2);
        NTSTATUS st = HalDownloadPatchFirmware(adapter_);
        EXPECT_EQ(NT_SUCCESS(st), c.ok);
        EXPECT_EQ(ChunkSizes(), c.chunks);
        if (c.what.find("skipped") != std::string::npos) {
            auto chunks = CmdsOfType(KQ_FW_SCATTER);
            // The skipped region still takes up 300 bytes of the file, so the offset has to move
            // on past it although nothing is sent.
            EXPECT_EQ(chunks.back().payload, regions[1].data);   // read from offset 300
        }
        if (c.romLength == 31) {
            EXPECT_EQ(adapter_->Chip.RomPatchHeader[31], 0);   // never read past the file
        }
    }
}

// Status 1 means the patch is already in place: success with nothing sent. Status 2 lets the patch
// go down. Status 0 is asked again, 50 times in all, after which the patch is sent anyway. The
// other answers tried, 3 and 7, fail at once.
TEST_F(FwDownloadTest, PatchSemaphoreStatuses) {
    struct Case {
        uint8_t answer;
        bool ok;
        bool romSent;
        size_t semSends;
    };
    for (Case c : {Case{1, true, false, 1}, Case{2, true, true, 1}, Case{0, true, true, 50}, Case{3, false, false, 1},
                   Case{7, false, false, 1}}) {
        SCOPED_TRACE(testing::Message() << "status " << (int)c.answer);
        {
            std::lock_guard<std::mutex> g(play_->mu);
            play_->cmds.clear();
            play_->semAnswer = c.answer;
        }
        SetReg(KQ5210_REG_FW_SYNC, 0x2);
        EXPECT_EQ(KQ5210LoadRomPatch(adapter_), c.ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(CmdsOfType(KQ_PATCH_SEM_CONTROL).size(), c.semSends);
        EXPECT_EQ(!CmdsOfType(KQ_FW_SCATTER).empty(), c.romSent);
        // The payload is the same request for the semaphore in every case. With the counts above
        // it also shows that a successful load sends no further semaphore command.
        EXPECT_EQ(CmdsOfType(KQ_PATCH_SEM_CONTROL)[0].payload, (std::vector<uint8_t>{1, 0, 0, 0}));
    }
}

// The start command goes out, but the sync value never reaches "running", so the wait has to end
// by itself. The clock counts units of 100 ns, hence 10000 to the millisecond. No post-download
// command may follow.
TEST_F(FwDownloadTest, SyncNeverRunningFailsAfterHalfASecondOnTheVirtualClock) {
    play_->neverRunning = true;
    int64_t t0 = ossim::Now100ns();
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
    int64_t ms = (ossim::Now100ns() - t0) / 10000;
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, 700);
    EXPECT_EQ(CmdsOfType(KQ_FW_START_REQ).size(), 1u);
    EXPECT_TRUE(CmdsOfType(EXT_CID).empty());
    EXPECT_EQ(CmdsWithId(CMD_ID_FW_LOG_2_HOST).size(), 0u);   // a download failure returns before the log command
}

// The erase operation is a plain function that gets only the adapter, so its result and call count
// live in globals. They outlast a test, so whoever installs TestErase sets them first.
NTSTATUS g_eraseStatus;
int g_eraseCalls;
NTSTATUS TestErase(PADAPTER_BLOCK) {
    g_eraseCalls++;
    // An erase that works takes the firmware back to download mode.
    if (NT_SUCCESS(g_eraseStatus)) g_play->setReg(KQ5210_REG_FW_SYNC, 0x2);
    return g_eraseStatus;
}

TEST_F(FwDownloadTest, ErasePathsAndWakeOnWlanKeepTheRunningFirmware) {
    // Running (wake-on-WLAN never armed), no erase operation: only the
    // post-download steps.
    SetReg(KQ5210_REG_FW_SYNC, 0x6);
    adapter_->ChipOps.EraseFirmware = nullptr;
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(CmdsOfType(KQ_FW_SCATTER).empty());
    EXPECT_EQ(CmdsOfType(EXT_CID).size(), 6u);   // five steps and the firmware log

    // Erase refused: the download fails.
    g_eraseCalls = 0;
    adapter_->ChipOps.EraseFirmware = TestErase;
    // The firmware still runs from the step before, so the download calls the erase. A refusal
    // leaves the sync register alone, which is why the next call meets a running firmware again.
    g_eraseStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);

    // Erase works: a full download follows.
    g_eraseStatus = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> g(play_->mu);
        // Cleared so that the chunks found below can only come from the download after the erase.
        play_->cmds.clear();
    }
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_FALSE(CmdsOfType(KQ_FW_SCATTER).empty());
    // One refused call and one that worked; the first download had no erase operation to call.
    EXPECT_EQ(g_eraseCalls, 2);
}

// Here the adapter keeps the erase operation it was set up with, and nothing moves the sync
// register off "running". No chunk may go to a chip whose firmware has not left.
TEST_F(FwDownloadTest, TheFacadeEraseWaitsForTheFirmwareToLeave) {
    // The chip keeps running: the real erase gives up and so does the download.
    SetReg(KQ5210_REG_FW_SYNC, 0x6);
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(CmdsOfType(KQ_FW_SCATTER).empty());
}

TEST_F(FwDownloadTest, FirmwareLogCommandGoesOutEvenWhenPostDownloadFails) {
    // Type and id together pick the one command that fails. The result must be that command's
    // timeout; the log command sent afterwards does not replace it.
    play_->failType = EXT_CID;
    play_->failId = 0x8A;
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_IO_TIMEOUT);
    EXPECT_EQ(CmdsWithId(CMD_ID_FW_LOG_2_HOST).size(), 1u);
    EXPECT_EQ(CmdsOfType(EXT_CID).size(), 3u);   // dummy, the failed capability query, the log
}

TEST_F(FwDownloadTest, FailedChunkFailsTheStepAndClosesTheFile) {
    play_->failType = KQ_FW_SCATTER;
    // The first chunk passes and the second fails, so two are recorded. The finish command is
    // still sent once, although the step fails.
    play_->failAfter = 1;
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ChunkSizes().size(), 2u);   // the loop ends at the failed chunk
    EXPECT_EQ(CmdsOfType(KQ_PATCH_FINISH_REQ).size(), 1u);
}

TEST_F(FwDownloadTest, BadImagesAreRefusedWithoutDownloading) {
    struct Case {
        std::string what;
        std::vector<uint8_t> ram;
    };
    std::vector<Region> one = {{0x1000, sim::fwimage::Pattern(64, 1), 0}};
    // One more than the ten regions the table holds.
    std::vector<Region> eleven(11, Region{0x1000, sim::fwimage::Pattern(8, 2), 0});
    std::vector<uint8_t> outside = sim::fwimage::BuildRamCode(one);
    // Counted from the end: 36 bytes of trailer, 40 bytes for the single region record, then 20
    // bytes into that record, where its length is.
    outside[outside.size() - 36 - 40 + 20] = 0xFF;   // region length far past the file
    // The count of nine is below the limit of ten, so only the check against the file size can
    // refuse it: 9 records of 40 bytes and the trailer need 396 bytes. The short file, at 32
    // bytes, cannot even hold the trailer.
    for (auto& c : std::vector<Case>{{"eleven regions", sim::fwimage::BuildRamCode(eleven)},
                                     {"count past the file", sim::fwimage::BuildRamCode(one, 9)},
                                     {"region outside the file", outside},
                                     {"short file", std::vector<uint8_t>(32, 0)}}) {
        SCOPED_TRACE(c.what);
        UseImage(sim::fwimage::kRamCode, c.ram);
        {
            std::lock_guard<std::mutex> g(play_->mu);
            play_->cmds.clear();
        }
        SetReg(KQ5210_REG_FW_SYNC, 0x2);
        EXPECT_EQ(KQ5210LoadFirmware(adapter_), STATUS_UNSUCCESSFUL);
        // The whole image is checked before the first command, so a bad file leaves the chip
        // untouched.
        EXPECT_TRUE(Cmds().empty());
    }
}

TEST_F(FwDownloadTest, MissingFilesAndUnknownRevision) {
    ossim::FailFileOpen(sim::fwimage::kRomPatchE1);
    EXPECT_EQ(KQ5210LoadRomPatch(adapter_), STATUS_UNSUCCESSFUL);
    // Revision 2 has no patch file, so the name is null; the load must fail before it sends
    // anything.
    adapter_->Chip.FwInfo.RomPatchFileName = Kq5210RomPatchName(2);
    EXPECT_EQ(KQ5210LoadRomPatch(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Cmds().empty());
    // BinMode 1 with no EEPROM file fails the post-download step; BinMode 0 reads nothing.
    SetReg(KQ5210_REG_FW_SYNC, 0x6);
    adapter_->Registry.BinMode = 1;
    ossim::FailFileOpen(sim::fwimage::kEeprom);
    EXPECT_EQ(HalDownloadBufferBin(adapter_), STATUS_UNSUCCESSFUL);
    // One byte more than the 1536 the buffer command has room for.
    UseImage(sim::fwimage::kEeprom, sim::fwimage::Pattern(1537, 3));
    EXPECT_EQ(HalDownloadBufferBin(adapter_), STATUS_UNSUCCESSFUL);
    adapter_->Registry.BinMode = 0;
    EXPECT_EQ(HalDownloadBufferBin(adapter_), STATUS_SUCCESS);
    auto ext = CmdsOfType(EXT_CID);
    // Only the BinMode 0 call sent a command; both failures ended before theirs.
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(ext[0].payload, (std::vector<uint8_t>{0, 1, 0, 0}));
}

TEST_F(FwDownloadTest, ChipConfigurationTexts) {
    adapter_->Registry.DowngradeTxStreamFeatureEnable = 1;
    adapter_->Registry.DowngradeTxStreamLowTempEnable = 1;
    adapter_->Registry.DowngradeTxStreamLowTemp = 110;
    adapter_->Registry.DowngradeTxStreamHighTempEnable = 1;
    adapter_->Registry.DowngradeTxStreamHighTemp = 120;
    adapter_->Registry.ApsdCapable = 1;
    adapter_->Registry.MccQuotaType = 0;
    adapter_->Registry.MccStayTime = 255;
    EXPECT_EQ(KQ5210UpdateThermalThreshold(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(KQ5210SetFWChipConfig(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(KQ5210SetMccTime(adapter_), STATUS_SUCCESS);
    std::vector<std::pair<std::string, int>> got;
    // Byte 4 is compared along with the text. The expected values count each number as one
    // character, whatever its digits: "mccTime 0 255" gives 7 + 1 + 1 + 1 + 1 = 11, the same as
    // "mccTime 2 60".
    for (auto& c : CmdsOfType(EXT_CID)) got.push_back({std::string((const char*)c.payload.data() + 8), c.payload[4]});
    std::vector<std::pair<std::string, int>> want = {{"DowngradeTxStreamLowTemp 110", 26},
                                                     {"DowngradeTxStreamHighTemp 120", 27},
                                                     {"LinkDtSapCheckIntervalP2pGo 240", 29},
                                                     {"mccTime 0 255", 11}};
    EXPECT_EQ(got, want);
}

TEST_F(FwDownloadTest, LowPowerDownloadRunsTheFirmware) {
    adapter_->Registry.LowPowerEnable = 1;
    adapter_->Registry.SleepyInfoAvoidTime = 7;
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(IsFirmwareRunning(adapter_));
    EXPECT_EQ(adapter_->FwCmd.FirmwareMode, FW_CMD_MODE_NORMAL);
}

TEST_F(FwDownloadTest, HardwareInitialisationDropsAHeldChannelPrivilege) {
    // Marks the privilege as held, as if left from before; initialisation must not carry it over.
    adapter_->FwEvent.Grant.GrantFlag.Store(1);
    ASSERT_EQ(HalInitHwCtrl(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->FwEvent.Grant.GrantFlag.Load(), 0);
}

}  // namespace
}  // namespace kqtest
