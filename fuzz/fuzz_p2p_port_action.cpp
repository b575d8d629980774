// Fuzzes the driver's own answers to received Wi-Fi Direct frames on the
// ports that run them: the public action dispatch of a Wi-Fi Direct port
// (P2P public action frames to the driver-run handlers, GAS to service
// discovery), the station classifier's category-127 routing of a client
// port into the Wi-Fi Direct action machine, and the device discoverability
// pass that answers what a handler kept.
// Input: byte 0 bits 0-1 the port (1 Wi-Fi Direct client, 3 device; 0 and 2
// as 1 and 3), bit 2 a group owner runs on it, bit 3 the certification
// mode, bit 4 the sender has a MAC table entry; byte 1 the port's P2P state
// (an index into the states the handlers test); byte 2 the chosen device
// password id; byte 3 the own intent; the rest is the frame (at most 2,048
// bytes go to the handlers).  Nothing may read past the frame, leak or
// leave a peer or port index outside its table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/mlme/MlmeServices.h"
#include "Common/p2p/P2pAction.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pPublicActionRx.h"
#include "fuzz/fuzz_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static const UCHAR kChannels[3] = {1, 6, 11};
    static const ULONG kStates[] = {0, 13, 14, 15, 16, 17, 18, 23, 24, 27, 29, 30, 41};
    static const USHORT kPasswordIds[] = {0xFFFF, 0, 1, 4, 5};
    PADAPTER_BLOCK a = kqfuzz::AcquireMlmeAdapter(4, kChannels, 3);
    P2P_CONTEXT* context = static_cast<P2P_CONTEXT*>(calloc(1, sizeof(P2P_CONTEXT)));
    a->P2p = context;
    a->P2p->DevicePort = a->Ports[3];
    P2pPeerTabInit(a);
    ULONG portNumber = (data[0] & 1u) != 0 ? 3u : 1u;
    PPORT_BLOCK port = a->Ports[portNumber];
    port->P2p.DevicePortNumber = 3;
    a->Ports[3]->P2p.DiscoveryState.Store(P2P_IDLE);
    if ((data[0] & 4u) != 0) {
        port->SubMode = PORT_SUBTYPE_P2P_GO;
        a->P2p->Flags |= 0x10u;
    }
    a->Registry.CertReg = (data[0] & 8u) != 0 ? 1u : 0u;
    port->P2p.P2pState = kStates[data[1] % (sizeof kStates / sizeof kStates[0])];
    port->P2p.RequestedPasswordId = kPasswordIds[data[2] % (sizeof kPasswordIds / sizeof kPasswordIds[0])];
    port->P2p.GoIntent = (UCHAR)(data[3] % 17u);
    size_t length = 0;
    UCHAR* frame = kqfuzz::ExactCopy(data, size, 4, &length);

    if (length <= MAX_MLME_MSG_LEN) {
        auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
        e->PortNum = portNumber;
        e->MsgLen = (ULONG)length;
        e->Wcid = (data[0] & 16u) != 0 ? 1 : 0xFF;
        if (length != 0) memcpy(e->Msg, frame, length);
        // Public action frames as the action machine's idle row takes them.
        e->Machine = ACTION_STATE_MACHINE_ID;
        e->MsgType = ACTION_MSG_PUBLIC;
        ActionIdleHandler(a, e);
        // A second frame of the same exchange finds the state the first left.
        ActionIdleHandler(a, e);
        // Category 127 on the port, as the classifier routes it.
        ULONG machine = 0, msg = 0;
        if (StaClassifyRxMgmtFrame(a, port, frame, (ULONG)length, &machine, &msg) &&
            machine == P2P_ACTION_STATE_MACHINE) {
            e->Machine = machine;
            e->MsgType = msg;
            switch (msg) {
            case P2P_ACTION_MSG_PEER_NOA: P2pActionPeerNoaAction(a, e); break;
            case P2P_ACTION_MSG_PEER_PRESENCE_REQ: P2pActionPeerPresReqAction(a, e); break;
            case P2P_ACTION_MSG_PEER_PRESENCE_RSP: P2pActionPeerPresRspAction(a, e); break;
            default: P2pActionPeerGoDiscoReqAction(a, e); break;
            }
        }
        free(e);
    }
    for (int i = 0; i < 21; i++) P2pDeviceDiscoverabilityPass(a);
    const P2P_FORMATION_STATE* f = &port->P2pForm;
    if (f->NegotiationPeer != 255 && f->NegotiationPeer >= P2P_PEER_TABLE_SIZE) abort();
    if (f->ProvisioningPeer != 255 && f->ProvisioningPeer >= P2P_PEER_TABLE_SIZE) abort();
    if (port->P2p.GroupSsidLength > P2P_SSID_MAX) abort();
    free(frame);
    a->P2p = nullptr;
    free(context);
    kqfuzz::ReleaseMlmeAdapter(a);
    kqfuzz::EndInput();
    return 0;
}
