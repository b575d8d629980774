// EDCA parameters and protection of the link.
#include "Common/KqBase.h"

#include "Common/FwCmdBuilder.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/PhyMode.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

void SendEdca(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const EDCA_PARAMETERS* edca, UCHAR useWmm) {
    FW_EDCA_PARAMS fw;
    MemoryZero(&fw, sizeof(fw));
    for (ULONG ac = 0; ac < EDCA_AC_COUNT; ac++) {
        fw.Aifsn[ac] = edca->Aifsn[ac];
        fw.EcwMin[ac] = edca->CwMin[ac];
        fw.EcwMax[ac] = edca->CwMax[ac];
        fw.Txop[ac] = edca->Txop[ac];
        fw.Acm[ac] = edca->Acm[ac];
    }
    fw.UseWmm = useWmm ? 1 : 0;
    NTSTATUS status = KqCmdSetEdcaParms(adapter, port, &fw);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_MLME, "EDCA command failed 0x%08x", (unsigned)status);
    }
}

}  // namespace

void AsicSetEdcaParm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const EDCA_PARAMETERS* edca, UCHAR useWmm) {
    if (port == NULL) {
        DBG_WARN(DBG_COMP_MLME, "EDCA without a port");
        return;
    }
    if (edca != NULL && edca->Valid) {
        if (useWmm) port->PortFlags |= PORT_FLAG_WMM;
        if (adapter->AdapterMode == 0 && (port->PortFlags & PORT_FLAG_STA_CONNECTED) != 0) {
            PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
            if (ap == NULL) {
                DBG_WARN(DBG_COMP_MLME, "port %u: no access-point entry for WMM", (unsigned)port->PortNumber);
                return;
            }
            ap->FlagWord |= MAC_FLAG_WMM;
        }
        MemoryCopy(&port->Link.Edca, edca, sizeof(*edca));
    } else {
        port->PortFlags &= ~PORT_FLAG_WMM;
        for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL; e = e->Next) e->FlagWord &= ~MAC_FLAG_WMM;
        MemoryZero(&port->Link.Edca, sizeof(port->Link.Edca));
    }
    // The firmware hears of every record given, valid or not, so that it
    // drops parameters the port no longer uses.
    if (edca != NULL) SendEdca(adapter, port, edca, useWmm);
}

void AsicUpdateProtect(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* htOperation, UCHAR erpFlags,
                       UCHAR noProtection, UCHAR dualCts) {
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    const UCHAR htProtection = htOperation != NULL ? (UCHAR)(htOperation[2] & 3u) : 0;
    const UCHAR htInfo = htOperation != NULL ? htOperation[1] : noProtection;
    if (htProtection == 3) port->Link.NonHtMixed = 1;
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    if (entry == NULL) return;
    if (noProtection) {
        entry->ErpProtection = 0;
    } else if (erpFlags & 1u) {
        entry->ErpProtection = 1;
    }
    if (port->WirelessMode >= PHY_11ABGN_MIXED && port->WirelessMode <= PHY_11VHT5G_ONLY) {
        entry->HtProtectionMode = htProtection;
        entry->DualCtsProtection = dualCts ? 1 : 0;
        entry->Rifs = (UCHAR)((htInfo >> 3) & 1u);
    } else {
        entry->HtProtectionMode = 0;
        entry->DualCtsProtection = 2;
        entry->Rifs = 0;
    }
}
