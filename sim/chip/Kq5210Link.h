// The KQ5210 firmware's watch over a connected BSS: beacon loss and link
// quality.
//
// The BSS information command (CMD_ID_SET_BSS_INFO: 0 BSS index, 36 BSSID)
// names the access point of a BSS index; the connected indication
// (CMD_ID_INDICATE_PM_BSS_CONNECTED, 0 BSS index) starts the watch and the
// abort (CMD_ID_INDICATE_PM_BSS_ABORT, 0 BSS index) ends it.  While it runs,
// every beacon of that access point the radio hears restarts the count;
// once lossBeacons beacon intervals (the interval the beacons carry) pass
// without one, the firmware raises the beacon-timeout event (0x13: BSS
// index, reason) on RX ring 1, and again after every further lossBeacons
// intervals of silence while the BSS stays connected.  While a scan or a
// remain-on-channel stay takes the radio away the count waits and starts
// afresh once it is back.
//
// The link-quality query (CMD_ID_GET_LINK_QUALITY) is answered with the
// link-quality event (0x02, the query's sequence number echoed): four 6-byte
// records, one per BSS index 0..3 {s8 signal, 0, u16 transmit rate in
// 500 kbit/s, 0, valid}, a watched BSS's record valid once one of its
// beacons was heard, with the signal of the last one and the rate the
// firmware sends data to that access point at now (the scan engine's rate
// choice for the link, which falls with the signal; 0 before it knows the
// link).
//
// Threads: commands arrive on the chip model's thread, frames on the
// sender's, the watch runs on os/'s timed events; one lock guards it all and
// is never held while calling out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ossim/timed.h"
#include "sim/air/Medium.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210Scan.h"

namespace sim {

class Kq5210Link {
public:
    static constexpr uint8_t kCmdSetBssInfo = 0x12;
    static constexpr uint8_t kCmdBssConnected = 0x16;
    static constexpr uint8_t kCmdBssAbort = 0x17;
    static constexpr uint8_t kCmdGetLinkQuality = 0x81;
    static constexpr uint8_t kEventLinkQuality = 0x02;
    static constexpr uint8_t kEventBeaconTimeout = 0x13;
    static constexpr uint8_t kReasonBeaconLoss = 0;
    static constexpr int kBssCount = 4;
    // Beacon intervals of silence before the firmware gives the BSS up.
    static constexpr int kLossBeacons = 32;

    Kq5210Link();
    ~Kq5210Link();   // the watch stops and the hooks it set fall silent
    Kq5210Link(const Kq5210Link&) = delete;
    Kq5210Link& operator=(const Kq5210Link&) = delete;

    // Takes the chip's command ring and the scan engine's radio.  Both must
    // outlive this watch.
    void Attach(Kq5210& chip, Kq5210Scan& scan);

    struct Counters {
        uint64_t beaconTimeouts = 0;       // beacon-timeout events raised
        uint64_t linkQualityAnswers = 0;   // link-quality events raised
    };
    Counters GetCounters();
    // Whether BSS `bssIndex` is watched now.
    bool Watching(uint8_t bssIndex);

private:
    struct Bss {
        bool known = false;           // a BSS information command named its access point
        air::MacAddress bssid;
        bool connected = false;
        uint64_t generation = 0;      // the watch's check in force
        int64_t lastBeacon100ns = 0;  // the last beacon heard (or the watch's start)
        int64_t interval100ns = 1024000;   // 100 TU until a beacon says
        bool heard = false;
        int rssiDbm = 0;
    };
    void OnCommand(const Kq5210::TxRecord& rec);
    void OnHeard(const air::RxFrame& rx);
    void ArmLocked(uint8_t bss, int64_t due100ns);
    void Check(uint8_t bss, uint64_t generation);
    void Emit(std::vector<uint8_t> buffer);

    std::mutex mu_;
    Kq5210* chip_ = nullptr;
    Kq5210Scan* scan_ = nullptr;
    Bss bss_[kBssCount];
    uint64_t nextGeneration_ = 1;
    Counters counters_;
    struct Gate {
        std::mutex mu;
        Kq5210Link* link = nullptr;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    ossim::TimedEvents events_{"kq5210-link"};
};

}  // namespace sim
