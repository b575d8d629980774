// The MAC (peer) table: pool, per-port peer lists, reset and delete, finders.
#include "Common/KqBase.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/FwCmdBuilder.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/Xmit.h"
#include "platform/wdi/WdiDatapath.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Hands out peer entries from a fixed array and takes them back. An entry moves from the free list
// through MacTableSetToInitState onto one port's peer list, and a removal sends it back to the end
// of the free list. MlmeSyncInitMacTabPool has to run first, as it makes the lock and fills the
// free list. List changes belong in a write section, which makes the pool's change count odd, and
// MacTableLookup uses that count to search without the lock. After a single delete, the firmware
// command and the protection update follow once the section is left.
#define MAC_TABLE_DELETED_CMD 0x10000029u
#define MAC_DISASSOC_STATUS 0x00020004u

static PMAC_TABLE_POOL PoolOf(PADAPTER_BLOCK adapter) { return &adapter->Mlme.MacTable; }

// The links of the free list and of each port's peer list change under the
// table's write lock; the finders walk a port's list without it (the
// receive and transmit paths), so every link is read and written whole.
static PMAC_TABLE_ENTRY LoadLink(PMAC_TABLE_ENTRY const* link) {
    // Pairs with the release in StoreLink: a walker that sees an entry through a link also sees
    // what was stored in it before it was linked, such as its address.
    return (PMAC_TABLE_ENTRY)ReadPointerAcquire((PVOID const volatile*)link);
}
static void StoreLink(PMAC_TABLE_ENTRY* link, PMAC_TABLE_ENTRY value) {
    WritePointerRelease((PVOID volatile*)link, value);
}

// The entry must be on no list, since clearing its link would cut off the rest of that list. Freed
// entries join at the tail, so an index rests as long as possible before it is given out again.
static void FreeListAppend(PMAC_TABLE_POOL pool, PMAC_TABLE_ENTRY entry) {
    StoreLink(&entry->Next, NULL);
    if (pool->FreeList.Tail == NULL) {
        StoreLink(&pool->FreeList.Head, entry);
    } else {
        StoreLink(&pool->FreeList.Tail->Next, entry);
    }
    pool->FreeList.Tail = entry;
    pool->FreeList.Count++;
}

static PMAC_TABLE_ENTRY FreeListPop(PMAC_TABLE_POOL pool) {
    PMAC_TABLE_ENTRY e = pool->FreeList.Head;
    if (e == NULL) return NULL;
    StoreLink(&pool->FreeList.Head, e->Next);
    // Without this, the next append would link its entry behind the one that has just left, and
    // Head would stay NULL.
    if (pool->FreeList.Head == NULL) pool->FreeList.Tail = NULL;
    pool->FreeList.Count--;
    StoreLink(&e->Next, NULL);
    return e;
}

static void PortListAppend(PMAC_PORT_PEERS peers, PMAC_TABLE_ENTRY entry) {
    StoreLink(&entry->Next, NULL);
    if (peers->Tail == NULL) {
        StoreLink(&peers->Head, entry);
    } else {
        StoreLink(&peers->Tail->Next, entry);
    }
    peers->Tail = entry;
    peers->Count++;
}

// Count drops with the list, but Taken does not: InsertLocked, DeleteLocked and
// MlmeSyncDeInitMacTab keep that one. A walker standing on the popped entry sees its link end or
// lead into another list, which the change count reveals.
static PMAC_TABLE_ENTRY PortListPop(PMAC_PORT_PEERS peers) {
    PMAC_TABLE_ENTRY e = peers->Head;
    if (e == NULL) return NULL;
    StoreLink(&peers->Head, e->Next);
    if (peers->Head == NULL) peers->Tail = NULL;
    peers->Count--;
    StoreLink(&e->Next, NULL);
    return e;
}

// An entry's address is read by lookups that take no lock: it is written
// and read a byte at a time, each byte whole.
void MacTableStoreAddress(PMAC_TABLE_ENTRY entry, const UCHAR* address) {
    // Whole bytes do not make a whole address: a reader may meet three old bytes and three new
    // ones. MacTableLookup discards such a result by the change count. A NULL address writes
    // zeros.
    for (ULONG i = 0; i < 6; i++) WriteUCharRelease(&entry->Address[i], address != NULL ? address[i] : (UCHAR)0);
}
static BOOLEAN AddressIs(const MAC_TABLE_ENTRY* entry, const UCHAR* address) {
    for (ULONG i = 0; i < 6; i++) {
        if (ReadUCharAcquire(&entry->Address[i]) != address[i]) return FALSE;
    }
    return TRUE;
}

