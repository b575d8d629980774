// The WDI host interface's per-adapter and per-port records: the host's
// initialisation parameters, the TLV context, the pending-task record
// (WDI_TASK_CONTROL_BLOCK) with its two locks, and the parameter buffers.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmdBuilder.h"
#include "Common/TlvStream.h"
#include "os/ndis_miniport.h"
#include "os/wdi.h"

#define KQ_TAG_WDI_PARAM KQ_POOL_TAG('Q', 'K', '0', '5')        // task and property parameter buffers
#define KQ_TAG_WDI_TASK_COPY KQ_POOL_TAG('Q', 'K', '9', '9')    // private copy of the pending task message
#define KQ_TAG_WDI_INDICATION KQ_POOL_TAG('Q', 'K', '2', '4')   // indication buffers

#define WDI_TASK_ROW_NONE 255u
#define WDI_MAX_PORT_NUMBER 5u

// The one pending WDI task of an adapter.  Every change of Pending, Valid
// and the saved request happens under the adapter's indication lock, so a
// task is recorded, completed and cleared as one step each; the private copy
// is freed outside the lock.
typedef struct _WDI_TASK_CONTROL_BLOCK {
    ULONG PendingOid;
    UCHAR DirectRequest;               // the recorded task came through the direct entry
    // Completion-indicated flags: set by the thread that indicates, cleared
    // when the matching task starts (on another thread), so both atomic.
    volatile LONG ScanIndicated;
    volatile LONG ConnectIndicated;
    volatile LONG RoamIndicated;
    volatile LONG P2pDiscoverIndicated;
    PVOID RequestId;
    UCHAR Valid;
    WDI_MESSAGE_HEADER Header;         // the task message's header
    NDIS_OID_REQUEST SavedRequest;     // information buffer = MessageCopy
    PUCHAR MessageCopy;                // "QK99", exactly the request's input length
    ULONG MessageCopyLength;
    UCHAR DisconnectWaiting[WDI_MAX_PORT_NUMBER];
    USHORT RowIndex;                   // WdiTaskTable row; WDI_TASK_ROW_NONE when empty
    volatile UCHAR Pending;            // written with release; read unlocked as a snapshot
    UCHAR Aborted;
    ULONG Sequence;                    // advances with every recorded task
    PUCHAR TaskParamBuffer;            // parsed task parameters ("QK05")
    ULONG TaskParamBufferLength;
} WDI_TASK_CONTROL_BLOCK, *PWDI_TASK_CONTROL_BLOCK;

// Port element buffers (PORT_BLOCK::Ie slots) the connection tasks and
// properties fill; slot 0 goes with the 6-byte IeAddress (its BSSID).
#define WDI_PORT_IE_EXTRA_ASSOC 0u
#define WDI_PORT_IE_FIRST_ENTRY 2u
#define WDI_PORT_IE_MDE 3u
#define WDI_PORT_IE_FTE 4u
#define WDI_PORT_IE_BEACON 5u              // the host's additional beacon IEs
#define WDI_PORT_IE_PROBE_RESPONSE 6u      // additional probe response IEs
#define WDI_PORT_IE_PROBE_REQUEST 7u       // default probe request IEs
#define KQ_TAG_WDI_CONNECT_IE KQ_POOL_TAG('Q', 'K', '1', '5')

#define WDI_ALLOWED_BSSIDS 16u
#define WDI_INDICATION_HISTORY 63u

// Connection milestones (IndicationState and AllowedIndications bits).
#define WDI_MILESTONE_CONNECTION_START 0x01u
#define WDI_MILESTONE_ASSOCIATION_START 0x02u
#define WDI_MILESTONE_ASSOCIATION_COMPLETION 0x04u
#define WDI_MILESTONE_CONNECTION_COMPLETION 0x08u
#define WDI_MILESTONE_DISASSOCIATION 0x40u
#define WDI_MILESTONE_RESET 0x8000u

