// Phy mode of a port: applying a PHY mode (its legacy rate sets and, for the
// HT and VHT modes, its HT capability and operation bodies and the HT part
// of its transmit rate word), the per-port, per-peer and per-adapter PHY
// records, and the helpers: VHT centre channels and rate-table index,
// MCS-map intersection, link quality, where the primary channel lies in a
// wide block, whether a 40 MHz pair is allowed by the regulatory channel
// list, and the rate-set filter of the current PHY mode.
//
// Everything here runs on the control or MLME thread (or at bring-up);
// the records need no lock of their own.
#pragma once

#include "Common/KqBase.h"

#define PHY_11BG_MIXED 0u
#define PHY_11B 1u
#define PHY_11A 2u
#define PHY_11ABG_MIXED 3u
#define PHY_11G 4u
#define PHY_11ABGN_MIXED 5u
#define PHY_11N 6u
#define PHY_11GN_MIXED 7u
#define PHY_11AN_MIXED 8u
#define PHY_11BGN_MIXED 9u
#define PHY_11AGN_MIXED 10u
#define PHY_11VHT 11u
#define PHY_11VHT5G_ONLY 12u

#define PHY_BW_20 0u
#define PHY_BW_40 1u
#define PHY_BW_80 2u
// Bandwidth values 3-7 of the HT configuration word (the default's 5 among
// them) name no width: they ask for the widest the mode has (80 MHz in a VHT
// mode on 5 GHz, 40 MHz otherwise) and leave each link's width to what its
// peer negotiates; a rate word never carries them.
#define HT_CFG_BW_IS_AUTO(bw) ((bw) > PHY_BW_80)

#define PHY_IS_HT_MODE(m) ((m) >= PHY_11ABGN_MIXED && (m) <= PHY_11VHT5G_ONLY)
#define PHY_IS_VHT_MODE(m) ((m) == PHY_11VHT || (m) == PHY_11VHT5G_ONLY)

// Modes of the rate word (PHY_CFG).
#define PHY_CFG_MODE_CCK 0u
#define PHY_CFG_MODE_OFDM 1u
#define PHY_CFG_MODE_HT_MIX 2u
#define PHY_CFG_MODE_HT_GF 3u
#define PHY_CFG_MODE_VHT 4u

// The port's own HT capability word (desired copy; the element copy uses
// the same bits).
#define HT_CAP_WIDE_CHANNEL 0x0001u
#define HT_CAP_SUPPORTED_WIDTH 0x0002u
#define HT_CAP_SM_PS_MASK 0x000Cu
#define HT_CAP_GREENFIELD 0x0010u
#define HT_CAP_SGI_20 0x0020u
#define HT_CAP_SGI_40 0x0040u
#define HT_CAP_TX_STBC 0x0080u
#define HT_CAP_RX_STBC_MASK 0x0300u
#define HT_CAP_RX_STBC_1 0x0100u
#define HT_CAP_AMSDU_7935 0x0800u
#define HT_CAP_LDPC_A 0x1000u
#define HT_CAP_LDPC_B 0x2000u

// HT operation body byte 1: secondary offset bits 0-1, channel width bit 2.
#define HT_OP_OFFSET_ABOVE 1u
#define HT_OP_OFFSET_BELOW 3u
#define HT_OP_WIDTH 0x04u

// The port's HT configuration word ("TransmitSetting").
#define HT_CFG_MCS(w) (((w) >> 4) & 0x7Fu)
#define HT_CFG_BW(w) (((w) >> 11) & 0x7u)
#define HT_CFG_SGI(w) (((w) >> 14) & 0x1u)
#define HT_CFG_STBC(w) (((w) >> 15) & 0x1u)
#define HT_CFG_HTMODE(w) (((w) >> 18) & 0x7u)
#define HT_CFG_EXTCHA(w) (((w) >> 21) & 0x7u)
#define HT_EXTCHA_ABOVE 1u
#define HT_EXTCHA_BELOW 3u
#define HT_MCS_32 32u

// VHT capability flags of the adapter ("Config_11AC").
#define VHT_FLAG_SU_BFEE 0x01u
#define VHT_FLAG_MU_BFEE 0x02u
#define VHT_FLAG_TX_STBC 0x04u
#define VHT_FLAG_RX_STBC 0x08u
#define VHT_FLAG_LDPC_B 0x10u
#define VHT_FLAG_LDPC_A 0x20u

