// The WPA2-PSK handshakes (see WpaHandshake.h).
#include "sim/wpa/WpaHandshake.h"

#include <algorithm>
#include <cstdio>

#include "sim/crypto/Bip.h"
#include "sim/crypto/FtKeys.h"
#include "sim/wpa/SimRandom.h"

namespace sim::wpa {
namespace {

// Runs either end of the handshakes as a state machine that is handed one received frame at a time
// and hands back the frame to send. Receive parses and checks a frame, then the role picks the
// handler. The authenticator's progress is held in wait_, which the BuildM1, BuildM3 and
// BuildGroupM1 steps set. The supplicant's progress is held in havePtk_ and pairwiseDone_. An
// outgoing frame has its fields filled first, its key data wrapped next and its MIC computed last,
// because the MIC covers everything before it. Received frames go through the same steps in
// reverse.
constexpr size_t kFixed = 4 + 95;   // 802.1X header and the key descriptor up to the key data
// The MIC takes bytes 81 to 96, the key data length 97 and 98, and the key data starts at 99
// (kFixed).
constexpr size_t kMicOffset = 4 + 77;
const uint8_t kOui[3] = {0x00, 0x0F, 0xAC};

uint64_t Be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
void PutBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = (uint8_t)v;
}

// A fixed nonce as given, else the next of the simulation's seeded stream
// for this side of this pair (`what`: "anonce" or "snonce").
Bytes Nonce(const Bytes& fixed, const char* what, const Mac& aa, const Mac& spa) {
    // A fixed nonce of another length is passed over and the stream is used.
    if (fixed.size() == 32) return fixed;
    std::string stream = what;
    char hex[4];
    // The stream name is built like "anonce 020000000001 020000000002", so each side of each pair
    // draws from a stream of its own.
    for (const Mac* m : {&aa, &spa}) {
        stream += ' ';
        for (uint8_t b : *m) {
            std::snprintf(hex, sizeof hex, "%02x", b);
            stream += hex;
        }
    }
    return RandomBytes(stream, 32);
}

}  // namespace

uint8_t RsnFirstAkm(const Bytes& e) {
    // 48, length, version (2), group suite (4), pairwise count (2) and suites, AKM count (2), AKM suites.
    if (e.size() < 10 || e[0] != 48 || (size_t)e[1] + 2 > e.size()) return 0;
    // Bounds come from the element's own length byte, which the check above has shown to lie
    // within the vector.
    const size_t end = 2 + (size_t)e[1];
    size_t at = 8;
    if (at + 2 > end) return 0;
    // Steps over the pairwise suites. With one suite, at goes from 8 to 8 + 2 + 4 = 14, where the
    // AKM count stands.
    at += 2 + 4 * (size_t)(e[at] | (e[at + 1] << 8));
    if (at + 2 > end || (e[at] | (e[at + 1] << 8)) == 0 || at + 6 > end) return 0;
    // The suite follows the two count bytes: its OUI is at at + 2 and its type at at + 5. A suite
    // of another OUI gives 0, as a missing one does.
    return std::equal(kOui, kOui + 3, e.begin() + (long)at + 2) ? e[at + 5] : 0;
}

namespace {
// The offsets of an RSN element's capabilities and of what follows them
// (its PMKID count), nothing when malformed or without capabilities.
std::optional<size_t> RsnPmkidCountAt(const Bytes& e) {
    if (e.size() < 8 || e[0] != 48 || (size_t)e[1] + 2 > e.size()) return std::nullopt;
    const size_t end = 2 + (size_t)e[1];
    size_t at = 8;   // after the version and the group suite
    // Steps over the pairwise list, then the AKM list. With one suite in each, at goes 8, 14, 20
    // and the result is 22. A count that leads past the end is caught by the next bounds check
    // before anything is read there.
    for (int list = 0; list < 2; list++) {
        if (at + 2 > end) return std::nullopt;
        at += 2 + 4 * (size_t)(e[at] | (e[at + 1] << 8));
    }
    if (at + 2 > end) return std::nullopt;
    // May equal the end of the element, as the PMKID count is optional. Callers must check before
    // they read it.
    return at + 2;
}
}  // namespace

