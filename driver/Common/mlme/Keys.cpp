// Keys (see Keys.h).  Traces name indexes, ciphers and lengths, never key bytes.
#include "Common/KqBase.h"
#include "Common/mlme/Keys.h"

#include "Common/FwCmdBuilder.h"
#include "Common/RecvCheck.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BssIndex.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pMs.h"
#include "os/wdi_p2p_props.h"

// Takes keys from the host, keeps them in software and passes them to the firmware. MlmeInfoAddKey
// checks the record, fills the port's key slot and the peer entry, then calls MlmeInfoSetKeyToHw,
// which reads the slot back as a copy. SetKeyToHwFrom picks the station entries, and
// AsicAddRemoveKey and SendKeyRequest build the command. The slot lock guards the port's slots and
// its management slot, the adapter lock the adapter-wide keys; the two are not nested, and neither
// is held while a command runs. MlmeInfoWPARemoveAllKeys undoes the work at the end of a link.
static const UCHAR kZeroAddress[6] = {0, 0, 0, 0, 0, 0};
static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Reads a little-endian value byte by byte, so the record needs no alignment: 10 00 00 00 in hex
// gives 16. There is no bounds check here; callers compare the record length with the offset
// first.
static ULONG RecordU32(const UCHAR* record, ULONG offset) {
    return (ULONG)record[offset] | ((ULONG)record[offset + 1] << 8) | ((ULONG)record[offset + 2] << 16) |
           ((ULONG)record[offset + 3] << 24);
}

// NULL counts as a zero address, so callers can test an optional address without a check of their
// own.
static BOOLEAN IsZeroAddress(const UCHAR* a) { return a == NULL || MemoryEqual(a, kZeroAddress, 6) == 1; }

// A spin lock cannot be taken twice by the same thread, so CopySlot, CopyMgmtSlot and
// PortKeySlotCipher must not be called with it held.
static void SlotLock(PPORT_BLOCK port) KQ_ACQUIRE(port->Keys.SlotLock) { NdisAcquireSpinLock(&port->Keys.SlotLock); }
static void SlotUnlock(PPORT_BLOCK port) KQ_RELEASE(port->Keys.SlotLock) { NdisReleaseSpinLock(&port->Keys.SlotLock); }
// Guards the adapter's management slots, the current key index and the group key kept for wake
// offload.
static void AdapterKeysLock(PADAPTER_BLOCK adapter) KQ_ACQUIRE(adapter->Keys.Lock) {
    NdisAcquireSpinLock(&adapter->Keys.Lock);
}
static void AdapterKeysUnlock(PADAPTER_BLOCK adapter) KQ_RELEASE(adapter->Keys.Lock) {
    NdisReleaseSpinLock(&adapter->Keys.Lock);
}

// The management slot as a key record for the key command, copied under the
// slot lock (the caller wipes it).
static void CopyMgmtSlot(PPORT_BLOCK port, PORT_KEY_ENTRY* out) {
    // The management slot supplies only address, cipher, length and key; zeroing first keeps stack
    // contents out of the MIC keys and the remaining fields that SendKeyRequest or others may
    // read.
    MemoryZero(out, sizeof(*out));
    SlotLock(port);
    MemoryCopy(out->PeerAddress, port->Keys.MgmtSlot.PeerAddress, 6);
    out->CipherCode = port->Keys.MgmtSlot.CipherCode;
    out->KeyLength = port->Keys.MgmtSlot.KeyLength;
    MemoryCopy(out->Key, port->Keys.MgmtSlot.Key, 16);
    SlotUnlock(port);
}

// A copy of slot `keyIndex` taken under the slot lock (the caller wipes it).
static void CopySlot(PPORT_BLOCK port, ULONG keyIndex, PORT_KEY_ENTRY* out) {
    SlotLock(port);
    *out = port->Keys.Slot[keyIndex];
    SlotUnlock(port);
}

// An index out of range reads the same as an empty slot. The answer is a snapshot: the slot may
// change as soon as the lock is released.
UCHAR PortKeySlotCipher(PPORT_BLOCK port, ULONG keyIndex) {
    if (port == NULL || keyIndex >= KEY_SLOTS_PER_PORT) return KEY_CIPHER_NONE;
    SlotLock(port);
    UCHAR code = port->Keys.Slot[keyIndex].CipherCode;
    SlotUnlock(port);
    return code;
}

// On FALSE the caller's buffer is left untouched, so the result has to be checked before the MIC
// key is used.
BOOLEAN PortKeySlotTxMicKey(PPORT_BLOCK port, ULONG keyIndex, UCHAR micKey[8]) {
    if (port == NULL || micKey == NULL || keyIndex >= KEY_SLOTS_PER_PORT) return FALSE;
    BOOLEAN found = FALSE;
    SlotLock(port);
    const PORT_KEY_ENTRY* slot = &port->Keys.Slot[keyIndex];
    // TKIP, with the MIC in the chip (3) or in software (12).
    if ((slot->CipherCode == KEY_CIPHER_TKIP || slot->CipherCode == 12u) && slot->KeyLength != 0) {
        MemoryCopy(micKey, slot->TxMic, 8);
        found = TRUE;
    }
    SlotUnlock(port);
    return found;
}