// Clears an entry but for its link and its WLAN index (its pool position),
// which the finders that take no lock read; its address is cleared a byte
// at a time.
static void ZeroButLink(PMAC_TABLE_ENTRY entry) {
    static_assert(offsetof(MAC_TABLE_ENTRY, Next) == 0, "the link leads the entry");
    static_assert(offsetof(MAC_TABLE_ENTRY, WlanIndex) == sizeof(PVOID), "the WLAN index follows the link");
    // Clearing starts right behind the index; with 8-byte pointers the link is at 0-7 and the
    // index at 8. The two clears below then leave out the address, which MacTableStoreAddress
    // writes with its own byte stores.
    const ULONG keptUpTo = (ULONG)(offsetof(MAC_TABLE_ENTRY, WlanIndex) + sizeof(entry->WlanIndex));
    const ULONG addressAt = (ULONG)offsetof(MAC_TABLE_ENTRY, Address);
    const ULONG afterAddress = addressAt + (ULONG)sizeof(entry->Address);
    MemoryZero((PUCHAR)entry + keptUpTo, addressAt - keptUpTo);
    MemoryZero((PUCHAR)entry + afterAddress, (ULONG)sizeof *entry - afterAddress);
    MacTableStoreAddress(entry, NULL);
}

// A write section: the lock for write, the change count odd inside it.  The
// count's interlocked moves order the section's stores after the first and
// before the second for a lookup that reads the count around its walk.
static void WriteEnter(PMAC_TABLE_POOL pool, PLOCK_STATE_EX state) KQ_ACQUIRE(*pool->Lock) {
    ReadWriteLockAcquireWrite(pool->Lock, state);
    InterlockedIncrement(&pool->ChangeCount);
}
static void WriteLeave(PMAC_TABLE_POOL pool, PLOCK_STATE_EX state) KQ_RELEASE(*pool->Lock) {
    // Must come before the release. Otherwise the next writer could raise the count from 5 to 6
    // and work under an even count, as if no writer were there.
    InterlockedIncrement(&pool->ChangeCount);
    ReadWriteLockRelease(pool->Lock, state);
}
void MacTableWriteEnter(PADAPTER_BLOCK adapter, PLOCK_STATE_EX state) KQ_ACQUIRE(*adapter->Mlme.MacTable.Lock) {
    WriteEnter(&adapter->Mlme.MacTable, state);
}
void MacTableWriteLeave(PADAPTER_BLOCK adapter, PLOCK_STATE_EX state) KQ_RELEASE(*adapter->Mlme.MacTable.Lock) {
    WriteLeave(&adapter->Mlme.MacTable, state);
}
// Opens its own write section, so it must not be called between MacTableWriteEnter and
// MacTableWriteLeave: the lock would be requested twice, and a second increment would make the
// count even in the middle of a change.
void MacTableSetAddress(PADAPTER_BLOCK adapter, PMAC_TABLE_ENTRY entry, const UCHAR* address) {
    if (entry == NULL || address == NULL) return;
    PMAC_TABLE_POOL pool = PoolOf(adapter);
    if (pool->Lock == NULL) {
        MacTableStoreAddress(entry, address);
        return;
    }
    LOCK_STATE_EX state;
    WriteEnter(pool, &state);
    MacTableStoreAddress(entry, address);
    WriteLeave(pool, &state);
}

