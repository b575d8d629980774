// The adapter-capabilities message: its descriptor tables for the TLV engine
// (see os/wdi_caps.h for the TLV tree).
#include <stddef.h>

#include "os/wdi_caps.h"

namespace {

// A piece is one member of a packed record. It has type 0, no presence byte (-1) and no child
// table, so just its offset and size identify it. The null-pointer expression stands inside
// sizeof, which does not evaluate it, so nothing is dereferenced. The size is that of the whole
// member, so an array or a nested structure takes a single piece.
#define CAPS_PIECE(rec, member) \
    {0, WdiTlvFixed, 0, (ULONG)offsetof(rec, member), (ULONG)sizeof(((rec*)0)->member), 0, 0, -1, 0, NULL}
// Expands to two constants, the field array and the message that points at it. The field count
// comes from sizeof, so adding a piece needs no second edit. #rec turns the argument into text as
// written, so a record passed under an alias gets the alias as its message name.
#define CAPS_PIECES(name, rec, ...)                          \
    const WDI_TLV_FIELD name##Fields[] = {__VA_ARGS__};      \
    const WDI_TLV_MESSAGE name = {#rec, name##Fields, (ULONG)(sizeof(name##Fields) / sizeof(name##Fields[0])), \
                                  (ULONG)sizeof(rec)}
// The offset counts from the start of rec, while the offsets in the piece table count from the
// start of the structure itself. Pass the table by name, since the macro takes its address. A
// required structure is given as 1, -1, 0; an optional one as 0 with the byte offset and the mask
// of its presence bit.
#define CAPS_STRUCT(type, rec, member, pieces, req, presentOffset, mask)                                    \
    {(USHORT)(type), WdiTlvStruct, (req), (ULONG)offsetof(rec, member), (ULONG)sizeof(((rec*)0)->member), 0, 0, \
     (presentOffset), (mask), &(pieces)}
// The size stored is that of one element, not of the member, because the number of elements varies
// from message to message. Unlike CAPS_STRUCT, this macro adds no address operator to pieces, so
// that a list without a piece table can pass NULL.
#define CAPS_LIST(type, rec, member, elem, pieces, req, presentOffset, mask)                                    \
    {(USHORT)(type), WdiTlvListRef, (req), (ULONG)offsetof(rec, member), (ULONG)sizeof(elem), 0, 0, (presentOffset), \
     (mask), (pieces)}
// Takes the same arguments as CAPS_STRUCT but records another kind: the entries of a child table
// carry TLV types of their own, whereas pieces have type 0. Offsets in the child count from the
// start of member, so child must be built for a record with that member's layout.
#define CAPS_CONTAINER(type, rec, member, child, req, presentOffset, mask)                                         \
    {(USHORT)(type), WdiTlvContainer, (req), (ULONG)offsetof(rec, member), (ULONG)sizeof(((rec*)0)->member), 0, 0, \
     (presentOffset), (mask), &(child)}
// The expansion matches that of CAPS_PIECES; the separate name marks tables whose entries are
// typed TLVs. A table must be defined above the one that takes its address, which is why the order
// runs from the innermost records up to the message.
#define CAPS_CHILDREN(name, rec, ...)                        \
    const WDI_TLV_FIELD name##Fields[] = {__VA_ARGS__};      \
    const WDI_TLV_MESSAGE name = {#rec, name##Fields, (ULONG)(sizeof(name##Fields) / sizeof(name##Fields[0])), \
                                  (ULONG)sizeof(rec)}

// Byte of the optional-parts word that holds `bit`, and the bit inside it.
#define OPT_AT(rec, word, bit) (LONG)(offsetof(rec, word) + ((bit) >= 0x100u ? 1 : 0))
// Give OPT_AT and OPT_MASK the same bit, or the mask lands on the wrong byte. For 0x0004 they
// yield byte 0 and mask 0x04; for 0x0200 they yield byte 1 and 0x200 >> 8 = 0x02. This relies on
// the low byte being stored first and on bits no higher than 0x8000, because 0x10000 >> 8 is
// 0x100, which the cast to UCHAR turns into 0.
#define OPT_MASK(bit) (UCHAR)((bit) >= 0x100u ? ((bit) >> 8) : (bit))

// ---- packed layouts ----------------------------------------------------------------------
CAPS_PIECES(kCommunicationCaps, WDI_COMMUNICATION_CAPABILITIES,
            CAPS_PIECE(WDI_COMMUNICATION_CAPABILITIES, MaxCommandSize));

// The sequence of pieces is independent of the sequence of structure members, because offsetof
// supplies the offsets. Moving a member in the structure therefore needs no edit here, while
// moving a line here changes the layout that the table describes.
CAPS_PIECES(kInterfaceCaps, WDI_INTERFACE_CAPABILITIES, CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, MtuSize),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, MulticastListSize),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, BackfillSize),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, PermanentMacAddress),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, MaxTxRateKbps),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, MaxRxRateKbps),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, HardwareRadioEnabled),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SoftwareRadioEnabled),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsPlr), CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsFlr),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsActionFrames),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, NumRxSpatialStreams),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, NumTxSpatialStreams),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, NumConcurrentChannels),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsAntennaDiversity),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsEcsa),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsMacRandomization),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, MacRandomizationMask),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, BluetoothCoexistenceSupport),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsNonWdiOids),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsFastTransition),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsMuMimo),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, MiracastSinkNotSupported),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsBssTransition),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsIpDocking),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsSae), CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, SupportsMbo),
            CAPS_PIECE(WDI_INTERFACE_CAPABILITIES, ImplementsBeaconReport));

