// Keys: the host's cipher keys per port (four key slots and a management-frame
// protection slot), the adapter's management key slots, and their
// installation in the firmware through the key command.
//
// MlmeInfoAddKey checks a key against its cipher and stores it in the port's
// slot and the peer's MAC_TABLE_ENTRY; MlmeInfoSetKeyToHw picks the firmware
// station (WLAN index) that receives it; AsicAddRemoveKey builds the
// KEY_CMD_REQUEST and sends it.  Link down and dot11 reset remove a port's
// keys (MlmeInfoWPARemoveAllKeys).  Key bytes are secrets: nothing here
// traces them.
//
// Threads: the property handler's, the control thread (default key index)
// and the MLME thread (link down) write the slots; the transmit and receive
// paths read them for every protected frame.  The slot lock guards the four
// key slots: a writer fills or clears a slot under it, a reader takes what
// it needs under it (PortKeySlotCipher, PortKeySlotTxMicKey), and the key
// command goes out from a copy taken under it, never with the lock held.
// The key-mapping node list is walked under its own spin lock.
#pragma once

#include "Common/KqAtomic.h"
#include "Common/KqBase.h"

// Cipher codes of a key slot.
#define KEY_CIPHER_NONE 0u
#define KEY_CIPHER_WEP40 1u
#define KEY_CIPHER_WEP104 2u
#define KEY_CIPHER_TKIP 3u
#define KEY_CIPHER_CCMP 4u
#define KEY_CIPHER_BIP 6u

// Host (WDI) cipher-algorithm values.
#define WDI_CIPHER_WEP40 1u
#define WDI_CIPHER_TKIP 2u
#define WDI_CIPHER_CCMP 4u
#define WDI_CIPHER_WEP104 5u
#define WDI_CIPHER_BIP 6u
#define WDI_CIPHER_WEP 0x101u

#define KEY_KIND_PAIRWISE 1u
#define KEY_KIND_GROUP 2u

#define KEY_SLOTS_PER_PORT 4u
#define KEY_MGMT_FIRST_INDEX 4u   // the adapter's management key slots hold indexes 4 and 5
#define KEY_MGMT_SLOTS 2u

// Offsets in the key record the property handlers hand MlmeInfoAddKey.
#define KEY_RECORD_LENGTH_OFFSET 8u
#define KEY_RECORD_KEY_OFFSET 12u        // CCMP, BIP and others
#define KEY_RECORD_MIC_LENGTH_OFFSET 12u // TKIP
#define KEY_RECORD_TKIP_KEY_OFFSET 16u
#define KEY_RECORD_TKIP_TX_MIC_OFFSET 32u
#define KEY_RECORD_TKIP_RX_MIC_OFFSET 40u
#define KEY_RECORD_TKIP_SIZE 48u

typedef struct _PORT_KEY_ENTRY {
    UCHAR PeerAddress[6];
    UCHAR CipherCode;          // KEY_CIPHER_*
    UCHAR KeyLength;           // 0 after removal
    UCHAR Key[16];
    UCHAR TxMic[8];            // TKIP only
    UCHAR RxMic[8];
    ULONG TxPnLow;             // 1 and 0 when the key is stored
    USHORT TxPnHigh;
    UCHAR Reserved1[6];
    UCHAR KeyKind;             // KEY_KIND_*
    UCHAR Reserved2;
} PORT_KEY_ENTRY, *PPORT_KEY_ENTRY;

// The port's management-frame protection slot (written and read under the
// port's slot lock).
typedef struct _PORT_MGMT_KEY_ENTRY {
    UCHAR PeerAddress[6];
    UCHAR CipherCode;          // KEY_CIPHER_BIP
    UCHAR KeyLength;
    UCHAR Key[16];
    UCHAR KeyIndex;            // 4 or 5: the key id the group frames name
    ULONG64 RxIpn;             // the highest IPN accepted under this key
} PORT_MGMT_KEY_ENTRY;

// PORT_BLOCK::Keys.  Shared block: the property handlers (host requests,
// one at a time), the MLME thread and control thread (link down, power) and
// the transmit and receive paths.
typedef struct _KEY_PORT_STATE {
    NDIS_SPIN_LOCK SlotLock;   // guards the slots below; a zeroed lock is a free one
    PORT_KEY_ENTRY Slot[KEY_SLOTS_PER_PORT] KQ_GUARDED_BY(SlotLock);
    PORT_MGMT_KEY_ENTRY MgmtSlot KQ_GUARDED_BY(SlotLock);
    // The host's default-key-index property: written by its handler, read by
    // the transmit path and the shared-key authentication.
    KQ_ATOMIC<UCHAR> DefaultKeyIndex;
    // Owned by the add-key handler (a host request): nothing else reads them.
    UCHAR LastKeyIndex;        // of the last key added
    UCHAR FtReady;             // a group key arrived with fast-transition parameters in place
    // Read by key installation and never written: they stay zero (no
    // management-frame protection through this port's slot, no Wi-Fi Direct
    // group-owner key index), which is what the key code gets today.
    UCHAR MfpFlags;            // bit 7: management-frame protection on this port
    ULONG EncryptionState;     // 4: the port protects management frames
    ULONG P2pState;            // Wi-Fi Direct state (P2P_GO_ASSOC_AUTH 27)
} KEY_PORT_STATE;

