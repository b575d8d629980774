// The access point's authentication machine (machine 12): open system and
// shared key for clients, deauthentication by a client; and the sanity
// checks of the frames the AP machines read.
#include "Common/KqBase.h"
#include "Common/ap/ApMlme.h"
#include "Common/FwCmdBuilder.h"
#include "Common/InternalCmd.h"
#include "Common/mlme/BaTable.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeServices.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiEvent.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pProbe.h"

namespace {

// These prefixes are compared with an element's body, behind its id and length bytes. kWmmInfo,
// kWps and kWpa all begin with the bytes of kMsOui, so a match on kMsOui alone does not tell which
// of them an element is.
const UCHAR kWfaP2p[4] = {0x50, 0x6F, 0x9A, 0x09};
const UCHAR kWmmInfo[6] = {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01};
const UCHAR kWps[4] = {0x00, 0x50, 0xF2, 0x04};
const UCHAR kWpa[4] = {0x00, 0x50, 0xF2, 0x01};
const UCHAR kMsOui[3] = {0x00, 0x50, 0xF2};
const UCHAR kRsnOui[3] = {0x00, 0x0F, 0xAC};
const UCHAR kBroadcomOui[3] = {0x00, 0x90, 0x4C};
const UCHAR kTervanOui[3] = {0x00, 0x0C, 0xE7};
// Takes the place of a supported-rates element of unusable length in an association request; a
// reassociation with such an element is refused instead.
const UCHAR kDefaultRates[8] = {0x82, 0x84, 0x8B, 0x96, 0x12, 0x24, 0x48, 0x6C};

// The cast makes one comparison test both ends of the range 5 to 12: mode 4 gives -1, which
// becomes 255 and fails, and mode 12 gives 7 and passes.
BOOLEAN HtMode(const PORT_BLOCK* port) { return (UCHAR)(port->WirelessMode - 5) <= 7; }
// For these modes VendorOrRsn accepts a request without looking at its security elements.
BOOLEAN OpenLike(ULONG mode) { return mode < AP_AUTH_WPA || mode == AP_AUTH_OPEN_IHV; }

// A station's attempt that ended before an association (its authentication
// was refused): the started and the completion record with the status.
void IndicateRefusedAttempt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, USHORT status) {
    PVOID buffer = NULL;
    ULONG size = 0;
    // The buffer is taken before anything is indicated, so a failure here reports neither record
    // rather than a start without its completion.
    if (!NT_SUCCESS(APAllocIndicationBuffer(adapter, AP_INDICATION_FRAME_MAX, AP_INDICATION_FRAME_MAX, &buffer,
                                            &size))) {
        DBG_WARN(DBG_COMP_AP, "port %u: no buffer to report a refused authentication", (unsigned)port->PortNumber);
        return;
    }
    UCHAR started[AP_ASSOC_STARTED_RECORD_SIZE];
    APPrepareAssocStartedParams(addr, started);
    PlatformIndicateAPStatus(adapter, port->PortNumber, AP_STATUS_INCOMING_ASSOC_STARTED, started, sizeof started,
                             __LINE__);
    ULONG length = 0;
    if (NT_SUCCESS(APPrepareAssocCompletionParams(adapter, port, addr, status, 0, 0, NULL, 0, NULL, 0,
                                                  (PUCHAR)buffer, size, &length))) {
        PlatformIndicateAPStatus(adapter, port->PortNumber, AP_STATUS_INCOMING_ASSOC_COMPLETION, buffer, length,
                                 __LINE__);
    }
    FreeMemoryWithMetaData(buffer, size);
}

// The list holds 12 rates and what exceeds that is dropped without an error: with 8 rates stored,
// an element of 8 more adds only its first 4.
void AppendRates(AP_ASSOC_REQ_INFO* info, const UCHAR* p, UCHAR n) {
    for (UCHAR i = 0; i < n && info->RateCount < 12; i++) info->Rates[info->RateCount++] = p[i];
}

