// The MLME heartbeat and the throughput monitor.
#include "Common/KqBase.h"
#include "Common/mlme/MlmePeriodic.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/Coex2040.h"
#include "Common/FwCmdBuilder.h"
#include "Common/InternalCmd.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonDevice.h"
#include "platform/ndiscommon/NdisCommonIoctl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/wdi/WdiEvent.h"

namespace {

// Drives the once-a-tick and once-a-second work of the MLME. The timer callback merely queues an
// internal command; the periodic pass does the work and re-arms the timer as its last step, so a
// pass that returns early ends the heartbeat. Each tenth tick counts as a second: throughput is
// measured first, and the loop budget, throughput mode and roaming checks then use those figures.
// The station's own pass is queued as a separate command and reads the second counter and time
// stamp left here. State is shared through adapter->Mlme.Periodic and each port's Mlme.Sta.
constexpr ULONG kP2pCmdPeriodic = 0x20000003u;
constexpr ULONG kSwDbgThroughputMode = 0xD0000000u;
constexpr ULONG kLoopCountVhtBusy = 600;
constexpr ULONG kVhtTxBusyMbps = 420;
constexpr CHAR kStrongRssi = -60;

ULONG64 Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONG64)now.QuadPart;
}

// Accepts NULL, so callers can pass the result of a port lookup unchecked.
BOOLEAN Connected(const PORT_BLOCK* port) {
    return port != NULL && (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0 ? TRUE : FALSE;
}

// The roaming flag is set before the event goes out, so code reacting to the event already finds
// it.
void MarkRoaming(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason) {
    port->Mlme.Sta.Roaming = 1;
    WdiEventIndicateRoamingNeeded(adapter, port, reason);
}

// One second of throughput: deltas of the wrapping byte counters.
void MeasureThroughput(PADAPTER_BLOCK adapter) {
    PMLME_PERIODIC_CONTEXT p = &adapter->Mlme.Periodic;
    // Both counters are read once into locals; the delta and the new starting point then come from
    // the same value, and bytes counted meanwhile fall into the next second. A counter going from
    // 0xFFFFFF00 to 0x100 gives 0x200.
    ULONG rx = (ULONG)ReadNoFence(&p->RxByteCount);
    ULONG tx = (ULONG)ReadNoFence(&p->TxByteCount);
    p->RxBytesDelta = rx - p->LastRxByteCount;   // unsigned: a wrap still gives the delta
    p->TxBytesDelta = tx - p->LastTxByteCount;
    p->LastRxByteCount = rx;
    p->LastTxByteCount = tx;
    ULONG total = p->RxBytesDelta + p->TxBytesDelta;
    // TputDivisor has to be set beforehand, as the periodic pass does with 1000000. Then
    // 12,500,000 bytes give 12 MBytes and 100 Mbps; fractions are cut off.
    p->TotalMBytes = total / p->TputDivisor;
    p->TotalMbps = (total * 8u) / p->TputDivisor;
    p->TxMbps = (p->TxBytesDelta * 8u) / p->TputDivisor;
    p->RxMbps = (p->RxBytesDelta * 8u) / p->TputDivisor;
    p->TxMbpsSum += p->TxMbps;
    p->RxMbpsSum += p->RxMbps;
}

// A roam after a lost beacon, retried once a second.
void RoamAfterBeaconLoss(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    // Nothing to do unless a roam is pending, nor once the association was indicated or the
    // connection progress stands at 2.
    if (sta->PendingRoam != 1 || port->Mlme.Roam.AssocIndicated || sta->ConnectProgress == 2) return;
    const BOOLEAN groupOwner = adapter->P2p != NULL && (adapter->P2p->Flags & 0x10u) != 0;
    // When the retries are used up, or P2P flag 0x10 is set, the host gets a disassociation
    // instead of another roaming request. Clearing PendingRoam makes that happen once.
    if (sta->RoamingRetry >= MLME_ROAM_RETRY_LIMIT || groupOwner) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: roaming after beacon loss given up", (unsigned)port->PortNumber);
        WdiEventIndicationDisassociation(adapter, port, sta->PendingRoamBssid, 2);
        sta->PendingRoam = 0;
    } else {
        MarkRoaming(adapter, port, MLME_ROAM_REASON_BEACON_LOST);
        sta->RoamingRetry++;
    }
}

