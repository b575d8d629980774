// Port blocks: allocation, initialisation, defaults and release.
// (Filled in by the port work.)
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"

#define KQ_MAX_PORTS 5

struct _PORT_BLOCK {
    PADAPTER_BLOCK Adapter;
    ULONG PortNumber;
    PVOID PendingRequest;        // WDI request run by the port's work item
    NDIS_HANDLE IoWorkItem;      // the port's own NDIS I/O work item
    // Port fields the MLME core reads (the port work owns their placement):
    ULONG PortType;                // PORT_TYPE: 1 station, 2 soft AP, 3 P2P device, 4 GO, 5 P2P client
    ULONG PortSubMode;             // sub-mode: 0 station .. 5 P2P device
    ULONG PortFlags;               // bit 0 station connected, bit 1 ad hoc, bit 7 media connected
    UCHAR InUse;                   // the port is active
    UCHAR Channel;
    UCHAR CentralChannel;
    UCHAR CurrentAddress[6];       // own MAC address
    UCHAR GroupWlanIndex;          // WLAN index of the port's group (role 0) peer entry
    UCHAR Bssid[6];
    UCHAR BssIndex;                // firmware BSS index, 0xFF none
    UCHAR NetworkType;
    UCHAR OwnMacIndex;             // firmware own-MAC index, 0xFF none
    MLME_PORT_STATE Mlme;          // machines, timers, block-ack tables, peer list
};

#define PORT_TYPE_STATION 1u
#define PORT_TYPE_SOFTAP 2u
#define PORT_TYPE_P2P_DEVICE 3u
#define PORT_TYPE_P2P_GO 4u
#define PORT_TYPE_P2P_CLIENT 5u

#define PORT_SUBMODE_STATION 0u
#define PORT_SUBMODE_P2P_CLIENT 1u
#define PORT_SUBMODE_SOFTAP 2u
#define PORT_SUBMODE_GO 3u
#define PORT_SUBMODE_OPMODE_AP 4u
#define PORT_SUBMODE_P2P_DEVICE 5u

#define PORT_FLAG_STA_CONNECTED 0x00000001u
#define PORT_FLAG_ADHOC_CONNECTED 0x00000002u
#define PORT_FLAG_MEDIA_CONNECTED 0x00000080u
