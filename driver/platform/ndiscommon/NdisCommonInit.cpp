// Adapter software initialisation and platform capability detection.
#include "Common/KqBase.h"

#include "Common/ap/MacTable.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/PhyMode.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/wdi/WdiEvent.h"
#include "os/firmware_table.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndis6/Ndis6Lifecycle.h"
#include "platform/wdi/WdiDispatch.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/Keys.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pMs.h"
#include "os/wdi_p2p_props.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/mlme/MlmeAssoc.h"

namespace {

// FACP is the signature under which ACPI files the FADT. IVRS is the table of AMD's I/O
// virtualization, so its presence serves as the hint that the platform may not be Intel.
constexpr ULONG kAcpiFacp = FIRMWARE_TABLE_ID('F', 'A', 'C', 'P');
constexpr ULONG kAcpiIvrs = FIRMWARE_TABLE_ID('I', 'V', 'R', 'S');

void SetVendorIntel(PADAPTER_BLOCK adapter) {
    static constexpr UCHAR kIntel[ACPI_OEM_ID_BYTES] = {'I', 'N', 'T', 'E', 'L', 0};
    MemoryCopy(adapter->PlatformVendor, kIntel, sizeof(kIntel));
}

// Builds a little-endian value byte by byte, so p needs no alignment: the bytes 00 00 20 00 give
// 0x00200000. Each byte is widened to ULONG first, so the shift by 24 cannot reach the sign bit of
// an int.
ULONG ReadU32(const UCHAR* p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// Reads the FADT into a buffer of the fixed size; the fields are taken only
// when the table the platform returned covers them.
void DetectFromFadt(PADAPTER_BLOCK adapter, PUCHAR buffer) {
    ULONG length = 0;
    NTSTATUS status =
        AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_ACPI, kAcpiFacp, buffer, ACPI_FADT_BUFFER_BYTES, &length);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_INIT, "no FACP table read (0x%08x, %u bytes)", (unsigned)status, (unsigned)length);
        return;
    }
    // Each field has its own length test against what the platform returned, so a table that ends
    // before the flags leaves LowPowerIdle at its default and can still give its OEM id.
    if (length >= ACPI_FADT_FLAGS_OFFSET + 4 &&
        (ReadU32(buffer + ACPI_FADT_FLAGS_OFFSET) & ACPI_FADT_LOW_POWER_S0_IDLE) != 0) {
        adapter->LowPowerIdle = 1;
    }
    if (length >= ACPI_OEM_ID_OFFSET + ACPI_OEM_ID_BYTES) {
        MemoryCopy(adapter->AcpiOemId, buffer + ACPI_OEM_ID_OFFSET, ACPI_OEM_ID_BYTES);
    }
}

// Starts from INTEL and replaces it only when an IVRS table can be read and its OEM id begins with
// AMD. The table is fetched in two calls, the first for its size and the second for its bytes.
void DetectFromIvrs(PADAPTER_BLOCK adapter) {
    SetVendorIntel(adapter);
    ULONG size = 0;
    (void)AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_ACPI, kAcpiIvrs, NULL, 0, &size);
    // The status of the size query is ignored because a call without a buffer is expected to fail
    // while still reporting the needed length. Only a size of 0 means there is no table.
    if (size == 0) {
        DBG_INFO(DBG_COMP_INIT, "no IVRS table: vendor INTEL");
        return;
    }
    PUCHAR table = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &table, size, KQ_TAG_PLATFORM_TABLE))) {
        DBG_ERROR(DBG_COMP_INIT, "no memory for the IVRS table (%u bytes)", (unsigned)size);
        return;
    }
    ULONG length = 0;
    NTSTATUS status = AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_ACPI, kAcpiIvrs, table, size, &length);
    // The second call reports its own length, which must cover the OEM id and stay within the
    // allocation before any byte of the table is used.
    if (NT_SUCCESS(status) && length >= ACPI_OEM_ID_OFFSET + ACPI_OEM_ID_BYTES && length <= size) {
        const UCHAR* oem = table + ACPI_OEM_ID_OFFSET;
        // Three letters are compared but the whole id is copied, padding included. Any other id
        // leaves INTEL in place.
        if (oem[0] == 'A' && oem[1] == 'M' && oem[2] == 'D') {
            MemoryCopy(adapter->PlatformVendor, oem, ACPI_OEM_ID_BYTES);
        }
    } else {
        DBG_WARN(DBG_COMP_INIT, "IVRS table not read (0x%08x)", (unsigned)status);
    }
    FreeMemoryWithMetaData(table, size);
}

}  // namespace