// The WPA3 PMKID timer: once, 30 connected seconds after start-up.
void PmkidTimer(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_PERIODIC_CONTEXT p = &adapter->Mlme.Periodic;
    if (!Connected(port) || adapter->Registry.Wpa3Pmkid == 0 || port->Mlme.Sta.PmkidConnect == 0) return;
    // The value 0xFFFFFFFF switches the timer off, and stopping there also keeps the counter from
    // wrapping round to reach the limit again.
    if (p->PmkidConnectSeconds == 0xFFFFFFFFu) return;
    p->PmkidConnectSeconds++;
    // The test is for equality while the counter runs on, so the reconnection starts in a single
    // second. Seconds without a connection are not counted and do not reset it.
    if (p->PmkidConnectSeconds != MLME_PMKID_CONNECT_SECONDS) return;
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_DISASSOC_TIMEOUT], &cancelled);
    // The access point's address is kept before the disassociation is indicated, since a link down
    // clears CurrentBssid.
    MemoryCopy(port->LastBssid, port->CurrentBssid, 6);
    p->PmkidRetry = 1;
    adapter->Mlme.PmkidRetry = 1;
    DBG_INFO(DBG_COMP_CONNECT, "port %u: WPA3 PMKID reconnection", (unsigned)port->PortNumber);
    PlatformIndicateDisassociation(adapter, port, port->CurrentBssid, 0x20000u, 0);
}

// Roaming on a poor link with little traffic.
void LinkQualityRoaming(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_PERIODIC_CONTEXT p = &adapter->Mlme.Periodic;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    const REGISTRY_PARAMETERS* reg = &adapter->Registry;
    // Leaving here keeps LinkQualitySeconds, so a scan or a busy second pauses the count; only
    // good quality, tested next, sets it back to 0.
    if (!Connected(port) || p->TotalMbps > reg->RoamingAffinity || AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
        return;
    }
    if (sta->LinkQuality >= reg->LinkQualityThreshold) {
        sta->LinkQualitySeconds = 0;
        return;
    }
    sta->LinkQualitySeconds++;
    // With CountForLinkQuality 3 and CountForIndRoam 2, an unbroken poor link asks for roaming in
    // its third and sixth second and then no more, as RoamIndications has reached its limit.
    if (sta->LinkQualitySeconds >= reg->CountForLinkQuality && sta->RoamIndications < reg->CountForIndRoam) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: link quality %u%% for %u s, roaming needed", (unsigned)port->PortNumber,
                 (unsigned)sta->LinkQuality, (unsigned)sta->LinkQualitySeconds);
        MarkRoaming(adapter, port, MLME_ROAM_REASON_LINK_QUALITY);
        sta->RoamIndications++;
        sta->LinkQualitySeconds = 0;
    }
}

}  // namespace

// Gives the time of the latest pass, so callers within one tick share a stamp; before the first
// pass it is 0 and the current time is used.
ULONG64 MlmeGetPeriodicTimeStamp(PADAPTER_BLOCK adapter) {
    ULONG64 t = adapter->Mlme.Periodic.PassTime;
    return t != 0 ? t : Now();
}

// Does no work in the timer's context beyond queuing the command, and queues nothing once the
// adapter is halting or was removed.
void KQ_API MlmePeriodicExecTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_MLME_PERIODIC, NULL, 0))) {
        DBG_WARN(DBG_COMP_MLME, "periodic pass not queued");
    }
}

void TputMonitor(PADAPTER_BLOCK adapter) {
    PMLME_PERIODIC_CONTEXT p = &adapter->Mlme.Periodic;
    REGISTRY_PARAMETERS* reg = &adapter->Registry;
    // The configured budget is captured once, because this function later overwrites the same
    // registry field; read again, a changed budget would pass for the configured one.
    if (!p->LoopCountCaptured) {
        p->LoopCountAtStart = reg->N6PciMaxLoopCount;
        p->LoopCountCaptured = 1;
    }
    PPORT_BLOCK port = MlmeSyncGetConnectedStaPort(adapter);
    if (!Connected(port)) return;
    // Either figure is enough: the last second catches a sudden load, and the average bridges a
    // short dip.
    const BOOLEAN busy = (p->AvgTotalMbps > reg->TputThreshold || p->TotalMbps > reg->TputThreshold) ? TRUE : FALSE;
    const ULONG start = p->LoopCountAtStart;
    ULONG budget = start;
    // Three cases: on 2.4 GHz the budget changes for a busy HT port, above channel 14 for a busy
    // port without VHT, and with VHT the signal and transmit rate decide as well. Whatever matches
    // none of them goes back to the captured budget.
    if (port->Channel <= 14) {
        if (port->HtCapable && busy) budget = reg->N6PciMaxLoopCountMod;
    } else if (!port->VhtCapable) {
        budget = busy ? reg->N6PciMaxLoopCountMod : start;
    } else if (busy) {
        CHAR rssi = MlmeSyncStrongestChainRssi(adapter, RecvPortRssiAverage(port, 0), RecvPortRssiAverage(port, 1),
                                               RecvPortRssiAverage(port, 2));
        if (rssi > kStrongRssi) {
            budget = start;
        } else {
            // The comparison is strict: 420 Mbps still takes the registry's value, 421 takes 600.
            budget = p->TxMbps > kVhtTxBusyMbps ? kLoopCountVhtBusy : reg->N6PciMaxLoopCountMod;
        }
    }
    if (reg->N6PciMaxLoopCount != budget) {
        DBG_VERBOSE(DBG_COMP_MLME, "interrupt loop budget %u -> %u", (unsigned)reg->N6PciMaxLoopCount, (unsigned)budget);
        reg->N6PciMaxLoopCount = budget;
    }
}

