// The adapter-level properties end to end: the host sends each property as
// the WDI reference tables lay it out (TLVs built here by name), the driver
// answers with the status its handler gives, and what reaches the firmware
// (the chip model's command ring) or the host (the reply bytes) is checked
// against literal bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Common/mlme/BssTable.h"
#include "os/wdi_scan.h"
#include "ossim/config.h"
#include "platform/ndis6/Ndis6Services.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "sim/chip/Kq5210Model.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wdiref::Cat;
using wdiref::TlvBytes;
using wdiref::U32;

// Command ids as ParseRuntimeCommand reports them; the tests tell commands apart by comparing
// these with Command::id.
constexpr uint8_t kCmdRxFilter = 0x0A, kCmdSchedEnable = 0x61, kCmdSchedReq = 0x62;

// Opens a station and records each runtime command the chip model takes, so a test can send a
// property by its reference name and then compare what went to the firmware byte for byte. The
// hook fills commands_; Commands and ClearCommands read and empty it.
class PropsTest : public kqtest::StationTest {
protected:
    // The registry value has to be in the world before OpenStation consumes it. 256 is 1 << 8, so
    // bit 8 is set; passing "0" leaves it clear. The hook is added once the station is open, so
    // commands that ran before that point are not recorded.
    void Open(const char* hlk = "256") {   // bit 8: network list offload
        sim::World w = sim::DefaultWorld();
        w.platform.registry["Hlk_feature_optional"] = hlk;
        OpenStation(std::move(w));
        // Records that do not parse as a runtime command are skipped. The payload is copied,
        // because the entry is read long after the hook has returned.
        station->Chip().AddCommandHook([this](sim::Kq5210&, const sim::Kq5210::TxRecord& rec) {
            sim::RuntimeCommand c;
            if (!sim::ParseRuntimeCommand(rec, &c)) return;
            std::lock_guard<std::mutex> g(mu_);
            commands_.push_back({c.id, Bytes(c.payload, c.payload + c.size)});
        });
    }
    struct Command {
        uint8_t id;
        Bytes payload;
    };
    // Waits for the chip before taking the lock, not after: the hook needs mu_ to store a command,
    // so waiting with it held could block the very work being waited for. The list is returned as
    // a copy, which later commands do not change.
    std::vector<Command> Commands() {
        station->Chip().WaitIdle();
        std::lock_guard<std::mutex> g(mu_);
        return commands_;
    }
    // Drains the chip first, so that a command already on its way is dropped here too and cannot
    // turn up in the next count.
    void ClearCommands() {
        station->Chip().WaitIdle();
        std::lock_guard<std::mutex> g(mu_);
        commands_.clear();
    }
    // The name is looked up in the reference tables and the TLV bytes go out exactly as given,
    // which lets a test send malformed or missing TLVs. The result carries both the status and the
    // reply bytes.
    sim::RequestResult Send(const std::string& oid, const Bytes& tlvs) {
        return station->Host().SendRaw(wdiref::Value(oid), tlvs);
    }
    PPORT_BLOCK Port0() { return A()->Ports[0]; }

    // Guards commands_, which the chip's hook appends to while the test's thread reads or clears
    // it.
    std::mutex mu_;
    std::vector<Command> commands_;
};

// Addresses that differ in the last byte alone: Mac(0xEE) is 02:AA:BB:CC:DD:EE.
Bytes Mac(uint8_t last) { return {0x02, 0xAA, 0xBB, 0xCC, 0xDD, last}; }

