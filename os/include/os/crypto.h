// The kernel cryptography provider (CNG) under its Windows names, as far as
// the driver uses it: the "AES" and "SHA1" algorithm providers, hashing, a
// symmetric key from raw bytes and decryption.  Implemented in user mode by
// os/src/crypto.cpp over OpenSSL.  PASSIVE_LEVEL.
//
// AES uses its default chaining mode (CBC).  A decrypt call without an
// initialisation vector starts from a zero vector, so a call over one block
// is that block decrypted alone.  The caller-supplied object buffers must be
// at least the provider's "ObjectLength"; the state itself is kept by os/.
#pragma once

#include "os/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;
typedef PVOID BCRYPT_KEY_HANDLE;
typedef PVOID BCRYPT_HASH_HANDLE;

#define BCRYPT_AES_ALGORITHM KQ_WSTR("AES")
#define BCRYPT_SHA1_ALGORITHM KQ_WSTR("SHA1")
#define BCRYPT_BLOCK_LENGTH KQ_WSTR("BlockLength")
#define BCRYPT_OBJECT_LENGTH KQ_WSTR("ObjectLength")
#define BCRYPT_HASH_LENGTH KQ_WSTR("HashDigestLength")
#define BCRYPT_PROV_DISPATCH 0x00000001u

// Unknown algorithm: STATUS_NOT_FOUND.
NTSTATUS KQ_API BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, PCWSTR algId, PCWSTR implementation,
                                            ULONG flags);
NTSTATUS KQ_API BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
// ULONG properties of a provider.  Unknown property: STATUS_NOT_SUPPORTED; a
// short buffer: STATUS_BUFFER_TOO_SMALL.
NTSTATUS KQ_API BCryptGetProperty(BCRYPT_HANDLE object, PCWSTR property, PUCHAR output, ULONG outputLength,
                                  PULONG result, ULONG flags);
NTSTATUS KQ_API BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hashObject,
                                 ULONG hashObjectLength, PUCHAR secret, ULONG secretLength, ULONG flags);
NTSTATUS KQ_API BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputLength, ULONG flags);
// `outputLength` must be the digest length.
NTSTATUS KQ_API BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputLength, ULONG flags);
NTSTATUS KQ_API BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
// AES key of 16, 24 or 32 bytes; other lengths: STATUS_INVALID_PARAMETER.
NTSTATUS KQ_API BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, PUCHAR keyObject,
                                           ULONG keyObjectLength, PUCHAR secret, ULONG secretLength, ULONG flags);
// Input must be a whole number of blocks (else STATUS_INVALID_BUFFER_SIZE);
// no padding is removed.  `padding` must be NULL.
NTSTATUS KQ_API BCryptDecrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG inputLength, PVOID padding, PUCHAR iv,
                              ULONG ivLength, PUCHAR output, ULONG outputLength, PULONG result, ULONG flags);
NTSTATUS KQ_API BCryptDestroyKey(BCRYPT_KEY_HANDLE key);

#ifdef __cplusplus
}
#endif
