// The P2P information element: the attribute writer every Wi-Fi Direct
// frame maker calls, the element builder of association requests and
// responses and probe requests and responses, the channel-list entries, the
// Group Info attribute, the separate notice-of-absence element, the
// attribute parser with its optional outputs, and the reader of a peer's
// WPS element.
//
//   P2P element:  221 | length | 50-6F-9A | 09 | attributes...
//   attribute:    id | length (2, low byte first) | body
//
// One element carries at most 251 attribute bytes.  The builder spreads a
// longer attribute set over several P2P elements back to back, cutting at
// attribute boundaries, so that every element reads on its own.  Group Info
// is kept to one element: the clients whose descriptors do not fit are left
// out of it (traced).
//
// Every writer is given the room left at its output and writes nothing (0)
// when its bytes do not fit.  None takes a lock: the callers build frames on
// the MLME or P2P command thread.  The parsers read only inside the area
// they are given.
#pragma once

#include "Common/KqBase.h"

#define P2P_IE_ID 221u
#define P2P_IE_HEADER_SIZE 6u             // id, length, OUI (3), OUI type
#define P2P_IE_BODY_MAX 251u              // attribute bytes one element carries
#define P2P_ATTR_HEADER_SIZE 3u

// Attribute ids.
#define P2P_ATTR_STATUS 0u
#define P2P_ATTR_MINOR_REASON 1u
#define P2P_ATTR_CAPABILITY 2u
#define P2P_ATTR_DEVICE_ID 3u
#define P2P_ATTR_GO_INTENT 4u
#define P2P_ATTR_CONFIG_TIMEOUT 5u
#define P2P_ATTR_LISTEN_CHANNEL 6u
#define P2P_ATTR_GROUP_BSSID 7u
#define P2P_ATTR_EXT_LISTEN_TIMING 8u
#define P2P_ATTR_INTENDED_INTERFACE 9u
#define P2P_ATTR_MANAGEABILITY 10u
#define P2P_ATTR_CHANNEL_LIST 11u
#define P2P_ATTR_NOA 12u
#define P2P_ATTR_DEVICE_INFO 13u
#define P2P_ATTR_GROUP_INFO 14u
#define P2P_ATTR_GROUP_ID 15u
#define P2P_ATTR_INTERFACE 16u
#define P2P_ATTR_OPERATING_CHANNEL 17u
#define P2P_ATTR_INVITATION_FLAGS 18u

// Frame kinds of P2pMakeP2pIE.
#define P2P_IE_KIND_ASSOC_REQUEST 0u
#define P2P_IE_KIND_ASSOC_RESPONSE 1u
#define P2P_IE_KIND_PROBE_REQUEST 4u
#define P2P_IE_KIND_PROBE_RESPONSE 5u

// Extended Listen Timing as the driver announces it (ms).
#define P2P_EXT_LISTEN_PERIOD 1000u
#define P2P_EXT_LISTEN_INTERVAL 4000u

// WPS attribute types read from a peer's WPS element.
#define WPS_ATTR_CONFIG_METHODS 0x1008u
#define WPS_ATTR_DEVICE_NAME 0x1011u
#define WPS_ATTR_DEVICE_PASSWORD_ID 0x1012u
#define WPS_ATTR_SELECTED_REGISTRAR 0x1041u
#define WPS_ATTR_PRIMARY_DEVICE_TYPE 0x1054u
#define WPS_ATTR_REQUESTED_DEVICE_TYPE 0x106Au
// Requested Device Types kept from one WPS element (8 bytes each).
#define WPS_REQUESTED_TYPES_MAX 5u

// Operating class of a channel (global classes): 81 for 1-13, 82 for 14,
// then 115, 118, 121, 125 (165, 169) and 124 on 5 GHz.
UCHAR P2pChannelToOperatingClass(UCHAR channel);

// Writes attribute `id` at `out` from `source` (see the table in the .cpp)
// and returns the bytes written (3 + length).  0 for ids it does not write
// (1, 10, 12, 14: the id byte only; 19 and up: id and a zero length) and when
// the attribute does not fit in `room` (nothing written then).
ULONG P2pBuildAttribute(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR id, const UCHAR* source, PUCHAR out,
                        ULONG room);
