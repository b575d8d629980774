// The access point's association machine (machine 10): association and
// reassociation requests of clients, their disassociation, the driver's own
// disassociation of a client; the port's security elements and the checks
// of a client's RSN or WPA element against them.
#include "Common/KqBase.h"
#include "Common/ap/ApMlme.h"
#include "Common/FwCmdBuilder.h"
#include "Common/InternalCmd.h"
#include "Common/Xmit.h"
#include "Common/mlme/BaTable.h"
#include "Common/mlme/Keys.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/MlmeApFrames.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/PhyInfo.h"
#include "Common/p2p/P2pGo.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiApIndication.h"
#include "platform/wdi/WdiDatapath.h"

namespace {

// Takes a client from its association request to an answered and registered state, or removes it
// again. The state machine hands requests to ApAssocPeerAssocReqAction, which filters them, has
// APBuildAssociation fill the peer and the table entry, and then either answers at once or reports
// the request to the host. In the host case HostPending and DriverStatus in the peer carry the
// request over to ApAssocHostResponse. Both ways end with ApAssocSendAssocRspAction followed by
// ApAssocPostAssocProc, in that order, because the first can still change the status. The element
// checks compare against bodies that ApSetRsnIE must have built before.
const UCHAR kWpaOui[4] = {0x00, 0x50, 0xF2, 0x01};
// Compared with the first three bytes of a client's address; a match raises LegacyDevice from 1 to
// 2 in APBuildAssociation.
const UCHAR kLegacyPrefixes[5][3] = {
    {0x00, 0x09, 0xBF}, {0x00, 0x16, 0x56}, {0x00, 0x19, 0xFD}, {0x00, 0x1A, 0xE9}, {0x00, 0x1B, 0x7A}};

// Bit of the port's block-ack setting that opens the sessions of an HT
// client at its association.
const ULONG kBaPolicyAtAssoc = 0x10000u;

// One comparison covers modes 5 to 12: the cast wraps smaller modes to large values. Mode 12 gives
// 7 and passes, mode 4 gives 255 and fails.
BOOLEAN HtMode(const PORT_BLOCK* port) { return (UCHAR)(port->WirelessMode - 5) <= 7; }

// The range test relies on the mode values from AP_AUTH_WPA to AP_AUTH_RSNA_PSK being contiguous;
// the combined modes are tested on their own.
BOOLEAN RequiresRsn(ULONG mode) {
    return (mode >= AP_AUTH_WPA && mode <= AP_AUTH_RSNA_PSK) || mode == AP_AUTH_WPA_RSN || mode == AP_AUTH_WPA_RSN_PSK;
}

// Rates are in units of 500 kb/s and the top bit only marks a basic rate, so 0x8B is read as 11
// and gives index 2. Index 3 is the answer for 22 and also for an unknown rate or 0, so a request
// without rates lands there too.
UCHAR LegacyRateIndex(UCHAR rate) {
    switch (rate & 0x7F) {
    case 2: return 0;
    case 4: return 1;
    case 11: return 2;
    case 12: return 4;
    case 18: return 5;
    case 24: return 6;
    case 36: return 7;
    case 48: return 8;
    case 72: return 9;
    case 96: return 10;
    case 108: return 11;
    default: return 3;
    }
}

// Rate byte (top bit cleared) of each legacy rate index.
const UCHAR kLegacyRateBytes[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};

// A rate word of a legacy rate index: CCK below 4, else OFDM.
ULONG LegacyRateWord(PADAPTER_BLOCK adapter, UCHAR index) {
    ULONG w = 0;
    PhyCfgWriteMode(adapter, &w, index < 4 ? 0u : 1u);
    // OFDM rates count from 0 again: index 4 becomes MCS 0 and index 11 becomes MCS 7.
    PhyCfgWriteMcs(adapter, &w, index < 4 ? index : (ULONG)(index - 4));
    return w;
}

// The HT settings of a client the port serves with HT (`vht`: and VHT):
// the first rate word, the flags, the A-MPDU and power-save fields.
void ApplyHt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, PAP_PEER peer,
             const AP_ASSOC_REQ_INFO* info) {
    PAP_PORT_STATE ap = &port->Ap;
    const USHORT sta = ApRd16(info->HtCap);
    const USHORT own = port->HtCapabilityInfo[0];
    // Starts from the legacy rate word that APBuildAssociation stored just before, so fields not
    // rewritten below keep their legacy value.
    ULONG w = entry->Phy.DataRate;
    // Greenfield needs bit 4 in both capability words; otherwise mixed mode is used and the port
    // is marked as having a non-greenfield client.
    const BOOLEAN gf = (sta & 0x10u) != 0 && (own & 0x10u) != 0;
    PhyCfgWriteMode(adapter, &w, gf ? 3u : 2u);
    if (!gf) {
        ap->NonGfPresent = 1;
        ap->HtProtection |= 0x4u;
    }
    if (peer->HasVht) {
        // A VHT client starts from a fixed rate word; its capability body is stored but does not
        // influence the word here.
        PhyCfgWriteMcs(adapter, &w, 7);
        PhyCfgWriteStbc(adapter, &w, 0);
        PhyCfgWriteShortGi(adapter, &w, 1);
        PhyCfgWriteMode(adapter, &w, 4);
        PhyCfgWriteBw(adapter, &w, 2);
        PhyCfgWriteNss(adapter, &w, 1);
        entry->Phy.VhtPresent = 1;
        MemoryCopy(&entry->Phy.VhtCap, info->VhtCap, sizeof(VHT_CAP_BODY));
    } else {
        // Bit 1 is the client's 40 MHz support. The wide setting also needs a port that runs wider
        // than 20 MHz and is not held to 20 MHz. The short guard interval is then judged by bit 6,
        // in the 20 MHz case by bit 5, and both sides must have it.
        if ((sta & 0x2u) != 0 && port->Phy.Bandwidth != 0 && !port->Phy.Bw20Only) {
            PhyCfgWriteBw(adapter, &w, 1);
            PhyCfgWriteShortGi(adapter, &w, ((sta & own) & 0x40u) ? 1u : 0u);
        } else {
            PhyCfgWriteBw(adapter, &w, 0);
            PhyCfgWriteShortGi(adapter, &w, ((sta & own) & 0x20u) ? 1u : 0u);
            ap->Bw20Present = 1;
        }
        // The best MCS both sides receive, no better than the port's own rate word.
        LONG mcs = -1;
        // Walks down from MCS 23 and stops at the first one set in both bitmaps. MCS 15, for
        // example, is bit 7 of the second bitmap byte, which is HtCap[4] on the client's side
        // because the MCS set starts at offset 3.
        for (LONG m = 23; m >= 0 && mcs < 0; m--) {
            const UCHAR bit = (UCHAR)(1u << (m % 8));
            if ((port->Phy.DesiredMcs[m / 8] & bit) && (info->HtCap[3 + m / 8] & bit)) mcs = m;
        }
        const ULONG ownMcs = PhyCfgReadMcs(adapter, port->TxRate);
        // Without a common MCS the word keeps the value it came with. Otherwise the port's own MCS
        // is the ceiling: a common 15 with an own MCS of 7 gives 7, while an own value of 33 sets
        // no ceiling.
        if (mcs >= 0) {
            if (ownMcs != 33 && (ULONG)mcs > ownMcs) mcs = (LONG)ownMcs;
            PhyCfgWriteMcs(adapter, &w, (ULONG)mcs);
        }
    }
    // Sending with STBC takes a client that can receive it (bits 8-9) and a port that can transmit
    // it (bit 7).
    if ((sta & 0x300u) != 0 && (own & 0x80u) != 0) PhyCfgWriteStbc(adapter, &w, 1);
    const UCHAR ampdu = info->HtCap[2];
    // Low two bits are the length exponent, the next three the minimum spacing. A byte of 0x17
    // gives a size of 8 << 3 = 64 and a density of 5; spacings below 5 are raised to 5.
    const UCHAR spacing = (UCHAR)((ampdu >> 2) & 7u);
    entry->Phy.AmpduDensity = spacing < 5 ? 5 : spacing;
    entry->Phy.MaxAmpduSize = (UCHAR)(8u << (ampdu & 3u));
    // The buffer size is the second byte of the same setting whose bit 16 holds the policy tested
    // below.
    entry->BaBufferSize = (UCHAR)(port->Cfg.BaCapability >> 8);
    peer->SmPowerSave = (UCHAR)((sta >> 2) & 3u);
    peer->AmsduLong = (UCHAR)((sta >> 11) & 1u);
    // The extended capabilities follow 2 bytes of capability info, 1 A-MPDU byte and the 16-byte
    // MCS set, hence offset 19.
    entry->Phy.ExtHtCap = ApRd16(info->HtCap + 19);
    MemoryCopy(entry->HtMcsSet, info->HtCap + 3, sizeof entry->HtMcsSet);
    entry->Phy.DataRate = w;
    entry->Phy.LowestRate = w;
    // The old HT flags are cleared first, so a client that comes back with fewer capabilities does
    // not keep flags from its earlier association.
    ULONG flags = entry->FlagWord & ~(MAC_FLAG_HT_DELAYED_BA | MAC_FLAG_HT_SGI_20 | MAC_FLAG_HT_SGI_40 |
                                      MAC_FLAG_HT_TX_STBC | MAC_FLAG_HT_RX_STBC | MAC_FLAG_HT_HTC);
    if (own & 0x400u) flags |= MAC_FLAG_HT_DELAYED_BA;
    if (sta & 0x20u) flags |= MAC_FLAG_HT_SGI_20;
    if (sta & 0x40u) flags |= MAC_FLAG_HT_SGI_40;
    if (sta & 0x80u) flags |= MAC_FLAG_HT_TX_STBC;
    if (sta & 0x300u) flags |= MAC_FLAG_HT_RX_STBC;
    if (port->Phy.HtcOption && (entry->Phy.ExtHtCap & 0x800u)) flags |= MAC_FLAG_HT_HTC;
    entry->FlagWord = flags;
    // With the port's block-ack policy, a session for every TID of the
    // client's traffic (the table keeps 8 TIDs a peer), marked in its bitmap.
    if ((port->Cfg.BaCapability & kBaPolicyAtAssoc) != 0) {
        for (UCHAR tid = 0; tid < BA_TID_COUNT; tid++) {
            BATableInsertEntry(adapter, port, entry->WlanIndex, 0, 1, tid, entry->BaBufferSize, BA_ORI_WAIT_RESETUP,
                               0);
            // The index and the bitmap are read and changed under the block-ack lock. A TID whose
            // index is still 0 got no session and stays unmarked.
            NdisAcquireSpinLock(&port->Mlme.Ba.Lock);
            if (entry->BaOriIndex[tid] != 0) entry->BaRecTidBitmap |= (USHORT)(1u << tid);
            NdisReleaseSpinLock(&port->Mlme.Ba.Lock);
        }
    }
}

