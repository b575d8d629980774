// The WDI access-point messages' parser and generator (see os/wdi_ap.h).
#include "os/wdi_ap.h"

#include <cstring>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

namespace {

using wditlv::Le;
using wditlv::NextTlv;
using wditlv::Tlv;
using wditlv::U32;
using wditlv::Writer;

// A list of 32-bit values: `count` gets the number sent, the first `max` kept.
NDIS_STATUS ReadList32(const Tlv& t, ULONG* count, ULONG* values, ULONG max, bool* seen) {
    // An empty list passes and still counts as seen, so it satisfies a caller that requires the
    // element. On an error `count` and `values` are left untouched.
    if (*seen || t.length % 4 != 0) return NDIS_STATUS_INVALID_DATA;
    *seen = true;
    *count = t.length / 4u;
    // `count` may end up above `max`: 20 bytes with a `max` of 4 give a count of 5 and four stored
    // values. Whoever walks the array must limit the count first.
    for (ULONG i = 0; i < *count && i < max; i++) values[i] = U32(t.value + 4 * i);
    return NDIS_STATUS_SUCCESS;
}

// Builds the band in a local and adds it to the record only once the whole element has parsed. The
// band id is required and the channel list optional; a repeat of either is an error.
NDIS_STATUS ParseBand(const Tlv& c, WDI_TASK_START_AP_PARAMETERS* p) {
    WDI_START_AP_BAND band{};
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool id = false, list = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(c.value, c.length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_BANDID) {
            if (t.length != 4 || id) status = NDIS_STATUS_INVALID_DATA;
            else band.BandId = U32(t.value), id = true;
        } else if (t.type == WDI_TLV_CHANNEL_INFO_LIST) {
            status = ReadList32(t, &band.ChannelCount, band.Channels, WDI_START_AP_MAX_BAND_CHANNELS, &list);
            // ReadList32 reports the number sent; here it is cut to what was stored, so
            // ChannelCount can be used directly as the bound of Channels.
            if (band.ChannelCount > WDI_START_AP_MAX_BAND_CHANNELS) band.ChannelCount = WDI_START_AP_MAX_BAND_CHANNELS;
        }
    }
    if (status == NDIS_STATUS_SUCCESS && !id) status = NDIS_STATUS_FILE_NOT_FOUND;
    if (status != NDIS_STATUS_SUCCESS) return status;
    p->Present |= WDI_START_AP_PRESENT_BANDS;
    // Bands beyond the array are still checked for errors but then dropped, without failing the
    // message.
    if (p->BandCount < WDI_START_AP_MAX_BANDS) p->Bands[p->BandCount++] = band;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Elements may come in any order and unknown types are skipped. Each handled type may appear once,
// except the band element, which adds one entry per occurrence.
NDIS_STATUS KQ_API WdiTlvParseTaskStartAp(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context, PVOID parsed) {
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = static_cast<WDI_TASK_START_AP_PARAMETERS*>(parsed);
    // Optional elements that are not sent thus read as zero, with their Present bits clear.
    memset(p, 0, sizeof *p);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool ssid = false, params = false, auth = false, uni = false, multi = false, channel = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_SSID:
            // The 32-byte limit is tested before the copy. A zero-length SSID is accepted and
            // counts as present.
            if (t.length > 32 || ssid) status = NDIS_STATUS_INVALID_DATA;
            else memcpy(p->Ssid, t.value, t.length), p->SsidLength = t.length, ssid = true;
            break;
        case WDI_TLV_START_AP_PARAMETERS:
            // 10 bytes before the two 1.0.10 bytes, 12 with them; a longer
            // value's tail (newer fields) is skipped.
            if (params || t.length < 10) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            params = true;
            p->BeaconPeriod = U32(t.value);
            p->DtimPeriod = U32(t.value + 4);
            p->ExcludeUnencrypted = t.value[8];
            p->Supports11b = t.value[9];
            // The two bytes are taken together or not at all: a length of 11 leaves both at zero.
            if (t.length >= 12) p->AllowLegacySoftAp = t.value[10], p->MustUseSpecifiedChannels = t.value[11];
            break;
        case WDI_TLV_AUTH_ALGO_LIST:
            status = ReadList32(t, &p->AuthCount, p->Auth, WDI_START_AP_MAX_AUTH, &auth);
            break;
        case WDI_TLV_UNICAST_CIPHER_ALGO_LIST:
            status = ReadList32(t, &p->UnicastCount, p->Unicast, WDI_START_AP_MAX_UNICAST, &uni);
            break;
        case WDI_TLV_MULTICAST_CIPHER_ALGO_LIST:
            status = ReadList32(t, &p->MulticastCount, p->Multicast, WDI_START_AP_MAX_MULTICAST, &multi);
            break;
        case WDI_TLV_P2P_CHANNEL_NUMBER:
            // Three bytes of country, one of operating class and four of channel number make the
            // 8.
            if (t.length != 8 || channel) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            channel = true;
            memcpy(p->CountryRegion, t.value, 3);
            p->OperatingClass = t.value[3];
            p->ChannelNumber = U32(t.value + 4);
            p->Present |= WDI_START_AP_PRESENT_CHANNEL;
            break;
        case WDI_TLV_AP_BAND_CHANNEL:
            // ParseBand's status becomes the loop's, so a bad band ends the whole parse.
            status = ParseBand(t, p);
            break;
        default:
            break;
        }
    }
    // The channel and the bands are optional and marked in Present. The other five elements are
    // required, and a missing one is reported only if nothing worse was found.
    if (status == NDIS_STATUS_SUCCESS && (!ssid || !params || !auth || !uni || !multi))
        status = NDIS_STATUS_FILE_NOT_FOUND;
    // A caller never sees a half-filled record: any failure after the argument check leaves it all
    // zero.
    if (status != NDIS_STATUS_SUCCESS) memset(p, 0, sizeof *p);
    return status;
}

