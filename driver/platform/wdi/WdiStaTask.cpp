// The station tasks (see WdiStaTask.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiStaTask.h"
#include "Common/FwCmdBuilder.h"
#include "Common/InternalCmd.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/DefaultConfig.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "Common/mlme/PhyMode.h"
#include "os/wdi_connect.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiApAssocTask.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiDatapath.h"

// Runs the host's connect, roam, disconnect and reset tasks for a port. Each entry point passes
// its handler to WdiRunGated, and the handler reads the parsed parameters from the adapter's task
// control block. Connect and roam first copy security, SSID, elements and BSS choice into the
// port's and the adapter's connection state, then call MlmeConnectRequest; a roam leaves its
// present access point before that. DisconnectWaiting marks a disconnect task that still has to be
// completed, and Dot11ResetDeferred a reset whose completion is not given by the reset handler.
// The reset clears the state that the other tasks build up.
#define NDIS_STATUS_INVALID_DATA_VALUE ((NDIS_STATUS)0xC0010015L)
#define NDIS_CONNECTION_SSID_VERSION 0x60027u
#define DISPATCH_STALLS 16000u   // 800 ms of 50 us stalls
#define SAE_TEST_SSID "Wi-Fi-5.2.1"
#define DISASSOC_ROAMING 2u

static const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};
static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static BOOLEAN SameBytes(const UCHAR* a, const UCHAR* b, ULONG n) {
    for (ULONG i = 0; i < n; i++) {
        if (a[i] != b[i]) return FALSE;
    }
    return TRUE;
}

// Gives the connect parameters, which the roam task shares, or NULL when there is no buffer or it
// is shorter than the structure. Callers must test for NULL before they touch a field.
static const WDI_TASK_CONNECT_PARAMETERS* ConnectParams(PADAPTER_BLOCK adapter) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    if (cb->TaskParamBuffer == NULL || cb->TaskParamBufferLength < sizeof(WDI_TASK_CONNECT_PARAMETERS)) return NULL;
    return (const WDI_TASK_CONNECT_PARAMETERS*)cb->TaskParamBuffer;
}

// Replaces what one element slot of the port holds with a private copy of `data`. The old buffer
// is freed first, so `data` must not point into it. NULL data or a zero length just empties the
// slot, and a failed allocation leaves it empty too, never with the old bytes.
NTSTATUS WdiReplacePortElements(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG slot, const UCHAR* data,
                                ULONG length, ULONG tag) {
    PORT_VAR_BUFFER* b = &port->Ie[slot];
    if (b->Buffer != NULL) FreeMemoryWithMetaData(b->Buffer, b->Length);
    // Pointer and length change together: the length is also handed to the free call, so it must
    // match the allocation.
    b->Buffer = NULL;
    b->Length = 0;
    if (data == NULL || length == 0) return STATUS_SUCCESS;
    PUCHAR copy = NULL;
    NTSTATUS status = KQ_ALLOC(adapter, &copy, length, tag);
    if (!NT_SUCCESS(status) || copy == NULL) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: no memory for %u element bytes", (unsigned)port->PortNumber,
                 (unsigned)length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MemoryCopy(copy, data, length);
    b->Buffer = copy;
    b->Length = length;
    return STATUS_SUCCESS;
}

void WdiEmptyPmkidCache(PADAPTER_BLOCK adapter) {
    adapter->Wdi.Conn.PmkidCount = 0;
    MemoryZero(adapter->Wdi.Conn.Pmkid, sizeof(adapter->Wdi.Conn.Pmkid));
}

// The SSID of the port's 36-byte record {length u32, 32 bytes}.
static ULONG RecordSsidLength(PPORT_BLOCK port) {
    const UCHAR* r = port->Wdi.Conn.SsidRecord;
    ULONG length = (ULONG)r[0] | ((ULONG)r[1] << 8) | ((ULONG)r[2] << 16) | ((ULONG)r[3] << 24);
    // The stored record keeps the length as the host gave it, so it is cut here to the 32 bytes of
    // text the record has. A length of 40 reads as 32.
    return length > 32 ? 32 : length;
}

// ---- security and SSID ----------------------------------------------------------------------
static BOOLEAN StationSettable(PPORT_BLOCK port) {
    return port->SubMode < 2 || port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
           port->PortType == PORT_TYPE_P2P_CLIENT;
}

// The setters below test this before StationSettable, because a port can satisfy both: a port of
// type 0 with SubMode 0 counts as a soft AP.
static BOOLEAN SoftApPort(PPORT_BLOCK port) { return port->PortType == 0 || port->PortType == PORT_TYPE_SOFT_AP; }

