// The built-in world, the world-file reader and the air a world builds.
#include "sim/world/SimWorld.h"

#include "sim/air/P2pGoPeer.h"

#include "sim/crypto/Wep.h"
#include "sim/air/Pcap.h"
#include "sim/air/SaeAccessPoint.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace sim {

using air::ApConfig;
using air::Bytes;
using air::Channel;
using json = nlohmann::json;

// ---- the built-in world -------------------------------------------------------------------

namespace {

// Builds 02:4b:51:00:00:last. The 0x02 in the first byte marks the address as locally administered
// and leaves the group bit clear, so it can serve as a BSSID. DefaultWorld() does not pass through
// ReadWorld() and its check for addresses used twice, so each access point added there needs a
// last byte of its own.
air::MacAddress Mac(uint8_t last) { return air::MacAddress{{0x02, 0x4b, 0x51, 0x00, 0x00, last}}; }

// Sets only the AKM list. The group cipher, pairwise ciphers and capabilities keep the defaults of
// SecurityConfig, so a change to those defaults changes the default networks too.
air::SecurityConfig Wpa2(std::vector<std::string> akms) {
    air::SecurityConfig s;
    s.akms = std::move(akms);
    return s;
}

}  // namespace

const char* DefaultWorldName() { return "default"; }

// Both bands of the home network use this one passphrase, as one SSID with two BSSIDs requires. It
// must keep to the rules ReadSecurity() enforces for files (8 to 63 printable ASCII characters),
// since nothing checks it here.
const char* DefaultHomePassphrase() { return "kq-home-wpa2"; }

// Fills the structures directly, without the reader's range and consistency checks, so an edit
// here has to keep those rules by hand: valid channels, unique BSSIDs, VHT only on 5 GHz. Station,
// platform and Wi-Fi Direct settings stay at the defaults of World. WorldAir creates its access
// points in the order they are pushed here.
World DefaultWorld() {
    World w;
    w.name = DefaultWorldName();
    air::CountryConfig us;

    ApConfig home2;
    home2.name = "home-2g";
    home2.ssid = air::ToBytes("KqHome");
    home2.bssid = Mac(0x01);
    home2.channel = Channel::Ghz24(1);
    home2.position = {3, 0, 0};
    // Assigning a default-constructed config switches the optional on with default values. An
    // optional left alone means the access point has no such setting, which is how "far-away"
    // below ends up without HT, RSN, WMM and country.
    home2.ht = air::HtConfig{};
    home2.rsn = Wpa2({"PSK"});
    home2.rsnPassphrase = DefaultHomePassphrase();
    home2.wmm = air::WmmConfig{};
    home2.country = us;
    w.accessPoints.push_back(home2);

    // The same network on 5 GHz: one SSID, two BSSIDs.
    ApConfig home5;
    home5.name = "home-5g";
    home5.ssid = air::ToBytes("KqHome");
    home5.bssid = Mac(0x02);
    home5.channel = Channel::Ghz5(36);
    home5.position = {3, 1, 0};
    home5.ht = air::HtConfig{};
    // The secondary channel and the 40 MHz flag are separate fields and have to agree. Channel 36
    // forms its 40 MHz pair with channel 40, so the secondary lies above; 149 pairs with 153 in
    // the same way for the guest network.
    home5.ht->secondary = air::SecondaryChannel::Above;
    home5.ht->width40 = true;
    home5.vht = air::VhtConfig{};
    home5.rsn = Wpa2({"PSK"});
    home5.rsnPassphrase = DefaultHomePassphrase();
    home5.wmm = air::WmmConfig{true};
    home5.country = us;
    w.accessPoints.push_back(home5);

    ApConfig office;
    office.name = "office";
    office.ssid = air::ToBytes("KqOffice");
    office.bssid = Mac(0x03);
    office.channel = Channel::Ghz24(6);
    office.position = {12, 5, 0};
    office.ht = air::HtConfig{};
    office.rsn = Wpa2({"802.1X"});
    office.wmm = air::WmmConfig{};
    office.country = us;
    w.accessPoints.push_back(office);

    ApConfig guest;
    guest.name = "guest-5g";
    guest.ssid = air::ToBytes("KqGuest");
    guest.bssid = Mac(0x04);
    guest.channel = Channel::Ghz5(149);
    guest.position = {15, -3, 0};
    guest.ht = air::HtConfig{};
    guest.ht->secondary = air::SecondaryChannel::Above;
    guest.ht->width40 = true;
    guest.vht = air::VhtConfig{};
    // Neither rsn nor wpa is set for this entry, which leaves it an open network.
    guest.wmm = air::WmmConfig{};
    w.accessPoints.push_back(guest);

    // Hidden: beacons carry an empty SSID; only a directed probe finds it.
    ApConfig hidden;
    hidden.name = "hidden";
    hidden.ssid = air::ToBytes("KqHidden");
    hidden.hidden = air::HiddenMode::EmptySsid;
    hidden.bssid = Mac(0x05);
    hidden.channel = Channel::Ghz24(11);
    hidden.position = {6, -4, 0};
    hidden.ht = air::HtConfig{};
    // SAE is listed, but the entry has no rsnPassphrase. WorldAir asks for both before it creates
    // an SaeAccessPoint, so this network becomes a plain AccessPoint.
    hidden.rsn = Wpa2({"PSK", "SAE"});
    hidden.rsn->capabilities = 0x0080;   // management frame protection capable
    hidden.wmm = air::WmmConfig{};
    w.accessPoints.push_back(hidden);

    // WPA and WPA2 mixed mode on a DFS channel, HT only.
    ApConfig legacy;
    legacy.name = "legacy-5g";
    legacy.ssid = air::ToBytes("KqLegacy");
    legacy.bssid = Mac(0x06);
    legacy.channel = Channel::Ghz5(100);
    legacy.position = {20, 10, 0};
    legacy.ht = air::HtConfig{};
    // The fields are group cipher, pairwise ciphers, AKMs and capabilities. The group cipher is
    // TKIP because group frames go to every station at once, and one that joined through the WPA
    // element below knows TKIP only.
    legacy.rsn = air::SecurityConfig{"TKIP", {"CCMP", "TKIP"}, {"PSK"}, 0};
    legacy.wpa = air::SecurityConfig{"TKIP", {"TKIP"}, {"PSK"}, 0};
    legacy.country = us;
    w.accessPoints.push_back(legacy);

    // Channel 14 lies outside the US domain the driver runs with by default
    // (only Japan allows it, for 802.11b): in range, yet never in the BSS list
    // of a US scan.
    ApConfig japan;
    japan.name = "japan-ch14";
    japan.ssid = air::ToBytes("KqChannel14");
    japan.bssid = Mac(0x07);
    japan.channel = Channel::Ghz24(14);
    japan.position = {5, 5, 0};
    // Each byte is a rate in units of 500 kbit/s, with bit 0x80 marking it as basic. 0x8b is 0x0b
    // = 11 units, so 5.5 Mbit/s; the four are 1, 2, 5.5 and 11 Mbit/s, all basic and all 802.11b.
    japan.supportedRates = {0x82, 0x84, 0x8b, 0x96};
    // The triplet reads first channel 14, one channel, 20 dBm at most.
    japan.country = air::CountryConfig{"JP", ' ', {{14, 1, 20}}};
    w.accessPoints.push_back(japan);

    // 400 m away: about -98 dBm at the station, under its sensitivity.
    ApConfig far;
    far.name = "far-away";
    far.ssid = air::ToBytes("KqFarAway");
    far.bssid = Mac(0x08);
    far.channel = Channel::Ghz24(6);
    far.position = {400, 0, 0};
    w.accessPoints.push_back(far);
    return w;
}

// ---- the world-file reader -----------------------------------------------------------------

namespace {

// The reader's own error type. Reading code throws it through Fail() at any depth, and
// ParseWorldIn() turns it into WorldResult::error, so callers of ParseWorld() and LoadWorld() see
// a message and not this exception.
struct WorldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends the reading with a message that leads with the place in the file, for example
// "world.accessPoints[2].channel: 0 is outside 1..255". Because it does not return, the code after
// a failed check may rely on the condition, as Req() does when it dereferences its pointer.
[[noreturn]] void Fail(const std::string& path, const std::string& what) { throw WorldError(path + ": " + what); }

std::string TypeName(const json& j) { return j.type_name(); }

// Doubles as the type check: once it has passed, `o` is an object and Opt() and Req() can look up
// keys. Unknown keys are errors and not ignored, so a misspelt optional key cannot quietly leave a
// default in force. A key added to a reader must be added to its list here as well.
void CheckKeys(const json& o, const std::string& path, std::initializer_list<const char*> allowed) {
    if (!o.is_object()) Fail(path, "expected an object, got " + TypeName(o));
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = false;
        for (const char* a : allowed) known = known || it.key() == a;
        if (!known) Fail(path, "unknown key \"" + it.key() + "\"");
    }
}