// Chooses mode 0 (off), 1 (transmit) or 2 (receive) for the station. ThroughputModeChanged is
// raised on a transition, and the periodic pass turns it into one firmware command.
void CheckThroughputMode(PADAPTER_BLOCK adapter) {
    PMLME_PERIODIC_CONTEXT p = &adapter->Mlme.Periodic;
    const REGISTRY_PARAMETERS* reg = &adapter->Registry;
    PPORT_BLOCK port = MlmeSyncGetConnectedStaPort(adapter);
    if (port == NULL) return;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    if (!Connected(port) || port->Channel > 14) {
        if (sta->ThroughputMode != 0) {
            sta->ThroughputMode = 0;
            sta->ThroughputModeChanged = 1;
        }
    } else if (sta->ThroughputMode != 0) {
        // Both directions must be idle, and a single busy second restarts the count. With
        // IdleThresholdCont 5, the mode ends in the sixth idle second.
        if (p->TxMbps < reg->IdleThreshold && p->RxMbps < reg->IdleThreshold) {
            p->IdleSeconds++;
            if (p->IdleSeconds > reg->IdleThresholdCont) {
                sta->ThroughputMode = 0;
                sta->ThroughputModeChanged = 1;
                p->IdleSeconds = 0;
            }
        } else {
            p->IdleSeconds = 0;
        }
    } else {
        p->IdleSeconds = 0;
        // Thresholds: TX in the high 16 bits, RX in the low 16, by signal class and PHY class.
        ULONG pair;
        const UCHAR q = sta->LinkQuality;
        const BOOLEAN ht = port->HtCapable != 0;
        const BOOLEAN bw40 = sta->Is40Mhz != 0;
        // The limits are exclusive: a quality equal to HSignal belongs to the middle class.
        if (q > reg->HSignal) {
            pair = !ht ? reg->HLegacy11g : bw40 ? reg->H11nBw40 : reg->H11nBw20;
        } else if (q > reg->MSignal) {
            pair = !ht ? reg->MLegacy11g : bw40 ? reg->M11nBw40 : reg->M11nBw20;
        } else {
            pair = !ht ? reg->LLegacy11g : bw40 ? reg->L11nBw40 : reg->L11nBw20;
        }
        // A pair of 0x00320064 means 50 Mbps for transmit and 100 Mbps for receive.
        const ULONG txThreshold = pair >> 16, rxThreshold = pair & 0xFFFFu;
        // Two seconds in a row must exceed the threshold, so one burst does not switch the mode.
        // Transmit is tested first and wins when both directions qualify.
        if (p->PrevTxMbps > txThreshold && p->TxMbps > txThreshold) {
            sta->ThroughputMode = 1;
            sta->ThroughputModeChanged = 1;
        } else if (p->PrevRxMbps > rxThreshold && p->RxMbps > rxThreshold) {
            sta->ThroughputMode = 2;
            sta->ThroughputModeChanged = 1;
        }
    }
    // Stored after the comparisons, which need the figures of the second before.
    p->PrevTxMbps = p->TxMbps;
    p->PrevRxMbps = p->RxMbps;
}

