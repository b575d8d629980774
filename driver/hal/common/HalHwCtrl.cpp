// Hardware control (see HalHwCtrl.h).
#include "Common/KqBase.h"

#include "Common/FwCmd.h"
#include "Common/FwCmdBuilder.h"
#include "hal/chip/Kq5210Chip.h"
#include "hal/common/HalHwCtrl.h"
#include "hal/common/HalPdma.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiConnProperty.h"

namespace {

// v starts at 0 so that a read that stores nothing yields 0 instead of stack contents. The read's
// status is dropped, so a caller cannot tell such a 0 from a register that holds 0.
ULONG Read(PADAPTER_BLOCK adapter, ULONG reg) {
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter, reg, &v);
    return v;
}

// Read, change, write back: `clear` is applied before `set`, so a bit named in both ends up set.
// Nothing here locks the register, so two callers must not update the same one at once.
void Update(PADAPTER_BLOCK adapter, ULONG reg, ULONG set, ULONG clear) {
    (void)NdisCommonHifWriteRegister(adapter, reg, (Read(adapter, reg) & ~clear) | set);
}

// Bytes 2 and 3 both carry the direction, 1 for suspend and 0 for resume; the rest of the 36 bytes
// stay zero. The status is only traced: callers learn the outcome from the host-interface state,
// through WaitHifState. Without a port 0 nothing is sent and that wait runs its full length.
void SendHifCtrl(PADAPTER_BLOCK adapter, UCHAR suspend) {
    UCHAR p[HAL_HIF_CTRL_PAYLOAD];
    MemoryZero(p, sizeof(p));
    p[0] = 2;
    p[1] = 1;
    p[2] = suspend;
    p[3] = suspend;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (adapter->Ports[0] != NULL) {
        status = KqCmdSendSetQueryRequest(adapter->Ports[0], CMD_ID_HIF_CTRL, EXT_CID, 0, FW_CMD_QUERY, INIT_CMD_SET,
                                          p, sizeof(p), NULL, 0, 0);
    }
    DBG_INFO(DBG_COMP_POWER, "host-interface %s command: 0x%08x", suspend ? "suspend" : "resume", (unsigned)status);
}

// Checks for `state` up to 51 times, 100 us apart.
BOOLEAN WaitHifState(PADAPTER_BLOCK adapter, ULONG state) {
    // A delay follows each failed check, so giving up takes about 5.1 ms (51 times 100 us).
    for (ULONG i = 0; i < 51; i++) {
        if (HalGetHifState(adapter) == state) return TRUE;
        PlatformDelayMicroseconds(100);
    }
    // The firmware answers through the event ring.  On the way back from a
    // sleep the receive path stays held until the wake is read, and on the
    // way down to a network-list sleep the ring is no longer serviced: the
    // answer then waits in the ring, and the state follows once it is read.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_WAKE_RESUME | ADAPTER_FLAG_NLO_SUSPEND)) {
        DBG_INFO(DBG_COMP_POWER, "host-interface state %u follows once the receive path runs", (unsigned)state);
        return FALSE;
    }
    DBG_WARN(DBG_COMP_POWER, "host-interface state never reached %u", (unsigned)state);
    return FALSE;
}

// The port has its infrastructure link (connection flag bit 0).
BOOLEAN PortConnected(PPORT_BLOCK port) {
    // A NULL port counts as not connected, so callers may pass the station lookup's result
    // unchecked.
    return port != NULL && (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0;
}

// The connected station port when power save may be asked of the firmware.
BOOLEAN PowerSaveAllowed(PADAPTER_BLOCK adapter, PPORT_BLOCK* port) {
    *port = MlmeSyncGetConnectedStaPort(adapter);
    // *port is already set at this point, also when the answer is FALSE; HalSuspendPCI relies on
    // that for its wake-on-WLAN step.
    return PortConnected(*port) && adapter->Registry.PsEnable != 0 && !WdiLowLatencyModeOn(adapter);
}

}  // namespace