typedef struct _ADAPTER_MGMT_KEY {
    UCHAR Key[16];
    UCHAR Value[6];            // the record's first six bytes (receive sequence count)
} ADAPTER_MGMT_KEY;

// ADAPTER_BLOCK::Keys.  Written by key installation (a host request) and by
// link down (MLME or control thread); the wake-on-WLAN arming and its offload
// record (power transitions) read and write the group key copy.
typedef struct _KEY_ADAPTER_STATE {
    NDIS_SPIN_LOCK Lock;       // guards the management slots, the current index and the group key copy; zeroed is free
    ADAPTER_MGMT_KEY Mgmt[KEY_MGMT_SLOTS] KQ_GUARDED_BY(Lock);   // key indexes 4 and 5
    UCHAR CurrentKeyIndex KQ_GUARDED_BY(Lock);
    UCHAR WowGroupKey[16] KQ_GUARDED_BY(Lock);   // last group key, for the wake-on-WLAN offload
    KQ_ATOMIC<UCHAR> StaKeysReady;   // a station port has its group key
    KQ_ATOMIC<UCHAR> WowOffload;     // 1: the wake-on-WLAN offload wants the group key (set at arming)
    // Read by key installation and never written: zero, management-frame
    // protection through the port's slot is not offered.
    UCHAR MfpFlags;            // bit 7: management-frame protection supported
} KEY_ADAPTER_STATE;

#define KEY_P2P_GO_ASSOC_AUTH 27u

// The firmware key request (32 bytes, zero-filled).
typedef struct _KEY_CMD_REQUEST {
    UCHAR Add;
    UCHAR BssIndex;
    UCHAR WlanIndex;
    UCHAR Zero0;
    ULONG Pairwise;
    UCHAR KeyIndex;
    UCHAR Zero1[3];
    ULONG Ignored;
    const PORT_KEY_ENTRY* Slot;
    UCHAR Address[6];
    UCHAR Zero2[2];
} KEY_CMD_REQUEST, *PKEY_CMD_REQUEST;
static_assert(sizeof(void*) != 8 || sizeof(KEY_CMD_REQUEST) == 32, "key request: 32 bytes");

NTSTATUS MlmeInfoAddKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, ULONG keyIndex,
                        ULONG cipher, ULONG length, const UCHAR* keyRecord, UCHAR remove, UCHAR pairwise);
// The port's static WEP keys (slots holding WEP-40 or WEP-104) go to the
// firmware again for the access point the join just gave the port's entry.
void MlmeInfoInstallStaticWepKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
NTSTATUS MlmeInfoSetKeyToHw(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, ULONG keyIndex,
                            ULONG cipher, UCHAR pairwise, UCHAR remove);
// The key command's status (success when no command is due: no entry, or a
// firmware without key commands).
NTSTATUS AsicAddRemoveKey(PADAPTER_BLOCK adapter, UCHAR add, UCHAR bssIndex, UCHAR keyIndex, UCHAR wlanIndex,
                          UCHAR pairwise, const PORT_KEY_ENTRY* slot, const UCHAR* address);
BOOLEAN MlmeInfoFindKeyMappingKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress);
// (MlmeInfoStaOidSetWEPDefaultKeyID is declared with the control commands,
// platform/ndiscommon/NdisCommonControl.h.)
void MlmeInfoWPARemoveAllKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The port's four key slots stop naming their peer (the first two bytes of
// the peer address are cleared): no peer lookup matches them until the host
// installs keys again.  Cipher, length and material stay for the remover.
void MlmeInfoForgetKeySlotPeers(PPORT_BLOCK port);
void MlmeInfoAddRemoveSharedPairwiseKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR add, UCHAR bssIndex,
                                        UCHAR wlanIndex, const UCHAR* address);
// A BIP-verified group management frame under key id `keyId` with `ipn`:
// TRUE (and the IPN recorded) when the port holds that IGTK and the IPN is
// above every one accepted before; FALSE for a replay or an unknown key.
BOOLEAN MlmeInfoAcceptMgmtIpn(PPORT_BLOCK port, ULONG keyId, ULONG64 ipn);
// The cipher code of the port's key slot `keyIndex` (0 when none or out of range).
UCHAR PortKeySlotCipher(PPORT_BLOCK port, ULONG keyIndex);
// The transmit MIC key of the port's TKIP key slot `keyIndex`; FALSE when
// the slot holds no TKIP key.
BOOLEAN PortKeySlotTxMicKey(PPORT_BLOCK port, ULONG keyIndex, UCHAR micKey[8]);
// The cipher code, length and key bytes of the port's default key slot,
// taken under the slot lock; FALSE (outputs zeroed) for a slot without a
// WEP key.
BOOLEAN PortKeyDefaultWepKey(PPORT_BLOCK port, PUCHAR cipherCode, PUCHAR keyLength, UCHAR key[16]);
