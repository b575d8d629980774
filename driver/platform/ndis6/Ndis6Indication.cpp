// Platform status indications (see Ndis6Indication.h).
#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/mlme/MlmeBuffer.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiScan.h"
#include "platform/wdi/WdiGenerator.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "Common/FwNeighbours.h"
#include "Common/ap/ApMlme.h"
#include "Common/KqEndian.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/PhyInfo.h"
#include "Common/mlme/PhyMode.h"
#include "platform/wdi/WdiDatapath.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pMs.h"
#include "os/wdi_p2p_props.h"

void PlatformIndicateRadioState(PADAPTER_BLOCK adapter, ULONG portNumber, LONG code) {
    if (adapter == NULL) return;
    N6PlatformIndicateRadioState(adapter, portNumber, code);
}

void PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                  CHAR rssi) {
    WdiGeneratorEventIndicateNLODiscovery(adapter, port, frame, length, rssi);
}

// Expects a valid adapter, since its defaults are read for the trace; PlatformIndicateRadioState
// does the null check for its callers.
void N6PlatformIndicateRadioState(PADAPTER_BLOCK adapter, ULONG portNumber, LONG code) {
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "radio state for port %u (caller %d): hardware %u, software %u",
              (unsigned)portNumber, (int)code, (unsigned)adapter->Defaults.HardwareRadioState,
              (unsigned)adapter->Defaults.SoftwareRadioState);
    // The caller's code ends in the trace; the event call gets a fixed 0 in its place.
    WdiEventSetRadioState(adapter, portNumber, 0);
}

// Routes the end of a scan by port type: a station answers the host's scan task, the three Wi-Fi
// Direct types end a discovery, and other types are only traced. The two clear arguments matter on
// the station path alone.
void PlatformIndicateScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status, UCHAR clearFlags,
                                  UCHAR clearToolScan) {
    if (adapter == NULL || port == NULL) {
        DBG_WARN(DBG_COMP_SCAN, "scan complete without %s", adapter == NULL ? "an adapter" : "a port");
        return;
    }
    switch (port->PortType) {
    case PORT_TYPE_STATION:
        N6PlatformIndicateScanComplete(adapter, port, status, clearFlags, clearToolScan);
        // Looked at only after the station's own completion has run. ScanRequested is cleared
        // before the report, so a later scan end does not report the same discover request again.
        if (adapter->Wdi.ScanRequested && WdiIsTaskPending(adapter) &&
            WdiGetPendingTaskCompletionStatus(adapter) == (ULONG)NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE) {
            // A discover request waited for this scan: it is reported to its port.
            adapter->Wdi.ScanRequested = 0;
            // The remainder keeps the stored number inside the Ports array. The slot can still be
            // empty or hold a port that is not Wi-Fi Direct, so both are checked before reporting.
            PPORT_BLOCK report = adapter->Ports[adapter->Wdi.ScanReportPort % KQ_MAX_PORTS];
            if (report != NULL && report->PortType >= PORT_TYPE_P2P_DEVICE) {
                P2pMsIndicateDiscoverComplete(adapter, report);
            }
        }
        break;
    case PORT_TYPE_P2P_DEVICE:
    case PORT_TYPE_P2P_GO:
    case PORT_TYPE_P2P_CLIENT: {
        // The discovery's MLME scan ends: its time-out stops with it, and
        // the Wi-Fi Direct code reports what was found and completes the task.
        // (Only a discover task's scan: a station's scan keeps its mark.)
        if (WdiIsTaskPending(adapter) &&
            WdiGetPendingTaskCompletionStatus(adapter) == (ULONG)NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE &&
            InterlockedExchange8((volatile CHAR*)&adapter->Sync.ScanCompletePending, 0) != 0) {
            // The scan time-out belongs to port 0, whichever port the discovery ran on.
            PPORT_BLOCK p0 = adapter->Ports[0];
            if (p0 != NULL) PlatformCancelTimer(&p0->Mlme.Timers.Timer[MLME_TIMER_SCAN_REQUEST_TIMEOUT], NULL);
        }
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_INFORMATION, "discovery on port %u ends: 0x%08x",
                  (unsigned)port->PortNumber, (unsigned)status);
        // Runs whether or not the pending mark was taken above; the mark decides only about the
        // timer.
        P2pMsIndicateDiscoverComplete(adapter, port);
        break;
    }
    default:
        DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_VERBOSE, "scan complete on port %u of type %u: nothing to report",
                  (unsigned)port->PortNumber, (unsigned)port->PortType);
        break;
    }
}