NTSTATUS MlmeSyncInitMacTabPool(PADAPTER_BLOCK adapter) {
    PMAC_TABLE_POOL pool = PoolOf(adapter);
    if (pool->Lock == NULL) {
        pool->Lock = NdisAllocateRWLock(adapter->MiniportAdapterHandle);
        if (pool->Lock == NULL) {
            DBG_ERROR(DBG_COMP_AP, "no MAC table lock");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    pool->FreeList.Head = NULL;
    pool->FreeList.Tail = NULL;
    pool->FreeList.Count = 0;
    pool->FreeList.Placed = 0;
    for (ULONG i = 0; i < MAC_TABLE_SIZE; i++) {
        PMAC_TABLE_ENTRY e = &pool->Entry[i];
        MemoryZero(e, sizeof *e);
        LOCK_STATE_EX state;
        WriteEnter(pool, &state);
        e->Role = MAC_ROLE_NONE;
        e->WlanIndex = (UCHAR)i;
        e->StaRecIndex = (UCHAR)i;
        e->FwWlanIndex = (UCHAR)i;
        e->Adapter = adapter;
        e->Port = adapter->Ports[0];
        // Entry 0 is left out of the free list, so index 0 is not given to a peer and Placed ends
        // at MAC_TABLE_SIZE - 1.
        if (i >= 1) {
            FreeListAppend(pool, e);
            pool->FreeList.Placed++;
        }
        WriteLeave(pool, &state);
    }
    return STATUS_SUCCESS;
}

void MlmeSyncFreeMacTabPool(PADAPTER_BLOCK adapter) {
    PMAC_TABLE_POOL pool = PoolOf(adapter);
    if (pool->Lock != NULL) {
        NdisFreeRWLock(pool->Lock);
        pool->Lock = NULL;
    }
}

// Needs the write lock. The index, role and connection type survive even a full clear, so a caller
// that wants another role sets it afterwards. Without fullClear, fields not assigned below, such
// as the rate set, keep their old values.
void MacTableSetToInitState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, UCHAR fullClear) {
    UCHAR wlan = entry->WlanIndex;
    UCHAR staRec = entry->StaRecIndex;
    USHORT role = entry->Role;
    ULONG connType = entry->ConnectionType;
    if (fullClear && wlan < MAC_TABLE_SIZE) {
        // The timer is stopped and then carried across the clear: it is still an allocated
        // platform object, and zeroing it would lose track of it.
        if (entry->PeerTimer.Allocated) {
            PlatformCancelTimer(&entry->PeerTimer, NULL);
        }
        PLATFORM_TIMER saved = entry->PeerTimer;
        ZeroButLink(entry);
        entry->PeerTimer = saved;
    }
    entry->WlanIndex = wlan;
    entry->StaRecIndex = staRec;
    entry->Role = role;
    entry->ConnectionType = connType;
    entry->FwWlanIndex = wlan;
    entry->Valid = 1;
    entry->Adapter = adapter;
    entry->Port = port;
    entry->AuthMode = port->Mlme.PortAuthMode;
    entry->EncryptionState = port->Mlme.PortEncryption;
    // Modes 0 to 2 give 0 and mode 6 gives 3. The open mode 0x80000004 is numerically above 3, so
    // it needs its own exception.
    entry->RxPrivacyFilter = (entry->AuthMode >= 3 && entry->AuthMode != 0x80000004u) ? 3 : 0;
    entry->SequenceValue = MAC_SEQ_UNSET;
    entry->ListenInterval = adapter->Mlme.ListenInterval;
    // 0xFFFF marks an unused slot, as 0 is a sequence value that a peer can really send.
    for (ULONG i = 0; i < MAC_DUP_CACHE_SIZE; i++) entry->DupCache[i] = 0xFFFF;
    MemoryZero(entry->FragCache, sizeof entry->FragCache);
    entry->PortSecured = 2;
    entry->AssocState = 0;
    entry->SoftApAssocByte[0] = 3;
    entry->SoftApAssocByte[1] = 3;
    // The queue is dropped, not freed. Parked frames must be flushed beforehand, as DeleteLocked
    // does with APFlushPsQueue.
    entry->PsQueue.Head = NULL;
    entry->PsQueue.Tail = NULL;
    entry->PsQueue.Count = 0;
    for (ULONG i = 0; i < MAC_AMSDU_CHECK_WORDS; i++) {
        entry->AmsduCheckWord[i] = 0xFFFF;
        entry->AmsduCheckByte[i] = 0;
    }
    for (ULONG i = 0; i < 8; i++) entry->LastIndSeq[i] = 0xFFFF;   // none passed up yet
    entry->LastBarSeq = 0xFFFF;
    UCHAR streams = port->Mlme.TxStreams;
    // Two streams need the first two MCS bytes full and a port with more than one stream: FF FF 00
    // on a three-stream port gives 2. After a full clear the set is zero and the result is 1.
    entry->SpatialStreams =
        (entry->HtMcsSet[0] == 0xFF && entry->HtMcsSet[1] == 0xFF && streams > 1 && (streams == 2 || entry->HtMcsSet[2] == 0))
            ? 2
            : 1;
}

void MlmeSyncMacTabPrint(PPORT_BLOCK port) {
    for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL; e = e->Next) {
        DBG_VERBOSE(DBG_COMP_AP, "port %u: %02x:%02x:%02x:%02x:%02x:%02x wlan %u role %u type 0x%x",
                    (unsigned)port->PortNumber, e->Address[0], e->Address[1], e->Address[2], e->Address[3],
                    e->Address[4], e->Address[5], (unsigned)e->WlanIndex, (unsigned)e->Role,
                    (unsigned)e->ConnectionType);
    }
}

