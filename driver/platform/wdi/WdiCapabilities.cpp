// The WDI adapter capabilities (see WdiCapabilities.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiCapabilities.h"
#include "Common/RegDomain.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"

// "Hlk_feature_optional" bits read here.
#define HLK_HOST_FIPS 0x01u
#define HLK_MFP 0x02u
#define HLK_ACTION_FRAMES 0x04u
// Gates both the call that fills the power-management part and that part's presence bit; without
// it the part stays zero and unmarked.
#define HLK_PM_CAPABILITIES 0x08u
// Decides only whether the AP, virtualization and P2P parts are marked present.
// WdiBuildAdapterCapabilities fills them in either case.
#define HLK_AP_P2P 0x10u

// DOT11 authentication and cipher numbers of the algorithm lists.
#define AUTH_OPEN 1u
#define AUTH_SHARED 2u
#define AUTH_WPA 3u
#define AUTH_WPA_PSK 4u
#define AUTH_RSNA 6u
#define AUTH_RSNA_PSK 7u
#define AUTH_SAE 9u
#define CIPHER_NONE 0u
#define CIPHER_WEP40 1u
#define CIPHER_TKIP 2u
#define CIPHER_CCMP 4u
#define CIPHER_WEP104 5u
#define CIPHER_BIP 6u
// WEP without a stated key length, listed beside the 40-bit and 104-bit entries.
#define CIPHER_WEP 0x101u

// DOT11 phy types.
#define PHY_TYPE_OFDM 4u
#define PHY_TYPE_HRDSSS 5u
#define PHY_TYPE_ERP 6u
#define PHY_TYPE_HT 7u
#define PHY_TYPE_VHT 8u

// The header constant sizes this table and is also the element count reported to the host. A pair
// too many does not compile, but a missing one would leave a {0, 0} pair that is still reported,
// so table and constant change together. The same holds for the three tables below.
static constexpr WDI_ALGO_PAIRS kStaUnicast[WDI_CAPS_STA_UNICAST_PAIRS] = {
    {AUTH_OPEN, CIPHER_NONE},   {AUTH_OPEN, CIPHER_WEP40},   {AUTH_OPEN, CIPHER_WEP104},   {AUTH_OPEN, CIPHER_WEP},
    {AUTH_SHARED, CIPHER_WEP40}, {AUTH_SHARED, CIPHER_WEP104}, {AUTH_SHARED, CIPHER_WEP},  {AUTH_WPA, CIPHER_TKIP},
    {AUTH_WPA, CIPHER_CCMP},    {AUTH_SAE, CIPHER_CCMP},     {AUTH_WPA_PSK, CIPHER_TKIP}, {AUTH_WPA_PSK, CIPHER_CCMP},
    {AUTH_RSNA, CIPHER_TKIP},   {AUTH_RSNA, CIPHER_CCMP},    {AUTH_RSNA_PSK, CIPHER_TKIP}, {AUTH_RSNA_PSK, CIPHER_CCMP},
};
// Wider than the unicast table: WPA and RSNA, with and without PSK, are also paired with WEP40 and
// WEP104, because a mixed network may protect group traffic with a weaker cipher than pairwise
// traffic. SAE is paired with CCMP alone.
static constexpr WDI_ALGO_PAIRS kStaMulticastData[WDI_CAPS_STA_MULTICAST_DATA_PAIRS] = {
    {AUTH_OPEN, CIPHER_NONE},      {AUTH_OPEN, CIPHER_WEP40},     {AUTH_OPEN, CIPHER_WEP104},
    {AUTH_OPEN, CIPHER_WEP},       {AUTH_SHARED, CIPHER_WEP40},   {AUTH_SHARED, CIPHER_WEP104},
    {AUTH_SHARED, CIPHER_WEP},     {AUTH_WPA, CIPHER_WEP40},      {AUTH_WPA, CIPHER_WEP104},
    {AUTH_WPA, CIPHER_TKIP},       {AUTH_WPA, CIPHER_CCMP},       {AUTH_SAE, CIPHER_CCMP},
    {AUTH_WPA_PSK, CIPHER_WEP40},  {AUTH_WPA_PSK, CIPHER_WEP104}, {AUTH_WPA_PSK, CIPHER_TKIP},
    {AUTH_WPA_PSK, CIPHER_CCMP},   {AUTH_RSNA, CIPHER_WEP40},     {AUTH_RSNA, CIPHER_WEP104},
    {AUTH_RSNA, CIPHER_TKIP},      {AUTH_RSNA, CIPHER_CCMP},      {AUTH_RSNA_PSK, CIPHER_WEP40},
    {AUTH_RSNA_PSK, CIPHER_WEP104}, {AUTH_RSNA_PSK, CIPHER_TKIP}, {AUTH_RSNA_PSK, CIPHER_CCMP},
};
// BIP protects the integrity of group-addressed management frames, so it appears in this table and
// in neither data table.
static constexpr WDI_ALGO_PAIRS kStaMulticastMgmt[WDI_CAPS_STA_MULTICAST_MGMT_PAIRS] = {
    {AUTH_RSNA_PSK, CIPHER_BIP},
    {AUTH_RSNA, CIPHER_BIP},
};
// Serves twice: the AP part gets one copy as its unicast list and another as its multicast data
// list.
static constexpr WDI_ALGO_PAIRS kApPairs[WDI_CAPS_AP_PAIRS] = {
    {AUTH_OPEN, CIPHER_NONE},
    {AUTH_RSNA_PSK, CIPHER_TKIP},
    {AUTH_RSNA_PSK, CIPHER_CCMP},
};
static constexpr CHAR kFirmwareVersion[WDI_CAPS_FIRMWARE_VERSION_LENGTH] = {'K', 'q', 'x', 'w', 'l', 'u', 0};

