// The host's WPA2 access point end to end: a station the access control
// list refuses and a station over the client table's limit get no answer
// at all (neither authentication nor association), the host hears nothing
// of them, and the stations that joined before go on passing data; a place
// that frees up takes the station that was over the limit.
#include <cstring>

#include "Common/ap/ApMlme.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "ap/ap_stations_fixture.h"

namespace kqtest {
namespace {

class ApStationsRefusedTest : public ApStationsTest {
protected:
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)station->Host().AdapterContext(); }
    // The client table's free entries, read under its lock.
    ULONG FreeEntries() {
        PADAPTER_BLOCK a = Adapter();
        LOCK_STATE_EX st;
        ReadWriteLockAcquireRead(a->Mlme.MacTable.Lock, &st);
        ULONG n = a->Mlme.MacTable.FreeList.Count;
        ReadWriteLockRelease(a->Mlme.MacTable.Lock, &st);
        return n;
    }
    // Nothing configures the list from outside the driver: the test sets it
    // on the access point's port under the machine gate.
    void SetAccessList(ULONG policy, const Client* listed) {
        MachineGate g(Adapter());
        PPORT_BLOCK p = ApPortOfAddress(Adapter(), bssid.b.data());
        ASSERT_NE(p, nullptr);
        p->Ap.AclPolicy = policy;
        p->Ap.AclCount = listed != nullptr ? 1 : 0;
        if (listed != nullptr) std::memcpy(p->Ap.Acl[0], listed->station->Address().b.data(), 6);
    }
    // The others still pass data both ways.
    void OthersGoOn(Client& a, Client& b, uint8_t tag) {
        const size_t before = session->Stations().at(a.Address()).toHost;
        Send(a, bssid, tag);
        ASSERT_TRUE(session->SendTo(b.Address(), kEtherType, Bytes(30, (uint8_t)(tag + 1))));
        Run(100);
        EXPECT_EQ(session->Stations().at(a.Address()).toHost, before + 1);
        EXPECT_EQ(TakeTags(b, bssid), (std::vector<uint8_t>{(uint8_t)(tag + 1)}));
    }
};

TEST_F(ApStationsRefusedTest, AccessListAndFullTableDropWithoutAnAnswer) {
    StartNetwork("KqSoftAp", "kq-soft-ap-wpa2");
    if (HasFatalFailure()) return;
    Client& a = AddClient(1);
    Client& b = AddClient(2);
    ASSERT_TRUE(Join(a)) << why;
    ASSERT_TRUE(Join(b)) << why;

    // Policy 2 refuses the listed station: no answer to its authentication
    // nor its association request, no entry, nothing for the host.
    Client& listed = AddClient(0x70);
    SetAccessList(2, &listed);
    listed.station->Authenticate();
    Run(50);
    EXPECT_TRUE(listed.station->Received(MGMT_SUBTYPE_AUTH).empty());
    listed.station->Associate(sim::air::ClientStation::AssocElements("KqSoftAp", true));
    Run(50);
    EXPECT_TRUE(listed.station->Received(MGMT_SUBTYPE_ASSOC_RSP).empty());
    EXPECT_EQ(session->Events().size(), 2u) << "the host heard of a refused station";
    OthersGoOn(a, b, 0x10);
    // Policy 1 admits only the listed station: now a stranger is the one refused.
    SetAccessList(1, &listed);
    Client& stranger = AddClient(0x71);
    stranger.station->Authenticate();
    Run(50);
    EXPECT_TRUE(stranger.station->Received(MGMT_SUBTYPE_AUTH).empty());
    SetAccessList(0, nullptr);

    // Over the limit: every free entry taken by a station that
    // authenticated, the next one gets no answer; the others go on.
    const ULONG free = FreeEntries();
    ASSERT_GT(free, 0u);
    std::vector<Client*> fillers;
    for (ULONG i = 0; i <= free; i++) fillers.push_back(&AddClient((uint8_t)(0x20 + i)));
    for (Client* f : fillers) f->station->Authenticate();
    Run(100);
    for (ULONG i = 0; i <= free; i++) {
        EXPECT_EQ(fillers[i]->station->Received(MGMT_SUBTYPE_AUTH).size(), i < free ? 1u : 0u) << "station " << i;
    }
    Client& over = *fillers.back();
    EXPECT_EQ(FreeEntries(), 0u);
    OthersGoOn(a, b, 0x20);
    EXPECT_EQ(session->Events().size(), 2u);
    // A place frees up: the station over the limit authenticates and joins.
    fillers[0]->station->Deauthenticate(3);
    Run(50);
    EXPECT_TRUE(Join(over)) << why;
    EXPECT_EQ(session->Events().size(), 3u);
    OthersGoOn(a, b, 0x30);
}

}  // namespace
}  // namespace kqtest

namespace kqtest {
namespace {

// A request the driver refuses (no RSN element on a WPA2 network) still
// reaches the host, which decides: its refusal goes on the air (status 17)
// and the station's entry goes; a station the host would accept keeps the
// driver's refusal.
TEST_F(ApStationsRefusedTest, ARefusedRequestReachesTheHost) {
    StartNetwork("KqSoftAp", "kq-soft-ap-wpa2");
    if (HasFatalFailure()) return;
    Client& plain = AddClient(1);
    plain.station->Authenticate();
    Run(20);
    ASSERT_EQ(plain.station->Received(MGMT_SUBTYPE_AUTH).size(), 1u);
    plain.station->Associate(sim::air::ClientStation::AssocElements("KqSoftAp", false));
    ASSERT_TRUE(RunUntil([&] { return !session->Events().empty(); }, 200)) << "the host heard nothing";
    EXPECT_EQ(session->Events()[0].kind, sim::HostApSession::Event::Kind::Refused);
    EXPECT_EQ(session->Events()[0].address, plain.Address());
    Run(50);
    auto rsp = plain.station->Received(MGMT_SUBTYPE_ASSOC_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    ASSERT_GE(rsp[0].size(), 30u);
    EXPECT_EQ(rsp[0][26] | (rsp[0][27] << 8), 17) << "the host's refusal";
    {
        MachineGate g(Adapter());
        EXPECT_EQ(MacTableLookup(Adapter(), ApPortOfAddress(Adapter(), bssid.b.data()), plain.station->Address().b.data()),
                  nullptr);
    }
    // The network goes on: a WPA2 station joins.
    Client& a = AddClient(2);
    EXPECT_TRUE(Join(a)) << why;
}

}  // namespace
}  // namespace kqtest
