// The KQ5210 as the device layer sees it over PCI Express: configuration
// space, a register file keyed by BAR offset, the six DMA ring engines and
// the receive-side injection that the firmware model and tests use.
//
// The model runs one thread ("kq5210") that moves descriptors when the driver
// rings a doorbell with descriptors behind it, returns receive buffers while
// something waits for them, or something is injected, and raises the
// interrupt line when a pass has nothing more to move and (status & enable)
// is non-zero.  Its lock is never held while it calls out (interrupt, hooks),
// so hooks may inject.  The interrupt's DPC then runs on os/'s DPC thread
// while this one goes on, as a chip does beside the processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/kernel.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "ossim/timed.h"
#include "sim/chip/Kq5210TxRate.h"

namespace sim {

class Kq5210Download;
class Kq5210Diag;

// Identity and register map shared with the driver's bus code.
constexpr uint16_t kKqVendorId = 0x1FAE;
constexpr uint16_t kKqDeviceId = 0x5210;

namespace kqreg {
constexpr uint32_t kIntStatus = 0x4200;
constexpr uint32_t kIntEnable = 0x4204;
constexpr uint32_t kWpdmaGloCfg = 0x4208;
constexpr uint32_t kMcuSignal = 0x41F0;
constexpr uint32_t kPdmaReset = 0x4100;         // 0x50000100: bit 4 resets the ring pointers
constexpr uint32_t kDeepSleepKeep = 0x40A8;     // 0x500000A8 bits 5-7
constexpr uint32_t kDmaBusy = 0x4168;           // 0x50000168 bits 1, 2
constexpr uint32_t kSleepReq = 0x4154;          // 0x50000154 bit 0 request, bit 16 ack
constexpr uint32_t kSleepProtect = 0xC0B4;      // 0x820680B4 bits 16-19
constexpr uint32_t kOwn = 0x7000;
constexpr uint32_t kRemap = 0x2504;             // 0x80000504
constexpr uint32_t kWindow = 0x80000;
constexpr uint32_t kTxRingBase = 0x4300;        // + 16 * hardware ring
constexpr uint32_t kRxRingBase = 0x4400;        // + 16 * ring
constexpr uint32_t kCfgDriverOwn = 0x484;       // configuration space
}  // namespace kqreg

// What the chip writes into a received frame's descriptor and groups.  The
// old BuildRxFrame(frame, type, flag) form gives the bare 16-byte descriptor.
struct RxMeta {
    uint8_t type = 2;              // DW0 bits 29-31
    uint8_t flag = 0;              // DW0 bits 16-19
    uint8_t channel = 0;           // DW1 bits 8-15
    // 0: from the channel (above 14 is 5 GHz); 1 2.4 GHz, 2 5 GHz.  Written
    // into receive-vector byte 3; the driver takes the band from the channel.
    uint8_t band = 0;
    bool rxVector = true;          // group 3
    int8_t rssi0 = -50;            // dBm, as RCPI in receive-vector byte 12
    int8_t rssi1 = -50;            // byte 13
    uint8_t phyMode = 1;           // receive-vector byte 0: 0 CCK, 1 OFDM, 2 HT, 4 VHT
    uint8_t rate = 0;              // byte 1: rate index or MCS
    uint8_t bandwidth = 0;         // byte 2: 0 20, 1 40, 2 80 MHz
    uint8_t rxv14 = 0, rxv15 = 0;  // bytes 14, 15
    uint8_t wlanIndex = 0xFF;      // DW2 bits 0-7
    uint8_t bssidIndex = 15;       // DW1 bits 26-31 (15: none of the chip's BSSes)
    uint8_t tid = 0;               // DW2 bits 8-11
    uint8_t keyIndex = 0;          // DW1 bits 6-7
    uint8_t secMode = 0;           // DW2 bits 12-15
    uint8_t amsdu = 0;             // DW1 bits 24-25
    bool unicastToMe = false;      // DW1 bit 1
    bool groupFromAddress = true;  // DW1 bit 2 (multicast) / 3 (broadcast) from address 1
    bool padding = false;          // DW1 bit 22: two bytes before the header
    bool hasPn = false;            // group 1
    uint64_t pn = 0;
    bool group2 = false, group4 = false;
    uint32_t dw1 = 0, dw2 = 0, dw3 = 0;   // further bits (errors, wake flags), OR-ed in
};

class Kq5210 : public ossim::DeviceModel {
public:
    using RxMeta = sim::RxMeta;
    struct TxRecord {
        int ring = 0;                // driver ring number 0..3
        std::vector<uint8_t> bytes;  // what the descriptor covered
        // Data rings: the frame fetched through the payload descriptor.
        std::vector<uint8_t> frame;
        uint16_t token = 0;
        uint8_t queueIndex = 0;
        // Management ring: held back by FaultLateManagement with its
        // transmit-done event.
        bool late = false;
        int64_t lateDelay100ns = 0;
        std::vector<uint8_t> lateEvent;
        // Its transmit-done waits for the air (SetAirTransmitWithStatus).
        uint8_t airStatusId = 0;
    };
    using CommandHook = std::function<void(Kq5210&, const TxRecord&)>;