// One suite of a body: OUI (3 bytes) and type.
void Suite(PUCHAR* p, const UCHAR* oui, UCHAR type) {
    MemoryCopy(*p, oui, 3);
    (*p)[3] = type;
    *p += 4;
}

// A security element body (WPA when `wpa`), returns its length.
UCHAR BuildBody(PUCHAR out, BOOLEAN wpa, ULONG cipher, BOOLEAN psk) {
    // The suite types written below mean the same under both OUIs: 2 is TKIP and 4 is CCMP for
    // ciphers, 1 is 802.1X and 2 is PSK for key management.
    static const UCHAR ms[3] = {0x00, 0x50, 0xF2};
    static const UCHAR rsn[3] = {0x00, 0x0F, 0xAC};
    const UCHAR* oui = wpa ? ms : rsn;
    PUCHAR p = out;
    if (wpa) {
        // The WPA body begins with its OUI and type, which shifts each later field by 4 bytes
        // against the RSN body. The offset pairs in the check functions, such as 6 and 2, come
        // from this.
        MemoryCopy(p, kWpaOui, 4);
        p += 4;
    }
    *p++ = 1;
    *p++ = 0;
    // With both ciphers allowed the group suite is TKIP, since group frames must be readable by
    // clients that know only TKIP. The pairwise list has TKIP first and CCMP second;
    // ApCheckRsnPairwiseCipher depends on this order.
    if (cipher == AP_CIPHER_TKIP_CCMP) {
        Suite(&p, oui, 2);
        *p++ = 2;
        *p++ = 0;
        Suite(&p, oui, 2);
        Suite(&p, oui, 4);
    } else {
        // A cipher other than TKIP or the mixed one is announced as CCMP.
        UCHAR c = cipher == AP_CIPHER_TKIP ? 2 : 4;
        Suite(&p, oui, c);
        *p++ = 1;
        *p++ = 0;
        Suite(&p, oui, c);
    }
    *p++ = 1;
    *p++ = 0;
    Suite(&p, oui, psk ? 2 : 1);
    *p++ = 0;
    *p++ = 0;
    // The shortest body is RSN with one cipher, 2+4+2+4+2+4+2 = 20 bytes; the longest is WPA with
    // both, 28 bytes. The output area must have room for that.
    return (UCHAR)(p - out);
}

