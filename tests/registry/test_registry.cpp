// The registry parameter table over the configuration store: defaults,
// ranges, types, the string rows and the derived settings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndiscommon/NdisCommonRegistry.h"
#include "registry/adapter_fixture.h"

namespace {

// NDIS_STRING counts bytes, not characters, hence the halved Length, and the text need not end in
// a zero. Each 16-bit unit is cut to its low byte, so the result is faithful only for ASCII text.
// A Length of 0 gives an empty string.
std::string Narrow(const NDIS_STRING& s) {
    std::string r;
    for (USHORT i = 0; i < s.Length / 2; i++) r.push_back((char)s.Buffer[i]);
    return r;
}

// Unlike Narrow, this reads up to the terminating zero, so it suits only the driver's
// zero-terminated byte strings.
std::string Str(const CHAR* p) { return std::string((const char*)p); }

// Linear search with an exact, case-sensitive match. The pointer leads into the driver's own
// table. A keyword without a row gives nullptr, so a test that dereferences the result directly
// must name an existing keyword.
const REGISTRY_ENTRY* Row(const std::string& keyword) {
    ULONG n = 0;
    const REGISTRY_ENTRY* t = NdisCommonGetRegistryTable(&n);
    for (ULONG i = 0; i < n; i++) {
        if (Narrow(t[i].Keyword) == keyword) return &t[i];
    }
    return nullptr;
}

// Tests put values into the simulated configuration store under Handle(), call Read(), then look
// at the adapter block, the layer block or port 0. Read() can be repeated within one test after
// changing the store.
class RegistryTest : public kqtest::AdapterTest {
protected:
    // Fetches a setting through its row's Offset and Width instead of a named member, so it also
    // checks that the row points at the right bytes. Meant for numeric rows only: v has four
    // bytes, and a string row's Width can be larger.
    ULONG Field(const std::string& keyword) {
        const REGISTRY_ENTRY* r = Row(keyword);
        EXPECT_NE(r, nullptr) << keyword;
        // EXPECT_NE records the failure but does not stop the test, so this return keeps the null
        // row from being dereferenced.
        if (r == nullptr) return 0xDEADBEEF;
        const UCHAR* p = (const UCHAR*)adapter_ + r->Offset;
        // Starts at zero because a 1-byte or 2-byte row fills only the low bytes. On a
        // little-endian host a 1-byte 165 then compares as 165.
        ULONG v = 0;
        std::memcpy(&v, p, r->Width);
        return v;
    }
    std::string Slot(const REG_STRING_SLOT& s) { return Narrow(s.String); }
    NDIS_STATUS Read() { return NdisCommonInitNICReadRegParameters(adapter_); }
    // Port 0 as the bring-up has it when the registry is read.
    PPORT_BLOCK MakePort0() {
        // Must run before Read(): the tests expect the read to fill port 0's copies, and it can
        // only do so once the block exists in Ports[0].
        PPORT_BLOCK port = nullptr;
        EXPECT_EQ(NdisCommonAllocatePort(adapter_, PORT_TYPE_STATION, 0, &port), STATUS_SUCCESS);
        port->PortNumber = 0;
        adapter_->Ports[0] = port;
        NdisCommonInitPortUserCfg(port);
        return port;
    }
    void FreePort0() {
        if (adapter_->Ports[0] != nullptr) N6FreePortBlock(adapter_->Ports[0]);
    }
};

TEST_F(RegistryTest, TableHasEveryKeywordOnceWithConsistentRows) {
    ULONG n = 0;
    const REGISTRY_ENTRY* t = NdisCommonGetRegistryTable(&n);
    // The count is fixed on purpose. Adding or removing a row means changing it here and in the
    // read count of the empty-store test.
    ASSERT_EQ(n, 225u);
    std::set<std::string> seen;
    int strings = 0;
    for (ULONG i = 0; i < n; i++) {
        const std::string k = Narrow(t[i].Keyword);
        // insert() reports false in its second member when the keyword is already in the set.
        EXPECT_TRUE(seen.insert(k).second) << "duplicate " << k;
        // Both lengths are in bytes, and the extra 2 is the 16-bit terminator: "SSID" has Length 8
        // and MaximumLength 10.
        EXPECT_EQ(t[i].Keyword.MaximumLength, t[i].Keyword.Length + 2) << k;
        EXPECT_EQ(t[i].Flags & REG_ROW_REQUIRED, 0) << k;
        if (t[i].Type == REG_STR) {
            strings++;
            // For a string row Width is the buffer's capacity in bytes. The numeric checks below
            // do not apply to it, so the loop moves on.
            EXPECT_LE(t[i].Width, REG_STRING_MAX_BYTES) << k;
            continue;
        }
        // An assertion, not an expectation, because the shift below relies on it: only widths 1
        // and 2 reach it, giving 255 and 65535, while width 4 takes the constant.
        ASSERT_TRUE(t[i].Width == 1 || t[i].Width == 2 || t[i].Width == 4) << k;
        const uint64_t top = t[i].Width == 4 ? 0xFFFFFFFFull : ((1ull << (8 * t[i].Width)) - 1);
        EXPECT_LE(t[i].Maximum, top) << k << ": maximum does not fit the field";
        EXPECT_LE(t[i].Default, top) << k << ": default does not fit the field";
        // Only the two bounds are compared. The default is left out because some 2-byte rows have
        // a default below their minimum.
        EXPECT_LE(t[i].Minimum, t[i].Maximum) << k;
        // Keeps the row's last byte inside the adapter block. Field() reads at this offset without
        // a check of its own.
        EXPECT_LE(t[i].Offset + t[i].Width, sizeof(ADAPTER_BLOCK)) << k;
    }
    EXPECT_EQ(strings, 10);
    EXPECT_EQ(Row("BACapability")->Type, REG_HEX);
    EXPECT_EQ(Row("SoftAPForceMulticastRate")->Type, REG_HEX);
    // The two age-out keywords fill one field; the later row wins.
    EXPECT_EQ(Row("BssidRepositTime")->Offset, Row("ScanAgeOutTime")->Offset);
}

TEST_F(RegistryTest, EmptyStoreGivesEveryDefault) {
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    ULONG n = 0;
    const REGISTRY_ENTRY* t = NdisCommonGetRegistryTable(&n);
    for (ULONG i = 0; i < n; i++) {
        const std::string k = Narrow(t[i].Keyword);
        // String rows have no numeric default. The other two keywords end up with something else
        // than their own default: "CurrPhyMode" overrides the wireless mode, and "ScanAgeOutTime"
        // overwrites the field shared with "BssidRepositTime".
        if (t[i].Type == REG_STR || k == "WirelessMode" || k == "BssidRepositTime") continue;
        EXPECT_EQ(Field(k), t[i].Default) << k;
    }
    // As many lookups as the table has rows, string rows included, although nothing is stored.
    EXPECT_EQ(ossim::ConfigReadCount(Handle()), 225);
    // "CurrPhyMode" 0 turns the default wireless mode 5 into 11.
    EXPECT_EQ(Field("WirelessMode"), 11u);
    // The link-quality curve the PHY code reads expects the aggressive one by default.
    EXPECT_EQ(Field("AggressiveLinkQuality"), 1u);
    EXPECT_EQ(adapter_->Registry.Working.WirelessMode, 11);
    EXPECT_EQ(adapter_->AdapterMode, 0u);
    // The radio counts as on when "Radio" is missing. The setting works inversely: a stored 1
    // turns this flag to 0.
    EXPECT_EQ(adapter_->Registry.Working.SoftwareRadioOn, 1);
}

struct NumberCase {
    // Becomes the end of the test's name, so it must be unique within the suite and made of
    // letters and digits.
    const char* name;
    const char* keyword;
    // The u suffix on the numbers in the list makes them exactly uint32_t, and a string literal
    // selects the text alternative. The test uses the alternative held to decide how the value is
    // stored.
    std::variant<uint32_t, const char*> stored;   // REG_DWORD or REG_SZ text
    ULONG expected;
};

class RegistryNumbers : public RegistryTest, public testing::WithParamInterface<NumberCase> {};

// A value outside its row's range is replaced by the default, not moved to the nearest bound:
// "Hotspot5gCh" has a maximum of 165, but 166 gives 36.
TEST_P(RegistryNumbers, StoredValueOrDefault) {
    const NumberCase& c = GetParam();
    if (std::holds_alternative<uint32_t>(c.stored)) {
        ossim::ConfigSetInteger(Handle(), c.keyword, std::get<uint32_t>(c.stored));
    } else {
        ossim::ConfigSetString(Handle(), c.keyword, std::get<const char*>(c.stored));
    }
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Field(c.keyword), c.expected);
}

