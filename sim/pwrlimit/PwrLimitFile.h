// Power-limit files for the simulated platform, made from readable text:
// the plain form is the text itself; the encrypted form is what the driver
// decrypts (AES-128 block by block under the first 16 bytes of the SHA-1 of
// the 8-character file key; block 0 the 16-character marker, then 32 bytes
// the driver drops, then the text padded with spaces).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::pwrlimit {

// Our own values for the simulation (the driver's defaults are the same).
constexpr const char* kSimKey = "KqSimKy1";
constexpr const char* kSimMarker = "KQSIM-PWRLIMIT01";

std::vector<uint8_t> Encrypt(const std::string& text, const std::string& key = kSimKey,
                             const std::string& marker = kSimMarker);
std::vector<uint8_t> Plain(const std::string& text);
// Writes kqxwl0.dat (encrypted) into `folder`, and the test variants into
// `folder`/pwrlimit/ (plain.dat, encrypted.dat, ver00.dat, truncated.dat,
// wrongkey.dat, badrange.dat, cutline.dat, nocountry.dat, ragged.dat).
bool WriteFiles(const std::string& textPath, const std::string& folder);

}  // namespace sim::pwrlimit
