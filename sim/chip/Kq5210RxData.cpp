// The chip's receive side of data frames (see Kq5210RxData.h).
#include "sim/chip/Kq5210RxData.h"

namespace sim {

namespace {
// Turns one heard frame into the receive buffers the driver reads. BuildRxDataBuffers takes the
// TID from the QoS control, then asks SplitAmsdu for subframes; an empty answer means the frame
// goes out whole, otherwise each subframe becomes a buffer with its own copy of the metadata. No
// state is kept between calls.
constexpr size_t kHeader = 24;
constexpr size_t kQos = 2;
constexpr size_t kSub = 14;

// With both DS bits set the header has a fourth address: 30 bytes, else 24. It reads two bytes
// unchecked, so callers test IsQosData first.
size_t HeaderLength(const std::vector<uint8_t>& f) {
    uint16_t fc = (uint16_t)(f[0] | (f[1] << 8));
    return (fc & 0x0300u) == 0x0300u ? kHeader + 6 : kHeader;
}
bool IsQosData(const std::vector<uint8_t>& f) { return f.size() >= kHeader && ((f[0] >> 2) & 3) == 2 && (f[0] & 0x80); }
}  // namespace

std::vector<RxSubframe> SplitAmsdu(const std::vector<uint8_t>& mpdu) {
    std::vector<RxSubframe> out;
    if (!IsQosData(mpdu)) return out;
    size_t hl = HeaderLength(mpdu);
    if (mpdu.size() < hl + kQos || (mpdu[hl] & 0x80) == 0) return out;
    // A first subframe of 14 + 51 bytes ends at 65 from here, so the next begins at 68.
    const size_t start = hl + kQos;   // subframes are padded to 4 bytes from here
    size_t pos = start;
    std::vector<std::vector<uint8_t>> parts;
    while (pos + kSub <= mpdu.size()) {
        size_t len = ((size_t)mpdu[pos + 12] << 8) | mpdu[pos + 13];
        size_t end = pos + kSub + len;
        if (end > mpdu.size()) {
            parts.emplace_back(mpdu.begin() + (long)pos, mpdu.end());
            break;
        }
        parts.emplace_back(mpdu.begin() + (long)pos, mpdu.begin() + (long)end);
        pos = start + (((end - start) + 3) & ~(size_t)3);
    }
    for (size_t i = 0; i < parts.size(); i++) {
        RxSubframe s;
        s.frame.assign(mpdu.begin(), mpdu.begin() + (long)(hl + kQos));
        // Two zero bytes bring a 26-byte header and QoS control to 28, or 32 with four addresses,
        // keeping the subframe 4-byte aligned.
        s.frame.push_back(0);
        s.frame.push_back(0);
        s.frame.insert(s.frame.end(), parts[i].begin(), parts[i].end());
        // Three parts get 3, 2, 1; a lone part gets 1. The count must be known first, hence the
        // separate pass.
        s.format = parts.size() == 1 ? 1 : i == 0 ? 3 : i + 1 == parts.size() ? 1 : 2;
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::vector<uint8_t>> BuildRxDataBuffers(const std::vector<uint8_t>& frame, RxMeta meta) {
    std::vector<std::vector<uint8_t>> out;
    if (IsQosData(frame)) {
        size_t hl = HeaderLength(frame);
        if (frame.size() >= hl + kQos) meta.tid = frame[hl] & 0x0F;
    }
    auto subs = SplitAmsdu(frame);
    if (subs.empty()) {
        // A 16-byte control frame leaves as 20; the four added bytes are zeros, not a computed
        // checksum.
        if (frame.size() >= 2 && ((frame[0] >> 2) & 3) == 1 && frame.size() < kHeader) {
            std::vector<uint8_t> withFcs = frame;
            withFcs.resize(frame.size() + 4, 0);
            out.push_back(Kq5210::BuildRxFrame(withFcs, meta));
            return out;
        }
        out.push_back(Kq5210::BuildRxFrame(frame, meta));
        return out;
    }
    for (auto& s : subs) {
        RxMeta m = meta;
        m.amsdu = s.format;
        out.push_back(Kq5210::BuildRxFrame(s.frame, m));
    }
    return out;
}

}  // namespace sim
