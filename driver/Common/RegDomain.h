// Regulatory domain: the 27 domain groups, the country-code lookup, the
// adapter's channel list built from its group, the push of the domain (and
// the transmit power limits) to the firmware, and the country vote over the
// scan table.
#pragma once

#include "Common/KqBase.h"

#define DOMAIN_GROUP_COUNT 27u
#define DOMAIN_DEFAULT_GROUP 26u
#define DOMAIN_CHANNEL_SETS 6u
#define MAX_CHANNEL_LIST_ENTRIES 59u
#define DOMAIN_VOTE_MAX_KEYS 20u

#define DOMAIN_BAND_NONE 0u
#define DOMAIN_BAND_2G 1u
#define DOMAIN_BAND_5G 2u

// Byte positions inside a six-byte channel set.
#define DOMAIN_SET_OP_CLASS 0u
#define DOMAIN_SET_BAND 1u
#define DOMAIN_SET_STEP 2u
#define DOMAIN_SET_FIRST 3u
#define DOMAIN_SET_COUNT 4u
#define DOMAIN_SET_FLAGS 5u

// "DF": no country set.
#define DOMAIN_COUNTRY_DEFAULT 0x4446u

typedef struct _DOMAIN_GROUP {
    const USHORT* CountryKeys;       // (first letter << 8) | second letter
    ULONG CountryKeyCount;
    UCHAR ChannelSets[DOMAIN_CHANNEL_SETS][6];
} DOMAIN_GROUP, *PDOMAIN_GROUP;
typedef const DOMAIN_GROUP* PCDOMAIN_GROUP;

typedef struct _CHANNEL_ENTRY {
    UCHAR Channel;
    ULONG Band;                      // DOMAIN_BAND_2G or DOMAIN_BAND_5G
    // Set on the 2.4 GHz entries while a link is up, for 20/40 coexistence
    // reports; 0 whenever the list is rebuilt.
    UCHAR CoexRecording;
    USHORT Flags;                    // the channel set's flags
} CHANNEL_ENTRY, *PCHANNEL_ENTRY;

typedef struct _CHANNEL_LIST {
    CHANNEL_ENTRY Entries[MAX_CHANNEL_LIST_ENTRIES];
    UCHAR Count;
} CHANNEL_LIST, *PCHANNEL_LIST;

// Per-adapter state of the regulatory domain.  The channel list is read by
// the WDI property handlers, the MLME thread and the command path while the
// domain command may rebuild it: it is written only under ChannelListLock
// (a new list is built aside and copied in whole), and read through the
// accessors below, which take the lock.
typedef struct _REG_DOMAIN_CONTEXT {
    PCDOMAIN_GROUP CurrentGroup;     // NULL until the first selection
    NDIS_SPIN_LOCK ChannelListLock;  // a zeroed lock is a free one
    CHANNEL_LIST ChannelList;
} REG_DOMAIN_CONTEXT;

// The constant table, for diagnostics and tests.
PCDOMAIN_GROUP DomainGetGroupTable(PULONG count);
// The group that lists `countryKey`, or the default group (never NULL).
PCDOMAIN_GROUP DomainFindCountryGroup(USHORT countryKey);

// Finds the group of the adapter's country code, stores it, rebuilds the
// channel list and the derived 5 GHz list.  Returns the stored group.
PCDOMAIN_GROUP DomainSelectCountryGroup(PADAPTER_BLOCK adapter);
// Fills the channel list from the current group (empty list without one).
void DomainBuildChannelList(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// A consistent copy of the channel list.
void DomainCopyChannelList(PADAPTER_BLOCK adapter, PCHANNEL_LIST copy);
// The 5 GHz channels on which a transmitter must first watch for radar
// (52 to 64 and 100 to 144, and the wide channels centred in them).  The
// adapter reports no radar detection: its own beacons never go out there.
BOOLEAN DomainChannelNeedsRadar(UCHAR channel);
// TRUE when `channel` is in the list; `entry` (may be NULL) takes its entry.
BOOLEAN DomainFindChannel(PADAPTER_BLOCK adapter, UCHAR channel, PCHANNEL_ENTRY entry);
// The coexistence-recording flag: set on every entry of channel 14 or lower
// (others left as they are), or cleared on every entry.
void DomainSetCoexRecording(PADAPTER_BLOCK adapter, BOOLEAN on);
// Band 1 counts entries of channel 14 or lower, band 2 those above; any
// other band gives 0.
ULONG DomainGetBandChannelCount(PADAPTER_BLOCK adapter, ULONG band);
// Sends the domain command for the port and, unless country roaming is off
// or no country is set, the transmit power limits; returns the latter's
// status (success when they are not sent).
KQ_NODISCARD NTSTATUS DomainConfigureDomainInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Votes over the scan table's country elements; writes the winning key, or
// 0 when no key reaches "CountryDecisionNum".
void DomainCountryDecisionByBcn(PADAPTER_BLOCK adapter, PUSHORT countryKey);

// ---- neighbours ---------------------------------------------------------------
// MLME: derives the 5 GHz channels outside the DFS ranges from the list.
void MlmeCreateABChannelList(PADAPTER_BLOCK adapter);
// Firmware command layer: KqCmdSendDomainInfo, KqCmdSendPwrLimit.
#include "Common/FwCmdBuilder.h"
