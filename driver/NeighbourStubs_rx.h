// Stand-ins for the routines of other components that the receive entry,
// the frame checks and the management receive path call, until their
// owners' work lands.  Each names its owner and does the "nothing
// configured" thing; what they were handed is counted for the tests.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

// Owner: receive data path (station data frames, the per-peer duplicate
// cache and the defragmentation slots).
void RecvProcessDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                        PUCHAR body, USHORT length, USHORT bodyLength, UCHAR headerLength, PUCHAR buffer,
                        PRX_SIGNAL_INFO signal, ULONG64 packetNumber);
BOOLEAN RecvCheckDuplicatePkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header);
// Owner: soft-AP receive path.
void ApDataCommonRxPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header,
                          PUCHAR body, USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                          ULONG64 packetNumber);
// Owner: block-ack reordering (a received BlockAckReq).
void CntlEnqueueForRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, USHORT length, PUCHAR frame);
// Owner: wake-on-WLAN (the wake-packet check and the wake-packet record).
BOOLEAN WoWLANWakePacketCheck(PADAPTER_BLOCK adapter, PRX_DESCRIPTOR descriptor);
void WoWLANStoreWakePacket(PADAPTER_BLOCK adapter, const UCHAR* body, ULONG length);
// Owner: WDI status indications.
void PlatformIndicateMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR keyIndex,
                                BOOLEAN group);
void PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                  CHAR rssi);
// Owner: key management.  The cipher byte (1, 2 WEP, 3 TKIP, 4 CCMP) of the
// port's key slot `keyIndex`; 0 while no key is installed.
UCHAR PortKeySlotCipher(PPORT_BLOCK port, ULONG keyIndex);

// What the stand-ins saw (interlocked; tests read them after the DPC ran).
typedef struct _RX_STUB_RECORD {
    volatile LONG DataFrames;
    volatile LONG ApFrames;
    volatile LONG BlockAckReqs;
    volatile LONG MicFailures;
    volatile LONG MicFailureKey;       // key index | 0x100 when group
    volatile LONG NloDiscoveries;
    volatile LONG WakePackets;
    ULONG64 LastPacketNumber;          // of the last frame handed to a data path
    ULONG LastPortNumber;
    UCHAR KeyCipher[4];                // what PortKeySlotCipher answers
} RX_STUB_RECORD;
extern RX_STUB_RECORD g_RxStubRecord;
