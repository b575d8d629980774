// The host's side of the Wi-Fi Direct exchanges it runs itself: the
// send-request and send-response action-frame tasks with their WDI records,
// the decoding of the frames the driver indicates (incoming-frame records)
// and of the send completions, and the group-owner role decision from the
// two intents (the tie-breaker bit when they are equal).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/wdi_p2p_action.h"
#include "sim/host/SimHost.h"

namespace sim {

// One frame the host asks the driver to send.
struct P2pActionSend {
    uint32_t frameType = WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST;   // WDI_P2P_ACTION_FRAME_*
    std::array<uint8_t, 6> peer{};
    uint8_t token = 1;
    uint32_t sendTimeoutMs = 500;
    uint32_t postAckDwellMs = 0;
    uint8_t status = 0;
    uint8_t intent = 7;                     // 0..15
    uint8_t tieBreaker = 0;
    uint16_t goConfigTimeoutMs = 100;
    uint16_t clientConfigTimeoutMs = 50;
    std::array<uint8_t, 6> intendedInterface{};
    uint8_t groupCapability = 0;
    uint8_t invitationFlags = 0;            // bit 0: re-invoke a persistent group
    std::optional<std::array<uint8_t, 6>> groupBssid;
    std::optional<uint8_t> operatingChannel;   // operating class from the channel
    struct GroupId {
        std::array<uint8_t, 6> deviceAddress{};
        std::string ssid;
    };
    std::optional<GroupId> groupId;
    std::vector<uint8_t> ies;               // the host's own elements (WPS and others)
    // A request names the peer's BSS entry as the host's discovery heard it.
    uint8_t peerChannel = 6;
    int32_t peerRssi = -50;
    // A response names the frame it answers (none: the request of its kind
    // from the peer, with this token and no elements).
    struct Answered {
        uint32_t frameType = 0;
        std::vector<uint8_t> ies;
    };
    std::optional<Answered> answered;
};
bool IsRequestFrame(uint32_t frameType);
// The task's TLVs.
std::vector<uint8_t> P2pActionSendTlvs(const P2pActionSend& send);

// A frame the driver indicated (NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED).
struct P2pIncomingFrame {
    uint32_t frameType = 0;
    std::array<uint8_t, 6> sender{};
    uint8_t token = 0;
    std::vector<uint8_t> ies;
    size_t sequence = 0;                    // the indication's place in the host's record
};
// nullopt when the record is not a well-formed incoming-frame indication.
std::optional<P2pIncomingFrame> DecodeP2pIncomingFrame(const IndicationRecord& record);

// A send task's completion.
struct P2pSendResult {
    NDIS_STATUS completion = 0;             // the task's completion status code
    NDIS_STATUS status = NDIS_STATUS_FAILURE;   // the header's status: the send's outcome
    std::array<uint8_t, 6> peer{};
    uint8_t token = 0;
    std::vector<uint8_t> ies;
    bool hasResult = false;                 // the result TLV was there
};
std::optional<P2pSendResult> DecodeP2pSendResult(const IndicationRecord& record);

struct P2pSendOutcome {
    RequestResult request;
    std::optional<P2pSendResult> result;    // none: no completion in time
};
// Sends the task on `port` and waits for its completion.
P2pSendOutcome SendP2pAction(SimHost& host, USHORT port, const P2pActionSend& send);

// The attributes of every P2P element in `ies`, joined.
std::vector<uint8_t> P2pAttributesOf(const std::vector<uint8_t>& ies);
// The body of attribute `id` (first), nullopt when absent.
std::optional<std::vector<uint8_t>> P2pAttributeOf(const std::vector<uint8_t>& ies, uint8_t id);

// Whether this side becomes the group owner: the higher intent wins; with
// equal intents (below 15) the side whose intent attribute carried the
// tie-breaker bit in the request wins.  Both at 15 cannot agree: nullopt.
std::optional<bool> WeAreGroupOwner(uint8_t ourIntent, uint8_t peerIntent, bool tieBreakerOurs);

// The frames' names for traces and the runner.
const char* P2pFrameTypeName(uint32_t frameType);

}  // namespace sim
