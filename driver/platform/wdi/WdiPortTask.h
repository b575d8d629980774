// The WDI open, close, create-port and delete-port tasks.  Each runs as
// handler(adapter, saved request) on the parsed parameters in the task
// parameter buffer (the task's work item, or the caller's thread for a
// direct request); all four end their task at once.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

// Both complete at once and change nothing: the adapter opens and closes
// through the open- and close-adapter callbacks; the host sends these two
// around a low-power state.
NDIS_STATUS WdiTaskOpen(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskClose(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

NDIS_STATUS WdiTaskCreatePort(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskDeletePort(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// Port 0 (or a new port) for the host's requested WDI operation mode; the
// completion (0x40050044) carries the port's number and address.
NDIS_STATUS NdisWdiTaskCreatePort(PADAPTER_BLOCK adapter, PPORT_BLOCK requestPort, PNDIS_OID_REQUEST request);
// Port 0 is only deactivated; other ports give back their slots and
// resources and stay allocated until teardown.
NDIS_STATUS NdisWdiTaskDeletePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PNDIS_OID_REQUEST request);
