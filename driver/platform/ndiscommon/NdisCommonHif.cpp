// The host-interface facade over the PCIe host interface.
#include "Common/KqBase.h"

#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"

NTSTATUS NdisCommonHifReadRegister(PADAPTER_BLOCK adapter, ULONG chipAddress, PULONG value) {
    *value = 0;
    return NdisCommonHifPciReadRegister(adapter->HifPci, chipAddress, value);
}

NTSTATUS NdisCommonHifWriteRegister(PADAPTER_BLOCK adapter, ULONG chipAddress, ULONG value) {
    return NdisCommonHifPciWriteRegister(adapter->HifPci, chipAddress, value);
}

NTSTATUS NdisCommonHifInterfaceStart(PADAPTER_BLOCK adapter, PNDIS_MINIPORT_INIT_PARAMETERS init) {
    return N6PciInterfaceStart(adapter, init);
}

NTSTATUS NdisCommonHifInterfaceStop(PADAPTER_BLOCK adapter) { return N6PciInterfaceStop(adapter); }

NTSTATUS NdisCommonHifInitTransmit(PHIF_PCI_CONTEXT bus, BOOLEAN allocate) { return N6PciInitTransmit(bus, allocate); }

NTSTATUS NdisCommonHifInitRecv(PHIF_PCI_CONTEXT bus, BOOLEAN allocate) { return N6PciInitRecv(bus, allocate); }

void NdisCommonHifFreeTransmit(PHIF_PCI_CONTEXT bus) { N6PciFreeTransmit(bus); }

void NdisCommonHifFreeRecv(PHIF_PCI_CONTEXT bus) { N6PciFreeRecv(bus); }

NTSTATUS NdisCommonHifStartTxRx(PHIF_PCI_CONTEXT bus) { return NdisCommonHifPciStartTxRx(bus); }

NTSTATUS NdisCommonHifStopTxRx(PHIF_PCI_CONTEXT bus) { return NdisCommonHifPciStopTxRx(bus); }

NTSTATUS NdisCommonHifPmSetDriverOwn(PADAPTER_BLOCK adapter) { return NdisCommonHifPciPmSetDriverOwn(adapter); }

void NdisCommonHifPmSetFwOwn(PADAPTER_BLOCK adapter) { NdisCommonHifPciPmSetFwOwn(adapter); }

NTSTATUS NdisCommonHifForceDriverOwn(PADAPTER_BLOCK adapter) { return NdisCommonHifPciForceDriverOwn(adapter); }

NTSTATUS NdisCommonHifRegisterInterrupt(PHIF_PCI_CONTEXT bus) { return NdisCommonHifPciRegisterInterrupt(bus); }

void NdisCommonHifDeregisterInterrupt(PHIF_PCI_CONTEXT bus) { NdisCommonHifPciDeregisterInterrupt(bus); }

void NdisCommonHifEnableInterrupt(PADAPTER_BLOCK adapter) { N6PciInterruptEnable(adapter); }

void NdisCommonHifDisableInterrupt(PADAPTER_BLOCK adapter) { N6PciInterruptDisable(adapter); }

NTSTATUS NdisCommonHifCmdSendMsg(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg, ULONG ringSelect) {
    return NdisCommonHifPciCmdSendMsg(adapter, msg, ringSelect);
}

void NdisCommonHifAllocateSpinLock(PADAPTER_BLOCK adapter) { NdisCommonHifPciInitContext(adapter); }

void NdisCommonHifDeallocateSpinLock(PADAPTER_BLOCK adapter) { NdisCommonHifPciFreeContext(adapter); }
