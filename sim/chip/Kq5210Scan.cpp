// The firmware's scan engine (see Kq5210Scan.h).
#include "sim/chip/Kq5210Scan.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "os/trace.h"

namespace sim {
namespace {

// Plays the firmware's part between the driver's commands and the simulated air. Commands enter
// through OnCommand, which updates the address, BSS, domain and link tables or leaves a scan in
// the single pending_ slot for the scan thread. That thread visits the channels, sends probes and
// reports the end on ring 1, while OnHeard matches received frames against the current visit or
// the home channel and passes them on through ring 0. Driver frames go the other way through
// SendNow, which picks a rate and may hand data to the A-MPDU queue. mu_ guards the shared tables
// and is not recursive, so it must be released before calling TuneRadio, SetHomeChannel,
// RaiseScanDone or Emit, which take it themselves.
constexpr int64_t k100nsPerMs = 10000;
// The log keeps the first 256 lines and drops later ones; those still reach the trace.
constexpr size_t kMaxLog = 256;
constexpr uint8_t kMaxSsids = 4;
// Also the capacity of the done event: 64 channel numbers fill bytes 20 to 83, and 64 two-byte
// times fill 84 to 211.
constexpr uint8_t kMaxChannels = 64;
// Elements start at 0xE2, so 600 bytes end exactly at 0x33A, where the count of channels beyond 32
// is read.
constexpr uint16_t kMaxIe = 600;
constexpr uint16_t kMaxProbeCount = 16;   // a burst beyond this is the driver's mistake
constexpr ULONG kTraceFlag = 0x40000000u;   // the simulated chip's lines in the trace

// Every read checks what is left first: the command comes from the driver.
class Reader {
public:
    // Borrows the buffer without copying it: a Reader must not outlive the command it reads.
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    size_t Size() const { return n_; }
    bool U8(size_t at, uint8_t* v) const {
        if (at >= n_) return false;
        *v = p_[at];
        return true;
    }
    bool U16(size_t at, uint16_t* v) const {
        // Testing at > n_ first keeps the unsigned n_ - at from wrapping to a huge value and
        // letting a read past the end through.
        if (at > n_ || n_ - at < 2) return false;
        *v = (uint16_t)(p_[at] | (p_[at + 1] << 8));
        return true;
    }
    bool U32(size_t at, uint32_t* v) const {
        if (at > n_ || n_ - at < 4) return false;
        *v = (uint32_t)p_[at] | ((uint32_t)p_[at + 1] << 8) | ((uint32_t)p_[at + 2] << 16) |
             ((uint32_t)p_[at + 3] << 24);
        return true;
    }
    bool Bytes(size_t at, size_t len, air::Bytes* out) const {
        // On failure the output is left as it was, which is why callers that ignore the result
        // start their variables at zero.
        if (at > n_ || n_ - at < len) return false;
        out->assign(p_ + at, p_ + at + len);
        return true;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

// The fallback rule for passive scanning, used where the domain list does not mention a channel or
// there is no domain list; OnDomain also applies it to each channel it stores.
bool IsDfs(const air::Channel& c) { return c.band == air::Band::Ghz5 && c.number >= 52 && c.number <= 144; }

void Trace(const char* format, ...) KQ_PRINTF_FMT(1, 2);
void Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KqTraceMessageV(kTraceFlag, TRACE_LEVEL_INFORMATION, "kq5210-scan", format, args);
    va_end(args);
}

}  // namespace

// 38 channels: 13 at 2.4 GHz, then 8, 12 and 5 at 5 GHz.
std::vector<air::Channel> Kq5210Scan::DefaultChannels() {
    std::vector<air::Channel> out;
    for (uint8_t c = 1; c <= 13; c++) out.push_back(air::Channel::Ghz24(c));
    for (uint8_t c = 36; c <= 64; c += 4) out.push_back(air::Channel::Ghz5(c));
    for (uint8_t c = 100; c <= 144; c += 4) out.push_back(air::Channel::Ghz5(c));
    for (uint8_t c = 149; c <= 165; c += 4) out.push_back(air::Channel::Ghz5(c));
    return out;
}

// Builds the parts in the order they depend on each other: the events before anything can set
// them, the A-MPDU queue before the receive callback because OnHeard calls it, and the scan thread
// last because Run uses the rest at once. The events are auto-reset, so one set releases one wait
// and several sets before a wait count as one.
Kq5210Scan::Kq5210Scan(air::Medium& medium, Options options) : medium_(medium), options_(std::move(options)) {
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ended_, SynchronizationEvent, FALSE);
    radio_ = medium_.AddRadio(options_.radio);
    ampdu_ = std::make_unique<Kq5210Ampdu>(radio_);
    radio_->SetReceiveCallback([this](const air::RxFrame& rx) { OnHeard(rx); });
    wrapper_ = [](const air::RxFrame& rx, const RxMeta& meta) { return Kq5210::BuildRxFrame(rx.frame, meta); };
    gate_->engine = this;
    KeInitializeEvent(&shareSwitched_, SynchronizationEvent, FALSE);
    shareEvents_ = std::make_unique<ossim::TimedEvents>("kq5210-share");
    thread_ = ossim::Thread("kq5210-scan", [this] { Run(); });
}

// Shuts the entrances before taking the inside apart. Clearing the gate under its own lock waits
// for a hook in progress and makes later ones find no engine. Only then do the timed events, the
// receive callback and the A-MPDU queue go, and the threads are joined last, after quit_ is
// visible to them.
Kq5210Scan::~Kq5210Scan() {
    {
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->engine = nullptr;
    }
    shareEvents_.reset();   // no turn runs from here on
    radio_->SetReceiveCallback(nullptr);
    ampdu_.reset();         // nor an A-MPDU
    {
        std::lock_guard<std::mutex> g(mu_);
        quit_ = true;
        // Makes a dwell in progress end at its next check; the wake below brings that check
        // forward.
        stopScan_ = true;
    }
    KeSetEvent(&wake_, 0, FALSE);
    thread_.Join();
    std::vector<ossim::Thread> grants;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The threads are moved out and joined without mu_: each takes that lock after its sleep,
        // so joining under it would deadlock. A grant still sleeping is waited for in full, then
        // sees quit_ and leaves.
        grants.swap(grantThreads_);
    }
    for (auto& t : grants) t.Join();
    radio_->Tune(air::Channel{});
}

// Connects the engine to a chip model in both directions. The sink and chip_ refer to the chip
// without owning it, so it must live as long as the engine can emit. The hooks hold a shared gate
// instead of the engine, so they may outlive it.
void Kq5210Scan::Attach(Kq5210& chip) {
    SetSink([&chip](int ring, std::vector<uint8_t> buffer) { chip.InjectRx(ring, std::move(buffer)); });
    {
        std::lock_guard<std::mutex> g(mu_);
        chip_ = &chip;
    }
    std::shared_ptr<Gate> gate = gate_;
    chip.AddCommandHook([gate](Kq5210&, const Kq5210::TxRecord& rec) {
        // The gate stays locked for the whole call, which keeps the engine alive during it. The
        // lock is not recursive: code reached from here must not enter another of these hooks on
        // the same thread.
        std::lock_guard<std::mutex> g(gate->mu);
        if (gate->engine != nullptr) (void)gate->engine->OnCommand(rec.ring, rec.bytes);
    });
    chip.SetAirFrameTransmit([gate](const Kq5210::AirFrame& f, uint8_t channel) {
        std::lock_guard<std::mutex> g(gate->mu);
        if (gate->engine != nullptr) (void)gate->engine->TransmitFromDriver(f.frame, channel, f.rate);
    });
    Kq5210* model = &chip;
    chip.SetAirTransmitWithStatus([gate, model](const Kq5210::AirFrame& f, uint8_t channel, uint8_t id) {
        std::lock_guard<std::mutex> g(gate->mu);
        if (gate->engine != nullptr) {
            gate->engine->TransmitWithStatus(f.frame, channel, id, f.rate);
        } else {
            // The driver asked for a status, so it gets a failure (1) rather than waiting for a
            // report that cannot come.
            model->ReportTxDone(id, 1);   // no firmware radio left to send it
        }
    });
}

