// The access point towards its clients: a full table and the access control
// list refuse silently and leave the others alone; data from clients that
// are not associated is refused with the class 2 and class 3 answers;
// frames for a dozing client are parked (at most AP_PS_QUEUE_LIMIT) and
// released by PS-Poll and wake-up.
#include "ap/ap_peers_fixture.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace kqtest {
namespace {

using sim::air::ClientStation;

ULONG FreeEntries(PADAPTER_BLOCK a) {
    LOCK_STATE_EX st;
    ReadWriteLockAcquireRead(a->Mlme.MacTable.Lock, &st);
    ULONG n = a->Mlme.MacTable.FreeList.Count;
    ReadWriteLockRelease(a->Mlme.MacTable.Lock, &st);
    return n;
}

TEST_F(ApPeersTest, FullTableAndAccessListDropWithoutAnAnswer) {
    Open();
    ULONG free = FreeEntries(A());
    ASSERT_GT(free, 2u);
    std::vector<ClientStation*> all;
    for (ULONG i = 0; i < free + 2; i++) {
        ClientStation& c = Client((uint8_t)(0x20 + i));
        c.Authenticate();
        all.push_back(&c);
    }
    Run(50);
    for (ULONG i = 0; i < all.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i]->Received(MGMT_SUBTYPE_AUTH).size(), i < free ? 1u : 0u);
        EXPECT_EQ(Known(*all[i]), i < free);
    }
    // A listed station leaves a place; the others keep theirs.
    all[0]->Deauthenticate(3);
    Run();
    EXPECT_FALSE(Known(*all[0]));
    for (ULONG i = 1; i < free; i++) EXPECT_TRUE(Known(*all[i])) << i;
    all[free]->Authenticate();
    Run();
    EXPECT_EQ(all[free]->Received(MGMT_SUBTYPE_AUTH).size(), 1u);

    // Access list: policy 2 refuses the listed station, policy 1 admits only the listed.
    for (ULONG i = 1; i <= free; i++) all[i]->Deauthenticate(3);
    Run();
    ClientStation& refused = Client(0x70);
    ClientStation& admitted = Client(0x71);
    {
        MachineGate g(A());
        P0()->Ap.AclPolicy = 2;
        P0()->Ap.AclCount = 1;
        std::memcpy(P0()->Ap.Acl[0], refused.Address().b.data(), 6);
    }
    refused.Authenticate();
    admitted.Authenticate();
    Run();
    EXPECT_TRUE(refused.Received().empty());
    EXPECT_FALSE(Known(refused));
    EXPECT_EQ(admitted.Received(MGMT_SUBTYPE_AUTH).size(), 1u);
    ASSERT_EQ(Join(admitted).size() > 0, true);
    {
        MachineGate g(A());
        P0()->Ap.AclPolicy = 1;   // only `refused` is listed now
    }
    ClientStation& stranger = Client(0x72);
    stranger.Authenticate();
    Run();
    EXPECT_TRUE(stranger.Received().empty());
    // A refused association request is not answered either; the admitted client stays.
    admitted.Associate(ClientStation::AssocElements(kSsid));
    Run();
    EXPECT_TRUE(admitted.Received().empty());
    EXPECT_TRUE(Associated(admitted));
}

TEST_F(ApPeersTest, DataFromClientsNotAssociatedIsRefused) {
    Open();
    sim::air::MacAddress dest{{0x02, 0x77, 0, 0, 0, 1}};
    size_t before = station->Host().Datapath().ReceivedCount();
    // Authenticated only: a disassociation and a deauthentication, reason 7 each.
    ClientStation& authOnly = Client(1);
    authOnly.Authenticate();
    Run();
    ASSERT_EQ(authOnly.Received(MGMT_SUBTYPE_AUTH).size(), 1u);
    authOnly.Send(authOnly.Data(dest, 0x0800, Bytes(20, 1)));
    Run();
    auto got = authOnly.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][0], 0xA0);
    EXPECT_EQ(Le16At(got[0], 24), 7);
    EXPECT_EQ(got[1][0], 0xC0);
    EXPECT_EQ(Le16At(got[1], 24), 7);
    EXPECT_FALSE(Known(authOnly));
    // Unknown: a deauthentication with reason 6.
    ClientStation& unknown = Client(2);
    unknown.Send(unknown.Data(dest, 0x0800, Bytes(20, 2)));
    Run();
    got = unknown.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], 0xC0);
    EXPECT_EQ(Le16At(got[0], 24), 6);
    // Neither reached the host.
    EXPECT_EQ(station->Host().Datapath().ReceivedCount(), before);
}

