// The station connection tasks, the connection-support properties and the
// connection indications, through the simulated host.  The connection
// machine that joins and associates is not part of this (the tests that
// need it play its milestones through the platform indication calls).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/PhyMode.h"
#include "Common/RecvDatapath.h"
#include "os/wdi_connect.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/wdi/WdiConnProperty.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/Wdi.h"
#include "platform/wdi/WdiEvent.h"
#include "Common/FwNeighbours.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using wdiref::Builder;

// The shifts fix the byte order to low byte first whatever the build machine, and each cast keeps
// one byte. A negative value goes through its unsigned form: -40 is 0xFFFFFFD8 and becomes D8 FF
// FF FF.
std::vector<uint8_t> Le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
// Joins the parts in the order given with no padding between them, so several Le32 values form the
// body of one TLV with fixed fields.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The same address as the candidate in Home(). Its last byte, 1, is also what BssEntry fills a
// PMKID with, so a test can tell which entry a stored PMKID came from.
const std::vector<uint8_t> kBssid = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Fourteen bytes is the length the parser takes for the settings; RefusalsNameTheFault sends 13
// and expects a refusal.
const std::vector<uint8_t> kSettings(14, 0);

// A connect message from the reference tables' ids (not the driver's).
Builder ConnectParams(const std::vector<uint8_t>& ssid, const std::vector<uint8_t>& settings = kSettings) {
    // Each algorithm list holds a single 32-bit entry, which is why ParsesWhatAHostSends expects
    // AuthCount 1. Callers may chain further TLVs onto the result: the case with the 3-byte cipher
    // list adds a second, malformed list behind the good one made here.
    Builder b;
    b.Tlv("WDI_TLV_CONNECTION_SETTINGS", settings)
        .Tlv("WDI_TLV_SSID", ssid)
        .Tlv("WDI_TLV_AUTH_ALGO_LIST", Le32(1))
        .Tlv("WDI_TLV_MULTICAST_CIPHER_ALGO_LIST", Le32(0))
        .Tlv("WDI_TLV_UNICAST_CIPHER_ALGO_LIST", Le32(0));
    return b;
}
// Builds an entry with the three parts the tests treat as the normal content: address, signal and
// channel. The signal is sent as the unsigned form of -40 and must read back as a signed Rssi.
Builder BssEntry(const std::vector<uint8_t>& bssid, bool pmkid = false) {
    Builder e;
    e.Tlv("WDI_TLV_BSSID", bssid)
        .Tlv("WDI_TLV_BSS_ENTRY_SIGNAL_INFO", Cat({Le32((uint32_t)-40), Le32(90)}))
        .Tlv("WDI_TLV_BSS_ENTRY_CHANNEL_INFO", Cat({Le32(1), Le32(1)}));
    // Sixteen bytes, all equal to the last byte of the address, so bssid must hold at least six
    // bytes when a PMKID is asked for. For kBssid the PMKID is sixteen times 0x01.
    if (pmkid) e.Tlv("WDI_TLV_PMKID", std::vector<uint8_t>(16, bssid[5]));
    return e;
}

// Runs the driver's parser with a zeroed context. After a success p owns the array of BSS entries
// and the caller must hand it to WdiTlvCleanupTaskConnect; after a refusal the tests expect p->Bss
// to be null, so there is nothing to release.
NDIS_STATUS Parse(const std::vector<uint8_t>& tlvs, WDI_TASK_CONNECT_PARAMETERS* p) {
    WDI_TLV_CONTEXT ctx{};
    return WdiTlvParseTaskConnect((ULONG)tlvs.size(), tlvs.data(), &ctx, p);
}

