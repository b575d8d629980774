// Firmware event handlers.  All run in the receive DPC; every payload field
// is read through a bounded reader over the received bytes, so a short or
// lying event leaves the fields it lacks unread (and the handler stops).
#include "Common/KqBase.h"
#include "Common/FwCmd.h"
#include "Common/FwEvent.h"
#include "Common/FwEventHandler.h"
#include "Common/RecvDatapath.h"
#include "hal/common/HalHwCtrl.h"
#include "Common/FwNeighbours.h"
#include "Common/FwReader.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiApIndication.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"

// Reader over the payload (from 0x1C) of an event the dispatcher checked
// to hold at least its header.
static void PayloadReader(FW_READER* r, const UCHAR* event, ULONG receivedLength) {
    if (receivedLength < FW_EVENT_HEADER_SIZE) {
        // An empty reader makes the later field reads fail. Without this test the unsigned
        // subtraction below would wrap: 20 received bytes minus 28 would give a payload of almost
        // 4 GB.
        FwReaderInit(r, NULL, 0);
        return;
    }
    FwReaderInit(r, event + FW_EVENT_HEADER_SIZE, receivedLength - FW_EVENT_HEADER_SIZE);
}

// The length the firmware wrote into the header at 0x10, as opposed to the count of bytes that
// really arrived. It stays 0 when the buffer ends before that word, so a comparison with an
// expected length then fails.
static USHORT EventLength(const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    USHORT length = 0;
    FwReaderInit(&r, event, receivedLength);
    (void)FwReaderU16At(&r, 0x10, &length);
    return length;
}

// Vendor prefix of generated addresses (bytes 1 and 2).
#define FW_GENERATED_MAC_PREFIX1 0x0C
#define FW_GENERATED_MAC_PREFIX2 0x5A

// The size is checked once, up front: the last field is the byte at 56, so 57 payload bytes cover
// every read below, and their results can be ignored. A shorter event changes nothing in the
// context. The addresses are then derived from the stored capability, so the copy has to come
// first.
BOOLEAN ProcessNicCapabilityEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    PFW_EVENT_CONTEXT ev = &adapter->FwEvent;
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    // 0 u16  2 u16  4 u16  6 band  7 byte  8 mac[6]  20 [16]  36/40/44/48 u32  52 [4]  56 byte
    if (FwReaderRemaining(&r) < 57) {
        DBG_WARN(DBG_COMP_FWCMD, "capability event of %u bytes is short", (unsigned)receivedLength);
        return FALSE;
    }
    FW_NIC_CAPABILITY* cap = &ev->Capability;
    (void)FwReaderU16At(&r, 0, &cap->Value0);
    (void)FwReaderU16At(&r, 2, &cap->Value2);
    (void)FwReaderU16At(&r, 4, &cap->Value4);
    (void)FwReaderU8At(&r, 6, &cap->BandSupport);
    (void)FwReaderU8At(&r, 7, &cap->Byte7);
    (void)FwReaderBytesAt(&r, 8, cap->MacAddress, 6);
    (void)FwReaderBytesAt(&r, 20, cap->Block20, 16);
    (void)FwReaderU32At(&r, 36, &cap->Value36);
    (void)FwReaderU32At(&r, 40, &cap->Value40);
    (void)FwReaderU32At(&r, 44, &cap->Value44);
    (void)FwReaderU32At(&r, 48, &cap->Value48);
    (void)FwReaderBytesAt(&r, 52, cap->Block52, 4);
    (void)FwReaderU8At(&r, 56, &cap->Byte56);
    cap->Received = 1;

    static constexpr UCHAR zero[6] = {0, 0, 0, 0, 0, 0};
    // An address is usable when it is not all zero and bit 0 of its first byte, the group bit, is
    // clear. A station cannot own a group address.
    if (!MemoryEqual(cap->MacAddress, zero, 6) && (cap->MacAddress[0] & 1u) == 0) {
        MemoryCopy(ev->PermanentAddress, cap->MacAddress, 6);
    } else {
        LARGE_INTEGER counter = KeQueryPerformanceCounter(NULL);
        // The two halves of the performance counter are folded into one byte. Masking with 0xFC
        // then clears the group bit and the locally-administered bit: a byte of 0xB7 becomes 0xB4,
        // and the address is B4:0C:5A:33:44:55.
        UCHAR random = (UCHAR)(((ULONG)counter.u.HighPart ^ (ULONG)counter.u.LowPart) & 0xFFu);
        ev->PermanentAddress[0] = (UCHAR)(random & 0xFCu);
        ev->PermanentAddress[1] = FW_GENERATED_MAC_PREFIX1;
        ev->PermanentAddress[2] = FW_GENERATED_MAC_PREFIX2;
        ev->PermanentAddress[3] = 0x33;
        ev->PermanentAddress[4] = 0x44;
        ev->PermanentAddress[5] = 0x55;
        DBG_WARN(DBG_COMP_FWCMD, "no usable address from the firmware; generated one");
    }
    // The current address restarts from the permanent one with each accepted capability event, so
    // a different current address has to be set after this handler has run.
    MemoryCopy(ev->CurrentAddress, ev->PermanentAddress, 6);
    return TRUE;
}

