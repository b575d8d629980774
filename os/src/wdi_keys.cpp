// The WDI cipher-key properties' TLV parser and generator (see os/wdi_keys.h).
#include "os/wdi_keys.h"

#include <cstdlib>
#include <cstring>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

namespace {

using wditlv::NextTlv;
using wditlv::Tlv;
using wditlv::U32;

// Length keeps the TLV's full length while the copy stops at WDI_KEY_MAX_BYTES, so after an
// oversized key Length is larger than the bytes held. Readers of Bytes must clamp it, as KeyLen
// does.
void TakeBytes(const Tlv& t, WDI_KEY_BYTES* out) {
    memset(out, 0, sizeof(*out));   // a repeated TLV leaves nothing of the earlier one
    out->Length = t.length;
    memcpy(out->Bytes, t.value, t.length < WDI_KEY_MAX_BYTES ? t.length : WDI_KEY_MAX_BYTES);
}

// Packed size of the type info value: 4 bytes of algorithm, 4 of direction, 1 of keep-on-roam and
// 4 of key type, 4 + 4 + 1 + 4 = 13. The key type therefore starts at the odd offset 9, which is
// why the fields are read and written one by one.
constexpr ULONG kTypeInfoSize = 13;

// Walks the TLVs nested inside one TKIP info value. Key and MIC get separate presence bits because
// either may come alone; other types are skipped. The result is whatever status NextTlv left when
// the walk ended.
NDIS_STATUS ParseTkipInfo(const Tlv& c, WDI_SET_CIPHER_KEY_INFO* k) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (NextTlv(c.value, c.length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_CIPHER_KEY_TKIP_KEY) {
            TakeBytes(t, &k->TkipKey);
            k->Present |= WDI_KEY_PRESENT_TKIP_KEY;
        } else if (t.type == WDI_TLV_CIPHER_KEY_TKIP_MIC) {
            TakeBytes(t, &k->TkipMic);
            k->Present |= WDI_KEY_PRESENT_TKIP_MIC;
        }
    }
    return status;
}

// Fills one zeroed entry from a container's value, taking the inner TLVs in any order; a repeated
// one overwrites the earlier. Only the type info is mandatory. An error return can leave the entry
// half filled, which is harmless to Parse because it then discards the whole array.
NDIS_STATUS ParseContainer(const Tlv& c, bool withKeys, WDI_SET_CIPHER_KEY_INFO* k) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool typeInfo = false;
    while (NextTlv(c.value, c.length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_PEER_MAC_ADDRESS:
            if (t.length != 6) return NDIS_STATUS_INVALID_DATA;
            memcpy(k->PeerMacAddress, t.value, 6);
            k->Present |= WDI_KEY_PRESENT_PEER;
            break;
        case WDI_TLV_CIPHER_KEY_ID:
            if (t.length != 4) return NDIS_STATUS_INVALID_DATA;
            k->KeyId = U32(t.value);
            k->Present |= WDI_KEY_PRESENT_KEY_ID;
            break;
        case WDI_TLV_CIPHER_KEY_TYPE_INFO:
            // Unlike the exact-length checks above, a longer value is accepted here and the bytes
            // after the first 13 are ignored.
            if (t.length < kTypeInfoSize) return NDIS_STATUS_INVALID_DATA;
            k->TypeInfo.CipherAlgorithm = U32(t.value);
            k->TypeInfo.Direction = U32(t.value + 4);
            k->TypeInfo.KeepOnRoam = t.value[8];
            k->TypeInfo.KeyType = U32(t.value + 9);
            typeInfo = true;
            break;
        default:
            // Without withKeys, a key or sequence-count TLV is treated like an unknown type:
            // skipped, with not even its length checked.
            if (!withKeys) break;
            if (t.type == WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT) {
                if (t.length != 6) return NDIS_STATUS_INVALID_DATA;
                memcpy(k->ReceiveSequenceCount, t.value, 6);
                k->Present |= WDI_KEY_PRESENT_RSC;
            } else if (t.type == WDI_TLV_CIPHER_KEY_CCMP_KEY) {
                TakeBytes(t, &k->CcmpKey);
                k->Present |= WDI_KEY_PRESENT_CCMP;
            } else if (t.type == WDI_TLV_CIPHER_KEY_TKIP_INFO) {
                // The nested parser sets its own presence bits, so a TKIP info with neither key
                // nor MIC leaves no trace in Present.
                NDIS_STATUS s = ParseTkipInfo(t, k);
                if (s != NDIS_STATUS_SUCCESS) return s;
            } else if (t.type == WDI_TLV_CIPHER_KEY_BIP_KEY) {
                TakeBytes(t, &k->BipKey);
                k->Present |= WDI_KEY_PRESENT_BIP;
            } else if (t.type == WDI_TLV_CIPHER_KEY_WEP_KEY) {
                TakeBytes(t, &k->WepKey);
                k->Present |= WDI_KEY_PRESENT_WEP;
            }
            break;
        }
    }
    // A broken TLV walk takes precedence over missing type info, so FILE_NOT_FOUND means the
    // container was walked to its end without finding one.
    if (status != NDIS_STATUS_SUCCESS) return status;
    return typeInfo ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FILE_NOT_FOUND;
}