// The port's body that matches the station's element: WPA bodies live in
// the first area; RSN in the first for modes 6, 7 and in the second for
// the combined modes.
const UCHAR* PortBody(const PORT_BLOCK* port, BOOLEAN wpa, PUCHAR len) {
    const AP_PORT_STATE* ap = &port->Ap;
    BOOLEAN combined = ap->AuthMode == AP_AUTH_WPA_RSN || ap->AuthMode == AP_AUTH_WPA_RSN_PSK;
    // In a mode that is not combined, both kinds of element map to area 0, whichever kind of body
    // it holds. The length is 0 if the port has no body, so callers have to test it before
    // reading.
    ULONG area = (!wpa && combined) ? 1 : 0;
    *len = ap->RsnIeLen[area];
    return ap->RsnIe[area];
}

// Offset of the group suite in the station's element (from the element id)
// and in the port's body (from the body start).
ULONG GroupOffset(BOOLEAN wpa) { return wpa ? 8 : 4; }

// Compares one 4-byte suite. The two offsets have different origins: the element's counts its id
// and length bytes, the body's does not, so the same field lies 2 further in the element. An
// offset past either end is a mismatch, not a read. The caller must pass an element whose stated
// length is really present.
BOOLEAN SuiteMatches(const PORT_BLOCK* port, const UCHAR* el, ULONG elOff, ULONG bodyOff) {
    BOOLEAN wpa = el[0] == 221;
    ULONG elLen = (ULONG)el[1] + 2;
    if (elOff + 4 > elLen) return FALSE;
    UCHAR bodyLen = 0;
    const UCHAR* body = PortBody(port, wpa, &bodyLen);
    if (bodyOff + 4 > bodyLen) return FALSE;
    return MemoryEqual(el + elOff, body + bodyOff, 4);
}

// Pairwise suite count of the station's element at `countOff` (element
// offset): zero or more suites than the element holds is a malformed
// element.
BOOLEAN CountSane(const UCHAR* el, ULONG countOff) {
    ULONG elLen = (ULONG)el[1] + 2;
    // The count field itself must lie inside the element before it is read.
    if (countOff + 2 > elLen) return FALSE;
    ULONG count = ApRd16(el + countOff);
    // For an RSN element of 22 bytes in all with its count at 8, one suite needs 8 + 2 + 4 = 14
    // bytes and passes; four need 26 and fail. A 16-bit count times 4 cannot overflow the ULONG.
    return count != 0 && countOff + 2 + count * 4 <= elLen;
}

}  // namespace

// Rebuilds the port's security settings from nothing at each call. The areas filled here must stay
// in step with PortBody: a combined mode puts WPA in area 0 and RSN in area 1, a single mode uses
// area 0 alone.
void ApSetRsnIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG authMode, ULONG cipher) {
    KQ_UNUSED(adapter);
    PAP_PORT_STATE ap = &port->Ap;
    ap->AuthMode = authMode;
    ap->Cipher = cipher;
    // Matches the group suite that BuildBody writes for the mixed cipher.
    ap->GroupCipher = cipher == AP_CIPHER_TKIP_CCMP ? AP_CIPHER_TKIP : cipher;
    // An open network after a secured one keeps no element of the old one.
    MemoryZero(ap->RsnIe, sizeof ap->RsnIe);
    ap->RsnIeLen[0] = 0;
    ap->RsnIeLen[1] = 0;
    // Leaves after the clearing, so an unsecured port ends with both lengths at 0.
    if (!RequiresRsn(authMode)) return;
    BOOLEAN psk = authMode == AP_AUTH_WPA_PSK || authMode == AP_AUTH_RSNA_PSK || authMode == AP_AUTH_WPA_RSN_PSK;
    if (authMode == AP_AUTH_WPA || authMode == AP_AUTH_WPA_PSK || authMode == AP_AUTH_WPA_RSN ||
        authMode == AP_AUTH_WPA_RSN_PSK) {
        ap->RsnIeLen[0] = BuildBody(ap->RsnIe[0], TRUE, cipher, psk);
    }
    if (authMode == AP_AUTH_RSNA || authMode == AP_AUTH_RSNA_PSK) {
        ap->RsnIeLen[0] = BuildBody(ap->RsnIe[0], FALSE, cipher, psk);
    } else if (authMode == AP_AUTH_WPA_RSN || authMode == AP_AUTH_WPA_RSN_PSK) {
        ap->RsnIeLen[1] = BuildBody(ap->RsnIe[1], FALSE, cipher, psk);
    }
}

