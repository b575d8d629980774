// The WDI key properties (see WdiPropertyKeys.h).  Key bytes are never traced.
#include "Common/KqBase.h"
#include "platform/wdi/WdiPropertyKeys.h"

#include "Common/InternalCmd.h"
#include "Common/mlme/Keys.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiAdapterServices.h"

// Installs the cipher keys the host hands down and records which key index is the default. The add
// property takes the first key of the parsed list, picks an installer by its cipher, and the
// installer checks the parts it needs, lays them out as a key record and passes that through
// AddKeyRecord to MlmeInfoAddKey. CCMP and BIP share one record form, TKIP has a longer one, and
// WEP goes down as bare key bytes. The returned status travels back up the same path, where the
// property decides whether the host sees a failure. The default key id takes a separate path: it
// is stored in the port first and then applied directly or through the internal command queue,
// depending on the IRQL.
#define WDI_KEY_TYPE_PAIRWISE 1u
#define KEY_RECORD_CCMP_SIZE 28u

// Writes the value least significant byte first whatever the alignment of `p`: a length of 16
// becomes 10 00 00 00 (hex).
static void PutU32(UCHAR* p, ULONG v) {
    for (ULONG i = 0; i < 4; i++) p[i] = (UCHAR)(v >> (8 * i));
}

// Falls back to an all-zero address when the host named no peer, so callers can use six bytes
// without testing for NULL. The fallback is static, so the returned pointer stays valid after the
// return.
static const UCHAR* PeerOf(const WDI_SET_CIPHER_KEY_INFO* key) {
    static const UCHAR zero[6] = {0, 0, 0, 0, 0, 0};
    return (key->Present & WDI_KEY_PRESENT_PEER) ? key->PeerMacAddress : zero;
}

// A pairwise key goes in with key index 0, any other with the host's key id.
static void KeyIndexAndPairwise(const WDI_SET_CIPHER_KEY_INFO* key, ULONG* index, UCHAR* pairwise) {
    // For example, a pairwise key with host key id 2 goes in as index 0 with pairwise 1, while a
    // group key with id 2 keeps index 2 with pairwise 0.
    if (key->TypeInfo.KeyType == WDI_KEY_TYPE_PAIRWISE) {
        *index = 0;
        *pairwise = 1;
    } else {
        *index = key->KeyId;
        *pairwise = 0;
    }
}

static const char* KeyKindName(const WDI_SET_CIPHER_KEY_INFO* key, UCHAR pairwise) {
    if (pairwise) return "pairwise";
    return key->TypeInfo.CipherAlgorithm == WDI_CIPHER_BIP ? "management group" : "group";
}

// The common last step of the installers. It passes the status on unchanged after tracing it,
// because WdiPropertySetAddCipherKeys still has to tell a refused form from a failed installation.
static NTSTATUS AddKeyRecord(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key,
                             ULONG index, ULONG cipher, ULONG length, const UCHAR* record, UCHAR remove,
                             UCHAR pairwise) {
    NTSTATUS status = MlmeInfoAddKey(adapter, port, PeerOf(key), index, cipher, length, record, remove, pairwise);
    // NDIS_STATUS_INVALID_DATA is itself an error code, so it must be tested before NT_SUCCESS; in
    // the other order a key refused by its form would be traced as one that failed to install.
    if (status == NDIS_STATUS_INVALID_DATA) {
        DBG_WARN(DBG_COMP_WDI, "key %u (cipher 0x%x) refused", (unsigned)index, (unsigned)cipher);
    } else if (!NT_SUCCESS(status)) {
        const UCHAR* peer = PeerOf(key);
        DBG_ERROR(DBG_COMP_WDI, "%s key %u (cipher 0x%x, peer %02x:%02x:%02x:%02x:%02x:%02x) not installed: 0x%08x",
                  KeyKindName(key, pairwise), (unsigned)index, (unsigned)cipher, peer[0], peer[1], peer[2], peer[3],
                  peer[4], peer[5], (unsigned)status);
    }
    return status;
}