// A pending task is recognised by the status it will complete with, so a pending connect or
// discover task does not count as a scan.
static BOOLEAN ScanTaskPending(PADAPTER_BLOCK adapter) {
    return WdiIsTaskPending(adapter) &&
           WdiGetPendingTaskCompletionStatus(adapter) == (ULONG)NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE;
}

// Completes the host's scan task by one of two ways: through the pending mark when an MLME scan
// was running, or directly when a scan task is waiting without one. With neither, only the flags
// are touched.
void N6PlatformIndicateScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status, UCHAR clearFlags,
                                    UCHAR clearToolScan) {
    // The flags drop before the host hears of the end, so whatever it starts in answer finds them
    // already clear.
    if (clearFlags) AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN);
    // The machine thread's scan end and the close path may both come here:
    // only the one that takes the pending mark completes the host's task.
    if (InterlockedExchange8((volatile CHAR*)&adapter->Sync.ScanCompletePending, 0) != 0) {
        WdiTaskScanComplete(adapter, port, status);
        PPORT_BLOCK p0 = adapter->Ports[0];
        if (p0 != NULL) {
            BOOLEAN cancelled = FALSE;
            // The time-out guarded the scan that has just ended; left armed, it could still expire
            // after the completion.
            PlatformCancelTimer(&p0->Mlme.Timers.Timer[MLME_TIMER_SCAN_REQUEST_TIMEOUT], &cancelled);
        }
        if (clearToolScan) {
            // The control device's own scan state comes with the control
            // device; nothing of it exists yet.
            DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_VERBOSE, "no control-device scan to reset");
        }
    } else if (ScanTaskPending(adapter)) {
        // A scan task that no MLME scan answers (none was started, or it
        // already ended) would wait for ever: it ends here too.
        WdiTaskScanComplete(adapter, port, status);
    }
}

// ---- connection milestones ----------------------------------------------------------------
#define MASK_AFTER_CONNECTION_START 10u
// MilestoneLeave stores one of these masks, and MilestoneEnter ANDs it with the next milestone, so
// a mask lists what may follow. As bits, 10 is 8+2, 42 is 32+8+2, 81 is 64+16+1 and 17 is 16+1,
// while 4 is a single bit: after an association start just one milestone bit is accepted.
#define MASK_AFTER_ASSOCIATION_START 4u
#define MASK_AFTER_ASSOCIATION_COMPLETION 42u
#define MASK_AFTER_CONNECTION_COMPLETION 81u
#define MASK_AFTER_DISASSOCIATION 17u
#define MASK_AFTER_RESET 81u
// PlatformIndicateResetAllStatus passes codes from 900 up with its own milestones. MilestoneEnter
// lets these through while a reset runs and drops lower ones, so an ordinary caller must stay
// below 900.
#define RESET_CODE_FIRST 900u
// Marks the history entry that a reset leaves on each port; it is not passed to MilestoneEnter.
#define RESET_HISTORY_CODE 39321u
#define CONNECTION_COMPLETE_TIMEOUT_MS 9000u
#define BSS_TYPE_INFRASTRUCTURE 1u

// Writes a snapshot of the port's milestone state into a ring that keeps the latest entries. It
// must run before the state is changed further, because the fields are copied as they stand now.
static void HistoryAdd(PPORT_BLOCK port, ULONG code) {
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    WDI_INDICATION_HISTORY_ENTRY* e = &c->History[c->HistoryIndex % WDI_INDICATION_HISTORY];
    e->IndicationState = c->IndicationState;
    e->AllowedIndications = c->AllowedIndications;
    e->Code = code;
    e->ResetActive = c->IndicationResetActive;
    e->ConnectionStarted = c->ConnectionStarted;
    e->AssociationStarted = c->AssociationStarted;
    e->Passed = (c->AllowedIndications & c->IndicationState) != 0;
    // The index is wrapped as it is stored, so after the last slot it returns to 0 and the oldest
    // entry is overwritten.
    c->HistoryIndex = (UCHAR)(((c->HistoryIndex + 1) & 0xFF) % WDI_INDICATION_HISTORY);
}

