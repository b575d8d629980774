// The power-limit file: text, parser and the per-rate commands.
#include "Common/PowerLimit.h"

#include "Common/FwCmd.h"
#include "hal/common/Sar.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "os/crypto.h"
#include "os/ndis_file.h"

namespace {

// ---- keyword sets ----------------------------------------------------------------------
typedef struct _PWRLIMIT_SECTION {
    // Matched directly behind a '<', so the text here is the tag name as it stands in the file,
    // case included.
    const char* Keyword;
    // Values read from each channel line of the section. Whatever follows them on the line is
    // skipped, and a line with fewer leaves the rest at 0.
    UCHAR Columns;
} PWRLIMIT_SECTION;

// The set used for a file without the version 1 tag. It is parsed like the other, but no command
// is built from it.
constexpr PWRLIMIT_SECTION kSet0[] = {
    {"legacy", 7}, {"ht20", 6}, {"ht40", 7}, {"vht20", 7}, {"offset", 5},
};
// The order matters twice: the parser looks for the sections in this order, and the command record
// packs their values in it. The columns add up to 4 + 8 + 8 + 9 + 4 * 10 = 69.
constexpr PWRLIMIT_SECTION kSet1[] = {
    {"cck", 4}, {"ofdm", 8}, {"ht20", 8}, {"ht40", 9}, {"vht20", 10}, {"vht40", 10}, {"vht80", 10}, {"vht160", 10},
};
// The command code walks PWRLIMIT_SECTIONS entries of this table, and the missing-section mask has
// one bit of a UCHAR for each, so an added section needs both looked at.
static_assert(KQ_ARRAY_SIZE(kSet1) == PWRLIMIT_SECTIONS, "eight sections in set 1");
// Evaluated at compile time, so that a changed column count stops the build instead of shifting
// the bytes of every record sent.
constexpr ULONG SetOneValues() {
    ULONG n = 0;
    for (const PWRLIMIT_SECTION& s : kSet1) n += s.Columns;
    return n;
}
static_assert(1 + SetOneValues() == PWRLIMIT_CMD_RECORD_BYTES, "a record is the channel and 69 values");

// The channel table, in order: 1-14; 36-64, 100-128, 132-144 even; 149-161 odd; 165.
constexpr UCHAR kChannels[PWRLIMIT_CHANNELS] = {
    1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  36,  38,  40,  42,  44,  46,
    48,  50,  52,  54,  56,  58,  60,  62,  64,  100, 102, 104, 106, 108, 110, 112, 114, 116, 118, 120,
    122, 124, 126, 128, 132, 134, 136, 138, 140, 142, 144, 149, 151, 153, 155, 157, 159, 161, 165,
};

ULONG StrLen(const char* s) {
    ULONG n = 0;
    while (s[n] != 0) n++;
    return n;
}

// LF counts as blank, so SkipBlanks moves on over empty lines. LoadChannelSetting therefore skips
// its separators itself and stops at the LF.
BOOLEAN IsBlank(UCHAR c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
BOOLEAN IsDigit(UCHAR c) { return c >= '0' && c <= '9'; }

ULONG SkipBlanks(const UCHAR* text, ULONG pos, ULONG end) {
    while (pos < end && IsBlank(text[pos])) pos++;
    return pos;
}

// The position after the LF that ends the line holding `pos`, or `end`.
ULONG NextLine(const UCHAR* text, ULONG pos, ULONG end) {
    while (pos < end && text[pos] != '\n') pos++;
    return pos < end ? pos + 1 : end;
}

// `word` at text[pos] within [pos, end).
BOOLEAN At(const UCHAR* text, ULONG pos, ULONG end, const char* word) {
    ULONG n = StrLen(word);
    // The first test comes before the subtraction because the positions are unsigned: with pos
    // past end, end - pos would wrap to a huge length and let the compare run outside the text.
    if (pos > end || end - pos < n) return FALSE;
    return MemoryEqual(text + pos, word, n) != 0 ? TRUE : FALSE;
}

// A '<' directly followed by `keyword` at or after `pos` and before `end`;
// returns the position of the '<'.
BOOLEAN FindTag(const UCHAR* text, ULONG pos, ULONG end, const char* keyword, PULONG found) {
    // The '<' is part of the match, which keeps "ht20" from being found inside "<vht20>". Nothing
    // is checked after the keyword, so a tag that only begins with it matches as well.
    for (ULONG i = pos; i < end; i++) {
        if (text[i] == '<' && At(text, i + 1, end, keyword)) {
            *found = i;
            return TRUE;
        }
    }
    return FALSE;
}

// The closing tag "</keyword>" at text[pos].
BOOLEAN AtClosingTag(const UCHAR* text, ULONG pos, ULONG end, const char* keyword) {
    ULONG n = StrLen(keyword);
    // Three characters more than the keyword: '<', '/' and '>'. For "cck" that makes the 6
    // characters of "</cck>".
    if (pos > end || end - pos < n + 3) return FALSE;
    return text[pos] == '<' && text[pos + 1] == '/' && MemoryEqual(text + pos + 2, keyword, n) != 0 &&
           text[pos + 2 + n] == '>';
}

// "ch" and three digits at text[pos]: the channel number (may be past 255:
// then it names no channel of the table).
BOOLEAN ChannelAt(const UCHAR* text, ULONG pos, ULONG end, PULONG channel) {
    // The form has a fixed width: "ch036" gives 36, while "ch36" followed by a blank is no
    // channel. All five characters must lie before `end`; `channel` is written only on success.
    if (pos > end || end - pos < 5) return FALSE;
    if (text[pos] != 'c' || text[pos + 1] != 'h') return FALSE;
    if (!IsDigit(text[pos + 2]) || !IsDigit(text[pos + 3]) || !IsDigit(text[pos + 4])) return FALSE;
    *channel = (ULONG)(text[pos + 2] - '0') * 100u + (ULONG)(text[pos + 3] - '0') * 10u + (ULONG)(text[pos + 4] - '0');
    return TRUE;
}

// One channel line's values into `values` (columns of the section).  FALSE
// when the block ends before all values are read.
BOOLEAN LoadChannelSetting(PADAPTER_BLOCK adapter, const UCHAR* text, PULONG position, ULONG end, UCHAR channel,
                           ULONG columns, CHAR* values, PUCHAR sarApplied) {
    // Works on a local position and hands it back through `position` on both outcomes: after
    // success it stands at the start of the next line, after a cut line at the block end.
    ULONG pos = *position;
    UCHAR sarLimit = 0;
    // With no adapter, or when the SAR lookup yields nothing for this channel, the limits are
    // taken from the file as they are.
    const BOOLEAN sar = adapter != NULL && SarGetSarTablePowerLimit(adapter, channel, &sarLimit);
    for (ULONG c = 0; c < columns; c++) {
        while (pos < end && (text[pos] == '\t' || text[pos] == ' ' || text[pos] == ',')) pos++;
        // Reached only while a column is still to be read. A line whose last value touches the
        // block end is complete and leaves the loop normally.
        if (pos >= end) {
            *position = pos;
            return FALSE;
        }
        if (text[pos] == 'x') {
            values[c] = PWRLIMIT_NO_LIMIT;
            pos++;
            continue;
        }
        // The position does not move here. After the LF is met, each remaining column comes back
        // to the same character and also reads 0, so the next channel's line is not consumed.
        if (text[pos] != '-' && !IsDigit(text[pos])) {
            values[c] = 0;   // the line has ended: the value reads 0
            continue;
        }
        BOOLEAN negative = FALSE;
        if (text[pos] == '-') {
            negative = TRUE;
            pos++;
        }
        ULONG number = 0;
        while (pos < end && IsDigit(text[pos])) {
            // Masking to 16 bits on each digit keeps a long digit string from overflowing and
            // leaves the low 8 bits as they would be without it, since 65,536 is a multiple of
            // 256.
            number = (number * 10u + (ULONG)(text[pos] - '0')) & 0xFFFFu;   // the value keeps 8 bits
            pos++;
        }
        // Only the low byte counts: "-5" becomes 0 - 5 = 0xFFFFFFFB, kept as 0xFB, which is -5
        // again. "300" is 0x12C and is kept as 0x2C, which is 44.
        CHAR value = (CHAR)(UCHAR)(negative ? (0u - number) : number);
        // Signed comparison: a negative limit in the file is never raised to the SAR cap.
        if (sar && (LONG)value > (LONG)sarLimit) {
            value = (CHAR)sarLimit;
            *sarApplied = 1;
        }
        values[c] = value;
    }
    *position = NextLine(text, pos, end);   // values beyond the columns are ignored
    return TRUE;
}

// ---- crypto ----------------------------------------------------------------------------
typedef struct _PWRLIMIT_CRYPTO {
    BCRYPT_ALG_HANDLE Aes;
    BCRYPT_ALG_HANDLE Sha1;
    // Lives inside KeyObject, so it has to be destroyed before that buffer is freed. Hash depends
    // on HashObject in the same way.
    BCRYPT_KEY_HANDLE Key;
    BCRYPT_HASH_HANDLE Hash;
    PUCHAR KeyObject;
    // Kept beside the pointer because the buffer is released with its size.
    ULONG KeyObjectLength;
    PUCHAR HashObject;
    ULONG HashObjectLength;
    // Equal to PWRLIMIT_DEFAULT_BLOCK_LENGTH once the set-up has passed that step. Buffers sized
    // by the constant rely on it.
    ULONG BlockLength;
} PWRLIMIT_CRYPTO;

// Accepts a half-built state: the record is zeroed when allocated, so a handle or buffer that was
// not reached is NULL and is passed over. The key and hash go first, then the providers, then the
// object buffers they worked in.
void FreeCryptoResources(PWRLIMIT_CRYPTO* crypto) {
    if (crypto == NULL) return;
    if (crypto->Key != NULL) (void)BCryptDestroyKey(crypto->Key);
    if (crypto->Hash != NULL) (void)BCryptDestroyHash(crypto->Hash);
    if (crypto->Aes != NULL) (void)BCryptCloseAlgorithmProvider(crypto->Aes, 0);
    if (crypto->Sha1 != NULL) (void)BCryptCloseAlgorithmProvider(crypto->Sha1, 0);
    if (crypto->KeyObject != NULL) FreeMemoryWithMetaData(crypto->KeyObject, crypto->KeyObjectLength);
    if (crypto->HashObject != NULL) FreeMemoryWithMetaData(crypto->HashObject, crypto->HashObjectLength);
    FreeMemoryWithMetaData(crypto, sizeof(*crypto));
}

ULONG ReadULongProperty(BCRYPT_HANDLE object, PCWSTR property, NTSTATUS* status) {
    ULONG value = 0, got = 0;
    *status = BCryptGetProperty(object, property, (PUCHAR)&value, sizeof(value), &got, 0);
    // A property of another size would leave `value` partly filled, so it counts as a failure even
    // though the call succeeded.
    if (NT_SUCCESS(*status) && got != sizeof(value)) *status = STATUS_UNSUCCESSFUL;
    return value;
}

// Opens both providers, hashes the file key with SHA-1 and makes the AES key
// of the digest's first 16 bytes.
NTSTATUS CreateSymmetricKey_SHA1_Hash(PADAPTER_BLOCK adapter, PWRLIMIT_CRYPTO* crypto, const UCHAR* fileKey) {
    // On an early return the handles and buffers made so far stay in `crypto`; the caller releases
    // them with FreeCryptoResources.
    NTSTATUS status = BCryptOpenAlgorithmProvider(&crypto->Aes, BCRYPT_AES_ALGORITHM, NULL, 0);
    if (!NT_SUCCESS(status)) return status;
    status = BCryptOpenAlgorithmProvider(&crypto->Sha1, BCRYPT_SHA1_ALGORITHM, NULL, 0);
    if (!NT_SUCCESS(status)) return status;
    // A status of its own, so that a failed block-length query falls back to the constant while
    // the two object-length queries below still end the set-up.
    NTSTATUS blockStatus = STATUS_SUCCESS;
    crypto->BlockLength = ReadULongProperty(crypto->Aes, BCRYPT_BLOCK_LENGTH, &blockStatus);
    if (!NT_SUCCESS(blockStatus) || crypto->BlockLength != PWRLIMIT_DEFAULT_BLOCK_LENGTH) {
        // Anything but the AES block would misread the file: take the known block.
        crypto->BlockLength = PWRLIMIT_DEFAULT_BLOCK_LENGTH;
    }
    crypto->KeyObjectLength = ReadULongProperty(crypto->Aes, BCRYPT_OBJECT_LENGTH, &status);
    if (!NT_SUCCESS(status)) return status;
    crypto->HashObjectLength = ReadULongProperty(crypto->Sha1, BCRYPT_OBJECT_LENGTH, &status);
    if (!NT_SUCCESS(status)) return status;
    // Refuses an empty object and one above 65,536 bytes before the length reported by the
    // provider is used for an allocation.
    if (crypto->KeyObjectLength == 0 || crypto->KeyObjectLength > 0x10000u || crypto->HashObjectLength == 0 ||
        crypto->HashObjectLength > 0x10000u) {
        return STATUS_UNSUCCESSFUL;
    }
    status = KQ_ALLOC(adapter, &crypto->KeyObject, crypto->KeyObjectLength, KQ_TAG_PWRLIMIT);
    if (!NT_SUCCESS(status)) {
        crypto->KeyObject = NULL;
        return status;
    }
    status = KQ_ALLOC(adapter, &crypto->HashObject, crypto->HashObjectLength, KQ_TAG_PWRLIMIT);
    if (!NT_SUCCESS(status)) {
        crypto->HashObject = NULL;
        return status;
    }
    status = BCryptCreateHash(crypto->Sha1, &crypto->Hash, crypto->HashObject, crypto->HashObjectLength, NULL, 0, 0);
    if (!NT_SUCCESS(status)) return status;
    // BCryptHashData takes a pointer to non-const data, hence the copy. It is wiped straight after
    // the call, before the status is looked at, so the failure path leaves no key bytes on the
    // stack either.
    UCHAR keyCopy[PWRLIMIT_KEY_CHARS];
    MemoryCopy(keyCopy, fileKey, sizeof(keyCopy));
    status = BCryptHashData(crypto->Hash, keyCopy, sizeof(keyCopy), 0);
    MemoryZero(keyCopy, sizeof(keyCopy));
    if (!NT_SUCCESS(status)) return status;
    UCHAR digest[20];
    status = BCryptFinishHash(crypto->Hash, digest, sizeof(digest), 0);
    if (NT_SUCCESS(status)) {
        // Passing 16 of the 20 digest bytes selects AES-128.
        status = BCryptGenerateSymmetricKey(crypto->Aes, &crypto->Key, crypto->KeyObject, crypto->KeyObjectLength,
                                            digest, 16, 0);
    }
    MemoryZero(digest, sizeof(digest));
    return status;
}

// The crypto state for one read; NULL on any failure (everything released).
PWRLIMIT_CRYPTO* DecryptDATfile(PADAPTER_BLOCK adapter, const UCHAR* fileKey) {
    PWRLIMIT_CRYPTO* crypto = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &crypto, sizeof(*crypto), KQ_TAG_PWRLIMIT)) || crypto == NULL) return NULL;
    // Must come before the set-up: FreeCryptoResources decides by NULL what there is to release.
    MemoryZero(crypto, sizeof(*crypto));
    NTSTATUS status = CreateSymmetricKey_SHA1_Hash(adapter, crypto, fileKey);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_INIT, "power-limit file: crypto provider failed 0x%08x", (unsigned)status);
        FreeCryptoResources(crypto);
        return NULL;
    }
    return crypto;
}

