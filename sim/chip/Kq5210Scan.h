// The KQ5210 firmware's scan engine and its radio on the simulated air.
//
// It reads the driver's scan command (CMD_ID_SCAN_REQ_V2, 1,188 bytes after
// the 64-byte command header) and the scan cancel, and keeps what the domain
// command (CMD_ID_SET_DOMAIN_INFO) and the BSS activation
// (CMD_ID_BSS_ACTIVATE_CTRL) tell it: the channels it may build a list from
// and the station's own addresses.
//
// A scan tunes the radio to each channel in turn for its dwell time on the
// machine's clock, sends the probe requests (wildcard, "DIRECT-", or one per
// distinct directed SSID, each the command's probe count of times, with the
// command's element buffer appended; a Wi-Fi Direct scan, SSID type 2,
// offers OFDM rates only, on 2.4 GHz too) on channels where it may transmit, hands
// every frame it hears for the station (group-addressed or to one of its
// addresses; a data frame to a BSS's own address carries that BSS index) to
// the receive sink as a received frame for RX ring 0, and ends
// with the scan-done event (0x0D) carrying the command's token on RX ring 1.
// The cancel ends a running scan early, with scan-done as well.  A channel
// privilege request (CMD_ID_CH_PRIVILEGE: 0 BSS index, 1 token, 2 action
// 0 request / 1 release, 3 channel) is granted at once with the
// channel-privilege event (0x10: BSS index, token, 0, channel) on RX ring 1,
// carrying the command's sequence number; a release ends the grant held.
// The granted channel becomes the radio's home channel, except for a
// remain-on-channel request (request kind 2 at byte 9) and a Wi-Fi Direct
// listen (request kind 1): the radio tunes there only until the release (or
// a request of another kind), then goes back to the channel it was on
// before (the station's), and the beacon-loss watch waits while it is away,
// as during a scan.  While there it hears the channel and the driver's
// frames go out on it, as its probe responses to the searching peers do.
//
// The scan command as this firmware reads it (offsets after the header):
//   0 token, 1 BSS index, 2 scan type (1 active, 0 passive), 3 SSID type
//   (1 wildcard, 2 "DIRECT-", 4 listed), 4 SSID count (0..4), 7 extension
//   flag, 8 four {u32 length, 32 bytes}, 0x98 u16 probe count (0: 1),
//   0x9A u16 active dwell ms (0: default), 0x9C u16 passive dwell ms
//   (0: default), 0x9E channel list type (0 and 1 the firmware's full list,
//   both bands (the driver sends 0 whenever it names no channel), 2 the
//   firmware's 5 GHz list, 3 the social channels 1, 6, 11, 4 listed),
//   0x9F channel count (0..64), 0xA0 32 {band, channel}, 0xE0 u16 element
//   length (0..600), 0xE2 elements, 0x33A channels beyond 32, 0x33E 32 more
//   {band, channel}.
// A command that breaks these bounds is refused with a log line and answered
// at once with a scan-done of its token (nothing scanned), so the driver is
// never left waiting.  A listed channel the radio cannot tune is skipped.
//
// The firmware builds its list from the domain command's channels (the
// sub-band or the per-channel form); before any domain command it uses
// Options::defaultChannels.  DFS channels (52-144) and, in the per-channel
// form, channels flagged passive (flag 2, e.g. 12-13 in the US and 14 in
// Japan) or DFS (flag 8) are passive: the passive dwell, and no probe request
// before a beacon was heard on the channel in that dwell.  After one, a scan
// that names SSIDs probes for them over the rest of the dwell (a hidden
// network answers only a probe that names it); a wildcard scan keeps
// listening, as the beacons already tell what a wildcard probe would.
//
// The BSS information command (CMD_ID_SET_BSS_INFO: 0 BSS index, 36 the
// BSSID) tells which BSS a data frame heard belongs to: its receive
// descriptor carries that BSS index (15, none, for a frame of no such BSS).
//
// Management frames the driver sends on TX ring 2 (the model's air-transmit
// hook, set by Attach) go out on the channel the radio is on; while no scan
// runs the radio stays on its home channel (untuned until a frame or
// SetHomeChannel names one), and the model's air channel follows the radio.
//
// Acknowledgements: a management frame the driver sends with a
// transmit-status id (the model's status hook, set by Attach) is
// acknowledged only when the radio that answers for its address 1 is on
// the channel it goes out on and hears it (air::Radio::ReachOf); then its
// transmit-done (0x0F) reports status 0.  Unheard, the firmware sends it
// again with the retry bit, kAirAttempts times in all, and then reports
// status 1.  A frame to an address no radio of the air answers for (a peer
// a test plays by hand) and a group frame are acknowledged as before.
//
// Two channels (Kq5210Share.cpp): the firmware keeps each BSS's channel
// (BSS information, byte 70: the radio-resource block's primary channel)
// and whether it is up (CMD_ID_INDICATE_PM_BSS_CONNECTED 0x16 or _CREATED
// 0x15 until _ABORT 0x17 or a deactivation).  While two BSSes are up on
// different channels it serves them in turn, kShareSlotMs each on the
// machine's clock: at each switch the BSS left is reported absent and the
// one served present (the absence/presence event 0x11: BSS index, 1 absent
// or 0 present, 0), the radio's home channel follows, and the frames the
// driver sent for the BSS served (address 1, 2 or 3 its BSSID) that the
// firmware held while it was absent go out.  When one of them goes down
// the other keeps the radio, reported present.
//
// Threads: commands arrive on the chip model's thread (Attach) or the
// caller's (OnCommand) and never block; the scan runs on its own thread
// ("kq5210-scan"); frames arrive on the sender's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/kernel.h"
#include "ossim/control.h"
#include "ossim/timed.h"
#include "sim/air/Medium.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210Ampdu.h"
#include "sim/chip/Kq5210RateControl.h"