BOOLEAN PortKeyDefaultWepKey(PPORT_BLOCK port, PUCHAR cipherCode, PUCHAR keyLength, UCHAR key[16]) {
    if (cipherCode == NULL || keyLength == NULL || key == NULL) return FALSE;
    *cipherCode = KEY_CIPHER_NONE;
    *keyLength = 0;
    // The outputs are cleared before the port is checked, so a caller that gets FALSE after
    // passing valid pointers sees no cipher, length 0 and a zero key.
    MemoryZero(key, 16);
    if (port == NULL) return FALSE;
    BOOLEAN found = FALSE;
    SlotLock(port);
    // The mask keeps the index within 0 to 3 whatever was stored: 5 would select slot 1.
    const PORT_KEY_ENTRY* slot = &port->Keys.Slot[port->Keys.DefaultKeyIndex.Load() & 3u];
    if ((slot->CipherCode == KEY_CIPHER_WEP40 || slot->CipherCode == KEY_CIPHER_WEP104) && slot->KeyLength != 0) {
        *cipherCode = slot->CipherCode;
        *keyLength = slot->KeyLength > 16 ? (UCHAR)16 : slot->KeyLength;
        // All 16 bytes are copied even for a 5-byte or 13-byte key. MlmeInfoAddKey zeroes the slot
        // before filling it, so the bytes past the key length are 0.
        MemoryCopy(key, slot->Key, 16);
        found = TRUE;
    }
    SlotUnlock(port);
    return found;
}

static NTSTATUS InstallMgmtKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR keyIndex, UCHAR add);

// The CCMP key of index 4 or 5 and every BIP key go to the adapter's
// management key slot of their index.
static NTSTATUS StoreMgmtKey(PADAPTER_BLOCK adapter, ULONG index, const UCHAR* record, const UCHAR* key,
                             ULONG keyLength) {
    // The check comes before the subtraction below, which would otherwise wrap or index past the
    // management slots.
    if (index < KEY_MGMT_FIRST_INDEX || index >= KEY_MGMT_FIRST_INDEX + KEY_MGMT_SLOTS) {
        DBG_WARN(DBG_COMP_CONNECT, "management key index %u: no such slot", (unsigned)index);
        return NDIS_STATUS_INVALID_DATA;
    }
    AdapterKeysLock(adapter);
    ADAPTER_MGMT_KEY* slot = &adapter->Keys.Mgmt[index - KEY_MGMT_FIRST_INDEX];
    MemoryZero(slot, sizeof(*slot));
    // The first six bytes of the record are its receive sequence count, kept next to the key.
    MemoryCopy(slot->Value, record, 6);
    MemoryCopy(slot->Key, key, keyLength);
    adapter->Keys.CurrentKeyIndex = (UCHAR)index;
    AdapterKeysUnlock(adapter);
    return STATUS_SUCCESS;
}

