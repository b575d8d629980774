// The public-action send machine of a Wi-Fi Direct port, run command by
// command as the P2P command thread runs it: a send, the resend after a
// report without ACK, the ACK, the host's time limit, the peer's answer
// completing the send (only from the peer the frame went to), the resend
// limit, frames it does not send, and a reset while a frame is pending.
#include "Common/p2p/P2pPublicActionSm.h"

#include <string>

#include "Common/FwNeighbours.h"
#include "Common/InternalCmd.h"
#include "p2p/p2p_ie_fixture.h"
#include "support/standin_trace.h"

namespace kqtest {
namespace {

const Bytes kPeer = {0x02, 0x77, 0x00, 0x00, 0x00, 0x09};
const Bytes kStranger = {0x02, 0x77, 0x00, 0x00, 0x00, 0x0A};

Bytes PublicAction(const Bytes& a1, const Bytes& a2, uint8_t subtype, uint8_t token) {
    return Concat({{0xD0, 0x00, 0x00, 0x00}, a1, a2, a2, {0x10, 0x00}, {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09},
                   {subtype, token}, {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x00}});
}

class P2pPublicActionSmTest : public P2pIeFixture {
protected:
    Bytes Own;

    void SetUp() override {
        P2pIeFixture::SetUp();
        Own = Bytes(Device->OwnMacAddress, Device->OwnMacAddress + 6);
        P2pPublicActionFrameReset(Device);
    }
    void TearDown() override {
        FreeOutgoing();
        P2pIeFixture::TearDown();
    }
    void FreeOutgoing() {
        free(Device->P2pSendBuffer);
        Device->P2pSendBuffer = nullptr;
        Device->P2pSendBufferLength = 0;
    }
    // What the WDI send task does: the frame, its token and the send command.
    void HostSends(uint8_t subtype, uint8_t token) {
        FreeOutgoing();
        Bytes f = PublicAction(kPeer, Own, subtype, token);
        Device->P2pSendBuffer = static_cast<PUCHAR>(malloc(f.size()));
        memcpy(Device->P2pSendBuffer, f.data(), f.size());
        Device->P2pSendBufferLength = (ULONG)f.size();
        Device->P2pAction.OutgoingDialogToken = token;
        MlmeP2pMsPublicActionFrameSend(A, Device, subtype);
        RunP2p();
    }
    // Runs the P2P commands queued so far (and those they queue).
    std::vector<ULONG> RunP2p() {
        std::vector<ULONG> ids;
        PINTERNAL_CMD c;
        while ((c = KqDequeueInternalCmd(&A->P2p->CmdQueue)) != nullptr) {
            ids.push_back(c->Id);
            (void)P2pPublicActionCommand(A, A->Ports[c->PortNumber], c->Id, c->Data, c->Length);
            KqReturnInternalCmdBuffer(A, c);
        }
        return ids;
    }
    void Receive(const Bytes& frame) {
        auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
        e->PortNum = Device->PortNumber;
        e->MsgLen = (ULONG)frame.size();
        memcpy(e->Msg, frame.data(), frame.size());
        MlmeP2pMsPublicActionFrameSignalRecv(A, e);
        free(e);
        RunP2p();
    }
    // The firmware's transmit report: without ACK the frame goes again.
    void TxDone(bool acked) {
        if (acked) {
            ASSERT_TRUE(NT_SUCCESS(KQEnqueueInternalCmd(A, Device, P2P_CMD_PUBLIC_ACTION_ACKED, nullptr, 0)));
        } else {
            MlmeP2pMsPublicActionFrameSend(A, Device, Device->P2pAction.PendingSubtype);
        }
        RunP2p();
    }
    // The host's send completions and the frames handed up, in order.
    std::vector<std::string> HostSaw() {
        std::vector<std::string> out;
        for (const std::string& line : ossim::TraceLines()) {
            if (line.find("P2pMsIndicateFrameSendComplete: ") != std::string::npos &&
                line.find(" complete, status ") != std::string::npos) {
                out.push_back("complete " + line.substr(line.find("status ") + 7, 10));
            } else if (line.find("P2pMsIndicatePublicActionFrame: ") != std::string::npos) {
                out.push_back("indicate " + line.substr(line.find("subtype ") + 8, 1));
            }
        }
        return out;
    }
    const P2P_PUBLIC_ACTION_SM& Sm() { return Device->P2pAction; }
};

using Seen = std::vector<std::string>;

TEST_F(P2pPublicActionSmTest, ResendAfterNoAckThenTheAckCompletes) {
    HostSends(P2P_GO_NEGO_REQ, 5);
    EXPECT_EQ(Sm().State, P2P_WAIT_ACK_STATE);
    EXPECT_EQ(Sm().PendingSubtype, P2P_GO_NEGO_REQ);
    TxDone(false);
    EXPECT_EQ(Sm().State, P2P_WAIT_ACK_STATE);
    EXPECT_EQ(Sm().PendingSubtype, P2P_GO_NEGO_REQ);
    EXPECT_TRUE(HostSaw().empty());
    TxDone(true);
    EXPECT_EQ(HostSaw(), (Seen{"complete 0x00000000"}));
    EXPECT_EQ(Sm().State, P2P_NULL_STATE);
    EXPECT_EQ(Sm().PendingSubtype, P2P_SUBTYPE_NONE);
    EXPECT_EQ(Sm().CompletedSubtype, P2P_GO_NEGO_REQ);
    // A late second ACK completes nothing more.
    TxDone(true);
    EXPECT_EQ(HostSaw().size(), 1u);
}

TEST_F(P2pPublicActionSmTest, TimeLimitFailsTheSendAndTheNextOneStartsClean) {
    // A privilege held for another port's BSS is not the send's.
    A->FwEvent.Grant.GrantFlag.Store(1);
    A->FwEvent.Grant.BssIndex = 3;
    HostSends(P2P_INVITE_REQ, 9);
    P2pPublicActionFrameSendTaskTimeoutCallback(nullptr, Device, nullptr, nullptr);
    RunP2p();
    EXPECT_EQ(HostSaw(), (Seen{"complete 0xc0000001"}));
    EXPECT_EQ(Sm().PendingSubtype, P2P_SUBTYPE_NONE);
    EXPECT_EQ(Sm().State, P2P_NULL_STATE);
    EXPECT_EQ(A->FwEvent.Grant.GrantFlag.Load(), 1);
    // The ACK that comes too late finds nothing to complete; the next send
    // reports its own outcome.
    TxDone(true);
    HostSends(P2P_INVITE_REQ, 10);
    TxDone(true);
    EXPECT_EQ(HostSaw(), (Seen{"complete 0xc0000001", "complete 0x00000000"}));
}

TEST_F(P2pPublicActionSmTest, ThePeersAnswerCompletesFirstThenGoesUp) {
    HostSends(P2P_PROVISION_REQ, 33);
    Receive(PublicAction(Own, kPeer, P2P_PROVISION_RSP, 33));
    EXPECT_EQ(HostSaw(), (Seen{"complete 0x00000000", "indicate 8"}));
    EXPECT_EQ(Sm().State, P2P_NULL_STATE);
    EXPECT_EQ(Sm().CompletedSubtype, P2P_PROVISION_REQ);
}

TEST_F(P2pPublicActionSmTest, OnlyThePeerItWentToCompletesTheSend) {
    HostSends(P2P_PROVISION_REQ, 33);
    // Another device's frame with the same token, and a frame for another
    // address: neither proves that ours arrived.
    Receive(PublicAction(Own, kStranger, P2P_PROVISION_RSP, 33));
    Receive(PublicAction(kStranger, kPeer, P2P_GO_NEGO_REQ, 33));
    EXPECT_EQ(HostSaw(), (Seen{"indicate 8"}));
    EXPECT_EQ(Sm().PendingSubtype, P2P_PROVISION_REQ);
    // Our own frame heard back is ignored.
    Receive(PublicAction(kPeer, Own, P2P_PROVISION_RSP, 33));
    EXPECT_EQ(HostSaw().size(), 1u);
    TxDone(true);
    EXPECT_EQ(HostSaw(), (Seen{"indicate 8", "complete 0x00000000"}));
}

TEST_F(P2pPublicActionSmTest, ThePeersAnswerBeforeTheAck) {
    HostSends(P2P_GO_NEGO_REQ, 4);
    ossim::ClearTrace();
    // The response (another subtype, another token) arrives first.
    Receive(PublicAction(Own, kPeer, P2P_GO_NEGO_RSP, 7));
    EXPECT_EQ(HostSaw(), (Seen{"complete 0x00000000", "indicate 1"}));
    EXPECT_EQ(Sm().PendingSubtype, P2P_SUBTYPE_NONE);
}

TEST_F(P2pPublicActionSmTest, ResendLimitReportsAFailure) {
    HostSends(P2P_INVITE_RSP, 2);
    // A frame of the pending subtype makes the machine send again, 15 times.
    const Bytes again = PublicAction(kStranger, kPeer, P2P_INVITE_RSP, 2);
    for (int i = 0; i < 15; i++) {
        Receive(again);
        ASSERT_EQ(Sm().State, P2P_WAIT_ACK_STATE) << i;
        ASSERT_EQ(Sm().ResendCount, i + 1);
    }
    EXPECT_TRUE(HostSaw().empty());
    Receive(again);
    EXPECT_EQ(HostSaw(), (Seen{"complete 0xc0000001"}));
    EXPECT_EQ(Sm().State, P2P_NULL_STATE);
    EXPECT_EQ(Sm().PendingSubtype, P2P_SUBTYPE_NONE);
    EXPECT_EQ(Sm().ResendCount, 0);
}

TEST_F(P2pPublicActionSmTest, DiscoverabilityFramesAreNotSent) {
    for (ULONG subtype : {P2P_DEV_DISC_REQ, P2P_DEV_DISC_RSP, 9u}) {
        SCOPED_TRACE((int)subtype);
        HostSends((uint8_t)subtype, 1);
        EXPECT_EQ(Sm().State, P2P_NULL_STATE);
        EXPECT_EQ(Sm().PendingSubtype, P2P_SUBTYPE_NONE);
    }
    EXPECT_TRUE(HostSaw().empty());
    // The machine still answers what comes in.
    Receive(PublicAction(Own, kPeer, P2P_INVITE_REQ, 3));
    EXPECT_EQ(HostSaw(), (Seen{"indicate 3"}));
}

TEST_F(P2pPublicActionSmTest, NoOutgoingFrameLeavesTheMachineIdle) {
    MlmeP2pMsPublicActionFrameSend(A, Device, P2P_GO_NEGO_CONFIRM);
    RunP2p();
    EXPECT_EQ(Sm().State, P2P_NULL_STATE);
    EXPECT_EQ(Sm().PendingSubtype, P2P_SUBTYPE_NONE);
}

TEST_F(P2pPublicActionSmTest, ResetInTheMiddleDropsThePendingSend) {
    HostSends(P2P_GO_NEGO_RSP, 6);
    TxDone(false);
    P2pPublicActionFrameReset(Device);
    EXPECT_EQ(Sm().State, P2P_NULL_STATE);
    EXPECT_EQ(Sm().PendingSubtype, P2P_SUBTYPE_NONE);
    EXPECT_EQ(Sm().CompletedSubtype, P2P_SUBTYPE_NONE);
    EXPECT_EQ(Sm().Signal, P2P_SIGNAL_NONE);
    // The old send's ACK and the peer's answer to it complete nothing.
    TxDone(true);
    Receive(PublicAction(Own, kPeer, P2P_GO_NEGO_CONFIRM, 6));
    EXPECT_EQ(HostSaw(), (Seen{"indicate 2"}));
}

TEST_F(P2pPublicActionSmTest, FirmwareGivingUpFailsTheSend) {
    HostSends(P2P_GO_NEGO_CONFIRM, 8);
    MlmeP2pMsPublicActionFrameSendFailed(A, Device);
    RunP2p();
    EXPECT_EQ(HostSaw(), (Seen{"complete 0xc0000001"}));
}

TEST_F(P2pPublicActionSmTest, GoNegotiationResponseChoosesTheGroupChannel) {
    // Channel List {US, class 81: 1, 6, 11} in the peer's response.
    Bytes rsp = Concat({{0xD0, 0x00, 0x00, 0x00}, Own, kPeer, kPeer, {0x10, 0x00},
                        {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, P2P_GO_NEGO_RSP, 4},
                        {0xDD, 0x0F, 0x50, 0x6F, 0x9A, 0x09, 0x0B, 0x08, 0x00, 'U', 'S', 0x04, 81, 3, 1, 6, 11}});
    Device->P2p.GroupChannel = 6;
    A->Registry.Working.AutoWfdBandEnable = 1;
    // A station connected outside channels 12-14 keeps the group channel as it is.
    PortFlagsSet(P(0), PORT_FLAG_STA_CONNECTED);
    P(0)->Channel = 36;
    MlmeP2pReceGoNegoRspAction(A, Device, rsp.data(), (ULONG)rsp.size());
    EXPECT_EQ(Device->P2pAction.OperatingChannelChosen, 0);
    PortFlagsClear(P(0), PORT_FLAG_STA_CONNECTED);
    // The adapter has 1 to 11: of a 2.4 GHz list with 11, 11.
    NdisAllocateSpinLock(&A->RegDomain.ChannelListLock);
    for (UCHAR c = 1; c <= 11; c++) A->RegDomain.ChannelList.Entries[A->RegDomain.ChannelList.Count++].Channel = c;
    MlmeP2pReceGoNegoRspAction(A, Device, rsp.data(), (ULONG)rsp.size());
    EXPECT_EQ(Device->P2pAction.OperatingChannelChosen, 1);
    EXPECT_EQ(Device->P2p.GroupChannel, 11);
    EXPECT_EQ(Device->P2p.OperatingChannel, 11);
    // 32 bytes or fewer, or the keyword off: nothing.
    Device->P2pAction.OperatingChannelChosen = 0;
    MlmeP2pReceGoNegoRspAction(A, Device, rsp.data(), 32);
    A->Registry.Working.AutoWfdBandEnable = 0;
    MlmeP2pReceGoNegoRspAction(A, Device, rsp.data(), (ULONG)rsp.size());
    EXPECT_EQ(Device->P2pAction.OperatingChannelChosen, 0);
    NdisFreeSpinLock(&A->RegDomain.ChannelListLock);
}

// A peer's frame above the 1,024 bytes of a command's data (a GO
// negotiation request with long WPS and display elements) still reaches the
// host, once; a second one while the first waits is dropped, not mixed in.
TEST_F(P2pPublicActionSmTest, AFrameOverTheCommandDataSizeIsStillHandedUp) {
    Bytes big = PublicAction(Own, kPeer, P2P_GO_NEGO_REQ, 3);
    for (int i = 0; i < 6; i++) {
        big.push_back(0xDD);
        big.push_back(250);
        big.insert(big.end(), 250, (uint8_t)i);
    }
    ASSERT_GT(big.size(), (size_t)INTERNAL_CMD_DATA_SIZE);
    auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
    e->PortNum = Device->PortNumber;
    e->MsgLen = (ULONG)big.size();
    memcpy(e->Msg, big.data(), big.size());
    MlmeP2pMsPublicActionFrameSignalRecv(A, e);
    MlmeP2pMsPublicActionFrameSignalRecv(A, e);   // the slot is taken: dropped
    free(e);
    RunP2p();
    EXPECT_EQ(HostSaw(), (Seen{"indicate 0"}));
    // The slot is free again for the next one.
    Receive(big);
    EXPECT_EQ(HostSaw(), (Seen{"indicate 0", "indicate 0"}));
}

TEST_F(P2pPublicActionSmTest, NamesForTraces) {
    EXPECT_STREQ(P2pGetSignalName(0), "GO_NEGOCIATION_REQ");
    EXPECT_STREQ(P2pGetSignalName(8), "P2P_PROVISION_RSP");
    EXPECT_STREQ(P2pGetSignalName(100), "P2P_GOT_ACK");
    EXPECT_STREQ(P2pGetSignalName(9), "P2P_SIGNAL_UNKNOWN");
    EXPECT_STREQ(P2pGetPublicActionStateName(104), "P2P_WAIT_RSP_STATE");
    EXPECT_STREQ(P2pGetPublicActionStateName(7), "P2P_STATE_UNKNOWN");
}

}  // namespace
}  // namespace kqtest

