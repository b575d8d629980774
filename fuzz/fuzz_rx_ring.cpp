// Arbitrary receive buffers (descriptor, groups, payload) delivered by the
// chip model on a receive ring and serviced by the driver's ring service;
// frames go on to the receive entry (its descriptor parser reads only what
// the ring length covers), events to the firmware event dispatcher.
// Input: byte 0 bit 0 selects the ring, bit 1 makes the chip report a length
// taken from bytes 1-2 instead of the real one; the rest is the buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Common/FwCmd.h"
#include "Common/InternalCmd.h"
#include "fuzz/fuzz_adapter.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "sim/chip/Kq5210Model.h"

namespace {

struct Rig {
    std::unique_ptr<sim::Kq5210> chip;
    PADAPTER_BLOCK adapter = nullptr;
    PORT_BLOCK port{};
};

Rig* Setup() {
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    auto* rig = new Rig();
    rig->chip = std::make_unique<sim::Kq5210>();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = Setup();
    if (size < 3) return 0;
    int ring = data[0] & 1;
    if (data[0] & 2) rig->chip->FaultRxLength(ring, (uint32_t)(data[1] | (data[2] << 8)));
    std::vector<uint8_t> content(data + 3, data + size);
    if (content.size() > 4096) content.resize(4096);
    rig->chip->InjectRx(ring, std::move(content));
    rig->chip->WaitIdle();
    KeFlushQueuedDpcs();
    rig->chip->ClearFaults();
    kqfuzz::EndInput();
    return 0;
}