// Fills LowPowerIdle, AcpiOemId and PlatformVendor from the ACPI tables. It returns nothing: a
// failure is traced and the defaults set at the top stand. The FADT goes through a scratch buffer
// owned here, while DetectFromIvrs allocates its own once it knows the size.
void AutoDetectPlatformCapabilities(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    // Every path that gives up early leaves these defaults.
    adapter->LowPowerIdle = 0;
    SetVendorIntel(adapter);
    PUCHAR buffer = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buffer, ACPI_FADT_BUFFER_BYTES, KQ_TAG_PLATFORM_TABLE))) {
        DBG_ERROR(DBG_COMP_INIT, "no memory for the FACP table");
        return;
    }
    // The AuxKlib library must be initialized before its other routines are called, so this
    // precedes both table reads.
    NTSTATUS status = AuxKlibInitialize();
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_INIT, "firmware-table query unavailable 0x%08x", (unsigned)status);
        FreeMemoryWithMetaData(buffer, ACPI_FADT_BUFFER_BYTES);
        return;
    }
    DetectFromFadt(adapter, buffer);
    FreeMemoryWithMetaData(buffer, ACPI_FADT_BUFFER_BYTES);
    DetectFromIvrs(adapter);
    // The precision in %.6s bounds the print, since an OEM id copied from a table need not end in
    // a zero.
    DBG_INFO(DBG_COMP_INIT, "platform: low-power idle %u, vendor %.6s", (unsigned)adapter->LowPowerIdle,
             (const char*)adapter->PlatformVendor);
    DBG_FUNC_EXIT(0);
}

// Creates port 0, links it with the adapter in both directions, then initializes and configures
// it. The links and the port count are in place before NdisCommonInitPort runs.
NTSTATUS NdisCommonPortInitandCfg(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK port = NULL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < INIT_PORT0_ATTEMPTS; attempt++) {
        if (attempt != 0) {
            // There is no wait before the first attempt. KeStallExecutionProcessor spins the
            // processor and is meant for very short waits, so the pause between attempts is made
            // of many small stalls.
            for (ULONG i = 0; i < INIT_PORT0_RETRY_STALLS; i++) KeStallExecutionProcessor(INIT_PORT0_RETRY_STALL_US);
        }
        status = NdisCommonAllocatePort(adapter, PORT_TYPE_STATION, 0, &port);
        if (NT_SUCCESS(status)) break;
        DBG_WARN(DBG_COMP_INIT, "port 0 allocation %u failed 0x%08x", (unsigned)(attempt + 1), (unsigned)status);
    }
    if (!NT_SUCCESS(status)) return status;
    port->PortNumber = 0;
    port->Adapter = adapter;
    port->AdapterHandle = adapter->MiniportAdapterHandle;
    adapter->NumberOfPorts++;
    adapter->Ports[0] = port;
    status = NdisCommonInitPort(port);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_INIT, "port 0 init failed 0x%08x", (unsigned)status);
        return status;
    }
    NdisCommonInitPortUserCfg(port);
    // InUse is set only after initialization and user configuration have both finished, so a port
    // that failed on the way is not marked as in use.
    port->InUse = 1;
    port->SubMode = 0;
    return STATUS_SUCCESS;
}

// The order matters: the BSS index state comes before the port, the port before its settings and
// the MAC table pool, and the threads last, when there is something for them to work on. Failure
// to create the port ends the sequence; a thread failure is returned to the caller.
NTSTATUS NdisCommonInitializeSWCtrl(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    cnmInitBssInfo(adapter);
    NTSTATUS status = NdisCommonPortInitandCfg(adapter);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_INIT, "port 0 not created 0x%08x", (unsigned)status);
        DBG_FUNC_EXIT(status);
        return status;
    }
    UserCfgInit(adapter);
    // Kept in a status of its own because a pool failure is only traced: initialization goes on
    // and the result does not show it.
    NTSTATUS poolStatus = MlmeSyncInitMacTabPool(adapter);
    if (!NT_SUCCESS(poolStatus)) {
        DBG_WARN(DBG_COMP_INIT, "MAC table pool 0x%08x", (unsigned)poolStatus);
    }
    status = NdisCommonCreatePlatformThreads(adapter);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_INIT, "system threads not created 0x%08x", (unsigned)status);
    }
    DBG_FUNC_EXIT(status);
    return status;
}

