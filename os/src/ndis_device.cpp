// Device objects registered by the driver, their I/O requests and the access
// check of every open (ossim/devio.h for the user-mode side).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os/ndis_device.h"
#include "ossim/control.h"
#include "ossim/devio.h"

namespace {

// Emulates the device side of a driver in user mode: registration stores a Device, and opens,
// closes and control codes become Request objects whose IRP goes to the driver's own dispatch
// routines. OpenDevice finds the device by name, checks its DACL and sends a create;
// DeviceIoControl and CloseDevice then work through the resulting DeviceFile. Dispatch puts a
// request on the live map before the driver sees it, and IoCompleteRequest takes it off and
// publishes the result, possibly later and on another thread. One State holds devices, live
// requests and fault counters under a single non-recursive lock, which is released before the
// driver's routines run.
constexpr size_t kGuardBytes = 64;
// Fill value of the guard area behind the output buffer; a changed byte there at completion means
// the driver wrote too far.
constexpr uint8_t kGuard = 0xA5;

// One bit per group, so that a caller's memberships fit in one mask and an ACE matches with a
// single AND.
enum SidKind : uint32_t { kSidSystem = 1, kSidAdmins = 2, kSidUsers = 4, kSidWorld = 8 };

struct Ace {
    bool allow;
    uint32_t rights;
    uint32_t sids;
};

struct Device {
    std::string name;    // "\Device\X"
    std::string link;    // "\DosDevices\X"
    PDRIVER_DISPATCH major[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    std::vector<uint64_t> extension;
    // Tells "no descriptor", where everyone may open, from a DACL with no entries, where nobody
    // may.
    bool hasDacl = false;
    std::vector<Ace> dacl;
    // Cleared at deregistration. Open files still hold the Device after it has left the map, and
    // this flag is how they learn that the driver must not be called any more. Guarded by the
    // State lock.
    bool registered = true;
};

struct State {
    std::mutex lock;
    std::map<NDIS_HANDLE, std::shared_ptr<Device>> devices;   // by device handle
    // The reference held here keeps a pending request alive while the driver has only the raw
    // PIRP, even if the caller has dropped its own pointer.
    std::map<PIRP, std::shared_ptr<ossim::IoRequest>> live;   // requests not yet completed
    // Registrations left until the injected failure; 0 means none is armed.
    int faultNth = 0;
    int faultId = 0;
    std::map<int, int> fired;
    uint64_t completed = 0;
};

State& S() {
    // Allocated once and never freed, so calls made during static destruction still find a valid
    // lock and maps.
    static State* s = new State();
    return *s;
}

KSPIN_LOCK g_cancelLock = 0;

// Length counts bytes, hence the division. A null string or buffer gives an empty result, which is
// how a device without a symbolic name gets an empty link.
std::string Narrow(PCUNICODE_STRING s) {
    std::string out;
    if (s == nullptr || s->Buffer == nullptr) return out;
    for (USHORT i = 0; i < s->Length / sizeof(WCHAR); ++i) out.push_back((char)(s->Buffer[i] & 0x7F));
    return out;
}

std::string Upper(std::string s) {
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// Accepts the SDDL abbreviation or the full SID. 0 means unknown and makes ParseSddl reject the
// whole string rather than skip the entry.
uint32_t SidOf(const std::string& s) {
    if (s == "SY" || s == "S-1-5-18") return kSidSystem;
    if (s == "BA" || s == "S-1-5-32-544") return kSidAdmins;
    if (s == "BU" || s == "S-1-5-32-545") return kSidUsers;
    if (s == "WD" || s == "S-1-1-0") return kSidWorld;
    return 0;
}

// Takes either a hex mask or a run of two-letter codes: "GRGW" is read as GR then GW and yields
// GENERIC_READ | GENERIC_WRITE. File rights (FA, FR, FW, FX) count as their generic counterparts.
// An odd length, an empty string or an unknown pair fails.
bool RightsOf(const std::string& s, uint32_t* rights) {
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) {
        char* end = nullptr;
        unsigned long v = strtoul(s.c_str() + 2, &end, 16);
        if (end == nullptr || *end != 0) return false;
        *rights = (uint32_t)v;
        return true;
    }
    *rights = 0;
    if (s.empty() || s.size() % 2 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        std::string r = s.substr(i, 2);
        if (r == "GA" || r == "FA") *rights |= GENERIC_ALL;
        else if (r == "GR" || r == "FR") *rights |= GENERIC_READ;
        else if (r == "GW" || r == "FW") *rights |= GENERIC_WRITE;
        else if (r == "GX" || r == "FX") *rights |= GENERIC_EXECUTE;
        else return false;
    }
    return true;
}

// Reads the DACL part of an SDDL string: "D:" [flags] then "(type;;rights;;;sid)".
bool ParseSddl(const std::string& sddl, std::vector<Ace>* aces) {
    // The DACL must come first and stand alone: an owner or group part before it, or an audit part
    // after it, makes the parse fail. "D:P" succeeds with no entries, which AccessGranted then
    // treats as access for nobody.
    if (sddl.rfind("D:", 0) != 0) return false;
    size_t pos = 2;
    while (pos < sddl.size() && sddl[pos] != '(') {
        if (sddl[pos] != 'P' && sddl[pos] != 'A' && sddl[pos] != 'I') return false;
        ++pos;
    }
    while (pos < sddl.size()) {
        if (sddl[pos] != '(') return false;
        size_t close = sddl.find(')', pos);
        if (close == std::string::npos) return false;
        std::vector<std::string> f;
        std::string body = sddl.substr(pos + 1, close - pos - 1);
        size_t start = 0;
        // Splits on semicolons and keeps empty fields, since position gives the meaning:
        // "A;;GA;;;SY" becomes "A", "", "GA", "", "", "SY", exactly the six required below.
        for (;;) {
            size_t semi = body.find(';', start);
            f.push_back(body.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
        if (f.size() != 6 || (f[0] != "A" && f[0] != "D")) return false;
        Ace ace{f[0] == "A", 0, SidOf(f[5])};
        if (ace.sids == 0 || !RightsOf(f[2], &ace.rights)) return false;
        aces->push_back(ace);
        pos = close + 1;
    }
    return true;
}

// Memberships nest: System also counts as administrator, user and world, so an entry for BU
// applies to all three named callers.
uint32_t SidsOf(ossim::Caller caller) {
    switch (caller) {
        case ossim::Caller::System: return kSidSystem | kSidAdmins | kSidUsers | kSidWorld;
        case ossim::Caller::Administrator: return kSidAdmins | kSidUsers | kSidWorld;
        case ossim::Caller::User: return kSidUsers | kSidWorld;
    }
    return kSidWorld;
}

// Read and write access, as a tool opens the device.
bool AccessGranted(const Device& d, ossim::Caller caller) {
    if (!d.hasDacl) return true;
    const uint32_t mine = SidsOf(caller);
    const uint32_t wanted = GENERIC_READ | GENERIC_WRITE;
    uint32_t granted = 0;
    // Order matters, as each right is settled by the first matching entry that names it. For an
    // administrator, "(D;;GW;;;BU)(A;;GA;;;BA)" is refused at the first entry, while the reverse
    // order grants both rights before the deny is reached, and the deny then has nothing left to
    // take.
    for (const Ace& a : d.dacl) {
        if ((a.sids & mine) == 0) continue;
        // GENERIC_ALL is a bit of its own that does not contain the read and write bits, so it is
        // expanded before the masks are compared.
        uint32_t r = (a.rights & GENERIC_ALL) ? (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE) : a.rights;
        if (!a.allow && (r & wanted & ~granted) != 0) return false;
        if (a.allow) granted |= r;
    }
    return (granted & wanted) == wanted;
}

}  // namespace

namespace ossim {

class DeviceFile {
public:
    std::shared_ptr<Device> device;
    Caller caller;
};

namespace {

// Owns the IRP, the MDL and both buffers. The IRP points into the object's own members and its
// address is the key in the live map, so a Request must stay where it was created.
class Request final : public IoRequest {
public:
    Request(std::shared_ptr<Device> d, uint32_t code, const std::vector<uint8_t>& input,
            const std::vector<uint8_t>& output, const IoOptions& options)
        : device_(std::move(d)), input_(input), outputLength_(output.size()) {
        memset(&irp_, 0, sizeof(irp_));
        memset(&mdl_, 0, sizeof(mdl_));
        out_.assign(output.begin(), output.end());
        // The buffer has to reach its final size before the MDL takes its address, since growing
        // it later could move it. With a 16-byte output, out_ holds 80 bytes and bytes 16 to 79
        // are guard; the MDL describes just the first 16.
        out_.resize(outputLength_ + kGuardBytes, kGuard);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        irp_.IoStatus.Status = STATUS_SUCCESS;
        // The driver works on the request's own copy of the input, which stays valid while the
        // request is pending. Empty input gives a null SystemBuffer.
        irp_.AssociatedIrp.SystemBuffer = input_.empty() ? nullptr : input_.data();
        // Linked to itself, so unlinking an entry that was never queued does no damage.
        InitializeListHead(&irp_.Tail.Overlay.ListEntry);
        if (outputLength_ != 0) {
            MmInitializeMdl(&mdl_, out_.data(), outputLength_);
            // With unmappableOutput the MDL exists but carries no system address, which lets a
            // test exercise the driver's handling of a failed mapping.
            if (!options.unmappableOutput) MmBuildMdlForNonPagedPool(&mdl_);
            else mdl_.MappedSystemVa = nullptr;
            irp_.MdlAddress = &mdl_;
        }
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(&irp_);
        sl->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sl->Parameters.DeviceIoControl.IoControlCode = code;
        sl->Parameters.DeviceIoControl.InputBufferLength = (ULONG)input_.size();
        sl->Parameters.DeviceIoControl.OutputBufferLength = (ULONG)outputLength_;
        sl->DeviceObject = (PDEVICE_OBJECT)device_.get();
    }
    // Form for create, cleanup and close, which carry no data: no system buffer, no MDL, and
    // Output() returns an empty vector.
    Request(std::shared_ptr<Device> d, UCHAR major) : device_(std::move(d)), outputLength_(0) {
        memset(&irp_, 0, sizeof(irp_));
        memset(&mdl_, 0, sizeof(mdl_));
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        InitializeListHead(&irp_.Tail.Overlay.ListEntry);
        out_.assign(kGuardBytes, kGuard);
        IoGetCurrentIrpStackLocation(&irp_)->MajorFunction = major;
        IoGetCurrentIrpStackLocation(&irp_)->DeviceObject = (PDEVICE_OBJECT)device_.get();
    }

    bool Done() const override { return completed_.load(); }
    NTSTATUS Status() const override { return status_; }
    size_t Information() const override { return information_; }
    std::vector<uint8_t> Output() const override {
        return std::vector<uint8_t>(out_.begin(), out_.begin() + (ptrdiff_t)outputLength_);
    }
    // A negative due time is relative, in units of 100 ns: 10000 waits up to 1 ms, and 0 only
    // polls. The notification event stays signalled, so repeated or concurrent waits succeed too.
    bool Wait(int64_t timeout100ns) override {
        if (completed_.load()) return true;
        LARGE_INTEGER t;
        t.QuadPart = -timeout100ns;
        return KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS &&
               completed_.load();
    }
    void Cancel() override {
        // The flag is set before the routine is taken, so a driver that installs its routine and
        // then tests Cancel cannot miss the cancellation.
        __atomic_store_n((UCHAR*)&irp_.Cancel, (UCHAR)TRUE, __ATOMIC_RELEASE);
        PDRIVER_CANCEL routine = IoSetCancelRoutine(&irp_, nullptr);
        // The exchange hands the routine to one side only. Null means that the driver has taken it
        // back or never set one, so finishing the request is left to the driver.
        if (routine == nullptr) return;
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        // The cancel routine is entered with the cancel lock held and must release it with this
        // saved IRQL; nothing here releases it.
        irp_.CancelIrql = irql;
        routine((PDEVICE_OBJECT)device_.get(), &irp_);
    }

    // Called by IoCompleteRequest with the request already off the live map.
    void Complete() {
        status_ = irp_.IoStatus.Status;
        information_ = irp_.IoStatus.Information;
        for (size_t i = outputLength_; i < out_.size(); ++i) {
            if (out_[i] != kGuard) {
                AddReport("ioctl", "the driver wrote past the " + std::to_string(outputLength_) +
                                       "-byte output buffer of control code " +
                                       std::to_string(IoGetCurrentIrpStackLocation(&irp_)
                                                          ->Parameters.DeviceIoControl.IoControlCode));
                break;
            }
        }
        if (information_ > outputLength_ && status_ == STATUS_SUCCESS)
            AddReport("ioctl", "information " + std::to_string(information_) + " exceeds the output length " +
                                   std::to_string(outputLength_));
        // Status and information are written first because readers fetch them without a lock once
        // Done() is true. The flag goes before the event because Wait checks it again after
        // waking.
        completed_.store(true);
        KeSetEvent(&done_, 0, FALSE);
    }

    PIRP Irp() { return &irp_; }
    const std::shared_ptr<Device>& DeviceRef() const { return device_; }

private:
    std::shared_ptr<Device> device_;
    IRP irp_;
    MDL mdl_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> out_;
    size_t outputLength_;
    KEVENT done_;
    std::atomic<bool> completed_{false};
    NTSTATUS status_ = STATUS_PENDING;
    size_t information_ = 0;
};

std::shared_ptr<Device> Find(const std::string& path) {
    std::string p = Upper(path);
    std::string link;
    if (p.rfind("\\\\.\\", 0) == 0) link = "\\DOSDEVICES\\" + p.substr(4);
    else if (p.rfind("\\??\\", 0) == 0) link = "\\DOSDEVICES\\" + p.substr(4);
    else link = p;
    std::lock_guard<std::mutex> g(S().lock);
    for (auto& [h, d] : S().devices) {
        if (!d->registered) continue;
        if (Upper(d->link) == link || Upper(d->name) == link) return d;
    }
    return nullptr;
}

// Runs the dispatch routine of `major` on the calling thread.
NTSTATUS Dispatch(const std::shared_ptr<Request>& r) {
    PIRP irp = r->Irp();
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    PDRIVER_DISPATCH routine = r->DeviceRef()->major[major];
    {
        std::lock_guard<std::mutex> g(S().lock);
        // Must come before the driver runs: it may complete the request inside its dispatch
        // routine, and IoCompleteRequest reports a request it cannot find here. The caller's own
        // reference keeps r valid after that completion.
        S().live[irp] = r;
    }
    if (routine == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status = routine((PDEVICE_OBJECT)r->DeviceRef().get(), irp);
    if (status != STATUS_PENDING && !r->Done())
        AddReport("ioctl", "dispatch returned " + std::to_string((uint32_t)status) + " without completing the request");
    return status;
}

}  // namespace

NTSTATUS OpenDevice(const std::string& path, Caller caller, std::shared_ptr<DeviceFile>* file) {
    file->reset();
    std::shared_ptr<Device> d = Find(path);
    if (d == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Decided before a create request exists, so the driver never sees a refused open.
    if (!AccessGranted(*d, caller)) return STATUS_ACCESS_DENIED;
    auto r = std::make_shared<Request>(d, (UCHAR)IRP_MJ_CREATE);
    Dispatch(r);
    r->Wait(0);
    if (r->Done() && r->Status() != STATUS_SUCCESS) return r->Status();
    auto f = std::make_shared<DeviceFile>();
    f->device = d;
    f->caller = caller;
    *file = f;
    return STATUS_SUCCESS;
}

void CloseDevice(std::shared_ptr<DeviceFile>& file) {
    if (file == nullptr) return;
    bool registered;
    {
        std::lock_guard<std::mutex> g(S().lock);
        registered = file->device->registered;
    }
    // A deregistered device gets no cleanup or close, just the release of the file. The lock is
    // already dropped here because Dispatch takes it again.
    if (registered) {
        for (UCHAR major : {(UCHAR)IRP_MJ_CLEANUP, (UCHAR)IRP_MJ_CLOSE}) {
            auto r = std::make_shared<Request>(file->device, major);
            Dispatch(r);
        }
    }
    file.reset();
}

std::shared_ptr<IoRequest> DeviceIoControl(DeviceFile* file, uint32_t code, const std::vector<uint8_t>& input,
                                           const std::vector<uint8_t>& output, const IoOptions& options) {
    auto r = std::make_shared<Request>(file->device, code, input, output, options);
    bool registered;
    {
        std::lock_guard<std::mutex> g(S().lock);
        registered = file->device->registered;
    }
    if (!registered) {
        {
            std::lock_guard<std::mutex> g(S().lock);
            // Listed even though the driver is never called, because IoCompleteRequest accepts
            // only live requests. The caller gets back a finished request with
            // STATUS_DEVICE_REMOVED.
            S().live[r->Irp()] = r;
        }
        r->Irp()->IoStatus.Status = STATUS_DEVICE_REMOVED;
        IoCompleteRequest(r->Irp(), 0);
        return r;
    }
    Dispatch(r);
    return r;
}

bool DeviceRegistered(const std::string& name) {
    std::string want = Upper("\\Device\\" + name);
    std::lock_guard<std::mutex> g(S().lock);
    for (auto& [h, d] : S().devices)
        if (d->registered && Upper(d->name) == want) return true;
    return false;
}

// Arms one failure: with nth = 3 the next two registrations pass and the third fails. Arming again
// replaces the earlier countdown, but each call has its own id, so older results can still be
// queried.
int FailDeviceRegistration(int nth) {
    std::lock_guard<std::mutex> g(S().lock);
    S().faultNth = nth;
    S().faultId++;
    S().fired[S().faultId] = 0;
    return S().faultId;
}

int DeviceFaultFired(int id) {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().fired.find(id);
    return it == S().fired.end() ? 0 : it->second;
}

uint64_t CompletedRequests() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().completed;
}

}  // namespace ossim

extern "C" {

// Atomic swap that returns the previous routine. Cancel and the driver both go through it, so
// whichever gets the non-null pointer owns the cancellation.
PDRIVER_CANCEL KQ_API IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&irp->CancelRoutine, (PVOID)routine);
}

void KQ_API IoCompleteRequest(PIRP irp, CHAR) {
    std::shared_ptr<ossim::IoRequest> r;
    {
        std::lock_guard<std::mutex> g(S().lock);
        auto it = S().live.find(irp);
        if (it != S().live.end()) {
            // Looked up and erased under one lock, so of two racing completions one finds nothing
            // and is reported. The local reference keeps the request alive through Complete, even
            // if a woken waiter drops its own.
            r = it->second;
            S().live.erase(it);
            S().completed++;
        }
    }
    if (r == nullptr) {
        ossim::AddReport("ioctl", "a request completed twice (or never issued)");
        return;
    }
    if (__atomic_load_n((PVOID*)&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr)
        ossim::AddReport("ioctl", "a request completed with its cancel routine set");
    static_cast<ossim::Request*>(r.get())->Complete();
}

void KQ_API IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancelLock, irql); }
void KQ_API IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

NDIS_STATUS KQ_API NdisRegisterDeviceEx(NDIS_HANDLE driverHandle, PNDIS_DEVICE_OBJECT_ATTRIBUTES attributes,
                                        PDEVICE_OBJECT* deviceObject, PNDIS_HANDLE deviceHandle) {
    if (deviceObject != nullptr) *deviceObject = nullptr;
    if (deviceHandle != nullptr) *deviceHandle = nullptr;
    if (driverHandle == nullptr || attributes == nullptr || deviceObject == nullptr || deviceHandle == nullptr ||
        attributes->Header.Type != NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES ||
        attributes->Header.Size < NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 || attributes->DeviceName == nullptr)
        return NDIS_STATUS_INVALID_PARAMETER;
    auto d = std::make_shared<Device>();
    d->name = Narrow(attributes->DeviceName);
    d->link = Narrow(attributes->SymbolicName);
    if (attributes->MajorFunctions != nullptr)
        for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) d->major[i] = attributes->MajorFunctions[i];
    // Rounded up to whole 64-bit words, which also aligns the memory for the driver: 12 bytes
    // asked for gives 2 words, or 16 zeroed bytes.
    d->extension.assign((attributes->ExtensionSize + 7) / 8, 0);
    if (attributes->DefaultSDDLString != nullptr) {
        d->hasDacl = true;
        if (!ParseSddl(Narrow(attributes->DefaultSDDLString), &d->dacl)) return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> g(S().lock);
    // Counts registrations that passed the parameter and SDDL checks, including those that would
    // go on to fail with a name collision.
    if (S().faultNth > 0 && --S().faultNth == 0) {
        S().fired[S().faultId]++;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Check and insertion share one lock hold, so two threads cannot both register the same name.
    // Empty links are left out of the comparison, since several devices may have none.
    for (auto& [h, other] : S().devices) {
        if (other->registered && (Upper(other->name) == Upper(d->name) ||
                                  (!d->link.empty() && Upper(other->link) == Upper(d->link))))
            return STATUS_OBJECT_NAME_COLLISION;
    }
    // The Device address serves as both the handle and the opaque device object that the driver
    // gets in its dispatch calls.
    NDIS_HANDLE handle = (NDIS_HANDLE)d.get();
    S().devices[handle] = d;
    *deviceObject = (PDEVICE_OBJECT)d.get();
    *deviceHandle = handle;
    return NDIS_STATUS_SUCCESS;
}

void KQ_API NdisDeregisterDeviceEx(NDIS_HANDLE deviceHandle) {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().devices.find(deviceHandle);
    if (it == S().devices.end()) {
        ossim::AddReport("device", "deregistration of a device that is not registered");
        return;
    }
    // Set before the erase, which invalidates the iterator and may free the Device. Once the entry
    // is gone, the name can be registered again.
    it->second->registered = false;
    S().devices.erase(it);   // open files keep the device object alive
}

PVOID KQ_API NdisGetDeviceReservedExtension(PDEVICE_OBJECT deviceObject) {
    if (deviceObject == nullptr) return nullptr;
    Device* d = (Device*)deviceObject;
    // Null when the driver registered with an extension size of 0.
    return d->extension.empty() ? nullptr : d->extension.data();
}

}  // extern "C"
