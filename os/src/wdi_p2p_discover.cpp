// The WDI Wi-Fi Direct discover task's TLV parser and generator (see
// os/wdi_p2p_discover.h).
#include "os/wdi_p2p_discover.h"

#include <cstdlib>
#include <cstring>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

namespace {

using wditlv::Le;
using wditlv::NextTlv;
using wditlv::Tlv;
using wditlv::U32;

// Adds the channels of one band entry to the record's single list. Both a band id and a channel
// list must be there. The band id is checked for size but its value is not stored, so later code
// has only the channel number to tell the band from.
NDIS_STATUS ParseBandChannel(const Tlv& c, WDI_TASK_P2P_DISCOVER_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool haveBand = false;
    const UCHAR* list = nullptr;
    ULONG listLen = 0;
    while (NextTlv(c.value, c.length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_BANDID) {
            if (t.length != 4) return NDIS_STATUS_INVALID_DATA;
            haveBand = true;
        } else if (t.type == WDI_TLV_CHANNEL_INFO_LIST) {
            if (t.length % 4 != 0) return NDIS_STATUS_INVALID_DATA;
            // Only remembered here and read after the loop, so no channel is added until the whole
            // entry has proved well formed. If the list comes twice, the last one counts.
            list = t.value;
            listLen = t.length;
        }
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (!haveBand || list == nullptr) return NDIS_STATUS_INVALID_DATA;
    for (ULONG i = 0; i < listLen / 4; i++) {
        ULONG ch = U32(list + 4 * i);
        // Channel numbers take 4 bytes in the message and one in the record, so 0 and values above
        // 255 are passed over, not treated as errors. A list of 1, 6, 0, 300 stores 1 and 6.
        // Channels past the array's end are dropped the same way.
        if (p->ChannelCount >= WDI_P2P_DISCOVER_MAX_CHANNELS || ch == 0 || ch > 255) continue;
        p->Channel[p->ChannelCount++] = (UCHAR)ch;
    }
    return NDIS_STATUS_SUCCESS;
}

// Several band entries may follow one another; their channels pile up in the same array. The
// listen duration is optional and its two times stay 0 without it.
NDIS_STATUS ParseChannelSettings(const Tlv& c, WDI_TASK_P2P_DISCOVER_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(c.value, c.length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_P2P_LISTEN_DURATION) {
            if (t.length != 8) return NDIS_STATUS_INVALID_DATA;
            p->ListenCycleMs = U32(t.value);
            p->ListenExpectedMs = U32(t.value + 4);
        } else if (t.type == WDI_TLV_BAND_CHANNEL) {
            status = ParseBandChannel(t, p);
        }
    }
    // Set for an empty container too, so the generator can tell settings without channels from no
    // settings at all. After a failure the flag means little, as the caller rejects the message.
    p->ChannelSettingsPresent = 1;
    return status;
}

}  // namespace

