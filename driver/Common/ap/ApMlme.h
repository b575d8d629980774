// The access point's handling of its clients: receive classification and
// the sync machine (13, probe requests), the authentication machine (12),
// the association machine (10), the deauthentication machine (11), the
// sanity checks of the frames they read, the security elements of the
// port and the checks of a client's, the access control list, the
// disassociation and association indications, power-save transitions,
// ageing, the receive data path, and the host's association response and
// disconnect of a client.
//
// Machine actions run on the MLME thread under the machine gate; the
// receive data path runs in the receive DPC and only reads AP state that is
// written whole (bytes).  The MAC table changes through its own functions,
// which take its lock.
#pragma once

#include "Common/KqBase.h"
#include "Common/ap/ApTypes.h"
#include "Common/ap/MacTable.h"
#include "Common/RecvEntry.h"
#include "Common/mlme/Mlme.h"

// Messages of machines 10-13.
#define AP_ASSOC_MLME_DISASSOC_REQ 0u
#define AP_ASSOC_PEER_DISASSOC_REQ 1u
#define AP_ASSOC_PEER_ASSOC_REQ 2u
#define AP_ASSOC_PEER_REASSOC_REQ 3u
#define AP_AUTH_PEER_AUTH_REQ 1u
#define AP_AUTH_PEER_DEAUTH 2u
#define AP_DEAUTH_MLME_DEAUTH_REQ 0u
#define AP_SYNC_PEER_PROBE_REQ 0u
#define AP_SYNC_PEER_BEACON 1u
#define AP_SYNC_PEER_PROBE_RSP 2u
#define WPA_STATE_MACHINE 15u
#define WSC_STATE_MACHINE 9u

// Statuses of the disassociation indication.
#define AP_DISASSOC_STATUS_DEAUTH 0x10000u      // + reason of a received deauthentication
#define AP_DISASSOC_STATUS_DISASSOC 0x20000u    // + reason of a received disassociation
#define AP_DISASSOC_STATUS_REAUTH 0x20004u      // an associated client authenticated again

// Status records of the access point for the platform layer.
#define AP_STATUS_STA_ASSOC_START 0x40030002u          // adapter-wide AP mode
#define AP_STATUS_STA_ASSOC_COMPLETION 0x40030003u
#define AP_STATUS_PEER_DISASSOCIATED 0x40030008u
#define AP_STATUS_INCOMING_ASSOC_STARTED 0x4003000Du
#define AP_STATUS_INCOMING_ASSOC_COMPLETION 0x4003000Fu
#define AP_INDICATION_FRAME_MAX 2346u                 // a request or response frame in a record
#define AP_ASSOC_STARTED_RECORD_SIZE 10u
#define AP_DISASSOC_RECORD_SIZE 24u
#define AP_ASSOC_COMPLETION_FIXED 64u                 // then the frames, the phy id, the beacon body
#define AP_STA_ASSOC_START_RECORD_SIZE 56u
#define AP_STA_ASSOC_COMPLETION_FIXED 96u             // then the beacon and the phy id
#define KQ_TAG_AP_INDICATION KQ_POOL_TAG('Q', 'K', 'A', 'P')

// Control commands queued for clients (no consumer on the control thread).
#define AP_INTERNAL_CMD_PEER_RESET 0x10000029u
#define AP_INTERNAL_CMD_PEER_DOZE 0x10000014u

// Message of the driver's own disassociation or deauthentication request.
typedef struct _AP_MLME_PEER_REQ {
    UCHAR Addr[6];
    USHORT Reason;
} AP_MLME_PEER_REQ;

// What the association sanity check takes out of a request.
typedef struct _AP_ASSOC_REQ_INFO {
    UCHAR Addr[6];
    USHORT Capability;
    USHORT ListenInterval;
    UCHAR CurrentAp[6];
    UCHAR Ssid[32];
    UCHAR SsidLen;
    UCHAR Rates[12];
    UCHAR RateCount;
    UCHAR HtCap[26];
    UCHAR HtCapLen;
    UCHAR VhtCap[12];
    UCHAR VhtCapLen;
    UCHAR Wmm;
    UCHAR WmmQosInfo;                 // QoS info byte of the WMM information element
    UCHAR RsnIe[AP_RSN_IE_MAX + 2];   // the whole element, id and length first
    UCHAR RsnIeLen;                   // the element's length byte
    UCHAR WpsLen;
    UCHAR P2pLen;
    UCHAR Tervan;
} AP_ASSOC_REQ_INFO;