// The returned status is that of the hardware version query alone. The chip operations and the PHY
// type are still set up when the query fails, so the caller must check the result before relying
// on them.
NTSTATUS HalInitHwCtrl(PADAPTER_BLOCK adapter) {
    adapter->Chip.ChipId = 0;
    adapter->Chip.ChipRevision = 0;
    adapter->FwEvent.Grant.GrantFlag.Store(0);   // no channel privilege survives a new bring-up
    KqCmdInitFWCmdSlots(adapter);
    NTSTATUS status = KQ5210QueryHwVersion(adapter);
    KQ5210InitChipOps(adapter);
    LXMPInitPhyType(adapter);
    return status;
}

// The exchange is atomic because the event dispatcher may store a state while a passive-level
// thread polls it in WaitHifState. Without a PCI context the state is dropped.
void HalSetHifState(PADAPTER_BLOCK adapter, UCHAR state) {
    if (adapter->HifPci == NULL) return;
    InterlockedExchange(&adapter->HifPci->HifState, (LONG)state);
}

// Without a PCI context this returns 0, which is also HAL_HIF_SUSPEND_REQUESTED, so a 0 alone does
// not prove that a suspend was requested.
ULONG HalGetHifState(PADAPTER_BLOCK adapter) {
    if (adapter->HifPci == NULL) return 0;
    return (ULONG)ReadNoFence(&adapter->HifPci->HifState);
}

void HalSendHifCtrlResume(PADAPTER_BLOCK adapter) { SendHifCtrl(adapter, 0); }
void HalSendHifCtrlSuspend(PADAPTER_BLOCK adapter) { SendHifCtrl(adapter, 1); }

// There are two ways down, chosen by Registry.LowPowerEnable. With it clear, the driver takes
// ownership, asks the firmware to suspend, waits for the hardware to drain and sets sleep
// protection. With it set, no command is sent: the DMA engine and the interrupts are switched off
// instead. Both ways end by handing ownership to the firmware, and HalResumePCI must run with the
// same setting to undo the matching steps.
void HalSuspendPCI(PADAPTER_BLOCK adapter) {
    BOOLEAN lowPower = adapter->Registry.LowPowerEnable != 0;
    if (!lowPower) {
        (void)NdisCommonHifPmSetDriverOwn(adapter);
    } else {
        if (!NdisCommonCheckDriverOwn(adapter)) DBG_WARN(DBG_COMP_POWER, "suspend: driver ownership not confirmed");
        DBG_INFO(DBG_COMP_POWER, "suspend: 0x7C0300C0 = 0x%08x, 0x7C0300C4 = 0x%08x", (unsigned)Read(adapter, 0x7C0300C0u),
                 (unsigned)Read(adapter, 0x7C0300C4u));
    }
    PPORT_BLOCK port = NULL;
    if (PowerSaveAllowed(adapter, &port)) {
        NTSTATUS st = KqCmdSetPowerCtrl(adapter, port, 2);
        DBG_INFO(DBG_COMP_POWER, "suspend: power save mode 2: 0x%08x", (unsigned)st);
    }
    // port was filled by PowerSaveAllowed even if that returned FALSE, so wake-up is configured
    // also when power save is disabled or low latency mode is on.
    if (WoWLANArmed(adapter) == 1 && PortConnected(port)) WowModeConfig(adapter, TRUE);
    if (!lowPower) {
        // The state goes to 0 before the command is sent; a HAL_HIF_FW_SUSPENDED left from an
        // earlier sleep would otherwise end the wait at once.
        HalSetHifState(adapter, HAL_HIF_SUSPEND_REQUESTED);
        HalSendHifCtrlSuspend(adapter);
        (void)WaitHifState(adapter, HAL_HIF_FW_SUSPENDED);
    }
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED)) AdapterFlagSet(adapter, ADAPTER_FLAG_LOW_POWER);
    if (!lowPower) {
        // Each of these four polls may take about 5 seconds, and a timeout only warns: the suspend
        // goes on. Only the sleep-protection handshake after them can call it off.
        if (!HalPollRegisterField(adapter, 0x50000168u, 2, 2, 0)) DBG_WARN(DBG_COMP_POWER, "suspend: 0x50000168 bit 2 busy");
        if (!HalPollRegisterField(adapter, 0x82060114u, 16, 27, 0)) DBG_WARN(DBG_COMP_POWER, "suspend: 0x82060114 busy");
        if (!HalPollRegisterField(adapter, 0x82068194u, 16, 27, 0)) DBG_WARN(DBG_COMP_POWER, "suspend: 0x82068194 busy");
        if (!HalPollRegisterField(adapter, 0x50000168u, 31, 31, 0)) DBG_WARN(DBG_COMP_POWER, "suspend: 0x50000168 bit 31 busy");
        // Bit 0 requests sleep protection and bit 16 of the same register acknowledges it.
        Update(adapter, KQ5210_REG_SLEEP_PROTECT, 0x1u, 0);
        if (!HalPollRegisterField(adapter, KQ5210_REG_SLEEP_PROTECT, 16, 16, 1)) {
            DBG_ERROR(DBG_COMP_POWER, "suspend: sleep protection never acknowledged; staying awake");
            // Backing out withdraws the request, tells the firmware to resume and gives ownership
            // back. The state is not set to HAL_HIF_SUSPENDED on this way out.
            Update(adapter, KQ5210_REG_SLEEP_PROTECT, 0, 0x1u);
            HalSendHifCtrlResume(adapter);
            NdisCommonHifPmSetFwOwn(adapter);
            return;
        }
    }
    DBG_INFO(DBG_COMP_POWER, "suspend: 0x7C030188 = 0x%08x", (unsigned)Read(adapter, 0x7C030188u));
    if (lowPower) {
        // The DMA engine is stopped first and gets 101 reads, 1 ms apart, to go idle before the
        // interrupts are disabled. The result is not acted on; a timeout is traced by the wait
        // itself.
        HalWpdmaEnable(adapter, FALSE);
        (void)HalWaitWpdmaIdle(adapter, 100, 1000);
        NdisCommonHifDisableInterrupt(adapter);
    }
    // The hand-over comes after the last register access of the suspend; what follows changes only
    // the driver's own state variable.
    NdisCommonHifPmSetFwOwn(adapter);
    if (!lowPower) HalSetHifState(adapter, HAL_HIF_SUSPENDED);
}

