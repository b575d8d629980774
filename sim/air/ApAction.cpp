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
#include "sim/air/AccessPoint.h"

namespace sim::air {

namespace {

constexpr uint8_t kCategoryRadioMeasurement = 5;
constexpr uint8_t kCategoryWnm = 10;
constexpr uint8_t kCategoryVht = 21;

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
    std::lock_guard<std::mutex> g(actionMu_);
    actions_.push_back(std::move(r));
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