// The order matters: the entry is looked up and the record checked before any slot changes, the
// slot is filled before the firmware call because that call reads the key from the slot, and the
// ready flags follow only once the firmware has not refused the key. Management keys leave early
// through StoreMgmtKey. The record is needed for a removal too.
NTSTATUS MlmeInfoAddKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, ULONG keyIndex,
                        ULONG cipher, ULONG length, const UCHAR* keyRecord, UCHAR remove, UCHAR pairwise) {
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    if (adapter == NULL || keyRecord == NULL) return NDIS_STATUS_INVALID_DATA;
    const UCHAR* address = (peerAddress != NULL) ? peerAddress : kZeroAddress;
    port->Keys.LastKeyIndex = (UCHAR)keyIndex;

    PMAC_TABLE_ENTRY entry = NULL;
    // A zero address or a clear pairwise flag selects the group entry; otherwise the address must
    // match a known peer.
    BOOLEAN groupEntry = IsZeroAddress(address) || pairwise == 0;
    if (groupEntry) {
        UCHAR wlan = MlmeSyncGetWlanIdxByRoleType(port, MAC_ROLE_GROUP);
        entry = (wlan != MAC_TABLE_INVALID_WLAN) ? MlmeSyncMacTabMatchedWlanIdx(port, wlan) : NULL;
    } else {
        entry = MlmeSyncMacTabMatchedBssid(port, address);
    }
    if (entry == NULL) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u key %u: no %s entry", (unsigned)port->PortNumber, (unsigned)keyIndex,
                 groupEntry ? "group" : "peer");
        return NDIS_STATUS_INVALID_DATA;
    }

    UCHAR code = KEY_CIPHER_NONE;
    ULONG stored = 0;          // bytes of key material kept
    const UCHAR* key = keyRecord;
    const UCHAR* txMic = NULL;
    const UCHAR* rxMic = NULL;
    switch (cipher) {
    case WDI_CIPHER_WEP40:
    case WDI_CIPHER_WEP104:
    case WDI_CIPHER_WEP:
        // The length picks the cipher code and the named cipher must agree: the generic WEP cipher
        // takes 5 or 13 bytes, while WEP40 with 13 bytes is refused. A WEP record is the bare key,
        // with no header in front.
        if (length == 5 && cipher != WDI_CIPHER_WEP104) {
            code = KEY_CIPHER_WEP40;
        } else if (length == 13 && cipher != WDI_CIPHER_WEP40) {
            code = KEY_CIPHER_WEP104;
        } else {
            DBG_WARN(DBG_COMP_CONNECT, "WEP key (cipher 0x%x) of %u bytes refused", (unsigned)cipher, (unsigned)length);
            return NDIS_STATUS_INVALID_DATA;
        }
        stored = length;
        break;
    case WDI_CIPHER_TKIP: {
        // The size check must come before the reads below, which use fixed offsets into the
        // record.
        if (length < KEY_RECORD_TKIP_SIZE) {
            DBG_WARN(DBG_COMP_CONNECT, "TKIP key record of %u bytes refused", (unsigned)length);
            return NDIS_STATUS_INVALID_DATA;
        }
        ULONG keyLength = RecordU32(keyRecord, KEY_RECORD_LENGTH_OFFSET);
        ULONG micLength = RecordU32(keyRecord, KEY_RECORD_MIC_LENGTH_OFFSET);
        // The 16 MIC bytes are two keys of 8, one for each direction.
        if (keyLength != 16 || micLength != 16) {
            DBG_WARN(DBG_COMP_CONNECT, "TKIP key %u / MIC %u bytes refused", (unsigned)keyLength, (unsigned)micLength);
            return NDIS_STATUS_INVALID_DATA;
        }
        code = KEY_CIPHER_TKIP;
        // A removal keeps no key bytes, but the slot still gets the cipher code, which the removal
        // command carries.
        stored = remove ? 0 : 16;
        key = keyRecord + KEY_RECORD_TKIP_KEY_OFFSET;
        txMic = keyRecord + KEY_RECORD_TKIP_TX_MIC_OFFSET;
        rxMic = keyRecord + KEY_RECORD_TKIP_RX_MIC_OFFSET;
        break;
    }
    case WDI_CIPHER_CCMP:
    case WDI_CIPHER_BIP: {
        if (length < KEY_RECORD_KEY_OFFSET) {
            DBG_WARN(DBG_COMP_CONNECT, "key record of %u bytes refused", (unsigned)length);
            return NDIS_STATUS_INVALID_DATA;
        }
        ULONG keyLength = RecordU32(keyRecord, KEY_RECORD_LENGTH_OFFSET);
        key = keyRecord + KEY_RECORD_KEY_OFFSET;
        // Removing an ordinary CCMP key may come without key material. BIP keys and keys for a
        // management index are copied as 16 bytes even then, so for those the key must be present.
        BOOLEAN needKey = cipher == WDI_CIPHER_BIP || keyIndex >= KEY_SLOTS_PER_PORT || !remove;
        if (needKey && keyLength != 16) {
            DBG_WARN(DBG_COMP_CONNECT, "cipher %u key of %u bytes refused", (unsigned)cipher, (unsigned)keyLength);
            return NDIS_STATUS_INVALID_DATA;
        }
        // For a 16-byte key the record must reach at least 16 bytes past the key offset, or the
        // copies below would read beyond its end.
        if (keyLength != 0 && length < KEY_RECORD_KEY_OFFSET + keyLength) {
            DBG_WARN(DBG_COMP_CONNECT, "key record of %u bytes shorter than its key", (unsigned)length);
            return NDIS_STATUS_INVALID_DATA;
        }
        // Such a key is kept in the adapter's slot only; no port slot is written and no key
        // command is sent.
        if (cipher == WDI_CIPHER_CCMP && keyIndex >= KEY_SLOTS_PER_PORT) {
            return StoreMgmtKey(adapter, keyIndex, keyRecord, key, 16);
        }
        if (cipher == WDI_CIPHER_BIP) {
            // A BIP key that arrives under an ordinary index moves to the first management slot; a
            // higher index is kept. StoreMgmtKey checks the range, so a bad index returns before
            // the port's management slot is touched.
            ULONG slotIndex = (keyIndex < KEY_SLOTS_PER_PORT) ? KEY_MGMT_FIRST_INDEX : keyIndex;
            NTSTATUS s = StoreMgmtKey(adapter, slotIndex, keyRecord, key, 16);
            if (!NT_SUCCESS(s)) return s;
            PORT_MGMT_KEY_ENTRY* m = &port->Keys.MgmtSlot;
            SlotLock(port);
            MemoryZero(m, sizeof(*m));
            MemoryCopy(m->PeerAddress, address, 6);
            m->CipherCode = KEY_CIPHER_BIP;
            m->KeyLength = 16;
            MemoryCopy(m->Key, key, 16);
            m->KeyIndex = (UCHAR)slotIndex;
            // The packet number is little-endian: bytes 05 01 00 00 00 00 give 0x105, or 261. The
            // slot was zeroed above, so the OR starts from 0. MlmeInfoAcceptMgmtIpn then takes
            // only numbers above this one.
            for (ULONG i = 0; i < 6; i++) m->RxIpn |= (ULONG64)keyRecord[i] << (8 * i);
            SlotUnlock(port);
            (void)MlmeInfoSetKeyToHw(adapter, port, address, slotIndex, WDI_CIPHER_BIP, pairwise, remove);
            return InstallMgmtKey(adapter, port, (UCHAR)slotIndex, remove ? 0 : 1);
        }
        code = KEY_CIPHER_CCMP;
        stored = remove ? 0 : 16;
        break;
    }
    default:
        code = KEY_CIPHER_NONE;
        // For an unlisted cipher at most 16 bytes are kept, so a 32-byte record is cut to 16, and
        // the slot is marked as having no cipher.
        stored = (length > 16) ? 16 : length;
        break;
    }
    DBG_INFO(DBG_COMP_CONNECT, "port %u: %s key %u cipher %u (code %u, %u bytes)%s", (unsigned)port->PortNumber,
             pairwise ? "pairwise" : "group", (unsigned)keyIndex, (unsigned)cipher, (unsigned)code, (unsigned)stored,
             remove ? " removed" : "");

    if (keyIndex < KEY_SLOTS_PER_PORT) {
        // Readers see the old key or the new one, never a slot half written.
        SlotLock(port);
        PPORT_KEY_ENTRY slot = &port->Keys.Slot[keyIndex];
        MemoryZero(slot, sizeof(*slot));
        slot->KeyLength = (UCHAR)stored;
        MemoryCopy(slot->Key, key, stored);
        // Only TKIP sets these pointers; for other ciphers the MIC keys stay zero from the
        // clearing above.
        if (txMic != NULL) {
            MemoryCopy(slot->TxMic, txMic, 8);
            MemoryCopy(slot->RxMic, rxMic, 8);
        }
        MemoryCopy(slot->PeerAddress, address, 6);
        slot->CipherCode = code;
        // A new key starts its transmit packet number at 1 again, held as a low and a high part.
        slot->TxPnLow = 1;
        slot->TxPnHigh = 0;
        slot->KeyKind = pairwise ? (UCHAR)KEY_KIND_PAIRWISE : (UCHAR)KEY_KIND_GROUP;
        SlotUnlock(port);
    }
    // The peer entry keeps its own copy of a pairwise key, also when the index has no port slot.
    if (pairwise) {
        entry->PairwiseKeyLength = (UCHAR)stored;
        MemoryZero(entry->PairwiseKey, sizeof(entry->PairwiseKey));
        MemoryCopy(entry->PairwiseKey, key, stored);
        if (txMic != NULL) {
            MemoryCopy(entry->TxMicKey, txMic, 8);
            MemoryCopy(entry->RxMicKey, rxMic, 8);
        }
        entry->PairwiseTxPnLow = 1;
        entry->PairwiseTxPnHigh = 0;
        if (keyIndex < KEY_SLOTS_PER_PORT && (port->PortType == PORT_TYPE_STATION ||
                                              port->PortType == PORT_TYPE_P2P_GO ||
                                              port->PortType == PORT_TYPE_P2P_CLIENT)) {
            entry->PairwiseCipherCode = code;   // what the slot was given above
            entry->PairwiseKeyLength = (UCHAR)stored;
        }
    }
    entry->CipherAlgorithm = cipher;
    // An index without a port slot comes back as STATUS_UNSUCCESSFUL and so ends as an error
    // below. Success can also mean that no command was needed, as AsicAddRemoveKey reports it when
    // it finds no port or entry.
    NTSTATUS hw = MlmeInfoSetKeyToHw(adapter, port, address, keyIndex, cipher, pairwise, remove);
    if (!NT_SUCCESS(hw) && hw != NDIS_STATUS_INVALID_DATA) {
        // The firmware refused the key or never answered: the host hears it
        // (and drops the link).  No firmware station for it yet (invalid
        // data: a static WEP key before the join) is no refusal; the join
        // installs it.
        DBG_ERROR(DBG_COMP_CONNECT, "port %u %s key %u: firmware installation 0x%08x", (unsigned)port->PortNumber,
                  pairwise ? "pairwise" : "group", (unsigned)keyIndex, (unsigned)hw);
        return hw;
    }
    if (hw == NDIS_STATUS_INVALID_DATA) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u key %u: no firmware station yet", (unsigned)port->PortNumber,
                 (unsigned)keyIndex);
    }
    if (!pairwise) {
        // While wake offload is on, the group key is also kept at adapter level. The old key is
        // wiped first, so a shorter one leaves no remains of it.
        if (adapter->Keys.WowOffload.Load() == 1) {
            AdapterKeysLock(adapter);
            MemoryZero(adapter->Keys.WowGroupKey, sizeof(adapter->Keys.WowGroupKey));
            MemoryCopy(adapter->Keys.WowGroupKey, key, stored);
            AdapterKeysUnlock(adapter);
        }
        if (port->PortType == PORT_TYPE_STATION) {
            // The access point's group frames under this index count on from
            // the key's receive sequence count: a key that returns to an index
            // used before starts afresh.
            if (code == KEY_CIPHER_CCMP || code == KEY_CIPHER_TKIP) {
                ULONG64 rsc = 0;
                // Both record layouts start with the six-byte sequence count, lowest byte first,
                // so one loop serves CCMP and TKIP.
                for (ULONG i = 0; i < 6; i++) rsc |= (ULONG64)keyRecord[i] << (8 * i);
                RecvCheckSeedGroupReplay(MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT), keyIndex, rsc);
            }
            adapter->Keys.StaKeysReady.Store(1);
            adapter->Mlme.PortSecured = 1;   // keyed: robust management frames are protected from now on
            // Fast transition counts as ready only when it is enabled and a mobility domain is
            // set, and only after a group key has arrived.
            if (port->Mlme.FtEnabled && port->Mlme.MobilityDomain[0] != 0) port->Keys.FtReady = 1;
        } else {
            UCHAR wlan = MlmeSyncGetWlanIdxByRoleType(port, MAC_ROLE_GROUP);
            PMAC_TABLE_ENTRY group = (wlan != MAC_TABLE_INVALID_WLAN) ? MlmeSyncMacTabMatchedWlanIdx(port, wlan) : NULL;
            // On a port that is not a station, the secured mark belongs to the group entry rather
            // than to the adapter.
            if (group == NULL) return NDIS_STATUS_INVALID_DATA;
            group->PortSecured = 1;
        }
    }
    return STATUS_SUCCESS;
}