// The cases sit on either side of the bounds: "FragThresh" 255 falls back to 2346 while 256 is
// kept. Text is parsed by row type, so "149" is decimal 149 in a plain row and "ff" is 255 in a
// hexadecimal one. Text that does not parse, such as "six", gives the default.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryNumbers,
    testing::Values(
        // 1-byte rows
        NumberCase{"OpModeMax", "OpMode", 1u, 1}, NumberCase{"OpModeAbove", "OpMode", 2u, 0},
        NumberCase{"ChannelMin", "Channel", 1u, 1}, NumberCase{"ChannelZero", "Channel", 0u, 1},
        NumberCase{"Hotspot5gBelow", "Hotspot5gCh", 35u, 36}, NumberCase{"Hotspot5gMax", "Hotspot5gCh", 165u, 165},
        NumberCase{"Hotspot5gAbove", "Hotspot5gCh", 166u, 36}, NumberCase{"DtimAbove", "DtimPeriod", 6u, 1},
        NumberCase{"LdpcOne", "DisableTxRxLdpc", 1u, 1}, NumberCase{"ChannelText", "Channel", "149", 149},
        NumberCase{"ChannelBadText", "Channel", "six", 1}, NumberCase{"ChannelHuge", "Channel", 0x101u, 1},
        // 2-byte rows, including the three whose default is below their minimum
        NumberCase{"LowPowerZero", "LowPowerEnable", 0u, 0}, NumberCase{"LowPowerOne", "LowPowerEnable", 1u, 1},
        NumberCase{"LowPowerMax", "LowPowerEnable", 100u, 100}, NumberCase{"LowPowerAbove", "LowPowerEnable", 101u, 0},
        NumberCase{"PsEnableAbove", "PsEnable", 101u, 0}, NumberCase{"RtsMax", "RtsThresh", 2347u, 2347},
        NumberCase{"RtsAbove", "RtsThresh", 2348u, 2347}, NumberCase{"FragBelow", "FragThresh", 255u, 2346},
        NumberCase{"FragMin", "FragThresh", 256u, 256}, NumberCase{"DelayBelow", "DelayInterruptSettings", 0x8305u, 0x8306},
        NumberCase{"DelayMax", "DelayInterruptSettings", 0xBAF0u, 0xBAF0},
        NumberCase{"IdleTimeBelow", "IdleTime", 59u, 300}, NumberCase{"IdleTimeText", "IdleTime", "3600", 3600},
        // 4-byte rows
        NumberCase{"PciLinkAbove", "PciLinkCtrl", 64u, 62}, NumberCase{"PciLinkMax", "PciLinkCtrl", 63u, 63},
        NumberCase{"LtrFull", "PciLtrLatency", 0xFFFFFFFFu, 0xFFFFFFFF},
        NumberCase{"BeaconLostBelow", "BeaconLostTime", 2u, 3}, NumberCase{"BeaconLostMax", "BeaconLostTime", 8u, 8},
        NumberCase{"TransmitBelow", "TransmitSetting", 1u, 0x36A15},
        NumberCase{"TlvSize", "TlvBufferSize", 0x2000u, 0x2000},
        // hexadecimal rows: text is read as hexadecimal
        NumberCase{"BaHexText", "BACapability", "7034021", 0x7034021},
        NumberCase{"BaHexPrefixed", "BACapability", "0x1F", 0x1F}, NumberCase{"BaBelow", "BACapability", 1u, 0x7034020},
        NumberCase{"BaBadText", "BACapability", "xyz", 0x7034020},
        NumberCase{"SoftApRateHex", "SoftAPForceMulticastRate", "ff", 0xFF}),
    [](const testing::TestParamInfo<NumberCase>& i) { return std::string(i.param.name); });

