// The host's power properties (see WdiPower.h).
#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "Common/WoWLAN.h"
#include "os/wdi_power.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonHifPower.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiGenerator.h"
#include "platform/wdi/WdiPower.h"

namespace {

// Moves the device between power states on the host's request and edits the adapter's tables of
// wake patterns and protocol offloads. The table routines share adapter->Wow: adding takes a slot,
// raises the count and sets a kind bit in StoredPatterns or StoredOffloads, while removal finds
// the slot by the host's id, clears it and lowers the count. Adding calls no firmware routine
// here; removal does for the kinds that have one. The power path hands over the wake events and
// arms wake-on-WLAN before it asks the bus layer to leave D0. Parameters arrive already parsed
// with the request, and the Ndis routines answer NDIS_STATUS_INVALID_DATA when there are none.
template <typename T>
const T* Parsed(PNDIS_OID_REQUEST request) {
    return (const T*)request->MiniportReserved[1];
}

PWOW_CONFIG Wow(PADAPTER_BLOCK adapter) { return &adapter->Wow; }

// Logs the occupied slots of both tables. The add and remove routines call it as their last step,
// so a request that returned early leaves no dump.
void TraceSlots(PADAPTER_BLOCK adapter) {
    PWOW_CONFIG w = Wow(adapter);
    for (ULONG i = 0; i < WOW_PATTERN_SLOTS; i++) {
        if (w->Patterns[i].InUse) {
            DBG_INFO(DBG_COMP_POWER, "pattern slot %u: kind %u, id %u", (unsigned)i, (unsigned)w->Patterns[i].Kind,
                     (unsigned)w->Patterns[i].Id);
        }
    }
    for (ULONG i = 0; i < WOW_OFFLOAD_SLOTS; i++) {
        if (w->Offloads[i].InUse) {
            DBG_INFO(DBG_COMP_POWER, "offload slot %u: kind %u, id %u", (unsigned)i, (unsigned)w->Offloads[i].Kind,
                     (unsigned)w->Offloads[i].Id);
        }
    }
}

// A pattern kind needs both its capability bit and a zero DisableWakeOnPattern. The magic packet
// does not come through here, since it has a registry switch of its own.
BOOLEAN PatternsAllowed(PADAPTER_BLOCK adapter, ULONG capBit) {
    return (Wow(adapter)->Capabilities & capBit) != 0 && adapter->Registry.DisableWakeOnPattern == 0;
}

// Rewrites a SYN slot from scratch. n is the address length in bytes, 4 for IPv4 and 16 for IPv6,
// and must fit the slot's Source and Destination.
void FillSyn(WOW_PATTERN_SLOT* s, ULONG kind, ULONG id, const UCHAR* src, const UCHAR* dst, ULONG n, USHORT sp,
             USHORT dp) {
    // The slot may still hold the previous SYN entry, so it is wiped before the new fields go in.
    MemoryZero(s, sizeof(*s));
    s->InUse = 1;
    s->Kind = kind;
    s->Id = id;
    MemoryCopy(s->Source, src, n);
    MemoryCopy(s->Destination, dst, n);
    s->SourcePort = sp;
    s->DestinationPort = dp;
}

}  // namespace

