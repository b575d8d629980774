// The simulated station (see SimStation.h).
#include "sim/host/SimStation.h"
#include "sim/host/HostSae.h"

#include <algorithm>

#include "os/wdi_ap.h"
#include "os/wdi_ids.h"
#include "ossim/config.h"
#include "ossim/control.h"
#include "sim/world/SimPlatform.h"
#include "sim/wpa/SimRandom.h"

namespace sim {
namespace {

// The disconnect task's TLVs for `peer` (broadcast: every peer) and `reason`.
std::vector<uint8_t> DisconnectTlvs(const air::MacAddress& peer, uint16_t reason) {
    // The structure starts zeroed, so only the peer address and the reason code carry data. The
    // peer's bytes are copied as given, which is how a broadcast address reaches the driver
    // unchanged.
    WDI_TASK_DISCONNECT_PARAMETERS p{};
    std::copy(peer.b.begin(), peer.b.end(), p.Parameters.PeerMacAddress.Address);
    p.Parameters.Dot11ReasonCode = reason;
    std::vector<uint8_t> tlvs(64);
    ULONG written = 0;
    WDI_TLV_CONTEXT ctx{};
    // A generator failure leaves `written` at 0, so the result is an empty vector and not 64 bytes
    // of zeroes. Callers do not check for this: the task then goes out without TLVs and its
    // outcome shows the driver's answer.
    if (WdiTlvGenerateMessage(&g_WdiMsgTaskDisconnect, &p, &ctx, tlvs.data(), (ULONG)tlvs.size(), &written) !=
        NDIS_STATUS_SUCCESS) {
        written = 0;
    }
    tlvs.resize(written);
    return tlvs;
}

Kq5210Scan::Options FirmwareOptions(const World& world) {
    Kq5210Scan::Options o;
    o.radio.name = "kq5210";
    o.radio.position = world.station.position;
    return o;
}

}  // namespace

// Builds the chip first, then the parts that attach to it, and starts the access points last. The
// order matters: the wake part needs the firmware and the cipher, the link, beacon and ageing
// parts need the firmware, and the frame wrapper and sink are set before anything is on the air.
SimStation::SimStation(const World& world) : world_(world), air_(world_) {
    ossim::MarkCurrentThreadAsHost(true);
    chip_ = std::make_unique<Kq5210>();
    cipher_ = std::make_unique<Kq5210Cipher>();
    cipher_->Attach(*chip_);
    firmware_ = std::make_unique<Kq5210Scan>(air_.Medium(), FirmwareOptions(world_));
    firmware_->Attach(*chip_);
    wake_ = std::make_unique<Kq5210Wake>();
    wake_->Attach(*chip_, *firmware_, cipher_.get());
    // The wrappers are nested: the cipher's is built over the wake part's, which ends the chain
    // with a null next wrapper. Both parts therefore have to exist by this point.
    firmware_->SetFrameWrapper(cipher_->ReceiveWrapper(wake_->ReceiveWrapper(nullptr)));
    // What the firmware keeps to itself while the host sleeps (an empty buffer) goes nowhere.
    Kq5210* chip = chip_.get();
    // The sink holds the bare chip pointer, so the firmware must not deliver through it once the
    // chip is destroyed.
    firmware_->SetSink([chip](int ring, std::vector<uint8_t> buffer) {
        if (!buffer.empty()) chip->InjectRx(ring, std::move(buffer));
    });
    link_ = std::make_unique<Kq5210Link>();
    link_->Attach(*chip_, *firmware_);
    beacon_ = std::make_unique<Kq5210Beacon>();
    beacon_->Attach(*chip_, *firmware_);
    ageing_ = std::make_unique<Kq5210Ageing>();
    ageing_->Attach(*chip_, *firmware_);
    // The access points' echo peers serve this station (the chip's own address).
    air_.AddDataSides(firmware_->OwnAddress());
    air_.StartAll();
}

// Takes things down against the order of construction. The driver is unloaded first, while the
// chip it drives still exists; then platform events and the access points stop, so nothing new
// arrives while the parts go.
SimStation::~SimStation() {
    if (loaded_) (void)Close();
    // The cipher engine goes before the chip.
    chip_->SetDataTxCipher(nullptr);
    StopPlatformEvents();
    air_.StopAll();
    // These four were attached to the chip and the firmware, so they are released while both still
    // exist, the last one made going first.
    ageing_.reset();
    beacon_.reset();
    link_.reset();
    wake_.reset();
}

bool SimStation::StartCapture(const std::string& path, std::string* error) {
    return air_.Medium().StartCapture(path, error);
}

bool SimStation::StopCapture(std::string* error) { return air_.Medium().StopCapture(error); }

// Brings the driver up in the order load, allocate, open, create port. The platform settings and
// registry values are written before the load so that they are in place when the driver starts.
// After a failed allocate or open, `loaded_` stays set and Close() still unloads the driver.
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
        // Close() frees the adapter only when `open_` is set, so an adapter that was allocated but
        // did not open has to be freed here.
        host_.Free();
        return status;
    }
    open_ = true;
    // The host creates its station port, as the system's WDI host does once
    // the adapter is open.
    PortOutcome port = CreatePort();
    // A failed port creation does not fail Open(). `stationPort_` is then not set from it, and
    // code that needs the station's address falls back to the firmware's own one.
    if (port.headerStatus == NDIS_STATUS_SUCCESS && port.decoded) stationPort_ = port;
    return status;
}

