// A Wi-Fi Direct device of the air that joins a group as its client: on
// its own radio, tuned to the group's channel, it asks the group owner with
// a P2P probe request (its answer carries the Group Info), authenticates,
// associates with a P2P element (Capability and Device Info: its device
// address, name, config methods and primary type) beside the RSN element,
// runs the 4-way handshake with the group's passphrase (ClientStationWpa)
// and passes data; it leaves with a disassociation.
//
// Its device address and its interface address (the one it associates
// with) differ, as a real device's do.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/ClientStation.h"
#include "sim/air/ClientStationWpa.h"
#include "sim/air/Frames.h"
#include "sim/air/Medium.h"

namespace sim::air {

struct P2pClientIdentity {
    MacAddress interfaceAddress;
    MacAddress deviceAddress;
    std::string name = "KqPhone";
    uint16_t configMethods = 0x0188;                        // display, push button, keypad
    // Primary device type in WPS order: category 10 (telephone), WFA OUI,
    // sub-category 5 (smartphone, dual mode).
    std::vector<uint8_t> primaryType{0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
    uint8_t deviceCapability = 0x25;                        // service discovery, concurrent, invitation
};

class P2pClientPeer {
public:
    using Bytes = std::vector<uint8_t>;

    // `radio` tuned to the group's channel; `bssid` the group owner's
    // interface address.
    P2pClientPeer(std::shared_ptr<Radio> radio, const P2pClientIdentity& id, MacAddress bssid, const std::string& ssid,
                  const std::string& passphrase);

    const P2pClientIdentity& Identity() const { return id_; }
    ClientStation& Station() { return *station_; }
    ClientStationWpa& Wpa() { return *wpa_; }

    // The client's P2P element of its association request.
    Bytes AssocP2pElement() const;
    // SSID, rates, RSN (CCMP, PSK) and the P2P element.
    Bytes AssocElements() const;
    // A probe request (broadcast) for the group's SSID with a P2P element
    // {Capability, Listen Channel}.
    Bytes ProbeRequestFrame() const;

    bool SendProbeRequest();
    bool Authenticate() { return station_->Authenticate(); }
    bool Associate() { return station_->Associate(AssocElements()); }
    bool Leave(uint16_t reason = 3) { return station_->Disassociate(reason); }
    // What the group owner sent since the last call: management frames
    // kept aside (ProbeResponses, AssociationResponses), data frames
    // decrypted (EAPOL answered inside) returned.
    std::vector<Bytes> Poll();
    std::vector<Bytes> TakeProbeResponses();
    std::vector<Bytes> TakeAssociationResponses();
    bool SendData(const MacAddress& dest, uint16_t etherType, const Bytes& payload);
    bool Keyed() const { return wpa_->Keyed(); }

    // Ping: with an address set, Poll answers each ICMP echo request to it
    // (the reply to the frame's source) and keeps the echo replies it gets.
    void SetIp(const std::array<uint8_t, 4>& ip) { ip_ = ip; }
    bool Ping(const MacAddress& dest, const std::array<uint8_t, 4>& to, uint16_t seq);
    std::vector<uint16_t> TakeEchoReplies() { return std::exchange(echoReplies_, {}); }
    size_t EchoRequestsAnswered() const { return answered_; }

private:
    std::shared_ptr<Radio> radio_;
    P2pClientIdentity id_;
    std::string ssid_;
    std::unique_ptr<ClientStation> station_;
    std::unique_ptr<ClientStationWpa> wpa_;
    std::vector<Bytes> probeResponses_;
    std::vector<Bytes> assocResponses_;
    std::optional<std::array<uint8_t, 4>> ip_;
    std::vector<uint16_t> echoReplies_;
    size_t answered_ = 0;
};

// ICMP echo over IPv4 (checksums filled in), as a ping sends it: `request`
// type 8, else 0; `data` bytes of 0xA5.
std::vector<uint8_t> IcmpEchoPacket(const std::array<uint8_t, 4>& from, const std::array<uint8_t, 4>& to, bool request,
                                    uint16_t id, uint16_t seq, size_t data = 56);
struct IcmpEcho {
    bool request = false;
    std::array<uint8_t, 4> from{};
    std::array<uint8_t, 4> to{};
    uint16_t id = 0;
    uint16_t seq = 0;
    size_t data = 0;
};
// The echo an IPv4 packet carries (nullopt: another packet).
std::optional<IcmpEcho> ReadIcmpEcho(const std::vector<uint8_t>& packet);
// The IPv4 packet of a data frame with an LLC/SNAP body (nullopt: none).
std::optional<std::vector<uint8_t>> Ipv4OfDataFrame(const std::vector<uint8_t>& frame);

// The attributes of every P2P element among `elements` joined (empty when
// there is none).
std::vector<uint8_t> JoinedP2pAttributes(const std::vector<uint8_t>& elements);
// The client descriptors of a Group Info attribute among joined
// attributes: each {device address, interface address, name}.
struct GroupInfoClient {
    MacAddress deviceAddress;
    MacAddress interfaceAddress;
    uint8_t deviceCapability = 0;
    uint16_t configMethods = 0;
    std::string name;
};
// nullopt when there is no Group Info attribute (an empty one gives an
// empty list).
std::optional<std::vector<GroupInfoClient>> ReadGroupInfo(const std::vector<uint8_t>& attributes);

}  // namespace sim::air
