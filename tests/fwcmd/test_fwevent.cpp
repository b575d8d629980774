// The firmware event entry, dispatchers, tagged capability records and the
// handlers' effects, including malformed events.
#include "Common/FwEventHandler.h"
#include "Common/RecvMgmt.h"
#include "fwcmd/fw_fixture.h"
#include "Common/mlme/Mlme.h"

namespace {

using fwtest::FwCmdTest;
using fwtest::MakeEvent;
using Bytes = std::vector<uint8_t>;

// The fixture puts real MAC and block-ack tables behind port 0, so a handler's effect can be read
// back from the peer or agreement it touched. Events name a peer by station record number, which
// is one above its place in `peers`: record 3 is `peers[2]`.
class FwEventTest : public FwCmdTest {
protected:
    void SetUp() override {
        FwCmdTest::SetUp();
        // BSS slot 0 is the one given a port here. Tests use index 2 or 3 for a BSS without a
        // port, and index 5 for one that is out of range.
        adapter->Mlme.BssSlot[0].InUse = 1;
        adapter->Mlme.BssSlot[0].Port = &port0;
        // Three peers on port 0 in the real MAC table: pool entries 1-3, so
        // station records 1-3 and WLAN indexes 1-3.  The block-ack tables
        // are the real ones too.
        ASSERT_EQ(MlmeSyncInitMacTabPool(adapter.get()), STATUS_SUCCESS);
        MlmeSyncInitMacTab(&port0, 0);
        BATableInit(adapter.get(), &port0);
        for (UCHAR i = 0; i < 3; i++) {
            const UCHAR mac[6] = {0x00, 0x10, 0x20, 0x30, 0x40, (UCHAR)(i + 1)};
            peers[i] = MacTableInsertEntry(adapter.get(), &port0, mac, 1);
            ASSERT_NE(peers[i], nullptr);
            // The tests write record numbers as literals in their payloads, so a different
            // numbering has to stop the setup here rather than show up later as a missing
            // agreement.
            ASSERT_EQ(peers[i]->StaRecIndex, i + 1);
        }
    }
    void TearDown() override {
        // The port's table goes before the pool it draws entries from, and both go before the base
        // class's tear-down, because the two calls still need the adapter.
        MlmeSyncDeInitMacTab(&port0);
        MlmeSyncFreeMacTabPool(adapter.get());
        FwCmdTest::TearDown();
    }
    PMAC_TABLE_ENTRY peers[3]{};
    // The recipient agreement the block-ack tables hold for a peer and TID.
    const BA_RECIPIENT_ENTRY* Rec(PMAC_TABLE_ENTRY peer, UCHAR tid) {
        // Index 0 in `BaRecIndex` stands for no agreement. A nonzero index must also point at an
        // entry marked in use, so a stale index yields null as well.
        UCHAR idx = peer->BaRecIndex[tid];
        return (idx != 0 && port0.Mlme.Ba.Rec[idx].InUse) ? &port0.Mlme.Ba.Rec[idx] : nullptr;
    }
    ULONG RecipientCount() { return port0.Mlme.Ba.RecipientCount; }
    // Queues a raised-IRQL query expecting `eventId` and returns its slot.
    uint32_t Waiting(uint8_t cmdId) {
        KIRQL old;
        // At DISPATCH_LEVEL the caller cannot block for the answer, so the send returns at once
        // and leaves the slot in use for the test to watch.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(KqCmdSendSetQueryRequest(&port0, cmdId, EXT_CID, 0, 0, INIT_CMD_QUERY_AND_WAIT_RSP, nullptr, 0,
                                           nullptr, 0, 0),
                  STATUS_SUCCESS);
        KeLowerIrql(old);
        // No thread: mark it placed and transmitted by hand.
        for (uint32_t s = 0; s < 10; s++) {
            if (adapter->FwCmd.Slots[s].InUse && adapter->FwCmd.Slots[s].CmdId == cmdId) {
                // Both steps come before any event is delivered, so that the slot is waiting for
                // nothing but its response.
                KqCmdMarkSlotSent(adapter.get(), s);
                TxDoneFor(s);
                return s;
            }
        }
        // One past the last of the ten slots means that no slot holds the command. The value must
        // not be passed to `InUse`, which does not check its range.
        return 10;
    }
    bool InUse(uint32_t s) { return adapter->FwCmd.Slots[s].InUse != 0; }
};

TEST_F(FwEventTest, WrongPacketTypeCompletesNothing) {
    uint32_t s = Waiting(CMD_ID_ACCESS_REG);
    auto e = MakeEvent(0x05, Bytes(8, 0), 0, 0, 0xC000);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The event goes straight to the dispatcher instead of through `Deliver`, because the return
    // value is checked here: 0xE000 comes back although the event was marked 0xC000.
    EXPECT_EQ(ProcessRuntimeEvent(adapter.get(), e.data(), (ULONG)e.size()), 0xE000u);
    KeLowerIrql(old);
    EXPECT_TRUE(InUse(s));
    EXPECT_EQ(adapter->FwEvent.DroppedBadType, 1u);
    EXPECT_FALSE(Deliver(MakeEvent(0x03, Bytes(4, 0))));   // no handler for 0x03
    EXPECT_EQ(adapter->FwEvent.DroppedUnknown, 1u);
    // This is the first event again with the default packet type. Now the slot is released, which
    // shows that the type alone held it back before.
    EXPECT_TRUE(Deliver(MakeEvent(0x05, Bytes(8, 0))));
    EXPECT_FALSE(InUse(s));
}