// Undoes Open() as far as it got: close and free only if the adapter opened, unload only if the
// driver loaded. `closeStatus` is left untouched when there was nothing to close. The result is
// the host's count of leaked pool tags, or 0 when nothing was loaded, so a second call has no
// effect on the driver.
int SimStation::Close(NDIS_STATUS* closeStatus) {
    DropSupplicant("the adapter closed");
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
    p.BssidPresent = 1;
    std::fill(std::begin(p.Bssid), std::end(p.Bssid), 0xFF);   // and the wildcard BSSID
    p.ScanModePresent = 1;
    p.ScanType = 1;
    p.ScanTrigger = 1;
    return p;
}

// Runs one scan task to its completion. The elapsed time covers the request call and the wait, and
// is filled in even when no completion came.
SimStation::ScanOutcome SimStation::Scan(const WDI_TASK_SCAN_PARAMETERS& params) {
    ScanOutcome out;
    std::vector<uint8_t> tlvs(4096);
    // The generator returns the length it wrote, and the buffer is cut to it so that the message
    // carries no trailing bytes.
    tlvs.resize(WdiTlvGenerateTaskScan(&params, tlvs.data(), (ULONG)tlvs.size()));
    const int64_t start = ossim::Now100ns();
    out.request = host_.SendRaw(OID_WDI_TASK_SCAN, tlvs);
    if (out.request.status != NDIS_STATUS_SUCCESS) {
        // A task the driver refused at the request gets no completion. Unless it is forgotten
        // here, the host would go on counting it as outstanding when the next task is sent.
        host_.ForgetOutstandingTask();
        return out;
    }
    // The constant is added to the host's own hang limit and is not the whole timeout: with the 30
    // s limit, a scan that hangs is given up after 30 s plus kScanTime100ns.
    out.completion = host_.WaitTaskComplete(kScanTime100ns);
    out.elapsed100ns = ossim::Now100ns() - start;
    return out;
}

