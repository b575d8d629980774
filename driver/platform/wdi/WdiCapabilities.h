// The WDI adapter capabilities: built once after a successful bring-up into
// the capability record kept with the adapter (with the band and phy lists
// it points to), turned into TLVs for the host's get-adapter-capabilities
// query, and released at free-adapter.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_miniport.h"
#include "os/wdi_caps.h"

#define KQ_TAG_CAPABILITY_LIST KQ_POOL_TAG('Q', 'K', '0', '4')   // capability lists

#define WDI_CAPS_FIRMWARE_VERSION_LENGTH 7u   // "Kqxwlu" and its zero byte
#define WDI_CAPS_STA_UNICAST_PAIRS 16u
#define WDI_CAPS_STA_MULTICAST_DATA_PAIRS 24u
#define WDI_CAPS_STA_MULTICAST_MGMT_PAIRS 2u
#define WDI_CAPS_AP_PAIRS 3u
#define WDI_CAPS_P2P_INTERFACE_ADDRESSES 4u   // derived and kept
#define WDI_CAPS_P2P_LISTED_ADDRESSES 3u      // reported
#define WDI_CAPS_MAX_BANDS 2u
#define WDI_CAPS_MAX_PHYS 5u

// Band ids and the frequency rule of the channel lists.
#define WDI_CAPS_BAND_2G 1u
#define WDI_CAPS_BAND_5G 2u

// Per adapter (ADAPTER_BLOCK.Capabilities).  The record's list references
// point into this block or to the "QK04" band and phy lists.
typedef struct _WDI_CAPABILITIES_CONTEXT {
    WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS Record;
    CHAR FirmwareVersion[WDI_CAPS_FIRMWARE_VERSION_LENGTH];
    WDI_ALGO_PAIRS StaUnicast[WDI_CAPS_STA_UNICAST_PAIRS];
    WDI_ALGO_PAIRS StaMulticastData[WDI_CAPS_STA_MULTICAST_DATA_PAIRS];
    WDI_ALGO_PAIRS StaMulticastMgmt[WDI_CAPS_STA_MULTICAST_MGMT_PAIRS];
    WDI_ALGO_PAIRS ApUnicast[WDI_CAPS_AP_PAIRS];
    WDI_ALGO_PAIRS ApMulticastData[WDI_CAPS_AP_PAIRS];
    WDI_MAC_ADDRESS P2pInterfaceAddresses[WDI_CAPS_P2P_INTERFACE_ADDRESSES];
    WDI_BAND_INFO_CONTAINER* Bands;   // BandSlots entries ("QK04")
    ULONG BandSlots;
    WDI_PHY_INFO_CONTAINER* Phys;     // PhySlots entries ("QK04")
    ULONG PhySlots;
    UCHAR Built;
} WDI_CAPABILITIES_CONTEXT, *PWDI_CAPABILITIES_CONTEXT;

// Called once by the open-adapter callback after a successful bring-up
// (PASSIVE_LEVEL).  A band or phy list that cannot be allocated is reported
// empty; the status is that of the task parameter buffer, the one allocation
// an open adapter cannot do without.
KQ_NODISCARD NDIS_STATUS WdiBuildAdapterCapabilities(PADAPTER_BLOCK adapter);
// Fills the band and phy lists from the regulatory channel list and the
// chip's band support, then sizes the WDI parameter buffers.
KQ_NODISCARD NDIS_STATUS WdiBuildBandAndPhyInfo(PADAPTER_BLOCK adapter);
// Writes the channels of `band` (1: 14 and below, 2: above 14) of the
// regulatory list, in its order, at most `count`; returns the entries written.
ULONG WdiFillChannelList(PADAPTER_BLOCK adapter, WDI_CHANNEL_MAPPING_ENTRY* entries, ULONG count, ULONG band);
// Centre frequency in MHz of a channel number.
ULONG WdiChannelCenterFrequency(ULONG channel);
// The capability TLVs into the OID's information buffer; returns the copy's
// status (a generate failure returns its own status).
KQ_NODISCARD NDIS_STATUS WdiGeneratorGetAdapterCapabilities(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// OID_WDI_GET_ADAPTER_CAPABILITIES.
NDIS_STATUS WdiPropertyGetAdapterCapabilities(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// Releases the capability lists and the WDI parameter buffers; safe when
// nothing was built and when called twice.
void WdiFreeAdapterCapabilities(PADAPTER_BLOCK adapter);

// Wake-on-WLAN: the power-management part of the capability record.
void WoWLANNdisPmCapabilitiesInitialization(PADAPTER_BLOCK adapter, WDI_PM_CAPABILITIES* capabilities);