// VHT capability information bits.
#define VHT_CAP_MAX_MPDU_7991 0x00000001u
#define VHT_CAP_RX_LDPC 0x00000010u
#define VHT_CAP_SGI_80 0x00000020u
#define VHT_CAP_TX_STBC 0x00000080u
#define VHT_CAP_RX_STBC_1 0x00000100u
#define VHT_CAP_RX_STBC_MASK 0x00000700u   // receive STBC streams, bits 8-10
#define VHT_CAP_SU_BFER 0x00000800u
#define VHT_CAP_SU_BFEE 0x00001000u
#define VHT_CAP_BFEE_STS_SHIFT 13u
#define VHT_CAP_BFEE_STS_MASK 0x0000E000u
#define VHT_CAP_SOUNDING_SHIFT 16u
#define VHT_CAP_SOUNDING_MASK 0x00070000u
#define VHT_CAP_SU_BFEE_BITS 0x0007F000u   // bits 12-18
#define VHT_CAP_MU_BFER 0x00080000u
#define VHT_CAP_MU_BFEE 0x00100000u
#define VHT_CAP_AMPDU_EXP_SHIFT 23u
#define VHT_CAP_RX_ANT_CONSISTENT 0x10000000u
#define VHT_CAP_TX_ANT_CONSISTENT 0x20000000u
#define VHT_CAP_WIDTH_MASK 0x0000000Cu     // supported channel width set
// The bits the access-point and group-owner builders advertise.
#define VHT_CAP_ADVERTISED_MASK 0x33801121u   // bits 0, 5, 8, 12, 23-25, 28, 29

#define VHT_MCS_MAP_1SS_0_9 0xFFFEu   // stream 1 MCS 0-9, others not supported
#define VHT_MCS_MAP_2SS_0_9 0xFFFAu
#define VHT_HIGHEST_RATE_1SS 390u
#define VHT_HIGHEST_RATE_2SS 866u

#define PHY_RATE_AREA_BYTES 12u
#define PHY_RATE_BASIC 0x80u
#define PHY_LEGACY_RATES 12u
#define PHY_WLAN_INDEX_NONE 255u

KQ_PACK_BEGIN
// VHT capabilities element body.
typedef struct _VHT_CAP_BODY {
    ULONG CapInfo;
    USHORT RxMcsMap;
    USHORT RxHighest;
    USHORT TxMcsMap;
    USHORT TxHighest;
} VHT_CAP_BODY;
// VHT operation element body.
typedef struct _VHT_OP_BODY {
    UCHAR ChannelWidth;               // 0 20/40, 1 80 MHz
    UCHAR Centre0;
    UCHAR Centre1;
    USHORT BasicMcsMap;
} VHT_OP_BODY;
KQ_PACK_END
static_assert(sizeof(VHT_CAP_BODY) == 12, "VHT capabilities body");
static_assert(KQ_FIELD_OFFSET(VHT_CAP_BODY, RxMcsMap) == 4 && KQ_FIELD_OFFSET(VHT_CAP_BODY, TxMcsMap) == 8, "VHT maps");
static_assert(sizeof(VHT_OP_BODY) == 5, "VHT operation body");
static_assert(KQ_FIELD_OFFSET(VHT_OP_BODY, BasicMcsMap) == 3, "VHT basic map");

// What MlmeInfoSetPhyMode hands MlmeInfoSetHtVht, unpacked from the HT
// configuration word.
typedef struct _HT_SETTINGS {
    ULONG PhyMode;
    UCHAR TxStream;                   // the adapter's transmit-stream nibble
    UCHAR HtMode;
    UCHAR ExtChannel;
    UCHAR Mcs;
    UCHAR Bandwidth;
    UCHAR Stbc;
    UCHAR ShortGi;
} HT_SETTINGS, *PHT_SETTINGS;

