// libFuzzer target: the ACPI answer reader.  The platform answers "KQDS",
// "KQGS" and "KQCC" with the fuzzer's bytes and the adapter's SAR read runs
// over them on a bare adapter with a lower device.
#include <cstdint>
#include <memory>
#include <vector>

#include "ossim/control.h"
#include "hal/common/Sar.h"
#include "ossim/acpi_wmi.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    std::vector<uint8_t> answer(data, data + size);
    for (const char* m : {"KQDS", "KQGS", "KQCC"}) ossim::AcpiSetMethodRaw(m, answer);
    static HIF_PCI_CONTEXT hif;
    static ADAPTER_BLOCK adapter;
    adapter = ADAPTER_BLOCK{};
    hif.NextDo = (PDEVICE_OBJECT)&hif;
    adapter.HifPci = &hif;
    (void)SarGetSarPwrTbl(&adapter);
    UCHAR limit = 0;
    for (UCHAR ch : {1, 36, 100, 149, 165}) (void)SarGetSarTablePowerLimit(&adapter, ch, &limit);
    // Nothing kept between inputs: the trace ring and the verifier's reports.
    ossim::ClearTrace();
    ossim::ClearReports();
    return 0;
}
