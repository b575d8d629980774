// The WDI connection messages' parsers and generators (see os/wdi_connect.h).
#include "os/wdi_connect.h"

#include <cstdlib>
#include <cstring>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

namespace {

using wditlv::NextTlv;
using wditlv::Tlv;
using wditlv::U32;

// A byte string copied into a new allocation; a second one is refused.
NDIS_STATUS CopyBytes(const Tlv& t, PUCHAR* out, ULONG* length) {
    // A non-null *out means that the element has been seen, so the record must be zeroed before
    // parsing starts. The length limit is checked before allocation, so a message cannot ask for
    // more than WDI_CONNECT_MAX_ELEMENTS bytes at a time.
    if (*out != nullptr || t.length > WDI_CONNECT_MAX_ELEMENTS) return NDIS_STATUS_INVALID_DATA;
    // An empty element succeeds without an allocation and leaves *out null. Code that reads the
    // record must therefore accept a presence bit together with a null pointer.
    if (t.length == 0) return NDIS_STATUS_SUCCESS;
    *out = static_cast<PUCHAR>(malloc(t.length));
    // *length is still untouched here, so a failed allocation leaves the null pointer and the zero
    // length in agreement.
    if (*out == nullptr) return NDIS_STATUS_RESOURCES;
    memcpy(*out, t.value, t.length);
    *length = t.length;
    // The record now owns the buffer, and the matching cleanup function frees it.
    return NDIS_STATUS_SUCCESS;
}

// A list of 32-bit values: `count` gets the number sent, the first `max` kept.
NDIS_STATUS ReadList32(const Tlv& t, ULONG* count, ULONG* values, ULONG max, bool* seen) {
    // A separate flag tracks repeats because an empty list is valid and leaves the count at 0,
    // which would look the same as no list.
    if (*seen || t.length % 4 != 0) return NDIS_STATUS_INVALID_DATA;
    *seen = true;
    *count = t.length / 4u;
    // *count keeps the number sent even when fewer values are stored. A 40-byte list gives a count
    // of 10, but with a max of 8 just values 0 to 7 are written, so readers must limit the count
    // to the array size.
    for (ULONG i = 0; i < *count && i < max; i++) values[i] = U32(t.value + 4 * i);
    return NDIS_STATUS_SUCCESS;
}

// Frees the buffers inside an entry but not the entry, so it serves both for a local variable and
// for an array element. Clearing the pointers means that a second call passes null to free, which
// does nothing.
void FreeEntry(WDI_CONNECT_BSS_ENTRY* e) {
    free(e->ExtraIes);
    free(e->Mde);
    free(e->Fte);
    e->ExtraIes = e->Mde = e->Fte = nullptr;
    e->ExtraIesLength = e->MdeLength = e->FteLength = 0;
}

// Takes the addresses of the count and the array so that both are reset together. AddBssEntry
// raises the count after the array exists, so a null array goes with a count of 0.
void FreeEntries(ULONG* count, WDI_CONNECT_BSS_ENTRY** entries) {
    if (*entries != nullptr) {
        // The entries' own buffers have to go first, because their pointers are lost once the
        // array is freed.
        for (ULONG i = 0; i < *count; i++) FreeEntry(&(*entries)[i]);
        free(*entries);
    }
    *entries = nullptr;
    *count = 0;
}

// Reads either fast-transition container into the same entry. With reassoc false just the MDE is
// taken, and an FTE or PMKR0NAME is skipped like an unknown type. Buffers allocated before a
// failure stay in the entry for the caller to free.
NDIS_STATUS ParseFt(const Tlv& c, WDI_CONNECT_BSS_ENTRY* e, bool reassoc) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // The status is tested before NextTlv, so an error from handling one element ends the loop
    // before another is read. NextTlv can report its own error through the same variable, which is
    // why the status is tested again after the loop.
    while (status == NDIS_STATUS_SUCCESS && NextTlv(c.value, c.length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_FT_MDE) {
            status = CopyBytes(t, &e->Mde, &e->MdeLength);
        } else if (reassoc && t.type == WDI_TLV_FT_FTE) {
            status = CopyBytes(t, &e->Fte, &e->FteLength);
        } else if (reassoc && t.type == WDI_TLV_FT_PMKR0NAME) {
            // The name has a fixed size of 16 bytes, so another length is refused before the copy
            // into PmkR0Name.
            if (t.length != 16) status = NDIS_STATUS_INVALID_DATA;
            else memcpy(e->PmkR0Name, t.value, 16);
        }
    }
    // The bit records that the container was there, even with no known child in it. ParseBssEntry
    // also uses it to refuse a second container of the same kind.
    if (status == NDIS_STATUS_SUCCESS) e->Present |= reassoc ? WDI_CONNECT_BSS_FT_REASSOC : WDI_CONNECT_BSS_FT_INITIAL;
    return status;
}