// The entries {operating class, count, channels} behind a Channel List's
// country string.  A device port (type 3) lists `sourceList` {unused, count,
// channels...}, every other port the adapter's channel list.  *byteCount
// takes the bytes written; an empty list writes {0, 0} (2 bytes).  FALSE
// (nothing written, *byteCount 0) when the entries do not fit in `room`.
BOOLEAN P2pBuildChannelListEntries(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* sourceList,
                                   PULONG byteCount, PUCHAR out, ULONG room);
// The Group Info attribute of a group owner port (the adapter's first port
// when `port` is NULL): one client descriptor per Wi-Fi Direct client, as
// many as fit in `room` and in one element (251 bytes).  Returns 3 +
// attribute length, 0 when not even the attribute header fits.
ULONG P2pBuildGroupInfoAttribute(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR out, ULONG room);
// The separate notice-of-absence element: 24 bytes with a schedule, 11 with
// only opportunistic power save, else 0 (also when it does not fit).
ULONG P2pBuildNoAIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR out, ULONG room);
// Builds the P2P element(s) of a frame of `kind` (P2P_IE_KIND_*) for the
// port, and the notice-of-absence element where due, at `out`; *outLength
// takes the bytes written.  `role`: 0 a station joining a Wi-Fi Direct
// managed network, 1 a device or client, 3 a group owner (the association
// request builder passes 0 or 1, a group owner's responses 3, probe
// requests 1, the scan paths the port's PORT_SUBTYPE).  *outLength is 0
// without a port, and when the element does not fit in `room` (traced).
void P2pMakeP2pIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG role, UCHAR kind, PUCHAR out, PULONG outLength,
                  ULONG room);

// The optional outputs of P2pParseIeAttributes; a NULL one is skipped.  An
// output whose attribute is missing keeps what the caller put there.
typedef struct _P2P_IE_PARSE_OUTPUTS {
    PUSHORT WpsDevicePasswordId;
    PUCHAR GroupCapability;
    PUCHAR DeviceCapability;
    PUCHAR DeviceName;             // 32 bytes
    PUCHAR DeviceNameLength;
    PUCHAR DeviceAddress;          // 6 bytes
    PUCHAR InterfaceAddress;       // 6 bytes (Intended P2P Interface Address)
    PUCHAR GroupBssid;             // 6 bytes
    PUCHAR GroupSsidLength;
    PUCHAR GroupSsid;              // 32 bytes
    PUSHORT ConfigMethods;
    PUSHORT WpsConfigMethods;
    PUCHAR PrimaryDeviceType;      // 8 bytes
    PUCHAR SecondaryTypeCount;
    PUCHAR SecondaryTypes;         // 8 bytes each, at most 4 (32 bytes)
    PUCHAR ListenChannel;
    PUCHAR OperatingChannel;
    PUCHAR Channels;               // channel numbers of the Channel List, in order
    ULONG ChannelsSize;            // bytes at Channels
    PUCHAR GoIntent;
    PUCHAR Status;
    PUCHAR InvitationFlags;
} P2P_IE_PARSE_OUTPUTS;
// Walks the elements of `area` and takes the P2P attributes (and the WPS
// device password id and config methods, and with `takeWpsName` the WPS
// device name) into the outputs.  Several P2P elements are all walked; a
// later value overwrites an earlier one.  Reports nothing.
void P2pParseIeAttributes(const UCHAR* area, ULONG areaLength, UCHAR takeWpsName, const P2P_IE_PARSE_OUTPUTS* out);
// Reads a WPS element (id 221, 00-50-F2-04).  All outputs optional; with a
// counter and a buffer (40 bytes) up to five Requested Device Types are
// stored, without a counter the Primary Device Type goes to the buffer.
// FALSE when it is not a WPS element.
BOOLEAN P2PParseWPSIE(const UCHAR* element, USHORT elementLength, PUSHORT devicePasswordId, PUSHORT configMethods,
                      PUCHAR deviceName, PUCHAR deviceNameLength, PUCHAR selectedRegistrar, PUCHAR secondaryCounter,
                      PUCHAR deviceTypes);
