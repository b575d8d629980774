// The P2P attribute parser and the WPS element reader on literal elements:
// what each attribute gives, the lengths that are refused, the bounds of
// the element and of the area (inputs sit in buffers of their exact size, so
// a read past them shows under ASan), several elements and the long form.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Common/p2p/P2pIe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so a test can write literal header bytes and helper results side by
// side in one braced list.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The length byte counts the OUI and its type (4 bytes) plus the attributes, not the two header
// bytes. A status attribute of 4 bytes gives length 8 and an element of 10 bytes. One byte holds
// at most 255, so the attributes may take up to 251 bytes.
Bytes P2pIe(const Bytes& attributes) {
    return Concat({{0xDD, (uint8_t)(4 + attributes.size()), 0x50, 0x6F, 0x9A, 0x09}, attributes});
}
Bytes WpsIe(const Bytes& attributes) {
    return Concat({{0xDD, (uint8_t)(4 + attributes.size()), 0x00, 0x50, 0xF2, 0x04}, attributes});
}
// A P2P attribute carries its length low byte first: a 6-byte body gives id, 6, 0. The WPS
// attributes written out in the tests below are the other way round, with type and length high
// byte first.
Bytes Attr(uint8_t id, const Bytes& body) {
    return Concat({{id, (uint8_t)body.size(), (uint8_t)(body.size() >> 8)}, body});
}
// Eight bytes: category and sub-category as 16-bit big-endian numbers around the OUI and its type.
// Type(0x0A, 5) is 00 0A 00 50 F2 04 00 05.
Bytes Type(uint8_t category, uint8_t sub) { return {0x00, category, 0x00, 0x50, 0xF2, 0x04, 0x00, sub}; }
Bytes Name(const char* s) { return Bytes(s, s + strlen(s)); }

// Every output, preset to a marker so that an untouched one shows.
struct Outputs {
    USHORT passwordId = 0xEEEE, configMethods = 0xEEEE, wpsConfigMethods = 0xEEEE;
    UCHAR groupCap = 0xEE, deviceCap = 0xEE, nameLength = 0xEE, ssidLength = 0xEE, secondaryCount = 0xEE;
    UCHAR listen = 0xEE, operating = 0xEE, intent = 0xEE, status = 0xEE, invitation = 0xEE;
    UCHAR name[32], address[6], iface[6], bssid[6], ssid[32], primary[8], secondary[32];
    // Preset to zero rather than to the marker, so an unfilled tail reads as zeros. The size, 59,
    // is also the capacity handed to the parser.
    std::vector<UCHAR> channels = std::vector<UCHAR>(59, 0);
    P2P_IE_PARSE_OUTPUTS o = {};

    // The table o points into this very object and into the channels buffer. A copy would still
    // point at the original's members, and resizing channels would leave its pointer dangling.
    Outputs() {
        memset(name, 0xEE, sizeof name);
        memset(address, 0xEE, sizeof address);
        memset(iface, 0xEE, sizeof iface);
        memset(bssid, 0xEE, sizeof bssid);
        memset(ssid, 0xEE, sizeof ssid);
        memset(primary, 0xEE, sizeof primary);
        memset(secondary, 0xEE, sizeof secondary);
        // The pointers are matched to the structure by position alone. Several share a type, so
        // two swapped entries would still compile and only send values to the wrong member.
        o = {&passwordId, &groupCap,  &deviceCap,     &name[0],      &nameLength,        &address[0],
             &iface[0],   &bssid[0],  &ssidLength,    &ssid[0],      &configMethods,     &wpsConfigMethods,
             &primary[0], &secondaryCount, &secondary[0], &listen, &operating, channels.data(),
             (ULONG)channels.size(), &intent, &status, &invitation};
    }
    // Earlier results are not reset, so a case that looks for untouched markers needs an Outputs
    // of its own.
    void Parse(const Bytes& area, UCHAR takeWpsName = 0) {
        // An exact-size copy: nothing past the area is readable.
        std::unique_ptr<UCHAR[]> copy(new UCHAR[area.size() ? area.size() : 1]);
        // An empty vector may have a null data pointer, so the copy is skipped. The parser still
        // gets a non-null pointer, with length 0.
        if (!area.empty()) memcpy(copy.get(), area.data(), area.size());
        P2pParseIeAttributes(copy.get(), (ULONG)area.size(), takeWpsName, &o);
    }
    Bytes Address() const { return Bytes(address, address + 6); }
};

