// WDI message dispatch: validation, the abort, task and property roads and
// the task and property tables.
#include "Common/KqBase.h"
#include "Common/WoWLAN.h"
#include "Common/FwCmdBuilder.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAction.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiCapabilities.h"
#include "os/wdi_scan.h"
#include "platform/wdi/WdiScan.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiPropertyKeys.h"
#include "platform/wdi/WdiMiniport.h"
#include "platform/wdi/WdiPortTask.h"
#include "platform/wdi/WdiStaTask.h"
#include "platform/wdi/WdiApTask.h"
#include "platform/wdi/WdiApAssocTask.h"
#include "os/wdi_ap.h"
#include "platform/wdi/WdiActionTask.h"
#include "os/wdi_action.h"
#include "platform/wdi/WdiConnProperty.h"
#include "os/wdi_connect.h"
#include "Common/TraceNames.h"
#include "os/wdi_props.h"
#include "platform/wdi/WdiPropertyAdapter.h"
#include "platform/wdi/WdiRadioTask.h"
#include "os/wdi_power.h"
#include "platform/wdi/WdiPower.h"
#include "os/wdi_p2p_props.h"
#include "platform/wdi/WdiPropertyP2p.h"
#include "platform/wdi/WdiP2pDiscover.h"
#include "os/wdi_p2p_discover.h"
#include "platform/wdi/WdiP2pAction.h"
#include "os/wdi_p2p_action.h"

// The handlers of most rows belong to the task and property components that
// are built later; until then their rows run the not-yet-supported handlers
// (the comment on each row names the handler that takes its place).  Rows
// whose message we already parse carry their parse routines.
#define TASK_ROW(oid, name, set, abort, status, parse, cleanup, size) \
    {oid, name, NULL, set, abort, (ULONG)(status), parse, cleanup, size}

// Takes WDI requests from the host, checks them and sends each down one of three roads: abort,
// task or property. Task and property OIDs are looked up in the two constant tables, whose rows
// give the parser, handler and cleanup. A property runs to its end on the calling thread, while a
// task is first recorded in the adapter's single task control block and then run inline or from a
// port work item. That block, guarded by IndicationLock and CntlBlockLock, is shared by runner,
// abort and completion, so its sequence number and flags are checked again after every gap in the
// locking.
const WDI_TASK_ROW WdiTaskTable[WDI_TASK_TABLE_ROWS] = {
    TASK_ROW(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, "OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME",
             WdiTaskP2pSendRequestActionFrame, NULL, NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE,
             WdiTlvParseTaskP2pSendRequestActionFrame, WdiTlvCleanupTaskP2pSendActionFrame,
             sizeof(WDI_TASK_P2P_SEND_ACTION_PARAMETERS)),
    TASK_ROW(OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, "OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME",
             WdiTaskP2pSendResponseActionFrame, NULL,
             NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
             WdiTlvParseTaskP2pSendResponseActionFrame, WdiTlvCleanupTaskP2pSendActionFrame,
             sizeof(WDI_TASK_P2P_SEND_ACTION_PARAMETERS)),
    // WdiTaskSendApAssociationResponse
    TASK_ROW(OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, "OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE",
             WdiTaskSendApAssociationResponse, NULL, NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE,
             WdiTlvParseTaskSendApAssociationResponse, WdiTlvCleanupTaskSendApAssociationResponse,
             sizeof(WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS)),
    // WdiTaskOpen
    TASK_ROW(OID_WDI_TASK_OPEN, "OID_WDI_TASK_OPEN", WdiTaskOpen, NULL,
             NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE, NULL, NULL, 0),
    // WdiTaskClose
    TASK_ROW(OID_WDI_TASK_CLOSE, "OID_WDI_TASK_CLOSE", WdiTaskClose, NULL,
             NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE, NULL, NULL, 0),
    // WdiTaskCreatePort
    TASK_ROW(OID_WDI_TASK_CREATE_PORT, "OID_WDI_TASK_CREATE_PORT", WdiTaskCreatePort, NULL,
             NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, WdiTlvParseTaskCreatePort, WdiTlvCleanupTaskCreatePort,
             20),
    // WdiTaskDeletePort
    TASK_ROW(OID_WDI_TASK_DELETE_PORT, "OID_WDI_TASK_DELETE_PORT", WdiTaskDeletePort, NULL,
             NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE, WdiTlvParseTaskDeletePort, WdiTlvCleanupTaskDeletePort,
             2),
    // WdiTaskScan, abort WdiTaskAbortScanRequest
    TASK_ROW(OID_WDI_TASK_SCAN, "OID_WDI_TASK_SCAN", WdiTaskScan, WdiTaskAbortScanRequest,
             NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, WdiTlvParseTaskScan, WdiTlvCleanupTaskScan,
             sizeof(WDI_TASK_SCAN_PARAMETERS)),
    // WdiTaskConnect
    TASK_ROW(OID_WDI_TASK_CONNECT, "OID_WDI_TASK_CONNECT", WdiTaskConnect, NULL,
             NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, WdiTlvParseTaskConnect, WdiTlvCleanupTaskConnect,
             sizeof(WDI_TASK_CONNECT_PARAMETERS)),
    // WdiTaskDot11Reset
    TASK_ROW(OID_WDI_TASK_DOT11_RESET, "OID_WDI_TASK_DOT11_RESET", WdiTaskDot11Reset, NULL,
             NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE, WdiTlvParseTaskDot11Reset, WdiTlvCleanupTaskDot11Reset,
             12),
    // WdiTaskChangeOperationMode
    TASK_ROW(OID_WDI_TASK_CHANGE_OPERATION_MODE, "OID_WDI_TASK_CHANGE_OPERATION_MODE", WdiTaskChangeOperationMode, NULL,
             NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE, WdiTlvParseTaskChangeOperationMode,
             WdiTlvCleanupTaskChangeOperationMode, 4),
    // WdiTaskSetRadioState
    TASK_ROW(OID_WDI_TASK_SET_RADIO_STATE, "OID_WDI_TASK_SET_RADIO_STATE", WdiTaskSetRadioState, NULL,
             NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, WdiTlvParseTaskSetRadioState,
             WdiTlvCleanupTaskSetRadioState, 1),
    // WdiTaskDisconnect
    TASK_ROW(OID_WDI_TASK_DISCONNECT, "OID_WDI_TASK_DISCONNECT", WdiTaskDisconnect, NULL,
             NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE, WdiTlvParseTaskDisconnect, WdiTlvCleanupTaskDisconnect,
             8),
    // WdiTaskRoam
    TASK_ROW(OID_WDI_TASK_ROAM, "OID_WDI_TASK_ROAM", WdiTaskRoam, NULL, NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE,
             WdiTlvParseTaskConnect, WdiTlvCleanupTaskConnect, sizeof(WDI_TASK_CONNECT_PARAMETERS)),
    // WdiTaskP2pDiscover, abort WdiTaskAbortScanRequest
    TASK_ROW(OID_WDI_TASK_P2P_DISCOVER, "OID_WDI_TASK_P2P_DISCOVER", WdiTaskP2pDiscover, WdiTaskAbortP2pDiscover,
             NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE, WdiTlvParseTaskP2pDiscover,
             WdiTlvCleanupTaskP2pDiscover, sizeof(WDI_TASK_P2P_DISCOVER_PARAMETERS)),
    // WdiTaskStartAp
    TASK_ROW(OID_WDI_TASK_START_AP, "OID_WDI_TASK_START_AP", WdiTaskStartAp, NULL,
             NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE, WdiTlvParseTaskStartAp, WdiTlvCleanupTaskStartAp,
             sizeof(WDI_TASK_START_AP_PARAMETERS)),
    // WdiTaskStopAp
    TASK_ROW(OID_WDI_TASK_STOP_AP, "OID_WDI_TASK_STOP_AP", WdiTaskStopAp, NULL,
             NDIS_STATUS_WDI_INDICATION_STOP_AP_COMPLETE, NULL, NULL, 0),
    // WdiTaskSendRequestActionFrame
    TASK_ROW(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, "OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME",
             WdiTaskSendRequestActionFrame, NULL, NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE,
             WdiTlvParseTaskSendRequestActionFrame, WdiTlvCleanupTaskSendActionFrame,
             sizeof(WDI_TASK_SEND_ACTION_FRAME_PARAMETERS)),
    // WdiTaskSendResponseActionFrame
    TASK_ROW(OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME, "OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME",
             WdiTaskSendResponseActionFrame, NULL, NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
             WdiTlvParseTaskSendResponseActionFrame, WdiTlvCleanupTaskSendActionFrame,
             sizeof(WDI_TASK_SEND_ACTION_FRAME_PARAMETERS)),
    TASK_ROW(OID_WDI_TASK_DUMMY, "OID_WDI_TASK_DUMMY", NULL, NULL, 0xFFFFFFFFu, NULL, NULL, 0),
};