// Fills an entry that the caller has zeroed. BSSID, signal and channel must each occur exactly
// once; the other children are optional. After an error the entry may still own buffers, which
// AddBssEntry releases.
NDIS_STATUS ParseBssEntry(const Tlv& c, WDI_CONNECT_BSS_ENTRY* e) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool bssid = false, signal = false, channel = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(c.value, c.length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_BSSID:
            if (t.length != 6 || bssid) status = NDIS_STATUS_INVALID_DATA;
            else memcpy(e->Bssid, t.value, 6), bssid = true;
            break;
        case WDI_TLV_BSS_ENTRY_SIGNAL_INFO:
            // Two 32-bit values are packed into 8 bytes. The cast restores the sign of the signal
            // strength: 0xFFFFFFC4 becomes -60.
            if (t.length != 8 || signal) status = NDIS_STATUS_INVALID_DATA;
            else e->Rssi = (LONG)U32(t.value), e->LinkQuality = U32(t.value + 4), signal = true;
            break;
        case WDI_TLV_BSS_ENTRY_CHANNEL_INFO:
            if (t.length != 8 || channel) status = NDIS_STATUS_INVALID_DATA;
            else e->Channel = U32(t.value), e->Band = U32(t.value + 4), channel = true;
            break;
        case WDI_TLV_PMKID:
            // The presence bit doubles as the repeat check, so no local flag is needed for this
            // optional child.
            if (t.length != 16 || (e->Present & WDI_CONNECT_BSS_PMKID)) status = NDIS_STATUS_INVALID_DATA;
            else memcpy(e->Pmkid, t.value, 16), e->Present |= WDI_CONNECT_BSS_PMKID;
            break;
        case WDI_TLV_EXTRA_ASSOCIATION_REQUEST_IES:
            // CopyBytes refuses a second non-empty copy. The bit is also set for an empty element,
            // in which case ExtraIes stays null.
            status = CopyBytes(t, &e->ExtraIes, &e->ExtraIesLength);
            if (status == NDIS_STATUS_SUCCESS) e->Present |= WDI_CONNECT_BSS_EXTRA_IES;
            break;
        case WDI_TLV_FT_INITIAL_ASSOC_PARAMETERS:
            // The bit must be tested before ParseFt runs, because ParseFt sets it on success.
            status = (e->Present & WDI_CONNECT_BSS_FT_INITIAL) ? NDIS_STATUS_INVALID_DATA : ParseFt(t, e, false);
            break;
        case WDI_TLV_FT_REASSOC_PARAMETERS:
            status = (e->Present & WDI_CONNECT_BSS_FT_REASSOC) ? NDIS_STATUS_INVALID_DATA : ParseFt(t, e, true);
            break;
        // Unknown types are skipped without an error, so a sender may add elements that this
        // parser does not know.
        default:
            break;
        }
    }
    // A missing mandatory child gets a status different from that of a malformed one. An earlier
    // error is kept, because this test applies just when parsing went well.
    if (status == NDIS_STATUS_SUCCESS && (!bssid || !signal || !channel)) status = NDIS_STATUS_FILE_NOT_FOUND;
    return status;
}

// Appends one preferred entry (past the capacity: parsed for its checks, then dropped).
NDIS_STATUS AddBssEntry(const Tlv& t, ULONG* count, WDI_CONNECT_BSS_ENTRY** entries) {
    WDI_CONNECT_BSS_ENTRY e{};
    NDIS_STATUS status = ParseBssEntry(t, &e);
    // Two cases share this exit. A bad entry returns its error, while a good entry beyond the
    // capacity is freed and returns success, so surplus entries do not fail the message.
    if (status != NDIS_STATUS_SUCCESS || *count >= WDI_CONNECT_MAX_BSS_ENTRIES) {
        FreeEntry(&e);
        return status;
    }
    // The array is allocated at full capacity when the first entry is accepted. It is not resized
    // later, so entries keep their addresses while more are added.
    if (*entries == nullptr) {
        *entries = static_cast<WDI_CONNECT_BSS_ENTRY*>(calloc(WDI_CONNECT_MAX_BSS_ENTRIES, sizeof(e)));
        if (*entries == nullptr) {
            // The parsed entry has not been stored yet, so its buffers would leak without this
            // call.
            FreeEntry(&e);
            return NDIS_STATUS_RESOURCES;
        }
    }
    (*entries)[(*count)++] = e;
    // The structure copy above handed the buffer pointers to the array element. Calling FreeEntry
    // on the local entry here would leave that element with dangling pointers.
    return NDIS_STATUS_SUCCESS;
}