// ShareHold is asked first; when it takes the frame, nothing is sent and no status is reported
// from here.
void Kq5210Scan::TransmitWithStatus(const air::Bytes& frame, uint8_t channel, uint8_t statusId,
                                    const TxRate& fixed) {
    if (ShareHold(frame, statusId)) return;
    SendWithStatusNow(frame, channel, statusId, fixed);
}

// Sends a frame up to kAirAttempts times and reports one status for its id: 0 as soon as ReachOf
// says an attempt is not missed, 1 after the last miss. Missed attempts are still put on the air,
// so other radios hear them and their airtime counts.
void Kq5210Scan::SendWithStatusNow(const air::Bytes& frame, uint8_t channel, uint8_t statusId,
                                   const TxRate& fixed) {
    Kq5210* chip;
    {
        std::lock_guard<std::mutex> g(mu_);
        chip = chip_;
    }
    // ReachOf is asked before SendNow gets the chance to tune an idle radio, so the tuning has to
    // happen here for the first attempt to be judged on the right channel.
    if (!radio_->Tuned().IsValid()) {
        air::Channel c = air::Channel::FromNumber(channel);
        if (c.IsValid()) SetHomeChannel(c);
    }
    air::Bytes f = frame;
    for (int attempt = 0; attempt < kAirAttempts; attempt++) {
        if (attempt > 0 && f.size() >= 2) {
            // Set on the local copy, from the second attempt on; the caller's frame keeps its own
            // flags.
            f[1] |= 0x08;   // retry
            std::lock_guard<std::mutex> g(mu_);
            counters_.airRetries++;
        }
        // The acknowledgement comes with the frame: its event is queued
        // before the addressee's answer can be.
        if (radio_->ReachOf(f) != air::Reach::kMissed) {
            if (chip != nullptr) chip->ReportTxDone(statusId, 0);
            (void)SendNow(f, channel, fixed);
            return;
        }
        (void)SendNow(f, channel, fixed);
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.airUnacknowledged++;
        // Address 1 occupies bytes 4 to 9; a shorter frame is counted but not logged.
        if (f.size() >= 10) {
            air::MacAddress to;
            std::copy(f.begin() + 4, f.begin() + 10, to.b.begin());
            AddLogLocked("frame to " + to.ToString() + " not acknowledged after " + std::to_string(kAirAttempts) +
                         " transmissions (status id " + std::to_string(statusId) + ")");
        }
    }
    if (chip != nullptr) chip->ReportTxDone(statusId, 1);
}

// Moves the radio and tells the chip model the same channel, with 0 for none, so the two agree.
// Takes mu_ to read chip_, so it must be called without it.
void Kq5210Scan::TuneRadio(air::Channel channel) {
    radio_->Tune(channel);
    Kq5210* chip;
    {
        std::lock_guard<std::mutex> g(mu_);
        chip = chip_;
    }
    if (chip != nullptr) chip->SetAirChannel(channel.IsValid() ? channel.number : 0);
}

// Remembers where the radio belongs between scans. During a scan it only stores the channel, and
// RunScan tunes to it at the end; otherwise it tunes at once. An invalid channel is stored as the
// empty one and leaves the radio untuned.
void Kq5210Scan::SetHomeChannel(air::Channel channel) {
    bool idle;
    {
        std::lock_guard<std::mutex> g(mu_);
        home_ = channel.IsValid() ? channel : air::Channel{};
        idle = !running_;
    }
    if (idle) TuneRadio(channel);
}

// True means the frame was accepted, which includes one ShareHold has kept back and not yet sent.
bool Kq5210Scan::TransmitFromDriver(const air::Bytes& frame, uint8_t channel, const TxRate& fixed) {
    if (ShareHold(frame, 0)) return true;
    return SendNow(frame, channel, fixed);
}

// The common way out for driver frames. It makes sure the radio has a channel, settles the rate
// (the descriptor's, else the link's for data with airtime on, else none), offers rated data to
// the A-MPDU queue, and transmits singly what the queue declines. Returns false only when there is
// no usable channel or the radio does not send.
bool Kq5210Scan::SendNow(const air::Bytes& frame, uint8_t channel, const TxRate& fixed) {
    // The channel number matters only while the radio is untuned; afterwards a frame leaves on
    // whatever channel is tuned, even one being scanned.
    if (!radio_->Tuned().IsValid()) {
        air::Channel c = air::Channel::FromNumber(channel);
        if (!c.IsValid()) {
            std::lock_guard<std::mutex> g(mu_);
            counters_.driverFramesDropped++;
            AddLogLocked("a management frame of the driver with no channel to send on; dropped");
            return false;
        }
        SetHomeChannel(c);
    }
    // A frame goes at the rate its descriptor fixes; else data to one
    // station at the rate the chip picks for the link.
    std::optional<air::AirRate> rate = TxRateToAir(fixed, radio_->Tuned().band);
    // Each refusal is counted but only the first logged, so a driver repeating the same descriptor
    // does not fill the log. The rate stays empty, which lets the link's rate apply below.
    if (fixed.fixed && !rate) {
        std::lock_guard<std::mutex> g(mu_);
        counters_.driverRatesRefused++;
        if (counters_.driverRatesRefused == 1) {
            AddLogLocked("a descriptor fixes rate mode " + std::to_string(fixed.mode) + " field " +
                         std::to_string(fixed.rate) + ", no rate of this band: sent at the chip's pick");
        }
    }
    // Type 2 is data, and a clear lowest bit in byte 4 means address 1 is a single station. Group
    // data and management frames therefore never get a link rate or reach the queue.
    const bool data = frame.size() >= 10 && ((frame[0] >> 2) & 3) == 2 && (frame[4] & 1) == 0;
    air::MacAddress a1;
    if (data) std::copy(frame.begin() + 4, frame.begin() + 10, a1.b.begin());
    // Without airtime the air charges nothing: data goes as its descriptor says.
    if (!rate && data && medium_.Airtime()) rate = LinkRate(a1);
    // Data to one station: the firmware's sequence number, and under a
    // block-ack agreement its A-MPDU queue.
    air::Bytes out = frame;
    if (data && rate) {
        // Copied out so that the A-MPDU queue is called without mu_. Empty when no station record
        // has arrived for this peer.
        std::optional<LinkCaps> caps;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (const PeerLink& l : links_) {
                if (l.peer == a1) caps = l.caps;
            }
        }
        air::MacAddress own;
        std::copy(frame.begin() + 10, frame.begin() + 16, own.b.begin());
        if (ampdu_->Take(out, *rate, caps, own)) {
            // Read before locking, so the medium is not called while mu_ is held.
            const bool airtime = medium_.Airtime();
            std::lock_guard<std::mutex> g(mu_);
            if (airtime) sentDataRate_ = std::make_pair(a1, *rate);
            counters_.driverFramesSent++;
            return true;
        }
    }
    bool sent = radio_->Transmit(out, rate);
    // Without a chosen rate, SentDataRate shows the band's basic rate for this frame.
    const air::AirRate charged = rate.value_or(air::BasicRate(radio_->Tuned().band));
    const bool airtime = medium_.Airtime();
    std::lock_guard<std::mutex> g(mu_);
    if (sent && data && airtime) sentDataRate_ = std::make_pair(a1, charged);
    (sent ? counters_.driverFramesSent : counters_.driverFramesDropped)++;
    return sent;
}