// Two different addresses, so a value that lands in the wrong output, or replaces one it should
// not, can be told apart.
const Bytes kPeer = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const Bytes kOther = {0x02, 0x99, 0x99, 0x99, 0x99, 0x02};

TEST(P2pParse, FixedAttributesAndTheirLengths) {
    Outputs o;
    // Attribute 2 holds the device byte before the group byte. In attributes 6 and 17 the channel
    // is the fifth byte, after three country bytes and the class: 'G', 'L', 4, 81, 6 gives 6.
    o.Parse(P2pIe(Concat({Attr(0, {0x07}), Attr(2, {0x25, 0x0B}), Attr(4, {0x1F}), Attr(6, {'G', 'L', 4, 81, 6}),
                          Attr(7, kOther), Attr(9, kPeer), Attr(17, {'G', 'L', 4, 115, 36}), Attr(18, {0x01})})));
    EXPECT_EQ(o.status, 0x07);
    EXPECT_EQ(o.deviceCap, 0x25);
    EXPECT_EQ(o.groupCap, 0x0B);
    // The intent byte is handed out as received, with the tie-breaker still in bit 0: 0x1F is
    // intent 15 with the bit set.
    EXPECT_EQ(o.intent, 0x1F);
    EXPECT_EQ(o.listen, 6);
    EXPECT_EQ(o.operating, 36);
    EXPECT_EQ(Bytes(o.bssid, o.bssid + 6), kOther);
    EXPECT_EQ(Bytes(o.iface, o.iface + 6), kPeer);
    EXPECT_EQ(o.invitation, 0x01);

    // Each with a wrong length is skipped without touching its output, and
    // the walk goes on to the next.
    Outputs w;
    // The last attribute repeats id 0 with a correct length and another value. A status of 0x09
    // thus proves both that the two-byte one was passed over and that the walk survived every bad
    // length between.
    w.Parse(P2pIe(Concat({Attr(0, {0x07, 0}), Attr(2, {0x25}), Attr(3, {1, 2, 3, 4, 5}), Attr(4, {}),
                          Attr(6, {'G', 'L', 4, 6}), Attr(7, {1}), Attr(9, {1, 2, 3, 4, 5, 6, 7}),
                          Attr(17, {'G', 'L', 4, 115, 36, 0}), Attr(18, {1, 1}), Attr(0, {0x09})})));
    EXPECT_EQ(w.status, 0x09);
    EXPECT_EQ(w.deviceCap, 0xEE);
    EXPECT_EQ(w.groupCap, 0xEE);
    EXPECT_EQ(w.Address(), Bytes(6, 0xEE));
    EXPECT_EQ(w.intent, 0xEE);
    EXPECT_EQ(w.listen, 0xEE);
    EXPECT_EQ(w.operating, 0xEE);
    EXPECT_EQ(w.bssid[0], 0xEE);
    EXPECT_EQ(w.iface[0], 0xEE);
    EXPECT_EQ(w.invitation, 0xEE);
}

