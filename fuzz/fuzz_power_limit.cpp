// libFuzzer target: the power-limit file's text parser (version tag, country
// ranges, sections and channel lines) over arbitrary text.  Every block the
// range finder gives must lie inside the text.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ossim/control.h"
#include "Common/PowerLimit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 16) return 0;
    std::vector<uint8_t> text(data, data + size);   // exactly `size` bytes, no NUL
    const UCHAR* p = text.empty() ? nullptr : text.data();
    static TX_PWR_LIMIT_TABLE table;
    const UCHAR set = rlmDomainTxPwrLimitGetTableVersion(p, (ULONG)size);
    for (const char* code : {"US", "CA", "00"}) {
        ULONG start = 0, end = 0;
        if (!rlmDomainTxPwrLimitGetCountryRange(rlmDomainAlpha2ToU32((const UCHAR*)code, 2), p, (ULONG)size, &start,
                                                &end)) {
            continue;
        }
        if (start > end || end > size) abort();
        rlmDomainInitTxPwrLimitData(&table);
        (void)rlmDomainTxPwrLimitParseBlock(nullptr, p, start, end, set, &table);
    }
    // Nothing kept between inputs: the trace ring and the verifier's reports.
    ossim::ClearTrace();
    ossim::ClearReports();
    return 0;
}
