// The WPS element an access point advertises (see WpsConfig in ApConfig.h)
// and the WPS elements its stations' association requests carry.
#include "sim/air/AccessPoint.h"
#include "sim/air/ApConfig.h"

namespace sim::air {

namespace {
void Attr(Bytes& b, uint16_t type, const Bytes& value) {
    b.push_back((uint8_t)(type >> 8));
    b.push_back((uint8_t)type);
    b.push_back((uint8_t)(value.size() >> 8));
    b.push_back((uint8_t)value.size());
    b.insert(b.end(), value.begin(), value.end());
}
}  // namespace

Bytes WpsElementData(const WpsConfig& wps, const MacAddress& bssid) {
    Bytes b = {0x00, 0x50, 0xF2, 0x04};
    Attr(b, 0x104A, {0x10});                  // Version 1.0
    Attr(b, 0x1044, {0x02});                  // configured
    if (wps.pushButton) {
        Attr(b, 0x1041, {0x01});              // Selected Registrar
        Attr(b, 0x1012, {0x00, 0x04});        // Device Password ID: push button
        Attr(b, 0x1053, {0x00, 0x80});        // Selected Registrar Config Methods: push button
    }
    Bytes uuid = wps.uuid;
    if (uuid.size() != 16) {
        uuid.assign(16, 0x4B);
        for (size_t i = 0; i < 6; i++) uuid[10 + i] = bssid.b[i];
    }
    Attr(b, 0x1047, uuid);                    // UUID-E
    Attr(b, 0x1049, {0x00, 0x37, 0x2A, 0x00, 0x01, 0x20});   // WFA vendor extension: Version2 2.0
    return b;
}

void AccessPoint::NoteAssocWps(const ParsedMgmt& frame) {
    AssocWpsRecord r;
    r.from = frame.sa;
    for (const auto& e : frame.walk.elements) {
        if (e.id == 221 && e.data.size() >= 4 && e.data[0] == 0x00 && e.data[1] == 0x50 && e.data[2] == 0xF2 &&
            e.data[3] == 0x04) {
            Bytes whole = {221, (uint8_t)e.data.size()};
            whole.insert(whole.end(), e.data.begin(), e.data.end());
            r.elements.push_back(std::move(whole));
        }
    }
    std::lock_guard<std::mutex> g(actionMu_);
    assocWps_.push_back(std::move(r));
}

void AccessPoint::ForgetHistory() {
    std::lock_guard<std::mutex> g(actionMu_);
    assocWps_.clear();
    actions_.clear();
}

std::vector<AccessPoint::AssocWpsRecord> AccessPoint::AssocWpsElements() const {
    std::lock_guard<std::mutex> g(actionMu_);
    return assocWps_;
}

}  // namespace sim::air