TEST_F(RegistryTest, AgeOutFieldAlwaysTakesScanAgeOutTime) {
    // Only the earlier row has a stored value, yet the field ends at 20: the later row is missing
    // from the store and still writes its default over the 50.
    ossim::ConfigSetInteger(Handle(), "BssidRepositTime", 50);
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.ScanAgeOutTime, 20u);

    ossim::ConfigSetInteger(Handle(), "ScanAgeOutTime", 600);
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.ScanAgeOutTime, 600u);
    EXPECT_EQ(adapter_->Registry.Working.ScanAgeOutTime, 600u);

    // One above the maximum. The field returns to the default 20 instead of keeping the 600 from
    // the read before, and the 50 still stored under "BssidRepositTime" does not show through.
    ossim::ConfigSetInteger(Handle(), "ScanAgeOutTime", 601);
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.ScanAgeOutTime, 20u);
}

TEST_F(RegistryTest, StringRowsAreCopiedTruncatedOrLeftEmpty) {
    ossim::ConfigSetString(Handle(), "SSID", "home-net");
    ossim::ConfigSetString(Handle(), "AdapScan", std::string(40, 'a'));   // capacity 32 bytes = 16 characters
    ossim::ConfigSetInteger(Handle(), "VendorDesc", 7);                   // not a string
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Slot(adapter_->Registry.Strings.Ssid), "home-net");
    EXPECT_EQ(Slot(adapter_->Registry.Strings.AdapScan), std::string(16, 'a'));
    // The 16 characters fill all 32 bytes, which leaves no room for a terminator. Users of a slot
    // must go by Length, as Slot() does.
    EXPECT_EQ(adapter_->Registry.Strings.AdapScan.String.MaximumLength, 32);
    EXPECT_EQ(Slot(adapter_->Registry.Strings.VendorDesc), "");
    // An unusable "VendorDesc" leaves its slot empty and the layer gets the built-in text. The
    // length below counts the terminator: 27 characters plus 1.
    EXPECT_EQ(Str(layer_->VendorDescription), "IEEE 802.11n Wireless Card.");
    EXPECT_EQ(layer_->VendorDescriptionLength, 28);

    // Every read starts from empty strings.
    ossim::ConfigRemove(Handle(), "SSID");
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Slot(adapter_->Registry.Strings.Ssid), "");
}