// Returns a pointer into `o`, valid as long as `o` is neither changed nor destroyed, or null when
// the key is absent. A key present with the JSON value null is not absent: it comes back as a
// pointer and then fails the type check of whichever reader takes it.
const json* Opt(const json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// Reports the path of the enclosing object, since the missing key has no place of its own. `o`
// must have been found to be an object before; otherwise the message would speak of a missing key
// where the type is wrong.
const json& Req(const json& o, const std::string& path, const char* key) {
    const json* j = Opt(o, key);
    if (j == nullptr) Fail(path, std::string("missing \"") + key + "\"");
    return *j;
}

// Both bounds are inclusive. Callers cast the result to narrower types without a further check, so
// `hi` must fit the target: 0xffff for a uint16_t, 255 for a uint8_t. A value written as 2.0 is a
// float to the parser and is refused.
int64_t Int(const json& j, const std::string& path, int64_t lo, int64_t hi) {
    if (!j.is_number_integer()) Fail(path, "expected an integer, got " + TypeName(j));
    // Must come before the conversion to int64_t. 18446744073709551615 would turn into -1 there,
    // which a range such as the -30..40 of txPowerDbm would accept.
    if (j.is_number_unsigned() && j.get<uint64_t>() > (uint64_t)INT64_MAX) Fail(path, "out of range");
    int64_t v = j.get<int64_t>();
    if (v < lo || v > hi) Fail(path, std::to_string(v) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return v;
}

// Accepts integers as well as floats. The finite check protects the callers' limits: a comparison
// with NaN is false, so tests of the form "larger than the maximum, then fail" would let it
// through.
double Number(const json& j, const std::string& path) {
    if (!j.is_number()) Fail(path, "expected a number, got " + TypeName(j));
    double v = j.get<double>();
    if (!std::isfinite(v)) Fail(path, "not a finite number");
    return v;
}

std::string String(const json& j, const std::string& path) {
    if (!j.is_string()) Fail(path, "expected a string, got " + TypeName(j));
    return j.get<std::string>();
}

bool Bool(const json& j, const std::string& path) {
    if (!j.is_boolean()) Fail(path, "expected true or false, got " + TypeName(j));
    return j.get<bool>();
}

// Hands back the same reference, so that a caller can check and use the array in one expression.
// Loops that write Array(j, path).size() in their condition thereby check the type before the
// first j[i].
const json& Array(const json& j, const std::string& path) {
    if (!j.is_array()) Fail(path, "expected an array, got " + TypeName(j));
    return j;
}

// The two overloads build paths such as "world.accessPoints[2].bssid". A literal 0 converts
// equally well to a null const char* and to size_t, so a call with it would be ambiguous; that is
// why index zero is written (size_t)0 at the call sites while 1 and 2 need no cast.
std::string At(const std::string& path, const char* key) { return path + "." + key; }
std::string At(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// A coordinate in metres.  The air's path loss squares distances: a world
// wider than 1000 km is no room or campus, and a coordinate like 1e308 would
// overflow into an infinite distance.
constexpr double kMaxCoordinateMetres = 1e6;

// The limit applies to each axis and either sign, and exactly 1000000 m is still accepted.
double Coordinate(const json& j, const std::string& path) {
    double v = Number(j, path);
    if (std::fabs(v) > kMaxCoordinateMetres) Fail(path, "more than 1000000 m from the origin");
    return v;
}

// Takes [x, y], [x, y, z] or an object with the keys x, y and z. Without a third value z keeps the
// default of air::Position. ApJson() and P2pDeviceJson() write the three-element form.
air::Position ReadPosition(const json& j, const std::string& path) {
    air::Position p;
    if (j.is_array()) {
        if (j.size() < 2 || j.size() > 3) Fail(path, "expected [x, y] or [x, y, z]");
        p.x = Coordinate(j[0], At(path, (size_t)0));
        p.y = Coordinate(j[1], At(path, 1));
        if (j.size() == 3) p.z = Coordinate(j[2], At(path, 2));
        return p;
    }
    // Anything that is neither an array nor an object, such as a lone number, is also refused by
    // this call.
    CheckKeys(j, path, {"x", "y", "z"});
    p.x = Coordinate(Req(j, path, "x"), At(path, "x"));
    p.y = Coordinate(Req(j, path, "y"), At(path, "y"));
    if (const json* z = Opt(j, "z")) p.z = Coordinate(*z, At(path, "z"));
    return p;
}

// Returns the rates in Mbit/s and in file order; a repeated rate is kept. An empty array is
// returned as an empty list, and the caller decides what that means: ReadApFields() refuses it for
// "rates" and allows it for "basicRates".
std::vector<double> ReadRates(const json& j, const std::string& path) {
    static constexpr double kValid[] = {1, 2, 5.5, 6, 9, 11, 12, 18, 22, 24, 33, 36, 48, 54};
    std::vector<double> out;
    for (size_t i = 0; i < Array(j, path).size(); i++) {
        double r = Number(j[i], At(path, i));
        bool ok = false;
        // Compares with a tolerance, since the values are doubles; the nearest pair in the table
        // is 0.5 apart, so 1e-9 cannot match two entries.
        for (double v : kValid) ok = ok || std::fabs(v - r) < 1e-9;
        if (!ok) Fail(At(path, i), "not a legacy rate in Mbit/s");
        out.push_back(r);
    }
    return out;
}

// Checks a suite name against the AKM or the cipher table, where a negative type means unknown.
// The name itself is returned, because SecurityConfig stores names and not numbers.
std::string Suite(const json& j, const std::string& path, bool akm) {
    std::string s = String(j, path);
    if ((akm ? air::AkmSuiteType(s) : air::CipherSuiteType(s)) < 0) {
        Fail(path, "unknown " + std::string(akm ? "AKM" : "cipher") + " \"" + s + "\"");
    }
    return s;
}

// Reads an RSN or a WPA entry. Capabilities and passphrase belong to RSN alone, so for WPA they
// are unknown keys. The passphrase is not part of SecurityConfig: it goes out through the pointer,
// and ReadApFields() stores it beside the config. Fields left out keep the defaults of
// SecurityConfig.
air::SecurityConfig ReadSecurity(const json& j, const std::string& path, bool rsn,
                                 std::optional<std::string>* passphrase = nullptr) {
    if (rsn) {
        CheckKeys(j, path, {"group", "pairwise", "akm", "capabilities", "passphrase"});
    } else {
        CheckKeys(j, path, {"group", "pairwise", "akm"});
    }
    air::SecurityConfig s;
    if (const json* g = Opt(j, "group")) s.group = Suite(*g, At(path, "group"), false);
    // Runs the same steps for both lists; the third member of the tuple selects the table Suite()
    // checks the names against.
    for (auto [key, list, akm] : {std::tuple{"pairwise", &s.pairwise, false}, std::tuple{"akm", &s.akms, true}}) {
        if (const json* a = Opt(j, key)) {
            std::string p = At(path, key);
            if (Array(*a, p).empty()) Fail(p, "must name at least one");
            if (a->size() > 16) Fail(p, "more than 16 entries");
            // The file's list replaces the one the config starts with and is not added to it. A
            // list that is left out keeps the default, while an empty one has failed above.
            list->clear();
            for (size_t i = 0; i < a->size(); i++) list->push_back(Suite((*a)[i], At(p, i), akm));
        }
    }
    if (const json* c = Opt(j, "capabilities")) s.capabilities = (uint16_t)Int(*c, At(path, "capabilities"), 0, 0xffff);
    if (const json* v = rsn ? Opt(j, "passphrase") : nullptr) {
        std::string pp = At(path, "passphrase");
        std::string text = String(*v, pp);
        // WPA limits a passphrase to 8 to 63 ASCII characters. size() counts bytes, which equals
        // characters here because the loop below refuses everything outside printable ASCII.
        if (text.size() < 8 || text.size() > 63) Fail(pp, "expected 8 to 63 characters");
        for (char ch : text) {
            // The casts matter where char is signed: a byte such as 0xc3 would otherwise be
            // negative.
            if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7e) Fail(pp, "only printable ASCII characters");
        }
        // Stands after the loop over the lists, so that it sees the AKMs that will really be used,
        // whether the file named them or they are the default. A network of "802.1X" alone fails
        // here, since its keys do not come from a passphrase.
        if (std::find(s.akms.begin(), s.akms.end(), "PSK") == s.akms.end() &&
            std::find(s.akms.begin(), s.akms.end(), "SAE") == s.akms.end()) {
            Fail(pp, "needs the \"PSK\" or \"SAE\" AKM");
        }
        if (passphrase) *passphrase = text;
    }
    return s;
}

// The capability and operation fields are taken as raw numbers within the width of their type.
// secondaryChannel and width40 are read independently and neither is derived from the other, so a
// 40 MHz entry gives both.
air::HtConfig ReadHt(const json& j, const std::string& path) {
    CheckKeys(j, path, {"capabilities", "ampduParameters", "streams", "secondaryChannel", "width40", "operationMode"});
    air::HtConfig h;
    if (const json* v = Opt(j, "capabilities")) h.capabilities = (uint16_t)Int(*v, At(path, "capabilities"), 0, 0xffff);
    if (const json* v = Opt(j, "ampduParameters")) h.ampduParameters = (uint8_t)Int(*v, At(path, "ampduParameters"), 0, 0xff);
    if (const json* v = Opt(j, "streams")) h.streams = (uint8_t)Int(*v, At(path, "streams"), 1, 4);
    if (const json* v = Opt(j, "secondaryChannel")) {
        std::string s = String(*v, At(path, "secondaryChannel"));
        if (s == "none") {
            h.secondary = air::SecondaryChannel::None;
        } else if (s == "above") {
            h.secondary = air::SecondaryChannel::Above;
        } else if (s == "below") {
            h.secondary = air::SecondaryChannel::Below;
        } else {
            Fail(At(path, "secondaryChannel"), "expected \"none\", \"above\" or \"below\"");
        }
    }
    if (const json* v = Opt(j, "width40")) h.width40 = Bool(*v, At(path, "width40"));
    if (const json* v = Opt(j, "operationMode")) h.operationMode = (uint16_t)Int(*v, At(path, "operationMode"), 0, 0xffff);
    return h;
}

// Converts channelWidth from MHz to the code the VHT operation element carries; the other fields
// are raw numbers limited to their width. The centre segments are likewise not worked out from the
// channel.
air::VhtConfig ReadVht(const json& j, const std::string& path) {
    CheckKeys(j, path, {"capabilities", "streams", "channelWidth", "centerSegment0", "centerSegment1", "basicMcsMap"});
    air::VhtConfig v;
    if (const json* x = Opt(j, "capabilities")) v.capabilities = (uint32_t)Int(*x, At(path, "capabilities"), 0, 0xffffffffLL);
    if (const json* x = Opt(j, "streams")) v.streams = (uint8_t)Int(*x, At(path, "streams"), 1, 8);
    if (const json* x = Opt(j, "channelWidth")) {
        int64_t w = Int(*x, At(path, "channelWidth"), 20, 160);
        // 20 and 40 MHz share the code 0, because in the VHT operation element the choice between
        // them is left to HT. The reader therefore does not keep which one the file said: an entry
        // of 20 is written out by ApJson() as 40 and reads back to the same code.
        if (w == 20 || w == 40) {
            v.channelWidth = 0;
        } else if (w == 80) {
            v.channelWidth = 1;
        } else if (w == 160) {
            v.channelWidth = 2;
        } else {
            Fail(At(path, "channelWidth"), "expected 20, 40, 80 or 160");
        }
    }
    if (const json* x = Opt(j, "centerSegment0")) v.centerSegment0 = (uint8_t)Int(*x, At(path, "centerSegment0"), 0, 255);
    if (const json* x = Opt(j, "centerSegment1")) v.centerSegment1 = (uint8_t)Int(*x, At(path, "centerSegment1"), 0, 255);
    if (const json* x = Opt(j, "basicMcsMap")) v.basicMcsMap = (uint16_t)Int(*x, At(path, "basicMcsMap"), 0, 0xffff);
    return v;
}

// Accepts a bare two-letter string or an object with environment and triplets. Letters of either
// case pass here, unlike the country of a Wi-Fi Direct device, which must be in capitals.
air::CountryConfig ReadCountry(const json& j, const std::string& path) {
    air::CountryConfig c;
    auto code = [&](const json& x, const std::string& p) {
        std::string s = String(x, p);
        if (s.size() != 2 || !std::isalpha((unsigned char)s[0]) || !std::isalpha((unsigned char)s[1])) {
            Fail(p, "expected two letters");
        }
        return s;
    };
    if (j.is_string()) {
        c.code = code(j, path);
        return c;
    }
    CheckKeys(j, path, {"code", "environment", "triplets"});
    c.code = code(Req(j, path, "code"), At(path, "code"));
    if (const json* e = Opt(j, "environment")) {
        std::string s = String(*e, At(path, "environment"));
        // The comparison admits one-character strings only, so taking s[0] below is sound and no
        // character is dropped.
        if (s != " " && s != "I" && s != "O" && s != "X") Fail(At(path, "environment"), "expected \" \", \"I\", \"O\" or \"X\"");
        c.environment = s[0];
    }
    if (const json* t = Opt(j, "triplets")) {
        std::string p = At(path, "triplets");
        // The country element holds three bytes of country string and then the triplets: 3 + 80 *
        // 3 = 243 bytes, which stays under the 255 an element can carry.
        if (Array(*t, p).size() > 80) Fail(p, "more than 80 triplets");
        for (size_t i = 0; i < t->size(); i++) {
            std::string ti = At(p, i);
            const json& x = Array((*t)[i], ti);
            if (x.size() != 3) Fail(ti, "expected [first channel, count, max power dBm]");
            c.triplets.push_back({(uint8_t)Int(x[0], At(ti, (size_t)0), 1, 255), (uint8_t)Int(x[1], At(ti, 1), 1, 255),
                                  (uint8_t)Int(x[2], At(ti, 2), 0, 255)});
        }
    }
    return c;
}

// The words of the connection fields.
struct NamedValue {
    const char* name;
    uint16_t value;
};
// Used in both directions: ReadConnection() turns a word into its number and ConnectionJson()
// turns the number back. A new entry therefore serves reading and writing, but the error text in
// ReadConnection() spells the words out and has to follow.
constexpr NamedValue kAuthAlgorithms[] = {
    {"open", air::auth::kOpen}, {"sharedKey", air::auth::kSharedKey}, {"fastTransition", air::auth::kFastTransition}};
// Covers only the codes that have a word. Any other status can be given as a number, and
// ConnectionJson() writes it as a number again.
constexpr NamedValue kAssocStatuses[] = {{"success", air::status::kSuccess},
                                         {"refused", air::status::kRefused},
                                         {"full", air::status::kApFull},
                                         {"ratesNotSupported", air::status::kRatesNotSupported}};
// The words themselves come from ApEventKindName(). A new kind needs an entry here to be
// recognised, a case in ReadEvent() for its keys, one in ConnectionJson() to be written out, and
// its word in the error text.
constexpr air::ApEventKind kEventKinds[] = {air::ApEventKind::Deauthenticate, air::ApEventKind::Disassociate,
                                            air::ApEventKind::OffAir,         air::ApEventKind::OnAir,
                                            air::ApEventKind::Fade,           air::ApEventKind::SwitchChannel,
                                            air::ApEventKind::RekeyGroup,
                                            air::ApEventKind::RadioMeasurementRequest,
                                            air::ApEventKind::BssTransitionRequest,
                                            air::ApEventKind::OperatingModeNotification};

// Also reads the target of a BSS transition request, which must be a single access point's address
// just as a station's must be a single station's. Leaving "station" out is the way to address all
// stations, so a broadcast address is not taken as a synonym.
air::MacAddress ReadStationAddress(const json& j, const std::string& path) {
    std::string text = String(j, path);
    auto mac = air::MacAddress::Parse(text);
    if (!mac) Fail(path, "\"" + text + "\" is not a MAC address");
    if (mac->IsGroup()) Fail(path, "a group address is no station (leave \"station\" out for every station)");
    return *mac;
}

// Takes one to four keys, the number of key slots WEP has. Each is given in hex without the 24-bit
// initialisation vector: 5 bytes make the 40-bit key, 13 bytes the 104-bit one. Keys of both
// lengths may stand in one list.
air::WepConfig ReadWep(const json& j, const std::string& path) {
    CheckKeys(j, path, {"keys", "defaultKey"});
    air::WepConfig w;
    std::string kp = At(path, "keys");
    const json& keys = Array(Req(j, path, "keys"), kp);
    if (keys.empty() || keys.size() > 4) Fail(kp, "expected 1 to 4 keys");
    for (size_t i = 0; i < keys.size(); i++) {
        auto b = air::FromHex(String(keys[i], At(kp, i)));
        if (!b) Fail(At(kp, i), "not hex bytes");
        if (b->size() != 5 && b->size() != 13) Fail(At(kp, i), "expected 5 or 13 bytes (WEP-40 or WEP-104)");
        w.keys.push_back(*b);
    }
    // The upper bound is the last index in use, so the stored index is good for w.keys: with two
    // keys, 0 and 1 pass and 2 fails. This depends on the keys having been read first and on the
    // list not being empty.
    if (const json* d = Opt(j, "defaultKey")) w.defaultKey = (uint8_t)Int(*d, At(path, "defaultKey"), 0, (int64_t)w.keys.size() - 1);
    return w;
}

// The event word is read first because it decides which other keys are legal, so each case has its
// own CheckKeys() call and a key of another kind is refused. The channel of the access point is
// needed for switchChannel alone. atMs is common to all kinds and read last.
air::ApEvent ReadEvent(const json& j, const std::string& path, air::Channel apChannel) {
    // Needed ahead of Req(), which on a value that is no object would complain of a missing
    // "event" and hide the real mistake.
    if (!j.is_object()) Fail(path, "expected an object, got " + TypeName(j));
    air::ApEvent e;
    std::string word = String(Req(j, path, "event"), At(path, "event"));
    bool known = false;
    for (air::ApEventKind k : kEventKinds) {
        if (word == air::ApEventKindName(k)) {
            e.kind = k;
            known = true;
        }
    }
    if (!known) {
        Fail(At(path, "event"), "expected \"deauthenticate\", \"disassociate\", \"offAir\", \"onAir\", \"fade\", "
                                "\"switchChannel\", \"rekeyGroup\", \"radioMeasurementRequest\", \"bssTransitionRequest\" or "
                                "\"operatingModeNotification\", got \"" + word + "\"");
    }
    switch (e.kind) {
    case air::ApEventKind::Deauthenticate:
    case air::ApEventKind::Disassociate:
        CheckKeys(j, path, {"atMs", "event", "station", "reason"});
        if (const json* v = Opt(j, "station")) e.station = ReadStationAddress(*v, At(path, "station"));
        // Zero is not accepted, because zero stands for "no reason given" when ConnectionJson()
        // decides whether to write the key.
        if (const json* v = Opt(j, "reason")) e.reason = (uint16_t)Int(*v, At(path, "reason"), 1, 0xffff);
        break;
    case air::ApEventKind::OffAir:
    case air::ApEventKind::OnAir:
    case air::ApEventKind::RekeyGroup:
        CheckKeys(j, path, {"atMs", "event"});
        break;
    case air::ApEventKind::Fade:
        CheckKeys(j, path, {"atMs", "event", "dbPerSecond", "forMs"});
        // Either sign is allowed, and the limit applies to the size of the change. The key is
        // required: a fade without a rate would have no meaning.
        e.dbPerSecond = Number(Req(j, path, "dbPerSecond"), At(path, "dbPerSecond"));
        if (std::fabs(e.dbPerSecond) > 1000) Fail(At(path, "dbPerSecond"), "more than 1000 dB per second");
        // The upper limit is 365 days, 31536000000 ms. That does not fit 32 bits, hence the LL
        // constant and the 64-bit field.
        if (const json* v = Opt(j, "forMs")) e.forMs = (uint64_t)Int(*v, At(path, "forMs"), 0, 86400000LL * 365);
        break;
    case air::ApEventKind::RadioMeasurementRequest:
        CheckKeys(j, path, {"atMs", "event", "station"});
        if (const json* v = Opt(j, "station")) e.station = ReadStationAddress(*v, At(path, "station"));
        break;
    case air::ApEventKind::BssTransitionRequest: {
        CheckKeys(j, path, {"atMs", "event", "station", "target", "channel", "disassociationImminent"});
        if (const json* v = Opt(j, "station")) e.station = ReadStationAddress(*v, At(path, "station"));
        e.target = ReadStationAddress(Req(j, path, "target"), At(path, "target"));
        uint8_t number = (uint8_t)Int(Req(j, path, "channel"), At(path, "channel"), 1, 196);
        // The access point a station is sent to may be on the other band, so the band follows from
        // the number and not from the channel in use: 6 becomes a 2.4 GHz channel and 36 a 5 GHz
        // one. SwitchChannel below works the other way round.
        e.channel = number > 14 ? Channel::Ghz5(number) : Channel::Ghz24(number);
        if (!e.channel.IsValid()) Fail(At(path, "channel"), e.channel.ToString() + " does not exist");
        if (const json* v = Opt(j, "disassociationImminent")) {
            e.disassociationImminent = Bool(*v, At(path, "disassociationImminent"));
        }
        break;
    }
    case air::ApEventKind::OperatingModeNotification:
        CheckKeys(j, path, {"atMs", "event", "station", "mode"});
        if (const json* v = Opt(j, "station")) e.station = ReadStationAddress(*v, At(path, "station"));
        e.mode = (uint8_t)Int(Req(j, path, "mode"), At(path, "mode"), 0, 255);
        break;
    case air::ApEventKind::SwitchChannel: {
        CheckKeys(j, path, {"atMs", "event", "channel", "count"});
        uint8_t number = (uint8_t)Int(Req(j, path, "channel"), At(path, "channel"), 1, 255);
        // A channel switch announcement names a channel of the band in use.
        e.channel = apChannel.band == air::Band::Ghz5 ? Channel::Ghz5(number) : Channel::Ghz24(number);
        if (!e.channel.IsValid()) Fail(At(path, "channel"), e.channel.ToString() + " does not exist (a switch stays in its band)");
        // Compares with the configured channel, not with the one an earlier switchChannel event in
        // the same timeline would have led to.
        if (e.channel == apChannel) Fail(At(path, "channel"), "the channel the access point is on");
        if (const json* v = Opt(j, "count")) e.count = (uint8_t)Int(*v, At(path, "count"), 1, 255);
        break;
    }
    }
    e.atMs = (uint64_t)Int(Req(j, path, "atMs"), At(path, "atMs"), 0, 86400000LL * 365);
    return e;
}

// The order of the steps matters. "wep" and "mobilityDomain" come first because the authentication
// algorithms are checked against them, and c.channel must already be final, since the timeline's
// channel switches are checked against it. ReadApFields() therefore calls this as its last step.
void ReadConnection(const json& j, const std::string& path, ApConfig& c) {
    if (const json* v = Opt(j, "wep")) c.wep = ReadWep(*v, At(path, "wep"));
    if (const json* v = Opt(j, "mobilityDomain")) {
        std::string mp = At(path, "mobilityDomain");
        CheckKeys(*v, mp, {"mdid", "ftCapability"});
        air::MobilityDomainConfig md;
        md.mdid = (uint16_t)Int(Req(*v, mp, "mdid"), At(mp, "mdid"), 0, 0xffff);
        if (const json* f = Opt(*v, "ftCapability")) md.ftCapability = (uint8_t)Int(*f, At(mp, "ftCapability"), 0, 0xff);
        c.mobilityDomain = md;
    }
    if (const json* v = Opt(j, "authAlgorithms")) {
        std::string ap = At(path, "authAlgorithms");
        if (Array(*v, ap).empty()) Fail(ap, "must name at least one");
        if (v->size() > 3) Fail(ap, "more than 3 entries");
        // The named algorithms replace the default list. "open" is therefore offered only if the
        // file names it as well: ["sharedKey"] alone gives an access point without open system
        // authentication.
        c.authAlgorithms.clear();
        for (size_t i = 0; i < v->size(); i++) {
            std::string word = String((*v)[i], At(ap, i));
            const NamedValue* found = nullptr;
            for (const auto& a : kAuthAlgorithms) {
                if (word == a.name) found = &a;
            }
            if (!found) Fail(At(ap, i), "expected \"open\", \"sharedKey\" or \"fastTransition\", got \"" + word + "\"");
            if (found->value == air::auth::kSharedKey && !c.wep) Fail(At(ap, i), "\"sharedKey\" needs \"wep\"");
            if (found->value == air::auth::kFastTransition && !c.mobilityDomain) {
                Fail(At(ap, i), "\"fastTransition\" needs \"mobilityDomain\"");
            }
            // With three words known, no repeats allowed and the limit of three entries above, the
            // longest list names each algorithm once.
            if (std::find(c.authAlgorithms.begin(), c.authAlgorithms.end(), found->value) != c.authAlgorithms.end()) {
                Fail(At(ap, i), "\"" + word + "\" named twice");
            }
            c.authAlgorithms.push_back(found->value);
        }
    }
    if (const json* v = Opt(j, "associationStatus")) {
        std::string sp = At(path, "associationStatus");
        // A word and a number are both accepted. The word is looked up in kAssocStatuses; a number
        // may be any 16-bit code, so a test world can make the access point answer with a status
        // that has no word.
        if (v->is_string()) {
            std::string word = v->get<std::string>();
            const NamedValue* found = nullptr;
            for (const auto& a : kAssocStatuses) {
                if (word == a.name) found = &a;
            }
            if (!found) Fail(sp, "expected \"success\", \"refused\", \"full\", \"ratesNotSupported\" or a status code, got \"" + word + "\"");
            c.associationStatus = found->value;
        } else if (v->is_number_integer()) {
            c.associationStatus = (uint16_t)Int(*v, sp, 0, 0xffff);
        } else {
            Fail(sp, "expected a status word or code, got " + TypeName(*v));
        }
    }
    // Each associated station holds an association ID of its own, so no more stations can be
    // admitted than there are IDs.
    if (const json* v = Opt(j, "associationLimit")) c.associationLimit = (uint16_t)Int(*v, At(path, "associationLimit"), 1, air::kMaxAid);
    if (const json* v = Opt(j, "inactivityTimeoutMs")) {
        c.inactivityTimeoutMs = (uint32_t)Int(*v, At(path, "inactivityTimeoutMs"), 0, 86400000LL);
    }
    if (const json* v = Opt(j, "inactivityAction")) {
        std::string word = String(*v, At(path, "inactivityAction"));
        if (word != "deauthenticate" && word != "disassociate") {
            Fail(At(path, "inactivityAction"), "expected \"deauthenticate\" or \"disassociate\"");
        }
        // Stored as a flag: true sends a disassociation to an idle station, false a
        // deauthentication. ConnectionJson() turns it back into the word.
        c.inactivityDisassociates = word == "disassociate";
    }
    if (const json* t = Opt(j, "timeline")) {
        std::string tp = At(path, "timeline");
        if (Array(*t, tp).size() > 1000) Fail(tp, "more than 1000 events");
        for (size_t i = 0; i < t->size(); i++) {
            air::ApEvent e = ReadEvent((*t)[i], At(tp, i), c.channel);
            // Times may repeat but not go back: 1000, 1000, 2000 is accepted, 2000 followed by
            // 1000 is not. The list is refused and not sorted, so c.timeline keeps the order of
            // the file. The sensor readings in ReadSarSensor() are stricter and must increase.
            if (!c.timeline.empty() && e.atMs < c.timeline.back().atMs) Fail(At(At(tp, i), "atMs"), "before the event before");
            c.timeline.push_back(e);
        }
    }
}

// A captured frame body: hex (the body after the 24-byte header), or a
// frame of a pcap file by Wireshark's frame number, whose header must be of
// the subtype `subtype`; its BSSID (address 3) goes to *bssid.
Bytes ReadCapturedBody(const json& j, const std::string& path, uint8_t subtype, const std::string& baseDir,
                       std::optional<air::MacAddress>* bssid) {
    // A hex body has no header, so neither its subtype can be checked nor a BSSID taken from it.
    // *bssid stays as it was, and ReadCapturedAp() then asks the entry for one.
    if (j.is_string()) {
        auto b = air::FromHex(j.get<std::string>());
        if (!b) Fail(path, "not hex bytes");
        return *b;
    }
    CheckKeys(j, path, {"pcap", "frame"});
    std::string file = String(Req(j, path, "pcap"), At(path, "pcap"));
    // Frames count from 1, as in Wireshark; the index used below is one less.
    size_t number = (size_t)Int(Req(j, path, "frame"), At(path, "frame"), 1, INT32_MAX);
    std::filesystem::path fp(file);
    // baseDir is the folder of the world file, or empty for a world parsed from text. An absolute
    // path is used as it stands.
    if (fp.is_relative() && !baseDir.empty()) fp = std::filesystem::path(baseDir) / fp;
    air::PcapFrames frames = air::ReadPcapFrames(fp.string());
    // The reader's error is consulted only when the wanted frame is not among those read, so a
    // frame that was read is used even if the file gave trouble later on. Without an error the
    // message says how many frames there are.
    if (number > frames.frames.size()) {
        Fail(At(path, "frame"), frames.error.empty() ? fp.string() + " has " + std::to_string(frames.frames.size()) +
                                                           " frame(s), no frame " + std::to_string(number)
                                                     : frames.error);
    }
    const Bytes& f = frames.frames[number - 1];
    auto parsed = air::ParseMgmt(f);
    // The size test makes sure that skipping the header below stays within the frame. A frame that
    // is no management frame, or one of another subtype, ends in the same message.
    if (!parsed || parsed->subtype != subtype || f.size() < air::kMgmtHeaderSize) {
        Fail(At(path, "frame"), "frame " + std::to_string(number) + " of " + fp.string() + " is not a " +
                                    (subtype == air::subtype::kBeacon ? "beacon" : "probe response"));
    }
    // Keeps the first BSSID found. The beacon is read before the probe response, so when both come
    // from a capture the beacon's address counts.
    if (bssid && !*bssid) *bssid = parsed->bssid;
    return Bytes(f.begin() + (ptrdiff_t)air::kMgmtHeaderSize, f.end());
}

// Declared ahead because ReadCapturedAp(), which is defined first, passes the remainder of its
// entry to it.
ApConfig ReadApFields(const json& j, const std::string& path, size_t index);

// An access point given by captured frames: the frames say what it
// advertises; the entry says where it stands and how it answers.
ApConfig ReadCapturedAp(const json& j, const std::string& path, size_t index, const std::string& baseDir) {
    const std::string cp = At(path, "captured");
    // These values are already in the frames, and a second one in the entry could contradict them.
    // "rsn" and the keys for position, timing and connection behaviour remain legal; for a
    // captured access point ApJson() writes none of the keys listed here.
    for (const char* advertised : {"ssid", "ssidHex", "hidden", "beaconIntervalTu", "capability", "rates", "basicRates",
                                   "dsParameterSet", "ht", "vht", "wpa", "wmm", "country", "extraElements", "wps"}) {
        if (Opt(j, advertised)) Fail(At(path, advertised), "comes from the captured frames");
    }
    const json& cj = Req(j, path, "captured");
    CheckKeys(cj, cp, {"beacon", "probeResponse"});
    std::optional<air::MacAddress> bssid;
    air::CapturedFrames frames;
    frames.beacon = ReadCapturedBody(Req(cj, cp, "beacon"), At(cp, "beacon"), air::subtype::kBeacon, baseDir, &bssid);
    if (const json* pr = Opt(cj, "probeResponse")) {
        frames.probeResponse =
            ReadCapturedBody(*pr, At(cp, "probeResponse"), air::subtype::kProbeResponse, baseDir, &bssid);
    }
    // The rest of the entry is read as any other, with a placeholder SSID and,
    // where the entry leaves them out, the captured BSSID and channel 1 (the
    // frames name the channel).
    json rest = j;
    // ReadApFields() does not list "captured" among its keys and would refuse it. The work is done
    // on a copy, so the checks below can still ask `j` what the entry itself said.
    rest.erase("captured");
    rest["ssidHex"] = "";
    if (!Opt(j, "bssid")) {
        if (!bssid) Fail(path, "missing \"bssid\" (a hex body carries none)");
        // Written into the copy as text, so that the captured address passes the same checks as
        // one from the file, including the refusal of a group address.
        rest["bssid"] = bssid->ToString();
    }
    if (!Opt(j, "channel")) rest["channel"] = 1;
    ApConfig c = ReadApFields(rest, path, index);
    // Has to be in place before the next call, which is given only `c` and finds the frames there.
    // From here on the local `frames` has been moved from, so later code reads c.captured.
    c.captured = std::move(frames);
    std::string error;
    if (!air::ApplyCapturedFrames(c, &error)) Fail(cp, error);
    // A beacon naming no channel of the air (none, 0, 200) is put on the
    // entry's: a station must refuse it, and the air carries it all the same.
    if (!Opt(j, "channel") && !air::CapturedChannel(c.captured->beacon)) {
        Fail(path, "missing \"channel\" (the captured beacon names none the air has)");
    }
    return c;
}

ApConfig ReadAp(const json& j, const std::string& path, size_t index, const std::string& baseDir) {
    // The object test comes first so that an entry of the wrong type goes to ReadApFields(), whose
    // CheckKeys() names the type in its message.
    if (j.is_object() && Opt(j, "captured")) return ReadCapturedAp(j, path, index, baseDir);
    return ReadApFields(j, path, index);
}

// Reads an entry from top to bottom with a few steps that depend on earlier ones: VHT needs the
// final channel, and ReadConnection() needs the channel too. Keys that are absent leave the
// defaults of ApConfig in place. It also serves captured entries, after ReadCapturedAp() has
// filled in what the frames supply.
ApConfig ReadApFields(const json& j, const std::string& path, size_t index) {
    CheckKeys(j, path,
              {"name", "ssid", "ssidHex", "hidden", "bssid", "channel", "band", "position", "txPowerDbm",
               "beaconIntervalTu", "dtimPeriod", "capability", "rates", "basicRates", "dsParameterSet", "ht", "vht",
               "rsn", "wpa", "wmm", "country", "extraElements", "wps", "probeResponseDelayUs", "firstBeaconUs",
               "authAlgorithms", "wep", "mobilityDomain", "associationStatus", "associationLimit",
               "inactivityTimeoutMs", "inactivityAction", "timeline"});
    ApConfig c;
    // An unnamed entry is called after its place in the array, so the first one is "ap0". The
    // presence test is needed because j is const, and a const json may not be indexed with a key
    // it lacks.
    c.name = Opt(j, "name") ? String(j["name"], At(path, "name")) : "ap" + std::to_string(index);
    const json* ssid = Opt(j, "ssid");
    const json* ssidHex = Opt(j, "ssidHex");
    if (ssid && ssidHex) Fail(path, "give \"ssid\" or \"ssidHex\", not both");
    if (!ssid && !ssidHex) Fail(path, "missing \"ssid\"");
    if (ssid) {
        c.ssid = air::ToBytes(String(*ssid, At(path, "ssid")));
    } else {
        auto b = air::FromHex(String(*ssidHex, At(path, "ssidHex")));
        if (!b) Fail(At(path, "ssidHex"), "not hex bytes");
        c.ssid = *b;
    }
    // The limit counts bytes, not characters: a name in UTF-8 with letters outside ASCII reaches
    // 32 sooner than it seems.
    if (c.ssid.size() > air::kMaxSsidLength) Fail(At(path, ssid ? "ssid" : "ssidHex"), "longer than 32 bytes");
    // `true` means the same as "empty", an SSID element of length zero. "zeros" selects the other
    // way of hiding, and ApJson() writes the words back, not `true`.
    if (const json* h = Opt(j, "hidden")) {
        if (h->is_boolean()) {
            c.hidden = h->get<bool>() ? air::HiddenMode::EmptySsid : air::HiddenMode::Visible;
        } else {
            std::string s = String(*h, At(path, "hidden"));
            if (s == "empty") {
                c.hidden = air::HiddenMode::EmptySsid;
            } else if (s == "zeros") {
                c.hidden = air::HiddenMode::ZeroedSsid;
            } else {
                Fail(At(path, "hidden"), "expected true, false, \"empty\" or \"zeros\"");
            }
        }
    }
    std::string bssid = String(Req(j, path, "bssid"), At(path, "bssid"));
    auto mac = air::MacAddress::Parse(bssid);
    if (!mac) Fail(At(path, "bssid"), "\"" + bssid + "\" is not a MAC address");
    if (mac->IsGroup()) Fail(At(path, "bssid"), "a group address cannot be a BSSID");
    c.bssid = *mac;
    uint8_t number = (uint8_t)Int(Req(j, path, "channel"), At(path, "channel"), 1, 255);
    // Takes the band the number alone suggests. "band" overrides it below, so the validity test
    // waits until both have been read; testing here could refuse a number that is right for the
    // band the file names.
    c.channel = Channel::FromNumber(number);
    if (const json* b = Opt(j, "band")) {
        std::string s = String(*b, At(path, "band"));
        if (s == "2.4") {
            c.channel = Channel::Ghz24(number);
        } else if (s == "5") {
            c.channel = Channel::Ghz5(number);
        } else {
            Fail(At(path, "band"), "expected \"2.4\" or \"5\"");
        }
    }
    if (!c.channel.IsValid()) Fail(At(path, "channel"), c.channel.ToString() + " does not exist");
    if (const json* p = Opt(j, "position")) c.position = ReadPosition(*p, At(path, "position"));
    if (const json* v = Opt(j, "txPowerDbm")) c.txPowerDbm = (int)Int(*v, At(path, "txPowerDbm"), -30, 40);
    if (const json* v = Opt(j, "beaconIntervalTu")) c.beaconIntervalTu = (uint16_t)Int(*v, At(path, "beaconIntervalTu"), 1, 0xffff);
    if (const json* v = Opt(j, "dtimPeriod")) c.dtimPeriod = (uint8_t)Int(*v, At(path, "dtimPeriod"), 1, 255);
    if (const json* v = Opt(j, "capability")) c.capability = (uint16_t)Int(*v, At(path, "capability"), 0, 0xffff);
    if (const json* r = Opt(j, "rates")) {
        std::vector<double> rates = ReadRates(*r, At(path, "rates"));
        std::vector<double> basic;
        if (const json* b = Opt(j, "basicRates")) basic = ReadRates(*b, At(path, "basicRates"));
        if (rates.empty()) Fail(At(path, "rates"), "must name at least one rate");
        // Produces the rate bytes, in which the basic rates carry bit 0x80. A Supported Rates
        // element holds eight at most and the rest go into the extended element: of twelve rates,
        // the first eight and the last four. Both lists are replaced, so none of the default rates
        // remain.
        Bytes all = air::RatesFromMbps(rates, basic);
        size_t first = all.size() < 8 ? all.size() : 8;
        c.supportedRates.assign(all.begin(), all.begin() + (ptrdiff_t)first);
        c.extendedRates.assign(all.begin() + (ptrdiff_t)first, all.end());
    } else if (Opt(j, "basicRates")) {
        // Basic rates only mark members of "rates"; without that list there would be nothing to
        // mark, and the default rates are not changed piecemeal.
        Fail(At(path, "basicRates"), "needs \"rates\"");
    }
    if (const json* v = Opt(j, "dsParameterSet")) c.dsParameterSet = Bool(*v, At(path, "dsParameterSet"));
    if (const json* v = Opt(j, "ht")) c.ht = ReadHt(*v, At(path, "ht"));
    if (const json* v = Opt(j, "vht")) {
        // VHT is defined for the 5 GHz band only. The check relies on c.channel having its final
        // band by now.
        if (c.channel.band != air::Band::Ghz5) Fail(At(path, "vht"), "VHT needs a 5 GHz channel");
        c.vht = ReadVht(*v, At(path, "vht"));
    }
    if (const json* v = Opt(j, "rsn")) c.rsn = ReadSecurity(*v, At(path, "rsn"), true, &c.rsnPassphrase);
    if (const json* v = Opt(j, "wpa")) c.wpa = ReadSecurity(*v, At(path, "wpa"), false);
    if (const json* v = Opt(j, "wmm")) {
        // `true` and an empty object both switch WMM on with its defaults, and the object form can
        // set uapsd as well. `false` leaves the field as ApConfig has it.
        if (v->is_boolean()) {
            if (v->get<bool>()) c.wmm = air::WmmConfig{};
        } else {
            CheckKeys(*v, At(path, "wmm"), {"uapsd"});
            c.wmm = air::WmmConfig{};
            if (const json* u = Opt(*v, "uapsd")) c.wmm->uapsd = Bool(*u, At(At(path, "wmm"), "uapsd"));
        }
    }
    if (const json* v = Opt(j, "country")) c.country = ReadCountry(*v, At(path, "country"));
    if (const json* x = Opt(j, "extraElements")) {
        std::string p = At(path, "extraElements");
        for (size_t i = 0; i < Array(*x, p).size(); i++) {
            std::string ei = At(p, i);
            CheckKeys((*x)[i], ei, {"id", "hex"});
            air::Element e;
            e.id = (uint8_t)Int(Req((*x)[i], ei, "id"), At(ei, "id"), 0, 255);
            auto data = air::FromHex(String(Req((*x)[i], ei, "hex"), At(ei, "hex")));
            if (!data) Fail(At(ei, "hex"), "not hex bytes");
            // The length field of an element is a single byte, so 255 is the most its data can
            // hold. IDs are not checked against the elements the access point builds itself, and
            // repeated IDs are kept in file order.
            if (data->size() > 255) Fail(At(ei, "hex"), "longer than 255 bytes");
            e.data = *data;
            c.extraElements.push_back(e);
        }
    }
    if (const json* v = Opt(j, "wps")) {
        std::string wp = At(path, "wps");
        CheckKeys(*v, wp, {"pushButton", "uuid"});
        air::WpsConfig w;
        if (const json* b = Opt(*v, "pushButton")) w.pushButton = Bool(*b, At(wp, "pushButton"));
        if (const json* u = Opt(*v, "uuid")) {
            auto data = air::FromHex(String(*u, At(wp, "uuid")));
            // A UUID is 16 bytes. One test covers text that is not hex and hex of the wrong
            // length, with the same message for both.
            if (!data || data->size() != 16) Fail(At(wp, "uuid"), "expected 16 hex bytes");
            w.uuid = *data;
        }
        c.wps = w;
    }
    if (const json* v = Opt(j, "probeResponseDelayUs")) {
        c.probeResponseDelayUs = (uint32_t)Int(*v, At(path, "probeResponseDelayUs"), 0, 1000000);
    }
    if (const json* v = Opt(j, "firstBeaconUs")) c.firstBeaconUs = (uint32_t)Int(*v, At(path, "firstBeaconUs"), 0, 100000000);
    // Called after everything else because it uses c.channel for the timeline. It sees the whole
    // entry, whose keys were checked at the top of this method, so it makes no key check of its
    // own at this level.
    ReadConnection(j, path, c);
    return c;
}

// One ACPI answer: `counts` arguments of 0..255.
std::vector<uint32_t> ReadAcpiValues(const json& j, const std::string& path, std::initializer_list<size_t> counts) {
    const json& a = Array(j, path);
    bool ok = false;
    std::string expected;
    // Collects the message while it tests, so the accepted counts stand in one place: {31, 21}
    // gives "expected 31 or 21 values".
    for (size_t c : counts) {
        ok = ok || a.size() == c;
        expected += (expected.empty() ? "" : " or ") + std::to_string(c);
    }
    if (!ok) Fail(path, "expected " + expected + " values, got " + std::to_string(a.size()));
    std::vector<uint32_t> out;
    // Each value must fit a byte, although it is stored as a 32-bit number.
    for (size_t i = 0; i < a.size(); i++) out.push_back((uint32_t)Int(a[i], At(path, i), 0, 255));
    return out;
}

SarSensorSettings ReadSarSensor(const json& j, const std::string& path) {
    CheckKeys(j, path, {"instanceName", "method1", "method2", "readings"});
    SarSensorSettings s;
    if (const json* v = Opt(j, "instanceName")) {
        s.instanceName = String(*v, At(path, "instanceName"));
        // The driver keeps at most 64 UTF-16 characters of the name.
        if (s.instanceName.empty() || s.instanceName.size() > 64) Fail(At(path, "instanceName"), "expected 1 to 64 characters");
    }
    if (const json* v = Opt(j, "method1")) s.method1 = (uint32_t)Int(*v, At(path, "method1"), 0, 0xffffffffLL);
    if (const json* v = Opt(j, "method2")) s.method2 = (uint32_t)Int(*v, At(path, "method2"), 0, 0xffffffffLL);
    if (const json* r = Opt(j, "readings")) {
        std::string rp = At(path, "readings");
        if (Array(*r, rp).empty()) Fail(rp, "must give at least one reading");
        if (r->size() > 1000) Fail(rp, "more than 1000 readings");
        // Drops the readings the settings start with. From here on the file's list is complete,
        // and since an empty one has been refused there is at least one reading whenever the key
        // is given.
        s.readings.clear();
        for (size_t i = 0; i < r->size(); i++) {
            std::string ri = At(rp, i);
            CheckKeys((*r)[i], ri, {"atMs", "value"});
            SarSensorReading x;
            x.atMs = (uint64_t)Int(Req((*r)[i], ri, "atMs"), At(ri, "atMs"), 0, 86400000LL * 365);
            x.value = (uint32_t)Int(Req((*r)[i], ri, "value"), At(ri, "value"), 0, 0xffffffffLL);
            // Times must strictly increase, so that at any moment exactly one reading is the
            // latest. 0, 500, 500 fails at the third entry. The first reading may have any time
            // and need not start at 0.
            if (!s.readings.empty() && x.atMs <= s.readings.back().atMs) Fail(At(ri, "atMs"), "not after the reading before");
            s.readings.push_back(x);
        }
    }
    return s;
}

// Each list must have exactly one of the lengths given here; there is no padding or cutting. Lists
// that are left out are skipped, and WorldToJson() in turn does not write empty ones, which would
// fail these counts when read back.
SarSettings ReadSar(const json& j, const std::string& path) {
    CheckKeys(j, path, {"kqds", "kqgs", "kqcc", "sensor"});
    SarSettings s;
    if (const json* v = Opt(j, "kqds")) s.kqds = ReadAcpiValues(*v, At(path, "kqds"), {18});
    if (const json* v = Opt(j, "kqgs")) s.kqgs = ReadAcpiValues(*v, At(path, "kqgs"), {31, 21});
    if (const json* v = Opt(j, "kqcc")) s.kqcc = ReadAcpiValues(*v, At(path, "kqcc"), {7});
    if (const json* v = Opt(j, "sensor")) s.sensor = ReadSarSensor(*v, At(path, "sensor"));
    return s;
}

PlatformSettings ReadPlatform(const json& j, const std::string& path) {
    CheckKeys(j, path, {"acpiVendor", "lowPowerIdle", "smbiosProductName", "smbiosProcessorManufacturer", "registry", "sar"});
    PlatformSettings p;
    if (const json* v = Opt(j, "acpiVendor")) {
        p.acpiVendor = String(*v, At(path, "acpiVendor"));
        // The comparison is exact, so "intel" or "Amd" is refused.
        if (p.acpiVendor != "INTEL" && p.acpiVendor != "AMD") Fail(At(path, "acpiVendor"), "expected \"INTEL\" or \"AMD\"");
    }
    if (const json* v = Opt(j, "lowPowerIdle")) p.lowPowerIdle = Bool(*v, At(path, "lowPowerIdle"));
    if (const json* v = Opt(j, "smbiosProductName")) p.smbiosProductName = String(*v, At(path, "smbiosProductName"));
    if (const json* v = Opt(j, "smbiosProcessorManufacturer")) {
        p.smbiosProcessorManufacturer = String(*v, At(path, "smbiosProcessorManufacturer"));
        // SMBIOS strings end at a NUL byte, so one inside the name would cut it short and shift
        // the strings that follow. JSON can carry one as an escape, which is why the test is
        // needed.
        if (p.smbiosProcessorManufacturer.size() > 63 || p.smbiosProcessorManufacturer.find('\0') != std::string::npos) {
            Fail(At(path, "smbiosProcessorManufacturer"), "expected at most 63 characters and no NUL");
        }
    }
    if (const json* v = Opt(j, "sar")) p.sar = ReadSar(*v, At(path, "sar"));
    if (const json* r = Opt(j, "registry")) {
        std::string rp = At(path, "registry");
        if (!r->is_object()) Fail(rp, "expected an object, got " + TypeName(*r));
        // The keywords are free, so there is no list to check them against; only an empty one is
        // refused. The path quotes the keyword, because it may itself contain dots or spaces.
        for (auto it = r->begin(); it != r->end(); ++it) {
            std::string kp = rp + ".\"" + it.key() + "\"";
            if (it.key().empty()) Fail(rp, "empty keyword");
            // Registry values reach the driver as strings; an integer is
            // accepted and written in decimal.
            if (it->is_number_integer()) {
                // 16 and "16" give the same registry string. Floats and booleans take the other
                // branch and fail there, because no single spelling of them is agreed on.
                p.registry[it.key()] = it->dump();
            } else {
                p.registry[it.key()] = String(*it, kp);
            }
        }
    }
    return p;
}

// ---- Wi-Fi Direct devices ----

air::MacAddress ReadUnicast(const json& j, const std::string& path) {
    std::string text = String(j, path);
    auto mac = air::MacAddress::Parse(text);
    if (!mac) Fail(path, "\"" + text + "\" is not a MAC address");
    if (mac->IsGroup()) Fail(path, "a group address cannot be a device's");
    return *mac;
}

air::DeviceType ReadDeviceType(const json& j, const std::string& path) {
    std::string text = String(j, path);
    auto t = air::ParseDeviceType(text);
    if (!t) Fail(path, "\"" + text + "\" is not a device type (category-OUI-subcategory, e.g. \"10-0050F204-5\")");
    return *t;
}

// The limit comes from the caller: 8 for a group's client, 16 for a device. An empty list is
// allowed.
std::vector<air::DeviceType> ReadDeviceTypes(const json& j, const std::string& path, size_t max) {
    std::vector<air::DeviceType> out;
    if (Array(j, path).size() > max) Fail(path, "more than " + std::to_string(max) + " device types");
    for (size_t i = 0; i < j.size(); i++) out.push_back(ReadDeviceType(j[i], At(path, i)));
    return out;
}

std::string ReadDeviceName(const json& j, const std::string& path) {
    std::string name = String(j, path);
    if (name.size() > 32) Fail(path, "longer than 32 bytes");
    return name;
}

air::P2pClientInfo ReadP2pClient(const json& j, const std::string& path) {
    CheckKeys(j, path, {"deviceAddress", "interfaceAddress", "deviceName", "configMethods", "primaryType",
                        "secondaryTypes", "deviceCapability"});
    air::P2pClientInfo c;
    c.deviceAddress = ReadUnicast(Req(j, path, "deviceAddress"), At(path, "deviceAddress"));
    // A client may use one address both as device and as interface. This default has to be set
    // before the optional key is read, or it would overwrite the value from the file.
    c.interfaceAddress = c.deviceAddress;
    if (const json* v = Opt(j, "interfaceAddress")) c.interfaceAddress = ReadUnicast(*v, At(path, "interfaceAddress"));
    if (const json* v = Opt(j, "deviceName")) c.deviceName = ReadDeviceName(*v, At(path, "deviceName"));
    if (const json* v = Opt(j, "configMethods")) c.configMethods = (uint16_t)Int(*v, At(path, "configMethods"), 0, 0xffff);
    if (const json* v = Opt(j, "primaryType")) c.primaryType = ReadDeviceType(*v, At(path, "primaryType"));
    if (const json* v = Opt(j, "secondaryTypes")) c.secondaryTypes = ReadDeviceTypes(*v, At(path, "secondaryTypes"), 8);
    if (const json* v = Opt(j, "deviceCapability")) {
        c.deviceCapability = (uint8_t)Int(*v, At(path, "deviceCapability"), 0, 255);
    }
    return c;
}

// A group owner's notice of absence: "noa": { "index", "ctWindow" (TU),
// "oppPs", "count" (255 without end), "durationUs", "intervalUs", "startUs" }.
air::P2pNoaSchedule ReadP2pNoa(const json& j, const std::string& path) {
    CheckKeys(j, path, {"index", "ctWindow", "oppPs", "count", "durationUs", "intervalUs", "startUs"});
    air::P2pNoaSchedule n;
    if (const json* v = Opt(j, "index")) n.index = (uint8_t)Int(*v, At(path, "index"), 0, 255);
    // In the Wi-Fi Direct attribute the CTWindow shares a byte with the opportunistic power save
    // flag and has seven bits, hence the limit of 127.
    if (const json* v = Opt(j, "ctWindow")) n.ctWindow = (uint8_t)Int(*v, At(path, "ctWindow"), 0, 127);
    if (const json* v = Opt(j, "oppPs")) n.oppPs = Bool(*v, At(path, "oppPs"));
    if (const json* v = Opt(j, "count")) n.count = (uint8_t)Int(*v, At(path, "count"), 1, 255);
    if (const json* v = Opt(j, "durationUs")) n.durationUs = (uint32_t)Int(*v, At(path, "durationUs"), 1, 0xffffffffLL);
    if (const json* v = Opt(j, "intervalUs")) n.intervalUs = (uint32_t)Int(*v, At(path, "intervalUs"), 1, 0xffffffffLL);
    if (const json* v = Opt(j, "startUs")) n.startUs = (uint32_t)Int(*v, At(path, "startUs"), 0, 0xffffffffLL);
    // Placed after both values have been read, so that a default takes part when the file gives
    // only one of them. 50000 of 102400 us passes; equal values would leave the group owner absent
    // all the time and fail.
    if (n.durationUs >= n.intervalUs) Fail(At(path, "durationUs"), "an absence must be shorter than its interval");
    return n;
}

air::P2pGroupConfig ReadP2pGroup(const json& j, const std::string& path) {
    CheckKeys(j, path, {"ssid", "bssid", "channel", "passphrase", "beaconIntervalTu", "clients", "groupFormation", "noa"});
    air::P2pGroupConfig g;
    std::string ssid = String(Req(j, path, "ssid"), At(path, "ssid"));
    // rfind() with position 0 looks for the prefix at the start only. "DIRECT-" has seven
    // characters and two more are required, so the shortest accepted SSID has nine, such as
    // "DIRECT-ab", whose name part is empty.
    if (ssid.rfind("DIRECT-", 0) != 0 || ssid.size() < 9) Fail(At(path, "ssid"), "a group's SSID is \"DIRECT-\", two characters and a name");
    if (ssid.size() > air::kMaxSsidLength) Fail(At(path, "ssid"), "longer than 32 bytes");
    g.ssid = air::ToBytes(ssid);
    g.interfaceAddress = ReadUnicast(Req(j, path, "bssid"), At(path, "bssid"));
    uint8_t number = (uint8_t)Int(Req(j, path, "channel"), At(path, "channel"), 1, 255);
    g.channel = Channel::FromNumber(number);
    if (!g.channel.IsValid()) Fail(At(path, "channel"), g.channel.ToString() + " does not exist");
    std::string pp = At(path, "passphrase");
    // Required, unlike the passphrase of an access point, because a Wi-Fi Direct group is
    // protected with WPA2. The limits are those of ReadSecurity().
    g.passphrase = String(Req(j, path, "passphrase"), pp);
    if (g.passphrase.size() < 8 || g.passphrase.size() > 63) Fail(pp, "expected 8 to 63 characters");
    for (char ch : g.passphrase) {
        if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7e) Fail(pp, "only printable ASCII characters");
    }
    if (const json* v = Opt(j, "beaconIntervalTu")) g.beaconIntervalTu = (uint16_t)Int(*v, At(path, "beaconIntervalTu"), 1, 0xffff);
    if (const json* v = Opt(j, "clients")) {
        std::string cp = At(path, "clients");
        // A Group Info attribute of more clients than this would not fit one element.
        if (Array(*v, cp).size() > 4) Fail(cp, "more than 4 clients");
        for (size_t i = 0; i < v->size(); i++) g.clients.push_back(ReadP2pClient((*v)[i], At(cp, i)));
    }
    if (const json* v = Opt(j, "groupFormation")) g.groupFormation = Bool(*v, At(path, "groupFormation"));
    if (const json* v = Opt(j, "noa")) g.noa = ReadP2pNoa(*v, At(path, "noa"));
    return g;
}

// Reads one Wi-Fi Direct device. Whether "groupOwner" is present decides its role later: with it
// WorldAir creates an access point for the group, without it a device that runs find.
air::P2pDeviceConfig ReadP2pDevice(const json& j, const std::string& path, size_t index) {
    CheckKeys(j, path, {"name", "deviceAddress", "deviceName", "configMethods", "primaryType", "secondaryTypes",
                        "deviceCapability", "groupCapability", "country", "listenChannel", "channelList", "position",
                        "txPowerDbm", "find", "listenMs", "discoverableInterval", "findSeed", "searchDwellMs", "responseDelayUs", "rates", "manufacturer",
                        "modelName", "modelNumber", "serialNumber", "uuid", "groupOwner"});
    air::P2pDeviceConfig c;
    c.name = Opt(j, "name") ? String(j["name"], At(path, "name")) : "p2p" + std::to_string(index);
    c.deviceAddress = ReadUnicast(Req(j, path, "deviceAddress"), At(path, "deviceAddress"));
    c.deviceName = Opt(j, "deviceName") ? ReadDeviceName(j["deviceName"], At(path, "deviceName")) : c.name;
    // Matters only for a name taken over from "name", which has no length limit; an explicit
    // "deviceName" longer than 32 bytes has already failed in ReadDeviceName(). c.name itself
    // stays whole, so lookups by name are not affected.
    if (c.deviceName.size() > 32) c.deviceName.resize(32);
    if (const json* v = Opt(j, "configMethods")) c.configMethods = (uint16_t)Int(*v, At(path, "configMethods"), 0, 0xffff);
    if (const json* v = Opt(j, "primaryType")) c.primaryType = ReadDeviceType(*v, At(path, "primaryType"));
    if (const json* v = Opt(j, "secondaryTypes")) c.secondaryTypes = ReadDeviceTypes(*v, At(path, "secondaryTypes"), 16);
    if (const json* v = Opt(j, "deviceCapability")) c.deviceCapability = (uint8_t)Int(*v, At(path, "deviceCapability"), 0, 255);
    if (const json* v = Opt(j, "groupCapability")) c.groupCapability = (uint8_t)Int(*v, At(path, "groupCapability"), 0, 255);
    if (const json* v = Opt(j, "country")) {
        std::string s = String(*v, At(path, "country"));
        if (s.size() != 2 || !std::isupper((unsigned char)s[0]) || !std::isupper((unsigned char)s[1])) {
            Fail(At(path, "country"), "expected two capital letters");
        }
        // The file chooses the two letters only; the third byte is fixed here, and P2pDeviceJson()
        // accordingly writes just the letters.
        c.country = {(uint8_t)s[0], (uint8_t)s[1], 0x04};
    }
    if (const json* v = Opt(j, "listenChannel")) {
        int64_t ch = Int(*v, At(path, "listenChannel"), 1, 14);
        // These are the social channels of Wi-Fi Direct, the ones a searching device visits. A
        // device listening elsewhere would not be found by it.
        if (ch != 1 && ch != 6 && ch != 11) Fail(At(path, "listenChannel"), "a listen channel is 1, 6 or 11");
        c.listenChannel = Channel::Ghz24((uint8_t)ch);
    }
    if (const json* v = Opt(j, "channelList")) {
        std::string lp = At(path, "channelList");
        // The list from the file replaces the default as a whole. Unlike "channels" inside an
        // entry, the outer array may be empty, which leaves the device without any channel class.
        c.channelList.clear();
        for (size_t i = 0; i < Array(*v, lp).size(); i++) {
            std::string ep = At(lp, i);
            CheckKeys((*v)[i], ep, {"operatingClass", "channels"});
            air::P2pChannelClass e;
            e.operatingClass = (uint8_t)Int(Req((*v)[i], ep, "operatingClass"), At(ep, "operatingClass"), 1, 255);
            const json& chans = Array(Req((*v)[i], ep, "channels"), At(ep, "channels"));
            if (chans.empty() || chans.size() > 32) Fail(At(ep, "channels"), "expected 1 to 32 channels");
            for (size_t k = 0; k < chans.size(); k++) {
                e.channels.push_back((uint8_t)Int(chans[k], At(At(ep, "channels"), k), 1, 255));
            }
            c.channelList.push_back(std::move(e));
        }
    }
    if (const json* p = Opt(j, "position")) c.position = ReadPosition(*p, At(path, "position"));
    if (const json* v = Opt(j, "txPowerDbm")) c.txPowerDbm = (int)Int(*v, At(path, "txPowerDbm"), -30, 40);
    if (const json* v = Opt(j, "find")) {
        std::string s = String(*v, At(path, "find"));
        bool known = false;
        // Compares with the names from P2pFindModeName(), so reading and writing use the same
        // words. A new mode needs an entry in this list.
        for (air::P2pFindMode m : {air::P2pFindMode::Find, air::P2pFindMode::Listen, air::P2pFindMode::Search,
                                   air::P2pFindMode::Idle}) {
            if (s == air::P2pFindModeName(m)) {
                c.find = m;
                known = true;
            }
        }
        if (!known) Fail(At(path, "find"), "expected \"find\", \"listen\", \"search\" or \"idle\"");
    }
    if (const json* v = Opt(j, "listenMs")) c.listenMs = (uint32_t)Int(*v, At(path, "listenMs"), 10, 600000);
    if (const json* v = Opt(j, "discoverableInterval")) {
        const std::string dp = At(path, "discoverableInterval");
        const json& range = Array(*v, dp);
        // One TU is 1024 us, so a unit is 102.4 ms: [1, 3] means between 102.4 and 307.2 ms. Equal
        // values are accepted and give a fixed length.
        if (range.size() != 2) Fail(dp, "expected [min, max] in units of 100 TU");
        c.minDiscoverable = (uint8_t)Int(range[0], At(dp, (size_t)0), 1, 255);
        c.maxDiscoverable = (uint8_t)Int(range[1], At(dp, (size_t)1), 1, 255);
        if (c.maxDiscoverable < c.minDiscoverable) Fail(dp, "the maximum is below the minimum");
    }
    if (const json* v = Opt(j, "findSeed")) c.findSeed = (uint32_t)Int(*v, At(path, "findSeed"), 0, 0xffffffffLL);
    if (const json* v = Opt(j, "searchDwellMs")) c.searchDwellMs = (uint32_t)Int(*v, At(path, "searchDwellMs"), 1, 10000);
    if (const json* v = Opt(j, "responseDelayUs")) c.responseDelayUs = (uint32_t)Int(*v, At(path, "responseDelayUs"), 0, 100000);
    if (const json* v = Opt(j, "rates")) {
        std::string s = String(*v, At(path, "rates"));
        if (s != "ofdm" && s != "11b") Fail(At(path, "rates"), "expected \"ofdm\" or \"11b\"");
        c.cckOnly = s == "11b";
    }
    // Reads an optional string with a limit in bytes. When the key is absent *out is not touched,
    // so the default of the config survives.
    auto text = [&](const char* key, std::string* out, size_t max) {
        if (const json* v = Opt(j, key)) {
            *out = String(*v, At(path, key));
            if (out->size() > max) Fail(At(path, key), "longer than " + std::to_string(max) + " bytes");
        }
    };
    text("manufacturer", &c.manufacturer, 64);
    text("modelName", &c.modelName, 32);
    text("modelNumber", &c.modelNumber, 32);
    text("serialNumber", &c.serialNumber, 32);
    if (const json* v = Opt(j, "uuid")) {
        auto data = air::FromHex(String(*v, At(path, "uuid")));
        if (!data || data->size() != 16) Fail(At(path, "uuid"), "expected 16 hex bytes");
        c.uuid = *data;
    }
    if (const json* v = Opt(j, "groupOwner")) c.group = ReadP2pGroup(*v, At(path, "groupOwner"));
    return c;
}

// A plain integer is short for an object with that count and the default seed. The count is
// limited to 1000 in both forms, and WorldToJson() writes the object form.
P2pCrowdSettings ReadP2pCrowd(const json& j, const std::string& path) {
    P2pCrowdSettings s;
    if (j.is_number_integer()) {
        s.count = (size_t)Int(j, path, 0, 1000);
        return s;
    }
    CheckKeys(j, path, {"count", "seed"});
    s.count = (size_t)Int(Req(j, path, "count"), At(path, "count"), 0, 1000);
    if (const json* v = Opt(j, "seed")) s.seed = (uint32_t)Int(*v, At(path, "seed"), 0, 0xffffffffLL);
    return s;
}

// Reads the root object. The station comes before the Wi-Fi Direct crowd because the generated
// devices are placed with the help of its position. Only "accessPoints" is required, and it may be
// an empty array.
World ReadWorld(const json& j, const std::string& baseDir) {
    const std::string root = "world";
    CheckKeys(j, root, {"name", "station", "platform", "accessPoints", "p2pDevices", "p2pCrowd"});
    World w;
    w.name = Opt(j, "name") ? String(j["name"], At(root, "name")) : "unnamed";
    if (const json* s = Opt(j, "station")) {
        CheckKeys(*s, At(root, "station"), {"position"});
        if (const json* p = Opt(*s, "position")) w.station.position = ReadPosition(*p, At(At(root, "station"), "position"));
    }
    if (const json* p = Opt(j, "platform")) w.platform = ReadPlatform(*p, At(root, "platform"));
    const json& aps = Array(Req(j, root, "accessPoints"), At(root, "accessPoints"));
    // One set for all transmitters: BSSIDs, device addresses, group interface addresses and
    // generated devices. The keys are the text ToString() makes from the parsed address, so the
    // spelling in the file plays no part. It is the later of two equal addresses that gets
    // reported.
    std::set<std::string> bssids;
    for (size_t i = 0; i < aps.size(); i++) {
        std::string p = At(At(root, "accessPoints"), i);
        ApConfig c = ReadAp(aps[i], p, i, baseDir);
        if (!bssids.insert(c.bssid.ToString()).second) Fail(At(p, "bssid"), c.bssid.ToString() + " used twice");
        w.accessPoints.push_back(std::move(c));
    }
    if (const json* d = Opt(j, "p2pDevices")) {
        const std::string dp = At(root, "p2pDevices");
        for (size_t i = 0; i < Array(*d, dp).size(); i++) {
            std::string p = At(dp, i);
            air::P2pDeviceConfig c = ReadP2pDevice((*d)[i], p, i);
            if (!bssids.insert(c.deviceAddress.ToString()).second) {
                Fail(At(p, "deviceAddress"), c.deviceAddress.ToString() + " used twice");
            }
            // Since the device's own address was inserted just before, a group whose BSSID equals
            // the device address of its owner is refused as well.
            if (c.group && !bssids.insert(c.group->interfaceAddress.ToString()).second) {
                Fail(At(At(p, "groupOwner"), "bssid"), c.group->interfaceAddress.ToString() + " used twice");
            }
            w.p2pDevices.push_back(std::move(c));
        }
    }
    if (const json* c = Opt(j, "p2pCrowd")) {
        w.p2pCrowd = ReadP2pCrowd(*c, At(root, "p2pCrowd"));
        // The crowd is generated here only to test its addresses and is then thrown away; the
        // world keeps count and seed. WorldP2pDevices() generates it again with the same three
        // arguments, so the check holds only while both calls stay alike and equal arguments give
        // equal devices.
        for (const auto& g : air::P2pCrowd(w.p2pCrowd->count, w.p2pCrowd->seed, w.station.position)) {
            if (!bssids.insert(g.deviceAddress.ToString()).second) {
                Fail(At(root, "p2pCrowd"), "a generated device takes " + g.deviceAddress.ToString() + ", used already");
            }
        }
    }
    return w;
}

}  // namespace

