// The registry parameter table and the adapter's parameter block.
//
// One constexpr table of keyword rows is read, in row order, once per
// bring-up (NdisCommonInitNICReadRegParameters).  Each row names a keyword,
// its type, the field it fills (an offset in ADAPTER_BLOCK), the field's
// width, a default and a valid range; a missing, wrong-typed or out-of-range
// value takes the default.  After the table the reader fetches "FWToHost"
// from the firmware-log autologger key, decodes the country code and derives
// the working settings (REGISTRY_PARAMETERS.Working) and port 0's copies.
//
// Runs at PASSIVE_LEVEL on the open-adapter thread before the threads that
// read the settings start; no lock.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_config.h"

// ---- the table row -----------------------------------------------------------------
#define REG_INT 0u   // NdisParameterInteger
#define REG_HEX 1u   // NdisParameterHexInteger
#define REG_STR 2u   // NdisParameterString

#define REG_ROW_REQUIRED 0x01u   // a missing value stops the reading (no row sets it)
#define REG_ROW_SECRET 0x02u     // a key: never traced and never kept

typedef struct _REGISTRY_ENTRY {
    NDIS_STRING Keyword;   // counted UTF-16 keyword
    UCHAR Flags;           // REG_ROW_*
    ULONG Type;            // REG_INT, REG_HEX or REG_STR
    ULONG Offset;          // field in ADAPTER_BLOCK; for strings its REG_STRING_SLOT
    ULONG Width;           // 1, 2 or 4 bytes; for strings the capacity in bytes
    ULONG Default;
    ULONG Minimum;
    ULONG Maximum;
} REGISTRY_ENTRY, *PREGISTRY_ENTRY;

#define KQ_REGISTRY_ROWS 225u
#define KQ_REGISTRY_STRINGS 10u
#define REG_STRING_MAX_BYTES 128u

// One counted string of the string area with its own buffer; reset to empty
// (length 0, capacity from its row) at every read.
typedef struct _REG_STRING_SLOT {
    NDIS_STRING String;
    WCHAR Buffer[REG_STRING_MAX_BYTES / sizeof(WCHAR)];
} REG_STRING_SLOT, *PREG_STRING_SLOT;

typedef struct _REGISTRY_STRING_AREA {
    REG_STRING_SLOT CountryRegionString;   // 64 bytes
    REG_STRING_SLOT Ssid;                  // 64, kept only
    REG_STRING_SLOT VendorDesc;            // 128
    REG_STRING_SLOT WpsDevName;            // 64
    REG_STRING_SLOT WepKey1;               // 128 each: never kept, see REG_ROW_SECRET
    REG_STRING_SLOT WepKey2;
    REG_STRING_SLOT WepKey3;
    REG_STRING_SLOT WepKey4;
    REG_STRING_SLOT NetworkAddress;        // 64
    REG_STRING_SLOT AdapScan;              // 32, kept only
} REGISTRY_STRING_AREA;

