// The scan request block's form switch chooses the firmware scan command, end
// to end on the chip model: the host's scans send the 1,188-byte form; a
// block left in the older form sends the 714-byte command, which the chip
// answers done with the token, so the scan ends without its time-out.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/FwCmdBuilder.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "os/status.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/host/SimStation.h"
#include "support/station_fixture.h"

namespace {

constexpr int64_t kMs = 10000;

class ScanFormTest : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
    // A scan of the block as it stands (a request without a body), as a
    // host scan task would have it running.
    void ScanTheBlock(UCHAR formV2) {
        PPORT_BLOCK p0 = A()->Ports[0];
        A()->Sync.ScanReq.TotalCount = 0;
        (void)MlmeSyncBuildChannelListForScan(A(), p0);
        A()->Sync.ScanReq.FormV2 = formV2;
        AdapterFlagSet(A(), ADAPTER_FLAG_HOST_SCAN);
        ASSERT_TRUE(MlmeEnqueue(A(), p0, CNTL_STATE_MACHINE, OID_DOT11_SCAN_REQUEST, 0, nullptr));
    }
    bool WaitScanEnded(int64_t budgetMs) {
        for (int64_t waited = 0; waited < budgetMs; waited += 5) {
            ossim::SleepFor100ns(5 * kMs);
            if (!AdapterFlagTest(A(), ADAPTER_FLAG_SCANNING) && A()->Ports[0]->Mlme.CntlMachine.CurrState == CNTL_IDLE)
                return true;
        }
        return false;
    }
};

TEST_F(ScanFormTest, OlderFormIsSentAndItsScanEndsOnTheChipsDone) {
    auto before = station->Firmware().GetCounters();
    ScanTheBlock(0);
    // Well inside the 9 s time-out: the scan-done with the token ended it.
    ASSERT_TRUE(WaitScanEnded(2000));
    auto after = station->Firmware().GetCounters();
    EXPECT_EQ(after.scanCommands, before.scanCommands);   // no 1,188-byte command
    EXPECT_EQ(after.scanDone, before.scanDone + 1);
    EXPECT_EQ(A()->Sync.ScanRefusals, 0u);
    bool logged = false;
    for (const std::string& line : station->Firmware().Log()) {
        if (line.find("older scan command form") != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST_F(ScanFormTest, FormSwitchSetSendsTheNewerCommand) {
    auto before = station->Firmware().GetCounters();
    ScanTheBlock(1);
    for (int i = 0; i < 100 && !station->Firmware().Scanning(); i++) ossim::SleepFor100ns(2 * kMs);
    EXPECT_EQ(station->Firmware().GetCounters().scanCommands, before.scanCommands + 1);
    ASSERT_TRUE(WaitScanEnded(8000));
    for (const std::string& line : station->Firmware().Log()) {
        EXPECT_EQ(line.find("older scan command form"), std::string::npos) << line;
    }
}

}  // namespace
