// The host-interface facade: the bus-neutral entries the rest of the driver
// calls; each forwards to its PCIe operation and returns its status.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"
#include "os/ndis_bus.h"

typedef struct _HIF_PCI_CONTEXT HIF_PCI_CONTEXT, *PHIF_PCI_CONTEXT;

// Called once after the four system threads exist, and after they have
// stopped: nothing to do on PCIe (traced; 0).
NTSTATUS NdisCommonHifCreateThread(PHIF_PCI_CONTEXT bus);
void NdisCommonHifExitThread(PHIF_PCI_CONTEXT bus);

// Register access by chip address; a read presets the value to 0.  Any IRQL
// up to DISPATCH_LEVEL and the interrupt service routine.
NTSTATUS NdisCommonHifReadRegister(PADAPTER_BLOCK adapter, ULONG chipAddress, PULONG value);
NTSTATUS NdisCommonHifWriteRegister(PADAPTER_BLOCK adapter, ULONG chipAddress, ULONG value);

KQ_NODISCARD NTSTATUS NdisCommonHifInterfaceStart(PADAPTER_BLOCK adapter, PNDIS_MINIPORT_INIT_PARAMETERS init);
NTSTATUS NdisCommonHifInterfaceStop(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS NdisCommonHifInitTransmit(PHIF_PCI_CONTEXT bus, BOOLEAN allocate);
KQ_NODISCARD NTSTATUS NdisCommonHifInitRecv(PHIF_PCI_CONTEXT bus, BOOLEAN allocate);
void NdisCommonHifFreeTransmit(PHIF_PCI_CONTEXT bus);
void NdisCommonHifFreeRecv(PHIF_PCI_CONTEXT bus);
NTSTATUS NdisCommonHifStartTxRx(PHIF_PCI_CONTEXT bus);
NTSTATUS NdisCommonHifStopTxRx(PHIF_PCI_CONTEXT bus);
NTSTATUS NdisCommonHifPmSetDriverOwn(PADAPTER_BLOCK adapter);
void NdisCommonHifPmSetFwOwn(PADAPTER_BLOCK adapter);
NTSTATUS NdisCommonHifForceDriverOwn(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS NdisCommonHifRegisterInterrupt(PHIF_PCI_CONTEXT bus);
void NdisCommonHifDeregisterInterrupt(PHIF_PCI_CONTEXT bus);
void NdisCommonHifEnableInterrupt(PADAPTER_BLOCK adapter);
void NdisCommonHifDisableInterrupt(PADAPTER_BLOCK adapter);
// The chip-operations entry for command send.
KQ_NODISCARD NTSTATUS NdisCommonHifCmdSendMsg(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg, ULONG ringSelect);
void NdisCommonHifAllocateSpinLock(PADAPTER_BLOCK adapter);
void NdisCommonHifDeallocateSpinLock(PADAPTER_BLOCK adapter);

// The TX ring a transmit queue's frames use, by the adapter's multichannel
// byte: 1 puts queue 4 on ring 1, 0 puts queues 0 and 2 on ring 1; every
// other queue and byte use ring 0.
ULONG NdisCommonHifTxRingOfQueue(UCHAR multiChannel, ULONG queue);
// The free-descriptor check of the ring a queue's frames use.
NTSTATUS NdisCommonHifFreeDescriptorRequest(PADAPTER_BLOCK adapter, ULONG unused, ULONG queue, ULONG needed);
// The MLME-command-packet chip operation: nothing to send on PCI Express.
BOOLEAN NdisCommonHifSendMlmeCmdPkt(PADAPTER_BLOCK adapter);
// Firmware erase before a download and at teardown.
NTSTATUS NdisCommonHifEraseFirmware(PADAPTER_BLOCK adapter);
NTSTATUS NdisCommonHifEraseFirmwareDisable(PADAPTER_BLOCK adapter);
NTSTATUS NdisCommonHifPciEraseFirmware(PADAPTER_BLOCK adapter);
NTSTATUS NdisCommonHifPciEraseFirmwareDisable(PADAPTER_BLOCK adapter);
// Hooks the PCIe bus does not need: each only traces (and returns 0).
void NdisCommonHifDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);
void NdisCommonHifDriverUnload(PDRIVER_OBJECT driverObject);
NTSTATUS NdisCommonHifStartRx(PADAPTER_BLOCK adapter);
NTSTATUS NdisCommonHifStartTx(PADAPTER_BLOCK adapter);
NTSTATUS NdisCommonHifStopTx(PADAPTER_BLOCK adapter);
NTSTATUS NdisCommonHifStopRx(PADAPTER_BLOCK adapter);
NTSTATUS NdisCommonHifKickTx(PADAPTER_BLOCK adapter);
// Teardown, after the interrupts are masked and before the rings are freed:
// leaves no DMA engine running over them.
NTSTATUS NdisCommonHifUnInitialize(PADAPTER_BLOCK adapter);

// Management frames: `frame` is an MLME buffer and belongs to the send path
// from the call on (it is given back to the MLME pool before the return).
NTSTATUS NdisCommonHifMiniportMMRequest(PADAPTER_BLOCK adapter, PUCHAR frame, ULONG length, UCHAR packetId);
// A built management request straight to the bus, past the send path's
// checks: the release of frames held while a group owner was absent.  The
// request stays the caller's.
struct _MGMT_TX_REQUEST;
NTSTATUS NdisCommonHifMlmeHardTransmit(PADAPTER_BLOCK adapter, struct _MGMT_TX_REQUEST* request, UCHAR packetId);
