// The simulated WDI host's data path (see HostDatapath.h).
#include "sim/host/HostDatapath.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ossim/control.h"
#include "ossim/nbl.h"

namespace sim {

// A frame the host sends: the list, its NET_BUFFERs, their MDLs and bytes.
struct HostDatapath::HostFrame {
    // The address of this member is what the driver sees and what frames_, lists_ and transient_
    // are searched by. The frame is held through a unique_ptr, so the address stays the same when
    // those containers change.
    NET_BUFFER_LIST list{};
    std::vector<NET_BUFFER> nbs;
    std::vector<MDL> mdls;
    std::vector<std::vector<uint8_t>> data;
    // The list's info slot points at these bytes, so the vector must not be resized once that
    // pointer is set.
    std::vector<uint8_t> sendContext;   // empty: none
};

HostDatapath::HostDatapath() {
    api_.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    api_.Header.Revision = 1;
    api_.Header.Size = (USHORT)sizeof(api_);
    // The callbacks are static; each gets the handle given to the driver in Initialize, which is
    // this object, and turns it back with From.
    api_.TxDequeueIndication = &HostDatapath::Dequeue;
    api_.TxTransferCompleteIndication = &HostDatapath::TransferComplete;
    api_.TxSendPauseIndication = &HostDatapath::SendPause;
    api_.TxSendRestartIndication = &HostDatapath::SendRestart;
    api_.TxInjectFrameIndication = &HostDatapath::Inject;
    api_.RxInorderDataIndication = &HostDatapath::RxIndication;
    api_.RxFlushConfirm = &HostDatapath::RxFlushConfirm;
    api_.PeerCreateIndication = &HostDatapath::PeerCreate;
    api_.PeerDeleteIndication = &HostDatapath::PeerDelete;
    api_.AllocateWiFiFrameMetaData = &HostDatapath::AllocateMetadata;
    api_.FreeWiFiFrameMetaData = &HostDatapath::FreeMetadata;
    // Synchronization events reset themselves when a wait is satisfied, so the waiters below look
    // at their condition again after each wake-up.
    KeInitializeEvent(&pulled_, SynchronizationEvent, FALSE);
    KeInitializeEvent(&completed_, SynchronizationEvent, FALSE);
}

HostDatapath::~HostDatapath() {
    // Only the blocks kept for reuse are deleted here; a block the driver has out is not in this
    // list.
    for (PWDI_FRAME_METADATA md : spareMetadata_) delete md;
}

void HostDatapath::SetRecording(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    recording_ = on;
    // Taken while lock_ is held. The metadata functions take this lock alone, so there is no
    // opposite order to deadlock with; a change there has to keep it so.
    std::lock_guard<MetadataLock> m(metadataLock_);
    // With recording off, freed metadata blocks are kept for reuse, which saves an allocation per
    // frame in long runs.
    keepSpareMetadata_ = !on;
}

bool HostDatapath::WaitReceivedBeyond(size_t count, int64_t timeout100ns) {
    const int64_t deadline = ossim::Now100ns() + timeout100ns;
    for (;;) {
        // Checked before each wait, so a pull that came before the call, or between two waits, is
        // not missed.
        if (ReceivedCount() > count) return true;
        const int64_t left = deadline - ossim::Now100ns();
        if (left <= 0) return false;
        LARGE_INTEGER timeout;
        // A negative value is a time relative to now, in units of 100 ns. A wait that times out
        // goes round once more and ends at the check above.
        timeout.QuadPart = -left;
        // This status ends the waiting at once, with a last look at the count, instead of looping
        // until the deadline.
        if (KeWaitForSingleObject(&pulled_, Executive, KernelMode, FALSE, &timeout) == STATUS_POSSIBLE_DEADLOCK) {
            return ReceivedCount() > count;
        }
    }
}

size_t HostDatapath::ReceivedCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return receivedCount_;
}

size_t HostDatapath::CompletedCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return completedCount_;
}

size_t HostDatapath::FailedCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return failedCount_;
}