// The NULL ahead of the set handler is the query slot, as in TASK_ROW. Rows built with these
// macros therefore answer method and set requests only, and a query finds no handler.
#define PROP_ROW(oid, name, refused, set, parse, cleanup, size) {oid, name, refused, NULL, set, parse, cleanup, size}

// The number after the name is the RefusedWhileTaskPending flag: OID_WDI_SET_DEFAULT_KEY_ID
// carries 1 and is turned away while a task is pending, OID_WDI_GET_STATISTICS carries 0 and is
// let through. The last number is the exact size of the buffer allocated for the parser, so it
// must cover everything the parse routine writes. Rows without a parser have size 0, and their
// handlers get no parsed parameters. The search takes the first match, so an OID belongs in one
// row only.
const WDI_PROPERTY_ROW WdiPropertyTable[WDI_PROPERTY_TABLE_ROWS] = {
    PROP_ROW(OID_WDI_GET_ADAPTER_CAPABILITIES, "OID_WDI_GET_ADAPTER_CAPABILITIES", 0,
             WdiPropertyGetAdapterCapabilities, NULL, NULL, 0),
    // Read by the driver's own TLV reader from the whole message.
    PROP_ROW(OID_WDI_SET_NETWORK_LIST_OFFLOAD, "OID_WDI_SET_NETWORK_LIST_OFFLOAD", 0,
             WdiPropertySetNetworkListOffload, NULL, NULL, 0),
    PROP_ROW(OID_WDI_SET_ADAPTER_CONFIGURATION, "OID_WDI_SET_ADAPTER_CONFIGURATION", 1,
             WdiPropertySetAdapterConfiguration, WdiTlvParseSetAdapterConfiguration,
             WdiTlvCleanupSetAdapterConfiguration, sizeof(WDI_SET_ADAPTER_CONFIGURATION_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_RECEIVE_PACKET_FILTER, "OID_WDI_SET_RECEIVE_PACKET_FILTER", 1,
             WdiPropertySetReceivePacketFilter, WdiTlvParseSetReceivePacketFilter,
             WdiTlvCleanupSetReceivePacketFilter, 4),
    PROP_ROW(OID_WDI_SET_MULTICAST_LIST, "OID_WDI_SET_MULTICAST_LIST", 1, WdiPropertySetMulticastList,
             WdiTlvParseSetMulticastList, WdiTlvCleanupSetMulticastList, sizeof(WDI_SET_MULTICAST_LIST_PARAMETERS)),
    PROP_ROW(OID_WDI_GET_STATISTICS, "OID_WDI_GET_STATISTICS", 0, WdiPropertyGetStatistics, NULL, NULL, 0),
    PROP_ROW(OID_WDI_SET_FLUSH_BSS_ENTRY, "OID_WDI_SET_FLUSH_BSS_ENTRY", 0, WdiPropertySetFlushBssEntry, NULL, NULL,
             0),
    PROP_ROW(OID_WDI_GET_BSS_ENTRY_LIST, "OID_WDI_GET_BSS_ENTRY_LIST", 0, WdiPropertyGetBssEntryList, NULL, NULL, 0),
    PROP_ROW(OID_WDI_SET_CONNECTION_QUALITY, "OID_WDI_SET_CONNECTION_QUALITY", 1, WdiPropertySetConnectionQuality,
             WdiTlvParseSetConnectionQuality, WdiTlvCleanupSetConnectionQuality,
             sizeof(WDI_SET_CONNECTION_QUALITY_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_PRIVACY_EXEMPTION_LIST, "OID_WDI_SET_PRIVACY_EXEMPTION_LIST", 1,
             WdiPropertySetPrivacyExemptionList, WdiTlvParseSetPrivacyExemptionList,
             WdiTlvCleanupSetPrivacyExemptionList, sizeof(WDI_SET_PRIVACY_EXEMPTION_LIST_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_ADD_CIPHER_KEYS, "OID_WDI_SET_ADD_CIPHER_KEYS", 1, WdiPropertySetAddCipherKeys,
             WdiTlvParseSetAddCipherKeys, WdiTlvCleanupSetAddCipherKeys, 24),
    PROP_ROW(OID_WDI_SET_DELETE_CIPHER_KEYS, "OID_WDI_SET_DELETE_CIPHER_KEYS", 1, WdiPropertySetDeleteCipherKeys,
             WdiTlvParseSetDeleteCipherKeys, WdiTlvCleanupSetDeleteCipherKeys, 24),
    PROP_ROW(OID_WDI_SET_DEFAULT_KEY_ID, "OID_WDI_SET_DEFAULT_KEY_ID", 1, WdiPropertySetDefaultKeyId,
             WdiTlvParseSetDefaultKeyId, WdiTlvCleanupSetDefaultKeyId, 4),
    PROP_ROW(OID_WDI_SET_ADVERTISEMENT_INFORMATION, "OID_WDI_SET_ADVERTISEMENT_INFORMATION", 1,
             WdiPropertySetAdvertisementInfo, WdiTlvParseSetAdvertisementInformation,
             WdiTlvCleanupSetAdvertisementInformation, sizeof(WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_POWER_STATE, "OID_WDI_SET_POWER_STATE", 1, WdiPropertySetPowerState, WdiTlvParseSetPowerState,
             WdiTlvCleanupSetPowerState, sizeof(WDI_SET_POWER_STATE_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_P2P_LISTEN_STATE, "OID_WDI_SET_P2P_LISTEN_STATE", 1, WdiPropertySetP2pListenState,
             WdiTlvParseSetP2pListenState, WdiTlvCleanupSetP2pListenState,
             sizeof(WDI_SET_P2P_LISTEN_STATE_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_P2P_WPS_ENABLED, "OID_WDI_SET_P2P_WPS_ENABLED", 1, WdiPropertySetP2pWpsEnabled,
             WdiTlvParseSetP2pWpsEnabled, WdiTlvCleanupSetP2pWpsEnabled, sizeof(WDI_SET_P2P_WPS_ENABLED_PARAMETERS)),
    PROP_ROW(OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, "OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN", 0,
             WdiPropertyGetNextActionFrameDialogToken, NULL, NULL, 0),
    PROP_ROW(OID_WDI_SET_ASSOCIATION_PARAMETERS, "OID_WDI_SET_ASSOCIATION_PARAMETERS", 0,
             WdiPropertySetAssociationParameters, WdiTlvParseSetAssociationParameters,
             WdiTlvCleanupSetAssociationParameters, sizeof(WDI_SET_ASSOCIATION_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES, "OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES", 0,
             WdiPropertySetNeighborReportEntries, WdiTlvParseSetNeighborReportEntries,
             WdiTlvCleanupSetNeighborReportEntries, sizeof(WDI_SET_NEIGHBOR_REPORT_ENTRIES_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, "OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS", 0,
             WdiPropertySetFastBssTransitionParameters, WdiTlvParseSetFastBssTransitionParameters,
             WdiTlvCleanupSetFastBssTransitionParameters, sizeof(WDI_SET_FAST_BSS_TRANSITION_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_SAE_AUTH_PARAMS, "OID_WDI_SET_SAE_AUTH_PARAMS", 0, WdiPropertySetSAEParams,
             WdiTlvParseSetSaeAuthParams, WdiTlvCleanupSetSaeAuthParams, sizeof(WDI_SET_SAE_AUTH_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_ADD_WOL_PATTERN, "OID_WDI_SET_ADD_WOL_PATTERN", 1, WdiPropertySetWolPattern,
             WdiTlvParseSetAddWolPattern, WdiTlvCleanupSetAddWolPattern, sizeof(WDI_SET_ADD_WOL_PATTERN_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_REMOVE_WOL_PATTERN, "OID_WDI_SET_REMOVE_WOL_PATTERN", 1, WdiPropertyRemoveWolPattern,
             WdiTlvParseSetRemoveWolPattern, WdiTlvCleanupSetRemoveWolPattern, sizeof(WDI_REMOVE_ID_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, "OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD", 1,
             WdiPropertySetOffloadProtocol, WdiTlvParseSetAddPmProtocolOffload, WdiTlvCleanupSetAddPmProtocolOffload,
             sizeof(WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS)),
    PROP_ROW(OID_WDI_SET_REMOVE_PM_PROTOCOL_OFFLOAD, "OID_WDI_SET_REMOVE_PM_PROTOCOL_OFFLOAD", 1,
             WdiPropertyRemoveOffloadProtocol, WdiTlvParseSetRemovePmProtocolOffload,
             WdiTlvCleanupSetRemovePmProtocolOffload, sizeof(WDI_REMOVE_ID_PARAMETERS)),
};

// The handler of a task or property row for a request: set and method
// requests take the row's set handler, queries its query handler.
template <typename Row>
static auto WdiRowHandler(const Row& row, NDIS_REQUEST_TYPE type) -> decltype(row.SetHandler) {
    // Method and set requests share one handler because a row does not tell them apart. A handler
    // that cares must look at the request type itself.
    switch (type) {
    case NdisRequestMethod:
    case NdisRequestSetInformation:
        return row.SetHandler;
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        return row.QueryHandler;
    }
    // Any other request type yields NULL, which both the task runner and the property road test
    // for before they call.
    return NULL;
}

// Usable only once WdiDispatchOidRequest has found the buffer present and at least 16 bytes long
// both ways; nothing is checked again here.
static WDI_MESSAGE_HEADER* WdiRequestHeader(PNDIS_OID_REQUEST request) {
    return (WDI_MESSAGE_HEADER*)request->DATA.METHOD_INFORMATION.InformationBuffer;
}

// Decides which table a message is looked up in, by number and not by searching WdiTaskTable. An
// OID can thus count as a task and still have no row: OID_WDI_TASK_DELETE_PEER_STATE does, and
// WdiProcessTaskCmd then refuses it.
BOOLEAN WdiIsTaskOid(ULONG oid) {
    // The two excluded values lie inside the numeric range of the task OIDs but are not treated as
    // tasks, so they fall through to the property road.
    if (oid >= OID_WDI_TASK_OPEN && oid <= OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE && oid != 0xE4400003u &&
        oid != 0xE4400010u) {
        return TRUE;
    }
    // These task OIDs are named one by one in addition to the range test. A new task needs an
    // entry here if its number falls outside that range, or its messages end up in the property
    // table search.
    return oid == OID_WDI_TASK_CHANGE_OPERATION_MODE || oid == OID_WDI_TASK_DELETE_PEER_STATE ||
           oid == OID_WDI_TASK_ROAM || oid == OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME ||
           oid == OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME;
}

// Success means that no task is pending, so the caller may go on. The row index is read only to
// name the blocking task in the trace, and an index outside the table prints as "?" and is never
// used to read a row.
NDIS_STATUS WdiCheckTaskPending(PADAPTER_BLOCK adapter) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    if (!WdiIsTaskPending(adapter)) return NDIS_STATUS_SUCCESS;
    USHORT row = ReadUShortAcquire(&cb->RowIndex);
    DBG_WARN(DBG_COMP_WDI, "busy: %s pending", row < WDI_TASK_TABLE_ROWS ? WdiTaskTable[row].Name : "?");
    return STATUS_UNSUCCESSFUL;
}

// Does nothing when the buffer already exists, so repeated calls keep the first one. The one
// buffer serves every task row, which is enough because only one task may be pending at a time;
// WdiRunQueuedTask compares its length with the row's ParsedSize before parsing into it.
NDIS_STATUS WdiAllocateOidParamBuffer(PADAPTER_BLOCK adapter) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    if (cb->TaskParamBuffer != NULL) return NDIS_STATUS_SUCCESS;
    NTSTATUS status = KQ_ALLOC(adapter, &cb->TaskParamBuffer, WDI_TASK_PARAM_BUFFER_SIZE, KQ_TAG_WDI_PARAM);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_WDI, "no task parameter buffer");
        // Pointer and length are reset together, so a later call sees an empty slot and tries
        // again, and the runner sees no buffer to parse into.
        cb->TaskParamBuffer = NULL;
        cb->TaskParamBufferLength = 0;
        return status;
    }
    cb->TaskParamBufferLength = WDI_TASK_PARAM_BUFFER_SIZE;
    return NDIS_STATUS_SUCCESS;
}

// Can be called twice or without an earlier allocation, since the pointer is tested and then
// cleared. The stored length goes to the free routine, so it has to stay as it was set at
// allocation until this point.
void WdiFreeOidParamBuffer(PADAPTER_BLOCK adapter) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    if (cb->TaskParamBuffer != NULL) FreeMemoryWithMetaData(cb->TaskParamBuffer, cb->TaskParamBufferLength);
    cb->TaskParamBuffer = NULL;
    cb->TaskParamBufferLength = 0;
}

// Gives the first reason to refuse a request, in a fixed order: removal, port, radio. Abort
// messages never come through here, because the dispatcher takes them out beforehand.
NDIS_STATUS WdiValidateOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    ULONG oid = request->DATA.METHOD_INFORMATION.Oid;
    // Deleting a port and closing the adapter still have to work after removal, as they are the
    // teardown itself. Even these two must pass the port checks below.
    BOOLEAN removalExempt = (oid == OID_WDI_TASK_DELETE_PORT || oid == OID_WDI_TASK_CLOSE);
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED) && !removalExempt) return NDIS_STATUS_ADAPTER_REMOVED;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED) && !removalExempt) return NDIS_STATUS_ADAPTER_REMOVED;
    // The range test must stay ahead of the array access on the next line: a port number equal to
    // KQ_MAX_PORTS would already read past the last slot.
    if (request->PortNumber >= KQ_MAX_PORTS) return NDIS_STATUS_INVALID_DATA;
    if (adapter->Ports[request->PortNumber] == NULL) return STATUS_UNSUCCESSFUL;
    // With the radio off only the two messages that change radio or power state get through;
    // without them the host could not turn the radio on again. A scan sent in that state gets
    // NDIS_STATUS_DOT11_POWER_STATE_INVALID.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF) && oid != OID_WDI_TASK_SET_RADIO_STATE &&
        oid != OID_WDI_SET_POWER_STATE) {
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    return NDIS_STATUS_SUCCESS;
}

// The entry point for a WDI message. The later stages subtract the header size from the input
// length and write through the header without testing either, so they depend on the length check
// made here first.
NDIS_STATUS WdiDispatchOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    auto& m = request->DATA.METHOD_INFORMATION;
    // Every WDI message starts with its 16-byte header, and the header goes
    // back to the host: a shorter buffer is refused before anything reads it.
    if (m.InformationBuffer == NULL || m.InputBufferLength < sizeof(WDI_MESSAGE_HEADER) ||
        m.OutputBufferLength < sizeof(WDI_MESSAGE_HEADER)) {
        DBG_ERROR(DBG_COMP_WDI, "OID 0x%08x: buffer of %u/%u bytes has no WDI header", (unsigned)m.Oid,
                  (unsigned)m.InputBufferLength, (unsigned)m.OutputBufferLength);
        m.BytesNeeded = sizeof(WDI_MESSAGE_HEADER);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Both counts are set before any road is taken, so a value that a handler stores there later
    // is not overwritten. The default answer is the bare 16-byte header.
    m.BytesRead = m.InputBufferLength;
    m.BytesWritten = sizeof(WDI_MESSAGE_HEADER);
    DBG_INFO(DBG_COMP_WDI, "%s (0x%08x) port %u", WdiGetMessageName(m.Oid), (unsigned)m.Oid,
             (unsigned)request->PortNumber);

    // Handled ahead of validation, so a task can still be aborted when the adapter is removed or
    // the radio is off, states in which most other requests are refused.
    if (m.Oid == OID_WDI_ABORT_TASK) {
        NDIS_STATUS status = WdiProcessTaskAbort(adapter, request);
        WdiRequestHeader(request)->Status = status;
        return status;
    }
    NDIS_STATUS status = WdiValidateOidRequest(adapter, request);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_WARN(DBG_COMP_WDI, "OID 0x%08x refused 0x%08x", (unsigned)m.Oid, (unsigned)status);
        return status;
    }
    // For a task the status says only whether it was accepted and started or queued; its outcome
    // is reported separately by a completion event. For a property it is the result itself.
    if (WdiIsTaskOid(m.Oid)) {
        status = WdiProcessTaskCmd(adapter, request);
    } else {
        status = WdiProcessPropertyCmd(adapter, request);
    }
    WdiRequestHeader(request)->Status = status;
    return status;
}

// Refuses a new task while one is pending, then finds its row, records it in the control block and
// starts it. The record must be complete before the start, because the runner is given only the
// port and reads row, sequence and request from the control block.
NDIS_STATUS WdiProcessTaskCmd(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    DBG_FUNC_ENTRY();
    ULONG oid = request->DATA.METHOD_INFORMATION.Oid;
    PPORT_BLOCK port = adapter->Ports[request->PortNumber];
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    if (WdiCheckTaskPending(adapter) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The exchange of NULL for NULL changes nothing and serves as an atomic read. This catches a
    // case the pending test misses: a task aborted before its work item ran is no longer pending,
    // yet its work item is still on the way and would find the next task's record.
    if (InterlockedCompareExchangePointer(&port->PendingRequest, NULL, NULL) != NULL) {
        DBG_WARN(DBG_COMP_WDI, "port %u: a queued task has not started yet", (unsigned)port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    // A task ends a resume early.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_WAKE_RESUME)) WoWLANEndRxRingResume(adapter);
    USHORT row = 0;
    for (; row < WDI_TASK_TABLE_ROWS; ++row) {
        if (WdiTaskTable[row].Oid == oid) break;
    }
    // The loop ends with the index equal to the table size when nothing matched, so this test has
    // to come before the index is recorded.
    if (row == WDI_TASK_TABLE_ROWS) {
        DBG_WARN(DBG_COMP_WDI, "task OID 0x%08x has no row", (unsigned)oid);
        return STATUS_UNSUCCESSFUL;
    }
    NDIS_STATUS status = WdiUpdateCntlBlock(adapter, request, row);
    if (status != NDIS_STATUS_SUCCESS) return status;

    // A direct request runs its task here on the calling thread. The NULL work item tells the
    // runner that neither the port's PendingRequest slot nor the run counter was used. The
    // handler's own result is not returned, as it reaches the host through the completion event.
    if (WdiIsDirectRequest(request)) {
        WdiProcessQueuedTask(port, NULL);
        DBG_FUNC_EXIT(0);
        return NDIS_STATUS_SUCCESS;
    }
    // Counted before queueing, because the work item may run and decrement on another processor
    // before the queue call returns. If queueing fails no work item will do so, and the count is
    // taken back below.
    InterlockedIncrement(&adapter->Wdi.QueuedTaskRuns);
    status = NdisCommonQueuePortWorkItem(adapter, port, &adapter->Wdi.TaskCb.SavedRequest, WdiProcessQueuedTask);
    if (!NT_SUCCESS(status)) InterlockedDecrement(&adapter->Wdi.QueuedTaskRuns);
    DBG_FUNC_EXIT(status);
    return status;
}

// Lets a caller wait until no queued task is still running. It sleeps, so it must be called at
// PASSIVE_LEVEL with no spin lock held. It polls up to 10000 times with 1000 microseconds each,
// about ten seconds, and then returns with only an error trace, so a return does not prove that
// the counter reached zero.
void WdiWaitQueuedTaskRuns(PADAPTER_BLOCK adapter) {
    // Ten seconds is the host's own limit for a request.
    for (ULONG i = 0; i < 10000 && ReadNoFence(&adapter->Wdi.QueuedTaskRuns) != 0; ++i) NdisMSleep(1000);
    if (ReadNoFence(&adapter->Wdi.QueuedTaskRuns) != 0) DBG_ERROR(DBG_COMP_WDI, "a task work item never finished");
}

// Runs a task handler between MlmeActionEnter and MlmeActionLeave. The task runs whether or not
// the gate was entered, and the gate is left only if this call entered it, which keeps enter and
// leave paired.
NDIS_STATUS WdiRunGated(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request,
                        NDIS_STATUS (*task)(PADAPTER_BLOCK, PNDIS_OID_REQUEST)) {
    BOOLEAN gated = MlmeActionEnter(adapter);
    NDIS_STATUS status = task(adapter, request);
    if (gated) MlmeActionLeave(adapter);
    return status;
}

static void WdiRunQueuedTask(PPORT_BLOCK port, BOOLEAN fromWorkItem);

void KQ_API WdiProcessQueuedTask(PVOID context, NDIS_HANDLE workItem) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL) {
        DBG_ERROR(DBG_COMP_WDI, "no port");
        return;
    }
    // Read before the run so that the decrement afterwards needs nothing from the port block,
    // which matters when the task that ran was OID_WDI_TASK_DELETE_PORT.
    PADAPTER_BLOCK adapter = port->Adapter;
    // Called from the port's work item (workItem set) or inline for a
    // direct request (NULL).
    WdiRunQueuedTask(port, workItem != NULL);
    // Comes last, after the runner has finished with the control block and the parameter buffer,
    // since WdiWaitQueuedTaskRuns takes zero to mean that. Inline runs were never counted and so
    // are not taken off.
    if (workItem != NULL) InterlockedDecrement(&adapter->Wdi.QueuedTaskRuns);
}

// Gives the message copy a task's runner held back to the record when the
// record is still that task's, or frees it when the task ended meanwhile.
static void WdiReturnMessageCopy(PADAPTER_BLOCK adapter, ULONG sequence, PUCHAR message, ULONG messageLength) {
    if (message == NULL) return;
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    BOOLEAN ours = FALSE;
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    // The sequence tells two tasks apart even when they have the same OID. If the runner started
    // with sequence 7 and the record now holds 8, the copy belongs to a finished task and is freed
    // below instead of being attached to the new one.
    if (cb->Sequence == sequence && cb->Valid != 0) {
        // Lock order is IndicationLock first, then CntlBlockLock, the same as in WdiRunQueuedTask;
        // taking them the other way round elsewhere could deadlock. The Dpr form is right here
        // because the outer lock has already raised the processor to DISPATCH_LEVEL.
        NdisDprAcquireSpinLock(&adapter->Wdi.CntlBlockLock);
        // A copy already in the record is left alone, since overwriting the pointer would lose
        // that memory. Ours is then freed.
        if (cb->MessageCopy == NULL) {
            cb->MessageCopy = message;
            cb->MessageCopyLength = messageLength;
            ours = TRUE;
        }
        NdisDprReleaseSpinLock(&adapter->Wdi.CntlBlockLock);
    }
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    // The free happens after both locks are dropped, and exactly one owner remains: either the
    // record or nobody.
    if (!ours) FreeMemoryWithMetaData(message, messageLength);
}

// Runs the recorded task in steps: snapshot the record under the lock, parse the TLVs into the
// shared buffer, call the handler, hand back the message copy, clean up. The handler's return
// value is ignored, so a handler must complete its task through the event functions, at once or
// later, or the task stays pending and blocks the next one.
static void WdiRunQueuedTask(PPORT_BLOCK port, BOOLEAN fromWorkItem) {
    PADAPTER_BLOCK adapter = port->Adapter;
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    // Empties the slot that makes WdiProcessTaskCmd refuse new tasks. It is done even if the task
    // turns out to be dead, otherwise the port would refuse every later task.
    if (fromWorkItem) InterlockedExchangePointer(&port->PendingRequest, NULL);
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    // Row and sequence are taken under the same lock hold as the live test, so all of them
    // describe one task. The sequence is what later shows whether the record still belongs to this
    // run.
    USHORT rowIndex = cb->RowIndex;
    ULONG sequence = cb->Sequence;
    // A task the host aborted while it waited for its work item has been
    // completed already: it must not start now.
    BOOLEAN live = cb->Pending != 0 && cb->Valid != 0 && cb->Aborted == 0;
    // The handler works on its own copy of the request, and the runner holds
    // the message copy while it runs: a completion from another thread (the
    // machine's end, a removal) may clear the record meanwhile.
    NDIS_OID_REQUEST request;
    PUCHAR message = NULL;
    ULONG messageLength = 0;
    if (live) {
        MemoryCopy(&request, &cb->SavedRequest, sizeof(request));
        NdisDprAcquireSpinLock(&adapter->Wdi.CntlBlockLock);
        // Ownership moves from the record to this function: with the pointer cleared, a completion
        // on another thread cannot free the bytes while the handler reads them. Once the handler
        // is looked up, every exit has to go through WdiReturnMessageCopy.
        message = cb->MessageCopy;
        messageLength = cb->MessageCopyLength;
        cb->MessageCopy = NULL;
        cb->MessageCopyLength = 0;
        NdisDprReleaseSpinLock(&adapter->Wdi.CntlBlockLock);
    }
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    if (rowIndex >= WDI_TASK_TABLE_ROWS) {
        DBG_WARN(DBG_COMP_WDI, "no pending task to run");
        return;
    }
    // Nothing was taken from the record in this case, so there is no message copy to give back.
    if (!live) {
        DBG_WARN(DBG_COMP_WDI, "%s ended before it ran; not started", WdiTaskTable[rowIndex].Name);
        return;
    }
    const WDI_TASK_ROW& row = WdiTaskTable[rowIndex];
    PNDIS_OID_REQUEST saved = &request;
    WDI_TASK_HANDLER* handler = WdiRowHandler(row, saved->RequestType);
    if (handler == NULL) {
        DBG_WARN(DBG_COMP_WDI, "%s: no handler for request type %u", row.Name, (unsigned)saved->RequestType);
        WdiReturnMessageCopy(adapter, sequence, message, messageLength);
        return;
    }
    ULONG copyLength = saved->DATA.METHOD_INFORMATION.InputBufferLength;
    // The length test also protects the subtraction below, which is unsigned: 20 input bytes leave
    // 4 bytes of TLVs, while 12 would wrap to a huge length. Rows without a parser skip the block
    // and go straight to their handler.
    if (row.Parse != NULL && cb->TaskParamBuffer != NULL && cb->TaskParamBufferLength >= row.ParsedSize &&
        saved->DATA.METHOD_INFORMATION.InformationBuffer != NULL && copyLength >= sizeof(WDI_MESSAGE_HEADER)) {
        // The buffer still holds the previous task's parameters. Clearing it makes fields whose
        // TLV is absent read as zero rather than as old values.
        MemoryZero(cb->TaskParamBuffer, cb->TaskParamBufferLength);
        NDIS_STATUS parse = row.Parse(copyLength - (ULONG)sizeof(WDI_MESSAGE_HEADER),
                                      (const UCHAR*)saved->DATA.METHOD_INFORMATION.InformationBuffer +
                                          sizeof(WDI_MESSAGE_HEADER),
                                      &adapter->Wdi.TlvContext, cb->TaskParamBuffer);
        if (parse != NDIS_STATUS_SUCCESS) {
            // The task stays pending until the host aborts it.
            DBG_ERROR(DBG_COMP_WDI, "%s: TLVs did not parse (0x%08x)", row.Name, (unsigned)parse);
            WdiReturnMessageCopy(adapter, sequence, message, messageLength);
            return;
        }
    }
    (void)handler(adapter, saved);
    // If the handler has already completed the task, the record is no longer valid or has a new
    // sequence, and this call frees the copy. If the task goes on in the background, the record
    // gets the copy back and keeps it for later steps.
    WdiReturnMessageCopy(adapter, sequence, message, messageLength);
    if (row.Cleanup != NULL && cb->TaskParamBuffer != NULL) {
        // A handler that completed its task at once may already have let the
        // host record the next one, whose parameters then fill the buffer:
        // clean up only while the record is still ours (our parser attaches
        // nothing, so a skipped cleanup leaks nothing).
        NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
        if (cb->Sequence == sequence && cb->Valid) row.Cleanup(cb->TaskParamBuffer);
        NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    }
}

// Runs a get or set property synchronously and returns the handler's status. Unlike a task it
// leaves no record behind, and its parameter buffer lives only for this call.
NDIS_STATUS WdiProcessPropertyCmd(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    DBG_FUNC_ENTRY();
    ULONG oid = request->DATA.METHOD_INFORMATION.Oid;
    ULONG i = 0;
    for (; i < WDI_PROPERTY_TABLE_ROWS; ++i) {
        if (WdiPropertyTable[i].Oid == oid) break;
    }
    if (i == WDI_PROPERTY_TABLE_ROWS) {
        DBG_WARN(DBG_COMP_WDI, "OID 0x%08x has no property row", (unsigned)oid);
        return STATUS_UNSUCCESSFUL;
    }
    const WDI_PROPERTY_ROW& row = WdiPropertyTable[i];
    // The flag is tested first, so rows with 0 never look at the task state and can be served in
    // the middle of a scan or connect.
    if (row.RefusedWhileTaskPending && WdiCheckTaskPending(adapter) != NDIS_STATUS_SUCCESS) {
        DBG_WARN(DBG_COMP_WDI, "%s refused while a task is pending", row.Name);
        return STATUS_UNSUCCESSFUL;
    }
    WDI_PROPERTY_HANDLER* handler = WdiRowHandler(row, request->RequestType);
    if (handler == NULL) {
        DBG_WARN(DBG_COMP_WDI, "%s: no handler for request type %u", row.Name, (unsigned)request->RequestType);
        return NDIS_STATUS_SUCCESS;
    }
    // Properties can arrive on the ordinary and the direct entry at the same
    // time, so each parses into a buffer of its own rather than one shared
    // per adapter.
    PUCHAR params = NULL;
    // Rows without a parser, such as OID_WDI_GET_STATISTICS, allocate nothing, and their handler
    // finds NULL in the reserved slot.
    if (row.Parse != NULL && row.ParsedSize != 0) {
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &params, row.ParsedSize, KQ_TAG_WDI_PARAM))) {
            DBG_ERROR(DBG_COMP_WDI, "%s: no parameter buffer, handler runs unparsed", row.Name);
            params = NULL;
        }
    }
    auto& m = request->DATA.METHOD_INFORMATION;
    if (params != NULL) {
        // The subtraction relies on the dispatcher having refused inputs shorter than the header:
        // 40 input bytes give the parser 24, starting right after the header.
        NDIS_STATUS parse = row.Parse(m.InputBufferLength - (ULONG)sizeof(WDI_MESSAGE_HEADER),
                                      (const UCHAR*)m.InformationBuffer + sizeof(WDI_MESSAGE_HEADER),
                                      &adapter->Wdi.TlvContext, params);
        if (parse != NDIS_STATUS_SUCCESS) {
            DBG_ERROR(DBG_COMP_WDI, "%s: TLVs did not parse (0x%08x)", row.Name, (unsigned)parse);
            FreeMemoryWithMetaData(params, row.ParsedSize);
            return parse;
        }
    }
    // The parsed parameters travel to the handler in the request's second
    // miniport-reserved slot.
    request->MiniportReserved[1] = params;
    NDIS_STATUS status = handler(adapter, request);
    // Cleared before the buffer is freed, so the request does not go back to its owner with a
    // pointer to released memory.
    request->MiniportReserved[1] = NULL;
    if (params != NULL) {
        // Cleanup reads the parsed structure, so it has to run before the free.
        if (row.Cleanup != NULL) row.Cleanup(params);
        FreeMemoryWithMetaData(params, row.ParsedSize);
    }
    DBG_FUNC_EXIT(status);
    return status;
}