// Zeroes the record, then walks the top-level TLVs in whatever order they come. Discover mode and
// dwell time are required, the rest is optional and unknown types are skipped. On success the
// caller must release the IE copy with WdiTlvCleanupTaskP2pDiscover.
NDIS_STATUS KQ_API WdiTlvParseTaskP2pDiscover(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                              PVOID parsed) {
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    auto* p = static_cast<WDI_TASK_P2P_DISCOVER_PARAMETERS*>(parsed);
    // Old contents are overwritten, not freed, so a record that still holds an IE copy has to be
    // cleaned up first.
    memset(p, 0, sizeof *p);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool mode = false, dwell = false, filter = false;
    // A break in the cases below leaves only the switch. It is the status test here that ends the
    // loop after an error and leads on to the cleanup.
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_P2P_DISCOVER_MODE:
            // The packed fields are 4 + 1 + 4 + 4 + 1 + 4 = 18 bytes, which puts the 4-byte values
            // at the offsets 0, 5, 9 and 14.
            if (t.length != 18 || mode) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            mode = true;
            p->DiscoverType = U32(t.value);
            p->CompleteDeviceDiscovery = t.value[4];
            p->ScanType = U32(t.value + 5);
            p->ServiceDiscoveryType = U32(t.value + 9);
            p->ScanRepeatCount = t.value[13];
            p->TimeBetweenScans = U32(t.value + 14);
            break;
        case WDI_TLV_SCAN_DWELL_TIME:
            if (t.length != 12 || dwell) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            dwell = true;
            p->ActiveDwellMs = U32(t.value);
            p->PassiveDwellMs = U32(t.value + 4);
            p->DiscoveryTimeMs = U32(t.value + 8);
            break;
        case WDI_TLV_P2P_DISCOVERY_CHANNEL_SETTINGS:
            status = ParseChannelSettings(t, p);
            break;
        case WDI_TLV_SSID:
            if (t.length > 32) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            // SsidCount goes on counting when the array is full, so it can exceed the number of
            // stored names. Code that reads Ssid must stop at WDI_P2P_DISCOVER_MAX_SSIDS as well,
            // as the generator does.
            if (p->SsidCount < WDI_P2P_DISCOVER_MAX_SSIDS) {
                p->SsidLength[p->SsidCount] = (UCHAR)t.length;
                memcpy(p->Ssid[p->SsidCount], t.value, t.length);
            }
            p->SsidCount++;
            break;
        case WDI_TLV_P2P_SERVICE_NAME_HASH:
            // Hashes and service entries are only counted. Their contents are not kept, and the
            // generator writes none.
            p->ServiceNameHashCount++;
            break;
        case WDI_TLV_P2P_SERVICE_INFORMATION_DISCOVERY_ENTRY:
        case WDI_TLV_P2P_ASP2_SERVICE_INFORMATION_DISCOVERY_ENTRY:
            p->ServiceInformationCount++;
            break;
        case WDI_TLV_VENDOR_SPECIFIC_IE:
            status = wditlv::CopyOnce(t, WDI_P2P_DISCOVER_MAX_IE, &p->Ie, &p->IeLength);
            break;
        case WDI_TLV_P2P_DEVICE_FILTER_LIST:
            // A list of 6-byte addresses: 18 bytes hold three, 20 are refused. A separate flag
            // marks the list as seen, because an empty one leaves DeviceFilterCount at 0. Unlike
            // SsidCount, that count stops at the array's limit and the surplus is dropped.
            if (t.length % 6 != 0 || filter) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            filter = true;
            for (ULONG i = 0; i < t.length / 6 && p->DeviceFilterCount < WDI_P2P_DISCOVER_MAX_FILTERS; i++) {
                memcpy(p->DeviceFilter[p->DeviceFilterCount++], t.value + 6 * i, 6);
            }
            break;
        case WDI_TLV_P2P_INCLUDE_LISTEN_CHANNEL:
            if (t.length != 1 || p->IncludeListenChannelPresent) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            p->IncludeListenChannelPresent = 1;
            p->IncludeListenChannel = t.value[0];
            break;
        default:
            break;
        }
    }
    // A missing required TLV is reported apart from a malformed one, and only if nothing else went
    // wrong before.
    if (status == NDIS_STATUS_SUCCESS && (!mode || !dwell)) status = NDIS_STATUS_FILE_NOT_FOUND;
    // An IE copied before the failing TLV is freed here, so a failed parse leaves the caller
    // nothing to release.
    if (status != NDIS_STATUS_SUCCESS) WdiTlvCleanupTaskP2pDiscover(p);
    return status;
}

// Releases only what the record owns, not the record. The cleared pointer makes a repeated call do
// nothing.
void KQ_API WdiTlvCleanupTaskP2pDiscover(PVOID parsed) {
    if (parsed == nullptr) return;
    auto* p = static_cast<WDI_TASK_P2P_DISCOVER_PARAMETERS*>(parsed);
    free(p->Ie);
    p->Ie = nullptr;
    p->IeLength = 0;
}