// Elements 221 and 48 of an association request, in the order that decides.
// Returns FALSE when the request fails the check.
BOOLEAN VendorOrRsn(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, const UCHAR* el,
                    BOOLEAN reassoc, AP_ASSOC_REQ_INFO* info) {
    UCHAR id = el[0];
    UCHAR len = el[1];
    const UCHAR* body = el + 2;
    // An element of just the four prefix bytes counts in an association request but not in a
    // reassociation, where it falls through to the tests below.
    if (id == 221 && len > (reassoc ? 4 : 3) && MemoryEqual(body, kWfaP2p, 4)) {
        // Sums whole elements, each with its two header bytes, and stops at 255 because the result
        // is cast to a byte: 200 + 60 + 2 is 262 and would otherwise wrap to 6.
        info->P2pLen = (UCHAR)((info->P2pLen + len + 2u) > 255u ? 255u : info->P2pLen + len + 2u);
        return TRUE;
    }
    if (id == 221 && len == 7 && MemoryEqual(body, kTervanOui, 3)) {
        info->Tervan = body[3];
        return TRUE;
    }
    // Used only while no HT capabilities are stored, so it cannot replace those of element 45; an
    // element 45 that comes later does overwrite these.
    if (id == 221 && info->HtCapLen == 0 && len > 3 && MemoryEqual(body, kBroadcomOui, 3)) {
        // A length of at least 30 covers the 4 prefix bytes and the 26 copied. A shorter element,
        // or a port without HT, leaves info unchanged and the request still passes.
        if (body[3] == 51 && len > 29 && HtMode(port)) {
            MemoryCopy(info->HtCap, body + 4, 26);
            info->HtCapLen = 26;
        }
        return TRUE;
    }
    if (id == 221 && len == 7 && MemoryEqual(body, kWmmInfo, 6)) {
        info->Wmm = 1;
        info->WmmQosInfo = body[6];
        return TRUE;
    }
    if (id == 221 && len >= 4 && MemoryEqual(body, kWps, 4)) {
        info->WpsLen = len;
        return TRUE;
    }
    // Stands after the P2P, WMM and WPS tests so that those are still recorded on an open network.
    if (OpenLike(port->Ap.AuthMode)) return TRUE;
    BOOLEAN wpa = id == 221 && len >= 4 && MemoryEqual(body, kWpa, 4);
    // In element 48 the first suite's OUI follows the id, the length and a two-byte version, hence
    // el + 4; a length of 5 is the least that keeps its three bytes inside the element.
    if (!(id == 221 && len >= 3 && MemoryEqual(body, kMsOui, 3)) && !(len >= 5 && MemoryEqual(el + 4, kRsnOui, 3))) {
        DBG_INFO(DBG_COMP_AP, "element %u of length %u ignored", (unsigned)id, (unsigned)len);
        return TRUE;
    }
    // Past this point the element is either the WPA vendor element or element 48.
    if (!wpa && id != 48) {
        DBG_INFO(DBG_COMP_AP, "vendor element of length %u ignored", (unsigned)len);
        return TRUE;
    }
    // The upper limit also bounds the copy of len + 2 bytes into RsnIe below. Clearing RsnIeLen
    // discards the length an earlier security element may have left.
    if (len < 9 || len > AP_RSN_IE_MAX) {
        DBG_WARN(DBG_COMP_AP, "security element %u of length %u refused", (unsigned)id, (unsigned)len);
        info->RsnIeLen = 0;
        return FALSE;
    }
    // The cipher checks work on the station's peer record, so on a secured port a request that
    // brings a security element is refused when the station has no entry.
    if (entry == NULL) return FALSE;
    // Set ahead of the checks, while the bytes are copied only after all three pass; info may
    // therefore be used only when the result is TRUE.
    info->RsnIeLen = len;
    PAP_PEER peer = ApPeerOf(port, entry);
    // The first check that fails decides the number handed on: a request wrong in both its group
    // cipher and its AKM is rejected with 18, not 13.
    if (!ApCheckRsnGroupCipher(port, el, peer)) {
        ApRejectRsnMismatch(adapter, port, entry, 18);
        return FALSE;
    }
    if (!ApCheckRsnPairwiseCipher(port, el, peer)) {
        ApRejectRsnMismatch(adapter, port, entry, 19);
        return FALSE;
    }
    if (!ApCheckRsnAkm(port, el, peer)) {
        ApRejectRsnMismatch(adapter, port, entry, 13);
        return FALSE;
    }
    // The copy keeps the id and length bytes, so RsnIe holds RsnIeLen + 2 bytes.
    MemoryCopy(info->RsnIe, el, (ULONG)len + 2);
    return TRUE;
}

}  // namespace