Bytes RsnWithPmkid(const Bytes& e, const Bytes& pmkid) {
    auto at = RsnPmkidCountAt(e);
    if (!at || pmkid.size() != 16) return {};
    const size_t end = 2 + (size_t)e[1];
    size_t rest = *at;   // what follows the PMKID list
    // Skips the old list: one PMKID at offset 22 moves rest to 22 + 2 + 16 = 40. When the element
    // ends after its capabilities, rest stays at the end and nothing is carried over.
    if (rest + 2 <= end) rest += 2 + 16 * (size_t)(e[rest] | (e[rest + 1] << 8));
    // The old count promised more PMKIDs than the element holds.
    if (rest > end) return {};
    Bytes out(e.begin(), e.begin() + (long)*at);
    out.push_back(1);
    out.push_back(0);
    out.insert(out.end(), pmkid.begin(), pmkid.end());
    out.insert(out.end(), e.begin() + (long)rest, e.begin() + (long)end);
    // The length field is one byte, so a longer element cannot be expressed.
    if (out.size() - 2 > 255) return {};
    // The length leaves out the id and length bytes: a 22 byte element without a list grows to 40
    // bytes and gets length 38.
    out[1] = (uint8_t)(out.size() - 2);
    return out;
}

std::vector<Bytes> RsnPmkids(const Bytes& e) {
    auto at = RsnPmkidCountAt(e);
    std::vector<Bytes> out;
    if (!at) return out;
    const size_t end = 2 + (size_t)e[1];
    // An element that stops after its capabilities is valid and has no PMKIDs.
    if (*at + 2 > end) return out;
    const size_t n = (size_t)(e[*at] | (e[*at + 1] << 8));
    // A list cut short gives none of its PMKIDs, not the ones that would fit.
    if (*at + 2 + 16 * n > end) return out;
    for (size_t i = 0; i < n; i++) out.emplace_back(e.begin() + (long)(*at + 2 + 16 * i), e.begin() + (long)(*at + 18 + 16 * i));
    return out;
}

std::optional<EapolKey> ParseEapolKey(const Bytes& f) {
    // The size is tested first, so the fixed offsets read below are all inside the frame. The
    // 802.1X version in byte 0 is not checked.
    if (f.size() < kFixed || f[1] != 3 || (f[4] != 2 && f[4] != 254)) return std::nullopt;
    size_t bodyLength = (size_t)(f[2] << 8 | f[3]);
    if (bodyLength + 4 > f.size() || bodyLength < 95) return std::nullopt;
    EapolKey k;
    k.descriptor = f[4];
    k.keyInfo = (uint16_t)(f[5] << 8 | f[6]);
    k.keyLength = (uint16_t)(f[7] << 8 | f[8]);
    k.replayCounter = Be64(&f[9]);
    std::copy(f.begin() + 17, f.begin() + 49, k.nonce.begin());
    std::copy(f.begin() + 49, f.begin() + 65, k.iv.begin());
    std::copy(f.begin() + 65, f.begin() + 73, k.rsc.begin());
    std::copy(f.begin() + kMicOffset, f.begin() + kMicOffset + 16, k.mic.begin());
    size_t dataLength = (size_t)(f[97] << 8 | f[98]);
    // The key data must fill the body exactly: 22 bytes of it need a body length of 95 + 22 = 117,
    // and 99 + 22 equals 117 + 4.
    if (kFixed + dataLength != bodyLength + 4) return std::nullopt;
    k.keyData.assign(f.begin() + kFixed, f.begin() + (long)(kFixed + dataLength));
    return k;
}

