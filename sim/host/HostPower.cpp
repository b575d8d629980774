// The host's power side (see HostPower.h).
#include "sim/host/HostPower.h"

#include <cstring>

#include "os/wdi_ids.h"
#include "ossim/control.h"

namespace sim {
namespace {

RequestResult SendTlvs(SimHost& host, ULONG oid, const std::vector<uint8_t>& tlvs) { return host.SendRaw(oid, tlvs); }

// Takes the first n bytes of a generator's scratch buffer. The range is not checked, so n must be
// at most b.size().
std::vector<uint8_t> Buffer(ULONG n, const std::vector<uint8_t>& b) { return std::vector<uint8_t>(b.begin(), b.begin() + n); }

}  // namespace

RequestResult SetPowerState(SimHost& host, uint32_t state, const std::optional<WakeEvents>& events) {
    WDI_SET_POWER_STATE_PARAMETERS p{};
    p.PowerState = state;
    // Present tells a request without wake events from one whose four masks are all zero: with no
    // value given, the flag and the masks stay clear from the initialisation above.
    if (events) {
        p.Present |= WDI_POWER_PRESENT_WAKE_EVENTS;
        p.WakeEvents[0] = events->patterns;
        p.WakeEvents[1] = events->offloads;
        p.WakeEvents[2] = events->flags;
        p.WakeEvents[3] = events->media;
    }
    std::vector<uint8_t> b(64);
    ULONG n = WdiTlvGenerateSetPowerState(&p, b.data(), (ULONG)b.size());
    return SendTlvs(host, OID_WDI_SET_POWER_STATE, Buffer(n, b));
}

RequestResult AddWolPatterns(SimHost& host, const WDI_SET_ADD_WOL_PATTERN_PARAMETERS& p) {
    std::vector<uint8_t> b(8192);
    ULONG n = WdiTlvGenerateSetAddWolPattern(&p, b.data(), (ULONG)b.size());
    return SendTlvs(host, OID_WDI_SET_ADD_WOL_PATTERN, Buffer(n, b));
}

RequestResult RemoveWolPattern(SimHost& host, uint32_t id) {
    std::vector<uint8_t> b(16);
    // The generator is shared with RemoveProtocolOffload. The second argument, 0 here and 1 there,
    // has to go with the matching OID.
    ULONG n = WdiTlvGenerateRemoveId(id, 0, b.data(), (ULONG)b.size());
    return SendTlvs(host, OID_WDI_SET_REMOVE_WOL_PATTERN, Buffer(n, b));
}

RequestResult AddProtocolOffload(SimHost& host, const WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS& p) {
    std::vector<uint8_t> b(256);
    ULONG n = WdiTlvGenerateSetAddPmProtocolOffload(&p, b.data(), (ULONG)b.size());
    return SendTlvs(host, OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, Buffer(n, b));
}

RequestResult RemoveProtocolOffload(SimHost& host, uint32_t id) {
    std::vector<uint8_t> b(16);
    ULONG n = WdiTlvGenerateRemoveId(id, 1, b.data(), (ULONG)b.size());
    return SendTlvs(host, OID_WDI_SET_REMOVE_PM_PROTOCOL_OFFLOAD, Buffer(n, b));
}

// A task has two results: the request's own status, then the status in the completion's header.
// Only the second one is returned to the caller.
NDIS_STATUS LowPowerTask(SimHost& host, ULONG oid) {
    if (host.SendRaw(oid, {}).status != NDIS_STATUS_SUCCESS) {
        // A refused task brings no completion to wait for, so the host's note of it is dropped
        // before returning.
        host.ForgetOutstandingTask();
        return STATUS_UNSUCCESSFUL;
    }
    auto done = host.WaitTaskComplete();
    return done ? (NDIS_STATUS)done->header.Status : STATUS_UNSUCCESSFUL;
}

WDI_WOL_BITMAP_PATTERN BitmapPattern(uint32_t id, const std::vector<uint8_t>& pattern,
                                     const std::vector<uint8_t>& mask) {
    WDI_WOL_BITMAP_PATTERN b{};
    b.Id = id;
    b.HasPattern = 1;
    b.HasMask = 1;
    // The lengths keep the vectors' full sizes even when the copies below stop at the record's
    // arrays.
    b.PatternLength = (ULONG)pattern.size();
    b.MaskLength = (ULONG)mask.size();
    std::memcpy(b.Pattern, pattern.data(), std::min<size_t>(pattern.size(), sizeof(b.Pattern)));
    std::memcpy(b.Mask, mask.data(), std::min<size_t>(mask.size(), sizeof(b.Mask)));
    return b;
}

// The count is a running total, not wakes since the call. It is checked before the time, so a
// timeout of 0 still looks once. The wait goes in whole steps: a timeout of 25000 checks at 0,
// 10000, 20000 and 30000, then returns false.
bool WaitWakeSignal(SimStation& station, uint64_t count, int64_t timeout100ns) {
    const int64_t step = 10000;   // 1 ms
    for (int64_t waited = 0;; waited += step) {
        if (station.Wake().GetCounters().wakeSignals >= count) return true;
        if (waited >= timeout100ns) return false;
        ossim::SleepFor100ns(step);
    }
}

std::optional<WakeReasonRecord> DecodeWakeReason(const IndicationRecord& rec) {
    if (rec.statusCode != NDIS_STATUS_WDI_INDICATION_WAKE_REASON) return std::nullopt;
    WakeReasonRecord r;
    bool reason = false;
    const std::vector<uint8_t>& t = rec.tlvs;
    // One to three bytes left at the end stop the walk without an error, while a record whose
    // length runs past the end rejects the whole indication.
    for (size_t at = 0; at + 4 <= t.size();) {
        uint16_t type = (uint16_t)(t[at] | (t[at + 1] << 8));
        uint16_t len = (uint16_t)(t[at + 2] | (t[at + 3] << 8));
        if (at + 4 + len > t.size()) return std::nullopt;
        const uint8_t* v = &t[at + 4];
        // Read as little-endian only when four bytes are there; the branches that use u also
        // require a length of exactly 4.
        uint32_t u = len >= 4 ? (uint32_t)(v[0] | (v[1] << 8) | (v[2] << 16) | ((uint32_t)v[3] << 24)) : 0;
        if (type == WDI_TLV_INDICATION_WAKE_REASON && len == 4) {
            r.reason = u;
            reason = true;
        } else if (type == WDI_TLV_INDICATION_WAKE_PACKET) {
            r.packet = std::vector<uint8_t>(v, v + len);
        } else if (type == WDI_TLV_INDICATION_WAKE_PACKET_PATTERN_ID && len == 4) {
            r.patternId = u;
        }
        at += 4u + len;
    }
    // The reason is the one required record; the packet and the pattern id stay unset when the
    // indication has none.
    if (!reason) return std::nullopt;
    return r;
}

}  // namespace sim
