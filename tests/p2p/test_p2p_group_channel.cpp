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

}  // namespace
