// The chip's download protocol (see Kq5210Download.h).
#include "sim/chip/Kq5210Download.h"

#include <algorithm>

namespace sim {
namespace {

constexpr size_t kHeader = 64;
constexpr uint32_t kSyncRegister = 0x81021140;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    if (b.size() < at + 4) return 0;
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
    if (b.size() < at + 2) return 0;
    return (uint16_t)(b[at] | (b[at + 1] << 8));
}

}  // namespace

Kq5210Download::Kq5210Download(SetRegister setRegister, std::vector<uint8_t> romBody,
                               std::vector<fwimage::Region> regions)
    : setRegister_(std::move(setRegister)), romBody_(std::move(romBody)), regions_(std::move(regions)) {}

bool Kq5210Download::Hit(const char* what, size_t index) {
    for (auto& [id, f] : faults_) {
        if (f.what == what && f.index == index) {
            f.fired++;
            return true;
        }
    }
    return false;
}

const uint8_t* Kq5210Download::ByteAt(uint32_t address) const {
    auto it = memory_.upper_bound(address);
    if (it == memory_.begin()) return nullptr;
    --it;
    uint32_t offset = address - it->first;
    return offset < it->second.size() ? &it->second[offset] : nullptr;
}

bool Kq5210Download::Matches(uint32_t address, const std::vector<uint8_t>& data) {
    if (data.empty()) return true;
    // A region is checked against the one segment it was written into.
    auto it = memory_.find(address);
    if (it == memory_.end() || it->second.size() < data.size()) return false;
    return std::equal(data.begin(), data.end(), it->second.begin());
}

std::vector<std::vector<uint8_t>> Kq5210Download::OnCommand(int ring, const std::vector<uint8_t>& buffer) {
    std::vector<std::vector<uint8_t>> answers;
    if (buffer.size() < kHeader || Le16(buffer, 0) != buffer.size()) return answers;   // not a command buffer
    std::vector<uint8_t> payload(buffer.begin() + kHeader, buffer.end());
    uint8_t id = buffer[0x24], seq = buffer[0x27];
    bool scatter = Le16(buffer, 2) == 0xF800;
    bool runtime = Le16(buffer, 0x22) == 0x8000;   // command type EXT_CID in the runtime format
    std::lock_guard<std::mutex> g(mu_);
    if (scatter) {
        // Data chunks travel on the download ring only.
        if (ring != 2) return answers;
        bool corrupt = Hit("corrupt-chunk", chunks_);
        std::vector<uint8_t>& segment = memory_[targetAddress_];
        for (size_t i = 0; i < payload.size() && written_ < targetLength_; i++, written_++) {
            uint8_t v = payload[i];
            if (corrupt && i == 0) v ^= 0xFF;
            if (segment.size() <= written_) segment.resize(written_ + 1);
            segment[written_] = v;
        }
        chunks_++;
        return answers;
    }
    if (runtime) {
        if (id == 0x04 && payload.size() >= 1 && payload[0] == 1) {
            // NIC power control "off": the firmware is erased and the ROM
            // waits for the next download; the patch stays applied.
            started_ = false;
            setRegister_(kSyncRegister, 0x2);
            return answers;
        }
        if (id == 0x8A) {
            // Tagged capability records: u16 count, then {u32 tag, u32 length, data}:
            // tag 0 the 16-byte capability record, tag 3 the per-channel
            // domain command (a value and a second switch, both 0: the
            // driver then hands the channels' flags to the scan firmware),
            // tag 7 the MAC address.
            std::vector<uint8_t> cap(4, 0);
            cap[0] = 3;
            auto record = [&cap](uint32_t tag, const std::vector<uint8_t>& data) {
                for (int i = 0; i < 4; i++) cap.push_back((uint8_t)(tag >> (8 * i)));
                for (int i = 0; i < 4; i++) cap.push_back((uint8_t)(data.size() >> (8 * i)));
                cap.insert(cap.end(), data.begin(), data.end());
            };
            std::vector<uint8_t> rec0(16, 0);
            rec0[0] = 1;
            rec0[6] = 3;   // 2.4 and 5 GHz
            record(0, rec0);
            record(3, std::vector<uint8_t>(5, 0));
            record(7, std::vector<uint8_t>(mac_.begin(), mac_.end()));
            answers.push_back(Kq5210::BuildEvent(kEventNicCapability, seq, cap));
        }
        return answers;
    }
    switch (id) {
    case 0x10: {   // patch semaphore: 1 get, 0 release
        uint8_t status = 0;
        if (Hit("semaphore-stuck")) status = 0;
        else if (payload.size() >= 1 && payload[0] == 1) status = patchApplied_ ? 1 : 2;
        else status = 3;
        answers.push_back(Kq5210::BuildEvent(kEventInitSemaphore, seq, {}, status));
        break;
    }
    case 1:
    case 5:        // target address and length
        targetAddress_ = Le32(payload, 0);
        targetLength_ = Le32(payload, 4);
        written_ = 0;
        memory_[targetAddress_].clear();
        memory_[targetAddress_].reserve(std::min<uint32_t>(targetLength_, 1u << 20));
        break;
    case 7:        // patch finish
        patchApplied_ = Matches(fwimage::kRomPatchAddress, romBody_);
        patchMismatch_ = !patchApplied_;
        break;
    case 2: {      // firmware start
        bool ok = true;
        for (auto& r : regions_) {
            if (r.features & fwimage::kFeatureSkip) continue;
            ok = ok && Matches(r.loadAddress, r.data);
        }
        // A patch that did not match keeps the ROM from starting anything.
        started_ = ok && !patchMismatch_ && !Hit("never-running");
        if (started_) setRegister_(kSyncRegister, 0x6);
        break;
    }
    default:
        break;
    }
    // Target address, start and patch finish are answered with a command
    // result carrying the command's sequence number (the driver pairs by it).
    if (id == 1 || id == 5 || id == 2 || id == 7) answers.push_back(Kq5210::BuildEvent(kEventInitCmdResult, seq, {}, 0));
    return answers;
}

