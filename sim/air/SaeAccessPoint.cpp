// SAE on the access point (see SaeAccessPoint.h).
#include "sim/air/SaeAccessPoint.h"

#include <algorithm>

#include "os/kernel.h"
#include "sim/crypto/Bip.h"
#include "sim/crypto/Ccmp.h"

namespace sim::air {
namespace {

// Adds SAE authentication and protected management frames to the plain access point.
// OnManagementFrame picks out SAE authentication and protected action frames and leaves the rest
// to the base class. A station's commit creates its Peer and session, its confirm yields the PMK,
// and PmkFor then offers that key to the base class. Protected frames need the pairwise key that
// KeyStatus returns. saeMu_ guards the peers, counters, packet number and SA Query lists; it is
// not recursive, so it is released before calls that may take it again.
Bytes Le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }

}  // namespace

SaeAccessPoint::SaeAccessPoint(Medium& medium, ApConfig config, SaeOptions options)
    : AccessPoint(medium, std::move(config)), options_(options) {
    random_ = 0x5ae5ae5ae5ae5aeull;
    // Mixes the BSSID into the seed, so one BSSID always gives the same sequence and runs can be
    // repeated. The sessions later draw from the same state.
    for (uint8_t b : Config().bssid.b) random_ = (random_ ^ b) * 0x100000001b3ull;
    tokenSecret_.resize(32);
    for (auto& b : tokenSecret_) {
        random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
        // Takes high bits, because the low bits of a generator that wraps at a power of two repeat
        // after short periods.
        b = (uint8_t)(random_ >> 33);
    }
}

// Stop is called here, while this class's members and overrides still exist; scheduled callbacks
// capture this and use them.
SaeAccessPoint::~SaeAccessPoint() { Stop(); }

SaeCounters SaeAccessPoint::SaeStats() const {
    std::lock_guard<std::mutex> g(saeMu_);
    return stats_;
}

// The caller must hold saeMu_ and use the pointer only under that lock, since another commit may
// add to peers_.
SaeAccessPoint::Peer* SaeAccessPoint::FindLocked(const MacAddress& station) {
    for (auto& p : peers_) {
        if (p.address == station) return &p;
    }
    return nullptr;
}

// Empty for an unknown station and also between a commit and a verified confirm.
Bytes SaeAccessPoint::StationPmk(const MacAddress& station) const {
    std::lock_guard<std::mutex> g(saeMu_);
    for (const auto& p : peers_) {
        if (p.address == station) return p.pmk;
    }
    return {};
}

// Falls back to the base class's key for a station without an SAE key. StationPmk takes the lock,
// so do not call this with saeMu_ held.
Bytes SaeAccessPoint::PmkFor(const MacAddress& station) const {
    Bytes pmk = StationPmk(station);
    return pmk.empty() ? AccessPoint::PmkFor(station) : pmk;
}

void SaeAccessPoint::OnManagementFrame(const ParsedMgmt& frame, const RxFrame& rx) {
    // Ends here even when decryption fails or the content is not handled, so the base class does
    // not see protected action frames for this BSSID.
    if (frame.subtype == subtype::kAction && frame.Protected() && frame.bssid == Config().bssid) {
        HandleProtected(frame);
        return;
    }
    // The size test must stand before Fixed16(0), which reads the algorithm from the first two
    // bytes. Other algorithms go on to the base class.
    if (frame.subtype == subtype::kAuth && frame.bssid == Config().bssid && !frame.sa.IsGroup() &&
        !frame.Protected() && frame.body.size() >= 2 && frame.Fixed16(0) == auth::kSae) {
        HandleSae(frame);
        return;
    }
    AccessPoint::OnManagementFrame(frame, rx);
}

// The body goes into the trailer, behind the algorithm, transaction and status fields, the same
// place where HandleSae reads from offset 6.
void SaeAccessPoint::SendSae(const MacAddress& to, uint16_t transaction, uint16_t st, const Bytes& body) {
    AuthParams a;
    a.da = to;
    a.sa = a.bssid = Config().bssid;
    a.algorithm = auth::kSae;
    a.transaction = transaction;
    a.status = st;
    MgmtFrame f = MakeAuthFrame(a);
    f.trailer = body;
    SendManagement(std::move(f));
}

