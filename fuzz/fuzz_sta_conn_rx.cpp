// Association responses, authentication, deauthentication and
// disassociation frames of any shape into the station's association,
// authentication and authentication-response machines, each waiting for
// the frame (the association machine for a response from the frame's
// sender, the authentication machine for sequence 2 or 4 of the algorithm
// the first byte picks, the port connected to the sender).  The rest of the
// input is the frame, also handed to the sanity checks in a buffer of
// exactly its size so that any over-read shows.  Each input starts from the same adapter
// (fuzz_adapter.h) and leaves nothing in the trace ring or the verifier.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeAuth.h"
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
    memcpy(port->Mlme.Sta.Bssid, adapter->Connect.Join.Bssid, 6);
    adapter->Connect.Join.Channel = (cfg & 0x01) ? 36 : 6;
    adapter->Connect.Join.BssType = 1;
    adapter->Connect.Join.AuthAlgorithm = (USHORT)((cfg >> 1) & 0x3);
    port->WirelessMode = (cfg & 0x08) ? 11 : 1;
    port->Mlme.VhtEnabled = (cfg & 0x10) ? 1 : 0;
    port->PortFlags = (cfg & 0x20) ? PORT_FLAG_STA_CONNECTED : 0;
    port->Mlme.OwnRsnCapability = (cfg & 0x40) ? 0x80 : 0;
    port->Mlme.PeerRsnCapability = (cfg & 0x40) ? 0x80 : 0;
    port->Conn.PairwiseCipher = BSS_CIPHER_CCMP;
    port->Keys.Slot[0].KeyLength = 13;
    port->Mlme.AssocMachine.CurrState = ASSOC_WAIT_RSP;
    port->Mlme.AuthMachine.CurrState = (cfg & 0x80) ? AUTH_WAIT_SEQ4 : AUTH_WAIT_SEQ2;

    // The sanity checks on the exact buffer.
    ASSOC_RSP_FIELDS rsp;
    (void)PeerAssocRspSanity(adapter, port, frame, (ULONG)len, &rsp);
    UCHAR addr2[6], challenge[AUTH_CHALLENGE_LEN];
    USHORT alg, seq, status, reason;
    (void)PeerAuthSanity(adapter, frame, (ULONG)len, addr2, &alg, &seq, &status, challenge);
    (void)PeerDisassocSanity(adapter, port, frame, (ULONG)len, addr2, &reason);

    // The same frame through the classifier and the machines.
    (void)MlmeEnqueueForRecv(adapter, port, 0xFF, -40, -50, -60, 0, (ULONG)len, frame);
    free(frame);
    MlmeHandler(adapter);
    kqfuzz::ReleaseMlmeAdapter(adapter);
    kqfuzz::EndInput();
    return 0;
}
