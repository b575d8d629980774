// The KQ5210 firmware's watch over the clients of an access point it runs:
// a client's station record (CMD_ID_UPDATE_STA_RECORD 0x13: 0 record
// index, 1 connection type with bit 0x20, the client of an access point we
// run; 2 address) is watched from its update until its removal
// (CMD_ID_REMOVE_STA_RECORD 0x14: 0 remove-all byte, 1 record index); each
// frame the radio hears from its address restarts its count.  Once a record
// has been silent for kIdle100ns the firmware raises the age-out event
// (EVENT_ID_STA_AGING_TIMEOUT 0x19: the record index) on RX ring 1, and
// again each kIdle100ns of further silence until the record is removed.
//
// Threads: commands arrive on the chip model's thread, frames on the
// sender's, the checks run on os/'s timed events; one lock guards it all
// and is never held while calling out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ossim/timed.h"
#include "sim/air/Medium.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210Scan.h"

namespace sim {

class Kq5210Ageing {
public:
    static constexpr uint8_t kCmdUpdateStaRecord = 0x13;
    static constexpr uint8_t kCmdRemoveStaRecord = 0x14;
    static constexpr uint8_t kEventAgingTimeout = 0x19;
    // Silence before a record is reported idle (and between reports).
    static constexpr int64_t kIdle100ns = 10000000;   // 1 s
    static constexpr uint8_t kConnClient = 0x20;       // connection-type bit of a client

    Kq5210Ageing();
    ~Kq5210Ageing();   // the watch stops and the hooks it set fall silent
    Kq5210Ageing(const Kq5210Ageing&) = delete;
    Kq5210Ageing& operator=(const Kq5210Ageing&) = delete;

    // Takes the chip's command ring and the scan engine's radio; both must
    // outlive the watch.
    void Attach(Kq5210& chip, Kq5210Scan& scan);
    // Age-out events raised so far.
    uint64_t Reports();

private:
    struct Record {
        air::MacAddress address;
        int64_t lastHeard100ns = 0;
        uint64_t generation = 0;
    };
    void OnCommand(const Kq5210::TxRecord& rec);
    void OnHeard(const air::RxFrame& rx);
    void ArmLocked(uint8_t index, int64_t due100ns);
    void Check(uint8_t index, uint64_t generation);

    std::mutex mu_;
    Kq5210* chip_ = nullptr;
    std::map<uint8_t, Record> records_;
    uint64_t nextGeneration_ = 1;
    uint64_t reports_ = 0;
    struct Gate {
        std::mutex mu;
        Kq5210Ageing* ageing = nullptr;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    ossim::TimedEvents events_{"kq5210-ageing"};
};

}  // namespace sim
