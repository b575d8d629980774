// The dot11 reset of a port: what it tears down and clears on each kind of
// port, which neighbours it hands the port to, and a missing port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/PhyMode.h"
#include "Common/p2p/P2pContext.h"
#include "ossim/wdi.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "registry/adapter_fixture.h"
#include "support/standin_trace.h"

namespace {

class PortResetTest : public kqtest::AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        NdisAllocateSpinLock(&adapter_->Wdi.IndicationLock);
        ASSERT_EQ(MlmeSyncInitMacTabPool(adapter_), STATUS_SUCCESS);
        adapter_->P2p = &p2p_;
        const ULONG types[3] = {PORT_TYPE_STATION, PORT_TYPE_P2P_DEVICE, PORT_TYPE_P2P_CLIENT};
        const ULONG subModes[3] = {PORT_SUBTYPE_STATION, PORT_SUBTYPE_P2P_DEVICE, PORT_SUBTYPE_P2P_CLIENT};
        for (ULONG i = 0; i < 3; i++) {
            ports_[i].Adapter = adapter_;
            ports_[i].PortNumber = i;
            ports_[i].InUse = 1;
            ports_[i].PortType = types[i];
            ports_[i].SubMode = subModes[i];
            adapter_->Ports[i] = &ports_[i];
            const UCHAR bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, (UCHAR)(0x50 + i)};
            std::memcpy(ports_[i].CurrentBssid, bssid, 6);
            ports_[i].Multicast.Count = 2;
            ports_[i].Multicast.Address[1][0] = 0x01;
            ports_[i].ResetArea[0] = 0xAA;
            ports_[i].ResetArea[PORT_RESET_AREA_BYTES - 1] = 0xAA;
            ports_[i].PortFlags = PORT_FLAG_CLEARED_AT_RESET | PORT_FLAG_DEFAULT;
            ports_[i].Reset.KeyByte = 1;
            ports_[i].Reset.ConnectionSetting = 1;
            ports_[i].Mlme.CntlMachine.CurrState = 5;
        }
        ossim::SetStatusIndicationSink([this](NDIS_HANDLE, const NDIS_STATUS_INDICATION& s) {
            indications_.push_back((ULONG)s.StatusCode);
        });
    }
    void TearDown() override {
        ossim::SetStatusIndicationSink(nullptr);
        MlmeSyncFreeMacTabPool(adapter_);
        NdisFreeSpinLock(&adapter_->Wdi.IndicationLock);
        AdapterTest::TearDown();
    }
    // The neighbours the reset handed the port to (their stand-ins), in order.
    std::vector<std::string> Names() { return kqtest::StandInNames(); }
    std::string Text(size_t i) {
        auto calls = kqtest::StandInCalls();
        return i < calls.size() ? calls[i].text : "";
    }
    P2P_CONTEXT p2p_{};
    PORT_BLOCK ports_[3]{};
    std::vector<ULONG> indications_;
};

TEST_F(PortResetTest, NullPortIsTraced) {
    ossim::ClearTrace();
    NdisCommonInfoResetHandler(nullptr);
    EXPECT_TRUE(ossim::TraceContains("dot11 reset without a port"));
    EXPECT_TRUE(Names().empty());
}

// Not connected: only the machines restart and the lists and keys go.
TEST_F(PortResetTest, UnconnectedStationPort) {
    adapter_->Reset.Roaming = 0;
    adapter_->Reset.PowerSaveBits = 3;
    adapter_->Reset.DisconnectState = 0;
    adapter_->Reset.SavedSsid[0] = 'x';
    AdapterFlagSet(adapter_, ADAPTER_FLAG_HOST_SCAN);
    ports_[0].Keys.Slot[1].CipherCode = 4;
    ports_[0].Keys.Slot[1].KeyLength = 16;
    NdisCommonInfoResetHandler(&ports_[0]);
    EXPECT_TRUE(Names().empty());
    PORT_BLOCK& p = ports_[0];
    EXPECT_EQ(p.Keys.Slot[1].CipherCode, 0) << "the keys went";
    EXPECT_EQ(p.Keys.Slot[1].KeyLength, 0);
    EXPECT_EQ(p.ResetArea[0], 0);
    EXPECT_EQ(p.ResetArea[PORT_RESET_AREA_BYTES - 1], 0);
    EXPECT_EQ(PortFlagsWhole(&p), PORT_FLAG_DEFAULT);   // only 0x80 cleared
    EXPECT_EQ(p.Reset.ResetWord, 1u);
    EXPECT_EQ(p.Multicast.Count, 0u);
    EXPECT_EQ(p.Multicast.Address[1][0], 0);
    EXPECT_EQ(p.Reset.KeyByte, 0);
    EXPECT_EQ(p.Mlme.CntlMachine.CurrState, 5u);   // untouched without a link
    EXPECT_EQ(adapter_->Reset.ScanAbortedByReset, 1);
    // Port 0 runs the adapter-wide tail.
    EXPECT_EQ(adapter_->Reset.SavedSsid[0], 0);
    EXPECT_EQ(adapter_->Reset.SavedSsidLength, 32u);
    EXPECT_EQ(adapter_->Reset.PowerSaveBits, 0u);
    EXPECT_EQ(adapter_->Reset.DisconnectState, 1u);
    EXPECT_EQ(p.Reset.ConnectionSetting, 0);
    EXPECT_TRUE(indications_.empty());
}

