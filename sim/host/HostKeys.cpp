// The host's key containers (see HostKeys.h).
#include "sim/host/HostKeys.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Fills the WDI key containers through which the host gives the driver its pairwise, group and
// IGTK keys. PairwiseKeyInfo and GroupKeyInfo set addressing, direction and type, then leave the
// cipher part to SetCipher; IgtkKeyInfo fills in BIP itself. AddCipherKeyTlvs turns one finished
// container into the property's TLVs.
constexpr ULONG kCipherTkip = 2, kCipherCcmp = 4, kCipherBip = 6;
constexpr ULONG kDirectionBoth = 3;
constexpr ULONG kKeyTypePairwise = 1, kKeyTypeGroup = 2, kKeyTypeIgtk = 3;

void SetBytes(WDI_KEY_BYTES* out, const uint8_t* data, size_t n) {
    n = std::min<size_t>(n, WDI_KEY_MAX_BYTES);
    out->Length = (ULONG)n;
    std::memcpy(out->Bytes, data, n);
}

// ORs its bits into Present, so callers assign their own bits first; a later assignment would drop
// the key.
void SetCipher(WDI_SET_CIPHER_KEY_INFO* k, const std::vector<uint8_t>& key, HostCipher cipher) {
    if (cipher == HostCipher::Ccmp) {
        k->TypeInfo.CipherAlgorithm = kCipherCcmp;
        SetBytes(&k->CcmpKey, key.data(), std::min<size_t>(key.size(), 16));
        // The RSC bit is set for pairwise keys too, whose count stays zero from the container's
        // initialisation.
        k->Present |= WDI_KEY_PRESENT_CCMP | WDI_KEY_PRESENT_RSC;
        return;
    }
    k->TypeInfo.CipherAlgorithm = kCipherTkip;
    SetBytes(&k->TkipKey, key.data(), std::min<size_t>(key.size(), 16));
    uint8_t mic[16] = {};
    // The two 8-byte halves trade places: key bytes 24-31 go first, 16-23 second. A key under 32
    // bytes leaves the MIC zero.
    if (key.size() >= 32) {
        std::memcpy(mic, key.data() + 24, 8);
        std::memcpy(mic + 8, key.data() + 16, 8);
    }
    SetBytes(&k->TkipMic, mic, sizeof(mic));
    k->Present |= WDI_KEY_PRESENT_TKIP_KEY | WDI_KEY_PRESENT_TKIP_MIC;
}

}  // namespace

WDI_SET_CIPHER_KEY_INFO PairwiseKeyInfo(const std::vector<uint8_t>& tk, const std::array<uint8_t, 6>& peer,
                                        HostCipher cipher) {
    WDI_SET_CIPHER_KEY_INFO k{};
    std::memcpy(k.PeerMacAddress, peer.data(), 6);
    k.Present = WDI_KEY_PRESENT_PEER | WDI_KEY_PRESENT_KEY_ID;
    k.KeyId = 0;
    k.TypeInfo.Direction = kDirectionBoth;
    k.TypeInfo.KeyType = kKeyTypePairwise;
    SetCipher(&k, tk, cipher);
    return k;
}

WDI_SET_CIPHER_KEY_INFO GroupKeyInfo(const std::vector<uint8_t>& gtk, uint8_t keyIndex, uint64_t rsc,
                                     HostCipher cipher) {
    WDI_SET_CIPHER_KEY_INFO k{};
    k.Present = WDI_KEY_PRESENT_KEY_ID;
    k.KeyId = keyIndex;
    k.TypeInfo.Direction = 1;   // inbound: a station only receives with the group key
    k.TypeInfo.KeyType = kKeyTypeGroup;
    // Low byte first, 48 bits in total: a count of 0x0102 is stored as 02 01 00 00 00 00.
    for (int i = 0; i < 6; ++i) k.ReceiveSequenceCount[i] = (uint8_t)(rsc >> (8 * i));
    SetCipher(&k, gtk, cipher);
    return k;
}

WDI_SET_CIPHER_KEY_INFO IgtkKeyInfo(const std::vector<uint8_t>& igtk, uint16_t keyId, uint64_t ipn) {
    WDI_SET_CIPHER_KEY_INFO k{};
    k.Present = WDI_KEY_PRESENT_KEY_ID | WDI_KEY_PRESENT_RSC | WDI_KEY_PRESENT_BIP;
    k.KeyId = keyId;
    k.TypeInfo.Direction = 1;
    k.TypeInfo.KeyType = kKeyTypeIgtk;
    k.TypeInfo.CipherAlgorithm = kCipherBip;
    for (int i = 0; i < 6; ++i) k.ReceiveSequenceCount[i] = (uint8_t)(ipn >> (8 * i));
    SetBytes(&k.BipKey, igtk.data(), std::min<size_t>(igtk.size(), 16));
    return k;
}

std::vector<uint8_t> AddCipherKeyTlvs(const WDI_SET_CIPHER_KEY_INFO& key) {
    std::vector<uint8_t> out(512);
    ULONG n = WdiTlvGenerateSetAddCipherKeys(&key, 1, out.data(), (ULONG)out.size());
    // Trims the buffer to the byte count the generator returned.
    out.resize(n);
    return out;
}

}  // namespace sim
