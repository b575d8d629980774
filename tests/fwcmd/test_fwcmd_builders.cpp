// Golden payloads of the firmware command builders, decoded from what the
// fake transport received.
#include "Common/FwCmdBuilder.h"
#include "fwcmd/fw_fixture.h"

namespace {

using fwtest::FwCmdTest;
using fwtest::MakeEvent;
using fwtest::SentCmd;
using Bytes = std::vector<uint8_t>;

class FwBuilderTest : public FwCmdTest {
public:
    PORT_BLOCK port1{};
    void SetUp() override {
        FwCmdTest::SetUp();
        port1.Adapter = adapter.get();
        port1.PortNumber = 1;
        adapter->Ports[1] = &port1;
        g_FwStub.BssSlotPort[0] = &port0;
        g_FwStub.BssSlotPort[1] = &port1;
        StartThread();
    }
    // The payload bytes at [off, off+n).
    static Bytes At(const SentCmd& c, size_t off, size_t n) {
        return Bytes(c.payload.begin() + (long)off, c.payload.begin() + (long)(off + n));
    }
    static uint32_t U32(const SentCmd& c, size_t off) {
        return c.payload[off] | (c.payload[off + 1] << 8) | (c.payload[off + 2] << 16) |
               ((uint32_t)c.payload[off + 3] << 24);
    }
    static uint16_t U16(const SentCmd& c, size_t off) { return (uint16_t)(c.payload[off] | (c.payload[off + 1] << 8)); }
};

// Small fixed layouts: id, size, set/query byte and the whole payload.
struct SmallCase {
    const char* name;
    std::function<NTSTATUS(FwBuilderTest*)> build;
    uint8_t cmdId;
    uint8_t extId;
    uint8_t setQuery;
    Bytes payload;
};

class FwSmallBuilderTest : public FwBuilderTest, public testing::WithParamInterface<SmallCase> {};

TEST_P(FwSmallBuilderTest, Golden) {
    const SmallCase& sc = GetParam();
    ASSERT_EQ(sc.build(this), STATUS_SUCCESS);
    SentCmd c = Last();
    EXPECT_EQ(c.cmdId, sc.cmdId);
    EXPECT_EQ(c.extId, sc.extId);
    EXPECT_EQ(c.header[0x26], sc.setQuery);
    EXPECT_EQ(c.payload, sc.payload);
}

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

TEST_F(FwBuilderTest, AddingAPairwiseKeyClearsFragmentsAndWaitsForItsEvent) {
    responder = [](const SentCmd& c) { return MakeEvent(0x24, Bytes{1, 0, 0, 0}, c.seq); };
    FW_KEY_CMD k{};
    k.Add = 1;
    k.Pairwise = 1;
    k.BssIndex = 1;
    k.CipherCode = 4;
    k.KeyLength = 16;
    ASSERT_EQ(KqCmdSetAddRemoveKey(adapter.get(), &k), STATUS_SUCCESS);
    EXPECT_EQ(g_FwStub.ClearRxFragCount, 1u);
    EXPECT_EQ(g_FwStub.KeyInstalled, 1u);
    EXPECT_EQ(Last().payload[1], 1);
    EXPECT_EQ(Last().payload[2], 1);
}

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

TEST_F(FwBuilderTest, WmmRecordsAndTheTxopFloor) {
    g_FwStub.TxopLimit = 94;
    FW_EDCA_PARAMS e{};
    const uint8_t aifsn[4] = {3, 7, 2, 2}, cwmin[4] = {4, 4, 3, 2}, cwmax[4] = {10, 10, 4, 3};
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

TEST_F(FwBuilderTest, ChannelPrivilegeIntervalAndTokenSequence) {
    // The firmware first sends an old grant (another command's sequence
    // number, another token), then the real one.
    std::atomic<int> flagAfterStale{-1};
    responder = [this, &flagAfterStale](const SentCmd& c) {
        if (c.cmdId != 0x1C || c.payload[2] != 0) return Bytes{};
        Deliver(MakeEvent(0x10, Bytes{c.payload[0], (uint8_t)(c.payload[1] + 1), 0, c.payload[3]}, (uint8_t)(c.seq + 50)));
        flagAfterStale = adapter->FwEvent.Grant.GrantFlag;
        return MakeEvent(0x10, Bytes{c.payload[0], c.payload[1], 0, c.payload[3]}, c.seq);
    };
    g_FwStub.PortType[1] = 5;
    g_FwStub.PortConnected[0] = 1;
    ASSERT_EQ(KqCmdChPrivilage(adapter.get(), &port1, 36, 0, 2, 999, nullptr, 0, 0), STATUS_SUCCESS);
    SentCmd req = Last();
    ASSERT_EQ(req.payload.size(), 24u);
    EXPECT_EQ(req.payload[0], 1);
    uint8_t token = req.payload[1];
    EXPECT_EQ(req.payload[2], 0);
    EXPECT_EQ(req.payload[3], 36);
    EXPECT_EQ(req.payload[5], 2);       // 5 GHz
    EXPECT_EQ(req.payload[9], 2);
    EXPECT_EQ(U16(req, 10), 4);
    EXPECT_EQ(U32(req, 12), 4000u);     // Wi-Fi Direct client while port 0 is connected
    EXPECT_EQ(flagAfterStale.load(), 0) << "a grant with another token was taken";
    EXPECT_EQ(adapter->FwEvent.Grant.GrantFlag, 1);
    EXPECT_EQ(adapter->FwEvent.Grant.ReleaseChannel, 36);
    // A new request first releases the held grant with the same token.
    g_FwStub.PortType[1] = 1;
    ASSERT_EQ(KqCmdChPrivilage(adapter.get(), &port1, 6, 0, 0, 0, nullptr, 0, 0), STATUS_SUCCESS);
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(sent.size(), 3u);
    const SentCmd& rel = sent[1];
    EXPECT_EQ(rel.payload[2], 1);
    EXPECT_EQ(rel.payload[1], token);
    EXPECT_EQ(rel.payload[3], 36);
    const SentCmd& next = sent[2];
    EXPECT_EQ(next.payload[1], (uint8_t)(token + 1));
    EXPECT_EQ(next.payload[5], 1);
    EXPECT_EQ(next.payload[12], 0);   // not a Wi-Fi Direct client: no interval
}

TEST_F(FwBuilderTest, PacketFilterAlwaysAddsMulticastAndBroadcast) {
    ULONG stored = 0;
    ASSERT_EQ(KqCmdSetCurrentPacketFilter(adapter.get(), &port0, 0x01, &stored), STATUS_SUCCESS);
    EXPECT_EQ(stored, 0x0Bu);
    EXPECT_EQ(Last().payload.size(), 68u);
    EXPECT_EQ(U32(Last(), 0), 0x0Bu);
}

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

TEST_F(FwBuilderTest, SwDbgCtrlQueryWaitsForItsEvent) {
    ASSERT_EQ(KqCmdSwDbgCtrl(adapter.get(), 0xD0000000u, 3), STATUS_SUCCESS);
    EXPECT_EQ(Last().header[0x26], 1);
    EXPECT_EQ(U32(Last(), 0), 0xD0000000u);
    EXPECT_EQ(U32(Last(), 4), 3u);
    EXPECT_EQ(Last().payload.size(), 264u);
    ASSERT_EQ(KqCmdSwDbgCtrl(adapter.get(), 0xB0100000u, 0), STATUS_SUCCESS);
    EXPECT_EQ(Last().header[0x26], 0);
}

TEST_F(FwBuilderTest, RoleEntryQueries) {
    EXPECT_EQ(KqCmdGetStaInfo(adapter.get(), &port0, 1), STATUS_UNSUCCESSFUL);   // no role entry
    g_FwStub.RoleEntryPresent = 1;
    g_FwStub.RoleEntry.StaRecIndex = 4;
    const uint8_t peer[6] = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
    std::memcpy(g_FwStub.RoleEntry.PeerAddress, peer, 6);
    responder = [](const SentCmd& c) {
        Bytes p(264, 0);
        p[4] = 1;
        return MakeEvent(0x21, p, c.seq, 0, 0xE000, 276);
    };
    ASSERT_EQ(KqCmdGetStaInfo(adapter.get(), &port0, 0x5C), STATUS_SUCCESS);
    SentCmd c = Last();
    ASSERT_EQ(c.payload.size(), 28u);
    EXPECT_EQ(c.payload[0], 4);
    EXPECT_EQ(At(c, 4, 6), Bytes(peer, peer + 6));
    EXPECT_EQ(c.payload[10], 0x5C);
    EXPECT_EQ(adapter->FwEvent.StaStats.Received, 1u);

    responder = nullptr;
    uint8_t buf[160] = {};
    buf[140] = 9;
    buf[20] = 0x33;
    ASSERT_EQ(KqCmdGetHwWlanInfo(adapter.get(), &port0, buf), STATUS_SUCCESS);
    EXPECT_EQ(U32(Last(), 0), 4u);
    EXPECT_EQ(Last().payload[140], 0);
    EXPECT_EQ(Last().payload[20], 0x33);
}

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
        net.Channels[1] = 0;               // skipped
        net.Channels[2] = 6;
    }
    nlo->ByteValue = 5;
    nlo->Value1 = 30;
    nlo->Value2 = 60;
    EXPECT_EQ(KqCmdConfigNLO(adapter.get(), &port0, nlo.get()), STATUS_UNSUCCESSFUL);   // feature bit clear
    EXPECT_EQ(KqCmdEnableNLO(adapter.get(), &port0, nlo.get(), 0), STATUS_UNSUCCESSFUL);
    g_FwStub.HlkFeatureOptional = 0x100;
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
    EXPECT_EQ(At(c, 2292, 4), (Bytes{2, 36, 1, 6}));
    EXPECT_EQ(c.payload[2505], 5);
    EXPECT_EQ(U16(c, 2508), 30);
    EXPECT_EQ(U16(c, 2510), 60);
    EXPECT_EQ(HeapBlocks(KQ_POOL_TAG('Q', 'K', '7', '4')), 0);