// ---- bands and phys --------------------------------------------------------------------------
typedef struct _BAND_ROW {
    // Also the band argument for DomainGetBandChannelCount and WdiFillChannelList, so it selects
    // which channels the band lists.
    ULONG BandId;
    ULONG PhyTypes[4];
    // Entries of PhyTypes in use. The 5 GHz row has 3, so its padding zero is neither allocated
    // for nor copied.
    ULONG PhyTypeCount;
} BAND_ROW;
// The 2.4 GHz row has to stay first: WdiBuildBandAndPhyInfo takes rows from the start, and a chip
// with 2.4 GHz only takes just row 0.
static constexpr BAND_ROW kBandRows[WDI_CAPS_MAX_BANDS] = {
    {WDI_CAPS_BAND_2G, {PHY_TYPE_HRDSSS, PHY_TYPE_ERP, PHY_TYPE_HT, PHY_TYPE_VHT}, 4},
    {WDI_CAPS_BAND_5G, {PHY_TYPE_OFDM, PHY_TYPE_HT, PHY_TYPE_VHT, 0}, 3},
};
// In MHz, and reported alike for both bands.
static constexpr ULONG kChannelWidths[] = {10, 20, 40, 80};

// Rates here and in the next two tables count units of 500 kbit/s: 2 is 1 Mbit/s, 11 is 5.5 Mbit/s
// and 108 is 54 Mbit/s.
static constexpr USHORT kDsssRates[] = {2, 4, 11, 22};
static constexpr USHORT kOfdmRates[] = {12, 18, 24, 36, 48, 72, 96, 108};
// The DSSS rates followed by the OFDM rates. The HT and VHT rows use this table too, so their data
// rate lists hold legacy rates and no MCS rates.
static constexpr USHORT kErpRates[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
static constexpr ULONG kPowerLevels[] = {10, 20, 30, 50};
#define DATA_RATE_FLAGS 6u   // transmit and receive rate

// Template for one reported phy. RateCount both sizes the allocated rate list and bounds the loop
// that reads Rates, so it must match the table Rates points to.
typedef struct _PHY_ROW {
    ULONG PhyType;
    const USHORT* Rates;
    ULONG RateCount;
    // Set for a phy that is left out on a chip with 2.4 GHz only. Exactly one row may set it,
    // because the phy array is then allocated one slot shorter.
    UCHAR Needs5G;
} PHY_ROW;
static constexpr PHY_ROW kPhyRows[WDI_CAPS_MAX_PHYS] = {
    {PHY_TYPE_HRDSSS, kDsssRates, KQ_ARRAY_SIZE(kDsssRates), 0},
    {PHY_TYPE_OFDM, kOfdmRates, KQ_ARRAY_SIZE(kOfdmRates), 1},
    {PHY_TYPE_ERP, kErpRates, KQ_ARRAY_SIZE(kErpRates), 0},
    {PHY_TYPE_HT, kErpRates, KQ_ARRAY_SIZE(kErpRates), 0},
    {PHY_TYPE_VHT, kErpRates, KQ_ARRAY_SIZE(kErpRates), 0},
};

// Channels 1 to 13 lie on a 5 MHz grid: channel 1 gives 2412 and channel 13 gives 2472. Channel 36
// gives 5180.
ULONG WdiChannelCenterFrequency(ULONG channel) {
    if (channel >= 1 && channel <= 13) return 2407 + 5 * channel;
    // Channel 14 is off the grid, 12 MHz above channel 13; the formula above would give 2477.
    if (channel == 14) return 2484;
    // Every 5 GHz channel number maps to 5000 + 5 x number (144, 177 and
    // the other channels outside the usual 20 MHz list included), so the
    // host never sees a 5 GHz channel with a 2.4 GHz frequency.
    if (channel >= 15 && channel <= 196) return 5000 + 5 * channel;
    // Channel 0 and numbers above 196 fall through to the frequency of channel 1, so the result is
    // never zero.
    return 2412;
}

// Filters a stack copy of the regulatory list, so the count and the entries it walks come from the
// same copy. Entries past those written are left untouched.
ULONG WdiFillChannelList(PADAPTER_BLOCK adapter, WDI_CHANNEL_MAPPING_ENTRY* entries, ULONG count, ULONG band) {
    CHANNEL_LIST copy;
    DomainCopyChannelList(adapter, &copy);
    const CHANNEL_LIST* list = &copy;
    ULONG n = 0;
    // Three limits apply: the list's own count, the size of its array in case that count is
    // larger, and the room the caller gave.
    for (ULONG i = 0; i < list->Count && i < MAX_CHANNEL_LIST_ENTRIES && n < count; i++) {
        ULONG channel = list->Entries[i].Channel;
        BOOLEAN low = channel <= 14;
        // Skips a channel whose side of the 14/15 border differs from the wanted band. Channel 6
        // with band 2 compares FALSE with TRUE and is skipped; channel 36 compares FALSE with
        // FALSE and is kept. Any band value other than 1 selects the channels above 14.
        if ((band == WDI_CAPS_BAND_2G) != (low != FALSE)) continue;
        entries[n].ChannelNumber = channel;
        entries[n].ChannelCenterFrequency = WdiChannelCenterFrequency(channel);
        n++;
    }
    return n;
}

// Allocates a list of `count` elements of `size` bytes; an allocation
// failure leaves the list empty (count 0).
static BOOLEAN CapsAllocList(PADAPTER_BLOCK adapter, WDI_TLV_LIST_REF* ref, ULONG count, ULONG size) {
    // Clearing first makes every early return leave an empty list. It also drops whatever the
    // reference held without freeing it, so a filled reference must go through CapsFreeList before
    // it is used again.
    MemoryZero(ref, sizeof(*ref));
    // An empty list counts as success but has no memory: Elements stays NULL, and a caller whose
    // count can be 0 has to check for that before writing.
    if (count == 0) return TRUE;
    PVOID p = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &p, count * size, KQ_TAG_CAPABILITY_LIST))) {
        DBG_ERROR(DBG_COMP_WDI, "no memory for a capability list of %u entries: reported empty", (unsigned)count);
        return FALSE;
    }
    MemoryZero(p, count * size);
    ref->Elements = p;
    ref->ElementCount = count;
    ref->OwnsMemory = 1;
    return TRUE;
}

