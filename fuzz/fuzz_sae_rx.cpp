// SAE authentication frames and SA Query action frames of any shape into
// the station's SAE and SA query machines, each waiting for the frame (the
// SAE machine for the peer's commit or confirm, as the first byte picks,
// with the group of its last commit; the SA query machine idle or querying,
// on a connected port under PMF).  The rest of the input is the frame, also
// handed to the sanity checks in a buffer of exactly its size so that any
// over-read shows.  Each input starts from the same adapter and leaves
// nothing in the trace ring or the verifier.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeSae.h"
#include "Common/mlme/MlmeSaQuery.h"
#include "fuzz/fuzz_adapter.h"
#include "platform/ndis6/Ndis6Adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    const UCHAR channels[] = {1, 6, 11, 36, 40};
    PADAPTER_BLOCK adapter = kqfuzz::AcquireMlmeAdapter(1, channels, sizeof(channels));
    PPORT_BLOCK port = adapter->Ports[0];
    const UCHAR cfg = data[0];
    size_t len = 0;
    UCHAR* frame = kqfuzz::ExactCopy(data, size, 1, &len);

    // The state that makes each machine take the frame.
    if (len >= 16) memcpy(adapter->Connect.Join.Bssid, frame + 10, 6);
    memcpy(port->CurrentBssid, adapter->Connect.Join.Bssid, 6);
    adapter->Connect.Join.BssType = 1;
    adapter->Connect.Join.AuthAlgorithm = AUTH_ALG_SAE;
    static const USHORT kGroups[4] = {19, 20, 21, 0};
    port->Mlme.Sta.SaeGroup = kGroups[cfg & 0x3];
    port->Conn.SaeFlag = 1;
    port->Mlme.SaeMachine.CurrState = (cfg & 0x04) ? SAE_ACCEPTED : SAE_COMMITTED;
    port->Mlme.PmfMachine.CurrState = (cfg & 0x08) ? PMF_WAIT_SA_QUERY_RSP : PMF_IDLE;
    port->PortFlags = PORT_FLAG_STA_CONNECTED;
    port->Mlme.OwnRsnCapability = (cfg & 0x10) ? 0x80 : 0;
    port->Mlme.PeerRsnCapability = (cfg & 0x10) ? 0x80 : 0;
    port->Mlme.PairwiseCipher = BSS_CIPHER_CCMP;
    port->Conn.PairwiseCipher = BSS_CIPHER_CCMP;
    adapter->Mlme.PortSecured = 1;

    // The sanity checks on the exact buffer.
    UCHAR addr2[6], action = 0;
    USHORT alg, seq, status, transId;
    (void)PeerSaeAuthSanity(adapter, frame, (ULONG)len, port->Mlme.Sta.SaeGroup, addr2, &alg, &seq, &status);
    (void)PeerSaQuerySanity(adapter, frame, (ULONG)len, addr2, &action, &transId);

    // The same frame through the classifier and the machines (the timers
    // the actions arm are stopped with the adapter).
    (void)MlmeEnqueueForRecv(adapter, port, 0xFF, -40, -50, -60, 0, (ULONG)len, frame);
    free(frame);
    MlmeHandler(adapter);
    kqfuzz::ReleaseMlmeAdapter(adapter);
    kqfuzz::EndInput();
    return 0;
}
