// Trace name tables against the reference tables of NDIS OIDs and WDI
// messages (taken from public sources, kept under tests/reference), the
// edge values of the firmware tables, and the text dumps' bounds.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/TraceNames.h"
#include "ossim/control.h"
#include "os/trace.h"
#include "support/verifier.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"

namespace {

// Rows of a tab-separated table with a header line: column name -> value.
std::vector<std::vector<std::string>> ReadTable(const std::string& path, std::vector<std::string>* header) {
    // If the file can't be opened, the loop ends at once: the result is empty and *header stays
    // untouched. No error is raised here, so the callers have to check how many rows they
    // compared.
    std::ifstream f(path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool first = true;
    while (std::getline(f, line)) {
        std::vector<std::string> cols;
        // Splitting on tabs keeps an empty cell between two tabs but adds nothing after a trailing
        // one, so "a\t" gives one column. A row can therefore be shorter than the header, and
        // optional cells need a bounds check before they are read.
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, '\t')) cols.push_back(c);
        if (first) {
            *header = cols;
            first = false;
        } else if (!cols.empty()) {
            rows.push_back(cols);
        }
    }
    return rows;
}

// A name that isn't in the header gives header.size(), one past the last column, so the result
// must be compared with the row's size wherever the column may be absent.
size_t Column(const std::vector<std::string>& header, const std::string& name) {
    for (size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return i;
    return header.size();
}

TEST(TraceNamesTest, EveryNdisOidOfTheReferenceTable) {
    std::vector<std::string> h;
    auto rows = ReadTable(std::string(KQ_REFERENCE_DIR) + "/ndis/oids.tsv", &h);
    // The exact count keeps the loop below from passing on an empty or truncated table.
    ASSERT_EQ(rows.size(), 206u);
    size_t name = Column(h, "name"), value = Column(h, "value");
    for (auto& r : rows) {
        ULONG v = (ULONG)std::stoul(r[value], nullptr, 16);
        EXPECT_STREQ(N6GetOidName(v), r[name].c_str()) << r[value];
    }
    EXPECT_STREQ(N6GetOidName(0xFFFFFFFF), "<** UNKNOWN OID **>");
    EXPECT_STREQ(N6GetOidName(0xFF0C0001), "KQX_OID_N6_QUERY_VENDOR");
    EXPECT_STREQ(N6GetOidName(0x0D710181), "KQX_OID_N5_QUERY_INITIALIZATION_STATE");
}

TEST(TraceNamesTest, EveryWdiMessageOfTheReferenceTable) {
    std::vector<std::string> h;
    auto rows = ReadTable(std::string(KQ_REFERENCE_DIR) + "/wdi/messages.tsv", &h);
    size_t name = Column(h, "name"), value = Column(h, "value"), given = Column(h, "spec_value");
    size_t checked = 0;
    for (auto& r : rows) {
        // The value column wins and spec_value fills in when that cell is empty or absent; a row
        // with neither is skipped, since std::stoul throws on an empty string.
        std::string v = value < r.size() && !r[value].empty() ? r[value] : (given < r.size() ? r[given] : "");
        if (v.empty()) continue;
        const char* n = WdiGetMessageName((ULONG)std::stoul(v, nullptr, 16));
        // The driver names the messages it handles; any other reads unknown.
        if (std::strcmp(n, "<** UNKNOWN OID/INDICATION **>") == 0) continue;
        EXPECT_EQ(n, r[name]) << v;
        ++checked;
    }
    // Unknown names are skipped above, so a lookup that recognized nothing would pass without this
    // count.
    EXPECT_EQ(checked, 97u) << "every one of the driver's 97 names is a reference row";
    EXPECT_STREQ(WdiGetMessageName(0xE4400003), "<** UNKNOWN OID/INDICATION **>");
}

TEST(TraceNamesTest, FirmwareAndElementEdges) {
    // 0x1C2 has to be looked up as 0xC2.
    EXPECT_STREQ(GetCmdIdName(0x1C2), "CMD_ID_802_11_PMKID") << "low 8 bits only";
    EXPECT_STREQ(GetCmdIdName(0xDA), "Unknown Command ID Received");
    EXPECT_STREQ(GetCmdIdName(0xDB), "Unknown Command ID Received");
    // The fallback differs from table to table: an empty string here, a marker text for commands
    // and ciphers. That is why each is compared literally.
    EXPECT_STREQ(GetPhyModeName(13), "");
    EXPECT_STREQ(GetPhyModeName(11), "PHY_11VHT");
    EXPECT_STREQ(GetDot11CipherAlgoName(3), "***UNKNOWN Cipher***");
    EXPECT_STREQ(GetDot11CipherAlgoName(0xFFFFFFFF), "DOT11_CIPHER_ALGO_IHV_END");
    EXPECT_STREQ(GetIeName(0, 0x31), "<** UNKNOWN IE **>");
    EXPECT_STREQ(GetIeName(0, 0x33), "OUI_PREN_HT_CAP");
    EXPECT_STREQ(GetEventIdName(0x0D), "EVENT_ID_SCAN_DONE");
    EXPECT_STREQ(GetExtCmdIdName(0x125), "EXT_CMD_ID_STAREC_UPDATE");
    EXPECT_STREQ(GetInitCmdRspTypeName(0x27), "INIT_LEN_VAR_CMD_SET_AND_WAIT_RETRY_RSP");
    EXPECT_STREQ(GetWdiOperationModeName(0x20), "WDI_OPERATION_MODE_P2P_GO");
    EXPECT_STREQ(GetOfdmRateName(0), "N/A");
    EXPECT_STREQ(GetOfdmRateName(12), "54M");
}

TEST(TraceNamesTest, HexDumpPadsItsShortLastLine) {
    ossim::ResetForTest();
    ossim::SetTraceLevel(0xFFFFFFFF, 5);
    // Twenty bytes make one full line of 16 and a short one of 4, with values running from 0x41 to
    // 0x54.
    UCHAR data[20];
    for (int i = 0; i < 20; ++i) data[i] = (UCHAR)('A' + i);
    // This replaces 'D' (0x44). The hex column must show 25, while the text column shows a dot
    // even though '%' is printable.
    data[3] = '%';
    DBGDumpHex("frame", sizeof(data), data, TRUE);
    std::vector<std::string> lines;
    // Only the two data lines are kept, found by their first four bytes (offsets 0 and 16), so
    // other trace output doesn't affect the count.
    for (auto& l : ossim::TraceLines())
        if (l.find("41 42 43 25") != std::string::npos || l.find("51 52 53 54") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("41 42 43 25 45 46 47 48 : 49 4a 4b 4c 4d 4e 4f 50  ABC.EFGHIJKLMNOP"), std::string::npos)
        << lines[0];
    // Four bytes, then three spaces for each of the 12 missing bytes.
    EXPECT_NE(lines[1].find("51 52 53 54 " + std::string(36, ' ') + " QRST"),
              std::string::npos)
        << lines[1];
    ossim::ClearTrace();
}

// A line counts at the level it was traced at: a warning demoted to
// verbose no longer passes a test that asks for the warning.
TEST(TraceNamesTest, TraceCountMatchesTheLevelTheLineCameAt) {
    kqtest::TraceEverything();
    // Cleared after the level is set, so the counts below start from nothing.
    ossim::ClearTrace();
    KqTraceMessage(0x1, TRACE_LEVEL_WARNING, "Fn", "the %s line", "warned");
    KqTraceMessage(0x1, TRACE_LEVEL_VERBOSE, "Fn", "the %s line", "verbose");
    // The bracketed 9 is bait: taking the level from anywhere in the text would count this error
    // line at level 9.
    KqTraceMessage(0x1, TRACE_LEVEL_ERROR, "Fn", "an error [ab:9] inside");
    EXPECT_EQ(kqtest::TraceCount("the warned line", TRACE_LEVEL_WARNING), 1u);
    EXPECT_EQ(kqtest::TraceCount("the warned line", TRACE_LEVEL_VERBOSE), 0u);
    EXPECT_EQ(kqtest::TraceCount("the verbose line", TRACE_LEVEL_WARNING), 0u);
    EXPECT_EQ(kqtest::TraceCount("the verbose line", TRACE_LEVEL_VERBOSE), 1u);
    // Without a level argument, the verbose line is still counted.
    EXPECT_EQ(kqtest::TraceCount("the verbose line"), 1u);
    // The level is the line's own, not a look-alike in its text.
    EXPECT_EQ(kqtest::TraceCount("an error", TRACE_LEVEL_ERROR), 1u);
    EXPECT_EQ(kqtest::TraceCount("an error", 9), 0u);
    ossim::ClearTrace();
}

}  // namespace
