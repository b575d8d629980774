// TEMPORARY least versions of what the bring-up and teardown call, each
// doing what "nothing configured" means for its owner; the lead deletes this
// file when the owners land.
#include "Common/KqBase.h"
#include "NeighbourStubs_bringup.h"
#include "Common/FwCmd.h"
#include "Common/InternalCmd.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"

// ---- chip support and firmware download ------------------------------------------------
// The real HalInitHwCtrl and HalDownloadPatchFirmware exist (hal/chip,
// hal/common) and run against the chip model's download protocol in their own
// tests; the bring-up still takes these stand-ins until the simulated host's
// chip carries the firmware images for every adapter it opens.
// Hardware control fills in the chip operations the PCIe layer provides.
NTSTATUS BringUpStandInInitHwCtrl(PADAPTER_BLOCK adapter) {
    DBG_INFO(DBG_COMP_CHIP, "hardware control: stand-in");
    adapter->ChipOps.CmdSendMsg = NdisCommonHifCmdSendMsg;
    adapter->ChipOps.EraseFirmware = NdisCommonHifEraseFirmware;
    adapter->ChipOps.EraseFirmwareDisable = NdisCommonHifEraseFirmwareDisable;
    return STATUS_SUCCESS;
}
NTSTATUS BringUpStandInDownloadFirmware(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_INFO(DBG_COMP_CHIP, "firmware download: stand-in");
    return STATUS_SUCCESS;
}

// ---- SMBIOS and SAR (hal/common) -----------------------------------------------------
NTSTATUS SmBiosGetSysInfo(PADAPTER_BLOCK adapter, PUCHAR product, PUCHAR version, ULONG capacity) {
    KQ_UNUSED(adapter);
    if (capacity > 0) {
        product[0] = 0;
        version[0] = 0;
    }
    return STATUS_NOT_FOUND;
}
void SarGetSarPwrTbl(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
NTSTATUS SmBiosSarOpenObject(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return STATUS_NOT_FOUND;
}
void SmBiosSarCloseObject(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
void SarCloseSensorObject(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

// ---- data path: resources and packet pools --------------------------------------------
// The command pools and the rings; no packet pools yet (the flag says the
// pools step ran, there is nothing to release).
NTSTATUS NdisCommonInitDatapathResources(PADAPTER_BLOCK adapter, PBRINGUP_PROGRESS progress) {
    // The thread queues and the command slots were set up with the adapter
    // block (the threads already run); the pools are filled here.
    KqInitInternalCmdBufferPool(adapter);
    KqInitMsgCmdBufferPool(adapter);
    NdisCommonHifAllocateSpinLock(adapter);
    progress->SpinLocks = 1;
    NTSTATUS status = NdisCommonHifInitTransmit(adapter->HifPci, TRUE);
    if (!NT_SUCCESS(status)) return status;
    progress->TxResources = 1;
    status = NdisCommonHifInitRecv(adapter->HifPci, TRUE);
    if (!NT_SUCCESS(status)) return status;
    progress->RxResources = 1;
    progress->PacketPools = 1;
    return STATUS_SUCCESS;
}
void NdisCommonFreePacketPools(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
void NdisCommonDeallocateAllSpinLock(PADAPTER_BLOCK adapter) { NdisCommonHifDeallocateSpinLock(adapter); }

// ---- wake-on-WLAN: off ---------------------------------------------------------------
void WoWLANInitialization(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

// ---- private control device: not registered --------------------------------------------
NDIS_STATUS NdisCommonRegisterDevice(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return NDIS_STATUS_SUCCESS;
}
void NdisCommonDeregisterDevice(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

// ---- P2P: no Wi-Fi Direct ports ---------------------------------------------------------
void P2pShutdownAllPorts(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