NDIS_STATUS NdisWdiSetPowerState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    auto& m = request->DATA.METHOD_INFORMATION;
    // BytesNeeded is the larger of the input length and 16: an 8-byte input reports 16 and is
    // refused below, a 40-byte input reports 40.
    m.BytesNeeded = m.InputBufferLength > 16 ? m.InputBufferLength : 16;
    if (m.InputBufferLength < 16) return NDIS_STATUS_INVALID_LENGTH;
    const auto* p = Parsed<WDI_SET_POWER_STATE_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    BOOLEAN events = (p->Present & WDI_POWER_PRESENT_WAKE_EVENTS) != 0;
    // The wake events are handed over before the comparison with the current state, so a host that
    // repeats the present low-power state with new events still gets them stored.
    if (p->PowerState != NDIS_DEVICE_D0 && events) (void)WoWLANSetPmParameters(adapter, p->WakeEvents);
    // The NDIS device states run from 1 (D0) to 4 (D3); 0 (unspecified) and anything above 4 are
    // refused before the bus is touched.
    if (p->PowerState < 1 || p->PowerState > 4) return NDIS_STATUS_INVALID_DATA;
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (bus == NULL) return STATUS_UNSUCCESSFUL;
    // A request for the state the bus already has succeeds without a transition, without arming
    // and without the D0 response built below.
    if (p->PowerState == (ULONG)ReadNoFence((const volatile LONG*)&bus->DevicePowerState)) {
        m.BytesRead = m.InputBufferLength;
        return NDIS_STATUS_SUCCESS;
    }
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    NDIS_STATUS status;
    if (p->PowerState != NDIS_DEVICE_D0) {
        // The four event words are ORed together, so one set bit in one of them is enough to arm;
        // {0, 0, 0, 0} arms nothing. This has to come before the call that takes the device down.
        if (events && (p->WakeEvents[0] | p->WakeEvents[1] | p->WakeEvents[2] | p->WakeEvents[3]) != 0) {
            WoWLANSetArmed(adapter, 1);
        }
        status = NdisCommonHifSetPowerbyPortWOWLan(port, p->PowerState);
    } else {
        // A failed return to D0 does not fail the request. It only drops the wake-resume flag,
        // which keeps WdiPropertySetPowerState from arming a receive release afterwards; the
        // status returned is that of the response generator.
        if (!NT_SUCCESS(NdisCommonHifSetPowerbyPortWOWLan(port, NDIS_DEVICE_D0))) {
            AdapterFlagClear(adapter, ADAPTER_FLAG_WAKE_RESUME);
        }
        // With bit 0x400 the receive path is released with a delay of 0, then the 30000
        // microseconds (30 ms) pass before the host gets its answer.
        if (adapter->Registry.HlkFeatureOptional & 0x400u) {
            WoWLANArmRxRingResume(adapter, 0);
            PlatformDelayMicroseconds(30000);
        }
        status = WdiGeneratorSetPowerStateResponse(adapter, request);
    }
    // On failure BytesRead stays as it was; BytesNeeded has been set since the top.
    if (status == NDIS_STATUS_SUCCESS) m.BytesRead = m.InputBufferLength;
    return status;
}

// The status is not looked at before arming: if the D0 response failed but the wake-resume flag is
// still set, the receive path is released all the same.
NDIS_STATUS WdiPropertySetPowerState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    NDIS_STATUS status = NdisWdiSetPowerState(adapter, request);
    const auto* p = Parsed<WDI_SET_POWER_STATE_PARAMETERS>(request);
    // Without the early release above, the receive path held since the
    // return to full power is released 1 ms after the answer, or earlier by
    // the host's next task.
    if ((adapter->Registry.HlkFeatureOptional & 0x400u) == 0 && p != NULL && p->PowerState == NDIS_DEVICE_D0 &&
        AdapterFlagTest(adapter, ADAPTER_FLAG_WAKE_RESUME)) {
        WoWLANArmRxRingResume(adapter, 1);
    }
    return status;
}

