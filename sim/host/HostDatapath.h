// The simulated WDI host's data path: the host side of TAL TxRx.
//
// At initialisation the host gives the driver its table of data upcalls and
// keeps the driver's 24 data handlers.  Transmit: the test queues frames
// (one NET_BUFFER per buffer given) and asks the driver to send; the driver
// dequeues them through the dequeue upcall and hands each list back through
// the transfer-complete upcall, which the host counts per list.  Receive:
// the driver's receive indication makes the host pull the queued chain with
// the get-MPDUs handler at once and give it back with the return-frames
// handler (or hold it, as a slow host does).  Pause and restart of the
// host's transmit, peers created and deleted, injected frames (given back
// at once through the TAL send-complete handler) and flush confirmations
// are recorded.
//
// The upcalls may come from any driver thread; every record is under one
// mutex that is never held while the host calls into the driver.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "os/kernel.h"
#include "os/ndis_miniport.h"
#include "os/ndis_nbl.h"
#include "os/wdi_datapath.h"

namespace sim {

// One list the driver indicated, as the host found it.
struct ReceivedFrame {
    NDIS_PORT_NUMBER port = 0;         // the indication's extended TID (the port number)
    ULONG chainCount = 0;              // lists of the chain it was pulled with
    size_t chain = 0;                  // which pull (0-based)
    std::vector<uint8_t> bytes;        // what its NET_BUFFER describes
    uintptr_t ieee8021q = 0;           // the 802.1Q information value
    NDIS_HANDLE source = nullptr;      // its source handle
    bool hasContext = false;           // media-specific information present
    std::vector<uint8_t> context;      // the 48-byte receive context
    bool hadMetadata = false;          // the driver linked the host's frame metadata to it
    PNET_BUFFER_LIST list = nullptr;
};

struct RxIndicationRecord {
    ULONG level = 0;
    WDI_PEER_ID peer = 0;
    WDI_EXTENDED_TID tid = 0;
    bool throttle = false;             // a throttle record came with it
    ULONG maxNbls = 0;
    ULONG morePending = 0;
    NDIS_STATUS answer = 0;
    size_t pulledLists = 0;            // lists the host pulled for it
};

struct TxCompletionRecord {
    PNET_BUFFER_LIST list = nullptr;
    NDIS_STATUS upcallStatus = 0;      // the status the upcall carried
    NDIS_STATUS listStatus = 0;        // the list's own status
};

struct TxPauseRecord {
    bool pause = false;                // false: restart
    WDI_PORT_ID port = 0;
    WDI_PEER_ID peer = 0;
    ULONG tidMask = 0;
    ULONG reason = 0;
};

struct PeerRecord {
    bool created = false;              // false: deleted
    WDI_PORT_ID port = 0;
    WDI_PEER_ID peer = 0;
    std::array<uint8_t, 6> address{};
};

struct InjectRecord {
    WDI_PORT_ID port = 0;
    WDI_PEER_ID peer = 0;
    WDI_EXTENDED_TID tid = 0;
    std::array<BOOLEAN, 4> flags{};
    ULONG dataLength = 0;              // what its NET_BUFFER described
    NDIS_HANDLE pool = nullptr;
};

class HostDatapath {
public:
    // The NDIS flags every list the host sends carries.
    static constexpr ULONG kSendFlags = 0x00000001u;

    HostDatapath();
    ~HostDatapath();
    HostDatapath(const HostDatapath&) = delete;
    HostDatapath& operator=(const HostDatapath&) = delete;

    // ---- lifetime ----
    // Initialises the driver's data path for the adapter and starts its
    // receive descriptors (handler 16).
    NDIS_STATUS Initialize(MINIPORT_WDI_TAL_TXRX_INITIALIZE* init, NDIS_HANDLE adapterContext);
    // Handler 17, then the driver's de-initialise.
    void Deinitialize(MINIPORT_WDI_TAL_TXRX_DEINITIALIZE* deinit);
    bool Ready() const { return ready_; }
    NDIS_HANDLE DataContext() const { return context_; }
    const NDIS_MINIPORT_WDI_DATA_HANDLERS& Handlers() const { return handlers_.table; }
    // The 204 bytes the driver wrote for its handler table.
    std::vector<uint8_t> HandlerBytes() const;
    ULONG InitValue() const { return initValue_; }
    USHORT RxTargetValue() const { return rxTargetValue_; }
    NDIS_STATUS RxTargetStatus() const { return rxTargetStatus_; }
    const NDIS_WDI_DATA_API& Api() const { return api_; }

