// The MAC (peer) table: one pool of 31 MAC_TABLE_ENTRY records per adapter
// (entry 0 is never handed out); each port draws entries into its own peer
// list and gives them back when a peer leaves.  Plus the finders that take
// a port to a role's entry, a WLAN index to an entry or a port, and a port
// type to a role.
//
// Locking: one NDIS read-write lock (the MAC table lock) guards the pool and
// every peer list.  Pool build, insert, delete and reset take it for write
// (MacTableWriteEnter) and, inside it, the transmit-list lock to flush
// power-save queues.  Every write section also moves the table's change
// count to odd on entry and back to even on leaving, so that a lookup needs
// no lock: it walks the port's list (links and addresses read whole) and
// keeps its result only when the count was even and unchanged around the
// walk, else walks again, and takes the lock for read when writers keep
// changing the table.  The finders and the per-port list routines take no
// lock: their callers run on the MLME or control thread or at create and
// delete port.
#pragma once

#include "Common/KqAtomic.h"
#include "Common/KqBase.h"
#include "Common/mlme/PhyMode.h"
#include "Common/p2p/P2pActionState.h"
#include "Common/p2p/P2pPortState.h"
#include "Common/p2p/P2pNoaState.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

#define MAC_TABLE_SIZE 31u
#define MAC_TABLE_INVALID_WLAN 0xFFu

// Roles.
#define MAC_ROLE_GROUP 0u          // the port's group entry
#define MAC_ROLE_AP_OR_CLIENT 1u   // station port's AP, soft-AP client, own BSS entry
#define MAC_ROLE_GO_CLIENT 2u      // group owner's client; client port's group owner
#define MAC_ROLE_ADHOC 8u
#define MAC_ROLE_P2P_CLIENT_PEER 9u
#define MAC_ROLE_NONE 99u

// Connection types.
#define MAC_CONN_INFRA 0x01u
#define MAC_CONN_P2P 0x02u
#define MAC_CONN_PEER_STA 0x20u
#define MAC_CONN_PEER_AP 0x40u

#define MAC_SEQ_UNSET 0xFFFu
#define MAC_DUP_CACHE_SIZE 72u
#define MAC_FRAG_CACHE_SIZE 18u
#define MAC_AMSDU_CHECK_WORDS 17u

// Frames held for a dozing peer or a port's group traffic.
typedef struct _MAC_PS_QUEUE {
    PVOID Head;
    PVOID Tail;
    ULONG Count;
} MAC_PS_QUEUE, *PMAC_PS_QUEUE;

typedef struct _MAC_TABLE_ENTRY MAC_TABLE_ENTRY, *PMAC_TABLE_ENTRY;

// What the association code (station and access-point side) records of a
// peer from its elements, for the station-record, BSS-information,
// radio-resource and channel-privilege commands.  Zero until it is set.
#define MAC_PHY_TYPE_CCK 0x01u
#define MAC_PHY_TYPE_OFDM_2G 0x02u
#define MAC_PHY_TYPE_OFDM_5G 0x08u
#define MAC_PHY_TYPE_HT 0x10u
#define MAC_PHY_TYPE_VHT 0x20u
typedef struct _MAC_ASSOC_INFO {
    UCHAR HtCapability[26];        // HT Capabilities element body
    UCHAR HtOperation[22];         // HT Operation element body (byte 0 primary channel)
    VHT_OP_BODY VhtOperation;      // VHT Operation element body
    UCHAR PhyTypeFlags;            // MAC_PHY_TYPE_*
    USHORT RateClass;              // 0 with CCK rates, 75 OFDM without CCK, 128 HT only
    UCHAR OfdmBand;                // 1 OFDM on 2.4 GHz, 3 OFDM on 5 GHz, else 0
    UCHAR PortByte;                // the port byte recorded at association
    UCHAR RlmBytes[5];             // radio-resource bytes, the secondary-channel offset first
    UCHAR MarkM;                   // with 1 the station record carries bytes N and O
    UCHAR ByteN;
    UCHAR ByteO;
    UCHAR ByteP;
} MAC_ASSOC_INFO;