// The common guard: TRUE when the milestone may run (busy is then set).
static BOOLEAN MilestoneEnter(PPORT_BLOCK port, ULONG milestone, BOOLEAN extra, ULONG code) {
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    // Set before the checks, so even a refused milestone is remembered here.
    // PlatformIndicateResetAllStatus chooses what to complete by this field.
    c->IndicationState = milestone;
    if (c->IndicationResetActive && code < RESET_CODE_FIRST) {
        DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_VERBOSE, "port %u milestone 0x%x dropped during the reset",
                  (unsigned)port->PortNumber, (unsigned)milestone);
        return FALSE;
    }
    // Three things refuse a milestone: the mask left by the previous one does not hold it, another
    // is still between enter and leave, or the caller's own condition failed. A refusal leaves
    // IndicationBusy alone, so a caller that gets FALSE must return without calling
    // MilestoneLeave.
    if ((c->AllowedIndications & milestone) == 0 || c->IndicationBusy || !extra) {
        DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_VERBOSE, "port %u milestone 0x%x out of order (allowed 0x%x, code %u)",
                  (unsigned)port->PortNumber, (unsigned)milestone, (unsigned)c->AllowedIndications, (unsigned)code);
        return FALSE;
    }
    c->IndicationBusy = 1;
    HistoryAdd(port, code);
    return TRUE;
}

// Ends what a successful MilestoneEnter began. A path that skipped it would leave IndicationBusy
// set, and the port's later milestones would be refused.
static void MilestoneLeave(PPORT_BLOCK port, ULONG mask) {
    port->Wdi.Conn.IndicationBusy = 0;
    port->Wdi.Conn.AllowedIndications = mask;
}

void PlatformIndicateConnectionStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG bssType, const UCHAR* bssid,
                                     const UCHAR* ssid, ULONG flags, ULONG code) {
    KQ_UNUSED(bssid);
    KQ_UNUSED(ssid);
    KQ_UNUSED(flags);
    if (adapter == NULL || port == NULL) return;
    PWDI_ADAPTER_CONNECTION a = &adapter->Wdi.Conn;
    // A start is accepted only while ConnectionPending is 1, and it uses that mark up, so a second
    // start needs a new pending connection. ConnectionStarted, set below, is what later lets the
    // completion through.
    if (!MilestoneEnter(port, WDI_MILESTONE_CONNECTION_START, a->ConnectionPending == 1, code)) return;
    a->Connecting = 1;
    a->ConnectionPending = 0;
    port->Wdi.Conn.ConnectionStarted = 1;
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_START], &cancelled);
    // The completion timer is stopped before it is armed again, so the 9000 ms count from this
    // start and not from an earlier one.
    PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE], &cancelled);
    PlatformSetTimer(port, &port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE], CONNECTION_COMPLETE_TIMEOUT_MS);
    N6PlatformIndicateConnectionStart(adapter, port, bssType);
    MilestoneLeave(port, MASK_AFTER_CONNECTION_START);
}

void N6PlatformIndicateConnectionStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG bssType) {
    KQ_UNUSED(adapter);
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "port %u connection start (BSS type %u)",
              port != NULL ? (unsigned)port->PortNumber : 0u, (unsigned)bssType);
}

