// The chip's cipher engine (see Kq5210Cipher.h).
#include "sim/chip/Kq5210Cipher.h"

#include <algorithm>
#include <cstdio>

#include "sim/crypto/Bip.h"
#include "sim/crypto/Ccmp.h"
#include "sim/crypto/Tkip.h"
#include "sim/crypto/Wep.h"

namespace sim {
namespace {

// Turns key commands from the command ring into a key table, then uses that table to encrypt
// frames on their way to the air and decrypt those coming back. Transmit looks a key up by WLAN
// index and key index and advances its packet number; receive has only the frame to go on, so it
// searches by address and key id. Receive reports its result through the metadata and hands back
// the frame as heard when it can't decrypt it. One mutex guards the table, the counters and the
// logs; it isn't recursive, so methods ending in Locked expect the caller to hold it.
constexpr size_t kHeader = 64;
constexpr size_t kKeyPayload = 64;
constexpr uint32_t kDw2DecryptNoKey = 1u << 18;
constexpr uint32_t kDw2IcvError = 1u << 20;
constexpr uint32_t kDw2TkipMicError = 1u << 21;

// The layout of a data frame's MAC header.
struct DataHeader {
    size_t length = 0;
    uint8_t priority = 0;
    const uint8_t* a1 = nullptr;
    const uint8_t* a2 = nullptr;
    const uint8_t* da = nullptr;
    const uint8_t* sa = nullptr;
};

// Accepts data frames only (type bits equal to 2) and leaves `h` untouched on failure. The length
// is 24 bytes, 30 with both DS bits set, plus 2 for QoS: first bytes 0x88 0x01 give a 26-byte
// header whose priority is the low four bits of byte 24.
bool ParseDataHeader(const std::vector<uint8_t>& f, DataHeader* h) {
    if (f.size() < 24 || ((f[0] >> 2) & 3) != 2) return false;
    bool toDs = f[1] & 1, fromDs = f[1] & 2;
    size_t len = (toDs && fromDs) ? 30 : 24;
    bool qos = (f[0] & 0x80) != 0;
    if (qos) len += 2;
    if (f.size() < len) return false;
    h->length = len;
    h->priority = qos ? (uint8_t)(f[len - 2] & 0x0F) : 0;
    h->a1 = &f[4];
    h->a2 = &f[10];
    h->da = toDs ? &f[16] : &f[4];
    h->sa = fromDs ? ((toDs) ? &f[24] : &f[16]) : &f[10];
    return true;
}

// `a` must have six readable bytes; callers check for a full 24-byte header first.
bool Same(const uint8_t* a, const std::array<uint8_t, 6>& b) { return std::equal(b.begin(), b.end(), a); }

// Action categories sent without protection (public, HT, unprotected WNM,
// self-protected, unprotected DMG, vendor-specific); all others are robust.
bool RobustAction(uint8_t category) {
    switch (category) {
    case 4: case 7: case 11: case 15: case 20: case 127: return false;
    default: return true;
    }
}

// A group-addressed disassociation, deauthentication or robust action frame.
bool GroupRobustMgmt(const std::vector<uint8_t>& f) {
    if (f.size() < 24 || (f[0] & 0x0C) != 0 || (f[4] & 1) == 0) return false;
    const uint8_t sub = (uint8_t)(f[0] >> 4);
    if (sub == 10 || sub == 12) return true;
    return sub == 13 && f.size() > 24 && RobustAction(f[24]);
}

}  // namespace

void Kq5210Cipher::Attach(Kq5210& chip) {
    // The hooks capture this engine by pointer, so it must stay in place for as long as the chip
    // can call them. Only ring 3 carries commands.
    chip.AddCommandHook([this](Kq5210& c, const Kq5210::TxRecord& rec) {
        if (rec.ring == 3) (void)OnCommand(c, rec.bytes);
    });
    chip.SetDataTxCipher([this](std::vector<uint8_t>& frame, const Kq5210::DataTxInfo& info) {
        return EncryptDataFrame(frame, info.wlanIndex);
    });
    chip.SetMgmtTxCipher([this](std::vector<uint8_t>& frame) { return EncryptMgmtFrame(frame); });
}

// Changes `frame` only on success; on false it is still the plain frame the caller passed in.
bool Kq5210Cipher::EncryptMgmtFrame(std::vector<uint8_t>& frame) {
    // A unicast management frame: CCMP with the pairwise key of its receiver.
    if (frame.size() < 24 || (frame[4] & 1) != 0) return false;
    const crypto::Bytes header(frame.begin(), frame.begin() + 24);
    const crypto::Bytes plain(frame.begin() + 24, frame.end());
    crypto::Bytes body;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [slot, k] : keys_) {
            if (!k.pairwise || k.cipher != kCipherCcmp || !Same(frame.data() + 4, k.address)) continue;
            // The counter goes up under the lock, and data frames under the same key draw from it
            // too, so no packet number is used twice with one key.
            body = crypto::CcmpEncrypt(k.key.data(), header, ++k.txPn, k.keyIndex, plain);
            break;
        }
    }
    if (body.empty()) return false;
    frame.resize(24);
    frame.insert(frame.end(), body.begin(), body.end());
    return true;
}

