// The Wi-Fi Direct WDI properties (see WdiPropertyP2p.h).
#include "platform/wdi/WdiPropertyP2p.h"

#include "Common/InternalCmd.h"
#include "Common/p2p/P2pBeacon.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeSyncP2p.h"
#include "Common/p2p/P2pDevice.h"
#include "os/wdi_p2p_props.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiStaTask.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pMs.h"

// Applies the host's Wi-Fi Direct settings to a port: listening, WPS state and the advertised
// identity, capabilities and extra elements. The three property handlers fetch the parsed record,
// resolve the port and refuse the request if either is missing; the NdisWdi setters below then do
// the work on plain arguments. Values are kept in two places of the port, Wdi.P2p and P2p, and
// some, such as the device name and configuration methods, in both. Advertisement changes run
// inside the action gate because the P2P command thread reads the same fields. Capability changes
// on a running group owner are stored first and then announced to that thread by a queued command.
#define KQ_TAG_ADVERTISEMENT_IES KQ_TAG_PORT_BUFFER

namespace {

// Only casts the pointer, with no check of the record's type: each handler must name the type that
// belongs to its own property, and must test for NULL.
template <typename T>
const T* Parsed(PNDIS_OID_REQUEST request) {
    return (const T*)request->MiniportReserved[1];
}

// Puts the high byte first, as WPS attributes need: 0x0102 is stored as 01 02, whatever the byte
// order of the CPU.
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
    // The channel number is meaningful only with its present bit; without it 0 is passed on.
    return NdisWdiSetP2pListenState(adapter, port, p->ListenState,
                                    (p->Present & WDI_P2P_LISTEN_PRESENT_CHANNEL) ? p->ChannelNumber : 0,
                                    p->ListenCycleMs, p->AdapterExpectedMs);
}