NDIS_STATUS HostDatapath::Initialize(MINIPORT_WDI_TAL_TXRX_INITIALIZE* init, NDIS_HANDLE adapterContext) {
    if (init == nullptr) return NDIS_STATUS_FAILURE;
    std::memset(&handlers_, 0xCC, sizeof(handlers_));   // what the driver leaves unwritten shows
    adapter_ = adapterContext;
    context_ = nullptr;
    initValue_ = 0;
    // The callback table must be complete by now, as the driver gets it here together with this
    // object as the handle for its calls. In return it fills the handler table and the context
    // that is passed to its handlers.
    NDIS_STATUS status = init(adapterContext, (NDIS_HANDLE)this, &api_, &context_, &handlers_.table, &initValue_);
    ready_ = status == NDIS_STATUS_SUCCESS;
    if (ready_ && handlers_.table.RxTargetDescInitHandler != nullptr) {
        rxTargetStatus_ = handlers_.table.RxTargetDescInitHandler(context_, nullptr, &rxTargetValue_);
    }
    return status;
}

void HostDatapath::Deinitialize(MINIPORT_WDI_TAL_TXRX_DEINITIALIZE* deinit) {
    // Does nothing unless Initialize succeeded, and makes a second call harmless.
    if (!ready_) return;
    // Undone in the reverse order of Initialize: the receive descriptor goes while the driver's
    // context still exists.
    if (handlers_.table.RxTargetDescDeInitHandler != nullptr) handlers_.table.RxTargetDescDeInitHandler(context_);
    if (deinit != nullptr) deinit(adapter_);
    ready_ = false;
    std::lock_guard<std::mutex> g(lock_);
    if (!queue_.empty()) {
        // Frames the driver never fetched are reported and unlinked. Those made by Make stay owned
        // by frames_.
        ossim::AddReport("host", std::to_string(queue_.size()) + " frame(s) still queued at data-path de-initialise");
        queue_.clear();
    }
}

std::vector<uint8_t> HostDatapath::HandlerBytes() const {
    // The raw bytes of the table; where the driver wrote nothing, the 0xCC fill is still visible.
    const uint8_t* p = (const uint8_t*)&handlers_;
    return std::vector<uint8_t>(p, p + sizeof(handlers_));
}

// ---- transmit ---------------------------------------------------------------------------------------------
PNET_BUFFER_LIST HostDatapath::Queue(const std::vector<std::vector<uint8_t>>& netBuffers) {
    // Make takes lock_ itself and the mutex is not recursive, so it has to run before the lock
    // below.
    PNET_BUFFER_LIST l = Make(netBuffers);
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(l);
    return l;
}

PNET_BUFFER_LIST HostDatapath::QueueExempt(const std::vector<std::vector<uint8_t>>& netBuffers, uint16_t exemption) {
    PNET_BUFFER_LIST l = Make(netBuffers);
    std::lock_guard<std::mutex> g(lock_);
    HostFrame* f = frames_.back().get();
    // {object header: type, revision, size}, the exemption action, then
    // the rest of the context zero.
    f->sendContext.assign(16, 0);
    f->sendContext[0] = NDIS_OBJECT_TYPE_DEFAULT;
    f->sendContext[1] = 1;
    f->sendContext[2] = (uint8_t)f->sendContext.size();
    // The exemption is stored low byte first: a value of 1 gives the bytes 01 00 at offsets 4 and
    // 5.
    f->sendContext[4] = (uint8_t)exemption;
    f->sendContext[5] = (uint8_t)(exemption >> 8);
    NET_BUFFER_LIST_INFO(l, MediaSpecificInformation) = f->sendContext.data();
    queue_.push_back(l);
    return l;
}

