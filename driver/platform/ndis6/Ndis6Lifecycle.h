// The NDIS-6 duties the WDI model leaves to the miniport: pausing and
// restarting the data path, device PnP events (surprise removal), the NDIS
// reset, requests that are not WDI messages, and OID cancellation.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_miniport.h"

// Waits of 1 ms a pause makes at most for the host to return its receives.
#define N6_PAUSE_RECEIVE_WAITS 501u

// Every OID the WDI dispatcher does not recognise: NDIS_STATUS_NOT_RECOGNIZED.
NDIS_STATUS N6ProcessNonWdiOidRequest(void);
// Run state paused (1): queued sends complete with failure; waits up to 501 ms
// for the host's receives; always NDIS_STATUS_SUCCESS.
MINIPORT_WDI_POST_PAUSE N6Pause;
// Run state running (2).
MINIPORT_WDI_POST_RESTART N6Restart;
// Ends a running scan, clears port 0's connection bits 0x3800 and the
// firmware NLO running byte (NDIS 6.30 and later); addressing reset TRUE.
NDIS_STATUS N6Reset(PADAPTER_BLOCK adapter, PBOOLEAN addressingReset);
// A surprise removal fails the queued sends, marks the adapter removed,
// completes a pending WDI task and stops the bus's receive; other events are
// traced.
void N6DevicePnPEventNotify(PADAPTER_BLOCK adapter, PNET_DEVICE_PNP_EVENT event);
// Requests are not cancelled: traced only.
MINIPORT_CANCEL_OID_REQUEST N6CancelOidRequest;
MINIPORT_CANCEL_OID_REQUEST N6CancelDirectOidRequest;
