// The WDI message format and our own WDI TLV parser/generator: the 16-byte
// message header, the TLV context, and one parse, cleanup and generate
// routine per message we handle, over parsed records that the caller owns.
//
// Wire format (little-endian, packed):
//   message  = WDI_MESSAGE_HEADER, then TLVs
//   TLV      = type (u16), length (u16), value (length bytes)
// A container TLV's value is itself a TLV stream.  Unknown TLV types are
// skipped, extra bytes at the end of a known fixed-size value are skipped,
// and every length is checked against the bytes that remain before it is
// read.  TLV ids: os/wdi_ids.h (generated from the WDI reference tables).
//
// Implemented by os/src/wdi_tlv.cpp.  Parsed records hold their arrays
// inline, except the pointed-to lists of WdiTlvListRef and
// WdiTlvRepeatedContainerRef fields, which the parser allocates and the
// cleanup frees.
#pragma once

#include "os/ndis.h"
#include "os/wdi_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

KQ_PACK_BEGIN
typedef struct _WDI_MESSAGE_HEADER {
    USHORT PortId;
    USHORT Reserved;
    NDIS_STATUS Status;
    ULONG TransactionId;
    ULONG IhvSpecificId;
} WDI_MESSAGE_HEADER, *PWDI_MESSAGE_HEADER;

typedef struct _WDI_TLV_HEADER {
    USHORT Type;
    USHORT Length;
} WDI_TLV_HEADER;
KQ_PACK_END
static_assert(sizeof(WDI_MESSAGE_HEADER) == 16, "WDI message header is 16 bytes");
static_assert(KQ_FIELD_OFFSET(WDI_MESSAGE_HEADER, Status) == 4, "header status at 4");
static_assert(KQ_FIELD_OFFSET(WDI_MESSAGE_HEADER, TransactionId) == 8, "transaction id at 8");
static_assert(KQ_FIELD_OFFSET(WDI_MESSAGE_HEADER, IhvSpecificId) == 12, "IHV id at 12");
static_assert(sizeof(WDI_TLV_HEADER) == 4, "TLV header is 4 bytes");

#define WDI_PORT_ANY 0xFFFFu
#define WDI_VERSION_LATEST 0x00010109u

// Handed to every parse and generate call.
typedef struct _WDI_TLV_CONTEXT {
    ULONG64 AllocationContext;   // always 0
    ULONG PeerVersion;           // the WDI version the host announced
    ULONG Reserved;
} WDI_TLV_CONTEXT, *PWDI_TLV_CONTEXT;
static_assert(sizeof(WDI_TLV_CONTEXT) == 16, "TLV context");

// ---- the table-driven engine ---------------------------------------------------------
// One field of a parsed record, fed by one TLV type.
typedef enum _WDI_TLV_FIELD_KIND {
    WdiTlvFixed = 1,           // one value of exactly Size bytes; longer values: the tail is skipped
    WdiTlvBytes = 2,           // a byte list of up to Size bytes; ULONG length at CountOffset
    WdiTlvRepeated = 3,        // the TLV may appear up to MaxCount times, each a Size-byte value
    WdiTlvList = 4,            // one TLV holding up to MaxCount elements of Size bytes
    WdiTlvContainer = 5,       // a nested stream parsed with Children into a Size-byte record
    WdiTlvRepeatedContainer = 6,
    // A fixed TLV whose value is the packed concatenation of the pieces that
    // Children lists (each piece a WdiTlvFixed field: offset and size in the
    // Size-byte record struct at Offset); the record keeps its natural
    // alignment, the wire has none.
    WdiTlvStruct = 7,
    // One TLV holding a list of elements that a WDI_TLV_LIST_REF at Offset
    // points to: Size is the element's record size, Children (optional) the
    // element's pieces as for WdiTlvStruct (NULL: Size raw bytes a element),
    // MaxCount the most elements accepted (0: as many as the TLV holds).
    WdiTlvListRef = 8,
    // A container TLV that may repeat; the WDI_TLV_LIST_REF at Offset points
    // to the Size-byte child records parsed with Children.
    WdiTlvRepeatedContainerRef = 9,
} WDI_TLV_FIELD_KIND;

// A list the record points to.  The parser allocates the elements (and sets
// OwnsMemory); WdiTlvCleanupMessage frees what the parser allocated.  Records
// filled by their owner (the driver) keep their own memory and are never
// passed to the cleanup.
typedef struct _WDI_TLV_LIST_REF {
    ULONG ElementCount;
    PVOID Elements;
    UCHAR OwnsMemory;
} WDI_TLV_LIST_REF;
static_assert(sizeof(void*) != 8 || sizeof(WDI_TLV_LIST_REF) == 24, "list reference: count, pointer, owned flag");

