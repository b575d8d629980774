// The host names operation modes with the values of the NDIS version it
// reports, and every step of a station open and of a soft AP's start and
// stop completes with success on both sides of the version that changed them.
#include <gtest/gtest.h>

#include "ossim/wdi.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

class NdisVersionScope {
public:
    explicit NdisVersionScope(uint32_t v) : old_(ossim::GetNdisVersion()) { ossim::SetNdisVersion(v); }
    ~NdisVersionScope() { ossim::SetNdisVersion(old_); }
    NdisVersionScope(const NdisVersionScope&) = delete;
    NdisVersionScope& operator=(const NdisVersionScope&) = delete;

private:
    uint32_t old_;
};

class HostOpModeTest : public kqtest::StationTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(HostOpModeTest, EveryPortAndModeStepCompletesWithSuccess) {
    NdisVersionScope version(GetParam());
    OpenStation(sim::DefaultWorld());
    const auto& port = station->StationPort();
    ASSERT_TRUE(port.has_value()) << "the create-port after the open";
    EXPECT_EQ(port->headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->Ports[0]->SupportedOpModes, KQ_OPMODE_STA) << "port 0 runs as a station";

    sim::ApRequest req;
    req.ssid = {'K', 'q', 'M', 'o', 'd', 'e'};
    req.channel = 6;
    auto started = station->StartAp(req);
    EXPECT_EQ(started.port.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(started.opMode.has_value());
    EXPECT_EQ(started.opMode->headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(started.started);

    auto stopped = station->StopAp();
    EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(stopped.opMode.has_value());
    ASSERT_TRUE(stopped.opMode->completion.has_value());
    EXPECT_EQ((uint32_t)stopped.opMode->completion->statusCode,
              wdiref::Value("NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE"));
    EXPECT_EQ(stopped.opMode->headerStatus, NDIS_STATUS_SUCCESS) << "back to station";
    ASSERT_TRUE(stopped.deleted.has_value());
    EXPECT_EQ(stopped.deleted->headerStatus, NDIS_STATUS_SUCCESS);

    EXPECT_EQ(kqtest::TraceCount("operation mode 0x"), 0u) << "no mode the driver could not map or refused";
}

// NDIS 6.30 (the 802.11 operation-mode bits) and 6.40 (WDI's own values).
INSTANTIATE_TEST_SUITE_P(NdisVersions, HostOpModeTest, testing::Values(0x0006001Eu, 0x00060028u),
                         [](const testing::TestParamInfo<uint32_t>& i) {
                             return i.param == 0x0006001Eu ? std::string("Ndis630") : std::string("Ndis640");
                         });

}  // namespace