typedef struct _WDI_INDICATION_HISTORY_ENTRY {
    ULONG IndicationState;
    ULONG AllowedIndications;
    ULONG Code;
    UCHAR ResetActive;
    UCHAR ConnectionStarted;
    UCHAR AssociationStarted;
    UCHAR Passed;
} WDI_INDICATION_HISTORY_ENTRY;

// A port's connection as the connect, roam, disconnect and dot11-reset tasks,
// the connection-support properties and the milestone indications keep it.
// The host's SAE parameters as the SAE machine is handed them (the body of
// its commit and confirm messages).  The byte strings are the port's
// optional buffers (PORT_BLOCK::Optional[WDI_PORT_SAE_*]); each descriptor
// here is a copy, Allocated 1 while the port holds the bytes.
#define WDI_PORT_SAE_SCALAR 0u
#define WDI_PORT_SAE_ELEMENT 1u
#define WDI_PORT_SAE_TOKEN 2u
#define WDI_PORT_SAE_CONFIRM 3u
#define WDI_SAE_BYTE_STRINGS 4u
#define WDI_SAE_FLAG_STATUS 0x4u          // Flags: a status is present
#define WDI_SAE_COMMIT_FLAG_TOKEN 0x1u    // CommitFlags: an anti-clogging token is held
typedef struct _WDI_SAE_BYTES {
    ULONG Length;
    PUCHAR Buffer;
    UCHAR Allocated;
} WDI_SAE_BYTES;
typedef struct _WDI_SAE_BLOCK {
    ULONG Flags;
    UCHAR Bssid[6];
    ULONG RequestType;                    // 0 commit, 1 confirm, 2 failure
    ULONG CommitFlags;
    USHORT FiniteCyclicGroup;
    WDI_SAE_BYTES Bytes[WDI_SAE_BYTE_STRINGS];   // scalar, element, anti-clogging token, confirm
    ULONG Status;
} WDI_SAE_BLOCK;

typedef struct _WDI_PORT_CONNECTION {
    ULONG UnicastCipher;
    ULONG GroupCipher;
    ULONG PairwiseCipher;
    UCHAR EncryptionStatus;
    ULONG MulticastCount;
    ULONG Multicast[6];
    UCHAR SsidSet;
    UCHAR DesiredSsidLength;
    UCHAR DesiredSsid[32];
    UCHAR SsidRecord[36];                // length (32-bit) and 32 bytes, as the host sent it
    ULONG AllowedBssidCount;
    UCHAR AllowedBssids[WDI_ALLOWED_BSSIDS][6];
    UCHAR AnyBssid;
    UCHAR SaeTestNetwork;
    UCHAR SaeNeeded;
    UCHAR HostPhy;
    UCHAR SettingsFlag;
    ULONG SettingsValue;
    UCHAR RoamAllowed;
    UCHAR RoamTrigger;
    ULONG RoamValue;
    UCHAR FtTarget[6];
    UCHAR ConfiguredWirelessMode;
    UCHAR Dot11ResetDeferred;
    ULONG ConnectProgress;               // MLME_CONNECT_PROGRESS_*
    // Connection-support properties.
    UCHAR AssocBssid[6];
    UCHAR PmkR0Name[16];
    UCHAR FtReady;
    UCHAR FtRoam;                        // set by a fast-transition roam
    UCHAR FtKey;
    UCHAR FtRequested;                   // the host was asked for the target's parameters
    UCHAR DeferredAssocParams;           // ask for them at the next disassociation
    UCHAR AuthResponseSeen;
    UCHAR ConnectionQuality;
    LARGE_INTEGER LastScanCompletion;
    WDI_SAE_BLOCK Sae;
    ULONG SaeRetryCount;                 // failures since the last success status
    // Milestone indications.
    ULONG IndicationState;
    ULONG AllowedIndications;
    UCHAR IndicationResetActive;
    UCHAR IndicationBusy;
    UCHAR ConnectionStarted;
    UCHAR AssociationStarted;
    UCHAR RoamFlags[2];                  // while either is set no disassociation reaches the host
    UCHAR HistoryIndex;
    WDI_INDICATION_HISTORY_ENTRY History[WDI_INDICATION_HISTORY];
    CHAR ChainRssi[3];                   // dBm per receive chain (firmware link-quality event)
    USHORT FwTxRate;                     // the firmware's transmit rate, 500 kbit/s units
    UCHAR LastLinkQuality;
    USHORT LowLinkQualityCount;          // kept by the periodic roaming check
    UCHAR KeyManagementMode;             // 4: the RSN key management of protected management frames
    UCHAR OpenSystemFlags;               // all set: the connection has no key exchange
    ULONG64 LinkSpeed;                   // bit/s
} WDI_PORT_CONNECTION, *PWDI_PORT_CONNECTION;

