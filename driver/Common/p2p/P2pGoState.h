// The records a group owner keeps: per port (its start state, channel,
// security and the beacon fields) and per adapter (the beacon store and the
// port that runs the group).  Kept apart from their routines so that the port
// and adapter blocks can hold them.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/LinkSettings.h"

#define P2P_BEACON_BUFFER_SIZE 2048u
#define P2P_BEACON_ELEMENT_OFFSET 36u   // 24-byte header and 12 bytes of fixed fields
#define P2P_BEACON_CAPABILITY_POS 34u

// AP start state of a group-owner port.
#define P2P_AP_START_READY 1u
#define P2P_AP_START_STARTED 2u

// Group flags of the Wi-Fi Direct block.
#define P2P_GROUP_FLAG_CLIENT 0x01u
#define P2P_GROUP_FLAG_BIT3 0x08u
#define P2P_GROUP_FLAG_GO_RUNS 0x10u

// Group capability bits.
#define P2P_GROUP_CAP_GO 0x01u
#define P2P_GROUP_CAP_CROSS_CONNECTION 0x10u

#define P2P_GO_ASSOC_RSP_IES_MAX 512u

typedef struct _P2P_GO_PORT_STATE {
    UCHAR ApStartState;            // P2P_AP_START_*; 0 before the port became a group owner
    UCHAR BeaconEnabled;
    UCHAR GroupCapability;
    UCHAR CrossConnection;
    UCHAR ConcurrentOperation;     // runs beside another connection
    UCHAR GroupOperatingChannel;
    UCHAR OperatingChannel;
    UCHAR GoBand;                  // "P2P_GO_Band" when the group runs on 5 GHz
    UCHAR FirstClient;             // the BSS information went out for a first client
    // The channel the host's start-AP task named (0: none), written by the
    // task and read by the start's grant handler, both under the machine gate.
    UCHAR HostChannel;
    // What the host's start-AP task gave.
    ULONG HostBeaconPeriod;
    ULONG HostDtimPeriod;
    UCHAR HostExcludeUnencrypted;
    ULONG AuthMode;                // DOT11 algorithm the beacon's RSN element follows
    ULONG Cipher;
    // Beacon fields.
    USHORT CapabilityInfo;
    UCHAR CapabilityPos;
    ULONG TimPos;
    USHORT BeaconInterval;         // TU
    UCHAR DtimCount;
    UCHAR DtimPeriod;
    UCHAR TimBitmap[8];            // bit n: frames buffered for association id n; bit 0 group traffic
    UCHAR ErpInformation;
    ULONG LastWpsLength;
    // HT and VHT bodies the group advertises (P2pSetDefaultGOHt).
    UCHAR HtFlag;
    UCHAR HtCapability[26];
    UCHAR HtOperation[22];
    UCHAR VhtCapability[12];
    UCHAR VhtOperation[5];
    UCHAR VhtEnabled[2];
    UCHAR HtSaved;                 // the port's HT settings were saved at start
    UCHAR SavedHtCapable;
    // What a 20 MHz fall-back of P2pSetDefaultGOHt saved, put back by the
    // group's stop (P2pDefaultGOHtSaveRestore).
    struct {
        UCHAR Valid;
        UCHAR HtFlag;
        UCHAR Mcs0;
        UCHAR Cap40;               // HT capability bit 1
        UCHAR Primary;             // HT operation primary channel
        UCHAR OffsetWidth;         // HT operation second byte, bits 0-2
        UCHAR Bandwidth;           // the group's transmit width
        UCHAR Channel;
        UCHAR CentralChannel;
    } HtSave;
    // The EDCA set the group's beacons and probe responses announce to its
    // clients (the station set); the firmware runs the access point's
    // (P2pSetGoEdcaParameters).  Written at the group's start, before its
    // first beacon, under the machine gate.
    EDCA_PARAMETERS BeaconEdca;
    // The elements of the host's last association answer, which its
    // association responses (not reassociation responses) carry.
    USHORT AssocRspIesLength;
    UCHAR AssocRspIes[P2P_GO_ASSOC_RSP_IES_MAX];
    UCHAR FirstClientDone;         // the BSS information went out for the group's first client
} P2P_GO_PORT_STATE;

typedef struct _P2P_GO_ADAPTER_STATE {
    UCHAR BeaconBuffer[P2P_BEACON_BUFFER_SIZE];
    ULONG BeaconLength;
    USHORT ElementOffset;
    PPORT_BLOCK GoPort;            // the port whose group runs, else NULL
} P2P_GO_ADAPTER_STATE;