// The two entries differ in whether they carry a PMKID, which shows that the Present bits are kept
// for each entry and do not leak from the first one into the second.
TEST(WdiConnectTlvs, ParsesWhatAHostSends) {
    auto tlvs = Builder()
                    .Container("WDI_TLV_CONNECT_PARAMETERS", ConnectParams({'K', 'q'}))
                    .Container("WDI_TLV_CONNECT_BSS_ENTRY", BssEntry(kBssid, true))
                    .Container("WDI_TLV_CONNECT_BSS_ENTRY", BssEntry({2, 0, 0, 0, 0, 2}))
                    .bytes;
    WDI_TASK_CONNECT_PARAMETERS p{};
    ASSERT_EQ(Parse(tlvs, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.SsidLength, 2u);
    EXPECT_EQ(p.AuthCount, 1u);
    EXPECT_EQ(p.Auth[0], 1u);
    ASSERT_EQ(p.BssCount, 2u);
    EXPECT_EQ(p.Bss[0].Rssi, -40);
    EXPECT_EQ(p.Bss[0].Present & WDI_CONNECT_BSS_PMKID, WDI_CONNECT_BSS_PMKID);
    EXPECT_EQ(p.Bss[1].Present & WDI_CONNECT_BSS_PMKID, 0u);
    EXPECT_EQ(p.Bss[1].Bssid[5], 2);
    // The cleanup has to clear the pointer as well as release the array, so that a second look at
    // p finds no stale entries.
    WdiTlvCleanupTaskConnect(&p);
    EXPECT_EQ(p.Bss, nullptr);
}

TEST(WdiConnectTlvs, RefusalsNameTheFault) {
    auto bss = BssEntry(kBssid);
    // The cases fall into two groups. A required part that is missing gives
    // NDIS_STATUS_FILE_NOT_FOUND, and a part that is present with a wrong length gives
    // NDIS_STATUS_INVALID_DATA. The SSID case uses 33 bytes because an 802.11 SSID has at most 32.
    struct Case {
        const char* what;
        std::vector<uint8_t> tlvs;
        NDIS_STATUS status;
    } cases[] = {
        {"no connect parameters", Builder().Container("WDI_TLV_CONNECT_BSS_ENTRY", bss).bytes, NDIS_STATUS_FILE_NOT_FOUND},
        {"no preferred entry", Builder().Container("WDI_TLV_CONNECT_PARAMETERS", ConnectParams({'a'})).bytes,
         NDIS_STATUS_FILE_NOT_FOUND},
        {"SSID of 33 bytes",
         Builder()
             .Container("WDI_TLV_CONNECT_PARAMETERS", ConnectParams(std::vector<uint8_t>(33, 'x')))
             .Container("WDI_TLV_CONNECT_BSS_ENTRY", bss)
             .bytes,
         NDIS_STATUS_INVALID_DATA},
        {"settings of 13 bytes",
         Builder()
             .Container("WDI_TLV_CONNECT_PARAMETERS", ConnectParams({'a'}, std::vector<uint8_t>(13, 0)))
             .Container("WDI_TLV_CONNECT_BSS_ENTRY", bss)
             .bytes,
         NDIS_STATUS_INVALID_DATA},
        {"entry without signal",
         Builder()
             .Container("WDI_TLV_CONNECT_PARAMETERS", ConnectParams({'a'}))
             .Container("WDI_TLV_CONNECT_BSS_ENTRY", Builder().Tlv("WDI_TLV_BSSID", kBssid))
             .bytes,
         NDIS_STATUS_FILE_NOT_FOUND},
        {"PMKID of 15 bytes",
         Builder()
             .Container("WDI_TLV_CONNECT_PARAMETERS", ConnectParams({'a'}))
             .Container("WDI_TLV_CONNECT_BSS_ENTRY", BssEntry(kBssid).Tlv("WDI_TLV_PMKID", std::vector<uint8_t>(15)))
             .bytes,
         NDIS_STATUS_INVALID_DATA},
        {"cipher list of 3 bytes",
         Builder()
             .Container("WDI_TLV_CONNECT_PARAMETERS", ConnectParams({'a'}).Tlv("WDI_TLV_UNICAST_CIPHER_ALGO_LIST", {1, 2, 3}))
             .Container("WDI_TLV_CONNECT_BSS_ENTRY", bss)
             .bytes,
         NDIS_STATUS_INVALID_DATA},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed for each case, so a Bss that is not null afterwards can only come from the parse
        // of this message.
        WDI_TASK_CONNECT_PARAMETERS p{};
        EXPECT_EQ(Parse(c.tlvs, &p), c.status);
        EXPECT_EQ(p.Bss, nullptr) << "a refused message keeps nothing";
    }
    // A TLV whose length runs past the message, at every cut.
    auto good = Builder()
                    .Container("WDI_TLV_CONNECT_PARAMETERS", ConnectParams({'a'}))
                    .Container("WDI_TLV_CONNECT_BSS_ENTRY", bss)
                    .bytes;
    // Runs from 1 to size - 1, since the whole message would parse. One of the cuts falls exactly
    // between the two containers and leaves a well-formed message without a BSS entry, the same as
    // the "no preferred entry" case above. The cuts therefore fail with different statuses, and
    // the loop asks just for something other than success.
    for (size_t cut = 1; cut < good.size(); cut++) {
        std::vector<uint8_t> part(good.begin(), good.begin() + (long)cut);
        WDI_TASK_CONNECT_PARAMETERS p{};
        NDIS_STATUS s = Parse(part, &p);
        EXPECT_NE(s, NDIS_STATUS_SUCCESS) << cut;
        EXPECT_EQ(p.Bss, nullptr);
    }
}

// Each test gets its own open station on the default simulated world. Nothing here joins a
// network, so a connect stays pending until the test plays the milestones or aborts it. Tests read
// and write the driver's port block directly to check what a request stored or to put the port in
// the state a connection would have reached.
class WdiConnectTest : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
    PPORT_BLOCK P0() { return A()->Ports[0]; }
    // A WPA2-PSK network with CCMP for both ciphers and one candidate address. It is returned by
    // value, so a test can change the SSID, the ciphers or the candidates without touching another
    // test.
    static sim::ConnectRequest Home() {
        sim::ConnectRequest r;
        r.ssid = {'K', 'q', 'H', 'o', 'm', 'e'};
        sim::ConnectRequest::Candidate c;
        c.bssid = sim::air::MacAddress{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
        r.candidates.push_back(c);
        r.auth = sim::kAuthRsnaPsk;
        r.unicast = sim::kCipherCcmp;
        r.multicast = sim::kCipherCcmp;
        return r;
    }
    // Until the task's work item has run (the disconnect inside a roam
    // stalls 100 ms of real time, longer under the sanitizers).
    void SettleWorkItem() { WdiWaitQueuedTaskRuns(A()); }
    // Ends a task that nothing in the test will complete. The driver refuses a second task while
    // one is pending, so a test must call this before it sends the next one. The wait at the end
    // comes after the abort so that a work item still running cannot change the port under the
    // checks that follow.
    void AbortOutstanding(ULONG oid, ULONG txn) {
        EXPECT_EQ(station->Host().Abort(oid, txn, 0).status, NDIS_STATUS_SUCCESS);
        station->Host().ForgetOutstandingTask();
        SettleWorkItem();
    }
};

// Sends ten candidates, the one from Home() without a PMKID and nine more with one, to show two
// different limits: all ten addresses are kept in the allowed list, but PMKIDs are taken from the
// first eight entries.
TEST_F(WdiConnectTest, ConnectStoresTheHostsSettingsAndStartsTheConnection) {
    sim::ConnectRequest r = Home();
    // The index goes into both the address and the PMKID, so the added candidates are all
    // distinct.
    for (uint8_t i = 0; i < 9; i++) {
        sim::ConnectRequest::Candidate c;
        c.bssid = sim::air::MacAddress{{0x02, 0x00, 0x00, 0x00, 0x01, i}};
        std::array<uint8_t, 16> pmkid{};
        pmkid.fill(i);
        c.pmkid = pmkid;
        r.candidates.push_back(c);
    }
    auto out = station->Connect(r, false);
    ASSERT_EQ(out.request.status, NDIS_STATUS_SUCCESS);
    // The request returns success before the work item has stored anything; without this wait the
    // checks below could read the port's old values.
    SettleWorkItem();
    PPORT_BLOCK p = P0();
    EXPECT_EQ(p->Defaults.AuthAlgorithm, sim::kAuthRsnaPsk);
    EXPECT_EQ(p->Wdi.Conn.UnicastCipher, sim::kCipherCcmp);
    // CCMP gives 4 here; the TKIP test below expects 3 from the same field.
    EXPECT_EQ(p->Wdi.Conn.EncryptionStatus, 4);
    // The record starts with the SSID's length and the characters follow from byte 4, so for
    // "KqHome" byte 0 is 6 and bytes 4 to 9 hold the name.
    EXPECT_EQ(p->Wdi.Conn.SsidRecord[0], 6);
    EXPECT_EQ(std::memcmp(p->Wdi.Conn.SsidRecord + 4, "KqHome", 6), 0);
    EXPECT_EQ(p->Wdi.Conn.DesiredSsidLength, 0) << "a station keeps the record only";
    // The candidates name real addresses. An address of all zeros or all 0xFF would set this to 1,
    // as the next test shows.
    EXPECT_EQ(p->Wdi.Conn.AnyBssid, 0);
    EXPECT_EQ(p->Wdi.Conn.AllowedBssidCount, 10u);
    // Eight of the nine PMKIDs (the entries after the first eight are not read).
    EXPECT_EQ(A()->Wdi.Conn.PmkidCount, 7u) << "entries 1 to 7 carry one";
    EXPECT_EQ(A()->Wdi.Conn.ConnectionPending, 1);
    EXPECT_EQ(p->Wdi.Conn.ConnectProgress, 2u);
    EXPECT_EQ(p->Wdi.Conn.SaeTestNetwork, 0);
    // The connection machine takes it from here; the host gives up on it.
    EXPECT_TRUE(WdiIsTaskPending(A()));
    AbortOutstanding(OID_WDI_TASK_CONNECT, out.request.transactionId);
}

// Both cases use the same SSID, so the name alone does not mark the test network: it takes SAE
// authentication too. The cases also cover the two address patterns that mean any BSSID, all zeros
// in the first and all 0xFF in the second.
TEST_F(WdiConnectTest, SaeTestNetworkAndAnyBssid) {
    struct Case {
        uint32_t auth;
        uint8_t bssidByte;
        uint8_t sae;
        uint8_t any;
    } cases[] = {{sim::kAuthSae, 0x00, 1, 1}, {sim::kAuthRsnaPsk, 0xFF, 0, 1}};
    for (auto& c : cases) {
        sim::ConnectRequest r = Home();
        r.ssid = {'W', 'i', '-', 'F', 'i', '-', '5', '.', '2', '.', '1'};
        r.auth = c.auth;
        r.candidates[0].bssid.b.fill(c.bssidByte);
        auto out = station->Connect(r, false);
        ASSERT_EQ(out.request.status, NDIS_STATUS_SUCCESS);
        SettleWorkItem();
        EXPECT_EQ(P0()->Wdi.Conn.SaeTestNetwork, c.sae);
        EXPECT_EQ(P0()->Wdi.Conn.AnyBssid, c.any);
        // Inside the loop, because the second case's connect would be refused while the first is
        // still pending.
        AbortOutstanding(OID_WDI_TASK_CONNECT, out.request.transactionId);
    }
}

// Checks the effect through the trace, because the mode is applied by the control thread some time
// after the connect's work item has ended.
TEST_F(WdiConnectTest, TkipWithholdsHtFromTheConnection) {
    kqtest::TraceEverything();
    sim::ConnectRequest r = Home();
    r.unicast = sim::kCipherTkip;
    r.multicast = sim::kCipherTkip;
    // If the port did not start in an HT mode, there would be nothing to withhold and the rest of
    // the test would prove nothing.
    ASSERT_TRUE(PHY_IS_HT_MODE(P0()->DesiredWirelessMode));
    // The HT rule reads the SSID the port already has: the second connect applies it.
    for (int i = 0; i < 2; i++) {
        auto out = station->Connect(r, false);
        ASSERT_EQ(out.request.status, NDIS_STATUS_SUCCESS);
        SettleWorkItem();
        AbortOutstanding(OID_WDI_TASK_CONNECT, out.request.transactionId);
    }
    EXPECT_EQ(P0()->Wdi.Conn.EncryptionStatus, 3);
    // The control thread applies the non-HT counterpart of the configured mode.
    const UCHAR configured = P0()->DesiredWirelessMode;
    // Picks the mode that keeps the same bands without HT. For example PHY_11VHT becomes
    // PHY_11ABG_MIXED, PHY_11N becomes PHY_11G and PHY_11AN_MIXED becomes PHY_11A; a mode not
    // named here is expected to become PHY_11BG_MIXED.
    const UCHAR expected = configured == PHY_11VHT || configured == PHY_11ABGN_MIXED || configured == PHY_11AGN_MIXED
                               ? PHY_11ABG_MIXED
                           : configured == PHY_11N || configured == PHY_11GN_MIXED ? PHY_11G
                           : configured == PHY_11AN_MIXED                          ? PHY_11A
                                                                                   : PHY_11BG_MIXED;
    // The space at the end closes the number, so an expected mode of 1 would not be found in a
    // line about mode 14.
    const std::string trace = "set phy mode " + std::to_string(expected) + " ";
    // Polls up to 200 times with a sleep of 1000 microseconds, about 200 ms in total, and stops as
    // soon as the line appears. Running out of turns is not an error here; the check below reports
    // it.
    for (int i = 0; i < 200 && !ossim::TraceContains(trace.c_str()); i++) NdisMSleep(1000);
    EXPECT_TRUE(ossim::TraceContains(trace.c_str())) << trace;
}

// The message lacks a BSS entry. The request itself is still answered with success, so the host
// sees no failure: the task simply stays pending, with no connection started, until the host
// aborts it.
TEST_F(WdiConnectTest, AMalformedConnectIsNeitherRunNorCompleted) {
    auto r = station->Host().SendRaw(OID_WDI_TASK_CONNECT,
                                     Builder().Container("WDI_TLV_CONNECT_PARAMETERS", ConnectParams({'a'})).bytes);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    SettleWorkItem();
    EXPECT_EQ(A()->Wdi.Conn.ConnectionPending, 0);
    EXPECT_TRUE(WdiIsTaskPending(A()));
    // Counted after the work item has run, so an indication sent by the malformed connect itself
    // would already be in this number, and the difference below belongs to the abort.
    size_t before = station->Host().IndicationCount();
    AbortOutstanding(OID_WDI_TASK_CONNECT, r.transactionId);
    EXPECT_EQ(station->Host().IndicationCount(), before + 1) << "only the abort's completion";
}

// The refusal comes as the status of the request, so no completion follows for the connect. The
// scan that was running must be left alone, and the next completion the host sees has to be the
// scan's.
TEST_F(WdiConnectTest, ConnectWhileAScanRunsIsRefused) {
    std::vector<uint8_t> scan(4096);
    WDI_TASK_SCAN_PARAMETERS sp = sim::SimStation::WildcardScan();
    // The buffer starts larger than the message needs and is cut to the length the generator
    // returns, so no trailing bytes are sent as TLVs.
    scan.resize(WdiTlvGenerateTaskScan(&sp, scan.data(), (ULONG)scan.size()));
    auto s = station->Host().SendRaw(OID_WDI_TASK_SCAN, scan);
    ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
    sim::RequestOptions second;
    second.allowSecondTask = true;
    auto c = station->Host().SendRaw(OID_WDI_TASK_CONNECT, sim::ConnectTlvs(Home()), second);
    EXPECT_EQ(c.status, STATUS_UNSUCCESSFUL);
    auto done = station->Host().WaitTaskComplete(sim::SimStation::kScanTime100ns);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->statusCode, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    EXPECT_EQ(A()->Wdi.Conn.ConnectionPending, 0);
}

// With no link there is nothing to take down, so the host gets the completion and no
// disassociation. The port ends in the state a new connection starts from: 81 is the same mask the
// milestone tests write before they play a connection start.
TEST_F(WdiConnectTest, Dot11ResetWithNothingConnectedReopensThePort) {
    auto out = station->Dot11Reset();
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ((uint32_t)out.completion->statusCode, wdiref::Value("NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE"));
    EXPECT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(out.events.disassociations.empty());
    EXPECT_EQ(P0()->Wdi.Conn.IndicationState, (ULONG)WDI_MILESTONE_RESET);
    EXPECT_EQ(P0()->Wdi.Conn.AllowedIndications, 81u);
    EXPECT_EQ(A()->Wdi.Conn.ResetSeen, 1);
    EXPECT_EQ(P0()->Wdi.Conn.AnyBssid, 1);
}

TEST_F(WdiConnectTest, Dot11ResetAfterAPendingConnectEndsTheConnection) {
    auto c = station->Connect(Home(), false);
    ASSERT_EQ(c.request.status, NDIS_STATUS_SUCCESS);
    SettleWorkItem();
    ASSERT_EQ(A()->Wdi.Conn.ConnectionPending, 1);
    // A second task is refused while the connect is pending: the host ends it first.
    sim::RequestOptions second;
    second.allowSecondTask = true;
    // The request goes out with no TLVs, which does not matter here because it is refused while
    // the connect is pending.
    EXPECT_EQ(station->Host().SendRaw(OID_WDI_TASK_DOT11_RESET, {}, second).status, STATUS_UNSUCCESSFUL);
    AbortOutstanding(OID_WDI_TASK_CONNECT, c.request.transactionId);
    // The abort ended the host's task but the driver's connection is still marked as pending, and
    // it is this reset that closes it. That is why the history is searched for the start and
    // completion entries afterwards.
    auto r = station->Dot11Reset();
    ASSERT_TRUE(r.completion.has_value());
    EXPECT_EQ(r.headerStatus, NDIS_STATUS_SUCCESS);
    // The reset closed the pending connection (start 908, completion 909).
    EXPECT_EQ(A()->Wdi.Conn.ConnectionPending, 0);
    EXPECT_EQ(A()->Wdi.Conn.Connecting, 0);
    bool start = false, completion = false;
    // Searches the whole ring, because the position of the two entries depends on how many
    // milestones were recorded since the station was opened.
    for (const auto& h : P0()->Wdi.Conn.History) {
        start |= h.Code == 908;
        completion |= h.Code == 909;
    }
    EXPECT_TRUE(start);
    EXPECT_TRUE(completion);
    EXPECT_EQ(P0()->Wdi.Conn.SsidRecord[0], 0) << "the SSID record is zeroed";
}

// No peer means no deauthentication to wait for, so the task completes without a disassociation
// event and the port's waiting mark is clear afterwards.
TEST_F(WdiConnectTest, DisconnectWithoutAPeerCompletesAtOnce) {
    auto out = station->Disconnect(sim::air::MacAddress{{0x02, 0, 0, 0, 0, 0x01}});
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ((uint32_t)out.completion->statusCode, wdiref::Value("NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE"));
    EXPECT_TRUE(out.events.disassociations.empty());
    EXPECT_EQ(A()->Wdi.TaskCb.DisconnectWaiting[0], 0);
}

// The host may ask for a roam at any time. When the driver has not decided to roam, it answers
// with success and an empty body and leaves the connection state as it was.
TEST_F(WdiConnectTest, RoamWithoutARoamingDecisionCompletesAtOnce) {
    auto out = station->Roam(Home());
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ((uint32_t)out.completion->statusCode, wdiref::Value("NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE"));
    EXPECT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(out.completion->tlvs.empty());
    EXPECT_EQ(A()->Wdi.Conn.ConnectionPending, 0) << "no new connection started";
}

// The connection as far as this slice goes: the host's connect, then the
// milestones the connection machine reports (played here), the association
// result and link state the host reads, and the disconnect.
TEST_F(WdiConnectTest, MilestonesCompleteTheConnectAndTheIndicationsMatchTheTables) {
    // Plays a whole connection in order: the connect request, the four milestones, a link state
    // change and the loss of the link. Each part relies on the state the one before it left, so
    // the blocks cannot be moved.
    PPORT_BLOCK p = P0();
    auto c = station->Connect(Home(), false);
    ASSERT_EQ(c.request.status, NDIS_STATUS_SUCCESS);
    SettleWorkItem();
    const UCHAR bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    // Nothing joins here, so the BSSID and the channel that a join would have set are written by
    // hand. The indications below are checked against this address.
    std::memcpy(p->CurrentBssid, bssid, 6);
    p->Channel = 1;
    // The reset at start-up opens the port for a new connection.
    p->Wdi.Conn.AllowedIndications = 81;
    size_t before = station->Host().IndicationCount();
    // The four calls must come in this order: connection start, association start, association
    // completion, connection completion. The milestone guard drops one that arrives out of turn,
    // and the connect would then not complete.
    PlatformIndicateConnectionStart(A(), p, 1, bssid, nullptr, 0, 1);
    EXPECT_EQ(A()->Wdi.Conn.Connecting, 1);
    PlatformIndicateAssociationStart(A(), p, bssid, 0, 2);
    (void)PlatformIndicateAssociationCompletion(A(), p, 0, 3);
    (void)PlatformIndicateConnectionCompletion(A(), p, 0, 4);
    auto done = station->Host().WaitTaskComplete(sim::SimStation::kConnectTime100ns);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((uint32_t)done->statusCode, wdiref::Value("NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE"));
    EXPECT_EQ(done->header.Status, NDIS_STATUS_SUCCESS);
    // The transaction id ties the completion to the connect that was sent, and not to some other
    // task.
    EXPECT_EQ(done->header.TransactionId, c.request.transactionId);

    auto records = station->Host().Indications();
    const sim::IndicationRecord* assoc = nullptr;
    // Starts at the count taken before the milestones, so an association result from the station's
    // opening would not be mistaken for this one. The pointer refers into the local copy in
    // records, which has to outlive it.
    for (size_t i = before; i < records.size(); i++) {
        if ((uint32_t)records[i].statusCode == wdiref::Value("NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT"))
            assoc = &records[i];
    }
    ASSERT_NE(assoc, nullptr);
    std::vector<std::string> errors;
    auto nodes = wdiref::Decode(assoc->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT"),
                                &errors);
    // The message after << is evaluated just when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    const wdiref::Node* result = wdiref::Find(nodes, "WDI_TLV_ASSOCIATION_RESULT");
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result->Find("WDI_TLV_BSSID"), nullptr);
    EXPECT_EQ(result->Find("WDI_TLV_BSSID")->value, std::vector<uint8_t>(bssid, bssid + 6));
    const wdiref::Node* params = result->Find("WDI_TLV_ASSOCIATION_RESULT_PARAMETERS");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->U("AssocStatus"), 0u);
    EXPECT_EQ(params->U("AuthAlgorithm"), sim::kAuthRsnaPsk);
    EXPECT_EQ(params->U("UnicastCipherAlgorithm"), sim::kCipherCcmp);
    EXPECT_EQ(params->U("BandId"), 1u);
    EXPECT_EQ(params->U("DsInfo"), 3u);
    // The host's own decoder reads the same.
    auto ev = station->Events(before);
    EXPECT_TRUE(ev.errors.empty());
    ASSERT_EQ(ev.associations.size(), 1u);
    EXPECT_EQ(ev.associations[0].bssid.b[5], 0x01);
    ASSERT_TRUE(station->ConnectedBssid().has_value());

    // Link state: the link-quality path raises it with the port's figures.
    p->Wdi.Conn.LinkSpeed = 130000000ull;
    p->Wdi.Conn.LastLinkQuality = 77;
    size_t linkBefore = station->Host().IndicationCount();
    WdiEventIndicateLinkStateChange(A(), p);
    auto link = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE, 10000000, linkBefore);
    ASSERT_TRUE(link.has_value());
    errors.clear();
    auto ln = wdiref::Decode(link->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE"), &errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    const wdiref::Node* lp = wdiref::Find(ln, "WDI_TLV_LINK_STATE_CHANGE_PARAMETERS");
    ASSERT_NE(lp, nullptr);
    // The port holds bits per second and the host reads kilobits: 130000000 / 1000 = 130000. The
    // one stored speed is reported for both directions.
    EXPECT_EQ(lp->U("TxLinkSpeedKbps"), 130000u);
    EXPECT_EQ(lp->U("RxLinkSpeedKbps"), 130000u);
    EXPECT_EQ(lp->U("LinkQuality"), 77u);
    EXPECT_EQ(lp->Bytes("PeerMacAddress"), std::vector<uint8_t>(bssid, bssid + 6));

    // The link goes down: the disassociation reaches the host with the
    // mapped reason, and the station is no longer connected.
    size_t downBefore = station->Host().IndicationCount();
    // Reason 3 goes in and the host reads 3. The count was taken just before this call so that the
    // wait cannot be satisfied by an earlier disassociation.
    PlatformIndicateDisassociation(A(), p, bssid, 3, 5);
    auto dis = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 10000000, downBefore);
    ASSERT_TRUE(dis.has_value());
    errors.clear();
    auto dn = wdiref::Decode(dis->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_DISASSOCIATION"), &errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    const wdiref::Node* dp = wdiref::Find(dn, "WDI_TLV_DISASSOCIATION_INDICATION_PARAMETERS");
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->Bytes("PeerMacAddress"), std::vector<uint8_t>(bssid, bssid + 6));
    EXPECT_EQ(dp->U("DisassociationReason"), 3u);
    EXPECT_FALSE(station->ConnectedBssid().has_value());
}