void SaeAccessPoint::HandleSae(const ParsedMgmt& f) {
    const std::span<const uint8_t> body = f.body;
    const uint16_t transaction = f.Fixed16(2);
    // Little endian and unchecked: each use needs a size test before it.
    auto u16 = [&](size_t at) { return (uint16_t)(body[at] | (body[at + 1] << 8)); };
    const size_t fixed = 6;
    // Without a passphrase no exchange can run, so the frame is only counted and gets no answer.
    if (body.size() < fixed || !Config().rsnPassphrase) {
        std::lock_guard<std::mutex> g(saeMu_);
        stats_.malformed++;
        return;
    }
    if (transaction == 1) {
        {
            std::lock_guard<std::mutex> g(saeMu_);
            stats_.commits++;
        }
        if (body.size() < fixed + 2) {
            {
                std::lock_guard<std::mutex> g(saeMu_);
                stats_.malformed++;
            }
            SendSae(f.sa, 1, status::kUnspecified, {});
            return;
        }
        const uint16_t group = u16(fixed);
        // The refusal names the group it refuses: for group 20 the body is 14 00.
        if (group != crypto::kSaeGroup19) {
            {
                std::lock_guard<std::mutex> g(saeMu_);
                stats_.groupsRejected++;
            }
            SendSae(f.sa, 1, status::kUnsupportedGroup, Le16(group));
            return;
        }
        const size_t keys = crypto::kSaeScalarBytes + crypto::kSaeElementBytes;
        // Derived from the secret and the station's address, so it can be computed again for each
        // commit and nothing is stored for a station that has not echoed it.
        const Bytes token = crypto::SaeAntiCloggingToken(tokenSecret_, f.sa.b.data());
        size_t at = fixed + 2;
        if (options_.demandToken) {
            // The exact length shows whether a token is present, and testing it first keeps
            // std::equal inside the body. A commit with no token or a wrong one is sent the
            // expected token and creates no peer.
            if (body.size() != at + token.size() + keys || !std::equal(token.begin(), token.end(), body.begin() + (long)at)) {
                {
                    std::lock_guard<std::mutex> g(saeMu_);
                    stats_.tokensSent++;
                }
                Bytes out = Le16(group);
                out.insert(out.end(), token.begin(), token.end());
                SendSae(f.sa, 1, status::kAntiCloggingTokenRequired, out);
                return;
            }
            at += token.size();
        }
        // Without the token demand the scalar starts at 8. Bytes after the element are ignored.
        if (body.size() < at + keys) {
            {
                std::lock_guard<std::mutex> g(saeMu_);
                stats_.malformed++;
            }
            SendSae(f.sa, 1, status::kUnspecified, {});
            return;
        }
        Bytes scalar(body.begin() + (long)at, body.begin() + (long)(at + crypto::kSaeScalarBytes));
        Bytes element(body.begin() + (long)(at + crypto::kSaeScalarBytes), body.begin() + (long)(at + keys));
        Bytes answer;
        bool ok = false;
        {
            std::lock_guard<std::mutex> g(saeMu_);
            Peer* p = FindLocked(f.sa);
            if (p == nullptr) {
                peers_.push_back(Peer{});
                p = &peers_.back();
                p->address = f.sa;
            }
            auto* seed = &random_;
            // Each commit replaces the session, so a confirm is checked against the newest one.
            // The session draws its random bytes through a pointer to random_, which is why it is
            // used only under saeMu_.
            p->session = std::make_unique<crypto::SaeSession>(
                *Config().rsnPassphrase, Config().bssid.b.data(), f.sa.b.data(), [seed](size_t n) {
                    Bytes b(n);
                    for (auto& x : b) {
                        *seed = *seed * 6364136223846793005ull + 1442695040888963407ull;
                        x = (uint8_t)(*seed >> 33);
                    }
                    return b;
                });
            // The old key goes as soon as a new exchange starts; StationPmk is empty until the new
            // confirm verifies.
            p->pmk.clear();
            // A rejected commit leaves the peer listed but not committed, so a confirm that
            // follows it fails.
            p->committed = ok = p->session->ProcessPeerCommit(scalar, element);
            if (!ok) stats_.malformed++;
            answer = Le16(group);
            answer.insert(answer.end(), p->session->Scalar().begin(), p->session->Scalar().end());
            answer.insert(answer.end(), p->session->Element().begin(), p->session->Element().end());
        }
        // Sent after the lock is released. The scalar and element go out only when the peer's
        // values were accepted.
        SendSae(f.sa, 1, ok ? status::kSuccess : status::kUnspecified, ok ? answer : Bytes{});
        return;
    }
    if (transaction == 2) {
        if (body.size() < fixed + 2 + crypto::kSaeConfirmBytes) {
            std::lock_guard<std::mutex> g(saeMu_);
            stats_.malformed++;
            return;
        }
        const uint16_t sendConfirm = u16(fixed);
        Bytes confirm(body.begin() + fixed + 2, body.begin() + (long)(fixed + 2 + crypto::kSaeConfirmBytes));
        Bytes answer;
        {
            std::lock_guard<std::mutex> g(saeMu_);
            Peer* p = FindLocked(f.sa);
            // The order matters: the session is used only once a peer with an accepted commit is
            // known.
            if (p == nullptr || !p->committed || !p->session->VerifyPeerConfirm(sendConfirm, confirm)) {
                stats_.confirmsFailed++;   // a wrong password: silence, as a real access point keeps
                return;
            }
            p->pmk = p->session->Pmk();
            stats_.authenticated++;
            // The counter sent must be the number given to Confirm, so the body starts 01 00 and
            // the confirm value follows.
            answer = Le16(1);
            Bytes mine = p->session->Confirm(1);
            answer.insert(answer.end(), mine.begin(), mine.end());
        }
        // The key is stored before admission, so PmkFor can already supply it, and the lock is
        // free because PmkFor takes it. authenticated counts verified confirms, including those
        // refused here as full.
        if (!AdmitAuthenticated(f.sa, auth::kSae)) {
            SendSae(f.sa, 2, status::kApFull, {});
            return;
        }
        SendSae(f.sa, 2, status::kSuccess, answer);
        return;
    }
    std::lock_guard<std::mutex> g(saeMu_);
    stats_.malformed++;
}

