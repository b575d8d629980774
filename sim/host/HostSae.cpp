// The host's part of SAE (see HostSae.h).
#include "sim/host/HostSae.h"

#include <cstring>

#include "os/wdi_ids.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
// Low byte first, as the TLVs want it: 3 becomes 03 00 00 00.
Bytes Le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// The top-level TLVs of an indication; false when one runs past the end.
bool Walk(const Bytes& tlvs, std::vector<std::pair<uint16_t, Bytes>>* out) {
    // The position never passes the end, so the subtractions below cannot wrap. Records read
    // before a bad one stay in the output, so a caller must look at the result first.
    size_t at = 0;
    while (at < tlvs.size()) {
        if (tlvs.size() - at < 4) return false;
        uint16_t type = (uint16_t)(tlvs[at] | (tlvs[at + 1] << 8));
        size_t len = (size_t)(tlvs[at + 2] | (tlvs[at + 3] << 8));
        if (tlvs.size() - at - 4 < len) return false;
        out->emplace_back(type, Bytes(tlvs.begin() + (long)at + 4, tlvs.begin() + (long)(at + 4 + len)));
        at += 4 + len;
    }
    return true;
}

}  // namespace

// The host is held by reference and must outlive this object. The seed is spread over 64 bits, and
// the added 1 gives seed 0 a nonzero start. The same seed gives the same random bytes, so a run
// can be repeated.
HostSae::HostSae(SimHost& host, std::string password, std::array<uint8_t, 6> self, uint32_t seed)
    : host_(host), password_(std::move(password)), self_(self), seed_(seed * 0x9E3779B97F4A7C15ull + 1) {}

// Each request starts with the peer's BSSID and the type: 0 commit, 1 confirm, 2 failure, 3 final
// status. The peer is all zero until the first commit-wanted indication has been handled.
NDIS_STATUS HostSae::Send(uint32_t type, const Bytes& extra) {
    Bytes b;
    AppendTlv(b, WDI_TLV_BSSID, Bytes(peer_.begin(), peer_.end()));
    AppendTlv(b, WDI_TLV_SAE_REQUEST_TYPE, Le32(type));
    b.insert(b.end(), extra.begin(), extra.end());
    return host_.SendRaw(OID_WDI_SET_SAE_AUTH_PARAMS, b).status;
}

// Sets the state before telling the driver, and ignores that request's result since the exchange
// is over either way. Failed is not a lock: a later commit-wanted indication starts a new session
// and sets Running again.
void HostSae::Fail(const std::string& why) {
    state_ = HostSaeState::Failed;
    why_ = why;
    (void)Send(2, {});
}

// Needs a live session. The scalar and element come from that session, so a repeat with a token
// belongs to the same exchange as the first commit.
void HostSae::SendCommit(const Bytes& token) {
    Bytes inner;
    AppendTlv(inner, WDI_TLV_SAE_FINITE_CYCLIC_GROUP, Le16(crypto::kSaeGroup19));
    AppendTlv(inner, WDI_TLV_SAE_SCALAR, session_->Scalar());
    AppendTlv(inner, WDI_TLV_SAE_ELEMENT, session_->Element());
    AppendTlv(inner, WDI_TLV_SAE_ANTI_CLOGGING_TOKEN, token);   // empty until the peer asks for one
    Bytes outer;
    AppendTlv(outer, WDI_TLV_SAE_COMMIT_REQUEST, inner);
    (void)Send(0, outer);
}

// Records are found by their position in the host's list, and the position is kept between calls,
// so each one is looked at once. Other status codes are passed over but still counted.
void HostSae::Poll() {
    auto records = host_.Indications();
    for (; seen_ < records.size(); seen_++) {
        if (records[seen_].statusCode != NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED) continue;
        Handle(records[seen_].tlvs);
    }
}

