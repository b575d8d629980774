// The KQ5210's cipher engine: the key table the driver fills with the key
// command, and the encryption and decryption the hardware does on frames
// between the rings and the air.
//
// Key command (CMD_ID_ADD_REMOVE_KEY 0x07, 64 bytes after the 64-byte
// header): 0 add (1) / remove (0), 1 pairwise, 4 address (6), 10 BSS index,
// 11 cipher (1 WEP-40, 5 WEP-104, 2 TKIP, 4 CCMP, 6 BIP, 0 none), 12 key
// index, 13 key length (TKIP: key + 16), 14 WLAN index, 16 key (TKIP: the
// transmit MIC key at 32, the receive MIC key at 40).  Keys (index 0..3; a
// BIP key, the IGTK, 4 or 5) are kept per
// (WLAN index, key index); a removal clears that entry.  A pairwise add is
// answered with EVENT_ID_ADD_PKEY_DONE (0x24: BSS index) carrying the
// command's sequence number.  The default key id (CMD_ID_DEFAULT_KEY_ID
// 0x08: BSS index, key index, WLAN index) is kept per WLAN index.  A
// malformed command is logged and ignored.
//
// Transmit: EncryptForAir(frame, WLAN index, key index) returns the frame as
// sent (protected bit set, security header, encrypted body, MIC/ICV; the
// key's packet number counts up from 1).  Attach makes this the chip's data
// transmit cipher: a protected frame from TX ring 0 or 1 is sent with the
// key of its descriptor's WLAN index (TxKeyIndex: the default key id named
// for that WLAN index when a key is installed there, else its lowest key
// index); with no key for it the frame is not sent.  Receive: DecryptFromAir(frame,
// meta) finds the key of a protected data frame (a unicast frame: the
// pairwise key of its transmitter, else a WEP key of its key id; a
// group-addressed one: the group key of its key id), returns the frame with the security header and trailer
// removed (the header as heard, its protected bit still set), and writes what the receive
// descriptor reports into `meta`: security mode (the firmware cipher),
// key index, the packet number (group 1), the WLAN index, and the ICV error
// (DW2 bit 20; a CCMP MIC that fails counts as one), TKIP MIC error (bit 21)
// and, with no key for the frame, decryption problem 1 (bits 18-19) with
// the frame left as it came.  ReceiveWrapper() puts this in front of the
// scan engine's receive from the air.
//
// Management frames: a robust unicast one (disassociation, deauthentication,
// action) the driver sends with the protected bit
// set is encrypted with CCMP under the pairwise key of its receiver (a
// packet number shared with the data frames); a protected unicast one from
// the air is decrypted with the pairwise key of its transmitter, the header
// kept as heard.
//
// BIP: a group-addressed disassociation, deauthentication or robust action
// frame that ends in a management MIC element is checked under the BIP key
// of the element's key id: verified, the descriptor reports security mode 6
// (BIP), key index (key id & 3), the element's IPN as packet number (group
// 1) and the key's WLAN index; a MIC that fails sets the ICV error, a key id
// without key decryption problem 1.  The frame goes up whole, element
// included; one without the element goes up as heard (security mode 0).
// Replays are the driver's to refuse.
//
// Threads: commands arrive on the chip model's thread, frames on the
// sender's; one lock guards the table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/Medium.h"
#include "sim/chip/Kq5210Model.h"

namespace sim {

class Kq5210Cipher {
public:
    static constexpr uint8_t kCmdAddRemoveKey = 0x07;
    static constexpr uint8_t kCmdDefaultKeyId = 0x08;
    static constexpr uint8_t kEventAddKeyDone = 0x24;
    static constexpr uint8_t kCipherWep40 = 1, kCipherTkip = 2, kCipherCcmp = 4, kCipherWep104 = 5, kCipherBip = 6;

    struct Key {
        uint8_t wlanIndex = 0;
        uint8_t keyIndex = 0;
        uint8_t bssIndex = 0;
        uint8_t cipher = 0;          // firmware cipher number
        bool pairwise = false;
        std::array<uint8_t, 6> address{};
        std::vector<uint8_t> key;    // 5, 13 or 16 bytes
        std::array<uint8_t, 8> txMic{}, rxMic{};
        uint64_t txPn = 0;           // last packet number sent
        // Pairwise CCMP: the last packet number received per TID (16: non-QoS).
        std::array<uint64_t, 17> rxPn{};
    };

    // Hooks the key commands onto the chip's command ring and becomes the
    // chip's data transmit cipher.  The engine must outlive the chip's thread.
    void Attach(Kq5210& chip);
    // The key index a protected frame of `wlanIndex` is sent with (nothing: no key).
    std::optional<uint8_t> TxKeyIndex(uint8_t wlanIndex);
    // The data transmit cipher: encrypts `frame` in place; false without a key.
    bool EncryptDataFrame(std::vector<uint8_t>& frame, uint8_t wlanIndex);
    // One command buffer (header included); false when it is not a key command.
    bool OnCommand(Kq5210& chip, const std::vector<uint8_t>& buffer);

    std::optional<Key> Find(uint8_t wlanIndex, uint8_t keyIndex);
    std::vector<Key> Keys();
    std::optional<uint8_t> DefaultKeyIndex(uint8_t wlanIndex);
    // Every key command payload (64 bytes) in arrival order, as sent.
    std::vector<std::vector<uint8_t>> KeyCommands();
    std::vector<std::string> Log();
    // Between the cycles of a long run: forgets the key commands and the log
    // (the keys in place stay).
    void ForgetHistory();

    // The frame as sent with the key (WLAN index, key index); nothing when
    // that key is not installed or the frame is not a data frame.
    std::optional<std::vector<uint8_t>> EncryptForAir(const std::vector<uint8_t>& frame, uint8_t wlanIndex,
                                                      uint8_t keyIndex);
    // See above; an unprotected frame passes unchanged.
    // A unicast CCMP frame whose packet number is not above the last one of
    // its TID under that key is a replay: empty comes back (nothing goes to
    // the driver).
    std::vector<uint8_t> DecryptFromAir(const std::vector<uint8_t>& frame, RxMeta* meta);
    uint64_t ReplaysDropped();
    using FrameWrapper = std::function<std::vector<uint8_t>(const air::RxFrame& rx, const RxMeta& meta)>;
    // A receive wrapper for Kq5210Scan::SetFrameWrapper that decrypts before
    // `next` (default: Kq5210::BuildRxFrame) builds the buffer.
    FrameWrapper ReceiveWrapper(FrameWrapper next = nullptr);

    // Protected management frames (unicast, CCMP with the pairwise key of
    // the receiver on transmit, of the transmitter on receive).
    bool EncryptMgmtFrame(std::vector<uint8_t>& frame);
    std::vector<uint8_t> DecryptMgmtFromAir(const std::vector<uint8_t>& frame, RxMeta* meta);

private:
    void CheckBipFromAir(const std::vector<uint8_t>& frame, RxMeta* meta);
    const Key* FindLocked(uint8_t wlanIndex, uint8_t keyIndex) const;
    std::optional<uint8_t> TxKeyIndexLocked(uint8_t wlanIndex) const;
    void AddLogLocked(const std::string& line);
    std::mutex mu_;
    std::map<std::pair<uint8_t, uint8_t>, Key> keys_;   // (WLAN index, key index)
    uint64_t replaysDropped_ = 0;
    std::map<uint8_t, uint8_t> defaultKey_;
    std::vector<std::vector<uint8_t>> commands_;
    std::vector<std::string> log_;
};

}  // namespace sim
