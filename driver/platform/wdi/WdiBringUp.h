// Firmware-hardware-software bring-up and teardown of an adapter.
//
// The bring-up runs its steps in one fixed order and records, per adapter,
// what it acquired; the teardown undoes exactly what the record says and
// clears each flag, so a teardown after a failed open and a later close never
// release anything twice.  Both run at PASSIVE_LEVEL on the host's open and
// close threads.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_bus.h"

typedef struct _ADAPTER_BLOCK ADAPTER_BLOCK, *PADAPTER_BLOCK;

// The bring-up steps, in their order; the step log holds these values.
typedef enum _BRINGUP_STEP {
    BRINGUP_STEP_NONE = 0,
    BRINGUP_STEP_ENTRY,
    BRINGUP_STEP_BUS_START,
    BRINGUP_STEP_SW_CTRL,
    BRINGUP_STEP_HW_CTRL,
    BRINGUP_STEP_REGISTRY,
    BRINGUP_STEP_SMBIOS,
    BRINGUP_STEP_PLATFORM_CAPS,
    BRINGUP_STEP_LINK_POWER,
    BRINGUP_STEP_TLV_MEMORY,
    BRINGUP_STEP_MASK_INTERRUPTS,
    BRINGUP_STEP_DATAPATH,
    BRINGUP_STEP_MLME,
    BRINGUP_STEP_TX_RX,
    BRINGUP_STEP_PORT0,
    BRINGUP_STEP_INTERRUPT,
    BRINGUP_STEP_REGISTERS,
    BRINGUP_STEP_FIRMWARE,
    BRINGUP_STEP_VHT,
    BRINGUP_STEP_DEVICE,
    BRINGUP_STEP_OPEN,
    BRINGUP_STEP_RADIO_STATE,
    BRINGUP_STEP_PHY_MODE,
    BRINGUP_STEP_SAR,
    BRINGUP_STEP_DOMAIN,
    BRINGUP_STEP_CONFIGURED,
    BRINGUP_STEP_WOWLAN,
    BRINGUP_STEP_COUNT
} BRINGUP_STEP;

// What the bring-up acquired; each flag is cleared when the teardown
// releases it.  A step that can fail half-way (the bus start, the transmit
// and receive resources, MLME) is flagged before it runs: its release frees
// whatever part of it exists.
typedef struct _BRINGUP_PROGRESS {
    UCHAR Entered;
    UCHAR BusStarted;
    UCHAR TxResources;
    UCHAR RxResources;
    UCHAR PacketPools;
    UCHAR MlmeUp;
    UCHAR TxRunning;
    UCHAR RxRunning;
    UCHAR FwDownloaded;
    UCHAR InterruptRegistered;
    UCHAR SpinLocks;
    UCHAR LastFlag;
} BRINGUP_PROGRESS, *PBRINGUP_PROGRESS;

#define BRINGUP_STEP_LOG_SIZE 40u
#define BRINGUP_LAPTOP_MODELS 10u
#define BRINGUP_MODEL_NAME_CHARS 64u
#define BRINGUP_LAPTOP_LINK_CTRL 0x12u
#define BRINGUP_REG_BIT_CLEAR_POLLS 1000u   // of 10 us: 10 ms for register 0x168 bit 31

typedef struct _BRINGUP_CONTEXT {
    BRINGUP_PROGRESS Progress;
    PNDIS_MINIPORT_INIT_PARAMETERS InitParameters;   // kept from allocate for the bus start
    UCHAR StepLog[BRINGUP_STEP_LOG_SIZE];            // BRINGUP_STEP values, in the order run
    ULONG StepCount;
    BRINGUP_STEP FailedStep;                         // the step that ended the last bring-up
    volatile ULONG FirmwareReady;                    // 1 after the download
    UCHAR RadioOn;                                   // hardware and software radio on
    volatile UCHAR InterruptStopped;                 // the handler ignores interrupts once set
    UCHAR LowPowerOwn;                               // register 0x7000 bit 0
    UCHAR Initialised;
    UCHAR Port0Configured;
    UCHAR DownloadMode;
    UCHAR SmbiosProduct[BRINGUP_MODEL_NAME_CHARS];   // SMBIOS system product name
    UCHAR SmbiosProcessor[BRINGUP_MODEL_NAME_CHARS]; // SMBIOS processor manufacturer
} BRINGUP_CONTEXT, *PBRINGUP_CONTEXT;

const char* BringUpStepName(BRINGUP_STEP step);
// TRUE when the SMBIOS product name (BRINGUP_MODEL_NAME_CHARS bytes) starts
// with one of the laptop models whose link runs with BRINGUP_LAPTOP_LINK_CTRL.
BOOLEAN BringUpIsLaptopModel(const UCHAR* product);

// On failure the teardown has already run.
KQ_NODISCARD NDIS_STATUS NdisWdiInitFwHwSw(PADAPTER_BLOCK adapter, PNDIS_MINIPORT_INIT_PARAMETERS init);
// The status is the firmware-stop step's; every other step is void.
KQ_NODISCARD NDIS_STATUS NdisWdiDeInitFwHwSw(PADAPTER_BLOCK adapter);

// Polls `address` until `bit` is clear, at most `polls` times 10 us apart.
KQ_NODISCARD NTSTATUS KQ5210WaitRegBitClear(PADAPTER_BLOCK adapter, ULONG address, ULONG bit, ULONG polls);
