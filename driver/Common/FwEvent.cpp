// Firmware event entry, the download-mode and runtime dispatchers and the
// tagged capability records.
#include "Common/KqBase.h"
#include "Common/FwEvent.h"
#include "Common/FwCmd.h"
#include "Common/FwEventHandler.h"
#include "Common/FwNeighbours.h"
#include "Common/FwReader.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonIoctl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "Common/TraceNames.h"

// Routes each received firmware event by the adapter's current mode: during download a small
// switch decodes the command status, and at run time a table maps the event id to a handler. Both
// paths store what the event carried in the adapter and then offer its id and sequence number to
// the waiting command slots, so storing has to come before completing. Packets too short to hold
// the expected fields are counted and dropped without touching a slot. Capability events go one
// step further: their payload is walked as a list of tagged records into the adapter's event
// context.
BOOLEAN RecvFwEventPacket(PADAPTER_BLOCK adapter, const UCHAR* buffer, ULONG receivedLength) {
    if (adapter == NULL || buffer == NULL) {
        return FALSE;
    }
    if (adapter->FwCmd.FirmwareMode == FW_CMD_MODE_DOWNLOAD) {
        return ProcessInitModeEvent(adapter, buffer, receivedLength);
    }
    // The runtime dispatcher can also return the packet type id, a nonzero value that means "not
    // an event". Comparing with TRUE keeps that from being reported as a taken event.
    return (BOOLEAN)(ProcessRuntimeEvent(adapter, buffer, receivedLength) == TRUE);
}

// Needs at least 25 bytes, since the status sits at offset 0x18. An id outside the switch returns
// FALSE but still completes a matching waiter, so the return value says only whether the id was
// known.
BOOLEAN ProcessInitModeEvent(PADAPTER_BLOCK adapter, const UCHAR* buffer, ULONG receivedLength) {
    FW_READER r;
    FwReaderInit(&r, buffer, receivedLength);
    UCHAR id = 0, seq = 0, status = 0;
    if (!FwReaderU8At(&r, 0x14, &id) || !FwReaderU8At(&r, 0x18, &status)) {
        adapter->FwEvent.DroppedShort++;
        DBG_WARN(DBG_COMP_FWCMD, "init event of %u bytes is too short", (unsigned)receivedLength);
        return FALSE;
    }
    (void)FwReaderU8At(&r, 0x15, &seq);
    BOOLEAN taken = FALSE;
    switch (id) {
    case INIT_EVENT_ID_CMD_RESULT:
        DBG_INFO(DBG_COMP_FWCMD, "init command result, status %u", status);
        taken = TRUE;
        break;
    case INIT_EVENT_ID_PATCH_SEMA_CTRL:
        // Stored before the slot is completed below, so a waiter that wakes on this event reads
        // the new status.
        adapter->FwEvent.PatchSemaStatus = status;
        taken = TRUE;
        break;
    default:
        DBG_INFO(DBG_COMP_FWCMD, "init event %u not handled", id);
        break;
    }
    (void)KqCmdEventCompleteWaitingFwCmdSeq(adapter, id, FW_CMD_NO_SLOT, STATUS_SUCCESS, seq);
    return taken;
}

// One id and its handler. The lookup scans the rows in order and stops at the first match, so a
// second row with the same id would never run.
typedef struct _FW_EVENT_ROW {
    UCHAR EventId;
    FW_EVENT_HANDLER* Handler;
} FW_EVENT_ROW;

