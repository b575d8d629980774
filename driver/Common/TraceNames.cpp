// Trace name tables.
#include "Common/KqBase.h"

#include "Common/TraceNames.h"

// Looks up a trace name by mode number in a table, so the table order is the numbering; numbers
// from 13 up give an empty string, never NULL.
const char* GetPhyModeName(ULONG phyMode) {
    static const char* const kNames[] = {
        "PHY_11BG_MIXED", "PHY_11B", "PHY_11A", "PHY_11ABG_MIXED", "PHY_11G", "PHY_11ABGN_MIXED", "PHY_11N",
        "PHY_11GN_MIXED", "PHY_11AN_MIXED", "PHY_11BGN_MIXED", "PHY_11AGN_MIXED", "PHY_11VHT", "PHY_11VHT5G_ONLY"};
    if (phyMode < sizeof(kNames) / sizeof(kNames[0])) return kNames[phyMode];
    DBG_VERBOSE(DBG_COMP_MLME, "wireless mode %u has no name", (unsigned)phyMode);
    return "";
}
