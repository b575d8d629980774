// The control-command dispatcher.
#include "Common/KqBase.h"
#include "Common/WoWLAN.h"

#include "Common/FwCmd.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "Common/mlme/PhyMode.h"
#include "Common/TraceNames.h"
#include "platform/ndiscommon/NdisCommonControl.h"

#include "Common/TraceNames.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"   // N6PciHandleInterruptInternal
#include "platform/ndiscommon/NdisCommonHifPower.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiEvent.h"

namespace {

ULONG DataU32(const UCHAR* data) {
    ULONG v = 0;
    MemoryCopy(&v, data, sizeof(v));
    return v;
}

// The port a command's data names; NULL (traced) for a number outside 0..4
// or a port that is gone.
PPORT_BLOCK DataPort(PADAPTER_BLOCK adapter, INTERNAL_CMD_ID id, const UCHAR* data) {
    const ULONG number = DataU32(data);
    PPORT_BLOCK port = number < KQ_MAX_PORTS ? adapter->Ports[number] : NULL;
    if (port == NULL) {
        DBG_WARN(DBG_COMP_CMD, "control command 0x%08x dropped: no port %u", (unsigned)id, (unsigned)number);
    }
    return port;
}

void LinkDownWithDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    UCHAR bssid[6];
    MemoryCopy(bssid, port->CurrentBssid, sizeof(bssid));
    MemoryCopy(port->LastBssid, bssid, sizeof(bssid));
    MlmeCntLinkDown(port, 0);
    if (adapter->FwEvent.WakeReason != 0) {
        WoWLANRecordWakeEvent(adapter, adapter->FwEvent.WakeReason);
        adapter->FwEvent.WakeReason = 0;
        WoWLANIndicateWakeReason(adapter, adapter->Ports[0]);
    }
    PlatformIndicateDisassociation(adapter, port, bssid, CONTROL_LINK_DOWN_REASON, CONTROL_LINK_DOWN_CODE);
}

}  // namespace

