// The connection tests' station: frames sent on the medium as a station
// would (no driver), and the access point's answers picked out of what the
// station's radio hears.
#pragma once

#include <optional>

#include "air_fixture.h"

namespace airtest {

inline MacAddress Sta(uint8_t n) { return MacAddress{{0x02, 0x00, 0x00, 0x00, 0x00, (uint8_t)(0x90 + n)}}; }

// A frame the access point sent, kept whole so that its parse stays valid.
struct Heard {
    RxFrame rx;
    ParsedMgmt p;
};

class ConnTest : public AirTest {
protected:
    static ApConfig OpenAp(uint8_t last = 1, Channel channel = Channel::Ghz24(1)) {
        ApConfig c = MakeAp("KqConn", last, channel);
        c.position = {3, 0, 0};
        return c;
    }

    void SetUp() override {
        AirTest::SetUp();
        sta = Station(Channel::Ghz24(1));
    }

    // The next management frame of `subtype` from `bssid` to `to` (or to
    // everyone), within `timeout100ns`; what else the radio hears is dropped.
    static std::optional<Heard> Await(Radio& radio, const MacAddress& bssid, uint8_t subtype, const MacAddress& to,
                                      int64_t timeout100ns = 50 * kMs) {
        const int64_t deadline = ossim::Now100ns() + timeout100ns;
        for (;;) {
            while (auto f = radio.Pop()) {
                Heard h{std::move(*f), {}};
                auto p = ParseMgmt(h.rx.frame);
                if (!p || p->subtype != subtype || !(p->sa == bssid)) continue;
                if (!(p->da == to) && !p->da.IsBroadcast()) continue;
                h.p = *ParseMgmt(h.rx.frame);   // parsed from the kept copy
                return h;
            }
            const int64_t left = deadline - ossim::Now100ns();
            if (left <= 0 || !radio.WaitReceive(left)) return std::nullopt;
        }
    }

    std::optional<Heard> Send(const AccessPoint& ap, const Bytes& frame, uint8_t answer, const MacAddress& from) {
        sta->Drain();
        EXPECT_TRUE(sta->Transmit(frame));
        return Await(*sta, ap.Config().bssid, answer, from);
    }

    std::optional<Heard> OpenAuth(const AccessPoint& ap, const MacAddress& who) {
        AuthParams a;
        a.sa = who;
        a.da = a.bssid = ap.Config().bssid;
        return Send(ap, BuildAuth(a), subtype::kAuth, who);
    }

    static AssocRequestParams AssocFor(const AccessPoint& ap, const MacAddress& who) {
        AssocRequestParams r;
        r.sa = who;
        r.bssid = ap.Config().bssid;
        r.ssid = ap.Config().ssid;
        return r;
    }

    std::optional<Heard> Associate(const AccessPoint& ap, const MacAddress& who, bool reassociation = false) {
        AssocRequestParams r = AssocFor(ap, who);
        r.reassociation = reassociation;
        return Send(ap, BuildAssocRequest(r), reassociation ? subtype::kReassocResponse : subtype::kAssocResponse, who);
    }

    // Open authentication and association; the AID given (0 on failure).
    uint16_t Join(const AccessPoint& ap, const MacAddress& who) {
        auto a = OpenAuth(ap, who);
        if (!a || a->p.Fixed16(4) != status::kSuccess) return 0;
        auto r = Associate(ap, who);
        if (!r || r->p.Fixed16(2) != status::kSuccess) return 0;
        return (uint16_t)(r->p.Fixed16(4) & 0x3fff);
    }

    // A null-data frame to the BSS: the station is still there.
    static Bytes NullData(const MacAddress& bssid, const MacAddress& from) {
        Bytes f = {0x48, 0x01, 0x00, 0x00};   // data, null function, to DS
        f.insert(f.end(), bssid.b.begin(), bssid.b.end());
        f.insert(f.end(), from.b.begin(), from.b.end());
        f.insert(f.end(), bssid.b.begin(), bssid.b.end());
        f.push_back(0);
        f.push_back(0);
        return f;
    }

    std::shared_ptr<Radio> sta;
};

}  // namespace airtest
