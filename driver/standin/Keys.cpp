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

UCHAR MlmeInfoFindKeyMappingKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(address);
    return 0;
}