// Decrypts one block of `in` into `out`.
BOOLEAN ReadCryptoChunkSize(PWRLIMIT_CRYPTO* crypto, const UCHAR* in, PUCHAR out) {
    // No padding flag is given, so a whole block goes in and exactly a whole block must come out.
    // `out` needs room for BlockLength bytes.
    ULONG got = 0;
    NTSTATUS status = BCryptDecrypt(crypto->Key, const_cast<PUCHAR>(in), crypto->BlockLength, NULL, NULL, 0, out,
                                    crypto->BlockLength, &got, 0);
    if (!NT_SUCCESS(status) || got != crypto->BlockLength) {
        DBG_ERROR(DBG_COMP_INIT, "power-limit file: block does not decrypt 0x%08x", (unsigned)status);
        return FALSE;
    }
    return TRUE;
}

// ---- the file ----------------------------------------------------------------------------
typedef struct _PWRLIMIT_TEXT {
    NDIS_HANDLE File;
    // Tells TextRelease whether to unmap, as the file can be open without being mapped.
    UCHAR Mapped;
    PUCHAR Text;
    // Bytes allocated for Text, the terminating NUL included; needed again to free it.
    ULONG Capacity;
    // Characters in Text without the NUL, hence always below Capacity after a successful load.
    ULONG Length;
    UCHAR Encrypted;
} PWRLIMIT_TEXT;

