// The firmware's transmit aggregation: block-ack agreements it makes with
// its peers and the A-MPDUs it sends under them.
//
// Every data frame to one station gets the chip's sequence number (per
// receiver and TID for QoS data, one counter for the rest).  The first QoS
// data frame of a TID to an HT peer makes the firmware ask for an agreement
// (an ADDBA request, action category 3: dialog token, parameters with the
// immediate policy, the TID and a buffer of 64, no timeout, the next
// sequence number); it asks again after kRequestRetry100ns, kRequestTries
// times in all.  The peer's ADDBA response (status 0) makes the agreement,
// with the smaller of the two buffers; the firmware keeps the response (it
// is its own exchange, not the driver's).  Until then the frames go alone.
//
// Under an agreement the QoS data frames of the TID wait in the firmware's
// queue until the channel is free, then go as one A-MPDU (Radio::
// TransmitAmpdu) of up to the agreement's buffer of MPDUs, no longer than
// the peer's maximum A-MPDU length and kMaxPpduUs of airtime; a frame that
// would overflow the queue (kQueueLimit) goes alone.  Each MPDU is done
// (its buffer freed) when the A-MPDU's exchange and its block ack are over.
//
// Threads: frames arrive on the chip model's thread, what is heard on the
// sender's, the queues go on the air on this component's timed events; one
// lock guards it all and is never held while sending.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ossim/timed.h"
#include "sim/air/Medium.h"
#include "sim/chip/Kq5210RateControl.h"

namespace sim {

class Kq5210Ampdu {
public:
    static constexpr int kMaxMpdus = 64;
    static constexpr uint32_t kMaxPpduUs = 5484;          // a VHT PPDU's longest
    static constexpr uint32_t kMaxHtPsduBytes = 65535;
    static constexpr size_t kQueueLimit = 1024;
    static constexpr int64_t kRequestRetry100ns = 10'000'000;   // 1 s
    static constexpr int kRequestTries = 3;

    struct Counters {
        uint64_t requests = 0;     // ADDBA requests sent
        uint64_t agreements = 0;   // ADDBA responses that made one
        uint64_t refusals = 0;     // ADDBA responses with another status
        uint64_t ampdus = 0;       // A-MPDUs of two MPDUs or more
        uint64_t mpdus = 0;        // MPDUs sent in them
    };

    explicit Kq5210Ampdu(std::shared_ptr<air::Radio> radio);
    ~Kq5210Ampdu();   // the timed events stop first
    Kq5210Ampdu(const Kq5210Ampdu&) = delete;
    Kq5210Ampdu& operator=(const Kq5210Ampdu&) = delete;

    // Called once the air is done with a frame the firmware took: its
    // A-MPDU's exchange (and block ack) is over, or the frame was dropped.
    using Done = std::function<void()>;
    // A data frame of the driver to one station, to go at `rate` from
    // `own`: its sequence number is written; true when the firmware took it
    // for an A-MPDU (it goes on the air later, and `done` after it), false
    // when it goes alone now (`done` is the caller's).
    bool Take(air::Bytes& frame, const air::AirRate& rate, const std::optional<LinkCaps>& caps,
              const air::MacAddress& own, Done done = nullptr);
    // A frame the radio heard for the station: true when it is the answer
    // to the firmware's own ADDBA request, which the firmware keeps; one
    // that made the agreement sets `*agreedTid` (the firmware tells the
    // driver of it).
    bool Heard(const air::Bytes& frame, std::optional<uint8_t>* agreedTid = nullptr);
    // The peer is gone (its station record removed, a new association):
    // its agreements and queued frames with it.
    void Forget(const air::MacAddress& peer);
    // Frames waiting for their A-MPDU.
    size_t Queued() const;
    bool Agreed(const air::MacAddress& peer, uint8_t tid) const;
    Counters GetCounters() const;

private:
    struct Session {
        int state = 0;   // 0 none, 1 asked, 2 agreed, 3 refused
        int tries = 0;
        int64_t askedAt100ns = 0;
        uint8_t token = 0;
        int buffer = kMaxMpdus;
        uint16_t nextSeq = 0;
        std::vector<air::Bytes> queue;
        std::vector<Done> dones;   // one per queued frame
        air::AirRate rate;
        uint32_t maxBytes = kMaxHtPsduBytes;
        bool scheduled = false;
    };
    using Key = std::pair<uint64_t, uint8_t>;   // peer, TID (16: non-QoS)
    static uint64_t PeerKey(const air::MacAddress& m);
    void Flush(Key key);

    std::shared_ptr<air::Radio> radio_;
    mutable std::mutex mu_;
    std::map<Key, Session> sessions_;
    uint8_t nextToken_ = 1;
    Counters counters_;
    std::unique_ptr<ossim::TimedEvents> events_;   // last: its callbacks stop before the rest goes
};

}  // namespace sim
