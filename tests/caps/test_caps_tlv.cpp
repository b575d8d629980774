// The capability message on our TLV engine: packed structs, pointed-to lists
// and repeated containers, their bounds, and what a refused reply leaves
// allocated (nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "os/wdi_caps.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A filled capability record with short lists, the input of both tests. The list references point
// at this object's own arrays, so it has to stay where it was built: a copy would still point into
// the first one.
struct Fixture {
    WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS caps{};
    char version[3] = {'v', '1', 0};
    // The value 0x101 doesn't fit in one byte, so a cipher cut to 8 bits on the way would come
    // back as 1 and be noticed.
    WDI_ALGO_PAIRS pairs[2] = {{1, 0}, {7, 0x101}};
    ULONG phyTypes[2] = {5, 6};
    WDI_CHANNEL_MAPPING_ENTRY channels[2] = {{1, 2412}, {6, 2437}};
    ULONG widths[1] = {20};
    ULONG levels[1] = {10};
    WDI_DATA_RATE_ENTRY rates[2] = {{6, 2}, {6, 108}};
    WDI_BAND_INFO_CONTAINER band{};
    WDI_PHY_INFO_CONTAINER phy{};
    // n counts elements, not bytes; the generator knows the element size from the list it writes.
    static void Set(WDI_TLV_LIST_REF& r, void* p, ULONG n) {
        r.Elements = p;
        r.ElementCount = n;
        r.OwnsMemory = 1;   // the filler's own memory: never handed to the cleanup
    }
    Fixture() {
        // Marks the bands and phys as present. The AP part is left unmarked, which the round trip
        // uses to check that an absent part comes back empty.
        caps.Optional = WDI_CAPS_PRESENT_BAND_INFO | WDI_CAPS_PRESENT_PHY_INFO;
        caps.Interface.Capabilities.MtuSize = 1500;
        caps.Interface.Capabilities.PermanentMacAddress[5] = 7;
        caps.Interface.Capabilities.SupportsSae = 1;
        Set(caps.Interface.FirmwareVersion, version, 3);
        // The station part has a presence mask of its own, apart from the one at the top. Just the
        // unicast list is marked here.
        caps.Station.Optional = WDI_STATION_PRESENT_UNICAST;
        caps.Station.Capabilities.MaxNetworkOffloadListSize = 10;
        Set(caps.Station.UnicastAlgorithms, pairs, 2);
        band.Capabilities.BandId = 1;
        band.Capabilities.BandEnabled = 1;
        Set(band.PhyTypes, phyTypes, 2);
        Set(band.Channels, channels, 2);
        Set(band.ChannelWidths, widths, 1);
        phy.Capabilities.PhyType = 6;
        phy.Capabilities.MpduMaxLength = 2346;
        Set(phy.TxPowerLevels, levels, 1);
        Set(phy.DataRates, rates, 2);
        Set(caps.Bands, &band, 1);
        Set(caps.Phys, &phy, 1);
    }
    // Runs the generator twice, first without a buffer to learn the length and then into a vector
    // of exactly that size, so a write past the end is one ASan can catch.
    Bytes Generate() const {
        WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
        ULONG n = 0;
        WdiTlvGenerateGetAdapterCapabilities(&caps, &ctx, nullptr, 0, &n);
        Bytes out(n);
        EXPECT_EQ(WdiTlvGenerateGetAdapterCapabilities(&caps, &ctx, out.data(), n, &n), NDIS_STATUS_SUCCESS);
        return out;
    }
};

// Parses with the context Generate used. After a success the lists in out belong to the caller,
// who hands the record to the cleanup function.
NDIS_STATUS Parse(const Bytes& b, WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* out) {
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    return WdiTlvParseGetAdapterCapabilities((ULONG)b.size(), b.data(), &ctx, out);
}