std::vector<uint8_t> Kq5210Cipher::DecryptMgmtFromAir(const std::vector<uint8_t>& frame, RxMeta* meta) {
    // Unicast only: group management frames carry BIP, not encryption.
    if (frame.size() < 24 + 16 || (frame[4] & 1) != 0) return frame;
    const crypto::Bytes header(frame.begin(), frame.begin() + 24);
    const crypto::Bytes body(frame.begin() + 24, frame.end());
    Key k;
    {
        std::lock_guard<std::mutex> g(mu_);
        const Key* found = nullptr;
        for (auto& [slot, key] : keys_) {
            if (key.pairwise && key.cipher == kCipherCcmp && Same(frame.data() + 10, key.address)) found = &key;
        }
        if (found == nullptr) {
            meta->dw2 |= kDw2DecryptNoKey;
            return frame;
        }
        // A copy lets the decryption run without the lock, while a key command may erase or
        // replace the entry.
        k = *found;
    }
    auto r = crypto::CcmpDecrypt(k.key.data(), header, body);
    if (!r) {
        meta->dw2 |= kDw2IcvError;
        return frame;
    }
    // The metadata is filled in only after the MIC has verified, so a failed frame carries just
    // its error bit.
    meta->keyIndex = k.keyIndex;
    meta->secMode = k.cipher;
    meta->wlanIndex = k.wlanIndex;
    meta->hasPn = true;
    meta->pn = r->pn;
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), r->plain.begin(), r->plain.end());
    return out;
}

// A default key id may name a slot that holds no key, so it counts only if the key is installed.
// With default 2 missing and keys 0 and 1 present, the ordered map yields 0.
std::optional<uint8_t> Kq5210Cipher::TxKeyIndexLocked(uint8_t wlanIndex) const {
    auto d = defaultKey_.find(wlanIndex);
    if (d != defaultKey_.end() && FindLocked(wlanIndex, d->second) != nullptr) return d->second;
    for (auto it = keys_.lower_bound({wlanIndex, 0}); it != keys_.end() && it->first.first == wlanIndex; ++it) {
        if (it->second.cipher != kCipherBip) return it->first.second;   // the IGTK protects no data
    }
    return std::nullopt;
}

std::optional<uint8_t> Kq5210Cipher::TxKeyIndex(uint8_t wlanIndex) {
    std::lock_guard<std::mutex> g(mu_);
    return TxKeyIndexLocked(wlanIndex);
}

