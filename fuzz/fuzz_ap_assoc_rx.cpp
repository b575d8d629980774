// Authentication, association, reassociation, disassociation,
// deauthentication and probe requests of any shape into an access point's
// sanity checks (in a buffer of exactly the frame's size, so that any
// over-read shows) and through the access point's classifier and machines.
// The first byte picks the network's security (open, shared key, WPA2-PSK
// with CCMP, WPA/WPA2 mixed) and whether the sender already authenticated;
// the rest is the frame.  Each input starts from the same adapter (fuzz_adapter.h) and leaves
// nothing in the trace ring or the verifier.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/ap/ApMlme.h"
#include "Common/mlme/Mlme.h"
#include "fuzz/fuzz_adapter.h"
#include "platform/ndis6/Ndis6Adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    const UCHAR channels[] = {1, 6, 11, 36};
    PADAPTER_BLOCK adapter = kqfuzz::AcquireMlmeAdapter(1, channels, sizeof(channels));
    PPORT_BLOCK port = adapter->Ports[0];
    const UCHAR cfg = data[0];
    size_t len = 0;
    UCHAR* frame = kqfuzz::ExactCopy(data, size, 1, &len);

    // Port 0 runs the group "kq-ap".
    port->SubMode = PORT_SUBTYPE_P2P_GO;
    port->Mlme.GoStarted = 1;
    port->Channel = 6;
    port->WirelessMode = (cfg & 0x10) ? 9 : 0;
    memcpy(port->Ap.Ssid, "kq-ap", 5);
    port->Ap.SsidLen = 5;
    static const ULONG kModes[4][2] = {{AP_AUTH_OPEN, 0},
                                       {AP_AUTH_SHARED, 0},
                                       {AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP},
                                       {AP_AUTH_WPA_RSN_PSK, AP_CIPHER_TKIP_CCMP}};
    ApSetRsnIE(adapter, port, kModes[cfg & 3][0], kModes[cfg & 3][1]);
    port->Ap.AclPolicy = (cfg >> 5) & 3;
    if (len >= 16 && (cfg & 0x04)) {
        PMAC_TABLE_ENTRY e = MacTableInsertEntry(adapter, port, frame + 10, 1);
        if (e != NULL) e->AssocState = 1;
    }

    // The sanity checks on the exact buffer.
    AP_ASSOC_REQ_INFO info;
    (void)ApSanityPeerAssocReqSanity(adapter, port, frame, (ULONG)len, &info);
    (void)ApSanityPeerReassocReqSanity(adapter, port, frame, (ULONG)len, &info);
    UCHAR addr2[6], ssid[32], ssidLen = 0, challenge[AP_CHALLENGE_LEN];
    USHORT alg, seq, status, reason;
    (void)ApSanityPeerAuthSanity(adapter, frame, (ULONG)len, addr2, &alg, &seq, &status, challenge);
    (void)ApSanityPeerDisassocAndDeauthSanity(adapter, frame, (ULONG)len, addr2, &reason);
    (void)ApSanityPeerProbeReqSanity(frame, (ULONG)len, addr2, ssid, &ssidLen);

    // The same frame through the classifier and the machines.
    (void)MlmeEnqueueForRecv(adapter, port, 0xFF, -40, -50, -60, 0, (ULONG)len, frame);
    free(frame);
    MlmeHandler(adapter);
    kqfuzz::ReleaseMlmeAdapter(adapter);
    kqfuzz::EndInput();
    return 0;
}