// ---- the milestone guard --------------------------------------------------------------
TEST_F(WdiConnectTest, MilestonesPassOnlyInOrder) {
    // Drives the guard directly, without a connect request from the host, by setting the fields a
    // request would set. The sections build on each other: each starts from the state the previous
    // reset left or writes the mask again itself.
    PPORT_BLOCK p = P0();
    const UCHAR bssid[6] = {2, 0, 0, 0, 0, 1};
    // Connection start without a pending connection: only the state is written.
    A()->Wdi.Conn.NetworkType = 1;   // infrastructure, as a connect sets it
    p->Wdi.Conn.AllowedIndications = 81;
    // ConnectionPending is still 0, so the milestone is recorded as the current state but does not
    // count as a started connection, and the mask of allowed indications stays at 81.
    PlatformIndicateConnectionStart(A(), p, 1, bssid, nullptr, 0, 1);
    EXPECT_EQ(p->Wdi.Conn.IndicationState, (ULONG)WDI_MILESTONE_CONNECTION_START);
    EXPECT_EQ(p->Wdi.Conn.ConnectionStarted, 0);
    EXPECT_EQ(p->Wdi.Conn.AllowedIndications, 81u);
    // After the reset of all ports a disassociation passes, an association start does not.
    PlatformIndicateResetAllStatus(A(), p);
    // Dropped by the guard, because no connection start came after the reset; AssociationStarted
    // stays 0.
    PlatformIndicateAssociationStart(A(), p, bssid, 0, 2);
    EXPECT_EQ(p->Wdi.Conn.AssociationStarted, 0);
    PlatformIndicateDisassociation(A(), p, bssid, 1, 3);
    // A milestone that passes replaces the mask: the disassociation was let through and narrowed
    // what may come next to 17.
    EXPECT_EQ(p->Wdi.Conn.AllowedIndications, 17u);
    // A reset at association start closes it with status 2, then the connection with 6.
    A()->Wdi.Conn.ConnectionPending = 1;
    p->Wdi.Conn.AllowedIndications = 81;
    PlatformIndicateConnectionStart(A(), p, 1, bssid, nullptr, 0, 10);
    PlatformIndicateAssociationStart(A(), p, bssid, 0, 11);
    ASSERT_EQ(p->Wdi.Conn.AssociationStarted, 1);
    // The index names the slot the next entry goes into, so it is taken before the reset and the
    // reset's entries are looked up from there.
    UCHAR idx = p->Wdi.Conn.HistoryIndex;
    PlatformIndicateResetAllStatus(A(), p);
    // The association is closed first and the connection second, from the inside out. The ring has
    // 63 slots, so the slot after idx is taken modulo 63: after 62 comes 0.
    EXPECT_EQ(p->Wdi.Conn.History[idx].Code, 901u);
    EXPECT_EQ(p->Wdi.Conn.History[(idx + 1) % 63].Code, 902u);
    EXPECT_EQ(p->Wdi.Conn.AssociationStarted, 0);
    EXPECT_EQ(p->Wdi.Conn.ConnectionStarted, 0);
    EXPECT_EQ(p->Wdi.Conn.IndicationState, (ULONG)WDI_MILESTONE_RESET);
    // The history ring wraps from 62 to 0.
    p->Wdi.Conn.HistoryIndex = 62;
    // Nothing is open any more, so this reset adds a single entry and moves the index from 62
    // straight to 0.
    PlatformIndicateResetAllStatus(A(), p);
    EXPECT_EQ(p->Wdi.Conn.HistoryIndex, 0);
}

