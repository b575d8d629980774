// The WDI message dump: names from the reference tables, and one whole JSON
// record a line even while indications race in from several threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/host/WdiDump.h"
#include "support/verifier.h"

namespace kqtest {
namespace {

// Both lookups return a C string or null, so names are compared by content and a miss by pointer.
// The kind lookups sort codes as well: two OIDs with the same high half, 0xE440, come back as a
// task and a property.
TEST(WdiDumpNames, OidsAndStatusCodesAreNamedFromTheTables) {
    EXPECT_STREQ(sim::OidName(0xE4400004u), "OID_WDI_TASK_SCAN");
    EXPECT_STREQ(sim::OidKind(0xE4400004u), "task");
    EXPECT_STREQ(sim::OidName(0xE4400025u), "OID_WDI_GET_ADAPTER_CAPABILITIES");
    EXPECT_STREQ(sim::OidKind(0xE4400025u), "property");
    EXPECT_STREQ(sim::OidName(0x00010101u), "OID_GEN_SUPPORTED_LIST");
    EXPECT_STREQ(sim::OidName(0x0D01030Bu), "OID_DOT11_SCAN_REQUEST");
    EXPECT_STREQ(sim::StatusName(0x4005003Eu), "NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST");
    EXPECT_STREQ(sim::StatusKind(0x4005003Eu), "indication");
    // A value with an NT and an NDIS name shows the NDIS one.
    EXPECT_STREQ(sim::StatusName(0x00000000u), "NDIS_STATUS_SUCCESS");
    EXPECT_STREQ(sim::StatusName(0xC00000BBu), "NDIS_STATUS_NOT_SUPPORTED");
    // OIDs and status codes are separate: a status value is no OID.
    EXPECT_EQ(sim::OidName(0x4005003Eu), nullptr);
    // The separation is checked in both directions, and an unknown code must give a null pointer
    // rather than an empty string or a placeholder.
    EXPECT_EQ(sim::StatusName(0xE4400004u), nullptr);
    EXPECT_EQ(sim::OidName(0x12345678u), nullptr);
}

TEST(WdiDump, RacingIndicationsEachGetAWholeLine) {
    // The process id keeps test processes that run at the same time from writing to the same file.
    std::string path = testing::TempDir() + "kq_wdi_dump_" + std::to_string(getpid()) + ".jsonl";
    sim::WdiDump dump;
    std::string error;
    ASSERT_TRUE(dump.Open(path, &error)) << error;
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The dump is shared by reference because the race on it is the point of the test. The
        // thread number is captured by value, since the loop changes it while earlier threads run.
        threads.emplace_back([&dump, t] {
            // Two bytes of type, two of little-endian length (6), then six payload bytes, of which
            // the last tells the threads apart.
            std::vector<uint8_t> tlv = {0x02, 0x00, 0x06, 0x00, 1, 2, 3, 4, 5, (uint8_t)t};
            for (int i = 0; i < kEach; i++) {
                // Each call gets its own transaction id: thread 2 at step 5 sends 2 * 200 + 5 =
                // 405, and the whole run covers 0 to 799.
                dump.Indication(0x4005003Eu, sim::WdiDump::Header{(uint32_t)(t * kEach + i), 0, 0}, 0, tlv);
            }
        });
    }
    // Every writer has to be finished before the dump is closed and its records are counted.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(dump.Close(&error)) << error;
    EXPECT_EQ(dump.Records(), (uint64_t)(kThreads * kEach));

    std::ifstream in(path);
    std::string line;
    uint64_t seq = 0;
    std::set<uint32_t> txns;
    while (std::getline(in, line)) {
        nlohmann::json j = nlohmann::json::parse(line);   // throws on a torn line
        // Sequence numbers must match the order of lines in the file, so taking a number and
        // writing its line cannot be separated by another thread's record.
        EXPECT_EQ(j["seq"].get<uint64_t>(), seq++);
        EXPECT_EQ(j["name"], "NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST");
        // Eighteen hex digits are the first nine bytes; the tenth is the thread number and differs
        // between lines.
        EXPECT_EQ(j["tlvs"].get<std::string>().substr(0, 18), "020006000102030405");
        txns.insert(j["transactionId"].get<uint32_t>());
    }
    EXPECT_EQ(seq, (uint64_t)(kThreads * kEach));
    // The set drops duplicates, so 800 distinct ids in 800 lines means that no record was lost or
    // written twice.
    EXPECT_EQ(txns.size(), (size_t)(kThreads * kEach));
    std::remove(path.c_str());
}

// The add-key property's TLVs carry keys: the dump leaves them out.
TEST(WdiDump, AddCipherKeysRequestsAreRedacted) {
    std::string path = testing::TempDir() + "kq_wdi_dump_keys_" + std::to_string(getpid()) + ".jsonl";
    sim::WdiDump dump;
    std::string error;
    ASSERT_TRUE(dump.Open(path, &error)) << error;
    std::vector<uint8_t> tlv = {0x52, 0x00, 0x04, 0x00, 0xA1, 0xA2, 0xA3, 0xA4};
    // The two requests carry the same bytes and differ only in OID and transaction id, so the
    // second shows that redaction depends on the request and not on its content.
    dump.Request(0xE440001Du, sim::WdiDump::Header{1, 0, 0}, 0, "method", false, tlv);
    dump.Request(0xE440001Fu, sim::WdiDump::Header{2, 0, 0}, 0, "method", false, tlv);
    ASSERT_TRUE(dump.Close(&error)) << error;
    std::ifstream in(path);
    std::string keys, other;
    ASSERT_TRUE(std::getline(in, keys));
    ASSERT_TRUE(std::getline(in, other));
    // The dump writes lower-case hex, as the other record shows, so this search would find the
    // payload if it had leaked.
    EXPECT_EQ(keys.find("a1a2a3"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(keys)["redacted"], "key material");
    EXPECT_EQ(nlohmann::json::parse(other)["tlvs"], "52000400a1a2a3a4");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace kqtest
