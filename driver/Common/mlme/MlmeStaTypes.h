// Records of the station association and authentication: the message
// bodies of machines 1 and 2, the join record, the association information
// the host reads, the PMKID cache, and the per-port and per-adapter station
// state (members of MLME_PORT_STATE and MLME_CONTEXT).
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/LinkSettings.h"

// ---- machine 1 ---------------------------------------------------------------------
#define ASSOC_IDLE 0u
#define ASSOC_WAIT_RSP 1u
#define REASSOC_WAIT_RSP 2u       // in the table, never entered
#define DISASSOC_WAIT_RSP 3u

#define MT2_MLME_ASSOC_REQ 0u
#define MT2_MLME_REASSOC_REQ 1u
#define MT2_MLME_DISASSOC_REQ 2u
#define MT2_PEER_DISASSOC_REQ 3u
#define MT2_PEER_ASSOC_RSP 5u
#define MT2_PEER_REASSOC_RSP 7u
#define MT2_DISASSOC_TIMEOUT 8u
#define MT2_ASSOC_TIMEOUT 9u

// Confirms to the connection-control machine (machine 5).
#define CNTL_MSG_ASSOC_CONFIRM 34u
#define CNTL_MSG_AUTH_CONFIRM 35u
#define CNTL_MSG_DEAUTH_CONFIRM 36u
#define CNTL_MSG_DISASSOC_CONFIRM 37u
#define CNTL_MSG_REASSOC_CONFIRM 38u

// Confirm status words beside the 802.11 status codes.
#define MLME_STATUS_SUCCESS 0u
#define MLME_STATUS_TIMEOUT 16u
#define MLME_STATUS_ASSOC_DENIED_FULL 17u   // the access point is full: the connect stops
#define MLME_STATUS_MFP_POLICY 31u
#define MLME_STATUS_INVALID_REQUEST 81u
#define MLME_STATUS_NO_MEMORY 82u
#define MLME_STATUS_REFUSED 83u

// The port's algorithm and ciphers use the host's numbering: BSS_AUTH_* and
// BSS_CIPHER_* (BssTable.h).

// 802.11 authentication algorithms (frames and the join record).
#define AUTH_ALG_OPEN 0u
#define AUTH_ALG_SHARED 1u
#define AUTH_ALG_FT 2u
#define AUTH_ALG_SAE 3u

// Message bodies.  A request the machine queues itself carries its attempt
// number behind the record (MsgLen 18): a retry from before a reset of the
// machine is dropped.
KQ_PACK_BEGIN
typedef struct _MLME_ASSOC_REQUEST {
    UCHAR Addr[6];
    USHORT CapabilityInfo;
    USHORT ListenInterval;
    ULONG Timeout;            // ms
} MLME_ASSOC_REQUEST, *PMLME_ASSOC_REQUEST;

typedef struct _MLME_DISASSOC_REQUEST {
    UCHAR Addr[6];
    USHORT Reason;
} MLME_DISASSOC_REQUEST, *PMLME_DISASSOC_REQUEST;
KQ_PACK_END
static_assert(sizeof(MLME_ASSOC_REQUEST) == 14, "association request body is 14 bytes");
static_assert(sizeof(MLME_DISASSOC_REQUEST) == 8, "disassociation request body is 8 bytes");

// EDCA_PARAMETERS is the link settings' record: Copied[0] holds the access
// point's U-APSD bit (QoS information bit 7), Copied[1] its parameter-set count.
#define EDCA_COPIED_UAPSD 0
#define EDCA_COPIED_SET_COUNT 1

#define MLME_MAX_RATES 12u
#define HT_CAP_BODY_LEN 26u
#define HT_OP_BODY_LEN 22u
#define VHT_CAP_BODY_LEN 12u
#define VHT_OP_BODY_LEN 5u

// The BSS being joined is the join record, ADAPTER_BLOCK::Connect.Join (MlmeConnect.h).

// What the association-completion indication hands the host.
#define ASSOC_INFO_IE_BYTES 512u
typedef struct _ASSOCIATION_INFO {
    ULONG Length;                     // 40
    USHORT AvailableRequestFixedIEs;  // 3
    USHORT RequestCapability;
    USHORT RequestListenInterval;
    UCHAR CurrentApAddress[6];
    ULONG RequestIeLength;
    ULONG RequestIeOffset;            // 40
    USHORT AvailableResponseFixedIEs; // 7
    USHORT ResponseCapability;
    USHORT ResponseStatus;
    USHORT ResponseAid;
    ULONG ResponseIeLength;
    ULONG ResponseIeOffset;
    USHORT RequestIeBytes;
    UCHAR RequestIes[ASSOC_INFO_IE_BYTES];
    USHORT ResponseIeBytes;
    UCHAR ResponseIes[ASSOC_INFO_IE_BYTES];
} ASSOCIATION_INFO, *PASSOCIATION_INFO;

#define PMKID_CACHE_ENTRIES 16u
typedef struct _PMKID_CACHE {
    ULONG Count;
    struct {
        UCHAR Bssid[6];
        UCHAR Pmkid[16];
    } Entry[PMKID_CACHE_ENTRIES];
} PMKID_CACHE, *PPMKID_CACHE;

// The adapter's WEP engine (one, not re-entrant).
typedef struct _WEP_ENGINE {
    ULONG Crc;
    UCHAR I;
    UCHAR J;
    UCHAR S[256];
    UCHAR Key[3 + 16];        // IV, then the key
} WEP_ENGINE, *PWEP_ENGINE;

