// Fuzzes Wi-Fi Direct probe requests on the device port: the probe-request
// parser on a buffer of exactly the frame's size, the idle sync machine's
// hand-over to the device port (which answers while it listens), and the
// same request answered by a running group owner.
// Input: byte 0 bits 0-2 the device's discovery state (disabled, listen
// only, idle, searching, listening, ...), bit 3 NDIS 6.30 (the host's
// probe-response elements then stand for the device's WPS element), bit 4 a
// WPS run as registrar on the group owner, bit 5 a requested password id,
// bit 6 the WPS test bed, bit 7 the channel left to choose; byte 1 how many
// of the following bytes are also the host's probe-response elements; the
// bytes from 2 on are the request's elements behind a 24-byte header.  The parser's lengths must
// stay within its buffers, and each input leaves the adapter as it found it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/mlme/MlmeApFrames.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeSyncIdle.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pProbe.h"
#include "fuzz/fuzz_adapter.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/Wdi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    static const UCHAR kChannels[3] = {1, 6, 11};
    static const ULONG kDiscovery[8] = {P2P_DISABLE, P2P_ENABLE_LISTEN_ONLY, P2P_IDLE, P2P_SEARCH,
                                        P2P_LISTEN,  P2P_LISTEN,             P2P_IDLE, P2P_SEARCH_COMPLETE};
    PADAPTER_BLOCK a = kqfuzz::AcquireMlmeAdapter(4, kChannels, 3);
    auto* p2p = static_cast<PP2P_CONTEXT>(calloc(1, sizeof(P2P_CONTEXT)));
    NDIS6_LAYER_BLOCK ndis{};
    a->P2p = p2p;
    a->Ndis6Layer = &ndis;
    ndis.NdisVersion = (data[0] & 0x08) ? NDIS_VERSION_6_30 : 0x00060014u;
    a->Registry.Working.WscVersion = 0x20;
    a->Registry.Working.Wsc20Testbed = (data[0] & 0x40) ? 9u : 8u;
    PPORT_BLOCK device = a->Ports[3];
    PPORT_BLOCK go = a->Ports[2];
    p2p->DevicePort = device;
    device->P2p.DiscoveryState.Store(kDiscovery[data[0] & 7]);
    device->P2p.ListenChannel = 6;
    device->P2p.DeviceNameLength = 200;   // more than the name holds: cut at 32
    device->P2p.RequestedPasswordId = (data[0] & 0x20) ? 0x0004 : 0xFFFF;
    go->SubMode = PORT_SUBTYPE_P2P_GO;
    go->Mlme.GoStarted = 1;
    go->Channel = 6;
    go->P2p.GroupSsidLength = 200;
    go->P2p.RequestedPasswordId = device->P2p.RequestedPasswordId;
    if (data[0] & 0x10) {
        go->Mlme.WpsState = 5;
        go->Mlme.Wsc.Role = 2;
    }

    // The host's probe-response elements, taken from the input.
    size_t hostLength = data[1];
    if (hostLength > size - 2) hostLength = size - 2;
    UCHAR* host = static_cast<UCHAR*>(malloc(hostLength ? hostLength : 1));
    if (hostLength) memcpy(host, data + 2, hostLength);
    for (PPORT_BLOCK p : {device, go}) {
        p->Ie[WDI_PORT_IE_PROBE_RESPONSE].Buffer = hostLength ? host : nullptr;
        p->Ie[WDI_PORT_IE_PROBE_RESPONSE].Length = (ULONG)hostLength;
    }

    size_t bodyLength = 0;
    UCHAR* body = kqfuzz::ExactCopy(data, size, 2, &bodyLength);
    const size_t length = 24 + bodyLength;
    if (length <= MAX_MLME_MSG_LEN) {
        auto* frame = static_cast<UCHAR*>(malloc(length));
        memset(frame, 0, 24);
        frame[0] = 0x40;
        memset(frame + 4, 0xFF, 6);
        frame[10] = 0x02;
        frame[15] = data[0];
        memset(frame + 16, 0xFF, 6);
        if (bodyLength) memcpy(frame + 24, body, bodyLength);

        UCHAR ta[6], ssid[32] = {0}, ssidLength = 0;
        ULONG p2pLength = 0, wpsLength = 0;
        auto* p2pBuffer = static_cast<UCHAR*>(malloc(P2P_PROBE_P2P_BUFFER_SIZE));
        auto* wpsBuffer = static_cast<UCHAR*>(malloc(P2P_PROBE_WPS_BUFFER_SIZE));
        (void)P2pParseProbeReq(a, device, frame, (ULONG)length, ta, ssid, &ssidLength, &p2pLength, p2pBuffer,
                               &wpsLength, wpsBuffer);
        if (p2pLength > P2P_PROBE_P2P_BUFFER_SIZE || wpsLength > P2P_PROBE_WPS_BUFFER_SIZE || ssidLength > 32) abort();
        free(p2pBuffer);
        free(wpsBuffer);

        auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
        e->PortNum = device->PortNumber;
        e->MsgLen = (ULONG)length;
        e->Channel = (data[0] & 0x80) ? 0 : 6;
        memcpy(e->Msg, frame, length);
        const ULONG used = a->Mlme.BufferPool.UsedBlocks;
        MlmeSyncPeerProbeReqAction(a, e);
        // The adapter has no bus: an answer handed to the send path stays in
        // the pool's used list (the newest at its tail).  Give it back.
        while (a->Mlme.BufferPool.UsedBlocks > used) {
            PMLME_BUFFER b = CONTAINING_RECORD(a->Mlme.BufferPool.UsedList.Blink, MLME_BUFFER, Link);
            MlmeFreeMemory(a, b->Frame);
        }

        // The group owner's answer to the same request.
        PUCHAR rsp = nullptr;
        if (NT_SUCCESS(MlmeAllocateMemoryEx(a, 0, &rsp)) && rsp != nullptr) {
            ULONG n = 0;
            (void)MgntPktConstructAPProbRspFrame(a, go, frame, (ULONG)length, frame + 10, rsp, &n);
            if (n > MLME_BUFFER_SIZE) abort();
            MlmeFreeMemory(a, rsp);
        }
        free(e);
        free(frame);
    }
    free(body);
    for (PPORT_BLOCK p : {device, go}) {
        p->Ie[WDI_PORT_IE_PROBE_RESPONSE].Buffer = nullptr;
        p->Ie[WDI_PORT_IE_PROBE_RESPONSE].Length = 0;
    }
    free(host);
    a->P2p = nullptr;
    a->Ndis6Layer = nullptr;
    free(p2p);
    kqfuzz::ReleaseMlmeAdapter(a);
    kqfuzz::EndInput();
    return 0;
}