// Fills the part of the connect record that is not tied to one BSS. On an error it returns with
// whatever has been stored so far, and WdiTlvParseTaskConnect cleans up.
NDIS_STATUS ParseConnectParameters(const Tlv& c, WDI_TASK_CONNECT_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // The first five flags mark mandatory children and are checked at the end. The last one just
    // detects a repeated list of allowed BSSIDs, which is optional.
    bool settings = false, ssid = false, auth = false, uni = false, multi = false, allowed = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(c.value, c.length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_CONNECTION_SETTINGS:
            // The packed size is five single bytes, two 32-bit values and one more byte: 5 + 4 + 4
            // + 1 = 14.
            if (t.length != 14 || settings) status = NDIS_STATUS_INVALID_DATA;
            else {
                settings = true;
                p->Settings.RoamRequest = t.value[0];
                p->Settings.HiddenNetwork = t.value[1];
                p->Settings.ExcludeUnencrypted = t.value[2];
                p->Settings.MfpEnabled = t.value[3];
                p->Settings.HostFipsModeEnabled = t.value[4];
                // No padding precedes the 32-bit values, so they begin at the odd offsets 5 and 9.
                p->Settings.RoamNeededReason = U32(t.value + 5);
                p->Settings.RoamTrigger = U32(t.value + 9);
                p->Settings.BssTransitionSupported = t.value[13];
            }
            break;
        case WDI_TLV_SSID:
            // Repeated; the first is the network's.  Above 32 bytes is no SSID.
            if (t.length > 32) status = NDIS_STATUS_INVALID_DATA;
            else if (!ssid) {
                // An empty SSID counts as the first one too, so the flag and not the length
                // decides which one is kept.
                ssid = true;
                p->SsidLength = t.length;
                memcpy(p->Ssid, t.value, t.length);
            }
            break;
        case WDI_TLV_AUTH_ALGO_LIST:
            status = ReadList32(t, &p->AuthCount, p->Auth, WDI_CONNECT_MAX_AUTH, &auth);
            break;
        case WDI_TLV_UNICAST_CIPHER_ALGO_LIST:
            status = ReadList32(t, &p->UnicastCount, p->Unicast, WDI_CONNECT_MAX_UNICAST, &uni);
            break;
        case WDI_TLV_MULTICAST_CIPHER_ALGO_LIST:
            status = ReadList32(t, &p->MulticastCount, p->Multicast, WDI_CONNECT_MAX_MULTICAST, &multi);
            break;
        case WDI_TLV_EXTRA_ASSOCIATION_REQUEST_IES:
            status = CopyBytes(t, &p->ExtraIes, &p->ExtraIesLength);
            if (status == NDIS_STATUS_SUCCESS) p->Present |= WDI_CONNECT_PRESENT_EXTRA_IES;
            break;
        case WDI_TLV_ALLOWED_BSSIDS_LIST:
            // Addresses are 6 bytes each, so 18 bytes make three and 20 bytes are refused. An
            // empty list is accepted and sets the presence bit with a count of 0, which differs
            // from having no list.
            if (allowed || t.length % 6 != 0) status = NDIS_STATUS_INVALID_DATA;
            else {
                allowed = true;
                p->Present |= WDI_CONNECT_PRESENT_ALLOWED_BSSIDS;
                p->AllowedBssidCount = t.length / 6u;
                // Here the stored count is cut to the capacity, unlike the counts from ReadList32.
                // It must happen before the copy, whose size depends on it.
                if (p->AllowedBssidCount > WDI_CONNECT_MAX_ALLOWED_BSSIDS)
                    p->AllowedBssidCount = WDI_CONNECT_MAX_ALLOWED_BSSIDS;
                memcpy(p->AllowedBssids, t.value, 6u * p->AllowedBssidCount);
            }
            break;
        default:
            break;
        }
    }
    // The mandatory lists may be empty, since ReadList32 marks them as seen whatever their count.
    if (status == NDIS_STATUS_SUCCESS && (!settings || !ssid || !auth || !uni || !multi))
        status = NDIS_STATUS_FILE_NOT_FOUND;
    return status;
}

using wditlv::Le;
using wditlv::Writer;

// Writes a list even when n is 0, so that the type is still in the message for a parser that
// requires it.
void PutList32(Writer& w, USHORT type, const ULONG* v, ULONG n) {
    UCHAR b[4 * 16];
    // The local buffer holds 16 values, and the limit must come before the loop that fills it.
    if (n > 16) n = 16;
    for (ULONG i = 0; i < n; i++) Le(b + 4 * i, v[i], 4);
    w.Put(type, b, 4 * n);
}