// Usable at any stage of TextLoad, because it goes by what the record holds. The mapping is undone
// before the file is closed, and zeroing the record turns a second call into a no-op.
void TextRelease(PWRLIMIT_TEXT* t) {
    if (t->Text != NULL) FreeMemoryWithMetaData(t->Text, t->Capacity);
    if (t->File != NULL) {
        if (t->Mapped) NdisUnmapFile(t->File);
        NdisCloseFile(t->File);
    }
    MemoryZero(t, sizeof(*t));
}

// Opens, maps and reads the file into text.  On failure everything is released.
NTSTATUS TextLoad(PADAPTER_BLOCK adapter, PWRLIMIT_TEXT* t) {
    MemoryZero(t, sizeof(*t));
    NDIS_STRING name;
    RtlInitUnicodeString(&name, PWRLIMIT_FILE_NAME);
    NDIS_PHYSICAL_ADDRESS highest;
    // All bits set: no upper limit on the physical address of the memory NDIS reads the file into.
    highest.QuadPart = -1;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    UINT length = 0;
    NdisOpenFile(&status, &t->File, &length, &name, highest);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_WARN(DBG_COMP_INIT, "power-limit file kqxwl0.dat not opened 0x%08x", (unsigned)status);
        t->File = NULL;
        return status;
    }
    PVOID mapped = NULL;
    NdisMapFile(&status, &mapped, t->File);
    if (status != NDIS_STATUS_SUCCESS || mapped == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "power-limit file not mapped 0x%08x", (unsigned)status);
        TextRelease(t);
        return STATUS_UNSUCCESSFUL;
    }
    t->Mapped = 1;
    // Accepts 1 to 1,048,576 bytes. This also keeps the length + 1 below from overflowing.
    if (length == 0 || length > 0x100000u) {
        DBG_ERROR(DBG_COMP_INIT, "power-limit file of %u bytes refused", (unsigned)length);
        TextRelease(t);
        return STATUS_UNSUCCESSFUL;
    }
    // One byte more than the file for the NUL. Plain text needs all of it; decrypted text is
    // shorter, since the marker block is not stored.
    t->Capacity = length + 1u;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &t->Text, t->Capacity, KQ_TAG_PWRLIMIT))) {
        t->Text = NULL;
        TextRelease(t);
        return STATUS_UNSUCCESSFUL;
    }
    // Held on the stack for the one read only and wiped before the result is tested, so that both
    // outcomes pass the wipe.
    PWRLIMIT_FILE_SECRETS secrets;
    PwrLimitGetFileSecrets(adapter, &secrets);
    BOOLEAN ok = ReadExternalPowerTable(adapter, &secrets, t->Text, &t->Length, (const UCHAR*)mapped, length,
                                        PWRLIMIT_BYTES_TO_DROP, &t->Encrypted);
    MemoryZero(&secrets, sizeof(secrets));
    if (!ok) {
        DBG_ERROR(DBG_COMP_INIT, "power-limit file refused: it does not read as text");
        TextRelease(t);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Reads one string setting of up to `chars` ASCII characters into `out`;
// FALSE (out untouched) when it is missing or not exactly `chars` long.
BOOLEAN ReadSecretSetting(NDIS_HANDLE config, PCWSTR keywordText, PUCHAR out, ULONG chars) {
    NDIS_STRING keyword;
    RtlInitUnicodeString(&keyword, keywordText);
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisReadConfiguration(&status, &parameter, config, &keyword, NdisParameterString);
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL || parameter->ParameterType != NdisParameterString) {
        return FALSE;
    }
    const NDIS_STRING* s = &parameter->ParameterData.StringData;
    // Length counts bytes and leaves out a terminator, so a setting of N characters has to be
    // exactly 2 * N bytes long.
    if (s->Buffer == NULL || s->Length != chars * sizeof(WCHAR)) {
        DBG_WARN(DBG_COMP_INIT, "power-limit file setting of the wrong length, default taken");
        return FALSE;
    }
    // All characters are checked before the first is stored. Copying in the same loop would leave
    // a mixture of default and setting when a later character is refused.
    for (ULONG i = 0; i < chars; i++) {
        if (s->Buffer[i] < 0x20 || s->Buffer[i] > 0x7E) return FALSE;
    }
    for (ULONG i = 0; i < chars; i++) out[i] = (UCHAR)s->Buffer[i];
    return TRUE;
}

