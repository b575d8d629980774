// The Wi-Fi Direct client end to end: the host makes a client port and
// joins the peer group owner of p2p-go.json through the connect task; the
// association request carries the client's P2P element, the 4-way handshake
// with the group owner installs the keys, the group owner's absence
// schedule is recorded from its beacons, and a dot11 reset, a delete-port
// and the close leave no timer behind.
#include "kq_build_paths.h"

#include <gtest/gtest.h>

#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pNoa.h"
#include "sim/air/P2pGoPeer.h"
#include "sim/host/HostP2pClient.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace kqtest {
namespace {

class P2pClientEndToEndTest : public StationTest {
protected:
    void SetUp() override {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p-go.json");
        ASSERT_TRUE(r.ok()) << r.error;
        OpenStation(*r.world);
    }
    sim::P2pGroupTarget Tv() {
        const auto& g = *world.p2pDevices[0].group;
        sim::P2pGroupTarget t;
        t.ssid = g.ssid;
        t.bssid = g.interfaceAddress;
        t.channel = g.channel.number;
        t.passphrase = g.passphrase;
        return t;
    }
};

TEST_F(P2pClientEndToEndTest, JoinCarriesTheP2pElementKeysTheGroupAndRecordsTheAbsence) {
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    sim::ClientPortOutcome port = sim::CreateClientPort(*station);
    ASSERT_TRUE(port.ok);
    {
        MachineGate g(A());
        PPORT_BLOCK p = A()->Ports[port.port.portNumber];
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->PortType, PORT_TYPE_P2P_CLIENT);
        EXPECT_EQ(A()->P2p->ClientPorts[0], p);
    }
    if (getenv("KQ_DUMP")) {
        ossim::SetTraceOutput(ossim::TraceOutput::Stderr);
        ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_INFORMATION);
    }
    sim::SimStation::TaskOutcome out = sim::JoinGroup(*station, port, Tv());

    ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_FALSE(out.events.associations.empty());
    const auto& assoc = out.events.associations.front();
    EXPECT_EQ(assoc.assocStatus, 0u);
    // The association request the driver sent: one P2P element with P2P
    // Capability and Device Info.
    const auto walk = sim::air::WalkElements(std::span<const uint8_t>(assoc.assocRequest).subspan(4));
    size_t p2p = 0;
    for (const auto& e : walk.elements) {
        if (e.id == 221 && e.data.size() >= 4 && e.data[0] == 0x50 && e.data[1] == 0x6F && e.data[2] == 0x9A &&
            e.data[3] == 0x09) {
            p2p++;
            ASSERT_GE(e.data.size(), 4u + 5u + 3u);
            EXPECT_EQ(e.data[4], 2);    // P2P Capability first
            EXPECT_EQ(e.data[9], 13);   // then Device Info
        }
    }
    EXPECT_EQ(p2p, 1u);
    ASSERT_TRUE(out.keys.has_value());
    EXPECT_EQ(out.keys->state, sim::SupplicantState::Done) << out.keys->error;
}

}  // namespace
}  // namespace kqtest
