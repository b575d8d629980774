// The station association machine (machine 1).
#include "Common/KqBase.h"
#include "Common/KqEndian.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeAuth.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/PhyInfo.h"
#include "Common/mlme/PhyMode.h"
#include "Common/mlme/Vht.h"
#include "Common/FwReader.h"
#include "Common/InternalCmd.h"
#include "Common/RecvDatapath.h"
#include "hal/common/TxPower.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/p2p/MultiChannel.h"
#include "Common/p2p/P2pClient.h"

namespace {

// The wait armed for a request that the timer callback queues again. The first request of an
// association carries its own Timeout instead.
constexpr ULONG kRetryTimeoutMs = 1000;
// RetryCount runs from 0 up to this value. The first two expiries of the association timer each
// queue another request, so up to three frames go out before the third expiry posts
// MT2_ASSOC_TIMEOUT.
constexpr ULONG kMaxRetries = 2;
// The attempt number follows the request record in a retry the machine queues itself.
constexpr ULONG kRetryMsgLen = sizeof(MLME_ASSOC_REQUEST) + sizeof(LONG);

PPLATFORM_TIMER PortTimer(PPORT_BLOCK port, ULONG id) { return &port->Mlme.Timers.Timer[id]; }

// The cancel result is not used. An association callback already under way may still post its
// message, but that message carries the attempt number and is dropped once the number has moved
// on.
void CancelTimer(PPORT_BLOCK port, ULONG id) {
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(PortTimer(port, id), &cancelled);
}

// The handlers change state through this function so that three things stay together: the
// machine's state, the attempt number and the mirror. Entering ASSOC_IDLE advances the attempt
// number even when the machine is already idle, because only the StateMachineSetState call is
// skipped for an unchanged state.
void SetState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG state, ULONG msg) {
    PSTATE_MACHINE sm = &port->Mlme.AssocMachine;
    if (sm->CurrState != state) StateMachineSetState(adapter, sm, port->PortNumber, state, msg);
    // Leaving a wait voids the timeouts and retries that still name it.
    if (state == ASSOC_IDLE) (void)InterlockedIncrement(&port->Mlme.Sta.AssocAttempt);
    // The timer callbacks read this copy, so they can tell whether their wait is still on without
    // touching the machine itself.
    WriteNoFence(&port->Mlme.Sta.AssocStateMirror, (LONG)state);
}

// Appends one element {id, len, body} when it fits; returns the new length.
ULONG PutElement(PUCHAR frame, ULONG at, UCHAR id, const UCHAR* body, ULONG len) {
    // The length must fit the one-byte length field, and the two header bytes count against the
    // buffer. An element that does not fit is left out whole and the old offset comes back, so the
    // caller carries on with the next element. With `at` 100 and a 26-byte body the result is 128.
    if (len > 255 || at + 2 + len > MLME_BUFFER_SIZE) return at;
    frame[at] = id;
    frame[at + 1] = (UCHAR)len;
    MemoryCopy(frame + at + 2, body, len);
    return at + 2 + len;
}
// For elements that already carry their id and length. A NULL source, an empty one or one that
// does not fit leaves the frame and the offset as they were.
ULONG PutBytes(PUCHAR frame, ULONG at, const UCHAR* bytes, ULONG len) {
    if (bytes == NULL || len == 0 || at + len > MLME_BUFFER_SIZE) return at;
    MemoryCopy(frame + at, bytes, len);
    return at + len;
}

// Gives the last byte of a cipher suite selector: 1 WEP-40, 5 WEP-104, 2 TKIP, 4 CCMP. For the
// three WEP values the port's Wep40 setting decides the key size, not the cipher value, and any
// cipher not listed is announced as CCMP.
UCHAR GroupSuite(const PORT_BLOCK* port) {
    switch (port->Conn.GroupCipher) {
    case BSS_CIPHER_WEP40:
    case BSS_CIPHER_WEP104:
    case BSS_CIPHER_WEP: return port->Mlme.Sta.Wep40 ? 1 : 5;
    case BSS_CIPHER_TKIP: return 2;
    default: return 4;
    }
}
UCHAR PairwiseSuite(const PORT_BLOCK* port) { return port->Conn.PairwiseCipher == BSS_CIPHER_TKIP ? 2 : 4; }

// Returns the index of the first entry whose BSSID matches, or -1. The loop is bounded by the
// array size as well as by Count, so a Count that is too large cannot lead past the table.
LONG PmkidSearch(const PMKID_CACHE* cache, const UCHAR* bssid) {
    for (ULONG i = 0; i < cache->Count && i < PMKID_CACHE_ENTRIES; i++) {
        if (MemoryEqual(cache->Entry[i].Bssid, bssid, 6)) return (LONG)i;
    }
    return -1;
}

// The RSN or WPA element of the request into `out` (at most 64 bytes);
// returns its length, 0 when the port's algorithm sends none.
ULONG BuildSecurityElement(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BOOLEAN reassoc, const UCHAR* apAddr,
                           PUCHAR out) {
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    const ULONG alg = port->Defaults.AuthAlgorithm;
    const BOOLEAN wps = port->Mlme.WpsState != 0;
    // While WPS runs, this branch is skipped. A WPA algorithm is then not in the RSN list below
    // either, so no security element is sent.
    if ((alg == BSS_AUTH_WPA || alg == BSS_AUTH_WPA_PSK) && !wps) {
        //  DD 16 | 00 50 F2 01 | version 1 | group | count 1 | pairwise | count 1 | AKM
        static const UCHAR kWpa[24] = {0xDD, 0x16, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x00,
                                       0x01, 0x00, 0x00, 0x50, 0xF2, 0x00, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x00};
        MemoryCopy(out, kWpa, sizeof kWpa);
        // Bytes 11, 17 and 23 are the last bytes of the selectors that start at 8, 14 and 20:
        // group cipher, pairwise cipher and AKM (1 for 802.1X, 2 for PSK). The length byte 0x16 is
        // the 24 bytes less the two of the header.
        out[11] = GroupSuite(port);
        out[17] = PairwiseSuite(port);
        out[23] = (alg == BSS_AUTH_WPA) ? 1 : 2;
        return sizeof kWpa;
    }
    // An open port counts as RSN only with SaeTestCase set; otherwise open authentication sends no
    // element.
    const BOOLEAN rsnAlg = (alg == BSS_AUTH_RSNA || alg == BSS_AUTH_RSNA_PSK || alg == BSS_AUTH_SAE ||
                            alg == BSS_AUTH_OWE || (alg == BSS_AUTH_OPEN && sta->SaeTestCase))
                               ? TRUE
                               : FALSE;
    // WPS alone does not suppress the RSN element; it takes bit 0x4 of Wsc20Testbed as well.
    if (!rsnAlg || (wps && (adapter->Registry.Working.Wsc20Testbed & 0x4) != 0)) return 0;
    // 30 14 | version 1 | group 00 0F AC g | 1 | pairwise 00 0F AC p | 1 | AKM 00 0F AC a | RSN capabilities
    static const UCHAR kRsn[22] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x00, 0x01, 0x00, 0x00,
                                   0x0F, 0xAC, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x00, 0x00, 0x00};
    MemoryCopy(out, kRsn, sizeof kRsn);
    ULONG len = sizeof kRsn;
    // The group selector fills bytes 4 to 7, the pairwise one 10 to 13 and the AKM 16 to 19, so
    // the suite types go to 7, 13 and 19. Bytes 20 and 21 are the RSN capabilities.
    out[7] = GroupSuite(port);
    out[13] = PairwiseSuite(port);
    // A first choice that later steps may replace: a cached PMKID on an open port, then the
    // SHA-256 variants, then FT. The value is written into the element only after all of them.
    UCHAR akm = (alg == BSS_AUTH_RSNA) ? 1 : (alg == BSS_AUTH_SAE) ? 8 : 2;
    // These algorithms append a PMKID count and, on a cache hit, the PMKID. A hit gives 22 + 18 =
    // 40 bytes with a length byte of 38, and a miss gives 24 bytes with 22. The remaining
    // algorithms keep the 22-byte form, whose length byte is already 20.
    if (alg == BSS_AUTH_RSNA || alg == BSS_AUTH_SAE || (alg == BSS_AUTH_OPEN && sta->SaeTestCase)) {
        LONG at = PmkidSearch(&ac->PmkidCache, apAddr);
        if (at >= 0) {
            ac->PmksaCachingUsed = 1;
            // A cached PMKID on an open port stands for an earlier SAE key, so the element names
            // the SAE AKM.
            if (alg == BSS_AUTH_OPEN) akm = 8;
            PutLe16(out + len, 1);
            MemoryCopy(out + len + 2, ac->PmkidCache.Entry[at].Pmkid, 16);
            len += 18;
        } else {
            PutLe16(out + len, 0);
            len += 2;
        }
        out[1] = (UCHAR)(len - 2);
    }
    const MLME_PORT_STATE* m = &port->Mlme;
    // Bit 0x80 is the management frame protection capable flag. Protection has to be offered by
    // both sides, with CCMP as the pairwise cipher and PmfByte set, unless Sha256Akm forces the
    // choice. AKM 5 and 6 are the SHA-256 variants of 802.1X and PSK.
    if (((m->OwnRsnCapability & 0x80) != 0 && (m->PeerRsnCapability & 0x80) != 0 &&
         port->Conn.PairwiseCipher == BSS_CIPHER_CCMP && sta->PmfByte != 0) ||
        ac->Sha256Akm != 0) {
        // (SAE keeps its own AKM: PMF changes only the PSK and 802.1X ones.)
        if (alg != BSS_AUTH_SAE) akm = (alg == BSS_AUTH_RSNA) ? 5 : 6;
    }
    // FT over 802.1X (3), or FT with a PSK (4).
    if (m->FtEnabled) akm = (alg == BSS_AUTH_RSNA_PSK) ? 4 : 3;
    // The AKM is stored only now, so the last assignment wins and FT overrides the SHA-256 choice
    // above.
    out[19] = akm;
    // Only the low capability byte is filled in; the high one stays 0 from the template.
    out[20] = m->OwnRsnCapability;
    if (m->FtEnabled) {
        // With FT, the element of the initial association is saved, and a later reassociation
        // sends that copy in place of the one just built. SavedRsnLen is 0 until an association
        // has saved one, and the fresh element is then used.
        if (reassoc && sta->SavedRsnLen != 0) {
            MemoryCopy(out, sta->SavedRsn, MLME_SAVED_RSN_BYTES);
            len = MLME_SAVED_RSN_BYTES;
        } else if (!reassoc) {
            ULONG keep = len < MLME_SAVED_RSN_BYTES ? len : MLME_SAVED_RSN_BYTES;
            // The saved area is cleared first, so no bytes of a longer, earlier element remain
            // behind a shorter one.
            MemoryZero(sta->SavedRsn, sizeof sta->SavedRsn);
            MemoryCopy(sta->SavedRsn, out, keep);
            sta->SavedRsnLen = (UCHAR)keep;
        }
    }
    return len;
}

