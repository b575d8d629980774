// The WDI message dump (see WdiDump.h).
#include "sim/host/WdiDump.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ossim/control.h"

namespace sim {
namespace {

// The generated table may hold several rows with the same value, and Find decides which of them
// wins. The strings are literals, so pointers handed out from a row stay valid for the life of the
// program.
struct NameRow {
    const char* kind;
    const char* name;
    uint32_t value;
};

// Generated at configure time from sim/host/MessageNames.tsv.
const NameRow kNames[] = {
#include "MessageNames.inc"
};

// Splits the table into two number spaces. A kind outside these four counts as a status, so a new
// OID kind in the table has to be added here or OidName and OidKind will not find its rows.
bool IsOidKind(const char* kind) {
    return std::strcmp(kind, "task") == 0 || std::strcmp(kind, "property") == 0 || std::strcmp(kind, "abort") == 0 ||
           std::strcmp(kind, "oid") == 0;
}

// The row naming `value` among OIDs (oid = true) or status codes: its NDIS_
// name when it has one, else the first.
const NameRow* Find(uint32_t value, bool oid) {
    // Fallback in table order: a matching row is only remembered here, because a later one whose
    // name starts with NDIS_ still takes precedence.
    const NameRow* first = nullptr;
    for (const NameRow& r : kNames) {
        if (r.value != value || IsOidKind(r.kind) != oid) continue;
        if (std::strncmp(r.name, "NDIS_", 5) == 0) return &r;
        if (first == nullptr) first = &r;
    }
    return first;
}

constexpr uint32_t kOidAddCipherKeys = 0xE440001Du;   // OID_WDI_SET_ADD_CIPHER_KEYS

std::string Hex32(uint32_t v) {
    // "0x", eight digits and the terminating zero make 11, so 0x1F becomes "0x0000001F" and any
    // 32-bit value fits.
    char b[11];
    std::snprintf(b, sizeof b, "0x%08X", (unsigned)v);
    return b;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High nibble first, so 0xA5 gives "a5"; an empty span gives an empty string.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// A null name has to become JSON null here, since building a string from a null pointer is
// undefined.
nlohmann::ordered_json NameOrNull(const char* s) { return s != nullptr ? nlohmann::ordered_json(s) : nullptr; }

}  // namespace

const char* OidName(uint32_t oid) {
    const NameRow* r = Find(oid, true);
    return r != nullptr ? r->name : nullptr;
}
const char* StatusName(uint32_t status) {
    const NameRow* r = Find(status, false);
    return r != nullptr ? r->name : nullptr;
}
const char* OidKind(uint32_t oid) {
    const NameRow* r = Find(oid, true);
    return r != nullptr ? r->kind : nullptr;
}
const char* StatusKind(uint32_t status) {
    const NameRow* r = Find(status, false);
    return r != nullptr ? r->kind : nullptr;
}

bool WdiDump::Open(const std::string& path, std::string* error) {
    // Runs before the lock is taken: Close locks mu_ itself, and a std::mutex must not be locked
    // twice by one thread.
    Close();
    std::lock_guard<std::mutex> g(mu_);
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        if (error != nullptr) *error = "cannot create WDI dump " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    error_.clear();
    seq_ = 0;
    return true;
}

bool WdiDump::IsOpen() const {
    std::lock_guard<std::mutex> g(mu_);
    return file_ != nullptr;
}

// Counts the sequence numbers handed out, including that of a record whose write failed. The count
// stays readable after Close, until the next successful Open resets it.
uint64_t WdiDump::Records() const {
    std::lock_guard<std::mutex> g(mu_);
    return seq_;
}

void WdiDump::WriteLine(const std::string& line) {
    // Called with mu_ held.
    if (file_ == nullptr) return;
    // Flushing after each line hands every finished record to the system, so a later crash of the
    // process does not lose it.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fputc('\n', file_) == EOF ||
        std::fflush(file_) != 0) {
        // The message is built before fclose, which may change errno. With file_ null from here
        // on, later records are dropped and Close reports this first failure.
        error_ = "cannot write to WDI dump " + path_ + ": " + std::strerror(errno);
        std::fclose(file_);
        file_ = nullptr;
    }
}

// The fields every record starts with, in this order.
static nlohmann::ordered_json BeginRecord(uint64_t seq, const char* dir, const char* event) {
    // The ordered variant keeps the keys as inserted; plain nlohmann::json would sort them by
    // name.
    nlohmann::ordered_json j;
    j["seq"] = seq;
    j["time100ns"] = ossim::Now100ns();
    j["dir"] = dir;
    j["event"] = event;
    return j;
}

void WdiDump::Request(uint32_t oid, const Header& header, uint32_t ndisPort, const char* requestType, bool direct,
                      std::span<const uint8_t> tlvs) {
    // One lock spans drawing the number and writing the line, so lines from several threads stand
    // in the file in "seq" order.
    std::lock_guard<std::mutex> g(mu_);
    if (file_ == nullptr) return;
    nlohmann::ordered_json j = BeginRecord(seq_++, "host-to-driver", "request");
    j["oid"] = Hex32(oid);
    j["name"] = NameOrNull(OidName(oid));
    j["kind"] = NameOrNull(OidKind(oid));
    j["transactionId"] = header.transactionId;
    j["portId"] = header.portId;
    j["ndisPort"] = ndisPort;
    j["requestType"] = requestType;
    j["direct"] = direct;
    if (oid == kOidAddCipherKeys) {
        // Key material stays out of the file.
        j["tlvs"] = nullptr;
        j["redacted"] = "key material";
    } else {
        j["tlvs"] = HexBytes(tlvs);
    }
    WriteLine(j.dump());
}

void WdiDump::Reply(uint32_t oid, uint32_t status, const Header& header, uint32_t bytesWritten,
                    uint32_t bytesNeeded, std::span<const uint8_t> tlvs) {
    std::lock_guard<std::mutex> g(mu_);
    if (file_ == nullptr) return;
    // The number is drawn only after the check for an open file, so calls on a closed dump leave
    // no gaps.
    nlohmann::ordered_json j = BeginRecord(seq_++, "driver-to-host", "reply");
    j["oid"] = Hex32(oid);
    j["name"] = NameOrNull(OidName(oid));
    j["kind"] = NameOrNull(OidKind(oid));
    j["status"] = Hex32(status);
    j["statusName"] = NameOrNull(StatusName(status));
    j["transactionId"] = header.transactionId;
    j["portId"] = header.portId;
    j["bytesWritten"] = bytesWritten;
    j["bytesNeeded"] = bytesNeeded;
    j["tlvs"] = HexBytes(tlvs);
    WriteLine(j.dump());
}

void WdiDump::Indication(uint32_t status, const Header& header, uint32_t ndisPort, std::span<const uint8_t> tlvs) {
    std::lock_guard<std::mutex> g(mu_);
    if (file_ == nullptr) return;
    nlohmann::ordered_json j = BeginRecord(seq_++, "driver-to-host", "indication");
    j["status"] = Hex32(status);
    // An indication is looked up among the status rows, where Request and Reply look their OID up
    // among the OID rows.
    j["name"] = NameOrNull(StatusName(status));
    j["kind"] = NameOrNull(StatusKind(status));
    j["transactionId"] = header.transactionId;
    j["portId"] = header.portId;
    j["ndisPort"] = ndisPort;
    j["headerStatus"] = Hex32(header.status);
    j["tlvs"] = HexBytes(tlvs);
    WriteLine(j.dump());
}

bool WdiDump::Close(std::string* error) {
    std::lock_guard<std::mutex> g(mu_);
    // The order of the tests matters: fclose must run even when an error is already stored, and
    // that earlier error is kept over the one from closing.
    if (file_ != nullptr && std::fclose(file_) != 0 && error_.empty()) {
        error_ = "cannot close WDI dump " + path_ + ": " + std::strerror(errno);
    }
    file_ = nullptr;
    // The stored error is not cleared, so closing again gives the same answer until an Open
    // succeeds. A dump that was never opened closes with true.
    if (!error_.empty() && error != nullptr) *error = error_;
    return error_.empty();
}

}  // namespace sim
