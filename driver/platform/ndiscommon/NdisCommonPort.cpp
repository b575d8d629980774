// Port blocks: allocation, locks and work item, defaults, registry copies,
// derived MAC addresses and release.
#include "Common/KqBase.h"
#include "Common/mlme/PhyCfg.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "Common/mlme/MlmeBuffer.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "Common/p2p/P2pNoa.h"

namespace {

// Carries a port block from allocation to release. A block is allocated zeroed, gets its locks,
// events and work item, then built-in defaults, which the registry copy can replace. Release goes
// through the ports in adapter->Ports in two passes: Ndis6CommonFreeAllPortResources returns the
// buffers that hang off a port, and N6FreePortMemory then frees its handles and the block. The
// second pass must come last, because the buffers can be reached only through the block. Buffers
// and NDIS handles are released when their pointer is not NULL, which relies on the zeroed start.
constexpr UCHAR kPhy11AbgMixed = 3;

// One registry value into the port's copy of the same width.
typedef struct _PORT_COPY {
    ULONG From;   // in REGISTRY_PARAMETERS
    ULONG To;     // in PORT_REG_SETTINGS
    // Bytes to copy. It must equal the field's size in both structures, because a larger width
    // would run into the field that follows.
    ULONG Width;
} PORT_COPY;
// The field needs the same name in both structures. The offsets are taken at compile time, so
// reordering either structure needs no change here, while a changed field type needs a new width.
#define KQ_PORT_COPY(field, width) \
    { (ULONG)KQ_FIELD_OFFSET(REGISTRY_PARAMETERS, field), (ULONG)KQ_FIELD_OFFSET(PORT_REG_SETTINGS, field), (width) }
constexpr PORT_COPY kPortCopies[] = {
    KQ_PORT_COPY(BaCapability, 4),
    KQ_PORT_COPY(WmmCapable, 1),
    KQ_PORT_COPY(TransmitSetting, 4),
    KQ_PORT_COPY(RtsThresh, 2),
    KQ_PORT_COPY(FragThresh, 2),
    KQ_PORT_COPY(BgProtection, 1),
    KQ_PORT_COPY(ShortSlot, 1),
    KQ_PORT_COPY(Ieee80211H, 1),
    KQ_PORT_COPY(CarrierDetect, 1),
    KQ_PORT_COPY(TxBurst, 1),
    KQ_PORT_COPY(ApsdCapable, 1),
    KQ_PORT_COPY(ApsdAcBe, 1),
    KQ_PORT_COPY(ApsdAcBk, 1),
    KQ_PORT_COPY(ApsdAcVi, 1),
    KQ_PORT_COPY(ApsdAcVo, 1),
    KQ_PORT_COPY(DlsCapable, 1),
    KQ_PORT_COPY(DirectMode, 1),
    KQ_PORT_COPY(PspXlink, 1),
    KQ_PORT_COPY(ProhibitTkipOnHt, 1),
    KQ_PORT_COPY(Ch14BOnly, 1),
    KQ_PORT_COPY(RxCheckDupFrame, 1),
    KQ_PORT_COPY(TxPowerDefault, 1),
    KQ_PORT_COPY(WepConnectCheckEncry, 1),
    KQ_PORT_COPY(MPolicy, 1),
    KQ_PORT_COPY(EnablePpad, 1),
    KQ_PORT_COPY(CalibrationOption, 1),
    KQ_PORT_COPY(DynamicTxEnhanceSwitching, 1),
    KQ_PORT_COPY(PmEnable, 1),
    KQ_PORT_COPY(EdccaEnable, 1),
    KQ_PORT_COPY(EdccaDebug, 1),
    KQ_PORT_COPY(Auth360, 1),
    KQ_PORT_COPY(VhtSigmaTest, 1),
    KQ_PORT_COPY(FixApBw20, 1),
    KQ_PORT_COPY(ApTgn, 1),
    KQ_PORT_COPY(DisableTxRxLdpc, 1),
    KQ_PORT_COPY(Qam256On2G, 1),
    KQ_PORT_COPY(DisableVirtualPort, 1),
    KQ_PORT_COPY(EnduranceTest, 1),
    KQ_PORT_COPY(SwChannel, 1),
    KQ_PORT_COPY(SwChannel5G, 1),
    KQ_PORT_COPY(WifiDirectControl, 4),
    KQ_PORT_COPY(WfdListenChannel, 4),
    KQ_PORT_COPY(WfdGOOperatingChannel, 4),
    KQ_PORT_COPY(P2PGoBand, 4),
    KQ_PORT_COPY(AutoWfdGOOpChannel, 4),
};

void CopyWidth(PUCHAR to, const UCHAR* from, ULONG width) { MemoryCopy(to, from, width); }

// Bits 4-6 of one address byte take the index; bits 7 and 0-3 stay.
void PutIndexBits(UCHAR address[6], ULONG i, UCHAR bits) { address[i] = (UCHAR)((address[i] & 0x8F) | bits); }

// Length must still be the size given at allocation, since the free takes it. Clearing the record
// afterwards makes a second call do nothing.
void FreeVarBuffer(PORT_VAR_BUFFER* b) {
    if (b->Buffer != NULL) FreeMemoryWithMetaData(b->Buffer, b->Length);
    b->Buffer = NULL;
    b->Length = 0;
    b->Allocated = 0;
}

}  // namespace

