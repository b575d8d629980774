// Beacon and probe-response parsing, the receive-chain RSSI and the probe
// request (see MlmeSyncBeacon.h).
#include "Common/KqBase.h"
#include "Common/KqEndian.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/FwReader.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeFrame.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Turns received beacons and probe responses into a BEACON_PARSE_RESULT, picks the strongest
// receive-chain RSSI and builds probe requests. Parsing takes two passes: the walk fixes where
// usable elements end and which occurrence of each id comes first, then the parser interprets only
// that range, so its reads rest on the walk's bounds checks. A refused frame adds to a drop
// counter on the adapter. The probe request is appended element by element at a running offset,
// and one that does not fit is left out whole.
static constexpr const char* kBeaconDropNames[BeaconDropReasonCount] = {
    "short frame", "SSID too long", "rates too long", "bad DS parameter set", "channel not allowed",
    "bad CF parameter set", "bad IBSS parameter set", "VHT channel mismatch", "missing SSID, rates or channel",
    "no buffer",
};

// The names are indexed by the enum value, so their order must follow BEACON_DROP_REASON. The cast
// to ULONG turns a negative value into a large one, and both ends of the range then yield "?".
const char* BeaconDropReasonName(BEACON_DROP_REASON reason) {
    return ((ULONG)reason < BeaconDropReasonCount) ? kBeaconDropNames[reason] : "?";
}

// Returns FALSE so that a rule can count, trace and leave the parser in one return statement.
// `reason` indexes the counters unchecked and must be a real drop reason.
static BOOLEAN BeaconRefuse(PADAPTER_BLOCK adapter, BEACON_DROP_REASON reason) {
    adapter->Sync.BeaconDrops[reason]++;
    DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "beacon/probe response dropped: %s",
              BeaconDropReasonName(reason));
    return FALSE;
}

// Modes 5 to 12 count as HT. A NULL port counts as neither HT nor VHT, so the frame is still
// parsed but its HT operation and VHT elements are not interpreted.
static BOOLEAN IsHtWirelessMode(const PORT_BLOCK* port) {
    return port != NULL && port->WirelessMode >= 5 && port->WirelessMode <= 12;
}
static BOOLEAN IsVhtPort(const PORT_BLOCK* port) { return port != NULL && port->Mlme.VhtEnabled == 1; }

// ---- the walk ------------------------------------------------------------------------
// One pass over the elements that records, for each id, where its first
// occurrence lies and where the usable elements end.  An element is usable
// only when its 2 + length bytes lie wholly in the frame and, with a copy
// buffer, the copied elements plus it stay within 1,023 bytes (WPS elements
// are never copied, so they do not count).
typedef struct _BEACON_WALK {
    // Zero can mean absent because elements start behind the fixed fields at offset 36, so no real
    // element has offset 0.
    USHORT First[256];              // offset of the first element of each id, 0 when absent
    // The second pass loops up to here without checking lengths again, so this must not move past
    // an element that was not fully checked.
    ULONG End;                      // offset just past the last usable element
    ULONG Flags;                    // BEACON_WALK_*
} BEACON_WALK;

// The length test comes before the OUI and type bytes are read, since a shorter vendor element
// ends before e[5]. The caller must already know that the whole element lies in the frame.
static BOOLEAN IsWpsElement(const UCHAR* e, UCHAR len) {
    return e[0] == 221 && len >= 4 && e[2] == 0x00 && e[3] == 0x50 && e[4] == 0xF2 && e[5] == 4;
}

// Decides only whether BEACON_WALK_UNKNOWN is set; an id missing here is still walked and copied.
// Ids 59, 60 and 74, which the second sanity function looks at, are not in the list and so set the
// flag.
static BOOLEAN IsKnownElement(UCHAR id) {
    switch (id) {
    case 0: case 1: case 3: case 4: case 5: case 6: case 7: case 11: case 32: case 37: case 42: case 45:
    case 48: case 50: case 54: case 61: case 62: case 127: case 191: case 192: case 194: case 199: case 221:
        return TRUE;
    default:
        return FALSE;
    }
}

