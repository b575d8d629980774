// Supported PHYs, the starting values, default ciphers and the flag setter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/mlme/DefaultConfig.h"
#include "registry/adapter_fixture.h"

namespace {

// Runs the start-up routines on an adapter whose port 0 is a plain fixture member, then reads back
// the fields they wrote. LXMPInitPhyType turns the reported band support into the PHY list and
// band capability; UserCfgInit then fills adapter and port settings, so the test of its values
// runs the PHY step first. The cipher table plants marker values before the call, so words that
// should stay untouched are checked too. The last test covers which flag changes leave the
// caller's name in the trace.
class DefaultsTest : public kqtest::AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        port0_.Adapter = adapter_;
        adapter_->Ports[0] = &port0_;
    }
    // Widening the bytes to int makes a mismatch print as numbers, and comparing vectors checks
    // length, order and content at once.
    std::vector<int> Rates(const UCHAR* r, ULONG n) { return std::vector<int>(r, r + n); }
    PORT_BLOCK port0_{};
};

TEST_F(DefaultsTest, DualBandPhyList) {
    adapter_->FwEvent.Capability.BandSupport = 0;
    LXMPInitPhyType(adapter_);
    const MLME_DEFAULTS& d = adapter_->Defaults;
    ASSERT_EQ(d.PhyCount, 3u);
    EXPECT_EQ(d.PhyTypes[0], DOT11_PHY_TYPE_HRDSSS);
    EXPECT_EQ(d.PhyTypes[1], DOT11_PHY_TYPE_OFDM);
    EXPECT_EQ(d.PhyTypes[2], DOT11_PHY_TYPE_ERP);
    EXPECT_EQ(d.BandCapability, BAND_CAPABILITY_DUAL);
    const PHY_ATTRIBUTES& ofdm = d.Phy[1];
    EXPECT_EQ(ofdm.PhyIndex, 1u);
    // Rates are in units of 500 kbit/s: 12 is 6 Mbit/s and 108 is 54 Mbit/s.
    EXPECT_EQ(Rates(ofdm.SupportedRates, ofdm.SupportedRateCount), (std::vector<int>{12, 18, 24, 36, 48, 72, 96, 108}));
    EXPECT_EQ(Rates(ofdm.BasicRates, ofdm.BasicRateCount), (std::vector<int>{12, 24, 48}));
    EXPECT_EQ(ofdm.DefaultChannel, 36);
    // Reads one entry past the eight rates to pin the zero that follows them.
    EXPECT_EQ(Rates(ofdm.TxDataRates, 9), (std::vector<int>{12, 18, 24, 36, 48, 72, 96, 108, 0}));
    const PHY_ATTRIBUTES& erp = d.Phy[2];
    EXPECT_EQ(erp.SupportedRateCount, 12u);
    EXPECT_EQ(Rates(erp.BasicRates, erp.BasicRateCount), (std::vector<int>{2, 4, 11, 22, 12, 24, 48}));
    EXPECT_EQ(erp.DefaultChannel, 0);
    EXPECT_EQ(erp.RxDataRates[12], 0);
    EXPECT_EQ(Rates(d.Phy[0].BasicRates, d.Phy[0].BasicRateCount), (std::vector<int>{2, 4, 11, 22}));
}

TEST_F(DefaultsTest, SingleBandListAndLateReportKeepsIt) {
    adapter_->FwEvent.Capability.BandSupport = 1;
    LXMPInitPhyType(adapter_);
    const MLME_DEFAULTS& d = adapter_->Defaults;
    ASSERT_EQ(d.PhyCount, 2u);
    EXPECT_EQ(d.PhyTypes[0], DOT11_PHY_TYPE_HRDSSS);
    EXPECT_EQ(d.PhyTypes[1], DOT11_PHY_TYPE_ERP);
    // PhyIndex follows the position in the list, not the PHY type: ERP gets 1 here, the index OFDM
    // has in the dual-band list.
    EXPECT_EQ(d.Phy[1].PhyIndex, 1u);
    EXPECT_EQ(d.BandCapability, BAND_CAPABILITY_24G);
    // A capability report that arrives later does not change the list.
    adapter_->FwEvent.Capability.BandSupport = 0;
    // A rebuilt list would show three PHYs and the dual-band value through the same reference d.
    LXMPInitPhyType(adapter_);
    EXPECT_EQ(d.PhyCount, 2u);
    EXPECT_EQ(d.BandCapability, BAND_CAPABILITY_24G);
}