// Stores the authentication algorithm for a station or Wi-Fi Direct port; soft AP ports keep
// theirs. The default cipher is set again only when the stored value really changes, so repeating
// the same algorithm leaves the ciphers alone.
void WdiSetAuthAlgorithm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG algorithm) {
    if (SoftApPort(port) || !StationSettable(port)) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "port %u keeps its authentication algorithm",
                  (unsigned)port->PortNumber);
        return;
    }
    // The IHV value for SAE is folded into one stored value, so the comparison below works on what
    // the port really keeps.
    ULONG stored = algorithm == DOT11_AUTH_ALGO_IHV_SAE ? DOT11_AUTH_ALGO_SAE_STORED : algorithm;
    if (stored != port->Defaults.AuthAlgorithm) {
        port->Defaults.AuthAlgorithm = stored;
        LXMPSetDefaultCipher(adapter, port);
    }
    if (algorithm == WDI_AUTH_ALGO_WPA3_SAE) {
        // SAE may be left out only when the cache holds a PMKID and reuse is switched on; if
        // either is missing, SaeNeeded becomes 1. The test takes the host's own value, not the
        // folded one.
        port->Wdi.Conn.SaeNeeded = (adapter->Wdi.Conn.PmkidCount != 0 && adapter->Wdi.Conn.SaeReuse) ? 0 : 1;
    }
}

// The wireless mode that withholds HT from `mode` (TKIP and WEP connections).
static UCHAR NonHtMode(UCHAR mode) {
    // Modes up to 4 are returned unchanged. Above that the result stays within the bands of the
    // mode: 10 becomes PHY_11ABG_MIXED, 7 becomes PHY_11G and 8 becomes PHY_11A.
    if (mode <= 4) return mode;
    switch (mode) {
    case 5: case 10: case 11: return PHY_11ABG_MIXED;
    case 6: case 7: return PHY_11G;
    case 8: return PHY_11A;
    default: return PHY_11BG_MIXED;
    }
}

// Sets the PHY mode at once when HostPhy is set; otherwise it queues an internal command whose
// first byte is the mode. In the second case the mode is not yet in force when this returns, and a
// full queue costs only a warning.
static void ApplyPhyMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode) {
    if (port->Wdi.Conn.HostPhy) {
        MlmeInfoSetPhyMode(adapter, port, mode, 0);
        return;
    }
    UCHAR data[4] = {mode, 0, 0, 0};
    NTSTATUS s = KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_SET_PHY_MODE, data, sizeof(data));
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_CONNECT, "PHY mode %u not queued 0x%08x", (unsigned)mode, (unsigned)s);
}

// Sets the pairwise cipher and everything derived from it: the group cipher, the encryption
// status, the transmit path's cipher and, for a station with an SSID, the PHY mode. A soft AP port
// only records the value. The group cipher is provisional, as WdiSetMulticastCipherAlgorithm
// overwrites it in a connect or roam.
void WdiSetUnicastCipherAlgorithm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG cipher) {
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    if (SoftApPort(port)) {
        c->UnicastCipher = cipher;
        // The access point's RSN and WPA elements come with the soft AP.
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "soft AP port %u cipher 0x%x", (unsigned)port->PortNumber,
                  (unsigned)cipher);
        return;
    }
    if (!StationSettable(port)) return;
    // The IHV value for CCMP is treated as cipher 4 from here on, so the switch below needs no
    // case for it.
    if (cipher == DOT11_CIPHER_ALGO_IHV_CCMP) cipher = 4;
    c->UnicastCipher = cipher;
    c->PairwiseCipher = cipher;
    c->GroupCipher = cipher;
    // The connection's configured cipher (the candidate filter and the
    // association take it) and the transmit path's unicast cipher.
    port->Conn.ConfiguredCipher = cipher;
    port->Xmit.UnicastCipher = cipher;
    switch (cipher) {
    case 1: c->EncryptionStatus = 1; break;
    case 2: c->EncryptionStatus = 3; break;
    case 4: c->EncryptionStatus = 4; break;
    case 5: case 0x101: c->EncryptionStatus = 2; break;
    default: c->EncryptionStatus = 0; break;
    }
    // With an empty SSID record, as a port reset leaves it, the cipher is stored but the PHY mode
    // is not touched.
    if (port->PortType != PORT_TYPE_STATION || RecordSsidLength(port) == 0) return;
    // Cipher 2 is caught through its status: it gives EncryptionStatus 3, so HT is withheld and a
    // configured mode 10 goes out as PHY_11ABG_MIXED. Cipher 4 gives status 4 and keeps the
    // configured mode.
    BOOLEAN htAllowed = cipher != 1 && cipher != 5 && cipher != 0x101 && c->EncryptionStatus != 3 &&
                        c->EncryptionStatus != 12;
    UCHAR configured = port->DesiredWirelessMode;
    ApplyPhyMode(adapter, port, htAllowed ? configured : NonHtMode(configured));
}