struct _WDI_TLV_MESSAGE;
typedef struct _WDI_TLV_FIELD {
    USHORT Type;
    UCHAR Kind;                // WDI_TLV_FIELD_KIND
    UCHAR Required;            // 1: the message is refused without it
    ULONG Offset;              // of the value (or the first element) in the record
    ULONG Size;                // value size, byte capacity, element size or child record size
    ULONG MaxCount;            // repeated and list fields
    ULONG CountOffset;         // ULONG element count / byte length; unused for fixed fields
    LONG PresentOffset;        // byte that records presence of an optional field, -1 none
    UCHAR PresentMask;
    const struct _WDI_TLV_MESSAGE* Children;
} WDI_TLV_FIELD;

typedef struct _WDI_TLV_MESSAGE {
    const char* Name;
    const WDI_TLV_FIELD* Fields;
    ULONG FieldCount;
    ULONG RecordSize;
} WDI_TLV_MESSAGE;

// Parses `length` bytes of TLVs (the bytes after the message header) into the
// zeroed record.  NDIS_STATUS_SUCCESS, or: NDIS_STATUS_BUFFER_OVERFLOW for a
// TLV whose length runs past its stream, NDIS_STATUS_INVALID_DATA for a value
// of the wrong size, a duplicate single TLV, too many elements or a bad list
// length, NDIS_STATUS_FILE_NOT_FOUND for a missing required TLV,
// NDIS_STATUS_INVALID_PARAMETER for a missing context or record.
NDIS_STATUS KQ_API WdiTlvParseMessage(const WDI_TLV_MESSAGE* message, ULONG length, const UCHAR* buffer,
                                      PWDI_TLV_CONTEXT context, PVOID record);
// Writes the record as TLVs into buffer (capacity bytes); *written receives the
// bytes needed.  NDIS_STATUS_BUFFER_OVERFLOW when they do not fit (nothing
// useful is left in the buffer) or a value exceeds 0xFFFF bytes.
NDIS_STATUS KQ_API WdiTlvGenerateMessage(const WDI_TLV_MESSAGE* message, const VOID* record,
                                         PWDI_TLV_CONTEXT context, PUCHAR buffer, ULONG capacity,
                                         PULONG written);
// Frees the lists the parser allocated (a failed parse has already freed
// its own) and zeroes the record.
void KQ_API WdiTlvCleanupMessage(const WDI_TLV_MESSAGE* message, PVOID record);

typedef NDIS_STATUS KQ_API WDI_TLV_PARSE_ROUTINE(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                 PVOID parsed);
typedef void KQ_API WDI_TLV_CLEANUP_ROUTINE(PVOID parsed);
typedef WDI_TLV_PARSE_ROUTINE* PWDI_TLV_PARSE_ROUTINE;
typedef WDI_TLV_CLEANUP_ROUTINE* PWDI_TLV_CLEANUP_ROUTINE;

// ---- wire records of single TLVs (packed, as the reference lays them out) ---------------
KQ_PACK_BEGIN
typedef struct _WDI_MAC_ADDRESS {
    UCHAR Address[6];
} WDI_MAC_ADDRESS;
typedef struct _WDI_CANCEL_PARAMETERS {        // WDI_TLV_CANCEL_PARAMETERS
    ULONG OriginalTaskOid;
    ULONG OriginalTransactionId;
    USHORT OriginalPortId;
} WDI_CANCEL_PARAMETERS;
typedef struct _WDI_CREATE_PORT_PARAMETERS {   // WDI_TLV_CREATE_PORT_PARAMETERS
    USHORT OpModeMask;
    ULONG NdisPortNumber;
} WDI_CREATE_PORT_PARAMETERS;
typedef struct _WDI_DISCONNECT_PARAMETERS {    // WDI_TLV_DISCONNECT_PARAMETERS
    WDI_MAC_ADDRESS PeerMacAddress;
    USHORT Dot11ReasonCode;
} WDI_DISCONNECT_PARAMETERS;
typedef struct _WDI_PORT_ATTRIBUTES {          // WDI_TLV_PORT_ATTRIBUTES
    WDI_MAC_ADDRESS MacAddress;
    USHORT PortNumber;
} WDI_PORT_ATTRIBUTES;
typedef struct _WDI_RADIO_STATE {              // WDI_TLV_RADIO_STATE
    UCHAR HardwareRadioState;
    UCHAR SoftwareRadioState;
} WDI_RADIO_STATE;
typedef struct _WDI_TKIP_MIC_FAILURE_INFO {    // WDI_TLV_TKIP_MIC_FAILURE_INFO
    UCHAR IsDefaultKeyFailure;
    ULONG KeyIndex;
    WDI_MAC_ADDRESS PeerMacAddress;
} WDI_TKIP_MIC_FAILURE_INFO;
KQ_PACK_END
static_assert(sizeof(WDI_TKIP_MIC_FAILURE_INFO) == 11, "TKIP MIC failure info");
static_assert(sizeof(WDI_CANCEL_PARAMETERS) == 10, "cancel parameters");
static_assert(sizeof(WDI_CREATE_PORT_PARAMETERS) == 6, "create-port parameters");
static_assert(sizeof(WDI_DISCONNECT_PARAMETERS) == 8, "disconnect parameters");
static_assert(sizeof(WDI_PORT_ATTRIBUTES) == 8, "port attributes");
static_assert(sizeof(WDI_RADIO_STATE) == 2, "radio state");

