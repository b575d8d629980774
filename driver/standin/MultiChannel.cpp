// Stand-in for the Wi-Fi Direct multichannel operation until it is built:
// one channel only.  (Declared in platform/ndiscommon/NdisCommonControl.h
// and platform/ndis6/pci/N6PciNeighbours.h.)
#include "Common/KqBase.h"

#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"

void MultiChannelSwitchExec(PPORT_BLOCK port, PUCHAR data) {
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u, byte %u)", (unsigned)port->PortNumber, (unsigned)data[0]);
}

// The adapter's multichannel byte as a fresh adapter has it: 0.
UCHAR MultiChannelGetActiveByte(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return 0;
}
