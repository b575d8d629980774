// The adapter-capabilities record (the reply of OID_WDI_GET_ADAPTER_CAPABILITIES)
// and its generator and parser.
//
// The record keeps natural alignment (the driver fills it by field name and
// keeps it with the adapter); the TLVs are packed.  Lists are WDI_TLV_LIST_REF
// pointers: the driver owns the lists it fills, the parser allocates the lists
// it reads and WdiTlvCleanupGetAdapterCapabilities frees them.
//
// Reply TLVs, in order (R required, O optional, M may repeat):
//   COMMUNICATION_CONFIGURATION_ATTRIBUTES  O  { COMMUNICATION_CAPABILITIES O }
//   INTERFACE_ATTRIBUTES                    R  { INTERFACE_CAPABILITIES R, FIRMWARE_VERSION R,
//                                                IHV_NON_WDI_OIDS_LIST O }
//   STATION_ATTRIBUTES                      R  { STATION_CAPABILITIES R, UNICAST_ALGORITHM_LIST O,
//                                                MULTICAST_DATA_ALGORITHM_LIST O,
//                                                MULTICAST_MGMT_ALGORITHM_LIST O }
//   AP_ATTRIBUTES                           O  { AP_CAPABILITIES R, UNICAST_ALGORITHM_LIST R,
//                                                MULTICAST_DATA_ALGORITHM_LIST R }
//   VIRTUALIZATION_ATTRIBUTES               O  { VIRTUALIZATION_CAPABILITIES R }
//   P2P_ATTRIBUTES                          O  { P2P_CAPABILITIES R, P2P_INTERFACE_ADDRESS_LIST R }
//   DATAPATH_ATTRIBUTES                     O  { DATAPATH_CAPABILITIES O }
//   BAND_INFO                               OM { BAND_CAPABILITIES R, PHY_TYPE_LIST R, CHANNEL_LIST R,
//                                                CHANNEL_WIDTH_LIST R }
//   PHY_INFO                                OM { PHY_CAPABILITIES R, PHY_TX_POWER_LEVEL_LIST R,
//                                                PHY_DATA_RATE_LIST R }
//   PM_CAPABILITIES                         O
//   COUNTRY_REGION_LIST                     O
// Algorithm pairs go on the wire as two 32-bit values (the WEP value 0x101
// does not fit a byte); a data-rate entry as flag byte + 16-bit rate.
#pragma once

#include "os/wdi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Optional-parts word of the record.
#define WDI_CAPS_PRESENT_COMMUNICATION 0x001u
// The interface and station containers are required parts of the reply, so this word has no bit
// for them.
#define WDI_CAPS_PRESENT_AP 0x002u
#define WDI_CAPS_PRESENT_VIRTUALIZATION 0x004u
#define WDI_CAPS_PRESENT_P2P 0x008u
#define WDI_CAPS_PRESENT_DATAPATH 0x010u
// One bit covers the whole repeated group. The number of BAND_INFO containers comes from
// Bands.ElementCount, and PHY_INFO works the same way with Phys.
#define WDI_CAPS_PRESENT_BAND_INFO 0x020u
#define WDI_CAPS_PRESENT_PHY_INFO 0x040u
#define WDI_CAPS_PRESENT_PM 0x080u
// This is the one flag outside the low byte. A WDI_TLV_FIELD names a single presence byte with an
// 8-bit mask, so on a little-endian machine the bit is reached as byte 1 of the word with mask
// 0x01, not as byte 0.
#define WDI_CAPS_PRESENT_COUNTRY_REGION 0x100u

// These bits belong in the Optional word of WDI_STATION_ATTRIBUTES, not in the record's own. The
// values overlap: 0x02 means multicast data algorithms there but the AP container at the top
// level.
#define WDI_STATION_PRESENT_UNICAST 0x01u
#define WDI_STATION_PRESENT_MULTICAST_DATA 0x02u
#define WDI_STATION_PRESENT_MULTICAST_MGMT 0x04u

// Two 32-bit members leave no padding, so an element takes 8 bytes both in memory and on the wire.
typedef struct _WDI_ALGO_PAIRS {
    ULONG AuthAlgorithm;
    ULONG CipherAlgorithm;
} WDI_ALGO_PAIRS;

typedef struct _WDI_CHANNEL_MAPPING_ENTRY {
    ULONG ChannelNumber;
    ULONG ChannelCenterFrequency;   // MHz
} WDI_CHANNEL_MAPPING_ENTRY;

