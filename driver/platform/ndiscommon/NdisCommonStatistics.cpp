// The transmit-statistics record, the station and Wi-Fi Direct text reports
// of the control device, and the trace dumps.
//
// Text reports: each line is formatted into a scratch line and appended only
// when it fits the room left; nothing is ever written past the caller's
// buffer.  The station report stops at the first line that does not fit.
#include "platform/ndiscommon/NdisCommonStatistics.h"

#include "Common/FwCmdBuilder.h"
#include "Common/FwEvent.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/PhyCfg.h"
#include "os/ntstrsafe.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

#include <stdarg.h>

// Bytes in the scratch line, terminator included, so one TextLine call can produce at most 159
// characters. A longer text counts as not fitting even when the caller's buffer has room, so any
// new format must stay below this limit.
#define STAT_LINE_SIZE 160u
// Plain int constant without a u suffix, because it is passed as the "*" width of "%-*s", and
// printf-style formatting takes that argument as an int.
#define STAT_LABEL_WIDTH 20

// Assembles the word byte by byte, so the source needs no alignment; the bytes 78 56 34 12 give
// 0x12345678. Each byte is widened to ULONG before its shift, which keeps a top byte of 0x80 or
// more out of the sign bit of an int.
static KQ_FORCEINLINE ULONG Get32(const UCHAR* p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// ---- a bounded text writer ---------------------------------------------------------------------
typedef struct _TEXT_OUT {
    char* Buffer;
    ULONG Size;
    ULONG Used;
    BOOLEAN Full;
} TEXT_OUT;

// A NULL buffer is given size 0, so the first non-empty line is refused and nothing is copied
// through the pointer.
static void TextInit(TEXT_OUT* t, char* buffer, ULONG size) {
    t->Buffer = buffer;
    t->Size = buffer == NULL ? 0 : size;
    t->Used = 0;
    t->Full = FALSE;
}

// Appends one formatted line when the whole of it fits; FALSE (and Full) when not.
static BOOLEAN TextLine(TEXT_OUT* t, const char* format, ...) {
    if (t->Full) return FALSE;
    char line[STAT_LINE_SIZE];
    va_list args;
    va_start(args, format);
    NTSTATUS st = RtlStringCbVPrintfA(line, sizeof(line), format, args);
    va_end(args);
    SIZE_T n = 0;
    // n leaves out the terminator, so a line may use the last byte of the buffer. With Size 10 and
    // Used 7, three characters fit and four set Full.
    if (!NT_SUCCESS(st) || !NT_SUCCESS(RtlStringCbLengthA(line, sizeof(line), &n)) || n > t->Size - t->Used) {
        t->Full = TRUE;
        return FALSE;
    }
    MemoryCopy(t->Buffer + t->Used, line, (ULONG)n);
    t->Used += (ULONG)n;
    // The terminator is written only when a byte is left for it. A report that fills its buffer
    // exactly has none, so callers must go by the used count and not by a closing zero.
    if (t->Used < t->Size) t->Buffer[t->Used] = 0;
    return TRUE;
}

// ---- rate descriptions ---------------------------------------------------------------------
const char* GetOfdmRateName(ULONG rateCode) {
    switch (rateCode) {
        case 11: return "6M";
        case 15: return "9M";
        case 10: return "12M";
        case 14: return "18M";
        case 9: return "24M";
        case 13: return "36M";
        case 8: return "48M";
        case 12: return "54M";
        default: return "N/A";
    }
}

static const char* CckRateName(ULONG index) {
    static constexpr const char* kNames[4] = {"1M", "2M", "5.5M", "11M"};
    return index < 4 ? kNames[index] : "N/A";
}
static const char* BandwidthName(ULONG bw) {
    static constexpr const char* kNames[4] = {"BW20", "BW40", "BW80", "BW160/BW8080"};
    return bw < 4 ? kNames[bw] : "N/A";
}
// The receive vector's mode field is three bits wide, so 5 to 7 can arrive here; the bound turns
// them into "N/A" instead of reading past the table.
static const char* ModeName(ULONG mode) {
    static constexpr const char* kNames[5] = {"CCK", "OFDM", "MM", "GF", "VHT"};
    return mode < 5 ? kNames[mode] : "N/A";
}

// One rate word of the transmit rate table, decoded into the text writer.
static BOOLEAN RateWordText(PADAPTER_BLOCK adapter, TEXT_OUT* t, ULONG word) {
    ULONG mode = PhyCfgReadMode(adapter, word);
    ULONG mcs = PhyCfgReadMcs(adapter, word);
    ULONG bw = PhyCfgReadBw(adapter, word);
    BOOLEAN ok;
    // The mode decides what the index means: a CCK or OFDM rate code for 0 and 1, a bare MCS for 2
    // and 3, and stream count plus MCS above that. The stream field is zero-based, hence the + 1.
    if (mode == 0) ok = TextLine(t, "%s, ", CckRateName(mcs));
    else if (mode == 1) ok = TextLine(t, "%s, ", GetOfdmRateName(mcs));
    else if (mode <= 3) ok = TextLine(t, "MCS%u, ", (unsigned)mcs);
    else ok = TextLine(t, "NSS%u_MCS%u, ", (unsigned)(PhyCfgReadNss(adapter, word) + 1), (unsigned)mcs);
    if (!ok) return FALSE;
    const char* gi = mode == 0 ? (mcs > 3 ? "SP" : "LP") : (PhyCfgReadShortGi(adapter, word) ? "SGI" : "LGI");
    return TextLine(t, "%s, %s, %s%s%s\n", BandwidthName(bw), gi, PhyCfgReadLdpc(adapter, word) ? "LDPC" : "BCC",
                    PhyCfgReadStbc(adapter, word) ? ", STBC, " : ", ", ModeName(mode));
}

NTSTATUS DumpRateTable(PADAPTER_BLOCK adapter, BOOLEAN allEntries, const ULONG* rateTable, ULONG entries,
                       ULONG current, char* buffer, PULONG room, PULONG used) {
    TEXT_OUT t;
    // The writer starts at the caller's current end and sees only the remaining room, so t.Used
    // counts this call's bytes alone. *used and *room move only on success; after a failure they
    // still describe the text as it was before the call.
    TextInit(&t, buffer + *used, *room);
    for (ULONG i = 0; i < entries; i++) {
        // Without allEntries only the current entry is printed. A current index at or beyond
        // entries therefore prints nothing and still returns success.
        if (!allEntries && i != current) continue;
        BOOLEAN ok = allEntries ? TextLine(&t, "Rate index - %u    %s", (unsigned)i, i == current ? "--> " : "    ")
                                : TextLine(&t, "%-*s = ", STAT_LABEL_WIDTH, "Auto TX Rate");
        if (!ok || !RateWordText(adapter, &t, rateTable[i])) return STATUS_BUFFER_TOO_SMALL;
    }
    *used += t.Used;
    *room -= t.Used;
    return STATUS_SUCCESS;
}

NTSTATUS DumpLastTxRate(PADAPTER_BLOCK adapter, ULONG reportWord, char* buffer, PULONG room, PULONG used) {
    TEXT_OUT t;
    TextInit(&t, buffer + *used, *room);
    BOOLEAN ok = TextLine(&t, "%-*s = ", STAT_LABEL_WIDTH, "Last TX Rate");
    // A word of all ones means there is no rate to decode, so it is caught before RateWordText
    // could take its bits for real fields.
    if (ok) ok = reportWord == 0xFFFFFFFFu ? TextLine(&t, "N/A\n") : RateWordText(adapter, &t, reportWord);
    if (!ok) return STATUS_BUFFER_TOO_SMALL;
    *used += t.Used;
    *room -= t.Used;
    return STATUS_SUCCESS;
}

// ---- transmit statistics --------------------------------------------------------------------
// Current minus previous cumulative value; a value that went backwards is
// reported as it stands.
static ULONG Interval(ULONG current, PULONG previous) {
    // With a previous value of 1000, a current value of 1250 gives 250, while a current value of
    // 40 gives 40. The baseline moves on each call, so a counter may be passed here only once per
    // record.
    ULONG result = current >= *previous ? current - *previous : current;
    *previous = current;
    return result;
}

// Takes the index from bits 0 to 6 and the mode from bits 12 to 14 of the first receive-vector
// word. 0x100B is mode 1, index 11, and gives 6 (Mbit/s). CCK 5.5 is cut to 5, an unknown CCK or
// OFDM index gives 0, and from mode 2 on the result is the MCS index, not a speed.
static USHORT LastRxRate(ULONG word) {
    ULONG index = word & 0x7Fu;
    ULONG mode = (word >> 12) & 7u;
    if (mode == 0) {
        static constexpr USHORT kCck[4] = {1, 2, 5, 11};
        return index < 4 ? kCck[index] : 0;
    }
    if (mode == 1) {
        static constexpr USHORT kOfdm[8] = {48, 24, 12, 6, 54, 36, 18, 9};   // codes 8..15
        return index >= 8 && index <= 15 ? kOfdm[index - 8] : 0;
    }
    return (USHORT)index;
}

NTSTATUS NdisCommonGetTxStatistics(PADAPTER_BLOCK adapter, PTX_STATISTICS_RECORD record, PPORT_BLOCK port0) {
    if (port0 == NULL || record == NULL) return STATUS_UNSUCCESSFUL;
    MemoryZero(record, sizeof(*record));
    // No connection, or no table entry for the current BSSID, is not an error: the caller gets
    // success with an all-zero record and must look at Valid to tell it from a measured one.
    if ((PortFlagsWhole(port0) & PORT_FLAG_MEDIA_CONNECTED) == 0) return STATUS_SUCCESS;
    if (MacTableLookup(adapter, port0, port0->CurrentBssid) == NULL) return STATUS_SUCCESS;
    // All three queries come before the first Interval call. A failure thus leaves the previous
    // totals untouched, and the next successful call covers the longer span without losing counts.
    KQ_RETURN_IF_FAILED(KqCmdGetStaInfo(adapter, port0, 0));
    KQ_RETURN_IF_FAILED(KqCmdGetMIBInfo(adapter, port0));
    KQ_RETURN_IF_FAILED(KqCmdGetHwWlanInfo(adapter, port0, adapter->FwEvent.WlanInfo));

    TX_STATISTICS_CONTEXT* ctx = &adapter->TxStatistics;
    const FW_STA_STATISTICS* st = &adapter->FwEvent.StaStats;
    const UCHAR* mib = adapter->FwEvent.MibInfo;
    // Keeps the last completed record before this one is built; the packet error rate below falls
    // back on it.
    ctx->Snapshot = ctx->Last;

    record->Valid = 1;
    // Every Interval call has its own Previous slot. Two counters sharing one would each be
    // measured against the other's total.
    ULONG sent = Interval(st->Totals32[0], &ctx->Previous[0]);
    ULONG failed = Interval(st->Totals32[1], &ctx->Previous[1]);
    // With nothing sent there is no ratio, so the last record's rate is repeated. Otherwise the
    // success share is rounded down, which rounds the error up: 200 sent and 3 failed give 197 *
    // 100 / 200 = 98, reported as 2 percent. The check for more failures than frames keeps sent -
    // failed from wrapping.
    if (sent == 0) record->PacketErrorRate = ctx->Snapshot.PacketErrorRate;
    else if (failed > sent) record->PacketErrorRate = 100;
    else record->PacketErrorRate = (UCHAR)(100 - (sent - failed) * 100 / sent);
    record->RxErrorRate = (UCHAR)(st->RatioPerMille[0] / 10);
    // The rate word holds the MCS in bits 0 to 5, the mode in bits 6 to 8 and the zero-based
    // stream count in bits 9 and 10. 0x307 is MCS 7, mode 4, two streams.
    ULONG rate = port0->TxRate;
    record->SpatialStreams = (UCHAR)(((rate >> 9) & 3u) + 1);
    record->Rssi0 = RecvPortRssiAverage(port0, 0);
    record->Rssi1 = RecvPortRssiAverage(port0, 1);
    record->LinkSpeed500k = 0;
    UCHAR vector[RX_GROUP3_SIZE];
    RecvLoadLastRxVector(&port0->Recv, vector);
    record->LastRxRate = LastRxRate(Get32(vector));
    for (ULONG i = 0; i < 10; i++) record->Mcs[i] = (UCHAR)(rate & 0x3Fu);
    ULONG mode = (rate >> 6) & 7u;
    // Modes 5 to 7 have no name in ModeName and are all reported as 5.
    record->PhyMode = mode > 4 ? 5 : mode;
    record->TxFrames = sent;
    record->TxFurther = Interval(st->Totals32[4], &ctx->Previous[2]);
    record->TxBytes = 0;   // the transmit path keeps no byte count yet
    record->RxBytes = 0;   // nor the receive data path
    record->TxFailed = failed;
    // The two totals are differenced as one sum, so they need just one Previous slot.
    ULONG retries = Interval(st->Totals32[2] + st->Totals32[3], &ctx->Previous[4]);
    record->TxRetries = retries;
    record->TxRetriesPlusFurther = retries + record->TxFurther;
    record->RxMib0 = Interval(Get32(mib + 0), &ctx->Previous[5]);
    record->RxMib1 = Interval(Get32(mib + 4), &ctx->Previous[6]);
    if (record->TxFrames == 0 || record->TxBytes == 0) {
        record->TxFrames = 0;
        record->TxBytes = 0;
        record->TxFailed = 0;
    }
    ctx->Last = *record;
    return STATUS_SUCCESS;
}

// ---- the station report -----------------------------------------------------------------------
static LONG SignalDbm(UCHAR raw) { return raw < 221 ? (LONG)(raw / 2) - 110 : 0; }

// Prints the values already held in the adapter and sends no firmware query itself, so the figures
// are as old as the last update of those areas. The counters are cumulative here, unlike the
// intervals in the statistics record.
NTSTATUS NdisCommonDumpStaStatistics(PADAPTER_BLOCK adapter, char* buffer, ULONG length, PULONG written,
                                     PULONG needed) {
    TEXT_OUT t;
    TextInit(&t, buffer, length);
    const FW_STA_STATISTICS* st = &adapter->FwEvent.StaStats;
    const UCHAR* mib = adapter->FwEvent.MibInfo;
    PPORT_BLOCK port0 = adapter->Ports[0];
    const char* sep = " = ";
    const int w = STAT_LABEL_WIDTH;

    ULONG txTotal = st->Totals32[0];
    ULONG txFail = st->Totals32[1];
    // Computed in tenths of a percent: 25 failures in 1000 frames give 25, printed as 2.5%. The
    // 64-bit product is needed because failures * 1000 overflows 32 bits above 4,294,967 failures.
    ULONG per = txTotal == 0 ? 0 : (ULONG)((ULONG64)txFail * 1000u / txTotal);
    BOOLEAN ok = TextLine(&t, "----- STA Stat (Group 0x01) -----\n") &&
                 TextLine(&t, "%-*s%s%d\n", w, "CurrTemperature", sep, (int)(CHAR)adapter->FwEvent.WlanInfo[0]) &&
                 TextLine(&t, "%-*s%s%u\n", w, "Tx Total cnt", sep, (unsigned)txTotal) &&
                 TextLine(&t, "%-*s%s%u\n", w, "Tx Fail Cnt", sep, (unsigned)txFail) &&
                 TextLine(&t, "%-*s%s%u\n", w, "Rate1 Tx Cnt", sep, (unsigned)st->Totals32[5]) &&
                 TextLine(&t, "%-*s%s%u, PER = %u.%u%%, instant PER = %u%%\n", w, "Rate1 Fail Cnt", sep,
                          (unsigned)st->Totals32[6], (unsigned)(per / 10), (unsigned)(per % 10),
                          (unsigned)(st->RatioPerMille[1] / 10)) &&
                 TextLine(&t, "----- MIB Info (Group 0x02) -----\n");
    for (ULONG band = 0; ok && band < 2; band++) {
        // Each band takes 12 bytes: three little-endian words for success, CRC errors and drops.
        const UCHAR* b = mib + band * 12;
        ULONG success = Get32(b), crc = Get32(b + 4), drop = Get32(b + 8);
        ULONG total = success + crc;
        ULONG rxPer = total == 0 ? 0 : (ULONG)((ULONG64)crc * 1000u / total);
        ok = TextLine(&t, "%-*s%s%u\n", w, "RX Success", sep, (unsigned)success) &&
             TextLine(&t, "%-*s%s%u, PER = %u.%u%%, instant PER = %u.%u%%\n", w, "RX with CRC", sep, (unsigned)crc,
                      (unsigned)(rxPer / 10), (unsigned)(rxPer % 10), (unsigned)(rxPer / 10), (unsigned)(rxPer % 10)) &&
             TextLine(&t, "%-*s%s%u\n", w, "RX drop FIFO full", sep, (unsigned)drop);
    }
    if (ok) ok = TextLine(&t, "----- Last Rx Info (Group 0x04) -----\n");
    if (ok && port0 != NULL) {
        UCHAR vector[RX_GROUP3_SIZE];
        RecvLoadLastRxVector(&port0->Recv, vector);
        ULONG word = Get32(vector);
        ULONG word2 = Get32(vector + 4);
        // Example: word 0x00094007 with word2 0x08000000 is index 7, mode 4, bandwidth 2, short
        // GI, group 0 and stream field 1, and prints as "NSS2_MCS7, BW80, SGI, VHT, BCC".
        ULONG index = word & 0x7Fu, stbc = (word >> 7) & 3u, ldpc = (word >> 9) & 1u, mode = (word >> 12) & 7u;
        ULONG bw = (word >> 15) & 3u, sgi = (word >> 19) & 1u;
        ULONG group = (word2 >> 21) & 0x3Fu, nss = (word2 >> 27) & 7u;
        // In 802.11ac, group IDs 0 and 63 mark single-user frames. The stream field is then
        // zero-based and gets + 1 below; for the other groups it is printed as it stands.
        BOOLEAN su = group == 0 || group == 63;
        ok = TextLine(&t, "%-*s%s", w, "Last RX Rate", sep);
        if (ok) {
            if (mode == 0) ok = TextLine(&t, "%s,", CckRateName(index));
            else if (mode == 1) ok = TextLine(&t, "%s,", GetOfdmRateName(index));
            else if (mode <= 3) ok = TextLine(&t, "MCS%u,", (unsigned)index);
            else ok = TextLine(&t, "NSS%u_MCS%u, ", (unsigned)(su ? nss + 1 : nss), (unsigned)index);
        }
        if (ok) ok = TextLine(&t, "%s, ", BandwidthName(bw));
        if (ok && mode == 0) ok = TextLine(&t, "%s, ", index > 3 ? "SP" : "LP");
        if (ok && mode >= 2) ok = TextLine(&t, "%s, ", sgi ? "SGI" : "LGI");
        if (ok && stbc != 0) ok = TextLine(&t, "STBC, ");
        if (ok) ok = su ? TextLine(&t, "%s, %s\n", ModeName(mode), ldpc ? "LDPC" : "BCC")
                        : TextLine(&t, "%s, %s, %s (%u)\n", ModeName(mode), ldpc ? "LDPC" : "BCC", "MU",
                                   (unsigned)group);
        if (ok) ok = TextLine(&t, "%-*s%s%d %d\n", w, "Last RX Data RSSI", sep, (int)SignalDbm(port0->Recv.RxVectorRaw[0]),
                              (int)SignalDbm(port0->Recv.RxVectorRaw[1]));
    }
    if (ok) ok = TextLine(&t, "----- Last TX Info (Group 0x08) -----\n");
    // The rate helpers open their own writer on the same buffer, so the position is handed over as
    // room and used. It must be copied back into t.Used afterwards, or the next TextLine would
    // overwrite the helper's text.
    ULONG room = ok ? t.Size - t.Used : 0;
    ULONG used = t.Used;
    if (ok && port0 != NULL) ok = NT_SUCCESS(DumpLastTxRate(adapter, port0->TxRate, buffer, &room, &used));
    if (ok) t.Used = used;
    if (ok) ok = TextLine(&t, "----- RA Info (Group 0x20) -----\n") &&
                 TextLine(&t, "%-*s%s%u\n", w, "LinkSpeed", sep, 0u);
    if (ok && port0 != NULL) {
        room = t.Size - t.Used;
        used = t.Used;
        // The port's single rate word is passed as a one-entry table with entry 0 current, which
        // yields just the "Auto TX Rate" line.
        ok = NT_SUCCESS(DumpRateTable(adapter, FALSE, &port0->TxRate, 1, 0, buffer, &room, &used));
        if (ok) t.Used = used;
    }
    if (ok) ok = TextLine(&t, "------ TX AGG (Group 0x40) -----\n");
    // *written and *needed are set on success only; a caller must not read them after this return.
    if (!ok) return STATUS_BUFFER_TOO_SMALL;
    *written = t.Used;
    *needed = t.Used;
    return STATUS_SUCCESS;
}

// ---- the Wi-Fi Direct report -----------------------------------------------------------------
static const char* PortTypeName(ULONG type) {
    // Indexed by the numeric port type, so the order of the names must follow the PORT_TYPE
    // values.
    static constexpr const char* kNames[6] = {"HELPER", "EXTSTA", "EXTAP", "WFD_DEVICE", "WFD_GO", "WFD_CLIENT"};
    return type < 6 ? kNames[type] : "UNKNOWN PORT";
}

NTSTATUS NdisCommonDumpWfdInfo(PADAPTER_BLOCK adapter, char* buffer, ULONG length, PULONG written, PULONG needed) {
    TEXT_OUT t;
    TextInit(&t, buffer, length);
    BOOLEAN ok = TRUE;
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK port = adapter->Ports[i];
        if (port == NULL) continue;
        if (port->PortType == PORT_TYPE_P2P_DEVICE) {
            // Testing ok first means that after one refusal the loop only runs out; the failure is
            // handled once, below.
            ok = ok && TextLine(&t, "\n------ WFD Info -------\nListen Channel :%u\n", (unsigned)port->Cfg.WfdListenChannel);
        } else if (port->PortType == PORT_TYPE_P2P_GO && port->Mlme.GoStarted) {
            ok = ok && TextLine(&t, "\n----- GO Details------ \nGO Stauts\t:%u\nPort Type \t:%u[%s]\nGroupOpChannel \t:%u\n", 1u,
                                (unsigned)port->PortType, PortTypeName(port->PortType), (unsigned)port->Channel);
        } else if (port->PortType == PORT_TYPE_P2P_CLIENT) {
            ok = ok && TextLine(&t, "\n----- GC Details------ \nPort Type \t:%u[%s]\nGO Channel \t:%u\n",
                                (unsigned)port->PortType, PortTypeName(port->PortType), (unsigned)port->Channel);
        }
    }
    if (!ok) {
        static const char kTooSmall[] = "\n STATUS_BUFFER_TOO_SMALL.. Increase the BufferSize \n";
        // The notice replaces the partial report from its first byte and is cut to the buffer's
        // length. No terminator is copied, so its end is known from *written alone.
        ULONG n = sizeof(kTooSmall) - 1 < length ? (ULONG)(sizeof(kTooSmall) - 1) : length;
        if (buffer != NULL && n != 0) MemoryCopy(buffer, kTooSmall, n);
        *written = n;
        *needed = n;
        return STATUS_BUFFER_TOO_SMALL;
    }
    *written = t.Used;
    *needed = t.Used;
    return STATUS_SUCCESS;
}