// Settles the station address: a configured one wins, else the chip's permanent address, else a
// generated one. The result is copied to port 0 when that port exists, so the port has to be
// created first to receive it here.
NTSTATUS NdisCommonInitMacAddress(PADAPTER_BLOCK adapter) {
    REGISTRY_WORKING_SETTINGS* w = &adapter->Registry.Working;
    UCHAR* permanent = adapter->FwEvent.PermanentAddress;
    if (!w->ConfiguredAddress) {
        MemoryCopy(w->CurrentMacAddress, permanent, 6);
        BOOLEAN zero = TRUE;
        // Only six zero bytes count as no address; 00 00 00 00 00 01 would be kept as it is.
        for (ULONG i = 0; i < 6; i++) zero = zero && permanent[i] == 0;
        if (zero) {
            // The generated address has a fixed three-byte prefix and three random bytes. It is
            // written into the permanent address as well, so both agree and a later call that
            // finds it there does not generate another.
            permanent[0] = KQ_GENERATED_OUI_0;
            permanent[1] = KQ_GENERATED_OUI_1;
            permanent[2] = KQ_GENERATED_OUI_2;
            for (ULONG i = 3; i < 6; i++) permanent[i] = RandomLfsrByte(adapter);
            MemoryCopy(w->CurrentMacAddress, permanent, 6);
            DBG_WARN(DBG_COMP_INIT, "chip reported no address; a generated one is used");
        }
    }
    if (adapter->Ports[0] != NULL) MemoryCopy(adapter->Ports[0]->OwnMacAddress, w->CurrentMacAddress, 6);
    return STATUS_SUCCESS;
}

void NdisCommonResetStaDefaultSetting(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return;
    REGISTRY_WORKING_SETTINGS* w = &adapter->Registry.Working;
    w->NetworkType = 1;
    w->PsMode = 0;
    w->StaDefaultWord0 = 0;
    w->StaDefaultWord6 = 6;
    w->StaDefaultQword2 = 2;
    w->StaDefaultWord256 = 256;
}

// Replaces the port's whole multicast list. A missing port or another port type is turned away
// before the two output values are written; after that they are set even when the list is refused,
// so 3 addresses report 18 bytes.
NDIS_STATUS NdisCommonSetMulticastList(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addresses, ULONG count,
                                       PULONG addressLength, PULONG bytes) {
    KQ_UNUSED(adapter);
    if (port == NULL || !(port->PortType == 1 || port->PortType == 3 || port->PortType == 4 || port->PortType == 5)) {
        return NDIS_STATUS_REQUEST_ABORTED;
    }
    *addressLength = 6;
    *bytes = 6 * count;
    PORT_MULTICAST_LIST* list = &port->Multicast;
    // An empty list is a valid request to clear the filter, and addresses may be null in that
    // case.
    if (count == 0) {
        MemoryZero(list, sizeof(*list));
        return NDIS_STATUS_SUCCESS;
    }
    // The limit itself is refused, so the longest accepted list has PORT_MULTICAST_MAX - 1
    // entries. A refused request leaves the previous list untouched.
    if (count >= PORT_MULTICAST_MAX || addresses == NULL) {
        DBG_WARN(DBG_COMP_PORT, "multicast list of %u addresses refused", (unsigned)count);
        return NDIS_STATUS_MULTICAST_FULL;
    }
    // Clearing first leaves no old addresses behind Count when a shorter list replaces a longer
    // one.
    MemoryZero(list, sizeof(*list));
    MemoryCopy(list->Address, addresses, 6 * count);
    list->Count = count;
    return NDIS_STATUS_SUCCESS;
}