void Kq5210Scan::SetSink(Sink sink) {
    std::lock_guard<std::mutex> g(mu_);
    sink_ = std::move(sink);
}

// A single slot: a new observer replaces the one set before. AddHeardObserver adds to a list
// instead.
void Kq5210Scan::SetHeardObserver(HeardObserver observer) {
    std::lock_guard<std::mutex> g(mu_);
    observer_ = std::move(observer);
}

// Builds a new list and swaps it in rather than changing the old one. OnHeard walks its list
// without mu_, so a published list must never change; a frame being delivered meanwhile still goes
// to the earlier observers only.
void Kq5210Scan::AddHeardObserver(HeardObserver observer) {
    std::lock_guard<std::mutex> g(mu_);
    auto next = std::make_shared<std::vector<HeardObserver>>();
    if (moreObservers_) *next = *moreObservers_;
    next->push_back(std::move(observer));
    moreObservers_ = std::move(next);
}

// OnHeard calls the wrapper without testing it, so it must be callable.
void Kq5210Scan::SetFrameWrapper(FrameWrapper wrapper) {
    std::lock_guard<std::mutex> g(mu_);
    wrapper_ = std::move(wrapper);
}

// The caller holds mu_.
void Kq5210Scan::AddLogLocked(const std::string& line) {
    Trace("%s", line.c_str());
    if (log_.size() < kMaxLog) log_.push_back(line);
}

// ---- commands ------------------------------------------------------------------------------

bool Kq5210Scan::OnCommand(int ring, const std::vector<uint8_t>& buffer) {
    // Runtime commands only: the download's own records (ring 2, other marks) are not ours.
    if (ring != 3 || buffer.size() < kCommandHeader) return false;
    // The first two bytes state the command's length, low byte first; a buffer whose real size
    // differs is not taken.
    if ((uint16_t)(buffer[0] | (buffer[1] << 8)) != buffer.size()) return false;
    if ((uint16_t)(buffer[0x22] | (buffer[0x23] << 8)) != 0x8000) return false;
    const uint8_t* payload = buffer.data() + kCommandHeader;
    size_t n = buffer.size() - kCommandHeader;
    // The result tells whether the command ends here: true for those this engine alone answers,
    // false for those that others read as well or that are unknown. Bytes 0x24 and 0x27 of the
    // header are the command id and the sequence number, which a channel grant echoes.
    switch (buffer[0x24]) {
    case kCmdScanReqV2:
        OnScan(payload, n);
        return true;
    case kCmdScanCancel:
        OnCancel(payload, n);
        return true;
    case kCmdSetDomainInfo:
        OnDomain(payload, n);
        return true;
    case kCmdBssActivate:
        OnBssActivate(payload, n);
        // Called after the engine's own table has taken the command in, so it sees the new
        // address.
        ShareOnCommand(kCmdBssActivate, payload, n);
        return true;
    case kCmdUpdateStaRecord:
        OnStaRecord(payload, n);
        return false;   // others may read it too
    case kCmdSetBssInfo:
        OnBssInfo(payload, n);
        ShareOnCommand(kCmdSetBssInfo, payload, n);
        return false;   // the BSS information is the chip's too
    case kCmdBssCreated:
    case kCmdBssConnected:
    case kCmdBssAbort:
        ShareOnCommand(buffer[0x24], payload, n);
        return false;   // the link watch reads them too
    case kCmdChPrivilege:
        OnChPrivilege(payload, n, buffer[0x27]);
        return true;
    case kCmdScanReq: {
        // Not scanned, but answered with its token (byte 0, as in the newer
        // form) so the driver's scan ends rather than waits for its time-out.
        {
            std::lock_guard<std::mutex> g(mu_);
            AddLogLocked("the older scan command form is not spoken; ignored");
        }
        // A null visit list gives a done event with only the token, so the driver sees a scan
        // without results.
        if (n >= 1) RaiseScanDone(payload[0], nullptr);
        return true;
    }
    default:
        return false;
    }
}

// Checks the command and turns it into a Request; on false, why holds the reason and out may be
// half filled, with only the token meant for use. The caller holds mu_, since the domain list and
// the log are used here.
bool Kq5210Scan::ParseScan(const uint8_t* p, size_t n, Request* out, std::string* why) {
    Reader r(p, n);
    (void)r.U8(0, &out->token);   // a cut command is still answered with its token
    // Comes before the reads whose results are ignored: on a shorter command they would leave
    // zeros that look like real settings.
    if (r.Size() < kScanReqV2Size) {
        *why = "scan command of " + std::to_string(n) + " bytes, expected " + std::to_string(kScanReqV2Size);
        return false;
    }
    uint8_t scanType = 0, ssidType = 0, ssidCount = 0, listType = 0, count = 0, beyond32 = 0, extFlag = 0;
    uint16_t ieLength = 0;
    (void)r.U8(1, &out->bssIndex);
    (void)r.U8(2, &scanType);
    (void)r.U8(3, &ssidType);
    (void)r.U8(4, &ssidCount);
    (void)r.U8(7, &extFlag);
    (void)r.U16(0x98, &out->probeCount);
    (void)r.U16(0x9A, &out->activeDwellMs);
    (void)r.U16(0x9C, &out->passiveDwellMs);
    (void)r.U8(0x9E, &listType);
    (void)r.U8(0x9F, &count);
    (void)r.U16(0xE0, &ieLength);
    (void)r.U8(0x33A, &beyond32);
    // 0 is passive, 1 active.
    if (scanType > 1) {
        *why = "scan type " + std::to_string(scanType);
        return false;
    }
    out->active = scanType == 1;
    if (ssidCount > kMaxSsids) {
        *why = std::to_string(ssidCount) + " SSIDs";
        return false;
    }
    switch (ssidType) {
    case 1:
        // An empty SSID is the wildcard: the probe asks every network to answer.
        out->ssids.push_back({});
        break;
    case 2:
        // A Wi-Fi Direct scan: the driver adds the P2P element, the firmware
        // offers OFDM rates only.
        out->ssids.push_back(air::ToBytes("DIRECT-"));
        out->p2p = true;
        break;
    case 4:
        for (uint8_t i = 0; i < ssidCount; i++) {
            uint32_t len = 0;
            air::Bytes ssid;
            // Slots are 36 bytes apart: the last, slot 3, has its length at 116 and its text from
            // 120 to at most 151, just before the probe count at 0x98. The limit of 32 is tested
            // before the text is read, so a bad length cannot reach into the next slot.
            if (!r.U32(8 + 36u * i, &len) || len > 32 || !r.Bytes(12 + 36u * i, len, &ssid)) {
                *why = "SSID " + std::to_string(i) + " of " + std::to_string(len) + " bytes";
                return false;
            }
            // The driver repeats one SSID over the slots: it is probed for once.
            if (std::find(out->ssids.begin(), out->ssids.end(), ssid) == out->ssids.end()) out->ssids.push_back(ssid);
        }
        // A list with a count of zero becomes a wildcard scan; with no SSID at all SendProbes
        // would send nothing.
        if (out->ssids.empty()) out->ssids.push_back({});
        break;
    default:
        *why = "SSID type " + std::to_string(ssidType);
        return false;
    }
    // RunScan divides the dwell by this count, so it must not stay zero.
    if (out->probeCount == 0) out->probeCount = 1;
    if (out->probeCount > kMaxProbeCount) {
        *why = "probe count " + std::to_string(out->probeCount);
        return false;
    }
    if (ieLength > kMaxIe || !r.Bytes(0xE2, ieLength, &out->ie)) {
        *why = "element length " + std::to_string(ieLength);
        return false;
    }
    switch (listType) {
    case 0:
    case 1:
    case 2:
        // Types 0 and 1 take both bands, type 2 only 5 GHz.
        out->channels = FirmwareListLocked(listType == 2);
        break;
    case 3:
        // These three are scanned actively whatever the domain list says about them.
        for (uint8_t c : {1, 6, 11}) out->channels.push_back({air::Channel::Ghz24(c), false});
        break;
    case 4: {
        // The three fields must agree: 40 channels need a set extension flag and 8 beyond 32,
        // while 32 or fewer need both at zero.
        if (count > kMaxChannels || (count > 32) != (extFlag != 0) || beyond32 != (count > 32 ? count - 32 : 0)) {
            *why = "channel count " + std::to_string(count) + " with " + std::to_string(beyond32) + " beyond 32";
            return false;
        }
        for (uint8_t i = 0; i < count; i++) {
            // Entries are two bytes, band then number. The first 32 end at 0xDF, before the
            // element length at 0xE0; entry 32 continues at 0x33E.
            size_t at = i < 32 ? 0xA0 + 2u * i : 0x33E + 2u * (i - 32);
            uint8_t band = 0, number = 0;
            (void)r.U8(at, &band);
            (void)r.U8(at + 1, &number);
            air::Channel c{band == 1 ? air::Band::Ghz24 : band == 2 ? air::Band::Ghz5 : air::Band::None, number};
            // One bad entry is skipped and the rest still scanned. If none remains, the scan runs
            // without visits and ends at once with its done event.
            if (!c.IsValid()) {
                AddLogLocked("listed channel {band " + std::to_string(band) + ", " + std::to_string(number) +
                             "} cannot be tuned; skipped");
                continue;
            }
            // A channel in the domain list takes its passive flag from there; IsDfs decides only
            // for the others.
            bool passive = IsDfs(c);
            for (const DomainChannel& d : domain_) {
                if (d.channel == c) passive = d.passive;
            }
            out->channels.push_back({c, passive});
        }
        break;
    }
    default:
        *why = "channel list type " + std::to_string(listType);
        return false;
    }
    return true;
}

