// The WPA2-PSK 4-way handshake and group-key handshake over EAPOL-Key frames
// (byte vectors from the 802.1X header on: version 2, type 3, body length;
// descriptor type 2 (RSN) or 254 (WPA); key information; key length; replay counter;
// nonce; IV; RSC; reserved; MIC; key data length; key data).  The key
// descriptor version follows the pairwise cipher: 2 for CCMP (HMAC-SHA1 MIC,
// AES key wrap of the key data), 1 for TKIP (HMAC-MD5 MIC, the key data RC4
// encrypted with the frame's key IV and the KEK, the first 256 key-stream
// bytes discarded).  The GTK is as long as the group cipher's key (16 bytes
// CCMP, 32 TKIP).
//
// The AKM (the first suite of the station's RSN element unless the config
// names one) can override the version: SAE (AKM 8) runs key descriptor
// version 0, the MIC AES-128-CMAC over the frame with the KCK, the PTK from
// the SHA-256 KDF, the key data AES key wrapped as for version 2.  With an
// IGTK configured the authenticator adds the IGTK KDE (00-0F-AC:9: key id,
// IPN, IGTK) after the GTK KDE in message 3 and every group message 1, and
// the supplicant takes it from there.  One implementation, two roles:
//
//   authenticator                       supplicant
//   Start() -> M1 (ANonce) ------------>
//          <------------ M2 (SNonce, the station's RSN element, MIC)
//   M3 (RSN element, GTK KDE, wrapped, install) ->
//          <------------ M4
//   RekeyGroup() -> group M1 (GTK KDE) ->
//          <------------ group M2
//
// WPA (descriptor 254, the vendor WPA element in the place of the RSN
// element) differs: message 3 carries the authenticator's WPA element in the
// clear and no GTK, neither message 3 nor 4 sets the secure bit, and the
// authenticator follows message 4 with group message 1 at once, whose key
// data is the bare GTK (RC4 encrypted, key length the GTK's), its key index
// in key information bits 4-5.
//
// Receive() answers each frame or refuses it with a reason: a MIC that does
// not verify (a wrong passphrase shows here), a replay counter other than
// the one the authenticator sent or not above the last one the supplicant
// accepted, a nonce or RSN element that changed, key data that does not
// unwrap, a frame in the wrong state or malformed.  Not thread-safe: one
// owner drives it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/crypto/WpaKeys.h"

namespace sim::wpa {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// Key information bits.
constexpr uint16_t kKeyInfoVersionMask = 0x0007;
constexpr uint16_t kKeyInfoPairwise = 0x0008;
constexpr uint16_t kKeyInfoInstall = 0x0040;
constexpr uint16_t kKeyInfoAck = 0x0080;
constexpr uint16_t kKeyInfoMic = 0x0100;
constexpr uint16_t kKeyInfoSecure = 0x0200;
constexpr uint16_t kKeyInfoEncrypted = 0x1000;

enum class Role { Authenticator, Supplicant };
enum class PairwiseCipher { Ccmp, Tkip };
enum class Descriptor : uint8_t { Rsn = 2, Wpa = 254 };

struct HandshakeConfig {
    Bytes pmk;                 // 32 bytes (crypto::PassphraseToPmk)
    Mac authenticator{};       // AA (the access point's BSSID)
    Mac supplicant{};          // SPA
    Bytes apRsnElement;        // whole element (id 48) of the beacon
    Bytes staRsnElement;       // whole element of the association request
    PairwiseCipher cipher = PairwiseCipher::Ccmp;
    // WPA: the two elements above are the vendor WPA elements.
    Descriptor descriptor = Descriptor::Rsn;
    // Authenticator: the group key, its index (1..3) and RSC.
    Bytes gtk;
    uint8_t gtkIndex = 1;
    uint64_t gtkRsc = 0;
    // Authenticator, management frame protection: the IGTK (16 bytes; empty:
    // none), its key id (4 or 5) and IPN.
    Bytes igtk;
    uint16_t igtkIndex = 4;
    uint64_t igtkIpn = 0;
    // The AKM suite type; 0: the first AKM of staRsnElement (2 when it has none).
    uint8_t akm = 0;
    // A fast BSS transition's first association (AKM 3 or 4, key
    // descriptor version 3: AES-128-CMAC, AES key wrap): the PMK above is
    // the PMK-R1 and the PTK the FT-PTK (SNonce | ANonce | BSSID | SPA).
    // Message 2 carries the station's RSN element with the PMKR1Name as
    // its PMKID, the mobility domain element and the FT element of the
    // association response; message 3 the authenticator's RSN element with
    // the PMKR1Name, the same two elements, then the GTK.
    Bytes ftPmkR1Name;   // 16 bytes (empty: no fast transition)
    Bytes ftMde;         // whole elements
    Bytes ftFte;
    // Fixed nonce for tests (empty: random).
    Bytes nonce;
};

// The AKM suite type of an RSN element's first AKM suite (0 when it has none
// or the element is not an RSN element).
uint8_t RsnFirstAkm(const Bytes& rsnElement);
constexpr uint8_t kAkmSae = 8;
constexpr uint8_t kAkmFt8021x = 3;
constexpr uint8_t kAkmFtPsk = 4;
// `rsnElement` (whole) with `pmkid` as its one PMKID (the PMKID list it had
// replaced, a group management suite after it kept); empty when the
// element is malformed.
Bytes RsnWithPmkid(const Bytes& rsnElement, const Bytes& pmkid);
// The PMKIDs of an RSN element (whole); empty when it has none or is malformed.
std::vector<Bytes> RsnPmkids(const Bytes& rsnElement);

struct ReceiveResult {
    bool accepted = false;
    std::string error;         // why a frame was refused
    std::optional<Bytes> reply;
};

// The fields of an EAPOL-Key frame.
struct EapolKey {
    uint8_t descriptor = 2;       // Descriptor
    uint16_t keyInfo = 0;
    uint16_t keyLength = 0;
    uint64_t replayCounter = 0;
    std::array<uint8_t, 32> nonce{};
    std::array<uint8_t, 16> iv{};
    std::array<uint8_t, 8> rsc{};
    std::array<uint8_t, 16> mic{};
    Bytes keyData;
};
std::optional<EapolKey> ParseEapolKey(const Bytes& frame);
Bytes BuildEapolKey(const EapolKey& key);

class WpaHandshake {
public:
    WpaHandshake(Role role, HandshakeConfig config);

