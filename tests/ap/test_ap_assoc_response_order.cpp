// The host's send-association-response task completes when the response
// frame has gone out (its transmit-done), not when the send call returns:
// the host starts its 4-way handshake on that completion, so the first
// EAPOL message to a client must never reach the air before that client's
// association response.  Shown over 200 WPA2 joins, watched on the air,
// with the chip holding each response back for a while as a busy medium
// does (the data ring goes on meanwhile).
#include "ap/ap_stations_fixture.h"

#include <map>
#include <mutex>

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;

class ApAssocResponseOrderTest : public ApStationsTest {
protected:
    void TearDown() override {
        if (station) station->Air().Medium().SetTap(nullptr);
        ApStationsTest::TearDown();
    }
    // Per client address: the kinds of the first frames the access point
    // sent it, 'R' association response, 'E' EAPOL.
    void Watch() {
        station->Air().Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            const Bytes& b = f.frame;
            if (b.size() < 24 || !std::equal(bssid.b.begin(), bssid.b.end(), b.begin() + 10)) return;
            Mac to;
            std::copy(b.begin() + 4, b.begin() + 10, to.begin());
            char kind = 0;
            if (b[0] == 0x10) kind = 'R';
            const size_t hl = (b[0] & 0x80) ? 26 : 24;
            if ((b[0] & 0x0C) == 0x08 && (b[1] & 0x40) == 0 && b.size() >= hl + 8 && b[hl + 6] == 0x88 &&
                b[hl + 7] == 0x8E) {
                kind = 'E';
            }
            if (kind == 0) return;
            std::lock_guard<std::mutex> g(mu);
            std::string& s = seen[to];
            if (s.size() < 2) s.push_back(kind);
        });
    }
    std::mutex mu;
    std::map<Mac, std::string> seen;
};

TEST_F(ApAssocResponseOrderTest, TheFirstEapolFollowsTheAssociationResponseIn200Joins) {
    constexpr int kNetworks = 10, kClients = 20;
    int joins = 0, inOrder = 0;
    std::string first;   // the first join that went wrong
    for (int n = 0; n < kNetworks; n++) {
        StartNetwork("KqSoftAp", "kq-soft-ap-wpa2");
        if (HasFatalFailure()) return;
        {
            std::lock_guard<std::mutex> g(mu);
            seen.clear();
        }
        Watch();
        // Each response waits for the medium while the data ring goes on.
        const int late = station->Chip().FaultLateManagement(MGMT_SUBTYPE_ASSOC_RSP, kClients, 20 * kMs);
        for (int i = 1; i <= kClients; i++) {
            Client& c = AddClient((uint8_t)i);
            const bool joined = Join(c);
            const Mac m = c.Address();
            std::string kinds;
            RunUntil([&] {
                std::lock_guard<std::mutex> g(mu);
                kinds = seen[m];
                return kinds.size() == 2;
            }, 200);
            joins += joined;
            inOrder += kinds == "RE";
            if (first.empty() && (!joined || kinds != "RE")) {
                first = "network " + std::to_string(n) + " client " + std::to_string(i) + ": on the air " + kinds +
                        (joined ? "" : ", not joined: " + why);
            }
        }
        station->Air().Medium().SetTap(nullptr);
        EXPECT_EQ(station->Chip().FaultFired(late), kClients);
        StopNetwork();
    }
    EXPECT_EQ(joins, kNetworks * kClients) << first;
    EXPECT_EQ(inOrder, kNetworks * kClients) << first;
}

}  // namespace
}  // namespace kqtest