PNET_BUFFER_LIST HostDatapath::Make(const std::vector<std::vector<uint8_t>>& netBuffers) {
    auto f = std::make_unique<HostFrame>();
    // The bytes are copied, so the caller's buffers need not outlive the send.
    f->data = netBuffers;
    // Both arrays get their full size before any address in them is taken; growing them later
    // would leave the chain and the MDL pointers dangling.
    f->nbs.resize(netBuffers.size());
    f->mdls.resize(netBuffers.size());
    for (size_t i = 0; i < netBuffers.size(); i++) {
        MDL& m = f->mdls[i];
        MmInitializeMdl(&m, f->data[i].data(), f->data[i].size());
        MmBuildMdlForNonPagedPool(&m);
        NET_BUFFER& nb = f->nbs[i];
        nb.MdlChain = &m;
        nb.CurrentMdl = &m;
        nb.DataLength = (ULONG)f->data[i].size();
        nb.Next = i + 1 < netBuffers.size() ? &f->nbs[i + 1] : nullptr;
    }
    // With no buffers given, the list is still made, with an empty chain.
    f->list.FirstNetBuffer = f->nbs.empty() ? nullptr : &f->nbs[0];
    f->list.NblFlags = kSendFlags;
    PNET_BUFFER_LIST l = &f->list;
    std::lock_guard<std::mutex> g(lock_);
    frames_.push_back(std::move(f));
    // Remembered so that a completion can be told from one for a list the host never made.
    lists_.insert(l);
    return l;
}

// Builds a frame that lives only until its completion: it is owned by transient_ and enters
// neither frames_ nor lists_, so a long run does not pile up memory. Its completion is counted but
// leaves no record, and the returned pointer is dead once the driver has completed it.
PNET_BUFFER_LIST HostDatapath::QueueTransient(std::vector<uint8_t> bytes, unsigned wmm) {
    auto f = std::make_unique<HostFrame>();
    f->data.push_back(std::move(bytes));
    f->nbs.resize(1);
    f->mdls.resize(1);
    MmInitializeMdl(&f->mdls[0], f->data[0].data(), f->data[0].size());
    MmBuildMdlForNonPagedPool(&f->mdls[0]);
    f->nbs[0].MdlChain = &f->mdls[0];
    f->nbs[0].CurrentMdl = &f->mdls[0];
    f->nbs[0].DataLength = (ULONG)f->data[0].size();
    f->list.FirstNetBuffer = &f->nbs[0];
    f->list.NblFlags = kSendFlags;
    NDIS_NET_BUFFER_LIST_8021Q_INFO q;
    q.Value = nullptr;
    // Only the low four bits are kept, so 0x16 becomes priority 6. The whole value is cleared
    // first, which leaves the other tag fields zero.
    q.WLanTagHeader.WMMInfo = wmm & 0xF;
    NET_BUFFER_LIST_INFO(&f->list, Ieee8021QNetBufferListInfo) = q.Value;
    PNET_BUFFER_LIST l = &f->list;
    std::lock_guard<std::mutex> g(lock_);
    // Entered under the same lock as the queue, so the driver cannot fetch and complete the list
    // before its owner is registered.
    transient_.emplace(l, std::move(f));
    queue_.push_back(l);
    return l;
}

bool HostDatapath::ForgetRecords() {
    std::lock_guard<std::mutex> g(lock_);
    // Refuses while anything may still be in use: frames queued, transient ones out, receives
    // held, or recorded frames without a completion. The last test compares counts, one completion
    // per frame; a frame completed with recording off has no record and so counts as still out.
    if (!queue_.empty() || !transient_.empty() || !held_.empty() || completions_.size() != frames_.size()) return false;
    // The totals are carried over before the records go, so they still cover the whole run.
    forgotten_.receivedFrames += received_.size();
    for (const auto& f : received_) forgotten_.receivedBytes += f.bytes.size();
    forgotten_.completed += completedCount_;
    received_.clear();
    receivedCount_ = 0;   // the counts index the records: they start again with them
    completedCount_ = 0;
    failedCount_ = 0;
    completions_.clear();
    indications_.clear();
    pauses_.clear();
    injected_.clear();
    peers_.clear();
    // This frees the frames themselves, so list pointers handed out by Queue or QueueExempt must
    // not be used after it.
    frames_.clear();
    lists_.clear();
    return true;
}

