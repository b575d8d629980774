// The driver's scan and cancel commands as the chip receives them (64-byte
// runtime header, then the payload), for tests that play the driver.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kqtest {

// Sizes go low byte first. The one at 0 counts the whole buffer, the one at 0x20 only what follows
// the first 32 bytes. A 1188-byte payload gives 1252 (0x04E4) and 1220 (0x04C4).
inline std::vector<uint8_t> FwCommand(uint8_t id, const std::vector<uint8_t>& payload, uint8_t seq = 1) {
    std::vector<uint8_t> b(64 + payload.size(), 0);
    b[0] = (uint8_t)b.size();
    b[1] = (uint8_t)(b.size() >> 8);
    b[2] = 0x00;
    b[3] = 0x80;
    b[0x20] = (uint8_t)(payload.size() + 32);
    b[0x21] = (uint8_t)((payload.size() + 32) >> 8);
    b[0x23] = 0x80;   // the runtime mark 0x8000 at 0x22
    b[0x24] = id;
    b[0x25] = 0xA0;
    b[0x26] = 1;
    b[0x27] = seq;
    b[0x2A] = 3;
    // With no payload b ends at 64, so &b[64] would index past it.
    if (!payload.empty()) std::memcpy(&b[64], payload.data(), payload.size());
    return b;
}

struct ScanCommand {
    uint8_t token = 1;
    uint8_t bss = 0;
    uint8_t scanType = 1;
    uint8_t ssidType = 1;
    std::vector<std::string> ssids;
    uint16_t probeCount = 1;
    uint16_t activeDwellMs = 0;
    uint16_t passiveDwellMs = 0;
    uint8_t listType = 4;
    std::vector<std::pair<uint8_t, uint8_t>> channels;   // {band, channel}
    std::vector<uint8_t> ie;

    std::vector<uint8_t> Payload() const {
        std::vector<uint8_t> p(1188, 0);
        p[0] = token;
        p[1] = bss;
        p[2] = scanType;
        p[3] = ssidType;
        p[4] = (uint8_t)ssids.size();
        // A slot takes 36 bytes, its length at +0 and up to 32 characters at +4. Four slots end at
        // 8 + 144 = 0x98, exactly where probeCount starts, so a fifth would overwrite it.
        for (size_t i = 0; i < ssids.size() && i < 4; i++) {
            p[8 + 36 * i] = (uint8_t)ssids[i].size();
            std::memcpy(&p[12 + 36 * i], ssids[i].data(), std::min<size_t>(ssids[i].size(), 32));
        }
        auto put16 = [&p](size_t at, uint16_t v) {
            p[at] = (uint8_t)v;
            p[at + 1] = (uint8_t)(v >> 8);
        };
        put16(0x98, probeCount);
        put16(0x9A, activeDwellMs);
        put16(0x9C, passiveDwellMs);
        p[0x9E] = listType;
        p[0x9F] = (uint8_t)channels.size();
        p[7] = channels.size() > 32 ? 1 : 0;
        for (size_t i = 0; i < channels.size() && i < 64; i++) {
            // The first table, 32 pairs from 0xA0, ends at 0xE0 where the IE length sits, so entry
            // 32 continues at 0x33E. With 40 channels p[0x9F] is 40, p[7] is 1 and p[0x33A] is 8.
            size_t at = i < 32 ? 0xA0 + 2 * i : 0x33E + 2 * (i - 32);
            p[at] = channels[i].first;
            p[at + 1] = channels[i].second;
        }
        p[0x33A] = channels.size() > 32 ? (uint8_t)(channels.size() - 32) : 0;
        put16(0xE0, (uint16_t)ie.size());
        // 600 bytes from 0xE2 end at 0x33A, the count of the second channel table.
        if (!ie.empty()) std::memcpy(&p[0xE2], ie.data(), std::min<size_t>(ie.size(), 600));
        return p;
    }
    std::vector<uint8_t> Bytes() const { return FwCommand(0x03, Payload()); }
};

// The token leads the payload, as it does in ScanCommand.
inline std::vector<uint8_t> CancelCommand(uint8_t token) { return FwCommand(0x1B, {token, 0, 0, 0}); }

}  // namespace kqtest