// Keeps up to six multicast ciphers and derives the group cipher from them. The port has a
// definite group cipher only when the host names exactly one: a list of {4} gives 4, while {4, 2}
// is stored whole but gives 0, as does an empty list.
void WdiSetMulticastCipherAlgorithm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG count, const ULONG* list) {
    KQ_UNUSED(adapter);
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    if (SoftApPort(port)) {
        // A soft AP takes the first cipher however many are listed, and keeps its present one when
        // the list is empty.
        if (count != 0) c->GroupCipher = list[0];
        return;
    }
    if (!StationSettable(port)) return;
    ULONG kept = count < 6 ? count : 6;
    c->MulticastCount = kept;
    for (ULONG i = 0; i < kept; i++) c->Multicast[i] = list[i];
    ULONG group = count == 1 ? list[0] : 0;
    c->GroupCipher = group == DOT11_CIPHER_ALGO_IHV_CCMP ? 4 : group;
    port->Xmit.GroupCipher = c->GroupCipher;
}

// Takes a 36-byte record, a little-endian length followed by 32 bytes of text. The caller must
// supply all 36 bytes, since the record is copied whole whatever its length says.
void WdiSetDesiredSsidList(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* record) {
    KQ_UNUSED(adapter);
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    ULONG length = (ULONG)record[0] | ((ULONG)record[1] << 8) | ((ULONG)record[2] << 16) | ((ULONG)record[3] << 24);
    if (length > 32) length = 32;
    // The record is always kept; the text only where an access point
    // announces it.
    MemoryCopy(c->SsidRecord, record, sizeof(c->SsidRecord));
    if (port->SubMode == PORT_SUBTYPE_AP_BY_OPMODE || port->PortType == PORT_TYPE_SOFT_AP ||
        port->PortType == PORT_TYPE_P2P_GO) {
        c->DesiredSsidLength = (UCHAR)length;
        MemoryCopy(c->DesiredSsid, record + 4, length);
        if (port->SubMode == PORT_SUBTYPE_AP_BY_OPMODE) c->SsidSet = 1;
    }
}

