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
// A network-list-offload match the firmware found (the whole beacon or
// probe response, header included): the host's NLO discovery indication.
void PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                  CHAR rssi);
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

// ---- connection milestones ----------------------------------------------------------------
// Each passes the port's ordering guard (only the next expected milestone
// goes through; `code` names the caller in the port's history) and then the
// NDIS-6 routine of the same milestone.  Any thread up to DISPATCH_LEVEL;
// no lock (the busy byte guards a port against re-entry).
void PlatformIndicateConnectionStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG bssType, const UCHAR* bssid,
                                     const UCHAR* ssid, ULONG flags, ULONG code);
void PlatformIndicateAssociationStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, ULONG flag,
                                      ULONG code);
// The association result for the host (with the stored frames).
NDIS_STATUS PlatformIndicateAssociationCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG dot11Status,
                                                  ULONG code);
// Completes the pending connect (or roam) task.
NDIS_STATUS PlatformIndicateConnectionCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, LONG status, ULONG code);
// (PlatformIndicateDisassociation is declared with the control commands.)
// Closes the port's open milestone with synthetic completions and reopens
// every port (state 0x8000, mask 81).
void PlatformIndicateResetAllStatus(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// A port that takes a station's role (a Wi-Fi Direct client) starts its
// connection indications as after a reset.
void PlatformIndicationsStartPort(PPORT_BLOCK port);
void PlatformIndicateRoamingStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void PlatformIndicateRoamingCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status);
void PlatformIndicateAdhocRoamingStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, const UCHAR* ssid);
void PlatformIndicateDot11Status(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status, const VOID* buffer,
                                 ULONG length);
// A status record of an access-point port (by number): the port's state
// returns to 0x8000; a client that left (0x40030008, a record with the
// address at +4 and the reason at +12) becomes the host's disassociation
// indication, any other status is traced.  `code` names the caller in the
// port's history.
void PlatformIndicateAPStatus(PADAPTER_BLOCK adapter, ULONG portNumber, ULONG status, const VOID* record,
                              ULONG length, ULONG code);
void N6PlatformIndicateMediaConnect(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Trace points: nothing of these reaches the host.
void N6PlatformIndicateConnectionStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG bssType);
void N6PlatformIndicateDot11Status(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status, const VOID* buffer,
                                   ULONG length);
// A split scan ended while the network-list offload runs in the firmware.
void N6PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The link quality and speed behind PlatformIndicateLinkQuality and
// PlatformIndicateLinkSpeed: TRUE when the quality level, or the speed,
// changed (stored in the port).  The link-up speed comes from the link's
// data rate word; the periodic one from it while the quality is above
// "SignalStrengthThreshold", else from the firmware's reported rate.
UCHAR N6PlatformIndicateLinkQuality(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
UCHAR N6PlatformIndicateNewLinkSpeedLinkUp(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
UCHAR N6PlatformIndicatePeriodicLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// A TKIP MIC failure from `address` under key `keyIndex`.
void PlatformIndicateMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR keyIndex,
                                BOOLEAN group);
// (PlatformIndicateLinkQuality and PlatformIndicateLinkSpeed are declared
// with the firmware's neighbours, Common/FwNeighbours.h.)
