// The simulated world: the access points on the air, where the station
// stands, and the platform the driver finds (ACPI vendor, SMBIOS product,
// registry values).  Read from a JSON world file or taken built in.
//
// World file (every key but "accessPoints" entries' "ssid", "bssid" and
// "channel" is optional; unknown keys are errors, so a typo is not ignored):
//   {
//     "name": "office",
//     "station":  { "position": [0, 0, 0] },
//     "platform": { "acpiVendor": "INTEL" | "AMD", "lowPowerIdle": true,
//                   "smbiosProductName": "KQ Book 14", "smbiosProcessorManufacturer": "GenuineQuill",
//                   "registry": { "Keyword": "value" },
//                   "sar": { "kqds": [18 values], "kqgs": [31 or 21 values], "kqcc": [7 values],
//                            "sensor": { "instanceName": "ACPI\\KQSAR\\0_0", "method1": 7, "method2": 1,
//                                        "readings": [ { "atMs": 0, "value": 0 }, { "atMs": 5000, "value": 196611 } ] } } },
//     "accessPoints": [ {
//        "name": "home", "ssid": "HomeNet" (or "ssidHex": "486f6d65"), "hidden": false | "empty" | "zeros",
//        "bssid": "02:4b:51:00:00:01", "channel": 36, "position": [3, 1, 0], "txPowerDbm": 20,
//        "beaconIntervalTu": 100, "dtimPeriod": 1, "capability": 1041,
//        "rates": [6, 9, 12, 18, 24, 36, 48, 54], "basicRates": [6, 12, 24],
//        "dsParameterSet": true,
//        "ht":  { "capabilities": 110, "ampduParameters": 23, "streams": 2,
//                 "secondaryChannel": "none" | "above" | "below", "width40": false, "operationMode": 0 },
//        "vht": { "capabilities": 260200882, "streams": 2, "channelWidth": 80 | 40 | 160,
//                 "centerSegment0": 42, "centerSegment1": 0, "basicMcsMap": 65532 },
//        "rsn": { "group": "CCMP", "pairwise": ["CCMP"], "akm": ["PSK", "SAE"], "capabilities": 0 },
//        "wpa": { "group": "TKIP", "pairwise": ["TKIP"], "akm": ["PSK"] },
//        "wmm": true | { "uapsd": true },
//        "country": "US" | { "code": "US", "environment": "I", "triplets": [[1, 11, 30]] },
//        "extraElements": [ { "id": 221, "hex": "0050f204..." } ],
//        "probeResponseDelayUs": 300, "firstBeaconUs": 1000,
//        "authAlgorithms": ["open", "sharedKey", "fastTransition"],
//        "wep": { "keys": ["0102030405", "...13 bytes in hex..."], "defaultKey": 0 },
//        "mobilityDomain": { "mdid": 4660, "ftCapability": 1 },
//        "associationStatus": "success" | "refused" | "full" | "ratesNotSupported" | 37,
//        "associationLimit": 2007, "inactivityTimeoutMs": 0, "inactivityAction": "deauthenticate" | "disassociate",
//        "timeline": [ { "atMs": 5000, "event": "deauthenticate", "station": "02:00:00:00:00:99", "reason": 3 },
//                      { "atMs": 6000, "event": "disassociate" },
//                      { "atMs": 3000, "event": "fade", "dbPerSecond": -4, "forMs": 5000 },
//                      { "atMs": 7000, "event": "switchChannel", "channel": 11, "count": 3 },
//                      { "atMs": 8000, "event": "offAir" }, { "atMs": 9000, "event": "onAir" } ] } ],
//     "p2pDevices": [ {
//        "name": "phone", "deviceAddress": "02:4b:50:00:00:01", "deviceName": "Kq Phone",
//        "configMethods": 392, "primaryType": "10-0050F204-5", "secondaryTypes": ["1-0050F204-1"],
//        "deviceCapability": 37, "groupCapability": 0, "country": "XX" (third byte 4: global classes),
//        "listenChannel": 6, "channelList": [ { "operatingClass": 81, "channels": [1, 6, 11] } ],
//        "position": [2, 0, 0], "txPowerDbm": 20,
//        "find": "find" | "listen" | "search" | "idle", "listenMs": 300 (fixed; else random:),
//        "discoverableInterval": [1, 3], "findSeed": 0, "searchDwellMs": 40,
//        "responseDelayUs": 200, "rates": "ofdm" | "11b",
//        "manufacturer": "KQ Labs", "modelName": "KQ Peer", "modelNumber": "1", "serialNumber": "0001",
//        "uuid": "...16 bytes in hex...",
//        "groupOwner": { "ssid": "DIRECT-xy-Name", "bssid": "02:4b:50:00:01:01", "channel": 6,
//                        "passphrase": "8..63 characters", "beaconIntervalTu": 100,
//                        "clients": [ { "deviceAddress": "...", "interfaceAddress": "...", "deviceName": "...",
//                                       "configMethods": 392, "primaryType": "1-0050F204-1",
//                                       "secondaryTypes": [], "deviceCapability": 4 } ] } } ],
//     "p2pCrowd": 40 | { "count": 40, "seed": 1 }
//   }
//
// Wi-Fi Direct devices go through find ("find": a search pass over the
// social channels, then a listen period on "listenChannel", 1, 6 or 11:
// "listenMs" when given, else a random number of 100 TU within
// "discoverableInterval", drawn from "findSeed" or, when it is 0, from the
// device address), stay in listen or in search, or are idle; "rates": "11b" makes one
// whose probe requests offer 802.11b rates only.  One with "groupOwner"
// owns that group (SSID starting "DIRECT-", WPA2-PSK with the passphrase)
// and does not run find.  "p2pCrowd" adds that many generated devices in
// listen (air::P2pCrowd).  Device, group and access point addresses are all
// distinct.
//
// An access point given by captured frames: "captured": { "beacon": SOURCE,
// "probeResponse": SOURCE } (the probe response optional: the beacon's body
// answers probes then), SOURCE being the frame body after the 24-byte header
// in hex, or { "pcap": "capture.pcap", "frame": 3 } (Wireshark's frame
// number; a relative path lies beside the world file; the pcap frame's
// address 3 is the BSSID unless "bssid" is given).  The frames are sent as
// they are but for the timestamp; their SSID, rates, capability, interval and
// DS element (the channel; else the HT operation's primary channel; else the
// entry's "channel") are the access point's, so the keys that advertise
// ("ssid", "rates", "ht", "wpa", "country", "extraElements", ...) are refused
// beside "captured".  Position, power, timeline and the connection fields
// (with "rsn" only for its passphrase: the advertised RSN element is the
// captured one) keep their meaning.
//
// Connection fields: "authAlgorithms" the algorithms the access point accepts
// (default ["open"]; "sharedKey" needs "wep", whose keys check the station's
// encrypted answer; "fastTransition" needs "mobilityDomain", which beacons
// then carry).  "associationStatus" "success" lets the access point judge
// (status 17 once "associationLimit" stations are associated, 18 for a
// station lacking a basic rate); any other word (12 refused, 17, 18) or code
// is the answer to every (re)association request.  A station silent for
// "inactivityTimeoutMs" (0: never) is dropped with reason 4.  "timeline"
// events (in time order) run "atMs" after the access point starts: a
// deauthentication or disassociation of one station or, without "station",
// of every station by one broadcast frame and one to each station (reason
// 3 or 8 when none is given); off the air (no beacons, no answers) and back; a fade of the
// transmit power by "dbPerSecond" (negative: weaker) for "forMs" (absent:
// for good); a channel switch announced in "count" beacons (default 3), to a
// channel of the same band.
//
// The "sar" arrays are the platform's ACPI answers, one 0-255 value per
// argument; a method left out is absent.  "kqds": [4] SAR on, [7] [8] [10]
// [11] table 1 for 2.4 GHz, 36-64, 100-144, 149-165, [13] [14] [16] [17]
// table 2 for the same.  "kqgs": [4] version (1 or 2), then per country group
// g (1-5) [5g+2] 2.4 GHz cap, [5g+3] its offset, [5g+4] 5 GHz cap, [5g+5] its
// offset (21 values: groups 1-3 only).  "kqcc": [4] mode (1: the country is
// fixed), [5] [6] the country's letters as numbers.  The sensor's method 3
// reading is the last one whose "atMs" has come (1 or 196611:
// body near, table 2); at every later reading the platform raises the
// sensor's notification.  Reading times count from when the world's platform
// is applied (the station's open).  "smbiosProcessorManufacturer" adds an SMBIOS
// processor record (type 4) naming it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/AccessPoint.h"
#include "sim/air/ApConfig.h"
#include "sim/air/Medium.h"
#include "sim/air/P2pDevice.h"

