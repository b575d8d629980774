// kqsim connect SSID: open the adapter in the world, scan, connect to the
// network through the host's connect task and print each step as the host
// sees it; hold the link for a while of virtual time (printing a link loss
// the world's timeline causes), then disconnect, close and unload.
//
// The host indicates the association and the link; the authentication has
// no indication of its own, so it is read from the air (the station's
// authentication request and the access point's answer).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <span>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "kqsim.h"
#include "names.h"
#include "linkstatus.h"
#include "network.h"
#include "report.h"
#include "ossim/control.h"
#include "sim/host/HostAction.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"

namespace kqsim {
namespace {

// Management frames between the station and the access point, as the air
// carried them.
struct AirFrame {
    uint8_t subtype = 0;   // 0xB0 authentication, 0xC0 deauthentication, 0xA0 disassociation
    sim::air::MacAddress to, from;
    uint16_t algorithm = 0, sequence = 0, status = 0;   // authentication; status also of an association response
    uint16_t reason = 0;                                // deauthentication, disassociation
    int64_t time100ns = 0;
};

class AirLog {
public:
    void Attach(sim::WorldAir& air) {
        air.Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) { Hear(f); });
    }
    void Detach(sim::WorldAir& air) { air.Medium().SetTap(nullptr); }
    std::vector<AirFrame> Frames() const {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    // From now on, counts the data frames to and from `bssid`.
    void CountData(const sim::air::MacAddress& bssid) {
        std::lock_guard<std::mutex> g(mu_);
        bssid_ = bssid;
        counting_ = true;
    }
    Traffic Data() const {
        std::lock_guard<std::mutex> g(mu_);
        return traffic_;
    }

private:
    static uint16_t Le16(const sim::air::Bytes& b, size_t at) { return (uint16_t)(b[at] | (b[at + 1] << 8)); }
    void Hear(const sim::air::RxFrame& f) {
        const auto& b = f.frame;
        if (b.size() < 24) return;
        if ((b[0] & 0x0C) == 0x08) {
            CountDataFrame(f);
            return;
        }
        const uint8_t subtype = b[0] & 0xFC;
        AirFrame a;
        a.subtype = subtype;
        std::copy(b.begin() + 4, b.begin() + 10, a.to.b.begin());
        std::copy(b.begin() + 10, b.begin() + 16, a.from.b.begin());
        a.time100ns = f.time100ns;
        if (subtype == 0xB0) {
            if (b.size() < 30) return;
            a.algorithm = Le16(b, 24);
            a.sequence = Le16(b, 26);
            a.status = Le16(b, 28);
        } else if (subtype == 0x10 || subtype == 0x30) {   // (re)association response
            if (b.size() < 28) return;
            a.status = Le16(b, 26);
        } else if (subtype == 0xC0 || subtype == 0xA0) {
            if (b.size() < 26) return;
            a.reason = Le16(b, 24);
        } else {
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        // The tap sees one copy per receiving radio: keep each frame once.
        for (const auto& s : frames_) {
            if (s.time100ns == a.time100ns && s.subtype == a.subtype && s.from == a.from && s.to == a.to) return;
        }
        frames_.push_back(a);
    }

    void CountDataFrame(const sim::air::RxFrame& f) {
        const auto& b = f.frame;
        const bool toDs = (b[1] & 3) == 1, fromDs = (b[1] & 3) == 2;
        sim::air::MacAddress a1, a2;
        std::copy(b.begin() + 4, b.begin() + 10, a1.b.begin());
        std::copy(b.begin() + 10, b.begin() + 16, a2.b.begin());
        std::lock_guard<std::mutex> g(mu_);
        if (!counting_ || !((toDs && a1 == bssid_) || (fromDs && a2 == bssid_))) return;
        // One copy per receiving radio: each transmission counts once.
        if (!seen_.insert({f.time100ns, (uint16_t)(b[22] | (b[23] << 8)), toDs}).second) return;
        (toDs ? traffic_.txFrames : traffic_.rxFrames)++;
        (toDs ? traffic_.txBytes : traffic_.rxBytes) += b.size();
    }

    mutable std::mutex mu_;
    std::vector<AirFrame> frames_;
    bool counting_ = false;
    sim::air::MacAddress bssid_;
    Traffic traffic_;
    std::set<std::tuple<int64_t, uint16_t, bool>> seen_;
};

const char* AuthAlgorithmName(uint16_t a) {
    switch (a) {
    case 0: return "open system";
    case 1: return "shared key";
    case 2: return "fast transition";
    case 3: return "SAE";
    }
    return "algorithm";
}

double Seconds(int64_t t100ns) { return (double)t100ns / 1e7; }

std::string Rate(uint32_t kbps) {
    char buf[32];
    if (kbps % 1000 == 0) {
        std::snprintf(buf, sizeof buf, "%u Mbit/s", kbps / 1000);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f Mbit/s", kbps / 1000.0);
    }
    return buf;
}

// The authentication exchange with `bssid` the air carried since `from`.
void PrintAuthentication(const AirLog& log, const sim::air::MacAddress& bssid, size_t* printed) {
    const auto frames = log.Frames();
    bool any = false;
    for (const auto& f : frames) any = any || (f.subtype == 0xB0 && (f.to == bssid || f.from == bssid));
    if (!any) std::printf("authenticate: no authentication with %s on the air\n", bssid.ToString().c_str());
    // The access point answers on the sender's thread, so an answer can be
    // logged before its request: print the exchange in sequence order, each
    // request before the answer of the same sequence (SAE's commit and
    // confirm carry the same number both ways).
    std::vector<AirFrame> exchange;
    for (size_t i = *printed; i < frames.size(); i++) {
        if (frames[i].subtype == 0xB0) exchange.push_back(frames[i]);
    }
    auto answer = [&](const AirFrame& f) { return f.to == bssid ? 0 : 1; };
    std::stable_sort(exchange.begin(), exchange.end(), [&](const AirFrame& a, const AirFrame& b) {
        if (a.sequence != b.sequence) return a.sequence < b.sequence;
        return answer(a) < answer(b);
    });
    for (const AirFrame& f : exchange) {
        Doc()["authentication"].push_back({{"from", f.from.ToString()},
                                           {"to", f.to.ToString()},
                                           {"algorithm", AuthAlgorithmName(f.algorithm)},
                                           {"sequence", f.sequence},
                                           {"status_code", f.status},
                                           {"status_name", NameOrNull(Dot11StatusName(f.status))}});
        if (f.to == bssid) {
            std::printf("authenticate: request to %s, %s, sequence %u\n", bssid.ToString().c_str(),
                        AuthAlgorithmName(f.algorithm), (unsigned)f.sequence);
        } else if (f.from == bssid) {
            std::printf("authenticate: %s answers %s sequence %u, status %u%s\n", bssid.ToString().c_str(),
                        AuthAlgorithmName(f.algorithm), (unsigned)f.sequence, (unsigned)f.status,
                        Dot11Status(f.status).c_str());
        }
    }
    *printed = frames.size();
}

// True when `bssid` sent an SAE confirm (authentication algorithm 3,
// sequence 2) with status success.
bool SaeConfirmed(const AirLog& log, const sim::air::MacAddress& bssid) {
    for (const auto& f : log.Frames()) {
        if (f.subtype == 0xB0 && f.from == bssid && f.algorithm == 3 && f.sequence == 2 && f.status == 0) return true;
    }
    return false;
}

// A deauthentication or disassociation the access point sent, seen on the air.
std::optional<AirFrame> ApLeave(const AirLog& log, const sim::air::MacAddress& bssid) {
    for (const auto& f : log.Frames()) {
        if ((f.subtype == 0xC0 || f.subtype == 0xA0) && f.from == bssid) return f;
    }
    return std::nullopt;
}

// "; the access point answered with status N (name)": its last
// (re)association response on the air, when one was not a success.
std::string AssocAnswer(const AirLog& log, const sim::air::MacAddress& bssid) {
    std::optional<AirFrame> last;
    for (const auto& f : log.Frames()) {
        if ((f.subtype == 0x10 || f.subtype == 0x30) && f.from == bssid) last = f;
    }
    if (!last) return "; no association response on the air";
    if (last->status == 0) return std::string();
    return "; the access point answered with status " + std::to_string(last->status) + Dot11Status(last->status);
}

void PrintDisassociation(const sim::Disassociation& d, const std::optional<AirFrame>& onAir, int64_t t100ns) {
    nlohmann::ordered_json j = {{"address", d.peer.ToString()}, {"reason", d.reason},
                                {"reason_name", NameOrNull(WdiAssocStatusName(d.reason))}, {"at_s", Seconds(t100ns)}};
    if (onAir) {
        const char* name = Dot11ReasonName(onAir->reason);
        j["on_air"] = {{"frame", onAir->subtype == 0xC0 ? "deauthentication" : "disassociation"},
                       {"reason", onAir->reason},
                       {"reason_name", NameOrNull(name)}};
    }
    Doc()["disassociations"].push_back(j);
    std::printf("disassociated: %s, reason %u%s at %.1f s", d.peer.ToString().c_str(), (unsigned)d.reason,
                WdiAssocStatus(d.reason).c_str(), Seconds(t100ns));
    if (onAir) {
        std::printf("; the access point sent a %s, reason %u%s",
                    onAir->subtype == 0xC0 ? "deauthentication" : "disassociation", (unsigned)onAir->reason,
                    Dot11Reason(onAir->reason).c_str());
    }
    std::printf("\n");
}

// The pairwise cipher to ask for (CCMP when offered, else TKIP) and the
// group cipher of the network's RSN element.
void RsnCiphers(const sim::ScanResult& r, uint32_t* unicast, uint32_t* multicast) {
    *unicast = *multicast = sim::kCipherCcmp;
    const sim::air::ElementWalk walk = r.Elements();
    const sim::air::ElementView* rsn = walk.Find(sim::air::eid::kRsn);
    if (rsn == nullptr || rsn->data.size() < 8) return;
    const auto& d = rsn->data;   // version, group suite, pairwise count and suites
    if (d[5] == 2) *multicast = sim::kCipherTkip;
    const size_t count = (size_t)(d[6] | (d[7] << 8));
    bool ccmp = false, tkip = false;
    for (size_t i = 0; i < count && 8 + 4 * i + 4 <= d.size(); i++) {
        ccmp = ccmp || d[8 + 4 * i + 3] == 4;
        tkip = tkip || d[8 + 4 * i + 3] == 2;
    }
    if (!ccmp && tkip) *unicast = sim::kCipherTkip;
}

// Why the network asked for is not in the BSS list, and what was heard
// instead: the scan's own reason for a world access point of that name
// (outside the regulatory domain, out of range, a busy channel), a name
// heard that differs only in case, and the SSIDs heard.
void ExplainNotFound(const Options& options, sim::SimStation& station, const std::vector<sim::ScanResult>& results,
                     const std::optional<sim::air::MacAddress>& wantBssid) {
    std::string why;
    for (const NotHeard& n : WhyNotHeard(station.GetWorld(), results, station.Firmware(), &station.Air().Medium())) {
        if (std::string(n.ap->ssid.begin(), n.ap->ssid.end()) != options.ssid) continue;
        if (wantBssid && n.ap->bssid != *wantBssid) continue;
        // The line names the network; after the name comes the where and the why.
        const std::string name = sim::SsidForDisplay(n.ap->ssid) + " ";
        why = n.text.rfind(name, 0) == 0 ? n.text.substr(name.size()) : n.text;
        Doc()["scan"]["cause"] = n.reason;
        break;
    }
    auto lower = [](std::string t) {
        for (char& c : t) c = (char)std::tolower((unsigned char)c);
        return t;
    };
    std::set<std::string> heard;
    std::string sameButCase;
    for (const auto& r : results) {
        if (r.hidden) continue;
        const std::string ssid(r.ssid.begin(), r.ssid.end());
        heard.insert(ssid);
        if (ssid != options.ssid && lower(ssid) == lower(options.ssid)) sameButCase = ssid;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string names;
    for (const std::string& h : heard) {
        list.push_back(h);
        names += (names.empty() ? "" : ", ") + sim::SsidForDisplay(std::span<const uint8_t>((const uint8_t*)h.data(), h.size()));
    }
    Doc()["scan"]["ssids_heard"] = list;
    std::string line = "connect: \"" + options.ssid + "\" not found: ";
    if (!why.empty()) {
        line += why;
    } else if (wantBssid) {
        line += "no access point " + wantBssid->ToString() + " of that name answered the scan";
    } else {
        line += "no access point of that name answered the scan";
    }
    if (!sameButCase.empty()) line += "; did you mean \"" + sameButCase + "\"? (SSIDs are case-sensitive)";
    FailLine("%s\n", line.c_str());
    std::printf("  SSIDs heard: %s\n", names.empty() ? "none" : names.c_str());
}

// The scan, the connect and, for a secured network, the host's 4-way
// handshake; false when a step failed, else the BSSID in `connected`.
bool Connect(const Options& options, sim::SimStation& station, AirLog& air, sim::air::MacAddress* connected) {
    auto scan = station.Scan(sim::SimStation::WildcardScan());
    if (scan.request.status != NDIS_STATUS_SUCCESS || !scan.completion) {
        FailLine("scan: %s 0x%08x\n", scan.completion ? "failed" : "never completed", (unsigned)scan.request.status);
        return false;
    }
    std::vector<std::string> errors;
    std::vector<sim::ScanResult> results = station.QueryBssList(&errors);
    for (const auto& e : errors) std::printf("BSS list: %s\n", e.c_str());
    std::optional<sim::air::MacAddress> wantBssid;
    if (!options.bssid.empty()) wantBssid = sim::air::MacAddress::Parse(options.bssid);
    std::vector<sim::ScanResult> matches;
    for (const auto& r : results) {
        if (std::string(r.ssid.begin(), r.ssid.end()) != options.ssid) continue;
        if (wantBssid && r.bssid != *wantBssid) continue;
        matches.push_back(r);
    }
    // A hidden network keeps its name out of its beacons: when none heard
    // names it but hidden ones were heard, a second scan names it, as a host
    // with a profile for a hidden network does; only an access point of that
    // name answers it.
    bool hiddenOnly = false;
    const bool hiddenHeard =
        std::any_of(results.begin(), results.end(), [](const sim::ScanResult& r) { return r.hidden; });
    if (matches.empty() && hiddenHeard && !options.ssid.empty() && options.ssid.size() <= 32) {
        WDI_TASK_SCAN_PARAMETERS named = sim::SimStation::WildcardScan();
        named.SsidLength[0] = (UCHAR)options.ssid.size();
        std::memcpy(named.Ssid[0], options.ssid.data(), options.ssid.size());
        auto again = station.Scan(named);
        if (again.request.status == NDIS_STATUS_SUCCESS && again.completion) {
            scan.elapsed100ns += again.elapsed100ns;
            results = station.QueryBssList(&errors);
            for (const auto& r : results) {
                if (std::string(r.ssid.begin(), r.ssid.end()) != options.ssid) continue;
                if (wantBssid && r.bssid != *wantBssid) continue;
                matches.push_back(r);
            }
            hiddenOnly = !matches.empty();
        }
    }
    std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.rssi > b.rssi; });
    Doc()["scan"] = {{"elapsed_ms", scan.elapsed100ns / 10000}, {"heard", results.size()}};
    if (matches.empty()) {
        std::printf("scan: done after %lld ms, %zu networks, \"%s\"%s%s not found\n",
                    (long long)(scan.elapsed100ns / 10000), results.size(), options.ssid.c_str(),
                    wantBssid ? " with BSSID " : "", wantBssid ? wantBssid->ToString().c_str() : "");
        ExplainNotFound(options, station, results, wantBssid);
        return false;
    }
    const sim::ScanResult& best = matches.front();
    Doc()["network"] = NetworkJson(best, LastSeenMs(station.Firmware(), best.bssid));
    std::printf("scan: done after %lld ms, %zu networks, found \"%s\"%s %s on channel %u (%s), %d dBm, %s, %s\n",
                (long long)(scan.elapsed100ns / 10000), results.size(),
                hiddenOnly ? options.ssid.c_str() : best.SsidText().c_str(), hiddenOnly ? " (hidden)" : "",
                best.bssid.ToString().c_str(), (unsigned)best.channel, best.BandName(), (int)best.rssi,
                best.Security().c_str(), best.Phy().c_str());

    const std::string security = best.Security();
    const bool psk = security.find("PSK") != std::string::npos && security.find("SAE") == std::string::npos;
    const bool sae = security == "WPA3-SAE";   // the host runs SAE, then the 4-way handshake with its PMK
    if (security.find("802.1X") != std::string::npos) {
        // The simulated host has no EAP supplicant: no passphrase helps.
        FailLine("connect: %s networks are not connected yet (only WPA2-PSK and WPA3-SAE): \"%s\" uses 802.1X "
                 "(enterprise) authentication, and the simulated host has no EAP supplicant to run it\n",
                 security.c_str(), options.ssid.c_str());
        return false;
    }
    if ((psk || sae) && !options.passphrase.empty()) {
        // The world's access point runs the handshake with the passphrase its entry names.
        for (const auto& ap : station.GetWorld().accessPoints) {
            if (ap.bssid == best.bssid && (!ap.rsnPassphrase || ap.rsnPassphrase->empty())) {
                FailLine("connect: the world's access point %s (\"%s\") has no passphrase in the world file "
                         "(\"rsn\": {\"passphrase\": ...}): it cannot run the 4-way handshake\n",
                         best.bssid.ToString().c_str(), ap.name.c_str());
                return false;
            }
        }
    }
    if (security != "Open") {
        if (options.passphrase.empty()) {
            FailLine("connect: \"%s\" is %s: give --passphrase\n", options.ssid.c_str(), security.c_str());
            return false;
        }
        if ((!psk || security.find("WPA2") == std::string::npos) && !sae) {
            FailLine("connect: %s networks are not connected yet (only WPA2-PSK and WPA3-SAE)\n", security.c_str());
            return false;
        }
    } else if (!options.passphrase.empty()) {
        std::printf("connect: \"%s\" is open, the passphrase is not used\n", options.ssid.c_str());
    }
    sim::ConnectRequest req;
    req.ssid.assign(options.ssid.begin(), options.ssid.end());
    for (const auto& m : matches) {
        req.candidates.push_back(sim::CandidateOf(m));
    }
    req.hidden = best.hidden || hiddenOnly;
    if (security != "Open") {
        req.auth = sae ? sim::kAuthSae : sim::kAuthRsnaPsk;
        req.mfp = sae;
        RsnCiphers(best, &req.unicast, &req.multicast);
        req.passphrase = options.passphrase;
    }
    nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
    for (const auto& c : req.candidates) candidates.push_back(c.bssid.ToString());
    Doc()["connect"] = {{"ssid", options.ssid}, {"candidates", candidates}};
    std::printf("connect: \"%s\", %zu candidate(s), best %s\n", options.ssid.c_str(), req.candidates.size(),
                best.bssid.ToString().c_str());

    size_t authPrinted = 0;
    auto outcome = station.Connect(req);
    if (outcome.request.status != NDIS_STATUS_SUCCESS) {
        Doc()["connect"]["request_status"] = HexStatus(outcome.request.status);
        FailLine("connect: refused, 0x%08x%s\n", (unsigned)outcome.request.status,
                 NdisStatusSuffix(outcome.request.status).c_str());
        return false;
    }
    for (const auto& e : outcome.events.errors) std::printf("indication: %s\n", e.c_str());
    sim::air::MacAddress bssid = best.bssid;
    if (!outcome.events.associations.empty()) bssid = outcome.events.associations.back().bssid;
    PrintAuthentication(air, bssid, &authPrinted);
    bool associated = false;
    for (const auto& a : outcome.events.associations) {
        std::printf("associate: %s, status %u%s%s\n", a.bssid.ToString().c_str(), (unsigned)a.assocStatus,
                    a.assocStatus == 0 ? " (success)" : WdiAssocStatus(a.assocStatus).c_str(),
                    a.assocStatus == 0 ? "" : AssocAnswer(air, a.bssid).c_str());
        Doc()["associations"].push_back({{"bssid", a.bssid.ToString()},
                                         {"status_code", a.assocStatus},
                                         {"status_name", NameOrNull(WdiAssocStatusName(a.assocStatus))}});
        associated = associated || a.assocStatus == 0;
    }
    for (const auto& l : outcome.events.linkStates) {
        int32_t rssi = best.rssi;
        for (const auto& m : matches) {
            if (m.bssid == l.peer) rssi = m.rssi;
        }
        const NetworkDetails d = Describe(best);
        Doc()["link"] = {{"bssid", l.peer.ToString()},
                         {"ssid", options.ssid},
                         {"channel", best.channel},
                         {"freq_mhz", d.freqMhz},
                         {"width_mhz", d.widthMhz},
                         {"signal_dbm", rssi},
                         {"tx_rate_mbps", Mbps(l.txKbps)},
                         {"rx_rate_mbps", Mbps(l.rxKbps)},
                         {"link_quality", l.linkQuality},
                         {"akm", d.akm},
                         {"pairwise", d.pairwise},
                         {"group_cipher", NameOrNull(d.group)},
                         {"pmf", d.pmf}};
        std::printf("link up: %s, tx %s, rx %s, %d dBm, quality %u\n", l.peer.ToString().c_str(), Rate(l.txKbps).c_str(),
                    Rate(l.rxKbps).c_str(), (int)rssi, (unsigned)l.linkQuality);
    }
    if (!outcome.completion) {
        FailLine("connect: never completed (within %lld s)\n", (long long)(sim::SimStation::kConnectTime100ns / 10000000));
        return false;
    }
    Doc()["connect"]["status"] = HexStatus(outcome.headerStatus);
    Doc()["connect"]["elapsed_ms"] = outcome.elapsed100ns / 10000;
    std::printf("connect: status 0x%08x%s after %lld ms\n", (unsigned)outcome.headerStatus,
                NdisStatusSuffix(outcome.headerStatus).c_str(),
                (long long)(outcome.elapsed100ns / 10000));
    if (outcome.headerStatus != NDIS_STATUS_SUCCESS && req.auth == sim::kAuthSae && !SaeConfirmed(air, bssid)) {
        // The access point answers a confirm only when it proves the same
        // password: silence after the commits is a password that differs.
        Doc()["sae_exchange"] = {{"done", false}, {"confirmed_by_ap", false}};
        FailLine("sae: the access point never confirmed SAE: wrong passphrase?\n");
        return false;
    }
    if (outcome.headerStatus != NDIS_STATUS_SUCCESS || !associated || outcome.events.linkStates.empty()) {
        if (outcome.headerStatus == NDIS_STATUS_SUCCESS) {
            std::printf("connect: %s\n", !associated ? "no successful association was indicated" : "no link up was indicated");
        }
        return false;
    }

    if (outcome.sae) Doc()["sae_exchange"] = {{"done", outcome.sae->done}, {"anti_clogging_token", outcome.sae->tokensUsed}};
    if (outcome.sae && !outcome.sae->done) {
        std::printf("sae: exchange with %s failed: %s\n", best.bssid.ToString().c_str(), outcome.sae->error.c_str());
    } else if (outcome.sae) {
        std::printf("sae: commit and confirm with %s done%s\n", best.bssid.ToString().c_str(),
                    outcome.sae->tokensUsed ? ", after an anti-clogging token" : "");
    }
    if (outcome.keys) {
        const auto& k = *outcome.keys;
        Doc()["keys"] = {{"done", k.state == sim::SupplicantState::Done},
                         {"elapsed_ms", k.elapsed100ns / 10000},
                         {"pairwise", {req.unicast == sim::kCipherTkip ? "TKIP" : "CCMP"}},
                         {"group_cipher", req.multicast == sim::kCipherTkip ? "TKIP" : "CCMP"}};
        if (k.state != sim::SupplicantState::Done) {
            Doc()["keys"]["error"] = k.error;
            std::string why;
            if (auto leave = ApLeave(air, bssid)) {
                why = std::string(": the access point sent a ") +
                      (leave->subtype == 0xC0 ? "deauthentication" : "disassociation") + " with reason " +
                      std::to_string(leave->reason) + Dot11Reason(leave->reason);
                // A handshake the access point gave up on: its MIC check of message 2 failed.
                if (leave->reason == 15 || leave->reason == 2 || leave->reason == 14) why += ": wrong passphrase?";
                Doc()["keys"]["ap_reason"] = leave->reason;
            }
            if (k.hostDisconnect) {
                why += "; the host disconnected";
                Doc()["keys"]["host_disconnect"] = HexStatus(*k.hostDisconnect);
            }
            FailLine("keys: 4-way handshake with %s failed: %s%s\n", bssid.ToString().c_str(), k.error.c_str(),
                     why.c_str());
            return false;
        }
        std::printf("keys: 4-way handshake with %s done after %lld ms, %s pairwise and %s group key installed\n",
                    bssid.ToString().c_str(), (long long)(k.elapsed100ns / 10000),
                    req.unicast == sim::kCipherTkip ? "TKIP" : "CCMP",
                    req.multicast == sim::kCipherTkip ? "TKIP" : "CCMP");
    }
    const sim::AssociationResult* assoc = nullptr;
    for (const auto& a : outcome.events.associations) {
        if (a.assocStatus == 0) assoc = &a;
    }
    const sim::ScanResult* bss = &best;
    for (const auto& m : matches) {
        if (m.bssid == bssid) bss = &m;
    }
    if (assoc != nullptr) PrintLinkStatus(station, *bss, *assoc, outcome.events.linkStates.back(), req.mfp);
    air.CountData(bssid);
    *connected = bssid;
    return true;
}

// Serves the link for `for100ns` of virtual time (the host's supplicant
// answers a group rekey); true when the host heard a disassociation after
// record `after`.
bool ServeLink(sim::SimStation& station, int64_t for100ns, size_t after) {
    const int64_t end = ossim::Now100ns() + for100ns;
    for (;;) {
        if (station.Host().WaitFor(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 0, after)) return true;
        const int64_t left = end - ossim::Now100ns();
        if (left <= 0) return false;
        if (station.Supplicant() == nullptr) {
            return station.Host().WaitFor(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, left, after).has_value();
        }
        station.Service(std::min<int64_t>(left, 1000000));
    }
}

bool Disconnect(sim::SimStation& station, const sim::air::MacAddress& bssid, int64_t since100ns) {
    const size_t before = station.Host().IndicationCount();
    auto d = station.Disconnect(bssid);
    for (const auto& x : station.Events(before).disassociations) {
        PrintDisassociation(x, std::nullopt, ossim::Now100ns() - since100ns);
    }
    Doc()["disconnect"] = {{"status", HexStatus(d.headerStatus)}};
    std::printf("disconnect: status 0x%08x%s\n", (unsigned)d.headerStatus, NdisStatusSuffix(d.headerStatus).c_str());
    return d.request.status == NDIS_STATUS_SUCCESS && d.completion && d.headerStatus == NDIS_STATUS_SUCCESS;
}

// The host's answers to the access point's action frames while the link is
// held: a beacon measurement request gets a report of the access point, a
// BSS transition request (on an open network) is accepted and followed by
// a roam to the access point it names.  *bssid follows the roam; *after
// moves past the roam's own indications.
void AnswerActionFrames(const Options& options, sim::SimStation& station, sim::air::MacAddress* bssid,
                        size_t* seen, size_t* after) {
    for (const auto& f : sim::ActionFramesReceived(station.Host(), *seen)) {
        *seen = f.sequence + 1;
        if (f.body.size() < 3) continue;
        sim::ActionSend answer;
        answer.response = true;
        answer.channel = f.channel;
        answer.band = f.band;
        answer.peer = f.sender;
        if (f.body[0] == 5 && f.body[1] == 0) {
            answer.body = sim::BeaconReportBody(f.body, *bssid, (uint8_t)f.channel, -60);
            auto r = sim::SendActionFrame(station.Host(), answer);
            std::printf("measurement: beacon request from %s answered, status 0x%08x\n", f.sender.ToString().c_str(),
                        (unsigned)r.headerStatus);
            continue;
        }
        if (f.body[0] != 10 || f.body[1] != 7) continue;
        auto target = sim::BtmPreferredCandidate(f.body);
        if (!target) {
            std::printf("transition: %s asks to move, naming no candidate\n", f.sender.ToString().c_str());
            continue;
        }
        std::printf("transition: %s asks to move to %s on channel %u\n", f.sender.ToString().c_str(),
                    target->bssid.ToString().c_str(), (unsigned)target->channel);
        const bool accept = options.passphrase.empty();
        answer.body = sim::BtmResponseBody(f.body[2], accept ? 0 : 1, target->bssid);
        auto r = sim::SendActionFrame(station.Host(), answer);
        std::printf("transition: %s, response status 0x%08x\n", accept ? "accepted" : "declined (secured network)",
                    (unsigned)r.headerStatus);
        if (!accept) continue;
        auto roam = station.Roam(sim::SingleBssRequest(sim::air::ToBytes(options.ssid), target->bssid,
                                                       target->channel));
        for (const auto& a : roam.events.associations) {
            std::printf("associate: %s, status %u%s\n", a.bssid.ToString().c_str(), (unsigned)a.assocStatus,
                        a.assocStatus == 0 ? " (success)" : WdiAssocStatus(a.assocStatus).c_str());
        }
        std::printf("roam: status 0x%08x\n", (unsigned)roam.headerStatus);
        if (auto now = station.ConnectedBssid()) *bssid = *now;
        *after = station.Host().IndicationCount();
        *seen = std::max(*seen, *after);
    }
}

// Hold the link; a disassociation meanwhile is the world taking it down.
bool Hold(const Options& options, sim::SimStation& station, AirLog& air, sim::air::MacAddress bssid) {
    size_t held = station.Host().IndicationCount();
    size_t seen = held;
    const int64_t holdStart = ossim::Now100ns();
    const int64_t hold100ns = (int64_t)(options.hold * 1e7);
    std::printf("hold: %g s\n", options.hold);
    size_t linkStatesShown = 0, statesFrom = held;
    for (;;) {
        const int64_t left = holdStart + hold100ns - ossim::Now100ns();
        if (left <= 0) break;
        const bool lost = ServeLink(station, std::min<int64_t>(left, 1000000), held);
        // The driver tells the host a new speed or quality as the firmware's
        // link reports change them (a weak link: the rate data goes at).
        if (statesFrom != held) {   // a roam: its indications start afresh
            statesFrom = held;
            linkStatesShown = 0;
        }
        const auto states = station.Events(held).linkStates;
        for (; linkStatesShown < states.size(); linkStatesShown++) {
            const sim::LinkState& l = states[linkStatesShown];
            std::printf("link: tx %s, rx %s, quality %u at %.1f s (link state indication)\n", Rate(l.txKbps).c_str(),
                        Rate(l.rxKbps).c_str(), (unsigned)l.linkQuality, Seconds(ossim::Now100ns() - holdStart));
            Doc()["link_changes"].push_back({{"at_s", Seconds(ossim::Now100ns() - holdStart)},
                                             {"tx_rate_mbps", Mbps(l.txKbps)},
                                             {"rx_rate_mbps", Mbps(l.rxKbps)},
                                             {"link_quality", l.linkQuality}});
        }
        if (lost) {
            auto events = station.Events(held);
            for (const auto& d : events.disassociations) PrintDisassociation(d, ApLeave(air, bssid), ossim::Now100ns() - holdStart);
            Doc()["hold"] = {{"seconds", options.hold}, {"held_s", Seconds(ossim::Now100ns() - holdStart)},
                             {"link_lost", true}};
            std::printf("link lost while holding\n");
            return true;
        }
        AnswerActionFrames(options, station, &bssid, &seen, &held);
    }
    std::printf("hold: link up for %.1f s\n", Seconds(ossim::Now100ns() - holdStart));
    Doc()["hold"] = {{"seconds", options.hold}, {"held_s", Seconds(ossim::Now100ns() - holdStart)}, {"link_lost", false}};
    return Disconnect(station, bssid, holdStart);
}

// An echo request's data fits one 1,500-byte IPv4 packet.
constexpr int kMaxPingData = 1500 - 28;

// Echo requests to the peer behind the access point, one a second of
// virtual time, each waited for for a second; a summary, then the disconnect.
bool Pings(const Options& options, sim::SimStation& station, const sim::air::MacAddress& bssid) {
    const sim::air::ApDataConfig peer;
    const std::string to = IpText(peer.peerIp.data());
    std::printf("ping: %s (the echo peer behind %s), %d echo requests of %d data bytes\n", to.c_str(),
                bssid.ToString().c_str(), options.count, options.size);
    const int64_t start = ossim::Now100ns();
    size_t after = station.Host().IndicationCount();
    bool lost = false;   // the link went while the history was let go
    PingTally tally;
    nlohmann::ordered_json replies = nlohmann::ordered_json::array();
    nlohmann::ordered_json lostSeqs = nlohmann::ordered_json::array();
    for (int i = 1; i <= options.count; i++) {
        const int64_t sentAt = ossim::Now100ns();
        auto r = station.Ping((uint16_t)i, (size_t)options.size, 10000000);
        if (r.answered) {
            tally.Reply(r.rtt100ns);
            std::printf("reply from %s: seq=%d bytes=%zu time=%.2f ms\n", to.c_str(), i, r.bytes, r.rtt100ns / 1e4);
            // The document lists each reply; the text alone needs only the figures.
            if (JsonOn()) replies.push_back({{"seq", i}, {"bytes", r.bytes}, {"time_ms", r.rtt100ns / 1e4}});
        } else {
            if (JsonOn()) lostSeqs.push_back(i);
            std::printf("seq=%d: %s\n", i, r.sent ? "no reply within 1 s" : "not sent");
        }
        if (station.Host().WaitFor(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 0, after)) break;
        // The echo is done: the host, the chip model and the air let its
        // records go, so that a long run keeps no memory per echo.
        if (station.ForgetHistory()) {
            after = station.Host().IndicationCount();
            if (!station.ConnectedBssid()) {
                lost = true;
                break;
            }
        }
        if (i < options.count) (void)ServeLink(station, std::max<int64_t>(0, sentAt + 10000000 - ossim::Now100ns()), after);
    }
    const int received = tally.received;
    const int unanswered = options.count - received;
    nlohmann::ordered_json run = PingRun(to, bssid.ToString(), options.count, options.size, tally);
    Doc()["ping"] = {{"target", run["target"]},
                     {"via", run["via"]},
                     {"count", run["count"]},
                     {"size", run["size"]},
                     {"replies", replies},
                     {"lost_seq", lostSeqs},
                     {"statistics", run["statistics"]}};
    std::printf("ping: %d/%d received, %d lost, %g%% packet loss", received, options.count, unanswered,
                100.0 * unanswered / options.count);
    if (received > 0) {
        std::printf(", round trip min/avg/max/mdev %.2f/%.2f/%.2f/%.2f ms", tally.min100ns / 1e4, tally.AvgMs(),
                    tally.max100ns / 1e4, tally.MdevMs());
    }
    std::printf("\n");
    const bool down = lost || station.Host().WaitFor(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 0, after).has_value();
    if (down) {
        FailLine("link lost while pinging\n");
        return false;
    }
    return Disconnect(station, bssid, start) && unanswered == 0;
}

}  // namespace