#define WDI_PMKID_CACHE_ENTRIES 8u
typedef struct _WDI_PMKID_ENTRY {
    UCHAR Bssid[6];
    UCHAR Pmkid[16];
    UCHAR Reserved[6];
} WDI_PMKID_ENTRY;

// The adapter's side of the connection.
typedef struct _WDI_ADAPTER_CONNECTION {
    ULONG PmkidCount;
    WDI_PMKID_ENTRY Pmkid[WDI_PMKID_CACHE_ENTRIES];
    UCHAR SaeReuse;
    UCHAR RsnCapabilities;               // low byte: bit 7 MFP capable, bit 6 MFP required
    UCHAR NetworkType;                   // 1 infrastructure
    UCHAR ResetSeen;
    UCHAR ConnectionPending;
    UCHAR Connecting;
    UCHAR ConnectionIndicated;
    UCHAR ConnectionQualityHint;
    LARGE_INTEGER LastScanOrConnect;
    UCHAR CurrentBssid[6];
    UCHAR ConnectionSsid[33];            // length byte then 32 bytes
    ULONG CurrentPhyType;
    // The last association's frames (lengths include the 24-byte header;
    // the beacon or probe response is stored whole).
    USHORT BeaconLength;
    UCHAR Beacon[512];
    USHORT AssocRequestLength;
    UCHAR AssocRequest[512];
    USHORT AssocResponseLength;
    UCHAR AssocResponse[512];
} WDI_ADAPTER_CONNECTION, *PWDI_ADAPTER_CONNECTION;

typedef struct _WDI_CONTEXT {
    PNDIS_WDI_INIT_PARAMETERS InitParameters;   // from allocate-adapter to free-adapter
    WDI_TLV_CONTEXT TlvContext;                 // {0, the host's WDI version}
    WDI_TASK_CONTROL_BLOCK TaskCb;
    NDIS_SPIN_LOCK CntlBlockLock;               // detaching the private copy
    NDIS_SPIN_LOCK IndicationLock;              // pending test-and-clear, recording
    volatile LONG QueuedTaskRuns;               // work-item task runs queued or running
    UCHAR LocksAllocated;
    UCHAR CurrentScanPort;
    // The host's network list offload as the firmware's scheduled scan
    // carries it; Running is 1 while that scan is started.
    FW_NLO_REQUEST Nlo;
    // The host's last network list offload as it sent it (the set-NLO
    // property); Nlo above is what goes to the firmware from it.
    NLO_CONFIG NloConfig;
    // The host flushed the BSS list (cleared by the next scan request), and
    // when port 0's list was last flushed.
    UCHAR BssListFlushed;
    LARGE_INTEGER LastBssListFlush;

    // Ports the host created (create-port and delete-port tasks).
    UCHAR Port0Claimed;                         // port 0 handed to a station port
    ULONG PortsCreated;
    UCHAR P2pAddressUsed[3];                    // Wi-Fi Direct address slots (indexes 3 to 5)
    UCHAR P2pAddress[3][6];
    UCHAR ExtraStaAddressUsed;                  // the second station's address slot (index 6)
    UCHAR ExtraStaAddress[6];
    WDI_ADAPTER_CONNECTION Conn;
    // The send-association-response task waits for its frame's transmit-
    // done: the frame's transmit-status id and the completion's TLVs
    // (under the indication lock).
    UCHAR AssocRspArmed;
    UCHAR AssocRspStatusId;
    PUCHAR AssocRspTlvs;
    ULONG AssocRspTlvLength;
    ULONG AssocRspTlvCapacity;
    // The port a discover request left to the next scan's completion, and
    // that the request asked for it.
    UCHAR ScanReportPort;
    UCHAR ScanRequested;
} WDI_CONTEXT, *PWDI_CONTEXT;

