// A key the firmware never confirms, end to end through the host: the
// add-key property fails (with a trace naming the key), the host's
// supplicant gives the handshake up and the host disconnects, the access
// point loses its station, and the next connect keys and passes data.
#include "ossim/control.h"
#include "test_wpa2_fixture.h"

namespace {

class KeyFailureEndToEnd : public wpatest::WpaEndToEndTest {
protected:
    const wpatest::Case kCase{"CCMP", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp};

    void Open() {
        world = sim::DefaultWorld();
        station = std::make_unique<sim::SimStation>(world);
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    }
    // The host's reaction: its disconnect done, no link, the access point
    // without its station, and the next connect keyed with data through.
    void ExpectDroppedThenReconnects(const sim::SimStation::KeysOutcome& keys, const char* failure) {
        EXPECT_EQ(keys.state, sim::SupplicantState::Failed);
        EXPECT_NE(keys.error.find(failure), std::string::npos) << keys.error;
        ASSERT_TRUE(keys.hostDisconnect.has_value()) << "the host did not disconnect";
        EXPECT_EQ(*keys.hostDisconnect, NDIS_STATUS_SUCCESS);
        ExpectDroppedThenReconnects();
    }
    void ExpectDroppedThenReconnects() {
        EXPECT_EQ(station->Supplicant(), nullptr);
        EXPECT_FALSE(station->ConnectedBssid().has_value());
        sim::air::AccessPoint* air = station->Air().Find(kCase.ap);
        ASSERT_NE(air, nullptr);
        EXPECT_TRUE(ServeUntil([&] { return air->AssociatedCount() == 0; })) << "the access point kept the station";
        EXPECT_TRUE(ossim::TraceContains("not installed")) << "no trace names the key";

        auto again = station->Connect(RequestFor(kCase, Ap(kCase.ap)));
        ASSERT_EQ(again.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(again.keys.has_value());
        ASSERT_EQ(again.keys->state, sim::SupplicantState::Done) << again.keys->error;
        EXPECT_FALSE(again.keys->hostDisconnect.has_value());
        auto ping = station->Ping(1, 64);
        EXPECT_TRUE(ping.answered) << "no data on the next link";
        EXPECT_TRUE(station->Chip().UnfiredFaults().empty());
    }
};

TEST_F(KeyFailureEndToEnd, PairwiseKeyTheFirmwareNeverConfirmsDropsTheLink) {
    Open();
    if (HasFatalFailure()) return;
    const int silent = station->Chip().FaultSilentCommand(0x07, 1);
    station->Host().AllowOverBudget(OID_WDI_SET_ADD_CIPHER_KEYS, "no answer to the key command");
    auto connect = station->Connect(RequestFor(kCase, Ap(kCase.ap)));
    ASSERT_EQ(connect.headerStatus, NDIS_STATUS_SUCCESS) << "the connect itself completes";
    EXPECT_EQ(station->Chip().FaultFired(silent), 1);
    ASSERT_TRUE(connect.keys.has_value());
    EXPECT_EQ(connect.keys->keysInstalled, 0u);
    ExpectDroppedThenReconnects(*connect.keys, "adding the pairwise key failed");
}

}  // namespace
