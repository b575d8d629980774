// The host's scan task end to end: the adapter open on the chip model, the
// chip's firmware scanning the built-in world (eight access points on 2.4 and
// 5 GHz: one hidden, one on channel 14 outside the US domain, one out of
// range), the BSS list the host queries afterwards, abort, a second scan,
// radio off, a directed scan, and the capture as tshark decodes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/mlme/MlmeSyncScan.h"
#include "air/tshark.h"
#include "os/status.h"
#include "os/wdi_ids.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/air/ApConfig.h"
#include "sim/host/SimStation.h"
#include "support/verifier.h"
#include "support/wdi_reference.h"

namespace {

using sim::air::Bytes;
using sim::air::Channel;

constexpr int64_t kMs = 10000;

// The elements the host adds to every probe request: extended capabilities
// and a vendor element.
const Bytes kHostIe = {0x7f, 0x08, 0x04, 0x00, 0x08, 0x80, 0x00, 0x00, 0x00, 0x40,
                       0xdd, 0x07, 0x00, 0x50, 0xf2, 0x08, 0x00, 0x10, 0x00};

class ScanEndToEndTest : public kqtest::MachineTest {
protected:
    void SetUp() override {
        ossim::SetNdisVersion(0x0006001E);
        world = sim::DefaultWorld();
        station = std::make_unique<sim::SimStation>(world);
        capture = testing::TempDir() + "kq_scan_e2e_" + std::to_string(getpid()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
        std::string error;
        ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (station) {
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
            EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
            station.reset();
        }
        ::unlink(capture.c_str());
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)station->Host().AdapterContext(); }
    // The port's own address, as the probe requests must carry it.
    std::string PortAddress() {
        sim::air::MacAddress m;
        std::copy(Adapter()->Ports[0]->OwnMacAddress, Adapter()->Ports[0]->OwnMacAddress + 6, m.b.begin());
        return m.ToString();
    }
    const sim::air::ApConfig& Ap(const char* name) {
        for (const auto& c : world.accessPoints) {
            if (c.name == name) return c;
        }
        ADD_FAILURE() << "no access point " << name;
        return world.accessPoints.front();
    }
    static WDI_TASK_SCAN_PARAMETERS WithHostIe(WDI_TASK_SCAN_PARAMETERS p) {
        static Bytes ie = kHostIe;
        p.Ie = ie.data();
        p.IeLength = (USHORT)ie.size();
        return p;
    }
    static std::vector<uint8_t> Tlvs(const WDI_TASK_SCAN_PARAMETERS& p) {
        std::vector<uint8_t> out(4096);
        out.resize(WdiTlvGenerateTaskScan(&p, out.data(), (ULONG)out.size()));
        return out;
    }
    // The BSS list indications from record `from` on, decoded from the WDI
    // reference tables alone (status value, TLV ids and layouts).
    struct RefEntry {
        std::vector<uint8_t> bssid;
        uint64_t channel = 0, band = 0;
        int32_t rssi = 0;
    };
    std::vector<RefEntry> RefBssList(size_t from) {
        std::vector<RefEntry> out;
        auto records = station->Host().Indications();
        const auto allowed = wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST");
        for (size_t i = from; i < records.size(); i++) {
            if ((uint32_t)records[i].statusCode != wdiref::Value("NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST")) continue;
            std::vector<std::string> errors;
            auto entries = wdiref::Decode(records[i].tlvs, allowed, &errors);
            for (const auto& e : errors) ADD_FAILURE() << e;
            for (const wdiref::Node* e : wdiref::FindAll(entries, "WDI_TLV_BSS_ENTRY")) {
                RefEntry r;
                r.bssid = e->Find("WDI_TLV_BSSID")->Bytes("Bssid");
                r.channel = e->Find("WDI_TLV_BSS_ENTRY_CHANNEL_INFO")->U("ChannelNumber");
                r.band = e->Find("WDI_TLV_BSS_ENTRY_CHANNEL_INFO")->U("BandId");
                r.rssi = (int32_t)e->Find("WDI_TLV_BSS_ENTRY_SIGNAL_INFO")->U("Rssi");
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<sim::ScanResult> List() {
        std::vector<std::string> errors;
        auto list = station->QueryBssList(&errors);
        for (auto& e : errors) ADD_FAILURE() << e;
        return list;
    }
    static std::set<uint8_t> LastBytes(const std::vector<sim::ScanResult>& list) {
        std::set<uint8_t> out;
        for (const auto& r : list) out.insert(r.bssid.b[5]);
        return out;
    }
    // The networks the radio heard during the firmware's last scan: those
    // that answered its probes or beaconed while it listened on their channel.
    std::set<uint8_t> Heard() {
        std::set<uint8_t> out;
        auto scans = station->Firmware().Scans();
        if (scans.empty()) return out;
        for (const auto& v : scans.back().visits) {
            for (const auto& b : v.bssids) out.insert(b.b[5]);
        }
        return out;
    }
    // The list holds exactly what was heard, and what was heard holds every
    // visible network in reach: a hidden one is heard only when one of its
    // beacons falls into the dwell on its channel.
    void ExpectReachableListed(const std::vector<sim::ScanResult>& list) {
        std::set<uint8_t> heard = Heard();
        EXPECT_EQ(LastBytes(list), heard);
        for (uint8_t visible : {1, 2, 3, 4, 6}) EXPECT_EQ(heard.count(visible), 1u) << (int)visible;
        EXPECT_EQ(heard.count(7), 0u) << "channel 14 lies outside the domain";
        EXPECT_EQ(heard.count(8), 0u) << "out of range";
    }
    // tshark's fields of every frame: one row per frame, the fields split at
    // '|', repeated values joined with ','.  Older tshark prints an SSID as
    // hex bytes and a missing one as "<MISSING>": Ssid() reads either.
    std::vector<std::vector<std::string>> Fields(const std::string& fields) {
        station->StopCapture();
        std::string out = airtest::RunTshark("-r '" + capture +
                                             "' -T fields -E separator='|' -E aggregator=',' -E occurrence=a " + fields);
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("0x", 0) != 0) continue;   // tshark's own remarks
            std::vector<std::string> row;
            size_t at = 0;
            for (;;) {
                size_t bar = line.find('|', at);
                row.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
                if (bar == std::string::npos) break;
                at = bar + 1;
            }
            rows.push_back(row);
        }
        return rows;
    }
    static std::string Ssid(const std::string& field) {
        if (field == "<MISSING>") return "";
        auto bytes = sim::air::FromHex(field);
        if (bytes && !field.empty() && field.find_first_not_of("0123456789abcdef") == std::string::npos) {
            return sim::air::ToText(*bytes);
        }
        return field;
    }
    static bool IsSubtype(const std::string& field, int subtype) {
        return field == "0x000" + std::to_string(subtype) || field == std::to_string(subtype);
    }

    sim::World world;
    std::unique_ptr<sim::SimStation> station;
    std::string capture;
};

TEST_F(ScanEndToEndTest, TheListHoldsExactlyTheReachableNetworksStrongestFirstWithTheirElements) {
    auto outcome = station->Scan(WithHostIe(sim::SimStation::WildcardScan()));
    ASSERT_EQ(outcome.request.status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(outcome.completion.has_value());
    EXPECT_EQ(outcome.completion->statusCode, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    EXPECT_EQ(outcome.completion->header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_LE(outcome.elapsed100ns, sim::SimStation::kScanTime100ns);

    // The firmware went through the domain's channels, and not channel 14.
    auto scans = station->Firmware().Scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_FALSE(scans[0].aborted);
    EXPECT_GE(station->Firmware().GetCounters().domainCommands, 1u);
    std::set<uint8_t> visited;
    for (const auto& v : scans[0].visits) visited.insert(v.channel.number);
    EXPECT_EQ(visited.size(), 38u);
    EXPECT_EQ(visited.count(14), 0u);
    EXPECT_EQ(visited.count(100), 1u);

    size_t before = station->Host().IndicationCount();
    auto list = List();
    ExpectReachableListed(list);
    for (size_t i = 1; i < list.size(); i++) EXPECT_GE(list[i - 1].rssi, list[i].rssi) << "strongest first";
    // The same list read with the reference tables' ids and layouts.
    auto ref = RefBssList(before);
    ASSERT_EQ(ref.size(), list.size());
    for (size_t i = 0; i < ref.size(); i++) {
        EXPECT_EQ(ref[i].bssid, std::vector<uint8_t>(list[i].bssid.b.begin(), list[i].bssid.b.end())) << i;
        EXPECT_EQ(ref[i].channel, list[i].channel) << i;
        EXPECT_EQ(ref[i].band, list[i].band) << i;
        EXPECT_EQ(ref[i].rssi, list[i].rssi) << i;
    }
    for (const auto& r : list) {
        const sim::air::ApConfig* c = nullptr;
        for (const auto& ap : world.accessPoints) {
            if (ap.bssid == r.bssid) c = &ap;
        }
        ASSERT_NE(c, nullptr);
        SCOPED_TRACE(c->name);
        EXPECT_EQ(r.channel, c->channel.number);
        EXPECT_EQ(r.band, c->channel.band == sim::air::Band::Ghz5 ? 2u : 1u);
        EXPECT_LT(r.rssi, -20);
        EXPECT_GT(r.rssi, -80);
        EXPECT_EQ(r.hidden, c->hidden != sim::air::HiddenMode::Visible);
        if (!r.hidden) {
            EXPECT_EQ(r.ssid, c->ssid);
        }
        // The body the entry carries holds the access point's elements, in its order.
        bool fromProbe = !r.probeResponse.empty();
        auto expected = sim::air::BuildApElements(
            *c, fromProbe ? sim::air::ElementsFor::ProbeResponse : sim::air::ElementsFor::Beacon);
        std::vector<uint8_t> ids;
        for (const auto& e : expected) ids.push_back(e.id);
        EXPECT_EQ(r.elementIds, ids);
        auto walk = r.Elements();
        for (const auto& e : expected) {
            if (e.id == sim::air::eid::kTim) continue;   // changes from beacon to beacon
            const auto* got = walk.Find(e.id);
            ASSERT_NE(got, nullptr) << (int)e.id;
            if (e.id != sim::air::eid::kVendor) {
                EXPECT_EQ(Bytes(got->data.begin(), got->data.end()), e.data) << (int)e.id;
            }
        }
        // A passive channel brings a beacon only; the others answer the probe as well.
        bool dfs = c->channel.number >= 52 && c->channel.number <= 144;
        EXPECT_EQ(fromProbe, !dfs && c->hidden == sim::air::HiddenMode::Visible);
    }
    EXPECT_EQ(std::find_if(list.begin(), list.end(), [](const sim::ScanResult& r) { return r.bssid.b[5] == 7; }),
              list.end());

    // The capture as tshark decodes it.
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    station->StopCapture();
    auto problems = airtest::TsharkProblems(capture);
    EXPECT_TRUE(problems.empty()) << problems.front();
    auto rows = Fields("-e wlan.fc.type_subtype -e wlan.sa -e wlan_radio.channel -e wlan.ds.current_channel"
                       " -e wlan.ssid -e wlan.tag.number");
    const std::string own = PortAddress();
    std::map<std::string, std::set<std::string>> apChannels;   // SSID -> channels heard on
    size_t probes = 0;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 6u);
        const std::string& channel = row[2];
        const std::string& ds = row[3];
        if (!ds.empty()) {
            EXPECT_EQ(ds, channel) << "the DS element names the channel it was sent on";
        }
        if (IsSubtype(row[0], 4)) {
            if (row[1] != own) continue;
            probes++;
            EXPECT_EQ(Ssid(row[4]), "") << "wildcard";
            EXPECT_EQ(visited.count((uint8_t)std::stoi(channel)), 1u) << channel;
            // SSID, rates (extended rates and the DS element on 2.4 GHz), then the host's elements.
            EXPECT_TRUE(row[5] == "0,1,50,3,127,221" || row[5] == "0,1,127,221") << row[5];
        } else if (IsSubtype(row[0], 8) || IsSubtype(row[0], 5)) {
            apChannels[Ssid(row[4])].insert(channel);
        }
    }
    EXPECT_GT(probes, 0u);
    EXPECT_EQ(apChannels["KqHome"], (std::set<std::string>{"1", "36"}));
    EXPECT_EQ(apChannels["KqOffice"], (std::set<std::string>{"6"}));
    EXPECT_EQ(apChannels["KqGuest"], (std::set<std::string>{"149"}));
    EXPECT_EQ(apChannels["KqLegacy"], (std::set<std::string>{"100"}));
    EXPECT_EQ(apChannels["KqChannel14"], (std::set<std::string>{"14"}));   // on the air, never scanned
    EXPECT_EQ(apChannels.count("KqHidden"), 0u);   // never named on the air by a wildcard scan
    EXPECT_EQ(apChannels[""], (std::set<std::string>{"11"}));   // its beacons, with an empty SSID
}

TEST_F(ScanEndToEndTest, ADirectedScanFindsTheHiddenNetwork) {
    WDI_TASK_SCAN_PARAMETERS p = sim::SimStation::WildcardScan();
    const auto& hidden = Ap("hidden");
    p.SsidLength[0] = (UCHAR)hidden.ssid.size();
    std::copy(hidden.ssid.begin(), hidden.ssid.end(), p.Ssid[0]);
    p.ChannelCount = 2;
    p.Channel[0] = 11;
    p.ChannelBand[0] = 1;
    p.Channel[1] = 36;
    p.ChannelBand[1] = 2;
    auto outcome = station->Scan(WithHostIe(p));
    ASSERT_TRUE(outcome.completion.has_value());
    EXPECT_EQ(outcome.completion->header.Status, NDIS_STATUS_SUCCESS);
    auto scans = station->Firmware().Scans();
    ASSERT_EQ(scans.size(), 1u);
    ASSERT_EQ(scans[0].visits.size(), 2u);
    EXPECT_EQ(scans[0].visits[0].channel, Channel::Ghz24(11));

    auto list = List();
    auto it = std::find_if(list.begin(), list.end(), [&](const sim::ScanResult& r) { return r.bssid == hidden.bssid; });
    ASSERT_NE(it, list.end());
    EXPECT_FALSE(it->hidden);
    EXPECT_EQ(it->SsidText(), "KqHidden");
    EXPECT_FALSE(it->probeResponse.empty());

    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto rows = Fields("-e wlan.fc.type_subtype -e wlan.sa -e wlan.ssid");
    size_t directed = 0;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 3u);
        if (IsSubtype(row[0], 4) && row[1] == PortAddress()) {
            EXPECT_EQ(Ssid(row[2]), "KqHidden");
            directed++;
        }
    }
    EXPECT_EQ(directed, 2u * 5u);   // two channels, the probe count of five, the SSID once
}

TEST_F(ScanEndToEndTest, AbortEndsARunningScanAndTheNextOneRuns) {
    auto r = station->Host().SendRaw(OID_WDI_TASK_SCAN, Tlvs(sim::SimStation::WildcardScan()));
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    ossim::SleepFor100ns(300 * kMs);
    ASSERT_TRUE(station->Firmware().Scanning());
    const int64_t abortAt = ossim::Now100ns();
    (void)station->Host().Abort(OID_WDI_TASK_SCAN, r.transactionId, 0);
    auto done = station->Host().WaitTaskComplete(sim::SimStation::kScanTime100ns);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->header.TransactionId, r.transactionId);
    EXPECT_LT(ossim::Now100ns() - abortAt, 200 * kMs);
    ASSERT_TRUE(station->Firmware().WaitScansEnded(1, 100 * kMs));
    auto scans = station->Firmware().Scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_TRUE(scans[0].aborted);
    EXPECT_LT(scans[0].visits.size(), 38u);
    EXPECT_FALSE(station->Firmware().Radio()->Tuned().IsValid());

