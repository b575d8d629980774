// The host's side of a running soft AP, as a system host runs it on the
// access point's port once StartAp succeeded:
//
// - the driver's indications on that port: a station's association request
//   (the host decides and answers; accepted, the station has joined and, on
//   a WPA2 network, the host's authenticator starts its 4-way handshake)
//   and a disassociation (the station left: it went, was aged out or was
//   told to go);
// - the frames the driver indicates on that port: EAPOL frames go to the
//   authenticator (HostApAuth), a frame a station sends to another station
//   of the network is routed back down through the send handler (the
//   driver hands every frame of a host-started network up and the host
//   forwards; the driver sends it, as every frame of the host, with the
//   access point as its source), the rest (group frames too) stays with
//   the host;
// - frames of the host to a station go through the send handler as FromDS
//   data.
//
// Each station's frames are counted each way.  Not thread-safe: one host
// thread drives it (Service between virtual-time sleeps).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/host/HostAp.h"
#include "sim/host/HostApAuth.h"

namespace sim {

class SimStation;

class HostApSession {
public:
    using Mac = std::array<uint8_t, 6>;
    using Bytes = std::vector<uint8_t>;
    // The host's answer to an association request (accept or refuse);
    // true when the driver took it.
    using Responder = std::function<bool(const ApAssociationRequest& request, bool accept)>;

    struct Station {
        Mac address{};
        bool associated = false;
        bool wpa2 = false;
        size_t toHost = 0;          // frames the host took from it (EAPOL excluded)
        size_t fromHost = 0;        // frames the host sent it (EAPOL excluded)
        size_t toHostBytes = 0;     // the bodies (LLC header and payload) of the frames of toHost
        size_t fromHostBytes = 0;   // and of fromHost
        size_t relayedFrom = 0;     // its frames the host routed on to other stations
        size_t relayedTo = 0;       // frames of other stations routed on to it
        uint32_t leaveReason = 0;   // the disassociation indication's status
        bool sentAway = false;      // the host disconnected it (its handshake failed)
    };
    struct Event {
        enum class Kind { Join, Leave, Refused } kind = Kind::Join;
        Mac address{};
        uint32_t reason = 0;        // Leave: the indication's status
        int64_t time100ns = 0;
    };

    HostApSession(SimStation& station, const ApRequest& request, Responder respond);
    ~HostApSession();

    // After StartAp: the group key of a WPA2 network; false (with why) when it fails.
    bool Begin(std::string* error);
    // Everything the driver indicated since the last call, and the
    // authenticator's retransmissions.
    void Service();
    // Service() and `eachStep` (the stations' side, say) between sleeps of
    // `step100ns` for `for100ns` of virtual time.
    void Run(int64_t for100ns, const std::function<void()>& eachStep = nullptr, int64_t step100ns = 5 * 10000);
    // A frame of the host (LLC/SNAP `etherType`, `payload`) to an associated
    // station, through the send handler; false when the station is not associated.
    bool SendTo(const Mac& station, uint16_t etherType, const Bytes& payload);
    // The same to every station (broadcast; the group key on WPA2).
    void SendToAll(uint16_t etherType, const Bytes& payload);

    const std::map<Mac, Station>& Stations() const { return stations_; }
    const std::vector<Event>& Events() const { return events_; }
    // The frames the host took, as indicated (EAPOL excluded).
    const std::vector<Bytes>& HostFrames() const { return hostFrames_; }
    // Between the rounds of a long run, with nothing in flight: forgets the
    // host's frames and the data path's records (the counts per station
    // stay); false, and nothing forgotten, while frames are still out.
    bool ForgetFrames();
    // True once the station's pairwise key is in place (open network: once associated).
    bool Ready(const Mac& station) const;
    const HostApAuth* Authenticator() const { return auth_.get(); }
    // The host's answer as the send-association-response task.
    static Responder DriverResponder(SimStation& station);

private:
    void OnIndication(uint32_t status, const Bytes& tlvs);
    void OnFrame(const Bytes& frame);
    void Transmit(const Bytes& frame, bool exempt);
    Bytes HostFrame(const Mac& da, uint16_t etherType, const Bytes& payload);

    SimStation& station_;
    ApRequest request_;
    Responder respond_;
    Mac bssid_{};
    uint16_t port_ = 0;
    std::unique_ptr<HostApAuth> auth_;
    std::map<Mac, Station> stations_;
    std::vector<Event> events_;
    std::vector<Bytes> hostFrames_;
    size_t indicationsSeen_ = 0;
    size_t framesSeen_ = 0;
    uint16_t sequence_ = 0;
};

}  // namespace sim