    explicit Kq5210(const ossim::SlotResources& resources = ossim::SlotResources());
    ~Kq5210() override;
    NDIS_HANDLE Slot() const { return slot_; }
    // The chip in `slot` (nullptr: none, or not a KQ5210).
    static Kq5210* FromSlot(NDIS_HANDLE slot);

    // ---- firmware -----------------------------------------------------------------------
    // The chip's side of the firmware download with the images the build
    // ships: made and hooked onto the command rings on first use, with the
    // chip identity (0x5210, revision 0) and a ROM waiting for its firmware
    // (sync value 1).  Its fault injection is the download's own.
    Kq5210Download& Firmware();
    // The runtime firmware's diagnostics commands (made with Firmware()).
    Kq5210Diag& Diagnostics();
    bool HasFirmware();

    // ossim::DeviceModel
    uint32_t ConfigRead32(uint32_t offset) override;
    void ConfigWrite32(uint32_t offset, uint32_t value) override;
    uint32_t MmioRead32(uint32_t barOffset) override;
    void MmioWrite32(uint32_t barOffset, uint32_t value) override;
    // A buffer freed while an enabled ring engine still points at it (its
    // descriptor block, or a receive buffer one of its descriptors holds)
    // files a "dma" report: the chip could write into freed memory.
    void CommonBufferFreeing(uint64_t busAddress, uint32_t length) override;

    // ---- direct register file access (tests) ------------------------------------
    uint32_t Peek(uint32_t barOffset);
    // Sets a register as the chip sees it (ring registers included, the DMA index too).
    void Poke(uint32_t barOffset, uint32_t value);
    uint32_t PeekConfig(uint32_t offset);
    // Chip address a window access (remap base + window offset) last reached.
    uint32_t LastWindowChipAddress();
    uint32_t PeekChip(uint32_t chipAddress);     // registers reached through the window
    void PokeChip(uint32_t chipAddress, uint32_t value);
    // A register by its chip address, where the driver's bus address map
    // puts it (a BAR offset, else behind the window).
    void SetChipRegister(uint32_t chipAddress, uint32_t value);
    uint32_t ChipRegister(uint32_t chipAddress);
    // Sets interrupt status bits (and raises the line when enabled).
    void SetIntStatus(uint32_t bits);
    void SignalFirmware(uint32_t mcuBits);       // bits 2-5 of 0x41F0 and status bit 29

    // ---- ownership ------------------------------------------------------------------
    void SetFirmwareOwn(bool fwOwn);
    bool FirmwareOwn();
    // Latency between the configuration-space request and own bit 0 clearing;
    // negative: never (refused).
    void SetDriverOwnLatencyUs(int64_t us);
    void SetAcceptFirmwareOwn(bool accept);
    uint32_t DriverOwnRequests();                // writes of 2 to config 0x484