    // ---- transmit ----
    // A frame of one NET_BUFFER per buffer, queued for the driver to dequeue.
    PNET_BUFFER_LIST Queue(const std::vector<std::vector<uint8_t>>& netBuffers);
    // The same, with a send context (the list's media-specific information)
    // carrying the exemption action `exemption` (1 always, 2 when no
    // key-mapping key is in place), as the host sends its 802.1X frames.
    PNET_BUFFER_LIST QueueExempt(const std::vector<std::vector<uint8_t>>& netBuffers, uint16_t exemption);
    // The same frame, kept by the host but not queued.
    PNET_BUFFER_LIST Make(const std::vector<std::vector<uint8_t>>& netBuffers);
    // A frame queued with WMM value `wmm` in its 802.1Q information that
    // the host forgets once the driver gives it back (a long run keeps no
    // memory per frame); the pointer is not valid after the completion.
    PNET_BUFFER_LIST QueueTransient(std::vector<uint8_t> bytes, unsigned wmm);
    // Transient frames given to the driver and not yet given back.
    size_t TransientOutstanding() const;
    // Called (on the driver's thread, without the host's lock) with each
    // list the host pulls, recorded or not: its bytes and the indication's TID.
    using ReceiveObserver = std::function<void(const std::vector<uint8_t>& bytes, WDI_EXTENDED_TID tid)>;
    void SetReceiveObserver(ReceiveObserver observer);
    // Queues again a list the host made and the driver has given back.
    void Requeue(PNET_BUFFER_LIST list);
    // Frees a list the host made and the driver has given back (a long run
    // of new frames keeps no memory); the list is not used again.
    void Release(PNET_BUFFER_LIST list);
    // The driver's send handler for (port, peer, TID).
    void Send(WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid);
    size_t Queued() const;
    std::vector<TxCompletionRecord> Completions() const;
    // The completion records from index `from` on (a long run reads only what is new).
    std::vector<TxCompletionRecord> CompletionsSince(size_t from) const;
    size_t CompletionRecords() const;
    size_t CompletionsOf(PNET_BUFFER_LIST list) const;
    std::vector<TxPauseRecord> Pauses() const;
    std::vector<InjectRecord> Injected() const;
    // The credit the driver offered with its last dequeue.
    USHORT LastCredit() const;

    // ---- peers ----
    std::vector<PeerRecord> PeerEvents() const;

    // ---- long runs (benchmarks) ----
    // Off: received lists and transfer completions are only counted (no
    // copy of the bytes, no record, no owner check) and frame metadata is
    // reused, so a run of millions of frames keeps no memory.  On by default.
    void SetRecording(bool on);
    size_t ReceivedCount() const;      // lists pulled, recorded or not
    size_t CompletedCount() const;     // lists given back by transfer complete, recorded or not
    size_t FailedCount() const;        // of those, lists whose own status was not success

    // Between the cycles of a long run, with nothing in flight: forgets the
    // received lists, completions, indications, pauses, injected frames and
    // peer events, and the frames the driver gave back (their pointers go
    // stale); the counts start again at 0.  False, and nothing forgotten,
    // while frames are queued or with the driver.
    bool ForgetRecords();
    // What the forgotten records held, over every ForgetRecords of the run:
    // the frames received and their bytes, and the transfer completions.
    struct Forgotten {
        uint64_t receivedFrames = 0;
        uint64_t receivedBytes = 0;
        uint64_t completed = 0;
    };
    Forgotten ForgottenTotals() const;

