// The soft AP's key the firmware never confirms: a client's pairwise key
// fails the add-key property, the host sends the client away, and the
// client's next join keys and passes data.
#include "ap_stations_fixture.h"

namespace kqtest {
namespace {

TEST_F(ApStationsTest, ClientKeyTheFirmwareNeverConfirmsSendsTheClientAway) {
    StartNetwork("KqSoftAp", "kq-soft-ap-wpa2");
    if (HasFatalFailure()) return;
    Client& c = AddClient(1);
    const int silent = station->Chip().FaultSilentCommand(0x07, 1);
    station->Host().AllowOverBudget(OID_WDI_SET_ADD_CIPHER_KEYS, "no answer to the key command");
    EXPECT_FALSE(Join(c)) << "joined with a key the firmware never took";
    EXPECT_EQ(station->Chip().FaultFired(silent), 1);
    ASSERT_TRUE(RunUntil([&] {
        return session->Stations().count(c.Address()) == 1 && session->Stations().at(c.Address()).sentAway;
    }, 15000)) << "the host kept the client";
    EXPECT_EQ(c.station->Received(MGMT_SUBTYPE_DEAUTH).size(), 1u);
    EXPECT_FALSE(session->Ready(c.Address()));
    EXPECT_TRUE(ossim::TraceContains("not installed")) << "no trace names the key";

    // The client comes back: keyed, and its data reaches the host.
    clients.clear();
    Client& again = AddClient(1);
    ASSERT_TRUE(Join(again)) << why;
    Send(again, bssid, 0x5A);
    EXPECT_TRUE(RunUntil([&] {
        for (const auto& f : station->Host().Received())
            if (f.bytes.size() > 30 && f.bytes.back() == 0x5A) return true;
        return false;
    }));
    StopNetwork();
}

}  // namespace
}  // namespace kqtest
