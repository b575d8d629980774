// The host's side of a Wi-Fi Direct client: the client port (create-port
// with the client's mode, then the operation-mode task) and the join of a
// peer's group through the connect task on that port, with the host's P2P
// element among the connect's extra elements and the group's passphrase
// handed to the host's supplicant (no WPS run: both sides are given the
// passphrase), which then runs the 4-way handshake on the client port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/air/ApData.h"
#include "sim/air/P2pDevice.h"
#include "sim/host/SimConnection.h"
#include "sim/host/SimStation.h"

namespace sim {

// The Wi-Fi Direct client's operation mode as the host (NDIS 6.30) sends it.

struct ClientPortOutcome {
    SimStation::PortOutcome port;
    SimStation::TaskOutcome opMode;
    bool ok = false;
};
// `mac`: the port's address, as the host assigns it (nullptr: the driver's).
ClientPortOutcome CreateClientPort(SimStation& station, ULONG ndisPort = 2, const uint8_t* mac = nullptr);

// The group to join: its SSID, BSSID (the group owner's interface
// address), channel and passphrase.
struct P2pGroupTarget {
    std::vector<uint8_t> ssid;
    air::MacAddress bssid;
    uint32_t channel = 6;
    std::string passphrase;
};
// The target of a world's group (its owner's config).
P2pGroupTarget GroupTargetOf(const air::P2pGroupConfig& group);
// The connect request of a join: WPA2-PSK with CCMP, one candidate.
ConnectRequest GroupJoinRequest(const P2pGroupTarget& group);
// Joins the group on the client port (waits for the connect and the keys).
SimStation::TaskOutcome JoinGroup(SimStation& station, const ClientPortOutcome& port, const P2pGroupTarget& group);

// The echo peer behind the group owner pings the host on its client port:
// `count` ICMP echo requests from the data side's peer to the host's own
// address (SimStation::kOwnIp), one after the other; the host answers each
// one the driver hands up on `port` (from `self` to the group owner
// `bssid`, the peer's data echoed), until the data side has a reply to
// every request or `timeout100ns` of virtual time has passed.
struct GroupPeerPing {
    uint16_t sent = 0;
    uint16_t hostAnswered = 0;   // echo requests the host answered
    uint16_t replies = 0;        // echo replies the peer received
};
constexpr uint16_t kGroupPeerPingId = 0x5047;
GroupPeerPing PingHostFromGroup(SimStation& station, USHORT port, const air::MacAddress& self,
                                const air::MacAddress& bssid, air::ApData& data, uint16_t count,
                                int64_t timeout100ns = 30000000);

}  // namespace sim
