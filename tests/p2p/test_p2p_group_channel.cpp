// The group channel a Wi-Fi Direct group takes from a peer's channel list,
// a running group owner's channel plan, and the client port's group-owner
// WLAN index.  The draws use the adapter's random bytes: each case is run
// many times and every result checked against the set it may come from.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pGroupChannel.h"
#include "p2p/p2p_ie_fixture.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace {

using Channels = std::vector<UCHAR>;

class P2pGroupChannelTest : public kqtest::P2pIeFixture {
protected:
    void SetUp() override {
        P2pIeFixture::SetUp();
        NdisAllocateSpinLock(&A->RegDomain.ChannelListLock);
        // The adapter's channels: 2.4 GHz 1-11, 5 GHz 36-64, 100-140, 149-161 (no 165).
        Channels own = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116,
                        120, 124, 128, 132, 136, 140, 149, 153, 157, 161};
        SetAdapterChannels(own);
    }
    void TearDown() override {
        NdisFreeSpinLock(&A->RegDomain.ChannelListLock);
        P2pIeFixture::TearDown();
    }
    void SetAdapterChannels(const Channels& own) {
        CHANNEL_LIST& l = A->RegDomain.ChannelList;
        memset(&l, 0, sizeof l);
        for (UCHAR c : own) l.Entries[l.Count++].Channel = c;
    }
    // Every group channel 200 choices from `list` gave.
    std::set<int> Choices(const Channels& list, UCHAR start = 0) {
        std::set<int> seen;
        for (int i = 0; i < 200; i++) {
            Device->P2p.GroupChannel = start;
            P2pAutoBandUpdateGroupChannel(A, Device, list.data(), (ULONG)list.size());
            seen.insert(Device->P2p.GroupChannel);
        }
        return seen;
    }
};