// Creates a port and reads its number and address from the completion. Callers have to check both
// `headerStatus` and `decoded`: a completion can report success and still fail to parse, and then
// the port number and address mean nothing.
SimStation::PortOutcome SimStation::CreatePort(USHORT opMode, ULONG ndisPort, const uint8_t* mac) {
    PortOutcome out;
    WDI_TASK_CREATE_PORT_PARAMETERS p{};
    p.Parameters.OpModeMask = opMode;
    p.Parameters.NdisPortNumber = ndisPort;
    if (mac != nullptr) {
        // The address is optional in the message. Without the presence bit the field is not
        // announced, and the port's address is whatever the completion reports.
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

// The port is named in the TLV and the message header keeps port 0, unlike ChangeOperationMode(),
// which addresses the port through the header. `portNumber` in the outcome is the number asked for
// and does not show that the port is gone; `headerStatus` tells that.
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

// The common path for tasks given as ready TLVs. With `wait` false it returns while the task is
// still outstanding, without completion, status or events; the caller then has to collect them
// itself, as ConnectSae() and FtRoam() do.
SimStation::TaskOutcome SimStation::RunTask(ULONG oid, const std::vector<uint8_t>& tlvs, int64_t time100ns,
                                            bool wait, USHORT portId) {
    TaskOutcome out;
    // Taken before the request because the driver may indicate events while the request call is
    // still running. Counting from after the call would lose them.
    const size_t before = host_.IndicationCount();
    const int64_t start = ossim::Now100ns();
    RequestOptions options;
    options.wdiPortId = portId;
    out.request = host_.SendRaw(oid, tlvs, options);
    if (out.request.status != NDIS_STATUS_SUCCESS) {
        host_.ForgetOutstandingTask();
        return out;
    }
    if (!wait) return out;
    out.completion = host_.WaitTaskComplete(time100ns);
    out.elapsed100ns = ossim::Now100ns() - start;
    if (out.completion) out.headerStatus = out.completion->header.Status;
    // Events are collected even when the completion never came, so a test can see how far a
    // hanging task got.
    out.events = CollectConnectionEvents(host_.Indications(), before);
    return out;
}

SimStation::TaskOutcome SimStation::ChangeOperationMode(USHORT portNumber, uint32_t wdiMode) {
    WDI_TASK_CHANGE_OPERATION_MODE_PARAMETERS p{};
    p.OperationMode = wdiMode;
    std::vector<uint8_t> tlvs(64);
    WDI_TLV_CONTEXT context{};
    ULONG written = 0;
    if (WdiTlvGenerateMessage(&g_WdiMsgTaskChangeOperationMode, &p, &context, tlvs.data(), (ULONG)tlvs.size(),
                              &written) != NDIS_STATUS_SUCCESS) {
        written = 0;
    }
    tlvs.resize(written);
    // The message has no port field set here; the header's port id selects the port whose mode
    // changes.
    return RunTask(OID_WDI_TASK_CHANGE_OPERATION_MODE, tlvs, kPortTaskTime100ns, true, portNumber);
}

SimStation::TaskOutcome SimStation::StartApTask(USHORT portNumber, const ApRequest& req) {
    return RunTask(OID_WDI_TASK_START_AP, StartApTlvs(req), kApTaskTime100ns, true, portNumber);
}

SimStation::TaskOutcome SimStation::StopApTask(USHORT portNumber) {
    return RunTask(OID_WDI_TASK_STOP_AP, {}, kApTaskTime100ns, true, portNumber);
}

// Creates the port, sets its mode, then starts the access point, and stops at the first step that
// fails. The outcome holds the steps that ran, so an empty `opMode` or `start` shows where it
// ended.
SimStation::ApOutcome SimStation::StartAp(const ApRequest& req, ULONG ndisPort, const uint8_t* mac) {
    ApOutcome out;
    out.port = CreatePort((USHORT)WdiOpModeValue(HostRole::GroupOwner), ndisPort, mac);
    if (out.port.headerStatus != NDIS_STATUS_SUCCESS || !out.port.decoded) return out;
    // Remembered before the mode change and the start, so that StopAp() can still remove the port
    // when one of those fails.
    apPort_ = out.port;
    out.opMode = ChangeOperationMode(out.port.portNumber, WdiOpModeValue(HostRole::GroupOwner));
    if (out.opMode->headerStatus != NDIS_STATUS_SUCCESS) return out;
    // Marks where the start task's own records begin; a channel indication from an earlier start
    // must not be taken for this one.
    const size_t before = host_.Indications().size();
    out.start = StartApTask(out.port.portNumber, req);
    out.started = out.start->completion.has_value() && out.start->headerStatus == NDIS_STATUS_SUCCESS;
    const std::vector<IndicationRecord> seen = host_.Indications();
    for (size_t i = before; i < seen.size(); i++) {
        // If several channel indications arrive, the last one that parses decides both results.
        if (seen[i].statusCode != NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL) continue;
        WDI_GROUP_OPERATING_CHANNEL_RECORD r{};
        if (WdiTlvParseGroupOperatingChannel((ULONG)seen[i].tlvs.size(), seen[i].tlvs.data(), &r) != NDIS_STATUS_SUCCESS) {
            continue;
        }
        out.substitutedChannel = r.ChannelNumber;
        // Compares arrival numbers: a channel record with sequence 12 and a completion with
        // sequence 13 give true, the reverse gives false. Without a completion it is false as
        // well.
        out.substituteBeforeCompletion = out.start->completion.has_value() &&
                                         seen[i].sequence < out.start->completion->sequence;
    }
    return out;
}

// Undoes StartAp() backwards: stop, mode back to station, delete the port. Each step runs whatever
// the one before returned, so a failed stop does not leave the port behind unattempted. With a
// remembered port the argument is ignored; without one only the stop task is sent.
SimStation::ApStopOutcome SimStation::StopAp(USHORT portNumber) {
    ApStopOutcome out;
    if (!apPort_) {
        out.stop = StopApTask(portNumber);
        return out;
    }
    const USHORT port = apPort_->portNumber;
    out.stop = StopApTask(port);
    out.opMode = ChangeOperationMode(port, WdiOpModeValue(HostRole::Station));
    out.deleted = DeletePort(port);
    apPort_.reset();
    return out;
}

// Answers association requests for the given virtual time. `apServed_` is the index of the next
// record to look at and survives between calls, so a request that arrived while nobody was serving
// is answered by the next call.
std::vector<SimStation::ApAnswerOutcome> SimStation::ServeAp(int64_t for100ns) {
    std::vector<ApAnswerOutcome> out;
    const int64_t end = ossim::Now100ns() + for100ns;
    for (;;) {
        // A cursor beyond the record count would skip the new records until the count caught up.
        // With a cursor of 40 and 3 records left after a clear, it goes back to 0 and all 3 are
        // looked at.
        if (apServed_ > host_.IndicationCount()) apServed_ = 0;   // the records were cleared
        // Clamped to 0 because answering a request takes virtual time too and can run past the
        // end. Requests already recorded are still served then; the loop ends when none is left.
        const int64_t left = end - ossim::Now100ns();
        auto ind = host_.WaitFor(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, left > 0 ? left : 0,
                                 apServed_);
        if (!ind) break;
        // Moved on before decoding, so a record that does not decode is reported once and not
        // found again. A request with sequence 7 sets the cursor to 8, which skips records 0 to 7.
        apServed_ = ind->sequence + 1;
        auto req = DecodeApAssociationRequest(ind->tlvs);
        if (!req) {
            ossim::AddReport("host", "an association-request indication that does not decode");
            continue;
        }
        ApAnswerOutcome o;
        o.request = *req;
        o.answer = apAnswer_ ? apAnswer_(*req) : ApAnswer{};
        o.task = AnswerAssociation(o.request, o.answer);
        out.push_back(std::move(o));
    }
    return out;
}

SimStation::TaskOutcome SimStation::AnswerAssociation(const ApAssociationRequest& req, const ApAnswer& answer,
                                                      USHORT portNumber) {
    // An explicit port wins, then the port StartAp() remembered, then port 0.
    const USHORT port = portNumber != kApPortDefault ? portNumber : apPort_ ? apPort_->portNumber : (USHORT)0;
    return RunTask(OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, SendApAssociationResponseTlvs(req, answer),
                   kApTaskTime100ns, true, port);
}

SimStation::TaskOutcome SimStation::DisconnectApPeer(const air::MacAddress& peer, uint16_t reason,
                                                     USHORT portNumber) {
    const std::vector<uint8_t> tlvs = DisconnectTlvs(peer, reason);
    const USHORT port = portNumber != kApPortDefault ? portNumber : apPort_ ? apPort_->portNumber : (USHORT)0;
    return RunTask(OID_WDI_TASK_DISCONNECT, tlvs, kDisconnectTime100ns, true, port);
}

// Connects and, for a network with a passphrase, runs the 4-way handshake on the association that
// came out of it. Keys are set up only when the caller waits and the task succeeded; otherwise
// `keys` is not filled in.
SimStation::TaskOutcome SimStation::Connect(const ConnectRequest& req, bool wait, USHORT portId, const uint8_t* self) {
    // Taken before the task because the access point can send the first handshake message before
    // RunHandshake() has made a supplicant. Frames from here on are replayed to it.
    const size_t receivedBefore = host_.Datapath().ReceivedCount();
    // The SAE exchange is served by the host on port 0 while it waits. An SAE request on another
    // port, without waiting or without a passphrase, goes out as a plain connect task.
    const bool sae = req.auth == kAuthSae && !req.passphrase.empty() && wait && portId == 0;
    TaskOutcome::SaeOutcome saeOut;
    std::vector<uint8_t> pmk;
    // Kept as members because they outlive this call: RunHandshake() sends and installs keys
    // through this port, and a later key failure disconnects on it.
    handshakePort_ = portId;
    handshakeSelf_.reset();
    if (self != nullptr) {
        std::array<uint8_t, 6> a;
        std::copy(self, self + 6, a.begin());
        handshakeSelf_ = a;
    }
    TaskOutcome out = sae ? ConnectSae(req, &saeOut, &pmk)
                          : RunTask(OID_WDI_TASK_CONNECT, ConnectTlvs(req), kConnectTime100ns, wait, portId);
    if (sae) out.sae = saeOut;
    if (!wait || req.passphrase.empty() || out.headerStatus != NDIS_STATUS_SUCCESS) return out;
    for (const auto& a : out.events.associations) {
        // Failed attempts may come before the one that worked; the handshake is run with the first
        // association whose status is 0.
        if (a.assocStatus != 0) continue;
        out.keys = RunHandshake(req, a, receivedBefore, pmk);
        break;
    }
    return out;
}

// Runs the connect task while playing the host's half of SAE. The PMK it yields goes back to
// Connect(), which hands it to RunHandshake().
SimStation::TaskOutcome SimStation::ConnectSae(const ConnectRequest& req, TaskOutcome::SaeOutcome* sae,
                                               std::vector<uint8_t>* pmk) {
    const size_t before = host_.IndicationCount();
    const int64_t start = ossim::Now100ns();
    // Sent without waiting: the task cannot finish until the host has answered the SAE
    // indications, so waiting inside RunTask() would block the side that has to answer.
    TaskOutcome out = RunTask(OID_WDI_TASK_CONNECT, ConnectTlvs(req), kConnectTime100ns, false);
    if (out.request.status != NDIS_STATUS_SUCCESS) return out;
    HostSae host(host_, req.passphrase, stationPort_ ? stationPort_->mac : firmware_->OwnAddress().b);
    // Indications older than this task may belong to an earlier exchange and must not be answered
    // again.
    host.SkipTo(before);
    // The exchange is served until the connect task completes.
    const int64_t deadline = start + kConnectTime100ns;
    while (ossim::Now100ns() < deadline) {
        host.Poll();
        // Waits in slices of 20000 units of 100 ns, that is 2 ms, and then polls again, so an SAE
        // indication is answered within about that time.
        if (host_.WaitFor(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 20000, before)) break;
    }
    // One more poll takes in what arrived between the last poll and the completion, before the
    // state is read below.
    host.Poll();
    out.completion = host_.WaitTaskComplete(0);
    out.elapsed100ns = ossim::Now100ns() - start;
    if (out.completion) out.headerStatus = out.completion->header.Status;
    out.events = CollectConnectionEvents(host_.Indications(), before);
    sae->done = host.State() == HostSaeState::Done;
    sae->error = host.Why();
    sae->tokensUsed = host.TokensUsed();
    sae->pmkid = host.Pmkid();
    *pmk = host.Pmk();
    return out;
}

namespace {

// The RSN element (whole) among the elements from `at`, or with `wpa` the
// vendor WPA element (00:50:F2 type 1); empty when none.
std::vector<uint8_t> RsnElement(const std::vector<uint8_t>& frame, size_t at, bool wpa = false) {
    // A frame shorter than the fixed fields has no elements, and `subspan` must not be given an
    // offset beyond the end.
    if (frame.size() < at) return {};
    air::ElementWalk walk = air::WalkElements(std::span<const uint8_t>(frame).subspan(at));
    for (const air::ElementView& e : walk.elements) {
        const bool match = wpa ? (e.id == 221 && e.data.size() >= 4 && e.data[0] == 0x00 && e.data[1] == 0x50 &&
                                  e.data[2] == 0xF2 && e.data[3] == 1)
                               : e.id == 48;
        if (!match) continue;
        // The walk gives the body alone, so the id and length are put back in front: an RSN body
        // of 20 bytes becomes 22 bytes beginning 48, 20.
        std::vector<uint8_t> out = {e.id, (uint8_t)e.data.size()};
        out.insert(out.end(), e.data.begin(), e.data.end());
        return out;
    }
    return {};
}

}  // namespace

// Plays the supplicant for one association: builds its configuration from the request and the
// frames sent, polls it until it finishes, times out or loses the link, then copies out the
// result. After success the supplicant is kept, because Service() and Ping() go on polling it for
// later group rekeys.
SimStation::KeysOutcome SimStation::RunHandshake(const ConnectRequest& req, const AssociationResult& assoc,
                                                 size_t receivedBefore, const std::vector<uint8_t>& pmk) {
    KeysOutcome k;
    DropSupplicant("a new connection");
    SupplicantConfig c;
    c.passphrase = req.passphrase;
    c.pmk = pmk;
    c.ssid = req.ssid;
    c.ap = assoc.bssid.b;
    c.self = handshakeSelf_ ? *handshakeSelf_ : stationPort_ ? stationPort_->mac : firmware_->OwnAddress().b;
    // The elements as the two sides sent them: the station's association
    // request (capability, listen interval, then its elements) and the
    // access point's beacon or probe response (header, timestamp, interval,
    // capability, then its elements).
    c.wpa = req.auth == kAuthWpaPsk;
    c.staRsnElement = RsnElement(assoc.assocRequest, 4, c.wpa);
    // The offset is the 24-byte header plus 8 bytes of timestamp, 2 of beacon interval and 2 of
    // capability, 36 in all.
    c.apRsnElement = RsnElement(assoc.beaconProbe, 24 + 12, c.wpa);
    // Whatever is not TKIP is treated as CCMP, for the pairwise and the group cipher alike.
    c.cipher = req.unicast == kCipherTkip ? HostCipher::Tkip : HostCipher::Ccmp;
    c.groupCipher = req.multicast == kCipherTkip ? HostCipher::Tkip : HostCipher::Ccmp;
    // The handshake compares these elements between the two sides, so without both there is
    // nothing to run. This returns before a supplicant is made.
    if (c.staRsnElement.empty() || c.apRsnElement.empty()) {
        k.error = c.staRsnElement.empty() ? "the association request carries no RSN element"
                                          : "the access point's frame carries no RSN element";
        return k;
    }
    // A first association to a mobility domain under FT-PSK runs the
    // handshake on the PMK-R1 its response's key holders give.
    ftDomain_.reset();
    // Receives why the association is not a fast-transition one. That is the ordinary case and not
    // an error, so the text is not passed on.
    std::string notFt;
    std::optional<FtDomain> domain =
        FtDomainOfAssociation(req.passphrase, req.ssid, c.self, assoc.assocRequest, assoc.assocResponse, &notFt);
    if (domain) {
        auto first = FtFirstAssociationKeys(*domain, assoc.assocResponse, c.ap, &k.error);
        if (!first) return k;
        // Replaces the PMK set above, so the handshake derives its keys from the PMK-R1.
        c.pmk = first->pmkR1;
        c.ftPmkR1Name = first->pmkR1Name;
        c.ftMde = first->mde;
        c.ftFte = first->fte;
    }
    HostDatapath& dp = host_.Datapath();
    HostSupplicant::AddKey addKey = HostSupplicant::ThroughProperty(host_);
    // The ready-made callback is used for port 0. For another port the key property has to carry
    // that port's id in its header, which this replacement adds.
    if (handshakePort_ != 0) {
        const USHORT port = handshakePort_;
        addKey = [this, port](const std::vector<uint8_t>& tlvs) {
            RequestOptions o;
            o.wdiPortId = port;
            return host_.SendRaw(OID_WDI_SET_ADD_CIPHER_KEYS, tlvs, o).status;
        };
    }
    supplicant_ = std::make_unique<HostSupplicant>(c, HostSupplicant::ThroughDatapath(dp, handshakePort_, WDI_PEER_ANY, 0),
                                                   std::move(addKey), nullptr);
    // Skips frames from before the connect but not those since, so a first message that came
    // before this supplicant existed is still handled.
    supplicant_->SkipReceived(receivedBefore);
    keyedBssid_ = assoc.bssid;
    const int64_t start = ossim::Now100ns();
    const int64_t deadline = start + kHandshakeTime100ns;
    for (;;) {
        // Read before the poll. A frame that arrives after the poll makes the count exceed `seen`,
        // so the wait below returns at once and does not sleep through it.
        const size_t seen = dp.ReceivedCount();
        supplicant_->Poll(dp);
        if (supplicant_->State() != SupplicantState::Running) break;
        const int64_t left = deadline - ossim::Now100ns();
        if (left <= 0) {
            supplicant_->Abandon("no 4-way handshake within " + std::to_string(kHandshakeTime100ns / 10000000) + " s");
            break;
        }
        // The wait below is capped at 1000000 units, 100 ms, so a lost link is noticed here soon
        // even when no frame arrives.
        if (!ConnectedBssid()) {
            supplicant_->Abandon("disassociated during the 4-way handshake");
            break;
        }
        (void)dp.WaitReceivedBeyond(seen, std::min<int64_t>(left, 1000000));
    }
    if (supplicant_->State() == SupplicantState::Done) {
        // The port opens once the last message is on its way: what runs at
        // this instant (the driver's transmit, the access point taking the
        // message) is done before the clock moves on, so no data frame of
        // the host overtakes it.
        Service(kPortOpenDelay100ns);
    }
    // Kept only after a finished handshake; FtRoam() refuses to run without it.
    if (supplicant_->State() == SupplicantState::Done && domain) ftDomain_ = std::move(domain);
    // Copied out before DisconnectOnKeyFailure(), which may destroy the supplicant.
    k.state = supplicant_->State();
    k.error = supplicant_->Error();
    k.keysInstalled = supplicant_->KeysInstalled();
    k.elapsed100ns = ossim::Now100ns() - start;
    k.hostDisconnect = DisconnectOnKeyFailure();
    if (k.state != SupplicantState::Done) DropSupplicant(k.error);
    return k;
}

// When the driver refused a key, gives up the supplicant and disconnects from the access point it
// was keyed with. Returns nothing if there was no such failure. The supplicant is dropped before
// the task is sent, so repeated calls do not send a second disconnect for the same failure.
std::optional<NDIS_STATUS> SimStation::DisconnectOnKeyFailure() {
    if (!supplicant_ || supplicant_->KeyFailure().empty() || !keyedBssid_) return std::nullopt;
    // A copy, since DropSupplicant() clears `keyedBssid_` and the address is still needed for the
    // task.
    const air::MacAddress bssid = *keyedBssid_;
    DropSupplicant(supplicant_->KeyFailure());
    return RunTask(OID_WDI_TASK_DISCONNECT, DisconnectTlvs(bssid, 1), kDisconnectTime100ns, true, handshakePort_)
        .headerStatus;
}

// Ends the current supplicant, if there is one, with `why` as its reason. The keyed address goes
// with it, as a new link must not inherit it.
void SimStation::DropSupplicant(const std::string& why) {
    if (supplicant_) supplicant_->Abandon(why);
    supplicant_.reset();
    keyedBssid_.reset();
}

// Lets virtual time pass while still answering handshake frames, such as a group rekey. With a
// time of 0 it polls once and returns.
void SimStation::Service(int64_t for100ns) {
    const int64_t deadline = ossim::Now100ns() + for100ns;
    HostDatapath& dp = host_.Datapath();
    for (;;) {
        const size_t seen = dp.ReceivedCount();
        if (supplicant_) supplicant_->Poll(dp);
        (void)DisconnectOnKeyFailure();   // a group rekey the driver refused
        // Worked out after the poll and the possible disconnect, because both can use up part of
        // the time.
        const int64_t left = deadline - ossim::Now100ns();
        if (left <= 0) return;
        // Checked again in each round, since the disconnect above may have dropped the supplicant;
        // from then on the rest of the time is simply slept.
        if (!supplicant_) {
            ossim::SleepFor100ns(left);
            return;
        }
        (void)dp.WaitReceivedBeyond(seen, left);
    }
}

namespace {

// Reads two bytes in network order, so 0x08, 0x00 gives 0x0800. The caller must have checked that
// `at + 1` is within the buffer.
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) { return (uint16_t)((b[at] << 8) | b[at + 1]); }

}  // namespace

// Sends one echo request to the peer behind the access point and waits for its reply. Without a
// link it returns at once with nothing sent. `sent` and `answered` are separate, so a test can
// tell a frame the driver failed from one that got no reply.
SimStation::PingReply SimStation::Ping(uint16_t sequence, size_t dataLength, int64_t timeout100ns, USHORT portId,
                                       const uint8_t* self) {
    PingReply r;
    r.sequence = sequence;
    const std::optional<air::MacAddress> bssid = ConnectedBssid();
    if (!bssid) return r;
    const air::ApDataConfig peer;   // the echo peer's addresses
    air::MacAddress own{stationPort_ ? stationPort_->mac : firmware_->OwnAddress().b};
    if (self != nullptr) std::copy(self, self + 6, own.b.begin());
    // ToDS data, non-QoS: BSSID | own | the peer, then the echo request.
    std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid->b.begin(), bssid->b.end());
    f.insert(f.end(), own.b.begin(), own.b.end());
    f.insert(f.end(), peer.peer.b.begin(), peer.peer.b.end());
    // The sequence control field, left zero. It brings the header to 4 + 3 * 6 + 2 = 24 bytes.
    f.push_back(0);
    f.push_back(0);
    std::vector<uint8_t> data(dataLength);
    // The payload counts up from the low byte of the sequence and wraps at 256, so successive
    // pings carry different data.
    for (size_t i = 0; i < dataLength; i++) data[i] = (uint8_t)(sequence + i);
    const air::Bytes echo = air::ApData::EchoRequest(kOwnIp, peer.peerIp, kPingId, sequence, data);
    f.insert(f.end(), echo.begin(), echo.end());
    HostDatapath& dp = host_.Datapath();
    // Both cursors are taken before the send, so old completions and replies are not looked at and
    // an immediate reply is not missed.
    size_t scanned = dp.ReceivedRecords();
    size_t completions = dp.CompletionRecords();
    const int64_t start = ossim::Now100ns();
    PNET_BUFFER_LIST list = dp.Queue({f});
    dp.Send(portId, WDI_PEER_ANY, 0);
    const int64_t deadline = start + timeout100ns;
    for (;;) {
        const size_t seen = dp.ReceivedCount();
        if (supplicant_) supplicant_->Poll(dp);
        if (!r.sent) {
            // The list is fetched once, before the loop body runs, so advancing the cursor inside
            // does not skip entries.
            for (const auto& c : dp.CompletionsSince(completions)) {
                completions++;
                if (c.list == list) r.sent = c.listStatus == NDIS_STATUS_SUCCESS;
            }
        }
        const std::vector<ReceivedFrame> fresh = dp.ReceivedSince(scanned);
        for (size_t k = 0; k < fresh.size() && !r.answered; k++) {
            scanned++;
            // FromDS data from the peer: LLC/SNAP IPv4, ICMP echo reply (type 0) of ours.
            const auto& b = fresh[k].bytes;
            // Needs a full header and frame type 2, data. For a first byte of 0x08, (0x08 >> 2) &
            // 3 is 2.
            if (b.size() < 24 || ((b[0] >> 2) & 3) != 2) continue;
            // A QoS data frame has a 2-byte QoS control after the header, so its payload starts at
            // 26 and not 24.
            const size_t at = 24 + ((b[0] & 0x80) ? 2 : 0);
            // Room is needed for 8 bytes of LLC/SNAP, 20 of IPv4 and 8 of ICMP, so at least 60
            // bytes without QoS. In a FromDS frame the third address, at offset 16, is the
            // original sender.
            if (b.size() < at + 8 + 28 || !std::equal(peer.peer.b.begin(), peer.peer.b.end(), b.begin() + 16)) continue;
            // The request's own first 8 bytes serve as the pattern for the LLC/SNAP header, so
            // another protocol's frame does not match.
            if (!std::equal(echo.begin(), echo.begin() + 8, b.begin() + (long)at)) continue;
            const size_t ip = at + 8;
            // A header length of 5 words means 20 bytes without options, which the fixed ICMP
            // offsets below rely on. Protocol 1 is ICMP.
            if ((b[ip] & 0x0F) != 5 || b[ip + 9] != 1 || b[ip + 20] != 0) continue;
            if (Be16(b, ip + 24) != kPingId || Be16(b, ip + 26) != sequence) continue;
            // The IP total length leaves out bytes after the packet, and the minimum guards
            // against a length beyond the frame. A total length of 60 gives 60 - 28 = 32 bytes of
            // echoed data.
            const size_t ipLength = std::min<size_t>(Be16(b, ip + 2), b.size() - ip);
            r.answered = true;
            r.rtt100ns = ossim::Now100ns() - start;
            r.bytes = ipLength >= 28 ? ipLength - 28 : 0;
        }
        if (r.answered) break;
        const int64_t left = deadline - ossim::Now100ns();
        if (left <= 0) break;
        (void)dp.WaitReceivedBeyond(seen, left);
    }
    // The reply can be seen before the send completion, and the loop ends on the reply. This last
    // look picks up a completion that arrived after the previous check.
    for (const auto& c : dp.CompletionsSince(completions)) {
        if (c.list == list) r.sent = c.listStatus == NDIS_STATUS_SUCCESS;
    }
    return r;
}