TEST_F(FwEventTest, ShortBuffersAreDroppedWithoutCompleting) {
    uint32_t s = Waiting(CMD_ID_ACCESS_REG);
    // The common part of an event is 0x1C (28) bytes, so 0x1B is the longest buffer that is still
    // too short. Four sizes give a `DroppedShort` count of 4, the empty buffer included.
    for (size_t n : {0u, 1u, 0x14u, 0x1Bu}) {
        auto e = MakeEvent(0x05, Bytes{});
        e.resize(n);
        EXPECT_FALSE(Deliver(e)) << n;
    }
    EXPECT_TRUE(InUse(s));
    EXPECT_EQ(adapter->FwEvent.DroppedShort, 4u);
}

TEST_F(FwEventTest, DownloadModeEvents) {
    adapter->FwCmd.FirmwareMode = FW_CMD_MODE_DOWNLOAD;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_EQ(KqCmdSendSetQueryRequest(&port0, 0x10, KQ_PATCH_SEM_CONTROL, 0, 0, INIT_CMD_QUERY_AND_WAIT_RSP,
                                       nullptr, 0, nullptr, 0, 0),
              STATUS_SUCCESS);
    KeLowerIrql(old);
    // There is no slot search here as in `Waiting`: the test relies on the query being the first
    // one on a fresh adapter and so landing in slot 0.
    KqCmdMarkSlotSent(adapter.get(), 0);
    TxDoneFor(0);
    // Neither of these two events answers the semaphore query, so both are refused and the slot
    // has to stay in use until the matching event arrives.
    EXPECT_FALSE(Deliver(MakeEvent(INIT_EVENT_ID_ACCESS_REG, {}, 0, 0)));
    EXPECT_FALSE(Deliver(MakeEvent(INIT_EVENT_ID_PENDING_ERROR, {}, 0, 0)));
    EXPECT_TRUE(InUse(0));
    // The last argument, 2, travels in the event header rather than in the payload and ends up in
    // `PatchSemaStatus`. The same event releases the waiting slot.
    EXPECT_TRUE(Deliver(MakeEvent(INIT_EVENT_ID_PATCH_SEMA_CTRL, {}, 0, 2)));
    EXPECT_EQ(adapter->FwEvent.PatchSemaStatus, 2);
    EXPECT_FALSE(InUse(0));
    // A command result is accepted even though no command is waiting any more.
    EXPECT_TRUE(Deliver(MakeEvent(INIT_EVENT_ID_CMD_RESULT, {}, 0, 0)));
    auto tiny = MakeEvent(1, {});
    tiny.resize(0x16);
    EXPECT_FALSE(Deliver(tiny));
}

// ---- tagged capability records -------------------------------------------------------------------
Bytes Record(uint32_t tag, const Bytes& data, int lengthOverride = -1) {
    // A record is an 8-byte header, with the tag in bytes 0-1 and the length in bytes 4-5, both
    // low byte first, and then the data. `lengthOverride` makes the header claim a length other
    // than that of the data; -1 writes the true one.
    uint32_t len = lengthOverride >= 0 ? (uint32_t)lengthOverride : (uint32_t)data.size();
    Bytes r = {(uint8_t)tag, (uint8_t)(tag >> 8), 0, 0, (uint8_t)len, (uint8_t)(len >> 8), 0, 0};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}
Bytes Caps(uint16_t count, const std::vector<Bytes>& records) {
    // The count is written as given and never compared with `records`, so a test can announce more
    // records than it supplies.
    Bytes p = {(uint8_t)count, (uint8_t)(count >> 8), 0, 0};
    for (auto& r : records) p.insert(p.end(), r.begin(), r.end());
    return p;
}

TEST_F(FwEventTest, TaggedCapabilitiesSkipUnknownTagsAndReadTheNext) {
    Bytes mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The 12 bytes of tag 5 have to be stepped over by their length for the address in the next
    // record to be found. `StreamCap` comes from bytes 6 and 7 of tag 8, hence 0x22 and 0x12.
    Deliver(MakeEvent(0xEC, Caps(4, {Record(5, Bytes(12, 0xEE)), Record(7, mac), Record(3, {1, 0, 0, 0, 1}),
                                     Record(8, {0, 0, 0, 0, 0, 0, 0x22, 0x12})})));
    EXPECT_EQ(Bytes(adapter->FwEvent.PermanentAddress, adapter->FwEvent.PermanentAddress + 6), mac);
    EXPECT_EQ(adapter->FwEvent.PerChannelDomain, 1);
    EXPECT_EQ(adapter->FwEvent.SecondDomainSwitch, 1);
    EXPECT_EQ(adapter->FwEvent.StreamCap[0], 0x22);
    EXPECT_EQ(adapter->FwEvent.StreamCap[1], 0x12);
    EXPECT_EQ(InternalCount(), 0u);
}

TEST_F(FwEventTest, TaggedCapabilityLimitsAskTheFirmwareAgain) {
    struct Row {
        const char* name;
        Bytes payload;
        bool requery;
    };
    // Two limits are tested on both sides: a count of 16 passes and 17 fails, a first record of 28
    // bytes passes and 29 fails. The last row holds one byte of the count field. The failing rows
    // with a record use tag 7, so a wrongly accepted one would show in the address.
    std::vector<Row> rows = {
        {"16 records", Caps(16, {Record(5, Bytes(28, 0))}), false},
        {"17 records", Caps(17, {Record(7, Bytes(6, 2))}), true},
        {"first 28 bytes", Caps(1, {Record(5, Bytes(28, 0))}), false},
        {"first 29 bytes", Caps(1, {Record(7, Bytes(29, 2))}), true},
        {"count cut off", Bytes{1}, true},
    };
    for (auto& r : rows) {
        // The count is taken before the list is cleared, so that a request left by the previous
        // row is not counted for this one.
        InternalCount();
        internal.clear();
        std::memset(adapter->FwEvent.PermanentAddress, 0, 6);
        Deliver(MakeEvent(0xEC, r.payload));
        EXPECT_EQ(InternalCount(), r.requery ? 1u : 0u) << r.name;
        if (r.requery) {
            // A refused event leads to one internal command with this id and leaves the stored
            // address at zero, so nothing is taken from a payload that breaks a limit.
            EXPECT_EQ(internal[0].Id, 0x10000500u) << r.name;
            EXPECT_EQ(adapter->FwEvent.PermanentAddress[0], 0) << r.name << ": changed something";
        }
    }
}

