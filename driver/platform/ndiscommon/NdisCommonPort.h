// Port blocks: one PORT_BLOCK per virtual interface of the adapter (port 0
// the station port, ports 1-4 created by the host).  Allocation and release,
// the locks and work item of a port, a new port's defaults, the registry
// copies of port 0, derived MAC addresses and the release of the buffers that
// WDI requests leave in a port.
//
// Other components append their per-port record to PORT_BLOCK as one member.
#pragma once

#include "Common/KqAtomic.h"
#include "Common/KqBase.h"
#include "Common/RecvEntry.h"
#include "Common/ap/ApTypes.h"
#include "Common/mlme/Coex2040.h"
#include "Common/mlme/DefaultConfig.h"
#include "Common/mlme/Keys.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/PhyMode.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/wdi/Wdi.h"
#include "Common/Xmit.h"
#include "Common/p2p/P2pGoState.h"
#include "Common/p2p/P2pActionState.h"
#include "Common/p2p/P2pPortState.h"
#include "Common/p2p/MultiChannel.h"
#include "Common/p2p/P2pNoaState.h"
#include "Common/p2p/P2pPublicActionSm.h"
#include "Common/p2p/P2pMsFrameState.h"
#include "Common/p2p/P2pFormationState.h"

#define KQ_MAX_PORTS 5

// PORT_TYPE
#define PORT_TYPE_STATION 1u
#define PORT_TYPE_SOFT_AP 2u
#define PORT_TYPE_P2P_DEVICE 3u
#define PORT_TYPE_P2P_GO 4u
#define PORT_TYPE_P2P_CLIENT 5u

// Sub-mode (set with the type by the operation-mode request and the registry).
typedef enum _PORT_SUBTYPE {
    PORT_SUBTYPE_STATION = 0,
    PORT_SUBTYPE_P2P_CLIENT = 1,
    PORT_SUBTYPE_SOFT_AP = 2,
    PORT_SUBTYPE_P2P_GO = 3,
    PORT_SUBTYPE_AP_BY_OPMODE = 4,   // "OpMode" 1
    PORT_SUBTYPE_P2P_DEVICE = 5
} PORT_SUBTYPE;

// Port flags (the other bits belong to the components that set them).
#define PORT_FLAG_STA_CONNECTED 0x01u
#define PORT_FLAG_OTHER_CONNECTED 0x02u   // treated as ad hoc by the port reset
#define PORT_FLAG_BIT4 0x10u
#define PORT_FLAG_DEFAULT 0x20u
#define PORT_FLAG_CLEARED_AT_RESET 0x80u

#define PORT_MULTICAST_MAX 32u
#define PORT_IE_BUFFERS 10u
#define PORT_OPTIONAL_BUFFERS 4u
#define PORT_IE_WITH_ADDRESS 0u   // the IE buffer stored with a 6-byte address
#define PORT_IE_WITH_AREA 1u      // the IE buffer stored with a 56-byte area
#define PORT_RESET_AREA_BYTES 984u
#define KQ_TAG_PORT_BUFFER KQ_POOL_TAG('Q', 'K', '3', '4')

typedef struct _PORT_MULTICAST_LIST {
    ULONG Count;
    UCHAR Address[PORT_MULTICAST_MAX][6];
} PORT_MULTICAST_LIST;

// A variable-length buffer a WDI request stored in the port; Length is the
// size it was allocated with (KQ_ALLOC), 0 when absent.
typedef struct _PORT_VAR_BUFFER {
    PUCHAR Buffer;
    ULONG Length;
    UCHAR Allocated;   // optional buffers: 1 while allocated
} PORT_VAR_BUFFER;