namespace sim {

class Kq5210Scan {
public:
    // Firmware command ids and the event this engine speaks.
    static constexpr uint8_t kCmdScanReqV2 = 0x03;
    static constexpr uint8_t kCmdSetDomainInfo = 0x0F;
    static constexpr uint8_t kCmdSetBssInfo = 0x12;
    static constexpr uint8_t kCmdBssActivate = 0x11;
    static constexpr uint8_t kCmdScanReq = 0x1A;     // the older form: not spoken, answered done
    static constexpr uint8_t kCmdScanCancel = 0x1B;
    static constexpr uint8_t kCmdChPrivilege = 0x1C;
    static constexpr uint8_t kEventChPrivilege = 0x10;
    static constexpr uint8_t kRemainOnChannel = 2;   // request kind of an off-channel stay
    static constexpr uint8_t kListen = 1;            // a Wi-Fi Direct listen: an off-channel stay too
    static constexpr bool OffChannelKind(uint8_t kind) { return kind == kRemainOnChannel || kind == kListen; }
    static constexpr uint8_t kEventScanDone = 0x0D;
    static constexpr size_t kCommandHeader = 64;
    static constexpr size_t kScanReqV2Size = 1188;
    static constexpr size_t kScanDoneSize = 84 + 2 * 64;   // report with 64 channel slots
    static constexpr int kAirAttempts = 7;   // transmissions of an unacknowledged frame
    static constexpr uint8_t kCmdBssCreated = 0x15;
    static constexpr uint8_t kCmdBssConnected = 0x16;
    static constexpr uint8_t kCmdBssAbort = 0x17;
    static constexpr uint8_t kEventAbsencePresence = 0x11;
    static constexpr uint32_t kShareSlotMs = 60;   // each channel's turn while two are served
    static constexpr size_t kShareHeldMax = 512;   // frames held for an absent BSS

