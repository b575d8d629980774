// The receive-error check (see RecvCheck.h).
#include "Common/KqBase.h"

#include "Common/RecvCheck.h"
#include "Common/KqEndian.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/ap/ApMlme.h"
#include "Common/BlockAckReorder.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/mlme/Keys.h"
#include "Common/RecvDatapath.h"
#include "Common/WoWLAN.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

constexpr UCHAR kCipherWep40 = 1;
constexpr UCHAR kCipherWep104 = 2;
constexpr UCHAR kCipherTkip = 3;
constexpr UCHAR kCipherCcmp = 4;

void CountPhy(PPORT_BLOCK port, ULONG counter) {
    ULONG phy = port->Recv.CurrentPhy < RECV_PHY_RECORDS ? port->Recv.CurrentPhy : 0;
    port->Recv.Phy[phy][counter]++;
}

RECV_MAC_COUNTERS* MacSet(PPORT_BLOCK port, const RX_DESCRIPTOR* d) {
    return RXD_UNICAST_TO_ME(d) ? &port->Recv.Unicast : &port->Recv.Group;
}

// A ToDS frame on a station port, or a byte count past what the chip can
// receive: dropped.
BOOLEAN ShapeRefused(PPORT_BLOCK port, const RX_DESCRIPTOR* d, ULONG fc) {
    if ((fc & 0x0100u) != 0 && PortSubModeWhole(port) == PORT_SUBTYPE_STATION) {
        DBG_VERBOSE(DBG_COMP_RX, "ToDS frame on a station port: dropped");
        return TRUE;
    }
    if (RXD_BYTE_COUNT(d) > RX_MAX_BYTE_COUNT) {
        DBG_VERBOSE(DBG_COMP_RX, "receive byte count %u: dropped", (unsigned)RXD_BYTE_COUNT(d));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

NTSTATUS RecvCheckRxError(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d) {
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    if (d == NULL || header == NULL) {
        CountPhy(port, RECV_PHY_RECEIVED);
        return STATUS_UNSUCCESSFUL;
    }
    if (adapter->Recv.NetworkType == 3) {
        CountPhy(port, RECV_PHY_RECEIVED);
        return STATUS_SUCCESS;
    }
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    const BOOLEAN clean = (d->Dw2 & RXD_ANY_ERROR_MASK) == 0;
    if (!clean && RXD_FRAME_ERRORS(d) != 0) {
        if ((d->Dw2 >> 25) & 1u) MacSet(port, d)->WepUndecryptable++;
        DBG_VERBOSE(DBG_COMP_RX, "frame error bits 0x%x: dropped", (unsigned)RXD_FRAME_ERRORS(d));
        return STATUS_UNSUCCESSFUL;
    }
    // Frames of another BSS pass unchecked.  A frame from the distribution
    // system names its BSSID in address 2; its address 3 is the source
    // behind the access point, whose frames are checked like the access
    // point's own (a failed MIC or ICV must not reach the host).
    const UCHAR* frameBssid = (h->FrameControl & 0x0300u) == 0x0200u ? h->Addr2 : h->Addr3;
    if (!PortBssidIs(port, frameBssid)) return STATUS_SUCCESS;
    ULONG fc = h->FrameControl;
    // The error bits are looked at one by one only when the mask found one.
    ULONG m = clean ? 0 : RXD_ICV_ERROR(d) + 2 * RXD_TKIP_MIC_ERROR(d);
    ULONG c = clean ? 0 : RXD_DECRYPT_PROBLEM(d);
    if (m == 0) {
        CountPhy(port, RECV_PHY_RECEIVED);
        if (RXD_UNICAST_TO_ME(d)) {
            port->Recv.Unicast.Received++;
        } else if (!AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
            port->Recv.Group.Received++;
        }
    }
    if (!clean && RXD_FCS_ERROR(d)) {
        CountPhy(port, RECV_PHY_FCS_ERRORS);
        DBG_VERBOSE(DBG_COMP_RX, "FCS error: dropped");
        return STATUS_UNSUCCESSFUL;
    }
    if (ShapeRefused(port, d, fc)) return STATUS_UNSUCCESSFUL;
    BOOLEAN isProtected = (fc & 0x4000u) != 0;
    if (m != 0 || c != 0) {
        if (isProtected && ((fc >> 2) & 3u) == 2) MacSet(port, d)->WepUndecryptable++;
        ULONG cipher = port->Mlme.PairwiseCipher;
        if ((m != 0 && cipher == BSS_CIPHER_NONE) || (m == 2 && cipher == BSS_CIPHER_CCMP)) {
            DBG_VERBOSE(DBG_COMP_RX, "integrity error %u under cipher %u: dropped", (unsigned)m, (unsigned)cipher);
            return STATUS_UNSUCCESSFUL;
        }
        if (m == 0 && !isProtected) goto pass;
        BOOLEAN known = RXD_BSSID_INDEX(d) != RX_BSSID_INDEX_NONE;
        UCHAR keyIndex = (UCHAR)RXD_KEY_INDEX(d);
        if (m == 2 && known && !AdapterFlagTest(adapter, ADAPTER_FLAG_MIC_REPORT_OFF)) {
            PlatformIndicateMICFailure(adapter, port, h->Addr2, keyIndex, keyIndex != 0 ? TRUE : FALSE);
            MacSet(port, d)->TkipLocalMicFailures++;
            port->Recv.MicFailures++;
        } else if (known) {
            MacSet(port, d)->DecryptFailure++;
        }
        if (m == 0 && (port->Recv.HostDecryptPass == 3 || port->Recv.HostDecryptPass == 4) &&
            port->Recv.HostEncryption != 0) {
            goto pass;
        }
        if (RXD_ICV_ERROR(d)) {
            UCHAR slotCipher = PortKeySlotCipher(port, keyIndex);
            if (slotCipher == kCipherWep40 || slotCipher == kCipherWep104) {
                if (known) MacSet(port, d)->WepIcvErrors++;
            } else if (slotCipher == kCipherTkip) {
                MacSet(port, d)->TkipIcvErrors++;
            } else if (slotCipher == kCipherCcmp) {
                MacSet(port, d)->CcmpDecryptErrors++;
            }
        }
        DBG_VERBOSE(DBG_COMP_RX, "decryption error (m %u, c %u): dropped", (unsigned)m, (unsigned)c);
        return STATUS_UNSUCCESSFUL;
    }
pass:
    if (m == 0 && c == 0) MacSet(port, d)->DecryptSuccess++;
    return STATUS_SUCCESS;
}

// ---- data-frame checks -------------------------------------------------------------------------

const UCHAR g_RecvEapolLlc[RECV_LLC_SIZE] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

namespace {

constexpr USHORT kDupValid = 0x8000u;   // cache entries hold the number with this bit
constexpr ULONG kDupRowSize = 8;
constexpr UCHAR kSnapLikeDa[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

USHORT SeqOf(const HEADER_802_11* h) { return (USHORT)(h->SequenceControl >> 4); }
USHORT FragOf(const HEADER_802_11* h) { return (USHORT)(h->SequenceControl & 0xFu); }
BOOLEAN IsQosData(const HEADER_802_11* h) { return ((h->FrameControl >> 2) & 3u) == 2 && (h->FrameControl & 0x80u); }

}  // namespace

BOOLEAN RecvIsWellFormedEapol(const UCHAR* body, ULONG bodyLength) {
    if (body == NULL || bodyLength < RECV_LLC_SIZE + RECV_EAPOL_HEADER) return FALSE;
    if (!RecvIsEapolLlc(body)) return FALSE;
    ULONG eapolLength = ((ULONG)body[RECV_LLC_SIZE + 2] << 8) | body[RECV_LLC_SIZE + 3];
    return eapolLength <= bodyLength - RECV_LLC_SIZE - RECV_EAPOL_HEADER ? TRUE : FALSE;
}

BOOLEAN RecvCheckDuplicatePkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR d, PUCHAR header) {
    if (adapter == NULL || port == NULL || d == NULL || header == NULL) return FALSE;
    if (adapter->Recv.NetworkType == 3) return FALSE;
    PMAC_TABLE_ENTRY peer = MlmeSyncMacTabMatchedWlanIdx(port, (UCHAR)RXD_WLAN_INDEX(d));
    if (peer == NULL) return FALSE;
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    BOOLEAN qos = IsQosData(h);
    ULONG qosAt = (h->FrameControl & 0x0300u) == 0x0300u ? 30u : 24u;   // behind address 4 when there is one
    if (qos && (header[qosAt] & 0x80u)) return FALSE;   // A-MSDU subframes share a number
    ULONG row = qos ? (RXD_TID(d) & 7u) : 8u;
    // A unicast QoS data frame of a block-ack agreement goes through the
    // reorder window, which drops a number it has passed or holds already:
    // no second check here.  Frames that skip the window (group frames,
    // fragments, no-reorder, QoS null and non-QoS frames) are checked.
    if (qos && ((h->FrameControl >> 4) & 0xFu) != 12 && RXD_TID(d) < 8 && RXD_UNICAST_TO_ME(d) &&
        !RXD_NO_REORDER(d) && (h->SequenceControl & 0xFu) == 0 && (h->FrameControl & 0x0400u) == 0 &&
        adapter->Registry.Reorder != 0 && ReadUCharAcquire(&peer->BaRecIndex[row]) != 0) {
        return FALSE;
    }
    USHORT seq = (USHORT)(SeqOf(h) | kDupValid);
    USHORT* cache = &peer->DupCache[row * kDupRowSize];
    // Word by word, stopping at a match: the row's last word was stored by
    // the frame before, which a wide load of the whole row would wait for.
    BOOLEAN duplicate = FALSE;
    for (ULONG i = 0; i < kDupRowSize; i++) {
        if (cache[i] == seq) {
            duplicate = TRUE;
            break;
        }
    }
    if (!duplicate) {
        USHORT next = (USHORT)(peer->DupNext[row] % kDupRowSize);
        cache[next] = seq;
        peer->DupLast[row] = next;
        peer->DupNext[row] = (USHORT)((next + 1) % kDupRowSize);
    }
    USHORT frag = FragOf(h);
    if (frag != 0 && adapter->RxPool != NULL && frag != ReadUShortAcquire(&adapter->RxPool->Frag[SeqOf(h) % RX_FRAG_SLOTS].LastFrag)) {
        duplicate = FALSE;   // a following fragment of the same number
    }
    if (!port->Cfg.RxCheckDupFrame) return FALSE;
    if (duplicate) DBG_VERBOSE(DBG_COMP_RX, "duplicate: SN %u row %u", (unsigned)SeqOf(h), (unsigned)row);
    return duplicate;
}

BOOLEAN RecvCheckRxPktPnAllowed(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d,
                                ULONG64 pn, UCHAR tid) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(tid);
    if (port == NULL || header == NULL || d == NULL) return TRUE;
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    if ((h->FrameControl & 0x4000u) == 0) return TRUE;
    PMAC_TABLE_ENTRY peer = MlmeSyncMacTabMatchedBssid(port, h->Addr2);
    if (peer == NULL) return TRUE;
    // Every group frame the chip decrypted is judged (it comes here only
    // with the packet number its cipher carries; the counter starts at the
    // key's receive sequence count, see RecvCheckSeedGroupReplay), not only
    // those of a peer marked AES.
    if (peer->EncryptionState != 6 && peer->EncryptionState != 7 && RXD_SEC_MODE(d) == 0) return TRUE;
    ULONG key = RXD_KEY_INDEX(d);
    ULONG64 last = ReadULong64Acquire(&peer->GroupPn[key]);
    ULONG64 expected = last + 1 < 0xFFFFFFFFFFFFull ? last + 1 : 0;
    if (pn >= expected) {
        WriteULong64Release(&peer->GroupPn[key], pn);
        return TRUE;
    }
    DBG_INFO(DBG_COMP_RX, "group PN 0x%llx replayed (last 0x%llx, key %u): dropped", (unsigned long long)pn,
             (unsigned long long)last, (unsigned)key);
    return FALSE;
}

void RecvCheckSeedGroupReplay(struct _MAC_TABLE_ENTRY* peer, ULONG keyIndex, ULONG64 receiveSequence) {
    if (peer == NULL || keyIndex >= KQ_ARRAY_SIZE(peer->GroupPn)) return;
    WriteULong64Release(&peer->GroupPn[keyIndex], receiveSequence & 0xFFFFFFFFFFFFull);
}

void RecvCheckResetPeerReplay(struct _MAC_TABLE_ENTRY* peer) {
    if (peer == NULL) return;
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(peer->GroupPn); i++) WriteULong64Release(&peer->GroupPn[i], 0);
    for (ULONG i = 0; i < MAC_DUP_CACHE_SIZE; i++) peer->DupCache[i] = 0xFFFF;
    MemoryZero(peer->DupLast, sizeof(peer->DupLast));
    MemoryZero(peer->DupNext, sizeof(peer->DupNext));
}

