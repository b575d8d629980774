// The channel of a Wi-Fi Direct group (see P2pGroupChannel.h).
#include "Common/p2p/P2pGroupChannel.h"

#include "Common/RegDomain.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Chooses a port's group channel from a peer's channel list, or tells whether the adapter can use
// such a list at all. Both choosers let Examine copy the list into slots, with 0 for channels the
// adapter lacks, then copy the eligible slots to the same positions of a candidates array, from
// which Draw picks a random position. A drawn 0 means that position held no candidate, and the
// caller decides what happens then. P2pAutoBandUpdateGroupChannel may change band, while
// P2pCheckAndUpdateGroupChannel stays in the current one. SetGroupChannel only records the choice
// in the port.
BOOLEAN Usable5Ghz(UCHAR c) { return c >= 15 && !DomainChannelNeedsRadar(c) ? TRUE : FALSE; }

// The list's entries up to the first 0, at most 59; those the adapter
// does not have become 0 in `slots` (position kept).  Returns the entries
// examined.
ULONG Examine(PADAPTER_BLOCK adapter, const UCHAR* channels, ULONG count, UCHAR* slots, PBOOLEAN has,
              UCHAR wanted) {
    *has = FALSE;
    if (channels == NULL) return 0;
    if (count > P2P_GROUP_CHANNEL_LIST_MAX) count = P2P_GROUP_CHANNEL_LIST_MAX;
    ULONG n = 0;
    for (; n < count && channels[n] != 0; n++) {
        UCHAR c = channels[n];
        if (!ChannelInChannelList(adapter, c)) {
            DBG_VERBOSE(DBG_COMP_P2P, "channel %u of the peer's list is not one of the adapter's", (unsigned)c);
            c = 0;
        }
        slots[n] = c;
        // The test for 0 keeps a `wanted` of 0 from matching an entry the adapter does not have.
        if (c != 0 && c == wanted) *has = TRUE;
    }
    return n;
}

UCHAR Draw(PADAPTER_BLOCK adapter, const UCHAR* candidates, ULONG n) {
    // Guards the modulo below against a division by zero. Otherwise the index stays below n: a
    // random byte of 130 with n 59 gives position 12.
    if (n == 0) return 0;
    return candidates[RandomLfsrByte(adapter) % n];
}

void SetGroupChannel(PPORT_BLOCK port, UCHAR channel, const char* why) {
    if (port->P2p.GroupChannel != channel) {
        DBG_INFO(DBG_COMP_P2P, "port %u: group channel %u -> %u (%s)", (unsigned)port->PortNumber,
                 (unsigned)port->P2p.GroupChannel, (unsigned)channel, why);
    }
    port->P2p.GroupChannel = channel;
}

}  // namespace

void P2pAutoBandUpdateGroupChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* channels, ULONG count) {
    if (adapter == NULL || port == NULL) return;
    UCHAR slots[P2P_GROUP_CHANNEL_LIST_MAX];
    MemoryZero(slots, sizeof slots);
    BOOLEAN hasPreferred = FALSE;
    const ULONG n = Examine(adapter, channels, count, slots, &hasPreferred, P2P_GROUP_CHANNEL_PREFERRED);
    // 157 only where the adapter may use it.
    const BOOLEAN preferredOk = ChannelInChannelList(adapter, P2P_GROUP_CHANNEL_PREFERRED);
    // hasPreferred already implies that the adapter has the channel, because Examine zeroes the
    // ones it lacks. An empty or NULL list gives n 0 and takes the preferred channel without a
    // draw.
    if (hasPreferred || (n == 0 && preferredOk)) {
        SetGroupChannel(port, P2P_GROUP_CHANNEL_PREFERRED, n == 0 ? "no list" : "listed");
        return;
    }
    UCHAR candidates[P2P_GROUP_CHANNEL_LIST_MAX];
    MemoryZero(candidates, sizeof candidates);
    BOOLEAN any = FALSE;
    for (ULONG i = 0; i < n; i++) {
        if (Usable5Ghz(slots[i])) {
            // Skipped positions stay 0 and can still be drawn. If 36, 6, 149 are all the adapter's
            // and need no radar, the candidates are 36, 0, 149; a random byte of 7 gives 7 % 3 =
            // 1, a 0, and the fallback is used.
            candidates[i] = slots[i];
            any = TRUE;
        }
    }
    UCHAR fallback = preferredOk ? (UCHAR)P2P_GROUP_CHANNEL_PREFERRED : (UCHAR)0;
    ULONG drawn = n;
    if (!any) {
        fallback = P2P_GROUP_CHANNEL_FALLBACK;
        for (ULONG i = 0; i < n; i++) {
            if (slots[i] == P2P_GROUP_CHANNEL_FALLBACK) {
                SetGroupChannel(port, P2P_GROUP_CHANNEL_FALLBACK, "listed, no 5 GHz channel");
                return;
            }
        }
        // The positions of all 59 list bytes are drawn from.
        for (ULONG i = 0; i < n; i++) candidates[i] = slots[i] <= 14 ? slots[i] : 0;
        // A short list therefore mostly yields the fallback: with 1 and 6 listed, a random byte of
        // 60 gives position 1 and channel 6, but 20 gives an empty position.
        drawn = P2P_GROUP_CHANNEL_LIST_MAX;
    }
    UCHAR c = Draw(adapter, candidates, drawn);
    if (c == 0) c = fallback;
    // A drawn candidate has passed this check in Examine, so it matters only for the fallback.
    if (c == 0 || !ChannelInChannelList(adapter, c)) {
        // Neither 157 nor 11 is the adapter's: the first usable channel of
        // the list, else the group channel stays.
        c = 0;
        for (ULONG i = 0; i < n && c == 0; i++) c = slots[i];
        if (c == 0) {
            DBG_WARN(DBG_COMP_P2P, "port %u: no usable group channel in a list of %u; %u kept",
                     (unsigned)port->PortNumber, (unsigned)n, (unsigned)port->P2p.GroupChannel);
            return;
        }
    }
    SetGroupChannel(port, c, "drawn");
}

void P2pCheckAndUpdateGroupChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* channels, ULONG count) {
    if (adapter == NULL || port == NULL) return;
    const UCHAR group = port->P2p.GroupChannel;
    UCHAR slots[P2P_GROUP_CHANNEL_LIST_MAX];
    MemoryZero(slots, sizeof slots);
    BOOLEAN has = FALSE;
    const ULONG n = Examine(adapter, channels, count, slots, &has, group);
    // The current channel stays when the peer lists it and the adapter has it, or when there is no
    // list to choose from.
    if (has || n == 0) return;
    const BOOLEAN high = group > 14 ? TRUE : FALSE;
    UCHAR candidates[P2P_GROUP_CHANNEL_LIST_MAX];
    MemoryZero(candidates, sizeof candidates);
    for (ULONG i = 0; i < n; i++) {
        const UCHAR c = slots[i];
        // With group channel 149 and 6, 36, 44 all usable, the candidates are 0, 36, 44. A random
        // byte of 5 draws 44; a byte of 3 draws the 0, and 149 is kept.
        if (c != 0 && (c > 14) == (high != FALSE)) candidates[i] = c;
    }
    const UCHAR c = Draw(adapter, candidates, n);
    if (c != 0) SetGroupChannel(port, c, "same band as before");
}

BOOLEAN P2pChannelListSupported(PADAPTER_BLOCK adapter, const UCHAR* channels, ULONG count) {
    if (channels == NULL) return TRUE;
    if (count > P2P_GROUP_CHANNEL_LIST_MAX) count = P2P_GROUP_CHANNEL_LIST_MAX;
    ULONG n = 0, missing = 0;
    for (; n < count && channels[n] != 0; n++) {
        if (!ChannelInChannelList(adapter, channels[n])) missing++;
    }
    // One usable channel is enough. An empty list also has missing equal to n, so the test for n
    // keeps it supported, as a NULL list is.
    return n != 0 && missing == n ? FALSE : TRUE;
}
