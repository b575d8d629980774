// What a live adapter must be back at after an input before the next input
// may reuse it: every pool tag's block count, the MAC table's free entries
// and the armed timers (tag, callback, period), as tests/support/rest_state.h
// compares them for the soak runs.  Plain standard containers: the fuzz
// targets link no test library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "Common/ap/MacTable.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace kqfuzz {

struct RestState {
    std::map<uint32_t, int64_t> tags;                                  // tag -> blocks
    ULONG macFree = 0;                                                 // MAC table entries free
    std::vector<std::tuple<uint32_t, const void*, int32_t>> timers;    // armed: tag, callback, period
    bool operator==(const RestState& o) const { return tags == o.tags && macFree == o.macFree && timers == o.timers; }
};

inline RestState TakeRestState(PADAPTER_BLOCK a) {
    RestState s;
    for (const auto& t : ossim::PoolOutstanding()) s.tags[t.tag] = t.blocks;
    for (const auto& t : ossim::ArmedTimers()) s.timers.emplace_back(t.tag, t.function, t.periodMs);
    std::sort(s.timers.begin(), s.timers.end());
    if (a != nullptr) {
        LOCK_STATE_EX state;
        MacTableWriteEnter(a, &state);
        s.macFree = a->Mlme.MacTable.FreeList.Count;
        MacTableWriteLeave(a, &state);
    }
    return s;
}

}  // namespace kqfuzz
