// BSS scan table and repository.
#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

namespace {

// Bounded reader over received bytes: every read checks Remaining() first.
struct ByteReader {
    // The reader borrows the bytes, so the buffer must outlive it. The rule to keep is pos <=
    // size: Remaining() subtracts unsigned values, and a start position past the end would wrap to
    // a huge count. Code that starts at a position other than 0 must check the length first.
    const UCHAR* data;
    ULONG size;
    ULONG pos;
    ULONG Remaining() const { return size - pos; }
    // A failed read changes neither the position nor the output, here and in the other readers, so
    // callers can stop at the first false and keep what they had.
    bool ReadU8(UCHAR* v) {
        if (Remaining() < 1) return false;
        *v = data[pos++];
        return true;
    }
    bool ReadLe16(USHORT* v) {
        if (Remaining() < 2) return false;
        *v = (USHORT)(data[pos] | (data[pos + 1] << 8));
        pos += 2;
        return true;
    }
    bool ReadBe16(USHORT* v) {
        if (Remaining() < 2) return false;
        *v = (USHORT)((data[pos] << 8) | data[pos + 1]);
        pos += 2;
        return true;
    }
    // Returns a pointer into the buffer, not a copy, and skips n bytes. With n = 0 it succeeds
    // even at the end of the data, so an empty element is not taken for a cut one.
    const UCHAR* ReadBytes(ULONG n) {
        if (Remaining() < n) return nullptr;
        const UCHAR* p = data + pos;
        pos += n;
        return p;
    }
};

constexpr UCHAR kWpaOui[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR kRsnOui[3] = {0x00, 0x0F, 0xAC};
constexpr UCHAR k00904COui[3] = {0x00, 0x90, 0x4C};
constexpr UCHAR kWfaVendorId[3] = {0x00, 0x37, 0x2A};

// Channels 1 to 14 count as one band and higher numbers as the other. Searches use this rather
// than an exact channel match, so an access point that moves from channel 1 to 6 keeps its entry.
bool SameBand(UCHAR a, UCHAR b) { return (a > 14) == (b > 14); }

// Also true for length 0, so an empty SSID and one filled with zero bytes both count as hidden.
// BssEntrySet uses it as a plain all-zero test for the VHT elements too.
bool SsidAllZero(const UCHAR* ssid, ULONG len) {
    for (ULONG i = 0; i < len; i++) {
        if (ssid[i] != 0) return false;
    }
    return true;
}

bool SsidEqual(const BSS_ENTRY* e, const UCHAR* ssid, ULONG len) {
    return e->SsidLen == len && (len == 0 || MemoryEqual(e->Ssid, ssid, len));
}

// System time counts in units of 100 ns; the age-out limit is scaled to the same unit.
ULONG64 NowSystemTime() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONG64)now.QuadPart;
}

// Both WEP key lengths map to the one general WEP value here, while GroupSuite keeps them apart.
ULONG PairwiseSuite(UCHAR type) {
    switch (type) {
    case 1:
    case 5: return BSS_CIPHER_WEP;
    case 2: return BSS_CIPHER_TKIP;
    case 4: return BSS_CIPHER_CCMP;
    default: return BSS_CIPHER_NONE;
    }
}

// A WEP group suite is also noted in WepGroupCipher, which PassesWpaRules reads later to relax its
// cipher comparison. The other suites leave that field alone.
ULONG GroupSuite(PBSS_ENTRY e, UCHAR type) {
    switch (type) {
    case 1: e->WepGroupCipher = BSS_CIPHER_WEP40; return BSS_CIPHER_WEP40;
    case 2: return BSS_CIPHER_TKIP;
    case 4: return BSS_CIPHER_CCMP;
    case 5: e->WepGroupCipher = BSS_CIPHER_WEP104; return BSS_CIPHER_WEP104;
    default: return BSS_CIPHER_NONE;
    }
}

// Keeps the numerically largest cipher in max and another in aux. Values 2 then 4 give max 4 and
// aux 2, and so do 4 then 2. With more than two suites, aux holds the one displaced or rejected
// last.
void UpdateMaxAux(ULONG c, ULONG* max, ULONG* aux) {
    if (c > *max) {
        *aux = *max;
        *max = c;
    } else {
        *aux = c;
    }
}

// The first mode fills AuthMode as long as that is still open, and each later one overwrites
// AuthModeAux. ParseRsn sets AuthMode before its list is read, so there the listed modes go to
// AuthModeAux.
void StoreAkm(PBSS_ENTRY e, ULONG mode) {
    if (e->AuthMode == BSS_AUTH_OPEN) {
        e->AuthMode = mode;
    } else {
        e->AuthModeAux = mode;
    }
}

//   WPA vendor element body: OUI(3) type(1) version(2) group suite(4)
//   pairwise count(2) suites(4 each) AKM count(2) suites(4 each)
void ParseWpa(PBSS_ENTRY e, const UCHAR* body, ULONG len) {
    // Position 9 skips OUI, type, version and the three OUI bytes of the group suite (3 + 1 + 2 +
    // 3) and lands on the suite type. The caller must have checked that len is above 9.
    ByteReader r{body, len, 9};
    UCHAR groupType = 0;
    if (!r.ReadU8(&groupType)) return;
    e->WpaGroupCipher = GroupSuite(e, groupType);
    USHORT count = 0;
    if (r.ReadLe16(&count)) {
        for (USHORT i = 0; i < count; i++) {
            const UCHAR* s = r.ReadBytes(4);
            // A cut list ends only this loop. The suites read so far stay valid and the status
            // fields below are still derived from them.
            if (s == nullptr) break;
            UpdateMaxAux(PairwiseSuite(s[3]), &e->WpaPairwiseCipher, &e->WpaPairwiseCipherAux);
        }
        if (r.ReadLe16(&count)) {
            for (USHORT i = 0; i < count; i++) {
                const UCHAR* s = r.ReadBytes(4);
                if (s == nullptr) break;
                if (s[3] == 1) StoreAkm(e, BSS_AUTH_WPA);
                if (s[3] == 2) StoreAkm(e, BSS_AUTH_WPA_PSK);
            }
        }
    }
    // An independent network has no access point to negotiate with: whatever the AKM list said is
    // replaced by WPA-None, and the group cipher stands for the network's encryption status.
    if (e->BssType == BSS_TYPE_INDEPENDENT) {
        e->AuthMode = BSS_AUTH_WPA_NONE;
        e->AuthModeAux = BSS_AUTH_WPA_NONE;
        e->WepStatus = e->WpaGroupCipher;
        if (e->WpaPairwiseCipherAux == 0) e->WpaPairwiseCipherAux = e->WpaGroupCipher;
    } else {
        e->WepStatus = e->WpaPairwiseCipher;
    }
    // Mixed means that broadcast and unicast traffic use different ciphers. The candidate checks
    // accept a cipher other than the group cipher only when this is set for WPA or RSN.
    e->WpaMixed = (e->WpaGroupCipher != e->WpaPairwiseCipher) ? 1 : 0;
}

