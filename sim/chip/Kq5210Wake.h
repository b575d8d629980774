// The KQ5210 firmware's wake-on-WLAN: what the driver programs for the
// host's sleep (the packet-filter requests, extended command 0x18: magic
// packet, bitmap patterns, ARP and neighbour-solicitation offloads, the
// group-key rekey offload, TCP SYN, the wake mode) and what the firmware
// does with it while the host sleeps.
//
// The state is the firmware's and lives across the host's sleep.  While
// the wake mode is on, the data frames the radio hears for the station are
// not handed up: an ARP request or neighbour solicitation for an offloaded
// address is answered on the air by the firmware itself (from the chip's
// own address, as the driver's unencrypted frames go), a magic packet or a
// frame matching a programmed bitmap pattern goes up with its wake flags
// (descriptor DW3 bit 13, or bit 14 with the slot in bits 15-18) and wakes
// the host, and a deauthentication or disassociation from the access point
// raises the firmware's wake event (EVENT_ID_SEND_DEAUTH, 0x1B) and wakes
// the host; anything else is dropped.  The platform's wake signal is a count
// and a callback.
//
// On a protected link (the cipher engine attached: frames reach this
// decrypted, their protected bit still set) the same holds for the frames
// that decrypted; the ARP and neighbour answers go out under the pairwise
// key.  With the group-key rekey offload programmed (KCK, KEK, replay
// counter) the firmware answers the access point's group-key message 1
// itself: a replay counter above the last one, a MIC that verifies under
// the KCK and key data that unwraps under the KEK give the new GTK, which
// goes into the chip's key table (the group frames after it decrypt with
// it), and message 2 goes back under the pairwise key; the replay counter
// is the message's from then on.  A message that fails one of these raises
// EVENT_ID_BSS_WOW_GTK_ERR (0x72) and wakes the host.  The access point's
// 4-way handshake message 1 wakes the host with the frame (DW3 bit 24), an
// EAP request/identity too (DW3 bit 23).  A TCP SYN (SYN without ACK) that
// matches the programmed IPv4 or IPv6 entry (an address or port of 0
// matches any) wakes it with DW3 bit 21 or 22.
//
// The scheduled network-list scan: CMD_ID_SET_SCAN_SCHED_REQ (0x62, 2,512
// bytes: 1 token, 3 network count, 372 + 120 n the networks {SSID, 32
// length}, 2289 channel count, 2292 {band, channel}, 2505 fast iterations,
// 2508 fast period, 2510 slow period, both in seconds) keeps the list,
// CMD_ID_SET_SCAN_SCHED_ENABLE (0x61, byte 0: 0 start, 1 stop) starts and
// stops it.  While it runs the firmware scans at once, then every fast
// period for the fast iterations, then every slow period: the radio visits
// each listed channel (none listed: the domain's) for kNloDwell100ns,
// sending a probe request for each network, and goes back where it was.
// A beacon or probe response of a listed network heard meanwhile goes up
// with DW3 bit 8 (the network-list match) and stops the schedule; while the
// host interface is suspended (CMD_ID_HIF_CTRL 0xF6, byte 2: 1 suspend, 0
// resume; the firmware answers each with event 0xF6, byte 3 = 1 suspended,
// 0 resumed) it wakes the host, and every other frame stays with the firmware.
//
// The chip may lose its power while the host sleeps (FirmwareLost): the
// firmware goes with everything it held (wake mode, patterns, offloads, the
// network list and its schedule), the ROM waits for a download again (sync
// value 1) and the radio hears nothing for the host until the firmware
// downloaded again takes its first runtime command.
//
// Threads: commands arrive on the chip model's thread, frames on the
// sender's; one lock guards the state and is never held while calling out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/Frames.h"
#include "ossim/timed.h"
#include "sim/chip/Kq5210Cipher.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210Scan.h"

namespace sim {

class Kq5210Wake {
public:
    static constexpr uint8_t kExtCmd = 0xED;
    static constexpr uint8_t kExtPacketFilter = 0x18;
    static constexpr uint8_t kEventDeauth = 0x1B;
    static constexpr uint32_t kDw3Magic = 1u << 13;
    static constexpr uint32_t kDw3Bitmap = 1u << 14;
    static constexpr uint32_t kDw3Nlo = 1u << 8;
    static constexpr uint32_t kDw3SynIpv4 = 1u << 21;
    static constexpr uint32_t kDw3SynIpv6 = 1u << 22;
    static constexpr uint32_t kDw3EapolIdentity = 1u << 23;
    static constexpr uint32_t kDw3FourWay = 1u << 24;
    static constexpr uint8_t kEventGtkError = 0x72;
    static constexpr uint8_t kEventHifCtrl = 0xF6;
    static constexpr uint8_t kCmdSchedEnable = 0x61;
    static constexpr uint8_t kCmdSchedReq = 0x62;
    static constexpr uint8_t kCmdHifCtrl = 0xF6;
    static constexpr size_t kSchedReqSize = 2512;
    static constexpr int64_t kNloDwell100ns = 120 * 10000;   // more than a beacon interval