// Installs for the entry of `role` (NULL entry: NDIS_STATUS_INVALID_DATA).
static NTSTATUS InstallForRole(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT role, UCHAR add, UCHAR keyIndex,
                               UCHAR pairwise, const PORT_KEY_ENTRY* slot, const UCHAR* address) {
    // The role leads to the entry, and the entry supplies the WLAN index the command needs. A
    // missing entry returns the code that MlmeInfoAddKey treats as a station that does not exist
    // yet.
    PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedRoleType(port, role);
    if (e == NULL) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: no role-%u entry for key %u", (unsigned)port->PortNumber, (unsigned)role,
                 (unsigned)keyIndex);
        return NDIS_STATUS_INVALID_DATA;
    }
    // Without an address the entry's own address is used, as for the access point's copy of a
    // static WEP key.
    return AsicAddRemoveKey(adapter, add, port->BssIndex, keyIndex, e->WlanIndex, pairwise, slot,
                            address != NULL ? address : e->Address);
}

static NTSTATUS SetKeyToHwFrom(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR index,
                               ULONG cipher, UCHAR pairwise, UCHAR add, const PORT_KEY_ENTRY* slot);

// The key bytes come from the port slot, not from the arguments, so the slot has to be filled
// before this call. The cipher argument only helps choose the route.
NTSTATUS MlmeInfoSetKeyToHw(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, ULONG keyIndex,
                            ULONG cipher, UCHAR pairwise, UCHAR remove) {
    if (port == NULL || adapter == NULL) return STATUS_UNSUCCESSFUL;
    // This check also protects the slot array, which CopySlot indexes without a check.
    if (keyIndex >= KEY_SLOTS_PER_PORT) {
        DBG_INFO(DBG_COMP_CONNECT, "key %u is not installed in the firmware", (unsigned)keyIndex);
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* address = (peerAddress != NULL) ? peerAddress : kZeroAddress;
    UCHAR add = remove ? 0 : 1;
    UCHAR index = (UCHAR)keyIndex;
    // The key command goes out from a copy: the slot lock is not held while
    // the command waits for the firmware.
    PORT_KEY_ENTRY copy;
    CopySlot(port, keyIndex, &copy);
    NTSTATUS result = SetKeyToHwFrom(adapter, port, address, index, cipher, pairwise, add, &copy);
    // The stack copy is wiped on success and failure alike.
    MemoryZero(&copy, sizeof(copy));
    return result;
}

// Chooses which entries get the key. An ad hoc CCMP link in mode 7 has a key per peer and is
// handled completely in the first block. Otherwise a pairwise key goes to the peer with that
// address, a WEP key to one or two role entries, and another group key to the group entry.
static NTSTATUS SetKeyToHwFrom(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR index,
                               ULONG cipher, UCHAR pairwise, UCHAR add, const PORT_KEY_ENTRY* slot) {
    if (port->Mlme.AdhocLink && cipher == WDI_CIPHER_CCMP && port->Mlme.PortAuthMode == 7) {
        if (pairwise) {
            PMAC_TABLE_ENTRY e = MacTableLookup(adapter, port, address);
            if (e == NULL) {
                // A peer not yet in the table gets an entry here, because the command needs its
                // WLAN index.
                e = MacTableInsertEntry(adapter, port, address, 0);
                if (e == NULL) return STATUS_UNSUCCESSFUL;
                e->AssocState = 2;
            }
            NTSTATUS sent = AsicAddRemoveKey(adapter, add, port->BssIndex, index, e->WlanIndex, 1, slot, e->Address);
            if (!NT_SUCCESS(sent)) return sent;
            NDIS_DATAPATH_CONTEXT* dp = &adapter->Datapath;
            // The lock is taken only after the firmware accepted the key. The Installed mark set
            // in this walk is what MlmeInfoFindKeyMappingKey looks for, so it must not be set
            // earlier.
            NdisAcquireSpinLock(&dp->KeyLock);
            for (PPACKET_LINK l = dp->KeyInUse.Head; l != NULL; l = l->Next) {
                PKEY_MAPPING_NODE node = CONTAINING_RECORD(l, KEY_MAPPING_NODE, Link);
                if (MemoryEqual(node->PeerAddress, address, 6) == 1) {
                    node->Installed = 1;
                    break;
                }
            }
            NdisReleaseSpinLock(&dp->KeyLock);
        } else {
            PMAC_TABLE_ENTRY g = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GROUP);
            // Without a group entry nothing is sent and the result is still success.
            if (g != NULL) return AsicAddRemoveKey(adapter, add, port->BssIndex, index, g->WlanIndex, 0, slot, address);
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (pairwise) {
        PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedBssid(port, address);
        // Before a join there may be no entry; MlmeInfoAddKey logs this code and goes on instead
        // of failing.
        if (e == NULL) return NDIS_STATUS_INVALID_DATA;
        status = AsicAddRemoveKey(adapter, add, port->BssIndex, index, e->WlanIndex, 1, slot, address);
    } else if (slot->CipherCode == KEY_CIPHER_WEP40 || slot->CipherCode == KEY_CIPHER_WEP104) {
        if (port->Mlme.AdhocLink) {
            status = InstallForRole(adapter, port, MAC_ROLE_ADHOC, add, index, 0, slot, NULL);
        } else {
            // A static WEP key serves the access point's unicast traffic too.
            status = InstallForRole(adapter, port, MAC_ROLE_AP_OR_CLIENT, add, index, 1, slot, NULL);
            // The second command, for the group entry, goes out only when the first one, for the
            // access point's entry, succeeded; its result then becomes the result of the whole
            // call.
            if (NT_SUCCESS(status)) status = InstallForRole(adapter, port, MAC_ROLE_GROUP, add, index, 0, slot, address);
        }
    } else {
        status = InstallForRole(adapter, port, MAC_ROLE_GROUP, add, index, 0, slot, address);
    }
    if (!NT_SUCCESS(status)) return status;
    if ((adapter->Keys.MfpFlags & 0x80) && (port->Keys.MfpFlags & 0x80) && port->Keys.EncryptionState == 4 &&
        cipher == WDI_CIPHER_BIP) {
        PMAC_TABLE_ENTRY g = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GROUP);
        if (g == NULL) return NDIS_STATUS_INVALID_DATA;
        PORT_KEY_ENTRY mgmt;
        CopyMgmtSlot(port, &mgmt);
        status = AsicAddRemoveKey(adapter, add, port->BssIndex, index, g->WlanIndex, 0, &mgmt, mgmt.PeerAddress);
        MemoryZero(&mgmt, sizeof(mgmt));
    }
    return status;
}

// The IGTK goes to the firmware for the port's group entry under its own
// key id, so the chip checks the BIP MIC of the group management frames.
static NTSTATUS InstallMgmtKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR keyIndex, UCHAR add) {
    PMAC_TABLE_ENTRY g = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GROUP);
    // A missing group entry is logged but reported as success, so storing the management key does
    // not fail for it.
    if (g == NULL) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: no group entry for the management key %u", (unsigned)port->PortNumber,
                 (unsigned)keyIndex);
        return STATUS_SUCCESS;
    }
    PORT_KEY_ENTRY mgmt;
    CopyMgmtSlot(port, &mgmt);
    // The copied slot carries the BIP cipher code, which makes AsicAddRemoveKey send the slot's
    // own address instead of the BSSID.
    NTSTATUS status = AsicAddRemoveKey(adapter, add, port->BssIndex, keyIndex, g->WlanIndex, 0, &mgmt, mgmt.PeerAddress);
    MemoryZero(&mgmt, sizeof(mgmt));
    return status;
}