// The caller holds mu_. An empty domain list means none was set, or one without a usable channel,
// and the default channels stand in for it.
std::vector<Kq5210Scan::ListedChannel> Kq5210Scan::FirmwareListLocked(bool only5Ghz) const {
    std::vector<ListedChannel> out;
    if (domain_.empty()) {
        for (const air::Channel& c : options_.defaultChannels) {
            if (!only5Ghz || c.band == air::Band::Ghz5) out.push_back({c, IsDfs(c)});
        }
        return out;
    }
    for (const DomainChannel& d : domain_) {
        if (!only5Ghz || d.channel.band == air::Band::Ghz5) out.push_back({d.channel, d.passive});
    }
    return out;
}

// Takes a scan command without running it. There is one waiting place: a new scan stops the
// running one and displaces the pending one, and each of them still gets its own done event. A
// refused command is answered with its token and leaves both as they were.
void Kq5210Scan::OnScan(const uint8_t* p, size_t n) {
    Request req;
    std::string why;
    std::optional<uint8_t> doneNow;   // a scan that ends without running
    size_t doneRecord = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.scanCommands++;
        if (!ParseScan(p, n, &req, &why)) {
            counters_.refused++;
            AddLogLocked("scan command refused: " + why);
            doneRecord = EndUnstartedLocked(req.token, false);
            doneNow = req.token;
        } else {
            if (running_ || pending_) {
                AddLogLocked("scan " + std::to_string(req.token) + " replaces the running one");
                // Set only when a scan runs; Run clears it again when it picks up the next
                // request.
                stopScan_ = running_;
            }
            if (pending_) {
                doneRecord = EndUnstartedLocked(pending_->token, true);
                doneNow = pending_->token;
            }
            pending_ = std::move(req);
        }
    }
    if (doneNow) {
        // Answered at once: the driver must not wait for a scan that never runs.
        RaiseScanDone(*doneNow, nullptr);
        MarkEnded(doneRecord);
    }
    // Also reached after a refusal. An extra wake is harmless, because Run and the waiting loops
    // look at the state again.
    KeSetEvent(&wake_, 0, FALSE);
}

// The record of a scan that ends without running; it reads as ended once
// its done event is out (MarkEnded).
size_t Kq5210Scan::EndUnstartedLocked(uint8_t token, bool aborted) {
    ScanRecord rec;
    rec.token = token;
    rec.aborted = aborted;
    rec.refused = !aborted;
    rec.start100ns = rec.end100ns = (int64_t)KeQueryInterruptTime();
    scans_.push_back(rec);
    return scans_.size() - 1;
}

// A scan's done event is out (or will never be): it counts as ended from now.
void Kq5210Scan::MarkEnded(size_t record) {
    {
        std::lock_guard<std::mutex> g(mu_);
        scans_[record].ended = true;
    }
    KeSetEvent(&ended_, 0, FALSE);
}

// Cancels whatever runs or waits, even if the token names another scan. A pending scan is ended
// here; a running one is only told to stop, and RunScan raises its done event. With nothing to
// cancel no event is raised.
void Kq5210Scan::OnCancel(const uint8_t* p, size_t n) {
    Reader r(p, n);
    uint8_t token = 0;
    std::optional<uint8_t> doneNow;
    size_t doneRecord = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!r.U8(0, &token)) {
            counters_.refused++;
            AddLogLocked("scan cancel without a token; ignored");
            return;
        }
        counters_.cancels++;
        if (!running_ && !pending_) {
            counters_.cancelsIdle++;
            AddLogLocked("scan cancel " + std::to_string(token) + " with no scan running");
            return;
        }
        if (running_ && scans_[current_].token != token) {
            AddLogLocked("scan cancel names token " + std::to_string(token) + ", running " +
                         std::to_string(scans_[current_].token) + ": cancelled all the same");
        }
        if (pending_) {
            // Not started yet: it ends as it would have begun, with its done event.
            doneRecord = EndUnstartedLocked(pending_->token, true);
            // The done event carries the pending scan's own token, not the one the cancel named.
            doneNow = pending_->token;
            pending_.reset();
        }
        stopScan_ = running_;
    }
    if (doneNow) {
        RaiseScanDone(*doneNow, nullptr);
        MarkEnded(doneRecord);
    }
    KeSetEvent(&wake_, 0, FALSE);
}

