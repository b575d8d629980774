// Wi-Fi Direct peer devices on the simulated air.
//
// A P2pDevice goes through find as a Wi-Fi Direct device does: in the listen
// state it sits on its listen channel and answers the P2P probe requests it
// hears there (SSID "DIRECT-", a P2P element, to the broadcast address or
// its device address, a wildcard BSSID, a rate above 11b, a Device ID and a
// requested device type that match it when the request names them) with a
// probe response carrying the P2P element (P2P Capability, P2P Device Info)
// and the WPS element (version, state, response type, UUID-E, manufacturer,
// model name and number, serial number, primary type, device name, config
// methods, Version2); in the search state it visits the social channels 1,
// 6 and 11 and sends a P2P probe request on each (SSID "DIRECT-", OFDM
// rates only, the P2P element with P2P Capability and its Listen Channel,
// the WPS element), and records every Wi-Fi Direct device or group owner
// that answers.  Find alternates one search pass and one listen period;
// "listen" and "search" stay in one state; "idle" does neither.
//
// A device that is already a group owner is an AccessPoint (reused as it
// is: beacons, probe responses, WPA2-PSK and its connection machines) whose
// config GroupOwnerApConfig builds: SSID "DIRECT-xy-Name", the P2P element
// (P2P Capability with the group-owner bit, P2P Device ID in beacons, P2P
// Device Info in probe responses, and in both a P2P Group Info attribute
// listing its clients) and the WPS element, answering the P2P wildcard SSID
// as well as its own.
//
// The element builders here are the air's own, written from the Wi-Fi P2P
// and WPS frame layouts; the driver's builders are never used.
//
// Threads: a device runs as timed events on the medium's queue ("sim-air");
// frames arrive on the sender's thread and are worked on the queue.  Every
// public call may come from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/air/ApConfig.h"
#include "sim/air/Channel.h"
#include "sim/air/Frames.h"
#include "sim/air/Medium.h"
#include "sim/air/P2pNegotiation.h"

