// The answers of the driver-run Wi-Fi Direct (see P2pAnswerStatus.h).
#include "Common/p2p/P2pAnswerStatus.h"

#include "Common/RegDomain.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Turns facts gathered elsewhere into a status, a password id or a drop, and keeps no state
// between calls. The answer to a negotiation request uses this address comparison to settle two
// crossing requests, the confirmation check gets its failure code from P2pNegotiationFailureCode,
// and both invitation routines start with P2pChannelsCommon. In the comparison one larger byte of
// `peer` gives FALSE, while equal addresses give way.
BOOLEAN P2pPeerRequestGivesWay(const UCHAR* peer, const UCHAR* own) {
    for (ULONG i = 0; i < 6; i++) {
        if (peer[i] > own[i]) return FALSE;
    }
    return TRUE;
}

// The drops come first and leave *status at 0, so it means something only when TRUE comes back.
// The two chains after them run in turn and the second overwrites the first: a state from
// P2P_I_AM_GO_OP on sets 4, but without a common channel 7 is sent.
BOOLEAN P2pGoNegReqAnswer(const P2P_GO_NEG_REQ_FACTS* f, PUCHAR status) {
    *status = P2P_STATUS_SUCCESS;
    if (f->P2pState == P2P_WPS_REGISTRA || f->P2pState == P2P_GO_ASSOC_AUTH) return FALSE;
    if (f->PeerKnown) {
        if (f->PeerState >= P2PSTATE_GO_WPS) return FALSE;
        // This is the case of two crossing requests. With either address NULL the comparison is
        // skipped and the request is answered instead of dropped.
        if (f->PeerState == P2PSTATE_SENT_GO_NEG_REQ && f->PeerAddress != NULL && f->OwnAddress != NULL &&
            P2pPeerRequestGivesWay(f->PeerAddress, f->OwnAddress)) {
            return FALSE;
        }
    }
    if (f->P2pState >= P2P_I_AM_GO_OP) {
        *status = P2P_STATUS_INVALID_PARAMETERS;
    } else if (f->PasswordId == P2P_PASSWORD_ID_NONE || f->Deferred) {
        *status = P2P_STATUS_INFO_UNAVAILABLE;
    }
    // The shift removes the tie-breaker bit, so 0x1E and 0x1F both give 15. Equal intents below 15
    // are no conflict here and fall through to the channel test.
    if ((UCHAR)(f->RequestIntent >> 1) == f->OwnIntent && f->OwnIntent == 15) {
        *status = P2P_STATUS_BOTH_GO_INTENT_15;
    } else if (!f->ChannelCommon) {
        *status = P2P_STATUS_NO_COMMON_CHANNELS;
    } else if (!f->DevicePortReady) {
        *status = P2P_STATUS_REJECTED_BY_USER;
    }
    return TRUE;
}

// The request's id is answered with its counterpart: 1 with 5, 5 with 1, and 4 with itself. A
// chosen method that matches no case, such as the label, gives 0 and does not fall back to the
// request's id.
USHORT P2pGoNegAnswerPasswordId(BOOLEAN methodChosen, USHORT portConfigMethods, USHORT requestPasswordId) {
    if (methodChosen) {
        switch (portConfigMethods) {
        case P2P_CONFIG_DISPLAY: return 5;
        case P2P_CONFIG_PUSHBUTTON: return 4;
        case P2P_CONFIG_KEYPAD: return 1;
        default: return 0;
        }
    }
    switch (requestPasswordId) {
    case 1: return 5;
    case 4: return 4;
    case 5: return 1;
    default: return 0;
    }
}

// Statuses without a case, 4 and 8 among them, also give 0, so a result of 0 does not prove
// success.
ULONG P2pNegotiationFailureCode(UCHAR status) {
    switch (status) {
    case P2P_STATUS_BOTH_GO_INTENT_15: return 1;
    case P2P_STATUS_NO_COMMON_CHANNELS: return 2;
    case P2P_STATUS_LIMIT_REACHED: return 6;
    case P2P_STATUS_REJECTED_BY_USER: return 7;
    default: return 0;
    }
}

BOOLEAN P2pResponsePasswordIdMatches(USHORT chosenMethod, USHORT passwordId) {
    if (chosenMethod == P2P_CONFIG_LABEL || chosenMethod == P2P_CONFIG_DISPLAY) {
        return (passwordId == 0 || passwordId == 5) ? TRUE : FALSE;
    }
    if (chosenMethod == P2P_CONFIG_KEYPAD) return passwordId == 1 ? TRUE : FALSE;
    return TRUE;
}

