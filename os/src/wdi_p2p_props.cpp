// The Wi-Fi Direct properties' TLV parsers (see os/wdi_p2p_props.h).
#include "os/wdi_p2p_props.h"

#include <cstdlib>
#include <cstring>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

namespace {

using wditlv::NextTlv;
using wditlv::Tlv;
using wditlv::U32;

// Puts two bytes together low byte first, whatever the host's byte order or the alignment of p:
// 0x88 0x01 gives 0x0188. The caller checks the length.
USHORT U16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }

// Common start of the three parsers: refuses null arguments, then zeroes the record, whose size
// the caller passes because parsed is untyped. A null buffer is allowed with length 0. Memory
// still held by the record is not freed, so it must be cleaned up before reuse.
NDIS_STATUS Check(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context, PVOID parsed, size_t size) {
    if (context == nullptr || parsed == nullptr || (length != 0 && buffer == nullptr)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    memset(parsed, 0, size);
    return NDIS_STATUS_SUCCESS;
}

// Gives the record its own copy of the value, to be released with free. A field that is already
// filled or a value above max is refused before anything is allocated.
NDIS_STATUS Copy(const Tlv& t, PUCHAR* out, ULONG* length, ULONG max) {
    if (*out != nullptr || *length != 0 || t.length > max) return NDIS_STATUS_INVALID_DATA;
    // An empty value succeeds without an allocation: the pointer stays null and the length 0. The
    // field then still looks unused, so a later TLV of the same type is accepted.
    if (t.length == 0) return NDIS_STATUS_SUCCESS;
    *out = static_cast<PUCHAR>(malloc(t.length));
    if (*out == nullptr) return NDIS_STATUS_RESOURCES;
    memcpy(*out, t.value, t.length);
    *length = t.length;
    return NDIS_STATUS_SUCCESS;
}

// Reads 8 bytes: category at 0, a 4-byte OUI at 2 and subcategory at 6. The caller must have
// checked that they are there.
WDI_P2P_DEVICE_TYPE DeviceType(const UCHAR* v) {
    WDI_P2P_DEVICE_TYPE d{};
    d.Category = U16(v);
    memcpy(d.Oui, v + 2, 4);
    d.Subcategory = U16(v + 6);
    return d;
}

// Copies up to three kinds of IEs into separate buffers. On an error it just returns: the copies
// already made belong to the record, and WdiTlvParseSetAdvertisementInformation frees them.
NDIS_STATUS ParseIes(const Tlv& c, WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (NextTlv(c.value, c.length, &pos, &t, &status)) {
        NDIS_STATUS s = NDIS_STATUS_SUCCESS;
        switch (t.type) {
        case WDI_TLV_ADDITIONAL_BEACON_IES:
            s = Copy(t, &p->BeaconIes, &p->BeaconIesLength, WDI_ADV_MAX_IE_BYTES);
            // Set even if the value is empty, which lets a reader tell IEs given as empty from IEs
            // not given. On a failed copy the bit does not matter, as the whole parse fails.
            p->Present |= WDI_ADV_PRESENT_BEACON_IES;
            break;
        case WDI_TLV_ADDITIONAL_PROBE_RESPONSE_IES:
            s = Copy(t, &p->ProbeResponseIes, &p->ProbeResponseIesLength, WDI_ADV_MAX_IE_BYTES);
            p->Present |= WDI_ADV_PRESENT_PROBE_RESPONSE_IES;
            break;
        case WDI_TLV_ADDITIONAL_PROBE_REQUEST_DEFAULT_IES:
            s = Copy(t, &p->ProbeRequestIes, &p->ProbeRequestIesLength, WDI_ADV_MAX_IE_BYTES);
            p->Present |= WDI_ADV_PRESENT_PROBE_REQUEST_IES;
            break;
        default:
            break;
        }
        if (s != NDIS_STATUS_SUCCESS) return s;
    }
    return status;
}

// Needs the parameters TLV; the name is optional. As in ParseIes, a name copied before an error is
// left for the caller to free.
NDIS_STATUS ParseDeviceInfo(const Tlv& c, WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool params = false;
    while (NextTlv(c.value, c.length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_P2P_DEVICE_INFO_PARAMETERS) {
            // 16 bytes: the address at 0, config methods at 6 and the 8-byte primary device type
            // at 8.
            if (params || t.length != 16) return NDIS_STATUS_INVALID_DATA;
            memcpy(p->DeviceAddress, t.value, 6);
            p->ConfigMethods = U16(t.value + 6);
            p->PrimaryDeviceType = DeviceType(t.value + 8);
            params = true;
        } else if (t.type == WDI_TLV_P2P_DEVICE_NAME) {
            NDIS_STATUS s = Copy(t, &p->DeviceName, &p->DeviceNameLength, 255);
            if (s != NDIS_STATUS_SUCCESS) return s;
        }
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    return params ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FILE_NOT_FOUND;
}

}  // namespace

extern "C" {

// Requires the listen state and the listen duration, while the channel is optional and shows up
// only as a Present bit. Nothing is allocated, so errors can return straight from the loop.
NDIS_STATUS KQ_API WdiTlvParseSetP2pListenState(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                PVOID parsed) {
    NDIS_STATUS status = Check(length, buffer, context, parsed, sizeof(WDI_SET_P2P_LISTEN_STATE_PARAMETERS));
    if (status != NDIS_STATUS_SUCCESS) return status;
    auto* p = (WDI_SET_P2P_LISTEN_STATE_PARAMETERS*)parsed;
    ULONG pos = 0;
    Tlv t{};
    bool state = false, duration = false;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_P2P_LISTEN_STATE:
            if (state || t.length != 4) return NDIS_STATUS_INVALID_DATA;
            p->ListenState = U32(t.value);
            state = true;
            break;
        case WDI_TLV_P2P_CHANNEL_NUMBER:
            // The Present bit also serves as the duplicate check, which works because Check has
            // zeroed the record. The 8 bytes are 3 of country or region, 1 of operating class and
            // 4 of channel number.
            if ((p->Present & WDI_P2P_LISTEN_PRESENT_CHANNEL) || t.length != 8) return NDIS_STATUS_INVALID_DATA;
            memcpy(p->CountryRegion, t.value, 3);
            p->OperatingClass = t.value[3];
            p->ChannelNumber = U32(t.value + 4);
            p->Present |= WDI_P2P_LISTEN_PRESENT_CHANNEL;
            break;
        case WDI_TLV_P2P_LISTEN_DURATION:
            if (duration || t.length != 8) return NDIS_STATUS_INVALID_DATA;
            p->ListenCycleMs = U32(t.value);
            p->AdapterExpectedMs = U32(t.value + 4);
            duration = true;
            break;
        default:
            break;
        }
    }
    // NextTlv returns false at the end of the data as well as on an error, so its status decides
    // first; only then do missing TLVs count.
    if (status != NDIS_STATUS_SUCCESS) return status;
    return state && duration ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FILE_NOT_FOUND;
}