// The offset of the first TLV of `type` (a depth-first walk of containers).
size_t Find(const Bytes& b, size_t from, size_t end, uint16_t type, bool* found) {
    // The walk goes down into these containers and steps over others as a whole, so a TLV inside,
    // say, the AP part is not found.
    static const uint16_t kContainers[] = {wdiref::Id("WDI_TLV_INTERFACE_ATTRIBUTES"),
                                           wdiref::Id("WDI_TLV_STATION_ATTRIBUTES"), wdiref::Id("WDI_TLV_BAND_INFO"),
                                           wdiref::Id("WDI_TLV_PHY_INFO")};
    size_t at = from;
    // Four bytes are the smallest TLV: a 16-bit id and a 16-bit length, both low byte first.
    while (at + 4 <= end) {
        uint16_t t = (uint16_t)(b[at] | (b[at + 1] << 8));
        uint16_t len = (uint16_t)(b[at + 2] | (b[at + 3] << 8));
        // Tested before going down, so a container can itself be the target.
        if (t == type) {
            *found = true;
            return at;
        }
        for (uint16_t c : kContainers) {
            if (t != c) continue;
            size_t inner = Find(b, at + 4, at + 4 + len, type, found);
            // A miss inside returns the end of the inner range, which looks like any other offset,
            // so the flag decides. A flag still true from an earlier search would end the walk at
            // the first container, which is why callers clear it each time.
            if (*found) return inner;
        }
        // The length leaves out the 4-byte header: a TLV at 0 with 54 value bytes puts the next
        // one at 58.
        at += 4 + len;
    }
    return end;
}
// Reads the value length of the TLV that starts at this offset, without the header.
uint16_t LengthAt(const Bytes& b, size_t at) { return (uint16_t)(b[at + 2] | (b[at + 3] << 8)); }