TEST_F(PortResetTest, ConnectedStationLeavesItsBss) {
    PORT_BLOCK& p = ports_[0];
    p.PortFlags |= PORT_FLAG_STA_CONNECTED;
    p.Wdi.Conn.AllowedIndications = 81;   // a disassociation may pass
    const ULONG blocks = (ULONG)ossim::PoolOutstandingBlocks();
    ossim::ClearTrace();
    NdisCommonInfoResetHandler(&p);
    EXPECT_TRUE(Names().empty());
    // The disassociation request reached the association machine (this
    // fixture has no MLME buffers, so it confirms "no memory" and the reset
    // goes on); the restart of the machines left it idle.
    EXPECT_TRUE(ossim::TraceContains("port 0: confirm 37 status 82"));
    EXPECT_TRUE(ossim::TraceContains("port 0: machines restarted"));
    EXPECT_EQ(p.Mlme.AssocMachine.CurrState, 0u);
    // The link went down, and the host learns which BSS was left.
    EXPECT_EQ(PortFlagsWhole(&p) & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_EQ(adapter_->Connect.LinkDowns, 1u);
    EXPECT_EQ(p.Wdi.Conn.IndicationState, (ULONG)WDI_MILESTONE_DISASSOCIATION);
    EXPECT_EQ(p.Wdi.Conn.History[0].Code, 115u);
    EXPECT_EQ(p.Mlme.CntlMachine.CurrState, 0u);
    EXPECT_EQ(adapter_->Reset.DriverInitiatedDisconnect, 1u);
    // The link is down by the key step: the keys go with it.
    EXPECT_EQ(p.Reset.KeyByte, 0);
    EXPECT_EQ((ULONG)ossim::PoolOutstandingBlocks(), blocks);   // the message went back
}

TEST_F(PortResetTest, DisassociationWithoutMemoryIsSkipped) {
    PORT_BLOCK& p = ports_[0];
    p.PortFlags |= PORT_FLAG_STA_CONNECTED;
    ossim::ClearTrace();
    const int fault = ossim::FailAllocation(1, KQ_POOL_TAG('Q', 'K', '9', '1'), true);   // every retry
    NdisCommonInfoResetHandler(&p);
    EXPECT_GE(ossim::FiredCount(fault), 1);
    EXPECT_TRUE(ossim::TraceContains("no memory for the disassociation"));
    EXPECT_EQ(PortFlagsWhole(&p) & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_EQ(adapter_->Connect.LinkDowns, 1u);   // the link still went down
    EXPECT_EQ(adapter_->Reset.DriverInitiatedDisconnect, 1u);
}

// A Wi-Fi Direct client gets its group-owner entry back; a port other than
// 0 ends before the adapter-wide tail on NDIS 6.30.
TEST_F(PortResetTest, ConnectedWifiDirectClient) {
    PORT_BLOCK& p = ports_[2];
    p.PortFlags |= PORT_FLAG_STA_CONNECTED;
    adapter_->Reset.DisconnectState = 0;
    // Inside the machine gate, as the reset task and the control thread run it.
    const BOOLEAN gated = MlmeActionEnter(adapter_);
    NdisCommonInfoResetHandler(&p);
    if (gated) MlmeActionLeave(adapter_);
    EXPECT_TRUE(Names().empty());
    PMAC_TABLE_ENTRY go = MlmeSyncMacTabMatchedRoleType(&p, MAC_ROLE_GO_CLIENT);
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(go->ConnectionType, 0x42u);
    EXPECT_EQ(PortFlagsWhole(&p) & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_EQ(p.Wdi.Conn.IndicationState, (ULONG)WDI_MILESTONE_DISASSOCIATION);
    EXPECT_EQ(adapter_->Reset.DisconnectState, 0u);
    EXPECT_EQ(p.Reset.ConnectionSetting, 1);
}

TEST_F(PortResetTest, AdHocOnOlderNdisIndicatesTheBroadcastAddress) {
    layer_->NdisVersion = NDIS_VERSION_6_20;
    PORT_BLOCK& p = ports_[1];
    p.PortFlags |= PORT_FLAG_OTHER_CONNECTED;
    p.Reset.OperationWord = 2;
    p.Wdi.Conn.AllowedIndications = 81;
    NdisCommonInfoResetHandler(&p);
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(PortFlagsWhole(&p) & PORT_FLAG_OTHER_CONNECTED, 0u);   // the ad hoc link went down
    EXPECT_EQ(p.Wdi.Conn.IndicationState, (ULONG)WDI_MILESTONE_DISASSOCIATION);
    EXPECT_EQ(p.Wdi.Conn.History[0].Code, 166u);
    EXPECT_EQ(p.Multicast.Count, 2u);   // operation word 2 keeps the list
    EXPECT_EQ(p.Reset.KeyByte, 1);      // a device port has no keys to remove
}

TEST_F(PortResetTest, Port0EndsTheDevicePortsDiscoveryAndOwedIndication) {
    ports_[1].Reset.P2pDiscovering = 1;
    ports_[0].Reset.PendingIndication = 1;
    p2p_.Flags = P2P_FLAG_KEEP_KEYS;
    NdisCommonInfoResetHandler(&ports_[0]);
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(ports_[1].P2p.DiscoveryMode, 3u);
    EXPECT_EQ(ports_[1].Reset.P2pDiscovering, 0);
    EXPECT_EQ(ports_[0].Reset.KeyByte, 1);   // the Wi-Fi Direct flag keeps the keys
    EXPECT_EQ(ports_[0].Reset.PendingIndication, 0);
    EXPECT_EQ(indications_, (std::vector<ULONG>{RESET_PENDING_INDICATION_STATUS}));
}

TEST_F(PortResetTest, RoamingAndPhyModeRestoreOnPort0) {
    PORT_BLOCK& p = ports_[0];
    adapter_->Reset.Roaming = 1;
    adapter_->Reset.JoinState = 4;
    p.SavedWirelessMode = PHY_11B;
    p.WirelessMode = PHY_11N;
    p.Phy.RestorePending = 1;
    p.Phy.RestoreWord = 0;
    NdisCommonInfoResetHandler(&p);
    EXPECT_TRUE(ossim::TraceContains("roaming completion on port 0: 6"));
    EXPECT_EQ(adapter_->Reset.JoinState, 0);
    EXPECT_EQ(p.WirelessMode, PHY_11B);
    EXPECT_EQ(p.Phy.SupRateLen, 4u);
    EXPECT_EQ(p.Phy.RestorePending, 0);
    EXPECT_EQ(p.Phy.RestoreWord, 255);

    // A restore word other than 0 leaves the mode alone.
    p.Phy.RestorePending = 1;
    p.Phy.RestoreWord = 1;
    p.SavedWirelessMode = PHY_11G;
    NdisCommonInfoResetHandler(&p);
    EXPECT_EQ(p.WirelessMode, PHY_11B);
    EXPECT_EQ(p.Phy.RestorePending, 1);
}

// NDIS 6.20: a port in use other than 0 ends early; one not in use runs
// the adapter-wide tail.
TEST_F(PortResetTest, Ndis620TailOnlyForPortsNotInUse) {
    layer_->NdisVersion = NDIS_VERSION_6_20;
    adapter_->Reset.DisconnectState = 0;
    NdisCommonInfoResetHandler(&ports_[2]);
    EXPECT_EQ(adapter_->Reset.DisconnectState, 0u);
    ports_[2].InUse = 0;
    NdisCommonInfoResetHandler(&ports_[2]);
    EXPECT_EQ(adapter_->Reset.DisconnectState, 1u);
    for (const std::string& n : Names()) EXPECT_NE(n, "P2pMsInfoResetRequest");
}

}  // namespace