BOOLEAN P2pGoNegConfirmTaken(const P2P_GO_NEG_CONFIRM_FACTS* f, PULONG failureCode) {
    *failureCode = 0;
    // An absent status becomes 12, which counts as a refusal but has no failure code, so
    // *failureCode stays 0.
    UCHAR status = f->Status == P2P_STATUS_NONE ? (UCHAR)12 : f->Status;
    if (status != P2P_STATUS_SUCCESS) {
        // Only the codes of 11, 7 and 3 are kept (9 is the response's).
        if (status != P2P_STATUS_BOTH_GO_INTENT_15) *failureCode = P2pNegotiationFailureCode(status);
        return FALSE;
    }
    // This must come before the comparison below: an unknown sender and a port without a
    // negotiation peer both carry 255 and would compare equal.
    if (f->SenderIndex >= P2P_PEER_TABLE_SIZE) return FALSE;
    // Only the peer the negotiation is with completes it.
    if (f->SenderIndex != f->NegotiationPeerIndex) {
        DBG_INFO(DBG_COMP_P2P, "GO negotiation confirmation from peer %u while negotiating with %u: dropped",
                 (unsigned)f->SenderIndex, (unsigned)f->NegotiationPeerIndex);
        return FALSE;
    }
    // Only a port forming a group as owner needs the peer to be waiting for the confirmation; in
    // other port states the peer's state is not looked at.
    if (f->P2pState == P2P_ANY_IN_FORMATION_AS_GO && f->PeerState != P2PSTATE_WAIT_GO_COMFIRM) return FALSE;
    return TRUE;
}

BOOLEAN P2pChannelsCommon(PADAPTER_BLOCK adapter, const UCHAR* channels, ULONG count) {
    // An empty list is no restriction and passes even without an adapter, so this test stands
    // before the adapter's.
    if (channels == NULL || count == 0) return TRUE;
    if (adapter == NULL) return FALSE;
    for (ULONG i = 0; i < count; i++) {
        if (channels[i] != 0 && ChannelInChannelList(adapter, channels[i])) return TRUE;
    }
    return FALSE;
}

UCHAR P2PStatusForReinvoke(PADAPTER_BLOCK adapter, BOOLEAN recordValid, const UCHAR* recordAddress,
                           const UCHAR* recordSsid, UCHAR recordSsidLength, const UCHAR* peerChannels,
                           ULONG peerChannelCount, const UCHAR* peerAddress, const UCHAR* ssid, UCHAR ssidLength) {
    if (!P2pChannelsCommon(adapter, peerChannels, peerChannelCount)) return P2P_STATUS_NO_COMMON_CHANNELS;
    if (!recordValid || recordAddress == NULL) return P2P_STATUS_UNKNOWN_GROUP;
    if (peerAddress == NULL || !MemoryEqual(peerAddress, recordAddress, 6)) return P2P_STATUS_INVALID_PARAMETERS;
    // A request without an SSID is judged by address alone. The lengths are compared before the
    // bytes, so the comparison stays within the record's SSID.
    if (ssidLength != 0 && (ssid == NULL || recordSsid == NULL || ssidLength != recordSsidLength ||
                            !MemoryEqual(ssid, recordSsid, ssidLength))) {
        return P2P_STATUS_INVALID_PARAMETERS;
    }
    return P2P_STATUS_SUCCESS;
}

UCHAR P2PStatusForJoin(PADAPTER_BLOCK adapter, const UCHAR* peerChannels, ULONG peerChannelCount,
                       UCHAR operatingChannel, UCHAR ssidLength, BOOLEAN solicited) {
    if (!P2pChannelsCommon(adapter, peerChannels, peerChannelCount)) return P2P_STATUS_NO_COMMON_CHANNELS;
    // An operating channel of 0 skips this test. A peer list that shares a channel is not enough:
    // the group's own channel must be in the adapter's list too.
    if (operatingChannel != 0 && !ChannelInChannelList(adapter, operatingChannel)) {
        return P2P_STATUS_NO_COMMON_CHANNELS;
    }
    if (ssidLength == 0) return P2P_STATUS_INVALID_PARAMETERS;
    if (!solicited) return P2P_STATUS_REJECTED_BY_USER;
    return P2P_STATUS_SUCCESS;
}

BOOLEAN P2pProvisionReqAnswer(BOOLEAN groupOwnerRuns, USHORT portPasswordId, USHORT requested, PUSHORT answerMethod,
                              PUSHORT peerMethod) {
    *answerMethod = 0;
    *peerMethod = 0;
    if (groupOwnerRuns) {
        // A running group has one password id, so the request must name the method that belongs to
        // it: with id 4 only 0x0080 passes.
        BOOLEAN match = (requested == P2P_CONFIG_PUSHBUTTON && portPasswordId == 4) ||
                        (requested == P2P_CONFIG_DISPLAY && portPasswordId == 5) ||
                        (requested == P2P_CONFIG_KEYPAD && portPasswordId == 1) ||
                        (requested == P2P_CONFIG_LABEL && portPasswordId == 0);
        if (!match) {
            // The refused method is still echoed here, so a non-zero *answerMethod does not mean
            // acceptance; the return value does. *peerMethod stays 0.
            if (requested == P2P_CONFIG_DISPLAY || requested == P2P_CONFIG_PUSHBUTTON || requested == P2P_CONFIG_KEYPAD) {
                *answerMethod = requested;
            }
            return FALSE;
        }
    }
    switch (requested) {
    case P2P_CONFIG_KEYPAD: *peerMethod = P2P_CONFIG_DISPLAY; break;
    case P2P_CONFIG_PUSHBUTTON: *peerMethod = P2P_CONFIG_PUSHBUTTON; break;
    case P2P_CONFIG_LABEL:
    case P2P_CONFIG_DISPLAY:
    // 0x018C is all four config method bits together (0x0100, 0x0080, 0x0008 and 0x0004). Any
    // other combination is refused.
    case 0x018C: *peerMethod = P2P_CONFIG_KEYPAD; break;
    default: return FALSE;
    }
    *answerMethod = requested;
    return TRUE;
}
