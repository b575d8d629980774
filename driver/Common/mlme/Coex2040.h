// 20/40 MHz BSS coexistence of a station port: while a 2.4 GHz link that
// manages coexistence is up, the scans record the overlapping BSSs that
// forbid a 40 MHz channel (legacy BSSs per channel and operating class, and
// a count of HT BSSs that declare themselves 40 MHz intolerant); at the end
// of a list scan the record goes to the access point in a 20/40 BSS
// Coexistence Management frame (public action 0).
//
// Everything runs on the MLME thread.
#pragma once

#include "Common/KqBase.h"

#define COEX2040_TABLE_SIZE 32u

// Port connection flag: 20/40 coexistence reporting active (set at link up).
#define PORT_FLAG_COEX_2040 0x00010000u

// Bits of the port's coexistence flags word (COEX2040_PORT_STATE::Flags):
// the information bits the station itself asks for, and a fixed test report.
#define COEX2040_FLAG_FORTY_INTOLERANT 0x02u
#define COEX2040_FLAG_WIDTH_REQUEST 0x04u
#define COEX2040_FLAG_SCAN_EXEMPT_REQ 0x08u
#define COEX2040_FLAG_SCAN_EXEMPT_GRANT 0x10u
#define COEX2040_FLAG_FIXED_REPORT 0x40u

// Values of the 20/40 BSS Coexistence element's information byte.
#define COEX2040_INFO_FORTY_INTOLERANT 0x02u
#define COEX2040_INFO_WIDTH_REQUEST 0x04u

#define IE_2040_COEXISTENCE 72u
#define IE_2040_INTOLERANT_REPORT 73u
#define ACTION_CATEGORY_PUBLIC 4u
#define PUBLIC_ACTION_2040_COEXISTENCE 0u

typedef struct _COEX2040_ENTRY {
    UCHAR Address[6];
    UCHAR Valid;
    USHORT Channel;
    UCHAR OperatingClass;
} COEX2040_ENTRY;

typedef struct _COEX2040_TABLE {
    COEX2040_ENTRY Entry[COEX2040_TABLE_SIZE];
    UCHAR Count;
    ULONG IntolerantSeen;            // HT BSSs heard with the 40 MHz intolerant bit
} COEX2040_TABLE, *PCOEX2040_TABLE;

// Per port (PORT_BLOCK::Coex).
typedef struct _COEX2040_PORT_STATE {
    COEX2040_TABLE Table;
    ULONG Flags;                     // COEX2040_FLAG_*
    UCHAR Info;                      // information byte of the last report
    // Set by the overlapping-BSS scan of a connected port; the list scan's
    // end sends the report while it is set (link down clears it).
    UCHAR ReportPending;
    ULONG ReportsSent;
} COEX2040_PORT_STATE, *PCOEX2040_PORT_STATE;

// Clears the table (entries, count and intolerant count).
void Coex2040TableReset(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Records one BSS heard during a scan: an HT BSS whose HT capability
// information has bit 14 set counts as intolerant; a non-HT BSS is appended
// unless its channel and class are recorded already or the table is full.
void Coex2040TableInsertEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PCOEX2040_TABLE table,
                              const UCHAR* address, USHORT htCapabilityInfo, BOOLEAN htPresent,
                              UCHAR operatingClass, UCHAR channel);

// Link up and link down: the coexistence-recording flag of the channel list.
void MlmeSyncSetCoexScanChannels(PADAPTER_BLOCK adapter);
void MlmeSyncClearCoexScanChannels(PADAPTER_BLOCK adapter);

// The once-a-second step of the periodic station work for a connected port
// that reports 20/40 coexistence: every "trigger scan interval" seconds, and
// only when no scan or connect ran in the last 10 s, a broadcast list scan
// starts and the report is marked pending (sent at the scan's end).  TRUE
// when the scan was queued.  PASSIVE_LEVEL (the control-command thread).
#define COEX2040_SCAN_QUIET_100NS (10LL * 10000000LL)
BOOLEAN Coex2040PeriodicObssScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG periodicSeconds);

// Writes the intolerant channel report elements into `buffer` (at most
// `size` bytes) and frees the table entries it used; returns their length.
ULONG Build2040IntolerantChannelReport(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR buffer, ULONG size);
// Chooses the information byte and sends the frame (below).
void Send2040CoexistReport(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, BOOLEAN withReport);
// To the peer of `wlanIndex` (address 3 the port's BSSID): category 4,
// action 0, the 20/40 BSS Coexistence element and, when asked, the report.
// Sent only when it carries a report or a non-zero information byte.
void Send2040CoexistAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, BOOLEAN withReport);