TEST_F(FwEventTest, TaggedRecordsRunningPastTheEventStop) {
    // Second record claims 200 bytes; only 6 follow.
    Deliver(MakeEvent(0xEC, Caps(3, {Record(2, {1, 2, 3, 4}), Record(7, Bytes(6, 9), 200)})));
    EXPECT_EQ(adapter->FwEvent.TagCap2[3], 4);
    EXPECT_EQ(adapter->FwEvent.PermanentAddress[0], 0);
    // A known tag with too little data is skipped, not over-read.
    Deliver(MakeEvent(0xEC, Caps(1, {Record(0, Bytes(3, 1))})));
    EXPECT_EQ(adapter->FwEvent.TagCap0Received, 0);
}

// ---- handlers -----------------------------------------------------------------------------------------
TEST_F(FwEventTest, BeaconTimeoutGraceOfThreeSeconds) {
    // Port 0 is connected and the receive path hears a beacon of its BSS.
    port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
    port0.Recv.MissedBeacons = 4;
    UCHAR header[24] = {0x80, 0x02};   // beacon, from DS
    RX_DESCRIPTOR d{};
    d.Dw1 = 1u << 26;                  // BSSID index 1
    // This call records when the beacon was heard. The two sleeps below, 2.9 s and 0.2 s, are
    // measured from here and fall on either side of the three-second limit.
    RecvUpdateLastRxBeaconTimeSamp(adapter.get(), &port0, header, &d);
    ossim::SleepFor100ns(29'000'000);   // 2.9 s later
    Deliver(MakeEvent(0x13, {0, 1}));
    EXPECT_EQ(InternalCount(), 0u);
    ossim::SleepFor100ns(2'000'000);    // 3.1 s after the beacon
    // The count is set to 4 again so that the zero checked below can only come from the second
    // timeout event.
    port0.Recv.MissedBeacons = 4;
    Deliver(MakeEvent(0x13, {0, 1}));
    EXPECT_EQ(port0.Recv.MissedBeacons, 0u);
    ASSERT_EQ(InternalCount(), 1u);
    EXPECT_EQ(internal[0].Id, 0x10000034u);
    EXPECT_EQ(adapter->FwEvent.StaRecStateValue, 1u);
    Deliver(MakeEvent(0x13, {5, 1}));   // BSS index out of range
    Deliver(MakeEvent(0x13, {2, 1}));   // no port
    EXPECT_EQ(InternalCount(), 1u);
}

TEST_F(FwEventTest, AddBlockAckStartingSequence) {
    struct Row {
        uint16_t word, ssn;
    };
    // One TID per row: an existing agreement of a TID stays as it is.
    UCHAR tid = 2;
    // The starting sequence is the upper twelve bits of the word minus one, modulo 4096. 0x0120 >>
    // 4 is 18 and gives 17; 0x0010 gives 0; 0x0000 and 0x000F both give 0 - 1, which wraps to
    // 4095. The low four bits are the fragment number and do not count.
    for (Row r : {Row{0x0000, 4095}, Row{0x000F, 4095}, Row{0x0010, 0}, Row{0x0120, 17}}) {
        // Buffer size sits from bit 6 up and the TID in bits 2-5. For TID 2 this is 4096 + 8 + 2 =
        // 0x100A, sent as 0x0A, 0x10. The timeout bytes 0x88, 0x13 are 0x1388, or 5000.
        uint16_t param = (uint16_t)((64 << 6) | (tid << 2) | 2);
        Deliver(MakeEvent(0x0A, {3, 0, (uint8_t)param, (uint8_t)(param >> 8), 0x88, 0x13, (uint8_t)r.word,
                                 (uint8_t)(r.word >> 8)}));
        const BA_RECIPIENT_ENTRY* e = Rec(peers[2], tid);
        ASSERT_NE(e, nullptr) << r.word;
        EXPECT_EQ(e->StartSeq, r.ssn) << r.word;
        EXPECT_EQ(e->Tid, tid);
        EXPECT_EQ(e->BufferSize, 64);
        EXPECT_EQ(e->Timeout, 5000);
        EXPECT_EQ(e->WlanIndex, 3);
        tid++;
    }
    EXPECT_EQ(RecipientCount(), 4u);
    EXPECT_EQ(chip->Peek(0x27000) & 0x10000u, 0x10000u);   // 0x820F7000
    // A ten-bit buffer size above a byte is capped, not wrapped to 0.
    uint16_t big = (uint16_t)((256 << 6) | (7 << 2));
    // 256 cut to a byte would be 0, an agreement without any buffer. The size is limited to
    // `BA_REORDER_SLOTS` instead.
    Deliver(MakeEvent(0x0A, {3, 0, (uint8_t)big, (uint8_t)(big >> 8), 0x88, 0x13, 0x20, 0}));
    ASSERT_NE(Rec(peers[2], 7), nullptr);
    EXPECT_EQ(Rec(peers[2], 7)->BufferSize, BA_REORDER_SLOTS);
    // The four events below must leave the count alone. They cover a payload that ends early, the
    // reserved record 0, a record without a peer, and an index past the end of the pool.
    ULONG before = RecipientCount();
    Deliver(MakeEvent(0x0A, {3, 0, 0}));   // short
    Deliver(MakeEvent(0x0A, Bytes(8, 0)));   // station record 0: never handed to a peer
    Bytes unknown(8, 0);
    unknown[0] = 9;                          // a pool entry no port holds
    Deliver(MakeEvent(0x0A, unknown));
    unknown[0] = 200;                        // beyond the pool
    Deliver(MakeEvent(0x0A, unknown));
    EXPECT_EQ(RecipientCount(), before);
}

