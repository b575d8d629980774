// Names a person can act on: 802.11 status and reason codes, NDIS statuses.
#pragma once
#include <cstdint>
#include <string>

namespace kqsim {

// An 802.11 status or reason code by the name hostapd and wpa_supplicant
// log it under: "UNSPECIFIED_FAILURE", "4WAY_HANDSHAKE_TIMEOUT", ...;
// nullptr for a code not in the table.
const char* Dot11StatusName(uint16_t status);
const char* Dot11ReasonName(uint16_t reason);
// The association result's status and the disassociation's reason as the
// host is told them: "WDI_ASSOC_STATUS_UNREACHABLE", ...; nullptr when unknown.
const char* WdiAssocStatusName(uint32_t status);
std::string WdiAssocStatus(uint32_t status);
// " (NAME: what it means)" for a code of the table, else "":
// " (4WAY_HANDSHAKE_TIMEOUT: 4-way handshake timeout)".
std::string Dot11Status(uint16_t status);
std::string Dot11Reason(uint16_t reason);
// " (NDIS_STATUS_FAILURE)" for a status other than success with a name, else "".
std::string NdisStatusSuffix(uint32_t status);

}  // namespace kqsim