static void RunControlCommand(PADAPTER_BLOCK adapter, PPORT_BLOCK port, INTERNAL_CMD_ID id, PUCHAR data) {
    switch (id) {
        case INTERNAL_CMD_DOT11_RESET: {
            PPORT_BLOCK target = DataPort(adapter, id, data);
            if (target != NULL) {
                NdisCommonInfoResetHandler(target);
                // A dot11 reset task handed here ends now.
                if (target->Wdi.Conn.Dot11ResetDeferred) {
                    target->Wdi.Conn.Dot11ResetDeferred = 0;
                    WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE,
                                                NDIS_STATUS_SUCCESS);
                }
            }
            break;
        }
        case INTERNAL_CMD_SET_DEFAULT_KEY_ID: {
            PPORT_BLOCK target = DataPort(adapter, id, data);
            if (target != NULL) {
                DBG_INFO(DBG_COMP_CMD, "default key id on port %u", (unsigned)target->PortNumber);
                MlmeInfoStaOidSetWEPDefaultKeyID(adapter, target);
            }
            break;
        }
        case INTERNAL_CMD_STA_PERIODIC: {
            PPORT_BLOCK port0 = adapter->Ports[0];
            if (port0 != NULL && port0->InUse) STAMlmePeriodicExec(adapter);
            break;
        }
        case INTERNAL_CMD_SET_PHY_MODE: {
            const UCHAR mode = data[0];
            DBG_INFO(DBG_COMP_CMD, "set phy mode %u %s", (unsigned)mode, GetPhyModeName(mode));
            MlmeInfoSetPhyMode(adapter, port, mode, 1);
            break;
        }
        case INTERNAL_CMD_LINK_DOWN: {
            PPORT_BLOCK target = DataPort(adapter, id, data);
            if (target != NULL) LinkDownWithDisassociation(adapter, target);
            break;
        }
        case INTERNAL_CMD_SET_POWER_BY_PORT: {
            NTSTATUS s = NdisCommonHifPciSetPowerbyPort(port, DataU32(data));
            if (!NT_SUCCESS(s)) DBG_ERROR(DBG_COMP_CMD, "power by port failed 0x%08x", (unsigned)s);
            break;
        }
        case INTERNAL_CMD_FW_CMD_ASYNC_COMPLETE:
            KqCmdCompleteAsync(adapter, data);   // a slot index, or a failed command's completion
            break;
        case INTERNAL_CMD_MULTI_CHANNEL_SWITCH:
            MultiChannelSwitchExec(port, data);
            break;
        case INTERNAL_CMD_MLME_PERIODIC:
            MlmePeriodicExecPassivLevel(adapter, port);
            break;
        case INTERNAL_CMD_DISCONNECT: {
            ULONG result1 = 0, result2 = 0;
            DisconnectRequest(adapter, port, &result1, &result2, 0, data);
            break;
        }
        case INTERNAL_CMD_ACTION_FRAME_TIMEOUT:
            WdiEventIndicationSendActionComplete(adapter, port, STATUS_UNSUCCESSFUL);
            break;
        case INTERNAL_CMD_REQUERY_NIC_CAPABILITY: {
            NTSTATUS status = KQ5210QueryNicCapability(adapter);
            if (!NT_SUCCESS(status)) {
                DBG_WARN(DBG_COMP_CMD, "capability query failed 0x%08x", (unsigned)status);
            }
            break;
        }
        case INTERNAL_CMD_INTERRUPT_PASSIVE: {
            // The chip is claimed here, where the handshake may wait; the
            // dispatch then runs at DISPATCH_LEVEL as it does from the DPC
            // (the receive path takes its locks at that level).
            if (ReadUCharAcquire(&adapter->HifPci->FwOwn) == 1) {
                NTSTATUS s = NdisCommonHifPciPmSetDriverOwn(adapter);
                if (!NT_SUCCESS(s)) DBG_ERROR(DBG_COMP_BUS, "driver own failed 0x%08x", (unsigned)s);
            }
            KIRQL old = KeRaiseIrqlToDpcLevel();
            N6PciHandleInterruptInternal(adapter);
            KeLowerIrql(old);
            break;
        }
        case INTERNAL_CMD_AP_TX_13:
        case INTERNAL_CMD_AP_PS_14:
        case INTERNAL_CMD_PEER_DELETE_29:
            // Notices the access-point and peer-deletion paths send once their
            // own work is done: nothing is left for this thread.
            DBG_INFO(DBG_COMP_CMD, "control command 0x%08x has no action, dropped", (unsigned)id);
            break;
        default:
            DBG_WARN(DBG_COMP_CMD, "control command 0x%08x has no handler, dropped", (unsigned)id);
            break;
    }
}

void NdisCommonHifControlThreadHandler(PPORT_BLOCK port, INTERNAL_CMD_ID id, PUCHAR data) {
    PADAPTER_BLOCK adapter = port->Adapter;
    // The low-power flag stands from the plain D3 until its D0: that one
    // command is what ends it.
    ULONG drop = ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_HALTING | ADAPTER_FLAG_LOW_POWER;
    if (id == INTERNAL_CMD_SET_POWER_BY_PORT) drop = ADAPTER_FLAG_HALTING;
    if (AdapterFlagTest(adapter, drop)) {
        return;
    }
    DBG_INFO(DBG_COMP_CMD, "control command 0x%08x on port %u", (unsigned)id, (unsigned)port->PortNumber);
    // Most commands read and change the port state the machines own and run
    // as one machine action.  Firmware-command completions and the passive
    // interrupt work do not: an action may be waiting on them.  Nor does a
    // power transition, which takes the gate for its own steps and waits
    // for the machines to hear the saved network's beacon.
    if (id == INTERNAL_CMD_FW_CMD_ASYNC_COMPLETE || id == INTERNAL_CMD_INTERRUPT_PASSIVE ||
        id == INTERNAL_CMD_SET_POWER_BY_PORT) {
        RunControlCommand(adapter, port, id, data);
        return;
    }
    BOOLEAN gated = MlmeActionBegin(adapter);
    RunControlCommand(adapter, port, id, data);
    MlmeActionEnd(adapter, gated);
}
