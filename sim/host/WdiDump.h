// The WDI message dump: every message the host sends the driver (OID
// requests), the driver's reply to each, and every status indication the
// driver raises, one JSON object a line, so that a run can be decoded with
// tools of one's own.  Each line has
//   "seq"           order of the record in the file (from 0)
//   "time100ns"     the machine's interrupt time
//   "dir"           "host-to-driver" or "driver-to-host"
//   "event"         "request", "reply" or "indication"
//   "oid" / "status" the value as "0x%08X" (a request and its reply carry the
//                   OID, the reply also the status it returned; an indication
//                   its status code)
//   "name", "kind"  the OID's or indication's name and WDI kind (task,
//                   property, abort, indication, oid) or null when unknown
//   "statusName"    the name of a reply's status
//   "transactionId", "portId"  of the WDI message header
//   "ndisPort"      the NDIS port number of the request or indication
//   "headerStatus"  an indication's header status (as "0x%08X")
//   "tlvs"          the bytes after the 16-byte header, in hex (null for an
//                   add-cipher-keys request, which gets "redacted": "key material")
// and a request also "requestType" and "direct", a reply "bytesWritten" and
// "bytesNeeded".
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

namespace sim {

// The name of an OID (NDIS or WDI) or of a status code, or nullptr.
const char* OidName(uint32_t oid);
const char* StatusName(uint32_t status);
// "task", "property", "abort", "indication", "oid" or "status"; nullptr when unknown.
const char* OidKind(uint32_t oid);
const char* StatusKind(uint32_t status);

class WdiDump {
public:
    WdiDump() = default;
    WdiDump(const WdiDump&) = delete;
    WdiDump& operator=(const WdiDump&) = delete;
    ~WdiDump() { Close(); }

    // Creates (truncates) the file; false with the reason.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const;

    struct Header {
        uint32_t transactionId = 0;
        uint32_t portId = 0;
        uint32_t status = 0;
    };
    void Request(uint32_t oid, const Header& header, uint32_t ndisPort, const char* requestType, bool direct,
                 std::span<const uint8_t> tlvs);
    void Reply(uint32_t oid, uint32_t status, const Header& header, uint32_t bytesWritten, uint32_t bytesNeeded,
               std::span<const uint8_t> tlvs);
    void Indication(uint32_t status, const Header& header, uint32_t ndisPort, std::span<const uint8_t> tlvs);

    // False (with the reason) when a record could not be written.
    bool Close(std::string* error = nullptr);
    uint64_t Records() const;

private:
    void WriteLine(const std::string& line);
    mutable std::mutex mu_;
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
    uint64_t seq_ = 0;
};

}  // namespace sim
