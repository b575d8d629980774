// The WDI key properties: add cipher keys (with one installer per cipher
// family), delete cipher keys and the default key id.  Each runs in the OID
// request's thread and hands the key to the key code (Common/mlme/Keys.h).
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_miniport.h"
#include "os/wdi_keys.h"

NDIS_STATUS WdiPropertySetAddCipherKeys(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertySetDeleteCipherKeys(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertySetDefaultKeyId(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);

// The installers: each checks its parts of the container, builds the key
// record and calls MlmeInfoAddKey; a container that fails the checks is
// ignored (traced, success).  They return MlmeInfoAddKey's status: a key the
// firmware refused or never confirmed (the key command failed) fails the
// add-cipher-keys property (NDIS_STATUS_FAILURE), with a trace naming the
// key; one the key code refused by its form (invalid data) is traced only.
NTSTATUS WdiPropertyAddCcmpKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key);
NTSTATUS WdiPropertyAddTkipKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key);
NTSTATUS WdiPropertyAddBipKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key);
NTSTATUS WdiPropertyAddWepKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_CIPHER_KEY_INFO* key);