TEST(P2pParse, DeviceInfo) {
    // Offsets in the body: address at 0, config methods at 6 (big-endian), primary type at 8,
    // secondary count at 16, secondary types from 17. With two of them the name's header is at 17
    // + 16 = 33 and its text at 37.
    const Bytes info = Concat({kPeer, {0x01, 0x88}, Type(0x0A, 5), {2}, Type(1, 1), Type(1, 2),
                               {0x10, 0x11, 0x00, 6}, Name("peer-a")});
    Outputs o;
    o.Parse(P2pIe(Attr(13, info)));
    EXPECT_EQ(o.Address(), kPeer);
    EXPECT_EQ(o.configMethods, 0x0188);
    EXPECT_EQ(Bytes(o.primary, o.primary + 8), Type(0x0A, 5));
    EXPECT_EQ(o.secondaryCount, 2);
    EXPECT_EQ(Bytes(o.secondary, o.secondary + 16), Concat({Type(1, 1), Type(1, 2)}));
    EXPECT_EQ(o.nameLength, 6);
    EXPECT_EQ(Bytes(o.name, o.name + 6), Name("peer-a"));

    // Six secondary types: four are kept, the name is found behind all six.
    Bytes six;
    for (uint8_t i = 1; i <= 6; i++) six = Concat({six, Type(1, i)});
    Outputs m;
    // The name's header sits at 17 + 6 * 8 = 65. If the parser stepped over only the four types it
    // keeps, it would look at 49, inside the fifth type, and find no name.
    m.Parse(P2pIe(Attr(13, Concat({kPeer, {0x00, 0x80}, Type(0x0A, 5), {6}, six, {0x10, 0x11, 0x00, 3},
                                    Name("six")}))));
    // The count given out is the number kept, not the 6 in the attribute, because the caller's
    // array of 32 bytes has room for four types of 8.
    EXPECT_EQ(m.secondaryCount, 4);
    EXPECT_EQ(Bytes(m.secondary, m.secondary + 32), Bytes(six.begin(), six.begin() + 32));
    EXPECT_EQ(m.nameLength, 3);

    struct Row {
        const char* name;
        Bytes body;
    };
    // Each body is good up to its name. The second claims 9 name bytes where 5 follow; the last
    // claims 9 secondary types, which puts the name at 17 + 72 = 89 in a body of 24 bytes.
    const Row unnamed[] = {
        {"name longer than 32", Concat({kPeer, {0, 0x80}, Type(0x0A, 5), {0}, {0x10, 0x11, 0x00, 33},
                                        Bytes(33, 'n')})},
        {"name past the attribute", Concat({kPeer, {0, 0x80}, Type(0x0A, 5), {0}, {0x10, 0x11, 0x00, 9},
                                            Name("short")})},
        {"not a name type", Concat({kPeer, {0, 0x80}, Type(0x0A, 5), {0}, {0x10, 0x12, 0x00, 3}, Name("abc")})},
        {"secondary count points past the attribute", Concat({kPeer, {0, 0x80}, Type(0x0A, 5), {9},
                                                              {0x10, 0x11, 0x00, 3}, Name("abc")})},
    };
    for (const Row& r : unnamed) {
        Outputs u;
        u.Parse(P2pIe(Attr(13, r.body)));
        EXPECT_EQ(u.nameLength, 0xEE) << r.name;
        EXPECT_EQ(u.name[0], 0xEE) << r.name;
        // The address is still delivered: a bad name costs only the name, not the fields in front
        // of it.
        EXPECT_EQ(u.Address(), kPeer) << r.name;
    }
}

TEST(P2pParse, ChannelListIntoTheCallersArray) {
    // 60 channels in one entry (classes are dropped): the first 59 are kept.
    Bytes channels;
    for (uint8_t i = 1; i <= 60; i++) channels.push_back(i);
    Bytes body = Concat({{'G', 'L', 4, 81, 3, 1, 6, 11, 115, 60}, channels});
    Outputs o;
    o.Parse(P2pIe(Attr(11, body)));
    // The first entry gives 3 channels, which leaves room for 56 of the second entry's 60: 3 + 56
    // = 59. The copy stops at the caller's capacity in the middle of an entry.
    Bytes want = Concat({{1, 6, 11}, Bytes(channels.begin(), channels.begin() + 56)});
    EXPECT_EQ(o.channels, want);

    // Too short (5 bytes or less): nothing; an entry count past the
    // attribute: the channels inside it.
    Outputs s;
    s.Parse(P2pIe(Attr(11, {'G', 'L', 4, 81, 1})));
    EXPECT_EQ(s.channels, Bytes(59, 0));
    Outputs t;
    t.Parse(P2pIe(Attr(11, {'G', 'L', 4, 81, 9, 1, 6})));
    // The entry claims 9 channels but only 2 bytes remain, so the third slot keeps its zero.
    EXPECT_EQ(Bytes(t.channels.begin(), t.channels.begin() + 3), (Bytes{1, 6, 0}));
}

TEST(P2pParse, GroupId) {
    Outputs o;
    // The SSID has no length field of its own: it is whatever follows the address, here 15 - 6 = 9
    // bytes.
    o.Parse(P2pIe(Attr(15, Concat({kPeer, Name("DIRECT-ab")}))));
    EXPECT_EQ(o.ssidLength, 9);
    EXPECT_EQ(Bytes(o.ssid, o.ssid + 9), Name("DIRECT-ab"));
    EXPECT_EQ(o.Address(), kPeer);
    // A Device ID seen first keeps its address.
    Outputs d;
    d.Parse(P2pIe(Concat({Attr(3, kOther), Attr(15, Concat({kPeer, Name("DIRECT-ab")}))})));
    EXPECT_EQ(d.Address(), kOther);
    EXPECT_EQ(d.ssidLength, 9);
    // Length 39 (a 33-byte SSID) and length 6 (none) are ignored.
    for (size_t n : {33u, 0u}) {
        Outputs x;
        x.Parse(P2pIe(Attr(15, Concat({kPeer, Bytes(n, 's')}))));
        EXPECT_EQ(x.ssidLength, 0xEE) << n;
        EXPECT_EQ(x.Address(), Bytes(6, 0xEE)) << n;
    }
}