// RM enabled capabilities: neighbor report (bit 1) and beacon table
// measurement (bit 6) of the element's five bytes.
void RmEnabledCapsSet(UCHAR caps[5]) { caps[0] |= (UCHAR)((1u << 1) | (1u << 6)); }

}  // namespace

// ---- shared helpers ------------------------------------------------------------------------
NTSTATUS MlmeSendMgmtFrame(PADAPTER_BLOCK adapter, PUCHAR frame, ULONG length) {
    // A length of 0 means the builder produced nothing, and the buffer is freed here. In either
    // case the callers hand the buffer over for good: they neither free nor read it after this
    // call.
    if (length == 0) {
        MlmeFreeMemory(adapter, frame);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = NdisCommonHifMiniportMMRequest(adapter, frame, length, KqGetCmdSeqNum(adapter, 3, 1));
    // A failed send is only logged and reported in the status. The callers here ignore it: for an
    // association request the timer armed afterwards leads to a retry.
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_CONNECT, "management frame of %u bytes not sent: 0x%08x", (unsigned)length,
                 (unsigned)status);
    }
    return status;
}

// The result is posted to the control machine's queue rather than delivered by a call. The
// association handlers set their own state before they call this, so the control machine finds
// this one settled when it acts on the confirm.
void MlmeStaConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG msg, USHORT status) {
    DBG_INFO(DBG_COMP_CONNECT, "port %u: confirm %u status %u", (unsigned)port->PortNumber, (unsigned)msg,
             (unsigned)status);
    (void)MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, msg, sizeof status, &status);
}

// Protection is in force when both sides have the capable bit (0x80) and the pairwise cipher is
// CCMP. MlmeAssocReqAction clears the port's own bits when the access point offers nothing, and
// that also turns this answer to FALSE.
BOOLEAN MlmeStaPmfInForce(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    const MLME_PORT_STATE* m = &port->Mlme;
    return ((m->OwnRsnCapability & 0x80) != 0 && (m->PeerRsnCapability & 0x80) != 0 &&
            port->Conn.PairwiseCipher == BSS_CIPHER_CCMP)
               ? TRUE
               : FALSE;
}

// Brings the machine back to idle from any state without a confirm. The timers are cancelled
// first, and the new attempt number then voids association timeouts and retries that are already
// queued.
void MlmeAssocRestart(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    CancelTimer(port, MLME_TIMER_ASSOC_TIMEOUT);
    CancelTimer(port, MLME_TIMER_REASSOC_TIMEOUT);
    CancelTimer(port, MLME_TIMER_DISASSOC_TIMEOUT);
    // SetState advances the attempt number for ASSOC_IDLE and the next statement does so again.
    // The number is only compared for equality, so the size of the step does not matter.
    SetState(adapter, port, ASSOC_IDLE, MT2_MLME_DISASSOC_REQ);
    (void)InterlockedIncrement(&port->Mlme.Sta.AssocAttempt);
    // Gives the next association its full number of retries; the timer callback only counts up.
    adapter->Mlme.Assoc.RetryCount = 0;
}

// ---- the request frame ------------------------------------------------------------------------

// The station's HT capabilities for the request: its own body (the one its
// probe requests carry), with each feature that needs the access point's part
// as well kept only where the access point offers it: LDPC, 40 MHz, greenfield,
// the short guard intervals, and STBC one way against STBC the other.
static void OwnHtCapabilityFor(PPORT_BLOCK port, const UCHAR* offer, PUCHAR out) {
    MemoryCopy(out, port->HtCapabilityArea, HT_CAP_BODY_LEN);
    // The capability field is little-endian on the air, so it is put together byte by byte and
    // written back the same way below.
    const USHORT theirs = (USHORT)(offer[0] | (offer[1] << 8));
    USHORT cap = (USHORT)(out[0] | (out[1] << 8));
    const USHORT mutual = 0x0001u | HT_CAP_SUPPORTED_WIDTH | HT_CAP_GREENFIELD | HT_CAP_SGI_20 | HT_CAP_SGI_40;
    // Clears a mutual feature when the access point lacks it and leaves all other bits alone. With
    // the standard's bit values the mask is 0x0073: an offer of 0x0022 gives 0x0051 to clear, and
    // an own value of 0x0063 becomes 0x0022 (40 MHz and short guard interval at 20 MHz).
    cap = (USHORT)(cap & ~(mutual & ~theirs));
    // STBC is matched crosswise: sending it needs the peer's receive streams, and receiving it
    // needs the peer's transmit bit.
    if ((theirs & HT_CAP_RX_STBC_MASK) == 0) cap = (USHORT)(cap & ~HT_CAP_TX_STBC);
    if ((theirs & HT_CAP_TX_STBC) == 0) cap = (USHORT)(cap & ~HT_CAP_RX_STBC_MASK);
    out[0] = (UCHAR)(cap & 0xFFu);
    out[1] = (UCHAR)(cap >> 8);
    // Exponent 3 stands for aggregates of up to 65535 bytes. The OR leaves the minimum spacing in
    // the higher bits as the port has it.
    out[2] = (UCHAR)(out[2] | 0x03u);   // A-MPDU parameters: maximum length exponent 3
}

