// KQ5210 chip support: the firmware-info record and the chip operations the
// bus-independent code goes through, chip identification, the firmware sync
// value, sleep protection, the firmware's error-recovery (SER) handshake, the
// receive-ring DMA-done repair, and the firmware download with its
// post-download initialisation (Kq5210Download.cpp).
#pragma once

#include "Common/KqBase.h"
#include "hal/chip/ChipOps.h"
#include "hal/chip/Kq5210Image.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

// Byte-packed as the chip-independent readers expect it.
KQ_PACK_BEGIN
typedef struct _FIRMWARE_INFO {
    PCWSTR RamCodeFileName;
    PCWSTR RomPatchFileName;        // NULL: no patch for this revision
    UCHAR CmdHeadRoom;
    ULONG KeyLayout;
    ULONG RateWordLayout;
} FIRMWARE_INFO, *PFIRMWARE_INFO;
KQ_PACK_END
static_assert(sizeof(FIRMWARE_INFO) == 2 * sizeof(PVOID) + 9, "FIRMWARE_INFO is byte-packed");
static_assert(KQ_FIELD_OFFSET(FIRMWARE_INFO, KeyLayout) == 2 * sizeof(PVOID) + 1, "key layout after head room");

// SER states; 5 is "a new error arrived during the last step".
#define KQ5210_SER_IDLE 0u
#define KQ5210_SER_TX_STOPPED_ACK 1u
#define KQ5210_SER_DMA_RESET 2u
#define KQ5210_SER_TX_STOPPED 3u
#define KQ5210_SER_WAIT_DONE 4u
#define KQ5210_SER_RESTARTED 5u

#define KQ5210_SER_EVENT_STOP 0x04u
#define KQ5210_SER_EVENT_RESET 0x08u
#define KQ5210_SER_EVENT_RECOVER 0x10u
#define KQ5210_SER_EVENT_DONE 0x20u

#define KQ5210_TX_HOLD_NONE 0
#define KQ5210_TX_HOLD_SER 2

// Chip registers (chip addresses).
#define KQ5210_REG_HW_VERSION 0x80021000u
#define KQ5210_REG_CHIP_REVISION 0x80021004u
#define KQ5210_REG_CHIP_ID 0x80021008u
#define KQ5210_REG_FW_SYNC 0x81021140u
#define KQ5210_REG_DOWNLOAD_BUSY 0x81090108u
#define KQ5210_REG_SLEEP_PROTECT 0x50000154u
#define KQ5210_REG_SER_ANSWER 0x4108u
#define KQ5210_REG_SER_STATUS 0x4110u
#define KQ5210_REG_SER_CLEAR 0x4224u
#define KQ5210_REG_TEARDOWN_BUSY 0x168u

#define KQ5210_FW_SYNC_NONE 0u
#define KQ5210_FW_SYNC_READY 1u
#define KQ5210_FW_SYNC_RUNNING 3u

// Per-adapter chip state (ADAPTER_BLOCK.Chip).
typedef struct _KQ5210_CHIP_CONTEXT {
    FIRMWARE_INFO FwInfo;
    USHORT ChipId;
    ULONG HwVersion;
    ULONG ChipRevision;           // only its low byte is ever set
    // SER.  One lock serialises a handshake step between the interrupt DPC
    // and the transmit-stop timer (both DISPATCH_LEVEL).
    KSPIN_LOCK SerLock;
    UCHAR SerLockInitialised;
    UCHAR SerEnabled;
    UCHAR SerInProgress;
    UCHAR SerState;
    PLATFORM_TIMER SerTxStopTimer;
    UCHAR SerTimerInitialised;
    ULONG SerRestarts;            // recoveries restarted from state 5 (diagnostics)
    // 2 while the SER handshake holds transmission; the dequeue path reads it.
    volatile LONG TxHold;
    // Download.
    ULONG DownloadBusyRegister;
    UCHAR RomPatchHeader[KQ5210_ROM_HEADER_COPY];
    UCHAR RomPatchHeaderValid;
    ULONG LastDownloadChunks;     // chunks the last download sent (diagnostics)
} KQ5210_CHIP_CONTEXT, *PKQ5210_CHIP_CONTEXT;

// Revision -> ROM patch file name (NULL for an unknown revision).
PCWSTR Kq5210RomPatchName(ULONG chipRevision);

void KQ5210InitChipOps(PADAPTER_BLOCK adapter);
// Releases the SER timer (adapter teardown).
void KQ5210FreeChipOps(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS KQ5210QueryHwVersion(PADAPTER_BLOCK adapter);
ULONG KQ5210GetFwSyncValue(PADAPTER_BLOCK adapter);
BOOLEAN IsFirmwareRunning(PADAPTER_BLOCK adapter);
void KQ5210EnableSleepProtect(PADAPTER_BLOCK adapter, BOOLEAN enable);
// TRUE while the driver-wide sleep-protection flag is set.
BOOLEAN KQ5210SleepProtectOn(void);
void KQ5210SerHandshake(PADAPTER_BLOCK adapter);
PLATFORM_TIMER_CALLBACK SerCheckTxStopTimeOut;
void KQ5210WaitRegBitClear(PADAPTER_BLOCK adapter);
void kq5210_reset_dmadone_bit(PADAPTER_BLOCK adapter);
void kq5210_show_rx_ring_info(PADAPTER_BLOCK adapter);

NTSTATUS KQ5210EraseFirmware(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210EraseFirmwareDisable(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210UnsupportedOp(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210SendMlmeCmdPkt(PADAPTER_BLOCK adapter, PVOID frame, ULONG length);

// Download (Kq5210Download.cpp).
NTSTATUS KQ5210PreFirmwareDownloadInit(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210LoadRomPatch(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210LoadFirmware(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210PostFwDownloadInit(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210SendDummyCommand(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210QueryNicCapability(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210SetBasicConfig(PADAPTER_BLOCK adapter);
NTSTATUS HalDownloadBufferBin(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210UpdateThermalThreshold(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210SetFWChipConfig(PADAPTER_BLOCK adapter);
NTSTATUS KQ5210SetMccTime(PADAPTER_BLOCK adapter);
// The data of one download step in chunks of at most 2,048 bytes.
NTSTATUS KQ5210SendChunks(PADAPTER_BLOCK adapter, const UCHAR* data, ULONG length);
NTSTATUS HalDownloadPatchFirmware(PADAPTER_BLOCK adapter);

// The chip-configuration text payload: 328 bytes.
#define KQ5210_CHIP_CONFIG_PAYLOAD 328u
#define KQ5210_EEPROM_PAYLOAD 1540u
#define KQ5210_EEPROM_MAX 1536u

// Transmit scheduler: cancels "TxNBLDequeTimer".
void TxNBLDequeTimerCancel(PADAPTER_BLOCK adapter);