// Besides comparing the group suite, this settles which mode the client uses: a combined port mode
// is resolved by the element's id, so 221 under AP_AUTH_WPA_RSN_PSK gives AP_AUTH_WPA_PSK. The
// peer's mode is written even if the suite then mismatches.
BOOLEAN ApCheckRsnGroupCipher(PPORT_BLOCK port, const UCHAR* el, PAP_PEER peer) {
    BOOLEAN wpa = el[0] == 221;
    ULONG mode = port->Ap.AuthMode;
    if (mode == AP_AUTH_WPA_RSN) mode = wpa ? AP_AUTH_WPA : AP_AUTH_RSNA;
    if (mode == AP_AUTH_WPA_RSN_PSK) mode = wpa ? AP_AUTH_WPA_PSK : AP_AUTH_RSNA_PSK;
    peer->AuthMode = mode;
    // The port's group suite follows its version field (after the WPA OUI).
    if (!SuiteMatches(port, el, GroupOffset(wpa), wpa ? 6 : 2)) {
        DBG_WARN(DBG_COMP_AP, "element %u: group cipher mismatch", (unsigned)el[0]);
        return FALSE;
    }
    return TRUE;
}

// Looks at the first pairwise suite the client lists and records the cipher it stands for. The
// peer first gets the port's cipher, which a mixed port then narrows to TKIP or CCMP.
BOOLEAN ApCheckRsnPairwiseCipher(PPORT_BLOCK port, const UCHAR* el, PAP_PEER peer) {
    BOOLEAN wpa = el[0] == 221;
    peer->Cipher = port->Ap.Cipher;
    // In a WPA element the count follows 2 header bytes, 4 of OUI and type, 2 of version and 4 of
    // group suite, which makes 12; RSN lacks the OUI field and has it at 8.
    ULONG countOff = wpa ? 12 : 8;
    if (!CountSane(el, countOff)) {
        DBG_WARN(DBG_COMP_AP, "element %u: pairwise suite count %u does not fit", (unsigned)el[0],
                 (ULONG)el[1] + 2 >= countOff + 2 ? (unsigned)ApRd16(el + countOff) : 0u);
        return FALSE;
    }
    ULONG first = countOff + 2;
    // First pairwise suite in the port's body: 4+2+4+2 = 12 for WPA, 2+4+2 = 8 for RSN. The same
    // suite is at 14 or 10 in the element because of its header.
    ULONG bodyFirst = wpa ? 12 : 8;
    if (port->Ap.Cipher == AP_CIPHER_TKIP_CCMP) {
        if (SuiteMatches(port, el, first, bodyFirst)) {
            peer->Cipher = AP_CIPHER_TKIP;
            return TRUE;
        }
        // The second suite of a mixed body is CCMP, 4 bytes after TKIP.
        if (SuiteMatches(port, el, first, bodyFirst + 4)) {
            peer->Cipher = AP_CIPHER_CCMP;
            return TRUE;
        }
    } else if (SuiteMatches(port, el, first, bodyFirst)) {
        return TRUE;
    }
    DBG_WARN(DBG_COMP_AP, "element %u: pairwise cipher mismatch", (unsigned)el[0]);
    return FALSE;
}

// Expects an element that ApCheckRsnPairwiseCipher has accepted: the pairwise count is used here
// to find the key management list, and that function is where it is checked against the element's
// length.
BOOLEAN ApCheckRsnAkm(PPORT_BLOCK port, const UCHAR* el, PAP_PEER peer) {
    KQ_UNUSED(peer);
    BOOLEAN wpa = el[0] == 221;
    ULONG countOff = wpa ? 12 : 8;
    ULONG pairwise = ApRd16(el + countOff);
    // With one pairwise suite in an RSN element the key management count is at 8 + 2 + 4 = 14 and
    // its first suite at 16.
    ULONG akmCountOff = countOff + 2 + pairwise * 4;
    if (!CountSane(el, akmCountOff)) {
        DBG_WARN(DBG_COMP_AP, "element %u: AKM suite count does not fit", (unsigned)el[0]);
        return FALSE;
    }
    UCHAR bodyLen = 0;
    const UCHAR* body = PortBody(port, wpa, &bodyLen);
    ULONG bodyCountOff = wpa ? 10 : 6;
    if (bodyCountOff + 2 > bodyLen) return FALSE;
    // Skips the port's own pairwise list, whose length differs from the client's. An RSN body
    // gives 6+2+4+2 = 14 with one cipher and 18 with two.
    ULONG bodyAkm = bodyCountOff + 2 + (ULONG)ApRd16(body + bodyCountOff) * 4 + 2;
    if (!SuiteMatches(port, el, akmCountOff + 2, bodyAkm)) {
        DBG_WARN(DBG_COMP_AP, "element %u: AKM mismatch", (unsigned)el[0]);
        return FALSE;
    }
    return TRUE;
}

// Turns the peer's rate list into one bit per legacy rate index; rates outside the table are
// skipped. The list 0x82, 0x84, 12 sets bits 0, 1 and 4, which is 0x13. Rates and RateCount must
// be filled before the call.
void ApSetSupportedRateFlags(PMAC_TABLE_ENTRY entry) {
    if (entry == NULL || entry->Port == NULL) return;
    PAP_PEER peer = ApPeerOf(entry->Port, entry);
    peer->RateFlags = 0;
    for (ULONG i = 0; i < peer->RateCount && i < sizeof peer->Rates; i++) {
        for (ULONG n = 0; n < KQ_ARRAY_SIZE(kLegacyRateBytes); n++) {
            if ((peer->Rates[i] & 0x7F) == kLegacyRateBytes[n]) peer->RateFlags |= (USHORT)(1u << n);
        }
    }
}

void ApRejectRsnMismatch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, USHORT reason) {
    UCHAR addr[6];
    // The address is copied out because the entry that holds it is reset by the delete call. The
    // frame goes first, while the client still has its entry.
    MemoryCopy(addr, entry->Address, 6);
    ApSendReasonFrame(adapter, port, MGMT_SUBTYPE_DISASSOC, addr, reason);
    (void)MacTableDeleteAndResetEntry(adapter, port, entry->WlanIndex, addr, TRUE);
}