//   RSN element body: version(2) group suite(4) pairwise count(2) suites
//   AKM count(2) suites, RSN capabilities(2)
void ParseRsn(PBSS_ENTRY e, const UCHAR* body, ULONG len) {
    // These defaults remain when the element is cut or malformed further on, so an access point
    // with a damaged RSN element still counts as RSNA with CCMP.
    e->AuthMode = BSS_AUTH_RSNA;
    e->RsnPairwiseCipher = BSS_CIPHER_CCMP;
    e->RsnGroupCipher = BSS_CIPHER_CCMP;
    ByteReader r{body, len, 0};
    USHORT version = 0;
    // For any version but 1 the layout of the rest is unknown, so nothing more is read.
    if (!r.ReadLe16(&version) || version != 1) return;
    const UCHAR* group = r.ReadBytes(4);
    if (group == nullptr || !MemoryEqual(group, kRsnOui, 3)) return;
    e->RsnGroupCipher = GroupSuite(e, group[3]);
    USHORT count = 0;
    if (!r.ReadLe16(&count)) return;
    for (USHORT i = 0; i < count; i++) {
        const UCHAR* s = r.ReadBytes(4);
        if (s == nullptr) return;   // a cut list ends the element: AKMs untouched
        // The pairwise cipher starts at CCMP, so a listed CCMP lands in the aux field too, and a
        // suite of a lower value changes only the aux field.
        UpdateMaxAux(PairwiseSuite(s[3]), &e->RsnPairwiseCipher, &e->RsnPairwiseCipherAux);
    }
    if (!r.ReadLe16(&count)) return;
    for (USHORT i = 0; i < count; i++) {
        const UCHAR* s = r.ReadBytes(4);
        if (s == nullptr) return;
        // Suites of other vendors are skipped, since their type numbers have meanings of their
        // own.
        if (!MemoryEqual(s, kRsnOui, 3)) continue;
        switch (s[3]) {
        case 1: StoreAkm(e, BSS_AUTH_RSNA); break;
        case 2: StoreAkm(e, BSS_AUTH_RSNA_PSK); break;
        case 3: StoreAkm(e, BSS_AUTH_RSNA); e->RsnFtAkm = 1; break;
        case 4: StoreAkm(e, BSS_AUTH_RSNA_PSK); e->RsnFtAkm = 1; break;
        case 5: StoreAkm(e, BSS_AUTH_RSNA); e->RsnSha256Akm = 1; break;
        case 6: StoreAkm(e, BSS_AUTH_RSNA_PSK); e->RsnSha256Akm = 1; break;
        case 8: StoreAkm(e, BSS_AUTH_SAE); break;
        default: break;
        }
    }
    e->WepStatus = e->RsnPairwiseCipher;
    // The capabilities word sits at the very end, so RsnMixed is worked out only for an element
    // that is complete up to this point.
    if (r.ReadLe16(&e->RsnCapability)) {
        e->RsnMixed = (e->RsnPairwiseCipher != e->RsnGroupCipher) ? 1 : 0;
    }
}

//   WPS element: id(1) len(1) OUI(3) type(1), then attributes of
//   big-endian type(2) length(2) value.
void ParseWpsAttributes(PBSS_ENTRY e, const UCHAR* ie, ULONG len) {
    ByteReader r{ie, len, 0};
    // The first 6 bytes are the element header, OUI and type; the attributes start right behind
    // them.
    if (r.ReadBytes(6) == nullptr) return;
    USHORT type = 0;
    USHORT alen = 0;
    // Each pass takes a 4-byte header and then the value. The loop ends when fewer than 4 bytes
    // are left, and an attribute longer than the rest stops the parse with earlier results kept.
    while (r.ReadBe16(&type) && r.ReadBe16(&alen)) {
        const UCHAR* v = r.ReadBytes(alen);
        if (v == nullptr) return;
        // The vendor extension carries its own list of one-byte id and one-byte length items
        // behind the 3-byte vendor id, hence the second reader starting at 3. Testing alen first
        // keeps that start inside the value.
        if (type == 0x1049 && alen >= 3 && MemoryEqual(v, kWfaVendorId, 3)) {
            ByteReader sub{v, alen, 3};
            UCHAR id = 0;
            UCHAR slen = 0;
            while (sub.ReadU8(&id) && sub.ReadU8(&slen)) {
                const UCHAR* sv = sub.ReadBytes(slen);
                if (sv == nullptr) break;
                if (id == 0 && slen >= 1) e->WpsVersion2 = sv[0];
            }
        } else if (type == 0x1057 && alen >= 1) {
            e->WpsApSetupLocked = v[0];
        }
    }
}

// Data beyond the capacity is cut off silently, and the stored length is the cut one. Later
// parsers of the copy therefore have to cope with an element that ends too early.
void StoreCapped(PUCHAR dst, PUSHORT dstLen, ULONG cap, const UCHAR* src, ULONG len) {
    ULONG n = len > cap ? cap : len;
    MemoryCopy(dst, src, n);
    *dstLen = (USHORT)n;
}

}  // namespace

// Derives the security fields of an entry from its stored elements. They are reset first, so an
// element that has vanished since the last beacon leaves no old cipher or AKM behind. VarIEs,
// VarIELen, Privacy and BssType must be up to date before the call.
void BssCipherParse(PBSS_ENTRY e) {
    // With neither a WPA nor an RSN element, the privacy bit alone decides: set means WEP, clear
    // means no encryption. ParseWpa and ParseRsn replace the value when they get far enough.
    e->WepStatus = e->Privacy ? BSS_CIPHER_WEP : BSS_CIPHER_NONE;
    e->AuthMode = BSS_AUTH_OPEN;
    e->AuthModeAux = BSS_AUTH_OPEN;
    e->WepGroupCipher = 0;
    e->WpaPairwiseCipher = e->WpaPairwiseCipherAux = e->WpaGroupCipher = 0;
    e->WpaMixed = 0;
    e->RsnPairwiseCipher = e->RsnPairwiseCipherAux = e->RsnGroupCipher = 0;
    e->RsnCapability = 0;
    e->RsnSha256Akm = e->RsnFtAkm = e->RsnMixed = 0;
    ByteReader r{e->VarIEs, e->VarIELen, 0};
    UCHAR id = 0;
    UCHAR len = 0;
    while (r.ReadU8(&id) && r.ReadU8(&len)) {
        const UCHAR* body = r.ReadBytes(len);
        if (body == nullptr) break;   // malformed tail
        // The WPA element shares id 221 with all other vendor elements, so OUI and type must match
        // too. The length must exceed 9 because ParseWpa starts reading at byte 9.
        if (id == 221 && len >= 4 && MemoryEqual(body, kWpaOui, 3) && body[3] == 1 && len > 9) {
            ParseWpa(e, body, len);
        } else if (id == 221 && len == 7 && MemoryEqual(body, k00904COui, 3)) {
            e->Oui00904CElement = 1;
        } else if (id == 48) {
            ParseRsn(e, body, len);
        }
    }
}

// Clearing the whole array matters as well as the count: BssTableSetEntry appends into the tail,
// and BssEntrySet leaves some fields as they were, so unused entries have to be zero.
void BssTableInit(PBSS_TABLE table) {
    if (table == NULL) {
        DBG_WARN(DBG_COMP_SCAN, "no table");
        return;
    }
    table->BssNr = 0;
    table->ReplaceIdx = 0;
    MemoryZero(table->BssEntry, sizeof table->BssEntry);
}

void MlmeBssTableInit(PBSS_TABLE table) { BssTableInit(table); }