// Does nothing for an infrastructure network or when the flag is 1. Otherwise the network is ad
// hoc, and its association start stands in for a whole connection the first time and for a roam
// after that.
static void N6PlatformIndicateAssociationStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG flag) {
    PWDI_ADAPTER_CONNECTION a = &adapter->Wdi.Conn;
    if (a->NetworkType == BSS_TYPE_INFRASTRUCTURE || flag == 1) return;
    // An ad hoc network: connected at its first association start.
    if (!a->ConnectionIndicated) {
        // The association start around this call still holds IndicationBusy, and the nested start
        // and completion would be refused by it. It is lowered for the two of them and raised
        // again afterwards, because the outer milestone has not been left yet.
        port->Wdi.Conn.IndicationBusy = 0;
        PlatformIndicateConnectionStart(adapter, port, a->NetworkType, NULL, NULL, 0, 0);
        (void)PlatformIndicateConnectionCompletion(adapter, port, 0, 0);
        a->ConnectionIndicated = 1;
        port->Wdi.Conn.IndicationBusy = 1;
    } else {
        // ConnectionIndicated is already set, so further association starts are treated as a roam:
        // a start followed at once by its completion.
        PlatformIndicateAdhocRoamingStart(adapter, port, NULL, NULL);
        PlatformIndicateRoamingCompletion(adapter, port, 0);
    }
}

void PlatformIndicateAssociationStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, ULONG flag,
                                      ULONG code) {
    if (adapter == NULL || port == NULL) return;
    if (!MilestoneEnter(port, WDI_MILESTONE_ASSOCIATION_START, TRUE, code)) return;
    // The access point being associated with: the port takes its BSSID only
    // at link up, the association result names it before.
    if (bssid != NULL) MemoryCopy(adapter->Wdi.Conn.CurrentBssid, bssid, 6);
    N6PlatformIndicateAssociationStart(adapter, port, flag);
    // PlatformIndicateAssociationCompletion demands this mark and clears it, so one accepted start
    // yields at most one association result.
    port->Wdi.Conn.AssociationStarted = 1;
    MilestoneLeave(port, MASK_AFTER_ASSOCIATION_START);
}

// Gives the datapath's peer number for the port: 1 on port 0, the group owner's index on a client,
// otherwise 0. It is asked at association to add the peer and at disassociation to delete it, so
// GroupWlanIndex must not change in between, or a different peer would be deleted.
static UCHAR DatapathPeerId(PPORT_BLOCK port) {
    if (port->PortNumber == 0) return 1;
    // A Wi-Fi Direct client's group owner has its own WLAN index.
    if (port->PortType == PORT_TYPE_P2P_CLIENT) return port->GroupWlanIndex;
    return 0;
}