// Stops at the first element that is cut off or no longer fits the copy limit, and keeps
// everything before it. Neither case refuses the frame: the flags tell the caller that the tail
// was ignored. `copying` must match whether a copy buffer exists, or the walk ends at the wrong
// element.
static void BeaconWalk(const UCHAR* frame, ULONG frameLen, BOOLEAN copying, BEACON_WALK* w) {
    MemoryZero(w, sizeof *w);
    FW_READER r;
    FwReaderInit(&r, frame, frameLen);
    (void)FwReaderSeek(&r, BEACON_FIXED_END);
    w->End = r.Pos;
    ULONG copied = 0;
    while (FwReaderRemaining(&r) > 0) {
        ULONG at = r.Pos;
        UCHAR id = 0, len = 0;
        // A lone id byte at the end, or a length greater than what remains, ends the walk. For
        // example, a length of 50 with 10 bytes left sets the flag, and End stays behind the
        // previous element.
        if (!FwReaderU8(&r, &id) || !FwReaderU8(&r, &len) || FwReaderRemaining(&r) < len) {
            w->Flags |= BEACON_WALK_MALFORMED_TAIL;
            break;
        }
        BOOLEAN wps = IsWpsElement(frame + at, len);
        if (copying && !wps) {
            // With 1,000 bytes copied, an element of length 21 just fits (1,023) and one of length
            // 22 does not. The walk stops rather than skipping it, so later elements are not
            // parsed either, not even a WPS element that would need no copy space.
            if (copied + 2u + len > BEACON_VAR_IE_LIMIT) {
                w->Flags |= BEACON_WALK_COPY_FULL;
                break;
            }
            copied += 2u + len;
        }
        (void)FwReaderSkip(&r, len);
        if (!IsKnownElement(id)) {
            w->Flags |= BEACON_WALK_UNKNOWN;
        }
        // Only the first offset is kept, which is how the parser later tells the ruling element
        // from duplicates. Id 221 is exempt because a frame normally carries several vendor
        // elements.
        if (w->First[id] == 0) {
            w->First[id] = (USHORT)at;
        } else if (id != 221) {
            w->Flags |= BEACON_WALK_DUPLICATE;
        }
        w->End = r.Pos;
    }
}

// The subtraction cannot wrap, because lengths start at zero in SetAbsent and grow only here,
// never past the buffer size. A NULL buffer means the caller does not want the copy.
static void AppendBounded(PUCHAR buffer, PUSHORT length, const UCHAR* data, ULONG n) {
    if (buffer == NULL || n > BEACON_IE_BUFFER_SIZE - *length) {
        return;   // a buffer never overflows: the element is left out
    }
    MemoryCopy(buffer + *length, data, n);
    *length = (USHORT)(*length + n);
}

// The caller has checked the length of 24: 8 bytes up to the reserved byte plus four records of 4
// bytes.
static void ParseWmmParameter(PEDCA_PARAMETERS edca, const UCHAR* body) {
    // body: OUI(3) type(1) subtype(1) version(1) qos-info(1) reserved(1) 4 x AC record(4)
    UCHAR qos = body[6];
    edca->Valid = 1;
    // A QoS information byte of 0x83 gives U-APSD 1 and parameter-set count 3.
    edca->Copied[EDCA_COPIED_UAPSD] = (UCHAR)((qos >> 7) & 1);
    edca->Copied[EDCA_COPIED_SET_COUNT] = (UCHAR)(qos & 0x0F);
    for (ULONG i = 0; i < 4; i++) {
        const UCHAR* ac = body + 8 + 4 * i;
        // Records are stored by the index they carry, not by their position. A first byte of 0x62
        // selects index 3 with AIFSN 2 and no admission control; a second byte of 0x32 gives CwMin
        // 2 and CwMax 3, kept as exponents.
        ULONG aci = (ac[0] >> 5) & 3;
        edca->Aifsn[aci] = (UCHAR)(ac[0] & 0x0F);
        edca->Acm[aci] = (UCHAR)((ac[0] >> 4) & 1);
        edca->CwMin[aci] = (UCHAR)(ac[1] & 0x0F);
        edca->CwMax[aci] = (UCHAR)(ac[1] >> 4);
        edca->Txop[aci] = GetLe16(ac + 2);
    }
}

