// Wake-on-WLAN and protocol offloads (see WoWLAN.h).
#include "Common/KqBase.h"
#include "Common/WoWLAN.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "Common/ap/MacTable.h"
#include "Common/RecvDatapath.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "hal/common/HalHwCtrl.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "platform/wdi/WdiCapabilities.h"
#include "platform/wdi/WdiEvent.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/RecvMgmt.h"

namespace {

// Request kinds at offset 0.
constexpr ULONG kReqMagic = 0, kReqBitmap = 1, kReqOffload = 2, kReqRekey = 3, kReqMode = 5, kReqSyn = 6;
// Stored in the request's trigger word when a bitmap pattern has no usable first word test;
// WowBitmapPatternTrigger starts from it, so each of its failure paths yields "none".
constexpr ULONG kTriggerNone = 255;

// Gives the slots, limits and wake record embedded in the adapter block; nothing is allocated, so
// the pointer is valid as long as the adapter is.
PWOW_CONFIG Wow(PADAPTER_BLOCK adapter) { return &adapter->Wow; }

// Writes byte by byte, so the request words are little-endian at any offset. The low byte of the
// kind therefore lands in request[0], which Send traces. The caller keeps at + 3 below
// WOW_REQUEST_SIZE.
void Put32(UCHAR* r, ULONG at, ULONG v) {
    r[at] = (UCHAR)v;
    r[at + 1] = (UCHAR)(v >> 8);
    r[at + 2] = (UCHAR)(v >> 16);
    r[at + 3] = (UCHAR)(v >> 24);
}

// One bit for port 0's BSS: index 3 gives 0x8. Without port 0, or with an index of 32 or more,
// where the 32-bit shift would be undefined, the result is 0 and the request names no BSS.
ULONG BssBitmap(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK p = adapter->Ports[0];
    if (p == NULL || p->BssIndex >= 32) return 0;
    return 1u << p->BssIndex;
}

// FALSE for a null port as well; WoWLANSetPmParameters relies on this when it disarms without
// testing port 0 again.
BOOLEAN PortLinked(PPORT_BLOCK port) {
    return port != NULL && ((ULONG)ReadNoFence((const volatile LONG*)&port->ConnectionFlags) & PORT_CONN_INFRA) != 0;
}

// Hands the request to the chip's operation 10.
NTSTATUS Send(PADAPTER_BLOCK adapter, UCHAR* request) {
    // A chip without the operation refuses every request. WowSetWakeupPatterns treats that like a
    // refusal by the firmware and frees the slot it was programming.
    if (adapter->ChipOps.WowRequest == NULL) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = adapter->ChipOps.WowRequest(adapter, request);
    DBG_INFO(DBG_COMP_POWER, "wake request kind %u: 0x%08x", (unsigned)request[0], (unsigned)status);
    return status;
}

// Mask bits count from the low bit of each byte: bit 12 is bit 4 of Mask[1]. A bit past the stored
// mask, or past the array, reads as "not compared".
BOOLEAN MaskBit(const WOW_PATTERN_SLOT* s, ULONG bit) {
    ULONG byte = bit / 8;
    if (byte >= s->MaskSize || byte >= WOW_MASK_BYTES) return FALSE;
    return (s->Mask[byte] >> (bit % 8)) & 1u;
}

// Bytes past the stored pattern read as 0, so the word readers below may run over the end of a
// short pattern.
UCHAR PatternByte(const WOW_PATTERN_SLOT* s, ULONG at) {
    return at < s->PatternSize && at < WOW_PATTERN_BYTES ? s->Pattern[at] : 0;
}

// Joins four pattern bytes with the first as the lowest: 01 02 03 04 gives 0x04030201. Trigger
// values use this order.
ULONG PatternWord(const WOW_PATTERN_SLOT* s, ULONG at) {
    return (ULONG)PatternByte(s, at) | ((ULONG)PatternByte(s, at + 1) << 8) | ((ULONG)PatternByte(s, at + 2) << 16) |
           ((ULONG)PatternByte(s, at + 3) << 24);
}

// Network byte order, unlike PatternWord: 08 00 at offset 12 gives 0x0800, which can be compared
// with an EtherType directly.
USHORT PatternU16(const WOW_PATTERN_SLOT* s, ULONG at) {
    return (USHORT)((PatternByte(s, at) << 8) | PatternByte(s, at + 1));
}

// Empties a slot and takes it out of the bookkeeping; `storedBit` is the StoredPatterns bit of the
// slot's kind. The trigger pair survives the clearing, but the duplicate search skips slots not in
// use, so a freed slot's pair blocks nobody.
void FreePatternSlot(PWOW_CONFIG w, ULONG i, ULONG storedBit) {
    ULONG trigIndex = w->Patterns[i].TriggerIndex, trigValue = w->Patterns[i].TriggerValue;
    MemoryZero(&w->Patterns[i], sizeof(w->Patterns[i]));
    w->Patterns[i].TriggerIndex = trigIndex;   // pairs live until the next initialisation
    w->Patterns[i].TriggerValue = trigValue;
    // The count is a UCHAR: without the test, a decrement at 0 would wrap to 255 and the "nothing
    // stored" test at sleep would fail.
    if (w->PatternCount > 0) w->PatternCount--;
    w->StoredPatterns &= ~storedBit;
    if (storedBit == 0x1u) w->MagicPacketId = 0;
}

}  // namespace

