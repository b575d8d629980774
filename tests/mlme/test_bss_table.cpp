// BSS scan table and repository, on the virtual clock.
#include <string>

#include "mlme/mlme_fixture.h"

namespace {

struct Bss {
    UCHAR bssid[6];
    std::string ssid;
    UCHAR channel;
    CHAR rssi;
    std::vector<UCHAR> ies;
    std::vector<UCHAR> wps;

    // The result borrows bssid, ssid, ies and wps from this object, so the Bss must outlive it
    // unchanged. With no wps bytes, the zero initialiser leaves WpsBeaconIE null and its length 0.
    BSS_ENTRY_PARAMS Params(bool beacon = true) const {
        BSS_ENTRY_PARAMS p = {};
        p.Bssid = bssid;
        p.Ssid = (const UCHAR*)ssid.data();
        p.SsidLen = (UCHAR)ssid.size();
        p.BssType = BSS_TYPE_INFRA;
        p.BeaconPeriod = 100;
        // 0x0010 is the privacy bit of the 802.11 capability field, and 0x0411 has it set. The
        // insert test therefore expects Privacy 1 for a network that carries no elements.
        p.CapabilityInfo = 0x0411;
        p.Channel = channel;
        p.Rssi = rssi;
        p.RssiUpdate = 1;
        p.VarIEs = ies.empty() ? nullptr : ies.data();
        p.VarIELen = (USHORT)ies.size();
        if (!wps.empty()) {
            p.WpsBeaconIE = wps.data();
            p.WpsBeaconIELen = (USHORT)wps.size();
        }
        p.IsBeacon = beacon;
        return p;
    }
};

// id becomes the last BSSID byte and the other five are fixed, so the same id means the same
// access point and Bssid[5] alone identifies an entry.
Bss Make(UCHAR id, CHAR rssi, UCHAR channel = 6, std::string ssid = "net") {
    Bss b{{0x00, 0xAA, 0xBB, 0xCC, 0xDD, id}, ssid, channel, rssi, {}, {}};
    return b;
}

class BssTableTest : public kqtest::MlmeFixture {
protected:
    PBSS_TABLE T() { return &A->Mlme.ScanTab; }
    // Returns the slot that was filled or updated, or -1 when the network was not stored. p points
    // into b, which lives until the call ends, so a temporary from Make is fine.
    LONG Put(const Bss& b, bool beacon = true) {
        BSS_ENTRY_PARAMS p = b.Params(beacon);
        return BssTableSetEntry(A, P(0), T(), &p);
    }
    void AdvanceSeconds(int s) { ossim::SleepFor100ns((int64_t)s * 10000000); }
    bool InRepository(UCHAR id) {
        for (ULONG i = 0; i < A->Mlme.Reposit.RepositNr; i++)
            if (A->Mlme.Reposit.Entry[i].Bssid[5] == id) return true;
        return false;
    }
};

TEST_F(BssTableTest, InsertUpdateAndBands) {
    EXPECT_EQ(Put(Make(1, -60)), 0);
    EXPECT_EQ(Put(Make(2, -50)), 1);
    Bss again = Make(1, -40);
    EXPECT_EQ(Put(again), 0);                      // same BSS: updated in place
    EXPECT_EQ(T()->BssEntry[0].Rssi, -40);
    EXPECT_EQ(Put(Make(1, -70, 36)), 2);           // same BSSID on 5 GHz: a second entry
    EXPECT_EQ(T()->BssNr, 3);
    EXPECT_EQ(T()->BssEntry[0].InUse, 1);
    EXPECT_EQ(T()->BssEntry[0].Privacy, 1);
    EXPECT_EQ(BssTableSearch(A, P(0), T(), again.bssid, 36), 2);
    // Entry 0 was stored on channel 6 yet is found with channel 1, while channel 36 finds entry 2:
    // the search compares the band, not the exact channel.
    EXPECT_EQ(BssTableSearch(A, P(0), T(), again.bssid, 1), 0);
    EXPECT_EQ(BssTableSearchByBssidSsid(T(), again.bssid, (const UCHAR*)"net", 3, 11), 0);
    EXPECT_EQ(BssTableSearchByBssidSsid(T(), again.bssid, (const UCHAR*)"nex", 3, 11), -1);
    std::string longSsid(33, 'n');
    EXPECT_EQ(BssTableSearchBySsid(T(), (const UCHAR*)longSsid.data(), 33), -1);
    EXPECT_EQ(BssTableSearchWithSsid(T(), again.bssid, (const UCHAR*)longSsid.data(), 33, 6), -1);
    EXPECT_EQ(BssTableSearchBySsid(T(), (const UCHAR*)"net", 3), 0);
}

TEST_F(BssTableTest, HiddenBeaconKeepsTheLearnedSsid) {
    Bss probe = Make(5, -55, 6, "hidden-net");
    ASSERT_EQ(Put(probe, false), 0);
    Bss beacon = probe;
    // A hidden network can beacon its SSID as zeros of the true length, here 10. Storing them
    // would wipe the name learned from the probe response, so the update takes the RSSI and leaves
    // the SSID.
    beacon.ssid = std::string(10, '\0');
    beacon.rssi = -45;
    EXPECT_EQ(Put(beacon), 0);
    EXPECT_EQ(T()->BssNr, 1);
    EXPECT_EQ(std::string((const char*)T()->BssEntry[0].Ssid, T()->BssEntry[0].SsidLen), "hidden-net");
    EXPECT_EQ(T()->BssEntry[0].Rssi, -45);
}

TEST_F(BssTableTest, FullTableReplacementRules) {
    // i % 40 spreads the signal from -30 down to -69, and -69 occurs at 39, 79 and 119. The
    // returned i shows that the 128 slots fill in order, with no replacement.
    for (int i = 0; i < 128; i++) ASSERT_EQ(Put(Make((UCHAR)i, (CHAR)(-30 - (i % 40)), 6, "n" + std::to_string(i))), i);
    // Weakest stored: -69 (first at index 39).
    EXPECT_EQ(MlmeGetWorstRssiBssFromBssTab(T()), 39);
    EXPECT_EQ(Put(Make(200, -80, 6, "weak")), -1);
    EXPECT_EQ(Put(Make(201, -69, 6, "equal")), -1);      // equal to the weakest: not stored
    EXPECT_EQ(Put(Make(202, -20, 6, "strong")), 39);     // replaces the weakest
    EXPECT_EQ(std::string((const char*)T()->BssEntry[39].Ssid, 6), "strong");
    // The join target goes into ReplaceIdx + 1 even when weaker than all.
    memcpy(A->Mlme.JoinSsid, "target", 6);
    A->Mlme.JoinSsidLen = 6;
    // 127 is the last slot, so ReplaceIdx + 1 has to wrap from 128 to 0. The target after that
    // goes into slot 1.
    T()->ReplaceIdx = 127;
    EXPECT_EQ(Put(Make(203, -90, 6, "target")), 0);
    EXPECT_EQ(T()->ReplaceIdx, 0);
    EXPECT_EQ(Put(Make(204, -95, 6, "target")), 1);
    // While media-connected the join-target rule does not apply.
    P(0)->PortFlags |= PORT_FLAG_MEDIA_CONNECTED;
    // The join-target rule would have used slot 2. Under the ordinary rule -95 merely equals the
    // weakest entry, the one just placed in slot 1, and an equal signal is not stored.
    EXPECT_EQ(Put(Make(205, -95, 6, "target")), -1);
    P(0)->PortFlags = 0;
}

TEST_F(BssTableTest, SortDeleteBandOrder) {
    Put(Make(1, -70, 1));
    Put(Make(2, -40, 36));
    Put(Make(3, -55, 11));
    Put(Make(4, -45, 149));
    BssTableSortByRssi(A, T());
    std::vector<int> ids;
    for (int i = 0; i < T()->BssNr; i++) ids.push_back(T()->BssEntry[i].Bssid[5]);
    // By signal: -40, -45, -55, -70. The two strongest are on channels 36 and 149, so 5 GHz
    // already leads and BssTableABandFirst below must change nothing.
    EXPECT_EQ(ids, (std::vector<int>{2, 4, 3, 1}));
    EXPECT_EQ(BssTableGetPreferredBandIdx(T(), 1), 2);   // 2.4 GHz entries start at 2
    BssTableABandFirst(A, T());
    ids.clear();
    for (int i = 0; i < T()->BssNr; i++) ids.push_back(T()->BssEntry[i].Bssid[5]);
    EXPECT_EQ(ids, (std::vector<int>{2, 4, 3, 1}));
    Bss b3 = Make(3, 0, 11);
    // Deleting needs the exact channel: 6 and 11 share a band, which was enough for
    // BssTableSearch, but not here.
    BssTableDeleteEntry(T(), b3.bssid, 6);               // wrong channel: nothing
    EXPECT_EQ(T()->BssNr, 4);
    BssTableDeleteEntry(T(), b3.bssid, 11);
    EXPECT_EQ(T()->BssNr, 3);
    EXPECT_EQ(T()->BssEntry[2].Bssid[5], 1);
    EXPECT_EQ(T()->BssEntry[3].Bssid[5], 0);             // freed slot cleared
    BssTableDeleteEntryEx(T(), Make(1, 0).bssid, 1, (const UCHAR*)"other", 5);
    EXPECT_EQ(T()->BssNr, 3);
    BssTableDeleteEntryEx(T(), Make(1, 0).bssid, 1, (const UCHAR*)"net", 3);
    EXPECT_EQ(T()->BssNr, 2);
    BSS_TABLE empty = {};
    EXPECT_EQ(BssTableGetPreferredBandIdx(&empty, 1), -1);
}

TEST_F(BssTableTest, SortFailsSafelyWithoutTemporaryMemory) {
    Put(Make(1, -70));
    Put(Make(2, -40));
    int fault = ossim::FailAllocation(1, KQ_TAG_MLME_BUFFER, true);
    BssTableSortByRssi(A, T());
    // A fired fault proves that the sort reached its allocation; without it the check below would
    // say little. A completed sort would have moved id 2, at -40, into slot 0.
    EXPECT_GE(ossim::FiredCount(fault), 1);
    EXPECT_EQ(T()->BssEntry[0].Bssid[5], 1);             // order kept
    ossim::ClearFaults();
}

TEST_F(BssTableTest, RepositoryMergeAndAgeOutOnTheVirtualClock) {
    Put(Make(1, -50));
    Put(Make(2, -60));
    Put(Make(3, -70));
    ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
    EXPECT_EQ(A->Mlme.Reposit.RepositNr, 3);

    AdvanceSeconds(15);
    BssTableInit(T());
    Put(Make(1, -52));
    Put(Make(4, -65));
    ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
    EXPECT_EQ(A->Mlme.Reposit.RepositNr, 4);             // 15 s < 20 s: nothing aged out
    EXPECT_EQ(A->Mlme.Reposit.Entry[0].Rssi, -52);       // merged in place

    AdvanceSeconds(15);
    BssTableInit(T());
    Put(Make(1, -53));
    A->Mlme.Reposit.RepositRefresh = 1;
    ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
    EXPECT_EQ(A->Mlme.Reposit.RepositNr, 2);             // 2 and 3 are 30 s old
    EXPECT_TRUE(InRepository(1));
    EXPECT_TRUE(InRepository(4));
    EXPECT_FALSE(InRepository(2));
    EXPECT_EQ(A->Mlme.Reposit.RepositRefresh, 0);

    // Same count and no refresh: the merge leaves the repository alone.
    BssTableInit(T());
    // These two bring the scan table's count level with the repository's two, and the last merge
    // cleared the refresh flag. The call still returns TRUE, so TRUE does not mean that entries
    // were copied.
    Put(Make(7, -10));
    Put(Make(8, -10));
    ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
    EXPECT_FALSE(InRepository(7));

    // Age-out time 0 removes every entry.
    A->Mlme.Reposit.AgeOutTime = 0;
    // Entry 1 was merged at this same clock time and has age 0, so a limit of 0 removes even
    // entries that are brand new.
    MlmeRemoveAgeOutScanEntry(A);
    EXPECT_EQ(A->Mlme.Reposit.RepositNr, 0);
}

TEST_F(BssTableTest, MergeKeepsWpsElementsAndReplacesOnlyWeakerInAFullRepository) {
    Bss w = Make(1, -50);
    w.wps = {221, 4, 0x00, 0x50, 0xF2, 0x04};
    Put(w);
    ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
    BssTableInit(T());
    Put(Make(1, -40));   // no WPS element this time
    // Scan table and repository now hold one entry each, and equal counts alone would skip the
    // merge. The flag forces it, so the new RSSI arrives while the WPS bytes stay.
    A->Mlme.Reposit.RepositRefresh = 1;
    ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
    EXPECT_EQ(A->Mlme.Reposit.Entry[0].WpsBeaconIELen, 6);
    EXPECT_EQ(A->Mlme.Reposit.Entry[0].Rssi, -40);

    // Fill the repository to 128, then offer a weaker and a stronger one.
    BssTableInit(T());
    // Ids 10 to 137 are new to the repository, which still holds id 1. So 129 networks compete for
    // 128 places, and the count must stop at 128.
    for (int i = 0; i < 128; i++) Put(Make((UCHAR)(10 + i), -60, 6, "r" + std::to_string(i)));
    A->Mlme.Reposit.RepositRefresh = 1;
    ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
    EXPECT_EQ(A->Mlme.Reposit.RepositNr, 128);
    BssTableInit(T());
    Put(Make(240, -90, 6, "weak"));
    Put(Make(241, -30, 6, "strong"));
    A->Mlme.Reposit.RepositRefresh = 1;
    ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
    EXPECT_FALSE(InRepository(240));
    EXPECT_TRUE(InRepository(241));
}

TEST_F(BssTableTest, BusyRepositoryOrMissingBlockSkipsTheMerge) {
    Put(Make(1, -50));
    // A set busy flag makes the merge return FALSE and leave the repository untouched. After
    // MlmeRepositTableFree there is no block to merge into, so it is FALSE again until
    // MlmeRepositTableInit supplies one.
    A->Mlme.Reposit.RepositBusy = 1;
    EXPECT_FALSE(MlmeUpdateRepositTabFromScanTab(A));
    EXPECT_EQ(A->Mlme.Reposit.RepositNr, 0);
    A->Mlme.Reposit.RepositBusy = 0;
    MlmeRepositTableFree(A);
    EXPECT_FALSE(MlmeUpdateRepositTabFromScanTab(A));
    MlmeRepositTableInit(A);
    EXPECT_TRUE(MlmeUpdateRepositTabFromScanTab(A));
}

TEST_F(BssTableTest, ReportingOrderPutsTheJoinTargetFirstThenFallingRssi) {
    Put(Make(1, -70, 6, "a"));
    Put(Make(2, -40, 6, "b"));
    Put(Make(3, -80, 6, "join"));
    Put(Make(4, -50, 6, "c"));
    memcpy(A->Mlme.JoinSsid, "join", 4);
    A->Mlme.JoinSsidLen = 4;
    UCHAR order[MAX_LEN_OF_BSS_TABLE];
    // order receives slot numbers, not ids. Slot 2 is the join target and leads in spite of -80;
    // then come slot 1 at -40, slot 3 at -50 and slot 0 at -70.
    MlmeSortBssListByRssi(A, order);   // repository empty: the scan table is the source
    EXPECT_EQ(std::vector<int>(order, order + 4), (std::vector<int>{2, 1, 3, 0}));
    A->Mlme.Reposit.ScanListByRssi = 0;
    MlmeSortBssListByRssi(A, order);
    EXPECT_EQ(std::vector<int>(order, order + 4), (std::vector<int>{0, 1, 2, 3}));
}

// With no network being joined, a hidden network's empty SSID is no join
// target: it takes its place by signal like the others.
TEST_F(BssTableTest, WithoutAJoinTargetAHiddenNetworkIsOrderedBySignal) {
    Put(Make(1, -40, 6, "a"));
    Put(Make(2, -70, 11, ""));
    Put(Make(3, -50, 1, "b"));
    // The hidden network's SSID length is 0 as well, so comparing length and bytes alone would
    // take slot 1 for the join target. The assertion pins this starting point.
    ASSERT_EQ(A->Mlme.JoinSsidLen, 0u);
    UCHAR order[MAX_LEN_OF_BSS_TABLE];
    MlmeSortBssListByRssi(A, order);
    EXPECT_EQ(std::vector<int>(order, order + 3), (std::vector<int>{0, 2, 1}));
}

// The MLME start copies the repository's settings from the registry.
TEST_F(BssTableTest, TheRepositoryTakesItsSettingsFromTheRegistry) {
    EXPECT_EQ(A->Mlme.Reposit.AgeOutTime, 20u);
    EXPECT_EQ(A->Mlme.Reposit.ScanListByRssi, 1);
}

TEST_F(BssTableTest, SecuritySummaryFromElements) {
    struct Row {
        const char* name;
        std::vector<UCHAR> ies;
        ULONG auth, authAux, wep, rsnPair, rsnGroup;
        UCHAR ft;
    } rows[] = {
        {"open", {}, 1, 1, 0x101, 0, 0, 0},   // privacy bit set in the fixture's capability
        {"RSN CCMP PSK",
         {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0x80, 0},
         6, 7, 4, 4, 4, 0},
        {"RSN FT PSK",
         {48, 18, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4},
         6, 7, 4, 4, 4, 1},
        {"RSN pairwise list cut short",
         {48, 10, 1, 0, 0x00, 0x0F, 0xAC, 4, 2, 0, 0x00, 0x0F}, 6, 1, 0x101, 4, 4, 0},
        {"RSN version 2 ignored", {48, 2, 2, 0}, 6, 1, 0x101, 4, 4, 0},
        {"element overrunning the block", {48, 40, 1, 0}, 1, 1, 0x101, 0, 0, 0},
    };
    // The version 2 element lists no cipher, yet its row expects AuthMode 6 and both ciphers 4:
    // these follow from the element being there, while AuthModeAux and WepStatus keep the open
    // row's values. The overrunning element claims 40 bytes where 2 follow, so it counts as
    // absent.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Without an empty table, the second row would update slot 0 instead of filling it, and
        // values from the row before could carry over.
        BssTableInit(T());
        Bss b = Make(1, -50);
        b.ies = r.ies;
        ASSERT_EQ(Put(b), 0);
        const BSS_ENTRY& e = T()->BssEntry[0];
        EXPECT_EQ(e.AuthMode, r.auth);
        EXPECT_EQ(e.AuthModeAux, r.authAux);
        EXPECT_EQ(e.WepStatus, r.wep);
        EXPECT_EQ(e.RsnPairwiseCipher, r.rsnPair);
        EXPECT_EQ(e.RsnGroupCipher, r.rsnGroup);
        EXPECT_EQ(e.RsnFtAkm, r.ft);
    }
}

}  // namespace