TEST_F(P2pGroupChannelTest, AutoBandChoice) {
    struct Case {
        const char* what;
        Channels list;
        std::set<int> allowed;   // every result must be one of these
        std::set<int> reached;   // and these must all come up
    };
    const Case cases[] = {
        {"157 listed", {1, 6, 36, 157, 161}, {157}, {157}},
        {"empty list", {}, {157}, {157}},
        {"a 0 ends the list", {0, 36, 40}, {157}, {157}},
        // 36 and 149 are usable, 52 and 100 DFS: a drawn slot or 157.
        {"5 GHz, DFS left out", {52, 36, 100, 149}, {36, 149, 157}, {36, 149, 157}},
        {"11 listed, no 5 GHz", {1, 6, 11}, {11}, {11}},
        {"only DFS 5 GHz and 2.4 GHz without 11", {52, 100, 1, 6}, {1, 6, 11}, {11}},
        {"2.4 GHz without 11", {1, 6}, {1, 6, 11}, {11}},
        // 165 is not one of the adapter's: never chosen (no usable 5 GHz
        // channel is listed, so the 2.4 GHz fallback).
        {"165 unsupported", {165}, {11}, {11}},
        {"165 and 36", {165, 36}, {36, 157}, {36, 157}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<int> seen = Choices(c.list);
        for (int ch : seen) EXPECT_TRUE(c.allowed.count(ch)) << "channel " << ch;
        for (int ch : c.reached) EXPECT_TRUE(seen.count(ch)) << "channel " << ch << " never chosen";
    }
}

// Without 157 in the adapter's list, neither the default nor a draw may
// give it; 11 is taken only where the adapter has it.
TEST_F(P2pGroupChannelTest, AutoBandNeverLeavesTheAdaptersChannels) {
    SetAdapterChannels({1, 6, 36, 40});
    for (int ch : Choices({})) EXPECT_NE(ch, 157);
    EXPECT_EQ(Choices({157, 36}), (std::set<int>{36}));
    SetAdapterChannels({1, 6});
    for (int ch : Choices({1, 6})) EXPECT_TRUE(ch == 1 || ch == 6) << ch;
    // Nothing usable: the group channel stays.
    EXPECT_EQ(Choices({52, 165}, 6), (std::set<int>{6}));
}

TEST_F(P2pGroupChannelTest, CheckAndUpdateStaysInTheBand) {
    std::set<int> seen;
    for (int i = 0; i < 200; i++) {
        Device->P2p.GroupChannel = 36;
        const Channels list = {1, 6, 149};
        P2pCheckAndUpdateGroupChannel(A, Device, list.data(), (ULONG)list.size());
        seen.insert(Device->P2p.GroupChannel);
    }
    EXPECT_EQ(seen, (std::set<int>{36, 149}));
    // Listed: kept; an empty list changes nothing.
    Device->P2p.GroupChannel = 6;
    const Channels listed = {1, 6, 149};
    P2pCheckAndUpdateGroupChannel(A, Device, listed.data(), (ULONG)listed.size());
    EXPECT_EQ(Device->P2p.GroupChannel, 6);
    P2pCheckAndUpdateGroupChannel(A, Device, nullptr, 0);
    EXPECT_EQ(Device->P2p.GroupChannel, 6);
    // 2.4 GHz group, a list of 5 GHz and one unsupported 2.4 GHz channel: kept.
    const Channels other = {36, 14, 149};
    P2pCheckAndUpdateGroupChannel(A, Device, other.data(), (ULONG)other.size());
    EXPECT_EQ(Device->P2p.GroupChannel, 6);
}

TEST_F(P2pGroupChannelTest, ChannelListSupported) {
    const Channels none = {14, 165}, some = {14, 6}, empty = {};
    EXPECT_FALSE(P2pChannelListSupported(A, none.data(), (ULONG)none.size()));
    EXPECT_TRUE(P2pChannelListSupported(A, some.data(), (ULONG)some.size()));
    EXPECT_TRUE(P2pChannelListSupported(A, empty.data(), 0));
}

TEST_F(P2pGroupChannelTest, RunningGroupOwnerTakesItsChannelPlan) {
    struct Case {
        const char* what;
        UCHAR vht80, vhtWidth, htCap0;
        UCHAR channel, central, operating;
        UCHAR bandwidth, channelAfter, centralAfter, offset;   // offset: HT operation byte 1, bits 0-1
    };
    const Case cases[] = {
        {"secondary above", 0, 0, 0, 1, 3, 1, 1, 1, 3, 1},
        {"secondary below", 0, 0, 0, 40, 38, 40, 1, 40, 38, 3},
        {"20 MHz on the operating channel", 0, 0, 0, 6, 6, 11, 0, 11, 11, 0},
        {"a pair the adapter lacks (165)", 0, 0, 0, 161, 163, 161, 0, 161, 161, 0},
        {"80 MHz keeps its channels", 1, 1, 0, 36, 42, 36, 2, 36, 42, 0},
        {"80 MHz mark, VHT width 0: the HT 40 MHz bit", 1, 0, 0x02, 36, 38, 36, 1, 36, 38, 0},
    };
    PortSetSubMode(Device, PORT_SUBTYPE_P2P_GO);
    for (const Case& c : cases) {
        Device->P2p.Vht80 = c.vht80;
        Device->Go.VhtOperation[0] = c.vhtWidth;
        Device->Go.HtCapability[0] = c.htCap0;
        Device->Go.HtOperation[1] = 0x04;
        Device->P2p.Bandwidth = 9;
        Device->Channel = c.channel;
        Device->CentralChannel = c.central;
        Device->P2p.OperatingChannel = c.operating;
        // After an invitation request went out, as the transmit hand-over runs it.
        P2pBackToOpChannel(A, P(0));
        EXPECT_EQ(Device->P2p.Bandwidth, c.bandwidth) << c.what;
        EXPECT_EQ(Device->Channel, c.channelAfter) << c.what;
        EXPECT_EQ(Device->CentralChannel, c.centralAfter) << c.what;
        EXPECT_EQ(Device->Go.HtOperation[1] & 0x03, c.offset) << c.what;
        EXPECT_EQ(Device->Go.HtOperation[1] & 0x04, 0x04) << c.what;
    }
    // A device that runs no group is left as it is.
    PortSetSubMode(Device, PORT_SUBTYPE_P2P_DEVICE);
    Device->P2p.Vht80 = 0;
    Device->Channel = 1;
    Device->CentralChannel = 3;
    Device->P2p.Bandwidth = 0;
    P2pBackToOpChannel(A, P(0));
    EXPECT_EQ(Device->P2p.Bandwidth, 0);
    EXPECT_EQ(Device->CentralChannel, 3);
}

// The group owner's width and channels at its start: its own choice (20 MHz
// without a bandwidth request, 40 or 80 MHz above channel 14 with one,
// always 20 MHz on 2.4 GHz), or the connected station link it follows
// (its channel and width; never on a radar channel).  The beacon record
// takes the station EDCA set.
TEST_F(P2pGroupChannelTest, GroupOwnerWidthFollowsTheStationOrItsOwnRequest) {
    struct Case {
        const char* what;
        UCHAR operating;
        ULONG request;
        UCHAR staChannel, staCentral;   // 0: no station link
        USHORT linkHtWord;              // bit 0: the link runs 40 MHz
        UCHAR linkOffset;               // the link's secondary offset (1 above, 3 below)
        UCHAR linkVhtWidth;             // 255: no VHT link
        UCHAR linkVhtCentral;
        // Expected.
        UCHAR htFlag, channel, central, bandwidth, opByte1, cap40, vht80;
    };
    const Case cases[] = {
        {"own choice, no request: 20 MHz", 157, 0, 0, 0, 0, 0, 255, 0, 1, 157, 157, 0, 0, 0, 0},
        {"own choice, 40 MHz asked on 157: secondary above", 157, 1, 0, 0, 0, 0, 255, 0, 2, 157, 159, 1, 0x05, 1, 0},
        {"own choice, 40 MHz asked on 161: secondary below", 161, 1, 0, 0, 0, 0, 255, 0, 2, 161, 159, 1, 0x07, 1, 0},
        {"own choice, 80 MHz asked on 36", 36, 2, 0, 0, 0, 0, 255, 0, 2, 36, 42, 2, 0x05, 1, 1},
        {"own choice, 40 MHz asked on 140: 20 MHz only", 140, 1, 0, 0, 0, 0, 255, 0, 1, 140, 140, 0, 0, 0, 0},
        {"own choice on 2.4 GHz: 20 MHz", 6, 1, 0, 0, 0, 0, 255, 0, 1, 6, 6, 0, 0, 0, 0},
        {"follows a 40 MHz link on 36", 157, 0, 36, 38, 1, 1, 255, 0, 2, 36, 38, 1, 0x05, 1, 0},
        {"follows an 80 MHz link on 149", 157, 0, 149, 155, 1, 1, 1, 155, 2, 149, 155, 2, 0x05, 1, 1},
        {"follows a 20 MHz link on 6", 157, 0, 6, 6, 0, 0, 255, 0, 1, 6, 6, 0, 0, 0, 0},
        {"a link on radar channel 100 is not followed", 157, 0, 100, 102, 1, 1, 255, 0, 1, 157, 157, 0, 0, 0, 0},
    };
    PPORT_BLOCK go = GroupOwner(2);
    PPORT_BLOCK sta = P(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        go->HtCapable = 1;
        memset(go->HtCapabilityArea, 0, sizeof go->HtCapabilityArea);
        go->HtCapabilityArea[0] = 0x02;   // the port's own 40 MHz bit, which a 20 MHz group clears
        go->HtCapabilityArea[1] = 0x02;   // bit 9, cleared
        go->HtCapabilityArea[2] = 0x03;   // maximum A-MPDU exponent 3, spacing 0
        memset(go->HtInformationArea, 0, sizeof go->HtInformationArea);
        go->Go.OperatingChannel = c.operating;
        go->P2p.BandwidthRequest = c.request;
        go->P2p.Bandwidth = 0;
        if (c.staChannel != 0) {
            PortFlagsSet(sta, PORT_FLAG_STA_CONNECTED);
        } else {
            PortFlagsClear(sta, PORT_FLAG_STA_CONNECTED);
        }
        sta->Channel = c.staChannel;
        sta->CentralChannel = c.staCentral;
        A->Phy.HtActive = 1;
        A->Connect.ActiveHtWord = c.linkHtWord;
        A->Connect.ActiveHtByte = (UCHAR)(c.linkOffset << 5);
        A->Connect.ActiveVhtFlag = c.linkVhtWidth != 255 ? 1 : 0;
        memset(A->Connect.ActiveVhtOperation, 0, sizeof A->Connect.ActiveVhtOperation);
        A->Connect.ActiveVhtOperation[0] = c.linkVhtWidth;
        A->Connect.ActiveVhtOperation[1] = c.linkVhtCentral;
        P2pSetDefaultGOHt(A, go);
        EXPECT_EQ(go->P2p.GoHtFlag, c.htFlag);
        EXPECT_EQ(go->Go.HtFlag, c.htFlag);
        EXPECT_EQ(go->Channel, c.channel);
        EXPECT_EQ(go->CentralChannel, c.central);
        EXPECT_EQ(go->P2p.Bandwidth, c.bandwidth);
        EXPECT_EQ(go->Go.HtOperation[0], c.channel);
        EXPECT_EQ(go->Go.HtOperation[1] & 0x07, c.opByte1);
        EXPECT_EQ(go->Go.HtCapability[0] & 0x02, c.cap40 << 1);
        EXPECT_EQ(go->P2p.Vht80, c.vht80);
        if (c.vht80) {
            EXPECT_EQ(go->Go.VhtOperation[0], 1);
        }
        // Every group: the HT capability info's fixed bits, the A-MPDU
        // spacing of at least 5 with the port's exponent, MCS 0-7.
        EXPECT_EQ(go->Go.HtCapability[0] & 0xEC, 0xEC);
        EXPECT_EQ(go->Go.HtCapability[1] & 0x03, 0x01);
        EXPECT_EQ(go->Go.HtCapability[2] & 0x1F, (5 << 2) | 3);
        EXPECT_EQ(go->Go.HtCapability[3], 0xFF);
        EXPECT_EQ(go->Go.HtCapability[20] & 0x0C, 0x0C);
        // The station set for the clients.
        const EDCA_PARAMETERS& e = go->Go.BeaconEdca;
        EXPECT_EQ(e.Valid, 1);
        EXPECT_EQ(std::vector<int>(e.Aifsn, e.Aifsn + 4), (std::vector<int>{3, 7, 2, 2}));
        EXPECT_EQ(std::vector<int>(e.CwMin, e.CwMin + 4), (std::vector<int>{4, 4, 3, 2}));
        EXPECT_EQ(std::vector<int>(e.CwMax, e.CwMax + 4), (std::vector<int>{10, 10, 4, 3}));
        EXPECT_EQ(std::vector<int>(e.Txop, e.Txop + 4), (std::vector<int>{0, 0, 94, 47}));
        go->Go.HtSave.Valid = 0;
    }
    PortFlagsClear(sta, PORT_FLAG_STA_CONNECTED);
}

// A 20 MHz fall-back saves what the own choice had set; the stop puts it
// back, once.
TEST_F(P2pGroupChannelTest, TheStopPutsBackTheWidthTheFallBackSaved) {
    PPORT_BLOCK go = GroupOwner(2);
    go->HtCapable = 1;
    go->Go.OperatingChannel = 36;
    go->P2p.BandwidthRequest = 0;
    P2pSetDefaultGOHt(A, go);
    ASSERT_EQ(go->CentralChannel, 36);
    ASSERT_EQ(go->Go.HtSave.Valid, 1);
    P2pDefaultGOHtSaveRestore(go, 1);
    EXPECT_EQ(go->Channel, 36);
    EXPECT_EQ(go->CentralChannel, 38) << "the own choice's 40 MHz plan";
    EXPECT_EQ(go->Go.HtOperation[1] & 0x07, 0x05);
    EXPECT_EQ(go->P2p.GoHtFlag, 2);
    EXPECT_EQ(go->P2p.Bandwidth, 1);
    EXPECT_EQ(go->Go.HtSave.Valid, 0);
    go->CentralChannel = 36;
    P2pDefaultGOHtSaveRestore(go, 1);
    EXPECT_EQ(go->CentralChannel, 36) << "restored twice";
}

}  // namespace