// Fills an association result and hands it to the WDI generator. The record starts zeroed, so a
// failed association reports zero ciphers, authorization and band, yet still carries the BSSID,
// the PHY type and whatever frames were kept.
static NDIS_STATUS N6PlatformIndicateAssociationCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port,
                                                           ULONG dot11Status) {
    PWDI_ADAPTER_CONNECTION a = &adapter->Wdi.Conn;
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    WDI_ASSOCIATION_RESULT_RECORD r;
    MemoryZero(&r, sizeof(r));
    r.AssocStatus = WdiEventAssocStatusFromDot11(dot11Status);
    static const UCHAR kNone[6] = {0, 0, 0, 0, 0, 0};
    // The BSSID kept at the association start is preferred. If it is all zeros none was kept, and
    // the port's own is used.
    const UCHAR* bssid = MemoryEqual(a->CurrentBssid, kNone, 6) ? port->CurrentBssid : a->CurrentBssid;
    MemoryCopy(r.Bssid, bssid, 6);
    if (r.AssocStatus == 0) {
        UCHAR peer = DatapathPeerId(port);
        // The peer is added before a frame is injected for it, and both happen before the host
        // receives the result.
        WdiAddDatapathPeer(adapter, port, peer, bssid);
        WdiInjectDatapathFrame(adapter, port, peer);
        r.AuthAlgorithm = port->Defaults.AuthAlgorithm;
        r.UnicastCipher = c->UnicastCipher;
        r.MulticastDataCipher = c->GroupCipher;
        // The management cipher is set only when three conditions meet: the NDIS version, bit 0x40
        // in the RSN capabilities, and key management mode 4. The version word has the major
        // number above the low 16 bits: 0x6001D is 6.29, so the test passes from 6.30 (0x6001E)
        // on.
        BOOLEAN bip = adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->NdisVersion > 0x6001Du &&
                      (a->RsnCapabilities & 0x40) != 0 && c->KeyManagementMode == 4;
        r.MulticastMgmtCipher = bip ? 6u : 0u;
        r.PortAuthorized = c->OpenSystemFlags == 0xFF ? 1 : 0;
        r.DsInfo = 3;
        // Channels up to 14 give band 1 and higher ones band 2: channel 11 gives 1, channel 36
        // gives 2.
        r.BandId = port->Channel < 15 ? 1u : 2u;
    }
    // The kept frame begins with the 24-byte 802.11 management header, which the result leaves
    // out: a 100-byte request is reported as 76 bytes from offset 24. A frame of 24 bytes or fewer
    // has nothing behind the header, and a length beyond the buffer is not believed; both leave
    // the field empty.
    if (a->AssocRequestLength > 24 && a->AssocRequestLength <= sizeof(a->AssocRequest)) {
        r.AssocRequest = a->AssocRequest + 24;
        r.AssocRequestLength = a->AssocRequestLength - 24u;
    }
    if (a->AssocResponseLength > 24 && a->AssocResponseLength <= sizeof(a->AssocResponse)) {
        r.AssocResponse = a->AssocResponse + 24;
        r.AssocResponseLength = a->AssocResponseLength - 24u;
    }
    // Unlike the two association frames, the beacon is passed from its first byte, and its length
    // is not cleared afterwards.
    if (a->BeaconLength != 0 && a->BeaconLength <= sizeof(a->Beacon)) {
        r.BeaconProbe = a->Beacon;
        r.BeaconProbeLength = a->BeaconLength;
    }
    r.PhyType = a->CurrentPhyType;
    WdiGeneratorAssociationResult(adapter, port, &r);
    // The record points into the adapter's own buffers, so the lengths are cleared only after the
    // generator call. Clearing them keeps these frames out of the next association's result.
    a->AssocRequestLength = 0;
    a->AssocResponseLength = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PlatformIndicateAssociationCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG dot11Status,
                                                  ULONG code) {
    if (adapter == NULL || port == NULL) return NDIS_STATUS_SUCCESS;
    if (!MilestoneEnter(port, WDI_MILESTONE_ASSOCIATION_COMPLETION, port->Wdi.Conn.AssociationStarted == 1, code)) {
        // A refused milestone also returns success, so the caller cannot tell a dropped result
        // from a delivered one.
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS status = N6PlatformIndicateAssociationCompletion(adapter, port, dot11Status);
    port->Wdi.Conn.AssociationStarted = 0;
    MilestoneLeave(port, MASK_AFTER_ASSOCIATION_COMPLETION);
    return status;
}

// Ends the host's task that was waiting for this connection. The pending OID tells a roam from a
// connect, since each has its own completion indication; with neither pending, nothing is sent.
static NDIS_STATUS N6PlatformIndicateConnectionCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, LONG status) {
    if (WdiIsTaskPending(adapter) && adapter->Wdi.TaskCb.PendingOid == OID_WDI_TASK_ROAM) {
        port->Wdi.Conn.LowLinkQualityCount = 0;
        WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE,
                                    status == 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    } else if (WdiIsTaskPending(adapter) && adapter->Wdi.TaskCb.PendingOid == OID_WDI_TASK_CONNECT) {
        // A connect succeeds for zero and negative values, a roam only for zero: -1 completes a
        // connect as success but a roam as unsuccessful. The 6 that the reset passes fails both.
        WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE,
                                    status <= 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    } else {
        DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "connection completion %d with no connect task pending",
                  (int)status);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PlatformIndicateConnectionCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, LONG status, ULONG code) {
    if (adapter == NULL || port == NULL) return NDIS_STATUS_SUCCESS;
    if (!MilestoneEnter(port, WDI_MILESTONE_CONNECTION_COMPLETION, port->Wdi.Conn.ConnectionStarted == 1, code)) {
        return NDIS_STATUS_SUCCESS;
    }
    BOOLEAN cancelled = FALSE;
    // Stops the timer armed at the connection start, as the connection now has its outcome.
    PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE], &cancelled);
    adapter->Wdi.Conn.Connecting = 0;
    port->Wdi.Conn.ConnectionStarted = 0;
    MilestoneLeave(port, MASK_AFTER_CONNECTION_COMPLETION);
    // The host's next task (a disconnect, say) may come the moment the
    // connect completes: the milestone is left before it is told.
    return N6PlatformIndicateConnectionCompletion(adapter, port, status);
}

void PlatformIndicateDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, ULONG reason,
                                    ULONG code) {
    if (adapter == NULL || port == NULL || bssid == NULL) return;
    if (!MilestoneEnter(port, WDI_MILESTONE_DISASSOCIATION, TRUE, code)) return;
    // The datapath peer goes even when the host is not told below: while roaming, only the
    // indication is held back. Either of the two roam flags is enough to hold it.
    WdiDeleteDatapathPeer(adapter, port, DatapathPeerId(port));
    ULONG wdiReason = WdiEventAssocStatusFromDot11(reason);
    if (port->Wdi.Conn.RoamFlags[0] == 0 && port->Wdi.Conn.RoamFlags[1] == 0) {
        WdiEventIndicationDisassociation(adapter, port, bssid, wdiReason);
    } else {
        DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "port %u disassociation kept from the host while roaming",
                  (unsigned)port->PortNumber);
    }
    MilestoneLeave(port, MASK_AFTER_DISASSOCIATION);
}

// Opens a port for its first milestone. Until then the mask is 0 and MilestoneEnter refuses
// everything. The masks stored afterwards are all nonzero, so calling this again on a running port
// changes nothing.
void PlatformIndicationsStartPort(PPORT_BLOCK port) {
    if (port == NULL || port->Wdi.Conn.AllowedIndications != 0) return;
    port->Wdi.Conn.IndicationState = WDI_MILESTONE_RESET;
    port->Wdi.Conn.AllowedIndications = MASK_AFTER_RESET;
}

// Closes whatever the port still has open towards the host, then returns the ports to their
// starting state. The last milestone attempted decides which completions are owed, and they are
// sent through the normal functions with failure values.
void PlatformIndicateResetAllStatus(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    if (c->IndicationResetActive) {
        DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_VERBOSE, "port %u reset already running", (unsigned)port->PortNumber);
        return;
    }
    // From here ordinary milestones are refused, and only the calls below, with codes from 900 up,
    // get through. The flag also stops a second reset of the same port from nesting.
    c->IndicationResetActive = 1;
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_START], &cancelled);
    PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE], &cancelled);
    switch (c->IndicationState) {
    case WDI_MILESTONE_CONNECTION_START:
        (void)PlatformIndicateConnectionCompletion(adapter, port, 6, 900);
        break;
    // The association result goes out first, because the roam or connection that contains it can
    // only be finished afterwards.
    case WDI_MILESTONE_ASSOCIATION_START:
        (void)PlatformIndicateAssociationCompletion(adapter, port, 2, 901);
        if (c->RoamFlags[0]) {
            PlatformIndicateRoamingCompletion(adapter, port, 6);
        } else if (c->ConnectionStarted == 1) {
            (void)PlatformIndicateConnectionCompletion(adapter, port, 6, 902);
        }
        break;
    // The association result has already been given, so only the surrounding connection or roam is
    // left to end.
    case WDI_MILESTONE_ASSOCIATION_COMPLETION:
        if (c->ConnectionStarted == 1) {
            (void)PlatformIndicateConnectionCompletion(adapter, port, 6, 904);
        } else if (c->RoamFlags[0] == 1) {
            PlatformIndicateRoamingCompletion(adapter, port, 6);
        }
        break;
    default:
        // A connection was requested but never started. The completion is refused unless
        // ConnectionStarted is 1, so a start is made first and failed at once.
        if (adapter->Wdi.Conn.ConnectionPending == 1) {
            PlatformIndicateConnectionStart(adapter, port, adapter->Wdi.Conn.NetworkType, NULL, NULL, 0, 908);
            (void)PlatformIndicateConnectionCompletion(adapter, port, 6, 909);
        }
        break;
    }
    // Goes over the adapter's ports, not just the one passed in: each existing port gets the reset
    // milestone and mask, with a history entry to show it.
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL) continue;
        p->Wdi.Conn.IndicationState = WDI_MILESTONE_RESET;
        p->Wdi.Conn.AllowedIndications = MASK_AFTER_RESET;
        HistoryAdd(p, RESET_HISTORY_CODE);
    }
    adapter->Wdi.Conn.Connecting = 0;
    // Lowered last, so ordinary milestones are let in again only once the new masks are in place.
    c->IndicationResetActive = 0;
}

void PlatformIndicateRoamingStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "roaming start on port %u",
              port != NULL ? (unsigned)port->PortNumber : 0u);
}

// Only traces and changes no state. A pending roam task is completed by
// N6PlatformIndicateConnectionCompletion, not here.
void PlatformIndicateRoamingCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status) {
    KQ_UNUSED(adapter);
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "roaming completion on port %u: %u",
              port != NULL ? (unsigned)port->PortNumber : 0u, (unsigned)status);
}

void PlatformIndicateAdhocRoamingStart(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, const UCHAR* ssid) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(bssid);
    KQ_UNUSED(ssid);
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "ad hoc roaming start on port %u",
              port != NULL ? (unsigned)port->PortNumber : 0u);
}

void PlatformIndicateDot11Status(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status, const VOID* buffer,
                                 ULONG length) {
    N6PlatformIndicateDot11Status(adapter, port, status, buffer, length);
}

void N6PlatformIndicateDot11Status(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status, const VOID* buffer,
                                   ULONG length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(buffer);
    // The host hears only the WDI indications: a native status stops here.
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_VERBOSE, "802.11 status 0x%08x (%u bytes)", (unsigned)status, (unsigned)length);
}

// Only traces; the frame of a discovery reaches the host through PlatformIndicateNLODiscovery.
void N6PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "network-list offload discovery on port %u (not indicated)",
              port != NULL ? (unsigned)port->PortNumber : 0u);
}

// Handles one access-point status, a peer's disassociation, and only traces the rest. It does not
// pass through MilestoneEnter, so neither the mask nor the busy mark can hold it back.
void PlatformIndicateAPStatus(PADAPTER_BLOCK adapter, ULONG portNumber, ULONG status, const VOID* record,
                              ULONG length, ULONG code) {
    // A null adapter, a number outside the array and an empty slot all end up as NULL and share
    // the one check below.
    PPORT_BLOCK port = adapter != NULL && portNumber < KQ_MAX_PORTS ? adapter->Ports[portNumber] : NULL;
    if (port == NULL) {
        DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "access-point status 0x%08x for missing port %u",
                  (unsigned)status, (unsigned)portNumber);
        return;
    }
    port->Wdi.Conn.IndicationState = WDI_MILESTONE_RESET;
    if (status != AP_STATUS_PEER_DISASSOCIATED) {
        DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "port %u access-point status 0x%08x (%u bytes)",
                  (unsigned)portNumber, (unsigned)status, (unsigned)length);
        return;
    }
    const UCHAR* r = (const UCHAR*)record;
    // The last field read is a 32-bit little-endian value at offset 12, which ends at byte 15, so
    // 16 bytes is the least a record can have. Bytes 08 00 00 00 there are passed on as 8.
    if (r == NULL || length < 16) {
        DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_ERROR, "port %u disassociation record of %u bytes dropped",
                  (unsigned)portNumber, (unsigned)length);
        return;
    }
    HistoryAdd(port, code);
    APPlatformIndicateDisassociationStatus(adapter, port, r + 4, GetLe32(r + 12));
}

void N6PlatformIndicateMediaConnect(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "media connect on port %u",
              port != NULL ? (unsigned)port->PortNumber : 0u);
}

void PlatformIndicateMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR keyIndex,
                                BOOLEAN group) {
    if (adapter == NULL || port == NULL || address == NULL) return;
    DBG_INFO(DBG_COMP_WDI, "MIC failure on port %u, key %u, %s", (unsigned)port->PortNumber, (unsigned)keyIndex,
             group ? "group" : "pairwise");
    // Not a milestone: it is sent whatever the connection state, even during a reset.
    WdiEventIndicateMICFailure(adapter, port, address, keyIndex, group ? 1 : 0);
}