HostDatapath::Forgotten HostDatapath::ForgottenTotals() const {
    std::lock_guard<std::mutex> g(lock_);
    return forgotten_;
}

size_t HostDatapath::TransientOutstanding() const {
    std::lock_guard<std::mutex> g(lock_);
    return transient_.size();
}

void HostDatapath::SetReceiveObserver(ReceiveObserver observer) {
    // The observer has a lock of its own. It runs without lock_ held, so it may call the accessors
    // here, but it must not set another observer, which would wait on this same lock.
    std::lock_guard<std::mutex> g(observerMu_);
    observer_ = std::move(observer);
}

void HostDatapath::Requeue(PNET_BUFFER_LIST list) {
    if (list == nullptr) return;
    // The link may still lead into the chain of the earlier send, so it is cut before the list is
    // queued again.
    list->Next = nullptr;
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(list);
}

void HostDatapath::Send(WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid) {
    if (handlers_.table.TxDataSendHandler == nullptr) return;
    // Called without lock_, because the driver may call back into Dequeue before it returns, and
    // Dequeue takes that lock. The frames themselves are not passed along.
    handlers_.table.TxDataSendHandler(context_, port, peer, tid, 0, 0, 0);
}

size_t HostDatapath::Queued() const {
    std::lock_guard<std::mutex> g(lock_);
    return queue_.size();
}

void KQ_API HostDatapath::Dequeue(NDIS_HANDLE h, ULONG quantum, UCHAR maxFrames, USHORT credit,
                                  PNET_BUFFER_LIST* frames) {
    HostDatapath* self = From(h);
    *frames = nullptr;
    std::lock_guard<std::mutex> g(self->lock_);
    self->lastCredit_ = credit;
    PNET_BUFFER_LIST head = nullptr;
    PNET_BUFFER_LIST tail = nullptr;
    size_t taken = 0;
    uint64_t bytes = 0;
    // Lists leave in the order they were queued, up to the smallest of queue length, frame limit
    // and credit. A credit of 0 takes nothing.
    while (taken < self->queue_.size() && taken < maxFrames && taken < credit) {
        PNET_BUFFER_LIST l = self->queue_[taken];
        uint64_t len = 0;
        for (PNET_BUFFER nb = l->FirstNetBuffer; nb != nullptr; nb = nb->Next) len += nb->DataLength;
        // The first list goes even when it alone exceeds the quantum, or it would block the queue
        // for good. With a quantum of 3000, two lists of 1500 bytes are taken and a third waits; a
        // single one of 4000 still goes.
        if (taken > 0 && bytes + len > quantum) break;
        bytes += len;
        l->Next = nullptr;
        if (tail == nullptr) head = l;
        else tail->Next = l;
        tail = l;
        taken++;
    }
    // Removed from the queue only; the memory stays owned by frames_ or transient_ until it is
    // released or completed.
    self->queue_.erase(self->queue_.begin(), self->queue_.begin() + (ptrdiff_t)taken);
    *frames = head;
}

void HostDatapath::Release(PNET_BUFFER_LIST list) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        // Looks through frames_ only, so a transient list is left alone. The memory is freed here,
        // so the driver must be done with the list; a completion that came later would be reported
        // as one for an unknown list.
        if (&(*it)->list == list) {
            lists_.erase(list);
            frames_.erase(it);
            return;
        }
    }
}

void KQ_API HostDatapath::TransferComplete(NDIS_HANDLE h, NDIS_STATUS status, PNET_BUFFER_LIST frames) {
    HostDatapath* self = From(h);
    // Recorded before the event is set, so a woken waiter finds the completion.
    self->RecordCompletions(status, frames);
    // Still set, it has no waiter to wake: a waiter looks at the completions
    // before it waits, and its wait clears it (the driver completes frame by
    // frame, and the scheduler's lock is not for every one of them).
    if (KeReadStateEvent(&self->completed_) == 0) KeSetEvent(&self->completed_, 0, FALSE);
}

