// Wi-Fi Protected Setup on the station: the WPS element of scanned access
// points, the choice of the push-button or PIN access point among the scan
// results, the WPS element of the association request, the EAP message
// mapping of the access-point side, and the stop of a run.
//
// WPS attributes are type-length-value triples, big-endian 16-bit type and
// length, walked while each lies wholly inside its element.
#pragma once

#include "Common/KqBase.h"

#define WSC_MAX_CANDIDATES 128u
#define WSC_UUID_LEN 16u
#define WSC_DEV_INFO_LEN 40u
#define WSC_MODE_RUNNING 3u          // WPS mode word of a run in progress
#define WSC_STATE_RUNNING 2u         // port WPS state of a run in progress
#define WSC_METHOD_PIN_DEFAULT 0x10000000u
#define WSC_METHOD_PBC 0x20000000u
#define WSC_METHOD_PIN_USER 0x40000000u
#define WSC_METHOD_PIN_REGISTRAR 0x80000000u
#define WSC_ROLE_ENROLLEE 1u
#define WSC_VERSION_1 0x10u
#define WSC_VERSION_2 0x20u

// The candidates of the last search: scan-table indices and the UUID-E each
// registrar gave.
typedef struct _WSC_CANDIDATES {
    ULONG Count;
    LONG Index[WSC_MAX_CANDIDATES];
    UCHAR Uuid[WSC_MAX_CANDIDATES][WSC_UUID_LEN];
    UCHAR UuidPresent[WSC_MAX_CANDIDATES];
    UCHAR ResultFlag;                // 1 when the search chose an entry
} WSC_CANDIDATES, *PWSC_CANDIDATES;

// A WPS device-information record, as the Wi-Fi Direct probe responses
// and beacons announce the device.  The string fields are NUL padded.
typedef struct _WSC_DEVICE_RECORD {
    UCHAR Version;
    UCHAR Version2;
    UCHAR Uuid[WSC_UUID_LEN];
    UCHAR MacAddress[6];
    UCHAR DeviceName[32];
    UCHAR Manufacturer[64];
    UCHAR ModelName[32];
    UCHAR ModelNumber[32];
    UCHAR SerialNumber[32];
    UCHAR PrimaryDeviceType[8];
    UCHAR RfBands;                   // 1 2.4 GHz, 2 5 GHz
    USHORT ConfigMethods;
} WSC_DEVICE_RECORD, *PWSC_DEVICE_RECORD;
#define WSC_RECORD_ENROLLEE 0u       // Records[]: role 1
#define WSC_RECORD_REGISTRAR 1u      // Records[]: roles 2 and 3

typedef struct _WSC_PORT_STATE {
    ULONG Mode;                      // WPS mode word (WSC_MODE_RUNNING while a run goes on)
    ULONG Method;                    // WSC_METHOD_*
    UCHAR Role;                      // WSC_ROLE_ENROLLEE, otherwise registrar
    UCHAR Version[2];                // per role: [0] enrollee, [1] registrar
    UCHAR Version2[2];
    UCHAR ConfigMode;                // 1: the WPS 2.0 rules of the PIN search
    UCHAR DevInfo[WSC_DEV_INFO_LEN];
    UCHAR DevInfoPresent;
    UCHAR Status;
    WSC_CANDIDATES Candidates;
    WSC_DEVICE_RECORD Records[2];    // stored by the WPS run, WSC_RECORD_*
} WSC_PORT_STATE, *PWSC_PORT_STATE;

struct _BSS_ENTRY;
struct _BSS_TABLE;

// Reads the WPS element of a stored entry: its WPS-present byte, version
// byte (0x10 unless a Version2 subelement says otherwise) and the
// model-interoperability byte.
void WscCheckWPSAP(struct _BSS_ENTRY* entry);
// The push-button and PIN choices over the scan table.  Entries with the
// given BSSID (a broadcast or all-zero BSSID matches any) and channel (0:
// any) are examined.  *index is the chosen scan-table index when exactly
// one distinct registrar qualifies, else -1; the return value is the
// candidate table's result flag.
BOOLEAN WscPBCModeAPSearch(PADAPTER_BLOCK adapter, const UCHAR* bssid, UCHAR channel, PWSC_CANDIDATES candidates,
                           PLONG index);
BOOLEAN WscPINModeAPSearch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, UCHAR channel,
                           PWSC_CANDIDATES candidates, PLONG index);
// The WPS element of the association request (16, 26 or 38 bytes) into
// `buffer` (at least 38 bytes); *length its size.
void WscBuildAssocReqIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR buffer, PULONG length);
// The WPS element of an association request to `bssid` and, behind it,
// the host's extra association-request elements meant for that BSSID (or
// for any: broadcast or never named), written into `frame` from `at` while
// they fit in `capacity`; returns the new end.  The WPS element is the
// host's own (a WPS element among its extra elements, which then goes in
// once) or, while a WPS run is active and "WSC20Testbed" bit 3 is set, the
// one WscBuildAssocReqIE builds.  An extra element that runs past the
// host's buffer ends the walk: the rest is not sent.
ULONG WscPutAssocRequestElements(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, PUCHAR frame,
                                 ULONG at, ULONG capacity);
// EAPOL-Start gives 34; an EAP packet gives 34 (request), 35 (response) or
// 36 (failure); anything else is refused.
BOOLEAN WscMsgTypeSubst(UCHAR eapolType, UCHAR eapCode, PULONG message);
// Fills `record` with the device's WPS identity: the defaults ("Kestrova
// Inc.", "Kestrova Wireless Adapter", "KQ5210", "12345678", UUID-E
// "TervanWPS-" and the port's address), the version bytes and the RF band of
// the port's wireless mode.
void WscSetDevInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PWSC_DEVICE_RECORD record);
// Stops a run: the WPS state, the candidates and the host's device
// information are cleared, the status byte becomes 1.
void WscStop(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
