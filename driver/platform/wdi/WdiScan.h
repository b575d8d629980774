// The WDI scan task and its abort: the host's scan parameters become the
// MLME core's scan request, and the scan's end completes the task.  Task
// handlers run on the port's work item (PASSIVE_LEVEL); the completion comes
// from the MLME thread.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

NDIS_STATUS WdiTaskScan(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskAbortScanRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Builds the scan request record from the parsed task parameters and starts
// the scan.  Every outcome that starts no scan has completed the task.
NDIS_STATUS NdisWdiSetOidDot11ScanRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
