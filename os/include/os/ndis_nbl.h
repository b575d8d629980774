// NDIS packet descriptors: MDLs, NET_BUFFERs and NET_BUFFER_LISTs, their
// pools, the receive indication, and the zero-filled pool allocation.
//
// Only the members the driver uses are here, under their Windows names and
// widths.  A NET_BUFFER_LIST pool created with fAllocateNetBuffer hands out
// lists that carry one NET_BUFFER of their own.  Every pool and every
// descriptor is counted under the pool's tag, so what is left over shows as
// a leak.
#pragma once

#include "os/ndis.h"
#include "os/ndis_miniport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef short CSHORT;

#ifndef PAGE_SIZE
#define PAGE_SIZE 4096u
#endif
#define KQ_PAGE_MASK ((ULONG_PTR)PAGE_SIZE - 1)
#define PAGE_ALIGN(va) ((PVOID)((ULONG_PTR)(va) & ~KQ_PAGE_MASK))
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & KQ_PAGE_MASK))

// ---- MDL -----------------------------------------------------------------------------
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

// Describes `length` bytes at `va` (no mapping yet).
void KQ_API MmInitializeMdl(PMDL mdl, PVOID va, SIZE_T length);
// Maps an MDL over non-paged memory: the system address is the buffer itself.
void KQ_API MmBuildMdlForNonPagedPool(PMDL mdl);
#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PUCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)
#define MmGetSystemAddressForMdlSafe(mdl, priority) ((mdl)->MappedSystemVa)
#define NDIS_MDL_LINKAGE(mdl) ((mdl)->Next)

// An MDL over non-paged memory, counted under the miniport's handle.
PMDL KQ_API NdisAllocateMdl(NDIS_HANDLE ndisHandle, PVOID virtualAddress, UINT length);
void KQ_API NdisFreeMdl(PMDL mdl);

// ---- NET_BUFFER ----------------------------------------------------------------------
typedef struct _NET_BUFFER {
    struct _NET_BUFFER* Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;
    union {
        ULONG DataLength;
        SIZE_T stDataLength;
    };
    PMDL MdlChain;
    ULONG DataOffset;
    USHORT ChecksumBias;
    USHORT Reserved;
    NDIS_HANDLE NdisPoolHandle;
    PVOID NdisReserved[2];
    PVOID ProtocolReserved[6];
    PVOID MiniportReserved[4];
    PHYSICAL_ADDRESS DataPhysicalAddress;
} NET_BUFFER, *PNET_BUFFER;

#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_MINIPORT_RESERVED(nb) ((nb)->MiniportReserved)

// ---- NET_BUFFER_LIST -----------------------------------------------------------------
typedef enum _NDIS_NET_BUFFER_LIST_INFO {
    TcpIpChecksumNetBufferListInfo = 0,
    IPsecOffloadV1NetBufferListInfo = 1,
    TcpLargeSendNetBufferListInfo = 2,
    TcpReceiveNoPushNetBufferListInfo = 3,
    ClassificationHandleNetBufferListInfo = 4,
    Ieee8021QNetBufferListInfo = 5,
    NetBufferListCancelId = 6,
    MediaSpecificInformation = 7,
    NetBufferListFrameType = 8,
    NetBufferListHashValue = 9,
    NetBufferListHashInfo = 10,
    WfpNetBufferListInfo = 11,
    MaxNetBufferListInfo = 20
} NDIS_NET_BUFFER_LIST_INFO;

// The 802.1Q information of a list: the user priority in bits 0-2; on
// 802.11 the WMM information in bits 16-19.
typedef struct _NDIS_NET_BUFFER_LIST_8021Q_INFO {
    union {
        struct {
            UINT32 UserPriority : 3;
            UINT32 CanonicalFormatId : 1;
            UINT32 VlanId : 12;
            UINT32 Reserved : 16;
        } TagHeader;
        struct {
            UINT32 UserPriority : 3;
            UINT32 CanonicalFormatId : 1;
            UINT32 VlanId : 12;
            UINT32 WMMInfo : 4;
            UINT32 Reserved : 12;
        } WLanTagHeader;
        PVOID Value;
    };
} NDIS_NET_BUFFER_LIST_8021Q_INFO;

