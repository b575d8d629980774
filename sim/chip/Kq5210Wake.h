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

    Kq5210Wake();
    ~Kq5210Wake();
    Kq5210Wake(const Kq5210Wake&) = delete;
    Kq5210Wake& operator=(const Kq5210Wake&) = delete;

    // Takes the chip's command ring and the scan engine's radio (which it
    // answers on); both must outlive this.
    void Attach(Kq5210& chip, Kq5210Scan& scan);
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
        uint32_t wakeModeBss = 0;
        bool magic = false;
        std::map<uint32_t, Pattern> patterns;   // by slot
        std::optional<std::array<uint8_t, 4>> arpAddress;
        std::optional<std::array<uint8_t, 16>> nsTarget;
        bool rekey = false;
        std::array<uint8_t, 16> kck{}, kek{};
        uint64_t replayCounter = 0;
        bool synIpv4 = false, synIpv6 = false;
    };
    State GetState();
    std::vector<std::vector<uint8_t>> Requests();   // every 176-byte request, in order

    struct Counters {
        uint64_t wakeSignals = 0;      // the platform wake signal
        uint64_t arpAnswered = 0;
        uint64_t nsAnswered = 0;
        uint64_t dropped = 0;          // frames kept from the sleeping host
    };
    Counters GetCounters();
    // Called (outside the lock) each time the firmware wakes the host.
    void SetWakeSignal(std::function<void()> signal);

private:
    void OnCommand(const Kq5210::TxRecord& rec);
    void Apply(const uint8_t* r);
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
    State state_;
    std::vector<std::vector<uint8_t>> requests_;
    Counters counters_;
    std::function<void()> signal_;
};

}  // namespace sim