// Runs at bring-up. The capabilities are stored before the early return because the receive path
// tests them for each wake check; with bit 0 clear, the slots, limits and timer are left
// untouched.
void WoWLANInitialization(PADAPTER_BLOCK adapter) {
    PWOW_CONFIG w = Wow(adapter);
    w->Capabilities = adapter->Registry.WakeUpCapabilities;
    if ((w->Capabilities & WOW_CAP_ON) == 0) {
        DBG_INFO(DBG_COMP_POWER, "wake-on-WLAN off (capabilities 0x%08x)", (unsigned)w->Capabilities);
        return;
    }
    // The order is fixed by WoWLANNdisPmCapabilitiesInitialization, which reads the entries by
    // index: pattern count, pattern size, largest offset, save buffer, ARP addresses, NS
    // addresses, then three lowest power states.
    static const ULONG kLimits[9] = {WOW_PATTERN_SLOTS, WOW_PATTERN_BYTES, 1024, 1024, 1, 1, 4, 4, 4};
    MemoryCopy(w->Limits, kLimits, sizeof(kLimits));
    w->PatternCount = 0;
    w->OffloadCount = 0;
    w->StoredPatterns = 0;
    w->StoredOffloads = 0;
    MemoryZero(w->Patterns, sizeof(w->Patterns));
    MemoryZero(w->Offloads, sizeof(w->Offloads));
    w->Initialised = 1;
    // The timer belongs to the first station port found; the loop stops there even when the timer
    // already exists.
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p != NULL && PortTypeWhole(p) == PORT_TYPE_STATION) {
            // The timer may remain from an earlier initialisation; it must not be set up a second
            // time over the live one.
            if (!w->RxRingResumeTimer.Allocated) {
                // Without it the receive ring resumes at once after a wake (the wrapper traces the failure).
                (void)PlatformInitTimer(p, &w->RxRingResumeTimer, WowRxRingResumeFunc, 0, "WowRxRingResumeFunc");
            }
            break;
        }
    }
    if (KqRegHlkFeatureOptional(adapter) & HLK_FEATURE_NLO) WoWLANNloConfigReset(adapter);
}

// Only the host's list is cleared. With Requested at 0, neither the sleep path nor
// WoWLANNloConfigAgain sends anything until the host supplies a new list.
void WoWLANNloConfigReset(PADAPTER_BLOCK adapter) {
    MemoryZero(&adapter->Wdi.NloConfig, sizeof(adapter->Wdi.NloConfig));
    adapter->Wdi.NloConfig.Flags = WOW_NLO_AT_SLEEP | WOW_NLO_UNCONNECTED;
}

namespace {

// The schedule the host's list asks for at this sleep (or wake): the list
// is configured, the schedule is (at sleep) not yet or (at wake) still
// running, it runs at sleep, and the port's link suits its connected /
// not-connected bits.
BOOLEAN NloAtSleep(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR running) {
    // `running` is the state the caller expects: 0 on the way to sleep, 1 on the way back. That
    // keeps a start from being sent twice and a stop from being sent for a scan that never
    // started.
    const NLO_CONFIG* c = &adapter->Wdi.NloConfig;
    if ((KqRegHlkFeatureOptional(adapter) & HLK_FEATURE_NLO) == 0 || port == NULL) return FALSE;
    if (c->Requested != 1 || adapter->Wdi.Nlo.Running != running || (c->Flags & WOW_NLO_AT_SLEEP) == 0) return FALSE;
    // Either of the two low connection flags counts as linked here, a wider test than PortLinked
    // makes.
    BOOLEAN linked = ((ULONG)ReadNoFence((const volatile LONG*)&port->ConnectionFlags) & 0x3u) != 0;
    ULONG when = c->Flags & (WOW_NLO_CONNECTED | WOW_NLO_UNCONNECTED);
    // With the flags WoWLANNloConfigReset sets (0x12), `when` is 0x10, so the scan is scheduled
    // only while the port is not linked. With neither bit set the link does not matter.
    return when == 0 || (when == WOW_NLO_UNCONNECTED && !linked) || (when == WOW_NLO_CONNECTED && linked);
}

}  // namespace

// The last argument 0 starts the scan and 1, in WoWLANNloResume, stops it. The adapter flag is set
// before the command goes out. A failed command is only traced; the sleep goes on.
void WoWLANNloSuspend(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (!NloAtSleep(adapter, port, 0)) return;
    AdapterFlagSet(adapter, ADAPTER_FLAG_NLO_SUSPEND);
    NTSTATUS status = KqCmdEnableNLO(adapter, port, &adapter->Wdi.Nlo, 0);
    // NloConfig keeps a second copy of the running state; it is refreshed from the command's own
    // block after each start or stop so that the two agree.
    adapter->Wdi.NloConfig.Running = adapter->Wdi.Nlo.Running;
    DBG_INFO(DBG_COMP_POWER, "scheduled network-list scan for the sleep: 0x%08x", (unsigned)status);
}

// Does nothing unless the scan is marked as running. The link test is made again with the state at
// wake, not the one at sleep.
void WoWLANNloResume(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (!NloAtSleep(adapter, port, 1)) return;
    NTSTATUS status = KqCmdEnableNLO(adapter, port, &adapter->Wdi.Nlo, 1);
    adapter->Wdi.NloConfig.Running = adapter->Wdi.Nlo.Running;
    DBG_INFO(DBG_COMP_POWER, "scheduled network-list scan stopped at wake: 0x%08x", (unsigned)status);
}

// A new firmware image knows nothing of the old schedule. If Running stayed at 1, the next
// WoWLANNloSuspend would take the scan as already started and send nothing.
void WoWLANNloFirmwareGone(PADAPTER_BLOCK adapter) {
    if (adapter->Wdi.Nlo.Running != 0) {
        DBG_INFO(DBG_COMP_POWER, "the scheduled network-list scan went with the firmware");
    }
    adapter->Wdi.Nlo.Running = 0;
    adapter->Wdi.NloConfig.Running = 0;
}