namespace sim::air {

// The Wi-Fi Alliance OUI and type of the P2P element (50:6F:9A type 9).
constexpr uint8_t kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
// The P2P wildcard SSID.
constexpr char kP2pWildcardSsid[] = "DIRECT-";

// P2P attribute ids.
namespace p2pattr {
constexpr uint8_t kStatus = 0;
constexpr uint8_t kCapability = 2;
constexpr uint8_t kDeviceId = 3;
constexpr uint8_t kListenChannel = 6;
constexpr uint8_t kExtendedListenTiming = 8;
constexpr uint8_t kChannelList = 11;
constexpr uint8_t kNoticeOfAbsence = 12;
constexpr uint8_t kDeviceInfo = 13;
constexpr uint8_t kGroupInfo = 14;
constexpr uint8_t kOperatingChannel = 17;
}  // namespace p2pattr

// Device capability bits of the P2P Capability attribute.
namespace p2pdevcap {
constexpr uint8_t kServiceDiscovery = 0x01;
constexpr uint8_t kClientDiscoverability = 0x02;
constexpr uint8_t kConcurrentOperation = 0x04;
constexpr uint8_t kInfrastructureManaged = 0x08;
constexpr uint8_t kDeviceLimit = 0x10;
constexpr uint8_t kInvitationProcedure = 0x20;
}  // namespace p2pdevcap
// Group capability bits.
namespace p2pgroupcap {
constexpr uint8_t kGroupOwner = 0x01;
constexpr uint8_t kPersistentGroup = 0x02;
constexpr uint8_t kGroupLimit = 0x04;
constexpr uint8_t kIntraBss = 0x08;
constexpr uint8_t kCrossConnection = 0x10;
constexpr uint8_t kPersistentReconnect = 0x20;
constexpr uint8_t kGroupFormation = 0x40;
}  // namespace p2pgroupcap

// A WPS primary or secondary device type: category (2, big-endian), OUI and
// type (4), sub-category (2, big-endian).
using DeviceType = std::array<uint8_t, 8>;
// "10-0050F204-5" (category, OUI and sub-category, as wpa_supplicant writes
// them) to bytes; nullopt when it is not that form.
std::optional<DeviceType> ParseDeviceType(const std::string& text);
std::string DeviceTypeToString(const DeviceType& type);

// One entry of a channel list: an operating class and its channels.
struct P2pChannelClass {
    uint8_t operatingClass = 81;
    std::vector<uint8_t> channels;
};

// A client of a group owner, as its Group Info attribute lists it.
struct P2pClientInfo {
    MacAddress deviceAddress;
    MacAddress interfaceAddress;
    std::string deviceName;
    uint16_t configMethods = 0x0188;
    DeviceType primaryType{0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};   // computer, PC
    std::vector<DeviceType> secondaryTypes;
    uint8_t deviceCapability = p2pdevcap::kConcurrentOperation;
};

// A group owner's notice of absence (the P2P Notice of Absence attribute in
// its beacons and probe responses): one descriptor, the opportunistic power
// save window, and the owner off its channel during each absence (see
// sim/air/P2pGoPeer.h).
struct P2pNoaSchedule {
    uint8_t index = 1;
    uint8_t ctWindow = 0;            // TU, 0..127
    bool oppPs = false;
    uint8_t count = 255;             // absences; 255 without end
    uint32_t durationUs = 30000;
    uint32_t intervalUs = 102400;
    uint32_t startUs = 51200;        // the group owner's TSF (low 32 bits) at the first absence
};
// The attribute's body: index, CTWindow/OppPS, count, duration, interval, start.
Bytes P2pNoaAttributeBody(const P2pNoaSchedule& noa);

// The group a device already owns.
struct P2pGroupConfig {
    Bytes ssid;                     // "DIRECT-xy-Name"
    MacAddress interfaceAddress;    // the group's BSSID
    Channel channel = Channel::Ghz24(6);
    std::string passphrase;         // WPA2-PSK, 8..63 characters
    uint16_t beaconIntervalTu = 100;
    std::vector<P2pClientInfo> clients;
    bool groupFormation = false;    // the Group Formation bit: provisioning still runs
    std::optional<P2pNoaSchedule> noa;
};

enum class P2pFindMode {
    Find,     // a search pass over 1, 6, 11, then a listen period, again and again (with
              // random listen periods it begins with a listen period)
    Listen,   // always in listen on the listen channel
    Search,   // search passes without end
    Idle,     // on the air but silent and deaf
};
const char* P2pFindModeName(P2pFindMode mode);   // the world file's words

struct P2pDeviceConfig {
    std::string name;                // label for traces and the world file
    MacAddress deviceAddress;
    std::string deviceName;          // up to 32 bytes
    uint16_t configMethods = 0x0188; // keypad, push button, display
    DeviceType primaryType{0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};   // telephone, dual-mode smartphone
    std::vector<DeviceType> secondaryTypes;
    uint8_t deviceCapability = p2pdevcap::kServiceDiscovery | p2pdevcap::kConcurrentOperation |
                               p2pdevcap::kInvitationProcedure;
    uint8_t groupCapability = 0;
    std::array<uint8_t, 3> country{'X', 'X', 0x04};   // the country string of channel attributes
    Channel listenChannel = Channel::Ghz24(6);         // 1, 6 or 11 (operating class 81)
    std::vector<P2pChannelClass> channelList = {{81, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                                                {115, {36, 40, 44, 48}}};
    Position position;
    int txPowerDbm = 20;
    P2pFindMode find = P2pFindMode::Find;
    // A listen period of find: listenMs when it is not 0; else, as a real
    // device does, a random number of 100 TU (102.4 ms), from
    // minDiscoverable to maxDiscoverable, drawn anew for each period from
    // findSeed (0: a seed from the device address), so that two devices in
    // find do not stay in step and a run repeats.
    uint32_t listenMs = 0;
    uint8_t minDiscoverable = 1;
    uint8_t maxDiscoverable = 3;
    uint32_t findSeed = 0;
    uint32_t searchDwellMs = 40;     // each social channel of a search pass
    uint32_t responseDelayUs = 200;  // from a probe request heard to the answer
    bool cckOnly = false;            // an 802.11b-only device: its probe requests offer 1, 2, 5.5, 11 Mbit/s
    std::string manufacturer = "KQ Labs";
    std::string modelName = "KQ Peer";
    std::string modelNumber = "1";
    std::string serialNumber = "0001";
    Bytes uuid;                      // 16 bytes; empty: derived from the device address
    std::optional<P2pGroupConfig> group;   // set: the device is the owner of this group
    P2pNegotiationConfig negotiation;      // its side of GO negotiation, invitation, provision discovery
};

// ---- element builders (data after id and length) --------------------------------------------

// One P2P attribute: id (1) | length (2, little-endian) | body.
Bytes P2pAttribute(uint8_t id, const Bytes& body);
// A P2P element's data: 50 6F 9A 09 then the attributes.  Attributes of
// more than 251 bytes in all go into several elements (each vector entry
// one element's data), split at attribute bounds where they fit, else
// inside an attribute as a long attribute set allows.
std::vector<Bytes> P2pElements(const Bytes& attributes);
// Bodies of the attributes the peers write.
Bytes P2pCapabilityBody(uint8_t deviceCapability, uint8_t groupCapability);
Bytes P2pChannelBody(const std::array<uint8_t, 3>& country, Channel channel);   // listen or operating channel
Bytes P2pChannelListBody(const std::array<uint8_t, 3>& country, const std::vector<P2pChannelClass>& list);
Bytes P2pDeviceInfoBody(const MacAddress& device, uint16_t configMethods, const DeviceType& primary,
                        const std::vector<DeviceType>& secondary, const std::string& name);
Bytes P2pGroupInfoBody(const std::vector<P2pClientInfo>& clients);
// The operating class of a channel (81 for 2.4 GHz 1-13, 115/118/121/124/125 for 5 GHz).
uint8_t OperatingClassOf(Channel channel);

// One WPS attribute: type (2, big-endian) | length (2, big-endian) | value.
Bytes WpsAttribute(uint16_t type, const Bytes& value);
// The WPS element's data (00 50 F2 04 then attributes) of a device's probe
// request, of its probe response, and of a group owner's beacon and probe response.
Bytes P2pWpsProbeRequest(const P2pDeviceConfig& config);
Bytes P2pWpsProbeResponse(const P2pDeviceConfig& config);
Bytes P2pWpsGroupBeacon(const P2pDeviceConfig& config);
Bytes P2pWpsGroupProbeResponse(const P2pDeviceConfig& config);

// The access point a group-owner device is: needs config.group.
ApConfig GroupOwnerApConfig(const P2pDeviceConfig& config);

// ---- reading P2P elements --------------------------------------------------------------------

// The attributes of every P2P element of a frame's element walk, joined in
// order (a long attribute set split over elements is one again).
// nullopt when the frame has no P2P element.
std::optional<Bytes> JoinP2pAttributes(const ElementWalk& walk);
// The body of attribute `id` in joined attributes (the first one), or
// nullopt; an attribute running past the end ends the walk.
std::optional<Bytes> FindP2pAttribute(std::span<const uint8_t> attributes, uint8_t id);
// The device name of a P2P Device Info body (nullopt when it is cut short).
std::optional<std::string> DeviceInfoName(std::span<const uint8_t> body);

// ---- the device --------------------------------------------------------------------------------

// A Wi-Fi Direct device or group owner that answered one of our searches.
struct P2pResponder {
    MacAddress address;        // address 2 of its probe response
    MacAddress deviceAddress;  // from its P2P Device Info (its address 2 when it has none)
    std::string deviceName;    // from its P2P Device Info
    bool groupOwner = false;   // the group-owner bit of its group capability
    Channel channel;           // where it answered
    int rssiDbm = 0;
    int64_t time100ns = 0;     // interrupt time of its latest answer
    uint32_t answers = 0;      // probe responses it sent us
};

// A P2P probe request heard in the listen state, and what became of it.
struct P2pHeardRequest {
    MacAddress from;
    Channel channel;
    int64_t time100ns = 0;
    std::optional<uint8_t> listenChannel;   // the request's Listen Channel attribute
    bool answered = false;
    std::string verdict;                    // ProbeVerdictName
};

struct P2pCounters {
    uint64_t searchPasses = 0;
    uint64_t probeRequestsSent = 0;
    uint64_t probeRequestsHeard = 0;   // in listen, on the listen channel
    uint64_t probeResponsesSent = 0;
    uint64_t probeResponsesHeard = 0;  // P2P probe responses to us, while searching
    uint64_t ignored = 0;              // probe requests heard and not answered
};

enum class P2pState { Off, Listen, Search, Idle };
const char* P2pStateName(P2pState state);

class P2pDevice {
public:
    P2pDevice(Medium& medium, P2pDeviceConfig config);
    P2pDevice(const P2pDevice&) = delete;
    P2pDevice& operator=(const P2pDevice&) = delete;
    ~P2pDevice();   // stops