TEST_F(RegistryTest, WepKeysAreNeitherKeptNorTraced) {
    // Full tracing is switched on before the read, so that a trace line carrying key text would
    // show up in TraceLines() below.
    ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_VERBOSE);
    ossim::ConfigSetString(Handle(), "WEPKey1", "s3cr3tk3y0001");
    ossim::ConfigSetString(Handle(), "WEPKey4", "0123456789");
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    // The read succeeds and the rows exist, but the slots stay empty, unlike "SSID", whose text is
    // copied.
    EXPECT_EQ(Slot(adapter_->Registry.Strings.WepKey1), "");
    EXPECT_EQ(Slot(adapter_->Registry.Strings.WepKey4), "");
    // Not anywhere in the adapter block, in either character width.
    const std::string image((const char*)adapter_, sizeof(ADAPTER_BLOCK));
    const std::u16string wide = u"s3cr3t";
    // Searches for just the start of the key, so a truncated copy is found too. The image was
    // built with an explicit size, so zero bytes in the block do not end the search early.
    EXPECT_EQ(image.find("s3cr3t"), std::string::npos);
    // The same search for 16-bit characters: the wide text is viewed as raw bytes, two per
    // character, in the host's byte order.
    EXPECT_EQ(image.find(std::string((const char*)wide.data(), wide.size() * 2)), std::string::npos);
    for (const auto& line : ossim::TraceLines()) {
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find("0123456789"), std::string::npos) << line;
    }
    // The level is set by a free function, not through the fixture's adapter, so the test puts it
    // back itself.
    ossim::SetTraceLevel(0, TRACE_LEVEL_NONE);
}