// Per-port PHY record (PORT_BLOCK::Phy).  The PHY mode itself, the
// HT-enabled byte, the two HT capability words (element, desired), the
// A-MPDU parameter bytes and the HT element bodies are PORT_BLOCK fields of
// their own (WirelessMode, HtCapable, HtCapabilityInfo[0..1],
// AmpduParameters[0..1], HtCapabilityArea, HtInformationArea); the VHT
// capabilities body is mirrored into VhtCapabilityArea for the frame
// builders.
typedef struct _PHY_PORT_STATE {
    UCHAR SupRate[PHY_RATE_AREA_BYTES];
    UCHAR SupRateLen;
    UCHAR ExtRate[PHY_RATE_AREA_BYTES];
    UCHAR ExtRateLen;
    UCHAR DesiredRates[PHY_RATE_AREA_BYTES];
    UCHAR DesiredRateLen;
    UCHAR DesiredMcs[3];              // desired MCS bitmap, MCS 0-23
    UCHAR HtOpExtra;                  // the byte after the HT operation body
    UCHAR ExtCap[8];                  // extended capabilities body
    VHT_CAP_BODY VhtCap;              // station side
    VHT_OP_BODY VhtOp;
    VHT_CAP_BODY VhtCapAdvertised;    // what our access point / group owner advertises
    VHT_OP_BODY VhtOpAdvertised;
    UCHAR VhtExtBssLoad[5];
    UCHAR VhtFlag2;                   // second VHT flag, set with VHT-enabled
    UCHAR VhtLdpc;                    // bit 0 / bit 1: the two VHT LDPC permissions
    UCHAR Bandwidth;                  // PHY_BW_*
    UCHAR PrimaryLocation;            // where the primary lies in the wide block
    UCHAR EdcaInstalled;              // the access point's default EDCA set went in
    // Options of the port (0 = off unless a component sets them).
    UCHAR Bw20Only;                   // 20 MHz only while the adapter is an access point
    UCHAR ReverseDirection;
    UCHAR StbcOff;                    // no receive STBC
    UCHAR HtcOption;                  // +HTC
    UCHAR McsLimit;                   // second stream limited to MCS 8-13
    UCHAR Restrict013;                // port restricts to MCS 0-13
    UCHAR StreamSetting;              // 3: three-stream MCS set
    USHORT FixedMcsFlags;             // bit 8 fixed MCS bytes, bit 10 no 40 MHz
    UCHAR FixedMcs[3];
    UCHAR MaxAmpduLimit;              // own A-MPDU size limit (0: none)
    // Rate state.
    ULONG DataRate;                   // PHY_CFG
    ULONG HighestRate;                // PHY_CFG
    ULONG LowestRate;                 // PHY_CFG
    ULONG MgmtRate;                   // PHY_CFG
    UCHAR MgmtRateIndex;              // 0..11 into the rate table
    UCHAR PrevMgmtRateIndex;
    ULONG BasicRateBitmap;            // bit n = legacy rate index n
    UCHAR ResponseRate[PHY_LEGACY_RATES];
    UCHAR HighestDesiredIndex;
    UCHAR HighestUsableIndex;
    UCHAR LowestUsableIndex;
    UCHAR TwoOrMoreDesired;           // mirrored in bit 6 of ConnectionFlags
    ULONG ConnectionFlags;            // bit 5: power mode set, bit 6: two or more desired rates
    UCHAR LinkQuality;                // last reported link quality, 0-100
    UCHAR Channel14Rule;              // "Ch14BOnly" in force for this port
    // A PHY mode to put back once the port is reset.
    UCHAR RestorePending;
    UCHAR RestoreWord;                // 0: restore now; 255: nothing to restore
} PHY_PORT_STATE;

// Per-peer PHY record (MAC_TABLE_ENTRY::Phy).  The HT flags live in the
// entry's FlagWord beside the WMM bit.
#define MAC_FLAG_HT_DELAYED_BA 0x00000008u
#define MAC_FLAG_HT_SGI_20 0x00000010u
#define MAC_FLAG_HT_SGI_40 0x00000020u
#define MAC_FLAG_HT_TX_STBC 0x00000100u
#define MAC_FLAG_HT_RX_STBC 0x00000200u
#define MAC_FLAG_HT_HTC 0x00001000u
typedef struct _MAC_PHY_ENTRY {
    UCHAR AmpduDensity;
    UCHAR MaxAmpduSize;               // 8, 16, 32 or 64 (kB)
    USHORT ExtHtCap;
    UCHAR TxBf[4];
    UCHAR VhtPresent;
    VHT_CAP_BODY VhtCap;
    ULONG DataRate;                   // PHY_CFG
    ULONG HighestRate;
    ULONG LowestRate;
    UCHAR VhtStreams;
    UCHAR VhtRxMcsMap[2];
    UCHAR VhtBandwidth;
    // The peer's legacy rates and which rates both sides share.
    UCHAR SupRate[PHY_RATE_AREA_BYTES];
    UCHAR SupRateLen;
    USHORT RateBitmap;
    USHORT BasicRateBitmap;
    UCHAR LegacyRateKind[PHY_LEGACY_RATES];   // by legacy rate index: PHY_RATE_KIND_*
    UCHAR McsKind[24];                        // PHY_RATE_KIND_HT for an MCS both sides have
} MAC_PHY_ENTRY;

#define PHY_RATE_KIND_CCK 0x02u
#define PHY_RATE_KIND_OFDM 0x04u
#define PHY_RATE_KIND_HT 0x10u

