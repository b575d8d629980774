// The cryptography provider over OpenSSL: AES (CBC, zero vector per call when
// none is given, no padding) and SHA-1.
#include "os/crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ossim/crypto.h"

namespace {

// Serves AES decryption and SHA-1 from one registry of live algorithm, hash and key records
// guarded by a single mutex. A caller's handle is the address of a registered record, and entry
// points look it up with the kind they expect before using it. A hash or key is created from an
// open algorithm handle but keeps no link to it, so closing the algorithm first leaves it usable.
// Hash input is only gathered until the finish call digests it, while decryption copies the key
// and runs OpenSSL outside the lock. The ossim functions arm failures, count open records and
// reset this same state.
enum class Kind { Aes, Sha1, Hash, Key };

struct Object {
    Kind kind;
    std::vector<uint8_t> data;   // hash: bytes hashed so far; key: the key
};

// The ObjectLength property reports this value. The caller's buffer is only checked for presence
// and size; the state itself lives in the registry.
constexpr ULONG kObjectLength = 64;   // what callers must supply for a hash or key object

struct State {
    std::mutex mu;
    // Keyed by address so that a handle can be checked without dereferencing it.
    std::map<Object*, std::unique_ptr<Object>> objects;
    // Routine name to the number of coming calls that still have to fail.
    std::map<std::string, int> failNext;
    int fired = 0;
    bool failBlockLength = false;
};

State& S() {
    static State s;
    return s;
}

// Null gives an empty string, which matches none of the names compared here, so a null name is
// refused like an unknown one.
std::string Narrow(PCWSTR w) {
    std::string r;
    for (; w != nullptr && *w != 0; w++) r.push_back((char)*w);
    return r;
}

// Caller holds the lock.
bool Fail(State& s, const char* routine) {
    // A count of 2 fails the next two calls that get this far, adds 2 to fired, and then lets
    // calls through again.
    auto it = s.failNext.find(routine);
    if (it == s.failNext.end() || it->second <= 0) return false;
    it->second--;
    s.fired++;
    return true;
}

// Returns null for an unknown handle and also for a live one of another kind, so a key cannot pass
// as a hash. The caller holds the lock, and the pointer is good only until the record is erased.
Object* Find(State& s, PVOID handle, Kind kind) {
    auto it = s.objects.find((Object*)handle);
    if (it == s.objects.end() || it->second->kind != kind) return nullptr;
    return it->second.get();
}

PVOID Add(State& s, Kind kind, std::vector<uint8_t> data = {}) {
    auto o = std::make_unique<Object>();
    o->kind = kind;
    o->data = std::move(data);
    // Taken before the move below, which leaves o empty.
    Object* key = o.get();
    s.objects[key] = std::move(o);
    return key;
}

// Takes the lock itself, so it must not be called with the lock held. A second close of the same
// handle finds no record and returns STATUS_INVALID_PARAMETER.
NTSTATUS Close(PVOID handle, Kind kind) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (Find(s, handle, kind) == nullptr) return STATUS_INVALID_PARAMETER;
    s.objects.erase((Object*)handle);
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS KQ_API BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, PCWSTR algId,
                                                       PCWSTR implementation, ULONG flags) {
    (void)implementation;
    (void)flags;
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (algorithm == nullptr) return STATUS_INVALID_PARAMETER;
    *algorithm = nullptr;
    // Comes after the output is cleared, so a forced failure leaves a null handle, and before the
    // name is examined, so an unknown name uses up an armed failure too.
    if (Fail(s, "BCryptOpenAlgorithmProvider")) return STATUS_UNSUCCESSFUL;
    std::string id = Narrow(algId);
    if (id == "AES") *algorithm = Add(s, Kind::Aes);
    else if (id == "SHA1") *algorithm = Add(s, Kind::Sha1);
    else return STATUS_NOT_FOUND;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    (void)flags;
    State& s = S();
    {
        std::lock_guard<std::mutex> g(s.mu);
        Object* o = Find(s, algorithm, Kind::Aes);
        // The handle does not tell which algorithm it stands for, so both kinds are tried.
        if (o == nullptr) o = Find(s, algorithm, Kind::Sha1);
        if (o == nullptr) return STATUS_INVALID_PARAMETER;
        s.objects.erase(o);
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API BCryptGetProperty(BCRYPT_HANDLE object, PCWSTR property, PUCHAR output,
                                             ULONG outputLength, PULONG result, ULONG flags) {
    (void)flags;
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    Object* o = Find(s, object, Kind::Aes);
    if (o == nullptr) o = Find(s, object, Kind::Sha1);
    if (o == nullptr) return STATUS_INVALID_PARAMETER;
    // Bad handles were turned away above and use up no armed failure.
    if (Fail(s, "BCryptGetProperty")) return STATUS_UNSUCCESSFUL;
    std::string p = Narrow(property);
    ULONG value = 0;
    if (p == "ObjectLength") value = kObjectLength;
    else if (p == "BlockLength" && o->kind == Kind::Aes && !s.failBlockLength) value = 16;
    else if (p == "BlockLength" && o->kind == Kind::Sha1) value = 64;
    else if (p == "HashDigestLength" && o->kind == Kind::Sha1) value = SHA_DIGEST_LENGTH;
    else return STATUS_NOT_SUPPORTED;
    // The size is stored before the buffer is checked, so a call with a null output learns it even
    // though it returns STATUS_BUFFER_TOO_SMALL.
    if (result != nullptr) *result = sizeof(ULONG);
    if (output == nullptr || outputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(output, &value, sizeof(value));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hashObject,
                                            ULONG hashObjectLength, PUCHAR secret, ULONG secretLength, ULONG flags) {
    (void)flags;
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (hash == nullptr) return STATUS_INVALID_PARAMETER;
    *hash = nullptr;
    // A non-empty secret would ask for a keyed hash, which is refused; a secret pointer with
    // length zero is accepted.
    if (Find(s, algorithm, Kind::Sha1) == nullptr || hashObject == nullptr || hashObjectLength < kObjectLength ||
        (secret != nullptr && secretLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Fail(s, "BCryptCreateHash")) return STATUS_UNSUCCESSFUL;
    *hash = Add(s, Kind::Hash);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputLength, ULONG flags) {
    (void)flags;
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    Object* o = Find(s, hash, Kind::Hash);
    if (o == nullptr || (input == nullptr && inputLength != 0)) return STATUS_INVALID_PARAMETER;
    if (Fail(s, "BCryptHashData")) return STATUS_UNSUCCESSFUL;
    // Nothing is digested yet, so memory grows with the message, and splitting the input
    // differently does not change the digest.
    o->data.insert(o->data.end(), input, input + inputLength);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputLength, ULONG flags) {
    (void)flags;
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    Object* o = Find(s, hash, Kind::Hash);
    if (o == nullptr || output == nullptr || outputLength != SHA_DIGEST_LENGTH) return STATUS_INVALID_PARAMETER;
    if (Fail(s, "BCryptFinishHash")) return STATUS_UNSUCCESSFUL;
    // Digests everything gathered in one go and leaves the data in place; the record lives on
    // until BCryptDestroyHash.
    SHA1(o->data.data(), o->data.size(), output);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) { return Close(hash, Kind::Hash); }

extern "C" NTSTATUS KQ_API BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key,
                                                      PUCHAR keyObject, ULONG keyObjectLength, PUCHAR secret,
                                                      ULONG secretLength, ULONG flags) {
    (void)flags;
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    // The secret's length selects the AES variant later on: 16, 24 or 32 bytes for AES-128,
    // AES-192 or AES-256.
    if (Find(s, algorithm, Kind::Aes) == nullptr || keyObject == nullptr || keyObjectLength < kObjectLength ||
        secret == nullptr || (secretLength != 16 && secretLength != 24 && secretLength != 32)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Fail(s, "BCryptGenerateSymmetricKey")) return STATUS_UNSUCCESSFUL;
    *key = Add(s, Kind::Key, std::vector<uint8_t>(secret, secret + secretLength));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API BCryptDecrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG inputLength, PVOID padding,
                                         PUCHAR iv, ULONG ivLength, PUCHAR output, ULONG outputLength,
                                         PULONG result, ULONG flags) {
    (void)flags;
    State& s = S();
    std::vector<uint8_t> k;
    {
        std::lock_guard<std::mutex> g(s.mu);
        Object* o = Find(s, key, Kind::Key);
        // Cleared ahead of the checks, so rejected calls report zero bytes.
        if (result != nullptr) *result = 0;
        if (o == nullptr || padding != nullptr || (input == nullptr && inputLength != 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (iv != nullptr && ivLength != 16) return STATUS_INVALID_PARAMETER;
        if (inputLength % 16 != 0) return STATUS_INVALID_BUFFER_SIZE;
        // Size queries pass here as well: with one failure armed, a size query followed by a
        // decryption fails at the query.
        if (Fail(s, "BCryptDecrypt")) return STATUS_UNSUCCESSFUL;
        // The copy lets another thread destroy the key while the decryption below runs without the
        // lock.
        k = o->data;
    }
    if (result != nullptr) *result = inputLength;
    if (output == nullptr) return STATUS_SUCCESS;   // the size query
    if (outputLength < inputLength) return STATUS_BUFFER_TOO_SMALL;
    const EVP_CIPHER* cipher = k.size() == 16 ? EVP_aes_128_cbc() : k.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    uint8_t zero[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    // Padding is turned off after the init and before any data, so the output is exactly as long
    // as the input: 48 bytes in give 48 out. The chain stops at the first failing step, and the
    // context is freed either way.
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, cipher, nullptr, k.data(), iv != nullptr ? iv : zero) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, output, &n, input, (int)inputLength) == 1 &&
              EVP_DecryptFinal_ex(ctx, output + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return STATUS_UNSUCCESSFUL;
    // With a vector given, it carries the chaining on as the provider does.
    if (iv != nullptr && inputLength >= 16) std::memcpy(iv, input + inputLength - 16, 16);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API BCryptDestroyKey(BCRYPT_KEY_HANDLE key) { return Close(key, Kind::Key); }

namespace ossim {

// Counts algorithm providers as well as hashes and keys, so it returns to zero only when all of
// them are closed.
int CryptoHandlesOpen() {
    std::lock_guard<std::mutex> g(S().mu);
    return (int)S().objects.size();
}

// Replaces any count still pending for the routine; zero disarms it.
void CryptoFailNext(const std::string& routine, int count) {
    std::lock_guard<std::mutex> g(S().mu);
    S().failNext[routine] = count;
}

int CryptoFaultsFired() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().fired;
}

// Makes only the AES BlockLength query return STATUS_NOT_SUPPORTED, for as long as it is set; this
// does not count as a fired fault.
void CryptoFailBlockLength(bool fail) {
    std::lock_guard<std::mutex> g(S().mu);
    S().failBlockLength = fail;
}

void CryptoReset() {
    std::lock_guard<std::mutex> g(S().mu);
    // Destroys the records still open; their old handles are then unknown to the lookups.
    S().objects.clear();
    S().failNext.clear();
    S().fired = 0;
    S().failBlockLength = false;
}

}  // namespace ossim