// Stores the host's patterns kind by kind: magic, bitmap, IPv4 SYN, IPv6 SYN, EAPOL. A kind that
// is absent or not allowed is passed over and the request still succeeds. When the slots run out
// midway the routine returns at once, and what it stored before that stays stored and counted.
NDIS_STATUS NdisWdiSetWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PWOW_CONFIG w = Wow(adapter);
    // This test comes before the parameters are read, so a full table refuses every add, whatever
    // kind it carries.
    if (w->PatternCount >= WOW_PATTERN_SLOTS) return STATUS_NDIS_PM_WOL_PATTERN_LIST_FULL;
    const auto* p = Parsed<WDI_SET_ADD_WOL_PATTERN_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    // A pattern or mask longer than its slot's room is refused before anything is stored.
    for (ULONG i = 0; i < p->BitmapCount; i++) {
        const WDI_WOL_BITMAP_PATTERN& b = p->Bitmaps[i];
        if (b.PatternLength > WOW_PATTERN_BYTES || b.MaskLength > WOW_MASK_BYTES) {
            DBG_ERROR(DBG_COMP_POWER, "pattern %u: %u pattern bytes, %u mask bytes: more than the slot holds",
                      (unsigned)b.Id, (unsigned)b.PatternLength, (unsigned)b.MaskLength);
            return NDIS_STATUS_INVALID_LENGTH;
        }
    }
    if ((p->Present & WDI_WOL_PRESENT_MAGIC) && (w->Capabilities & WOW_CAP_MAGIC) &&
        adapter->Registry.DisableWakeOnMagic == 0) {
        // An index at or above WOW_PATTERN_SLOTS means that no slot is free, so it is tested
        // before it is used on the array.
        UCHAR i = WoWLANGetFreePatternIdx(adapter);
        if (i >= WOW_PATTERN_SLOTS) return STATUS_NDIS_PM_WOL_PATTERN_LIST_FULL;
        WOW_PATTERN_SLOT* s = &w->Patterns[i];
        s->InUse = 1;
        s->Kind = WOW_KIND_MAGIC;
        s->Id = p->MagicPacketId;
        w->PatternCount++;
        w->MagicPacketId = p->MagicPacketId;
        // StoredPatterns has one bit per kind: 0x1 magic, 0x2 bitmap, 0x4 IPv4 SYN, 0x8 IPv6 SYN,
        // 0x10 EAPOL.
        w->StoredPatterns |= 0x1u;
    }
    if ((p->Present & WDI_WOL_PRESENT_BITMAP) && p->BitmapCount != 0 && PatternsAllowed(adapter, WOW_CAP_BITMAP)) {
        for (ULONG k = 0; k < p->BitmapCount; k++) {
            const WDI_WOL_BITMAP_PATTERN& b = p->Bitmaps[k];
            // An entry needs both a pattern and a mask; one lacking either is skipped without
            // taking a slot or raising the count.
            if (!b.HasPattern || !b.HasMask) continue;
            UCHAR i = WoWLANGetFreePatternIdx(adapter);
            if (i >= WOW_PATTERN_SLOTS) return STATUS_NDIS_PM_WOL_PATTERN_LIST_FULL;
            WOW_PATTERN_SLOT* s = &w->Patterns[i];
            s->InUse = 1;
            s->Kind = WOW_KIND_BITMAP;
            s->Id = b.Id;
            // The lengths were checked against the slot's room at the top of the routine, so
            // neither copy can run past its array.
            MemoryCopy(s->Pattern, b.Pattern, b.PatternLength);
            s->PatternSize = b.PatternLength;
            MemoryCopy(s->Mask, b.Mask, b.MaskLength);
            s->MaskSize = b.MaskLength;
            w->StoredPatterns |= 0x2u;
            w->PatternCount++;
            DBGDumpHex("BITMAP_PATTERN_NDIS_FORMAT", s->PatternSize, s->Pattern, FALSE);
            DBGDumpHex("BITMAP_MASK_NDIS_FORMAT", s->MaskSize, s->Mask, FALSE);
        }
    }
    // The SYN kinds have one slot each: the last entry of a list is kept, and
    // the slot is counted once.
    if ((p->Present & WDI_WOL_PRESENT_IPV4_SYN) && p->Ipv4Count != 0 && PatternsAllowed(adapter, WOW_CAP_IPV4_SYN)) {
        // The nonzero count tested above keeps this index from wrapping; with three entries, entry
        // 2 is the one kept.
        const WDI_WOL_IPV4_TCP_SYN& e = p->Ipv4[p->Ipv4Count - 1];
        WOW_PATTERN_SLOT* s = &w->Patterns[WOW_SYN4_SLOT];
        // InUse must be read before FillSyn sets it: the first SYN entry raises the count, a
        // replacement leaves it alone.
        if (!s->InUse) w->PatternCount++;
        FillSyn(s, WOW_KIND_IPV4_SYN, e.Id, e.Source, e.Destination, 4, e.SourcePort, e.DestinationPort);
        w->StoredPatterns |= 0x4u;
    }
    if ((p->Present & WDI_WOL_PRESENT_IPV6_SYN) && p->Ipv6Count != 0 && PatternsAllowed(adapter, WOW_CAP_IPV6_SYN)) {
        const WDI_WOL_IPV6_TCP_SYN& e = p->Ipv6[p->Ipv6Count - 1];
        WOW_PATTERN_SLOT* s = &w->Patterns[WOW_SYN6_SLOT];
        if (!s->InUse) w->PatternCount++;
        FillSyn(s, WOW_KIND_IPV6_SYN, e.Id, e.Source, e.Destination, 16, e.SourcePort, e.DestinationPort);
        w->StoredPatterns |= 0x8u;
    }
    // EAPOL needs no data beyond its id, so the slot gets just its kind and id.
    if ((p->Present & WDI_WOL_PRESENT_EAPOL) && PatternsAllowed(adapter, WOW_CAP_EAPOL)) {
        UCHAR i = WoWLANGetFreePatternIdx(adapter);
        if (i >= WOW_PATTERN_SLOTS) return STATUS_NDIS_PM_WOL_PATTERN_LIST_FULL;
        w->Patterns[i].InUse = 1;
        w->Patterns[i].Kind = WOW_KIND_EAPOL;
        w->Patterns[i].Id = p->EapolId;
        w->PatternCount++;
        w->StoredPatterns |= 0x10u;
    }
    TraceSlots(adapter);
    return NDIS_STATUS_SUCCESS;
}