namespace {

// Turns exceptions into a result: r.world is assigned only after the whole file has been read, so
// no half-read world gets out, and on failure r.error begins with `source`. baseDir goes down to
// the captured frames and is not used for anything else.
WorldResult ParseWorldIn(std::string_view text, const std::string& source, const std::string& baseDir) {
    WorldResult r;
    json j;
    try {
        j = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        r.error = source + ": bad JSON: " + e.what();
        return r;
    }
    // Kept apart from the parsing so that a mistake in the content is not reported as bad JSON.
    // The json exceptions caught here come from access to the values; exceptions of any other type
    // pass on to the caller.
    try {
        r.world = ReadWorld(j, baseDir);
    } catch (const WorldError& e) {
        r.error = source + ": " + e.what();
    } catch (const json::exception& e) {
        r.error = source + ": " + e.what();
    }
    return r;
}

}  // namespace

// Captures a world file names by a relative path lie beside it; a world
// parsed from text reads them from the working directory.
WorldResult ParseWorld(std::string_view text, const std::string& source) { return ParseWorldIn(text, source, ""); }

// Refuses what cannot be a world file before it opens it, reads a bounded amount and then parses.
// Each failure returns early with a message that names the cause.
WorldResult LoadWorld(const std::string& path) {
    std::error_code ec;
    // The form with an error code does not throw. For a path that does not exist it returns false,
    // and the checks below report the problem.
    if (std::filesystem::is_directory(path, ec)) {
        WorldResult r;
        r.error = path + ": is a directory, not a world file";
        return r;
    }
    // A FIFO would block the open for ever, a device read without end.
    if (std::string why = air::RegularFileProblem(path); !why.empty()) {
        WorldResult r;
        r.error = why;
        return r;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        WorldResult r;
        r.error = path + ": cannot open the world file: " + std::strerror(errno);
        return r;
    }
    // Read at most one byte past the limit: a device that never ends (or a
    // huge file) is refused, not read into memory.
    std::string text(kMaxWorldFileBytes + 1, '\0');
    in.read(text.data(), (std::streamsize)text.size());
    // Only badbit is an error. A file shorter than the buffer, the normal case, ends with eofbit
    // and failbit set, so testing the stream itself would refuse good files.
    if (in.bad()) {
        WorldResult r;
        r.error = path + ": cannot read the world file";
        return r;
    }
    // Cuts the buffer to what was read; without it the zero bytes behind the text would reach the
    // parser.
    text.resize((size_t)in.gcount());
    // The buffer is one byte larger than the limit, so a file of exactly kMaxWorldFileBytes passes
    // and one byte more shows up here. The shift by 20 turns bytes into MiB for the message.
    if (text.size() > kMaxWorldFileBytes) {
        WorldResult r;
        r.error = path + ": larger than " + std::to_string(kMaxWorldFileBytes >> 20) +
                  " MiB, the most a world file may hold";
        return r;
    }
    // For a bare file name the parent path is empty, and ReadCapturedBody() then leaves relative
    // captures to the working directory, which is where the world file lies too.
    return ParseWorldIn(text, path, std::filesystem::path(path).parent_path().string());
}