// The same for VHT: receive LDPC, STBC each way and beamforming kept only
// against the access point's matching part.
static void OwnVhtCapabilityFor(PPORT_BLOCK port, const UCHAR* offer, VHT_CAP_BODY* out) {
    MemoryCopy(out, &port->Phy.VhtCap, sizeof(*out));
    // Only the 32-bit capability word is adapted to the offer; the rest of the body goes out as
    // the port holds it.
    const ULONG theirs = (ULONG)offer[0] | ((ULONG)offer[1] << 8) | ((ULONG)offer[2] << 16) | ((ULONG)offer[3] << 24);
    ULONG cap = out->CapInfo;
    if ((theirs & VHT_CAP_RX_LDPC) == 0) cap &= ~VHT_CAP_RX_LDPC;
    if ((theirs & VHT_CAP_RX_STBC_MASK) == 0) cap &= ~VHT_CAP_TX_STBC;
    if ((theirs & VHT_CAP_TX_STBC) == 0) cap &= ~VHT_CAP_RX_STBC_MASK;
    // The roles are crossed here too: acting as beamformee is of use only when the access point
    // can be the beamformer.
    if ((theirs & VHT_CAP_SU_BFER) == 0) cap &= ~VHT_CAP_SU_BFEE_BITS;
    if ((theirs & VHT_CAP_MU_BFER) == 0) cap &= ~VHT_CAP_MU_BFEE;
    out->CapInfo = cap;
}
// Builds the frame from the join record in adapter->Connect.Join, which must already describe the
// target. `frame` must hold MLME_BUFFER_SIZE bytes, and `securityOffset` is where the security
// element goes in the host's record of request elements. The call also changes state: it updates
// bit 19 of ExtCapability, consumes the PMKID cache and keeps a copy of the frame for the host.
ULONG MgntPktConstructAsscReqFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BOOLEAN reassoc, USHORT capability,
                                   const UCHAR* apAddr, USHORT listenInterval, USHORT securityOffset, PUCHAR frame,
                                   PULONG length) {
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    PMLME_JOIN_INFO join = &adapter->Connect.Join;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    PMLME_PORT_STATE m = &port->Mlme;
    // Cleared first because the VHT step below sets it only when it builds the element.
    // PeerAssocRspSanity reads it when it judges the VHT elements of the response.
    ac->VhtCapSent = 0;
    // A WPS identity request that beats the link up is kept for it.
    RecvHoldIdentity(port, 1);

    HEADER_802_11 hdr;
    MgntFrameHeaderInit(adapter, port, &hdr, reassoc ? MGMT_SUBTYPE_REASSOC_REQ : MGMT_SUBTYPE_ASSOC_REQ, 0, apAddr,
                        apAddr);
    ULONG at = 0;
    MemoryCopy(frame, &hdr, sizeof hdr);
    at = sizeof hdr;
    PutLe16(frame + at, capability);
    PutLe16(frame + at + 2, listenInterval);
    at += 4;
    // Only a reassociation names the current access point. The elements then start at offset 34
    // (24 + 4 + 6) instead of 28.
    if (reassoc) at = PutBytes(frame, at, port->CurrentBssid, 6);

    // An SSID or supported-rates length beyond its maximum is cut to the maximum, while extended
    // rates that are too long are left out altogether.
    UCHAR ssidLen = join->SsidLen <= 32 ? join->SsidLen : 32;
    at = PutElement(frame, at, 0, join->Ssid, ssidLen);
    UCHAR rateLen = join->SupRateLen <= MLME_MAX_RATES ? join->SupRateLen : MLME_MAX_RATES;
    at = PutElement(frame, at, 1, join->SupRate, rateLen);
    if (join->ExtRateLen != 0 && join->ExtRateLen <= MLME_MAX_RATES) {
        at = PutElement(frame, at, 50, join->ExtRate, join->ExtRateLen);
    }

    // For an HT BSS the BSS's mode decides whether HT elements are sent, otherwise the port's own
    // mode does. Modes 5 to 12 count as HT here.
    const UCHAR mode = join->HtFlag ? join->BssPhyMode : port->WirelessMode;
    const BOOLEAN htMode = (mode >= 5 && mode <= 12) ? TRUE : FALSE;
    const BOOLEAN fiveGhz = join->Channel > 14 ? TRUE : FALSE;
    BOOLEAN wantExtCap = FALSE;
    BOOLEAN clearCoexBit = FALSE;
    // On channel 14 with the 11b-only setting, the HT, VHT and vendor elements are all left out,
    // and the band no longer asks for the extended capabilities.
    if (!(port->Cfg.Ch14BOnly != 0 && join->Channel == 14)) {
        BOOLEAN skipToVendor = FALSE;
        if (join->HtCapabilityLen != 0 && htMode) {
            UCHAR own[HT_CAP_BODY_LEN];
            OwnHtCapabilityFor(port, join->HtCapability, own);
            // An access point with the pre-standard form gets the 26 capability bytes inside a
            // vendor element, behind the four bytes 00 90 4C 33. That makes the 30-byte body.
            if (join->PreNHt) {
                UCHAR body[30] = {0x00, 0x90, 0x4C, 0x33};
                MemoryCopy(body + 4, own, HT_CAP_BODY_LEN);
                at = PutElement(frame, at, 221, body, sizeof body);
            } else {
                at = PutElement(frame, at, 45, own, HT_CAP_BODY_LEN);
            }
        }
        // Decides by band whether the extended capabilities are wanted. On channels up to 14 a
        // port flag asks for them. Above 14 VHT does, with the coexistence bit cleared because
        // 20/40 MHz coexistence belongs to 2.4 GHz. Without VHT above 14 only the VHT element is
        // passed over; the vendor element still follows.
        if (!fiveGhz) {
            if ((PortFlagsWhole(port) & 0x08000000u) != 0) wantExtCap = TRUE;
        } else if (m->VhtEnabled == 1) {
            wantExtCap = TRUE;
            clearCoexBit = TRUE;
        } else {
            skipToVendor = TRUE;
        }
        // VHT follows the port's own mode, not the BSS's.
        const BOOLEAN portHtMode = PHY_IS_HT_MODE(port->WirelessMode) ? TRUE : FALSE;
        if (!skipToVendor && m->VhtEnabled && fiveGhz && portHtMode && join->VhtFlag) {
            VHT_CAP_BODY own;
            OwnVhtCapabilityFor(port, join->VhtCapability, &own);
            at = PutElement(frame, at, 191, (const UCHAR*)&own, VHT_CAP_BODY_LEN);
            ac->VhtCapSent = 1;
        }
        UCHAR vendor[7] = {KQ_VENDOR_OUI0, KQ_VENDOR_OUI1, KQ_VENDOR_OUI2, 0, 0, 0, 0};
        // The bit is set only when the port's setting and the vendor value from the join record
        // both have it; otherwise the four bytes behind the OUI stay 0.
        if (sta->HtVendorByte && (join->VendorValue & 0x4) != 0) vendor[3] |= 0x04;
        at = PutElement(frame, at, 221, vendor, sizeof vendor);
    }

    // Extended capabilities: bit 19 follows the BSS-transition setting.
    if (sta->BssTransitionEnabled) {
        sta->ExtCapability |= (1ull << 19);
    } else {
        sta->ExtCapability &= ~(1ull << 19);
    }
    if (sta->BssTransitionEnabled || wantExtCap) {
        UCHAR ext[8];
        // The 64-bit value is laid out lowest byte first, so bit 19 lands in ext[2] as 0x08.
        for (ULONG i = 0; i < 8; i++) ext[i] = (UCHAR)(sta->ExtCapability >> (8 * i));
        // Cleared in the frame only; the port's ExtCapability keeps its bit for other channels.
        if (clearCoexBit) ext[0] &= (UCHAR)~0x01;
        at = PutElement(frame, at, 127, ext, sizeof ext);
    }

    // The WMM element is sent only to an access point whose EDCA parameters are known from the
    // join. Subtype 0 makes it the information element, and the last byte is the station's QoS
    // info.
    if (sta->WmmEnabled == 1 && join->Edca.Valid) {
        UCHAR wmm[7] = {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
        if (sta->UapsdEnabled && join->Edca.Copied[EDCA_COPIED_UAPSD]) {
            // The QoS info bits run in the opposite direction to the access category index: voice
            // (3) is bit 0, video (2) bit 1, background (1) bit 2 and best effort (0) bit 3. The
            // service period length goes into bits 5 and 6. All four categories with a UapsdMaxSp
            // of 2 give 0x0F | 0x40 = 0x4F.
            UCHAR qos = 0;
            if (sta->UapsdAc[3]) qos |= 0x01;
            if (sta->UapsdAc[2]) qos |= 0x02;
            if (sta->UapsdAc[1]) qos |= 0x04;
            if (sta->UapsdAc[0]) qos |= 0x08;
            qos |= (UCHAR)((sta->UapsdMaxSp & 0x3) << 5);
            wmm[6] = qos;
        }
        at = PutElement(frame, at, 221, wmm, sizeof wmm);
    }

    if (adapter->TxPower.PowerCapabilitySwitch == 1) {
        UCHAR pc[POWER_CAPABILITY_ELEMENT_BYTES];
        MDSMCreatePowerCapabilityIE(adapter, pc);
        // The helper's output is appended as it stands, with no id or length added, hence PutBytes
        // and not PutElement.
        at = PutBytes(frame, at, pc, sizeof pc);
    }

    UCHAR sec[64];
    // This must run before the PMKID cache is cleared below, since it looks up the access point's
    // PMKID there.
    ULONG secLen = BuildSecurityElement(adapter, port, reassoc, apAddr, sec);
    if (secLen != 0) {
        at = PutBytes(frame, at, sec, secLen);
        PASSOCIATION_INFO info = &ac->AssocInfo;
        // Appends the security element to the host's record, behind the SSID and rates that
        // MlmeAssocReqAction put there. If it does not fit, the record keeps its old lengths and
        // the frame still carries the element. With 20 bytes recorded and a 22-byte element, the
        // length becomes 42 and the response offset 82.
        if ((ULONG)securityOffset + secLen <= ASSOC_INFO_IE_BYTES) {
            MemoryCopy(info->RequestIes + securityOffset, sec, secLen);
            info->RequestIeLength = securityOffset + secLen;
            info->RequestIeBytes = (USHORT)info->RequestIeLength;
            info->ResponseIeOffset = info->RequestIeLength + 40;
        }
    }

    // The WPS element and the host's extra elements (which carry no bytes
    // of the PMKID cache, cleared below).
    at = WscPutAssocRequestElements(adapter, port, join->Bssid, frame, at, MLME_BUFFER_SIZE);

    // The cached PMKIDs serve one request. A retry builds its frame again and finds the cache
    // empty unless it has been filled in the meantime.
    if (ac->PmkidCache.Count != 0 && port->PortType == PORT_TYPE_STATION) {
        MemoryZero(&ac->PmkidCache, sizeof ac->PmkidCache);
        MemoryZero(sta->AssocParamsBssid, sizeof sta->AssocParamsBssid);
    }

    // A Wi-Fi Direct client's (or a Wi-Fi Direct managed BSS's) P2P element.
    at = P2pClientPutAssocRequestIe(adapter, port, frame, at, MLME_BUFFER_SIZE);

    // The mobility domain element goes into both kinds of request, the fast transition element
    // only into a reassociation.
    if (m->FtEnabled) {
        const PORT_VAR_BUFFER* md = &port->Ie[WDI_PORT_IE_MDE];
        const PORT_VAR_BUFFER* ft = &port->Ie[WDI_PORT_IE_FTE];
        at = PutBytes(frame, at, md->Buffer, md->Length);
        if (reassoc) at = PutBytes(frame, at, ft->Buffer, ft->Length);
    }

    if (port->PortType == PORT_TYPE_STATION) {
        UCHAR rm[5] = {0, 0, 0, 0, 0};
        // Sets bits 1 and 6 of the first byte, so the body is 42 00 00 00 00.
        RmEnabledCapsSet(rm);
        at = PutElement(frame, at, 70, rm, sizeof rm);
    }

    // Kept for the host's association result; a frame too long for the
    // record is not kept rather than cut.
    PWDI_ADAPTER_CONNECTION w = &adapter->Wdi.Conn;
    w->AssocRequestLength = (USHORT)(at <= sizeof(w->AssocRequest) ? at : 0);
    if (w->AssocRequestLength != 0) MemoryCopy(w->AssocRequest, frame, at);
    *length = at;
    return at;
}

// ---- request --------------------------------------------------------------------------------------
void MlmeAssocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    // Handles the association and the reassociation request, told apart by the message type. It
    // checks the request, settles management frame protection, starts the host's record, sends the
    // frame, arms the timer and waits in ASSOC_WAIT_RSP. A refusal along the way ends in a confirm
    // to the control machine.
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    PMLME_PORT_STATE m = &port->Mlme;
    const BOOLEAN reassoc = e->MsgType == MT2_MLME_REASSOC_REQ ? TRUE : FALSE;
    if (e->MsgLen < sizeof(MLME_ASSOC_REQUEST)) {
        DBG_ERROR(DBG_COMP_CONNECT, "port %u: association request of %u bytes", (unsigned)port->PortNumber,
                  (unsigned)e->MsgLen);
        MlmeStaConfirm(adapter, port, CNTL_MSG_ASSOC_CONFIRM, MLME_STATUS_INVALID_REQUEST);
        return;
    }
    MLME_ASSOC_REQUEST req;
    MemoryCopy(&req, e->Msg, sizeof req);
    // The length tells a retry from a request of the control machine: only the machine's own retry
    // has the attempt number behind the record. When the number no longer matches, that attempt is
    // over and the message is dropped without a confirm.
    if (e->MsgLen == kRetryMsgLen) {
        LONG attempt = 0;
        MemoryCopy(&attempt, e->Msg + sizeof req, sizeof attempt);
        if (attempt != ReadNoFence(&m->Sta.AssocAttempt)) {
            DBG_INFO(DBG_COMP_CONNECT, "port %u: stale association retry dropped", (unsigned)port->PortNumber);
            return;
        }
    }

    // During TKIP countermeasures only the access point the port was last on is refused; another
    // one may still be joined.
    if (ac->TkipCountermeasures && MemoryEqual(req.Addr, port->CurrentBssid, 6)) {
        SetState(adapter, port, ASSOC_IDLE, e->MsgType);
        MlmeStaConfirm(adapter, port, CNTL_MSG_ASSOC_CONFIRM, MLME_STATUS_REFUSED);
        return;
    }

    const UCHAR ap = m->PeerRsnCapability & 0xC0;
    const UCHAR own = m->OwnRsnCapability;
    // In the RSN capabilities 0x40 means protection required and 0x80 capable. Refused are an
    // access point that sets required without capable while this port is capable, and one that
    // offers neither while this port's byte is exactly 0xC0.
    if ((ap == 0x40 && (own & 0x80) != 0) || (ap == 0x00 && own == 0xC0)) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: management-frame protection policy refused (AP 0x%02x, own 0x%02x)",
                 (unsigned)port->PortNumber, (unsigned)ap, (unsigned)own);
        // The refusal also queues a disassociation request for the same address. It is handled
        // after this function has returned, when the machine is idle and accepts it. The control
        // machine gets a disassociation confirm here, not an association one.
        MLME_DISASSOC_REQUEST dis;
        MemoryCopy(dis.Addr, req.Addr, 6);
        dis.Reason = MLME_STATUS_MFP_POLICY;
        (void)MlmeEnqueue(adapter, port, ASSOC_STATE_MACHINE, MT2_MLME_DISASSOC_REQ, sizeof dis, &dis);
        SetState(adapter, port, ASSOC_IDLE, e->MsgType);
        MlmeStaConfirm(adapter, port, CNTL_MSG_DISASSOC_CONFIRM, MLME_STATUS_MFP_POLICY);
        return;
    }
    // The access point has no protection and this port does not insist on it, so both bits are
    // dropped: 0x80 becomes 0x00. This has to happen before the frame is built, because the RSN
    // element is made from this byte, and the change stays in the port's state.
    if (ap == 0x00 && (own & 0x80) != 0) m->OwnRsnCapability &= 0x3F;

    // The response handler compares the sender of the response with this address.
    MemoryCopy(adapter->Connect.Join.Bssid, req.Addr, 6);
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(120, __LINE__), &frame))) {
        SetState(adapter, port, ASSOC_IDLE, e->MsgType);
        MlmeStaConfirm(adapter, port, CNTL_MSG_ASSOC_CONFIRM, MLME_STATUS_NO_MEMORY);
        return;
    }

    PASSOCIATION_INFO info = &ac->AssocInfo;
    // Clearing the whole record also removes the response part of an earlier association, which
    // stays empty unless MlmeAssocPostProc fills it.
    MemoryZero(info, sizeof *info);
    // The fixed part of the record is 40 bytes, and the offsets count from its start. The request
    // elements therefore begin at 40 and the response elements at 40 plus the request length.
    info->Length = 40;
    info->AvailableRequestFixedIEs = 3;
    info->RequestCapability = req.CapabilityInfo;
    info->RequestListenInterval = req.ListenInterval;
    info->RequestIeOffset = 40;
    UCHAR ssidLen = adapter->Connect.Join.SsidLen <= 32 ? adapter->Connect.Join.SsidLen : 32;
    UCHAR rateLen = adapter->Connect.Join.SupRateLen <= MLME_MAX_RATES ? adapter->Connect.Join.SupRateLen : MLME_MAX_RATES;
    // Writes the SSID and supported rates as elements, cut to the same limits as in the frame. An
    // 8-byte SSID and 8 rates give (2 + 8) + (2 + 8) = 20 bytes and a response offset of 60. The
    // end of this part is passed to the builder as the place for the security element.
    ULONG ies = 0;
    info->RequestIes[ies++] = 0;
    info->RequestIes[ies++] = ssidLen;
    MemoryCopy(info->RequestIes + ies, adapter->Connect.Join.Ssid, ssidLen);
    ies += ssidLen;
    info->RequestIes[ies++] = 1;
    info->RequestIes[ies++] = rateLen;
    MemoryCopy(info->RequestIes + ies, adapter->Connect.Join.SupRate, rateLen);
    ies += rateLen;
    info->RequestIeLength = ies;
    info->RequestIeBytes = (USHORT)ies;
    info->ResponseIeOffset = ies + 40;
    m->Sta.Reassoc = reassoc ? 1 : 0;

    ULONG length = 0;
    (void)MgntPktConstructAsscReqFrame(adapter, port, reassoc, req.CapabilityInfo, req.Addr, req.ListenInterval,
                                       (USHORT)ies, frame, &length);
    // The access point's first EAPOL frame may come right behind its
    // response, in the same receive pass, before this thread has taken the
    // response and the port has a BSSID: it is held from here on.
    RecvExpectFirstEapol(adapter, 1);
    (void)MlmeSendMgmtFrame(adapter, frame, length);
    // The timer is armed whatever became of the send, so a frame that never left is treated like
    // one that got no answer.
    PlatformSetTimer(port, PortTimer(port, MLME_TIMER_ASSOC_TIMEOUT), req.Timeout);
    SetState(adapter, port, ASSOC_WAIT_RSP, e->MsgType);

    // The start of the association is reported once: a retry has a RetryCount above 0 and skips
    // this.
    if (adapter->Connect.Join.BssType == 1 && ac->RetryCount == 0) {
        PMLME_CONNECT_CONTEXT c = &adapter->Connect;
        // The address of the current candidate is used when the index is within the list;
        // otherwise the address from the request stays.
        if (c->CandidateIndex < c->Candidates.BssNr) {
            MemoryCopy(c->Join.Bssid, c->Candidates.BssEntry[c->CandidateIndex].Bssid, 6);
        }
        DBG_INFO(DBG_COMP_CONNECT, "port %u: association start", (unsigned)port->PortNumber);
        PlatformIndicateAssociationStart(adapter, port, c->Join.Bssid, 0, 50);
    }
}