// ---- protected management frames ------------------------------------------------------------
bool SaeAccessPoint::SendProtected(const MacAddress& to, uint8_t st, const Bytes& body) {
    // Returns false and sends nothing until the station has a 16-byte temporal key, the size
    // CCMP-128 takes.
    auto keys = KeyStatus(to);
    if (!keys || keys->tk.size() != 16) return false;
    MgmtFrame f;
    f.subtype = st;
    f.flags = kFcProtected;
    f.da = to;
    f.sa = f.bssid = Config().bssid;
    // The header as the CCMP AAD sees it (sequence and duration masked out).
    Bytes header = {(uint8_t)(st << 4), kFcProtected, 0, 0};
    header.insert(header.end(), to.b.begin(), to.b.end());
    header.insert(header.end(), Config().bssid.b.begin(), Config().bssid.b.end());
    header.insert(header.end(), Config().bssid.b.begin(), Config().bssid.b.end());
    header.push_back(0);
    header.push_back(0);
    uint64_t pn;
    {
        std::lock_guard<std::mutex> g(saeMu_);
        // One counter serves all stations, so a station sees rising numbers with gaps.
        // Incrementing under the lock keeps two callers from drawing the same number.
        pn = ++mgmtPn_;
    }
    f.trailer = crypto::CcmpEncrypt(keys->tk.data(), header, pn, 0, body);
    return SendManagement(std::move(f));
}

void SaeAccessPoint::HandleProtected(const ParsedMgmt& f) {
    auto keys = KeyStatus(f.sa);
    if (!keys || keys->tk.size() != 16) return;
    // Must match what the sender authenticated: frame control, the three addresses in order and a
    // zeroed sequence field. For an action frame the first byte is 13 << 4 = 0xd0.
    Bytes header = {(uint8_t)(f.subtype << 4), f.flags, 0, 0};
    header.insert(header.end(), f.da.b.begin(), f.da.b.end());
    header.insert(header.end(), f.sa.b.begin(), f.sa.b.end());
    header.insert(header.end(), f.bssid.b.begin(), f.bssid.b.end());
    header.push_back(0);
    header.push_back(0);
    auto plain = crypto::CcmpDecrypt(keys->tk.data(), header, Bytes(f.body.begin(), f.body.end()));
    // The size test covers category, action and the two-byte identifier read below.
    if (!plain || plain->plain.size() < 4 || plain->plain[0] != 8) return;   // SA Query only
    const uint16_t id = (uint16_t)(plain->plain[2] | (plain->plain[3] << 8));
    // Action 0 is a request, answered with action 1 and the same identifier; action 1 is a
    // response to SendSaQuery. The lock is released before SendProtected, which takes it for the
    // packet number.
    if (plain->plain[1] == 0) {
        {
            std::lock_guard<std::mutex> g(saeMu_);
            answered_.push_back(id);
        }
        SendProtected(f.sa, subtype::kAction, {8, 1, (uint8_t)id, (uint8_t)(id >> 8)});
    } else if (plain->plain[1] == 1) {
        std::lock_guard<std::mutex> g(saeMu_);
        responses_.push_back(id);
    }
}

