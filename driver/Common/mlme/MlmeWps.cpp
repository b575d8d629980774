// Wi-Fi Protected Setup on the station (see MlmeWps.h).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeWps.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/Mlme.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/Wdi.h"

namespace {

// Compared with the four bytes after the element ID and length byte, so the type byte 04 has to
// match as well as the three OUI bytes.
constexpr UCHAR kWpsOui[4] = {0x00, 0x50, 0xF2, 0x04};
constexpr UCHAR kWfaVendor[3] = {0x00, 0x37, 0x2A};
constexpr USHORT kAttrDevicePasswordId = 0x1012;
constexpr USHORT kAttrModelName = 0x1023;
constexpr USHORT kAttrModelNumber = 0x1024;
constexpr USHORT kAttrRequestType = 0x103A;
constexpr USHORT kAttrSelectedRegistrar = 0x1041;
constexpr USHORT kAttrWpsState = 0x1044;
constexpr USHORT kAttrUuidE = 0x1047;
constexpr USHORT kAttrVendorExtension = 0x1049;
constexpr USHORT kAttrVersion = 0x104A;
constexpr USHORT kAttrTestbed = 0x10FE;
// IDs of the subelements inside the vendor extension. These carry a one-byte ID and a one-byte
// length, unlike the attributes around them, which use two big-endian bytes for each.
constexpr UCHAR kSubVersion2 = 0;
constexpr UCHAR kSubAuthorizedMacs = 1;
constexpr ULONG kAuthorizedMacsMax = 30;   // five addresses
constexpr ULONG kElementHeader = 6;        // DD, length, 00 50 F2 04

// What one WPS attribute area says.
struct WpsArea {
    BOOLEAN Present;
    UCHAR Version2;                 // 0 when absent
    BOOLEAN HavePasswordId;
    USHORT PasswordId;
    BOOLEAN SelectedRegistrarPresent;
    UCHAR SelectedRegistrar;
    BOOLEAN UuidPresent;
    UCHAR Uuid[WSC_UUID_LEN];
    UCHAR AuthorizedMacs[kAuthorizedMacsMax];
    // Bytes used in AuthorizedMacs, not a count of addresses; it need not be a multiple of 6.
    ULONG AuthorizedMacsLength;
    BOOLEAN ModelNameMatch;
    BOOLEAN ModelNumberMatch;
    BOOLEAN StateConfigured;
};

// Attribute types and lengths are big-endian: the bytes 10 4A give 0x104A.
USHORT Be16(const UCHAR* p) { return (USHORT)((p[0] << 8) | p[1]); }

// `ie` is the stored WPS block: a whole element, possibly followed by the
// attributes of further WPS elements.
void ReadArea(const UCHAR* ie, ULONG len, WpsArea* a) {
    MemoryZero(a, sizeof *a);
    if (ie == NULL || len < kElementHeader || ie[0] != 221 || !MemoryEqual(ie + 2, kWpsOui, 4)) return;
    a->Present = TRUE;
    ULONG at = kElementHeader;
    // `at` never exceeds `len`, so the unsigned subtraction cannot wrap: it starts at 6 with `len`
    // at least 6, and it moves on by 4 + alen only after the check below has shown that this many
    // bytes remain.
    while (len - at >= 4) {
        USHORT type = Be16(ie + at);
        ULONG alen = Be16(ie + at + 2);
        if (len - at - 4 < alen) break;
        const UCHAR* v = ie + at + 4;
        switch (type) {
        case kAttrDevicePasswordId:
            if (alen == 2) {
                a->HavePasswordId = TRUE;
                a->PasswordId = Be16(v);
            }
            break;
        case kAttrSelectedRegistrar:
            if (alen >= 1) {
                a->SelectedRegistrarPresent = TRUE;
                a->SelectedRegistrar = v[0];
            }
            break;
        case kAttrUuidE:
            if (alen == WSC_UUID_LEN) {
                a->UuidPresent = TRUE;
                MemoryCopy(a->Uuid, v, WSC_UUID_LEN);
            }
            break;
        case kAttrModelName:
            a->ModelNameMatch = alen == 9 && MemoryEqual(v, "ARV4525PW", 9);
            break;
        case kAttrModelNumber:
            a->ModelNumberMatch = alen == 8 && (MemoryEqual(v, "1.04.000", 8) || MemoryEqual(v, "1.04.001", 8));
            break;
        case kAttrWpsState:
            a->StateConfigured = alen >= 1 && v[0] == 2;
            break;
        case kAttrVendorExtension:
            if (alen >= 3 && MemoryEqual(v, kWfaVendor, 3)) {
                ULONG s = 3;
                // The same bounds rule one level down: `s` starts after the three vendor bytes and
                // stays within `alen`. With alen 6 and the bytes 00 37 2A 00 01 20, s is 3, the
                // subelement length 1 fits the one byte left, Version2 becomes 0x20 and s ends at
                // 6.
                while (alen - s >= 2 && alen - s - 2 >= v[s + 1]) {
                    UCHAR id = v[s], slen = v[s + 1];
                    if (id == kSubVersion2 && slen >= 1) a->Version2 = v[s + 2];
                    if (id == kSubAuthorizedMacs) {
                        // Caps the copy at the size of the array; addresses beyond the fifth are
                        // dropped.
                        ULONG n = slen > kAuthorizedMacsMax ? kAuthorizedMacsMax : slen;
                        MemoryCopy(a->AuthorizedMacs, v + s + 2, n);
                        a->AuthorizedMacsLength = n;
                    }
                    s += 2u + slen;
                }
            }
            break;
        default:
            break;
        }
        at += 4 + alen;
    }
}

// An area without the version 2 subelement counts as version 1, so callers need not handle 0.
UCHAR VersionOf(const WpsArea& a) { return a.Version2 != 0 ? a.Version2 : WSC_VERSION_1; }

// Password ID 4 is required. Version 1 then qualifies at once, while version 2 or later must also
// carry the selected registrar attribute; a version between the two constants does not qualify.
BOOLEAN PbcQualifies(const WpsArea& a) {
    if (!a.Present || !a.HavePasswordId || a.PasswordId != 4) return FALSE;
    UCHAR v = VersionOf(a);
    return v <= WSC_VERSION_1 || (v >= WSC_VERSION_2 && a.SelectedRegistrarPresent);
}

// Password ID 0, 1 or 5 is required, and for version 1 that is enough. For a later version the
// port must be in ConfigMode 1, the registrar must be marked as selected, and the port's own
// address must be in the authorized list.
BOOLEAN PinQualifies(const WpsArea& a, PPORT_BLOCK port) {
    if (!a.Present || !a.HavePasswordId || (a.PasswordId != 0 && a.PasswordId != 1 && a.PasswordId != 5)) return FALSE;
    UCHAR v = VersionOf(a);
    if (v <= WSC_VERSION_1) return TRUE;
    if (port->Mlme.Wsc.ConfigMode != 1 || v < WSC_VERSION_2 || !a.SelectedRegistrarPresent || a.SelectedRegistrar == 0) {
        return FALSE;
    }
    // Steps through whole addresses; the bound `i + 6` skips a trailing fragment, so a length of
    // 15 compares two addresses.
    for (ULONG i = 0; i + 6 <= a.AuthorizedMacsLength; i += 6) {
        if (MemoryEqual(a.AuthorizedMacs + i, port->OwnMacAddress, 6)) return TRUE;
    }
    return FALSE;
}

// A null, all-zero or broadcast BSSID means no filter.
BOOLEAN AnyBssid(const UCHAR* b) {
    static const UCHAR zero[6] = {0, 0, 0, 0, 0, 0};
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return b == NULL || MemoryEqual(b, zero, 6) || MemoryEqual(b, bcast, 6);
}

// The test that Search applies to each area. Pbc exists to give PbcQualifies this signature and
// ignores the port.
typedef BOOLEAN (*QUALIFIES)(const WpsArea& a, PPORT_BLOCK port);
BOOLEAN Pbc(const WpsArea& a, PPORT_BLOCK) { return PbcQualifies(a); }

// Collects the scan table entries that pass the BSSID and channel filters and the given test, then
// chooses one only if they all belong to a single registrar. Returns TRUE with *index set to a
// scan table position; otherwise *index is -1, though the candidates found stay in `c`. The
// positions hold only as long as the scan table is not rearranged.
BOOLEAN Search(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, UCHAR channel, PWSC_CANDIDATES c,
               PLONG index, QUALIFIES qualifies) {
    MemoryZero(c, sizeof *c);
    *index = -1;
    PBSS_TABLE scan = &adapter->Mlme.ScanTab;
    LONG last = -1;
    // BssNr is clamped so that the loop stays inside BssEntry.
    ULONG n = scan->BssNr < MAX_LEN_OF_BSS_TABLE ? scan->BssNr : MAX_LEN_OF_BSS_TABLE;
    for (ULONG i = 0; i < n && c->Count < WSC_MAX_CANDIDATES; i++) {
        PBSS_ENTRY e = &scan->BssEntry[i];
        if (!AnyBssid(bssid) && !MemoryEqual(e->Bssid, bssid, 6)) continue;
        if (channel != 0 && e->Channel != channel) continue;
        WpsArea a;
        ReadArea(e->WpsBeaconIE, e->WpsBeaconIELen, &a);
        // The beacon's area is tried first, and the probe response replaces it entirely when it
        // does not qualify. The two are not merged, so one frame alone has to meet the whole test.
        if (!qualifies(a, port)) ReadArea(e->WpsProbeRspIE, e->WpsProbeRspIELen, &a);
        if (!qualifies(a, port)) continue;
        // A side effect on the scan table: the entry now holds the version from the area that
        // qualified, which may differ from what WscCheckWPSAP stored.
        e->WpsVersion2 = VersionOf(a);
        c->Index[c->Count] = (LONG)i;
        c->UuidPresent[c->Count] = a.UuidPresent ? 1 : 0;
        MemoryCopy(c->Uuid[c->Count], a.Uuid, WSC_UUID_LEN);
        c->Count++;
        last = (LONG)i;
    }
    // One registrar seen through several entries (bands, BSSIDs) counts
    // once: distinct non-zero UUIDs, plus every entry without one.
    static const UCHAR zeroUuid[WSC_UUID_LEN] = {0};
    ULONG registrars = 0;
    for (ULONG i = 0; i < c->Count; i++) {
        BOOLEAN repeat = FALSE;
        // An all-zero UUID is treated like a missing one, since it cannot show that two entries
        // are the same registrar.
        BOOLEAN named = c->UuidPresent[i] && !MemoryEqual(c->Uuid[i], zeroUuid, WSC_UUID_LEN);
        for (ULONG j = 0; j < i && named && !repeat; j++) {
            repeat = c->UuidPresent[j] && MemoryEqual(c->Uuid[i], c->Uuid[j], WSC_UUID_LEN);
        }
        if (!repeat) registrars++;
    }
    // With several entries of one registrar the last one in table order is taken: entries 2 and 5
    // with the same UUID give one registrar and *index 5. If entry 5 had no UUID the count would
    // be 2 and nothing would be chosen.
    if (registrars == 1) {
        *index = last;
        c->ResultFlag = 1;
    } else if (registrars > 1) {
        DBG_INFO(DBG_COMP_SCAN, "WPS: %u registrars qualify: no access point chosen", (unsigned)registrars);
    }
    return c->ResultFlag != 0;
}

}  // namespace