namespace {

enum class Job { Hold, Ping, Sleep, Iperf };

int RunLink(const Options& options, Job job) {
    const auto wallStart = std::chrono::steady_clock::now();
    if (!options.bssid.empty() && !sim::air::MacAddress::Parse(options.bssid)) {
        Complain("--bssid %s: not a MAC address", options.bssid.c_str());
        return 2;
    }
    if (options.ssid.empty() || options.ssid.size() > 32) {
        // An empty SSID would name no network (the host's wildcard).
        Complain("SSID of %zu bytes: 1 to 32", options.ssid.size());
        return 2;
    }
    if (!options.passphrase.empty()) {
        std::string why = PassphraseProblem(options.passphrase);
        if (!why.empty()) {
            Complain("--passphrase: %s", why.c_str());
            return 2;
        }
    }
    if (job == Job::Hold && !(options.hold >= 0 && options.hold <= 86400)) {   // NaN too
        Complain("--hold %g: from 0 to 86400 seconds", options.hold);
        return 2;
    }
    if (job == Job::Ping && (options.count < 1 || options.count > 10000)) {
        Complain("--count %d: from 1 to 10000", options.count);
        return 2;
    }
    if (job == Job::Ping && (options.size < 0 || options.size > kMaxPingData)) {
        Complain("--size %d: from 0 to %d bytes", options.size, kMaxPingData);
        return 2;
    }
    if (job == Job::Iperf && !(options.seconds > 0 && options.seconds <= 600)) {   // NaN too
        Complain("--seconds %g: more than 0, at most 600 seconds", options.seconds);
        return 2;
    }
    if (job == Job::Iperf && (options.size < 1 || options.size > kMaxPingData)) {
        Complain("--size %d: from 1 to %d bytes", options.size, kMaxPingData);
        return 2;
    }
    sim::World world;
    if (!LoadWorld(options, &world)) return 2;
    if (job == Job::Sleep && options.nlo) {
        // The network-list offload and the receive path released at once on the return to D0.
        auto& reg = world.platform.registry;
        const auto it = reg.find("Hlk_feature_optional");
        unsigned long hlk = it != reg.end() ? std::strtoul(it->second.c_str(), nullptr, 0) : 63;
        reg["Hlk_feature_optional"] = std::to_string(hlk | 0x100 | 0x400);
    }
    std::printf("world \"%s\": %zu access points\n", world.name.c_str(), world.accessPoints.size());

    bool ok = true;
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    {
        sim::SimStation station(world);
        AirLog air;
        air.Attach(station.Air());
        const Opened opened = OpenStation(options, station, &dump);
        if (opened == Opened::Refused) {
            air.Detach(station.Air());
            return 2;
        }
        ok = opened == Opened::Open;
        sim::air::MacAddress bssid;
        if (ok && job == Job::Sleep && options.nlo) {
            ok = SleepForNetwork(options, station);
        } else if (ok) {
            ok = Connect(options, station, air, &bssid);
            const bool connected = ok;
            if (ok && job == Job::Sleep) {
                const int64_t since = ossim::Now100ns();
                ok = SleepAndWake(options, station, bssid);
                ok = Disconnect(station, bssid, since) && ok;
            } else if (ok) {
                if (job == Job::Iperf) {
                    const int64_t since = ossim::Now100ns();
                    ok = Iperf(options, station, bssid);
                    ok = Disconnect(station, bssid, since) && ok;
                } else {
                    ok = job == Job::Hold ? Hold(options, station, air, bssid) : Pings(options, station, bssid);
                }
            }
            if (connected) PrintTraffic(station, air.Data());
        }
        ok = CloseStation(options, station, [&] { air.Detach(station.Air()); }) && ok;
    }
    return FinishRun(options, &dump, ok, wallStart);
}

}  // namespace

int RunConnect(const Options& options) { return RunLink(options, Job::Hold); }
int RunPing(const Options& options) { return RunLink(options, Job::Ping); }
int RunIperf(const Options& options) { return RunLink(options, Job::Iperf); }
int RunSleep(const Options& options) { return RunLink(options, Job::Sleep); }

}  // namespace kqsim