// Compares and advances the counter under one lock, so two frames with the same number cannot both
// pass. With 261 stored, 261 is rejected and 262 is accepted and becomes the new limit. The key id
// must match the installed key, and with no BIP key every frame is rejected.
BOOLEAN MlmeInfoAcceptMgmtIpn(PPORT_BLOCK port, ULONG keyId, ULONG64 ipn) {
    if (port == NULL) return FALSE;
    BOOLEAN ok = FALSE;
    SlotLock(port);
    PORT_MGMT_KEY_ENTRY* m = &port->Keys.MgmtSlot;
    if (m->CipherCode == KEY_CIPHER_BIP && m->KeyLength != 0 && m->KeyIndex == keyId && ipn > m->RxIpn) {
        m->RxIpn = ipn;
        ok = TRUE;
    }
    SlotUnlock(port);
    return ok;
}

// Sends again the WEP keys that were stored before the firmware had a station for them. Each goes
// out as a group key, for which SetKeyToHwFrom serves the access point's entry as well on a link
// that is not ad hoc. A failure is logged and the remaining slots are still tried.
void MlmeInfoInstallStaticWepKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    for (ULONG i = 0; i < KEY_SLOTS_PER_PORT; i++) {
        UCHAR code = PortKeySlotCipher(port, i);
        if (code != KEY_CIPHER_WEP40 && code != KEY_CIPHER_WEP104) continue;
        NTSTATUS s = MlmeInfoSetKeyToHw(adapter, port, NULL, i, WDI_CIPHER_WEP, 0, 0);
        if (!NT_SUCCESS(s)) {
            DBG_WARN(DBG_COMP_CONNECT, "port %u: WEP key %u not installed: 0x%08x", (unsigned)port->PortNumber,
                     (unsigned)i, (unsigned)s);
        }
    }
}

