// The KQ5210's side of the firmware download, as the chip sees the command
// buffers (64-byte command header, then the payload): the patch semaphore,
// target-address requests, data chunks (on TX ring 2 while downloading),
// patch finish, firmware start with the sync value moving to "running" (3),
// and the answers to the post-download commands.  It keeps what was written
// and checks it against the images it was given: a patch or a region that
// does not match makes the start fail, as a real chip refuses to run it.
//
// Attach it to the model with Kq5210::AddCommandHook (Attach) or feed it
// buffers directly (OnCommand).  Answers are events in the receive-buffer
// format of Kq5210::BuildEvent, queued for RX ring 1 by Attach.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/chip/Kq5210Model.h"
#include "sim/fwimage/FwImage.h"

namespace sim {

class Kq5210Download {
public:
    using SetRegister = std::function<void(uint32_t chipAddress, uint32_t value)>;

    Kq5210Download(SetRegister setRegister, std::vector<uint8_t> romBody, std::vector<fwimage::Region> regions);

    // One command buffer from TX ring `ring` (2 download data, 3 commands);
    // returns the events the firmware answers with.
    std::vector<std::vector<uint8_t>> OnCommand(int ring, const std::vector<uint8_t>& buffer);
    // Routes the model's command-ring transmissions here and queues the answers on RX ring 1.
    void Attach(Kq5210& chip);

    // What the chip holds.
    bool PatchApplied();
    // The last patch finished did not match the chip's: nothing starts.
    bool PatchRefused();
    bool Started();
    size_t ChunksReceived();
    std::vector<uint8_t> MemoryAt(uint32_t address, size_t length);
    std::vector<uint8_t> MacAddress() const { return mac_; }

    // ---- fault injection (each records that it fired) -----------------------------------
    int FaultSemaphoreStuck();     // the semaphore answers "not granted" (0) forever
    int FaultNeverRunning();       // the start is taken but the sync value stays 1
    int FaultCorruptChunk(size_t index);   // chunk `index` is stored with one byte flipped
    int FaultFired(int id);
    std::vector<std::string> UnfiredFaults();
    // Drops every armed fault (the chip downloads normally again).
    void ClearFaults();

    static constexpr uint8_t kEventInitSemaphore = 4;
    static constexpr uint8_t kEventInitCmdResult = 0x01;   // download commands that wait for an answer
    static constexpr uint8_t kEventNicCapability = 0xEC;   // tagged capability records (query 0x8A)

private:
    struct Fault {
        std::string what;
        size_t index = 0;
        int fired = 0;
    };
    bool Hit(const char* what, size_t index = 0);
    bool Matches(uint32_t address, const std::vector<uint8_t>& data);

    std::mutex mu_;
    SetRegister setRegister_;
    std::vector<uint8_t> romBody_;
    std::vector<fwimage::Region> regions_;
    // What the chip holds: one segment per target-address request, by its start.
    std::map<uint32_t, std::vector<uint8_t>> memory_;
    // The byte at `address`, or nullptr when nothing was written there.
    const uint8_t* ByteAt(uint32_t address) const;
    uint32_t targetAddress_ = 0, targetLength_ = 0, written_ = 0;
    bool patchApplied_ = false, started_ = false;
    bool patchMismatch_ = false;   // the last patch finished did not match the ROM body
    size_t chunks_ = 0;
    std::vector<uint8_t> mac_ = {0x02, 0x4B, 0x51, 0x52, 0x10, 0x01};
    std::map<int, Fault> faults_;
    int nextFault_ = 1;
};

}  // namespace sim
