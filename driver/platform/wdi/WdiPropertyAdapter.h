// The adapter-level WDI properties: adapter configuration, receive packet
// filter, multicast list, statistics, flush BSS entry, privacy exemption
// list, neighbor report entries and network list offload.  Each runs in the
// OID request's thread (PASSIVE_LEVEL) as handler(adapter, request) on the
// record the property road parsed (MiniportReserved[1]) and returns the
// request's status; a handler that needs parsed parameters and finds none
// returns NDIS_STATUS_INVALID_DATA without changing anything.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

NDIS_STATUS WdiPropertySetAdapterConfiguration(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertySetReceivePacketFilter(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertySetMulticastList(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertyGetStatistics(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertySetFlushBssEntry(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertySetPrivacyExemptionList(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertySetNeighborReportEntries(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// Needs bit 8 of "Hlk_feature_optional" (else STATUS_UNSUCCESSFUL); stores
// the host's list in the adapter's NLO_CONFIG, stops a running firmware
// schedule, sends a non-empty list to the firmware and starts it at once
// only when the configuration's flags ask for that.  The firmware's answers
// are not the host's business: success.
NDIS_STATUS WdiPropertySetNetworkListOffload(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

// The statistics answer for `port` (2 MAC entries, one PHY entry per PHY of
// the adapter's list) copied into the request's buffer.
NDIS_STATUS WdiGeneratorGetStatistics(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PNDIS_OID_REQUEST request);
