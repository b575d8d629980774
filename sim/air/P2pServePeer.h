// A Wi-Fi Direct peer that talks to the driver's own answers: it sends P2P
// public action frames (GO negotiation request, invitation to join,
// provision discovery for push button or keypad, device discoverability
// request), a GAS Initial Request with the P2P service query and the Wi-Fi
// Direct action frames (presence request, notice of absence) to a group
// owner's, client's or device's address, and records what comes back to it.
// It can also play both sides of a simultaneous GO negotiation (its own
// request racing the driver's) and send under made-up addresses (spoofing).
//
// The frames are the air's own, built from the Wi-Fi P2P, WPS and GAS/ANQP
// layouts with the element builders of P2pDevice.h; the driver's makers are
// never used.
//
// Threads: frames arrive on the sender's thread and are only recorded; every
// public call may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/Medium.h"
#include "sim/air/P2pDevice.h"

namespace sim::air {

// P2P public action subtypes and Wi-Fi Direct action subtypes.
namespace p2ppa {
constexpr uint8_t kGoNegRequest = 0;
constexpr uint8_t kGoNegResponse = 1;
constexpr uint8_t kGoNegConfirm = 2;
constexpr uint8_t kInvitationRequest = 3;
constexpr uint8_t kInvitationResponse = 4;
constexpr uint8_t kDeviceDiscRequest = 5;
constexpr uint8_t kDeviceDiscResponse = 6;
constexpr uint8_t kProvisionRequest = 7;
constexpr uint8_t kProvisionResponse = 8;
}  // namespace p2ppa

struct P2pServePeerConfig {
    std::string name = "serve-peer";
    MacAddress address;                      // device address (and address 2 of its frames)
    std::string deviceName = "KqServePeer";
    uint16_t configMethods = 0x0188;
    DeviceType primaryType{0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
    std::array<uint8_t, 3> country{'X', 'X', 0x04};
    std::vector<P2pChannelClass> channelList = {{81, {1, 6, 11}}};
    Channel channel = Channel::Ghz24(6);     // where it talks to the driver
    Channel operatingChannel = Channel::Ghz24(6);
    Position position;
};

// A frame the peer heard that was sent to one of its addresses.
struct P2pServeAnswer {
    Bytes frame;
    int64_t time100ns = 0;
};

class P2pServePeer {
public:
    P2pServePeer(Medium& medium, P2pServePeerConfig config);
    P2pServePeer(const P2pServePeer&) = delete;
    P2pServePeer& operator=(const P2pServePeer&) = delete;
    ~P2pServePeer();

    const P2pServePeerConfig& Config() const { return config_; }

    // ---- frames (to `to`, from `from` or the peer's own address) ----
    // GO Negotiation Request: intent 0-15 and the tie-breaker bit; the WPS
    // element's device password id (4 push button, 1 PIN shown, 5 keypad).
    Bytes GoNegotiationRequest(const MacAddress& to, uint8_t token, uint8_t intent, bool tieBreaker,
                               uint16_t passwordId, std::optional<MacAddress> from = std::nullopt) const;
    // The GO Negotiation Response and Confirmation of this side of a
    // negotiation (status, intent, tie-breaker).
    Bytes GoNegotiationResponse(const MacAddress& to, uint8_t token, uint8_t status, uint8_t intent,
                                bool tieBreaker) const;
    Bytes GoNegotiationConfirm(const MacAddress& to, uint8_t token, uint8_t status) const;
    // P2P Invitation Request to join the running group `groupBssid`/`ssid`.
    Bytes InvitationToJoin(const MacAddress& to, uint8_t token, const MacAddress& groupBssid, const Bytes& ssid) const;
    // Provision Discovery Request with WPS Config Methods `method`.
    Bytes ProvisionDiscoveryRequest(const MacAddress& to, uint8_t token, uint16_t method,
                                    std::optional<MacAddress> from = std::nullopt) const;
    // Device Discoverability Request for client `target` of group `bssid`.
    Bytes DeviceDiscoverabilityRequest(const MacAddress& to, uint8_t token, const MacAddress& bssid,
                                       const MacAddress& target) const;
    // GAS Initial Request with the P2P ANQP service query (all protocols).
    Bytes GasInitialRequest(const MacAddress& to, uint8_t token, uint8_t transactionId) const;
    // Presence request: one absence of `durationUs` every `intervalUs`.
    Bytes PresenceRequest(const MacAddress& to, uint8_t token, uint32_t durationUs = 51200,
                          uint32_t intervalUs = 102400) const;
    // Notice of Absence from a group owner: index, CTWindow/OppPS, one
    // descriptor {count, duration, interval, start}.
    Bytes NoticeOfAbsence(const MacAddress& to, uint8_t token, uint8_t index, uint8_t ctWindow, uint8_t count,
                          uint32_t durationUs, uint32_t intervalUs, uint32_t startTime) const;

    // Tunes (when needed) and sends; false when the radio could not send.
    bool Send(const Bytes& frame);

    // Action frames heard that were sent to the peer's address (or to one of
    // the `also` addresses), in order.
    std::vector<P2pServeAnswer> Answers() const;
    void AlsoListenFor(const MacAddress& address);
    // Waits on the virtual clock (in steps of `step100ns`, up to
    // `timeout100ns`) for an answer `match` accepts; the first one.
    std::optional<P2pServeAnswer> WaitFor(const std::function<bool(const Bytes&)>& match, int64_t timeout100ns,
                                          int64_t step100ns = 10000) const;

private:
    Bytes Header(const MacAddress& to, const MacAddress& from, const MacAddress& bssid) const;
    Bytes PublicAction(const MacAddress& to, const MacAddress& from, uint8_t subtype, uint8_t token,
                       const Bytes& attributes, const Bytes& wps) const;
    void Heard(const RxFrame& rx);

    Medium& medium_;
    const P2pServePeerConfig config_;
    std::shared_ptr<Radio> radio_;
    mutable std::mutex mu_;
    std::vector<MacAddress> also_;
    std::vector<P2pServeAnswer> answers_;
    mutable uint16_t sequence_ = 0;
};

// What a P2P public action or Wi-Fi Direct action frame says.
struct P2pActionView {
    bool isPublic = false;      // category 4 (else category 127)
    uint8_t subtype = 0;
    uint8_t token = 0;
    MacAddress from;
    Bytes attributes;           // the P2P elements' attributes joined
    std::optional<uint16_t> wpsConfigMethods;
};
// nullopt when `frame` is not a P2P public action or Wi-Fi Direct action frame.
std::optional<P2pActionView> ReadP2pAction(const Bytes& frame);

}  // namespace sim::air