    Kq5210Wake();
    ~Kq5210Wake();
    Kq5210Wake(const Kq5210Wake&) = delete;
    Kq5210Wake& operator=(const Kq5210Wake&) = delete;

    // Takes the chip's command ring and the scan engine's radio (which it
    // answers on) and the cipher engine's keys (none: an open link only);
    // all must outlive this.
    void Attach(Kq5210& chip, Kq5210Scan& scan, Kq5210Cipher* cipher = nullptr);
    // The receive wrapper: in front of `next`, which builds the buffer.  An
    // empty buffer is a frame the firmware kept to itself.
    Kq5210Scan::FrameWrapper ReceiveWrapper(Kq5210Scan::FrameWrapper next);

    struct Pattern {
        uint32_t slot = 0;
        uint32_t trigger = 0;
        std::vector<uint8_t> mask;
        std::vector<uint8_t> pattern;
    };
    struct State {
        bool wakeMode = false;
        bool hostAsleep = false;     // between the host interface's suspend and resume (0xF6)
        uint32_t wakeModeBss = 0;
        bool magic = false;
        std::map<uint32_t, Pattern> patterns;   // by slot
        std::optional<std::array<uint8_t, 4>> arpAddress;
        std::optional<std::array<uint8_t, 16>> nsTarget;
        bool rekey = false;
        std::array<uint8_t, 16> kck{}, kek{};
        uint64_t replayCounter = 0;
        bool synIpv4 = false, synIpv6 = false;
        struct Syn {
            std::array<uint8_t, 16> source{}, destination{};   // IPv4: the first 4 bytes
            uint16_t sourcePort = 0, destinationPort = 0;
        };
        Syn syn4, syn6;
        // The new group key of the last rekey answered (index 0: none).
        std::vector<uint8_t> gtk;
        uint8_t gtkIndex = 0;
        // The scheduled network-list scan.
        struct Nlo {
            bool configured = false;
            bool running = false;
            uint8_t token = 0;
            std::vector<std::vector<uint8_t>> ssids;
            std::vector<air::Channel> channels;
            uint8_t fastIterations = 0;
            uint16_t fastPeriodS = 0, slowPeriodS = 0;
            std::vector<int64_t> scans;    // interrupt time each scan began
        } nlo;
    };
    State GetState();
    std::vector<std::vector<uint8_t>> Requests();   // every 176-byte request, in order
    // Between the cycles of a long run: forgets the requests (what the last
    // one armed stays).
    void ForgetHistory();

    struct Counters {
        uint64_t wakeSignals = 0;      // the platform wake signal
        uint64_t arpAnswered = 0;
        uint64_t nsAnswered = 0;
        uint64_t dropped = 0;          // frames kept from the sleeping host
        uint64_t rekeys = 0;           // group-key messages 1 answered
        uint64_t rekeysRefused = 0;    // group-key messages that failed a check
        uint64_t nloMatches = 0;
    };
    Counters GetCounters();
    // Called (outside the lock) each time the firmware wakes the host.
    void SetWakeSignal(std::function<void()> signal);
    // The chip loses its power and its firmware (see above).  The counters
    // and the request log stay.
    void FirmwareLost();

private:
    void OnCommand(const Kq5210::TxRecord& rec);
    void Apply(const uint8_t* r);
    void OnSchedule(const uint8_t* p, size_t n);
    void OnScheduleEnable(bool start);
    // One scheduled scan: the visit of channel `index` of the start `generation`.
    void NloVisit(uint64_t generation, size_t index, air::Channel back);
    void NloScheduleNextLocked(uint64_t generation);
    // EAPOL from the access point while asleep; true when the firmware
    // took it, else `wakeFlags` is what wakes the host with it (0: dropped).
    bool OnEapol(const std::vector<uint8_t>& eapol, const air::MacAddress& ap, const air::MacAddress& bssid,
                 uint32_t* wakeFlags);
    // A data frame of the station's to the access point, under the pairwise key when `protectedLink`.
    bool SendToAp(air::Bytes frame, bool protectedLink);
    std::vector<uint8_t> OnFrame(const air::RxFrame& rx, const RxMeta& meta, const Kq5210Scan::FrameWrapper& next);
    void Wake();

    struct Gate {
        std::mutex mu;
        Kq5210Wake* wake = nullptr;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::mutex mu_;
    Kq5210* chip_ = nullptr;
    Kq5210Scan* scan_ = nullptr;
    Kq5210Cipher* cipher_ = nullptr;
    State state_;
    uint64_t nloGeneration_ = 0;       // a new start or a stop ends the scans of the one before
    size_t nloCycle_ = 0;              // scans of this start so far
    std::vector<std::vector<uint8_t>> requests_;
    bool firmwareLost_ = false;        // until the firmware downloaded again runs a command
    Counters counters_;
    std::function<void()> signal_;
    // Last member: it goes first, dropping the pending visits.
    ossim::TimedEvents events_{"kq5210-wake"};
};

}  // namespace sim