// Takes a pool entry for `port`; the caller holds the MAC table lock (write).
static PMAC_TABLE_ENTRY InsertLocked(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR fullClear) {
    PMAC_TABLE_ENTRY e = FreeListPop(PoolOf(adapter));
    if (e == NULL) {
        return NULL;
    }
    MacTableSetToInitState(adapter, port, e, fullClear);
    // DeleteLocked leaves a removed entry blocked, and a reset without fullClear would keep it so
    // for the new peer.
    e->TxBlocked.Store(0);
    MacTableStoreAddress(e, address);
    port->Mlme.Peers.Taken++;
    switch (port->PortType) {
    case PORT_TYPE_STATION: e->Role = MAC_ROLE_AP_OR_CLIENT; e->ConnectionType = 0x41; break;
    case PORT_TYPE_SOFT_AP: e->Role = MAC_ROLE_AP_OR_CLIENT; e->ConnectionType = 0x21; break;
    case PORT_TYPE_P2P_GO: e->Role = MAC_ROLE_GO_CLIENT; e->ConnectionType = 0x22; break;
    case PORT_TYPE_P2P_CLIENT: e->Role = MAC_ROLE_P2P_CLIENT_PEER; e->ConnectionType = 0x42; break;
    case PORT_TYPE_P2P_DEVICE: e->Role = MAC_ROLE_AP_OR_CLIENT; break;
    default: break;
    }
    // Linking comes last, since from here on lock-free finders can reach the entry and must find
    // its address and role filled in.
    PortListAppend(&port->Mlme.Peers, e);
    MlmeSyncMacTabPrint(port);
    return e;
}

// Does not look for an existing entry with the address: a second insert adds a second entry, which
// MlmeSyncInitMacTab makes use of. NULL means a missing argument or an empty pool.
PMAC_TABLE_ENTRY MacTableInsertEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR fullClear) {
    if (port == NULL || address == NULL) {
        return NULL;
    }
    PMAC_TABLE_POOL pool = PoolOf(adapter);
    LOCK_STATE_EX state;
    WriteEnter(pool, &state);
    PMAC_TABLE_ENTRY e = InsertLocked(adapter, port, address, fullClear);
    WriteLeave(pool, &state);
    if (e == NULL) {
        DBG_WARN(DBG_COMP_AP, "port %u: MAC table pool empty", (unsigned)port->PortNumber);
    }
    return e;
}

// One walk of the port's list as MlmeSyncMacTabMatchedBssid does it, bounded:
// a walk that meets entries moving between lists may run round, and the
// change count sends it round again anyway.  FALSE when the bound was hit.
static BOOLEAN WalkForAddress(PPORT_BLOCK port, const UCHAR* address, PMAC_TABLE_ENTRY* found) {
    ULONG steps = 0;
    for (PMAC_TABLE_ENTRY e = LoadLink(&port->Mlme.Peers.Head); e != NULL; e = LoadLink(&e->Next)) {
        // A list at rest has at most MAC_TABLE_SIZE entries, so more steps mean that the walk went
        // astray. FALSE therefore means try again, whereas TRUE with a NULL result means not
        // found.
        if (++steps > MAC_TABLE_SIZE) return FALSE;
        if (AddressIs(e, address)) {
            *found = e;
            return TRUE;
        }
    }
    *found = NULL;
    return TRUE;
}

#define MAC_LOOKUP_TRIES 4u

// Searches without the lock first and accepts a result if no write section ran during the walk.
// The pointer stays readable because the pool is a fixed array, but nothing pins the entry: after
// the return it can be deleted and given to another peer.
PMAC_TABLE_ENTRY MacTableLookup(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address) {
    if (port == NULL || address == NULL) return NULL;
    PMAC_TABLE_POOL pool = PoolOf(adapter);
    if (pool->Lock == NULL) {
        // No table built (a port before its table, or a bare adapter): only
        // the port's own list to look at, and nothing else changes it.
        return MlmeSyncMacTabMatchedBssid(port, address);
    }
    // Every load of the walk is an acquire: the count's second read cannot
    // come before them, and a store of a write section that the walk saw
    // brings that section's first move of the count with it.
    for (ULONG tries = 0; tries < MAC_LOOKUP_TRIES; tries++) {
        LONG before = ReadNoFence(&pool->ChangeCount);
        if (before & 1) continue;
        PMAC_TABLE_ENTRY found = NULL;
        if (!WalkForAddress(port, address, &found)) continue;
        // If the count was 8 before the walk and a writer has entered since, it is now 9 or more,
        // and the result is dropped.
        if (ReadNoFence(&pool->ChangeCount) == before) return found;
    }
    LOCK_STATE_EX state;
    // After four failed attempts the read lock keeps writers out, so the plain finder gives a
    // settled answer and the number of retries stays bounded.
    ReadWriteLockAcquireRead(pool->Lock, &state);
    PMAC_TABLE_ENTRY found = MlmeSyncMacTabMatchedBssid(port, address);
    ReadWriteLockRelease(pool->Lock, &state);
    return found;
}

// The index is the entry's pool position: read from the pointer, not from
// an entry a writer may be resetting since the walk.
UCHAR MacTableLookupWlanIndex(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address) {
    PMAC_TABLE_ENTRY found = MacTableLookup(adapter, port, address);
    if (found == NULL) return MAC_TABLE_INVALID_WLAN;
    PMAC_TABLE_POOL pool = PoolOf(adapter);
    if (found >= &pool->Entry[0] && found < &pool->Entry[MAC_TABLE_SIZE]) return (UCHAR)(found - &pool->Entry[0]);
    return found->WlanIndex;
}