// On success the caller owns the block: it is not entered in adapter->Ports here, and PortNumber
// is still 0. On failure *port is NULL, and any allocation error is reported as
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS NdisCommonAllocatePort(PADAPTER_BLOCK adapter, ULONG portType, ULONG subMode, PPORT_BLOCK* port) {
    if (port == NULL) return STATUS_INVALID_PARAMETER;
    *port = NULL;
    PPORT_BLOCK p = NULL;
    NTSTATUS status = KQ_ALLOC(adapter, &p, (ULONG)sizeof(PORT_BLOCK), KQ_TAG_PORT);
    if (!NT_SUCCESS(status) || p == NULL) {
        DBG_ERROR(DBG_COMP_PORT, "port block allocation failed 0x%08x", (unsigned)status);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The release functions decide by NULL pointers what there is to free, so a block that fails
    // later in its set-up can be released only because it starts zeroed.
    MemoryZero(p, sizeof(PORT_BLOCK));
    p->Adapter = adapter;
    p->AdapterHandle = adapter != NULL ? adapter->MiniportAdapterHandle : NULL;
    p->PortType = portType;
    p->SubMode = subMode;
    *port = p;
    return STATUS_SUCCESS;
}

// Needs AdapterHandle, which NdisCommonAllocatePort sets, for both NDIS allocations. A failure
// undoes nothing here: what was already created stays in the port, and N6FreePortLocks skips the
// handles that are NULL.
NTSTATUS NdisCommonInitPort(PPORT_BLOCK port) {
    if (port == NULL) {
        DBG_ERROR(DBG_COMP_PORT, "no port");
        return STATUS_SUCCESS;
    }
    SpinLockAllocate(&port->Lock0);
    SpinLockAllocate(&port->Lock1);
    SpinLockAllocate(&port->Lock2);
    SpinLockAllocate(&port->ExemptionListLock);
    SpinLockAllocate(&port->Recv.StatsLock);
    port->RwLock = NdisAllocateRWLock(port->AdapterHandle);
    KeInitializeEvent(&port->Event0, SynchronizationEvent, FALSE);
    KeInitializeEvent(&port->Event1, SynchronizationEvent, FALSE);
    MultiChannelInitPort(port);
    P2pPublicActionFrameReset(port);
    P2pNoaInitPort(port);
    if (port->RwLock == NULL) {
        DBG_ERROR(DBG_COMP_PORT, "port %u: no read-write lock", (unsigned)port->PortNumber);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->IoWorkItem = NdisAllocateIoWorkItem(port->AdapterHandle);
    if (port->IoWorkItem == NULL) {
        DBG_ERROR(DBG_COMP_PORT, "port %u: no work item", (unsigned)port->PortNumber);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void NdisCommonInitPortUserCfg(PPORT_BLOCK port) {
    if (port == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    port->Channel = 11;
    port->CentralChannel = 11;
    port->WirelessMode = kPhy11AbgMixed;
    port->Cfg.FragThresh = 2346;
    // The flags are changed by two separate interlocked operations, so a reader on another thread
    // can see the moment between them, with the connected bits gone and the default bit not yet
    // set.
    PortFlagsClear(port, PORT_FLAG_STA_CONNECTED | PORT_FLAG_OTHER_CONNECTED | PORT_FLAG_BIT4);
    PortFlagsSet(port, PORT_FLAG_DEFAULT);

    // Replaces the low 16 bits with 0x4040, clears bits 18-21 and sets bit 17; bit 16 and bits
    // 22-31 keep their value. For example 0x12345678 becomes 0x12344040, then 0x12004040, then
    // 0x12024040.
    ULONG ba = port->Cfg.BaCapability;
    ba = (ba & 0xFFFF0000u) | 0x4040u;
    ba &= ~(0xFu << 18);
    ba |= 1u << 17;
    port->Cfg.BaCapability = ba;

    WRITE_PHY_CFG_BW(adapter, port->TxRate, 0);
    WRITE_PHY_CFG_MCS(adapter, port->TxRate, 15);
    WRITE_PHY_CFG_SHORT_GI(adapter, port->TxRate, 0);
    WRITE_PHY_CFG_STBC(adapter, port->TxRate, 0);

    // Without an adapter or its NDIS 6 layer the version counts as 0, which selects the shorter
    // list for versions before 6.30.
    const ULONG version = (adapter != NULL && adapter->Ndis6Layer != NULL) ? adapter->Ndis6Layer->NdisVersion : 0;
    port->SupportedOpModes = 0;
    if (version < NDIS_VERSION_6_30) {
        static constexpr ULONG kOld[] = {4, 2, 1};
        for (ULONG m : kOld) port->SupportedOpModes |= NdisWdiGetOpModeValue(adapter, m);
    } else {
        static constexpr ULONG kNew[] = {32, 16, 8, 4, 2, 1};
        for (ULONG m : kNew) port->SupportedOpModes |= NdisWdiGetOpModeValue(adapter, m);
    }

    // The capability areas and the two capable flags are cleared together, so that no flag
    // announces contents that are gone.
    MemoryZero(port->HtCapabilityArea, sizeof(port->HtCapabilityArea));
    MemoryZero(port->HtInformationArea, sizeof(port->HtInformationArea));
    MemoryZero(port->VhtCapabilityArea, sizeof(port->VhtCapabilityArea));
    MemoryZero(port->AmpduParameters, sizeof(port->AmpduParameters));
    MemoryZero(port->HtCapabilityInfo, sizeof(port->HtCapabilityInfo));
    port->HtCapable = 0;
    port->VhtCapable = 0;
    MemoryZero(port->ConnectFlags, sizeof(port->ConnectFlags));

    NdisCommonResetStaDefaultSetting(adapter);
}

// Run after NdisCommonInitPortUserCfg, this replaces that function's channel, wireless mode,
// fragmentation threshold and whole BaCapability word with the registry's values. In the opposite
// order the built-in defaults would win.
void NdisCommonInitUpdatePortDefaultSetting(PPORT_BLOCK port) {
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    REGISTRY_PARAMETERS* reg = &adapter->Registry;
    const PUCHAR from = (PUCHAR)reg;
    const PUCHAR to = (PUCHAR)&port->Cfg;
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kPortCopies); i++) {
        CopyWidth(to + kPortCopies[i].To, from + kPortCopies[i].From, kPortCopies[i].Width);
    }
    // The mode in use, the desired and the saved mode start out equal. They lie in the port
    // itself, outside Cfg, so the copy table cannot reach them.
    port->WirelessMode = reg->WirelessMode;
    port->DesiredWirelessMode = reg->WirelessMode;
    port->SavedWirelessMode = reg->WirelessMode;
    port->Cfg.CountryCode[0] = reg->CountryCode[0];
    port->Cfg.CountryCode[1] = reg->CountryCode[1];
    port->Channel = reg->Channel;
    // Unlike the lines above, this writes to the adapter's working settings, so a call for one
    // port resets the value for the whole adapter.
    reg->Working.ScanAgeOutTime = reg->ScanAgeOutTime;
}

// Starts from the adapter's current address, or zeros without an adapter, and puts the index into
// the byte that kind selects. Index 0 returns the base address unchanged, and so does an index
// above 7, after a trace.
void Ndis6CommonGetNewMacAddress(PADAPTER_BLOCK adapter, UCHAR index, UCHAR kind, UCHAR address[6]) {
    if (address == NULL) return;
    if (adapter != NULL) {
        MemoryCopy(address, adapter->Registry.Working.CurrentMacAddress, 6);
    } else {
        MemoryZero(address, 6);
    }
    if (index == 0) return;
    if (index > 7) {
        // Three bits hold the index (the capability build derives 3 to 6);
        // larger ones would alias a smaller one.
        DBG_ERROR(DBG_COMP_PORT, "index %u out of range", (unsigned)index);
        return;
    }
    address[0] |= 0x02;   // locally administered
    // Moves the index to bits 4-6. Index 3 gives 0x30; with kind 2 a byte 3 of 0xC5 becomes 0x85
    // after masking and then 0xB5. No kind touches byte 0, so the locally administered bit stays
    // set.
    const UCHAR bits = (UCHAR)((index * 16) & 0x70);
    switch (kind) {
        case 1: PutIndexBits(address, 2, bits); break;
        case 2: PutIndexBits(address, 3, bits); break;
        case 3: PutIndexBits(address, 4, bits); break;
        case 4:
            PutIndexBits(address, 4, bits);
            PutIndexBits(address, 5, bits);
            break;
        default: PutIndexBits(address, 1, bits); break;
    }
}

// The buffers are released by presence, whether or not the port is still in
// use: a port that exists keeps whatever WDI requests stored in it.
void Ndis6CommonPortFreeVariableIE(PPORT_BLOCK port) {
    if (port == NULL) {
        DBG_ERROR(DBG_COMP_PORT, "no port");
        return;
    }
    for (ULONG i = 0; i < PORT_IE_BUFFERS; i++) {
        // Remembered first, because FreeVarBuffer sets the pointer to NULL. The address or area
        // stored along with a buffer is cleared only if that buffer existed.
        const BOOLEAN had = port->Ie[i].Buffer != NULL;
        FreeVarBuffer(&port->Ie[i]);
        if (had && i == PORT_IE_WITH_ADDRESS) MemoryZero(port->IeAddress, sizeof(port->IeAddress));
        if (had && i == PORT_IE_WITH_AREA) MemoryZero(port->IeArea, sizeof(port->IeArea));
    }
}

void Ndis6CommonPortFreePrivacyExemptionList(PPORT_BLOCK port) {
    if (port == NULL) {
        DBG_ERROR(DBG_COMP_PORT, "no port");
        return;
    }
    NdisAcquireSpinLock(&port->ExemptionListLock);   // the receive check walks the list under it
    // The list is detached under the lock and freed after it is released. A reader walking it
    // under the lock has finished by then, and a later one finds NULL. The length is kept because
    // the free needs it.
    PUCHAR list = port->PrivacyExemptionList;
    ULONG length = port->PrivacyExemptionListLength;
    WritePointerRelease((PVOID volatile*)&port->PrivacyExemptionList, NULL);   // read unlocked when NULL
    port->PrivacyExemptionListLength = 0;
    NdisReleaseSpinLock(&port->ExemptionListLock);
    if (list != NULL) FreeMemoryWithMetaData(list, length);
    for (ULONG i = 0; i < PORT_OPTIONAL_BUFFERS; i++) FreeVarBuffer(&port->Optional[i]);
}

void Ndis6CommonFreeAllPortResources(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return;
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK port = adapter->Ports[i];
        if (port == NULL) continue;
        Ndis6CommonPortFreeVariableIE(port);
        Ndis6CommonPortFreePrivacyExemptionList(port);
        MlmePortFreeTimer(adapter, port);
        // Whatever the NDIS version, a send buffer that is there goes back.
        P2pMsFreeBuffer(&port->P2pSendBuffer, &port->P2pSendBufferLength);
        P2pMsFreeBuffer(&port->P2pMs.KeptFrame, &port->P2pMs.KeptLength);
    }
}

// Setting the handles to NULL lets a repeated call skip them. The block itself stays allocated and
// must be freed afterwards with N6FreePortBlock.
void N6FreePortLocks(PPORT_BLOCK port) {
    if (port == NULL) return;
    for (ULONG i = 0; i < 4; i++) SpinLockFree();
    if (port->IoWorkItem != NULL) {
        NdisFreeIoWorkItem(port->IoWorkItem);
        port->IoWorkItem = NULL;
    }
    if (port->RwLock != NULL) {
        NdisFreeRWLock(port->RwLock);
        port->RwLock = NULL;
    }
}

void N6FreePortBlock(PPORT_BLOCK port) {
    if (port == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    // The slot is cleared only if it holds this very block. A port that never entered the table
    // still has number 0, and without the comparison freeing it would drop the station port from
    // slot 0. The range check has to precede the index.
    if (adapter != NULL && port->PortNumber < KQ_MAX_PORTS && adapter->Ports[port->PortNumber] == port) {
        adapter->Ports[port->PortNumber] = NULL;
    }
    FreeMemoryWithMetaData(port, (ULONG)sizeof(PORT_BLOCK));
}

void N6FreePortMemory(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) {
        DBG_ERROR(DBG_COMP_PORT, "no adapter");
        return;
    }
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK port = adapter->Ports[i];
        if (port == NULL) continue;
        N6FreePortLocks(port);
        N6FreePortBlock(port);
        // N6FreePortBlock clears the slot named by PortNumber. Clearing slot i here as well leaves
        // no dangling pointer if the two differ.
        adapter->Ports[i] = NULL;
    }
}

// Clears just the two bytes that the WDI connect and roam parameters set; the connected bits in
// PortFlags and ConnectionFlags are separate and stay.
void N6ClearPortConnectFlags(PPORT_BLOCK port) {
    if (port == NULL) return;
    port->ConnectFlags[0] = 0;
    port->ConnectFlags[1] = 0;
}