TEST_F(RegistryTest, VendorDescriptionAndWpsName) {
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Str(adapter_->Registry.Working.WpsDeviceName), "Tervan Client");
    // The length includes the terminator: 13 characters plus 1. The name cut to 32 characters
    // below gives 33 in the same way.
    EXPECT_EQ(adapter_->Registry.Working.WpsDeviceNameLength, 14);

    ossim::ConfigSetString(Handle(), "VendorDesc", "KQ5210 Wireless");
    ossim::ConfigSetString(Handle(), "WPSDevName", std::string(40, 'n'));
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Str(layer_->VendorDescription), "KQ5210 Wireless");
    EXPECT_EQ(layer_->VendorDescriptionLength, 16);
    EXPECT_EQ(Str(adapter_->Registry.Working.WpsDeviceName), std::string(32, 'n'));
    EXPECT_EQ(adapter_->Registry.Working.WpsDeviceNameLength, 33);
}

struct CountryCase {
    const char* name;
    // A null pointer stores nothing at all, while "" stores an empty value. Both must end in the
    // fallback.
    const char* text;   // nullptr: missing
    char first, second;
};
class RegistryCountry : public RegistryTest, public testing::WithParamInterface<CountryCase> {};

// Only the first two characters count, and they are raised to upper case: "jp" gives JP and "DE-x"
// gives DE. If either is not a letter the whole pair is replaced, so "j1" becomes US and not a
// mix. The raw copy and the working copy must agree.
TEST_P(RegistryCountry, DecodesTwoLettersElseUnitedStates) {
    const CountryCase& c = GetParam();
    if (c.text != nullptr) ossim::ConfigSetString(Handle(), "CountryRegionString", c.text);
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.CountryCode[0], (UCHAR)c.first);
    EXPECT_EQ(adapter_->Registry.CountryCode[1], (UCHAR)c.second);
    EXPECT_EQ(adapter_->Registry.Working.CountryCode[0], (UCHAR)c.first);
    EXPECT_EQ(adapter_->Registry.Working.CountryCode[1], (UCHAR)c.second);
}

INSTANTIATE_TEST_SUITE_P(Codes, RegistryCountry,
                         testing::Values(CountryCase{"LowerJp", "jp", 'J', 'P'}, CountryCase{"UpperDeLonger", "DE-x", 'D', 'E'},
                                         CountryCase{"LetterDigit", "j1", 'U', 'S'}, CountryCase{"OneLetter", "j", 'U', 'S'},
                                         CountryCase{"Missing", nullptr, 'U', 'S'}, CountryCase{"Empty", "", 'U', 'S'}),
                         [](const testing::TestParamInfo<CountryCase>& i) { return std::string(i.param.name); });

TEST_F(RegistryTest, MissingCountrySelectsTheUsKey) {
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    // The key packs the first letter into the high byte: 'U' is 0x55 and 'S' is 0x53, giving
    // 0x5553. A missing value and a stored "us" must lead to the same key.
    EXPECT_EQ(KQ_COUNTRY_KEY(adapter_->Registry.CountryCode), 0x5553);
    ossim::ConfigSetString(Handle(), "CountryRegionString", "us");
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(KQ_COUNTRY_KEY(adapter_->Registry.CountryCode), 0x5553);
}

struct MacCase {
    const char* name;
    const char* text;
    bool accepted;
};
class RegistryMac : public RegistryTest, public testing::WithParamInterface<MacCase> {};

