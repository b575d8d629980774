// Status and reason names (names.h).
#include "names.h"

#include "sim/host/WdiDump.h"

namespace kqsim {

const char* Dot11StatusName(uint16_t s) {
    switch (s) {
    case 0: return "success";
    case 1: return "unspecified failure";
    case 10: return "cannot support all requested capabilities";
    case 11: return "reassociation denied: the association cannot be confirmed";
    case 12: return "association denied for a reason outside the standard";
    case 13: return "authentication algorithm not supported";
    case 14: return "authentication transaction sequence number out of order";
    case 15: return "challenge failure";
    case 16: return "authentication timeout";
    case 17: return "access point unable to handle additional stations";
    case 18: return "basic rates not supported by the station";
    case 19: return "short preamble not supported";
    case 22: return "spectrum management required";
    case 23: return "power capability unacceptable";
    case 24: return "supported channels unacceptable";
    case 25: return "short slot time not supported";
    case 27: return "HT not supported";
    case 30: return "association rejected temporarily: try again later";
    case 31: return "robust management frame policy violation";
    case 32: return "unspecified QoS failure";
    case 37: return "request declined";
    case 40: return "invalid element";
    case 41: return "invalid group cipher";
    case 42: return "invalid pairwise cipher";
    case 43: return "invalid AKMP";
    case 44: return "unsupported RSN element version";
    case 45: return "invalid RSN element capabilities";
    case 46: return "cipher suite rejected by policy";
    case 53: return "invalid PMKID";
    case 54: return "invalid MDE";
    case 55: return "invalid FTE";
    case 76: return "anti-clogging token required";
    case 77: return "finite cyclic group not supported";
    case 104: return "VHT not supported";
    }
    return nullptr;
}

const char* Dot11ReasonName(uint16_t r) {
    switch (r) {
    case 1: return "unspecified reason";
    case 2: return "previous authentication no longer valid";
    case 3: return "the sender is leaving or has left";
    case 4: return "disassociated due to inactivity";
    case 5: return "access point unable to handle all associated stations";
    case 6: return "class 2 frame from a station not authenticated";
    case 7: return "class 3 frame from a station not associated";
    case 8: return "the sender is leaving the BSS";
    case 9: return "station not authenticated with the responding station";
    case 10: return "power capability unacceptable";
    case 11: return "supported channels unacceptable";
    case 12: return "BSS transition management";
    case 13: return "invalid element";
    case 14: return "message integrity code failure";
    case 15: return "4-way handshake timeout";
    case 16: return "group key handshake timeout";
    case 17: return "element in the 4-way handshake differs from the association request";
    case 18: return "invalid group cipher";
    case 19: return "invalid pairwise cipher";
    case 20: return "invalid AKMP";
    case 21: return "unsupported RSN element version";
    case 22: return "invalid RSN element capabilities";
    case 23: return "IEEE 802.1X authentication failed";
    case 24: return "cipher suite rejected by policy";
    case 34: return "too many frames unacknowledged";
    case 45: return "peer key mismatch";
    }
    return nullptr;
}

const char* WdiAssocStatusName(uint32_t s) {
    switch (s) {
    case 0: return "WDI_ASSOC_STATUS_SUCCESS";
    case 1: return "WDI_ASSOC_STATUS_FAILURE";
    case 2: return "WDI_ASSOC_STATUS_UNREACHABLE";
    case 3: return "WDI_ASSOC_STATUS_RADIO_OFF";
    case 4: return "WDI_ASSOC_STATUS_PHY_DISABLED";
    case 5: return "WDI_ASSOC_STATUS_ABORTED";
    case 6: return "WDI_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED";
    case 30: return "WDI_ASSOC_STATUS_PROBE_TX_FAILURE";
    case 31: return "WDI_ASSOC_STATUS_NO_BEACON_PROBE_RESPONSE";
    case 40: return "WDI_ASSOC_STATUS_AUTH_REQUEST_NO_ACK";
    case 41: return "WDI_ASSOC_STATUS_NO_AUTH_RESPONSE";
    case 42: return "WDI_ASSOC_STATUS_AUTH_RESPONSE_CAPABILITY_MISMATCH";
    case 43: return "WDI_ASSOC_STATUS_BAD_AUTH_RESPONSE";
    case 44: return "WDI_ASSOC_STATUS_AUTH_FAILED_BY_PEER";
    case 45: return "WDI_ASSOC_STATUS_AUTH_EXCHANGE_FAILURE";
    case 50: return "WDI_ASSOC_STATUS_ASSOC_REQUEST_NO_ACK";
    case 51: return "WDI_ASSOC_STATUS_NO_ASSOC_RESPONSE";
    case 52: return "WDI_ASSOC_STATUS_ASSOC_RESPONSE_CAPABILITY_MISMATCH";
    case 53: return "WDI_ASSOC_STATUS_BAD_ASSOC_RESPONSE";
    case 54: return "WDI_ASSOC_STATUS_ASSOC_FAILED_BY_PEER";
    case 55: return "WDI_ASSOC_STATUS_ASSOC_EXCHANGE_FAILURE";
    case 7: return "WDI_ASSOC_STATUS_DISASSOCIATED_BY_HOST";
    case 60: return "WDI_ASSOC_STATUS_DISASSOCIATE_BY_DEVICE_RESET";
    case 61: return "WDI_ASSOC_STATUS_DISASSOCIATE_UNABLE_TO_MAINTAIN";
    case 62: return "WDI_ASSOC_STATUS_DISASSOCIATE_NOT_VISIBLE";
    case 63: return "WDI_ASSOC_STATUS_DISASSOCIATE_NEEDED_REASSOC";
    case 13: return "WDI_ASSOC_STATUS_PEER_DEAUTHENTICATED";
    case 14: return "WDI_ASSOC_STATUS_PEER_DISASSOCIATED";
    case 10: return "WDI_ASSOC_STATUS_ROAMING_BETTER_AP_FOUND";
    case 11: return "WDI_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST";
    case 15: return "WDI_ASSOC_STATUS_ROAMING_LOW_LINK_QUALITY";
    }
    return nullptr;
}

std::string WdiAssocStatus(uint32_t status) {
    const char* name = WdiAssocStatusName(status);
    return name != nullptr ? std::string(" (") + name + ")" : std::string();
}

std::string Dot11Status(uint16_t status) {
    const char* name = Dot11StatusName(status);
    return name != nullptr ? std::string(" (") + name + ")" : std::string();
}

std::string Dot11Reason(uint16_t reason) {
    const char* name = Dot11ReasonName(reason);
    return name != nullptr ? std::string(" (") + name + ")" : std::string();
}

std::string NdisStatusSuffix(uint32_t status) {
    if (status == 0) return std::string();
    const char* name = sim::StatusName(status);
    return name != nullptr ? std::string(" (") + name + ")" : std::string();
}

}  // namespace kqsim