BOOLEAN AmsduAttackDetection(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d,
                             PUCHAR subframe, ULONG bodyLength) {
    if (port == NULL || header == NULL || d == NULL) return TRUE;
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    PMAC_TABLE_ENTRY peer = MacTableLookup(adapter, port, h->Addr2);
    if (peer == NULL) {
        DBG_VERBOSE(DBG_COMP_RX, "A-MSDU from an unknown sender: dropped");
        return TRUE;
    }
    if (bodyLength <= 14 || subframe == NULL || ((d->Dw2 >> 23) & 1u) || RXD_CHECK_BYPASS(d)) return FALSE;
    ULONG slot = IsQosData(h) ? RXD_TID(d) : 16u;
    ULONG format = RXD_AMSDU_FORMAT(d);
    if (format == 0) {
        DBG_INFO(DBG_COMP_RX, "A-MSDU bit set on a frame the chip did not split: dropped");
        return TRUE;
    }
    USHORT seq = SeqOf(h);
    // A last subframe of a number not seen yet is an A-MSDU of one subframe:
    // it is judged as a first one.
    BOOLEAN lone = format == 1 && peer->AmsduCheckWord[slot] != seq;
    if (format == 3 || lone) {
        BOOLEAN bad = FALSE;
        if (h->FrameControl & 0x0200u) {
            bad = !MemoryEqual(subframe, port->OwnMacAddress, 6);
        } else if (h->FrameControl & 0x0100u) {
            bad = !MemoryEqual(subframe + 6, h->Addr2, 6);
        }
        // A first subframe whose destination reads as an LLC/SNAP header is
        // an ordinary frame whose A-MSDU bit was flipped in flight: its
        // "subframes" would be whatever the sender put in the payload.
        if (MemoryEqual(subframe, kSnapLikeDa, 6)) bad = TRUE;
        peer->AmsduCheckByte[slot] = (bad && !lone) ? 1 : 0;
        peer->AmsduCheckWord[slot] = lone ? 0xFFFF : seq;
        if (bad) DBG_INFO(DBG_COMP_RX, "A-MSDU SN %u: first subframe's address forged: dropped", (unsigned)seq);
        return bad;
    }
    BOOLEAN drop = peer->AmsduCheckByte[slot] == 1 && peer->AmsduCheckWord[slot] == seq;
    if (format == 1) {
        peer->AmsduCheckByte[slot] = 0;
        peer->AmsduCheckWord[slot] = 0xFFFF;
    }
    if (drop) DBG_VERBOSE(DBG_COMP_RX, "A-MSDU SN %u: subframe of a forged A-MSDU dropped", (unsigned)seq);
    return drop;
}

