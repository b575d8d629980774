// Firmware command builders: one function per command that lays the
// driver's state out as the firmware's little-endian payload and hands it to
// KqCmdSendSetQueryRequest.  They keep no state; a missing argument, port or
// role entry returns STATUS_UNSUCCESSFUL without sending.  Adapter-wide
// commands go through port 0.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"

#define FW_BEACON_TEMPLATE_MAX 600u
#define FW_NLO_MAX_NETWORKS 15u       // records from 372 (120 bytes each) must end before the channel list at 2288
#define FW_NLO_MAX_PAIRS 10u
#define FW_NLO_MAX_CHANNELS 16u
#define FW_NLO_PAYLOAD_SIZE 2512u

// What the key code hands the key builders (taken from its KEY_CMD_REQUEST).
typedef struct _FW_KEY_CMD {
    UCHAR Add;                // 1 add, 0 remove
    UCHAR Pairwise;
    UCHAR Address[6];
    UCHAR BssIndex;
    UCHAR CipherCode;         // 1 WEP-40, 2 WEP-104, 3 TKIP, 4 CCMP, 6 BIP
    UCHAR KeyIndex;
    UCHAR KeyLength;          // at most 32
    UCHAR WlanIndex;
    UCHAR Key[32];
    UCHAR TxMic[8];
    UCHAR RxMic[8];
} FW_KEY_CMD;

// The EDCA parameter block, one column per access category in block order.
typedef struct _FW_EDCA_PARAMS {
    UCHAR Aifsn[4];
    UCHAR EcwMin[4];
    UCHAR EcwMax[4];
    USHORT Txop[4];
    UCHAR Acm[4];
    UCHAR UseWmm;
} FW_EDCA_PARAMS;

typedef struct _FW_NLO_NETWORK {
    UCHAR SsidLength;
    UCHAR Ssid[32];
    UCHAR PairCount;
    UCHAR Extra;
    ULONG PairFirst[FW_NLO_MAX_PAIRS];
    ULONG PairSecond[FW_NLO_MAX_PAIRS];
    UCHAR ChannelCount;
    UCHAR Channels[FW_NLO_MAX_CHANNELS];
} FW_NLO_NETWORK;

// The part of the host's network-list-offload configuration the schedule carries.
typedef struct _FW_NLO_REQUEST {
    ULONG NetworkCount;
    FW_NLO_NETWORK Networks[FW_NLO_MAX_NETWORKS + 1];
    UCHAR ByteValue;
    USHORT Value1;
    USHORT Value2;
    UCHAR Running;
    UCHAR ScanToken;
} FW_NLO_REQUEST;

#define FW_SCAN_MAX_SSIDS 4u
#define FW_SCAN_MAX_CHANNELS 64u
#define FW_SCAN_IE_MAX 600u
#define FW_SCAN_V2_PAYLOAD_SIZE 1188u
#define FW_SCAN_V1_PAYLOAD_SIZE 714u
#define FW_SCAN_V1_MAX_CHANNELS 32u

typedef struct _FW_SCAN_CHANNEL {
    UCHAR Band;               // 1 2.4 GHz, 2 5 GHz
    UCHAR Channel;
} FW_SCAN_CHANNEL;

// The scan request block the sync machine fills for one firmware scan.
typedef struct _FW_SCAN_REQUEST {
    UCHAR ScanToken;
    UCHAR BssIndex;
    UCHAR ScanType;           // 1 active, 0 passive
    UCHAR SsidType;           // 1 any, 2 Wi-Fi Direct wildcard, 4 listed
    UCHAR SsidCount;
    UCHAR RequestByte;
    struct {
        ULONG Length;
        UCHAR Ssid[32];
    } Ssids[FW_SCAN_MAX_SSIDS];
    UCHAR Value98;
    USHORT Value9A;
    USHORT Value9C;
    USHORT Value33C;          // sent only while the adapter's scan test switch is on
    UCHAR ChannelType;        // 4 listed channels
    UCHAR CountThisCommand;   // channels of this (split) command; 0 = all
    UCHAR TotalCount;
    UCHAR StartIndex;
    FW_SCAN_CHANNEL Channels[128];
    USHORT IeLength;
    UCHAR Ie[FW_SCAN_IE_MAX];
    UCHAR FormV2;             // 1: the 1,188-byte form (the host's requests always); 0: the 714-byte one
} FW_SCAN_REQUEST;

#define FW_DOMAIN_MAX_CHANNELS 59u

// The station record of `entry`, or of the port's entry for its role when
// `entry` is NULL.
KQ_NODISCARD NTSTATUS KqCmdSendStaRecUpdate(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _MAC_TABLE_ENTRY* entry,
                                            const UCHAR* block32);
