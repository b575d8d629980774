// The simulated WDI host.
#include "sim/host/SimHost.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "ossim/control.h"
#include "ossim/device.h"
#include "ossim/firmware.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/HostContract.h"
#include "sim/fwimage/FwImage.h"

#include "platform/ndis6/Ndis6Driver.h"
#include "ossim/nbl.h"

namespace sim {
namespace {

// Plays the WDI host for a driver in the same process: it loads the driver, calls its registered
// handlers, sends OID requests and records the indications that come back. The order is Load,
// Allocate, Open, requests, Close, Free, Unload, since each step relies on the handlers or adapter
// context set up before it. OID requests go through SendRaw, which remembers an accepted task
// until WaitTaskComplete finds its completion among the records OnIndication stored. Judge holds
// the measured times against the host's limits. lock_ guards the records and timing data, while
// the outstanding task is used without it and belongs to the requesting thread.
SimHost* g_host = nullptr;   // the host of the running test
// Set by the program's start before any host is made, read as each is made
// (the host thread only).
WdiDump* g_processDump = nullptr;
char16_t kRegistryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kq5210";

}  // namespace

// The range test leaves out two numbers inside it, and the named OIDs below are accepted whatever
// the range says. SendRaw relies on the answer to decide whether a request is tracked until a
// completion indication and how its time is judged.
bool IsWdiTaskOid(ULONG oid) {
    if (oid >= OID_WDI_TASK_OPEN && oid <= OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE && oid != 0xE4400003u &&
        oid != 0xE4400010u)
        return true;
    return oid == OID_WDI_TASK_CHANGE_OPERATION_MODE || oid == OID_WDI_TASK_DELETE_PEER_STATE ||
           oid == OID_WDI_TASK_ROAM || oid == OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME ||
           oid == OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME;
}

// Type and length are written low byte first: a 300-byte value (0x012C) gets the length bytes 2C
// 01. The length field has 16 bits, so a value may hold at most 65535 bytes.
void AppendTlv(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& value) {
    out.push_back((uint8_t)type);
    out.push_back((uint8_t)(type >> 8));
    out.push_back((uint8_t)value.size());
    out.push_back((uint8_t)(value.size() >> 8));
    out.insert(out.end(), value.begin(), value.end());
}

// Affects only hosts made afterwards; each copies the pointer in its constructor, so the dump must
// outlive them.
void SimHost::SetProcessDump(WdiDump* dump) { g_processDump = dump; }

SimHost::SimHost() {
    g_host = this;
    dump_ = g_processDump;
    // Until AttachDevice supplies a slot, the host's own address is its adapter handle, and
    // callbacks are matched against that.
    handle_ = (NDIS_HANDLE)this;
    // A synchronization event resets itself when a wait is satisfied, and several signals before a
    // wait count as one. That is why the waiters search the records again after each wake instead
    // of counting signals.
    KeInitializeEvent(&arrived_, SynchronizationEvent, FALSE);
    registryPath_.Buffer = (PWSTR)kRegistryPath;
    // Both lengths are in bytes. Length leaves out the terminating zero, MaximumLength includes
    // it.
    registryPath_.Length = (USHORT)(sizeof(kRegistryPath) - sizeof(char16_t));
    registryPath_.MaximumLength = (USHORT)sizeof(kRegistryPath);
    wdiInit_.Header.Type = 0xC1;
    wdiInit_.Header.Revision = 1;
    wdiInit_.Header.Size = (USHORT)sizeof(wdiInit_);
    wdiInit_.WdiVersion = WDI_VERSION_LATEST;
    wdiInit_.OpenAdapterCompleteHandler = &SimHost::OpenComplete;
    wdiInit_.CloseAdapterCompleteHandler = &SimHost::CloseComplete;
    // The lambda holds `this`, so the destructor has to remove the sink before the host is gone.
    ossim::SetStatusIndicationSink(
        [this](NDIS_HANDLE handle, const NDIS_STATUS_INDICATION& ind) { OnIndication(handle, ind); });
    // Received frames reach a WDI host through its data path only.
    ossim::SetReceiveSink([](NDIS_HANDLE, PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG, ULONG) {
        ossim::AddReport("host", "lists indicated outside the WDI data path");
    });
}

// Takes back the process-wide settings, so that the next host doesn't inherit this one's sinks,
// faults or firmware folder. A folder the test chose stays, because the flag is set only when
// AttachDevice filled an empty setting.
SimHost::~SimHost() {
    if (setFirmwareFolder_) ossim::SetFirmwareFolder("");
    ossim::SetReceiveSink(nullptr);
    ossim::SetStatusIndicationSink(nullptr);
    ossim::ClearWdiFaults();
    // A host made later may already have taken the global pointer, and that one must stay.
    if (g_host == this) g_host = nullptr;
}

// Call it before Allocate, which hands both the handle and the init parameters to the driver. When
// the slot has no parameters, the ones already held stay.
void SimHost::AttachDevice(NDIS_HANDLE slot) {
    handle_ = slot;
    PNDIS_MINIPORT_INIT_PARAMETERS p = ossim::SlotInitParameters(slot);
    if (p != nullptr) initParams_ = *p;
    // Every adapter the host opens downloads its firmware: the images the
    // build wrote (unless the test chose a folder of its own) and a chip
    // that speaks the download protocol.
    if (ossim::FirmwareFolder().empty()) {
        ossim::SetFirmwareFolder(fwimage::BuildFirmwareFolder());
        setFirmwareFolder_ = true;
    }
    if (Kq5210* chip = Kq5210::FromSlot(slot)) (void)chip->Firmware();
}

// The completion callbacks are static and get only a handle, so this leads them back to the
// object. An unknown handle gives null and the callbacks ignore it.
SimHost* SimHost::FromHandle(NDIS_HANDLE handle) {
    if (g_host != nullptr && g_host->handle_ == handle) return g_host;
    return nullptr;
}

NTSTATUS SimHost::Load() {
    ossim::MarkCurrentThreadAsHost(true);
    // Dropped before DriverEntry runs, so that a registration left by an earlier load can't pass
    // for this one's.
    ossim::ResetWdiRegistration();
    NTSTATUS status = DriverEntry(&driverObject_, &registryPath_);
    Refresh();
    return status;
}

// Fails without calling the driver when nothing is registered. The context is set only on success,
// so a Free after a failed Allocate has nothing to hand back.
NDIS_STATUS SimHost::Allocate() {
    Refresh();
    if (!reg_.registered || reg_.wdi.AllocateAdapterHandler == nullptr) return NDIS_STATUS_FAILURE;
    std::memset(&attributes_, 0, sizeof(attributes_));
    adapterContext_ = nullptr;
    NDIS_STATUS status =
        reg_.wdi.AllocateAdapterHandler(handle_, reg_.driverContext, &initParams_, &wdiInit_, &attributes_);
    if (status == NDIS_STATUS_SUCCESS) adapterContext_ = attributes_.MiniportAdapterContext;
    return status;
}

NDIS_STATUS SimHost::Open() {
    NDIS_WDI_OPEN_ADAPTER_PARAMETERS params{};
    NDIS_STATUS status = reg_.wdi.OpenAdapterHandler(adapterContext_, &params);
    if (status != NDIS_STATUS_SUCCESS) return status;
    // A data path failure is reported but doesn't change the result: Open still returns the
    // adapter's success, and the capabilities are queried all the same.
    NDIS_STATUS dp = datapath_.Initialize(reg_.wdi.TalTxRxInitializeHandler, adapterContext_);
    if (dp != NDIS_STATUS_SUCCESS) {
        ossim::AddReport("host", "the data path did not initialise: " + std::to_string((unsigned)dp));
    }
    (void)QueryCapabilities();
    return status;
}

// The cleanup runs first because it works on the record that delete then releases. It also runs
// after a failed parse, since the pointer owns the zeroed record before parsing starts.
void SimHost::CapsFree::operator()(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* caps) const {
    WdiTlvCleanupGetAdapterCapabilities(caps);
    delete caps;
}

NDIS_STATUS SimHost::QueryCapabilities() {
    // Everything from an earlier query is cleared first, so a failure can't leave old capabilities
    // looking current. The query and parse statuses are kept apart, and the raw reply stays
    // available even when it doesn't parse.
    caps_.reset();
    capsTlvs_.clear();
    capsParseStatus_ = NDIS_STATUS_FAILURE;
    RequestOptions options;
    options.outputCapacity = 16384;
    RequestResult r = SendRaw(OID_WDI_GET_ADAPTER_CAPABILITIES, {}, options);
    capsQueryStatus_ = r.status;
    if (r.status != NDIS_STATUS_SUCCESS) return r.status;
    capsTlvs_ = r.reply;
    auto caps = std::unique_ptr<WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, CapsFree>(
        new WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS{});
    WDI_TLV_CONTEXT ctx{0, wdiInit_.WdiVersion, 0};
    capsParseStatus_ =
        WdiTlvParseGetAdapterCapabilities((ULONG)capsTlvs_.size(), capsTlvs_.data(), &ctx, caps.get());
    if (capsParseStatus_ != NDIS_STATUS_SUCCESS) {
        char text[96];
        std::snprintf(text, sizeof(text), "adapter capabilities (%zu bytes) do not parse: 0x%08x", capsTlvs_.size(),
                      (unsigned)capsParseStatus_);
        ossim::AddReport("host", text);
        return capsParseStatus_;
    }
    caps_ = std::move(caps);
    return NDIS_STATUS_SUCCESS;
}

// Undoes Open in reverse, data path before adapter. A task still outstanding is forgotten, so it
// is neither waited for nor judged.
NDIS_STATUS SimHost::Close() {
    outstandingTask_.reset();
    datapath_.Deinitialize(reg_.wdi.TalTxRxDeinitializeHandler);
    return reg_.wdi.CloseAdapterHandler(adapterContext_);
}

// Clearing the context makes a second Free do nothing.
void SimHost::Free() {
    if (adapterContext_ != nullptr) reg_.wdi.FreeAdapterHandler(adapterContext_);
    adapterContext_ = nullptr;
}

// The leak check comes after the unload handler, when the driver has had its chance to release
// everything. Its result is the return value.
int SimHost::Unload() {
    Refresh();
    if (reg_.miniport.UnloadHandler != nullptr) reg_.miniport.UnloadHandler(&driverObject_);
    Refresh();
    return ossim::CheckLeaks("driver unload");
}

// Like Pause, Restart, PnpEvent and Shutdown below, this goes straight through the registered
// table without checking the handler, so the driver must be loaded and the adapter allocated.
NDIS_STATUS SimHost::Reset(BOOLEAN* addressingReset) {
    return reg_.miniport.ResetHandlerEx(adapterContext_, addressingReset);
}

NDIS_STATUS SimHost::Pause() { return reg_.wdi.PostPauseHandler(adapterContext_); }

NDIS_STATUS SimHost::Restart() { return reg_.wdi.PostRestartHandler(adapterContext_); }

void SimHost::PnpEvent(NDIS_DEVICE_PNP_EVENT event) {
    NET_DEVICE_PNP_EVENT e{};
    e.DevicePnPEvent = event;
    reg_.miniport.DevicePnPEventNotifyHandler(adapterContext_, &e);
}

void SimHost::Shutdown() { reg_.miniport.ShutdownHandlerEx(adapterContext_, NdisShutdownPowerOff); }

void KQ_API SimHost::OpenComplete(NDIS_HANDLE handle, NDIS_STATUS status) {
    (void)status;
    SimHost* h = FromHandle(handle);
    if (h != nullptr) h->openCompleteCalls_++;
}

// Unlike OpenComplete, which only counts, this also keeps the status of the latest call.
void KQ_API SimHost::CloseComplete(NDIS_HANDLE handle, NDIS_STATUS status) {
    SimHost* h = FromHandle(handle);
    if (h == nullptr) return;
    h->closeCompleteCalls_++;
    h->closeCompleteStatus_ = status;
}

// Copies the header and TLVs out of the driver's buffer, so the record doesn't depend on it after
// the return. Thread and time are taken on arrival, which lets waiters judge when the indication
// came and not when they noticed it.
void SimHost::OnIndication(NDIS_HANDLE handle, const NDIS_STATUS_INDICATION& ind) {
    if (handle != handle_) {
        ossim::AddReport("host", "status indication on a handle the host never gave out");
        return;
    }
    IndicationRecord rec;
    rec.statusCode = ind.StatusCode;
    rec.source = ind.SourceHandle;
    rec.requestId = ind.RequestId;
    rec.portNumber = ind.PortNumber;
    rec.thread = PsGetCurrentThreadId();
    rec.time100ns = ossim::Now100ns();
    // A buffer of exactly the header's size passes and gives empty TLVs; a shorter one is reported
    // and not recorded.
    if (ind.StatusBuffer == nullptr || ind.StatusBufferSize < sizeof(WDI_MESSAGE_HEADER)) {
        ossim::AddReport("host", "WDI indication without a 16-byte header");
        return;
    }
    std::memcpy(&rec.header, ind.StatusBuffer, sizeof(rec.header));
    const uint8_t* p = (const uint8_t*)ind.StatusBuffer + sizeof(WDI_MESSAGE_HEADER);
    rec.tlvs.assign(p, p + (ind.StatusBufferSize - sizeof(WDI_MESSAGE_HEADER)));
    if (dump_ != nullptr) {
        dump_->Indication((uint32_t)rec.statusCode,
                          WdiDump::Header{rec.header.TransactionId, rec.header.PortId, (uint32_t)rec.header.Status},
                          rec.portNumber, rec.tlvs);
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // The number equals the record's index, which holds because both are set under one lock.
        rec.sequence = records_.size();
        records_.push_back(std::move(rec));
    }
    // Signalled after the record is stored, so a woken waiter finds it there.
    KeSetEvent(&arrived_, 0, FALSE);
}

RequestResult SimHost::SendRaw(ULONG oid, const std::vector<uint8_t>& tlvs, const RequestOptions& options) {
    RequestResult result;
    bool task = IsWdiTaskOid(oid);
    // The second task is only reported; it still goes to the driver.
    if (task && outstandingTask_.has_value() && !options.allowSecondTask) {
        // A real host never sends a second task before the first completes.
        ossim::AddReport("host", "test sent a second task while one is outstanding");
    }
    size_t messageLength = sizeof(WDI_MESSAGE_HEADER) + tlvs.size();
    // One buffer serves input and output, so it takes the larger size: a 24-byte message with an
    // output capacity of 16384 gets 16384 bytes, with capacity 0 it gets 24.
    std::vector<uint8_t> buffer(std::max<size_t>(messageLength, options.outputCapacity));
    WDI_MESSAGE_HEADER header{};
    header.PortId = options.wdiPortId;
    header.TransactionId = nextTransactionId_++;
    std::memcpy(buffer.data(), &header, sizeof(header));
    if (!tlvs.empty()) std::memcpy(buffer.data() + sizeof(header), tlvs.data(), tlvs.size());

    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = 1;
    request.Header.Size = (USHORT)sizeof(request);
    request.RequestType = options.type;
    request.PortNumber = options.ndisPort;
    request.RequestId = (PVOID)(nextRequestId_++);
    request.DATA.METHOD_INFORMATION.Oid = oid;
    request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.data();
    // All ones means no override. Any other value replaces the true length, so a test can announce
    // a length that differs from the message.
    request.DATA.METHOD_INFORMATION.InputBufferLength =
        options.inputOverride != 0xFFFFFFFFu ? options.inputOverride : (ULONG)messageLength;
    request.DATA.METHOD_INFORMATION.OutputBufferLength = options.outputCapacity;

    MINIPORT_OID_REQUEST* entry = options.direct ? reg_.miniport.DirectOidRequestHandler : reg_.miniport.OidRequestHandler;
    if (dump_ != nullptr) {
        const char* type = options.type == NdisRequestMethod        ? "method"
                           : options.type == NdisRequestQueryInformation ? "query"
                           : options.type == NdisRequestSetInformation   ? "set"
                                                                         : "other";
        dump_->Request(oid, WdiDump::Header{header.TransactionId, header.PortId, (uint32_t)header.Status}, options.ndisPort, type,
                       options.direct, tlvs);
    }
    // The driver gets the request once it has done what the last one (or
    // the last indication) set going at this instant: the same state every run.
    ossim::Settle();
    // Read after Settle, so that work left from earlier isn't charged to this request.
    const int64_t sentAt = ossim::Now100ns();
    result.status = entry(adapterContext_, &request);
    const int64_t returnedAfter = ossim::Now100ns() - sentAt;
    // A task's return is only checked against the limit; its recorded timing comes from
    // WaitTaskComplete. Any other request is finished on return, so it is recorded here under the
    // tighter of the two limits.
    if (task) {
        Judge(oid, "returned", returnedAfter, kRequestReturnLimit100ns, false);
    } else {
        Judge(oid, "returned", returnedAfter, std::min(kRequestReturnLimit100ns, MessageBudget100ns(oid)), true);
    }
    std::memcpy(&result.header, buffer.data(), sizeof(result.header));
    result.bytesWritten = request.DATA.METHOD_INFORMATION.BytesWritten;
    result.bytesNeeded = request.DATA.METHOD_INFORMATION.BytesNeeded;
    result.transactionId = header.TransactionId;
    result.requestId = request.RequestId;
    // A count that covers no more than the header, or runs past the buffer, leaves the reply
    // empty, though bytesWritten still shows it. With the 16-byte header, a count of 40 gives 24
    // reply bytes.
    if (result.bytesWritten > sizeof(WDI_MESSAGE_HEADER) && result.bytesWritten <= buffer.size()) {
        result.reply.assign(buffer.begin() + sizeof(WDI_MESSAGE_HEADER), buffer.begin() + result.bytesWritten);
    }
    if (dump_ != nullptr) {
        dump_->Reply(oid, (uint32_t)result.status,
                     WdiDump::Header{result.header.TransactionId, result.header.PortId, (uint32_t)result.header.Status},
                     result.bytesWritten, result.bytesNeeded, result.reply);
    }
    // Only an accepted task is awaited. When a second one was allowed, the first stays the
    // outstanding one.
    if (task && result.status == NDIS_STATUS_SUCCESS && !outstandingTask_.has_value()) {
        outstandingTask_ = Outstanding{oid, header.TransactionId, sentAt, std::nullopt};
    }
    return result;
}

RequestResult SimHost::Send(ULONG oid, const WDI_TLV_MESSAGE* message, const void* record,
                            const RequestOptions& options) {
    std::vector<uint8_t> tlvs;
    if (message != nullptr && record != nullptr) {
        WDI_TLV_CONTEXT ctx{0, wdiInit_.WdiVersion, 0};
        ULONG needed = 0;
        // The first call has no buffer and only yields the size; the second fills it. With no
        // message or record, just the header is sent.
        WdiTlvGenerateMessage(message, record, &ctx, nullptr, 0, &needed);
        tlvs.resize(needed);
        if (WdiTlvGenerateMessage(message, record, &ctx, tlvs.data(), needed, &needed) != NDIS_STATUS_SUCCESS) {
            ossim::AddReport("host", std::string("could not generate ") + message->Name);
        }
    }
    return SendRaw(oid, tlvs, options);
}

RequestResult SimHost::Abort(ULONG oid, ULONG transactionId, USHORT portId, const RequestOptions& options) {
    // The time is noted before the abort is sent, so a completion that arrives during the send is
    // already measured from it. A repeated abort keeps the first time, and one naming another task
    // leaves this task's timing alone.
    if (outstandingTask_ && outstandingTask_->oid == oid && outstandingTask_->transactionId == transactionId &&
        !outstandingTask_->abortedAt100ns) {
        outstandingTask_->abortedAt100ns = ossim::Now100ns();
    }
    WDI_ABORT_TASK_PARAMETERS abort{};
    abort.Cancel.OriginalTaskOid = oid;
    abort.Cancel.OriginalTransactionId = transactionId;
    abort.Cancel.OriginalPortId = portId;
    return Send(OID_WDI_ABORT_TASK, &g_WdiMsgAbortTask, &abort, options);
}

// Returns a copy, so the caller can walk it while new indications arrive.
std::vector<IndicationRecord> SimHost::Indications() const {
    std::lock_guard<std::mutex> g(lock_);
    return records_;
}

// Numbering starts again at 0, so an `after` index taken earlier no longer fits.
void SimHost::ClearIndications() {
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
}

void SimHost::ClearIndicationsKeeping(const IndicationRecord& keep) {
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
    records_.push_back(keep);
    // Renumbered to match its new index.
    records_.back().sequence = 0;
}

// A count taken before an action can be passed to WaitFor as `after`, which then skips older
// indications.
size_t SimHost::IndicationCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return records_.size();
}

