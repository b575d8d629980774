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

#include "sim/host/SimConnection.h"
#include "sim/host/SimStation.h"

namespace sim {

// The Wi-Fi Direct client's operation mode as the host (NDIS 6.30) sends it.
constexpr uint32_t kWdiOpModeP2pClient = 64;

struct ClientPortOutcome {
    SimStation::PortOutcome port;
    SimStation::TaskOutcome opMode;
    bool ok = false;
};
ClientPortOutcome CreateClientPort(SimStation& station, ULONG ndisPort = 2);

// The group to join: its SSID, BSSID (the group owner's interface
// address), channel and passphrase.
struct P2pGroupTarget {
    std::vector<uint8_t> ssid;
    air::MacAddress bssid;
    uint32_t channel = 6;
    std::string passphrase;
};
// The connect request of a join: WPA2-PSK with CCMP, one candidate.
ConnectRequest GroupJoinRequest(const P2pGroupTarget& group);
// Joins the group on the client port (waits for the connect and the keys).
SimStation::TaskOutcome JoinGroup(SimStation& station, const ClientPortOutcome& port, const P2pGroupTarget& group);

}  // namespace sim