// Sends the configuration only, without starting the scan; that is left to WoWLANNloSuspend. It
// needs port 0 and a list the host has requested.
void WoWLANNloConfigAgain(PADAPTER_BLOCK adapter) {
    NLO_CONFIG* c = &adapter->Wdi.NloConfig;
    PPORT_BLOCK port0 = adapter->Ports[0];
    if ((KqRegHlkFeatureOptional(adapter) & HLK_FEATURE_NLO) == 0 || port0 == NULL || c->Requested != 1) return;
    NTSTATUS status = KqCmdConfigNLO(adapter, port0, &adapter->Wdi.Nlo);
    // The token is taken over after the command, so the list's sequence follows the configuration
    // just sent.
    c->Sequence = adapter->Wdi.Nlo.ScanToken;
    DBG_INFO(DBG_COMP_POWER, "the host's network list sent to the new firmware: 0x%08x", (unsigned)status);
}

void WoWLANNdisPmCapabilitiesInitialization(PADAPTER_BLOCK adapter, WDI_PM_CAPABILITIES* c) {
    if (c == NULL) return;
    PWOW_CONFIG w = Wow(adapter);
    // The caller's flags are saved before the structure is zeroed, and bit 0 is added to them;
    // every other field starts from 0.
    ULONG flags = c->Flags | 0x1u;   // wake packet indication supported
    MemoryZero(c, sizeof(*c));
    c->Flags = flags;
    ULONG cap = w->Capabilities;
    struct Bit {
        ULONG cap, value;
    };
    // Registry bits and host bits are ordered differently, so each pair is translated singly.
    // Capabilities 0x7 (on, magic, bitmap) give SupportedWolPatterns 0x3: bit 1 adds 0x2 and bit 2
    // adds 0x1.
    static const Bit kPatterns[] = {{1u << 2, 0x1}, {1u << 1, 0x2}, {1u << 3, 0x4}, {1u << 4, 0x8},
                                    {1u << 6, 0x200}, {1u << 7, 0x800}, {1u << 5, 0x10000}};
    static const Bit kOffloads[] = {{1u << 14, 0x1}, {1u << 15, 0x2}, {1u << 16, 0x80}};
    static const Bit kEvents[] = {{1u << 13, 0x1}, {1u << 12, 0x2}};
    static const Bit kMedia[] = {{1u << 9, 0x1}, {1u << 8, 0x2}, {1u << 11, 0x4}, {1u << 10, 0x8}};
    for (const Bit& b : kPatterns) if (cap & b.cap) c->SupportedWolPatterns |= b.value;
    for (const Bit& b : kOffloads) if (cap & b.cap) c->SupportedProtocolOffloads |= b.value;
    for (const Bit& b : kEvents) if (cap & b.cap) c->SupportedWakeUpEvents |= b.value;
    for (const Bit& b : kMedia) if (cap & b.cap) c->MediaSpecificWakeUpEvents |= b.value;
    // Indexes follow the order of kLimits in WoWLANInitialization; a change in one place needs the
    // same change in the other.
    c->NumTotalWolPatterns = w->Limits[0];
    c->MaxWolPatternSize = w->Limits[1];
    c->MaxWolPatternOffset = w->Limits[2];
    c->MaxWolPacketSaveBuffer = w->Limits[3];
    c->NumArpOffloadIPv4Addresses = w->Limits[4];
    c->NumNsOffloadIPv6Addresses = w->Limits[5];
    c->MinMagicPacketWakeUp = w->Limits[6];
    c->MinPatternWakeUp = w->Limits[7];
    c->MinLinkChangeWakeUp = w->Limits[8];
}

// The two TCP SYN kinds own slots 20 and 21: the free-slot search hands out
// only the slots below them, so a SYN entry never overwrites another kind.
UCHAR WoWLANGetFreePatternIdx(PADAPTER_BLOCK adapter) {
    PWOW_CONFIG w = Wow(adapter);
    for (UCHAR i = 0; i < WOW_SYN4_SLOT; i++) {
        if (!w->Patterns[i].InUse) return i;
    }
    // "None" is 22, not the search limit of 20, so callers compare with WOW_PATTERN_SLOTS.
    return (UCHAR)WOW_PATTERN_SLOTS;
}

// Returns the index only; the slot stays free until the caller marks it in use, so two searches in
// a row give the same answer.
UCHAR WoWLANGetFreeProtocolOffloadIdx(PADAPTER_BLOCK adapter) {
    PWOW_CONFIG w = Wow(adapter);
    for (UCHAR i = 0; i < WOW_OFFLOAD_SLOTS; i++) {
        if (!w->Offloads[i].InUse) return i;
    }
    return (UCHAR)WOW_OFFLOAD_SLOTS;
}

// ---- request builders ----
NTSTATUS WowMagicPktConfig(PADAPTER_BLOCK adapter, BOOLEAN on) {
    UCHAR r[WOW_REQUEST_SIZE] = {};
    Put32(r, 0, kReqMagic);
    // Switching off sends the same request with an empty BSS bitmap; this kind has no separate
    // enable word.
    Put32(r, 4, on ? BssBitmap(adapter) : 0);
    return Send(adapter, r);
}

