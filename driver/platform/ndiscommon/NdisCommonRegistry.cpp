// The registry parameter table and its reader.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonRegistry.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace {

// PHY_11* values this file derives (the full list lives with the PHY settings).
constexpr UCHAR kPhy11N = 6;
// DerivePort0 gives this mode to a port without one when NicCapabilityByte is nonzero. The value 9
// lies inside the 5 to 12 range tested for HtCapable but below the 11 to 12 range tested for
// VhtCapable, so such a port ends up with HT and without VHT.
constexpr UCHAR kPhy11BgnMixed = 9;
// At 11 this lies in both ranges that DerivePort0 tests, so a port given this mode gets HtCapable
// and VhtCapable. It is also the mode written over the registry's WirelessMode when CurrPhyMode is
// 0.
constexpr UCHAR kPhy11Vht = 11;

// Builds a counted string from a literal. Length leaves out the terminator and MaximumLength
// includes it, both in bytes, so "OpMode" yields 12 and 14. The const_cast is there because the
// string type holds a non-const pointer; the literal itself must not be written through it.
#define KQ_REG_KEYWORD(text) \
    { (USHORT)(sizeof(KQ_WSTR(text)) - sizeof(WCHAR)), (USHORT)sizeof(KQ_WSTR(text)), const_cast<PWSTR>(KQ_WSTR(text)) }
// The offset is taken from the start of ADAPTER_BLOCK, not from REGISTRY_PARAMETERS, because
// ReadRow adds it to the adapter pointer. The width is typed by hand and has to equal the size of
// the field: a larger one would overwrite the neighbouring field, a smaller one would leave the
// upper bytes stale. The maximum has to fit the width, since StoreByWidth drops higher bits.
// Numeric rows carry no flags.
#define KQ_REG_NUM(text, type, field, width, def, minimum, maximum)                                        \
    { KQ_REG_KEYWORD(text), 0, (type), (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.field), (width),     \
      (ULONG)(def), (ULONG)(minimum), (ULONG)(maximum) }
// The capacity goes into the width column and counts bytes, so 64 means 32 UTF-16 characters.
// ResetStringSlots turns it into the slot's MaximumLength, which is what limits the copy in
// ReadRow, so it must not exceed the slot's buffer. Default and range are unused for strings and
// stay 0.
#define KQ_REG_STRING(text, slot, capacity, flags)                                                          \
    { KQ_REG_KEYWORD(text), (flags), REG_STR, (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.slot), \
      (capacity), 0, 0, 0 }

