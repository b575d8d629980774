// Country code -> domain group -> channel list, the domain push and the
// country vote over the scan table.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ossim/firmware.h"
#include <cstring>
#include <string>
#include <vector>

#include "fwcmd/fw_fixture.h"
#include "ossim/control.h"
#include "registry/adapter_fixture.h"

namespace {

using fwtest::SentCmd;

class RegDomainTest : public kqtest::AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        adapter_->Ports[0] = &port0_;
        port0_.Adapter = adapter_;
        adapter_->Registry.CountryRoamingEn = 1;
        adapter_->Registry.CountryDecisionNum = 1;
        SetCountry("US");
    }
    void SetCountry(const char* code) {
        adapter_->Registry.Working.CountryCode[0] = (UCHAR)code[0];
        adapter_->Registry.Working.CountryCode[1] = (UCHAR)code[1];
    }
    ULONG GroupIndex(PCDOMAIN_GROUP g) {
        ULONG n = 0;
        return (ULONG)(g - DomainGetGroupTable(&n));
    }
    std::vector<int> Channels() {
        std::vector<int> v;
        const CHANNEL_LIST& l = adapter_->RegDomain.ChannelList;
        for (ULONG i = 0; i < l.Count; i++) v.push_back(l.Entries[i].Channel);
        return v;
    }
    const CHANNEL_ENTRY* Find(int channel) {
        const CHANNEL_LIST& l = adapter_->RegDomain.ChannelList;
        for (ULONG i = 0; i < l.Count; i++) {
            if (l.Entries[i].Channel == channel) return &l.Entries[i];
        }
        return nullptr;
    }
    // The scan table holds one entry per code, in order (nullptr: no
    // country element), each with its own BSSID.
    void SetScanKeys(std::initializer_list<const char*> codes) {
        std::vector<USHORT> keys;
        for (const char* c : codes) keys.push_back(c == nullptr ? 0 : (USHORT)(((UCHAR)c[0] << 8) | (UCHAR)c[1]));
        SetScanTable(keys);
    }
    void SetScanTable(const std::vector<USHORT>& keys) {
        BSS_TABLE& t = adapter_->Mlme.ScanTab;
        std::memset(&t, 0, sizeof t);
        for (USHORT key : keys) {
            BSS_ENTRY& e = t.BssEntry[t.BssNr];
            e.Bssid[0] = 0x02;
            e.Bssid[5] = (UCHAR)(t.BssNr + 1);
            e.CountryCode = key;
            t.BssNr++;
        }
    }
    PORT_BLOCK port0_{};
};

std::vector<int> Range(int first, int last, int step) {
    std::vector<int> v;
    for (int c = first; c <= last; c += step) v.push_back(c);
    return v;
}
std::vector<int> Cat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct CountryCase {
    const char* code;
    ULONG group;
    ULONG count24;
    ULONG count5;
    std::vector<int> channels;
};

class CountryTable : public RegDomainTest, public ::testing::WithParamInterface<CountryCase> {};

TEST_P(CountryTable, GroupAndChannelList) {
    const CountryCase& c = GetParam();
    SetCountry(c.code);
    PCDOMAIN_GROUP g = DomainSelectCountryGroup(adapter_);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(GroupIndex(g), c.group);
    EXPECT_EQ(adapter_->RegDomain.CurrentGroup, g);
    EXPECT_EQ(Channels(), c.channels);
    EXPECT_EQ(DomainGetBandChannelCount(adapter_, DOMAIN_BAND_2G), c.count24);
    EXPECT_EQ(DomainGetBandChannelCount(adapter_, DOMAIN_BAND_5G), c.count5);
    EXPECT_EQ(DomainGetBandChannelCount(adapter_, 3), 0u);
    ULONG clean = 0;
    for (int ch : c.channels) clean += (ch > 14 && !(ch >= 50 && ch <= 64) && !(ch >= 100 && ch <= 144)) ? 1 : 0;
    EXPECT_EQ(adapter_->Sync.CleanChannelCount, clean < 45 ? clean : 45);
    for (ULONG i = 0; i < adapter_->RegDomain.ChannelList.Count; i++) {
        const CHANNEL_ENTRY& e = adapter_->RegDomain.ChannelList.Entries[i];
        EXPECT_EQ(e.Band, e.Channel <= 14 ? DOMAIN_BAND_2G : DOMAIN_BAND_5G) << int(e.Channel);
        EXPECT_EQ(e.CoexRecording, 0);
    }
}