typedef struct _NET_BUFFER_LIST {
    struct _NET_BUFFER_LIST* Next;
    PNET_BUFFER FirstNetBuffer;
    PVOID Context;
    struct _NET_BUFFER_LIST* ParentNetBufferList;
    NDIS_HANDLE NdisPoolHandle;
    PVOID NdisReserved[2];
    PVOID ProtocolReserved[4];
    PVOID MiniportReserved[2];
    PVOID Scratch;
    NDIS_HANDLE SourceHandle;
    ULONG NblFlags;
    LONG ChildRefCount;
    ULONG Flags;
    union {
        NDIS_STATUS Status;
        ULONG NdisReserved2;
    };
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
} NET_BUFFER_LIST, *PNET_BUFFER_LIST;

#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_LIST_FLAGS(nbl) ((nbl)->Flags)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(nbl) ((nbl)->MiniportReserved)
#define NET_BUFFER_LIST_INFO(nbl, id) ((nbl)->NetBufferListInfo[(id)])

// ---- pools -------------------------------------------------------------------------------
#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1
#define NET_BUFFER_POOL_PARAMETERS_REVISION_1 1
#define NDIS_PROTOCOL_ID_DEFAULT 0x00

typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR ProtocolId;
    BOOLEAN fAllocateNetBuffer;
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;
#define NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ((USHORT)sizeof(NET_BUFFER_LIST_POOL_PARAMETERS))

typedef struct _NET_BUFFER_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_POOL_PARAMETERS, *PNET_BUFFER_POOL_PARAMETERS;
#define NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1 ((USHORT)sizeof(NET_BUFFER_POOL_PARAMETERS))

// NULL when the parameters are malformed (header type, revision, size, no
// tag) or the allocation fails.
NDIS_HANDLE KQ_API NdisAllocateNetBufferListPool(NDIS_HANDLE ndisHandle,
                                                 const NET_BUFFER_LIST_POOL_PARAMETERS* parameters);
// A pool with lists still allocated from it is a fault (reported; freed anyway).
void KQ_API NdisFreeNetBufferListPool(NDIS_HANDLE poolHandle);
NDIS_HANDLE KQ_API NdisAllocateNetBufferPool(NDIS_HANDLE ndisHandle, const NET_BUFFER_POOL_PARAMETERS* parameters);
void KQ_API NdisFreeNetBufferPool(NDIS_HANDLE poolHandle);

// A list and its one NET_BUFFER over `mdlChain` (pool made with
// fAllocateNetBuffer).  With no MDL chain and a pool with a data size, the
// NET_BUFFER brings that many bytes of its own, empty at first (data offset
// = the data size), for the caller to retreat into.
PNET_BUFFER_LIST KQ_API NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE poolHandle, USHORT contextSize,
                                                              USHORT contextBackFill, PMDL mdlChain,
                                                              ULONG dataOffset, SIZE_T dataLength);
// A list without NET_BUFFERs.
PNET_BUFFER_LIST KQ_API NdisAllocateNetBufferList(NDIS_HANDLE poolHandle, USHORT contextSize,
                                                  USHORT contextBackFill);
void KQ_API NdisFreeNetBufferList(PNET_BUFFER_LIST list);
// Moves the data start of every NET_BUFFER of the list `delta` bytes back
// (the data length grows by as much).  Only room already in front of the
// data is used (a list of a pool with a data size has it); without it
// NDIS_STATUS_RESOURCES and nothing changes.  The MDL handlers are not used.
NDIS_STATUS KQ_API NdisRetreatNetBufferListDataStart(PNET_BUFFER_LIST list, ULONG delta, ULONG backFill,
                                                     PVOID allocateMdlHandler, PVOID freeMdlHandler);
PNET_BUFFER KQ_API NdisAllocateNetBuffer(NDIS_HANDLE poolHandle, PMDL mdlChain, ULONG dataOffset,
                                         SIZE_T dataLength);
void KQ_API NdisFreeNetBuffer(PNET_BUFFER netBuffer);

// ---- receive indication -------------------------------------------------------------------
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x00000001u
#define NDIS_RECEIVE_FLAGS_RESOURCES 0x00000002u

// Hands a chain of `count` lists up; they belong to the host until it gives
// them back to the driver.
void KQ_API NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST netBufferLists,
                                               NDIS_PORT_NUMBER portNumber, ULONG numberOfNetBufferLists,
                                               ULONG receiveFlags);

// ---- zero-filled pool ------------------------------------------------------------------------
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_NON_PAGED 0x0000000000000040ull

// Zero-filled memory freed with ExFreePoolWithTag (NULL on failure or without a tag).
PVOID KQ_API ExAllocatePool2(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag);

#ifdef __cplusplus
}
#endif