// Decides on a request and sets up the client's peer and entry. Returns an 802.11 status code, 0
// for acceptance; the AID is the entry's table index, and stays 0 if the request is refused before
// that point. A refusal further down leaves the fields written so far, and ApAssocPostAssocProc
// then resets the entry.
USHORT APBuildAssociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry,
                          const AP_ASSOC_REQ_INFO* info, PUSHORT aid) {
    UCHAR highest = 0;
    for (ULONG i = 0; i < info->RateCount; i++) {
        UCHAR r = (UCHAR)(info->Rates[i] & 0x7F);
        if (r > highest) highest = r;
    }
    UCHAR index = LegacyRateIndex(highest);
    *aid = 0;
    // A port restricted to 11g refuses clients whose best rate is not OFDM, one restricted to 11n
    // those without an HT element. Status 18 is the standard code for unsupported rates.
    if ((port->WirelessMode == PHY_11G && index < 4) || (port->WirelessMode == PHY_11N && info->HtCapLen == 0)) {
        return 18;
    }
    if (entry == NULL) return 1;
    PAP_PEER peer = ApPeerOf(port, entry);
    PAP_PORT_STATE ap = &port->Ap;
    BOOLEAN needRsn = RequiresRsn(ap->AuthMode);
    // Status 17 answers a client whose state does not allow association. State 2, which is set on
    // success below, is accepted as well, so a repeated request can pass.
    if (entry->AssocState != 1 && entry->AssocState != 2) return 17;
    *aid = entry->WlanIndex;
    peer->RsnIeLen = info->RsnIeLen;
    // Skips the id and length bytes: the peer keeps the body, and RsnIeLen counts only that.
    if (info->RsnIeLen != 0) MemoryCopy(peer->RsnIe, info->RsnIe + 2, info->RsnIeLen);
    // Index 0 is not a usable association ID, so such an entry is refused.
    if (*aid == 0) return 17;
    // The driver-run group owner lets a client in without a security element, since
    // ApAssocGoBuildAssociation takes such a client for one that will run WPS.
    BOOLEAN wpsGo = port->SubMode == PORT_SUBTYPE_P2P_GO && port->PortType != PORT_TYPE_P2P_GO;
    if (info->RsnIeLen == 0 && needRsn && !ap->WpsEnabled && !wpsGo) return 12;
    // While WPS is on, the peer is open at this stage whatever the port's mode. Without a security
    // element its cipher comes from the privacy bit (0x10) of the capability field.
    if (ap->WpsEnabled && (port->SubMode == PORT_SUBTYPE_SOFT_AP || port->PortType == PORT_TYPE_P2P_GO)) {
        peer->AuthMode = AP_AUTH_OPEN;
        if (info->RsnIeLen == 0) peer->Cipher = (info->Capability & 0x0010u) ? AP_CIPHER_WEP : 0;
    }
    if (!needRsn) {
        peer->AuthMode = ap->AuthMode;
        peer->Cipher = ap->Cipher;
    }
    entry->AssocState = 2;
    // Index 3 covers a best rate of 22 and unknown rates; such a client is marked as legacy and
    // starts lower, at index 1 (2 Mb/s).
    if (index == 3) {
        index = 1;
        peer->LegacyDevice = 1;
        for (ULONG i = 0; i < KQ_ARRAY_SIZE(kLegacyPrefixes); i++) {
            if (MemoryEqual(entry->Address, kLegacyPrefixes[i], 3)) peer->LegacyDevice = 2;
        }
    } else {
        peer->LegacyDevice = 0;
    }
    // The port's best usable rate bounds the client's (no bound while the
    // port has none computed).
    const UCHAR portMax = port->Phy.HighestUsableIndex != 0 ? port->Phy.HighestUsableIndex : 11;
    if (index > portMax) index = portMax;
    peer->MaxRateIndex = index;
    entry->LegacyRateIndex = index;
    // These legacy words are the starting point; for an HT client ApplyHt builds on DataRate and
    // replaces DataRate and LowestRate.
    entry->Phy.DataRate = LegacyRateWord(adapter, index);
    entry->Phy.HighestRate = entry->Phy.DataRate;
    entry->Phy.LowestRate = entry->Phy.DataRate;
    peer->Capability = info->Capability;
    if (peer->AuthMode == AP_AUTH_WPA_PSK) {
        peer->WpaState = 7;
    } else if (RequiresRsn(peer->AuthMode)) {
        peer->WpaState = 4;
    }
    peer->Wmm = info->Wmm;
    // U-APSD as the client's QoS info asks (bit 0 voice, 1 video, 2
    // background, 3 best effort; bits 5-6 the longest service period), when
    // the network offers it.
    entry->UapsdAc = 0;
    entry->UapsdMaxSp = 0;
    if (info->Wmm && port->Cfg.ApsdCapable == 1) {
        // Indexed by bits 5-6 of the QoS info. A byte of 0x6F asks for all four classes and gives
        // index 3, a service period of 6 frames; in the standard 0 means no limit.
        static const UCHAR kMaxSp[4] = {0, 2, 4, 6};
        UCHAR q = info->WmmQosInfo;
        entry->UapsdAc = (UCHAR)(((q & 0x1u) ? 1u << XMIT_QUEUE_VO : 0u) | ((q & 0x2u) ? 1u << XMIT_QUEUE_VI : 0u) |
                                 ((q & 0x4u) ? 1u << XMIT_QUEUE_BK : 0u) | ((q & 0x8u) ? 1u << XMIT_QUEUE_BE : 0u));
        entry->UapsdMaxSp = kMaxSp[(q >> 5) & 3u];
    }
    if (info->Wmm) {
        entry->FlagWord |= 1u;
    } else {
        entry->FlagWord &= ~1u;
    }
    peer->TervanValue = info->Tervan;
    // VHT is granted only on top of HT. Both marks must be set before ApplyHt, which chooses the
    // first rate by HasVht, and before the response frame, which is built from them.
    peer->HasHt = (HtMode(port) && info->HtCapLen != 0) ? 1 : 0;
    peer->HasVht = (peer->HasHt && info->VhtCapLen != 0 && port->Mlme.VhtEnabled) ? 1 : 0;
    // Cleared here because ApplyHt only ever sets it; a client that dropped VHT would otherwise
    // keep the mark.
    entry->Phy.VhtPresent = 0;
    if (peer->HasHt) {
        MemoryCopy(entry->Assoc.HtCapability, info->HtCap, 26);
        entry->Assoc.PhyTypeFlags |= MAC_PHY_TYPE_HT;
        ApplyHt(adapter, port, entry, peer, info);
    } else {
        ap->LegacyPresent = 1;
    }
    // Repeated after the HT settings, so the highest rate follows the word ApplyHt may have
    // stored.
    entry->Phy.HighestRate = entry->Phy.DataRate;
    entry->AuthMode = peer->AuthMode;
    entry->CipherAlgorithm = peer->Cipher;
    // Both updates come after the port's marks for legacy, non-greenfield and 20 MHz clients have
    // been set above.
    APUpdateCapabilityAndErpIe(adapter);
    APUpdateHtProtection(adapter);
    // The protection now counts this client: a re-authentication has none
    // to apply again for it.
    entry->ProtectionTrigger = 0;
    // A WEP client is served with the port's default key (the group owner
    // of a host-driven Wi-Fi Direct group keeps its own keys).
    const ULONG c = entry->CipherAlgorithm;
    if ((c == 1 || c == 5 || c == AP_CIPHER_WEP) && port->PortType != PORT_TYPE_P2P_GO) {
        UCHAR code = 0, length = 0;
        (void)PortKeyDefaultWepKey(port, &code, &length, entry->PairwiseKey);
        entry->PairwiseCipherCode = code;
        entry->PairwiseKeyLength = length;
    }
    return 0;
}

