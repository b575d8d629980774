// Regulatory domain groups and the adapter's channel list.
#include "Common/KqBase.h"

#include "Common/RegDomain.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Packs two letters into one key, first letter high: "US" is 0x55 and 0x53, giving 0x5553. The
// array has three elements because the literal includes its terminator, so a code of any other
// length does not compile.
constexpr USHORT CK(const char (&code)[3]) {
    return (USHORT)(((USHORT)(UCHAR)code[0] << 8) | (USHORT)(UCHAR)code[1]);
}

// One 2.4 GHz run (step 1) and one 5 GHz run (step 4), first to last channel.
#define S24(first, last, flags) {81, DOMAIN_BAND_2G, 1, first, (last) - (first) + 1, flags}
// The count is derived from the end channels: 52 to 64 gives (64 - 52) / 4 + 1 = 4, and 100 to 144
// gives 12. The distance between the ends must be a multiple of 4, otherwise the division rounds
// down and the last channel is lost.
#define S5(opClass, first, last, flags) {opClass, DOMAIN_BAND_5G, 4, first, ((last) - (first)) / 4 + 1, flags}
// Pads a row to its six sets. Its band is DOMAIN_BAND_NONE, so both the channel counter and the
// list builder pass over it.
#define S_NONE {0, DOMAIN_BAND_NONE, 0, 0, 0, 0}
// Expands to two initialisers, the key pointer and the key count. It needs the array itself, since
// sizeof on a pointer would give a wrong count.
#define KEYS(array) array, (ULONG)(sizeof(array) / sizeof(array[0]))

// The number in each array name is the row of kDomainGroups that uses it. Rows are also addressed
// by position, through DOMAIN_DEFAULT_GROUP and the build checks, so keep new rows and arrays in
// step with those.
constexpr USHORT kGroup0[] = {
    CK("TW"), CK("SV"), CK("CO"), CK("CR"), CK("EC"), CK("GT"), CK("BR"), CK("AE"), CK("HK"), CK("SG"), CK("VN"),
    CK("TH"), CK("KH"), CK("LA"), CK("CL"), CK("LK"), CK("MN"), CK("MO"), CK("PH"), CK("PE"), CK("DO"), CK("VU"),
    CK("UA"), CK("BY"), CK("HN"), CK("AG"), CK("AW"), CK("VG"), CK("DM"), CK("GD"), CK("NI"), CK("KN"), CK("LC"),
    CK("VC"), CK("PY"), CK("TT"), CK("LB"), CK("LR"), CK("NA"), CK("CW"), CK("BZ"), CK("CK"), CK("HT"), CK("MF"),
    CK("NU"), CK("SB"), CK("SR"), CK("TK"), CK("GY"), CK("NZ"), CK("MP")};
constexpr USHORT kGroup1[] = {CK("US"), CK("CA"), CK("PR"), CK("VI"), CK("GU"),
                              CK("MH"), CK("AS"), CK("FM"), CK("PW")};
constexpr USHORT kGroup2[] = {CK("CN"), CK("BN"), CK("PA"), CK("VE"), CK("UY"),
                              CK("MV"), CK("IN"), CK("BB"), CK("AO"), CK("BH")};
// This row gives channel 14 a set of its own because flags apply to a whole set: channels 1 to 13
// have flags 0 and channel 14 has flags 2.
constexpr USHORT kGroup3[] = {CK("JP")};
constexpr USHORT kGroup4[] = {
    CK("GB"), CK("AT"), CK("BE"), CK("BG"), CK("CY"), CK("CZ"), CK("DK"), CK("EE"), CK("FR"), CK("FI"), CK("DE"),
    CK("GR"), CK("HU"), CK("IS"), CK("IT"), CK("IE"), CK("LV"), CK("LI"), CK("LT"), CK("LU"), CK("MT"), CK("NL"),
    CK("NO"), CK("PL"), CK("PT"), CK("RO"), CK("SK"), CK("SI"), CK("ES"), CK("SE"), CK("CH"), CK("ZA"), CK("TR"),
    CK("HR"), CK("KR"), CK("AZ"), CK("AL"), CK("BJ"), CK("BA"), CK("PF"), CK("GA"), CK("GI"), CK("GL"), CK("LS"),
    CK("LY"), CK("MK"), CK("ML"), CK("MD"), CK("MC"), CK("ME"), CK("MZ"), CK("TZ"), CK("TG"), CK("ZM"), CK("GE"),
    CK("MW"), CK("SZ"), CK("AD"), CK("CM"), CK("CV"), CK("GG"), CK("TF"), CK("VA"), CK("FO")};