BOOLEAN ProcessLinkQualityEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    PFW_EVENT_CONTEXT ev = &adapter->FwEvent;
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    // Four 6-byte records {s8 signal, -, u16 value, -, valid}, one per BSS index.
    for (UCHAR bss = 0; bss < 4; bss++) {
        UCHAR record[6];
        // Each read moves the reader on by one record, so even a skipped record must be read whole
        // to keep `bss` in step with the data. Records before the end of a short event stay
        // applied, and the event still counts as handled.
        if (!FwReaderBytes(&r, record, sizeof(record))) {
            DBG_WARN(DBG_COMP_FWCMD, "link quality event ends at record %u", bss);
            break;
        }
        if (record[5] != 1) {
            continue;
        }
        PPORT_BLOCK port = cnmGetBssSlotPort(adapter, bss);
        if (port == NULL) {
            continue;
        }
        // The cast through signed char keeps the sign: a byte of 0xC4 becomes -60, where a direct
        // widening would give 196.
        ev->LinkSignal[bss] = (SHORT)(signed char)record[0];
        ev->LinkValue[bss] = (USHORT)(record[2] | (record[3] << 8));
        // One signal for the BSS: it stands for every receive chain.
        for (ULONG chain = 0; chain < 3; chain++) port->Wdi.Conn.ChainRssi[chain] = (CHAR)record[0];
        // The link quality the once-a-second roaming check reads.
        port->Mlme.Sta.LinkQuality = (UCHAR)MlmeInfoGetLinkQuality(adapter, (CHAR)record[0]);
        port->Wdi.Conn.FwTxRate = ev->LinkValue[bss];
        UCHAR changed = PlatformIndicateLinkQuality(adapter, port);
        // The bitwise OR makes both indications run whatever the first one returned; a logical OR
        // could skip the link speed. A change in either then leads to one link state indication.
        changed = (UCHAR)(PlatformIndicateLinkSpeed(adapter, port, 0) | changed);
        if (changed == 1) {
            WdiEventIndicateLinkStateChange(adapter, port);
        }
    }
    return TRUE;
}

// Commands, rings, queues and frames in flight that keep the device with
// the driver.
static BOOLEAN CheckPendingTxDoneTxPkt(PADAPTER_BLOCK adapter) {
    BOOLEAN commands = FALSE;
    NdisDprAcquireSpinLock(&adapter->FwCmd.SlotLock);
    for (ULONG i = 0; i < FW_CMD_SLOT_COUNT; i++) {
        const FW_CMD_SLOT* s = &adapter->FwCmd.Slots[i];
        // A slot is still busy while its command has not been sent out, or while it was sent but
        // its response is awaited and has not come. A sent command that expects no response does
        // not count.
        if (s->InUse && (!s->TxDone || (s->RspAwaited && !s->RspReceived))) {
            commands = TRUE;
        }
    }
    NdisDprReleaseSpinLock(&adapter->FwCmd.SlotLock);
    // The transmit path is asked after SlotLock is dropped, and only when no command is pending,
    // so the two checks are not one atomic snapshot.
    return commands || XmitTxPending(adapter);
}

void WoWLANArmSleepyInfoTimer(PADAPTER_BLOCK adapter, ULONG milliseconds) {
    // The flag is cleared before the timer is armed. The other way round, a timer that fired at
    // once could have its expiry wiped out, and ProcessSleepyInfoEvent would wait for an expiry
    // that had already passed. Without port 0 the flag simply stays 0.
    WriteUCharRelease(&adapter->FwEvent.SleepyTimerExpired, 0);
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 == NULL) return;
    PlatformSetTimer(port0, &port0->Mlme.Timers.Timer[MLME_TIMER_SLEEPY_INFO], milliseconds);
}

void KQ_API SleepyInfoTimeoutTimerCallback(PVOID systemSpecific1, PVOID context, PVOID timer, PVOID systemSpecific3) {
    KQ_UNUSED(systemSpecific1);
    KQ_UNUSED(timer);
    KQ_UNUSED(systemSpecific3);
    // The MLME timer table arms this on port 0; the context is that port.
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    PADAPTER_BLOCK adapter = (port != NULL) ? port->Adapter : NULL;
    if (adapter == NULL || AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED)) {
        return;
    }
    // The callback does no power work itself. It publishes the expiry, and the next sleepy-info
    // event acts on it in ProcessSleepyInfoEvent.
    WriteUCharRelease(&adapter->FwEvent.SleepyTimerExpired, 1);
}

// The peer a station-record index names and the port that holds its entry.
// A pool entry that no port holds (never handed out, or freed) is no peer.
static BOOLEAN FindPeerByStaRecIdx(PADAPTER_BLOCK adapter, UCHAR staRecIndex, PPORT_BLOCK* port, PUCHAR wlanIndex) {
    // The outputs are written only on success, so callers must test the result before they use the
    // port or the WLAN index.
    PMAC_TABLE_ENTRY peer = MlmeSyncMacTabMatchedStaRecIdx(adapter, staRecIndex);
    if (peer == NULL || peer->Port == NULL || !peer->Valid) {
        return FALSE;
    }
    *port = peer->Port;
    *wlanIndex = peer->WlanIndex;
    return TRUE;
}

// What else keeps the device from the firmware: a pending host task, a
// power transition, a second channel, a driver-own request or handshake.
static BOOLEAN SleepyInfoInhibited(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT hif = adapter->HifPci;
    // An adapter without a PCI interface context has no handshake to wait for, so NULL counts as
    // not busy here.
    BOOLEAN handshake = hif != NULL && (ReadUCharAcquire(&hif->DriverOwnInProgress) != 0 ||
                                        ReadUCharAcquire(&hif->OwnBusy) != 0);
    return WdiIsTaskPending(adapter) || PowerTransitionPending(adapter) || MultiChannelGetActiveByte(adapter) != 0 || handshake;
}

