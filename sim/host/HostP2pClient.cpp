// The host's Wi-Fi Direct client (see HostP2pClient.h).
#include "sim/host/HostP2pClient.h"

namespace sim {

ClientPortOutcome CreateClientPort(SimStation& station, ULONG ndisPort) {
    ClientPortOutcome out;
    out.port = station.CreatePort((USHORT)kWdiOpModeP2pClient, ndisPort);
    if (!out.port.completion || out.port.headerStatus != NDIS_STATUS_SUCCESS || !out.port.decoded) return out;
    out.opMode = station.ChangeOperationMode(out.port.portNumber, kWdiOpModeP2pClient);
    out.ok = out.opMode.completion.has_value() && out.opMode.headerStatus == NDIS_STATUS_SUCCESS;
    return out;
}

ConnectRequest GroupJoinRequest(const P2pGroupTarget& group) {
    ConnectRequest r = SingleBssRequest(group.ssid, group.bssid, group.channel);
    r.auth = kAuthRsnaPsk;
    r.unicast = kCipherCcmp;
    r.multicast = kCipherCcmp;
    r.passphrase = group.passphrase;
    return r;
}

SimStation::TaskOutcome JoinGroup(SimStation& station, const ClientPortOutcome& port, const P2pGroupTarget& group) {
    return station.Connect(GroupJoinRequest(group), true, port.port.portNumber, port.port.mac.data());
}

}  // namespace sim
