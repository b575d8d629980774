// The power-limit file's decryption layer: ReadExternalPowerTable over
// arbitrary files under the default key and marker.  Byte 0 bit 0 puts the
// marker block, encrypted under the file key, in front of the rest, so that
// inputs reach the block loop, the trailing-space trim and the dropped head
// of an encrypted file; bits 1-6 give the bytes to drop.  The text is at
// most the file's length, NUL-terminated, and a plain file comes back as it
// is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Common/PowerLimit.h"
#include "fuzz/fuzz_adapter.h"
#include "sim/pwrlimit/PwrLimitFile.h"

namespace {

PADAPTER_BLOCK Adapter() {
    static PADAPTER_BLOCK a = [] {
        ossim::SetTraceOutput(ossim::TraceOutput::None);
        return static_cast<PADAPTER_BLOCK>(calloc(1, sizeof(ADAPTER_BLOCK)));
    }();
    return a;
}

// The marker block as the file tool writes it: the first block of an
// encrypted file of empty text.
const std::vector<uint8_t>& MarkerBlock() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> f = sim::pwrlimit::Encrypt("");
        f.resize(16);
        return f;
    }();
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    std::vector<uint8_t> file;
    if (data[0] & 1) file = MarkerBlock();
    file.insert(file.end(), data + 1, data + size);
    const ULONG drop = (data[0] >> 1) & 0x3F;
    size_t len = 0;
    UCHAR* exact = kqfuzz::ExactCopy(file.data(), file.size(), 0, &len);
    PWRLIMIT_FILE_SECRETS secrets;
    PwrLimitGetFileSecrets(nullptr, &secrets);
    std::vector<UCHAR> text(len + 1, 0xCC);
    ULONG textLength = 0xFFFFFFFFu;
    UCHAR encrypted = 0xFF;
    if (ReadExternalPowerTable(Adapter(), &secrets, text.data(), &textLength, exact, (ULONG)len, drop, &encrypted)) {
        if (textLength > len || text[textLength] != 0) abort();
        if (!encrypted && (textLength != len || memcmp(text.data(), exact, len) != 0)) abort();
    } else if (textLength != 0 || text[0] != 0) {
        abort();
    }
    free(exact);
    if (ossim::PoolOutstandingBlocks() != 0) abort();
    kqfuzz::EndInput();
    return 0;
}