void MlmeSyncInitMacTab(PPORT_BLOCK port, UCHAR withOwnEntries) {
    // This forgets the list without returning entries to the pool, so a port with peers must go
    // through MlmeSyncDeInitMacTab first.
    MemoryZero(&port->Mlme.Peers, sizeof port->Mlme.Peers);
    if (withOwnEntries != 1) {
        return;
    }
    PADAPTER_BLOCK adapter = port->Adapter;
    PMAC_TABLE_ENTRY group = MacTableInsertEntry(adapter, port, port->OwnMacAddress, 1);
    if (group != NULL) {
        // InsertLocked has set the role from the port type; it is overwritten here. Both entries
        // carry the port's own address, and as the group entry goes into the list first, a lookup
        // of that address right after this setup returns it.
        group->Role = MAC_ROLE_GROUP;
        group->ConnectionType = 0x21;
        port->GroupWlanIndex = group->WlanIndex;
    }
    PMAC_TABLE_ENTRY own = MacTableInsertEntry(adapter, port, port->OwnMacAddress, 1);
    if (own != NULL) {
        own->Role = MAC_ROLE_AP_OR_CLIENT;
        own->ConnectionType = 0x41;
    }
}

// Every entry of a deleted port goes back to the pool, whatever its role:
// keeping the port's own and Wi-Fi Direct entries would drain the pool two
// entries per create/delete cycle.
void MlmeSyncDeInitMacTab(PPORT_BLOCK port) {
    PMAC_TABLE_POOL pool = PoolOf(port->Adapter);
    LOCK_STATE_EX state;
    WriteEnter(pool, &state);
    PMAC_TABLE_ENTRY e;
    while ((e = PortListPop(&port->Mlme.Peers)) != NULL) {
        e->Valid = 0;
        // The port's block-ack tables die with it: no stale index may follow
        // the entry to its next owner.
        MemoryZero(e->BaRecIndex, sizeof e->BaRecIndex);
        MemoryZero(e->BaOriIndex, sizeof e->BaOriIndex);
        e->BaRecTidBitmap = 0;
        e->BaOriTidBitmap = 0;
        e->BaOriReSetupBitmap = 0;
        FreeListAppend(pool, e);
    }
    port->Mlme.Peers.Taken = 0;
    WriteLeave(pool, &state);
}

// Needs the write lock. Entries before the wanted one are moved aside and then appended again, as
// the list has no back links. This turns the order: removing C from A B C D leaves D A B. If the
// entry is not on the list, the old order comes back and nothing is freed.
void MlmeSyncRemoveMacTab(PPORT_BLOCK port, PMAC_TABLE_ENTRY entry) {
    PMAC_PORT_PEERS peers = &port->Mlme.Peers;
    PADAPTER_BLOCK adapter = port->Adapter;
    MAC_PORT_PEERS aside;
    MemoryZero(&aside, sizeof aside);
    PMAC_TABLE_ENTRY e;
    BOOLEAN found = FALSE;
    while ((e = PortListPop(peers)) != NULL) {
        if (e == entry) {
            found = TRUE;
            break;
        }
        PortListAppend(&aside, e);
    }
    if (found) {
        if (entry->Role == MAC_ROLE_GROUP && port->PortNumber == 0) {
            PortListAppend(peers, entry);   // port 0's group entry stays with the port
        } else {
            if (entry->DatapathPeerAdded == 1) {
                WdiInjectDatapathFrame(adapter, port, entry->WlanIndex);
                WdiDeleteDatapathPeer(adapter, port, entry->WlanIndex);
                entry->DatapathPeerAdded = 0;
            }
            FreeListAppend(PoolOf(adapter), entry);
        }
    }
    while ((e = PortListPop(&aside)) != NULL) {
        PortListAppend(peers, e);
    }
}

// Deletes one entry; the caller holds the MAC table lock (write).
static void DeleteLocked(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY e, BOOLEAN remove) {
    UCHAR wlan = e->WlanIndex;
    // Marks the entry before its block-ack sessions and queue are taken apart; the mark is lowered
    // again on a reset in place or at the next insert.
    e->TxBlocked.Store(1);
    BATableTearRECEntry(adapter, port, 0, wlan, 1);
    BATableTearORIEntry(adapter, port, 0, wlan, 1, 1);
    // Must precede the reset below, which sets the queue head to NULL and would lose the parked
    // frames.
    APFlushPsQueue(adapter, &e->PsQueue);
    if (!remove) {
        MacTableSetToInitState(adapter, port, e, 1);
        e->TxBlocked.Store(0);   // reset in place: a fresh entry of the port
    }
    e->Bandwidth = 0xFF;
    if (port->Mlme.Peers.Taken > 0) port->Mlme.Peers.Taken--;
    e->SequenceValue = MAC_SEQ_UNSET;
    for (ULONG i = 0; i < MAC_DUP_CACHE_SIZE; i++) e->DupCache[i] = 0xFFFF;
    MemoryZero(e->FragCache, sizeof e->FragCache);
    if (remove) {
        MlmeSyncRemoveMacTab(port, e);
    }
    MlmeSyncMacTabPrint(port);
}

