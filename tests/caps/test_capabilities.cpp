// The adapter capabilities the host reads after open: well-formed (parsed
// back by the host's own parser, every required TLV there), their values
// against the adapter's configuration and the chip's band support, the
// "Hlk_feature_optional" switches, the band and phy lists, list allocation
// failures, and the radio status the open raises.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ossim/config.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/wdi/WdiCapabilities.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"
#include "support/verifier.h"
#include "support/wdi_reference.h"

namespace {

// Drives a simulated host and chip through load, allocate and open, then lets the tests compare
// what the host parsed with the adapter block behind it. A test calls Open itself, so it can pass
// registry values first, and may then change the adapter block and call Rebuild to have the
// capabilities made and read again. TearDown undoes the steps in reverse order and checks that no
// pool block is left. The opened flag ties the two together: without a completed Open there is
// nothing to close.
class CapabilitiesTest : public kqtest::MachineTest {
protected:
    // Loads, allocates and opens with the given registry values.
    void Open(const std::vector<std::pair<std::string, uint32_t>>& registry = {}) {
        // NDIS 6.30, major version in the high half and minor 0x1E (30) in the low half. It is set
        // before the driver loads.
        ossim::SetNdisVersion(0x0006001E);
        host.AttachDevice(chip->Slot());
        // The values go in before Load, so they are in place whichever bring-up step reads them.
        for (auto& kv : registry) ossim::ConfigSetInteger(chip->Slot(), kv.first, kv.second);
        // An ASSERT in this helper returns from the helper, not from the test that called it. The
        // test body goes on, and opened stays false, so TearDown skips the close.
        ASSERT_EQ(host.Load(), STATUS_SUCCESS);
        ASSERT_EQ(host.Allocate(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(host.Open(), NDIS_STATUS_SUCCESS);
        // Set last, once all three steps have passed, because TearDown takes it as proof that
        // Close, Free and Unload each have something to undo.
        opened = true;
    }
    void TearDown() override {
        if (opened) {
            // EXPECT rather than ASSERT, so that a failed close still lets the free, the unload
            // and the base class's teardown run.
            EXPECT_EQ(host.Close(), NDIS_STATUS_SUCCESS);
            host.Free();
            // Counted between Free and Unload: by then the adapter's own blocks must be gone, and
            // a block left behind is reported here rather than mixed up with the unload.
            EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0) << "blocks left after free-adapter";
            EXPECT_EQ(host.Unload(), 0);
        }
        // Outside the opened check, since Open writes the registry values before its first step
        // that can fail. Values left behind could change the next test's configuration.
        ossim::ConfigClear(chip->Slot());
        MachineTest::TearDown();
    }
    // The driver's own block, not a copy: writes through it change what the next build reads. It
    // is good from Allocate until Free.
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)host.AdapterContext(); }
    // Rebuilds the driver's capabilities and has the host read them again.
    const WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* Rebuild() {
        // Releases the lists of the previous build before the next one fills the record, so that
        // they don't count as leaked blocks at TearDown.
        WdiFreeAdapterCapabilities(Adapter());
        EXPECT_EQ(WdiBuildAdapterCapabilities(Adapter()), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(host.QueryCapabilities(), NDIS_STATUS_SUCCESS);
        // The host has parsed a new reply, so a caller takes this pointer afresh after each
        // Rebuild and doesn't go on using the list elements of an earlier one.
        return host.Capabilities();
    }
    // Copies a list out so it can be compared as a whole, order included. The caller must know
    // that the elements are 32 bits wide, as the reference carries just a pointer and a count. A
    // count of zero gives an empty vector.
    static std::vector<uint32_t> U32s(const WDI_TLV_LIST_REF& ref) {
        const uint32_t* p = (const uint32_t*)ref.Elements;
        return std::vector<uint32_t>(p, p + ref.ElementCount);
    }
    // Copies an algorithm list as (authentication, cipher) pairs in list order, so {7, 4} in an
    // expectation reads as authentication 7 with cipher 4.
    static std::vector<std::pair<uint32_t, uint32_t>> Pairs(const WDI_TLV_LIST_REF& ref) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        const WDI_ALGO_PAIRS* p = (const WDI_ALGO_PAIRS*)ref.Elements;
        for (ULONG i = 0; i < ref.ElementCount; i++) out.push_back({p[i].AuthAlgorithm, p[i].CipherAlgorithm});
        return out;
    }
    // The regulatory channels of a band, in list order.
    std::vector<uint32_t> RegChannels(bool low) {
        std::vector<uint32_t> out;
        const CHANNEL_LIST& l = Adapter()->RegDomain.ChannelList;
        for (ULONG i = 0; i < l.Count; i++) {
            // Keeps an entry when its side of channel 14 is the side asked for: channel 6 gives
            // true and is kept for low, channel 36 gives false and is kept for the other band.
            // Channel 14 itself counts as low.
            if ((l.Entries[i].Channel <= 14) == low) out.push_back(l.Entries[i].Channel);
        }
        return out;
    }