// ---- the world written out -------------------------------------------------------------------

namespace {

// Writes capabilities for RSN only, because ReadSecurity() refuses the key in a "wpa" entry. The
// passphrase is not in SecurityConfig, so ApJson() adds it afterwards.
json SecurityJson(const air::SecurityConfig& s, bool rsn) {
    json j = {{"group", s.group}, {"pairwise", s.pairwise}, {"akm", s.akms}};
    if (rsn) j["capabilities"] = s.capabilities;
    return j;
}

// The counterpart of ReadConnection(): it adds the same keys to `j`, which already holds the rest
// of the access point. Both branches of ApJson() end with it, so a connection field added here
// appears for captured access points as well.
void ConnectionJson(const ApConfig& c, json& j) {
    json algorithms = json::array();
    for (uint16_t a : c.authAlgorithms) {
        for (const auto& n : kAuthAlgorithms) {
            if (n.value == a) algorithms.push_back(n.name);
        }
    }
    j["authAlgorithms"] = algorithms;
    if (c.wep) {
        json keys = json::array();
        for (const auto& k : c.wep->keys) keys.push_back(air::ToHex(k));
        j["wep"] = {{"keys", keys}, {"defaultKey", c.wep->defaultKey}};
    }
    if (c.mobilityDomain) {
        j["mobilityDomain"] = {{"mdid", c.mobilityDomain->mdid}, {"ftCapability", c.mobilityDomain->ftCapability}};
    }
    // The number is written first and then replaced by the word if there is one, so a code without
    // a word survives as a number, which ReadConnection() also accepts.
    j["associationStatus"] = c.associationStatus;
    for (const auto& n : kAssocStatuses) {
        if (n.value == c.associationStatus) j["associationStatus"] = n.name;
    }
    j["associationLimit"] = c.associationLimit;
    j["inactivityTimeoutMs"] = c.inactivityTimeoutMs;
    j["inactivityAction"] = c.inactivityDisassociates ? "disassociate" : "deauthenticate";
    if (!c.timeline.empty()) {
        json t = json::array();
        for (const auto& e : c.timeline) {
            json x = {{"atMs", e.atMs}, {"event", air::ApEventKindName(e.kind)}};
            // Each case writes only the keys ReadEvent() allows for that kind; an extra key, even
            // one with a default value, would make the file unreadable. Values that mean "not
            // given", such as reason 0, are left out for the same reason.
            switch (e.kind) {
            case air::ApEventKind::Deauthenticate:
            case air::ApEventKind::Disassociate:
                if (e.station) x["station"] = e.station->ToString();
                if (e.reason != 0) x["reason"] = e.reason;
                break;
            case air::ApEventKind::Fade:
                x["dbPerSecond"] = e.dbPerSecond;
                if (e.forMs != 0) x["forMs"] = e.forMs;
                break;
            case air::ApEventKind::SwitchChannel:
                // No band is written. ReadEvent() takes it from the access point's channel for a
                // switch, and from the number itself for a transition request.
                x["channel"] = e.channel.number;
                x["count"] = e.count;
                break;
            case air::ApEventKind::OffAir:
            case air::ApEventKind::OnAir:
            case air::ApEventKind::RekeyGroup:
                break;
            case air::ApEventKind::RadioMeasurementRequest:
                if (e.station) x["station"] = e.station->ToString();
                break;
            case air::ApEventKind::BssTransitionRequest:
                if (e.station) x["station"] = e.station->ToString();
                if (e.target) x["target"] = e.target->ToString();
                x["channel"] = e.channel.number;
                x["disassociationImminent"] = e.disassociationImminent;
                break;
            case air::ApEventKind::OperatingModeNotification:
                if (e.station) x["station"] = e.station->ToString();
                x["mode"] = e.mode;
                break;
            }
            t.push_back(x);
        }
        j["timeline"] = t;
    }
}

json ApJson(const ApConfig& c) {
    json j;
    j["name"] = c.name;
    // Captured frames replace the advertised fields, so this branch writes the frames and the keys
    // allowed beside them and returns. The frames are written as hex even if they came from a pcap
    // file, so the result does not depend on that file.
    if (c.captured) {
        j["captured"] = {{"beacon", air::ToHex(c.captured->beacon)}};
        if (!c.captured->probeResponse.empty()) j["captured"]["probeResponse"] = air::ToHex(c.captured->probeResponse);
        // Needed here: a hex body carries no BSSID, and ReadCapturedAp() would refuse the entry
        // without this key.
        j["bssid"] = c.bssid.ToString();
        j["channel"] = c.channel.number;
        // Written every time, so that reading the file back does not depend on what band the
        // number alone suggests.
        j["band"] = c.channel.band == air::Band::Ghz5 ? "5" : "2.4";
        j["position"] = {c.position.x, c.position.y, c.position.z};
        j["txPowerDbm"] = c.txPowerDbm;
        j["dtimPeriod"] = c.dtimPeriod;
        if (c.rsn) {
            j["rsn"] = SecurityJson(*c.rsn, true);
            if (c.rsnPassphrase) j["rsn"]["passphrase"] = *c.rsnPassphrase;
        }
        j["probeResponseDelayUs"] = c.probeResponseDelayUs;
        if (c.firstBeaconUs) j["firstBeaconUs"] = *c.firstBeaconUs;
        ConnectionJson(c, j);
        return j;
    }
    // Only bytes 0x20 to 0x7e count as printable. An SSID may hold any bytes, and ones that are
    // not valid UTF-8 would make the json library throw when it writes the text. A two-byte letter
    // such as c3 a9 is therefore written as "ssidHex".
    bool printable = std::all_of(c.ssid.begin(), c.ssid.end(), [](uint8_t b) { return b >= 0x20 && b < 0x7f; });
    if (printable) {
        j["ssid"] = air::ToText(c.ssid);
    } else {
        j["ssidHex"] = air::ToHex(c.ssid);
    }
    switch (c.hidden) {
    case air::HiddenMode::Visible:
        j["hidden"] = false;
        break;
    case air::HiddenMode::EmptySsid:
        j["hidden"] = "empty";
        break;
    case air::HiddenMode::ZeroedSsid:
        j["hidden"] = "zeros";
        break;
    }
    j["bssid"] = c.bssid.ToString();
    j["channel"] = c.channel.number;
    j["band"] = c.channel.band == air::Band::Ghz5 ? "5" : "2.4";
    j["position"] = {c.position.x, c.position.y, c.position.z};
    j["txPowerDbm"] = c.txPowerDbm;
    j["beaconIntervalTu"] = c.beaconIntervalTu;
    j["dtimPeriod"] = c.dtimPeriod;
    if (c.capability) j["capability"] = *c.capability;
    if (!c.supportedRates.empty()) {
        json rates = json::array(), basic = json::array();
        // Joins the two lists that ReadApFields() split after the eighth rate, since the file has
        // a single "rates" array.
        Bytes all = c.supportedRates;
        all.insert(all.end(), c.extendedRates.begin(), c.extendedRates.end());
        for (uint8_t r : all) {
            // Undoes the rate encoding: 0x8b is 11 units of 0.5, so 5.5 Mbit/s and basic; 0x0c is
            // 12 units, so 6 Mbit/s and not basic. A basic rate appears in both arrays.
            double mbps = (r & 0x7f) / 2.0;
            rates.push_back(mbps);
            if (r & 0x80) basic.push_back(mbps);
        }
        j["rates"] = rates;
        j["basicRates"] = basic;
    }
    j["dsParameterSet"] = c.dsParameterSet;
    if (c.ht) {
        const char* sec = c.ht->secondary == air::SecondaryChannel::Above   ? "above"
                          : c.ht->secondary == air::SecondaryChannel::Below ? "below"
                                                                            : "none";
        j["ht"] = {{"capabilities", c.ht->capabilities}, {"ampduParameters", c.ht->ampduParameters},
                   {"streams", c.ht->streams},           {"secondaryChannel", sec},
                   {"width40", c.ht->width40},           {"operationMode", c.ht->operationMode}};
    }
    if (c.vht) {
        // Indexed by the width code, with 40 standing for the code 0 that covers 20 and 40 MHz. A
        // code above 2 is written as 80, so the index stays within the table and the value is one
        // ReadVht() accepts.
        static constexpr int kWidths[] = {40, 80, 160};
        j["vht"] = {{"capabilities", c.vht->capabilities},     {"streams", c.vht->streams},
                    {"channelWidth", kWidths[c.vht->channelWidth < 3 ? c.vht->channelWidth : 1]},
                    {"centerSegment0", c.vht->centerSegment0}, {"centerSegment1", c.vht->centerSegment1},
                    {"basicMcsMap", c.vht->basicMcsMap}};
    }
    if (c.rsn) {
        j["rsn"] = SecurityJson(*c.rsn, true);
        if (c.rsnPassphrase) j["rsn"]["passphrase"] = *c.rsnPassphrase;
    }
    if (c.wpa) j["wpa"] = SecurityJson(*c.wpa, false);
    if (c.wmm) j["wmm"] = {{"uapsd", c.wmm->uapsd}};
    if (c.country) {
        json t = json::array();
        for (const auto& x : c.country->triplets) t.push_back({x[0], x[1], x[2]});
        j["country"] = {{"code", c.country->code}, {"environment", std::string(1, c.country->environment)}};
        // Leaves the key out when there are no triplets; the reader then starts with an empty
        // addition to the default.
        if (!t.empty()) j["country"]["triplets"] = t;
    }
    if (!c.extraElements.empty()) {
        json e = json::array();
        for (const auto& x : c.extraElements) e.push_back({{"id", x.id}, {"hex", air::ToHex(x.data)}});
        j["extraElements"] = e;
    }
    if (c.wps) {
        json w = {{"pushButton", c.wps->pushButton}};
        if (!c.wps->uuid.empty()) w["uuid"] = air::ToHex(c.wps->uuid);
        j["wps"] = w;
    }
    j["probeResponseDelayUs"] = c.probeResponseDelayUs;
    if (c.firstBeaconUs) j["firstBeaconUs"] = *c.firstBeaconUs;
    ConnectionJson(c, j);
    return j;
}

json DeviceTypesJson(const std::vector<air::DeviceType>& types) {
    // Starts as an explicit array, so that an empty list is written as [] and not as null, which
    // the reader's Array() check would refuse.
    json a = json::array();
    for (const auto& t : types) a.push_back(air::DeviceTypeToString(t));
    return a;
}

// Writes the keys ReadP2pDevice() knows. Fields whose unset value lies outside the reader's range
// are written only when set, such as listenMs, where 0 means unset and the reader demands at least
// 10.
json P2pDeviceJson(const air::P2pDeviceConfig& c) {
    json j;
    j["name"] = c.name;
    j["deviceAddress"] = c.deviceAddress.ToString();
    j["deviceName"] = c.deviceName;
    j["configMethods"] = c.configMethods;
    j["primaryType"] = air::DeviceTypeToString(c.primaryType);
    j["secondaryTypes"] = DeviceTypesJson(c.secondaryTypes);
    j["deviceCapability"] = c.deviceCapability;
    j["groupCapability"] = c.groupCapability;
    j["country"] = std::string{(char)c.country[0], (char)c.country[1]};
    j["listenChannel"] = c.listenChannel.number;
    json list = json::array();
    for (const auto& e : c.channelList) list.push_back({{"operatingClass", e.operatingClass}, {"channels", e.channels}});
    j["channelList"] = list;
    j["position"] = {c.position.x, c.position.y, c.position.z};
    j["txPowerDbm"] = c.txPowerDbm;
    j["find"] = air::P2pFindModeName(c.find);
    if (c.listenMs != 0) j["listenMs"] = c.listenMs;
    j["discoverableInterval"] = {c.minDiscoverable, c.maxDiscoverable};
    j["findSeed"] = c.findSeed;
    j["searchDwellMs"] = c.searchDwellMs;
    j["responseDelayUs"] = c.responseDelayUs;
    j["rates"] = c.cckOnly ? "11b" : "ofdm";
    j["manufacturer"] = c.manufacturer;
    j["modelName"] = c.modelName;
    j["modelNumber"] = c.modelNumber;
    j["serialNumber"] = c.serialNumber;
    if (!c.uuid.empty()) j["uuid"] = air::ToHex(c.uuid);
    // Holds for a group owner only. The key is what makes the device a group owner when the file
    // is read again, so it must not be written for the others.
    if (const auto& g = c.group) {
        json clients = json::array();
        for (const auto& k : g->clients) {
            clients.push_back({{"deviceAddress", k.deviceAddress.ToString()},
                               {"interfaceAddress", k.interfaceAddress.ToString()},
                               {"deviceName", k.deviceName},
                               {"configMethods", k.configMethods},
                               {"primaryType", air::DeviceTypeToString(k.primaryType)},
                               {"secondaryTypes", DeviceTypesJson(k.secondaryTypes)},
                               {"deviceCapability", k.deviceCapability}});
        }
        j["groupOwner"] = {{"ssid", air::ToText(g->ssid)},
                           {"bssid", g->interfaceAddress.ToString()},
                           {"channel", g->channel.number},
                           {"passphrase", g->passphrase},
                           {"beaconIntervalTu", g->beaconIntervalTu},
                           {"clients", clients}};
        if (g->groupFormation) j["groupOwner"]["groupFormation"] = true;
        if (const auto& n = g->noa) {
            j["groupOwner"]["noa"] = {{"index", n->index},           {"ctWindow", n->ctWindow},
                                      {"oppPs", n->oppPs},           {"count", n->count},
                                      {"durationUs", n->durationUs}, {"intervalUs", n->intervalUs},
                                      {"startUs", n->startUs}};
        }
    }
    return j;
}

}  // namespace