// Reads which task the host wants to end and passes it to WdiTaskAbort. The host gets success in
// every case, including an abort that names no pending task or arrives after the task has
// completed.
NDIS_STATUS WdiProcessTaskAbort(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    DBG_FUNC_ENTRY();
    // Parsed into a record of this call (never a buffer shared with
    // concurrent properties).  A failed parse leaves zeros, which match no task.
    WDI_ABORT_TASK_PARAMETERS abort;
    MemoryZero(&abort, sizeof(abort));
    auto& m = request->DATA.METHOD_INFORMATION;
    if (WdiTlvParseAbortTask(m.InputBufferLength - (ULONG)sizeof(WDI_MESSAGE_HEADER),
                             (const UCHAR*)m.InformationBuffer + sizeof(WDI_MESSAGE_HEADER), &adapter->Wdi.TlvContext,
                             &abort) != NDIS_STATUS_SUCCESS) {
        // A parser that fails half way may have filled some fields already. Zeroing again keeps a
        // partly read OID from aborting a task.
        MemoryZero(&abort, sizeof(abort));
    }
    (void)WdiTaskAbort(adapter, request, &abort);
    WdiTlvCleanupAbortTask(&abort);
    DBG_FUNC_EXIT(0);
    return NDIS_STATUS_SUCCESS;
}