// A key in the CCMP record form (receive sequence count, key length, key),
// wiped once it is handed on.  `rsc` NULL leaves the count zero.
static NTSTATUS AddCcmpFormKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key,
                               ULONG index, ULONG cipher, const UCHAR* rsc, const WDI_KEY_BYTES* bytes,
                               UCHAR pairwise) {
    // Layout: bytes 0-5 receive sequence count, 6-7 zero, 8-11 key length, 12-27 key. A 16-byte
    // key ends exactly at 12 + 16 = 28, so callers must have limited the length to 16 before
    // calling.
    UCHAR record[KEY_RECORD_CCMP_SIZE];
    MemoryZero(record, sizeof(record));
    if (rsc != NULL) MemoryCopy(record, rsc, 6);
    PutU32(record + 8, bytes->Length);
    MemoryCopy(record + 12, bytes->Bytes, bytes->Length);
    NTSTATUS status =
        AddKeyRecord(adapter, port, key, index, cipher, sizeof(record), record, key->TypeInfo.KeepOnRoam, pairwise);
    // The record is a stack copy of the key and is cleared as soon as the call returns, on failure
    // as well as on success, so the status is held in a local until then.
    MemoryZero(record, sizeof(record));
    return status;
}

NTSTATUS WdiPropertyAddCcmpKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key) {
    // Unlike the TKIP and BIP installers, this one insists on a receive sequence count. The length
    // limit keeps the copy in AddCcmpFormKey inside its record.
    if ((key->Present & WDI_KEY_PRESENT_RSC) == 0 || (key->Present & WDI_KEY_PRESENT_CCMP) == 0 ||
        key->CcmpKey.Length > 16) {
        DBG_WARN(DBG_COMP_WDI, "CCMP key ignored (parts 0x%x, %u bytes)", (unsigned)key->Present,
                 (unsigned)key->CcmpKey.Length);
        return STATUS_SUCCESS;
    }
    ULONG index = 0;
    UCHAR pairwise = 0;
    KeyIndexAndPairwise(key, &index, &pairwise);
    return AddCcmpFormKey(adapter, port, key, index, WDI_CIPHER_CCMP, key->ReceiveSequenceCount, &key->CcmpKey,
                          pairwise);
}

NTSTATUS WdiPropertyAddTkipKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key) {
    const ULONG both = WDI_KEY_PRESENT_TKIP_KEY | WDI_KEY_PRESENT_TKIP_MIC;
    // Key and MIC must both be there, since one record carries the two. Each may fill at most the
    // 16 bytes between its offset and the next part: key at 16-31, MIC at 32-47.
    if ((key->Present & both) != both || key->TkipKey.Length > 16 || key->TkipMic.Length > 16) {
        DBG_WARN(DBG_COMP_WDI, "TKIP key ignored (parts 0x%x, key %u, MIC %u bytes)", (unsigned)key->Present,
                 (unsigned)key->TkipKey.Length, (unsigned)key->TkipMic.Length);
        return STATUS_SUCCESS;
    }
    UCHAR record[KEY_RECORD_TKIP_SIZE];
    MemoryZero(record, sizeof(record));
    // The receive sequence count (the replay check's start), as in the CCMP form.
    if ((key->Present & WDI_KEY_PRESENT_RSC) != 0) MemoryCopy(record, key->ReceiveSequenceCount, 6);
    // Both length fields are fixed at 16 and do not follow the container. A part shorter than that
    // is padded by the zeros written above.
    PutU32(record + 8, 16);
    PutU32(record + 12, 16);
    MemoryCopy(record + 16, key->TkipKey.Bytes, key->TkipKey.Length);
    MemoryCopy(record + 32, key->TkipMic.Bytes, key->TkipMic.Length);
    ULONG index = 0;
    UCHAR pairwise = 0;
    KeyIndexAndPairwise(key, &index, &pairwise);
    NTSTATUS status = AddKeyRecord(adapter, port, key, index, WDI_CIPHER_TKIP, sizeof(record), record,
                                   key->TypeInfo.KeepOnRoam, pairwise);
    MemoryZero(record, sizeof(record));
    return status;
}

NTSTATUS WdiPropertyAddBipKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key) {
    if ((key->Present & WDI_KEY_PRESENT_BIP) == 0 || key->BipKey.Length > 16) {
        DBG_WARN(DBG_COMP_WDI, "BIP key ignored (parts 0x%x, %u bytes)", (unsigned)key->Present,
                 (unsigned)key->BipKey.Length);
        return STATUS_SUCCESS;
    }
    // The IPN the host names (the access point's last one) starts the replay
    // check: a BIP frame recorded before the key came is not taken again.
    const UCHAR* ipn = (key->Present & WDI_KEY_PRESENT_RSC) != 0 ? key->ReceiveSequenceCount : NULL;
    // BIP takes the host's key id directly and is never pairwise, so KeyIndexAndPairwise is not
    // used.
    return AddCcmpFormKey(adapter, port, key, key->KeyId, WDI_CIPHER_BIP, ipn, &key->BipKey, 0);
}

