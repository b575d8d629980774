// Golden payloads of the firmware command builders, decoded from what the
// fake transport received.
#include "Common/FwCmdBuilder.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/LinkSettings.h"
#include "fwcmd/fw_fixture.h"

namespace {

using fwtest::FwCmdTest;
using fwtest::MakeEvent;
using fwtest::SentCmd;
using Bytes = std::vector<uint8_t>;

// Adds a second port on BSS index 1 and runs the driver's command thread, so the bytes a test
// reads with Last() have gone through the real command path up to FakeSend. Both ports start as
// stations in use; tests change type, flags or channel from there.
class FwBuilderTest : public FwCmdTest {
public:
    PORT_BLOCK port1{};
    void SetUp() override {
        FwCmdTest::SetUp();
        port1.Adapter = adapter.get();
        port1.PortNumber = 1;
        adapter->Ports[1] = &port1;
        // The BSS mapping is set in both directions. KqCmdActivateDeactivateNetwork is given just
        // the index and must find port 1 through the slot, while builders given the port put its
        // BssIndex into the payload.
        adapter->Mlme.BssSlot[0].InUse = 1;
        adapter->Mlme.BssSlot[0].Port = &port0;
        adapter->Mlme.BssSlot[1].InUse = 1;
        adapter->Mlme.BssSlot[1].Port = &port1;
        port1.BssIndex = 1;   // the BSS index slot the port holds (cnmGetPortBssIndex)
        port0.PortType = PORT_TYPE_STATION;
        port0.InUse = 1;
        port1.PortType = PORT_TYPE_STATION;
        port1.InUse = 1;
        // The real peer table: role entries are what the builders read.
        ASSERT_EQ(MlmeSyncInitMacTabPool(adapter.get()), STATUS_SUCCESS);
        // Started last, because the thread works on the same adapter and the ports, slots and peer
        // table must be in place by then.
        StartThread();
    }
    // The peer table is taken down per port and then as a pool, before the base teardown, which
    // expects zero outstanding pool blocks at its end.
    void TearDown() override {
        MlmeSyncDeInitMacTab(&port0);
        MlmeSyncDeInitMacTab(&port1);
        MlmeSyncFreeMacTabPool(adapter.get());
        FwCmdTest::TearDown();
    }
    // A peer entry of the port's role, as the connection code adds it.
    PMAC_TABLE_ENTRY AddRoleEntry(PPORT_BLOCK port, const uint8_t (&address)[6]) {
        PMAC_TABLE_ENTRY e = MacTableInsertEntry(adapter.get(), port, address, TRUE);
        // EXPECT is used because ASSERT needs a function returning void. The null check below then
        // protects the role write, and callers assert on the returned pointer themselves.
        EXPECT_NE(e, nullptr);
        if (e != nullptr) e->Role = GetWlanRoleType(port);
        return e;
    }
    // The payload bytes at [off, off+n).
    static Bytes At(const SentCmd& c, size_t off, size_t n) {
        // Does no bounds check: off + n must lie within the payload, so assert the payload size
        // first when a builder may send less.
        return Bytes(c.payload.begin() + (long)off, c.payload.begin() + (long)(off + n));
    }
    // Reads little-endian: A0 0F 00 00 gives 0xA0 + 0x0F * 256 = 4000. The top byte is cast before
    // its shift because a value such as 0xD0 moved up by 24 bits does not fit a signed int.
    static uint32_t U32(const SentCmd& c, size_t off) {
        return c.payload[off] | (c.payload[off + 1] << 8) | (c.payload[off + 2] << 16) |
               ((uint32_t)c.payload[off + 3] << 24);
    }
    static uint16_t U16(const SentCmd& c, size_t off) { return (uint16_t)(c.payload[off] | (c.payload[off + 1] << 8)); }
};

// Small fixed layouts: id, size, set/query byte and the whole payload.
struct SmallCase {
    const char* name;
    // Takes the fixture as an argument because the cases are created before a fixture exists;
    // adapter and ports are looked up when the test runs.
    std::function<NTSTATUS(FwBuilderTest*)> build;
    uint8_t cmdId;
    uint8_t extId;
    // Expected header byte 0x26. A builder's name does not decide it: KqCmdQueryLinkQuality and
    // KqCmdQueryCurrentTemperature are expected to send 1.
    uint8_t setQuery;
    Bytes payload;
};

// Each SmallCase runs as its own test with a fresh fixture, so no adapter state carries over from
// one layout to the next.
class FwSmallBuilderTest : public FwBuilderTest, public testing::WithParamInterface<SmallCase> {};

// The payload is compared as a whole vector, so a wrong length or a nonzero padding byte fails
// too. The status is asserted first because without a recorded command Last() has an empty header,
// and index 0x26 would be out of range.
TEST_P(FwSmallBuilderTest, Golden) {
    const SmallCase& sc = GetParam();
    ASSERT_EQ(sc.build(this), STATUS_SUCCESS);
    SentCmd c = Last();
    EXPECT_EQ(c.cmdId, sc.cmdId);
    EXPECT_EQ(c.extId, sc.extId);
    EXPECT_EQ(c.header[0x26], sc.setQuery);
    EXPECT_EQ(c.payload, sc.payload);
}

// The last argument turns the case name into the test's suffix, so names must be unique and made
// of letters, digits or underscores. Multi-byte values are expected lowest byte first, as
// PcieCounter shows with 0x11223344 becoming 44 33 22 11.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FwSmallBuilderTest,
    testing::Values(
        SmallCase{"NicPowerCtrl", [](FwBuilderTest* t) { return KqCmdSendNicPowerCtrl(t->adapter.get(), 9); }, 0x04,
                  0, 1, Bytes{9, 0, 0, 0}},
        SmallCase{"PowerSaveMode",
                  [](FwBuilderTest* t) { return KqCmdSetPowerCtrl(t->adapter.get(), &t->port1, 2); }, 0x05, 0, 1,
                  Bytes{1, 2, 0, 0}},
        SmallCase{"StaRecRemoveAll",
                  [](FwBuilderTest* t) { return KqCmdSendStaRecRemove(t->adapter.get(), 1, 27, 1); }, 0x14, 0, 1,
                  Bytes{1, 27, 1, 0}},
        SmallCase{"BssCreated",
                  [](FwBuilderTest* t) { return KqCmdPmIndicateBssCreated(t->adapter.get(), &t->port1); }, 0x15, 0,
                  1, Bytes{1, 0, 100, 0, 0, 0, 0, 0}},
        SmallCase{"BssAbort", [](FwBuilderTest* t) { return KqCmdPmIndicateBssAbort(t->adapter.get(), &t->port1); },
                  0x17, 0, 1, Bytes{1, 0, 0, 0}},
        SmallCase{"WmmPsTest",
                  [](FwBuilderTest* t) { return KqCmdSetWmmPsTestParms(t->adapter.get(), &t->port1); }, 0x1E, 0, 1,
                  Bytes{1, 1, 0, 0}},
        SmallCase{"LinkQuality", [](FwBuilderTest* t) { return KqCmdQueryLinkQuality(t->adapter.get()); }, 0x81, 0,
                  1, Bytes{}},
        SmallCase{"ResetPdma", [](FwBuilderTest* t) { return KqCmdResetPdma(t->adapter.get()); }, 0x90, 0, 1,
                  Bytes{}},
        SmallCase{"PcieCounter",
                  [](FwBuilderTest* t) { return KqCmdPcieLinkStateCounterCtrl(t->adapter.get(), 0x11223344); },
                  0xDA, 0, 1, Bytes{0x44, 0x33, 0x22, 0x11}},
        SmallCase{"PcieLinkState",
                  [](FwBuilderTest* t) { return KqCmdSetPcieLinkStateCtrl(t->adapter.get(), 5); }, 0xDB, 0, 1,
                  Bytes{5, 0, 0, 0}},
        SmallCase{"Temperature", [](FwBuilderTest* t) { return KqCmdQueryCurrentTemperature(t->adapter.get()); },
                  0xED, 0x2C, 1, Bytes{0, 0, 0, 0}},
        SmallCase{"DefaultKeyId",
                  [](FwBuilderTest* t) {
                      // Three fields are set and the rest stay zero, so the fourth payload byte,
                      // 1, is supplied by the builder. No key bytes travel in this command.
                      FW_KEY_CMD k{};
                      k.BssIndex = 1;
                      k.KeyIndex = 2;
                      k.WlanIndex = 7;
                      return KqCmdSetDefaultKeyId(t->adapter.get(), &k);
                  },
                  0x08, 0, 1, Bytes{1, 2, 7, 1}}),
    [](const testing::TestParamInfo<SmallCase>& i) { return std::string(i.param.name); });