// Splits an authentication frame into its fields and accepts only known pairs of algorithm and
// sequence. The address and the three numbers are written before they are judged, so they can be
// set even when the result is FALSE; the challenge is written only for algorithm 1 with sequence 2
// or 3, and callers must not read it otherwise.
BOOLEAN ApSanityPeerAuthSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, PUCHAR addr2,
                               PUSHORT alg, PUSHORT seq, PUSHORT status, PUCHAR challenge) {
    KQ_UNUSED(adapter);
    // The 24-byte header and three two-byte fields make 30 bytes; shorter frames are refused
    // before anything is read.
    if (length < 30) {
        DBG_INFO(DBG_COMP_AP, "authentication frame of %u bytes refused", (unsigned)length);
        return FALSE;
    }
    MemoryCopy(addr2, frame + 10, 6);
    *alg = ApRd16(frame + 24);
    *seq = ApRd16(frame + 26);
    *status = ApRd16(frame + 28);
    if (*alg == 0) {
        if (*seq == 1 || *seq == 2) return TRUE;
    } else if (*alg == 1) {
        if (*seq == 1 || *seq == 4) return TRUE;
        if (*seq == 2 || *seq == 3) {
            // The challenge element must be whole: id 16, length 128.
            if (length < 32u + AP_CHALLENGE_LEN || frame[30] != 16 || frame[31] != AP_CHALLENGE_LEN) {
                DBG_INFO(DBG_COMP_AP, "shared-key frame without its challenge refused");
                return FALSE;
            }
            MemoryCopy(challenge, frame + 32, AP_CHALLENGE_LEN);
            return TRUE;
        }
    } else {
        DBG_INFO(DBG_COMP_AP, "authentication algorithm %u refused", (unsigned)*alg);
        return FALSE;
    }
    DBG_INFO(DBG_COMP_AP, "authentication sequence %u refused", (unsigned)*seq);
    return FALSE;
}

BOOLEAN ApSanityPeerDisassocAndDeauthSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length,
                                            PUCHAR addr2, PUSHORT reason) {
    KQ_UNUSED(adapter);
    // 26 bytes are the header and the reason code. Byte 4 begins address 1, and its lowest bit
    // marks a group address, which is refused.
    if (length < 26 || (frame[4] & 1u) != 0) return FALSE;
    MemoryCopy(addr2, frame + 10, 6);
    *reason = ApRd16(frame + 24);
    return TRUE;
}

