// The connection-control machine (machine 5, one per port): it takes the
// host's connect requests, builds the candidate list for the wanted SSID and
// walks it: join (sync machine), authentication (machine 2, or SAE through
// the host), association (machine 1), then link up.  Each machine answers
// with a confirm message whose body starts with a 16-bit status.  A failure
// moves on to the next candidate (or to a second authentication).  The scan
// states 8 and 11 are MlmeSyncScan's.
//
// It has no action table: MlmeCntlMachinePerformAction switches on the
// port's control state.  Everything runs on the MLME thread.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAuth.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "platform/ndis6/Ndis6Indication.h"

// States.
#define CNTL_WAIT_DISASSOC 1u
#define CNTL_WAIT_JOIN 2u
#define CNTL_WAIT_REASSOC 3u
#define CNTL_WAIT_START 4u
#define CNTL_WAIT_AUTH 5u
#define CNTL_WAIT_ASSOC 6u
#define CNTL_WAIT_AUTH2 7u
#define CNTL_WAIT_POWER_DISASSOC 9u
// (0 idle, 8 list scan, 10 connect scan, 11 split scan: MlmeSyncScan.h)

// The confirms of the authentication and association machines
// (CNTL_MSG_*_CONFIRM), their request numbers (MT2_MLME_*) and the confirm
// status words (MLME_STATUS_*): MlmeStaTypes.h and MlmeAuth.h.

// Requests (message number = the OID).
#define OID_DOT11_LIST_SCAN_REQUEST 0x0D01011Au
#define OID_DOT11_CONNECT_REQUEST 0x0E010181u
#define OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST 0x0E060104u
#define KQX_OID_N5_SET_BSSID 0x0D810101u

#define MLME_REQUEST_TIMEOUT_MS 1000u
#define CNTL_CANDIDATES_EXHAUSTED_MS 100u

// Request bodies (little-endian, byte offsets):
//   MLME_AUTH_REQUEST     0 address (6), 6 algorithm (16), 8 time-out ms (32)
//   MLME_ASSOC_REQUEST    0 address (6), 6 capability (16), 8 listen interval (16), 10 time-out ms (32)
//   MLME_DISASSOC_REQUEST 0 address (6), 6 reason (16)
#define MLME_AUTH_REQUEST_SIZE 12u
#define MLME_ASSOC_REQUEST_SIZE 14u
#define MLME_DISASSOC_REQUEST_SIZE 8u
// (the records: MlmeAuth.h, MlmeStaTypes.h)

void MlmeCntAuthReqParamFill(PADAPTER_BLOCK adapter, MLME_AUTH_REQUEST* out, const UCHAR* address, USHORT algorithm);
void MlmeCntAssocReqParamFill(PADAPTER_BLOCK adapter, MLME_ASSOC_REQUEST* out, const UCHAR* address,
                              USHORT capability, ULONG timeout, USHORT listenInterval);
void MlmeCntDisassocReqParamFill(PADAPTER_BLOCK adapter, MLME_DISASSOC_REQUEST* out, const UCHAR* address,
                                 USHORT reason);

// TRUE when the next association of the port is a reassociation: a fast
// transition away from a previous access point, or one whose FT
// authentication is done.
BOOLEAN MlmeCntlWantsReassoc(PPORT_BLOCK port);

// TRUE when the SSID is at most 32 bytes and has no byte below 0x20.
BOOLEAN MlmeValidateSsid(const UCHAR* ssid, ULONG length);

// Stores the power-management bit that outgoing frames carry (1 set).  The
// transmit path calls it on its own threads, so the bit is written whole.
void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value);

// The state handlers (MlmeCntlMachinePerformAction calls them).
STATE_MACHINE_FUNC MlmeCntlIdleProc;
STATE_MACHINE_FUNC MlmeCntlOidConnectProc;
STATE_MACHINE_FUNC MlmeCntlWaitDisassocProc;
STATE_MACHINE_FUNC MlmeCntlWaitJoinProc;
STATE_MACHINE_FUNC MlmeCntlWaitAuthProc;
STATE_MACHINE_FUNC MlmeCntlWaitSecondAuthProc;
STATE_MACHINE_FUNC MlmeCntlWaitAssocProc;
// Tries the candidate at the adapter's candidate index.
void MlmeCntlIterateOnBssTab(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmeCntlReconnectByBssid(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmeCntlFT1stAssocParamRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmeCntlFT2ndAssocParamRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