// Every property answers with the status its handler gives; the bytes the
// firmware or the host saw follow.
TEST_F(PropsTest, EachPropertyAnswersAsItsHandlerSays) {
    Open();
    struct Row {
        const char* name;
        const char* oid;
        Bytes tlvs;
        NDIS_STATUS status;
    };
    // 32 addresses of 6 bytes, 192 bytes in all: well formed, so the row below is refused for the
    // number of entries and not for its length.
    Bytes multicast32;
    for (int i = 0; i < 32; i++) {
        Bytes m = {0x01, 0x00, 0x5E, 0, 0, (uint8_t)i};
        multicast32.insert(multicast32.end(), m.begin(), m.end());
    }
    const Bytes neighbor = TlvBytes(
        "WDI_TLV_NEIGHBOR_REPORT_ENTRY",
        Cat({TlvBytes("WDI_TLV_BSSID", Mac(1)), TlvBytes("WDI_TLV_BSSID_INFO", Bytes(11, 1)),
             TlvBytes("WDI_TLV_OPERATING_CLASS", {115}), TlvBytes("WDI_TLV_CHANNEL_NUMBER", {36}),
             TlvBytes("WDI_TLV_PHY_TYPE", U32(8))}));
    // The rows run in order on one open adapter, and the checks after the loop depend on that
    // order: the good MAC address comes before the 5-byte one, and the list of two before the
    // lists of 32 addresses and of 7 bytes. A refused row that changed state would show there.
    const Row rows[] = {
        {"configured MAC address", "OID_WDI_SET_ADAPTER_CONFIGURATION",
         TlvBytes("WDI_TLV_CONFIGURED_MAC_ADDRESS", Mac(0xEE)), NDIS_STATUS_SUCCESS},
        {"MAC address of 5 bytes", "OID_WDI_SET_ADAPTER_CONFIGURATION",
         TlvBytes("WDI_TLV_CONFIGURED_MAC_ADDRESS", Bytes(5, 2)), NDIS_STATUS_INVALID_DATA},
        {"configuration without a MAC address", "OID_WDI_SET_ADAPTER_CONFIGURATION",
         TlvBytes("WDI_TLV_UNREACHABLE_DETECTION_THRESHOLD", U32(5)), NDIS_STATUS_SUCCESS},
        {"receive filter", "OID_WDI_SET_RECEIVE_PACKET_FILTER", TlvBytes("WDI_TLV_PACKET_FILTER_PARAMETERS", U32(0x21)),
         NDIS_STATUS_SUCCESS},
        {"receive filter without its TLV", "OID_WDI_SET_RECEIVE_PACKET_FILTER", {}, NDIS_STATUS_FILE_NOT_FOUND},
        {"multicast list of two", "OID_WDI_SET_MULTICAST_LIST",
         TlvBytes("WDI_TLV_MULTICAST_LIST", Cat({{0x01, 0x00, 0x5E, 0, 0, 1}, {0x33, 0x33, 0, 0, 0, 1}})),
         NDIS_STATUS_SUCCESS},
        {"multicast list of 32", "OID_WDI_SET_MULTICAST_LIST", TlvBytes("WDI_TLV_MULTICAST_LIST", multicast32),
         NDIS_STATUS_MULTICAST_FULL},
        {"multicast list of 7 bytes", "OID_WDI_SET_MULTICAST_LIST", TlvBytes("WDI_TLV_MULTICAST_LIST", Bytes(7, 1)),
         NDIS_STATUS_INVALID_DATA},
        {"flush BSS entry", "OID_WDI_SET_FLUSH_BSS_ENTRY", {}, NDIS_STATUS_SUCCESS},
        {"privacy exemption entry of 9 bytes", "OID_WDI_SET_PRIVACY_EXEMPTION_LIST",
         TlvBytes("WDI_TLV_PRIVACY_EXEMPTION_ENTRY", Bytes(9, 0)), NDIS_STATUS_INVALID_DATA},
        {"neighbor report", "OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES", neighbor, NDIS_STATUS_SUCCESS},
        {"neighbor report without entries", "OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES", {}, NDIS_STATUS_FILE_NOT_FOUND},
        {"neighbor report with a long channel", "OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES",
         TlvBytes("WDI_TLV_NEIGHBOR_REPORT_ENTRY", TlvBytes("WDI_TLV_CHANNEL_NUMBER", U32(36))),
         NDIS_STATUS_INVALID_DATA},
    };
    // EXPECT rather than ASSERT, so one wrong status does not hide the rows after it; the trace
    // names the row that failed.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Send(r.oid, r.tlvs).status, r.status);
    }
    // Only the well-formed MAC address was taken.
    const UCHAR* mac = A()->Registry.Working.CurrentMacAddress;
    EXPECT_EQ(Bytes(mac, mac + 6), Mac(0xEE));
    // The filter went to the firmware with multicast and broadcast added.
    bool filterSent = false;
    // Every filter command recorded must carry the value: 0x21 with multicast 0x02 and broadcast
    // 0x08 added is 0x2B, least significant byte first. The flag is needed because a loop that met
    // no such command would pass without checking anything.
    for (const Command& c : Commands()) {
        if (c.id != kCmdRxFilter) continue;
        ASSERT_EQ(c.payload.size(), 68u);
        EXPECT_EQ(Bytes(c.payload.begin(), c.payload.begin() + 4), (Bytes{0x2B, 0, 0, 0}));
        filterSent = true;
    }
    EXPECT_TRUE(filterSent);
    // The port keeps the filter as the host gave it; the two added bits appear in the firmware's
    // command alone.
    EXPECT_EQ(Port0()->Wdi.ReceiveFilter, 0x21u);
    EXPECT_EQ(Port0()->Multicast.Count, 2u) << "the full list left the earlier one in place";
}

