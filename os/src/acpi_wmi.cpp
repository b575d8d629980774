// ACPI method answers and WMI blocks of the simulated platform.
#include "os/acpi_wmi.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "acpi_wmi_internal.h"
#include "ossim/acpi_wmi.h"

namespace {

// Answers a driver's ACPI evaluations and WMI calls from tables that a simulation or test fills in
// through the ossim functions. Both sides share one State under one mutex: a setter stores an
// answer, and a later driver call looks it up by method name or by GUID. A WMI caller opens a
// block first, then queries, executes or registers a callback with the object it got, and releases
// it at the end. WmiNotify runs those callbacks outside the mutex, and a count of running
// callbacks holds back the release. GUIDs are ordered by their raw bytes, which serves lookup
// only.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// A fail status other than STATUS_SUCCESS takes precedence over the values, which are kept
// meanwhile.
struct Method {
    std::vector<ossim::WmiTimedValue> values;
    NTSTATUS fail = STATUS_SUCCESS;
};

// With raw set, a query returns rawData unchanged and the instance name matters only to method
// calls.
struct Block {
    std::string instance;
    bool raw = false;
    std::vector<uint8_t> rawData;
    std::map<uint32_t, Method> methods;
};

// One opened block. It keeps the GUID rather than a pointer to the Block, so a block removed while
// open is noticed at the next lookup instead of leaving a dangling pointer.
struct Open {
    GUID guid;
    WMI_NOTIFICATION_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    bool closing = false;
    // Callbacks in progress on this object; ReleaseBlock frees it only once this is back to zero.
    int running = 0;
};

struct State {
    std::mutex mu;
    std::condition_variable idle;
    std::map<std::string, std::vector<uint8_t>> acpi;
    std::map<std::string, int> evaluations;
    std::map<GUID, Block, GuidLess> blocks;
    // Keyed by the object's own address, which is also the handle the driver holds, so a handle is
    // checked by lookup before it is dereferenced.
    std::map<Open*, std::unique_ptr<Open>> open;
    bool available = true;
};

State& S() {
    static State s;
    return s;
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
// Overwrites four bytes that must already be in the vector; it does not grow it.
void Set32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

// Builds the answer with zero placeholders and patches in offsets and sizes once they are known.
// For a four-character instance name, the name length sits at offset 20 and the name at 22 to 29,
// so the data offset becomes 30, the data length 4 and the total size 34.
std::vector<uint8_t> AllData(const Block& b) {
    if (b.raw) return b.rawData;
    std::vector<uint8_t> d;
    Put32(d, 0);
    Put32(d, 1);
    Put32(d, WMI_ALL_DATA_HEADER_BYTES);
    Put32(d, 0);
    Put32(d, 0);
    Put16(d, (uint16_t)(b.instance.size() * 2));
    for (char c : b.instance) Put16(d, (uint16_t)(unsigned char)c);
    Set32(d, 12, (uint32_t)d.size());
    Put32(d, 0);   // the instance's data: one word
    Set32(d, 16, 4);
    Set32(d, 0, (uint32_t)d.size());
    return d;
}

}  // namespace

extern "C" NTSTATUS KQ_API IoSynchronousDeviceControl(PDEVICE_OBJECT device, ULONG ioctl, PVOID input,
                                                      ULONG inputLength, PVOID output, ULONG outputLength,
                                                      PULONG information) {
    if (information != nullptr) *information = 0;
    if (device == nullptr || ioctl != IOCTL_ACPI_EVAL_METHOD_EX) return STATUS_INVALID_PARAMETER;
    if (input == nullptr || inputLength < sizeof(ACPI_EVAL_INPUT_BUFFER_EX)) return STATUS_INVALID_PARAMETER;
    const ACPI_EVAL_INPUT_BUFFER_EX* in = (const ACPI_EVAL_INPUT_BUFFER_EX*)input;
    if (in->Signature != ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX) return STATUS_INVALID_PARAMETER;
    const char* method = (const char*)in->MethodName;
    // The name field may be filled to its last byte with no terminator, so the length is bounded.
    std::string name(method, strnlen(method, ACPI_METHOD_NAME_BYTES));
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    // Counted before the lookup, so evaluations of a method that does not exist show up in
    // AcpiEvaluations too.
    s.evaluations[name]++;
    auto it = s.acpi.find(name);
    if (it == s.acpi.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The answer is copied whole or not at all; on this failure the information count stays 0.
    if (output == nullptr || outputLength < it->second.size()) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(output, it->second.data(), it->second.size());
    if (information != nullptr) *information = (ULONG)it->second.size();
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API IoWMIOpenBlock(const GUID* guid, ULONG desiredAccess, PVOID* dataBlockObject) {
    (void)desiredAccess;
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (dataBlockObject == nullptr || guid == nullptr) return STATUS_INVALID_PARAMETER;
    *dataBlockObject = nullptr;
    if (s.blocks.find(*guid) == s.blocks.end()) return STATUS_NOT_FOUND;
    auto o = std::make_unique<Open>();
    o->guid = *guid;
    Open* key = o.get();
    s.open[key] = std::move(o);
    *dataBlockObject = key;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API IoWMIQueryAllData(PVOID dataBlockObject, PULONG bufferSize, PVOID buffer) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto o = s.open.find((Open*)dataBlockObject);
    if (o == s.open.end() || bufferSize == nullptr) return STATUS_INVALID_PARAMETER;
    auto b = s.blocks.find(o->second->guid);
    if (b == s.blocks.end()) return STATUS_NOT_FOUND;
    std::vector<uint8_t> d = AllData(b->second);
    // The caller's size is saved before it is overwritten with the size needed, so a first call
    // with a null buffer learns how much to allocate.
    ULONG have = *bufferSize;
    *bufferSize = (ULONG)d.size();
    if (buffer == nullptr || have < d.size()) return STATUS_BUFFER_TOO_SMALL;
    if (!d.empty()) std::memcpy(buffer, d.data(), d.size());
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API IoWMIExecuteMethod(PVOID dataBlockObject, PUNICODE_STRING instanceName, ULONG methodId,
                                              ULONG inBufferSize, PULONG outBufferSize, PUCHAR inOutBuffer) {
    (void)inBufferSize;
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto o = s.open.find((Open*)dataBlockObject);
    if (o == s.open.end() || outBufferSize == nullptr || instanceName == nullptr) return STATUS_INVALID_PARAMETER;
    auto b = s.blocks.find(o->second->guid);
    if (b == s.blocks.end()) return STATUS_NOT_FOUND;
    std::string name;
    // Length counts bytes, not characters, hence the halving.
    for (USHORT i = 0; instanceName->Buffer != nullptr && i < instanceName->Length / 2; i++) {
        name.push_back((char)instanceName->Buffer[i]);
    }
    if (name != b->second.instance) return STATUS_NOT_FOUND;
    auto m = b->second.methods.find(methodId);
    if (m == b->second.methods.end()) return STATUS_NOT_SUPPORTED;
    // Tested before the buffer, so an armed failure is reported even to a caller that passes none.
    if (m->second.fail != STATUS_SUCCESS) return m->second.fail;
    if (inOutBuffer == nullptr || *outBufferSize < 4) {
        *outBufferSize = 4;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Interrupt time is in 100 ns units; 10000 of them make one millisecond.
    const uint64_t nowMs = KeQueryInterruptTime() / 10000u;
    uint32_t value = 0;
    // The last entry already due wins, so the list must be in ascending time order. With 5 from 0
    // ms and 7 from 1000 ms, a call at 999 ms gives 5 and one at 1000 ms gives 7. With nothing due
    // the answer is 0.
    for (const ossim::WmiTimedValue& v : m->second.values) {
        if (v.atMs <= nowMs) value = v.value;
    }
    std::memcpy(inOutBuffer, &value, 4);
    *outBufferSize = 4;
    return STATUS_SUCCESS;
}

// A null callback ends notification, since WmiNotify skips such objects.
extern "C" NTSTATUS KQ_API IoWMISetNotificationCallback(PVOID object, WMI_NOTIFICATION_CALLBACK callback,
                                                        PVOID context) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto o = s.open.find((Open*)object);
    if (o == s.open.end()) return STATUS_INVALID_PARAMETER;
    o->second->callback = callback;
    o->second->context = context;
    return STATUS_SUCCESS;
}

extern "C" PVOID KQ_API MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName) {
    std::string name;
    for (USHORT i = 0; systemRoutineName != nullptr && systemRoutineName->Buffer != nullptr &&
                       i < systemRoutineName->Length / 2;
         i++) {
        name.push_back((char)systemRoutineName->Buffer[i]);
    }
    std::lock_guard<std::mutex> g(S().mu);
    // The one routine that can be looked up; after WmiSetAvailable(false) it is reported as
    // absent.
    if (name == "IoWMIOpenBlock" && S().available) return (PVOID)&IoWMIOpenBlock;
    return nullptr;
}

namespace oswmi {

// Must not be called from the object's own callback: that callback counts as running, so the wait
// would not end.
bool ReleaseBlock(PVOID object) {
    State& s = S();
    std::unique_lock<std::mutex> g(s.mu);
    auto o = s.open.find((Open*)object);
    if (o == s.open.end()) return false;
    // Set before waiting, so that WmiNotify starts no further callbacks on this object.
    o->second->closing = true;
    s.idle.wait(g, [&] { return o->second->running == 0; });
    s.open.erase(o);
    return true;
}

}  // namespace oswmi

namespace ossim {

// Takes no lock itself because AcpiSetMethodRaw does, and the mutex is not recursive. Two integers
// give a 12-byte header plus two 8-byte arguments, so the length patched in at offset 4 is 28.
void AcpiSetMethod(const std::string& name, const std::vector<uint32_t>& integers) {
    std::vector<uint8_t> a;
    Put32(a, ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
    Put32(a, 0);
    Put32(a, (uint32_t)integers.size());
    for (uint32_t v : integers) {
        Put16(a, ACPI_METHOD_ARGUMENT_INTEGER);
        Put16(a, 4);
        Put32(a, v);
    }
    Set32(a, 4, (uint32_t)a.size());
    AcpiSetMethodRaw(name, a);
}

void AcpiSetMethodRaw(const std::string& name, const std::vector<uint8_t>& answer) {
    std::lock_guard<std::mutex> g(S().mu);
    S().acpi[name] = answer;
}

void AcpiRemoveMethod(const std::string& name) {
    std::lock_guard<std::mutex> g(S().mu);
    S().acpi.erase(name);
}

int AcpiEvaluations(const std::string& name) {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().evaluations.find(name);
    return it == S().evaluations.end() ? 0 : it->second;
}

// Creates the block or renames its instance; methods and raw data already set stay.
void WmiSetBlock(const GUID& guid, const std::string& instanceName) {
    std::lock_guard<std::mutex> g(S().mu);
    S().blocks[guid].instance = instanceName;
}

void WmiSetRawData(const GUID& guid, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> g(S().mu);
    Block& b = S().blocks[guid];
    b.raw = true;
    b.rawData = data;
}

// Replaces the earlier values and lifts a failure set by WmiFailMethod.
void WmiSetMethod(const GUID& guid, uint32_t id, const std::vector<WmiTimedValue>& values) {
    std::lock_guard<std::mutex> g(S().mu);
    S().blocks[guid].methods[id].values = values;
    S().blocks[guid].methods[id].fail = STATUS_SUCCESS;
}

// The failure lasts until WmiSetMethod, or a call here with STATUS_SUCCESS, rather than for one
// call.
void WmiFailMethod(const GUID& guid, uint32_t id, NTSTATUS status) {
    std::lock_guard<std::mutex> g(S().mu);
    S().blocks[guid].methods[id].fail = status;
}

// Objects already open stay open and must still be released; their queries and method calls now
// give STATUS_NOT_FOUND.
void WmiRemoveBlock(const GUID& guid) {
    std::lock_guard<std::mutex> g(S().mu);
    S().blocks.erase(guid);
}

int WmiNotify(const GUID& guid) {
    State& s = S();
    std::vector<Open*> targets;
    {
        std::lock_guard<std::mutex> g(s.mu);
        for (auto& [key, o] : s.open) {
            if (std::memcmp(&o->guid, &guid, sizeof(GUID)) == 0 && o->callback != nullptr && !o->closing) {
                // Counted under the same lock that checked closing, so ReleaseBlock cannot free
                // the object before its callback has run.
                o->running++;
                targets.push_back(key);
            }
        }
    }
    uint8_t wnode[64] = {};
    std::memcpy(wnode, &guid, sizeof(GUID));
    for (Open* o : targets) {
        // Called without the mutex, so the callback can query or execute methods, which lock it.
        // The wnode buffer is on this stack and ends with the call.
        o->callback(wnode, o->context);
        std::lock_guard<std::mutex> g(s.mu);
        o->running--;
        s.idle.notify_all();
    }
    return (int)targets.size();
}

int WmiBlocksOpen() {
    std::lock_guard<std::mutex> g(S().mu);
    return (int)S().open.size();
}

void WmiSetAvailable(bool available) {
    std::lock_guard<std::mutex> g(S().mu);
    S().available = available;
}

void AcpiWmiReset() {
    std::lock_guard<std::mutex> g(S().mu);
    S().acpi.clear();
    S().evaluations.clear();
    S().blocks.clear();
    S().open.clear();
    S().available = true;
}

}  // namespace ossim