// Writes the contents of one beacon or probe response into an entry. It serves both new and known
// entries, and for a known one it keeps several old values that a poorer frame lacks. A slot
// reused for another network must therefore be zeroed by the caller first.
void BssEntrySet(PADAPTER_BLOCK, PPORT_BLOCK port, PBSS_ENTRY e, const BSS_ENTRY_PARAMS* p) {
    MemoryCopy(e->Bssid, p->Bssid, 6);
    // A hidden SSID never overwrites a known one. If a probe response has revealed the name, later
    // beacons with an empty or all-zero SSID leave it in place.
    if (p->Ssid != NULL && p->SsidLen >= 1 && p->SsidLen <= MAX_LEN_OF_SSID && !SsidAllZero(p->Ssid, p->SsidLen)) {
        MemoryCopy(e->Ssid, p->Ssid, p->SsidLen);
        e->SsidLen = p->SsidLen;
    }
    e->BssType = p->BssType;
    e->BeaconPeriod = p->BeaconPeriod;
    if (p->BssType == BSS_TYPE_INFRA) {
        if (p->CfValid) {
            e->CfpCount = p->CfpCount;
            e->CfpPeriod = p->CfpPeriod;
            e->CfpMaxDuration = p->CfpMaxDuration;
            e->CfpDurRemaining = p->CfpDurRemaining;
        }
    } else {
        e->AtimWin = p->AtimWin;
    }
    e->CapabilityInfo = p->CapabilityInfo;
    // Bit 4 of the capability word is the privacy bit; 0x0011 gives 1, 0x0001 gives 0.
    e->Privacy = (p->CapabilityInfo >> 4) & 1;

    // The copy counts are held to the array size and forced to 0 for a missing list, so neither
    // the copies nor the bitmap conversion go past the arrays.
    UCHAR supN = p->SupRateLen > MAX_LEN_OF_SUPPORTED_RATES ? MAX_LEN_OF_SUPPORTED_RATES : p->SupRateLen;
    UCHAR extN = p->ExtRateLen > MAX_LEN_OF_SUPPORTED_RATES ? MAX_LEN_OF_SUPPORTED_RATES : p->ExtRateLen;
    if (p->SupRate == NULL) supN = 0;
    if (p->ExtRate == NULL) extN = 0;
    MemoryCopy(e->SupRate, p->SupRate, supN);
    MemoryCopy(e->ExtRate, p->ExtRate, extN);
    e->SupRateLen = p->SupRateLen;
    e->ExtRateLen = p->ExtRateLen;
    RateSetToBitmap(e->SupRate, supN, e->ExtRate, extN, &e->RateBitmap, &e->BasicRateBitmap,
                    &e->BasicRateOutsideTable);
    e->Channel = p->Channel;
    e->CentralChannel = p->Channel;
    e->NewExtChannelOffset = p->NewExtChannelOffset;

    // The signal values change only when the caller asks for it or when none is stored yet, 0
    // meaning no value.
    if (p->RssiUpdate == 1 || e->Rssi == 0) {
        e->Rssi = p->Rssi;
        e->Rssi1 = p->Rssi1;
        e->Rssi2 = p->Rssi2;
    }
    e->CountryCode = p->CountryCode;
    if (p->MobilityDomain != NULL) {
        MemoryCopy(e->MobilityDomain, p->MobilityDomain, 4);
    } else {
        MemoryZero(e->MobilityDomain, 4);
    }
    e->TimeStamp = p->TimeStamp;
    e->LastBeaconRxTime = NowSystemTime();
    e->InUse = 1;

    if (p->WpsBeaconIE != NULL && p->WpsBeaconIELen > 0) {
        StoreCapped(e->WpsBeaconIE, &e->WpsBeaconIELen, BSS_WPS_IE_SIZE, p->WpsBeaconIE, p->WpsBeaconIELen);
    }
    if (p->WpsProbeRspIE != NULL && p->WpsProbeRspIELen > 0) {
        StoreCapped(e->WpsProbeRspIE, &e->WpsProbeRspIELen, BSS_WPS_IE_SIZE, p->WpsProbeRspIE, p->WpsProbeRspIELen);
    }
    // The probe response is preferred as the source of the WPS attributes, and the beacon's
    // element is parsed only when there is none. The full received element is parsed here, not the
    // capped copy.
    if (p->WpsProbeRspIE != NULL && p->WpsProbeRspIELen > 0) {
        ParseWpsAttributes(e, p->WpsProbeRspIE, p->WpsProbeRspIELen);
    } else if (p->WpsBeaconIE != NULL && p->WpsBeaconIELen > 0) {
        ParseWpsAttributes(e, p->WpsBeaconIE, p->WpsBeaconIELen);
    }

    // Normally only a longer block replaces the stored one: with 120 bytes stored, a 90-byte
    // beacon block changes nothing and a 150-byte one is taken. While the port's WPS state is not
    // 0, each non-empty block is taken, whatever its length. An empty one clears the length.
    if (p->VarIEs == NULL || p->VarIELen == 0) {
        e->VarIELen = 0;
    } else if (p->VarIELen > e->VarIELen || port->Mlme.WpsState != 0) {
        // Longer than the stored block (cut to our 1,038 bytes).
        StoreCapped(e->VarIEs, &e->VarIELen, BSS_VAR_IE_SIZE, p->VarIEs, p->VarIELen);
    }

    // HT data is kept only for PHY modes 5 to 12. Otherwise the length is set to 0, which marks
    // the stored bytes as unused.
    if (port->Mlme.PhyMode >= 5 && port->Mlme.PhyMode <= 12 && p->HtCapability != NULL) {
        e->HtCapabilityLen = sizeof e->HtCapability;
        MemoryCopy(e->HtCapability, p->HtCapability, sizeof e->HtCapability);
        if (p->AddHtInfo != NULL) {
            e->AddHtInfoLen = sizeof e->AddHtInfo;
            MemoryCopy(e->AddHtInfo, p->AddHtInfo, sizeof e->AddHtInfo);
            // Bit 1 of the first capability byte says that the access point can use 40 MHz. Only
            // then does the centre move away from the primary channel.
            if (e->HtCapability[0] & 0x02) {
                UCHAR offset = e->AddHtInfo[1] & 0x03;
                UCHAR primary = e->Channel;
                // Offset 3 puts the secondary channel below and 1 puts it above, so primary 6
                // gives a centre of 4 or 8. Primaries 1 and 2 have no room below and keep their
                // own number.
                if (offset == 3 && primary > 2) e->CentralChannel = primary - 2;
                if (offset == 1) e->CentralChannel = primary + 2;
                // Channels 12 and 13 get a fixed centre below them whatever the offset says, so
                // these two lines must come after the offset rules: primary 12 with offset 1 is
                // first set to 14 and then to 10.
                if (primary == 13) e->CentralChannel = 11;
                if (primary == 12) e->CentralChannel = 10;
            }
        } else {
            e->AddHtInfoLen = 0;
        }
    } else {
        e->HtCapabilityLen = 0;
    }

    if (port->Mlme.VhtEnabled) {
        if (p->VhtCapability != NULL) MemoryCopy(e->VhtCapability, p->VhtCapability, sizeof e->VhtCapability);
        else MemoryZero(e->VhtCapability, sizeof e->VhtCapability);
        if (p->VhtOperation != NULL) MemoryCopy(e->VhtOperation, p->VhtOperation, sizeof e->VhtOperation);
        else MemoryZero(e->VhtOperation, sizeof e->VhtOperation);
        // A missing element was zeroed above, so the entry counts as VHT only when both elements
        // came with some content.
        e->VhtPresent = (!SsidAllZero(e->VhtCapability, sizeof e->VhtCapability) &&
                         !SsidAllZero(e->VhtOperation, sizeof e->VhtOperation))
                            ? 1
                            : 0;
    }

    // Has to follow the updates of Privacy, BssType and the element block, since it reads all
    // three from the entry.
    BssCipherParse(e);
    if ((p->WpsBeaconIE != NULL && p->WpsBeaconIELen > 0) || (p->WpsProbeRspIE != NULL && p->WpsProbeRspIELen > 0)) {
        e->WpsAp = 1;
    }
    WscCheckWPSAP(e);
    // The whole frame is kept as well, beacons and probe responses apart, so one kind does not
    // overwrite the other.
    if (p->Frame != NULL) {
        if (p->IsBeacon) {
            StoreCapped(e->BeaconFrame, &e->BeaconFrameLen, BSS_FRAME_COPY_SIZE, p->Frame, p->FrameLen);
        } else {
            StoreCapped(e->ProbeRspFrame, &e->ProbeRspFrameLen, BSS_FRAME_COPY_SIZE, p->Frame, p->FrameLen);
        }
    }
}