TEST_F(DefaultsTest, UserCfgInitValues) {
    LXMPInitPhyType(adapter_);
    adapter_->Defaults.AntennaConfig = 0x5A11;
    // Starts at 1 so that the zero expected below proves a write.
    adapter_->Defaults.FwCountryReported = 1;
    UserCfgInit(adapter_);
    const MLME_DEFAULTS& d = adapter_->Defaults;
    EXPECT_EQ(port0_.Defaults.BandCapability, BAND_CAPABILITY_DUAL);
    EXPECT_EQ(d.SoftwareRadioState, 1);
    EXPECT_EQ(d.HardwareRadioState, 1);
    EXPECT_EQ(d.RadioTaskState, 1);
    EXPECT_EQ(d.AntennaConfig, 0x5A22);   // upper byte kept
    EXPECT_EQ(d.ChannelMode, 1);
    EXPECT_EQ(d.WirelessMode, 9);
    EXPECT_EQ(d.StaRecUpdateValue, 4096u);
    EXPECT_EQ(d.FwCountryReported, 0);
    const OBSS_SCAN_PARAMETERS& o = port0_.Defaults.ObssScan;
    EXPECT_EQ(o.TriggerScanInterval, 900);
    // 4500 is the trigger interval times the delay factor: 900 * 5.
    EXPECT_EQ(o.TriggerIntervalTimesDelay, 4500);
    EXPECT_EQ(o.PassiveDwell, 20);
    EXPECT_EQ(o.ActiveDwell, 10);
    EXPECT_EQ(o.PassiveTotalPerChannel, 200);
    EXPECT_EQ(o.ActiveTotalPerChannel, 20);
    EXPECT_EQ(o.ActivityThreshold, 25);
    EXPECT_EQ(o.DelayFactor, 5);
}

TEST_F(DefaultsTest, UserCfgInitWithoutPortOrAdapterOnlyTraces) {
    adapter_->Ports[0] = nullptr;
    UserCfgInit(adapter_);
    // A normal run sets ChannelMode to 1, so 0 shows that this setting was not reached.
    EXPECT_EQ(adapter_->Defaults.ChannelMode, 0);
    UserCfgInit(nullptr);
    EXPECT_TRUE(ossim::TraceContains("no port 0"));
}

// The cipher list holds only the words expected to be written, from index 0 on. Its length is not
// the expected count: the Open row writes five words with a count of 4.
struct CipherCase {
    const char* name;
    ULONG subMode;
    ULONG auth;
    ULONG bssType;
    std::vector<ULONG> ciphers;   // the words written
    ULONG count;
    ULONG single;
};

class CipherTable : public DefaultsTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(CipherTable, Fills) {
    const CipherCase& c = GetParam();
    port0_.SubMode = c.subMode;
    port0_.Defaults.AuthAlgorithm = c.auth;
    port0_.Defaults.DesiredBssType = c.bssType;
    for (ULONG i = 0; i < DEFAULT_CIPHER_WORDS; i++) port0_.Defaults.Ciphers[i] = 0xEE;
    // A stale count of 9 makes the zero expected for modes without a list a real change.
    port0_.Defaults.CipherCount = 9;
    LXMPSetDefaultCipher(adapter_, &port0_);
    for (size_t i = 0; i < DEFAULT_CIPHER_WORDS; i++) {
        ULONG want = i < c.ciphers.size() ? c.ciphers[i] : 0xEE;
        EXPECT_EQ(port0_.Defaults.Ciphers[i], want) << i;
    }
    EXPECT_EQ(port0_.Defaults.CipherCount, c.count);
    EXPECT_EQ(port0_.Defaults.SingleCipher, c.single);
}

// SubMode can rule out a list whatever the algorithm: algorithm 7 gives five words in mode 0 and
// none in mode 5. The BSS type matters as well, with type 2 giving just two words and a count of
// 1.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, CipherTable,
    ::testing::Values(CipherCase{"Open", 0, 1, 1, {0x101, 0x101, 5, 1, 0}, 4, 0},
                      CipherCase{"SharedKey", 1, 2, 1, {0x101, 0x101, 5, 1}, 3, 0},
                      CipherCase{"RsnaPskInfra", 0, 7, 1, {4, 4, 2, 5, 1}, 4, 0},
                      CipherCase{"WpaAdhoc", 0, 3, 2, {4, 4}, 1, 4},
                      CipherCase{"VendorInfra", 3, 0x80000001u, 1, {4, 4, 2, 5, 1}, 4, 0},
                      CipherCase{"ApModeHasNoAlgorithm", 4, 1, 1, {}, 0, 0xEE},
                      CipherCase{"WifiDirectDevice", 5, 7, 1, {}, 0, 0xEE},
                      CipherCase{"UnknownAlgorithm", 0, 9, 1, {}, 0, 0xEE}),
    [](const ::testing::TestParamInfo<CipherCase>& info) { return std::string(info.param.name); });

TEST_F(DefaultsTest, SetAdapterFlagTracesTheRestartCaller) {
    kqtest::TraceEverything();
    ossim::ClearTrace();
    SetAdapterFlag(adapter_, ADAPTER_FLAG_SCANNING, "Isr");
    EXPECT_TRUE(AdapterFlagTest(adapter_, ADAPTER_FLAG_SCANNING));
    // Even with full tracing on, an ordinary flag leaves no caller name; the restart flag below
    // does.
    EXPECT_FALSE(ossim::TraceContains("Isr"));
    SetAdapterFlag(adapter_, ADAPTER_FLAG_RESTARTING, "RecoveryPath");
    EXPECT_TRUE(AdapterFlagTest(adapter_, ADAPTER_FLAG_RESTARTING | ADAPTER_FLAG_SCANNING));
    EXPECT_TRUE(ossim::TraceContains("RecoveryPath"));
}

}  // namespace