// The event is just a trigger, and its payload is not read. The handler runs through the reasons
// to keep the device and, if none holds, gives ownership to the firmware. Each refusal after the
// registry check returns TRUE because the event was still handled; a later event tries again.
BOOLEAN ProcessSleepyInfoEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(event);
    KQ_UNUSED(receivedLength);
    if (KqRegLowPowerEnable(adapter) == 0) {
        return FALSE;
    }
    // A Wi-Fi Direct link the host asked to keep responsive, or a station
    // neither connected nor allowed power save, keeps the device.
    if (IsPortConnectionQualitySet(adapter)) {
        return TRUE;
    }
    PPORT_BLOCK port0 = adapter->Ports[0];
    // A missing port 0 counts as not connected. A non-zero connection quality hint lets an
    // unconnected adapter go on to the remaining checks.
    if ((port0 == NULL || (PortFlagsWhole(port0) & PORT_FLAG_STA_CONNECTED) == 0) &&
        adapter->Wdi.Conn.ConnectionQualityHint == 0) {
        return TRUE;
    }
    // ProcessTxDoneEvent clears ResponseAwaited under this same lock, so the value read here is
    // not taken in the middle of a slot update made under the lock.
    NdisDprAcquireSpinLock(&adapter->FwCmd.SlotLock);
    BOOLEAN responseAwaited = adapter->FwCmd.ResponseAwaited.Load() != 0;
    NdisDprReleaseSpinLock(&adapter->FwCmd.SlotLock);
    if (responseAwaited || ReadUCharAcquire(&adapter->FwEvent.SleepyTimerExpired) == 0 ||
        AdapterFlagTest(adapter, ADAPTER_FLAG_FW_OWN_PENDING) || SleepyInfoInhibited(adapter)) {
        return TRUE;
    }
    // The factor turns milliseconds into the 100 ns units of the system time: 100 ms becomes
    // 1,000,000. The cast comes first because a 32-bit product would overflow from about 429,497
    // ms on.
    ULONG64 idle = (ULONG64)adapter->Registry.Working.ConnIdleTimeForL1 * 10000u;   // idle interval, ms
    // The transmit path stamps its frames with the system time: measured
    // against the interrupt time, the last frame would always lie ahead.
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    ULONG64 now = (ULONG64)system.QuadPart;
    ULONG64 last = XmitLastTxTime(adapter);
    // The system time can be set back, and `now - last` would then wrap to a huge value and look
    // like a long idle time. Testing `now < last` first treats that case as not idle. The pending
    // check stands last because it takes a lock and walks the slots.
    if (now < last || now - last <= idle || CheckPendingTxDoneTxPkt(adapter)) {
        return TRUE;
    }
    // The flag covers the whole handover. A sleepy-info event handled meanwhile sees it in the
    // check above and leaves, so a second handover does not start on top of this one.
    AdapterFlagSet(adapter, ADAPTER_FLAG_FW_OWN_PENDING);
    NdisCommonHifPciPmSetFwOwn(adapter);
    AdapterFlagClear(adapter, ADAPTER_FLAG_FW_OWN_PENDING);
    // Nothing was pending just before the handover, so frames found now arrived while it ran. The
    // dequeue timer is armed again so that they do not sit in the queue. The command thread is
    // woken in either case.
    if (XmitTxPending(adapter)) {
        XmitRearmDequeueTimer(adapter);
    }
    NdisSetEvent(&adapter->FwCmdThread.WakeEvent);
    return TRUE;
}

// The station record index is turned into a port and WLAN index, the parameter word is split, and
// the agreement goes into the recipient table. The sequence word carries the next number in its
// high 12 bits and the table gets the one before it: 0x0120 holds 18 and yields 17. A word below
// 16 holds 0, so the number before it wraps to 4095.
BOOLEAN ProcessRxAddBA(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR staRec = 0;
    USHORT param = 0, timeout = 0, ssnWord = 0;
    if (!FwReaderU8At(&r, 0, &staRec) || !FwReaderU16At(&r, 2, &param) || !FwReaderU16At(&r, 4, &timeout) ||
        !FwReaderU16At(&r, 6, &ssnWord)) {
        DBG_WARN(DBG_COMP_FWCMD, "add-block-ack event is short");
        return FALSE;
    }
    PPORT_BLOCK port = NULL;
    UCHAR wlanIndex = 0;
    if (!FindPeerByStaRecIdx(adapter, staRec, &port, &wlanIndex)) {
        DBG_WARN(DBG_COMP_FWCMD, "add-block-ack for unknown station record %u", staRec);
        return FALSE;
    }
    // Bits 2 to 5 of the parameter word are the TID and bits 6 to 15 the buffer size. A word of
    // 0x1016 gives TID 5 and a buffer of 64 frames, with bit 1 set.
    UCHAR tid = (UCHAR)((param >> 2) & 0x0Fu);
    USHORT bufferSize = (USHORT)(param >> 6);
    UCHAR limit = (UCHAR)(port->Mlme.Ba.AggregationSetting & 0xFFu);   // low byte of the setting word
    USHORT smaller = (limit < bufferSize) ? limit : bufferSize;
    // Three signs must coincide: no usable buffer (either the setting's low byte or the requested
    // size is 0), a timeout of exactly 5000, and bit 1 of the parameter word. The port is marked
    // even when the peer's own entry cannot be found.
    if (smaller == 0 && timeout == 5000 && (param & 0x2u) != 0) {
        PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
        if (entry != NULL) {
            entry->AmsduOnly = 1;
        }
        port->Mlme.Ba.AmsduOnly = 1;
    }
    // The firmware reports the next sequence number in the high 12 bits.
    USHORT ssn = (ssnWord > 15) ? (USHORT)((ssnWord / 16) - 1) : (USHORT)4095;
    // Bit 16 is added by read, modify and write. If the read fails the write is skipped, because
    // `reg` would then not hold the register's other bits. The block-ack entry is inserted in both
    // cases.
    ULONG reg = 0;
    if (NT_SUCCESS(NdisCommonHifReadRegister(adapter, 0x820F7000, &reg))) {
        (void)NdisCommonHifWriteRegister(adapter, 0x820F7000, reg | 0x10000u);
    }
    // The event's buffer size has ten bits; the recipient table keeps a byte
    // (and caps it at its reorder slots), so a larger size must not wrap to 0.
    UCHAR window = (bufferSize > 0xFFu) ? (UCHAR)0xFFu : (UCHAR)bufferSize;
    BATableInsertEntry(adapter, port, wlanIndex, timeout, ssn, tid, window, 0, 1);
    return TRUE;
}