// The request as the key builder takes it; the copy is wiped after the send.
static NTSTATUS SendKeyRequest(PADAPTER_BLOCK adapter, const KEY_CMD_REQUEST* request) {
    FW_KEY_CMD cmd;
    MemoryZero(&cmd, sizeof(cmd));
    cmd.Add = request->Add;
    cmd.Pairwise = request->Pairwise ? 1 : 0;
    MemoryCopy(cmd.Address, request->Address, 6);
    cmd.BssIndex = request->BssIndex;
    cmd.KeyIndex = request->KeyIndex;
    cmd.WlanIndex = request->WlanIndex;
    const PORT_KEY_ENTRY* slot = request->Slot;
    // Without a slot the command keeps cipher code and length 0 from the clearing above.
    if (slot != NULL) {
        cmd.CipherCode = slot->CipherCode;
        // The length is capped at the size of the slot's key array, which also bounds the copy on
        // the next line.
        cmd.KeyLength = (slot->KeyLength > sizeof(slot->Key)) ? (UCHAR)sizeof(slot->Key) : slot->KeyLength;
        MemoryCopy(cmd.Key, slot->Key, cmd.KeyLength);
        MemoryCopy(cmd.TxMic, slot->TxMic, 8);
        MemoryCopy(cmd.RxMic, slot->RxMic, 8);
    }
    DBG_INFO(DBG_COMP_CONNECT, "key command: %s BSS %u WLAN %u key %u %s cipher code %u length %u",
             cmd.Add ? "add" : "remove", (unsigned)cmd.BssIndex, (unsigned)cmd.WlanIndex, (unsigned)cmd.KeyIndex,
             cmd.Pairwise ? "pairwise" : "group", (unsigned)cmd.CipherCode, (unsigned)cmd.KeyLength);
    NTSTATUS status = KqCmdSetAddRemoveKey(adapter, &cmd);
    // The wipe comes before the status is examined, so the key leaves the stack on failure too.
    MemoryZero(&cmd, sizeof(cmd));
    if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_CONNECT, "key command: 0x%08x", (unsigned)status);
    return status;
}