// Working settings derived from or copied out of the parameter block; the
// rest of the driver reads these rather than the raw values.
#define KQ_WPS_DEVICE_NAME_MAX 32u
typedef struct _REGISTRY_WORKING_SETTINGS {
    // One-to-one copies, each of its registry value's width.
    ULONG TransmitSetting;
    UCHAR DisableWakeOnMagic;
    UCHAR PreferredBand;
    UCHAR DisableWakeOnPattern;
    ULONG N6PciMaxLoopCount;
    ULONG BaCapability;
    UCHAR WmmCapable;
    USHORT ConnIdleTimeForL1;
    UCHAR Hotspot2gCh;
    UCHAR Hotspot5gCh;
    ULONG Win8WfdWfaControl;
    UCHAR AdhocNMode;
    UCHAR ChannelMode;
    UCHAR PreferABand;
    UCHAR SmartScan;
    UCHAR Radio;
    UCHAR FastRoamingSensitivity;
    UCHAR WscHwPbcMode;
    ULONG BeaconLostTime;
    UCHAR LedCustMode;
    UCHAR KeepReconnectCnt;
    UCHAR ScanListByRssi;
    UCHAR LedCtlBySw;
    UCHAR LedMode;
    UCHAR LedConfig;
    UCHAR LedAct;
    UCHAR LedPolarity;
    UCHAR ETxBfEn;
    USHORT ETxBfTimeout;
    UCHAR ETxBfNonCompressedFeedback;
    UCHAR AutoReconnect;
    UCHAR NetworkType;
    UCHAR AdhocOfdm;
    UCHAR AdhocNForceMulticastRate;
    UCHAR Adhoc5GDisable;
    UCHAR AdhocN40MHzAllowed;
    UCHAR AdhocN14Ch40MHzAllowed;
    UCHAR PsMode;
    UCHAR RssiDelta;
    UCHAR LinkSpeedStatus;
    UCHAR Mfpc;
    UCHAR LinkQualitySetting;
    UCHAR Feature11n;
    UCHAR SuppressScan;
    ULONG ScanAgeOutTime;
    ULONG HLegacy11g;
    ULONG H11nBw20;
    ULONG H11nBw40;
    UCHAR HSignal;
    ULONG MLegacy11g;
    ULONG M11nBw20;
    ULONG M11nBw40;
    UCHAR MSignal;
    ULONG LLegacy11g;
    ULONG L11nBw20;
    ULONG L11nBw40;
    ULONG IdleThreshold;
    ULONG IdleThresholdCont;
    // Derived.
    UCHAR PhyMode;                 // the adapter's PHY mode (PHY_11*)
    UCHAR WirelessMode;            // the working wireless mode (PHY_11*)
    UCHAR CountryCode[2];          // two ASCII letters in reading order ("US")
    UCHAR SoftwareRadioOn;         // 1 on, 0 off
    UCHAR ConfiguredAddress;       // 1 when "NetworkAddress" gave the MAC address
    UCHAR CurrentMacAddress[6];
    UCHAR WscVersionRead;          // "WSCVersion2" as read
    UCHAR WscVersion;              // working WSC version byte
    ULONG Wsc20Testbed;            // working "WSC20Testbed"
    UCHAR WpsDeviceNameLength;     // terminator included, as for the default
    CHAR WpsDeviceName[KQ_WPS_DEVICE_NAME_MAX + 1];
    // The Wi-Fi Direct settings.
    ULONG WifiDirectControl;
    ULONG WfdListenChannel;
    ULONG WfdGOOperatingChannel;
    ULONG P2PGoBand;
    UCHAR AutoWfdBandEnable;
    ULONG AutoWfdGOOpChannel;
    // Set by the firmware's NIC-capability report; non-zero selects the
    // 2.4 GHz mixed mode for a port-0 wireless mode of 0.
    UCHAR NicCapabilityByte;
    // Station defaults (NdisCommonResetStaDefaultSetting).
    ULONG StaDefaultWord0;         // 0
    ULONG StaDefaultWord6;         // 6
    ULONG64 StaDefaultQword2;      // 2
    ULONG StaDefaultWord256;       // 256
} REGISTRY_WORKING_SETTINGS;