// Sends the response for the given status and, if the host was asked, sees that its task is
// completed. The status can come back changed: if no frame buffer is available it becomes 82, and
// the caller must pass that on to ApAssocPostAssocProc so the client is removed.
void ApAssocSendAssocRspAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, UCHAR reassoc,
                               PUSHORT status) {
    if (port == NULL || entry == NULL) {
        DBG_WARN(DBG_COMP_AP, "association response without a port or an entry");
        return;
    }
    PAP_PEER peer = ApPeerOf(port, entry);
    // The host's answer to a reported request completes its task with the
    // response that went out.
    BOOLEAN host = peer->HostPending != 0;
    // The mark is cleared before any exit below, so one request is not completed twice.
    peer->HostPending = 0;
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(603, __LINE__), &frame))) {
        *status = 82;
        // The host's task is completed with an error even though no response was built.
        if (host) WdiEventIndicationSendApAssociationResponseComplete(adapter, NULL, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // A refused client gets AID 0 in the frame; an accepted one gets its table index.
    ULONG len = 0;
    (void)MgntPktConstructAPAsscRspFrame(adapter, port, *status, *status == 0 ? entry->WlanIndex : 0,
                                         entry->Address, reassoc, peer->Wmm, peer->HasHt, peer->HasVht,
                                         peer->TervanValue,
                                         (UCHAR)(PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO &&
                                                 peer->P2pRequest),
                                         frame, &len);
    if (!host) {
        (void)MlmeSendMgmtFrame(adapter, frame, len);
        return;
    }
    // The host's task completes once the frame went (its transmit-done):
    // the host starts the client's key handshake on that completion, and
    // its first message must not reach the air before this response.
    WDI_AP_ASSOC_RSP_DONE done;
    WdiGeneratorSendApAssociationResponseComplete(adapter, port, entry->Address, reassoc, peer->AuthMode,
                                                  peer->Cipher, frame, len, &done);
    UCHAR statusId = KqGetCmdSeqNum(adapter, 3, 1);
    // The wait is registered before the frame is handed over, because the transmit-done may arrive
    // before the send call returns. The status id links the two.
    WdiApAssocRspAwaitTxDone(adapter, statusId, &done);
    NTSTATUS sent = NdisCommonHifMiniportMMRequest(adapter, frame, len, statusId);
    if (!NT_SUCCESS(sent)) {
        DBG_WARN(DBG_COMP_AP, "association response not sent: 0x%08x", (unsigned)sent);
        // After a failed send the completion is given here only if the wait could still be
        // cancelled, which keeps the host from getting two.
        if (WdiApAssocRspCancelWait(adapter, statusId, &done)) {
            WdiEventIndicationSendApAssociationResponseComplete(adapter, &done, sent);
        }
    }
}

// Last step of an association. A nonzero status removes the client, after which the caller must
// not rely on the entry; status 0 marks it associated and makes it known to the firmware and the
// host's data path.
void ApAssocPostAssocProc(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, USHORT status) {
    if (status != 0) {
        (void)KqCmdSendStaRecRemove(adapter, 0, entry->StaRecIndex, port->BssIndex);
        // The station record was removed first, as its index is read from the entry that is about
        // to be reset.
        UCHAR addr[6];
        MemoryCopy(addr, entry->Address, 6);
        (void)MacTableDeleteAndResetEntry(adapter, port, entry->WlanIndex, addr, TRUE);
        return;
    }
    // No 12-bit 802.11 sequence number equals 0xFFFF, so the slots start without a match.
    for (ULONG i = 0; i < 8; i++) entry->LastIndSeq[i] = 0xFFFF;
    PAP_PEER peer = ApPeerOf(port, entry);
    // From here on ApAssocPeerAssocReqAction ignores further requests of this client until the
    // state changes.
    peer->ConnState = AP_CONN_ASSOCIATED;
    peer->AgeoutCount = 0;
    (void)KqCmdSendStaRecUpdate(adapter, port, entry, NULL);
    // Every client is a peer of the host's data path, whoever runs the
    // group: without it the host never pulls the client's frames.
    UCHAR addr8[8] = {0};
    MemoryCopy(addr8, entry->Address, 6);
    WdiAddDatapathPeer(adapter, port, entry->WlanIndex, addr8);
    entry->DatapathPeerAdded = 1;
    DBG_INFO(DBG_COMP_AP, "port %u: %02x:%02x:%02x:%02x:%02x:%02x associated, AID %u", (unsigned)port->PortNumber,
             entry->Address[0], entry->Address[1], entry->Address[2], entry->Address[3], entry->Address[4],
             entry->Address[5], (unsigned)entry->WlanIndex);
}

// Handles both request kinds, told apart by the message type. Up to the check for an associated
// station a request that fails is dropped without a response; after that each outcome, refusal
// included, reaches the client or the host.
void ApAssocPeerAssocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port == NULL) return;
    BOOLEAN reassoc = e->MsgType == AP_ASSOC_PEER_REASSOC_REQ;
    AP_ASSOC_REQ_INFO info;
    if (!(reassoc ? ApSanityPeerReassocReqSanity(adapter, port, e->Msg, e->MsgLen, &info)
                  : ApSanityPeerAssocReqSanity(adapter, port, e->Msg, e->MsgLen, &info))) {
        DBG_INFO(DBG_COMP_AP, "port %u: association request refused by the sanity check", (unsigned)port->PortNumber);
        return;
    }
    PAP_PORT_STATE ap = &port->Ap;
    // The lengths are compared first, so the byte comparison covers a length both names share.
    if (info.SsidLen != ap->SsidLen || !MemoryEqual(info.Ssid, ap->Ssid, info.SsidLen)) {
        DBG_INFO(DBG_COMP_AP, "port %u: association request for another SSID", (unsigned)port->PortNumber);
        return;
    }
    if (!ApCheckAccessControlList(adapter, port, info.Addr)) return;
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, info.Addr);
    if (entry == NULL) {
        DBG_INFO(DBG_COMP_AP, "port %u: association request from a station that did not authenticate",
                 (unsigned)port->PortNumber);
        return;
    }
    PAP_PEER peer = ApPeerOf(port, entry);
    if (peer->ConnState == AP_CONN_ASSOCIATED) {
        DBG_INFO(DBG_COMP_AP, "port %u: association request from an associated station ignored",
                 (unsigned)port->PortNumber);
        return;
    }
    peer->DisassocIndicate = 0;
    peer->DisassocWord = 1;
    peer->RateCount = info.RateCount;
    peer->ListenInterval = info.ListenInterval;
    entry->ListenInterval = info.ListenInterval;
    // Zeroed so that a shorter list leaves no rates of an earlier request behind.
    MemoryZero(peer->Rates, sizeof peer->Rates);
    MemoryCopy(peer->Rates, info.Rates, info.RateCount);
    // Reads Rates and RateCount from the peer, so it has to follow the copy above.
    ApSetSupportedRateFlags(entry);
    peer->Reassoc = reassoc ? 1 : 0;
    peer->P2pRequest = info.P2pLen != 0 ? 1 : 0;
    // A new request replaces one the host has not answered yet.
    peer->HostPending = 0;
    USHORT aid = 0;
    USHORT status = APBuildAssociation(adapter, port, entry, &info, &aid);
    if (status == 0 && PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO) {
        // A group owner the host drives (its own port type), or the driver's own.
        const ULONG fixed = 24u + (reassoc ? 10u : 4u);
        // The elements start after the 24-byte header and the fixed fields: capability and listen
        // interval make 4 bytes, and a reassociation adds the 6-byte address of the current AP.
        // That is offset 28 or 34; a message that ends there has no elements.
        const UCHAR* elements = e->MsgLen > fixed ? e->Msg + fixed : NULL;
        const ULONG elementsLength = e->MsgLen > fixed ? e->MsgLen - fixed : 0;
        if (PortTypeWhole(port) == PORT_TYPE_P2P_GO) {
            P2pMsApAssocGoBuildAssociation(adapter, port, entry, info.RsnIeLen != 0 ? TRUE : FALSE, elements,
                                           elementsLength);
        } else {
            ApAssocGoBuildAssociation(adapter, port, entry, elements, elementsLength,
                                      info.RsnIeLen != 0 ? TRUE : FALSE);
        }
    } else if (status == 0 && PortSubModeWhole(port) == PORT_SUBTYPE_AP_BY_OPMODE) {
        APIndicateStaAssociation(adapter, port, entry->Address);
    }
    // The client's rates and MCS set as both sides share them, and its PHY
    // classes, for its station record.
    MlmeInfoSetSupportMCS(adapter, port, info.HtCapLen != 0 ? 0 : 1, entry, peer->Rates, peer->RateCount, NULL, 0,
                          info.HtCapLen != 0 ? info.HtCap : NULL, info.HtCapLen != 0 ? 1 : 0);
    UCHAR classes = 0;
    if (info.HtCapLen != 0) classes |= MAC_PHY_TYPE_HT;
    if (port->Mlme.VhtEnabled && info.VhtCapLen != 0 && peer->HasVht) classes |= MAC_PHY_TYPE_VHT;
    // Bits 0-3 of the bitmap are the CCK rates and bits 6-13 the OFDM rates.
    const USHORT bitmap = entry->Phy.RateBitmap;
    // Channels above 14 are in the 5 GHz band, where CCK is not used.
    if (port->Channel > 14) {
        if (bitmap & 0x3FC0u) classes |= MAC_PHY_TYPE_OFDM_5G;
    } else {
        if (bitmap & 0x3FC0u) classes |= MAC_PHY_TYPE_OFDM_2G;
        if (bitmap & 0x000Fu) classes |= MAC_PHY_TYPE_CCK;
    }
    entry->Assoc.PhyTypeFlags = classes;
    // The first class that applies wins, CCK before OFDM before HT: a client with CCK and OFDM
    // gets 0, one with OFDM on 5 GHz gets 75.
    entry->Assoc.RateClass = (classes & MAC_PHY_TYPE_CCK)                              ? 0
                             : (classes & (MAC_PHY_TYPE_OFDM_2G | MAC_PHY_TYPE_OFDM_5G)) ? 75
                             : (classes & MAC_PHY_TYPE_HT)                               ? 128
                                                                                         : 0;
    entry->Assoc.OfdmBand = (classes & MAC_PHY_TYPE_OFDM_2G) ? 1 : (classes & MAC_PHY_TYPE_OFDM_5G) ? 3 : 0;
    // Keeps the CCK and OFDM bits and clears the unused positions 4, 5, 14 and 15.
    entry->Phy.RateBitmap &= 0x3FCFu;
    // The station record carries the port's HT protection as this client
    // left it (bit 2: a non-greenfield client is present).
    entry->Assoc.PortByte = port->Ap.HtProtection;
    // The host decides for a soft AP or its own group owner port, except while WpsState is 5.
    // ApAssocGoBuildAssociation may have changed that state just above, so this test must stay
    // after it.
    BOOLEAN hostDriven = !(port->Mlme.WpsState == 5 ||
                           (port->SubMode != PORT_SUBTYPE_SOFT_AP && port->PortType != PORT_TYPE_P2P_GO));
    if (!hostDriven) {
        // The status is passed by address because a failed allocation changes it, and the next
        // call must act on the final value.
        ApAssocSendAssocRspAction(adapter, port, entry, peer->Reassoc, &status);
        ApAssocPostAssocProc(adapter, port, entry, status);
        if (status == 0) peer->DisassocIndicate = 1;
        return;
    }
    // The host decides on every request of its network, one the driver
    // refuses too; its acceptance cannot overrule the driver's refusal.
    peer->HostPending = 1;
    // HostPending and DriverStatus are stored before the host is told, since ApAssocHostResponse
    // rejects an answer that finds no pending request.
    peer->DriverStatus = status;
    // The host receives the request without its 24-byte header, starting at the fixed fields.
    WdiEventIndicationApAssociationRequestReceived(adapter, port, info.Addr, peer->Reassoc, e->Msg + 24,
                                                   e->MsgLen - 24);
}

