// Stand-in for key handling: with no keys installed there is no key slot
// cipher, no default key to select and nothing to remove.
#include "Common/KqBase.h"

#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/Keys.h"

UCHAR PortKeySlotCipher(PPORT_BLOCK port, ULONG keyIndex) {
    KQ_UNUSED(port);
    KQ_UNUSED(keyIndex);
    return 0;
}

void MlmeInfoStaOidSetWEPDefaultKeyID(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_CONNECT, "not built (port %u)", (unsigned)port->PortNumber);
}

void MlmeInfoWPARemoveAllKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_CONNECT, "not built (port %u)", (unsigned)port->PortNumber);
}

// No key-mapping key is installed for any peer.
BOOLEAN MlmeInfoFindKeyMappingKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(address);
    DBG_VERBOSE(DBG_COMP_CONNECT, "not built (port %u)", port != NULL ? (unsigned)port->PortNumber : 0u);
    return FALSE;
}

// No slot holds TKIP key material, so there is no transmit MIC key.
BOOLEAN PortKeySlotTxMicKey(PPORT_BLOCK port, ULONG keyIndex, UCHAR micKey[8]) {
    KQ_UNUSED(port);
    KQ_UNUSED(keyIndex);
    KQ_UNUSED(micKey);
    return FALSE;
}