// The element is 4 bytes in memory but 3 on the wire, so a list cannot be copied as one block;
// each piece has to be moved by its own offset and size. A rate of 54 Mbit/s is stored as 108.
typedef struct _WDI_DATA_RATE_ENTRY {
    UCHAR DataRateFlag;
    USHORT DataRateValue;           // 500 kbit/s units
} WDI_DATA_RATE_ENTRY;
// The pad byte puts the rate at offset 2. Packing this struct would move it to offset 1 and change
// the stride of each DataRates array.
static_assert(sizeof(WDI_DATA_RATE_ENTRY) == 4, "data-rate entry: flag, pad, rate");

typedef struct _WDI_COMMUNICATION_CAPABILITIES {
    ULONG MaxCommandSize;
} WDI_COMMUNICATION_CAPABILITIES;

// Presence has two levels here: the record's WDI_CAPS_PRESENT_COMMUNICATION bit covers the
// container, and bit 0 of this Optional word covers the capabilities inside it. Since the inner
// TLV is optional, a container may be present and still carry no capabilities.
typedef struct _WDI_COMMUNICATION_CONFIGURATION_ATTRIBUTES {
    ULONG Optional;                 // bit 0: capabilities present
    WDI_COMMUNICATION_CAPABILITIES Capabilities;
} WDI_COMMUNICATION_CONFIGURATION_ATTRIBUTES;

// The members follow natural alignment, which leaves holes that the packed TLV does not have. The
// mask, for example, ends at offset 41, so the coexistence field starts at 44. The fields add up
// to 54 bytes while the struct takes 60.
typedef struct _WDI_INTERFACE_CAPABILITIES {
    ULONG MtuSize;
    ULONG MulticastListSize;
    USHORT BackfillSize;
    UCHAR PermanentMacAddress[6];
    ULONG MaxTxRateKbps;
    ULONG MaxRxRateKbps;
    UCHAR HardwareRadioEnabled;
    UCHAR SoftwareRadioEnabled;
    UCHAR SupportsPlr;
    UCHAR SupportsFlr;
    UCHAR SupportsActionFrames;
    UCHAR NumRxSpatialStreams;
    UCHAR NumTxSpatialStreams;
    UCHAR NumConcurrentChannels;
    UCHAR SupportsAntennaDiversity;
    UCHAR SupportsEcsa;
    UCHAR SupportsMacRandomization;
    UCHAR MacRandomizationMask[6];
    ULONG BluetoothCoexistenceSupport;
    UCHAR SupportsNonWdiOids;
    UCHAR SupportsFastTransition;
    UCHAR SupportsMuMimo;
    UCHAR MiracastSinkNotSupported;
    UCHAR SupportsBssTransition;
    UCHAR SupportsIpDocking;
    UCHAR SupportsSae;
    UCHAR SupportsMbo;
    UCHAR ImplementsBeaconReport;
} WDI_INTERFACE_CAPABILITIES;
// Three bytes of tail padding count towards the 0x3C, so up to three more UCHAR members at the end
// would pass this check unnoticed.
static_assert(sizeof(WDI_INTERFACE_CAPABILITIES) == 0x3C, "interface capabilities");

typedef struct _WDI_INTERFACE_ATTRIBUTES {
    ULONG Optional;                 // bit 0: IHV OID list present
    WDI_INTERFACE_CAPABILITIES Capabilities;
    // This is a counted list of characters: ElementCount gives its length, and nothing in the type
    // promises a terminating zero.
    WDI_TLV_LIST_REF FirmwareVersion;   // chars
    WDI_TLV_LIST_REF IhvOids;           // ULONG
} WDI_INTERFACE_ATTRIBUTES;