// Accepts an abort only if a task is pending and it is the named one. The answer can be out of
// date as soon as the lock is released, so WdiTaskAbort tests again before it marks the record.
NDIS_STATUS WdiAbortTaskSanityCheck(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, ULONG targetOid) {
    KQ_UNUSED(request);
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    // A snapshot under the lock: the task may be completing on another
    // thread while the host aborts it.
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    BOOLEAN pending = cb->Pending != 0 && cb->Valid != 0;
    ULONG pendingOid = cb->PendingOid;
    USHORT row = cb->RowIndex;
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    if (!pending) {
        DBG_WARN(DBG_COMP_WDI, "abort of 0x%08x: no task pending", (unsigned)targetOid);
        return STATUS_UNSUCCESSFUL;
    }
    // An abort naming OID_WDI_TASK_SCAN while a connect is pending ends here, and the connect
    // carries on untouched.
    if (pendingOid != targetOid) {
        DBG_WARN(DBG_COMP_WDI, "abort of 0x%08x while %s is pending", (unsigned)targetOid,
                 row < WDI_TASK_TABLE_ROWS ? WdiTaskTable[row].Name : "?");
        return STATUS_UNSUCCESSFUL;
    }
    // More than a check: for the two scanning tasks it raises both scan flags before the abort
    // itself runs. Calling this function just to ask whether a task is pending would therefore
    // change adapter state.
    if (targetOid == OID_WDI_TASK_SCAN || targetOid == OID_WDI_TASK_P2P_DISCOVER) {
        AdapterFlagSet(adapter, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN);
    }
    return NDIS_STATUS_SUCCESS;
}

