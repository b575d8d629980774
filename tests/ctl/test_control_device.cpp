// The private control device end to end: an adapter opened through the host
// registers "\Device\KQXWLAN"; a tool opens it as some account and sends
// sub-commands through the device-control path; the chip model's firmware
// answers the ones that go to the firmware.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/FwEvent.h"
#include "ossim/control.h"
#include "ossim/devio.h"
#include "ossim/firmware.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonDevice.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonIoctl.h"
#include "sim/chip/Kq5210Diag.h"
#include "sim/chip/Kq5210Download.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"
#include "support/verifier.h"
#include "support/wait_until.h"

namespace {

constexpr uint32_t kIoctl = 0x00170002;   // device type 0x17, function 0, METHOD_OUT_DIRECT

// The input buffer of a request: the sub-command as four bytes, low byte first. 0xFFFCF008 becomes
// 08 F0 FC FF.
std::vector<uint8_t> Code(uint32_t sub) {
    return {(uint8_t)sub, (uint8_t)(sub >> 8), (uint8_t)(sub >> 16), (uint8_t)(sub >> 24)};
}
// Reads a little-endian word with no range check, so the caller must make sure that at + 4 does
// not pass the end of the buffer.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
// The counterpart of Get32. It overwrites and does not grow the vector, which must already have
// its full size.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}

// Gives each test its own chip, host and opened adapter, with the control device open as
// administrator. The order matters: the adapter's opening registers the device name, so the file
// can be opened only after it. TearDown goes the other way and checks for leaked pool blocks
// between Free and Unload.
class ControlDeviceTest : public kqtest::MachineTest {
protected:
    void SetUp() override {
        // Major version 6 in the high half and minor 0x1E = 30 in the low half: NDIS 6.30. It is
        // set before the driver loads.
        ossim::SetNdisVersion(0x0006001E);
        chip = std::make_unique<sim::Kq5210>();
        host = std::make_unique<sim::SimHost>();
        host->AttachDevice(chip->Slot());
        ASSERT_EQ(host->Load(), STATUS_SUCCESS);
        ASSERT_EQ(host->Allocate(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(ossim::OpenDevice("\\\\.\\KQXWLAN", ossim::Caller::Administrator, &file), STATUS_SUCCESS);
    }
    void TearDown() override {
        ossim::CloseDevice(file);
        // A test that closed the adapter itself must not have it closed a second time here.
        if (opened()) {
            EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        }
        host->Free();
        EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0);
        EXPECT_EQ(host->Unload(), 0);
        // The host was attached to the chip's slot, so it goes before the chip.
        host.reset();
        chip.reset();
        MachineTest::TearDown();
    }
    bool opened() { return !closed_; }
    // Tests that close the adapter early must come through here, so that TearDown knows. A failed
    // ASSERT returns before the flag is set, and TearDown then tries the close again.
    void CloseAdapter() {
        ASSERT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        closed_ = true;
    }
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)host->AdapterContext(); }
    // Sends a sub-command with `out` as the initial content of the output buffer, which also
    // carries the arguments. The request may come back still pending: check Done() or Wait()
    // before using its status or output.
    std::shared_ptr<ossim::IoRequest> Send(uint32_t sub, std::vector<uint8_t> out, ossim::IoOptions o = {}) {
        return ossim::DeviceIoControl(file.get(), kIoctl, Code(sub), out, o);
    }
    // The register behind a chip address, as the driver's bus layer maps it.
    void SetChipRegister(uint32_t chipAddress, uint32_t value) {
        // An address that the bus layer can map is poked at its offset in the window; one it
        // cannot map is set in the chip by its full address.
        ULONG off = 0;
        if (NdisCommonHifPciTranslateAddress(chipAddress, &off)) chip->Poke(off, value);
        else chip->PokeChip(chipAddress, value);
    }
    std::unique_ptr<sim::Kq5210> chip;
    std::unique_ptr<sim::SimHost> host;
    std::shared_ptr<ossim::DeviceFile> file;
    bool closed_ = false;
};

