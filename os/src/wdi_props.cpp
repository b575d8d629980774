// The adapter-level WDI properties' TLV parsers and the statistics reply
// generator (see os/wdi_props.h).
#include "os/wdi_props.h"

#include <cstring>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

namespace {

using wditlv::NextTlv;
using wditlv::Tlv;
using wditlv::U32;

// Packed size of one entry: a 2-byte EtherType, then ActionType and PacketType of 4 bytes each.
constexpr ULONG kExemptionEntrySize = 10;

// Fills one entry, which the caller must have zeroed. No inner TLV is required, so an absent one
// leaves its field at 0, and a repeated one overwrites the earlier value.
NDIS_STATUS ParseNeighbor(const Tlv& c, WDI_NEIGHBOR_REPORT_ENTRY* e) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (NextTlv(c.value, c.length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_BSSID:
            if (t.length != 6) return NDIS_STATUS_INVALID_DATA;
            memcpy(e->Bssid, t.value, 6);
            break;
        case WDI_TLV_BSSID_INFO:
            // The length is compared with the field's own size, which keeps the check and the copy
            // in step if the field changes.
            if (t.length != sizeof(e->BssidInfo)) return NDIS_STATUS_INVALID_DATA;
            memcpy(e->BssidInfo, t.value, sizeof(e->BssidInfo));
            break;
        case WDI_TLV_OPERATING_CLASS:
            if (t.length != 1) return NDIS_STATUS_INVALID_DATA;
            e->OperatingClass = t.value[0];
            break;
        case WDI_TLV_CHANNEL_NUMBER:
            if (t.length != 1) return NDIS_STATUS_INVALID_DATA;
            e->ChannelNumber = t.value[0];
            break;
        case WDI_TLV_PHY_TYPE:
            if (t.length != 4) return NDIS_STATUS_INVALID_DATA;
            e->PhyType = U32(t.value);
            break;
        default:
            break;
        }
    }
    return status;
}

}  // namespace

extern "C" {

// The address is optional: without it the parse succeeds with Present at 0. Callers must test the
// bit, not compare the address with zero.
NDIS_STATUS KQ_API WdiTlvParseSetAdapterConfiguration(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                      PVOID parsed) {
    if (context == NULL || parsed == NULL || (buffer == NULL && length != 0)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = (WDI_SET_ADAPTER_CONFIGURATION_PARAMETERS*)parsed;
    memset(p, 0, sizeof(*p));
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type != WDI_TLV_CONFIGURED_MAC_ADDRESS) continue;
        if (t.length != 6 || (p->Present & WDI_ADAPTER_CONFIG_PRESENT_MAC) != 0) return NDIS_STATUS_INVALID_DATA;
        memcpy(p->ConfiguredMacAddress, t.value, 6);
        p->Present |= WDI_ADAPTER_CONFIG_PRESENT_MAC;
    }
    return status;
}
void KQ_API WdiTlvCleanupSetAdapterConfiguration(PVOID parsed) {
    if (parsed != NULL) memset(parsed, 0, sizeof(WDI_SET_ADAPTER_CONFIGURATION_PARAMETERS));
}

// A single TLV carries the whole list as consecutive 6-byte addresses, and a second list TLV fails
// the message.
NDIS_STATUS KQ_API WdiTlvParseSetMulticastList(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                               PVOID parsed) {
    if (context == NULL || parsed == NULL || (buffer == NULL && length != 0)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = (WDI_SET_MULTICAST_LIST_PARAMETERS*)parsed;
    memset(p, 0, sizeof(*p));
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type != WDI_TLV_MULTICAST_LIST) continue;
        // 18 bytes are three addresses, while 20 are refused because 2 are left over. A
        // zero-length list passes with Count 0 and still sets the Present bit, which separates an
        // empty list from one that was not sent. The limit on the count also bounds the copy
        // below.
        if ((p->Present & WDI_MULTICAST_PRESENT_LIST) != 0 || t.length % 6 != 0 ||
            t.length / 6 > WDI_MULTICAST_LIST_MAX) {
            return NDIS_STATUS_INVALID_DATA;
        }
        p->Count = t.length / 6u;
        memcpy(p->Addresses, t.value, t.length);
        p->Present |= WDI_MULTICAST_PRESENT_LIST;
    }
    return status;
}
void KQ_API WdiTlvCleanupSetMulticastList(PVOID parsed) {
    if (parsed != NULL) memset(parsed, 0, sizeof(WDI_SET_MULTICAST_LIST_PARAMETERS));
}