// Removes the first occupied slot with the host's id. The slot is given up only when the firmware
// step reports success; otherwise it stays occupied and counted, its id still matches, and the
// failure goes back to the host.
NDIS_STATUS NdisWdiRemoveWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const auto* p = Parsed<WDI_REMOVE_ID_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    PWOW_CONFIG w = Wow(adapter);
    ULONG i = 0;
    for (; i < WOW_PATTERN_SLOTS; i++) {
        // InUse is tested with the id because a wiped slot has id 0 and would otherwise match a
        // request for id 0.
        if (w->Patterns[i].InUse && w->Patterns[i].Id == p->Id) break;
    }
    if (i == WOW_PATTERN_SLOTS) return STATUS_INVALID_PARAMETER;
    WOW_PATTERN_SLOT* s = &w->Patterns[i];
    NTSTATUS status = STATUS_SUCCESS;
    switch (s->Kind) {
    case WOW_KIND_BITMAP: status = WowRemoveBitmapPattern(adapter, (UCHAR)i); break;
    case WOW_KIND_IPV4_SYN:
        w->StoredPatterns &= ~0x4u;
        // The slot itself is passed along, so it must stay filled until this returns. The third
        // argument picks the family, 0 for IPv4 and 1 for IPv6.
        status = WowIpTcpSynConfig(adapter, FALSE, 0, s);
        break;
    case WOW_KIND_IPV6_SYN:
        w->StoredPatterns &= ~0x8u;
        status = WowIpTcpSynConfig(adapter, FALSE, 1, s);
        break;
    case WOW_KIND_MAGIC: status = WowMagicPktConfig(adapter, FALSE); break;
    // Kinds without a case, such as EAPOL, need no firmware call here; status stays STATUS_SUCCESS
    // and the slot is cleared below.
    default: break;
    }
    if (status == STATUS_SUCCESS) {
        MemoryZero(s, sizeof(*s));
        if (w->PatternCount > 0) w->PatternCount--;
    } else {
        DBG_WARN(DBG_COMP_POWER, "pattern %u kept: the firmware's removal failed: 0x%08x", (unsigned)p->Id,
                 (unsigned)status);
    }
    TraceSlots(adapter);
    return status;
}