std::optional<IndicationRecord> SimHost::WaitFor(NDIS_STATUS statusCode, int64_t timeout100ns, size_t after) {
    // The end is fixed once, so unrelated indications that wake the loop don't lengthen the wait.
    // The records are searched before the time is checked, so even a zero timeout finds one
    // already there.
    int64_t deadline = ossim::Now100ns() + timeout100ns;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            for (size_t i = after; i < records_.size(); ++i) {
                if (records_[i].statusCode == statusCode) return records_[i];
            }
        }
        int64_t left = deadline - ossim::Now100ns();
        if (left <= 0) return std::nullopt;
        LARGE_INTEGER timeout;
        // A negative value means a relative time in 100 ns units: two seconds are -20000000.
        timeout.QuadPart = -left;
        if (KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, &timeout) == STATUS_POSSIBLE_DEADLOCK) {
            // Nothing else can run: the indication will never come.
            return std::nullopt;
        }
    }
}

// Lateness of this OID then goes to the expected list and not to the reports. The reason must not
// be empty, because an empty text counts as no allowance. A second call replaces the reason.
void SimHost::AllowOverBudget(ULONG oid, const std::string& why) {
    std::lock_guard<std::mutex> g(lock_);
    allowed_[oid] = why;
}

std::vector<std::string> SimHost::ExpectedLate() const {
    std::lock_guard<std::mutex> g(lock_);
    return expectedLate_;
}

