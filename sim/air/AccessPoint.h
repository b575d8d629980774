// A simulated access point: beacons at its interval on the machine's clock
// and answers probe requests.  It runs as timed events on the medium's queue
// ("sim-air", on os/'s event thread), with no thread of its own; one built
// with ApThread::Own gets a queue and thread of its own ("sim-ap <name>"),
// for a subclass whose handlers block.  Its radio is an access point's radio: it hears broadcast
// probe requests and frames addressed to its BSSID only (see Medium.h).
//
// Scripted-peer hooks for driver tests: beacon mutators alter or corrupt the
// next beacon (or every beacon, or the next probe response), and record that
// they fired.
//
// Connection: it authenticates (open system; shared key, checking the
// station's WEP-encrypted answer through the decrypt callback its owner sets;
// fast BSS transition with the mobility domain and FT elements answered as
// far as an access point can without the station's keys), associates and
// reassociates with the status its config names, giving AIDs from 1 and
// keeping an association table, and answers a station's deauthentication and
// disassociation.  On command or on its config's timeline it deauthenticates
// or disassociates, goes off the air and back, fades (its transmit power
// changing over time) and switches channel (a channel switch announcement
// counting down in its beacons, then beacons on the new channel).  A station
// silent for the config's inactivity timeout is dropped with reason 4.
// Every frame a known station sends to the BSS counts as its activity.
//
// WPA2-PSK and WPA-PSK: with a passphrase in its RSN config the access point
// is the authenticator (WPA's handshake for a station that associates with
// the vendor WPA element, see sim/wpa).  After a successful (re)association (other than a fast
// transition) it sends EAPOL-Key message 1 to the station as a data frame
// (LLC/SNAP 0x888E), answers message 2 with message 3 and takes message 4;
// a message not answered in eapolTimeoutMs is sent again with the next
// replay counter, and after eapolAttempts the station is deauthenticated
// (reason 15; 16 for the group-key handshake).  A frame that does not verify
// (a wrong passphrase) is ignored and counted.  Once the 4-way handshake is
// done the keys go to the attached data side, which then protects the data
// frames to the station and decrypts the station's (CCMP or TKIP: the
// pairwise cipher the station's RSN element chose; a TKIP group cipher gets
// a 32-byte GTK); until then the data
// side drops the station's non-EAPOL data.  A group rekey (on command or on
// the timeline) sends group message 1 with a new GTK, at the other key
// index, to every keyed station and installs it on the data side once every
// such station has answered.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/kernel.h"
#include "ossim/control.h"
#include "ossim/timed.h"
#include "sim/air/ApConfig.h"
#include "sim/air/ApData.h"
#include "sim/air/Medium.h"
#include "sim/wpa/WpaHandshake.h"