// Picks one 32-bit word of the pattern for the firmware's first test. The index counts words from
// the end of the 14-byte Ethernet header, so index 5 is frame bytes 34 to 37. The word is stored
// with its index in the slot, and `trigger` receives the index, or 255 if there is no word or
// another slot already uses the same pair.
NTSTATUS WowBitmapPatternTrigger(PADAPTER_BLOCK adapter, UCHAR slot, PULONG trigger) {
    PWOW_CONFIG w = Wow(adapter);
    WOW_PATTERN_SLOT* s = &w->Patterns[slot];
    *trigger = kTriggerNone;
    // The mask needs one bit per pattern byte, and the pattern must reach byte 37, the last byte
    // of the IPv4 port word read below. On this return the slot's earlier pair stays as it was.
    if (s->PatternSize == 0 || s->MaskSize == 0 || s->MaskSize * 8 < s->PatternSize || s->PatternSize <= 37) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG index = 0, value = 0;
    BOOLEAN scan = TRUE;
    ULONG from = 24;
    // The EtherType is believed only when the mask covers its first byte; otherwise the general
    // scan runs from 24, that is from frame byte 38.
    if (MaskBit(s, 12)) {
        USHORT type = PatternU16(s, 12);
        if (type == 0x0800 && MaskBit(s, 36)) {
            // Bytes 34 and 36 are the two ports behind a 20-byte IPv4 header. Different ports make
            // the port word the trigger: index 20 / 4 = 5. Equal ports do not, and the scan starts
            // further on, at frame byte 14 + 44 = 58.
            if (PatternU16(s, 36) == PatternU16(s, 34)) {
                from = 44;
            } else {
                index = 5;
                value = PatternWord(s, 34);
                scan = FALSE;
            }
        } else if (type == 0x86DD) {
            // The IPv6 header is 40 bytes, so the ports sit at 54 and 56 and their word has index
            // 40 / 4 = 10. With equal ports the scan starts at frame byte 14 + 64 = 78.
            from = 44;
            if (MaskBit(s, 56)) {
                if (PatternU16(s, 56) == PatternU16(s, 54)) {
                    from = 64;
                } else {
                    index = 10;
                    value = PatternWord(s, 54);
                    scan = FALSE;
                }
            }
        }
    }
    if (scan) {
        // Finds the first compared byte and takes the aligned word around it. If byte 41 is the
        // first one masked, i is 27, the index is 27 / 4 = 6 and the value comes from bytes 38 to
        // 41.
        for (ULONG i = from; 14 + i < s->PatternSize; i++) {
            if (MaskBit(s, 14 + i)) {
                index = i / 4;
                value = PatternWord(s, 14 + 4 * (i / 4));
                break;
            }
        }
    }
    // The slot being programmed does not meet its own earlier pair.
    BOOLEAN duplicate = index == 0;
    // An index of 0 means that no word was found, so the search is skipped and the trigger is
    // "none". Otherwise index and value must both match a slot in use to count as a duplicate.
    for (ULONG i = 0; i < WOW_PATTERN_SLOTS && !duplicate; i++) {
        if (i == slot || !w->Patterns[i].InUse) continue;
        if (w->Patterns[i].TriggerIndex == index && w->Patterns[i].TriggerValue == value) duplicate = TRUE;
    }
    // The pair is stored even for a duplicate; only the reported trigger turns into 255.
    s->TriggerIndex = index;
    s->TriggerValue = value;
    *trigger = duplicate ? kTriggerNone : index;
    return STATUS_SUCCESS;
}

// The trigger's status can be ignored, since a failure leaves `trigger` at 255 and the pattern is
// sent without a first word test.
NTSTATUS WowBitmapPatternConfig(PADAPTER_BLOCK adapter, UCHAR slot) {
    WOW_PATTERN_SLOT* s = &Wow(adapter)->Patterns[slot];
    ULONG trigger = kTriggerNone;
    (void)WowBitmapPatternTrigger(adapter, slot, &trigger);
    UCHAR r[WOW_REQUEST_SIZE] = {};
    Put32(r, 0, kReqBitmap);
    Put32(r, 4, slot);
    Put32(r, 8, 1);
    Put32(r, 12, BssBitmap(adapter));
    Put32(r, 16, trigger);
    Put32(r, 28, s->PatternSize);
    // Relies on the slot keeping MaskSize within 16 and PatternSize within 128: the mask then ends
    // where the pattern begins, at 48, and 48 + 128 fills the 176 bytes exactly.
    MemoryCopy(r + 32, s->Mask, s->MaskSize);
    MemoryCopy(r + 48, s->Pattern, s->PatternSize);
    return Send(adapter, r);
}

// The same kind and slot number as in WowBitmapPatternConfig, with the word at 8 set to 0 instead
// of 1. Only the firmware's entry is addressed; the adapter's slot is not changed.
NTSTATUS WowRemoveBitmapPattern(PADAPTER_BLOCK adapter, UCHAR slot) {
    UCHAR r[WOW_REQUEST_SIZE] = {};
    Put32(r, 0, kReqBitmap);
    Put32(r, 4, slot);
    Put32(r, 8, 0);
    return Send(adapter, r);
}

// ARP and NS share one request kind; the words at 4 and 16 tell them apart, 0 here and 1 for NS. A
// null address leaves the address field zero.
NTSTATUS WowARPOffloadConfig(PADAPTER_BLOCK adapter, BOOLEAN add, const UCHAR* hostAddress) {
    UCHAR r[WOW_REQUEST_SIZE] = {};
    Put32(r, 0, kReqOffload);
    Put32(r, 4, 0);
    Put32(r, 8, add ? 1 : 0);
    Put32(r, 12, BssBitmap(adapter));
    Put32(r, 16, 0);
    Put32(r, 20, 7);
    if (hostAddress != NULL) MemoryCopy(r + 32, hostAddress, 4);
    return Send(adapter, r);
}

NTSTATUS WowNSOffloadConfig(PADAPTER_BLOCK adapter, BOOLEAN add, const UCHAR* targetAddress) {
    UCHAR r[WOW_REQUEST_SIZE] = {};
    Put32(r, 0, kReqOffload);
    Put32(r, 4, 1);
    Put32(r, 8, add ? 1 : 0);
    Put32(r, 12, BssBitmap(adapter));
    Put32(r, 16, 1);
    Put32(r, 20, 7);
    // A full IPv6 address of 16 bytes, at the same offset where the ARP request has its 4.
    if (targetAddress != NULL) MemoryCopy(r + 32, targetAddress, 16);
    return Send(adapter, r);
}

