// The simulated station (see SimStation.h).
#include "sim/host/SimStation.h"

#include <algorithm>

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
    link_ = std::make_unique<Kq5210Link>();
    link_->Attach(*chip_, *firmware_);
    air_.StartAll();
}

SimStation::~SimStation() {
    if (loaded_) (void)Close();
    // The cipher engine goes before the chip.
    chip_->SetDataTxCipher(nullptr);
    StopPlatformEvents();
    air_.StopAll();
    link_.reset();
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
    // The host creates its station port, as the system's WDI host does once
    // the adapter is open.
    PortOutcome port = CreatePort();
    if (port.headerStatus == NDIS_STATUS_SUCCESS && port.decoded) stationPort_ = port;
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

SimStation::PortOutcome SimStation::CreatePort(USHORT opMode, ULONG ndisPort, const uint8_t* mac) {
    PortOutcome out;
    WDI_TASK_CREATE_PORT_PARAMETERS p{};
    p.Parameters.OpModeMask = opMode;
    p.Parameters.NdisPortNumber = ndisPort;
    if (mac != nullptr) {
        p.Present |= WDI_CREATE_PORT_PRESENT_MAC;
        std::copy(mac, mac + 6, p.MacAddress.Address);
    }
    out.request = host_.Send(OID_WDI_TASK_CREATE_PORT, &g_WdiMsgTaskCreatePort, &p);
    if (out.request.status != NDIS_STATUS_SUCCESS) {
        host_.ForgetOutstandingTask();
        return out;
    }
    out.completion = host_.WaitTaskComplete(kPortTaskTime100ns);
    if (!out.completion) return out;
    out.headerStatus = out.completion->header.Status;
    WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS done{};
    if (SimHost::Decode(*out.completion, &g_WdiMsgIndicationCreatePortComplete, &done) == NDIS_STATUS_SUCCESS) {
        out.decoded = true;
        out.portNumber = done.PortAttributes.PortNumber;
        std::copy(done.PortAttributes.MacAddress.Address, done.PortAttributes.MacAddress.Address + 6, out.mac.begin());
    }
    return out;
}

SimStation::PortOutcome SimStation::DeletePort(USHORT portNumber) {
    PortOutcome out;
    WDI_TASK_DELETE_PORT_PARAMETERS p{};
    p.PortNumber = portNumber;
    out.request = host_.Send(OID_WDI_TASK_DELETE_PORT, &g_WdiMsgTaskDeletePort, &p);
    if (out.request.status != NDIS_STATUS_SUCCESS) {
        host_.ForgetOutstandingTask();
        return out;
    }
    out.completion = host_.WaitTaskComplete(kPortTaskTime100ns);
    if (out.completion) out.headerStatus = out.completion->header.Status;
    out.portNumber = portNumber;
    return out;
}

SimStation::TaskOutcome SimStation::RunTask(ULONG oid, const std::vector<uint8_t>& tlvs, int64_t time100ns,
                                            bool wait) {
    TaskOutcome out;
    const size_t before = host_.IndicationCount();
    const int64_t start = ossim::Now100ns();
    out.request = host_.SendRaw(oid, tlvs);
    if (out.request.status != NDIS_STATUS_SUCCESS) {
        host_.ForgetOutstandingTask();
        return out;
    }
    if (!wait) return out;
    out.completion = host_.WaitTaskComplete(time100ns);
    out.elapsed100ns = ossim::Now100ns() - start;
    if (out.completion) out.headerStatus = out.completion->header.Status;
    out.events = CollectConnectionEvents(host_.Indications(), before);
    return out;
}

SimStation::TaskOutcome SimStation::Connect(const ConnectRequest& req, bool wait) {
    return RunTask(OID_WDI_TASK_CONNECT, ConnectTlvs(req), kConnectTime100ns, wait);
}

SimStation::TaskOutcome SimStation::Roam(const ConnectRequest& req, bool wait) {
    return RunTask(OID_WDI_TASK_ROAM, ConnectTlvs(req), kConnectTime100ns, wait);
}

SimStation::TaskOutcome SimStation::Disconnect(const air::MacAddress& peer, uint16_t reason) {
    WDI_TASK_DISCONNECT_PARAMETERS p{};
    std::copy(peer.b.begin(), peer.b.end(), p.Parameters.PeerMacAddress.Address);
    p.Parameters.Dot11ReasonCode = reason;
    std::vector<uint8_t> tlvs(64);
    ULONG written = 0;
    WDI_TLV_CONTEXT ctx{};
    if (WdiTlvGenerateMessage(&g_WdiMsgTaskDisconnect, &p, &ctx, tlvs.data(), (ULONG)tlvs.size(), &written) !=
        NDIS_STATUS_SUCCESS) {
        written = 0;
    }
    tlvs.resize(written);
    return RunTask(OID_WDI_TASK_DISCONNECT, tlvs, kDisconnectTime100ns, true);
}

SimStation::TaskOutcome SimStation::Dot11Reset(bool setDefaultMib) {
    WDI_TASK_DOT11_RESET_PARAMETERS p{};
    p.SetDefaultMib = setDefaultMib ? 1 : 0;
    std::vector<uint8_t> tlvs(64);
    ULONG written = 0;
    WDI_TLV_CONTEXT ctx{};
    if (WdiTlvGenerateMessage(&g_WdiMsgTaskDot11Reset, &p, &ctx, tlvs.data(), (ULONG)tlvs.size(), &written) !=
        NDIS_STATUS_SUCCESS) {
        written = 0;
    }
    tlvs.resize(written);
    return RunTask(OID_WDI_TASK_DOT11_RESET, tlvs, kDisconnectTime100ns, true);
}

ConnectionEvents SimStation::Events(size_t after) const { return CollectConnectionEvents(host_.Indications(), after); }

std::optional<air::MacAddress> SimStation::ConnectedBssid() const {
    std::optional<air::MacAddress> bssid;
    for (const auto& r : host_.Indications()) {
        std::string error;
        if ((uint32_t)r.statusCode == (uint32_t)NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT) {
            auto a = ParseAssociationResult(r.tlvs, &error);
            if (a && a->assocStatus == 0) bssid = a->bssid;
        } else if ((uint32_t)r.statusCode == (uint32_t)NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) {
            auto d = ParseDisassociation(r.tlvs, &error);
            if (d && bssid && (d->peer == *bssid || d->peer.IsBroadcast())) bssid.reset();
        }
    }
    return bssid;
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