    // Declared before the host, so it is destroyed after it: the host has this chip's slot
    // attached and must not outlive it.
    std::unique_ptr<sim::Kq5210> chip = std::make_unique<sim::Kq5210>();
    sim::SimHost host;
    bool opened = false;
};

TEST_F(CapabilitiesTest, HostReadsWellFormedCapabilitiesThatMatchTheAdapter) {
    Open();
    ASSERT_EQ(host.CapabilitiesQueryStatus(), NDIS_STATUS_SUCCESS);
    // The query can succeed with a reply the parser refuses, so both states are checked before the
    // parsed record is used.
    ASSERT_EQ(host.CapabilitiesParseStatus(), NDIS_STATUS_SUCCESS);
    const WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* c = host.Capabilities();
    ASSERT_NE(c, nullptr);
    PADAPTER_BLOCK a = Adapter();

    // The default "Hlk_feature_optional" (0x3F) reports every optional part
    // but the country list.
    EXPECT_EQ(c->Optional, 0x0FFu);
    EXPECT_EQ(c->Communication.Capabilities.MaxCommandSize, 2048u);

    const WDI_INTERFACE_CAPABILITIES& ic = c->Interface.Capabilities;
    EXPECT_EQ(ic.MtuSize, 1500u);
    EXPECT_EQ(ic.MulticastListSize, 32u);
    EXPECT_EQ(0, std::memcmp(ic.PermanentMacAddress, a->FwEvent.PermanentAddress, 6));
    EXPECT_EQ(ic.MaxTxRateKbps, 600000u) << "600 Mbit/s in kbit/s";
    EXPECT_EQ(ic.MaxRxRateKbps, 600000u);
    EXPECT_EQ(ic.SupportsActionFrames, 1);
    // The low four bits of the antenna setting count receive streams and the next four transmit
    // streams: 0x21 would mean one receive and two transmit.
    EXPECT_EQ(ic.NumRxSpatialStreams, a->Defaults.AntennaConfig & 0x0F);
    EXPECT_EQ(ic.NumTxSpatialStreams, (a->Defaults.AntennaConfig >> 4) & 0x0F);
    EXPECT_EQ(ic.NumConcurrentChannels, 2);
    EXPECT_EQ(ic.SupportsFastTransition, 0);
    EXPECT_EQ(ic.SupportsBssTransition, 1);
    EXPECT_EQ(ic.SupportsSae, 1);
    // Six letters and the closing NUL, which is part of the list on the wire. The comparison below
    // covers all seven bytes.
    ASSERT_EQ(c->Interface.FirmwareVersion.ElementCount, 7u);
    EXPECT_EQ(0, std::memcmp(c->Interface.FirmwareVersion.Elements, "Kqxwlu", 7));
    EXPECT_EQ(c->Interface.IhvOids.ElementCount, 0u);

    const WDI_STATION_CAPABILITIES& sc = c->Station.Capabilities;
    EXPECT_EQ(sc.ScanSsidListSize, 4u);
    EXPECT_EQ(sc.PrivacyExemptionListSize, 32u);
    EXPECT_EQ(sc.WepKeyMaxLength, 13u);
    EXPECT_EQ(sc.MaxPerStaDefaultKeyTables, 12u);
    EXPECT_EQ(sc.HostFipsModeImplemented, 1);
    EXPECT_EQ(sc.SupportsMfp, 1);
    EXPECT_EQ(sc.MaxNetworkOffloadListSize, 10u);
    auto unicast = Pairs(c->Station.UnicastAlgorithms);
    ASSERT_EQ(unicast.size(), 16u);
    EXPECT_EQ(unicast[3], std::make_pair(1u, 0x101u));   // WEP keeps its 0x101 on the wire
    EXPECT_EQ(unicast[9], std::make_pair(9u, 4u));       // SAE with CCMP
    EXPECT_EQ(Pairs(c->Station.MulticastDataAlgorithms).size(), 24u);
    auto mgmt = Pairs(c->Station.MulticastMgmtAlgorithms);
    ASSERT_EQ(mgmt.size(), 2u);
    EXPECT_EQ(mgmt[0], std::make_pair(7u, 6u));

    EXPECT_EQ(c->Ap.Capabilities.AssociationTableSize, 64u);
    EXPECT_EQ(Pairs(c->Ap.UnicastAlgorithms), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {7, 2}, {7, 4}}));
    EXPECT_EQ(c->Virtualization.NumWfdGroupPorts, 3);
    EXPECT_EQ(c->P2p.Capabilities.MaxVendorIeBytes, 2048u);
    EXPECT_EQ(c->P2p.Capabilities.DeviceAddress[0] & 0x02, 0x02) << "a locally administered device address";
    ASSERT_EQ(c->P2p.InterfaceAddresses.ElementCount, 3u);
    const WDI_MAC_ADDRESS* ifs = (const WDI_MAC_ADDRESS*)c->P2p.InterfaceAddresses.Elements;
    // Each derived address carries its own index (3, 4, 5; the device
    // address 2) in byte 4.  (One may equal a base address that is itself
    // locally administered with that index there, as the generated fallback
    // address can be.)
    for (int i = 0; i < 3; i++) {
        // The mask keeps bits 4 to 6, where the index sits: 0x30, 0x40 and 0x50 for the three
        // addresses. The other bits of the byte come from the base address and are not checked
        // here.
        EXPECT_EQ(ifs[i].Address[4] & 0x70, (3 + i) << 4) << "interface address " << i;
        EXPECT_NE(0, std::memcmp(ifs[i].Address, c->P2p.Capabilities.DeviceAddress, 6)) << "interface address " << i;
        // Compares with the addresses before this one, which covers each pair once: 1 with 0, then
        // 2 with 0 and 1.
        for (int k = 0; k < i; k++) EXPECT_NE(0, std::memcmp(ifs[i].Address, ifs[k].Address, 6));
    }
    EXPECT_EQ(c->Datapath.Capabilities.TxMaxSgElements, 255);
    EXPECT_EQ(c->Datapath.Capabilities.MaxThroughputHalfMbps, 1734u);

    // Bands: the regulatory channel list split at channel 14, with the
    // centre frequencies; the chip reports both bands.
    ASSERT_EQ(a->FwEvent.Capability.BandSupport, 0);
    ASSERT_EQ(c->Bands.ElementCount, 2u);
    const WDI_BAND_INFO_CONTAINER* bands = (const WDI_BAND_INFO_CONTAINER*)c->Bands.Elements;
    EXPECT_EQ(bands[0].Capabilities.BandId, 1u);
    EXPECT_EQ(bands[0].Capabilities.BandEnabled, 1);
    // Type 4, OFDM, is listed for 5 GHz alone, types 5 and 6 for 2.4 GHz alone, and 7 and 8 for
    // both. Together they make up the five phys checked below.
    EXPECT_EQ(U32s(bands[0].PhyTypes), (std::vector<uint32_t>{5, 6, 7, 8}));
    EXPECT_EQ(U32s(bands[1].PhyTypes), (std::vector<uint32_t>{4, 7, 8}));
    EXPECT_EQ(U32s(bands[1].ChannelWidths), (std::vector<uint32_t>{10, 20, 40, 80}));
    for (int b = 0; b < 2; b++) {
        std::vector<uint32_t> got;
        const WDI_CHANNEL_MAPPING_ENTRY* e = (const WDI_CHANNEL_MAPPING_ENTRY*)bands[b].Channels.Elements;
        for (ULONG i = 0; i < bands[b].Channels.ElementCount; i++) {
            got.push_back(e[i].ChannelNumber);
            // This shows that the list was filled through the driver's own function. Whether that
            // function is right is checked by the CentreFrequencies test and by the formula in the
            // reference-table test.
            EXPECT_EQ(e[i].ChannelCenterFrequency, WdiChannelCenterFrequency(e[i].ChannelNumber));
        }
        EXPECT_EQ(got, RegChannels(b == 0)) << "band " << b + 1;
        // Without this, an empty channel list in the regulatory domain would match an empty list
        // in the reply and the comparison above would prove nothing.
        EXPECT_FALSE(got.empty());
    }

    // Phys: five with the 5 GHz band, each with its rates (flags 6).
    ASSERT_EQ(c->Phys.ElementCount, 5u);
    const WDI_PHY_INFO_CONTAINER* phys = (const WDI_PHY_INFO_CONTAINER*)c->Phys.Elements;
    // Two parallel arrays in the order of the reply, where type 4 comes second rather than first:
    // the entry at index 1 is the OFDM phy with its 8 rates.
    const uint32_t types[] = {5, 4, 6, 7, 8};
    const uint32_t rates[] = {4, 8, 12, 12, 12};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(phys[i].Capabilities.PhyType, types[i]);
        EXPECT_EQ(phys[i].Capabilities.MpduMaxLength, 2346u);
        EXPECT_EQ(U32s(phys[i].TxPowerLevels), (std::vector<uint32_t>{10, 20, 30, 50}));
        // An ASSERT, as the lines after it read the first element here and the eighth of the OFDM
        // phy below.
        ASSERT_EQ(phys[i].DataRates.ElementCount, rates[i]);
        const WDI_DATA_RATE_ENTRY* r = (const WDI_DATA_RATE_ENTRY*)phys[i].DataRates.Elements;
        EXPECT_EQ(r[0].DataRateFlag, 6);
    }
    // Index 1 is type 4 in the array above. Rates count in units of 500 kbit/s, so 12 is 6 Mbit/s
    // and 108 is 54 Mbit/s, the lowest and highest OFDM rates.
    const WDI_DATA_RATE_ENTRY* ofdm = (const WDI_DATA_RATE_ENTRY*)phys[1].DataRates.Elements;
    EXPECT_EQ(ofdm[0].DataRateValue, 12);
    EXPECT_EQ(ofdm[7].DataRateValue, 108);

    // What the host parsed, generated again, is the driver's reply byte
    // for byte: nothing was lost or reordered between the two.
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    ULONG needed = 0;
    // A sizing call: with no buffer and a capacity of 0 it is made for the length it leaves in
    // needed. Its status is not looked at, since no TLV is written yet.
    WdiTlvGenerateGetAdapterCapabilities(c, &ctx, nullptr, 0, &needed);
    std::vector<uint8_t> again(needed);
    // The capacity goes in by value and the length comes back through the pointer, so one variable
    // can serve for both.
    ASSERT_EQ(WdiTlvGenerateGetAdapterCapabilities(c, &ctx, again.data(), needed, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(again, host.CapabilityTlvs());
}

// The reply as the host reads it off the wire, decoded from the WDI
// reference tables alone (ids, lengths, layouts, which TLV goes in which
// container): nothing of the driver's or os/'s generator or id header.
TEST_F(CapabilitiesTest, ReplyDecodesFromTheReferenceTables) {
    Open();
    PADAPTER_BLOCK a = Adapter();
    sim::RequestOptions o;
    // Well above the reply's size, so that this test doesn't meet the overflow path, which has a
    // test of its own below.
    o.outputCapacity = 16384;
    sim::RequestResult r = host.SendRaw(wdiref::Value("OID_WDI_GET_ADAPTER_CAPABILITIES"), {}, o);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    // The message header takes 16 bytes and is counted in bytesWritten, while reply holds the TLVs
    // after it.
    ASSERT_EQ(r.bytesWritten, 16u + r.reply.size());
    const auto top = wdiref::MessageTlvs("OID_WDI_GET_ADAPTER_CAPABILITIES", true);
    std::vector<std::string> errors;
    const std::vector<wdiref::Node> reply = wdiref::Decode(r.reply, top, &errors);
    // ADD_FAILURE doesn't stop the test, so each decoding error is printed before the ASSERT below
    // ends it. The lookups that follow need a tree decoded without errors.
    for (const std::string& e : errors) ADD_FAILURE() << e;
    ASSERT_TRUE(errors.empty());

    const wdiref::Node* comm = wdiref::Find(reply, "WDI_TLV_COMMUNICATION_CONFIGURATION_ATTRIBUTES");
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->Find("WDI_TLV_COMMUNICATION_CAPABILITIES")->U("MaxCommandSize"), 2048u);

    const wdiref::Node* iface = wdiref::Find(reply, "WDI_TLV_INTERFACE_ATTRIBUTES");
    ASSERT_NE(iface, nullptr);
    const wdiref::Node* ic = iface->Find("WDI_TLV_INTERFACE_CAPABILITIES");
    EXPECT_EQ(ic->U("MtuSize"), 1500u);
    EXPECT_EQ(ic->U("MulticastListSize"), 32u);
    EXPECT_EQ(ic->Bytes("PermanentMacAddress"),
              std::vector<uint8_t>(a->FwEvent.PermanentAddress, a->FwEvent.PermanentAddress + 6));
    // The field is in kbit/s: 600 Mbit/s.
    EXPECT_EQ(ic->U("MaxTxRateKbps"), 600000u);
    EXPECT_EQ(ic->U("MaxRxRateKbps"), 600000u);
    EXPECT_EQ(ic->U("SupportsActionFrames"), 1u);
    EXPECT_EQ(ic->U("NumConcurrentChannels"), 2u);
    EXPECT_EQ(ic->U("SupportsFastTransition"), 0u);
    EXPECT_EQ(ic->U("SupportsBssTransition"), 1u);
    EXPECT_EQ(ic->U("SupportsSae"), 1u);
    const wdiref::Node* fw = iface->Find("WDI_TLV_FIRMWARE_VERSION");
    // The explicit length keeps the closing NUL in the expected string; built from the literal
    // alone it would stop at six characters and not match.
    EXPECT_EQ(std::string(fw->value.begin(), fw->value.end()), std::string("Kqxwlu", 7));

    const wdiref::Node* sta = wdiref::Find(reply, "WDI_TLV_STATION_ATTRIBUTES");
    ASSERT_NE(sta, nullptr);
    const wdiref::Node* sc = sta->Find("WDI_TLV_STATION_CAPABILITIES");
    EXPECT_EQ(sc->U("ScanSsidListSize"), 4u);
    EXPECT_EQ(sc->U("PrivacyExemptionListSize"), 32u);
    EXPECT_EQ(sc->U("WepKeyMaxLength"), 13u);
    EXPECT_EQ(sc->U("MaxPerStaDefaultKeyTables"), 12u);
    EXPECT_EQ(sc->U("HostFipsModeImplemented"), 1u);
    EXPECT_EQ(sc->U("SupportsMfp"), 1u);
    EXPECT_EQ(sc->U("MaxNetworkOffloadListSize"), 10u);
    // Reads entry i of an algorithm list through the layout in the reference tables rather than
    // the driver's struct. The expected pairs below are spelled with uint64_t so that both sides
    // of the comparison have one type.
    auto pair = [](const wdiref::Node* n, size_t i) {
        return std::make_pair(n->Element(i, "AuthAlgorithm"), n->Element(i, "CipherAlgorithm"));
    };
    const wdiref::Node* unicast = sta->Find("WDI_TLV_UNICAST_ALGORITHM_LIST");
    ASSERT_EQ(unicast->Count(), 16u);
    EXPECT_EQ(pair(unicast, 3), std::make_pair(uint64_t{1}, uint64_t{0x101}));   // WEP
    EXPECT_EQ(pair(unicast, 9), std::make_pair(uint64_t{9}, uint64_t{4}));       // SAE with CCMP
    EXPECT_EQ(sta->Find("WDI_TLV_MULTICAST_DATA_ALGORITHM_LIST")->Count(), 24u);
    const wdiref::Node* mgmt = sta->Find("WDI_TLV_MULTICAST_MGMT_ALGORITHM_LIST");
    ASSERT_EQ(mgmt->Count(), 2u);
    EXPECT_EQ(pair(mgmt, 0), std::make_pair(uint64_t{7}, uint64_t{6}));

    const wdiref::Node* ap = wdiref::Find(reply, "WDI_TLV_AP_ATTRIBUTES");
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->Find("WDI_TLV_AP_CAPABILITIES")->U("AssociationTableSize"), 64u);
    // The station part holds a list under this same TLV name, so the lookup starts at the AP node.
    // A search elsewhere could find the station's 16 pairs instead of these 3.
    const wdiref::Node* apUnicast = ap->Find("WDI_TLV_UNICAST_ALGORITHM_LIST");
    ASSERT_EQ(apUnicast->Count(), 3u);
    EXPECT_EQ(pair(apUnicast, 2), std::make_pair(uint64_t{7}, uint64_t{4}));

    const wdiref::Node* dp = wdiref::Find(reply, "WDI_TLV_DATAPATH_ATTRIBUTES");
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->Find("WDI_TLV_DATAPATH_CAPABILITIES")->U("TxMaxSgElements"), 255u);
    EXPECT_EQ(dp->Find("WDI_TLV_DATAPATH_CAPABILITIES")->U("MaxThroughputHalfMbps"), 1734u);

    // Bands: the regulatory channels split at channel 14, with their centre
    // frequencies as the 802.11 channel plan gives them.
    auto bands = wdiref::FindAll(reply, "WDI_TLV_BAND_INFO");
    ASSERT_EQ(bands.size(), 2u);
    for (size_t b = 0; b < 2; b++) {
        EXPECT_EQ(bands[b]->Find("WDI_TLV_BAND_CAPABILITIES")->U("BandId"), b + 1);
        EXPECT_EQ(bands[b]->Find("WDI_TLV_BAND_CAPABILITIES")->U("BandEnabled"), 1u);
        const wdiref::Node* ch = bands[b]->Find("WDI_TLV_CHANNEL_LIST");
        std::vector<uint32_t> got;
        for (size_t i = 0; i < ch->Count(); i++) {
            uint32_t n = (uint32_t)ch->Element(i, "ChannelNumber");
            got.push_back(n);
            // Channels lie 5 MHz apart: channel 1 gives 2412, 13 gives 2472 and 36 gives 5180.
            // Channel 14 is off that grid, where the formula would give 2477, so it is tested
            // first.
            uint32_t mhz = n == 14 ? 2484 : n <= 13 ? 2407 + 5 * n : 5000 + 5 * n;
            EXPECT_EQ(ch->Element(i, "ChannelCenterFrequency"), mhz) << "channel " << n;
        }
        // The whole list is compared, order included, so a missing, extra or misplaced channel
        // shows as well as a wrong frequency.
        EXPECT_EQ(got, RegChannels(b == 0)) << "band " << b + 1;
    }
    // Phys: five, each with its power levels and rates.
    auto phys = wdiref::FindAll(reply, "WDI_TLV_PHY_INFO");
    ASSERT_EQ(phys.size(), 5u);
    const uint32_t types[] = {5, 4, 6, 7, 8};
    const size_t rates[] = {4, 8, 12, 12, 12};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(phys[i]->Find("WDI_TLV_PHY_CAPABILITIES")->U("PhyType"), types[i]);
        EXPECT_EQ(phys[i]->Find("WDI_TLV_PHY_CAPABILITIES")->U("MpduMaxLength"), 2346u);
        EXPECT_EQ(phys[i]->Find("WDI_TLV_PHY_TX_POWER_LEVEL_LIST")->Count(), 4u);
        const wdiref::Node* dr = phys[i]->Find("WDI_TLV_PHY_DATA_RATE_LIST");
        ASSERT_EQ(dr->Count(), rates[i]);
        EXPECT_EQ(dr->Element(0, "DataRateFlag"), 6u);
    }
    EXPECT_EQ(phys[1]->Find("WDI_TLV_PHY_DATA_RATE_LIST")->Element(0, "DataRateValue"), 12u);
    EXPECT_EQ(phys[1]->Find("WDI_TLV_PHY_DATA_RATE_LIST")->Element(7, "DataRateValue"), 108u);

    // The decoder itself refuses a reply with one id moved or one length cut.
    std::vector<uint8_t> moved = r.reply;
    // The id is stored low byte first, so this raises the first top-level TLV's id by one and
    // leaves its length alone.
    moved[0] = (uint8_t)(moved[0] + 1);
    errors.clear();
    (void)wdiref::Decode(moved, top, &errors);
    EXPECT_FALSE(errors.empty()) << "an id off by one";
}