namespace sim::air {

struct BeaconMutator {
    std::string name;
    std::function<void(MgmtFrame&)> apply;
};

namespace mutators {
// Element `id` cut to `keep` bytes, its length byte saying `keep`: a
// wrong-size element that still lies inside the frame.
BeaconMutator TruncatedElement(uint8_t id, size_t keep);
// The SSID element `length` (33..255) bytes long.
BeaconMutator OversizeSsid(size_t length = 33);
// Element `id` moved to the end of the frame with a length byte claiming
// `extra` more bytes than the frame holds.
BeaconMutator ElementPastFrame(uint8_t id, uint8_t extra = 16);
// A second element `id` right after the first; `data` replaces its contents
// when given (e.g. a DS parameter set naming another channel).
BeaconMutator DuplicateElement(uint8_t id, std::optional<Bytes> data = std::nullopt);
// Raw bytes after the last element.
BeaconMutator TrailingBytes(Bytes bytes);
}  // namespace mutators

// A beacon of `config` with the mutators applied in order, for tests that
// hand a frame straight to a parser.
Bytes BuildBeacon(const ApConfig& config, uint64_t tsfMicros, const std::vector<BeaconMutator>& mutators = {});

// One station of the association table.
struct ApStation {
    MacAddress address;
    uint16_t algorithm = 0;        // the authentication algorithm it used
    bool authenticated = false;    // false while a shared-key exchange is half done
    bool associated = false;
    bool reassociated = false;     // its last association was a reassociation
    uint16_t aid = 0;              // 0 while not associated
    uint16_t listenInterval = 0;
    int64_t lastHeard100ns = 0;    // interrupt time of its last frame to the BSS
};

// Decrypts the body of a WEP-protected frame: IV (3) | key id (1, index in
// bits 6-7) | ciphertext | ICV (4), with `key` (the 5 or 13 key bytes).
// Returns the plaintext without the ICV, or nothing when the ICV is wrong.
using WepDecrypt = std::function<std::optional<Bytes>(std::span<const uint8_t> key, std::span<const uint8_t> body)>;

struct ApCounters {
    uint64_t beacons = 0;
    uint64_t beaconsMissed = 0;     // dropped: the channel was busy past the next target time
    uint64_t probeRequests = 0;     // probe requests heard
    uint64_t probeResponses = 0;
    uint64_t probesIgnored = 0;     // well-formed but not for this BSS (or hidden and wildcard)
    uint64_t probesMalformed = 0;
    uint64_t otherManagement = 0;   // handed to OnManagementFrame
    uint64_t mutatorsFired = 0;
    uint64_t authRequests = 0;      // authentication frames heard
    uint64_t authRefused = 0;       // answered with a status other than success
    uint64_t assocRequests = 0;     // association and reassociation requests heard
    uint64_t assocRefused = 0;
    uint64_t ftMicRefused = 0;      // FT reassociations refused for their MIC
    uint64_t deauthsSent = 0;       // deauthentication and disassociation frames sent
    uint64_t inactivityDrops = 0;   // stations dropped for silence
    uint64_t eapolSent = 0;         // EAPOL-Key frames sent (retries included)
    uint64_t eapolRetries = 0;
    uint64_t eapolReceived = 0;
    uint64_t eapolRefused = 0;      // received frames the handshake refused
    uint64_t handshakesDone = 0;    // 4-way handshakes completed
    uint64_t handshakeFailures = 0; // stations deauthenticated for a handshake timeout
    uint64_t groupRekeys = 0;       // group-key handshakes completed (per station)
};

// Where a station's handshakes stand.
struct ApKeyStatus {
    bool pairwiseDone = false;      // the 4-way handshake completed
    bool awaiting = false;          // a message waits for its answer
    uint8_t attempts = 0;           // sends of the message waiting
    int groupRekeys = 0;            // group-key handshakes completed
    std::string lastRefusal;        // why the last refused frame was refused
    Bytes tk;                       // the derived temporal key (empty until known)
};

enum class ApThread {
    Shared,   // the medium's timed events: handlers must not block
    Own,      // a queue and thread of its own
};

class AccessPoint {
public:
    AccessPoint(Medium& medium, ApConfig config, ApThread thread = ApThread::Shared);
    AccessPoint(const AccessPoint&) = delete;
    AccessPoint& operator=(const AccessPoint&) = delete;
    virtual ~AccessPoint();

    // Starts beaconing; the first beacon goes out firstBeaconUs (or a spread
    // by BSSID) after now.  Stop is idempotent: pending beacons and answers
    // are dropped, and a handler running on the queue has returned.  A
    // stopped access point ignores what it hears.
    void Start();
    void Stop();
    bool Running() const;

    const ApConfig& Config() const { return config_; }
    std::shared_ptr<Radio> GetRadio() const { return radio_; }

    // Frames as the access point would send them now (no mutators).
    Bytes BuildBeacon(uint64_t tsfMicros, uint8_t dtimCount = 0, uint16_t sequence = 0) const;
    Bytes BuildProbeResponse(const MacAddress& to, uint64_t tsfMicros, uint16_t sequence = 0) const;
    // Whether a received probe request gets an answer (the rules applied on receipt).
    enum class ProbeVerdict { Answer, NotForUs, HiddenWildcard, Malformed };
    ProbeVerdict JudgeProbeRequest(std::span<const uint8_t> frame) const;

    void MutateNextBeacon(BeaconMutator m);   // queued: one beacon each, in order
    void SetBeaconMutator(std::optional<BeaconMutator> m);   // every beacon until cleared
    void MutateNextProbeResponse(BeaconMutator m);
    std::vector<std::string> FiredMutators() const;   // names, in the order they fired

    ApCounters Counters() const;

    // The association table, in the order the stations first authenticated.
    std::vector<ApStation> Stations() const;
    std::optional<ApStation> FindStation(const MacAddress& address) const;
    size_t AssociatedCount() const;