    // ---- rings --------------------------------------------------------------------------
    // Transmissions seen so far (taken: the list is emptied).
    std::vector<TxRecord> TakeTx();
    // Off: transmissions are not kept for TakeTx (a long run keeps no
    // memory per frame).  On by default.
    void SetTxRecording(bool on);
    size_t TxCount();
    // Between the cycles of a long run: forgets the transmit record kept
    // since the last TakeTx.
    void ForgetTx();
    // Every hook sees every command and download record (rings 2 and 3), in the
    // order added.  SetCommandHook replaces them all (nullptr: none).
    void SetCommandHook(CommandHook hook);
    void AddCommandHook(CommandHook hook);
    // Queues a buffer for receive ring `ring` (0 frames, 1 events and reports):
    // `content` starts with its receive descriptor.  A buffer longer than the
    // descriptor's 16-bit length can say (kMaxRxBufferBytes) is dropped and
    // counted (RxDroppedTooLong).
    static constexpr size_t kMaxRxBufferBytes = 0xFFFF;
    void InjectRx(int ring, std::vector<uint8_t> content);
    // Queues several buffers at once, (ring, content) in order: the engine
    // moves them all in one pass, so they reach the driver with one interrupt.
    void InjectRxTogether(std::vector<std::pair<int, std::vector<uint8_t>>> buffers);
    uint64_t RxDroppedTooLong();
    // Builders of well-formed receive buffers.
    static std::vector<uint8_t> BuildEvent(uint8_t eventId, uint8_t seq, const std::vector<uint8_t>& payload,
                                           uint8_t statusOrExtId = 0);
    static std::vector<uint8_t> BuildRxFrame(const std::vector<uint8_t>& frame, uint8_t type = 2, uint8_t flag = 0);
    static std::vector<uint8_t> BuildRxFrame(const std::vector<uint8_t>& frame, const RxMeta& meta);
    // Management frames the driver sends on TX ring 2 (recorded with `frame`
    // set, not handed to the command hooks) go to this hook with the channel
    // the chip is tuned to.  Called outside the model's lock.
    using AirTransmit = std::function<void(const std::vector<uint8_t>& frame80211, uint8_t channel)>;
    void SetAirTransmit(AirTransmit hook);
    // The same with the rate the frame's descriptor fixes (Kq5210TxRate.h).
    struct AirFrame {
        std::vector<uint8_t> frame;
        TxRate rate;
    };
    using AirFrameTransmit = std::function<void(const AirFrame& frame, uint8_t channel)>;
    void SetAirFrameTransmit(AirFrameTransmit hook);
    // With this hook set, a management frame sent with a transmit-status id
    // goes to it instead of the one above, and its transmit-done event is
    // the hook's to report (ReportTxDone) once the air has acknowledged the
    // frame or the firmware gave up on it.  Without it (or with the
    // unacknowledged or late faults) the event comes at once, as above.
    using AirTransmitWithStatus = std::function<void(const AirFrame& frame, uint8_t channel, uint8_t statusId)>;
    void SetAirTransmitWithStatus(AirTransmitWithStatus hook);
    // Queues the transmit-done event (0x0F) of status id `statusId`: status
    // 0 acknowledged, 1 not.
    void ReportTxDone(uint8_t statusId, uint8_t status);
    void SetAirChannel(uint8_t channel);
    uint8_t AirChannel();
    // Data frames from TX rings 0 and 1 reach the same air hook as 802.11
    // frames: the chip reads the 32-byte transmit descriptor in front of
    // each, drops the 2 padding bytes that follow a QoS control field when
    // the descriptor's header-padding bit (DW1 bit 17) says so, and hands the
    // frame to the data cipher when the descriptor's protected bit (DW3
    // bit 1) is set.  The cipher (the chip's key table, keyed by the
    // descriptor's WLAN index, DW1 bits 0-7) turns the plain frame into
    // what goes on the air; without one a protected frame is not sent.
    struct DataTxInfo {
        uint8_t wlanIndex = 0;
        uint8_t tid = 0;
        uint8_t queueIndex = 0;
        bool protectedFrame = false;
        bool noAck = false;
        std::vector<uint8_t> txd;    // the 32-byte transmit descriptor
    };
    using DataTxCipher = std::function<bool(std::vector<uint8_t>& frame80211, const DataTxInfo& info)>;
    void SetDataTxCipher(DataTxCipher cipher);
    // A management frame the driver sends with the protected bit set (a
    // robust frame of a PMF link) goes through this hook; false: not sent.
    using MgmtTxCipher = std::function<bool(std::vector<uint8_t>& frame80211)>;
    void SetMgmtTxCipher(MgmtTxCipher cipher);
    // Called on the writer's thread, after the write, for each write of a TX
    // ring's CPU index (the doorbell): a test acts at a set point inside
    // the driver's transmit pass.  The driver may hold its ring lock.
    using DoorbellObserver = std::function<void(uint32_t ring, uint32_t cpuIndex)>;
    void SetDoorbellObserver(DoorbellObserver observer);
    // Data frames dropped on the way to the air (protected without a cipher,
    // or a descriptor that does not describe the frame).
    uint64_t DataTxDropped();
    // Transmit-free report: format 1 entries {token, queue index << 11}.
    static std::vector<uint8_t> BuildTxFreeReport(const std::vector<std::pair<uint16_t, uint8_t>>& entries);
    // Sends a transmit-free report for every data transmission not yet
    // reported (the ones a hold kept back).
    void ReportFreedTokens();
    // Data tokens the chip has freed but not yet reported (held back).
    size_t UnreportedTokens();
    size_t PendingRx(int ring);
    // Waits (on the machine's clock) until the model has nothing to do.
    bool WaitIdle(int ms = 2000);