bool HostDatapath::WaitCompletionOf(PNET_BUFFER_LIST list, int64_t timeout100ns) {
    const int64_t deadline = ossim::Now100ns() + timeout100ns;
    for (;;) {
        // Looks for a record, so it needs recording switched on and a list that is not transient;
        // otherwise the wait runs to its end without finding one.
        if (CompletionsOf(list) != 0) return true;
        const int64_t left = deadline - ossim::Now100ns();
        if (left <= 0) return false;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -left;
        if (KeWaitForSingleObject(&completed_, Executive, KernelMode, FALSE, &timeout) == STATUS_POSSIBLE_DEADLOCK) {
            return CompletionsOf(list) != 0;
        }
    }
}

void HostDatapath::RecordCompletions(NDIS_STATUS status, PNET_BUFFER_LIST frames) {
    HostDatapath* self = this;
    std::lock_guard<std::mutex> g(self->lock_);
    while (frames != nullptr) {
        // Read before anything else, as erasing a transient frame frees the list that holds the
        // link.
        PNET_BUFFER_LIST next = frames->Next;
        self->completedCount_++;
        // Failure is judged by each list's own status, not by the one passed for the whole call;
        // the record keeps both.
        if (frames->Status != NDIS_STATUS_SUCCESS) self->failedCount_++;
        auto transient = self->transient_.find(frames);
        if (transient != self->transient_.end()) {
            self->transient_.erase(transient);
            frames = next;
            continue;
        }
        // With recording off only the counters move, and the list is unlinked without a check or a
        // record.
        if (!self->recording_) {
            frames->Next = nullptr;
            frames = next;
            continue;
        }
        // An unknown list is reported and then recorded like the others.
        if (self->lists_.count(frames) == 0) ossim::AddReport("host", "transfer complete of a list the host never sent");
        self->completions_.push_back({frames, status, frames->Status});
        frames->Next = nullptr;
        frames = next;
    }
}

std::vector<TxCompletionRecord> HostDatapath::Completions() const {
    std::lock_guard<std::mutex> g(lock_);
    return completions_;
}

std::vector<TxCompletionRecord> HostDatapath::CompletionsSince(size_t from) const {
    std::lock_guard<std::mutex> g(lock_);
    // A position at or past the end gives an empty result, as happens with one kept from before
    // ForgetRecords.
    if (from >= completions_.size()) return {};
    return std::vector<TxCompletionRecord>(completions_.begin() + (ptrdiff_t)from, completions_.end());
}

size_t HostDatapath::CompletionRecords() const {
    std::lock_guard<std::mutex> g(lock_);
    return completions_.size();
}

size_t HostDatapath::CompletionsOf(PNET_BUFFER_LIST list) const {
    std::lock_guard<std::mutex> g(lock_);
    // Counts the records instead of stopping at the first, so a list completed twice shows as 2.
    return (size_t)std::count_if(completions_.begin(), completions_.end(),
                                 [list](const TxCompletionRecord& r) { return r.list == list; });
}

void KQ_API HostDatapath::SendPause(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG tidMask, ULONG reason) {
    HostDatapath* self = From(h);
    std::lock_guard<std::mutex> g(self->lock_);
    // Pauses and restarts share one list, told apart by the first field, so their order of arrival
    // can be read from it.
    self->pauses_.push_back({true, port, peer, tidMask, reason});
}

void KQ_API HostDatapath::SendRestart(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG tidMask,
                                      ULONG reason) {
    HostDatapath* self = From(h);
    std::lock_guard<std::mutex> g(self->lock_);
    self->pauses_.push_back({false, port, peer, tidMask, reason});
}

std::vector<TxPauseRecord> HostDatapath::Pauses() const {
    std::lock_guard<std::mutex> g(lock_);
    return pauses_;
}

