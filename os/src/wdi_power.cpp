// The WDI power properties' TLV parsers and generators (see os/wdi_power.h).
#include "os/wdi_power.h"

#include <cstring>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

namespace {

using wditlv::NextTlv;
using wditlv::Tlv;
using wditlv::U32;

// Assembles the value low byte first, so the result depends on neither the alignment of p nor the
// host's byte order: the bytes 0x50 0x00 give 0x0050, which is 80. The caller must have checked
// that two bytes are there.
USHORT U16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }

// The low half is read at p and the high half at p + 4. The widening cast has to come before the
// shift, because shifting a 32-bit value by 32 is undefined. Eight bytes must be readable.
ULONG64 U64(const UCHAR* p) { return (ULONG64)U32(p) | ((ULONG64)U32(p + 4) << 32); }

// The record is zeroed here: the caller's buffer may hold an earlier message.
NDIS_STATUS Check(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context, PVOID parsed, size_t size) {
    // A null buffer is accepted together with length 0, so an empty message passes here and is
    // then judged by the required fields of the parser that called.
    if (context == nullptr || parsed == nullptr || (length != 0 && buffer == nullptr)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // size must match the record type that the calling parser casts parsed to. The parsers depend
    // on this zeroing for more than tidiness: Present bits and counts start at 0 and then serve as
    // duplicate checks and array indexes.
    memset(parsed, 0, size);
    return NDIS_STATUS_SUCCESS;
}

// Shared by the two remove-by-id properties, which differ only in the TLV type they pass. The id
// must appear exactly once with a 4-byte value: a missing one gives NDIS_STATUS_FILE_NOT_FOUND, a
// repeated or wrongly sized one NDIS_STATUS_INVALID_DATA. Other types are skipped.
NDIS_STATUS ParseId(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context, PVOID parsed, USHORT type) {
    NDIS_STATUS status = Check(length, buffer, context, parsed, sizeof(WDI_REMOVE_ID_PARAMETERS));
    if (status != NDIS_STATUS_SUCCESS) return status;
    auto* p = (WDI_REMOVE_ID_PARAMETERS*)parsed;
    ULONG pos = 0;
    Tlv t{};
    // Id is 0 after Check, so the field itself cannot tell a missing id from an id of 0.
    bool seen = false;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type != type) continue;
        if (seen || t.length != 4) return NDIS_STATUS_INVALID_DATA;
        p->Id = U32(t.value);
        seen = true;
    }
    // The loop ends at the end of the data and also when NextTlv reports an error through status.
    // The error is returned first, so a malformed message is not mistaken for one that merely
    // lacks its id.
    if (status != NDIS_STATUS_SUCCESS) return status;
    return seen ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FILE_NOT_FOUND;
}

// Fills one slot from a nested container. The slot must already be zeroed, since HasPattern and
// HasMask are tested as duplicate checks. Only the id is required; pattern and mask may be absent,
// and the three may come in whatever order.
NDIS_STATUS ParseBitmap(const Tlv& c, WDI_WOL_BITMAP_PATTERN* b) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool id = false;
    while (NextTlv(c.value, c.length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_WAKE_PACKET_BITMAP_PATTERN_ID:
            if (id || t.length != 4) return NDIS_STATUS_INVALID_DATA;
            b->Id = U32(t.value);
            id = true;
            break;
        case WDI_TLV_BITMAP_PATTERN:
            if (b->HasPattern) return NDIS_STATUS_INVALID_DATA;
            b->HasPattern = 1;
            // The length sent is kept in full while the copy stops at WDI_WOL_PATTERN_BYTES, so a
            // larger PatternLength shows that the pattern was cut. Readers must clamp it before
            // indexing Pattern, as WdiTlvGenerateSetAddWolPattern does.
            b->PatternLength = t.length;
            memcpy(b->Pattern, t.value, t.length < WDI_WOL_PATTERN_BYTES ? t.length : WDI_WOL_PATTERN_BYTES);
            break;
        case WDI_TLV_BITMAP_PATTERN_MASK:
            if (b->HasMask) return NDIS_STATUS_INVALID_DATA;
            b->HasMask = 1;
            // MaskLength follows the same rule as PatternLength, with its own limit of
            // WDI_WOL_MASK_BYTES.
            b->MaskLength = t.length;
            memcpy(b->Mask, t.value, t.length < WDI_WOL_MASK_BYTES ? t.length : WDI_WOL_MASK_BYTES);
            break;
        default:
            break;
        }
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    return id ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FILE_NOT_FOUND;
}

