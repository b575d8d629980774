// Status and reason names (names.h).
#include "names.h"

#include "sim/host/WdiDump.h"

namespace kqsim {

namespace {

// An 802.11 code: its name as hostapd and wpa_supplicant log it (the
// standard's mnemonic) and what it means in words.
struct Code {
    // The lookup key. The rows run in ascending order for the reader only: the search doesn't
    // depend on it, and gaps such as 2 to 9 in the statuses are fine.
    uint16_t code;
    const char* name;
    // Must not be null, because Suffix reads its first character. An empty string means there is
    // nothing to add to the name, as for SUCCESS.
    const char* words;
};

// Status codes, as opposed to the reason codes below. The two number spaces overlap: 15 is
// CHALLENGE_FAIL here but 4WAY_HANDSHAKE_TIMEOUT in kReasons, so a code has to be looked up in the
// table of its own kind. A new row needs no other change, since the array's length is deduced
// wherever it is used.
constexpr Code kStatuses[] = {
    {0, "SUCCESS", ""},
    {1, "UNSPECIFIED_FAILURE", "unspecified failure"},
    {10, "CAPS_UNSUPPORTED", "cannot support all requested capabilities"},
    {11, "REASSOC_NO_ASSOC", "reassociation denied: the association cannot be confirmed"},
    {12, "ASSOC_DENIED_UNSPEC", "association denied for a reason outside the standard"},
    {13, "NOT_SUPPORTED_AUTH_ALG", "authentication algorithm not supported"},
    {14, "UNKNOWN_AUTH_TRANSACTION", "authentication transaction sequence number out of order"},
    {15, "CHALLENGE_FAIL", "challenge failure"},
    {16, "AUTH_TIMEOUT", "authentication timeout"},
    {17, "AP_UNABLE_TO_HANDLE_NEW_STA", "access point unable to handle additional stations"},
    {18, "ASSOC_DENIED_RATES", "basic rates not supported by the station"},
    {19, "ASSOC_DENIED_NOSHORT", "short preamble not supported"},
    {22, "SPEC_MGMT_REQUIRED", "spectrum management required"},
    {23, "PWR_CAPABILITY_NOT_VALID", "power capability unacceptable"},
    {24, "SUPPORTED_CHANNEL_NOT_VALID", "supported channels unacceptable"},
    {25, "ASSOC_DENIED_NO_SHORT_SLOT_TIME", "short slot time not supported"},
    {27, "ASSOC_DENIED_NO_HT", "HT not supported"},
    {30, "ASSOC_REJECTED_TEMPORARILY", "association rejected temporarily: try again later"},
    {31, "ROBUST_MGMT_FRAME_POLICY_VIOLATION", "robust management frame policy violation"},
    {32, "UNSPECIFIED_QOS_FAILURE", "unspecified QoS failure"},
    {37, "REQUEST_DECLINED", "request declined"},
    {40, "INVALID_IE", "invalid element"},
    {41, "GROUP_CIPHER_NOT_VALID", "invalid group cipher"},
    {42, "PAIRWISE_CIPHER_NOT_VALID", "invalid pairwise cipher"},
    {43, "AKMP_NOT_VALID", "invalid AKMP"},
    {44, "UNSUPPORTED_RSN_IE_VERSION", "unsupported RSN element version"},
    {45, "INVALID_RSN_IE_CAPAB", "invalid RSN element capabilities"},
    {46, "CIPHER_REJECTED_PER_POLICY", "cipher suite rejected by policy"},
    {53, "INVALID_PMKID", "invalid PMKID"},
    {54, "INVALID_MDIE", "invalid MDE"},
    {55, "INVALID_FTIE", "invalid FTE"},
    {76, "ANTI_CLOGGING_TOKEN_REQ", "anti-clogging token required"},
    {77, "FINITE_CYCLIC_GROUP_NOT_SUPPORTED", "finite cyclic group not supported"},
    {104, "ASSOC_DENIED_NO_VHT", "VHT not supported"},
};

// Reason codes start at 1 here, so a reason of 0 has no name and gives an empty suffix, while a
// status of 0 gives " (SUCCESS)".
constexpr Code kReasons[] = {
    {1, "UNSPECIFIED", "unspecified reason"},
    {2, "PREV_AUTH_NOT_VALID", "previous authentication no longer valid"},
    {3, "DEAUTH_LEAVING", "the sender is leaving or has left"},
    {4, "DISASSOC_DUE_TO_INACTIVITY", "disassociated due to inactivity"},
    {5, "DISASSOC_AP_BUSY", "access point unable to handle all associated stations"},
    {6, "CLASS2_FRAME_FROM_NONAUTH_STA", "class 2 frame from a station not authenticated"},
    {7, "CLASS3_FRAME_FROM_NONASSOC_STA", "class 3 frame from a station not associated"},
    {8, "DISASSOC_STA_HAS_LEFT", "the sender is leaving the BSS"},
    {9, "STA_REQ_ASSOC_WITHOUT_AUTH", "station not authenticated with the responding station"},
    {10, "PWR_CAPABILITY_NOT_VALID", "power capability unacceptable"},
    {11, "SUPPORTED_CHANNEL_NOT_VALID", "supported channels unacceptable"},
    {12, "BSS_TRANSITION_DISASSOC", "BSS transition management"},
    {13, "INVALID_IE", "invalid element"},
    {14, "MICHAEL_MIC_FAILURE", "message integrity code failure"},
    {15, "4WAY_HANDSHAKE_TIMEOUT", "4-way handshake timeout"},
    {16, "GROUP_KEY_UPDATE_TIMEOUT", "group key handshake timeout"},
    {17, "IE_IN_4WAY_DIFFERS", "element in the 4-way handshake differs from the association request"},
    {18, "GROUP_CIPHER_NOT_VALID", "invalid group cipher"},
    {19, "PAIRWISE_CIPHER_NOT_VALID", "invalid pairwise cipher"},
    {20, "AKMP_NOT_VALID", "invalid AKMP"},
    {21, "UNSUPPORTED_RSN_IE_VERSION", "unsupported RSN element version"},
    {22, "INVALID_RSN_IE_CAPAB", "invalid RSN element capabilities"},
    {23, "IEEE_802_1X_AUTH_FAILED", "IEEE 802.1X authentication failed"},
    {24, "CIPHER_SUITE_REJECTED", "cipher suite rejected by policy"},
    {34, "DISASSOC_LOW_ACK", "too many frames unacknowledged"},
    {45, "PEERKEY_MISMATCH", "peer key mismatch"},
};

// Taking the table by reference to an array lets the compiler deduce N, so the tables need neither
// a length constant nor an end marker. The result points into the table itself, which lives as
// long as the program, so callers may keep it and must not free it.
template <size_t N>
const Code* Find(const Code (&table)[N], uint16_t code) {
    for (const Code& c : table) {
        // The first match wins, so a second row with the same code would never be reached.
        if (c.code == code) return &c;
    }
    // An unlisted code is an ordinary outcome, not an error. Both the name functions and Suffix
    // test for it.
    return nullptr;
}

// " (NAME: words)" (" (SUCCESS)" alone), or "" for a code not in the table.
template <size_t N>
std::string Suffix(const Code (&table)[N], uint16_t code) {
    const Code* c = Find(table, code);
    // An unknown code adds nothing, so a caller can append the suffix to a printed number without
    // a test of its own.
    if (c == nullptr) return std::string();
    // The leading space belongs to the suffix. Status 16 gives " (AUTH_TIMEOUT: authentication
    // timeout)"; status 0 has empty words, so the colon is dropped too. The explicit std::string
    // at the front makes the first + a string concatenation, as two char pointers can't be added.
    return std::string(" (") + c->name + (*c->words != 0 ? std::string(": ") + c->words : std::string()) + ")";
}

}  // namespace

// Returns the bare name for callers that want it without the words. The pointer is to a string
// literal and stays valid; test it for nullptr before building a std::string from it.
const char* Dot11StatusName(uint16_t status) {
    const Code* c = Find(kStatuses, status);
    return c != nullptr ? c->name : nullptr;
}

// Works as Dot11StatusName does, but on the reason table. Both take a plain uint16_t, so the
// compiler can't catch a status passed here by mistake.
const char* Dot11ReasonName(uint16_t reason) {
    const Code* c = Find(kReasons, reason);
    return c != nullptr ? c->name : nullptr;
}

const char* WdiAssocStatusName(uint32_t s) {
    // The cases are not in numeric order (7 follows 55, and 13 follows 63), so look through the
    // whole list before adding one. A repeated value does not compile.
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
    // Reached for the values between the cases, such as 8, 9 or 12, and for those above 63.
    return nullptr;
}

// Unlike NdisStatusSuffix, this names success as well: 0 gives " (WDI_ASSOC_STATUS_SUCCESS)". A
// value without a name gives an empty string.
std::string WdiAssocStatus(uint32_t status) {
    const char* name = WdiAssocStatusName(status);
    return name != nullptr ? std::string(" (") + name + ")" : std::string();
}

// The table is chosen here, by function, which keeps the overlapping status and reason numbers
// apart.
std::string Dot11Status(uint16_t status) { return Suffix(kStatuses, status); }

std::string Dot11Reason(uint16_t reason) { return Suffix(kReasons, reason); }

std::string NdisStatusSuffix(uint32_t status) {
    // Success is filtered out before the lookup, so a line about a call that worked gets no suffix
    // whether or not StatusName has a name for 0.
    if (status == 0) return std::string();
    const char* name = sim::StatusName(status);
    // The null test has to come first, since adding a null char pointer to a std::string is
    // undefined.
    return name != nullptr ? std::string(" (") + name + ")" : std::string();
}

}  // namespace kqsim
