// The originator's ADDBA retry and the BlockAckReq window move on a
// hand-built adapter (no chip): what the retry queues to the action-frame
// machine, when it gives up, and what a BAR does to an agreement's window.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Common/BlockAckReorder.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BaTable.h"
#include "Common/mlme/BssTable.h"
#include "mlme/mlme_fixture.h"

namespace kqtest {
namespace {

class BlockAckTest : public MlmeFixture {
protected:
    PMAC_TABLE_ENTRY peer[2] = {};
    void SetUp() override {
        MlmeFixture::SetUp();
        for (int i = 0; i < 2; i++) {
            const UCHAR mac[6] = {0x06, 0x11, 0x22, 0x33, 0x44, (UCHAR)(0xA0 + i)};
            peer[i] = MacTableInsertEntry(A, P(0), mac, 1);
            ASSERT_NE(peer[i], nullptr);
            peer[i]->BaBufferSize = 0x3F;
        }
        ASSERT_EQ(peer[0]->WlanIndex, 1);
    }
    void TearDown() override {
        MlmeQueueReset(&A->Mlme.Queue);
        MlmeSyncDeInitMacTab(P(0));
        MlmeFixture::TearDown();
    }
    PBA_ORIGINATOR_ENTRY Ori(ULONG i) { return &P(0)->Mlme.Ba.Ori[i]; }
    void Originator(ULONG i, PMAC_TABLE_ENTRY p, UCHAR tid, ULONG state, UCHAR tries) {
        *Ori(i) = BA_ORIGINATOR_ENTRY{};
        Ori(i)->WlanIndex = p->WlanIndex;
        Ori(i)->Tid = tid;
        Ori(i)->State = state;
        Ori(i)->TryCount = tries;
    }
    // The ADDBA requests queued, as their 12 bytes.
    std::vector<std::vector<UCHAR>> Addbas() {
        std::vector<std::vector<UCHAR>> out;
        for (auto* e : Queued()) {
            if (e->Machine == ACTION_STATE_MACHINE_ID && e->MsgType == 8) out.emplace_back(e->Msg, e->Msg + e->MsgLen);
        }
        return out;
    }
};

TEST_F(BlockAckTest, AddbaRetryCountsUpAndGivesUpAtTwentyFive) {
    Originator(1, peer[0], 5, BA_ORI_REQUESTED, 21);
    ORIBATimerTimeout(A, P(0));
    ORIBATimerTimeout(A, P(0));
    auto q = Addbas();
    ASSERT_EQ(q.size(), 2u);
    // WLAN index, address, block-ack parameter byte, 0 (2 bytes), TID, try count.
    std::vector<UCHAR> want = {1, 0x06, 0x11, 0x22, 0x33, 0x44, 0xA0, 0x3F, 0, 0, 5, 23};
    EXPECT_EQ(q[0], want);
    EXPECT_EQ(q[1][11], 25);
    // Twenty-five tries: the next pass gives up without a request.
    ORIBATimerTimeout(A, P(0));
    EXPECT_EQ(Addbas().size(), 2u);
    EXPECT_EQ(Ori(1)->State, BA_ORI_FREE);
    EXPECT_EQ(Ori(1)->TryCount, 1);
    // With re-setup in the capability word the TID is marked refused.
    Originator(1, peer[0], 3, BA_ORI_REQUESTED, 25);
    P(0)->Cfg.BaCapability = BA_SETTING_AUTO_RESETUP;
    ORIBATimerTimeout(A, P(0));
    EXPECT_EQ(Ori(1)->State, BA_ORI_WAIT_RESETUP);
    EXPECT_EQ(peer[0]->BaRefusedTids, 1u << 3);
}

TEST_F(BlockAckTest, AddbaToBeStartedDependsOnTheCipher) {
    struct Row {
        ULONG cipher;
        ULONG peerFlags;
        ULONG state;
        size_t queued;
    } rows[] = {
        {BSS_CIPHER_NONE, 0, BA_ORI_REQUESTED, 1},
        {BSS_CIPHER_CCMP, 0, BA_ORI_REQUESTED, 1},
        {BSS_CIPHER_TKIP, 0, BA_ORI_FREE, 0},
        {BSS_CIPHER_TKIP, MAC_PEER_FLAG_TERVAN, BA_ORI_REQUESTED, 1},
    };
    for (const Row& r : rows) {
        MlmeQueueReset(&A->Mlme.Queue);
        P(0)->Mlme.PairwiseCipher = r.cipher;
        peer[0]->PeerFlags = r.peerFlags;
        Originator(1, peer[0], 0, BA_ORI_TO_START, 0);
        ORIBATimerTimeout(A, P(0));
        EXPECT_EQ(Ori(1)->State, r.state) << r.cipher;
        EXPECT_EQ(Addbas().size(), r.queued) << r.cipher;
        if (r.queued == 1) {
            EXPECT_EQ(Addbas()[0][11], 1) << r.cipher;
        }
    }
    // Bits 17-18 of the capability word at 2: no retry at all.
    MlmeQueueReset(&A->Mlme.Queue);
    P(0)->Cfg.BaCapability = 2u << 17;
    Originator(1, peer[0], 0, BA_ORI_REQUESTED, 3);
    ORIBATimerTimeout(A, P(0));
    EXPECT_EQ(Ori(1)->TryCount, 3);
    EXPECT_TRUE(Addbas().empty());
}

TEST_F(BlockAckTest, AddbaWalkEndsAtAnEntryWithoutItsPeer) {
    Originator(1, peer[0], 0, BA_ORI_REQUESTED, 0);
    Originator(2, peer[1], 0, BA_ORI_REQUESTED, 0);
    Originator(3, peer[0], 1, BA_ORI_REQUESTED, 0);   // no peer of WLAN index 3: the walk stops here
    ORIBATimerTimeout(A, P(0));
    EXPECT_EQ(Addbas().size(), 2u);
    EXPECT_EQ(Ori(3)->TryCount, 0);
}

TEST_F(BlockAckTest, BarMovesTheWindow) {
    BATableInsertEntry(A, P(0), peer[0]->WlanIndex, 0, 0, 2, 64, 0, 1);
    PBA_RECIPIENT_ENTRY e = &P(0)->Mlme.Ba.Rec[peer[0]->BaRecIndex[2]];
    e->StartPending = 0;
    e->LastIndicated = 100;
    auto bar = [&](USHORT ssn, USHORT control, ULONG length = 20) {
        std::vector<UCHAR> f(24, 0);
        f[0] = 0x84;
        memcpy(&f[4], P(0)->OwnMacAddress, 6);
        memcpy(&f[10], peer[0]->Address, 6);
        f[16] = (UCHAR)control;
        f[17] = (UCHAR)(control >> 8);
        f[18] = (UCHAR)(ssn << 4);
        f[19] = (UCHAR)(ssn >> 4);
        return CntlEnqueueForRecv(A, P(0), 255, length, f.data());
    };
    const USHORT tid2 = (2 << 12) | 0x0004;
    EXPECT_TRUE(bar(90, tid2));    // behind: nothing changes
    EXPECT_EQ(e->LastIndicated, 100);
    EXPECT_TRUE(bar(150, tid2));
    EXPECT_EQ(e->LastIndicated, 149);
    EXPECT_EQ(peer[0]->LastIndSeq[2], 149);
    EXPECT_TRUE(bar(0, tid2));
    EXPECT_EQ(e->LastIndicated, 4095);
    EXPECT_FALSE(bar(10, tid2, 21));               // neither 20 bytes nor 20 and the FCS
    EXPECT_FALSE(bar(10, (USHORT)(8u << 12)));     // TID 8
    // The same SSN again with a bitmap but not compressed: ignored.
    EXPECT_TRUE(bar(300, tid2));
    EXPECT_FALSE(bar(300, (2 << 12) | 0x0010));
    A->AdapterFlags = ADAPTER_FLAG_HALTING;
    EXPECT_FALSE(bar(400, tid2));
    A->AdapterFlags = 0;
}

}  // namespace
}  // namespace kqtest
