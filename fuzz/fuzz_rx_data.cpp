// Received data frames of any shape after a well-formed receive descriptor,
// through the station receive data path: QoS, A-MSDU (split as the chip
// splits it) and two-MSDU framing, the data-frame checks, EAPOL and WPS
// handling, defragmentation and block-ack reordering (agreements on TIDs 0
// and 5, so that a run of frames moves windows, fills and flushes buffers).
// Input: byte 0 the port's state (see BuildRxDataAdapter), then records of
// {u16 frame length, 4 descriptor bytes, frame}: descriptor byte 0 bits 0-3
// security mode, 4-5 key index, 6 unicast to us, 7 no reordering; byte 1 the
// packet number's low byte (0: none); byte 2 bits 0-1 A-MSDU format when
// bit 2 is set (else as the chip splits), bit 3 WLAN index unknown (0xFF),
// bits 4-7 the TID; byte 3 bit 0 BSSID index 15, bit 1 a BlockAckReq-sized
// frame goes in as a control frame unchanged.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_rx_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    kqfuzz::RxDataAdapter r = kqfuzz::BuildRxDataAdapter(data[0]);
    size_t at = 1;
    int frames = 0;
    while (at + 6 <= size && frames < 64) {
        size_t len = (size_t)(data[at] | (data[at + 1] << 8));
        const uint8_t* m = data + at + 2;
        at += 6;
        if (len > size - at) len = size - at;
        std::vector<uint8_t> frame(data + at, data + at + len);
        at += len;
        frames++;
        sim::RxMeta meta;
        meta.secMode = m[0] & 0x0F;
        meta.keyIndex = (m[0] >> 4) & 3;
        meta.unicastToMe = (m[0] & 0x40) != 0;
        if (m[0] & 0x80) meta.dw2 |= 1u << 31;
        meta.hasPn = m[1] != 0;
        meta.pn = m[1];
        meta.wlanIndex = (m[2] & 0x08) ? 0xFF : (r.ap != nullptr ? r.ap->WlanIndex : 1);
        meta.tid = m[2] >> 4;
        meta.bssidIndex = (m[3] & 1) ? 15 : 0;
        std::vector<std::vector<uint8_t>> buffers;
        if (m[2] & 0x04) {
            meta.amsdu = m[2] & 3;
            buffers.push_back(sim::Kq5210::BuildRxFrame(frame, meta));
        } else {
            buffers = sim::BuildRxDataBuffers(frame, meta);
        }
        for (auto& b : buffers) kqfuzz::DeliverRx(r.a, b);
    }
    kqfuzz::FreeRxDataAdapter(r);
    return 0;
}
