// A simulated KQ5210 on a started bus, chip support initialised, and a
// firmware played by the test: every command the download sends is recorded
// and answered (patch semaphore, firmware start moving the sync value to
// "running").  Images come from the build's firmware folder or from a
// folder of the test's own.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "NeighbourStubs_fw.h"
#include "hal/chip/Kq5210Chip.h"
#include "hal/common/HalHwCtrl.h"
#include "ossim/firmware.h"
#include "pcie/pcie_fixture.h"
#include "sim/fwimage/FwImage.h"

namespace kqtest {

struct FwCmdSeen {
    uint8_t id, type, ext, setQuery, rsp;
    std::vector<uint8_t> payload;
};

struct FwPlay {
    std::mutex mu;
    std::vector<FwCmdSeen> cmds;
    uint8_t semAnswer = 2;        // status the semaphore answer carries (0: stuck)
    bool neverRunning = false;    // the firmware start never reaches sync 3
    uint8_t failType = 0;         // commands of this type fail ...
    uint8_t failId = 0xFF;        // ... with this id (0xFF: any id)
    int failAfter = 0;            // ... after this many of them succeeded
    std::function<void(uint32_t, uint32_t)> setReg;
    // When set, the chip's side of the protocol: each command as the chip
    // would find it on its ring (2 download data, 3 commands).
    std::function<void(int ring, const std::vector<uint8_t>& buffer)> chipSide;
    uint8_t seq = 0;
};

// The command buffer as the firmware command layer lays it out: the 64-byte
// header (download or runtime format) and the payload.
inline std::vector<uint8_t> CommandBuffer(uint8_t id, uint8_t type, uint8_t ext, uint8_t seq, bool download,
                                          const std::vector<uint8_t>& payload, int* ring) {
    std::vector<uint8_t> b(64 + payload.size(), 0);
    b[0] = (uint8_t)b.size();
    b[1] = (uint8_t)(b.size() >> 8);
    bool scatter = type == KQ_FW_SCATTER && download;
    b[2] = 0x00;
    b[3] = scatter ? 0xF8 : 0x80;
    b[5] = 0xA0;
    b[7] = scatter ? 0x03 : 0x02;
    b[0x25] = 0xA0;
    if (type == EXT_CID) {
        b[0x23] = 0x80;
        b[0x29] = ext;
    }
    if (!scatter) {
        b[0x24] = id;
        b[0x27] = seq;
    }
    std::copy(payload.begin(), payload.end(), b.begin() + 64);
    *ring = scatter ? 2 : 3;
    return b;
}
inline FwPlay* g_play = nullptr;

class FwTest : public PcieTest {
protected:
    void SetUp() override {
        PcieTest::SetUp();
        play_ = std::make_unique<FwPlay>();
        g_play = play_.get();
        play_->setReg = [this](uint32_t a, uint32_t v) { SetReg(a, v); };
        g_FwDlStub = FW_DL_STUB_STATE{};
        g_FwDlStub.Send = &FwTest::Play;
        BringUp(false);
        ossim::SetFirmwareFolder(KQ_FIRMWARE_DIR);
        SetReg(KQ5210_REG_CHIP_ID, 0x5210);
        SetReg(KQ5210_REG_CHIP_REVISION, 0);
        SetReg(KQ5210_REG_FW_SYNC, 0x2);   // ready for a download
        ASSERT_EQ(HalInitHwCtrl(adapter_), STATUS_SUCCESS);
    }

    void TearDown() override {
        KQ5210FreeChipOps(adapter_);
        EXPECT_EQ(ossim::FilesOpen(), 0);
        g_FwDlStub = FW_DL_STUB_STATE{};
        g_play = nullptr;
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
        ossim::SetFirmwareFolder("");
        PcieTest::TearDown();
    }

    // Register by chip address, through the bus code's own address map.
    void SetReg(uint32_t chipAddress, uint32_t value) {
        ULONG off = 0;
        if (NdisCommonHifPciTranslateAddress(chipAddress, &off)) chip_->Poke(off, value);
        else chip_->PokeChip(chipAddress, value);
    }
    uint32_t GetReg(uint32_t chipAddress) {
        ULONG off = 0;
        if (NdisCommonHifPciTranslateAddress(chipAddress, &off)) return chip_->Peek(off);
        return chip_->PeekChip(chipAddress);
    }

    // A firmware folder of the test's own holding the default images, with
    // `name` replaced by `bytes`.
    void UseImage(const std::string& name, const std::vector<uint8_t>& bytes) {
        if (folder_.empty()) {
            folder_ = (std::filesystem::temp_directory_path() /
                       ("kqfw-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                          .string();
            for (char& c : folder_) if (c == '\\') c = '/';
            ASSERT_TRUE(sim::fwimage::WriteDefaultImages(folder_));
            ossim::SetFirmwareFolder(folder_);
        }
        ASSERT_TRUE(sim::fwimage::WriteFile(folder_ + "/" + name, bytes));
    }

    std::vector<FwCmdSeen> Cmds() {
        std::lock_guard<std::mutex> g(play_->mu);
        return play_->cmds;
    }
    std::vector<FwCmdSeen> CmdsOfType(uint8_t type) {
        std::vector<FwCmdSeen> r;
        for (auto& c : Cmds()) if (c.type == type) r.push_back(c);
        return r;
    }
    // The data chunks in order, and their sizes.
    std::vector<size_t> ChunkSizes() {
        std::vector<size_t> r;
        for (auto& c : CmdsOfType(KQ_FW_SCATTER)) r.push_back(c.payload.size());
        return r;
    }

    static NTSTATUS Play(PPORT_BLOCK, UCHAR id, UCHAR type, UCHAR ext, UCHAR setQuery, UCHAR rsp, const VOID* payload,
                         USHORT length) {
        FwPlay* p = g_play;
        const uint8_t* b = (const uint8_t*)payload;
        {
            std::lock_guard<std::mutex> g(p->mu);
            p->cmds.push_back({id, type, ext, setQuery, rsp, std::vector<uint8_t>(b, b + length)});
            if (type == p->failType && (p->failId == 0xFF || p->failId == id)) {
                if (p->failAfter-- <= 0) return STATUS_IO_TIMEOUT;
            }
        }
        if (p->chipSide) {
            int ring = 3;
            auto buf = CommandBuffer(id, type, ext, ++p->seq, g_FwDlStub.FirmwareMode == FW_CMD_MODE_DOWNLOAD,
                                     std::vector<uint8_t>(b, b + length), &ring);
            p->chipSide(ring, buf);
            return STATUS_SUCCESS;
        }
        if (type == KQ_PATCH_SEM_CONTROL) g_FwDlStub.PatchSemaStatus = p->semAnswer;
        if (type == KQ_FW_START_REQ && !p->neverRunning) p->setReg(KQ5210_REG_FW_SYNC, 0x6);
        return STATUS_SUCCESS;
    }

    std::unique_ptr<FwPlay> play_;
    std::string folder_;
};

}  // namespace kqtest