std::map<ULONG, SimHost::MessageTiming> SimHost::Timings() const {
    std::lock_guard<std::mutex> g(lock_);
    return timings_;
}

void SimHost::Judge(ULONG oid, const char* what, int64_t took100ns, int64_t limit100ns, bool record) {
    std::string allowed;
    // A time equal to the limit is still on time.
    bool over = took100ns > limit100ns;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Counted before the allowance is looked up, so the timings show an allowed overrun too.
        if (record) {
            MessageTiming& t = timings_[oid];
            t.count++;
            t.slowest100ns = std::max(t.slowest100ns, took100ns);
            if (over) t.overBudget++;
        }
        if (!over) return;
        auto it = allowed_.find(oid);
        if (it != allowed_.end()) allowed = it->second;
    }
    const char* name = OidName(oid);
    char text[200];
    // Dividing by 1e7 turns 100 ns units into seconds: 25000000 prints as 2.500.
    std::snprintf(text, sizeof(text), "%s (0x%08X) %s after %.3f s, past the host's %.3f s", name ? name : "OID",
                  (unsigned)oid, what, took100ns / 1e7, limit100ns / 1e7);
    if (!allowed.empty()) {
        // Taken anew, since the first lock ended with its block; std::mutex can't be locked twice
        // by one thread.
        std::lock_guard<std::mutex> g(lock_);
        expectedLate_.push_back(std::string(text) + " (the test expects it: " + allowed + ")");
        return;
    }
    ossim::AddReport("host", text);
}

