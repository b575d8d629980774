// Power-limit file writer.
#include "sim/pwrlimit/PwrLimitFile.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim::pwrlimit {

namespace {

// Expects a length that is a multiple of 16, which Encrypt ensures; the loop handles whole blocks
// only.
std::vector<uint8_t> EncryptBlocks(const std::vector<uint8_t>& plain, const std::string& key) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1((const uint8_t*)key.data(), key.size(), digest);
    std::vector<uint8_t> out(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (size_t at = 0; at + 16 <= plain.size(); at += 16) {
        int n = 0;
        // SHA-1 yields 20 bytes, of which AES-128 reads the first 16 as its key. ECB takes no IV,
        // hence the null pointer, and equal plain blocks give equal encrypted ones.
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, digest, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data() + at, &n, plain.data() + at, 16);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

bool Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    // A failed open leaves the stream in a failed state and this write does nothing, so the one
    // test below covers both.
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return (bool)f;
}

}  // namespace

std::vector<uint8_t> Encrypt(const std::string& text, const std::string& key, const std::string& marker) {
    std::vector<uint8_t> plain(marker.begin(), marker.end());
    // Cuts or zero-fills the marker to exactly one block, so the text starts at offset 48 whatever
    // marker is passed.
    plain.resize(16, 0);
    std::string dropped = "KQSIM power-limit data, v1";
    dropped.resize(32, ' ');
    plain.insert(plain.end(), dropped.begin(), dropped.end());
    // With 50 bytes of text the total is 98, and 14 spaces bring it to 112; a text that already
    // ends on a block boundary gets none.
    plain.insert(plain.end(), text.begin(), text.end());
    while (plain.size() % 16 != 0) plain.push_back(' ');
    return EncryptBlocks(plain, key);
}

std::vector<uint8_t> Plain(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool WriteFiles(const std::string& textPath, const std::string& folder) {
    std::ifstream in(textPath, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    namespace fs = std::filesystem;
    std::error_code ec;
    // The error code is not examined, because a folder that could not be made shows up as a failed
    // Write below.
    fs::create_directories(fs::path(folder) / "pwrlimit", ec);
    const fs::path v = fs::path(folder) / "pwrlimit";
    std::string ver00 = text;
    // Relies on the text containing "<Ver:01>". Only the first occurrence changes, and the equal
    // length leaves everything after it in place.
    ver00.replace(ver00.find("<Ver:01>"), 8, "<Ver:00>");
    std::vector<uint8_t> encrypted = Encrypt(text);
    // The encrypted size is a multiple of 16, so dropping 7 bytes leaves a last block of 9: 112
    // becomes 105.
    std::vector<uint8_t> truncated(encrypted.begin(), encrypted.begin() + (long)(encrypted.size() - 7));
    std::string cutline = "<Ver:01>\n[US]\n<cck\nch0";
    // Mixes a row with a non-numeric and a negative value with channel 14 written both as "ch014"
    // and "ch14".
    std::string ragged = "<Ver:01>\n[US]\n<cck\nch036 10 x -2\nch014 1 1 1 1\nch14 5 5 5 5\n</cck>\n";
    // The chain stops at the first failed write: files written before it stay, and those after it
    // are not attempted.
    return Write(fs::path(folder) / "kqxwl0.dat", encrypted) && Write(v / "encrypted.dat", encrypted) &&
           Write(v / "plain.dat", Plain(text)) && Write(v / "ver00.dat", Plain(ver00)) &&
           Write(v / "truncated.dat", truncated) && Write(v / "wrongkey.dat", Encrypt(text, "NotOurKy")) &&
           Write(v / "badrange.dat", Plain("<Ver:01>\n[US,CA")) && Write(v / "cutline.dat", Plain(cutline)) &&
           Write(v / "nocountry.dat", Plain("<Ver:01>\n[JP]\n<cck\nch001 1 1 1 1\n</cck>\n")) &&
           Write(v / "ragged.dat", Plain(ragged));
}

}  // namespace sim::pwrlimit
