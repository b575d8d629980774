// The access point's association-request indication (see WdiApIndication.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiApIndication.h"
#include "Common/ap/ApMlme.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiEvent.h"

namespace {

PUCHAR PutTlvHeader(PUCHAR p, USHORT type, ULONG length) {
    p[0] = (UCHAR)type;
    p[1] = (UCHAR)(type >> 8);
    p[2] = (UCHAR)length;
    p[3] = (UCHAR)(length >> 8);
    return p + 4;
}

}  // namespace

void WdiEventIndicationApAssociationRequestReceived(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                                    UCHAR reassoc, const UCHAR* body, ULONG bodyLength) {
    if (port == NULL || peer == NULL || (body == NULL && bodyLength != 0) || bodyLength > 0xFFF0u) return;
    // Container { parameters (address, reassociation byte), request frame }.
    ULONG inner = 4 + 7 + 4 + bodyLength;
    ULONG total = 4 + inner;
    PUCHAR buf = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buf, total, KQ_TAG_WDI_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the association-request indication");
        return;
    }
    PUCHAR p = PutTlvHeader(buf, WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO, inner);
    p = PutTlvHeader(p, WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS, 7);
    MemoryCopy(p, peer, 6);
    p[6] = reassoc ? 1 : 0;
    p += 7;
    p = PutTlvHeader(p, WDI_TLV_ASSOCIATION_REQUEST_FRAME, bodyLength);
    if (bodyLength != 0) MemoryCopy(p, body, bodyLength);
    WdiEventIndicateStatus(adapter, NULL, (USHORT)port->PortNumber, NULL,
                           NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, 0, NDIS_STATUS_SUCCESS, buf,
                           total, 1);
    FreeMemoryWithMetaData(buf, total);
}