// kStation attaches this table to its Capabilities member, so the offsets count from the start of
// WDI_STATION_CAPABILITIES and not of WDI_STATION_ATTRIBUTES. A piece has no required flag and no
// presence bit, so a single value cannot be marked as absent.
CAPS_PIECES(kStationCaps, WDI_STATION_CAPABILITIES, CAPS_PIECE(WDI_STATION_CAPABILITIES, ScanSsidListSize),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, DesiredBssidListSize),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, DesiredSsidListSize),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, PrivacyExemptionListSize),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, KeyMappingTableSize),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, DefaultKeyTableSize),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, WepKeyMaxLength),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, MaxPerStaDefaultKeyTables),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, SupportsWmmQos),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, HostFipsModeImplemented),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, SupportsMfp), CAPS_PIECE(WDI_STATION_CAPABILITIES, SupportsAutoPowerSave),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, MaintainsBssListCache),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, MayAssociateNonPreferredBssid),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, MaxNetworkOffloadListSize),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, TracksHessid),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, OffloadsHessidConnectivity),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, SupportsDisconnectedStandby),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, SupportsFtmInitiator),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, FtmMaxTargetsPerRequest),
            CAPS_PIECE(WDI_STATION_CAPABILITIES, SupportsFipsMode));

// Several members share their names with the station capabilities, but their offsets belong to
// another record, so kStationCaps cannot be reused. The sequence differs as well:
// AssociationTableSize comes between the privacy exemption and key mapping sizes here.
CAPS_PIECES(kApCaps, WDI_AP_CAPABILITIES, CAPS_PIECE(WDI_AP_CAPABILITIES, ScanSsidListSize),
            CAPS_PIECE(WDI_AP_CAPABILITIES, DesiredSsidListSize),
            CAPS_PIECE(WDI_AP_CAPABILITIES, PrivacyExemptionListSize),
            CAPS_PIECE(WDI_AP_CAPABILITIES, AssociationTableSize), CAPS_PIECE(WDI_AP_CAPABILITIES, KeyMappingTableSize),
            CAPS_PIECE(WDI_AP_CAPABILITIES, DefaultKeyTableSize), CAPS_PIECE(WDI_AP_CAPABILITIES, WepKeyMaxLength),
            CAPS_PIECE(WDI_AP_CAPABILITIES, SupportsRadarDetection));

