// Least forms of the services around the MLME core (see MlmeServices.h):
// the machine builders build full-size tables of `Drop` with initial state
// 0 and base 0, exactly as the real builders start before they set their
// actions, so the queue, the handler and the traces behave as they will.
#include "Common/KqBase.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/MlmeFrame.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

static void BuildDropTable(PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table, ULONG id, ULONG nrState, ULONG nrMsg) {
    StateMachineInit(machine, table, nrState, nrMsg, Drop, 0, 0);
    StateMachineSetNames(machine, id, MlmeMachineNames(id));
}


// The action-frame machine's rows: one constant table for all ports.
static const ACTION_STATE_ENTRY g_ActionStateTable[3] = {
    {ACTION_STATE_IDLE, NULL, ActionIdleHandler, NULL},
    {ACTION_STATE_SENT, ActionSentEntry, ActionSentHandler, ActionSentExit},
    {ACTION_STATE_WAIT_RESPONSE, ActionWaitResponseEntry, ActionWaitResponseHandler, ActionWaitResponseExit},
};

void ActionStateMachineInit(PADAPTER_BLOCK, PPORT_BLOCK port, PACTION_STATE_MACHINE machine) {
    machine->Owner = port;
    machine->RowCount = KQ_ARRAY_SIZE(g_ActionStateTable);
    machine->CurrState = ACTION_STATE_IDLE;
    machine->Table = g_ActionStateTable;
}
// The rows' handlers are the action-frame machine's (MlmeAction.cpp).


void P2pActionStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table) {
    BuildDropTable(machine, table, P2P_ACTION_STATE_MACHINE, P2P_ACTION_NR_STATE, P2P_ACTION_NR_MSG);
    StateMachineSetAction(machine, 0, 4, StateMachineNoAction);
}
#define KQ_NOOP_TIMER_CALLBACK(name) \
    void KQ_API name(PVOID, PVOID, PVOID, PVOID) {}
KQ_NOOP_TIMER_CALLBACK(MultiChannelSwitchTimerCallback)
KQ_NOOP_TIMER_CALLBACK(MlmeAssocConnectionReqDelayTimerCallback)
KQ_NOOP_TIMER_CALLBACK(SendBeaconTimerNoAction)
// SerCheckTxStopTimeOut is chip support's (hal/chip/Kq5210Chip.cpp); the
// Wi-Fi Direct listen timers are the listen state's (MlmeSyncP2p.cpp).
KQ_NOOP_TIMER_CALLBACK(P2pPublicActionFrameSendTaskTimeoutCallback)
