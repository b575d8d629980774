// Stand-in for Wi-Fi Direct: with no Wi-Fi Direct state there is nothing
// to shut down, reset or complete; each call is traced.
#include "Common/KqBase.h"
#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pNoa.h"
#include "Common/p2p/P2pPublicActionSm.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/P2p.h"
#include "Common/FwNeighbours.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u)", (unsigned)port->PortNumber);
    return MAC_ROLE_NONE;
}

void MlmeP2PTxDoneGoDiscoAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(status);
}

// The Wi-Fi Direct device port, when there is one, is the current port.
PPORT_BLOCK P2pGetCurrentPort(PADAPTER_BLOCK adapter) {
    return adapter != NULL && adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
}

void MlmeP2pActionAckTimers(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}

NDIS_STATUS NdisWdiSetP2pListenState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG listenState, ULONG channel,
                                     ULONG cycleMs, ULONG expectedMs) {
    KQ_UNUSED(adapter);
    if (listenState != 0 && listenState != 8 && listenState != 16 && listenState != 24) {
        DBG_WARN(DBG_COMP_P2P, "port %u: listen state %u is not one the host may set", (unsigned)port->PortNumber,
                 (unsigned)listenState);
        return NDIS_STATUS_INVALID_DATA;
    }
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u, listen %u, channel %u, %u/%u ms)", (unsigned)port->PortNumber,
                (unsigned)listenState, (unsigned)channel, (unsigned)cycleMs, (unsigned)expectedMs);
    return NDIS_STATUS_SUCCESS;
}

void NdisWdiSetP2pDeviceCapability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR capabilities, ULONG wpsVersions) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u, device capability 0x%02x, WPS versions 0x%x)",
                (unsigned)port->PortNumber, (unsigned)capabilities, (unsigned)wpsVersions);
}

void NdisWdiSetP2pGroupOwnerCapability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR capabilities,
                                       ULONG maxGroupSize) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u, group capability 0x%02x, group size %u)",
                (unsigned)port->PortNumber, (unsigned)capabilities, (unsigned)maxGroupSize);
}

NDIS_STATUS NdisWdiSetP2pSecondaryDeviceTypeList(PADAPTER_BLOCK adapter, PPORT_BLOCK port,
                                                 const WDI_P2P_DEVICE_TYPE* types, ULONG count) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(types);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u, %u secondary device types)", (unsigned)port->PortNumber,
                (unsigned)count);
    return NDIS_STATUS_SUCCESS;
}