// Writes the MIC as it finds it in the struct, which lets WithMic serialize with a zero MIC first.
// The reserved bytes 73 to 80 keep their zeros.
Bytes BuildEapolKey(const EapolKey& k) {
    Bytes f(kFixed, 0);
    // The body length does not count the 4 byte 802.1X header.
    size_t body = 95 + k.keyData.size();
    f[0] = 2;
    f[1] = 3;
    f[2] = (uint8_t)(body >> 8);
    f[3] = (uint8_t)body;
    f[4] = k.descriptor;
    f[5] = (uint8_t)(k.keyInfo >> 8);
    f[6] = (uint8_t)k.keyInfo;
    f[7] = (uint8_t)(k.keyLength >> 8);
    f[8] = (uint8_t)k.keyLength;
    PutBe64(&f[9], k.replayCounter);
    std::copy(k.nonce.begin(), k.nonce.end(), f.begin() + 17);
    std::copy(k.iv.begin(), k.iv.end(), f.begin() + 49);
    std::copy(k.rsc.begin(), k.rsc.end(), f.begin() + 65);
    std::copy(k.mic.begin(), k.mic.end(), f.begin() + kMicOffset);
    f[97] = (uint8_t)(k.keyData.size() >> 8);
    f[98] = (uint8_t)k.keyData.size();
    f.insert(f.end(), k.keyData.begin(), k.keyData.end());
    return f;
}

WpaHandshake::WpaHandshake(Role role, HandshakeConfig config) : role_(role), config_(std::move(config)) {
    akm_ = config_.akm != 0 ? config_.akm : RsnFirstAkm(config_.staRsnElement);
    // A vendor WPA element does not have id 48, so RsnFirstAkm gives 0 for it and it ends up here
    // too.
    if (akm_ == 0) akm_ = 2;
    // The supplicant ignores these config fields: its group key stays empty until a message brings
    // one.
    if (role_ == Role::Authenticator) {
        gtk_ = config_.gtk;
        gtkIndex_ = config_.gtkIndex;
        gtkRsc_ = config_.gtkRsc;
    }
}

// The result goes into the low bits of the key information and also selects the MIC, the key wrap
// and the PTK derivation, so both ends must come to the same value. TKIP is tested first and wins
// over a fast transition or SAE.
uint16_t WpaHandshake::Version() const {
    if (config_.cipher == PairwiseCipher::Tkip) return 1;
    if (Ft()) return 3;
    return (akm_ == kAkmSae && !Wpa()) ? 0 : 2;
}

// Needs both nonces set. The supplicant calls it on message 1, the authenticator on message 2, the
// first point at which each knows the other's nonce.
void WpaHandshake::DerivePtk() {
    const auto* aa = config_.authenticator.data();
    const auto* spa = config_.supplicant.data();
    if (Ft()) {
        ptk_ = crypto::DeriveFtPtk(config_.pmk, snonce_, anonce_, aa, spa);
        return;
    }
    ptk_ = Version() == 0 ? crypto::DerivePtkSha256(config_.pmk, aa, spa, anonce_, snonce_, TkBytes())
                          : crypto::DerivePtk(config_.pmk, aa, spa, anonce_, snonce_, TkBytes());
}

// The supplicant sends this and the authenticator compares message 2 with it byte for byte, so the
// two configs must hold the same elements.
Bytes WpaHandshake::M2KeyData() const {
    if (!Ft()) return config_.staRsnElement;
    Bytes d = RsnWithPmkid(config_.staRsnElement, config_.ftPmkR1Name);
    d.insert(d.end(), config_.ftMde.begin(), config_.ftMde.end());
    d.insert(d.end(), config_.ftFte.begin(), config_.ftFte.end());
    return d;
}

Bytes WpaHandshake::M3RsnElement() const {
    return Ft() ? RsnWithPmkid(config_.apRsnElement, config_.ftPmkR1Name) : config_.apRsnElement;
}

// The MIC field of the frame must be zero when this is called; MicValid and WithMic see to that.
std::array<uint8_t, 16> WpaHandshake::Mic(const Bytes& frame) const {
    switch (Version()) {
    case 0:
    case 3:
        if (ptk_.kck.size() != 16) return {};
        return crypto::AesCmac(ptk_.kck.data(), frame);
    case 1:
        return crypto::EapolMicMd5(ptk_.kck, frame);
    default:
        return crypto::EapolMicSha1(ptk_.kck, frame);
    }
}

