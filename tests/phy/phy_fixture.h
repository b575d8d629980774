// Fixture of the PHY-settings tests: the firmware command fixture (so that
// the access point's EDCA push has a firmware to reach) with the MAC table
// pool, port 0 as a station and an access-point entry on demand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "Common/ap/MacTable.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/PhyMode.h"
#include "Common/mlme/TxRate.h"
#include "Common/mlme/Vht.h"
#include "fwcmd/fw_fixture.h"

namespace phytest {

// HT configuration word ("TransmitSetting") from its fields.
inline ULONG HtConfig(ULONG mcs, ULONG bw, ULONG sgi, ULONG stbc, ULONG htMode, ULONG extCha) {
    return (mcs << 4) | (bw << 11) | (sgi << 14) | (stbc << 15) | (htMode << 18) | (extCha << 21);
}

class PhyTest : public fwtest::FwCmdTest {
protected:
    void SetUp() override {
        FwCmdTest::SetUp();
        const ULONG layout = adapter->Chip.FwInfo.RateWordLayout;   // a byte-packed record: read by value
        ASSERT_EQ(layout, 2u);   // the KQ5210's rate-word layout
        ASSERT_EQ(MlmeSyncInitMacTabPool(adapter.get()), STATUS_SUCCESS);
        port0.PortType = PORT_TYPE_STATION;
        port0.InUse = 1;
        adapter->Defaults.AntennaConfig = 0x22;
        adapter->Registry.Config11AC = 0x33;
        StartThread();
    }
    void TearDown() override {
        if (ap_ != nullptr) (void)MacTableDeleteAndResetEntry(adapter.get(), &port0, ap_->WlanIndex, ap_->Address, TRUE);
        if (group_ != nullptr) {
            (void)MacTableDeleteAndResetEntry(adapter.get(), &port0, group_->WlanIndex, group_->Address, TRUE);
        }
        MlmeSyncFreeMacTabPool(adapter.get());
        FwCmdTest::TearDown();
    }
    PMAC_TABLE_ENTRY AddAp() {
        const UCHAR a[6] = {0x02, 0, 0, 0, 0, 1};
        ap_ = MacTableInsertEntry(adapter.get(), &port0, a, TRUE);
        EXPECT_NE(ap_, nullptr);
        if (ap_ != nullptr) ap_->Role = MAC_ROLE_AP_OR_CLIENT;
        return ap_;
    }
    PMAC_TABLE_ENTRY AddGroup() {
        const UCHAR a[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        group_ = MacTableInsertEntry(adapter.get(), &port0, a, TRUE);
        EXPECT_NE(group_, nullptr);
        if (group_ != nullptr) group_->Role = MAC_ROLE_GROUP;
        return group_;
    }
    PADAPTER_BLOCK A() { return adapter.get(); }
    ULONG Mode(ULONG w) { return READ_PHY_CFG_MODE(A(), w); }
    ULONG Mcs(ULONG w) { return READ_PHY_CFG_MCS(A(), w); }
    ULONG Bw(ULONG w) { return READ_PHY_CFG_BW(A(), w); }
    ULONG Sgi(ULONG w) { return READ_PHY_CFG_SHORT_GI(A(), w); }

    PMAC_TABLE_ENTRY ap_ = nullptr;
    PMAC_TABLE_ENTRY group_ = nullptr;
};

}  // namespace phytest