// Mirrors ParseBssEntry. Open returns a position that the matching Close needs, and an inner
// container has to be closed before the outer one.
void PutBssEntry(Writer& w, const WDI_CONNECT_BSS_ENTRY& e) {
    ULONG c = w.Open(WDI_TLV_CONNECT_BSS_ENTRY);
    w.Put(WDI_TLV_BSSID, e.Bssid, 6);
    UCHAR s[8];
    Le(s, (ULONG)e.Rssi, 4);
    Le(s + 4, e.LinkQuality, 4);
    w.Put(WDI_TLV_BSS_ENTRY_SIGNAL_INFO, s, 8);
    UCHAR ch[8];
    Le(ch, e.Channel, 4);
    Le(ch + 4, e.Band, 4);
    w.Put(WDI_TLV_BSS_ENTRY_CHANNEL_INFO, ch, 8);
    if (e.Present & WDI_CONNECT_BSS_PMKID) w.Put(WDI_TLV_PMKID, e.Pmkid, 16);
    // The test is on the pointer and not on the presence bit, so an element that was received
    // empty is not written again.
    if (e.ExtraIes != nullptr) w.Put(WDI_TLV_EXTRA_ASSOCIATION_REQUEST_IES, e.ExtraIes, e.ExtraIesLength);
    if (e.Present & WDI_CONNECT_BSS_FT_INITIAL) {
        ULONG f = w.Open(WDI_TLV_FT_INITIAL_ASSOC_PARAMETERS);
        if (e.Mde != nullptr) w.Put(WDI_TLV_FT_MDE, e.Mde, e.MdeLength);
        w.Close(f);
    }
    if (e.Present & WDI_CONNECT_BSS_FT_REASSOC) {
        ULONG f = w.Open(WDI_TLV_FT_REASSOC_PARAMETERS);
        if (e.Mde != nullptr) w.Put(WDI_TLV_FT_MDE, e.Mde, e.MdeLength);
        // The name has no presence bit of its own, so it is written with each reassociation
        // container, as 16 zero bytes if none was set.
        w.Put(WDI_TLV_FT_PMKR0NAME, e.PmkR0Name, 16);
        if (e.Fte != nullptr) w.Put(WDI_TLV_FT_FTE, e.Fte, e.FteLength);
        w.Close(f);
    }
    w.Close(c);
}

}  // namespace

// Parses the connect message into a caller-supplied record. It needs one parameters container and
// at least one BSS entry, in either order. On success the caller owns the buffers and must call
// WdiTlvCleanupTaskConnect.
NDIS_STATUS KQ_API WdiTlvParseTaskConnect(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context, PVOID parsed) {
    // A null buffer is allowed with length 0; such a message then fails for its missing
    // containers. The context is tested for null but not used further.
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = static_cast<WDI_TASK_CONNECT_PARAMETERS*>(parsed);
    // Clearing is what CopyBytes and AddBssEntry rely on. It also drops old pointers without
    // freeing them, so a record in use must be cleaned up before it is parsed into again.
    memset(p, 0, sizeof *p);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool params = false, entry = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_CONNECT_PARAMETERS) {
            // A second parameters container is refused before it is parsed, so values from two of
            // them cannot mix.
            status = params ? NDIS_STATUS_INVALID_DATA : ParseConnectParameters(t, p);
            params = true;
        } else if (t.type == WDI_TLV_CONNECT_BSS_ENTRY) {
            status = AddBssEntry(t, &p->BssCount, &p->Bss);
            entry = true;
        }
    }
    if (status == NDIS_STATUS_SUCCESS && (!params || !entry)) status = NDIS_STATUS_FILE_NOT_FOUND;
    // The buffers are released here, so the caller has nothing to free after a failure.
    if (status != NDIS_STATUS_SUCCESS) WdiTlvCleanupTaskConnect(p);
    return status;
}

// Frees the buffers and resets their pointers and lengths, so a repeated call has no effect. The
// plain values in the record, including Present, stay as they were.
void KQ_API WdiTlvCleanupTaskConnect(PVOID parsed) {
    if (parsed == nullptr) return;
    auto* p = static_cast<WDI_TASK_CONNECT_PARAMETERS*>(parsed);
    free(p->ExtraIes);
    p->ExtraIes = nullptr;
    p->ExtraIesLength = 0;
    FreeEntries(&p->BssCount, &p->Bss);
}