// Steps the connect and the roam share: settings, security, SSID, elements,
// the preferred list and the PMKID cache.
static void ApplyConnectParameters(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_TASK_CONNECT_PARAMETERS* p,
                                   BOOLEAN roam) {
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    adapter->Wdi.Conn.NetworkType = 1;
    c->HostPhy = p->Settings.HostFipsModeEnabled == 1 ? 1 : 0;
    if (!roam) {
        c->RoamTrigger = 0;
        c->RoamValue = 0;
        MemoryZero(c->FtTarget, 6);
    }
    c->SettingsFlag = p->Settings.HiddenNetwork == 1 ? 1 : 0;
    if (p->AuthCount != 0) WdiSetAuthAlgorithm(adapter, port, p->Auth[0]);
    if (p->UnicastCount != 0) WdiSetUnicastCipherAlgorithm(adapter, port, p->Unicast[0]);
    // Called even for an empty list, so that the group cipher comes from this request and not from
    // the unicast cipher set just before.
    WdiSetMulticastCipherAlgorithm(adapter, port, p->MulticastCount, p->Multicast);
    // An absent or overlong SSID leaves the port's earlier record in place.
    if (p->SsidLength != 0 && p->SsidLength <= 32) {
        UCHAR record[36];
        MemoryZero(record, sizeof(record));
        // One byte is enough for the length, as it is at most 32 here; the three upper length
        // bytes stay zero from the clearing above.
        record[0] = (UCHAR)p->SsidLength;
        MemoryCopy(record + 4, p->Ssid, p->SsidLength);
        WdiSetDesiredSsidList(adapter, port, record);
    }
    const WDI_CONNECT_BSS_ENTRY* first = (p->BssCount != 0 && p->Bss != NULL) ? &p->Bss[0] : NULL;
    if ((p->Present & WDI_CONNECT_PRESENT_EXTRA_IES) && p->ExtraIes != NULL) {
        (void)WdiReplacePortElements(adapter, port, WDI_PORT_IE_EXTRA_ASSOC, p->ExtraIes, p->ExtraIesLength,
                                     KQ_TAG_WDI_CONNECT_IE);
        if (first != NULL) MemoryCopy(port->IeAddress, first->Bssid, 6);
    } else {
        // A connect without elements of the host sends none: those of an
        // earlier one (a WPS element, say) must not go out again.
        (void)WdiReplacePortElements(adapter, port, WDI_PORT_IE_EXTRA_ASSOC, NULL, 0, KQ_TAG_WDI_CONNECT_IE);
    }
    if (first != NULL) {
        // An all-zero or broadcast address in the first entry means that any BSS will do, and the
        // addresses of further entries are then not taken as a restriction.
        if (SameBytes(first->Bssid, kZero, 6) || SameBytes(first->Bssid, kBroadcast, 6)) {
            c->AnyBssid = 1;
            c->AllowedBssidCount = 0;
        } else {
            c->AnyBssid = 0;
            // The list is cut to the size of the array; entries beyond it are not allowed BSSIDs.
            ULONG n = p->BssCount < WDI_ALLOWED_BSSIDS ? p->BssCount : WDI_ALLOWED_BSSIDS;
            for (ULONG i = 0; i < n; i++) MemoryCopy(c->AllowedBssids[i], p->Bss[i].Bssid, 6);
            c->AllowedBssidCount = n;
        }
        if (first->Present & WDI_CONNECT_BSS_EXTRA_IES) {
            (void)WdiReplacePortElements(adapter, port, WDI_PORT_IE_FIRST_ENTRY, first->ExtraIes,
                                         first->ExtraIesLength, KQ_TAG_WDI_CONNECT_IE);
        }
        // The PMKID cache from the first eight entries.
        PWDI_ADAPTER_CONNECTION a = &adapter->Wdi.Conn;
        BOOLEAN emptied = FALSE;
        ULONG n = p->BssCount < WDI_PMKID_CACHE_ENTRIES ? p->BssCount : WDI_PMKID_CACHE_ENTRIES;
        for (ULONG i = 0; i < n; i++) {
            if (!(p->Bss[i].Present & WDI_CONNECT_BSS_PMKID)) continue;
            // The old cache is dropped only when the first new PMKID turns up. A request that
            // carries none keeps the earlier entries, subject to the filter below. Since the cache
            // starts empty and at most WDI_PMKID_CACHE_ENTRIES entries are looked at, the store
            // cannot run past its end.
            if (!emptied) {
                WdiEmptyPmkidCache(adapter);
                emptied = TRUE;
            }
            MemoryCopy(a->Pmkid[a->PmkidCount].Bssid, p->Bss[i].Bssid, 6);
            MemoryCopy(a->Pmkid[a->PmkidCount].Pmkid, p->Bss[i].Pmkid, 16);
            a->PmkidCount++;
        }
        // Entries for access points outside the allowed list are removed. With any BSSID allowed
        // there is no list to test against, so all of them stay.
        if (a->PmkidCount != 0 && !c->AnyBssid) {
            for (ULONG i = 0; i < a->PmkidCount;) {
                BOOLEAN allowed = FALSE;
                for (ULONG j = 0; j < c->AllowedBssidCount && !allowed; j++) {
                    allowed = SameBytes(a->Pmkid[i].Bssid, c->AllowedBssids[j], 6);
                }
                if (allowed) {
                    i++;
                    continue;
                }
                // The last entry fills the gap and the index stays put, so the moved entry is
                // tested as well. With A, B, C cached and A, C allowed, B at index 1 is replaced
                // by C, the count drops to 2, and C is then tested at index 1 and kept.
                a->Pmkid[i] = a->Pmkid[a->PmkidCount - 1];
                MemoryZero(&a->Pmkid[a->PmkidCount - 1], sizeof(a->Pmkid[0]));
                a->PmkidCount--;
            }
        }
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "PMKID cache: %u entries", (unsigned)a->PmkidCount);
    } else {
        c->AnyBssid = 1;
        c->AllowedBssidCount = 0;
    }
    port->ConnectFlags[0] = p->Settings.ExcludeUnencrypted;
    port->ConnectFlags[1] = p->Settings.BssTransitionSupported;
}

// The non-HT counterpart of a wireless mode, for a connection the host
// wants without HT.
static UCHAR HostPhyMode(UCHAR mode) {
    // Unlike NonHtMode this names only four modes: PHY_11BGN_MIXED becomes PHY_11BG_MIXED, for
    // example, and every mode not listed becomes PHY_11ABG_MIXED.
    switch (mode) {
    case PHY_11GN_MIXED: return PHY_11G;
    case PHY_11BGN_MIXED: return PHY_11BG_MIXED;
    case PHY_11AN_MIXED: case PHY_11VHT5G_ONLY: return PHY_11A;
    default: return PHY_11ABG_MIXED;
    }
}