// This short element brings only the QoS information byte and no access-category records, so
// constants fill in the rest. Valid is set as for the full element, and of the two forms the later
// one in the frame wins.
static void ParseWmmInfo(PEDCA_PARAMETERS edca, UCHAR qos) {
    static constexpr UCHAR kAifsn[4] = {7, 3, 2, 2};
    static constexpr UCHAR kCwmin[4] = {4, 4, 3, 2};
    static constexpr UCHAR kCwmax[4] = {10, 10, 10, 9};
    static constexpr USHORT kTxop[4] = {0, 0, 94, 47};
    edca->Valid = 1;
    edca->Copied[EDCA_COPIED_UAPSD] = (UCHAR)((qos >> 7) & 1);
    edca->Copied[EDCA_COPIED_SET_COUNT] = (UCHAR)(qos & 0x0F);
    for (ULONG i = 0; i < 4; i++) {
        edca->Aifsn[i] = kAifsn[i];
        edca->CwMin[i] = kCwmin[i];
        edca->CwMax[i] = kCwmax[i];
        edca->Txop[i] = kTxop[i];
        edca->Acm[i] = 0;
    }
}

// A vendor element (id 221) of `len` body bytes at `e` (header included).
static void ParseVendor(PPORT_BLOCK port, const UCHAR* e, UCHAR len, PBEACON_PARSE_RESULT out, BOOLEAN* wpsSeen) {
    const UCHAR* b = e + 2;
    if (len >= 3 && b[0] == BEACON_OWN_VENDOR_OUI0 && b[1] == BEACON_OWN_VENDOR_OUI1 &&
        b[2] == BEACON_OWN_VENDOR_OUI2 && len == 7) {
        LONG v = (LONG)(CHAR)e[5];
        // Zero in VendorValue means that the element was absent, so a transmitted zero is replaced
        // by its own marker. The byte is read as signed: 0xFF becomes -1.
        out->VendorValue = (v == 0) ? BEACON_VENDOR_VALUE_ZERO : v;
        return;
    }
    // The pre-standard HT elements put the standard body behind the 3-byte OUI and a type byte,
    // hence the copy from e + 6 and the least lengths of 30 (4 + 26) and 26 (4 + 22).
    if (IsHtWirelessMode(port) && len > 3 && b[0] == 0x00 && b[1] == 0x90 && b[2] == 0x4C) {
        // The standard element 45 wins in either order: if it came first, its length blocks this
        // copy; if it comes later, it overwrites the body and clears PreNHtCapabilityLen.
        if (b[3] == 0x33 && len >= 30 && out->HtCapabilityLen == 0 && out->PreNHtCapabilityLen == 0) {
            MemoryCopy(out->HtCapability, e + 6, 26);
            out->PreNHtCapabilityLen = 26;
        } else if (b[3] == 0x34 && len > 25 && out->AddHtInfoLen == 0) {
            MemoryCopy(out->AddHtInfo, e + 6, 22);
            out->AddHtInfoLen = 22;
        }
        return;
    }
    if (len < 4 || b[0] != 0x00 || b[1] != 0x50 || b[2] != 0xF2) {
        return;
    }
    if (b[3] == 2 && len == 24 && b[4] == 1 && b[5] == 1) {
        ParseWmmParameter(&out->Edca, b);
    } else if (b[3] == 2 && len == 7 && b[4] == 0 && b[5] == 1) {
        ParseWmmInfo(&out->Edca, b[6]);
    } else if (b[3] == 5) {
        // The length test keeps e[7], the sixth body byte, inside the element. The copy includes
        // the two header bytes and is cut at BEACON_WSC5_MAX_COPY.
        if (len != 5 && len >= 6 && e[7] != 0) {
            ULONG n = 2u + len;
            if (n > BEACON_WSC5_MAX_COPY) {
                n = BEACON_WSC5_MAX_COPY;
            }
            MemoryCopy(out->Wsc5Element, e, n);
        }
    } else if (b[3] == 4) {
        BOOLEAN beacon = out->Subtype == MGMT_SUBTYPE_BEACON;
        PUCHAR buf = beacon ? out->WpsBeaconIE : out->WpsProbeRspIE;
        PUSHORT blen = beacon ? &out->WpsBeaconIELen : &out->WpsProbeRspIELen;
        // Elements of length 200 and 100 give 202 + 96 = 298 bytes. The header of the first stays
        // as received, so the stored length, not that header, tells the joined size.
        if (!*wpsSeen) {
            AppendBounded(buf, blen, e, 2u + len);
            *wpsSeen = TRUE;
        } else if (len >= 4) {
            // Later WPS elements join the first one, without their own header.
            AppendBounded(buf, blen, e + 6, (ULONG)len - 4u);
        }
    }
}