// The lock is released between choosing the key and using it. If the key is removed in between,
// EncryptForAir finds nothing and the frame stays unchanged.
bool Kq5210Cipher::EncryptDataFrame(std::vector<uint8_t>& frame, uint8_t wlanIndex) {
    std::optional<uint8_t> keyIndex = TxKeyIndex(wlanIndex);
    if (!keyIndex) return false;
    std::optional<std::vector<uint8_t>> sent = EncryptForAir(frame, wlanIndex, *keyIndex);
    if (!sent) return false;
    frame = std::move(*sent);
    return true;
}

void Kq5210Cipher::AddLogLocked(const std::string& line) { log_.push_back(line); }

// Returns true for any command this engine recognizes, even one it refuses; false means the buffer
// is not a key command. The length in the first two bytes must match the buffer exactly.
bool Kq5210Cipher::OnCommand(Kq5210& chip, const std::vector<uint8_t>& b) {
    if (b.size() < kHeader || (size_t)(b[0] | (b[1] << 8)) != b.size() || (b[0x22] | (b[0x23] << 8)) != 0x8000) {
        return false;
    }
    const uint8_t id = b[0x24], seq = b[0x27];
    const uint8_t* p = b.data() + kHeader;
    const size_t n = b.size() - kHeader;
    if (id == kCmdDefaultKeyId) {
        std::lock_guard<std::mutex> g(mu_);
        if (n < 4) {
            AddLogLocked("default key id: short payload");
            return true;
        }
        defaultKey_[p[2]] = p[1];
        return true;
    }
    if (id != kCmdAddRemoveKey) return false;
    bool answer = false;
    uint8_t bss = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (n < kKeyPayload) {
            AddLogLocked("key command: short payload");
            return true;
        }
        // Recorded before any check of its contents, so KeyCommands also shows removals and
        // refused adds. Bytes past the first 64 are not kept.
        commands_.emplace_back(p, p + kKeyPayload);
        Key k;
        bool add = p[0] == 1;
        k.pairwise = p[1] == 1;
        std::copy(p + 4, p + 10, k.address.begin());
        k.bssIndex = bss = p[10];
        k.cipher = p[11];
        k.keyIndex = p[12];
        uint8_t length = p[13];
        k.wlanIndex = p[14];
        auto slot = std::make_pair(k.wlanIndex, k.keyIndex);
        // Any value but 1 in the first byte removes. Only the WLAN index and key index pick the
        // entry; address and cipher play no part. Removing an empty slot does nothing, and no
        // event follows.
        if (!add) {
            keys_.erase(slot);
            return true;
        }
        // Zero stands for a refused combination. TKIP announces 32 bytes, but only 16 are the
        // cipher key; the other 16 are the two MIC keys copied below.
        size_t keyBytes = 0;
        switch (k.cipher) {
        case kCipherWep40: keyBytes = length == 5 ? 5 : 0; break;
        case kCipherWep104: keyBytes = length == 13 ? 13 : 0; break;
        case kCipherTkip: keyBytes = length == 32 ? 16 : 0; break;
        case kCipherCcmp:
        case kCipherBip: keyBytes = length == 16 ? 16 : 0; break;
        default: break;
        }
        // The IGTK goes in under its own key id (4 or 5).
        const uint8_t lastIndex = k.cipher == kCipherBip ? 5 : 3;
        if (keyBytes == 0 || k.keyIndex > lastIndex || (k.cipher == kCipherBip && k.keyIndex < 4)) {
            char line[96];
            std::snprintf(line, sizeof line, "key command: cipher %u, length %u, key index %u refused", k.cipher,
                          length, k.keyIndex);
            AddLogLocked(line);
            // A refused add also empties its slot, so a key installed there earlier is no longer
            // used.
            keys_.erase(slot);
            return true;
        }
        k.key.assign(p + 16, p + 16 + keyBytes);
        if (k.cipher == kCipherTkip) {
            std::copy(p + 32, p + 40, k.txMic.begin());
            std::copy(p + 40, p + 48, k.rxMic.begin());
        }
        if (k.pairwise) {
            // A station holds one WLAN entry in a BSS: its pairwise key at a
            // new entry replaces one an earlier entry of the same address
            // still holds (received frames find their key by the sender).
            for (auto it = keys_.begin(); it != keys_.end();) {
                const Key& old = it->second;
                // The new key's own slot can't match, because the WLAN index has to differ. For
                // example, a station moving from entry 3 to entry 5 in the same BSS loses its
                // pairwise keys under 3.
                const bool stale = old.pairwise && old.bssIndex == k.bssIndex && old.wlanIndex != k.wlanIndex &&
                                   old.address == k.address;
                it = stale ? keys_.erase(it) : std::next(it);
            }
        }
        // The whole entry is replaced, so packet number and receive counters start from zero
        // again, even when the same key bytes are installed a second time.
        keys_[slot] = std::move(k);
        answer = keys_[slot].pairwise;
    }
    // Sent after the lock is released: if delivering the event led back into this engine on the
    // same thread, a held mutex would deadlock. Group keys get no event.
    if (answer) chip.InjectRx(1, Kq5210::BuildEvent(kEventAddKeyDone, seq, {bss, 0, 0, 0}));
    return true;
}