// Per port.
// What the Wi-Fi Direct properties set on a port (WdiPropertyP2p.h).
#define P2PMS_STATE_IDLE 41u
#define P2PMS_STATE_START_PROGRESS 42u
#define P2PMS_STATE_FORMATION 43u
#define P2PMS_STATE_INVITATION 44u
#define P2PMS_STATE_PROVISIONING 45u
typedef struct _WDI_P2P_PORT_PROPERTIES {
    UCHAR WpsEnabled;
    ULONG MsState;                     // host-driven Wi-Fi Direct state, P2PMS_STATE_*
    ULONG ProgressCounter;
    USHORT ConfigMethods;
    UCHAR PrimaryDeviceType[8];        // WPS byte order: category BE16, OUI, subcategory BE16
    UCHAR DeviceName[32];
    UCHAR DeviceNameLength;
    // The listen-state property: the host's WDI listen state, the listen-
    // enabled byte and the discovery state it saved.
    ULONG ListenState;
    UCHAR ListenEnabled;
    ULONG SavedDiscoveryState;
    // The device capability setting's WPS version (1 or 2) and the group
    // owner capability's maximum number of clients.
    UCHAR WpsVersion;
    UCHAR MaxGroupClients;
    // The host's discover request (NdisWdiSetOidDot11P2PDiscoverRequest).
    ULONG DiscoverType;
    ULONG DiscoverModeCompleteDiscovery;
    ULONG DiscoverModeServiceDiscovery;
    USHORT DiscoveryCountdownMs;       // the discovery's time less its margin
    ULONG DiscoveryCounter;
    UCHAR TargetFlags;                 // WDI_P2P_TARGET_*
    UCHAR TargetMatchType;             // 1 address, 2 address and group SSID
    UCHAR TargetDeviceAddress[6];
    UCHAR TargetSsid[32];
    UCHAR TargetSsidLength;
    UCHAR TargetDeviceTypeCount;
    UCHAR TargetDeviceTypes[5][8];
    LARGE_INTEGER DiscoveryStart;
    // The host's current peer of its action-frame requests (zero: none).
    UCHAR CurrentPeerAddress[6];
    UCHAR GroupOperatingChannel;
    // The host's vendor IEs of the discover request (the WFD IEs).
    USHORT WfdIeLength;
    UCHAR WfdIe[1024];
    UCHAR WfdIeParsed;
} WDI_P2P_PORT_PROPERTIES;
#define WDI_P2P_TARGET_DEVICE 0x01u
#define WDI_P2P_TARGET_DEVICE_TYPES 0x02u

typedef struct _WDI_PORT_STATE {
    UCHAR ActionDialogToken;           // 1..255, never 0 once advanced
    ULONG ReceiveFilter;               // the host's receive filter, as sent to the firmware
    ULONG OperationMode;               // KQ_OPMODE_* the last operation-mode request set (0 none)
    WDI_PORT_CONNECTION Conn;
    WDI_P2P_PORT_PROPERTIES P2p;
} WDI_PORT_STATE;