// A set can only describe a run without gaps. This group leaves out 120 to 128, so operating class
// 121 appears twice in its row, as 100 to 116 and as 132 to 144.
constexpr USHORT kGroup5[] = {CK("AU"), CK("MX"), CK("AR"), CK("FJ"), CK("CC"), CK("CX")};
constexpr USHORT kGroup6[] = {CK("SA"), CK("UG")};
constexpr USHORT kGroup7[] = {
    CK("RS"), CK("MM"), CK("AF"), CK("NC"), CK("TC"), CK("BI"), CK("BF"), CK("CF"), CK("TD"), CK("CD"),
    CK("CG"), CK("GQ"), CK("ET"), CK("GM"), CK("GH"), CK("GP"), CK("GW"), CK("GN"), CK("MG"), CK("MQ"),
    CK("MU"), CK("OM"), CK("RE"), CK("SN"), CK("ZW"), CK("GF"), CK("IO"), CK("MR"), CK("NR"), CK("PN"),
    CK("SL"), CK("ST"), CK("TM"), CK("WF"), CK("YT"), CK("ER"), CK("SO"), CK("AN"), CK("PM"), CK("EU")};
constexpr USHORT kGroup8[] = {CK("MY")};
constexpr USHORT kGroup9[] = {CK("PK"), CK("BD"), CK("JM"), CK("QA"), CK("BT"), CK("IR")};
constexpr USHORT kGroup10[] = {CK("KP")};
constexpr USHORT kGroup11[] = {CK("AI"), CK("BS"), CK("BM"), CK("KY")};
constexpr USHORT kGroup12[] = {CK("PG")};
constexpr USHORT kGroup13[] = {CK("NE"), CK("IL"), CK("EG"), CK("KW"), CK("MA"), CK("DZ"), CK("TN"), CK("UZ")};
constexpr USHORT kGroup14[] = {CK("NP")};
constexpr USHORT kGroup15[] = {CK("WS"), CK("KE")};
constexpr USHORT kGroup16[] = {CK("RU"), CK("KZ"), CK("AM"), CK("KG")};
constexpr USHORT kGroup17[] = {CK("ID")};
constexpr USHORT kGroup18[] = {CK("MS")};
constexpr USHORT kGroup19[] = {CK("BO"), CK("NG")};
constexpr USHORT kGroup20[] = {CK("IQ"), CK("JO")};
constexpr USHORT kGroup21[] = {CK("CI")};
constexpr USHORT kGroup22[] = {CK("RW")};
constexpr USHORT kGroup23[] = {CK("SC")};
constexpr USHORT kGroup24[] = {CK("TO"), CK("TV"), CK("CU"), CK("SY")};
constexpr USHORT kGroup25[] = {CK("YE")};
// "DF" packs to 0x4446, the value of DOMAIN_COUNTRY_DEFAULT. An adapter with no country set
// therefore finds this row by the normal lookup, without the fallback warning.
constexpr USHORT kGroup26[] = {CK("DF")};

