// Action frames of any shape into the station's action-frame machine: the
// radio measurement and WNM handlers on a buffer of exactly the frame's
// size (so that any over-read shows), then the frame through the classifier
// and the machine.  The first byte sets the port's state: bit 0 connected
// to the frame's sender, bits 1-2 the machine's state (0 idle, 1 sent, 2
// waiting), bit 3 the frame's control field forced to an action frame.
// Each input starts from the same adapter (fuzz_adapter.h) and leaves
// nothing behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAction.h"
#include "fuzz/fuzz_adapter.h"
#include "platform/ndis6/Ndis6Adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    const UCHAR channels[] = {1, 6, 11, 36, 40, 44, 48, 149};
    PADAPTER_BLOCK adapter = kqfuzz::AcquireMlmeAdapter(1, channels, sizeof(channels));
    PPORT_BLOCK port = adapter->Ports[0];
    const UCHAR cfg = data[0];
    size_t len = 0;
    UCHAR* frame = kqfuzz::ExactCopy(data, size, 1, &len);
    if ((cfg & 0x08) && len >= 2) {
        frame[0] = 0xD0;
        frame[1] = 0;
    }
    if ((cfg & 0x01) && len >= 16) {
        port->PortFlags = PORT_FLAG_STA_CONNECTED;
        memcpy(port->CurrentBssid, frame + 10, 6);
    }
    const ULONG state = (cfg >> 1) & 3u;
    port->Mlme.ActionMachine.CurrState = state > 2 ? 0 : state;

    (void)PeerRMAction(adapter, port, frame, (ULONG)len);
    (void)PeerWNMAction(adapter, port, frame, (ULONG)len);
    (void)PeerWNMBTMRequestPreProc(adapter, port, frame, (ULONG)len);

    (void)MlmeEnqueueForRecv(adapter, port, 0xFF, -40, -50, -60, 0, (ULONG)len, frame);
    free(frame);
    MlmeHandler(adapter);
    kqfuzz::ReleaseMlmeAdapter(adapter);
    kqfuzz::EndInput();
    return 0;
}