// Per-adapter PHY record (ADAPTER_BLOCK::Phy).
typedef struct _PHY_CONTEXT {
    ULONG PhyMode;                    // port 0's mode, as last applied
    UCHAR HtActive;                   // HT negotiated for the current connection
    UCHAR VhtActive;                  // VHT negotiated for the current connection
    // What the link actually uses (the HT check's result).
    USHORT ActiveHtCap;
    UCHAR ActiveAmpdu;
    UCHAR ActiveMcs[3];
    UCHAR Bw40InUse;
    USHORT ActiveExtHtCap;
    ULONG ActiveTxBf;
    UCHAR ActiveHtOp40;               // the peer's HT operation offered 40 MHz
    VHT_CAP_BODY NegotiatedVhtCap;
    VHT_OP_BODY NegotiatedVhtOp;
    // Options (0 = off).
    UCHAR LdpcOption;                 // 1: take LDPC from the own capability word
    UCHAR BandwidthLimit;             // bit 0: no 40 MHz at 2.4 GHz, bit 1: none at 5 GHz
    UCHAR ShortGiReport;              // MCS 7 and 15 reported as short GI
    UCHAR FwLdpc[2];                  // the firmware reported the first / second LDPC capability
    // The current BSS's rates, kept by the connection code.
    UCHAR BssSupRate[PHY_RATE_AREA_BYTES];
    UCHAR BssSupRateLen;
    UCHAR BssExtRate[PHY_RATE_AREA_BYTES];
    UCHAR BssExtRateLen;
    // Host power-management mode.
    ULONG PsModeRequested;
    ULONG PsModeEffective;
    UCHAR PsLock;                     // the effective mode stays while set
} PHY_CONTEXT;

// Applies `phyMode` to the port (see the .cpp for the coercions); with
// `force` even when the mode is unchanged.  NULL port: traced only.
void MlmeInfoSetPhyMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR phyMode, UCHAR force);
void MlmeInfoSetHtVht(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHT_SETTINGS ht);
// The automatic width reads the port's channel when the settings are built
// (80 MHz on 5 GHz in a VHT mode, else 40): a port whose channel moved to
// the other band (a join) has them built again for it; the channel,
// central channel and bandwidth the caller set stay.
void MlmeInfoFitWidthToChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The PHY kinds (MAC_PHY_TYPE_CCK, _OFDM_2G, _OFDM_5G) a legacy rate bitmap
// (bits 0-3 CCK, 6-13 OFDM) shows on its band.
UCHAR MlmeInfoPhyKindsOfRates(USHORT rateBitmap, BOOLEAN fiveGhz);
// The wireless mode (PHY_11*) of a peer with the PHY kinds `kinds`
// (MAC_PHY_TYPE_*): VHT, then the mix of A, B, G and N.
UCHAR MlmeInfoPhyModeOfKinds(UCHAR kinds);
// The access point's default EDCA set goes into the port (once) and to the firmware.
void InstallDefaultEdca(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The adapter's stream word: transmit streams in bits 4-7, receive in 0-3.
USHORT PhyStreamWord(PADAPTER_BLOCK adapter);
static KQ_FORCEINLINE UCHAR PhyTxStreams(USHORT word) { return (UCHAR)((word >> 4) & 0xFu); }
static KQ_FORCEINLINE UCHAR PhyRxStreams(USHORT word) { return (UCHAR)(word & 0xFu); }

#define VHT_RATE_TABLE_ENTRIES 320u
#define MLME_RATE_TABLE_ENTRIES 14u

// 500 kbit/s units: 0-3 CCK, 4-11 OFDM, then two further values.
extern const USHORT kMlmeRateTable[MLME_RATE_TABLE_ENTRIES];

// *central = the centre channel of `primary` at `bandwidth` (0 below channel
// 15 or when no block holds the channel).
void VhtGetCentralCh(PADAPTER_BLOCK adapter, UCHAR primary, UCHAR bandwidth, PUCHAR central);
// Per 2-bit field: 3 (not supported) when either map has 3, else the smaller.
void VhtGetMcsMapIntersection(PUSHORT out, USHORT a, USHORT b);
// MCS + 10 x stream field + 40 x bandwidth + 160 x short GI; 0 from 320 on.
ULONG GetVhtRateTableIdx(PADAPTER_BLOCK adapter, UCHAR bandwidth, UCHAR streamField, UCHAR shortGi, UCHAR mcs);
// 0..100 from an RSSI in dBm.
ULONG MlmeInfoGetLinkQuality(PADAPTER_BLOCK adapter, CHAR rssi);
ULONG MlmeInfoGetLinkQualityLevel(ULONG quality);
// Position of the primary channel in its 40 or 80 MHz block (0 lowest);
// leaves *location unchanged for any other bandwidth or distance.
void GetPrimaryChannelLocation(PADAPTER_BLOCK adapter, UCHAR primary, UCHAR bandwidth, UCHAR central,
                               PUCHAR location);
// TRUE when both channels of the 40 MHz pair are in the regulatory list.
BOOLEAN LXMPCheckBw40ChannelPair(PADAPTER_BLOCK adapter, UCHAR central, UCHAR primary);
// Keeps, in order, the rates the current PHY mode allows; *length updated.
void LXMPFilterSupportedRates(PADAPTER_BLOCK adapter, PUCHAR rates, PUCHAR length);
