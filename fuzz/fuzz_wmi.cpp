// The SAR sensor's WMI block: its query-all-data answer (the instance name
// the driver keeps and then names in every method call) and the 32-bit
// answers of its methods.  Byte 0: bits 0-1 the mode method's answer (one
// of the two second-table modes or another value), bit 2 the method calls
// fail; the rest is the all-data answer, given as it is.  The sensor opens
// or is refused, keeps a name that fits, and its close leaves no block
// open and nothing allocated.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_adapter.h"
#include "hal/common/Sar.h"
#include "ossim/acpi_wmi.h"

namespace {

constexpr GUID kSensor = {0x2BC49DEF, 0x7B15, 0x4F05, {0x8B, 0xB7, 0xEE, 0x37, 0xB9, 0x54, 0x7C, 0x0B}};
constexpr uint32_t kModes[4] = {1, 2, 0x0A, 0xFFFFFFFFu};

PADAPTER_BLOCK Adapter() {
    static PADAPTER_BLOCK a = [] {
        ossim::SetTraceOutput(ossim::TraceOutput::None);
        return static_cast<PADAPTER_BLOCK>(calloc(1, sizeof(ADAPTER_BLOCK)));
    }();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x11000) return 0;
    PADAPTER_BLOCK adapter = Adapter();
    adapter->Registry.SarSensorMode = 1;
    ossim::WmiSetBlock(kSensor, "ACPI\\KQSAR\\0_0");
    ossim::WmiSetRawData(kSensor, std::vector<uint8_t>(data + 1, data + size));
    for (uint32_t id = 1; id <= 3; id++) {
        if (data[0] & 4) {
            ossim::WmiFailMethod(kSensor, id, STATUS_UNSUCCESSFUL);
        } else {
            ossim::WmiSetMethod(kSensor, id, {{0, id == 3 ? kModes[data[0] & 3] : id}});
        }
    }
    if (NT_SUCCESS(SarOpenSensorObject(adapter))) {
        if (adapter->Sar.InstanceNameBytes == 0 || adapter->Sar.InstanceNameBytes > sizeof(adapter->Sar.InstanceName))
            abort();
        ULONG value = 0;
        if (NT_SUCCESS(SarGetSensorData(adapter, 3, &value))) SarRecordSensorMode(adapter, value);
    }
    SarCloseSensorObject(adapter);
    ossim::WmiRemoveBlock(kSensor);
    if (ossim::WmiBlocksOpen() != 0 || ossim::PoolOutstandingBlocks() != 0) abort();
    kqfuzz::EndInput();
    return 0;
}