// Builds the message that WdiTlvParseTaskConnect reads. The result is 0 for a null record or
// buffer, and otherwise the value of the writer's Done.
ULONG WdiTlvGenerateTaskConnect(const WDI_TASK_CONNECT_PARAMETERS* p, PUCHAR buffer, ULONG capacity) {
    if (p == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    ULONG c = w.Open(WDI_TLV_CONNECT_PARAMETERS);
    // These offsets must match the ones in ParseConnectParameters: flags at 0 to 4, 32-bit values
    // at 5 and 9, the last flag at 13.
    UCHAR s[14];
    s[0] = p->Settings.RoamRequest;
    s[1] = p->Settings.HiddenNetwork;
    s[2] = p->Settings.ExcludeUnencrypted;
    s[3] = p->Settings.MfpEnabled;
    s[4] = p->Settings.HostFipsModeEnabled;
    Le(s + 5, p->Settings.RoamNeededReason, 4);
    Le(s + 9, p->Settings.RoamTrigger, 4);
    s[13] = p->Settings.BssTransitionSupported;
    w.Put(WDI_TLV_CONNECTION_SETTINGS, s, 14);
    w.Put(WDI_TLV_SSID, p->Ssid, p->SsidLength > 32 ? 32 : p->SsidLength);
    // The limit matters for a record that came from the parser, whose count may exceed the number
    // of stored values. Without it the loop would read past the end of the array.
    PutList32(w, WDI_TLV_AUTH_ALGO_LIST, p->Auth, p->AuthCount > WDI_CONNECT_MAX_AUTH ? WDI_CONNECT_MAX_AUTH : p->AuthCount);
    PutList32(w, WDI_TLV_MULTICAST_CIPHER_ALGO_LIST, p->Multicast,
              p->MulticastCount > WDI_CONNECT_MAX_MULTICAST ? WDI_CONNECT_MAX_MULTICAST : p->MulticastCount);
    PutList32(w, WDI_TLV_UNICAST_CIPHER_ALGO_LIST, p->Unicast,
              p->UnicastCount > WDI_CONNECT_MAX_UNICAST ? WDI_CONNECT_MAX_UNICAST : p->UnicastCount);
    if (p->ExtraIes != nullptr) w.Put(WDI_TLV_EXTRA_ASSOCIATION_REQUEST_IES, p->ExtraIes, p->ExtraIesLength);
    // The presence bit decides, so an empty list is written as well. The count is used as it
    // stands and must fit the array, as it does after parsing.
    if (p->Present & WDI_CONNECT_PRESENT_ALLOWED_BSSIDS)
        w.Put(WDI_TLV_ALLOWED_BSSIDS_LIST, p->AllowedBssids, 6u * p->AllowedBssidCount);
    w.Close(c);
    // The null test covers a record whose count was set without an array.
    for (ULONG i = 0; i < p->BssCount && p->Bss != nullptr; i++) PutBssEntry(w, p->Bss[i]);
    return w.Done();
}

// Reads a series of BSS entries with no mandatory element, so an empty message succeeds with a
// count of 0. It shares AddBssEntry, and with it the capacity rule, with the connect message.
NDIS_STATUS KQ_API WdiTlvParseSetAssociationParameters(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                       PVOID parsed) {
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = static_cast<WDI_SET_ASSOCIATION_PARAMETERS*>(parsed);
    memset(p, 0, sizeof *p);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_CONNECT_BSS_ENTRY) status = AddBssEntry(t, &p->BssCount, &p->Bss);
    }
    // Entries accepted before the bad one are freed too, so the result is the complete list or
    // none.
    if (status != NDIS_STATUS_SUCCESS) WdiTlvCleanupSetAssociationParameters(p);
    return status;
}

void KQ_API WdiTlvCleanupSetAssociationParameters(PVOID parsed) {
    if (parsed == nullptr) return;
    auto* p = static_cast<WDI_SET_ASSOCIATION_PARAMETERS*>(parsed);
    FreeEntries(&p->BssCount, &p->Bss);
}

ULONG WdiTlvGenerateSetAssociationParameters(const WDI_SET_ASSOCIATION_PARAMETERS* p, PUCHAR buffer, ULONG capacity) {
    if (p == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    for (ULONG i = 0; i < p->BssCount && p->Bss != nullptr; i++) PutBssEntry(w, p->Bss[i]);
    return w.Done();
}

// The values are stored in the record itself and nothing is allocated, so the error path needs no
// cleanup.
NDIS_STATUS KQ_API WdiTlvParseSetConnectionQuality(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                   PVOID parsed) {
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = static_cast<WDI_SET_CONNECTION_QUALITY_PARAMETERS*>(parsed);
    memset(p, 0, sizeof *p);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool quality = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_CONNECTION_QUALITY_PARAMETERS) {
            if (t.length != 4 || quality) status = NDIS_STATUS_INVALID_DATA;
            else p->Quality = U32(t.value), quality = true;
        } else if (t.type == WDI_TLV_LOW_LATENCY_CONNECTION_QUALITY_PARAMETERS) {
            // LowLatencyPresent is set after the first copy and then serves as the repeat check.
            // The two bytes are copied as they are, without being combined into a number.
            if (t.length != 2 || p->LowLatencyPresent) status = NDIS_STATUS_INVALID_DATA;
            else memcpy(p->LowLatency, t.value, 2), p->LowLatencyPresent = 1;
        }
    }
    if (status == NDIS_STATUS_SUCCESS && !quality) status = NDIS_STATUS_FILE_NOT_FOUND;
    return status;
}

// The record owns no memory. The empty function keeps the pairing of parse and cleanup that the
// other messages have.
void KQ_API WdiTlvCleanupSetConnectionQuality(PVOID parsed) { (void)parsed; }