// Runs outside the write section and takes the index by value, since the entry may already serve
// another peer.
static void AfterDelete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlan, BOOLEAN wasGo) {
    (void)KQEnqueueInternalCmd(adapter, port, MAC_TABLE_DELETED_CMD, &wlan, 1);
    if (wasGo && MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GO_CLIENT) == NULL) {
        DBG_INFO(DBG_COMP_AP, "port %u: last client gone, BSS information sent again", (unsigned)port->PortNumber);
        (void)KqCmdSetBssInfo(adapter, port);
    }
    if (port->Mlme.Peers.Taken == 0) {
        // No peer left: the HT protection field (low two bits of the
        // operation-mode bytes) is cleared and protection recomputed.
        port->HtInformationArea[2] = (UCHAR)(port->HtInformationArea[2] & ~3u);
        AsicUpdateProtect(adapter, port, port->HtInformationArea, 60, 0, 0);
    }
}

// Checks the address as well as the index, as an index may have passed to another peer since the
// caller learnt it. TRUE means that the index was found on this port; with a different address,
// nothing is deleted and the result is still TRUE.
BOOLEAN MacTableDeleteAndResetEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, const UCHAR* address,
                                    BOOLEAN remove) {
    if (wlanIndex >= MAC_TABLE_SIZE || port == NULL || address == NULL) {
        return FALSE;
    }
    BOOLEAN wasGo = port->PortType == PORT_TYPE_P2P_GO ? TRUE : FALSE;
    PMAC_TABLE_POOL pool = PoolOf(adapter);
    LOCK_STATE_EX state;
    WriteEnter(pool, &state);
    // The plain finder is needed here: within the write section the count is odd, so
    // MacTableLookup would use up its tries and then ask for the lock already held.
    PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (e == NULL) {
        WriteLeave(pool, &state);
        return FALSE;
    }
    BOOLEAN deleted = FALSE;
    if (MemoryEqual(e->Address, address, 6)) {
        DeleteLocked(adapter, port, e, remove);
        deleted = TRUE;
    }
    WriteLeave(pool, &state);
    if (deleted) {
        AfterDelete(adapter, port, wlanIndex, wasGo);
    }
    return TRUE;
}

static BOOLEAN StatusIn(ULONG v, const ULONG* list, ULONG n) {
    for (ULONG i = 0; i < n; i++) {
        if (list[i] == v) return TRUE;
    }
    return FALSE;
}