ULONG AdapterCountryAlpha(const ADAPTER_BLOCK* adapter) {
    return rlmDomainAlpha2ToU32(adapter->Registry.Working.CountryCode, 2);
}

}  // namespace

// ---- table -------------------------------------------------------------------------------
void rlmDomainInitTxPwrLimitData(PTX_PWR_LIMIT_TABLE table) {
    // Has to run before the parser, which looks up channels by the numbers set here and overwrites
    // only the values the file names. What the file leaves out keeps "no limit".
    for (ULONG i = 0; i < PWRLIMIT_CHANNELS; i++) {
        table->Entries[i].Channel = kChannels[i];
        MemoryFill(table->Entries[i].Values, sizeof(table->Entries[i].Values), (UCHAR)PWRLIMIT_NO_LIMIT);
    }
}

// A linear search. The index equals the channel's place in the fixed table order, which is also
// the order in which the commands go through the channels.
UCHAR rlmDomainTxPwrLimitGetChIdx(const TX_PWR_LIMIT_TABLE* table, UCHAR channel) {
    for (ULONG i = 0; i < PWRLIMIT_CHANNELS; i++) {
        if (table->Entries[i].Channel == channel) return (UCHAR)i;
    }
    return PWRLIMIT_NOT_FOUND;
}

// The first character lands in the lowest byte: "US" gives 0x55 | 0x53 << 8 = 0x5355, and "00"
// gives 0x3030. Characters after the fourth are ignored, and a shorter code has zero upper bytes,
// so "US" and "USA" differ.
ULONG rlmDomainAlpha2ToU32(const UCHAR* code, ULONG length) {
    ULONG key = 0;
    for (ULONG i = 0; i < length && i < 4; i++) key |= (ULONG)code[i] << (8 * i);
    return key;
}

