// An access point's action frames: the radio measurement, BSS transition
// management and operating mode notification requests it sends to its
// stations, and the action frames its stations send (recorded).
//
//   radio measurement request: 05 00 token repetitions(2) | Measurement
//     Request 26 len token mode type(5 beacon) | op class, channel (255 all),
//     randomization(2), duration(2), mode (1 active), BSSID (broadcast)
//   BSS transition management request: 0A 07 token mode disassoc-timer(2)
//     validity | Neighbor Report 34 len BSSID info(4) op class channel PHY
//     | candidate preference 03 01 FF
//   operating mode notification: 15 02 mode
//
// An ADDBA request of a station (block ack, category 3) is answered at once
// with an ADDBA response: 03 01 token status(2)=0 parameters(2) (the
// request's TID, immediate policy, a buffer of at most 64) timeout(2).
//
// A GAS Initial Request (public action 04 0A token | Advertisement Protocol
// element | query length(2) query) from any station, associated or not, is
// answered 2 ms later (once per station and dialog token in a row) with a
// GAS Initial Response carrying one ANQP Venue
// Name element:
//   04 0B token status(2)=0 comeback delay(2)=0 | 6C 02 7F 00 (ANQP) |
//   response length(2)=12 | 02 01 08 00 (Venue Name, 8 bytes) | venue 02 08 |
//   name 05 'e' 'n' 00 'K' 'Q'
#include "sim/air/AccessPoint.h"

#include <algorithm>

namespace sim::air {

namespace {

constexpr uint8_t kCategoryRadioMeasurement = 5;
constexpr uint8_t kCategoryWnm = 10;
constexpr uint8_t kCategoryVht = 21;
constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kCategoryBlockAck = 3;
constexpr uint8_t kAddbaRequest = 0;
constexpr uint8_t kAddbaResponse = 1;
constexpr int kBlockAckBuffer = 64;
constexpr uint8_t kGasInitialRequest = 10;
constexpr uint8_t kGasInitialResponse = 11;
constexpr int64_t kGasAnswerDelay100ns = 2 * 10'000;

uint8_t OperatingClass(const Channel& c) {
    if (c.band != Band::Ghz5) return 81;
    if (c.number <= 48) return 115;
    if (c.number <= 64) return 118;
    if (c.number <= 144) return 121;
    return 125;
}

}  // namespace

std::vector<MacAddress> AccessPoint::ActionTargets(std::optional<MacAddress> station) const {
    std::vector<MacAddress> out;
    if (station) {
        out.push_back(*station);
        return out;
    }
    for (const auto& s : Stations()) {
        if (s.associated) out.push_back(s.address);
    }
    return out;
}

void AccessPoint::SendActionFrame(const MacAddress& station, Bytes body) {
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, station, body] {
        MgmtFrame f;
        f.subtype = subtype::kAction;
        f.da = station;
        f.sa = config_.bssid;
        f.bssid = config_.bssid;
        f.fixed = body;
        SendManagement(std::move(f));
    });
}

void AccessPoint::RunActionEvent(const ApEvent& e) {
    for (const MacAddress& to : ActionTargets(e.station)) {
        uint8_t token;
        {
            std::lock_guard<std::mutex> g(actionMu_);
            dialogToken_ = (uint8_t)(dialogToken_ == 255 ? 1 : dialogToken_ + 1);
            token = dialogToken_;
        }
        Bytes body;
        switch (e.kind) {
        case ApEventKind::RadioMeasurementRequest:
            body = {kCategoryRadioMeasurement, 0, token, 0, 0,
                    38, 16, 1, 0, 5,                        // measurement token, mode, beacon
                    OperatingClass(live_.channel), 255, 0, 0, 0x64, 0,   // all channels, 100 TU
                    1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};  // active, any BSSID
            break;
        case ApEventKind::BssTransitionRequest: {
            const uint8_t mode = (uint8_t)(0x01 | (e.disassociationImminent ? 0x04 : 0));
            const uint16_t timer = e.disassociationImminent ? 100 : 0;   // beacon intervals
            body = {kCategoryWnm, 7, token, mode, (uint8_t)timer, (uint8_t)(timer >> 8), 255, 52, 16};
            const MacAddress target = e.target.value_or(config_.bssid);
            body.insert(body.end(), target.b.begin(), target.b.end());
            const uint8_t phy = e.channel.band == Band::Ghz5 ? 9 : 7;
            Bytes rest = {0x8F, 0x00, 0x00, 0x00, OperatingClass(e.channel), e.channel.number, phy, 3, 1, 255};
            body.insert(body.end(), rest.begin(), rest.end());
            break;
        }
        case ApEventKind::OperatingModeNotification:
            body = {kCategoryVht, 2, e.mode};
            break;
        default:
            return;
        }
        MgmtFrame f;
        f.subtype = subtype::kAction;
        f.da = to;
        f.sa = config_.bssid;
        f.bssid = config_.bssid;
        f.fixed = body;
        SendManagement(std::move(f));
    }
}