// The size of the block is worked out again as ElementCount times `size`, so `size` must be the
// one given to CapsAllocList and ElementCount must not have been changed since. A list that was
// never allocated is just cleared.
static void CapsFreeList(WDI_TLV_LIST_REF* ref, ULONG size) {
    if (ref->OwnsMemory && ref->Elements != NULL) FreeMemoryWithMetaData(ref->Elements, ref->ElementCount * size);
    MemoryZero(ref, sizeof(*ref));
}

// Fills one zeroed band container. The three lists are allocated independently: if one fails it
// stays empty and the others are still filled.
static void CapsFillBand(PADAPTER_BLOCK adapter, WDI_BAND_INFO_CONTAINER* b, const BAND_ROW& row) {
    b->Capabilities.BandId = row.BandId;
    b->Capabilities.BandEnabled = 1;
    if (CapsAllocList(adapter, &b->PhyTypes, row.PhyTypeCount, sizeof(ULONG))) {
        MemoryCopy(b->PhyTypes.Elements, row.PhyTypes, row.PhyTypeCount * sizeof(ULONG));
    }
    if (CapsAllocList(adapter, &b->ChannelWidths, KQ_ARRAY_SIZE(kChannelWidths), sizeof(ULONG))) {
        MemoryCopy(b->ChannelWidths.Elements, kChannelWidths, sizeof(kChannelWidths));
    }
    ULONG channels = DomainGetBandChannelCount(adapter, row.BandId);
    // The test for 0 is needed because CapsAllocList returns TRUE with no memory for an empty
    // list, as in a domain without channels in this band.
    if (CapsAllocList(adapter, &b->Channels, channels, sizeof(WDI_CHANNEL_MAPPING_ENTRY)) && channels != 0) {
        // The list was sized by the same walk: the fill never comes up short,
        // and the count stays what was allocated for the free.
        (void)WdiFillChannelList(adapter, (WDI_CHANNEL_MAPPING_ENTRY*)b->Channels.Elements, channels, row.BandId);
    }
}