// Two bytes of padding follow the first group of six flags, which puts MaxNetworkOffloadListSize
// at offset 40. Two more end the struct, so 48 bytes of fields occupy 52.
typedef struct _WDI_STATION_CAPABILITIES {
    ULONG ScanSsidListSize;
    ULONG DesiredBssidListSize;
    ULONG DesiredSsidListSize;
    ULONG PrivacyExemptionListSize;
    ULONG KeyMappingTableSize;
    ULONG DefaultKeyTableSize;
    ULONG WepKeyMaxLength;
    ULONG MaxPerStaDefaultKeyTables;
    UCHAR SupportsWmmQos;
    UCHAR HostFipsModeImplemented;
    UCHAR SupportsMfp;
    UCHAR SupportsAutoPowerSave;
    UCHAR MaintainsBssListCache;
    UCHAR MayAssociateNonPreferredBssid;
    ULONG MaxNetworkOffloadListSize;
    UCHAR TracksHessid;
    UCHAR OffloadsHessidConnectivity;
    UCHAR SupportsDisconnectedStandby;
    UCHAR SupportsFtmInitiator;
    UCHAR FtmMaxTargetsPerRequest;
    UCHAR SupportsFipsMode;
} WDI_STATION_CAPABILITIES;
static_assert(sizeof(WDI_STATION_CAPABILITIES) == 0x34, "station capabilities");

// The three algorithm lists are each optional, and a reader should test the matching bit in
// Optional before using one. The capabilities have no bit because they are required whenever the
// container is parsed.
typedef struct _WDI_STATION_ATTRIBUTES {
    ULONG Optional;                 // WDI_STATION_PRESENT_*
    WDI_STATION_CAPABILITIES Capabilities;
    WDI_TLV_LIST_REF UnicastAlgorithms;        // WDI_ALGO_PAIRS
    WDI_TLV_LIST_REF MulticastDataAlgorithms;
    WDI_TLV_LIST_REF MulticastMgmtAlgorithms;
} WDI_STATION_ATTRIBUTES;

typedef struct _WDI_AP_CAPABILITIES {
    ULONG ScanSsidListSize;
    ULONG DesiredSsidListSize;
    ULONG PrivacyExemptionListSize;
    ULONG AssociationTableSize;
    ULONG KeyMappingTableSize;
    ULONG DefaultKeyTableSize;
    ULONG WepKeyMaxLength;
    UCHAR SupportsRadarDetection;
} WDI_AP_CAPABILITIES;

// All three child TLVs are required, so no presence bits are defined for Optional. Together with
// Reserved it places the capabilities 8 bytes in, which the 0x108 offset check below relies on:
// 0x100 + 8.
typedef struct _WDI_AP_ATTRIBUTES {
    ULONG Optional;
    ULONG Reserved;
    WDI_AP_CAPABILITIES Capabilities;
    WDI_TLV_LIST_REF UnicastAlgorithms;
    WDI_TLV_LIST_REF MulticastDataAlgorithms;
} WDI_AP_ATTRIBUTES;

typedef struct _WDI_VIRTUALIZATION_CAPABILITIES {
    UCHAR NumExtStaPorts;
    UCHAR NumWfdGroupPorts;
    UCHAR NumLegacyExtApPorts;
    UCHAR MaxSimultaneousApGo;
    UCHAR MaxSeparateChannels;
    UCHAR MaxSimultaneousStaClient;
} WDI_VIRTUALIZATION_CAPABILITIES;

// Byte and 32-bit members alternate, so the 41 bytes of fields spread over 52 in memory.
// Reordering members to close the holes would break the offset checks below.
typedef struct _WDI_P2P_CAPABILITIES {
    UCHAR ConcurrentGoCount;
    UCHAR ConcurrentClientCount;
    ULONG WpsVersion;
    UCHAR SupportsServiceDiscovery;
    UCHAR SupportsServiceNameDiscovery;
    UCHAR SupportsServiceInfoDiscovery;
    ULONG MaxServiceNameAdvBytes;
    ULONG MaxServiceInfoAdvBytes;
    UCHAR SupportsBackgroundDiscovery;
    UCHAR SupportsClientDiscoverability;
    UCHAR SupportsInfrastructureManagement;
    UCHAR MaxSecondaryDeviceTypeListSize;
    UCHAR DeviceAddress[6];
    ULONG DiscoveryFilterListSize;
    UCHAR GoClientTableSize;
    ULONG MaxVendorIeBytes;
    UCHAR SupportsPassiveAvailabilityListen;
    UCHAR SupportsGoOperatingChannelUpdates;
    UCHAR SupportsGo5GHz;
    UCHAR SupportsAsp2ServiceNameDiscovery;
    UCHAR SupportsAsp2ServiceInfoDiscovery;
} WDI_P2P_CAPABILITIES;

// There is no Optional word because both children are required. The list reference needs 8-byte
// alignment on 64-bit builds, so it starts at offset 56, after the 52-byte capabilities.
typedef struct _WDI_P2P_ATTRIBUTES {
    WDI_P2P_CAPABILITIES Capabilities;
    WDI_TLV_LIST_REF InterfaceAddresses;      // WDI_MAC_ADDRESS
} WDI_P2P_ATTRIBUTES;

