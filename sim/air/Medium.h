// The simulated air: radios tuned to channels and a medium that hands every
// transmitted frame to the radios on the same channel that must see it, with
// an RSSI from a log-distance path loss, and writes it to the capture.
//
// Who hears a frame: a station's radio (RadioOptions::bssid empty) hears
// every frame on its channel; an access point's radio (bssid set) only the
// frames an access point must see: those whose address 1 is its BSSID
// (directed probe requests, authentication, association, data to the BSS)
// and probe requests sent to the broadcast address.  The medium keeps its
// radios by channel and access points by BSSID, so a frame costs the radios
// that hear it, not every radio on the air.
//
// Airtime (off unless SetAirtime turns it on): each frame holds its channel
// for its duration at the rate it is sent with (Airtime.h), the exchange of
// a frame to one station adding SIFS and the acknowledgement.  A frame sent
// while the channel is busy starts when it is free; it is written to the
// capture at its start (radiotap TSFT and rate) and delivered at its end, on
// the air's delivery events, to the radios that were tuned to the channel
// from its start to its end (those that heard it on the air, whether or not
// they were there when it was queued).
// Frames sent at one virtual instant contend for the channel in a fixed
// order, not in the order their senders' threads got there: they are put on
// the air (given their start, written to the capture) once the instant is
// over, ordered by sender name, then by the order the radios were added and
// by the sending thread's name, one thread's frames in the order it sent them.
// The rate: the one Transmit is given (a descriptor's fixed rate), else for
// data to one station the radio's data rate (its chip model's or access
// point's pick for the link), else the band's basic rate.  Without airtime
// every frame is delivered at once on the caller's thread, as below.
//
// Threads: every call may come from any thread (the chip model's firmware
// thread, the air's timed events, a test).  Transmit delivers on the
// caller's thread: to a receive callback when one is set, else into the
// radio's bounded queue, whose event (an os synchronization event) the owner
// waits on.  Nothing here blocks in anything but a short std::mutex hold.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/kernel.h"
#include "ossim/timed.h"
#include "sim/air/Airtime.h"
#include "sim/air/ApConfig.h"
#include "sim/air/Channel.h"
#include "sim/air/Frames.h"

namespace sim::air {

struct RxFrame {
    Bytes frame;
    int rssiDbm = 0;
    Channel channel;
    int64_t time100ns = 0;   // interrupt time of the transmission
};

struct RadioOptions {
    std::string name = "radio";
    Position position;
    int txPowerDbm = 20;
    int sensitivityDbm = -92;   // frames heard weaker than this are lost
    size_t queueLimit = 4096;   // oldest frames are dropped beyond it
    // Set: an access point's radio with this BSSID (see the top of the file).
    std::optional<MacAddress> bssid;
    // The rate of its data frames to one station (airtime); empty: the band's basic rate.
    std::optional<AirRate> dataRate;
    // The individual addresses this radio answers for (acknowledges) beside
    // its BSSID: a station's own address, a Wi-Fi Direct device's device and
    // interface addresses.
    std::vector<MacAddress> addresses;
};

// Whether the addressee of an individual frame would hear it now (the
// acknowledgement a sender waits for): a radio that answers for address 1
// is tuned to the sender's channel and hears it above its sensitivity.
enum class Reach {
    kNoRadio,   // no radio of the air answers for the address (or a group frame, or the sender untuned)
    kHeard,
    kMissed,    // its radios are on another channel, untuned, or too far
};

struct MediumCore;

class Radio : public std::enable_shared_from_this<Radio> {
public:
    // Called on the transmitter's thread with the radio's callback lock held:
    // it must not block in an os wait.  It may transmit.
    using ReceiveCallback = std::function<void(const RxFrame&)>;

    Radio(const Radio&) = delete;
    Radio& operator=(const Radio&) = delete;
    ~Radio();

    // Tunes to `channel`; an invalid channel (or Channel{}) leaves the radio
    // untuned, hearing and sending nothing, and returns false.
    bool Tune(Channel channel);
    Channel Tuned() const;
    // Sends on the tuned channel; false when untuned.  `rate`: the rate the
    // frame's descriptor fixes (airtime), else the radio's pick.
    bool Transmit(std::span<const uint8_t> frame, std::optional<AirRate> rate = std::nullopt);
    // Sends `mpdus` (to one receiver) as one A-MPDU at the HT or VHT `rate`:
    // with airtime one PPDU charged its preamble once, the MPDUs with their
    // delimiters and SIFS and the block ack after it (Airtime.h), written
    // to the capture with their A-MPDU status and delivered in order at its
    // end.  One MPDU, a legacy rate or no airtime: each frame on its own.
    bool TransmitAmpdu(std::vector<Bytes> mpdus, const AirRate& rate);
    // With airtime: when the tuned channel is free again for a frame sent
    // now (Medium::FreeAt100ns of the tuned channel); without, or untuned, 0.
    int64_t ChannelFreeAt100ns() const;
    void SetDataRate(std::optional<AirRate> rate);
    std::optional<AirRate> DataRate() const;
    // The addressee of `frame` sent on this radio's channel now.
    Reach ReachOf(std::span<const uint8_t> frame) const;
    // Answers for `address` from now on (or no more).
    void AnswerFor(const MacAddress& address);
    void StopAnsweringFor(const MacAddress& address);

