// The capabilities a running group owner advertises, end to end: the host
// sets its advertisement on the group-owner port once the group runs, and
// the beacons and probe responses carry that port's device capability and
// its group capability with the group-owner bit; a later change of the
// advertisement on the running group reaches the beacon too (the driver
// rebuilds it on the P2P command thread).  The expected bytes are the
// advertisement's own, with the group-owner bit the role adds.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "os/wdi_ids.h"
#include "p2p/p2p_group_fixture.h"
#include "sim/host/HostP2p.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pair = std::pair<int, int>;   // device capability, group capability

// The P2P Capability attribute of a frame's P2P elements (after `fixed`
// bytes of header and fixed fields).
std::optional<Pair> CapabilityOf(const Bytes& frame, size_t fixed) {
    if (frame.size() <= fixed) return std::nullopt;
    const Bytes attrs = sim::air::JoinedP2pAttributes(Bytes(frame.begin() + (long)fixed, frame.end()));
    for (size_t at = 0; at + 3 <= attrs.size();) {
        const size_t len = attrs[at + 1] | (attrs[at + 2] << 8);
        if (at + 3 + len > attrs.size()) break;
        if (attrs[at] == 2 && len == 2) return Pair{attrs[at + 3], attrs[at + 4]};
        at += 3 + len;
    }
    return std::nullopt;
}

class P2pGoCapabilityTest : public kqtest::P2pGroupTest {
protected:
    std::optional<Pair> BeaconCapability() {
        auto beacons = station->Beacon().Beacons();
        if (beacons.empty()) return std::nullopt;
        return CapabilityOf(beacons.back().frame, 36);
    }
    // Waits on the virtual clock (at most a second) for a beacon with `want`.
    std::optional<Pair> WaitForBeacon(Pair want) {
        std::optional<Pair> got = BeaconCapability();
        for (int ms = 0; ms < 1000 && got != want; ms += 20) {
            Run(20);
            got = BeaconCapability();
        }
        return got;
    }
    NDIS_STATUS Advertise(uint8_t device, uint8_t group) {
        sim::P2pAdvertisement adv;
        adv.deviceAddress = started.deviceAddress;
        adv.name = request.deviceName;
        adv.deviceCapability = device;
        adv.groupCapability = group;
        return sim::SetAdvertisement(station->Host(), started.ap.port.portNumber, adv);
    }
};

TEST_F(P2pGoCapabilityTest, BeaconAndProbeResponseCarryTheGroupPortsAdvertisementAndFollowItsChange) {
    OpenAdapter(false);
    StartGroup();
    if (HasFatalFailure()) return;
    // The host's advertisement (device capability 0x25) with the group-owner bit.
    const Pair first{request.deviceCapability, 0x01};
    EXPECT_EQ(WaitForBeacon(first), first);
    Peer& peer = AddPeer(1);
    const Bytes rsp = Probe(peer);
    ASSERT_FALSE(rsp.empty()) << "no probe response";
    EXPECT_EQ(CapabilityOf(rsp, 36), first);

    // A change on the running group: service discovery and invitation
    // (0x21); persistent group (0x02) beside the group-owner bit.
    ASSERT_EQ(Advertise(0x21, 0x02), NDIS_STATUS_SUCCESS);
    const Pair second{0x21, 0x03};
    EXPECT_EQ(WaitForBeacon(second), second);
    EXPECT_EQ(CapabilityOf(Probe(peer), 36), second);
    StopGroup();
}

}  // namespace