// The 18 bytes of fields take 20 in memory, with one-byte holes after
// TxExplicitSendCompleteRequired and RxTxForwarding.
typedef struct _WDI_DATAPATH_CAPABILITIES {
    ULONG InterconnectType;
    UCHAR MaxPeers;
    UCHAR TxTargetPriorityQueueing;
    USHORT TxMaxSgElements;
    UCHAR TxExplicitSendCompleteRequired;
    USHORT TxMinEffectiveFrameSize;
    USHORT TxFrameSizeGranularity;
    UCHAR RxTxForwarding;
    ULONG MaxThroughputHalfMbps;
} WDI_DATAPATH_CAPABILITIES;

typedef struct _WDI_DATAPATH_ATTRIBUTES {
    ULONG Optional;                 // bit 0: capabilities present
    WDI_DATAPATH_CAPABILITIES Capabilities;
} WDI_DATAPATH_ATTRIBUTES;

typedef struct _WDI_BAND_CAPABILITIES {
    ULONG BandId;                   // 1 2.4 GHz, 2 5 GHz
    UCHAR BandEnabled;
} WDI_BAND_CAPABILITIES;

// Each element of the record's Bands list is one of these and holds three list references of its
// own. Ownership is therefore two levels deep: the inner lists must be released before the array
// that contains their pointers, or they leak.
typedef struct _WDI_BAND_INFO_CONTAINER {
    WDI_BAND_CAPABILITIES Capabilities;
    WDI_TLV_LIST_REF PhyTypes;      // ULONG
    WDI_TLV_LIST_REF Channels;      // WDI_CHANNEL_MAPPING_ENTRY
    WDI_TLV_LIST_REF ChannelWidths; // ULONG
} WDI_BAND_INFO_CONTAINER;

// PhyType is followed by a single byte, so MpduMaxLength starts at offset 8 in memory but directly
// after that byte in the packed TLV.
typedef struct _WDI_PHY_CAPABILITIES {
    ULONG PhyType;
    UCHAR SupportsCfPoll;
    ULONG MpduMaxLength;
    ULONG TemperatureClass;
    ULONG DiversitySupport;
} WDI_PHY_CAPABILITIES;

typedef struct _WDI_PHY_INFO_CONTAINER {
    WDI_PHY_CAPABILITIES Capabilities;
    WDI_TLV_LIST_REF TxPowerLevels; // ULONG
    WDI_TLV_LIST_REF DataRates;     // WDI_DATA_RATE_ENTRY
} WDI_PHY_INFO_CONTAINER;

// Fourteen 32-bit members give 56 bytes without padding, so the memory layout and the packed value
// coincide.
typedef struct _WDI_PM_CAPABILITIES {
    ULONG Flags;
    ULONG SupportedWolPatterns;
    ULONG NumTotalWolPatterns;
    ULONG MaxWolPatternSize;
    ULONG MaxWolPatternOffset;
    ULONG MaxWolPacketSaveBuffer;
    ULONG SupportedProtocolOffloads;
    ULONG NumArpOffloadIPv4Addresses;
    ULONG NumNsOffloadIPv6Addresses;
    ULONG MinMagicPacketWakeUp;
    ULONG MinPatternWakeUp;
    ULONG MinLinkChangeWakeUp;
    ULONG SupportedWakeUpEvents;
    ULONG MediaSpecificWakeUpEvents;
} WDI_PM_CAPABILITIES;

