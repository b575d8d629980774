// The set-radio-state task.  It runs as
// handler(adapter, saved request) in the task's thread on the parsed task
// parameters and completes its task at once (its completion indication);
// a message that addresses no port returns STATUS_UNSUCCESSFUL without
// completing.  (The operation-mode change is WdiApTask.h's.)
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

// TRUE when the host asks for the radio on.
BOOLEAN NdisWdiGetRadioState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// STATUS_NOT_SUPPORTED with *skip = 1 for a port whose radio the host does
// not switch (an access point by "OpMode"); else success.
NDIS_STATUS NdisWdiTaskSetRadioStateSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PNDIS_OID_REQUEST request,
                                           PUCHAR skip);
// Switches the software radio, writes "Radio" back and tells the host the
// new radio status.  Returns 0.
NDIS_STATUS NdisWdiTaskSetRadioState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskSetRadioState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