NTSTATUS WdiPropertyAddWepKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key) {
    if ((key->Present & WDI_KEY_PRESENT_WEP) == 0 || key->WepKey.Length > sizeof(key->WepKey.Bytes)) {
        DBG_WARN(DBG_COMP_WDI, "WEP key ignored (parts 0x%x, %u bytes)", (unsigned)key->Present,
                 (unsigned)key->WepKey.Length);
        return STATUS_SUCCESS;
    }
    // Three cipher values lead here, so the host's own value is passed on instead of a constant.
    // The length is that of the key alone, because no record header precedes it, and the bytes are
    // read straight from the container, which leaves no local copy to wipe.
    return AddKeyRecord(adapter, port, key, key->KeyId, key->TypeInfo.CipherAlgorithm, key->WepKey.Length,
                        key->WepKey.Bytes, 0, 0);
}

NDIS_STATUS WdiPropertySetAddCipherKeys(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_CIPHER_KEYS_PARAMETERS* params = (const WDI_SET_CIPHER_KEYS_PARAMETERS*)request->MiniportReserved[1];
    if (params == NULL) return NDIS_STATUS_INVALID_DATA;
    // An empty list counts as done, whereas a missing parameter record above is an error.
    if (params->Count == 0 || params->Keys == NULL) return NDIS_STATUS_SUCCESS;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    const WDI_SET_CIPHER_KEY_INFO* key = &params->Keys[0];
    NTSTATUS status = STATUS_SUCCESS;
    switch (key->TypeInfo.CipherAlgorithm) {
    case WDI_CIPHER_WEP40:
    case WDI_CIPHER_WEP104:
    case WDI_CIPHER_WEP:
        status = WdiPropertyAddWepKey(adapter, port, key);
        break;
    case WDI_CIPHER_TKIP:
        status = WdiPropertyAddTkipKey(adapter, port, key);
        break;
    case WDI_CIPHER_CCMP:
        status = WdiPropertyAddCcmpKey(adapter, port, key);
        break;
    case WDI_CIPHER_BIP:
        status = WdiPropertyAddBipKey(adapter, port, key);
        break;
    default:
        DBG_WARN(DBG_COMP_WDI, "cipher 0x%x: key ignored", (unsigned)key->TypeInfo.CipherAlgorithm);
        break;
    }
    // A key the firmware refused or never confirmed fails the property: the
    // host drops the link rather than run one that passes nothing.  A key
    // the key code refused by its form (invalid data) stays traced only.
    if (!NT_SUCCESS(status) && status != NDIS_STATUS_INVALID_DATA) return NDIS_STATUS_FAILURE;
    // Success here also covers keys that an installer ignored, ciphers without an installer and
    // keys refused by their form; only the trace tells these apart.
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertySetDeleteCipherKeys(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(request);
    DBG_INFO(DBG_COMP_WDI, "delete cipher keys: accepted");
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertySetDefaultKeyId(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_DEFAULT_KEY_ID_PARAMETERS* params =
        (const WDI_SET_DEFAULT_KEY_ID_PARAMETERS*)request->MiniportReserved[1];
    if (params == NULL) return NDIS_STATUS_INVALID_DATA;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    // Only the low byte counts: a host value of 0x102 gives index 2.
    UCHAR index = (UCHAR)(params->DefaultKeyId & 0xFF);
    // In this state the host's choice is overridden and index 1 is used whatever was asked for.
    if (port->Keys.P2pState == KEY_P2P_GO_ASSOC_AUTH && adapter->AdapterMode == 0) index = 1;
    // Stored before either path below, because neither the direct call nor the queued command is
    // given the index, only the port.
    port->Keys.DefaultKeyIndex.Store(index);
    DBG_INFO(DBG_COMP_WDI, "port %u: default key index %u", (unsigned)port->PortNumber, (unsigned)index);
    // At DISPATCH_LEVEL the thread must not wait, so the work goes to the internal command queue;
    // below it the key code is called at once. A failed enqueue is traced and does not change the
    // request's status.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        ULONG number = port->PortNumber;
        NTSTATUS status = KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_SET_DEFAULT_KEY_ID, &number, sizeof(number));
        if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_WDI, "default key id not queued: 0x%08x", (unsigned)status);
    } else {
        MlmeInfoStaOidSetWEPDefaultKeyID(adapter, port);
    }
    return NDIS_STATUS_SUCCESS;
}