    // WPA: key information bits 4-5, a group message's key index.
    static constexpr uint16_t kKeyInfoWpaIndexShift = 4;
    // Authenticator: message 1 of a new 4-way handshake.
    Bytes Start();
    // Authenticator, after the 4-way handshake: group message 1 with a new GTK
    // (and the IGTK of the config, when there is one).
    std::optional<Bytes> RekeyGroup(const Bytes& gtk, uint8_t index);
    ReceiveResult Receive(const Bytes& frame);
    // Authenticator: the message still waiting for its answer (message 1,
    // message 3 or group message 1) built again with the next replay counter,
    // message 1 keeping its ANonce; nothing when no answer is awaited.
    std::optional<Bytes> Retransmit();
    bool AwaitingAnswer() const { return wait_ != Wait::Nothing; }

    bool PairwiseComplete() const { return pairwiseDone_; }
    // The derived keys (empty until known).
    const crypto::Ptk& Ptk() const { return ptk_; }
    const Bytes& Gtk() const { return gtk_; }
    uint8_t GtkIndex() const { return gtkIndex_; }
    uint64_t GtkRsc() const { return gtkRsc_; }
    // Authenticator: the last replay counter sent; supplicant: the last accepted.
    uint64_t ReplayCounter() const { return replay_; }
    // Supplicant: the IGTK of the last message that carried one (empty: none yet).
    const Bytes& Igtk() const { return igtk_; }
    uint16_t IgtkIndex() const { return igtkIndex_; }
    uint64_t IgtkIpn() const { return igtkIpn_; }
    // The key descriptor version the frames carry (0, 1, 2 or 3).
    uint16_t Version() const;
    // Supplicant: the group keys installed so far (a rekey adds one).
    int GroupKeysReceived() const { return groupKeys_; }

private:
    ReceiveResult Refuse(const std::string& why);
    Bytes BuildM1();
    Bytes BuildM3();
    Bytes BuildGroupM1();
    bool MicValid(const Bytes& frame, const EapolKey& key) const;
    Bytes WithMic(EapolKey key) const;
    Bytes GtkKde(const Bytes& gtk, uint8_t index) const;
    Bytes IgtkKde() const;
    std::array<uint8_t, 16> Mic(const Bytes& frame) const;
    void DerivePtk();
    // Protects the key data of `key` (its key IV set for version 1).
    void Wrap(EapolKey& key, const Bytes& plain) const;
    std::optional<Bytes> Unwrap(const EapolKey& key) const;
    bool TakeGtk(const Bytes& keyData);
    size_t TkBytes() const { return config_.cipher == PairwiseCipher::Ccmp ? 16 : 32; }
    bool Wpa() const { return config_.descriptor == Descriptor::Wpa; }
    bool Ft() const { return config_.ftPmkR1Name.size() == 16; }
    // What message 2 carries, and the RSN element message 3 must carry.
    Bytes M2KeyData() const;
    Bytes M3RsnElement() const;
    EapolKey NewKey() const;

    ReceiveResult OnAuthenticator(const Bytes& frame, const EapolKey& key);
    ReceiveResult OnSupplicant(const Bytes& frame, const EapolKey& key);
    ReceiveResult OnWpaSupplicant(const EapolKey& key);

    Role role_;
    HandshakeConfig config_;
    Bytes anonce_, snonce_;
    crypto::Ptk ptk_;
    bool havePtk_ = false;
    bool pairwiseDone_ = false;
    uint64_t replay_ = 0;          // authenticator: last sent; supplicant: last accepted
    bool replaySeen_ = false;
    enum class Wait { Nothing, M2, M4, GroupM2 } wait_ = Wait::Nothing;
    Bytes gtk_;
    uint8_t gtkIndex_ = 0;
    uint64_t gtkRsc_ = 0;
    int groupKeys_ = 0;
    Bytes igtk_;
    uint16_t igtkIndex_ = 0;
    uint64_t igtkIpn_ = 0;
    uint8_t akm_ = 2;
    uint64_t keyIvCounter_ = 0;    // version 1: the key IVs the authenticator sends
};

}  // namespace sim::wpa