// The list goes into the port in the layout the receive check reads.
TEST_F(PropsTest, PrivacyExemptionListReplacesThePortsList) {
    Open();
    // One entry is 2 bytes of EtherType in wire order and two 32-bit values, 10 bytes in all; the
    // 9-byte entry in the status test is one short.
    auto entry = [](Bytes etherType, uint32_t action, uint32_t type) {
        return TlvBytes("WDI_TLV_PRIVACY_EXEMPTION_ENTRY", Cat({etherType, U32(action), U32(type)}));
    };
    ASSERT_EQ(Send("OID_WDI_SET_PRIVACY_EXEMPTION_LIST",
                   Cat({entry({0x88, 0x8E}, 2, 1), entry({0x88, 0xC7}, 1, 3)}))
                  .status,
              NDIS_STATUS_SUCCESS);
    ASSERT_NE(Port0()->PrivacyExemptionList, nullptr);
    // Four leading bytes and then 6 per entry, 4 + 2 * 6 = 16. The EtherType keeps its byte order,
    // while action and type shrink from 32 to 16 bits: 88 8E with 2 and 1 becomes 88 8E 02 00 01
    // 00. Comparing over the port's own length checks that length as well.
    const Bytes expected = {2, 0, 0, 0, 0x88, 0x8E, 2, 0, 1, 0, 0x88, 0xC7, 1, 0, 3, 0};
    EXPECT_EQ(Bytes(Port0()->PrivacyExemptionList, Port0()->PrivacyExemptionList + Port0()->PrivacyExemptionListLength),
              expected);
    // An empty list clears it.
    EXPECT_EQ(Send("OID_WDI_SET_PRIVACY_EXEMPTION_LIST", {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Port0()->PrivacyExemptionList, nullptr);
    EXPECT_EQ(Port0()->PrivacyExemptionListLength, 0u);
}

// Two MAC entries (the port's own address, then the broadcast one) and one
// PHY entry per PHY of the adapter's list, laid out as the reference gives.
TEST_F(PropsTest, StatisticsAnswerWithMacAndPhyEntries) {
    Open();
    // Blocks in use under this pool tag before the request; the last check expects the same
    // number, so a buffer kept after the reply would show.
    const int buffers = ossim::PoolUsage(KQ_POOL_TAG('Q', 'K', '0', '4')).blocks;
    sim::RequestResult r = Send("OID_WDI_GET_STATISTICS", {});
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    std::vector<std::string> errors;
    auto nodes = wdiref::Decode(r.reply, wdiref::MessageTlvs("OID_WDI_GET_STATISTICS", true), &errors);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
    auto macs = wdiref::FindAll(nodes, "WDI_TLV_MAC_STATISTICS");
    ASSERT_EQ(macs.size(), 2u);
    EXPECT_EQ(macs[0]->Bytes("PeerMacAddress"), Bytes(Port0()->OwnMacAddress, Port0()->OwnMacAddress + 6));
    EXPECT_EQ(macs[1]->Bytes("PeerMacAddress"), Bytes(6, 0xFF));
    EXPECT_EQ(macs[0]->value.size(), 110u);
    auto phys = wdiref::FindAll(nodes, "WDI_TLV_PHY_STATISTICS");
    // The entries must match the adapter's list in number and in order, since the loop compares
    // them index by index. The count is asserted first to keep those indexes in range.
    ASSERT_EQ(phys.size(), (size_t)A()->SupportedPhyTypes->Count);
    for (size_t i = 0; i < phys.size(); i++) {
        EXPECT_EQ(phys[i]->value.size(), 148u);
        EXPECT_EQ(phys[i]->U("PhyType"), A()->SupportedPhyTypes->PhyTypes[i]);
    }
    EXPECT_GE(phys.size(), 2u) << "the default configuration's PHYs";
    EXPECT_EQ(ossim::PoolUsage(KQ_POOL_TAG('Q', 'K', '0', '4')).blocks, buffers) << "the work buffer went back";
}

// The flush empties the scan table; what the host sees afterwards is what
// the next scan finds.
TEST_F(PropsTest, FlushEmptiesTheScanTable) {
    Open();
    // Without a scan the table could be empty from the start, and finding it empty after the flush
    // would prove nothing.
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    {
        // The inner block ends the gate's life before the flush is sent. The second gate can last
        // to the end of the test because no request follows it.
        kqtest::MachineGate g(A());
        ASSERT_GT(A()->Mlme.ScanTab.BssNr, 0u) << "the scan found the world's networks";
    }
    EXPECT_EQ(Send("OID_WDI_SET_FLUSH_BSS_ENTRY", {}).status, NDIS_STATUS_SUCCESS);
    kqtest::MachineGate g(A());
    EXPECT_EQ(A()->Mlme.ScanTab.BssNr, 0u);
    EXPECT_EQ(A()->Wdi.BssListFlushed, 1u);
    EXPECT_NE(A()->Wdi.LastBssListFlush.QuadPart, 0);
}

// ---- network list offload ------------------------------------------------------------------
Bytes Network(const Bytes& ssid, std::initializer_list<uint32_t> channels) {
    Bytes chans;
    // Each channel takes two 32-bit values, its number and a zero, so {6, 0, 149} becomes 24
    // bytes.
    for (uint32_t c : channels) chans = Cat({chans, U32(c), U32(0)});
    return TlvBytes("WDI_TLV_SSID_OFFLOAD",
                    Cat({TlvBytes("WDI_TLV_SSID", ssid), TlvBytes("WDI_TLV_UNICAST_ALGORITHM_LIST", Cat({U32(7), U32(4)})),
                         TlvBytes("WDI_TLV_CHANNEL_LIST", chans)}));
}
// The configuration always goes in, even with no networks; NloMessage({}) is thus a valid message
// with an empty list, which the start and stop test uses to end the schedule.
Bytes NloMessage(const std::vector<Bytes>& networks) {
    // Config: reserved, delay, fast period 20, fast iterations 5, slow period 300.
    Bytes inner = TlvBytes("WDI_TLV_NETWORK_LIST_OFFLOAD_CONFIG", Cat({U32(0), U32(0), U32(20), U32(5), U32(300)}));
    for (const Bytes& n : networks) inner = Cat({inner, n});
    return TlvBytes("WDI_TLV_NETWORK_LIST_OFFLOAD_PARAMETERS", inner);
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(PropsTest, NetworkListOffloadConfiguresTheFirmwaresSchedule) {
    Open();
    // Drops whatever was recorded since Open, so that the exact command count below belongs to
    // this request.
    ClearCommands();
    ASSERT_EQ(Send("OID_WDI_SET_NETWORK_LIST_OFFLOAD",
                   NloMessage({Network(Str("KqHome"), {1, 36}), Network(Str("Office"), {6, 0, 149})}))
                  .status,
              NDIS_STATUS_SUCCESS);
    std::vector<Command> cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u) << "the configuration only: the schedule starts when the device sleeps";
    ASSERT_EQ(cmds[0].id, kCmdSchedReq);
    const Bytes& p = cmds[0].payload;
    // Asserted before the fixed offsets below are read; the last of them ends at 2512.
    ASSERT_EQ(p.size(), 2512u);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[2], 1);
    // The number of networks; the test with eleven networks finds 10 in the same byte.
    EXPECT_EQ(p[3], 2);
    EXPECT_EQ(p[4], 2);
    // A 32-bit length and then the name, 4 + 6 bytes from offset 8. The name appears again at 372,
    // where its length follows in a single byte after 32 bytes of name.
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 18), Cat({U32(6), Str("KqHome")}));
    EXPECT_EQ(Bytes(p.begin() + 372, p.begin() + 378), Str("KqHome"));
    EXPECT_EQ(p[372 + 32], 6);
    EXPECT_EQ(p[372 + 33], 1) << "one algorithm pair";
    EXPECT_EQ(Bytes(p.begin() + 372 + 36, p.begin() + 372 + 40), U32(4)) << "the pair's second value";
    EXPECT_EQ(Bytes(p.begin() + 372 + 76, p.begin() + 372 + 80), U32(7)) << "the pair's first value";
    // The channel list is the last network's, its channel 0 skipped.
    EXPECT_EQ(p[2288], 4);
    // Two channels remain of {6, 0, 149}, at two bytes each with the number second; the byte
    // before it is 1 for channel 6 and 2 for channel 149. Channels 1 and 36 of the first network
    // do not appear.
    EXPECT_EQ(p[2289], 2);
    EXPECT_EQ(Bytes(p.begin() + 2292, p.begin() + 2296), (Bytes{1, 6, 2, 149}));
    EXPECT_EQ(p[2505], 5) << "fast scan iterations";
    // The two periods follow as 16-bit values, low byte first: 20 is 14 00 in hex and 300 is
    // 0x012C, sent as 2C 01.
    EXPECT_EQ(Bytes(p.begin() + 2508, p.begin() + 2512), (Bytes{20, 0, 0x2C, 0x01}));
    EXPECT_EQ(A()->Wdi.NloConfig.Requested, 1u);
    EXPECT_EQ(A()->Wdi.NloConfig.Sequence, p[1]) << "the scan token is the configuration's sequence";
}

