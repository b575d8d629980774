// The P2P command thread "P2PCmdThread": runs the Wi-Fi Direct internal
// commands (bit 29 of the id) one at a time in queue order.
#include "Common/KqBase.h"
#include "Common/p2p/P2pContext.h"

#include "platform/ndis6/Ndis6Adapter.h"

namespace {

// The Wi-Fi Direct commands wait while the device is removed or asleep.
constexpr ULONG kP2pCmdRefused = ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_HALTING | ADAPTER_FLAG_LOW_POWER;

BOOLEAN ThreadsHalted(const ADAPTER_BLOCK* adapter) { return ReadUCharAcquire(&adapter->HaltFlag) != 0; }

}  // namespace

// Passive level.  The queue is drained before each wait and after each wake;
// once the threads are halted the remaining commands go back to the pool
// without running.
void KQ_API P2PCmdThread(PVOID context) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    PP2P_CONTEXT p2p = adapter->P2p;
    KeSetPriorityThread(KeGetCurrentThread(), PLATFORM_THREAD_PRIORITY);
    for (;;) {
        PINTERNAL_CMD cmd;
        while ((cmd = KqDequeueInternalCmd(&p2p->CmdQueue)) != NULL) {
            if (!ThreadsHalted(adapter) && !AdapterFlagTest(adapter, kP2pCmdRefused)) {
                PPORT_BLOCK port = cmd->PortNumber < KQ_MAX_PORTS ? adapter->Ports[cmd->PortNumber] : NULL;
                if (port != NULL) {
                    P2PCmdHandler(adapter, port, cmd->Id, cmd->Data, cmd->Length);
                } else {
                    DBG_WARN(DBG_COMP_P2P, "command 0x%08x dropped: no port %u", (unsigned)cmd->Id,
                             (unsigned)cmd->PortNumber);
                }
            } else {
                DBG_INFO(DBG_COMP_P2P, "command 0x%08x dropped: adapter halting, removed or asleep", (unsigned)cmd->Id);
            }
            KqReturnInternalCmdBuffer(adapter, cmd);
        }
        if (ThreadsHalted(adapter)) break;
        PlatformWaitEvent(&p2p->CmdThread.WakeEvent, 0);
    }
}