namespace {

// Candidate selection reads the repository, so Add writes entries straight into it and skips scan
// and merge. Run sets the wanted security on port 0, lets BssTableSsidSort fill out, and returns
// the last BSSID bytes in candidate order.
class BssCandidateTest : public BssTableTest {
protected:
    PBSS_TABLE out = nullptr;
    void SetUp() override {
        BssTableTest::SetUp();
        out = static_cast<PBSS_TABLE>(calloc(1, sizeof(BSS_TABLE)));
        A->Mlme.DesiredBssType = BSS_TYPE_INFRA;
        P(0)->Mlme.AcceptAnyBssid = 1;
    }
    void TearDown() override {
        free(out);
        BssTableTest::TearDown();
    }
    // Adds a repository entry: (id, ssid, rssi, privacy, auth, aux, wep, rsn pairwise, rsn group).
    PBSS_ENTRY Add(UCHAR id, const char* ssid, CHAR rssi, UCHAR privacy, ULONG auth, ULONG aux, ULONG wep,
                   ULONG rsnPair = 0, ULONG rsnGroup = 0) {
        PBSS_REPOSITORY r = &A->Mlme.Reposit;
        PBSS_ENTRY e = &r->Entry[r->RepositNr++];
        memset(e, 0, sizeof *e);
        Bss b = Make(id, rssi);
        memcpy(e->Bssid, b.bssid, 6);
        e->SsidLen = (UCHAR)strlen(ssid);
        memcpy(e->Ssid, ssid, e->SsidLen);
        e->BssType = BSS_TYPE_INFRA;
        e->Channel = 6;
        e->Rssi = rssi;
        e->Privacy = privacy;
        e->AuthMode = auth;
        e->AuthModeAux = aux;
        e->WepStatus = wep;
        e->RsnPairwiseCipher = rsnPair;
        e->RsnGroupCipher = rsnGroup;
        return e;
    }
    std::vector<int> Run(const char* ssid, ULONG a, ULONG c) {
        // Written on every run because the sort can itself change the port's security, as the WPS
        // and PMKID cases below show.
        P(0)->Mlme.AuthAlgorithm = (UCHAR)a;
        P(0)->Mlme.PairwiseCipher = c;
        BssTableSsidSort(A, P(0), out, (const UCHAR*)ssid, (ULONG)strlen(ssid));
        std::vector<int> ids;
        for (int i = 0; i < out->BssNr; i++) ids.push_back(out->BssEntry[i].Bssid[5]);
        return ids;
    }
};

TEST_F(BssCandidateTest, FilterBySsidTypeBssidAndSecurity) {
    Add(1, "home", -60, 0, 1, 1, 0);                    // open
    Add(2, "home", -40, 1, 6, 7, 4, 4, 4);              // RSN-PSK CCMP
    Add(3, "home", -50, 1, 1, 1, 0x101);                // WEP
    Add(4, "cafe", -30, 0, 1, 1, 0);                    // another SSID, open
    PBSS_ENTRY ibss = Add(5, "home", -20, 0, 1, 1, 0);
    ibss->BssType = BSS_TYPE_INDEPENDENT;
    struct Row {
        const char* name;
        const char* ssid;
        ULONG a, c;
        std::vector<int> ids;
    } rows[] = {
        {"open, no cipher: open entries of the SSID", "home", 1, 0, {1}},
        {"RSN-PSK CCMP", "home", 7, 4, {2}},
        {"RSN-PSK with TKIP: no TKIP pairwise", "home", 7, 2, {}},
        {"WPA-PSK against an RSN entry", "home", 4, 4, {}},
        {"WEP, no second connect setting: every entry", "home", 1, 0x101, {2, 3, 1}},
        {"empty SSID: open entries of any SSID", "", 1, 0, {4, 1}},
        {"unknown SSID", "none", 1, 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Run(r.ssid, r.a, r.c), r.ids);
    }
    // The desired-BSSID list.
    P(0)->Mlme.AcceptAnyBssid = 0;
    P(0)->Mlme.DesiredBssidCount = 1;
    memcpy(P(0)->Mlme.DesiredBssid[0], Make(3, 0).bssid, 6);
    EXPECT_EQ(Run("home", 1, 0x101), (std::vector<int>{3}));
    // WEP with the second connect setting: privacy required; a cipher
    // mismatch is taken and flagged while the check keyword is clear.
    P(0)->Mlme.AcceptAnyBssid = 1;
    P(0)->Mlme.ConnectSetting2 = 1;
    // Entry 1 drops out because its Privacy is 0. Entry 2 has cipher 4 instead of WEP and is the
    // mismatch that gets flagged; once the keyword is set below, it is refused and entry 3
    // remains.
    EXPECT_EQ(Run("home", 1, BSS_CIPHER_WEP40), (std::vector<int>{2, 3}));
    EXPECT_EQ(A->Mlme.WepMismatch, 1);
    P(0)->Mlme.WepConnectCheckEncry = 1;
    EXPECT_EQ(Run("home", 1, BSS_CIPHER_WEP40), (std::vector<int>{3}));
}

TEST_F(BssCandidateTest, FastTransitionWpsAndOrdering) {
    PBSS_ENTRY ft = Add(1, "corp", -70, 1, 6, 7, 4, 4, 4);
    ft->RsnFtAkm = 1;
    ft->MobilityDomain[0] = 1;
    ft->MobilityDomain[1] = 0x34;
    ft->MobilityDomain[2] = 0x12;
    Add(2, "corp", -40, 1, 6, 7, 4, 4, 4);
    EXPECT_EQ(Run("corp", 7, 4), (std::vector<int>{2, 1}));
    P(0)->Mlme.FtEnabled = 1;
    // Fast transition leaves just the entry with RsnFtAkm set. No mobility domain has been set on
    // the port yet, so any is accepted; below, 0x99 against the entry's 0x34 rules it out.
    EXPECT_EQ(Run("corp", 7, 4), (std::vector<int>{1}));
    P(0)->Mlme.MobilityDomain[0] = 1;
    P(0)->Mlme.MobilityDomain[1] = 0x99;
    EXPECT_EQ(Run("corp", 7, 4), (std::vector<int>{}));
    P(0)->Mlme.FtEnabled = 0;
    // The WPS access point comes first whatever its signal.
    memcpy(P(0)->Mlme.WpsApBssid, ft->Bssid, 6);
    EXPECT_EQ(Run("corp", 7, 4), (std::vector<int>{1, 2}));
    // During a WPS run every entry of the SSID is taken and the port adopts
    // the security of the last one.
    P(0)->Mlme.WpsState = 2;
    EXPECT_EQ(Run("corp", 1, 0), (std::vector<int>{1, 2}));
    // Run wrote 1 and 0 to the port just before the sort, so these values must come from the sort.
    EXPECT_EQ(P(0)->Mlme.AuthAlgorithm, BSS_AUTH_RSNA);
    EXPECT_EQ(P(0)->Mlme.PairwiseCipher, BSS_CIPHER_CCMP);
    P(0)->Mlme.WpsState = 0;
    // A PMKID retry with "WPA3Pmkid" falls back to open authentication.
    A->Mlme.Wpa3Pmkid = 1;
    A->Mlme.PmkidCount = 1;
    A->Mlme.PmkidRetry = 1;
    Run("corp", 9, 4);
    EXPECT_EQ(P(0)->Mlme.AuthAlgorithm, BSS_AUTH_OPEN);
}

}  // namespace
