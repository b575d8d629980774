// EAPOL frames of any content behind the EAPOL LLC header, received by a
// station port in each of the states that decide where they go: up to the
// host, to the MLME queue (a WPS exchange), held as the EAP identity request
// or as the first EAPOL frame after an association; whole or in two
// fragments, protected or not.
// Input: byte 0 the port's state (see BuildRxDataAdapter), byte 1 bit 0
// send as two fragments, bit 1 protected (security mode 4, packet numbers
// from byte 2), bit 2 outside an A-MPDU (no reordering), bits 4-7 the
// fragment split point in 1/16 of the body; the rest is the EAPOL frame
// (version, type, length, body).
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_rx_data.h"

namespace {

std::vector<uint8_t> DataFrame(const UCHAR* own, uint16_t seq, uint8_t frag, bool more, bool prot,
                               const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f(24, 0);
    uint16_t fc = 0x0008 | 0x0200 | (more ? 0x0400 : 0) | (prot ? 0x4000 : 0);
    f[0] = (uint8_t)fc;
    f[1] = (uint8_t)(fc >> 8);
    memcpy(&f[4], own, 6);
    memcpy(&f[10], kqfuzz::kFuzzAp, 6);
    memcpy(&f[16], kqfuzz::kFuzzAp, 6);
    uint16_t sc = (uint16_t)((seq << 4) | frag);
    f[22] = (uint8_t)sc;
    f[23] = (uint8_t)(sc >> 8);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    kqfuzz::RxDataAdapter r = kqfuzz::BuildRxDataAdapter(data[0]);
    uint8_t how = data[1];
    uint8_t pn = data[2];
    std::vector<uint8_t> body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
    body.insert(body.end(), data + 3, data + size);
    const UCHAR* own = r.a->Ports[0]->OwnMacAddress;
    bool prot = (how & 0x02) != 0;
    sim::RxMeta meta;
    meta.wlanIndex = r.ap != nullptr ? r.ap->WlanIndex : 1;
    meta.bssidIndex = 0;
    meta.unicastToMe = true;
    meta.secMode = prot ? 4 : 0;
    if (how & 0x04) meta.dw2 |= 1u << 31;
    std::vector<std::vector<uint8_t>> frames;
    if (how & 0x01) {
        size_t cut = body.size() * (how >> 4) / 16;
        frames.push_back(DataFrame(own, 7, 0, true, prot, std::vector<uint8_t>(body.begin(), body.begin() + (long)cut)));
        frames.push_back(DataFrame(own, 7, 1, false, prot, std::vector<uint8_t>(body.begin() + (long)cut, body.end())));
    } else {
        frames.push_back(DataFrame(own, 7, 0, false, prot, body));
    }
    for (size_t i = 0; i < frames.size(); i++) {
        sim::RxMeta m = meta;
        m.hasPn = prot && pn != 0;
        m.pn = (uint64_t)pn + i;
        kqfuzz::DeliverRx(r.a, sim::Kq5210::BuildRxFrame(frames[i], m));
    }
    kqfuzz::FreeRxDataAdapter(r);
    return 0;
}
