// Default configuration: the supported PHY types and their rate sets, the
// adapter's and port 0's starting values before the registry is read, a
// port's default cipher list, the own VHT settings, and the adapter-flag
// setter used by the interrupt handling.
#pragma once

#include "Common/KqBase.h"

#define DOT11_PHY_TYPE_OFDM 4u
#define DOT11_PHY_TYPE_HRDSSS 5u
#define DOT11_PHY_TYPE_ERP 6u

#define DEFAULT_MAX_PHYS 3u
#define DEFAULT_PHY_RATE_LIST 255u

#define BAND_CAPABILITY_24G 1u
#define BAND_CAPABILITY_DUAL 2u

// One supported PHY as the adapter capabilities report it.
typedef struct _PHY_ATTRIBUTES {
    ULONG PhyType;                 // DOT11 numbering
    ULONG PhyIndex;                // position in the supported list
    ULONG SupportedRateCount;
    UCHAR SupportedRates[12];      // 500 kbit/s units
    ULONG BasicRateCount;
    UCHAR BasicRates[12];
    ULONG Reserved;                // always 0
    UCHAR DefaultChannel;          // 36 for the 5 GHz OFDM PHY, else 0
    UCHAR TxDataRates[DEFAULT_PHY_RATE_LIST];
    UCHAR RxDataRates[DEFAULT_PHY_RATE_LIST];
} PHY_ATTRIBUTES, *PPHY_ATTRIBUTES;

// Per-adapter defaults (ADAPTER_BLOCK::Defaults).
typedef struct _MLME_DEFAULTS {
    UCHAR PhyListBuilt;            // the list is chosen once, at hardware-control init
    ULONG PhyCount;
    ULONG PhyTypes[DEFAULT_MAX_PHYS];
    UCHAR BandCapability;          // BAND_CAPABILITY_*
    PHY_ATTRIBUTES Phy[DEFAULT_MAX_PHYS];
    UCHAR SoftwareRadioState;      // 1 on
    UCHAR HardwareRadioState;      // 1 on
    UCHAR RadioTaskState;          // kept by the radio-state task
    USHORT AntennaConfig;          // bits 0-3 receive paths, 4-7 second path count
    UCHAR ChannelMode;
    UCHAR WirelessMode;            // PHY_11*, until "WirelessMode" replaces it
    ULONG StaRecUpdateValue;       // sent in the station-record update
    UCHAR FwCountryReported;       // set by the firmware's country report
} MLME_DEFAULTS;

// 20/40 coexistence overlapping-BSS scan parameters of a port.
typedef struct _OBSS_SCAN_PARAMETERS {
    USHORT TriggerScanInterval;    // s
    USHORT TriggerIntervalTimesDelay;
    USHORT PassiveDwell;
    USHORT ActiveDwell;
    USHORT PassiveTotalPerChannel;
    USHORT ActiveTotalPerChannel;
    USHORT ActivityThreshold;
    USHORT DelayFactor;
} OBSS_SCAN_PARAMETERS;

#define DEFAULT_CIPHER_WORDS 5u

// Per-port defaults (PORT_BLOCK::Defaults).
typedef struct _MLME_PORT_DEFAULTS {
    UCHAR BandCapability;
    OBSS_SCAN_PARAMETERS ObssScan;
    ULONG AuthAlgorithm;           // DOT11 numbering, set by the connect task
    ULONG DesiredBssType;          // 1 infrastructure
    ULONG Ciphers[DEFAULT_CIPHER_WORDS];
    ULONG CipherCount;
    ULONG SingleCipher;
} MLME_PORT_DEFAULTS;

// Fills the supported-PHY list and records from the firmware's band report;
// later calls keep the list first chosen.
void LXMPInitPhyType(PADAPTER_BLOCK adapter);
// Writes the defaults into the adapter and port 0 (before the registry).
void UserCfgInit(PADAPTER_BLOCK adapter);
void LXMPSetDefaultCipher(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void SetAdapterFlag(PADAPTER_BLOCK adapter, ULONG bit, const char* caller);
// The own VHT capability and operation elements; returns 0.
NTSTATUS InitVhtSettings(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

