// The Wi-Fi Direct device's listen state in the sync machine: entering and
// leaving listen on the device port's listen channel, the listen phase
// between two chunks of a discovery scan and its rules.
#pragma once

#include "Common/KqBase.h"

// Enter (1) or leave (0) listen on the device port.  `durationMs` is the
// channel hold asked of the firmware (traced); the two values before it are
// not read.  Entering sets the listen receive filter and requests the
// listen channel, the listen phase starting when it is granted; while a
// group owner or client port connects nothing changes and the phase starts
// at once.  Leaving releases a held channel (STATUS_UNSUCCESSFUL when none
// is held) and restores the port's receive filter outside a scan.
NTSTATUS MlmeSyncP2pSetListenState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG unused1, ULONG unused2,
                                   ULONG durationMs, UCHAR enter);
// TRUE while a Wi-Fi Direct group owner or client port of the adapter
// connects: the group's connection owns the channel.
BOOLEAN MlmeSyncP2pGroupConnecting(PADAPTER_BLOCK adapter);
// Whether the split scan's time budget leaves room for one more listen
// phase: elapsed < budget and budget - elapsed >= listen interval + 100.
BOOLEAN MlmeP2PIsListenAllowed(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Starts the listen phase (arms "MlmeP2pListenPhaseCallback" for the listen
// interval) while a discovery scan runs and the port searches or listens.
NTSTATUS MlmeP2PListenPhaseStartCallback(PPORT_BLOCK port);
// The receive filter of a listening device port.
#define P2P_LISTEN_RECEIVE_FILTER 0xC000000Cu
