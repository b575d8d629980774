// The station association machine (machine 1): (re)association request and
// response, the disassociation the connection control asks for, the
// disassociation frame of the access point, and the records the
// association-completion indication reads (ASSOCIATION_INFO, the last
// request and response frames, the PHY type of the association).
//
// Every action runs on the MLME thread; the timer callbacks run at
// DISPATCH_LEVEL and only queue messages.  Confirms go to the
// connection-control machine (machine 5) with a 16-bit status:
//   34 association (also for a reassociation request), 37 disassociation,
//   38 reassociation refused while busy; status = the access point's 802.11
//   status, 16 timeout, 31 protected-management-frame policy, 82 no frame
//   memory, 83 refused (busy, TKIP countermeasures).
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeStaTypes.h"

// What a successful association response carried.
typedef struct _ASSOC_RSP_FIELDS {
    UCHAR Addr2[6];
    USHORT CapabilityInfo;
    USHORT Status;
    USHORT Aid;
    UCHAR SupRate[MLME_MAX_RATES];
    UCHAR SupRateLen;
    UCHAR ExtRate[MLME_MAX_RATES];
    UCHAR ExtRateLen;
    ULONG P2pIeLen;
    UCHAR HtCap[HT_CAP_BODY_LEN];
    UCHAR HtCapLen;
    UCHAR VhtCap[VHT_CAP_BODY_LEN];
    UCHAR VhtOp[VHT_OP_BODY_LEN];
    UCHAR HtOp[HT_OP_BODY_LEN];
    UCHAR HtOpLen;
    UCHAR VhtValid;
    UCHAR SecondaryChannelOffset;     // 255 when absent
    EDCA_PARAMETERS Edca;
    UCHAR ExtCap[8];
    UCHAR ExtCapLen;
    ULONG VendorCapability;
} ASSOC_RSP_FIELDS, *PASSOC_RSP_FIELDS;

// Vendor OUI of the 9-byte capability element we send and read.
#define KQ_VENDOR_OUI0 0x00
#define KQ_VENDOR_OUI1 0x0C
#define KQ_VENDOR_OUI2 0xE7

void MlmeAssocStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);

STATE_MACHINE_FUNC MlmeAssocReqAction;
STATE_MACHINE_FUNC MlmeAssocDisassocReqAction;   // also called directly (port reset, disconnect)
STATE_MACHINE_FUNC MlmeAssocPeerDisassocAction;
STATE_MACHINE_FUNC MlmeAssocPeerAssocRspAction;
STATE_MACHINE_FUNC MlmeAssocTimeoutAction;
STATE_MACHINE_FUNC MlmeAssocDisassocTimeoutAction;
STATE_MACHINE_FUNC MlmeAssocInvalidStateAssocReq;
STATE_MACHINE_FUNC MlmeAssocInvalidStateReassocReq;
STATE_MACHINE_FUNC MlmeAssocInvalidStateDisassocReq;

// Power change: a disassociation and a deauthentication go out; the machine
// state does not change.
void MlmeAssocDisassocForPowerChange(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);

// Builds the (re)association request into `frame` (MLME_BUFFER_SIZE bytes)
// and returns its length (0 when it did not fit).
ULONG MgntPktConstructAsscReqFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BOOLEAN reassoc, USHORT capability,
                                   const UCHAR* apAddr, USHORT listenInterval, USHORT securityOffset, PUCHAR frame,
                                   PULONG length);

// Reads an association response of `length` bytes.  TRUE when usable;
// every element is bounded by the frame, a refusal is traced and counted.
BOOLEAN PeerAssocRspSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           PASSOC_RSP_FIELDS out);

// A disassociation or deauthentication frame: at least 26 bytes; a
// group-addressed one only while PMF is in force.  Returns the sender and
// the reason.
BOOLEAN PeerDisassocSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           PUCHAR addr2, PUSHORT reason);

void MlmeAssocPostProc(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const ASSOC_RSP_FIELDS* rsp);

// TRUE while PMF is in force on the station port.
BOOLEAN MlmeStaPmfInForce(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// Sends a finished management frame from an MLME buffer (which belongs to
// the send path afterwards); a zero length frees it.
NTSTATUS MlmeSendMgmtFrame(PADAPTER_BLOCK adapter, PUCHAR frame, ULONG length);

// Queues confirm `msg` with `status` to the port's connection-control machine.
void MlmeStaConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG msg, USHORT status);

// Puts machine 1 idle, cancels its timers and voids every retry and timeout
// still queued for it (the port reset and the restart of the machines).
void MlmeAssocRestart(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// Timer callbacks (context: the owning port).  The association and
// disassociation timers queue messages 9 and 8; the reassociation timer
// belongs to a wait that is never entered and does nothing; the two
// "ConnectionTimeoutTimer"s end an attempt that did not complete.
#include "platform/ndiscommon/NdisCommonPlatform.h"
PLATFORM_TIMER_CALLBACK MlmeAssocTimeoutTimerCallback;
PLATFORM_TIMER_CALLBACK MlmeAssocReAssocTimeoutTimerCallback;
PLATFORM_TIMER_CALLBACK MlmeAssocDisAssocTimeoutTimerCallback;
PLATFORM_TIMER_CALLBACK MlmeAssocConnectionCompleteTimeoutTimerCallback;
PLATFORM_TIMER_CALLBACK MlmeAssocConnectionStartTimeoutTimerCallback;
