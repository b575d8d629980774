// Stand-ins for services of other components that the registry, port and TLV
// code calls, until those components land.  Each names its owner; the lead
// removes them as the real ones arrive.
#include "Common/KqBase.h"
#include "Common/mlme/PhyCfg.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndis6/Ndis6Adapter.h"

// ---- memory with metadata (owner: OS services, NdisCommonMemory.cpp) -------------
// Minimal working versions without the header and trailer.
MEMORY_COUNTERS g_MemoryCounters;

NTSTATUS AllocationMemoryWithMetaData(PADAPTER_BLOCK adapter, PVOID* pointer, ULONG size, ULONG tag,
                                      const char* sourcePath, ULONG line) {
    KQ_UNUSED(sourcePath);
    KQ_UNUSED(line);
    if (pointer == NULL || size == 0) return STATUS_INVALID_PARAMETER;
    PVOID p = NdisAllocateMemoryWithTagPriority(adapter != NULL ? adapter->MiniportAdapterHandle : NULL, size, tag,
                                                NormalPoolPriority);
    if (p == NULL) return STATUS_UNSUCCESSFUL;
    *pointer = p;
    InterlockedIncrement(&g_MemoryCounters.BlocksAllocated);
    return STATUS_SUCCESS;
}

void FreeMemoryWithMetaData(PVOID pointer, ULONG size) {
    KQ_UNUSED(size);
    if (pointer == NULL) return;
    NdisFreeMemory(pointer, 0, 0);
    InterlockedIncrement(&g_MemoryCounters.BlocksFreed);
}

PVOID MemoryCopy(PVOID destination, const VOID* source, ULONG length) {
    if (destination == NULL || source == NULL) return destination;
    PUCHAR d = (PUCHAR)destination;
    const UCHAR* s = (const UCHAR*)source;
    if (d < s) {
        for (ULONG i = 0; i < length; i++) d[i] = s[i];
    } else {
        for (ULONG i = length; i > 0; i--) d[i - 1] = s[i - 1];
    }
    return destination;
}

void MemoryZero(PVOID buffer, ULONG length) { MemoryFill(buffer, length, 0); }

void MemoryFill(PVOID buffer, ULONG length, UCHAR value) {
    if (buffer == NULL) return;
    volatile PUCHAR b = (PUCHAR)buffer;
    for (ULONG i = 0; i < length; i++) b[i] = value;
}

ULONG MemoryEqual(const VOID* a, const VOID* b, ULONG length) { return MemoryCompare(a, b, length) == 0 ? 1 : 0; }

ULONG MemoryCompare(const VOID* a, const VOID* b, ULONG length) {
    if (a == NULL || b == NULL) return a == b ? 0 : 1;
    const UCHAR* x = (const UCHAR*)a;
    const UCHAR* y = (const UCHAR*)b;
    for (ULONG i = 0; i < length; i++) {
        if (x[i] != y[i]) return x[i] > y[i] ? 1 : 2;
    }
    return 0;
}

void SpinLockAllocate(PNDIS_SPIN_LOCK lock) {
    NdisAllocateSpinLock(lock);
    InterlockedIncrement(&g_MemoryCounters.SpinLocksInitialised);
}

void SpinLockFree(void) { InterlockedIncrement(&g_MemoryCounters.SpinLocksReleased); }

// ---- chip support: the rate-word layout of FIRMWARE_INFO ---------------------------
// Nothing selected yet: layout value 0, i.e. layout 1.
UCHAR PhyCfgGetLayoutValue(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return 0;
}

// ---- WDI small adapter services: NdisWdiGetOpModeValue -----------------------------
ULONG NdisWdiGetOpModeValue(PADAPTER_BLOCK adapter, ULONG internalModeBit) {
    const ULONG version = (adapter != NULL && adapter->Ndis6Layer != NULL) ? adapter->Ndis6Layer->NdisVersion : 0;
    const BOOLEAN newer = version >= 0x00060028u;
    switch (internalModeBit) {
        case 1: return newer ? 0u : 8u;
        case 2: return newer ? 1u : 4u;
        case 4: return newer ? 0u : 0x80000000u;
        case 8: return newer ? 8u : 16u;
        case 16: return 32u;
        case 32: return newer ? 16u : 64u;
        default:
            DBG_WARN(DBG_COMP_WDI, "unmapped op mode 0x%x", (unsigned)internalModeBit);
            return 0;
    }
}

// ---- adapter software initialisation: station defaults ------------------------------
void NdisCommonResetStaDefaultSetting(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return;
    REGISTRY_WORKING_SETTINGS* w = &adapter->Registry.Working;
    w->NetworkType = 1;
    w->PsMode = 0;
    w->StaDefaultWord0 = 0;
    w->StaDefaultWord6 = 6;
    w->StaDefaultQword2 = 2;
    w->StaDefaultWord256 = 256;
}

// ---- MLME port timers: nothing created yet, nothing to free -------------------------
void MlmePortFreeTimer(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}

// ---- Wi-Fi Direct host-driven frames: the send buffer -------------------------------
void P2pMsFreeBuffer(PUCHAR* buffer, PULONG length) {
    if (buffer == NULL || length == NULL) return;
    if (*buffer != NULL) FreeMemoryWithMetaData(*buffer, *length);
    *buffer = NULL;
    *length = 0;
}