    struct Options {
        air::RadioOptions radio{"kq5210", {}, 20, -92, 4096, std::nullopt, std::nullopt, {}};
        uint16_t activeDwellMs = 30;    // when the command gives 0
        uint16_t passiveDwellMs = 110;  // longer than a 100 TU beacon interval
        // Used for the probe requests until a BSS activation names the port's address.
        air::MacAddress mac{{0x02, 0x4B, 0x51, 0x52, 0x10, 0x01}};
        // The list the firmware builds from before any domain command.
        std::vector<air::Channel> defaultChannels = DefaultChannels();
    };
    static std::vector<air::Channel> DefaultChannels();   // 1-13, 36-64, 100-144, 149-165

    // Receives what the firmware puts on a receive ring (ring 0 frames, 1 events).
    using Sink = std::function<void(int ring, std::vector<uint8_t> buffer)>;
    // Builds the receive buffer of a frame heard on the air; `meta` is what
    // the chip writes into its descriptor (channel, band, chain signals).
    using FrameWrapper = std::function<std::vector<uint8_t>(const air::RxFrame& rx, const RxMeta& meta)>;

    Kq5210Scan(air::Medium& medium, Options options);
    explicit Kq5210Scan(air::Medium& medium) : Kq5210Scan(medium, Options{}) {}
    Kq5210Scan(const Kq5210Scan&) = delete;
    Kq5210Scan& operator=(const Kq5210Scan&) = delete;
    ~Kq5210Scan();   // stops a running scan silently and joins the thread

    // Takes the model's command ring and management frames, delivers into
    // its receive rings and keeps its air channel.  The chip must outlive
    // this engine; the engine may go first (its hooks then ignore what comes).
    void Attach(Kq5210& chip);
    void SetSink(Sink sink);
    void SetFrameWrapper(FrameWrapper wrapper);
    // One command buffer (header included) from TX ring `ring`; returns false
    // when it is not a command this engine takes.
    bool OnCommand(int ring, const std::vector<uint8_t>& buffer);
    // The rate data to `peer` goes at: the chip's pick (Kq5210RateControl.h)
    // from the capabilities its station record gives, its BSS's width and
    // the signal of its beacons, or without a station record the fastest
    // legacy rate its beacons offered; nullopt before any was heard (the
    // air's basic rate).
    std::optional<air::AirRate> LinkRate(const air::MacAddress& peer) const;
    // The rate the last data frame of the driver to `peer` went at (its
    // descriptor's, else the link's); nullopt before the first.
    std::optional<air::AirRate> SentDataRate(const air::MacAddress& peer) const;
    // The transmit aggregation (Kq5210Ampdu.h): its agreements, queue and counters.
    const Kq5210Ampdu& Aggregation() const { return *ampdu_; }
    // A frame of the driver: sent on the radio's channel, or on `channel`
    // (tuning there as the home channel) while the radio is idle, at the
    // rate its descriptor fixes (`fixed`), else data to one station at the
    // link's rate and the rest at the band's basic rate.  A fixed rate the
    // band has no such rate for is counted and sent at the chip's pick.
    // False when there is no channel to send on.
    bool TransmitFromDriver(const air::Bytes& frame, uint8_t channel, const TxRate& fixed = TxRate{});
    // A management frame with transmit-status id `statusId`: sent until the
    // addressee acknowledges it or kAirAttempts are spent, then the
    // transmit-done event is reported to the attached chip.
    void TransmitWithStatus(const air::Bytes& frame, uint8_t channel, uint8_t statusId, const TxRate& fixed = TxRate{});
    // Where the radio rests between scans (Channel{}: untuned).
    void SetHomeChannel(air::Channel channel);
    // Sees every frame the radio hears where it listens (the channel a scan
    // visits, else the home channel), before the receive filter, on the
    // sender's thread and outside the engine's lock (nullptr: none).
    using HeardObserver = std::function<void(const air::RxFrame& rx)>;
    void SetHeardObserver(HeardObserver observer);
    // One more observer beside that one, kept as long as the engine (it
    // must stay callable: a gate of its owner's).
    void AddHeardObserver(HeardObserver observer);

