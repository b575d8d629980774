// Fuzzes the network-list-offload parser over a message of a 16-byte WDI
// header and TLVs; the parsed configuration must stay within its caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/TlvStream.h"
#include "fuzz/fuzz_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The stream and buffer pools of one input, destroyed after it.
    if (TlvMemInit(4, 0, 1, 1, 0x1000) != 0) abort();
    std::vector<uint8_t> message(WDI_MESSAGE_HEADER_SIZE, 0);
    message.insert(message.end(), data, data + size);
    NLO_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    WdiParserSetNetworkListOffload(nullptr, message.data(), (ULONG)message.size(), &config);
    if (config.NetworkCount > NLO_MAX_NETWORKS) abort();
    for (ULONG i = 0; i < config.NetworkCount; i++) {
        const NLO_NETWORK& n = config.Networks[i];
        if (n.SsidLength > sizeof(n.Ssid) || n.PairCount > NLO_MAX_ALGORITHM_PAIRS ||
            n.ChannelCount > NLO_MAX_CHANNELS) {
            abort();
        }
    }
    if (TlvMemDeInit() != 0) abort();
    kqfuzz::EndInput();
    return 0;
}
