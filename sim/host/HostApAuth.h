// The host's WPA2-PSK authenticator for the stations of its soft AP: one
// 4-way handshake per station (sim/wpa in the authenticator role) over the
// EAPOL-Key frames the driver indicates through the data upcalls on the
// access point's port (native 802.11 data, the station in address 2,
// LLC/SNAP 0x888E), its messages sent through the driver's send handler
// (FromDS data to the station, exempt from protection until the station's
// key is in place).  The keys go in through the add-key property on the
// access point's port as a system host does: the group key (key id 1) once
// when the network starts, each station's pairwise key once its message 4
// is in.  A message that stays unanswered is sent again (the next replay
// counter) each second, three times, then the station is given up.
//
// Not thread-safe: the owner drives it from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/status.h"
#include "sim/wpa/WpaHandshake.h"

namespace sim {

struct ApAuthConfig {
    std::string passphrase;
    std::vector<uint8_t> ssid;
    std::array<uint8_t, 6> bssid{};
    std::vector<uint8_t> apRsnElement;   // the whole element of the beacon
    std::vector<uint8_t> gtk;            // 16 bytes; empty: random
};

class HostApAuth {
public:
    using Mac = std::array<uint8_t, 6>;
    using Transmit = std::function<void(const std::vector<uint8_t>& frame)>;
    using AddKey = std::function<NDIS_STATUS(const std::vector<uint8_t>& tlvs)>;
    static constexpr int64_t kRetry100ns = 10000000;   // 1 s
    static constexpr int kRetries = 3;
    enum class State { Running, Done, Failed };

    HostApAuth(ApAuthConfig config, Transmit transmit, AddKey addKey);
    ~HostApAuth();

    // The group key through the add-key property (once, at the start).
    NDIS_STATUS InstallGroupKey();
    // A station associated with `staRsnElement` (its request's element,
    // whole): message 1 goes out.  A station already known starts over.
    void Join(const Mac& station, const std::vector<uint8_t>& staRsnElement, int64_t now100ns);
    void Leave(const Mac& station);
    // One frame the driver indicated; true when it was an EAPOL frame of a known station.
    bool OnReceived(const std::vector<uint8_t>& frame, int64_t now100ns);
    // Retransmissions and give-ups due by `now100ns`.
    void Service(int64_t now100ns);

    State StateOf(const Mac& station) const;
    std::string ErrorOf(const Mac& station) const;
    size_t Refused() const { return refused_; }
    const std::vector<uint8_t>& Gtk() const { return gtk_; }
    static constexpr uint8_t kGtkIndex = 1;

private:
    struct Peer;
    void Send(const Mac& station, Peer& p, const std::vector<uint8_t>& eapol, int64_t now100ns);

    ApAuthConfig config_;
    Transmit transmit_;
    AddKey addKey_;
    std::vector<uint8_t> pmk_;
    std::vector<uint8_t> gtk_;
    std::map<Mac, std::unique_ptr<Peer>> peers_;
    size_t refused_ = 0;
    uint16_t sequence_ = 0;
};

}  // namespace sim