const std::vector<int> k5Full = Cat({Range(36, 64, 4), Range(100, 144, 4), Range(149, 165, 4)});

INSTANTIATE_TEST_SUITE_P(
    Countries, CountryTable,
    ::testing::Values(
        CountryCase{"US", 1, 13, 25, Cat({Range(1, 13, 1), k5Full})},
        CountryCase{"JP", 3, 14, 19, Cat({Range(1, 14, 1), Range(36, 64, 4), Range(100, 140, 4)})},
        CountryCase{"DE", 4, 13, 24, Cat({Range(1, 13, 1), Range(36, 64, 4), Range(100, 140, 4), Range(149, 165, 4)})},
        CountryCase{"MP", 0, 13, 25, Cat({Range(1, 13, 1), k5Full})},   // last key of the first group
        CountryCase{"AU", 5, 13, 22,
                    Cat({Range(1, 13, 1), Range(36, 64, 4), Range(100, 116, 4), Range(132, 144, 4), Range(149, 165, 4)})},
        // Narrowest 5 GHz set: only the upper band.
        CountryCase{"PK", 9, 13, 5, Cat({Range(1, 13, 1), Range(149, 165, 4)})},
        CountryCase{"TO", 24, 13, 0, Range(1, 13, 1)},
        CountryCase{"FO", 4, 13, 24, Cat({Range(1, 13, 1), Range(36, 64, 4), Range(100, 140, 4), Range(149, 165, 4)})},
        CountryCase{"DF", 26, 14, 25, Cat({Range(1, 14, 1), k5Full})},
        CountryCase{"ZZ", 26, 14, 25, Cat({Range(1, 14, 1), k5Full})},
        // Byte order matters: "SU" is not "US".
        CountryCase{"SU", 26, 14, 25, Cat({Range(1, 14, 1), k5Full})}),
    [](const ::testing::TestParamInfo<CountryCase>& info) { return std::string(info.param.code); });

TEST_F(RegDomainTest, UsFlagsAndKey) {
    EXPECT_EQ(KQ_COUNTRY_KEY(adapter_->Registry.Working.CountryCode), 0x5553);
    DomainSelectCountryGroup(adapter_);
    ASSERT_EQ(adapter_->RegDomain.ChannelList.Count, 38);
    EXPECT_EQ(Find(11)->Flags, 0);
    EXPECT_EQ(Find(12)->Flags, 2);
    EXPECT_EQ(Find(13)->Flags, 2);
    EXPECT_EQ(Find(36)->Flags, 0);
    EXPECT_EQ(Find(52)->Flags, 8);
    EXPECT_EQ(Find(144)->Flags, 8);
    EXPECT_EQ(Find(165)->Flags, 0);
    EXPECT_EQ(Find(14), nullptr);
}

TEST_F(RegDomainTest, DefaultGroupFlagsAndUnknownTraced) {
    SetCountry("ZZ");
    ossim::ClearTrace();
    DomainSelectCountryGroup(adapter_);
    EXPECT_EQ(adapter_->RegDomain.ChannelList.Count, 39);
    EXPECT_EQ(Find(14)->Flags, 2);
    EXPECT_EQ(Find(36)->Flags, 2);
    EXPECT_EQ(Find(149)->Flags, 2);
    EXPECT_TRUE(ossim::TraceContains("in no domain group"));
}

TEST_F(RegDomainTest, RebuildClearsStaleEntriesAndCoexFlags) {
    DomainSelectCountryGroup(adapter_);   // 38 entries
    for (ULONG i = 0; i < adapter_->RegDomain.ChannelList.Count; i++) {
        adapter_->RegDomain.ChannelList.Entries[i].CoexRecording = 1;
    }
    SetCountry("TO");
    DomainSelectCountryGroup(adapter_);
    const CHANNEL_LIST& l = adapter_->RegDomain.ChannelList;
    EXPECT_EQ(l.Count, 13);
    for (ULONG i = 0; i < MAX_CHANNEL_LIST_ENTRIES; i++) {
        if (i >= 13) {
            EXPECT_EQ(l.Entries[i].Channel, 0) << i;
        }
        EXPECT_EQ(l.Entries[i].CoexRecording, 0) << i;
    }
}