TEST(CapabilityTlv, RoundTripPacksStructsAndLists) {
    Fixture f;
    Bytes wire = f.Generate();
    bool found = false;
    size_t at = Find(wire, 0, wire.size(), wdiref::Id("WDI_TLV_INTERFACE_CAPABILITIES"), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(LengthAt(wire, at), 54) << "interface capabilities go packed";
    found = false;
    at = Find(wire, 0, wire.size(), wdiref::Id("WDI_TLV_STATION_CAPABILITIES"), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(LengthAt(wire, at), 48);
    // The data-rate list shares its id with the unicast algorithm list; it
    // is read inside the phy container.
    found = false;
    // Finds the container itself; its offset and length bound the next search.
    size_t phy = Find(wire, 0, wire.size(), wdiref::Id("WDI_TLV_PHY_INFO"), &found);
    ASSERT_TRUE(found);
    found = false;
    // Searches the container's value alone: from behind its header to its last byte.
    at = Find(wire, phy + 4, phy + 4 + LengthAt(wire, phy), wdiref::Id("WDI_TLV_PHY_DATA_RATE_LIST"), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(LengthAt(wire, at), 6) << "flag byte and 16-bit rate per entry";
    // Skips the 4-byte TLV header and the 3 bytes of the first entry to reach the second. Its rate
    // follows at once, low byte first, so 108 is in the first of its two bytes.
    EXPECT_EQ(wire[at + 4 + 3], 6);     // second entry's flag
    EXPECT_EQ(wire[at + 4 + 4], 108);   // and its rate
    found = false;
    at = Find(wire, 0, wire.size(), wdiref::Id("WDI_TLV_UNICAST_ALGORITHM_LIST"), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(LengthAt(wire, at), 16) << "two 32-bit values a pair";

    WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS back{};
    ASSERT_EQ(Parse(wire, &back), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(back.Interface.Capabilities.MtuSize, 1500u);
    EXPECT_EQ(back.Interface.Capabilities.PermanentMacAddress[5], 7);
    EXPECT_EQ(back.Interface.Capabilities.SupportsSae, 1);
    EXPECT_EQ(back.Station.Capabilities.MaxNetworkOffloadListSize, 10u);
    ASSERT_EQ(back.Station.UnicastAlgorithms.ElementCount, 2u);
    EXPECT_EQ(((WDI_ALGO_PAIRS*)back.Station.UnicastAlgorithms.Elements)[1].CipherAlgorithm, 0x101u);
    EXPECT_EQ(back.Station.Optional, WDI_STATION_PRESENT_UNICAST);
    // The parser sets the presence bits from the TLVs it met, so this compares what was sent with
    // what was seen.
    EXPECT_EQ(back.Optional, f.caps.Optional);
    ASSERT_EQ(back.Bands.ElementCount, 1u);
    const WDI_BAND_INFO_CONTAINER* b = (const WDI_BAND_INFO_CONTAINER*)back.Bands.Elements;
    ASSERT_EQ(b->Channels.ElementCount, 2u);
    EXPECT_EQ(((WDI_CHANNEL_MAPPING_ENTRY*)b->Channels.Elements)[1].ChannelCenterFrequency, 2437u);
    ASSERT_EQ(back.Phys.ElementCount, 1u);
    const WDI_PHY_INFO_CONTAINER* p = (const WDI_PHY_INFO_CONTAINER*)back.Phys.Elements;
    EXPECT_EQ(((WDI_DATA_RATE_ENTRY*)p->DataRates.Elements)[1].DataRateValue, 108);
    EXPECT_EQ(back.Ap.UnicastAlgorithms.ElementCount, 0u) << "absent optional part";
    // Frees the lists the parser allocated and clears the pointers, as the next line checks. The
    // fixture's own record is not passed here, since its lists are members and not allocations.
    WdiTlvCleanupGetAdapterCapabilities(&back);
    EXPECT_EQ(back.Bands.Elements, nullptr);
}

// Each refusal leaves the record empty and nothing allocated (ASan checks
// the latter).
TEST(CapabilityTlv, RefusedRepliesLeaveNothingAllocated) {
    Fixture f;
    const Bytes good = f.Generate();
    struct Row {
        const char* name;
        uint16_t type;      // the TLV to change
        int change;         // 0 drop it, >0 grow its length by this, <0 shrink
        NDIS_STATUS expected;
    };
    // A change of 0 takes the whole TLV away. With -1 the last value byte goes and the length
    // follows: 54 becomes 53 for the interface capabilities, 16 becomes 15 for the two algorithm
    // pairs, which no longer divides into pairs of 8.
    const Row rows[] = {
        {"band without its channel list", wdiref::Id("WDI_TLV_CHANNEL_LIST"), 0, NDIS_STATUS_FILE_NOT_FOUND},
        {"no interface attributes", wdiref::Id("WDI_TLV_INTERFACE_ATTRIBUTES"), 0, NDIS_STATUS_FILE_NOT_FOUND},
        {"no firmware version", wdiref::Id("WDI_TLV_FIRMWARE_VERSION"), 0, NDIS_STATUS_FILE_NOT_FOUND},
        {"algorithm pair cut", wdiref::Id("WDI_TLV_UNICAST_ALGORITHM_LIST"), -1, NDIS_STATUS_INVALID_DATA},
        {"interface capabilities short", wdiref::Id("WDI_TLV_INTERFACE_CAPABILITIES"), -1, NDIS_STATUS_INVALID_DATA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row edits a fresh copy, so the changes don't add up.
        Bytes b = good;
        bool found = false;
        size_t at = Find(b, 0, b.size(), row.type, &found);
        ASSERT_TRUE(found);
        uint16_t len = LengthAt(b, at);
        if (row.change == 0) {
            // Takes out the header along with the value, so the TLVs after it move up and stay
            // readable.
            b.erase(b.begin() + at, b.begin() + at + 4 + len);
        } else {
            // Shrinking drops bytes from the value's end.
            b.erase(b.begin() + at + 4 + len + row.change, b.begin() + at + 4 + len);
            // Writes the new length back low byte first, so that the TLV agrees with its shortened
            // value and the next one starts where the parser expects it.
            b[at + 2] = (uint8_t)(len + row.change);
            b[at + 3] = (uint8_t)((len + row.change) >> 8);
        }
        // The containers around a nested edit keep their old length, so the
        // edit shows either as the refusal named or as a TLV that runs past
        // its container: refused either way.
        WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS out{};
        NDIS_STATUS st = Parse(b, &out);
        EXPECT_NE(st, NDIS_STATUS_SUCCESS);
        // No cleanup is called in this loop: a refused parse has to free what it had taken by
        // then. The null pointers show that the record no longer refers to any of it.
        EXPECT_EQ(out.Bands.Elements, nullptr);
        EXPECT_EQ(out.Phys.Elements, nullptr);
        EXPECT_EQ(out.Station.UnicastAlgorithms.Elements, nullptr);
    }
    // Every truncation inside a top-level TLV is refused; one at a TLV
    // boundary is a shorter reply, good once the required parts are in.
    std::vector<size_t> boundaries;
    // Collects where each top-level TLV starts, stepping by header and value. Offset 0 is among
    // them, so the empty reply counts as a boundary.
    for (size_t at = 0; at + 4 <= good.size(); at += 4 + LengthAt(good, at)) boundaries.push_back(at);
    for (size_t n = 0; n < good.size(); n++) {
        // A vector of exactly n bytes rather than a shorter length over the full buffer, so that
        // ASan can see a read past the cut.
        Bytes cut(good.begin(), good.begin() + n);
        WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS out{};
        NDIS_STATUS st = Parse(cut, &out);
        bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
        // At a boundary either result is allowed: it depends on whether the required parts came
        // before the cut, so the status is not checked there.
        if (!boundary) {
            EXPECT_NE(st, NDIS_STATUS_SUCCESS) << "length " << n;
        }
        // Runs after either result. A shorter reply that was accepted has lists to free, and a
        // refused one leaves an empty record.
        WdiTlvCleanupGetAdapterCapabilities(&out);
    }
}

}  // namespace