// Writes the record in the layout the parser reads, at the same offsets, and returns 0 for null
// arguments. Mode and dwell time go out unconditionally because the parser requires them.
ULONG WdiTlvGenerateTaskP2pDiscover(const WDI_TASK_P2P_DISCOVER_PARAMETERS* p, PUCHAR buffer, ULONG capacity) {
    if (p == nullptr || buffer == nullptr) return 0;
    wditlv::Writer w{buffer, capacity};
    UCHAR mode[18];
    Le(mode, p->DiscoverType, 4);
    mode[4] = p->CompleteDeviceDiscovery;
    Le(mode + 5, p->ScanType, 4);
    Le(mode + 9, p->ServiceDiscoveryType, 4);
    mode[13] = p->ScanRepeatCount;
    Le(mode + 14, p->TimeBetweenScans, 4);
    w.Put(WDI_TLV_P2P_DISCOVER_MODE, mode, sizeof mode);
    UCHAR dwell[12];
    Le(dwell, p->ActiveDwellMs, 4);
    Le(dwell + 4, p->PassiveDwellMs, 4);
    Le(dwell + 8, p->DiscoveryTimeMs, 4);
    w.Put(WDI_TLV_SCAN_DWELL_TIME, dwell, sizeof dwell);
    // Channels alone are enough to open the container, so a caller filling the record by hand need
    // not set the flag. The listen duration is then written too, even if it is 0.
    if (p->ChannelSettingsPresent || p->ChannelCount != 0) {
        ULONG settings = w.Open(WDI_TLV_P2P_DISCOVERY_CHANNEL_SETTINGS);
        UCHAR listen[8];
        Le(listen, p->ListenCycleMs, 4);
        Le(listen + 4, p->ListenExpectedMs, 4);
        w.Put(WDI_TLV_P2P_LISTEN_DURATION, listen, sizeof listen);
        // One band-channel entry per band, channels in the record's order.
        for (ULONG band = 1; band <= 2; band++) {
            // Sized for the case where all the channels fall in the same band.
            UCHAR list[4 * WDI_P2P_DISCOVER_MAX_CHANNELS];
            ULONG n = 0;
            for (ULONG i = 0; i < p->ChannelCount && i < WDI_P2P_DISCOVER_MAX_CHANNELS; i++) {
                // The band is worked out from the number: up to 14 is band 1, above it band 2.
                // Channels 36, 1, 149, 6 become an entry with 1, 6 and one with 36, 149, so
                // parsing the result gives 1, 6, 36, 149. n advances only for a match and keeps
                // the list dense.
                if ((p->Channel[i] <= 14 ? 1u : 2u) == band) Le(list + 4 * n++, p->Channel[i], 4);
            }
            // A band without channels gets no entry. The test has to come before Open, which would
            // already have started the container.
            if (n == 0) continue;
            ULONG entry = w.Open(WDI_TLV_BAND_CHANNEL);
            UCHAR b[4];
            Le(b, band, 4);
            w.Put(WDI_TLV_BANDID, b, 4);
            w.Put(WDI_TLV_CHANNEL_INFO_LIST, list, 4 * n);
            w.Close(entry);
        }
        w.Close(settings);
    }
    for (ULONG i = 0; i < p->SsidCount && i < WDI_P2P_DISCOVER_MAX_SSIDS; i++) {
        w.Put(WDI_TLV_SSID, p->Ssid[i], p->SsidLength[i]);
    }
    if (p->IeLength != 0 && p->Ie != nullptr) w.Put(WDI_TLV_VENDOR_SPECIFIC_IE, p->Ie, p->IeLength);
    if (p->IncludeListenChannelPresent) w.Put(WDI_TLV_P2P_INCLUDE_LISTEN_CHANNEL, &p->IncludeListenChannel, 1);
    if (p->DeviceFilterCount != 0) {
        ULONG n = p->DeviceFilterCount < WDI_P2P_DISCOVER_MAX_FILTERS ? p->DeviceFilterCount : WDI_P2P_DISCOVER_MAX_FILTERS;
        // Hands over the two-dimensional array as one run of bytes, which works because its rows
        // are 6 bytes long with no gap between them. The count is limited first, in case the
        // caller set it beyond the array.
        w.Put(WDI_TLV_P2P_DEVICE_FILTER_LIST, &p->DeviceFilter[0][0], 6 * n);
    }
    return w.Done();
}