// "Hlk_feature_optional" and "FastTransition" switch parts of the record.
struct SwitchRow {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores and
    // must differ from row to row.
    const char* name;
    uint32_t hlk;
    uint32_t fastTransition;
    // The expected presence bits of the parsed record, not a value that is written anywhere.
    uint32_t optional;
    // Expected capability flags, in the order the test compares them. They are fields inside parts
    // that stay present, so a switch can clear them without changing the presence bits.
    uint8_t actionFrames, fips, mfp, ft;
};
// Reuses the fixture's Open and TearDown. The open is left to the test body because the row's
// registry values must be written before the driver loads.
class CapabilitySwitches : public CapabilitiesTest, public testing::WithParamInterface<SwitchRow> {};

TEST_P(CapabilitySwitches, RegistrySwitchesOptionalParts) {
    const SwitchRow& row = GetParam();
    Open({{"Hlk_feature_optional", row.hlk}, {"FastTransition", row.fastTransition}});
    const WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* c = host.Capabilities();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Optional, row.optional);
    EXPECT_EQ(c->Interface.Capabilities.SupportsActionFrames, row.actionFrames);
    EXPECT_EQ(c->Station.Capabilities.HostFipsModeImplemented, row.fips);
    EXPECT_EQ(c->Station.Capabilities.SupportsMfp, row.mfp);
    EXPECT_EQ(c->Interface.Capabilities.SupportsFastTransition, row.ft);
    // One switch bit governs the AP, virtualization and P2P parts together, so the P2P bit is
    // enough to tell whether to look. The parser leaves the absent parts at zero.
    if ((row.optional & WDI_CAPS_PRESENT_P2P) == 0) {
        // Nothing of the AP and P2P parts went on the wire.
        EXPECT_EQ(c->P2p.InterfaceAddresses.ElementCount, 0u);
        EXPECT_EQ(c->Ap.UnicastAlgorithms.ElementCount, 0u);
        EXPECT_EQ(c->Virtualization.NumWfdGroupPorts, 0);
    }
}

