// Adapter software initialisation: BSS index slots, port 0, the defaults,
// the MAC table pool and the system threads; platform capability detection
// from the ACPI tables "FACP" and "IVRS"; the MAC address; the port's
// multicast list; station defaults; the hooks of port state changes.
//
// All of it runs at PASSIVE_LEVEL on the open-adapter thread, before the
// data path and interrupts exist (the multicast list: the WDI property
// request's thread).
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_miniport.h"

#define INIT_PORT0_ATTEMPTS 3u
#define INIT_PORT0_RETRY_STALLS 40000u   // of 50 us: 2 s between attempts
#define INIT_PORT0_RETRY_STALL_US 50u

#define ACPI_FADT_BUFFER_BYTES 276u
#define ACPI_OEM_ID_OFFSET 10u
#define ACPI_OEM_ID_BYTES 6u
#define ACPI_FADT_FLAGS_OFFSET 112u
#define ACPI_FADT_LOW_POWER_S0_IDLE 0x00200000u
#define KQ_TAG_PLATFORM_TABLE KQ_POOL_TAG('Q', 'K', '7', '6')

// Generated MAC addresses: a locally administered unicast prefix, so that a
// generated address can never collide with a vendor-assigned one.
#define KQ_GENERATED_OUI_0 0x02u
#define KQ_GENERATED_OUI_1 0x4Bu
#define KQ_GENERATED_OUI_2 0x51u

#define RESET_DISASSOC_REASON 8u          // 802.11: leaving the BSS
#define RESET_INDICATE_REASON 9u
#define RESET_INDICATE_CODE 115u
#define RESET_ADHOC_REASON 7u
#define RESET_ADHOC_CODE 166u
#define RESET_PENDING_INDICATION_STATUS 0x4005003Fu
#define RESET_ROAMING_COMPLETION_CODE 6u
#define RESET_SAVED_SSID_BYTES 32u
#define NDIS_VERSION_6_20 0x00060014u
#define P2P_FLAG_KEEP_KEYS 0x04u             // Wi-Fi Direct flag word: keys survive a reset
#define P2P_DISCOVERY_MODE_SEARCH 3u

// Per-port words the port reset reads and clears (PORT_BLOCK::Reset).
typedef struct _PORT_RESET_STATE {
    UCHAR PendingIndication;          // an indication still owed to the host
    ULONG ResetWord;                  // 1 once the port has been reset
    ULONG OperationWord;              // 2: the multicast list survives a reset
    UCHAR KeyByte;
    UCHAR ConnectionSetting;
    UCHAR P2pDiscovering;             // a device port's discovery is running
} PORT_RESET_STATE;

// Adapter words the port reset clears (ADAPTER_BLOCK::Reset); the station
// connection code reads them.
typedef struct _PORT_RESET_CONTEXT {
    UCHAR ScanAbortedByReset;
    ULONG DriverInitiatedDisconnect;  // read by the link-down path
    UCHAR SavedSsid[RESET_SAVED_SSID_BYTES];
    ULONG SavedSsidLength;
    UCHAR Roaming;
    UCHAR JoinState;
    ULONG PowerSaveBits;
    UCHAR ConnectionByte;
    ULONG DisconnectState;
} PORT_RESET_CONTEXT;

KQ_NODISCARD NTSTATUS NdisCommonInitializeSWCtrl(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS NdisCommonPortInitandCfg(PADAPTER_BLOCK adapter);
void AutoDetectPlatformCapabilities(PADAPTER_BLOCK adapter);
// The common entry of both WDI OID request handlers: the WDI dispatcher, then
// the non-WDI requests for what it does not recognise.
KQ_NODISCARD NDIS_STATUS NdisCommonProcessOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NTSTATUS NdisCommonInitMacAddress(PADAPTER_BLOCK adapter);
void NdisCommonResetStaDefaultSetting(PADAPTER_BLOCK adapter);
// `addresses` holds `count` 6-byte addresses.
KQ_NODISCARD NDIS_STATUS NdisCommonSetMulticastList(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addresses,
                                                    ULONG count, PULONG addressLength, PULONG bytes);
void NdisCommonPortStateChangeHook(PPORT_BLOCK port, UCHAR a, UCHAR b);
void NdisCommonStopTxRxHook(void);
// The dot11 reset of a port, on the control thread: disconnects it, restarts
// its machines, clears its lists and keys.  NULL port: traced.
void NdisCommonInfoResetHandler(PPORT_BLOCK port);