// Serves both the public cleanup calls and Parse's failure path. The final memset clears Keys and
// OwnsMemory, so a second call on the same struct frees nothing.
void Cleanup(PVOID parsed) {
    if (parsed == NULL) return;
    auto* p = (WDI_SET_CIPHER_KEYS_PARAMETERS*)parsed;
    if (p->OwnsMemory && p->Keys != NULL) {
        // The containers hold key material: wiped before they go.
        volatile UCHAR* v = (volatile UCHAR*)p->Keys;
        // Wipes the full allocation, not just Count entries: a container that failed midway is not
        // counted but may already hold key bytes. The volatile pointer keeps the compiler from
        // dropping these writes as dead stores before free.
        for (size_t i = 0; i < sizeof(WDI_SET_CIPHER_KEY_INFO) * WDI_KEYS_MAX_CONTAINERS; ++i) v[i] = 0;
        free(p->Keys);
    }
    memset(p, 0, sizeof(*p));
}

// Allocates a fixed array of WDI_KEYS_MAX_CONTAINERS entries and fills one per matching container.
// It is all or nothing: one bad container discards those already parsed.
NDIS_STATUS Parse(USHORT containerType, bool withKeys, ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                  PVOID parsed) {
    if (context == NULL || parsed == NULL || (buffer == NULL && length != 0)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* p = (WDI_SET_CIPHER_KEYS_PARAMETERS*)parsed;
    // The struct may arrive uninitialised, so old contents are overwritten without being freed. A
    // caller reusing a struct must run the cleanup first.
    memset(p, 0, sizeof(*p));
    // ParseContainer only ORs bits into Present, so it relies on calloc's zeroed entries.
    auto* keys = (WDI_SET_CIPHER_KEY_INFO*)calloc(WDI_KEYS_MAX_CONTAINERS, sizeof(WDI_SET_CIPHER_KEY_INFO));
    if (keys == NULL) return NDIS_STATUS_RESOURCES;
    // Ownership is recorded before the walk so that Cleanup can wipe and free the array on any
    // later failure.
    p->Keys = keys;
    p->OwnsMemory = 1;
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type != containerType) continue;
        // Tested before parsing, which keeps keys[p->Count] inside the array. Exactly
        // WDI_KEYS_MAX_CONTAINERS containers pass; one more fails the whole message.
        if (p->Count == WDI_KEYS_MAX_CONTAINERS) {
            status = NDIS_STATUS_INVALID_DATA;
            break;
        }
        status = ParseContainer(t, withKeys, &keys[p->Count]);
        if (status != NDIS_STATUS_SUCCESS) break;
        p->Count++;
    }
    if (status == NDIS_STATUS_SUCCESS && p->Count == 0) status = NDIS_STATUS_FILE_NOT_FOUND;
    // After this the struct is all zero and owns nothing, so a failed parse needs no cleanup by
    // the caller.
    if (status != NDIS_STATUS_SUCCESS) Cleanup(p);
    return status;
}

using Out = wditlv::SizingWriter;

ULONG KeyLen(const WDI_KEY_BYTES& b) { return b.Length < WDI_KEY_MAX_BYTES ? b.Length : WDI_KEY_MAX_BYTES; }

void PutU32(UCHAR* p, ULONG v) { wditlv::Le(p, v, 4); }