BOOLEAN DetectRxInvalidEAPOL(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d, PUCHAR llc,
                             ULONG bodyLength) {
    if (port == NULL || header == NULL || d == NULL) return TRUE;
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    // The sender's entry by the WLAN index the chip matched it to; by its
    // address only when the index names no entry or another one.
    PMAC_TABLE_ENTRY peer = MlmeSyncMacTabMatchedWlanIdx(port, (UCHAR)RXD_WLAN_INDEX(d));
    if (peer == NULL || !SameMacAddress(peer->Address, h->Addr2)) peer = MacTableLookup(adapter, port, h->Addr2);
    if (peer == NULL) {
        DBG_VERBOSE(DBG_COMP_RX, "data from an unknown sender: dropped");
        return TRUE;
    }
    if (bodyLength <= 14 || llc == NULL || RXD_CHECK_BYPASS(d)) return FALSE;
    USHORT etherType = (USHORT)((llc[6] << 8) | llc[7]);
    if (RXD_FRAGMENT(d) && FragOf(h) != 0) etherType = 0;
    BOOLEAN isProtected = (h->FrameControl & 0x4000u) != 0;
    BOOLEAN open = port->Defaults.AuthAlgorithm == 1;
    BOOLEAN host = port->Recv.HostEncryption != 0;
    switch (PortSubModeWhole(port)) {
    case PORT_SUBTYPE_SOFT_AP:
    case PORT_SUBTYPE_P2P_GO: {
        if (etherType == 0x888E) {
            if (PortBssidIs(port, h->Addr3)) return FALSE;
            PMAC_TABLE_ENTRY known = MacTableLookup(adapter, port, h->Addr3);
            if (known == NULL) return TRUE;
            return (host || open || known->KeyInstalled == 1) ? FALSE : TRUE;
        }
        return (host || open || isProtected) ? FALSE : TRUE;
    }
    case PORT_SUBTYPE_STATION: {
        if (etherType == 0x888E) return FALSE;
        if (host || open) return FALSE;
        PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
        if (ap == NULL || ap->KeyInstalled != 1 || !isProtected) {
            DBG_VERBOSE(DBG_COMP_RX, "frame before the keys or unprotected on a secured port: dropped");
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

namespace {

// The action of the first entry of the port's exemption list for the
// frame's EtherType and packet type (0: none).  The host replaces the list
// from its own thread, so the walk holds the port's lock.
KQ_NOINLINE USHORT ExemptionAction(PPORT_BLOCK port, const UCHAR* header, UCHAR extraOffset, BOOLEAN group) {
    USHORT action = 0;
    USHORT etherType;
    MemoryCopy(&etherType, header + extraOffset + 30, 2);
    USHORT packetType = group ? 2 : 1;
    NdisDprAcquireSpinLock(&port->ExemptionListLock);
    const UCHAR* list = port->PrivacyExemptionList;
    ULONG listLength = port->PrivacyExemptionListLength;
    if (list != NULL && listLength >= 4) {
        ULONG count = (ULONG)list[0] | ((ULONG)list[1] << 8) | ((ULONG)list[2] << 16) | ((ULONG)list[3] << 24);
        ULONG fits = (listLength - 4) / 6;
        if (count > fits) count = fits;
        for (ULONG i = 0; i < count; i++) {
            const UCHAR* e = list + 4 + i * 6;
            USHORT et, type;
            MemoryCopy(&et, e, 2);
            MemoryCopy(&type, e + 4, 2);
            if (et != etherType || (type != packetType && type != 3)) continue;
            MemoryCopy(&action, e + 2, 2);
            break;
        }
    }
    NdisDprReleaseSpinLock(&port->ExemptionListLock);
    return action;
}

// What an action of 1 or 2, or exclude-unencrypted, makes of the frame.
KQ_NOINLINE NTSTATUS ExemptionVerdict(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, UCHAR extraOffset,
                                      USHORT action) {
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    BOOLEAN isProtected = (h->FrameControl & 0x4000u) != 0;
    BOOLEAN group = (h->Addr1[0] & 1u) != 0;
    if (action == 1) return isProtected ? RECV_DROP_STATUS : STATUS_SUCCESS;
    if (action == 2) {
        if (MlmeInfoFindKeyMappingKey(adapter, port, h->Addr2) == 1 && !isProtected && !group &&
            adapter->Mlme.PortSecured == 1) {
            return MemoryEqual(header + 24 + extraOffset, g_RecvEapolLlc, RECV_LLC_SIZE) ? STATUS_SUCCESS
                                                                                      : RECV_DROP_STATUS;
        }
        return STATUS_SUCCESS;
    }
    if (port->Recv.ExcludeUnencrypted && !isProtected && FragOf(h) == 0 && (h->FrameControl & 0x0400u) == 0) {
        if (group) port->Recv.ExcludedGroup++;
        else port->Recv.ExcludedUnicast++;
        DBG_VERBOSE(DBG_COMP_RX, "unprotected frame excluded");
        return RECV_DROP_STATUS;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RecvCheckPrivacyExemption(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, ULONG bodyLength,
                                   PVOID unused, UCHAR extraOffset) {
    KQ_UNUSED(unused);
    if (port == NULL || header == NULL) return RECV_DROP_STATUS;
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    // The first entry for the frame's EtherType and packet type decides; the
    // EtherType is read only when the body holds it.  The list's pointer is
    // stored atomically: a port without a list (the usual case) is seen as
    // such without the lock.
    USHORT action = 0;
    if (bodyLength >= (ULONG)extraOffset + RECV_LLC_SIZE &&
        ReadPointerAcquire((PVOID const volatile*)&port->PrivacyExemptionList) != NULL) {
        action = ExemptionAction(port, header, extraOffset, (h->Addr1[0] & 1u) != 0);
    }
    if (action == 0 && !port->Recv.ExcludeUnencrypted) return STATUS_SUCCESS;
    return ExemptionVerdict(adapter, port, header, extraOffset, action);
}
