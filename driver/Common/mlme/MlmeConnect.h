// The MLME core's connect and disconnect requests: the host's connect and
// roam tasks start a connection on the control machine, the disconnect task,
// the roam and the control thread's command 0x10000300 take it down.
// (DisconnectRequest is declared with the control commands,
// platform/ndiscommon/NdisCommonControl.h.)  PASSIVE_LEVEL.
#pragma once

#include "Common/KqBase.h"

// Control-machine message that starts a connection.
#define MLME_CNTL_MACHINE 5u
#define MLME_CNTL_MSG_CONNECT 0x0E010181u
#define MLME_CONNECT_START_TIMEOUT_MS 9000u
// The port's connect-progress word.
#define MLME_CONNECT_PROGRESS_IDLE 0u
#define MLME_CONNECT_PROGRESS_DISCONNECTING 1u
#define MLME_CONNECT_PROGRESS_CONNECTING 2u

// Starts the connection of `port` to the network its connection settings
// name: marks the connection pending, arms the connection-start time-out
// and queues the control machine's connect message.  Returns 0.
NTSTATUS MlmeConnectRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
