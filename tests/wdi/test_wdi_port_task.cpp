// The create-port and delete-port tasks through the simulated host.
#include <gtest/gtest.h>

#include <algorithm>

#include "Common/mlme/BssIndex.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"
#include "platform/wdi/WdiEvent.h"

namespace {

// Runs port creation, port deletion and the open and close tasks through a simulated station, then
// compares what the host was told with the adapter's own state. SetUp opens the station, so port 0
// already exists and is claimed when a test body starts. Requests go in through the station, the
// driver answers with a completion, and the tests read both that completion and the port table
// behind A(). Slots and address flags in the adapter outlive a single request, so the tests look
// at them again after a delete.
class WdiPortTaskTest : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
};

std::vector<uint8_t> Bytes(const UCHAR* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

TEST_F(WdiPortTaskTest, TheHostsStationPortIsPortZeroWithTheAdaptersAddress) {
    const auto& port = station->StationPort();
    ASSERT_TRUE(port.has_value());
    ASSERT_TRUE(port->completion.has_value());
    EXPECT_EQ((uint32_t)port->completion->statusCode, wdiref::Value("NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE"));
    // The completion's bytes, read with the reference tables.
    std::vector<std::string> errors;
    auto nodes = wdiref::Decode(port->completion->tlvs,
                                wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE"), &errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    const wdiref::Node* attrs = wdiref::Find(nodes, "WDI_TLV_PORT_ATTRIBUTES");
    ASSERT_NE(attrs, nullptr);
    ASSERT_EQ(attrs->value.size(), 8u);
    PPORT_BLOCK p0 = A()->Ports[0];
    // The attribute value is eight bytes: the address in the first six, then the port number as a
    // 16-bit value with its low byte first.
    EXPECT_EQ(std::vector<uint8_t>(attrs->value.begin(), attrs->value.begin() + 6), Bytes(p0->OwnMacAddress, 6));
    EXPECT_EQ(attrs->value[6] | (attrs->value[7] << 8), 0);
    // The address is the adapter's, the network is active in the firmware
    // under it, and the chip answers probes with it (the scan tests rely on it).
    EXPECT_EQ(Bytes(p0->OwnMacAddress, 6), Bytes(A()->Registry.Working.CurrentMacAddress, 6));
    // The lookup by BSS index has to lead back to the same port object, so the slot table and the
    // port agree on who owns the network.
    EXPECT_EQ(cnmGetBssSlotPort(A(), p0->BssIndex), p0);
    EXPECT_EQ(p0->BssActive, 1);
    EXPECT_EQ(A()->Wdi.Port0Claimed, 1);
}

TEST_F(WdiPortTaskTest, DeletingPortZeroOnlyDeactivatesItsNetwork) {
    PPORT_BLOCK p0 = A()->Ports[0];
    auto done = station->DeletePort(0);
    ASSERT_TRUE(done.completion.has_value());
    EXPECT_EQ((uint32_t)done.completion->statusCode, wdiref::Value("NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE"));
    EXPECT_EQ(done.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(done.completion->tlvs.empty());
    // The pointer must be unchanged: deleting port 0 clears BssActive but neither frees nor
    // replaces the object.
    EXPECT_EQ(A()->Ports[0], p0);
    EXPECT_EQ(p0->BssActive, 0);
}

TEST_F(WdiPortTaskTest, ASecondStationPortGetsTheExtraStationAddressAndGivesItBack) {
    auto second = station->CreatePort(1, 1);
    ASSERT_TRUE(second.decoded);
    EXPECT_EQ(second.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(second.portNumber, 1);
    ASSERT_NE(A()->Ports[1], nullptr);
    const UCHAR* own = A()->Registry.Working.CurrentMacAddress;
    EXPECT_NE(std::vector<uint8_t>(second.mac.begin(), second.mac.end()), Bytes(own, 6));
    // Bit 0x02 of the first octet marks a locally administered address. An adapter address
    // starting with 0x00 would give 0x02 here. If the bit is already set, this octet stays the
    // same, which is why the check above compares all six bytes.
    EXPECT_EQ(second.mac[0], own[0] | 0x02) << "locally administered";
    EXPECT_EQ(A()->Wdi.ExtraStaAddressUsed, 1);
    EXPECT_EQ(A()->Ports[1]->InUse, 1u);
    auto gone = station->DeletePort(1);
    ASSERT_TRUE(gone.completion.has_value());
    EXPECT_EQ(gone.headerStatus, NDIS_STATUS_SUCCESS);
    // A flag still at 1 would mean the extra address was held after its port had gone.
    EXPECT_EQ(A()->Wdi.ExtraStaAddressUsed, 0);
    // A non-null entry in Ports therefore does not mean a live port; InUse tells the two apart.
    EXPECT_EQ(A()->Ports[1]->InUse, 0u) << "the port object stays until teardown";
}

TEST_F(WdiPortTaskTest, AHostAddressIsTaken) {
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    auto again = station->CreatePort(1, 0, mac);
    ASSERT_TRUE(again.decoded);
    EXPECT_EQ(std::vector<uint8_t>(again.mac.begin(), again.mac.end()), Bytes(mac, 6));
    // Port 0 is claimed already: the host's own number (0) is used.
    EXPECT_EQ(again.portNumber, 0);
}

TEST_F(WdiPortTaskTest, OpenAndCloseTasksCompleteAtOnceAndChangeNothing) {
    // The adapter opened through its open callback; the host sends these two
    // around a low-power state.  Each completes with its own status and
    // transaction id, and the next task is accepted behind it.
    for (const char* name : {"OID_WDI_TASK_OPEN", "OID_WDI_TASK_CLOSE"}) {
        const std::string msg = name;
        const std::string done = msg == "OID_WDI_TASK_OPEN" ? "NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE"
                                                             : "NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE";
        // The status returned here only says that the task was accepted. Its result comes with the
        // completion awaited below, matched by transaction id.
        auto r = station->Host().SendRaw(wdiref::Value(msg), {});
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
        auto c = station->Host().WaitTaskComplete();
        ASSERT_TRUE(c.has_value()) << msg;
        EXPECT_EQ((uint32_t)c->statusCode, wdiref::Value(done));
        EXPECT_EQ(c->header.TransactionId, r.transactionId);
        EXPECT_EQ(c->header.Status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(c->tlvs.empty());
        // The completion can be seen before the queued run has counted itself out, so this polls
        // up to 200 times with a sleep of 1000 microseconds, about 200 ms, before looking for a
        // pending task.
        for (int i = 0; i < 200 && ReadNoFence(&A()->Wdi.QueuedTaskRuns) != 0; i++) NdisMSleep(1000);
        EXPECT_FALSE(WdiIsTaskPending(A())) << msg;
    }
    EXPECT_EQ(A()->Ports[0]->BssActive, 1);
    // A working scan shows that the close task left the adapter open and the task path free.
    auto scan = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(scan.completion.has_value());
    EXPECT_EQ(scan.completion->header.Status, NDIS_STATUS_SUCCESS);
}

TEST_F(WdiPortTaskTest, APortNumberOutOfRangeIsRefused) {
    auto r = station->CreatePort(16, 9);   // a Wi-Fi Direct client on NDIS port 9
    // The refusal still arrives as a task completion, so the host is not left waiting; with no
    // port attributes to read, decoded stays false.
    ASSERT_TRUE(r.completion.has_value());
    EXPECT_EQ(r.headerStatus, NDIS_STATUS_INVALID_DATA);
    EXPECT_FALSE(r.decoded);
}

}  // namespace