void KQ_API HostDatapath::Inject(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid,
                                 PNET_BUFFER_LIST frame, BOOLEAN a, BOOLEAN b, BOOLEAN c, BOOLEAN d) {
    HostDatapath* self = From(h);
    {
        // The lock covers only the record and is released before the frame goes back, since the
        // driver may call in again from its completion handler.
        std::lock_guard<std::mutex> g(self->lock_);
        InjectRecord r;
        r.port = port;
        r.peer = peer;
        r.tid = tid;
        r.flags = {a, b, c, d};
        r.dataLength = frame != nullptr && frame->FirstNetBuffer != nullptr ? frame->FirstNetBuffer->DataLength : 0;
        r.pool = frame != nullptr ? frame->NdisPoolHandle : nullptr;
        self->injected_.push_back(r);
    }
    // The host sends it on and gives it back.
    if (frame != nullptr && self->handlers_.table.TxTalSendCompleteHandler != nullptr)
        self->handlers_.table.TxTalSendCompleteHandler(self->context_, frame);
}

std::vector<InjectRecord> HostDatapath::Injected() const {
    std::lock_guard<std::mutex> g(lock_);
    return injected_;
}

USHORT HostDatapath::LastCredit() const {
    std::lock_guard<std::mutex> g(lock_);
    return lastCredit_;
}

// ---- peers ------------------------------------------------------------------------------------------------
void KQ_API HostDatapath::PeerCreate(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, const UCHAR* address) {
    HostDatapath* self = From(h);
    PeerRecord r;
    r.created = true;
    r.port = port;
    r.peer = peer;
    // Without an address the record keeps its initial one.
    if (address != nullptr) std::memcpy(r.address.data(), address, 6);
    std::lock_guard<std::mutex> g(self->lock_);
    self->peers_.push_back(r);
}

void KQ_API HostDatapath::PeerDelete(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, NDIS_STATUS* status) {
    HostDatapath* self = From(h);
    PeerRecord r;
    r.port = port;
    r.peer = peer;
    {
        std::lock_guard<std::mutex> g(self->lock_);
        self->peers_.push_back(r);
    }
    // The deletion is answered at once, through the status, with nothing left pending.
    if (status != nullptr) *status = NDIS_STATUS_SUCCESS;
}

std::vector<PeerRecord> HostDatapath::PeerEvents() const {
    std::lock_guard<std::mutex> g(lock_);
    return peers_;
}

// ---- receive ------------------------------------------------------------------------------------------------
PWDI_FRAME_METADATA KQ_API HostDatapath::AllocateMetadata(NDIS_HANDLE h) {
    HostDatapath* self = From(h);
    WDI_FRAME_METADATA* md = nullptr;
    {
        std::lock_guard<MetadataLock> g(self->metadataLock_);
        // Plays a pool running dry: once the allowance is used up, the driver gets null and has to
        // cope.
        if (self->metadataLeft_ == 0) return nullptr;
        // SIZE_MAX stands for no limit and is not counted down. After FailMetadataAfter(2), two
        // allocations succeed and the third returns null.
        if (self->metadataLeft_ != SIZE_MAX) self->metadataLeft_--;
        self->metadataOutstanding_++;
        if (!self->spareMetadata_.empty()) {
            md = self->spareMetadata_.back();
            self->spareMetadata_.pop_back();
        }
    }
    if (md == nullptr) md = new WDI_FRAME_METADATA;
    std::memset(md, 0xA5, sizeof(*md));   // the driver zeroes what it relies on
    return md;
}

void KQ_API HostDatapath::FreeMetadata(NDIS_HANDLE h, PWDI_FRAME_METADATA md) {
    HostDatapath* self = From(h);
    if (md == nullptr) return;
    {
        std::lock_guard<MetadataLock> g(self->metadataLock_);
        // Freeing lowers the number outstanding but does not give back any of the allowance.
        self->metadataOutstanding_--;
        if (self->keepSpareMetadata_) {
            self->spareMetadata_.push_back(md);
            return;
        }
    }
    delete md;
}