// ---- parsed records of the messages (sizes as the driver's tables give them) ----------
// OID_WDI_ABORT_TASK
typedef struct _WDI_ABORT_TASK_PARAMETERS {
    WDI_CANCEL_PARAMETERS Cancel;
    UCHAR Reserved[2];
} WDI_ABORT_TASK_PARAMETERS;
static_assert(sizeof(WDI_ABORT_TASK_PARAMETERS) == 12, "abort parameters: 12 bytes");

// OID_WDI_TASK_CREATE_PORT
#define WDI_CREATE_PORT_PRESENT_MAC 0x01u
typedef struct _WDI_TASK_CREATE_PORT_PARAMETERS {
    ULONG Present;                         // bit 0: MAC address given
    WDI_CREATE_PORT_PARAMETERS Parameters;
    WDI_MAC_ADDRESS MacAddress;
    UCHAR Reserved[4];
} WDI_TASK_CREATE_PORT_PARAMETERS;
static_assert(sizeof(WDI_TASK_CREATE_PORT_PARAMETERS) == 20, "create-port parameters: 20 bytes");

// OID_WDI_TASK_DELETE_PORT
typedef struct _WDI_TASK_DELETE_PORT_PARAMETERS {
    USHORT PortNumber;
} WDI_TASK_DELETE_PORT_PARAMETERS;
static_assert(sizeof(WDI_TASK_DELETE_PORT_PARAMETERS) == 2, "delete-port parameters: 2 bytes");

// OID_WDI_TASK_DOT11_RESET
#define WDI_DOT11_RESET_PRESENT_MAC 0x01u
typedef struct _WDI_TASK_DOT11_RESET_PARAMETERS {
    ULONG Present;                         // bit 0: configured MAC address given
    UCHAR SetDefaultMib;
    WDI_MAC_ADDRESS ConfiguredMacAddress;
    UCHAR Reserved;
} WDI_TASK_DOT11_RESET_PARAMETERS;
static_assert(sizeof(WDI_TASK_DOT11_RESET_PARAMETERS) == 12, "dot11-reset parameters: 12 bytes");

// OID_WDI_TASK_CHANGE_OPERATION_MODE
typedef struct _WDI_TASK_CHANGE_OPERATION_MODE_PARAMETERS {
    ULONG OperationMode;
} WDI_TASK_CHANGE_OPERATION_MODE_PARAMETERS;
static_assert(sizeof(WDI_TASK_CHANGE_OPERATION_MODE_PARAMETERS) == 4, "operation-mode parameters: 4 bytes");

// OID_WDI_TASK_SET_RADIO_STATE
typedef struct _WDI_TASK_SET_RADIO_STATE_PARAMETERS {
    UCHAR DesiredRadioState;
} WDI_TASK_SET_RADIO_STATE_PARAMETERS;
static_assert(sizeof(WDI_TASK_SET_RADIO_STATE_PARAMETERS) == 1, "radio-state parameters: 1 byte");

// OID_WDI_TASK_DISCONNECT
typedef struct _WDI_TASK_DISCONNECT_PARAMETERS {
    WDI_DISCONNECT_PARAMETERS Parameters;
} WDI_TASK_DISCONNECT_PARAMETERS;
static_assert(sizeof(WDI_TASK_DISCONNECT_PARAMETERS) == 8, "disconnect parameters: 8 bytes");

// OID_WDI_SET_RECEIVE_PACKET_FILTER
typedef struct _WDI_SET_RECEIVE_PACKET_FILTER_PARAMETERS {
    ULONG PacketFilter;
} WDI_SET_RECEIVE_PACKET_FILTER_PARAMETERS;
static_assert(sizeof(WDI_SET_RECEIVE_PACKET_FILTER_PARAMETERS) == 4, "packet-filter parameters: 4 bytes");