// Finishes a request that was reported to the host. An acceptance takes the driver's own status:
// with 0 the client is associated, with 18 it is refused and the host gets STATUS_UNSUCCESSFUL. A
// refusal without a code uses 17, and returns success because the host's wish was carried out.
NTSTATUS ApAssocHostResponse(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, UCHAR accept,
                             USHORT status) {
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, addr);
    if (entry == NULL) return STATUS_INVALID_PARAMETER;
    PAP_PEER peer = ApPeerOf(port, entry);
    // An answer without an open request, such as a second one, is turned away before it changes
    // the client.
    if (!peer->HostPending) return STATUS_INVALID_DEVICE_STATE;
    // The response clears the pending mark and completes the host's task.
    USHORT s = accept ? peer->DriverStatus : (USHORT)(status != 0 ? status : 17);
    peer->DriverStatus = 0;
    ApAssocSendAssocRspAction(adapter, port, entry, peer->Reassoc, &s);
    // Uses the status after the send, which may have become 82, and is written before the next
    // call, which resets the entry on failure.
    peer->DisassocIndicate = (accept && s == 0) ? 1 : 0;
    ApAssocPostAssocProc(adapter, port, entry, s);
    return s == 0 ? STATUS_SUCCESS : (accept ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
}

void ApAssocPeerDisassocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port == NULL) return;
    UCHAR addr[6];
    USHORT reason = 0;
    if (!ApSanityPeerDisassocAndDeauthSanity(adapter, e->Msg, e->MsgLen, addr, &reason)) return;
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, addr);
    if (entry == NULL) {
        DBG_INFO(DBG_COMP_AP, "disassociation from a station without an entry");
        return;
    }
    if (e->Wcid > AP_MAX_WLAN_INDEX || entry->WlanIndex == 0) return;
    // The client's reason code is added to the base status. The reports come before ApRemovePeer,
    // as they still need the entry and its address.
    APPlatformIndicateDisassociationStatus(adapter, port, addr, AP_DISASSOC_STATUS_DISASSOC + reason);
    ApGoClientLeft(adapter, port, entry, addr);
    ApRemovePeer(adapter, port, entry);
}