void HostSae::Handle(const Bytes& tlvs) {
    std::vector<std::pair<uint16_t, Bytes>> t;
    if (!Walk(tlvs, &t)) return Fail("SAE indication with a TLV past its end");
    const Bytes* bssid = nullptr;
    const Bytes* type = nullptr;
    const Bytes* commit = nullptr;
    const Bytes* confirm = nullptr;
    // Unknown records are ignored and the last of a repeated type wins. The pointers refer into t,
    // which must not change while they are in use.
    for (const auto& [id, value] : t) {
        if (id == WDI_TLV_BSSID) bssid = &value;
        if (id == WDI_TLV_SAE_INDICATION_TYPE) type = &value;
        if (id == WDI_TLV_SAE_COMMIT_RESPONSE) commit = &value;
        if (id == WDI_TLV_SAE_CONFIRM_RESPONSE) confirm = &value;
    }
    if (bssid == nullptr || bssid->size() != 6 || type == nullptr || type->size() != 4) {
        return Fail("SAE indication without BSSID or type");
    }
    const uint32_t kind = (uint32_t)((*type)[0] | ((*type)[1] << 8) | ((*type)[2] << 16) | ((uint32_t)(*type)[3] << 24));
    auto body16 = [](const Bytes& b, size_t at) { return (uint16_t)(b[at] | (b[at + 1] << 8)); };
    switch (kind) {
    case 0: {   // a commit is wanted
        // The peer is learned here and must be set before the session, which is bound to both
        // addresses, and before SendCommit, whose request names it.
        std::memcpy(peer_.data(), bssid->data(), 6);
        // The session's random source keeps a pointer to seed_, so a second session continues the
        // sequence instead of repeating it. This object must therefore stay in place while a
        // session lives.
        uint64_t* seed = &seed_;
        session_ = std::make_unique<crypto::SaeSession>(password_, self_.data(), peer_.data(), [seed](size_t n) {
            Bytes b(n);
            for (auto& x : b) {
                *seed = *seed * 6364136223846793005ull + 1442695040888963407ull;
                x = (uint8_t)(*seed >> 33);
            }
            return b;
        });
        state_ = HostSaeState::Running;
        SendCommit({});
        return;
    }
    case 1: {   // the access point's commit: algorithm, sequence, status, group, ...
        // Six bytes cover algorithm, sequence and status, two each, with the status at offset 4. A
        // refusal may end there, so longer fields are checked only once the status is known.
        if (!session_ || commit == nullptr || commit->size() < 6) return Fail("commit response without its fields");
        const uint16_t st = body16(*commit, 4);
        // Status 76 asks for an anti-clogging token. The token follows the group at offset 8, so 9
        // bytes is the shortest body that holds one. The commit goes out again and the state stays
        // Running.
        if (st == 76) {
            if (commit->size() < 9) return Fail("token request without a token");
            tokens_++;
            SendCommit(Bytes(commit->begin() + 8, commit->end()));
            return;
        }
        if (st != 0) return Fail("commit refused with status " + std::to_string(st));
        const size_t keys = crypto::kSaeScalarBytes + crypto::kSaeElementBytes;
        // The scalar starts at offset 8 and the element follows it directly. Bytes after the
        // element are not looked at.
        if (commit->size() < 8 + keys || body16(*commit, 6) != crypto::kSaeGroup19) return Fail("commit of another shape");
        Bytes scalar(commit->begin() + 8, commit->begin() + 8 + (long)crypto::kSaeScalarBytes);
        Bytes element(commit->begin() + 8 + (long)crypto::kSaeScalarBytes, commit->begin() + 8 + (long)keys);
        std::string why;
        // The peer's commit has to go in before Confirm is called, because the confirm is computed
        // from the keys both commits lead to.
        if (!session_->ProcessPeerCommit(scalar, element, &why)) return Fail("access point's commit: " + why);
        Bytes inner;
        // The send-confirm counter is part of what the confirm covers, so the value in this TLV
        // and the argument of Confirm must be the same.
        AppendTlv(inner, WDI_TLV_SAE_SEND_CONFIRM, Le16(1));
        AppendTlv(inner, WDI_TLV_SAE_CONFIRM, session_->Confirm(1));
        Bytes outer;
        AppendTlv(outer, WDI_TLV_SAE_CONFIRM_REQUEST, inner);
        (void)Send(1, outer);
        return;
    }
    case 2: {   // the access point's confirm
        // After the status come the peer's send-confirm counter at offset 6 and the confirm value
        // at offset 8.
        if (!session_ || confirm == nullptr || confirm->size() < 8 + crypto::kSaeConfirmBytes) {
            return Fail("confirm response without its fields");
        }
        if (body16(*confirm, 4) != 0) return Fail("confirm refused with status " + std::to_string(body16(*confirm, 4)));
        Bytes c(confirm->begin() + 8, confirm->begin() + 8 + (long)crypto::kSaeConfirmBytes);
        if (!session_->VerifyPeerConfirm(body16(*confirm, 6), c)) return Fail("the access point's confirm does not verify");
        // The keys are copied out only after the peer's confirm has verified, so Pmk() stays empty
        // until an exchange has succeeded.
        pmk_ = session_->Pmk();
        pmkid_ = session_->Pmkid();
        state_ = HostSaeState::Done;
        Bytes st;
        AppendTlv(st, WDI_TLV_SAE_STATUS, Le32(0));
        (void)Send(3, st);
        return;
    }
    default:
        return Fail("the driver gave up waiting for the access point");
    }
}

}  // namespace sim