// OID_WDI_SET_DEFAULT_KEY_ID
typedef struct _WDI_SET_DEFAULT_KEY_ID_PARAMETERS {
    ULONG DefaultKeyId;
} WDI_SET_DEFAULT_KEY_ID_PARAMETERS;
static_assert(sizeof(WDI_SET_DEFAULT_KEY_ID_PARAMETERS) == 4, "default-key-id parameters: 4 bytes");

// Reply of OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN
typedef struct _WDI_NEXT_DIALOG_TOKEN_REPLY {
    UCHAR DialogToken;
} WDI_NEXT_DIALOG_TOKEN_REPLY;

// NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE
typedef struct _WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS {
    WDI_PORT_ATTRIBUTES PortAttributes;
} WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS;

// NDIS_STATUS_WDI_INDICATION_RADIO_STATUS
typedef struct _WDI_INDICATION_RADIO_STATUS_PARAMETERS {
    WDI_RADIO_STATE RadioState;
} WDI_INDICATION_RADIO_STATUS_PARAMETERS;

// NDIS_STATUS_WDI_INDICATION_TKIP_MIC_FAILURE
typedef struct _WDI_INDICATION_TKIP_MIC_FAILURE_PARAMETERS {
    WDI_TKIP_MIC_FAILURE_INFO FailureInfo;
} WDI_INDICATION_TKIP_MIC_FAILURE_PARAMETERS;

// Message descriptors (also used by the simulated host and the tests).
extern const WDI_TLV_MESSAGE g_WdiMsgAbortTask;
extern const WDI_TLV_MESSAGE g_WdiMsgTaskCreatePort;
extern const WDI_TLV_MESSAGE g_WdiMsgTaskDeletePort;
extern const WDI_TLV_MESSAGE g_WdiMsgTaskDot11Reset;
extern const WDI_TLV_MESSAGE g_WdiMsgTaskChangeOperationMode;
extern const WDI_TLV_MESSAGE g_WdiMsgTaskSetRadioState;
extern const WDI_TLV_MESSAGE g_WdiMsgTaskDisconnect;
extern const WDI_TLV_MESSAGE g_WdiMsgSetReceivePacketFilter;
extern const WDI_TLV_MESSAGE g_WdiMsgSetDefaultKeyId;
extern const WDI_TLV_MESSAGE g_WdiMsgNextDialogTokenReply;
extern const WDI_TLV_MESSAGE g_WdiMsgIndicationCreatePortComplete;
extern const WDI_TLV_MESSAGE g_WdiMsgIndicationRadioStatus;
extern const WDI_TLV_MESSAGE g_WdiMsgIndicationTkipMicFailure;

// One parse and cleanup routine per handled task and property message ...
WDI_TLV_PARSE_ROUTINE WdiTlvParseAbortTask;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupAbortTask;
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskCreatePort;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskCreatePort;
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskDeletePort;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskDeletePort;
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskDot11Reset;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskDot11Reset;
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskChangeOperationMode;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskChangeOperationMode;
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskSetRadioState;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskSetRadioState;
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskDisconnect;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskDisconnect;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetReceivePacketFilter;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetReceivePacketFilter;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetDefaultKeyId;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetDefaultKeyId;

// ... and one generate routine per indication or reply the driver sends.
NDIS_STATUS KQ_API WdiTlvGenerateNextDialogTokenReply(const WDI_NEXT_DIALOG_TOKEN_REPLY* reply,
                                                      PWDI_TLV_CONTEXT context, PUCHAR buffer, ULONG capacity,
                                                      PULONG written);
NDIS_STATUS KQ_API WdiTlvGenerateIndicationCreatePortComplete(
    const WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS* params, PWDI_TLV_CONTEXT context, PUCHAR buffer,
    ULONG capacity, PULONG written);
NDIS_STATUS KQ_API WdiTlvGenerateIndicationRadioStatus(const WDI_INDICATION_RADIO_STATUS_PARAMETERS* params,
                                                       PWDI_TLV_CONTEXT context, PUCHAR buffer, ULONG capacity,
                                                       PULONG written);
NDIS_STATUS KQ_API WdiTlvGenerateIndicationTkipMicFailure(const WDI_INDICATION_TKIP_MIC_FAILURE_PARAMETERS* params,
                                                          PWDI_TLV_CONTEXT context, PUCHAR buffer, ULONG capacity,
                                                          PULONG written);

#ifdef __cplusplus
}
#endif
