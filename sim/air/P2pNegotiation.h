// The group-formation exchanges of a Wi-Fi Direct peer (P2pDevice): GO
// negotiation (request, response, confirmation), invitation and provision
// discovery, answered when another device starts them and started on
// request, in 802.11 public action frames (category 4, vendor specific,
// 50-6F-9A-09) with the P2P attributes (and, in provision discovery, the
// WPS Config Methods) written here from the Wi-Fi P2P layouts.
//
// As a responder the peer answers each request addressed to its device
// address with the same dialog token; its GO negotiation status is 0, or
// 1 ("information currently unavailable") when so configured, 9 when both
// intents are 15, and 7 when the request's channel list shares no channel
// with its own.  Every frame sent and heard is logged.
//
// Threads: runs on the medium's queue like its device; the public calls may
// come from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/air/Channel.h"
#include "sim/air/Frames.h"

namespace sim::air {

struct P2pDeviceConfig;

// P2P public action subtypes.
namespace p2pframe {
constexpr uint8_t kGoNegRequest = 0;
constexpr uint8_t kGoNegResponse = 1;
constexpr uint8_t kGoNegConfirm = 2;
constexpr uint8_t kInviteRequest = 3;
constexpr uint8_t kInviteResponse = 4;
constexpr uint8_t kProvisionRequest = 7;
constexpr uint8_t kProvisionResponse = 8;
}  // namespace p2pframe

// P2P status codes the peer gives.
namespace p2pstatus {
constexpr uint8_t kSuccess = 0;
constexpr uint8_t kInfoUnavailable = 1;
constexpr uint8_t kNoCommonChannels = 7;
constexpr uint8_t kBothGoIntent15 = 9;
}  // namespace p2pstatus

// WPS config methods of provision discovery.
namespace wpsmethod {
constexpr uint16_t kDisplay = 0x0008;
constexpr uint16_t kPushButton = 0x0080;
constexpr uint16_t kKeypad = 0x0100;
}  // namespace wpsmethod

struct P2pNegotiationConfig {
    uint8_t intent = 7;                        // 0..15
    bool answerInfoUnavailable = false;        // answer GO negotiation with status 1
    uint8_t invitationStatus = 0;              // status of its invitation responses
    std::optional<std::vector<uint8_t>> channels;   // its channel list; none: the device's
    MacAddress interfaceAddress;               // Intended P2P Interface Address (zero: the device address)
    // The group it forms when a negotiation makes it the group owner: the
    // SSID its response's Group ID names (empty: "DIRECT-" two letters of
    // its device address and its device name) and the group's passphrase,
    // handed to the other side as a WPS run would.
    Bytes groupSsid;
    std::string groupPassphrase = "kq-peer-group-1";
};

// One frame of an exchange, as the peer sent or heard it.
struct P2pExchangeFrame {
    bool sent = false;
    uint8_t subtype = 0;
    uint8_t token = 0;
    MacAddress peer;
    std::optional<uint8_t> status;
    std::optional<uint8_t> intent;             // the GO Intent attribute's byte (intent << 1 | tie-breaker)
    std::optional<uint16_t> configMethod;      // provision discovery: WPS Config Methods
    std::optional<uint8_t> invitationFlags;
    Channel channel;
    int64_t time100ns = 0;
};

class P2pNegotiation {
public:
    using Transmit = std::function<bool(const Bytes&)>;
    using Schedule = std::function<void(int64_t delay100ns, std::function<void()>)>;

    P2pNegotiation(const P2pDeviceConfig& device, P2pNegotiationConfig config, Transmit transmit, Schedule schedule);

    // A P2P public action frame heard on the device's channel; false when
    // the frame is none (left to the device).
    bool OnFrame(std::span<const uint8_t> frame, Channel channel, int64_t time100ns);

    // Starts an exchange with `to`.
    void StartGoNegotiation(const MacAddress& to, uint8_t token, bool tieBreaker = true);
    void StartInvitation(const MacAddress& to, uint8_t token, uint8_t flags, const MacAddress& groupOwner,
                         const Bytes& groupSsid, Channel operating);
    void StartProvisionDiscovery(const MacAddress& to, uint8_t token, uint16_t method);

    std::vector<P2pExchangeFrame> Log() const;
    // Whether this peer becomes the group owner by the last negotiation
    // (nullopt: none finished with success).
    std::optional<bool> GroupOwner() const;

    // The frames as the peer writes them.
    // `groupId`: the Group ID attribute (its device address and GroupSsid),
    // sent by the side that is to be the group owner.
    Bytes GoNegotiation(uint8_t subtype, const MacAddress& to, uint8_t token, uint8_t status, bool tieBreaker,
                        bool groupId = false) const;
    // The SSID of the group it owns after a negotiation.
    Bytes GroupSsid() const;
    // The address it owns the group with (its Intended Interface Address).
    MacAddress InterfaceAddress() const;
    Bytes Invitation(uint8_t subtype, const MacAddress& to, uint8_t token, uint8_t status, uint8_t flags,
                     const MacAddress& groupOwner, const Bytes& groupSsid, Channel operating) const;
    Bytes Provision(uint8_t subtype, const MacAddress& to, uint8_t token, uint16_t method) const;

private:
    Bytes Header(const MacAddress& to, bool response, uint8_t subtype, uint8_t token) const;
    Bytes ChannelList() const;
    void Send(Bytes frame, const P2pExchangeFrame& note);

    const P2pDeviceConfig& device_;
    const P2pNegotiationConfig config_;
    Transmit transmit_;
    Schedule schedule_;
    mutable std::mutex mu_;
    mutable uint16_t sequence_ = 0x100;
    std::vector<P2pExchangeFrame> log_;
    std::optional<bool> groupOwner_;
    std::optional<uint8_t> pendingToken_;      // our request awaiting its response
    bool ourTieBreaker_ = false;
};

}  // namespace sim::air