// The pointer is good only while the lock is held, as a key command may erase the entry
// afterwards.
const Kq5210Cipher::Key* Kq5210Cipher::FindLocked(uint8_t wlanIndex, uint8_t keyIndex) const {
    auto it = keys_.find({wlanIndex, keyIndex});
    return it == keys_.end() ? nullptr : &it->second;
}

std::optional<Kq5210Cipher::Key> Kq5210Cipher::Find(uint8_t wlanIndex, uint8_t keyIndex) {
    std::lock_guard<std::mutex> g(mu_);
    const Key* k = FindLocked(wlanIndex, keyIndex);
    if (k == nullptr) return std::nullopt;
    return *k;
}

std::vector<Kq5210Cipher::Key> Kq5210Cipher::Keys() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Key> out;
    for (auto& [slot, k] : keys_) out.push_back(k);
    return out;
}

std::optional<uint8_t> Kq5210Cipher::DefaultKeyIndex(uint8_t wlanIndex) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = defaultKey_.find(wlanIndex);
    if (it == defaultKey_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::vector<uint8_t>> Kq5210Cipher::KeyCommands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
}

void Kq5210Cipher::ForgetHistory() {
    std::lock_guard<std::mutex> g(mu_);
    commands_.clear();
    log_.clear();
}

std::vector<std::string> Kq5210Cipher::Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

// Builds the sent frame in a new buffer: the header, then the body the cipher returns. The input
// stays as it was, which keeps the address pointers in `h` valid throughout.
std::optional<std::vector<uint8_t>> Kq5210Cipher::EncryptForAir(const std::vector<uint8_t>& frame, uint8_t wlanIndex,
                                                                uint8_t keyIndex) {
    DataHeader h;
    if (!ParseDataHeader(frame, &h)) return std::nullopt;
    std::vector<uint8_t> header(frame.begin(), frame.begin() + (long)h.length);
    // Set before encrypting, so CCMP works over the same header the frame goes out with.
    header[1] |= 0x40;
    const crypto::Bytes plain(frame.begin() + (long)h.length, frame.end());
    crypto::Bytes body;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = keys_.find({wlanIndex, keyIndex});
        if (it == keys_.end()) return std::nullopt;
        Key& k = it->second;
        // Incremented before use, so the first frame carries 1. Holding the lock gives two senders
        // different numbers.
        uint64_t pn = ++k.txPn;
        switch (k.cipher) {
        case kCipherWep40:
        case kCipherWep104: {
            // WEP takes the low 24 bits, lowest byte first: packet number 0x010203 gives 03 02 01.
            const uint8_t iv[3] = {(uint8_t)pn, (uint8_t)(pn >> 8), (uint8_t)(pn >> 16)};
            body = crypto::WepEncrypt(k.key, iv, keyIndex, plain);
            break;
        }
        case kCipherTkip:
            body = crypto::TkipEncrypt({k.key.data(), k.txMic.data()}, h.a2, h.da, h.sa, h.priority, pn, keyIndex, plain);
            break;
        case kCipherCcmp:
            body = crypto::CcmpEncrypt(k.key.data(), header, pn, keyIndex, plain);
            break;
        default:
            return std::nullopt;
        }
    }
    if (body.empty()) return std::nullopt;
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

