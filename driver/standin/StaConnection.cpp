// Stand-in for the association machine's disassociation request: with no
// association there is nothing to disassociate from; the call is traced
// with what it was handed.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/StaConnection.h"
#include "Common/FwNeighbours.h"

void MlmeAssocDisassocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    KQ_UNUSED(adapter);
    // A disassociation request: the peer's address, then the 16-bit reason.
    unsigned reason = element->MsgLen >= 8 ? (unsigned)(element->Msg[6] | (element->Msg[7] << 8)) : 0u;
    DBG_VERBOSE(DBG_COMP_CONNECT, "not built (machine %u, message %u, %u bytes, reason %u)",
                (unsigned)element->Machine, (unsigned)element->MsgType, (unsigned)element->MsgLen, reason);
}