// The sum of the two chains is -61 + -62 = -123. An arithmetic shift right by one rounds down and
// gives -62, where a division by two would round towards zero and give -61.
TEST_F(WdiConnectTest, TwoChainsAverageWithAnArithmeticShift) {
    PPORT_BLOCK p = P0();
    A()->Defaults.AntennaConfig = 0x22;
    p->Wdi.Conn.ChainRssi[0] = -61;
    p->Wdi.Conn.ChainRssi[1] = -62;
    p->Wdi.Conn.LastLinkQuality = 100;
    UCHAR changed = PlatformIndicateLinkQuality(A(), p);
    ULONG expected = MlmeInfoGetLinkQuality(A(), -62);
    // The port stores a new quality just when it falls in another level than the stored one, so an
    // update is expected only if the level for -62 differs from the level for 100.
    if (MlmeInfoGetLinkQualityLevel(expected) != MlmeInfoGetLinkQualityLevel(100)) {
        EXPECT_TRUE(changed);
        EXPECT_EQ(p->Wdi.Conn.LastLinkQuality, expected);
    }
    // Within the same level: no change, the stored quality stays.
    UCHAR stored = p->Wdi.Conn.LastLinkQuality;
    // The same signal values a second time give the same level, so the call reports no change.
    EXPECT_FALSE(PlatformIndicateLinkQuality(A(), p));
    EXPECT_EQ(p->Wdi.Conn.LastLinkQuality, stored);
}