// Works in two passes under one write section. The first deletes peers from a snapshot; the second
// blanks entries still on the list but leaves them linked to the port.
void MacTableReset(PADAPTER_BLOCK adapter, ULONG portNumber) {
    PPORT_BLOCK port = (portNumber < KQ_MAX_PORTS) ? adapter->Ports[portNumber] : NULL;
    if (port == NULL) {
        return;
    }
    PMAC_TABLE_POOL pool = PoolOf(adapter);
    ULONG sub = port->SubMode;
    BOOLEAN apSide = (sub == PORT_SUBTYPE_SOFT_AP || sub == PORT_SUBTYPE_P2P_GO || sub == PORT_SUBTYPE_AP_BY_OPMODE ||
                      port->PortType == PORT_TYPE_P2P_GO)
                         ? TRUE
                         : FALSE;
    UCHAR skip[MAC_TABLE_SIZE];
    MemoryZero(skip, sizeof skip);
    // On a group owner, a client with a status outside this list is not deleted in the first pass;
    // it stays on the list and is blanked in the second.
    static constexpr ULONG kGoStatusPass[] = {0, 29, 32, 33, 35, 36};

    LOCK_STATE_EX state;
    WriteEnter(pool, &state);
    APFlushPsQueue(adapter, &port->Mlme.Peers.GroupPsQueue);

    // The deletions below change the list: walk a snapshot of it.
    PMAC_TABLE_ENTRY snapshot[MAC_TABLE_SIZE];
    ULONG n = 0;
    for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL && n < MAC_TABLE_SIZE; e = e->Next) {
        snapshot[n++] = e;
    }
    PPORT_BLOCK port0 = adapter->Ports[0];
    for (ULONG i = 0; i < n; i++) {
        PMAC_TABLE_ENTRY e = snapshot[i];
        UCHAR w = e->WlanIndex < MAC_TABLE_SIZE ? e->WlanIndex : 0;
        // On the access-point side, the port's group and own entries are not peers to delete. The
        // mark can spare them in the second pass too, but that pass looks at it just for a group
        // owner.
        if (apSide && (e->Role == MAC_ROLE_GROUP || e->Role == MAC_ROLE_AP_OR_CLIENT)) {
            skip[w] = 1;
            continue;
        }
        if (port0 != NULL && (PortFlagsWhole(port0) & PORT_FLAG_STA_CONNECTED) && e->Role == MAC_ROLE_AP_OR_CLIENT) {
            continue;
        }
        if (sub == PORT_SUBTYPE_P2P_GO) {
            if (!e->Valid) continue;
            if (e->P2pPeer && e->Role == MAC_ROLE_AP_OR_CLIENT && (e->GoAssocStatus == 0x1C || e->GoAssocStatus == 0x22)) {
                skip[w] = 1;
            }
            if (!StatusIn(e->GoAssocStatus, kGoStatusPass, KQ_ARRAY_SIZE(kGoStatusPass))) continue;
            skip[w] = 1;
        }
        if (!e->Valid) continue;
        if (e->PeerTimer.Allocated) PlatformCancelTimer(&e->PeerTimer, NULL);
        if (sub >= PORT_SUBTYPE_SOFT_AP && sub <= PORT_SUBTYPE_AP_BY_OPMODE) APFlushPsQueue(adapter, &e->PsQueue);
        e->Valid = 0;
        // The taken-entries count drops once, in DeleteLocked below.
        if (e->AssocState == 2) {
            BOOLEAN quiet = (port->InUse && port->PortNumber != 0 && port->PortType < 3 && sub == PORT_SUBTYPE_P2P_GO &&
                             adapter->AdapterMode == 3)
                                ? TRUE
                                : FALSE;
            if (!quiet) {
                APPlatformIndicateDisassociationStatus(adapter, port, e->Address, MAC_DISASSOC_STATUS);
            }
            // The frame goes out only while the port is on the channel where its group started, as
            // a client waiting there would not hear it elsewhere.
            if (port->Channel == port->Mlme.GroupStartChannel) {
                PUCHAR buffer = NULL;
                if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(141, __LINE__), &buffer))) {
                    WriteLeave(pool, &state);
                    return;
                }
                HEADER_802_11 header;
                MgntFrameHeaderInit(adapter, port, &header, MGMT_SUBTYPE_DISASSOC, 0, e->Address, port->CurrentBssid);
                // Reason 4 in 802.11 stands for disassociation because of inactivity.
                USHORT reason = 4;
                ULONG length = 0;
                MakeFrameFromFields(buffer, &length, (ULONG)sizeof header, &header, (ULONG)2, &reason, END_OF_ARGS);
                (void)MiniportMMRequest(adapter, port, buffer, length);
                MlmeFreeMemory(adapter, buffer);
            }
        }
        // 200 stalls of 50 microseconds make about 10 ms of busy waiting for each deleted entry,
        // whether or not a frame was sent.
        for (ULONG k = 0; k < 200; k++) KeStallExecutionProcessor(50);
        UCHAR wlan = e->WlanIndex;
        DeleteLocked(adapter, port, e, TRUE);
        (void)KQEnqueueInternalCmd(adapter, port, MAC_TABLE_DELETED_CMD, &wlan, 1);
    }
    // The loop can follow Next after clearing an entry because ZeroButLink keeps the link. Blanked
    // entries have Valid at 0 and no address, but keep their index, role and timer.
    for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL; e = e->Next) {
        UCHAR w = e->WlanIndex < MAC_TABLE_SIZE ? e->WlanIndex : 0;
        if (sub == PORT_SUBTYPE_P2P_GO && skip[w]) continue;
        UCHAR wlan = e->WlanIndex;
        USHORT role = e->Role;
        if (wlan < MAC_TABLE_SIZE && e->PeerTimer.Allocated) PlatformCancelTimer(&e->PeerTimer, NULL);
        PLATFORM_TIMER saved = e->PeerTimer;
        ZeroButLink(e);
        e->PeerTimer = saved;
        e->WlanIndex = wlan;
        e->Role = role;
        e->FwWlanIndex = 0;
        e->Port = port;
        e->Adapter = adapter;
        e->SequenceValue = MAC_SEQ_UNSET;
    }
    WriteLeave(pool, &state);
    if (port->Mlme.Peers.Taken == 0) {
        // No peer left: the HT protection field (low two bits of the
        // operation-mode bytes) is cleared and protection recomputed.
        port->HtInformationArea[2] = (UCHAR)(port->HtInformationArea[2] & ~3u);
        AsicUpdateProtect(adapter, port, port->HtInformationArea, 60, 0, 0);
    }
}