// ---- text --------------------------------------------------------------------------------
UCHAR rlmDomainTxPwrLimitGetTableVersion(const UCHAR* text, ULONG length) {
    ULONG i = 0;
    while (i < length && text[i] != '<') i++;
    // Only the first '<' of the text is considered. "<Ver:01>" is 8 characters, so at least that
    // many must remain, which also covers the reads at i + 5 and i + 6 below.
    if (i >= length || length - i <= 7) return 0;   // no tag, or a '<' within the last 7 characters
    if (!At(text, i + 1, length, "Ver:")) return 0;
    return (text[i + 5] == '0' && text[i + 6] == '1') ? 1 : 0;
}

// A block is headed by a bracketed list such as "[US,CA]" and runs to the next '[' or the end of
// the text. The first list holding the key wins; the outputs are written only then.
BOOLEAN rlmDomainTxPwrLimitGetCountryRange(ULONG key, const UCHAR* text, ULONG length, PULONG blockStart,
                                           PULONG blockEnd) {
    ULONG pos = 0;
    while (pos < length) {
        if (text[pos] != '[') {
            pos++;
            continue;
        }
        pos++;
        BOOLEAN closed = FALSE;
        BOOLEAN match = FALSE;
        ULONG start = 0;
        while (pos < length && !closed) {
            ULONG codeStart = pos;
            while (pos < length && text[pos] != ',' && text[pos] != ']' && text[pos] != '[') pos++;
            if (pos >= length || text[pos] == '[') break;   // the list never closes
            ULONG codeLength = pos - codeStart;
            // An empty item is passed over. Blanks are not trimmed, so in "[US, CA]" the second
            // item starts with a space and does not match the key of "CA".
            if (!match && codeLength > 0 && rlmDomainAlpha2ToU32(text + codeStart, codeLength) == key) {
                match = TRUE;
                // Just behind the matching code. When it is not the last one, the block begins
                // with the rest of the list, which does no harm because the parser searches for a
                // '<' first.
                start = pos + 1;
            }
            closed = text[pos] == ']' ? TRUE : FALSE;
            pos++;
        }
        if (!closed) {
            DBG_WARN(DBG_COMP_INIT, "power-limit file: a country list runs past the end");
            return FALSE;
        }
        if (match) {
            ULONG end = start;
            while (end < length && text[end] != '[') end++;
            *blockStart = start;
            *blockEnd = end;
            return TRUE;
        }
    }
    return FALSE;
}