void KQ_API WdiTlvCleanupTaskStartAp(PVOID parsed) {
    if (parsed != nullptr) memset(parsed, 0, sizeof(WDI_TASK_START_AP_PARAMETERS));
}

// Writes what WdiTlvParseTaskStartAp reads. Oversized counts are limited rather than refused, so a
// record whose list counts exceed the stored values can be passed in as it is.
ULONG WdiTlvGenerateTaskStartAp(const WDI_TASK_START_AP_PARAMETERS* p, PUCHAR buffer, ULONG capacity) {
    if (p == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    w.Put(WDI_TLV_SSID, p->Ssid, p->SsidLength > 32 ? 32 : p->SsidLength);
    // The 12-byte form is written every time, including the two later bytes the parser treats as
    // optional.
    UCHAR s[12];
    Le(s, p->BeaconPeriod, 4);
    Le(s + 4, p->DtimPeriod, 4);
    s[8] = p->ExcludeUnencrypted;
    s[9] = p->Supports11b;
    s[10] = p->AllowLegacySoftAp;
    s[11] = p->MustUseSpecifiedChannels;
    w.Put(WDI_TLV_START_AP_PARAMETERS, s, sizeof s);
    auto list = [&w](USHORT type, const ULONG* v, ULONG n, ULONG max) {
        // Room for 16 values, so every `max` passed to this lambda must be 16 or less.
        UCHAR b[4 * 16];
        if (n > max) n = max;
        for (ULONG i = 0; i < n; i++) Le(b + 4 * i, v[i], 4);
        // With `n` 0 this writes an empty element, which the parser needs to see for the three
        // required lists.
        w.Put(type, b, 4 * n);
    };
    list(WDI_TLV_AUTH_ALGO_LIST, p->Auth, p->AuthCount, WDI_START_AP_MAX_AUTH);
    list(WDI_TLV_MULTICAST_CIPHER_ALGO_LIST, p->Multicast, p->MulticastCount, WDI_START_AP_MAX_MULTICAST);
    list(WDI_TLV_UNICAST_CIPHER_ALGO_LIST, p->Unicast, p->UnicastCount, WDI_START_AP_MAX_UNICAST);
    if (p->Present & WDI_START_AP_PRESENT_CHANNEL) {
        UCHAR c[8];
        memcpy(c, p->CountryRegion, 3);
        c[3] = p->OperatingClass;
        Le(c + 4, p->ChannelNumber, 4);
        w.Put(WDI_TLV_P2P_CHANNEL_NUMBER, c, sizeof c);
    }
    // Without the Present bit BandCount is ignored. With it, the count is still held to the size
    // of the array.
    for (ULONG i = 0; (p->Present & WDI_START_AP_PRESENT_BANDS) && i < p->BandCount && i < WDI_START_AP_MAX_BANDS; i++) {
        const WDI_START_AP_BAND& b = p->Bands[i];
        // The elements put before the matching Close become the contents of this band element.
        ULONG c = w.Open(WDI_TLV_AP_BAND_CHANNEL);
        UCHAR id[4];
        Le(id, b.BandId, 4);
        w.Put(WDI_TLV_BANDID, id, 4);
        // Left out when empty; ParseBand reads a missing list as a count of 0, so the band
        // survives a round trip.
        if (b.ChannelCount != 0) list(WDI_TLV_CHANNEL_INFO_LIST, b.Channels, b.ChannelCount, WDI_START_AP_MAX_BAND_CHANNELS);
        w.Close(c);
    }
    return w.Done();
}

// ---- the send-association-response task --------------------------------------------

namespace {

// Reads the nested request element straight into the caller's record. It does not clean up on
// failure; WdiTlvParseTaskSendApAssociationResponse wipes the record then.
NDIS_STATUS ParseRequestInfo(const Tlv& c, WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool params = false, frame = false, context = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(c.value, c.length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS:
            // Six address bytes and the one-byte reassociation mark.
            if (params || t.length != 7) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            params = true;
            memcpy(p->PeerMacAddress, t.value, 6);
            p->IsReassociationRequest = t.value[6];
            break;
        case WDI_TLV_ASSOCIATION_REQUEST_FRAME:
            if (frame) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            frame = true;
            // Kept as a pointer, not copied, so the message buffer must stay valid as long as the
            // record is in use. An empty frame becomes null with length 0 but still counts as the
            // required element.
            p->AssocRequest = t.length != 0 ? t.value : nullptr;
            p->AssocRequestLength = t.length;
            break;
        case WDI_TLV_ASSOCIATION_REQUEST_DEVICE_CONTEXT:
            if (context) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            context = true;
            p->DeviceContext = t.length != 0 ? t.value : nullptr;
            p->DeviceContextLength = t.length;
            // Set for an empty context too, which is how a reader tells one that was sent empty
            // from one that was not sent.
            p->Present |= WDI_AP_ASSOC_RSP_PRESENT_DEVICE_CONTEXT;
            break;
        default:
            break;
        }
    }
    if (status == NDIS_STATUS_SUCCESS && (!params || !frame)) status = NDIS_STATUS_FILE_NOT_FOUND;
    return status;
}

}  // namespace

