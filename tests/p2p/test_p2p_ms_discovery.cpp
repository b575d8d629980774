// A host discover task on the Wi-Fi Direct device port: the frames the
// discovery records keep, the request's device and type filter, the devices
// reported, and the end of the task (budget spent, abort, dot11 reset, tear
// down) with its one completion.
#include <string>

#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pTables.h"
#include "p2p/p2p_ie_fixture.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace kqtest {
namespace {

// The device address and the interface address of one peer differ in the last byte only, so a
// mix-up of the two shows in the record's view.
const UCHAR kPeerDev[6] = {0x02, 0xD0, 0x00, 0x00, 0x00, 0x01};
const UCHAR kPeerIf[6] = {0x02, 0xD0, 0x00, 0x00, 0x00, 0x81};

// A beacon or probe response with literal fixed fields: timestamp (8),
// beacon interval 100 (0x0064), capability 0x0431 (ESS, privacy, short
// slot), then `elements`.
Bytes Frame(uint8_t subtype, const Bytes& elements) {
    // The first parameter is the whole first frame control byte: 0x50 for a probe response, 0x80
    // for a beacon. The header takes 24 bytes and the fixed fields 12, so the elements start at
    // 36.
    Bytes f = {subtype, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    f.insert(f.end(), kPeerIf, kPeerIf + 6);
    f.insert(f.end(), kPeerIf, kPeerIf + 6);
    f.insert(f.end(), {0x10, 0x00});
    f.insert(f.end(), {1, 2, 3, 4, 5, 6, 7, 8, 0x64, 0x00, 0x31, 0x04});
    f.insert(f.end(), elements.begin(), elements.end());
    return f;
}

class P2pMsDiscoveryTest : public P2pIeFixture {
protected:
    // The base class goes first because the adapter and the device port used here come from it.
    void SetUp() override {
        P2pIeFixture::SetUp();
        layer_.NdisVersion = 0x6001Eu;
        A->Ndis6Layer = &layer_;
        Device->P2p.DiscoveryState.Store(P2P_IDLE);
        P2pDiscoTabInit(A);
    }
    // The adapter is detached from layer_ while it still exists; layer_ itself is a member and
    // lives until the fixture is destroyed.
    void TearDown() override {
        A->Ndis6Layer = nullptr;
        P2pIeFixture::TearDown();
    }
    // A record of a device with a probe response stored.
    UCHAR Record(const UCHAR* dev, const char* ssid, const Bytes& primary) {
        UCHAR i = P2pDiscoTabInsert(A, dev, dev, (const UCHAR*)ssid, (UCHAR)strlen(ssid));
        // A failed insert shows as an index of 30 or more. This is an EXPECT because an ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_LT(i, 30);
        P2P_DISCO_ENTRY& e = A->P2p->Tables.Disco[i];
        e.Status = 1;
        e.Lifetime = P2P_DISCO_LIFETIME;
        memcpy(e.PrimaryDeviceType, primary.data(), 8);
        Bytes f = Frame(0x50, {0x00, 0x00});
        P2pDiscoTabStoreFrame(A, i, f.data(), (ULONG)f.size(), -40, 1000);
        return i;
    }
    P2P_DISCO_ENTRY& Disco(UCHAR i) { return A->P2p->Tables.Disco[i]; }
    // Writes one filter entry byte by byte: address at 0, match mask at 6, a 4-byte SSID length at
    // 8 and the SSID at 12. The entry is zeroed first, so nothing of a longer SSID stays behind.
    // The caller must keep n and the SSID within the array.
    static void FilterEntry(PPORT_BLOCK p, ULONG n, const UCHAR* dev, UCHAR mask, const char* ssid) {
        UCHAR* f = p->P2p.DeviceFilter[n];
        memset(f, 0, P2P_DEVICE_FILTER_ENTRY_SIZE);
        memcpy(f, dev, 6);
        f[6] = mask;
        ULONG len = (ULONG)strlen(ssid);
        memcpy(f + 8, &len, 4);
        memcpy(f + 12, ssid, len);
        // The count is only raised here. A test that wants fewer entries has to set it back
        // itself.
        if (p->P2p.DeviceFilterCount < n + 1) p->P2p.DeviceFilterCount = (UCHAR)(n + 1);
    }
    // Counts trace lines, so it depends on the wording of the driver's message and on where the
    // trace was last cleared.
    size_t Completions() { return TraceCount("discovery complete after"); }
    NDIS6_LAYER_BLOCK layer_{};
};

TEST_F(P2pMsDiscoveryTest, TheRecordKeepsEachBodyItsTimeAndSignal) {
    // The interface address is passed before the device address; the view checked below must give
    // the second.
    UCHAR i = P2pDiscoTabInsert(A, kPeerIf, kPeerDev, nullptr, 0);
    ASSERT_LT(i, 30);
    Disco(i).Status = 1;
    Disco(i).ReceiveChannel = 6;
    Disco(i).DeviceChannel = 11;
    Bytes probe = Frame(0x50, {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x09});
    Bytes beacon = Frame(0x80, {0x00, 0x07, 'D', 'I', 'R', 'E', 'C', 'T', '-'});
    P2pDiscoTabStoreFrame(A, i, probe.data(), (ULONG)probe.size(), -41, 5000);
    // Set by hand, so that the next store has a mark to clear.
    Disco(i).Reported = 1;
    P2pDiscoTabStoreFrame(A, i, beacon.data(), (ULONG)beacon.size(), -47, 7000);
    EXPECT_EQ(Disco(i).Reported, 0) << "a body of a new length is reported again";
    P2P_DISCO_BSS_VIEW v;
    ASSERT_TRUE(P2pDiscoTabGetBssView(&Disco(i), &v));
    EXPECT_EQ(Bytes(v.DeviceAddress, v.DeviceAddress + 6), Bytes(kPeerDev, kPeerDev + 6));
    // A stored body starts behind the 24-byte header and so includes the timestamp, interval and
    // capability: 12 + 6 = 18 bytes for this probe response.
    EXPECT_EQ(Bytes(v.ProbeResponseBody, v.ProbeResponseBody + v.ProbeResponseLength),
              Bytes(probe.begin() + 24, probe.end()));
    EXPECT_EQ(Bytes(v.BeaconBody, v.BeaconBody + v.BeaconLength), Bytes(beacon.begin() + 24, beacon.end()));
    EXPECT_EQ(v.ProbeResponseTime, 5000u);
    EXPECT_EQ(v.BeaconTime, 7000u);
    // The signal belongs to the record, not to a body: the beacon's -47 has replaced the probe
    // response's -41, while the two times are kept apart.
    EXPECT_EQ(v.Rssi, -47);
    EXPECT_EQ(v.ReceiveChannel, 6);
    EXPECT_EQ(v.DeviceChannel, 11);
    EXPECT_EQ(Disco(i).BeaconPeriod, 100);
    EXPECT_EQ(Disco(i).Capability, 0x0431);
    // The same length again keeps the mark.
    Disco(i).Reported = 1;
    P2pDiscoTabStoreFrame(A, i, beacon.data(), (ULONG)beacon.size(), -47, 8000);
    EXPECT_EQ(Disco(i).Reported, 1);
    // A shorter body leaves nothing of the longer one behind it.
    Bytes shorter = Frame(0x80, {});
    P2pDiscoTabStoreFrame(A, i, shorter.data(), (ULONG)shorter.size(), -47, 9000);
    ASSERT_TRUE(P2pDiscoTabGetBssView(&Disco(i), &v));
    // Only the fixed fields are left: 36 - 24 = 12 bytes.
    EXPECT_EQ(v.BeaconLength, 12u);
    EXPECT_EQ(Disco(i).Elements[P2P_DISCO_BEACON][12], 0);
}

TEST_F(P2pMsDiscoveryTest, BodiesAreBoundedAndRunts) {
    UCHAR i = P2pDiscoTabInsert(A, kPeerIf, kPeerDev, nullptr, 0);
    Disco(i).Status = 1;
    // The body is 12 + 3000 = 3012 bytes, which the store cuts to 2048 rather than refusing.
    Bytes huge = Frame(0x50, Bytes(3000, 0xAB));
    P2pDiscoTabStoreFrame(A, i, huge.data(), (ULONG)huge.size(), -50, 1);
    EXPECT_EQ(Disco(i).ElementLength[P2P_DISCO_PROBE_RSP], 2048);
    // Shorter than a header and its fixed fields: nothing stored.
    Bytes runt(30, 0x50);
    // A second record is needed, since the first already has a body and would give a view whatever
    // the runt did.
    UCHAR j = P2pDiscoTabInsert(A, kPeerDev, kPeerDev, nullptr, 0);
    Disco(j).Status = 1;
    P2pDiscoTabStoreFrame(A, j, runt.data(), (ULONG)runt.size(), -50, 1);
    P2P_DISCO_BSS_VIEW v;
    EXPECT_FALSE(P2pDiscoTabGetBssView(&Disco(j), &v));
    // v has no initial value, so a null body here means that the view is cleared even when the
    // answer is FALSE.
    EXPECT_EQ(v.ProbeResponseBody, nullptr);
    // A free record has no view.
    EXPECT_FALSE(P2pDiscoTabGetBssView(&Disco(29), &v));
}

struct FilterCase {
    const char* name;
    UCHAR flags;          // the port's filter flags
    UCHAR mask;           // the entry's match bitmask
    bool sameAddress;
    const char* filterSsid;
    Bytes requested;      // one requested device type, empty for none
    bool expected;
};

TEST_F(P2pMsDiscoveryTest, DeviceAndTypeFilter) {
    const UCHAR other[6] = {0x02, 0xD0, 0, 0, 0, 0x99};
    const Bytes camera = DeviceType(0x04, 0x01);
    // Flag 1 asks for the device filter and flag 2 for the type filter; with 3 both must pass, so
    // a matching address does not help when the type misses. Mask bit 0x01 compares the address
    // and 0x02 the SSID, where DIRECT- stands for any group. A requested type with only its
    // category, 00 04 and zeros, accepts every sub-category, so it takes the camera's 4/1.
    const FilterCase cases[] = {
        {"device by address", 1, 0x01, true, "", {}, true},
        {"device, other address", 1, 0x01, false, "", {}, false},
        {"group by the wildcard", 1, 0x02, true, "DIRECT-", {}, true},
        {"group by its own SSID", 1, 0x02, true, "DIRECT-ab-peer", {}, true},
        {"group, other SSID", 1, 0x02, true, "DIRECT-zz", {}, false},
        {"both bits", 1, 0x0F, true, "", {}, true},
        {"type, whole category", 2, 0, true, "", {0x00, 0x04, 0, 0, 0, 0, 0, 0}, true},
        {"type, exact", 2, 0, true, "", camera, true},
        {"type, other sub-category", 2, 0, true, "", DeviceType(0x04, 0x02), false},
        {"type, an all-zero one asks for nothing", 2, 0, true, "", Bytes(8, 0), false},
        {"device and type, type misses", 3, 0x01, true, "", DeviceType(0x07, 0x01), false},
        {"no filter flags", 0, 0x01, true, "", {}, false},
        {"flags past 7", 8, 0x01, true, "", {}, false},
    };
    UCHAR i = Record(kPeerDev, "DIRECT-ab-peer", camera);
    for (const FilterCase& c : cases) {
        // Both counts go back to zero because the port and the record serve all the cases; a type
        // left from the case before would otherwise still be requested.
        Device->P2p.DeviceFilterCount = 0;
        Device->P2p.RequestedTypeCount = 0;
        FilterEntry(Device, 0, c.sameAddress ? kPeerDev : other, c.mask, c.filterSsid);
        if (!c.requested.empty()) {
            memcpy(Device->P2p.RequestedTypes[0], c.requested.data(), 8);
            Device->P2p.RequestedTypeCount = 1;
        }
        Device->P2p.DeviceFilterPresent = c.flags;
        EXPECT_EQ(P2pMsDiscoEntryFilterMatch(A, Device, &Disco(i)), c.expected) << c.name;
    }
}

TEST_F(P2pMsDiscoveryTest, FilterRefusesAnSsidLengthPastItsArea) {
    UCHAR i = Record(kPeerDev, "DIRECT-ab-peer", DeviceType(0x04, 0x01));
    FilterEntry(Device, 0, kPeerDev, 0x02, "DIRECT-ab-peer");
    // Address and SSID text both fit the record, so the length is the one thing that can make the
    // filter refuse. It has to be checked before it is used to compare bytes.
    const ULONG huge = 0x01000000u;
    memcpy(Device->P2p.DeviceFilter[0] + 8, &huge, 4);
    Device->P2p.DeviceFilterPresent = 1;
    EXPECT_FALSE(P2pMsDiscoEntryFilterMatch(A, Device, &Disco(i)));
    // Without a primary device type the device filter never matches.
    FilterEntry(Device, 0, kPeerDev, 0x01, "");
    memset(Disco(i).PrimaryDeviceType, 0, 8);
    EXPECT_FALSE(P2pMsDiscoEntryFilterMatch(A, Device, &Disco(i)));
    // A missing port, or one no longer in use, matches nothing.
    memcpy(Disco(i).PrimaryDeviceType, DeviceType(0x04, 0x01).data(), 8);
    // The same call must succeed first; otherwise the refusals that follow would prove nothing
    // about the port.
    ASSERT_TRUE(P2pMsDeviceAddrAndTypeMatch(A, Device, TRUE, FALSE, &Disco(i)));
    EXPECT_FALSE(P2pMsDeviceAddrAndTypeMatch(A, nullptr, TRUE, FALSE, &Disco(i)));
    PortSetInUse(Device, FALSE);
    EXPECT_FALSE(P2pMsDeviceAddrAndTypeMatch(A, Device, TRUE, FALSE, &Disco(i)));
    EXPECT_FALSE(P2pMsDiscoEntryFilterMatch(A, Device, &Disco(i)));
    PortSetInUse(Device, TRUE);
}

TEST_F(P2pMsDiscoveryTest, ADeviceIsReportedOnceDuringTheDiscovery) {
    UCHAR i = Record(kPeerDev, "", DeviceType(0x0A, 0x05));
    const UCHAR legacyDev[6] = {0x02, 0xD0, 0, 0, 0, 0x02};
    // Both records have a primary type and no filter is set, so only the SSID separates them: an
    // empty one still counts as a device, HomeNet does not.
    UCHAR j = Record(legacyDev, "HomeNet", DeviceType(0x0A, 0x05));
    P2pMsIndicateWfdDeviceDiscoveryList(A, Device, kPeerDev);
    EXPECT_EQ(Disco(i).Reported, 1);
    P2pMsIndicateWfdDeviceDiscoveryList(A, Device, legacyDev);
    EXPECT_EQ(Disco(j).Reported, 0) << "a network whose SSID is no group's is not a device";
    // A record filtered out stays unreported.
    const UCHAR third[6] = {0x02, 0xD0, 0, 0, 0, 0x03};
    UCHAR k = Record(third, "", DeviceType(0x0A, 0x05));
    // The filter asks for the first peer's address while the third record is indicated, so the
    // mark stays clear.
    FilterEntry(Device, 0, kPeerDev, 0x01, "");
    Device->P2p.DeviceFilterPresent = 1;
    P2pMsIndicateWfdDeviceDiscoveryList(A, Device, third);
    EXPECT_EQ(Disco(k).Reported, 0);
}

TEST_F(P2pMsDiscoveryTest, StartIsRefusedOffTheDevicePort) {
    // Two different refusals: a port that is not the device port is a wrong state, a null port a
    // wrong parameter. Neither may leave a discovery running.
    EXPECT_EQ(P2pMsStartDiscovery(A, P(0), 2800), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(P2pMsStartDiscovery(A, nullptr, 2800), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(P2pMsIsDiscoveryRunning(A));
}

// 2,800 ms of budget (a discovery time of 3,000 ms): the 28th tick ends it,
// with every passing record reported and the filter cleared; the scan's own
// end afterwards completes nothing more.
TEST_F(P2pMsDiscoveryTest, TheBudgetSpentEndsTheDiscoveryOnce) {
    UCHAR i = Record(kPeerDev, "", DeviceType(0x0A, 0x05));
    Disco(i).Reported = 1;
    // Raised by hand in place of a real scan, so that the end of the discovery has scan flags to
    // take down.
    AdapterFlagSet(A, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN);
    ASSERT_EQ(P2pMsStartDiscovery(A, Device, 2800), NDIS_STATUS_SUCCESS);
    Device->P2p.DeviceFilterPresent = 0;
    // Cleared after the start, so that only completions from the ticks below are counted.
    ossim::ClearTrace();
    // A tick is worth 100 ms: 27 of them spend 2,700 ms of the 2,800, and the next one reaches the
    // budget.
    for (int t = 0; t < 27; t++) P2pDeviceTick(A, Device);
    EXPECT_TRUE(P2pMsIsDiscoveryRunning(A));
    EXPECT_EQ(Completions(), 0u);
    // Cleared just before the last tick, so the mark found afterwards can only come from the
    // report made at the end.
    Disco(i).Reported = 0;
    P2pDeviceTick(A, Device);
    EXPECT_FALSE(P2pMsIsDiscoveryRunning(A));
    EXPECT_EQ(Completions(), 1u);
    EXPECT_EQ(Disco(i).Reported, 1) << "the end reports every device that passes";
    EXPECT_FALSE(AdapterFlagTest(A, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN));
    // Stands for the scan's own late completion. With the discovery already ended, neither this
    // call nor 40 further ticks may complete it again, since the host expects one completion for
    // each task.
    P2pMsIndicateDiscoverComplete(A, Device);
    for (int t = 0; t < 40; t++) P2pDeviceTick(A, Device);
    EXPECT_EQ(Completions(), 1u);
}

TEST_F(P2pMsDiscoveryTest, AbortResetAndTearDownEndARunningDiscovery) {
    struct Ending {
        const char* name;
        void (*end)(PADAPTER_BLOCK, PPORT_BLOCK);
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in
    // Ending.
    const Ending endings[] = {
        {"host abort", [](PADAPTER_BLOCK a, PPORT_BLOCK p) { P2pMsStopDiscovery(a, p); }},
        {"dot11 reset", [](PADAPTER_BLOCK a, PPORT_BLOCK p) { P2pMsInfoResetRequest(a, p); }},
        {"close", [](PADAPTER_BLOCK a, PPORT_BLOCK) { P2pShutdownAllPorts(a); }},
    };
    // The endings run as the driver runs them: inside the machine gate.
    const BOOLEAN gated = MlmeActionEnter(A);
    for (const Ending& e : endings) {
        // A budget of 10,000 ms is 100 ticks, far from spent when the ending runs, so the
        // completion counted below is the ending's own. The 120 ticks that follow go past that
        // budget and would expose a countdown still running.
        ASSERT_EQ(P2pMsStartDiscovery(A, Device, 10000), NDIS_STATUS_SUCCESS) << e.name;
        ossim::ClearTrace();
        e.end(A, Device);
        EXPECT_FALSE(P2pMsIsDiscoveryRunning(A)) << e.name;
        EXPECT_EQ(Completions(), 1u) << e.name;
        // Nothing is left to end it again.
        for (int t = 0; t < 120; t++) P2pDeviceTick(A, Device);
        P2pMsStopDiscovery(A, Device);
        EXPECT_EQ(Completions(), 1u) << e.name;
        EXPECT_EQ(A->P2p->DevicePort, Device) << e.name << ": the device is enabled again";
        // Puts the device back to idle, the state SetUp gives it, so that each ending starts from
        // the same point.
        Device->P2p.DiscoveryState.Store(P2P_IDLE);
    }
    if (gated) MlmeActionLeave(A);
}

// Records age on the host-driven tick: lifetime 1 goes at the next tick,
// lifetime 2 survives one.
TEST_F(P2pMsDiscoveryTest, DiscoveryRecordsAge) {
    UCHAR i = Record(kPeerDev, "", DeviceType(0x0A, 0x05));
    const UCHAR other[6] = {0x02, 0xD0, 0, 0, 0, 0x09};
    UCHAR j = Record(other, "", DeviceType(0x0A, 0x05));
    // Replaces the full lifetime that Record gave. One tick takes 1 to 0 and frees the record
    // (status 0); the other goes from 2 to 1 and needs a second tick.
    Disco(i).Lifetime = 1;
    Disco(j).Lifetime = 2;
    P2pDeviceTick(A, Device);
    EXPECT_EQ(Disco(i).Status, 0);
    EXPECT_EQ(Disco(j).Status, 1);
    P2pDeviceTick(A, Device);
    EXPECT_EQ(Disco(j).Status, 0);
}

TEST_F(P2pMsDiscoveryTest, BuffersAreCopiesAndFreedWhole) {
    const UCHAR src[5] = {1, 2, 3, 4, 5};
    PUCHAR b = nullptr;
    // The result comes back through the last argument, and a null there is the only sign of
    // failure.
    P2pMsAllocateBuffer(A, src, sizeof src, &b);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Bytes(b, b + 5), Bytes(src, src + 5));
    ULONG len = sizeof src;
    // Takes the addresses of both the pointer and the length so that it can clear them, which
    // leaves the caller no stale pointer to use or free again.
    P2pMsFreeBuffer(&b, &len);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(len, 0u);
    // b is already null from the free above, so a null afterwards is not enough: the fired count
    // shows that the allocation was really tried and made to fail. The pool check then finds no
    // block left under the tag from either round.
    const int fault = ossim::FailAllocations(1, 16, KQ_TAG_P2P_MS_BUFFER);
    P2pMsAllocateBuffer(A, src, sizeof src, &b);
    EXPECT_GE(ossim::FiredCount(fault), 1);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_P2P_MS_BUFFER).blocks, 0);
}

}  // namespace
}  // namespace kqtest