EapolKey WpaHandshake::NewKey() const {
    EapolKey k;
    k.descriptor = (uint8_t)config_.descriptor;
    return k;
}

ReceiveResult WpaHandshake::Refuse(const std::string& why) {
    ReceiveResult r;
    r.error = why;
    return r;
}

// Works on a copy of the received bytes and not on a frame rebuilt from the parsed fields, so
// bytes the parser drops, such as the reserved ones, are covered as well.
bool WpaHandshake::MicValid(const Bytes& frame, const EapolKey& key) const {
    Bytes zeroed = frame;
    std::fill(zeroed.begin() + kMicOffset, zeroed.begin() + kMicOffset + 16, 0);
    auto mic = Mic(zeroed);
    return std::equal(mic.begin(), mic.end(), key.mic.begin());
}

// Must be the last step in building a frame: a later change to any field would make the MIC wrong.
Bytes WpaHandshake::WithMic(EapolKey key) const {
    key.mic.fill(0);
    Bytes f = BuildEapolKey(key);
    auto mic = Mic(f);
    std::copy(mic.begin(), mic.end(), f.begin() + kMicOffset);
    return f;
}

Bytes WpaHandshake::GtkKde(const Bytes& gtk, uint8_t index) const {
    // The length counts the OUI, type, index and reserved byte (6) plus the key: 22 for a 16 byte
    // GTK, 24 bytes in all.
    Bytes k = {0xDD, (uint8_t)(6 + gtk.size()), kOui[0], kOui[1], kOui[2], 0x01, (uint8_t)(index & 3), 0};
    k.insert(k.end(), gtk.begin(), gtk.end());
    return k;
}

Bytes WpaHandshake::IgtkKde() const {
    // Without an IGTK the result is empty, so callers can append it unconditionally.
    if (config_.igtk.size() != 16) return {};
    Bytes k = {0xDD, (uint8_t)(4 + 2 + 6 + 16), kOui[0], kOui[1], kOui[2], 0x09, (uint8_t)config_.igtkIndex,
               (uint8_t)(config_.igtkIndex >> 8)};
    // The IPN goes out low byte first, as TakeGtk reads it.
    for (int i = 0; i < 6; ++i) k.push_back((uint8_t)(config_.igtkIpn >> (8 * i)));
    k.insert(k.end(), config_.igtk.begin(), config_.igtk.end());
    return k;
}

void WpaHandshake::Wrap(EapolKey& key, const Bytes& plain) const {
    if (Version() == 1) {
        // A fresh key IV a message: the key stream never repeats under one KEK.
        uint64_t n = keyIvCounter_;
        // The counter fills the last 8 IV bytes, high byte first, and the start of the ANonce the
        // first 8. This method is const, so callers must advance keyIvCounter_ before each call.
        for (int i = 0; i < 8; ++i) key.iv[15 - i] = (uint8_t)(n >> (8 * i));
        std::copy(anonce_.begin(), anonce_.begin() + 8, key.iv.begin());
        key.keyData = crypto::Rc4KeyData(key.iv.data(), ptk_.kek, plain);
        return;
    }
    Bytes p = plain;
    // AES key wrap takes whole 8 byte blocks and at least two of them. A 22 byte RSN element and a
    // 24 byte GTK KDE make 46 bytes, padded with 0xDD and one zero to 48.
    if (p.size() % 8 != 0 || p.size() < 16) {
        p.push_back(0xDD);
        while (p.size() % 8 != 0 || p.size() < 16) p.push_back(0);
    }
    key.keyData = crypto::AesKeyWrap(ptk_.kek, p);
}

