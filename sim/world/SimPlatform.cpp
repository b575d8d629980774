// ACPI tables and SMBIOS data of the simulated platform.
#include "sim/world/SimPlatform.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "ossim/acpi_wmi.h"
#include "ossim/control.h"
#include "ossim/platform.h"

namespace sim {

namespace {

constexpr size_t kFadtLength = 276;
constexpr size_t kFadtFlagsOffset = 112;
constexpr uint32_t kFadtLowPowerS0Idle = 0x00200000u;
constexpr size_t kIvrsLength = 48;

void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

// The 36-byte ACPI description header; the OEM id is space-padded to 6.
void Header(std::vector<uint8_t>& t, const char* signature, uint8_t revision, const std::string& oemId) {
    std::memcpy(t.data(), signature, 4);
    Put32(t, 4, (uint32_t)t.size());
    t[8] = revision;
    for (size_t i = 0; i < 6; i++) t[10 + i] = i < oemId.size() ? (uint8_t)oemId[i] : ' ';
    std::memcpy(t.data() + 16, "KQSIMTBL", 8);
    Put32(t, 24, 1);
    std::memcpy(t.data() + 28, "KQSM", 4);
    Put32(t, 32, 1);
    uint8_t sum = 0;
    for (uint8_t c : t) sum = (uint8_t)(sum + c);
    t[9] = (uint8_t)(0x100 - sum);
}

bool IsAmd(const PlatformSettings& p) { return p.acpiVendor == "AMD"; }

// The body sensor's WMI blocks, as the platform firmware declares them.
constexpr GUID kSarSensorGuid = {0x2BC49DEF, 0x7B15, 0x4F05, {0x8B, 0xB7, 0xEE, 0x37, 0xB9, 0x54, 0x7C, 0x0B}};
constexpr GUID kSarNotifyGuid = {0xA6FEA33E, 0xDABF, 0x46F5, {0xBF, 0xC8, 0x46, 0x0D, 0x96, 0x1B, 0xEC, 0x9F}};

// A reading that changes raises the sensor's notification at its time.  The
// event only starts a thread that delivers it (the system's own WMI worker
// does that on a real machine): a notification sends commands and waits for
// the chip, which no timed event may do.
struct SensorEvents {
    std::mutex mu;
    std::vector<uint64_t> events;
    std::vector<ossim::Thread> deliveries;
};

SensorEvents& Events() {
    static SensorEvents* e = new SensorEvents;   // outlives every static destructor
    return *e;
}

// Reading times count from `start` (100 ns), when the platform was applied.
void ScheduleReadings(const SarSensorSettings& sensor, int64_t start) {
    SensorEvents& e = Events();
    for (size_t i = 1; i < sensor.readings.size(); i++) {
        const int64_t due = start + (int64_t)sensor.readings[i].atMs * 10000;
        uint64_t id = ossim::ScheduleAt(due, 0, [&e] {
            std::lock_guard<std::mutex> g(e.mu);
            e.deliveries.emplace_back("SimWmiNotify", [] { (void)ossim::WmiNotify(kSarNotifyGuid); });
        });
        std::lock_guard<std::mutex> g(e.mu);
        e.events.push_back(id);
    }
}

void ApplySar(const SarSettings& sar) {
    if (!sar.kqds.empty()) ossim::AcpiSetMethod("KQDS", sar.kqds);
    if (!sar.kqgs.empty()) ossim::AcpiSetMethod("KQGS", sar.kqgs);
    if (!sar.kqcc.empty()) ossim::AcpiSetMethod("KQCC", sar.kqcc);
    if (!sar.sensor) return;
    const SarSensorSettings& s = *sar.sensor;
    ossim::WmiSetBlock(kSarSensorGuid, s.instanceName);
    ossim::WmiSetBlock(kSarNotifyGuid, "");
    ossim::WmiSetMethod(kSarSensorGuid, 1, {{0, s.method1}});
    ossim::WmiSetMethod(kSarSensorGuid, 2, {{0, s.method2}});
    const int64_t start = ossim::Now100ns();
    std::vector<ossim::WmiTimedValue> readings;
    for (const auto& r : s.readings) readings.push_back({(uint64_t)start / 10000 + r.atMs, r.value});
    ossim::WmiSetMethod(kSarSensorGuid, 3, readings);
    ScheduleReadings(s, start);
}

}  // namespace

std::vector<uint8_t> BuildFadt(const PlatformSettings& platform) {
    std::vector<uint8_t> t(kFadtLength, 0);
    Put32(t, kFadtFlagsOffset, platform.lowPowerIdle ? kFadtLowPowerS0Idle : 0);
    Header(t, "FACP", 6, IsAmd(platform) ? "AMDBRD" : "INTEL");
    return t;
}

std::vector<uint8_t> BuildIvrs(const PlatformSettings& platform) {
    std::vector<uint8_t> t(kIvrsLength, 0);
    Put32(t, 36, 0x00203041u);   // IVinfo: address sizes
    Header(t, "IVRS", 2, platform.acpiVendor);
    return t;
}

std::vector<uint8_t> BuildSmbios(const PlatformSettings& platform, const PlatformTableOptions& options) {
    // Type 1 (system information): formatted area then the string set.
    std::vector<uint8_t> s1 = {1, 0x1B, 0x01, 0x00, 1, 2, 3, 0};
    s1.resize(0x1B, 0);
    s1[0x18] = 6;   // wake-up type: power switch
    for (const std::string& text : {options.manufacturer, platform.smbiosProductName, std::string("1.0")}) {
        s1.insert(s1.end(), text.begin(), text.end());
        s1.push_back(0);
    }
    s1.push_back(0);
    // Type 4 (processor information, SMBIOS 2.5 length): socket "CPU0",
    // manufacturer string 2.
    if (!platform.smbiosProcessorManufacturer.empty()) {
        std::vector<uint8_t> s4 = {4, 0x2A, 0x02, 0x00, 1, 3, 0x02, 2};
        s4.resize(0x2A, 0);
        for (const std::string& text : {std::string("CPU0"), platform.smbiosProcessorManufacturer}) {
            s4.insert(s4.end(), text.begin(), text.end());
            s4.push_back(0);
        }
        s4.push_back(0);
        s1.insert(s1.end(), s4.begin(), s4.end());
    }
    // Type 127: end of table.
    const uint8_t end[] = {127, 4, 0xFF, 0xFF, 0, 0};
    s1.insert(s1.end(), end, end + sizeof(end));
    // The raw-data header the query returns in front of the structures.
    std::vector<uint8_t> raw(8 + s1.size(), 0);
    raw[1] = 3;   // SMBIOS 3.3
    raw[2] = 3;
    Put32(raw, 4, (uint32_t)s1.size());
    std::copy(s1.begin(), s1.end(), raw.begin() + 8);
    return raw;
}

void StopPlatformEvents() {
    SensorEvents& e = Events();
    std::vector<uint64_t> events;
    {
        std::lock_guard<std::mutex> g(e.mu);
        events.swap(e.events);
    }
    // Once cancelled no event starts another delivery.
    for (uint64_t id : events) (void)ossim::CancelScheduled(id);
    std::vector<ossim::Thread> deliveries;
    {
        std::lock_guard<std::mutex> g(e.mu);
        deliveries.swap(e.deliveries);
    }
    for (auto& t : deliveries) t.Join();
}

void ApplyPlatform(const PlatformSettings& platform, const PlatformTableOptions& options) {
    StopPlatformEvents();
    ossim::AcpiWmiReset();
    if (platform.sar) ApplySar(*platform.sar);
    ossim::FirmwareTableResetAll();
    if (options.hasFadt) {
        ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_ACPI, FIRMWARE_TABLE_ID('F', 'A', 'C', 'P'),
                                BuildFadt(platform));
    }
    if (IsAmd(platform)) {
        ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_ACPI, FIRMWARE_TABLE_ID('I', 'V', 'R', 'S'),
                                BuildIvrs(platform));
    }
    ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_RSMB, 0, BuildSmbios(platform, options));
}

}  // namespace sim
