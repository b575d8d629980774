// A whole simulated station in a world: the world's air with its access
// points beaconing, the platform and registry the world names, the KQ5210
// model in its slot with the firmware's scan engine on the air, and the WDI
// host with the driver loaded.  The runner and the end-to-end tests build on it.
//
// Used from one (host) thread; members are built in the order they depend on
// each other and torn down in reverse.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/wdi_scan.h"
#include "sim/chip/Kq5210Cipher.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210Scan.h"
#include "sim/host/ScanResults.h"
#include "sim/host/SimHost.h"
#include "sim/world/SimWorld.h"

namespace sim {

class SimStation {
public:
    // WDI's normal time for a scan task.
    static constexpr int64_t kScanTime100ns = 4LL * 10000000;

    explicit SimStation(const World& world);
    ~SimStation();   // closes and unloads when still open
    SimStation(const SimStation&) = delete;
    SimStation& operator=(const SimStation&) = delete;

    bool StartCapture(const std::string& path, std::string* error);
    // False (with the reason) when the capture could not be written whole.
    bool StopCapture(std::string* error = nullptr);

    // The platform, the world's registry values, load, allocate and open.
    NDIS_STATUS Open();
    bool IsOpen() const { return open_; }
    // Close, free and unload; returns the pool tags still allocated (each
    // also filed as a "leak" report).  closeStatus gets the close's status.
    int Close(NDIS_STATUS* closeStatus = nullptr);

    // The scan task: sends it and waits for its completion (the host files a
    // report when it takes longer than the scan time and the host's slack).
    struct ScanOutcome {
        RequestResult request;
        std::optional<IndicationRecord> completion;
        int64_t elapsed100ns = 0;   // virtual time from the request to the completion
    };
    ScanOutcome Scan(const WDI_TASK_SCAN_PARAMETERS& params);
    // A wildcard active scan of every channel.
    static WDI_TASK_SCAN_PARAMETERS WildcardScan();
    // OID_WDI_GET_BSS_ENTRY_LIST and the entries it indicated, in the driver's order.
    std::vector<ScanResult> QueryBssList(std::vector<std::string>* errors = nullptr);

    SimHost& Host() { return host_; }
    Kq5210& Chip() { return *chip_; }
    Kq5210Scan& Firmware() { return *firmware_; }
    // The chip's cipher engine: keeps the driver's keys and decrypts what
    // the radio hears before it reaches the receive ring.
    Kq5210Cipher& Cipher() { return *cipher_; }
    WorldAir& Air() { return air_; }
    const World& GetWorld() const { return world_; }

private:
    // Steps the driver does not take yet (see SimStationStandIn.cpp).
    void StandInForUnbuiltSteps();

    World world_;
    WorldAir air_;
    std::unique_ptr<Kq5210> chip_;
    std::unique_ptr<Kq5210Cipher> cipher_;     // before the firmware, whose receive wrapper uses it
    std::unique_ptr<Kq5210Scan> firmware_;
    SimHost host_;
    bool loaded_ = false;
    bool open_ = false;
};

}  // namespace sim
