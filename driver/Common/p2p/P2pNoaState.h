// The notice-of-absence records a Wi-Fi Direct client keeps of its group
// owner: in the group owner's MAC_TABLE_ENTRY (P2P_NOA_PEER_STATE) and in
// the station port, which carries the client side of the group
// (P2P_NOA_CLIENT_STATE).  Kept apart from their routines (P2pNoa.h) so
// that the entry and the port block can hold them.
#pragma once

#include "Common/KqBase.h"

#define P2P_NOA_NO_GO_WLAN_INDEX 31u

typedef struct _P2P_NOA_PEER_STATE {
    UCHAR CtWindowOppPs;           // bits 0-6 CTWindow, bit 7 OppPS
    UCHAR AbsenceActive;           // a schedule is recorded and its timer armed
    UCHAR InAbsence;
    UCHAR LastIndex;               // index of the attribute last applied
    ULONG NextEventTime;
    ULONG PrevEventTime;
    UCHAR Count;                   // count/type; 255 endless
    ULONG Duration;                // microseconds
    ULONG Interval;
    ULONG StartTime;               // low 32 bits of the group owner's TSF
    // Dialog token of the last Notice of Absence action frame taken.
    UCHAR LastNoaToken;
    UCHAR LastNoaTokenValid;
} P2P_NOA_PEER_STATE;

typedef struct _P2P_NOA_CLIENT_STATE {
    UCHAR CtWindowOppPs;
    UCHAR OppPsWasOn;
    // Management frames are held while either is 1.
    UCHAR ClientAbsent;
    UCHAR ScheduleAbsent;
    UCHAR AbsenceNotify;
    UCHAR OppPsNotify;
    UCHAR GoWlanIndex;             // P2P_NOA_NO_GO_WLAN_INDEX none
    ULONG NextAbsenceStart;
    ULONG NextEventTime;
    ULONG LastEventTime;
    ULONG TimerArmCount;
    // The port's own schedule as a group owner: what P2P_PORT_STATE::Noa
    // does not hold (its descriptor count is the in-use byte).
    UCHAR OwnSchedulePending;
    UCHAR OwnScheduleByte;
    UCHAR OwnScheduleKind;
} P2P_NOA_CLIENT_STATE;