// The same machine on the running driver: the chip model reports each copy
// of the frame with transmit-status id 100, the first two unacknowledged.
#include <mutex>

#include "support/station_fixture.h"

namespace kqtest {
namespace {

class P2pPublicActionEndToEnd : public StationTest {
protected:
    std::mutex mu;
    int publicActions = 0;

    void SetUp() override {
        sim::World w;
        w.name = "public action";
        w.accessPoints.push_back(OpenAp("ap", "KqHome", 0x50, 1, sim::air::Channel::Ghz24(6), 4));
        OpenStation(w);
        station->Air().Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            if (f.frame.size() > 30 && f.frame[0] == 0xD0 && f.frame[24] == 4 && f.frame[25] == 9) {
                std::lock_guard<std::mutex> g(mu);
                publicActions++;
            }
        });
    }
    void TearDown() override {
        if (station) station->Air().Medium().SetTap(nullptr);
        StationTest::TearDown();
    }
    bool WaitTrace(const std::string& text) {
        for (int i = 0; i < 200; i++) {
            if (ossim::TraceContains(text)) return true;
            ossim::SleepFor100ns(10'000);
        }
        return false;
    }
};

TEST_F(P2pPublicActionEndToEnd, UnacknowledgedCopiesAreSentAgainUntilTheAck) {
    PPORT_BLOCK port = A()->Ports[0];
    Bytes own(port->OwnMacAddress, port->OwnMacAddress + 6);
    Bytes f = PublicAction(kPeer, own, P2P_GO_NEGO_REQ, 21);
    {
        MachineGate g(A());
        P2pPublicActionFrameReset(port);
        port->P2pSendBuffer = static_cast<PUCHAR>(malloc(f.size()));
        memcpy(port->P2pSendBuffer, f.data(), f.size());
        port->P2pSendBufferLength = (ULONG)f.size();
        port->P2pAction.OutgoingDialogToken = 21;
        // The transmit reports name no port: they go to the current Wi-Fi
        // Direct port.
        A()->P2p->DevicePort = port;
    }
    const int fault = station->Chip().FaultUnacknowledged(2);
    ossim::ClearTrace();
    MlmeP2pMsPublicActionFrameSend(A(), port, P2P_GO_NEGO_REQ);
    EXPECT_TRUE(WaitTrace("GO_NEGOCIATION_REQ send complete, status 0x00000000"));
    EXPECT_EQ(station->Chip().FaultFired(fault), 2);
    for (int i = 0; i < 50; i++) {
        {
            std::lock_guard<std::mutex> g(mu);
            if (publicActions >= 3) break;
        }
        ossim::SleepFor100ns(10'000);
    }
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(publicActions, 3);
    }
    MachineGate g(A());
    A()->P2p->DevicePort = nullptr;
    free(port->P2pSendBuffer);
    port->P2pSendBuffer = nullptr;
    port->P2pSendBufferLength = 0;
}

}  // namespace
}  // namespace kqtest