// Fills fixed fields by copy, but the request frame, device context and response IEs are pointers
// into `buffer`. The response parameters and the request info are required; the IEs and the WFD
// status are optional and marked in Present.
NDIS_STATUS KQ_API WdiTlvParseTaskSendApAssociationResponse(ULONG length, const UCHAR* buffer,
                                                            PWDI_TLV_CONTEXT context, PVOID parsed) {
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = static_cast<WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS*>(parsed);
    memset(p, 0, sizeof *p);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool params = false, info = false, ies = false, wfd = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_ASSOCIATION_RESPONSE_PARAMETERS:
            if (params || t.length != 3) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            params = true;
            p->AcceptRequest = t.value[0];
            // Low byte first, assembled by hand because the field starts at an odd offset: bytes
            // 2C 01 give 0x012C, which is 300.
            p->ReasonCode = (USHORT)(t.value[1] | (t.value[2] << 8));
            break;
        case WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO:
            if (info) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            info = true;
            // A failure inside the nested element replaces the status here and ends the outer
            // loop.
            status = ParseRequestInfo(t, p);
            break;
        case WDI_TLV_VENDOR_SPECIFIC_IE:
            if (ies) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            ies = true;
            p->ResponseIes = t.length != 0 ? t.value : nullptr;
            p->ResponseIesLength = t.length;
            p->Present |= WDI_AP_ASSOC_RSP_PRESENT_IES;
            break;
        case WDI_TLV_WFD_ASSOCIATION_STATUS:
            if (wfd || t.length != 1) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            wfd = true;
            p->WfdStatus = t.value[0];
            p->Present |= WDI_AP_ASSOC_RSP_PRESENT_WFD_STATUS;
            break;
        default:
            break;
        }
    }
    if (status == NDIS_STATUS_SUCCESS && (!params || !info)) status = NDIS_STATUS_FILE_NOT_FOUND;
    // Also drops pointers into the buffer that were stored before the error.
    if (status != NDIS_STATUS_SUCCESS) memset(p, 0, sizeof *p);
    return status;
}

void KQ_API WdiTlvCleanupTaskSendApAssociationResponse(PVOID parsed) {
    // Nothing is freed, since the pointers in the record refer to memory it does not own; clearing
    // them ends their use.
    if (parsed != nullptr) memset(parsed, 0, sizeof(WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS));
}

