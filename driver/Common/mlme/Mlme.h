// The MLME queue, the MLME thread and the state-machine framework.
//
// Every 802.11 management job runs as a message to a per-port state machine:
// producers in any context up to DISPATCH_LEVEL put a message into the
// adapter's one MLME queue (MlmeEnqueue, MlmeEnqueueForRecv; they never wait
// and lose the message when refused), and "MlmeThread" drains it through
// MlmeHandler, one pass at a time, so that actions never run concurrently
// and machine state needs no further locking.
#pragma once

#include "Common/KqBase.h"
#include "Common/KqAtomic.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BaTable.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeAction.h"
#include "Common/mlme/MlmeWps.h"
#include "Common/mlme/MlmePeriodic.h"
#include "Common/mlme/MlmeStaTypes.h"

#define MLME_QUEUE_SIZE 200u
// Received frames stop three elements short of full: the last three slots
// are kept for internal messages (timeouts, confirms) so that a flood of
// beacons can never starve the machines of their own replies.
#define MLME_QUEUE_RECV_LIMIT 197u
#define MAX_MLME_MSG_LEN 2048u

// ---- machine numbers (gaps are deliberate: 6, 9, 14-16 are not machines) ------
#define ASSOC_STATE_MACHINE 1u
#define AUTH_STATE_MACHINE 2u
#define AUTH_RSP_STATE_MACHINE 3u
#define SYNC_STATE_MACHINE 4u
#define CNTL_STATE_MACHINE 5u
#define ACTION_CAT2_STATE_MACHINE 7u      // produced by classification, never handled
#define ACTION_STATE_MACHINE_ID 8u
#define AP_ASSOC_STATE_MACHINE 10u
#define AP_DEAUTH_STATE_MACHINE 11u
#define AP_AUTH_STATE_MACHINE 12u
#define AP_SYNC_STATE_MACHINE 13u
#define P2P_ACTION_STATE_MACHINE 17u
#define PMF_STATE_MACHINE 18u
#define SAE_STATE_MACHINE 19u
#define MLME_MACHINE_ID_LIMIT 20u

typedef struct _MLME_QUEUE_ELEMENT {
    ULONG Machine;
    ULONG MsgType;
    ULONG MsgLen;
    ULONG PortNum;
    CHAR Rssi0;
    CHAR Rssi1;
    CHAR Rssi2;
    UCHAR Signal3;
    UCHAR Channel;
    UCHAR Wcid;
    volatile UCHAR Occupied;
    UCHAR Msg[MAX_MLME_MSG_LEN];
} MLME_QUEUE_ELEMENT, *PMLME_QUEUE_ELEMENT;

// The ring's indices are the lock's.  An element belongs to its producer
// from the claim (under the lock) until it stores Occupied, then to the
// handler pass that dequeued it until that clears Occupied again.
typedef struct _MLME_QUEUE {
    NDIS_SPIN_LOCK Lock;
    KIRQL SavedIrql;                // not used: the lock record keeps its own IRQL
    ULONG Num KQ_GUARDED_BY(Lock);
    ULONG Head KQ_GUARDED_BY(Lock);
    ULONG Tail KQ_GUARDED_BY(Lock);
    MLME_QUEUE_ELEMENT Entry[MLME_QUEUE_SIZE];
} MLME_QUEUE, *PMLME_QUEUE;