// The three buffer pointers belong to the caller and must be set, or NULL, before parsing; they
// survive the clearing. Fields for which zero is a legal value get 0xFF as their absent mark.
static void SetAbsent(PBEACON_PARSE_RESULT out) {
    PUCHAR wpsB = out->WpsBeaconIE;
    PUCHAR wpsP = out->WpsProbeRspIE;
    PUCHAR var = out->VarIEs;
    MemoryZero(out, sizeof *out);
    out->WpsBeaconIE = wpsB;
    out->WpsProbeRspIE = wpsP;
    out->VarIEs = var;
    out->WideBwChannelSwitch[0] = 0xFF;
    out->NewExtChannelOffset = 0xFF;
    out->CountryPower = 0xFF;
    out->PowerConstraint = 0xFF;
}

// The country element's sub-band triplets (first channel, count, power)
// from its sixth byte; the first that holds `channel` gives the power.
static UCHAR CountryPowerFor(const UCHAR* e, UCHAR len, UCHAR channel) {
    // The 3-byte country string comes first and a padding byte may come last, which the division
    // drops: length 10 gives (10 - 3) / 3 = 2 triplets. The caller passes only elements of length
    // 6 or more, so the subtraction cannot wrap.
    ULONG triplets = ((ULONG)len - 3u) / 3u;
    for (ULONG i = 0; i < triplets; i++) {
        const UCHAR* t = e + 5 + 3 * i;
        ULONG first = t[0], n = t[1];
        if (n == 0) {
            continue;
        }
        // Below 15 channel numbers step by 1, above by 4: first 1 with count 11 ends at 11, first
        // 36 with count 4 ends at 36 + 16 - 4 = 48. Empty ranges were skipped above, since a count
        // of zero has no last channel.
        ULONG last = (first < 15) ? first + n - 1 : first + 4 * n - 4;
        if (channel >= first && channel <= last) {
            return t[2];
        }
    }
    return 0xFF;
}

