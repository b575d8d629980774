// What the PCIe ring services call in their neighbours: the firmware command
// layer (completion of a command slot, the event dispatcher), the receive
// path and the transmit scheduler.  Declared here with the owners'
// signatures so that the bus code builds before those owners land.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"

// Firmware command layer: slot 10 is "no slot"; ring selector 0 command
// ring, 1 download data; the 64-byte command header.
#ifndef FW_CMD_NO_SLOT
#define FW_CMD_NO_SLOT 10
#endif
#ifndef FW_CMD_RING_COMMAND
#define FW_CMD_RING_COMMAND 0
#define FW_CMD_RING_DOWNLOAD_DATA 1
#endif
#ifndef FW_CMD_HEADER_SIZE
#define FW_CMD_HEADER_SIZE 64
#endif
// 254 is its pseudo event "transmit done of slot n".
#define N6PCI_FW_EVENT_TX_DONE 254u
ULONG KqCmdEventCompleteWaitingFwCmd(PADAPTER_BLOCK adapter, ULONG eventId, ULONG slotIndex, NTSTATUS status);
void KqCmdMarkSlotSent(PADAPTER_BLOCK adapter, ULONG slotIndex);
BOOLEAN RecvFwEventPacket(PADAPTER_BLOCK adapter, PUCHAR buffer, ULONG length);

// Receive path: one received frame buffer (descriptor first); the flush of
// the ports' pending indications.
void N6PciProcessRxPacket(PADAPTER_BLOCK adapter, PUCHAR buffer, ULONG length);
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
NTSTATUS KqCmdSendNicPowerCtrl(PADAPTER_BLOCK adapter, UCHAR value);
// Chip support: bits 1-3 of 0x81021140 (0 no answer, 1 ready for download, 3 running).
ULONG KQ5210GetFwSyncValue(PADAPTER_BLOCK adapter);
// Multichannel: the adapter's multichannel-active byte.
UCHAR MultiChannelGetActiveByte(PADAPTER_BLOCK adapter);