// The domain command rebuilds the list while the property handlers and the
// MLME read it: a reader sees the old list or the new one, whole.
TEST_F(RegDomainTest, ReadersRacingTheRebuildSeeOneWholeList) {
    auto same = [](const CHANNEL_LIST& a, const CHANNEL_LIST& b) {
        if (a.Count != b.Count) return false;
        for (ULONG i = 0; i < MAX_CHANNEL_LIST_ENTRIES; i++) {
            const CHANNEL_ENTRY &x = a.Entries[i], &y = b.Entries[i];
            if (x.Channel != y.Channel || x.Band != y.Band || x.Flags != y.Flags) return false;
        }
        return true;
    };
    DomainSelectCountryGroup(adapter_);   // US: 38 channels, 25 of them 5 GHz
    const CHANNEL_LIST us = adapter_->RegDomain.ChannelList;
    SetCountry("TO");
    DomainSelectCountryGroup(adapter_);   // 13 channels, all 2.4 GHz
    const CHANNEL_LIST to = adapter_->RegDomain.ChannelList;
    ASSERT_EQ(us.Count, 38);
    ASSERT_EQ(to.Count, 13);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, badCount{0}, reads{0};
    ossim::Thread writer("domain", [&] {
        // The readers are running before the rebuilds start, however the
        // threads are scheduled (they never block, so this waits by yielding,
        // not on the machine's clock).
        while (reads.load() < 2) std::this_thread::yield();
        for (int i = 0; i < 3000; i++) {
            SetCountry(i % 2 ? "TO" : "US");
            DomainSelectCountryGroup(adapter_);
        }
        done = true;
    });
    auto reader = [&] {
        while (!done) {
            CHANNEL_LIST copy;
            DomainCopyChannelList(adapter_, &copy);
            if (!same(copy, us) && !same(copy, to)) torn++;
            ULONG high = DomainGetBandChannelCount(adapter_, DOMAIN_BAND_5G);
            if (high != 0 && high != 25) badCount++;
            reads++;
        }
    };
    ossim::Thread r1("reader1", reader);
    ossim::Thread r2("reader2", reader);
    writer.Join();
    r1.Join();
    r2.Join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(badCount.load(), 0);
}

TEST_F(RegDomainTest, BuildWithoutGroupGivesEmptyList) {
    adapter_->RegDomain.ChannelList.Count = 5;
    DomainBuildChannelList(adapter_, &port0_);
    EXPECT_EQ(adapter_->RegDomain.ChannelList.Count, 0);
    EXPECT_EQ(DomainGetBandChannelCount(adapter_, DOMAIN_BAND_2G), 0u);
}

TEST_F(RegDomainTest, EveryListedCountryFindsItsGroupFirst) {
    ULONG n = 0;
    PCDOMAIN_GROUP table = DomainGetGroupTable(&n);
    ASSERT_EQ(n, 27u);
    for (ULONG g = 0; g < n; g++) {
        for (ULONG k = 0; k < table[g].CountryKeyCount; k++) {
            EXPECT_EQ(DomainFindCountryGroup(table[g].CountryKeys[k]), &table[g]) << g << "/" << k;
        }
    }
}

// ---- the domain push ---------------------------------------------------------------

struct ConfigureCase {
    const char* name;
    const char* code;
    UCHAR roaming;
    bool domainRefused;
    bool fileMissing;   // the power-limit file fails to open
    int pwrSends;       // per-rate power-limit commands
    NTSTATUS result;
};

