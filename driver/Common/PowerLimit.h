// Transmit power limits from the platform's power-limit file "kqxwl0.dat":
// reading it (plain, or encrypted with AES under a key hashed from the
// driver's file key), the per-country blocks and per-section channel lines,
// and the per-rate power-limit commands to the firmware.  Passive level, in
// the caller's thread; nothing persists between two downloads.
//
// File key and marker: the tool that encrypts power-limit files uses an
// 8-character key and a 16-character marker that the first decrypted block
// must hold.  Both are settings of the driver ("PwrLimitFileKey",
// "PwrLimitFileMarker"); the defaults below are OUR OWN values for the
// simulated platform, not those of any vendor tool.
#pragma once

#include "Common/KqBase.h"

#define PWRLIMIT_FILE_NAME KQ_WSTR("kqxwl0.dat")
#define PWRLIMIT_KEY_CHARS 8u
#define PWRLIMIT_MARKER_CHARS 16u
#define PWRLIMIT_DEFAULT_KEY "KqSimKy1"               // ours, for the simulation
#define PWRLIMIT_DEFAULT_MARKER "KQSIM-PWRLIMIT01"    // ours, for the simulation
#define PWRLIMIT_BYTES_TO_DROP 32u
#define PWRLIMIT_DEFAULT_BLOCK_LENGTH 16u
#define KQ_TAG_PWRLIMIT KQ_POOL_TAG('Q', 'K', '9', '4')

#define PWRLIMIT_CHANNELS 59u
#define PWRLIMIT_CHANNELS_2G 14u
#define PWRLIMIT_SECTIONS 8u
#define PWRLIMIT_COLUMNS 10u
#define PWRLIMIT_NO_LIMIT 63
#define PWRLIMIT_NOT_FOUND 0xFFu

// Per-rate power-limit command: a 44-byte header and 70 bytes per channel,
// at most 16 channels per command.
#define PWRLIMIT_CMD_HEADER_BYTES 44u
#define PWRLIMIT_CMD_RECORD_BYTES 70u
#define PWRLIMIT_CMD_MAX_CHANNELS 16u
#define PWRLIMIT_FSTRING_BYTES 200u
#define CMD_ID_SET_COUNTRY_POWER_LIMIT_PER_RATE 0x5D

typedef struct _TX_PWR_LIMIT_CHANNEL {
    UCHAR Channel;
    CHAR Values[PWRLIMIT_SECTIONS * PWRLIMIT_COLUMNS];   // section s, column c at s * 10 + c
} TX_PWR_LIMIT_CHANNEL;

typedef struct _TX_PWR_LIMIT_TABLE {
    TX_PWR_LIMIT_CHANNEL Entries[PWRLIMIT_CHANNELS];
} TX_PWR_LIMIT_TABLE, *PTX_PWR_LIMIT_TABLE;

// The file key and marker the adapter uses (settings, else the defaults).
typedef struct _PWRLIMIT_FILE_SECRETS {
    UCHAR Key[PWRLIMIT_KEY_CHARS];
    UCHAR Marker[PWRLIMIT_MARKER_CHARS];
} PWRLIMIT_FILE_SECRETS;

// What the last download did, for reporting (kqsim info, the private device).
#define PWRLIMIT_SOURCE_NONE 0u
#define PWRLIMIT_SOURCE_PLAIN 1u
#define PWRLIMIT_SOURCE_ENCRYPTED 2u
typedef struct _PWRLIMIT_STATE {
    NTSTATUS LastStatus;     // of the last read
    UCHAR Source;            // PWRLIMIT_SOURCE_*
    UCHAR KeywordSet;        // 0 or 1
    UCHAR CommandsSent;
    UCHAR SarApplied;        // a SAR limit lowered at least one value
    UCHAR SectionsMissing;   // bit s: section s of the keyword set was not in the block (its rates unlimited)
    TX_PWR_LIMIT_CHANNEL Last[PWRLIMIT_CHANNELS];   // the table last sent (63: no limit)
} PWRLIMIT_STATE;

