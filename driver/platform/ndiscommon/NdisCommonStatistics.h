// What the driver produces for people: the transmit-statistics record and the
// two text reports of the control device, the rate descriptions they use, and
// the trace dumps of buffers, SSIDs and word arrays.
#pragma once

#include "Common/KqBase.h"

KQ_PACK_BEGIN
// The 68-byte transmit-statistics record (little-endian).
typedef struct _TX_STATISTICS_RECORD {
    UCHAR Valid;               // 1 when the record is valid
    UCHAR PacketErrorRate;     // percent over the interval
    UCHAR RxErrorRate;         // percent, first band
    UCHAR SpatialStreams;      // of the current rate-table entry
    LONG Rssi0;
    LONG Rssi1;
    USHORT LinkSpeed500k;      // 500 kbit/s units
    USHORT LastRxRate;
    UCHAR Mcs[10];             // current entry's MCS, ten times
    UCHAR Reserved26[2];       // not written
    ULONG PhyMode;
    ULONG TxFrames;            // since the previous call
    ULONG TxFurther;
    ULONG TxBytes;
    ULONG RxBytes;
    ULONG TxFailed;
    ULONG TxRetries;
    ULONG TxRetriesPlusFurther;
    ULONG RxMib0;
    ULONG RxMib1;
} TX_STATISTICS_RECORD, *PTX_STATISTICS_RECORD;
KQ_PACK_END
static_assert(sizeof(TX_STATISTICS_RECORD) == 68, "transmit-statistics record is 68 bytes");
static_assert(KQ_FIELD_OFFSET(TX_STATISTICS_RECORD, PhyMode) == 28, "PHY mode at 28");
static_assert(KQ_FIELD_OFFSET(TX_STATISTICS_RECORD, RxMib1) == 64, "last counter at 64");

// The cumulative values kept from the previous call (interval counts).
typedef struct _TX_STATISTICS_CONTEXT {
    TX_STATISTICS_RECORD Last;
    TX_STATISTICS_RECORD Snapshot;
    ULONG Previous[8];
} TX_STATISTICS_CONTEXT;

// Passive level; queries the firmware when port 0 has a peer.  NULL port or
// record: STATUS_UNSUCCESSFUL.  A failing query returns its status with the
// record zeroed.
KQ_NODISCARD NTSTATUS NdisCommonGetTxStatistics(PADAPTER_BLOCK adapter, PTX_STATISTICS_RECORD record,
                                                PPORT_BLOCK port0);
// Text reports: never write past `length` bytes; STATUS_BUFFER_TOO_SMALL
// when the report does not fit.
KQ_NODISCARD NTSTATUS NdisCommonDumpStaStatistics(PADAPTER_BLOCK adapter, char* buffer, ULONG length, PULONG written,
                                                  PULONG needed);
KQ_NODISCARD NTSTATUS NdisCommonDumpWfdInfo(PADAPTER_BLOCK adapter, char* buffer, ULONG length, PULONG written,
                                            PULONG needed);

const char* GetOfdmRateName(ULONG rateCode);
// Appends to `buffer` (`*room` bytes left, `*used` written so far).
KQ_NODISCARD NTSTATUS DumpRateTable(PADAPTER_BLOCK adapter, BOOLEAN allEntries, const ULONG* rateTable, ULONG entries,
                                    ULONG current, char* buffer, PULONG room, PULONG used);
KQ_NODISCARD NTSTATUS DumpLastTxRate(PADAPTER_BLOCK adapter, ULONG reportWord, char* buffer, PULONG room,
                                     PULONG used);

// Trace dumps.
void DBGDumpHex(const char* label, ULONG length, const UCHAR* data, BOOLEAN ascii);
void DBGDumpSsid(const char* label, const UCHAR* ssid, ULONG length);
void DBGDumpDword(const char* label, ULONG lengthBytes, const ULONG* words);
ULONG GetTimeElapsedInMsec(ULONG64 start100ns);