// Replaces the channel list as a whole. The new list is built apart and moved in at the end, so a
// command of the wrong size leaves the old one in use. The two forms are told apart by size alone:
// 56 - 12 is no multiple of 8, so they cannot be confused.
void Kq5210Scan::OnDomain(const uint8_t* p, size_t n) {
    Reader r(p, n);
    std::vector<DomainChannel> channels;
    std::lock_guard<std::mutex> g(mu_);
    if (n == 56) {
        // Sub-band form: six records {class, band, step, first, count} from 4.
        for (size_t i = 0; i < 6; i++) {
            uint8_t band = 0, step = 0, first = 0, number = 0;
            (void)r.U8(4 + 8 * i + 1, &band);
            (void)r.U8(4 + 8 * i + 2, &step);
            (void)r.U8(4 + 8 * i + 3, &first);
            (void)r.U8(4 + 8 * i + 4, &number);
            if (band != 1 && band != 2) continue;
            for (unsigned k = 0; k < number; k++) {
                // First 36, step 4 and count 4 give 36, 40, 44 and 48. A step of 0 counts as 1, or
                // the same channel would be repeated.
                unsigned ch = first + k * (step == 0 ? 1u : step);
                // Checked before the cast to one byte, which would turn 260 into channel 4.
                if (ch > 255) break;
                air::Channel c{band == 1 ? air::Band::Ghz24 : air::Band::Ghz5, (uint8_t)ch};
                if (c.IsValid()) channels.push_back({c, IsDfs(c)});
            }
        }
    } else if (n >= 12 && (n - 12) % 8 == 0) {
        // Per-channel form: {u16 channel, u16 0, u32 flags} from 12.
        for (size_t at = 12; at + 8 <= n; at += 8) {
            uint16_t ch = 0;
            uint32_t flags = 0;
            (void)r.U16(at, &ch);
            (void)r.U32(at + 4, &flags);
            if (ch > 255) continue;
            air::Channel c = air::Channel::FromNumber((uint8_t)ch);
            // Either bit of 0x0A makes a channel passive; the flags can add to the 52 to 144 rule
            // but not lift it.
            if (c.IsValid()) channels.push_back({c, IsDfs(c) || (flags & 0x0Au) != 0});
        }
    } else {
        counters_.refused++;
        AddLogLocked("domain command of " + std::to_string(n) + " bytes; the channel list is kept");
        return;
    }
    domain_ = std::move(channels);
    counters_.domainCommands++;
}

// Handles the driver's request for a channel (action 0) and its release (1). State changes happen
// under mu_; tuning and granting follow after it is released. A release gets no event in answer.
void Kq5210Scan::OnChPrivilege(const uint8_t* p, size_t n, uint8_t seq) {
    Reader r(p, n);
    Grant grant;
    uint8_t action = 0;
    std::optional<air::Channel> back;
    int64_t delay = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!r.U8(0, &grant.bss) || !r.U8(1, &grant.token) || !r.U8(2, &action) || !r.U8(3, &grant.channel) ||
            action > 1) {
            counters_.refused++;
            AddLogLocked("channel privilege command of " + std::to_string(n) + " bytes refused");
            return;
        }
        (void)r.U8(9, &grant.kind);   // a short release carries none
        grant.seq = seq;
        // Raised by requests and releases alike, so a newer request also withdraws an older one
        // still waiting.
        requestSerial_++;   // a delayed grant still to come is withdrawn
        if (action == 1) {
            (granted_ != 0 ? counters_.releases : counters_.releasesIdle)++;
            granted_ = 0;
            // Only an off-channel stay has a way back; releasing any other grant leaves the radio
            // where it is.
            if (away_) {
                away_ = false;
                back = returnTo_;
                if (!visits_.empty()) visits_.back().left100ns = (int64_t)KeQueryInterruptTime();
            }
        }
        if (action == 0) counters_.requests++;
        delay = grantDelay_;
    }
    if (back) SetHomeChannel(*back);
    // The return to the old home has already been made.
    if (action == 1) return;
    if (delay > 0) {
        GrantLater(grant, delay);
        return;
    }
    GrantChannel(grant);
}

// Carries out a grant, on the command path or on a delayed grant's thread. It settles the home
// channel first and sends the event last, so that with no scan running the radio is already there
// when the driver hears of it.
void Kq5210Scan::GrantChannel(const Grant& grant) {
    {
        std::lock_guard<std::mutex> g(mu_);
        const int64_t now = (int64_t)KeQueryInterruptTime();
        counters_.grants++;
        granted_ = grant.channel;
        if (OffChannelKind(grant.kind)) {
            // Home 36, a stay on 1, then another on 6 without a release between: the way back is
            // still 36, not 1.
            if (!away_) returnTo_ = home_;   // a second stay still returns to the first home
            away_ = true;
            visits_.push_back({air::Channel::FromNumber(grant.channel), returnTo_, now, 0});
        } else if (away_) {
            // A channel of another kind is a new home: no way back.
            away_ = false;
            if (!visits_.empty()) visits_.back().left100ns = now;
        }
    }
    // The granted channel becomes the radio's home channel.
    air::Channel c = air::Channel::FromNumber(grant.channel);
    if (c.IsValid()) SetHomeChannel(c);
    // The payload repeats the request's BSS index and token, so the driver can match the grant to
    // it; the third byte is the status, 0.
    Emit(1, Kq5210::BuildEvent(kEventChPrivilege, grant.seq, {grant.bss, grant.token, 0, grant.channel}));
}

// Waits on a thread of its own so the command path is not held up. The serial is noted at the
// start and compared after the sleep: noted as 5, a release in between makes it 6, and the grant
// is dropped. Finished threads stay in the list until the destructor joins them.
void Kq5210Scan::GrantLater(const Grant& grant, int64_t delay100ns) {
    std::lock_guard<std::mutex> g(mu_);
    const uint64_t serial = requestSerial_;
    grantThreads_.emplace_back("kq5210-grant", [this, grant, delay100ns, serial] {
        ossim::SleepFor100ns(delay100ns);
        {
            std::lock_guard<std::mutex> g(mu_);
            if (quit_) return;
            if (requestSerial_ != serial) {
                AddLogLocked("channel request withdrawn before its grant");
                return;
            }
        }
        GrantChannel(grant);
    });
}

// In units of 100 ns, so 50 ms is 500000. Zero or less grants at once. A grant already waiting
// keeps its old delay.
void Kq5210Scan::SetGrantDelay(int64_t delay100ns) {
    std::lock_guard<std::mutex> g(mu_);
    grantDelay_ = delay100ns;
}

// 0 before the first grant and after a release.
uint8_t Kq5210Scan::GrantedChannel() {
    std::lock_guard<std::mutex> g(mu_);
    return granted_;
}

bool Kq5210Scan::OffChannel() {
    std::lock_guard<std::mutex> g(mu_);
    return away_;
}

std::vector<Kq5210Scan::OffChannelVisit> Kq5210Scan::OffChannelVisits() {
    std::lock_guard<std::mutex> g(mu_);
    return visits_;
}

// Keeps the list of own addresses that the receive filter and the probes use. Any activate value
// other than 1 removes the BSS's entry; a command too short for the address at bytes 4 to 9 is
// ignored.
void Kq5210Scan::OnBssActivate(const uint8_t* p, size_t n) {
    Reader r(p, n);
    uint8_t bss = 0, activate = 0;
    air::Bytes mac;
    if (!r.U8(0, &bss) || !r.U8(1, &activate) || !r.Bytes(4, 6, &mac)) return;
    air::MacAddress m;
    std::copy(mac.begin(), mac.end(), m.b.begin());
    if (activate != 1) {
        std::lock_guard<std::mutex> g(mu_);
        addresses_.erase(std::remove_if(addresses_.begin(), addresses_.end(),
                                        [bss](const auto& a) { return a.first == bss; }),
                         addresses_.end());
        return;
    }
    SetAddress(bss, m);
}

// Keeps one BSSID per BSS index: the old entry goes first, and a zero or group BSSID puts none in
// its place, which is how a BSS is forgotten here.
void Kq5210Scan::OnBssInfo(const uint8_t* p, size_t n) {
    Reader r(p, n);
    uint8_t bss = 0;
    air::Bytes id;
    if (!r.U8(0, &bss) || !r.Bytes(36, 6, &id)) return;
    air::MacAddress bssid;
    std::copy(id.begin(), id.end(), bssid.b.begin());
    std::lock_guard<std::mutex> g(mu_);
    bssids_.erase(std::remove_if(bssids_.begin(), bssids_.end(), [bss](const auto& b) { return b.first == bss; }),
                  bssids_.end());
    if (!(bssid == air::MacAddress{}) && !bssid.IsGroup()) {
        bssids_.push_back({bss, bssid});
        // Needs at least 90 bytes. A shorter command still sets the BSSID but leaves the width as
        // it was.
        if (n >= kBssInfoRlmAt + kRlmBlockSize) {
            PeerLinkLocked(bssid).widthMhz = ReadRlmWidthMhz(std::span<const uint8_t>(p + kBssInfoRlmAt, kRlmBlockSize));
        }
    }
}

