// The WDI tasks that turn a port into an access point and run it: the
// operation-mode change (a port becomes a station, soft AP or group owner),
// the start-AP task (the host's security, SSID, channel and beacon settings,
// then the group-owner start) and the stop-AP task.  Each runs as
// handler(adapter, saved request) on the parsed parameters, in the task's
// work item, as one machine action.  The start-AP task completes from the
// start's channel-grant completion; the others complete at once.
//
// A refused task (no port, a port of the wrong type, missing parameters, a
// start the group-owner start turns down) completes at once with the refusal
// as its status, so the host is never left waiting on a task that will not
// run.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

NDIS_STATUS WdiTaskChangeOperationMode(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskStartAp(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskStopAp(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

// The port takes the role of the WDI operation mode (KQ_OPMODE_* once
// converted); always success.
NDIS_STATUS NdisWdiSetCurrentOperationMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG wdiMode);
// Starts the group on a station-side or group-owner port (types 1 and above
// 2); NDIS_STATUS_INVALID_OID on a soft-AP port or one without a type.
NDIS_STATUS NdisWdiSetOidDot11WfdStartGoRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
