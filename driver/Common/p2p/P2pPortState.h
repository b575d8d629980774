// The Wi-Fi Direct record of a port (P2P_PORT_STATE, PORT_BLOCK::P2p): the
// device identity, capabilities, channels, group SSID, the device filter of
// the current discover request and the port's own absence schedule, as the
// P2P element writers read them.  Kept apart from its routines so that the
// port block can hold it.
#pragma once

#include "Common/KqAtomic.h"
#include "Common/KqBase.h"

#define P2P_DEVICE_NAME_MAX 32u
#define P2P_SSID_MAX 32u
#define P2P_DEVICE_TYPE_SIZE 8u
// The host may set up to 16 secondary device types (the WDI advertisement).
#define P2P_SECONDARY_TYPES_MAX 16u
// A discover request's device filter: entries of 44 bytes, each beginning
// with the device address.  The driver keeps the first few.
#define P2P_DEVICE_FILTER_ENTRY_SIZE 44u
#define P2P_DEVICE_FILTER_MAX 4u
// Filter flags of the discover request (DeviceFilterPresent): bit 0 the
// device filter, bit 1 the requested device types.
#define P2P_FILTER_DEVICE 0x01u
#define P2P_FILTER_DEVICE_TYPES 0x02u
#define P2P_REQUESTED_TYPES_MAX 4u

// Bits of the port's copy of "WifiDirectControl" read by the element code.
#define P2P_CONTROL_CLIENT_DISCOVERABILITY 0x00100000u
#define P2P_CONTROL_EXT_LISTEN_TIMING 0x00200000u

// Device capability bits the element code sets itself.
#define P2P_DEVICE_CAP_CLIENT_DISCOVERABILITY 0x02u

// The port's own notice-of-absence state: at most one schedule descriptor
// and the CTWindow / opportunistic power-save byte (bit 7 OppPS).
#define P2P_NOA_OPP_PS 0x80u
typedef struct _P2P_NOA_STATE {
    UCHAR DescriptorCount;         // 1 while a schedule is announced
    UCHAR Index;
    UCHAR CtWindowOppPs;
    UCHAR CountType;
    ULONG Duration;
    ULONG Interval;
    ULONG StartTime;
} P2P_NOA_STATE;

// The P2P scan channel list: up to 63 channels.
#define P2P_SCAN_CHANNELS_MAX 63u

// WPS of a Wi-Fi Direct connection (the port's request word's top four
// bits name the method).
#define P2P_WPS_METHOD_PIN 0x10000000u
#define P2P_WPS_METHOD_PBC 0x20000000u
#define P2P_WPS_METHOD_DISPLAY 0x40000000u
#define P2P_WPS_METHOD_KEYPAD 0x80000000u
typedef struct _P2P_WPS_STATE {
    ULONG RequestWord;
    UCHAR Role;                    // 1 enrollee, 2 registrar
    UCHAR Running;                 // 1 set up, 2 exchange started
    UCHAR Step;
    UCHAR Channel;
    UCHAR PeerAddress[6];
    UCHAR Pin[8];                  // the connection's PIN digits
    UCHAR PinKind;                 // 2 four digits, 4 eight digits
    UCHAR PinCopy[8];              // the digits the exchange uses
    UCHAR PinLengthCode;
} P2P_WPS_STATE;