TEST_F(FwEventTest, DeleteBlockAckEndsTheRecipientAgreement) {
    uint16_t param = (uint16_t)((64 << 6) | (5 << 2));
    Deliver(MakeEvent(0x0A, {3, 0, (uint8_t)param, (uint8_t)(param >> 8), 0, 0, 0x20, 0}));
    ASSERT_NE(Rec(peers[2], 5), nullptr);
    // The TID sits in the low four bits; the rest of the byte is not part of it.
    Deliver(MakeEvent(0x0B, {3, 0xF5}));
    EXPECT_EQ(Rec(peers[2], 5), nullptr);
    EXPECT_EQ(RecipientCount(), 0u);
    // A single-TID tear-down queues a DELBA request to the action machine.
    const MLME_QUEUE& q = adapter->Mlme.Queue;
    // One message in total also shows that setting up the agreement queued nothing.
    ASSERT_EQ(q.Num, 1u);
    EXPECT_EQ(q.Entry[q.Head].Machine, 8u);
    EXPECT_EQ(q.Entry[q.Head].MsgType, MLME_ACTION_MSG_DELBA);
}

TEST_F(FwEventTest, TransmitDoneOfTheSentActionFrameReachesTheActionMachine) {
    port0.Wdi.ActionDialogToken = 9;
    const MLME_QUEUE& q = adapter->Mlme.Queue;
    struct Row {
        ULONG state;
        uint8_t statusId, status, flags;
        bool queued;
    } rows[] = {{ACTION_STATE_SENT, 9, 0, 1, true},   {ACTION_STATE_IDLE, 9, 0, 1, false},
                {ACTION_STATE_WAIT_RESPONSE, 9, 0, 1, false}, {ACTION_STATE_SENT, 8, 0, 1, false},
                {ACTION_STATE_SENT, 9, 1, 1, false},   {ACTION_STATE_SENT, 9, 0, 0, false}};
    // The queue is not emptied between rows, so the expected number is a running total. It reaches
    // 1 in the first row and must stay there.
    ULONG expected = 0;
    for (const Row& r : rows) {
        // The state is set anew for each row, so a row does not depend on what the previous event
        // did to the machine.
        port0.Mlme.ActionMachine.CurrState = r.state;
        Deliver(MakeEvent(0x0F, {r.statusId, r.status, 0, 0, 1, r.flags}));
        if (r.queued) expected++;
        EXPECT_EQ(q.Num, expected) << r.state << " " << (int)r.statusId << " " << (int)r.status;
    }
    EXPECT_EQ(q.Entry[q.Head].Machine, 8u);
    EXPECT_EQ(q.Entry[q.Head].MsgType, 17u);
}

TEST_F(FwEventTest, ScanDoneTokenAndBoundedReport) {
    // The confirm is a control-machine message on the scanning port.
    ASSERT_EQ(MlmeQueueInit(&adapter->Mlme.Queue), STATUS_SUCCESS);
    adapter->Mlme.ScanToken = 7;
    adapter->Mlme.ScanPortNumber = 0;
    // The channel numbers fill bytes 20 to 83, one byte for each of 64 channels. Two further bytes
    // per channel follow from byte 84, which makes 128.
    Bytes p(84 + 128, 0);
    // The token differs from the 7 of the running scan, so the report belongs to another scan and
    // must not confirm this one.
    p[0] = 6;   // stale
    Deliver(MakeEvent(0x0D, p));
    EXPECT_EQ(adapter->Mlme.Queue.Num, 0u);
    p[0] = 7;
    p[1] = 1;
    // The count comes from the firmware and is limited to the 64 entries of the layout before it
    // is used for copying.
    p[16] = 200;   // more channels than fit
    for (int i = 0; i < 64; i++) p[20 + i] = (uint8_t)(i + 1);
    Deliver(MakeEvent(0x0D, p));
    ASSERT_EQ(adapter->Mlme.Queue.Num, 1u);
    EXPECT_EQ(adapter->Mlme.Queue.Entry[adapter->Mlme.Queue.Head].Machine, 5u);
    EXPECT_EQ(adapter->Mlme.Queue.Entry[adapter->Mlme.Queue.Head].MsgType, 41u);
    MlmeQueueReset(&adapter->Mlme.Queue);
    EXPECT_EQ(adapter->FwEvent.ScanReport.ChannelCount, 64);
    EXPECT_EQ(adapter->FwEvent.ScanReport.Channels[63], 64);
    // A report shorter than its count keeps only what arrived.
    Bytes shortP(84 + 10, 0);
    shortP[0] = 7;
    shortP[1] = 1;
    shortP[16] = 30;
    Deliver(MakeEvent(0x0D, shortP));
    EXPECT_EQ(adapter->FwEvent.ScanReport.ChannelCount, 5);
}

