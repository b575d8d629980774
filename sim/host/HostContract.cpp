// The host's side of the WDI contract (see HostContract.h).
#include "sim/host/HostContract.h"

#include "os/wdi_ids.h"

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

int64_t MessageBudget100ns(uint32_t oid) {
    struct Row {
        uint32_t oid;
        int64_t seconds;
    };
    static constexpr Row kRows[] = {
        {OID_WDI_TASK_OPEN, 2},
        {OID_WDI_TASK_CLOSE, 5},
        {OID_WDI_TASK_SCAN, 4},
        {OID_WDI_TASK_CONNECT, 10},
        {OID_WDI_TASK_ROAM, 10},
        {OID_WDI_TASK_P2P_DISCOVER, 15},
        {OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 5},
        {OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME, 5},
        {OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 5},
        {OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, 5},
        {OID_WDI_SET_POWER_STATE, 10},
        {OID_WDI_ABORT_TASK, 1},
    };
    for (const Row& r : kRows) {
        if (r.oid == oid) return r.seconds * k100nsPerSecond;
    }
    return 1 * k100nsPerSecond;   // every other task and property
}

}  // namespace sim
