// The whole driver at rest, for runs that repeat a cycle many times: the
// fixed pools back at their idle counts (idle_pools.h), and what a cycle
// must give back, compared with what the driver held after its first
// cycles: every pool tag's blocks, the MAC table's free entries and each
// port's peers, the armed timers and each port's indication state.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/wdi/Wdi.h"
#include "Common/ap/MacTable.h"
#include "support/idle_pools.h"
#include "support/station_fixture.h"

namespace kqtest {

struct RestState {
    std::map<uint32_t, int64_t> tags;                          // tag -> blocks
    ULONG macFree = 0;                                         // MAC table entries free
    std::map<ULONG, std::string> ports;                        // port number -> peers and indication state
    std::vector<std::tuple<uint32_t, const void*, int32_t>> timers;   // armed: tag, callback, period
};

inline RestState TakeRestState(PADAPTER_BLOCK a) {
    RestState s;
    for (const auto& t : ossim::PoolOutstanding()) s.tags[t.tag] = t.blocks;
    for (const auto& t : ossim::ArmedTimers()) s.timers.emplace_back(t.tag, t.function, t.periodMs);
    std::sort(s.timers.begin(), s.timers.end());
    if (a == nullptr) return s;
    {
        // Read under the table's lock, as its writers change it.
        LOCK_STATE_EX state;
        MacTableWriteEnter(a, &state);
        s.macFree = a->Mlme.MacTable.FreeList.Count;
        MacTableWriteLeave(a, &state);
    }
    // The ports' state under the machine gate: no machine action runs meanwhile.
    MachineGate gate(a);
    for (ULONG p = 0; p < KQ_MAX_PORTS; p++) {
        PPORT_BLOCK port = a->Ports[p];
        if (port == nullptr) continue;
        const WDI_PORT_CONNECTION& c = port->Wdi.Conn;
        char text[160];
        std::snprintf(text, sizeof text,
                      "peers %lu, indication state 0x%lx allowed 0x%lx reset %u busy %u started %u/%u roam %u/%u",
                      (unsigned long)port->Mlme.Peers.Count, (unsigned long)c.IndicationState,
                      (unsigned long)c.AllowedIndications, c.IndicationResetActive, c.IndicationBusy,
                      c.ConnectionStarted, c.AssociationStarted, c.RoamFlags[0], c.RoamFlags[1]);
        s.ports[p] = text;
    }
    return s;
}

// What moved from `rest` to `now`, one phrase each (empty: nothing).
inline std::string RestDifferences(const RestState& rest, const RestState& now) {
    std::string out;
    std::map<uint32_t, bool> all;
    for (auto& [t, n] : rest.tags) all[t] = true;
    for (auto& [t, n] : now.tags) all[t] = true;
    for (auto& [t, unused] : all) {
        const int64_t x = rest.tags.count(t) ? rest.tags.at(t) : 0, y = now.tags.count(t) ? now.tags.at(t) : 0;
        if (x != y) out += " pool tag " + ossim::TagName(t) + " " + std::to_string(x) + "->" + std::to_string(y) + ";";
    }
    if (rest.macFree != now.macFree) {
        out += " MAC table free " + std::to_string(rest.macFree) + "->" + std::to_string(now.macFree) + ";";
    }
    for (auto& [p, text] : now.ports) {
        auto r = rest.ports.find(p);
        if (r == rest.ports.end()) {
            out += " port " + std::to_string(p) + " new: " + text + ";";
        } else if (r->second != text) {
            out += " port " + std::to_string(p) + ": " + r->second + " -> " + text + ";";
        }
    }
    for (auto& [p, text] : rest.ports) {
        if (!now.ports.count(p)) out += " port " + std::to_string(p) + " gone;";
    }
    if (rest.timers != now.timers) {
        auto list = [](const RestState& s) {
            std::string l;
            for (auto& [tag, fn, period] : s.timers) {
                char b[64];
                std::snprintf(b, sizeof b, " %s/%p/%d", ossim::TagName(tag).c_str(), fn, (int)period);
                l += b;
            }
            return l;
        };
        out += " armed timers [" + list(rest) + " ] -> [" + list(now) + " ];";
    }
    return out;
}

// Waits (at most `ms` of the machine's clock) until the adapter's fixed pools
// are idle and, with `rest`, nothing differs from it; returns what is still
// held or moved (empty: at rest).
inline std::string SettleToRest(PADAPTER_BLOCK a, const RestState* rest, int ms = 2000) {
    std::string why;
    for (int i = 0;; i++) {
        why.clear();
        for (const auto& h : HeldDriverPools(a)) why += " " + h + ";";
        if (ossim::PoolUsage(KQ_TAG_WDI_TASK_COPY).blocks != 0) why += " a task record still held;";
        if (why.empty() && rest != nullptr) why = RestDifferences(*rest, TakeRestState(a));
        if (why.empty() || i >= ms) return why;
        ossim::SleepFor100ns(10000);
    }
}

// The rest state once it holds still: taken again after each second of the
// machine's clock until two in a row agree (at most `seconds`), so that a
// block or a one-shot timer that lives on a little after a cycle is not
// taken for part of the rest.  Each wait is 37 ms longer than a second: a
// timer that re-arms itself each 100 ms (the MLME's periodic pass) is not
// armed while its callback runs, and samples a whole second apart would
// meet it at the same point of its period each time.
inline RestState TakeSettledRestState(PADAPTER_BLOCK a, int seconds = 10) {
    RestState s = TakeRestState(a);
    for (int i = 0; i < seconds; i++) {
        ossim::SleepFor100ns(10370000);
        RestState again = TakeRestState(a);
        if (RestDifferences(s, again).empty()) return again;
        s = again;
    }
    return s;
}

}  // namespace kqtest