std::optional<Bytes> WpaHandshake::Unwrap(const EapolKey& key) const {
    // RC4 decrypts with the operation that encrypts and cannot report a wrong key, while the AES
    // unwrap below has its own integrity check and can fail.
    if (Version() == 1) return crypto::Rc4KeyData(key.iv.data(), ptk_.kek, key.keyData);
    return crypto::AesKeyUnwrap(ptk_.kek, key.keyData);
}

// Reads the unwrapped key data: the RSN element (checked against the
// beacon's when present) and the GTK KDE.
bool WpaHandshake::TakeGtk(const Bytes& d) {
    bool found = false;
    // Two bytes are needed for id and length, so a lone 0xDD of padding at the end just stops the
    // loop.
    for (size_t i = 0; i + 2 <= d.size();) {
        uint8_t id = d[i], len = d[i + 1];
        if (id == 0xDD && len == 0) break;   // padding
        if (i + 2 + len > d.size()) return false;
        const uint8_t* v = &d[i + 2];
        const Bytes apRsn = M3RsnElement();
        // The whole element is compared, header included. Without a configured element there is
        // nothing to compare and the check is skipped.
        if (id == 48 && !apRsn.empty() &&
            !std::equal(d.begin() + (long)i, d.begin() + (long)(i + 2 + len), apRsn.begin(), apRsn.end())) {
            return false;
        }
        // A fast transition's elements come back as the association gave them.
        const Bytes* ft = id == 54 ? &config_.ftMde : id == 55 ? &config_.ftFte : nullptr;
        if (Ft() && ft != nullptr &&
            !std::equal(d.begin() + (long)i, d.begin() + (long)(i + 2 + len), ft->begin(), ft->end())) {
            return false;
        }
        if (id == 0xDD && len >= 6 && std::equal(kOui, kOui + 3, v) && v[3] == 0x01) {
            // The key is what follows the 6 bytes of OUI, type, index and reserved byte: length 22
            // gives a 16 byte GTK.
            gtk_.assign(v + 6, v + len);
            gtkIndex_ = v[4] & 3;
            found = true;
        }
        if (id == 0xDD && std::equal(kOui, kOui + 3, v) && len >= 4 && v[3] == 0x09) {
            if (len != 4 + 2 + 6 + 16) return false;
            igtkIndex_ = (uint16_t)(v[4] | (v[5] << 8));
            igtkIpn_ = 0;
            for (int b = 0; b < 6; ++b) igtkIpn_ |= (uint64_t)v[6 + b] << (8 * b);
            igtk_.assign(v + 12, v + 28);
        }
        i += 2 + (size_t)len;
    }
    // Message 3 and the group message must both bring a GTK, of a CCMP or TKIP key's length.
    return found && (gtk_.size() == 16 || gtk_.size() == 32);
}

// Draws a new ANonce and drops the earlier progress, but replay_ runs on, so counters keep rising
// from one handshake to the next.
Bytes WpaHandshake::Start() {
    anonce_ = Nonce(config_.nonce, "anonce", config_.authenticator, config_.supplicant);
    havePtk_ = pairwiseDone_ = false;
    return BuildM1();
}

Bytes WpaHandshake::BuildM1() {
    EapolKey m1 = NewKey();
    m1.keyInfo = (uint16_t)(Version() | kKeyInfoPairwise | kKeyInfoAck);
    m1.keyLength = (uint16_t)(config_.cipher == PairwiseCipher::Ccmp ? 16 : 32);
    // Incremented before use, so the first message carries 1 and replay_ is the value the answer
    // must echo.
    m1.replayCounter = ++replay_;
    std::copy(anonce_.begin(), anonce_.end(), m1.nonce.begin());
    wait_ = Wait::M2;
    return BuildEapolKey(m1);
}

// Refused for a supplicant and until message 4 has been accepted, since the message is protected
// with the pairwise keys.
std::optional<Bytes> WpaHandshake::RekeyGroup(const Bytes& gtk, uint8_t index) {
    if (role_ != Role::Authenticator || !pairwiseDone_) return std::nullopt;
    gtk_ = gtk;
    gtkIndex_ = index;
    return BuildGroupM1();
}