    std::shared_ptr<air::Radio> Radio() const { return radio_; }
    // The address of BSS 0 as its activation named it, else the chip's own
    // (what its capability report names).
    air::MacAddress OwnAddress();
    // What a BSS activation tells: the station's address on BSS `bssIndex`.
    void SetAddress(uint8_t bssIndex, const air::MacAddress& mac);

    // ---- what happened (tests) -------------------------------------------------------------
    struct Visit {
        air::Channel channel;
        bool active = false;        // probe requests were allowed at tuning
        bool passive = false;       // a passive channel: listen first
        int64_t firstBeacon100ns = 0;   // a beacon heard on the channel (0 none)
        int64_t firstProbe100ns = 0;    // the first probe request sent (0 none)
        int64_t tuned100ns = 0;     // interrupt time at tuning
        int64_t left100ns = 0;      // and at leaving (0 while there)
        int probesSent = 0;
        int framesDelivered = 0;
        std::vector<air::MacAddress> bssids;   // of the beacons and probe responses delivered, once each
    };
    struct ScanRecord {
        uint8_t token = 0;
        bool aborted = false;       // cancelled, or cut short by a new scan
        bool refused = false;       // the command broke a bound
        std::vector<Visit> visits;
        int64_t start100ns = 0;
        int64_t end100ns = 0;
        bool ended = false;
    };
    struct Counters {
        uint64_t scanCommands = 0;
        uint64_t refused = 0;       // malformed scan or cancel commands
        uint64_t cancels = 0;
        uint64_t cancelsIdle = 0;   // a cancel with no scan running
        uint64_t domainCommands = 0;   // taken (the channel list replaced)
        uint64_t scanDone = 0;      // scan-done events raised
        uint64_t probesSent = 0;
        uint64_t framesDelivered = 0;
        uint64_t framesFiltered = 0;  // heard, but for another station
        uint64_t driverFramesSent = 0;
        uint64_t driverFramesDropped = 0;   // no channel to send on
        uint64_t airRetries = 0;            // frames sent again for want of an acknowledgement
        uint64_t airUnacknowledged = 0;     // frames given up on: transmit-done status 1
        uint64_t driverRatesRefused = 0;    // a fixed rate the band has not
        uint64_t requests = 0;      // channel privileges asked for
        uint64_t grants = 0;        // channel privileges granted
        uint64_t releases = 0;      // releases of a held grant
        uint64_t releasesIdle = 0;  // releases with no grant held
    };
    std::vector<ScanRecord> Scans();
    // Between the cycles of a long run: forgets the scan records and the
    // off-channel visits (each scan's record holds every BSSID it heard).
    // While a scan runs (a device port's search can hold the radio for as
    // long as it lasts) the records stay in place, the ended ones emptied of
    // their visits and the running one keeping only its visit under way, and
    // the answer is false.
    bool ForgetHistory();
    Counters GetCounters();
    std::vector<std::string> Log();     // refusals and odd commands, in order
    bool Scanning();
    // The channel of the grant held (0: none).
    uint8_t GrantedChannel();
    // True while a remain-on-channel grant holds the radio off its home.
    bool OffChannel();
    // Channel requests from now on are granted `delay100ns` after they came
    // (0: at once), as a firmware busy elsewhere does; a release meanwhile
    // withdraws the request and no grant comes.
    void SetGrantDelay(int64_t delay100ns);
    struct OffChannelVisit {
        air::Channel channel;       // where the radio went
        air::Channel returnTo;      // and where it came back to
        int64_t tuned100ns = 0;     // interrupt time at the grant
        int64_t left100ns = 0;      // and at the release (0 while there)
    };
    std::vector<OffChannelVisit> OffChannelVisits();
    // The channels a firmware-built full list would hold now.
    std::vector<air::Channel> DomainChannels();
    // Waits on the machine's clock until `count` scans have ended in total.
    bool WaitScansEnded(size_t count, int64_t timeout100ns);

