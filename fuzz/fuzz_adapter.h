// An adapter set up by hand for the receive-side fuzz targets: ports 0..n-1
// (station, Wi-Fi Direct client, soft AP, Wi-Fi Direct device), the MLME
// with its machines, and a regulatory list of the channels given.
//
// The targets take one with AcquireMlmeAdapter and give it back with
// ReleaseMlmeAdapter.  By default one adapter serves every input: it is
// built once, its bytes (adapter and ports) are saved, and after each input
// they are written back, once the pool's outstanding blocks are back to
// what the built adapter held.  An input that leaves blocks behind gets its
// adapter freed whole (so libFuzzer's leak check sees what the teardown
// misses) and the next input a new one.  With KQ_FUZZ_FRESH=1 in the
// environment every input builds its own adapter and frees it, so that a
// crash reproduces from its single input whatever ran before.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/ap/MacTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

namespace kqfuzz {

// `preparePort` (may be null) fills a port's own fields before the MLME
// initialises it.
inline PADAPTER_BLOCK BuildMlmeAdapter(ULONG portCount, const UCHAR* channels, ULONG channelCount,
                                       void (*preparePort)(PPORT_BLOCK port) = nullptr) {
    static const ULONG kTypes[4][2] = {{PORT_TYPE_STATION, PORT_SUBTYPE_STATION},
                                       {PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT},
                                       {PORT_TYPE_SOFT_AP, PORT_SUBTYPE_SOFT_AP},
                                       {PORT_TYPE_P2P_DEVICE, PORT_SUBTYPE_P2P_DEVICE}};
    if (portCount > 4) portCount = 4;
    auto* a = static_cast<PADAPTER_BLOCK>(calloc(1, sizeof(ADAPTER_BLOCK)));
    for (ULONG n = 0; n < portCount; n++) {
        auto* p = static_cast<PPORT_BLOCK>(calloc(1, sizeof(PORT_BLOCK)));
        p->Adapter = a;
        p->PortNumber = n;
        p->PortType = kTypes[n][0];
        p->SubMode = kTypes[n][1];
        p->InUse = 1;
        if (preparePort != nullptr) preparePort(p);
        a->Ports[n] = p;
    }
    a->NumberOfPorts = portCount;
    NdisInitializeEvent(&a->MlmeThread.WakeEvent);
    (void)MlmeSyncInitMacTabPool(a);
    cnmInitBssInfo(a);
    (void)MlmeInit(a);
    for (ULONG n = 1; n < portCount; n++) (void)MlmePortInit(a, a->Ports[n]);
    for (ULONG i = 0; i < channelCount; i++) {
        a->RegDomain.ChannelList.Entries[a->RegDomain.ChannelList.Count++].Channel = channels[i];
    }
    return a;
}

// Undoes BuildMlmeAdapter: the ports' machines and timers, the MLME, the MAC
// table pool, the ports and the adapter.
inline void FreeMlmeAdapter(PADAPTER_BLOCK a) {
    for (ULONG n = a->NumberOfPorts; n-- > 1;) {
        MlmePortFreeTimer(a, a->Ports[n]);
    }
    MlmeHalt(a, a->Ports[0]);
    PlatformFreeTimer(&a->Mlme.SerCheckTxStopTimer);
    MlmeSyncFreeMacTabPool(a);
    for (ULONG n = 0; n < a->NumberOfPorts; n++) free(a->Ports[n]);
    free(a);
}

// Set KQ_FUZZ_FRESH=1 for an adapter of its own per input.
inline bool FreshPerInput() {
    static const bool fresh = [] {
        const char* v = getenv("KQ_FUZZ_FRESH");
        return v != nullptr && v[0] != '\0' && v[0] != '0';
    }();
    return fresh;
}

struct SavedAdapter {
    PADAPTER_BLOCK adapter = nullptr;
    ADAPTER_BLOCK* bytes = nullptr;
    PORT_BLOCK* portBytes[4] = {};
    int64_t blocks = 0;
};
inline SavedAdapter& Saved() {
    static SavedAdapter s;
    return s;
}

inline PADAPTER_BLOCK AcquireMlmeAdapter(ULONG portCount, const UCHAR* channels, ULONG channelCount,
                                         void (*preparePort)(PPORT_BLOCK port) = nullptr) {
    if (FreshPerInput()) return BuildMlmeAdapter(portCount, channels, channelCount, preparePort);
    SavedAdapter& s = Saved();
    if (s.adapter != nullptr) return s.adapter;
    s.adapter = BuildMlmeAdapter(portCount, channels, channelCount, preparePort);
    s.bytes = static_cast<ADAPTER_BLOCK*>(malloc(sizeof(ADAPTER_BLOCK)));
    memcpy(s.bytes, s.adapter, sizeof(ADAPTER_BLOCK));
    for (ULONG n = 0; n < s.adapter->NumberOfPorts; n++) {
        s.portBytes[n] = static_cast<PORT_BLOCK*>(malloc(sizeof(PORT_BLOCK)));
        memcpy(s.portBytes[n], s.adapter->Ports[n], sizeof(PORT_BLOCK));
    }
    s.blocks = ossim::PoolOutstandingBlocks();
    return s.adapter;
}

inline void ReleaseMlmeAdapter(PADAPTER_BLOCK a) {
    SavedAdapter& s = Saved();
    if (FreshPerInput() || a != s.adapter) {
        FreeMlmeAdapter(a);
        return;
    }
    if (ossim::PoolOutstandingBlocks() != s.blocks) {
        // The input kept something: the teardown frees it (or the leak
        // check names it), and the next input starts from a new adapter.
        FreeMlmeAdapter(a);
        free(s.bytes);
        for (PORT_BLOCK*& p : s.portBytes) {
            free(p);
            p = nullptr;
        }
        s = SavedAdapter{};
        return;
    }
    for (ULONG n = 0; n < s.bytes->NumberOfPorts; n++) memcpy(s.bytes->Ports[n], s.portBytes[n], sizeof(PORT_BLOCK));
    memcpy(a, s.bytes, sizeof(ADAPTER_BLOCK));
}

// The input's bytes from `from` on in a heap buffer of exactly their size,
// so that any over-read shows; the caller frees it.
inline UCHAR* ExactCopy(const uint8_t* data, size_t size, size_t from, size_t* len) {
    *len = size > from ? size - from : 0;
    auto* copy = static_cast<UCHAR*>(malloc(*len ? *len : 1));
    if (*len) memcpy(copy, data + from, *len);
    return copy;
}

// What the os layer keeps of one input: the trace ring and the verifier's
// reports.  Cleared after every input.
inline void EndInput() {
    ossim::ClearTrace();
    ossim::ClearReports();
}

}  // namespace kqfuzz
