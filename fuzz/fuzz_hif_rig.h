// A chip model and the driver's bus layer brought up by hand for the
// targets that feed the ring service: the rings, the interrupt and the
// internal command and firmware command pools, built once for the process.
#pragma once

#include <cstdlib>
#include <memory>

#include "Common/FwCmd.h"
#include "Common/InternalCmd.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "sim/chip/Kq5210Model.h"

namespace kqfuzz {

struct HifRig {
    std::unique_ptr<sim::Kq5210> chip;
    PADAPTER_BLOCK adapter = nullptr;
    PORT_BLOCK port{};
};

inline HifRig* SetupHifRig() {
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    auto* rig = new HifRig();
    rig->chip = std::make_unique<sim::Kq5210>();
    // No record of what the driver sends: each input frees what it
    // allocated, and libFuzzer's leak check stays on.
    rig->chip->SetTxRecording(false);
    if (!NT_SUCCESS(Ndis6CommonAllocAdapterBlock(nullptr, &rig->adapter))) abort();
    PADAPTER_BLOCK a = rig->adapter;
    a->MiniportAdapterHandle = rig->chip->Slot();
    rig->port.Adapter = a;
    a->Ports[0] = &rig->port;
    KqInitInternalCmdQueue(&a->InternalCmd.ControlQueue);
    KqInitInternalCmdBufferPool(a);
    NdisCommonHifAllocateSpinLock(a);
    KqInitMsgCmdBufferPool(a);
    KqCmdInitFWCmdSlots(a);
    a->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
    if (!NT_SUCCESS(NdisCommonHifInterfaceStart(a, ossim::SlotInitParameters(rig->chip->Slot())))) abort();
    if (!NT_SUCCESS(NdisCommonHifInitTransmit(a->HifPci, TRUE))) abort();
    if (!NT_SUCCESS(NdisCommonHifInitRecv(a->HifPci, TRUE))) abort();
    if (!NT_SUCCESS(NdisCommonHifStartTxRx(a->HifPci))) abort();
    if (!NT_SUCCESS(NdisCommonHifRegisterInterrupt(a->HifPci))) abort();
    NdisCommonHifEnableInterrupt(a);
    return rig;
}

}  // namespace kqfuzz