    // Commands; they run on the access point's queue at once (dropped while
    // stopped).  No station: every station, with one broadcast frame and
    // then a frame to each station it drops (a station without management
    // frame protection ignores the broadcast one).
    // Reason 0: 3 for deauthentication, 8 for disassociation.
    void Deauthenticate(std::optional<MacAddress> station = std::nullopt, uint16_t reason = 0);
    void Disassociate(std::optional<MacAddress> station = std::nullopt, uint16_t reason = 0);
    void GoOffAir();
    void ComeOnAir();
    bool OnAir() const;
    // Transmit power changes by dbPerSecond (negative: weaker) from now, for
    // forMs (0: without end); a later fade starts from the power reached.
    void Fade(double dbPerSecond, uint64_t forMs = 0);
    int CurrentTxPowerDbm() const;
    // `count` beacons (at least 1) carry the announcement, counting down; the
    // access point retunes after the one with count 1.
    void SwitchChannel(Channel channel, uint8_t count = 3);
    Channel CurrentChannel() const;
    // Shared-key answers are checked through `decrypt`; without one every
    // answer fails (status 15).
    void SetWepDecrypt(WepDecrypt decrypt);

    // ---- WPA2-PSK and WEP ----
    // The data side that receives the keys (it must outlive the access
    // point, or be detached with nullptr first).  Set before Start, except
    // on a network without an authenticator (no "passphrase"), whose
    // running access point never reads it.  A WEP network gives it its
    // static keys, the default key to send with.
    void AttachData(ApData* data);
    // A group-key rekey (runs on the queue).
    void RekeyGroup();
    std::optional<ApKeyStatus> KeyStatus(const MacAddress& station) const;
    Bytes CurrentGtk() const;
    uint8_t CurrentGtkIndex() const;
    // Management frame protection (MFPC in our RSN capabilities): the IGTK
    // the group handshakes deliver (empty without), its key id, and the next
    // IPN for a BIP frame we send (counting up from 1).
    Bytes CurrentIgtk() const;
    uint16_t CurrentIgtkIndex() const { return kIgtkIndex; }
    uint64_t NextIgtkIpn();

    // ---- action frames (ApAction.cpp) ----
    // No station: every associated station.  Each runs on the queue.
    void SendRadioMeasurementRequest(std::optional<MacAddress> station = std::nullopt);
    void SendBssTransitionRequest(std::optional<MacAddress> station, const MacAddress& target, Channel targetChannel,
                                  bool disassociationImminent = true);
    void SendOperatingModeNotification(std::optional<MacAddress> station, uint8_t mode);
    // Any action frame body (category first) to `station`, as given.
    void SendActionFrame(const MacAddress& station, Bytes body);
    // The action frames stations sent to the BSS, in order.
    struct ActionRecord {
        MacAddress from;
        Bytes body;                 // category first
        bool protectedFrame = false;
    };
    std::vector<ActionRecord> ReceivedActions() const;
    // Dialog token of the last request of each kind sent.
    uint8_t LastDialogToken() const;