// ---- trace dumps ---------------------------------------------------------------------------
void DBGDumpHex(const char* label, ULONG length, const UCHAR* data, BOOLEAN ascii) {
    DBG_VERBOSE(DBG_COMP_OS, "%s %s %u", ascii ? "DBGDumpHex_Ascii" : "DBGDumpHex", label, (unsigned)length);
    if (data == NULL) return;
    for (ULONG at = 0; at < length; at += 16) {
        // Room for one full row: 48 for the hex bytes, 2 for the middle separator, 1 blank, 16
        // characters and the terminator. A change to the row layout must change this sum.
        char line[16 * 3 + 2 + 1 + 16 + 1];
        ULONG n = 0;
        // The last row may be short: 20 bytes give a row of 16 and one of 4. The missing bytes are
        // padded with three blanks each and never read from data.
        ULONG count = length - at < 16 ? length - at : 16;
        for (ULONG i = 0; i < 16; i++) {
            if (i < count) {
                static constexpr char kHex[] = "0123456789abcdef";
                line[n++] = kHex[data[at + i] >> 4];
                line[n++] = kHex[data[at + i] & 15];
                line[n++] = ' ';
            } else {
                line[n++] = ' ';
                line[n++] = ' ';
                line[n++] = ' ';
            }
            if (i == 7 && i < count) {
                line[n++] = ':';
                line[n++] = ' ';
            }
        }
        line[n++] = ' ';
        if (ascii) {
            for (ULONG i = 0; i < count; i++) {
                UCHAR c = data[at + i];
                // Control bytes, bytes above '~' and the percent sign become dots, so every byte
                // takes one column and none can break the trace line.
                line[n++] = (c < ' ' || c > '~' || c == '%') ? '.' : (char)c;
            }
        }
        line[n] = 0;
        DBG_VERBOSE(DBG_COMP_OS, "%s", line);
    }
}