// The inverse of the parser above: the optional parts follow the Present bits, not the pointers or
// lengths, so a caller filling the record by hand must set those bits.
ULONG WdiTlvGenerateTaskSendApAssociationResponse(const WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS* p,
                                                  PUCHAR buffer, ULONG capacity) {
    if (p == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    // The reason code goes out low byte first, matching how the parser joins it: 300 becomes 2C
    // 01.
    UCHAR r[3] = {p->AcceptRequest, (UCHAR)p->ReasonCode, (UCHAR)(p->ReasonCode >> 8)};
    w.Put(WDI_TLV_ASSOCIATION_RESPONSE_PARAMETERS, r, sizeof r);
    if (p->Present & WDI_AP_ASSOC_RSP_PRESENT_IES) w.Put(WDI_TLV_VENDOR_SPECIFIC_IE, p->ResponseIes, p->ResponseIesLength);
    ULONG c = w.Open(WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO);
    UCHAR q[7];
    memcpy(q, p->PeerMacAddress, 6);
    q[6] = p->IsReassociationRequest;
    w.Put(WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS, q, sizeof q);
    // Written even without a request, then with length 0, because the parser rejects request info
    // that lacks this element. The length is ignored when the pointer is null.
    w.Put(WDI_TLV_ASSOCIATION_REQUEST_FRAME, p->AssocRequest, p->AssocRequest != nullptr ? p->AssocRequestLength : 0);
    if (p->Present & WDI_AP_ASSOC_RSP_PRESENT_DEVICE_CONTEXT) {
        w.Put(WDI_TLV_ASSOCIATION_REQUEST_DEVICE_CONTEXT, p->DeviceContext,
              p->DeviceContext != nullptr ? p->DeviceContextLength : 0);
    }
    // Must come before the WFD status, which belongs to the outer message and not to the request
    // info.
    w.Close(c);
    if (p->Present & WDI_AP_ASSOC_RSP_PRESENT_WFD_STATUS) w.Put(WDI_TLV_WFD_ASSOCIATION_STATUS, &p->WfdStatus, 1);
    return w.Done();
}

ULONG WdiTlvGenerateApAssocResponseComplete(const WDI_AP_ASSOC_RESPONSE_COMPLETE_RECORD* r, PUCHAR buffer,
                                            ULONG capacity) {
    if (r == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    // Six address bytes, two one-byte marks and three 4-byte values: 6 + 2 + 12 = 20.
    UCHAR v[20];
    memcpy(v, r->PeerMacAddress, 6);
    v[6] = r->IsReassociationRequest;
    v[7] = r->IsReassociationResponse;
    Le(v + 8, r->AuthAlgorithm, 4);
    Le(v + 12, r->UnicastCipher, 4);
    Le(v + 16, r->MulticastCipher, 4);
    w.Put(WDI_TLV_ASSOCIATION_RESPONSE_RESULT_PARAMETERS, v, sizeof v);
    // There is no Present mask in use here: a null pointer or a zero length leaves the frame out,
    // and the beacon below follows the same rule.
    if (r->ResponseBody != nullptr && r->ResponseBodyLength != 0)
        w.Put(WDI_TLV_ASSOCIATION_RESPONSE_FRAME, r->ResponseBody, r->ResponseBodyLength);
    if (r->BeaconBody != nullptr && r->BeaconBodyLength != 0)
        w.Put(WDI_TLV_BEACON_IES, r->BeaconBody, r->BeaconBodyLength);
    // A list element that carries just one 4-byte entry.
    UCHAR phy[4];
    Le(phy, r->PhyType, 4);
    w.Put(WDI_TLV_PHY_TYPE_LIST, phy, sizeof phy);
    return w.Done();
}

ULONG WdiTlvGenerateGroupOperatingChannel(const WDI_GROUP_OPERATING_CHANNEL_RECORD* r, PUCHAR buffer, ULONG capacity) {
    if (r == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    // The same 8-byte channel layout as in the start-AP message: country, operating class, channel
    // number.
    UCHAR channel[8];
    memcpy(channel, r->CountryRegion, 3);
    channel[3] = r->OperatingClass;
    Le(channel + 4, r->ChannelNumber, 4);
    w.Put(WDI_TLV_P2P_CHANNEL_NUMBER, channel, sizeof channel);
    UCHAR reason[4];
    Le(reason, r->Reason, 4);
    w.Put(WDI_TLV_P2P_CHANNEL_INDICATE_REASON, reason, sizeof reason);
    return w.Done();
}

// Reads back what WdiTlvGenerateGroupOperatingChannel writes. Both elements are required, once
// each and in either order. Unlike the task parsers above it does not wipe the record on an error,
// so the fields count only on success.
NDIS_STATUS WdiTlvParseGroupOperatingChannel(ULONG length, const UCHAR* buffer, WDI_GROUP_OPERATING_CHANNEL_RECORD* r) {
    if (r == nullptr || (length > 0 && buffer == nullptr)) return NDIS_STATUS_INVALID_PARAMETER;
    memset(r, 0, sizeof *r);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool channel = false, reason = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_P2P_CHANNEL_NUMBER) {
            if (t.length != 8 || channel) return NDIS_STATUS_INVALID_DATA;
            channel = true;
            memcpy(r->CountryRegion, t.value, 3);
            r->OperatingClass = t.value[3];
            r->ChannelNumber = U32(t.value + 4);
        } else if (t.type == WDI_TLV_P2P_CHANNEL_INDICATE_REASON) {
            if (t.length != 4 || reason) return NDIS_STATUS_INVALID_DATA;
            reason = true;
            r->Reason = U32(t.value);
        }
    }
    // A malformed message is reported as such before the test for missing elements.
    if (status != NDIS_STATUS_SUCCESS) return status;
    return channel && reason ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FILE_NOT_FOUND;
}
