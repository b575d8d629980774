// The tables the Wi-Fi Direct block keeps about other devices: the peer
// table (devices group formation deals with), the discovery table (devices
// seen while discovering, what the host is told about) and the two
// persistent-group records; their insert, search, delete and clear rules.
//
// Indexes run 0..29; 255 (P2P_TABLE_NONE) means none.  The routines take no
// lock: they run on the MLME thread and on the P2P command thread, which the
// machine gate keeps from running Wi-Fi Direct work at the same time.
//
// Peer records in the discovery states (1 to 4) age: each frame from the
// peer renews its lifetime, each device tick takes one off, and a record
// whose lifetime ends is deleted.  When the table is full, a new peer takes
// the discovery-state record closest to its end, so that senders of made-up
// addresses cannot keep a real peer out.  Records of a group formation or a
// running group neither age nor give way.
#pragma once

#include "Common/KqBase.h"

#define P2P_PEER_TABLE_SIZE 30u
#define P2P_DISCO_TABLE_SIZE 30u
#define P2P_PERSISTENT_RECORDS 2u
#define P2P_TABLE_NONE 255u
#define P2P_DISCO_ELEMENT_AREA 2048u
#define P2P_DISCO_SEARCH_HITS 7u
#define P2P_DISCO_PROBE_RSP 0u
#define P2P_DISCO_BEACON 1u
// Ticks of 100 ms a record lives without a frame from the device.
#define P2P_DISCO_LIFETIME 250u
#define P2P_PEER_LIFETIME 250u

typedef enum _P2P_PEER_STATE {
    P2PSTATE_NONE = 0,
    P2PSTATE_DISCOVERY = 1,
    P2PSTATE_DISCOVERY_GO = 2,
    P2PSTATE_DISCOVERY_CLIENT = 3,
    P2PSTATE_DISCOVERY_UNKNOWN = 4,
    P2PSTATE_CLIENT_DISCO_COMMAND = 5,
    P2PSTATE_WAIT_GO_DISCO_ACK = 6,
    P2PSTATE_WAIT_GO_DISCO_ACK_SUCCESS = 7,
    P2PSTATE_GO_DISCO_COMMAND = 8,
    P2PSTATE_INVITE_COMMAND = 9,
    P2PSTATE_CONNECT_COMMAND = 10,
    P2PSTATE_PROVISION_COMMAND = 11,
    P2PSTATE_SERVICE_DISCO_COMMAND = 12,
    P2PSTATE_SERVICE_COMEBACK_COMMAND = 13,
    P2PSTATE_SENT_INVITE_REQ = 14,
    P2PSTATE_SENT_PROVISION_REQ = 15,
    P2PSTATE_WAIT_REVOKEINVITE_RSP_ACK = 16,
    P2PSTATE_REVOKEINVITE_RSP_ACK_SUCCESS = 17,
    P2PSTATE_SENT_GO_NEG_REQ = 18,
    P2PSTATE_GOT_GO_RSP_INFO_UNAVAI = 19,
    P2PSTATE_WAIT_GO_COMFIRM = 20,
    P2PSTATE_WAIT_GO_COMFIRM_ACK = 21,
    P2PSTATE_GOT_GO_COMFIRM = 22,
    P2PSTATE_GO_COMFIRM_ACK_SUCCESS = 23,
    P2PSTATE_REINVOKEINVITE_TILLCONFIGTIME = 24,
    P2PSTATE_GO_DONE = 25,
    P2PSTATE_GO_WPS = 26,
    P2PSTATE_GO_AUTH = 27,
    P2PSTATE_GO_ASSOC = 28,
    P2PSTATE_CLIENT_WPS = 29,
    P2PSTATE_CLIENT_WPS_DONE = 30,
    P2PSTATE_CLIENT_AUTH = 31,
    P2PSTATE_CLIENT_ASSOC = 32,
    P2PSTATE_CLIENT_OPERATING = 33,
    P2PSTATE_GO_OPERATING = 34,
    P2PSTATE_NONP2P_PSK = 35,
    P2PSTATE_NONP2P_WPS = 36
} P2P_PEER_STATE;

