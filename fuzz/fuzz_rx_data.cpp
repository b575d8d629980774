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
    kqfuzz::DeliverRecords(r.a, data, size, 1, r.ap != nullptr ? r.ap->WlanIndex : 1);
    kqfuzz::FreeRxDataAdapter(r);
    return 0;
}