size_t HostDatapath::MetadataOutstanding() const {
    std::lock_guard<MetadataLock> g(metadataLock_);
    return metadataOutstanding_;
}

void HostDatapath::FailMetadataAfter(size_t n) {
    std::lock_guard<MetadataLock> g(metadataLock_);
    metadataLeft_ = n;
}

size_t HostDatapath::PullAndRecord(WDI_PEER_ID peer, WDI_EXTENDED_TID tid, bool allowHold) {
    if (handlers_.table.RxGetMpdusHandler == nullptr) return 0;
    PNET_BUFFER_LIST chain = nullptr;
    // Called without lock_, as the driver may call back into this object while it builds the
    // chain.
    handlers_.table.RxGetMpdusHandler(context_, peer, tid, &chain);
    if (chain == nullptr) return 0;
    bool giveBack = true;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (PNET_BUFFER_LIST l = chain; l != nullptr; l = l->Next) n++;
        // Frames of one pull share this index, so a reader can tell which ones came up together.
        // Empty pulls have returned already and use up no index.
        size_t index = pulls_++;
        // Counted whether or not recording is on, so WaitReceivedBeyond works in both modes.
        receivedCount_ += n;
        for (PNET_BUFFER_LIST l = chain; recording_ && l != nullptr; l = l->Next) {
            ReceivedFrame f;
            f.port = tid;
            f.chainCount = (ULONG)n;
            f.chain = index;
            f.bytes = ossim::NetBufferBytes(NET_BUFFER_LIST_FIRST_NB(l));
            f.ieee8021q = (uintptr_t)NET_BUFFER_LIST_INFO(l, Ieee8021QNetBufferListInfo);
            f.source = l->SourceHandle;
            auto* ctx = (const uint8_t*)NET_BUFFER_LIST_INFO(l, MediaSpecificInformation);
            f.hasContext = ctx != nullptr;
            if (ctx != nullptr) f.context.assign(ctx, ctx + 48);
            auto* md = (PWDI_FRAME_METADATA)NET_BUFFER_LIST_MINIPORT_RESERVED(l)[0];
            // True only when the metadata points back at this very list and its receive flags are
            // zero.
            f.hadMetadata = md != nullptr && md->NetBufferList == l && md->RxFlags == 0;
            f.list = l;
            received_.push_back(std::move(f));
        }
        // Holding applies to pulls that an indication started. Held lists stay with the host until
        // ReturnHeldReceives, which lets a test keep the driver short of buffers.
        if (allowHold && hold_) {
            for (PNET_BUFFER_LIST l = chain; l != nullptr; l = l->Next) held_.push_back(l);
            giveBack = false;
        }
    }
    {
        // The observer gets copies of the bytes before the chain is given back, since the driver
        // may reuse the buffers after that.
        std::lock_guard<std::mutex> g(observerMu_);
        if (observer_) {
            for (PNET_BUFFER_LIST l = chain; l != nullptr; l = l->Next)
                observer_(ossim::NetBufferBytes(NET_BUFFER_LIST_FIRST_NB(l)), tid);
        }
    }
    if (giveBack) handlers_.table.RxReturnFramesHandler(context_, chain);
    // Set after the count was raised, so a woken waiter sees the new frames.
    KeSetEvent(&pulled_, 0, FALSE);
    return n;
}

void KQ_API HostDatapath::RxIndication(NDIS_HANDLE h, ULONG level, WDI_PEER_ID peer, WDI_EXTENDED_TID tid,
                                       PWDI_RX_THROTTLE_PARAMS throttle, NDIS_STATUS* status) {
    HostDatapath* self = From(h);
    RxIndicationRecord r;
    r.level = level;
    r.peer = peer;
    r.tid = tid;
    r.throttle = throttle != nullptr;
    if (throttle != nullptr) {
        r.maxNbls = throttle->MaxNblsToIndicate;
        r.morePending = throttle->MorePending;
    }
    bool paused;
    {
        // The flag is copied and the lock released at once, because PullAndRecord takes the same
        // lock.
        std::lock_guard<std::mutex> g(self->lock_);
        paused = self->answerPaused_;
    }
    r.answer = paused ? STATUS_NDIS_PAUSED : NDIS_STATUS_SUCCESS;
    // Push, then pull: the host takes the chain the indication announced.
    if (!paused) r.pulledLists = self->PullAndRecord(peer, tid, true);
    {
        std::lock_guard<std::mutex> g(self->lock_);
        if (self->recording_) self->indications_.push_back(r);
    }
    if (status != nullptr) *status = r.answer;
}