// Clears what an earlier connection left behind, applies the host's parameters and asks the MLME
// to connect. The order matters: the fast-transition flags, the SAE test and the PHY mode below
// refine what ApplyConnectParameters has set, and MlmeConnectRequest must come after all of them.
static NDIS_STATUS TaskConnectGated(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    (void)InterlockedExchange(&adapter->Wdi.TaskCb.ConnectIndicated, 0);
    port->Wdi.Conn.ConnectProgress = 0;
    const WDI_TASK_CONNECT_PARAMETERS* p = ConnectParams(adapter);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA_VALUE;
    // A new connection may ask the host to roam "CountForIndRoam" times again.
    port->Mlme.Sta.RoamIndications = 0;
    ApplyConnectParameters(adapter, port, p, FALSE);
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    // A new connection is no fast transition until the host makes it one.
    port->Mlme.FtEnabled = 0;
    port->Conn.FtFlag = 0;
    MemoryZero(port->Conn.FtProgress, sizeof port->Conn.FtProgress);
    c->AuthResponseSeen = 0;
    // The host's first BSS entry with initial-association FT parameters: the
    // first association to that mobility domain is a fast-transition one,
    // with the host's mobility domain element (so the join need not ask).
    if (p->BssCount != 0 && p->Bss != NULL && (p->Bss[0].Present & WDI_CONNECT_BSS_FT_INITIAL) &&
        p->Bss[0].Mde != NULL) {
        NTSTATUS s = WdiReplacePortElements(adapter, port, WDI_PORT_IE_MDE, p->Bss[0].Mde, p->Bss[0].MdeLength,
                                            KQ_TAG_WDI_CONNECT_IE);
        // Fast transition is enabled only once the element is really stored. TaskRoamGated later
        // tests this flag, so without it a roam on this connection does not use fast transition.
        if (NT_SUCCESS(s)) port->Mlme.FtEnabled = 1;
        else DBG_WARN(DBG_COMP_CONNECT, "mobility domain element not kept: 0x%08x", (unsigned)s);
    }
    // Only the first 11 bytes are compared, so a longer SSID that begins with this text matches
    // too; the length test keeps a shorter one from matching.
    c->SaeTestNetwork = (p->SsidLength >= 11 && SameBytes(p->Ssid, (const UCHAR*)SAE_TEST_SSID, 11) &&
                         port->Defaults.AuthAlgorithm == WDI_AUTH_ALGO_WPA3_SAE)
                            ? 1
                            : 0;
    if (c->HostPhy == 1) {
        // The configured mode is saved first, then the mode without HT is applied.
        c->ConfiguredWirelessMode = port->DesiredWirelessMode;
        MlmeInfoSetPhyMode(adapter, port, HostPhyMode(port->DesiredWirelessMode), 0);
    }
    UCHAR rsn = adapter->Wdi.Conn.RsnCapabilities;
    if (p->Settings.MfpEnabled) {
        // With MfpEnabled, bit 0x80 is set and bit 0x40 follows the registry. Starting from 0xC0
        // with the registry bit clear, the result is 0x80.
        rsn |= 0x80;
        if (adapter->Registry.HlkFeatureOptional & 0x40) rsn |= 0x40;
        else rsn &= (UCHAR)~0x40;
    } else {
        rsn &= (UCHAR)~0x80;
    }
    adapter->Wdi.Conn.RsnCapabilities = rsn;
    NDIS_STATUS status = MlmeConnectRequest(adapter, port);
    // Gives back the parser's allocations, so nothing may read the elements through `p` after
    // this. What the connection still needs was copied into the port and the adapter before.
    WdiTlvCleanupTaskConnect((PVOID)p);
    return status;
}