// Fills one zeroed phy container from its row. As with the bands, a list that cannot be allocated
// stays empty without affecting the other one.
static void CapsFillPhy(PADAPTER_BLOCK adapter, WDI_PHY_INFO_CONTAINER* p, const PHY_ROW& row) {
    p->Capabilities.PhyType = row.PhyType;
    p->Capabilities.SupportsCfPoll = 1;
    p->Capabilities.MpduMaxLength = 2346;
    p->Capabilities.TemperatureClass = 1;
    p->Capabilities.DiversitySupport = 3;
    if (CapsAllocList(adapter, &p->TxPowerLevels, KQ_ARRAY_SIZE(kPowerLevels), sizeof(ULONG))) {
        MemoryCopy(p->TxPowerLevels.Elements, kPowerLevels, sizeof(kPowerLevels));
    }
    // Each element pairs a flag with a rate, so the USHORT table is spread out in a loop, not
    // copied as a block.
    if (CapsAllocList(adapter, &p->DataRates, row.RateCount, sizeof(WDI_DATA_RATE_ENTRY))) {
        WDI_DATA_RATE_ENTRY* rates = (WDI_DATA_RATE_ENTRY*)p->DataRates.Elements;
        for (ULONG i = 0; i < row.RateCount; i++) {
            rates[i].DataRateFlag = DATA_RATE_FLAGS;
            rates[i].DataRateValue = row.Rates[i];
        }
    }
}