// Little-endian writer of the generators.
struct Out {
    // Generators also use w directly, for containers and for values that are not a single ULONG.
    wditlv::Writer w;
    // Goes through a local array so that the value is little-endian on the wire: 0x01020304 is
    // written as 04 03 02 01.
    void U32v(USHORT type, ULONG v) {
        UCHAR b[4];
        wditlv::Le(b, v, 4);
        w.Put(type, b, 4);
    }
};

}  // namespace

extern "C" {

// Only the power state is required; wake events and the Dx reason are optional and flagged in
// Present. A failed parse can leave some fields filled, so the record means something only after
// NDIS_STATUS_SUCCESS.
NDIS_STATUS KQ_API WdiTlvParseSetPowerState(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                            PVOID parsed) {
    NDIS_STATUS status = Check(length, buffer, context, parsed, sizeof(WDI_SET_POWER_STATE_PARAMETERS));
    if (status != NDIS_STATUS_SUCCESS) return status;
    auto* p = (WDI_SET_POWER_STATE_PARAMETERS*)parsed;
    ULONG pos = 0;
    Tlv t{};
    bool state = false;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_POWER_STATE:
            if (state || t.length != 4) return NDIS_STATUS_INVALID_DATA;
            p->PowerState = U32(t.value);
            state = true;
            break;
        case WDI_TLV_ENABLE_WAKE_EVENTS:
            // The Present bit is still clear on the first occurrence, so finding it set means a
            // duplicate. It is set only after the length check and the copy.
            if ((p->Present & WDI_POWER_PRESENT_WAKE_EVENTS) || t.length != 16) return NDIS_STATUS_INVALID_DATA;
            for (int i = 0; i < 4; i++) p->WakeEvents[i] = U32(t.value + 4 * i);
            p->Present |= WDI_POWER_PRESENT_WAKE_EVENTS;
            break;
        case WDI_TLV_SET_POWER_DX_REASON:
            if ((p->Present & WDI_POWER_PRESENT_DX_REASON) || t.length != 4) return NDIS_STATUS_INVALID_DATA;
            p->DxReason = U32(t.value);
            p->Present |= WDI_POWER_PRESENT_DX_REASON;
            break;
        default:
            break;
        }
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    return state ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FILE_NOT_FOUND;
}

