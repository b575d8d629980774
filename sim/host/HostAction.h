// The host's side of action frames, as a WDI host does it: the action
// frames the driver indicates (NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_
// RECEIVED) read back, the generic send tasks built and sent, and the
// answers a host gives to a BSS transition request (a BSS transition
// management response, then a roam to the access point named) and to a
// beacon measurement request (a radio measurement report).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/air/Frames.h"
#include "sim/host/SimHost.h"

namespace sim {

struct ReceivedActionFrame {
    air::MacAddress sender;
    uint32_t channel = 0;
    uint32_t band = 0;
    std::vector<uint8_t> body;   // category first
    size_t sequence = 0;         // of the indication
};
// One indication's TLVs; nothing when a required TLV is missing or malformed.
std::optional<ReceivedActionFrame> ParseActionFrameReceived(std::span<const uint8_t> tlvs);
// Every action-frame-received indication the host holds from `after` on.
std::vector<ReceivedActionFrame> ActionFramesReceived(const SimHost& host, size_t after = 0);

struct ActionSend {
    bool response = false;       // the send-response task, else the send-request task
    uint32_t channel = 0;
    uint32_t band = 0;           // 1: 2.4 GHz, 2: 5 GHz
    air::MacAddress peer;
    uint32_t sendTimeoutMs = 500;
    uint32_t postAckDwellMs = 0;
    std::vector<uint8_t> body;   // category first
};
std::vector<uint8_t> SendActionFrameTlvs(const ActionSend& send);
struct ActionSendOutcome {
    RequestResult request;
    std::optional<IndicationRecord> completion;
    NDIS_STATUS headerStatus = NDIS_STATUS_FAILURE;
};
// Sends the task and waits up to `timeout100ns` for its completion.
ActionSendOutcome SendActionFrame(SimHost& host, const ActionSend& send, int64_t timeout100ns = 20000000);

// A BSS transition management request body: the preferred candidate of its
// candidate list (the first neighbor report) and its channel, when it names one.
struct BtmCandidate {
    air::MacAddress bssid;
    uint8_t channel = 0;
};
std::optional<BtmCandidate> BtmPreferredCandidate(std::span<const uint8_t> body);
// The response body: category 10, action 8, the request's token, status
// (0 accept), termination delay 0, and the target BSSID when accepting.
std::vector<uint8_t> BtmResponseBody(uint8_t token, uint8_t status, const std::optional<air::MacAddress>& target);
// A radio measurement report for a beacon request: category 5, action 1,
// the request's token, one Measurement Report element (id 39) with the
// measurement token and type 5 that reports `bssid` on `channel`.
std::vector<uint8_t> BeaconReportBody(std::span<const uint8_t> requestBody, const air::MacAddress& bssid,
                                      uint8_t channel, int8_t rssi);

}  // namespace sim
