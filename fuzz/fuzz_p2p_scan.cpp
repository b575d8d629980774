// Fuzzes the discovery of Wi-Fi Direct devices from beacons and probe
// responses heard at scan: the frame's WPS and P2P elements collected and
// parsed, and the discovery and peer tables updated.
// Input: byte 0 bit 0 beacon (else probe response), bit 1 the host asks for
// plain groups, bits 2-7 how many frames of the input go in before it (the
// tables fill); byte 1 the channel; byte 2 and 3 the capability field; the
// rest the elements behind a 24-byte header and 12 bytes of fixed fields,
// the source address varied per copy.  The tables' counts must stay within
// their sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pDiscovery.h"
#include "fuzz/fuzz_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static const UCHAR kChannels[3] = {1, 6, 11};
    PADAPTER_BLOCK a = kqfuzz::BuildMlmeAdapter(4, kChannels, 3);
    a->P2p = static_cast<PP2P_CONTEXT>(calloc(1, sizeof(P2P_CONTEXT)));
    PPORT_BLOCK device = a->Ports[3];
    a->P2p->DevicePort = device;
    P2pInitPortDefaults(a, device);
    device->P2p.DiscoveryState.Store(P2P_IDLE);
    if (data[0] & 0x02) device->P2p.DiscoveryFilter = P2P_DISCOVERY_FILTER_LEGACY_GROUPS;
    ULONG copies = 1u + (data[0] >> 2);
    std::vector<uint8_t> frame(36, 0);
    frame[0] = (data[0] & 0x01) ? 0x80 : 0x50;
    frame.insert(frame.end(), data + 4, data + size);
    USHORT capability = (USHORT)(data[2] | (data[3] << 8));
    for (ULONG i = 0; i < copies; i++) {
        frame[10] = 0x02;
        frame[15] = (uint8_t)i;
        // An exact-size copy, so that a read past the frame shows.
        std::vector<uint8_t> exact(frame);
        UCHAR index = 0;
        PP2P_DISCO_ENTRY record = nullptr;
        (void)PeerP2pBeaconProbeRspAtScan(a, device, exact.data(), (ULONG)exact.size(), capability, data[1], &index,
                                          &record);
        if ((index == P2P_TABLE_NONE) != (record == nullptr)) abort();
    }
    if (a->P2p->Tables.DiscoCount > P2P_DISCO_TABLE_SIZE || a->P2p->Tables.PeerCount > P2P_PEER_TABLE_SIZE) abort();
    free(a->P2p);
    a->P2p = nullptr;
    kqfuzz::FreeMlmeAdapter(a);
    kqfuzz::EndInput();
    return 0;
}