// No pattern kind is required, so an empty message succeeds with Present at 0. Bitmap and TCP SYN
// patterns may repeat up to the size of their arrays; the magic packet and EAPOL patterns may
// appear once each.
NDIS_STATUS KQ_API WdiTlvParseSetAddWolPattern(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                               PVOID parsed) {
    NDIS_STATUS status = Check(length, buffer, context, parsed, sizeof(WDI_SET_ADD_WOL_PATTERN_PARAMETERS));
    if (status != NDIS_STATUS_SUCCESS) return status;
    auto* p = (WDI_SET_ADD_WOL_PATTERN_PARAMETERS*)parsed;
    ULONG pos = 0;
    Tlv t{};
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_WAKE_PACKET_BITMAP_PATTERN: {
            // Tested before the slot is touched. One bitmap too many fails the whole message
            // instead of being dropped.
            if (p->BitmapCount >= WDI_WOL_MAX_BITMAPS) return NDIS_STATUS_INVALID_DATA;
            NDIS_STATUS s = ParseBitmap(t, &p->Bitmaps[p->BitmapCount]);
            if (s != NDIS_STATUS_SUCCESS) return s;
            // Counted only after ParseBitmap succeeds, so BitmapCount does not cover a half-filled
            // slot.
            p->BitmapCount++;
            p->Present |= WDI_WOL_PRESENT_BITMAP;
            break;
        }
        case WDI_TLV_WAKE_PACKET_MAGIC_PACKET:
            if ((p->Present & WDI_WOL_PRESENT_MAGIC) || t.length != 4) return NDIS_STATUS_INVALID_DATA;
            p->MagicPacketId = U32(t.value);
            p->Present |= WDI_WOL_PRESENT_MAGIC;
            break;
        case WDI_TLV_WAKE_PACKET_IPv4_TCP_SYNC: {
            // The exact length covers the fixed offsets read below: id at 0, source at 4,
            // destination at 8, ports at 12 and 14, ending at 16. The addresses are copied byte
            // for byte, while the id and ports are converted from little-endian.
            if (t.length != 16 || p->Ipv4Count >= WDI_WOL_MAX_SYN) return NDIS_STATUS_INVALID_DATA;
            WDI_WOL_IPV4_TCP_SYN* e = &p->Ipv4[p->Ipv4Count++];
            e->Id = U32(t.value);
            memcpy(e->Source, t.value + 4, 4);
            memcpy(e->Destination, t.value + 8, 4);
            e->SourcePort = U16(t.value + 12);
            e->DestinationPort = U16(t.value + 14);
            p->Present |= WDI_WOL_PRESENT_IPV4_SYN;
            break;
        }
        case WDI_TLV_WAKE_PACKET_IPv6_TCP_SYNC: {
            // Same field order as the IPv4 form with 16-byte addresses: 4 + 16 + 16 + 2 + 2 = 40,
            // which puts the ports at 36 and 38.
            if (t.length != 40 || p->Ipv6Count >= WDI_WOL_MAX_SYN) return NDIS_STATUS_INVALID_DATA;
            WDI_WOL_IPV6_TCP_SYN* e = &p->Ipv6[p->Ipv6Count++];
            e->Id = U32(t.value);
            memcpy(e->Source, t.value + 4, 16);
            memcpy(e->Destination, t.value + 20, 16);
            e->SourcePort = U16(t.value + 36);
            e->DestinationPort = U16(t.value + 38);
            p->Present |= WDI_WOL_PRESENT_IPV6_SYN;
            break;
        }
        case WDI_TLV_WAKE_PACKET_EAPOL_REQUEST_ID_MESSAGE:
            if ((p->Present & WDI_WOL_PRESENT_EAPOL) || t.length != 4) return NDIS_STATUS_INVALID_DATA;
            p->EapolId = U32(t.value);
            p->Present |= WDI_WOL_PRESENT_EAPOL;
            break;
        default:
            break;
        }
    }
    return status;
}