// Fills the empty table: the 59 channels in order, every value 63.
void rlmDomainInitTxPwrLimitData(PTX_PWR_LIMIT_TABLE table);
// Index of `channel` in the table, or PWRLIMIT_NOT_FOUND.
UCHAR rlmDomainTxPwrLimitGetChIdx(const TX_PWR_LIMIT_TABLE* table, UCHAR channel);
// Key of a country code of up to 4 characters: the first in the lowest byte.
ULONG rlmDomainAlpha2ToU32(const UCHAR* code, ULONG length);

// ---- the text ---------------------------------------------------------------------
// 1 when the first '<' starts "<Ver:01", else 0.
UCHAR rlmDomainTxPwrLimitGetTableVersion(const UCHAR* text, ULONG length);
// The block of `key`: from after its ',' or ']' to the next '[' (or the end).
// FALSE when no complete list holds it.
BOOLEAN rlmDomainTxPwrLimitGetCountryRange(ULONG key, const UCHAR* text, ULONG length, PULONG blockStart,
                                           PULONG blockEnd);
// Parses the sections of `keywordSet` in block [start, end) into `table`,
// each value capped by the adapter's SAR limit of its channel (adapter may be
// NULL: no SAR).  STATUS_UNSUCCESSFUL on a malformed line at the block end.
NTSTATUS rlmDomainTxPwrLimitParseBlock(PADAPTER_BLOCK adapter, const UCHAR* text, ULONG start, ULONG end,
                                       UCHAR keywordSet, PTX_PWR_LIMIT_TABLE table);

// ---- reading the file ------------------------------------------------------------
// The adapter's file key and marker.
void PwrLimitGetFileSecrets(PADAPTER_BLOCK adapter, PWRLIMIT_FILE_SECRETS* secrets);
// Turns the mapped file into text: `text` (capacity >= fileLength + 1) gets
// the plain text, NUL-terminated, and *textLength its length.  FALSE when the
// crypto provider fails, a block does not decrypt, or an encrypted file is
// not a whole number of blocks; then nothing of the file is kept.
BOOLEAN ReadExternalPowerTable(PADAPTER_BLOCK adapter, const PWRLIMIT_FILE_SECRETS* secrets, PUCHAR text,
                               PULONG textLength, const UCHAR* file, ULONG fileLength, ULONG bytesToDrop,
                               PUCHAR encrypted);

// Reads and parses "kqxwl0.dat" for the adapter's country.
KQ_NODISCARD NTSTATUS rlmDomainGetTxPwrLimit(PADAPTER_BLOCK adapter, PUCHAR keywordSet, PTX_PWR_LIMIT_TABLE table);
// Lays out the records of table entries [first, first + count) after the header.
void rlmDomainTxPwrLimitPerRateSetValues(const TX_PWR_LIMIT_TABLE* table, ULONG first, ULONG count, PUCHAR records);
void rlmDomainTxPwrLimitPerRateSetChValues(const TX_PWR_LIMIT_CHANNEL* entry, PUCHAR record);
NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd(PADAPTER_BLOCK adapter, const TX_PWR_LIMIT_TABLE* table);
// Builds, reads and sends; returns the status of the read (a keyword-set-0
// file sends nothing).
KQ_NODISCARD NTSTATUS rlmDomainSendPwrLimitCmd5210_V2(PADAPTER_BLOCK adapter);
// The command layer's entry (KqCmdSendPwrLimit).
NTSTATUS KqCmdSendPwrLimitChip(PADAPTER_BLOCK adapter);

// For the private control device: `country` is a two-letter key (first
// letter in the high byte), `record200` holds the section keyword and gets
// that section's opening line, `text` the line of `channel`.  Both buffers
// get at most 199 characters and a NUL.
KQ_NODISCARD NTSTATUS rlmDomainGetTxPwrLimitFString(PADAPTER_BLOCK adapter, USHORT country, UCHAR channel,
                                                    PUCHAR record200, PUCHAR text, ULONG textSize);
