// Received frames of any shape on a soft-AP port, after a well-formed receive
// descriptor, through the access point's receive path: the class 2 and 3
// checks, power-management changes and U-APSD triggers, QoS, A-MSDU and
// fragments, four-address frames, PS-Poll and BlockAckReq, management frames
// to the MLME queue.  Two clients: 02:C1:00:00:00:01 associated (WLAN index
// in the descriptor) and 02:C1:00:00:00:02 associated or only authenticated.
// Input: byte 0 the port's state: bit 0 client 1 dozes, bit 1 client 1 takes
// U-APSD on every access category, bit 2 client 2 only authenticated, bit 3
// countermeasures on, bit 4 a WPA2 network (clients keyed), bit 5 the
// descriptor names client 2 rather than client 1; then records as
// fuzz_rx_data.cpp reads them (fuzz_rx_data.h).
#include <cstdint>
#include <cstring>

#include "Common/ap/ApMlme.h"
#include "fuzz/fuzz_rx_data.h"

namespace {

constexpr ULONG kApPort = 2;

void PrepareApPort(PPORT_BLOCK p) {
    if (p->PortNumber != kApPort) return;
    const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x52};
    memcpy(p->OwnMacAddress, mac, 6);
    memcpy(p->CurrentBssid, mac, 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    const UCHAR cfg = data[0];
    const UCHAR channels[] = {1, 6, 11, 36};
    PADAPTER_BLOCK a = kqfuzz::AcquireMlmeAdapter(3, channels, sizeof(channels), PrepareApPort);
    PPORT_BLOCK port = a->Ports[kApPort];
    kqfuzz::AttachRxPool(a, false);
    port->Channel = 6;
    port->WirelessMode = 9;
    memcpy(port->Ap.Ssid, "kq-ap", 5);
    port->Ap.SsidLen = 5;
    if (cfg & 0x10) {
        ApSetRsnIE(a, port, AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP);
    } else {
        ApSetRsnIE(a, port, AP_AUTH_OPEN, 0);
    }
    port->Ap.Countermeasure = (cfg & 0x08) ? 1 : 0;

    UCHAR wlan[2] = {1, 1};
    for (UCHAR n = 0; n < 2; n++) {
        const UCHAR addr[6] = {0x02, 0xC1, 0x00, 0x00, 0x00, (UCHAR)(n + 1)};
        PMAC_TABLE_ENTRY e = MacTableInsertEntry(a, port, addr, 1);
        if (e == nullptr) continue;
        e->Role = 2;
        e->AssocState = (n == 1 && (cfg & 0x04)) ? 1 : 2;
        e->KeyInstalled = (cfg & 0x10) ? 1 : 0;
        e->EncryptionState = (cfg & 0x10) ? 6 : 0;
        if (n == 0) {
            e->PsMode = (cfg & 0x01) ? 1 : 0;
            e->UapsdAc = (cfg & 0x02) ? 0xF : 0;
            e->UapsdMaxSp = 2;
        }
        wlan[n] = e->WlanIndex;
    }

    kqfuzz::DeliverRecords(a, data, size, 1, wlan[(cfg & 0x20) ? 1 : 0]);

    // Whatever the frames queued for the machines runs, then the table goes.
    MlmeHandler(a);
    MlmeQueueReset(&a->Mlme.Queue);
    kqfuzz::DetachRxPool(a);
    MlmeSyncDeInitMacTab(port);
    kqfuzz::ReleaseMlmeAdapter(a);
    kqfuzz::EndInput();
    return 0;
}
