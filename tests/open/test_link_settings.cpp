// EDCA parameters and protection against the firmware command layer's
// transport and the MAC table.
#include <gtest/gtest.h>

#include <cstring>

#include "Common/ap/MacTable.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/PhyMode.h"
#include "fwcmd/fw_fixture.h"

namespace {

class LinkSettingsTest : public fwtest::FwCmdTest {
protected:
    void SetUp() override {
        FwCmdTest::SetUp();
        ASSERT_EQ(MlmeSyncInitMacTabPool(adapter.get()), STATUS_SUCCESS);
        port0.PortType = PORT_TYPE_STATION;
        StartThread();
    }
    void TearDown() override {
        for (PMAC_TABLE_ENTRY e : {ap_, other_}) {
            if (e != nullptr) (void)MacTableDeleteAndResetEntry(adapter.get(), &port0, e->WlanIndex, e->Address, TRUE);
        }
        MlmeSyncFreeMacTabPool(adapter.get());
        FwCmdTest::TearDown();
    }
    void AddPeers() {
        const UCHAR a[6] = {0x02, 0, 0, 0, 0, 1};
        const UCHAR b[6] = {0x02, 0, 0, 0, 0, 2};
        ap_ = MacTableInsertEntry(adapter.get(), &port0, a, TRUE);
        other_ = MacTableInsertEntry(adapter.get(), &port0, b, TRUE);
        ASSERT_NE(ap_, nullptr);
        ASSERT_NE(other_, nullptr);
        ap_->Role = MAC_ROLE_AP_OR_CLIENT;
        other_->Role = MAC_ROLE_ADHOC;
    }
    EDCA_PARAMETERS Record(UCHAR valid) {
        EDCA_PARAMETERS e{};
        e.Valid = valid;
        const UCHAR aifsn[4] = {3, 7, 2, 2}, cwmin[4] = {4, 4, 3, 2}, cwmax[4] = {10, 10, 4, 3};
        const USHORT txop[4] = {0, 0, 94, 47};
        std::memcpy(e.Aifsn, aifsn, 4);
        std::memcpy(e.CwMin, cwmin, 4);
        std::memcpy(e.CwMax, cwmax, 4);
        std::memcpy(e.Txop, txop, sizeof(txop));
        e.Acm[3] = 1;
        return e;
    }
    PMAC_TABLE_ENTRY ap_ = nullptr;
    PMAC_TABLE_ENTRY other_ = nullptr;
};

TEST_F(LinkSettingsTest, ValidRecordKeptMarkedAndSent) {
    AddPeers();
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    EDCA_PARAMETERS e = Record(1);
    AsicSetEdcaParm(adapter.get(), &port0, &e, 1);
    EXPECT_TRUE(port0.PortFlags & PORT_FLAG_WMM);
    EXPECT_EQ(ap_->FlagWord & MAC_FLAG_WMM, MAC_FLAG_WMM);
    EXPECT_EQ(other_->FlagWord & MAC_FLAG_WMM, 0u);
    EXPECT_EQ(std::memcmp(&port0.Link.Edca, &e, sizeof(e)), 0);
    ASSERT_EQ(sends.load(), 1);
    fwtest::SentCmd c = Last();
    ASSERT_EQ(c.payload.size(), 44u);
    // Voice: CWmin 2^2-1, CWmax 2^3-1, TXOP 47, AIFSN 2, ACM 1.
    EXPECT_EQ(c.payload[30], 3);
    EXPECT_EQ(c.payload[32], 7);
    EXPECT_EQ(c.payload[34], 47);
    EXPECT_EQ(c.payload[36], 2);
    EXPECT_EQ(c.payload[39], 1);
    EXPECT_EQ(c.payload[41], 1);   // WMM in use
}

TEST_F(LinkSettingsTest, ConnectedWithoutAccessPointEntryStops) {
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    EDCA_PARAMETERS e = Record(1);
    AsicSetEdcaParm(adapter.get(), &port0, &e, 1);
    EXPECT_EQ(port0.Link.Edca.Valid, 0);
    EXPECT_EQ(sends.load(), 0);
}

TEST_F(LinkSettingsTest, InvalidRecordSwitchesWmmOffAndStillReachesFirmware) {
    AddPeers();
    port0.PortFlags |= PORT_FLAG_WMM;
    ap_->FlagWord = MAC_FLAG_WMM | 0x1000;
    other_->FlagWord = MAC_FLAG_WMM;
    port0.Link.Edca = Record(1);
    EDCA_PARAMETERS bad = Record(0);
    AsicSetEdcaParm(adapter.get(), &port0, &bad, 0);
    EXPECT_FALSE(port0.PortFlags & PORT_FLAG_WMM);
    EXPECT_EQ(ap_->FlagWord, 0x1000u);
    EXPECT_EQ(other_->FlagWord, 0u);
    EXPECT_EQ(port0.Link.Edca.Valid, 0);
    EXPECT_EQ(port0.Link.Edca.Aifsn[1], 0);
    EXPECT_EQ(sends.load(), 1);
    EXPECT_EQ(Last().payload[41], 0);

    // NULL: the same clearing, nothing sent.
    AsicSetEdcaParm(adapter.get(), &port0, nullptr, 1);
    EXPECT_EQ(sends.load(), 1);
    AsicSetEdcaParm(adapter.get(), nullptr, &bad, 1);   // traced only
}

TEST_F(LinkSettingsTest, Protection) {
    AddPeers();
    UCHAR htop[22] = {};
    htop[1] = 0x08;   // RIFS permitted
    htop[2] = 0x03;   // non-HT mixed
    port0.WirelessMode = PHY_11BGN_MIXED;
    AsicUpdateProtect(adapter.get(), &port0, htop, 0x3F, 0, 1);
    EXPECT_EQ(port0.Link.NonHtMixed, 1);
    EXPECT_EQ(ap_->ErpProtection, 1);
    EXPECT_EQ(ap_->HtProtectionMode, 3);
    EXPECT_EQ(ap_->DualCtsProtection, 1);
    EXPECT_EQ(ap_->Rifs, 1);
    EXPECT_EQ(other_->HtProtectionMode, 0);   // only the role entry

    // No HT operation, no-protection set: ERP off; legacy mode resets HT values.
    port0.WirelessMode = PHY_11G;
    AsicUpdateProtect(adapter.get(), &port0, nullptr, 0x3F, 1, 0);
    EXPECT_EQ(ap_->ErpProtection, 0);
    EXPECT_EQ(ap_->HtProtectionMode, 0);
    EXPECT_EQ(ap_->DualCtsProtection, 2);
    EXPECT_EQ(ap_->Rifs, 0);

    // ERP flags without bit 0 leave the ERP byte.
    ap_->ErpProtection = 1;
    AsicUpdateProtect(adapter.get(), &port0, nullptr, 0x3C, 0, 0);
    EXPECT_EQ(ap_->ErpProtection, 1);
}

}  // namespace
