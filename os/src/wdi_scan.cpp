// The WDI scan task's TLV parser and generator (see os/wdi_scan.h).
#include "os/wdi_scan.h"

#include <cstdlib>
#include <cstring>

#include "os/wdi_ids.h"

namespace {

struct Tlv {
    USHORT type;
    USHORT length;
    const UCHAR* value;
};

// Reads the next TLV header and value; false at the end or when it runs past.
bool NextTlv(const UCHAR* buf, ULONG len, ULONG* pos, Tlv* out, NDIS_STATUS* status) {
    if (len - *pos == 0) return false;
    if (len - *pos < 4) {
        *status = NDIS_STATUS_BUFFER_OVERFLOW;
        return false;
    }
    out->type = (USHORT)(buf[*pos] | (buf[*pos + 1] << 8));
    out->length = (USHORT)(buf[*pos + 2] | (buf[*pos + 3] << 8));
    if (len - *pos - 4 < out->length) {
        *status = NDIS_STATUS_BUFFER_OVERFLOW;
        return false;
    }
    out->value = buf + *pos + 4;
    *pos += 4u + out->length;
    return true;
}

ULONG U32(const UCHAR* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24); }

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
        if (p->ChannelCount >= WDI_SCAN_MAX_CHANNELS || ch == 0 || ch > 255) continue;
        p->ChannelBand[p->ChannelCount] = (UCHAR)((ch <= 14) ? 1 : 2);
        p->Channel[p->ChannelCount] = (UCHAR)ch;
        p->ChannelCount++;
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS KQ_API WdiTlvParseTaskScan(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context, PVOID parsed) {
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    auto* p = static_cast<WDI_TASK_SCAN_PARAMETERS*>(parsed);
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
                if (p->SsidCount < WDI_SCAN_MAX_SSIDS) {
                    p->SsidLength[p->SsidCount] = (UCHAR)t.length;
                    memcpy(p->Ssid[p->SsidCount], t.value, t.length);
                }
                p->SsidCount++;
                ssidSeen = true;
            }
            break;
        case WDI_TLV_VENDOR_SPECIFIC_IE:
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
            status = ParseBandChannel(t, p);
            break;
        default:
            break;   // unknown TLVs are skipped
        }
    }
    if (status == NDIS_STATUS_SUCCESS && (!ssidSeen || !p->ScanModePresent)) status = NDIS_STATUS_FILE_NOT_FOUND;
    if (status != NDIS_STATUS_SUCCESS) WdiTlvCleanupTaskScan(p);
    return status;
}

void KQ_API WdiTlvCleanupTaskScan(PVOID parsed) {
    if (parsed == nullptr) return;
    auto* p = static_cast<WDI_TASK_SCAN_PARAMETERS*>(parsed);
    free(p->Ie);
    p->Ie = nullptr;
    p->IeLength = 0;
}

