// The host's side of the WDI contract (see HostContract.h).
#include "sim/host/HostContract.h"

namespace sim {

uint32_t WdiOpModeValue(HostRole role, uint32_t ndisVersion) {
    struct Row {
        HostRole role;
        uint32_t wdi;      // WDI_OPERATION_MODE_*
        uint32_t dot11;    // DOT11_OPERATION_MODE_* of the older OS interface
    };
    static constexpr Row kRows[] = {
        {HostRole::Station, 1, 4},
        {HostRole::P2pDevice, 8, 16},
        {HostRole::P2pClient, 16, 64},
        {HostRole::GroupOwner, 32, 32},
    };
    for (const Row& r : kRows) {
        if (r.role == role) return ndisVersion >= kWdiOpModeNdisVersion ? r.wdi : r.dot11;
    }
    return 0;
}

}  // namespace sim
