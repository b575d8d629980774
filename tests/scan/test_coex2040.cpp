// 20/40 MHz coexistence on an open adapter and the simulated chip: beacons
// the chip delivers during a list scan fill the port's coexistence record
// (legacy BSSs per channel and class, intolerant HT BSSs counted) on the
// recording channels only; the end of the list scan sends the 20/40 BSS
// Coexistence Management frame on the management ring, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/Coex2040.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "rx/rx_helpers.h"
#include "scan/beacon_builder.h"
#include "support/wait_until.h"
#include "wdi/wdi_fixture.h"

namespace kqtest {
namespace {


// The access point the station is linked to.
const uint8_t kAp[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0xA0};

struct Bss {
    uint8_t last;        // BSSID 20:21:22:23:24:last
    uint8_t channel;
    bool ht;
    bool intolerant;     // HT capability information bit 14
    int opClass;         // supported operating classes element; -1: none
};

class Coex2040Test : public WdiHostTest {
protected:
    void SetUp() override {
        WdiHostTest::SetUp();
        PADAPTER_BLOCK a = Adapter();
        a->Defaults.AntennaConfig = (a->Defaults.AntennaConfig & ~0x0Fu) | 2;
        (void)chip->TakeTx();
    }
    PPORT_BLOCK P0() { return Adapter()->Ports[0]; }
    // The port as a list scan of a linked, coexistence-reporting station
    // leaves it while the chip delivers the scan's frames.
    void InListScan() {
        PPORT_BLOCK p = P0();
        ASSERT_TRUE(MlmeWaitHandlerIdle(Adapter()));
        p->Mlme.CntlMachine.CurrState = CNTL_WAIT_OID_LIST_SCAN;
        p->Mlme.SyncMachine.CurrState = SYNC_SCAN;
    }
    void Hear(const Bss& b) {
        BeaconBuilder f(8, 0x0001, b.last);
        f.Basic("coex", b.channel);
        if (b.ht) {
            std::vector<uint8_t> cap(26, 0);
            cap[0] = 0x02;                       // 20/40 channel width supported
            cap[1] = b.intolerant ? 0x40 : 0x00;
            cap[3] = 0xFF;                       // MCS 0-7
            f.Ie(45, cap);
        }
        if (b.opClass >= 0) f.Ie(59, {(uint8_t)b.opClass, 81});
        sim::RxMeta m;
        m.channel = b.channel;
        m.rssi0 = -50;
        m.rssi1 = -52;
        chip->InjectRx(0, sim::Kq5210::BuildRxFrame(f.f, m));
    }
    bool InScanTable(uint8_t last) {
        BSS_TABLE* t = &Adapter()->Mlme.ScanTab;
        for (ULONG i = 0; i < t->BssNr; i++) {
            if (t->BssEntry[i].Bssid[5] == last && t->BssEntry[i].Bssid[0] == 0x20) return true;
        }
        return false;
    }
    void HearAll(const std::vector<Bss>& table) {
        for (const Bss& b : table) Hear(b);
        ASSERT_TRUE(WaitUntil([&] {
            (void)MlmeWaitHandlerIdle(Adapter());
            for (const Bss& b : table) {
                if (!InScanTable(b.last)) return false;
            }
            return true;
        }));
    }
    // {channel, class} of the valid table entries, in table order.
    std::vector<std::pair<int, int>> Recorded() {
        std::vector<std::pair<int, int>> out;
        const COEX2040_TABLE& t = P0()->Coex.Table;
        for (ULONG i = 0; i < COEX2040_TABLE_SIZE; i++) {
            if (t.Entry[i].Valid) out.push_back({t.Entry[i].Channel, t.Entry[i].OperatingClass});
        }
        return out;
    }
    void Linked(bool reporting) {
        PPORT_BLOCK p = P0();
        std::memcpy(p->CurrentBssid, kAp, 6);
        p->PortFlags |= PORT_FLAG_STA_CONNECTED | (reporting ? PORT_FLAG_COEX_2040 : 0);
        p->Coex.ReportPending = 1;
    }
    PMAC_TABLE_ENTRY AddAp() {
        PMAC_TABLE_ENTRY e = MacTableInsertEntry(Adapter(), P0(), kAp, TRUE);
        return e;
    }
    // The scan-done confirm of the list scan.
    void EndListScan() {
        ULONG status = 0;
        ASSERT_TRUE(MlmeEnqueue(Adapter(), P0(), CNTL_STATE_MACHINE, CNTL_MSG_SCAN_CONFIRM, sizeof status, &status));
        ASSERT_TRUE(WaitUntil([&] {
            (void)MlmeWaitHandlerIdle(Adapter());
            return P0()->Mlme.CntlMachine.CurrState == CNTL_IDLE;
        }));
        ASSERT_TRUE(chip->WaitIdle());
    }
    std::vector<std::vector<uint8_t>> ActionFramesSent() {
        std::vector<std::vector<uint8_t>> out;
        for (auto& r : chip->TakeTx()) {
            if (r.ring == 2 && !r.frame.empty() && r.frame[0] == 0xD0) out.push_back(r.frame);
        }
        return out;
    }
};

const std::vector<Bss> kHeard = {
    {0x41, 1, false, false, 12},   // legacy: channel 1, class 12
    {0x42, 1, false, false, 12},   // the same channel and class: recorded once
    {0x43, 6, false, false, -1},   // legacy without classes: class 0
    {0x44, 6, true, false, 12},    // HT, tolerant: not recorded
    {0x45, 11, true, true, 12},    // HT, 40 MHz intolerant: counted
    {0x46, 11, false, false, 32},  // legacy: channel 11, class 32
    {0x47, 3, false, false, 81},   // legacy, a class the report does not cover
    {0x48, 36, false, false, 115}, // 5 GHz: the channel does not record
};

TEST_F(Coex2040Test, ScanRecordsLegacyAndIntolerantBssesOnRecordingChannelsOnly) {
    InListScan();
    // Without a link that records nothing is kept.
    HearAll({{0x30, 1, false, false, 12}});
    EXPECT_TRUE(Recorded().empty());
    MlmeSyncSetCoexScanChannels(Adapter());
    HearAll(kHeard);
    EXPECT_EQ(Recorded(), (std::vector<std::pair<int, int>>{{1, 12}, {6, 0}, {11, 32}, {3, 81}}));
    EXPECT_EQ(P0()->Coex.Table.Count, 4);
    EXPECT_EQ(P0()->Coex.Table.IntolerantSeen, 1u);
    // Link down: the channels stop recording; the table is emptied.
    MlmeSyncClearCoexScanChannels(Adapter());
    HearAll({{0x49, 2, false, false, 12}, {0x4A, 9, true, true, 12}});
    EXPECT_EQ(P0()->Coex.Table.Count, 4);
    EXPECT_EQ(P0()->Coex.Table.IntolerantSeen, 1u);
    Coex2040TableReset(Adapter(), P0());
    EXPECT_TRUE(Recorded().empty());
    EXPECT_EQ(P0()->Coex.Table.IntolerantSeen, 0u);
}

TEST_F(Coex2040Test, ListScanEndSendsTheCoexistenceFrameToTheAccessPoint) {
    PMAC_TABLE_ENTRY ap = AddAp();
    ASSERT_NE(ap, nullptr);
    ASSERT_EQ(ap->WlanIndex, 1);
    Linked(true);
    InListScan();
    MlmeSyncSetCoexScanChannels(Adapter());
    HearAll(kHeard);
    EndListScan();
    auto sent = ActionFramesSent();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& f = sent[0];
    const uint8_t* own = P0()->OwnMacAddress;
    std::vector<uint8_t> expect = {
        0xD0, 0x00, f[2], f[3],                                   // action; the sender's Duration
        0x02, 0x11, 0x22, 0x33, 0x44, 0xA0,                       // address 1: the access point
        own[0], own[1], own[2], own[3], own[4], own[5],           // address 2: the station
        0x02, 0x11, 0x22, 0x33, 0x44, 0xA0,                       // address 3: the BSSID
        f[22], f[23],                                             // the sender's sequence number
        0x04, 0x00,                                               // public action, 20/40 BSS coexistence
        0x48, 0x01, 0x04,                                         // 20/40 BSS Coexistence: 20 MHz BSS width request
        0x49, 0x02, 0x00, 0x06,                                   // intolerant channels, class 0: 6
        0x49, 0x02, 0x0C, 0x01,                                   // class 12: 1
        0x49, 0x02, 0x20, 0x0B,                                   // class 32: 11
    };
    EXPECT_EQ(f, expect);
    EXPECT_EQ(P0()->Coex.ReportsSent, 1u);
    // The reported entries are used up; the class the report does not cover stays.
    EXPECT_EQ(Recorded(), (std::vector<std::pair<int, int>>{{3, 81}}));
    // The station's own flags: 40 MHz intolerant wins; the fixed test report.
    P0()->Coex.Flags = COEX2040_FLAG_FORTY_INTOLERANT | COEX2040_FLAG_FIXED_REPORT;
    InListScan();
    EndListScan();
    sent = ActionFramesSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 24, sent[0].end()),
              (std::vector<uint8_t>{0x04, 0x00, 0x48, 0x01, 0x02, 0x49, 0x02, 0x00, 0x03}));
}