// Stores up to three offloads from one request, and the kinds treat duplicates differently: a
// second RSN entry is refused until the first is removed, ARP overwrites the entry it finds, and
// NS takes a new slot each time. An early return keeps what was stored before it.
NDIS_STATUS NdisWdiSetOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PWOW_CONFIG w = Wow(adapter);
    if (w->OffloadCount >= WOW_OFFLOAD_SLOTS) return STATUS_NDIS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
    const auto* p = Parsed<WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    if (p->Present & WDI_OFFLOAD_PRESENT_RSN) {
        for (ULONG i = 0; i < WOW_OFFLOAD_SLOTS; i++) {
            if (w->Offloads[i].InUse && w->Offloads[i].Kind == WOW_OFFLOAD_RSN) {
                return STATUS_NDIS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
            }
        }
        UCHAR i = WoWLANGetFreeProtocolOffloadIdx(adapter);
        if (i >= WOW_OFFLOAD_SLOTS) return STATUS_NDIS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        WOW_OFFLOAD_SLOT* s = &w->Offloads[i];
        s->InUse = 1;
        s->Kind = WOW_OFFLOAD_RSN;
        s->Id = p->Rsn.Id;
        // The key confirmation and key encryption keys are 16 bytes each; the replay counter goes
        // with them.
        MemoryCopy(s->Kck, p->Rsn.Kck, 16);
        MemoryCopy(s->Kek, p->Rsn.Kek, 16);
        s->ReplayCounter = p->Rsn.ReplayCounter;
        w->StoredOffloads |= 0x1u;
        w->OffloadCount++;
    }
    if (p->Present & WDI_OFFLOAD_PRESENT_ARP) {
        // The RSN step above may have taken the last slot since the check at the top, so the count
        // is tested again.
        if (w->OffloadCount >= WOW_OFFLOAD_SLOTS) return STATUS_NDIS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        UCHAR i = WOW_OFFLOAD_SLOTS;
        BOOLEAN replace = FALSE;
        for (UCHAR k = 0; k < WOW_OFFLOAD_SLOTS; k++) {
            if (w->Offloads[k].InUse && w->Offloads[k].Kind == WOW_OFFLOAD_ARP) {
                i = k;
                replace = TRUE;
                break;
            }
        }
        if (!replace) i = WoWLANGetFreeProtocolOffloadIdx(adapter);
        if (i >= WOW_OFFLOAD_SLOTS) return STATUS_NDIS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        WOW_OFFLOAD_SLOT* s = &w->Offloads[i];
        // When an ARP entry is replaced this wipes the old addresses and id.
        MemoryZero(s, sizeof(*s));
        s->InUse = 1;
        s->Kind = WOW_OFFLOAD_ARP;
        s->Id = p->Arp.Id;
        MemoryCopy(s->Ipv4[0], p->Arp.RemoteAddress, 4);
        MemoryCopy(s->Ipv4[1], p->Arp.HostAddress, 4);
        MemoryCopy(s->Mac, p->Arp.MacAddress, 6);
        w->StoredOffloads |= 0x2u;
        // Replacing reuses a slot that is already counted: with two offloads stored, a new ARP
        // entry in place of the old one leaves the count at 2.
        if (!replace) w->OffloadCount++;
    }
    if (p->Present & WDI_OFFLOAD_PRESENT_NS) {
        if (w->OffloadCount >= WOW_OFFLOAD_SLOTS) return STATUS_NDIS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        UCHAR i = WoWLANGetFreeProtocolOffloadIdx(adapter);
        if (i >= WOW_OFFLOAD_SLOTS) return STATUS_NDIS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        WOW_OFFLOAD_SLOT* s = &w->Offloads[i];
        s->InUse = 1;
        s->Kind = WOW_OFFLOAD_NS;
        s->Id = p->Ns.Id;
        // The order in Ipv6 is remote address, solicited-node address, then the two target
        // addresses.
        MemoryCopy(s->Ipv6[0], p->Ns.RemoteAddress, 16);
        MemoryCopy(s->Ipv6[1], p->Ns.SolicitedNodeAddress, 16);
        MemoryCopy(s->Ipv6[2], p->Ns.TargetAddress[0], 16);
        MemoryCopy(s->Ipv6[3], p->Ns.TargetAddress[1], 16);
        MemoryCopy(s->Mac, p->Ns.MacAddress, 6);
        w->StoredOffloads |= 0x4u;
        w->OffloadCount++;
    }
    TraceSlots(adapter);
    return NDIS_STATUS_SUCCESS;
}

// Unlike pattern removal, this ignores the firmware's result: the slot is cleared first and the
// request succeeds once the id is found. An unknown id gives STATUS_INVALID_PARAMETER.
NDIS_STATUS NdisWdiRemoveOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const auto* p = Parsed<WDI_REMOVE_ID_PARAMETERS>(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA;
    PWOW_CONFIG w = Wow(adapter);
    ULONG i = 0;
    for (; i < WOW_OFFLOAD_SLOTS; i++) {
        if (w->Offloads[i].InUse && w->Offloads[i].Id == p->Id) break;
    }
    if (i == WOW_OFFLOAD_SLOTS) return STATUS_INVALID_PARAMETER;
    // The kind is saved because the next step wipes the slot, and the choice below still depends
    // on it.
    ULONG kind = w->Offloads[i].Kind;
    MemoryZero(&w->Offloads[i], sizeof(w->Offloads[i]));
    if (kind == WOW_OFFLOAD_ARP) {
        (void)WowARPOffloadConfig(adapter, FALSE, NULL);
        w->StoredOffloads &= ~0x2u;
    } else if (kind == WOW_OFFLOAD_NS) {
        (void)WowNSOffloadConfig(adapter, FALSE, NULL);
        w->StoredOffloads &= ~0x4u;
    } else {
        // What is left is RSN, which has no firmware call here; only its stored bit is dropped.
        w->StoredOffloads &= ~0x1u;
    }
    if (w->OffloadCount > 0) w->OffloadCount--;
    TraceSlots(adapter);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertySetWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return NdisWdiSetWolPattern(adapter, request);
}

NDIS_STATUS WdiPropertyRemoveWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return NdisWdiRemoveWolPattern(adapter, request);
}

NDIS_STATUS WdiPropertySetOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return NdisWdiSetOffloadProtocol(adapter, request);
}

NDIS_STATUS WdiPropertyRemoveOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return NdisWdiRemoveOffloadProtocol(adapter, request);
}
