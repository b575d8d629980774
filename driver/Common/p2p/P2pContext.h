// The Wi-Fi Direct block of an adapter (P2P_CONTEXT), hung off the adapter
// block, with the P2P command queue and its thread "P2PCmdThread".
// (The Wi-Fi Direct state itself is filled in by the Wi-Fi Direct work.)
#pragma once

#include "Common/KqBase.h"
#include "Common/InternalCmd.h"
#include "Common/mlme/Mlme.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

struct _P2P_CONTEXT {
    // Commands with bit 29 of their id; woken through CmdThread.WakeEvent.
    INTERNAL_CMD_QUEUE CmdQueue;
    PLATFORM_THREAD CmdThread;   // "P2PCmdThread"
    ULONG Flags;                 // Wi-Fi Direct flag word
    // A driver-run negotiation formed a group (P2pGoNegotiationComplete);
    // its tear-down makes the station port forget it.  The adapter's "was
    // group owner" flag beside it.  MLME thread and P2P command thread,
    // under the machine gate.
    UCHAR GroupFormed;
    UCHAR WasGroupOwner;
    PPORT_BLOCK DevicePort;      // the Wi-Fi Direct device port, NULL none
    // The port whose public action frame went out last (its transmit status
    // may come without a WLAN index); 0 none: port 0 is never a Wi-Fi
    // Direct port.
    UCHAR CurrentPortNumber;
    // A received public action frame too long for a command's data waits
    // here for the P2P command thread (one at a time; busy while queued).
    volatile LONG LargeFrameBusy;
    ULONG LargeFrameLength;
    UCHAR LargeFrame[2048];
    P2P_TABLES Tables;           // peer, discovery and persistent records
    // The host's discover task: the discover-running byte (taken by the one
    // path that completes it), the port it runs on and its budget in ms
    // with what the device tick has spent of it, and the system time it
    // started (a pass of its scan starts only while the budget has room).
    // Written by the discover request and the P2P command thread; read on
    // the MLME thread at a pass's end.
    UCHAR DiscoverRunning;
    UCHAR DiscoverPortNumber;
    ULONG DiscoverBudgetMs;
    ULONG DiscoverSpentMs;
    LONG64 DiscoverStart100ns;
    ULONG DiscoverPasses;
    UCHAR DiscoverFinished;      // aborted: the pass under way is the last
    ULONG ScanHoldCount;         // P2P scan-hold counter (command 0x20000005 clears it)
    // GO discoverability requests asked of clients and not yet acknowledged,
    // and the acknowledgements the firmware's transmit-done reported (the
    // 100 ms device discoverability pass moves the waiting peers on them:
    // the transmit-done path does not touch the peer table).
    volatile LONG GoDiscoverabilityPending;
    volatile LONG GoDiscoverabilityAcked;
    // The system time of the last Wi-Fi Direct enable, three times over.
    ULONG64 EnableStamps[3];
    // The two client-role port slots (a port the host made a Wi-Fi Direct
    // client), NULL when free.
    PPORT_BLOCK ClientPorts[2];
    // Management frames held while a peer group owner is absent: a list of
    // transmit requests linked through their first field, under its lock.
    NDIS_SPIN_LOCK NoaHeldLock;
    struct _MGMT_TX_REQUEST* NoaHeldHead;
    struct _MGMT_TX_REQUEST* NoaHeldTail;
    ULONG NoaHeldCount;
};

// Body of "P2PCmdThread": runs the queued Wi-Fi Direct commands one at a
// time until the adapter's threads are halted; every command goes back to
// the pool.  Passive level.
void KQ_API P2PCmdThread(PVOID adapter);
// Runs one Wi-Fi Direct internal command (ids 0x20000001..0x20000010).
// Runs inside the machine gate.
void P2PCmdHandler(PADAPTER_BLOCK adapter, PPORT_BLOCK port, INTERNAL_CMD_ID id, PUCHAR data, ULONG length)
    KQ_REQUIRES(MlmeActionGate(adapter));