TEST_F(PropsTest, NetworkListOffloadStartsAndStopsTheSchedule) {
    Open();
    // The power code sets the flags word; here the schedule starts at once.
    A()->Wdi.NloConfig.Flags = 0x01;
    ClearCommands();
    ASSERT_EQ(Send("OID_WDI_SET_NETWORK_LIST_OFFLOAD", NloMessage({Network(Str("KqHome"), {1})})).status,
              NDIS_STATUS_SUCCESS);
    std::vector<Command> cmds = Commands();
    // The order matters as well as the count: the schedule is configured first and enabled after
    // it.
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].id, kCmdSchedReq);
    EXPECT_EQ(cmds[1].id, kCmdSchedEnable);
    EXPECT_EQ(cmds[1].payload, (Bytes{0, 0, 0, 0})) << "start";
    EXPECT_EQ(A()->Wdi.Nlo.Running, 1u);

    // An empty list stops the running schedule and configures nothing.
    ClearCommands();
    ASSERT_EQ(Send("OID_WDI_SET_NETWORK_LIST_OFFLOAD", NloMessage({})).status, NDIS_STATUS_SUCCESS);
    cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].id, kCmdSchedEnable);
    EXPECT_EQ(cmds[0].payload, (Bytes{1, 0, 0, 0})) << "stop";
    EXPECT_EQ(A()->Wdi.Nlo.Running, 0u);
    EXPECT_EQ(A()->Wdi.NloConfig.Requested, 0u);
}