// What the sanity check of a neighbour's beacon (or probe response) takes out.
typedef struct _AP_BEACON_INFO {
    UCHAR Addr2[6];
    UCHAR Bssid[6];
    UCHAR Timestamp[8];
    USHORT BeaconInterval;
    USHORT Capability;
    UCHAR BssType;                    // 1 infrastructure (ESS bit), 2 independent
    UCHAR Ssid[32];
    UCHAR SsidLen;
    UCHAR Rates[12];
    UCHAR RateCount;
    UCHAR Channel;
    UCHAR Erp;
    UCHAR HasErp;
    UCHAR HasHtCap;
    UCHAR HasVhtCap;
} AP_BEACON_INFO;

// ---- classification and sync -------------------------------------------------------
// A neighbour's beacon or probe response into `info` (cleared first):
// FALSE unless it is well formed and carries an SSID, rates and a channel
// (on 5 GHz the adapter's channel stands in for a missing DS element).
BOOLEAN ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame,
                                                     ULONG length, AP_BEACON_INFO* info);
BOOLEAN WpaMsgTypeSubst(UCHAR eapolType, PULONG msg);
BOOLEAN ApSanityPeerProbeReqSanity(const UCHAR* frame, ULONG length, PUCHAR addr2, PUCHAR ssid, PUCHAR ssidLen);
STATE_MACHINE_FUNC ApSyncMlmeSyncPeerProbeReqAction;
STATE_MACHINE_FUNC ApSyncMlmeSyncPeerProbeRspAction;
STATE_MACHINE_FUNC ApSyncMlmeSyncPeerBeaconAction;

// ---- authentication ------------------------------------------------------------------
BOOLEAN ApSanityPeerAuthSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, PUCHAR addr2,
                               PUSHORT alg, PUSHORT seq, PUSHORT status, PUCHAR challenge);
BOOLEAN ApSanityPeerDisassocAndDeauthSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length,
                                            PUCHAR addr2, PUSHORT reason);
// An association (reassociation) request's fields and elements into
// `info` (cleared first); FALSE for a malformed request or one without SSID
// and rates.
BOOLEAN ApSanityPeerAssocReqSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                   AP_ASSOC_REQ_INFO* info);
BOOLEAN ApSanityPeerReassocReqSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                     AP_ASSOC_REQ_INFO* info);
void ApAuthPeerAuthSimpleRspGenAndSend(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, USHORT alg,
                                       USHORT seq, USHORT status);
STATE_MACHINE_FUNC ApAuthPeerAuthAtAuthRspIdleAction;
STATE_MACHINE_FUNC ApAuthPeerDeauthReqAction;

// ---- association ----------------------------------------------------------------------
void ApSetRsnIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG authMode, ULONG cipher);
// The association of a client to the driver-run group owner: its Wi-Fi
// Direct attributes into the peer table and the WPS or 4-way step next.
// `body` holds the request's elements.  MLME thread.
void ApAssocGoBuildAssociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, const UCHAR* body,
                               ULONG bodyLength, BOOLEAN hasRsn);
BOOLEAN ApCheckRsnGroupCipher(PPORT_BLOCK port, const UCHAR* element, PAP_PEER peer);
BOOLEAN ApCheckRsnPairwiseCipher(PPORT_BLOCK port, const UCHAR* element, PAP_PEER peer);
BOOLEAN ApCheckRsnAkm(PPORT_BLOCK port, const UCHAR* element, PAP_PEER peer);
// Marks the listed rates of the client's rate list in its per-rate flags
// (bit n for legacy rate index n: 1, 2, 5.5, 11, 6, 9 ... 54 Mb/s).
void ApSetSupportedRateFlags(PMAC_TABLE_ENTRY entry);
void ApRejectRsnMismatch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, USHORT reason);
USHORT APBuildAssociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry,
                          const AP_ASSOC_REQ_INFO* info, PUSHORT aid);
void ApAssocSendAssocRspAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, UCHAR reassoc,
                               PUSHORT status);
void ApAssocPostAssocProc(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, USHORT status);
STATE_MACHINE_FUNC ApAssocPeerAssocReqAction;
STATE_MACHINE_FUNC ApAssocPeerDisassocReqAction;
STATE_MACHINE_FUNC ApAssocMlmeDisassocReqAction;
// The host's decision on a reported association request (send-association-
// response task): `accept` sends status 0, else `status` (17 when 0).
NTSTATUS ApAssocHostResponse(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR accept,
                             USHORT status);

// ---- deauthentication, ageing, access list, indications, power save -------------------
STATE_MACHINE_FUNC ApDeauthMlmeDeauthReqAction;
void ApDeauthSendDeauthFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, USHORT reason);
void ApDeauthRejectClass2Frame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr);
BOOLEAN ApCheckAccessControlList(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr);
// Removes a client on the host's request (broadcast: every client).
NTSTATUS ApOidDisassociatePeerRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr);
UCHAR APPsIndicate(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, UCHAR wlanIndex, ULONG value,
                   UCHAR pmBit);
