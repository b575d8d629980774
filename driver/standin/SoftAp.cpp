// Stand-in for the access point's peer machines not built yet: no peer ages
// out, its received frames are dropped; the RSN element knows WPA2-PSK with
// CCMP only and the beacon is the group owner's own template.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"
#include "Common/p2p/P2pBeacon.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "standin/SoftAp.h"

void ApAgeoutPeerRequest(PADAPTER_BLOCK adapter, UCHAR staRecIndex) {
    KQ_UNUSED(adapter);
    DBG_INFO(DBG_COMP_AP, "idle client %u reported; no soft AP to remove it", staRecIndex);
}

void ResetBssIndexRecord(PADAPTER_BLOCK adapter, UCHAR recordNumber) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(recordNumber);
}

void ApDataCommonRxPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header,
                          PUCHAR body, USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                          ULONG64 packetNumber) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(descriptor);
    KQ_UNUSED(header);
    KQ_UNUSED(body);
    KQ_UNUSED(padding);
    KQ_UNUSED(buffer);
    KQ_UNUSED(signal);
    DBG_INFO(DBG_COMP_AP, "access-point frame on port %u, %u bytes, PN 0x%llx: no soft-AP receive yet",
             (unsigned)port->PortNumber, (unsigned)length, (unsigned long long)packetNumber);
}

void ApSetRsnIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG authMode, ULONG cipher) {
    KQ_UNUSED(adapter);
    P2P_GO_PORT_STATE* go = &port->Go;
    MemoryZero(go->RsnBody, sizeof(go->RsnBody));
    go->RsnLength = 0;
    if (authMode != 7 || cipher != 4) {
        if (authMode != 1) {
            DBG_WARN(DBG_COMP_AP, "port %u: no RSN element for authentication %u cipher %u yet",
                     (unsigned)port->PortNumber, (unsigned)authMode, (unsigned)cipher);
        }
        return;
    }
    // Version 1; group CCMP; one pairwise CCMP; one AKM PSK; no capabilities.
    static const UCHAR kWpa2PskCcmp[20] = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                                           0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
    MemoryCopy(go->RsnBody, kWpa2PskCcmp, sizeof(kWpa2PskCcmp));
    go->RsnLength = sizeof(kWpa2PskCcmp);
}

void MgntPktSendBeacon(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    if (port->PortType == PORT_TYPE_P2P_GO && port->Go.GoStarted == 1) {
        ULONG length = 0;
        (void)P2pMakeBssBeacon(port, 0, &length);
    }
}