// The wrapper VIRT_REC puts nothing in front of the capabilities, so these offsets also hold when
// counted from the start of the container's record.
CAPS_PIECES(kVirtualizationCaps, WDI_VIRTUALIZATION_CAPABILITIES,
            CAPS_PIECE(WDI_VIRTUALIZATION_CAPABILITIES, NumExtStaPorts),
            CAPS_PIECE(WDI_VIRTUALIZATION_CAPABILITIES, NumWfdGroupPorts),
            CAPS_PIECE(WDI_VIRTUALIZATION_CAPABILITIES, NumLegacyExtApPorts),
            CAPS_PIECE(WDI_VIRTUALIZATION_CAPABILITIES, MaxSimultaneousApGo),
            CAPS_PIECE(WDI_VIRTUALIZATION_CAPABILITIES, MaxSeparateChannels),
            CAPS_PIECE(WDI_VIRTUALIZATION_CAPABILITIES, MaxSimultaneousStaClient));

// DeviceAddress gets one piece with the size of the complete member, so the address is described
// as a unit between the numbers and flags around it.
CAPS_PIECES(kP2pCaps, WDI_P2P_CAPABILITIES, CAPS_PIECE(WDI_P2P_CAPABILITIES, ConcurrentGoCount),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, ConcurrentClientCount), CAPS_PIECE(WDI_P2P_CAPABILITIES, WpsVersion),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsServiceDiscovery),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsServiceNameDiscovery),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsServiceInfoDiscovery),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, MaxServiceNameAdvBytes),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, MaxServiceInfoAdvBytes),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsBackgroundDiscovery),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsClientDiscoverability),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsInfrastructureManagement),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, MaxSecondaryDeviceTypeListSize),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, DeviceAddress), CAPS_PIECE(WDI_P2P_CAPABILITIES, DiscoveryFilterListSize),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, GoClientTableSize), CAPS_PIECE(WDI_P2P_CAPABILITIES, MaxVendorIeBytes),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsPassiveAvailabilityListen),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsGoOperatingChannelUpdates),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsGo5GHz),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsAsp2ServiceNameDiscovery),
            CAPS_PIECE(WDI_P2P_CAPABILITIES, SupportsAsp2ServiceInfoDiscovery));

// The presence bit that covers these values is kept in the attributes record, outside this
// structure, and applies to the pieces as a group.
CAPS_PIECES(kDatapathCaps, WDI_DATAPATH_CAPABILITIES, CAPS_PIECE(WDI_DATAPATH_CAPABILITIES, InterconnectType),
            CAPS_PIECE(WDI_DATAPATH_CAPABILITIES, MaxPeers),
            CAPS_PIECE(WDI_DATAPATH_CAPABILITIES, TxTargetPriorityQueueing),
            CAPS_PIECE(WDI_DATAPATH_CAPABILITIES, TxMaxSgElements),
            CAPS_PIECE(WDI_DATAPATH_CAPABILITIES, TxExplicitSendCompleteRequired),
            CAPS_PIECE(WDI_DATAPATH_CAPABILITIES, TxMinEffectiveFrameSize),
            CAPS_PIECE(WDI_DATAPATH_CAPABILITIES, TxFrameSizeGranularity),
            CAPS_PIECE(WDI_DATAPATH_CAPABILITIES, RxTxForwarding),
            CAPS_PIECE(WDI_DATAPATH_CAPABILITIES, MaxThroughputHalfMbps));

// Used once for each band in a message. The table is constant and holds no state about a
// particular band, so the elements can share it.
CAPS_PIECES(kBandCaps, WDI_BAND_CAPABILITIES, CAPS_PIECE(WDI_BAND_CAPABILITIES, BandId),
            CAPS_PIECE(WDI_BAND_CAPABILITIES, BandEnabled));

// Offsets nest: MpduMaxLength is found by starting at one element of Phys, adding the offset of
// Capabilities in that element, then adding the offset given here.
CAPS_PIECES(kPhyCaps, WDI_PHY_CAPABILITIES, CAPS_PIECE(WDI_PHY_CAPABILITIES, PhyType),
            CAPS_PIECE(WDI_PHY_CAPABILITIES, SupportsCfPoll), CAPS_PIECE(WDI_PHY_CAPABILITIES, MpduMaxLength),
            CAPS_PIECE(WDI_PHY_CAPABILITIES, TemperatureClass), CAPS_PIECE(WDI_PHY_CAPABILITIES, DiversitySupport));