void NdisCommonPortStateChangeHook(PPORT_BLOCK port, UCHAR a, UCHAR b) {
    DBG_VERBOSE(DBG_COMP_PORT, "port %u state change %u %u", port != NULL ? (unsigned)port->PortNumber : 99u,
                (unsigned)a, (unsigned)b);
}

// Only traces. In the power path the stop itself is done by NdisCommonHifStopTxRx, which
// StopDataPath calls right after this.
void NdisCommonStopTxRxHook(void) { DBG_VERBOSE(DBG_COMP_BUS, "stop transmit and receive"); }

// ---- the dot11 reset of a port ---------------------------------------------------------

namespace {

#define KQ_TAG_RESET_MESSAGE KQ_POOL_TAG('Q', 'K', '9', '1')

// The station's leave: a disassociation run straight through the
// association machine's action (the MLME thread is not involved), then the
// link goes down as the driver's own doing.
void ResetStationLink(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_QUEUE_ELEMENT element = NULL;
    // Without memory only the disassociation is skipped; the link still goes down and the host is
    // still told.
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &element, sizeof(*element), KQ_TAG_RESET_MESSAGE))) {
        DBG_ERROR(DBG_COMP_PORT, "port %u reset: no memory for the disassociation", (unsigned)port->PortNumber);
    } else {
        MemoryZero(element, sizeof(*element));
        element->Machine = ASSOC_STATE_MACHINE;
        element->MsgType = 2;
        // Eight bytes: the six of the BSSID, then the reason code as two bytes, low byte first.
        element->MsgLen = 8;
        element->PortNum = port->PortNumber;
        MemoryCopy(element->Msg, port->CurrentBssid, 6);
        element->Msg[6] = (UCHAR)RESET_DISASSOC_REASON;
        element->Msg[7] = 0;
        MlmeAssocDisassocReqAction(adapter, element);
        FreeMemoryWithMetaData(element, sizeof(*element));
    }
    port->Mlme.CntlMachine.CurrState = 0;
    // Set before MlmeCntLinkDown so that the mark is already there while the link down runs.
    adapter->Reset.DriverInitiatedDisconnect = 1;
    // The link down clears the port's BSSID; the host is told the one left.
    UCHAR left[6];
    MemoryCopy(left, port->CurrentBssid, 6);
    MlmeCntLinkDown(port, 0);
    if (port->InUse && port->PortType == PORT_TYPE_P2P_CLIENT) (void)P2pGetClientWcid(adapter, port);
    PlatformIndicateDisassociation(adapter, port, left, RESET_INDICATE_REASON, RESET_INDICATE_CODE);
}

// Keys stay while the station on port 0 is connected, so resetting another port does not strip
// them, or while the P2P context carries its keep flag. Without a P2P context only the first
// condition counts.
BOOLEAN KeepKeys(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 != NULL && (PortFlagsWhole(port0) & PORT_FLAG_STA_CONNECTED) != 0) return TRUE;
    return adapter->P2p != NULL && (adapter->P2p->Flags & P2P_FLAG_KEEP_KEYS) != 0;
}

// A running discovery of the device port ends with the reset of port 0.
void EndDiscovery(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK device = MlmeSyncGetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
    // The flag is cleared once completion has been indicated, so a second reset does not report
    // the same discovery again.
    if (device == NULL || !device->Reset.P2pDiscovering) return;
    P2pSetDiscoveryMode(adapter, device, P2P_DISCOVERY_MODE_SEARCH);
    P2pMsIndicateDiscoverComplete(adapter, device);
    device->Reset.P2pDiscovering = 0;
}

}  // namespace