// Roles of a peer record.
#define P2P_PEER_ROLE_GO 1u
#define P2P_PEER_ROLE_CLIENT 2u

typedef struct _P2P_PEER_ENTRY {
    ULONG State;                   // P2P_PEER_STATE, 0 free
    UCHAR GroupOwnerIndex;         // record of the peer's group owner, 255 none
    ULONG FormationWord;           // cleared at insert and delete
    UCHAR Flags;                   // bit 0 handled, bit 1 invitation procedure, ...
    UCHAR DialogToken;             // 1..245 at insert
    USHORT NegotiationWord;
    UCHAR Role;                    // P2P_PEER_ROLE_*
    UCHAR DeviceCapability;
    UCHAR GroupCapability;
    USHORT ConfigMethods;
    USHORT Word16;                 // 0xFFFF at insert and delete
    UCHAR Ssid[32];
    UCHAR SsidLength;
    UCHAR PeerIntent;
    UCHAR DeviceAddress[6];        // the key
    UCHAR InterfaceAddress[6];
    UCHAR GroupInterfaceAddress[6];
    UCHAR PrimaryDeviceType[8];
    UCHAR SecondaryTypeCount;
    UCHAR SecondaryTypes[32];
    UCHAR Channel;                 // the peer's group or listen channel
    UCHAR DeviceName[32];
    ULONG DeviceNameLength;
    UCHAR GoConfigTimeout;         // 10 ms units
    UCHAR ReceiveChannel;
    UCHAR DiscoverabilityWait;
    ULONG Lifetime;                // ticks left while in a discovery state
    // Group formation: the config method chosen with the peer and the
    // channels its last negotiation frame named.
    USHORT ChosenMethod;
    UCHAR ListenChannel;
    UCHAR OperatingChannel;
} P2P_PEER_ENTRY, *PP2P_PEER_ENTRY;

typedef struct _P2P_DISCO_ENTRY {
    UCHAR Status;                  // 0 free, 1 in use
    UCHAR Reported;                // 1 once reported to the host
    UCHAR SourceAddress[6];
    UCHAR TransmitterAddress[6];   // key of insert and of the search by transmitter
    // The last probe response's and beacon's bodies (P2P_DISCO_PROBE_RSP,
    // P2P_DISCO_BEACON): what follows the 24-byte header.
    USHORT ElementLength[2];
    UCHAR Elements[2][P2P_DISCO_ELEMENT_AREA];
    UCHAR ReceiveChannel;          // where the last frame was heard
    UCHAR DeviceChannel;           // listen or group channel of the device
    // Of the last frame stored: its signal, beacon interval, capability and
    // BSS type (1 infrastructure); the system time (100 ns) each body was
    // stored at, by P2P_DISCO_PROBE_RSP / P2P_DISCO_BEACON.
    LONG Rssi;
    USHORT BeaconPeriod;
    USHORT Capability;
    UCHAR BssType;
    ULONG64 StoredTime[2];
    ULONG Lifetime;                // P2P_DISCO_LIFETIME at every update
    UCHAR FoundWithoutP2p;         // seen only as a plain group
    UCHAR DeviceCapability;
    UCHAR GroupCapability;
    UCHAR DeviceAddress[6];        // key of the search by device address
    UCHAR Ssid[32];
    UCHAR SsidLength;
    UCHAR PrimaryDeviceType[8];
    UCHAR SecondaryTypeCount;
    UCHAR SecondaryTypes[32];
} P2P_DISCO_ENTRY, *PP2P_DISCO_ENTRY;

typedef struct _P2P_PERSISTENT_RECORD {
    UCHAR Valid;
    UCHAR Address[6];
    UCHAR Body[125];
} P2P_PERSISTENT_RECORD;