typedef struct _REGISTRY_PARAMETERS {
    // Numeric rows, in table order (one field per keyword; "BssidRepositTime"
    // and "ScanAgeOutTime" share ScanAgeOutTime).
    UCHAR OpMode;
    UCHAR BinMode;
    USHORT TxopLimit; // chosen
    USHORT MaxTxProcess;
    UCHAR WpsIE;
    UCHAR WpsRfBand5G;
    UCHAR FreeDescCount;
    ULONG TxHandlerLoopCount;
    UCHAR SmbiosSar;
    UCHAR SignalStrengthThreshold;
    UCHAR AggressiveLinkQuality; // chosen
    UCHAR SarSensorMode;
    ULONG HlkFeatureOptional;
    UCHAR Config11AC; // chosen
    UCHAR LinkQualityThreshold;
    UCHAR CountForLinkQuality;
    USHORT RoamingAffinity;
    UCHAR CountForIndRoam;
    USHORT PsEnable;
    USHORT LowPowerEnable;
    USHORT LowPowerEnableForced;
    USHORT DelayInterruptSettings;
    UCHAR EnableKrack; // chosen
    UCHAR AmsduRx; // chosen
    UCHAR AmsduTx; // chosen
    UCHAR AmpduRx; // chosen
    UCHAR AmpduTx; // chosen
    UCHAR Wpa3Pmkid; // chosen
    UCHAR FastTransition; // chosen
    UCHAR Reorder;
    UCHAR Ageout;
    UCHAR P2PAgeout; // chosen
    USHORT TputVHT;
    USHORT TputHT;
    USHORT TputLegacy;
    UCHAR DowngradeTxStreamFeatureEnable;
    UCHAR DowngradeTxStreamLowTempEnable;
    USHORT DowngradeTxStreamLowTemp;
    UCHAR DowngradeTxStreamHighTempEnable;
    USHORT MaxAPResumeTimeDFS;
    USHORT DowngradeTxStreamHighTemp;
    USHORT BckScanInterval;
    ULONG CertReg;
    UCHAR N9FWEraseMode; // chosen
    UCHAR NloFastScanItr;
    USHORT NloFastScanPeriod;
    UCHAR BlockEAPStart;
    UCHAR CountryRoamingEn;
    UCHAR SmartCountryDecisionEn;
    UCHAR DynamicCountryDecisionEn;
    USHORT CountryDecisionNum;
    UCHAR WirelessMode;
    UCHAR Channel;
    USHORT RtsThresh;
    USHORT FragThresh;
    UCHAR Rdg; // chosen
    UCHAR Qam256On2G; // chosen
    UCHAR RbFactor; // chosen
    UCHAR TbFactor; // chosen
    UCHAR MaxPktOneTxBulk; // chosen
    UCHAR BgProtection; // chosen
    UCHAR ShortSlot; // chosen
    UCHAR Ieee80211H; // chosen
    UCHAR CarrierDetect; // chosen
    UCHAR TxBurst; // chosen
    UCHAR WmmCapable; // chosen
    UCHAR ApsdCapable;
    UCHAR ApsdAcBe; // chosen
    UCHAR ApsdAcBk; // chosen
    UCHAR ApsdAcVi; // chosen
    UCHAR ApsdAcVo; // chosen
    UCHAR MultipleIrp;
    ULONG BaCapability;
    ULONG TransmitSetting;
    UCHAR DlsCapable; // chosen
    UCHAR DirectMode; // chosen
    UCHAR PspXlink; // chosen
    ULONG WifiDirectControl;
    ULONG WfdListenChannel;
    ULONG WfdGOOperatingChannel;
    ULONG P2PGoBand;
    UCHAR AutoWfdBandEnable;
    ULONG AutoWfdGOOpChannel;
    ULONG Win8WfdWfaControl;
    UCHAR Radio;
    UCHAR AutoReconnect; // chosen
    UCHAR NetworkType; // chosen
    UCHAR AdhocOfdm; // chosen
    UCHAR AdhocNMode; // chosen
    UCHAR AdhocNForceMulticastRate; // chosen
    UCHAR Adhoc5GDisable; // chosen
    UCHAR AdhocN40MHzAllowed; // chosen
    UCHAR AdhocN14Ch40MHzAllowed; // chosen
    UCHAR PsMode; // chosen
    USHORT ConnIdleTimeForL1; // chosen
    USHORT SleepyInfoAvoidTime;
    UCHAR FastRoamingSensitivity; // chosen
    UCHAR AutoChannelSelect; // chosen
    UCHAR DtimPeriod;
    USHORT IdleTime;
    UCHAR RssiDelta; // chosen
    UCHAR SmartScan; // chosen
    UCHAR KeepReconnectCnt; // chosen
    ULONG SoftApForceMulticastRate; // chosen
    UCHAR LedCtlBySw; // chosen
    UCHAR LedMode; // chosen
    UCHAR LedConfig; // chosen
    UCHAR LedAct; // chosen
    UCHAR LedPolarity; // chosen
    UCHAR Test; // chosen
    UCHAR LedCustMode; // chosen
    UCHAR CountryTxPwr; // chosen
    UCHAR CountryTxPwr5G; // chosen
    UCHAR LinkSpeedStatus;
    UCHAR Wapi; // chosen
    UCHAR Mfpc; // chosen
    ULONG ScanAgeOutTime; // "BssidRepositTime" and "ScanAgeOutTime": the later row wins
    ULONG BeaconLostTime;
    UCHAR ProhibitTkipOnHt; // chosen
    UCHAR LinkQualitySetting; // chosen
    UCHAR Ch14BOnly; // chosen
    UCHAR PalRegulatoryClass; // chosen
    UCHAR PalCapability; // chosen
    UCHAR PalVersionSpecifier; // chosen
    ULONG PalCompanyId; // chosen
    USHORT PalSubVersion; // chosen
    ULONG LedCfg; // chosen
    UCHAR Feature11n; // chosen
    UCHAR AdaptiveFreq; // chosen
    UCHAR TxPowerDefault; // chosen
    UCHAR TxBurstTimeTest11n; // chosen
    UCHAR AdTxPwrForFccTest; // chosen
    UCHAR DisableTxRxLdpc;
    UCHAR CustomizedPowerMode; // chosen
    UCHAR MaxTxPower; // chosen
    UCHAR CountryTargetTxPowerMode; // chosen
    UCHAR StreamMode; // chosen
    UCHAR ChannelSwitchOffloadToFw; // chosen
    UCHAR BbpIdv; // chosen
    UCHAR WepConnectCheckEncry; // chosen
    ULONG FeatureSetting; // chosen
    UCHAR ETxBfEn; // chosen
    USHORT ETxBfTimeout; // chosen
    UCHAR ETxBfNonCompressedFeedback; // chosen
    UCHAR P2PAckCheck; // chosen
    UCHAR P2PVideoBoost; // chosen
    UCHAR WscVersion2;
    ULONG Wsc20Testbed;
    UCHAR WscHwPbcMode; // chosen
    UCHAR MPolicy; // chosen
    UCHAR SuppressScan; // chosen
    UCHAR EnablePpad; // chosen
    UCHAR ChannelMode;
    UCHAR PreferABand; // chosen
    UCHAR InBoxMode; // chosen
    UCHAR BandedgePowerTableEnable; // chosen
    UCHAR RxCheckDupFrame;
    UCHAR SwitchChannelOffloadEnable; // chosen
    UCHAR FullCalibrationOffloadEnable; // chosen
    UCHAR ThermalEnable; // chosen
    UCHAR CalibrationOption; // chosen
    UCHAR DynamicTxEnhanceSwitching; // chosen
    UCHAR PmEnable; // chosen
    UCHAR EdccaEnable; // chosen
    UCHAR EdccaDebug; // chosen
    UCHAR Auth360; // chosen
    UCHAR VhtSigmaTest; // chosen
    UCHAR FixApBw20; // chosen
    UCHAR DisableVirtualPort; // chosen
    UCHAR ScanListByRssi;
    UCHAR EnduranceTest; // chosen
    UCHAR SwChannel; // chosen
    UCHAR SwChannel5G; // chosen
    UCHAR FwLogToHost; // chosen
    UCHAR ApTgn; // chosen
    ULONG BeaconType; // chosen
    UCHAR ClearBcnQEnable; // chosen
    ULONG TlvPreAllocDescriptors;
    ULONG TlvExtraDescriptors;
    ULONG TlvPreAllocBuffers;
    ULONG TlvExtraBuffers;
    ULONG TlvBufferSize;
    UCHAR EfuseBufferModeCal;
    UCHAR FwBuildScnChList;
    ULONG WakeUpCapabilities;
    ULONG WakeUpFuncEnable;
    ULONG HLegacy11g;
    ULONG H11nBw20;
    ULONG H11nBw40;
    UCHAR HSignal;
    ULONG MLegacy11g;
    ULONG M11nBw20;
    ULONG M11nBw40;
    UCHAR MSignal;
    ULONG LLegacy11g;
    ULONG L11nBw20;
    ULONG L11nBw40;
    ULONG IdleThreshold;
    ULONG IdleThresholdCont;
    ULONG N6PciMaxLoopCount;
    UCHAR TxCnt;
    USHORT AvgTputDuration;
    USHORT TputThreshold;
    ULONG N6PciMaxLoopCountMod;
    UCHAR MccQuotaType;
    UCHAR MccStayTime;
    ULONG PciLinkCtrl;
    ULONG PciLtrLatency;
    UCHAR CurrPhyMode;
    UCHAR PreferredBand;
    UCHAR DisableWakeOnMagic;
    UCHAR DisableWakeOnPattern;
    UCHAR Hotspot2gCh;
    UCHAR Hotspot5gCh;
    REGISTRY_STRING_AREA Strings;
    UCHAR CountryCode[2];          // decoded from "CountryRegionString", reading order
    REGISTRY_WORKING_SETTINGS Working;
} REGISTRY_PARAMETERS;

