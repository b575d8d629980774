// Records of a station connection: what the join learnt of the BSS (the
// adapter's join record), the candidates of a connect, and the per-port
// connection state the connection-control machine, the join and the link up
// and down share.  Everything is written on the MLME thread, except where a
// field says otherwise.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/LinkSettings.h"

// Port connection flags beyond PORT_FLAG_STA_CONNECTED (bit 0), the ad hoc
// bit 1, PORT_FLAG_MEDIA_CONNECTED (bit 7) and PORT_FLAG_COEX_2040 (bit 16).
#define PORT_FLAG_ERP_PROTECTION 0x00000004u
#define PORT_FLAG_WMM_IN_USE 0x00000100u
#define PORT_FLAG_NON_ERP_PRESENT 0x00002000u

// The adapter's join record: the join target and what its beacon or probe
// response said.  The BSSID, SSID, channel and AID the other components
// read stay where they were (MLME_CONTEXT::JoinBssid/JoinSsid,
// MLME_SYNC_CONTEXT::JoinChannel/JoinAid, MLME_SYNC_PORT_STATE::JoinBssid/
// JoinBssType); the join keeps them in step with this record.
typedef struct _MLME_JOIN_INFO {
    UCHAR Bssid[6];
    UCHAR Ssid[32];
    UCHAR SsidLen;
    UCHAR BssType;
    UCHAR Channel;
    UCHAR CentralChannel;
    USHORT CapabilityInfo;          // the frame's capability AND 0x1533
    USHORT BeaconPeriod;
    USHORT AtimWin;
    USHORT CfpPeriod;
    USHORT CfpMaxDuration;
    LONG VendorValue;
    UCHAR SupRate[12];
    UCHAR SupRateLen;
    UCHAR ExtRate[12];
    UCHAR ExtRateLen;
    UCHAR NewExtChannelOffset;      // 0xFF none
    UCHAR HtCapability[26];
    UCHAR HtCapabilityLen;
    UCHAR PreNHt;
    UCHAR AddHtInfo[22];
    UCHAR ExtCapability[8];
    UCHAR HtFlag;
    UCHAR PeerMcs[16];              // A-MPDU parameters and MCS set of the peer
    UCHAR VhtCapability[12];
    UCHAR VhtOperation[5];
    UCHAR VhtFlag;
    EDCA_PARAMETERS Edca;
    UCHAR QbssLoad[8];
    UCHAR QosRecord[5];
    UCHAR FtPresent;
    USHORT Mdid;
    UCHAR FtCapability;
    USHORT Aid;
    UCHAR ConnectSortFlag;
    UCHAR LastSsid[32];             // the last connected SSID
    UCHAR LastSsidLen;
    UCHAR ReconnectLastSsid;
    // Read by the association request.
    UCHAR BssPhyMode;               // the BSS's PHY_11* mode
    USHORT AuthAlgorithm;           // AUTH_ALG_*
    UCHAR P2pIeCount;               // P2P elements found by the join
} MLME_JOIN_INFO, *PMLME_JOIN_INFO;

// Per adapter (ADAPTER_BLOCK::Connect).
typedef struct _MLME_CONNECT_CONTEXT {
    MLME_JOIN_INFO Join;
    BSS_TABLE Candidates;           // the connect candidate list, best first
    ULONG CandidateIndex;
    ULONG ConnectAttempt;           // 1 first authentication, 2 second
    UCHAR SsidChanged;
    UCHAR KeyHandshake;             // 2 when a WPA/RSN port re-associated to a new AP
    UCHAR ConnectionIndicated;      // the host saw this connect's completion
    UCHAR ConnectPending;           // a host connect waits
    UCHAR ConnectAttemptCounter;    // connect scans that found nothing for the pending host connect
    UCHAR ConnectScanLimit;         // at which the pending host connect fails (3, set at a connect scan end)
    UCHAR RescanOnce;
    UCHAR DisassocIndicate;
    UCHAR FortyMhzWord;             // bits 0 and 1
    USHORT FortyMhzBlock;           // bit 8 no 40 MHz on 1-14, bit 9 above 14
    UCHAR PsAllowed;                // host connection-quality hint
    UCHAR AssocRetry;
    // (the association phase: ADAPTER_BLOCK::Mlme.Assoc.AssocPhase)
    ULONG64 ConnectScanStart;
    UCHAR ActiveVhtFlag;            // the active BSS record's VHT part
    UCHAR ActiveVhtCapability[12];
    UCHAR ActiveVhtOperation[5];
    USHORT ActiveVhtMcsMap;
    USHORT ActiveAid;
    USHORT ActiveCapability;
    USHORT ActiveHtWord;            // the access point's HT PHY bits
    UCHAR ActiveHtByte;             // bits 5-7 secondary offset and STA width
    UCHAR ActiveRates[12];
    UCHAR ActiveRatesLen;
    UCHAR ActiveExtRates[12];
    UCHAR ActiveExtRatesLen;
    ULONG LinkUps;                  // link ups since the adapter opened (diagnostics)
    ULONG LinkDowns;
} MLME_CONNECT_CONTEXT, *PMLME_CONNECT_CONTEXT;