Bytes WpaHandshake::BuildGroupM1() {
    EapolKey g = NewKey();
    g.replayCounter = ++replay_;
    // The receive counter is 6 bytes, low byte first; the last two bytes of the field stay zero.
    for (int i = 0; i < 6; ++i) g.rsc[i] = (uint8_t)(gtkRsc_ >> (8 * i));
    ++keyIvCounter_;
    if (Wpa()) {
        // WPA has no KDE to hold the index, so it travels in the key information: index 2 becomes
        // 0x20.
        g.keyInfo = (uint16_t)(Version() | ((gtkIndex_ & 3) << kKeyInfoWpaIndexShift) | kKeyInfoAck | kKeyInfoMic |
                               kKeyInfoSecure);
        g.keyLength = (uint16_t)gtk_.size();
        std::copy(anonce_.begin(), anonce_.end(), g.nonce.begin());
        Wrap(g, gtk_);
    } else {
        g.keyInfo = (uint16_t)(Version() | kKeyInfoAck | kKeyInfoMic | kKeyInfoSecure | kKeyInfoEncrypted);
        Bytes data = GtkKde(gtk_, gtkIndex_);
        Bytes igtk = IgtkKde();
        data.insert(data.end(), igtk.begin(), igtk.end());
        Wrap(g, data);
    }
    wait_ = Wait::GroupM2;
    return WithMic(g);
}

ReceiveResult WpaHandshake::Receive(const Bytes& frame) {
    auto key = ParseEapolKey(frame);
    if (!key) return Refuse("malformed EAPOL-Key frame");
    // The version decides how the MIC and key data are read, so a mismatch is refused before
    // either is touched.
    if ((key->keyInfo & kKeyInfoVersionMask) != Version()) return Refuse("key descriptor version");
    if (key->descriptor != (uint8_t)config_.descriptor) return Refuse("key descriptor type");
    return role_ == Role::Authenticator ? OnAuthenticator(frame, *key) : OnSupplicant(frame, *key);
}

Bytes WpaHandshake::BuildM3() {
    EapolKey m3 = NewKey();
    m3.keyLength = (uint16_t)TkBytes();
    m3.replayCounter = ++replay_;
    // Repeats the ANonce of message 1, which the supplicant compares with the one it derived its
    // PTK from.
    std::copy(anonce_.begin(), anonce_.end(), m3.nonce.begin());
    wait_ = Wait::M4;
    if (Wpa()) {
        // The element in the clear; the GTK follows in the group handshake.
        m3.keyInfo = (uint16_t)(Version() | kKeyInfoPairwise | kKeyInfoInstall | kKeyInfoAck | kKeyInfoMic);
        m3.keyData = config_.apRsnElement;
        return WithMic(m3);
    }
    m3.keyInfo = (uint16_t)(Version() | kKeyInfoPairwise | kKeyInfoInstall | kKeyInfoAck | kKeyInfoMic |
                            kKeyInfoSecure | kKeyInfoEncrypted);
    for (int i = 0; i < 6; ++i) m3.rsc[i] = (uint8_t)(gtkRsc_ >> (8 * i));
    Bytes data = M3RsnElement();
    if (Ft()) {
        data.insert(data.end(), config_.ftMde.begin(), config_.ftMde.end());
        data.insert(data.end(), config_.ftFte.begin(), config_.ftFte.end());
    }
    Bytes kde = GtkKde(gtk_, gtkIndex_);
    data.insert(data.end(), kde.begin(), kde.end());
    Bytes igtk = IgtkKde();
    data.insert(data.end(), igtk.begin(), igtk.end());
    ++keyIvCounter_;
    Wrap(m3, data);
    return WithMic(m3);
}

// Each rebuilt message takes a new replay counter, so a late answer to the earlier copy is
// refused.
std::optional<Bytes> WpaHandshake::Retransmit() {
    if (role_ != Role::Authenticator) return std::nullopt;
    switch (wait_) {
    case Wait::M2:
        return BuildM1();
    case Wait::M4:
        return BuildM3();
    case Wait::GroupM2:
        return BuildGroupM1();
    case Wait::Nothing:
        break;
    }
    return std::nullopt;
}