namespace {

// The walk both requests share; a reassociation carries the current AP's
// address before its elements and is stricter on SSID and rates.
BOOLEAN PeerAssocReqSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           BOOLEAN reassoc, AP_ASSOC_REQ_INFO* info) {
    // Zeroed first, so that a length of 0 later means the element did not come.
    MemoryZero(info, sizeof *info);
    // The header (24), capability (2) and listen interval (2) make 28; the current AP's address
    // adds 6.
    ULONG start = reassoc ? 34u : 28u;
    if (length < start) {
        DBG_INFO(DBG_COMP_AP, "association request of %u bytes refused", (unsigned)length);
        return FALSE;
    }
    MemoryCopy(info->Addr, frame + 10, 6);
    info->Capability = ApRd16(frame + 24);
    info->ListenInterval = ApRd16(frame + 26);
    if (reassoc) MemoryCopy(info->CurrentAp, frame + 28, 6);
    // A missing entry does not end the walk; only a security element on a secured port needs it.
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, info->Addr);
    if (entry == NULL) DBG_INFO(DBG_COMP_AP, "association request from a station without an entry");
    BOOLEAN ssid = FALSE;
    BOOLEAN rates = FALSE;
    ULONG off = start;
    // Every element must end inside the frame; one that runs past it ends
    // the walk and refuses the request.
    while (off < length) {
        // The first test keeps the read of the length byte inside the frame and the subtraction
        // from wrapping. With 40 bytes and an element at 34, a length of 4 fits exactly and 5 is
        // refused.
        if (length - off < 2 || (ULONG)frame[off + 1] > length - off - 2) {
            DBG_WARN(DBG_COMP_AP, "association request: element %u runs past the frame", (unsigned)frame[off]);
            return FALSE;
        }
        const UCHAR* el = frame + off;
        UCHAR id = el[0];
        UCHAR len = el[1];
        switch (id) {
        case 0:
            if (len > 32) return FALSE;
            // When the SSID is repeated, an association request keeps the first and a
            // reassociation takes the last.
            if (!ssid || reassoc) {
                MemoryCopy(info->Ssid, el + 2, len);
                info->SsidLen = len;
            }
            ssid = TRUE;
            break;
        case 1:
            if (len >= 1 && len <= 12) {
                // The list starts anew here, so rates taken from an element 50 that came earlier
                // are lost.
                info->RateCount = 0;
                AppendRates(info, el + 2, len);
            } else if (reassoc) {
                return FALSE;
            } else {
                info->RateCount = 0;
                AppendRates(info, kDefaultRates, sizeof kDefaultRates);
            }
            rates = TRUE;
            break;
        // Fills only the room left up to 12 rates and does not count as the rates element the
        // request must have.
        case 50: AppendRates(info, el + 2, len); break;
        case 45:
            if (HtMode(port)) {
                if (len >= 26) {
                    // Only the first 26 bytes of a longer element are kept.
                    MemoryCopy(info->HtCap, el + 2, 26);
                    info->HtCapLen = 26;
                } else {
                    DBG_INFO(DBG_COMP_AP, "HT capabilities of length %u ignored", (unsigned)len);
                }
            }
            break;
        case 191:
            if (len == 12) {
                MemoryCopy(info->VhtCap, el + 2, 12);
                info->VhtCapLen = 12;
            } else {
                DBG_INFO(DBG_COMP_AP, "VHT capabilities of length %u ignored", (unsigned)len);
            }
            break;
        case 221:
        case 48:
            if (!VendorOrRsn(adapter, port, entry, el, reassoc, info)) return FALSE;
            break;
        default: break;
        }
        off += 2u + len;
    }
    // The order of the two elements does not matter, but both must have come. A missing security
    // element does not fail the request here; RsnIeLen is then 0.
    return ssid && rates;
}

}  // namespace

BOOLEAN ApSanityPeerAssocReqSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                   AP_ASSOC_REQ_INFO* info) {
    return PeerAssocReqSanity(adapter, port, frame, length, FALSE, info);
}

BOOLEAN ApSanityPeerReassocReqSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                     AP_ASSOC_REQ_INFO* info) {
    return PeerAssocReqSanity(adapter, port, frame, length, TRUE, info);
}

// Builds a frame whose whole body is a reason code, 24 + 2 bytes, as deauthentication and
// disassociation have. Without a buffer nothing is sent and the caller is not told, so callers
// cannot rely on the station having heard it.
void ApSendReasonFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, const UCHAR* addr, USHORT reason) {
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(602, __LINE__), &frame))) {
        DBG_WARN(DBG_COMP_AP, "no buffer for a frame of subtype %u", (unsigned)subtype);
        return;
    }
    HEADER_802_11 h;
    MgntFrameHeaderInit(adapter, port, &h, subtype, 0, addr, port->OwnMacAddress);
    MemoryCopy(frame, &h, sizeof h);
    ApWr16(frame + 24, reason);
    (void)MlmeSendMgmtFrame(adapter, frame, 26);
}