BOOLEAN ProcessRxDelBA(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR staRec = 0, tid = 0;
    if (!FwReaderU8At(&r, 0, &staRec) || !FwReaderU8At(&r, 1, &tid)) {
        return FALSE;
    }
    PPORT_BLOCK port = NULL;
    UCHAR wlanIndex = 0;
    if (!FindPeerByStaRecIdx(adapter, staRec, &port, &wlanIndex)) {
        return FALSE;
    }
    // The TID comes before the WLAN index here, while BATableInsertEntry takes them the other way
    // round. Both are bytes, so the compiler would not notice a swap.
    BATableTearRECEntry(adapter, port, (UCHAR)(tid & 0x0Fu), wlanIndex, 0);
    return TRUE;
}

// The completion time, the flag and an attached report are stored whatever the token says. The
// token decides only whether the running scan is confirmed, so a stale event still refreshes the
// stored results.
BOOLEAN ProcessScanDoneEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    PFW_EVENT_CONTEXT ev = &adapter->FwEvent;
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR token = 0, report = 0;
    if (!FwReaderU8At(&r, 0, &token) || !FwReaderU8At(&r, 1, &report)) {
        DBG_WARN(DBG_COMP_FWCMD, "scan-done event is short");
        return FALSE;
    }
    PPORT_BLOCK port = MlmeGetScanPort(adapter);
    KeQuerySystemTime(&ev->ScanDoneTime);
    // The port's own time of its last scan completion (the connection-quality
    // hint and the scan requests compare against it).
    if (port != NULL) port->Wdi.Conn.LastScanCompletion = ev->ScanDoneTime;
    ev->ScanDone = 1;
    if (report) {
        FW_SCAN_REPORT* rep = &ev->ScanReport;
        // These stay 0 when the event ends before them, which yields a valid report with no
        // channels.
        UCHAR b2 = 0, b3 = 0, count = 0;
        (void)FwReaderU8At(&r, 2, &b2);
        (void)FwReaderU8At(&r, 3, &b3);
        (void)FwReaderU8At(&r, 16, &count);
        // 64 channel numbers fit between 20 and 84; a larger count is capped,
        // and a short event yields only the channels it carries.
        if (count > FW_SCAN_REPORT_MAX_CHANNELS) {
            DBG_WARN(DBG_COMP_FWCMD, "scan report names %u channels; keeping %u", count,
                     FW_SCAN_REPORT_MAX_CHANNELS);
            count = FW_SCAN_REPORT_MAX_CHANNELS;
        }
        UCHAR kept = 0;
        // Channel i is the byte at 20 + i and its value the word at 84 + 2i, so entry 63 uses byte
        // 83 and bytes 210 and 211. Both must be present for the entry to count: a payload of 90
        // bytes keeps three entries, however many the count names.
        for (UCHAR i = 0; i < count; i++) {
            UCHAR ch = 0;
            USHORT value = 0;
            if (!FwReaderU8At(&r, 20u + i, &ch) || !FwReaderU16At(&r, 84u + 2u * i, &value)) {
                break;
            }
            rep->Channels[i] = ch;
            rep->Values[i] = value;
            kept++;
        }
        // Entries past ChannelCount may still hold data of an earlier report, since the arrays are
        // not cleared. Readers must stop at ChannelCount.
        rep->Valid = 1;
        rep->Byte2 = b2;
        rep->Byte3 = b3;
        rep->ChannelCount = kept;
    }
    // The confirmation comes last, so the report and the completion time are already in place when
    // it runs.
    if (token == MlmeGetRunningScanToken(adapter)) {
        MlmeSyncScanConfirm(adapter, port, 0);
    } else {
        DBG_INFO(DBG_COMP_SCAN, "scan-done token %u is stale (running %u)", token, MlmeGetRunningScanToken(adapter));
    }
    return TRUE;
}

// The port of the last Wi-Fi Direct public action frame sent, else the
// device port.
PPORT_BLOCK P2pGetCurrentPort(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->P2p == NULL) return NULL;
    // Number 0 means that no port is remembered. The range is checked before the table is indexed,
    // and the port must still be in use, as it may have gone since the frame was sent. Callers
    // must expect NULL when there is no Wi-Fi Direct context.
    UCHAR n = adapter->P2p->CurrentPortNumber;
    PPORT_BLOCK port = n != 0 && n < KQ_MAX_PORTS ? adapter->Ports[n] : NULL;
    if (port != NULL && PortInUseWhole(port)) return port;
    return adapter->P2p->DevicePort;
}

// An acknowledged Wi-Fi Direct frame: its send task's time limit is over,
// and the dwell after the ACK starts again (the device returns to listen
// when it ends).
void MlmeP2pActionAckTimers(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    PPLATFORM_TIMER send = &port->Mlme.Timers.Timer[MLME_TIMER_P2P_PUBLIC_ACTION_SEND];
    if (send->Allocated) PlatformCancelTimer(send, NULL);
    PPLATFORM_TIMER dwell = &port->Mlme.Timers.Timer[MLME_TIMER_SWITCH_P2P_LISTEN];
    if (!dwell->Allocated) return;
    PlatformCancelTimer(dwell, NULL);
    // The dwell is cancelled before this point, so a wait of 0 ms or a halting adapter leaves it
    // stopped instead of running out its old time.
    ULONG ms = port->P2pMs.PostSendWaitMs;
    if (ms != 0 && !AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING)) PlatformSetTimer(port, dwell, ms);
}