// Describes one list element and not a structure with a TLV of its own, so kPhyInfo hands its
// address to CAPS_LIST. Any padding between or after the two members is covered by neither piece,
// so the element size may exceed the sum of the piece sizes.
CAPS_PIECES(kDataRate, WDI_DATA_RATE_ENTRY, CAPS_PIECE(WDI_DATA_RATE_ENTRY, DataRateFlag),
            CAPS_PIECE(WDI_DATA_RATE_ENTRY, DataRateValue));

// ---- containers ----------------------------------------------------------------------------
typedef WDI_COMMUNICATION_CONFIGURATION_ATTRIBUTES CommRec;
// Two presence bits apply. The one in the top-level record tells whether the container is there,
// and 0x01 in this record's own Optional tells whether the structure inside it is. A container can
// therefore be present without its capabilities.
CAPS_CHILDREN(kCommunication, CommRec,
              CAPS_STRUCT(WDI_TLV_COMMUNICATION_CAPABILITIES, CommRec, Capabilities, kCommunicationCaps, 0,
                          (LONG)offsetof(CommRec, Optional), 0x01));

// The firmware version is a list of CHAR, so its element count is the number of characters, and
// the entry says nothing of a terminating zero. Bit 0x01 for the OID list refers to Optional in
// this record, not to the top-level word of that name.
CAPS_CHILDREN(kInterface, WDI_INTERFACE_ATTRIBUTES,
              CAPS_STRUCT(WDI_TLV_INTERFACE_CAPABILITIES, WDI_INTERFACE_ATTRIBUTES, Capabilities, kInterfaceCaps, 1,
                          -1, 0),
              CAPS_LIST(WDI_TLV_FIRMWARE_VERSION, WDI_INTERFACE_ATTRIBUTES, FirmwareVersion, CHAR, NULL, 1, -1, 0),
              CAPS_LIST(WDI_TLV_IHV_NON_WDI_OIDS_LIST, WDI_INTERFACE_ATTRIBUTES, IhvOids, ULONG, NULL, 0,
                        (LONG)offsetof(WDI_INTERFACE_ATTRIBUTES, Optional), 0x01));

// The three algorithm lists share one Optional member and differ by their bits. The bits are
// passed without OPT_AT and OPT_MASK, so they have to lie in the first byte of that member; a bit
// of 0x100 or above would need both macros.
CAPS_CHILDREN(kStation, WDI_STATION_ATTRIBUTES,
              CAPS_STRUCT(WDI_TLV_STATION_CAPABILITIES, WDI_STATION_ATTRIBUTES, Capabilities, kStationCaps, 1, -1, 0),
              CAPS_LIST(WDI_TLV_UNICAST_ALGORITHM_LIST, WDI_STATION_ATTRIBUTES, UnicastAlgorithms, WDI_ALGO_PAIRS, NULL,
                        0, (LONG)offsetof(WDI_STATION_ATTRIBUTES, Optional), WDI_STATION_PRESENT_UNICAST),
              CAPS_LIST(WDI_TLV_MULTICAST_DATA_ALGORITHM_LIST, WDI_STATION_ATTRIBUTES, MulticastDataAlgorithms,
                        WDI_ALGO_PAIRS, NULL, 0, (LONG)offsetof(WDI_STATION_ATTRIBUTES, Optional),
                        WDI_STATION_PRESENT_MULTICAST_DATA),
              CAPS_LIST(WDI_TLV_MULTICAST_MGMT_ALGORITHM_LIST, WDI_STATION_ATTRIBUTES, MulticastMgmtAlgorithms,
                        WDI_ALGO_PAIRS, NULL, 0, (LONG)offsetof(WDI_STATION_ATTRIBUTES, Optional),
                        WDI_STATION_PRESENT_MULTICAST_MGMT));

