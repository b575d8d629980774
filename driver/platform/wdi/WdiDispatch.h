// WDI message dispatch: validation, the abort, task and property roads, and
// the constant task and property tables.  WdiDispatchOidRequest is the only
// entry (from NdisCommonProcessOidRequest), at PASSIVE_LEVEL for ordinary
// requests and up to DISPATCH_LEVEL for direct ones.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

typedef NDIS_STATUS WDI_TASK_HANDLER(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
typedef NDIS_STATUS WDI_TASK_ABORT_HANDLER(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
typedef NDIS_STATUS WDI_PROPERTY_HANDLER(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

typedef struct _WDI_TASK_ROW {
    ULONG Oid;
    char Name[64];
    WDI_TASK_HANDLER* QueryHandler;        // always NULL
    WDI_TASK_HANDLER* SetHandler;
    WDI_TASK_ABORT_HANDLER* AbortHandler;
    ULONG CompletionStatus;
    PWDI_TLV_PARSE_ROUTINE Parse;
    PWDI_TLV_CLEANUP_ROUTINE Cleanup;
    ULONG ParsedSize;
} WDI_TASK_ROW;

typedef struct _WDI_PROPERTY_ROW {
    ULONG Oid;
    char Name[64];
    UCHAR RefusedWhileTaskPending;
    WDI_PROPERTY_HANDLER* QueryHandler;    // always NULL
    WDI_PROPERTY_HANDLER* SetHandler;
    PWDI_TLV_PARSE_ROUTINE Parse;
    PWDI_TLV_CLEANUP_ROUTINE Cleanup;
    ULONG ParsedSize;
} WDI_PROPERTY_ROW;

#define WDI_TASK_TABLE_ROWS 20u
#define WDI_PROPERTY_TABLE_ROWS 26u
#define WDI_TASK_PARAM_BUFFER_SIZE 416u
#define WDI_PROPERTY_PARAM_BUFFER_SIZE 4208u

extern const WDI_TASK_ROW WdiTaskTable[WDI_TASK_TABLE_ROWS];
extern const WDI_PROPERTY_ROW WdiPropertyTable[WDI_PROPERTY_TABLE_ROWS];

KQ_NODISCARD NDIS_STATUS WdiDispatchOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
KQ_NODISCARD NDIS_STATUS WdiValidateOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
KQ_NODISCARD NDIS_STATUS WdiProcessTaskCmd(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_IO_WORKITEM_FUNCTION WdiProcessQueuedTask;   // context: the port
KQ_NODISCARD NDIS_STATUS WdiProcessPropertyCmd(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiProcessTaskAbort(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskAbort(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, const WDI_ABORT_TASK_PARAMETERS* abort);
NDIS_STATUS WdiAbortTaskSanityCheck(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, ULONG targetOid);
NDIS_STATUS WdiCheckTaskPending(PADAPTER_BLOCK adapter);
BOOLEAN WdiIsTaskOid(ULONG oid);
// Waits (PASSIVE_LEVEL, bounded) until no task work item is queued or
// running, so teardown never frees what a task run still uses.
void WdiWaitQueuedTaskRuns(PADAPTER_BLOCK adapter);
// Runs a task handler as one machine action (under the MLME action gate):
// for the tasks that change what the machines read and write.
NDIS_STATUS WdiRunGated(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request,
                        NDIS_STATUS (*task)(PADAPTER_BLOCK, PNDIS_OID_REQUEST));
KQ_NODISCARD NDIS_STATUS WdiAllocateOidParamBuffer(PADAPTER_BLOCK adapter);
void WdiFreeOidParamBuffer(PADAPTER_BLOCK adapter);

// Handlers of tasks whose component is not built yet: the task completes at
// once with its row's completion status and header status
// NDIS_STATUS_NOT_SUPPORTED.
NDIS_STATUS WdiTaskNotYetSupported(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskAbortNotYetSupported(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// Properties served here.
NDIS_STATUS WdiPropertyGetNextActionFrameDialogToken(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