// One forward pass: each section is searched from where the one before it ended, so a section
// standing earlier than the set's order expects is reported missing. On failure the table may be
// partly filled and must not be used.
NTSTATUS rlmDomainTxPwrLimitParseBlock(PADAPTER_BLOCK adapter, const UCHAR* text, ULONG start, ULONG end,
                                       UCHAR keywordSet, PTX_PWR_LIMIT_TABLE table) {
    const PWRLIMIT_SECTION* sections = keywordSet == 1 ? kSet1 : kSet0;
    const ULONG count = keywordSet == 1 ? KQ_ARRAY_SIZE(kSet1) : KQ_ARRAY_SIZE(kSet0);
    UCHAR sarApplied = 0;
    UCHAR missing = 0;
    ULONG pos = start;
    for (ULONG s = 0; s < count; s++) {
        const char* keyword = sections[s].Keyword;
        const ULONG keywordLength = StrLen(keyword);
        ULONG open = 0;
        if (!FindTag(text, pos, end, keyword, &open)) {
            // Skipped, as the grammar allows; but a file that lost a section
            // (a damaged one) leaves those rates without any limit.
            DBG_WARN(DBG_COMP_INIT, "power-limit section %s not found: its rates have no limit", keyword);
            // Bit s stands for entry s of the keyword set, so "vht20" in set 1 is 0x10. `pos`
            // stays where it was, and the next section is searched from the same place.
            missing = (UCHAR)(missing | (1u << s));
            continue;
        }
        pos = NextLine(text, open, end);   // the rest of the opening line is ignored
        for (;;) {
            pos = SkipBlanks(text, pos, end);
            if (pos >= end) break;
            if (AtClosingTag(text, pos, end, keyword)) {
                pos += keywordLength + 3;
                break;
            }
            if (text[pos] == '<') {
                pos += keywordLength + 2;
                continue;
            }
            // A channel takes 5 characters and needs at least one more for its values. Fewer than
            // 6 before the end mean a truncated block, and the whole parse fails.
            if (end - pos < 6) {
                DBG_ERROR(DBG_COMP_INIT, "power-limit section %s: line cut by the block end", keyword);
                return STATUS_UNSUCCESSFUL;
            }
            ULONG channel = 0;
            UCHAR index = PWRLIMIT_NOT_FOUND;
            // The range is checked before the cast: "ch292" cut to 8 bits would be 36 and would
            // overwrite the limits of a real channel.
            if (ChannelAt(text, pos, end, &channel) && channel <= 0xFFu) {
                index = rlmDomainTxPwrLimitGetChIdx(table, (UCHAR)channel);
            }
            // A line without a channel, or with one that the table lacks, is not an error; the
            // parser moves on to the next line.
            if (index == PWRLIMIT_NOT_FOUND) {
                pos = NextLine(text, pos, end);
                continue;
            }
            // Past the "ch" and three digits. Each section owns a row of PWRLIMIT_COLUMNS values
            // within the channel's entry, whatever its own column count; if a channel is listed
            // twice, the later line wins.
            pos += 5;
            if (!LoadChannelSetting(adapter, text, &pos, end, (UCHAR)channel, sections[s].Columns,
                                    table->Entries[index].Values + s * PWRLIMIT_COLUMNS, &sarApplied)) {
                DBG_ERROR(DBG_COMP_INIT, "power-limit section %s: channel %u cut by the block end", keyword,
                          (unsigned)channel);
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    // The parser also works without an adapter, then with no SAR cap and no report. An early
    // return above leaves both fields as they were.
    if (adapter != NULL) {
        adapter->PwrLimit.SarApplied = sarApplied;
        adapter->PwrLimit.SectionsMissing = missing;
    }
    return STATUS_SUCCESS;
}

// ---- reading -------------------------------------------------------------------------------
void PwrLimitGetFileSecrets(PADAPTER_BLOCK adapter, PWRLIMIT_FILE_SECRETS* secrets) {
    // The defaults go in first, so each early return below, and each setting that is missing or
    // refused, still leaves a usable pair. The key and the marker are replaced independently.
    MemoryCopy(secrets->Key, PWRLIMIT_DEFAULT_KEY, PWRLIMIT_KEY_CHARS);
    MemoryCopy(secrets->Marker, PWRLIMIT_DEFAULT_MARKER, PWRLIMIT_MARKER_CHARS);
    if (adapter == NULL || adapter->MiniportAdapterHandle == NULL) return;
    NDIS_CONFIGURATION_OBJECT object;
    MemoryZero(&object, sizeof(object));
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = adapter->MiniportAdapterHandle;
    NDIS_HANDLE config = NULL;
    if (NdisOpenConfigurationEx(&object, &config) != NDIS_STATUS_SUCCESS) return;
    (void)ReadSecretSetting(config, KQ_WSTR("PwrLimitFileKey"), secrets->Key, PWRLIMIT_KEY_CHARS);
    (void)ReadSecretSetting(config, KQ_WSTR("PwrLimitFileMarker"), secrets->Marker, PWRLIMIT_MARKER_CHARS);
    NdisCloseConfiguration(config);
}

// Encrypted file layout: block 0 the marker (NUL-padded), then the text's
// blocks; of the decrypted text, trailing spaces go and the first 32 bytes
// are dropped.  A file whose first block is not the marker is plain text.
BOOLEAN ReadExternalPowerTable(PADAPTER_BLOCK adapter, const PWRLIMIT_FILE_SECRETS* secrets, PUCHAR text,
                               PULONG textLength, const UCHAR* file, ULONG fileLength, ULONG bytesToDrop,
                               PUCHAR encrypted) {
    *textLength = 0;
    *encrypted = 0;
    // The caller provides fileLength + 1 bytes in `text`. It is made an empty string here so that
    // a refusal leaves it terminated.
    text[0] = 0;
    // The first block must be decrypted to learn which kind of file this is, so a crypto provider
    // that fails refuses a plain-text file as well.
    PWRLIMIT_CRYPTO* crypto = DecryptDATfile(adapter, secrets->Key);
    if (crypto == NULL) return FALSE;
    const ULONG block = crypto->BlockLength;
    UCHAR first[PWRLIMIT_DEFAULT_BLOCK_LENGTH + 1];
    MemoryZero(first, sizeof(first));
    BOOLEAN isEncrypted = FALSE;
    // A file shorter than one block cannot carry the marker.
    if (fileLength >= block) {
        if (!ReadCryptoChunkSize(crypto, file, first)) {
            FreeCryptoResources(crypto);
            return FALSE;
        }
        ULONG n = 0;
        while (n < block && first[n] != 0) n++;
        // The decrypted string must have exactly the marker's length: a longer one that merely
        // starts with the marker makes the file plain text.
        isEncrypted = (n == PWRLIMIT_MARKER_CHARS && MemoryEqual(first, secrets->Marker, PWRLIMIT_MARKER_CHARS) != 0)
                          ? TRUE
                          : FALSE;
    }
    MemoryZero(first, sizeof(first));
    if (!isEncrypted) {
        MemoryCopy(text, file, fileLength);
        text[fileLength] = 0;
        *textLength = fileLength;
        FreeCryptoResources(crypto);
        return TRUE;
    }
    // Checked only once the file is known to be encrypted; plain text may have any length. It also
    // ensures that the loop below reads no block reaching past the end of the file.
    if (fileLength % block != 0) {
        DBG_ERROR(DBG_COMP_INIT, "encrypted power-limit file of %u bytes is not whole blocks", (unsigned)fileLength);
        FreeCryptoResources(crypto);
        return FALSE;
    }
    ULONG length = 0;
    // Starts at the second block, as the first held only the marker. The output therefore stays
    // one block behind the input and fits the buffer.
    for (ULONG offset = block; offset < fileLength; offset += block) {
        if (!ReadCryptoChunkSize(crypto, file + offset, text + length)) {
            MemoryZero(text, length + block);   // nothing of a failed decryption is used
            FreeCryptoResources(crypto);
            return FALSE;
        }
        length += block;
    }
    FreeCryptoResources(crypto);
    while (length > 0 && text[length - 1] == ' ') length--;
    // The trailing spaces are gone by now: 96 decrypted bytes with 4 spaces at the end count as
    // 92, and dropping 32 leaves 60. A text no longer than the drop becomes empty, which is still
    // a successful read.
    if (length <= bytesToDrop) {
        length = 0;
    } else {
        // Source and destination overlap. Copying upwards from the lowest index is right because
        // each byte is read before its place is overwritten.
        for (ULONG i = 0; i + bytesToDrop < length; i++) text[i] = text[i + bytesToDrop];
        length -= bytesToDrop;
    }
    text[length] = 0;
    *textLength = length;
    *encrypted = 1;
    return TRUE;
}

NTSTATUS rlmDomainGetTxPwrLimit(PADAPTER_BLOCK adapter, PUCHAR keywordSet, PTX_PWR_LIMIT_TABLE table) {
    PWRLIMIT_TEXT t;
    NTSTATUS status = TextLoad(adapter, &t);
    // Set before the status is tested, so that any failure from here on leaves the source reported
    // as none. It is raised only after the parse succeeded.
    adapter->PwrLimit.Source = PWRLIMIT_SOURCE_NONE;
    if (!NT_SUCCESS(status)) return status;
    *keywordSet = rlmDomainTxPwrLimitGetTableVersion(t.Text, t.Length);
    ULONG start = 0, end = 0;
    const UCHAR fallback[2] = {'0', '0'};
    // The "00" block is used when the adapter's country has no block of its own. An error is
    // raised only if both searches fail.
    if (!rlmDomainTxPwrLimitGetCountryRange(AdapterCountryAlpha(adapter), t.Text, t.Length, &start, &end) &&
        !rlmDomainTxPwrLimitGetCountryRange(rlmDomainAlpha2ToU32(fallback, 2), t.Text, t.Length, &start, &end)) {
        DBG_ERROR(DBG_COMP_INIT, "power-limit file has no block for %c%c nor 00",
                  adapter->Registry.Working.CountryCode[0], adapter->Registry.Working.CountryCode[1]);
        TextRelease(&t);
        return STATUS_UNSUCCESSFUL;
    }
    status = rlmDomainTxPwrLimitParseBlock(adapter, t.Text, start, end, *keywordSet, table);
    if (NT_SUCCESS(status)) {
        adapter->PwrLimit.Source = t.Encrypted ? PWRLIMIT_SOURCE_ENCRYPTED : PWRLIMIT_SOURCE_PLAIN;
    }
    TextRelease(&t);
    return status;
}

// ---- commands -----------------------------------------------------------------------------
void rlmDomainTxPwrLimitPerRateSetChValues(const TX_PWR_LIMIT_CHANNEL* entry, PUCHAR record) {
    // The table has rows of equal width, the record has none of the gaps: after the channel in
    // byte 0, cck takes bytes 1 to 4, ofdm 5 to 12, ht20 13 to 20, and the last value is byte 69.
    ULONG o = 0;
    record[o++] = entry->Channel;
    for (ULONG s = 0; s < PWRLIMIT_SECTIONS; s++) {
        for (ULONG c = 0; c < kSet1[s].Columns; c++) record[o++] = (UCHAR)entry->Values[s * PWRLIMIT_COLUMNS + c];
    }
}

void rlmDomainTxPwrLimitPerRateSetValues(const TX_PWR_LIMIT_TABLE* table, ULONG first, ULONG count, PUCHAR records) {
    // The second test stops at the end of the table, so that too large a count leaves the
    // remaining records untouched.
    for (ULONG k = 0; k < count && first + k < PWRLIMIT_CHANNELS; k++) {
        rlmDomainTxPwrLimitPerRateSetChValues(&table->Entries[first + k], records + k * PWRLIMIT_CMD_RECORD_BYTES);
    }
}

NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd(PADAPTER_BLOCK adapter, const TX_PWR_LIMIT_TABLE* table) {
    // Room for the largest command. The one buffer is reused for all of them, and each send passes
    // only the length it fills.
    const ULONG size = PWRLIMIT_CMD_HEADER_BYTES + PWRLIMIT_CMD_MAX_CHANNELS * PWRLIMIT_CMD_RECORD_BYTES;
    PUCHAR payload = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &payload, size, KQ_TAG_PWRLIMIT)) || payload == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "power-limit command: no memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Each row is the band number, its first table index and the index after its last. This
    // depends on the channel table listing the 2.4 GHz channels first.
    const ULONG bands[2][3] = {{1, 0, PWRLIMIT_CHANNELS_2G}, {2, PWRLIMIT_CHANNELS_2G, PWRLIMIT_CHANNELS}};
    UCHAR sent = 0;
    for (const ULONG* band : bands) {
        for (ULONG first = band[1]; first < band[2]; first += PWRLIMIT_CMD_MAX_CHANNELS) {
            // The last command of a band takes what is left: if 20 channels fit and a band has 45,
            // the counts are 20, 20 and 5.
            ULONG count = band[2] - first;
            if (count > PWRLIMIT_CMD_MAX_CHANNELS) count = PWRLIMIT_CMD_MAX_CHANNELS;
            // Clears what the previous command left, including the header bytes that are not set
            // below.
            MemoryZero(payload, size);
            payload[4] = (UCHAR)count;
            payload[5] = (UCHAR)band[0];
            // Marks the command that completes its band, so it is 1 once per band.
            payload[6] = (first + count == band[2]) ? 1 : 0;
            payload[8] = adapter->Registry.Working.CountryCode[0];
            payload[9] = adapter->Registry.Working.CountryCode[1];
            rlmDomainTxPwrLimitPerRateSetValues(table, first, count, payload + PWRLIMIT_CMD_HEADER_BYTES);
            NTSTATUS status = KqCmdSendSetQueryRequest(
                adapter->Ports[0], CMD_ID_SET_COUNTRY_POWER_LIMIT_PER_RATE, EXT_CID, 0, FW_CMD_SET, INIT_CMD_SET,
                payload, (USHORT)(PWRLIMIT_CMD_HEADER_BYTES + count * PWRLIMIT_CMD_RECORD_BYTES), NULL, 0, 0);
            // A failed command is traced and the rest still go out; the function returns success
            // all the same.
            if (!NT_SUCCESS(status)) {
                DBG_WARN(DBG_COMP_INIT, "power-limit command band %u at %u: 0x%08x", (unsigned)band[0],
                         (unsigned)first, (unsigned)status);
            }
            // Counts the commands issued, the failed ones included.
            sent++;
        }
    }
    FreeMemoryWithMetaData(payload, size);
    adapter->PwrLimit.CommandsSent = sent;
    return STATUS_SUCCESS;
}

NTSTATUS rlmDomainSendPwrLimitCmd5210_V2(PADAPTER_BLOCK adapter) {
    PTX_PWR_LIMIT_TABLE table = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &table, sizeof(*table), KQ_TAG_PWRLIMIT)) || table == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    rlmDomainInitTxPwrLimitData(table);
    UCHAR keywordSet = 0;
    // Cleared up front because the paths that fail early, or that find keyword set 0, do not write
    // them again.
    adapter->PwrLimit.CommandsSent = 0;
    adapter->PwrLimit.SectionsMissing = 0;
    NTSTATUS status = rlmDomainGetTxPwrLimit(adapter, &keywordSet, table);
    adapter->PwrLimit.LastStatus = status;
    adapter->PwrLimit.KeywordSet = keywordSet;
    if (NT_SUCCESS(status)) {
        // Only set 1 has the section layout the command record is built from.
        if (keywordSet == 1) {
            (void)rlmDomainSendTxPwrLimitPerRateCmd(adapter, table);
        } else {
            DBG_INFO(DBG_COMP_INIT, "power-limit file of keyword set 0: no command");
        }
        // Kept after every successful parse, also for keyword set 0, for which nothing was sent.
        // After a failure the copy of the earlier table stays.
        MemoryCopy(adapter->PwrLimit.Last, table->Entries, sizeof(adapter->PwrLimit.Last));
    }
    FreeMemoryWithMetaData(table, sizeof(*table));
    return status;
}