// The two algorithm lists have the same TLV types as in kStation but other offsets, and they are
// required, hence 1, -1, 0. A type is thus meaningful just within the table of its container.
CAPS_CHILDREN(kAp, WDI_AP_ATTRIBUTES,
              CAPS_STRUCT(WDI_TLV_AP_CAPABILITIES, WDI_AP_ATTRIBUTES, Capabilities, kApCaps, 1, -1, 0),
              CAPS_LIST(WDI_TLV_UNICAST_ALGORITHM_LIST, WDI_AP_ATTRIBUTES, UnicastAlgorithms, WDI_ALGO_PAIRS, NULL, 1,
                        -1, 0),
              CAPS_LIST(WDI_TLV_MULTICAST_DATA_ALGORITHM_LIST, WDI_AP_ATTRIBUTES, MulticastDataAlgorithms,
                        WDI_ALGO_PAIRS, NULL, 1, -1, 0));

// The virtualization capabilities are the whole of their container.
typedef struct _VIRT_REC {
    // The wrapper gives CAPS_STRUCT a member whose offset it can take. As the sole member it sits
    // at offset 0, so the wrapper has the address and size of the capabilities; a second member
    // would end that match.
    WDI_VIRTUALIZATION_CAPABILITIES Capabilities;
} VIRT_REC;
// The container is optional in the top-level table, but the structure is required within it: once
// the container appears, the capabilities have to appear too.
CAPS_CHILDREN(kVirtualization, VIRT_REC,
              CAPS_STRUCT(WDI_TLV_VIRTUALIZATION_CAPABILITIES, VIRT_REC, Capabilities, kVirtualizationCaps, 1, -1, 0));

// Interface addresses are listed as complete WDI_MAC_ADDRESS elements. With NULL for the pieces,
// the element size is the sole description of their layout.
CAPS_CHILDREN(kP2p, WDI_P2P_ATTRIBUTES,
              CAPS_STRUCT(WDI_TLV_P2P_CAPABILITIES, WDI_P2P_ATTRIBUTES, Capabilities, kP2pCaps, 1, -1, 0),
              CAPS_LIST(WDI_TLV_P2P_INTERFACE_ADDRESS_LIST, WDI_P2P_ATTRIBUTES, InterfaceAddresses, WDI_MAC_ADDRESS,
                        NULL, 1, -1, 0));

// Whoever fills Capabilities must set bit 0x01 in this record's Optional as well as the datapath
// bit at the top level, because either one left clear marks the values as absent.
CAPS_CHILDREN(kDatapath, WDI_DATAPATH_ATTRIBUTES,
              CAPS_STRUCT(WDI_TLV_DATAPATH_CAPABILITIES, WDI_DATAPATH_ATTRIBUTES, Capabilities, kDatapathCaps, 0,
                          (LONG)offsetof(WDI_DATAPATH_ATTRIBUTES, Optional), 0x01));

// Describes one element of the Bands array, so its offsets start again at 0 for each band. The
// children are required, so a band cannot omit its PHY types, channels or widths the way the
// top-level message can omit its band information.
CAPS_CHILDREN(kBandInfo, WDI_BAND_INFO_CONTAINER,
              CAPS_STRUCT(WDI_TLV_BAND_CAPABILITIES, WDI_BAND_INFO_CONTAINER, Capabilities, kBandCaps, 1, -1, 0),
              CAPS_LIST(WDI_TLV_PHY_TYPE_LIST, WDI_BAND_INFO_CONTAINER, PhyTypes, ULONG, NULL, 1, -1, 0),
              CAPS_LIST(WDI_TLV_CHANNEL_LIST, WDI_BAND_INFO_CONTAINER, Channels, WDI_CHANNEL_MAPPING_ENTRY, NULL, 1, -1,
                        0),
              CAPS_LIST(WDI_TLV_CHANNEL_WIDTH_LIST, WDI_BAND_INFO_CONTAINER, ChannelWidths, ULONG, NULL, 1, -1, 0));