// Marks a scan entry from its stored WPS blocks. The probe response is read only when the beacon
// has no WPS block at all, unlike in Search, which also turns to it when the beacon's block does
// not qualify.
void WscCheckWPSAP(PBSS_ENTRY entry) {
    entry->WpsVersion2 = WSC_VERSION_1;
    WpsArea a;
    ReadArea(entry->WpsBeaconIE, entry->WpsBeaconIELen, &a);
    if (!a.Present) ReadArea(entry->WpsProbeRspIE, entry->WpsProbeRspIELen, &a);
    // Without a WPS block the entry gets version 1, and WpsAp and WpsModelInterop keep their
    // values.
    if (!a.Present) return;
    entry->WpsAp = 1;
    if (a.Version2 != 0) entry->WpsVersion2 = a.Version2;
    // Set for one particular model: both the name and one of the two listed numbers must match,
    // with password ID 0 and the configured state.
    entry->WpsModelInterop = (a.HavePasswordId && a.PasswordId == 0 && a.ModelNameMatch && a.ModelNumberMatch &&
                              a.StateConfigured)
                                 ? 1
                                 : 0;
}

BOOLEAN WscPBCModeAPSearch(PADAPTER_BLOCK adapter, const UCHAR* bssid, UCHAR channel, PWSC_CANDIDATES candidates,
                           PLONG index) {
    if (adapter == NULL || candidates == NULL || index == NULL) return FALSE;
    // The port is passed just to satisfy Search; the push-button test does not use it.
    return Search(adapter, adapter->Ports[0], bssid, channel, candidates, index, Pbc);
}