typedef void STATE_MACHINE_FUNC(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
typedef STATE_MACHINE_FUNC* PSTATE_MACHINE_FUNC;

// Names of a machine's states and messages, for the trace.
typedef struct _MLME_MACHINE_NAMES {
    const char* Machine;
    const char* const* States;
    ULONG StateCount;
    const char* const* Messages;
    ULONG MessageCount;
} MLME_MACHINE_NAMES;

typedef struct _STATE_MACHINE {
    ULONG Base;
    ULONG NrState;
    ULONG NrMsg;
    ULONG CurrState;
    PSTATE_MACHINE_FUNC* TransFunc;       // NrState x NrMsg, row-major by state
    ULONG MachineId;
    const MLME_MACHINE_NAMES* Names;
} STATE_MACHINE, *PSTATE_MACHINE;

// ---- action-frame machine (machine 8): a list of state rows ------------------------
typedef void ACTION_STATE_ENTRY_FUNC(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
typedef ACTION_STATE_ENTRY_FUNC* PACTION_STATE_ENTRY_FUNC;

typedef struct _ACTION_STATE_ENTRY {
    ULONG State;
    PACTION_STATE_ENTRY_FUNC Entry;
    PSTATE_MACHINE_FUNC Handler;
    PACTION_STATE_ENTRY_FUNC Exit;
} ACTION_STATE_ENTRY;

typedef struct _ACTION_STATE_MACHINE {
    PPORT_BLOCK Owner;
    ULONG RowCount;
    ULONG CurrState;
    const ACTION_STATE_ENTRY* Table;
} ACTION_STATE_MACHINE, *PACTION_STATE_MACHINE;

#define ACTION_STATE_IDLE 0u
#define ACTION_STATE_SENT 1u
#define ACTION_STATE_WAIT_RESPONSE 2u
#define ACTION_MSG_PUBLIC 4u
#define ACTION_MSG_PUBLIC_OTHER_TOKEN 19u

// ---- action-table sizes of the table-driven machines ------------------------------
#define ASSOC_NR_STATE 4u
#define ASSOC_NR_MSG 11u
#define AUTH_NR_STATE 3u
#define AUTH_NR_MSG 3u
#define AUTH_RSP_NR_STATE 2u
#define AUTH_RSP_NR_MSG 3u
#define SYNC_NR_STATE 5u
#define SYNC_NR_MSG 11u
#define AP_ASSOC_NR_STATE 1u
#define AP_ASSOC_NR_MSG 5u
#define AP_DEAUTH_NR_STATE 1u
#define AP_DEAUTH_NR_MSG 2u
#define AP_AUTH_NR_STATE 1u
#define AP_AUTH_NR_MSG 3u
#define AP_SYNC_NR_STATE 1u
#define AP_SYNC_NR_MSG 3u
#define P2P_ACTION_NR_STATE 1u
#define P2P_ACTION_NR_MSG 12u
#define PMF_NR_STATE 2u
#define PMF_NR_MSG 4u
#define SAE_NR_STATE 5u
#define SAE_NR_MSG 5u

#define SYNC_MSG_BEACON 3u
#define SYNC_MSG_PROBE_RSP 4u
#define SYNC_MSG_PROBE_REQ 9u

// ---- per-port MLME state (one member of PORT_BLOCK) -------------------------------
// Roaming state of a station port that the private roaming request reads.
typedef struct _MLME_ROAM_STATE {
    UCHAR BeaconLost;
    UCHAR RoamingRequested;
    UCHAR AssocIndicated;           // set by the association and disassociation indications
    UCHAR PreferredBssid[6];        // preferred roaming target
} MLME_ROAM_STATE, *PMLME_ROAM_STATE;

typedef struct _MLME_PORT_STATE {
    STATE_MACHINE AssocMachine;
    PSTATE_MACHINE_FUNC AssocFunc[ASSOC_NR_STATE * ASSOC_NR_MSG];
    STATE_MACHINE AuthMachine;
    PSTATE_MACHINE_FUNC AuthFunc[AUTH_NR_STATE * AUTH_NR_MSG];
    STATE_MACHINE AuthRspMachine;
    PSTATE_MACHINE_FUNC AuthRspFunc[AUTH_RSP_NR_STATE * AUTH_RSP_NR_MSG];
    STATE_MACHINE SyncMachine;
    PSTATE_MACHINE_FUNC SyncFunc[SYNC_NR_STATE * SYNC_NR_MSG];
    STATE_MACHINE CntlMachine;            // only CurrState is used
    ACTION_STATE_MACHINE ActionMachine;
    STATE_MACHINE ApAssocMachine;
    PSTATE_MACHINE_FUNC ApAssocFunc[AP_ASSOC_NR_STATE * AP_ASSOC_NR_MSG];
    STATE_MACHINE ApDeauthMachine;
    PSTATE_MACHINE_FUNC ApDeauthFunc[AP_DEAUTH_NR_STATE * AP_DEAUTH_NR_MSG];
    STATE_MACHINE ApAuthMachine;
    PSTATE_MACHINE_FUNC ApAuthFunc[AP_AUTH_NR_STATE * AP_AUTH_NR_MSG];
    STATE_MACHINE ApSyncMachine;
    PSTATE_MACHINE_FUNC ApSyncFunc[AP_SYNC_NR_STATE * AP_SYNC_NR_MSG];
    STATE_MACHINE P2pActionMachine;
    PSTATE_MACHINE_FUNC P2pActionFunc[P2P_ACTION_NR_STATE * P2P_ACTION_NR_MSG];
    STATE_MACHINE PmfMachine;
    PSTATE_MACHINE_FUNC PmfFunc[PMF_NR_STATE * PMF_NR_MSG];
    STATE_MACHINE SaeMachine;
    PSTATE_MACHINE_FUNC SaeFunc[SAE_NR_STATE * SAE_NR_MSG];

    MLME_PORT_TIMERS Timers;
    MLME_ROAM_STATE Roam;
    BA_PORT_TABLES Ba;
    MAC_PORT_PEERS Peers;
    MLME_ACTION_PORT Action;        // the action-frame machine's request and BSS transition state
    WSC_PORT_STATE Wsc;

    // Inputs of the receive classification and filters, kept by the station,
    // soft-AP and Wi-Fi Direct code (zero means "not configured").
    UCHAR ActionDialogToken;        // current action-frame dialog token
    UCHAR AuthAlgorithm;            // BSS_AUTH_*; BSS_AUTH_SAE selects machine 19
    ULONG PairwiseCipher;           // BSS_CIPHER_*
    UCHAR OwnRsnCapability;         // first byte of our RSN capabilities
    UCHAR PeerRsnCapability;        // first byte of the AP's RSN capabilities
    volatile UCHAR GoStarted;       // group-owner-started byte (read whole by the receive path)
    UCHAR BeaconStarted;            // beaconing-started byte
    UCHAR AdhocLink;                // ad hoc link flag (role lookup)
    UCHAR TxStreams;                // transmit-stream setting
    ULONG PortAuthMode;             // authentication mode copied into peers
    ULONG PortEncryption;           // encryption state copied into peers
    UCHAR PhyMode;                  // port phy mode; 5..12 are HT modes
    UCHAR VhtEnabled;
    UCHAR WpsState;                 // non-zero while a WPS run is active
    UCHAR WpsStatus;                // progress of the WPS run as the host reads it (3 reconnecting)
    UCHAR GroupStartChannel;        // channel recorded when the group was started
    // Candidate-filter inputs (BssTableSsidSort), kept by the connect code.
    ULONG GroupCipher;              // group cipher adopted during WPS
    UCHAR WpsSetting;               // 1: any entry of the SSID is a candidate
    UCHAR WpsApBssid[6];            // access point chosen by the WPS run
    UCHAR AcceptAnyBssid;
    UCHAR DesiredBssidCount;        // up to 8
    UCHAR DesiredBssid[8][6];
    UCHAR ConnectSetting2;          // second connection-setting byte of the connect parameters
    UCHAR WepConnectCheckEncry;     // port copy of "WepConnectCheckEncry"
    UCHAR Ieee80211H;               // port copy of "IEEE80211H"
    UCHAR FtEnabled;                // fast BSS transition enabled with a target set
    UCHAR MobilityDomain[4];        // present, identifier (2 bytes), FT capability
    // Station association, authentication and periodic state (MlmeStaTypes.h).
    MLME_STA_PORT Sta;
} MLME_PORT_STATE, *PMLME_PORT_STATE;

// ---- per-adapter MLME state (ADAPTER_BLOCK::Mlme) -----------------------------------
// The machine gate: the machine actions, the Wi-Fi Direct commands and the
// host requests that change the link read and write the same port state, and
// run one at a time inside it.  A synchronization event (signalled while
// free), so a holder may block (firmware commands); taken again by its holder
// it only counts.  For the compiler it is a role capability: a routine that
// runs only inside the gate says KQ_REQUIRES(MlmeActionGate(adapter)).
typedef struct KQ_CAPABILITY("machine gate") _MLME_ACTION_GATE {
    KEVENT Event;
    KQ_ATOMIC<PVOID> Owner;         // the holder's thread, NULL while free
    ULONG Depth;                    // the holder's own: its nested entries
} MLME_ACTION_GATE, *PMLME_ACTION_GATE;

typedef struct _MLME_CONTEXT {
    MLME_QUEUE Queue;
    // The handler guard: one MlmeHandler pass at a time.
    NDIS_SPIN_LOCK HandlerLock;
    KIRQL HandlerSavedIrql;         // not used: the lock record keeps its own IRQL
    volatile UCHAR HandlerRunning KQ_GUARDED_BY(HandlerLock);
    PKTHREAD HandlerThread KQ_GUARDED_BY(HandlerLock);   // thread of the running pass
    // The machine gate (MLME_ACTION_GATE): one thread at a time runs a
    // machine action, a Wi-Fi Direct command or a host request that changes
    // the link.
    MLME_ACTION_GATE ActionGate;
    UCHAR Initialised;              // MlmeInit done (queue lock and guard built)
    UCHAR ScanToken;
    // The channel of the last channel-privilege grant: written by the grant
    // event, read by the transmit and action paths on any thread; only through
    // MlmeCurrentChannel / MlmeSetCurrentChannel (whole-byte acquire/release).
    volatile UCHAR CurrentChannel;
    ULONG ScanPortNumber;
    UCHAR PortSecured;              // 802.1X port state: 1 secured
    UCHAR JoinBssid[6];             // join target
    UCHAR JoinSsid[MAX_LEN_OF_SSID];
    UCHAR JoinSsidLen;
    ULONG LfsrState;
    USHORT ListenInterval;          // current listen interval, copied into peers
    USHORT AtimWindow;              // the ad hoc beacon's ATIM window (TU)
    volatile LONG PwrMgtBit;        // the power-management bit outgoing frames carry (1 set)
    MLME_BUFFER_POOL BufferPool;
    PLATFORM_TIMER SerCheckTxStopTimer;   // "rSerCheckTxStopTimer", freed by error recovery
    BSS_TABLE ScanTab;
    BSS_REPOSITORY Reposit;
    BSS_INDEX_SLOT BssSlot[BSS_INDEX_SLOT_COUNT];
    UCHAR BssIndexRecord[BSS_INDEX_RECORD_COUNT][BSS_INDEX_RECORD_BYTES];
    MAC_TABLE_POOL MacTable;
    BA_REORDER_POOL Reorder;
    // Candidate-filter inputs from the registry and the connect request.
    UCHAR DesiredBssType;           // "NetworkType": 1 infrastructure, 2 independent
    UCHAR PreferABand;              // "PreferABand"
    UCHAR ChannelMode;              // "ChannelMode"
    UCHAR Wpa3Pmkid;                // "WPA3Pmkid"
    UCHAR PmkidCount;               // PMKIDs supplied with the connect request
    UCHAR PmkidRetry;               // set by the SAE timeout or a disassociation request
    UCHAR WepMismatch;              // set by the candidate filter
    ULONG DroppedMessages;          // Drop counter (diagnostics)
    // Join record and association state (MlmeStaTypes.h), the heartbeat's
    // counters (MlmePeriodic.h).
    MLME_ASSOC_CONTEXT Assoc;
    MLME_PERIODIC_CONTEXT Periodic;
} MLME_CONTEXT, *PMLME_CONTEXT;

// ---- queue ---------------------------------------------------------------------------
NTSTATUS MlmeQueueInit(PMLME_QUEUE queue);
void MlmeQueueReset(PMLME_QUEUE queue);
BOOLEAN MlmeQueueEmpty(PMLME_QUEUE queue);
BOOLEAN MlmeQueueFull(PMLME_QUEUE queue);
ULONG MlmeQueueCount(PMLME_QUEUE queue);   // a snapshot, for traces
BOOLEAN MlmeQueueFullForRecv(PMLME_QUEUE queue);
BOOLEAN MlmeDequeue(PMLME_QUEUE queue, PMLME_QUEUE_ELEMENT* element);
BOOLEAN MlmeEnqueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG machine, ULONG msgType, ULONG length,
                    const VOID* data);
BOOLEAN MlmeEnqueueForRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wcid, CHAR rssi0, CHAR rssi1, CHAR rssi2,
                           UCHAR signal3, ULONG length, const VOID* frame);
BOOLEAN StaClassifyRxMgmtFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                               PULONG machine, PULONG msg);

// The adapter's current channel (0 before any grant).
UCHAR MlmeCurrentChannel(PADAPTER_BLOCK adapter);
void MlmeSetCurrentChannel(PADAPTER_BLOCK adapter, UCHAR channel);

// ---- handler and thread ---------------------------------------------------------------
void MlmeHandler(PADAPTER_BLOCK adapter);
// The port a queued element names; NULL for a number past the port slots.
PPORT_BLOCK MlmeElementPort(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* e);
void KQ_API MlmeThread(PVOID adapter);
BOOLEAN MlmeWaitHandlerIdle(PADAPTER_BLOCK adapter);
// The adapter's machine gate, as the annotations name it.
PMLME_ACTION_GATE MlmeActionGate(PADAPTER_BLOCK adapter);
// Takes the machine gate (passive level; FALSE, and nothing taken, above it
// or before MlmeInit).  Every TRUE is matched by one MlmeActionLeave.
BOOLEAN MlmeActionEnter(PADAPTER_BLOCK adapter) KQ_TRY_ACQUIRE(TRUE, MlmeActionGate(adapter));
void MlmeActionLeave(PADAPTER_BLOCK adapter) KQ_RELEASE(MlmeActionGate(adapter));
// The caller runs as a machine action: inside the gate, or alone where no
// machine runs (before MlmeInit, after MlmeHalt).  Above passive level the
// gate cannot be waited for (traced).  Returns whether it took the gate;
// MlmeActionEnd gives back what MlmeActionBegin took.
BOOLEAN MlmeActionBegin(PADAPTER_BLOCK adapter) KQ_ACQUIRE(MlmeActionGate(adapter));
void MlmeActionEnd(PADAPTER_BLOCK adapter, BOOLEAN taken) KQ_RELEASE(MlmeActionGate(adapter));
// For a routine reached through a table or a caller the compiler cannot
// follow: the verifier reports when the calling thread is not inside the gate
// while the machines run.
void MlmeActionAssertHeld(PADAPTER_BLOCK adapter) KQ_ASSERT_HELD(MlmeActionGate(adapter));