    // ---- two channels ----------------------------------------------------------------------
    struct ShareSwitch {
        int64_t at100ns = 0;
        uint8_t presentBss = 0;     // the BSS served from then on
        air::Channel channel;
        bool sharing = false;       // false: the end of sharing (one BSS left)
    };
    struct ShareState {
        bool sharing = false;
        std::vector<std::pair<uint8_t, air::Channel>> upBss;   // BSS index, channel
        uint64_t switches = 0;
        uint64_t held = 0;          // frames held for an absent BSS
        uint64_t heldSent = 0;      // and sent at its turn
        uint64_t heldDropped = 0;   // beyond kShareHeldMax, or their BSS went down
    };
    ShareState Share();
    std::vector<ShareSwitch> ShareSwitches();   // the last 256
    // Waits on the machine's clock until `count` switches happened in total.
    bool WaitShareSwitches(uint64_t count, int64_t timeout100ns);

private:
    struct ListedChannel {
        air::Channel channel;
        bool passive = false;
    };
    struct Request {
        uint8_t token = 0;
        uint8_t bssIndex = 0;
        bool active = true;
        std::vector<air::Bytes> ssids;   // distinct; one empty entry = wildcard
        uint16_t probeCount = 1;
        uint16_t activeDwellMs = 0, passiveDwellMs = 0;
        std::vector<ListedChannel> channels;
        air::Bytes ie;
        bool p2p = false;                // SSID type 2: a Wi-Fi Direct scan
    };
    struct DomainChannel {
        air::Channel channel;
        bool passive = false;
    };

    bool ParseScan(const uint8_t* p, size_t n, Request* out, std::string* why);
    void OnScan(const uint8_t* p, size_t n);
    void OnCancel(const uint8_t* p, size_t n);
    size_t EndUnstartedLocked(uint8_t token, bool aborted);
    void MarkEnded(size_t record);
    void OnDomain(const uint8_t* p, size_t n);
    void OnBssActivate(const uint8_t* p, size_t n);
    void OnBssInfo(const uint8_t* p, size_t n);
    void OnChPrivilege(const uint8_t* p, size_t n, uint8_t seq);
    struct Grant {
        uint8_t bss = 0, token = 0, channel = 0, kind = 0, seq = 0;
    };
    void GrantChannel(const Grant& grant);
    void GrantLater(const Grant& grant, int64_t delay100ns);
    std::vector<ListedChannel> FirmwareListLocked(bool only5Ghz) const;
    void AddLogLocked(const std::string& line);

    // Two channels (Kq5210Share.cpp).
    struct ShareBss {
        uint8_t index = 0;
        air::Channel channel;
        bool up = false;
    };
    struct HeldFrame {
        air::Bytes frame;
        uint8_t statusId = 0;
        uint8_t bss = 0;
    };
    void ShareOnCommand(uint8_t id, const uint8_t* p, size_t n);
    void ShareReview();                      // sharing starts, ends or goes on
    void ShareTurn(uint64_t serial);         // the slot's end: the other BSS's turn
    void ShareServe(uint8_t bss, const std::vector<uint8_t>& absentBss, bool sharing);
    bool ShareHold(const air::Bytes& frame, uint8_t statusId);
    bool SendNow(const air::Bytes& frame, uint8_t channel, const TxRate& fixed = TxRate{});
    void SendWithStatusNow(const air::Bytes& frame, uint8_t channel, uint8_t statusId, const TxRate& fixed = TxRate{});
    ShareBss* ShareBssLocked(uint8_t index);
    std::vector<ShareBss> shareBss_;
    bool sharing_ = false;
    uint8_t sharePresent_ = 0xFF;            // the BSS served now while sharing
    uint64_t shareSerial_ = 0;               // a turn scheduled for another serial is stale
    std::vector<HeldFrame> held_;
    ShareState shareCounters_;
    std::vector<ShareSwitch> shareSwitches_;
    KEVENT shareSwitched_;
    std::unique_ptr<ossim::TimedEvents> shareEvents_;

