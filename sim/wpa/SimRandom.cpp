// The simulation's seeded random values (see SimRandom.h).
#include "sim/wpa/SimRandom.h"

#include <openssl/sha.h>

#include <map>
#include <mutex>

namespace sim {
namespace {

// Makes repeatable bytes from a shared seed and a count of draws per stream, both guarded by one
// mutex. RandomBytes claims a draw number under the lock and hashes outside it; SetRandomSeed
// clears the counts, so streams restart at draw 0.
struct State {
    std::mutex mu;
    uint64_t seed = kDefaultRandomSeed;
    std::map<std::string, uint64_t> draws;   // stream -> draws so far
};

State& Shared() {
    static State s;
    return s;
}

void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++, v >>= 8) p[i] = (uint8_t)v;
}

}  // namespace

void SetRandomSeed(uint64_t seed) {
    State& s = Shared();
    std::lock_guard<std::mutex> g(s.mu);
    s.seed = seed;
    s.draws.clear();
}

uint64_t RandomSeed() {
    State& s = Shared();
    std::lock_guard<std::mutex> g(s.mu);
    return s.seed;
}

std::vector<uint8_t> RandomBytes(const std::string& stream, size_t n) {
    uint64_t seed, draw;
    {
        State& s = Shared();
        std::lock_guard<std::mutex> g(s.mu);
        seed = s.seed;
        // An unseen stream starts at 0, and a request for 0 bytes still uses up a draw.
        draw = s.draws[stream]++;
    }
    // SHA-256 over (seed, draw, block, stream), one block of 32 bytes at a time.
    std::vector<uint8_t> out;
    out.reserve(n);
    for (uint64_t block = 0; out.size() < n; block++) {
        std::vector<uint8_t> in(24);
        PutLe64(in.data(), seed);
        PutLe64(in.data() + 8, draw);
        PutLe64(in.data() + 16, block);
        in.insert(in.end(), stream.begin(), stream.end());
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(in.data(), in.size(), digest);
        // For n = 40, block 0 gives 32 bytes and block 1 gives 8; its other 24 are dropped, not
        // kept for the next draw.
        for (size_t i = 0; i < sizeof digest && out.size() < n; i++) out.push_back(digest[i]);
    }
    return out;
}

}  // namespace sim