// Only negative values compete, because 0 stands for an unknown signal. With -50, 0 and -80 the
// result is index 2. Equal values keep the lower index, and BSS_NOT_FOUND comes back when no entry
// is negative.
LONG MlmeGetWorstRssiBssFromBssTab(const BSS_TABLE* table) {
    LONG worst = BSS_NOT_FOUND;
    for (ULONG i = 0; i < table->BssNr; i++) {
        CHAR r = table->BssEntry[i].Rssi;
        if (r < 0 && (worst == BSS_NOT_FOUND || r < table->BssEntry[worst].Rssi)) {
            worst = (LONG)i;
        }
    }
    return worst;
}

// A matching BSSID is enough; otherwise the SSID must agree in length and content.
static BOOLEAN IsJoinTarget(PADAPTER_BLOCK adapter, const BSS_ENTRY_PARAMS* p) {
    const MLME_CONTEXT* m = &adapter->Mlme;
    if (MemoryEqual(p->Bssid, m->JoinBssid, 6)) return TRUE;
    return (p->Ssid != NULL && p->SsidLen == m->JoinSsidLen && p->SsidLen <= MAX_LEN_OF_SSID &&
            MemoryEqual(p->Ssid, m->JoinSsid, p->SsidLen))
               ? TRUE
               : FALSE;
}

// Updates the known entry, or else appends, or else replaces one when the table is full. The
// result is the index used, or BSS_NOT_FOUND when the network was not stored. A replaced entry
// changes its meaning in place, so indexes kept from earlier calls may then point to another
// network.
LONG BssTableSetEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBSS_TABLE table, const BSS_ENTRY_PARAMS* p) {
    if (p == NULL || p->Bssid == NULL) return BSS_NOT_FOUND;
    LONG i = BssTableSearchWithSsid(table, p->Bssid, p->Ssid, p->SsidLen, p->Channel);
    if (i != BSS_NOT_FOUND) {
        BssEntrySet(adapter, port, &table->BssEntry[i], p);
        return i;
    }
    if (table->BssNr < MAX_LEN_OF_BSS_TABLE) {
        i = table->BssNr;
        BssEntrySet(adapter, port, &table->BssEntry[i], p);
        // The count rises only after the entry has been filled, so a walk up to BssNr does not
        // meet a half-written new entry.
        table->BssNr++;
        return i;
    }
    // While not connected, the network being joined must get in even with a weak signal. It takes
    // the next place in rotation without comparing signals; the index is advanced first, so after
    // a table init the first place given up is 1, not 0.
    if ((PortFlagsWhole(port) & PORT_FLAG_MEDIA_CONNECTED) == 0 && IsJoinTarget(adapter, p)) {
        table->ReplaceIdx = (UCHAR)((table->ReplaceIdx + 1) % MAX_LEN_OF_BSS_TABLE);
        PBSS_ENTRY e = &table->BssEntry[table->ReplaceIdx];
        MemoryZero(e, sizeof *e);
        BssEntrySet(adapter, port, e, p);
        return table->ReplaceIdx;
    }
    // Any other network has to be strictly stronger than the weakest entry: against a worst value
    // of -85, a newcomer at -85 is dropped and one at -84 replaces it.
    LONG w = MlmeGetWorstRssiBssFromBssTab(table);
    if (w == BSS_NOT_FOUND || table->BssEntry[w].Rssi >= p->Rssi) {
        return BSS_NOT_FOUND;
    }
    // Without the clearing, the SSID, WPS data or longer element block of the old network could
    // survive into the new one, since BssEntrySet keeps such fields.
    MemoryZero(&table->BssEntry[w], sizeof(BSS_ENTRY));
    BssEntrySet(adapter, port, &table->BssEntry[w], p);
    return w;
}

// The lenient search used for storing: BSSID and band must match, but a hidden SSID on either side
// matches any name. A beacon without a name and a probe response with one thus end up in the same
// entry, while two different visible names under one BSSID get an entry each.
LONG BssTableSearchWithSsid(const BSS_TABLE* table, const UCHAR* bssid, const UCHAR* ssid, ULONG ssidLen,
                            UCHAR channel) {
    if (ssidLen > MAX_LEN_OF_SSID) return BSS_NOT_FOUND;
    bool hiddenNew = ssid == NULL || SsidAllZero(ssid, ssidLen);
    for (ULONG i = 0; i < table->BssNr; i++) {
        const BSS_ENTRY* e = &table->BssEntry[i];
        if (!MemoryEqual(e->Bssid, bssid, 6) || !SameBand(e->Channel, channel)) continue;
        if (hiddenNew || SsidAllZero(e->Ssid, e->SsidLen) || (ssid != NULL && SsidEqual(e, ssid, ssidLen))) {
            return (LONG)i;
        }
    }
    return BSS_NOT_FOUND;
}

// The strict counterpart of BssTableSearchWithSsid: a hidden entry is found only when the SSID
// asked for has the same length and bytes.
LONG BssTableSearchByBssidSsid(const BSS_TABLE* table, const UCHAR* bssid, const UCHAR* ssid, ULONG ssidLen,
                               UCHAR channel) {
    if (ssidLen > MAX_LEN_OF_SSID) return BSS_NOT_FOUND;
    for (ULONG i = 0; i < table->BssNr; i++) {
        const BSS_ENTRY* e = &table->BssEntry[i];
        if (MemoryEqual(e->Bssid, bssid, 6) && SameBand(e->Channel, channel) && SsidEqual(e, ssid, ssidLen)) {
            return (LONG)i;
        }
    }
    return BSS_NOT_FOUND;
}

// Returns the first match in table order, so the strongest access point of a network comes back
// only if the table has been sorted by signal.
LONG BssTableSearchBySsid(const BSS_TABLE* table, const UCHAR* ssid, ULONG ssidLen) {
    if (ssidLen > MAX_LEN_OF_SSID) return BSS_NOT_FOUND;
    for (ULONG i = 0; i < table->BssNr; i++) {
        if (SsidEqual(&table->BssEntry[i], ssid, ssidLen)) return (LONG)i;
    }
    return BSS_NOT_FOUND;
}

// While a WPS run goes on the WPS code chooses the access point: the
// chosen entry of the scan table when it is the one asked for; without a
// choice the plain search by BSSID and band.
LONG BssTableSearch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const BSS_TABLE* table, const UCHAR* bssid,
                    UCHAR channel) {
    if (adapter != NULL && port != NULL && port->Mlme.WpsState == WSC_STATE_RUNNING &&
        port->Mlme.Wsc.Mode == WSC_MODE_RUNNING) {
        // The three PIN methods share one search and push button has its own. Any other method
        // leaves found at FALSE and goes to the plain search.
        ULONG method = port->Mlme.Wsc.Method;
        BOOLEAN pin = method == WSC_METHOD_PIN_DEFAULT || method == WSC_METHOD_PIN_USER ||
                      method == WSC_METHOD_PIN_REGISTRAR;
        LONG chosen = -1;
        BOOLEAN found = FALSE;
        if (pin) {
            found = WscPINModeAPSearch(adapter, port, bssid, channel, &port->Mlme.Wsc.Candidates, &chosen);
        } else if (method == WSC_METHOD_PBC) {
            found = WscPBCModeAPSearch(adapter, bssid, channel, &port->Mlme.Wsc.Candidates, &chosen);
            if (!found || chosen < 0) DBG_INFO(DBG_COMP_SCAN, "WPS push button: no single registrar, search by BSSID");
        }
        // The chosen index refers to the adapter's scan table, while the table passed in may be a
        // different one. The choice is therefore checked there first and then looked up again by
        // BSSID and band in the caller's table.
        if (found && chosen >= 0 && (ULONG)chosen < adapter->Mlme.ScanTab.BssNr) {
            const BSS_ENTRY* c = &adapter->Mlme.ScanTab.BssEntry[chosen];
            if (!SameBand(c->Channel, channel) || !MemoryEqual(c->Bssid, bssid, 6)) return BSS_NOT_FOUND;
            for (ULONG i = 0; i < table->BssNr; i++) {
                if (MemoryEqual(table->BssEntry[i].Bssid, c->Bssid, 6) && SameBand(table->BssEntry[i].Channel, channel)) {
                    return (LONG)i;
                }
            }
            return BSS_NOT_FOUND;
        }
    }
    for (ULONG i = 0; i < table->BssNr; i++) {
        const BSS_ENTRY* e = &table->BssEntry[i];
        if (MemoryEqual(e->Bssid, bssid, 6) && SameBand(e->Channel, channel)) return (LONG)i;
    }
    return BSS_NOT_FOUND;
}