    // With a callback set, frames go to it instead of the queue.  Clearing it
    // returns only after a running callback has finished.
    void SetReceiveCallback(ReceiveCallback callback);
    std::optional<RxFrame> Pop();
    std::vector<RxFrame> Drain();
    size_t Pending() const;
    // Set whenever a frame enters the queue (synchronization event), for a
    // caller that waits on it with its own events.  It may be left set for a
    // frame already popped: after it fires, check Pending() or Pop().
    // One consumer per radio.
    PKEVENT ReceiveEvent() { return &rxEvent_; }
    // Waits in an os wait up to `timeout100ns` for a queued frame.
    bool WaitReceive(int64_t timeout100ns);

    void SetPosition(Position p);
    Position GetPosition() const;
    // The power frames are sent at from now on (an access point's fade).
    void SetTxPowerDbm(int dbm);
    int TxPowerDbm() const;
    const std::string& Name() const { return options_.name; }
    uint64_t Dropped() const;   // lost to the queue limit

private:
    friend class Medium;
    friend struct MediumCore;
    Radio(std::shared_ptr<MediumCore> core, RadioOptions options);
    void Deliver(RxFrame frame);
    AirRate RateFor(std::span<const uint8_t> frame, std::optional<AirRate> fixed) const;   // medium lock held
    void Unindex();   // medium lock held: out of its channel's index
    void IndexAddressLocked(uint64_t key);
    void UnindexAddressLocked(uint64_t key);

    std::shared_ptr<MediumCore> core_;
    RadioOptions options_;   // position and power guarded by the medium lock
    uint64_t id_ = 0;        // the order it was added in
    Channel tuned_;          // guarded by the medium lock; the radio sits in that channel's index
    int64_t tunedAt100ns_ = 0;   // when it tuned there (interrupt time; medium lock)
    mutable std::mutex queueMu_;
    std::deque<RxFrame> queue_;
    uint64_t dropped_ = 0;
    std::recursive_mutex callbackMu_;
    ReceiveCallback callback_;
    KEVENT rxEvent_;
};

class Medium {
public:
    // Sees every frame on the air, on every channel (after delivery).
    using Tap = std::function<void(const std::string& sender, const RxFrame& frame)>;

    Medium();
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;
    ~Medium();

    std::shared_ptr<Radio> AddRadio(RadioOptions options);

    // Starts writing every frame to a pcap file; the signal recorded is the
    // one heard at the capture position.
    bool StartCapture(const std::string& path, std::string* error);
    // False (with the reason) when the capture could not be written whole.
    bool StopCapture(std::string* error = nullptr);
    void SetCapturePosition(Position p);
    void SetTap(Tap tap);
    // Indoor default 3.0; free space 2.0.
    void SetPathLossExponent(double exponent);
    uint64_t FramesOnAir() const;
    // Airtime (see the top of the file); off by default.  Turned on before
    // the radios send.
    void SetAirtime(bool on);
    bool Airtime() const;
    // When `channel` is free again (interrupt time; in the past when it is free now).
    int64_t FreeAt100ns(Channel channel) const;
    // Microseconds `channel` has been held by frames and their exchanges.
    uint64_t BusyUs(Channel channel) const;
    // What the last frame on the air was charged (its rate and exchange
    // duration in microseconds), for tests and the runner.
    struct Charge {
        AirRate rate;
        uint32_t frameUs = 0;      // the frame alone
        uint32_t exchangeUs = 0;   // with SIFS and the acknowledgement
        int64_t start100ns = 0;
    };
    Charge LastCharge() const;
    // Frames handed to receiving radios (one per radio that heard one).
    uint64_t Deliveries() const;
    // Radios in the medium now, and those tuned to `channel`.
    size_t RadioCount() const;
    size_t RadiosOn(Channel channel) const;
    // True when a radio that answers for `address` (its BSSID or one of its
    // addresses) is tuned to `channel` now.
    bool Listening(const MacAddress& address, Channel channel) const;

    // The air's timed events ("sim-air", a shared queue: its callbacks run on
    // os/'s event thread): access points without a thread of their own beacon
    // and answer there.  Lives as long as the medium.
    ossim::TimedEvents& Events() { return *events_; }

    // RSSI (dBm, rounded) of a frame sent at txPowerDbm over the distance
    // between a and b: free-space loss at 1 m for the channel's frequency,
    // then 10 * exponent * log10(d) (distances under 1 m count as 1 m), never
    // below kRssiFloorDbm.
    static constexpr int kRssiFloorDbm = -200;
    static int PathLossRssi(int txPowerDbm, Position a, Position b, Channel channel, double exponent = 3.0);

private:
    std::shared_ptr<MediumCore> core_;
    std::unique_ptr<ossim::TimedEvents> events_;
    std::unique_ptr<ossim::TimedEvents> deliveries_;   // airtime: frames at their end
};

}  // namespace sim::air