// DataRates is the one list in these tables with a piece table, because its elements are described
// member by member in kDataRate. The power levels are plain ULONG values, for which the element
// size is enough.
CAPS_CHILDREN(kPhyInfo, WDI_PHY_INFO_CONTAINER,
              CAPS_STRUCT(WDI_TLV_PHY_CAPABILITIES, WDI_PHY_INFO_CONTAINER, Capabilities, kPhyCaps, 1, -1, 0),
              CAPS_LIST(WDI_TLV_PHY_TX_POWER_LEVEL_LIST, WDI_PHY_INFO_CONTAINER, TxPowerLevels, ULONG, NULL, 1, -1, 0),
              CAPS_LIST(WDI_TLV_PHY_DATA_RATE_LIST, WDI_PHY_INFO_CONTAINER, DataRates, WDI_DATA_RATE_ENTRY, &kDataRate,
                        1, -1, 0));

// This is a packed layout although it follows the containers. The top-level table refers to it
// directly through CAPS_STRUCT, with no attributes container in between.
CAPS_PIECES(kPm, WDI_PM_CAPABILITIES, CAPS_PIECE(WDI_PM_CAPABILITIES, Flags),
            CAPS_PIECE(WDI_PM_CAPABILITIES, SupportedWolPatterns), CAPS_PIECE(WDI_PM_CAPABILITIES, NumTotalWolPatterns),
            CAPS_PIECE(WDI_PM_CAPABILITIES, MaxWolPatternSize), CAPS_PIECE(WDI_PM_CAPABILITIES, MaxWolPatternOffset),
            CAPS_PIECE(WDI_PM_CAPABILITIES, MaxWolPacketSaveBuffer),
            CAPS_PIECE(WDI_PM_CAPABILITIES, SupportedProtocolOffloads),
            CAPS_PIECE(WDI_PM_CAPABILITIES, NumArpOffloadIPv4Addresses),
            CAPS_PIECE(WDI_PM_CAPABILITIES, NumNsOffloadIPv6Addresses),
            CAPS_PIECE(WDI_PM_CAPABILITIES, MinMagicPacketWakeUp), CAPS_PIECE(WDI_PM_CAPABILITIES, MinPatternWakeUp),
            CAPS_PIECE(WDI_PM_CAPABILITIES, MinLinkChangeWakeUp),
            CAPS_PIECE(WDI_PM_CAPABILITIES, SupportedWakeUpEvents),
            CAPS_PIECE(WDI_PM_CAPABILITIES, MediaSpecificWakeUpEvents));

struct CountryCode {
    // sizeof(CountryCode) serves as the list's element size and has to stay 3. UCHAR members have
    // alignment 1 and bring no padding, so 6 bytes hold exactly two codes.
    UCHAR Code[3];
};

typedef WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS CapsRec;

