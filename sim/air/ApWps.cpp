// The WPS element an access point advertises (see WpsConfig in ApConfig.h).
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

}  // namespace sim::air
