// 20/40 MHz BSS coexistence record and report (see Coex2040.h).
#include "Common/KqBase.h"
#include "Common/mlme/Coex2040.h"
#include "Common/RecvDatapath.h"
#include "Common/RegDomain.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Records neighbouring BSSs during scans and turns the record into an action frame for the peer.
// Coex2040TableInsertEntry fills the port's table and its intolerant count.
// Coex2040PeriodicObssScan queues the scan that produces fresh entries and marks a report as
// pending. Send2040CoexistReport derives the information byte from the flags and the count, stores
// it in the port, and Send2040CoexistAction builds the frame around it.
// Build2040IntolerantChannelReport consumes table entries as it writes them, so a second report
// needs a new scan to have channels to list.
#define COEX2040_SOURCE_FILE 142u

// The operating classes the report covers, in report order.
static constexpr UCHAR kReportClasses[] = {0, 11, 12, 32, 33, 54, 55};

void Coex2040TableReset(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    PCOEX2040_TABLE t = &port->Coex.Table;
    // Clearing the Valid mark is enough to free a slot; the old address and channel stay in it
    // until the next insert overwrites them.
    for (ULONG i = 0; i < COEX2040_TABLE_SIZE; i++) t->Entry[i].Valid = 0;
    t->Count = 0;
    t->IntolerantSeen = 0;
}

// HT and legacy BSSs take separate paths: an HT BSS can only raise the counter and never uses a
// slot, while a legacy BSS needs a free slot. The address is stored but not compared, so two
// legacy BSSs on channel 6 of the same class share one entry that keeps the address of the first.
void Coex2040TableInsertEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PCOEX2040_TABLE table,
                              const UCHAR* address, USHORT htCapabilityInfo, BOOLEAN htPresent,
                              UCHAR operatingClass, UCHAR channel) {
    KQ_UNUSED(adapter);
    if (port == NULL || table == NULL || address == NULL) return;
    if (htPresent) {
        // The counter stops at its maximum instead of wrapping to 0, because Send2040CoexistReport
        // tests it for non-zero and a wrap would read as no intolerant BSS.
        if ((htCapabilityInfo & 0x4000u) != 0 && table->IntolerantSeen != 0xFFFFFFFFu) {
            table->IntolerantSeen++;
            DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "20/40: 40 MHz intolerant BSS on channel %u",
                      (unsigned)channel);
        }
        return;
    }
    LONG free = -1;
    for (ULONG i = 0; i < COEX2040_TABLE_SIZE; i++) {
        const COEX2040_ENTRY* e = &table->Entry[i];
        if (!e->Valid) {
            // The first free slot is remembered but the loop goes on, since
            // Build2040IntolerantChannelReport leaves gaps and a duplicate may sit behind one.
            if (free < 0) free = (LONG)i;
            continue;
        }
        if (e->Channel == channel && e->OperatingClass == operatingClass) return;   // recorded already
    }
    if (free < 0 || table->Count >= COEX2040_TABLE_SIZE) {
        DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "20/40: table full, channel %u not recorded",
                  (unsigned)channel);
        return;
    }
    COEX2040_ENTRY* e = &table->Entry[free];
    MemoryCopy(e->Address, address, 6);
    e->Channel = channel;
    e->OperatingClass = operatingClass;
    e->Valid = 1;
    table->Count++;
    DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "20/40: legacy BSS on channel %u, class %u",
              (unsigned)channel, (unsigned)operatingClass);
}

void MlmeSyncSetCoexScanChannels(PADAPTER_BLOCK adapter) { DomainSetCoexRecording(adapter, TRUE); }
void MlmeSyncClearCoexScanChannels(PADAPTER_BLOCK adapter) { DomainSetCoexRecording(adapter, FALSE); }