// Decides first whether a roam is needed at all. If so, it leaves the present access point,
// applies the new parameters and connects again. Unlike a connect, it passes roam = TRUE, so the
// roam trigger and FtTarget survive ApplyConnectParameters.
static NDIS_STATUS TaskRoamGated(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    const WDI_TASK_CONNECT_PARAMETERS* p = ConnectParams(adapter);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA_VALUE;
    (void)InterlockedExchange(&adapter->Wdi.TaskCb.RoamIndicated, 0);
    port->Mlme.Sta.RoamIndications = 0;
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    c->RoamTrigger = p->Settings.RoamRequest;
    c->RoamValue = p->Settings.RoamTrigger;
    // RoamAllowed is a one-time permit: it must be 1 and is used up below. Without it the task is
    // completed with success and the connection stays as it is.
    BOOLEAN done = c->RoamAllowed != 1;
    if (!done) {
        c->RoamAllowed = 0;
        // FtTarget is filled by an earlier roam with trigger 1 and value 1. While it is set,
        // another roam with trigger 1 skips the signal comparison and goes ahead.
        BOOLEAN ft = c->RoamTrigger == 1 && !SameBytes(c->FtTarget, kZero, 6);
        if (!ft && p->BssCount == 1 && SameBytes(p->Bss[0].Bssid, port->CurrentBssid, 6)) {
            done = TRUE;
        } else if (!ft && p->BssCount > 1) {
            // -1000 stands for "not seen", well below any real RSSI. With the present access point
            // at -60 and the others at -65 and -70, best is -65 and the station stays; at -70
            // against -60 it roams. A tie stays, and a present access point missing from the list
            // always means a roam.
            LONG current = -1000, best = -1000;
            for (ULONG i = 0; i < p->BssCount; i++) {
                if (SameBytes(p->Bss[i].Bssid, port->CurrentBssid, 6)) current = p->Bss[i].Rssi;
                else if (p->Bss[i].Rssi > best) best = p->Bss[i].Rssi;
            }
            done = current != -1000 && current >= best;
        }
    }
    if (done) {
        WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE, NDIS_STATUS_SUCCESS);
        WdiTlvCleanupTaskConnect((PVOID)p);
        return NDIS_STATUS_SUCCESS;
    }
    WdiEventIndicationDisassociation(adapter, port, port->CurrentBssid, DISASSOC_ROAMING);
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedBssid(port, port->CurrentBssid);
    if (entry == NULL || !(PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED)) {
        WdiTlvCleanupTaskConnect((PVOID)p);
        return STATUS_UNSUCCESSFUL;
    }
    // The disconnect below belongs to the roam, so no disconnect task is marked as waiting for it.
    adapter->Wdi.TaskCb.DisconnectWaiting[port->PortNumber] = 0;
    // The entry is looked up by the old BSSID, channel and SSID, so it must be deleted before
    // ApplyConnectParameters stores the new SSID. Once gone from the scan table, it is no
    // candidate there for the connect below.
    BssTableDeleteEntryEx(&adapter->Mlme.ScanTab, port->CurrentBssid, port->Channel, c->SsidRecord + 4,
                          RecordSsidLength(port));
    // With trigger 1 and value 1 the repository keeps its entry; otherwise the access point is
    // removed there as well.
    if (!(c->RoamTrigger == 1 && c->RoamValue == 1)) {
        BssRepositTableDeleteEntryEx(adapter, port->CurrentBssid, port->Channel, c->SsidRecord + 4,
                                     RecordSsidLength(port));
    }
    ULONG r1 = 0, r2 = 0;
    // DisconnectRequest is called only below DISPATCH_LEVEL; at that level the disconnect goes
    // through the internal command queue instead.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        (void)KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_DISCONNECT, NULL, 0);
        for (ULONG i = 0; i < DISPATCH_STALLS; i++) KeStallExecutionProcessor(50);
    } else {
        (void)DisconnectRequest(adapter, port, &r1, &r2, 0, NULL);
    }
    (void)InterlockedExchange(&adapter->Wdi.TaskCb.RoamIndicated, 0);
    if (c->RoamTrigger == 1 && c->RoamValue == 1 && p->BssCount != 0) MemoryCopy(c->FtTarget, p->Bss[0].Bssid, 6);
    // ApplyConnectParameters overwrites HostPhy from this request's settings. The value chosen at
    // the connect is put back afterwards, so a roam does not change it for good.
    UCHAR hostPhy = c->HostPhy;
    ApplyConnectParameters(adapter, port, p, TRUE);
    c->HostPhy = hostPhy;
    if (c->RoamTrigger == 1 && p->BssCount != 0) {
        const WDI_CONNECT_BSS_ENTRY* e = &p->Bss[0];
        (void)WdiReplacePortElements(adapter, port, WDI_PORT_IE_MDE, e->Mde, e->MdeLength, KQ_TAG_WDI_CONNECT_IE);
        (void)WdiReplacePortElements(adapter, port, WDI_PORT_IE_FTE, e->Fte, e->FteLength, KQ_TAG_WDI_CONNECT_IE);
        static const UCHAR kZero16[16] = {0};
        if (SameBytes(e->PmkR0Name, kZero16, 16)) DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "PMK-R0 name all zero");
        // Unlike the two elements, the name is copied even when it is all zero; that case is only
        // traced.
        MemoryCopy(c->PmkR0Name, e->PmkR0Name, 16);
        c->FtRoam = 1;
        c->FtKey = 1;
        // A fast transition when the host gave both FT elements: FT
        // authentication, then a reassociation.
        if (port->Mlme.FtEnabled && port->Ie[WDI_PORT_IE_MDE].Buffer != NULL && port->Ie[WDI_PORT_IE_FTE].Buffer != NULL) {
            // FtEnabled comes from the connect, so a roam takes this road only on a connection
            // that began with a stored mobility domain element. If either element is missing or
            // could not be stored, the flag stays as it was and the roam goes on.
            port->Conn.FtFlag = 1;
            port->Conn.FtWord = c->RoamValue;
            port->Conn.FtProgress[0] = 1;
            c->AuthResponseSeen = 0;
        }
    }
    NDIS_STATUS status = MlmeConnectRequest(adapter, port);
    WdiTlvCleanupTaskConnect((PVOID)p);
    return status;
}