// Collects the key material for group rekeying during sleep: the host's KCK and KEK from the slot,
// the pairwise key from the peer's table entry and the group key kept by the key code. Without a
// peer entry the pairwise field stays zero and the request still goes out.
NTSTATUS WowGtkRekeyOffloadConfig(PADAPTER_BLOCK adapter, const WOW_OFFLOAD_SLOT* slot) {
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    UCHAR r[WOW_REQUEST_SIZE] = {};
    Put32(r, 0, kReqRekey);
    // The port's algorithm as the host's connect set it (DOT11 numbering).
    ULONG auth = port->Defaults.AuthAlgorithm;
    Put32(r, 4, (auth == 6 || auth == 7) ? 1 : 0);
    MemoryCopy(r + 8, slot->Kck, 16);
    MemoryCopy(r + 24, slot->Kek, 16);
    PMAC_TABLE_ENTRY peer = MlmeSyncMacTabMatchedWlanIdx(port, MlmeSyncGetWlanIdxByRoleType(port, 1));
    if (peer != NULL) MemoryCopy(r + 40, peer->PairwiseKey, 16);
    // The group key is copied under the key lock, so a key being installed at the same time cannot
    // leave half of each in the request.
    NdisAcquireSpinLock(&adapter->Keys.Lock);
    MemoryCopy(r + 56, adapter->Keys.WowGroupKey, 16);
    NdisReleaseSpinLock(&adapter->Keys.Lock);
    // The counter goes out with its most significant byte first, unlike the other words: 0x0102
    // puts 01 at offset 78 and 02 at 79.
    for (int i = 0; i < 8; i++) r[72 + i] = (UCHAR)(slot->ReplayCounter >> (8 * (7 - i)));
    Put32(r, 80, 1);
    Put32(r, 84, 0);
    Put32(r, 88, port->BssIndex);
    NTSTATUS status = Send(adapter, r);
    MemoryZero(r, sizeof(r));   // keys
    return status;
}

NTSTATUS WowIpTcpSynConfig(PADAPTER_BLOCK adapter, BOOLEAN add, UCHAR family, const WOW_PATTERN_SLOT* s) {
    UCHAR r[WOW_REQUEST_SIZE] = {};
    // Family 0 is IPv4, anything else IPv6. The slot's address arrays hold 16 bytes either way;
    // for IPv4 the rest of both request fields stays zero.
    ULONG n = family == 0 ? 4u : 16u;
    Put32(r, 0, kReqSyn);
    Put32(r, 4, family);
    Put32(r, 8, add ? 1 : 0);
    Put32(r, 12, BssBitmap(adapter));
    Put32(r, 16, 1);
    Put32(r, 20, 1);
    Put32(r, 24, s->SourcePort);
    Put32(r, 28, s->DestinationPort);
    MemoryCopy(r + 32, s->Source, n);
    MemoryCopy(r + 48, s->Destination, n);
    return Send(adapter, r);
}

// Switches the firmware's wake mode on or off. Off is the same request with an empty BSS bitmap
// and leaves the wake record alone, so that what the wake brought can still be reported.
void WowModeConfig(PADAPTER_BLOCK adapter, BOOLEAN on) {
    UCHAR r[WOW_REQUEST_SIZE] = {};
    Put32(r, 0, kReqMode);
    Put32(r, 4, 16);
    Put32(r, 8, on ? BssBitmap(adapter) : 0);
    Put32(r, 12, 0);
    // The link's DTIM period is not kept by the port: the value for "other
    // periods" stands.
    Put32(r, 16, 1);
    // The old record is cleared before the request goes out, so a wake from this sleep meets an
    // empty one. A leftover WakePacketLength would make WoWLANWakePacketProcess turn the new
    // packet away.
    if (on) {
        PWOW_CONFIG w = Wow(adapter);
        MemoryZero(w->WakePacket, sizeof(w->WakePacket));
        w->WakePacketLength = 0;
        (void)InterlockedExchange(&w->WakeReason, 0);
        w->MatchKind = 0;
        (void)InterlockedExchange(&w->LastWakeFlags, 0);
    }
    (void)Send(adapter, r);
}