NDIS_STATUS WdiPropertySetP2pWpsEnabled(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const auto* p = Parsed<WDI_SET_P2P_WPS_ENABLED_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return NDIS_STATUS_INVALID_DATA;
    // Tested before anything is stored, so a refused request leaves the port as it was.
    if (port->PortType == PORT_TYPE_STATION) {
        DBG_WARN(DBG_COMP_WDI, "port %u: WPS enabled refused on a station port", (unsigned)port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    WDI_P2P_PORT_PROPERTIES* w = &port->Wdi.P2p;
    w->WpsEnabled = p->WpsEnabled;
    if (port->PortType == PORT_TYPE_P2P_GO) {
        if (p->WpsEnabled == 1) {
            // The range test relies on the order of the state constants, from idle to invitation.
            // In a state outside that range, 1 leaves both the state and the progress counter
            // alone, so a provisioning already under way is not restarted.
            if (w->MsState >= P2PMS_STATE_IDLE && w->MsState <= P2PMS_STATE_INVITATION) {
                w->MsState = P2PMS_STATE_PROVISIONING;
                w->ProgressCounter = 0;
            }
        } else if (p->WpsEnabled == 0) {
            // Unlike the value 1, 0 takes effect from any state. A value other than 0 and 1 is
            // stored in WpsEnabled but moves no state.
            w->MsState = P2PMS_STATE_IDLE;
        }
    }
    DBG_INFO(DBG_COMP_WDI, "port %u: WPS enabled %u, state %u", (unsigned)port->PortNumber,
             (unsigned)p->WpsEnabled, (unsigned)w->MsState);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS SetAdvertisement(PADAPTER_BLOCK adapter, PPORT_BLOCK port,
                                    const WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS* p);

NDIS_STATUS WdiPropertySetAdvertisementInfo(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const auto* p = Parsed<WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return NDIS_STATUS_INVALID_DATA;
    // A running group owner's beacon is rebuilt from these fields on the P2P
    // command thread, inside the machines' gate: they change inside it too.
    BOOLEAN gated = MlmeActionEnter(adapter);
    NDIS_STATUS status = SetAdvertisement(adapter, port, p);
    // The gate is left only if it was entered. When MlmeActionEnter returns FALSE the settings are
    // still applied, and leaving would then not be paired with an enter.
    if (gated) MlmeActionLeave(adapter);
    return status;
}

// Must be called through WdiPropertySetAdvertisementInfo, which holds the gate. Each part is
// applied only if its present bit is set, so what the host leaves out keeps its earlier value.
static NDIS_STATUS SetAdvertisement(PADAPTER_BLOCK adapter, PPORT_BLOCK port,
                                    const WDI_SET_ADVERTISEMENT_INFORMATION_PARAMETERS* p) {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if ((p->Present & WDI_ADV_PRESENT_BEACON_IES) && p->BeaconIes != NULL) {
        status = WdiReplacePortElements(adapter, port, WDI_PORT_IE_BEACON, p->BeaconIes, p->BeaconIesLength,
                                        KQ_TAG_ADVERTISEMENT_IES);
        if (port->PortType == PORT_TYPE_P2P_GO) {
            // Runs after the replacement so that the new beacon picks up the new elements. A
            // failed rebuild is only traced; the property's status stays that of the element copy.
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
    // The identity is stored in the port the request names; the device port is looked up only to
    // compare addresses. A differing address is traced and the port's own address stays in use.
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
        // The eight bytes are category (0-1), OUI (2-5) and subcategory (6-7). Only the two 16-bit
        // numbers are turned to big-endian; the OUI is already a byte string.
        StoreBigEndian16(&w->PrimaryDeviceType[0], p->PrimaryDeviceType.Category);
        MemoryCopy(&w->PrimaryDeviceType[2], p->PrimaryDeviceType.Oui, 4);
        StoreBigEndian16(&w->PrimaryDeviceType[6], p->PrimaryDeviceType.Subcategory);
        if (p->DeviceName != NULL) {
            // A name that is too long is cut to the buffer size. It may then fill the buffer
            // without a terminating zero, so readers have to go by DeviceNameLength.
            ULONG n = p->DeviceNameLength < sizeof(w->DeviceName) ? p->DeviceNameLength : sizeof(w->DeviceName);
            // Cleared first so that a shorter name leaves no tail of the previous one behind.
            // Without a name pointer the old name and length stay.
            MemoryZero(w->DeviceName, sizeof(w->DeviceName));
            MemoryCopy(w->DeviceName, p->DeviceName, n);
            w->DeviceNameLength = (UCHAR)n;
            // What the device's probe responses and elements advertise.
            MemoryZero(port->P2p.DeviceName, sizeof(port->P2p.DeviceName));
            MemoryCopy(port->P2p.DeviceName, p->DeviceName, n);
            port->P2p.DeviceNameLength = n;
        }
        port->P2p.ConfigMethods = p->ConfigMethods;
        MemoryCopy(port->P2p.PrimaryDeviceType, w->PrimaryDeviceType, sizeof(port->P2p.PrimaryDeviceType));
    }
    // A count of 0 skips the call and so keeps the earlier list, although the setter itself would
    // clear the list if called with 0.
    if ((p->Present & WDI_ADV_PRESENT_SECONDARY_TYPES) && p->SecondaryTypeCount != 0) {
        NdisWdiSetP2pSecondaryDeviceTypeList(adapter, port, p->SecondaryTypes, p->SecondaryTypeCount);
    }
    return status;
}

#define P2P_CMD_CAPABILITIES_CHANGED 0x20000006u
#define WDI_P2P_MAX_GROUP_CLIENTS 8u

// A running group owner takes new capabilities into its beacon and probe
// responses on the P2P command thread.
static void NotifyRunningGroupOwner(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // Both the port type and the submode must say group owner. Callers store the new value before
    // calling, since the queued command carries no data and the P2P thread has to find it in the
    // port. An advertisement with both device and group capabilities queues the command twice.
    if (port->PortType != PORT_TYPE_P2P_GO || port->SubMode != PORT_SUBTYPE_P2P_GO) return;
    NTSTATUS q = KQEnqueueInternalCmd(adapter, port, P2P_CMD_CAPABILITIES_CHANGED, NULL, 0);
    if (!NT_SUCCESS(q)) DBG_WARN(DBG_COMP_P2P, "capabilities change not queued: 0x%08x", (unsigned)q);
}

void NdisWdiSetP2pDeviceCapability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR capabilities, ULONG wpsVersions) {
    port->P2p.DeviceCapability = (UCHAR)(capabilities & 0x3Fu);
    // The higher version wins: a mask of 0x03 gives version 2, and 0x00 keeps the earlier one.
    if (wpsVersions & 0x02u) {
        port->Wdi.P2p.WpsVersion = 2;
    } else if (wpsVersions & 0x01u) {
        port->Wdi.P2p.WpsVersion = 1;
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: device capability 0x%02x, WPS version %u", (unsigned)port->PortNumber,
             (unsigned)port->P2p.DeviceCapability, (unsigned)port->Wdi.P2p.WpsVersion);
    NotifyRunningGroupOwner(adapter, port);
}

void NdisWdiSetP2pGroupOwnerCapability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR capabilities,
                                       ULONG maxGroupSize) {
    // The host's bits 1 and 3-7; bit 0 (group owner) and bit 2 (group
    // limit) are the driver's.
    UCHAR cap = (UCHAR)(capabilities & 0xFAu);
    // Example: host bits 0x0F are cut to 0x0A. With a maximum size of 0 the limit bit makes that
    // 0x0E, and on a group owner port bit 0 makes it 0x0F. With a size of 20 the limit bit stays
    // clear, a group owner port gets 0x0B, and MaxGroupClients is capped at 8.
    if (maxGroupSize == 0) cap |= 0x04u;
    if (port->PortType == PORT_TYPE_P2P_GO) {
        cap |= 0x01u;
        port->Wdi.P2p.MaxGroupClients =
            (UCHAR)(maxGroupSize < WDI_P2P_MAX_GROUP_CLIENTS ? maxGroupSize : WDI_P2P_MAX_GROUP_CLIENTS);
    }
    port->P2p.GroupCapability = cap;
    DBG_INFO(DBG_COMP_P2P, "port %u: group capability 0x%02x, group size %u", (unsigned)port->PortNumber,
             (unsigned)cap, (unsigned)maxGroupSize);
    NotifyRunningGroupOwner(adapter, port);
}

// Maps the host's state to a listen flag and a discovery state, stores them in the port, then
// starts or stops listening through MlmeSyncP2pSetListenState. The channel and the two times
// appear only in the trace.
NDIS_STATUS NdisWdiSetP2pListenState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG listenState, ULONG channel,
                                     ULONG cycleMs, ULONG expectedMs) {
    // Both values are settled before the port is touched, so an unknown state returns with nothing
    // changed.
    UCHAR listen;
    ULONG discovery;
    if (listenState == 0) {
        listen = 0;
        discovery = P2P_IDLE;
    } else if (listenState == 8 || listenState == 16 || listenState == 24) {
        listen = 1;
        discovery = P2P_ENABLE_LISTEN_ONLY;
    } else {
        DBG_WARN(DBG_COMP_P2P, "port %u: listen state %u is not one the host may set", (unsigned)port->PortNumber,
                 (unsigned)listenState);
        return NDIS_STATUS_INVALID_DATA;
    }
    WDI_P2P_PORT_PROPERTIES* w = &port->Wdi.P2p;
    w->ListenState = listenState;
    w->ListenEnabled = listen;
    port->P2p.HostListen = listen;
    // A listen grant's completion reads it on the control thread.
    port->P2p.DiscoveryState.Store(discovery);
    DBG_INFO(DBG_COMP_P2P, "port %u: listen state %u (channel %u, %u/%u ms)", (unsigned)port->PortNumber,
             (unsigned)listenState, (unsigned)channel, (unsigned)cycleMs, (unsigned)expectedMs);
    // The port fields above have to be set before this call, because the listen grant may complete
    // on the control thread before the call returns.
    NDIS_STATUS status = MlmeSyncP2pSetListenState(adapter, port, 0, 0, 4000, listen);
    w->SavedDiscoveryState = discovery;
    // Pending means the listen goes on by itself while the OID request is finished now. Returning
    // STATUS_PENDING would tell NDIS that the request itself is completed later.
    if (status == STATUS_PENDING) return NDIS_STATUS_SUCCESS;
    if (!listen && !NT_SUCCESS(status)) {
        // Leaving a listen that holds no channel (none ran) is no failure
        // of the host's request.
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_INFORMATION, "port %u: listen left with 0x%08x",
                  (unsigned)port->PortNumber, (unsigned)status);
        return NDIS_STATUS_SUCCESS;
    }
    return status;
}