TEST_F(FwEventTest, CapabilityAddressGeneratedForZeroOrGroup) {
    // All zeros is no usable address, and 0x01 in the first byte has the group bit set. Neither
    // may become the adapter's own address.
    for (Bytes mac : {Bytes(6, 0), Bytes{0x01, 0x22, 0x33, 0x44, 0x55, 0x66}}) {
        Bytes p(57, 0);
        std::copy(mac.begin(), mac.end(), p.begin() + 8);
        p[6] = 1;
        Deliver(MakeEvent(0x01, p));
        const UCHAR* a = adapter->FwEvent.PermanentAddress;
        // The two low bits mark group and locally administered addresses, and both must be clear.
        // The tail 33 44 55 is not copied from the event: the second address has 44 55 66 in those
        // places.
        EXPECT_EQ(a[0] & 3, 0);
        EXPECT_EQ(a[3], 0x33);
        EXPECT_EQ(a[4], 0x44);
        EXPECT_EQ(a[5], 0x55);
        EXPECT_EQ(Bytes(a, a + 6), Bytes(adapter->FwEvent.CurrentAddress, adapter->FwEvent.CurrentAddress + 6));
    }
    Bytes p(57, 0);
    Bytes good = {0x00, 0x0C, 0xE7, 1, 2, 3};
    std::copy(good.begin(), good.end(), p.begin() + 8);
    Deliver(MakeEvent(0x01, p));
    EXPECT_EQ(Bytes(adapter->FwEvent.PermanentAddress, adapter->FwEvent.PermanentAddress + 6), good);
    // The loop above left this field at 1. Reading 0 shows that the event was really taken, and
    // the short event below must then fail to turn it into 9.
    EXPECT_EQ(adapter->FwEvent.Capability.BandSupport, 0);
    p.resize(56);   // one byte short: nothing taken
    p[6] = 9;
    Deliver(MakeEvent(0x01, p));
    EXPECT_EQ(adapter->FwEvent.Capability.BandSupport, 0);
}

TEST_F(FwEventTest, LengthCheckedAnswers) {
    Bytes stats(264, 0);
    stats[4] = 1;
    stats[168] = 3;   // first counter of set 1
    stats[172] = 1;   // second counter of set 1
    // The declared length counts 12 bytes more than the payload: 264 + 12 = 276. 275 is one short
    // and is refused although all the data is there.
    Deliver(MakeEvent(0x21, stats, 0, 0, 0xE000, 275));
    EXPECT_EQ(adapter->FwEvent.StaStats.Received, 0u);
    // The declared length alone is not enough. Only 100 payload bytes arrive, and reading the full
    // 264 would run past the buffer.
    Deliver(MakeEvent(0x21, Bytes(100, 0), 0, 0, 0xE000, 276));   // says 276, carries less
    EXPECT_EQ(adapter->FwEvent.StaStats.Received, 0u);
    Deliver(MakeEvent(0x21, stats, 0, 0, 0xE000, 276));
    EXPECT_EQ(adapter->FwEvent.StaStats.Received, 1u);
    // 3 out of 3 + 1 is 750 per mille. The next set has both counters at zero and must give 0
    // rather than divide by zero.
    EXPECT_EQ(adapter->FwEvent.StaStats.RatioPerMille[0], 750u);
    EXPECT_EQ(adapter->FwEvent.StaStats.RatioPerMille[1], 0u);

    Bytes info(156, 0x5A);
    Deliver(MakeEvent(0xCD, info, 0, 0, 0xE000, 167));
    EXPECT_EQ(adapter->FwEvent.WlanInfo[0], 0);
    Deliver(MakeEvent(0xCD, info, 0, 0, 0xE000, 168));
    EXPECT_EQ(adapter->FwEvent.WlanInfo[155], 0x5A);

    // 236 is the size of the data without the 12 extra bytes. The length has to be 236 + 12 = 248,
    // as in the last event of this test.
    Deliver(MakeEvent(0xCE, Bytes(236, 1), 0, 0, 0xE000, 236));
    EXPECT_EQ(adapter->FwEvent.MibInfo[0], 0);
    Deliver(MakeEvent(0xCE, Bytes(100, 1), 0, 0, 0xE000, 400));   // claims more than arrived
    EXPECT_EQ(adapter->FwEvent.MibInfo[0], 0);
    Deliver(MakeEvent(0xCE, Bytes(240, 1), 0, 0, 0xE000, 248));
    EXPECT_EQ(adapter->FwEvent.MibInfo[235], 1);
}

TEST_F(FwEventTest, DebugTextLimitAndFirmwareLog) {
    // Tracing is opened up first, since a message that was filtered out would look the same as one
    // the handler dropped.
    ossim::SetTraceLevel(0xFFFFFFFFu, 5);
    auto debug = [](size_t textLength, const char* text) {
        // The text starts at payload byte 12. With 1200 characters the event is 1244 bytes long,
        // the most that is still printed; 1201 gives 1245 and nothing appears.
        Bytes p(12 + 4 + textLength, 0);   // received = 28 + payload = 44 + text
        p[2] = 3;
        std::memcpy(p.data() + 12, text, std::min(std::strlen(text), textLength));
        return MakeEvent(0x27, p);
    };
    ossim::ClearTrace();
    Deliver(debug(1201, "too long"));
    EXPECT_FALSE(ossim::TraceContains("too long"));
    Deliver(debug(1200, "just fits\n"));
    EXPECT_TRUE(ossim::TraceContains("just fits"));
    auto e = MakeEvent(0x27, Bytes{0, 0, 3});
    e.resize(0x1C + 3);
    // The result tells that the event reached a handler, not that the handler could use the
    // payload.
    EXPECT_TRUE(Deliver(e));   // too short for a text: dropped quietly, no underflow
    Bytes logText = {'h', 'e', 'l', 'l', 'o', '\n'};
    Deliver(MakeEvent(0xF0, logText));
    EXPECT_TRUE(ossim::TraceContains("hello"));
}

