// The WDI cipher-key properties (OID_WDI_SET_ADD_CIPHER_KEYS,
// OID_WDI_SET_DELETE_CIPHER_KEYS) and their parser and generator.
//
// Add: repeated WDI_TLV_SET_CIPHER_KEY_INFO containers of {peer MAC address
// (6, optional), key id (u32, optional), key type info {cipher u32,
// direction u32, keep-on-roam u8, key type u32} (required), receive
// sequence count (6, optional), CCMP key, TKIP info {TKIP key, TKIP MIC},
// BIP key, WEP key (byte lists, optional)}.  Delete: repeated
// WDI_TLV_DELETE_CIPHER_KEY_INFO containers of {peer MAC address, key id,
// key type info}.  The parsed record points to the containers, which the
// parser allocates and the cleanup wipes and frees (they hold keys).
#pragma once

#include "os/wdi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WDI_KEY_MAX_BYTES 32u      // key bytes kept per key TLV (its length is kept whole)
#define WDI_KEYS_MAX_CONTAINERS 16u

#define WDI_KEY_PRESENT_PEER 0x01u
#define WDI_KEY_PRESENT_KEY_ID 0x02u
#define WDI_KEY_PRESENT_RSC 0x04u
#define WDI_KEY_PRESENT_CCMP 0x08u
#define WDI_KEY_PRESENT_TKIP_KEY 0x10u
#define WDI_KEY_PRESENT_TKIP_MIC 0x20u
#define WDI_KEY_PRESENT_BIP 0x40u
#define WDI_KEY_PRESENT_WEP 0x80u

typedef struct _WDI_CIPHER_KEY_TYPE_INFO {
    ULONG CipherAlgorithm;
    ULONG Direction;
    UCHAR KeepOnRoam;
    ULONG KeyType;             // 1 pairwise
} WDI_CIPHER_KEY_TYPE_INFO;

typedef struct _WDI_KEY_BYTES {
    ULONG Length;              // as the host sent it
    UCHAR Bytes[WDI_KEY_MAX_BYTES];   // the first min(Length, 32)
} WDI_KEY_BYTES;

typedef struct _WDI_SET_CIPHER_KEY_INFO {
    ULONG Present;             // WDI_KEY_PRESENT_*
    UCHAR PeerMacAddress[6];
    ULONG KeyId;
    WDI_CIPHER_KEY_TYPE_INFO TypeInfo;
    UCHAR ReceiveSequenceCount[6];
    WDI_KEY_BYTES CcmpKey;
    WDI_KEY_BYTES TkipKey;
    WDI_KEY_BYTES TkipMic;
    WDI_KEY_BYTES BipKey;
    WDI_KEY_BYTES WepKey;
} WDI_SET_CIPHER_KEY_INFO, *PWDI_SET_CIPHER_KEY_INFO;

// The parsed record of both properties (24 bytes).
typedef struct _WDI_SET_CIPHER_KEYS_PARAMETERS {
    ULONG Count;
    PWDI_SET_CIPHER_KEY_INFO Keys;
    UCHAR OwnsMemory;
} WDI_SET_CIPHER_KEYS_PARAMETERS;
static_assert(sizeof(void*) != 8 || sizeof(WDI_SET_CIPHER_KEYS_PARAMETERS) == 24, "cipher-key parameters: 24 bytes");

// Bounded parse into the zeroed record: NDIS_STATUS_FILE_NOT_FOUND without
// a container or a container without its key type info,
// NDIS_STATUS_INVALID_DATA for a fixed TLV of the wrong size or more than
// 16 containers, NDIS_STATUS_BUFFER_OVERFLOW for a TLV running past its
// stream, NDIS_STATUS_RESOURCES when the containers cannot be allocated.
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetAddCipherKeys;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetAddCipherKeys;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetDeleteCipherKeys;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetDeleteCipherKeys;

// Builds the TLVs of `count` containers (the simulated host's side): fields
// in Present only, key bytes min(Length, 32).  Returns the bytes written, 0
// when `capacity` is too small.
ULONG WdiTlvGenerateSetAddCipherKeys(const WDI_SET_CIPHER_KEY_INFO* keys, ULONG count, PUCHAR buffer,
                                     ULONG capacity);
ULONG WdiTlvGenerateSetDeleteCipherKeys(const WDI_SET_CIPHER_KEY_INFO* keys, ULONG count, PUCHAR buffer,
                                        ULONG capacity);

#ifdef __cplusplus
}
#endif