NDIS_STATUS NdisWdiSetP2pSecondaryDeviceTypeList(PADAPTER_BLOCK adapter, PPORT_BLOCK port,
                                                 const WDI_P2P_DEVICE_TYPE* types, ULONG count) {
    KQ_UNUSED(adapter);
    // NULL is accepted together with a count of 0, which empties the list.
    if (types == NULL && count != 0) return NDIS_STATUS_INVALID_DATA;
    if (count > P2P_SECONDARY_TYPES_MAX) {
        DBG_WARN(DBG_COMP_P2P, "port %u: %u secondary device types, the first %u kept", (unsigned)port->PortNumber,
                 (unsigned)count, (unsigned)P2P_SECONDARY_TYPES_MAX);
        count = P2P_SECONDARY_TYPES_MAX;
    }
    // The whole table is cleared first, so entries beyond a shorter new list do not survive from
    // the old one.
    MemoryZero(port->P2p.SecondaryTypes, sizeof(port->P2p.SecondaryTypes));
    for (ULONG i = 0; i < count; i++) {
        PUCHAR out = port->P2p.SecondaryTypes[i];
        StoreBigEndian16(out, types[i].Category);
        MemoryCopy(out + 2, types[i].Oui, 4);
        StoreBigEndian16(out + 6, types[i].Subcategory);
    }
    port->P2p.SecondaryTypeCount = (UCHAR)count;
    // The table is dumped as one flat run of 8-byte entries: three types give 24 bytes.
    DBGDumpHex("SecondaryDeviceIEs", 8 * count, &port->P2p.SecondaryTypes[0][0], FALSE);
    return NDIS_STATUS_SUCCESS;
}