TEST(P2pParse, BoundsOfElementsAndArea) {
    struct Row {
        const char* name;
        Bytes area;
        UCHAR status;
    };
    const Bytes status = Attr(0, {0x05});
    const Bytes whole = P2pIe(status);
    // The status alone tells how far the walk came. In the fourth row the element's length 7 ends
    // right behind the attribute's header, so the value 5 lies outside. In the fifth, attribute 2
    // claims 9 bytes where 5 are left, and the good status behind it is lost. In the long form the
    // length is low byte first: 08 00 is 8, while 00 01 is 256 and runs past the area.
    const Row rows[] = {
        {"empty area", {}, 0xEE},
        {"one byte", {0xDD}, 0xEE},
        {"element past the area", Bytes(whole.begin(), whole.end() - 1), 0xEE},
        {"attribute past its element, though inside the area",
         Concat({{0xDD, 4 + 3, 0x50, 0x6F, 0x9A, 0x09}, status, Bytes(4, 0)}), 0xEE},
        {"attribute after one that runs past is not read",
         Concat({{0xDD, 4 + 4 + 4, 0x50, 0x6F, 0x9A, 0x09}, {2, 9, 0, 0}, status}), 0xEE},
        {"other elements are skipped", Concat({{0, 3, 'a', 'b', 'c'}, {0xDD, 4, 0x00, 0x10, 0x18, 0x02}, P2pIe(status)}),
         0x05},
        {"a P2P OUI in an element that is not vendor specific", Concat({{0x30, 8, 0x50, 0x6F, 0x9A, 0x09}, status}),
         0xEE},
        {"an element too short for an OUI", Concat({{0xDD, 2, 0x50, 0x6F}, P2pIe(status)}), 0x05},
        {"a later element overwrites an earlier one", Concat({P2pIe(Attr(0, {0x01})), P2pIe(status)}), 0x05},
        {"long form: two length bytes, then the OUI, ends the walk",
         Concat({{0xDD, 4 + 4, 0x00, 0x50, 0x6F, 0x9A, 0x09}, status, {0}, P2pIe(Attr(0, {0x01}))}), 0x05},
        {"long form running past the area", Concat({{0xDD, 0x00, 0x01, 0x50, 0x6F, 0x9A, 0x09}, status}), 0xEE},
    };
    for (const Row& r : rows) {
        Outputs o;
        o.Parse(r.area);
        EXPECT_EQ(o.status, r.status) << r.name;
    }
}

TEST(P2pParse, WpsElementInTheArea) {
    // Types 0x104A, 0x1012 (password id), 0x1008 (config methods) and 0x1011 (name), each followed
    // by a two-byte length.
    const Bytes wps = WpsIe(Concat({{0x10, 0x4A, 0x00, 0x01, 0x10}, {0x10, 0x12, 0x00, 0x02, 0x00, 0x04},
                                    {0x10, 0x08, 0x00, 0x02, 0x01, 0x88}, {0x10, 0x11, 0x00, 0x04}, Name("wps!")}));
    Outputs o;
    o.Parse(Concat({wps, P2pIe(Attr(0, {0}))}));
    EXPECT_EQ(o.passwordId, 0x0004);
    EXPECT_EQ(o.wpsConfigMethods, 0x0188);
    // The WPS config methods have an output of their own; this one is filled from Device Info,
    // which the area lacks.
    EXPECT_EQ(o.configMethods, 0xEEEE);
    EXPECT_EQ(o.nameLength, 0xEE) << "the WPS name only when asked for";
    Outputs n;
    n.Parse(wps, 1);
    EXPECT_EQ(n.nameLength, 4);
    EXPECT_EQ(Bytes(n.name, n.name + 4), Name("wps!"));
}

// Runs the reader on an exact-size copy. An empty element stands for an absent one and is passed
// as a null pointer, and a null output pointer means that the value is not wanted.
BOOLEAN ReadWps(const Bytes& element, USHORT* password, USHORT* methods, UCHAR* name, UCHAR* nameLength,
                UCHAR* selected, UCHAR* counter, UCHAR* types) {
    std::unique_ptr<UCHAR[]> copy(new UCHAR[element.size() ? element.size() : 1]);
    if (!element.empty()) memcpy(copy.get(), element.data(), element.size());
    return P2PParseWPSIE(element.empty() ? nullptr : copy.get(), (USHORT)element.size(), password, methods, name,
                         nameLength, selected, counter, types);
}