// Sends an authentication answer without a challenge element: 24 header bytes and three two-byte
// fields, 30 in all. The shared-key challenge (sequence 2) is built in the request handler
// instead.
void ApAuthPeerAuthSimpleRspGenAndSend(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, USHORT alg,
                                       USHORT seq, USHORT status) {
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(602, __LINE__), &frame))) {
        DBG_WARN(DBG_COMP_AP, "no buffer for an authentication answer");
        return;
    }
    HEADER_802_11 h;
    MgntFrameHeaderInit(adapter, port, &h, MGMT_SUBTYPE_AUTH, 0, addr, port->OwnMacAddress);
    MemoryCopy(frame, &h, sizeof h);
    ApWr16(frame + 24, alg);
    ApWr16(frame + 26, seq);
    ApWr16(frame + 28, status);
    (void)MlmeSendMgmtFrame(adapter, frame, 30);
}

// Called only for a newly inserted entry, so that no earlier contents of the peer record count for
// this station. A station that authenticates again keeps its record except for the fields the
// handler sets.
static void FreshPeer(PPORT_BLOCK port, PMAC_TABLE_ENTRY entry) {
    MemoryZero(ApPeerOf(port, entry), sizeof(AP_PEER));
}

// Ends the station's block-ack state in both directions when a sequence 1 is accepted, since a
// station that starts over must not go on with agreements from before.
static void TearBa(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry) {
    BATableTearRECEntry(adapter, port, 0, entry->WlanIndex, 1);
    BATableTearORIEntry(adapter, port, 0, entry->WlanIndex, 0, 1);
}