namespace sim {

struct SarSensorReading {
    uint64_t atMs = 0;    // from this many ms after the platform was applied
    uint32_t value = 0;   // the sensor's method 3 answer
};

struct SarSensorSettings {
    std::string instanceName = "ACPI\\KQSAR\\0_0";
    uint32_t method1 = 0;
    uint32_t method2 = 1;   // anything but 1: the driver refuses the sensor
    std::vector<SarSensorReading> readings = {{0, 0}};   // in time order
};

// The platform's SAR methods; an empty list leaves the method out.
struct SarSettings {
    std::vector<uint32_t> kqds, kqgs, kqcc;
    std::optional<SarSensorSettings> sensor;
};

struct PlatformSettings {
    std::string acpiVendor = "INTEL";   // "INTEL" or "AMD"
    bool lowPowerIdle = false;          // the platform's low-power S0 idle capability
    std::string smbiosProductName = "KQ Reference Laptop";
    std::string smbiosProcessorManufacturer;   // empty: no processor record
    std::map<std::string, std::string> registry;   // driver keyword -> value, as the registry gives strings
    std::optional<SarSettings> sar;
};

struct StationSettings {
    air::Position position;
};

// Generated Wi-Fi Direct devices (air::P2pCrowd) around the station.
struct P2pCrowdSettings {
    size_t count = 0;
    uint32_t seed = 1;
};

struct World {
    std::string name = "default";
    StationSettings station;
    PlatformSettings platform;
    std::vector<air::ApConfig> accessPoints;
    // Wi-Fi Direct devices; one with a "groupOwner" is the owner of a group
    // (an access point on the air, see sim/air/P2pDevice.h).
    std::vector<air::P2pDeviceConfig> p2pDevices;
    std::optional<P2pCrowdSettings> p2pCrowd;
};

// The world's Wi-Fi Direct devices: those listed, then the crowd's.
std::vector<air::P2pDeviceConfig> WorldP2pDevices(const World& world);

// The built-in world: eight access points on 2.4 and 5 GHz around a station at
// the origin (see the comments in SimWorld.cpp for which ones are out of reach).
World DefaultWorld();
const char* DefaultWorldName();
// The passphrase of the built-in world's WPA2-PSK network "KqHome" (both
// of its access points); a world file names its own.
const char* DefaultHomePassphrase();

struct WorldResult {
    std::optional<World> world;
    std::string error;   // "<source>: <where>: <what>" when world is empty
    bool ok() const { return world.has_value(); }
};

// The largest world file read: thousands of access points fit in it.
constexpr size_t kMaxWorldFileBytes = 4u << 20;

// Reads a world file.  Never throws: a missing file, one larger than
// kMaxWorldFileBytes, bad JSON, a missing field or a wrong type comes back as
// an error naming the file and, for a field, its path.
WorldResult LoadWorld(const std::string& path);
WorldResult ParseWorld(std::string_view json, const std::string& source = "world");

// The world as a world file (every field written out), e.g. to start a file
// from the built-in world.  ParseWorld reads it back to the same world.
std::string WorldToJson(const World& world);

// The air of a world: a medium and its access points (not yet started).
class WorldAir {
public:
    explicit WorldAir(const World& world);
    ~WorldAir();   // stops the access points