ReceiveResult WpaHandshake::OnAuthenticator(const Bytes& frame, const EapolKey& key) {
    if (key.keyInfo & kKeyInfoAck) return Refuse("ack bit from the supplicant");
    if ((key.keyInfo & kKeyInfoMic) == 0) return Refuse("no MIC");
    if (key.replayCounter != replay_) return Refuse("replay counter");
    ReceiveResult r;
    switch (wait_) {
    case Wait::M2: {
        if ((key.keyInfo & kKeyInfoPairwise) == 0) return Refuse("message 2 not pairwise");
        // The SNonce must be taken before the MIC can be checked, as the PTK that checks it
        // depends on it. A failed check leaves wait_ at M2, so another message 2 can still be
        // answered.
        snonce_.assign(key.nonce.begin(), key.nonce.end());
        DerivePtk();
        if (!MicValid(frame, key)) return Refuse("MIC");
        if (key.keyData != M2KeyData()) return Refuse("RSN element of message 2");
        havePtk_ = true;
        r.reply = BuildM3();
        break;
    }
    case Wait::M4: {
        // Both bits are compared at once: RSN needs 0x0208, WPA 0x0008 with the secure bit clear.
        const uint16_t bits = Wpa() ? kKeyInfoPairwise : (uint16_t)(kKeyInfoPairwise | kKeyInfoSecure);
        if ((key.keyInfo & (kKeyInfoPairwise | kKeyInfoSecure)) != bits) return Refuse("message 4 bits");
        if (!MicValid(frame, key)) return Refuse("MIC");
        pairwiseDone_ = true;
        // Must come before BuildGroupM1, which sets wait_ to GroupM2.
        wait_ = Wait::Nothing;
        // WPA: the group key goes in a group handshake of its own, at once.
        if (Wpa()) r.reply = BuildGroupM1();
        break;
    }
    case Wait::GroupM2:
        if (key.keyInfo & kKeyInfoPairwise) return Refuse("group message 2 is pairwise");
        if (!MicValid(frame, key)) return Refuse("MIC");
        wait_ = Wait::Nothing;
        break;
    case Wait::Nothing:
        return Refuse("no frame expected");
    }
    r.accepted = true;
    return r;
}

