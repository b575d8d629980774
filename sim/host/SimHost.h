// The simulated WDI host: plays the operating system's WDI component.  It
// loads the driver (DriverEntry), calls the entry points the driver
// registered (allocate, open, close, free; OID and direct OID requests;
// reset; PnP; shutdown; unload), provides the WDI init parameters with the
// open- and close-complete callbacks, encodes tasks and properties with our
// TLV generator, and records every indication as a decoded record that
// tests wait for with bounded waits on the virtual clock.
//
// One host per test, used from the test's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/kernel.h"
#include "os/ndis_miniport.h"
#include "os/ndis_nbl.h"
#include "os/wdi.h"
#include "os/wdi_caps.h"
#include "ossim/wdi.h"
#include "sim/host/HostDatapath.h"
#include "sim/host/WdiDump.h"

namespace sim {

struct IndicationRecord {
    NDIS_STATUS statusCode = 0;
    NDIS_HANDLE source = nullptr;      // the indication's source handle (the adapter block)
    PVOID requestId = nullptr;
    ULONG portNumber = 0;
    WDI_MESSAGE_HEADER header{};
    std::vector<uint8_t> tlvs;         // the bytes after the header
    size_t sequence = 0;               // order of arrival
    int64_t time100ns = 0;             // virtual time of arrival
    HANDLE thread = nullptr;           // the thread that raised it
};

struct RequestResult {
    NDIS_STATUS status = 0;            // what the OID entry returned
    WDI_MESSAGE_HEADER header{};       // the header after the call
    std::vector<uint8_t> reply;        // bytes written after the header
    UINT bytesWritten = 0;
    UINT bytesNeeded = 0;
    ULONG transactionId = 0;
    PVOID requestId = nullptr;
};

struct RequestOptions {
    bool direct = false;
    NDIS_PORT_NUMBER ndisPort = 0;
    USHORT wdiPortId = 0;
    NDIS_REQUEST_TYPE type = NdisRequestMethod;
    ULONG outputCapacity = 4096;       // bytes of the information buffer
    ULONG inputOverride = 0xFFFFFFFFu; // input length other than the message's (0xFFFFFFFF: none)
    bool allowSecondTask = false;      // send even while a task is outstanding
};

class SimHost {
public:
    SimHost();
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // ---- lifecycle ----
    // Puts a device in the host's slot: the slot handle becomes the
    // miniport adapter handle and its resource list goes with allocate.  A
    // KQ5210 in the slot gets its firmware side (Kq5210::Firmware) and the
    // firmware folder becomes the build's (fwimage::BuildFirmwareFolder)
    // unless one is set already.
    void AttachDevice(NDIS_HANDLE slot);
    NDIS_HANDLE MiniportHandle() const { return handle_; }
    NTSTATUS Load();
    NDIS_STATUS Allocate();
    NDIS_STATUS Open();
    NDIS_STATUS Close();
    void Free();
    // Unloads the driver; returns the number of pool tags still allocated
    // (each also filed as a "leak" report by ossim::CheckLeaks).
    int Unload();
    NDIS_STATUS Reset(BOOLEAN* addressingReset);
    // The WDI host's post-pause and post-restart calls of the data path.
    NDIS_STATUS Pause();
    NDIS_STATUS Restart();
    void PnpEvent(NDIS_DEVICE_PNP_EVENT event);
    void Shutdown();

    const ossim::WdiRegistration& Registration() const { return reg_; }
    NDIS_HANDLE AdapterContext() const { return adapterContext_; }
    const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES& Attributes() const { return attributes_; }
    int OpenCompleteCalls() const { return openCompleteCalls_; }
    NDIS_STATUS LastCloseCompleteStatus() const { return closeCompleteStatus_; }
    int CloseCompleteCalls() const { return closeCompleteCalls_; }
    ULONG WdiVersion() const { return wdiInit_.WdiVersion; }
    void SetWdiVersion(ULONG v) { wdiInit_.WdiVersion = v; }

    // ---- messages ----
    // A raw message: the header (port id, transaction id filled in) and TLVs.
    RequestResult SendRaw(ULONG oid, const std::vector<uint8_t>& tlvs, const RequestOptions& options = {});
    // A message whose TLVs our generator builds from a parsed record.
    RequestResult Send(ULONG oid, const WDI_TLV_MESSAGE* message, const void* record,
                       const RequestOptions& options = {});
    // ABORT_TASK of (oid, transaction id, port id).
    RequestResult Abort(ULONG oid, ULONG transactionId, USHORT portId, const RequestOptions& options = {});

    // ---- indications ----
    std::vector<IndicationRecord> Indications() const;
    size_t IndicationCount() const;
    void ClearIndications();
    // The same, keeping `keep` as the one record (its sequence 0).
    void ClearIndicationsKeeping(const IndicationRecord& keep);
    // Waits for an indication with `statusCode` arriving after `after`
    // records (0: any), at most `timeout100ns` of virtual time.
    std::optional<IndicationRecord> WaitFor(NDIS_STATUS statusCode, int64_t timeout100ns, size_t after = 0);
    // Waits for the completion of the outstanding task (its transaction id)
    // until the host's hang limit, 30 s after the request (or 1 s after an
    // abort of it), and `extraWait100ns` more.
    std::optional<IndicationRecord> WaitTaskComplete(int64_t extraWait100ns = 0);