// The passed port is ignored; the station and P2P device ports are looked up anew on every pass,
// as they may have changed since the command was queued.
void MlmePeriodicExecPassivLevel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    PMLME_PERIODIC_CONTEXT p = &adapter->Mlme.Periodic;
    PPORT_BLOCK sta = MlmeSyncGetConnectedStaPort(adapter);
    PPORT_BLOCK device = MlmeSyncGetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
    // Returning here skips the re-arming at the end, which is how the heartbeat stops.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_SURPRISE_REMOVED)) {
        DBG_INFO(DBG_COMP_MLME, "periodic pass: adapter going away, heartbeat stops");
        return;
    }
    if (sta == NULL) {
        DBG_INFO(DBG_COMP_MLME, "periodic pass: no station port, heartbeat stops");
        return;
    }
    const ULONG64 now = Now();
    p->PassTime = now;
    p->PeriodicTick++;
    // The countdown stops at 0, and while it is enabled and at 0, STAMlmePeriodicExec skips its
    // queries.
    if (p->PowerStateCountdownEnabled && p->PowerStateCountdown != 0) p->PowerStateCountdown--;

    // In fast mode the station's pass is queued on each tick, in addition to the one queued every
    // second.
    if (sta->Mlme.Sta.FastPeriodic) {
        (void)KQEnqueueInternalCmd(adapter, sta, INTERNAL_CMD_STA_PERIODIC, NULL, 0);
        NdisSetEvent(&adapter->MlmeThread.WakeEvent);
    }

    if (p->PeriodicTick % 10 == 0) {
        p->PeriodicSeconds++;
        p->LastSecondTime = now;
        // Set before MeasureThroughput, which divides by it.
        p->TputDivisor = 1000000;
        (void)KQEnqueueInternalCmd(adapter, sta, INTERNAL_CMD_STA_PERIODIC, NULL, 0);
        MeasureThroughput(adapter);
        const ULONG avg = adapter->Registry.AvgTputDuration;
        // An averaging period of 0 in the registry switches the averages off.
        if (avg != 0 && p->PeriodicTick % (avg * 10u) == 0) {
            p->AvgTxMbps = p->TxMbpsSum / avg;
            p->AvgRxMbps = p->RxMbpsSum / avg;
            p->AvgTotalMbps = p->AvgTxMbps + p->AvgRxMbps;
            p->TxMbpsSum = 0;
            p->RxMbpsSum = 0;
        }
        const UCHAR* vendor = adapter->PlatformVendor;
        // A platform whose vendor string begins with these three letters keeps its interrupt loop
        // budget unchanged.
        if (!(vendor[0] == 'A' && vendor[1] == 'M' && vendor[2] == 'D')) TputMonitor(adapter);
        if (adapter->Registry.HLegacy11g != 0 && !p->ThroughputModeDisabled) {
            CheckThroughputMode(adapter);
            // Cleared whatever the command returned, so a failed one is not repeated until the
            // mode changes again.
            if (sta->Mlme.Sta.ThroughputModeChanged) {
                (void)KqCmdSwDbgCtrl(adapter, kSwDbgThroughputMode, sta->Mlme.Sta.ThroughputMode);
                sta->Mlme.Sta.ThroughputModeChanged = 0;
            }
        }
        RoamAfterBeaconLoss(adapter, sta);
        PmkidTimer(adapter, sta);
        LinkQualityRoaming(adapter, sta);
        NdisSetEvent(&adapter->MlmeThread.WakeEvent);
        // Control-device requests pended for 2 s or more lose the oldest.
        NdisCommonCheckIdleIoctlIrps(adapter);
    }

    if (device != NULL) (void)KQEnqueueInternalCmd(adapter, device, (INTERNAL_CMD_ID)kP2pCmdPeriodic, NULL, 0);
    PPORT_BLOCK port0 = adapter->Ports[0];
    // Port 0 owns the heartbeat timer. It is armed at the end, so the next interval starts when
    // this pass has finished its work.
    if (port0 != NULL) PlatformSetTimer(port0, &port0->Mlme.Timers.Timer[MLME_TIMER_PERIODIC_EXEC], MLME_PERIODIC_INTERVAL_MS);
}

// Works on port 0. The overlapping-BSS scan comes first, so neither the power-state countdown nor
// the run state below holds it back.
void STAMlmePeriodicExec(PADAPTER_BLOCK adapter) {
    PMLME_PERIODIC_CONTEXT p = &adapter->Mlme.Periodic;
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL) return;
    // A 20/40 link's overlapping-BSS scan, on its interval.
    (void)Coex2040PeriodicObssScan(adapter, port, p->PeriodicSeconds);
    if (p->PowerStateCountdownEnabled && p->PowerStateCountdown == 0) return;
    if (ReadNoFence((const volatile LONG*)&adapter->RunState) == 1) return;
    // Firmware queries go out in even seconds, and not during a scan, when the radio may be away
    // from the link's channel.
    if (p->PeriodicSeconds % 2 == 0 && Connected(port) && !AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
        if (!AdapterFlagTest(adapter, ADAPTER_FLAG_FW_OWN_PENDING)) (void)KqCmdQueryLinkQuality(adapter);
        const REGISTRY_PARAMETERS* reg = &adapter->Registry;
        if (reg->DowngradeTxStreamFeatureEnable &&
            (reg->DowngradeTxStreamLowTempEnable || reg->DowngradeTxStreamHighTempEnable)) {
            (void)KqCmdQueryCurrentTemperature(adapter);
        }
    }
    // While grace is left, each pass moves the last beacon time forward as if a beacon had come,
    // which puts off the beacon-loss check, and uses up one unit.
    if (Connected(port) && port->Mlme.Sta.BeaconGrace > 0) {
        WriteULong64Release(&adapter->Recv.LastBeaconTime, p->LastSecondTime);
        port->Mlme.Sta.BeaconGrace--;
    }
}