#define MLME_SAVED_RSN_BYTES 40u
#define MLME_FT_BODY_BYTES 512u

// Association and authentication state of a station port (PORT_BLOCK::Mlme.Sta).
typedef struct _MLME_STA_PORT {
    UCHAR Bssid[6];                   // set when an infrastructure association succeeds
    UCHAR Reassoc;                    // the last request was a reassociation
    // (the fast-transition flag and progress bytes and the previous access
    // point: PORT_BLOCK::Conn.FtFlag / FtProgress / PrevApAddress)
    // (the port's algorithm: PORT_BLOCK::Defaults.AuthAlgorithm; its ciphers:
    // PORT_BLOCK::Conn.ConfiguredCipher, PairwiseCipher, GroupCipher)
    UCHAR Wep40;
    UCHAR PmfByte;                    // the chosen BSS wants PMF
    UCHAR SaeTestCase;
    UCHAR SavedRsn[MLME_SAVED_RSN_BYTES];
    UCHAR SavedRsnLen;
    // (the host's mobility domain and FT elements: PORT_BLOCK::Ie[WDI_PORT_IE_MDE]
    // and Ie[WDI_PORT_IE_FTE]; its PMKR0Name: PORT_BLOCK::Wdi.Conn.PmkR0Name)
    PUCHAR ExtraAssocIe;              // host's extra association-request elements
    ULONG ExtraAssocIeLen;
    UCHAR ExtraAssocIeTarget[6];
    UCHAR WpsIeValid;
    PUCHAR WpsIe;
    ULONG WpsIeLen;
    UCHAR WpsDone;
    UCHAR WpsRestart;
    ULONG64 ExtCapability;            // own extended capabilities
    UCHAR BssTransitionEnabled;
    UCHAR WmmEnabled;
    UCHAR UapsdEnabled;
    UCHAR UapsdAc[4];                 // by ACI: best effort, background, video, voice
    UCHAR UapsdMaxSp;
    UCHAR HtVendorByte;               // kept by the HT check
    UCHAR InteropAp;                  // the access point's OUI needs the interoperability rules
    UCHAR LinkDownGuard[2];
    ULONG WlanIndex;                  // the access point's MAC table entry
    // Saved FT bodies (everything after the 24-byte header).
    UCHAR FtAuthReq[MLME_FT_BODY_BYTES];
    USHORT FtAuthReqLen;
    UCHAR FtAuthRsp[MLME_FT_BODY_BYTES];
    USHORT FtAuthRspLen;
    UCHAR AssocParamsBssid[6];        // association-parameters record (first BSSID)
    // Attempt numbers, bumped whenever machine 1 or 2 goes idle, and the
    // states mirrored for the timer callbacks (read without the MLME thread).
    volatile LONG AssocAttempt;
    volatile LONG AssocStateMirror;
    volatile LONG AuthAttempt;
    volatile LONG AuthStateMirror;
    volatile LONG AuthDeauthSent;     // the timer sent its reason-6 deauthentication
    // Periodic pass (link quality and roaming).
    UCHAR LinkQuality;                // percent
    UCHAR FastPeriodic;
    UCHAR BeaconGrace;
    UCHAR ThroughputMode;             // 0, 1 TX, 2 RX
    UCHAR ThroughputModeChanged;
    UCHAR Is40Mhz;
    UCHAR PendingRoam;
    UCHAR PendingRoamBssid[6];
    UCHAR RoamingRetry;
    UCHAR Roaming;
    ULONG LinkQualitySeconds;
    ULONG RoamIndications;
    ULONG ConnectProgress;            // 2 while a connection attempt runs
    UCHAR PmkidConnect;
    UCHAR ConnectionQuality;
    // SAE exchange (machine 19): the group of the last commit sent, the
    // attempt number (bumped whenever the machine goes idle) and the state
    // mirrored for "SAETimeoutTimer".
    USHORT SaeGroup;
    volatile LONG SaeAttempt;
    volatile LONG SaeStateMirror;
    // SA query (machine 18): the transaction identifier of the last request,
    // the stopped flag the request timer reads and the query's number.
    volatile LONG SaQueryTransId;
    volatile LONG SaQueryStopped;
    volatile LONG SaQueryAttempt;
} MLME_STA_PORT, *PMLME_STA_PORT;

// Association state of the adapter (ADAPTER_BLOCK::Mlme.Assoc).
typedef struct _MLME_ASSOC_CONTEXT {
    UCHAR RetryCount;
    ULONG AssocPhase;                 // 1 disassociated by the peer, 2 retried, 3 associated
    LARGE_INTEGER AssocPhaseTime;
    LARGE_INTEGER LastDisassocTime;
    UCHAR TkipCountermeasures;
    UCHAR VhtCapSent;
    UCHAR PmksaCachingUsed;
    UCHAR PmksaCachingSwitch;
    UCHAR Sha256Akm;
    UCHAR AssocParamsWanted;
    PMKID_CACHE PmkidCache;
    ASSOCIATION_INFO AssocInfo;
    ULONG AssocRspDrops;              // responses refused by the sanity check
    ULONG DisassocDrops;              // disassociation/deauthentication frames refused
    ULONG AuthDrops;                  // authentication frames refused
    ULONG SaeDrops;                   // SAE frames refused by the sanity check
    ULONG SaQueryDrops;               // SA query frames refused by the sanity check
    UCHAR SaeCommitSuppress;          // test network: the next tokenless commit is held back
    WEP_ENGINE Wep;
} MLME_ASSOC_CONTEXT, *PMLME_ASSOC_CONTEXT;