TEST_F(Coex2040Test, NothingIsSentWithoutReportingStateAPeerOrSomethingToSay) {
    struct Case {
        const char* what;
        bool reporting, pending, peer, heard;
        uint32_t flags;
    };
    const Case cases[] = {
        {"reporting bit clear", false, true, true, true, 0},
        {"no overlapping-BSS scan pending", true, false, true, true, 0},
        {"no peer at WLAN index 1", true, true, false, true, 0},
        {"nothing heard, nothing asked", true, true, true, false, 0},
        {"nothing heard, exemption asked", true, true, true, false, COEX2040_FLAG_SCAN_EXEMPT_REQ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PPORT_BLOCK p = P0();
        p->PortFlags &= ~(PORT_FLAG_STA_CONNECTED | PORT_FLAG_COEX_2040);
        Coex2040TableReset(Adapter(), p);
        MacTableReset(Adapter(), p->PortNumber);
        if (c.peer) {
            ASSERT_NE(AddAp(), nullptr);
        }
        Linked(c.reporting);
        p->Coex.ReportPending = c.pending ? 1 : 0;
        p->Coex.Flags = c.flags;
        InListScan();
        MlmeSyncSetCoexScanChannels(Adapter());
        if (c.heard) HearAll({{0x51, 1, false, false, 12}, {0x52, 6, true, true, 12}});
        EndListScan();
        EXPECT_TRUE(ActionFramesSent().empty());
        MlmeSyncClearCoexScanChannels(Adapter());
    }
    EXPECT_EQ(P0()->Coex.ReportsSent, 0u);
}

}  // namespace
}  // namespace kqtest
