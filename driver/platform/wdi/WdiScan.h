// The WDI scan task and its abort: the host's scan parameters become the
// MLME core's scan request, and the scan's end completes the task.  Task
// handlers run on the port's work item (PASSIVE_LEVEL); the completion comes
// from the MLME thread.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

NDIS_STATUS WdiTaskScan(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskAbortScanRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Completes the host's scan task with `status` when one is pending (and
// counts the completion).
void WdiTaskScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status);
// Builds the scan request record from the parsed task parameters and starts
// the scan.  Every outcome that starts no scan has completed the task.
NDIS_STATUS NdisWdiSetOidDot11ScanRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

// Indicates one BSS entry (NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) for
// `port`; an entry with neither a beacon nor a probe response is not
// indicated.  Stamps the entry with the time of the indication.
void WdiGeneratorBssEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBSS_ENTRY entry);
// OID_WDI_GET_BSS_ENTRY_LIST: one indication per known BSS, in the
// reporting order; the OID itself completes with success.
NDIS_STATUS WdiPropertyGetBssEntryList(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
