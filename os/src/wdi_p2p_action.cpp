// The WDI Wi-Fi Direct action-frame tasks' TLVs and the two indications'
// TLVs (see os/wdi_p2p_action.h).
#include "os/wdi_p2p_action.h"

#include <cstdlib>
#include <cstring>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

namespace {

using wditlv::Le;
using wditlv::NextTlv;
using wditlv::Tlv;
using wditlv::U32;

// Builds the value low byte first from single bytes, so neither the host's byte order nor the
// alignment of p matters; several callers pass odd offsets. Bytes 0x2C 0x01 give 0x012C, which is
// 300. The caller must have checked that two bytes are there.
USHORT U16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }

// The info TLV each frame type carries.
USHORT InfoTlvOf(ULONG type) {
    switch (type) {
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST: return WDI_TLV_P2P_GO_NEGOTIATION_REQUEST_INFO;
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE: return WDI_TLV_P2P_GO_NEGOTIATION_RESPONSE_INFO;
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM: return WDI_TLV_P2P_GO_NEGOTIATION_CONFIRMATION_INFO;
    case WDI_P2P_ACTION_FRAME_INVITATION_REQUEST: return WDI_TLV_P2P_INVITATION_REQUEST_INFO;
    case WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE: return WDI_TLV_P2P_INVITATION_RESPONSE_INFO;
    case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST: return WDI_TLV_P2P_PROVISION_DISCOVERY_REQUEST_INFO;
    case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE: return WDI_TLV_P2P_PROVISION_DISCOVERY_RESPONSE_INFO;
    // 0 means the frame type has no info container. Parse then refuses an info TLV that came with
    // such a type, and the generator writes none, so no real info TLV id may be 0.
    default: return 0;
    }
}

// Splits the info TLVs by task: the negotiation confirmation counts as a response, because it goes
// out through the send-response task. An info TLV of the other direction is not matched here, so
// Parse skips it like an unknown type.
bool IsInfoTlv(USHORT t, bool response) {
    if (response) {
        return t == WDI_TLV_P2P_GO_NEGOTIATION_RESPONSE_INFO || t == WDI_TLV_P2P_GO_NEGOTIATION_CONFIRMATION_INFO ||
               t == WDI_TLV_P2P_INVITATION_RESPONSE_INFO || t == WDI_TLV_P2P_PROVISION_DISCOVERY_RESPONSE_INFO;
    }
    return t == WDI_TLV_P2P_GO_NEGOTIATION_REQUEST_INFO || t == WDI_TLV_P2P_INVITATION_REQUEST_INFO ||
           t == WDI_TLV_P2P_PROVISION_DISCOVERY_REQUEST_INFO;
}