    // ---- the host's clock (HostContract.h) ----
    // Every request that returns later than 10 s (a property or the abort:
    // later than its budget), every task completed later than its budget or
    // not by the hang limit, and every aborted task completed later than 1 s
    // after the abort is filed as a "host" report: it fails the test.  A test
    // that injects a fault making messages of `oid` late or hang says so
    // here, with why; from then on those are only noted (ExpectedLate).
    void AllowOverBudget(ULONG oid, const std::string& why);
    std::vector<std::string> ExpectedLate() const;
    struct MessageTiming {
        size_t count = 0;             // requests returned, or tasks completed
        int64_t slowest100ns = 0;     // a property's return, a task's completion
        size_t overBudget = 0;        // of those, past the budget (allowed or not)
    };
    // Per OID, since the host was made.
    std::map<ULONG, MessageTiming> Timings() const;
    bool TaskOutstanding() const { return outstandingTask_.has_value(); }
    void ForgetOutstandingTask() { outstandingTask_.reset(); }

    // ---- the data path ----
    // Open() initialises the adapter's WDI data path and Close()
    // de-initialises it first; frames move through it (HostDatapath.h).
    HostDatapath& Datapath() { return datapath_; }
    // Lists the host pulled after the driver's receive indications, in order.
    std::vector<ReceivedFrame> Received() const { return datapath_.Received(); }
    // Chains pulled.
    size_t ReceiveIndications() const { return datapath_.ReceiveIndications(); }
    // While held, pulled lists stay with the host (as a host that is slow
    // to return them); otherwise each chain goes back to the driver at once.
    void HoldReceives(bool hold) { datapath_.HoldReceives(hold); }
    // Gives back up to `max` held lists (oldest first); returns how many.
    size_t ReturnHeldReceives(size_t max = SIZE_MAX) { return datapath_.ReturnHeldReceives(max); }
    size_t HeldReceives() const { return datapath_.HeldReceives(); }

    // ---- the message dump ----
    // Every request, its reply and every indication from now on also go to
    // `dump` (nullptr: none).  The dump must outlive its use here.
    void SetDump(WdiDump* dump) { dump_ = dump; }
    // The dump every host made from now on starts with (nullptr: none): a
    // test program run to carry a conformance scenario dumps each of its
    // hosts' messages to one file.  Set before any host is made.
    static void SetProcessDump(WdiDump* dump);

    // Decodes a record's TLVs with our parser.
    static NDIS_STATUS Decode(const IndicationRecord& rec, const WDI_TLV_MESSAGE* message, void* out);

    // ---- adapter capabilities ----
    // Like the system's WDI host, Open() asks a freshly opened adapter for
    // its capabilities (OID_WDI_GET_ADAPTER_CAPABILITIES) and keeps what our
    // parser read from the reply.  A reply the driver called good that does
    // not parse (or lacks a required TLV) is filed as a "host" report.
    NDIS_STATUS QueryCapabilities();
    // NULL until a query succeeded; freed by the next query or the host.
    const WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* Capabilities() const { return caps_.get(); }
    NDIS_STATUS CapabilitiesQueryStatus() const { return capsQueryStatus_; }
    NDIS_STATUS CapabilitiesParseStatus() const { return capsParseStatus_; }
    const std::vector<uint8_t>& CapabilityTlvs() const { return capsTlvs_; }

private:
    static void KQ_API OpenComplete(NDIS_HANDLE handle, NDIS_STATUS status);
    static void KQ_API CloseComplete(NDIS_HANDLE handle, NDIS_STATUS status);
    void OnIndication(NDIS_HANDLE handle, const NDIS_STATUS_INDICATION& indication);
    void Refresh() { reg_ = ossim::GetWdiRegistration(); }

    static SimHost* FromHandle(NDIS_HANDLE handle);
    WdiDump* dump_ = nullptr;
    NDIS_HANDLE handle_ = nullptr;     // the miniport adapter handle given out
    bool setFirmwareFolder_ = false;   // the host chose the firmware folder (cleared when it goes)
    DRIVER_OBJECT driverObject_{};
    UNICODE_STRING registryPath_{};
    ossim::WdiRegistration reg_;
    NDIS_MINIPORT_INIT_PARAMETERS initParams_{};
    NDIS_WDI_INIT_PARAMETERS wdiInit_{};
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes_{};
    NDIS_HANDLE adapterContext_ = nullptr;
    int openCompleteCalls_ = 0;
    int closeCompleteCalls_ = 0;
    NDIS_STATUS closeCompleteStatus_ = 0;
    ULONG nextTransactionId_ = 1;
    uintptr_t nextRequestId_ = 0x1000;
    struct Outstanding {
        ULONG oid;
        ULONG transactionId;
        int64_t sentAt100ns;
        std::optional<int64_t> abortedAt100ns;
    };
    std::optional<Outstanding> outstandingTask_;
    // Judges one message's time against `limit`: records it, and files a
    // report (or, when the test allowed it, a trace) when it is past it.
    void Judge(ULONG oid, const char* what, int64_t took100ns, int64_t limit100ns, bool record);
    // Under lock_ (the host's thread writes, a test may read from another):
    std::map<ULONG, std::string> allowed_;        // AllowOverBudget
    std::map<ULONG, MessageTiming> timings_;
    std::vector<std::string> expectedLate_;

    struct CapsFree {
        void operator()(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* caps) const;
    };
    std::unique_ptr<WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, CapsFree> caps_;
    NDIS_STATUS capsQueryStatus_ = NDIS_STATUS_FAILURE;
    NDIS_STATUS capsParseStatus_ = NDIS_STATUS_FAILURE;
    std::vector<uint8_t> capsTlvs_;

    HostDatapath datapath_;
    mutable std::mutex lock_;
    std::vector<IndicationRecord> records_;
    KEVENT arrived_{};
};

// Appends one TLV {16-bit type, 16-bit length, value} to `out`.
void AppendTlv(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& value);

// TRUE when the OID is a WDI task (it completes by an indication).
bool IsWdiTaskOid(ULONG oid);

}  // namespace sim