SimStation::TaskOutcome SimStation::Roam(const ConnectRequest& req, bool wait) {
    const size_t receivedBefore = host_.Datapath().ReceivedCount();
    TaskOutcome out = RunTask(OID_WDI_TASK_ROAM, ConnectTlvs(req), kConnectTime100ns, wait);
    if (!wait || req.passphrase.empty() || out.headerStatus != NDIS_STATUS_SUCCESS) return out;
    // A roam to another access point runs the 4-way handshake with it; one
    // that stayed (no new association) keeps its keys.
    for (auto a = out.events.associations.rbegin(); a != out.events.associations.rend(); ++a) {
        // Goes from the newest association back, so the handshake is run with the access point the
        // station ended up on.
        if (a->assocStatus != 0) continue;
        // The port and own address used are still those the last Connect() stored.
        out.keys = RunHandshake(req, *a, receivedBefore);
        break;
    }
    return out;
}

// Roams by fast transition: the host supplies the FT elements, answers the driver's request for
// parameters during the task and then installs the keys itself, with no 4-way handshake. The
// request is taken by value because its first candidate is filled in here.
SimStation::TaskOutcome SimStation::FtRoam(ConnectRequest req) {
    if (!ftDomain_ || req.candidates.empty()) {
        TaskOutcome refused;
        refused.keys = KeysOutcome{};
        refused.keys->error = !ftDomain_ ? "the link is no fast-transition one" : "no candidate";
        return refused;
    }
    const air::MacAddress target = req.candidates[0].bssid;
    HostFtRoam ft(*ftDomain_, target.b, RandomBytes("ft snonce " + target.ToString(), 32));
    ConnectRequest::Candidate& c = req.candidates[0];
    c.mde = ft.Mde();
    c.fte = ft.AuthFte();
    std::copy(ft.PmkR0Name().begin(), ft.PmkR0Name().end(), c.pmkR0Name.begin());
    req.roam = true;        // the settings' roam request: a fast transition
    req.roamTrigger = 1;    // towards the first candidate
    // The old link's supplicant must not go on handling frames while the station moves. This also
    // clears the keyed address, which is set again at the end for the target.
    DropSupplicant("a fast-transition roam");
    const size_t before = host_.IndicationCount();
    const int64_t start = ossim::Now100ns();
    TaskOutcome out = RunTask(OID_WDI_TASK_ROAM, ConnectTlvs(req), kConnectTime100ns, false);
    out.keys = KeysOutcome{};
    if (out.request.status != NDIS_STATUS_SUCCESS) return out;
    // The driver asks once its FT authentication is answered; the host's
    // answer goes as a property while the task runs.
    const int64_t deadline = start + kConnectTime100ns;
    bool answered = false;
    std::string why;
    while (ossim::Now100ns() < deadline) {
        // The wait looks from `before` each time and would find the same indication again; the
        // flag makes sure it is answered once.
        if (!answered) {
            if (auto need = host_.WaitFor(NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED, 20000, before)) {
                answered = true;
                if (auto tlvs = ft.Answer(need->tlvs, &why)) {
                    (void)host_.SendRaw(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, *tlvs);
                } else {
                    (void)host_.SendRaw(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS,
                                        {0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00});   // the host failed
                }
            }
        }
        // Once the answer is out, the wait grows from 2 ms to 10 ms, as no further question has to
        // be caught quickly.
        if (host_.WaitFor(NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE, answered ? 100000 : 20000, before)) break;
    }
    out.completion = host_.WaitTaskComplete(0);
    out.elapsed100ns = ossim::Now100ns() - start;
    if (out.completion) out.headerStatus = out.completion->header.Status;
    out.events = CollectConnectionEvents(host_.Indications(), before);
    KeysOutcome& keys = *out.keys;
    keys.error = why;
    if (!answered && keys.error.empty()) keys.error = "the driver never asked for the FT parameters";
    // No keys are installed unless the roam succeeded and the host's own answer was good.
    // `keys.error` then says which host step failed, and is empty when only the task itself did.
    if (out.headerStatus != NDIS_STATUS_SUCCESS || !answered || !why.empty()) return out;
    const AssociationResult* assoc = nullptr;
    for (const auto& a : out.events.associations) {
        // Requires the target's address too, so an association with another access point does not
        // count; the last match is used.
        if (a.assocStatus == 0 && a.bssid == target) assoc = &a;
    }
    if (assoc == nullptr) {
        keys.error = "no reassociation with the target";
        return out;
    }
    // Takes the keys from the reassociation response. The pairwise and group keys read below are
    // available only after this succeeded.
    if (!ft.TakeResponse(assoc->assocResponse, &keys.error)) return out;
    const int64_t keyed = ossim::Now100ns();
    // The pairwise key goes first, then the group key, each as its own request. If the second is
    // refused, `keysInstalled` stays at 1 and the state is Failed.
    for (const auto& tlvs : {AddCipherKeyTlvs(PairwiseKeyInfo(ft.Ptk().tk, target.b, HostCipher::Ccmp)),
                             AddCipherKeyTlvs(GroupKeyInfo(ft.Gtk(), ft.GtkIndex(), ft.GtkRsc(), HostCipher::Ccmp))}) {
        const NDIS_STATUS s = host_.SendRaw(OID_WDI_SET_ADD_CIPHER_KEYS, tlvs).status;
        if (s != NDIS_STATUS_SUCCESS) {
            keys.error = "adding a key failed";
            keys.state = SupplicantState::Failed;
            return out;
        }
        keys.keysInstalled++;
    }
    keys.state = SupplicantState::Done;
    // Covers just the key installation; the time of the whole roam is in the task outcome.
    keys.elapsed100ns = ossim::Now100ns() - keyed;
    keyedBssid_ = target;
    return out;
}