// ---- framework --------------------------------------------------------------------------
void StateMachineInit(PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table, ULONG nrState, ULONG nrMsg,
                      PSTATE_MACHINE_FUNC defaultAction, ULONG initialState, ULONG base);
void StateMachineSetAction(PSTATE_MACHINE machine, ULONG state, ULONG msg, PSTATE_MACHINE_FUNC action);
// Names the machine for the trace (the builders call it after StateMachineInit).
void StateMachineSetNames(PSTATE_MACHINE machine, ULONG machineId, const MLME_MACHINE_NAMES* names);
// The one place a table-driven machine changes state; traces "port, machine,
// old -> new, message" by name.
void StateMachineSetState(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, ULONG portNum, ULONG newState,
                          ULONG msg);
void Drop(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void StateMachineNoAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void ActionStateMachineRunHandler(PADAPTER_BLOCK adapter, PACTION_STATE_MACHINE machine,
                                  PMLME_QUEUE_ELEMENT element);
void ActionStateMachineSetState(PADAPTER_BLOCK adapter, PACTION_STATE_MACHINE machine, ULONG newState);
ULONG ActionStateMachineGetState(const ACTION_STATE_MACHINE* machine);

const char* MlmeMachineName(ULONG machineId);
const char* MlmeStateName(ULONG machineId, ULONG state);
const char* MlmeMessageName(ULONG machineId, ULONG msg);
const MLME_MACHINE_NAMES* MlmeMachineNames(ULONG machineId);

// ---- set-up and teardown ----------------------------------------------------------------
NTSTATUS MlmePortInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
KQ_NODISCARD NTSTATUS MlmeInit(PADAPTER_BLOCK adapter);
void MlmeHalt(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Puts every machine of the port idle and cancels the machines' timers; a
// timeout or retry already queued or in flight for them does nothing
// afterwards.  Clears the association retry counter.  MLME thread or the
// port reset (with the handler not running for the port).
void MlmeRestartStateMachine(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