// Twelve digits make an address, with or without dashes and in either case. A thirteenth digit is
// ignored, but ten digits, eleven characters or fourteen digits reject the whole text.
TEST_P(RegistryMac, NetworkAddressForms) {
    ossim::ConfigSetString(Handle(), "NetworkAddress", GetParam().text);
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    const UCHAR expected[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x5A};
    // A rejected address must leave all six bytes at zero, not the part that could be parsed, with
    // ConfiguredAddress at 0.
    const UCHAR zero[6] = {};
    EXPECT_EQ(adapter_->Registry.Working.ConfiguredAddress, GetParam().accepted ? 1 : 0);
    EXPECT_EQ(std::memcmp(adapter_->Registry.Working.CurrentMacAddress, GetParam().accepted ? expected : zero, 6), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, RegistryMac,
                         testing::Values(MacCase{"Dashed", "00-11-22-33-44-5a", true},
                                         MacCase{"Plain", "00112233445A", true},
                                         MacCase{"ThirteenDigits", "00112233445A7", true},
                                         MacCase{"TenDigits", "0011223344", false},
                                         MacCase{"ElevenCharacters", "0011223344-", false},
                                         MacCase{"FourteenDigits", "00112233445A77", false}),
                         [](const testing::TestParamInfo<MacCase>& i) { return std::string(i.param.name); });

struct PhyCase {
    int currPhyMode;     // -1: missing
    int wirelessMode;    // -1: missing
    UCHAR expected;
};
class RegistryPhy : public RegistryTest, public testing::WithParamInterface<PhyCase> {};

// "CurrPhyMode" 0 or missing gives mode 11, 1 gives 6, and 2 lets the stored "WirelessMode"
// through, so {2, 3} gives 3. The value 3 gives 11 again, whatever "WirelessMode" holds.
TEST_P(RegistryPhy, CurrPhyModeSelectsTheWirelessMode) {
    const PhyCase& c = GetParam();
    if (c.currPhyMode >= 0) ossim::ConfigSetInteger(Handle(), "CurrPhyMode", (uint32_t)c.currPhyMode);
    if (c.wirelessMode >= 0) ossim::ConfigSetInteger(Handle(), "WirelessMode", (uint32_t)c.wirelessMode);
    PPORT_BLOCK port = MakePort0();
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.WirelessMode, c.expected);
    EXPECT_EQ(adapter_->Registry.Working.PhyMode, c.expected);
    // A port-0 mode of 0 becomes 11 without the chip's 2.4 GHz capability.
    const UCHAR portMode = c.expected == 0 ? 11 : c.expected;
    EXPECT_EQ(port->WirelessMode, portMode);
    // HT starts at mode 5 and VHT at 11: mode 6 has HT only and mode 3 has neither. For a registry
    // mode of 0 the port runs at 11 and so has both, while the registry fields keep 0.
    EXPECT_EQ(port->HtCapable, portMode >= 5 ? 1 : 0);
    EXPECT_EQ(port->VhtCapable, portMode >= 11 ? 1 : 0);
    FreePort0();
}

INSTANTIATE_TEST_SUITE_P(Modes, RegistryPhy,
                         testing::Values(PhyCase{-1, -1, 11}, PhyCase{0, 5, 11}, PhyCase{1, 5, 6}, PhyCase{2, 5, 5},
                                         PhyCase{2, 3, 3}, PhyCase{2, 0, 0}, PhyCase{3, 4, 11}),
                         [](const testing::TestParamInfo<PhyCase>& i) {
                             // The +1 keeps a minus sign out of the test name, where it is not
                             // allowed: {-1, -1} becomes Curr0Mode0 and {2, 3} becomes Curr3Mode4.
                             return "Curr" + std::to_string(i.param.currPhyMode + 1) + "Mode" +
                                    std::to_string(i.param.wirelessMode + 1);
                         });