// Resolves the BSS index to a port and checks that the WLAN index has an entry before anything is
// sent. A missing port or entry, or a different key layout, returns success without a command, so
// success alone does not prove that the chip holds the key.
NTSTATUS AsicAddRemoveKey(PADAPTER_BLOCK adapter, UCHAR add, UCHAR bssIndex, UCHAR keyIndex, UCHAR wlanIndex,
                          UCHAR pairwise, const PORT_KEY_ENTRY* slot, const UCHAR* address) {
    if (adapter == NULL || slot == NULL) return STATUS_UNSUCCESSFUL;
    PPORT_BLOCK port = cnmGetBssSlotPort(adapter, bssIndex);
    if (port == NULL || MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex) == NULL) {
        DBG_INFO(DBG_COMP_CONNECT, "key for BSS %u WLAN %u: no port or entry", (unsigned)bssIndex, (unsigned)wlanIndex);
        return STATUS_SUCCESS;
    }
    if (adapter->Chip.FwInfo.KeyLayout != 2) {
        DBG_INFO(DBG_COMP_CONNECT, "firmware key layout %u: key not sent", (unsigned)adapter->Chip.FwInfo.KeyLayout);
        return STATUS_SUCCESS;
    }
    KEY_CMD_REQUEST request;
    MemoryZero(&request, sizeof(request));
    request.Add = add;
    request.BssIndex = bssIndex;
    request.WlanIndex = wlanIndex;
    request.Pairwise = pairwise ? 1 : 0;
    request.KeyIndex = keyIndex;
    // The request only points at the caller's slot copy, which must stay valid until the send
    // returns; SendKeyRequest copies the bytes into the command.
    request.Slot = slot;
    // Pairwise and BIP keys carry the address passed in, or zeros for NULL. For other group keys
    // that address is ignored and the port's BSSID is sent.
    if (pairwise || slot->CipherCode == KEY_CIPHER_BIP) {
        MemoryCopy(request.Address, address != NULL ? address : kZeroAddress, 6);
    } else {
        MemoryCopy(request.Address, port->CurrentBssid, 6);
    }
    return SendKeyRequest(adapter, &request);
}

// Tells the firmware which key index is the default when the port's role entry exists. The
// adapter's current index is updated in either case, also when the command failed.
void MlmeInfoStaOidSetWEPDefaultKeyID(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    UCHAR index = port->Keys.DefaultKeyIndex.Load();
    PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedPortRole(port);
    if (e != NULL) {
        FW_KEY_CMD cmd;
        MemoryZero(&cmd, sizeof(cmd));
        cmd.BssIndex = port->BssIndex;
        cmd.WlanIndex = e->WlanIndex;
        cmd.KeyIndex = index;
        NTSTATUS status = KqCmdSetDefaultKeyId(adapter, &cmd);
        if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_CONNECT, "default key %u: 0x%08x", (unsigned)index, (unsigned)status);
    } else {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: default key %u without role entry", (unsigned)port->PortNumber,
                 (unsigned)index);
    }
    AdapterKeysLock(adapter);
    // StoreMgmtKey writes the same field, so it holds whichever index was set last.
    adapter->Keys.CurrentKeyIndex = index;
    AdapterKeysUnlock(adapter);
}

// Drops the port's slots first, then the management keys. The port's BSSID must still be set at
// this point: with a zero address the shared-key step empties the slots without telling the
// firmware.
void MlmeInfoWPARemoveAllKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    UCHAR wlan = MlmeSyncGetWlanIdxByRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    if (port->PortType == PORT_TYPE_P2P_CLIENT ||
        (port->PortNumber != 0 && port->InUse && port->PortType < 3 && port->SubMode == PORT_SUBTYPE_P2P_CLIENT &&
         adapter->AdapterMode == 3)) {
        // For a P2P client the WLAN index comes from the P2P lookup instead of the access point
        // role.
        wlan = P2pGetClientWcid(adapter, port);
    }
    DBG_INFO(DBG_COMP_CONNECT, "port %u: remove all keys (ciphers %u %u %u %u)", (unsigned)port->PortNumber,
             (unsigned)PortKeySlotCipher(port, 0), (unsigned)PortKeySlotCipher(port, 1),
             (unsigned)PortKeySlotCipher(port, 2), (unsigned)PortKeySlotCipher(port, 3));
    MlmeInfoAddRemoveSharedPairwiseKey(adapter, port, 0, port->BssIndex, wlan, port->CurrentBssid);
    // The management slots belong to the adapter, not to one port, so they are cleared only along
    // with port 0.
    if (port->PortNumber == 0) {
        AdapterKeysLock(adapter);
        MemoryZero(adapter->Keys.Mgmt, sizeof(adapter->Keys.Mgmt));
        AdapterKeysUnlock(adapter);
    }
    // The IGTK goes with the link: the chip forgets it, and no group frame
    // verifies under it (nor its replay counter) on the next link.
    SlotLock(port);
    UCHAR mgmtIndex = port->Keys.MgmtSlot.CipherCode == KEY_CIPHER_BIP ? port->Keys.MgmtSlot.KeyIndex : 0;
    SlotUnlock(port);
    // The removal must run before the slot is wiped below, because InstallMgmtKey takes cipher,
    // key and address from it. The lock is released in between, as InstallMgmtKey takes it itself.
    // Index 0 stands for no management key.
    if (mgmtIndex != 0) (void)InstallMgmtKey(adapter, port, mgmtIndex, 0);
    SlotLock(port);
    MemoryZero(&port->Keys.MgmtSlot, sizeof(port->Keys.MgmtSlot));
    SlotUnlock(port);
}