TEST_F(FwEventTest, PublicActionReportsWithoutAckNeverGiveTheFrameUp) {
    // However many reports come without an ACK, none fails the send or
    // queues a command: each only asks for a paced resend, and the send
    // task's time limit ends the tries.
    const size_t before = InternalCount();
    for (int i = 0; i < 20; i++) Deliver(MakeEvent(0x0F, {100, 1, 0, 0, 0, 0}));
    EXPECT_EQ(InternalCount(), before);
    EXPECT_FALSE(ossim::TraceContains("giving up"));
    port0.InUse = 1;   // WLAN index 1 is port 0's first peer: the acknowledgement goes to port 0
    Deliver(MakeEvent(0x0F, {100, 0, 0, 0, 1, 0}));
    ASSERT_EQ(InternalCount(), before + 1);
    EXPECT_EQ(internal.back().Id, 0x20000007u);
    Deliver(MakeEvent(0x0F, {108, 0, 0, 0, 0, 0}));
    // The acknowledgement reaches the action-frame machine through the MLME queue.
    const MLME_QUEUE& q = adapter->Mlme.Queue;
    // The length is checked after both reports, so together they queued exactly one message.
    ASSERT_EQ(q.Num, 1u);
    EXPECT_EQ(q.Entry[q.Head].Machine, 8u);
    EXPECT_EQ(q.Entry[q.Head].MsgType, 17u);
}

TEST_F(FwEventTest, SmallHandlers) {
    Deliver(MakeEvent(0xF6, {0, 0, 0, 1}));
    EXPECT_EQ(HalGetHifState(adapter.get()), 1u);
    Deliver(MakeEvent(0xF6, {0, 0, 0, 0}));
    EXPECT_EQ(HalGetHifState(adapter.get()), 4u);
    // The first pattern that fits wins. 0x1111 and 0x3333 go to counter 0, which makes 2, and
    // 0x2222 alone goes to counter 1.
    Deliver(MakeEvent(0xDA, {0, 0, 0x11, 0x11}));
    Deliver(MakeEvent(0xDA, {0, 0, 0x22, 0x22}));
    Deliver(MakeEvent(0xDA, {0, 0, 0x33, 0x33}));
    EXPECT_EQ(adapter->FwEvent.PcieLinkStateCounter[0], 2u);   // 0x3333 has the 0x1111 bits too
    EXPECT_EQ(adapter->FwEvent.PcieLinkStateCounter[1], 1u);
    Deliver(MakeEvent(0xED, {0x4D, 0, 0, 0}, 0, 77));
    EXPECT_EQ(adapter->FwEvent.ExtValue77, 0x4Du);
    Deliver(MakeEvent(0x1B, {}));
    EXPECT_EQ(adapter->FwEvent.WakeReason, 2u);
    Deliver(MakeEvent(0x72, {}));
    EXPECT_EQ(adapter->FwEvent.WakeReason, 0x1002u);
    EXPECT_TRUE(Deliver(MakeEvent(0x19, {9})));   // idle client: the soft AP's to remove
    // The same event is sent twice. The first time the port has no role and the peer's key stays
    // unset; after the port type and the peer's role are filled in, it takes effect.
    Deliver(MakeEvent(0x24, {0}));
    EXPECT_EQ(peers[0]->KeyInstalled, 0) << "port 0 of type 0 has no role entry";
    port0.PortType = PORT_TYPE_STATION;     // role 1: the first peer stands for the access point
    peers[0]->Role = MAC_ROLE_AP_OR_CLIENT;
    Deliver(MakeEvent(0x24, {0}));
    EXPECT_EQ(peers[0]->KeyInstalled, 1);
    Deliver(MakeEvent(0x2E, {2, 5, 0, 0}));   // transmit aggregation on TID 5 with station record 2
    EXPECT_EQ(peers[1]->TxAggActive[5], 1);
    EXPECT_EQ(peers[1]->TxAggActive[4], 0);
    // Each BSS has six bytes: the signed signal at 0, the link value at 2 and the valid mark at 5.
    // BSS 1 therefore starts at byte 6.
    Bytes lq(24, 0);
    lq[0] = (uint8_t)-60;
    lq[2] = 54;
    lq[5] = 1;   // BSS 0 valid
    lq[6 + 5] = 1;   // BSS 1 valid but no port: skipped
    Deliver(MakeEvent(0x02, lq));
    EXPECT_EQ(adapter->FwEvent.LinkSignal[0], -60);
    EXPECT_EQ(adapter->FwEvent.LinkValue[0], 54);
    EXPECT_EQ(adapter->FwEvent.LinkSignal[1], 0);
}

TEST_F(FwEventTest, EveryIdSurvivesEveryTruncation) {
    adapter->Registry.LowPowerEnable = 1;
    adapter->Registry.HlkFeatureOptional = 0x100;
    // Filling with 0xFF drives the counts, lengths and indexes that handlers read from the payload
    // to their largest values.
    Bytes full(300, 0xFF);
    for (int id = 0; id < 256; id++) {
        // Lengths start at the bare 28-byte event and grow by 7 up to 328, which gives 43 sizes
        // for each id. No result is checked: the test passes if the run gets through, and state
        // left by one event carries over to the next.
        for (size_t n = 0x1C; n <= 0x1C + full.size(); n += 7) {
            auto e = MakeEvent((uint8_t)id, full);
            e.resize(n);
            Deliver(e);
        }
    }
    SUCCEED();
}

}  // namespace