// ---- response ----------------------------------------------------------------------------------------
//   association response (after the 24-byte header):
//    24 capability   26 status   28 AID   30 elements, the first supported rates
BOOLEAN PeerAssocRspSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           PASSOC_RSP_FIELDS out) {
    // Parses the response into `out`. FALSE means the frame is malformed and was counted as a
    // drop. TRUE with a non-zero status means that only the address, capability and status are
    // filled in.
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    // The absence of an element shows as a length or flag of 0, so everything is cleared before
    // the walk.
    MemoryZero(out, sizeof *out);
    // 0 is a valid offset (no secondary channel), so 255 marks that no such element was taken.
    out->SecondaryChannelOffset = 255;
    FW_READER r;
    FwReaderInit(&r, frame, length);
    if (!FwReaderBytesAt(&r, 10, out->Addr2, 6) || !FwReaderU16At(&r, 24, &out->CapabilityInfo) ||
        !FwReaderU16At(&r, 26, &out->Status)) {
        ac->AssocRspDrops++;
        DBG_WARN(DBG_COMP_CONNECT, "association response of %u bytes: too short", (unsigned)length);
        return FALSE;
    }
    // A refusal need not carry an AID or usable elements, so it is accepted before they are
    // checked.
    if (out->Status != 0) return TRUE;
    USHORT aid = 0;
    if (!FwReaderU16At(&r, 28, &aid)) {
        ac->AssocRspDrops++;
        DBG_WARN(DBG_COMP_CONNECT, "association response of %u bytes: no AID", (unsigned)length);
        return FALSE;
    }
    // The two top bits of the AID field are set on the air and are not part of the number: 0xC001
    // is AID 1.
    out->Aid = aid & 0x3FFF;
    (void)FwReaderSeek(&r, 30);
    UCHAR id = 0, len = 0;
    // The supported rates must be the first element. If another one is there, or the list is too
    // long or cut, the whole response is rejected, while problems in later elements only cost
    // those elements.
    if (!FwReaderU8(&r, &id) || !FwReaderU8(&r, &len) || id != 1 || len > MLME_MAX_RATES ||
        !FwReaderBytes(&r, out->SupRate, len)) {
        ac->AssocRspDrops++;
        DBG_WARN(DBG_COMP_CONNECT, "association response: supported rates missing, too long or cut (id %u len %u)",
                 (unsigned)id, (unsigned)len);
        return FALSE;
    }
    out->SupRateLen = len;
    const UCHAR mode = port->WirelessMode;
    const BOOLEAN htMode = (mode >= 5 && mode <= 12) ? TRUE : FALSE;
    BOOLEAN vhtCapSeen = FALSE, vhtOpSeen = FALSE;
    // At least two bytes must remain, so the reads of id and length cannot fail.
    while (FwReaderRemaining(&r) >= 2) {
        (void)FwReaderU8(&r, &id);
        (void)FwReaderU8(&r, &len);
        if (FwReaderRemaining(&r) < len) {
            // An element that runs past the frame ends the walk; what was read stays.
            DBG_WARN(DBG_COMP_CONNECT, "association response: element %u of %u bytes runs past the frame (%u left)",
                     (unsigned)id, (unsigned)len, (unsigned)FwReaderRemaining(&r));
            break;
        }
        // The cases read through this pointer and do not move the reader; the single skip after
        // the switch steps over the element whether it was used or not. The check above guarantees
        // that `len` bytes are there.
        const UCHAR* body = r.Data + r.Pos;
        switch (id) {
        case 45:
        case 52:
            // The standard element (45) and the older id 52 fill the same field, so the later one
            // in the frame wins. A longer body is accepted and its excess ignored.
            if (htMode && len >= HT_CAP_BODY_LEN) {
                MemoryCopy(out->HtCap, body, HT_CAP_BODY_LEN);
                out->HtCapLen = HT_CAP_BODY_LEN;
            }
            break;
        case 50:
            if (len <= MLME_MAX_RATES) {
                MemoryCopy(out->ExtRate, body, len);
                out->ExtRateLen = len;
            }
            break;
        case 53:
        case 61:
            if (htMode && len >= HT_OP_BODY_LEN) {
                MemoryCopy(out->HtOp, body, HT_OP_BODY_LEN);
                out->HtOpLen = HT_OP_BODY_LEN;
            }
            break;
        case 62:
            if (htMode && len == 1) out->SecondaryChannelOffset = body[0];
            break;
        case 127:
            if (len <= 8) {
                MemoryCopy(out->ExtCap, body, len);
                out->ExtCapLen = len;
            }
            break;
        case 191:
            // Unlike the HT elements, the VHT ones must have exactly the expected length.
            if (len == VHT_CAP_BODY_LEN) {
                MemoryCopy(out->VhtCap, body, len);
                vhtCapSeen = TRUE;
            }
            break;
        case 192:
            if (len == VHT_OP_BODY_LEN) {
                MemoryCopy(out->VhtOp, body, len);
                vhtOpSeen = TRUE;
            }
            break;
        case 221:
            if (len == 7 && body[0] == KQ_VENDOR_OUI0 && body[1] == KQ_VENDOR_OUI1 && body[2] == KQ_VENDOR_OUI2) {
                // A vendor element without flags is stored as 0xF0000000, so 0 keeps the meaning
                // that no such element was seen.
                out->VendorCapability = body[3] != 0 ? body[3] : 0xF0000000u;
            } else if (len >= 4 && body[0] == 0x50 && body[1] == 0x6F && body[2] == 0x9A && body[3] == 0x09) {
                // Only the length of the Wi-Fi Direct element is kept; its content is not parsed
                // here.
                out->P2pIeLen = len;
            } else if (len == 24 && body[0] == 0x00 && body[1] == 0x50 && body[2] == 0xF2 && body[3] == 0x02 &&
                       body[4] == 0x01 && body[5] == 0x01) {
                // WMM parameter element: QoS info, reserved, then four 4-byte records.
                PEDCA_PARAMETERS ed = &out->Edca;
                ed->Valid = 1;
                // The QoS info byte has the parameter set count in its low four bits and the
                // access point's U-APSD support in bit 7.
                ed->Copied[EDCA_COPIED_SET_COUNT] = body[6] & 0x0F;
                ed->Copied[EDCA_COPIED_UAPSD] = (body[6] & 0x80) ? 1 : 0;
                for (ULONG i = 0; i < 4; i++) {
                    // The four records start at 8, 12, 16 and 20 and fill the 24-byte body
                    // exactly. Each one names its access category in bits 5 and 6, so it is stored
                    // by that number and not by its position. A record starting 62 32 is category
                    // 3 with AIFSN 2, no admission control, and window exponents 2 and 3.
                    const UCHAR* rec = body + 8 + 4 * i;
                    UCHAR aci = (rec[0] >> 5) & 0x3;
                    ed->Acm[aci] = (rec[0] >> 4) & 0x1;
                    ed->Aifsn[aci] = rec[0] & 0x0F;
                    ed->CwMin[aci] = rec[1] & 0x0F;
                    ed->CwMax[aci] = rec[1] >> 4;
                    ed->Txop[aci] = GetLe16(rec + 2);
                }
            }
            break;
        default:
            break;
        }
        (void)FwReaderSkip(&r, len);
    }
    if (FwReaderRemaining(&r) == 1) {
        DBG_WARN(DBG_COMP_CONNECT, "association response: one stray byte after the elements ignored");
    }
    // VHT counts only with both the capability and the operation element. Up to channel 14 the
    // request must also have carried the VHT capability.
    out->VhtValid = (vhtCapSeen && vhtOpSeen && (adapter->Connect.Join.Channel > 14 || ac->VhtCapSent)) ? 1 : 0;
    return TRUE;
}

