// Fuzzes the wake-pattern, protocol-offload, power-state and remove
// property parsers: whatever parses is generated again and must parse back
// to the same record (pattern and mask bytes as far as their room goes).
#include <cstdint>
#include <cstring>
#include <vector>

#include "os/wdi_power.h"

namespace {

WDI_TLV_CONTEXT Ctx() { return WDI_TLV_CONTEXT{0, WDI_VERSION_LATEST, 0}; }

// Caps a length at the bytes a record has room for: Kept(20, 16) is 16, Kept(5, 16) is 5.
ULONG Kept(ULONG length, ULONG room) { return length < room ? length : room; }

void Patterns(const std::vector<uint8_t>& in) {
    WDI_TLV_CONTEXT ctx = Ctx();
    // Plain new gives no initial values here, unlike the {} records below, so the checks rely on
    // the parser setting each field they read.
    auto* p = new WDI_SET_ADD_WOL_PATTERN_PARAMETERS;
    auto* q = new WDI_SET_ADD_WOL_PATTERN_PARAMETERS;
    if (WdiTlvParseSetAddWolPattern((ULONG)in.size(), in.data(), &ctx, p) == NDIS_STATUS_SUCCESS) {
        std::vector<uint8_t> out(16384);
        ULONG n = WdiTlvGenerateSetAddWolPattern(p, out.data(), (ULONG)out.size());
        // Zero bytes generated is accepted only for a record whose Present is 0; the empty output
        // must then still parse.
        if (n == 0 && (p->Present != 0)) __builtin_trap();
        if (WdiTlvParseSetAddWolPattern(n, out.data(), &ctx, q) != NDIS_STATUS_SUCCESS) __builtin_trap();
        if (q->BitmapCount != p->BitmapCount || q->Ipv4Count != p->Ipv4Count || q->Ipv6Count != p->Ipv6Count ||
            q->MagicPacketId != p->MagicPacketId || q->EapolId != p->EapolId) {
            __builtin_trap();
        }
        for (ULONG i = 0; i < p->BitmapCount; i++) {
            const WDI_WOL_BITMAP_PATTERN &a = p->Bitmaps[i], &b = q->Bitmaps[i];
            // The first parse may report a length above the room, while the generated copy must
            // report the capped one. So b is held to pl and ml, not to a's own lengths, and memcmp
            // stays inside the arrays.
            ULONG pl = Kept(a.PatternLength, WDI_WOL_PATTERN_BYTES), ml = Kept(a.MaskLength, WDI_WOL_MASK_BYTES);
            if (a.Id != b.Id || b.PatternLength != pl || b.MaskLength != ml ||
                std::memcmp(a.Pattern, b.Pattern, pl) != 0 || std::memcmp(a.Mask, b.Mask, ml) != 0) {
                __builtin_trap();
            }
        }
        // Cleanup runs only after both parses succeeded, and before the records themselves are
        // deleted.
        WdiTlvCleanupSetAddWolPattern(p);
        WdiTlvCleanupSetAddWolPattern(q);
    }
    delete p;
    delete q;
}

void Offloads(const std::vector<uint8_t>& in) {
    WDI_TLV_CONTEXT ctx = Ctx();
    WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS p{}, q{};
    if (WdiTlvParseSetAddPmProtocolOffload((ULONG)in.size(), in.data(), &ctx, &p) != NDIS_STATUS_SUCCESS) return;
    std::vector<uint8_t> out(512);
    ULONG n = WdiTlvGenerateSetAddPmProtocolOffload(&p, out.data(), (ULONG)out.size());
    if (WdiTlvParseSetAddPmProtocolOffload(n, out.data(), &ctx, &q) != NDIS_STATUS_SUCCESS) __builtin_trap();
    // Compares whole records, including unused array space and any padding, which is why both
    // start from {}.
    if (std::memcmp(&p, &q, sizeof(p)) != 0) __builtin_trap();
    WdiTlvCleanupSetAddPmProtocolOffload(&p);
    WdiTlvCleanupSetAddPmProtocolOffload(&q);
}

void PowerState(const std::vector<uint8_t>& in) {
    WDI_TLV_CONTEXT ctx = Ctx();
    WDI_SET_POWER_STATE_PARAMETERS p{}, q{};
    if (WdiTlvParseSetPowerState((ULONG)in.size(), in.data(), &ctx, &p) != NDIS_STATUS_SUCCESS) return;
    std::vector<uint8_t> out(64);
    ULONG n = WdiTlvGenerateSetPowerState(&p, out.data(), (ULONG)out.size());
    // A zero n is not trapped by itself: the parser gets a length of 0 and has to accept it.
    if (WdiTlvParseSetPowerState(n, out.data(), &ctx, &q) != NDIS_STATUS_SUCCESS) __builtin_trap();
    if (std::memcmp(&p, &q, sizeof(p)) != 0) __builtin_trap();
}

// No round trip here: both results are ignored, so only a fault inside a parser shows. The second
// call reuses p as the first left it.
void Removes(const std::vector<uint8_t>& in) {
    WDI_TLV_CONTEXT ctx = Ctx();
    WDI_REMOVE_ID_PARAMETERS p{};
    (void)WdiTlvParseSetRemoveWolPattern((ULONG)in.size(), in.data(), &ctx, &p);
    (void)WdiTlvParseSetRemovePmProtocolOffload((ULONG)in.size(), in.data(), &ctx, &p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is copied so that a read past it is a read past a heap block.
    std::vector<uint8_t> in(data, data + size);
    // A rejected input returns only from its own function, so all four see the same bytes.
    Patterns(in);
    Offloads(in);
    PowerState(in);
    Removes(in);
    return 0;
}