// Writes a world in the form ReadWorld() accepts, with defaults spelled out, so the text shows the
// values really in force. Optional parts that are not set are left out, since the reader takes no
// null.
std::string WorldToJson(const World& w) {
    json j;
    j["name"] = w.name;
    j["station"] = {{"position", {w.station.position.x, w.station.position.y, w.station.position.z}}};
    j["platform"] = {{"acpiVendor", w.platform.acpiVendor},
                     {"lowPowerIdle", w.platform.lowPowerIdle},
                     {"smbiosProductName", w.platform.smbiosProductName},
                     {"registry", w.platform.registry}};
    if (!w.platform.smbiosProcessorManufacturer.empty()) {
        j["platform"]["smbiosProcessorManufacturer"] = w.platform.smbiosProcessorManufacturer;
    }
    if (const auto& sar = w.platform.sar) {
        // An explicit object, so that SAR settings without any list or sensor come out as {} and
        // stay switched on; a default json would be null and be refused.
        json s = json::object();
        if (!sar->kqds.empty()) s["kqds"] = sar->kqds;
        if (!sar->kqgs.empty()) s["kqgs"] = sar->kqgs;
        if (!sar->kqcc.empty()) s["kqcc"] = sar->kqcc;
        if (const auto& sensor = sar->sensor) {
            json readings = json::array();
            for (const auto& r : sensor->readings) readings.push_back({{"atMs", r.atMs}, {"value", r.value}});
            s["sensor"] = {{"instanceName", sensor->instanceName},
                           {"method1", sensor->method1},
                           {"method2", sensor->method2},
                           {"readings", readings}};
        }
        j["platform"]["sar"] = s;
    }
    j["accessPoints"] = json::array();
    for (const auto& c : w.accessPoints) j["accessPoints"].push_back(ApJson(c));
    if (!w.p2pDevices.empty()) {
        j["p2pDevices"] = json::array();
        for (const auto& c : w.p2pDevices) j["p2pDevices"].push_back(P2pDeviceJson(c));
    }
    // Only the recipe is written, not the generated devices. Writing them out too would make their
    // addresses clash with the generated ones on the next read.
    if (w.p2pCrowd) j["p2pCrowd"] = {{"count", w.p2pCrowd->count}, {"seed", w.p2pCrowd->seed}};
    return j.dump(2) + "\n";
}