// One event can serve several waiters: the association response task, the action state machine of
// port 0, and the Wi-Fi Direct frames with status id 100. Bytes 0, 1 and 4 are required; the flags
// at byte 5 are optional and count as 0 when absent.
BOOLEAN ProcessTxDoneEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR statusId = 0, status = 0, wlanIndex = 0, flags = 0;
    if (!FwReaderU8At(&r, 0, &statusId) || !FwReaderU8At(&r, 1, &status) || !FwReaderU8At(&r, 4, &wlanIndex)) {
        DBG_WARN(DBG_COMP_FWCMD, "transmit-done event is short");
        return FALSE;
    }
    (void)FwReaderU8At(&r, 5, &flags);
    // The host's send-association-response task waits for its frame.
    (void)WdiApAssocRspTxDone(adapter, statusId, status);
    PPORT_BLOCK port0 = adapter->Ports[0];
    // The state machine advances only for its own frame: the flag bit is set, port 0 is in the
    // sent state, the transmission succeeded and the id equals the dialog token in use.
    if ((flags & 1u) && port0 != NULL && ActionStateMachineGetState(&port0->Mlme.ActionMachine) == ACTION_STATE_SENT &&
        status == 0 && statusId == NdisWdiGetCurrentActionDialogToken(port0)) {
        (void)MlmeEnqueue(adapter, port0, 8, 17, 0, NULL);
    }
    if (statusId == 100) {
        PPORT_BLOCK port = MlmeSyncGetPortByWlanIdx(adapter, wlanIndex);
        // A peer that has no table entry yet cannot be found by WLAN index, so the port of the
        // last public action frame is used.
        if (port == NULL) {
            port = P2pGetCurrentPort(adapter);
        }
        // The discoverability request is offered the result first, whether it was good or bad.
        // Only an event it does not claim is treated as a public action frame, where status 0
        // means acknowledged.
        if (MlmeP2PTxDoneGoDiscoAck(adapter, port, status)) {
            // The GO discoverability request a peer record waited for: done.
        } else if (status != 0) {
            // Sent again after a pause until the send task's time limit ends
            // the tries (the peer may be searching, off its listen channel).
            MlmeP2pMsPublicActionFrameUnacknowledged(adapter, port);
        } else {
            if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, P2P_CMD_PUBLIC_ACTION_ACKED, NULL, 0))) {
                DBG_ERROR(DBG_COMP_P2P, "acknowledgement command not queued");
            }
            MlmeP2pActionAckTimers(adapter, port);
        }
    } else if (statusId == 108) {
        (void)MlmeEnqueue(adapter, port0, 8, 17, 0, NULL);
    } else {
        DBG_VERBOSE(DBG_COMP_FWCMD, "transmit status id %u status %u", statusId, status);
    }
    // Reached for each event that passed the length check, whatever its status id or result. It
    // lifts one of the conditions that hold back ProcessSleepyInfoEvent, so a failed transmission
    // must clear it too.
    if (KqRegLowPowerEnable(adapter) != 0) {
        NdisDprAcquireSpinLock(&adapter->FwCmd.SlotLock);
        adapter->FwCmd.ResponseAwaited.Store(0);
        NdisDprReleaseSpinLock(&adapter->FwCmd.SlotLock);
    }
    return TRUE;
}

BOOLEAN ProcessChPrivilegeEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_CHANNEL_GRANT* g = &adapter->FwEvent.Grant;
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR bss = 0, token = 0, channel = 0;
    if (!FwReaderU8At(&r, 0, &bss) || !FwReaderU8At(&r, 1, &token) || !FwReaderU8At(&r, 3, &channel)) {
        DBG_WARN(DBG_COMP_FWCMD, "channel grant event is short");
        return FALSE;
    }
    // Only the answer to the request outstanding now is a grant; an old
    // one (released or superseded) must not be taken as current.
    UCHAR requested = g->RequestedToken.Load();
    // Token 0 means that no request is outstanding. Without the separate test, an event carrying
    // token 0 would match and grant a channel nobody asked for.
    if (requested == 0 || token != requested) {
        DBG_WARN(DBG_COMP_FWCMD, "channel grant token %u does not match request %u", token, requested);
        return FALSE;
    }
    // Clearing the token uses the request up: a second copy of the same event is refused by the
    // test above.
    g->RequestedToken.Store(0);
    g->ReleaseChannel = channel;
    g->ChannelCopy = channel;
    // The granted channel is the adapter's current channel from now on: the
    // transmit path's band choice and the action senders read it.  A stay
    // (a listen or an off-channel send) remembers the channel it left.
    if (g->RequestedKind == FW_CH_REQUEST_KIND_LISTEN || g->RequestedKind == FW_CH_REQUEST_KIND_STAY) {
        // The home channel is recorded before the current channel changes below, and only on the
        // first of several stays. On channel 6, a stay on 11 followed directly by one on 1 keeps 6
        // as home; without the Away test it would become 11.
        if (g->Away.Load() == 0) g->HomeChannel.Store(MlmeCurrentChannel(adapter));
        g->Away.Store(1);
    } else {
        g->Away.Store(0);
    }
    MlmeSetCurrentChannel(adapter, channel);
    g->BssIndex = bss;
    // Stored after the channel and BSS index, so that a reader who finds the flag set also finds
    // those filled in. Keep it below them.
    g->GrantFlag.Store(1);
    g->RecordValid = 1;
    g->RecordBssIndex = bss;
    g->RecordToken = token;
    // An action frame held back until the channel was ours goes out now.
    PPORT_BLOCK port = cnmGetBssSlotPort(adapter, bss);
    PVOID held = NULL;
    ULONG heldLength = 0;
    // Taking the frame hands its buffer to this function, which frees it after queuing whether or
    // not the queuing worked.
    if (port != NULL && MlmeTakeHeldActionFrame(adapter, port, &held, &heldLength)) {
        (void)MlmeEnqueue(adapter, port, 8, 15, heldLength, held);
        MlmeFreeMemory(adapter, held);
    }
    return TRUE;
}

BOOLEAN ProcessBssAbsencePresenceEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR bss = 0, absent = 0, byte2 = 0;
    if (!FwReaderU8At(&r, 0, &bss) || !FwReaderU8At(&r, 1, &absent) || !FwReaderU8At(&r, 2, &byte2)) {
        return FALSE;
    }
    PPORT_BLOCK port = cnmGetBssSlotPort(adapter, bss);
    if (port == NULL) {
        DBG_INFO(DBG_COMP_FWCMD, "absence event for BSS %u without port", bss);
        return FALSE;
    }
    MultiChannelUpdateBssAbsence(adapter, port, absent, byte2);
    // Frames held during the absence can flow again once the BSS is present.
    if (absent == 0) {
        XmitResumeTxQueue(adapter, port);
    }
    if (MultiChannelGetActiveByte(adapter) != 0) {
        ULONG type = port->PortType;
        // Both Wi-Fi Direct roles share bit 17 and a station uses bit 16. Other port types get 0,
        // which leaves the register untouched.
        ULONG bit = (type == PORT_TYPE_P2P_GO || type == PORT_TYPE_P2P_CLIENT) ? 0x20000u
                    : (type == PORT_TYPE_STATION)                              ? 0x10000u
                                                                               : 0;
        ULONG reg = 0;
        if (bit != 0 && NT_SUCCESS(NdisCommonHifReadRegister(adapter, 0x4224, &reg))) {
            // Absence sets the role's bit and presence clears it, leaving the other role alone:
            // with 0x10000 in the register, an absent group owner makes it 0x30000, and its return
            // makes it 0x10000 again.
            reg = absent ? (reg | bit) : (reg & ~bit);
            (void)NdisCommonHifWriteRegister(adapter, 0x4224, reg);
        }
    }
    return TRUE;
}

// Three seconds in 100 ns units, 30,000,000.
#define FW_BEACON_LOSS_GRACE (3LL * 10000000LL)

// The firmware's report is checked against the time of the last beacon the host received, and only
// a loss that both agree on takes the link down. The teardown is queued as a command, not done
// here in the DPC.
BOOLEAN ProcessBssBeaconTimeout(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR bss = 0;
    if (!FwReaderU8At(&r, 0, &bss)) {
        return FALSE;
    }
    PPORT_BLOCK port = (bss < 5) ? cnmGetBssSlotPort(adapter, bss) : NULL;
    if (port == NULL) {
        DBG_INFO(DBG_COMP_FWCMD, "beacon timeout for BSS %u without port", bss);
        return FALSE;
    }
    ULONG64 now = MlmeGetPeriodicTimeStamp(adapter);
    ULONG64 last = ReadULong64Acquire(&adapter->Recv.LastBeaconTime);   // the receive path's last beacon of the joined BSS
    // The grace is added to `last` instead of subtracting the two times. A beacon stamped slightly
    // after `now` would make the unsigned difference wrap and pass for a long silence.
    if (now < last + (ULONG64)FW_BEACON_LOSS_GRACE) {
        DBG_INFO(DBG_COMP_CONNECT, "beacon timeout ignored: a beacon arrived within 3 s");
        return TRUE;
    }
    port->Recv.MissedBeacons = 0;
    MlmeBeaconLossMarkPort(adapter, port, (UCHAR)((KqRegHlkFeatureOptional(adapter) & 0x20u) != 0));
    adapter->FwEvent.StaRecStateValue = 1;
    ULONG portNumber = port->PortNumber;
    if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_LINK_DOWN, &portNumber, sizeof(portNumber)))) {
        DBG_ERROR(DBG_COMP_CONNECT, "link down not queued");
    }
    return TRUE;
}

BOOLEAN ProcessAPClientAgeout(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR staRec = 0;
    if (!FwReaderU8At(&r, 0, &staRec)) {
        return FALSE;
    }
    ApAgeoutPeerRequest(adapter, staRec);
    return TRUE;
}

// One handler serves several event ids, so it reads the id from the header and turns it into the
// wake reason: 0x1B gives 2, 0x71 gives 0x1001, and other ids give 0x1002. The payload is not
// read, and the link down is queued for port 0.
BOOLEAN ProcessWowEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    PFW_EVENT_CONTEXT ev = &adapter->FwEvent;
    UCHAR id = 0;
    FW_READER r;
    FwReaderInit(&r, event, receivedLength);
    (void)FwReaderU8At(&r, 0x14, &id);
    ev->WakeReason = (id == EVENT_ID_SEND_DEAUTH) ? 2u : (id == EVENT_ID_BSS_BEACON_WOW_TIMEOUT) ? 0x1001u : 0x1002u;
    ev->WakeWords[0] = 0;
    ev->WakeWords[1] = 0;
    ev->WakeWords[2] = 1;
    ev->StaRecStateValue = 1;
    ULONG portNumber = 0;
    if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, adapter->Ports[0], INTERNAL_CMD_LINK_DOWN, &portNumber,
                                         sizeof(portNumber)))) {
        DBG_ERROR(DBG_COMP_POWER, "link down after wake event not queued");
    }
    return TRUE;
}

