// The host's side of an access point's clients: the association-request
// indication that hands a client's request to the host.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

// NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED: the client's
// address, the reassociation byte and the request body (after its header).
void WdiEventIndicationApAssociationRequestReceived(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                                    UCHAR reassoc, const UCHAR* body, ULONG bodyLength);