// The port's copies of registry settings (NdisCommonInitUpdatePortDefaultSetting).
typedef struct _PORT_REG_SETTINGS {
    ULONG BaCapability;
    UCHAR WmmCapable;
    ULONG TransmitSetting;
    USHORT RtsThresh;
    USHORT FragThresh;
    UCHAR BgProtection;
    UCHAR ShortSlot;
    UCHAR Ieee80211H;
    UCHAR CarrierDetect;
    UCHAR TxBurst;
    UCHAR ApsdCapable;
    UCHAR ApsdAcBe;
    UCHAR ApsdAcBk;
    UCHAR ApsdAcVi;
    UCHAR ApsdAcVo;
    UCHAR DlsCapable;
    UCHAR DirectMode;
    UCHAR PspXlink;
    UCHAR ProhibitTkipOnHt;
    UCHAR Ch14BOnly;
    UCHAR RxCheckDupFrame;
    UCHAR TxPowerDefault;
    UCHAR WepConnectCheckEncry;
    UCHAR MPolicy;
    UCHAR EnablePpad;
    UCHAR CalibrationOption;
    UCHAR DynamicTxEnhanceSwitching;
    UCHAR PmEnable;
    UCHAR EdccaEnable;
    UCHAR EdccaDebug;
    UCHAR Auth360;
    UCHAR VhtSigmaTest;
    UCHAR FixApBw20;
    UCHAR ApTgn;
    UCHAR DisableTxRxLdpc;
    UCHAR Qam256On2G;
    UCHAR DisableVirtualPort;
    UCHAR EnduranceTest;
    UCHAR SwChannel;
    UCHAR SwChannel5G;
    ULONG WifiDirectControl;
    ULONG WfdListenChannel;
    ULONG WfdGOOperatingChannel;
    ULONG P2PGoBand;
    ULONG AutoWfdGOOpChannel;
    UCHAR CountryCode[2];
} PORT_REG_SETTINGS;

// Port values that the station-connection and soft-AP code record for the
// firmware's BSS-information, station-record and power-management commands
// (zero until that code sets them).
typedef struct _PORT_FW_BSS_VALUES {
    UCHAR BssInfoByte54;
    UCHAR BssInfoByte59;
    UCHAR StaRecByte92;
    UCHAR UapsdMaxSp;                 // U-APSD maximum service period
    UCHAR PmByte1;
    USHORT PmValue4;
    USHORT PmValue6;
} PORT_FW_BSS_VALUES;

typedef struct _PORT_SAVED_NETWORK {
    BSS_ENTRY Entry;                  // the scan-table entry as it was at D3
    volatile ULONG64 LastSeen;        // system time of its first beacon after the resume, 0 none yet
    UCHAR Saved;
} PORT_SAVED_NETWORK, *PPORT_SAVED_NETWORK;

struct _PORT_BLOCK {
    PADAPTER_BLOCK Adapter;
    ULONG PortNumber;
    NDIS_HANDLE AdapterHandle;        // the adapter's miniport handle
    ULONG PortType;                   // PORT_TYPE_*
    ULONG SubMode;                    // PORT_SUBTYPE
    ULONG InUse;
    ULONG PortFlags;                  // PORT_FLAG_*

    // Locks at the front: three spin locks and a read-write lock that the
    // port's set-up creates and its release frees; nothing takes them.
    NDIS_SPIN_LOCK Lock0;
    NDIS_SPIN_LOCK Lock1;
    NDIS_SPIN_LOCK Lock2;
    PNDIS_RW_LOCK_EX RwLock;

    PVOID PendingRequest;             // WDI request run by the port's work item
    NDIS_HANDLE IoWorkItem;           // the port's own NDIS I/O work item
    UCHAR Channel;
    UCHAR CentralChannel;
    UCHAR OwnMacAddress[6];
    UCHAR CurrentBssid[6];
    UCHAR LastBssid[6];               // saved when the firmware reports a link loss
    PORT_MULTICAST_LIST Multicast;

    // Buffers stored by WDI requests.
    PORT_VAR_BUFFER Ie[PORT_IE_BUFFERS];
    UCHAR IeAddress[6];
    UCHAR IeArea[56];
    PORT_VAR_BUFFER Optional[PORT_OPTIONAL_BUFFERS];
    // The host's privacy exemption list: replaced whole by its property,
    // walked by the receive check and the transmit path.  A reader may test
    // the pointer for NULL without the lock (it is stored with release).
    NDIS_SPIN_LOCK ExemptionListLock;
    PUCHAR PrivacyExemptionList KQ_GUARDED_BY(ExemptionListLock);
    ULONG PrivacyExemptionListLength KQ_GUARDED_BY(ExemptionListLock);

    KEVENT Event0;                    // synchronisation events, not signalled
    KEVENT Event1;

    // Settings.
    PORT_REG_SETTINGS Cfg;
    UCHAR WirelessMode;               // PHY_11* in use
    UCHAR DesiredWirelessMode;
    UCHAR SavedWirelessMode;
    UCHAR HtCapable;
    UCHAR VhtCapable;
    UCHAR AmpduParameters[3];         // HT A-MPDU parameter bytes
    USHORT HtCapabilityInfo[2];       // HT capability information words
    UCHAR HtCapabilityArea[26];
    UCHAR HtInformationArea[22];
    UCHAR VhtCapabilityArea[48];
    ULONG TxRate;                     // PHY_CFG
    ULONG SupportedOpModes;           // WDI op-mode bits
    UCHAR ConnectFlags[2];            // set by the WDI connect and roam parameters
    MLME_PORT_DEFAULTS Defaults;      // band, overlapping-BSS scan, default ciphers
    MLME_PORT_LINK Link;              // EDCA parameters and protection