BOOLEAN ProcessStaStatistics(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_STA_STATISTICS* st = &adapter->FwEvent.StaStats;
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    // The event length must say 276 and the bytes must be there to back it.
    if (EventLength(event, receivedLength) != FW_STA_STATS_EVENT_LENGTH || FwReaderRemaining(&r) < 259) {
        DBG_WARN(DBG_COMP_FWCMD, "statistics event of length %u ignored", EventLength(event, receivedLength));
        return FALSE;
    }
    ULONG flags = 0;
    (void)FwReaderU32At(&r, 4, &flags);
    // Without bit 0 the event is accepted but leaves the totals, the ratios and the Received count
    // as they were.
    if ((flags & 1u) == 0) {
        return TRUE;
    }
    // `at` packs five separate payload ranges into Fields without gaps, starting at 0, 10, 18, 26
    // and 110, for 129 bytes in all. A change to one length shifts the ranges after it and must
    // match the array size in the header.
    ULONG at = 0;
    (void)FwReaderBytesAt(&r, 18, st->Fields + at, 10);
    at += 10;
    (void)FwReaderBytesAt(&r, 32, st->Fields + at, 8);
    at += 8;
    (void)FwReaderBytesAt(&r, 44, st->Fields + at, 8);
    at += 8;
    (void)FwReaderBytesAt(&r, 84, st->Fields + at, 84);
    at += 84;
    (void)FwReaderBytesAt(&r, 240, st->Fields + at, 19);
    (void)FwReaderBytesAt(&r, 168, st->Counters, sizeof(st->Counters));
    // Two sets of five u32 counters, then eight u16 counters.
    ULONG set[2][5];
    // Set 0 lies at 168 to 187 and set 1 at 188 to 207, followed by the eight words at 208 to 223.
    // The totals add up over events while Counters keeps the last values, so counter 2 of set 1 is
    // added to Totals32[7].
    for (ULONG s = 0; s < 2; s++) {
        for (ULONG i = 0; i < 5; i++) {
            (void)FwReaderU32At(&r, 168 + 20 * s + 4 * i, &set[s][i]);
            st->Totals32[s * 5 + i] += set[s][i];
        }
        ULONG denominator = set[s][0] + set[s][1];
        // The first counter's share of the first two, in thousandths: 30 and 10 give 750. The
        // product is formed in 64 bits because it would overflow 32 bits above 4,294,967, and two
        // zero counters give 0 instead of a division by zero.
        st->RatioPerMille[s] = (denominator == 0) ? 0 : (ULONG)(((ULONG64)set[s][0] * 1000u) / denominator);
    }
    for (ULONG i = 0; i < 8; i++) {
        USHORT v = 0;
        (void)FwReaderU16At(&r, 208 + 2 * i, &v);
        st->Totals16[i] += v;
    }
    ULONG sum = 0, count = 0;
    (void)FwReaderU32At(&r, 40, &sum);
    (void)FwReaderU32At(&r, 28, &count);
    // The sum is scaled by 32/1000 before the division by the count: a sum of 5000 over 4 gives
    // 160 / 4 = 40. Both divisions round down, and a count of 0 gives 0.
    st->Average = (count == 0) ? 0 : (ULONG)(((ULONG64)sum * 32u / 1000u) / count);
    st->Received++;
    return TRUE;
}

BOOLEAN ProcessNLOEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter);
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR result = 0;
    // The result is only traced. An event too short to carry it is accepted silently.
    if (FwReaderU8At(&r, 1, &result) && result != 1) {
        DBG_INFO(DBG_COMP_FWCMD, "network list offload result %u", result);
    }
    return TRUE;
}

BOOLEAN ProcessAddKeyDone(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR bss = 0;
    if (!FwReaderU8At(&r, 0, &bss)) {
        return FALSE;
    }
    PPORT_BLOCK port = cnmGetBssSlotPort(adapter, bss);
    if (port == NULL) {
        DBG_INFO(DBG_COMP_FWCMD, "key done for BSS %u without port", bss);
        return FALSE;
    }
    // A BSS without a port fails the event, but a port without a role entry does not: the event
    // was understood and there is simply nothing to mark.
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedPortRole(port);
    if (entry == NULL) {
        DBG_INFO(DBG_COMP_FWCMD, "key done for BSS %u: port %u has no role entry", bss, (unsigned)port->PortNumber);
        return TRUE;
    }
    entry->KeyInstalled = 1;
    return TRUE;
}

// Writes `length` bytes of firmware text to the trace, without a trailing
// newline; the text need not be terminated.
static void TraceFirmwareText(const UCHAR* text, ULONG length, BOOLEAN fwLogProvider) {
    // The extra byte leaves room for the terminator when the text fills all 1200 characters.
    // Longer text is cut, which matters for ProcessFwLogTextEvent, as it passes its payload length
    // unchecked.
    CHAR line[FW_DEBUG_TEXT_MAX + 1];
    ULONG n = 0;
    for (; n < length && n < FW_DEBUG_TEXT_MAX && text[n] != 0; n++) {
        line[n] = (CHAR)text[n];
    }
    if (n > 0 && line[n - 1] == '\n') {
        n--;
    }
    line[n] = 0;
    // Firmware text is passed as an argument and not as the format string, so a percent sign in it
    // is printed and not interpreted.
    if (fwLogProvider) {
        DBG_INFO(DBG_COMP_FWCMD, "[fwlog] %s", line);
    } else {
        DBG_INFO(DBG_COMP_FWCMD, "[fw] %s", line);
    }
}

BOOLEAN ProcessDebugMsgEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR type = 0;
    if (receivedLength < 44 || !FwReaderU8At(&r, 2, &type)) {
        DBG_WARN(DBG_COMP_FWCMD, "debug message of %u bytes is short", (unsigned)receivedLength);
        return FALSE;
    }
    // The test above guarantees at least 44 bytes, so this cannot wrap. Text over 1200 bytes, an
    // event of more than 1244, is dropped whole and not cut.
    ULONG textLength = receivedLength - 44;
    if (textLength > FW_DEBUG_TEXT_MAX) {
        DBG_WARN(DBG_COMP_FWCMD, "debug message of %u text bytes dropped", (unsigned)textLength);
        return FALSE;
    }
    // Only type 3 is printed as text; other types count as handled.
    if (type != 3) {
        DBG_VERBOSE(DBG_COMP_FWCMD, "debug message type %u (routing %u)", type, adapter->FwEvent.FwLogRouting);
        return TRUE;
    }
    // The text starts at payload 12 and is bounded by what arrived.
    if (FwReaderRemaining(&r) < 12) {
        return FALSE;
    }
    ULONG available = FwReaderRemaining(&r) - 12;
    TraceFirmwareText(r.Data + 12, (textLength < available) ? textLength : available,
                      adapter->FwEvent.FwLogRouting != 0);
    return TRUE;
}