// Lists that already exist are kept as they are, channels included; only a missing one is
// allocated. The record's references and counts are set again on each call.
NDIS_STATUS WdiBuildBandAndPhyInfo(PADAPTER_BLOCK adapter) {
    PWDI_CAPABILITIES_CONTEXT c = &adapter->Capabilities;
    // A chip that reports 2.4 GHz only gets no 5 GHz entry and no OFDM phy.
    const BOOLEAN has5G = adapter->FwEvent.Capability.BandSupport == 0;
    const ULONG bandSlots = has5G ? 2 : 1;
    PVOID p = NULL;
    // The allocation is part of the condition, so the else branch has to test the pointer again to
    // tell a failed allocation from a list that was already there.
    if (c->Bands == NULL && NT_SUCCESS(KQ_ALLOC(adapter, &p, bandSlots * (ULONG)sizeof(WDI_BAND_INFO_CONTAINER),
                                                KQ_TAG_CAPABILITY_LIST))) {
        MemoryZero(p, bandSlots * (ULONG)sizeof(WDI_BAND_INFO_CONTAINER));
        c->Bands = (WDI_BAND_INFO_CONTAINER*)p;
        // Slots allocated, not bands reported. The release needs this number for the loop and for
        // the block size.
        c->BandSlots = bandSlots;
        for (ULONG i = 0; i < bandSlots; i++) CapsFillBand(adapter, &c->Bands[i], kBandRows[i]);
    } else if (c->Bands == NULL) {
        DBG_ERROR(DBG_COMP_WDI, "no memory for the band list: reported empty");
    }
    ULONG bandCount = 0;
    if (c->Bands != NULL) {
        bandCount = 1;
        // The 5 GHz band is reported only if it has a channel. With a dual-band chip in a domain
        // without 5 GHz channels, BandSlots is 2 and bandCount is 1; the second container stays
        // allocated until the release. The 2.4 GHz band is reported even with no channels.
        if (c->BandSlots == 2 && c->Bands[1].Channels.ElementCount != 0) bandCount = 2;
    }

    // 5 slots, or 4 without 5 GHz. The missing slot matches the single Needs5G row; the fill loop
    // has no bound of its own on the slots, so clearing that row's flag would make it write past
    // the array.
    const ULONG phySlots = has5G ? WDI_CAPS_MAX_PHYS : WDI_CAPS_MAX_PHYS - 1;
    p = NULL;
    if (c->Phys == NULL && NT_SUCCESS(KQ_ALLOC(adapter, &p, phySlots * (ULONG)sizeof(WDI_PHY_INFO_CONTAINER),
                                               KQ_TAG_CAPABILITY_LIST))) {
        MemoryZero(p, phySlots * (ULONG)sizeof(WDI_PHY_INFO_CONTAINER));
        c->Phys = (WDI_PHY_INFO_CONTAINER*)p;
        c->PhySlots = phySlots;
        ULONG n = 0;
        for (ULONG i = 0; i < WDI_CAPS_MAX_PHYS; i++) {
            if (kPhyRows[i].Needs5G && !has5G) continue;
            // The slot index moves only for rows that are used, which keeps the array dense:
            // without 5 GHz, ERP moves from slot 2 to slot 1.
            CapsFillPhy(adapter, &c->Phys[n++], kPhyRows[i]);
        }
    } else if (c->Phys == NULL) {
        DBG_ERROR(DBG_COMP_WDI, "no memory for the phy list: reported empty");
    }

    WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* r = &c->Record;
    r->Bands.Elements = c->Bands;
    r->Bands.ElementCount = bandCount;
    r->Bands.OwnsMemory = 1;
    r->Phys.Elements = c->Phys;
    r->Phys.ElementCount = c->Phys != NULL ? c->PhySlots : 0;
    r->Phys.OwnsMemory = 1;
    DBG_INFO(DBG_COMP_WDI, "capabilities: %u band(s), %u phy(s), %u + %u channels", (unsigned)bandCount,
             (unsigned)r->Phys.ElementCount,
             (unsigned)(c->Bands != NULL ? c->Bands[0].Channels.ElementCount : 0),
             (unsigned)(bandCount == 2 ? c->Bands[1].Channels.ElementCount : 0));
    return WdiAllocateOidParamBuffer(adapter);
}

// Points a record list at storage inside the adapter's capability context. Such references must
// not be handed to CapsFreeList, which would try to free part of the adapter block because
// OwnsMemory is set.
static void CapsSetList(WDI_TLV_LIST_REF* ref, PVOID elements, ULONG count) {
    ref->Elements = elements;
    ref->ElementCount = count;
    ref->OwnsMemory = 1;
}

