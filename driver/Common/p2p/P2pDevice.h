// The Wi-Fi Direct device state of a port: the P2P_STATE numbering and its
// trace names, the defaults a port gets when it becomes a Wi-Fi Direct
// device or client, the discovery mode and phase, the social channel list,
// the WPS config methods and the device tick.
//
// The routines run on the P2P command thread, the MLME thread and in WDI
// request threads, each inside the machine gate; they take no lock.
#pragma once

#include "Common/KqBase.h"

// P2P_STATE: one numbering for the discovery state (0-8), the P2P state of
// the driver-run group formation (13-30) and the host-driven state (41-45).
typedef enum _P2P_STATE {
    P2P_DISABLE = 0,
    P2P_ENABLE_LISTEN_ONLY = 1,
    P2P_IDLE = 2,
    P2P_SEARCH_COMMAND = 3,
    P2P_SEARCH = 4,
    P2P_SEARCH_COMPLETE = 5,
    P2P_LISTEN_COMMAND = 6,
    P2P_LISTEN = 7,
    P2P_LISTEN_COMPLETE = 8,
    P2P_CONNECT_IDLE = 13,
    P2P_INVITE = 15,
    P2P_ANY_IN_FORMATION_AS_GO = 16,
    P2P_ANY_IN_FORMATION_AS_CLIENT = 17,
    P2P_DO_GO_NEG_DONE_CLIENT = 18,
    P2P_DO_GO_SCAN_OP_BEGIN = 19,
    P2P_DO_GO_SCAN_OP_DONE = 20,
    P2P_DO_GO_SCAN_BEGIN = 21,
    P2P_DO_GO_SCAN_DONE = 22,
    P2P_WPS_REGISTRA = 23,
    P2P_DO_WPS_ENROLLEE = 24,
    P2P_DO_WPS_DONE_NEED_SETEVENT = 25,
    P2P_DO_WPS_ENROLLEE_DONE = 26,
    P2P_GO_ASSOC_AUTH = 27,
    P2P_I_AM_CLIENT_ASSOC_AUTH = 28,
    P2P_I_AM_CLIENT_OP = 29,
    P2P_I_AM_GO_OP = 30,
    P2pMs_STATE_IDLE = 41,
    P2pMs_STATE_START_PROGRESS = 42,
    P2pMs_STATE_FORMATION = 43,
    P2pMs_STATE_INVITATION = 44,
    P2pMs_STATE_PROVISIONING = 45
} P2P_STATE;

// Discovery modes of P2pSetDiscoveryMode.
#define P2P_DISCOVERY_MODE_LISTEN 1u
#define P2P_DISCOVERY_MODE_SOCIAL 2u      // a discovery's search after its first full pass
#define P2P_DISCOVERY_MODE_SCAN 3u
#define P2P_DISCOVERY_MODE_FULL 12u

// Scan types of the port's P2P scan channel list (P2pScanChannelUpdate).
#define P2P_SCAN_TYPE_SOCIAL 2u
#define P2P_SCAN_TYPE_FULL 3u

#define P2P_DEFAULT_DEVICE_NAME "Tervan-P2P"
#define P2P_GROUP_SSID_PREFIX "DIRECT-"
#define P2P_GROUP_SSID_PREFIX_LENGTH 7u
#define P2P_SOCIAL_CHANNEL_ENTRIES 24u
#define P2P_AUTONOMOUS_GO_INTENT 16u

// Trace names; any other value gives "***UNKNOWN state***" (and the like).
const char* P2pGetStateName(ULONG state);
const char* P2pGetConfigMethodName(USHORT method);
const char* P2pGetDevicePasswordIdName(USHORT id);
// Trace points: the station port and the group (with every Wi-Fi Direct
// port in use); one port's P2P and discovery states (only while the device
// port discovers); one discovery record in use; one peer record.  Indexes
// past the tables trace nothing.
void P2PPrintState(PADAPTER_BLOCK adapter);
void P2PPrintPortStates(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void P2PPrintDiscoEntry(PADAPTER_BLOCK adapter, UCHAR index);
void P2PPrintPeerEntry(PADAPTER_BLOCK adapter, UCHAR index);

// The Wi-Fi Direct defaults of a port whose operation mode becomes the
// device or the client mode; the device mode also empties the peer,
// discovery and persistent tables and starts the social channel list.
void P2pInitPortDefaults(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Discovery mode `mode`, or listen only (1) while the station port is
// connected.
void P2pSetDiscoveryMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode);
// Discovery idle with a new random phase of 10 to 34 ticks.
void P2pDiscoveryInitState(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The P2P scan list: 1, 6, 11 eight times, or 24 times the forced listen
// channel once the list was handed over with one set; dwell 25.
void P2pSetSocialChannels(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Config methods from WifiDirectControl bits 12-14.
void P2pSetConfigMethods(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// WPS method and message index from the settings.
void P2pResetWpsState(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The 100 ms tick of the device port: its counters, the ageing of the peer
// table and, on NDIS 6.30 and later, the host-driven time-outs.
void P2pDeviceTick(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Re-arms the group-formation timer for `milliseconds`.  That timer is
// never created and has no callback: traced only.
void P2pRestartGroupFormationTimer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG milliseconds);
// A new discovery phase: scan type, phase length (2 when 0), the scan list
// again; discovery idle.
void P2pResetDiscoveryState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG scanType, ULONG phaseLength);
// After a scan: the device port's discovery idle again, a group formation's
// scan step done.
void P2pResumeAfterScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Search again from the last channel of the list, with a long dwell.
void P2pRestartSearch(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Whether a host scan may run now: not while the adapter serves two
// channels or a host-driven exchange is under way on the device.
BOOLEAN P2PIsScanAllowed(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The P2P scan channel list by the port's scan type (at most 63 channels),
// handed to the adapter's scan request.
void P2pScanChannelUpdate(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The linked port back on its listen channel at 20 MHz, unless a group is
// forming or running on it.
void P2pDefaultListenChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// WPS of the connection about to be made: role, method, PIN ("00000000"
// for the push button).
void P2pSetWps(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Tears the group of the port down (only a port that is its own device).
void P2pDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// At adapter tear-down: every Wi-Fi Direct port down.
void P2pShutdownAllPorts(PADAPTER_BLOCK adapter);