// None of the three offload kinds is required, and each may appear once. ARP and NS are flat
// values read by offset; the RSN rekey is a container with its own inner walk.
NDIS_STATUS KQ_API WdiTlvParseSetAddPmProtocolOffload(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                      PVOID parsed) {
    NDIS_STATUS status = Check(length, buffer, context, parsed, sizeof(WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS));
    if (status != NDIS_STATUS_SUCCESS) return status;
    auto* p = (WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS*)parsed;
    ULONG pos = 0;
    Tlv t{};
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        switch (t.type) {
        case WDI_TLV_PM_PROTOCOL_OFFLOAD_IPv4ARP:
            // 4 bytes of id, two 4-byte addresses and a 6-byte MAC make 18.
            if ((p->Present & WDI_OFFLOAD_PRESENT_ARP) || t.length != 18) return NDIS_STATUS_INVALID_DATA;
            p->Arp.Id = U32(t.value);
            memcpy(p->Arp.RemoteAddress, t.value + 4, 4);
            memcpy(p->Arp.HostAddress, t.value + 8, 4);
            memcpy(p->Arp.MacAddress, t.value + 12, 6);
            p->Present |= WDI_OFFLOAD_PRESENT_ARP;
            break;
        case WDI_TLV_PM_PROTOCOL_OFFLOAD_IPv6NS:
            // 4 bytes of id, four 16-byte addresses and a 6-byte MAC make 74, so the MAC starts at
            // 68. Both target address slots are part of the fixed size.
            if ((p->Present & WDI_OFFLOAD_PRESENT_NS) || t.length != 74) return NDIS_STATUS_INVALID_DATA;
            p->Ns.Id = U32(t.value);
            memcpy(p->Ns.RemoteAddress, t.value + 4, 16);
            memcpy(p->Ns.SolicitedNodeAddress, t.value + 20, 16);
            memcpy(p->Ns.TargetAddress[0], t.value + 36, 16);
            memcpy(p->Ns.TargetAddress[1], t.value + 52, 16);
            memcpy(p->Ns.MacAddress, t.value + 68, 6);
            p->Present |= WDI_OFFLOAD_PRESENT_NS;
            break;
        case WDI_TLV_PM_PROTOCOL_OFFLOAD_80211RSN_REKEY: {
            if (p->Present & WDI_OFFLOAD_PRESENT_RSN) return NDIS_STATUS_INVALID_DATA;
            // The inner walk has its own position, TLV and status, so the outer walk resumes after
            // the container undisturbed.
            ULONG in = 0;
            Tlv k{};
            bool info = false;
            NDIS_STATUS s = NDIS_STATUS_SUCCESS;
            while (NextTlv(t.value, t.length, &in, &k, &s)) {
                if (k.type != WDI_TLV_RSN_KEY_INFO) continue;
                // The slot takes 16 bytes of each key: another size is not a key it can hold.
                if (info || k.length != 44) return NDIS_STATUS_INVALID_DATA;
                // The 44 bytes are the id at 0, the 8-byte replay counter at 4, and the two
                // 16-byte keys at 12 and 28.
                p->Rsn.Id = U32(k.value);
                p->Rsn.ReplayCounter = U64(k.value + 4);
                memcpy(p->Rsn.Kck, k.value + 12, 16);
                memcpy(p->Rsn.Kek, k.value + 28, 16);
                info = true;
            }
            // The inner error comes before the missing-key test, so a damaged container is
            // reported as such.
            if (s != NDIS_STATUS_SUCCESS) return s;
            if (!info) return NDIS_STATUS_FILE_NOT_FOUND;
            // Set only after the whole container has been read, so the bit stands for a complete
            // set of keys.
            p->Present |= WDI_OFFLOAD_PRESENT_RSN;
            break;
        }
        default:
            break;
        }
    }
    return status;
}

// parsed must have room for WDI_REMOVE_ID_PARAMETERS, the record ParseId clears and fills for both
// kinds of removal.
NDIS_STATUS KQ_API WdiTlvParseSetRemoveWolPattern(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                  PVOID parsed) {
    return ParseId(length, buffer, context, parsed, WDI_TLV_WAKE_PACKET_PATTERN_REMOVE);
}

NDIS_STATUS KQ_API WdiTlvParseSetRemovePmProtocolOffload(ULONG length, const UCHAR* buffer,
                                                         PWDI_TLV_CONTEXT context, PVOID parsed) {
    return ParseId(length, buffer, context, parsed, WDI_TLV_PM_PROTOCOL_OFFLOAD_REMOVE);
}

// The records own no memory: the cleanups wipe them (an offload holds keys).
void KQ_API WdiTlvCleanupSetPowerState(PVOID parsed) {
    if (parsed) memset(parsed, 0, sizeof(WDI_SET_POWER_STATE_PARAMETERS));
}
void KQ_API WdiTlvCleanupSetAddWolPattern(PVOID parsed) {
    if (parsed) memset(parsed, 0, sizeof(WDI_SET_ADD_WOL_PATTERN_PARAMETERS));
}
void KQ_API WdiTlvCleanupSetAddPmProtocolOffload(PVOID parsed) {
    if (parsed) memset(parsed, 0, sizeof(WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS));
}
void KQ_API WdiTlvCleanupSetRemoveWolPattern(PVOID parsed) {
    if (parsed) memset(parsed, 0, sizeof(WDI_REMOVE_ID_PARAMETERS));
}
void KQ_API WdiTlvCleanupSetRemovePmProtocolOffload(PVOID parsed) {
    if (parsed) memset(parsed, 0, sizeof(WDI_REMOVE_ID_PARAMETERS));
}

