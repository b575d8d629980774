// The simulated station (see SimStation.h).
#include "sim/host/SimStation.h"

#include "os/wdi_ids.h"
#include "ossim/config.h"
#include "ossim/control.h"
#include "sim/world/SimPlatform.h"

namespace sim {
namespace {

Kq5210Scan::Options FirmwareOptions(const World& world) {
    Kq5210Scan::Options o;
    o.radio.name = "kq5210";
    o.radio.position = world.station.position;
    return o;
}

}  // namespace

SimStation::SimStation(const World& world) : world_(world), air_(world_) {
    ossim::MarkCurrentThreadAsHost(true);
    chip_ = std::make_unique<Kq5210>();
    cipher_ = std::make_unique<Kq5210Cipher>();
    cipher_->Attach(*chip_);
    firmware_ = std::make_unique<Kq5210Scan>(air_.Medium(), FirmwareOptions(world_));
    firmware_->Attach(*chip_);
    firmware_->SetFrameWrapper(cipher_->ReceiveWrapper());
    air_.StartAll();
}

SimStation::~SimStation() {
    if (loaded_) (void)Close();
    // The cipher engine goes before the chip.
    chip_->SetDataTxCipher(nullptr);
    StopPlatformEvents();
    air_.StopAll();
}

bool SimStation::StartCapture(const std::string& path, std::string* error) {
    return air_.Medium().StartCapture(path, error);
}

bool SimStation::StopCapture(std::string* error) { return air_.Medium().StopCapture(error); }

NDIS_STATUS SimStation::Open() {
    ApplyPlatform(world_.platform);
    for (const auto& [keyword, value] : world_.platform.registry) ossim::ConfigSetString(chip_->Slot(), keyword, value);
    host_.AttachDevice(chip_->Slot());
    NTSTATUS loaded = host_.Load();
    if (!NT_SUCCESS(loaded)) return (NDIS_STATUS)loaded;
    loaded_ = true;
    NDIS_STATUS status = host_.Allocate();
    if (status != NDIS_STATUS_SUCCESS) return status;
    status = host_.Open();
    if (status != NDIS_STATUS_SUCCESS) {
        host_.Free();
        return status;
    }
    open_ = true;
    StandInForUnbuiltSteps();
    return status;
}

int SimStation::Close(NDIS_STATUS* closeStatus) {
    if (!loaded_) return 0;
    if (open_) {
        NDIS_STATUS s = host_.Close();
        if (closeStatus != nullptr) *closeStatus = s;
        host_.Free();
        open_ = false;
    }
    loaded_ = false;
    return host_.Unload();
}

WDI_TASK_SCAN_PARAMETERS SimStation::WildcardScan() {
    WDI_TASK_SCAN_PARAMETERS p{};
    p.SsidCount = 1;   // one empty SSID: the wildcard
    p.ScanModePresent = 1;
    p.ScanType = 1;
    p.ScanTrigger = 1;
    return p;
}

SimStation::ScanOutcome SimStation::Scan(const WDI_TASK_SCAN_PARAMETERS& params) {
    ScanOutcome out;
    std::vector<uint8_t> tlvs(4096);
    tlvs.resize(WdiTlvGenerateTaskScan(&params, tlvs.data(), (ULONG)tlvs.size()));
    const int64_t start = ossim::Now100ns();
    out.request = host_.SendRaw(OID_WDI_TASK_SCAN, tlvs);
    if (out.request.status != NDIS_STATUS_SUCCESS) {
        host_.ForgetOutstandingTask();
        return out;
    }
    out.completion = host_.WaitTaskComplete(kScanTime100ns);
    out.elapsed100ns = ossim::Now100ns() - start;
    return out;
}

std::vector<ScanResult> SimStation::QueryBssList(std::vector<std::string>* errors) {
    size_t before = host_.IndicationCount();
    RequestResult r = host_.SendRaw(OID_WDI_GET_BSS_ENTRY_LIST, {});
    if (r.status != NDIS_STATUS_SUCCESS) {
        if (errors != nullptr) errors->push_back("the BSS list query failed: " + std::to_string(r.status));
        return {};
    }
    return BssEntries(host_.Indications(), before, errors);
}

}  // namespace sim