// Writes the inner TLVs of one container and returns how many bytes they took. Generate runs it
// twice per key, so its output size must depend only on k and withKeys.
ULONG ContainerBody(const WDI_SET_CIPHER_KEY_INFO& k, bool withKeys, Out* o) {
    ULONG start = o->used;
    if (k.Present & WDI_KEY_PRESENT_PEER) o->PutValue(WDI_TLV_PEER_MAC_ADDRESS, k.PeerMacAddress, 6);
    if (k.Present & WDI_KEY_PRESENT_KEY_ID) {
        UCHAR v[4];
        PutU32(v, k.KeyId);
        o->PutValue(WDI_TLV_CIPHER_KEY_ID, v, 4);
    }
    // Written without a presence bit, because ParseContainer rejects a container that lacks it.
    // The offsets must match the ones read there.
    UCHAR info[kTypeInfoSize];
    PutU32(info, k.TypeInfo.CipherAlgorithm);
    PutU32(info + 4, k.TypeInfo.Direction);
    info[8] = k.TypeInfo.KeepOnRoam;
    PutU32(info + 9, k.TypeInfo.KeyType);
    o->PutValue(WDI_TLV_CIPHER_KEY_TYPE_INFO, info, kTypeInfoSize);
    if (withKeys) {
        if (k.Present & WDI_KEY_PRESENT_RSC) o->PutValue(WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT, k.ReceiveSequenceCount, 6);
        if (k.Present & WDI_KEY_PRESENT_CCMP) o->PutValue(WDI_TLV_CIPHER_KEY_CCMP_KEY, k.CcmpKey.Bytes, KeyLen(k.CcmpKey));
        if (k.Present & (WDI_KEY_PRESENT_TKIP_KEY | WDI_KEY_PRESENT_TKIP_MIC)) {
            // The outer header needs the nested size up front: each nested TLV costs 4 header
            // bytes plus its value. With KeyLen results of 16 for the key and 8 for the MIC, inner
            // is 20 + 12 = 32.
            ULONG inner = 0;
            if (k.Present & WDI_KEY_PRESENT_TKIP_KEY) inner += 4 + KeyLen(k.TkipKey);
            if (k.Present & WDI_KEY_PRESENT_TKIP_MIC) inner += 4 + KeyLen(k.TkipMic);
            o->PutHeader(WDI_TLV_CIPHER_KEY_TKIP_INFO, inner);
            if (k.Present & WDI_KEY_PRESENT_TKIP_KEY) o->PutValue(WDI_TLV_CIPHER_KEY_TKIP_KEY, k.TkipKey.Bytes, KeyLen(k.TkipKey));
            if (k.Present & WDI_KEY_PRESENT_TKIP_MIC) o->PutValue(WDI_TLV_CIPHER_KEY_TKIP_MIC, k.TkipMic.Bytes, KeyLen(k.TkipMic));
        }
        if (k.Present & WDI_KEY_PRESENT_BIP) o->PutValue(WDI_TLV_CIPHER_KEY_BIP_KEY, k.BipKey.Bytes, KeyLen(k.BipKey));
        if (k.Present & WDI_KEY_PRESENT_WEP) o->PutValue(WDI_TLV_CIPHER_KEY_WEP_KEY, k.WepKey.Bytes, KeyLen(k.WepKey));
    }
    return o->used - start;
}

// Returns the bytes used, or 0 on overflow or when keys is NULL with a non-zero count. A count of
// 0 also gives 0, so that result alone does not prove an error.
ULONG Generate(USHORT containerType, bool withKeys, const WDI_SET_CIPHER_KEY_INFO* keys, ULONG count, PUCHAR buffer,
               ULONG capacity) {
    if (keys == NULL && count != 0) return 0;
    Out o{buffer, buffer == NULL ? 0 : capacity, 0, false};
    for (ULONG i = 0; i < count; ++i) {
        // The container's header comes before its body and carries the body's length, so a first
        // pass with no buffer measures it.
        Out measure{NULL, 0, 0, true};
        ULONG body = ContainerBody(keys[i], withKeys, &measure);
        o.PutHeader(containerType, body);
        (void)ContainerBody(keys[i], withKeys, &o);
    }
    return o.overflow ? 0 : o.used;
}

}  // namespace

extern "C" {

NDIS_STATUS KQ_API WdiTlvParseSetAddCipherKeys(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                               PVOID parsed) {
    return Parse(WDI_TLV_SET_CIPHER_KEY_INFO, true, length, buffer, context, parsed);
}
void KQ_API WdiTlvCleanupSetAddCipherKeys(PVOID parsed) { Cleanup(parsed); }
// Same parser as for adding, but key material in a delete container is ignored.
NDIS_STATUS KQ_API WdiTlvParseSetDeleteCipherKeys(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                  PVOID parsed) {
    return Parse(WDI_TLV_DELETE_CIPHER_KEY_INFO, false, length, buffer, context, parsed);
}
void KQ_API WdiTlvCleanupSetDeleteCipherKeys(PVOID parsed) { Cleanup(parsed); }

ULONG WdiTlvGenerateSetAddCipherKeys(const WDI_SET_CIPHER_KEY_INFO* keys, ULONG count, PUCHAR buffer,
                                     ULONG capacity) {
    return Generate(WDI_TLV_SET_CIPHER_KEY_INFO, true, keys, count, buffer, capacity);
}
ULONG WdiTlvGenerateSetDeleteCipherKeys(const WDI_SET_CIPHER_KEY_INFO* keys, ULONG count, PUCHAR buffer,
                                        ULONG capacity) {
    return Generate(WDI_TLV_DELETE_CIPHER_KEY_INFO, false, keys, count, buffer, capacity);
}

}  // extern "C"