    ASSERT_EQ(KqCmdEnableNLO(adapter.get(), &port0, nlo.get(), 0), STATUS_SUCCESS);
    EXPECT_EQ(nlo->Running, 1);
    EXPECT_EQ(Last().payload, (Bytes{0, 0, 0, 0}));
}

TEST_F(FwBuilderTest, NetworkListOffloadNeverOverrunsItsChannelList) {
    g_FwStub.HlkFeatureOptional = 0x100;
    auto nlo = std::make_unique<FW_NLO_REQUEST>();
    nlo->NetworkCount = 16;
    for (int n = 0; n < 16; n++) {
        nlo->Networks[n].SsidLength = 32;
        std::memset(nlo->Networks[n].Ssid, 0xEE, 32);
        nlo->Networks[n].PairCount = 10;
        for (int i = 0; i < 10; i++) nlo->Networks[n].PairFirst[i] = nlo->Networks[n].PairSecond[i] = 0xFFFFFFFF;
    }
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

TEST_F(FwBuilderTest, AbortScanOnlyWhileScanning) {
    EXPECT_EQ(KqCmdSendAbortScan(adapter.get()), STATUS_UNSUCCESSFUL);
    AdapterFlagSet(adapter.get(), ADAPTER_FLAG_SCANNING);
    g_FwStub.RunningScanToken = 42;
    ASSERT_EQ(KqCmdSendAbortScan(adapter.get()), STATUS_SUCCESS);
    EXPECT_EQ(Last().cmdId, 0x1B);
    EXPECT_EQ(Last().payload, (Bytes{42, 0, 0, 0}));
}

TEST_F(FwBuilderTest, RadioOnOffHasNoFirmwareCommand) {
    EXPECT_EQ(KqCmdSetRadioOnOff(adapter.get(), 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sends.load(), 0);
}

}  // namespace

namespace {

class FwScanBuilderTest : public FwBuilderTest {
protected:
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
    adapter->FwCmd.ScanTestSwitch = 1;
    ASSERT_EQ(KqCmdSendScanReqMsgV2(adapter.get(), r.get()), STATUS_SUCCESS);
    EXPECT_EQ(U16(Last(), 0x33C), 0xBEEF);
}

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
    r->StartIndex = 126;   // near the end of the list: only what is there
    ASSERT_EQ(KqCmdSendScanReqMsgV2(adapter.get(), r.get()), STATUS_SUCCESS);
    EXPECT_EQ(Last().payload[0x9F], 2);
    g_FwStub.BssSlotPort[1] = nullptr;
    EXPECT_EQ(KqCmdSendScanReqMsgV2(adapter.get(), r.get()), STATUS_UNSUCCESSFUL);
}

}  // namespace