// Disconnects one peer. A station port goes through DisconnectRequest, an access point's client
// through the disassociation call. DisconnectWaiting is set before either starts, so that a
// completion arriving during the call finds the task waiting.
static NDIS_STATUS TaskDisconnectGated(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    if (cb->TaskParamBuffer == NULL) return STATUS_UNSUCCESSFUL;
    const WDI_TASK_DISCONNECT_PARAMETERS* p = (const WDI_TASK_DISCONNECT_PARAMETERS*)cb->TaskParamBuffer;
    UCHAR peer[6];
    MemoryCopy(peer, p->Parameters.PeerMacAddress.Address, 6);
    USHORT reason = p->Parameters.Dot11ReasonCode;
    // A port number beyond the array uses slot 0, so the index is always in range.
    ULONG number = port->PortNumber < WDI_MAX_PORT_NUMBER ? port->PortNumber : 0;
    // An access point's clients go through the client disassociation.
    BOOLEAN apSide = port->PortType == PORT_TYPE_P2P_GO || port->PortType == PORT_TYPE_SOFT_AP;
    BOOLEAN groupBroadcast = apSide && SameBytes(peer, kBroadcast, 6);
    // A peer that is not in the table leaves nothing to disconnect, so the task is completed at
    // once. The broadcast address has no table entry of its own and is let through on an access
    // point, where it stands for all clients.
    if (MlmeSyncMacTabMatchedBssid(port, peer) == NULL && !groupBroadcast) {
        cb->DisconnectWaiting[number] = 0;
        WdiEventIndicationDisconnectComplete(adapter, port);
        return STATUS_UNSUCCESSFUL;
    }
    cb->DisconnectWaiting[number] = 1;
    port->Wdi.Conn.ConnectionQuality = 0;
    if (apSide) {
        // The client's removal indicates its disassociation, which completes
        // the task; a broadcast (or a client that never associated) finds
        // the task still waiting and completes it here.
        NDIS_STATUS status = NdisWdiSetOidDot11DisassociatePeerRequest(adapter, port, peer, reason);
        if (cb->DisconnectWaiting[number] == 1) WdiEventIndicationDisconnectComplete(adapter, port);
        return status;
    }
    WdiInjectDatapathFrame(adapter, port, port->PortNumber == 0 ? 1 : 0);
    // The record is the peer's address followed by the reason code, low byte first: reason 8 is
    // stored as 08 00.
    UCHAR record[8];
    MemoryCopy(record, peer, 6);
    record[6] = (UCHAR)reason;
    record[7] = (UCHAR)(reason >> 8);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        (void)KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_DISCONNECT, record, sizeof(record));
        for (ULONG i = 0; i < DISPATCH_STALLS; i++) KeStallExecutionProcessor(50);
        return NDIS_STATUS_SUCCESS;
    }
    ULONG r1 = 0, r2 = 0;
    NTSTATUS status = DisconnectRequest(adapter, port, &r1, &r2, 1, record);
    // This status completes the task here. Any other failure only takes back the waiting mark,
    // while success and STATUS_PENDING leave it set, as the completion is still to come.
    if (status == STATUS_INVALID_DEVICE_STATE) {
        cb->DisconnectWaiting[number] = 0;
        WdiEventIndicationDisconnectComplete(adapter, port);
    } else if (!NT_SUCCESS(status) && status != STATUS_PENDING) {
        cb->DisconnectWaiting[number] = 0;
    }
    return status;
}

// The connect, roam and disconnect tasks change what the machines read and
// write: each runs as one machine action.
NDIS_STATUS WdiTaskConnect(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return WdiRunGated(adapter, request, TaskConnectGated);
}

NDIS_STATUS WdiTaskRoam(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return WdiRunGated(adapter, request, TaskRoamGated);
}

NDIS_STATUS WdiTaskDisconnect(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return WdiRunGated(adapter, request, TaskDisconnectGated);
}

// The reset of a soft AP port is small: it empties the PMKID cache, which belongs to the adapter
// and not to this port, and clears two port flags. The machines are not restarted.
NDIS_STATUS NdisWdiDot11ResetApPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter->Wdi.Conn.PmkidCount != 0) WdiEmptyPmkidCache(adapter);
    PortFlagsClear(port, 0x4080u);
    return NDIS_STATUS_SUCCESS;
}