    auto again = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(again.completion.has_value());
    EXPECT_EQ(again.completion->header.Status, NDIS_STATUS_SUCCESS);
    ExpectReachableListed(List());
}

TEST_F(ScanEndToEndTest, ASecondScanWhileOneRunsIsRefusedAndTheFirstCompletes) {
    auto first = station->Host().SendRaw(OID_WDI_TASK_SCAN, Tlvs(sim::SimStation::WildcardScan()));
    ASSERT_EQ(first.status, NDIS_STATUS_SUCCESS);
    ossim::SleepFor100ns(100 * kMs);
    sim::RequestOptions o;
    o.allowSecondTask = true;
    auto second = station->Host().SendRaw(OID_WDI_TASK_SCAN, Tlvs(sim::SimStation::WildcardScan()), o);
    EXPECT_NE(second.status, NDIS_STATUS_SUCCESS);
    EXPECT_NE(second.status, NDIS_STATUS_PENDING);
    auto done = station->Host().WaitTaskComplete(sim::SimStation::kScanTime100ns);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->header.TransactionId, first.transactionId);
    EXPECT_EQ(done->header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(station->Firmware().Scans().size(), 1u);
    EXPECT_FALSE(station->Firmware().Scans()[0].aborted);
    ExpectReachableListed(List());
}

TEST_F(ScanEndToEndTest, RadioOffRefusesTheScanAndRadioOnAllowsItAgain) {
    PADAPTER_BLOCK a = Adapter();
    MlmeRadioOff(a, a->Ports[0]);
    auto refused = station->Host().SendRaw(OID_WDI_TASK_SCAN, Tlvs(sim::SimStation::WildcardScan()));
    EXPECT_NE(refused.status, NDIS_STATUS_SUCCESS);
    station->Host().ForgetOutstandingTask();
    ossim::SleepFor100ns(100 * kMs);
    EXPECT_TRUE(station->Firmware().Scans().empty());
    EXPECT_EQ(station->Firmware().GetCounters().scanCommands, 0u);
    MlmeRadioOn(a);
    auto outcome = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(outcome.completion.has_value());
    EXPECT_EQ(station->Firmware().Scans().size(), 1u);
    ExpectReachableListed(List());
}

}  // namespace