// What the response settled of the access point goes into its entry (for
// the station record and the rate words); the port's wireless mode then
// follows the access point.
static void ApplyPeerPhy(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry,
                         const ASSOC_RSP_FIELDS* rsp) {
    // Fills the access point's entry from the response and from the join record. The join rates
    // must already be the filtered ones of this response, and MlmeAssocPostProc sees to that
    // before it calls.
    PMLME_JOIN_INFO join = &adapter->Connect.Join;
    const BOOLEAN ht = rsp->HtCapLen != 0 ? TRUE : FALSE;
    const BOOLEAN vht = (rsp->VhtValid && port->Mlme.VhtEnabled) ? TRUE : FALSE;
    entry->Assoc.PortByte = port->HtCapable;
    MlmeInfoSetSupportMCS(adapter, port, ht ? 0 : 1, entry, join->SupRate, join->SupRateLen, join->ExtRate,
                          join->ExtRateLen, ht ? rsp->HtCap : NULL, ht ? 1 : 0);
    // When the response had no HT elements, these fields are zero, so the copies also wipe what an
    // earlier association left in the entry.
    MemoryCopy(entry->Assoc.HtCapability, rsp->HtCap, HT_CAP_BODY_LEN);
    MemoryCopy(entry->Assoc.HtOperation, rsp->HtOp, HT_OP_BODY_LEN);
    if (vht) {
        // The response only decides whether VHT applies; the two bodies copied here come from the
        // join record.
        MemoryCopy(&entry->Phy.VhtCap, join->VhtCapability, sizeof(entry->Phy.VhtCap));
        MemoryCopy(&entry->Assoc.VhtOperation, join->VhtOperation, sizeof(entry->Assoc.VhtOperation));
        entry->Phy.VhtPresent = 1;
    }
    // Bits 2 to 4 of the A-MPDU parameters hold the minimum spacing, and values below 5 are raised
    // to 5. 0x1B gives 6 and stays, 0x0B gives 2 and becomes 5, and so does an absent element.
    const UCHAR density = (UCHAR)((rsp->HtCap[2] >> 2) & 0x7u);
    entry->Phy.AmpduDensity = density >= 5 ? density : 5;
    // The low two bits of this HT operation byte are the secondary channel offset: 0 none, 1
    // above, 3 below.
    entry->Assoc.RlmBytes[0] = (UCHAR)(rsp->HtOp[1] & 0x3u);
    const BOOLEAN fiveGhz = join->Channel > 14 ? TRUE : FALSE;
    UCHAR kinds = MlmeInfoPhyKindsOfRates(entry->Phy.RateBitmap, fiveGhz);
    if (ht) kinds |= MAC_PHY_TYPE_HT;
    if (vht) kinds |= MAC_PHY_TYPE_VHT;
    entry->Assoc.PhyTypeFlags = kinds;
    const BOOLEAN cck = (kinds & MAC_PHY_TYPE_CCK) != 0;
    const BOOLEAN ofdm = (kinds & (MAC_PHY_TYPE_OFDM_2G | MAC_PHY_TYPE_OFDM_5G)) != 0;
    // The most basic kind present decides: CCK comes before OFDM, and the HT value is used only
    // when neither is there.
    entry->Assoc.RateClass = cck ? 0 : ofdm ? 0x4B : ht ? 0x80 : 0;
    entry->Assoc.OfdmBand = fiveGhz ? 3 : (kinds & MAC_PHY_TYPE_OFDM_2G) ? 1 : 0;
    // The new mode's settings come from the configuration; the link's channel
    // and width stay as the join settled them for the link up.
    const UCHAR central = port->CentralChannel, bandwidth = port->Phy.Bandwidth, connBw = port->Conn.Bandwidth;
    MlmeInfoSetPhyMode(adapter, port, MlmeInfoPhyModeOfKinds(kinds), 0);
    port->CentralChannel = central;
    port->Phy.Bandwidth = bandwidth;
    port->Conn.Bandwidth = connBw;
    // Keeps bits 0 to 3 and 6 to 13. It must come after the PHY kinds were derived, since those
    // are read from the full bitmap.
    entry->Phy.RateBitmap &= 0x3FCFu;
}