struct _MAC_TABLE_ENTRY {
    PMAC_TABLE_ENTRY Next;
    UCHAR WlanIndex;               // pool position; fixed
    UCHAR StaRecIndex;
    USHORT Role;
    UCHAR Valid;
    UCHAR P2pPeer;
    ULONG ConnectionType;
    PLATFORM_TIMER PeerTimer;      // kept intact by a full reset
    ULONG AuthMode;
    ULONG EncryptionState;
    ULONG RxPrivacyFilter;
    USHORT PortSecured;
    UCHAR PairwiseCipherCode;
    UCHAR PairwiseKeyLength;
    UCHAR PairwiseKey[16];
    UCHAR TxMicKey[8];
    UCHAR RxMicKey[8];
    ULONG CipherAlgorithm;
    ULONG SequenceValue;
    USHORT DupCache[MAC_DUP_CACHE_SIZE];
    UCHAR FragCache[2][MAC_FRAG_CACHE_SIZE];
    UCHAR Address[6];
    ULONG AssocState;              // 2 = associated
    UCHAR FwWlanIndex;
    MAC_PS_QUEUE PsQueue;
    UCHAR HtMcsSet[10];
    USHORT ListenInterval;
    USHORT Aid;                    // the AID the access point gave the station
    ULONG StaRecState;
    ULONG GoAssocStatus;
    UCHAR DatapathPeerAdded;
    UCHAR Bandwidth;
    PADAPTER_BLOCK Adapter;
    PPORT_BLOCK Port;
    UCHAR SpatialStreams;
    USHORT AmsduCheckWord[MAC_AMSDU_CHECK_WORDS];
    UCHAR AmsduCheckByte[MAC_AMSDU_CHECK_WORDS];
    UCHAR SoftApAssocByte[2];      // start at 3, read by the soft-AP association code
    // Block-ack bookkeeping of this peer (guarded by the port's block-ack lock).
    UCHAR BaRecIndex[8];
    UCHAR BaOriIndex[8];
    USHORT BaRecTidBitmap;
    USHORT BaOriTidBitmap;
    USHORT BaOriReSetupBitmap;
    USHORT BaDelbaWord[8];
    UCHAR BaBufferSize;
    // Link settings (EDCA and protection).
    ULONG FlagWord;                // MAC_FLAG_*: bit 0 WMM
    UCHAR ErpProtection;
    UCHAR HtProtectionMode;
    UCHAR DualCtsProtection;
    UCHAR Rifs;
    MAC_PHY_ENTRY Phy;             // HT/VHT copies and rate words of the peer
    MAC_ASSOC_INFO Assoc;          // what the association learnt of the peer
    UCHAR KeyInstalled;            // the firmware confirmed the pairwise key
    UCHAR TxAggActive[16];         // per TID: the firmware runs transmit aggregation
    UCHAR AmsduOnly;               // the firmware's agreement allows A-MSDU only
    // Receive data path and reordering (RecvCheck, RecvDatapath, BlockAckReorder).
    USHORT DupLast[9];             // duplicate cache rows (DupCache): last entry written
    USHORT DupNext[9];             //   and next entry to write
    USHORT LastIndSeq[8];          // per TID: last sequence number passed up
    USHORT LastBarSeq;             // starting sequence number of the last BAR
    USHORT BaRefusedTids;          // TIDs whose ADDBA the peer refused
    UCHAR RetrySeen;
    UCHAR ProtectionTrigger;
    ULONG PeerFlags;               // MAC_PEER_FLAG_*
    ULONG64 GroupPn[4];            // last group packet number accepted, per key index
    // Data transmit: power save and refusal of a peer, its legacy rate index
    // for Duration, and the per-TID data sequence counters (12 bits).
    UCHAR PsMode;                  // 1: the peer sleeps (access point: park its frames)
    // Access point, U-APSD of the client: bit q set when the access category
    // of transmit queue q is trigger- and delivery-enabled; the frames one
    // service period delivers (0: all parked).
    UCHAR UapsdAc;
    UCHAR UapsdMaxSp;
    // Set from the start of the entry's deletion (its frames are being
    // flushed) until it is handed out again or reset in place; the transmit
    // paths refuse frames for it meanwhile.  Read without the table lock.
    KQ_ATOMIC<UCHAR> TxBlocked;
    UCHAR LegacyRateIndex;
    USHORT TxSeq[16];
    // Pairwise key transmit packet number (the key code sets 1 and 0 with the key).
    ULONG PairwiseTxPnLow;
    USHORT PairwiseTxPnHigh;
    P2P_CLIENT_INFO P2pClient;     // group owner: what the Wi-Fi Direct client told of itself
    P2P_ACTION_ENTRY_STATE P2pAction;  // a Wi-Fi Direct peer: dialog tokens, absence, presence
    P2P_NOA_PEER_STATE P2pNoa;     // client: the group owner's absence schedule
};
// The access categories (bit q: queue q) whose parked frames the TIM and
// PS-Poll serve: those not delivery-enabled, or all when every one is.
static inline UCHAR MacPsLegacyAcMask(const struct _MAC_TABLE_ENTRY* e) {
    return (UCHAR)(e->UapsdAc == 0xFu ? 0xFu : (~e->UapsdAc & 0xFu));
}
#define MAC_PEER_FLAG_NO_BA 0x8u         // no block-ack agreement under WEP
#define MAC_PEER_FLAG_TERVAN 0x2000u     // the peer is a Tervan device