// Returns TRUE for a frame to use. On FALSE `out` may be partly filled, because rules refuse in
// the middle of the element loop, so its contents must not be used. `port` may be NULL;
// `rxChannel` is the channel the frame was heard on and stands in when the frame names none.
BOOLEAN MlmeSyncPeerBeaconAndProbeRspSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame,
                                            ULONG frameLen, UCHAR rxChannel, PBEACON_PARSE_RESULT out) {
    SetAbsent(out);
    FW_READER r;
    FwReaderInit(&r, frame, frameLen);
    if (FwReaderRemaining(&r) < BEACON_FIXED_END) {
        return BeaconRefuse(adapter, BeaconDropShortFrame);
    }
    // The subtype is the high nibble of the first byte: 0x80 gives 8, a beacon, and 0x50 gives 5,
    // a probe response. It later decides which WPS buffer is filled and whether the TIM is read.
    out->Subtype = (UCHAR)((frame[0] >> 4) & 0x0F);
    MemoryCopy(out->Addr2, frame + 10, 6);
    MemoryCopy(out->Bssid, frame + 16, 6);
    ULONG tsLo = 0, tsHi = 0;
    (void)FwReaderU32At(&r, 24, &tsLo);
    (void)FwReaderU32At(&r, 28, &tsHi);
    out->TimeStamp = ((ULONG64)tsHi << 32) | tsLo;
    (void)FwReaderU16At(&r, 32, &out->BeaconPeriod);
    (void)FwReaderU16At(&r, 34, &out->CapabilityInfo);
    out->BssType = (out->CapabilityInfo & 0x0002) ? BSS_TYPE_INDEPENDENT : BSS_TYPE_INFRA;

    // Record where every element is first; the rules below read only
    // elements inside [36, walk.End), each wholly inside the frame.
    BEACON_WALK walk;
    BeaconWalk(frame, frameLen, out->VarIEs != NULL, &walk);
    out->WalkFlags = walk.Flags;

    BOOLEAN ssidSeen = FALSE, ratesSeen = FALSE, channelSeen = FALSE, wpsSeen = FALSE;
    BOOLEAN vhtCapSeen = FALSE, vhtOpSeen = FALSE;
    const UCHAR* country = NULL;
    UCHAR countryLen = 0;
    BOOLEAN ht = IsHtWirelessMode(port);
    BOOLEAN vht = IsVhtPort(port);

    for (ULONG at = BEACON_FIXED_END; at < walk.End;) {
        const UCHAR* e = frame + at;
        UCHAR id = e[0], len = e[1];
        const UCHAR* b = e + 2;
        at += 2u + len;
        // Compares offsets, not contents, so an identical second copy still counts as a duplicate.
        BOOLEAN first = walk.First[id] == (USHORT)(e - frame);
        BOOLEAN wps = IsWpsElement(e, len);
        if (!wps) {
            AppendBounded(out->VarIEs, &out->VarIELen, e, 2u + len);
        }
        if (!first && id != 221) {
            continue;   // duplicates are copied but the first one rules
        }
        switch (id) {
        case 0:
            // The check must precede the copy, since an element may carry 255 bytes. Length 0, a
            // hidden network, is accepted and counts as seen.
            if (len > 32) return BeaconRefuse(adapter, BeaconDropSsidTooLong);
            MemoryCopy(out->Ssid, b, len);
            out->SsidLen = len;
            ssidSeen = TRUE;
            break;
        case 1:
            if (len > 12) return BeaconRefuse(adapter, BeaconDropRatesTooLong);
            MemoryCopy(out->SupRate, b, len);
            out->SupRateLen = len;
            ratesSeen = TRUE;
            break;
        case 3:
            if (len != 1) return BeaconRefuse(adapter, BeaconDropBadDsParam);
            if (b[0] == 0 || b[0] == 255 || !ChannelInChannelList(adapter, b[0])) {
                return BeaconRefuse(adapter, BeaconDropChannelNotAllowed);
            }
            out->Channel = b[0];
            channelSeen = TRUE;
            break;
        case 4:
            if (len != 6) return BeaconRefuse(adapter, BeaconDropBadCfParam);
            out->CfPresent = 1;
            out->CfpCount = b[0];
            out->CfpPeriod = b[1];
            out->CfpMaxDuration = GetLe16(b + 2);
            out->CfpDurRemaining = GetLe16(b + 4);
            break;
        case 5:
            // The traffic map matters only for a connected station and exists only in beacons. The
            // mask removes the two top bits that an association ID carries on the air: 0xC001
            // becomes 1.
            if (port != NULL && (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0 &&
                out->Subtype == MGMT_SUBTYPE_BEACON) {
                UCHAR elemLen = 0;
                (void)GetTimIEInfo(e, (USHORT)(adapter->Sync.JoinAid & 0x3FFF), &elemLen,
                                   &out->GroupTrafficBuffered, &out->DtimCount, &out->DtimPeriod, &out->OwnTraffic);
            }
            break;
        case 6:
            if (len != 2) return BeaconRefuse(adapter, BeaconDropBadIbssParam);
            out->AtimWin = GetLe16(b);
            break;
        case 7:
            if (len >= 6) {
                // The two letters are packed with the first in the high byte, so "DE" becomes
                // 0x4445, unlike the little-endian fields around it.
                out->Country = (USHORT)((b[0] << 8) | b[1]);
                // Only remembered here: the channel whose power is wanted may be named by a later
                // element, so the lookup waits until the loop is done.
                country = e;
                countryLen = len;
            }
            break;
        case 11:
            if (len == 5) {
                out->QbssPresent = 1;
                out->QbssStaCount = GetLe16(b);
                out->QbssChannelUtil = b[2];
                out->QbssAvailCapacity = GetLe16(b + 3);
            } else {
                out->WalkFlags |= BEACON_WALK_WRONG_SIZE;
            }
            break;
        case 32:
            if (len >= 1) out->PowerConstraint = b[0];
            break;
        case 37:
            if (len == 3) MemoryCopy(out->ChannelSwitch, b, 3);
            break;
        case 42:
            if (len == 1) out->Erp = b[0];
            break;
        case 45:
            if (len >= 26) {
                MemoryCopy(out->HtCapability, b, 26);
                out->HtCapabilityLen = 26;
                // Marks the body as coming from the standard element even if a pre-standard one
                // had filled it before.
                out->PreNHtCapabilityLen = 0;
            } else {
                out->WalkFlags |= BEACON_WALK_WRONG_SIZE;
            }
            break;
        case 50:
            if (len < 13) {
                MemoryCopy(out->ExtRate, b, len);
                out->ExtRateLen = len;
            } else {
                out->WalkFlags |= BEACON_WALK_WRONG_SIZE;
            }
            break;
        case 54:
            if (len == 3) {
                out->MdPresent = 1;
                out->Mdid = GetLe16(b);
                out->FtCapability = b[2];
            }
            break;
        case 61:
            if (ht) {
                if (len >= 22) {
                    MemoryCopy(out->AddHtInfo, b, 22);
                    out->AddHtInfoLen = 22;
                    // On 5 GHz the DS element is often missing, so the primary channel of the HT
                    // operation stands in. It never replaces a DS channel already seen, and a
                    // later DS element overwrites it. It is not checked here but after the loop.
                    if (adapter->Sync.JoinChannel > 14 && !channelSeen) {
                        out->Channel = b[0];
                        channelSeen = TRUE;
                    }
                } else {
                    out->WalkFlags |= BEACON_WALK_WRONG_SIZE;
                }
            }
            break;
        case 62:
            if (ht && len == 1) out->NewExtChannelOffset = b[0];
            break;
        case 127:
            // At most 8 bytes are kept; a shorter element leaves the remaining bytes zero from
            // SetAbsent.
            if (len != 0) MemoryCopy(out->ExtCapability, b, (len < 8) ? len : 8);
            break;
        case 191:
            if (vht) {
                vhtCapSeen = TRUE;
                if (len == 12) MemoryCopy(out->VhtCapability, b, 12);
            }
            break;
        case 192:
            if (vht) {
                vhtOpSeen = TRUE;
                if (len == 5) MemoryCopy(out->VhtOperation, b, 5);
            }
            break;
        case 194:
            if (len == 3) MemoryCopy(out->WideBwChannelSwitch, b, 3);
            break;
        case 199:
            if (len == 1) {
                out->OpModeNotifPresent = 1;
                out->OpModeNotif = b[0];
            }
            break;
        case 221:
            ParseVendor(port, e, len, out, &wpsSeen);
            break;
        default:
            break;   // RSN (48) and unknown elements are only copied
        }
        out->VhtPresent = (vhtCapSeen && vhtOpSeen) ? 1 : 0;
    }

    // Must run before the fallback below sets channelSeen: the country power is looked up only for
    // a channel the frame itself named and otherwise stays 0xFF.
    if (channelSeen && country != NULL) {
        out->CountryPower = CountryPowerFor(country, countryLen, out->Channel);
    }
    if (!channelSeen) {
        if (vhtOpSeen) {
            // A VHT operation centred far from where we heard the frame is
            // a frame from another channel (adjacent-channel leakage).
            UCHAR seg0 = out->VhtOperation[1];
            ULONG dist = (seg0 > rxChannel) ? (ULONG)(seg0 - rxChannel) : (ULONG)(rxChannel - seg0);
            // Heard on channel 36, a centre of 42 is 6 away and passes, while a centre of 58 is 22
            // away and refuses the frame.
            if (dist >= 7) return BeaconRefuse(adapter, BeaconDropVhtChannelMismatch);
        }
        out->Channel = rxChannel;
        channelSeen = TRUE;
    }
    // Catches a channel taken from the HT operation that the channel list does not hold. The
    // receive channel replaces it if it is allowed itself; otherwise the frame is refused.
    if (out->Channel == 0 || out->Channel == 255 || !ChannelInChannelList(adapter, out->Channel)) {
        if (!ChannelInChannelList(adapter, rxChannel)) {
            return BeaconRefuse(adapter, BeaconDropChannelNotAllowed);
        }
        out->Channel = rxChannel;
    }
    // The channel has been settled by now, so only the SSID or the rates can be missing.
    if (!ssidSeen || !ratesSeen) {
        return BeaconRefuse(adapter, BeaconDropMissingElements);
    }
    return TRUE;
}

// A separate pass for elements the main parser does not interpret. The result is TRUE only when a
// 14-byte element 74 was found, so `operatingClass` can be set although FALSE is returned. Both
// outputs are cleared before the frame is checked, and a repeated element overwrites the earlier
// one.
BOOLEAN MlmeSyncPeerBeaconAndProbeRspSanity2(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG frameLen,
                                             UCHAR obssScanParams[14], PUCHAR operatingClass) {
    KQ_UNUSED(adapter);
    MemoryZero(obssScanParams, 14);
    *operatingClass = 0;
    if (frame == NULL || frameLen < BEACON_FIXED_END) {
        return FALSE;
    }
    BEACON_WALK walk;
    // Walks without the copy limit, so elements behind the point where the main parser stopped
    // copying are still found.
    BeaconWalk(frame, frameLen, FALSE, &walk);
    BOOLEAN found = FALSE;
    for (ULONG at = BEACON_FIXED_END; at < walk.End;) {
        const UCHAR* e = frame + at;
        UCHAR id = e[0], len = e[1];
        at += 2u + len;
        // A zero-length element is passed over because e[2] would already belong to whatever
        // follows it.
        if (id == 59 && len != 0) {
            *operatingClass = e[2];
        } else if (id == 74) {
            if (len == 14) {
                MemoryCopy(obssScanParams, e + 2, 14);
                found = TRUE;
            } else {
                DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_VERBOSE, "OBSS scan parameters of length %u", (unsigned)len);
            }
        } else if (id == 60) {
            DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_VERBOSE, "extended channel switch, length %u", (unsigned)len);
        }
    }
    return found;
}

