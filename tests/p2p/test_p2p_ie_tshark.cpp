// Wireshark's P2P dissector reads the elements the driver builds: a device's
// probe request and probe response, and a group owner's probe response
// whose attributes take several elements.
#include <unistd.h>

#include <cstdio>

#include "air/tshark.h"
#include "p2p/p2p_ie_fixture.h"
#include "sim/air/Pcap.h"

namespace kqtest {
namespace {

using airtest::HaveTshark;
using airtest::TsharkFields;
using airtest::TsharkProblems;

const Bytes kBroadcast(6, 0xFF);
const Bytes kOfdmRates = {0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

Bytes Header(uint8_t subtype, const Bytes& a1, const Bytes& a2, const Bytes& a3) {
    return Concat({{(uint8_t)(subtype << 4), 0x00, 0x00, 0x00}, a1, a2, a3, {0x10, 0x00}});
}
Bytes Ssid(const char* s) { return Concat({{0x00, (uint8_t)strlen(s)}, Text(s)}); }

class P2pIeTsharkTest : public P2pIeFixture {
protected:
    std::string Path(const char* name) {
        return testing::TempDir() + "kq_p2p_" + std::to_string(getpid()) + "_" + name;
    }
    void Write(const std::string& path, const std::vector<Bytes>& frames) { airtest::WriteFramesPcap(path, frames); }
    Bytes ProbeRequest(PPORT_BLOCK port) {
        return Concat({Header(4, kBroadcast, Bytes(port->OwnMacAddress, port->OwnMacAddress + 6), kBroadcast),
                       Ssid("DIRECT-"), kOfdmRates, Element(port, 1, P2P_IE_KIND_PROBE_REQUEST)});
    }
    Bytes ProbeResponse(PPORT_BLOCK port, ULONG role, const char* ssid) {
        Bytes own(port->OwnMacAddress, port->OwnMacAddress + 6);
        return Concat({Header(5, {0x02, 0xAA, 0, 0, 0, 1}, own, own), Bytes(8, 0), {0x64, 0x00, 0x01, 0x00},
                       Ssid(ssid), kOfdmRates, {0x03, 0x01, 0x06}, Element(port, role, P2P_IE_KIND_PROBE_RESPONSE)});
    }
};

TEST_F(P2pIeTsharkTest, DeviceAndGroupOwnerElementsDecodeCleanly) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    AddSecondary(Device, DeviceType(0x01, 0x01));
    PPORT_BLOCK go = GroupOwner(2);
    AddClient(go, 1, "client-one", 3, 0x25, P2P_CLIENT_FLAG_DISCOVERABLE);
    AddClient(go, 2, "phone-b", 0);
    // Device Info and Group Info that take two elements.
    PPORT_BLOCK big = GroupOwner(3);
    for (uint8_t i = 0; i < 16; i++) AddSecondary(big, DeviceType(0x01, i));
    for (uint8_t i = 1; i <= 4; i++) AddClient(big, (uint8_t)(0x10 + i), "client-name-of-thirty-two-bytes!", 4);
    std::string path = Path("elements.pcap");
    Write(path, {ProbeRequest(Device), ProbeResponse(Device, 1, "DIRECT-"), ProbeResponse(go, 3, "DIRECT-xy"),
                 ProbeResponse(big, 3, "DIRECT-zz")});
    auto problems = TsharkProblems(path);
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
    std::string f = TsharkFields("-r '" + path +
                                 "' -T fields -E 'separator=;' -e wifi_p2p.listen_channel.channel_number "
                                 "-e wifi_p2p.listen_channel.operating_class -e wifi_p2p.dev_info.dev_name "
                                 "-e wifi_p2p.dev_info.config_methods -e wifi_p2p.p2p_capability.group_capability "
                                 "-e wifi_p2p.group_info.dev_name");
    EXPECT_EQ(f,
              "6;81;;;0x00;\n"
              ";;kq-dev;0x0188;0x0a;\n"
              ";;kq-dev;0x0188;0x0b;client-one,phone-b\n"
              ";;kq-dev;0x0188;0x0b;client-name-of-thirty-two-bytes!,client-name-of-thirty-two-bytes!\n")
        << f;
    if (!HasFailure()) std::remove(path.c_str());
}

// The check above must be able to fail: the same group owner's answer with
// its Group Info attribute one byte longer than its element.
TEST_F(P2pIeTsharkTest, TsharkFlagsAnAttributePastItsElement) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    PPORT_BLOCK go = GroupOwner(2);
    AddClient(go, 1, "phone-b", 0);
    Bytes frame = ProbeResponse(go, 3, "DIRECT-xy");
    // Group Info is the last attribute: its length sits 39 bytes from the end.
    ASSERT_EQ(frame[frame.size() - 39], 0x0E);
    frame[frame.size() - 38]++;
    std::string path = Path("bad_element.pcap");
    Write(path, {frame});
    EXPECT_FALSE(TsharkProblems(path).empty());
    std::remove(path.c_str());
}

}  // namespace
}  // namespace kqtest