// Country codes are two letters in reading order; lookups use this 16-bit key
// (first letter << 8) | second letter, so "US" is 0x5553.
#define KQ_COUNTRY_KEY(code) ((USHORT)(((USHORT)(code)[0] << 8) | (USHORT)(code)[1]))
#define KQ_DEFAULT_COUNTRY_FIRST 'U'
#define KQ_DEFAULT_COUNTRY_SECOND 'S'

#define KQ_AUTOLOGGER_KEY_PATH u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\WMI\\Autologger\\KQXWLFW"
#define KQ_AUTOLOGGER_VALUE_NAME u"FWToHost"
#define KQ_TAG_HOST_REGISTRY KQ_POOL_TAG('T', 'a', 'g', '1')

// The table (KQ_REGISTRY_ROWS rows) for diagnostics and tests.
const REGISTRY_ENTRY* NdisCommonGetRegistryTable(PULONG rowCount);

// Reads the table and derives the working settings.  Returns the open
// failure's status (nothing read), 0 for a NULL configuration handle
// (nothing read), else the status of the reading (0 normally).
KQ_NODISCARD NDIS_STATUS NdisCommonInitNICReadRegParameters(PADAPTER_BLOCK adapter);

// Reads one value (at most 4 bytes) from a key given by absolute path into
// *destination.  PASSIVE_LEVEL.  Returns the open, query or allocation failure.
KQ_NODISCARD NTSTATUS GetHostRegistryValue(PCWSTR keyPath, PCWSTR valueName, PULONG destination);

// Copies the registry values into the working settings (derivations included).
void NdisCommonInitCopyRegistryToDriverDefaultSetting(PADAPTER_BLOCK adapter);