    // ---- WPS (ApWps.cpp) ----
    // Each WPS element (whole, DD first) a station's (re)association
    // requests carried, in order; none for a request without one.
    struct AssocWpsRecord {
        MacAddress from;
        std::vector<Bytes> elements;
    };
    std::vector<AssocWpsRecord> AssocWpsElements() const;
    // Between the cycles of a long run: forgets the action frames and the
    // association requests' WPS elements it recorded.
    void ForgetHistory();

protected:
    // Every management frame other than a probe request whose address 1 is
    // this BSSID arrives here, on the access point's queue (never on the
    // sender's thread).  The default answers authentication, (re)association,
    // deauthentication and disassociation and drops the rest.  A subclass
    // that overrides it calls the base for what it leaves alone, and calls
    // Stop in its destructor, so that no handler runs on a half-destroyed object.
    virtual void OnManagementFrame(const ParsedMgmt& frame, const RxFrame& rx);
    // Sends from the access point's queue with the next sequence number.
    bool SendManagement(MgmtFrame frame);
    uint64_t TsfMicros() const;

private:
    // SendManagement's send of a frame already serialized (its sequence
    // number written here); a plain beacon, no mutator to apply and no
    // switch to announce, from beaconBytes_.
    bool SendSerialized(std::span<uint8_t> frame);
    void SendPlainBeacon();
    void AdvanceDtimCount();

protected:
    // Runs `fn` on the access point's queue at interrupt time `due100ns`
    // (dropped by Stop).
    void ScheduleAt(int64_t due100ns, std::function<void()> fn);
    // For an authentication a subclass runs itself (SAE): enters the station
    // in the association table as authenticated with `algorithm`, as a
    // successful open-system exchange does.  False when the table is full.
    bool AdmitAuthenticated(const MacAddress& station, uint16_t algorithm);
    // The PMK of the station's 4-way handshake: the passphrase's, unless a
    // subclass's authentication made one of its own.
    virtual Bytes PmkFor(const MacAddress& station) const;

private:
    // A fast BSS transition under way with a station (ApFt.cpp): the keys its
    // FT authentication derived, for the reassociation that follows.
    struct FtSession {
        Bytes anonce, snonce;
        Bytes r0khId;       // the station's R0 key holder
        Bytes pmkR1Name;
        crypto::Ptk ptk;
    };
    struct Entry {
        ApStation station;
        Bytes challenge;          // shared key: sent in frame 2, awaited in frame 3
        uint64_t generation = 0;  // the inactivity check of this entry
        std::optional<FtSession> ft;   // set by an FT authentication of a secured BSS
    };
    // The first association of a station to our mobility domain under an FT
    // AKM: the 4-way handshake runs on the PMK-R1 (ApFt.cpp).
    struct FtFirst {
        Bytes pmkR1, pmkR1Name;
        Bytes mde, fte;     // whole elements, as the association gave them
    };
    Bytes FtR0khId() const;                               // our R0 key holder's name
    Bytes OwnMde() const;                                 // our mobility domain element, whole
    // The FT authentication request's answer: its status; on success the
    // elements of frame 2 and, for a secured BSS, the session.
    uint16_t FtAuthAnswer(const ParsedMgmt& f, std::vector<Element>* answer, std::optional<FtSession>* session);
    // A first association under an FT AKM: the status of its mobility domain
    // and, on success, the response's elements and the handshake's keys.
    uint16_t FtFirstAssociation(const ParsedMgmt& f, std::vector<Element>* elements, FtFirst* first);
    // The FT reassociation of `session`: its status (the MIC, the names and
    // nonces checked) and, on success, the response's elements (the GTK
    // wrapped in its FT element) and the group key given.
    uint16_t FtReassociation(const ParsedMgmt& f, const FtSession& session, std::vector<Element>* elements,
                             Bytes* gtk, uint8_t* gtkIndex);

    void BeaconDue();
    void SendBeacon();
    void SendProbeResponse(const MacAddress& to);
    void HandleReceived(const RxFrame& rx);
    void HandleAuth(const ParsedMgmt& frame);
    void HandleSharedKeyAnswer(const ParsedMgmt& frame);
    void HandleAssoc(const ParsedMgmt& frame);
    void HandleLeave(const ParsedMgmt& frame);
    void SendAuth(const MacAddress& to, uint16_t algorithm, uint16_t transaction, uint16_t status,
                  std::vector<Element> elements = {});
    void SendDeauth(const MacAddress& to, uint16_t reason, bool disassociation);
    void DropStations(std::optional<MacAddress> station, uint16_t reason, bool disassociation);
    void RunEvent(const ApEvent& event);
    void RunActionEvent(const ApEvent& event);               // ApAction.cpp
    void HandleAction(const ParsedMgmt& frame);              // ApAction.cpp
    void NoteAssocWps(const ParsedMgmt& frame);              // ApWps.cpp
    std::vector<MacAddress> ActionTargets(std::optional<MacAddress> station) const;
    void ArmInactivity(const MacAddress& address, uint64_t generation, int64_t due100ns);
    void CheckInactivity(const MacAddress& address, uint64_t generation);
    Entry* NewEntryLocked(const MacAddress& address, uint16_t algorithm);   // tableMu_ held
    int PowerAtLocked(int64_t now100ns) const;                              // mu_ held
    Bytes NextRandom(size_t n);   // queue only: challenge text and nonces