// Per port (PORT_BLOCK::Conn).
typedef struct _MLME_CONNECT_PORT_STATE {
    UCHAR Ssid[32];                 // of the current connection
    UCHAR SsidLen;
    UCHAR LastSsid[32];             // kept after a link down
    UCHAR LastSsidLen;
    UCHAR PrevApAddress[6];
    UCHAR Bandwidth;                // 0 20 MHz, 1 40 MHz, 2 80 MHz
    UCHAR MultiChannelCopy;
    USHORT BeaconPeriod;
    // The port's ciphers (DOT11_CIPHER_* numbering).  The connect task
    // writes ConfiguredCipher (the host's choice; the host's algorithm is
    // PORT_BLOCK::Defaults.AuthAlgorithm); the connection control writes
    // PairwiseCipher and GroupCipher for each candidate it tries, and the
    // association request reads them.
    ULONG ConfiguredCipher;
    ULONG PairwiseCipher;
    ULONG GroupCipher;
    ULONG AkmWord;
    UCHAR MixedCipher;
    USHORT RsnCapability;
    UCHAR RsnByte1;
    UCHAR RsnByte2;
    ULONG JoinInProgress;           // 2 while a join runs
    UCHAR FtFlag;
    UCHAR FtProgress[3];
    ULONG FtWord;
    volatile UCHAR SaeFlag;         // read by the receive path: written and read whole
    UCHAR BeaconLoss;               // set by the firmware's beacon-loss event
    USHORT BeaconLossValue;
    UCHAR HostDisconnect;
    UCHAR Probing;                  // probe requests of the join are being sent
    volatile LONG JoinSequence;     // join attempt number; a reset or link down moves it too (atomic)
    ULONG GrantedSequence;          // the attempt whose channel was granted (MLME thread)
    CHAR Rssi[3];
    SHORT RssiX8[3];
    UCHAR WmmByte;
    UCHAR HtCapChanged;
    UCHAR EdcaSetCount;
    USHORT DfsResumeTime;
    UCHAR LastLinkQuality;
    UCHAR LastLinkSpeed;
    UCHAR QbssLoad[8];
    UCHAR QosRecord[5];
    UCHAR KeyState;
    BSS_ENTRY ConnectedBss;         // the connected BSS (written on the MLME thread only)
} MLME_CONNECT_PORT_STATE, *PMLME_CONNECT_PORT_STATE;

// ---- the connect and disconnect requests of the host's tasks ----------------
// The MLME core's connect and disconnect requests: the host's connect and
// roam tasks start a connection on the control machine, the disconnect task,
// the roam and the control thread's command 0x10000300 take it down.
// (DisconnectRequest is declared with the control commands,
// platform/ndiscommon/NdisCommonControl.h.)  PASSIVE_LEVEL.

// The connection is started on the control machine (CNTL_STATE_MACHINE)
// with its connect request (OID_DOT11_CONNECT_REQUEST, MlmeCntl.h).
#define MLME_CONNECT_START_TIMEOUT_MS 9000u
// A Wi-Fi Direct device resumes listening this long after a disconnect.
#define MLME_SWITCH_P2P_LISTEN_MS 1000u
// Connect scans that find nothing before the host's pending connect fails.
#define MLME_CONNECT_SCAN_LIMIT 3u
// The port's connect-progress word.
#define MLME_CONNECT_PROGRESS_IDLE 0u
#define MLME_CONNECT_PROGRESS_DISCONNECTING 1u
#define MLME_CONNECT_PROGRESS_CONNECTING 2u

// Starts the connection of `port` to the network its connection settings
// name: marks the connection pending, arms the connection-start time-out
// and queues the control machine's connect message.  Returns 0.
NTSTATUS MlmeConnectRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The control machine's own reconnect to the last SSID (after a connect
// scan found the network): nothing with the radio off or no port; a WPS
// run reconnects by its BSSID; nothing while the port is connected or its
// control machine busy, or when the connect SSID (or, on a Wi-Fi Direct
// client, the join target's) is not a usable SSID.  Otherwise the last SSID
// is joined again: the reconnect byte, the connect progress and the
// repository refresh are set and the connect message is queued.
void MlmeAutoReconnectLastSSID(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
