// A simulated KQ5210 on a started bus, chip support initialised, and a
// firmware played by the test: every command the download sends is recorded
// and answered (patch semaphore, firmware start moving the sync value to
// "running").  Images come from the build's firmware folder or from a
// folder of the test's own.
#pragma once

#include "kq_build_paths.h"
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Common/FwCmd.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwEvent.h"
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
        BringUp(realRings_);
        StartCmdThread();
        ossim::SetFirmwareFolder(KQ_FIRMWARE_DIR);
        SetReg(KQ5210_REG_CHIP_ID, 0x5210);
        SetReg(KQ5210_REG_CHIP_REVISION, 0);
        SetReg(KQ5210_REG_FW_SYNC, 0x2);   // ready for a download
        ASSERT_EQ(HalInitHwCtrl(adapter_), STATUS_SUCCESS);
        // The real command layer sends; unless the test runs the real rings,
        // the fixture's transport plays them.
        if (!realRings_) adapter_->ChipOps.CmdSendMsg = &FwTest::FakeSend;
        adapter_->FwToHost = 1;   // the firmware log comes to the host
        adapter_->FwCmd.FirmwareMode = FW_CMD_MODE_DOWNLOAD;   // the chip waits for its firmware
    }

    void TearDown() override {
        KQ5210FreeChipOps(adapter_);
        EXPECT_EQ(ossim::FilesOpen(), 0);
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

    static void Raised(const std::function<void()>& f) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        f();
        KeLowerIrql(old);
    }
    // Delivers an event from the chip as the receive path does.
    void DeliverEvent(const std::vector<uint8_t>& ev) {
        Raised([&] { (void)RecvFwEventPacket(adapter_, ev.data(), (ULONG)ev.size()); });
    }
    // Commands with `id` that are not download data.
    std::vector<FwCmdSeen> CmdsWithId(uint8_t id) {
        std::vector<FwCmdSeen> r;
        for (auto& c : Cmds()) if (c.type != KQ_FW_SCATTER && c.id == id) r.push_back(c);
        return r;
    }

    // The command layer's transport: takes the message off "the ring",
    // reports it transmitted and plays the firmware's answer.
    static NTSTATUS FakeSend(PADAPTER_BLOCK a, PFW_CMD_MSG msg, ULONG ringSelect) {
        FwPlay* p = g_play;
        const uint8_t* b = msg->Buffer;
        ULONG slot = msg->SlotIndex;
        uint8_t id = b[0x24], type = msg->CmdType;
        bool fail = false;
        {
            std::lock_guard<std::mutex> g(p->mu);
            p->cmds.push_back({id, type, msg->ExtCmdId, b[0x26], msg->RspType,
                               std::vector<uint8_t>(b + 64, b + msg->BufferSize)});
            if (type == p->failType && (p->failId == 0xFF || p->failId == id)) fail = p->failAfter-- <= 0;
        }
        if (fail) {
            Raised([&] { (void)KqCmdEventCompleteWaitingFwCmd(a, 254, slot, STATUS_IO_TIMEOUT); });
            return STATUS_IO_TIMEOUT;
        }
        KqCmdMarkSlotSent(a, slot);
        Raised([&] { (void)KqCmdEventCompleteWaitingFwCmd(a, 254, slot, STATUS_SUCCESS); });
        if (p->chipSide) {
            // Download data goes to TX ring 2, everything else to ring 3.
            int ring = (ringSelect == FW_CMD_RING_DOWNLOAD_DATA && a->FwCmd.FirmwareMode == FW_CMD_MODE_DOWNLOAD) ? 2 : 3;
            p->chipSide(ring, std::vector<uint8_t>(b, b + msg->BufferSize));
            return STATUS_SUCCESS;
        }
        if (type == KQ_PATCH_SEM_CONTROL) a->FwEvent.PatchSemaStatus = p->semAnswer;
        if (type == KQ_FW_START_REQ && !p->neverRunning) p->setReg(KQ5210_REG_FW_SYNC, 0x6);
        if (a->FwCmd.Slots[slot].RspAwaited) {
            USHORT ev = a->FwCmd.Slots[slot].EventId;
            UCHAR seq = b[0x27];
            Raised([&] { (void)KqCmdEventCompleteWaitingFwCmdSeq(a, ev, FW_CMD_NO_SLOT, STATUS_SUCCESS, seq); });
        }
        return STATUS_SUCCESS;
    }

    std::unique_ptr<FwPlay> play_;
    std::string folder_;
    bool realRings_ = false;   // set before SetUp: DMA rings and interrupts, the chip's own side answers
};

}  // namespace kqtest