void MlmeInfoForgetKeySlotPeers(PPORT_BLOCK port) {
    if (port == NULL) return;
    SlotLock(port);
    // Only the first two address bytes are cleared and the key stays usable. A peer whose address
    // starts with 02 no longer matches its slot in MlmeInfoFindKeyMappingKey.
    for (ULONG i = 0; i < KEY_SLOTS_PER_PORT; i++) MemoryZero(port->Keys.Slot[i].PeerAddress, 2);
    SlotUnlock(port);
}

// Walks the port's slots, sends a command for each occupied one and then empties it. The add flag
// only goes into the command; the slot ends up empty with either value.
void MlmeInfoAddRemoveSharedPairwiseKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR add, UCHAR bssIndex,
                                        UCHAR wlanIndex, const UCHAR* address) {
    if (port == NULL || adapter == NULL || port->Adapter == NULL) {
        DBG_WARN(DBG_COMP_CONNECT, "shared keys: no port");
        return;
    }
    // A missing, zero or broadcast address suppresses the commands, but the slots are emptied all
    // the same.
    BOOLEAN send = address != NULL && !IsZeroAddress(address) && MemoryEqual(address, kBroadcast, 6) != 1;
    for (ULONG i = 0; i < KEY_SLOTS_PER_PORT; i++) {
        PORT_KEY_ENTRY copy;
        CopySlot(port, i, &copy);
        const PORT_KEY_ENTRY* slot = &copy;
        if (slot->CipherCode == KEY_CIPHER_NONE) {
            DBG_VERBOSE(DBG_COMP_CONNECT, "port %u slot %u empty", (unsigned)port->PortNumber, (unsigned)i);
            continue;
        }
        if (send) {
            BOOLEAN pairwise = slot->KeyKind == KEY_KIND_PAIRWISE;
            KEY_CMD_REQUEST request;
            MemoryZero(&request, sizeof(request));
            request.Add = add;
            request.BssIndex = bssIndex;
            // A group key belongs to the group entry's WLAN index; only pairwise keys use the
            // index passed in.
            request.WlanIndex = pairwise ? wlanIndex : MlmeSyncGetWlanIdxByRoleType(port, MAC_ROLE_GROUP);
            request.Pairwise = pairwise ? 1 : 0;
            request.KeyIndex = (UCHAR)i;
            request.Slot = slot;
            // Both kinds of key carry the address passed in here, unlike in AsicAddRemoveKey,
            // where a group key gets the BSSID.
            MemoryCopy(request.Address, address, 6);
            (void)SendKeyRequest(adapter, &request);
        }
        SlotLock(port);
        PPORT_KEY_ENTRY live = &port->Keys.Slot[i];
        // The cipher code marks the slot as empty for PortKeySlotCipher, and the zero length does
        // so for MlmeInfoFindKeyMappingKey.
        live->CipherCode = KEY_CIPHER_NONE;
        live->KeyLength = 0;
        // The material of a removed key does not stay behind.
        MemoryZero(live->Key, sizeof(live->Key));
        MemoryZero(live->TxMic, sizeof(live->TxMic));
        MemoryZero(live->RxMic, sizeof(live->RxMic));
        SlotUnlock(port);
        MemoryZero(&copy, sizeof(copy));
    }
}

// Tells whether a peer has a usable key of its own. An ad hoc link in mode 7 is answered from the
// datapath's key list, where the node must also be marked as installed; other links are answered
// from the port's slots.
BOOLEAN MlmeInfoFindKeyMappingKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress) {
    if (port == NULL || adapter == NULL || peerAddress == NULL) return FALSE;
    if (port->Mlme.AdhocLink && port->Mlme.PortAuthMode == 7) {
        BOOLEAN found = FALSE;
        NDIS_DATAPATH_CONTEXT* dp = &adapter->Datapath;
        NdisAcquireSpinLock(&dp->KeyLock);
        for (PPACKET_LINK l = dp->KeyInUse.Head; l != NULL; l = l->Next) {
            PKEY_MAPPING_NODE node = CONTAINING_RECORD(l, KEY_MAPPING_NODE, Link);
            if (MemoryEqual(node->PeerAddress, peerAddress, 6) == 1 && node->Installed) {
                found = TRUE;
                break;
            }
        }
        NdisReleaseSpinLock(&dp->KeyLock);
        return found;
    }
    BOOLEAN found = FALSE;
    SlotLock(port);
    for (ULONG i = 0; i < KEY_SLOTS_PER_PORT && !found; i++) {
        const PORT_KEY_ENTRY* slot = &port->Keys.Slot[i];
        // The zero-address test keeps a group key stored without a peer from matching a zero
        // address, and the length test skips slots whose key was removed.
        found = !IsZeroAddress(slot->PeerAddress) && MemoryEqual(slot->PeerAddress, peerAddress, 6) == 1 &&
                slot->KeyLength != 0;
    }
    SlotUnlock(port);
    return found;
}
