// Data-path resources of an adapter: the frame records, transmit queues and
// TX_BUFFER free list (TX_RX_PACKET_BLOCK) and the receive pools and per-port
// receive batches (RX_PACKET_POOL_BLOCK), both hung off the adapter block.
// (Filled in by the data-path work.)
#pragma once

#include "Common/KqBase.h"

struct _TX_RX_PACKET_BLOCK {
    ULONG Placeholder;
};

struct _RX_PACKET_POOL_BLOCK {
    ULONG Placeholder;
};
