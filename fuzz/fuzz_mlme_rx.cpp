// Received management frames of any shape into MlmeEnqueueForRecv and
// MlmeHandler of an adapter set up by hand (port 0 station, port 1 Wi-Fi
// Direct client, port 2 soft AP).  The first input byte picks the port and
// the port settings the classification reads; the rest is the frame (also
// read as a TIM element and as a beacon or probe response).  Each input
// starts from the same adapter (fuzz_adapter.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "fuzz/fuzz_adapter.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace {

PADAPTER_BLOCK BuildAdapter() {
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    // A regulatory list of both bands, so DS and channel rules are reached.
    const UCHAR channels[] = {1, 6, 11, 36, 40, 44, 48, 149};
    return kqfuzz::AcquireMlmeAdapter(3, channels, sizeof(channels));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    PADAPTER_BLOCK adapter = BuildAdapter();
    UCHAR cfg = data[0];
    PPORT_BLOCK port = adapter->Ports[cfg % 3];
    port->Mlme.AuthAlgorithm = (cfg & 0x04) ? BSS_AUTH_SAE : BSS_AUTH_OPEN;
    port->Mlme.OwnRsnCapability = (cfg & 0x08) ? 0x80 : 0;
    port->Mlme.PeerRsnCapability = (cfg & 0x08) ? 0x80 : 0;
    port->Mlme.PairwiseCipher = BSS_CIPHER_CCMP;
    port->PortFlags = (cfg & 0x10) ? PORT_FLAG_STA_CONNECTED : 0;
    adapter->Mlme.PortSecured = (cfg & 0x10) ? 1 : 0;
    port->Mlme.ActionMachine.CurrState = (cfg & 0x20) ? ACTION_STATE_SENT : ACTION_STATE_IDLE;
    port->Mlme.BeaconStarted = (cfg & 0x40) ? 1 : 0;
    if (cfg & 0x80) {
        AdapterFlagSet(adapter, ADAPTER_FLAG_SCANNING);
    } else {
        AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING);
    }
    // The frame in a buffer of exactly its size, so any over-read shows.
    size_t len = 0;
    UCHAR* frame = kqfuzz::ExactCopy(data, size, 1, &len);
    (void)MlmeEnqueueForRecv(adapter, port, (UCHAR)(size & 0x1F), -40, -50, -60, 0, (ULONG)len, frame);
    // The same bytes as a TIM element that an element walk accepted.
    if (len >= 2 && (size_t)frame[1] + 2 <= len) {
        UCHAR l, g, c, pd, own;
        (void)GetTimIEInfo(frame, (USHORT)(size * 7), &l, &g, &c, &pd, &own);
    }
    // The same bytes as a beacon or probe response, with and without the
    // caller's element buffers (the copy limit changes where the walk stops).
    {
        static UCHAR wpsB[BEACON_IE_BUFFER_SIZE], wpsP[BEACON_IE_BUFFER_SIZE], var[BEACON_IE_BUFFER_SIZE];
        static BEACON_PARSE_RESULT r;
        bool buffers = (cfg & 0x01) != 0;
        r.WpsBeaconIE = buffers ? wpsB : nullptr;
        r.WpsProbeRspIE = buffers ? wpsP : nullptr;
        r.VarIEs = buffers ? var : nullptr;
        port->WirelessMode = (UCHAR)((cfg & 0x02) ? 9 : 1);
        port->Mlme.VhtEnabled = (UCHAR)((cfg >> 6) & 1);
        adapter->Sync.JoinChannel = (UCHAR)((cfg & 0x20) ? 36 : 6);
        (void)MlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, frame, (ULONG)len, (UCHAR)(size % 200), &r);
        UCHAR obss[14], opClass;
        (void)MlmeSyncPeerBeaconAndProbeRspSanity2(adapter, frame, (ULONG)len, obss, &opClass);
    }
    free(frame);
    MlmeHandler(adapter);
    kqfuzz::ReleaseMlmeAdapter(adapter);
    kqfuzz::EndInput();
    return 0;
}