// Sends the frame and nothing more; the client's table entry is not touched here.
void ApAssocMlmeDisassocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port == NULL || e->MsgLen < sizeof(AP_MLME_PEER_REQ)) return;
    AP_MLME_PEER_REQ req;
    MemoryCopy(&req, e->Msg, sizeof req);
    // With several channels in use the port's channel must be granted first, or the frame could go
    // out where the client is not listening.
    if (MultiChannelGetActiveByte(adapter) != 0) MultiChannelWaitForChannelGrant(adapter, port);
    ApSendReasonFrame(adapter, port, MGMT_SUBTYPE_DISASSOC, req.Addr, req.Reason);
}

// The machine has a single state, 0; what a client has reached is kept in its peer and entry.
// Messages without an action of their own fall to Drop.
void ApAssocStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table) {
    // Must come before the actions are set, since they replace the default given here.
    StateMachineInit(machine, table, AP_ASSOC_NR_STATE, AP_ASSOC_NR_MSG, Drop, 0, 0);
    StateMachineSetNames(machine, AP_ASSOC_STATE_MACHINE, MlmeMachineNames(AP_ASSOC_STATE_MACHINE));
    StateMachineSetAction(machine, 0, AP_ASSOC_MLME_DISASSOC_REQ, ApAssocMlmeDisassocReqAction);
    StateMachineSetAction(machine, 0, AP_ASSOC_PEER_DISASSOC_REQ, ApAssocPeerDisassocReqAction);
    StateMachineSetAction(machine, 0, AP_ASSOC_PEER_ASSOC_REQ, ApAssocPeerAssocReqAction);
    StateMachineSetAction(machine, 0, AP_ASSOC_PEER_REASSOC_REQ, ApAssocPeerAssocReqAction);
}