// The lookup walks this table in order; the first group that lists a key
// wins, and the last group is the default.
constexpr DOMAIN_GROUP kDomainGroups[DOMAIN_GROUP_COUNT] = {
    {KEYS(kGroup0), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 144, 8),
                     S5(125, 149, 165, 0), S_NONE}},
    {KEYS(kGroup1), {S24(1, 11, 0), S24(12, 13, 2), S5(115, 36, 48, 0), S5(118, 52, 64, 8),
                     S5(121, 100, 144, 8), S5(125, 149, 165, 0)}},
    {KEYS(kGroup2), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(125, 149, 165, 0), S_NONE,
                     S_NONE}},
    {KEYS(kGroup3), {S24(1, 13, 0), S24(14, 14, 2), S5(115, 36, 48, 0), S5(118, 52, 64, 8),
                     S5(121, 100, 140, 8), S_NONE}},
    {KEYS(kGroup4), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 140, 8),
                     S5(125, 149, 165, 0), S_NONE}},
    {KEYS(kGroup5), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 116, 8),
                     S5(121, 132, 144, 8), S5(125, 149, 165, 0)}},
    {KEYS(kGroup6), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 144, 8),
                     S5(125, 149, 161, 0), S_NONE}},
    {KEYS(kGroup7), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 140, 8), S_NONE,
                     S_NONE}},
    {KEYS(kGroup8), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 128, 8),
                     S5(125, 149, 165, 0), S_NONE}},
    {KEYS(kGroup9), {S24(1, 13, 0), S5(125, 149, 165, 0), S_NONE, S_NONE, S_NONE, S_NONE}},
    {KEYS(kGroup10), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 124, 8),
                      S5(125, 149, 161, 0), S_NONE}},
    {KEYS(kGroup11), {S24(1, 11, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 144, 8),
                      S5(125, 149, 165, 0), S_NONE}},
    {KEYS(kGroup12), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 116, 8),
                      S5(121, 132, 140, 8), S5(125, 149, 165, 0)}},
    {KEYS(kGroup13), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S_NONE, S_NONE, S_NONE}},
    {KEYS(kGroup14), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(125, 149, 161, 0), S_NONE,
                      S_NONE}},
    {KEYS(kGroup15), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 144, 8),
                      S5(125, 149, 157, 0), S_NONE}},
    {KEYS(kGroup16), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 132, 144, 8),
                      S5(125, 149, 165, 0), S_NONE}},
    {KEYS(kGroup17), {S24(1, 13, 0), S5(125, 149, 161, 0), S_NONE, S_NONE, S_NONE, S_NONE}},
    {KEYS(kGroup18), {S24(1, 11, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 140, 8), S_NONE,
                      S_NONE}},
    {KEYS(kGroup19), {S24(1, 13, 0), S5(118, 52, 64, 8), S5(125, 149, 165, 0), S_NONE, S_NONE, S_NONE}},
    {KEYS(kGroup20), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(125, 149, 165, 0), S_NONE, S_NONE, S_NONE}},
    {KEYS(kGroup21), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 124, 8),
                      S5(121, 136, 140, 8), S_NONE}},
    {KEYS(kGroup22), {S24(1, 13, 0), S5(115, 36, 48, 0), S5(118, 52, 64, 8), S5(121, 100, 140, 8),
                      S5(125, 149, 161, 0), S_NONE}},
    {KEYS(kGroup23), {S24(1, 13, 0), S5(121, 100, 140, 8), S5(125, 149, 165, 0), S_NONE, S_NONE, S_NONE}},
    {KEYS(kGroup24), {S24(1, 13, 0), S_NONE, S_NONE, S_NONE, S_NONE, S_NONE}},
    {KEYS(kGroup25), {S24(1, 13, 0), S5(115, 36, 48, 0), S_NONE, S_NONE, S_NONE, S_NONE}},
    {KEYS(kGroup26), {S24(1, 11, 0), S24(12, 14, 2), S5(115, 36, 48, 2), S5(118, 52, 64, 8),
                      S5(121, 100, 144, 8), S5(125, 149, 165, 2)}},
};

#undef S24
#undef S5
#undef S_NONE
#undef KEYS