void AccessPoint::SendRadioMeasurementRequest(std::optional<MacAddress> station) {
    ApEvent e;
    e.kind = ApEventKind::RadioMeasurementRequest;
    e.station = station;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

void AccessPoint::SendBssTransitionRequest(std::optional<MacAddress> station, const MacAddress& target,
                                           Channel targetChannel, bool disassociationImminent) {
    ApEvent e;
    e.kind = ApEventKind::BssTransitionRequest;
    e.station = station;
    e.target = target;
    e.channel = targetChannel;
    e.disassociationImminent = disassociationImminent;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

void AccessPoint::SendOperatingModeNotification(std::optional<MacAddress> station, uint8_t mode) {
    ApEvent e;
    e.kind = ApEventKind::OperatingModeNotification;
    e.station = station;
    e.mode = mode;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

void AccessPoint::HandleAction(const ParsedMgmt& frame) {
    ActionRecord r;
    r.from = frame.sa;
    r.body.assign(frame.body.begin(), frame.body.end());
    r.protectedFrame = frame.Protected();
    bool gasRequest = r.body.size() >= 3 && r.body[0] == kCategoryPublic && r.body[1] == kGasInitialRequest;
    const uint8_t token = gasRequest ? r.body[2] : 0;
    {
        std::lock_guard<std::mutex> g(actionMu_);
        actions_.push_back(std::move(r));
        if (gasRequest) {
            // A copy of the request just answered (the sender repeats until
            // it sees the acknowledgement) gets no second answer.
            const auto key = std::make_pair(frame.sa, token);
            if (lastGas_ && *lastGas_ == key) gasRequest = false;
            lastGas_ = key;
        }
    }
    // An ADDBA request (token, parameters, timeout, starting sequence) is
    // answered at once: agreed, immediate policy, the request's TID, the
    // smaller buffer.
    const std::span<const uint8_t> b = frame.body;
    if (b.size() >= 9 && b[0] == kCategoryBlockAck && b[1] == kAddbaRequest) {
        const uint16_t asked = (uint16_t)(b[3] | b[4] << 8);
        const int buffer = (asked >> 6) == 0 ? kBlockAckBuffer : std::min<int>(asked >> 6, kBlockAckBuffer);
        const uint16_t params = (uint16_t)((asked & 0x003C) | 0x0002 | buffer << 6);
        MgmtFrame f;
        f.subtype = subtype::kAction;
        f.da = frame.sa;
        f.sa = config_.bssid;
        f.bssid = config_.bssid;
        f.fixed = {kCategoryBlockAck, kAddbaResponse, b[2], 0, 0, (uint8_t)params, (uint8_t)(params >> 8),
                   b[5], b[6]};
        ScheduleAt((int64_t)KeQueryInterruptTime(), [this, f] { SendManagement(f); });
        return;
    }
    if (!gasRequest) return;
    const MacAddress to = frame.sa;
    const Bytes answer = {kCategoryPublic, kGasInitialResponse, token, 0, 0, 0, 0, 0x6C, 0x02, 0x7F, 0x00,
                          12, 0, 0x02, 0x01, 0x08, 0x00, 0x02, 0x08, 0x05, 'e', 'n', 0x00, 'K', 'Q'};
    ScheduleAt((int64_t)KeQueryInterruptTime() + kGasAnswerDelay100ns, [this, to, answer] {
        MgmtFrame f;
        f.subtype = subtype::kAction;
        f.da = to;
        f.sa = config_.bssid;
        f.bssid = config_.bssid;
        f.fixed = answer;
        SendManagement(std::move(f));
    });
}

std::vector<AccessPoint::ActionRecord> AccessPoint::ReceivedActions() const {
    std::lock_guard<std::mutex> g(actionMu_);
    return actions_;
}

uint8_t AccessPoint::LastDialogToken() const {
    std::lock_guard<std::mutex> g(actionMu_);
    return dialogToken_;
}

}  // namespace sim::air