typedef struct _MAC_TABLE_FREE_LIST {
    UCHAR Placed;                  // entries placed at build (30)
    PMAC_TABLE_ENTRY Head;
    PMAC_TABLE_ENTRY Tail;
    ULONG Count;
} MAC_TABLE_FREE_LIST;

typedef struct _MAC_TABLE_POOL {
    MAC_TABLE_ENTRY Entry[MAC_TABLE_SIZE];
    MAC_TABLE_FREE_LIST FreeList;
    PNDIS_RW_LOCK_EX Lock;         // the MAC table lock
    volatile LONG ChangeCount;     // odd while a write section runs
} MAC_TABLE_POOL, *PMAC_TABLE_POOL;

// A port's peer block.
typedef struct _MAC_PORT_PEERS {
    UCHAR Taken;                   // entries taken by this port
    MAC_PS_QUEUE GroupPsQueue;
    PMAC_TABLE_ENTRY Head;
    PMAC_TABLE_ENTRY Tail;
    ULONG Count;
} MAC_PORT_PEERS, *PMAC_PORT_PEERS;

KQ_NODISCARD NTSTATUS MlmeSyncInitMacTabPool(PADAPTER_BLOCK adapter);
void MlmeSyncFreeMacTabPool(PADAPTER_BLOCK adapter);
void MlmeSyncInitMacTab(PPORT_BLOCK port, UCHAR withOwnEntries);
void MlmeSyncDeInitMacTab(PPORT_BLOCK port);
PMAC_TABLE_ENTRY MacTableInsertEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address,
                                     UCHAR fullClear);
void MacTableSetToInitState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, UCHAR fullClear);
// The port's peer at the address, or NULL; takes no lock (see above), safe
// from the receive path while peers come and go.
PMAC_TABLE_ENTRY MacTableLookup(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address);
// The WLAN index of the port's peer at the address (MAC_TABLE_INVALID_WLAN if
// none), as MacTableLookup finds it: safe from the receive path.
UCHAR MacTableLookupWlanIndex(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address);
BOOLEAN MacTableDeleteAndResetEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex,
                                    const UCHAR* address, BOOLEAN remove);
void MlmeSyncRemoveMacTab(PPORT_BLOCK port, PMAC_TABLE_ENTRY entry);
// A write section of the table: its lock for write and the change count
// (see above).  Whoever changes an entry's address or a peer list outside
// this file does it inside one, the address through MacTableStoreAddress.
// The pair takes and gives back the table's lock (the adapter block is not
// complete here, so the compiler is not told which).
void MacTableWriteEnter(PADAPTER_BLOCK adapter, PLOCK_STATE_EX state);
void MacTableWriteLeave(PADAPTER_BLOCK adapter, PLOCK_STATE_EX state);
void MacTableStoreAddress(PMAC_TABLE_ENTRY entry, const UCHAR* address);
// Sets an entry's address in a write section of its own.
void MacTableSetAddress(PADAPTER_BLOCK adapter, PMAC_TABLE_ENTRY entry, const UCHAR* address);
void MacTableReset(PADAPTER_BLOCK adapter, ULONG portNumber);

PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedBssid(PPORT_BLOCK port, const UCHAR* address);
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedPort(PPORT_BLOCK port, USHORT role);
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedRoleType(PPORT_BLOCK port, USHORT role);
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedWlanIdx(PPORT_BLOCK port, UCHAR wlanIndex);
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedStaRecIdx(PADAPTER_BLOCK adapter, UCHAR staRecIndex);
PPORT_BLOCK MlmeSyncGetPortByWlanIdx(PADAPTER_BLOCK adapter, UCHAR wlanIndex);
USHORT MlmeSyncGetRoleTypeByWlanIdx(PPORT_BLOCK port, UCHAR wlanIndex);
UCHAR MlmeSyncGetWlanIdxByRoleType(PPORT_BLOCK port, USHORT role);
USHORT GetWlanRoleType(PPORT_BLOCK port);
// The port's entry for its role (GetWlanRoleType); NULL when the port's type
// has no role or no entry holds it.
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedPortRole(PPORT_BLOCK port);
PPORT_BLOCK MlmeSyncGetConnectedStaPort(PADAPTER_BLOCK adapter);
PPORT_BLOCK MlmeSyncGetPortByType(PADAPTER_BLOCK adapter, ULONG portType);
void MlmeSyncMacTabPrint(PPORT_BLOCK port);