// The caller must pass a frame with a full 24-byte header; GroupRobustMgmt has checked this. The
// frame itself is never altered, only the metadata.
void Kq5210Cipher::CheckBipFromAir(const std::vector<uint8_t>& frame, RxMeta* meta) {
    const crypto::Bytes header(frame.begin(), frame.begin() + 24);
    const crypto::Bytes body(frame.begin() + 24, frame.end());
    auto mmie = crypto::FindMmie(body);
    if (!mmie) return;   // sent without BIP: reported as not deciphered
    Key k;
    {
        std::lock_guard<std::mutex> g(mu_);
        const Key* found = nullptr;
        for (auto& [slot, key] : keys_) {
            // The element names only a key id, not a WLAN entry. If several entries hold that id,
            // the one with the highest WLAN index is used.
            if (key.cipher == kCipherBip && key.keyIndex == mmie->keyId) found = &key;
        }
        if (found == nullptr) {
            meta->dw2 |= kDw2DecryptNoKey;
            return;
        }
        k = *found;
    }
    if (!crypto::BipVerify(k.key.data(), header, body)) {
        meta->dw2 |= kDw2IcvError;
        return;
    }
    meta->secMode = kCipherBip;
    // Key ids 4 and 5 are reported as 0 and 1.
    meta->keyIndex = (uint8_t)(k.keyIndex & 3);
    meta->wlanIndex = k.wlanIndex;
    meta->hasPn = true;
    meta->pn = mmie->ipn;
}

