// Stand-ins for the receive path's neighbours (see NeighbourStubs_rx.h).
#include "Common/KqBase.h"

#include "NeighbourStubs_rx.h"
#include "platform/ndis6/Ndis6Adapter.h"

// Ends the receive path at its neighbours' boundary: frames and indications handed over are
// counted in g_RxStubRecord and their contents dropped. Queries get fixed answers, except the key
// cipher, which tests preset in the same record. Counters are interlocked because receive
// processing may run while others touch them. The functions that store details do so before
// raising their counter, so a reader should look at the counter first.
RX_STUB_RECORD g_RxStubRecord;

void RecvProcessDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                        PUCHAR body, USHORT length, USHORT bodyLength, UCHAR headerLength, PUCHAR buffer,
                        PRX_SIGNAL_INFO signal, ULONG64 packetNumber) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(header);
    KQ_UNUSED(descriptor);
    KQ_UNUSED(body);
    KQ_UNUSED(length);
    KQ_UNUSED(headerLength);
    KQ_UNUSED(buffer);
    KQ_UNUSED(signal);
    // Plain stores shared with ApDataCommonRxPacket, so they describe the last frame of either
    // path. The interlocked increment after them is a full barrier that publishes them together
    // with the new count.
    g_RxStubRecord.LastPacketNumber = packetNumber;
    // The port is dereferenced here, so unlike the other arguments it must not be NULL.
    g_RxStubRecord.LastPortNumber = port->PortNumber;
    InterlockedIncrement(&g_RxStubRecord.DataFrames);
    DBG_VERBOSE(DBG_COMP_RX, "data frame of %u body bytes: no data path yet", (unsigned)bodyLength);
}

BOOLEAN RecvCheckDuplicatePkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(descriptor);
    KQ_UNUSED(header);
    // No sequence history is kept, so a repeated frame gets the same "not a duplicate" answer as
    // the first.
    return FALSE;
}

void ApDataCommonRxPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header,
                          PUCHAR body, USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                          ULONG64 packetNumber) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(descriptor);
    KQ_UNUSED(header);
    KQ_UNUSED(body);
    KQ_UNUSED(length);
    KQ_UNUSED(padding);
    KQ_UNUSED(buffer);
    KQ_UNUSED(signal);
    g_RxStubRecord.LastPacketNumber = packetNumber;
    g_RxStubRecord.LastPortNumber = port->PortNumber;
    // Station frames raise DataFrames instead, so the two counters tell which path a frame took
    // even though the last-frame fields are shared.
    InterlockedIncrement(&g_RxStubRecord.ApFrames);
}

void CntlEnqueueForRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, USHORT length, PUCHAR frame) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(wlanIndex);
    KQ_UNUSED(length);
    KQ_UNUSED(frame);
    InterlockedIncrement(&g_RxStubRecord.BlockAckReqs);
}

BOOLEAN WoWLANWakePacketCheck(PADAPTER_BLOCK adapter, PRX_DESCRIPTOR descriptor) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(descriptor);
    // No descriptor is ever recognised as a wake packet.
    return FALSE;
}

void WoWLANStoreWakePacket(PADAPTER_BLOCK adapter, const UCHAR* body, ULONG length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(body);
    KQ_UNUSED(length);
    InterlockedIncrement(&g_RxStubRecord.WakePackets);
}

void PlatformIndicateMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR keyIndex,
                                BOOLEAN group) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(address);
    // Key and group flag are packed into one value so that a single exchange updates both. Group
    // key 2 gives 0x102 and pairwise key 1 gives 0x001. An 8-bit index cannot reach the flag bit.
    InterlockedExchange(&g_RxStubRecord.MicFailureKey, (LONG)keyIndex | (group ? 0x100 : 0));
    InterlockedIncrement(&g_RxStubRecord.MicFailures);
}

void PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                  CHAR rssi) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(frame);
    KQ_UNUSED(length);
    KQ_UNUSED(rssi);
    InterlockedIncrement(&g_RxStubRecord.NloDiscoveries);
}

UCHAR PortKeySlotCipher(PPORT_BLOCK port, ULONG keyIndex) {
    KQ_UNUSED(port);
    // The port is ignored, so all ports share these four slots. Index 4 and above answers 0, the
    // same as a slot without a key.
    return keyIndex < 4 ? g_RxStubRecord.KeyCipher[keyIndex] : 0;
}