// Handles one authentication frame from start to answer. The early returns drop it in silence;
// after them, what is left from an earlier association is settled, and the sequence and algorithm
// choose a status. Most paths end in the common answer at the bottom, but the shared-key challenge
// sends its own frame and returns.
void ApAuthPeerAuthAtAuthRspIdleAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port == NULL) return;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) return;
    UCHAR addr[6];
    USHORT alg = 0, seq = 0, status = 0;
    UCHAR challenge[AP_CHALLENGE_LEN];
    if (!ApSanityPeerAuthSanity(adapter, e->Msg, e->MsgLen, addr, &alg, &seq, &status, challenge)) return;
    if (!ApCheckAccessControlList(adapter, port, addr)) return;
    if (WdiGetPendingTaskCompletionStatus(adapter) == NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE) {
        DBG_INFO(DBG_COMP_AP, "authentication request during a disconnect dropped");
        return;
    }
    PAP_PORT_STATE ap = &port->Ap;
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, addr);
    // A station that already has an entry is starting over, so its old state is settled before the
    // new attempt is judged, even if that attempt is then refused.
    if (entry != NULL) {
        if (entry->Valid && entry->ProtectionTrigger) {
            AsicUpdateProtect(adapter, port, entry->Assoc.HtOperation, 60, 0, 0);
            entry->ProtectionTrigger = 0;
        }
        PAP_PEER peer = ApPeerOf(port, entry);
        // The flag is cleared after the report, so the end of the old association is indicated
        // once.
        if (peer->DisassocIndicate) {
            APPlatformIndicateDisassociationStatus(adapter, port, addr, AP_DISASSOC_STATUS_REAUTH);
            peer->DisassocIndicate = 0;
        }
        UCHAR w = entry->WlanIndex;
        (void)KQEnqueueInternalCmd(adapter, port, (INTERNAL_CMD_ID)AP_INTERNAL_CMD_PEER_RESET, &w, 1);
    }
    USHORT answer = 0;
    // Each answer carries the next number: 1 is answered with 2, and 3 with 4.
    USHORT answerSeq = (USHORT)(seq + 1);
    if (seq == 1 && alg == 0) {
        // A port set to shared key refuses open system with status 13, algorithm not supported.
        if (ap->AuthMode == AP_AUTH_SHARED) {
            answer = 13;
        } else {
            if (entry == NULL) {
                entry = MacTableInsertEntry(adapter, port, addr, 1);
                if (entry == NULL) return;   // table full: no answer
                FreshPeer(port, entry);
            }
            PAP_PEER peer = ApPeerOf(port, entry);
            peer->AuthAlgState = 1;
            peer->Authenticated = 1;
            // State 1 is authenticated but not associated. A client that was associated (state 2)
            // falls back to it, and ApDataCheckClass2Class3Error then rejects its data until it
            // associates again.
            entry->AssocState = 1;
            TearBa(adapter, port, entry);
        }
    } else if (seq == 1 && alg == 1) {
        if (ap->AuthMode != AP_AUTH_SHARED && ap->AuthMode != AP_AUTH_OPEN_IHV) {
            answer = 13;
        } else {
            if (entry == NULL) {
                entry = MacTableInsertEntry(adapter, port, addr, 1);
                if (entry == NULL) return;
                FreshPeer(port, entry);
            }
            PAP_PEER peer = ApPeerOf(port, entry);
            // AuthAlgState is 3 while the challenge is open and becomes 2 once it is answered
            // correctly; open system uses 1.
            peer->AuthAlgState = 3;
            peer->Authenticated = 0;
            TearBa(adapter, port, entry);
            // The port holds one challenge at a time. If station B asks while A's is open, B's
            // replaces it and A's sequence 3 is answered with status 1.
            MemoryCopy(ap->ChallengeAddr, addr, 6);
            for (ULONG i = 0; i < AP_CHALLENGE_LEN; i++) ap->Challenge[i] = RandomLfsrByte(adapter);
            ap->ChallengeValid = 1;
            PUCHAR frame = NULL;
            if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(602, __LINE__), &frame))) return;
            HEADER_802_11 h;
            MgntFrameHeaderInit(adapter, port, &h, MGMT_SUBTYPE_AUTH, 0, addr, port->OwnMacAddress);
            MemoryCopy(frame, &h, sizeof h);
            ApWr16(frame + 24, 1);
            ApWr16(frame + 26, 2);
            ApWr16(frame + 28, 0);
            frame[30] = 16;
            frame[31] = (UCHAR)AP_CHALLENGE_LEN;
            MemoryCopy(frame + 32, ap->Challenge, AP_CHALLENGE_LEN);
            (void)MlmeSendMgmtFrame(adapter, frame, 32 + AP_CHALLENGE_LEN);
            entry->AssocState = 1;
            ApPeerOf(port, entry)->ConnState = AP_CONN_AUTHENTICATED;
            (void)KqCmdSendStaRecUpdate(adapter, port, entry, NULL);
            // The challenge frame was already the answer; going on would send a second sequence 2
            // without a challenge.
            return;
        }
    } else if (seq == 3) {
        // Only algorithm 1 passes the sanity check with sequence 3, so the challenge buffer is
        // filled here. A frame from another address gets status 1 and leaves the open challenge
        // valid for its owner.
        if (entry == NULL || !ap->ChallengeValid || !MemoryEqual(addr, ap->ChallengeAddr, 6)) {
            // The echo must have come with the Protected bit (0x4000) set: the right text sent in
            // the clear does not show that the client has the key.
            answer = 1;
        } else if ((ApRd16(e->Msg) & 0x4000u) != 0 && MemoryEqual(challenge, ap->Challenge, AP_CHALLENGE_LEN)) {
            PAP_PEER peer = ApPeerOf(port, entry);
            peer->AuthAlgState = 2;
            peer->Authenticated = 1;
            entry->AssocState = 1;
            // A challenge serves once; another attempt needs a new sequence 1.
            ap->ChallengeValid = 0;
        } else {
            answer = 15;
            (void)MacTableDeleteAndResetEntry(adapter, port, entry->WlanIndex, addr, TRUE);
            // The entry was just deleted, and the code after the answer must not touch it.
            entry = NULL;
            ap->ChallengeValid = 0;
        }
    } else {
        // Sequences 2 and 4 pass the sanity check but are answers, not requests, so they get
        // status 14, out of sequence.
        answer = 14;
    }
    ApAuthPeerAuthSimpleRspGenAndSend(adapter, port, addr, alg, answerSeq, answer);
    // The state of an accepted station is passed on only after the answer is handed over for
    // sending. For sequence 1 this is open system alone, as the shared-key branch did the same
    // before it returned.
    if (answer == 0 && entry != NULL) {
        ApPeerOf(port, entry)->ConnState = AP_CONN_AUTHENTICATED;
        (void)KqCmdSendStaRecUpdate(adapter, port, entry, NULL);
    } else if (answer != 0) {
        DBG_INFO(DBG_COMP_AP, "port %u: authentication refused, status %u", (unsigned)port->PortNumber,
                 (unsigned)answer);
        // A station refused here need not go on to an association request, so the attempt is
        // reported now, as a start and a completion with the refusal's status.
        if (PortSubModeWhole(port) == PORT_SUBTYPE_SOFT_AP || PortTypeWhole(port) == PORT_TYPE_P2P_GO) {
            IndicateRefusedAttempt(adapter, port, addr, answer);
        }
    }
}

