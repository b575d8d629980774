// STUBS (firmware-command helper, h-fwcmd): the state behind the minimal
// stand-ins in NeighbourStubs_fwcmd.cpp for services of components not yet
// merged.  Tests set it and read the recorded calls.  Deleted on merge.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"
#include "Common/FwNeighbours.h"
#include "Common/FwCmdBuilder.h"

#define FW_STUB_RECORDS 32u
#define FW_STUB_POOL 16u

typedef struct _FW_STUB_CALL {
    ULONG Id;          // internal command id, or machine << 16 | message for MLME
    ULONG PortNumber;
    ULONG Length;
    UCHAR Data[16];
} FW_STUB_CALL;

typedef struct _FW_STUB_STATE {
    // Device layer (owner: PCIe / chip helpers).
    UCHAR DriverOwnFails;
    ULONG DriverOwnCalls;
    ULONG DriverOwnFailFrom;         // fail from this call on (1-based; 0 never)
    ULONG Registers[4];              // 0x820F7000, 0x82061000, 0x8206100C, 0x4224
    ULONG ResumeTxCount;
    ULONG64 LastRxBeaconTime;
    ULONG ClearRxFragCount;
    // MLME and ports (owner: MLME helper).
    FW_STUB_CALL MlmeMsgs[FW_STUB_RECORDS];
    ULONG MlmeMsgCount;
    ULONG64 PeriodicTimeStamp;
    ULONG TxAggActive;
    ULONG KeyInstalled;
    // Wi-Fi Direct and AP (owner: P2P / AP helper).
    ULONG P2pResends;
    ULONG ApAgeouts;
    UCHAR LastStaRecIdx;
    // Indications (owner: WDI helper).
    ULONG LinkQualityIndications;
    // Port state for the builders (owner: ports / MLME helpers).
    UCHAR PortConnected[5];
    UCHAR RoleEntryPresent;
    FW_ROLE_ENTRY_INFO RoleEntry;
    FW_PEER_INFO Peer;
    FW_PORT_INFO PortInfo[5];
    FW_ADAPTER_INFO AdapterInfo;
    UCHAR Activated;
    ULONG BssRecordResets;
    ULONG AmsduMarks;
    ULONG P2pAckTimerRearms;
    UCHAR Absent;
    UCHAR AbsenceByte2;
    UCHAR MultiChannel;
    UCHAR HeldFrame[64];
    ULONG HeldFrameLength;
    ULONG MlmeFrees;
    ULONG BeaconLossMarks;
    UCHAR BeaconLossHlk20;
    UCHAR TxPending;
    ULONG64 LastTxTime;
    USHORT IdleIntervalMs;
    ULONG DequeueRearms;
    ULONG GrantWaits;
    // Power (owner: PCIe helper).
    UCHAR SleepyInhibited;
    ULONG FwOwnHandovers;
} FW_STUB_STATE;

extern FW_STUB_STATE g_FwStub;

// Clears the state.
void FwStubReset(PADAPTER_BLOCK adapter);
