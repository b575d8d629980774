// The WDI host interface's per-adapter and per-port records: the host's
// initialisation parameters, the TLV context, the pending-task record
// (WDI_TASK_CONTROL_BLOCK) with its two locks, and the parameter buffers.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmdBuilder.h"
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
    ULONG ScanIndicated;               // completion-indicated flags: set when indicated,
    ULONG ConnectIndicated;            // cleared when the matching task starts
    ULONG RoamIndicated;
    ULONG P2pDiscoverIndicated;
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

    // Ports the host created (create-port and delete-port tasks).
    UCHAR Port0Claimed;                         // port 0 handed to a station port
    ULONG PortsCreated;
    UCHAR P2pAddressUsed[3];                    // Wi-Fi Direct address slots (indexes 3 to 5)
    UCHAR P2pAddress[3][6];
    UCHAR ExtraStaAddressUsed;                  // the second station's address slot (index 6)
    UCHAR ExtraStaAddress[6];
} WDI_CONTEXT, *PWDI_CONTEXT;

// Per port.
typedef struct _WDI_PORT_STATE {
    UCHAR ActionDialogToken;           // 1..255, never 0 once advanced
    ULONG ReceiveFilter;               // the host's receive filter, as sent to the firmware
} WDI_PORT_STATE;