ULONG WdiTlvGenerateTaskScan(const WDI_TASK_SCAN_PARAMETERS* p, PUCHAR buffer, ULONG capacity) {
    ULONG at = 0;
    bool ok = true;
    auto put = [&](USHORT type, const void* v, ULONG n) {
        if (!ok || n > 0xFFFF || capacity - at < 4 + n) {
            ok = false;
            return;
        }
        buffer[at] = (UCHAR)type;
        buffer[at + 1] = (UCHAR)(type >> 8);
        buffer[at + 2] = (UCHAR)n;
        buffer[at + 3] = (UCHAR)(n >> 8);
        if (n) memcpy(buffer + at + 4, v, n);
        at += 4 + n;
    };
    auto le32 = [](UCHAR* o, ULONG v) {
        for (int i = 0; i < 4; i++) o[i] = (UCHAR)(v >> (8 * i));
    };
    if (p->BssidPresent) put(WDI_TLV_BSSID, p->Bssid, 6);
    for (ULONG i = 0; i < p->SsidCount && i < WDI_SCAN_MAX_SSIDS; i++) put(WDI_TLV_SSID, p->Ssid[i], p->SsidLength[i]);
    if (p->IeLength && p->Ie) put(WDI_TLV_VENDOR_SPECIFIC_IE, p->Ie, p->IeLength);
    UCHAR mode[10];
    mode[0] = p->ScanRepeatCount;
    le32(mode + 1, p->ScanType);
    mode[5] = p->LiveUpdates;
    le32(mode + 6, p->ScanTrigger);
    put(WDI_TLV_SCAN_MODE, mode, sizeof mode);
    UCHAR dwell[12];
    le32(dwell, p->ActiveDwellMs);
    le32(dwell + 4, p->PassiveDwellMs);
    le32(dwell + 8, p->MaxScanTimeMs);
    put(WDI_TLV_SCAN_DWELL_TIME, dwell, sizeof dwell);
    if (p->ChannelCount) {
        UCHAR c[8 + 4 + 4 * WDI_SCAN_MAX_CHANNELS];
        ULONG n = (p->ChannelCount < WDI_SCAN_MAX_CHANNELS) ? p->ChannelCount : WDI_SCAN_MAX_CHANNELS;
        c[0] = (UCHAR)WDI_TLV_BANDID;
        c[1] = 0;
        c[2] = 4;
        c[3] = 0;
        le32(c + 4, p->ChannelBand[0]);
        c[8] = (UCHAR)WDI_TLV_CHANNEL_INFO_LIST;
        c[9] = 0;
        c[10] = (UCHAR)(4 * n);
        c[11] = (UCHAR)((4 * n) >> 8);
        for (ULONG i = 0; i < n; i++) le32(c + 12 + 4 * i, p->Channel[i]);
        put(WDI_TLV_BAND_CHANNEL, c, 12 + 4 * n);
    }
    return ok ? at : 0;
}

ULONG WdiTlvGenerateBssEntry(const WDI_BSS_ENTRY_RECORD* e, PUCHAR buffer, ULONG capacity) {
    if (e == nullptr || buffer == nullptr || capacity < 4) return 0;
    ULONG at = 4;   // room for the container header
    bool ok = true;
    auto put = [&](USHORT type, const void* v, ULONG n) {
        if (!ok || n > 0xFFFF || capacity - at < 4 || capacity - at - 4 < n) {
            ok = false;
            return;
        }
        buffer[at] = (UCHAR)type;
        buffer[at + 1] = (UCHAR)(type >> 8);
        buffer[at + 2] = (UCHAR)n;
        buffer[at + 3] = (UCHAR)(n >> 8);
        if (n) memcpy(buffer + at + 4, v, n);
        at += 4 + n;
    };
    auto le = [](UCHAR* o, ULONG64 v, int n) {
        for (int i = 0; i < n; i++) o[i] = (UCHAR)(v >> (8 * i));
    };
    put(WDI_TLV_BSSID, e->Bssid, 6);
    if (e->ProbeResponse != nullptr && e->ProbeResponseLength != 0)
        put(WDI_TLV_PROBE_RESPONSE_FRAME, e->ProbeResponse, e->ProbeResponseLength);
    if (e->Beacon != nullptr && e->BeaconLength != 0) put(WDI_TLV_BEACON_FRAME, e->Beacon, e->BeaconLength);
    UCHAR signal[8];
    le(signal, (ULONG)e->Rssi, 4);
    le(signal + 4, e->LinkQuality, 4);
    put(WDI_TLV_BSS_ENTRY_SIGNAL_INFO, signal, 8);
    UCHAR channel[8];
    le(channel, e->Channel, 4);
    le(channel + 4, e->Band, 4);
    put(WDI_TLV_BSS_ENTRY_CHANNEL_INFO, channel, 8);
    put(WDI_TLV_BSS_ENTRY_DEVICE_CONTEXT, e->DeviceContext, 4);
    UCHAR age[9];
    le(age, e->HostTimestamp, 8);
    age[8] = e->IsCached;
    put(WDI_TLV_BSS_ENTRY_AGE_INFO, age, 9);
    ULONG inner = at - 4;
    if (!ok || inner > 0xFFFF) return 0;
    buffer[0] = (UCHAR)WDI_TLV_BSS_ENTRY;
    buffer[1] = 0;
    buffer[2] = (UCHAR)inner;
    buffer[3] = (UCHAR)(inner >> 8);
    return at;
}