class ConfigureTable : public fwtest::FwCmdTest, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(ConfigureTable, Sends) {
    const ConfigureCase& c = GetParam();
    StartThread();
    adapter->Registry.Working.CountryCode[0] = (UCHAR)c.code[0];
    adapter->Registry.Working.CountryCode[1] = (UCHAR)c.code[1];
    adapter->Registry.CountryRoamingEn = c.roaming;
    ossim::SetFirmwareFolder(KQ_FIRMWARE_DIR);
    if (c.fileMissing) ossim::FailFileOpen("kqxwl0.dat");
    if (c.domainRefused) AdapterFlagSet(adapter.get(), ADAPTER_FLAG_CLOSING | ADAPTER_FLAG_SURPRISE_REMOVED);
    EXPECT_EQ(DomainConfigureDomainInfo(adapter.get(), &port0), c.result);
    int domain = 0, pwr = 0;
    SentCmd first;
    {
        std::lock_guard<std::mutex> g(mu);
        for (const SentCmd& s : sent) {
            if (s.cmdId == 0x0F && domain++ == 0) first = s;
            if (s.cmdId == 0x5D) pwr++;
        }
    }
    ossim::FailFileOpen("kqxwl0.dat", 0);
    EXPECT_EQ(domain, c.domainRefused ? 0 : 1);
    if (!c.domainRefused) {
        SentCmd s = first;
        EXPECT_EQ(s.cmdId, 0x0F);
        EXPECT_EQ(s.payload[0] | (s.payload[1] << 8), KQ_COUNTRY_KEY(c.code));
    }
    EXPECT_NE(adapter->RegDomain.CurrentGroup, nullptr);   // selected even when the send is refused
    EXPECT_EQ(pwr, c.domainRefused ? 0 : c.pwrSends);
}

INSTANTIATE_TEST_SUITE_P(
    Push, ConfigureTable,
    ::testing::Values(
        ConfigureCase{"UsRoaming", "US", 1, false, false, 4, STATUS_SUCCESS},
        ConfigureCase{"PowerLimitFailureIsTheResult", "US", 1, false, true, 0, NDIS_STATUS_FILE_NOT_FOUND},
        ConfigureCase{"DomainFailureOnlyTraced", "DE", 1, true, false, 0, STATUS_SUCCESS},
        ConfigureCase{"RoamingOff", "US", 0, false, true, 0, STATUS_SUCCESS},
        ConfigureCase{"NoCountry", "DF", 1, false, true, 0, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<ConfigureCase>& info) { return std::string(info.param.name); });

// ---- the country vote ------------------------------------------------------------------

TEST_F(RegDomainTest, VoteMajorityAndThreshold) {
    USHORT key = 0xFFFF;
    SetScanKeys({"FR", "DE", nullptr, "DE", "FR", "DE"});
    DomainCountryDecisionByBcn(adapter_, &key);
    EXPECT_EQ(key, KQ_COUNTRY_KEY("DE"));
    adapter_->Registry.CountryDecisionNum = 4;
    DomainCountryDecisionByBcn(adapter_, &key);
    EXPECT_EQ(key, 0);
    adapter_->Registry.CountryDecisionNum = 3;
    DomainCountryDecisionByBcn(adapter_, &key);
    EXPECT_EQ(key, KQ_COUNTRY_KEY("DE"));
}

TEST_F(RegDomainTest, VoteTieGoesToFirstGatheredAndEmptyGivesZero) {
    USHORT key = 0xFFFF;
    SetScanKeys({"JP", "US", "US", "JP"});
    DomainCountryDecisionByBcn(adapter_, &key);
    EXPECT_EQ(key, KQ_COUNTRY_KEY("JP"));
    SetScanKeys({nullptr, nullptr});
    DomainCountryDecisionByBcn(adapter_, &key);
    EXPECT_EQ(key, 0);
    // An entry without a BSSID does not vote, whatever its country says.
    SetScanKeys({"JP", "DE", "DE"});
    std::memset(adapter_->Mlme.ScanTab.BssEntry[1].Bssid, 0, 6);
    DomainCountryDecisionByBcn(adapter_, &key);
    EXPECT_EQ(key, KQ_COUNTRY_KEY("JP"));
}

TEST_F(RegDomainTest, VoteStopsAtTwentyOneDistinctKeys) {
    // Twenty distinct keys once each, then a 21st stops the walk before the
    // three later votes for it could count.
    std::vector<USHORT> keys;
    for (int i = 0; i < 20; i++) keys.push_back((USHORT)(0x4141 + i));
    for (int i = 0; i < 4; i++) keys.push_back(KQ_COUNTRY_KEY("ZZ"));
    SetScanTable(keys);
    USHORT key = 0;
    DomainCountryDecisionByBcn(adapter_, &key);
    EXPECT_EQ(key, 0x4141);
}

}  // namespace