// ---- the air of a world ------------------------------------------------------------------

WorldAir::WorldAir(const World& world) : station_(world.station.position) {
    // The capture position is the station's, so a capture shows the air as received there.
    medium_.SetCapturePosition(station_);
    // Creates the access points in world order and starts none of them; StartAll() does that.
    // Find() and AddDataSides() go by the order of aps_.
    for (const auto& c : world.accessPoints) {
        // A network with the SAE AKM and a passphrase authenticates with SAE.
        const bool sae = c.rsn && c.rsnPassphrase &&
                         std::find(c.rsn->akms.begin(), c.rsn->akms.end(), "SAE") != c.rsn->akms.end();
        if (sae) {
            // Works on a copy, because the algorithm list may change below while the world stays
            // as it was given.
            air::ApConfig sc = c;
            // A network of SAE alone offers no open system: a request for it
            // is answered with status 13 (algorithm not supported).
            const bool saeOnly = std::all_of(c.rsn->akms.begin(), c.rsn->akms.end(),
                                             [](const std::string& a) { return a == "SAE"; });
            // A network with other AKMs beside SAE keeps its list unchanged. For SAE alone, open
            // system is taken out and SAE put in; "sharedKey" or "fastTransition", if named, stay.
            if (saeOnly) {
                sc.authAlgorithms.erase(std::remove(sc.authAlgorithms.begin(), sc.authAlgorithms.end(), air::auth::kOpen),
                                        sc.authAlgorithms.end());
                sc.authAlgorithms.push_back(air::auth::kSae);
            }
            aps_.push_back(std::make_unique<air::SaeAccessPoint>(medium_, sc, air::SaeOptions{c.saeDemandToken}));
        } else {
            aps_.push_back(std::make_unique<air::AccessPoint>(medium_, c));
        }
    }
    // A Wi-Fi Direct group owner is an access point of its group; the other
    // devices run find.
    for (const auto& d : WorldP2pDevices(world)) {
        // Three cases: a group with a notice of absence needs the peer that follows the schedule,
        // a group without one is an ordinary access point with a derived config, and a device
        // without a group goes to p2p_. Both kinds of group owner land in aps_, so Find(),
        // AddDataSides() and StartAll() treat them like any other access point.
        if (d.group && d.group->noa) {
            aps_.push_back(std::make_unique<air::P2pGoPeer>(medium_, d));
        } else if (d.group) {
            aps_.push_back(std::make_unique<air::AccessPoint>(medium_, air::GroupOwnerApConfig(d)));
        } else {
            p2p_.push_back(std::make_unique<air::P2pDevice>(medium_, d));
        }
    }
    // Must follow both loops, because it reaches only the access points that already exist in
    // aps_.
    SetWepDecrypt(WepDecryptForAir());
}