NTSTATUS KqCmdSendPwrLimitChip(PADAPTER_BLOCK adapter) { return rlmDomainSendPwrLimitCmd5210_V2(adapter); }

// ---- one line for the private control device ------------------------------------------
namespace {

// Copies text[from, up to the LF or `end`) into out (size bytes, NUL-terminated).
void CopyLine(const UCHAR* text, ULONG from, ULONG end, PUCHAR out, ULONG size) {
    ULONG n = 0;
    // The n + 1 keeps the last byte for the NUL, so `size` must be at least 1. A longer line is
    // cut.
    while (from + n < end && text[from + n] != '\n' && n + 1 < size) {
        out[n] = text[from + n];
        n++;
    }
    // Removes the CR of a CR LF line end.
    if (n > 0 && out[n - 1] == '\r') n--;
    out[n] = 0;
}

// The line of `channel` from `pos` on, before a "</" line or `end`.
BOOLEAN SearchChString(const UCHAR* text, ULONG pos, ULONG end, UCHAR channel, PULONG found) {
    while (pos < end) {
        pos = SkipBlanks(text, pos, end);
        if (pos >= end) return FALSE;
        // Any closing tag ends the search, whatever its keyword, so a channel line of a later
        // section is not taken for one of this section.
        if (text[pos] == '<' && pos + 1 < end && text[pos + 1] == '/') return FALSE;
        ULONG number = 0;
        if (ChannelAt(text, pos, end, &number) && number == channel) {
            *found = pos;
            return TRUE;
        }
        pos = NextLine(text, pos, end);
    }
    return FALSE;
}

}  // namespace