BOOLEAN Coex2040PeriodicObssScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG periodicSeconds) {
    if (adapter == NULL || port == NULL || (PortFlagsWhole(port) & PORT_FLAG_COEX_2040) == 0 ||
        port->Mlme.WpsState != 0) {
        return FALSE;
    }
    if (IsPortConnectionQualitySet(adapter)) {
        return FALSE;   // a Wi-Fi Direct link the host keeps responsive
    }
    ULONG interval = port->Defaults.ObssScan.TriggerScanInterval;
    // The scan falls on the last second of each interval: with 900 it runs when periodicSeconds is
    // 899, 1799 and so on, and with 1 every second passes. The zero test must come first, as the
    // remainder would otherwise divide by zero.
    if (interval == 0 || periodicSeconds % interval != interval - 1) {
        return FALSE;   // an interval of 0 never scans
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG last = adapter->Sync.ScanRequestTime.QuadPart;
    // The later of the host's scan request and the connect scan counts, so either one restarts the
    // quiet time.
    if ((LONGLONG)adapter->Connect.ConnectScanStart > last) last = (LONGLONG)adapter->Connect.ConnectScanStart;
    if (now.QuadPart - last <= COEX2040_SCAN_QUIET_100NS) {
        return FALSE;   // the host or a connect scanned lately
    }
    if (port->Mlme.CntlMachine.CurrState != 0) {
        return FALSE;   // the control machine is busy with a scan or a connect
    }
    MlmeCntScanReqParamFill(adapter, port, &adapter->Sync.ScanReq, NULL, 0, 1);
    const ULONG previous = port->Mlme.CntlMachine.CurrState;
    // The control machine enters its wait state before the request is queued, so the scan's
    // completion finds it waiting. If queueing fails, the previous state is put back; otherwise
    // the machine would stay busy and block the next scan at the check above.
    StateMachineSetState(adapter, &port->Mlme.CntlMachine, port->PortNumber, CNTL_WAIT_OID_LIST_SCAN, 0);
    if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SYNC_MSG_SCAN_REQ, 0, NULL)) {
        StateMachineSetState(adapter, &port->Mlme.CntlMachine, port->PortNumber, previous, 0);
        return FALSE;
    }
    // The list scan's end sends the report to the access point.
    port->Coex.ReportPending = 1;
    DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "20/40: overlapping-BSS scan of port %u",
              (unsigned)port->PortNumber);
    return TRUE;
}

// Writes one element per operating class that has entries, laid out as id, length, class,
// channels. Channels 1 and 6 of class 12 give 73, 3, 12, 1, 6: the length byte is n + 1 = 3 and
// the element takes 3 + n = 5 bytes. Entries of a class outside kReportClasses are not matched and
// stay in the table.
ULONG Build2040IntolerantChannelReport(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR buffer, ULONG size) {
    KQ_UNUSED(adapter);
    if (port == NULL || buffer == NULL) return 0;
    if ((port->Coex.Flags & COEX2040_FLAG_FIXED_REPORT) != 0) {
        // The fixed report names class 0 and channel 3 and leaves the table untouched.
        static constexpr UCHAR kFixed[4] = {IE_2040_INTOLERANT_REPORT, 2, 0, 3};
        if (size < sizeof kFixed) return 0;
        MemoryCopy(buffer, kFixed, sizeof kFixed);
        return sizeof kFixed;
    }
    PCOEX2040_TABLE t = &port->Coex.Table;
    ULONG length = 0;
    for (ULONG c = 0; c < KQ_ARRAY_SIZE(kReportClasses); c++) {
        UCHAR channels[COEX2040_TABLE_SIZE];
        ULONG n = 0;
        for (ULONG i = 0; i < COEX2040_TABLE_SIZE; i++) {
            COEX2040_ENTRY* e = &t->Entry[i];
            if (!e->Valid || e->OperatingClass != kReportClasses[c]) continue;
            BOOLEAN repeat = FALSE;
            for (ULONG k = 0; k < n; k++) {
                if (channels[k] == (UCHAR)e->Channel) repeat = TRUE;
            }
            if (!repeat) channels[n++] = (UCHAR)e->Channel;
            e->Valid = 0;
            t->Count--;
        }
        if (n == 0) continue;
        // The running length never exceeds size, so this unsigned subtraction cannot wrap.
        if (size - length < 3 + n) {
            DBG_WARN(DBG_COMP_MLME, "20/40: intolerant channel report cut at class %u", (unsigned)kReportClasses[c]);
            break;
        }
        buffer[length] = IE_2040_INTOLERANT_REPORT;
        buffer[length + 1] = (UCHAR)(n + 1);
        buffer[length + 2] = kReportClasses[c];
        MemoryCopy(buffer + length + 3, channels, n);
        length += 3 + n;
    }
    return length;
}

