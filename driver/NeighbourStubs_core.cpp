// Stand-ins for routines of other components that the driver core calls,
// until their owners' work lands.  Each does the "nothing configured" thing.
#include "Common/KqBase.h"

#include "Common/FwCmd.h"
#include "Common/mlme/Mlme.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/wdi/WdiCapabilities.h"

// Owner: Wi-Fi Direct.  Traces the command only.
void P2PCmdHandler(PADAPTER_BLOCK adapter, PPORT_BLOCK port, INTERNAL_CMD_ID id, PUCHAR data, ULONG length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(data);
    DBG_INFO(DBG_COMP_P2P, "P2P command 0x%08x on port %u, %u bytes", (unsigned)id, (unsigned)port->PortNumber,
             (unsigned)length);
}

// Owner: host-interface facade (PCIe).  Only traces on PCIe.
NTSTATUS NdisCommonHifCreateThread(PHIF_PCI_CONTEXT bus) {
    KQ_UNUSED(bus);
    DBG_FUNC_ENTRY();
    DBG_FUNC_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// Owner: host-interface facade (PCIe).  Only traces on PCIe.
void NdisCommonHifExitThread(PHIF_PCI_CONTEXT bus) {
    KQ_UNUSED(bus);
    DBG_FUNC_ENTRY();
    DBG_FUNC_EXIT(STATUS_SUCCESS);
}