// Nothing to free: the parser copies plain values into the record and no pointers.
void KQ_API WdiTlvCleanupSetP2pListenState(PVOID parsed) { (void)parsed; }

// Looks for a single one-byte TLV and skips the others. The byte is stored as it came, without
// being reduced to 0 or 1. A repeat is refused and a missing one gives NDIS_STATUS_FILE_NOT_FOUND.
NDIS_STATUS KQ_API WdiTlvParseSetP2pWpsEnabled(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                               PVOID parsed) {
    NDIS_STATUS status = Check(length, buffer, context, parsed, sizeof(WDI_SET_P2P_WPS_ENABLED_PARAMETERS));
    if (status != NDIS_STATUS_SUCCESS) return status;
    auto* p = (WDI_SET_P2P_WPS_ENABLED_PARAMETERS*)parsed;
    ULONG pos = 0;
    Tlv t{};
    bool seen = false;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type != WDI_TLV_P2P_WPS_ENABLED) continue;
        if (seen || t.length != 1) return NDIS_STATUS_INVALID_DATA;
        p->WpsEnabled = t.value[0];
        seen = true;
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    return seen ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FILE_NOT_FOUND;
}

void KQ_API WdiTlvCleanupSetP2pWpsEnabled(PVOID parsed) { (void)parsed; }

