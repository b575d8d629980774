// The host's reading of a BSS entry: what the runner shows of each network
// of the built-in world, and entries that break the container's bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/wdi_ids.h"
#include "os/wdi_scan.h"
#include "sim/air/ApConfig.h"
#include "sim/host/ScanResults.h"
#include "sim/world/SimWorld.h"

namespace {

using sim::air::Bytes;

// Serialize yields the whole frame. The first 24 bytes are the management header, and a BSS entry
// carries only what follows it, so they are dropped here. The frame must be at least 24 bytes long
// for the iterator range to be valid.
Bytes Body(const sim::air::MgmtFrame& f) {
    Bytes all = sim::air::Serialize(f);
    return Bytes(all.begin() + 24, all.end());
}

// Encodes one network as the BSS entry container the parser reads, with either frame, both or
// neither. The record holds plain pointers into beacon and probe, so both vectors live at function
// scope and must outlast the generator call.
Bytes Entry(const sim::air::ApConfig& c, bool withProbeResponse, bool withBeacon = true) {
    Bytes beacon = Body(sim::air::MakeBeaconFrame(c, 1000));
    Bytes probe = Body(sim::air::MakeProbeResponseFrame(c, sim::air::MacAddress{{2, 0, 0, 0, 0, 1}}, 1000));
    WDI_BSS_ENTRY_RECORD r{};
    std::copy(c.bssid.b.begin(), c.bssid.b.end(), r.Bssid);
    if (withProbeResponse) {
        r.ProbeResponse = probe.data();
        r.ProbeResponseLength = (ULONG)probe.size();
    }
    if (withBeacon) {
        r.Beacon = beacon.data();
        r.BeaconLength = (ULONG)beacon.size();
    }
    r.Rssi = -47;
    r.LinkQuality = 100;
    r.Channel = c.channel.number;
    // The record codes the band as a number: 2 for 5 GHz, 1 for anything else.
    r.Band = c.channel.band == sim::air::Band::Ghz5 ? 2 : 1;
    // The generator writes into a buffer larger than an entry needs, and its return value is taken
    // as the number of bytes used. Without the trim, zero bytes would trail the container and no
    // longer match its length.
    Bytes out(4096);
    out.resize(WdiTlvGenerateBssEntry(&r, out.data(), (ULONG)out.size()));
    return out;
}

TEST(ScanResults, WhatTheRunnerShowsOfEachNetworkOfTheBuiltInWorld) {
    struct Expected {
        const char* name;
        const char* ssidFromBeacon;
        const char* security;
        const char* phy;
    };
    const Expected table[] = {
        {"home-2g", "KqHome", "WPA2-PSK", "11n"},       {"home-5g", "KqHome", "WPA2-PSK", "11ac"},
        {"office", "KqOffice", "WPA2-802.1X", "11n"},   {"guest-5g", "KqGuest", "Open", "11ac"},
        {"hidden", "<hidden>", "WPA2/WPA3", "11n"},     {"legacy-5g", "KqLegacy", "WPA/WPA2-PSK", "11n"},
        {"japan-ch14", "KqChannel14", "Open", "11b"},   {"far-away", "KqFarAway", "Open", "11g"},
    };
    sim::World w = sim::DefaultWorld();
    // The table and the world are walked with one index, so a differing count must stop the test
    // before the loop reads past either of them.
    ASSERT_EQ(w.accessPoints.size(), std::size(table));
    for (size_t i = 0; i < std::size(table); i++) {
        const auto& c = w.accessPoints[i];
        // The rows depend on the order of the access points; a reordered world stops here instead
        // of failing in every field.
        ASSERT_EQ(c.name, table[i].name);
        std::string why;
        auto beaconOnly = sim::ParseBssEntry(Entry(c, false), &why);
        ASSERT_TRUE(beaconOnly.has_value()) << c.name << ": " << why;
        EXPECT_EQ(beaconOnly->SsidText(), table[i].ssidFromBeacon) << c.name;
        EXPECT_EQ(beaconOnly->Security(), table[i].security) << c.name;
        EXPECT_EQ(beaconOnly->Phy(), table[i].phy) << c.name;
        EXPECT_EQ(beaconOnly->bssid, c.bssid);
        EXPECT_EQ(beaconOnly->channel, c.channel.number);
        EXPECT_EQ(beaconOnly->rssi, -47);
        // Element 0 is the SSID. A hidden network still carries that element in its beacon, so
        // this holds for each row.
        EXPECT_EQ(beaconOnly->elementIds.front(), 0) << "the SSID comes first";
        // The probe response names even the hidden network.
        auto both = sim::ParseBssEntry(Entry(c, true), &why);
        ASSERT_TRUE(both.has_value()) << why;
        EXPECT_FALSE(both->hidden);
        EXPECT_EQ(both->SsidText(), sim::air::ToText(c.ssid));
    }
}

TEST(ScanResults, EntriesBreakingTheirBoundsAreRefused) {
    sim::World w = sim::DefaultWorld();
    const Bytes good = Entry(w.accessPoints[0], true);
    // The damaged entries below derive from this one, so it has to parse first; otherwise a
    // refusal would prove nothing about the damage.
    ASSERT_TRUE(sim::ParseBssEntry(good).has_value());
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Keeps the first n bytes; n must not exceed the size of the good entry. The container has a
    // 4-byte header (type, then length, low byte first), followed by the BSSID record with its own
    // 4-byte header. So cut(3) ends inside the first header and cut(8) ends just before the first
    // BSSID byte.
    auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + (ptrdiff_t)n); };
    Bytes longer = good;
    longer[2] = (uint8_t)(longer[2] + 1);   // the container claims a byte more than follows
    Bytes badBssid = good;
    badBssid[6] = 5;                        // the BSSID record says 5 bytes
    Bytes twoContainers = good;
    // Each half is valid alone; the refusal shows that a buffer must hold exactly one container.
    twoContainers.insert(twoContainers.end(), good.begin(), good.end());
    Bytes noFrames = Entry(w.accessPoints[0], false, false);
    const Case cases[] = {
        {"empty", {}},
        {"cut header", cut(3)},
        {"cut in the BSSID", cut(8)},
        {"cut before the end", cut(good.size() - 1)},
        {"container longer than the buffer", longer},
        {"BSSID of five bytes", badBssid},
        {"two containers", twoContainers},
        {"no frame", noFrames},
    };
    for (const Case& k : cases) {
        // A fresh string for each case, so that a reason left by an earlier refusal cannot satisfy
        // the check below.
        std::string why;
        EXPECT_FALSE(sim::ParseBssEntry(k.bytes, &why).has_value()) << k.what;
        EXPECT_FALSE(why.empty()) << k.what;
    }
}