// Writes what WdiTlvParseSetPowerState reads: the required state unconditionally, the optional
// values only if their Present bit is set. p is read without a null test, so the caller must pass
// a valid record.
ULONG WdiTlvGenerateSetPowerState(const WDI_SET_POWER_STATE_PARAMETERS* p, PUCHAR buffer, ULONG capacity) {
    Out o{{buffer, capacity}};
    o.U32v(WDI_TLV_POWER_STATE, p->PowerState);
    if (p->Present & WDI_POWER_PRESENT_WAKE_EVENTS) {
        UCHAR b[16];
        for (int i = 0; i < 4; i++) wditlv::Le(b + 4 * i, p->WakeEvents[i], 4);
        o.w.Put(WDI_TLV_ENABLE_WAKE_EVENTS, b, 16);
    }
    if (p->Present & WDI_POWER_PRESENT_DX_REASON) o.U32v(WDI_TLV_SET_POWER_DX_REASON, p->DxReason);
    return o.w.Done();
}

// Bitmaps and SYN patterns are driven by their counts, the magic packet and EAPOL by Present. A
// record built by hand therefore needs correct counts; setting the bitmap or SYN bits alone writes
// nothing.
ULONG WdiTlvGenerateSetAddWolPattern(const WDI_SET_ADD_WOL_PATTERN_PARAMETERS* p, PUCHAR buffer, ULONG capacity) {
    Out o{{buffer, capacity}};
    // The second bound keeps a count larger than the array from reading past its end.
    for (ULONG i = 0; i < p->BitmapCount && i < WDI_WOL_MAX_BITMAPS; i++) {
        const WDI_WOL_BITMAP_PATTERN& b = p->Bitmaps[i];
        // The value Open returns must go to Close once the nested TLVs are written; what is put
        // between the two calls belongs to this container.
        ULONG c = o.w.Open(WDI_TLV_WAKE_PACKET_BITMAP_PATTERN);
        o.U32v(WDI_TLV_WAKE_PACKET_BITMAP_PATTERN_ID, b.Id);
        // After a parse, PatternLength can exceed the bytes that were stored, so the size is
        // clamped to what Pattern really holds.
        o.w.Put(WDI_TLV_BITMAP_PATTERN, b.Pattern,
                b.PatternLength < WDI_WOL_PATTERN_BYTES ? b.PatternLength : WDI_WOL_PATTERN_BYTES);
        o.w.Put(WDI_TLV_BITMAP_PATTERN_MASK, b.Mask, b.MaskLength < WDI_WOL_MASK_BYTES ? b.MaskLength : WDI_WOL_MASK_BYTES);
        o.w.Close(c);
    }
    if (p->Present & WDI_WOL_PRESENT_MAGIC) o.U32v(WDI_TLV_WAKE_PACKET_MAGIC_PACKET, p->MagicPacketId);
    for (ULONG i = 0; i < p->Ipv4Count && i < WDI_WOL_MAX_SYN; i++) {
        const WDI_WOL_IPV4_TCP_SYN& e = p->Ipv4[i];
        // The offsets here and in the IPv6 block below mirror the ones WdiTlvParseSetAddWolPattern
        // reads, so a layout change must be made on both sides.
        UCHAR b[16];
        wditlv::Le(b, e.Id, 4);
        memcpy(b + 4, e.Source, 4);
        memcpy(b + 8, e.Destination, 4);
        wditlv::Le(b + 12, e.SourcePort, 2);
        wditlv::Le(b + 14, e.DestinationPort, 2);
        o.w.Put(WDI_TLV_WAKE_PACKET_IPv4_TCP_SYNC, b, 16);
    }
    for (ULONG i = 0; i < p->Ipv6Count && i < WDI_WOL_MAX_SYN; i++) {
        const WDI_WOL_IPV6_TCP_SYN& e = p->Ipv6[i];
        UCHAR b[40];
        wditlv::Le(b, e.Id, 4);
        memcpy(b + 4, e.Source, 16);
        memcpy(b + 20, e.Destination, 16);
        wditlv::Le(b + 36, e.SourcePort, 2);
        wditlv::Le(b + 38, e.DestinationPort, 2);
        o.w.Put(WDI_TLV_WAKE_PACKET_IPv6_TCP_SYNC, b, 40);
    }
    if (p->Present & WDI_WOL_PRESENT_EAPOL) o.U32v(WDI_TLV_WAKE_PACKET_EAPOL_REQUEST_ID_MESSAGE, p->EapolId);
    return o.w.Done();
}

