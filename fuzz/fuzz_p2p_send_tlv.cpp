// Fuzzes the Wi-Fi Direct send tasks' TLV parsers (send-request and
// send-response action frame) and the host's reader of the driver's
// incoming-frame and send-result indications.  Input: bit 0 of byte 0
// chooses the request or the response parser; the rest is the TLV stream
// (also read as an indication's TLVs).  What a parse keeps must respect its
// bounds, and a refused parse keeps nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "os/wdi_p2p_action.h"
#include "sim/host/HostP2pAction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool response = (data[0] & 1) != 0;
    std::vector<uint8_t> tlvs(data + 1, data + size);   // exact size: ASan sees an over-read
    WDI_TLV_CONTEXT ctx{};
    WDI_TASK_P2P_SEND_ACTION_PARAMETERS p{};
    NDIS_STATUS s = response ? WdiTlvParseTaskP2pSendResponseActionFrame((ULONG)tlvs.size(), tlvs.data(), &ctx, &p)
                             : WdiTlvParseTaskP2pSendRequestActionFrame((ULONG)tlvs.size(), tlvs.data(), &ctx, &p);
    if (s == NDIS_STATUS_SUCCESS) {
        if (p.IeLength > WDI_P2P_ACTION_MAX_IE || (p.IeLength != 0) != (p.Ie != nullptr)) abort();
        if (p.GroupId.SsidLength > 32) abort();
        if (p.FrameType == WDI_P2P_ACTION_FRAME_INVITATION_REQUEST && !response && !p.GroupId.Present) abort();
        // What the host would send again parses again.
        std::vector<uint8_t> again(4096);
        again.resize(WdiTlvGenerateTaskP2pSendActionFrame(&p, again.data(), (ULONG)again.size()));
        WDI_TASK_P2P_SEND_ACTION_PARAMETERS q{};
        NDIS_STATUS t = response ? WdiTlvParseTaskP2pSendResponseActionFrame((ULONG)again.size(), again.data(), &ctx, &q)
                                 : WdiTlvParseTaskP2pSendRequestActionFrame((ULONG)again.size(), again.data(), &ctx, &q);
        if (t == NDIS_STATUS_SUCCESS && (q.FrameType != p.FrameType || q.DialogToken != p.DialogToken)) abort();
        WdiTlvCleanupTaskP2pSendActionFrame(&q);
    } else if (p.Ie != nullptr) {
        abort();
    }
    WdiTlvCleanupTaskP2pSendActionFrame(&p);

    sim::IndicationRecord r;
    r.tlvs = tlvs;
    r.statusCode = NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED;
    if (auto f = sim::DecodeP2pIncomingFrame(r); f && f->ies.size() > tlvs.size()) abort();
    r.statusCode = NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE;
    if (auto f = sim::DecodeP2pSendResult(r); f && f->ies.size() > tlvs.size()) abort();
    return 0;
}
