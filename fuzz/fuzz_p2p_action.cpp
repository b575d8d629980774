// Fuzzes the readers of received Wi-Fi Direct frames: the P2P public action
// frame reader, the Wi-Fi Direct action frame reader (category 127), the
// four GAS checks, and the handlers that take them: the public action entry, GAS requests and
// answers, notice of absence and presence requests on the client port.
// Input: byte 0 the port (0 station, 1 Wi-Fi Direct client, 2 soft AP, 3
// device), bit 0 of byte 1 the client in operation, byte 2 the peer index
// the checks get; the rest is the frame (at most 2,048 bytes go to the
// handlers).  The readers get the frame in a buffer of its exact size; what
// they report must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/p2p/P2pAction.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGas.h"
#include "Common/p2p/P2pPublicAction.h"
#include "fuzz/fuzz_adapter.h"

namespace {

void Inside(const UCHAR* p, ULONG n, const UCHAR* frame, size_t length) {
    if (p == nullptr) return;
    if (p < frame || p + n > frame + length) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const UCHAR kChannels[3] = {1, 6, 11};
    PADAPTER_BLOCK a = kqfuzz::AcquireMlmeAdapter(4, kChannels, 3);
    P2P_CONTEXT* context = static_cast<P2P_CONTEXT*>(calloc(1, sizeof(P2P_CONTEXT)));
    a->P2p = context;
    a->P2p->DevicePort = a->Ports[3];
    P2pPeerTabInit(a);
    ULONG portNumber = data[0] & 3u;
    PPORT_BLOCK port = a->Ports[portNumber];
    port->P2p.P2pState = (data[1] & 1) ? P2P_I_AM_CLIENT_OP : P2P_CONNECT_IDLE;
    UCHAR peerIndex = data[2];
    size_t length = 0;
    UCHAR* frame = kqfuzz::ExactCopy(data, size, 3, &length);

    P2P_PA_FRAME pa;
    if (NT_SUCCESS(P2pPublicActionParse(frame, (ULONG)length, &pa))) {
        Inside(pa.Elements, pa.ElementsLength, frame, length);
        Inside(pa.Sender, 6, frame, length);
    }
    P2P_ACTION_FRAME wfa;
    if (NT_SUCCESS(P2pActionFrameParse(frame, (ULONG)length, &wfa))) {
        Inside(wfa.Noa, wfa.NoaLength, frame, length);
        if (wfa.Noa != nullptr && (wfa.NoaLength < 2 || (wfa.NoaLength - 2) % 13 != 0)) abort();
    }
    UCHAR id = 0;
    (void)GasInitialReqCheck(frame, (ULONG)length, &id);
    (void)GasInitialRspCheck(a, port, frame, (ULONG)length, peerIndex);
    (void)GasComebackReqCheck(frame, (ULONG)length);
    (void)GasComebackRspCheck(a, frame, (ULONG)length, peerIndex);

    // The handlers, through a queue element as the MLME hands them over.
    if (length <= MAX_MLME_MSG_LEN) {
        auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
        e->PortNum = portNumber;
        e->MsgLen = (ULONG)length;
        if (length != 0) memcpy(e->Msg, frame, length);
        P2PPublicAction(a, e);
        PeerGasInitialReqAction(a, e);
        PeerGasInitialRspAction(a, e);
        PeerGasComebackReqAction(a, e);
        PeerGasComebackRspAction(a, e);
        P2pActionPeerNoaAction(a, e);
        P2pActionPeerPresReqAction(a, e);
        P2pActionPeerPresRspAction(a, e);
        P2pActionPeerGoDiscoReqAction(a, e);
        free(e);
    }
    if (port->P2pFrames.ComebackPeerIndex >= P2P_PEER_TABLE_SIZE) abort();
    free(frame);
    a->P2p = nullptr;
    free(context);
    kqfuzz::ReleaseMlmeAdapter(a);
    kqfuzz::EndInput();
    return 0;
}
