// Platform status indications: the narrow layer through which bring-up,
// teardown, the radio-state paths and the scan code report to the host.
// Each Platform... call routes to the NDIS-6 routine of its kind, which
// raises the WDI indication.  The connection milestones (association,
// link state) come with the connection work.
#pragma once

#include "Common/KqBase.h"

typedef struct _PORT_BLOCK PORT_BLOCK, *PPORT_BLOCK;

// Unsolicited radio status (hardware and software radio state) for
// `portNumber`; `code` names the caller in the trace (0 bring-up, -1 the
// radio-state task).  Any thread up to DISPATCH_LEVEL.
void PlatformIndicateRadioState(PADAPTER_BLOCK adapter, ULONG portNumber, LONG code);
void N6PlatformIndicateRadioState(PADAPTER_BLOCK adapter, ULONG portNumber, LONG code);

// The end of a scan for `port`: a station port ends the host's scan task,
// a Wi-Fi Direct port its discovery; other ports hear nothing.  With
// `clearFlags` the scanning flags are cleared first.
void PlatformIndicateScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status, UCHAR clearFlags,
                                  UCHAR clearToolScan);
// Station ports: clears the flags when asked, and completes the host's
// scan when one waits (the MLME scan's pending completion, or a scan task
// no MLME scan will ever answer), stopping the scan time-out.
void N6PlatformIndicateScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status, UCHAR clearFlags,
                                    UCHAR clearToolScan);

// A TKIP MIC failure on a frame from `address` under key `keyIndex`
// (`group`: not the pairwise key): the host's MIC-failure indication for
// the port.  The receive DPC.
void PlatformIndicateMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR keyIndex,
                                BOOLEAN group);
