// The Wi-Fi Direct properties' TLV parsers:
// OID_WDI_SET_P2P_LISTEN_STATE {listen state (u32), optional channel
// {country (3), operating class (1), channel (u32)}, listen duration
// {cycle ms (u32), expected ms (u32)}}; OID_WDI_SET_P2P_WPS_ENABLED
// {enabled (u8)}; OID_WDI_SET_ADVERTISEMENT_INFORMATION {optional
// additional IEs {beacon, probe response, default probe request IE bytes},
// device info {parameters {address, configuration methods, primary device
// type}, name}, device capability {device bitmap, capability bitmap, WPS
// versions (u32)}, group owner capability {group bitmap, OS bits, maximum
// clients (u32)}, secondary device type list (8 bytes each), advertised
// services (only noted)}.  Variable parts are copies the cleanup frees.
#pragma once

#include "os/wdi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WDI_P2P_LISTEN_PRESENT_CHANNEL 0x01u
typedef struct _WDI_SET_P2P_LISTEN_STATE_PARAMETERS {
    ULONG Present;
    ULONG ListenState;            // WDI_P2P_LISTEN_STATE: 0 off, 8 passive, 16 automatic, 24 high
    UCHAR CountryRegion[3];
    UCHAR OperatingClass;
    ULONG ChannelNumber;
    ULONG ListenCycleMs;
    ULONG AdapterExpectedMs;
} WDI_SET_P2P_LISTEN_STATE_PARAMETERS;
static_assert(sizeof(WDI_SET_P2P_LISTEN_STATE_PARAMETERS) == 24, "listen-state parameters: 24 bytes");

typedef struct _WDI_SET_P2P_WPS_ENABLED_PARAMETERS {
    UCHAR WpsEnabled;
} WDI_SET_P2P_WPS_ENABLED_PARAMETERS;

#define WDI_ADV_PRESENT_BEACON_IES 0x01u
#define WDI_ADV_PRESENT_PROBE_RESPONSE_IES 0x02u
#define WDI_ADV_PRESENT_PROBE_REQUEST_IES 0x04u
#define WDI_ADV_PRESENT_DEVICE_INFO 0x08u
#define WDI_ADV_PRESENT_DEVICE_CAPABILITY 0x10u
#define WDI_ADV_PRESENT_GO_CAPABILITY 0x20u
#define WDI_ADV_PRESENT_SECONDARY_TYPES 0x40u
#define WDI_ADV_PRESENT_SERVICES 0x80u
#define WDI_ADV_MAX_IE_BYTES 2048u
#define WDI_ADV_MAX_SECONDARY_TYPES 16u
typedef struct _WDI_P2P_DEVICE_TYPE {
    USHORT Category;              // as the host sent it (little-endian on the wire)
    UCHAR Oui[4];
    USHORT Subcategory;
} WDI_P2P_DEVICE_TYPE;
typedef struct _WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS {
    ULONG Present;
    PUCHAR BeaconIes;
    ULONG BeaconIesLength;
    PUCHAR ProbeResponseIes;
    ULONG ProbeResponseIesLength;
    PUCHAR ProbeRequestIes;
    ULONG ProbeRequestIesLength;
    UCHAR DeviceAddress[6];
    USHORT ConfigMethods;
    WDI_P2P_DEVICE_TYPE PrimaryDeviceType;
    PUCHAR DeviceName;
    ULONG DeviceNameLength;
    UCHAR DeviceBitmap;
    UCHAR DeviceCapabilityBitmap;
    ULONG WpsVersions;
    UCHAR GroupCapabilityBitmap;
    UCHAR GroupOsBits;
    ULONG MaxClientCount;
    ULONG SecondaryTypeCount;
    WDI_P2P_DEVICE_TYPE SecondaryTypes[WDI_ADV_MAX_SECONDARY_TYPES];
} WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS;

WDI_TLV_PARSE_ROUTINE WdiTlvParseSetP2pListenState;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetP2pListenState;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetP2pWpsEnabled;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetP2pWpsEnabled;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetAdvertisementInformation;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetAdvertisementInformation;

#ifdef __cplusplus
}
#endif