    struct KeySession {
        MacAddress station;
        std::unique_ptr<wpa::WpaHandshake> handshake;
        bool group = false;          // the message waiting is a group message 1
        bool firstGroup = false;     // WPA: the group handshake that follows the 4-way handshake
        uint64_t timer = 0;          // the retry timer in force
        ApKeyStatus status;
    };
    bool Secured() const { return (config_.rsn || config_.wpa) && config_.rsnPassphrase; }
    // The group key's length: 32 bytes for a TKIP group cipher, else 16.
    size_t GtkBytes() const {
        const SecurityConfig& s = config_.rsn ? *config_.rsn : *config_.wpa;
        return s.group == "TKIP" ? 32 : 16;
    }
    // Sends a session's first group message 1 (WPA) and arms its timer.
    void SendFirstGroupMessage(const MacAddress& station, const Bytes& message, uint64_t timer);
    void StartHandshake(const MacAddress& station, const Bytes& staRsnElement, const FtFirst* ft = nullptr);
    void HandleEapol(const MacAddress& from, const Bytes& eapol);
    void SendEapol(const MacAddress& to, const Bytes& eapol);
    void ArmEapolTimer(const MacAddress& station, uint64_t timer);
    void EapolTimeout(const MacAddress& station, uint64_t timer);
    void DoRekeyGroup();
    void ForgetKeys(std::optional<MacAddress> station);
    KeySession* FindSessionLocked(const MacAddress& station);   // keyMu_ held

    Medium& medium_;
    const ApConfig config_;
    std::unique_ptr<ossim::TimedEvents> ownQueue_;   // ApThread::Own only
    ossim::TimedEvents* queue_;
    std::shared_ptr<Radio> radio_;
    int64_t tsfBase_ = 0;     // interrupt time at TSF 0
    int64_t intervalTicks_;   // beacon interval in 100-ns units

    mutable std::mutex mu_;   // all below but the queue-owned fields
    bool started_ = false;
    std::deque<BeaconMutator> nextBeacon_;
    std::optional<BeaconMutator> everyBeacon_;
    std::deque<BeaconMutator> nextProbeResponse_;
    std::vector<std::string> fired_;
    ApCounters counters_;
    size_t pendingResponses_ = 0;
    bool offAir_ = false;
    Channel channel_;              // where it beacons now (written on the queue)
    int64_t fadeStart100ns_ = 0;   // the fade in force: from fadeFromDbm_ at fadeStart
    int64_t fadeEnd100ns_ = 0;     // 0: without end
    double fadeRate_ = 0;          // dB per second
    int fadeFromDbm_ = 0;
    WepDecrypt wepDecrypt_;

    mutable std::mutex tableMu_;   // the association table; never held while sending
    std::vector<Entry> table_;
    uint64_t nextGeneration_ = 1;

    // Owned by the access point's queue.
    uint16_t sequence_ = 0;
    uint8_t dtimCount_ = 0;
    int64_t nextBeaconDue_ = 0;
    ApConfig live_;               // config_ with the channel it switched to
    // The plain beacon of live_ as it goes on the air, kept for the next
    // one, which writes its timestamp, DTIM count and sequence number in
    // (empty until built; emptied wherever live_ changes).  `beaconTimAt_`:
    // the DTIM count's offset in it, 0 when it has no TIM.
    Bytes beaconBytes_;
    size_t beaconTimAt_ = 0;
    std::optional<Channel> switchTo_;
    uint8_t switchCount_ = 0;
    uint64_t random_ = 0;
    int radioPowerDbm_ = 0;       // what the radio was last set to

    // WPA2-PSK: the sessions are worked on the queue; keyMu_ guards them for
    // the readers.  Never held while sending or calling the data side.
    Bytes pmk_;
    Bytes apRsnElement_;
    Bytes apWpaElement_;          // the vendor WPA element of a WPA network
    ApData* data_ = nullptr;
    mutable std::mutex keyMu_;
    std::vector<KeySession> sessions_;
    Bytes gtk_;
    uint8_t gtkIndex_ = 1;
    static constexpr uint16_t kIgtkIndex = 4;
    Bytes igtk_;
    uint64_t igtkIpn_ = 0;        // the last IPN sent
    uint64_t nextTimer_ = 1;

    // Action frames (ApAction.cpp): actionMu_ guards both.
    mutable std::mutex actionMu_;
    std::vector<ActionRecord> actions_;
    uint8_t dialogToken_ = 0;
    std::vector<AssocWpsRecord> assocWps_;   // guarded by actionMu_
    std::optional<std::pair<MacAddress, uint8_t>> lastGas_;   // station and token last answered (actionMu_)
};

}  // namespace sim::air