BOOLEAN ProcessTxAddBA(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR staRec = 0, tid = 0, flag = 0;
    if (!FwReaderU8At(&r, 0, &staRec) || !FwReaderU8At(&r, 1, &tid) || !FwReaderU8At(&r, 3, &flag)) {
        return FALSE;
    }
    PPORT_BLOCK port = NULL;
    UCHAR wlanIndex = 0;
    if (!FindPeerByStaRecIdx(adapter, staRec, &port, &wlanIndex)) {
        return FALSE;
    }
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (entry != NULL) {
        // The mask keeps the TID index between 0 and 15 whatever byte the event carries.
        entry->TxAggActive[tid & 0x0Fu] = 1;
    }
    if (flag) {
        ULONG reg = 0;
        (void)NdisCommonHifWriteRegister(adapter, 0x82061000, 1);
        // Bit 7 is added to the value just read. After a failed read nothing is written, since the
        // other bits would be unknown.
        if (NT_SUCCESS(NdisCommonHifReadRegister(adapter, 0x8206100C, &reg))) {
            (void)NdisCommonHifWriteRegister(adapter, 0x8206100C, reg | 0x80u);
        }
    }
    return TRUE;
}

// Both the length in the header and the bytes received must fit before anything is copied, so a
// refused event leaves the previous answer whole.
BOOLEAN ProcessWlanInfo(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    if (EventLength(event, receivedLength) != FW_WLAN_INFO_EVENT_LENGTH ||
        FwReaderRemaining(&r) < FW_WLAN_INFO_SIZE) {
        DBG_WARN(DBG_COMP_FWCMD, "WLAN information event of length %u ignored", EventLength(event, receivedLength));
        return FALSE;
    }
    (void)FwReaderBytes(&r, adapter->FwEvent.WlanInfo, FW_WLAN_INFO_SIZE);
    return TRUE;
}

BOOLEAN ProcessGetMIBInfoEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    if (EventLength(event, receivedLength) <= FW_MIB_INFO_SIZE || FwReaderRemaining(&r) < FW_MIB_INFO_SIZE) {
        DBG_WARN(DBG_COMP_FWCMD, "MIB event of length %u ignored", EventLength(event, receivedLength));
        return FALSE;
    }
    // Unlike the WLAN information, the header length need only exceed 236 here; bytes past the
    // first 236 are ignored.
    MemoryZero(adapter->FwEvent.MibInfo, FW_MIB_INFO_SIZE);
    (void)FwReaderBytes(&r, adapter->FwEvent.MibInfo, FW_MIB_INFO_SIZE);
    return TRUE;
}

BOOLEAN ProcesPcieEnteredLinkStateCounterEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    ULONG word = 0;
    if (!FwReaderU32At(&r, 0, &word)) {
        return FALSE;
    }
    // All four bits of a pattern must be set, and the low 16 bits do not matter. The first match
    // wins: 0x33330000 contains both patterns but counts only in the first counter. A word with
    // neither is accepted without counting.
    if ((word & 0x11110000u) == 0x11110000u) {
        adapter->FwEvent.PcieLinkStateCounter[0]++;
    } else if ((word & 0x22220000u) == 0x22220000u) {
        adapter->FwEvent.PcieLinkStateCounter[1]++;
    }
    return TRUE;
}

BOOLEAN ProcessLayer0ExtMagicEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    // Two readers are needed because the extended id sits in the header at 0x18, before the
    // payload where the other one starts. An id that did not arrive stays 0 and ends in the
    // default case.
    FW_READER all, r;
    FwReaderInit(&all, event, receivedLength);
    PayloadReader(&r, event, receivedLength);
    UCHAR extId = 0;
    (void)FwReaderU8At(&all, 0x18, &extId);
    switch (extId) {
    case 1: {
        // Read aside first: a short event leaves the kept values alone.
        UCHAR info[sizeof(adapter->FwEvent.ExtInfo)];
        if (!FwReaderBytesAt(&r, 8, info, sizeof(info))) {
            return FALSE;
        }
        MemoryCopy(adapter->FwEvent.ExtInfo, info, sizeof(info));
        break;
    }
    case 0x2C: {
        // These values are only traced, so a short event shows zeros and is not refused.
        UCHAR sensor = 0;
        ULONG value = 0;
        (void)FwReaderU8At(&r, 0, &sensor);
        (void)FwReaderU32At(&r, 4, &value);
        DBG_INFO(DBG_COMP_FWCMD, "sensor %u value %u", sensor, (unsigned)value);
        break;
    }
    case 77: {
        ULONG value = 0;
        if (!FwReaderU32At(&r, 0, &value)) {
            return FALSE;
        }
        adapter->FwEvent.ExtValue77 = value;
        break;
    }
    default:
        DBG_INFO(DBG_COMP_FWCMD, "extended event %u", extId);
        break;
    }
    return TRUE;
}

BOOLEAN ProcessFwLogTextEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter);
    // The whole payload is taken as text, with no header of its own, so an event of exactly 28
    // bytes has nothing to print.
    if (receivedLength <= FW_EVENT_HEADER_SIZE) {
        return FALSE;
    }
    TraceFirmwareText(event + FW_EVENT_HEADER_SIZE, receivedLength - FW_EVENT_HEADER_SIZE, TRUE);
    return TRUE;
}

BOOLEAN ProcessHifControlEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    FW_READER r;
    PayloadReader(&r, event, receivedLength);
    UCHAR b3 = 0;
    if (!FwReaderU8At(&r, 3, &b3)) {
        return FALSE;
    }
    // Byte 3 selects between two states: non-zero sets state 1, zero sets state 4.
    HalSetHifState(adapter, (UCHAR)(b3 != 0 ? 1 : 4));
    return TRUE;
}

BOOLEAN ProcessInitEventCmdResult(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter);
    FW_READER r;
    // The reader covers the buffer from its start because both bytes lie inside the event header.
    // They are traced and nothing else; a byte that did not arrive shows as 0.
    FwReaderInit(&r, event, receivedLength);
    UCHAR b15 = 0, b19 = 0;
    (void)FwReaderU8At(&r, 0x15, &b15);
    (void)FwReaderU8At(&r, 0x19, &b19);
    DBG_INFO(DBG_COMP_FWCMD, "command result 0x%02x 0x%02x", b15, b19);
    return TRUE;
}