    // ---- fault injection (each records that it fired) -----------------------------------
    // The chip reports every data buffer it has sent in a transmit-free
    // report on RX ring 1 in the same pass.  While held, the firmware keeps
    // the freed tokens back (a test plays the reports with
    // ReportFreedTokens); lifting the hold reports what was kept.
    void FaultHoldTxFree(bool on);
    void FaultAllOnes(bool on);                  // surprise removal: everything reads all ones
    // Register reads the chip answers from the hook instead: true takes
    // `*value`, false the register's own.  Called under the model's lock (it
    // must not call back into the model); nullptr removes it.
    using ReadOverride = std::function<bool(uint32_t offset, uint32_t* value)>;
    void FaultReadOverride(ReadOverride hook);
    // Surprise removal at a chosen point: after `accesses` more register
    // reads and writes the chip reads all ones (0: at once).
    int FaultRemoveAfterAccesses(uint64_t accesses);
    // Register reads and writes since the model was made (the points such a
    // removal can hit).
    uint64_t MmioAccesses();
    // Reads of the interrupt status register since the model was made, and
    // those of them that found a cause pending: a benchmark's view of how
    // often the driver's handler polls the chip and how soon a poll finds
    // new work.
    struct StatusReads {
        uint64_t reads = 0;
        uint64_t pending = 0;
    };
    StatusReads IntStatusReads();
    // The next `count` descriptors of `ring` (tx 0..3 = driver ring, rx 4, 5) get no DMA-done bit.
    int FaultWithholdDmaDone(int ringId, int count);
    // The next received buffer on `ring` reports `length` instead of its size.
    int FaultRxLength(int ring, uint32_t length);
    // A deep-sleep cycle loses the ring registers and the keep bits.
    int FaultLoseStateOnSleep();
    // The next `reads` reads of 0x50000154 with the request set show no acknowledgement.
    int FaultSleepProtectNoAck(int reads);
    // The next `count` runtime commands (TX ring 3) with command id `cid`
    // are taken off the ring but reach no command hook: the firmware stays
    // silent on them.
    int FaultSilentCommand(uint8_t cid, int count = 1);
    // The next `count` management frames sent with a transmit-status id
    // are reported not acknowledged (status 1) instead of acknowledged.
    int FaultUnacknowledged(int count = 1);
    // The next `count` management frames of `subtype` sent with a
    // transmit-status id reach the air, and their transmit-done event the
    // driver, `delay100ns` later, while the other rings go on: a frame the
    // firmware queued behind the medium.
    int FaultLateManagement(uint8_t subtype, int count, int64_t delay100ns);
    int FaultFired(int id);
    // Fault ids armed and never fired (a test fails on these).
    std::vector<std::string> UnfiredFaults();
    // Forgets every fault, fired or not (a fuzz input's faults end with it).
    void ClearFaults();

    // ---- deep sleep ------------------------------------------------------------------------
    void DeepSleepCycle();                       // enter and leave deep sleep once

private:
    struct Fault {
        std::string what;
        int ringId = -1;
        int remaining = 0;
        uint32_t value = 0;
        int fired = 0;
        int64_t delay100ns = 0;
    };
    // The ring indices are the hot registers: reads of either index and
    // the transmit doorbell (a TX ring's CPU index) take no model lock;
    // every other write of them is made under it.  The engine stores the
    // DMA index (release) after the descriptors it covers are done.
    struct Ring {
        uint32_t base = 0, count = 0;
        std::atomic<uint32_t> cpu{0}, dma{0};
        void Clear() {
            base = count = 0;
            cpu.store(0);
            dma.store(0);
        }
    };
    Ring& TxRingLocked(uint32_t hw);
    bool RegLocked(uint32_t off, uint32_t** reg);
    void Run();
    struct AirOut {
        AirFrame air;
        uint8_t statusId = 0;   // non-zero: the air decides its transmit-done
    };
    bool StepLocked(std::vector<TxRecord>* commands, std::vector<AirOut>* air);
    bool TxStepLocked(int driverRing, uint32_t hw);
    bool RxStepLocked(int ring);
    bool FaultHitLocked(const char* what, int ringId, Fault** out);
    void DropSilencedLocked(std::vector<TxRecord>* commands);
    void MaybeRaise();
    void Wake();