NDIS_STATUS WdiBuildAdapterCapabilities(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    PWDI_CAPABILITIES_CONTEXT c = &adapter->Capabilities;
    if (c->Built) {
        DBG_WARN(DBG_COMP_WDI, "capabilities already built");
        return NDIS_STATUS_SUCCESS;
    }
    // Has to come before the band and phy step, which stores its list references in this record.
    // Fields not assigned below stay zero.
    MemoryZero(&c->Record, sizeof(c->Record));
    // The status is held until the end; the rest of the record is filled whatever it is.
    NDIS_STATUS status = WdiBuildBandAndPhyInfo(adapter);
    (void)NdisCommonInitMacAddress(adapter);

    const ULONG hlk = adapter->Registry.HlkFeatureOptional;
    const ULONG antenna = adapter->Defaults.AntennaConfig & 0xFFu;
    WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS* r = &c->Record;

    r->Communication.Optional = 0x01;
    r->Communication.Capabilities.MaxCommandSize = 2048;

    WDI_INTERFACE_CAPABILITIES* ic = &r->Interface.Capabilities;
    ic->MtuSize = 1500;
    ic->MulticastListSize = 32;
    ic->BackfillSize = 0;
    MemoryCopy(ic->PermanentMacAddress, adapter->FwEvent.PermanentAddress, 6);
    // The fields are in kbit/s: 600 Mbit/s each way.  (600,000,000 is the
    // figure in bit/s; as kbit/s it would claim 600 Gbit/s.)
    ic->MaxTxRateKbps = 600000u;
    ic->MaxRxRateKbps = 600000u;
    ic->HardwareRadioEnabled = 1;
    ic->SoftwareRadioEnabled = 1;
    ic->SupportsPlr = 1;
    ic->SupportsFlr = 1;
    // The comparison turns the masked bit into 0 or 1: 0x04 becomes 1.
    ic->SupportsActionFrames = (UCHAR)((hlk & HLK_ACTION_FRAMES) != 0);
    // The transmit-chain count goes first, where the host reads its
    // stream counts in this order.
    ic->NumRxSpatialStreams = (UCHAR)(antenna & 0x0F);
    ic->NumTxSpatialStreams = (UCHAR)((antenna >> 4) & 0x0F);
    ic->NumConcurrentChannels = 2;
    // Only the registry value 1 turns this on; other non-zero values report 0.
    ic->SupportsFastTransition = (UCHAR)(adapter->Registry.FastTransition == 1);
    ic->SupportsBssTransition = 1;
    ic->SupportsSae = 1;
    MemoryCopy(c->FirmwareVersion, kFirmwareVersion, sizeof(kFirmwareVersion));
    CapsSetList(&r->Interface.FirmwareVersion, c->FirmwareVersion, WDI_CAPS_FIRMWARE_VERSION_LENGTH);

    r->Station.Optional = WDI_STATION_PRESENT_UNICAST | WDI_STATION_PRESENT_MULTICAST_DATA |
                          WDI_STATION_PRESENT_MULTICAST_MGMT;
    WDI_STATION_CAPABILITIES* sc = &r->Station.Capabilities;
    sc->ScanSsidListSize = 4;
    sc->DesiredBssidListSize = 1;
    sc->DesiredSsidListSize = 1;
    sc->PrivacyExemptionListSize = 32;
    sc->KeyMappingTableSize = 12;
    sc->DefaultKeyTableSize = 4;
    // 13 bytes is the 104-bit WEP key.
    sc->WepKeyMaxLength = 13;
    sc->MaxPerStaDefaultKeyTables = 12;
    sc->SupportsWmmQos = 1;
    sc->HostFipsModeImplemented = (UCHAR)((hlk & HLK_HOST_FIPS) != 0);
    sc->SupportsMfp = (UCHAR)((hlk & HLK_MFP) != 0);
    sc->SupportsAutoPowerSave = 1;
    sc->MaintainsBssListCache = 1;
    sc->MayAssociateNonPreferredBssid = 1;
    sc->MaxNetworkOffloadListSize = 10;
    // The tables are const while the list references take a plain PVOID, so the record points to
    // these copies in the context.
    MemoryCopy(c->StaUnicast, kStaUnicast, sizeof(kStaUnicast));
    MemoryCopy(c->StaMulticastData, kStaMulticastData, sizeof(kStaMulticastData));
    MemoryCopy(c->StaMulticastMgmt, kStaMulticastMgmt, sizeof(kStaMulticastMgmt));
    CapsSetList(&r->Station.UnicastAlgorithms, c->StaUnicast, WDI_CAPS_STA_UNICAST_PAIRS);
    CapsSetList(&r->Station.MulticastDataAlgorithms, c->StaMulticastData, WDI_CAPS_STA_MULTICAST_DATA_PAIRS);
    CapsSetList(&r->Station.MulticastMgmtAlgorithms, c->StaMulticastMgmt, WDI_CAPS_STA_MULTICAST_MGMT_PAIRS);

    WDI_AP_CAPABILITIES* ac = &r->Ap.Capabilities;
    ac->ScanSsidListSize = 4;
    ac->DesiredSsidListSize = 1;
    ac->PrivacyExemptionListSize = 32;
    ac->AssociationTableSize = 64;
    ac->KeyMappingTableSize = 64;
    ac->DefaultKeyTableSize = 4;
    ac->WepKeyMaxLength = 13;
    ac->SupportsRadarDetection = 0;
    MemoryCopy(c->ApUnicast, kApPairs, sizeof(kApPairs));
    MemoryCopy(c->ApMulticastData, kApPairs, sizeof(kApPairs));
    CapsSetList(&r->Ap.UnicastAlgorithms, c->ApUnicast, WDI_CAPS_AP_PAIRS);
    CapsSetList(&r->Ap.MulticastDataAlgorithms, c->ApMulticastData, WDI_CAPS_AP_PAIRS);

    WDI_VIRTUALIZATION_CAPABILITIES* vc = &r->Virtualization;
    vc->NumExtStaPorts = 1;
    vc->NumWfdGroupPorts = 3;
    vc->NumLegacyExtApPorts = 1;
    vc->MaxSimultaneousApGo = 1;
    vc->MaxSeparateChannels = 2;
    vc->MaxSimultaneousStaClient = 2;

    WDI_P2P_CAPABILITIES* pc = &r->P2p.Capabilities;
    pc->ConcurrentGoCount = 1;
    pc->ConcurrentClientCount = 2;
    pc->WpsVersion = 2;
    pc->SupportsServiceDiscovery = 1;
    pc->SupportsClientDiscoverability = 1;
    pc->MaxSecondaryDeviceTypeListSize = 4;
    // Index 2 goes to the device address and 3 to 6 to the interface addresses below, so no two
    // calls share an index.
    Ndis6CommonGetNewMacAddress(adapter, 2, 3, pc->DeviceAddress);
    pc->DiscoveryFilterListSize = 2;
    pc->GoClientTableSize = 8;
    pc->MaxVendorIeBytes = 2048;
    pc->SupportsPassiveAvailabilityListen = 0;
    pc->SupportsGoOperatingChannelUpdates = 1;
    pc->SupportsGo5GHz = 1;
    for (ULONG i = 0; i < WDI_CAPS_P2P_INTERFACE_ADDRESSES; i++) {
        Ndis6CommonGetNewMacAddress(adapter, (UCHAR)(3 + i), 3, c->P2pInterfaceAddresses[i].Address);
    }
    // Lists the addresses made with indexes 3, 4 and 5; the one made with 6 stays in the context
    // only.
    CapsSetList(&r->P2p.InterfaceAddresses, c->P2pInterfaceAddresses, WDI_CAPS_P2P_LISTED_ADDRESSES);

    r->Datapath.Optional = 0x01;
    WDI_DATAPATH_CAPABILITIES* dc = &r->Datapath.Capabilities;
    dc->InterconnectType = 0;
    dc->MaxPeers = 32;
    dc->TxTargetPriorityQueueing = 1;
    dc->TxMaxSgElements = 255;
    dc->TxExplicitSendCompleteRequired = 1;
    dc->TxMinEffectiveFrameSize = 0;
    dc->TxFrameSizeGranularity = 1;
    dc->RxTxForwarding = 0;
    // In units of 0.5 Mbit/s: 1734 is 867 Mbit/s.
    dc->MaxThroughputHalfMbps = 1734;

    // These four parts are marked present whatever the registry says. The interface and station
    // parts are filled without a bit here.
    ULONG optional = WDI_CAPS_PRESENT_COMMUNICATION | WDI_CAPS_PRESENT_DATAPATH | WDI_CAPS_PRESENT_BAND_INFO |
                     WDI_CAPS_PRESENT_PHY_INFO;
    if (hlk & HLK_AP_P2P) optional |= WDI_CAPS_PRESENT_AP | WDI_CAPS_PRESENT_VIRTUALIZATION | WDI_CAPS_PRESENT_P2P;
    r->Optional = optional;
    if (hlk & HLK_PM_CAPABILITIES) {
        WoWLANNdisPmCapabilitiesInitialization(adapter, &r->Pm);
        // Added after the assignment to Optional above, which would otherwise overwrite it.
        r->Optional |= WDI_CAPS_PRESENT_PM;
    }
    c->Built = 1;
    DBG_INFO(DBG_COMP_WDI, "capabilities built: optional parts 0x%03x", (unsigned)r->Optional);
    DBG_FUNC_EXIT(status);
    return status;
}