CHAR MlmeSyncStrongestChainRssi(PADAPTER_BLOCK adapter, CHAR rssi0, CHAR rssi1, CHAR rssi2) {
    ULONG n = adapter->Defaults.AntennaConfig & 0x0F;
    LONG best = -127;
    if (n == 1) {
        best = (rssi0 == 0) ? 0 : rssi0;
    } else if (n >= 2 && rssi1 != 0) {
        best = (rssi0 > rssi1) ? rssi0 : rssi1;
        // Zero stands for no reading and must be tested separately, as it would beat any negative
        // value. Three chains at -60, -55 and -50 give -50.
        if (n == 3 && rssi2 != 0 && rssi2 > best) {
            best = rssi2;
        }
    }
    return (CHAR)((best == -127) ? 0 : best);
}

// ---- probe request --------------------------------------------------------------------
static ULONG PutElement(PUCHAR buffer, ULONG at, UCHAR id, const UCHAR* body, ULONG len) {
    // An element that does not fit leaves the offset unchanged, so it is dropped whole and a
    // shorter one after it may still be placed.
    if (len > 255 || at + 2u + len > MLME_BUFFER_SIZE) {
        return at;
    }
    buffer[at] = id;
    buffer[at + 1] = (UCHAR)len;
    MemoryCopy(buffer + at + 2, body, len);
    return at + 2u + len;
}
// Appends elements that already carry their headers. Comparing `len` with the space left avoids an
// overflow of at + len for a large length; `at` never exceeds the buffer size.
static ULONG PutRaw(PUCHAR buffer, ULONG at, const UCHAR* data, ULONG len) {
    if (data == NULL || len == 0 || len > MLME_BUFFER_SIZE - at) {
        return at;
    }
    MemoryCopy(buffer + at, data, len);
    return at + len;
}

