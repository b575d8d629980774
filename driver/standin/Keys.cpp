// Stand-in for key management (see Keys.h): no key is ever installed.
#include "Common/KqBase.h"
#include "standin/Keys.h"

UCHAR PortKeySlotCipher(PPORT_BLOCK port, ULONG keyIndex) {
    KQ_UNUSED(port);
    KQ_UNUSED(keyIndex);
    return 0;
}