// Closes the gap by moving the later entries down one place, so the order is kept but indexes
// behind i shift. The index must be below BssNr. The freed last entry is zeroed because a later
// append relies on a clean one.
static void DeleteAt(PBSS_TABLE table, ULONG i) {
    for (ULONG j = i; j + 1 < table->BssNr; j++) {
        MemoryCopy(&table->BssEntry[j], &table->BssEntry[j + 1], sizeof(BSS_ENTRY));
    }
    table->BssNr--;
    MemoryZero(&table->BssEntry[table->BssNr], sizeof(BSS_ENTRY));
}

// Needs the exact channel, not just the band, and removes the first match only. An entry that has
// since been updated to another channel is not found.
void BssTableDeleteEntry(PBSS_TABLE table, const UCHAR* bssid, UCHAR channel) {
    for (ULONG i = 0; i < table->BssNr; i++) {
        if (table->BssEntry[i].Channel == channel && MemoryEqual(table->BssEntry[i].Bssid, bssid, 6)) {
            DeleteAt(table, i);
            return;
        }
    }
}

// The SSID comparison separates several networks that share one BSSID and channel; only the named
// one goes.
void BssTableDeleteEntryEx(PBSS_TABLE table, const UCHAR* bssid, UCHAR channel, const UCHAR* ssid, ULONG ssidLen) {
    for (ULONG i = 0; i < table->BssNr; i++) {
        const BSS_ENTRY* e = &table->BssEntry[i];
        if (e->Channel == channel && MemoryEqual(e->Bssid, bssid, 6) && SsidEqual(e, ssid, ssidLen)) {
            DeleteAt(table, i);
            return;
        }
    }
}

// Sorts in place, strongest first, by swapping whole entries, so indexes taken before the call are
// no longer valid. If the temporary entry cannot be allocated, the order stays as it was and the
// table remains usable.
void BssTableSortByRssi(PADAPTER_BLOCK adapter, PBSS_TABLE table) {
    PBSS_ENTRY tmp = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &tmp, sizeof(BSS_ENTRY), KQ_TAG_MLME_BUFFER))) {
        DBG_WARN(DBG_COMP_SCAN, "no temporary entry: not sorted");
        return;
    }
    for (ULONG i = 0; i < table->BssNr; i++) {
        for (ULONG j = i + 1; j < table->BssNr; j++) {
            if (table->BssEntry[j].Rssi > table->BssEntry[i].Rssi) {
                MemoryCopy(tmp, &table->BssEntry[i], sizeof(BSS_ENTRY));
                MemoryCopy(&table->BssEntry[i], &table->BssEntry[j], sizeof(BSS_ENTRY));
                MemoryCopy(&table->BssEntry[j], tmp, sizeof(BSS_ENTRY));
            }
        }
    }
    FreeMemoryWithMetaData(tmp, sizeof(BSS_ENTRY));
}

// Moves the entries above channel 14 to the front and keeps the order within each band. It must
// therefore run after the signal sort: channels 6, 36, 1, 149 become 36, 149, 6, 1.
void BssTableABandFirst(PADAPTER_BLOCK adapter, PBSS_TABLE table) {
    PBSS_TABLE copy = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &copy, sizeof(BSS_TABLE), KQ_TAG_MLME_BUFFER))) {
        DBG_WARN(DBG_COMP_SCAN, "no temporary table: order kept");
        return;
    }
    MemoryCopy(copy, table, sizeof(BSS_TABLE));
    ULONG out = 0;
    for (ULONG pass = 0; pass < 2; pass++) {
        for (ULONG i = 0; i < copy->BssNr; i++) {
            bool a = copy->BssEntry[i].Channel > 14;
            // Pass 0 takes the entries above channel 14 and pass 1 the rest, so each entry is
            // written exactly once and out ends at BssNr.
            if ((pass == 0) == a) {
                MemoryCopy(&table->BssEntry[out++], &copy->BssEntry[i], sizeof(BSS_ENTRY));
            }
        }
    }
    FreeMemoryWithMetaData(copy, sizeof(BSS_TABLE));
}

// Finds where the wanted band begins in a table grouped by band; band 2 means channels above 14.
// For channels 36, 149, 1, 6 the result is 2 for band 1 and 0 for band 2. It is also 0 when the
// band does not occur, so the caller has to check the channel of the entry.
LONG BssTableGetPreferredBandIdx(const BSS_TABLE* table, ULONG band) {
    if (table->BssNr == 0) return BSS_NOT_FOUND;
    LONG idx = 0;
    for (ULONG i = 1; i < table->BssNr; i++) {
        bool wantedNow = (band == 2) == (table->BssEntry[i].Channel > 14);
        bool wantedPrev = (band == 2) == (table->BssEntry[i - 1].Channel > 14);
        if (wantedNow && !wantedPrev) idx = (LONG)i;
    }
    return idx;
}

// ---- repository ------------------------------------------------------------------------
void MlmeRepositTableInit(PADAPTER_BLOCK adapter) {
    PBSS_REPOSITORY r = &adapter->Mlme.Reposit;
    // An old pointer is dropped here, not freed, so a second call needs MlmeRepositTableFree
    // before it. If the allocation fails, Entry stays NULL and the repository functions that use
    // the block return early.
    r->Entry = NULL;
    r->RepositNr = 0;
    PBSS_ENTRY block = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &block, sizeof(BSS_ENTRY) * MAX_LEN_OF_BSS_TABLE, KQ_TAG_MLME_BUFFER))) {
        DBG_ERROR(DBG_COMP_SCAN, "no repository block");
    } else {
        r->Entry = block;
    }
    MlmeRepositTableReset(adapter);
}

// Empties the repository but keeps its memory. It also clears the busy flag, so it must not run
// while a merge holds that flag.
void MlmeRepositTableReset(PADAPTER_BLOCK adapter) {
    PBSS_REPOSITORY r = &adapter->Mlme.Reposit;
    if (r->Entry != NULL) {
        MemoryZero(r->Entry, sizeof(BSS_ENTRY) * MAX_LEN_OF_BSS_TABLE);
        MemoryZero(r->RepositTime, sizeof r->RepositTime);
    }
    r->RepositBusy = 0;
    r->RepositNr = 0;
}

// The size must be the one used for the allocation. Setting Entry to NULL makes a second call
// harmless and turns later lookups into early returns.
void MlmeRepositTableFree(PADAPTER_BLOCK adapter) {
    PBSS_REPOSITORY r = &adapter->Mlme.Reposit;
    if (r->Entry != NULL) {
        FreeMemoryWithMetaData(r->Entry, sizeof(BSS_ENTRY) * MAX_LEN_OF_BSS_TABLE);
        r->Entry = NULL;
    }
    r->RepositNr = 0;
}