void DBGDumpSsid(const char* label, const UCHAR* ssid, ULONG length) {
    char text[33];
    MemoryZero(text, sizeof(text));
    // At most 32 bytes go into the zeroed 33-byte array, so the text is terminated even for an
    // SSID of full length. A zero byte inside the SSID ends the printed text early.
    if (ssid != NULL) MemoryCopy(text, ssid, length < 32 ? length : 32);
    DBG_VERBOSE(DBG_COMP_OS, "%s %s", label, text);
}

void DBGDumpDword(const char* label, ULONG lengthBytes, const ULONG* words) {
    DBG_VERBOSE(DBG_COMP_OS, "%s %u", label, (unsigned)lengthBytes);
    if (lengthBytes == 0 || words == NULL) return;
    // The length is in bytes and only whole words are printed: 22 bytes give five words, shown as
    // a row [0] with four and a row [4] with one. The bracketed number is a word index.
    ULONG count = lengthBytes / 4;
    for (ULONG i = 0; i < count; i += 4) {
        ULONG left = count - i;
        // The last row prints just the words that remain, so nothing beyond the array is read.
        if (left >= 4)
            DBG_VERBOSE(DBG_COMP_OS, "[%u] %08x %08x %08x %08x", (unsigned)i, (unsigned)words[i], (unsigned)words[i + 1],
                        (unsigned)words[i + 2], (unsigned)words[i + 3]);
        else if (left == 3)
            DBG_VERBOSE(DBG_COMP_OS, "[%u] %08x %08x %08x", (unsigned)i, (unsigned)words[i], (unsigned)words[i + 1],
                        (unsigned)words[i + 2]);
        else if (left == 2)
            DBG_VERBOSE(DBG_COMP_OS, "[%u] %08x %08x", (unsigned)i, (unsigned)words[i], (unsigned)words[i + 1]);
        else
            DBG_VERBOSE(DBG_COMP_OS, "[%u] %08x", (unsigned)i, (unsigned)words[i]);
    }
}

ULONG GetTimeElapsedInMsec(ULONG64 start100ns) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts 100 ns units, 10,000 to a millisecond: a difference of 25,000,000 gives
    // 2500. The subtraction is unsigned, so the start must not lie after the current time, and the
    // 32-bit result wraps after about 49.7 days.
    return (ULONG)(((ULONG64)now.QuadPart - start100ns) / 10000u);
}
