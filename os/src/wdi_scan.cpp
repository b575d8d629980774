// The WDI scan task's TLV parser and generator (see os/wdi_scan.h).
#include "os/wdi_scan.h"

#include <cstdlib>
#include <cstring>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

namespace {

using wditlv::NextTlv;
using wditlv::Tlv;
using wditlv::Le;
using wditlv::U32;

// Appends one container's channels to the record. Band id and channel list may come in either
// order, so both are only noted during the walk and the channels are added afterwards; a malformed
// container therefore adds nothing. list points into the message, not to a copy.
NDIS_STATUS ParseBandChannel(const Tlv& c, WDI_TASK_SCAN_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG band = 0;
    bool haveBand = false;
    const UCHAR* list = nullptr;
    ULONG listLen = 0;
    while (NextTlv(c.value, c.length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_BANDID) {
            if (t.length != 4) return NDIS_STATUS_INVALID_DATA;
            band = U32(t.value);
            haveBand = true;
        } else if (t.type == WDI_TLV_CHANNEL_INFO_LIST) {
            if (t.length % 4 != 0) return NDIS_STATUS_INVALID_DATA;
            list = t.value;
            listLen = t.length;
        }
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (!haveBand || list == nullptr) return NDIS_STATUS_FILE_NOT_FOUND;
    (void)band;
    for (ULONG i = 0; i < listLen / 4; i++) {
        ULONG ch = U32(list + 4 * i);
        // Zero, numbers too large for the UCHAR field and channels beyond the array are passed
        // over without failing the scan.
        if (p->ChannelCount >= WDI_SCAN_MAX_CHANNELS || ch == 0 || ch > 255) continue;
        // The stored band is derived from the channel number: 14 gives 1, 36 gives 2.
        p->ChannelBand[p->ChannelCount] = (UCHAR)((ch <= 14) ? 1 : 2);
        p->Channel[p->ChannelCount] = (UCHAR)ch;
        p->ChannelCount++;
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Errors are collected in status instead of being returned at once, because Ie may already be
// allocated; the common exit then frees it. After success the caller owns the record and must pass
// it to WdiTlvCleanupTaskScan.
NDIS_STATUS KQ_API WdiTlvParseTaskScan(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context, PVOID parsed) {
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    auto* p = static_cast<WDI_TASK_SCAN_PARAMETERS*>(parsed);
    // This also discards an old Ie pointer, so a record that still owns one must be cleaned up
    // before it is reused.
    memset(p, 0, sizeof *p);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool ssidSeen = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_BSSID:
            if (t.length != 6 || p->BssidPresent) status = NDIS_STATUS_INVALID_DATA;
            else {
                memcpy(p->Bssid, t.value, 6);
                p->BssidPresent = 1;
            }
            break;
        case WDI_TLV_SSID:
            if (t.length > 32) status = NDIS_STATUS_INVALID_DATA;
            else {
                // SsidCount goes on rising past WDI_SCAN_MAX_SSIDS although further names are not
                // stored. Readers must bound their loops by both, as WdiTlvGenerateTaskScan does.
                // An empty SSID is accepted and meets the requirement for at least one.
                if (p->SsidCount < WDI_SCAN_MAX_SSIDS) {
                    p->SsidLength[p->SsidCount] = (UCHAR)t.length;
                    memcpy(p->Ssid[p->SsidCount], t.value, t.length);
                }
                p->SsidCount++;
                ssidSeen = true;
            }
            break;
        case WDI_TLV_VENDOR_SPECIFIC_IE:
            // A non-null Ie marks a duplicate. An empty TLV allocates nothing, so it does not
            // count as the first one.
            if (t.length > WDI_SCAN_MAX_IE || p->Ie != nullptr) status = NDIS_STATUS_INVALID_DATA;
            else if (t.length > 0) {
                p->Ie = static_cast<PUCHAR>(malloc(t.length));
                if (p->Ie == nullptr) status = NDIS_STATUS_RESOURCES;
                else {
                    memcpy(p->Ie, t.value, t.length);
                    p->IeLength = t.length;
                }
            }
            break;
        case WDI_TLV_SCAN_MODE:
            // Ten packed bytes: repeat count at 0, scan type at 1, live updates at 5, trigger at
            // 6.
            if (t.length != 10 || p->ScanModePresent) status = NDIS_STATUS_INVALID_DATA;
            else {
                p->ScanModePresent = 1;
                p->ScanRepeatCount = t.value[0];
                p->ScanType = U32(t.value + 1);
                p->LiveUpdates = t.value[5];
                p->ScanTrigger = U32(t.value + 6);
            }
            break;
        case WDI_TLV_SCAN_DWELL_TIME:
            if (t.length != 12) status = NDIS_STATUS_INVALID_DATA;
            else {
                p->ActiveDwellMs = U32(t.value);
                p->PassiveDwellMs = U32(t.value + 4);
                p->MaxScanTimeMs = U32(t.value + 8);
            }
            break;
        case WDI_TLV_BAND_CHANNEL:
            // The container may repeat, each one adding to the same channel arrays. Its error
            // becomes status and ends the loop.
            status = ParseBandChannel(t, p);
            break;
        default:
            break;   // unknown TLVs are skipped
        }
    }
    // An SSID and the scan mode are required; the check runs only if nothing has failed before, so
    // an earlier error is kept.
    if (status == NDIS_STATUS_SUCCESS && (!ssidSeen || !p->ScanModePresent)) status = NDIS_STATUS_FILE_NOT_FOUND;
    if (status != NDIS_STATUS_SUCCESS) WdiTlvCleanupTaskScan(p);
    return status;
}

// Releases only the Ie buffer and leaves the other fields as they are. Clearing the pointer makes
// a second call harmless, since free does nothing on null.
void KQ_API WdiTlvCleanupTaskScan(PVOID parsed) {
    if (parsed == nullptr) return;
    auto* p = static_cast<WDI_TASK_SCAN_PARAMETERS*>(parsed);
    free(p->Ie);
    p->Ie = nullptr;
    p->IeLength = 0;
}

// Scan mode and dwell times are written unconditionally, the other TLVs only if the record has
// data for them.
ULONG WdiTlvGenerateTaskScan(const WDI_TASK_SCAN_PARAMETERS* p, PUCHAR buffer, ULONG capacity) {
    wditlv::Writer w{buffer, capacity};
    if (p->BssidPresent) w.Put(WDI_TLV_BSSID, p->Bssid, 6);
    for (ULONG i = 0; i < p->SsidCount && i < WDI_SCAN_MAX_SSIDS; i++) w.Put(WDI_TLV_SSID, p->Ssid[i], p->SsidLength[i]);
    if (p->IeLength && p->Ie) w.Put(WDI_TLV_VENDOR_SPECIFIC_IE, p->Ie, p->IeLength);
    UCHAR mode[10];
    mode[0] = p->ScanRepeatCount;
    Le(mode + 1, p->ScanType, 4);
    mode[5] = p->LiveUpdates;
    Le(mode + 6, p->ScanTrigger, 4);
    w.Put(WDI_TLV_SCAN_MODE, mode, sizeof mode);
    UCHAR dwell[12];
    Le(dwell, p->ActiveDwellMs, 4);
    Le(dwell + 4, p->PassiveDwellMs, 4);
    Le(dwell + 8, p->MaxScanTimeMs, 4);
    w.Put(WDI_TLV_SCAN_DWELL_TIME, dwell, sizeof dwell);
    if (p->ChannelCount) {
        // The nested TLVs are laid out by hand: 8 bytes for the band TLV, 4 for the list header
        // and 4 per channel. Three channels give a list length of 12 and a container value of 24
        // bytes.
        UCHAR c[8 + 4 + 4 * WDI_SCAN_MAX_CHANNELS];
        ULONG n = (p->ChannelCount < WDI_SCAN_MAX_CHANNELS) ? p->ChannelCount : WDI_SCAN_MAX_CHANNELS;
        c[0] = (UCHAR)WDI_TLV_BANDID;
        c[1] = 0;
        c[2] = 4;
        c[3] = 0;
        Le(c + 4, p->ChannelBand[0], 4);
        c[8] = (UCHAR)WDI_TLV_CHANNEL_INFO_LIST;
        c[9] = 0;
        // The length is split into two bytes, low byte first: 70 channels make 280, or 0x118,
        // stored as 0x18 0x01.
        c[10] = (UCHAR)(4 * n);
        c[11] = (UCHAR)((4 * n) >> 8);
        for (ULONG i = 0; i < n; i++) Le(c + 12 + 4 * i, p->Channel[i], 4);
        w.Put(WDI_TLV_BAND_CHANNEL, c, 12 + 4 * n);
    }
    return w.Done();
}

// Returns 0 on a null argument or when there is no room for even the 4-byte container header. A
// missing or empty frame is left out; the other TLVs are written for each entry.
ULONG WdiTlvGenerateBssEntry(const WDI_BSS_ENTRY_RECORD* e, PUCHAR buffer, ULONG capacity) {
    if (e == nullptr || buffer == nullptr || capacity < 4) return 0;
    wditlv::Writer w{buffer, capacity};
    ULONG container = w.Open(WDI_TLV_BSS_ENTRY);
    w.Put(WDI_TLV_BSSID, e->Bssid, 6);
    if (e->ProbeResponse != nullptr && e->ProbeResponseLength != 0)
        w.Put(WDI_TLV_PROBE_RESPONSE_FRAME, e->ProbeResponse, e->ProbeResponseLength);
    if (e->Beacon != nullptr && e->BeaconLength != 0) w.Put(WDI_TLV_BEACON_FRAME, e->Beacon, e->BeaconLength);
    UCHAR signal[8];
    // The cast keeps the bit pattern of a negative value: -60 becomes 0xFFFFFFC4 and goes out as
    // C4 FF FF FF, so the reader must convert it back to a signed type.
    Le(signal, (ULONG)e->Rssi, 4);
    Le(signal + 4, e->LinkQuality, 4);
    w.Put(WDI_TLV_BSS_ENTRY_SIGNAL_INFO, signal, 8);
    UCHAR channel[8];
    Le(channel, e->Channel, 4);
    Le(channel + 4, e->Band, 4);
    w.Put(WDI_TLV_BSS_ENTRY_CHANNEL_INFO, channel, 8);
    w.Put(WDI_TLV_BSS_ENTRY_DEVICE_CONTEXT, e->DeviceContext, 4);
    // Packed without padding: the 8-byte timestamp, then the cached flag at offset 8.
    UCHAR age[9];
    Le(age, e->HostTimestamp, 8);
    age[8] = e->IsCached;
    w.Put(WDI_TLV_BSS_ENTRY_AGE_INFO, age, 9);
    w.Close(container);
    return w.Done();
}