TEST_F(PropsTest, NetworkListOffloadKeepsTenNetworksAndSkipsALongSsid) {
    Open();
    std::vector<Bytes> nets;
    // Names net0 to net10, one network more than the ten that are kept; the surplus one is dropped
    // and the request still succeeds.
    for (int i = 0; i < 11; i++) nets.push_back(Network(Str("net" + std::to_string(i)), {1}));
    nets[3] = Network(Bytes(33, 'x'), {1});   // an SSID of 33 bytes is not taken
    ClearCommands();
    ASSERT_EQ(Send("OID_WDI_SET_NETWORK_LIST_OFFLOAD", NloMessage(nets)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->Wdi.NloConfig.NetworkCount, 10u);
    // The refused SSID leaves its slot empty instead of moving the later networks up. Slot 9
    // therefore holds "net9", 4 bytes; had the list closed up, "net10" with 5 bytes would be
    // there. The empty slot still counts towards the ten.
    EXPECT_EQ(A()->Wdi.NloConfig.Networks[3].SsidLength, 0u);
    EXPECT_EQ(A()->Wdi.NloConfig.Networks[9].SsidLength, 4u);
    std::vector<Command> cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].payload[3], 10);
}

TEST_F(PropsTest, NetworkListOffloadNeedsItsRegistryBit) {
    Open("0");
    ClearCommands();
    EXPECT_EQ(Send("OID_WDI_SET_NETWORK_LIST_OFFLOAD", NloMessage({Network(Str("KqHome"), {1})})).status,
              STATUS_UNSUCCESSFUL);
    // The refusal comes before anything is stored or sent: no command went out and the network
    // count stays 0.
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(A()->Wdi.NloConfig.NetworkCount, 0u);
}