    air::Medium& Medium() { return medium_; }
    std::vector<std::unique_ptr<air::AccessPoint>>& AccessPoints() { return aps_; }
    air::AccessPoint* Find(const std::string& name);
    // A radio for the station at the world's station position.
    std::shared_ptr<air::Radio> AddStationRadio(const std::string& name = "station");
    void StartAll();
    void StopAll();
    // How every access point checks a station's shared-key answer (from
    // the start: WepDecryptForAir).
    void SetWepDecrypt(const air::WepDecrypt& decrypt);
    // WEP as the air carries it (sim/crypto): the answer's ICV is checked.
    static air::WepDecrypt WepDecryptForAir();
    // Gives every access point a data side (its echo peer) serving
    // `station`, and, for a WPA2-PSK access point, the keys its
    // authenticator derives.  Before StartAll; once.
    void AddDataSides(const air::MacAddress& station);
    // The data side of the access point `name` (nullptr: none).
    air::ApData* DataOf(const std::string& name);
    // The Wi-Fi Direct devices that run find (group owners are among the
    // access points, named as their device).
    std::vector<std::unique_ptr<air::P2pDevice>>& P2pDevices() { return p2p_; }
    air::P2pDevice* FindP2p(const std::string& name);

private:
    air::Medium medium_;
    air::Position station_;
    std::vector<std::unique_ptr<air::ApData>> data_;   // outlive the access points they serve
    std::vector<std::unique_ptr<air::AccessPoint>> aps_;
    std::vector<std::unique_ptr<air::P2pDevice>> p2p_;
};

}  // namespace sim