namespace {

TEST_F(FwEventTest, SleepyInfoHandsTheDeviceOverOnlyWhenNothingHoldsIt) {
    // A data path with nothing pending whose last frame went `ago100ns` ago.
    auto txRx = std::make_unique<TX_RX_PACKET_BLOCK>();
    // The transmit block is attached to the adapter together with the time stamp, as the loop
    // below detaches it before each row.
    auto sentAgo = [&](FwEventTest* t, int64_t ago100ns) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        t->adapter->TxRx = txRx.get();
        WriteULong64Release(&t->adapter->Xmit.LastTxTime, (ULONG64)(now.QuadPart - ago100ns));
    };
    struct Row {
        const char* name;
        std::function<void(FwEventTest*)> set;
        bool handover;
    };
    // The first row is the idle state that permits a handover. The others start from that state
    // and change what their name says, so a wrong result points at one condition.
    std::vector<Row> rows = {
        {"idle", [](FwEventTest*) {}, true},
        {"low power off", [](FwEventTest* t) { t->adapter->Registry.LowPowerEnable = 0; }, false},
        {"timer not expired", [](FwEventTest* t) { t->adapter->FwEvent.SleepyTimerExpired = 0; }, false},
        {"response awaited", [](FwEventTest* t) { t->adapter->FwCmd.ResponseAwaited.Store(1); }, false},
        {"firmware own", [](FwEventTest* t) { AdapterFlagSet(t->adapter.get(), ADAPTER_FLAG_FW_OWN_PENDING); }, false},
        {"host task pending", [](FwEventTest* t) { WriteUCharRelease(&t->adapter->Wdi.TaskCb.Pending, 1); }, false},
        {"driver-own handshake", [](FwEventTest* t) { t->hif->DriverOwnInProgress = 1; }, false},
        {"command unsent", [](FwEventTest* t) { t->SendRaised(0x04, {1, 0, 0, 0}); }, false},
        {"not connected", [](FwEventTest* t) { t->port0.PortFlags &= ~PORT_FLAG_STA_CONNECTED; }, false},
        // The transmit path stamps each frame with the system time.
        {"a data frame sent just now", [&](FwEventTest* t) { sentAgo(t, 0); }, false},
        {"the last data frame sent before the idle interval", [&](FwEventTest* t) { sentAgo(t, 2'000'000); }, true},
        {"not connected, power save allowed",
         [](FwEventTest* t) {
             // Compared with the "not connected" row above, the quality hint is what turns the
             // refusal into a handover.
             t->port0.PortFlags &= ~PORT_FLAG_STA_CONNECTED;
             t->adapter->Wdi.Conn.ConnectionQualityHint = 1;
         },
         true},
        {"Wi-Fi Direct link kept responsive",
         [](FwEventTest* t) {
             t->port0.PortType = PORT_TYPE_P2P_CLIENT;
             t->port0.Wdi.Conn.ConnectionQuality = 1;
         },
         false},
    };
    for (auto& r : rows) {
        // The loop first undoes whatever the previous row left behind. The command from "command
        // unsent", for example, would otherwise block the handover in all later rows.
        KqCmdFailPendingFWCmds(adapter.get(), STATUS_CANCELLED);
        AdapterFlagClear(adapter.get(), ADAPTER_FLAG_FW_OWN_PENDING);
        adapter->FwCmd.ResponseAwaited.Store(0);
        adapter->FwEvent.SleepyTimerExpired = 1;
        adapter->Registry.LowPowerEnable = 1;
        WriteUCharRelease(&adapter->Wdi.TaskCb.Pending, 0);
        hif->DriverOwnInProgress = 0;
        port0.PortFlags |= PORT_FLAG_STA_CONNECTED;
        port0.PortType = PORT_TYPE_STATION;
        port0.Wdi.Conn.ConnectionQuality = 0;
        adapter->Wdi.Conn.ConnectionQualityHint = 0;
        adapter->TxRx = nullptr;
        // The idle interval is the registry's working copy; the clock has
        // run well past it since the (never sent) last data frame.
        adapter->Registry.Working.ConnIdleTimeForL1 = 100;
        // This is 2,000,000 x 100 ns = 200 ms, the same age the "sent before the idle interval"
        // row gives its frame.
        ossim::SleepFor100ns(2'000'000);
        g_N6PciDeepSleep = 1;   // the firmware may take the chip under "LowPowerEnable"
        hif->FwOwn = 0;
        chip->SetFirmwareOwn(false);
        // The row's change comes after the whole reset, which would otherwise wipe it out.
        r.set(this);
        Deliver(MakeEvent(0x07, {}));
        EXPECT_EQ(hif->FwOwn, r.handover ? 1 : 0) << r.name;
        EXPECT_FALSE(AdapterFlagTest(adapter.get(), ADAPTER_FLAG_FW_OWN_PENDING) && r.handover) << r.name;
    }
    // The block belongs to this function and is freed when it returns. The adapter lives on into
    // the tear-down and must not keep the pointer.
    adapter->TxRx = nullptr;
    AdapterFlagSet(adapter.get(), ADAPTER_FLAG_HALTING);
    adapter->FwEvent.SleepyTimerExpired = 0;
    // While the adapter is halting, the timer callback must not set the mark that lets the next
    // sleepy event hand the device over. Once halting is cleared, the same call sets it.
    SleepyInfoTimeoutTimerCallback(nullptr, &port0, nullptr, nullptr);
    EXPECT_EQ(adapter->FwEvent.SleepyTimerExpired, 0);
    AdapterFlagClear(adapter.get(), ADAPTER_FLAG_HALTING);
    SleepyInfoTimeoutTimerCallback(nullptr, &port0, nullptr, nullptr);
    EXPECT_EQ(adapter->FwEvent.SleepyTimerExpired, 1);
}