// Driver ownership comes first, ahead of the register accesses below. Then the steps of
// HalSuspendPCI are undone for the same LowPowerEnable setting: either interrupts and DMA come
// back, or the sleep-protection request is dropped and the firmware is told to resume.
void HalResumePCI(PADAPTER_BLOCK adapter) {
    BOOLEAN lowPower = adapter->Registry.LowPowerEnable != 0;
    (void)NdisCommonHifPmSetDriverOwn(adapter);
    if (lowPower) {
        NdisCommonHifEnableInterrupt(adapter);
        HalWpdmaEnable(adapter, TRUE);
    } else {
        Update(adapter, KQ5210_REG_SLEEP_PROTECT, 0, 0x1u);
    }
    // Traced before 0xF is written to the same register, so the log shows the value found on
    // waking.
    DBG_INFO(DBG_COMP_POWER, "resume: 0x7C030188 = 0x%08x", (unsigned)Read(adapter, 0x7C030188u));
    (void)NdisCommonHifWriteRegister(adapter, 0x7C030188u, 0xFu);
    if (!lowPower) {
        HalSendHifCtrlResume(adapter);
        (void)WaitHifState(adapter, HAL_HIF_FW_RESUMED);
    }
    // Looked up here because the wake-on-WLAN step comes before PowerSaveAllowed, which does its
    // own lookup and overwrites port.
    PPORT_BLOCK port = MlmeSyncGetConnectedStaPort(adapter);
    if (WoWLANArmed(adapter) == 1 && PortConnected(port)) WowModeConfig(adapter, FALSE);
    if (!lowPower) NdisCommonHifPmSetFwOwn(adapter);
    if (PowerSaveAllowed(adapter, &port)) {
        // Mode 0 takes back the mode 2 that HalSuspendPCI set under the same conditions.
        NTSTATUS st = KqCmdSetPowerCtrl(adapter, port, 0);
        DBG_INFO(DBG_COMP_POWER, "resume: power save mode 0: 0x%08x", (unsigned)st);
    }
}