// Switch 0x00 leaves 0x071. Bit 0x10 adds 0x00E and gives 0x07F, with the four flags still off.
// 0x0F adds 0x080 instead, gives 0x0F1 and turns on the action frame, FIPS and MFP flags. The last
// row also sets FastTransition, a registry value of its own.
INSTANTIATE_TEST_SUITE_P(
    Rows, CapabilitySwitches,
    testing::Values(SwitchRow{"NothingOptional", 0x00, 0, 0x071, 0, 0, 0, 0},
                    SwitchRow{"ApVirtualizationP2p", 0x10, 0, 0x07F, 0, 0, 0, 0},
                    SwitchRow{"PmFipsMfpActionFramesFt", 0x0F, 1, 0x0F1, 1, 1, 1, 1}),
    [](const testing::TestParamInfo<SwitchRow>& i) { return std::string(i.param.name); });

// A 2.4-only chip has no 5 GHz entry and no OFDM phy; a domain without
// 5 GHz channels reports one band but keeps the phys of the chip.
TEST_F(CapabilitiesTest, BandAndPhyListsFollowTheChipAndTheDomain) {
    Open();
    PADAPTER_BLOCK a = Adapter();
    // Written straight into the block after the open; it takes effect when Rebuild makes the lists
    // again.
    a->FwEvent.Capability.BandSupport = 1;
    const WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* c = Rebuild();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Bands.ElementCount, 1u);
    // Five less the OFDM phy. The loop below checks that it is type 4 that went and not another.
    ASSERT_EQ(c->Phys.ElementCount, 4u);
    const WDI_PHY_INFO_CONTAINER* phys = (const WDI_PHY_INFO_CONTAINER*)c->Phys.Elements;
    for (int i = 0; i < 4; i++) EXPECT_NE(phys[i].Capabilities.PhyType, 4u) << "no OFDM without 5 GHz";

    a->FwEvent.Capability.BandSupport = 0;
    // A copy by value, needed because the list is then compacted in place.
    CHANNEL_LIST saved = a->RegDomain.ChannelList;
    CHANNEL_LIST& l = a->RegDomain.ChannelList;
    UCHAR n = 0;
    for (UCHAR i = 0; i < l.Count; i++) {
        // Moves the kept entries to the front. n never passes i, so no entry is overwritten before
        // it is read: 1, 36, 6 becomes 1, 6 with n at 2. Count changes after the loop, as the loop
        // runs up to it.
        if (l.Entries[i].Channel <= 14) l.Entries[n++] = l.Entries[i];
    }
    l.Count = n;
    c = Rebuild();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Bands.ElementCount, 1u);
    // The phys follow the chip's band support, which is back at 0, so OFDM is listed although no 5
    // GHz channel is left.
    EXPECT_EQ(c->Phys.ElementCount, 5u);
    a->RegDomain.ChannelList = saved;
}