// Hands the frames parked for a client back to the transmit queues (a
// PS-Poll releases one of the categories the TIM serves, a wake all).
void ApDataHandleRxPsPoll(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, USHORT aid, UCHAR all);
// A QoS data or QoS Null frame of a dozing U-APSD client on `tid`: when its
// access category is trigger-enabled, a service period starts and delivers
// the parked frames of the delivery-enabled categories (at most the
// client's maximum), the last one with EOSP; with none parked, a QoS Null
// with EOSP ends the period at once.
void ApDataCheckUapsdTrigger(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, UCHAR tid, UCHAR pm);
// ---- status records --------------------------------------------------------------------------
// All records open with an object header {type 0x80, revision 1, u16 size}
// and carry the station's address at +4.
// A zeroed buffer for a completion record of a request of `a` and a
// response of `b` bytes (each at most AP_INDICATION_FRAME_MAX): a + b + 68
// bytes; free it with FreeMemoryWithMetaData and `*size`.
KQ_NODISCARD NTSTATUS APAllocIndicationBuffer(PADAPTER_BLOCK adapter, ULONG a, ULONG b, PVOID* buffer, PULONG size);
// The incoming-association-started record (10 bytes).
void APPrepareAssocStartedParams(const UCHAR* addr, PUCHAR record);
// The incoming-association completion: status u32 +12, error source +16,
// reassociation request and response bytes +17 and +18, offset/size pairs
// of the request +20, the response +28, the active-phy list +48 and the
// beacon body +56; authentication mode, unicast and multicast cipher
// +36..+44 (the port's, 0 without one).  The request and response follow
// the 64 fixed bytes, then the phy id and the port's beacon body.  Fails
// when that does not fit in `capacity`.
KQ_NODISCARD NTSTATUS APPrepareAssocCompletionParams(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr,
                                                     ULONG status, UCHAR errorSource, UCHAR reassoc,
                                                     const UCHAR* request, ULONG requestLength,
                                                     const UCHAR* response, ULONG responseLength, PUCHAR buffer,
                                                     ULONG capacity, PULONG size);
// The disassociation record (24 bytes): reason u32 at +12.
void APPrepareDisassocParams(const UCHAR* addr, ULONG reason, PUCHAR record);
// The adapter-wide access point reports a client's association: the start
// record with port 0's SSID, then the completion with port 0's beacon and
// security, as 802.11 statuses.
void APIndicateStaAssociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr);

void APUpdateCapabilityAndErpIe(PADAPTER_BLOCK adapter);
void APUpdateHtProtection(PADAPTER_BLOCK adapter);
// Removes a client's firmware record and entry (after the caller told the host).
void ApRemovePeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry);

// ---- receive data path ------------------------------------------------------------------
// The soft-AP or group-owner port whose own address is `addr`, or NULL.
PPORT_BLOCK ApPortOfAddress(PADAPTER_BLOCK adapter, const UCHAR* addr);
// Every frame received on a soft-AP or group-owner port (receive DPC).
void ApDataCommonRxPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header,
                          PUCHAR body, USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                          ULONG64 packetNumber);
BOOLEAN ApDataCheckClass2Class3Error(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex,
                                     const UCHAR* header);
void ApAssocKickNonAssociated(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, const UCHAR* addr);
// The entry a frame to `dest` goes to (NULL for a group address or an
// unknown station, which are sent with the port's group entry), its
// association state (2 for a group address), WLAN index, power-save byte
// and the legacy rate index to send at.
PMAC_TABLE_ENTRY APSearchDestEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* dest, PULONG assocState,
                                   PUCHAR wlanIndex, PUCHAR psMode, PUCHAR rate);
// Relays a client's frame (24-byte header, To DS) to the client or group it
// names, unless the port isolates its clients.  TRUE when the frame is for
// another associated client only and must not go up.
BOOLEAN ApDataBridgeToWdsAndWirelessSta(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, ULONG length,
                                        ULONG unused, UCHAR up);

// ---- shared small helpers ------------------------------------------------------------------
static KQ_FORCEINLINE USHORT ApRd16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }
static KQ_FORCEINLINE void ApWr16(PUCHAR p, USHORT v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
}
// The access-point record of a client's entry.
PAP_PEER ApPeerOf(PPORT_BLOCK port, const MAC_TABLE_ENTRY* e);
PPORT_BLOCK ApPortOf(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* e);
// Builds a management frame of a reason (or status) code to `addr` and sends it.
void ApSendReasonFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, const UCHAR* addr, USHORT reason);

// A client of a running group owner leaves on its own (deauthentication or
// disassociation): the group owner's Wi-Fi Direct books follow (GoClientLeave)
// while the group runs its clients.
void ApGoClientLeft(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, const UCHAR* address);