TEST_F(FwBuilderTest, KeyLayouts) {
    struct Row {
        uint8_t code, length, fwCipher, lengthByte;
    };
    // Codes 1, 4 and 6 keep their number, while 2 goes out as 5 and 3 as 2. The length byte equals
    // the key length except for code 3, where 16 key bytes and two 8-byte MIC keys make 32. Code 9
    // is not known to the builder: cipher and length become 0 and the 48 bytes from offset 16 stay
    // clear.
    for (Row r : {Row{1, 5, 1, 5}, Row{2, 13, 5, 13}, Row{3, 16, 2, 32}, Row{4, 16, 4, 16}, Row{6, 16, 6, 16},
                  Row{9, 16, 0, 0}}) {
        FW_KEY_CMD k{};
        k.Add = 1;
        k.Pairwise = 0;
        const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
        std::memcpy(k.Address, addr, 6);
        k.BssIndex = 1;
        k.CipherCode = r.code;
        k.KeyIndex = 1;
        k.KeyLength = r.length;
        k.WlanIndex = 9;
        // Rising key bytes and two different MIC fills make a shifted copy or swapped MIC keys
        // visible in the payload.
        for (int i = 0; i < 32; i++) k.Key[i] = (uint8_t)(0xA0 + i);
        std::memset(k.TxMic, 0x11, 8);
        std::memset(k.RxMic, 0x22, 8);
        ASSERT_EQ(KqCmdSetAddRemoveKey(adapter.get(), &k), STATUS_SUCCESS);
        SentCmd c = Last();
        ASSERT_EQ(c.payload.size(), 64u);
        EXPECT_EQ(c.cmdId, 0x07);
        EXPECT_EQ(c.payload[0], 1);
        EXPECT_EQ(c.payload[1], 0);
        EXPECT_EQ(At(c, 4, 6), Bytes(addr, addr + 6));
        EXPECT_EQ(c.payload[10], 1);
        EXPECT_EQ(c.payload[11], r.fwCipher) << (int)r.code;
        EXPECT_EQ(c.payload[13], r.lengthByte) << (int)r.code;
        EXPECT_EQ(c.payload[14], 9);
        // Code 3 uses 32 bytes of the key area: the key at 16 to 31, TxMic at 32 and RxMic at 40.
        if (r.code == 3) {
            EXPECT_EQ(c.payload[16], 0xA0);
            EXPECT_EQ(c.payload[31], 0xAF);
            EXPECT_EQ(At(c, 32, 8), Bytes(8, 0x11));
            EXPECT_EQ(At(c, 40, 8), Bytes(8, 0x22));
        } else if (r.fwCipher == 0) {
            EXPECT_EQ(At(c, 16, 48), Bytes(48, 0)) << "no key bytes for an unknown cipher";
        }
    }
}

// KeyInstalled is read right after the builder returns, with no waiting, so the key-done event
// must have been handled by then. The address in the request is left zero, so the mark cannot come
// from matching it against the entry's address.
TEST_F(FwBuilderTest, AddingAPairwiseKeyClearsFragmentsAndWaitsForItsEvent) {
    // Answers with event 0x24 under the command's own sequence number; the first payload byte has
    // the same value as k.BssIndex.
    responder = [](const SentCmd& c) { return MakeEvent(0x24, Bytes{1, 0, 0, 0}, c.seq); };
    FW_KEY_CMD k{};
    k.Add = 1;
    k.Pairwise = 1;
    k.BssIndex = 1;
    k.CipherCode = 4;
    k.KeyLength = 16;
    const uint8_t ap[6] = {2, 0, 0, 0, 0, 9};
    PMAC_TABLE_ENTRY entry = AddRoleEntry(&port1, ap);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(KqCmdSetAddRemoveKey(adapter.get(), &k), STATUS_SUCCESS);
    EXPECT_EQ(entry->KeyInstalled, 1) << "the key-done event marks the port's role entry";
    EXPECT_EQ(Last().payload[1], 1);
    EXPECT_EQ(Last().payload[2], 1);
}