// Generates the TLVs twice: first with no buffer to learn the size, then into a buffer of that
// size, which is copied to the request and freed.
NDIS_STATUS WdiGeneratorGetAdapterCapabilities(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    DBG_FUNC_ENTRY();
    // A copy, so that the TLVs come from one consistent record.
    WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS copy;
    // The copy is shallow: its lists still point to the adapter's band, phy and algorithm storage,
    // which must not be released before this function returns.
    MemoryCopy(&copy, &adapter->Capabilities.Record, sizeof(copy));
    ULONG needed = 0;
    NDIS_STATUS status = WdiTlvGenerateGetAdapterCapabilities(&copy, &adapter->Wdi.TlvContext, NULL, 0, &needed);
    // An overflow is the expected answer to the sizing call, since it offers 0 bytes.
    if (status != NDIS_STATUS_BUFFER_OVERFLOW && status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_WDI, "capability TLVs not generated 0x%08x", (unsigned)status);
        return status;
    }
    PUCHAR tlvs = NULL;
    // A size of 0 is refused before any allocation is tried and returns the same status as a
    // failed one.
    if (needed == 0 || !NT_SUCCESS(KQ_ALLOC(adapter, &tlvs, needed, KQ_TAG_WDI_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for %u bytes of capability TLVs", (unsigned)needed);
        return NDIS_STATUS_RESOURCES;
    }
    ULONG written = 0;
    status = WdiTlvGenerateGetAdapterCapabilities(&copy, &adapter->Wdi.TlvContext, tlvs, needed, &written);
    if (status == NDIS_STATUS_SUCCESS) {
        status = WdiEventCopyToOidBuffer(adapter, request, tlvs, written);
    } else {
        DBG_ERROR(DBG_COMP_WDI, "capability TLVs not generated 0x%08x", (unsigned)status);
    }
    // Reached on success and on failure of the second pass. The size is the allocated one,
    // `needed`, not `written`.
    FreeMemoryWithMetaData(tlvs, needed);
    DBG_FUNC_EXIT(status);
    return status;
}

NDIS_STATUS WdiPropertyGetAdapterCapabilities(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return WdiGeneratorGetAdapterCapabilities(adapter, request);
}

// Inner lists go before the array that holds their references. Both loops run over the allocated
// slots, because the reported band count can be lower and would leave the second band's lists
// behind.
void WdiFreeAdapterCapabilities(PADAPTER_BLOCK adapter) {
    PWDI_CAPABILITIES_CONTEXT c = &adapter->Capabilities;
    if (c->Phys != NULL) {
        for (ULONG i = 0; i < c->PhySlots; i++) {
            CapsFreeList(&c->Phys[i].TxPowerLevels, sizeof(ULONG));
            CapsFreeList(&c->Phys[i].DataRates, sizeof(WDI_DATA_RATE_ENTRY));
        }
        FreeMemoryWithMetaData(c->Phys, c->PhySlots * (ULONG)sizeof(WDI_PHY_INFO_CONTAINER));
    }
    if (c->Bands != NULL) {
        for (ULONG i = 0; i < c->BandSlots; i++) {
            CapsFreeList(&c->Bands[i].PhyTypes, sizeof(ULONG));
            CapsFreeList(&c->Bands[i].Channels, sizeof(WDI_CHANNEL_MAPPING_ENTRY));
            CapsFreeList(&c->Bands[i].ChannelWidths, sizeof(ULONG));
        }
        FreeMemoryWithMetaData(c->Bands, c->BandSlots * (ULONG)sizeof(WDI_BAND_INFO_CONTAINER));
    }
    // With the pointers NULL and the slot counts 0, a second call skips both blocks, and a later
    // build allocates afresh.
    c->Phys = NULL;
    c->PhySlots = 0;
    c->Bands = NULL;
    c->BandSlots = 0;
    // The record still points to the lists just freed, so it is cleared along with them.
    MemoryZero(&c->Record, sizeof(c->Record));
    // Lets WdiBuildAdapterCapabilities run again; while this is set it returns early.
    c->Built = 0;
    WdiFreeOidParamBuffer(adapter);
}