// Returns the listed devices first and then the generated crowd, as copies. The arguments to
// P2pCrowd() must match those in ReadWorld(), where the generated addresses were checked against
// the rest of the world.
std::vector<air::P2pDeviceConfig> WorldP2pDevices(const World& world) {
    std::vector<air::P2pDeviceConfig> out = world.p2pDevices;
    if (world.p2pCrowd) {
        for (auto& c : air::P2pCrowd(world.p2pCrowd->count, world.p2pCrowd->seed, world.station.position)) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

// Finds devices that run find. Group owners are kept in aps_ and are looked up with Find(). The
// pointer belongs to this object and is null when no device has the name; of several equal names
// the first one wins.
air::P2pDevice* WorldAir::FindP2p(const std::string& name) {
    for (auto& d : p2p_) {
        if (d->Config().name == name) return d.get();
    }
    return nullptr;
}

// Bridges the air code, which passes spans, and the crypto code, which takes byte vectors, by
// copying both. The lambda captures nothing, so it does not depend on the lifetime of this object.
air::WepDecrypt WorldAir::WepDecryptForAir() {
    return [](std::span<const uint8_t> key, std::span<const uint8_t> body) -> std::optional<air::Bytes> {
        return crypto::WepDecrypt(crypto::Bytes(key.begin(), key.end()), crypto::Bytes(body.begin(), body.end()));
    };
}

// Stops everything while all members still exist. Stop() can therefore run a second time after an
// explicit StopAll(), or on an access point that was not started.
WorldAir::~WorldAir() { StopAll(); }

// Names are not checked for being unique when a world is read, so the first match in creation
// order is returned. The access point remains owned by aps_, and null means there is none.
air::AccessPoint* WorldAir::Find(const std::string& name) {
    for (auto& ap : aps_) {
        if (ap->Config().name == name) return ap.get();
    }
    return nullptr;
}

// Puts a radio on the medium at the station's position, so path loss to it is counted from the
// place the world gives. The returned pointer is shared, and this object keeps no copy of its own
// in the code here.
std::shared_ptr<air::Radio> WorldAir::AddStationRadio(const std::string& name) {
    air::RadioOptions o;
    o.name = name;
    o.position = station_;
    return medium_.AddRadio(o);
}

// Creates one data side per access point, all for the same station, and connects each to its
// access point. The entries are pushed in the order of aps_, so data_[i] belongs to aps_[i];
// DataOf() relies on that.
void WorldAir::AddDataSides(const air::MacAddress& station) {
    // Works once: a later call does nothing, even with another station address.
    if (!data_.empty()) return;
    for (auto& ap : aps_) {
        air::ApDataConfig c;
        c.bssid = ap->Config().bssid;
        c.channel = ap->Config().channel;
        c.position = ap->Config().position;
        c.station = station;
        {
            // The basic and extended rates are joined first, because the highest rate is often in
            // the extended list. The band is passed along to choose the rate with.
            air::Bytes rates = air::EffectiveSupportedRates(ap->Config()), ext = air::EffectiveExtendedRates(ap->Config());
            rates.insert(rates.end(), ext.begin(), ext.end());
            c.dataRate = air::HighestRate(rates, c.channel.band);
        }
        data_.push_back(std::make_unique<air::ApData>(medium_, c));
        // The access point receives a bare pointer while data_ keeps ownership. It stays valid
        // when the vector grows, since only the unique_ptr moves and not the object it points to.
        ap->AttachData(data_.back().get());
    }
}

air::ApData* WorldAir::DataOf(const std::string& name) {
    // Bounded by both vectors, because data_ is empty until AddDataSides() has run; the result is
    // null then, as for an unknown name.
    for (size_t i = 0; i < data_.size() && i < aps_.size(); i++) {
        if (aps_[i]->Config().name == name) return data_[i].get();
    }
    return nullptr;
}

// Starts the access points, group owners included, before the devices that search for them.
void WorldAir::StartAll() {
    for (auto& ap : aps_) ap->Start();
    for (auto& d : p2p_) d->Start();
}

void WorldAir::StopAll() {
    for (auto& ap : aps_) ap->Stop();
    for (auto& d : p2p_) d->Stop();
}

// Gives the same function to every access point, replacing the one the constructor installed.
// Devices in p2p_ do not receive it.
void WorldAir::SetWepDecrypt(const air::WepDecrypt& decrypt) {
    for (auto& ap : aps_) ap->SetWepDecrypt(decrypt);
}

}  // namespace sim