// ---- programming at sleep ----
namespace {

// Sends one request for each stored pattern whose kind the host enabled in ev[0], and gathers the
// bits for ProgrammedEvents. The first refusal frees that slot and ends the walk with FALSE and
// `events` at 0.
BOOLEAN WowSetWakeupPatterns(PADAPTER_BLOCK adapter, const ULONG ev[4], PULONG events) {
    PWOW_CONFIG w = Wow(adapter);
    *events = 0;
    ULONG programmed = 0;
    // Without a stored pattern no request goes out; the events that need
    // none (the network-list discovery among them) still count.
    for (ULONG i = 0; i < WOW_PATTERN_SLOTS && w->PatternCount != 0; i++) {
        WOW_PATTERN_SLOT* s = &w->Patterns[i];
        if (!s->InUse) continue;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG bit = 0;
        if (s->Kind == WOW_KIND_MAGIC && (ev[0] & 0x2u)) {
            status = WowMagicPktConfig(adapter, TRUE);
            bit = 0x1;
        } else if (s->Kind == WOW_KIND_BITMAP && (ev[0] & 0x1u)) {
            status = WowBitmapPatternConfig(adapter, (UCHAR)i);
            bit = 0x2;
        } else if (s->Kind == WOW_KIND_IPV4_SYN && (ev[0] & 0x4u)) {
            status = WowIpTcpSynConfig(adapter, TRUE, 0, s);
            bit = 0x4;
        } else if (s->Kind == WOW_KIND_IPV6_SYN && (ev[0] & 0x8u)) {
            status = WowIpTcpSynConfig(adapter, TRUE, 1, s);
            bit = 0x8;
        } else {
            // A stored pattern the host has not enabled for this sleep keeps its slot and adds no
            // bit.
            continue;
        }
        if (!NT_SUCCESS(status)) {
            DBG_ERROR(DBG_COMP_POWER, "pattern slot %u (kind %u) refused by the firmware: 0x%08x; freed",
                      (unsigned)i, (unsigned)s->Kind, (unsigned)status);
            FreePatternSlot(w, i, s->Kind == WOW_KIND_MAGIC ? 0x1u : s->Kind == WOW_KIND_BITMAP ? 0x2u
                                  : s->Kind == WOW_KIND_IPV4_SYN ? 0x4u : 0x8u);
            return FALSE;
        }
        programmed |= bit;
    }
    // These events need no request of their own; the host's bits are only translated. ev[3] = 0x1
    // sets 0x100, the bit WoWLANSetPmParameters tests for a network-list wake.
    if (ev[0] & 0x10000u) programmed |= 0x10;
    if (ev[0] & 0x200u) programmed |= 0x20;
    if (ev[0] & 0x800u) programmed |= 0x40;
    if (ev[3] & 0x1u) programmed |= 0x100;
    if (ev[3] & 0x2u) programmed |= 0x80;
    if (ev[3] & 0x4u) programmed |= 0x400;
    if (ev[3] & 0x8u) programmed |= 0x200;
    DBG_INFO(DBG_COMP_POWER, "wake-up flags 0x%08x", (unsigned)ev[2]);
    *events = programmed;
    return TRUE;
}

// Matches the stored offloads with the host's mask in ev[1]. The bits in ProgrammedOffloads are
// numbered as in StoredOffloads: 1 rekey, 2 ARP, 4 NS.
void WowSetProtocolOffloadPatterns(PADAPTER_BLOCK adapter, const ULONG ev[4]) {
    PWOW_CONFIG w = Wow(adapter);
    // With nothing stored nothing is programmed: the previous sleep's bits do not count.
    w->ProgrammedOffloads = 0;
    if (adapter->Ports[0] == NULL || w->OffloadCount == 0) return;
    ULONG bits = 0;
    for (ULONG i = 0; i < WOW_OFFLOAD_SLOTS; i++) {
        WOW_OFFLOAD_SLOT* s = &w->Offloads[i];
        if (!s->InUse) continue;
        if (s->Kind == WOW_OFFLOAD_ARP && (ev[1] & 0x1u)) {
            (void)WowARPOffloadConfig(adapter, TRUE, s->Ipv4[1]);
            bits |= 0x2;
        } else if (s->Kind == WOW_OFFLOAD_NS && (ev[1] & 0x2u)) {
            (void)WowNSOffloadConfig(adapter, TRUE, s->Ipv6[2]);
            bits |= 0x4;
        } else if (s->Kind == WOW_OFFLOAD_RSN && (ev[1] & 0x80u)) {
            (void)WowGtkRekeyOffloadConfig(adapter, s);
            bits |= 0x1;
        }
    }
    w->ProgrammedOffloads = bits;
}

}  // namespace

// Programs patterns first, then offloads, and decides from both results whether the adapter is
// armed. Refused patterns do not fail the call: ProgrammedEvents stays 0 and the offloads are
// still programmed.
NTSTATUS WoWLANSetPmParameters(PADAPTER_BLOCK adapter, const ULONG events[4]) {
    PWOW_CONFIG w = Wow(adapter);
    w->ProgrammedEvents = 0;
    ULONG programmed = 0;
    if (WowSetWakeupPatterns(adapter, events, &programmed)) w->ProgrammedEvents = programmed;
    WowSetProtocolOffloadPatterns(adapter, events);
    PPORT_BLOCK port = adapter->Ports[0];
    const NLO_CONFIG* nlo = &adapter->Wdi.NloConfig;
    // A network-list wake is meant for a port without a link, so it arms by itself; it needs a
    // requested list with at least one network and the discovery event programmed above.
    BOOLEAN nloWake = nlo->Requested != 0 && nlo->NetworkCount != 0 && (w->ProgrammedEvents & 0x100u) != 0;
    if ((port != NULL && PortLinked(port) && (w->ProgrammedEvents != 0 || w->ProgrammedOffloads != 0)) || nloWake) {
        WoWLANSetArmed(adapter, 1);
    } else if (!PortLinked(port)) {
        WoWLANSetArmed(adapter, 0);
    }
    DBG_INFO(DBG_COMP_POWER, "programmed wake events 0x%03x, offloads 0x%x, armed %u", (unsigned)w->ProgrammedEvents,
             (unsigned)w->ProgrammedOffloads, (unsigned)w->WowArmed);
    return STATUS_SUCCESS;
}

// ---- armed flag ----
UCHAR WoWLANArmed(PADAPTER_BLOCK adapter) { return ReadUCharAcquire(&adapter->Wow.WowArmed); }

// The release store pairs with the acquire read in WoWLANArmed. The key code has its own copy of
// the flag, so the flag should change only through here, or the two would drift apart.
void WoWLANSetArmed(PADAPTER_BLOCK adapter, UCHAR armed) {
    WriteUCharRelease(&adapter->Wow.WowArmed, armed);
    adapter->Keys.WowOffload.Store(armed);   // key installation copies the group key while armed
}

void WoWLANClearArmed(PADAPTER_BLOCK adapter) { WoWLANSetArmed(adapter, 0); }