// Replaces the BSS's address. An unusable one is refused before the old entry is removed, so the
// BSS does not lose its receive filter.
void Kq5210Scan::SetAddress(uint8_t bssIndex, const air::MacAddress& mac) {
    std::lock_guard<std::mutex> g(mu_);
    if (mac.IsGroup() || mac == air::MacAddress{}) {
        AddLogLocked("BSS " + std::to_string(bssIndex) + " activated with address " + mac.ToString() +
                     "; the address it had stays in use");
        return;
    }
    addresses_.erase(std::remove_if(addresses_.begin(), addresses_.end(),
                                    [bssIndex](const auto& a) { return a.first == bssIndex; }),
                     addresses_.end());
    addresses_.push_back({bssIndex, mac});
}

// The address of BSS 0 if it is active, else the configured one.
air::MacAddress Kq5210Scan::OwnAddress() {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [bss, mac] : addresses_) {
        if (bss == 0) return mac;
    }
    return options_.mac;
}

// ---- the scan thread ---------------------------------------------------------------------

void Kq5210Scan::Run() {
    // The inner loop takes requests until none is left before waiting again. It must not rely on
    // one wake per request: the wake of a scan that replaces another is often used up by the
    // running scan's dwell.
    for (;;) {
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, nullptr);
        for (;;) {
            Request req;
            size_t record = 0;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (quit_) return;
                if (!pending_) break;
                req = std::move(*pending_);
                pending_.reset();
                // Cleared under the same lock that takes the request, so a stop meant for the
                // previous scan cannot end this one, and a later cancel is not lost.
                stopScan_ = false;
                running_ = true;
                ScanRecord rec;
                rec.token = req.token;
                rec.start100ns = (int64_t)KeQueryInterruptTime();
                // Kept as an index, not a reference: a command refused during the scan adds a
                // record and may move the whole vector.
                record = scans_.size();
                scans_.push_back(rec);
                current_ = record;
            }
            RunScan(req, record);
        }
    }
}

// Sleeps until the given time. False means the scan is to stop. A wake for any other reason only
// leads round the loop, so the dwell is never cut short by it.
bool Kq5210Scan::DwellUntil(int64_t until) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopScan_ || quit_) return false;
        }
        int64_t now = (int64_t)KeQueryInterruptTime();
        if (now >= until) return true;
        LARGE_INTEGER timeout;
        // A negative value is a relative time in 100 ns units.
        timeout.QuadPart = -(until - now);
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, &timeout);
    }
}

// Like DwellUntil, but it also returns when the current visit has its first beacon; OnHeard sets
// the wake for that. True covers the time-out too, so the caller must check whether a beacon came.
bool Kq5210Scan::ListenUntil(int64_t until, size_t record) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopScan_ || quit_) return false;
            if (scans_[record].visits.back().firstBeacon100ns != 0) return true;
        }
        int64_t now = (int64_t)KeQueryInterruptTime();
        if (now >= until) return true;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(until - now);
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, &timeout);
    }
}

// Runs one scan on the scan thread, channel by channel. Whether it finishes or is stopped, it
// tunes back home, closes the record and raises the done event with the visits made so far; only a
// shutdown leaves the event out.
void Kq5210Scan::RunScan(const Request& req, size_t record) {
    bool completed = true;
    for (const ListedChannel& lc : req.channels) {
        bool active = req.active && !lc.passive;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopScan_ || quit_) {
                completed = false;
                break;
            }
            Visit v;
            v.channel = lc.channel;
            v.active = active;
            v.passive = lc.passive;
            v.tuned100ns = (int64_t)KeQueryInterruptTime();
            // Entered before the radio is tuned, so OnHeard already accepts the first frames of
            // the new channel and turns away late ones of the old.
            scans_[record].visits.push_back(v);
        }
        TuneRadio(lc.channel);
        // A dwell of zero in the command means the configured default.
        uint16_t dwellMs = active ? (req.activeDwellMs ? req.activeDwellMs : options_.activeDwellMs)
                                  : (req.passiveDwellMs ? req.passiveDwellMs : options_.passiveDwellMs);
        const int64_t start = (int64_t)KeQueryInterruptTime();
        const int64_t dwell = (int64_t)dwellMs * k100nsPerMs;
        bool stay = true;
        if (active) {
            // The probes spread over the dwell: a burst at tuning would meet
            // access points still busy answering the previous channel's.
            for (uint16_t k = 0; k < req.probeCount && stay; k++) {
                // With a dwell of 100 ms and two probes they go out at 0 and 50 ms.
                stay = DwellUntil(start + dwell * k / req.probeCount);
                if (stay) SendProbes(req, lc.channel, record);
            }
        }
        if (req.active && lc.passive && stay) {
            // Listen only, until a beacon tells that transmitting is allowed here.
            stay = ListenUntil(start + dwell, record);
            int64_t heardAt = 0;
            {
                std::lock_guard<std::mutex> g(mu_);
                heardAt = scans_[record].visits.back().firstBeacon100ns;
            }
            // A lone wildcard SSID needs no probe here, since the beacons already tell of the
            // networks. Probes are worth sending only for named SSIDs, which a beacon may hide.
            bool named = !(req.ssids.size() == 1 && req.ssids[0].empty());
            if (stay && heardAt != 0 && named && heardAt < start + dwell) {
                const int64_t rest = start + dwell - heardAt;
                for (uint16_t k = 0; k < req.probeCount && stay; k++) {
                    // The probes share what is left of the dwell: a beacon 40 ms into 120 leaves
                    // 80, so two probes go out at 40 and 80 ms.
                    stay = DwellUntil(heardAt + rest * k / req.probeCount);
                    if (stay) SendProbes(req, lc.channel, record);
                }
            }
        }
        // Stays out the rest of the dwell to collect answers; after a stop it is skipped.
        stay = stay && DwellUntil(start + dwell);
        {
            std::lock_guard<std::mutex> g(mu_);
            // A leaving time other than zero closes the visit: OnHeard drops what arrives between
            // here and the next visit.
            scans_[record].visits.back().left100ns = (int64_t)KeQueryInterruptTime();
        }
        if (!stay) {
            completed = false;
            break;
        }
    }
    air::Channel home;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Read now, not at the start: a command or grant during the scan may have chosen a new
        // home.
        home = home_;
    }
    TuneRadio(home);
    std::vector<Visit> visits;
    bool quit;
    {
        std::lock_guard<std::mutex> g(mu_);
        ScanRecord& rec = scans_[record];
        rec.aborted = !completed;
        rec.end100ns = (int64_t)KeQueryInterruptTime();
        // Copied because RaiseScanDone takes mu_ itself, and ForgetHistory may clear the record
        // once running_ is false.
        visits = rec.visits;
        running_ = false;
        quit = quit_;
    }
    if (!quit) RaiseScanDone(req.token, &visits);
    MarkEnded(record);
}

