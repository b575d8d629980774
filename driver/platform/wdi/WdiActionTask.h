// The host's generic action-frame send tasks (OID_WDI_TASK_SEND_REQUEST_
// ACTION_FRAME, OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME).  Each hands the
// frame to the port's action-frame machine and completes later, when the
// frame was acknowledged or its send timeout ran out; a send that cannot
// start completes through the control thread with the failure.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

NDIS_STATUS WdiTaskSendRequestActionFrame(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskSendResponseActionFrame(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
