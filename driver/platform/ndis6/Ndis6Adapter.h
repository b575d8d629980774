// The adapter block: the one per-adapter record every subsystem reaches
// first, its sub-blocks, and ADAPTER_FLAGS.
//
// Each subsystem keeps its per-adapter state in one record of its own
// (declared in that subsystem's header) embedded here, so the adapter block
// stays a list of owners rather than a list of fields.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"
#include "Common/FwEvent.h"
#include "Common/InternalCmd.h"
#include "Common/RegDomain.h"
#include "Common/RecvEntry.h"
#include "platform/ndiscommon/NdisCommonHifPciMlmeTx.h"
#include "Common/mlme/DefaultConfig.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeConnect.h"
#include "hal/chip/Kq5210Chip.h"
#include "platform/ndiscommon/NdisCommonDevice.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndiscommon/NdisCommonRegistry.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "Common/Xmit.h"
#include "hal/chip/ChipOps.h"
#include "platform/wdi/WdiBringUp.h"
#include "platform/wdi/WdiCapabilities.h"
#include "platform/wdi/WdiDatapath.h"
#include "Common/PowerLimit.h"
#include "hal/common/Sar.h"
#include "hal/common/TxPower.h"
#include "Common/WoWLAN.h"

// ---- ADAPTER_FLAGS ---------------------------------------------------------
#define ADAPTER_FLAG_SHUTDOWN 0x00000001u
#define ADAPTER_FLAG_RESTARTING 0x00000002u
#define ADAPTER_FLAG_WAKE_RESUME 0x00000004u
#define ADAPTER_FLAG_RADIO_OFF_SAVED 0x00000010u
#define ADAPTER_FLAG_HALTING 0x00000040u
#define ADAPTER_FLAG_REMOVED 0x00000100u
#define ADAPTER_FLAG_CLOSING 0x00000400u
#define ADAPTER_FLAG_FW_CMD_BLOCKED 0x00000800u
#define ADAPTER_FLAG_SCANNING 0x00004000u
#define ADAPTER_FLAG_RADIO_OFF 0x00020000u
#define ADAPTER_FLAG_FW_OWN_PENDING 0x00200000u
#define ADAPTER_FLAG_HOST_SCAN 0x01000000u
#define ADAPTER_FLAG_NLO_SUSPEND 0x08000000u
#define ADAPTER_FLAG_SURPRISE_REMOVED 0x10000000u
#define ADAPTER_FLAG_REGISTERS_OFF 0x20000000u
#define ADAPTER_FLAG_LOW_POWER 0x40000000u

typedef struct _P2P_CONTEXT P2P_CONTEXT, *PP2P_CONTEXT;
typedef struct _HIF_PCI_CONTEXT HIF_PCI_CONTEXT, *PHIF_PCI_CONTEXT;
typedef struct _TX_RX_PACKET_BLOCK TX_RX_PACKET_BLOCK, *PTX_RX_PACKET_BLOCK;
typedef struct _RX_PACKET_POOL_BLOCK RX_PACKET_POOL_BLOCK, *PRX_PACKET_POOL_BLOCK;

#define NDIS6_LAYER_BUFFER_SIZE 1024u
#define SUPPORTED_PHY_TYPE_LIST_SIZE 28u
#define NDIS_VERSION_6_30 0x0006001Eu

typedef struct _NDIS6_LAYER_BLOCK {
    UCHAR VendorDescriptionLength;
    CHAR VendorDescription[64];
    ULONG NdisVersion;            // as NdisGetVersion returns it
    PUCHAR Buffer;                // 1,024-byte stored frame
    ULONG BufferLength;           // bytes of Buffer in use
    ULONG MultipleIrp;            // registry "MultipleIRP"
    UCHAR MultipleIrpDerived;     // 5 when MultipleIRP is non-zero, else 1
    UCHAR Reconnect;              // 1: a connect to the linked BSS reassociates
} NDIS6_LAYER_BLOCK, *PNDIS6_LAYER_BLOCK;

typedef struct _SUPPORTED_PHY_TYPE_LIST {
    ULONG Count;
    ULONG Reserved;
    ULONG PhyTypes[5];
} SUPPORTED_PHY_TYPE_LIST;
static_assert(sizeof(SUPPORTED_PHY_TYPE_LIST) == SUPPORTED_PHY_TYPE_LIST_SIZE, "PHY-type list");

struct _ADAPTER_BLOCK {
    NDIS_HANDLE MiniportAdapterHandle;
    ULONG AdapterMode;                 // "OpMode": 0 station, 1 access point
    // Set and cleared only with AdapterFlagSet/AdapterFlagClear (atomic OR/AND)
    // so that bits changed by different threads are never lost.
    volatile LONG AdapterFlags;
    ULONG RunState;                    // 1 paused, 2 running
    NDIS_SPIN_LOCK RunStateLock;

    PPORT_BLOCK Ports[KQ_MAX_PORTS];   // index = port number
    ULONG NumberOfPorts;

    PNDIS6_LAYER_BLOCK Ndis6Layer;
    PHIF_PCI_CONTEXT HifPci;
    PP2P_CONTEXT P2p;
    PTX_RX_PACKET_BLOCK TxRx;
    PRX_PACKET_POOL_BLOCK RxPool;
    SUPPORTED_PHY_TYPE_LIST* SupportedPhyTypes;
    ULONG SupportedPhyTypesSize;       // 28