BOOLEAN WscPINModeAPSearch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, UCHAR channel,
                           PWSC_CANDIDATES candidates, PLONG index) {
    if (adapter == NULL || port == NULL || candidates == NULL || index == NULL) return FALSE;
    return Search(adapter, port, bssid, channel, candidates, index, PinQualifies);
}

// Builds one complete WPS element. `buffer` must hold 38 bytes, the longest form: 6 of header, 5
// of version, 5 of request type, 10 of vendor extension and 12 of testbed attribute. `length` must
// not be null, as it is cleared before the other arguments are checked; 0 means nothing was built.
void WscBuildAssocReqIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR buffer, PULONG length) {
    *length = 0;
    if (adapter == NULL || port == NULL || buffer == NULL) return;
    const PWSC_PORT_STATE w = &port->Mlme.Wsc;
    // Index into the per-role Version and Version2 arrays: 0 for the enrollee, 1 for any other
    // role. It also selects request type 1 or 3 below.
    ULONG role = w->Role == WSC_ROLE_ENROLLEE ? 0 : 1;
    ULONG n = 0;
    buffer[n++] = 221;
    buffer[n++] = 0;
    MemoryCopy(buffer + n, kWpsOui, 4);
    n += 4;
    const UCHAR version[5] = {(UCHAR)(kAttrVersion >> 8), (UCHAR)kAttrVersion, 0, 1, w->Version[role]};
    MemoryCopy(buffer + n, version, 5);
    n += 5;
    const UCHAR request[5] = {(UCHAR)(kAttrRequestType >> 8), (UCHAR)kAttrRequestType, 0, 1,
                              (UCHAR)(role == 0 ? 1 : 3)};
    MemoryCopy(buffer + n, request, 5);
    n += 5;
    if (w->Version2[role] >= WSC_VERSION_2) {
        const UCHAR ext[10] = {(UCHAR)(kAttrVendorExtension >> 8), (UCHAR)kAttrVendorExtension, 0, 6,
                               0x00, 0x37, 0x2A, kSubVersion2, 1, w->Version2[role]};
        MemoryCopy(buffer + n, ext, 10);
        n += 10;
        // Nested in the version 2 branch, so the testbed bit has no effect for a version 1 role.
        if (adapter->Registry.Working.Wsc20Testbed & 1u) {
            const UCHAR test[12] = {(UCHAR)(kAttrTestbed >> 8), (UCHAR)kAttrTestbed, 0, 8,
                                    'V', '5', '.', '7', 'T', 'E', 'S', 'T'};
            MemoryCopy(buffer + n, test, 12);
            n += 12;
        }
    }
    // The length byte can be filled in only now, as the optional attributes decide it. It leaves
    // out the ID and itself: 38 bytes in all give 36.
    buffer[1] = (UCHAR)(n - 2);
    *length = n;
}