    // Wi-Fi Direct send buffer (released at teardown with P2pMsFreeBuffer).
    PUCHAR P2pSendBuffer;
    ULONG P2pSendBufferLength;

    // Cleared at each port reset.
    UCHAR ResetArea[PORT_RESET_AREA_BYTES];

    WDI_PORT_STATE Wdi;               // WDI per-port state

    // Firmware indexes of the port (BSS index slots) and its group peer entry.
    UCHAR BssIndex;                   // firmware BSS index, 0xFF none
    UCHAR NetworkType;
    UCHAR OwnMacIndex;                // firmware own-MAC index, 0xFF none
    UCHAR GroupWlanIndex;             // WLAN index of the port's role-0 peer entry
    UCHAR BssActive;                  // the firmware's BSS is activated (BSS activate command)
    UCHAR BssRecordNumber;            // the port's per-BSS-index record number
    PORT_FW_BSS_VALUES FwBss;         // what the connection code records for the BSS commands
    MLME_PORT_STATE Mlme;             // machines, timers, block-ack tables, peer list
    MLME_SYNC_PORT_STATE Sync;        // probe-request settings of the sync machine
    COEX2040_PORT_STATE Coex;         // 20/40 coexistence record and report
    // Station connection: control machine inputs, join and link state.
    MLME_CONNECT_PORT_STATE Conn;
    RECV_PORT_STATE Recv;             // signal averages and receive statistics
    PHY_PORT_STATE Phy;               // rate sets, VHT bodies, rate words
    PORT_RESET_STATE Reset;           // what the port reset reads and clears
    NDIS6_RX_PORT Rx;                 // receive state and the receive context's inputs
    // Connection flags (bit 0 infrastructure, 1 ad hoc, 7 link indicated:
    // data enabled, 9 two-MSDU aggregation), written by link up and down
    // (atomically: the receive path reads them on the interrupt's thread).
    ULONG ConnectionFlags;
    // Transmit blocks the WDI send handler honours (any thread reads them).
    // DisconnectInProgress: set by the disconnect request once it takes the
    // connection down, cleared when the connection control starts the next
    // connect.  TxBlocked: set by the connection control when it starts a
    // connect (frames of an earlier link must not reach the new peer),
    // cleared when the link comes up or goes down.
    KQ_ATOMIC<UCHAR> DisconnectInProgress;
    KQ_ATOMIC<UCHAR> TxBlocked;
    XMIT_PORT_STATE Xmit;             // data transmit: ciphers, holds, QoS, counters
    KEY_PORT_STATE Keys;              // key slots, default key index
    P2P_GO_PORT_STATE Go;             // group owner: start state, channel, beacon fields
    P2P_PORT_STATE P2p;               // Wi-Fi Direct identity, channels, filter, absence
    P2P_FRAME_PORT_STATE P2pFrames;   // Wi-Fi Direct frame makers, GAS and the action machine
    AP_PORT_STATE Ap;                 // access point: own network, clients, access list
    MULTI_CHANNEL_PORT_STATE MultiChannel;   // BSS absent byte and the channel grant waits
    P2P_NOA_CLIENT_STATE P2pNoaClient;       // station port: the group owner's absence as the client keeps it
    P2P_PUBLIC_ACTION_SM P2pAction;          // the public-action send machine
    P2P_MS_FRAME_STATE P2pMs;                // the host-driven frames: pending mask, current peer, group ID
    P2P_FORMATION_STATE P2pForm;             // the driver-run answers and group formation
    // The network the port was connected to when the adapter went to D3,
    // offered to the host again on the return to D0 (NdisCommonHifPower).
    PORT_SAVED_NETWORK SavedNetwork;
};

// The port's connection flags read whole: the machines change them while the
// data paths read them on their own threads.
static KQ_FORCEINLINE ULONG PortFlagsWhole(const PORT_BLOCK* port) {
    return (ULONG)ReadNoFence((const volatile LONG*)&port->PortFlags);
}
static KQ_FORCEINLINE void PortFlagsSet(PPORT_BLOCK port, ULONG bits) {
    (void)InterlockedOr((volatile LONG*)&port->PortFlags, (LONG)bits);
}
static KQ_FORCEINLINE void PortFlagsClear(PPORT_BLOCK port, ULONG bits) {
    (void)InterlockedAnd((volatile LONG*)&port->PortFlags, ~(LONG)bits);
}