TEST(P2pWps, RequestedDeviceTypesUpToFive) {
    Bytes attrs;
    for (uint8_t i = 1; i <= 6; i++) attrs = Concat({attrs, {0x10, 0x6A, 0x00, 0x08}, Type(1, i)});
    // Placed behind all six types, so that selected becoming 1 shows the walk going on after the
    // fifth type filled the list.
    attrs = Concat({attrs, {0x10, 0x41, 0x00, 0x01, 0x01}});
    // Room for six types, one more than is kept: a sixth would land in bytes 40 to 47 and show
    // there instead of running off the array.
    UCHAR types[48];
    memset(types, 0xEE, sizeof types);
    UCHAR counter = 0xEE, selected = 0;
    EXPECT_TRUE(ReadWps(WpsIe(attrs), nullptr, nullptr, nullptr, nullptr, &selected, &counter, types));
    EXPECT_EQ(counter, 5);
    Bytes five;
    for (uint8_t i = 1; i <= 5; i++) five = Concat({five, Type(1, i)});
    EXPECT_EQ(Bytes(types, types + 40), five);
    EXPECT_EQ(Bytes(types + 40, types + 48), Bytes(8, 0xEE));
    EXPECT_EQ(selected, 1);
}

TEST(P2pWps, PrimaryTypeOnlyWithoutACounter) {
    Bytes e = WpsIe(Concat({{0x10, 0x54, 0x00, 0x08}, Type(0x0A, 5)}));
    UCHAR types[40] = {};
    UCHAR counter = 0;
    EXPECT_TRUE(ReadWps(e, nullptr, nullptr, nullptr, nullptr, nullptr, &counter, types));
    // Byte 1 is looked at because byte 0 of a type is zero in any case, while byte 1 would hold
    // the category 0x0A had the type been stored.
    EXPECT_EQ(types[1], 0);
    EXPECT_TRUE(ReadWps(e, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, types));
    EXPECT_EQ(Bytes(types, types + 8), Type(0x0A, 5));
}

TEST(P2pWps, WhatIsNotAWellFormedElement) {
    USHORT methods = 0xEEEE;
    UCHAR name[32], nameLength = 0xEE;
    struct Row {
        const char* name;
        Bytes element;
        bool result;
        USHORT methods;
        UCHAR nameLength;
    };
    // The name length is set to 0 even when the reader returns false, whereas the methods keep
    // their marker until a value is read. False is for input that is not a WPS element; once the
    // header fits, broken contents merely end the walk and the answer stays true.
    const Row rows[] = {
        {"absent", {}, false, 0xEEEE, 0},
        {"shorter than 6", {0xDD, 3, 0x00, 0x50, 0xF2}, false, 0xEEEE, 0},
        {"not vendor specific", {0x30, 4, 0x00, 0x50, 0xF2, 0x04}, false, 0xEEEE, 0},
        {"another OUI type", {0xDD, 4, 0x00, 0x50, 0xF2, 0x02}, false, 0xEEEE, 0},
        {"shorter than 10: true, nothing read", {0xDD, 7, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x08, 0x00}, true, 0xEEEE, 0},
        {"a body past the element ends the walk", WpsIe({0x10, 0x08, 0x00, 0x04, 0x01, 0x88}), true, 0xEEEE, 0},
        {"a type outside 0x10xx ends the walk",
         WpsIe({0x20, 0x00, 0x00, 0x00, 0x10, 0x08, 0x00, 0x02, 0x01, 0x88}), true, 0xEEEE, 0},
        {"a name of 40 bytes is cut to 32", WpsIe(Concat({{0x10, 0x11, 0x00, 40}, Bytes(40, 'x')})), true, 0xEEEE,
         32},
        {"unknown 0x10xx types are skipped", WpsIe({0x10, 0x99, 0x00, 0x01, 0x00, 0x10, 0x08, 0x00, 0x02, 0x01, 0x88}),
         true, 0x0188, 0},
    };
    for (const Row& r : rows) {
        // Both variables are shared by the rows, so without the reset a row could pass on what an
        // earlier one left.
        methods = 0xEEEE;
        nameLength = 0xEE;
        EXPECT_EQ(ReadWps(r.element, nullptr, &methods, name, &nameLength, nullptr, nullptr, nullptr) != FALSE,
                  r.result)
            << r.name;
        EXPECT_EQ(methods, r.methods) << r.name;
        EXPECT_EQ(nameLength, r.nameLength) << r.name;
    }
}

}  // namespace