// The status is the one mandatory element. The three information elements are optional and become
// separate allocations, with a null pointer for one that is absent or empty.
NDIS_STATUS KQ_API WdiTlvParseSetFastBssTransitionParameters(ULONG length, const UCHAR* buffer,
                                                             PWDI_TLV_CONTEXT context, PVOID parsed) {
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = static_cast<WDI_SET_FAST_BSS_TRANSITION_PARAMETERS*>(parsed);
    memset(p, 0, sizeof *p);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool have = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_STATUS:
            // The local flag is needed because 0 is a possible status value and could not show
            // that the element was seen.
            if (t.length != 4 || have) status = NDIS_STATUS_INVALID_DATA;
            else p->Status = U32(t.value), have = true;
            break;
        case WDI_TLV_FT_RSNIE: status = CopyBytes(t, &p->RsnIe, &p->RsnIeLength); break;
        case WDI_TLV_FT_MDE: status = CopyBytes(t, &p->Mde, &p->MdeLength); break;
        case WDI_TLV_FT_FTE: status = CopyBytes(t, &p->Fte, &p->FteLength); break;
        default: break;
        }
    }
    if (status == NDIS_STATUS_SUCCESS && !have) status = NDIS_STATUS_FILE_NOT_FOUND;
    if (status != NDIS_STATUS_SUCCESS) WdiTlvCleanupSetFastBssTransitionParameters(p);
    return status;
}

void KQ_API WdiTlvCleanupSetFastBssTransitionParameters(PVOID parsed) {
    if (parsed == nullptr) return;
    auto* p = static_cast<WDI_SET_FAST_BSS_TRANSITION_PARAMETERS*>(parsed);
    free(p->RsnIe);
    free(p->Mde);
    free(p->Fte);
    // Clearing the complete record removes the freed pointers, so a second call does nothing. The
    // status value is lost as well and has to be read before cleanup.
    memset(p, 0, sizeof *p);
}

namespace {

// Stores the parts of a commit in the record shared with the confirm. No part is mandatory: the
// group has a presence bit, and the others show their absence by a null pointer.
NDIS_STATUS ParseSaeCommit(const Tlv& c, WDI_SET_SAE_AUTH_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(c.value, c.length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_SAE_FINITE_CYCLIC_GROUP:
            // The 16-bit value arrives low byte first, so the bytes 0x13, 0x00 give 0x13 | (0 <<
            // 8) = 19.
            if (t.length != 2 || (p->Present & WDI_SAE_PRESENT_GROUP)) status = NDIS_STATUS_INVALID_DATA;
            else p->FiniteCyclicGroup = (USHORT)(t.value[0] | (t.value[1] << 8)), p->Present |= WDI_SAE_PRESENT_GROUP;
            break;
        case WDI_TLV_SAE_SCALAR: status = CopyBytes(t, &p->Scalar, &p->ScalarLength); break;
        case WDI_TLV_SAE_ELEMENT: status = CopyBytes(t, &p->Element, &p->ElementLength); break;
        case WDI_TLV_SAE_ANTI_CLOGGING_TOKEN:
            status = CopyBytes(t, &p->AntiCloggingToken, &p->AntiCloggingTokenLength);
            break;
        default: break;
        }
    }
    return status;
}

// Works like ParseSaeCommit. The counter needs a presence bit because 0 is a possible value, while
// the confirm bytes are tracked by their pointer.
NDIS_STATUS ParseSaeConfirm(const Tlv& c, WDI_SET_SAE_AUTH_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(c.value, c.length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_SAE_SEND_CONFIRM) {
            if (t.length != 2 || (p->Present & WDI_SAE_PRESENT_SEND_CONFIRM)) status = NDIS_STATUS_INVALID_DATA;
            else p->SendConfirm = (USHORT)(t.value[0] | (t.value[1] << 8)), p->Present |= WDI_SAE_PRESENT_SEND_CONFIRM;
        } else if (t.type == WDI_TLV_SAE_CONFIRM) {
            status = CopyBytes(t, &p->Confirm, &p->ConfirmLength);
        }
    }
    return status;
}

}  // namespace

// BSSID and request type are mandatory; commit, confirm and status are optional. The request type
// is not compared with the containers received, so callers look at Present to learn which parts
// came.
NDIS_STATUS KQ_API WdiTlvParseSetSaeAuthParams(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                               PVOID parsed) {
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = static_cast<WDI_SET_SAE_AUTH_PARAMETERS*>(parsed);
    memset(p, 0, sizeof *p);
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool bssid = false, type = false;
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_BSSID:
            if (t.length != 6 || bssid) status = NDIS_STATUS_INVALID_DATA;
            else memcpy(p->Bssid, t.value, 6), bssid = true;
            break;
        case WDI_TLV_SAE_REQUEST_TYPE:
            if (t.length != 4 || type) status = NDIS_STATUS_INVALID_DATA;
            else p->RequestType = U32(t.value), type = true;
            break;
        case WDI_TLV_SAE_COMMIT_REQUEST:
            // The bit is set before the container is parsed, so it may be on while parsing fails;
            // the cleanup after the loop then clears it with the rest of the record.
            if (p->Present & WDI_SAE_PRESENT_COMMIT) status = NDIS_STATUS_INVALID_DATA;
            else p->Present |= WDI_SAE_PRESENT_COMMIT, status = ParseSaeCommit(t, p);
            break;
        case WDI_TLV_SAE_CONFIRM_REQUEST:
            if (p->Present & WDI_SAE_PRESENT_CONFIRM) status = NDIS_STATUS_INVALID_DATA;
            else p->Present |= WDI_SAE_PRESENT_CONFIRM, status = ParseSaeConfirm(t, p);
            break;
        case WDI_TLV_SAE_STATUS:
            if (t.length != 4 || (p->Present & WDI_SAE_PRESENT_STATUS)) status = NDIS_STATUS_INVALID_DATA;
            else p->Status = U32(t.value), p->Present |= WDI_SAE_PRESENT_STATUS;
            break;
        default: break;
        }
    }
    if (status == NDIS_STATUS_SUCCESS && (!bssid || !type)) status = NDIS_STATUS_FILE_NOT_FOUND;
    if (status != NDIS_STATUS_SUCCESS) WdiTlvCleanupSetSaeAuthParams(p);
    return status;
}