// ---- link quality and speed ---------------------------------------------------------------
UCHAR PlatformIndicateLinkQuality(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    return N6PlatformIndicateLinkQuality(adapter, port);
}

// Turns the chain signal strengths into a link quality and returns TRUE only when its level
// differs from that of the stored one.
UCHAR N6PlatformIndicateLinkQuality(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return FALSE;
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    LONG rssi = 0;
    // With a nonzero SubMode the signal strength stays 0, and the quality is worked out from that.
    if (port->SubMode == 0) {
        // The chain count is the high four bits of the low byte: 0x33 gives 3 and 0x22 gives 2.
        // Any other count falls back to chain 0 alone.
        ULONG chains = (adapter->Defaults.AntennaConfig >> 4) & 0x0F;
        if (chains == 3) {
            // Division drops the fraction towards zero: -50, -51 and -54 add up to -155 and give
            // -51. The two-chain shift below rounds down instead.
            rssi = ((LONG)c->ChainRssi[0] + c->ChainRssi[1] + c->ChainRssi[2]) / 3;
        } else if (chains == 2) {
            rssi = ((LONG)c->ChainRssi[0] + c->ChainRssi[1]) >> 1;   // arithmetic: -123 gives -62
        } else {
            rssi = c->ChainRssi[0];
        }
    }
    ULONG quality = MlmeInfoGetLinkQuality(adapter, (CHAR)rssi);
    // Levels are compared, not raw values. While the quality moves within one level, the stored
    // value stays as it was, and N6PlatformIndicatePeriodicLinkSpeed goes on reading that older
    // number.
    if (MlmeInfoGetLinkQualityLevel(quality) != MlmeInfoGetLinkQualityLevel(c->LastLinkQuality)) {
        c->LastLinkQuality = (UCHAR)quality;
        port->Phy.LinkQuality = (UCHAR)quality;   // what the link speed judges by
        return TRUE;
    }
    return FALSE;
}

UCHAR PlatformIndicateLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR linkUp) {
    return linkUp ? N6PlatformIndicateNewLinkSpeedLinkUp(adapter, port)
                  : N6PlatformIndicatePeriodicLinkSpeed(adapter, port);
}

// Replaces the port's link speed with `speed`: TRUE when it changed.
static UCHAR StoreLinkSpeed(PPORT_BLOCK port, ULONG64 speed) {
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    if (speed == c->LinkSpeed) return FALSE;
    c->LinkSpeed = speed;
    return TRUE;
}

// The rate word the link sends data with (the rate update of the link up
// wrote it from what both sides share), not the configured one, is what
// both link speeds judge by.
UCHAR N6PlatformIndicateNewLinkSpeedLinkUp(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return FALSE;
    ULONG64 speed = MlmeInfoQueryLinkSpeed(adapter, port, port->Phy.DataRate);
    // Channel 14 restricted to 802.11b cannot go faster than 11 Mbit/s, so the queried speed is
    // replaced.
    if (port->Channel == 14 && port->Cfg.Ch14BOnly) speed = 11000000ull;
    return StoreLinkSpeed(port, speed);
}

UCHAR N6PlatformIndicatePeriodicLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return FALSE;
    const WDI_PORT_CONNECTION* c = &port->Wdi.Conn;
    ULONG64 speed = 0;
    if (c->LastLinkQuality > adapter->Registry.SignalStrengthThreshold) {
        // Above the threshold the speed is queried only if all three conditions hold; otherwise it
        // stays 0, and that 0 is what gets stored.
        if (adapter->Registry.LinkSpeedStatus == 0 && port->SubMode == 0 && adapter->Registry.NetworkType == 1) {
            speed = MlmeInfoQueryLinkSpeed(adapter, port, port->Phy.DataRate);
        }
    } else {
        // At or below the threshold the firmware's rate is used, counted in steps of 500 kbit/s:
        // 108 gives 54000000. The cast makes the multiplication 64 bits wide.
        speed = (ULONG64)c->FwTxRate * 500000ull;
    }
    // Both speed functions store into the same field, so TRUE here means a change from whichever
    // of them wrote last.
    return StoreLinkSpeed(port, speed);
}