// record200 works both ways: it brings the section keyword in and takes that section's opening
// line out. The file is opened and read anew on every call.
NTSTATUS rlmDomainGetTxPwrLimitFString(PADAPTER_BLOCK adapter, USHORT country, UCHAR channel, PUCHAR record200,
                                       PUCHAR text, ULONG textSize) {
    if (adapter == NULL || record200 == NULL || text == NULL || textSize == 0) return STATUS_INVALID_PARAMETER;
    text[0] = 0;
    // The keyword the caller put in the buffer, bounded by it.
    char keyword[PWRLIMIT_FSTRING_BYTES];
    ULONG k = 0;
    // Stops at the NUL or one short of the buffer size, so a caller's buffer without a terminator
    // is not read beyond PWRLIMIT_FSTRING_BYTES.
    while (k + 1 < PWRLIMIT_FSTRING_BYTES && record200[k] != 0) {
        keyword[k] = (char)record200[k];
        k++;
    }
    keyword[k] = 0;
    // An empty keyword names no section; it is refused before the file is opened.
    if (k == 0) return STATUS_UNSUCCESSFUL;
    PWRLIMIT_TEXT t;
    NTSTATUS status = TextLoad(adapter, &t);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_UNSUCCESSFUL;
    // The first letter is in the high byte: 0x5553 gives 'U', 'S'. The key is then built from
    // these two in file order.
    const UCHAR code[2] = {(UCHAR)(country >> 8), (UCHAR)country};
    ULONG start = 0, end = 0, open = 0, line = 0;
    // The order of the three conditions matters: the tag search uses the block bounds that the
    // country search sets. There is no fallback to the "00" block here.
    if (rlmDomainTxPwrLimitGetTableVersion(t.Text, t.Length) == 1 &&
        rlmDomainTxPwrLimitGetCountryRange(rlmDomainAlpha2ToU32(code, 2), t.Text, t.Length, &start, &end) &&
        FindTag(t.Text, start, end, keyword, &open)) {
        // Overwrites the caller's keyword, which is why it was copied first. This line is returned
        // even when the channel is then not found and the status says failure.
        CopyLine(t.Text, open, end, record200, PWRLIMIT_FSTRING_BYTES);
        if (SearchChString(t.Text, NextLine(t.Text, open, end), end, channel, &line)) {
            CopyLine(t.Text, line, end, text, textSize < PWRLIMIT_FSTRING_BYTES ? textSize : PWRLIMIT_FSTRING_BYTES);
            status = STATUS_SUCCESS;
        }
    }
    TextRelease(&t);
    return status;
}