// A property the table marks busy is refused while a task is pending; the
// others are served.
TEST_F(PropsTest, BusyRowsWaitForThePendingTask) {
    Open();
    WDI_TASK_SCAN_PARAMETERS scan = sim::SimStation::WildcardScan();
    // The generator writes into a buffer with room to spare and returns the length it used, to
    // which the vector is then cut.
    std::vector<uint8_t> tlvs(4096);
    tlvs.resize(WdiTlvGenerateTaskScan(&scan, tlvs.data(), (ULONG)tlvs.size()));
    // Success here means only that the task was accepted; its completion is a separate indication,
    // awaited at the end of the test.
    ASSERT_EQ(station->Host().SendRaw(OID_WDI_TASK_SCAN, tlvs).status, NDIS_STATUS_SUCCESS);
    // The virtual clock stands while this thread runs: the scan is pending.
    EXPECT_EQ(Send("OID_WDI_SET_RECEIVE_PACKET_FILTER", TlvBytes("WDI_TLV_PACKET_FILTER_PARAMETERS", U32(1))).status,
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send("OID_WDI_SET_MULTICAST_LIST", {}).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send("OID_WDI_GET_STATISTICS", {}).status, NDIS_STATUS_SUCCESS);
    // The pending scan still completes after the refused requests. The limit is 60 seconds in
    // units of 100 ns.
    EXPECT_TRUE(station->Host().WaitTaskComplete(60LL * 10000000).has_value());
}