void Send2040CoexistReport(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, BOOLEAN withReport) {
    if (port == NULL) return;
    const ULONG f = port->Coex.Flags;
    UCHAR info = 0;
    // The intolerant flag wins over the width request. With no flag set, an intolerant count of 3
    // gives 0x04; with either scan-exempt flag set, the same count gives 0.
    if ((f & COEX2040_FLAG_FORTY_INTOLERANT) != 0) {
        info = COEX2040_INFO_FORTY_INTOLERANT;
    } else if ((f & COEX2040_FLAG_WIDTH_REQUEST) != 0 ||
               ((f & (COEX2040_FLAG_SCAN_EXEMPT_REQ | COEX2040_FLAG_SCAN_EXEMPT_GRANT)) == 0 &&
                port->Coex.Table.IntolerantSeen != 0)) {
        info = COEX2040_INFO_WIDTH_REQUEST;
    }
    port->Coex.Info = info;
    Send2040CoexistAction(adapter, port, wlanIndex, withReport);
}

void Send2040CoexistAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, BOOLEAN withReport) {
    if (port == NULL) return;
    PMAC_TABLE_ENTRY peer = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (peer == NULL) {
        DBG_WARN(DBG_COMP_MLME, "20/40: no peer at WLAN index %u, no report", (unsigned)wlanIndex);
        return;
    }
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(COEX2040_SOURCE_FILE, __LINE__), &frame))) {
        DBG_WARN(DBG_COMP_MLME, "20/40: no frame memory, no report");
        return;
    }
    HEADER_802_11 header;
    ActionFrameHeaderInit(adapter, port, &header, peer->Address, port->CurrentBssid);
    const UCHAR body[5] = {ACTION_CATEGORY_PUBLIC, PUBLIC_ACTION_2040_COEXISTENCE, IE_2040_COEXISTENCE, 1,
                           port->Coex.Info};
    ULONG length = 0;
    MakeFrameFromFields(frame, &length, (ULONG)sizeof header, &header, (ULONG)sizeof body, body, END_OF_ARGS);
    ULONG report = 0;
    if (withReport && length != 0) {
        // The report goes directly behind the fixed fields, and only the rest of the buffer is
        // offered to it.
        report = Build2040IntolerantChannelReport(adapter, port, frame + length, MLME_BUFFER_SIZE - length);
        length += report;
    }
    if (length == 0 || (report == 0 && port->Coex.Info == 0)) {
        MlmeFreeMemory(adapter, frame);   // nothing worth telling
        return;
    }
    // The transmit path owns the buffer from here.
    NTSTATUS status = NdisCommonHifMiniportMMRequest(adapter, frame, length, 0);
    if (NT_SUCCESS(status)) {
        port->Coex.ReportsSent++;
    }
    DBG_TRACE(DBG_COMP_MLME, TRACE_LEVEL_INFORMATION, "20/40: report to WLAN index %u, info 0x%02x, %u report bytes: 0x%08x",
              (unsigned)wlanIndex, (unsigned)port->Coex.Info, (unsigned)report, (unsigned)status);
}