// Entries and their time stamps are parallel arrays and have to move together; otherwise a network
// would age by the time of its neighbour.
static void RepositRemoveAt(PBSS_REPOSITORY r, ULONG i) {
    for (ULONG j = i; j + 1 < r->RepositNr; j++) {
        MemoryCopy(&r->Entry[j], &r->Entry[j + 1], sizeof(BSS_ENTRY));
        r->RepositTime[j] = r->RepositTime[j + 1];
    }
    r->RepositNr--;
    MemoryZero(&r->Entry[r->RepositNr], sizeof(BSS_ENTRY));
    r->RepositTime[r->RepositNr] = 0;
}

void BssRepositTableDeleteEntryEx(PADAPTER_BLOCK adapter, const UCHAR* bssid, UCHAR channel, const UCHAR* ssid,
                                  ULONG ssidLen) {
    PBSS_REPOSITORY r = &adapter->Mlme.Reposit;
    if (r->Entry == NULL) return;
    for (ULONG i = 0; i < r->RepositNr; i++) {
        const BSS_ENTRY* e = &r->Entry[i];
        if (e->Channel == channel && MemoryEqual(e->Bssid, bssid, 6) && SsidEqual(e, ssid, ssidLen)) {
            RepositRemoveAt(r, i);
            return;
        }
    }
}

// Drops entries that have not been seen for AgeOutTime seconds. The gap is filled with the last
// entry instead of shifting the rest, so the order of the repository may change.
void MlmeRemoveAgeOutScanEntry(PADAPTER_BLOCK adapter) {
    PBSS_REPOSITORY r = &adapter->Mlme.Reposit;
    if (r->Entry == NULL) return;
    ULONG64 now = NowSystemTime();
    // One second is 10,000,000 units of 100 ns, so an age limit of 30 gives 300,000,000. The cast
    // to 64 bits comes first to keep the product from overflowing.
    ULONG64 limit = (ULONG64)r->AgeOutTime * 10000000ull;
    // Walking backwards means that the entry moved into a gap has already been checked. Going
    // forwards would skip it.
    for (ULONG k = r->RepositNr; k > 0; k--) {
        ULONG i = k - 1;
        if (now - r->RepositTime[i] >= limit) {
            ULONG last = (ULONG)r->RepositNr - 1;
            if (i != last) {
                MemoryCopy(&r->Entry[i], &r->Entry[last], sizeof(BSS_ENTRY));
                r->RepositTime[i] = r->RepositTime[last];
            }
            MemoryZero(&r->Entry[last], sizeof(BSS_ENTRY));
            r->RepositTime[last] = 0;
            r->RepositNr--;
        }
    }
    MlmeDumpScanTab(adapter, 2);
}

// Copies a scan entry over a repository entry, keeping the repository's WPS
// elements of a kind the scan entry does not carry.
static void MergeEntry(PBSS_ENTRY dst, const BSS_ENTRY* src) {
    // The copy is split at three offsets, so WpsBeaconIE, WpsProbeRspIE and WpsAp must stay in
    // this order in BSS_ENTRY. A field added between them would be kept or overwritten along with
    // the WPS element in front of it.
    const ULONG wpsStart = KQ_FIELD_OFFSET(BSS_ENTRY, WpsBeaconIE);
    const ULONG probeStart = KQ_FIELD_OFFSET(BSS_ENTRY, WpsProbeRspIE);
    const ULONG wpsEnd = KQ_FIELD_OFFSET(BSS_ENTRY, WpsAp);
    PUCHAR d = (PUCHAR)dst;
    const UCHAR* s = (const UCHAR*)src;
    MemoryCopy(d, s, wpsStart);
    if (src->WpsBeaconIELen != 0) MemoryCopy(d + wpsStart, s + wpsStart, probeStart - wpsStart);
    if (src->WpsProbeRspIELen != 0) MemoryCopy(d + probeStart, s + probeStart, wpsEnd - probeStart);
    MemoryCopy(d + wpsEnd, s + wpsEnd, sizeof(BSS_ENTRY) - wpsEnd);
}

// FALSE means that the index is past the table, and countryKey is then left untouched. An entry
// with an all-zero BSSID succeeds with key 0.
BOOLEAN MlmeScanTableGetCountryKey(PADAPTER_BLOCK adapter, ULONG index, PUSHORT countryKey) {
    const BSS_TABLE* scan = &adapter->Mlme.ScanTab;
    if (index >= scan->BssNr || index >= MAX_LEN_OF_BSS_TABLE) return FALSE;
    const BSS_ENTRY* e = &scan->BssEntry[index];
    static const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};
    *countryKey = MemoryEqual(e->Bssid, kZero, 6) ? 0 : e->CountryCode;
    return TRUE;
}

// The country the access points around announce becomes the adapter's,
// when country roaming and the dynamic decision are both on.  (A country
// set through the control device clears the dynamic decision while it is
// applied, so it is not voted over.)
static void CountryDecisionAfterScan(PADAPTER_BLOCK adapter) {
    if (adapter->Registry.CountryRoamingEn == 0 || adapter->Registry.DynamicCountryDecisionEn == 0) return;
    USHORT key = 0;
    DomainCountryDecisionByBcn(adapter, &key);
    UCHAR* code = adapter->Registry.Working.CountryCode;
    // Key 0 means that there is no decision, and an unchanged country needs no new domain setup.
    if (key == 0 || key == KQ_COUNTRY_KEY(code)) return;
    DBG_INFO(DBG_COMP_SCAN, "country %c%c announced by the access points around replaces %c%c",
             (char)(key >> 8), (char)(key & 0xFF), (char)code[0], (char)code[1]);
    // The key holds the first letter in its high byte: 0x5553 becomes 'U' (0x55) and 'S' (0x53).
    // The code has to be stored before the domain is configured below, and it stays in force even
    // if that step fails.
    code[0] = (UCHAR)(key >> 8);
    code[1] = (UCHAR)(key & 0xFF);
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 == NULL) return;
    NTSTATUS status = DomainConfigureDomainInfo(adapter, port0);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_SCAN, "domain of country %c%c not configured: 0x%08x", (char)code[0], (char)code[1],
                 (unsigned)status);
    }
}

// Carries the scan results over into the longer-lived repository from which connect candidates are
// chosen. FALSE means that nothing was merged, because there is no repository block or another
// holder kept it busy. The country decision is made first and takes place in either case.
BOOLEAN MlmeUpdateRepositTabFromScanTab(PADAPTER_BLOCK adapter) {
    PBSS_REPOSITORY r = &adapter->Mlme.Reposit;
    PBSS_TABLE scan = &adapter->Mlme.ScanTab;
    CountryDecisionAfterScan(adapter);
    if (r->Entry == NULL) {
        return FALSE;
    }
    BOOLEAN owned = FALSE;
    // The exchange from 0 to 1 lets just one caller in. Waiting is limited to 100 tries of 100
    // microseconds, about 10 ms plus overhead.
    for (ULONG t = 0; t < 100 && !owned; t++) {
        if (InterlockedCompareExchange(&r->RepositBusy, 1, 0) == 0) {
            owned = TRUE;
        } else {
            PlatformDelayMicroseconds(100);
        }
    }
    if (!owned) {
        // Another holder still walks the repository: skip this merge; the
        // next scan merges again.
        DBG_WARN(DBG_COMP_SCAN, "repository busy: merge skipped");
        return FALSE;
    }
    ULONG64 now = NowSystemTime();
    // Without a refresh request and with equal counts the merge is skipped, time stamps included,
    // and the result is still TRUE.
    if (r->RepositRefresh || r->RepositNr != scan->BssNr) {
        // Ageing runs before the merge to make room for new networks. A network that is aged out
        // but present in this scan is simply added again below.
        MlmeRemoveAgeOutScanEntry(adapter);
        for (ULONG i = 0; i < scan->BssNr; i++) {
            const BSS_ENTRY* s = &scan->BssEntry[i];
            LONG match = BSS_NOT_FOUND;
            for (ULONG j = 0; j < r->RepositNr && match == BSS_NOT_FOUND; j++) {
                // Entries are matched by BSSID alone, so the band and the SSID play no part here.
                if (MemoryEqual(r->Entry[j].Bssid, s->Bssid, 6)) match = (LONG)j;
            }
            if (match != BSS_NOT_FOUND) {
                MergeEntry(&r->Entry[match], s);
                r->RepositTime[match] = now;
            } else if (r->RepositNr < MAX_LEN_OF_BSS_TABLE) {
                MemoryCopy(&r->Entry[r->RepositNr], s, sizeof(BSS_ENTRY));
                r->RepositTime[r->RepositNr] = now;
                r->RepositNr++;
            } else {
                LONG w = BSS_NOT_FOUND;
                for (ULONG j = 0; j < r->RepositNr; j++) {
                    CHAR rs = r->Entry[j].Rssi;
                    if (rs < 0 && (w == BSS_NOT_FOUND || rs < r->Entry[w].Rssi)) w = (LONG)j;
                }
                // In a full repository a new network has to be strictly stronger than the weakest
                // one, the same rule as in BssTableSetEntry.
                if (w != BSS_NOT_FOUND && r->Entry[w].Rssi < s->Rssi) {
                    MemoryCopy(&r->Entry[w], s, sizeof(BSS_ENTRY));
                    r->RepositTime[w] = now;
                }
            }
        }
        r->RepositRefresh = 0;
    }
    InterlockedExchange(&r->RepositBusy, 0);
    return TRUE;
}

