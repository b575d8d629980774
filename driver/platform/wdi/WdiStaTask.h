// The station tasks: connect, roam, disconnect and dot11 reset, with the
// security and SSID settings they store in the port.  Each runs as
// handler(adapter, saved request) on the parsed parameters in the task
// parameter buffer, in the task's work item (or the requester's thread for
// a direct request).  Connect and roam end their task from the connection
// path (the connection completion), disconnect from the disassociation
// indication or at once, dot11 reset at once or from the control thread.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

#define DOT11_AUTH_ALGO_IHV_SAE 0x80000009u
#define DOT11_AUTH_ALGO_SAE_STORED 7u
#define WDI_AUTH_ALGO_WPA3_SAE 9u
#define DOT11_CIPHER_ALGO_IHV_CCMP 0x80000008u

NDIS_STATUS WdiTaskConnect(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskRoam(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskDisconnect(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskDot11Reset(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

void WdiSetAuthAlgorithm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG algorithm);
void WdiSetUnicastCipherAlgorithm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG cipher);
void WdiSetMulticastCipherAlgorithm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG count, const ULONG* list);
// `record`: the 36-byte SSID record {length u32, 32 bytes}.
void WdiSetDesiredSsidList(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* record);
NDIS_STATUS NdisWdiMPInfoResetRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR setDefaultMib);
NDIS_STATUS NdisWdiDot11ResetApPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// Replaces the port's element buffer `slot` (PORT_BLOCK::Ie) with a copy of
// `length` bytes under `tag`; a failed allocation leaves it empty.
NTSTATUS WdiReplacePortElements(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG slot, const UCHAR* data,
                                ULONG length, ULONG tag);
// Empties the adapter's PMKID cache.
void WdiEmptyPmkidCache(PADAPTER_BLOCK adapter);
