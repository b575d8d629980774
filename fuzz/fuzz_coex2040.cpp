// 20/40 coexistence: beacons and probe responses heard on the 2.4 GHz
// channels fill the port's coexistence table (legacy BSSs by operating
// class and channel, 40 MHz intolerant ones counted), and the intolerant
// channel report is built into a buffer of a size the input picks.  Byte 0:
// bits 0-5 the report buffer's size, bit 6 the fixed test report; then
// frames, each behind a 2-byte little-endian length, each in a buffer of
// exactly its size.  The report fits its buffer and is a run of whole
// intolerant-channel-report elements.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/mlme/Coex2040.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "fuzz/fuzz_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    const UCHAR channels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 36, 40};
    PADAPTER_BLOCK adapter = kqfuzz::AcquireMlmeAdapter(1, channels, sizeof(channels));
    PPORT_BLOCK port = adapter->Ports[0];
    port->Coex.Flags = (data[0] & 0x40) ? COEX2040_FLAG_FIXED_REPORT : 0;
    Coex2040TableReset(adapter, port);

    static UCHAR wpsB[BEACON_IE_BUFFER_SIZE], wpsP[BEACON_IE_BUFFER_SIZE], var[BEACON_IE_BUFFER_SIZE];
    static BEACON_PARSE_RESULT r;
    size_t at = 1;
    for (int frames = 0; frames < 40 && at + 2 <= size; frames++) {
        size_t n = (size_t)data[at] | (size_t)data[at + 1] << 8;
        at += 2;
        if (n > size - at) n = size - at;
        size_t len = 0;
        UCHAR* frame = kqfuzz::ExactCopy(data + at, n, 0, &len);
        at += n;
        r.WpsBeaconIE = wpsB;
        r.WpsProbeRspIE = wpsP;
        r.VarIEs = var;
        adapter->Sync.JoinChannel = 6;
        if (MlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, frame, (ULONG)len, 6, &r)) {
            UCHAR obss[14];
            UCHAR operatingClass = 0;
            (void)MlmeSyncPeerBeaconAndProbeRspSanity2(adapter, frame, (ULONG)len, obss, &operatingClass);
            const BOOLEAN ht = r.HtCapabilityLen != 0 || r.PreNHtCapabilityLen != 0;
            const USHORT htInfo = ht ? (USHORT)(r.HtCapability[0] | (r.HtCapability[1] << 8)) : 0;
            Coex2040TableInsertEntry(adapter, port, &port->Coex.Table, r.Bssid, htInfo, ht, operatingClass,
                                     r.Channel);
        }
        free(frame);
    }
    if (port->Coex.Table.Count > COEX2040_TABLE_SIZE) abort();
    const ULONG capacity = data[0] & 0x3F;
    std::vector<UCHAR> report(capacity ? capacity : 1);
    const ULONG length = Build2040IntolerantChannelReport(adapter, port, report.data(), capacity);
    if (length > capacity) abort();
    for (ULONG i = 0; i < length;) {
        if (length - i < 3 || report[i] != IE_2040_INTOLERANT_REPORT || report[i + 1] < 1 ||
            (ULONG)report[i + 1] + 2 > length - i)
            abort();
        i += (ULONG)report[i + 1] + 2;
    }
    kqfuzz::ReleaseMlmeAdapter(adapter);
    kqfuzz::EndInput();
    return 0;
}
