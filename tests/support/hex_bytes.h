// Literal bytes in tests: the hexadecimal digits of `s`, anything else
// (spaces, separators) skipped.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace kqtest {

inline std::vector<uint8_t> HexBytes(const std::string& s) {
    std::vector<uint8_t> b;
    std::string digits;
    for (char c : s) {
        if (std::isxdigit((unsigned char)c)) digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
    return b;
}

}  // namespace kqtest