// Walks the nested TLVs and fills g, which must arrive zeroed. The device address is required and
// the SSID is optional; without one SsidLength stays 0. Other nested types are skipped.
NDIS_STATUS ParseGroupId(const Tlv& c, WDI_P2P_GROUP_ID* g) {
    // Present doubles as the duplicate check: a second group id in the same info container is
    // refused instead of being merged into the first.
    if (g->Present) return NDIS_STATUS_INVALID_DATA;
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool address = false, ssid = false;
    while (NextTlv(c.value, c.length, &pos, &t, &status)) {
        if (t.type == WDI_TLV_P2P_DEVICE_ADDRESS) {
            if (t.length != 6 || address) return NDIS_STATUS_INVALID_DATA;
            memcpy(g->DeviceAddress, t.value, 6);
            address = true;
        } else if (t.type == WDI_TLV_SSID) {
            // The length is tested before the copy because it comes from the message, and 32 bytes
            // is the longest SSID. An empty SSID is accepted and counts as the one allowed.
            if (t.length > 32 || ssid) return NDIS_STATUS_INVALID_DATA;
            memcpy(g->Ssid, t.value, t.length);
            g->SsidLength = (UCHAR)t.length;
            ssid = true;
        }
    }
    // The loop ends both at the end of the data and on an error NextTlv puts in status, so status
    // has to be looked at before the fields are judged.
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (!address) return NDIS_STATUS_INVALID_DATA;
    // Set last, so a group id that failed halfway is not marked as present.
    g->Present = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ParseChannel(const Tlv& t, WDI_P2P_CHANNEL_NUMBER* c) {
    // The 8 bytes are 3 of country or region, 1 of operating class and 4 of channel number, hence
    // the offsets 3 and 4 below. A second channel in the container is refused through Present.
    if (t.length != 8 || c->Present) return NDIS_STATUS_INVALID_DATA;
    memcpy(c->CountryRegion, t.value, 3);
    c->OperatingClass = t.value[3];
    c->ChannelNumber = U32(t.value + 4);
    c->Present = 1;
    return NDIS_STATUS_SUCCESS;
}

// The fixed parameters TLV of an info container: its size by type.
ULONG ParamsSize(USHORT t) {
    // The sizes are the sums of the packed fields ReadParams takes. The negotiation request has 1
    // + 1 + 2 + 2 + 6 + 1 + 1 = 14 bytes and the response one more for the leading status. 0 tells
    // ParseInfo that the type is not a parameters TLV, so a new entry here needs its own case in
    // ReadParams as well.
    switch (t) {
    case WDI_TLV_P2P_GO_NEGOTIATION_REQUEST_PARAMETERS: return 14;
    case WDI_TLV_P2P_GO_NEGOTIATION_RESPONSE_PARAMETERS: return 15;
    case WDI_TLV_P2P_GO_NEGOTIATION_CONFIRMATION_PARAMETERS: return 3;
    case WDI_TLV_P2P_INVITATION_REQUEST_PARAMETERS: return 6;
    case WDI_TLV_P2P_INVITATION_RESPONSE_PARAMETERS: return 5;
    case WDI_TLV_P2P_PROVISION_DISCOVERY_REQUEST_PARAMETERS: return 2;
    case WDI_TLV_P2P_PROVISION_DISCOVERY_RESPONSE_PARAMETERS: return 2;
    default: return 0;
    }
}

// Reads at fixed offsets with no length check of its own: ParseInfo has compared the length with
// ParamsSize first. The offsets have to stay in step with those in
// WdiTlvGenerateTaskP2pSendActionFrame, which writes the same layouts.
void ReadParams(USHORT type, const UCHAR* v, WDI_TASK_P2P_SEND_ACTION_PARAMETERS* p) {
    switch (type) {
    case WDI_TLV_P2P_GO_NEGOTIATION_REQUEST_PARAMETERS:
        p->GoIntent = v[0];
        p->TieBreaker = v[1];
        p->GoConfigTimeoutMs = U16(v + 2);
        p->ClientConfigTimeoutMs = U16(v + 4);
        memcpy(p->IntendedInterfaceAddress, v + 6, 6);
        p->GroupCapability = v[12];
        p->GroupCapabilityBits = v[13];
        break;
    case WDI_TLV_P2P_GO_NEGOTIATION_RESPONSE_PARAMETERS:
        // The status byte in front moves the shared fields up by one from the request layout: the
        // go timeout sits at 3 instead of 2, and the address at 7 instead of 6.
        p->Status = v[0];
        p->GoIntent = v[1];
        p->TieBreaker = v[2];
        p->GoConfigTimeoutMs = U16(v + 3);
        p->ClientConfigTimeoutMs = U16(v + 5);
        memcpy(p->IntendedInterfaceAddress, v + 7, 6);
        p->GroupCapability = v[13];
        p->GroupCapabilityBits = v[14];
        break;
    case WDI_TLV_P2P_GO_NEGOTIATION_CONFIRMATION_PARAMETERS:
        p->Status = v[0];
        p->GroupCapability = v[1];
        p->GroupCapabilityBits = v[2];
        break;
    case WDI_TLV_P2P_INVITATION_REQUEST_PARAMETERS:
        p->GoConfigTimeoutMs = U16(v);
        p->ClientConfigTimeoutMs = U16(v + 2);
        p->InvitationFlags = v[4];
        p->NotOutgoingInvitation = v[5];
        break;
    case WDI_TLV_P2P_INVITATION_RESPONSE_PARAMETERS:
        p->Status = v[0];
        p->GoConfigTimeoutMs = U16(v + 1);
        p->ClientConfigTimeoutMs = U16(v + 3);
        break;
    default:   // provision discovery request and response
        p->GroupCapability = v[0];
        p->GroupCapabilityBits = v[1];
        break;
    }
}

// Fills the record from the one info container Parse has kept. The parameters TLV is required;
// group id, channel and BSSID are optional here, and each may come once. Whether the frame type
// needs one of them is left to Parse.
NDIS_STATUS ParseInfo(const Tlv& c, WDI_TASK_P2P_SEND_ACTION_PARAMETERS* p) {
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool params = false;
    // status is tested before NextTlv because the nested parsers report through the same variable;
    // a failure in ParseGroupId or ParseChannel stops the walk here.
    while (status == NDIS_STATUS_SUCCESS && NextTlv(c.value, c.length, &pos, &t, &status)) {
        ULONG size = ParamsSize(t.type);
        if (size != 0) {
            // An exact match is asked for, so a longer TLV is refused too. One flag covers all the
            // parameters types, so two different ones in a container also count as a duplicate.
            if (t.length != size || params) return NDIS_STATUS_INVALID_DATA;
            ReadParams(t.type, t.value, p);
            params = true;
        } else if (t.type == WDI_TLV_P2P_GROUP_ID) {
            status = ParseGroupId(t, &p->GroupId);
        } else if (t.type == WDI_TLV_P2P_CHANNEL_NUMBER) {
            status = ParseChannel(t, &p->OperatingChannel);
        } else if (t.type == WDI_TLV_P2P_GROUP_BSSID) {
            if (t.length != 6 || p->GroupBssidPresent) return NDIS_STATUS_INVALID_DATA;
            memcpy(p->GroupBssid, t.value, 6);
            p->GroupBssidPresent = 1;
        }
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    return params ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FILE_NOT_FOUND;
}

// Shared body of both send-action tasks; response picks the parameters TLV, the accepted info TLVs
// and the extra TLV to look for. The top level is walked first and the info container is parsed
// afterwards. On success the record owns the IE copy until WdiTlvCleanupTaskP2pSendActionFrame is
// called.
NDIS_STATUS Parse(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT context, PVOID parsed, bool response) {
    // A null buffer is allowed when length is 0. Returning here leaves the record untouched, and
    // context is needed only to be non-null.
    if (context == nullptr || parsed == nullptr || (length > 0 && buffer == nullptr)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    auto* p = static_cast<WDI_TASK_P2P_SEND_ACTION_PARAMETERS*>(parsed);
    // The duplicate checks and the cleanup rely on the zeros. The old contents are overwritten
    // without being freed, so a record still holding an IE copy must be cleaned up before it is
    // reused.
    memset(p, 0, sizeof *p);
    p->IsResponse = response ? 1 : 0;
    const USHORT paramsTlv =
        response ? WDI_TLV_P2P_ACTION_FRAME_RESPONSE_PARAMETERS : WDI_TLV_P2P_SEND_ACTION_REQUEST_FRAME_PARAMETERS;
    ULONG pos = 0;
    Tlv t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool params = false;
    // Keeps the container for later, because the TLVs may come in any order and the frame type it
    // is checked against may not have been read yet.
    Tlv info{};
    while (status == NDIS_STATUS_SUCCESS && NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type == paramsTlv) {
            // 19 bytes: frame type at 0, peer address at 4, dialog token at 10, send timeout at 11
            // and dwell time at 15, the last two being 4 bytes wide.
            if (t.length != 19 || params) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            params = true;
            p->FrameType = U32(t.value);
            memcpy(p->PeerDeviceAddress, t.value + 4, 6);
            p->DialogToken = t.value[10];
            p->SendTimeoutMs = U32(t.value + 11);
            p->PostAckDwellTimeMs = U32(t.value + 15);
        } else if (IsInfoTlv(t.type, response)) {
            // A non-zero InfoTlv means a container was already taken. A second one is refused even
            // if its type differs.
            if (p->InfoTlv != 0) {
                status = NDIS_STATUS_INVALID_DATA;
                break;
            }
            p->InfoTlv = t.type;
            info = t;
        } else if (t.type == (response ? WDI_TLV_P2P_INCOMING_FRAME_INFORMATION : WDI_TLV_BSS_ENTRY)) {
            // Only the presence is noted. The contents of the incoming frame or BSS entry are not
            // kept, so the generator has nothing to write back for them.
            if (response) {
                p->IncomingFramePresent = 1;
            } else {
                p->BssEntryPresent = 1;
            }
        } else if (t.type == WDI_TLV_VENDOR_SPECIFIC_IE) {
            status = wditlv::CopyOnce(t, WDI_P2P_ACTION_MAX_IE, &p->Ie, &p->IeLength);
        }
    }
    // Comes before the info check, which needs the FrameType that only the parameters TLV
    // supplies.
    if (status == NDIS_STATUS_SUCCESS && !params) status = NDIS_STATUS_FILE_NOT_FOUND;
    if (status == NDIS_STATUS_SUCCESS && p->InfoTlv != 0) {
        // The info must be the frame type's own.
        status = p->InfoTlv == InfoTlvOf(p->FrameType) ? ParseInfo(info, p) : NDIS_STATUS_INVALID_DATA;
    }
    // An invitation request must name its group. This also catches one sent with no info container
    // at all, since GroupId then stays zeroed.
    if (status == NDIS_STATUS_SUCCESS && p->FrameType == WDI_P2P_ACTION_FRAME_INVITATION_REQUEST &&
        !p->GroupId.Present) {
        status = NDIS_STATUS_FILE_NOT_FOUND;
    }
    // The IE copy may have been made before a later TLV failed, so it is freed here and the caller
    // gets no memory to release. The other fields may be partly filled.
    if (status != NDIS_STATUS_SUCCESS) WdiTlvCleanupTaskP2pSendActionFrame(p);
    return status;
}

void PutGroupId(wditlv::Writer& w, const WDI_P2P_GROUP_ID& g) {
    if (!g.Present) return;
    ULONG at = w.Open(WDI_TLV_P2P_GROUP_ID);
    w.Put(WDI_TLV_P2P_DEVICE_ADDRESS, g.DeviceAddress, 6);
    // The SSID is put even when it is empty, which ParseGroupId accepts. The limit of 32 keeps a
    // record filled in by hand within what the parser takes.
    w.Put(WDI_TLV_SSID, g.Ssid, g.SsidLength <= 32 ? g.SsidLength : 32);
    w.Close(at);
}

// Mirror of ParseChannel: the same 8 bytes, with the channel number low byte first at offset 4.
// Nothing is written for a channel that is not present.
void PutChannel(wditlv::Writer& w, const WDI_P2P_CHANNEL_NUMBER& c) {
    if (!c.Present) return;
    UCHAR v[8];
    memcpy(v, c.CountryRegion, 3);
    v[3] = c.OperatingClass;
    Le(v + 4, c.ChannelNumber, 4);
    w.Put(WDI_TLV_P2P_CHANNEL_NUMBER, v, sizeof v);
}

}  // namespace

extern "C" {

NDIS_STATUS KQ_API WdiTlvParseTaskP2pSendRequestActionFrame(ULONG length, const UCHAR* buffer,
                                                            PWDI_TLV_CONTEXT context, PVOID parsed) {
    return Parse(length, buffer, context, parsed, false);
}

NDIS_STATUS KQ_API WdiTlvParseTaskP2pSendResponseActionFrame(ULONG length, const UCHAR* buffer,
                                                             PWDI_TLV_CONTEXT context, PVOID parsed) {
    return Parse(length, buffer, context, parsed, true);
}

// Frees the IE copy but not the record itself. Clearing the pointer makes a second call harmless,
// which matters because Parse has already called this when it fails.
void KQ_API WdiTlvCleanupTaskP2pSendActionFrame(PVOID parsed) {
    if (parsed == nullptr) return;
    auto* p = static_cast<WDI_TASK_P2P_SEND_ACTION_PARAMETERS*>(parsed);
    free(p->Ie);
    p->Ie = nullptr;
    p->IeLength = 0;
}

// Inverse of Parse: writes the parameters, then the info container of the frame type, then the
// vendor IEs. IsResponse chooses only the parameters TLV, so it has to agree with FrameType for
// Parse to take the result back. Null arguments give 0.
ULONG WdiTlvGenerateTaskP2pSendActionFrame(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* p, PUCHAR buffer,
                                           ULONG capacity) {
    if (p == nullptr || buffer == nullptr) return 0;
    wditlv::Writer w{buffer, capacity};
    UCHAR params[19];
    Le(params, p->FrameType, 4);
    memcpy(params + 4, p->PeerDeviceAddress, 6);
    params[10] = p->DialogToken;
    Le(params + 11, p->SendTimeoutMs, 4);
    Le(params + 15, p->PostAckDwellTimeMs, 4);
    w.Put(p->IsResponse ? WDI_TLV_P2P_ACTION_FRAME_RESPONSE_PARAMETERS : WDI_TLV_P2P_SEND_ACTION_REQUEST_FRAME_PARAMETERS,
          params, sizeof params);
    USHORT infoTlv = InfoTlvOf(p->FrameType);
    if (infoTlv != 0) {
        ULONG info = w.Open(infoTlv);
        UCHAR v[15];
        memset(v, 0, sizeof v);
        // v is large enough for the longest layout, the 15 bytes of the negotiation response. The
        // lengths passed to Put must equal those in ParamsSize, or ParseInfo refuses the
        // container.
        switch (p->FrameType) {
        case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST:
            v[0] = p->GoIntent;
            v[1] = p->TieBreaker;
            Le(v + 2, p->GoConfigTimeoutMs, 2);
            Le(v + 4, p->ClientConfigTimeoutMs, 2);
            memcpy(v + 6, p->IntendedInterfaceAddress, 6);
            v[12] = p->GroupCapability;
            v[13] = p->GroupCapabilityBits;
            w.Put(WDI_TLV_P2P_GO_NEGOTIATION_REQUEST_PARAMETERS, v, 14);
            // Which optional TLVs follow depends on the frame type: a group id set in the record
            // is not written for a negotiation request, for instance.
            PutChannel(w, p->OperatingChannel);
            break;
        case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE:
            v[0] = p->Status;
            v[1] = p->GoIntent;
            v[2] = p->TieBreaker;
            Le(v + 3, p->GoConfigTimeoutMs, 2);
            Le(v + 5, p->ClientConfigTimeoutMs, 2);
            memcpy(v + 7, p->IntendedInterfaceAddress, 6);
            v[13] = p->GroupCapability;
            v[14] = p->GroupCapabilityBits;
            w.Put(WDI_TLV_P2P_GO_NEGOTIATION_RESPONSE_PARAMETERS, v, 15);
            PutGroupId(w, p->GroupId);
            break;
        case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM:
            v[0] = p->Status;
            v[1] = p->GroupCapability;
            v[2] = p->GroupCapabilityBits;
            w.Put(WDI_TLV_P2P_GO_NEGOTIATION_CONFIRMATION_PARAMETERS, v, 3);
            PutGroupId(w, p->GroupId);
            PutChannel(w, p->OperatingChannel);
            break;
        case WDI_P2P_ACTION_FRAME_INVITATION_REQUEST:
            Le(v, p->GoConfigTimeoutMs, 2);
            Le(v + 2, p->ClientConfigTimeoutMs, 2);
            v[4] = p->InvitationFlags;
            v[5] = p->NotOutgoingInvitation;
            w.Put(WDI_TLV_P2P_INVITATION_REQUEST_PARAMETERS, v, 6);
            if (p->GroupBssidPresent) w.Put(WDI_TLV_P2P_GROUP_BSSID, p->GroupBssid, 6);
            PutChannel(w, p->OperatingChannel);
            PutGroupId(w, p->GroupId);
            break;
        case WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE:
            v[0] = p->Status;
            Le(v + 1, p->GoConfigTimeoutMs, 2);
            Le(v + 3, p->ClientConfigTimeoutMs, 2);
            w.Put(WDI_TLV_P2P_INVITATION_RESPONSE_PARAMETERS, v, 5);
            if (p->GroupBssidPresent) w.Put(WDI_TLV_P2P_GROUP_BSSID, p->GroupBssid, 6);
            PutChannel(w, p->OperatingChannel);
            break;
        case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST:
            v[0] = p->GroupCapability;
            v[1] = p->GroupCapabilityBits;
            w.Put(WDI_TLV_P2P_PROVISION_DISCOVERY_REQUEST_PARAMETERS, v, 2);
            PutGroupId(w, p->GroupId);
            break;
        // Only the provision discovery response gets here, since InfoTlvOf gave 0 for unknown
        // types and they were passed over above.
        default:
            v[0] = p->GroupCapability;
            v[1] = p->GroupCapabilityBits;
            w.Put(WDI_TLV_P2P_PROVISION_DISCOVERY_RESPONSE_PARAMETERS, v, 2);
            PutGroupId(w, p->GroupId);
            break;
        }
        w.Close(info);
    }
    if (p->IeLength != 0 && p->Ie != nullptr) w.Put(WDI_TLV_VENDOR_SPECIFIC_IE, p->Ie, p->IeLength);
    return w.Done();
}

// Builds one container holding the fixed parameters and the frame's IEs. A null ies is accepted
// only with length 0, and the IE TLV is then still put, with no content.
ULONG WdiTlvGenerateP2pIncomingFrame(ULONG frameType, const UCHAR sender[6], UCHAR dialogToken, const UCHAR* ies,
                                     ULONG ieLength, PUCHAR buffer, ULONG capacity) {
    if (sender == nullptr || buffer == nullptr || (ieLength != 0 && ies == nullptr)) return 0;
    wditlv::Writer w{buffer, capacity};
    ULONG info = w.Open(WDI_TLV_P2P_INCOMING_FRAME_INFORMATION);
    // The fields fill 4 + 6 + 1 = 11 bytes. The whole array is sent, so the size constant has to
    // match them.
    UCHAR params[WDI_P2P_INCOMING_FRAME_PARAMETERS_SIZE];
    Le(params, frameType, 4);
    memcpy(params + 4, sender, 6);
    params[10] = dialogToken;
    w.Put(WDI_TLV_P2P_INCOMING_FRAME_PARAMETERS, params, sizeof params);
    w.Put(WDI_TLV_P2P_ACTION_FRAME_IES, ies, ieLength);
    w.Close(info);
    return w.Done();
}

// Same shape as the incoming frame, but the parameters start with the peer address and carry no
// frame type: 6 + 1 = 7 bytes.
ULONG WdiTlvGenerateP2pSendActionResult(const UCHAR peer[6], UCHAR dialogToken, const UCHAR* ies, ULONG ieLength,
                                        PUCHAR buffer, ULONG capacity) {
    if (peer == nullptr || buffer == nullptr || (ieLength != 0 && ies == nullptr)) return 0;
    wditlv::Writer w{buffer, capacity};
    ULONG result = w.Open(WDI_TLV_P2P_SEND_ACTION_FRAME_RESULT);
    UCHAR params[WDI_P2P_SEND_RESULT_PARAMETERS_SIZE];
    memcpy(params, peer, 6);
    params[6] = dialogToken;
    w.Put(WDI_TLV_P2P_SEND_ACTION_FRAME_RESULT_PARAMETERS, params, sizeof params);
    w.Put(WDI_TLV_P2P_ACTION_FRAME_IES, ies, ieLength);
    w.Close(result);
    return w.Done();
}

}  // extern "C"
