// The firmware-table store behind AuxKlibGetSystemFirmwareTable.
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "os/firmware_table.h"
#include "ossim/platform.h"

namespace {

// Holds firmware tables as byte vectors keyed by provider and table id, all under one mutex. The
// ossim functions fill and clear the store, and the AuxKlib functions read it. A lookup fails
// until AuxKlibInitialize has succeeded once since the start or the last full reset.
struct Store {
    std::mutex mu;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> tables;
    bool initialised = false;
    NTSTATUS failNextInit = STATUS_SUCCESS;
    int initCount = 0;
};

Store& S() {
    static Store s;
    return s;
}

}  // namespace

extern "C" NTSTATUS KQ_API AuxKlibInitialize(void) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    // An armed failure is used up by one call. It leaves an earlier successful initialisation in
    // force and is not counted.
    if (s.failNextInit != STATUS_SUCCESS) {
        NTSTATUS status = s.failNextInit;
        s.failNextInit = STATUS_SUCCESS;
        return status;
    }
    s.initialised = true;
    s.initCount++;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API AuxKlibGetSystemFirmwareTable(ULONG provider, ULONG tableId, PVOID buffer,
                                                         ULONG bufferLength, PULONG returnLength) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (returnLength != nullptr) *returnLength = 0;
    if (!s.initialised) return STATUS_UNSUCCESSFUL;
    auto it = s.tables.find({provider, tableId});
    if (it == s.tables.end()) return STATUS_NOT_FOUND;
    const std::vector<uint8_t>& t = it->second;
    // Set before the size check, so a caller can pass a null buffer, read the needed length and
    // call again.
    if (returnLength != nullptr) *returnLength = (ULONG)t.size();
    if (buffer == nullptr || bufferLength < t.size()) return STATUS_BUFFER_TOO_SMALL;
    // An empty table's data pointer may be null, so the copy is skipped; with a buffer given, the
    // call succeeds with length zero.
    if (!t.empty()) std::memcpy(buffer, t.data(), t.size());
    return STATUS_SUCCESS;
}

namespace ossim {

void FirmwareTableSet(uint32_t provider, uint32_t tableId, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(S().mu);
    // Replaces a table already stored under the same pair.
    S().tables[{provider, tableId}] = bytes;
}

void FirmwareTableRemove(uint32_t provider, uint32_t tableId) {
    std::lock_guard<std::mutex> g(S().mu);
    S().tables.erase({provider, tableId});
}

void FirmwareTableResetAll() {
    std::lock_guard<std::mutex> g(S().mu);
    S().tables.clear();
    // Callers must initialise again after a reset.
    S().initialised = false;
    S().failNextInit = STATUS_SUCCESS;
    S().initCount = 0;
}

// Passing STATUS_SUCCESS disarms a pending failure.
void FirmwareTableFailNextInit(NTSTATUS status) {
    std::lock_guard<std::mutex> g(S().mu);
    S().failNextInit = status;
}

int FirmwareTableInitCount() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().initCount;
}

}  // namespace ossim
