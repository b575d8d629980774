// What the PCIe ring services call in their neighbours: the firmware command
// layer (completion of a command slot, the event dispatcher), the receive
// path and the transmit scheduler.  Declared here with the owners'
// signatures so that the bus code builds before those owners land.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"

// Firmware command layer: completion of a slot (254 is its pseudo event
// "transmit done of slot n"), the mark that a slot's command is on the ring,
// and the event dispatcher.
#include "Common/FwEvent.h"
#define N6PCI_FW_EVENT_TX_DONE FW_EVENT_ID_TX_DONE

// Receive path: one received frame buffer (descriptor first); the flush of
// the ports' pending indications.
#include "Common/RecvEntry.h"
void RecvFlushPendingIndications(PADAPTER_BLOCK adapter, ULONG port);

// Transmit scheduler: fire the dequeue timer at once; the longest of the five
// transmit queues; the host-send restart after transmit records ran out.
void TxNBLDequeTimerFire(PADAPTER_BLOCK adapter);
ULONG XmitGetLongestQueueLength(PADAPTER_BLOCK adapter);
void XmitCheckSendRestart(PADAPTER_BLOCK adapter);

// Chip support: the firmware's error-recovery handshake; receive-ring fault handling.
void KQ5210SerHandshake(PADAPTER_BLOCK adapter);
void kq5210_show_rx_ring_info(PADAPTER_BLOCK adapter);
void kq5210_reset_dmadone_bit(PADAPTER_BLOCK adapter);

// Transmit records (TX_BUFFER): the "more frames follow" flag of a record.
BOOLEAN XmitTxBufferMoreFollows(PVOID txBuffer);
void XmitTxBufferClearMoreFollows(PVOID txBuffer);

// Firmware command builders: CMD_ID_NIC_POWER_CTRL with a one-byte value.
#include "Common/FwCmdBuilder.h"
// Chip support: bits 1-3 of 0x81021140 (0 no answer, 1 ready for download, 3 running).
ULONG KQ5210GetFwSyncValue(PADAPTER_BLOCK adapter);
// Multichannel: the adapter's multichannel-active byte.
UCHAR MultiChannelGetActiveByte(PADAPTER_BLOCK adapter);