// Returns a station or Wi-Fi Direct port to its state before a connection: SSID, BSS choice, roam
// and fast-transition values, elements and indicated status. The machines are then reset directly
// or, at DISPATCH_LEVEL, through a queued command. `setDefaultMib` is only traced.
NDIS_STATUS NdisWdiMPInfoResetRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR setDefaultMib) {
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    adapter->Wdi.Conn.ResetSeen = 1;
    // The station defaults are reset through the adapter, so this is done for port 0 alone and a
    // reset of another port leaves them untouched.
    if (port->PortNumber == 0) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "station defaults reset (default MIB %u)",
                  (unsigned)setDefaultMib);
        NdisCommonResetStaDefaultSetting(adapter);
    }
    MemoryZero(c->SsidRecord, sizeof(c->SsidRecord));
    c->DesiredSsidLength = 0;
    // The list holds the broadcast address as its one entry and AnyBssid is set, so no earlier
    // choice of access point restricts the next connection.
    c->AllowedBssidCount = 1;
    MemoryCopy(c->AllowedBssids[0], kBroadcast, 6);
    c->AnyBssid = 1;
    // A roam needs this permit, so a roam task that comes before it is granted again completes
    // without roaming.
    c->RoamAllowed = 0;
    c->RoamFlags[0] = 0;
    c->RoamFlags[1] = 0;
    c->ConnectionQuality = 0;
    port->Mlme.Sta.RoamIndications = 0;
    adapter->Wdi.Conn.ConnectionIndicated = 0;
    if (adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->NdisVersion > NDIS_CONNECTION_SSID_VERSION) {
        MemoryZero(adapter->Wdi.Conn.ConnectionSsid, sizeof(adapter->Wdi.Conn.ConnectionSsid));
        adapter->Wdi.Conn.ConnectionSsid[0] = 32;
    }
    Ndis6CommonPortFreeVariableIE(port);
    Ndis6CommonPortFreePrivacyExemptionList(port);
    N6ClearPortConnectFlags(port);
    PlatformIndicateResetAllStatus(adapter, port);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        // Set before the command is queued, so that the command cannot run ahead of the mark.
        // TaskDot11ResetGated reads it to decide whether it completes the task itself.
        c->Dot11ResetDeferred = 1;
        ULONG number = port->PortNumber;
        NTSTATUS s = KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_DOT11_RESET, &number, sizeof(number));
        if (!NT_SUCCESS(s)) {
            // No queued reset will follow, so the mark is taken back and the caller completes the
            // task.
            c->Dot11ResetDeferred = 0;
            DBG_WARN(DBG_COMP_CONNECT, "port reset not queued 0x%08x", (unsigned)s);
        }
    } else {
        NdisCommonInfoResetHandler(port);
    }
    c->RoamTrigger = 0;
    c->RoamValue = 0;
    MemoryZero(c->FtTarget, 6);
    c->FtRoam = 0;
    c->FtKey = 0;
    return NDIS_STATUS_SUCCESS;
}

// Takes over a new MAC address if one is given, resets the port according to its type and
// completes the task unless the reset was deferred.
static NDIS_STATUS TaskDot11ResetGated(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    if (cb->TaskParamBuffer == NULL) return STATUS_UNSUCCESSFUL;
    const WDI_TASK_DOT11_RESET_PARAMETERS* p = (const WDI_TASK_DOT11_RESET_PARAMETERS*)cb->TaskParamBuffer;
    UCHAR setDefaultMib = p->SetDefaultMib;
    if (p->Present & WDI_DOT11_RESET_PRESENT_MAC) {
        // The address is stored before the reset, so the reset already runs with the new one.
        MemoryCopy(port->OwnMacAddress, p->ConfiguredMacAddress.Address, 6);
        NdisCommonPortStateChangeHook(port, 0, 255);
    }
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    if (SoftApPort(port)) {
        result = NdisWdiDot11ResetApPort(adapter, port);
    } else {
        port->Wdi.Conn.ConnectProgress = 0;
        // A join the host gave up on (its connect aborted) ends here.
        MlmeSyncJoinEnd(adapter, port);
        if (port->PortType == PORT_TYPE_STATION && AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
            // The cancel is sent while the scanning flag is still set, because it needs the flag;
            // clearing the flag first would leave the firmware's scan running.
            NTSTATUS s = KqCmdSendAbortScan(adapter);
            if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_CONNECT, "scan cancel at the reset: 0x%08x", (unsigned)s);
            AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING);
        }
        result = NdisWdiMPInfoResetRequest(adapter, port, setDefaultMib);
    }
    // A deferred reset is still in the queue, and completing its task now would tell the host that
    // it is over too early.
    if (!port->Wdi.Conn.Dot11ResetDeferred) {
        WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE, result);
    }
    return result;
}

// The reset cancels a scan and restarts the machines: it runs as one machine
// action, as the connect task does.
NDIS_STATUS WdiTaskDot11Reset(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    return WdiRunGated(adapter, request, TaskDot11ResetGated);
}