// Interface and Station are required; the other entries depend on a bit in CapsRec's Optional, and
// the same constant must go to both OPT_AT and OPT_MASK. The band and PHY entries are written out
// because no macro above builds a repeated container. Their size and child table describe one
// element, while their presence bit covers the array as a whole. A new part needs a child table
// above, an entry here and a presence bit of its own.
const WDI_TLV_FIELD kCapabilityFields[] = {
    CAPS_CONTAINER(WDI_TLV_COMMUNICATION_CONFIGURATION_ATTRIBUTES, CapsRec, Communication, kCommunication, 0,
                   OPT_AT(CapsRec, Optional, WDI_CAPS_PRESENT_COMMUNICATION), OPT_MASK(WDI_CAPS_PRESENT_COMMUNICATION)),
    CAPS_CONTAINER(WDI_TLV_INTERFACE_ATTRIBUTES, CapsRec, Interface, kInterface, 1, -1, 0),
    CAPS_CONTAINER(WDI_TLV_STATION_ATTRIBUTES, CapsRec, Station, kStation, 1, -1, 0),
    CAPS_CONTAINER(WDI_TLV_AP_ATTRIBUTES, CapsRec, Ap, kAp, 0, OPT_AT(CapsRec, Optional, WDI_CAPS_PRESENT_AP), OPT_MASK(WDI_CAPS_PRESENT_AP)),
    CAPS_CONTAINER(WDI_TLV_VIRTUALIZATION_ATTRIBUTES, CapsRec, Virtualization, kVirtualization, 0,
                   OPT_AT(CapsRec, Optional, WDI_CAPS_PRESENT_VIRTUALIZATION), OPT_MASK(WDI_CAPS_PRESENT_VIRTUALIZATION)),
    CAPS_CONTAINER(WDI_TLV_P2P_ATTRIBUTES, CapsRec, P2p, kP2p, 0, OPT_AT(CapsRec, Optional, WDI_CAPS_PRESENT_P2P), OPT_MASK(WDI_CAPS_PRESENT_P2P)),
    CAPS_CONTAINER(WDI_TLV_DATAPATH_ATTRIBUTES, CapsRec, Datapath, kDatapath, 0, OPT_AT(CapsRec, Optional, WDI_CAPS_PRESENT_DATAPATH), OPT_MASK(WDI_CAPS_PRESENT_DATAPATH)),
    {(USHORT)WDI_TLV_BAND_INFO, WdiTlvRepeatedContainerRef, 0, (ULONG)offsetof(CapsRec, Bands),
     (ULONG)sizeof(WDI_BAND_INFO_CONTAINER), 8, 0, OPT_AT(CapsRec, Optional, WDI_CAPS_PRESENT_BAND_INFO), OPT_MASK(WDI_CAPS_PRESENT_BAND_INFO), &kBandInfo},
    {(USHORT)WDI_TLV_PHY_INFO, WdiTlvRepeatedContainerRef, 0, (ULONG)offsetof(CapsRec, Phys),
     (ULONG)sizeof(WDI_PHY_INFO_CONTAINER), 16, 0, OPT_AT(CapsRec, Optional, WDI_CAPS_PRESENT_PHY_INFO), OPT_MASK(WDI_CAPS_PRESENT_PHY_INFO), &kPhyInfo},
    CAPS_STRUCT(WDI_TLV_PM_CAPABILITIES, CapsRec, Pm, kPm, 0, OPT_AT(CapsRec, Optional, WDI_CAPS_PRESENT_PM), OPT_MASK(WDI_CAPS_PRESENT_PM)),
    CAPS_LIST(WDI_TLV_COUNTRY_REGION_LIST, CapsRec, CountryRegions, CountryCode, NULL, 0,
              OPT_AT(CapsRec, Optional, WDI_CAPS_PRESENT_COUNTRY_REGION), OPT_MASK(WDI_CAPS_PRESENT_COUNTRY_REGION)),
};

}  // namespace

extern "C" {

// An extern "C" block sets the naming but does not by itself give a const object external linkage;
// that takes an earlier declaration with extern.
const WDI_TLV_MESSAGE g_WdiMsgGetAdapterCapabilities = {
    "OID_WDI_GET_ADAPTER_CAPABILITIES", kCapabilityFields,
    (ULONG)(sizeof(kCapabilityFields) / sizeof(kCapabilityFields[0])), (ULONG)sizeof(CapsRec)};

NDIS_STATUS KQ_API WdiTlvGenerateGetAdapterCapabilities(const WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* caps,
                                                        PWDI_TLV_CONTEXT context, PUCHAR buffer, ULONG capacity,
                                                        PULONG written) {
    // The descriptor supplies the offsets and sizes, so caps has to have its Optional bits set for
    // the parts it fills. Capacity, the written count and the returned status pass through
    // unchanged.
    return WdiTlvGenerateMessage(&g_WdiMsgGetAdapterCapabilities, caps, context, buffer, capacity, written);
}

NDIS_STATUS KQ_API WdiTlvParseGetAdapterCapabilities(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context,
                                                     PVOID parsed) {
    // The output is an untyped pointer, so the compiler cannot check it: the caller must supply
    // storage for a complete WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS.
    return WdiTlvParseMessage(&g_WdiMsgGetAdapterCapabilities, length, buffer, context, parsed);
}

void KQ_API WdiTlvCleanupGetAdapterCapabilities(PVOID parsed) {
    // Cleanup has to use the descriptor that parsing used, since the offsets in it locate the
    // lists and repeated containers within the record.
    WdiTlvCleanupMessage(&g_WdiMsgGetAdapterCapabilities, parsed);
}

}  // extern "C"
