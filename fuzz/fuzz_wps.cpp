// WPS elements of any shape: heard in a beacon or probe response (the BSS
// entry's copy and its attribute walk, then the WPS access point check), and
// given by the host for its association requests (the element put into a
// request buffer of a size the input picks).  Byte 0: bit 0 probe response
// (else beacon), bit 1 also the host's element, bits 2-7 the request
// buffer's size in 8-byte steps; the rest is the element, in a buffer of
// exactly its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/mlme/BssTable.h"
#include "Common/mlme/MlmeWps.h"
#include "fuzz/fuzz_adapter.h"

namespace {

const UCHAR kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kSsid[6] = {'k', 'q', 'f', 'u', 'z', 'z'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0xFFFF) return 0;
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    const UCHAR channels[] = {1, 6, 11, 36};
    PADAPTER_BLOCK adapter = kqfuzz::AcquireMlmeAdapter(1, channels, sizeof(channels));
    PPORT_BLOCK port = adapter->Ports[0];
    size_t len = 0;
    UCHAR* element = kqfuzz::ExactCopy(data, size, 1, &len);

    static BSS_ENTRY entry;
    memset(&entry, 0, sizeof(entry));
    BSS_ENTRY_PARAMS p;
    memset(&p, 0, sizeof(p));
    p.Bssid = kBssid;
    p.Ssid = kSsid;
    p.SsidLen = sizeof(kSsid);
    p.BssType = BSS_TYPE_INFRA;
    p.BeaconPeriod = 100;
    p.Channel = 6;
    p.IsBeacon = (data[0] & 1) ? 0 : 1;
    if (data[0] & 1) {
        p.WpsProbeRspIE = element;
        p.WpsProbeRspIELen = (USHORT)len;
    } else {
        p.WpsBeaconIE = element;
        p.WpsBeaconIELen = (USHORT)len;
    }
    BssEntrySet(adapter, port, &entry, &p);
    if (entry.WpsBeaconIELen > BSS_WPS_IE_SIZE || entry.WpsProbeRspIELen > BSS_WPS_IE_SIZE) abort();
    WscCheckWPSAP(&entry);

    if (data[0] & 2) {
        port->Mlme.Sta.WpsIeValid = 1;
        port->Mlme.Sta.WpsIe = element;
        port->Mlme.Sta.WpsIeLen = (ULONG)len;
        const ULONG capacity = (ULONG)(data[0] >> 2) * 8;
        std::vector<UCHAR> frame(capacity + 1);
        const ULONG at = WscPutAssocRequestElements(adapter, port, kBssid, frame.data(), 0, capacity);
        if (at > capacity) abort();
        port->Mlme.Sta.WpsIe = nullptr;
        port->Mlme.Sta.WpsIeLen = 0;
        port->Mlme.Sta.WpsIeValid = 0;
    }
    free(element);
    kqfuzz::ReleaseMlmeAdapter(adapter);
    kqfuzz::EndInput();
    return 0;
}
