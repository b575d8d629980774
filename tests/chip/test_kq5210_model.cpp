// The chip model's own behaviour, seen through the bus stand-in only.
#include <gtest/gtest.h>

#include "ossim/control.h"
#include "ossim/device.h"
#include "sim/chip/Kq5210Model.h"
#include "support/verifier.h"

namespace kqtest {
namespace {

using ChipModelTest = MachineTest;

// A short read is recorded as a failure, but the test goes on with whatever v holds.
uint32_t Cfg(NDIS_HANDLE slot, uint32_t off) {
    uint32_t v = 0;
    EXPECT_EQ(NdisMGetBusData(slot, PCI_WHICHSPACE_CONFIG, off, &v, 4), 4u);
    return v;
}

TEST_F(ChipModelTest, IdentityStatusAndMask) {
    sim::Kq5210 chip;
    EXPECT_EQ(Cfg(chip.Slot(), 0), (uint32_t)sim::kKqVendorId | ((uint32_t)sim::kKqDeviceId << 16));
    // Byte access through the bus reads the same dword.
    uint16_t device = 0;
    // Offset 2 is the upper half of the dword checked above, where the device ID sits.
    EXPECT_EQ(NdisMGetBusData(chip.Slot(), PCI_WHICHSPACE_CONFIG, 2, &device, 2), 2u);
    EXPECT_EQ(device, sim::kKqDeviceId);
    chip.SetIntStatus(0x81);
    // Of the pending 0x81 only bit 0 is acknowledged, so 0x80 has to survive.
    chip.MmioWrite32(sim::kqreg::kIntStatus, 0x01);   // write 1 to clear
    EXPECT_EQ(chip.MmioRead32(sim::kqreg::kIntStatus), 0x80u);
    chip.MmioWrite32(sim::kqreg::kIntEnable, 0x200800F3);
    EXPECT_EQ(chip.MmioRead32(sim::kqreg::kIntEnable), 0x200800F3u);
    EXPECT_FALSE(ossim::InterruptRegistered(chip.Slot()));
    // While this fault is on, registers and configuration space both read as all ones, like a
    // device gone from the bus.
    chip.FaultAllOnes(true);
    EXPECT_EQ(chip.MmioRead32(0x4200), 0xFFFFFFFFu);
    EXPECT_EQ(Cfg(chip.Slot(), 0), 0xFFFFFFFFu);
    chip.FaultAllOnes(false);
    EXPECT_TRUE(chip.UnfiredFaults().empty());
}

TEST_F(ChipModelTest, OwnershipFollowsTheRequestAfterItsLatency) {
    sim::Kq5210 chip;
    chip.SetFirmwareOwn(true);
    // 3000 us is 30000 units of 100 ns. The sleeps below add up to 29000 and then 31000, one look
    // just before the handover and one just after. Bit 0 of kOwn stays set while the firmware owns
    // the chip.
    chip.SetDriverOwnLatencyUs(3000);
    uint32_t two = 2;
    ASSERT_EQ(NdisMSetBusData(chip.Slot(), PCI_WHICHSPACE_CONFIG, sim::kqreg::kCfgDriverOwn, &two, 4), 4u);
    EXPECT_EQ(chip.MmioRead32(sim::kqreg::kOwn) & 1u, 1u);
    ossim::SleepFor100ns(29000);
    EXPECT_EQ(chip.MmioRead32(sim::kqreg::kOwn) & 1u, 1u);
    ossim::SleepFor100ns(2000);
    EXPECT_EQ(chip.MmioRead32(sim::kqreg::kOwn) & 1u, 0u);
    // Firmware own by the register, refused when the firmware will not take it.
    chip.MmioWrite32(sim::kqreg::kOwn, 1);
    EXPECT_TRUE(chip.FirmwareOwn());
    // Takes ownership back from the firmware. The last check depends on it, since a refused
    // request leaves the owner as it was.
    chip.MmioWrite32(sim::kqreg::kOwn, 2);
    chip.SetAcceptFirmwareOwn(false);
    chip.MmioWrite32(sim::kqreg::kOwn, 1);
    EXPECT_FALSE(chip.FirmwareOwn());
}

TEST_F(ChipModelTest, BuiltBuffersCarryTheirReceiveDescriptor) {
    auto ev = sim::Kq5210::BuildEvent(0x05, 7, {1, 2, 3});
    // 31 bytes in all: the three of payload and 28 of descriptor and event header.
    ASSERT_EQ(ev.size(), 0x1Fu);
    EXPECT_EQ(ev[0], 0x1F);
    // The mask keeps the type in bits 13-15 and the low four bits, leaving out the bits between. 7
    // << 13 is 0xE000.
    EXPECT_EQ((ev[2] | (ev[3] << 8)) & 0xE00F, 0xE000);   // type 7, flag 0
    EXPECT_EQ(ev[0x12] | (ev[0x13] << 8), 0xE000);
    EXPECT_EQ(ev[0x14], 0x05);
    EXPECT_EQ(ev[0x15], 7);
    auto fr = sim::Kq5210::BuildRxFrame({9, 9}, 7, 1);
    EXPECT_EQ((fr[2] | (fr[3] << 8)), 0xE001);
    auto rep = sim::Kq5210::BuildTxFreeReport({{5, 1}, {6, 2}});
    // Eight bytes come first, then four for each of the two entries.
    EXPECT_EQ(rep.size(), 16u);
    EXPECT_EQ((rep[2] | (rep[3] << 8)), (6 << 13) | 2);
    EXPECT_EQ(rep[8], 5);
    // The second entry starts at byte 12. Its upper half holds the 2 of {6, 2} from bit 11 up.
    EXPECT_EQ((rep[14] | (rep[15] << 8)) >> 11, 2);
}

TEST_F(ChipModelTest, ReceivedFrameDescriptorCarriesGroupsInTheirOrder) {
    std::vector<uint8_t> frame(30, 0);
    frame[0] = 0x80;   // beacon
    for (int i = 4; i < 10; i++) frame[i] = 0xFF;
    sim::RxMeta m;
    m.channel = 36;
    m.rssi0 = -40;
    m.rssi1 = -120;   // below the RCPI range: 0
    m.hasPn = true;
    m.pn = 0x0000123456789ABCull;
    m.padding = true;
    auto b = sim::Kq5210::BuildRxFrame(frame, m);
    // Descriptor 16, group 1 with the packet number 16, group 3 with the receive vector 24,
    // padding 2, frame 30. Group 1 therefore starts at 16, group 3 at 32 and the frame at 58.
    ASSERT_EQ(b.size(), 16u + 16 + 24 + 2 + 30);
    // The cast keeps the top byte unsigned: shifted as an int, a set bit 31 would turn the value
    // negative and spoil the shifts below.
    uint32_t dw0 = b[0] | (b[1] << 8) | (b[2] << 16) | ((uint32_t)b[3] << 24);
    uint32_t dw1 = b[4] | (b[5] << 8) | (b[6] << 16) | ((uint32_t)b[7] << 24);
    EXPECT_EQ(dw0 & 0xFFFF, b.size());
    EXPECT_EQ(dw0 >> 29, 2u);
    // The group bits start at 25 with group 1, so 0x5 is bits 25 and 27.
    EXPECT_EQ((dw0 >> 25) & 0xF, 0x5u);   // groups 1 and 3
    EXPECT_EQ((dw1 >> 8) & 0xFF, 36u);
    EXPECT_NE(dw1 & (1u << 22), 0u);
    EXPECT_NE(dw1 & (1u << 3), 0u);       // broadcast address 1
    EXPECT_EQ(dw1 >> 26, 15u);
    EXPECT_EQ(b[8], 0xFF);                // no peer entry
    EXPECT_EQ(b[16], 0xBC);               // PN bits 0-7
    EXPECT_EQ(b[21], 0x12);               // PN bits 40-47
    EXPECT_EQ(b[32 + 3], 2);              // 5 GHz
    // RCPI counts half decibels up from -110 dBm: 2 * (-40 + 110) = 140. For -120 the formula
    // gives -20, which is held at 0.
    EXPECT_EQ(b[32 + 12], 140);           // RCPI of -40 dBm
    EXPECT_EQ(b[32 + 13], 0);
    EXPECT_EQ(b[58], 0x80);               // the frame after the padding
    // The bare form stays 16 bytes with only DW0 written.
    auto bare = sim::Kq5210::BuildRxFrame(frame);
    ASSERT_EQ(bare.size(), 46u);
    // The OR is zero only if each byte of DW1 and DW2 is zero.
    EXPECT_EQ(bare[4] | bare[5] | bare[6] | bare[7] | bare[8] | bare[9] | bare[10] | bare[11], 0);
}

TEST_F(ChipModelTest, DeviceAccessOutsideEveryCommonBufferIsReported) {
    sim::Kq5210 chip;
    uint8_t b[4];
    // This test sets up no common buffer, so no address is valid. The access must both fail and
    // leave a report.
    EXPECT_FALSE(ossim::DmaRead(chip.Slot(), 0x1234, b, 4));
    auto reports = TakeReports("dma");
    // Must stop the test on a mismatch, because the next line indexes the first report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].text.find("outside every common buffer"), std::string::npos);
}

// The receive descriptor's length is 16 bits: what it cannot carry is
// dropped and counted, never queued with a wrapped length.
TEST_F(ChipModelTest, ReceiveBuffersLongerThanTheLengthFieldAreDropped) {
    sim::Kq5210 chip;
    struct Row {
        size_t frame;
        // Descriptor 16 and receive vector 24 add 40 bytes. A frame of 0xFFFF - 40 makes 65535,
        // the largest length the field holds; one byte more makes 65536, which would wrap to 0.
        // The 200000-byte frame would wrap to 3432 and look like a plausible short buffer.
        bool queued;
    } rows[] = {{1500, true}, {0xFFFF - 40, true}, {0xFFFF - 39, false}, {65536, false}, {200000, false}};
    size_t queued = 0;
    uint64_t dropped = 0;
    for (const Row& r : rows) {
        auto buffer = sim::Kq5210::BuildRxFrame(std::vector<uint8_t>(r.frame, 0x5A), sim::RxMeta{});
        ASSERT_EQ(buffer.size(), r.frame + 40) << "descriptor and receive vector";
        // Nothing drains the ring between rows, so both counts are running totals: queued goes 1,
        // 2, 2, 2, 2 and dropped 0, 0, 1, 2, 3. The size is checked before this line because the
        // buffer is moved away here.
        chip.InjectRx(0, std::move(buffer));
        queued += r.queued ? 1 : 0;
        dropped += r.queued ? 0 : 1;
        EXPECT_EQ(chip.PendingRx(0), queued) << r.frame;
        EXPECT_EQ(chip.RxDroppedTooLong(), dropped) << r.frame;
    }
}

}  // namespace
}  // namespace kqtest