// ---- finders (no lock: they follow the links whole) ------------------------------------------------------------------
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedBssid(PPORT_BLOCK port, const UCHAR* address) {
    if (port == NULL || address == NULL) return NULL;
    // There is no step limit and no count check here, so a walk during a change can miss an entry;
    // MacTableLookup covers that case.
    for (PMAC_TABLE_ENTRY e = LoadLink(&port->Mlme.Peers.Head); e != NULL; e = LoadLink(&e->Next)) {
        if (AddressIs(e, address)) return e;
    }
    return NULL;
}
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedRoleType(PPORT_BLOCK port, USHORT role) {
    if (port == NULL) return NULL;
    for (PMAC_TABLE_ENTRY e = LoadLink(&port->Mlme.Peers.Head); e != NULL; e = LoadLink(&e->Next)) {
        if (e->Role == role) return e;
    }
    return NULL;
}
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedPort(PPORT_BLOCK port, USHORT role) { return MlmeSyncMacTabMatchedRoleType(port, role); }
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedWlanIdx(PPORT_BLOCK port, UCHAR wlanIndex) {
    if (port == NULL) return NULL;
    for (PMAC_TABLE_ENTRY e = LoadLink(&port->Mlme.Peers.Head); e != NULL; e = LoadLink(&e->Next)) {
        if (e->WlanIndex == wlanIndex) return e;
    }
    return NULL;
}
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedStaRecIdx(PADAPTER_BLOCK adapter, UCHAR staRecIndex) {
    PMAC_TABLE_POOL pool = PoolOf(adapter);
    // Scans the pool and not a port's list, so free entries and entry 0 can match; a hit does not
    // prove that the entry is in use.
    for (ULONG i = 0; i < MAC_TABLE_SIZE; i++) {
        if (pool->Entry[i].StaRecIndex == staRecIndex) return &pool->Entry[i];
    }
    return NULL;
}
PPORT_BLOCK MlmeSyncGetPortByWlanIdx(PADAPTER_BLOCK adapter, UCHAR wlanIndex) {
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL || !PortInUseWhole(p)) continue;
        PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedWlanIdx(p, wlanIndex);
        if (e != NULL) return e->Port;
    }
    return NULL;
}
USHORT MlmeSyncGetRoleTypeByWlanIdx(PPORT_BLOCK port, UCHAR wlanIndex) {
    PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    return e != NULL ? e->Role : (USHORT)MAC_ROLE_NONE;
}
UCHAR MlmeSyncGetWlanIdxByRoleType(PPORT_BLOCK port, USHORT role) {
    PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedRoleType(port, role);
    return e != NULL ? e->WlanIndex : (UCHAR)MAC_TABLE_INVALID_WLAN;
}
USHORT GetWlanRoleType(PPORT_BLOCK port) {
    if (port == NULL) return MAC_ROLE_NONE;
    switch (port->PortType) {
    case PORT_TYPE_STATION:
        return (port->Mlme.AdhocLink || port->Adapter->AdapterMode == 1) ? (USHORT)MAC_ROLE_ADHOC
                                                                          : (USHORT)MAC_ROLE_AP_OR_CLIENT;
    case PORT_TYPE_P2P_CLIENT: return MAC_ROLE_GO_CLIENT;
    case PORT_TYPE_P2P_DEVICE: return 3;
    case PORT_TYPE_SOFT_AP:
    case PORT_TYPE_P2P_GO: return MAC_ROLE_AP_OR_CLIENT;
    default: return MAC_ROLE_NONE;
    }
}
PMAC_TABLE_ENTRY MlmeSyncMacTabMatchedPortRole(PPORT_BLOCK port) {
    USHORT role = GetWlanRoleType(port);
    // MAC_ROLE_NONE is not searched for, because it is also the role of entries that were given
    // none and would match them.
    return role != MAC_ROLE_NONE ? MlmeSyncMacTabMatchedRoleType(port, role) : NULL;
}
PPORT_BLOCK MlmeSyncGetConnectedStaPort(PADAPTER_BLOCK adapter) {
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL || !PortInUseWhole(p)) continue;
        ULONG type = PortTypeWhole(p);
        if ((type == PORT_TYPE_STATION || type == PORT_TYPE_P2P_CLIENT) &&
            (PortFlagsWhole(p) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_OTHER_CONNECTED)) != 0) {
            return p;
        }
    }
    // The fallback is port 0, whether connected or not, so the result does not prove a connection;
    // MlmeSyncGetPortByType returns NULL when it finds nothing.
    return adapter->Ports[0];
}
PPORT_BLOCK MlmeSyncGetPortByType(PADAPTER_BLOCK adapter, ULONG portType) {
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p != NULL && PortInUseWhole(p) && PortTypeWhole(p) == portType) return p;
    }
    return NULL;
}