// Takes the link down first, while the port flags still tell what kind of connection it had, then
// restarts the machines and clears the port's flags, multicast list and keys. The last part resets
// adapter-wide state and is reached only by the ports that pass the version test.
void NdisCommonInfoResetHandler(PPORT_BLOCK port) {
    if (port == NULL || port->Adapter == NULL) {
        DBG_ERROR(DBG_COMP_PORT, "dot11 reset without a port");
        return;
    }
    PADAPTER_BLOCK adapter = port->Adapter;
    // Without an NDIS 6 layer the version counts as 0, which takes the paths for hosts older than
    // 6.30.
    const ULONG version = adapter->Ndis6Layer != NULL ? adapter->Ndis6Layer->NdisVersion : 0;
    const BOOLEAN ndis630 = version >= NDIS_VERSION_6_30;
    DBG_INFO(DBG_COMP_PORT, "dot11 reset of port %u", (unsigned)port->PortNumber);

    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0) {
        ResetStationLink(adapter, port);
    } else if ((PortFlagsWhole(port) & PORT_FLAG_OTHER_CONNECTED) != 0) {
        MlmeCntLinkDown(port, 0);
        // This kind of connection has no single access point to name, so older hosts get the
        // broadcast address as the peer that left.
        if (!ndis630) {
            static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            PlatformIndicateDisassociation(adapter, port, kBroadcast, RESET_ADHOC_REASON, RESET_ADHOC_CODE);
        }
    }
    if (ndis630) P2pMsInfoResetRequest(adapter, port);
    P2pPeerTargetReset(port);   // the devices the host asked to reach go with the reset

    MemoryZero(port->ResetArea, sizeof(port->ResetArea));
    // A join under way ends with the reset: its channel grant and its beacon
    // time-out, when they come later, find nothing to do.
    MlmeSyncJoinAbandon(port);
    MlmeRestartStateMachine(adapter, port);

    if (port->PortNumber == 0) {
        adapter->Reset.ScanAbortedByReset = AdapterFlagTest(adapter, ADAPTER_FLAG_HOST_SCAN) ? 1 : 0;
        if (ndis630) EndDiscovery(adapter);
    }

    PortFlagsClear(port, PORT_FLAG_CLEARED_AT_RESET);
    port->Reset.ResetWord = 1;
    if (port->Reset.OperationWord != 2) MemoryZero(&port->Multicast, sizeof(port->Multicast));

    if ((port->SubMode == PORT_SUBTYPE_STATION || port->SubMode == PORT_SUBTYPE_P2P_CLIENT) && !KeepKeys(adapter)) {
        MlmeInfoWPARemoveAllKeys(adapter, port);
        port->Reset.KeyByte = 0;
    }

    if (port->Reset.PendingIndication) {
        WdiEventIndicateStatus(adapter, NULL, (USHORT)port->PortNumber, NULL, RESET_PENDING_INDICATION_STATUS, 0, 0,
                               NULL, 0, 1);
        port->Reset.PendingIndication = 0;
    }

    // Port 0 always goes on. Another port stops here on NDIS 6.30 and later, and on 6.20 when it
    // is in use; an unused port 1 on 6.20 continues.
    if (port->PortNumber != 0 && (ndis630 || (version == NDIS_VERSION_6_20 && port->InUse))) return;

    MemoryZero(adapter->Reset.SavedSsid, sizeof(adapter->Reset.SavedSsid));
    adapter->Reset.SavedSsidLength = RESET_SAVED_SSID_BYTES;
    if (adapter->Reset.Roaming && adapter->Ports[0] != NULL) {
        PlatformIndicateRoamingCompletion(adapter, adapter->Ports[0], RESET_ROAMING_COMPLETION_CODE);
    }
    if (port->PortType == PORT_TYPE_STATION) {
        PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE], NULL);
        adapter->Reset.JoinState = 0;
    }
    // The saved phy mode is put back once: clearing RestorePending and moving RestoreWord off 0
    // keeps the next reset from applying it again.
    if (port->Phy.RestorePending && port->Phy.RestoreWord == 0) {
        MlmeInfoSetPhyMode(adapter, port, port->SavedWirelessMode, 1);
        port->Phy.RestorePending = 0;
        port->Phy.RestoreWord = 255;
    }
    adapter->Reset.PowerSaveBits = 0;
    adapter->Reset.ConnectionByte = 0;
    adapter->Reset.DisconnectState = 1;
    port->Reset.ConnectionSetting = 0;
}

// WDI dispatch gets the request first. Only NDIS_STATUS_NOT_RECOGNIZED leads to the fallback, so
// any other failure from WDI is returned as it is.
NDIS_STATUS NdisCommonProcessOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    NDIS_STATUS status = WdiDispatchOidRequest(adapter, request);
    if (status == NDIS_STATUS_NOT_RECOGNIZED) status = N6ProcessNonWdiOidRequest();
    return status;
}