// Ids served by the private control device's completions and by the
// handlers; an id absent here is traced and still offered to the slots.
static constexpr FW_EVENT_ROW g_FwEventTable[] = {
    {EVENT_ID_NIC_CAPABILITY, ProcessNicCapabilityEvent},
    {EVENT_ID_LINK_QUALITY, ProcessLinkQualityEvent},
    {EVENT_ID_ACCESS_REG, ProcessAccessReg},
    {EVENT_ID_SLEEPY_INFO, ProcessSleepyInfoEvent},
    {EVENT_ID_RX_ADDBA, ProcessRxAddBA},
    {EVENT_ID_RX_DELBA, ProcessRxDelBA},
    {EVENT_ID_SCAN_DONE, ProcessScanDoneEvent},
    {EVENT_ID_TX_DONE, ProcessTxDoneEvent},
    {EVENT_ID_CH_PRIVILEGE, ProcessChPrivilegeEvent},
    {EVENT_ID_BSS_ABSENCE_PRESENCE, ProcessBssAbsencePresenceEvent},
    {EVENT_ID_BSS_BEACON_TIMEOUT, ProcessBssBeaconTimeout},
    {EVENT_ID_SW_DBG_CTRL, ProcessSwDbgCtrlEvent},
    {EVENT_ID_STA_AGING_TIMEOUT, ProcessAPClientAgeout},
    {EVENT_ID_SEND_DEAUTH, ProcessWowEvent},
    {EVENT_ID_BSS_BEACON_WOW_TIMEOUT, ProcessWowEvent},
    {EVENT_ID_BSS_WOW_GTK_ERR, ProcessWowEvent},
    {EVENT_ID_STA_STATISTICS, ProcessStaStatistics},
    {EVENT_ID_NLO_DONE, ProcessNLOEvent},
    {EVENT_ID_ADD_PKEY_DONE, ProcessAddKeyDone},
    {EVENT_ID_DEBUG_MSG, ProcessDebugMsgEvent},
    {EVENT_ID_TX_ADDBA, ProcessTxAddBA},
    {EVENT_ID_CHIP_CONFIG, ProcessGetChipReq},
    {EVENT_ID_COEX_CTRL, ProcessCoexCtrl},
    {EVENT_ID_WLAN_INFO, ProcessWlanInfo},
    {EVENT_ID_MIB_INFO, ProcessGetMIBInfoEvent},
    {EVENT_ID_PCIE_LINK_STATE_COUNTER, ProcesPcieEnteredLinkStateCounterEvent},
    {EVENT_ID_LAYER_0_EXT_MAGIC_NUM, ProcessLayer0ExtMagicEvent},
    {EVENT_ID_ASSERT_DUMP, ProcessFwLogTextEvent},
    {EVENT_ID_HIF_CTRL, ProcessHifControlEvent},
    {EVENT_ID_INIT_CMD_RESULT, ProcessInitEventCmdResult},
};

// Adapts the handler signature, which passes the whole packet, to the record parser, which wants
// only the payload. The unsigned subtraction cannot wrap because ProcessRuntimeEvent has already
// dropped packets shorter than the header.
static BOOLEAN TaggedCapabilityHandler(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    ProcessTaggedCapabilityEvent(adapter, event + FW_EVENT_HEADER_SIZE, receivedLength - FW_EVENT_HEADER_SIZE);
    return TRUE;
}

// Has three kinds of result: FALSE for a short or unhandled event, TRUE when a handler ran, and
// the expected packet type id when the packet is not an event. Callers must compare with TRUE
// rather than test for nonzero.
ULONG ProcessRuntimeEvent(PADAPTER_BLOCK adapter, const UCHAR* buffer, ULONG receivedLength) {
    FW_READER r;
    FwReaderInit(&r, buffer, receivedLength);
    USHORT typeId = 0;
    UCHAR id = 0, seq = 0;
    if (FwReaderRemaining(&r) < FW_EVENT_HEADER_SIZE) {
        // Not even a header: nothing in it can be trusted, not even the id.
        adapter->FwEvent.DroppedShort++;
        DBG_WARN(DBG_COMP_FWCMD, "event of %u bytes is shorter than its header", (unsigned)receivedLength);
        return FALSE;
    }
    (void)FwReaderU16At(&r, 0x12, &typeId);
    // Checked before the id is read, because bytes 0x14 and 0x15 are an id and sequence only in an
    // event packet. Returning here also keeps such a packet from completing a command slot.
    if (typeId != FW_EVENT_PACKET_TYPE_ID) {
        adapter->FwEvent.DroppedBadType++;
        DBG_WARN(DBG_COMP_FWCMD, "packet type id 0x%04x is not an event", typeId);
        return FW_EVENT_PACKET_TYPE_ID;
    }
    (void)FwReaderU8At(&r, 0x14, &id);
    (void)FwReaderU8At(&r, 0x15, &seq);
    DBG_VERBOSE(DBG_COMP_FWCMD, "event %s (0x%02x) seq %u", GetEventIdName(id), id, seq);
    FW_EVENT_HANDLER* handler = NULL;
    if (id == EVENT_ID_NIC_CAPABILITY_V2) {
        handler = TaggedCapabilityHandler;
    } else if (id == EVENT_ID_SLEEPY_INFO && KqRegLowPowerEnable(adapter) == 0) {
        // The id has a table row, but with low power disabled it is treated as unhandled: it is
        // counted in DroppedUnknown, and the slots are still offered it. The same applies to the
        // NLO event when bit 0x100 is clear.
        handler = NULL;
    } else if (id == EVENT_ID_NLO_DONE && (KqRegHlkFeatureOptional(adapter) & 0x100u) == 0) {
        handler = NULL;
    } else {
        for (ULONG i = 0; i < KQ_ARRAY_SIZE(g_FwEventTable); i++) {
            if (g_FwEventTable[i].EventId == id) {
                handler = g_FwEventTable[i].Handler;
                break;
            }
        }
    }
    BOOLEAN taken = FALSE;
    if (handler != NULL) {
        (void)handler(adapter, buffer, receivedLength);
        // Taken means a handler was found and called; the handler's own result is ignored.
        taken = TRUE;
    } else {
        adapter->FwEvent.DroppedUnknown++;
        DBG_INFO(DBG_COMP_FWCMD, "event 0x%02x has no handler", id);
    }
    // After the handler: a waiter that wakes finds the handler's results stored.
    (void)KqCmdEventCompleteWaitingFwCmdSeq(adapter, id, FW_CMD_NO_SLOT, STATUS_SUCCESS, seq);
    return taken;
}