// Adds up the counts of the sets that have a real band. The band test must stay the same as in
// FillChannelList, or the build checks would measure something other than the list that gets
// built.
constexpr ULONG GroupChannelCount(const DOMAIN_GROUP& group) {
    ULONG n = 0;
    for (ULONG s = 0; s < DOMAIN_CHANNEL_SETS; s++) {
        UCHAR band = group.ChannelSets[s][DOMAIN_SET_BAND];
        if (band == DOMAIN_BAND_2G || band == DOMAIN_BAND_5G) n += group.ChannelSets[s][DOMAIN_SET_COUNT];
    }
    return n;
}
constexpr bool EveryGroupFits() {
    for (const DOMAIN_GROUP& g : kDomainGroups) {
        if (GroupChannelCount(g) > MAX_CHANNEL_LIST_ENTRIES) return false;
    }
    return true;
}
// The builder also bounds itself, but a table edit that overflows the list
// should fail the build rather than lose channels quietly.
static_assert(EveryGroupFits(), "a domain group has more channels than the channel list holds");
// 11 + 2 channels at 2.4 GHz and 4 + 4 + 12 + 5 at 5 GHz make 38. The check also ties row 1 to its
// place in the table.
static_assert(GroupChannelCount(kDomainGroups[1]) == 38, "US group");
// 11 + 3 channels at 2.4 GHz and 4 + 4 + 12 + 5 at 5 GHz make 39. A deliberate change to this row
// has to change the number too.
static_assert(GroupChannelCount(kDomainGroups[DOMAIN_DEFAULT_GROUP]) == 39, "default group");

// The key must be packed the same way as CK packs the table, first letter high, or no group would
// match.
USHORT AdapterCountryKey(const ADAPTER_BLOCK* adapter) {
    return KQ_COUNTRY_KEY(adapter->Registry.Working.CountryCode);
}

}  // namespace

// The returned pointer is to constant static storage, so the caller has nothing to free. `count`
// may be NULL.
PCDOMAIN_GROUP DomainGetGroupTable(PULONG count) {
    if (count != NULL) *count = DOMAIN_GROUP_COUNT;
    return kDomainGroups;
}

// A linear search over all keys, comparing exact values. The result points into the static table
// and can be kept for as long as the driver is loaded, as DomainSelectCountryGroup does.
PCDOMAIN_GROUP DomainFindCountryGroup(USHORT countryKey) {
    for (ULONG g = 0; g < DOMAIN_GROUP_COUNT; g++) {
        const DOMAIN_GROUP* group = &kDomainGroups[g];
        for (ULONG k = 0; k < group->CountryKeyCount; k++) {
            if (group->CountryKeys[k] == countryKey) return group;
        }
    }
    // Key 0 also ends here, since no group lists it.
    DBG_WARN(DBG_COMP_INIT, "country 0x%04x is in no domain group, default group used", (unsigned)countryKey);
    return &kDomainGroups[DOMAIN_DEFAULT_GROUP];
}

PCDOMAIN_GROUP DomainSelectCountryGroup(PADAPTER_BLOCK adapter) {
    PCDOMAIN_GROUP group = DomainFindCountryGroup(AdapterCountryKey(adapter));
    // Stored first: the channel list is built from the stored group.
    adapter->RegDomain.CurrentGroup = group;
    DomainBuildChannelList(adapter, adapter->Ports[0]);
    // Must follow the rebuild: the 5 GHz list is derived from the channel list, and would
    // otherwise still reflect the previous country.
    MlmeCreateABChannelList(adapter);
    // The pointer difference is the row number, 0 to 26, which holds because the lookup returns
    // only pointers into kDomainGroups. The two band counts take the list lock themselves, so this
    // must not run with the lock held.
    DBG_INFO(DBG_COMP_INIT, "domain group %u for country 0x%04x, %u channels",
             (unsigned)(group - kDomainGroups), (unsigned)AdapterCountryKey(adapter),
             (unsigned)(DomainGetBandChannelCount(adapter, DOMAIN_BAND_2G) +
                        DomainGetBandChannelCount(adapter, DOMAIN_BAND_5G)));
    return group;
}

// NDIS spin locks are not recursive, and holding one keeps the processor at DISPATCH_LEVEL. Code
// between ListLock and ListUnlock must therefore stay short, must not wait, and must not call
// another function here that takes the lock.
static void ListLock(PADAPTER_BLOCK adapter) KQ_ACQUIRE(adapter->RegDomain.ChannelListLock) { NdisAcquireSpinLock(&adapter->RegDomain.ChannelListLock); }
static void ListUnlock(PADAPTER_BLOCK adapter) KQ_RELEASE(adapter->RegDomain.ChannelListLock) { NdisReleaseSpinLock(&adapter->RegDomain.ChannelListLock); }