// Translates a received type and code into a message number. Type 1 gives 34 whatever the code;
// type 0 depends on the code. On FALSE *message is left untouched, so the caller must check the
// result before using it.
BOOLEAN WscMsgTypeSubst(UCHAR eapolType, UCHAR eapCode, PULONG message) {
    if (message == NULL) return FALSE;
    if (eapolType == 1) {
        *message = 34;
        return TRUE;
    }
    if (eapolType != 0) return FALSE;
    switch (eapCode) {
    case 1: *message = 34; return TRUE;
    case 2: *message = 35; return TRUE;
    case 4: *message = 36; return TRUE;
    default: return FALSE;
    }
}

// Fills the record from fixed strings, the registry and the port. A null port leaves the record
// zeroed; a null adapter is accepted and gives version 1 in Version2.
void WscSetDevInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PWSC_DEVICE_RECORD record) {
    if (record == NULL) return;
    MemoryZero(record, sizeof *record);
    if (port == NULL) return;
    static const char kUuidPrefix[] = "TervanWPS-";
    static const char kManufacturer[] = "Kestrova Inc.";
    static const char kModelName[] = "Kestrova Wireless Adapter";
    static const char kModelNumber[] = "KQ5210";
    static const char kSerial[] = "12345678";
    static const char kRegistrarName[] = "Tervan EX-Registrar";
    static const UCHAR kPrimaryType[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
    record->Version = WSC_VERSION_1;
    UCHAR v2 = adapter != NULL ? adapter->Registry.WscVersion2 : 0;
    record->Version2 = v2 >= WSC_VERSION_2 ? v2 : WSC_VERSION_1;
    // Ten prefix bytes and the six address bytes make up the 16-byte UUID, so it stays the same
    // for as long as the port keeps its address.
    MemoryCopy(record->Uuid, kUuidPrefix, 10);
    MemoryCopy(record->Uuid + 10, port->OwnMacAddress, 6);
    MemoryCopy(record->MacAddress, port->OwnMacAddress, 6);
    // The P2P name is used only once the group owner has started and a name is set; it is cut to
    // 32 bytes.
    if (port->Mlme.GoStarted && port->P2p.DeviceNameLength != 0) {
        ULONG n = port->P2p.DeviceNameLength > 32 ? 32 : port->P2p.DeviceNameLength;
        MemoryCopy(record->DeviceName, port->P2p.DeviceName, n);
    } else {
        MemoryCopy(record->DeviceName, kRegistrarName, sizeof kRegistrarName - 1);
    }
    // The strings are copied without their terminator; the zeroing above supplies the bytes after
    // them.
    MemoryCopy(record->Manufacturer, kManufacturer, sizeof kManufacturer - 1);
    MemoryCopy(record->ModelName, kModelName, sizeof kModelName - 1);
    MemoryCopy(record->ModelNumber, kModelNumber, sizeof kModelNumber - 1);
    MemoryCopy(record->SerialNumber, kSerial, sizeof kSerial - 1);
    MemoryCopy(record->PrimaryDeviceType, kPrimaryType, 8);
    switch (port->WirelessMode) {
    case 2: case 3: case 5: case 8: case 10: case 11: case 12: record->RfBands = 2; break;
    default: record->RfBands = 1; break;
    }
}

// Returns the port's WPS state to idle. Clearing WpsState also stops WscPutAssocRequestElements
// from adding a driver-built element; the role and version settings are kept.
void WscStop(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    PWSC_PORT_STATE w = &port->Mlme.Wsc;
    port->Mlme.WpsState = 0;
    w->Mode = 0;
    w->Method = 0;
    MemoryZero(&w->Candidates, sizeof w->Candidates);
    MemoryZero(w->DevInfo, sizeof w->DevInfo);
    w->DevInfoPresent = 0;
    w->Status = 1;
    DBG_INFO(DBG_COMP_CONNECT, "port %u: WPS stopped", (unsigned)port->PortNumber);
}

// ---- the association request ---------------------------------------------------------------
static BOOLEAN IsWpsElement(const UCHAR* e, ULONG n) {
    return n >= kElementHeader && e[0] == 221 && e[1] >= 4 && MemoryEqual(e + 2, kWpsOui, 4);
}

// Appends all `n` bytes or none, and returns the new end of the frame. With at 100 and capacity
// 110, a 12-byte element is skipped and 100 comes back, while a shorter one after it can still go
// in. Testing `at > capacity` first keeps the subtraction from wrapping.
static ULONG PutRaw(PUCHAR frame, ULONG at, ULONG capacity, const UCHAR* bytes, ULONG n) {
    if (n == 0 || at > capacity || capacity - at < n) return at;
    MemoryCopy(frame + at, bytes, n);
    return at + n;
}

// Appends the WPS element first, then the host's extra elements, and returns the new end of the
// frame, or `at` unchanged when nothing was added. An element that does not fit is left out
// without an error.
ULONG WscPutAssocRequestElements(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, PUCHAR frame,
                                 ULONG at, ULONG capacity) {
    if (adapter == NULL || port == NULL || frame == NULL) return at;
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const UCHAR kNone[6] = {0, 0, 0, 0, 0, 0};
    const PORT_VAR_BUFFER* extra = &port->Ie[WDI_PORT_IE_EXTRA_ASSOC];
    // The extra elements belong to the address in IeAddress; broadcast or zero there, or a null
    // `bssid`, makes them apply to any access point.
    const BOOLEAN forThisBss = extra->Buffer != NULL && extra->Length != 0 &&
                               (bssid == NULL || MemoryEqual(port->IeAddress, kBroadcast, 6) ||
                                MemoryEqual(port->IeAddress, kNone, 6) || MemoryEqual(port->IeAddress, bssid, 6));
    // The host's own WPS element: the one it gave on its own, else the
    // first among its extra elements.
    const PMLME_STA_PORT sta = &port->Mlme.Sta;
    const UCHAR* hostWps = NULL;
    ULONG hostWpsLength = 0;
    if (sta->WpsIeValid == 1 && sta->WpsIe != NULL && sta->WpsIeLen != 0) {
        hostWps = sta->WpsIe;
        hostWpsLength = sta->WpsIeLen;
    }
    ULONG extraEnd = 0;   // the extra elements that lie wholly inside the host's buffer
    if (forThisBss) {
        const UCHAR* b = extra->Buffer;
        while (extraEnd < extra->Length) {
            ULONG left = extra->Length - extraEnd;
            // Stops at the first element that overruns the buffer; those before it are still used.
            // With Length 10 and a first element of 5 bytes, a second one claiming 6 has just 3
            // bytes after its header, so extraEnd stays 5.
            if (left < 2 || left - 2 < b[extraEnd + 1]) {
                DBG_WARN(DBG_COMP_CONNECT, "the host's association elements run past their %u bytes at %u",
                         (unsigned)extra->Length, (unsigned)extraEnd);
                break;
            }
            ULONG n = 2u + b[extraEnd + 1];
            if (hostWps == NULL && IsWpsElement(b + extraEnd, n)) {
                hostWps = b + extraEnd;
                hostWpsLength = n;
            }
            extraEnd += n;
        }
    }
    const BOOLEAN runActive = port->Mlme.WpsState != 0;
    if (hostWps != NULL) {
        at = PutRaw(frame, at, capacity, hostWps, hostWpsLength);
    } else if (runActive && (adapter->Registry.Working.Wsc20Testbed & 0x8) != 0) {
        // 38 bytes is the longest element WscBuildAssocReqIE writes; adding an attribute there
        // means enlarging this array.
        UCHAR own[38];
        ULONG n = 0;
        WscBuildAssocReqIE(adapter, port, own, &n);
        at = PutRaw(frame, at, capacity, own, n);
    }
    // The rest of the host's elements, in its order; its WPS element went
    // in above.
    for (ULONG i = 0; i < extraEnd;) {
        const UCHAR* e = extra->Buffer + i;
        ULONG n = 2u + e[1];
        // Compared by address, so just the one element already written is skipped, not every WPS
        // element in the buffer.
        if (e != hostWps) at = PutRaw(frame, at, capacity, e, n);
        i += n;
    }
    return at;
}