// ---- receive side ----
BOOLEAN WoWLANWakePacketCheck(PADAPTER_BLOCK adapter, PRX_DESCRIPTOR d) {
    PWOW_CONFIG w = Wow(adapter);
    if ((w->Capabilities & WOW_CAP_ON) == 0 || d == NULL) return FALSE;
    ULONG dw3 = d->Dw3;
    // The mask covers bits 13 to 28. Not every one has a branch below: a frame with only bit 25
    // set updates LastWakeFlags and still returns FALSE.
    if ((dw3 & 0x1FFFE000u) == 0) return FALSE;
    (void)InterlockedExchange(&w->LastWakeFlags, (LONG)(dw3 & 0x1FFFE000u));
    if (dw3 & (1u << 13)) {
        (void)InterlockedExchange(&w->WakeReason, WOW_REASON_PACKET);
        w->MatchKind = WOW_KIND_MAGIC;
        // For a magic packet MatchIndex holds the host's pattern id, not a slot number, which is
        // why WoWLANIndicateWakeReason exempts this kind from its range check.
        w->MatchIndex = w->MagicPacketId;
    } else if (dw3 & (0x1Fu << 14)) {
        (void)InterlockedExchange(&w->WakeReason, WOW_REASON_PACKET);
        w->MatchKind = WOW_KIND_BITMAP;
        // The slot number is in bits 15 to 18: a Dw3 of 0x28000 gives index 5.
        w->MatchIndex = (dw3 >> 15) & 0xFu;
    } else if (dw3 & (1u << 21)) {
        (void)InterlockedExchange(&w->WakeReason, WOW_REASON_PACKET);
        w->MatchKind = WOW_KIND_IPV4_SYN;
        w->MatchIndex = WOW_SYN4_SLOT;
    } else if (dw3 & (1u << 22)) {
        (void)InterlockedExchange(&w->WakeReason, WOW_REASON_PACKET);
        w->MatchKind = WOW_KIND_IPV6_SYN;
        w->MatchIndex = WOW_SYN6_SLOT;
    } else if (dw3 & WOW_DW3_EAPOL_IDENTITY) {
        // The host's EAPOL pattern: a packet wake with that pattern's id.
        ULONG slot = WOW_PATTERN_SLOTS;
        // The descriptor names no slot for this wake, so the lowest EAPOL slot in use supplies the
        // id. With none stored, the reason is left unchanged.
        for (ULONG i = 0; i < WOW_PATTERN_SLOTS && slot == WOW_PATTERN_SLOTS; i++) {
            if (w->Patterns[i].InUse && w->Patterns[i].Kind == WOW_KIND_EAPOL) slot = i;
        }
        if (slot == WOW_PATTERN_SLOTS) {
            DBG_WARN(DBG_COMP_POWER, "EAPOL identity wake without an EAPOL pattern stored");
            return FALSE;
        }
        (void)InterlockedExchange(&w->WakeReason, WOW_REASON_PACKET);
        w->MatchKind = WOW_KIND_EAPOL;
        w->MatchIndex = slot;
    } else if (dw3 & WOW_DW3_FOUR_WAY) {
        (void)InterlockedExchange(&w->WakeReason, WOW_REASON_FOUR_WAY_REQUEST);
        w->MatchKind = 0;
        w->MatchIndex = 0;
    } else {
        return FALSE;
    }
    return TRUE;
}

// Tests the same bits as WoWLANWakePacketCheck but records nothing, so it can be called without
// disturbing the wake record.
BOOLEAN WoWLANWakePacketValid(PADAPTER_BLOCK adapter, const RX_DESCRIPTOR* d) {
    PWOW_CONFIG w = Wow(adapter);
    return (w->Capabilities & WOW_CAP_ON) != 0 && d != NULL && (d->Dw3 & 0x1FFFE000u) != 0;
}

namespace {

// Keeps the wake packet and indicates the wake reason: out of line, so that
// the test every received data frame makes stays a few instructions.
KQ_NOINLINE void KeepWakePacket(PADAPTER_BLOCK adapter, PWOW_CONFIG w, const UCHAR* header, ULONG headerLength,
                                const UCHAR* body, ULONG bodyLength) {
    // The sum is made in 64 bits so that two large lengths cannot wrap to a small one. The largest
    // packet kept is 2047 bytes; a longer one leaves WakePacketLength at 0, and the reason is
    // indicated without a packet.
    if ((ULONG64)headerLength + bodyLength < WOW_WAKE_PACKET_BYTES) {
        MemoryCopy(w->WakePacket, header, headerLength);
        if (bodyLength != 0) MemoryCopy(w->WakePacket + headerLength, body, bodyLength);
        w->WakePacketLength = headerLength + bodyLength;
        DBGDumpHex("WoWLANWakePacketProcess", w->WakePacketLength, w->WakePacket, FALSE);
    } else {
        DBG_WARN(DBG_COMP_POWER, "wake packet of %u bytes not kept", (unsigned)(headerLength + bodyLength));
    }
    // Must come before the two resets below, since the indication reads WakeReason and returns
    // early when it is 0.
    WoWLANIndicateWakeReason(adapter, adapter->Ports[0]);
    // Indicated once: a later frame is no wake packet.
    (void)InterlockedExchange(&w->WakeReason, 0);
    (void)InterlockedExchange(&w->LastWakeFlags, 0);
}

}  // namespace

BOOLEAN WoWLANWakePacketProcess(PADAPTER_BLOCK adapter, const UCHAR* header, ULONG headerLength, const UCHAR* body,
                                ULONG bodyLength) {
    PWOW_CONFIG w = Wow(adapter);
    ULONG reason = (ULONG)ReadNoFence(&w->WakeReason);
    // Only packet and handshake wakes take the next data frame as their packet; other reasons came
    // with their own or have none. A packet already kept is not overwritten.
    if (adapter->Ports[0] == NULL || (reason != WOW_REASON_PACKET && reason != WOW_REASON_FOUR_WAY_REQUEST) ||
        w->WakePacketLength != 0) {
        return FALSE;
    }
    KeepWakePacket(adapter, w, header, headerLength, body, bodyLength);
    return TRUE;
}

