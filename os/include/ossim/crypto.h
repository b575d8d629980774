// Control of the simulated cryptography provider (os/crypto.h).
#pragma once

#include <string>

namespace ossim {

// Handles (providers, hashes, keys) open now; each must be closed.
int CryptoHandlesOpen();
// The next call of `routine` ("BCryptOpenAlgorithmProvider", "BCryptDecrypt",
// ...) fails with STATUS_UNSUCCESSFUL, `count` times.  CryptoFaultsFired
// counts the failures given.
void CryptoFailNext(const std::string& routine, int count = 1);
int CryptoFaultsFired();
// The "BlockLength" query fails (the caller falls back to its default).
void CryptoFailBlockLength(bool fail);
void CryptoReset();

}  // namespace ossim
