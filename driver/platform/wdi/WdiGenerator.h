// WDI indication generators: each fills the WDI record of its indication
// from driver state, turns it into TLVs with the platform's generator and
// hands them to WdiEventIndicateStatus.  Generators run in their caller's
// context, up to DISPATCH_LEVEL; a generate failure indicates nothing.
// (The BSS-entry generator lives with the scan code, the capability
// generator with the capabilities.)
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_miniport.h"

// NDIS_STATUS_WDI_INDICATION_RADIO_STATUS with the adapter's hardware and
// software radio states, unsolicited: with the pending task's header when a
// task is pending (on the port it names), else a header holding
// `portNumber`.
void WdiGeneratorRadioStatus(PADAPTER_BLOCK adapter, ULONG portNumber);
// The unsolicited NLO discovery indication: one BSS entry from a beacon or
// probe response (header included) heard at `rssi`; nothing for another
// frame, a frame shorter than its header, or with network list offload off.
void WdiGeneratorEventIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                           CHAR rssi);

// NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE with the port's address
// and number, completing the pending create-port task.
void WdiGeneratorCreatePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// The connection indications.  Each builds its TLVs with the platform's
// generator and indicates them unsolicited (the disassociation on the
// pending disconnect task's header when that task is pending); a generate
// or allocation failure indicates nothing (traced).
#include "os/wdi_connect.h"
// NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT, with the pending task's
// header when a task is pending; completion status STATUS_UNSUCCESSFUL when
// the association status is not 0.
void WdiGeneratorAssociationResult(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_ASSOCIATION_RESULT_RECORD* r);
void WdiGeneratorDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG reason);
void WdiGeneratorLinkStateChange(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG txKbps,
                                 ULONG rxKbps, UCHAR linkQuality);
void WdiGeneratorRoamingNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason);
// Only for the caller codes 159, 64, 261 and 262; others raise nothing.
void WdiGeneratorAssociationParametersRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG code);
// The fast-transition reassociation parameters of `bssid`, with the port's
// saved FT authentication request and response bodies.
void WdiGeneratorFTAssocParamsNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid);
// The SAE indication types.
#define WDI_SAE_INDICATION_COMMIT_PARAMS_NEEDED 0u
#define WDI_SAE_INDICATION_COMMIT_RESPONSE 1u
#define WDI_SAE_INDICATION_CONFIRM_RESPONSE 2u
#define WDI_SAE_INDICATION_ERROR 3u
// Asks the host for SAE parameters: the BSSID is address 2 of `frame`
// (a received SAE authentication frame, header included) when one is
// given, else `peer`; a commit (type 1) or confirm (type 2) frame's body
// goes with it, an error (type 3) carries status 3.
void WdiGeneratorEventIndicateSAEAuthParamsNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame,
                                                  ULONG length, const UCHAR* peer, ULONG type);
void WdiGeneratorTKIPMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG keyIndex,
                                UCHAR isDefaultKey);

// The wake reason (with the wake packet and the matched pattern id when a
// packet is given) to the host.
void WdiGeneratorEventIndicateWakeReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason, const UCHAR* packet,
                                         ULONG packetLength, ULONG patternId);
// The power-state property's reply: resume required, 0.
KQ_NODISCARD NDIS_STATUS WdiGeneratorSetPowerStateResponse(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

// One Wi-Fi Direct discovery record as a BSS entry of the host's list
// (NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST); a record without a stored
// body is not indicated.  The record's bodies, signal, channels and times:
// P2pDiscoTabGetBssView (Common/p2p/P2pTables.h).
struct _P2P_DISCO_ENTRY;
void WdiGeneratorP2pBssEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const struct _P2P_DISCO_ENTRY* entry);
// NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED with {WDI frame type,
// sender, token} and the frame's elements.
void WdiGeneratorP2PIncomingActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG frameType,
                                        const UCHAR* sender, UCHAR token, const UCHAR* ies, ULONG ieLength);
// The completion of the pending Wi-Fi Direct send-request (0x40050041) or
// send-response (0x40050042) task with `status`: `result` is the peer's
// device address followed by the sent frame's dialog token, `ies` the sent
// frame's elements.  Nothing when that task is not the pending one; without
// a buffer for the TLVs the task completes without them.
void WdiGeneratorP2PSendRequestActionComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR result[7],
                                              const UCHAR* ies, ULONG ieLength, NDIS_STATUS status);
void WdiGeneratorP2PSendResponseActionComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR result[7],
                                               const UCHAR* ies, ULONG ieLength, NDIS_STATUS status);
