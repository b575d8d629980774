// The simulation's random values: the nonces the simulated access points,
// client stations and host draw for their handshakes, and a soft AP host's
// group key.  They come from one seed, so a run on the virtual clock repeats
// frame for frame; the driver's own random source is not this one.
//
// Each draw names its stream (who draws, for whom); the k-th draw of a stream
// is the same in every run with the same seed, whatever order the machine's
// threads draw in across streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr uint64_t kDefaultRandomSeed = 1;

// Sets the seed and starts every stream again from its first draw.
void SetRandomSeed(uint64_t seed);
uint64_t RandomSeed();

// The next `n` bytes of `stream`.
std::vector<uint8_t> RandomBytes(const std::string& stream, size_t n);

}  // namespace sim