// ---- the connection-support properties --------------------------------------------
TEST_F(WdiConnectTest, ConnectionQualityHints) {
    // Sends the hint as a property on the station port and returns the request's status. A
    // property is answered at once, so there is no work item to wait for between the calls.
    auto send = [&](uint32_t hint) {
        return station->Host()
            .SendRaw(OID_WDI_SET_CONNECTION_QUALITY, Builder().Tlv("WDI_TLV_CONNECTION_QUALITY_PARAMETERS", Le32(hint)).bytes)
            .status;
    };
    EXPECT_FALSE(WdiLowLatencyModeOn(A()));
    // The hints are sent in sequence on one port and each check reads what that hint left: 2 turns
    // the low latency mode on and stamps the time of the last scan or connect, 1 is stored as the
    // hint, 4 takes the hint back to 0, and 5 is not supported.
    EXPECT_EQ(send(2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(P0()->Wdi.Conn.ConnectionQuality, 1);
    EXPECT_TRUE(WdiLowLatencyModeOn(A())) << "low latency keeps the firmware's power save off";
    EXPECT_NE(A()->Wdi.Conn.LastScanOrConnect.QuadPart, 0);
    EXPECT_EQ(send(1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->Wdi.Conn.ConnectionQualityHint, 1);
    EXPECT_EQ(send(4), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->Wdi.Conn.ConnectionQualityHint, 0);
    EXPECT_EQ(send(5), STATUS_NOT_SUPPORTED);
    // The port's type is changed just for the next request, which must be refused on a soft AP
    // port, and is put back before the malformed requests, so that those fail for their content
    // and not for the port.
    P0()->PortType = PORT_TYPE_SOFT_AP;
    EXPECT_EQ(send(2), (NDIS_STATUS)0xC0010017L);
    P0()->PortType = PORT_TYPE_STATION;
    EXPECT_EQ(station->Host().SendRaw(OID_WDI_SET_CONNECTION_QUALITY, {}).status, NDIS_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(station->Host()
                  .SendRaw(OID_WDI_SET_CONNECTION_QUALITY,
                           Builder().Tlv("WDI_TLV_CONNECTION_QUALITY_PARAMETERS", {1, 0, 0}).bytes)
                  .status,
              NDIS_STATUS_INVALID_DATA);
}

// The connection-quality hint on a Wi-Fi Direct group owner or client port
// holds back the station's background scans that follow a recent one; on a
// station port, or for a scan the host asks for itself, nothing is held
// back.
TEST_F(WdiConnectTest, AWiFiDirectLinkKeptResponsiveHoldsBackgroundScans) {
    // Sends hint 2 to a chosen port, because whether background scans are held back depends on the
    // type of the port that carries the hint.
    auto hint2 = [&](USHORT wdiPort) {
        sim::RequestOptions o;
        o.wdiPortId = wdiPort;
        return station->Host()
            .SendRaw(OID_WDI_SET_CONNECTION_QUALITY,
                     Builder().Tlv("WDI_TLV_CONNECTION_QUALITY_PARAMETERS", Le32(2)).bytes, o)
            .status;
    };
    // Runs a wildcard scan with the given trigger and returns how long it took. A scan that is
    // held back still completes with success, so the elapsed time is what tells the two apart.
    auto scan = [&](uint32_t trigger) {
        WDI_TASK_SCAN_PARAMETERS params = sim::SimStation::WildcardScan();
        params.ScanTrigger = trigger;
        auto out = station->Scan(params);
        EXPECT_EQ(out.request.status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(out.completion.has_value());
        return out.elapsed100ns;
    };
    // Times here are in units of 100 ns: 1000000 x 100 ns = 100 ms. A scan that really visits
    // channels takes longer than this, and one that is answered without running takes less.
    const int64_t kAtOnce = 1000000;   // 100 ms
    ASSERT_EQ(hint2(0), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(IsPortConnectionQualitySet(A())) << "a station port holds no Wi-Fi Direct link";
    // This scan has a second purpose: it is the recent one that the background scan after the
    // client port's hint must be held back for.
    EXPECT_GT(scan(2), kAtOnce) << "the background scan ran";
    // A second port, the Wi-Fi Direct client the hint is for.
    auto second = station->CreatePort(1, 1);
    ASSERT_TRUE(second.decoded);
    // Uses the number the driver assigned to the new port and does not assume that it is 1.
    PPORT_BLOCK client = A()->Ports[second.portNumber];
    ASSERT_NE(client, nullptr);
    {
        // The driver's own threads read the port's type, so it is changed with the gate held.
        kqtest::MachineGate g(A());
        client->PortType = PORT_TYPE_P2P_CLIENT;
    }
    ASSERT_EQ(hint2(second.portNumber), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(IsPortConnectionQualitySet(A()));
    EXPECT_LT(scan(2), kAtOnce) << "a background scan after a recent one is answered at once";
    EXPECT_GT(scan(1), kAtOnce) << "a scan of another trigger still runs";
    {
        kqtest::MachineGate g(A());
        // Takes back both the port type and the quality mark before the station closes, so the
        // port is torn down as the kind it was created as.
        client->PortType = PORT_TYPE_STATION;
        client->Wdi.Conn.ConnectionQuality = 0;
    }
    EXPECT_FALSE(IsPortConnectionQualitySet(A()));
}

TEST_F(WdiConnectTest, AssociationParametersKeepOnePmkidAndTheElements) {
    // A made-up count, to show that the request replaces the stored PMKIDs: the result must be 1
    // and not 6.
    A()->Wdi.Conn.PmkidCount = 5;
    const std::vector<uint8_t> ies = {0xDD, 0x03, 0x00, 0x50, 0xF2};
    auto entry = BssEntry(kBssid, true).Tlv("WDI_TLV_EXTRA_ASSOCIATION_REQUEST_IES", ies);
    auto tlvs = Builder()
                    .Container("WDI_TLV_CONNECT_BSS_ENTRY", entry)
                    .Container("WDI_TLV_CONNECT_BSS_ENTRY", BssEntry({2, 0, 0, 0, 0, 9}, true))
                    .bytes;
    EXPECT_EQ(station->Host().SendRaw(OID_WDI_SET_ASSOCIATION_PARAMETERS, tlvs).status, NDIS_STATUS_SUCCESS);
    // Both entries carry a PMKID but just the first one is kept. Its address ends in 01 and its
    // PMKID is filled with 01, where the second would have left 09.
    EXPECT_EQ(A()->Wdi.Conn.PmkidCount, 1u);
    EXPECT_EQ(A()->Wdi.Conn.Pmkid[0].Bssid[5], 0x01);
    EXPECT_EQ(A()->Wdi.Conn.Pmkid[0].Pmkid[0], 0x01);
    PORT_VAR_BUFFER& b = P0()->Ie[WDI_PORT_IE_EXTRA_ASSOC];
    ASSERT_NE(b.Buffer, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(b.Buffer, b.Buffer + b.Length), ies);
    EXPECT_EQ(P0()->Wdi.Conn.AssocBssid[5], 0x01);
    // Fast-transition elements for a BSS other than the one joined are ignored.
    auto ft = BssEntry({2, 0, 0, 0, 0, 7}).Container("WDI_TLV_FT_INITIAL_ASSOC_PARAMETERS",
                                                      Builder().Tlv("WDI_TLV_FT_MDE", {0x36, 0x03, 1, 2, 3}));
    // The entry's address ends in 07 while the association parameters above were for 01. The
    // request is still answered with success, so the missing MDE buffer below is the one sign that
    // the elements were ignored.
    EXPECT_EQ(station->Host()
                  .SendRaw(OID_WDI_SET_ASSOCIATION_PARAMETERS, Builder().Container("WDI_TLV_CONNECT_BSS_ENTRY", ft).bytes)
                  .status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(P0()->Ie[WDI_PORT_IE_MDE].Buffer, nullptr);
    // An empty list changes nothing.
    EXPECT_EQ(station->Host().SendRaw(OID_WDI_SET_ASSOCIATION_PARAMETERS, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->Wdi.Conn.PmkidCount, 1u);
}

TEST_F(WdiConnectTest, FastTransitionParametersOnlyWhileWaiting) {
    // The RSN element is made longer than the driver keeps, 60 bytes, so that the cut to 40 can be
    // seen further down.
    auto tlvs = Builder()
                    .Tlv("WDI_TLV_STATUS", Le32(0))
                    .Tlv("WDI_TLV_FT_RSNIE", std::vector<uint8_t>(60, 0x30))
                    .Tlv("WDI_TLV_FT_MDE", {0x36, 0x03, 1, 2, 3})
                    .Tlv("WDI_TLV_FT_FTE", {0x37, 0x02, 0, 0})
                    .bytes;
    // The same message is sent twice in this test. This first time the port is not in a fast
    // transition, and the host gets success although nothing is stored.
    EXPECT_EQ(station->Host().SendRaw(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, tlvs).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(P0()->Wdi.Conn.FtReady, 0) << "not waiting: nothing changes";
    EXPECT_EQ(P0()->Ie[WDI_PORT_IE_MDE].Buffer, nullptr);
    PPORT_BLOCK p = P0();
    // Together these four fields make up the state of a port that waits for the host's fast
    // transition keys: a roam of that kind, its key, an authentication response already seen and
    // the authentication machine in state 1.
    p->Wdi.Conn.FtRoam = 1;
    p->Wdi.Conn.FtKey = 1;
    p->Wdi.Conn.AuthResponseSeen = 1;
    p->Mlme.AuthMachine.CurrState = 1;
    EXPECT_EQ(station->Host().SendRaw(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, tlvs).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->Wdi.Conn.FtReady, 1);
    EXPECT_EQ(p->Mlme.AuthMachine.CurrState, 0u);
    // The reassociation's RSN element: the first 40 bytes of a 60-byte one.
    EXPECT_EQ(p->Mlme.Sta.SavedRsnLen, 40u);
    EXPECT_EQ(p->Mlme.Sta.SavedRsn[39], 0x30);
    ASSERT_NE(p->Ie[WDI_PORT_IE_FTE].Buffer, nullptr);
    // Without the RSN element the result is not ready.
    p->Mlme.AuthMachine.CurrState = 1;
    // FtReady is still 1 from the complete message, so this also shows that an incomplete one
    // takes it back to 0. The machine was put back in state 1 above because the complete message
    // had returned it to 0.
    auto partial = Builder().Tlv("WDI_TLV_STATUS", Le32(0)).Tlv("WDI_TLV_FT_MDE", {0x36, 0x03, 1, 2, 3}).bytes;
    EXPECT_EQ(station->Host().SendRaw(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, partial).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->Wdi.Conn.FtReady, 0);
}

// The host drives SAE through its SAE parameters: a commit puts the
// connection in its authentication wait and keeps the commit's parts, a
// confirm its counter and confirm; failures ask the host again for a
// commit, twice, the third only counts; a success status clears the count.
TEST_F(WdiConnectTest, SaeParametersKeepTheStepsAndAskAgainAfterFailures) {
    PPORT_BLOCK p = P0();
    // Builds the request in the order address, type, body, status. The ready-made body is appended
    // as raw bytes because it already holds complete TLVs. A negative status means that no status
    // TLV is sent; the type is 64 bits wide so that every 32-bit status can still be passed.
    auto send = [&](uint32_t type, const Builder& extra, int64_t status = -1) {
        Builder b;
        b.Tlv("WDI_TLV_BSSID", kBssid).Tlv("WDI_TLV_SAE_REQUEST_TYPE", Le32(type));
        b.bytes.insert(b.bytes.end(), extra.bytes.begin(), extra.bytes.end());
        if (status >= 0) b.Tlv("WDI_TLV_SAE_STATUS", Le32((uint32_t)status));
        return station->Host().SendRaw(OID_WDI_SET_SAE_AUTH_PARAMS, b.bytes).status;
    };
    // Copies one of the port's optional buffers while the gate is held, since a later request may
    // release it. A missing buffer reads as an empty vector, so the callers need no null check.
    auto bytes = [&](ULONG slot) {
        kqtest::MachineGate g(A());
        const PORT_VAR_BUFFER& b = p->Optional[slot];
        return b.Buffer == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b.Buffer, b.Buffer + b.Length);
    };
    // Every part has its own length and content, so a part stored in the wrong slot would be
    // noticed.
    const std::vector<uint8_t> scalar(32, 0x5C), element(64, 0xE1), token = {0x70, 0x71, 0x72};
    auto commit = Builder().Container("WDI_TLV_SAE_COMMIT_REQUEST",
                                      Builder()
                                          .Tlv("WDI_TLV_SAE_FINITE_CYCLIC_GROUP", {19, 0})
                                          .Tlv("WDI_TLV_SAE_SCALAR", scalar)
                                          .Tlv("WDI_TLV_SAE_ELEMENT", element)
                                          .Tlv("WDI_TLV_SAE_ANTI_CLOGGING_TOKEN", token));
    ASSERT_EQ(send(0, commit), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bytes(WDI_PORT_SAE_SCALAR), scalar);
    EXPECT_EQ(bytes(WDI_PORT_SAE_ELEMENT), element);
    EXPECT_EQ(bytes(WDI_PORT_SAE_TOKEN), token);
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(p->Mlme.CntlMachine.CurrState, 5u);
        // The group is sent as the two bytes 19, 0, low byte first, and must read back as 19.
        EXPECT_EQ(p->Wdi.Conn.Sae.FiniteCyclicGroup, 19);
        EXPECT_EQ(p->Wdi.Conn.Sae.CommitFlags & 1u, 1u);
        EXPECT_EQ(p->Wdi.Conn.Sae.RequestType, 0u);
        p->Mlme.CntlMachine.CurrState = 0;   // no join runs here
    }
    // The confirm replaces the commit's copies.
    const std::vector<uint8_t> confirm(32, 0xC0);
    auto confirmReq = Builder().Container(
        "WDI_TLV_SAE_CONFIRM_REQUEST", Builder().Tlv("WDI_TLV_SAE_SEND_CONFIRM", {1, 0}).Tlv("WDI_TLV_SAE_CONFIRM", confirm));
    ASSERT_EQ(send(1, confirmReq), NDIS_STATUS_SUCCESS);
    // The stored confirm is the two bytes of the counter followed by the 32 bytes of the confirm,
    // 34 in all.
    std::vector<uint8_t> expected = {1, 0};
    expected.insert(expected.end(), confirm.begin(), confirm.end());
    EXPECT_EQ(bytes(WDI_PORT_SAE_CONFIRM), expected);
    // The commit's buffers must be gone once the confirm is stored, so that no stale part of an
    // earlier step is left for a later frame.
    EXPECT_TRUE(bytes(WDI_PORT_SAE_SCALAR).empty());
    EXPECT_TRUE(bytes(WDI_PORT_SAE_TOKEN).empty());
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(p->Wdi.Conn.Sae.CommitFlags & 1u, 0u);
    }

    // Each request that asks again raises one indication, decoded with the tables.
    auto asked = [&](size_t before) {
        size_t n = 0;
        auto records = station->Host().Indications();
        for (size_t i = before; i < records.size(); i++) {
            if ((uint32_t)records[i].statusCode != wdiref::Value("NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED"))
                continue;
            std::vector<std::string> errors;
            auto nodes = wdiref::Decode(records[i].tlvs,
                                        wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED"), &errors);
            EXPECT_TRUE(errors.empty()) << errors.front();
            const wdiref::Node* b = wdiref::Find(nodes, "WDI_TLV_BSSID");
            const wdiref::Node* t = wdiref::Find(nodes, "WDI_TLV_SAE_INDICATION_TYPE");
            EXPECT_TRUE(b != nullptr && b->value == kBssid);
            EXPECT_TRUE(t != nullptr && t->value == Le32(0)) << "a new commit is asked for";
            n++;
        }
        return n;
    };
    size_t before = station->Host().IndicationCount();
    // Type 2 reports a failure. The count goes 1, 2, 3, and the first two each raise an indication
    // while the third raises none.
    for (int i = 0; i < 3; i++) ASSERT_EQ(send(2, Builder()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(asked(before), 2u) << "the third failure only counts";
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(p->Wdi.Conn.SaeRetryCount, 3u);
    }
    // Type 3 carries a status. Status 0 sets the count back to 0, which is what lets the next
    // failure ask again.
    ASSERT_EQ(send(3, Builder(), 0), NDIS_STATUS_SUCCESS);
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(p->Wdi.Conn.SaeRetryCount, 0u);
        EXPECT_EQ(p->Wdi.Conn.Sae.Status, 0u);
        EXPECT_EQ(p->Wdi.Conn.Sae.Flags & WDI_SAE_FLAG_STATUS, WDI_SAE_FLAG_STATUS);
    }
    before = station->Host().IndicationCount();
    ASSERT_EQ(send(2, Builder()), NDIS_STATUS_SUCCESS);
    // The failure just before this brought the count from 0 to 1 and asked once. A status other
    // than 0 is treated as a failure too and asks a second time, which makes the two expected
    // below.
    ASSERT_EQ(send(3, Builder(), 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(asked(before), 2u) << "a failure after the success, then a failed status";
    // Malformed requests are refused by the parser.
    EXPECT_EQ(station->Host().SendRaw(OID_WDI_SET_SAE_AUTH_PARAMS, Builder().Tlv("WDI_TLV_SAE_REQUEST_TYPE", Le32(0)).bytes)
                  .status,
              NDIS_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(send(0, Builder().Container("WDI_TLV_SAE_COMMIT_REQUEST",
                                          Builder().Tlv("WDI_TLV_SAE_FINITE_CYCLIC_GROUP", {19}))),
              NDIS_STATUS_INVALID_DATA);
    {
        kqtest::MachineGate g(A());
        // Puts the control machine back in state 0 before the station is closed, as after the
        // first commit.
        p->Mlme.CntlMachine.CurrState = 0;
    }
}

}  // namespace

namespace {

TEST(ScanDisplay, TheConnectedNetworkLeadsTheList) {
    // The signals are -30, -40 and -50, and the connected network is the weakest of the three, so
    // it can reach the top only because it is connected.
    std::vector<sim::ScanResult> results(3);
    for (size_t i = 0; i < results.size(); i++) {
        results[i].bssid.b = {2, 0, 0, 0, 0, (uint8_t)(i + 1)};
        results[i].rssi = -30 - 10 * (int)i;
        results[i].ssid = {'n', (uint8_t)('0' + i)};
    }
    // A copy and not a reference, because the sort moves the elements and results[2] will then be
    // another network.
    const sim::air::MacAddress connected = results[2].bssid;
    sim::SortForDisplay(results, &connected);
    EXPECT_EQ(results[0].bssid, connected);
    EXPECT_TRUE(results[0].connected);
    EXPECT_EQ(results[1].rssi, -30);
    std::string table = sim::FormatScanTable(results);
    // Three rows for the three networks and one further line make four line ends.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4);
    EXPECT_NE(table.find("(connected)"), std::string::npos);
    // Without a connection: strongest first, nothing marked.
    sim::SortForDisplay(results);
    // Sorts the same vector again, so this also shows that the mark left by the first sort is
    // removed.
    EXPECT_EQ(results[0].rssi, -30);
    EXPECT_EQ(sim::FormatScanTable(results).find("(connected)"), std::string::npos);
}

}  // namespace