class ApPowerSaveTest : public ApPeersTest {
protected:
    // A frame from the host to the client (from the DS), `tag` in its payload.
    Bytes ToClient(const ClientStation& c, uint8_t tag) {
        Bytes f = {0x08, 0x02, 0, 0};
        f.insert(f.end(), c.Address().b.begin(), c.Address().b.end());
        f.insert(f.end(), bssid.b.begin(), bssid.b.end());
        const uint8_t sa[6] = {0x02, 0x77, 0, 0, 0, 1};
        f.insert(f.end(), sa, sa + 6);
        f.push_back(0);
        f.push_back(0);
        Bytes llc = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
        f.insert(f.end(), llc.begin(), llc.end());
        for (int i = 0; i < 30; i++) f.push_back(tag);
        return f;
    }
    std::vector<uint8_t> Tags(ClientStation& c) {
        std::vector<uint8_t> tags;
        for (auto& f : c.Received(-2)) {
            if (f.size() > 40) tags.push_back(f.back());
        }
        return tags;
    }
};

TEST_F(ApPowerSaveTest, DozingClientGetsItsFramesOnPsPollAndWake) {
    Open();
    ClientStation& c = Client(1);
    ASSERT_FALSE(Join(c).empty());
    UCHAR wlan = 0;
    ASSERT_TRUE(Associated(c, &wlan));
    auto& dp = station->Host().Datapath();
    c.Send(c.NullData(true));
    Run();
    for (uint8_t i = 1; i <= 3; i++) dp.Queue({ToClient(c, i)});
    dp.Send(0, WDI_PEER_ANY, 0);
    Run();
    EXPECT_TRUE(Tags(c).empty()) << "frames sent to a dozing client";
    c.Send(c.PsPoll(wlan));
    Run();
    EXPECT_EQ(Tags(c), (std::vector<uint8_t>{1}));
    c.Send(c.NullData(false));
    Run();
    EXPECT_EQ(Tags(c), (std::vector<uint8_t>{2, 3}));
    // Awake: frames go at once.
    dp.Queue({ToClient(c, 4)});
    dp.Send(0, WDI_PEER_ANY, 0);
    Run();
    EXPECT_EQ(Tags(c), (std::vector<uint8_t>{4}));
}

TEST_F(ApPowerSaveTest, ClientThatNeverWakesHoldsAtMostTheLimit) {
    Open();
    ClientStation& c = Client(1);
    ASSERT_FALSE(Join(c).empty());
    auto& dp = station->Host().Datapath();
    c.Send(c.NullData(true));
    Run();
    const ULONG extra = 10;
    std::vector<PNET_BUFFER_LIST> lists;
    for (ULONG i = 0; i < AP_PS_QUEUE_LIMIT + extra; i++) {
        lists.push_back(dp.Queue({ToClient(c, (uint8_t)i)}));
        if (i % 8 == 7) dp.Send(0, WDI_PEER_ANY, 0);
    }
    dp.Send(0, WDI_PEER_ANY, 0);
    Run(50);
    // The oldest `extra` frames came back failed; the newest are parked.
    for (ULONG i = 0; i < lists.size(); i++) EXPECT_EQ(dp.CompletionsOf(lists[i]), i < extra ? 1u : 0u) << i;
    for (auto& done : dp.Completions()) EXPECT_NE(done.listStatus, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Tags(c).empty());
    // The client leaves: every parked frame goes back to the host.
    c.Disassociate(3);
    Run(50);
    for (ULONG i = 0; i < lists.size(); i++) EXPECT_EQ(dp.CompletionsOf(lists[i]), 1u) << i;
}

}  // namespace
}  // namespace kqtest
