// The data path's resources at bring-up and teardown (command pools, locks,
// rings, packet pools, key-mapping nodes) and the receive hand-up entries
// that drop frames for a port whose receive the host stopped.
#pragma once

#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/wdi/WdiBringUp.h"

// Passive level, bring-up: sets the progress record's spin-lock, transmit
// and receive flags before each part is built (a part that fails half-way
// leaves what it got for the teardown's free of that part) and the
// packet-pool flag once the pools are built.  A failure of the packet pools
// releases what they built and returns STATUS_INSUFFICIENT_RESOURCES.
KQ_NODISCARD NTSTATUS NdisCommonInitDatapathResources(PADAPTER_BLOCK adapter, PBRINGUP_PROGRESS progress);
void NdisCommonInitAllSpinLock(PADAPTER_BLOCK adapter);
void NdisCommonDeallocateAllSpinLock(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS NdisCommonAllocPacketPools(PADAPTER_BLOCK adapter);
// Releases whatever the packet pools hold (safe on a partly built pool).
void NdisCommonFreePacketPools(PADAPTER_BLOCK adapter);
// A NET_BUFFER_LIST pool whose lists come with one NET_BUFFER and
// `dataSize` bytes of data each (0: none); NULL when none is left.
NDIS_HANDLE NdisCommonAllocateNblPool(PADAPTER_BLOCK adapter, ULONG poolTag, ULONG dataSize);

// Receive hand-up (DISPATCH_LEVEL).
void NdisCommonReportEthFrameToLLC(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID frame, USHORT length,
                                   UCHAR userPriority, UCHAR raw, UCHAR indicateNow);
void NdisCommonReportAMSDUEthFrameToLLC(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID mpdu, ULONG length,
                                        UCHAR userPriority, UCHAR indicateNow);
// A two-MSDU aggregate behind `header`: the first MSDU of `firstLength`
// bytes, then the second's 14-byte header and its `secondLength` bytes.
void NdisCommonReportEthFrameToLLCAgg(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID header, ULONG secondLength,
                                      ULONG firstLength, UCHAR userPriority);
// A copy of a received frame for forwarding between soft-AP clients, in a
// frame record and a TX_BUFFER; NULL when the frame is too long or a record
// is missing.
PTX_BUFFER NdisCommonAllocateNetBufferList(PADAPTER_BLOCK adapter, ULONG portNumber, const UCHAR* frame, ULONG length);

// Transmit records coming back (WdiDatapath.cpp).  A host frame's list
// completes to the host once its last NET_BUFFER is back; a relayed frame's
// record returns to its free list; the TX_BUFFER always returns to its own.
void NdisCommonReturnTxPacket(PADAPTER_BLOCK adapter, PTX_BUFFER txBuffer, NDIS_STATUS status);
// The same for a list of records (linked through their first field; left
// empty): the records go back to their free list in one lock section, then
// the lists they completed go to the host.
void NdisCommonReturnTxPackets(PADAPTER_BLOCK adapter, PPACKET_LIST records, NDIS_STATUS status);
// Returns every queued transmit record (failed: low power in D3, else
// unsuccessful) and flushes port 0's group power-save queue.
void NdisCommonFlushTxQueues(PADAPTER_BLOCK adapter);