// Fills order with table indexes, strongest first, and leaves the entries themselves in place. All
// places are valid from the start, so the result is a full permutation even when sorting is off or
// fewer entries exist.
void MlmeSortBssListByRssi(PADAPTER_BLOCK adapter, UCHAR order[MAX_LEN_OF_BSS_TABLE]) {
    PMLME_CONTEXT m = &adapter->Mlme;
    for (ULONG i = 0; i < MAX_LEN_OF_BSS_TABLE; i++) order[i] = (UCHAR)i;
    if (!m->Reposit.ScanListByRssi) {
        return;
    }
    const BSS_ENTRY* src;
    ULONG n;
    // The repository is the source if it has entries, otherwise the scan table. The caller must
    // apply the indexes to the same one.
    if (m->Reposit.Entry != NULL && m->Reposit.RepositNr > 0) {
        src = m->Reposit.Entry;
        n = m->Reposit.RepositNr;
    } else {
        src = m->ScanTab.BssEntry;
        n = m->ScanTab.BssNr;
    }
    if (n > MAX_LEN_OF_BSS_TABLE) n = MAX_LEN_OF_BSS_TABLE;
    LONG key[MAX_LEN_OF_BSS_TABLE];
    LONG join = -1;
    for (ULONG i = 0; i < n; i++) {
        key[i] = src[i].Rssi;
        // No join target: a hidden network's empty SSID is no match.
        if (m->JoinSsidLen != 0 && m->JoinSsidLen <= MAX_LEN_OF_SSID && SsidEqual(&src[i], m->JoinSsid, m->JoinSsidLen)) {
            join = (LONG)i;
        }
    }
    // The value 99 lies above real signal levels in dBm, so the network being joined comes first
    // however weak it is.
    if (join >= 0) key[join] = 99;
    // Selection sort on the copied keys. Signals of -60, -40 and -70 give the order 1, 0, 2; if
    // index 2 is the join target, its key becomes 99 and the order is 2, 1, 0.
    for (ULONG i = 0; i < n; i++) {
        LONG best = -1;
        for (ULONG j = i; j < n; j++) {
            // Keys of -99 and below are never picked. Once only such entries remain, best stays -1
            // and they are left at the end unsorted.
            if (key[j] > -99 && (best < 0 || key[j] > key[best])) best = (LONG)j;
        }
        if (best < 0) break;
        // Key and index are swapped together so that key[i] keeps describing order[i].
        LONG k = key[i];
        key[i] = key[best];
        key[best] = k;
        UCHAR o = order[i];
        order[i] = order[best];
        order[best] = o;
    }
}

// The value 1 prints the scan table, 2 the repository and 4 both; other values print nothing.
void MlmeDumpScanTab(PADAPTER_BLOCK adapter, ULONG which) {
    PMLME_CONTEXT m = &adapter->Mlme;
    if (which == 1 || which == 4) {
        for (ULONG i = 0; i < m->ScanTab.BssNr; i++) {
            const BSS_ENTRY* e = &m->ScanTab.BssEntry[i];
            DBG_VERBOSE(DBG_COMP_SCAN, "scan %u: %02x:%02x:%02x:%02x:%02x:%02x ch %u rssi %d", (unsigned)i,
                        e->Bssid[0], e->Bssid[1], e->Bssid[2], e->Bssid[3], e->Bssid[4], e->Bssid[5],
                        (unsigned)e->Channel, (int)e->Rssi);
        }
    }
    if ((which == 2 || which == 4) && m->Reposit.Entry != NULL) {
        for (ULONG i = 0; i < m->Reposit.RepositNr; i++) {
            const BSS_ENTRY* e = &m->Reposit.Entry[i];
            DBG_VERBOSE(DBG_COMP_SCAN, "repository %u: %02x:%02x:%02x:%02x:%02x:%02x ch %u rssi %d", (unsigned)i,
                        e->Bssid[0], e->Bssid[1], e->Bssid[2], e->Bssid[3], e->Bssid[4], e->Bssid[5],
                        (unsigned)e->Channel, (int)e->Rssi);
        }
    }
}

// ---- connect candidates -------------------------------------------------------------------
void BssTableWPSAPFirst(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBSS_TABLE table) {
    PBSS_ENTRY tmp = NULL;
    // The count is tested first, so a table with fewer than two entries allocates nothing. If the
    // allocation fails, the order stays as it was.
    if (table->BssNr < 2 || !NT_SUCCESS(KQ_ALLOC(adapter, &tmp, sizeof(BSS_ENTRY), KQ_TAG_MLME_BUFFER))) {
        return;
    }
    for (ULONG i = 1; i < table->BssNr; i++) {
        if (MemoryEqual(table->BssEntry[i].Bssid, port->Mlme.WpsApBssid, 6)) {
            // The entry is swapped to the front, not inserted, so the former first one moves to
            // place i and may end up behind weaker entries.
            MemoryCopy(tmp, &table->BssEntry[0], sizeof(BSS_ENTRY));
            MemoryCopy(&table->BssEntry[0], &table->BssEntry[i], sizeof(BSS_ENTRY));
            MemoryCopy(&table->BssEntry[i], tmp, sizeof(BSS_ENTRY));
        }
    }
    FreeMemoryWithMetaData(tmp, sizeof(BSS_ENTRY));
}

