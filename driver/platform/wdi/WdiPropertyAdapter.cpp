// The adapter-level WDI properties (see WdiPropertyAdapter.h).
#include "Common/KqBase.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/TlvStream.h"
#include "os/wdi_props.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiPropertyAdapter.h"

// Answers the host's adapter and port properties: MAC address, receive filter, multicast list,
// statistics, BSS list flush, privacy exemptions, neighbor reports and network list offload. Most
// routines take the parsed parameters from the request, find the port it names and then update
// driver state, send a firmware command or both. Network list offload differs: it parses the raw
// request buffer itself and works on port 0. Statistics are gathered into local records, encoded
// into a temporary buffer and copied into the request. The exemption list is shared with the
// receive path, so it is swapped under a lock.
#define KQ_TAG_STATISTICS KQ_POOL_TAG('Q', 'K', '0', '4')

static PVOID Parsed(PNDIS_OID_REQUEST request) { return request->MiniportReserved[1]; }

// Takes over only the MAC address, and only when its present bit is set; without it the request
// succeeds and changes nothing. No firmware command is sent from here.
NDIS_STATUS WdiPropertySetAdapterConfiguration(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_ADAPTER_CONFIGURATION_PARAMETERS* p = (const WDI_SET_ADAPTER_CONFIGURATION_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    if (p->Present & WDI_ADAPTER_CONFIG_PRESENT_MAC) {
        const UCHAR* a = p->ConfiguredMacAddress;
        DBG_INFO(DBG_COMP_WDI, "configured MAC address %02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                 a[5]);
        MemoryCopy(adapter->Registry.Working.CurrentMacAddress, a, 6);
    }
    // The rest of the configuration (thresholds, band list, link quality
    // map) is the host's and is not used here.
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertySetReceivePacketFilter(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_RECEIVE_PACKET_FILTER_PARAMETERS* p = (const WDI_SET_RECEIVE_PACKET_FILTER_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    // The filter is recorded on the port before the command goes out, so the port holds the host's
    // latest value even when the command fails and its status is returned.
    port->Wdi.ReceiveFilter = p->PacketFilter;
    // A Wi-Fi Direct device that only listens would keep the firmware's
    // filter; no port has a Wi-Fi Direct discovery state yet.
    return KqCmdSetCurrentPacketFilter(adapter, port, p->PacketFilter, NULL);
}

NDIS_STATUS WdiPropertySetMulticastList(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_MULTICAST_LIST_PARAMETERS* p = (const WDI_SET_MULTICAST_LIST_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    // The shared routine reports two lengths through these, but this property has no use for them.
    ULONG addressLength = 0, bytes = 0;
    return NdisCommonSetMulticastList(adapter, NdisWdiGetMpPortPtr(adapter, request), &p->Addresses[0][0], p->Count,
                                      &addressLength, &bytes);
}

// ---- statistics ----------------------------------------------------------------------------
NDIS_STATUS WdiGeneratorGetStatistics(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PNDIS_OID_REQUEST request) {
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    WDI_MAC_STATISTICS mac[2];
    WDI_PHY_STATISTICS phy[RECV_PHY_RECORDS];
    MemoryZero(mac, sizeof(mac));
    MemoryZero(phy, sizeof(phy));
    // Both entries carry the port's counters: the chip keeps no split by
    // receiver address.
    const RECV_PORT_STATE* r = &port->Recv;
    ULONG64* c = mac[0].Counters;
    // The 32-bit counters are read as signed, so they go through ULONG first: a stored -1 counts
    // as 4294967295 instead of being sign-extended to 64 bits. The sum is then made in 64 bits and
    // cannot wrap.
    c[0] = (ULONG64)(ULONG)ReadNoFence(&port->Xmit.UnicastSent) + (ULONG64)(ULONG)ReadNoFence(&port->Xmit.GroupSent);
    c[1] = r->Unicast.Received + r->Group.Received;
    c[2] = r->ExcludedUnicast + r->ExcludedGroup;
    c[3] = r->Unicast.TkipLocalMicFailures + r->Group.TkipLocalMicFailures;
    // Counters 4, 6 and 7 have no source in the port state and are reported as zero.
    c[4] = 0;
    c[5] = r->MicFailures;
    c[6] = 0;
    c[7] = 0;
    c[8] = r->Unicast.CcmpDecryptErrors + r->Group.CcmpDecryptErrors;
    c[9] = r->Unicast.WepUndecryptable + r->Group.WepUndecryptable;
    c[10] = r->Unicast.WepIcvErrors + r->Group.WepIcvErrors;
    c[11] = r->Unicast.DecryptSuccess + r->Group.DecryptSuccess;
    c[12] = r->Unicast.DecryptFailure + r->Group.DecryptFailure;
    // The counters are copied first and the addresses set afterwards, so the two entries differ
    // only in address: the port's own in one, broadcast in the other.
    MemoryCopy(&mac[1], &mac[0], sizeof(mac[0]));
    MemoryCopy(mac[0].PeerMacAddress, port->OwnMacAddress, 6);
    MemoryFill(mac[1].PeerMacAddress, 6, 0xFF);

    ULONG phyCount = 0;
    const SUPPORTED_PHY_TYPE_LIST* list = adapter->SupportedPhyTypes;
    // The count is held to the size of the local phy array. Without a list it stays 0, so the loop
    // below never touches the NULL pointer.
    if (list != NULL) phyCount = list->Count < RECV_PHY_RECORDS ? list->Count : RECV_PHY_RECORDS;
    for (ULONG i = 0; i < phyCount; i++) {
        phy[i].PhyType = list->PhyTypes[i];
        // Both limits are needed: one bounds the outgoing record, the other the port's own counter
        // row.
        for (ULONG k = 0; k < WDI_PHY_STATISTICS_COUNTERS && k < RECV_PHY_COUNTERS; k++) phy[i].Counters[k] = r->Phy[i][k];
    }

    // Two MAC entries of 4 + 110 bytes and the PHY entries of 4 + 148: the
    // generator says how much.
    ULONG size = 0;
    (void)WdiTlvGenerateStatistics(mac, 2, phy, phyCount, NULL, 0, &size);
    // The generator runs twice: the call above, without a buffer, only yields the size, and the
    // one below fills a buffer of that size.
    PUCHAR buffer = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buffer, size, KQ_TAG_STATISTICS))) {
        DBG_ERROR(DBG_COMP_WDI, "no statistics buffer");
        return STATUS_UNSUCCESSFUL;
    }
    MemoryZero(buffer, size);
    ULONG written = 0;
    NDIS_STATUS status = WdiTlvGenerateStatistics(mac, 2, phy, phyCount, buffer, size, &written);
    // The request's buffer is touched only after encoding succeeded, and it gets the bytes written
    // rather than the size allocated.
    if (status == NDIS_STATUS_SUCCESS) status = WdiEventCopyToOidBuffer(adapter, request, buffer, written);
    // This runs on success and on failure, and takes the allocated size, not the written one.
    FreeMemoryWithMetaData(buffer, size);
    return status;
}

NDIS_STATUS WdiPropertyGetStatistics(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return WdiGeneratorGetStatistics(adapter, NdisWdiGetMpPortPtr(adapter, request), request);
}

// Succeeds in every case, with or without a port. Ports of type 0 and soft AP ports keep their
// lists; other types have theirs flushed.
NDIS_STATUS WdiPropertySetFlushBssEntry(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) {
        DBG_WARN(DBG_COMP_WDI, "BSS list flush without a port");
    } else if (port->PortType != 0 && port->PortType != PORT_TYPE_SOFT_AP) {
        NdisWdiFlushBssList(adapter, port);
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- privacy exemption list --------------------------------------------------------------
// The port's list as the receive check reads it: a 32-bit entry count, then
// six bytes an entry {EtherType as the frame carries it, action, packet type}.
#define EXEMPTION_LIST_HEAD 4u
#define EXEMPTION_LIST_ENTRY 6u

// Replaces the port's whole exemption list; nothing is merged with the old one. The new list is
// built before the lock is taken, so the receive check waits only for the exchange of pointer and
// length.
NDIS_STATUS WdiPropertySetPrivacyExemptionList(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_PRIVACY_EXEMPTION_LIST_PARAMETERS* p =
        (const WDI_SET_PRIVACY_EXEMPTION_LIST_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    // NULL with length 0 is the empty list. A count of 0 goes straight to the swap with these
    // values and so clears the port's list.
    PUCHAR list = NULL;
    ULONG length = 0;
    if (p->Count != 0) {
        // Three entries, for example, take 4 + 6 * 3 = 22 bytes.
        length = EXEMPTION_LIST_HEAD + EXEMPTION_LIST_ENTRY * p->Count;
        if (NT_SUCCESS(KQ_ALLOC(adapter, &list, length, KQ_TAG_PORT_BUFFER))) {
            MemoryZero(list, length);
            list[0] = (UCHAR)p->Count;
            for (ULONG i = 0; i < p->Count; i++) {
                // Entry 2 starts at 4 + 6 * 2 = 16, with its EtherType at 16, action at 18 and
                // packet type at 20.
                PUCHAR e = list + EXEMPTION_LIST_HEAD + EXEMPTION_LIST_ENTRY * i;
                // The list has two bytes for each of these, so they are narrowed first and copied
                // from 16-bit locals.
                USHORT action = (USHORT)p->Entries[i].ActionType, type = (USHORT)p->Entries[i].PacketType;
                MemoryCopy(e, &p->Entries[i].EtherType, 2);
                MemoryCopy(e + 2, &action, 2);
                MemoryCopy(e + 4, &type, 2);
            }
        } else {
            // A failed allocation goes on like an empty list: the old list is still removed below
            // and the host gets success.
            DBG_ERROR(DBG_COMP_WDI, "no room for %u exemption entries: the port keeps none", (unsigned)p->Count);
            list = NULL;
            length = 0;
        }
    }
    // The new list goes in whole under the lock the receive check walks it
    // under; the old one is freed after, when no walk can hold it.
    NdisAcquireSpinLock(&port->ExemptionListLock);
    // The old length is saved with the old pointer because the free below needs the size the list
    // was allocated with.
    ULONG oldLength = port->PrivacyExemptionListLength;
    PUCHAR old = port->PrivacyExemptionList;
    port->PrivacyExemptionListLength = length;
    // The release write makes the filled entries and the length visible before the pointer, so a
    // reader that sees the pointer does not see an unfinished list.
    WritePointerRelease((PVOID volatile*)&port->PrivacyExemptionList, list);   // read unlocked when NULL
    NdisReleaseSpinLock(&port->ExemptionListLock);
    if (old != NULL) FreeMemoryWithMetaData(old, oldLength);
    DBG_INFO(DBG_COMP_WDI, "port %u: %u privacy exemption entries", (unsigned)port->PortNumber,
             (unsigned)(list != NULL ? p->Count : 0));
    return NDIS_STATUS_SUCCESS;
}

// The entries are only written to the log; nothing is kept and the adapter is not used.
NDIS_STATUS WdiPropertySetNeighborReportEntries(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    KQ_UNUSED(adapter);
    const WDI_SET_NEIGHBOR_REPORT_ENTRIES_PARAMETERS* p =
        (const WDI_SET_NEIGHBOR_REPORT_ENTRIES_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    for (ULONG i = 0; i < p->Count; i++) {
        const WDI_NEIGHBOR_REPORT_ENTRY* e = &p->Entries[i];
        DBG_INFO(DBG_COMP_WDI, "neighbor %02x:%02x:%02x:%02x:%02x:%02x class %u channel %u PHY %u", e->Bssid[0],
                 e->Bssid[1], e->Bssid[2], e->Bssid[3], e->Bssid[4], e->Bssid[5], (unsigned)e->OperatingClass,
                 (unsigned)e->ChannelNumber, (unsigned)e->PhyType);
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- network list offload ------------------------------------------------------------------
// The firmware's form of the host's list.
static void NloToFirmware(const NLO_CONFIG* c, FW_NLO_REQUEST* f) {
    // Running says whether a scheduled scan is active, and the next request decides by it whether
    // to stop one, so it must survive the wipe.
    UCHAR running = f->Running;
    MemoryZero(f, sizeof(*f));
    f->Running = running;
    // The counts for networks, SSID bytes, pairs and channels are cut to what the firmware record
    // holds, and the loops run on the cut values.
    f->NetworkCount = c->NetworkCount < NLO_MAX_NETWORKS ? c->NetworkCount : NLO_MAX_NETWORKS;
    for (ULONG n = 0; n < f->NetworkCount; n++) {
        const NLO_NETWORK* in = &c->Networks[n];
        FW_NLO_NETWORK* out = &f->Networks[n];
        out->SsidLength = in->SsidLength <= 32 ? in->SsidLength : 32;
        MemoryCopy(out->Ssid, in->Ssid, out->SsidLength);
        out->PairCount = in->PairCount <= FW_NLO_MAX_PAIRS ? in->PairCount : (UCHAR)FW_NLO_MAX_PAIRS;
        for (ULONG i = 0; i < out->PairCount; i++) {
            out->PairFirst[i] = in->Pairs[i].AuthAlgorithm;
            out->PairSecond[i] = in->Pairs[i].CipherAlgorithm;
        }
        out->Extra = (UCHAR)in->HiddenProbePermitted;
        out->ChannelCount = in->ChannelCount <= FW_NLO_MAX_CHANNELS ? in->ChannelCount : (UCHAR)FW_NLO_MAX_CHANNELS;
        for (ULONG i = 0; i < out->ChannelCount; i++) {
            ULONG ch = in->Channels[i].ChannelNumber;
            // The command has one byte for a channel: 36 stays 36, while 300 does not fit and
            // becomes 0.
            out->Channels[i] = ch <= 0xFF ? (UCHAR)ch : 0;   // 0 is skipped by the command
        }
    }
    f->ByteValue = (UCHAR)c->FastScanIterations;
    f->Value1 = (USHORT)c->FastScanPeriod;
    f->Value2 = (USHORT)c->Value5;
}

// Reads the host's list, stops a running scan, then configures the new one and starts it if asked.
// Firmware failures are logged, not returned: once the feature bit 0x100 is set, the host gets
// success.
NDIS_STATUS WdiPropertySetNetworkListOffload(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    if ((KqRegHlkFeatureOptional(adapter) & 0x100u) == 0) {
        DBG_WARN(DBG_COMP_WDI, "network list offload not enabled (Hlk_feature_optional)");
        return STATUS_UNSUCCESSFUL;
    }
    PPORT_BLOCK port0 = adapter->Ports[0];
    NLO_CONFIG* c = &adapter->Wdi.NloConfig;
    FW_NLO_REQUEST* fw = &adapter->Wdi.Nlo;
    auto& m = request->DATA.METHOD_INFORMATION;
    // The list is read from the raw request buffer into the adapter's own configuration. A parse
    // failure does not end the routine; it goes on with what the configuration then holds.
    NTSTATUS parse = WdiParserSetNetworkListOffload(adapter, m.InformationBuffer, m.InputBufferLength, c);
    if (!NT_SUCCESS(parse)) DBG_WARN(DBG_COMP_WDI, "network list read 0x%08x: what was read stays", (unsigned)parse);
    // Networks has NLO_MAX_NETWORKS entries, so the count is cut before the loop below indexes by
    // it.
    if (c->NetworkCount > NLO_MAX_NETWORKS) c->NetworkCount = NLO_MAX_NETWORKS;
    // An empty list means no offload is wanted: a running scan is stopped below and no new one is
    // configured.
    c->Requested = c->NetworkCount != 0 ? 1 : 0;
    for (ULONG n = 0; n < c->NetworkCount; n++) {
        const NLO_NETWORK* net = &c->Networks[n];
        DBG_INFO(DBG_COMP_WDI, "offloaded network %u: SSID of %u bytes, %u channels, %u pairs", (unsigned)n,
                 (unsigned)net->SsidLength, (unsigned)net->ChannelCount, (unsigned)net->PairCount);
    }
    // Without port 0 there is nothing to send commands on; the list stays in the adapter's
    // configuration and the request succeeds.
    if (port0 == NULL) return NDIS_STATUS_SUCCESS;
    // The stop comes before NloToFirmware rewrites the record, so it still goes out with the old
    // scan's data. The last argument is 1 to stop and 0 to start.
    if (fw->Running == 1) {
        NTSTATUS stop = KqCmdEnableNLO(adapter, port0, fw, 1);
        if (!NT_SUCCESS(stop)) DBG_WARN(DBG_COMP_WDI, "scheduled scan stop 0x%08x", (unsigned)stop);
    }
    if (c->Requested == 1) {
        NloToFirmware(c, fw);
        NTSTATUS config = KqCmdConfigNLO(adapter, port0, fw);
        // NloToFirmware has wiped the token along with the record, so it is read only after the
        // configure command.
        c->Sequence = fw->ScanToken;
        if (!NT_SUCCESS(config)) DBG_WARN(DBG_COMP_WDI, "scheduled scan configuration 0x%08x", (unsigned)config);
        // Bit 0x01 of Flags asks for the scan to start now; without it the scan is configured but
        // not started.
        if (c->Flags & 0x01u) {
            NTSTATUS start = KqCmdEnableNLO(adapter, port0, fw, 0);
            if (!NT_SUCCESS(start)) DBG_WARN(DBG_COMP_WDI, "scheduled scan start 0x%08x", (unsigned)start);
        }
    }
    // Copied last, so that the configuration shows the state after the stop and start above.
    c->Running = fw->Running;
    return NDIS_STATUS_SUCCESS;
}
