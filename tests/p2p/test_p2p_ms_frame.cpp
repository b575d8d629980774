// The host-driven frame makers and the send-completion bookkeeping on a
// hand-built adapter: the GO negotiation frames' operating channel and
// channel list while the station is connected, the band preference's
// channel 157, the bare 32-byte provision discovery response, which
// pending bits a completion consumes and which state a failed send leaves,
// and the invitation's channel beside a running group.
// Channel attribute bodies are the Part's literal bytes ("GL", 4, class,
// channel).
#include <gtest/gtest.h>

#include <cstring>

#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pMsFrame.h"
#include "p2p/p2p_ie_fixture.h"
#include "platform/wdi/WdiAdapterServices.h"

namespace kqtest {
namespace {

const Bytes kPeer = {0x02, 0x77, 0x00, 0x00, 0x00, 0x09};

// The body of attribute `id` in the frame's P2P element(s), empty when absent.
Bytes Attribute(const Bytes& frame, uint8_t id) {
    Bytes attrs;
    for (size_t at = 32; at + 2 <= frame.size();) {
        size_t len = frame[at + 1];
        if (frame[at] == 221 && len >= 4 && frame[at + 2] == 0x50 && frame[at + 5] == 0x09) {
            attrs.insert(attrs.end(), frame.begin() + (long)at + 6, frame.begin() + (long)(at + 2 + len));
        }
        at += 2 + len;
    }
    for (size_t at = 0; at + 3 <= attrs.size();) {
        size_t len = attrs[at + 1] | (attrs[at + 2] << 8);
        if (attrs[at] == id) return Bytes(attrs.begin() + (long)at + 3, attrs.begin() + (long)(at + 3 + len));
        at += 3 + len;
    }
    return {};
}

// The channels of a Channel List body.
Bytes Channels(const Bytes& body) {
    Bytes out;
    for (size_t at = 3; at + 2 <= body.size();) {
        size_t n = body[at + 1];
        out.insert(out.end(), body.begin() + (long)at + 2, body.begin() + (long)(at + 2 + n));
        at += 2 + n;
    }
    return out;
}

class P2pMsFrameTest : public P2pIeFixture {
protected:
    void SetUp() override {
        P2pIeFixture::SetUp();
        const UCHAR channels[] = {1, 6, 11, 36, 40};
        CHANNEL_LIST& l = A->RegDomain.ChannelList;
        l.Count = 0;
        for (UCHAR c : channels) {
            l.Entries[l.Count].Channel = c;
            l.Entries[l.Count].Band = c <= 14 ? DOMAIN_BAND_2G : DOMAIN_BAND_5G;
            l.Count++;
        }
    }
    void StationOn(UCHAR channel) {
        A->Ports[0]->Channel = channel;
        PortFlagsSet(A->Ports[0], PORT_FLAG_STA_CONNECTED);
    }
    Bytes Make(int kind) {
        Bytes out(2048);
        ULONG n = 0;
        const UCHAR* intf = Device->OwnMacAddress;
        switch (kind) {
        case 0: P2pMsMakeGONegoReq(A, Device, kPeer.data(), 5, 7, 1, intf, 0, out.data(), &n, 2048); break;
        case 1: P2pMsMakeGONegoRsp(A, Device, kPeer.data(), 5, 0, 3, 0, intf, FALSE, nullptr, 0, out.data(), &n, 2048); break;
        default: P2pMsMakeProvDiscoRsp(A, Device, kPeer.data(), 5, out.data(), &n, 2048); break;
        }
        out.resize(n);
        return out;
    }
};

TEST_F(P2pMsFrameTest, WithTheStationOnChannel36TheRequestProposesItAndTheResponseListsItAlone) {
    StationOn(36);
    Bytes req = Make(0);
    ASSERT_GT(req.size(), 32u);
    EXPECT_EQ(req[30], 0) << "subtype";
    EXPECT_EQ(req[31], 5) << "token";
    EXPECT_EQ(Attribute(req, 17), (Bytes{'G', 'L', 0x04, 115, 36}));
    EXPECT_EQ(Attribute(req, 4), (Bytes{7 << 1 | 1})) << "intent and tie-breaker";
    EXPECT_EQ(Channels(Attribute(req, 11)), (Bytes{1, 6, 11, 36, 40})) << "every channel of the adapter";
    Bytes rsp = Make(1);
    EXPECT_EQ(Attribute(rsp, 0), (Bytes{0}));
    EXPECT_EQ(Channels(Attribute(rsp, 11)), (Bytes{36}));
    EXPECT_EQ(Bytes(rsp.begin() + 16, rsp.begin() + 22), Bytes(Device->OwnMacAddress, Device->OwnMacAddress + 6))
        << "a response's address 3 is the port's own";
}

TEST_F(P2pMsFrameTest, TheBandPreferenceNamesChannel157WithoutAnOperatingChannel) {
    A->Registry.Working.AutoWfdBandEnable = 1;
    Device->P2p.OperatingChannel = 0;
    EXPECT_EQ(Attribute(Make(0), 17), (Bytes{'G', 'L', 0x04, 124, 157}));
}

TEST_F(P2pMsFrameTest, CompletionsConsumeTheirBitsAndAFailedSendEndsOnlyARunningExchange) {
    // A provision discovery response the host gives no elements is the bare
    // header: its send still completes.
    Bytes pd = Make(2);
    ASSERT_EQ(pd.size(), 32u);
    UCHAR id = 0;
    P2pMsAckRequiredCheck(A, Device, pd.data(), (ULONG)pd.size(), &id);
    EXPECT_EQ(id, P2P_MS_TX_STATUS_ID);
    EXPECT_EQ(Device->P2pMs.PendingFrameMask, (LONG)P2P_MS_PENDING_PROVISION_RSP);
    ossim::ClearTrace();
    P2pMsIndicateFrameSendComplete(A, Device, pd.data(), (ULONG)pd.size(), STATUS_SUCCESS);
    EXPECT_EQ(Device->P2pMs.PendingFrameMask, 0);
    bool completed = false;
    for (const std::string& l : ossim::TraceLines()) completed |= l.find("subtype 8 complete") != std::string::npos;
    EXPECT_TRUE(completed);

    // The send task's own mark alone is consumed by a GO negotiation request.
    Bytes req = Make(0);
    Device->P2pMs.PendingFrameMask = (LONG)P2P_MS_TASK_GO_NEG_REQ;
    Device->Wdi.P2p.MsState = P2pMs_STATE_FORMATION;
    P2pMsIndicateFrameSendComplete(A, Device, req.data(), (ULONG)req.size(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Device->P2pMs.PendingFrameMask, 0);
    EXPECT_EQ(Device->Wdi.P2p.MsState, (ULONG)P2pMs_STATE_IDLE) << "a failed send ends the exchange";

    // In the provisioning state a failed send changes nothing.
    Device->P2pMs.PendingFrameMask = (LONG)P2P_MS_PENDING_GO_NEG_REQ;
    Device->Wdi.P2p.MsState = P2pMs_STATE_PROVISIONING;
    P2pMsIndicateFrameSendComplete(A, Device, req.data(), (ULONG)req.size(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Device->Wdi.P2p.MsState, (ULONG)P2pMs_STATE_PROVISIONING);

    // Nothing pending for the subtype: nothing is indicated.
    ossim::ClearTrace();
    Device->P2pMs.PendingFrameMask = (LONG)P2P_MS_PENDING_INVITE_REQ;
    P2pMsIndicateFrameSendComplete(A, Device, req.data(), (ULONG)req.size(), STATUS_SUCCESS);
    EXPECT_EQ(Device->P2pMs.PendingFrameMask, (LONG)P2P_MS_PENDING_INVITE_REQ);
    for (const std::string& l : ossim::TraceLines()) EXPECT_EQ(l.find(" complete, status"), std::string::npos) << l;
}

TEST_F(P2pMsFrameTest, FramesOtherThanTheHostsExchangesAskForNoStatus) {
    Bytes req = Make(0);
    struct {
        const char* name;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"device discoverability request", 30, 5},
        {"another category", 24, 7},
        {"another OUI type", 29, 0x0A},
    };
    for (const auto& c : cases) {
        Bytes f = req;
        f[c.at] = c.value;
        Device->P2pMs.PendingFrameMask = 0;
        UCHAR id = 0xEE;
        P2pMsAckRequiredCheck(A, Device, f.data(), (ULONG)f.size(), &id);
        EXPECT_EQ(id, 0) << c.name;
        EXPECT_EQ(Device->P2pMs.PendingFrameMask, 0) << c.name;
    }
    UCHAR id = 0;
    P2pMsAckRequiredCheck(A, Device, req.data(), 31, &id);
    EXPECT_EQ(id, 0) << "a frame cut before its token";
}

TEST_F(P2pMsFrameTest, AnInvitationBesideARunningGroupNamesThatGroupsChannel) {
    P2P_MS_INVITE_RECORD invite = {};
    invite.DialogToken = 9;
    memcpy(invite.PeerAddress, kPeer.data(), 6);
    auto inviteChannel = [&] {
        Bytes out(2048);
        ULONG n = 0;
        P2pMsMakeInviteReq(A, Device, &invite, out.data(), &n, 2048);
        out.resize(n);
        return Attribute(out, 17);
    };
    Device->P2p.GroupChannel = 1;
    Device->P2p.OperatingChannel = 1;
    // No group runs: the device's own group channel.
    DeriveGroupOperatingChannel(A, Device);
    EXPECT_EQ(inviteChannel(), (Bytes{'G', 'L', 0x04, 81, 1}));
    // Two groups: the lower-numbered port's, whose channel the host gave.
    PPORT_BLOCK first = AddPort(2, PORT_TYPE_P2P_GO, PORT_SUBTYPE_P2P_GO);
    PPORT_BLOCK second = AddPort(3, PORT_TYPE_P2P_GO, PORT_SUBTYPE_P2P_GO);
    first->Go.GroupOperatingChannel = 11;
    first->Go.OperatingChannel = 11;
    second->Go.GroupOperatingChannel = 36;
    DeriveGroupOperatingChannel(A, Device);
    EXPECT_EQ(Device->P2p.GroupChannel, 11);
    EXPECT_EQ(Device->P2p.OperatingChannel, 11);
    EXPECT_EQ(inviteChannel(), (Bytes{'G', 'L', 0x04, 81, 11}));
    // A group owner that has no channel yet lends nothing.
    first->Go.GroupOperatingChannel = 0;
    first->Go.OperatingChannel = 0;
    first->P2p.GroupChannel = 0;
    Device->P2p.GroupChannel = 6;
    DeriveGroupOperatingChannel(A, Device);
    EXPECT_EQ(Device->P2p.GroupChannel, 6);
}

}  // namespace
}  // namespace kqtest