namespace {

bool IsWepCipher(ULONG c) { return c == BSS_CIPHER_WEP40 || c == BSS_CIPHER_WEP104 || c == BSS_CIPHER_WEP; }

// The group-cipher and TKIP rules shared by the WPA and RSN families.
bool PassesMixedAndTkip(const BSS_ENTRY* e, ULONG c) {
    // With no mixed cipher setup, the wanted cipher must equal one of the group ciphers. An access
    // point with TKIP for both pairwise and group is refused when CCMP is wanted.
    if (!e->WpaMixed && !e->RsnMixed && c != e->WpaGroupCipher && c != e->RsnGroupCipher) return false;
    if (c == BSS_CIPHER_TKIP && e->WpaPairwiseCipher != 2 && e->WpaPairwiseCipherAux != 2 &&
        e->RsnPairwiseCipher != 2 && e->RsnPairwiseCipherAux != 2) {
        return false;
    }
    return true;
}

bool PassesWpaRules(const BSS_ENTRY* e, ULONG c) {
    if (!PassesMixedAndTkip(e, c)) return false;
    // Cipher values are compared as numbers: a wanted cipher below the group cipher is refused. A
    // WEP group cipher lifts this rule.
    if (c < e->WpaGroupCipher && e->WepGroupCipher == 0) return false;
    return true;
}

bool PassesRsnRules(const MLME_PORT_STATE* m, const BSS_ENTRY* e, ULONG c, bool ftCheck) {
    if (!PassesMixedAndTkip(e, c)) return false;
    if (e->RsnGroupCipher < 256 && !e->RsnMixed && c < e->RsnGroupCipher) return false;
    if (ftCheck && m->FtEnabled) {
        // With fast transition enabled, the access point must offer such an AKM and announce a
        // mobility domain. The first byte serves as the presence mark and the next two are the
        // domain id, which must equal the port's if it has one.
        if (!e->RsnFtAkm || e->MobilityDomain[0] == 0) return false;
        if (m->MobilityDomain[0] != 0 && !MemoryEqual(&m->MobilityDomain[1], &e->MobilityDomain[1], 2)) return false;
    }
    return true;
}

// At most 8 entries are looked at, whatever the count says. An empty list matches nothing, so it
// excludes all networks unless AcceptAnyBssid is set.
bool InDesiredList(const MLME_PORT_STATE* m, const UCHAR* bssid) {
    for (ULONG i = 0; i < m->DesiredBssidCount && i < 8; i++) {
        if (MemoryEqual(m->DesiredBssid[i], bssid, 6)) return true;
    }
    return false;
}

// An entry with the desired SSID and BSS type, outside a WPS run.
bool MatchingSsidPasses(PADAPTER_BLOCK adapter, PMLME_PORT_STATE m, const BSS_ENTRY* e, ULONG ssidLen) {
    if (!m->AcceptAnyBssid && !InDesiredList(m, e->Bssid)) return false;
    ULONG a = m->AuthAlgorithm;
    ULONG c = m->PairwiseCipher;
    if (a < 3) {
        if (!IsWepCipher(c)) {
            // An open connection without encryption must not pick a network that demands it.
            if (c == BSS_CIPHER_NONE && e->Privacy) return false;
        } else if (m->ConnectSetting2) {
            if (!e->Privacy) return false;
            if (c != e->WepStatus) {
                if (!m->WepConnectCheckEncry) {
                    // The entry is still accepted; the flag only records that the WEP variant
                    // differed. BssTableSsidSort clears it before each selection.
                    adapter->Mlme.WepMismatch = 1;
                } else if (!IsWepCipher(e->WepStatus)) {
                    // Only a network that the last received EAPOL frame
                    // proved would qualify; no such frame is kept here.
                    return false;
                }
            }
        }
    } else {
        if (a != e->AuthMode && a != e->AuthModeAux && a != BSS_AUTH_RSNA && a != BSS_AUTH_RSNA_PSK) return false;
        if (a == 3 || a == 4 || a == 9 || a == 10) {
            if (!PassesWpaRules(e, c)) return false;
        } else if (a == BSS_AUTH_RSNA || a == BSS_AUTH_RSNA_PSK) {
            if (!PassesRsnRules(m, e, c, true)) return false;
        } else {
            return false;
        }
    }
    // The length is 0 here when both the wanted and the stored SSID are empty. Such a hidden entry
    // is not a candidate.
    return ssidLen != 0;
}

// An entry of the desired type whose SSID differs, for an empty desired SSID.
bool AnySsidPasses(PMLME_PORT_STATE m, const BSS_ENTRY* e) {
    ULONG a = m->AuthAlgorithm;
    ULONG c = m->PairwiseCipher;
    // Below mode 3 the encryption status must equal the wanted cipher exactly, without the
    // allowances that MatchingSsidPasses makes for WEP.
    if (a < 3) return e->WepStatus == c;
    if (a != e->AuthMode && a != e->AuthModeAux) return false;
    if (a == 3 || a == 4 || a == 9) return PassesWpaRules(e, c);
    // The fast-transition test is switched off in this path, so the mobility domain does not
    // matter.
    if (a == BSS_AUTH_RSNA || a == BSS_AUTH_RSNA_PSK) return PassesRsnRules(m, e, c, false);
    return false;
}

}  // namespace

// Builds the list of connect candidates for a port from the repository, best first, so a scan must
// have been merged before. The output table is cleared at the start and stays empty when there is
// no repository block or the SSID is too long. The entries are copies, so later repository changes
// do not affect the list.
void BssTableSsidSort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBSS_TABLE out, const UCHAR* ssid, ULONG ssidLen) {
    PMLME_CONTEXT ctx = &adapter->Mlme;
    PMLME_PORT_STATE m = &port->Mlme;
    BssTableInit(out);
    ctx->WepMismatch = 0;
    const BSS_REPOSITORY* r = &ctx->Reposit;
    if (r->Entry == NULL || r->RepositNr > MAX_LEN_OF_BSS_TABLE || ssidLen > MAX_LEN_OF_SSID) {
        return;
    }
    for (ULONG i = 0; i < r->RepositNr && out->BssNr < MAX_LEN_OF_BSS_TABLE; i++) {
        const BSS_ENTRY* e = &r->Entry[i];
        // Channels 52 to 64 are subject to radar detection, so with 802.11h in force they are left
        // out for independent networks.
        if (ctx->DesiredBssType == BSS_TYPE_INDEPENDENT && m->Ieee80211H &&
            (e->Channel == 52 || e->Channel == 56 || e->Channel == 60 || e->Channel == 64)) {
            continue;
        }
        bool take = false;
        if (e->BssType == ctx->DesiredBssType && SsidEqual(e, ssid, ssidLen)) {
            // During a WPS run the network's own settings are taken over into the port instead of
            // being checked against it.
            if (m->WpsState != 0) {
                m->AuthAlgorithm = (UCHAR)e->AuthMode;
                m->PortEncryption = e->WepStatus;
                // The mode values are ordered, so the higher RSN range has to be tested before
                // WPA; the other way round, RSN networks would take the WPA branch.
                if (e->AuthMode >= BSS_AUTH_RSNA) {
                    m->PairwiseCipher = e->RsnPairwiseCipher;
                    m->GroupCipher = e->RsnGroupCipher;
                } else if (e->AuthMode >= BSS_AUTH_WPA) {
                    m->PairwiseCipher = e->WpaPairwiseCipher;
                    m->GroupCipher = e->WpaGroupCipher;
                }
                take = true;
            } else if (m->WpsSetting == 1) {
                take = true;
            } else {
                take = MatchingSsidPasses(adapter, m, e, ssidLen);
            }
        } else if (ssidLen == 0 && e->BssType == ctx->DesiredBssType) {
            take = AnySsidPasses(m, e);
        }
        if (take) {
            MemoryCopy(&out->BssEntry[out->BssNr], e, sizeof(BSS_ENTRY));
            out->BssNr++;
        }
    }
    // The three reordering steps run from the weakest to the strongest preference: signal, then
    // band, then the WPS access point. Each later step overrides the earlier ones, so their order
    // matters.
    BssTableSortByRssi(adapter, out);
    if (ctx->PreferABand && ctx->ChannelMode == 1 && out->BssNr > 0 && port->PortNumber == 0) {
        BssTableABandFirst(adapter, out);
    }
    // With a cached PMKID to retry, the connection starts with open authentication, since the
    // cached key stands in for a new SAE exchange. This comes after the selection, which still
    // needs the configured mode.
    if (ctx->Wpa3Pmkid && ctx->PmkidCount >= 1 && ctx->PmkidRetry) {
        m->AuthAlgorithm = BSS_AUTH_OPEN;
    }
    BssTableWPSAPFirst(adapter, port, out);
}