KQ_NODISCARD NTSTATUS KqCmdSetBssInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
KQ_NODISCARD NTSTATUS KqCmdSetBssRlmParam(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Fills the 22-byte radio-resource block of the port and its role entry;
// FALSE (block zeroed) when the port has no such entry.
BOOLEAN FillBssRlmParam(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR* block);
KQ_NODISCARD NTSTATUS KqCmdActivateDeactivateNetwork(PADAPTER_BLOCK adapter, UCHAR bssIndex, UCHAR activate);
KQ_NODISCARD NTSTATUS KqCmdSetPmIndicateBssConnected(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
KQ_NODISCARD NTSTATUS KqCmdSendDomainInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The per-channel form alone, from the regulatory channel list.
KQ_NODISCARD NTSTATUS KqCmdSendDomainInfoChList(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
KQ_NODISCARD NTSTATUS KqCmdSendScanReqMsgV2(PADAPTER_BLOCK adapter, const FW_SCAN_REQUEST* request);
// The older 714-byte scan command (CMD_ID_SCAN_REQ): refused without a host
// scan in progress (ADAPTER_FLAG_HOST_SCAN).  NULL: the adapter's own block.
KQ_NODISCARD NTSTATUS KqCmdSendScanReqMsg(PADAPTER_BLOCK adapter, const FW_SCAN_REQUEST* request);
KQ_NODISCARD NTSTATUS KqCmdSendNicPowerCtrl(PADAPTER_BLOCK adapter, UCHAR value);
KQ_NODISCARD NTSTATUS KqCmdSetPowerCtrl(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode);
KQ_NODISCARD NTSTATUS KqCmdSetAddRemoveKey(PADAPTER_BLOCK adapter, const FW_KEY_CMD* key);
KQ_NODISCARD NTSTATUS KqCmdSetDefaultKeyId(PADAPTER_BLOCK adapter, const FW_KEY_CMD* key);
KQ_NODISCARD NTSTATUS KqCmdSetCurrentPacketFilter(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG filter,
                                                  PULONG storedFilter);
KQ_NODISCARD NTSTATUS KqCmdSendStaRecRemove(PADAPTER_BLOCK adapter, UCHAR removeAll, UCHAR staRecIndex,
                                            UCHAR bssIndex);
KQ_NODISCARD NTSTATUS KqCmdPmIndicateBssCreated(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
KQ_NODISCARD NTSTATUS KqCmdPmIndicateBssAbort(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
KQ_NODISCARD NTSTATUS KqCmdSetWmmPsTestParms(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
KQ_NODISCARD NTSTATUS KqCmdUpdateBeacon(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* beaconTemplate,
                                        ULONG length, USHORT value, UCHAR byte0);
KQ_NODISCARD NTSTATUS KqCmdSendAbortScan(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS KqCmdChPrivilage(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR channel, UCHAR action,
                                       UCHAR requestKind, ULONG interval, PFW_CMD_COMPLETION_ROUTINE routine,
                                       ULONG64 context, ULONG argument);
KQ_NODISCARD NTSTATUS KqCmdSetEdcaParms(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const FW_EDCA_PARAMS* edca);
KQ_NODISCARD NTSTATUS KqCmdEnableNLO(PADAPTER_BLOCK adapter, PPORT_BLOCK port, FW_NLO_REQUEST* nlo, UCHAR stop);
KQ_NODISCARD NTSTATUS KqCmdConfigNLO(PADAPTER_BLOCK adapter, PPORT_BLOCK port, FW_NLO_REQUEST* nlo);
KQ_NODISCARD NTSTATUS KqCmdQueryLinkQuality(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS KqCmdGetStaInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR byte10);
KQ_NODISCARD NTSTATUS KqCmdResetPdma(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS KqCmdSwDbgCtrl(PADAPTER_BLOCK adapter, ULONG id, ULONG value);
KQ_NODISCARD NTSTATUS KqCmdSetFWLog(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS KqCmdSetChipConfig(PADAPTER_BLOCK adapter, const UCHAR* block328);
KQ_NODISCARD NTSTATUS KqCmdGetHwWlanInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR* buffer160);
KQ_NODISCARD NTSTATUS KqCmdGetMIBInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
KQ_NODISCARD NTSTATUS KqCmdPcieLinkStateCounterCtrl(PADAPTER_BLOCK adapter, ULONG mode);
KQ_NODISCARD NTSTATUS KqCmdSetPcieLinkStateCtrl(PADAPTER_BLOCK adapter, ULONG value);
KQ_NODISCARD NTSTATUS KqCmdQueryCurrentTemperature(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS KqCmdSetWowPacketFilter(PADAPTER_BLOCK adapter, const UCHAR* wowRequest176);
KQ_NODISCARD NTSTATUS KqCmdSendPwrLimit(PADAPTER_BLOCK adapter);
// The firmware interface has no radio on/off command: sends nothing and
// returns STATUS_UNSUCCESSFUL.
KQ_NODISCARD NTSTATUS KqCmdSetRadioOnOff(PADAPTER_BLOCK adapter, UCHAR on);