typedef struct _P2P_TABLES {
    P2P_PEER_ENTRY Peer[P2P_PEER_TABLE_SIZE];
    P2P_PERSISTENT_RECORD Persistent[P2P_PERSISTENT_RECORDS];
    P2P_DISCO_ENTRY Disco[P2P_DISCO_TABLE_SIZE];
    UCHAR PeerCount;               // records inserted into the peer table
    UCHAR DiscoCount;              // records inserted into the discovery table
} P2P_TABLES;

// Trace names.
const char* P2pGetPeerStateName(ULONG state);

void P2pPeerTabInit(PADAPTER_BLOCK adapter);
// The record of `address` (updated: state unless 0, SSID when given,
// lifetime renewed) or a new one; 255 for the zero or a group address and
// when the table is full of records that may not give way.
UCHAR P2pPeerTabInsert(PADAPTER_BLOCK adapter, const UCHAR* address, ULONG state, const UCHAR* ssid,
                       UCHAR ssidLength);
// The last record in use whose device, interface or group interface address
// is `address`; 255 for group, broadcast and zero addresses and when absent.
UCHAR P2pPeerTabSearch(PADAPTER_BLOCK adapter, const UCHAR* address);
// Frees a record (by index, or by `address` when the index is above 29);
// returns the index freed or 255.
UCHAR P2pPeerTabDelete(PADAPTER_BLOCK adapter, UCHAR index, const UCHAR* address);
// One device tick of the peer records' lifetimes.
void P2pPeerTabAge(PADAPTER_BLOCK adapter);

// Frees every record (all the discovery table's records start free).
void P2pDiscoTabInit(PADAPTER_BLOCK adapter);
void P2pDiscoTabClear(PADAPTER_BLOCK adapter);
// The record of `transmitter` (its device address replaced when another is
// given) or the first free one; 255 for zero and group addresses and when
// full.  The caller marks the record in use.
UCHAR P2pDiscoTabInsert(PADAPTER_BLOCK adapter, const UCHAR* transmitter, const UCHAR* deviceAddress,
                        const UCHAR* ssid, UCHAR ssidLength);
// By transmitter (when given): the last record in use with that address.
// Else by device address: every record in use with it, up to seven indexes
// into `hits` (the caller fills it with 255); the last hit (at most the
// eighth) is returned.  255 for group, broadcast and zero addresses.
UCHAR P2pDiscoTabSearch(PADAPTER_BLOCK adapter, const UCHAR* transmitter, const UCHAR* deviceAddress,
                        PUCHAR hits);
UCHAR P2pDiscoTabDelete(PADAPTER_BLOCK adapter, UCHAR index, const UCHAR* transmitter);

// What the host's BSS entry of a discovered device is made of; the
// pointers are into the record.  FALSE (the view zeroed) for a free record
// and when neither body is stored.
typedef struct _P2P_DISCO_BSS_VIEW {
    const UCHAR* DeviceAddress;
    const UCHAR* ProbeResponseBody;  // NULL when none stored
    ULONG ProbeResponseLength;
    const UCHAR* BeaconBody;         // NULL when none stored
    ULONG BeaconLength;
    LONG Rssi;
    UCHAR ReceiveChannel;            // first channel byte
    UCHAR DeviceChannel;             // second channel byte
    ULONG64 ProbeResponseTime;       // system time, 0 when none stored
    ULONG64 BeaconTime;
} P2P_DISCO_BSS_VIEW;
BOOLEAN P2pDiscoTabGetBssView(const P2P_DISCO_ENTRY* entry, P2P_DISCO_BSS_VIEW* view);
// Stores a beacon or probe-response frame (`frame`, header first) heard
// from the device of record `index`: the body behind the header (at most
// the element area), the signal, beacon interval, capability, BSS type and
// `now`.  The reported mark is cleared when a stored length changes.
void P2pDiscoTabStoreFrame(PADAPTER_BLOCK adapter, UCHAR index, const UCHAR* frame, ULONG frameLength, LONG rssi,
                           ULONG64 now);

BOOLEAN P2pPersistentTabSearch(PADAPTER_BLOCK adapter, const UCHAR* address, PUCHAR index);
void P2pPersistentTabClear(PADAPTER_BLOCK adapter);