void ApGoClientLeft(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, const UCHAR* address) {
    // Callers may pass any port, even NULL; all but a P2P group owner's are left alone.
    if (port == NULL || PortSubModeWhole(port) != PORT_SUBTYPE_P2P_GO) return;
    const ULONG state = port->P2p.P2pState;
    // Either the P2P state shows a group owner at work, or the port in use has the group-owner
    // type and P2pGoClientAssociated agrees.
    if (state == P2P_GO_ASSOC_AUTH || state >= P2P_I_AM_GO_OP ||
        (PortInUseWhole(port) && PortTypeWhole(port) == PORT_TYPE_P2P_GO && P2pGoClientAssociated(adapter))) {
        GoClientLeave(adapter, port, entry, address);
    }
}

void ApAuthPeerDeauthReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port == NULL) return;
    UCHAR addr[6];
    USHORT reason = 0;
    if (!ApSanityPeerDisassocAndDeauthSanity(adapter, e->Msg, e->MsgLen, addr, &reason)) {
        DBG_INFO(DBG_COMP_AP, "deauthentication refused by the sanity check");
        return;
    }
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedWlanIdx(port, e->Wcid);
    // The index alone is not enough: the entry's address must equal the sender's, or a stale index
    // could remove another client.
    if (entry == NULL || e->Wcid > AP_MAX_WLAN_INDEX || !MemoryEqual(entry->Address, addr, 6)) {
        DBG_INFO(DBG_COMP_AP, "deauthentication from a station without an entry");
        return;
    }
    PAP_PEER peer = ApPeerOf(port, entry);
    // Reported only if an indication is still due for this client. The status is a base plus the
    // frame's reason, so reason 3 gives AP_DISASSOC_STATUS_DEAUTH + 3.
    if ((port->SubMode == PORT_SUBTYPE_SOFT_AP || port->PortType == PORT_TYPE_P2P_GO) && peer->DisassocIndicate) {
        APPlatformIndicateDisassociationStatus(adapter, port, addr, AP_DISASSOC_STATUS_DEAUTH + reason);
    }
    ApGoClientLeft(adapter, port, entry, addr);
    (void)InterlockedAnd((volatile LONG*)&port->ConnectionFlags, (LONG)~0x80u);
    // Removal comes last because the steps above still use the entry and its peer record.
    ApRemovePeer(adapter, port, entry);
}

void ApAuthStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table) {
    // Drop is given as the default action, so the two actions set below, both in state 0, are the
    // only messages this machine acts on. The table belongs to the caller and must outlive the
    // machine.
    StateMachineInit(machine, table, AP_AUTH_NR_STATE, AP_AUTH_NR_MSG, Drop, 0, 0);
    StateMachineSetNames(machine, AP_AUTH_STATE_MACHINE, MlmeMachineNames(AP_AUTH_STATE_MACHINE));
    StateMachineSetAction(machine, 0, AP_AUTH_PEER_AUTH_REQ, ApAuthPeerAuthAtAuthRspIdleAction);
    StateMachineSetAction(machine, 0, AP_AUTH_PEER_DEAUTH, ApAuthPeerDeauthReqAction);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // Seeds the generator with the low 32 bits of the system time before the machine handles its
    // first request, as the shared-key challenge is drawn from RandomLfsrByte.
    LfsrSetSeed(adapter, (ULONG)now.QuadPart);
}