// Copying this struct copies the list pointers and their OwnsMemory flags, not the elements. Only
// one copy of a parsed record may go to the cleanup, because a second one would free the same
// lists again; after that, pointers kept from any copy are stale.
typedef struct _WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS {
    ULONG Optional;                 // WDI_CAPS_PRESENT_*
    WDI_COMMUNICATION_CONFIGURATION_ATTRIBUTES Communication;
    WDI_INTERFACE_ATTRIBUTES Interface;
    WDI_STATION_ATTRIBUTES Station;
    WDI_AP_ATTRIBUTES Ap;
    WDI_VIRTUALIZATION_CAPABILITIES Virtualization;
    WDI_P2P_ATTRIBUTES P2p;
    WDI_DATAPATH_ATTRIBUTES Datapath;
    WDI_TLV_LIST_REF Bands;         // WDI_BAND_INFO_CONTAINER
    WDI_TLV_LIST_REF Phys;          // WDI_PHY_INFO_CONTAINER
    WDI_PM_CAPABILITIES Pm;
    WDI_TLV_LIST_REF CountryRegions;   // 3-byte codes
    // The array starts at 0x248 and brings the record to 584 + 256 = 840 bytes. A member added
    // just before it has to be taken out of these bytes to keep the total.
    UCHAR Reserved[256];            // receive coalescing and TCP offload: not reported
} WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS;

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8
// The layout checks apply to 8-byte pointers only, since with 4-byte pointers each list reference
// shrinks and the later offsets move.
static_assert(sizeof(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS) == 840, "capability record: 840 bytes");
// Two Optional words come first, the record's and the container's, 4 bytes each.
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Communication.Capabilities.MaxCommandSize) == 0x08, "");
// Communication ends at 0x0C, but the pointers in Interface require 8-byte alignment, so Interface
// starts at 0x10 and its capabilities follow a 4-byte Optional word.
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Interface.Capabilities.MtuSize) == 0x14, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS,
                              Interface.Capabilities.PermanentMacAddress) == 0x1E, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS,
                              Interface.Capabilities.SupportsActionFrames) == 0x30, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS,
                              Interface.Capabilities.SupportsFastTransition) == 0x45, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Interface.Capabilities.SupportsSae) == 0x4A,
              "");
// The capabilities start at 0x14 and take 0x3C bytes, which ends them exactly at 0x50, so no gap
// precedes the first list reference.
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Interface.FirmwareVersion) == 0x50, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Interface.FirmwareVersion.Elements) == 0x58,
              "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Interface.FirmwareVersion.OwnsMemory) == 0x60,
              "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Station.Optional) == 0x80, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Station.Capabilities.SupportsWmmQos) == 0xA4,
              "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS,
                              Station.Capabilities.MaxNetworkOffloadListSize) == 0xAC, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Ap.Capabilities) == 0x108, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Ap.Capabilities.SupportsRadarDetection) ==
                  0x124, "");
// Ap starts at 0x100, with 8 bytes of words, 32 of capabilities and two 24-byte list references:
// 0x100 + 88 = 0x158.
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Virtualization) == 0x158, "");
// Virtualization ends at 0x15E and P2p is aligned up to 0x160. WpsVersion comes 4 bytes in, after
// two counts and two pad bytes.
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, P2p.Capabilities.WpsVersion) == 0x164, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, P2p.Capabilities.DeviceAddress) == 0x178, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, P2p.Capabilities.MaxVendorIeBytes) == 0x188,
              "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, P2p.Capabilities.SupportsGo5GHz) == 0x18E, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Datapath.Optional) == 0x1B0, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, Datapath.Capabilities.TxMaxSgElements) ==
                  0x1BA, "");
static_assert(KQ_FIELD_OFFSET(WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS,
                              Datapath.Capabilities.MaxThroughputHalfMbps) == 0x1C4, "");
// 8 bytes of capabilities plus three 24-byte references. This is the stride of the Bands array.
static_assert(sizeof(WDI_BAND_INFO_CONTAINER) == 80, "band entry: 80 bytes");
// The 20 bytes of capabilities are padded to 24 before the two references, giving 24 + 48.
static_assert(sizeof(WDI_PHY_INFO_CONTAINER) == 72, "phy entry: 72 bytes");
#endif

// The table reaches the record through numeric offsets and sizes, so a member added to a struct
// above is not carried on the wire until the table has an entry for it.
extern const WDI_TLV_MESSAGE g_WdiMsgGetAdapterCapabilities;

// The record is read through a const pointer, including the lists it points to, so these must stay
// valid and unchanged during the call.
NDIS_STATUS KQ_API WdiTlvGenerateGetAdapterCapabilities(const WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* caps,
                                                        PWDI_TLV_CONTEXT context, PUCHAR buffer, ULONG capacity,
                                                        PULONG written);
// The shared routine type takes the record as PVOID, so the compiler cannot check it: the caller
// must pass a WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS, or the parser writes past a smaller object.
WDI_TLV_PARSE_ROUTINE WdiTlvParseGetAdapterCapabilities;
// Call this once the parsed lists are no longer needed, and copy out any element that must outlive
// them.
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupGetAdapterCapabilities;

#ifdef __cplusplus
}
#endif