TEST_F(RegistryTest, Port0TakesItsCopiesAndHtFields) {
    ossim::ConfigSetInteger(Handle(), "DisableTxRxLdpc", 1);
    ossim::ConfigSetInteger(Handle(), "Channel", 36);
    ossim::ConfigSetInteger(Handle(), "WMMCapable", 0);
    ossim::ConfigSetString(Handle(), "CountryRegionString", "jp");
    // Low byte 0xC8 (capped to 100), bits 19-21 = 5, bit 22, bit 23, bits 24-25 = 3.
    ossim::ConfigSetString(Handle(), "BACapability", "3E800C8");
    ossim::ConfigSetInteger(Handle(), "OpMode", 1);
    // On its own this value turns the radio off, so the radio check at the end shows that "OpMode"
    // 1 takes precedence.
    ossim::ConfigSetInteger(Handle(), "Radio", 1);
    PPORT_BLOCK port = MakePort0();
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->Cfg.DisableTxRxLdpc, 1);
    EXPECT_EQ(port->Channel, 36);
    EXPECT_EQ(port->Cfg.WmmCapable, 0);
    EXPECT_EQ(port->Cfg.CountryCode[0], 'J');
    // The low byte 0xC8 is 200, above the cap, so the port's copy holds 100.
    EXPECT_EQ(port->Cfg.BaCapability & 0xFF, 100u);
    // Mask 0x1C covers bits 2-4, where the 5 from bits 19-21 appears as 0x14, in all three
    // entries.
    for (int i = 0; i < 3; i++) EXPECT_EQ(port->AmpduParameters[i] & 0x1C, 5 << 2) << i;
    // The 3 from bits 24-25 lands in the two lowest bits, below the field just checked.
    EXPECT_EQ(port->AmpduParameters[0] & 0x03, 3);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(port->HtCapabilityInfo[i] & 0x0C, 3 << 2) << i;
        EXPECT_EQ(port->HtCapabilityInfo[i] & 0x800, 0x800) << i;
    }
    EXPECT_EQ(port->HtCapabilityInfo[0] & 0x400, 0x400);
    // The two entries differ on purpose here: bit 10 is set in the first and must stay clear in
    // the second.
    EXPECT_EQ(port->HtCapabilityInfo[1] & 0x400, 0);
    // "OpMode" 1: access-point sub-mode and the radio on whatever "Radio" says.
    EXPECT_EQ(port->SubMode, (ULONG)PORT_SUBTYPE_AP_BY_OPMODE);
    EXPECT_EQ(adapter_->Registry.Working.SoftwareRadioOn, 1);
    EXPECT_EQ(adapter_->AdapterMode, 1u);
    FreePort0();
}

TEST_F(RegistryTest, RadioAndWmmAndMultipleIrp) {
    ossim::ConfigSetInteger(Handle(), "Radio", 1);
    ossim::ConfigSetInteger(Handle(), "WMMCapable", 1);
    ossim::ConfigSetInteger(Handle(), "MultipleIRP", 0);
    PPORT_BLOCK port = MakePort0();
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    // "Radio" 1 means off as long as "OpMode" is at its default of 0.
    EXPECT_EQ(adapter_->Registry.Working.SoftwareRadioOn, 0);
    EXPECT_EQ(port->Cfg.WmmCapable, 1);
    EXPECT_EQ(layer_->MultipleIrp, 0u);
    // The layer keeps the setting as read and a number derived from it: 0 gives 1, and 1 gives 5
    // after the second read.
    EXPECT_EQ(layer_->MultipleIrpDerived, 1);
    ossim::ConfigSetInteger(Handle(), "MultipleIRP", 1);
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(layer_->MultipleIrpDerived, 5);
    FreePort0();
}

TEST_F(RegistryTest, WscVersionAndTestbedBits) {
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);   // defaults: version 0x20, testbed 8
    EXPECT_EQ(adapter_->Registry.Working.WscVersion, 0x20);
    EXPECT_EQ(adapter_->Registry.Working.Wsc20Testbed, 8u);

    // Version 16 adds bit 4 to the testbed value, so the default 8 becomes 12.
    ossim::ConfigSetInteger(Handle(), "WSCVersion2", 16);
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.Working.WscVersionRead, 16);
    EXPECT_EQ(adapter_->Registry.Working.Wsc20Testbed, 8u | 4u);

    // Testbed 1 takes over: the version becomes 0x57, and bit 4 is not added although version 16
    // is still stored.
    ossim::ConfigSetInteger(Handle(), "WSC20Testbed", 1);
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.Working.WscVersion, 0x57);
    EXPECT_EQ(adapter_->Registry.Working.Wsc20Testbed, 1u);
}

TEST_F(RegistryTest, OpenFailureAndNullHandleReadNothing) {
    ossim::ConfigSetInteger(Handle(), "Channel", 6);
    // The injected result applies to the next open only. That is why the last read of this test
    // succeeds without any reset.
    ossim::ConfigFailNextOpen(Handle(), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(Read(), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(ossim::ConfigReadCount(Handle()), 0);
    // Zero, not the row's default of 1: when the store cannot be opened, the defaults are not
    // applied either.
    EXPECT_EQ(adapter_->Registry.Channel, 0);

    ossim::ConfigFailNextOpen(Handle(), NDIS_STATUS_SUCCESS);   // success with a NULL handle
    // The caller gets success although nothing was read, so the status alone does not tell that
    // the settings are filled.
    EXPECT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ossim::ConfigReadCount(Handle()), 0);
    EXPECT_EQ(adapter_->Registry.Channel, 0);

    EXPECT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.Channel, 6);
}

