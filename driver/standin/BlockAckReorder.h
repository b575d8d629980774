// Stand-in for block-ack reordering (a received BlockAckReq), not built yet.
#pragma once

#include "Common/KqBase.h"

void CntlEnqueueForRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, USHORT length, PUCHAR frame);