    // Start enters find (or the mode's state) at once; Stop is idempotent and
    // returns once no handler of this device runs.
    void Start();
    void Stop();
    bool Running() const;

    const P2pDeviceConfig& Config() const { return config_; }
    std::shared_ptr<Radio> GetRadio() const { return radio_; }
    P2pState State() const;
    Channel CurrentChannel() const;

    // Frames as the device sends them.
    Bytes BuildProbeRequest(Channel channel, uint16_t sequence = 0) const;
    Bytes BuildProbeResponse(const MacAddress& to, uint64_t tsfMicros, uint16_t sequence = 0) const;

    enum class ProbeVerdict {
        Answer,
        Malformed,        // not a probe request, or its elements do not parse
        NotForUs,         // another destination or BSSID
        NotP2pWildcard,   // its SSID is not "DIRECT-"
        NoP2pElement,
        Only11b,          // it offers 802.11b rates only
        OtherDevice,      // its Device ID names another device
        OtherType,        // it asks for device types this one is not
    };
    static const char* ProbeVerdictName(ProbeVerdict v);
    // The listen state's rules, applied to a frame heard on the listen channel.
    ProbeVerdict JudgeProbeRequest(std::span<const uint8_t> frame) const;

    // Who answered our searches, in the order first heard.
    std::vector<P2pResponder> Responders() const;
    // The P2P probe requests heard in listen (the last 256), in order.
    std::vector<P2pHeardRequest> HeardRequests() const;
    P2pCounters Counters() const;
    // Its group-formation exchanges (answered while it is on the air and
    // not idle; started on request).
    P2pNegotiation& Negotiation() { return *negotiation_; }

private:
    void EnterListen();
    void SearchStep(size_t index);
    int64_t NextListenPeriod100ns();   // under mu_
    void HandleReceived(const RxFrame& rx);
    void NoteResponse(const RxFrame& rx, const ParsedMgmt& p);
    void SendFrame(const Bytes& frame);
    void ScheduleAt(int64_t due100ns, std::function<void()> fn);

    Medium& medium_;
    const P2pDeviceConfig config_;
    std::shared_ptr<Radio> radio_;
    ossim::TimedEvents* queue_;

    mutable std::mutex mu_;
    bool started_ = false;
    P2pState state_ = P2pState::Off;
    Channel channel_;
    uint64_t generation_ = 0;   // bumped at every state change: stale answers are dropped
    uint16_t sequence_ = 0;
    uint64_t findDraws_ = 0;    // the listen periods' generator state
    size_t pendingResponses_ = 0;
    int64_t tsfBase_ = 0;
    std::vector<P2pResponder> responders_;
    std::vector<P2pHeardRequest> heard_;
    P2pCounters counters_;
    std::unique_ptr<P2pNegotiation> negotiation_;
};

// ---- generated devices ---------------------------------------------------------------------------

// `count` devices in listen on the social channels in turn, each with its
// own address 02:4b:50:01:HH:LL (the index), name "KqCrowdPeer-NNN" and
// place 3 to 20 m from `around`.  The same seed gives the same devices.
std::vector<P2pDeviceConfig> P2pCrowd(size_t count, uint32_t seed = 1, Position around = {});

}  // namespace sim::air