// \REGISTRY\MACHINE is the kernel's name for the local machine hive. This key is separate from the
// adapter's configuration store.
const char* const kAutologger = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\WMI\\Autologger\\KQXWLFW";

TEST_F(RegistryTest, FirmwareLogValueFromTheAutologgerKey) {
    // A missing key is no error: the read still succeeds and the flag stays 0.
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->FwToHost, 0u);

    ossim::RegistrySetDword(kAutologger, "FWToHost", 1);
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->FwToHost, 1u);
    // No block with this tag may remain after the reads, so the lookup's temporary memory has been
    // returned.
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_HOST_REGISTRY).blocks, 0);
}

TEST_F(RegistryTest, HostValueCopiesAtMostFourBytes) {
    ULONG v = 0xAAAAAAAA;
    ossim::RegistrySetBinary("\\REGISTRY\\MACHINE\\K", "Long", {1, 2, 3, 4, 5, 6, 7, 8});
    ossim::RegistrySetBinary("\\REGISTRY\\MACHINE\\K", "Short", {9});
    EXPECT_EQ(GetHostRegistryValue(u"\\REGISTRY\\MACHINE\\K", u"Long", &v), STATUS_SUCCESS);
    // The first four of the eight stored bytes, taken as a little-endian number; the rest is
    // dropped.
    EXPECT_EQ(v, 0x04030201u);
    EXPECT_EQ(GetHostRegistryValue(u"\\REGISTRY\\MACHINE\\K", u"Short", &v), STATUS_SUCCESS);
    // The one stored byte must replace the whole number. Had only the low byte been written, the
    // earlier value would show as 0x04030209.
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(GetHostRegistryValue(u"\\REGISTRY\\MACHINE\\K", u"Absent", &v), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(GetHostRegistryValue(u"\\REGISTRY\\MACHINE\\None", u"Long", &v), STATUS_OBJECT_NAME_NOT_FOUND);
    // Neither failed lookup, for a missing value or a missing key, touches the caller's variable.
    EXPECT_EQ(v, 9u);

    // Makes the first allocation with this tag fail. The fired count below proves that the lookup
    // really reached it.
    const int id = ossim::FailAllocation(1, KQ_TAG_HOST_REGISTRY);
    EXPECT_EQ(GetHostRegistryValue(u"\\REGISTRY\\MACHINE\\K", u"Long", &v), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ossim::FiredCount(id), 1);
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_HOST_REGISTRY).blocks, 0);
}

TEST_F(RegistryTest, WritesLandInTheStore) {
    NDIS_CONFIGURATION_OBJECT o = {};
    // NDIS identifies the structure by type, revision and size in its header, so the three must be
    // filled in to match before the open.
    o.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    o.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    o.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    o.NdisHandle = Handle();
    NDIS_HANDLE h = nullptr;
    ASSERT_EQ(NdisOpenConfigurationEx(&o, &h), NDIS_STATUS_SUCCESS);
    NDIS_STRING keyword;
    RtlInitUnicodeString(&keyword, u"Radio");
    NDIS_CONFIGURATION_PARAMETER p = {};
    // Written as text although "Radio" is a numeric row; the read at the end has to convert it.
    p.ParameterType = NdisParameterString;
    RtlInitUnicodeString(&p.ParameterData.StringData, u"1");
    // Starts as a failure, so the check only passes if the write call stores its status here.
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    NdisWriteConfiguration(&st, h, &keyword, &p);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    NdisCloseConfiguration(h);
    // Asked for in lower case although it was written as "Radio": the store matches keywords
    // without regard to case.
    EXPECT_EQ(ossim::ConfigGetString(Handle(), "radio"), "1");
    // The driver reads it back as its number.
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.Radio, 1);
    EXPECT_EQ(adapter_->Registry.Working.SoftwareRadioOn, 0);
}

}  // namespace