// Fills `list` from `group` (the caller's own copy: no lock needed).
static void FillChannelList(PCDOMAIN_GROUP group, CHANNEL_LIST* list) {
    // Zeroing also clears CoexRecording in every entry, so a rebuild forgets what
    // DomainSetCoexRecording had set. With a NULL group this empty list is the result.
    MemoryZero(list, sizeof(*list));
    if (group == NULL) return;
    ULONG count = 0;
    for (ULONG s = 0; s < DOMAIN_CHANNEL_SETS; s++) {
        const UCHAR* set = group->ChannelSets[s];
        const UCHAR band = set[DOMAIN_SET_BAND];
        // Skips the set instead of stopping, so an unused set may stand before a used one.
        if (band != DOMAIN_BAND_2G && band != DOMAIN_BAND_5G) continue;
        for (ULONG i = 0; i < set[DOMAIN_SET_COUNT]; i++) {
            if (count >= MAX_CHANNEL_LIST_ENTRIES) {
                DBG_ERROR(DBG_COMP_INIT, "domain group overflows the channel list");
                // The count has to be stored on this early exit too. Without it the list would
                // hold 59 filled entries and still report 0.
                list->Count = (UCHAR)count;
                return;
            }
            CHANNEL_ENTRY* entry = &list->Entries[count++];
            // First channel plus index times step: the set 52 to 64 has first 52, step 4 and count
            // 4, giving 52, 56, 60 and 64.
            entry->Channel = (UCHAR)(set[DOMAIN_SET_FIRST] + i * set[DOMAIN_SET_STEP]);
            entry->Band = band;
            entry->Flags = set[DOMAIN_SET_FLAGS];
        }
    }
    list->Count = (UCHAR)count;
}

// `port` has no influence on the result. The lock is held only for the copy, not while the list is
// worked out.
void DomainBuildChannelList(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    // Built aside, then published whole: a reader sees the old list or the
    // new one, never one half written.
    CHANNEL_LIST fresh;
    FillChannelList(adapter->RegDomain.CurrentGroup, &fresh);
    ListLock(adapter);
    MemoryCopy(&adapter->RegDomain.ChannelList, &fresh, sizeof(fresh));
    ListUnlock(adapter);
}

// The caller supplies the storage and owns the copy, so it can walk it without the lock. The copy
// goes stale once the list is rebuilt.
void DomainCopyChannelList(PADAPTER_BLOCK adapter, PCHANNEL_LIST copy) {
    ListLock(adapter);
    MemoryCopy(copy, &adapter->RegDomain.ChannelList, sizeof(*copy));
    ListUnlock(adapter);
    // Runs after the unlock because it touches only the caller's copy. It lets callers index
    // Entries up to Count without a bound of their own.
    if (copy->Count > MAX_CHANNEL_LIST_ENTRIES) copy->Count = MAX_CHANNEL_LIST_ENTRIES;
}

// Matches on the channel number alone. That is enough because the table's 2.4 GHz channels end at
// 14 and its 5 GHz channels start at 36. When nothing matches, `entry` is left unwritten, so
// callers must check the result first.
BOOLEAN DomainFindChannel(PADAPTER_BLOCK adapter, UCHAR channel, PCHANNEL_ENTRY entry) {
    BOOLEAN found = FALSE;
    ListLock(adapter);
    const CHANNEL_LIST* list = &adapter->RegDomain.ChannelList;
    for (ULONG i = 0; i < list->Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) {
        if (list->Entries[i].Channel == channel) {
            // Copied under the lock, so the caller never holds a pointer into a list that may be
            // replaced.
            if (entry != NULL) *entry = list->Entries[i];
            found = TRUE;
            break;
        }
    }
    ListUnlock(adapter);
    return found;
}

// Changes the live list in place under the lock, leaving channels, bands and flags alone. The
// setting lasts until the next rebuild, after which it has to be made again.
void DomainSetCoexRecording(PADAPTER_BLOCK adapter, BOOLEAN on) {
    ListLock(adapter);
    CHANNEL_LIST* list = &adapter->RegDomain.ChannelList;
    for (ULONG i = 0; i < list->Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) {
        if (!on) {
            list->Entries[i].CoexRecording = 0;
        } else if (list->Entries[i].Channel <= 14) {
            list->Entries[i].CoexRecording = 1;
        }
    }
    ListUnlock(adapter);
}