// Tagged capability records: u16 count at 0, then from 4 {u32 tag, u32 length, data}.
void ProcessTaggedCapabilityEvent(PADAPTER_BLOCK adapter, const UCHAR* payload, ULONG payloadLength) {
    PFW_EVENT_CONTEXT ev = &adapter->FwEvent;
    FW_READER r;
    FwReaderInit(&r, payload, payloadLength);
    USHORT count = 0;
    ULONG firstLength = 0;
    BOOLEAN headerOk = FwReaderU16At(&r, 0, &count);
    if (count > 0) {
        headerOk = headerOk && FwReaderU32At(&r, 8, &firstLength);
    }
    // A count of 0 passes and leaves the loop idle; 16 records pass and 17 do not. Offset 8 is the
    // first record's length, after the count area (4) and its tag (4). Only this first length is
    // held to 28; later ones are bounded by the bytes remaining.
    if (!headerOk || count > 16 || firstLength > 28) {
        DBG_WARN(DBG_COMP_FWCMD, "capability records not parsed (count %u, first length %u); asking again", count,
                 (unsigned)firstLength);
        // Nothing has been stored yet at this point, so the re-query starts from unchanged
        // capability fields.
        if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, adapter->Ports[0], INTERNAL_CMD_REQUERY_NIC_CAPABILITY, NULL,
                                             0))) {
            DBG_ERROR(DBG_COMP_FWCMD, "capability re-query not queued");
        }
        return;
    }
    (void)FwReaderSeek(&r, 4);
    for (USHORT i = 0; i < count; i++) {
        ULONG tag = 0, length = 0;
        // With 10 bytes left, tag and length use 8, so a stated length of 4 exceeds the remaining
        // 2 and parsing ends. Records already stored stay in place, and no re-query is queued.
        if (!FwReaderU32(&r, &tag) || !FwReaderU32(&r, &length) || FwReaderRemaining(&r) < length) {
            DBG_WARN(DBG_COMP_FWCMD, "capability record %u runs past the event", i);
            return;
        }
        FW_READER data;
        // The sub-reader confines each case to its own record, while the outer reader moves on by
        // the stated length. A first record of length 12 has its data at offset 12 and the next
        // record starts at 24, however much the case reads.
        FwReaderInit(&data, r.Data + r.Pos, length);
        (void)FwReaderSkip(&r, length);
        // Each known tag needs its full data; a short record is skipped.
        switch (tag) {
        case 0: {
            UCHAR rec[sizeof(ev->TagCap0)];
            // Reading into a local first means the stored copy changes only when the whole record
            // was present. Bytes beyond the field's size are ignored.
            if (FwReaderBytes(&data, rec, sizeof(rec))) {
                MemoryCopy(ev->TagCap0, rec, sizeof(rec));
                ev->TagCap0Received = 1;
            }
            break;
        }
        case 1: {
            UCHAR rec[sizeof(ev->TagCap1)];
            // A repeated tag overwrites the earlier copy, so the last complete record wins.
            if (FwReaderBytes(&data, rec, sizeof(rec))) {
                MemoryCopy(ev->TagCap1, rec, sizeof(rec));
            }
            break;
        }
        case 2: {
            UCHAR rec[sizeof(ev->TagCap2)];
            if (FwReaderBytes(&data, rec, sizeof(rec))) {
                MemoryCopy(ev->TagCap2, rec, sizeof(rec));
            }
            break;
        }
        case 3: {
            ULONG value = 0;
            UCHAR second = 0;
            // Needs 5 bytes: a u32 value, then a u8 switch. The record's presence alone sets
            // PerChannelDomain; a zero switch leaves DomainValue and SecondDomainSwitch as they
            // were.
            if (FwReaderU32(&data, &value) && FwReaderU8(&data, &second)) {
                ev->PerChannelDomain = 1;
                if (second != 0) {
                    ev->SecondDomainSwitch = 1;
                    ev->DomainValue = value;
                }
            }
            break;
        }
        case 7: {
            UCHAR mac[6];
            if (FwReaderBytes(&data, mac, sizeof(mac))) {
                MemoryCopy(ev->PermanentAddress, mac, sizeof(mac));
            }
            break;
        }
        case 8: {
            UCHAR rec[8];
            if (FwReaderBytes(&data, rec, sizeof(rec))) {
                // Only the last two bytes are kept, yet all 8 must be present.
                ev->StreamCap[0] = rec[6];
                ev->StreamCap[1] = rec[7];
            }
            break;
        }
        default:
            break;   // unknown tags are skipped by their length
        }
    }
}
