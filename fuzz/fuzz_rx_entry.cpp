// Receive buffers of any shape (descriptor, groups, padding, frame) handed
// to the receive entry as the ring service hands them: the descriptor
// parser, the port lookup, the receive-error check and the management and
// control receive paths, up to the MLME queue (drained by MlmeHandler, so
// the beacon parser sees what got through).  Ports: 0 station, 1 Wi-Fi
// Direct client, 2 soft AP, 3 Wi-Fi Direct device.
// Input: byte 0 the port and protection settings, byte 1 adapter settings
// (NLO feature bit, "EnableKrack", scanning, sniffer), bytes 2-3 a DMA length
// cut (0: the whole buffer); the rest is the buffer, in an allocation of
// exactly the DMA length.  Each input starts from the same adapter (fuzz_adapter.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/RecvEntry.h"
#include "fuzz/fuzz_adapter.h"
#include "Common/mlme/Mlme.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace {

void PreparePort(PPORT_BLOCK p) {
    const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, (UCHAR)(0x50 + p->PortNumber)};
    memcpy(p->OwnMacAddress, mac, 6);
    const UCHAR bssid[6] = {0x06, 0x11, 0x22, 0x33, 0x44, (UCHAR)(0xB0 + p->PortNumber)};
    memcpy(p->CurrentBssid, bssid, 6);
    p->Mlme.PhyMode = 9;
}

PADAPTER_BLOCK BuildAdapter() {
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    const UCHAR channels[] = {1, 6, 11, 36, 40, 149};
    PADAPTER_BLOCK a = kqfuzz::AcquireMlmeAdapter(4, channels, sizeof(channels), PreparePort);
    // A known peer on port 1 so that WLAN indexes can name a port.
    const UCHAR peer[6] = {0x06, 0x11, 0x22, 0x33, 0x44, 0xB1};
    (void)MacTableInsertEntry(a, a->Ports[1], peer, 1);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    PADAPTER_BLOCK a = BuildAdapter();
    UCHAR cfg = data[0];
    UCHAR adapterCfg = data[1];
    PPORT_BLOCK port = a->Ports[cfg & 3];
    port->Mlme.OwnRsnCapability = (cfg & 0x04) ? 0x80 : 0;
    port->Mlme.PeerRsnCapability = (cfg & 0x04) ? 0x80 : 0;
    port->Mlme.PairwiseCipher = (cfg & 0x08) ? BSS_CIPHER_CCMP : BSS_CIPHER_TKIP;
    port->PortFlags = (cfg & 0x10) ? PORT_FLAG_STA_CONNECTED : 0;
    a->Mlme.PortSecured = (cfg & 0x10) ? 1 : 0;
    port->Recv.HostEncryption = (cfg & 0x20) ? 1 : 0;
    port->Recv.HostDecryptPass = (cfg & 0x40) ? 3 : 0;
    port->Mlme.ActionMachine.CurrState = (cfg & 0x80) ? ACTION_STATE_SENT : ACTION_STATE_IDLE;
    a->Registry.HlkFeatureOptional = (adapterCfg & 0x01) ? 0x100 : 0;
    a->Registry.EnableKrack = (adapterCfg & 0x02) ? 1 : 0;
    if (adapterCfg & 0x04) {
        AdapterFlagSet(a, ADAPTER_FLAG_SCANNING);
    } else {
        AdapterFlagClear(a, ADAPTER_FLAG_SCANNING);
    }
    a->Recv.NetworkType = (adapterCfg & 0x08) ? 3 : 0;
    a->AdapterMode = (adapterCfg & 0x10) ? 3 : 0;
    size_t len = size - 4;
    size_t cut = (size_t)(data[2] | (data[3] << 8));
    if (cut != 0 && cut < len) len = cut;
    auto* buffer = static_cast<UCHAR*>(malloc(len ? len : 1));
    if (len) memcpy(buffer, data + 4, len);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    N6PciProcessRxPacket(a, buffer, (ULONG)len);
    KeLowerIrql(old);
    free(buffer);
    MlmeHandler(a);
    kqfuzz::ReleaseMlmeAdapter(a);
    kqfuzz::EndInput();
    return 0;
}