    NDIS_HANDLE slot_ = nullptr;
    std::mutex mu_;
    std::map<uint32_t, uint32_t> regs_;      // plain registers by BAR offset
    std::map<uint32_t, uint32_t> chipRegs_;  // reached through the remap window
    std::map<uint32_t, uint32_t> config_;
    Ring tx_[16];                            // by hardware ring
    Ring rx_[2];
    // Written under mu_; read without it by a plain status read (the driver's
    // re-poll loop reads it up to 254 times an interrupt), so atomic: a read
    // sees every ring write the engine made before it set the bit.
    std::atomic<uint32_t> intStatus_{0};
    uint32_t intEnable_ = 0;
    uint32_t lastWindowChip_ = 0;
    bool fwOwn_ = false;
    bool acceptFwOwn_ = true;
    int64_t driverOwnLatency100ns_ = 0;
    int64_t driverOwnAt_ = -1;               // interrupt time when bit 0 clears
    uint32_t driverOwnRequests_ = 0;
    bool allOnes_ = false;
    std::atomic<uint64_t> mmioAccesses_{0};
    std::atomic<uint64_t> statusReads_{0}, statusPending_{0};
    int64_t removeAfter_ = -1;       // accesses left before a planned removal, -1 none
    int removeFault_ = -1;
    // Neither removed nor a removal counted down nor a read override: the
    // ring index registers and the interrupt status are served without the
    // lock.  Set under it with what it follows.
    std::atomic<bool> plain_{true};
    ReadOverride readOverride_;
    // WPDMA_GLO_CFG bit 0 (the transmit engine fetches), as in regs_.
    std::atomic<bool> txDmaOn_{false};
    std::atomic<bool> doorbellObserved_{false};
    std::mutex observerMu_;
    DoorbellObserver doorbellObserver_;
    void DoorbellWritten(uint32_t off, uint32_t value);
    void CountAccessLocked();
    void UpdatePlainLocked();
    void GloCfgWrittenLocked();
    // Ring index registers: the ring, the field (0x8 CPU, 0xC DMA); nullptr else.
    Ring* IndexRegister(uint32_t off, uint32_t* field);
    std::deque<std::vector<uint8_t>> rxQueue_[2];
    uint64_t rxDroppedTooLong_ = 0;
    std::vector<TxRecord> tx_seen_;
    std::vector<std::pair<uint16_t, uint8_t>> unreported_;
    std::vector<CommandHook> hooks_;
    AirFrameTransmit air_;
    AirTransmitWithStatus airStatus_;
    DataTxCipher dataCipher_;
    MgmtTxCipher mgmtCipher_;
    bool holdTxFree_ = false;
    bool txRecording_ = true;
    void QueueTxFreeLocked();
    uint64_t dataTxDropped_ = 0;
    // The 802.11 frame of a data transmission, or empty when it goes nowhere.
    std::vector<uint8_t> DataFrameToAirLocked(const TxRecord& rec);
    uint8_t airChannel_ = 1;
    std::map<int, Fault> faults_;
    int nextFault_ = 1;
    // A pass is owed: set (then the event) by whatever gives the engine
    // work, cleared by the engine when a pass starts; a setter that finds
    // it set leaves the event alone, the pass to come sees its work.
    std::atomic<bool> pending_{false};
    bool busy_ = false;              // a pass runs or is owed (under the lock)
    bool stop_ = false;
    std::unique_ptr<Kq5210Download> firmware_;
    std::unique_ptr<Kq5210Diag> diag_;
    KEVENT wake_;
    ossim::Thread thread_;
    // Frames FaultLateManagement held, released to the air by the next pass.
    std::vector<AirFrame> lateReleased_;
    // Last: its callbacks (which lock mu_) stop before the rest goes.
    std::unique_ptr<ossim::TimedEvents> late_;
};

// A runtime firmware command as the command ring carries it: whole (its
// length word matches), marked as a runtime command, on ring 3.  Its id,
// sequence number and the payload after the 64-byte header.
struct RuntimeCommand {
    uint8_t id = 0;
    uint8_t seq = 0;
    const uint8_t* payload = nullptr;
    size_t size = 0;
};
bool ParseRuntimeCommand(const Kq5210::TxRecord& rec, RuntimeCommand* out);

}  // namespace sim