// Each block packs its value at the offsets WdiTlvParseSetAddPmProtocolOffload expects. A record
// with no Present bits adds no TLV.
ULONG WdiTlvGenerateSetAddPmProtocolOffload(const WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS* p, PUCHAR buffer,
                                            ULONG capacity) {
    Out o{{buffer, capacity}};
    if (p->Present & WDI_OFFLOAD_PRESENT_ARP) {
        UCHAR b[18];
        wditlv::Le(b, p->Arp.Id, 4);
        memcpy(b + 4, p->Arp.RemoteAddress, 4);
        memcpy(b + 8, p->Arp.HostAddress, 4);
        memcpy(b + 12, p->Arp.MacAddress, 6);
        o.w.Put(WDI_TLV_PM_PROTOCOL_OFFLOAD_IPv4ARP, b, 18);
    }
    if (p->Present & WDI_OFFLOAD_PRESENT_NS) {
        UCHAR b[74];
        wditlv::Le(b, p->Ns.Id, 4);
        memcpy(b + 4, p->Ns.RemoteAddress, 16);
        memcpy(b + 20, p->Ns.SolicitedNodeAddress, 16);
        memcpy(b + 36, p->Ns.TargetAddress[0], 16);
        memcpy(b + 52, p->Ns.TargetAddress[1], 16);
        memcpy(b + 68, p->Ns.MacAddress, 6);
        o.w.Put(WDI_TLV_PM_PROTOCOL_OFFLOAD_IPv6NS, b, 74);
    }
    if (p->Present & WDI_OFFLOAD_PRESENT_RSN) {
        UCHAR b[44];
        wditlv::Le(b, p->Rsn.Id, 4);
        wditlv::Le(b + 4, p->Rsn.ReplayCounter, 8);
        memcpy(b + 12, p->Rsn.Kck, 16);
        memcpy(b + 28, p->Rsn.Kek, 16);
        // The key info has to sit inside a rekey container, because the parser looks for it only
        // there and not at the top level.
        ULONG c = o.w.Open(WDI_TLV_PM_PROTOCOL_OFFLOAD_80211RSN_REKEY);
        o.w.Put(WDI_TLV_RSN_KEY_INFO, b, 44);
        o.w.Close(c);
    }
    return o.w.Done();
}

// A nonzero offload selects the protocol offload removal, zero the wake pattern removal. Either
// way the output is the single 4-byte id that ParseId requires.
ULONG WdiTlvGenerateRemoveId(ULONG id, UCHAR offload, PUCHAR buffer, ULONG capacity) {
    Out o{{buffer, capacity}};
    o.U32v(offload ? WDI_TLV_PM_PROTOCOL_OFFLOAD_REMOVE : WDI_TLV_WAKE_PACKET_PATTERN_REMOVE, id);
    return o.w.Done();
}

// The reason is written unconditionally. The packet is left out when it is null or empty, and
// withPatternId decides about the id, so that a pattern id of 0 can still be sent.
ULONG WdiTlvGenerateWakeReason(ULONG reason, const UCHAR* packet, ULONG packetLength, UCHAR withPatternId,
                               ULONG patternId, PUCHAR buffer, ULONG capacity) {
    Out o{{buffer, capacity}};
    o.U32v(WDI_TLV_INDICATION_WAKE_REASON, reason);
    if (packet != nullptr && packetLength != 0) o.w.Put(WDI_TLV_INDICATION_WAKE_PACKET, packet, packetLength);
    if (withPatternId) o.U32v(WDI_TLV_INDICATION_WAKE_PACKET_PATTERN_ID, patternId);
    return o.w.Done();
}

ULONG WdiTlvGenerateAdapterResumeRequired(UCHAR required, PUCHAR buffer, ULONG capacity) {
    Out o{{buffer, capacity}};
    // The byte is sent as given, without being reduced to 0 or 1.
    o.w.Put(WDI_TLV_ADAPTER_RESUME_REQUIRED, &required, 1);
    return o.w.Done();
}

}  // extern "C"