// Frees the four buffers and zeroes the record, so it also suits a partly filled record after a
// failed parse.
void KQ_API WdiTlvCleanupSetSaeAuthParams(PVOID parsed) {
    if (parsed == nullptr) return;
    auto* p = static_cast<WDI_SET_SAE_AUTH_PARAMETERS*>(parsed);
    free(p->Scalar);
    free(p->Element);
    free(p->AntiCloggingToken);
    free(p->Confirm);
    memset(p, 0, sizeof *p);
}

ULONG WdiTlvGenerateAssociationResult(const WDI_ASSOCIATION_RESULT_RECORD* r, PUCHAR buffer, ULONG capacity) {
    if (r == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    ULONG c = w.Open(WDI_TLV_ASSOCIATION_RESULT);
    w.Put(WDI_TLV_BSSID, r->Bssid, 6);
    // The packed size is 44: two 32-bit values (0 to 7), a flag at 8, four 32-bit values (9 to
    // 24), three flags (25 to 27) and four more 32-bit values (28 to 43). Adding a field means
    // moving the offsets after it and enlarging the array.
    UCHAR a[44];
    Le(a, r->AssocStatus, 4);
    Le(a + 4, r->StatusCode, 4);
    a[8] = r->ReAssociationRequest;
    Le(a + 9, r->AuthAlgorithm, 4);
    Le(a + 13, r->UnicastCipher, 4);
    Le(a + 17, r->MulticastDataCipher, 4);
    Le(a + 21, r->MulticastMgmtCipher, 4);
    a[25] = r->DsServicesPeer;
    a[26] = r->PortAuthorized;
    a[27] = r->WmmQosEnabled;
    Le(a + 28, r->DsInfo, 4);
    Le(a + 32, r->AssocComebackTime, 4);
    Le(a + 36, r->BandId, 4);
    Le(a + 40, r->IhvAssocStatus, 4);
    w.Put(WDI_TLV_ASSOCIATION_RESULT_PARAMETERS, a, sizeof a);
    // A frame is left out when its pointer is null or its length is 0, so no empty frame element
    // is produced. The next two frames follow the same rule.
    if (r->AssocRequest != nullptr && r->AssocRequestLength != 0)
        w.Put(WDI_TLV_ASSOCIATION_REQUEST_FRAME, r->AssocRequest, r->AssocRequestLength);
    if (r->AssocResponse != nullptr && r->AssocResponseLength != 0)
        w.Put(WDI_TLV_ASSOCIATION_RESPONSE_FRAME, r->AssocResponse, r->AssocResponseLength);
    if (r->BeaconProbe != nullptr && r->BeaconProbeLength != 0)
        w.Put(WDI_TLV_BEACON_PROBE_RESPONSE, r->BeaconProbe, r->BeaconProbeLength);
    // The list element is used for a single value by passing its address with a count of 1.
    PutList32(w, WDI_TLV_PHY_TYPE_LIST, &r->PhyType, 1);
    w.Close(c);
    return w.Done();
}

ULONG WdiTlvGenerateDisassociation(const UCHAR peer[6], ULONG reason, PUCHAR buffer, ULONG capacity) {
    if (peer == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    // The layout is 6 address bytes and a 32-bit reason. The parameter peer is really a pointer,
    // so the compiler does not enforce that the caller supplies 6 bytes.
    UCHAR v[10];
    memcpy(v, peer, 6);
    Le(v + 6, reason, 4);
    w.Put(WDI_TLV_DISASSOCIATION_INDICATION_PARAMETERS, v, sizeof v);
    return w.Done();
}

ULONG WdiTlvGenerateLinkStateChange(const UCHAR peer[6], ULONG txKbps, ULONG rxKbps, UCHAR linkQuality,
                                    PUCHAR buffer, ULONG capacity) {
    if (peer == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    // The fields fill the array without gaps: 6 + 4 + 4 + 1 = 15 bytes.
    UCHAR v[15];
    memcpy(v, peer, 6);
    Le(v + 6, txKbps, 4);
    Le(v + 10, rxKbps, 4);
    v[14] = linkQuality;
    w.Put(WDI_TLV_LINK_STATE_CHANGE_PARAMETERS, v, sizeof v);
    return w.Done();
}

ULONG WdiTlvGenerateRoamingNeeded(ULONG reason, PUCHAR buffer, ULONG capacity) {
    if (buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    UCHAR v[4];
    Le(v, reason, 4);
    w.Put(WDI_TLV_ROAMING_NEEDED_PARAMETERS, v, 4);
    return w.Done();
}

// Writes the requested type first and then one BSS container. The signal and channel elements have
// the layout that ParseBssEntry reads, but the container has another type.
ULONG WdiTlvGenerateAssociationParametersRequest(USHORT requestedType, const UCHAR bssid[6], LONG rssi,
                                                 ULONG linkQuality, ULONG channel, ULONG band, UCHAR withAge,
                                                 ULONG64 hostTimestamp, UCHAR isCached, PUCHAR buffer,
                                                 ULONG capacity) {
    if (bssid == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    // Splits the type low byte first; 0x1234 becomes 0x34, 0x12.
    UCHAR type[2] = {(UCHAR)requestedType, (UCHAR)(requestedType >> 8)};
    w.Put(WDI_TLV_ASSOCIATION_PARAMETERS_REQUESTED_TYPE, type, 2);
    ULONG c = w.Open(WDI_TLV_BSS_ENTRY);
    w.Put(WDI_TLV_BSSID, bssid, 6);
    UCHAR s[8];
    Le(s, (ULONG)rssi, 4);
    Le(s + 4, linkQuality, 4);
    w.Put(WDI_TLV_BSS_ENTRY_SIGNAL_INFO, s, 8);
    UCHAR ch[8];
    Le(ch, channel, 4);
    Le(ch + 4, band, 4);
    w.Put(WDI_TLV_BSS_ENTRY_CHANNEL_INFO, ch, 8);
    // The age element is optional and has 9 bytes, a 64-bit timestamp and one flag. It has to be
    // written before the container is closed to belong to this BSS.
    if (withAge) {
        UCHAR age[9];
        Le(age, hostTimestamp, 8);
        age[8] = isCached;
        w.Put(WDI_TLV_BSS_ENTRY_AGE_INFO, age, 9);
    }
    w.Close(c);
    return w.Done();
}

ULONG WdiTlvGenerateTkipMicFailure(UCHAR isDefaultKey, ULONG keyIndex, const UCHAR peer[6], PUCHAR buffer,
                                   ULONG capacity) {
    if (peer == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    // The flag comes first, so the key index starts at offset 1 and the address at 5, for 1 + 4 +
    // 6 = 11 bytes.
    UCHAR v[11];
    v[0] = isDefaultKey;
    Le(v + 1, keyIndex, 4);
    memcpy(v + 5, peer, 6);
    w.Put(WDI_TLV_TKIP_MIC_FAILURE_INFO, v, sizeof v);
    return w.Done();
}

// The elements stand at the top level with no container around them. The BSSID is written in each
// case, and either frame is left out when it is null or empty.
ULONG WdiTlvGenerateFtAssocParamsNeeded(const UCHAR bssid[6], const UCHAR* authRequest, ULONG authRequestLength,
                                        const UCHAR* authResponse, ULONG authResponseLength, PUCHAR buffer,
                                        ULONG capacity) {
    if (bssid == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    w.Put(WDI_TLV_BSSID, bssid, 6);
    if (authRequest != nullptr && authRequestLength != 0) w.Put(WDI_TLV_FT_AUTH_REQUEST, authRequest, authRequestLength);
    if (authResponse != nullptr && authResponseLength != 0)
        w.Put(WDI_TLV_FT_AUTH_RESPONSE, authResponse, authResponseLength);
    return w.Done();
}

ULONG WdiTlvGenerateSaeAuthParamsNeeded(const UCHAR bssid[6], ULONG indicationType, const UCHAR* commit,
                                        ULONG commitLength, const UCHAR* confirm, ULONG confirmLength,
                                        UCHAR statusPresent, ULONG status, PUCHAR buffer, ULONG capacity) {
    if (bssid == nullptr || buffer == nullptr) return 0;
    Writer w{buffer, capacity};
    w.Put(WDI_TLV_BSSID, bssid, 6);
    UCHAR v[4];
    Le(v, indicationType, 4);
    w.Put(WDI_TLV_SAE_INDICATION_TYPE, v, 4);
    // The commit and confirm bytes are written as the caller supplies them, so they must already
    // have the form that belongs inside these elements.
    if (commit != nullptr && commitLength != 0) w.Put(WDI_TLV_SAE_COMMIT_RESPONSE, commit, commitLength);
    if (confirm != nullptr && confirmLength != 0) w.Put(WDI_TLV_SAE_CONFIRM_RESPONSE, confirm, confirmLength);
    // A separate flag tells whether there is a status, so that a status of 0 can be sent. The
    // buffer v is free for reuse because the indication type has been written by now.
    if (statusPresent) {
        Le(v, status, 4);
        w.Put(WDI_TLV_SAE_STATUS, v, 4);
    }
    return w.Done();
}