TEST_F(ControlDeviceTest, OnlySystemAndAdministratorsOpenTheDevice) {
    EXPECT_TRUE(ossim::DeviceRegistered("KQXWLAN"));
    std::shared_ptr<ossim::DeviceFile> f;
    EXPECT_EQ(ossim::OpenDevice("\\\\.\\KQXWLAN", ossim::Caller::User, &f), STATUS_ACCESS_DENIED);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(ossim::OpenDevice("\\\\.\\KQXWLAN", ossim::Caller::System, &f), STATUS_SUCCESS);
    ossim::CloseDevice(f);
    EXPECT_EQ(ossim::OpenDevice("\\Device\\KQXWLAN", ossim::Caller::Administrator, &f), STATUS_SUCCESS);
    ossim::CloseDevice(f);
    CloseAdapter();
    EXPECT_FALSE(ossim::DeviceRegistered("KQXWLAN"));
    // After the close even System is told that the name does not exist: the name lives only as
    // long as the adapter is open.
    EXPECT_EQ(ossim::OpenDevice("\\\\.\\KQXWLAN", ossim::Caller::System, &f), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ControlDeviceTest, OtherCodesAndShortInputs) {
    // Function 1 instead of 0: (1 << 2) | 2 = 6 in the low bits. The sub-command is one that would
    // fill 8 bytes under the right code, so the untouched 0xEE bytes show that it was not run.
    auto r = ossim::DeviceIoControl(file.get(), 0x00170006, Code(0xFFFCF008), std::vector<uint8_t>(8, 0xEE));
    ASSERT_TRUE(r->Done());
    EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    EXPECT_EQ(r->Information(), 0u);
    EXPECT_EQ(r->Output(), std::vector<uint8_t>(8, 0xEE)) << "another control code returns no data";
    // Lengths 0 to 3 are all too short to hold the 4-byte sub-command.
    for (size_t n = 0; n < 4; ++n) {
        std::vector<uint8_t> in = Code(0xFFFCF008);
        in.resize(n);
        r = ossim::DeviceIoControl(file.get(), kIoctl, in, std::vector<uint8_t>(8, 0));
        ASSERT_TRUE(r->Done());
        EXPECT_EQ(r->Status(), STATUS_INVALID_PARAMETER) << n << "-byte input";
    }
    r = Send(0xFFFCF008, std::vector<uint8_t>(8, 0), ossim::IoOptions{true});
    EXPECT_EQ(r->Status(), STATUS_INSUFFICIENT_RESOURCES) << "output buffer that cannot be mapped";
}

// Length checks: kind A reports the needed length, kind B none.
TEST_F(ControlDeviceTest, BufferLengthTable) {
    // Most rows sit just under a limit. STATUS_BUFFER_OVERFLOW comes with the length needed,
    // STATUS_BUFFER_TOO_SMALL with 0. The SAR rows show a length that must match exactly: 175 and
    // 177 are both refused with 176, while 176 passes the length check and fails later on its
    // operation.
    struct Row {
        const char* name;
        uint32_t sub;
        size_t length;
        NTSTATUS status;
        size_t information;
    } rows[] = {
        {"register read 7", 0xFFFCF001, 7, STATUS_BUFFER_OVERFLOW, 8},
        {"coexistence 463", 0xFFFCF003, 463, STATUS_BUFFER_OVERFLOW, 464},
        {"statistics refresh 0", 0xFFFCF005, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"statistics text 10", 0xFFFCF006, 10, STATUS_BUFFER_TOO_SMALL, 0},
        {"version 67", 0xFFFCF007, 67, STATUS_BUFFER_OVERFLOW, 68},
        {"tx statistics 67", 0xFFFCF00A, 67, STATUS_BUFFER_OVERFLOW, 68},
        {"pci read 4", 0xFFFCF00B, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"fixed rate 39", 0xFFFCF00F, 39, STATUS_BUFFER_OVERFLOW, 40},
        {"chip config 327", 0xFFFCF012, 327, STATUS_BUFFER_OVERFLOW, 328},
        {"regulatory 591", 0xFFFCF014, 591, STATUS_BUFFER_OVERFLOW, 592},
        {"ssid scan 63", 0xFFFCF016, 63, STATUS_BUFFER_OVERFLOW, 64},
        {"sar 175", 0xFFFCF017, 175, STATUS_BUFFER_OVERFLOW, 176},
        {"sar 177", 0xFFFCF017, 177, STATUS_BUFFER_OVERFLOW, 176},
        {"wait 19", 0xFFFCF100, 19, STATUS_BUFFER_OVERFLOW, 20},
        {"own mac 7", 0xFFFCF105, 7, STATUS_BUFFER_OVERFLOW, 8},
        {"unknown", 0xFFFCF0FF, 64, STATUS_NOT_IMPLEMENTED, 0},
        {"scratch 8", 0xFFFCF008, 8, STATUS_SUCCESS, 8},
        {"statistics refresh 5, not connected", 0xFFFCF005, 5, STATUS_UNSUCCESSFUL, 0},
        {"sar 176, unknown operation", 0xFFFCF017, 176, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Row& row : rows) {
        // The fill makes any write visible, and it also serves as the arguments: the SAR row of
        // 176 bytes asks for operation 0x5A5A5A5A, which is unknown.
        std::vector<uint8_t> out(row.length, 0x5A);
        auto r = Send(row.sub, out);
        ASSERT_TRUE(r->Done()) << row.name;
        EXPECT_EQ(r->Status(), row.status) << row.name;
        EXPECT_EQ(r->Information(), row.information) << row.name;
        // The scratch row succeeds and returns data, so it is left out; the SAR and statistics
        // refresh rows are checked for status and length only.
        if (row.status != STATUS_SUCCESS && row.sub != 0xFFFCF017 && row.sub != 0xFFFCF005) {
            EXPECT_EQ(r->Output(), out) << row.name << ": a refused request changes nothing";
        }
    }
}

TEST_F(ControlDeviceTest, RegisterReadLocalAndThroughTheFirmware) {
    // 0xFFFF is local: read at 0xFFFC.
    SetChipRegister(0xFFFC, 0x12345678);
    std::vector<uint8_t> out(8, 0);
    // The first word is the address and the second the value. The low two bits of the address are
    // dropped: 0xFFFF & ~3 = 0xFFFC, the register set above.
    Put32(out, 0, 0x0000FFFF);
    auto r = Send(0xFFFCF001, out);
    // A local read is complete when the call returns, so there is no wait here, unlike for the
    // read through the firmware below.
    ASSERT_TRUE(r->Done());
    EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    EXPECT_EQ(Get32(r->Output(), 4), 0x12345678u);

    // 0x10000 goes to the firmware; its ACCESS_REG event completes the request.
    chip->Diagnostics().SetRegister(0x00010000, 0xCAFEF00D);
    Put32(out, 0, 0x00010000);
    r = Send(0xFFFCF001, out);
    ASSERT_TRUE(r->Wait(10'000'000));
    EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    EXPECT_EQ(r->Information(), 8u);
    EXPECT_EQ(Get32(r->Output(), 4), 0xCAFEF00Du);

    // A register write beyond the window reaches the firmware's register.
    Put32(out, 0, 0x00020000);
    Put32(out, 4, 0x0BADCAFE);
    r = Send(0xFFFCF002, out);
    ASSERT_TRUE(r->Done());
    EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    // The write request completes without waiting for the firmware, so the chip must finish its
    // work before its register is looked at.
    ASSERT_TRUE(chip->WaitIdle());
    EXPECT_EQ(chip->Diagnostics().Register(0x00020000), 0x0BADCAFEu);
}

TEST_F(ControlDeviceTest, PendingReadWaitsForAnEventOfTheRightLength) {
    // The heartbeat's watchdog would cancel a request pended for 2 s (the
    // silent command alone takes longer): this test is about the event.
    {
        // Stopping the periodic timer stops the heartbeat and, with it, the watchdog that runs
        // from it.
        PPORT_BLOCK port0 = Adapter()->Ports[0];
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(&port0->Mlme.Timers.Timer[MLME_TIMER_PERIODIC_EXEC], &cancelled);
    }
    // The firmware model leaves the read command unanswered, so the events injected below are what
    // can complete the request.
    chip->Diagnostics().Silence(1);
    std::vector<uint8_t> out(8, 0);
    Put32(out, 0, 0x00010004);
    auto r = Send(0xFFFCF001, out);
    EXPECT_FALSE(r->Done()) << "no answer from the firmware: the request stays queued";
    EXPECT_EQ(Adapter()->ControlDevice.PendingCount, 1);
    // An ACCESS_REG event of the wrong length leaves it queued.
    chip->InjectRx(1, sim::Kq5210::BuildEvent(0x05, 0, std::vector<uint8_t>(12, 0x11)));
    // Without this wait the next check could pass just because the event had not been handled yet.
    ASSERT_TRUE(chip->WaitIdle());
    EXPECT_FALSE(r->Done());
    // The right length is 8 bytes: the address that was asked for, then the value.
    std::vector<uint8_t> body(8, 0);
    Put32(body, 0, 0x00010004);
    Put32(body, 4, 0x00C0FFEE);
    chip->InjectRx(1, sim::Kq5210::BuildEvent(0x05, 0, body));
    ASSERT_TRUE(r->Wait(10'000'000));
    EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    EXPECT_EQ(Get32(r->Output(), 4), 0x00C0FFEEu);
    EXPECT_EQ(Adapter()->ControlDevice.PendingCount, 0);
}

TEST_F(ControlDeviceTest, FirmwareAnswersQueuedQueries) {
    std::vector<uint8_t> coex(464, 0x21);
    auto r = Send(0xFFFCF003, coex);
    ASSERT_TRUE(r->Wait(10'000'000));
    EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    EXPECT_EQ(r->Information(), 464u);
    // The model answers with the top bit of the first byte flipped, 0x21 to 0xA1, so a buffer
    // handed back unchanged cannot pass.
    EXPECT_EQ(r->Output()[0], 0x21 ^ 0x80);

    r = Send(0xFFFCF013, std::vector<uint8_t>(328, 0));
    ASSERT_TRUE(r->Wait(10'000'000));
    EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    EXPECT_EQ(r->Information(), 328u);
    std::vector<uint8_t> config = r->Output();
    // The buffer was sent as zeros, so these 18 characters must come from the firmware's reply.
    EXPECT_EQ(std::string((const char*)config.data(), 18), "KQ5210 chip config");

    std::vector<uint8_t> dbg(264, 0);
    Put32(dbg, 0, 7);
    Put32(dbg, 4, 9);
    r = Send(0xFFFCF106, dbg);
    ASSERT_TRUE(r->Wait(10'000'000));
    EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    // The first word comes back as it was sent, while the word at offset 8, sent as 0, now holds
    // the firmware's answer.
    EXPECT_EQ(Get32(r->Output(), 0), 7u);
    EXPECT_EQ(Get32(r->Output(), 8), 0x600Du);
}

TEST_F(ControlDeviceTest, QueuedRequestsCompleteOldestFirstWithinTheirBuffers) {
    // This sub-command stays queued until an event 0x17 arrives. The two buffers lie on either
    // side of the 264-byte event body, so the smaller of buffer and body is tested both ways: 20
    // for the first, 264 for the second.
    auto first = Send(0xFFFCF100, std::vector<uint8_t>(20, 1));
    auto second = Send(0xFFFCF100, std::vector<uint8_t>(300, 2));
    ASSERT_FALSE(first->Done());
    ASSERT_FALSE(second->Done());
    std::vector<uint8_t> body(264, 0xAB);
    chip->InjectRx(1, sim::Kq5210::BuildEvent(0x17, 0, body));
    ASSERT_TRUE(first->Wait(10'000'000));
    // One event completes one request: the second must stay queued until the next event.
    EXPECT_FALSE(second->Done());
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    EXPECT_EQ(first->Information(), 20u) << "a completion never goes past the 20-byte buffer";
    EXPECT_EQ(first->Output(), std::vector<uint8_t>(20, 0xAB));
    chip->InjectRx(1, sim::Kq5210::BuildEvent(0x17, 0, body));
    ASSERT_TRUE(second->Wait(10'000'000));
    EXPECT_EQ(second->Information(), 264u);
}

// The heartbeat's once-a-second watchdog cancels a request left pended 2 s
// after the last control request, on its own.
TEST_F(ControlDeviceTest, HeartbeatCancelsARequestPendedTwoSeconds) {
    auto r = Send(0xFFFCF100, std::vector<uint8_t>(20, 0));
    ASSERT_FALSE(r->Done());
    // The unit is 100 ns: 15,000,000 of them are 1.5 s.
    ossim::SleepFor100ns(15'000'000);
    EXPECT_FALSE(r->Done()) << "1.5 s: not yet";
    // The limit is 2 s and the watchdog looks once a second, so the cancel can come up to a second
    // after the limit: 3 s in all is the latest.
    ossim::SleepFor100ns(15'000'000);
    ASSERT_TRUE(r->Done()) << "3 s: the watchdog of a one-second pass took it";
    EXPECT_EQ(r->Status(), STATUS_CANCELLED);
    EXPECT_EQ(Adapter()->ControlDevice.PendingCount, 0);
}

TEST_F(ControlDeviceTest, CancelPeriodicCancelAndClose) {
    auto a = Send(0xFFFCF100, std::vector<uint8_t>(20, 0));
    auto b = Send(0xFFFCF100, std::vector<uint8_t>(20, 0));
    a->Cancel();
    ASSERT_TRUE(a->Done());
    EXPECT_EQ(a->Status(), STATUS_CANCELLED);
    // Cancelling the older request takes just that one off the queue; b is still pending.
    EXPECT_EQ(Adapter()->ControlDevice.PendingCount, 1);

    // The periodic check cancels only after 2 s without a control request.
    ossim::SleepFor100ns(15'000'000);
    (void)Send(0xFFFCF008, std::vector<uint8_t>(8, 0));   // a newer request postpones it
    // b is now 3 s old, but the last control request was 1.5 s ago. The check counts from the
    // latter, so b must survive it.
    ossim::SleepFor100ns(15'000'000);
    NdisCommonCheckIdleIoctlIrps(Adapter());
    EXPECT_FALSE(b->Done());
    // 1.5 s + 0.6 s = 2.1 s since the last request, just past the limit.
    ossim::SleepFor100ns(6'000'000);
    NdisCommonCheckIdleIoctlIrps(Adapter());
    ASSERT_TRUE(b->Done());
    EXPECT_EQ(b->Status(), STATUS_CANCELLED);

    // One abandoned at close is completed as cancelled: nobody waits forever.
    auto c = Send(0xFFFCF100, std::vector<uint8_t>(20, 0));
    ASSERT_FALSE(c->Done());
    // The close has to finish the queued request itself, as no event or cancel will come for it
    // afterwards.
    CloseAdapter();
    ASSERT_TRUE(c->Done());
    EXPECT_EQ(c->Status(), STATUS_CANCELLED);
}

// The host cancelling while a firmware event takes the same request: it is
// completed exactly once (a second completion is a verifier report).
TEST_F(ControlDeviceTest, CancelRacingAnEventCompletesOnce) {
    std::vector<uint8_t> body(264, 0x5C);
    // Many rounds, because which side wins depends on thread timing and a single round would try
    // one interleaving.
    for (int i = 0; i < 40; ++i) {
        auto r = Send(0xFFFCF100, std::vector<uint8_t>(20, 0));
        ASSERT_FALSE(r->Done());
        // Holds the new thread back until the event is about to be injected, so that thread
        // start-up time does not decide the race.
        std::atomic<bool> go{false};
        ossim::Thread canceller("canceller", [&] {
            while (!go.load()) std::this_thread::yield();
            r->Cancel();
        });
        go.store(true);
        chip->InjectRx(1, sim::Kq5210::BuildEvent(0x17, 0, body));
        // The thread uses go and r by reference, so it must end before this round's variables go
        // away.
        canceller.Join();
        ASSERT_TRUE(chip->WaitIdle());
        // The event's DPC, or the cancel, can still be completing it after
        // the chip went idle (one of them waits for the other's lock).
        ASSERT_TRUE(kqtest::WaitUntil([&] { return r->Done(); }));
        // Either side may win. What must hold is that the request has one of these two results and
        // that the queue is empty again for the next round.
        EXPECT_TRUE(r->Status() == STATUS_SUCCESS || r->Status() == STATUS_CANCELLED);
        EXPECT_EQ(Adapter()->ControlDevice.PendingCount, 0);
    }
}

// A file that cannot be opened gives an empty vector and no error, so callers must check the size
// before they slice it.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(ControlDeviceTest, VersionScratchMacAndRegulatory) {
    auto r = Send(0xFFFCF007, std::vector<uint8_t>(68, 0));
    ASSERT_TRUE(r->Done());
    ASSERT_EQ(r->Status(), STATUS_SUCCESS);
    std::vector<uint8_t> ram = ReadFile(ossim::FirmwareFolder() + "/WIFI_RAM_CODE_KQ5210.bin");
    std::vector<uint8_t> rom = ReadFile(ossim::FirmwareFolder() + "/kq5210_patch_e1_hdr.bin");
    // These two checks keep the slices below inside the files: end() - 36 on a shorter or missing
    // file would be out of range.
    ASSERT_GE(ram.size(), 36u);
    ASSERT_GE(rom.size(), 32u);
    // The version answer is the last 36 bytes of the RAM code followed by the first 32 of the
    // patch: 36 + 32 = 68, the length the request needs.
    std::vector<uint8_t> want(ram.end() - 36, ram.end());
    want.insert(want.end(), rom.begin(), rom.begin() + 32);
    EXPECT_EQ(r->Output(), want);

    std::vector<uint8_t> s(8, 0);
    Put32(s, 0, 0xDEAD);
    Put32(s, 4, 0xBEEF);
    // 0xFFFCF009 stores the two words and 0xFFFCF008 reads them back into a zeroed buffer, so the
    // values must have been kept by the driver between the requests.
    EXPECT_EQ(Send(0xFFFCF009, s)->Status(), STATUS_SUCCESS);
    r = Send(0xFFFCF008, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(Get32(r->Output(), 0), 0xDEADu);
    EXPECT_EQ(Get32(r->Output(), 4), 0xBEEFu);

    r = Send(0xFFFCF105, std::vector<uint8_t>(8, 0));
    std::vector<uint8_t> mac = chip->Firmware().MacAddress();
    std::vector<uint8_t> own = r->Output();
    // The buffer is 8 bytes and the address 6; the last two are not compared.
    own.resize(6);
    EXPECT_EQ(own, mac);

    // The first word selects the operation and the country follows at offset 4, low character
    // first: "US" reads as 'S', 'U', and the "JP" asked for below is written as 'P', 'J'.
    std::vector<uint8_t> reg(592, 0);
    r = Send(0xFFFCF014, reg);   // operation 0: the country
    EXPECT_EQ(r->Output()[4], 'S');
    EXPECT_EQ(r->Output()[5], 'U');
    Put32(reg, 0, 2);
    reg[4] = 'P';
    reg[5] = 'J';
    r = Send(0xFFFCF014, reg);
    EXPECT_EQ(r->Status(), STATUS_ACCESS_DENIED) << "no country change without permission";
    // The buffer still holds the refused "JP", yet operation 3 reports the US channels: the
    // refused change had no effect.
    Put32(reg, 0, 3);
    r = Send(0xFFFCF014, reg);
    EXPECT_EQ(r->Output()[412], 1) << "first channel of the US list";
    EXPECT_GE(r->Output()[590], 11);
    Put32(reg, 0, 9);
    EXPECT_EQ(Send(0xFFFCF014, reg)->Status(), STATUS_INVALID_PARAMETER);
}

}  // namespace

namespace {

// A device name already taken (or any registration failure) fails the
// bring-up's last step; nothing is left behind and the next open works.
TEST(ControlDeviceBringUpTest, FailedRegistrationFailsTheOpenAndLeaksNothing) {
    // Not on the fixture above, whose SetUp requires the open to succeed.
    ossim::SetNdisVersion(0x0006001E);
    auto chip = std::make_unique<sim::Kq5210>();
    auto host = std::make_unique<sim::SimHost>();
    host->AttachDevice(chip->Slot());
    ASSERT_EQ(host->Load(), STATUS_SUCCESS);
    ASSERT_EQ(host->Allocate(), NDIS_STATUS_SUCCESS);
    // Armed after Allocate and just before Open, so that the registration inside the open is the
    // one that fails.
    int fault = ossim::FailDeviceRegistration(1);
    EXPECT_NE(host->Open(), NDIS_STATUS_SUCCESS);
    // Shows that the open failed because of the injected fault and not for some other reason.
    EXPECT_EQ(ossim::DeviceFaultFired(fault), 1);
    EXPECT_FALSE(ossim::DeviceRegistered("KQXWLAN"));
    host->Free();
    EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0);
    EXPECT_EQ(ossim::DmaOutstanding(chip->Slot()), 0u);
    // The same host and chip are used again: a failed open must leave the driver able to allocate
    // and open without a reload.
    ASSERT_EQ(host->Allocate(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(ossim::DeviceRegistered("KQXWLAN"));
    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    host->Free();
    EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0);
    EXPECT_EQ(host->Unload(), 0);
    // A plain TEST has no fixture to do this: verifier reports become failures here and are
    // cleared so that they do not carry over into the next test.
    for (auto& r : ossim::Reports()) ADD_FAILURE() << r.kind << ": " << r.text;
    ossim::ClearReports();
}

}  // namespace

#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"

namespace {

// The SSID scan sub-command runs real firmware scans over the air: it finds
// the network by name, then rescans its channel nine more times.
TEST(ControlDeviceScanTest, SsidScanFindsTheNetworkOnItsChannel) {
    ossim::SetNdisVersion(0x0006001E);
    sim::World world = sim::DefaultWorld();
    const sim::air::ApConfig* home = nullptr;
    // Takes the first access point of that name. The pointer goes into world's own list, so world
    // must stay alive and unchanged while home is in use.
    for (const auto& ap : world.accessPoints)
        if (std::string(ap.ssid.begin(), ap.ssid.end()) == "KqHome" && home == nullptr) home = &ap;
    ASSERT_NE(home, nullptr);
    auto station = std::make_unique<sim::SimStation>(world);
    ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    std::shared_ptr<ossim::DeviceFile> file;
    ASSERT_EQ(ossim::OpenDevice("\\\\.\\KQXWLAN", ossim::Caller::Administrator, &file), STATUS_SUCCESS);
    std::vector<uint8_t> out(64, 0);
    // The name starts at offset 4, after the first word, and the zeroed buffer ends it.
    std::memcpy(&out[4], "KqHome", 6);
    auto r = ossim::DeviceIoControl(file.get(), kIoctl, Code(0xFFFCF016), out);
    // The sub-command returns only once its scans are over, so the request is complete without a
    // wait.
    ASSERT_TRUE(r->Done());
    EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    std::vector<uint8_t> got = r->Output();
    // The answer holds the BSSID in bytes 36 to 41 and the channel number in byte 42.
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 36, got.begin() + 42),
              std::vector<uint8_t>(home->bssid.b.begin(), home->bssid.b.end()));
    EXPECT_EQ(got[42], home->channel.number);

    // Nine characters cover all six of "KqHome", so nothing of the old name is left. `out` itself
    // is still as it was sent, since the answer was read from the request.
    std::memcpy(&out[4], "NoSuchNet", 9);
    r = ossim::DeviceIoControl(file.get(), kIoctl, Code(0xFFFCF016), out);
    EXPECT_EQ(r->Status(), STATUS_UNSUCCESSFUL) << "four attempts, then the scan gives up";
    ossim::CloseDevice(file);
    NDIS_STATUS closed = NDIS_STATUS_FAILURE;
    EXPECT_EQ(station->Close(&closed), 0);
    for (auto& rep : ossim::Reports()) ADD_FAILURE() << rep.kind << ": " << rep.text;
    ossim::ClearReports();
}

}  // namespace