// Unlike the multicast list, this one arrives as one TLV per entry, with Count as the next free
// index. A message without entries succeeds with Count 0.
NDIS_STATUS KQ_API WdiTlvParseSetPrivacyExemptionList(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                      PVOID parsed) {
    if (context == NULL || parsed == NULL || (buffer == NULL && length != 0)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = (WDI_SET_PRIVACY_EXEMPTION_LIST_PARAMETERS*)parsed;
    memset(p, 0, sizeof(*p));
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type != WDI_TLV_PRIVACY_EXEMPTION_ENTRY) continue;
        if (t.length != kExemptionEntrySize || p->Count >= WDI_PRIVACY_EXEMPTION_MAX) return NDIS_STATUS_INVALID_DATA;
        WDI_PRIVACY_EXEMPTION_ENTRY* e = &p->Entries[p->Count++];
        // The fields are packed at offsets 0, 2 and 6. Overlaying an ordinary struct would not
        // match, since compilers normally pad a ULONG that follows a USHORT to offset 4.
        e->EtherType = (USHORT)(t.value[0] | (t.value[1] << 8));
        e->ActionType = U32(t.value + 2);
        e->PacketType = U32(t.value + 6);
    }
    return status;
}
void KQ_API WdiTlvCleanupSetPrivacyExemptionList(PVOID parsed) {
    if (parsed != NULL) memset(parsed, 0, sizeof(WDI_SET_PRIVACY_EXEMPTION_LIST_PARAMETERS));
}

// Each entry is parsed straight into the next free slot, and an error in one entry fails the whole
// message.
NDIS_STATUS KQ_API WdiTlvParseSetNeighborReportEntries(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                       PVOID parsed) {
    if (context == NULL || parsed == NULL || (buffer == NULL && length != 0)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = (WDI_SET_NEIGHBOR_REPORT_ENTRIES_PARAMETERS*)parsed;
    memset(p, 0, sizeof(*p));
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type != WDI_TLV_NEIGHBOR_REPORT_ENTRY) continue;
        if (p->Count >= WDI_NEIGHBOR_REPORT_MAX) return NDIS_STATUS_INVALID_DATA;
        NDIS_STATUS s = ParseNeighbor(t, &p->Entries[p->Count]);
        if (s != NDIS_STATUS_SUCCESS) return s;
        // Advanced only after ParseNeighbor succeeds, so Count covers complete entries.
        p->Count++;
    }
    // status is tested first so that a malformed message keeps its own error.
    if (status == NDIS_STATUS_SUCCESS && p->Count == 0) return NDIS_STATUS_FILE_NOT_FOUND;   // at least one required
    return status;
}
void KQ_API WdiTlvCleanupSetNeighborReportEntries(PVOID parsed) {
    if (parsed != NULL) memset(parsed, 0, sizeof(WDI_SET_NEIGHBOR_REPORT_ENTRIES_PARAMETERS));
}

// Can be called with a null buffer to learn the size: *written receives the bytes needed before
// the capacity test, and the call returns NDIS_STATUS_BUFFER_OVERFLOW. The caller can then
// allocate and call again.
NDIS_STATUS KQ_API WdiTlvGenerateStatistics(const WDI_MAC_STATISTICS* mac, ULONG macCount,
                                            const WDI_PHY_STATISTICS* phy, ULONG phyCount, PUCHAR buffer,
                                            ULONG capacity, PULONG written) {
    if (written == NULL || (mac == NULL && macCount != 0) || (phy == NULL && phyCount != 0)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // kMac and kPhy are value sizes without the TLV header: a 6-byte address or a 4-byte PHY type,
    // followed by 8-byte counters. The 4 added to each in the sum below is the header.
    constexpr ULONG kMac = 6 + 8 * WDI_MAC_STATISTICS_COUNTERS;
    constexpr ULONG kPhy = 4 + 8 * WDI_PHY_STATISTICS_COUNTERS;
    // Summed in 64 bits so that large counts cannot wrap to a small size. A total that does not
    // fit a ULONG is refused, and *written is then left untouched.
    ULONG64 need = (ULONG64)macCount * (4 + kMac) + (ULONG64)phyCount * (4 + kPhy);
    if (need > 0xFFFFFFFFull) return NDIS_STATUS_BUFFER_OVERFLOW;
    *written = (ULONG)need;
    if (buffer == NULL || capacity < need) return NDIS_STATUS_BUFFER_OVERFLOW;
    wditlv::Writer w{buffer, capacity};
    // Sized for the larger of the two values because both loops reuse it. Each pass overwrites
    // every byte it sends, so nothing from an earlier entry leaks into the next.
    UCHAR v[kPhy > kMac ? kPhy : kMac];
    for (ULONG i = 0; i < macCount; i++) {
        memcpy(v, mac[i].PeerMacAddress, 6);
        for (ULONG c = 0; c < WDI_MAC_STATISTICS_COUNTERS; c++) wditlv::Le(v + 6 + 8 * c, mac[i].Counters[c], 8);
        w.Put(WDI_TLV_MAC_STATISTICS, v, kMac);
    }
    for (ULONG i = 0; i < phyCount; i++) {
        wditlv::Le(v, phy[i].PhyType, 4);
        for (ULONG c = 0; c < WDI_PHY_STATISTICS_COUNTERS; c++) wditlv::Le(v + 4 + 8 * c, phy[i].Counters[c], 8);
        w.Put(WDI_TLV_PHY_STATISTICS, v, kPhy);
    }
    // Cross-checks the size computed up front against what the writer reports, so a mismatch
    // between the two does not pass as success.
    return w.Done() == need ? NDIS_STATUS_SUCCESS : NDIS_STATUS_BUFFER_OVERFLOW;
}

}  // extern "C"