SimStation::TaskOutcome SimStation::Disconnect(const air::MacAddress& peer, uint16_t reason) {
    // `peer` is a reference and could refer to the stored keyed address, so it is encoded before
    // DropSupplicant() clears that.
    const std::vector<uint8_t> tlvs = DisconnectTlvs(peer, reason);
    DropSupplicant("the host disconnected");
    return RunTask(OID_WDI_TASK_DISCONNECT, tlvs, kDisconnectTime100ns, true);
}

// Sends the reset task to the given port. The host's supplicant is not dropped here, unlike in
// Disconnect().
SimStation::TaskOutcome SimStation::Dot11Reset(bool setDefaultMib, USHORT portId) {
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
    return RunTask(OID_WDI_TASK_DOT11_RESET, tlvs, kDisconnectTime100ns, true, portId);
}

ConnectionEvents SimStation::Events(size_t after) const { return CollectConnectionEvents(host_.Indications(), after); }

// Finds the current link by replaying the recorded indications in order; there is no separate
// state. Association with A, disassociation from A, then association with B gives B. Records that
// do not parse are passed over, and clearing the indications makes the link unknown.
std::optional<air::MacAddress> SimStation::ConnectedBssid() const {
    std::optional<air::MacAddress> bssid;
    for (const auto& r : host_.Indications()) {
        std::string error;
        if ((uint32_t)r.statusCode == (uint32_t)NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT) {
            auto a = ParseAssociationResult(r.tlvs, &error);
            if (a && a->assocStatus == 0) bssid = a->bssid;
        } else if ((uint32_t)r.statusCode == (uint32_t)NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) {
            auto d = ParseDisassociation(r.tlvs, &error);
            // A disassociation that names another peer is ignored: after a move from A to B, a
            // late one for A leaves B as the link. A broadcast one ends whichever link there is.
            if (d && bssid && (d->peer == *bssid || d->peer.IsBroadcast())) bssid.reset();
        }
    }
    return bssid;
}

