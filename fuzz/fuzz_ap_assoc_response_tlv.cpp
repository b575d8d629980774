// The send-association-response task's TLVs (the host's answer to a client's
// association request) into their parser, in a buffer of exactly the
// input's size so that any over-read shows: what parses is generated again
// and must parse to the same record, its byte strings pointing inside the
// message they came from.
#include <cstdint>
#include <cstring>
#include <vector>

#include "os/wdi_ap.h"

namespace {

bool Inside(const UCHAR* p, ULONG n, const std::vector<uint8_t>& in) {
    if (p == nullptr) return n == 0;
    return p >= in.data() && n <= in.size() && (size_t)(p - in.data()) <= in.size() - n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    std::vector<uint8_t> input(data, data + size);
    WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS p{};
    if (WdiTlvParseTaskSendApAssociationResponse((ULONG)input.size(), input.data(), &ctx, &p) != NDIS_STATUS_SUCCESS)
        return 0;
    if (!Inside(p.ResponseIes, p.ResponseIesLength, input) || !Inside(p.AssocRequest, p.AssocRequestLength, input) ||
        !Inside(p.DeviceContext, p.DeviceContextLength, input))
        __builtin_trap();
    std::vector<uint8_t> out(size + 64);
    ULONG n = WdiTlvGenerateTaskSendApAssociationResponse(&p, out.data(), (ULONG)out.size());
    out.resize(n);
    WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS q{};
    if (n == 0 || WdiTlvParseTaskSendApAssociationResponse(n, out.data(), &ctx, &q) != NDIS_STATUS_SUCCESS)
        __builtin_trap();
    if (q.AcceptRequest != p.AcceptRequest || q.ReasonCode != p.ReasonCode || q.Present != p.Present ||
        std::memcmp(q.PeerMacAddress, p.PeerMacAddress, 6) != 0 ||
        q.IsReassociationRequest != p.IsReassociationRequest || q.WfdStatus != p.WfdStatus ||
        q.ResponseIesLength != p.ResponseIesLength || q.AssocRequestLength != p.AssocRequestLength ||
        q.DeviceContextLength != p.DeviceContextLength ||
        (p.ResponseIesLength && std::memcmp(q.ResponseIes, p.ResponseIes, p.ResponseIesLength) != 0) ||
        (p.AssocRequestLength && std::memcmp(q.AssocRequest, p.AssocRequest, p.AssocRequestLength) != 0))
        __builtin_trap();
    WdiTlvCleanupTaskSendApAssociationResponse(&p);
    WdiTlvCleanupTaskSendApAssociationResponse(&q);
    return 0;
}