// Sends one probe request per SSID, from the address of the request's BSS or, if it has none, the
// configured one. A frame the radio does not send is left out of the counts, but its sequence
// number is used up.
void Kq5210Scan::SendProbes(const Request& req, air::Channel channel, size_t record) {
    air::MacAddress sa;
    {
        std::lock_guard<std::mutex> g(mu_);
        sa = options_.mac;
        for (const auto& [bss, mac] : addresses_) {
            if (bss == req.bssIndex) sa = mac;
        }
    }
    for (const air::Bytes& ssid : req.ssids) {
        air::ProbeRequestParams params;
        params.sa = sa;
        params.ssid = ssid;
        if (channel.band == air::Band::Ghz5 || req.p2p) {
            // In units of 500 kb/s with the top bit marking basic rates: 0x8c is 6 Mb/s, basic,
            // and 0x6c is 54. The default extended rates have to go too.
            params.supportedRates = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
            params.extendedRates.clear();
        }
        if (channel.band != air::Band::Ghz5) params.dsChannel = channel.number;
        {
            std::lock_guard<std::mutex> g(mu_);
            params.sequence = sequence_;
            // Sequence numbers have 12 bits: 4095 is followed by 0.
            sequence_ = (uint16_t)((sequence_ + 1) & 0x0FFF);
        }
        air::Bytes frame = air::BuildProbeRequest(params);
        // The driver's elements go behind those the builder wrote, unchanged.
        frame.insert(frame.end(), req.ie.begin(), req.ie.end());
        if (!radio_->Transmit(frame)) continue;
        std::lock_guard<std::mutex> g(mu_);
        counters_.probesSent++;
        Visit& v = scans_[record].visits.back();
        if (v.probesSent++ == 0) v.firstProbe100ns = (int64_t)KeQueryInterruptTime();
    }
}

// Finds or creates the link entry of a peer. The caller holds mu_ and must not keep the reference:
// the next call may move or erase entries. At 256 entries the one added first makes room, even if
// it is still in use.
Kq5210Scan::PeerLink& Kq5210Scan::PeerLinkLocked(const air::MacAddress& peer) {
    for (PeerLink& l : links_) {
        if (l.peer == peer) return l;
    }
    if (links_.size() >= 256) links_.erase(links_.begin());
    links_.push_back(PeerLink{});
    links_.back().peer = peer;
    return links_.back();
}

// Combines what the beacons and the station record say about a peer. Nothing is returned until a
// beacon or probe response has named its legacy rates, and without a station record those rates
// are all there is to go by.
std::optional<air::AirRate> Kq5210Scan::LinkRate(const air::MacAddress& peer) const {
    std::lock_guard<std::mutex> g(mu_);
    for (const PeerLink& l : links_) {
        if (!(l.peer == peer) || !l.legacy) continue;
        if (!l.caps) return l.legacy;
        LinkCaps caps = *l.caps;
        // An HT peer whose station record has an empty MCS set gets the one from its beacon.
        // Filled in on a copy, so the stored record stays as the driver sent it.
        if (caps.ht && (caps.htMcs[0] | caps.htMcs[1] | caps.htMcs[2] | caps.htMcs[3]) == 0) {
            std::copy(std::begin(l.beaconHtMcs), std::end(l.beaconHtMcs), caps.htMcs);
        }
        return PickRate(caps, l.widthMhz, l.rssiDbm, l.band, *l.legacy);
    }
    return std::nullopt;
}

// Only the last data frame's peer is remembered; asking for another gives nothing.
std::optional<air::AirRate> Kq5210Scan::SentDataRate(const air::MacAddress& peer) const {
    std::lock_guard<std::mutex> g(mu_);
    if (sentDataRate_ && sentDataRate_->first == peer) return sentDataRate_->second;
    return std::nullopt;
}

// Learns rates, signal and band from each beacon or probe response. OnHeard calls it before its
// channel check, so a BSS heard in passing is learned too.
void Kq5210Scan::NoteRates(const air::RxFrame& rx) {
    // Beacons (0x80) and probe responses (0x50) name the rates of their BSS.
    if (rx.frame.empty() || (rx.frame[0] != 0x80 && rx.frame[0] != 0x50)) return;
    auto p = air::ParseMgmt(rx.frame);
    if (!p) return;
    air::Bytes rates;
    for (uint8_t id : {air::eid::kSupportedRates, air::eid::kExtendedRates}) {
        if (const air::ElementView* e = p->walk.Find(id)) rates.insert(rates.end(), e->data.begin(), e->data.end());
    }
    if (rates.empty()) return;
    air::AirRate rate = air::HighestRate(rates, rx.channel.band);
    std::lock_guard<std::mutex> g(mu_);
    PeerLink& l = PeerLinkLocked(p->bssid);
    l.legacy = rate;
    l.rssiDbm = rx.rssiDbm;
    l.band = rx.channel.band;
    // The MCS set its HT capabilities offer, for a station record without one.
    if (const air::ElementView* e = p->walk.Find(air::eid::kHtCapabilities); e != nullptr && e->data.size() >= 7) {
        // In the HT capabilities element the MCS bitmask follows two bytes of capability
        // information and one of A-MPDU parameters.
        std::copy(e->data.begin() + 3, e->data.begin() + 7, l.beaconHtMcs);
    }
}

void Kq5210Scan::OnStaRecord(const uint8_t* p, size_t n) {
    auto record = ReadStaRecord(std::span<const uint8_t>(p, n));
    if (!record) return;
    std::lock_guard<std::mutex> g(mu_);
    // Replaces the capabilities as a whole, but keeps the rates and signal learned from the air.
    PeerLinkLocked(record->first).caps = record->second;
}