// Returns the completion of the outstanding task, or nullopt when there is none, when time runs
// out or when nothing can run any more. Whichever way the wait ends, the task is no longer
// outstanding.
std::optional<IndicationRecord> SimHost::WaitTaskComplete(int64_t extraWait100ns) {
    if (!outstandingTask_.has_value()) return std::nullopt;
    const Outstanding task = *outstandingTask_;
    const ULONG txn = task.transactionId;
    // Counted from the sending, not from this call, so time the test spent in between is used up
    // already.
    int64_t deadline = task.sentAt100ns + kTaskHangLimit100ns;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(lock_);
            for (const auto& r : records_) {
                // The transaction id alone isn't enough: the upper half of the status code must be
                // 0x4005 as well. 0x40050012 passes the mask, 0x40060012 doesn't.
                if (r.header.TransactionId == txn && (((ULONG)r.statusCode) & 0xFFFF0000u) == 0x40050000u) {
                    // Copied before the unlock, because `r` refers into a vector that a new
                    // indication may move. The unlock has to precede Judge, which takes the same
                    // lock.
                    IndicationRecord done = r;
                    g.unlock();
                    outstandingTask_.reset();
                    const std::optional<int64_t> aborted = task.abortedAt100ns;
                    // A task the host aborted answers to the abort's limit only.
                    if (aborted) {
                        Judge(task.oid, "completed after its abort", done.time100ns - *aborted, kAbortLimit100ns,
                              false);
                    } else {
                        Judge(task.oid, "completed", done.time100ns - task.sentAt100ns, MessageBudget100ns(task.oid),
                              true);
                    }
                    return done;
                }
            }
        }
        // An abort shortens the wait: its task completes within the abort's limit.
        if (outstandingTask_->abortedAt100ns) {
            // The minimum means an abort can only bring the deadline forward, never push it back.
            deadline = std::min(deadline, *outstandingTask_->abortedAt100ns + kAbortLimit100ns);
        }
        // The extra wait only prolongs the waiting. A completion found in that time is still
        // judged by its arrival time against the normal limit.
        int64_t left = deadline + extraWait100ns - ossim::Now100ns();
        bool never = false;
        if (left > 0) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -left;
            never = KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, &timeout) == STATUS_POSSIBLE_DEADLOCK;
            // Also taken after a timeout, so the records are searched once more and a completion
            // that came at the last moment still counts.
            if (!never) continue;
        }
        // Forgotten on failure too, so the next task isn't reported as a second one.
        outstandingTask_.reset();
        const char* name = OidName(task.oid);
        const std::string text = std::string(name ? name : "task") + " (transaction id " + std::to_string(txn) + ")" +
                                 (never ? " can never complete" : " did not complete within the host's hang limit");
        std::string allowed;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = allowed_.find(task.oid);
            if (it != allowed_.end()) allowed = it->second;
        }
        if (!allowed.empty()) {
            std::lock_guard<std::mutex> g(lock_);
            expectedLate_.push_back(text + " (the test expects it: " + allowed + ")");
        } else {
            ossim::AddReport("host", text);
        }
        return std::nullopt;
    }
}

// `out` must be the record type that `message` describes, as the pointer carries no type to check.
NDIS_STATUS SimHost::Decode(const IndicationRecord& rec, const WDI_TLV_MESSAGE* message, void* out) {
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    return WdiTlvParseMessage(message, (ULONG)rec.tlvs.size(), rec.tlvs.data(), &ctx, out);
}

}  // namespace sim