// Collects the optional advertisement parts and records in Present which of them came, so an input
// with none of them is no error. On success the record owns up to four buffers, which the caller
// releases with the cleanup below.
NDIS_STATUS KQ_API WdiTlvParseSetAdvertisementInformation(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                          PVOID parsed) {
    NDIS_STATUS status =
        Check(length, buffer, context, parsed, sizeof(WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS));
    // This return has to skip the cleanup: when Check fails it has not zeroed the record, and its
    // pointers could hold anything.
    if (status != NDIS_STATUS_SUCCESS) return status;
    auto* p = (WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS*)parsed;
    ULONG pos = 0;
    Tlv t{};
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        NDIS_STATUS s = NDIS_STATUS_SUCCESS;
        switch (t.type) {
        case WDI_TLV_ADDITIONAL_IES:
            // The container may be repeated. The parts add up in the record, and Copy refuses a
            // kind of IE that already has a buffer.
            s = ParseIes(t, p);
            break;
        case WDI_TLV_P2P_DEVICE_INFO:
            // The bit is tested before it is set below, so a second device info is refused before
            // ParseDeviceInfo could overwrite the first.
            if (p->Present & WDI_ADV_PRESENT_DEVICE_INFO) s = NDIS_STATUS_INVALID_DATA;
            else s = ParseDeviceInfo(t, p);
            p->Present |= WDI_ADV_PRESENT_DEVICE_INFO;
            break;
        case WDI_TLV_P2P_DEVICE_CAPABILITY:
            // Two single bytes and a 4-byte value make up the 6 bytes; the group owner capability
            // below is laid out in the same way.
            if ((p->Present & WDI_ADV_PRESENT_DEVICE_CAPABILITY) || t.length != 6) {
                s = NDIS_STATUS_INVALID_DATA;
                break;
            }
            p->DeviceBitmap = t.value[0];
            p->DeviceCapabilityBitmap = t.value[1];
            p->WpsVersions = U32(t.value + 2);
            p->Present |= WDI_ADV_PRESENT_DEVICE_CAPABILITY;
            break;
        case WDI_TLV_P2P_GROUP_OWNER_CAPABILITY:
            if ((p->Present & WDI_ADV_PRESENT_GO_CAPABILITY) || t.length != 6) {
                s = NDIS_STATUS_INVALID_DATA;
                break;
            }
            p->GroupCapabilityBitmap = t.value[0];
            p->GroupOsBits = t.value[1];
            p->MaxClientCount = U32(t.value + 2);
            p->Present |= WDI_ADV_PRESENT_GO_CAPABILITY;
            break;
        case WDI_TLV_P2P_SECONDARY_DEVICE_TYPE_LIST:
            // Entries take 8 bytes: 24 bytes give three types, 20 are refused. Too many types are
            // an error here and are not cut off, so the loop below stays within SecondaryTypes.
            if ((p->Present & WDI_ADV_PRESENT_SECONDARY_TYPES) || t.length % 8 != 0 ||
                t.length / 8 > WDI_ADV_MAX_SECONDARY_TYPES) {
                s = NDIS_STATUS_INVALID_DATA;
                break;
            }
            p->SecondaryTypeCount = t.length / 8;
            for (ULONG i = 0; i < p->SecondaryTypeCount; i++) p->SecondaryTypes[i] = DeviceType(t.value + 8 * i);
            p->Present |= WDI_ADV_PRESENT_SECONDARY_TYPES;
            break;
        case WDI_TLV_P2P_ADVERTISED_SERVICES:
            // Only the presence is noted; the services themselves are not read.
            p->Present |= WDI_ADV_PRESENT_SERVICES;
            break;
        default:
            break;
        }
        // Errors go through status instead of returning at once, so that the loop ends and the
        // cleanup below still runs.
        if (s != NDIS_STATUS_SUCCESS) status = s;
    }
    // Frees whatever was copied before the failure, so the caller has nothing to release after an
    // error.
    if (status != NDIS_STATUS_SUCCESS) WdiTlvCleanupSetAdvertisementInformation(parsed);
    return status;
}

// Frees the four buffers but not the record. Parts that did not come are null, which free ignores.
void KQ_API WdiTlvCleanupSetAdvertisementInformation(PVOID parsed) {
    if (parsed == nullptr) return;
    auto* p = (WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS*)parsed;
    free(p->BeaconIes);
    free(p->ProbeResponseIes);
    free(p->ProbeRequestIes);
    free(p->DeviceName);
    // Clearing pointers and lengths together keeps them consistent and lets a second cleanup pass
    // without freeing twice.
    p->BeaconIes = p->ProbeResponseIes = p->ProbeRequestIes = p->DeviceName = nullptr;
    p->BeaconIesLength = p->ProbeResponseIesLength = p->ProbeRequestIesLength = p->DeviceNameLength = 0;
}

}  // extern "C"