// Drops accumulated records so that long runs do not grow without end. If the data path refuses,
// it returns false before anything else is touched, so the histories stay consistent with each
// other.
bool SimStation::ForgetHistory() {
    if (!host_.Datapath().ForgetRecords()) return false;
    // The receive records start again from nothing, so the supplicant's read position has to go
    // back to 0 or it would miss new frames.
    if (supplicant_) supplicant_->SkipReceived(0);
    // The association that made the link, when it is still up.
    std::optional<IndicationRecord> link;
    if (const std::optional<air::MacAddress> bssid = ConnectedBssid()) {
        for (const auto& r : host_.Indications()) {
            if ((uint32_t)r.statusCode != (uint32_t)NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT) continue;
            std::string error;
            auto a = ParseAssociationResult(r.tlvs, &error);
            if (a && a->assocStatus == 0 && a->bssid == *bssid) link = r;
        }
    }
    if (link) {
        // ConnectedBssid() knows the link from this record alone. Clearing it too would make a
        // live link look disconnected to Ping() and to a running handshake.
        host_.ClearIndicationsKeeping(*link);
    } else {
        host_.ClearIndications();
    }
    chip_->ForgetTx();
    cipher_->ForgetHistory();
    wake_->ForgetHistory();
    beacon_->ForgetHistory();
    for (auto& ap : air_.AccessPoints()) ap->ForgetHistory();
    (void)firmware_->ForgetHistory();   // a running scan keeps its record
    return true;
}

std::vector<ScanResult> SimStation::QueryBssList(std::vector<std::string>* errors) {
    // The entries come as indications and not in the reply, so the place where this query's
    // records begin is noted first.
    size_t before = host_.IndicationCount();
    // The SSID the host lists: empty, every network.
    const std::vector<uint8_t> anySsid = {(uint8_t)WDI_TLV_SSID, (uint8_t)(WDI_TLV_SSID >> 8), 0, 0};
    RequestResult r = host_.SendRaw(OID_WDI_GET_BSS_ENTRY_LIST, anySsid);
    if (r.status != NDIS_STATUS_SUCCESS) {
        // An empty result can mean a failed query or no networks at all; `errors` is what tells
        // the two apart, if the caller gave one.
        if (errors != nullptr) errors->push_back("the BSS list query failed: " + std::to_string(r.status));
        return {};
    }
    return BssEntries(host_.Indications(), before, errors);
}

}  // namespace sim