// A pull the host starts itself. It returns the chain at once even while receives are being held.
size_t HostDatapath::Pull(WDI_PEER_ID peer, WDI_EXTENDED_TID tid) { return PullAndRecord(peer, tid, false); }

void KQ_API HostDatapath::RxFlushConfirm(NDIS_HANDLE h) {
    HostDatapath* self = From(h);
    std::lock_guard<std::mutex> g(self->lock_);
    self->flushConfirms_++;
}

size_t HostDatapath::FlushConfirms() const {
    std::lock_guard<std::mutex> g(lock_);
    return flushConfirms_;
}

std::vector<ReceivedFrame> HostDatapath::Received() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

std::vector<ReceivedFrame> HostDatapath::ReceivedSince(size_t from) const {
    std::lock_guard<std::mutex> g(lock_);
    if (from >= received_.size()) return {};
    return std::vector<ReceivedFrame>(received_.begin() + (ptrdiff_t)from, received_.end());
}

size_t HostDatapath::ReceivedRecords() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_.size();
}

std::vector<RxIndicationRecord> HostDatapath::RxIndications() const {
    std::lock_guard<std::mutex> g(lock_);
    return indications_;
}

size_t HostDatapath::ReceiveIndications() const {
    std::lock_guard<std::mutex> g(lock_);
    // Pulls that brought frames, those made through Pull included. ForgetRecords does not reset
    // this number.
    return pulls_;
}

void HostDatapath::AnswerPaused(bool paused) {
    std::lock_guard<std::mutex> g(lock_);
    answerPaused_ = paused;
}

void HostDatapath::HoldReceives(bool hold) {
    std::lock_guard<std::mutex> g(lock_);
    // Switching this off affects later pulls only; lists already held still have to be returned.
    hold_ = hold;
}

size_t HostDatapath::HeldReceives() const {
    std::lock_guard<std::mutex> g(lock_);
    return held_.size();
}

size_t HostDatapath::ReturnHeldReceives(size_t max) {
    std::vector<PNET_BUFFER_LIST> back;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Returns the oldest lists first, and no more than are held: asking for 10 with 3 held
        // gives back 3. They are taken out under the lock, while the driver is called without it.
        size_t n = std::min(max, held_.size());
        back.assign(held_.begin(), held_.begin() + (ptrdiff_t)n);
        held_.erase(held_.begin(), held_.begin() + (ptrdiff_t)n);
    }
    // One list at a time: the chain links were the pull's.
    for (PNET_BUFFER_LIST l : back) {
        l->Next = nullptr;
        handlers_.table.RxReturnFramesHandler(context_, l);
    }
    return back.size();
}

NDIS_STATUS HostDatapath::StopReceive(WDI_PORT_ID port) {
    // Set beforehand, so the result reads as pending if the driver leaves it unwritten.
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    handlers_.table.RxStopHandler(context_, port, &status);
    return status;
}

// Like the two calls below, this goes straight to the driver without a check for a missing
// handler, so Initialize must have succeeded first.
void HostDatapath::RestartReceive(WDI_PORT_ID port) { handlers_.table.RxRestartHandler(context_, port); }
void HostDatapath::ResumeReceive() { handlers_.table.RxResumeHandler(context_); }
void HostDatapath::FlushReceive(WDI_PORT_ID port) { handlers_.table.RxFlushHandler(context_, port); }

}  // namespace sim
