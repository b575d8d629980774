// The simulation's side of the NDIS packet descriptors: per-pool accounting
// and the sink that receives what the driver indicates.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "os/ndis_nbl.h"

namespace ossim {

struct NblPoolInfo {
    NDIS_HANDLE handle = nullptr;
    uint32_t tag = 0;
    bool lists = false;          // a NET_BUFFER_LIST pool (else a NET_BUFFER pool)
    bool withNetBuffer = false;  // lists carry a NET_BUFFER of their own
    int64_t outstanding = 0;     // descriptors allocated and not freed
    int64_t allocated = 0;       // descriptors ever allocated
    int64_t peak = 0;
};
// Every pool that exists now.
std::vector<NblPoolInfo> NblPools();
// The pool `handle` (handle nullptr when it does not exist).
NblPoolInfo NblPool(NDIS_HANDLE handle);
// MDLs allocated with NdisAllocateMdl and not freed.
int64_t MdlsOutstanding();

// Where NdisMIndicateReceiveNetBufferLists delivers (nullptr: nowhere; the
// lists then stay with the caller's pending count, as with a host that
// never returns them).
using ReceiveSink =
    std::function<void(NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port,
                       ULONG count, ULONG flags)>;
void SetReceiveSink(ReceiveSink sink);

// The bytes a NET_BUFFER describes (its MDL chain from the data offset).
std::vector<uint8_t> NetBufferBytes(const NET_BUFFER* nb);

}  // namespace ossim