// The host's tasks and the machines change a port's identity (in use, type,
// sub-mode, BSSID) while the receive and transmit paths read it without a
// lock: each is written and read whole.  The BSSID goes byte by byte; a
// reader racing a change may see a mix of the old and the new address,
// which a frame from either network does not match.
static KQ_FORCEINLINE BOOLEAN PortInUseWhole(const PORT_BLOCK* port) {
    return ReadNoFence((const volatile LONG*)&port->InUse) != 0 ? TRUE : FALSE;
}
// A port slot that holds a port in use (the receive path's test).
static KQ_FORCEINLINE BOOLEAN PortUsable(const PORT_BLOCK* port) {
    return port != NULL && PortInUseWhole(port);
}
static KQ_FORCEINLINE void PortSetInUse(PPORT_BLOCK port, BOOLEAN inUse) {
    WriteNoFence((volatile LONG*)&port->InUse, inUse ? 1 : 0);
}
static KQ_FORCEINLINE ULONG PortTypeWhole(const PORT_BLOCK* port) {
    return (ULONG)ReadNoFence((const volatile LONG*)&port->PortType);
}
static KQ_FORCEINLINE void PortSetType(PPORT_BLOCK port, ULONG type) {
    WriteNoFence((volatile LONG*)&port->PortType, (LONG)type);
}
static KQ_FORCEINLINE ULONG PortSubModeWhole(const PORT_BLOCK* port) {
    return (ULONG)ReadNoFence((const volatile LONG*)&port->SubMode);
}
static KQ_FORCEINLINE void PortSetSubMode(PPORT_BLOCK port, ULONG subMode) {
    WriteNoFence((volatile LONG*)&port->SubMode, (LONG)subMode);
}
// `bssid` NULL clears it.
static KQ_FORCEINLINE void PortSetBssid(PPORT_BLOCK port, const UCHAR* bssid) {
    for (ULONG i = 0; i < 6; i++) WriteUCharRelease((volatile UCHAR*)&port->CurrentBssid[i], bssid != NULL ? bssid[i] : 0);
}
// Each byte read whole (PortSetBssid rewrites it on the MLME thread); the six
// compared in one test, as every received frame checks its sender.
static KQ_FORCEINLINE BOOLEAN PortBssidIs(const PORT_BLOCK* port, const UCHAR* address) {
    const volatile UCHAR* b = (const volatile UCHAR*)port->CurrentBssid;
    ULONG differ = (ULONG)(ReadUCharAcquire(&b[0]) ^ address[0]) | (ULONG)(ReadUCharAcquire(&b[1]) ^ address[1]) |
                   (ULONG)(ReadUCharAcquire(&b[2]) ^ address[2]) | (ULONG)(ReadUCharAcquire(&b[3]) ^ address[3]) |
                   (ULONG)(ReadUCharAcquire(&b[4]) ^ address[4]) | (ULONG)(ReadUCharAcquire(&b[5]) ^ address[5]);
    return differ == 0 ? TRUE : FALSE;
}

KQ_NODISCARD NTSTATUS NdisCommonAllocatePort(PADAPTER_BLOCK adapter, ULONG portType, ULONG subMode,
                                             PPORT_BLOCK* port);
KQ_NODISCARD NTSTATUS NdisCommonInitPort(PPORT_BLOCK port);
void NdisCommonInitPortUserCfg(PPORT_BLOCK port);
void NdisCommonInitUpdatePortDefaultSetting(PPORT_BLOCK port);
void Ndis6CommonGetNewMacAddress(PADAPTER_BLOCK adapter, UCHAR index, UCHAR kind, UCHAR address[6]);
void Ndis6CommonPortFreeVariableIE(PPORT_BLOCK port);
void Ndis6CommonPortFreePrivacyExemptionList(PPORT_BLOCK port);
void Ndis6CommonFreeAllPortResources(PADAPTER_BLOCK adapter);
void N6FreePortMemory(PADAPTER_BLOCK adapter);
void N6FreePortLocks(PPORT_BLOCK port);
void N6FreePortBlock(PPORT_BLOCK port);
void N6ClearPortConnectFlags(PPORT_BLOCK port);

// Services of other components that port creation and release use.
void P2pMsFreeBuffer(PUCHAR* buffer, PULONG length);      // Wi-Fi Direct
// MlmePortFreeTimer (MLME port timers, MlmeBuffer.h), NdisWdiGetOpModeValue
// (WDI, WdiAdapterServices.h) and NdisCommonResetStaDefaultSetting (adapter
// init, NdisCommonInit.h) are declared by their owners.