// `buffer` must hold MLME_BUFFER_SIZE bytes, the limit the append helpers check against. The
// length is written as zero first and gets its final value only when the frame is complete.
void MgntPktConstructProbeReqFrame(PPORT_BLOCK port, UCHAR channel, PUCHAR buffer, PULONG length) {
    static constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static constexpr UCHAR kOfdmRates[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    PADAPTER_BLOCK adapter = port->Adapter;
    const MLME_SYNC_PORT_STATE* s = &port->Sync;
    *length = 0;

    // For an infrastructure join the request goes to the BSSID in the join state; otherwise
    // destination and BSSID are both broadcast.
    const UCHAR* target = (s->JoinBssType == BSS_TYPE_INFRA) ? s->JoinBssid : kBroadcast;
    HEADER_802_11 header;
    MgntFrameHeaderInit(adapter, port, &header, MGMT_SUBTYPE_PROBE_REQ, 0, target, target);
    MemoryCopy(buffer, &header, sizeof header);
    ULONG at = sizeof header;

    // An empty desired SSID still produces the element with length 0, the wildcard that any
    // network may answer.
    at = PutElement(buffer, at, 0, s->DesiredSsid, (s->DesiredSsidLen <= 32) ? s->DesiredSsidLen : 32);
    // Above channel 14 the fixed rate list replaces the port's own. On channel 14 with Ch14BOnly
    // set, only the first four supported rates are sent and element 50 is left out.
    if (channel > 14) {
        at = PutElement(buffer, at, 1, kOfdmRates, sizeof kOfdmRates);
    } else if (channel == 14 && port->Cfg.Ch14BOnly != 0) {
        at = PutElement(buffer, at, 1, s->SupRate, (s->SupRateLen < 4) ? s->SupRateLen : 4);
    } else {
        at = PutElement(buffer, at, 1, s->SupRate, (s->SupRateLen <= 12) ? s->SupRateLen : 12);
        if (s->ExtRateLen != 0) {
            at = PutElement(buffer, at, 50, s->ExtRate, (s->ExtRateLen <= 12) ? s->ExtRateLen : 12);
        }
    }
    if (port->WirelessMode > 4) {
        // HT capabilities are withheld only when an independent network is wanted and HT is not
        // permitted there.
        BOOLEAN adhocNoHt = adapter->Mlme.DesiredBssType == BSS_TYPE_INDEPENDENT && s->AdhocHtPermitted == 0;
        if (!adhocNoHt) {
            at = PutElement(buffer, at, 45, port->HtCapabilityArea, 26);
        }
        if (channel >= 1 && channel <= 14 && s->Coex2040Support != 0) {
            at = PutElement(buffer, at, 127, s->OwnExtCapability, 8);
        }
    }
    if (IsVhtPort(port) && channel > 14 && IsHtWirelessMode(port)) {
        at = PutElement(buffer, at, 191, port->VhtCapabilityArea, 12);
    }
    BOOLEAN p2pClient = port->PortType == PORT_TYPE_P2P_CLIENT;
    // A Wi-Fi Direct client on NDIS 6.30 or later takes this branch even when its own elements are
    // empty, so the scan elements are not used in their place.
    if (p2pClient && adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->NdisVersion >= NDIS_VERSION_6_30) {
        at = PutRaw(buffer, at, s->P2pProbeIe, s->P2pProbeIeLen);
    } else if ((adapter->Registry.CertReg & 1) != 0) {
        at = PutRaw(buffer, at, s->ScanIe, s->ScanIeLen);
    }
    if (adapter->Registry.WpsIE != 0 && s->WpsIe != NULL && s->WpsIeLen != 0 && at + s->WpsIeLen <= MLME_BUFFER_SIZE) {
        // The start is kept because `at` moves with the append, and the byte to change is counted
        // from the beginning of the WPS element.
        ULONG start = at;
        at = PutRaw(buffer, at, s->WpsIe, s->WpsIeLen);
        // Byte 63 exists only when the element has at least 64 bytes. The change is made in the
        // frame, so the port's stored element stays as it was.
        if (adapter->Registry.WpsRfBand5G != 0 && s->WpsIeLen > 63) {
            buffer[start + 63] = 2;
        }
    }
    // The Wi-Fi Direct element of client ports is added by the Wi-Fi Direct
    // code when it lands (nothing configured yet).
    *length = at;
    if (adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->Buffer != NULL) {
        // A frame too long for the layer's buffer leaves the previously kept copy and its length
        // untouched; the caller still gets the full frame.
        if (at <= NDIS6_LAYER_BUFFER_SIZE) {
            MemoryCopy(adapter->Ndis6Layer->Buffer, buffer, at);
            adapter->Ndis6Layer->BufferLength = at;
        } else {
            DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "probe request of %u bytes not kept", (unsigned)at);
        }
    }
}