void MlmeAssocPostProc(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const ASSOC_RSP_FIELDS* rsp) {
    // Runs for an accepted response only. It brings the join record up to date, negotiates HT and
    // VHT, updates the access point's entry, and then completes the record for the host. The order
    // matters, because the negotiation and the entry work from the updated join record.
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    PMLME_JOIN_INFO join = &adapter->Connect.Join;
    join->BssType = 1;
    MemoryCopy(join->Bssid, rsp->Addr2, 6);
    join->Aid = rsp->Aid;
    // The join record keeps only bits 0, 1, 4, 5, 8, 10 and 12 of the capability, while the host's
    // record below gets the value as received.
    join->CapabilityInfo = rsp->CapabilityInfo & 0x1533;
    EDCA_PARAMETERS edca = rsp->Edca;
    // HT frames need QoS, so an HT access point without a WMM element gets default parameters. The
    // index is the access category (best effort, background, video, voice), and the windows are
    // exponents: 4 means 15 slots. TXOP counts in units of 32 microseconds, so 94 is about 3 ms.
    if (rsp->HtCapLen != 0 && !edca.Valid) {
        static const UCHAR kAifsn[4] = {3, 7, 2, 2}, kCwmin[4] = {4, 4, 3, 2}, kCwmax[4] = {10, 10, 4, 3};
        static const USHORT kTxop[4] = {0, 0, 94, 47};
        MemoryZero(&edca, sizeof edca);
        edca.Valid = 1;
        for (ULONG i = 0; i < 4; i++) {
            edca.Aifsn[i] = kAifsn[i];
            edca.CwMin[i] = kCwmin[i];
            edca.CwMax[i] = kCwmax[i];
            edca.Txop[i] = kTxop[i];
        }
    }
    // The result replaces the join's parameters even when it is not valid, so those of the beacon
    // do not outlive a response without WMM or HT.
    join->Edca = edca;
    MemoryCopy(join->SupRate, rsp->SupRate, rsp->SupRateLen);
    join->SupRateLen = rsp->SupRateLen;
    MemoryCopy(join->ExtRate, rsp->ExtRate, rsp->ExtRateLen);
    join->ExtRateLen = rsp->ExtRateLen;
    // The filter gets the address of the length as well and works on the lists in place.
    // ApplyPeerPhy reads both lists further down.
    LXMPFilterSupportedRates(adapter, join->SupRate, &join->SupRateLen);
    LXMPFilterSupportedRates(adapter, join->ExtRate, &join->ExtRateLen);

    UCHAR wlan = MlmeSyncGetWlanIdxByRoleType(port, 1);
    // What this association negotiates replaces what the join's checks found.
    adapter->Phy.HtActive = 0;
    adapter->Phy.VhtActive = 0;
    // A link without VHT has no VHT operation: the width is the HT one's,
    // not what an earlier VHT link left.
    MemoryZero(&adapter->Phy.NegotiatedVhtOp, sizeof(adapter->Phy.NegotiatedVhtOp));
    // An index above 30 means that the port has no entry for the access point. Negotiation and
    // entry are then skipped, but the host's record is still completed.
    if (wlan <= 30) {
        if (rsp->HtCapLen != 0) {
            (void)LXMPCheckHt(adapter, port, wlan, rsp->HtCap, rsp->HtOpLen ? rsp->HtOp : NULL, rsp->VhtValid,
                              rsp->VhtValid ? (const VHT_CAP_BODY*)rsp->VhtCap : NULL);
        }
        if (rsp->VhtValid && port->Mlme.VhtEnabled) {
            (void)LXMPCheckVht(adapter, port, wlan, (const VHT_CAP_BODY*)rsp->VhtCap, (const VHT_OP_BODY*)rsp->VhtOp);
        }
        port->Mlme.Sta.WlanIndex = wlan;
        PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedWlanIdx(port, wlan);
        if (entry != NULL) {
            ApplyPeerPhy(adapter, port, entry, rsp);
        } else {
            DBG_WARN(DBG_COMP_CONNECT, "port %u: no entry at WLAN index %u", (unsigned)port->PortNumber,
                     (unsigned)wlan);
        }
    } else {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: no access-point entry (WLAN index %u)", (unsigned)port->PortNumber,
                 (unsigned)wlan);
    }

    // The response elements in the host's record are those of the access point's scan entry, not
    // those of the frame. Without a scan entry they stay empty, as MlmeAssocReqAction left them,
    // and a list that is too long is cut to the record's size.
    LONG idx = BssTableSearch(adapter, port, &adapter->Mlme.ScanTab, join->Bssid, join->Channel);
    PASSOCIATION_INFO info = &ac->AssocInfo;
    info->Length = 40;
    info->AvailableResponseFixedIEs = 7;
    info->ResponseCapability = rsp->CapabilityInfo;
    info->ResponseStatus = 0;
    info->ResponseAid = rsp->Aid;
    if (idx >= 0) {
        const BSS_ENTRY* bss = &adapter->Mlme.ScanTab.BssEntry[idx];
        ULONG n = bss->VarIELen <= ASSOC_INFO_IE_BYTES ? bss->VarIELen : ASSOC_INFO_IE_BYTES;
        MemoryCopy(info->ResponseIes, bss->VarIEs, n);
        info->ResponseIeBytes = (USHORT)n;
        info->ResponseIeLength = n;
    }
    ac->AssocPhase = 3;
    KeQuerySystemTime(&ac->AssocPhaseTime);
}

void MlmeAssocPeerAssocRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    ASSOC_RSP_FIELDS rsp;
    // A malformed response, or one from another address, changes neither the state nor the timer.
    // The machine goes on waiting for the right one, and the timeout still covers that wait.
    if (!PeerAssocRspSanity(adapter, port, e->Msg, e->MsgLen, &rsp)) return;
    if (!MemoryEqual(rsp.Addr2, adapter->Connect.Join.Bssid, 6)) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: association response from another address dropped",
                 (unsigned)port->PortNumber);
        return;
    }
    // The response handler cancels first: a timeout behind it no longer applies.
    CancelTimer(port, MLME_TIMER_ASSOC_TIMEOUT);
    if (rsp.Status == 0) {
        // This test must come before MlmeAssocPostProc, which sets BssType to 1 itself. The
        // address stored here is what a later disassociation is checked against.
        if (adapter->Connect.Join.BssType == 1) {
            PortFlagsSet(port, 0x80u);
            MemoryCopy(port->Mlme.Sta.Bssid, adapter->Connect.Join.Bssid, 6);
        }
        MlmeAssocPostProc(adapter, port, &rsp);
    } else if (rsp.Status == 30) {
        // Rejected temporarily: a Timeout Interval element (56, length 5, type 3) says when to try again.
        FW_READER r;
        // The frame is read a second time because PeerAssocRspSanity stops at a non-zero status
        // and does not look at the elements.
        FwReaderInit(&r, e->Msg, e->MsgLen);
        (void)FwReaderSeek(&r, 30);
        UCHAR id = 0, len = 0;
        while (FwReaderU8(&r, &id) && FwReaderU8(&r, &len) && FwReaderRemaining(&r) >= len) {
            UCHAR type = 0;
            ULONG value = 0;
            if (id == 56 && len == 5 && FwReaderU8At(&r, r.Pos, &type) && type == 3 &&
                FwReaderU32At(&r, r.Pos + 1, &value)) {
                DBG_INFO(DBG_COMP_CONNECT, "port %u: association refused for now, again in %u ms",
                         (unsigned)port->PortNumber, (unsigned)value);
                // The timer is set to the access point's value and the machine stays in
                // ASSOC_WAIT_RSP without a confirm. When it expires, the callback queues the next
                // request, which counts as one of the retries. A status of 30 without this element
                // falls through and is confirmed as a refusal.
                PlatformSetTimer(port, PortTimer(port, MLME_TIMER_ASSOC_TIMEOUT), value);
                return;
            }
            (void)FwReaderSkip(&r, len);
        }
    }
    PWDI_ADAPTER_CONNECTION w = &adapter->Wdi.Conn;
    // The raw response is kept for refusals too. One that is too long for the buffer is recorded
    // with length 0 instead of being cut.
    w->AssocResponseLength = (USHORT)(e->MsgLen <= sizeof(w->AssocResponse) ? e->MsgLen : 0);
    if (w->AssocResponseLength != 0) MemoryCopy(w->AssocResponse, e->Msg, w->AssocResponseLength);
    // The values are those of the Windows PHY type list, tested from newest to oldest: 8 VHT, 7
    // HT, 4 OFDM at 5 GHz, 5 802.11b, 6 ERP. A refused response has no usable elements and gets
    // its value from the channel and the port's mode.
    if (rsp.Status == 0 && rsp.VhtValid && port->Mlme.VhtEnabled) {
        w->CurrentPhyType = 8;
    } else if (rsp.Status == 0 && rsp.HtCapLen != 0) {
        w->CurrentPhyType = 7;
    } else if (adapter->Connect.Join.Channel > 14) {
        w->CurrentPhyType = 4;
    } else if (port->WirelessMode == PHY_11B) {
        w->CurrentPhyType = 5;
    } else {
        w->CurrentPhyType = 6;
    }
    SetState(adapter, port, ASSOC_IDLE, e->MsgType);
    MlmeStaConfirm(adapter, port, CNTL_MSG_ASSOC_CONFIRM, rsp.Status);
}