// A network the firmware's schedule found comes up as the NLO discovery
// indication: one BSS entry from the frame as the air carried it.
TEST_F(PropsTest, OffloadMatchReachesTheHostAsNloDiscovery) {
    Open();
    const Bytes bssid = {0x02, 0x4B, 0x51, 0x00, 0x00, 0x07};
    // A beacon body: 8 bytes of timestamp, the interval 0x0064 (100 time units), the capability
    // field 0x0001, and an SSID element with id 0 and length 6.
    const Bytes body = Cat({Bytes(8, 0), {0x64, 0x00, 0x01, 0x00}, {0x00, 0x06}, Str("KqHome")});
    // A 24-byte management header before the body: frame control and duration, the broadcast
    // receiver, the BSSID as both transmitter and BSSID, and sequence control. Only the first byte
    // varies, so the two frames below differ in subtype alone.
    auto frame = [&](uint8_t fc0) {
        return Cat({{fc0, 0x00, 0x00, 0x00}, Bytes(6, 0xFF), bssid, bssid, {0x10, 0x00}, body});
    };
    sim::RxMeta m;
    m.channel = 36;
    m.rssi0 = m.rssi1 = -60;
    m.dw3 = 1u << 8;   // the firmware's offload-match flag
    const NDIS_STATUS nlo = wdiref::Value("NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY");
    // Taken before the frames go in, so that neither the wait nor the final count picks up an
    // earlier indication.
    size_t before = station->Host().IndicationCount();
    station->Chip().InjectRx(0, sim::Kq5210::BuildRxFrame(frame(0x40), m));   // a probe request: dropped
    station->Chip().InjectRx(0, sim::Kq5210::BuildRxFrame(frame(0x80), m));   // a beacon
    auto rec = station->Host().WaitFor(nlo, 10000000, before);
    ASSERT_TRUE(rec.has_value());
    std::vector<std::string> errors;
    auto nodes = wdiref::Decode(rec->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY"), &errors);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
    const wdiref::Node* entry = wdiref::Find(nodes, "WDI_TLV_BSS_ENTRY");
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->Find("WDI_TLV_BSSID"), nullptr);
    EXPECT_EQ(entry->Find("WDI_TLV_BSSID")->value, bssid);
    ASSERT_NE(entry->Find("WDI_TLV_BEACON_FRAME"), nullptr);
    // The entry carries the frame's body without the 24-byte header, and under the beacon TLV
    // alone.
    EXPECT_EQ(entry->Find("WDI_TLV_BEACON_FRAME")->value, body);
    EXPECT_EQ(entry->Find("WDI_TLV_PROBE_RESPONSE_FRAME"), nullptr);
    const wdiref::Node* channel = entry->Find("WDI_TLV_BSS_ENTRY_CHANNEL_INFO");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->U("ChannelNumber"), 36u);
    EXPECT_EQ(channel->U("BandId"), 2u);
    // The wait above returns at the first indication; letting the chip finish gives a wrongly
    // raised second one time to appear before the count.
    station->Chip().WaitIdle();
    size_t count = 0;
    for (const auto& r : station->Host().Indications()) count += (r.sequence >= before && r.statusCode == nlo) ? 1 : 0;
    EXPECT_EQ(count, 1u) << "the probe request raised nothing";
}

}  // namespace

namespace {

// The supported-PHY-type query over the list the default configuration
// built: a short capacity gets what fits and the total.
TEST_F(PropsTest, SupportedPhyTypesQueryReportsTheWholeCount) {
    Open();
    const SUPPORTED_PHY_TYPE_LIST* list = A()->SupportedPhyTypes;
    ASSERT_EQ(list->Count, 3u) << "CCK, OFDM, ERP on a dual-band chip";
    SUPPORTED_PHY_TYPE_LIST out{};
    // Capacity 0 is a valid way to ask for the size: Count gives the entries copied, none here,
    // and Reserved the 3 there are.
    EXPECT_EQ(Ndis6CommonQuerySupportedPhyTypes(A(), 0, &out), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(out.Count, 0u);
    EXPECT_EQ(out.Reserved, 3u);
    // Cleared before each further call, so that values left by the previous one cannot satisfy the
    // checks.
    out = {};
    EXPECT_EQ(Ndis6CommonQuerySupportedPhyTypes(A(), 2, &out), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(out.Count, 2u);
    EXPECT_EQ(out.PhyTypes[1], list->PhyTypes[1]);
    out = {};
    // With room for 5 the count is still 3, the entries that exist and not the capacity.
    EXPECT_EQ(Ndis6CommonQuerySupportedPhyTypes(A(), 5, &out), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(out.Count, 3u);
    // DOT11_PHY_TYPE values: HR/DSSS 5, OFDM 4, ERP 6.
    EXPECT_EQ((std::vector<ULONG>{out.PhyTypes[0], out.PhyTypes[1], out.PhyTypes[2]}), (std::vector<ULONG>{5, 4, 6}));
}

}  // namespace