ReceiveResult WpaHandshake::OnSupplicant(const Bytes& frame, const EapolKey& key) {
    if ((key.keyInfo & kKeyInfoAck) == 0) return Refuse("no ack bit from the authenticator");
    // replaySeen_ lets a first counter of 0 through, which the comparison with the initial replay_
    // would refuse.
    if (replaySeen_ && key.replayCounter <= replay_) return Refuse("replay counter");
    ReceiveResult r;
    bool pairwise = (key.keyInfo & kKeyInfoPairwise) != 0;
    if (pairwise && (key.keyInfo & kKeyInfoMic) == 0) {
        // Message 1: a new ANonce, our SNonce and the PTK they give.
        anonce_.assign(key.nonce.begin(), key.nonce.end());
        snonce_ = Nonce(config_.nonce, "snonce", config_.authenticator, config_.supplicant);
        DerivePtk();
        havePtk_ = true;
        EapolKey m2 = NewKey();
        m2.keyInfo = (uint16_t)(Version() | kKeyInfoPairwise | kKeyInfoMic);
        // Echoes the counter, as the authenticator accepts no other. replay_ is left alone here
        // because message 1 has no MIC to vouch for its counter.
        m2.replayCounter = key.replayCounter;
        std::copy(snonce_.begin(), snonce_.end(), m2.nonce.begin());
        m2.keyData = M2KeyData();
        r.reply = WithMic(m2);
        r.accepted = true;
        return r;
    }
    if (!havePtk_) return Refuse("no PTK for a protected frame");
    if (!MicValid(frame, key)) return Refuse("MIC");
    // Branches off before the next check because WPA frames do not set the encrypted bit.
    if (Wpa()) return OnWpaSupplicant(key);
    if ((key.keyInfo & kKeyInfoEncrypted) == 0) return Refuse("key data not encrypted");
    auto data = Unwrap(key);
    if (!data) return Refuse("key data does not unwrap");
    if (pairwise) {
        if (!std::equal(anonce_.begin(), anonce_.end(), key.nonce.begin())) return Refuse("ANonce changed");
        if ((key.keyInfo & kKeyInfoInstall) == 0) return Refuse("message 3 without install");
        if (!TakeGtk(*data)) return Refuse("key data of message 3");
        gtkRsc_ = 0;
        for (int i = 0; i < 6; ++i) gtkRsc_ |= (uint64_t)key.rsc[i] << (8 * i);
        // Moved on only after every check has passed, so a refused frame does not use up its
        // counter.
        replay_ = key.replayCounter;
        replaySeen_ = true;
        pairwiseDone_ = true;
        ++groupKeys_;
        EapolKey m4 = NewKey();
        m4.keyInfo = (uint16_t)(Version() | kKeyInfoPairwise | kKeyInfoMic | kKeyInfoSecure);
        m4.replayCounter = key.replayCounter;
        r.reply = WithMic(m4);
    } else {
        if (!pairwiseDone_) return Refuse("group key before the pairwise key");
        if (!TakeGtk(*data)) return Refuse("key data of the group message");
        gtkRsc_ = 0;
        for (int i = 0; i < 6; ++i) gtkRsc_ |= (uint64_t)key.rsc[i] << (8 * i);
        replay_ = key.replayCounter;
        ++groupKeys_;
        EapolKey g2 = NewKey();
        g2.keyInfo = (uint16_t)(Version() | kKeyInfoMic | kKeyInfoSecure);
        g2.replayCounter = key.replayCounter;
        r.reply = WithMic(g2);
    }
    r.accepted = true;
    return r;
}

// WPA's message 3 (the element in the clear) and group message 1 (the bare
// GTK), their MIC already checked.
ReceiveResult WpaHandshake::OnWpaSupplicant(const EapolKey& key) {
    ReceiveResult r;
    EapolKey answer = NewKey();
    answer.replayCounter = key.replayCounter;
    if (key.keyInfo & kKeyInfoPairwise) {
        if (!std::equal(anonce_.begin(), anonce_.end(), key.nonce.begin())) return Refuse("ANonce changed");
        if ((key.keyInfo & kKeyInfoInstall) == 0) return Refuse("message 3 without install");
        if (!config_.apRsnElement.empty() && key.keyData != config_.apRsnElement) return Refuse("element of message 3");
        pairwiseDone_ = true;
        answer.keyInfo = (uint16_t)(Version() | kKeyInfoPairwise | kKeyInfoMic);
    } else {
        if (!pairwiseDone_) return Refuse("group key before the pairwise key");
        Bytes gtk = crypto::Rc4KeyData(key.iv.data(), ptk_.kek, key.keyData);
        // A bare GTK has no KDE to describe it, so its size is checked against the frame's key
        // length.
        if ((gtk.size() != 16 && gtk.size() != 32) || key.keyLength != gtk.size()) return Refuse("key data of the group message");
        gtk_ = std::move(gtk);
        gtkIndex_ = (uint8_t)((key.keyInfo >> kKeyInfoWpaIndexShift) & 3);
        gtkRsc_ = 0;
        for (int i = 0; i < 6; ++i) gtkRsc_ |= (uint64_t)key.rsc[i] << (8 * i);
        ++groupKeys_;
        answer.keyInfo = (uint16_t)(Version() | ((gtkIndex_ & 3) << kKeyInfoWpaIndexShift) | kKeyInfoMic | kKeyInfoSecure);
    }
    replay_ = key.replayCounter;
    replaySeen_ = true;
    r.reply = WithMic(answer);
    r.accepted = true;
    return r;
}

}  // namespace sim::wpa