ULONG DomainGetBandChannelCount(PADAPTER_BLOCK adapter, ULONG band) {
    if (band != DOMAIN_BAND_2G && band != DOMAIN_BAND_5G) return 0;
    ULONG n = 0;
    ListLock(adapter);
    const CHANNEL_LIST* list = &adapter->RegDomain.ChannelList;
    for (ULONG i = 0; i < list->Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) {
        const BOOLEAN low = list->Entries[i].Channel <= 14;
        // Compares two truth values: for the 2.4 GHz band an entry counts when it is low, for the
        // 5 GHz band when it is not. The default group gives 14 and 25, together the 39 checked at
        // build time.
        if ((band == DOMAIN_BAND_2G) == (low != FALSE)) n++;
    }
    ListUnlock(adapter);
    return n;
}

// Sends the domain first and the power limits second. A failed domain command is only logged, so a
// success status does not show that the firmware took the new domain.
NTSTATUS DomainConfigureDomainInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    DBG_FUNC_ENTRY();
    // The domain command's own result does not decide the outcome: the
    // firmware keeps its previous domain and the power limits still matter.
    NTSTATUS domainStatus = KqCmdSendDomainInfo(adapter, port);
    if (!NT_SUCCESS(domainStatus)) {
        DBG_WARN(DBG_COMP_INIT, "domain command failed 0x%08x", (unsigned)domainStatus);
    }
    if (adapter->Registry.CountryRoamingEn == 0 || AdapterCountryKey(adapter) == DOMAIN_COUNTRY_DEFAULT) {
        DBG_FUNC_EXIT(STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = KqCmdSendPwrLimit(adapter);
    DBG_FUNC_EXIT(status);
    return status;
}

// Tallies the distinct country keys of the scan table in two parallel arrays, then picks the
// largest count. The output is set to 0 first, so every early return reports no decision. The
// adapter's own country is not changed here.
void DomainCountryDecisionByBcn(PADAPTER_BLOCK adapter, PUSHORT countryKey) {
    if (countryKey == NULL) return;
    *countryKey = 0;
    USHORT keys[DOMAIN_VOTE_MAX_KEYS];
    ULONG counts[DOMAIN_VOTE_MAX_KEYS];
    ULONG distinct = 0;
    USHORT key = 0;
    // The loop ends at the first index for which the scan table returns FALSE. A key of 0 is
    // different: that entry is skipped and the walk goes on.
    for (ULONG index = 0; MlmeScanTableGetCountryKey(adapter, index, &key); index++) {
        if (key == 0) continue;
        ULONG k = 0;
        while (k < distinct && keys[k] != key) k++;
        // Known keys are counted before the table-full test, so with all 20 places taken repeats
        // still add votes until a new key turns up.
        if (k < distinct) {
            counts[k]++;
            continue;
        }
        // The 21st distinct key ends the walk entirely. Entries after it are not counted, even
        // those of countries already in the table.
        if (distinct == DOMAIN_VOTE_MAX_KEYS) {
            DBG_WARN(DBG_COMP_SCAN, "more than %u countries seen, vote on the first ones",
                     (unsigned)DOMAIN_VOTE_MAX_KEYS);
            break;
        }
        keys[distinct] = key;
        counts[distinct] = 1;
        distinct++;
    }
    // With no key collected, counts[0] has never been written, so the selection below must not
    // run.
    if (distinct == 0) return;
    ULONG best = 0;
    for (ULONG k = 1; k < distinct; k++) {
        if (counts[k] > counts[best]) best = k;   // equal counts: the earlier key stays
    }
    // The winner needs at least CountryDecisionNum votes. With the setting at 3, counts of 2 and 1
    // leave the output at 0, while 3 and 1 report the first key.
    if (counts[best] < adapter->Registry.CountryDecisionNum) return;
    *countryKey = keys[best];
}