// Ends the pending task in three steps: mark it aborted, undo what it started on the radio, then
// complete it directly or through the row's abort handler. The mark comes first so that a task
// still waiting for its work item cannot start while the rest is under way.
NDIS_STATUS WdiTaskAbort(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, const WDI_ABORT_TASK_PARAMETERS* abort) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    ULONG targetOid = abort->Cancel.OriginalTaskOid;
    NDIS_STATUS status = WdiAbortTaskSanityCheck(adapter, request, targetOid);
    if (status != NDIS_STATUS_SUCCESS) return status;
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    USHORT rowIndex = cb->RowIndex;
    // Repeats the test of the sanity check, because the task may have completed after that check
    // released the lock. Test and mark share one lock hold, so the mark cannot land on a different
    // task.
    BOOLEAN stillOurs = cb->Pending != 0 && cb->PendingOid == targetOid;
    if (stillOurs) cb->Aborted = 1;
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    if (!stillOurs || rowIndex >= WDI_TASK_TABLE_ROWS) return NDIS_STATUS_SUCCESS;   // completed meanwhile
    const WDI_TASK_ROW& row = WdiTaskTable[rowIndex];
    // Only a connect that is still in its scanning phase needs this. A failed cancel is traced but
    // does not stop the abort, since the host still waits for the task's completion.
    if (targetOid == OID_WDI_TASK_CONNECT && AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
        // The connect's scan stops in the firmware too.
        NTSTATUS cancel = KqCmdSendAbortScan(adapter);
        if (!NT_SUCCESS(cancel)) DBG_WARN(DBG_COMP_WDI, "scan cancel of the aborted connect: 0x%08x", (unsigned)cancel);
        AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING);
    }
    const BOOLEAN actionSend =
        targetOid == OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME || targetOid == OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME;
    // A frame still waiting for its channel must not go out when the grant
    // comes after the abort.
    if (actionSend && port != NULL) MlmeDropHeldActionFrame(adapter, port);
    // Only when the channel was actually granted is there something to give back. Both timers are
    // cancelled before the release is sent, so that neither is left running for a frame that has
    // been dropped.
    if (actionSend && adapter->FwEvent.Grant.GrantFlag.Load() == 1 && port != NULL) {
        // The frame will not be sent: the channel it waited on goes back.
        PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_CHANNEL_SWITCH_TIMEOUT], NULL);
        PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_P2P_PUBLIC_ACTION_SEND], NULL);
        NTSTATUS release = KqCmdChPrivilage(adapter, port, adapter->FwEvent.Grant.ReleaseChannel, 1, 0, 0, NULL, 0, 0);
        if (!NT_SUCCESS(release)) {
            DBG_WARN(DBG_COMP_WDI, "channel release of the aborted action frame: 0x%08x", (unsigned)release);
        }
    }
    // Changes the caller's request in place: the OID becomes that of the aborted task, for example
    // OID_WDI_TASK_SCAN in place of OID_WDI_ABORT_TASK, and the output length shrinks to the
    // 16-byte header. Code that runs after this must not expect to read the abort OID from it.
    request->DATA.METHOD_INFORMATION.Oid = targetOid;
    request->DATA.METHOD_INFORMATION.OutputBufferLength = sizeof(WDI_MESSAGE_HEADER);
    // Tested once more because the task may have completed on another thread while the firmware
    // commands above were sent; it must not be completed twice.
    if (WdiIsTaskPending(adapter)) {
        // Among the table's rows only scan and P2P discover have an abort handler, which then has
        // to see to the completion itself. The others are completed right here with the row's own
        // completion status, and so are those two when the adapter is going away.
        if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_REMOVED) || row.AbortHandler == NULL) {
            WdiEventCompletePendingTask(adapter, (NDIS_STATUS)row.CompletionStatus, NDIS_STATUS_SUCCESS);
        } else {
            (void)row.AbortHandler(adapter, port);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- handlers of work not built yet ------------------------------------------------------
NDIS_STATUS WdiTaskNotYetSupported(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    KQ_UNUSED(request);
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    USHORT rowIndex = ReadUShortAcquire(&cb->RowIndex);
    if (rowIndex >= WDI_TASK_TABLE_ROWS) return STATUS_UNSUCCESSFUL;
    const WDI_TASK_ROW& row = WdiTaskTable[rowIndex];
    DBG_WARN(DBG_COMP_WDI, "%s is not supported yet", row.Name);
    // What the real handler does when its task starts: a new task may be
    // indicated once more.
    WdiEventClearCompletionMark(adapter, row.Oid);
    WdiEventCompletePendingTask(adapter, (NDIS_STATUS)row.CompletionStatus, NDIS_STATUS_NOT_SUPPORTED);
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Drops the two scan flags, which WdiAbortTaskSanityCheck raises for scanning tasks, before
// completing the task. The order matters: once the completion is out the host may send its next
// task, which should not find them still set.
NDIS_STATUS WdiTaskAbortNotYetSupported(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN);
    WdiEventCompletePendingTask(adapter, (NDIS_STATUS)WdiGetPendingTaskCompletionStatus(adapter), NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
}

// Draws a token for the request's port, encodes it as a TLV in a small stack buffer and copies the
// bytes into the host's buffer. The token is drawn first, so a failed encoding returns early with
// that token already taken from the generator.
NDIS_STATUS WdiPropertyGetNextActionFrameDialogToken(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    WDI_NEXT_DIALOG_TOKEN_REPLY reply;
    reply.DialogToken = NdisWdiGenerateActionDialogToken(port);
    UCHAR tlvs[8];
    ULONG written = 0;
    NDIS_STATUS status = WdiTlvGenerateNextDialogTokenReply(&reply, &adapter->Wdi.TlvContext, tlvs, sizeof(tlvs),
                                                            &written);
    if (status != NDIS_STATUS_SUCCESS) return status;
    return WdiEventCopyToOidBuffer(adapter, request, tlvs, written);
}
