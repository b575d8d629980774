// The Wi-Fi Direct WDI properties (see WdiPropertyP2p.h).
#include "platform/wdi/WdiPropertyP2p.h"

#include "Common/p2p/P2pBeacon.h"
#include "os/wdi_p2p_props.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiStaTask.h"
#include "standin/P2p.h"

#define KQ_TAG_ADVERTISEMENT_IES KQ_TAG_PORT_BUFFER

namespace {

template <typename T>
const T* Parsed(PNDIS_OID_REQUEST request) {
    return (const T*)request->MiniportReserved[1];
}

void StoreBigEndian16(PUCHAR out, USHORT v) {
    out[0] = (UCHAR)(v >> 8);
    out[1] = (UCHAR)v;
}

}  // namespace

NDIS_STATUS WdiPropertySetP2pListenState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const auto* p = Parsed<WDI_SET_P2P_LISTEN_STATE_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return NDIS_STATUS_INVALID_DATA;
    return NdisWdiSetP2pListenState(adapter, port, p->ListenState,
                                    (p->Present & WDI_P2P_LISTEN_PRESENT_CHANNEL) ? p->ChannelNumber : 0,
                                    p->ListenCycleMs, p->AdapterExpectedMs);
}

NDIS_STATUS WdiPropertySetP2pWpsEnabled(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const auto* p = Parsed<WDI_SET_P2P_WPS_ENABLED_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return NDIS_STATUS_INVALID_DATA;
    if (port->PortType == PORT_TYPE_STATION) {
        DBG_WARN(DBG_COMP_WDI, "port %u: WPS enabled refused on a station port", (unsigned)port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    WDI_P2P_PORT_PROPERTIES* w = &port->Wdi.P2p;
    w->WpsEnabled = p->WpsEnabled;
    if (port->PortType == PORT_TYPE_P2P_GO) {
        if (p->WpsEnabled == 1) {
            if (w->MsState >= P2PMS_STATE_IDLE && w->MsState <= P2PMS_STATE_INVITATION) {
                w->MsState = P2PMS_STATE_PROVISIONING;
                w->ProgressCounter = 0;
            }
        } else if (p->WpsEnabled == 0) {
            w->MsState = P2PMS_STATE_IDLE;
        }
    }
    DBG_INFO(DBG_COMP_WDI, "port %u: WPS enabled %u, state %u", (unsigned)port->PortNumber,
             (unsigned)p->WpsEnabled, (unsigned)w->MsState);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertySetAdvertisementInfo(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const auto* p = Parsed<WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return NDIS_STATUS_INVALID_DATA;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if ((p->Present & WDI_ADV_PRESENT_BEACON_IES) && p->BeaconIes != NULL) {
        status = WdiReplacePortElements(adapter, port, WDI_PORT_IE_BEACON, p->BeaconIes, p->BeaconIesLength,
                                        KQ_TAG_ADVERTISEMENT_IES);
        if (port->PortType == PORT_TYPE_P2P_GO) {
            NTSTATUS b = GOUpdateBeaconFrame(adapter, port);
            if (!NT_SUCCESS(b)) DBG_WARN(DBG_COMP_WDI, "beacon not rebuilt: 0x%08x", (unsigned)b);
        }
    }
    if ((p->Present & WDI_ADV_PRESENT_PROBE_RESPONSE_IES) && p->ProbeResponseIes != NULL) {
        status = WdiReplacePortElements(adapter, port, WDI_PORT_IE_PROBE_RESPONSE, p->ProbeResponseIes,
                                        p->ProbeResponseIesLength, KQ_TAG_ADVERTISEMENT_IES);
    }
    if ((p->Present & WDI_ADV_PRESENT_PROBE_REQUEST_IES) && p->ProbeRequestIes != NULL) {
        status = WdiReplacePortElements(adapter, port, WDI_PORT_IE_PROBE_REQUEST, p->ProbeRequestIes,
                                        p->ProbeRequestIesLength, KQ_TAG_ADVERTISEMENT_IES);
    }
    if (p->Present & WDI_ADV_PRESENT_DEVICE_CAPABILITY) {
        NdisWdiSetP2pDeviceCapability(adapter, port, (UCHAR)(p->DeviceBitmap & 0x3Fu), p->WpsVersions);
    }
    if (p->Present & WDI_ADV_PRESENT_GO_CAPABILITY) {
        NdisWdiSetP2pGroupOwnerCapability(adapter, port, (UCHAR)(p->GroupCapabilityBitmap & 0xFAu),
                                          p->MaxClientCount);
    }
    WDI_P2P_PORT_PROPERTIES* w = &port->Wdi.P2p;
    if (p->Present & WDI_ADV_PRESENT_DEVICE_INFO) {
        PPORT_BLOCK device = NULL;
        for (ULONG i = 0; i < KQ_MAX_PORTS && device == NULL; i++) {
            PPORT_BLOCK q = adapter->Ports[i];
            if (q != NULL && q->PortType == PORT_TYPE_P2P_DEVICE) device = q;
        }
        if (device != NULL && !MemoryEqual(device->OwnMacAddress, p->DeviceAddress, 6)) {
            DBG_INFO(DBG_COMP_WDI, "advertised device address differs from the device port's; kept");
        }
        w->ConfigMethods = p->ConfigMethods;
        StoreBigEndian16(&w->PrimaryDeviceType[0], p->PrimaryDeviceType.Category);
        MemoryCopy(&w->PrimaryDeviceType[2], p->PrimaryDeviceType.Oui, 4);
        StoreBigEndian16(&w->PrimaryDeviceType[6], p->PrimaryDeviceType.Subcategory);
        if (p->DeviceName != NULL) {
            ULONG n = p->DeviceNameLength < sizeof(w->DeviceName) ? p->DeviceNameLength : sizeof(w->DeviceName);
            MemoryZero(w->DeviceName, sizeof(w->DeviceName));
            MemoryCopy(w->DeviceName, p->DeviceName, n);
            w->DeviceNameLength = (UCHAR)n;
        }
    }
    if ((p->Present & WDI_ADV_PRESENT_SECONDARY_TYPES) && p->SecondaryTypeCount != 0) {
        NdisWdiSetP2pSecondaryDeviceTypeList(adapter, port, p->SecondaryTypes, p->SecondaryTypeCount);
    }
    return status;
}
