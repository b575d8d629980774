// Names a person can act on: 802.11 status and reason codes, NDIS statuses.
#pragma once
#include <cstdint>
#include <string>

namespace kqsim {

// "unspecified failure", "challenge failure", ...; nullptr for a code not in the table.
const char* Dot11StatusName(uint16_t status);
// "previous authentication no longer valid", "4-way handshake timeout", ...
const char* Dot11ReasonName(uint16_t reason);
// The association result's status and the disassociation's reason as the
// host is told them: "WDI_ASSOC_STATUS_UNREACHABLE", ...; nullptr when unknown.
const char* WdiAssocStatusName(uint32_t status);
std::string WdiAssocStatus(uint32_t status);
// " (name)" for a code of the table, else "".
std::string Dot11Status(uint16_t status);
std::string Dot11Reason(uint16_t reason);
// " (NDIS_STATUS_FAILURE)" for a status other than success with a name, else "".
std::string NdisStatusSuffix(uint32_t status);

}  // namespace kqsim
