// What the KQ5210 writes into RX ring 0 for a data frame it heard: one
// buffer per MSDU.  A QoS data frame whose A-MSDU bit is set is split into
// its subframes, each written as the MPDU's header and QoS control, two
// bytes of padding, and that subframe (its 14-byte header and MSDU, without
// the padding to the next one), marked in DW1 bits 24-25 as first (3),
// middle (2) or last (1); the TID comes from the QoS control.  A subframe
// whose announced length runs past the MPDU ends the split (the chip writes
// what it has: the rest of the MPDU as the last subframe, for the driver to
// judge).  A control frame shorter than a three-address header (a
// BlockAckReq) is written with its 4-byte frame check sequence behind it.
// Any other frame is one buffer as BuildRxFrame writes it.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/chip/Kq5210Model.h"

namespace sim {

std::vector<std::vector<uint8_t>> BuildRxDataBuffers(const std::vector<uint8_t>& frame, RxMeta meta);

// Only the splitting: the per-subframe 802.11 frames and their formats.
struct RxSubframe {
    std::vector<uint8_t> frame;
    uint8_t format = 0;
};
std::vector<RxSubframe> SplitAmsdu(const std::vector<uint8_t>& mpdu);

}  // namespace sim