// A plain TEST, since the function needs a channel number and no adapter.
TEST(CapabilityChannels, CentreFrequencies) {
    struct Row {
        ULONG channel, mhz;
    };
    // Covers both sides of each change of rule: 13 and 14, then 36 and up in 5 GHz. Numbers that
    // are no channel, 0 and 200, get 2412, the frequency of channel 1, rather than an error.
    const Row rows[] = {{1, 2412},   {13, 2472},  {14, 2484},  {36, 5180}, {64, 5320}, {100, 5500}, {140, 5700},
                        {144, 5720}, {165, 5825}, {173, 5865}, {177, 5885}, {0, 2412}, {200, 2412}};
    for (const Row& r : rows) EXPECT_EQ(WdiChannelCenterFrequency(r.channel), r.mhz) << "channel " << r.channel;
}

// A list that cannot be allocated is reported empty; the open succeeds,
// the host still parses the reply and nothing leaks.  (The allocator
// retries, so the faults stay armed for the whole build.)
TEST_F(CapabilitiesTest, ListAllocationFailureReportsAnEmptyList) {
    Open();
    // The open has already built the lists once. They are freed before the fault is armed, so that
    // the fault's count starts with the first list of the new build.
    WdiFreeAdapterCapabilities(Adapter());
    int fault = ossim::FailAllocation(1, KQ_TAG_CAPABILITY_LIST, true);   // every list
    ASSERT_EQ(WdiBuildAdapterCapabilities(Adapter()), NDIS_STATUS_SUCCESS);
    // Shows that the fault was really met. Otherwise a list that came out empty for another reason
    // would pass as an allocation failure.
    EXPECT_GE(ossim::FiredCount(fault), 1);
    // The faults go before the host's query, so that the query runs with a working allocator and
    // what it reads reflects the build alone.
    ossim::ClearFaults();
    ASSERT_EQ(host.QueryCapabilities(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host.Capabilities()->Bands.ElementCount, 0u);
    EXPECT_EQ(host.Capabilities()->Phys.ElementCount, 0u);
    EXPECT_EQ(host.Capabilities()->Station.UnicastAlgorithms.ElementCount, 16u) << "the fixed lists stay";

    WdiFreeAdapterCapabilities(Adapter());
    // The first allocation now succeeds and those from the second on fail. That leaves a band
    // entry whose own lists are missing, a half-built record that the host must still be able to
    // parse.
    fault = ossim::FailAllocation(2, KQ_TAG_CAPABILITY_LIST, true);   // the band entries, then nothing else
    ASSERT_EQ(WdiBuildAdapterCapabilities(Adapter()), NDIS_STATUS_SUCCESS);
    EXPECT_GE(ossim::FiredCount(fault), 1);
    ossim::ClearFaults();
    ASSERT_EQ(host.QueryCapabilities(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host.Capabilities()->Bands.ElementCount, 1u) << "no 5 GHz channels listed: one band";
    const WDI_BAND_INFO_CONTAINER* bands = (const WDI_BAND_INFO_CONTAINER*)host.Capabilities()->Bands.Elements;
    EXPECT_EQ(bands[0].Capabilities.BandId, 1u);
    // The entry keeps its fixed fields, such as the band id, while the lists hanging from it are
    // reported with no elements.
    EXPECT_EQ(bands[0].Channels.ElementCount, 0u);
    EXPECT_EQ(bands[0].PhyTypes.ElementCount, 0u);
}

// A reply buffer too small for the TLVs: overflow with the size needed.
TEST_F(CapabilitiesTest, SmallReplyBufferGetsTheSizeNeeded) {
    Open();
    sim::RequestOptions o;
    // Room for the header and a little more, far less than the TLVs take.
    o.outputCapacity = 64;
    sim::RequestResult r = host.SendRaw(OID_WDI_GET_ADAPTER_CAPABILITIES, {}, o);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
    // The size asked for covers header and TLVs. CapabilityTlvs holds the TLVs of the reply read
    // at the open, so the header is added here; a buffer of that size would take the whole
    // message.
    EXPECT_EQ(r.bytesNeeded, sizeof(WDI_MESSAGE_HEADER) + host.CapabilityTlvs().size());
}

TEST_F(CapabilitiesTest, OpenRaisesTheRadioStatus) {
    Open();
    // The test sends no request after the open, so a status found here was raised by the open
    // itself.
    auto radio = host.WaitFor(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, 0);
    ASSERT_TRUE(radio.has_value());
    EXPECT_EQ(radio->header.PortId, 0);
    // Transaction id 0 marks an indication that answers no request.
    EXPECT_EQ(radio->header.TransactionId, 0u);
    WDI_INDICATION_RADIO_STATUS_PARAMETERS p{};
    ASSERT_EQ(sim::SimHost::Decode(*radio, &g_WdiMsgIndicationRadioStatus, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.RadioState.HardwareRadioState, 1);
    EXPECT_EQ(p.RadioState.SoftwareRadioState, 1);
    size_t count = 0;
    // Adds the comparison's result, 0 or 1, for each recorded indication, so a second radio status
    // raised anywhere in the open would make the count 2.
    for (auto& rec : host.Indications()) count += rec.statusCode == NDIS_STATUS_WDI_INDICATION_RADIO_STATUS;
    EXPECT_EQ(count, 1u) << "one radio status per open";
}

}  // namespace