// Decides what becomes of a received frame, in two locked steps. The first checks the channel and
// the receive filter; the second records the frame in the visit and fills the metadata. The
// observers run between them without mu_, so they may call back into the engine. Observers also
// get frames the filter holds back from the driver.
void Kq5210Scan::OnHeard(const air::RxFrame& rx) {
    NoteRates(rx);
    if (ampdu_->Heard(rx.frame)) return;   // the firmware's own block-ack exchange
    FrameWrapper wrapper;
    HeardObserver observer;
    std::shared_ptr<const std::vector<HeardObserver>> more;
    RxMeta meta;
    bool filtered = false;
    bool toMe = false, group = false;
    uint8_t ownBss = RxMeta{}.bssidIndex;   // the BSS whose own address the frame is for: none yet
    {
        std::lock_guard<std::mutex> g(mu_);
        // While a scan runs the radio hears the channel it visits; between
        // scans, the home channel (the one the driver's channel request or
        // its last management frame chose).
        const bool scanning = running_ && !scans_.empty() && !scans_[current_].visits.empty();
        // Valid only under this lock, since the scan thread may add a visit and move the list.
        Visit* visit = scanning ? &scans_[current_].visits.back() : nullptr;
        if (visit != nullptr) {
            if (!(visit->channel == rx.channel) || visit->left100ns != 0) return;   // heard while retuning
        } else if (running_ || !home_.IsValid() || !(home_ == rx.channel)) {
            return;
        }
        observer = observer_;
        more = moreObservers_;
        // The receive filter: group-addressed frames and those for our own addresses.
        if (rx.frame.size() >= 10) {
            air::MacAddress a1;
            std::copy(rx.frame.begin() + 4, rx.frame.begin() + 10, a1.b.begin());
            group = a1.IsGroup();
            toMe = a1 == options_.mac;
            for (const auto& [bss, mac] : addresses_) {
                if (a1 == mac) {
                    toMe = true;
                    ownBss = bss;
                }
            }
        }
        if (!group && !toMe) {
            counters_.framesFiltered++;
            filtered = true;
        }
    }
    if (observer) observer(rx);
    if (more) {
        for (const auto& o : *more) o(rx);
    }
    if (filtered) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Looked up again: while the observers ran, the scan may have gone on to another channel,
        // and the frame must not count for the wrong visit.
        const bool scanning = running_ && !scans_.empty() && !scans_[current_].visits.empty();
        Visit* visit = scanning ? &scans_[current_].visits.back() : nullptr;
        if (visit != nullptr && (!(visit->channel == rx.channel) || visit->left100ns != 0)) return;
        counters_.framesDelivered++;
        if (visit != nullptr) {
            visit->framesDelivered++;
            air::FrameKind kind = air::ClassifyFrame(rx.frame);
            if (kind == air::FrameKind::Beacon && visit->firstBeacon100ns == 0) {
                // Only the first beacon is timed; ListenUntil and the probe spacing in RunScan
                // build on it.
                visit->firstBeacon100ns = (int64_t)KeQueryInterruptTime();
                // A listening scan thread may transmit now.
                if (visit->passive) KeSetEvent(&wake_, 0, FALSE);
            }
            if ((kind == air::FrameKind::Beacon || kind == air::FrameKind::ProbeResponse) && rx.frame.size() >= 22) {
                air::MacAddress bssid;
                // Address 3, the BSSID in beacons and probe responses. Each is listed once per
                // visit.
                std::copy(rx.frame.begin() + 16, rx.frame.begin() + 22, bssid.b.begin());
                if (std::find(visit->bssids.begin(), visit->bssids.end(), bssid) == visit->bssids.end()) {
                    visit->bssids.push_back(bssid);
                }
            }
        }
        wrapper = wrapper_;
        meta.channel = rx.channel.number;
        meta.band = rx.channel.band == air::Band::Ghz5 ? 2 : 1;
        // Keeps the value within a signed byte. The second chain has the same floor: -60 gives
        // -63, but -109 gives -110.
        int rssi = std::clamp(rx.rssiDbm, -110, 0);
        meta.rssi0 = (int8_t)rssi;
        meta.rssi1 = (int8_t)std::max(rssi - 3, -110);   // the second chain hears a little less
        meta.phyMode = rx.channel.band == air::Band::Ghz5 ? 1 : 0;   // management frames at the lowest rate
        meta.unicastToMe = toMe;
        // A data frame of a BSS the driver described: its BSSID is address 2
        // from the DS, address 1 to it, else address 3.
        if (rx.frame.size() >= 24 && ((rx.frame[0] >> 2) & 3) == 2) {
            const uint8_t ds = rx.frame[1] & 3;
            const size_t at = ds == 2 ? 10 : ds == 1 ? 4 : 16;
            air::MacAddress bssid;
            std::copy(rx.frame.begin() + (long)at, rx.frame.begin() + (long)at + 6, bssid.b.begin());
            for (const auto& [bss, id] : bssids_) {
                if (id == bssid) meta.bssidIndex = bss;
            }
            // A BSS the driver has not described yet: the one whose own
            // address the frame is for.
            if (meta.bssidIndex == RxMeta{}.bssidIndex) meta.bssidIndex = ownBss;
        }
    }
    // Outside mu_, because Emit takes it.
    Emit(0, wrapper(rx, meta));
}

// Builds the done event. Without visits only the token is set and the report flag stays 0, as for
// a scan that never ran.
void Kq5210Scan::RaiseScanDone(uint8_t token, const std::vector<Visit>* visits) {
    // Token, report flag, the last channel's band and number, then the
    // channel count at 16, the channels from 20 and the milliseconds spent
    // on each from 84.
    std::vector<uint8_t> payload(kScanDoneSize, 0);
    payload[0] = token;
    if (visits != nullptr && !visits->empty()) {
        // A default or domain list may be longer than the event has room for; the visits past 64
        // are left out, though the last channel named is still the true last.
        size_t count = std::min<size_t>(visits->size(), kMaxChannels);
        payload[1] = 1;
        payload[2] = visits->back().channel.band == air::Band::Ghz5 ? 2 : 1;
        payload[3] = visits->back().channel.number;
        payload[16] = (uint8_t)count;
        for (size_t i = 0; i < count; i++) {
            const Visit& v = (*visits)[i];
            int64_t ms = (v.left100ns - v.tuned100ns) / k100nsPerMs;
            // Limited to 16 bits and stored low byte first: 300 ms becomes 0x2C, 0x01.
            uint16_t value = (uint16_t)std::clamp<int64_t>(ms, 0, 0xFFFF);
            payload[20 + i] = v.channel.number;
            payload[84 + 2 * i] = (uint8_t)value;
            payload[85 + 2 * i] = (uint8_t)(value >> 8);
        }
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.scanDone++;
    }
    Emit(1, Kq5210::BuildEvent(kEventScanDone, 0, payload));
}

// The sink is copied and called without mu_, so it may call back into the engine. With no sink set
// the buffer is dropped.
void Kq5210Scan::Emit(int ring, std::vector<uint8_t> buffer) {
    Sink sink;
    {
        std::lock_guard<std::mutex> g(mu_);
        sink = sink_;
    }
    if (sink) sink(ring, std::move(buffer));
}

// ---- queries ---------------------------------------------------------------------------------

bool Kq5210Scan::ForgetHistory() {
    std::lock_guard<std::mutex> g(mu_);
    if (running_) {
        // The scan thread holds the running record's index and the last
        // visit of each list: the lists keep their places and last entries.
        for (size_t i = 0; i < scans_.size(); i++) {
            std::vector<Visit>& v = scans_[i].visits;
            if (i != current_) {
                // Swapping with an empty vector gives the memory back, which clear() need not do.
                // The record itself stays, so the running scan's index still fits.
                std::vector<Visit>().swap(v);
            } else if (v.size() > 1) {
                v.erase(v.begin(), v.end() - 1);
                v.shrink_to_fit();
            }
        }
        // The last stay is kept because a release still has to write its leaving time.
        if (visits_.size() > 1) {
            visits_.erase(visits_.begin(), visits_.end() - 1);
            visits_.shrink_to_fit();
        }
        return false;
    }
    scans_.clear();
    visits_.clear();
    current_ = 0;
    return true;
}

std::vector<Kq5210Scan::ScanRecord> Kq5210Scan::Scans() {
    std::lock_guard<std::mutex> g(mu_);
    return scans_;
}

Kq5210Scan::Counters Kq5210Scan::GetCounters() {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

std::vector<std::string> Kq5210Scan::Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

// Turns false a little before the done event is out, as RunScan clears running_ first. To be sure
// of the event, use WaitScansEnded.
bool Kq5210Scan::Scanning() {
    std::lock_guard<std::mutex> g(mu_);
    return running_ || pending_.has_value();
}

// The channels a scan of both bands would visit now, defaults included when no domain list is set.
std::vector<air::Channel> Kq5210Scan::DomainChannels() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<air::Channel> out;
    for (const ListedChannel& c : FirmwareListLocked(false)) out.push_back(c.channel);
    return out;
}

// Waits until count scans in the history have ended, refused and cancelled ones included; it is a
// total, not a number of further scans. The records are counted afresh after each wake, as one
// wake may stand for several ends. A timeout of 0 checks once.
bool Kq5210Scan::WaitScansEnded(size_t count, int64_t timeout100ns) {
    const int64_t deadline = (int64_t)KeQueryInterruptTime() + timeout100ns;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            size_t ended = 0;
            for (const ScanRecord& s : scans_) ended += s.ended ? 1 : 0;
            if (ended >= count) return true;
        }
        int64_t left = deadline - (int64_t)KeQueryInterruptTime();
        if (left <= 0) return false;
        LARGE_INTEGER t;
        t.QuadPart = -left;
        KeWaitForSingleObject(&ended_, Executive, KernelMode, FALSE, &t);
    }
}

}  // namespace sim
