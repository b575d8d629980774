// The driver's trace macros over the platform trace provider.  Component flag
// bits select the subsystem; levels run from TRACE_LEVEL_CRITICAL (1) to
// TRACE_LEVEL_VERBOSE (5).  Entry and exit traces of the platform, WDI, bus,
// chip and firmware-command layers use DBG_FLOW with no level.
#pragma once

#include "os/trace.h"

#define DBG_COMP_INIT 0x00000001u
#define DBG_COMP_OS 0x00000002u
#define DBG_COMP_MEMORY 0x00000004u
#define DBG_COMP_REGISTRY 0x00000008u
#define DBG_COMP_PORT 0x00000010u
#define DBG_COMP_CMD 0x00000020u     // internal control commands
#define DBG_COMP_MLME 0x00000040u
#define DBG_COMP_FWCMD 0x00000080u   // firmware commands and events
#define DBG_COMP_WDI 0x00000100u
#define DBG_COMP_BUS 0x00000200u     // PCIe, DMA rings, interrupts
#define DBG_COMP_CHIP 0x00000400u    // chip support and firmware download
#define DBG_COMP_TX 0x00000800u
#define DBG_COMP_RX 0x00001000u
#define DBG_COMP_SCAN 0x00002000u
#define DBG_COMP_CONNECT 0x00004000u
#define DBG_COMP_AP 0x00008000u
#define DBG_COMP_P2P 0x00010000u
#define DBG_COMP_POWER 0x00020000u
#define DBG_COMP_TLV 0x00040000u
#define DBG_COMP_FLOW 0x80000000u    // function entry and exit

#define DBG_TRACE(comp, level, fmt, ...)                                     \
    do {                                                                     \
        if (KqTraceLevelOn((level)) && KqTraceEnabled((comp), (level))) {    \
            KqTraceMessage((comp), (level), __func__, fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                    \
    } while (0)

#define DBG_ERROR(comp, fmt, ...) DBG_TRACE(comp, TRACE_LEVEL_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DBG_WARN(comp, fmt, ...) DBG_TRACE(comp, TRACE_LEVEL_WARNING, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DBG_INFO(comp, fmt, ...) DBG_TRACE(comp, TRACE_LEVEL_INFORMATION, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DBG_VERBOSE(comp, fmt, ...) DBG_TRACE(comp, TRACE_LEVEL_VERBOSE, fmt __VA_OPT__(, ) __VA_ARGS__)

#define DBG_FUNC_ENTRY() DBG_TRACE(DBG_COMP_FLOW, TRACE_LEVEL_VERBOSE, "-->")
#define DBG_FUNC_EXIT(status) \
    DBG_TRACE(DBG_COMP_FLOW, TRACE_LEVEL_VERBOSE, "<-- 0x%08x", (unsigned)(status))
