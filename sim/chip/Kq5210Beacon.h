// The KQ5210 firmware's beacon engine for a BSS the driver runs as an
// access point.
//
// The beacon-update command (CMD_ID_UPDATE_BEACON_CONTENT: 0 enable byte,
// 1 BSS index, 2 u16 beacon interval in TU (0: 100 TU), 4 u16 capability,
// 6 u16 template length, 8 the template: the
// beacon's elements, at most 600 bytes) hands over the beacon from its first
// element on; the firmware writes the header (address 2 and 3 the address
// the BSS activation (CMD_ID_BSS_ACTIVATE_CTRL: 0 BSS index, 1 activate,
// 4 address) named), the sequence number, the timestamp (the time since the
// beacon started, in microseconds), the beacon interval and the capability.
// The firmware beacons at the interval of the last template (a new interval
// takes over from the beacon after the next one).  The BSS information (CMD_ID_SET_BSS_INFO) gives the channel (offset 70, the
// primary channel of its radio-resource block).
//
// With an enabled template, an activated BSS and a channel the firmware
// sends the beacon on the air at every interval, the radio resting on the
// BSS's channel; the TIM element's DTIM count goes down by one each beacon
// and starts again at the period minus one after 0.  While a scan takes the
// radio away the beacon due is skipped.  A new template takes over from the
// next beacon (its DTIM count starting the count again); a template with the
// enable byte 0, the BSS abort (CMD_ID_INDICATE_PM_BSS_ABORT) and the
// deactivation stop the beacon.  A malformed template (length past the
// command, above 600 bytes, an element running past its end) is refused
// with a log line and changes nothing.
//
// Threads: commands arrive on the chip model's thread, beacons go out from
// os/'s timed events; one lock guards the state and is never held while
// transmitting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ossim/timed.h"
#include "sim/air/Medium.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210Scan.h"

namespace sim {

class Kq5210Beacon {
public:
    static constexpr uint8_t kCmdBssActivate = 0x11;
    static constexpr uint8_t kCmdSetBssInfo = 0x12;
    static constexpr uint8_t kCmdBssAbort = 0x17;
    static constexpr uint8_t kCmdUpdateBeacon = 0x18;
    static constexpr int kBssCount = 4;
    static constexpr size_t kTemplateMax = 600;
    static constexpr uint16_t kDefaultIntervalTu = 100;

    Kq5210Beacon();
    ~Kq5210Beacon();   // the beacons stop and the hooks it set fall silent
    Kq5210Beacon(const Kq5210Beacon&) = delete;
    Kq5210Beacon& operator=(const Kq5210Beacon&) = delete;

    // Takes the chip's command ring and the scan engine's radio.  Both must
    // outlive this engine.
    void Attach(Kq5210& chip, Kq5210Scan& scan);

    // One beacon as it went on the air.
    struct Sent {
        int64_t time100ns = 0;
        uint8_t bssIndex = 0;
        uint8_t channel = 0;
        std::vector<uint8_t> frame;
    };
    // The beacons sent (the last 4,096).
    std::vector<Sent> Beacons();
    // Between the cycles of a long run: forgets the beacons sent and the log.
    void ForgetHistory();
    struct Counters {
        uint64_t templates = 0;    // templates taken
        uint64_t refused = 0;      // malformed templates
        uint64_t sent = 0;
        uint64_t skipped = 0;      // due while a scan had the radio
    };
    Counters GetCounters();
    bool Beaconing(uint8_t bssIndex);
    std::vector<std::string> Log();

private:
    struct Bss {
        bool active = false;
        air::MacAddress address;
        uint8_t channel = 0;
        bool enabled = false;
        std::vector<uint8_t> elements;
        uint16_t capability = 0;
        uint16_t intervalTu = kDefaultIntervalTu;
        size_t timAt = SIZE_MAX;   // offset of the TIM element in `elements`
        uint8_t dtimCount = 0;
        uint8_t dtimPeriod = 1;
        uint16_t sequence = 0;
        int64_t start100ns = 0;
        uint64_t generation = 0;   // the schedule in force (0 none)
    };
    void OnCommand(const Kq5210::TxRecord& rec);
    void TakeTemplateLocked(const uint8_t* p, size_t n);
    void UpdateScheduleLocked(uint8_t bss);
    void Fire(uint8_t bss, uint64_t generation, int64_t due100ns);

    std::mutex mu_;
    Kq5210* chip_ = nullptr;
    Kq5210Scan* scan_ = nullptr;
    Bss bss_[kBssCount];
    uint64_t nextGeneration_ = 1;
    Counters counters_;
    std::vector<Sent> sent_;
    std::vector<std::string> log_;
    struct Gate {
        std::mutex mu;
        Kq5210Beacon* engine = nullptr;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    ossim::TimedEvents events_{"kq5210-beacon"};
};

}  // namespace sim