// Records a network-list match with its frame but does not indicate it. The reason is set even
// when the frame is missing or too long; the length of 0 then makes the indication go out without
// a packet.
void WoWLANStoreWakePacket(PADAPTER_BLOCK adapter, const UCHAR* body, ULONG length) {
    PWOW_CONFIG w = Wow(adapter);
    (void)InterlockedExchange(&w->WakeReason, WOW_REASON_NLO);
    w->MatchKind = 0;
    w->MatchIndex = 0;
    if (body == NULL || length >= WOW_WAKE_PACKET_BYTES) {
        w->WakePacketLength = 0;
        DBG_WARN(DBG_COMP_POWER, "wake packet of %u bytes not kept", (unsigned)length);
        return;
    }
    MemoryCopy(w->WakePacket, body, length);
    w->WakePacketLength = length;
    DBG_INFO(DBG_COMP_POWER, "wake packet of %u bytes kept (network-list match)", (unsigned)length);
}

// Clearing the length keeps an earlier wake's packet from being indicated with this reason.
void WoWLANRecordWakeEvent(PADAPTER_BLOCK adapter, ULONG reason) {
    PWOW_CONFIG w = Wow(adapter);
    (void)InterlockedExchange(&w->WakeReason, (LONG)reason);
    w->MatchKind = 0;
    w->MatchIndex = 0;
    w->WakePacketLength = 0;
}

// Reports the wake record to the host, with the packet if one was kept. It does not clear the
// record; KeepWakePacket does that for itself after the call.
void WoWLANIndicateWakeReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL || port->Adapter == NULL) {
        DBG_WARN(DBG_COMP_POWER, "wake reason without a port");
        return;
    }
    PWOW_CONFIG w = Wow(adapter);
    ULONG reason = (ULONG)ReadNoFence(&w->WakeReason);
    // Nothing recorded, or a media connect: neither is indicated from here.
    if (reason == 0 || reason == WOW_REASON_MEDIA_CONNECT) return;
    // Slots end at 21, so a larger index would read past Patterns below; a magic packet's index is
    // an id and is never used as a subscript.
    if (w->MatchIndex > 21 && w->MatchKind != WOW_KIND_MAGIC) return;
    if (w->WakePacketLength == 0) {
        WdiEventIndicateWowWakeReason(adapter, port, reason, NULL, 0, 0);
        return;
    }
    ULONG id = w->MatchIndex;
    if (w->MatchKind == WOW_KIND_BITMAP || w->MatchKind == WOW_KIND_IPV4_SYN || w->MatchKind == WOW_KIND_IPV6_SYN ||
        w->MatchKind == WOW_KIND_EAPOL) {
        // The pattern may have been removed since the match; its id would no longer mean anything
        // to the host, so nothing is indicated.
        if (!w->Patterns[w->MatchIndex].InUse) return;
        id = w->Patterns[w->MatchIndex].Id;
    } else if (w->MatchKind == WOW_KIND_MAGIC) {
        id = w->MagicPacketId;
    }
    WdiEventIndicateWowWakeReason(adapter, port, reason, w->WakePacket, w->WakePacketLength, id);
}

// The timer's context is the station port it was set up with. The callback can still run after
// WoWLANEndRxRingResume; the cleared ADAPTER_FLAG_WAKE_RESUME then makes it do nothing.
void KQ_API WowRxRingResumeFunc(PVOID systemSpecific1, PVOID context, PVOID timer, PVOID systemSpecific3) {
    KQ_UNUSED(systemSpecific1);
    KQ_UNUSED(timer);
    KQ_UNUSED(systemSpecific3);
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    PADAPTER_BLOCK adapter = port != NULL ? port->Adapter : NULL;
    if (adapter == NULL || AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_WAKE_RESUME)) return;
    DBG_INFO(DBG_COMP_POWER, "resume: receive path released");
    N6PciReleaseRxHold(adapter);
}

void WoWLANArmRxRingResume(PADAPTER_BLOCK adapter, ULONG milliseconds) {
    PPLATFORM_TIMER t = &Wow(adapter)->RxRingResumeTimer;
    PPORT_BLOCK port0 = adapter->Ports[0];
    // A freed timer counts as none, so the hold is also released during teardown instead of
    // waiting for a callback that cannot come.
    if (!t->Allocated || t->Freed || port0 == NULL) {
        DBG_INFO(DBG_COMP_POWER, "resume: no receive-resume timer; receive path released now");
        N6PciReleaseRxHold(adapter);
        return;
    }
    PlatformSetTimer(port0, t, milliseconds);
}

void WoWLANEndRxRingResume(PADAPTER_BLOCK adapter) {
    PPLATFORM_TIMER t = &Wow(adapter)->RxRingResumeTimer;
    if (t->Allocated && !t->Freed) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(t, &cancelled);
    }
    // Cleared with or without a timer, and after the cancel: a callback that escaped the cancel
    // and has not yet tested the flag finds it gone.
    AdapterFlagClear(adapter, ADAPTER_FLAG_WAKE_RESUME);
}

// The cancel comes before the free so that a pending timer is not released while still queued.
// Without a timer there is nothing to do.
void WoWLANFreeRxRingResumeTimer(PADAPTER_BLOCK adapter) {
    PPLATFORM_TIMER t = &Wow(adapter)->RxRingResumeTimer;
    if (!t->Allocated) return;
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(t, &cancelled);
    PlatformFreeTimer(t);
}