// Rows marked "chosen" take width, default and range from no other place: they
// are this driver's choice.  Rows marked "range chosen" take width and
// default from where they are used and the range is ours.  Default and range
// of "PsEnable", "LowPowerEnable" and "LowPowerEnableForced" are as they
// stand: the default lies below the minimum, so 0 and anything above 100 read
// as 0.  "EnableKrack" defaults to 1 so that the group replay check is on.
constexpr REGISTRY_ENTRY kRegistryTable[] = {
    KQ_REG_NUM("OpMode", REG_INT, OpMode, 1, 0, 0, 1),
    KQ_REG_NUM("BinMode", REG_INT, BinMode, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("TxopLimit", REG_INT, TxopLimit, 2, 0, 0, 0xFFFF),  // chosen
    KQ_REG_NUM("MaxTxProcess", REG_INT, MaxTxProcess, 2, 128, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("WpsIE", REG_INT, WpsIE, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("WpsRfBand5G", REG_INT, WpsRfBand5G, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("FreeDescCount", REG_INT, FreeDescCount, 1, 64, 0, 250),  // range chosen
    KQ_REG_NUM("TxHandlerLoopCount", REG_INT, TxHandlerLoopCount, 4, 1000, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("SmbiosSar", REG_INT, SmbiosSar, 1, 0, 0, 1),
    KQ_REG_NUM("SignalStrengthThreshold", REG_INT, SignalStrengthThreshold, 1, 80, 0, 100),  // range chosen
    KQ_REG_NUM("AggressiveLinkQuality", REG_INT, AggressiveLinkQuality, 1, 1, 0, 1),  // range chosen
    KQ_REG_NUM("SarSensorMode", REG_INT, SarSensorMode, 1, 1, 0, 255),
    KQ_REG_NUM("Hlk_feature_optional", REG_INT, HlkFeatureOptional, 4, 0x3F, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("Config_11AC", REG_INT, Config11AC, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("LinkQualityThreshold", REG_INT, LinkQualityThreshold, 1, 15, 0, 100),  // range chosen
    KQ_REG_NUM("CountForLinkQuality", REG_INT, CountForLinkQuality, 1, 10, 0, 255),  // range chosen
    KQ_REG_NUM("RoamingAffinity", REG_INT, RoamingAffinity, 2, 1, 1, 100),
    KQ_REG_NUM("CountForIndRoam", REG_INT, CountForIndRoam, 1, 20, 0, 255),  // range chosen
    KQ_REG_NUM("PsEnable", REG_INT, PsEnable, 2, 0, 1, 100),
    KQ_REG_NUM("LowPowerEnable", REG_INT, LowPowerEnable, 2, 0, 1, 100),
    KQ_REG_NUM("LowPowerEnableForced", REG_INT, LowPowerEnableForced, 2, 0, 1, 100),
    KQ_REG_NUM("DelayInterruptSettings", REG_INT, DelayInterruptSettings, 2, 0x8306, 0x8306, 0xBAF0),
    KQ_REG_NUM("EnableKrack", REG_INT, EnableKrack, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("AMSDURx", REG_INT, AmsduRx, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("AMSDUTx", REG_INT, AmsduTx, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("AMPDURx", REG_INT, AmpduRx, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("AMPDUTx", REG_INT, AmpduTx, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("WPA3Pmkid", REG_INT, Wpa3Pmkid, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("FastTransition", REG_INT, FastTransition, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("Reorder", REG_INT, Reorder, 1, 1, 0, 1),  // range chosen
    KQ_REG_NUM("Ageout", REG_INT, Ageout, 1, 20, 0, 255),  // range chosen
    KQ_REG_NUM("P2PAgeout", REG_INT, P2PAgeout, 1, 20, 0, 255),  // chosen
    KQ_REG_NUM("TputVHT", REG_INT, TputVHT, 2, 100, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("TputHT", REG_INT, TputHT, 2, 50, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("TputLegacy", REG_INT, TputLegacy, 2, 5, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("DowngradeTxStreamFeatureEnable", REG_INT, DowngradeTxStreamFeatureEnable, 1, 1, 0, 1),  // range chosen
    KQ_REG_NUM("DowngradeTxStreamLowTempEnable", REG_INT, DowngradeTxStreamLowTempEnable, 1, 1, 0, 1),  // range chosen
    KQ_REG_NUM("DowngradeTxStreamLowTemp", REG_INT, DowngradeTxStreamLowTemp, 2, 110, 0, 130),  // range chosen
    KQ_REG_NUM("DowngradeTxStreamHighTempEnable", REG_INT, DowngradeTxStreamHighTempEnable, 1, 1, 0, 1),  // range chosen
    KQ_REG_NUM("MaxAPResumeTimeDFS", REG_INT, MaxAPResumeTimeDFS, 2, 90, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("DowngradeTxStreamHighTemp", REG_INT, DowngradeTxStreamHighTemp, 2, 120, 0, 130),  // range chosen
    KQ_REG_NUM("BckScanInterval", REG_INT, BckScanInterval, 2, 60, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("CertReg", REG_INT, CertReg, 4, 0, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("N9FWEraseMode", REG_INT, N9FWEraseMode, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("NloFastScanItr", REG_INT, NloFastScanItr, 1, 30, 0, 30),  // range chosen
    KQ_REG_NUM("NloFastScanPeriod", REG_INT, NloFastScanPeriod, 2, 10, 0, 10),  // range chosen
    KQ_REG_NUM("BlockEAPStart", REG_INT, BlockEAPStart, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("CountryRoamingEn", REG_INT, CountryRoamingEn, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("SmartCountryDecisionEn", REG_INT, SmartCountryDecisionEn, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("DynamicCountryDecisionEn", REG_INT, DynamicCountryDecisionEn, 1, 0, 0, 1),  // range chosen
    KQ_REG_STRING("CountryRegionString", CountryRegionString, 64, 0),
    KQ_REG_NUM("CountryDecisionNum", REG_INT, CountryDecisionNum, 2, 1, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("WirelessMode", REG_INT, WirelessMode, 1, 5, 0, 11),
    KQ_REG_NUM("Channel", REG_INT, Channel, 1, 1, 1, 255),
    KQ_REG_NUM("RtsThresh", REG_INT, RtsThresh, 2, 2347, 0, 2347),
    KQ_REG_NUM("FragThresh", REG_INT, FragThresh, 2, 2346, 256, 2346),
    KQ_REG_NUM("RDG", REG_INT, Rdg, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("2G256QAM", REG_INT, Qam256On2G, 1, 0, 0, 1),  // chosen
    KQ_REG_STRING("SSID", Ssid, 64, 0),
    KQ_REG_STRING("VendorDesc", VendorDesc, 128, 0),
    KQ_REG_STRING("WPSDevName", WpsDevName, 64, 0),
    KQ_REG_STRING("WEPKey1", WepKey1, 128, REG_ROW_SECRET),
    KQ_REG_STRING("WEPKey2", WepKey2, 128, REG_ROW_SECRET),
    KQ_REG_STRING("WEPKey3", WepKey3, 128, REG_ROW_SECRET),
    KQ_REG_STRING("WEPKey4", WepKey4, 128, REG_ROW_SECRET),
    KQ_REG_STRING("NetworkAddress", NetworkAddress, 64, 0),
    KQ_REG_NUM("RBFactor", REG_INT, RbFactor, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("TBFactor", REG_INT, TbFactor, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("MaxPktOneTxBulk", REG_INT, MaxPktOneTxBulk, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("BGProtection", REG_INT, BgProtection, 1, 0, 0, 2),  // chosen
    KQ_REG_NUM("ShortSlot", REG_INT, ShortSlot, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("IEEE80211H", REG_INT, Ieee80211H, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("CarrierDetect", REG_INT, CarrierDetect, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("TXBurst", REG_INT, TxBurst, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("WMMCapable", REG_INT, WmmCapable, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("APSDCapable", REG_INT, ApsdCapable, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("APSDAC_BE", REG_INT, ApsdAcBe, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("APSDAC_BK", REG_INT, ApsdAcBk, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("APSDAC_VI", REG_INT, ApsdAcVi, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("APSDAC_VO", REG_INT, ApsdAcVo, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("MultipleIRP", REG_INT, MultipleIrp, 1, 1, 0, 1),
    KQ_REG_NUM("BACapability", REG_HEX, BaCapability, 4, 0x7034020, 0x2, 0xFFFFFFFF),
    KQ_REG_NUM("TransmitSetting", REG_INT, TransmitSetting, 4, 0x36A15, 2, 0xFFFFFFFF),
    KQ_REG_NUM("DLSCapable", REG_INT, DlsCapable, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("DirectMode", REG_INT, DirectMode, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("PSPXlink", REG_INT, PspXlink, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("WifiDirectControl", REG_INT, WifiDirectControl, 4, 0x663B8B78, 0, 0xFFFFFFFF),
    KQ_REG_NUM("WfdListenChannel", REG_INT, WfdListenChannel, 4, 6, 1, 170),
    KQ_REG_NUM("WfdGOOperatingChannel", REG_INT, WfdGOOperatingChannel, 4, 11, 0, 170),
    KQ_REG_NUM("P2P_GO_Band", REG_INT, P2PGoBand, 4, 2, 0, 2),
    KQ_REG_NUM("AutoWfdBandEnable", REG_INT, AutoWfdBandEnable, 1, 1, 1, 1),
    KQ_REG_NUM("AutoWfdGOOpChannel", REG_INT, AutoWfdGOOpChannel, 4, 157, 1, 170),
    KQ_REG_NUM("Win8WfdWfaControl", REG_INT, Win8WfdWfaControl, 4, 0, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("Radio", REG_INT, Radio, 1, 0, 0, 1),
    KQ_REG_NUM("AutoReconnect", REG_INT, AutoReconnect, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("NetworkType", REG_INT, NetworkType, 1, 1, 1, 2),  // chosen
    KQ_REG_NUM("AdhocOfdm", REG_INT, AdhocOfdm, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("AdhocNMode", REG_INT, AdhocNMode, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("AdhocNForceMulticastRate", REG_INT, AdhocNForceMulticastRate, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("Adhoc5GDisable", REG_INT, Adhoc5GDisable, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("AdhocN40MHzAllowed", REG_INT, AdhocN40MHzAllowed, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("AdhocN14Ch40MHzAllowed", REG_INT, AdhocN14Ch40MHzAllowed, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("PSMode", REG_INT, PsMode, 1, 0, 0, 2),  // chosen
    KQ_REG_NUM("ConnIdleTimeForL1", REG_INT, ConnIdleTimeForL1, 2, 0, 0, 0xFFFF),  // chosen
    KQ_REG_NUM("SleepyInfoAvoidTime", REG_INT, SleepyInfoAvoidTime, 2, 3, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("FastRoamingSensitivity", REG_INT, FastRoamingSensitivity, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("AutoChannelSelect", REG_INT, AutoChannelSelect, 1, 0, 0, 2),  // chosen
    KQ_REG_NUM("DtimPeriod", REG_INT, DtimPeriod, 1, 1, 1, 5),
    KQ_REG_NUM("IdleTime", REG_INT, IdleTime, 2, 300, 60, 3600),
    KQ_REG_NUM("RssiDelta", REG_INT, RssiDelta, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("SmartScan", REG_INT, SmartScan, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("KeepReconnectCnt", REG_INT, KeepReconnectCnt, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("SoftAPForceMulticastRate", REG_HEX, SoftApForceMulticastRate, 4, 0, 0, 0xFFFFFFFF),  // chosen
    KQ_REG_NUM("LEDCtlBySW", REG_INT, LedCtlBySw, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("LEDMode", REG_INT, LedMode, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("LEDConfig", REG_INT, LedConfig, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("LEDAct", REG_INT, LedAct, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("LEDPolarity", REG_INT, LedPolarity, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("TEST", REG_INT, Test, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("LedCustMode", REG_INT, LedCustMode, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("CountryTxPwr", REG_INT, CountryTxPwr, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("CountryTxPwr5G", REG_INT, CountryTxPwr5G, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("LinkSpeedStatus", REG_INT, LinkSpeedStatus, 1, 0, 0, 2),  // range chosen
    KQ_REG_NUM("WAPI", REG_INT, Wapi, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("MFPC", REG_INT, Mfpc, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("BssidRepositTime", REG_INT, ScanAgeOutTime, 4, 20, 0, 255),
    KQ_REG_NUM("BeaconLostTime", REG_INT, BeaconLostTime, 4, 3, 3, 8),
    KQ_REG_NUM("ProhibitTKIPonHT", REG_INT, ProhibitTkipOnHt, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("LinkQualitySetting", REG_INT, LinkQualitySetting, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("Ch14BOnly", REG_INT, Ch14BOnly, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("PALRegulatoryClass", REG_INT, PalRegulatoryClass, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("PALCapability", REG_INT, PalCapability, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("PALVersionSpecifier", REG_INT, PalVersionSpecifier, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("PALCompany_ID", REG_INT, PalCompanyId, 4, 0, 0, 0xFFFFFFFF),  // chosen
    KQ_REG_NUM("PALSubVersion", REG_INT, PalSubVersion, 2, 0, 0, 0xFFFF),  // chosen
    KQ_REG_NUM("LedCfg", REG_INT, LedCfg, 4, 0, 0, 0xFFFFFFFF),  // chosen
    KQ_REG_NUM("Feature11n", REG_INT, Feature11n, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("AdaptiveFreq", REG_INT, AdaptiveFreq, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("TxPowerDefault", REG_INT, TxPowerDefault, 1, 100, 0, 100),  // chosen
    KQ_REG_NUM("11nTxBurstTimeTest", REG_INT, TxBurstTimeTest11n, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("AdTxPwrForFCCTest", REG_INT, AdTxPwrForFccTest, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("DisableTxRxLdpc", REG_INT, DisableTxRxLdpc, 1, 0, 0, 255),
    KQ_REG_NUM("CustomizedPowerMode", REG_INT, CustomizedPowerMode, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("MaxTxPower", REG_INT, MaxTxPower, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("CountryTargetTxPowerMode", REG_INT, CountryTargetTxPowerMode, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("StreamMode", REG_INT, StreamMode, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("ChannelSwitchOffloadToFW", REG_INT, ChannelSwitchOffloadToFw, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("BBPIDV", REG_INT, BbpIdv, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("WepConnectCheckEncry", REG_INT, WepConnectCheckEncry, 1, 1, 0, 1),  // chosen
    KQ_REG_NUM("FeatureSetting", REG_INT, FeatureSetting, 4, 0, 0, 0xFFFFFFFF),  // chosen
    KQ_REG_NUM("ETxBfEn", REG_INT, ETxBfEn, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("ETxBfTimeout", REG_INT, ETxBfTimeout, 2, 0, 0, 0xFFFF),  // chosen
    KQ_REG_NUM("ETxBfNonCompressedFeedback", REG_INT, ETxBfNonCompressedFeedback, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("P2PAckCheck", REG_INT, P2PAckCheck, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("P2PVideoBoost", REG_INT, P2PVideoBoost, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("WSCVersion2", REG_INT, WscVersion2, 1, 32, 0, 32),
    KQ_REG_NUM("WSC20Testbed", REG_INT, Wsc20Testbed, 4, 8, 0, 0xFFFFFFFF),
    KQ_REG_NUM("WscHwPBCMode", REG_INT, WscHwPbcMode, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("MPolicy", REG_INT, MPolicy, 1, 0, 0, 2),  // chosen
    KQ_REG_NUM("SuppressScan", REG_INT, SuppressScan, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("EnablePPAD", REG_INT, EnablePpad, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("ChannelMode", REG_INT, ChannelMode, 1, 0, 0, 2),
    KQ_REG_NUM("PreferABand", REG_INT, PreferABand, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("InBoxMode", REG_INT, InBoxMode, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("BandedgePowerTableEnable", REG_INT, BandedgePowerTableEnable, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("RxCheckDupFrame", REG_INT, RxCheckDupFrame, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("SwitchChannelOffloadEnable", REG_INT, SwitchChannelOffloadEnable, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("FullCalibrationOffloadEnable", REG_INT, FullCalibrationOffloadEnable, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("ThermalEnable", REG_INT, ThermalEnable, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("CalibrationOption", REG_INT, CalibrationOption, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("DynamicTxEnhanceSwitching", REG_INT, DynamicTxEnhanceSwitching, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("PMEnable", REG_INT, PmEnable, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("EDCCAEnable", REG_INT, EdccaEnable, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("EDCCADebug", REG_INT, EdccaDebug, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("Auth360", REG_INT, Auth360, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("VhtSigmaTest", REG_INT, VhtSigmaTest, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("FixAPBW20", REG_INT, FixApBw20, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("DisableVirtualPort", REG_INT, DisableVirtualPort, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("ScanListByRssi", REG_INT, ScanListByRssi, 1, 1, 0, 1),
    KQ_REG_NUM("EnduranceTest", REG_INT, EnduranceTest, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("SWChannel", REG_INT, SwChannel, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("SWChannel5G", REG_INT, SwChannel5G, 1, 0, 0, 255),  // chosen
    KQ_REG_NUM("FwLogToHost", REG_INT, FwLogToHost, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("APTGN", REG_INT, ApTgn, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("BeaconType", REG_INT, BeaconType, 4, 0, 0, 0xFFFFFFFF),  // chosen
    KQ_REG_NUM("ClearBcnQEnable", REG_INT, ClearBcnQEnable, 1, 0, 0, 1),  // chosen
    KQ_REG_NUM("TlvPreAllocDescriptors", REG_INT, TlvPreAllocDescriptors, 4, 4, 0, 0xFFFFFFFF),
    KQ_REG_NUM("TlvExtraDescriptors", REG_INT, TlvExtraDescriptors, 4, 0, 0, 0xFFFFFFFF),
    KQ_REG_NUM("TlvPreAllocBuffers", REG_INT, TlvPreAllocBuffers, 4, 1, 0, 0xFFFFFFFF),
    KQ_REG_NUM("TlvExtraBuffers", REG_INT, TlvExtraBuffers, 4, 1, 0, 0xFFFFFFFF),
    KQ_REG_NUM("TlvBufferSize", REG_INT, TlvBufferSize, 4, 0x10000, 0, 0xFFFFFFFF),
    KQ_REG_STRING("AdapScan", AdapScan, 32, 0),
    KQ_REG_NUM("EfuseBufferModeCal", REG_INT, EfuseBufferModeCal, 1, 0, 0, 1),
    KQ_REG_NUM("FWBuildScnChList", REG_INT, FwBuildScnChList, 1, 1, 0, 1),
    KQ_REG_NUM("ScanAgeOutTime", REG_INT, ScanAgeOutTime, 4, 20, 0, 600),
    KQ_REG_NUM("WakeUpCapabilities", REG_INT, WakeUpCapabilities, 4, 0xFFFFFFFF, 0, 0xFFFFFFFF),
    KQ_REG_NUM("WakeUpFuncEnable", REG_INT, WakeUpFuncEnable, 4, 0xFFFFFFFF, 0, 0xFFFFFFFF),
    KQ_REG_NUM("HLegacy11g", REG_INT, HLegacy11g, 4, 0x100010, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("H11nBW20", REG_INT, H11nBw20, 4, 0x400040, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("H11nBW40", REG_INT, H11nBw40, 4, 0x800080, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("HSignal", REG_INT, HSignal, 1, 45, 0, 100),  // range chosen
    KQ_REG_NUM("MLegacy11g", REG_INT, MLegacy11g, 4, 0x90009, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("M11nBW20", REG_INT, M11nBw20, 4, 0x200020, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("M11nBW40", REG_INT, M11nBw40, 4, 0x400040, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("MSignal", REG_INT, MSignal, 1, 32, 0, 100),  // range chosen
    KQ_REG_NUM("LLegacy11g", REG_INT, LLegacy11g, 4, 0x60006, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("L11nBW20", REG_INT, L11nBw20, 4, 0x100010, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("L11nBW40", REG_INT, L11nBw40, 4, 0x200020, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("IdleThreshold", REG_INT, IdleThreshold, 4, 3, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("IdleThresholdCont", REG_INT, IdleThresholdCont, 4, 15, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("N6PCiMaxLoopCount", REG_INT, N6PciMaxLoopCount, 4, 254, 0, 0xFFFFFFFF),
    KQ_REG_NUM("TxCnt", REG_INT, TxCnt, 1, 100, 0, 255),  // range chosen
    KQ_REG_NUM("AvgTputDuration", REG_INT, AvgTputDuration, 2, 120, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("TputThreshold", REG_INT, TputThreshold, 2, 2, 0, 0xFFFF),  // range chosen
    KQ_REG_NUM("N6PCiMaxLoopCountMod", REG_INT, N6PciMaxLoopCountMod, 4, 1500, 0, 0xFFFFFFFF),  // range chosen
    KQ_REG_NUM("MCCQuotaType", REG_INT, MccQuotaType, 1, 0, 0, 2),
    KQ_REG_NUM("MCCStayTime", REG_INT, MccStayTime, 1, 60, 0, 255),
    KQ_REG_NUM("PciLinkCtrl", REG_INT, PciLinkCtrl, 4, 62, 0, 63),
    KQ_REG_NUM("PciLtrLatency", REG_INT, PciLtrLatency, 4, 0x10031003, 0, 0xFFFFFFFF),
    KQ_REG_NUM("CurrPhyMode", REG_INT, CurrPhyMode, 1, 0, 0, 2),
    KQ_REG_NUM("PreferredBand", REG_INT, PreferredBand, 1, 0, 0, 2),  // range chosen
    KQ_REG_NUM("DisableWakeOnMagic", REG_INT, DisableWakeOnMagic, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("DisableWakeOnPattern", REG_INT, DisableWakeOnPattern, 1, 0, 0, 1),  // range chosen
    KQ_REG_NUM("Hotspot2gCh", REG_INT, Hotspot2gCh, 1, 11, 1, 11),
    KQ_REG_NUM("Hotspot5gCh", REG_INT, Hotspot5gCh, 1, 36, 36, 165),
};
// Adding or removing a row means changing KQ_REGISTRY_ROWS as well. The trace lines name a row by
// its index, so a row inserted in the middle shifts the numbers seen in a log for the rows after
// it.
static_assert(KQ_ARRAY_SIZE(kRegistryTable) == KQ_REGISTRY_ROWS, "225 registry rows");

// Every string row's slot is reset at each read.
constexpr ULONG kStringSlots[] = {
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.CountryRegionString),
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.Ssid),
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.VendorDesc),
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.WpsDevName),
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.WepKey1),
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.WepKey2),
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.WepKey3),
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.WepKey4),
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.NetworkAddress),
    (ULONG)KQ_FIELD_OFFSET(ADAPTER_BLOCK, Registry.Strings.AdapScan),
};
static_assert(KQ_ARRAY_SIZE(kStringSlots) == KQ_REGISTRY_STRINGS, "ten string slots");

// One-to-one copies of registry values into the working settings.
typedef struct _REG_COPY {
    // Byte offset of the source from the start of REGISTRY_PARAMETERS. The offsets in
    // kRegistryTable start from ADAPTER_BLOCK, so the two kinds cannot be mixed.
    ULONG From;
    // Byte offset of the destination, also counted from the start of REGISTRY_PARAMETERS, because
    // the working settings are a member of it. One base pointer therefore serves both ends of the
    // copy.
    ULONG To;
    // Bytes to copy, 1, 2 or 4. It applies to both ends, so the registry field and the working
    // field must have the same size.
    ULONG Width;
} REG_COPY;
// The same field name is used on both sides, so this fits a value only if the working settings
// call it by the same name and take it unchanged. A value that is renamed or converted needs an
// assignment of its own.
#define KQ_REG_COPY(field, width)                                                        \
    { (ULONG)KQ_FIELD_OFFSET(REGISTRY_PARAMETERS, field),                                 \
      (ULONG)KQ_FIELD_OFFSET(REGISTRY_PARAMETERS, Working.field), (width) }
// NdisCommonInitCopyRegistryToDriverDefaultSetting walks this list. Each width repeats the one the
// field has in kRegistryTable; when a field changes size, both places have to change together. The
// order of the entries does not matter, as no destination is the source of another entry.
constexpr REG_COPY kWorkingCopies[] = {
    KQ_REG_COPY(TransmitSetting, 4),
    KQ_REG_COPY(DisableWakeOnMagic, 1),
    KQ_REG_COPY(PreferredBand, 1),
    KQ_REG_COPY(DisableWakeOnPattern, 1),
    KQ_REG_COPY(N6PciMaxLoopCount, 4),
    KQ_REG_COPY(BaCapability, 4),
    KQ_REG_COPY(WmmCapable, 1),
    KQ_REG_COPY(ConnIdleTimeForL1, 2),
    KQ_REG_COPY(Hotspot2gCh, 1),
    KQ_REG_COPY(Hotspot5gCh, 1),
    KQ_REG_COPY(Win8WfdWfaControl, 4),
    KQ_REG_COPY(AdhocNMode, 1),
    KQ_REG_COPY(ChannelMode, 1),
    KQ_REG_COPY(PreferABand, 1),
    KQ_REG_COPY(SmartScan, 1),
    KQ_REG_COPY(Radio, 1),
    KQ_REG_COPY(FastRoamingSensitivity, 1),
    KQ_REG_COPY(WscHwPbcMode, 1),
    KQ_REG_COPY(BeaconLostTime, 4),
    KQ_REG_COPY(LedCustMode, 1),
    KQ_REG_COPY(KeepReconnectCnt, 1),
    KQ_REG_COPY(ScanListByRssi, 1),
    KQ_REG_COPY(LedCtlBySw, 1),
    KQ_REG_COPY(LedMode, 1),
    KQ_REG_COPY(LedConfig, 1),
    KQ_REG_COPY(LedAct, 1),
    KQ_REG_COPY(LedPolarity, 1),
    KQ_REG_COPY(ETxBfEn, 1),
    KQ_REG_COPY(ETxBfTimeout, 2),
    KQ_REG_COPY(ETxBfNonCompressedFeedback, 1),
    KQ_REG_COPY(AutoReconnect, 1),
    KQ_REG_COPY(NetworkType, 1),
    KQ_REG_COPY(AdhocOfdm, 1),
    KQ_REG_COPY(AdhocNForceMulticastRate, 1),
    KQ_REG_COPY(Adhoc5GDisable, 1),
    KQ_REG_COPY(AdhocN40MHzAllowed, 1),
    KQ_REG_COPY(AdhocN14Ch40MHzAllowed, 1),
    KQ_REG_COPY(PsMode, 1),
    KQ_REG_COPY(RssiDelta, 1),
    KQ_REG_COPY(LinkSpeedStatus, 1),
    KQ_REG_COPY(Mfpc, 1),
    KQ_REG_COPY(LinkQualitySetting, 1),
    KQ_REG_COPY(Feature11n, 1),
    KQ_REG_COPY(SuppressScan, 1),
    KQ_REG_COPY(ScanAgeOutTime, 4),
    KQ_REG_COPY(HLegacy11g, 4),
    KQ_REG_COPY(H11nBw20, 4),
    KQ_REG_COPY(H11nBw40, 4),
    KQ_REG_COPY(HSignal, 1),
    KQ_REG_COPY(MLegacy11g, 4),
    KQ_REG_COPY(M11nBw20, 4),
    KQ_REG_COPY(M11nBw40, 4),
    KQ_REG_COPY(MSignal, 1),
    KQ_REG_COPY(LLegacy11g, 4),
    KQ_REG_COPY(L11nBw20, 4),
    KQ_REG_COPY(L11nBw40, 4),
    KQ_REG_COPY(IdleThreshold, 4),
    KQ_REG_COPY(IdleThresholdCont, 4),
};

// The cast to a byte pointer makes the table offsets count bytes; added to the adapter pointer
// itself they would be scaled by the size of the whole block.
PUCHAR AdapterBytes(PADAPTER_BLOCK adapter) { return (PUCHAR)adapter; }

// Keeps the low bytes of the value and drops the rest: 0x8306 stored with width 2 stays 0x8306,
// with width 1 it would become 0x06. A width other than 1, 2 or 4 writes nothing. LoadByWidth is
// the counterpart.
void StoreByWidth(PUCHAR destination, ULONG width, ULONG value) {
    switch (width) {
        case 1: *destination = (UCHAR)value; break;
        // The value is narrowed into a USHORT first so that exactly two bytes are copied, without
        // assuming anything about the alignment of the destination.
        case 2: { USHORT v = (USHORT)value; MemoryCopy(destination, &v, 2); break; }
        case 4: MemoryCopy(destination, &value, 4); break;
        default: break;
    }
}

// Widens the stored value to a ULONG with zeros above it, so no sign is extended. An unsupported
// width yields 0, and StoreByWidth ignores the same widths, so a copy with such a width leaves its
// destination as it was.
ULONG LoadByWidth(const UCHAR* source, ULONG width) {
    switch (width) {
        case 1: return *source;
        case 2: { USHORT v; MemoryCopy(&v, source, 2); return v; }
        case 4: { ULONG v; MemoryCopy(&v, source, 4); return v; }
        default: return 0;
    }
}

// The offset must come from a REG_STR row. The offset of a numeric row would make some plain field
// look like a string slot.
PREG_STRING_SLOT SlotAt(PADAPTER_BLOCK adapter, ULONG offset) {
    return (PREG_STRING_SLOT)(AdapterBytes(adapter) + offset);
}

// Has to run before the rows are read. ReadRow takes its copy limit from the MaximumLength set
// here, and for a missing string it writes nothing, so the emptiness of the slot, and the absence
// of a value from an earlier read, come from this pass.
void ResetStringSlots(PADAPTER_BLOCK adapter) {
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kRegistryTable); i++) {
        const REGISTRY_ENTRY& row = kRegistryTable[i];
        if (row.Type != REG_STR) continue;
        PREG_STRING_SLOT slot = SlotAt(adapter, row.Offset);
        MemoryZero(slot->Buffer, sizeof(slot->Buffer));
        // The string points into its own slot. Copying a slot to another place with a plain memory
        // copy would leave the copy pointing at the original buffer.
        slot->String.Buffer = slot->Buffer;
        slot->String.Length = 0;
        // The limit is the row's capacity, not the size of the buffer: the SSID row gives 64 bytes
        // and the VendorDesc row 128, although both slots are cleared over their full buffer.
        slot->String.MaximumLength = (USHORT)row.Width;
    }
}

// Reads one row.  Returns FALSE only when a required row is missing.
BOOLEAN ReadRow(PADAPTER_BLOCK adapter, NDIS_HANDLE config, const REGISTRY_ENTRY& row) {
    // NdisReadConfiguration takes a pointer to a non-const string, while the table is constant, so
    // the call gets a local copy. The characters are still those of the literal.
    NDIS_STRING keyword = row.Keyword;
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    // The requested type tells NDIS in which base to read a number that is stored as text,
    // hexadecimal for REG_HEX rows and decimal for REG_INT rows. The text 10 thus reads as 16 for
    // a REG_HEX row and as 10 for a REG_INT row.
    const NDIS_PARAMETER_TYPE type = row.Type == REG_HEX   ? NdisParameterHexInteger
                                     : row.Type == REG_STR ? NdisParameterString
                                                           : NdisParameterInteger;
    NdisReadConfiguration(&status, &parameter, config, &keyword, type);
    // Both conditions are needed before the parameter may be dereferenced. Later steps clear this
    // flag when the type is wrong, so a value of the wrong type is handled in the same way as a
    // missing one.
    BOOLEAN present = status == NDIS_STATUS_SUCCESS && parameter != NULL;

    // String rows are finished inside this block and return from it. The default, the range check
    // and the store by width below are for numbers.
    if (row.Type == REG_STR) {
        if (present && parameter->ParameterType != NdisParameterString) {
            DBG_WARN(DBG_COMP_REGISTRY, "%s: not a string, ignored", "ReadRow");
            present = FALSE;
        }
        // TRUE here means that reading may go on, not that a value was found. The caller stops at
        // the first FALSE, and that is reserved for rows flagged REG_ROW_REQUIRED.
        if (!present) {
            if ((row.Flags & REG_ROW_REQUIRED) != 0) return FALSE;
            return TRUE;   // stays empty
        }
        // Tested before the slot is touched, so the slot of a secret row stays as ResetStringSlots
        // left it, empty, even when the registry holds a value. The trace line gives the row
        // number and leaves out both text and length.
        if ((row.Flags & REG_ROW_SECRET) != 0) {
            // A key has no reader in this driver: it is neither kept nor traced.
            DBG_VERBOSE(DBG_COMP_REGISTRY, "row %u: secret present, not kept", (unsigned)(&row - kRegistryTable));
            return TRUE;
        }
        PREG_STRING_SLOT slot = SlotAt(adapter, row.Offset);
        USHORT length = parameter->ParameterData.StringData.Length;
        // A string without a buffer counts as empty, whatever length it claims, so that no bytes
        // are asked for from a null pointer.
        if (parameter->ParameterData.StringData.Buffer == NULL) length = 0;
        // Too long a text is cut, not refused: 100 bytes for the SSID row are stored as the first
        // 64. Lengths are in bytes here, so that is 32 characters.
        if (length > slot->String.MaximumLength) length = slot->String.MaximumLength;   // truncated
        // Clears the lowest bit so that the length covers whole UTF-16 units: 13 bytes become 12,
        // and the half character at the end is left out.
        length &= (USHORT)~1u;
        // The text is copied because memory returned by NdisReadConfiguration is released when the
        // configuration is closed, while the slot is read after that loop and may outlive the
        // handle. No terminator is added; readers go by String.Length, and a slot filled to its
        // capacity may have none.
        MemoryCopy(slot->Buffer, parameter->ParameterData.StringData.Buffer, length);
        slot->String.Length = length;
        DBG_VERBOSE(DBG_COMP_REGISTRY, "row %u: string of %u bytes", (unsigned)(&row - kRegistryTable),
                    (unsigned)length);
        return TRUE;
    }

    // Starts from the default, so a missing value and a value of the wrong type both end in the
    // store below with the default.
    ULONG value = row.Default;
    // Either integer type is accepted, whichever was asked for; a difference between decimal and
    // hexadecimal in the answer does not matter once the number has been read.
    if (present && parameter->ParameterType != NdisParameterInteger &&
        parameter->ParameterType != NdisParameterHexInteger) {
        DBG_WARN(DBG_COMP_REGISTRY, "row %u: not a number, default taken", (unsigned)(&row - kRegistryTable));
        present = FALSE;
    }
    if (!present) {
        if ((row.Flags & REG_ROW_REQUIRED) != 0) return FALSE;
    } else {
        value = parameter->ParameterData.IntegerData;
        // Both bounds are allowed values. One outside is replaced by the default and not moved to
        // the nearest bound: a FragThresh of 100, below its minimum of 256, becomes 2346. The
        // comparison is unsigned, so a negative number shows up as a very large one and fails
        // wherever the maximum is smaller.
        if (value < row.Minimum || value > row.Maximum) {
            DBG_INFO(DBG_COMP_REGISTRY, "row %u: 0x%x out of range, default 0x%x", (unsigned)(&row - kRegistryTable),
                     (unsigned)value, (unsigned)row.Default);
            value = row.Default;
        }
    }
    // A row with another width leaves its field untouched and reports the row as done, so an error
    // in the table costs that one setting and not the whole read.
    if (row.Width != 1 && row.Width != 2 && row.Width != 4) {
        DBG_ERROR(DBG_COMP_REGISTRY, "row %u: width %u not stored", (unsigned)(&row - kRegistryTable),
                  (unsigned)row.Width);
        return TRUE;
    }
    // The row's offset and width alone decide which memory is written here; the type of the field
    // is not known at this point.
    StoreByWidth(AdapterBytes(adapter) + row.Offset, row.Width, value);
    return TRUE;
}

// Converts a string slot to ANSI into `out` (capacity bytes, terminated).
// Returns the number of characters, 0 when empty or unconvertible.
ULONG SlotToAnsi(const REG_STRING_SLOT& slot, PCHAR out, USHORT capacity) {
    // Describes the caller's buffer, so nothing is allocated and nothing has to be freed. The
    // capacity includes the terminator.
    ANSI_STRING ansi;
    ansi.Buffer = out;
    ansi.Length = 0;
    ansi.MaximumLength = capacity;
    // Set before the early return, so that the caller gets a valid empty text in that case too.
    out[0] = 0;
    if (slot.String.Length == 0) return 0;
    // FALSE tells the routine to use the buffer given in ansi. A text that does not fit with its
    // terminator makes it fail, and the caller then sees 0, the same as for an empty slot, and
    // falls back to its default. The routine has to be called at PASSIVE_LEVEL.
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &slot.String, FALSE))) {
        out[0] = 0;
        return 0;
    }
    // The length is in bytes and without the terminator, so the text occupies one byte more than
    // the returned number.
    return ansi.Length;
}

BOOLEAN IsHexDigit(CHAR c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked the character with IsHexDigit. Anything that is neither a digit nor
// a lower-case letter from a to f is taken for A to F without a test, so other characters would
// give meaningless values. 'c' and 'C' both give 12.
UCHAR HexValue(CHAR c) {
    if (c >= '0' && c <= '9') return (UCHAR)(c - '0');
    if (c >= 'a' && c <= 'f') return (UCHAR)(c - 'a' + 10);
    return (UCHAR)(c - 'A' + 10);
}

// Takes the first two characters of CountryRegionString as the country code and ignores the rest.
// It has to run before NdisCommonInitCopyRegistryToDriverDefaultSetting, which copies the code
// into the working settings.
void DecodeCountryCode(PADAPTER_BLOCK adapter) {
    REGISTRY_PARAMETERS* reg = &adapter->Registry;
    // The code keeps its two letters in reading order, as the regulatory
    // lookup forms its key from them; the default is "US".
    reg->CountryCode[0] = KQ_DEFAULT_COUNTRY_FIRST;
    // Both default letters are in place before the text is looked at, so every early return below
    // leaves a complete code and never a mix of a default letter and a configured one.
    reg->CountryCode[1] = KQ_DEFAULT_COUNTRY_SECOND;
    CHAR text[REG_STRING_MAX_BYTES / sizeof(WCHAR) + 1];
    ULONG n = SlotToAnsi(reg->Strings.CountryRegionString, text, sizeof(text));
    if (n < 2) return;
    CHAR a = text[0], b = text[1];
    // Folded to upper case by plain ASCII arithmetic, without regard to a locale: "de" gives D and
    // E.
    if (a >= 'a' && a <= 'z') a = (CHAR)(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = (CHAR)(b - 'a' + 'A');
    // Both letters must pass before either is stored. "D1" fails on its second character and keeps
    // the default pair.
    if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return;
    reg->CountryCode[0] = (UCHAR)a;
    reg->CountryCode[1] = (UCHAR)b;
}

// Turns the NetworkAddress text into six bytes. On any text it does not accept it returns without
// writing, so the current address and ConfiguredAddress keep the values they had.
void DeriveMacAddress(PADAPTER_BLOCK adapter) {
    REGISTRY_PARAMETERS* reg = &adapter->Registry;
    CHAR text[REG_STRING_MAX_BYTES / sizeof(WCHAR) + 1];
    ULONG n = SlotToAnsi(reg->Strings.NetworkAddress, text, sizeof(text));
    // Twelve hex digits are the least an address needs, so a shorter text cannot succeed and is
    // dropped before it is scanned.
    if (n <= 11) return;
    CHAR digits[13];
    ULONG count = 0;
    for (ULONG i = 0; i < n; i++) {
        // Characters that are not hex digits are skipped wherever they stand, so 02-11-22-33-44-55
        // and 021122334455 give the same twelve digits.
        if (!IsHexDigit(text[i])) continue;
        // Tested before the store because digits has 13 entries, with 12 as the last valid index.
        // The count of 14 serves as a mark that the check after the loop turns away.
        if (count == 13) { count = 14; break; }   // too many
        digits[count++] = text[i];
    }
    if (count != 12 && count != 13) return;
    for (ULONG i = 0; i < 6; i++) {
        // Two digits make one byte, the first being the high half: '3' and 'C' give 0x3C. The six
        // rounds use the digits at index 0 to 11.
        reg->Working.CurrentMacAddress[i] = (UCHAR)((HexValue(digits[2 * i]) << 4) | HexValue(digits[2 * i + 1]));
    }
    // Set last, after all six bytes are written, so the flag goes with a complete address.
    reg->Working.ConfiguredAddress = 1;
}

// Fills the description kept in the NDIS 6 layer block and does nothing when the adapter has no
// such block. VendorDesc is used if it converts to at least one character, otherwise the default
// text.
void DeriveVendorDescription(PADAPTER_BLOCK adapter) {
    static constexpr char kDefault[] = "IEEE 802.11n Wireless Card.";
    static_assert(sizeof(kDefault) == 28, "default vendor text is 28 bytes with its terminator");
    PNDIS6_LAYER_BLOCK layer = adapter->Ndis6Layer;
    if (layer == NULL) return;
    CHAR text[REG_STRING_MAX_BYTES / sizeof(WCHAR) + 1];
    ULONG n = SlotToAnsi(adapter->Registry.Strings.VendorDesc, text, sizeof(text));
    // Clearing the whole array first supplies the terminator for the copy below and removes the
    // tail of a longer text from an earlier call.
    MemoryZero(layer->VendorDescription, sizeof(layer->VendorDescription));
    if (n == 0) {
        MemoryCopy(layer->VendorDescription, kDefault, sizeof(kDefault));
        // The size of the array already includes its terminator, so 28 is stored for 27
        // characters. The configured text follows the same convention by adding one.
        layer->VendorDescriptionLength = (UCHAR)sizeof(kDefault);
        return;
    }
    // The length counts the terminator, as the default's does.
    if (n > sizeof(layer->VendorDescription) - 1) n = sizeof(layer->VendorDescription) - 1;
    // The text was cut to one byte less than the array, so the last byte is still zero from the
    // clearing and ends the string.
    MemoryCopy(layer->VendorDescription, text, n);
    layer->VendorDescriptionLength = (UCHAR)(n + 1);
}

// Works like DeriveVendorDescription, but the result goes into the working settings, so there is
// no layer block to test for. An empty or unconvertible WPSDevName gives the default name.
void DeriveWpsDeviceName(PADAPTER_BLOCK adapter) {
    static constexpr char kDefault[] = "Tervan Client";
    static_assert(sizeof(kDefault) == 14, "default WPS name is 14 bytes with its terminator");
    REGISTRY_WORKING_SETTINGS* w = &adapter->Registry.Working;
    CHAR text[REG_STRING_MAX_BYTES / sizeof(WCHAR) + 1];
    ULONG n = SlotToAnsi(adapter->Registry.Strings.WpsDevName, text, sizeof(text));
    MemoryZero(w->WpsDeviceName, sizeof(w->WpsDeviceName));
    if (n == 0) {
        MemoryCopy(w->WpsDeviceName, kDefault, sizeof(kDefault));
        w->WpsDeviceNameLength = (UCHAR)sizeof(kDefault);
        return;
    }
    // The limit counts characters without the terminator, so the array has to hold at least one
    // byte more than KQ_WPS_DEVICE_NAME_MAX for the name to stay terminated.
    if (n > KQ_WPS_DEVICE_NAME_MAX) n = KQ_WPS_DEVICE_NAME_MAX;
    MemoryCopy(w->WpsDeviceName, text, n);
    // Counts the terminator, as the default's length does: a name of 5 characters gives 6.
    w->WpsDeviceNameLength = (UCHAR)(n + 1);
}

// Completes the first port from values that must be in place already: its own wireless mode and
// Cfg, the adapter's OpMode and the working NicCapabilityByte. A missing port is accepted and
// skipped, so the caller need not test for it.
void DerivePort0(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return;
    // Zero is taken to mean that no mode has been set. A port that already has one keeps it, and
    // its desired and saved modes are then not touched either.
    if (port->WirelessMode == 0) {
        const UCHAR mode = adapter->Registry.Working.NicCapabilityByte != 0 ? kPhy11BgnMixed : kPhy11Vht;
        port->WirelessMode = port->DesiredWirelessMode = port->SavedWirelessMode = mode;
    }
    // Worked out after the mode has been filled in, since a mode of 0 would give no HT. Mode 6 or
    // 9 gives HT alone, mode 11 gives HT and VHT, and mode 4 gives neither.
    port->HtCapable = port->WirelessMode >= 5 && port->WirelessMode <= 12;
    port->VhtCapable = port->WirelessMode >= 11 && port->WirelessMode <= 12;

    // The port's HT capability fields follow its block-ack capability word b.
    ULONG b = port->Cfg.BaCapability;
    // Limits the low byte to 100 and writes the result back, so that later readers of Cfg see the
    // same number. 0x70340FF becomes 0x7034064, while 0x7034020 has 32 there and stays as it is.
    // The upper 24 bits are kept.
    if ((b & 0xFFu) > 100u) {
        b = (b & ~0xFFu) | 100u;
        port->Cfg.BaCapability = b;
    }
    // Moves bits 19 to 21 of the word to bits 2 to 4, where the HT A-MPDU parameters hold the
    // minimum start spacing. A field value of 5 gives 0x14. The default 0x7034020 has 0 in these
    // bits and so gives no spacing.
    const UCHAR spacing = (UCHAR)(((b >> 19) & 0x7u) << 2);
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(port->AmpduParameters); i++) {
        // The mask 0x1C clears just the three spacing bits before the new ones go in, so the
        // exponent in bits 0 and 1 and the bits above 4 survive.
        port->AmpduParameters[i] = (UCHAR)((port->AmpduParameters[i] & ~0x1Cu) | spacing);
    }
    // Sets both exponent bits in the first entry alone; the other entries keep theirs. In the HT
    // format exponent 3 stands for the longest A-MPDU, 65535 bytes.
    port->AmpduParameters[0] = (UCHAR)((port->AmpduParameters[0] & ~0x03u) | 0x03u);   // exponent 3
    for (ULONG i = 0; i < 2; i++) {
        USHORT info = port->HtCapabilityInfo[i];
        // Bits 24 and 25 of the word become bits 2 and 3, the SM power save field of the HT
        // capability information. 0x7034020 has 3 there, which gives 0x000C. The old bits are
        // cleared first, because OR alone could not turn a bit off.
        info = (USHORT)((info & ~0x000Cu) | (((b >> 24) & 0x3u) << 2));
        // Bit 23 becomes bit 11, the maximum A-MSDU length. It is clear in 0x7034020, so that word
        // leaves the shorter length in force.
        info = (USHORT)((info & ~0x0800u) | (((b >> 23) & 0x1u) << 11));
        port->HtCapabilityInfo[i] = info;
    }
    // Bit 22 becomes bit 10, the delayed block ack bit, in the first entry only; the second entry
    // keeps what it had, unlike the two fields set in the loop.
    port->HtCapabilityInfo[0] = (USHORT)((port->HtCapabilityInfo[0] & ~0x0400u) | (((b >> 22) & 0x1u) << 10));

    // Reduces any nonzero value to 1, so that the field can be compared with 1 or used as a single
    // bit.
    if (port->Cfg.WmmCapable != 0) port->Cfg.WmmCapable = 1;
    // Other OpMode values leave SubMode as it was; it is not reset here.
    if (adapter->Registry.OpMode == 1) port->SubMode = PORT_SUBTYPE_AP_BY_OPMODE;
}

// Sets the WSC version and the testbed bits from the two registry values. WscVersionRead keeps the
// number as it was read, while WscVersion may be replaced below. With the defaults of 32 and 8
// neither condition holds, and both values pass through unchanged.
void DeriveWsc(PADAPTER_BLOCK adapter) {
    REGISTRY_WORKING_SETTINGS* w = &adapter->Registry.Working;
    w->WscVersionRead = adapter->Registry.WscVersion2;
    w->WscVersion = adapter->Registry.WscVersion2;
    w->Wsc20Testbed = adapter->Registry.Wsc20Testbed;
    // Has to come before the test of the version below. With a testbed value of 9 the version
    // becomes 0x57, which is not below 0x20, so bit 2 is then not added even if the registry
    // version was low.
    if ((w->Wsc20Testbed & 0x1u) != 0) w->WscVersion = 0x57;
    // A version below 0x20 also sets bit 2 of the testbed word: version 16 with testbed value 8
    // leaves 12. The registry copy of the testbed value is not changed, just the working one.
    if (w->WscVersion < 0x20) w->Wsc20Testbed |= 0x4u;
}

}  // namespace

// Hands out the table itself and not a copy. It has static storage, so the pointer stays valid as
// long as the driver is loaded, and it must not be freed. The row count is optional.
const REGISTRY_ENTRY* NdisCommonGetRegistryTable(PULONG rowCount) {
    if (rowCount != NULL) *rowCount = KQ_ARRAY_SIZE(kRegistryTable);
    return kRegistryTable;
}

// Reads up to four bytes of a registry value by absolute key path, in two queries: the first
// learns the size, the second fetches the data. The destination is written only on success, so a
// caller can keep its own default there. The registry routines need PASSIVE_LEVEL.
NTSTATUS GetHostRegistryValue(PCWSTR keyPath, PCWSTR valueName, PULONG destination) {
    if (keyPath == NULL || valueName == NULL || destination == NULL) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING path;
    UNICODE_STRING name;
    RtlInitUnicodeString(&path, keyPath);
    RtlInitUnicodeString(&name, valueName);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE keeps the handle out of the handle table of whichever process the thread
    // happens to run in. No root directory is given, so the path has to be a full one.
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) {
        // The key exists only where someone set the value up; its absence
        // is the ordinary case and leaves the default.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            DBG_INFO(DBG_COMP_REGISTRY, "key not present 0x%08x", (unsigned)status);
        } else {
            DBG_WARN(DBG_COMP_REGISTRY, "open failed 0x%08x", (unsigned)status);
        }
        return status;
    }
    ULONG needed = 0;
    // Asks with no buffer, so the answer is expected to be an error that brings the needed size.
    // That is why the two buffer statuses count as the good outcome here.
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, NULL, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        DBG_WARN(DBG_COMP_REGISTRY, "size query failed 0x%08x", (unsigned)status);
        ZwClose(key);
        // A success without a buffer would mean that nothing was delivered. It is turned into a
        // failure so that the caller does not take its untouched destination for a value that was
        // read.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // The size must cover at least the header in front of the data. Without this check the
    // subtraction that computes room could wrap round to a huge number.
    if (needed < KQ_FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
        ZwClose(key);
        return STATUS_UNSUCCESSFUL;
    }
    // From here on two things have to be given back, the buffer and the key handle. Both paths
    // after the second query reach the common release at the end.
    PKEY_VALUE_PARTIAL_INFORMATION info =
        (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(NonPagedPoolNx, needed, KQ_TAG_HOST_REGISTRY);
    if (info == NULL) {
        DBG_ERROR(DBG_COMP_REGISTRY, "no memory for %u bytes", (unsigned)needed);
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG got = 0;
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, needed, &got);
    if (NT_SUCCESS(status)) {
        // At most the destination's 4 bytes, and never more than the answer holds.
        ULONG room = needed - (ULONG)KQ_FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        // For a DWORD value needed covers the header plus 4 bytes, so room and DataLength are both
        // at least 4 and four bytes are copied. A value of 8 bytes is cut to its first four by the
        // next step.
        ULONG length = info->DataLength < room ? info->DataLength : room;
        if (length > sizeof(ULONG)) length = sizeof(ULONG);
        // Zeroed so that a shorter value leaves the upper bytes clear: a single byte 05 gives 5 on
        // a little-endian machine. The destination is assigned from this local in one step and
        // never holds part of a value.
        ULONG value = 0;
        MemoryCopy(&value, info->Data, length);
        *destination = value;
    } else {
        // The value changed between the two queries: say so rather than succeed.
        DBG_WARN(DBG_COMP_REGISTRY, "value query failed 0x%08x", (unsigned)status);
    }
    ExFreePoolWithTag(info, KQ_TAG_HOST_REGISTRY);
    ZwClose(key);
    // This is the status of the second query, so a value that vanished or grew after the first one
    // is reported as a failure.
    return status;
}

// Needs the registry rows read and the country code decoded beforehand, as it takes both from the
// same block. It overwrites the working settings it covers, so adjustments such as those of
// DeriveWsc have to come after it.
void NdisCommonInitCopyRegistryToDriverDefaultSetting(PADAPTER_BLOCK adapter) {
    REGISTRY_PARAMETERS* reg = &adapter->Registry;
    REGISTRY_WORKING_SETTINGS* w = &reg->Working;

    // CurrPhyMode 1 forces mode 6 and 0 forces mode 11, both written over the WirelessMode that
    // was read. With 2, the remaining value its row allows, the registry's WirelessMode stands. As
    // the default is 0, a configured WirelessMode has no effect until CurrPhyMode is set to 2.
    if (reg->CurrPhyMode == 1) {
        reg->WirelessMode = kPhy11N;
    } else if (reg->CurrPhyMode == 0) {
        reg->WirelessMode = kPhy11Vht;
    }
    // Both working fields get the mode after the override above; copying earlier would hand on the
    // value that was just replaced.
    w->PhyMode = reg->WirelessMode;
    w->WirelessMode = reg->WirelessMode;

    adapter->AdapterMode = reg->OpMode;
    // These are the letters chosen by DecodeCountryCode. If that had not run yet, whatever the
    // registry block held before would be copied.
    w->CountryCode[0] = reg->CountryCode[0];
    w->CountryCode[1] = reg->CountryCode[1];

    w->WifiDirectControl = reg->WifiDirectControl;
    w->WfdListenChannel = reg->WfdListenChannel;
    w->WfdGOOperatingChannel = reg->WfdGOOperatingChannel;
    w->P2PGoBand = reg->P2PGoBand;
    w->AutoWfdBandEnable = reg->AutoWfdBandEnable;
    w->AutoWfdGOOpChannel = reg->AutoWfdGOOpChannel;

    if (adapter->Ndis6Layer != NULL) adapter->Ndis6Layer->MultipleIrp = reg->MultipleIrp;

    // The offsets in kWorkingCopies count from the registry block, so the base is reg and not the
    // adapter as in ReadRow.
    PUCHAR base = (PUCHAR)reg;
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kWorkingCopies); i++) {
        const REG_COPY& c = kWorkingCopies[i];
        // Loading and storing with the same width copies the field exactly; the ULONG in between
        // loses nothing.
        StoreByWidth(base + c.To, c.Width, LoadByWidth(base + c.From, c.Width));
    }
}

// Reads the registry table into the adapter and then derives the working settings, port,
// description and address from it. It returns the status of opening the configuration, or a
// failure when a required row is missing. NDIS allows these configuration calls at PASSIVE_LEVEL
// only.
NDIS_STATUS NdisCommonInitNICReadRegParameters(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    NDIS_CONFIGURATION_OBJECT object;
    // Clears all members, including those not set below, since NDIS judges the object by its
    // header and reads the rest as given.
    MemoryZero(&object, sizeof(object));
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = adapter->MiniportAdapterHandle;
    object.Flags = 0;

    NDIS_HANDLE config = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_REGISTRY, "open configuration failed 0x%08x", (unsigned)status);
        DBG_FUNC_EXIT(status);
        return status;
    }
    // An open that succeeds without a handle ends the function with success. No row is read and
    // nothing is derived, so the registry block and the working settings keep what they held.
    if (config == NULL) {
        DBG_ERROR(DBG_COMP_REGISTRY, "no configuration handle");
        DBG_FUNC_EXIT(0);
        return NDIS_STATUS_SUCCESS;
    }

    // Done before the first row is read, and only once a handle exists, so a failed open does not
    // wipe strings from an earlier read.
    ResetStringSlots(adapter);
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kRegistryTable); i++) {
        if (!ReadRow(adapter, config, kRegistryTable[i])) {
            DBG_ERROR(DBG_COMP_REGISTRY, "required row %u missing", (unsigned)i);
            // The loop stops, and all derivation below is skipped because it depends on this
            // status. Rows read before the missing one have already been stored. The handle is
            // still closed at the end.
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }

    if (status == NDIS_STATUS_SUCCESS) {
        ULONG fwToHost = 0;
        // A failure here does not affect the returned status. The value goes through a local, so
        // FwToHost changes only when the read succeeded.
        if (NT_SUCCESS(GetHostRegistryValue(KQ_AUTOLOGGER_KEY_PATH, KQ_AUTOLOGGER_VALUE_NAME, &fwToHost))) {
            adapter->FwToHost = fwToHost;
        } else {
            DBG_INFO(DBG_COMP_REGISTRY, "no firmware-log setting, FWToHost stays %u", (unsigned)adapter->FwToHost);
        }
        // Placed before the copy to the working settings, because that copy carries the country
        // code along.
        DecodeCountryCode(adapter);

        NdisCommonInitCopyRegistryToDriverDefaultSetting(adapter);
        PPORT_BLOCK port0 = adapter->Ports[0];
        // Comes after the working settings are filled and before DerivePort0, which builds on the
        // port's mode and Cfg as they stand after this call.
        if (port0 != NULL) NdisCommonInitUpdatePortDefaultSetting(port0);

        DerivePort0(adapter, port0);
        // Like the other derivations, this writes working fields after the general copy. The calls
        // from here to the device name do not read each other's results, so their order among
        // themselves is free.
        DeriveWsc(adapter);
        DeriveVendorDescription(adapter);
        DeriveMacAddress(adapter);
        DeriveWpsDeviceName(adapter);
        if (adapter->Ndis6Layer != NULL) {
            // Any nonzero MultipleIrp gives 5 and zero gives 1. The plain value was already copied
            // to the layer block by the settings copy, so both forms are kept there.
            adapter->Ndis6Layer->MultipleIrpDerived = adapter->Registry.MultipleIrp != 0 ? 5 : 1;
        }
        REGISTRY_WORKING_SETTINGS* w = &adapter->Registry.Working;
        // With OpMode 1 the software radio is turned on whatever the Radio value says.
        if (adapter->Registry.OpMode == 1) {
            w->SoftwareRadioOn = 1;
        } else {
            // The registry value works the other way round from the flag: Radio 1 gives 0, and
            // Radio 0, its default, gives 1.
            w->SoftwareRadioOn = adapter->Registry.Radio == 1 ? 0 : 1;
        }
        // The software radio state starts as the host last set it; the
        // default configuration (read before the registry) turned it on.
        adapter->Defaults.SoftwareRadioState = w->SoftwareRadioOn;
    }

    // Reached both after a complete read and after a missing row. It also releases the parameters
    // NDIS returned, so no pointer obtained through ReadRow may be used beyond this point; the
    // slots hold their own copies.
    NdisCloseConfiguration(config);
    DBG_FUNC_EXIT(status);
    return status;
}