// A template may hold 600 bytes. With 601 the builder fails before anything is sent; with 600 the
// payload is 8 fixed bytes plus the template, 608 in all, with the length repeated at offset 6.
TEST_F(FwBuilderTest, BeaconTemplateLimit) {
    Bytes tmpl(601, 0x42);
    EXPECT_EQ(KqCmdUpdateBeacon(adapter.get(), &port1, tmpl.data(), 601, 0x1234, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sends.load(), 0);
    ASSERT_EQ(KqCmdUpdateBeacon(adapter.get(), &port1, tmpl.data(), 600, 0x1234, 3), STATUS_SUCCESS);
    SentCmd c = Last();
    ASSERT_EQ(c.payload.size(), 608u);
    EXPECT_EQ(c.payload[0], 3);
    EXPECT_EQ(c.payload[1], 1);
    EXPECT_EQ(U16(c, 4), 0x1234);
    EXPECT_EQ(U16(c, 6), 600);
    EXPECT_EQ(At(c, 8, 600), Bytes(600, 0x42));
}

// Records are 10 bytes each: CWmin at 0, CWmax at 2, TXOP at 4, AIFSN at 6 and the ACM flag at 9.
// The fourth record's TXOP is therefore at 3 * 10 + 4 = 34. Contention windows are given as
// exponents and sent as 2^n - 1.
TEST_F(FwBuilderTest, WmmRecordsAndTheTxopFloor) {
    adapter->Registry.TxopLimit = 94;
    FW_EDCA_PARAMS e{};
    const uint8_t aifsn[4] = {3, 7, 2, 2}, cwmin[4] = {4, 4, 3, 2}, cwmax[4] = {10, 10, 4, 3};
    // The first two records both ask for 0, which shows the floor at work: the first goes out as
    // 94 and the second stays 0.
    const uint16_t txop[4] = {0, 0, 94, 47};
    for (int i = 0; i < 4; i++) {
        e.Aifsn[i] = aifsn[i];
        e.EcwMin[i] = cwmin[i];
        e.EcwMax[i] = cwmax[i];
        e.Txop[i] = txop[i];
    }
    e.Acm[1] = 1;
    e.UseWmm = 1;
    ASSERT_EQ(KqCmdSetEdcaParms(adapter.get(), &port1, &e), STATUS_SUCCESS);
    SentCmd c = Last();
    ASSERT_EQ(c.payload.size(), 44u);
    EXPECT_EQ(U16(c, 0), 15);     // 2^4 - 1
    EXPECT_EQ(U16(c, 2), 1023);   // 2^10 - 1
    EXPECT_EQ(U16(c, 4), 94);     // raised to "TxopLimit"
    EXPECT_EQ(U16(c, 6), 3);
    EXPECT_EQ(U16(c, 14), 0);     // only the first record is raised
    EXPECT_EQ(c.payload[19], 1);  // ACM of the second
    EXPECT_EQ(U16(c, 30), 3);     // CWmin of the fourth (2^2 - 1)
    EXPECT_EQ(U16(c, 34), 47);
    EXPECT_EQ(c.payload[40], 1);
    EXPECT_EQ(c.payload[41], 1);
}

// Follows one channel grant through its life: request, a stale answer that must be ignored, the
// matching answer, and the release that the next request triggers.
TEST_F(FwBuilderTest, ChannelPrivilegeIntervalAndTokenSequence) {
    // The firmware first sends an old grant (another command's sequence
    // number, another token), then the real one.
    std::atomic<int> flagAfterStale{-1};
    // Runs inside FakeSend on the command thread while the caller waits. An empty vector means no
    // event is delivered, so the release command (payload byte 2 set to 1) gets no answer.
    responder = [this, &flagAfterStale](const SentCmd& c) {
        if (c.cmdId != 0x1C || c.payload[2] != 0) return Bytes{};
        // The stale grant differs from the real one in token and sequence number but names the
        // same BSS index and channel, so these two alone cannot be enough to accept it.
        Deliver(MakeEvent(0x10, Bytes{c.payload[0], (uint8_t)(c.payload[1] + 1), 0, c.payload[3]}, (uint8_t)(c.seq + 50)));
        // Records the flag between the two events. It is atomic because the command thread writes
        // it and the test thread reads it; -1 would mean the responder never got here.
        flagAfterStale = adapter->FwEvent.Grant.GrantFlag.Load();
        return MakeEvent(0x10, Bytes{c.payload[0], c.payload[1], 0, c.payload[3]}, c.seq);
    };
    // Two conditions together give the interval of 4000: port 1 is a Wi-Fi Direct client and port
    // 0 is connected. The next test removes the second one.
    port1.PortType = PORT_TYPE_P2P_CLIENT;
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;   // port 0's infrastructure link is up
    // The group owner's entry: HT operation information octet 1 = 0x07
    // (offset 3 below, 40 MHz), VHT operation 80 MHz around 42.
    const uint8_t go[6] = {2, 0, 0, 0, 0, 5};
    PMAC_TABLE_ENTRY entry = AddRoleEntry(&port1, go);
    ASSERT_NE(entry, nullptr);
    entry->Assoc.HtOperation[0] = 36;
    entry->Assoc.HtOperation[1] = 0x07;
    entry->Assoc.VhtOperation.ChannelWidth = 1;
    entry->Assoc.VhtOperation.Centre0 = 42;
    entry->Assoc.VhtOperation.Centre1 = 0;
    // The 999 passed here does not appear at offset 12, where the 4000 chosen for this port
    // combination is expected.
    ASSERT_EQ(KqCmdChPrivilage(adapter.get(), &port1, 36, 0, 2, 999, nullptr, 0, 0), STATUS_SUCCESS);
    SentCmd req = Last();
    ASSERT_EQ(req.payload.size(), 24u);
    EXPECT_EQ(req.payload[0], 1);
    // The token is kept rather than compared with a constant, because the checks below depend on
    // its relation to later commands and not on its starting value.
    uint8_t token = req.payload[1];
    EXPECT_EQ(req.payload[2], 0);
    EXPECT_EQ(req.payload[3], 36);
    EXPECT_EQ(req.payload[4], 3);       // secondary offset: octet 1 & 3
    EXPECT_EQ(req.payload[5], 2);       // 5 GHz
    EXPECT_EQ(At(req, 6, 3), (Bytes{1, 42, 0}));
    EXPECT_EQ(req.payload[9], 2);
    EXPECT_EQ(U16(req, 10), 4);
    EXPECT_EQ(U32(req, 12), 4000u);     // Wi-Fi Direct client while port 0 is connected
    EXPECT_EQ(flagAfterStale.load(), 0) << "a grant with another token was taken";
    EXPECT_EQ(adapter->FwEvent.Grant.GrantFlag.Load(), 1);
    // This remembered channel is what the later release has to name, although the new request is
    // for channel 6.
    EXPECT_EQ(adapter->FwEvent.Grant.ReleaseChannel, 36);
    // A new request first releases the held grant with the same token.
    port1.PortType = PORT_TYPE_STATION;
    port0.PortFlags &= ~PORT_FLAG_STA_CONNECTED;
    // One call sends two commands here, the release of the held grant and then the new request,
    // which brings the total to three.
    ASSERT_EQ(KqCmdChPrivilage(adapter.get(), &port1, 6, 0, 0, 0, nullptr, 0, 0), STATUS_SUCCESS);
    // The command thread appends to sent under this mutex, and the references taken below point
    // into that vector.
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(sent.size(), 3u);
    const SentCmd& rel = sent[1];
    EXPECT_EQ(rel.payload[2], 1);
    EXPECT_EQ(rel.payload[1], token);
    EXPECT_EQ(rel.payload[3], 36);
    const SentCmd& next = sent[2];
    // The cast lets the token wrap from 255 to 0 without failing the comparison.
    EXPECT_EQ(next.payload[1], (uint8_t)(token + 1));
    EXPECT_EQ(next.payload[5], 1);
    EXPECT_EQ(next.payload[12], 0);   // not a Wi-Fi Direct client: no interval
}

// Being a Wi-Fi Direct client is not enough for an interval. The missing role entry does not fail
// the request either: the width fields go out as zero, whereas the station record builder refuses
// a port without such an entry.
TEST_F(FwBuilderTest, ChannelPrivilegeIntervalNeedsPort0Connected) {
    // A grant counts when it repeats the token, so the request's BSS index, token and channel are
    // copied back under its sequence number.
    responder = [](const SentCmd& c) { return MakeEvent(0x10, Bytes{c.payload[0], c.payload[1], 0, c.payload[3]}, c.seq); };
    port1.PortType = PORT_TYPE_P2P_CLIENT;
    ASSERT_EQ(KqCmdChPrivilage(adapter.get(), &port1, 36, 0, 2, 0, nullptr, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(U32(Last(), 12), 0u);   // port 0 not connected
    EXPECT_EQ(Last().payload[4], 0);  // no entry of the port's role: no offset, no VHT bytes
    EXPECT_EQ(At(Last(), 6, 3), (Bytes{0, 0, 0}));
}

// Directed (0x01) is widened with multicast (0x02) and broadcast (0x08) to 0x0B. The caller's
// stored value gets the widened filter, the same one the firmware receives.
TEST_F(FwBuilderTest, PacketFilterAlwaysAddsMulticastAndBroadcast) {
    ULONG stored = 0;
    ASSERT_EQ(KqCmdSetCurrentPacketFilter(adapter.get(), &port0, 0x01, &stored), STATUS_SUCCESS);
    EXPECT_EQ(stored, 0x0Bu);
    EXPECT_EQ(Last().payload.size(), 68u);
    EXPECT_EQ(U32(Last(), 0), 0x0Bu);
}

// With the routing off the builder reports success and sends nothing, so the status alone does not
// tell a caller whether a command went out.
TEST_F(FwBuilderTest, FirmwareLogOnlyWhenRoutedToTheHost) {
    adapter->FwToHost = 0;
    EXPECT_EQ(KqCmdSetFWLog(adapter.get()), STATUS_SUCCESS);
    EXPECT_EQ(sends.load(), 0);
    adapter->FwToHost = 1;
    EXPECT_EQ(KqCmdSetFWLog(adapter.get()), STATUS_SUCCESS);
    EXPECT_EQ(Last().cmdId, 0xC5);
    EXPECT_EQ(Last().header[0x26], 0);   // a query
    EXPECT_EQ(Last().payload, (Bytes{2, 0, 0, 0}));
}

// The id passed in selects set or query: 0xD0000000 goes out with header byte 0x26 at 1, and
// 0xB0100000 with 0. Id and value fill the first 8 of the 264 bytes.
TEST_F(FwBuilderTest, SwDbgCtrlQueryWaitsForItsEvent) {
    ASSERT_EQ(KqCmdSwDbgCtrl(adapter.get(), 0xD0000000u, 3), STATUS_SUCCESS);
    EXPECT_EQ(Last().header[0x26], 1);
    EXPECT_EQ(U32(Last(), 0), 0xD0000000u);
    EXPECT_EQ(U32(Last(), 4), 3u);
    EXPECT_EQ(Last().payload.size(), 264u);
    ASSERT_EQ(KqCmdSwDbgCtrl(adapter.get(), 0xB0100000u, 0), STATUS_SUCCESS);
    EXPECT_EQ(Last().header[0x26], 0);
}

// Both queries take the peer from the port's role entry, so without one they fail before sending.
// Once the entry exists, its pool position 1 appears as the index in both payloads.
TEST_F(FwBuilderTest, RoleEntryQueries) {
    EXPECT_EQ(KqCmdGetStaInfo(adapter.get(), &port0, 1), STATUS_UNSUCCESSFUL);   // no role entry
    uint8_t none[160] = {};
    EXPECT_EQ(KqCmdGetHwWlanInfo(adapter.get(), &port0, none), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sends.load(), 0);
    // The access point of port 0: the first entry the pool hands out sits
    // at pool position 1, its station-record index.
    const uint8_t peer[6] = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
    ASSERT_NE(AddRoleEntry(&port0, peer), nullptr);
    responder = [](const SentCmd& c) {
        Bytes p(264, 0);
        p[4] = 1;
        // 276 is the 264 payload bytes plus the 12 that MakeEvent also adds when no length is
        // given.
        return MakeEvent(0x21, p, c.seq, 0, 0xE000, 276);
    };
    ASSERT_EQ(KqCmdGetStaInfo(adapter.get(), &port0, 0x5C), STATUS_SUCCESS);
    SentCmd c = Last();
    ASSERT_EQ(c.payload.size(), 28u);
    EXPECT_EQ(c.payload[0], 1);
    EXPECT_EQ(At(c, 4, 6), Bytes(peer, peer + 6));
    EXPECT_EQ(c.payload[10], 0x5C);
    EXPECT_EQ(adapter->FwEvent.StaStats.Received, 1u);

    // Returns to FakeSend's default answer: 240 zero bytes under the event id the driver expects
    // for the command.
    responder = nullptr;
    uint8_t buf[160] = {};
    // The marks show what the builder does to the caller's buffer contents: bytes 0 to 3 become
    // the index, byte 140 is cleared and byte 20 passes through.
    buf[140] = 9;
    buf[20] = 0x33;
    ASSERT_EQ(KqCmdGetHwWlanInfo(adapter.get(), &port0, buf), STATUS_SUCCESS);
    EXPECT_EQ(U32(Last(), 0), 1u);
    EXPECT_EQ(Last().payload[140], 0);
    EXPECT_EQ(Last().payload[20], 0x33);
}

// Network records start at offset 372 and take 120 bytes each: SSID at 0, its length at 32, the
// pair count at 33, the PairSecond values from 36 and the PairFirst values from 76. The second
// list thus comes before the first, as 0x201 and 0x101 show for network 1.
TEST_F(FwBuilderTest, NetworkListOffloadGatesAndLayout) {
    auto nlo = std::make_unique<FW_NLO_REQUEST>();
    nlo->NetworkCount = 2;
    for (int n = 0; n < 2; n++) {
        FW_NLO_NETWORK& net = nlo->Networks[n];
        net.SsidLength = 4;
        std::memcpy(net.Ssid, n ? "BBBB" : "AAAA", 4);
        net.PairCount = 2;
        net.PairFirst[0] = 0x100 + n;
        net.PairSecond[0] = 0x200 + n;
        net.ChannelCount = 3;
        net.Channels[0] = (uint8_t)(n ? 36 : 1);
        // A zero in the middle of the list checks that later channels are still taken: the count
        // becomes 2 and channel 6 follows 36 directly.
        net.Channels[1] = 0;               // skipped
        net.Channels[2] = 6;
    }
    nlo->ByteValue = 5;
    nlo->Value1 = 30;
    nlo->Value2 = 60;
    EXPECT_EQ(KqCmdConfigNLO(adapter.get(), &port0, nlo.get()), STATUS_UNSUCCESSFUL);   // feature bit clear
    EXPECT_EQ(KqCmdEnableNLO(adapter.get(), &port0, nlo.get(), 0), STATUS_UNSUCCESSFUL);
    // Bit 0x100 opens both the configure and the enable command; until it is set they fail without
    // looking any different to the caller from other refusals.
    adapter->Registry.HlkFeatureOptional = 0x100;
    ASSERT_EQ(KqCmdConfigNLO(adapter.get(), &port0, nlo.get()), STATUS_SUCCESS);
    SentCmd c = Last();
    ASSERT_EQ(c.payload.size(), 2512u);
    EXPECT_EQ(c.payload[0], 2);
    EXPECT_EQ(c.payload[1], nlo->ScanToken);
    EXPECT_EQ(c.payload[3], 2);
    EXPECT_EQ(U32(c, 8), 4u);
    EXPECT_EQ(At(c, 12, 4), (Bytes{'A', 'A', 'A', 'A'}));
    EXPECT_EQ(At(c, 372 + 120, 4), (Bytes{'B', 'B', 'B', 'B'}));
    EXPECT_EQ(c.payload[372 + 120 + 32], 4);
    EXPECT_EQ(c.payload[372 + 120 + 33], 2);
    EXPECT_EQ(U32(c, 372 + 120 + 36), 0x201u);
    EXPECT_EQ(U32(c, 372 + 120 + 76), 0x101u);
    EXPECT_EQ(c.payload[2288], 4);
    EXPECT_EQ(c.payload[2289], 2);                                  // the last network's channels, zero skipped
    // Each channel is a pair of band and number, so 36 becomes {2, 36} and 6 becomes {1, 6}.
    // Channel 1 of the first network does not appear.
    EXPECT_EQ(At(c, 2292, 4), (Bytes{2, 36, 1, 6}));
    EXPECT_EQ(c.payload[2505], 5);
    EXPECT_EQ(U16(c, 2508), 30);
    EXPECT_EQ(U16(c, 2510), 60);
    // HeapBlocks waits for the command thread to drop its reference before counting, so a block
    // still briefly in use is not taken for a leak.
    EXPECT_EQ(HeapBlocks(KQ_POOL_TAG('Q', 'K', '7', '4')), 0);

    // The final argument 0 goes with an all-zero payload, and the request is marked as running.
    ASSERT_EQ(KqCmdEnableNLO(adapter.get(), &port0, nlo.get(), 0), STATUS_SUCCESS);
    EXPECT_EQ(nlo->Running, 1);
    EXPECT_EQ(Last().payload, (Bytes{0, 0, 0, 0}));
}

// Sixteen networks go in and fifteen come out. The records end at 372 + 15 * 120 = 2172, and a
// sixteenth would reach 2292, past the start of the channel list at 2288. The nonzero fills make
// any byte of it visible in the gap.
TEST_F(FwBuilderTest, NetworkListOffloadNeverOverrunsItsChannelList) {
    adapter->Registry.HlkFeatureOptional = 0x100;
    auto nlo = std::make_unique<FW_NLO_REQUEST>();
    nlo->NetworkCount = 16;
    for (int n = 0; n < 16; n++) {
        nlo->Networks[n].SsidLength = 32;
        std::memset(nlo->Networks[n].Ssid, 0xEE, 32);
        nlo->Networks[n].PairCount = 10;
        for (int i = 0; i < 10; i++) nlo->Networks[n].PairFirst[i] = nlo->Networks[n].PairSecond[i] = 0xFFFFFFFF;
    }
    // Index 14 is the last network that fits, so its channel 11 must be the one in the list.
    nlo->Networks[14].ChannelCount = 1;
    nlo->Networks[14].Channels[0] = 11;
    ASSERT_EQ(KqCmdConfigNLO(adapter.get(), &port0, nlo.get()), STATUS_SUCCESS);
    SentCmd c = Last();
    EXPECT_EQ(c.payload[3], 15);
    EXPECT_EQ(c.payload[2288], 4);
    EXPECT_EQ(c.payload[2289], 1);
    EXPECT_EQ(At(c, 2292, 2), (Bytes{1, 11}));
    EXPECT_EQ(At(c, 2172, 2288 - 2172), Bytes(2288 - 2172, 0));   // nothing written past the 15th record
}

// The scanning flag gates the abort, and the token of the current scan is sent so that the command
// names that scan.
TEST_F(FwBuilderTest, AbortScanOnlyWhileScanning) {
    EXPECT_EQ(KqCmdSendAbortScan(adapter.get()), STATUS_UNSUCCESSFUL);
    AdapterFlagSet(adapter.get(), ADAPTER_FLAG_SCANNING);
    adapter->Mlme.ScanToken = 42;
    ASSERT_EQ(KqCmdSendAbortScan(adapter.get()), STATUS_SUCCESS);
    EXPECT_EQ(Last().cmdId, 0x1B);
    EXPECT_EQ(Last().payload, (Bytes{42, 0, 0, 0}));
}

// Among these rows the mode matters for command 0x07 alone, which expects event 0x01 in download
// mode and 0x24 in normal mode. The commands 0x04 and 0x90 give 0xFE in both.
TEST_F(FwBuilderTest, ExpectedResponseEvents) {
    struct Row {
        uint8_t cmd, download, normal;
    };
    for (Row r : {Row{0x01, 0x01, 0x01}, Row{0x05, 0x01, 0x01}, Row{0x07, 0x01, 0x24}, Row{0x10, 0x04, 0x04},
                  Row{0x1C, 0x10, 0x10}, Row{0x7C, 0x7C, 0x7C}, Row{0x80, 0x01, 0x01}, Row{0x85, 0x21, 0x21},
                  Row{0x8A, 0xEC, 0xEC}, Row{0xC0, 0x05, 0x05}, Row{0xC4, 0x17, 0x17}, Row{0xCA, 0x44, 0x44},
                  Row{0xCD, 0xCD, 0xCD}, Row{0xCE, 0xCE, 0xCE}, Row{0x04, 0xFE, 0xFE}, Row{0x90, 0xFE, 0xFE}}) {
        adapter->FwCmd.FirmwareMode = FW_CMD_MODE_DOWNLOAD;
        EXPECT_EQ(KqCmdGetRspEventId(adapter.get(), r.cmd), r.download) << (int)r.cmd;
        // Normal mode is restored in each pass, so the loop ends in the mode that SetUp chose.
        adapter->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
        EXPECT_EQ(KqCmdGetRspEventId(adapter.get(), r.cmd), r.normal) << (int)r.cmd;
    }
}

// The call is refused outright, and the send count shows that nothing reached the transport.
TEST_F(FwBuilderTest, RadioOnOffHasNoFirmwareCommand) {
    EXPECT_EQ(KqCmdSetRadioOnOff(adapter.get(), 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sends.load(), 0);
}

}  // namespace

namespace {

class FwScanBuilderTest : public FwBuilderTest {
protected:
    // Builds a request in which nearly every field has its own value, so a field at the wrong
    // offset shows. Channel numbers equal position plus one and the band changes after the 14th,
    // so index 30 reads as {2, 31}.
    std::unique_ptr<FW_SCAN_REQUEST> Request(int channels) {
        auto r = std::make_unique<FW_SCAN_REQUEST>();
        r->ScanToken = 9;
        r->BssIndex = 1;
        r->ScanType = 1;
        r->SsidType = 4;
        r->SsidCount = 2;
        r->RequestByte = 0x77;
        r->Ssids[0].Length = 3;
        std::memcpy(r->Ssids[0].Ssid, "abc", 3);
        r->Ssids[1].Length = 40;   // longer than an SSID: cut at 32
        std::memset(r->Ssids[1].Ssid, 'z', 32);
        r->Value98 = 0x12;
        r->Value9A = 0x3456;
        r->Value9C = 0x789A;
        r->Value33C = 0xBEEF;
        r->ChannelType = 4;
        r->TotalCount = (UCHAR)channels;
        for (int i = 0; i < channels; i++) {
            r->Channels[i].Band = (UCHAR)(i < 14 ? 1 : 2);
            r->Channels[i].Channel = (UCHAR)(i + 1);
        }
        r->IeLength = 3;
        r->Ie[0] = 0xDD;
        r->Ie[1] = 1;
        r->Ie[2] = 0x42;
        r->FormV2 = 1;
        return r;
    }
};

// SSID slots are 36 bytes, a 4-byte length and 32 bytes of text, which puts the second length at 8
// + 36 = 44. The channel list holds 32 pairs from 0xA0, so the element length follows at 0xA0 + 64
// = 0xE0.
TEST_F(FwScanBuilderTest, FixedFields) {
    auto r = Request(3);
    ASSERT_EQ(KqCmdSendScanReqMsgV2(adapter.get(), r.get()), STATUS_SUCCESS);
    SentCmd c = Last();
    ASSERT_EQ(c.cmdId, 0x03);
    ASSERT_EQ(c.payload.size(), 1188u);
    EXPECT_EQ(At(c, 0, 6), (Bytes{9, 1, 1, 4, 2, 0x77}));
    EXPECT_EQ(c.payload[7], 0);
    EXPECT_EQ(U32(c, 8), 3u);
    EXPECT_EQ(At(c, 12, 3), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(U32(c, 44), 32u);
    EXPECT_EQ(U16(c, 0x98), 0x12);
    EXPECT_EQ(U16(c, 0x9A), 0x3456);
    EXPECT_EQ(U16(c, 0x9C), 0x789A);
    EXPECT_EQ(c.payload[0x9E], 4);
    EXPECT_EQ(c.payload[0x9F], 3);
    EXPECT_EQ(At(c, 0xA0, 6), (Bytes{1, 1, 1, 2, 1, 3}));
    EXPECT_EQ(U16(c, 0xE0), 3);
    EXPECT_EQ(At(c, 0xE2, 3), (Bytes{0xDD, 1, 0x42}));
    EXPECT_EQ(U16(c, 0x33C), 0);   // test switch off
    // The value at 0x33C is carried just when this switch is on; the same request is sent again to
    // show that nothing else is needed.
    adapter->FwCmd.ScanTestSwitch = 1;
    ASSERT_EQ(KqCmdSendScanReqMsgV2(adapter.get(), r.get()), STATUS_SUCCESS);
    EXPECT_EQ(U16(Last(), 0x33C), 0xBEEF);
}

// The older form: its fixed first bytes and size, refused without a host
// scan, at most 32 channels and 600 element bytes (shown by the command
// being the same whatever lies beyond the caps).
TEST_F(FwScanBuilderTest, OlderFormFixedBytesCapsAndRefusal) {
    auto r = Request(32);
    AdapterFlagClear(adapter.get(), ADAPTER_FLAG_HOST_SCAN);
    // The count is taken before the refused call, so an unchanged size proves that the missing
    // host scan stopped it before the transport.
    size_t before = sent.size();
    EXPECT_EQ(KqCmdSendScanReqMsg(adapter.get(), r.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sent.size(), before);
    AdapterFlagSet(adapter.get(), ADAPTER_FLAG_HOST_SCAN);
    ASSERT_EQ(KqCmdSendScanReqMsg(adapter.get(), r.get()), STATUS_SUCCESS);
    SentCmd c32 = Last();
    ASSERT_EQ(c32.cmdId, 0x1A);
    ASSERT_EQ(c32.payload.size(), 714u);
    EXPECT_EQ(At(c32, 0, 4), (Bytes{9, 1, 1, 4}));
    auto r40 = Request(40);
    ASSERT_EQ(KqCmdSendScanReqMsg(adapter.get(), r40.get()), STATUS_SUCCESS);
    EXPECT_EQ(Last().payload, c32.payload);   // channels 33..40 left out
    r->IeLength = 600;
    // The fill is counted over the whole payload, so the test needs no offset for the element area
    // but relies on no other byte being 0x5A.
    std::memset(r->Ie, 0x5A, 600);
    ASSERT_EQ(KqCmdSendScanReqMsg(adapter.get(), r.get()), STATUS_SUCCESS);
    Bytes full = Last().payload;
    EXPECT_EQ(std::count(full.begin(), full.end(), (uint8_t)0x5A), 600);
    r->IeLength = 900;   // more than the area holds
    ASSERT_EQ(KqCmdSendScanReqMsg(adapter.get(), r.get()), STATUS_SUCCESS);
    // Comparing the whole payload also covers any length the command carries: 900 must give the
    // same bytes as 600.
    EXPECT_EQ(Last().payload, full);
    // The request names BSS index 1, and a slot without a port leaves the builder nothing to send
    // for.
    adapter->Mlme.BssSlot[1].Port = nullptr;
    EXPECT_EQ(KqCmdSendScanReqMsg(adapter.get(), r.get()), STATUS_UNSUCCESSFUL);
}

// The main list takes 32 channels and an extension list at 0x33E the next 32. Byte 7 marks the
// extension and 0x33A counts it, while 0x9F holds the total: 33 channels give 33, 1 and 1. With 65
// the list is dropped, count and type become 0 as for an empty request, and the command is still
// sent.
TEST_F(FwScanBuilderTest, ChannelListSplitAndLimits) {
    struct Row {
        int channels;
        uint8_t count, ext, extCount, type;
    };
    for (Row row : {Row{32, 32, 0, 0, 4}, Row{33, 33, 1, 1, 4}, Row{64, 64, 1, 32, 4}, Row{65, 0, 0, 0, 0},
                    Row{0, 0, 0, 0, 0}}) {
        auto r = Request(row.channels);
        ASSERT_EQ(KqCmdSendScanReqMsgV2(adapter.get(), r.get()), STATUS_SUCCESS);
        SentCmd c = Last();
        EXPECT_EQ(c.payload[0x9F], row.count) << row.channels;
        EXPECT_EQ(c.payload[7], row.ext) << row.channels;
        EXPECT_EQ(c.payload[0x33A], row.extCount) << row.channels;
        EXPECT_EQ(c.payload[0x9E], row.type) << row.channels;
        // Checks both sides of the split: the last main pair (position 31) is channel 32, the
        // first extension pair is channel 33, and the pair after it is empty.
        if (row.channels == 33) {
            EXPECT_EQ(At(c, 0xA0 + 62, 2), (Bytes{2, 32}));
            EXPECT_EQ(At(c, 0x33E, 2), (Bytes{2, 33}));
            EXPECT_EQ(At(c, 0x340, 2), (Bytes{0, 0}));
        }
        if (row.channels == 65) {
            EXPECT_EQ(At(c, 0xA0, 2), (Bytes{0, 0}));
        }
    }
}

// A nonzero CountThisCommand sends a slice of the list. Five channels from index 30 are the
// numbers 31 to 35, written from the start of the main list, so the fifth sits at 0xA0 + 8.
TEST_F(FwScanBuilderTest, SplitCommandTakesItsShareFromTheStartIndex) {
    auto r = Request(40);
    r->CountThisCommand = 5;
    r->StartIndex = 30;
    r->IeLength = 900;   // more than the element area: cut at 600
    ASSERT_EQ(KqCmdSendScanReqMsgV2(adapter.get(), r.get()), STATUS_SUCCESS);
    SentCmd c = Last();
    EXPECT_EQ(c.payload[0x9F], 5);
    EXPECT_EQ(At(c, 0xA0, 2), (Bytes{2, 31}));
    EXPECT_EQ(At(c, 0xA0 + 8, 2), (Bytes{2, 35}));
    EXPECT_EQ(U16(c, 0xE0), 600);
    // Five channels are asked for from index 126 and two are sent, so the cut is at 128 entries
    // and not at the 40 in TotalCount.
    r->StartIndex = 126;   // near the end of the list: only what is there
    ASSERT_EQ(KqCmdSendScanReqMsgV2(adapter.get(), r.get()), STATUS_SUCCESS);
    EXPECT_EQ(Last().payload[0x9F], 2);
    adapter->Mlme.BssSlot[1].Port = nullptr;   // a slot that never held a port
    EXPECT_EQ(KqCmdSendScanReqMsgV2(adapter.get(), r.get()), STATUS_UNSUCCESSFUL);
}

}  // namespace

namespace {

// Port 1 is a station port connected to an access point whose entry the
// association filled; every value is set in its owner's record.
class FwPeerBuilderTest : public FwBuilderTest {
public:
    // Port 1's role entry. It belongs to the peer table, which FwBuilderTest::TearDown takes down.
    PMAC_TABLE_ENTRY ap = nullptr;
    void SetUp() override {
        FwBuilderTest::SetUp();
        // These two values have to precede AddRoleEntry; set later, they would not reach the 10 at
        // offset 10 of the station record or the 6 at offset 53 of the BSS information.
        adapter->Mlme.ListenInterval = 10;     // copied into the entry at insertion
        port1.Mlme.PortAuthMode = 6;           // likewise
        const uint8_t addr[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
        ap = AddRoleEntry(&port1, addr);
        ASSERT_NE(ap, nullptr);
        ap->StaRecState = 3;
        for (int i = 0; i < 10; i++) ap->HtMcsSet[i] = (uint8_t)(0xF0 + i);
        // All bits are set so that masking shows: the station record carries 0xFFFF without bits
        // 4, 5, 14 and 15, which is 0x3FCF, while the BSS information carries 0xFFFF unchanged.
        ap->Phy.RateBitmap = 0xFFFF;
        ap->Phy.BasicRateBitmap = 0x000F;
        // The second and fourth 16-bit values lose their top three bits in the station record:
        // 0xE186 becomes 0x0186 and 0xF186 becomes 0x1186.
        ap->Phy.VhtCap = VHT_CAP_BODY{0x0F8001B2, 0xFFFA, 0xE186, 0xFFFA, 0xF186};
        MAC_ASSOC_INFO& as = ap->Assoc;
        // The station record reorders this element from offset 40: bytes 0 and 1, then 19 to 24,
        // then 2 and 25. Distinct values at those places make a copy in the original order fail.
        const uint8_t htCap[26] = {0xEE, 0x11, 0x1B, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
                                   0, 0, 0, 0, 0, 0, 0x33, 0x22, 0x77, 0x66, 0x55, 0x44, 0x01};
        std::memcpy(as.HtCapability, htCap, sizeof(htCap));
        const uint8_t htOp[6] = {36, 0x05, 0x11, 0x22, 0x33, 0x44};
        std::memcpy(as.HtOperation, htOp, sizeof(htOp));
        as.VhtOperation.ChannelWidth = 1;
        as.PhyTypeFlags = 0x1B;   // CCK, OFDM 2.4, OFDM 5, HT
        as.RateClass = 75;
        as.OfdmBand = 1;
        as.PortByte = 0x5A;
        const uint8_t rlm[5] = {1, 2, 3, 4, 5};
        std::memcpy(as.RlmBytes, rlm, 5);
        as.MarkM = 1;
        as.ByteN = 255;
        as.ByteO = 2;
        as.ByteP = 9;
        adapter->Defaults.StaRecUpdateValue = 4096;
        std::memcpy(port1.Sync.DesiredSsid, "home", 4);
        port1.Sync.DesiredSsidLen = 4;
        const uint8_t bssid[6] = {2, 4, 6, 8, 10, 12};
        std::memcpy(port1.CurrentBssid, bssid, 6);
        port1.BssRecordNumber = 7;
        // SetUp ends with the same Reset that the row loop calls, so each test and each row starts
        // from one standard link.
        Reset();
    }
    // The values the derived-byte rows change, back to the standard link.
    void Reset() {
        port1.PortType = PORT_TYPE_STATION;
        port1.SubMode = PORT_SUBTYPE_STATION;
        port1.PortFlags = PORT_FLAG_WMM;
        port1.Channel = 36;
        port1.CentralChannel = 42;
        port1.TxRate = 0x00000C00;   // short GI (bit 10) and STBC (bit 11) of the second layout
        port1.Cfg.ApsdCapable = 0;
        port1.Cfg.ApsdAcBe = port1.Cfg.ApsdAcBk = port1.Cfg.ApsdAcVi = port1.Cfg.ApsdAcVo = 0;
        port1.Phy.ConnectionFlags = 0;
        // The value blocks are rebuilt from zero before their standard bytes are set, so a field
        // that a row filled, such as UapsdMaxSp or StreamByte, does not leak into the next row.
        port1.FwBss = PORT_FW_BSS_VALUES{};
        port1.FwBss.StaRecByte92 = 0x92;
        port1.FwBss.BssInfoByte54 = 0x54;
        port1.FwBss.BssInfoByte59 = 0x59;
        // Port 0's channel is part of the standard link because the X rows depend on its band even
        // though the record is built for port 1.
        port0.Channel = 36;
        adapter->FwCmd.StaRec = FW_STA_REC_ADAPTER_VALUES{};
        ap->StaRecState = 3;
        ap->Assoc.MarkM = 1;
        ap->Assoc.ByteN = 255;
    }
};

// Station record, every byte written out from the layout: a golden copy.
TEST_F(FwPeerBuilderTest, StationRecordFromTheAccessPointEntry) {
    // The optional 32-byte block is numbered 0 to 31 and must arrive unchanged at offsets 96 to
    // 127.
    uint8_t block[32];
    for (int i = 0; i < 32; i++) block[i] = (uint8_t)i;
    ASSERT_EQ(KqCmdSendStaRecUpdate(adapter.get(), &port1, nullptr, block), STATUS_SUCCESS);
    SentCmd c = Last();
    ASSERT_EQ(c.cmdId, 0x13);
    // Starts from zeros, so each byte that no put call below names must be zero in the command as
    // well.
    Bytes want(136, 0);
    auto put = [&](size_t off, Bytes v) { std::copy(v.begin(), v.end(), want.begin() + (long)off); };
    put(0, {1, 0x41, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60});   // record 1 (pool position), type 0x41, address
    put(8, {1, 0, 10, 0});                                    // firmware WLAN index 1, listen interval 10
    put(12, {1, 0x1B, 0xCF, 0x3F, 0x0F, 0x00});               // BSS 1, phy flags, rates without bits 4, 5, 14, 15
    put(18, {1, 0, 2, 0xF0});                                 // WMM, no U-APSD, state 3 -> 2, MCS byte 0
    put(24, {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9});
    put(40, {0xEE, 0x11, 0x33, 0x22, 0x77, 0x66, 0x55, 0x44, 0x1B, 0x01, 0x5A, 1});
    put(54, {1, 0xFF, 0xB2, 0x01, 0x80, 0x0F, 0xFA, 0xFF, 0x86, 0x01, 0xFA, 0xFF, 0x86, 0x11});
    put(68, {3, 0x12, 9, 0, 1, 1, 75, 0});                    // streams, (255 -> 1) << 4 | 2, P, SGI, STBC, rate class
    // Both bytes carry the port's value here; the stream byte row below shows when the second one
    // is replaced.
    put(92, {0x92, 0x92});
    put(96, Bytes(block, block + 32));
    put(132, {0x00, 0x10, 0x00, 0x00});                       // 4,096
    EXPECT_EQ(c.payload, want);
}

// Each row starts from the standard link, changes one condition and compares just the bytes listed
// for it. The full record is covered by the golden copy above.
TEST_F(FwPeerBuilderTest, StationRecordDerivedBytes) {
    struct Row {
        const char* name;
        std::function<void(FwPeerBuilderTest*)> set;
        size_t offset;
        Bytes value;
    };
    // Stream settings 0,0, then 1,1 and 2,0 give 3, 2 and 1 at offset 68. At offset 69 the value N
    // lands in the high nibble, with 255 sent as 1 and 5 as 4, so N 5 and O 2 give 0x42; a clear
    // mark makes the whole byte 0.
    const std::vector<Row> rows = {
        {"state 2", [](FwPeerBuilderTest* t) { t->ap->StaRecState = 2; }, 20, {1}},
        {"state 1", [](FwPeerBuilderTest* t) { t->ap->StaRecState = 1; }, 20, {0}},
        {"state 1 not 3", [](FwPeerBuilderTest* t) { t->ap->StaRecState = 1; }, 51, {0}},
        {"U-APSD by the adapter switch",
         [](FwPeerBuilderTest* t) {
             // Voice is bit 0, video bit 1 and background bit 2, and the nibble is sent twice.
             // Voice and background give 5, so 0x55; voice and video in the next row give 0x33.
             // The second byte is UapsdMaxSp.
             t->port1.Cfg.ApsdCapable = 1;
             t->port1.Cfg.ApsdAcVo = 1;
             t->port1.Cfg.ApsdAcBk = 1;
             t->port1.FwBss.UapsdMaxSp = 2;
             t->adapter->FwCmd.StaRec.UapsdSwitch = 1;
         },
         52, {0x55, 2}},
        {"U-APSD of a group owner",
         [](FwPeerBuilderTest* t) {
             t->port1.Cfg.ApsdCapable = 1;
             t->port1.Cfg.ApsdAcVo = 1;
             t->port1.Cfg.ApsdAcVi = 1;
             // For a group owner U-APSD is carried without the adapter switch, which Reset left
             // off.
             t->port1.SubMode = PORT_SUBTYPE_P2P_GO;
         },
         52, {0x33, 0}},
        {"U-APSD needs WMM",
         [](FwPeerBuilderTest* t) {
             t->port1.Cfg.ApsdCapable = 1;
             t->port1.Cfg.ApsdAcVo = 1;
             t->port1.SubMode = PORT_SUBTYPE_P2P_GO;
             // Clearing the port flags removes WMM, and the U-APSD mark at offset 19 goes with it
             // although the port settings still ask for it.
             t->port1.PortFlags = 0;
         },
         18, {0, 0}},
        {"streams 1,1", [](FwPeerBuilderTest* t) { t->adapter->FwCmd.StaRec.StreamSetting[0] = 1, t->adapter->FwCmd.StaRec.StreamSetting[1] = 1; }, 68, {2}},
        {"streams 2,0", [](FwPeerBuilderTest* t) { t->adapter->FwCmd.StaRec.StreamSetting[0] = 2; }, 68, {1}},
        {"N 0", [](FwPeerBuilderTest* t) { t->ap->Assoc.ByteN = 0; }, 69, {0x02}},
        {"N 5", [](FwPeerBuilderTest* t) { t->ap->Assoc.ByteN = 5; }, 69, {0x42}},
        {"mark clear", [](FwPeerBuilderTest* t) { t->ap->Assoc.MarkM = 0; }, 69, {0}},
        {"stream byte",
         [](FwPeerBuilderTest* t) {
             // Bit 0x20 of the connection flags makes offset 93 take StreamByte; without it that
             // byte repeats the one at 92.
             t->port1.Phy.ConnectionFlags = 0x20;
             t->adapter->FwCmd.StaRec.StreamByte = 0x77;
         },
         92, {0x92, 0x77}},
        {"no short GI or STBC", [](FwPeerBuilderTest* t) { t->port1.TxRate = 0x00000300; }, 72, {0, 0}},
        {"X on 5 GHz",
         [](FwPeerBuilderTest* t) {
             t->adapter->FwCmd.StaRec.EnableX = 1;
             t->adapter->FwCmd.StaRec.ValueX = 0x44;
         },
         76, {1, 0}},
        {"X value on 5 GHz",
         [](FwPeerBuilderTest* t) {
             t->adapter->FwCmd.StaRec.EnableX = 1;
             t->adapter->FwCmd.StaRec.ValueX = 0x44;
             t->adapter->FwCmd.StaRec.ValueY = 0x55;   // Y off: not carried
         },
         128, {0x44, 0}},
        {"X on 2.4 GHz",
         [](FwPeerBuilderTest* t) {
             t->adapter->FwCmd.StaRec.EnableX = 1;
             t->adapter->FwCmd.StaRec.ValueX = 0x44;
             // Port 1 stays on channel 36 here, so it is port 0's channel that turns the value
             // off.
             t->port0.Channel = 6;
         },
         128, {0}},
        {"X on a group owner",
         [](FwPeerBuilderTest* t) {
             t->adapter->FwCmd.StaRec.EnableX = 1;
             t->adapter->FwCmd.StaRec.ValueX = 0x44;
             // This rule looks at PortType, while the U-APSD rows above set SubMode to make the
             // port a group owner; a new row has to change the field its rule reads.
             t->port1.PortType = PORT_TYPE_P2P_GO;
         },
         128, {0}},
    };
    for (const auto& r : rows) {
        // Rows change shared port, adapter and entry state, so the reset must come before each one
        // and not just once.
        Reset();
        r.set(this);
        ASSERT_EQ(KqCmdSendStaRecUpdate(adapter.get(), &port1, nullptr, nullptr), STATUS_SUCCESS) << r.name;
        EXPECT_EQ(At(Last(), r.offset, r.value.size()), r.value) << r.name;
    }
    Reset();
    // A port without an entry of its role sends nothing.
    int before = sends.load();
    EXPECT_EQ(KqCmdSendStaRecUpdate(adapter.get(), &port0, nullptr, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sends.load(), before);
    // A given entry is sent instead of the role entry: the second entry
    // handed out sits at pool position 2.
    const uint8_t other[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x61};
    // Inserted without AddRoleEntry, so the test gives it no role and the record sent shows that
    // the argument was used.
    PMAC_TABLE_ENTRY given = MacTableInsertEntry(adapter.get(), &port1, other, TRUE);
    ASSERT_NE(given, nullptr);
    ASSERT_EQ(KqCmdSendStaRecUpdate(adapter.get(), &port1, given, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(At(Last(), 0, 8), (Bytes{2, 0x41, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61}));
}

// BSS information, every byte written out from the layout.
TEST_F(FwPeerBuilderTest, BssInformationAndRadioResources) {
    ASSERT_EQ(KqCmdSetBssInfo(adapter.get(), &port1), STATUS_SUCCESS);
    SentCmd c = Last();
    ASSERT_EQ(c.cmdId, 0x12);
    Bytes want(116, 0);
    auto put = [&](size_t off, Bytes v) { std::copy(v.begin(), v.end(), want.begin() + (long)off); };
    put(0, {1, 1, 0, 4, 'h', 'o', 'm', 'e'});   // BSS 1, active (flag 0x80 clear), not a group owner, SSID
    put(36, {2, 4, 6, 8, 10, 12, 1, 0});         // BSSID, WMM
    put(44, {0xFF, 0xFF, 0x0F, 0x00, 1, 0, 75, 0});   // rates, basic rates, record 1, rate class 75
    put(52, {1, 6, 0x54, 0x1B, 0, 0, 7, 0x59});  // OFDM band, auth mode 6, port byte, phy flags, record number, port byte
    // Band 2, channel 36 and the five RlmBytes follow the BSS index. The HT operation octets come
    // in the order 4, 5, 2, 3 and then 1. The 42 is port1.CentralChannel, since the entry's own
    // VHT centre is not set here.
    const Bytes rlm = {1, 2, 36, 1, 2, 3, 4, 5, 0x33, 0x44, 0x11, 0x22, 0x05, 0, 1, 1, 42, 0, 0x0F, 0, 2, 0};
    put(68, rlm);
    put(92, {0x04, 0x01, 0, 2});                 // 260, HT streams 2
    EXPECT_EQ(c.payload, want);

    ASSERT_EQ(KqCmdSetBssRlmParam(adapter.get(), &port1), STATUS_SUCCESS);
    EXPECT_EQ(Last().cmdId, 0x19);
    Bytes rlm24 = rlm;
    // Sent alone, the 22 bytes are padded with zeros to 24.
    rlm24.resize(24, 0);
    EXPECT_EQ(Last().payload, rlm24);

    // On 2.4 GHz the block carries no VHT width and no second channel.
    port1.Channel = 6;
    ASSERT_EQ(KqCmdSetBssRlmParam(adapter.get(), &port1), STATUS_SUCCESS);
    EXPECT_EQ(At(Last(), 0, 3), (Bytes{1, 1, 6}));
    EXPECT_EQ(At(Last(), 15, 2), (Bytes{0, 0}));
    port1.Channel = 36;

    int before = sends.load();
    // An index of 4 gives success with nothing sent, unlike a missing role entry, which gives a
    // failure. Callers therefore cannot read the status as proof that the firmware was told.
    port1.BssIndex = 4;
    EXPECT_EQ(KqCmdSetBssRlmParam(adapter.get(), &port1), STATUS_SUCCESS);
    EXPECT_EQ(sends.load(), before);   // nothing sent for BSS 4
    port1.BssIndex = 1;
    // The slot still points to port 1; clearing InUse is enough to have the BSS information
    // refused.
    adapter->Mlme.BssSlot[1].InUse = 0;
    EXPECT_EQ(KqCmdSetBssInfo(adapter.get(), &port1), STATUS_UNSUCCESSFUL);
    adapter->Mlme.BssSlot[1].InUse = 1;
    EXPECT_EQ(KqCmdSetBssInfo(adapter.get(), &port0), STATUS_UNSUCCESSFUL);   // no role entry
    EXPECT_EQ(KqCmdSetBssRlmParam(adapter.get(), &port0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sends.load(), before);
}

// Activation carries the network type, own MAC index, address and record number. Deactivation
// keeps just the BSS index and the own MAC index, and BssActive follows each successful call.
TEST_F(FwPeerBuilderTest, ActivateAndDeactivate) {
    port1.NetworkType = 2;
    port1.OwnMacIndex = 1;
    const uint8_t mac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    std::memcpy(port1.OwnMacAddress, mac, 6);
    ASSERT_EQ(KqCmdActivateDeactivateNetwork(adapter.get(), 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(Last().cmdId, 0x11);
    EXPECT_EQ(Last().payload, (Bytes{1, 1, 2, 1, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 7, 0}));
    EXPECT_EQ(port1.BssActive, 1);
    ASSERT_EQ(KqCmdActivateDeactivateNetwork(adapter.get(), 1, 0), STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> g(mu);
        // Three commands for two calls: deactivating first removes the station records of the BSS,
        // so the firmware holds none for it when the BSS goes.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[1].cmdId, 0x14);   // the BSS's station records go first
        EXPECT_EQ(sent[1].payload, (Bytes{1, 27, 1, 0}));
        EXPECT_EQ(sent[2].payload, (Bytes{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(port1.BssActive, 0);
    // With a host scan flagged and a WDI task pending, activation is refused, and BssActive must
    // stay 0 so that the driver's view matches the firmware's.
    AdapterFlagSet(adapter.get(), ADAPTER_FLAG_HOST_SCAN);
    WriteUCharRelease(&adapter->Wdi.TaskCb.Pending, 1);
    EXPECT_EQ(KqCmdActivateDeactivateNetwork(adapter.get(), 1, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port1.BssActive, 0);
}

// The four values come from two owners, PmValue2 from the adapter and the others from the port.
// They are chosen so that correct placement in little-endian order reads 1 to 6 from offset 2.
TEST_F(FwPeerBuilderTest, PmBssConnected) {
    port1.FwBss.PmByte1 = 0x21;
    port1.FwBss.PmValue4 = 0x0403;
    port1.FwBss.PmValue6 = 0x0605;
    adapter->FwCmd.StaRec.PmValue2 = 0x0201;
    ASSERT_EQ(KqCmdSetPmIndicateBssConnected(adapter.get(), &port1), STATUS_SUCCESS);
    EXPECT_EQ(Last().cmdId, 0x16);
    EXPECT_EQ(Last().payload, (Bytes{1, 0x21, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
    EXPECT_EQ(KqCmdSetPmIndicateBssConnected(adapter.get(), &port0), STATUS_UNSUCCESSFUL);   // no role entry
}

// Covers the two forms of the domain command: channel sets by default and one record per channel
// when PerChannelDomain is set.
TEST_F(FwPeerBuilderTest, DomainForms) {
    // "US": group 1, 38 channels, 12 and 13 flagged 2, the DFS runs flagged 8.
    adapter->Registry.Working.CountryCode[0] = 'U';
    adapter->Registry.Working.CountryCode[1] = 'S';
    ASSERT_EQ(KqCmdSendDomainInfo(adapter.get(), &port0), STATUS_SUCCESS);
    SentCmd c = Last();
    ASSERT_EQ(c.cmdId, 0x0F);
    ASSERT_EQ(c.payload.size(), 56u);
    // The first letter is the high byte: 'U' is 0x55 and 'S' is 0x53.
    EXPECT_EQ(U16(c, 0), 0x5553);
    EXPECT_EQ(At(c, 4, 8), (Bytes{81, 1, 1, 1, 11, 0, 0, 0}));
    EXPECT_EQ(At(c, 12, 8), (Bytes{81, 1, 1, 12, 2, 0, 0, 0}));   // flags byte not carried here
    // A set holds class, band, channel step, first channel and count. Step 4 from 149 with 5
    // channels means 149, 153, 157, 161 and 165.
    EXPECT_EQ(At(c, 44, 8), (Bytes{125, 2, 4, 149, 5, 0, 0, 0}));

    // "TO": one set only; the unused sets carry their first two bytes (zero).
    adapter->Registry.Working.CountryCode[0] = 'T';
    adapter->Registry.Working.CountryCode[1] = 'O';
    ASSERT_EQ(KqCmdSendDomainInfo(adapter.get(), &port0), STATUS_SUCCESS);
    c = Last();
    EXPECT_EQ(At(c, 4, 8), (Bytes{81, 1, 1, 1, 13, 0, 0, 0}));
    EXPECT_EQ(At(c, 12, 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));

    adapter->Registry.Working.CountryCode[0] = 'U';
    adapter->Registry.Working.CountryCode[1] = 'S';
    // Switches to the per-channel form: a 12-byte head and 8 bytes for each of the 38 channels,
    // 316 in all. The head counts 13 channels on 2.4 GHz and 25 on 5 GHz.
    adapter->FwEvent.PerChannelDomain = 1;
    ASSERT_EQ(KqCmdSendDomainInfo(adapter.get(), &port0), STATUS_SUCCESS);
    c = Last();
    ASSERT_EQ(c.payload.size(), 12u + 8u * 38u);
    EXPECT_EQ(U32(c, 0), 0x5553u);
    EXPECT_EQ(At(c, 8, 2), (Bytes{13, 25}));
    EXPECT_EQ(At(c, 12, 8), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(At(c, 12 + 8 * 11, 8), (Bytes{12, 0, 0, 0, 2, 0, 0, 0}));
    // Index 17 is channel 52: 13 channels on 2.4 GHz and then 36, 40, 44 and 48 come before it.
    EXPECT_EQ(At(c, 12 + 8 * 17, 8), (Bytes{52, 0, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(At(c, 12 + 8 * 37, 8), (Bytes{165, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(HeapBlocks(KQ_POOL_TAG('Q', 'K', '7', '4')), 0);
}

}  // namespace