    // ---- receive ----
    std::vector<ReceivedFrame> Received() const;
    // The recorded lists from index `from` on, and how many are recorded.
    std::vector<ReceivedFrame> ReceivedSince(size_t from) const;
    size_t ReceivedRecords() const;
    // Waits on the machine's clock until lists pulled reach more than
    // `count` (ReceivedCount), at most `timeout100ns`; whether they did.
    bool WaitReceivedBeyond(size_t count, int64_t timeout100ns);
    // Waits on the machine's clock until the driver gave `list` back, at
    // most `timeout100ns`; whether it did.
    bool WaitCompletionOf(PNET_BUFFER_LIST list, int64_t timeout100ns);
    std::vector<RxIndicationRecord> RxIndications() const;
    size_t ReceiveIndications() const;
    // While set, indications are answered STATUS_NDIS_PAUSED and nothing is pulled.
    void AnswerPaused(bool paused);
    void HoldReceives(bool hold);
    size_t ReturnHeldReceives(size_t max = SIZE_MAX);
    size_t HeldReceives() const;
    // The driver's receive handlers.
    NDIS_STATUS StopReceive(WDI_PORT_ID port);
    void RestartReceive(WDI_PORT_ID port);
    void ResumeReceive();
    void FlushReceive(WDI_PORT_ID port);
    // Pulls one chain of (peer, TID) and gives it back at once; its length.
    size_t Pull(WDI_PEER_ID peer, WDI_EXTENDED_TID tid);
    size_t FlushConfirms() const;
    // Frame metadata the host allocated for the driver and not yet freed.
    size_t MetadataOutstanding() const;
    // The next `n` metadata allocations succeed, the ones after fail
    // (SIZE_MAX: none fails).
    void FailMetadataAfter(size_t n);

private:
    struct HostFrame;
    static HostDatapath* From(NDIS_HANDLE h) { return (HostDatapath*)h; }
    static void KQ_API Dequeue(NDIS_HANDLE h, ULONG quantum, UCHAR maxFrames, USHORT credit, PNET_BUFFER_LIST* frames);
    static void KQ_API TransferComplete(NDIS_HANDLE h, NDIS_STATUS status, PNET_BUFFER_LIST frames);
    static void KQ_API SendPause(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG tidMask, ULONG reason);
    static void KQ_API SendRestart(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG tidMask, ULONG reason);
    static void KQ_API Inject(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid,
                              PNET_BUFFER_LIST frame, BOOLEAN a, BOOLEAN b, BOOLEAN c, BOOLEAN d);
    static void KQ_API RxIndication(NDIS_HANDLE h, ULONG level, WDI_PEER_ID peer, WDI_EXTENDED_TID tid,
                                    PWDI_RX_THROTTLE_PARAMS throttle, NDIS_STATUS* status);
    static void KQ_API RxFlushConfirm(NDIS_HANDLE h);
    static void KQ_API PeerCreate(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, const UCHAR* address);
    static void KQ_API PeerDelete(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, NDIS_STATUS* status);
    static PWDI_FRAME_METADATA KQ_API AllocateMetadata(NDIS_HANDLE h);
    static void KQ_API FreeMetadata(NDIS_HANDLE h, PWDI_FRAME_METADATA md);
    size_t PullAndRecord(WDI_PEER_ID peer, WDI_EXTENDED_TID tid, bool allowHold);

    struct HandlerBuffer {
        NDIS_MINIPORT_WDI_DATA_HANDLERS table;
        uint8_t rest[WDI_DATA_HANDLERS_BUFFER_SIZE - sizeof(NDIS_MINIPORT_WDI_DATA_HANDLERS)];
    };
    NDIS_WDI_DATA_API api_{};
    HandlerBuffer handlers_{};
    NDIS_HANDLE adapter_ = nullptr;
    NDIS_HANDLE context_ = nullptr;
    bool ready_ = false;
    ULONG initValue_ = 0;
    USHORT rxTargetValue_ = 0;
    NDIS_STATUS rxTargetStatus_ = 0;

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<HostFrame>> frames_;   // every frame the host made
    std::unordered_set<PNET_BUFFER_LIST> lists_;        // their lists
    std::unordered_map<PNET_BUFFER_LIST, std::unique_ptr<HostFrame>> transient_;
    std::mutex observerMu_;
    ReceiveObserver observer_;
    std::vector<PNET_BUFFER_LIST> queue_;                // waiting for the driver
    std::vector<TxCompletionRecord> completions_;
    std::vector<TxPauseRecord> pauses_;
    std::vector<InjectRecord> injected_;
    std::vector<PeerRecord> peers_;
    USHORT lastCredit_ = 0;
    std::vector<ReceivedFrame> received_;
    std::vector<RxIndicationRecord> indications_;
    size_t pulls_ = 0;
    bool answerPaused_ = false;
    bool hold_ = false;
    std::vector<PNET_BUFFER_LIST> held_;
    size_t flushConfirms_ = 0;
    // The frame metadata has its own small lock: the driver allocates and
    // frees one per received list, and the host's own lock is not needed
    // for that.
    struct MetadataLock {
        std::atomic<bool> taken{false};
        void lock() {
            while (taken.exchange(true, std::memory_order_acquire)) {
                while (taken.load(std::memory_order_relaxed)) std::this_thread::yield();
            }
        }
        void unlock() { taken.store(false, std::memory_order_release); }
    };
    mutable MetadataLock metadataLock_;
    size_t metadataOutstanding_ = 0;        // metadataLock_
    size_t metadataLeft_ = SIZE_MAX;        // metadataLock_
    bool keepSpareMetadata_ = false;        // metadataLock_: !recording_
    bool recording_ = true;
    size_t receivedCount_ = 0;
    Forgotten forgotten_;   // under lock_
    size_t completedCount_ = 0;
    size_t failedCount_ = 0;
    std::vector<PWDI_FRAME_METADATA> spareMetadata_;   // metadataLock_: freed while not recording
    KEVENT pulled_{};                                  // set after each pull
    KEVENT completed_{};                               // set after each transfer complete
    void RecordCompletions(NDIS_STATUS status, PNET_BUFFER_LIST frames);
};

}  // namespace sim
