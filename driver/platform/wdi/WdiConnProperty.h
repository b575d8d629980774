// The connection-support properties: association parameters (a PMKID, extra
// association request elements, fast BSS transition elements for the
// target), the connection-quality hint, the fast BSS transition parameters
// the host supplies during a fast-transition authentication, and the SAE
// parameters with which the host drives an SAE authentication.
// Each runs in the OID request's thread on the parsed parameters the
// property road hands it (MiniportReserved[1]) and takes no lock.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

NDIS_STATUS WdiPropertySetAssociationParameters(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertySetConnectionQuality(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// TRUE while a port holds the host's low-latency hint (connection quality 2):
// the firmware's power save then stays off.
BOOLEAN WdiLowLatencyModeOn(PADAPTER_BLOCK adapter);
NDIS_STATUS WdiPropertySetFastBssTransitionParameters(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// The host's SAE steps: a commit or confirm goes to the SAE machine with
// copies of its byte strings (kept in the port until the next set), a
// failure or a failed status asks the host for a new commit (up to two
// failures in a row), a success status lets the connection associate.
NDIS_STATUS WdiPropertySetSAEParams(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

// The fast BSS transition result to the connection-control machine.
#define WDI_FT_RESULT_READY 0u
#define WDI_FT_RESULT_NOT_READY 81u
#define WDI_FT_RESULT_MSG 35u