// ---- timeouts and refusals ------------------------------------------------------------------------
void MlmeAssocTimeoutAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    // The attempt number shows whether the timeout belongs to the current wait. A response handled
    // while this message was queued has advanced the number, and the message is then dropped.
    if (e->MsgLen == sizeof(LONG)) {
        LONG attempt = 0;
        MemoryCopy(&attempt, e->Msg, sizeof attempt);
        if (attempt != ReadNoFence(&port->Mlme.Sta.AssocAttempt)) {
            DBG_INFO(DBG_COMP_CONNECT, "port %u: stale association timeout dropped", (unsigned)port->PortNumber);
            return;
        }
    }
    SetState(adapter, port, ASSOC_IDLE, e->MsgType);
    MlmeStaConfirm(adapter, port, CNTL_MSG_ASSOC_CONFIRM, MLME_STATUS_TIMEOUT);
}

// A deauthentication is not answered, so this expiry is the normal end of leaving and is confirmed
// as success.
void MlmeAssocDisassocTimeoutAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    SetState(adapter, port, ASSOC_IDLE, e->MsgType);
    MlmeStaConfirm(adapter, port, CNTL_MSG_DISASSOC_CONFIRM, MLME_STATUS_SUCCESS);
}

// A request that arrives during a wait ends that wait and is itself refused; it is not kept for
// later. Going idle advances the attempt number, so the timer of the abandoned request finds
// nothing to do.
static void InvalidState(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e, ULONG confirm) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    DBG_WARN(DBG_COMP_CONNECT, "port %u: %s while %s", (unsigned)port->PortNumber,
             MlmeMessageName(ASSOC_STATE_MACHINE, e->MsgType),
             MlmeStateName(ASSOC_STATE_MACHINE, port->Mlme.AssocMachine.CurrState));
    SetState(adapter, port, ASSOC_IDLE, e->MsgType);
    MlmeStaConfirm(adapter, port, confirm, MLME_STATUS_REFUSED);
}
// The machine's own retry arrives while it still waits: the wait ends and
// the request goes out again (a retry of an attempt that is over is dropped).
static BOOLEAN RunOwnRetry(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    // FALSE means the message is not the machine's own retry during a wait, and the caller refuses
    // it as an invalid request. TRUE means it was dealt with here, including a stale one that was
    // dropped.
    if (port == NULL || e->MsgLen != kRetryMsgLen || port->Mlme.AssocMachine.CurrState != ASSOC_WAIT_RSP) {
        return FALSE;
    }
    LONG attempt = 0;
    MemoryCopy(&attempt, e->Msg + sizeof(MLME_ASSOC_REQUEST), sizeof attempt);
    if (attempt != ReadNoFence(&port->Mlme.Sta.AssocAttempt)) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: stale association retry dropped", (unsigned)port->PortNumber);
        return TRUE;
    }
    SetState(adapter, port, ASSOC_IDLE, e->MsgType);
    // Going idle has just advanced the attempt number, so the copy in the message must follow. A
    // retry carrying 7 matches 7, the number becomes 8, and without the new copy
    // MlmeAssocReqAction would drop the retry as stale.
    attempt = ReadNoFence(&port->Mlme.Sta.AssocAttempt);
    MemoryCopy(e->Msg + sizeof(MLME_ASSOC_REQUEST), &attempt, sizeof attempt);
    port->Mlme.CntlMachine.CurrState = 6;   // the control machine waits for the association
    MlmeAssocReqAction(adapter, e);
    return TRUE;
}
void MlmeAssocInvalidStateAssocReq(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    if (RunOwnRetry(adapter, e)) return;
    InvalidState(adapter, e, CNTL_MSG_ASSOC_CONFIRM);
}
void MlmeAssocInvalidStateReassocReq(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    if (RunOwnRetry(adapter, e)) return;
    InvalidState(adapter, e, CNTL_MSG_REASSOC_CONFIRM);
}
void MlmeAssocInvalidStateDisassocReq(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    InvalidState(adapter, e, CNTL_MSG_DISASSOC_CONFIRM);
}

// ---- disassociation --------------------------------------------------------------------------------------
static PUCHAR BuildLeaveFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, const UCHAR* addr,
                              USHORT reason, PULONG length) {
    // Builds a 26-byte frame, the header and the reason code, with `addr` as both receiver and
    // BSSID. It returns NULL without memory. The caller must pass the buffer on to
    // MlmeSendMgmtFrame or free it.
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(120, __LINE__), &frame))) return NULL;
    HEADER_802_11 hdr;
    MgntFrameHeaderInit(adapter, port, &hdr, subtype, 0, addr, addr);
    MemoryCopy(frame, &hdr, sizeof hdr);
    PutLe16(frame + sizeof hdr, reason);
    *length = sizeof hdr + 2;
    return frame;
}

void MlmeAssocDisassocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    if (e->MsgLen < sizeof(MLME_DISASSOC_REQUEST)) {
        DBG_ERROR(DBG_COMP_CONNECT, "port %u: disassociation request of %u bytes", (unsigned)port->PortNumber,
                  (unsigned)e->MsgLen);
        return;
    }
    MLME_DISASSOC_REQUEST req;
    MemoryCopy(&req, e->Msg, sizeof req);
    ULONG length = 0;
    // The frame sent is a deauthentication, although the message is a disassociation request. It
    // is built before anything is cancelled, so a lack of memory leads straight to idle and a
    // failure confirm.
    PUCHAR frame = BuildLeaveFrame(adapter, port, MGMT_SUBTYPE_DEAUTH, req.Addr, req.Reason, &length);
    if (frame == NULL) {
        SetState(adapter, port, ASSOC_IDLE, e->MsgType);
        MlmeStaConfirm(adapter, port, CNTL_MSG_DISASSOC_CONFIRM, MLME_STATUS_NO_MEMORY);
        return;
    }
    CancelTimer(port, MLME_TIMER_DISASSOC_TIMEOUT);
    if (adapter->Mlme.Assoc.PmksaCachingSwitch && port->Mlme.Sta.SaeTestCase) adapter->Mlme.Assoc.PmksaCachingUsed = 1;
    DBG_INFO(DBG_COMP_CONNECT, "port %u: deauthentication, reason %u", (unsigned)port->PortNumber,
             (unsigned)req.Reason);
    // Serving two channels, the frame waits until the port's BSS is present.
    if (ReadUCharAcquire(&adapter->MultiChannel.Active) == 1) MultiChannelWaitForChannelGrant(adapter, port);
    (void)MlmeSendMgmtFrame(adapter, frame, length);
    // The state must be set before the timer starts. With a delay of 0 the callback may run at
    // once, and it posts its message only if the mirror already shows DISASSOC_WAIT_RSP.
    SetState(adapter, port, DISASSOC_WAIT_RSP, e->MsgType);
    PlatformSetTimer(port, PortTimer(port, MLME_TIMER_DISASSOC_TIMEOUT), 0);
}

void MlmeAssocDisassocForPowerChange(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    // Sends a disassociation and a deauthentication back to back. On success it leaves the state
    // alone, starts no timer and sends no confirm.
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL || e->MsgLen < sizeof(MLME_DISASSOC_REQUEST)) return;
    MLME_DISASSOC_REQUEST req;
    MemoryCopy(&req, e->Msg, sizeof req);
    ULONG l1 = 0, l2 = 0;
    PUCHAR f1 = BuildLeaveFrame(adapter, port, MGMT_SUBTYPE_DISASSOC, req.Addr, req.Reason, &l1);
    PUCHAR f2 = f1 != NULL ? BuildLeaveFrame(adapter, port, MGMT_SUBTYPE_DEAUTH, req.Addr, req.Reason, &l2) : NULL;
    // Both frames are built before the first one is sent, so a lack of memory means that neither
    // goes out. The first buffer is still owned here and has to be freed.
    if (f2 == NULL) {
        if (f1 != NULL) MlmeFreeMemory(adapter, f1);
        SetState(adapter, port, ASSOC_IDLE, e->MsgType);
        MlmeStaConfirm(adapter, port, CNTL_MSG_DISASSOC_CONFIRM, MLME_STATUS_NO_MEMORY);
        return;
    }
    (void)MlmeSendMgmtFrame(adapter, f1, l1);
    (void)MlmeSendMgmtFrame(adapter, f2, l2);
}

BOOLEAN PeerDisassocSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           PUCHAR addr2, PUSHORT reason) {
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    FW_READER r;
    FwReaderInit(&r, frame, length);
    UCHAR addr1 = 0;
    // 26 bytes are the header and the reason code. Byte 4 is the first of the receiver address,
    // whose lowest bit marks a group address, and the sender's address starts at 10.
    if (length < 26 || !FwReaderU8At(&r, 4, &addr1) || !FwReaderBytesAt(&r, 10, addr2, 6) ||
        !FwReaderU16At(&r, 24, reason)) {
        ac->DisassocDrops++;
        DBG_WARN(DBG_COMP_CONNECT, "disassociation/deauthentication of %u bytes: too short", (unsigned)length);
        return FALSE;
    }
    // A group-addressed frame is accepted only while management frame protection is in force;
    // without it the frame is counted as a drop.
    if ((addr1 & 0x01) != 0 && !MlmeStaPmfInForce(adapter, port)) {
        ac->DisassocDrops++;
        DBG_WARN(DBG_COMP_CONNECT, "group-addressed disassociation/deauthentication without PMF ignored");
        return FALSE;
    }
    return TRUE;
}

void MlmeAssocPeerDisassocAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    UCHAR addr2[6];
    USHORT reason = 0;
    if (!PeerDisassocSanity(adapter, port, e->Msg, e->MsgLen, addr2, &reason)) return;
    if (port->PortType == PORT_TYPE_STATION) {
        if (ac->PmkidCache.Count != 0) {
            MemoryZero(&ac->PmkidCache, sizeof ac->PmkidCache);
            MemoryZero(sta->AssocParamsBssid, sizeof sta->AssocParamsBssid);
        }
        MemoryCopy(sta->AssocParamsBssid, sta->Bssid, 6);
        ac->AssocParamsWanted = 1;
    }
    // The link goes down only when the port is connected and the sender is its own access point.
    // Otherwise the state stays as it is, so a pending association goes on.
    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0 || !MemoryEqual(addr2, sta->Bssid, 6)) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: disassociation not from our access point ignored",
                 (unsigned)port->PortNumber);
        return;
    }
    ac->AssocPhase = 1;
    KeQuerySystemTime(&ac->AssocPhaseTime);
    const BOOLEAN wps = port->Mlme.WpsState != 0;
    if (!wps && sta->WpsDone == 0) sta->WpsRestart = 1;
    // The second guard byte is held during the link-down call, so the call is not entered again
    // from within itself. If either byte is already set, the link-down is skipped, but the state
    // change and the indication still follow.
    if (port->PortType == PORT_TYPE_STATION && sta->LinkDownGuard[0] == 0 && sta->LinkDownGuard[1] == 0) {
        sta->LinkDownGuard[1] = 1;
        MlmeCntLinkDown(port, 1);
        sta->LinkDownGuard[1] = 0;
    }
    SetState(adapter, port, ASSOC_IDLE, e->MsgType);
    KeQuerySystemTime(&ac->LastDisassocTime);
    PlatformIndicateDisassociation(adapter, port, addr2, 0x20000u, reason);
}

// ---- timers -------------------------------------------------------------------------------------------
static PPORT_BLOCK TimerPort(PVOID context) {
    // The common check of the timer callbacks: NULL, which makes them return at once, when the
    // context is incomplete or the adapter is halting, restarting or removed.
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return NULL;
    if (AdapterFlagTest(port->Adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_RESTARTING | ADAPTER_FLAG_SURPRISE_REMOVED)) {
        return NULL;
    }
    return port;
}

void KQ_API MlmeAssocTimeoutTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    // Runs as a timer callback, so it only posts messages and leaves the state change to the
    // machine's handlers. It queues either a retry or, once the retries are used up, the final
    // timeout.
    PPORT_BLOCK port = TimerPort(context);
    if (port == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    // A timer that outlived its wait (the port was reset, a response came
    // first) has nothing to retry.
    if (ReadNoFence(&sta->AssocStateMirror) != (LONG)ASSOC_WAIT_RSP) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: association timer after the wait ended ignored", (unsigned)port->PortNumber);
        return;
    }
    // The number read here travels with the message. If the wait ends before the message is
    // handled, the handler sees a different number and drops it.
    const LONG attempt = ReadNoFence(&sta->AssocAttempt);
    if (ac->RetryCount < kMaxRetries) {
        ac->RetryCount++;
        ac->AssocPhase = 2;
        UCHAR body[kRetryMsgLen];
        MLME_ASSOC_REQUEST req;
        // The request is made anew from the join record and waits kRetryTimeoutMs, whatever the
        // first request used.
        MlmeCntAssocReqParamFill(adapter, &req, adapter->Connect.Join.Bssid, adapter->Connect.Join.CapabilityInfo,
                                 kRetryTimeoutMs, adapter->Mlme.ListenInterval);
        // The retry carries the attempt it continues; the MLME thread ends
        // the wait and sends it (the machine's state is not touched here).
        MemoryCopy(body, &req, sizeof req);
        // The four extra bytes give the message the length by which MlmeAssocReqAction and
        // RunOwnRetry recognise a retry.
        MemoryCopy(body + sizeof req, &attempt, sizeof attempt);
        const BOOLEAN reassoc = MlmeCntlWantsReassoc(port);
        (void)MlmeEnqueue(adapter, port, ASSOC_STATE_MACHINE, reassoc ? MT2_MLME_REASSOC_REQ : MT2_MLME_ASSOC_REQ,
                          sizeof body, body);
    } else {
        (void)MlmeEnqueue(adapter, port, ASSOC_STATE_MACHINE, MT2_ASSOC_TIMEOUT, sizeof attempt, &attempt);
    }
}

// Nothing to do on expiry: MlmeAssocReqAction arms the association timer for reassociations as
// well.
void KQ_API MlmeAssocReAssocTimeoutTimerCallback(PVOID, PVOID, PVOID, PVOID) {}

void KQ_API MlmeAssocDisAssocTimeoutTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = TimerPort(context);
    if (port == NULL) return;
    // This message carries no attempt number; the mirror alone shows whether the machine is still
    // leaving.
    if (ReadNoFence(&port->Mlme.Sta.AssocStateMirror) != (LONG)DISASSOC_WAIT_RSP) return;
    (void)MlmeEnqueue(port->Adapter, port, ASSOC_STATE_MACHINE, MT2_DISASSOC_TIMEOUT, 0, NULL);
}

void KQ_API MlmeAssocConnectionCompleteTimeoutTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = TimerPort(context);
    if (port == NULL) return;
    PlatformIndicateResetAllStatus(port->Adapter, port);
    // A fast transition that did not complete in time is no longer marked as in progress.
    if (port->Conn.FtFlag && port->Conn.FtProgress[0]) port->Conn.FtProgress[0] = 0;
}

void KQ_API MlmeAssocConnectionStartTimeoutTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = TimerPort(context);
    if (port == NULL) return;
    PlatformIndicateResetAllStatus(port->Adapter, port);
}

// ---- the table --------------------------------------------------------------------------------------------
void MlmeAssocStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE sm, PSTATE_MACHINE_FUNC* table) {
    // Must come first: it gives each pair of state and message the Drop action, and the lines
    // below replace it for the pairs that are handled. A response that arrives after the wait has
    // ended is therefore dropped.
    StateMachineInit(sm, table, ASSOC_NR_STATE, ASSOC_NR_MSG, Drop, ASSOC_IDLE, 0);
    StateMachineSetNames(sm, ASSOC_STATE_MACHINE, MlmeMachineNames(ASSOC_STATE_MACHINE));
    StateMachineSetAction(sm, ASSOC_IDLE, MT2_MLME_ASSOC_REQ, MlmeAssocReqAction);
    StateMachineSetAction(sm, ASSOC_IDLE, MT2_MLME_REASSOC_REQ, MlmeAssocReqAction);
    StateMachineSetAction(sm, ASSOC_IDLE, MT2_MLME_DISASSOC_REQ, MlmeAssocDisassocReqAction);
    StateMachineSetAction(sm, ASSOC_IDLE, MT2_PEER_DISASSOC_REQ, MlmeAssocPeerDisassocAction);
    // A request during this wait may be the machine's own retry, which the handler sends; any
    // other is refused.
    StateMachineSetAction(sm, ASSOC_WAIT_RSP, MT2_MLME_ASSOC_REQ, MlmeAssocInvalidStateAssocReq);
    StateMachineSetAction(sm, ASSOC_WAIT_RSP, MT2_MLME_REASSOC_REQ, MlmeAssocInvalidStateReassocReq);
    StateMachineSetAction(sm, ASSOC_WAIT_RSP, MT2_MLME_DISASSOC_REQ, MlmeAssocInvalidStateDisassocReq);
    StateMachineSetAction(sm, ASSOC_WAIT_RSP, MT2_PEER_DISASSOC_REQ, MlmeAssocPeerDisassocAction);
    // Both kinds of response share one handler, since both requests wait in ASSOC_WAIT_RSP.
    StateMachineSetAction(sm, ASSOC_WAIT_RSP, MT2_PEER_ASSOC_RSP, MlmeAssocPeerAssocRspAction);
    StateMachineSetAction(sm, ASSOC_WAIT_RSP, MT2_PEER_REASSOC_RSP, MlmeAssocPeerAssocRspAction);
    StateMachineSetAction(sm, ASSOC_WAIT_RSP, MT2_ASSOC_TIMEOUT, MlmeAssocTimeoutAction);
    StateMachineSetAction(sm, REASSOC_WAIT_RSP, MT2_PEER_DISASSOC_REQ, MlmeAssocPeerDisassocAction);
    // RunOwnRetry accepts a retry only in ASSOC_WAIT_RSP, so while the port is leaving each
    // association request is refused.
    StateMachineSetAction(sm, DISASSOC_WAIT_RSP, MT2_MLME_ASSOC_REQ, MlmeAssocInvalidStateAssocReq);
    StateMachineSetAction(sm, DISASSOC_WAIT_RSP, MT2_MLME_REASSOC_REQ, MlmeAssocInvalidStateReassocReq);
    StateMachineSetAction(sm, DISASSOC_WAIT_RSP, MT2_MLME_DISASSOC_REQ, MlmeAssocInvalidStateDisassocReq);
    StateMachineSetAction(sm, DISASSOC_WAIT_RSP, MT2_PEER_DISASSOC_REQ, MlmeAssocPeerDisassocAction);
    StateMachineSetAction(sm, DISASSOC_WAIT_RSP, MT2_DISASSOC_TIMEOUT, MlmeAssocDisassocTimeoutAction);
}