    MLME_CONTEXT Mlme;                 // MLME queue, thread, tables
    MLME_SYNC_CONTEXT Sync;            // sync machine: beacon drops, join channel
    // Station connection: the join record, the candidates, the link's records.
    MLME_CONNECT_CONTEXT Connect;
    FW_CMD_CONTEXT FwCmd;              // firmware command slots and thread
    FW_EVENT_CONTEXT FwEvent;          // what the firmware events report
    CHIP_OPS ChipOps;                  // the chip's operations (copied template)
    INTERNAL_CMD_CONTEXT InternalCmd;  // internal-command pool and queues
    REGISTRY_PARAMETERS Registry;      // the registry parameter block
    REG_DOMAIN_CONTEXT RegDomain;      // domain group and channel list
    MLME_DEFAULTS Defaults;            // supported PHYs and starting values
    PHY_CONTEXT Phy;                   // active HT/VHT settings, PHY options
    PORT_RESET_CONTEXT Reset;          // adapter words the port reset clears
    WDI_CONTEXT Wdi;                   // WDI host interface: pending task, init parameters
    WDI_CAPABILITIES_CONTEXT Capabilities;   // the capability record and its lists
    BRINGUP_CONTEXT BringUp;           // bring-up progress record and step log
    KQ5210_CHIP_CONTEXT Chip;          // chip identification, SER, download state
    RECV_CONTEXT Recv;                 // receive entry: frame state, last channel, drop counters
    MGMT_TX_CONTEXT MgmtTx;            // management hard transmit: sequence counter, counts
    NDIS_DATAPATH_CONTEXT Datapath;    // receive counter, key-mapping nodes, data-path locks
    WDI_TXRX_CONTEXT TalTxRx;          // WDI data path: receive lists, transmit completion
    CONTROL_DEVICE_CONTEXT ControlDevice;   // private control device: pending requests, sub-command state
    TX_STATISTICS_CONTEXT TxStatistics;     // the last transmit-statistics record
    PWRLIMIT_STATE PwrLimit;           // what the last power-limit download did
    SAR_CONTEXT Sar;                   // SAR tables, sensor and the SMBIOS copy
    TX_POWER_RECORD TxPower;           // maximum transmit power, power capability
    XMIT_CONTEXT Xmit;                 // data transmit: dequeue timer, counters, Michael state
    P2P_GO_ADAPTER_STATE Go;           // group owner: beacon store, the port that runs the group
    MULTI_CHANNEL_ADAPTER_STATE MultiChannel;   // two-channel operation: active byte, kind, pending starts
    KEY_ADAPTER_STATE Keys;            // management key slots, keys-ready flag, wake-on-WLAN key copy
    WOW_CONFIG Wow;                    // wake patterns, offloads, armed flag, wake record
    volatile UCHAR PowerTransition;    // a host power transition runs

    PLATFORM_THREAD FwCmdThread;       // "PlatformFWCmdThread"
    PLATFORM_THREAD ControlCmdThread;  // "PlatformControlCmdThread"
    PLATFORM_THREAD MlmeThread;        // "MlmeThread"
    USHORT TimerCount;                 // allocated PLATFORM_TIMERs
    volatile UCHAR HaltFlag;           // stops the system threads; cleared by the next open

    // Platform capabilities detected at bring-up.
    UCHAR LowPowerIdle;
    UCHAR AcpiOemId[6];
    UCHAR PlatformVendor[6];
    ULONG FwToHost;                    // "FWToHost"
};

// ---- flag helpers --------------------------------------------------------------
static KQ_FORCEINLINE void AdapterFlagSet(PADAPTER_BLOCK adapter, ULONG bits) {
    InterlockedOr(&adapter->AdapterFlags, (LONG)bits);
}
static KQ_FORCEINLINE void AdapterFlagClear(PADAPTER_BLOCK adapter, ULONG bits) {
    InterlockedAnd(&adapter->AdapterFlags, (LONG)~bits);
}
// The whole flag word, read once (for traces).
static KQ_FORCEINLINE ULONG AdapterFlagsRead(const ADAPTER_BLOCK* adapter) {
    return (ULONG)ReadNoFence(&adapter->AdapterFlags);
}
// TRUE when any of `bits` is set (a snapshot).
static KQ_FORCEINLINE BOOLEAN AdapterFlagTest(const ADAPTER_BLOCK* adapter, ULONG bits) {
    return (AdapterFlagsRead(adapter) & bits) != 0;
}

// ---- allocation ------------------------------------------------------------------
// Passive level, in the WDI allocate-adapter callback.  Allocates the zeroed
// adapter block and its sub-blocks; on any failure releases everything it
// took, leaves *adapter NULL and returns STATUS_INSUFFICIENT_RESOURCES.
KQ_NODISCARD NTSTATUS Ndis6CommonAllocAdapterBlock(NDIS_HANDLE miniportHandle, PADAPTER_BLOCK* adapter);
// Releases the sub-blocks that are present (NULL pointers are skipped).
void Ndis6CommonDeallocAdapterBlock(PADAPTER_BLOCK adapter);
// Releases the sub-blocks, the capability lists and the adapter block.
void NdisCommonFreeAdapter(PADAPTER_BLOCK adapter);