void SaeAccessPoint::ForgeUnprotectedDeauth(const MacAddress& station, uint16_t reason) {
    // Queued through ScheduleAt at the current time instead of sent from the caller. The arguments
    // are captured by value, as the caller's may be gone when it runs.
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, station, reason] {
        // Goes out in the clear even if the station has keys, so a station using management frame
        // protection can be tested on whether it ignores it.
        SendManagement(MakeDeauthFrame(station, Config().bssid, Config().bssid, reason, false));
    });
}

void SaeAccessPoint::DeauthenticateProtected(const MacAddress& station, uint16_t reason) {
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, station, reason] {
        // The result is dropped: without a pairwise key nothing is sent and the caller is not
        // told.
        SendProtected(station, subtype::kDeauth, Le16(reason));
    });
}

void SaeAccessPoint::BroadcastGroupFrame(uint8_t st, uint16_t reason, BipForm form) {
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, st, reason, form] { SendGroupFrame(st, reason, form); });
}

void SaeAccessPoint::SendGroupFrame(uint8_t st, uint16_t reason, BipForm form) {
    // Sends the stored frame again with its old packet number and MIC, which a receiver should
    // take for a replay. Nothing happens if no valid one was sent before.
    if (form == BipForm::Replayed) {
        if (lastBip_.trailer.empty()) return;
        SendManagement(lastBip_);
        return;
    }
    // Yields a deauthentication unless st is kDisassoc, while the header below uses st as given,
    // so st must be one of these two.
    MgmtFrame f = MakeDeauthFrame(MacAddress::Broadcast(), Config().bssid, Config().bssid, reason,
                                  st == subtype::kDisassoc);
    const Bytes igtk = CurrentIgtk();
    // Without a 16-byte group key the frame goes out unprotected, whatever form was asked for.
    if (form == BipForm::Unprotected || igtk.size() != 16) {
        SendManagement(std::move(f));
        return;
    }
    // The header as the AAD sees it: frame control, then addresses 1 to 3.
    Bytes header = {(uint8_t)(st << 4), 0, 0, 0};
    const MacAddress all = MacAddress::Broadcast();
    header.insert(header.end(), all.b.begin(), all.b.end());
    header.insert(header.end(), Config().bssid.b.begin(), Config().bssid.b.end());
    header.insert(header.end(), Config().bssid.b.begin(), Config().bssid.b.end());
    header.push_back(0);
    header.push_back(0);
    Bytes body = f.fixed;
    // The protected trailer takes the place of the fixed part; left in, the reason code would be
    // sent twice.
    f.fixed.clear();
    f.trailer = crypto::BipProtect(igtk.data(), CurrentIgtkIndex(), NextIgtkIpn(), header, body);
    if (form == BipForm::BadMic) {
        // Flipping one bit in the last byte spoils the MIC. The packet number is used up, but
        // lastBip_ keeps the last good frame for a replay.
        f.trailer.back() ^= 0x01;
    } else {
        // Copied before the move below empties f.
        lastBip_ = f;
    }
    SendManagement(std::move(f));
}

void SaeAccessPoint::SendSaQuery(const MacAddress& station, uint16_t id) {
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, station, id] {
        // Category 8, action 0, then the identifier low byte first: 0x1234 gives 8, 0, 0x34, 0x12.
        // The answer appears in SaQueryResponses.
        SendProtected(station, subtype::kAction, {8, 0, (uint8_t)id, (uint8_t)(id >> 8)});
    });
}

// Identifiers of the stations' requests in order of arrival, repeats included. It returns a copy,
// as the list may grow once the lock is released.
std::vector<uint16_t> SaeAccessPoint::SaQueriesAnswered() const {
    std::lock_guard<std::mutex> g(saeMu_);
    return answered_;
}

std::vector<uint16_t> SaeAccessPoint::SaQueryResponses() const {
    std::lock_guard<std::mutex> g(saeMu_);
    return responses_;
}

}  // namespace sim::air