    void Run();
    void RunScan(const Request& req, size_t record);
    // Waits until `until` (interrupt time) or a wake; false when the scan must stop.
    bool DwellUntil(int64_t until);
    // As DwellUntil, but returns early (true) once a beacon was heard in the
    // current visit of `record`.
    bool ListenUntil(int64_t until, size_t record);
    void SendProbes(const Request& req, air::Channel channel, size_t record);
    void OnHeard(const air::RxFrame& rx);
    void NoteRates(const air::RxFrame& rx);   // the rates a BSS offers, and its signal
    void OnStaRecord(const uint8_t* p, size_t n);
    struct PeerLink;
    PeerLink& PeerLinkLocked(const air::MacAddress& peer);
    void RaiseScanDone(uint8_t token, const std::vector<Visit>* visits);
    void Emit(int ring, std::vector<uint8_t> buffer);
    void TuneRadio(air::Channel channel);

    air::Medium& medium_;
    const Options options_;
    std::shared_ptr<air::Radio> radio_;

    mutable std::mutex mu_;
    Sink sink_;
    FrameWrapper wrapper_;
    HeardObserver observer_;
    // Replaced whole by AddHeardObserver, so a frame takes it without a copy.
    std::shared_ptr<const std::vector<HeardObserver>> moreObservers_;
    std::optional<Request> pending_;   // the next scan to run
    bool stopScan_ = false;            // cancel or a newer command: end the running scan
    bool running_ = false;
    bool quit_ = false;
    size_t current_ = 0;               // record of the running scan
    uint16_t sequence_ = 0;
    air::Channel home_;                // where the radio rests between scans
    Kq5210* chip_ = nullptr;           // set by Attach: its air channel follows the radio
    std::vector<DomainChannel> domain_;   // empty: no domain command yet
    uint8_t granted_ = 0;                 // channel of the grant held
    bool away_ = false;                   // a remain-on-channel grant holds the radio
    air::Channel returnTo_;               // where the radio goes back to after it
    std::vector<OffChannelVisit> visits_;
    int64_t grantDelay_ = 0;
    uint64_t requestSerial_ = 0;          // channel requests and releases so far
    std::vector<ossim::Thread> grantThreads_;   // delayed grants (joined at the end)
    std::vector<std::pair<uint8_t, air::MacAddress>> addresses_;   // BSS index -> own address
    std::vector<std::pair<uint8_t, air::MacAddress>> bssids_;      // BSS index -> its BSSID (BSS info)
    std::vector<ScanRecord> scans_;
    std::vector<std::string> log_;
    Counters counters_;
    // What the chip's rate choice knows of each peer: the fastest legacy
    // rate its beacons or probe responses offer (airtime) and their signal,
    // its station record's capabilities and its BSS's operating width.
    struct PeerLink {
        air::MacAddress peer;
        std::optional<air::AirRate> legacy;
        int rssiDbm = 0;
        air::Band band = air::Band::Ghz24;
        uint8_t beaconHtMcs[4] = {};   // the MCS set of its beacons' HT capabilities
        std::optional<LinkCaps> caps;
        uint16_t widthMhz = 20;
    };
    std::vector<PeerLink> links_;   // bounded: a crowded air forgets the oldest first
    std::optional<std::pair<air::MacAddress, air::AirRate>> sentDataRate_;   // the last data frame's
    std::unique_ptr<Kq5210Ampdu> ampdu_;   // made with the radio; its own lock

    struct Gate {
        std::mutex mu;
        Kq5210Scan* engine = nullptr;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

    KEVENT wake_;       // a command for the scan thread
    KEVENT ended_;      // a scan ended (WaitScansEnded)
    ossim::Thread thread_;
};

}  // namespace sim