typedef struct _P2P_PORT_STATE {
    KQ_ATOMIC<ULONG> DiscoveryState;   // P2P_STATE 0..8; the control thread reads it during a listen grant
    ULONG P2pState;                // P2P_STATE 13..30
    ULONG GroupPeerState;          // P2P_PEER_STATE: 31 at reset
    // Discovery: ticks of 100 ms.
    ULONG DiscoveryTicks;          // in the current phase
    ULONG PhaseLength;             // ticks of the current listen or search phase
    ULONG DiscoveryCycles;         // since discovery started
    ULONG MsTicks;                 // in the current host-driven state
    ULONG PeerChangeTicks;         // since the peer table last changed
    ULONG DiscoveryMode;           // 1, 3 or 12
    ULONG ScanDwell;               // 20, 25 or 40
    ULONG ScanType;                // 0 automatic .. 4 social channels
    ULONG SavedScanType;
    UCHAR ScanChannels[P2P_SCAN_CHANNELS_MAX];
    UCHAR ScanChannelCount;
    UCHAR ScanPassCount;
    UCHAR ScanListReady;           // handed to the adapter's scan request
    UCHAR GoPortNumber;            // port of the group owner made from this device
    UCHAR OwnWlanIndex;            // WLAN index of the port's own (role 1) entry
    USHORT RequestedPasswordId;    // 0xFFFF none
    UCHAR GoDeviceAddress[6];      // device address of the group's owner
    UCHAR GoInterfaceAddress[6];
    UCHAR GroupChannel;            // proposed in group formation
    UCHAR GoIntent;                // 0..15, 16 autonomous group owner
    UCHAR Vht80;
    UCHAR GoHtFlag;                // 1 for 20 MHz, 2 for 40 or 80 MHz
    UCHAR Manageability;           // 0xFF none
    UCHAR WpsMethod;               // WifiDirectControl bits 12-14
    USHORT WpsMessageIndex;        // 0xFFFF none
    USHORT SplitScanBudget;        // ms
    UCHAR HostListen;              // the host enabled listening
    UCHAR ListenSuspended;
    UCHAR KeepListenSwitchTimer;   // leaving listen keeps the station-switch timer
    ULONG SavedDiscoveryState;     // restored when a scan or group start ends
    ULONG ListenIntervalMs;        // length of a listen phase
    // Capability pairs: the host's (device, client and group-owner ports)
    // and the driver's own (station and soft-AP ports).
    UCHAR DeviceCapability;
    UCHAR GroupCapability;
    UCHAR OwnDeviceCapability;
    UCHAR OwnGroupCapability;
    UCHAR DevicePortNumber;        // the linked Wi-Fi Direct device port
    UCHAR ListenChannel;
    UCHAR OperatingChannel;
    USHORT ExtListenPeriod;        // 1000 and 4000 once set
    USHORT ExtListenInterval;
    USHORT ConfigMethods;
    UCHAR PrimaryDeviceType[P2P_DEVICE_TYPE_SIZE];      // WPS byte order
    // What a station or soft-AP port advertises: the primary type of its WPS
    // device information, and of the group owner's when its linked port runs one.
    UCHAR WpsPrimaryDeviceType[P2P_DEVICE_TYPE_SIZE];
    UCHAR GoWpsPrimaryDeviceType[P2P_DEVICE_TYPE_SIZE];
    UCHAR SecondaryTypeCount;
    UCHAR SecondaryTypes[P2P_SECONDARY_TYPES_MAX][P2P_DEVICE_TYPE_SIZE];
    UCHAR DeviceName[P2P_DEVICE_NAME_MAX];
    ULONG DeviceNameLength;
    UCHAR GroupSsid[P2P_SSID_MAX];
    UCHAR GroupSsidLength;
    // The host's discovery filter and device filter of the current
    // discover request.
    UCHAR DiscoveryFilter;
    UCHAR DeviceFilterPresent;
    UCHAR DeviceFilterCount;
    UCHAR DeviceFilter[P2P_DEVICE_FILTER_MAX][P2P_DEVICE_FILTER_ENTRY_SIZE];
    // The device types the host asks for (WPS byte order).
    UCHAR RequestedTypeCount;
    UCHAR RequestedTypes[P2P_REQUESTED_TYPES_MAX][P2P_DEVICE_TYPE_SIZE];
    P2P_NOA_STATE Noa;
    P2P_WPS_STATE Wps;
    UCHAR CurrentChannel;          // the channel Wi-Fi Direct works on now
    UCHAR Bandwidth;               // 0 20 MHz
    // The group owner's width wish (0 20, 1 40, 2 80 MHz): the station
    // link's width when the group follows it (P2pSetDefaultGOHt).
    ULONG BandwidthRequest;
    UCHAR DiscoveryRestarted;
    UCHAR AuthMode;                // 7 and cipher 4 while WPS runs
    UCHAR Cipher;
} P2P_PORT_STATE;

// What the group owner keeps of a Wi-Fi Direct client from its association
// request (MAC_TABLE_ENTRY::P2pClient), for the Group Info attribute.
#define P2P_CLIENT_SECONDARY_MAX 4u
#define P2P_CLIENT_FLAG_DISCOVERABLE 0x04u
typedef struct _P2P_CLIENT_INFO {
    UCHAR IsP2pClient;             // its association request carried a P2P element
    UCHAR Flags;                   // P2P_CLIENT_FLAG_*
    UCHAR DeviceAddress[6];
    UCHAR DeviceCapability;
    USHORT ConfigMethods;
    UCHAR PrimaryDeviceType[P2P_DEVICE_TYPE_SIZE];
    UCHAR SecondaryTypeCount;
    UCHAR SecondaryTypes[P2P_CLIENT_SECONDARY_MAX][P2P_DEVICE_TYPE_SIZE];
    UCHAR DeviceName[P2P_DEVICE_NAME_MAX];
    UCHAR DeviceNameLength;
    UCHAR PeerState;               // P2P_PEER_STATE of the client at association, 0 none
} P2P_CLIENT_INFO;