TEST(ScanResults, TheTableShowsStrongestFirstAndEscapesWhatIsNotText) {
    sim::World w = sim::DefaultWorld();
    std::vector<sim::ScanResult> rs;
    for (int i = 0; i < 3; i++) {
        auto r = sim::ParseBssEntry(Entry(w.accessPoints[i], true));
        ASSERT_TRUE(r.has_value());
        // The signals rise with the index, -70, -60, -50, which is the reverse of the display
        // order, so the sort has to move rows.
        r->rssi = -70 + 10 * i;
        rs.push_back(*r);
    }
    // Before the sort, rs[0] is the first home network. Renaming it leaves a single row called
    // KqHome, the one at -60, which the order check on the table text relies on.
    rs[0].ssid = {'a', 0x07, 'b'};
    sim::SortForDisplay(rs);
    EXPECT_EQ(rs[0].rssi, -50);
    EXPECT_EQ(rs[2].rssi, -70);
    std::string table = sim::FormatScanTable(rs);
    EXPECT_NE(table.find("a\\x07b "), std::string::npos);
    EXPECT_LT(table.find("KqOffice"), table.find("KqHome"));
    EXPECT_NE(table.find("02:4b:51:00:00:03"), std::string::npos);
}

// Valid UTF-8 is text; broken sequences, overlong forms, surrogates,
// controls and text-reordering characters are escaped byte by byte.
TEST(ScanResults, SsidsShowValidUtf8AsTextAndEscapeTheRest) {
    struct Row {
        const char* what;
        std::vector<uint8_t> ssid;
        const char* shown;
        int columns;
    } rows[] = {
        {"ASCII", {'K', 'q'}, "Kq", 2},
        {"Latin accents", {'C', 'a', 'f', 0xC3, 0xA9}, "Caf\xc3\xa9", 4},
        {"CJK is two columns each", {0xE5, 0xAE, 0xB6}, "\xe5\xae\xb6", 2},
        {"emoji", {0xF0, 0x9F, 0x93, 0xB6}, "\xf0\x9f\x93\xb6", 2},
        {"a lone continuation byte", {'a', 0x80, 'b'}, "a\\x80b", 6},
        {"a cut sequence", {'a', 0xC3}, "a\\xc3", 5},
        {"an overlong slash", {0xC0, 0xAF}, "\\xc0\\xaf", 8},
        {"a surrogate", {0xED, 0xA0, 0x80}, "\\xed\\xa0\\x80", 12},
        {"past U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, "\\xf4\\x90\\x80\\x80", 16},
        {"Latin-1 bytes", {'c', 'a', 'f', 0xE9}, "caf\\xe9", 7},
        {"a control", {'a', 0x1B, '['}, "a\\x1b[", 6},
        {"a C1 control", {0xC2, 0x9B}, "\\xc2\\x9b", 8},
        {"right-to-left override", {'a', 0xE2, 0x80, 0xAE, 'b'}, "a\\xe2\\x80\\xaeb", 14},
        {"a backslash", {'a', '\\', 'x'}, "a\\\\x", 4},
        {"a zero byte", {'a', 0}, "a\\x00", 5},
    };
    for (const Row& r : rows) {
        // Starts at a value no row expects, so a call that leaves the width unset fails. An
        // escaped byte takes four columns: the lone continuation byte gives 1 + 4 + 1 = 6.
        int columns = -1;
        EXPECT_EQ(sim::SsidForDisplay(r.ssid, &columns), r.shown) << r.what;
        EXPECT_EQ(columns, r.columns) << r.what;
    }
}

}  // namespace