// Sorts the frame by kind first: group management with BIP, protected management, then data. An
// empty result means a replay; otherwise failures show up as bits in `meta`.
std::vector<uint8_t> Kq5210Cipher::DecryptFromAir(const std::vector<uint8_t>& frame, RxMeta* meta) {
    if (GroupRobustMgmt(frame) && (frame[1] & 0x40) == 0) {
        CheckBipFromAir(frame, meta);
        return frame;
    }
    if (frame.size() >= 24 && (frame[0] & 0x0C) == 0 && (frame[1] & 0x40) != 0) {
        const uint8_t sub = (uint8_t)(frame[0] >> 4);
        if (sub == 10 || sub == 12 || sub == 13) return DecryptMgmtFromAir(frame, meta);
        return frame;
    }
    DataHeader h;
    // Eight bytes is the shortest protected body, a WEP frame with no data: 4 bytes of IV and key
    // id, 4 of ICV.
    if (!ParseDataHeader(frame, &h) || (frame[1] & 0x40) == 0 || frame.size() < h.length + 8) return frame;
    const crypto::Bytes header(frame.begin(), frame.begin() + (long)h.length);
    const crypto::Bytes body(frame.begin() + (long)h.length, frame.end());
    const uint8_t keyId = crypto::BodyKeyId(body);
    const bool group = (h.a1[0] & 1) != 0;
    Key k;
    {
        std::lock_guard<std::mutex> g(mu_);
        const Key* found = nullptr;
        for (auto& [slot, key] : keys_) {
            if (group ? (!key.pairwise && key.keyIndex == keyId) : (key.pairwise && Same(h.a2, key.address))) {
                // Among several candidates the one with the frame's key id wins.
                if (found == nullptr || key.keyIndex == keyId) found = &key;
            }
        }
        // A static WEP key of the frame's key id serves any transmitter.
        for (auto& [slot, key] : keys_) {
            if (found != nullptr || group) break;
            if ((key.cipher == kCipherWep40 || key.cipher == kCipherWep104) && key.keyIndex == keyId) found = &key;
        }
        if (found == nullptr) {
            meta->dw2 |= kDw2DecryptNoKey;
            return frame;
        }
        k = *found;
    }
    // Set before decrypting, so a frame that fails its ICV or MIC still reports which key was
    // tried. The packet number is added only on success.
    meta->keyIndex = keyId;
    meta->secMode = k.cipher;
    meta->wlanIndex = k.wlanIndex;
    crypto::Bytes plain;
    switch (k.cipher) {
    case kCipherWep40:
    case kCipherWep104: {
        auto r = crypto::WepDecrypt(k.key, body);
        if (!r) {
            meta->dw2 |= kDw2IcvError;
            return frame;
        }
        plain = std::move(*r);
        break;
    }
    case kCipherTkip: {
        auto r = crypto::TkipDecrypt({k.key.data(), k.rxMic.data()}, h.a2, h.da, h.sa, h.priority, body);
        // The ICV is judged first, so a frame damaged in transit is not reported as a TKIP MIC
        // failure.
        if (!r || !r->icvOk) {
            meta->dw2 |= kDw2IcvError;
            return frame;
        }
        if (!r->micOk) {
            meta->dw2 |= kDw2TkipMicError;
            return frame;
        }
        meta->hasPn = true;
        meta->pn = r->tsc;
        plain = std::move(r->plain);
        break;
    }
    case kCipherCcmp: {
        auto r = crypto::CcmpDecrypt(k.key.data(), header, body);
        if (!r) {
            meta->dw2 |= kDw2IcvError;
            return frame;
        }
        if (!group) {
            // The key's receive counter for the frame's TID, as the key stands now.
            const size_t tid = (frame[0] & 0x80) != 0 ? h.priority : 16;
            std::lock_guard<std::mutex> g(mu_);
            auto it = keys_.find({k.wlanIndex, k.keyIndex});
            // The lock was dropped during decryption. Comparing key bytes keeps a number received
            // under an old key from raising the counter of a new one in the same slot.
            if (it != keys_.end() && it->second.key == k.key) {
                // Runs only after the MIC has verified, so a forged frame can't push the counter
                // up. If the last number was 7, another 7 is dropped and 8 passes; each TID counts
                // separately.
                if (r->pn <= it->second.rxPn[tid]) {
                    replaysDropped_++;
                    return {};
                }
                it->second.rxPn[tid] = r->pn;
            }
        }
        meta->hasPn = true;
        meta->pn = r->pn;
        plain = std::move(r->plain);
        break;
    }
    default:
        meta->dw2 |= kDw2DecryptNoKey;
        return frame;
    }
    // The header stays as heard, protected bit included: the descriptor
    // tells the driver the frame was decrypted.
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
}

uint64_t Kq5210Cipher::ReplaysDropped() {
    std::lock_guard<std::mutex> g(mu_);
    return replaysDropped_;
}

Kq5210Cipher::FrameWrapper Kq5210Cipher::ReceiveWrapper(FrameWrapper next) {
    // The returned function captures this engine by pointer, so the engine must outlive it. It
    // works on copies, because the received frame and its metadata are const.
    return [this, next](const air::RxFrame& rx, const RxMeta& meta) {
        RxMeta m = meta;
        air::RxFrame decrypted = rx;
        decrypted.frame = DecryptFromAir(rx.frame, &m);
        if (decrypted.frame.empty()) return std::vector<uint8_t>{};   // a replay: dropped
        return next ? next(decrypted, m) : Kq5210::BuildRxFrame(decrypted.frame, m);
    };
}

}  // namespace sim
