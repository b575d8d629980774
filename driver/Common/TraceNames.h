// Trace name tables: each maps one value the driver handles to a constant
// name for its trace lines.  No decision of the driver depends on them.
#pragma once

#include "Common/KqBase.h"

// NDIS and the driver's private OIDs; "<** UNKNOWN OID **>" otherwise.
const char* N6GetOidName(ULONG oid);
// WDI OIDs and WDI indication status codes.
const char* WdiGetMessageName(ULONG message);
// internal cipher value; "***UNKNOWN Alogorithm***" otherwise (the value is traced).
const char* GetCipherName(ULONG value);
// wireless mode (PHY_11*); "" otherwise (the value is traced).
const char* GetPhyModeName(ULONG value);
// WDI Wi-Fi Direct action frame type; "<** UNKNOWN ACTION Frame **>" otherwise.
const char* GetWdiP2pActionFrameName(ULONG value);
// Wi-Fi Direct frame subtype; "<** UNKNOWN Frame**>" otherwise.
const char* GetP2pFrameName(ULONG value);
// 802.11 element id (the first argument is not used); "<** UNKNOWN IE **>" otherwise.
const char* GetIeName(ULONG unused, USHORT id);
// authentication algorithm; "***UNKNOWN Alogorithm***" otherwise (the value is traced).
const char* GetDot11AuthAlgoName(ULONG value);
// cipher algorithm; "***UNKNOWN Cipher***" otherwise.
const char* GetDot11CipherAlgoName(ULONG value);
// WDI operation mode; "Unknown WDI Operating Mode" otherwise.
const char* GetWdiOperationModeName(ULONG value);
// HT mode; "Unknown HTMode Recevied" otherwise.
const char* GetHtModeName(UCHAR value);
// firmware command type (low 8 bits); "Unknown CMD Type Received" otherwise.
const char* GetCmdTypeName(ULONG value);
// firmware response type (low 8 bits); "Unknown Response Type Received" otherwise.
const char* GetInitCmdRspTypeName(ULONG value);
// firmware extended command id (low 8 bits); "Unknown EXT_CMD is Received" otherwise.
const char* GetExtCmdIdName(ULONG value);
// firmware command id (low 8 bits); "Unknown Command ID Received" otherwise.
const char* GetCmdIdName(ULONG value);
// firmware event id; "Unknown Event ID received from Firmware/HW" otherwise.
const char* GetEventIdName(UCHAR value);