void Kq5210Download::Attach(Kq5210& chip) {
    chip.AddCommandHook([this](Kq5210& c, const Kq5210::TxRecord& rec) {
        for (auto& ev : OnCommand(rec.ring, rec.bytes)) c.InjectRx(1, ev);
    });
}

bool Kq5210Download::PatchApplied() {
    std::lock_guard<std::mutex> g(mu_);
    return patchApplied_;
}
bool Kq5210Download::PatchRefused() {
    std::lock_guard<std::mutex> g(mu_);
    return patchMismatch_;
}
bool Kq5210Download::Started() {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
}
size_t Kq5210Download::ChunksReceived() {
    std::lock_guard<std::mutex> g(mu_);
    return chunks_;
}
std::vector<uint8_t> Kq5210Download::MemoryAt(uint32_t address, size_t length) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint8_t> r(length, 0);
    for (size_t i = 0; i < length; i++) {
        if (const uint8_t* b = ByteAt(address + (uint32_t)i)) r[i] = *b;
    }
    return r;
}

int Kq5210Download::FaultSemaphoreStuck() {
    std::lock_guard<std::mutex> g(mu_);
    faults_[nextFault_] = Fault{"semaphore-stuck"};
    return nextFault_++;
}
int Kq5210Download::FaultNeverRunning() {
    std::lock_guard<std::mutex> g(mu_);
    faults_[nextFault_] = Fault{"never-running"};
    return nextFault_++;
}
int Kq5210Download::FaultCorruptChunk(size_t index) {
    std::lock_guard<std::mutex> g(mu_);
    faults_[nextFault_] = Fault{"corrupt-chunk", index};
    return nextFault_++;
}
int Kq5210Download::FaultFired(int id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = faults_.find(id);
    return it == faults_.end() ? 0 : it->second.fired;
}
void Kq5210Download::ClearFaults() {
    std::lock_guard<std::mutex> g(mu_);
    faults_.clear();
}
std::vector<std::string> Kq5210Download::UnfiredFaults() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto& [id, f] : faults_) {
        if (f.fired == 0) out.push_back(f.what + " #" + std::to_string(id));
    }
    return out;
}

}  // namespace sim