TEST_F(FwEventTest, AbsenceWithoutASecondChannelLeavesTheRegister) {
    // No second channel is served (Wi-Fi Direct is not built): the
    // multi-channel register stays as it is.
    chip->Poke(0x4224, 0x5);
    port0.PortType = PORT_TYPE_P2P_GO;
    EXPECT_TRUE(Deliver(MakeEvent(0x11, {0, 1, 7})));
    EXPECT_TRUE(Deliver(MakeEvent(0x11, {0, 0, 7})));
    EXPECT_EQ(chip->Peek(0x4224), 0x5u);
    Deliver(MakeEvent(0x11, {0, 1}));      // short: nothing
    Deliver(MakeEvent(0x11, {3, 0, 0}));   // no port: nothing
    EXPECT_EQ(chip->Peek(0x4224), 0x5u);
}

TEST_F(FwEventTest, GrantReleasesTheHeldActionFrame) {
    // The grant has to carry the outstanding token. Payload byte 0 is the BSS index, byte 1 the
    // token 5 and byte 3 the channel 6.
    adapter->FwEvent.Grant.RequestedToken.Store(5);
    Deliver(MakeEvent(0x10, {0, 5, 0, 6}));
    EXPECT_EQ(adapter->FwEvent.Grant.GrantFlag.Load(), 1);
    EXPECT_EQ(adapter->FwEvent.Grant.ReleaseChannel, 6);
    EXPECT_EQ(adapter->FwEvent.Grant.BssIndex, 0);
    EXPECT_EQ(adapter->Mlme.Queue.Num, 0u);   // no action frame was held
    // A repeat of the grant finds no request outstanding.
    adapter->FwEvent.Grant.GrantFlag.Store(0);
    Deliver(MakeEvent(0x10, {0, 5, 0, 6}));
    EXPECT_EQ(adapter->FwEvent.Grant.GrantFlag.Load(), 0);
}

TEST_F(FwEventTest, AmsduOnlyAgreementIsMarked) {
    port0.Mlme.Ba.AggregationSetting = 0x10000u;   // low byte 0: no aggregation room
    uint16_t param = (uint16_t)((8 << 6) | 2);
    Deliver(MakeEvent(0x0A, {1, 0, (uint8_t)param, (uint8_t)(param >> 8), 0x88, 0x13, 0x20, 0}));
    EXPECT_EQ(peers[0]->AmsduOnly, 1);
    EXPECT_EQ(port0.Mlme.Ba.AmsduOnly, 1);
    // Both marks are cleared by hand, so that one left from the first request cannot be mistaken
    // for the result of the second, where the low byte of the setting is 4.
    peers[0]->AmsduOnly = 0;
    port0.Mlme.Ba.AmsduOnly = 0;
    port0.Mlme.Ba.AggregationSetting = 0x10004u;
    Deliver(MakeEvent(0x0A, {1, 0, (uint8_t)param, (uint8_t)(param >> 8), 0x88, 0x13, 0x20, 0}));
    EXPECT_EQ(peers[0]->AmsduOnly, 0);
    EXPECT_EQ(port0.Mlme.Ba.AmsduOnly, 0);
    ASSERT_NE(Rec(peers[0], 0), nullptr);
    EXPECT_EQ(Rec(peers[0], 0)->BufferSize, 8);
    EXPECT_EQ(RecipientCount(), 1u);
}

}  // namespace

namespace {

TEST_F(FwEventTest, IdWithoutHandlerStillReleasesItsWaiter) {
    uint32_t s = Waiting(0x10);   // expects event 0x04, which has no runtime handler
    ASSERT_LT(s, 10u);
    // Refusing the event and releasing the waiter are separate: the caller learns that there is no
    // handler, yet the command that expected this id is finished.
    EXPECT_FALSE(Deliver(MakeEvent(0x04, {})));
    EXPECT_FALSE(InUse(s));
}

}  // namespace

namespace {

TEST_F(FwEventTest, CapabilityFieldsAndExtendedEventsAtTheirOffsets) {
    Bytes p(57, 0);
    p[0] = 0x01;
    p[1] = 0x02;
    p[6] = 1;
    p[7] = 0x77;
    p[20] = 0xAB;
    p[36] = 0x44;
    p[52] = 0x52;
    p[56] = 0x56;
    Deliver(MakeEvent(0x01, p));
    const FW_NIC_CAPABILITY& cap = adapter->FwEvent.Capability;
    // Bytes 0 and 1 are read low byte first, so 0x01, 0x02 become 0x0201. The distinct values make
    // a field read from the wrong offset show up.
    EXPECT_EQ(cap.Value0, 0x0201);
    EXPECT_EQ(cap.BandSupport, 1);
    EXPECT_EQ(cap.Byte7, 0x77);
    EXPECT_EQ(cap.Block20[0], 0xAB);
    EXPECT_EQ(cap.Value36, 0x44u);
    EXPECT_EQ(cap.Block52[0], 0x52);
    EXPECT_EQ(cap.Byte56, 0x56);

    Bytes ext(24, 0);
    // The first 8 bytes stay zero and are not part of what is kept. The 16 bytes from offset 8 are
    // copied, so entry 0 holds 8 and entry 15 holds 23.
    for (int i = 8; i < 24; i++) ext[i] = (uint8_t)i;
    Deliver(MakeEvent(0xED, ext, 0, 1));
    EXPECT_EQ(adapter->FwEvent.ExtInfo[0], 8);
    EXPECT_EQ(adapter->FwEvent.ExtInfo[15], 23);
    ext.resize(23);   // one byte short: kept as it was
    // The changed byte lies well inside the shortened payload, so a partial copy would be seen.
    // The event needs all 24 bytes or changes nothing.
    ext[8] = 0x99;
    Deliver(MakeEvent(0xED, ext, 0, 1));
    EXPECT_EQ(adapter->FwEvent.ExtInfo[0], 8);
}

}  // namespace
